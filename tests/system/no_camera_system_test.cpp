// The shipped server without any camera (libusb finds no USB here), seen
// from a client in its own namespace: the two-connection handshake, the
// silent discovery responder, and a listener that follows the box's address.
// A client that passes both handshakes gets both acks and then has both
// connections closed: what each client receives before the close tells the
// verdicts apart.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "box_fixture.h"

namespace {

using namespace systest;
namespace pc = ptpip_client;

struct HandshakeCase {
    const char* name;
    std::vector<uint8_t> request;  // the command connection's first packet
    uint32_t event_connection_number;
    bool command_ack;
    bool event_ack;
};

std::vector<uint8_t> request_for(const pc::Identity& identity) {
    return pc::init_command_request(identity);
}

std::vector<HandshakeCase> handshake_cases() {
    std::vector<HandshakeCase> cases;
    const pc::Identity admitted = pc::admitted_identity();
    cases.push_back({"correct_client", request_for(admitted), 0x1234, true, true});
    {
        pc::Identity id = admitted;
        id.guid[3] = 'N';
        cases.push_back({"wrong_guid", request_for(id), 0x1234, false, true});
    }
    {
        pc::Identity id = admitted;
        id.name = pc::units("Vornaktetherax");
        cases.push_back({"wrong_name", request_for(id), 0x1234, false, true});
    }
    {
        pc::Identity id = admitted;
        id.name = pc::units("Vornak");
        cases.push_back({"short_name", request_for(id), 0x1234, false, true});
    }
    {
        pc::Identity id = admitted;
        id.name = pc::units("Vornaktetherix's phone");
        cases.push_back({"longer_name", request_for(id), 0x1234, true, true});
    }
    {
        pc::Identity id = admitted;
        for (uint16_t& unit : id.name) unit = static_cast<uint16_t>(unit | 0x0300);
        cases.push_back({"high_bytes_differ", request_for(id), 0x1234, true, true});
    }
    {
        std::vector<uint8_t> request = request_for(admitted);
        request[4] = 3;  // an Init Event Request's type, the rest as before
        cases.push_back({"first_packet_of_other_type", request, 0x1234, false, true});
    }
    cases.push_back({"wrong_event_connection_number", request_for(admitted), 0x4321, true, false});
    cases.push_back({"wrong_event_number_after_refusal", request_for([&] {
                         pc::Identity id = admitted;
                         id.guid[0] = 0;
                         return id;
                     }()),
                     0x1235, false, false});
    return cases;
}

using Handshake = BoxTest;

TEST_F(Handshake, Table) {
    for (const HandshakeCase& c : handshake_cases()) {
        SCOPED_TRACE(c.name);
        // A fresh server for each case: after a close the old listener lingers
        // for a moment, and a connect that reaches it is dropped with it.
        Process& server = start_server_without_camera();
        int error = 0;
        pc::Fd command = pc::connect_tcp(box_address, pc::ptpip_port, connect_timeout_ms, &error);
        ASSERT_TRUE(command.valid()) << strerror(error);
        ASSERT_TRUE(pc::write_bytes(command.fd, c.request));
        if (c.command_ack) {
            pc::CommandAck ack;
            ASSERT_EQ(pc::read_init_command_ack(command.fd, reply_timeout_ms, &ack), pc::Io::ok);
            EXPECT_EQ(ack.raw, expected_command_ack);
        }
        // The event connection is accepted whatever the command verdict.
        pc::Fd event = pc::connect_tcp(box_address, pc::ptpip_port, connect_timeout_ms, &error);
        ASSERT_TRUE(event.valid()) << strerror(error);
        ASSERT_TRUE(pc::write_bytes(event.fd, pc::init_event_request(c.event_connection_number)));
        if (c.event_ack) {
            std::vector<uint8_t> raw;
            ASSERT_EQ(pc::read_init_event_ack(event.fd, reply_timeout_ms, &raw), pc::Io::ok);
            EXPECT_EQ(raw, expected_event_ack);
        }
        // Then both are closed, with nothing more (no ack where none is due,
        // no Init Fail ever).
        EXPECT_EQ(pc::watch_peer(command.fd, reply_timeout_ms), pc::Peer::closed);
        EXPECT_EQ(pc::watch_peer(event.fd, reply_timeout_ms), pc::Peer::closed);
        stop(server);
    }
}

TEST_F(Handshake, NoEventConnectionWithin3SecondsLosesTheCommandConnection) {
    start_server_without_camera();
    pc::Fd command = pc::connect_tcp(box_address, pc::ptpip_port, connect_timeout_ms);
    ASSERT_TRUE(command.valid());
    ASSERT_TRUE(pc::write_bytes(command.fd, pc::init_command_request(pc::admitted_identity())));
    pc::CommandAck ack;
    ASSERT_EQ(pc::read_init_command_ack(command.fd, reply_timeout_ms, &ack), pc::Io::ok);
    // No event connection: the accept bound runs out and the server drops us.
    EXPECT_EQ(pc::watch_peer(command.fd, pass_bound_ms), pc::Peer::closed);

    // The listener is rebuilt: the next client is served from the start.
    // (The old listener is closed just after our connection; a connect in
    // between would be dropped with it, as with any client of the box.)
    pause_ms(200);
    pc::Client client;
    EXPECT_EQ(connect_admitted(&client), pc::Handshake::ok);
}

TEST_F(Handshake, ListenerIsBoundToTheBoxAddressOnly) {
    start_server_without_camera();
    // Every TCP listener in the box's namespace: only the server's, on the
    // box's own address, never the wildcard.
    std::string output;
    for (int i = 0; i < 50 && output.empty(); ++i) {
        if (i > 0) pause_ms(100);
        output = box_tcp_listeners(net_.box);
    }
    EXPECT_EQ(output, std::string(box_address) + ":15740\n");
}

TEST_F(Handshake, RefusedClientIsAnsweredNothingOnTheCommandConnection) {
    start_server_without_camera();
    pc::Identity id = pc::admitted_identity();
    id.guid[15] = '!';
    pc::Fd command = pc::connect_tcp(box_address, pc::ptpip_port, connect_timeout_ms);
    ASSERT_TRUE(command.valid());
    ASSERT_TRUE(pc::write_bytes(command.fd, pc::init_command_request(id)));
    // While the server waits for an event connection, nothing comes back
    // (no ack, no Init Fail); once the wait is over the connection is closed.
    EXPECT_EQ(pc::watch_peer(command.fd, pass_bound_ms), pc::Peer::closed);
}

using NoCamera = BoxTest;

TEST_F(NoCamera, SearchesAreNotAnswered) {
    start_server_without_camera();
    // The server is up once its listener answers.
    pc::Client client;
    ASSERT_EQ(connect_admitted(&client), pc::Handshake::ok);
    pc::Fd hellos = pc::udp_socket("0.0.0.0", pc::discovery_port);
    ASSERT_TRUE(hellos.valid());
    // Searches through several responder passes (a pass takes one datagram
    // or 3 s): any pass that heard one would answer within moments.
    pc::Datagram hello;
    EXPECT_FALSE(search_answered(hellos.fd, hellos.fd, box_broadcast, 6, 700, &hello))
        << pc::text_of(hello.bytes);
}

// The box moves to another network while the server runs: the next listener
// is bound to the new address (within one 3 s pass), the old one is gone.
TEST_F(NoCamera, ListenerFollowsTheBoxAddress) {
    start_server_without_camera();
    {
        pc::Client client;
        ASSERT_EQ(connect_admitted(&client), pc::Handshake::ok);
    }
    move_box_to_other_network();

    pc::Client client;
    EXPECT_EQ(pc::connect_client(other_box_address, pc::ptpip_port, pc::admitted_identity(),
                                 pass_bound_ms, &client),
              pc::Handshake::ok);
    // Nothing listens on the old address any more (it is not the box's now;
    // the client keeps its own address on that network to ask).
    int error = 0;
    pc::Fd old = pc::connect_tcp_once(box_address, pc::ptpip_port, 3000, &error);
    EXPECT_FALSE(old.valid());
}

// The box has no address for a while (cable out, at boot): the server keeps
// looking without keeping a core busy, and serves once an address arrives.
TEST_F(NoCamera, ServerWaitsForAnAddressWithoutSpinning) {
    box_command("ip addr flush dev " + net_.box_link);
    Process& server = start_server_without_camera();
    pause_ms(500);  // started, and looking for an address that is not there
    long before = server_cpu_ticks(server);
    pause_ms(2000);
    long used = server_cpu_ticks(server) - before;
    ASSERT_GE(before, 0);
    // A lookup loop without a pause would use the whole 2 s (200 ticks);
    // pauses between lookups leave it near zero. Far from either edge.
    EXPECT_LT(used, 50);
    EXPECT_EQ(box_tcp_listeners(net_.box), "");  // no address, nothing to listen on

    box_command("ip addr add " + std::string(box_address) + "/24 brd " + box_broadcast + " dev " +
                net_.box_link);
    pc::Client client;
    EXPECT_EQ(connect_admitted(&client), pc::Handshake::ok);
}

// The box's address is listed, but the listener cannot be set up on it:
// each pass fails at the bind. The server pauses between passes rather than
// spinning on socket, bind and close, and serves once the address is usable.
struct UnbindableCase {
    const char* name;
    // The command that leaves the address listed but unbindable (in the
    // box's namespace), and the one that mends it; empty for the held port.
    std::string break_command;
    std::string mend_command;
};

std::vector<UnbindableCase> unbindable_cases(const std::string& link) {
    return {
        // What the listener meets when the address goes between its lookup
        // and its bind.
        {"address_listed_but_not_bindable", unbindable_address_command(link),
         mend_unbindable_address_command(link)},
        // Another program listens on the port of the box's address.
        {"port_held_by_another_listener", "", ""},
    };
}

TEST_F(NoCamera, ListenerThatCannotBeBoundDoesNotSpin) {
    for (const UnbindableCase& c : unbindable_cases(net_.box_link)) {
        SCOPED_TRACE(c.name);
        BoxListener held;
        if (c.break_command.empty()) {
            ASSERT_TRUE(hold_listener_port(&held));
        } else {
            ASSERT_EQ(box_command(c.break_command), 0);
        }
        Process& server = start_server_without_camera();
        pause_ms(1000);  // started, and through its first failed passes
        const long before = server_cpu_ticks(server);
        pause_ms(3000);
        const long used = server_cpu_ticks(server) - before;
        ASSERT_GE(before, 0);
        // Under 5 % of a core over the 3 s (300 ticks): a pass a second costs
        // next to nothing; a loop of socket, bind and close without a pause
        // would use the whole core.
        EXPECT_LT(used, 15) << used << " ticks in 3 s";
        // The server's passes failed: only the other program's listener, if any.
        EXPECT_EQ(box_tcp_listeners(net_.box),
                  c.break_command.empty() ? std::string(box_address) + ":15740\n" : "");

        if (c.break_command.empty()) {
            held.reset();
        } else {
            ASSERT_EQ(box_command(c.mend_command), 0);
        }
        pc::Client client;
        EXPECT_EQ(connect_admitted(&client), pc::Handshake::ok);
        client = pc::Client{};
        stop(server);
    }
}

}  // namespace
