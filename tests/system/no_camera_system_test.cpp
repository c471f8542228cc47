// The shipped server's two-connection handshake, seen from a client in its
// own namespace. The server runs without a camera here, so a client that
// passes both handshakes gets both acks and then has both connections closed:
// what each client receives before the close tells the verdicts apart.
#include <gtest/gtest.h>

#include "box_fixture.h"

namespace {

using namespace systest;
namespace pc = ptpip_client;

const std::vector<uint8_t> expected_command_ack = {
    0x30, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x34, 0x12, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x11, 0x11, 0x11, 0x11, 0x30, 0x40,
    0x55, 0x00, 0x6E, 0x00, 0x6B, 0x00, 0x6E, 0x00, 0x6F, 0x00, 0x77, 0x00, 0x6E, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
};
const std::vector<uint8_t> expected_event_ack = {0x08, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00};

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
    start_server_without_camera();
    for (const HandshakeCase& c : handshake_cases()) {
        SCOPED_TRACE(c.name);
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

    // The listener was rebuilt: the next client is served from the start.
    pc::Client client;
    EXPECT_EQ(pc::connect_client(box_address, pc::ptpip_port, pc::admitted_identity(),
                                 connect_timeout_ms, &client),
              pc::Handshake::ok);
}

TEST_F(Handshake, ListenerIsBoundToTheBoxAddressOnly) {
    start_server_without_camera();
    pc::Client client;
    ASSERT_EQ(pc::connect_client(box_address, pc::ptpip_port, pc::admitted_identity(),
                                 connect_timeout_ms, &client),
              pc::Handshake::ok);
    client = pc::Client{};
    // Inside the box, loopback reaches no listener: it is not bound to the
    // wildcard address.
    std::string output;
    int status = run_in(net_.box,
                        "ss -Htln 'sport = :15740' | awk '{print $4}'", 5000, &output);
    ASSERT_EQ(status, 0);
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

}  // namespace
