// One deadline bounds both handshakes together, from the command connection's
// accept to the Init Event Ack, against the shipped server with the camera.
// A host whose command request completes late (8.5 to 9 s after its connect)
// has only what is left of the 10 s for the event connection and its
// request: a prompt one is served; without one, or with one trickled, both
// connections are let go at the deadline, not 3 s (an accept wait) or 10 s
// (a fresh deadline) later.
#include <gtest/gtest.h>

#include "camera_fixture.h"
#include "vcam/vcam.h"

namespace {

using namespace systest;
namespace pc = ptpip_client;

// The server cannot let go before the deadline (its accept follows the
// client's connect), and does within moments of it. Both margins stay
// clear of a wait of the listener's 3 s accept time-out behind a request
// completed 8.5 s or later after the connect.
constexpr int let_go_early_ms = 500;
constexpr int let_go_late_ms = 1400;
// How long a case watches at most: far past the deadline, short of a fresh
// 10 s deadline for the event handshake.
constexpr int watch_ms = handshake_deadline_ms + 6000;
// A connection reset this soon after the connect, before the server has had
// the whole request, landed on a listener being rebuilt: the case is tried
// again (a bounded number of times).
constexpr int rebuild_watch_ms = 300;
constexpr int case_attempts = 3;
// The event connection follows the Init Command Ack after this: a prompt
// client, but not one quicker than any accept wait.
constexpr int event_after_ack_ms = 300;
constexpr int trickle_step_ms = 1000;

enum class EventSide { prompt, none, trickled };

struct DeadlineCase {
    const char* name;
    int command_done_ms;  // the command request's last byte, after the connect
    EventSide event;
};

void PrintTo(const DeadlineCase& c, std::ostream* out) { *out << c.name; }

// What one attempt saw, in ms after the command connection was made.
struct Seen {
    bool rebuilt = false;  // landed on a listener being rebuilt: try again
    std::string failure;   // a step of the client's own that failed
    bool event_ack = false;
    int open_session_code = -1;
    int64_t let_go_ms = -1;  // the server closed the connection(s) it held
};

// Watches fd until the server closes it, until watch_ms after start_ms.
// Bytes from the server are a failure: no ack is due.
void watch_until_closed(int fd, int64_t start_ms, Seen* seen) {
    while (pc::now_ms() - start_ms < watch_ms) {
        const int left = static_cast<int>(watch_ms - (pc::now_ms() - start_ms));
        pc::Peer peer = pc::watch_peer(fd, left < 500 ? left : 500);
        if (peer == pc::Peer::closed) {
            seen->let_go_ms = pc::now_ms() - start_ms;
            return;
        }
        if (peer == pc::Peer::data) {
            seen->failure = "the server answered past the deadline";
            return;
        }
    }
}

Seen run_case(const DeadlineCase& c) {
    Seen seen;
    pc::Fd command = pc::connect_tcp(box_address, pc::ptpip_port, connect_timeout_ms);
    if (!command.valid()) {
        seen.failure = "no command connection";
        return seen;
    }
    const int64_t start = pc::now_ms();
    const std::vector<uint8_t> request = pc::init_command_request(pc::admitted_identity());
    if (!pc::write_exact(command.fd, request.data(), request.size() - 1)) {
        seen.rebuilt = true;
        return seen;
    }
    pc::Peer early = pc::watch_peer(command.fd, rebuild_watch_ms);
    if (early != pc::Peer::timeout) {
        seen.rebuilt = early == pc::Peer::closed;
        if (!seen.rebuilt) seen.failure = "an ack before the whole request";
        return seen;
    }
    pause_ms(static_cast<int>(c.command_done_ms - (pc::now_ms() - start)));
    pc::CommandAck ack;
    if (!pc::write_exact(command.fd, &request.back(), 1) ||
        pc::read_init_command_ack(command.fd, reply_timeout_ms, &ack) != pc::Io::ok) {
        seen.failure = "no Init Command Ack for a request completed within the deadline";
        return seen;
    }
    if (c.event == EventSide::none) {
        watch_until_closed(command.fd, start, &seen);
        return seen;
    }
    pause_ms(event_after_ack_ms);
    pc::Fd event = pc::connect_tcp(box_address, pc::ptpip_port, connect_timeout_ms);
    if (!event.valid()) {
        seen.failure = "no event connection";
        return seen;
    }
    const std::vector<uint8_t> event_request = pc::init_event_request(ack.connection_number);
    if (c.event == EventSide::prompt) {
        seen.event_ack = pc::write_bytes(event.fd, event_request) &&
                         pc::read_init_event_ack(event.fd, reply_timeout_ms) == pc::Io::ok;
        pc::Reply reply;
        if (seen.event_ack &&
            pc::transact(command.fd, pc::operation(ptp::op_open_session, 1, {1}), reply_timeout_ms,
                         &reply) == pc::Io::ok) {
            seen.open_session_code = reply.code;
        }
        return seen;
    }
    // Trickled: a byte a second, each followed by a look for the server's
    // answer or close.
    for (size_t i = 0; i < event_request.size() && pc::now_ms() - start < watch_ms; ++i) {
        if (!pc::write_exact(event.fd, &event_request[i], 1)) break;
        pc::Peer peer = pc::watch_peer(event.fd, trickle_step_ms);
        if (peer == pc::Peer::closed) break;
        if (peer == pc::Peer::data) {
            seen.failure = "an Init Event Ack for a request not had whole by the deadline";
            return seen;
        }
    }
    watch_until_closed(event.fd, start, &seen);
    // Both go together: the command connection is closed by then too.
    if (seen.let_go_ms >= 0 && pc::watch_peer(command.fd, 1000) != pc::Peer::closed) {
        seen.failure = "the command connection outlived the event connection";
    }
    return seen;
}

class OneHandshakeDeadline : public CameraTest,
                             public ::testing::WithParamInterface<DeadlineCase> {};

TEST_P(OneHandshakeDeadline, BoundsBothHandshakesFromTheCommandAccept) {
    const DeadlineCase& c = GetParam();
    start_server_with_camera();
    Seen seen;
    for (int attempt = 0; attempt < case_attempts; ++attempt) {
        seen = run_case(c);
        if (!seen.rebuilt) break;
        pause_ms(100);
    }
    ASSERT_FALSE(seen.rebuilt) << "every attempt landed on a listener being rebuilt";
    ASSERT_TRUE(seen.failure.empty()) << seen.failure;
    if (c.event == EventSide::prompt) {
        EXPECT_TRUE(seen.event_ack);
        EXPECT_EQ(seen.open_session_code, ptp::rc_ok);
        return;
    }
    printf("[ figures  ] %s: let go %lld ms after the connect\n", c.name,
           static_cast<long long>(seen.let_go_ms));
    ASSERT_GE(seen.let_go_ms, 0) << "still held " << watch_ms << " ms after the connect";
    EXPECT_GE(seen.let_go_ms, handshake_deadline_ms - let_go_early_ms);
    EXPECT_LE(seen.let_go_ms, handshake_deadline_ms + let_go_late_ms);
}

const DeadlineCase deadline_cases[] = {
    {"prompt_event_handshake_in_what_is_left", 8500, EventSide::prompt},
    {"no_event_connection", 9000, EventSide::none},
    {"event_request_trickled", 8500, EventSide::trickled},
};

INSTANTIATE_TEST_SUITE_P(Cases, OneHandshakeDeadline, ::testing::ValuesIn(deadline_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
