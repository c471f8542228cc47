// The fault matrix against the shipped server under vcam-serve: a reference
// session (handshake, OpenSession, GetDeviceInfo, a 100 KB GetObject, a
// 50 KB SendObject, CloseSession) broken off by the client at every packet
// boundary and at byte offsets inside every packet, by a client that stops
// reading its replies, by the camera failing each transfer in turn, and by
// clients that go silent. After every case the server process is alive, its
// descriptors are back to their count before the case, the next client is
// served exactly right, and its resident memory is within a bound.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "robust_box.h"
#include "robust_proc.h"

namespace {

using namespace robust;
using systest::pause_ms;

// Bound on a case's own waits: above the 12.5 s USB time-out.
constexpr int case_timeout_ms = 20000;
// How long the server may take to be idle again after a case: a refused
// handshake waits 3 s for an event connection; a camera that never answers
// costs 12.5 s.
constexpr int settle_bound_ms = 20000;

std::vector<size_t> offsets_inside(size_t size) {
    std::vector<size_t> offsets = {0, 1, 4, 7, 8, 11, 12, 17, 20, size / 2, size - 1};
    std::vector<size_t> inside;
    for (size_t o : offsets) {
        if (o < size && std::find(inside.begin(), inside.end(), o) == inside.end()) inside.push_back(o);
    }
    return inside;
}

void figures_line(const char* what, int cases, int baseline_fds, long baseline_rss_kib, pid_t pid) {
    printf("[ figures  ] %s: %d cases; baseline fds %d, rss %ld KiB; at the end rss %ld KiB, "
           "peak %ld KiB\n",
           what, cases, baseline_fds, baseline_rss_kib, rss_kib(pid), peak_rss_kib(pid));
}

using Matrix = RobustBox;

// The counts the camera-fault cases are indexed by, checked against what the
// camera itself saw in two reference sessions.
TEST_F(Matrix, ReferenceSessionTransferCounts) {
    const std::string dump = dir_ + "/camera";
    ASSERT_NO_FATAL_FAILURE(start_camera_server({"--dump", dump}));
    ASSERT_TRUE(serve_reference_session());
    ASSERT_TRUE(serve_reference_session());
    // vcam-serve writes the dump once the server has ended: time enough for it.
    systest::stop(*camera_, 20000);
    std::string summary = systest::read_file(dump + "/summary.txt");
    SessionTransfers t = reference_transfers();
    EXPECT_NE(summary.find("in_transfers " + std::to_string(2 * t.in) + "\n"), std::string::npos)
        << summary;
    EXPECT_NE(summary.find("out_transfers " + std::to_string(2 * t.out) + "\n"), std::string::npos)
        << summary;
}

// ---- The client hangs up --------------------------------------------------------

class ClientCut : public RobustBox, public ::testing::WithParamInterface<size_t> {};

TEST_P(ClientCut, AtThePacketBoundaryAndInsideThePacket) {
    const std::vector<Step> steps = reference_session();
    const size_t step = GetParam();
    ASSERT_LT(step, steps.size());
    ASSERT_NO_FATAL_FAILURE(start_camera_server());
    ASSERT_NO_FATAL_FAILURE(take_baseline());
    int cases = 0;
    for (size_t offset : offsets_inside(steps[step].bytes.size())) {
        SCOPED_TRACE(steps[step].name + ", cut after " + std::to_string(offset) + " bytes");
        Outcome outcome = run_session(steps, Cut{Cut::Kind::hang_up, step, offset}, case_timeout_ms);
        EXPECT_FALSE(outcome.wrong_reply) << outcome.detail;
        EXPECT_TRUE(back_to_normal(settle_bound_ms));
        ++cases;
    }
    figures_line(steps[step].name.c_str(), cases, baseline_fds_, baseline_rss_kib_, server_pid());
}

INSTANTIATE_TEST_SUITE_P(Steps, ClientCut, ::testing::Range(size_t{0}, reference_session().size()),
                         [](const auto& info) { return reference_session()[info.param].name; });

// ---- The client hangs up while replies arrive ----------------------------------------

// Closes after reading part of each reply: inside the acks, inside the data
// phases (the server's write fails while the camera is still sending, and the
// rest of the camera's reply must not reach the next client), inside the
// Operation Responses.
TEST_F(Matrix, ClientHangsUpInsideEveryReply) {
    const std::vector<Step> steps = reference_session();
    ASSERT_NO_FATAL_FAILURE(start_camera_server());
    ASSERT_NO_FATAL_FAILURE(take_baseline());
    int cases = 0;
    for (size_t step = 0; step < steps.size(); ++step) {
        const Step& s = steps[step];
        if (s.expect == Step::Expect::nothing) continue;
        size_t reply_size = s.expect == Step::Expect::command_ack ? 48
                            : s.expect == Step::Expect::event_ack ? 8
                            : (s.data_in ? 32 + s.data.size() : 0) + 14;
        std::vector<size_t> offsets = {0, 1, 8, 13, reply_size - 1};
        if (s.data_in) {
            for (size_t o : {size_t{20}, size_t{32}, size_t{100}, size_t{16384 - 12 + 32},
                             size_t{16384 + 32}, size_t{50000}, 32 + s.data.size()}) {
                offsets.push_back(o);
            }
        }
        for (size_t offset : offsets) {
            if (offset >= reply_size) continue;
            SCOPED_TRACE(s.name + ", client read " + std::to_string(offset) + " bytes of the reply");
            Outcome outcome =
                run_session(steps, Cut{Cut::Kind::stop_reading, step, offset}, case_timeout_ms);
            EXPECT_FALSE(outcome.wrong_reply) << outcome.detail;
            EXPECT_TRUE(back_to_normal(settle_bound_ms));
            ++cases;
        }
    }
    figures_line("client hangs up inside replies", cases, baseline_fds_, baseline_rss_kib_,
                 server_pid());
}

// ---- The camera fails -------------------------------------------------------------

struct CameraFault {
    std::string name;
    bool in;     // a bulk IN request, else an OUT transfer
    int index;   // within the reference session
    std::string kind;
    // The camera is switched off and on before the next client: what it
    // still had to send for the broken session is gone.
    bool power_cycle = true;
};

// Every transfer of the reference session by its exchange, in order.
std::vector<std::string> in_labels() {
    std::vector<std::string> labels = {"reset_reply", "open_session_reply"};
    SessionTransfers t = reference_transfers();
    // The two data phases take what the count leaves after the five plain
    // replies and the two responses after data: GetDeviceInfo's one receive,
    // GetObject's first receive and its pieces.
    int object_pieces = container_in_requests(download_size + 12);
    int device_info_pieces = t.in - 7 - object_pieces;
    for (int i = 0; i < device_info_pieces; ++i) labels.push_back("device_info_data_" + std::to_string(i));
    labels.push_back("device_info_response");
    for (int i = 0; i < object_pieces; ++i) labels.push_back("get_object_data_" + std::to_string(i));
    labels.push_back("get_object_response");
    labels.insert(labels.end(), {"send_object_info_reply", "send_object_reply", "close_session_reply"});
    return labels;
}

std::vector<std::string> out_labels() {
    return {"reset_command",       "open_session_command",     "device_info_command",
            "get_object_command",  "send_object_info_command", "send_object_info_data",
            "send_object_command", "send_object_data",         "close_session_command"};
}

// A failed receive of the session reset's reply, when the camera still
// sends that reply afterwards (io, stall and a late reply; not a camera
// that is gone): unless the reset drops it, the first operation of the
// session (OpenSession, with the same transaction ID 0) is answered with the
// CloseSession's reply and every later one is shifted by one. Registered
// apart, below.
bool shifts_the_session(bool in, int index, const std::string& kind) {
    return in && index == 0 && kind != "vanished";
}

std::vector<CameraFault> camera_faults(const std::vector<std::string>& kinds,
                                       bool known_faults = false) {
    std::vector<CameraFault> faults;
    std::vector<std::string> in = in_labels();
    std::vector<std::string> out = out_labels();
    for (const std::string& kind : kinds) {
        for (size_t i = 0; i < in.size(); ++i) {
            if (shifts_the_session(true, static_cast<int>(i), kind) != known_faults) continue;
            faults.push_back({"in_" + std::to_string(i) + "_" + in[i] + "_" + kind, true,
                              static_cast<int>(i), kind});
        }
        if (known_faults) continue;
        for (size_t i = 0; i < out.size(); ++i) {
            faults.push_back({"out_" + std::to_string(i) + "_" + out[i] + "_" + kind, false,
                              static_cast<int>(i), kind});
        }
    }
    return faults;
}

// A camera that never answers costs the whole 12.5 s time-out: a few
// requests only, one of each exchange kind.
std::vector<CameraFault> never_answering() {
    std::vector<std::string> in = in_labels();
    std::vector<CameraFault> faults;
    for (const char* label : {"open_session_reply", "get_object_data_0", "get_object_data_3",
                              "get_object_response"}) {
        int index = static_cast<int>(std::find(in.begin(), in.end(), label) - in.begin());
        faults.push_back({std::string("in_") + std::to_string(index) + "_" + label + "_timeout",
                          true, index, "timeout"});
    }
    faults.push_back({"out_3_get_object_command_timeout", false, 3, "timeout"});
    return faults;
}

// The same IN failures with the camera left as it is: what it still had to
// send for the broken session (the rest of a data block, a response) is
// still in its pipe when the next client comes, and must not reach that
// client.
std::vector<CameraFault> left_in_the_pipe() {
    std::vector<CameraFault> faults;
    for (CameraFault fault : camera_faults({"io"})) {
        if (!fault.in) continue;
        fault.name += "_camera_left_as_is";
        fault.power_cycle = false;
        faults.push_back(fault);
    }
    return faults;
}

// Names the case in test listings instead of its bytes.
void PrintTo(const CameraFault& fault, std::ostream* out) { *out << fault.name; }

class CameraFails : public RobustBox, public ::testing::WithParamInterface<CameraFault> {};

TEST_P(CameraFails, AtOneTransferOfTheSession) {
    const CameraFault& fault = GetParam();
    SessionTransfers t = reference_transfers();
    // The first session sets the baseline; the fault falls in the second.
    int index = (fault.in ? t.in_requests_first : t.out) + fault.index;
    std::string spec = std::string(fault.in ? "in:" : "out:") + std::to_string(index) + ":" + fault.kind;
    ASSERT_NO_FATAL_FAILURE(start_camera_server({"--fault", spec}));
    ASSERT_NO_FATAL_FAILURE(take_baseline());

    // Whatever the client gets before the session breaks is right.
    Outcome outcome = run_session(reference_session(), Cut{}, case_timeout_ms);
    EXPECT_FALSE(outcome.wrong_reply) << outcome.detail;

    printf("[ outcome  ] %s: %s\n", fault.name.c_str(),
           outcome.completed ? "session completed" : outcome.detail.c_str());
    EXPECT_TRUE(server_alive());
    EXPECT_EQ(settle_fds(baseline_fds_, settle_bound_ms), baseline_fds_);
    if (fault.power_cycle) power_cycle_camera();
    EXPECT_TRUE(back_to_normal(settle_bound_ms));
}

INSTANTIATE_TEST_SUITE_P(Failures, CameraFails,
                         ::testing::ValuesIn(camera_faults({"io", "stall", "vanished"})),
                         [](const auto& info) { return info.param.name; });
INSTANTIATE_TEST_SUITE_P(NeverAnswers, CameraFails, ::testing::ValuesIn(never_answering()),
                         [](const auto& info) { return info.param.name; });
// See shifts_the_session and left_in_the_pipe.
INSTANTIATE_TEST_SUITE_P(ResetReplyLost, CameraFails,
                         ::testing::ValuesIn(camera_faults({"io", "stall", "timeout"}, true)),
                         [](const auto& info) { return info.param.name; });
INSTANTIATE_TEST_SUITE_P(ReplyLeftInThePipe, CameraFails,
                         ::testing::ValuesIn(left_in_the_pipe()),
                         [](const auto& info) { return info.param.name; });

// ---- The client goes silent, its connections still open --------------------------

struct SilentCase {
    std::string name;
    std::string step;  // the step it goes silent in
    size_t offset;     // after this many of its bytes
    int bound_ms;      // the server is idle again within this (its time-outs, with margin)
    bool long_case;    // run by make soak only (VX_ROBUST_LONG=1)
};

void PrintTo(const SilentCase& c, std::ostream* out) { *out << c.name; }

// Inside a session every receive waits up to 30 s, and each field of a
// request is its own receive: a client that stops inside a request holds the
// server for one time-out per field still to come. A handshake is let go
// whole at one 10 s deadline from the accept, however many of its fields are
// still to come.
// The server's 10 s handshake deadline, with margin for a loaded machine.
constexpr int handshake_bound_ms = 25000;

std::vector<SilentCase> silent_cases() {
    return {
        // Length and type of the next packet: two time-outs.
        {"between_operations", "get_device_info", 0, 90000, false},
        // The next Data packet's length: one time-out.
        {"inside_an_upload", "send_object_data", 0, 60000, false},
        // The data phase field: one time-out, and nothing of the request
        // reaches the camera.
        {"inside_an_operation_request", "get_device_info", 8, 60000, true},
        // The handshake deadline, wherever in the handshake it stops.
        {"after_connecting", "init_command_request", 0, handshake_bound_ms, false},
        {"inside_the_init_command_request", "init_command_request", 8, handshake_bound_ms,
         false},
        {"inside_the_init_event_request", "init_event_request", 4, handshake_bound_ms, false},
    };
}

class ClientSilent : public RobustBox, public ::testing::WithParamInterface<SilentCase> {};

TEST_P(ClientSilent, IsLetGoAfterItsTimeOuts) {
    const SilentCase& c = GetParam();
    const char* long_runs = getenv("VX_ROBUST_LONG");
    if (c.long_case && (long_runs == nullptr || std::string(long_runs) != "1")) {
        GTEST_SKIP() << "a long case (minutes): run by make soak";
    }
    const std::vector<Step> steps = reference_session();
    size_t step = 0;
    while (step < steps.size() && steps[step].name != c.step) ++step;
    ASSERT_LT(step, steps.size());
    ASSERT_NO_FATAL_FAILURE(start_camera_server());
    ASSERT_NO_FATAL_FAILURE(take_baseline());

    Held held;
    Outcome outcome = run_session(steps, Cut{Cut::Kind::silent, step, c.offset}, case_timeout_ms, &held);
    EXPECT_FALSE(outcome.wrong_reply) << outcome.detail;
    const int64_t start = ptpip_client::now_ms();
    int fds = settle_fds(baseline_fds_, c.bound_ms);
    const int64_t held_ms = ptpip_client::now_ms() - start;
    printf("[ figures  ] silent %s: the server let go after %lld ms\n", c.name.c_str(),
           static_cast<long long>(held_ms));
    EXPECT_EQ(fds, baseline_fds_) << "still held after " << held_ms << " ms";
    held.command.reset();
    held.event.reset();
    EXPECT_TRUE(back_to_normal(settle_bound_ms));
}

INSTANTIATE_TEST_SUITE_P(Cases, ClientSilent, ::testing::ValuesIn(silent_cases()),
                         [](const auto& info) { return info.param.name; });

// ---- The client stops reading, its connection still open ---------------------------

// A client that stops reading in the middle of a long data-in phase (an app
// suspended by the phone, a peer gone without a word while its TCP stack
// still acknowledges) must not hold the server, and with it every later
// client, for ever: once the socket buffers are full the server's write
// gives up after the connection's time-out.
TEST_F(Matrix, ClientThatStopsReadingDoesNotHoldTheServer) {
    // Larger than what the socket buffers of both ends hold.
    constexpr size_t large = 48u << 20;
    ASSERT_NO_FATAL_FAILURE(start_camera_server({"--object", std::to_string(large)}));
    ASSERT_NO_FATAL_FAILURE(take_baseline());
    namespace pc = ptpip_client;
    pc::Client client;
    ASSERT_TRUE(connect_admitted(&client));
    pc::Reply reply;
    pc::Operation open;
    open.code = 0x1002;
    open.transaction_id = 1;
    open.params = {1};
    ASSERT_EQ(pc::transact(client.command.fd, open, case_timeout_ms, &reply), pc::Io::ok);
    pc::Operation get;
    get.code = 0x1009;
    get.transaction_id = 2;
    get.params = {download_handle + 1};  // the large object
    ASSERT_TRUE(pc::send_operation(client.command.fd, get));
    // Nothing more is read; the connections stay open. The server is idle
    // again once its write has given up and the session has ended. The send
    // time-out (30 s) bounds each write call: the first blocked one still
    // hands the kernel what the last acknowledgements free, so it returns
    // short after 30 s, and the next one, taking nothing, fails after 30 s
    // more (about 63 s here, more on a loaded machine).
    const int64_t start = pc::now_ms();
    constexpr int bound_ms = 150000;
    int fds = settle_fds(baseline_fds_, bound_ms);
    const int64_t held = pc::now_ms() - start;
    printf("[ figures  ] a client that stopped reading held the server %lld ms\n",
           static_cast<long long>(held));
    EXPECT_EQ(fds, baseline_fds_) << "the server is still held after " << held << " ms";
    client.command.reset();
    client.event.reset();
    EXPECT_TRUE(back_to_normal(settle_bound_ms));
}

}  // namespace
