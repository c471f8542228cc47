// vcam-serve: its COMMAND sees the virtual camera through the real libusb,
// the options shape the camera, the dump tells what the camera saw, and the
// exit status and SIGTERM pass through.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "vcam/vcam.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Bounds a hang only (the slowest case is a sanitized start of two programs).
constexpr auto run_limit = std::chrono::seconds(60);
constexpr auto poll_step = std::chrono::milliseconds(10);

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

Bytes read_bytes(const std::string& path) {
    std::string text = read_text(path);
    return Bytes(text.begin(), text.end());
}

// "key value" lines of summary.txt.
std::map<std::string, std::string> read_summary(const std::string& path) {
    std::map<std::string, std::string> values;
    std::istringstream in(read_text(path));
    std::string key, value;
    while (in >> key >> value) {
        values[key] = value;
    }
    return values;
}

// A process with stdout and stderr in files; killed at the end if still there.
class Process {
public:
    Process(const std::vector<std::string>& argv, const std::string& out, const std::string& err) {
        std::vector<char*> args;
        for (const auto& arg : argv) {
            args.push_back(const_cast<char*>(arg.c_str()));
        }
        args.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(out_fd, 1);
            dup2(err_fd, 2);
            execv(args[0], args.data());
            _exit(126);
        }
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    pid_t pid() const { return pid_; }

    // The exit status (128 + signal when killed), or -1 if it did not end in time.
    int wait() {
        auto limit = std::chrono::steady_clock::now() + run_limit;
        while (std::chrono::steady_clock::now() < limit) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                reaped_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(poll_step);
        }
        return -1;
    }

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
};

class VcamServeTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/vcam-serve-test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    // vcam-serve OPTIONS -- COMMAND; returns its exit status.
    int serve(const std::vector<std::string>& options, const std::vector<std::string>& command) {
        std::vector<std::string> argv = {VCAM_SERVE_PATH};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back("--");
        argv.insert(argv.end(), command.begin(), command.end());
        Process process(argv, out_path(), err_path());
        return process.wait();
    }
    int probe(std::vector<std::string> options, const std::vector<std::string>& probe_args = {}) {
        options.insert(options.begin(), {"--dump", dump()});
#ifdef VCAM_SERVE_PROBE_EMULATOR
        // The box build of the probe (vcam-fuse's tests in tests/box).
        std::vector<std::string> command = {VCAM_SERVE_PROBE_EMULATOR, "-cpu", VCAM_SERVE_PROBE_CPU,
                                            VCAM_SERVE_PROBE_PATH};
#else
        std::vector<std::string> command = {VCAM_SERVE_PROBE_PATH};
#endif
        command.insert(command.end(), probe_args.begin(), probe_args.end());
        return serve(options, command);
    }

    std::string out_path() const { return dir_ + "/out"; }
    std::string err_path() const { return dir_ + "/err"; }
    std::string dump() const { return dir_ + "/dump"; }
    std::string output() const { return read_text(out_path()); }
    std::string errors() const { return read_text(err_path()); }

    std::string dir_;
};

TEST_F(VcamServeTest, CommandSeesTheCameraAndTheDumpTellsWhatItSaw) {
    ASSERT_EQ(probe({}), 0) << errors();
    EXPECT_EQ(output(), "started 1 probe 1 open 1 interface 0 in 0x81 out 0x02\n");

    auto summary = read_summary(dump() + "/summary.txt");
    EXPECT_EQ(summary["devices"], "1");
    EXPECT_EQ(summary["out_transfers"], "1");
    EXPECT_EQ(summary["in_transfers"], "1");
    EXPECT_EQ(summary["open_count"], "0");
    EXPECT_EQ(summary["session_open"], "0");
    EXPECT_EQ(summary["objects"], "4");
    EXPECT_EQ(summary["status"], "0");
    EXPECT_EQ(read_bytes(dump() + "/out/000000.bin"),
              (Bytes{0x0C, 0x00, 0x00, 0x00, 0x01, 0x00, 0x03, 0x10, 0x00, 0x00, 0x00, 0x00}));
    EXPECT_FALSE(std::filesystem::exists(dump() + "/out/000001.bin"));

    std::string index = read_text(dump() + "/objects.txt");
    EXPECT_NE(index.find("1 20011 IMG_0001.JPG\n"), std::string::npos) << index;
    EXPECT_EQ(read_bytes(dump() + "/objects/1"), vcam::ptp_object_content(1, 20011));
}

struct OptionCase {
    const char* name;
    std::vector<std::string> options;
    std::string probe_line;
    std::map<std::string, std::string> summary;  // lines that must be there
};

// Names the case in test listings instead of its bytes.
void PrintTo(const OptionCase& c, std::ostream* out) { *out << c.name; }

class VcamServeOptionTest : public VcamServeTest, public ::testing::WithParamInterface<OptionCase> {};

TEST_P(VcamServeOptionTest, OptionsShapeTheCamera) {
    const OptionCase& c = GetParam();
    std::vector<std::string> options = c.options;
    for (auto& option : options) {
        if (option == "SCRIPT") {
            option = dir_ + "/script";
        }
    }
    std::ofstream(dir_ + "/script") << "# the reply to the reset\nzlp\nresponse 0x2001 0\n"
                                       "# the event pipe's, never read by the probe\n"
                                       "event 0x4002 0 7\ninterrupt-transfer 01 02\n"
                                       "interrupt-fault stall\n";
    ASSERT_EQ(probe(options), 0) << errors();
    EXPECT_EQ(output(), c.probe_line);
    auto summary = read_summary(dump() + "/summary.txt");
    for (const auto& [key, value] : c.summary) {
        EXPECT_EQ(summary[key], value) << key;
    }
}

const std::string no_camera = "started 1 probe 0 open 0 interface -1 in 0x00 out 0x00\n";
const std::string probe_only = "started 1 probe 1 open 0 interface -1 in 0x00 out 0x00\n";
const std::string camera_at_0 = "started 1 probe 1 open 1 interface 0 in 0x81 out 0x02\n";

const OptionCase option_cases[] = {
    {"EmptyBus", {"--layout", "none"}, no_camera, {{"devices", "0"}}},
    {"OtherClass", {"--layout", "other-class"}, no_camera, {{"devices", "1"}}},
    {"TwoCameras", {"--layout", "two-cameras"}, camera_at_0, {{"devices", "2"}, {"in_transfers", "1"}}},
    {"OtherThenStill", {"--layout", "other-then-still"}, camera_at_0, {{"out_transfers", "1"}}},
    {"StillThird", {"--layout", "still-third"},
     "started 1 probe 1 open 1 interface 2 in 0x81 out 0x02\n", {{"out_transfers", "1"}}},
    {"BulkInOnly", {"--layout", "bulk-in-only"}, probe_only, {{"out_transfers", "0"}}},
    {"DetachableDriver", {"--kernel-driver", "detachable"}, camera_at_0, {{"out_transfers", "1"}}},
    {"StuckDriver", {"--kernel-driver", "stuck"}, probe_only, {{"out_transfers", "0"}}},
    {"OpenRefused", {"--open-errno", "EACCES"}, probe_only, {{"open_count", "0"}}},
    {"ClaimRefused", {"--claim-errno", "EBUSY"}, probe_only, {{"open_count", "0"}}},
    // The reset's CloseSession stalls: the camera's transaction is
    // cancelled and the CloseSession sent once more, its reply read.
    {"FailedSend", {"--fault", "out:0:stall"}, camera_at_0,
     {{"out_transfers", "1"}, {"in_transfers", "1"}}},
    // The reset's receive fails; the reply still queued behind the fault
    // is then read and dropped (the stall's halt cleared first).
    {"FailedReceive", {"--fault", "in:io"}, camera_at_0, {{"out_transfers", "1"}, {"in_transfers", "1"}}},
    {"SessionLeftOpenStaysWhenTheCloseFails",
     {"--session", "9", "--fault", "out:0:io", "--fault", "out:1:io"}, camera_at_0,
     {{"session_open", "1"}, {"out_transfers", "0"}}},
    {"SessionLeftOpenIsClosed", {"--session", "9"}, camera_at_0, {{"session_open", "0"}}},
    {"ChosenInRequestFails", {"--fault", "in:0:stall"}, camera_at_0,
     {{"out_transfers", "1"}, {"in_transfers", "1"}}},
    // The reset's reply comes after its time-out and is read then.
    {"LateReply", {"--late-reply", "0x1003"}, camera_at_0, {{"out_transfers", "1"}, {"in_transfers", "1"}}},
    {"ExtraObject", {"--object", "1000", "--object", "0"}, camera_at_0, {{"objects", "6"}}},
    // The event: 8, 8 and a zero-length packet; then the transfer and the fault.
    {"Script", {"--behaviour", "scripted", "--script", "SCRIPT"}, camera_at_0,
     {{"out_transfers", "1"}, {"in_transfers", "2"}, {"objects", "0"}, {"events_queued", "1"},
      {"events_pending", "5"}, {"interrupt_requests", "0"}}},
    // The model has no session (the probe closes the one it may find): no
    // timed event goes out, and no object appears.
    {"TimedEventsWaitForASession",
     {"--events-per-second", "1000", "--event-after-ms", "0:0x400D", "--live-object-after-ms",
      "0:LIVE.JPG:100"},
     camera_at_0, {{"events_queued", "0"}, {"events_pending", "0"}, {"objects", "4"}}},
};

INSTANTIATE_TEST_SUITE_P(Options, VcamServeOptionTest, ::testing::ValuesIn(option_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// --cancel sets how the camera takes the class Cancel Request that the
// probe sends through the control pipe (transaction 7), and the dump's
// control.txt records each class request with its data.
struct CancelCase {
    const char* name;
    std::vector<std::string> options;
    int honoured;  // what the server's cancel_transaction() made of it
    std::string first_lines;  // control.txt starts so
    std::string requests;     // summary: how many class requests
};

void PrintTo(const CancelCase& c, std::ostream* out) { *out << c.name; }

class VcamServeCancelTest : public VcamServeTest, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(VcamServeCancelTest, CancelOptionShapesTheClassRequests) {
    const CancelCase& c = GetParam();
    ASSERT_EQ(probe(c.options, {"cancel"}), 0) << errors();
    EXPECT_EQ(output(), "started 1 probe 1 open 1 interface 0 in 0x81 out 0x02 cancel " +
                            std::to_string(c.honoured) + "\n");
    const std::string control = read_text(dump() + "/control.txt");
    EXPECT_EQ(control.substr(0, c.first_lines.size()), c.first_lines) << control;
    EXPECT_EQ(read_summary(dump() + "/summary.txt")["control_requests"], c.requests);
}

// Cancel Request: type 0x21, request 0x64, data 0x4001 then the ID, little-endian.
const std::string cancel_line = "21 64 0000 0000 014007000000\n";
// Get Device Status: type 0xA1, request 0x67; the answer wLength 4 and the code.
const std::string status_busy = "a1 67 0000 0000 04001920\n";
const std::string status_ok = "a1 67 0000 0000 04000120\n";

const CancelCase cancel_cases[] = {
    {"HonouredByDefault", {}, 1, cancel_line + status_busy + status_busy + status_ok, "4"},
    {"Honoured", {"--cancel", "honoured"}, 1, cancel_line + status_busy + status_busy + status_ok,
     "4"},
    // Stalled: no status is asked.
    {"Refused", {"--cancel", "refused"}, 0, cancel_line, "1"},
    // Busy at every poll: the server's 40 polls, then it gives up.
    {"Busy", {"--cancel", "busy"}, 0, cancel_line + status_busy + status_busy, "41"},
};
INSTANTIATE_TEST_SUITE_P(Cancel, VcamServeCancelTest, ::testing::ValuesIn(cancel_cases),
                         [](const auto& info) { return std::string(info.param.name); });

#ifndef VCAM_SERVE_FUSE
TEST_F(VcamServeTest, CommandRunsUnderThePreloadWithTheTestbed) {
    EXPECT_EQ(serve({}, {"/bin/sh", "-c",
                         "test -d \"$UMOCKDEV_DIR/sys\" || exit 3; "
                         "case \"$LD_PRELOAD\" in *libumockdev-preload*) exit 0;; esac; exit 4"}),
              0)
        << errors();
}
#else
// vcam-fuse: the bus is mounted in the command's own mount namespace, and
// /sys holds no sysfs that would turn libusb away from /dev/bus/usb.
TEST_F(VcamServeTest, CommandSeesTheBusMountedWithoutSysfs) {
    EXPECT_EQ(serve({}, {"/bin/sh", "-c",
                         "grep -q ' /dev/bus/usb .* vcam-usbfs ' /proc/self/mountinfo || exit 3; "
                         "test -f /dev/bus/usb/001/002 || exit 4; "
                         "test -d /sys/bus && exit 5; exit 0"}),
              0)
        << errors();
}
#endif

TEST_F(VcamServeTest, ExitStatusPassesThrough) {
    EXPECT_EQ(serve({}, {"/bin/sh", "-c", "exit 7"}), 7);
    EXPECT_EQ(serve({}, {"/bin/sh", "-c", "kill -9 $$"}), 128 + SIGKILL);
    EXPECT_EQ(serve({}, {"/nonexistent/program"}), 127);
}

TEST_F(VcamServeTest, TerminationReachesTheCommand) {
    Process process({VCAM_SERVE_PATH, "--dump", dump(), "--", "/bin/sleep", "60"}, out_path(),
                    err_path());
    // Signals are vcam-serve's to pass on once it names the command's pid.
    auto limit = std::chrono::steady_clock::now() + run_limit;
    while (errors().find("runs as pid") == std::string::npos &&
           std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(poll_step);
    }
    ASSERT_NE(errors().find("runs as pid"), std::string::npos) << errors();
    kill(process.pid(), SIGTERM);
    EXPECT_EQ(process.wait(), 128 + SIGTERM);
    EXPECT_EQ(read_summary(dump() + "/summary.txt")["status"], "143");
}

TEST_F(VcamServeTest, PowerCycleOnSigusr1) {
    Process process({VCAM_SERVE_PATH, "--", "/bin/sleep", "60"}, out_path(), err_path());
    auto limit = std::chrono::steady_clock::now() + run_limit;
    while (errors().find("runs as pid") == std::string::npos &&
           std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(poll_step);
    }
    ASSERT_NE(errors().find("runs as pid"), std::string::npos) << errors();
    kill(process.pid(), SIGUSR1);
    while (errors().find("switched off and on") == std::string::npos &&
           std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(poll_step);
    }
    EXPECT_NE(errors().find("switched off and on"), std::string::npos) << errors();
    kill(process.pid(), SIGTERM);
    EXPECT_EQ(process.wait(), 128 + SIGTERM) << "SIGUSR1 is not passed on";
}

// In a session left open: the stream, one event and a live object reach the
// event pipe (every one of them 16 bytes: three packets).
TEST_F(VcamServeTest, TimedEventsAndLiveObjectsReachTheEventPipeInASession) {
    ASSERT_EQ(serve({"--dump", dump(), "--session", "9", "--events-per-second", "200", "--event-after-ms",
                     "0:0x4003:5", "--live-object-after-ms", "100:LIVE.JPG:100"},
                    {"/bin/sleep", "0.5"}),
              0)
        << errors();
    auto summary = read_summary(dump() + "/summary.txt");
    const long long queued = std::stoll(summary["events_queued"]);
    EXPECT_GE(queued, 2 + 20) << "the stream ran for at least 0.1 s of 0.5";
    EXPECT_EQ(std::stoll(summary["events_pending"]), 3 * queued);
    EXPECT_EQ(summary["events_dropped"], "0");
    EXPECT_EQ(summary["objects"], "5");
    EXPECT_NE(read_text(dump() + "/objects.txt").find("5 100 LIVE.JPG\n"), std::string::npos);
    EXPECT_NE(errors().find("object 5 (LIVE.JPG) appeared"), std::string::npos) << errors();

    // The record, in order: the stream numbered from 1 among the two others,
    // nothing sent (no one read the pipe).
    std::istringstream lines(read_text(dump() + "/events.txt"));
    std::string text;
    long long count = 0;
    uint32_t next_number = 1;
    while (std::getline(lines, text) && count <= queued) {
        ++count;
        std::istringstream fields(text);
        unsigned code = 0, tid = 0, param = 0;
        long long queued_ns = 0, completed_ns = -1;
        ASSERT_TRUE(fields >> code >> tid >> queued_ns >> completed_ns >> param) << text;
        EXPECT_GT(queued_ns, 0);
        EXPECT_EQ(completed_ns, 0);
        if (code == vcam::ptp_event_object_info_changed) {
            EXPECT_EQ(param, next_number++);
        } else {
            EXPECT_TRUE(code == vcam::ptp_event_object_removed || code == vcam::ptp_event_object_added)
                << text;
        }
    }
    EXPECT_EQ(count, queued);
}

TEST_F(VcamServeTest, BadUsageIsRefused) {
    const std::vector<std::vector<std::string>> cases = {
        {VCAM_SERVE_PATH},
        {VCAM_SERVE_PATH, "--layout", "nonsense", "--", "/bin/true"},
        {VCAM_SERVE_PATH, "--fault", "out:x:io", "--", "/bin/true"},
        {VCAM_SERVE_PATH, "--fault", "in:melted", "--", "/bin/true"},
        {VCAM_SERVE_PATH, "--layout", "none", "--session", "3", "--", "/bin/true"},
        {VCAM_SERVE_PATH, "--no-such-option", "--", "/bin/true"},
        {VCAM_SERVE_PATH, "--cancel", "sometimes", "--", "/bin/true"},
        {VCAM_SERVE_PATH, "--layout", "none", "--digest-uploads", "--", "/bin/true"},
        {VCAM_SERVE_PATH, "--event-after-ms", "10", "--", "/bin/true"},
        {VCAM_SERVE_PATH, "--event-after-ms", "10:0x4002:1:2:3:4", "--", "/bin/true"},
        {VCAM_SERVE_PATH, "--live-object-after-ms", "10:X.JPG", "--", "/bin/true"},
        {VCAM_SERVE_PATH, "--events-per-second", "0", "--", "/bin/true"},
        {VCAM_SERVE_PATH, "--layout", "none", "--events-per-second", "5", "--", "/bin/true"},
    };
    for (const auto& argv : cases) {
        Process process(argv, out_path(), err_path());
        EXPECT_EQ(process.wait(), 2) << argv[1];
        EXPECT_NE(errors().find("vcam-serve: "), std::string::npos);
    }
}

}  // namespace
