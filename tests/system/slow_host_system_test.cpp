// A host that trickles its handshake, one byte a second, to the shipped
// server (no camera): every byte comes well within the per-read time-out, so
// only the bound on the whole handshake lets it go. Meanwhile a correct
// client keeps trying, as a real one would; it must be served soon after
// the trickling host is let go, not after the hours its request would take.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "box_fixture.h"

namespace {

using namespace systest;
namespace pc = ptpip_client;

// Each byte of the trickling host follows the one before after this long.
constexpr int trickle_step_ms = 1000;
// How long the test watches the trickling host at most: far past the
// deadline, far short of what the request would take at its pace.
constexpr int trickle_watch_ms = handshake_deadline_ms + 20000;
// Each attempt of the correct client: its connects, and each ack it awaits.
constexpr int attempt_timeout_ms = 2000;
// The margins of "at the deadline" and "soon after it". Loose: they only
// tell the deadline apart from the per-read time-out (30 s) and from its
// absence.
constexpr int deadline_early_ms = 2000;
constexpr int deadline_late_ms = 5000;
constexpr int served_after_ms = 5000;

// A command request from the admitted client with a long friendly name
// (well within the server's bound): hundreds of bytes, minutes at the
// trickle's pace.
std::vector<uint8_t> long_command_request() {
    pc::Identity identity = pc::admitted_identity();
    identity.name = pc::units("Vornaktetherix" + std::string(180, 'x'));
    return pc::init_command_request(identity);
}

// A correct Init Event Request announcing 1024 bytes, its longest: the
// extra bytes are zeros.
std::vector<uint8_t> long_event_request() {
    constexpr uint32_t length = 1024;
    std::vector<uint8_t> request;
    pc::put_le32(request, length);
    pc::put_le32(request, pc::packet_init_event_request);
    pc::put_le32(request, 0x1234);
    request.resize(length, 0);
    return request;
}

struct TrickleCase {
    const char* name;
    // false: the command request is trickled; true: the command handshake
    // passes at once and the event request is trickled.
    bool in_event_request;
};

// What the trickling host saw, written by its thread, read after the join.
struct Trickle {
    std::string failure;     // empty unless a step of its own failed
    int64_t connected_ms = -1;  // its command connection made
    int64_t trickling_ms = -1;  // its first trickled byte written
    int64_t let_go_ms = -1;     // the server closed the trickled connection
    size_t bytes_sent = 0;
};

// Between the trickling host's thread and the test's.
struct Signals {
    std::atomic<bool> stop{false};      // set by the test: give up
    std::atomic<bool> trickling{false};  // set by the host: it holds the server
    std::atomic<bool> done{false};       // set by the host: it has finished
};

// Writes bytes one at a time, trickle_step_ms apart, and watches for the
// server closing the connection in between. Bounded by the bytes and by
// trickle_watch_ms from start_ms, and ends early once stop is set.
void trickle_bytes(int fd, const std::vector<uint8_t>& bytes, int64_t start_ms, Signals* signals,
                   Trickle* out) {
    for (size_t i = 0; i < bytes.size() && !signals->stop; ++i) {
        if (pc::now_ms() - start_ms > trickle_watch_ms) return;
        if (!pc::write_exact(fd, &bytes[i], 1)) {
            out->let_go_ms = pc::now_ms();
            return;
        }
        if (i == 0) {
            out->trickling_ms = pc::now_ms();
            signals->trickling = true;
        }
        ++out->bytes_sent;
        pc::Peer peer = pc::watch_peer(fd, trickle_step_ms);
        if (peer == pc::Peer::closed) {
            out->let_go_ms = pc::now_ms();
            return;
        }
        if (peer == pc::Peer::data) {
            out->failure = "the server answered a request it has not had whole";
            return;
        }
    }
}

void run_trickling_host(const TrickleCase& c, Signals* signals, Trickle* out) {
    pc::Fd command = pc::connect_tcp(box_address, pc::ptpip_port, connect_timeout_ms);
    if (!command.valid()) {
        out->failure = "no command connection";
        return;
    }
    out->connected_ms = pc::now_ms();
    if (!c.in_event_request) {
        trickle_bytes(command.fd, long_command_request(), out->connected_ms, signals, out);
        return;
    }
    pc::CommandAck ack;
    if (!pc::write_bytes(command.fd, pc::init_command_request(pc::admitted_identity())) ||
        pc::read_init_command_ack(command.fd, reply_timeout_ms, &ack) != pc::Io::ok) {
        out->failure = "no Init Command Ack for a correct request";
        return;
    }
    pc::Fd event = pc::connect_tcp(box_address, pc::ptpip_port, connect_timeout_ms);
    if (!event.valid()) {
        out->failure = "no event connection";
        return;
    }
    trickle_bytes(event.fd, long_event_request(), out->connected_ms, signals, out);
}

// The trickling host's thread (in the test thread's namespace, which it
// inherits), joined on every path out of the test. result is read only
// after join.
struct TricklingHost {
    Signals signals;
    Trickle result;
    std::thread thread;
    explicit TricklingHost(const TrickleCase& c) {
        thread = std::thread([this, c] {
            run_trickling_host(c, &signals, &result);
            signals.done = true;
        });
    }
    ~TricklingHost() { join(); }
    TricklingHost(const TricklingHost&) = delete;
    TricklingHost& operator=(const TricklingHost&) = delete;
    void join() {
        signals.stop = true;
        if (thread.joinable()) thread.join();
    }
};

using SlowHost = BoxTest;

TEST_F(SlowHost, TricklingHandshakeIsLetGoAtTheDeadlineAndTheNextClientIsServed) {
    const TrickleCase cases[] = {
        {"in_the_command_request", false},
        {"in_the_event_request", true},
    };
    for (const TrickleCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh server for each case, up before the trickling host comes.
        Process& server = start_server_without_camera();
        ASSERT_TRUE(wait_for_listener(box_address));

        TricklingHost host(c);
        // The correct client comes once the trickling host holds the server.
        for (int i = 0; i < 200 && !host.signals.trickling && !host.signals.done; ++i) {
            pause_ms(50);
        }
        pause_ms(1500);
        int64_t served_ms = -1;
        Trickle trickle;
        {
            const int64_t start = pc::now_ms();
            for (int attempt = 0; attempt < 30 && pc::now_ms() - start < trickle_watch_ms;
                 ++attempt) {
                pc::Client client;
                if (pc::connect_client(box_address, pc::ptpip_port, pc::admitted_identity(),
                                       attempt_timeout_ms, &client) == pc::Handshake::ok) {
                    served_ms = pc::now_ms();
                    break;
                }
            }
            host.join();
            trickle = host.result;
        }
        ASSERT_TRUE(trickle.failure.empty()) << trickle.failure;
        ASSERT_GE(trickle.connected_ms, 0);
        ASSERT_GE(trickle.let_go_ms, 0)
            << "still held after " << trickle.bytes_sent << " bytes, " << trickle_watch_ms
            << " ms";
        const int64_t held = trickle.let_go_ms - trickle.connected_ms;
        printf("[ figures  ] trickle %s: let go after %lld ms and %zu bytes; client served %lld ms "
               "after that\n",
               c.name, static_cast<long long>(held), trickle.bytes_sent,
               static_cast<long long>(served_ms - trickle.let_go_ms));
        // At the deadline: neither at the first per-read time-out nor ever.
        EXPECT_GE(held, handshake_deadline_ms - deadline_early_ms);
        EXPECT_LE(held, handshake_deadline_ms + deadline_late_ms);
        ASSERT_GE(served_ms, 0) << "the correct client was never served";
        EXPECT_LE(served_ms - trickle.let_go_ms, served_after_ms);
        stop(server);
    }
}

// A correct client that takes its time, well inside the deadline (a slow
// phone), still passes both handshakes: the bound is on the whole, and the
// pauses between its packets are nothing like the trickle's.
TEST_F(SlowHost, ClientPausingBetweenItsPacketsIsServed) {
    start_server_without_camera();
    pc::Fd command = pc::connect_tcp(box_address, pc::ptpip_port, connect_timeout_ms);
    ASSERT_TRUE(command.valid());
    std::vector<uint8_t> request = pc::init_command_request(pc::admitted_identity());
    const size_t half = request.size() / 2;
    ASSERT_TRUE(pc::write_exact(command.fd, request.data(), half));
    pause_ms(2000);
    ASSERT_TRUE(pc::write_exact(command.fd, request.data() + half, request.size() - half));
    pc::CommandAck ack;
    ASSERT_EQ(pc::read_init_command_ack(command.fd, reply_timeout_ms, &ack), pc::Io::ok);
    pause_ms(2000);
    pc::Fd event = pc::connect_tcp(box_address, pc::ptpip_port, connect_timeout_ms);
    ASSERT_TRUE(event.valid());
    pause_ms(2000);
    ASSERT_TRUE(pc::write_bytes(event.fd, pc::init_event_request(ack.connection_number)));
    EXPECT_EQ(pc::read_init_event_ack(event.fd, reply_timeout_ms), pc::Io::ok);
}

}  // namespace
