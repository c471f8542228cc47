// The session loop's wait between requests is the command connection's own:
// as long as a read on it would wait, no longer.
#include "relay/session_loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>

#include "core/stream.h"
#include "ptpip_client/ptpip_client.h"

namespace {

struct Pair {
    ptpip_client::Fd server;
    ptpip_client::Fd client;
    Pair() { ptpip_client::socket_pair(SOCK_STREAM, &server, &client); }
};

void set_receive_timeout_ms(int fd, int ms) {
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

TEST(SessionLoopTest, TheWaitIsTheConnectionsOwn) {
    struct Case {
        std::string name;
        int receive_timeout_ms;  // 0: none set
        bool non_blocking;
        int expected;
    };
    const Case cases[] = {
        {"a receive time-out of 30 s", 30000, false, 30000},
        {"one of 1 s", 1000, false, 1000},
        {"none: a read waits for ever", 0, false, -1},
        {"a non-blocking descriptor: no wait at all", 30000, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pair pair;
        if (c.receive_timeout_ms > 0) set_receive_timeout_ms(pair.server.fd, c.receive_timeout_ms);
        if (c.non_blocking) fcntl(pair.server.fd, F_SETFL, fcntl(pair.server.fd, F_GETFL) | O_NONBLOCK);
        EXPECT_EQ(relay::receive_wait_ms(pair.server.fd), c.expected);
    }
}

TEST(SessionLoopTest, ASilentClientIsLetGoAtTheLimitAndBytesEndTheWait) {
    Pair pair;
    relay::SessionLoop loop{pair.server.fd, nullptr, nullptr, 200};
    const int64_t start = core::monotonic_ms();
    EXPECT_EQ(relay::wait_for_command(&loop), 0);
    const int64_t waited = core::monotonic_ms() - start;
    EXPECT_GE(waited, 190);  // the clock counts whole milliseconds
    EXPECT_LT(waited, 10000);  // a bound on the test, not a speed goal

    const uint8_t byte = 1;
    ASSERT_EQ(write(pair.client.fd, &byte, 1), 1);
    EXPECT_EQ(relay::wait_for_command(&loop), 1);
    // The peer's end, too, is for the read that follows to tell.
    pair.client.reset();
    relay::SessionLoop closed{pair.server.fd, nullptr, nullptr, -1};
    EXPECT_EQ(relay::wait_for_command(&closed), 1);
}

}  // namespace
