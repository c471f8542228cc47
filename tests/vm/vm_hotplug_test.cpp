// Hot-plug on a real kernel and the server's own death: QEMU's usb-mtp
// plugged and pulled through QEMU's monitor while the server idles or
// downloads, and the server killed in the middle of a session, restarted by
// the guest's init. One boot; each case plugs the camera it needs.
#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>

#include <string>

#include "check/exit_codes.h"
#include "vm_camera.h"
#include "vm_rig.h"

namespace {

// Bounds on waits that only keep a failing case from hanging.
constexpr int enumerate_ms = 30000;
constexpr int first_session_tries = 40;  // 0.5 s apart: the server's libusb learns of a new device
constexpr int retry_pause_ms = 500;
// Bytes the guest must have sent before "the middle" of the 64 MiB download.
constexpr uint64_t mid_download_bytes = 8u << 20;
constexpr int mid_download_wait_ms = 60000;
// A session must end within this of its camera going away or its server
// dying: the longest wait in its path is one 12.5 s bulk transfer, and
// gphoto2 gives up on a silent connection after 2.5 s.
constexpr int session_end_bound_ms = 20000;

const std::vector<std::pair<std::string, size_t>> camera_files = {
    {"SMALL.JPG", 200003}, {"BIG.JPG", 64u << 20}};

vmcam::Guest* suite = nullptr;
int plugs = 0;
std::string plugged;  // the camera's device id while it is in

int64_t now_ms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t{t.tv_sec} * 1000 + t.tv_nsec / 1000000;
}

class VmHotplug : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        suite = new vmcam::Guest;
        plugs = 0;
        plugged.clear();
        vmcam::start_guest(camera_files, "", vmrig::default_config(), suite);
    }
    static void TearDownTestSuite() {
        delete suite;
        suite = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(suite->up) << suite->error; }
    void TearDown() override {
        if (HasFailure()) fprintf(stderr, "%s\n", vmrig::console_tail(suite->vm, 60).c_str());
    }

    static int gphoto2(const std::vector<std::string>& args, std::string* output) {
        return vmcam::gphoto2(*suite, args, output);
    }

    // The camera in, enumerated by the guest, and served: a first --summary
    // passes (the server's libusb learns of the device from the kernel's
    // uevent a moment after it enumerates).
    static void plug() {
        std::string error;
        plugged = "cam" + std::to_string(++plugs);
        ASSERT_TRUE(vmrig::device_add(suite->vm, vmcam::mtp_spec(suite->folder, plugged),
                                      &error))
            << error;
        ASSERT_TRUE(vmrig::wait_usb_devices(suite->vm, 1, enumerate_ms));
        std::string output;
        int status = -1;
        for (int i = 0; i < first_session_tries && status != 0; ++i) {
            if (i > 0) netproc::pause_ms(retry_pause_ms);
            status = gphoto2({"--summary"}, &output);
        }
        ASSERT_EQ(status, 0) << output;
    }
    static void unplug() {
        std::string error;
        ASSERT_TRUE(vmrig::device_del(suite->vm, plugged, 10000, &error)) << error;
        plugged.clear();
        ASSERT_TRUE(vmrig::wait_usb_devices(suite->vm, 0, enumerate_ms));
    }
    static void ensure_plugged() {
        if (plugged.empty()) plug();
    }

    // Downloads name with gphoto2 and compares it with the folder's bytes.
    static void expect_download(const std::string& name) {
        std::string output;
        ASSERT_EQ(gphoto2({"--list-files"}, &output), 0) << output;
        const std::map<std::string, int> numbers = vmcam::gphoto2_numbers(output);
        ASSERT_EQ(numbers.count(name), 1u) << output;
        const std::string path = suite->home + "/got-" + name;
        unlink(path.c_str());
        ASSERT_EQ(gphoto2({"--get-file", std::to_string(numbers.at(name)), "--filename", path},
                          &output),
                  0)
            << output;
        EXPECT_TRUE(netproc::read_file(path) == suite->folder.files.at(name)) << name;
    }

    // gphoto2 downloading BIG.JPG in the background, once the guest has sent
    // a good part of it.
    static netproc::Process start_big_download() {
        std::string output;
        EXPECT_EQ(gphoto2({"--list-files"}, &output), 0) << output;
        const std::map<std::string, int> numbers = vmcam::gphoto2_numbers(output);
        EXPECT_EQ(numbers.count("BIG.JPG"), 1u) << output;
        const std::string path = suite->home + "/partial.JPG";
        unlink(path.c_str());
        const uint64_t before = vmcam::tap_received(suite->vm);
        netproc::Process p = vmcam::spawn_gphoto2(
            suite->vm, suite->home + "/home",
            {"--get-file", std::to_string(numbers.count("BIG.JPG") ? numbers.at("BIG.JPG") : 1),
             "--filename", path},
            suite->home + "/gphoto2-background.log");
        const int64_t deadline = now_ms() + mid_download_wait_ms;
        while (now_ms() < deadline && netproc::running(p) &&
               vmcam::tap_received(suite->vm) - before < mid_download_bytes) {
            netproc::pause_ms(20);
        }
        EXPECT_TRUE(netproc::running(p)) << "the download ended before it could be cut: "
                                         << netproc::read_file(p.log);
        return p;
    }

    // Waits for the background client to end; 0 when it did, -1 past the
    // bound. *took_ms: from start (when the camera or server went away).
    static int wait_end(netproc::Process& p, int64_t start, int64_t* took_ms) {
        while (now_ms() - start < session_end_bound_ms && netproc::running(p)) {
            netproc::pause_ms(20);
        }
        *took_ms = now_ms() - start;
        if (netproc::running(p)) {
            netproc::stop(p);
            return -1;
        }
        return 0;
    }
};

// Unplugged while idle: the responder falls silent and a client is accepted
// and closed at once; plugged back, the next session works.
TEST_F(VmHotplug, IdleUnplugSilencesTheBoxAndReplugServesAgain) {
    plug();
    EXPECT_TRUE(vmcam::discovery_answers(suite->vm, 3));
    unplug();
    // One window may still catch a hello sent before the unplug was seen.
    bool silent = false;
    for (int i = 0; i < 3 && !silent; ++i) silent = !vmcam::discovery_answers(suite->vm, 1);
    EXPECT_TRUE(silent);
    EXPECT_FALSE(vmcam::discovery_answers(suite->vm, 1)) << "a hello without a camera";
    std::string output;
    EXPECT_EQ(vmcam::check(suite->vm, {vmrig::guest_address}, &output), check::exit_session_closed)
        << output;
    plug();
    EXPECT_TRUE(vmcam::discovery_answers(suite->vm, 3));
    expect_download("SMALL.JPG");
}

// Pulled in the middle of a 64 MiB download: the session ends within seconds,
// the same server process serves the next session, and a replugged camera's
// download is whole.
TEST_F(VmHotplug, UnplugMidDownloadEndsTheSessionAndTheServerLives) {
    ensure_plugged();
    const long pid = vmrig::server_pid(suite->vm);
    const long starts = vmrig::server_starts(suite->vm);
    netproc::Process client = start_big_download();
    const int64_t pulled = now_ms();
    unplug();
    int64_t took = 0;
    EXPECT_EQ(wait_end(client, pulled, &took), 0) << "the session outlived its camera";
    fprintf(stderr, "session ended %lld ms after the unplug\n", static_cast<long long>(took));
    EXPECT_NE(netproc::read_file(suite->home + "/partial.JPG"), suite->folder.files.at("BIG.JPG"));
    EXPECT_EQ(vmrig::server_pid(suite->vm), pid);
    EXPECT_EQ(vmrig::server_starts(suite->vm), starts);
    std::string output;
    EXPECT_EQ(vmcam::check(suite->vm, {vmrig::guest_address}, &output), check::exit_session_closed)
        << output;
    plug();
    expect_download("BIG.JPG");
    EXPECT_EQ(vmrig::server_pid(suite->vm), pid);
}

// Init starts a killed server again; its first session is clean (no retry).
// *pid: the new server's pid.
void expect_restart(long old_pid, long old_starts, long* pid) {
    long now = 0;
    for (int i = 0; i < 100 && (now <= 0 || now == old_pid); ++i) {
        netproc::pause_ms(100);
        now = vmrig::server_pid(suite->vm);
    }
    EXPECT_GT(now, 0);
    EXPECT_NE(now, old_pid);
    EXPECT_EQ(vmrig::server_starts(suite->vm), old_starts + 1);
    ASSERT_TRUE(vmrig::wait_listening(suite->vm, vmrig::ptpip_port, 30000));
    *pid = now;
}

// Killed between sessions: the new server claims the camera again, and its
// first session is clean.
TEST_F(VmHotplug, ServerKilledWhileIdleIsRestartedAndTheNextSessionIsClean) {
    ensure_plugged();
    const long pid = vmrig::server_pid(suite->vm);
    const long starts = vmrig::server_starts(suite->vm);
    std::string error;
    ASSERT_TRUE(vmrig::kill_server(suite->vm, SIGKILL, &error)) << error;
    long now = 0;
    expect_restart(pid, starts, &now);
    expect_download("BIG.JPG");
    EXPECT_EQ(vmrig::server_pid(suite->vm), now);
}

// Killed in the middle of a download: init starts the server again, it
// claims the camera again, and the next session is clean from its first
// command (no retry). usb-mtp is then still inside the dead server's data
// phase and stalls every command until that transaction is cancelled.
TEST_F(VmHotplug, ServerKilledMidDownloadIsRestartedAndTheNextSessionIsClean) {
    ensure_plugged();
    const long pid = vmrig::server_pid(suite->vm);
    const long starts = vmrig::server_starts(suite->vm);
    netproc::Process client = start_big_download();
    std::string error;
    const int64_t killed = now_ms();
    ASSERT_TRUE(vmrig::kill_server(suite->vm, SIGKILL, &error)) << error;
    int64_t took = 0;
    EXPECT_EQ(wait_end(client, killed, &took), 0) << "the client outlived the server";
    long now = 0;
    expect_restart(pid, starts, &now);
    expect_download("BIG.JPG");
    EXPECT_EQ(vmrig::server_pid(suite->vm), now);
}

}  // namespace
