// The handshake readers against a peer that trickles a correct request:
// with the deadline far enough ahead the request passes, with a deadline
// that comes first it is refused when the deadline comes, not when the
// trickle is over.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/stream.h"
#include "net/ptpip_server.h"
#include "ptpip_client/ptpip_client.h"

namespace {

using ptpip_client::Fd;

struct Case {
    const char* name;
    int (*reader)(int fd, int64_t deadline_ms);
    std::vector<uint8_t> request;
    int step_ms;      // between two bytes of the trickle
    int deadline_ms;  // from the start of the read
    int expected;
};

std::vector<Case> cases() {
    const std::vector<uint8_t> command =
        ptpip_client::init_command_request(ptpip_client::admitted_identity());
    const std::vector<uint8_t> event = ptpip_client::init_event_request(net::ptpip_connection_number);
    // The command request is 58 bytes: about 1.2 s at 20 ms a byte; the
    // event request 12 bytes: 0.6 s at 50 ms.
    return {
        {"command_request_within_the_deadline", net::read_init_command_request, command, 20, 10000,
         1},
        {"command_request_past_the_deadline", net::read_init_command_request, command, 20, 300, 0},
        {"event_request_within_the_deadline", net::read_init_event_request, event, 50, 10000, 1},
        {"event_request_past_the_deadline", net::read_init_event_request, event, 50, 200, 0},
    };
}

TEST(HandshakeDeadline, TrickledRequestPassesOnlyWhenWholeBeforeTheDeadline) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        Fd server;
        Fd client;
        ASSERT_TRUE(ptpip_client::socket_pair(SOCK_STREAM, &server, &client));
        // Every byte comes well inside this: only the deadline can cut the read.
        ptpip_client::set_receive_timeout(server.fd, 5000);
        std::thread writer([fd = client.fd, &c] {
            for (uint8_t byte : c.request) {
                if (write(fd, &byte, 1) != 1) return;
                usleep(static_cast<useconds_t>(c.step_ms) * 1000);
            }
        });
        const int64_t start = core::monotonic_ms();
        int result = c.reader(server.fd, start + c.deadline_ms);
        const int64_t took = core::monotonic_ms() - start;
        writer.join();
        EXPECT_EQ(result, c.expected);
        const int64_t trickle_ms = static_cast<int64_t>(c.request.size()) * c.step_ms;
        if (c.expected == 0) {
            // Refused at the deadline, long before the request was complete.
            EXPECT_GE(took, c.deadline_ms);
            EXPECT_LT(took, trickle_ms);
        }
    }
}

}  // namespace
