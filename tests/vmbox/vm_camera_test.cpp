// What only a real kernel can show, with the virtual camera a USB device on
// the guest's EHCI (usb-redir): objects far above any buffer, uploads above
// usbfs's own transfer memory cap (usbfs_memory_mb, 16 MiB by default),
// hot-plug through QEMU's monitor, a camera that disconnects while its halt
// is being cleared, the server killed in the middle of a session and
// restarted by the guest's init, and the camera refused by the guest's
// kernel itself (held by another process; a server without the right).
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "camera_fixture.h"
#include "ptp/ptp_codes.h"
#include "vcam/vcam.h"
#include "vm_rig.h"

namespace systest {
namespace {

namespace pc = ptpip_client;

// 2.25 GiB: above every 32-bit signed length and far above any buffer the
// server or guest could hold (128 MiB of guest memory).
constexpr uint64_t huge_object_size = 2415919104ull;
// vcam-redir's first --generated-object: seed 200, after the model's objects.
constexpr uint32_t huge_object_seed = 200;
constexpr uint32_t first_extra_handle = vcam::ptp_initial_object_count + 1;
// vcam-redir's first --object: content ptp_object_content(100, size).
constexpr uint32_t first_extra_seed = 100;
constexpr size_t download_size = 64u * 1024 * 1024;
// Above usbfs_memory_mb's 16 MiB: a server that submitted it as one transfer
// would meet the guest kernel's ENOMEM.
constexpr size_t upload_size = 20u * 1024 * 1024 + 333;
// Long data phases, emulated: a bound only.
constexpr int long_reply_ms = 600000;
// From the camera's departure to the session's end ("a few seconds").
constexpr int departure_bound_ms = 10000;
// Through a hot-plug: qemu, the guest's enumeration and the server's rescan.
constexpr int plug_bound_ms = 60000;
// vcam-redir's line when it disconnects the camera from the guest.
constexpr const char* departure_line = "camera disconnected from the guest";

// Reads (and drops) what the server still sends until it closes the
// connection, within bound_ms: a killed or failed session's data may still
// be on its way, ahead of the close.
bool closes_within(int fd, int bound_ms) {
    const int64_t deadline = pc::now_ms() + bound_ms;
    for (int i = 0; i < 1000000; ++i) {
        const int64_t left = deadline - pc::now_ms();
        if (left <= 0) return false;
        pc::Peer peer = pc::watch_peer(fd, static_cast<int>(left));
        if (peer == pc::Peer::closed) return true;
        if (peer == pc::Peer::timeout) return false;
    }
    return false;
}

// The guest's init, asked from the box namespace (its control tap, vm_rig.h).
struct Guest {
    vmrig::GuestView guest;
    vmrig::Vm& view = guest.vm;
    explicit Guest(const std::string& box_netns) : guest(box_netns) {}
};

class VmCamera : public CameraTest {
protected:
    // vx-vm-box's pid, as vcam-redir names the command it started.
    pid_t box_pid() { return pid_in_log(camera_->log, "runs as pid ", 5000); }

    // Signals vx-vm-box and waits for its log line (counted anew).
    bool hot_plug(int signal_number, const std::string& line) {
        auto count = [&] {
            const std::string log = read_file(camera_->log);
            int n = 0;
            for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
            return n;
        };
        const int before = count();
        const pid_t box = box_pid();
        if (box <= 0 || kill(box, signal_number) != 0) return false;
        for (int waited = 0; waited < plug_bound_ms; waited += 100) {
            if (count() > before) return true;
            pause_ms(100);
        }
        return false;
    }

    // An admitted client with a session open; false when any step fails.
    ::testing::AssertionResult open_session(pc::Client* client) {
        pc::Handshake h = connect_admitted(client);
        if (h != pc::Handshake::ok) {
            return ::testing::AssertionFailure() << "handshake: " << pc::handshake_name(h);
        }
        pc::Reply reply;
        pc::Io io = pc::transact(client->command.fd, pc::operation(ptp::op_open_session, 1, {1}),
                                 reply_timeout_ms, &reply);
        if (io != pc::Io::ok || reply.code != ptp::rc_ok) {
            return ::testing::AssertionFailure() << "OpenSession: " << pc::io_name(io) << ", code 0x"
                                                 << std::hex << reply.code;
        }
        return ::testing::AssertionSuccess();
    }

    // A session, and GetObject of the --object sent (its reply not read).
    ::testing::AssertionResult start_download(pc::Client* client) {
        ::testing::AssertionResult session = open_session(client);
        if (!session) return session;
        if (!pc::send_operation(client->command.fd,
                                pc::operation(ptp::op_get_object, 2, {first_extra_handle}))) {
            return ::testing::AssertionFailure() << "GetObject not sent";
        }
        return ::testing::AssertionSuccess();
    }

    // Waits until the camera answers discovery again (it is claimed).
    bool camera_answers() {
        pc::Fd socket = pc::udp_socket("0.0.0.0", pc::discovery_port);
        pc::Datagram hello;
        for (int i = 0; i < plug_bound_ms / 14000 + 1; ++i) {
            if (socket.valid() && search_until_hello(socket.fd, box_broadcast, &hello)) return true;
        }
        return false;
    }

    // A whole session downloading the --object of download_size bytes.
    ::testing::AssertionResult download_is_identical(uint32_t transaction = 2) {
        pc::Client client;
        ::testing::AssertionResult session = open_session(&client);
        if (!session) return session;
        pc::Reply reply;
        pc::Io io = pc::transact(client.command.fd,
                                 pc::operation(ptp::op_get_object, transaction, {first_extra_handle}),
                                 long_reply_ms, &reply);
        if (io != pc::Io::ok || reply.code != ptp::rc_ok) {
            return ::testing::AssertionFailure() << "GetObject: " << pc::io_name(io) << ", code 0x"
                                                 << std::hex << reply.code;
        }
        if (reply.data != vcam::ptp_object_content(first_extra_seed, download_size)) {
            return ::testing::AssertionFailure() << reply.data.size() << " bytes, not the object";
        }
        return ::testing::AssertionSuccess();
    }
};

// Compares data-in bytes with the camera's pattern as they arrive.
struct PatternCheck {
    uint32_t seed;
    uint64_t offset = 0;
    uint64_t first_difference = UINT64_MAX;
    std::vector<uint8_t> expected;
};

bool check_pattern(void* context, const uint8_t* bytes, size_t n) {
    auto& check = *static_cast<PatternCheck*>(context);
    check.expected.resize(n);
    vcam::fill_pattern(check.seed, check.offset, check.expected.data(), n);
    if (check.first_difference == UINT64_MAX && memcmp(bytes, check.expected.data(), n) != 0) {
        size_t i = 0;
        while (i < n && bytes[i] == check.expected[i]) ++i;
        check.first_difference = check.offset + i;
    }
    check.offset += n;
    return true;
}

TEST_F(VmCamera, DownloadOf2Point25GiBIsExactByPattern) {
    start_server_with_camera({"--generated-object", std::to_string(huge_object_size)});
    pc::Client client;
    ASSERT_TRUE(open_session(&client));
    PatternCheck check{huge_object_seed, 0, UINT64_MAX, {}};
    pc::DataSink sink{check_pattern, &check};
    pc::Reply reply;
    ASSERT_EQ(pc::transact(client.command.fd,
                           pc::operation(ptp::op_get_object, 2, {first_extra_handle}),
                           long_reply_ms, &reply, &sink),
              pc::Io::ok);
    EXPECT_EQ(reply.code, ptp::rc_ok);
    EXPECT_EQ(check.offset, huge_object_size);
    EXPECT_EQ(check.first_difference, UINT64_MAX) << "first wrong byte at " << check.first_difference;
}

TEST_F(VmCamera, UploadAboveTheUsbfsMemoryCapArrivesIntact) {
    start_server_with_camera();
    std::vector<uint8_t> upload = vcam::ptp_object_content(77, upload_size);
    std::reverse(upload.begin(), upload.end());
    {
        pc::Client client;
        ASSERT_TRUE(open_session(&client));
        pc::Operation info = pc::operation(ptp::op_send_object_info, 2, {vcam::ptp_storage_id, 0});
        info.data_out = true;
        info.data = vcam::ptp_make_object_info("BIGUP.JPG", static_cast<uint32_t>(upload.size()));
        pc::Reply reply;
        ASSERT_EQ(pc::transact(client.command.fd, info, reply_timeout_ms, &reply), pc::Io::ok);
        ASSERT_EQ(reply.code, ptp::rc_ok);
        pc::Operation object = pc::operation(ptp::op_send_object, 3);
        object.data_out = true;
        object.data = upload;
        ASSERT_EQ(pc::transact(client.command.fd, object, long_reply_ms, &reply), pc::Io::ok);
        EXPECT_EQ(reply.code, ptp::rc_ok);
    }
    CameraRecord camera = stop_camera();
    ASSERT_TRUE(camera.ok) << camera.error;
    ASSERT_EQ(camera.objects.count("BIGUP.JPG"), 1u);
    EXPECT_TRUE(camera.objects["BIGUP.JPG"] == upload);
}

// Pulled out while idle: discovery goes silent and a client is accepted and
// let go; plugged in again: the next session works.
TEST_F(VmCamera, UnplugWhileIdleThenReplug) {
    start_server_with_camera({"--object", std::to_string(download_size)});
    ASSERT_TRUE(camera_answers());
    ASSERT_TRUE(hot_plug(SIGUSR1, "vm-box: cameras unplugged")) << read_file(camera_->log);

    pc::Fd hellos = pc::udp_socket("0.0.0.0", pc::discovery_port);
    ASSERT_TRUE(hellos.valid());
    pc::Datagram hello;
    // Several responder passes: the departure reaches the server within one.
    pause_ms(pass_bound_ms);
    EXPECT_FALSE(search_answered(hellos.fd, hellos.fd, box_broadcast, 6, 700, &hello));
    {
        pc::Client client;
        ASSERT_EQ(connect_admitted(&client), pc::Handshake::ok);
        EXPECT_EQ(pc::watch_peer(client.command.fd, reply_timeout_ms), pc::Peer::closed);
    }

    ASSERT_TRUE(hot_plug(SIGUSR2, "vm-box: cameras plugged in")) << read_file(camera_->log);
    ASSERT_TRUE(camera_answers());
    EXPECT_TRUE(download_is_identical());
}

// Pulled out in the middle of a 64 MiB download: the session ends within a
// few seconds, the server lives on (same process), and after a replug the
// next download is byte-identical.
TEST_F(VmCamera, UnplugDuringADownloadThenReplug) {
    start_server_with_camera({"--object", std::to_string(download_size)});
    Guest guest(net_.box);
    const long server = vmrig::server_pid(guest.view);
    ASSERT_GT(server, 0);
    pc::Client client;
    ASSERT_TRUE(start_download(&client));
    // Some of the data first, then the camera goes.
    struct Partial {
        size_t received = 0;
        pid_t box;
        bool pulled = false;
        int64_t pulled_at = 0;
    } partial{0, box_pid()};
    ASSERT_GT(partial.box, 0);
    pc::DataSink sink{[](void* context, const uint8_t*, size_t n) {
                          auto& p = *static_cast<Partial*>(context);
                          p.received += n;
                          if (!p.pulled && p.received >= download_size / 8) {
                              p.pulled = true;
                              p.pulled_at = pc::now_ms();
                              kill(p.box, SIGUSR1);
                          }
                          return true;
                      },
                      &partial};
    pc::Reply reply;
    pc::Io io = pc::read_reply(client.command.fd, long_reply_ms, &reply, &sink);
    ASSERT_TRUE(partial.pulled) << "the download ended before the camera went";
    EXPECT_NE(io, pc::Io::ok) << "a whole reply after the camera went";
    if (reply.code == 0) {
        EXPECT_TRUE(closes_within(client.command.fd, departure_bound_ms));
    }
    EXPECT_LT(pc::now_ms() - partial.pulled_at, departure_bound_ms);
    EXPECT_LT(partial.received, download_size);
    client = pc::Client{};

    EXPECT_EQ(vmrig::server_pid(guest.view), server) << "the server did not live on";
    for (int waited = 0; waited < plug_bound_ms; waited += 100) {
        if (read_file(camera_->log).find("vm-box: cameras unplugged") != std::string::npos) break;
        pause_ms(100);
    }
    ASSERT_TRUE(hot_plug(SIGUSR2, "vm-box: cameras plugged in")) << read_file(camera_->log);
    ASSERT_TRUE(camera_answers());
    EXPECT_TRUE(download_is_identical());
    EXPECT_EQ(vmrig::server_pid(guest.view), server);
}

// The first bulk IN request stalls, and the camera disconnects when the
// server clears the halt: the session ends, the server lives on, and once
// the camera is switched on again the next session is clean.
TEST_F(VmCamera, CameraDisconnectsDuringAStallClear) {
    start_server_with_camera({"--object", std::to_string(download_size), "--fault", "in:stall",
                              "--fault", "clear:0:vanished"});
    Guest guest(net_.box);
    const long server = vmrig::server_pid(guest.view);
    {
        pc::Client client;
        if (connect_admitted(&client) == pc::Handshake::ok) {
            pc::Reply reply;
            pc::transact(client.command.fd, pc::operation(ptp::op_open_session, 1, {1}),
                         reply_timeout_ms, &reply);
            pc::transact(client.command.fd, pc::operation(ptp::op_get_device_info, 2),
                         reply_timeout_ms, &reply);
        }
    }
    // The halt was cleared, and the camera went with it.
    bool departed = false;
    for (int waited = 0; waited < plug_bound_ms && !departed; waited += 100) {
        departed = read_file(camera_->log).find(departure_line) != std::string::npos;
        if (!departed) pause_ms(100);
    }
    ASSERT_TRUE(departed) << read_file(camera_->log);
    EXPECT_EQ(vmrig::server_pid(guest.view), server) << "the server did not live on";
    // vcam-redir switches the camera on again: it arrives anew.
    kill(camera_->pid, SIGUSR1);
    ASSERT_TRUE(camera_answers());
    EXPECT_TRUE(download_is_identical());
}

// The server killed in the middle of a download: the guest's init starts
// it again, it claims the camera again, and the next session is clean. The
// camera is still sending the abandoned data block; the restarted server's
// reset cannot drop it all and resets the camera.
TEST_F(VmCamera, ServerKilledMidSessionIsRestartedAndClean) {
    start_server_with_camera({"--object", std::to_string(download_size)});
    Guest guest(net_.box);
    const long starts = vmrig::server_starts(guest.view);
    ASSERT_GT(starts, 0);
    pc::Client client;
    ASSERT_TRUE(start_download(&client));
    uint8_t some[65536];
    ASSERT_EQ(pc::read_exact(client.command.fd, some, sizeof some, reply_timeout_ms), pc::Io::ok);
    std::string error;
    ASSERT_TRUE(vmrig::kill_server(guest.view, SIGKILL, &error)) << error;
    EXPECT_TRUE(closes_within(client.command.fd, departure_bound_ms));
    client = pc::Client{};

    for (int waited = 0; waited < plug_bound_ms && vmrig::server_starts(guest.view) == starts;
         waited += 100) {
        pause_ms(100);
    }
    ASSERT_EQ(vmrig::server_starts(guest.view), starts + 1);
    ASSERT_TRUE(wait_for_listener(box_address));
    ASSERT_TRUE(camera_answers());
    // The camera still holds the rest of the abandoned data block: the
    // first session after the restart must already be clean. Later tries
    // say how far off a failing server is.
    constexpr int tries = 8;
    int clean_at = 0;
    ::testing::AssertionResult first = download_is_identical();
    for (int i = 2; i <= tries && clean_at == 0 && !first; ++i) {
        if (download_is_identical()) clean_at = i;
    }
    EXPECT_TRUE(first) << "first clean session: " << (clean_at > 0 ? std::to_string(clean_at) : "none")
                       << " of " << tries;
}

// The refusals only the guest's kernel gives (vcam-redir passes the options
// on to vx-vm-box): the camera's interface held by another guest process
// before the server starts (--claim-errno EBUSY), and the server run as an
// unprivileged user, for whom devtmpfs's usbfs node (root's, 0600) does not
// open (--open-errno EACCES). The holder run once more meets what the
// server met: the same node, the same open and USBDEVFS_CLAIMINTERFACE that
// libusb makes, as the same user.
struct RefusalCase {
    const char* name;
    std::vector<std::string> options;
    std::vector<std::string> probe_args;  // vx-vm-hold's: SECONDS [UID]
    const char* server_ids;  // the Uid: and Gid: fields of its /proc status
    const char* answer;      // what the probe meets
    bool held;               // the guest's console has the holder's claim
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

const std::string unprivileged = std::to_string(vmrig::unprivileged_uid);
const std::string unprivileged_ids =
    unprivileged + "\t" + unprivileged + "\t" + unprivileged + "\t" + unprivileged;

const RefusalCase refusal_cases[] = {
    {"claimed_elsewhere", {"--claim-errno", "EBUSY"}, {"5"}, "0\t0\t0\t0",
     "of /dev/bus/usb/001/002: Resource busy", true},
    {"no_permission", {"--open-errno", "EACCES"}, {"5", unprivileged}, unprivileged_ids.c_str(),
     "cannot open /dev/bus/usb/001/002: Permission denied", false},
};

class VmRefusal : public VmCamera, public ::testing::WithParamInterface<RefusalCase> {};

// The field's value on its line of a /proc status file, without the space
// the kernel leaves after a list ("-" when absent).
std::string status_field(const std::string& status, const std::string& field) {
    const size_t at = status.find("\n" + field + ":\t");
    if (at == std::string::npos) return "-";
    const size_t from = at + field.size() + 3;
    size_t end = status.find('\n', from);
    if (end == std::string::npos) return "-";
    while (end > from && status[end - 1] == ' ') --end;
    return status.substr(from, end - from);
}

TEST_P(VmRefusal, TheGuestKernelRefusesTheServer) {
    const RefusalCase& c = GetParam();
    start_server_with_camera(c.options);
    Guest guest(net_.box);
    const long server = vmrig::server_pid(guest.view);
    ASSERT_GT(server, 0);
    std::string status, error;
    ASSERT_TRUE(vmrig::guest_file(guest.view, "/proc/" + std::to_string(server) + "/status",
                                  &status, &error))
        << error;
    EXPECT_EQ(status_field(status, "Uid"), c.server_ids) << status;
    EXPECT_EQ(status_field(status, "Gid"), c.server_ids) << status;
    EXPECT_EQ(status_field(status, "Groups"), "") << status;
    // What the rig reads of the server comes through init, which is root:
    // an unprivileged server's /proc is read as a root one's.
    std::vector<std::string> fds;
    EXPECT_TRUE(box_proc_names(net_.box, server, "fd", &fds));
    EXPECT_FALSE(fds.empty());
    EXPECT_EQ(box_server_pid(net_.box, 0), server);

    std::vector<std::string> probe = {vmrig::hold_guest_path};
    probe.insert(probe.end(), c.probe_args.begin(), c.probe_args.end());
    vmrig::RunResult run;
    ASSERT_TRUE(vmrig::run_guest(guest.view, probe, 10, &run, &error)) << error;
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 1) << run.output;
    EXPECT_NE(run.output.find(c.answer), std::string::npos) << run.output;

    stop_camera();
    const std::string log = read_file(camera_->log);
    EXPECT_EQ(log.find("vx-hold: holds interface 0 of /dev/bus/usb/001/002") != std::string::npos,
              c.held)
        << log;
}

INSTANTIATE_TEST_SUITE_P(Cases, VmRefusal, ::testing::ValuesIn(refusal_cases),
                         [](const ::testing::TestParamInfo<RefusalCase>& info) {
                             return std::string(info.param.name);
                         });

// What has no real-kernel way to be asked for from a device is refused by
// vcam-redir before anything starts, with the reason.
struct UnaskableCase {
    const char* name;
    std::vector<std::string> options;
    const char* words;
};

void PrintTo(const UnaskableCase& c, std::ostream* os) { *os << c.name; }

const UnaskableCase unaskable_cases[] = {
    {"claim_io_error", {"--claim-errno", "EIO"}, "--claim-errno: only EBUSY"},
    {"open_missing", {"--open-errno", "ENOENT"}, "--open-errno: only EACCES"},
    {"open_directory", {"--open-errno", "EISDIR"}, "--open-errno: only EACCES"},
    {"detachable_driver", {"--kernel-driver", "detachable"}, "--kernel-driver: the guest kernel"},
    {"stuck_driver", {"--kernel-driver", "stuck"}, "--kernel-driver: the guest kernel"},
};

class VmUnaskable : public ::testing::TestWithParam<UnaskableCase> {};

TEST_P(VmUnaskable, RefusedBeforeTheGuestBoots) {
    std::vector<std::string> argv = {camera_program()};
    argv.insert(argv.end(), GetParam().options.begin(), GetParam().options.end());
    argv.insert(argv.end(), {"--", "/bin/true"});
    std::string output;
    EXPECT_EQ(run_argv_in("", argv, 10000, &output), 2) << output;
    EXPECT_NE(output.find(GetParam().words), std::string::npos) << output;
}

INSTANTIATE_TEST_SUITE_P(Cases, VmUnaskable, ::testing::ValuesIn(unaskable_cases),
                         [](const ::testing::TestParamInfo<UnaskableCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace systest
