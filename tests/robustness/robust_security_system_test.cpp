// Security of the shipped server, seen from a client in its own namespace:
// the sockets it offers, and what client-announced lengths do to its memory.
// (Near-miss identities, and lengths announced inside a session, against a
// camera: robust_identity_system_test.)
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "box_fixture.h"
#include "robust_proc.h"

namespace {

using namespace systest;
namespace pc = ptpip_client;

// How long the socket table is watched: the listener and the responder are
// rebuilt about every 3 s, so this spans several of each.
constexpr int watch_ms = 8000;
constexpr int watch_step_ms = 100;

struct Socket {
    std::string protocol;  // "tcp" or "udp"
    std::string local;     // "address:port"
};

// Sockets of the box's namespace as ss lists them: listening TCP sockets and
// every UDP socket.
std::vector<Socket> ss_sockets(const Network& net) {
    std::string output;
    run_in(net.box, "ss -Htlun", 5000, &output);
    std::vector<Socket> sockets;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string netid, state, recv_q, send_q, local;
        if (fields >> netid >> state >> recv_q >> send_q >> local) sockets.push_back({netid, local});
    }
    return sockets;
}

// The same from /proc/net/tcp and /proc/net/udp of the box's namespace: the
// kernel's own table (listening TCP sockets are in state 0A).
std::vector<Socket> proc_sockets(const Network& net) {
    std::vector<Socket> sockets;
    for (const char* protocol : {"tcp", "udp"}) {
        std::string output;
        run_in(net.box, std::string("cat /proc/net/") + protocol, 5000, &output);
        std::istringstream lines(output);
        std::string line;
        std::getline(lines, line);  // heading
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            if (!(fields >> slot >> local >> remote >> state)) continue;
            if (std::string(protocol) == "tcp" && state != "0A") continue;
            size_t colon = local.find(':');
            if (colon == std::string::npos) continue;
            // The address is the s_addr value as the kernel holds it, printed
            // as a number: put back as such, whatever the host's byte order.
            in_addr address{};
            address.s_addr = static_cast<in_addr_t>(strtoul(local.substr(0, colon).c_str(), nullptr, 16));
            char text[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &address, text, sizeof text);
            unsigned long port = strtoul(local.substr(colon + 1).c_str(), nullptr, 16);
            sockets.push_back({protocol, std::string(text) + ":" + std::to_string(port)});
        }
    }
    return sockets;
}

using Security = BoxTest;

TEST_F(Security, SocketsAreBoundToTheBoxAddressesNeverToAWildcard) {
    start_server_without_camera();
    const std::string listener = std::string(box_address) + ":15740";
    const std::string responder = std::string(box_broadcast) + ":1899";
    std::set<std::string> seen;
    for (int elapsed = 0; elapsed < watch_ms; elapsed += watch_step_ms) {
        for (const auto& view : {ss_sockets(net_), proc_sockets(net_)}) {
            for (const Socket& s : view) {
                std::string entry = s.protocol + " " + s.local;
                seen.insert(entry);
                // Nothing else is open in the box's namespace: every socket is
                // one of the server's two, on the box's own addresses.
                EXPECT_TRUE(entry == "tcp " + listener || entry == "udp " + responder) << entry;
            }
        }
        pause_ms(watch_step_ms);
    }
    EXPECT_EQ(seen.count("tcp " + listener), 1u);
    EXPECT_EQ(seen.count("udp " + responder), 1u);
}

// Init Command Requests that announce lengths no client sends, and an Init
// Event Request that announces 2 GiB and then brings 8 MiB: the server reads
// nothing into memory for them (each is refused after its fixed fields), so
// its resident memory does not grow with them.
TEST_F(Security, AnnouncedHandshakeLengthsDoNotGrowMemory) {
    Process& server = start_server_without_camera();
    // A normal client first: the server's threads and buffers are in use once.
    {
        pc::Client client;
        ASSERT_EQ(connect_admitted(&client), pc::Handshake::ok);
    }
    pause_ms(300);
    const long before = robust::rss_kib(server.pid);
    ASSERT_GT(before, 0);

    const std::vector<uint32_t> lengths = {0x7FFFFFFF, 0xFFFFFFFF, 0x80000000, 0x00100000,
                                           539, 0x10000000};
    // What such a client would go on sending: little enough to sit in the
    // socket buffers, since the server reads none of it.
    const std::vector<uint8_t> tail(32 << 10, 0x5A);
    const std::vector<uint8_t> junk(1 << 20, 0x5A);
    for (uint32_t length : lengths) {
        SCOPED_TRACE("announced length " + std::to_string(length));
        pc::Fd command = pc::connect_tcp(box_address, pc::ptpip_port, connect_timeout_ms);
        ASSERT_TRUE(command.valid());
        std::vector<uint8_t> request = pc::init_command_request(pc::admitted_identity());
        request[0] = static_cast<uint8_t>(length);
        request[1] = static_cast<uint8_t>(length >> 8);
        request[2] = static_cast<uint8_t>(length >> 16);
        request[3] = static_cast<uint8_t>(length >> 24);
        ASSERT_TRUE(pc::write_bytes(command.fd, request));
        ASSERT_TRUE(pc::write_bytes(command.fd, tail));
        // The event connection at once, so the server does not wait 3 s.
        pc::Fd event = pc::connect_tcp(box_address, pc::ptpip_port, connect_timeout_ms);
        ASSERT_TRUE(event.valid());
        ASSERT_TRUE(pc::write_bytes(event.fd, pc::init_event_request(0x1234)));
        // Refused: no command ack, the event ack, then both closed at once.
        EXPECT_EQ(pc::watch_peer(command.fd, reply_timeout_ms), pc::Peer::closed);
        std::vector<uint8_t> raw;
        EXPECT_EQ(pc::read_init_event_ack(event.fd, reply_timeout_ms, &raw), pc::Io::ok);
        EXPECT_EQ(pc::watch_peer(event.fd, reply_timeout_ms), pc::Peer::closed);
        pause_ms(200);  // the old listener goes just after the connections
    }
    {
        pc::Fd command = pc::connect_tcp(box_address, pc::ptpip_port, connect_timeout_ms);
        ASSERT_TRUE(command.valid());
        ASSERT_TRUE(pc::write_bytes(command.fd, pc::init_command_request(pc::admitted_identity())));
        pc::CommandAck ack;
        ASSERT_EQ(pc::read_init_command_ack(command.fd, reply_timeout_ms, &ack), pc::Io::ok);
        pc::Fd event = pc::connect_tcp(box_address, pc::ptpip_port, connect_timeout_ms);
        ASSERT_TRUE(event.valid());
        std::vector<uint8_t> request = pc::init_event_request(0x1234);
        request[0] = 0xFF;
        request[1] = 0xFF;
        request[2] = 0xFF;
        request[3] = 0x7F;
        ASSERT_TRUE(pc::write_bytes(event.fd, request));
        // Refused unread: the server gives no event ack and closes, so these
        // writes may fail part way.
        for (int i = 0; i < 8; ++i) {
            if (!pc::write_bytes(event.fd, junk)) break;
        }
        std::vector<uint8_t> raw;
        EXPECT_NE(pc::read_init_event_ack(event.fd, reply_timeout_ms, &raw), pc::Io::ok);
    }
    pause_ms(200);
    // The next client is served.
    pc::Client client;
    ASSERT_EQ(connect_admitted(&client), pc::Handshake::ok);
    const long after = robust::rss_kib(server.pid);
    // Reading any of it into memory would show as hundreds of KiB at least;
    // the allowance is for allocator and stack noise only.
    constexpr long allowance_kib = 256;
    if (robust::resident_size_is_meaningful) {
        EXPECT_LE(after, before + allowance_kib)
            << "before " << before << " KiB, after " << after << " KiB; "
            << robust::figures(server.pid);
    }
    RecordProperty("rss_before_kib", std::to_string(before));
    RecordProperty("rss_after_kib", std::to_string(after));
}

}  // namespace
