// vornaktetherix-check against the shipped server with the virtual PTP camera
// (vcam-serve) in the box namespace: what the owner sees when the box works,
// and when the camera fails in the ways a camera does.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "check/check.h"
#include "check_fixture.h"
#include "ptpip_client/ptpip_client.h"
#include "system_support.h"
#include "vcam/vcam.h"

namespace {

using checktest::CheckBoxTest;
using ptpip_client::Fd;
using systest::box_address;

constexpr const char* device_line = "198.51.100.1     00000000-0000-0000-0001-111111113040";

size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

struct ObjectCase {
    uint32_t handle;
    size_t size;
    const char* name;
};

// The objects every virtual camera starts with.
const ObjectCase camera_objects[] = {
    {vcam::ptp_first_object, vcam::ptp_first_object_size, "IMG_0001.JPG"},
    {vcam::ptp_big_object, vcam::ptp_big_object_size, "IMG_0002.JPG"},
    {vcam::ptp_aligned_object, vcam::ptp_aligned_object_size, "IMG_0003.JPG"},
    {vcam::ptp_small_object, vcam::ptp_small_object_size, "IMG_0004.JPG"},
};

// Each of lines, in this order, somewhere in output.
template <size_t n>
void expect_lines_in_order(const std::string& output, const std::string (&lines)[n]) {
    size_t at = 0;
    for (const std::string& line : lines) {
        size_t found = output.find(line, at);
        EXPECT_NE(found, std::string::npos) << "in order: " << line << "\n" << output;
        if (found != std::string::npos)
            at = found + line.size();
    }
}

class CheckCamera : public CheckBoxTest {
protected:
    // Runs the tool with standard error (and output) on a terminal of 100
    // columns; everything the terminal received goes to *screen. Bounded;
    // the child is killed by pid at the bound.
    int check_on_terminal(const std::vector<std::string>& args, std::string* screen) {
        int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
            return -1;
        winsize size{};
        size.ws_col = 100;
        size.ws_row = 30;
        std::string slave_name = ptsname(master);
        std::vector<std::string> argv = {"/usr/sbin/ip", "netns", "exec", net_.client,
                                         VX_CHECK_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        pid_t pid = fork();
        if (pid == 0) {
            setsid();
            int slave = open(slave_name.c_str(), O_RDWR);
            if (slave < 0)
                _exit(127);
            ioctl(slave, TIOCSWINSZ, &size);
            dup2(slave, 1);
            dup2(slave, 2);
            std::vector<char*> args_c;
            for (std::string& a : argv) args_c.push_back(a.data());
            args_c.push_back(nullptr);
            execv(args_c[0], args_c.data());
            _exit(127);
        }
        int64_t deadline = ptpip_client::now_ms() + checktest::tool_bound_ms;
        char chunk[4096];
        // Until the terminal closes (EIO once the child is gone) or the bound.
        for (int i = 0; i < 100000; ++i) {
            int64_t left = deadline - ptpip_client::now_ms();
            if (left <= 0)
                break;
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left)) <= 0)
                break;
            ssize_t got = read(master, chunk, sizeof chunk);
            if (got <= 0)
                break;
            screen->append(chunk, static_cast<size_t>(got));
        }
        close(master);
        int status = 0;
        for (int i = 0; i < 200 && waitpid(pid, &status, WNOHANG) == 0; ++i) systest::pause_ms(50);
        if (waitpid(pid, &status, WNOHANG) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    void expect_file_is_object(const std::string& path, const ObjectCase& object) {
        std::vector<uint8_t> got = systest::read_bytes(path);
        EXPECT_EQ(got.size(), object.size) << path;
        EXPECT_TRUE(got == vcam::ptp_object_content(object.handle, object.size))
            << path << " differs from object " << object.handle;
    }

    // `--get` of the object into the test directory under its own name: it
    // succeeds and the file is the camera's bytes. The tool's output.
    std::string expect_download(const ObjectCase& object) {
        const std::string path = dir_ + "/" + object.name;
        std::string output;
        EXPECT_EQ(check({box_address, "--get", std::to_string(object.handle), "-o", path}, &output),
                  check::exit_ok)
            << output;
        expect_file_is_object(path, object);
        return output;
    }
};

TEST_F(CheckCamera, DiscoveryFindsTheBoxOnce) {
    start_server_with_camera();
    std::string output;
    // Several searches within the window, so several hellos: one box listed.
    ASSERT_EQ(check({"--timeout", "4"}, &output), check::exit_ok) << output;
    EXPECT_EQ(count_of(output, device_line), 1u) << output;
    EXPECT_NE(output.find("1 box answered. Check one with: vornaktetherix-check 198.51.100.1"),
              std::string::npos)
        << output;
}

TEST_F(CheckCamera, SummaryShowsTheCamera) {
    start_server_with_camera();
    std::string output;
    ASSERT_EQ(check({box_address}, &output), check::exit_ok) << output;
    const std::string lines[] = {
        "Box 198.51.100.1: handshake passed, PTP session open\n",
        std::string("  manufacturer   ") + vcam::ptp_manufacturer + "\n",
        std::string("  model          ") + vcam::ptp_model + "\n",
        std::string("  firmware       ") + vcam::ptp_device_version + "\n",
        std::string("  serial number  ") + vcam::ptp_serial_number + "\n",
        "Storage 0x00010001\n",
        std::string("  description    ") + vcam::ptp_storage_description + "\n",
        "  capacity       8.0 GiB (8589934592 bytes)\n",
        "  free space     6.0 GiB (6442450944 bytes)\n",
        "  objects        4\n",
        "Objects: 4\n",
        "Session closed: the box works.\n",
    };
    expect_lines_in_order(output, lines);
}

TEST_F(CheckCamera, EventsArePrintedByName) {
    // Events come only within a session: the first a second after the
    // camera starts, the others later, one naming no standard event.
    start_server_with_camera({"--event-after-ms", "1000:0x4002:5", "--event-after-ms",
                              "1500:0x400D", "--event-after-ms", "2000:0xC123:1:2"});
    std::string output;
    ASSERT_EQ(check({box_address, "--events", "4"}, &output), check::exit_ok) << output;
    const std::string lines[] = {
        "watching events for 4.0 s\n",
        "0x4002 ObjectAdded            tid 0x00000000 0x00000005\n",
        "0x400D CaptureComplete        tid 0x00000000\n",
        "0xC123 event                  tid 0x00000000 0x00000001 0x00000002\n",
        "3 events\n",
    };
    expect_lines_in_order(output, lines);
}

TEST_F(CheckCamera, ListShowsEveryObject) {
    start_server_with_camera();
    std::string output;
    ASSERT_EQ(check({box_address, "--list"}, &output), check::exit_ok) << output;
    EXPECT_NE(output.find("    HANDLE          SIZE  DATE                 NAME\n"),
              std::string::npos)
        << output;
    for (const ObjectCase& o : camera_objects) {
        char line[128];
        snprintf(line, sizeof line, "%10u  %12zu  2025-01-01 12:00:00  %s\n", o.handle, o.size,
                 o.name);
        EXPECT_NE(output.find(line), std::string::npos) << line << output;
    }
    EXPECT_NE(output.find("\n4 objects\n"), std::string::npos) << output;
}

// Every object, one session each on the same server: the files are the
// camera's bytes, nothing else is left in the directory, and no progress is
// drawn where the output is not a terminal.
TEST_F(CheckCamera, DownloadsAreByteIdentical) {
    start_server_with_camera();
    for (const ObjectCase& o : camera_objects) {
        const std::string output = expect_download(o);
        const std::string path = dir_ + "/" + o.name;
        EXPECT_NE(output.find(std::to_string(o.size) + " bytes written to " + path),
                  std::string::npos)
            << output;
        EXPECT_EQ(output.find('\r'), std::string::npos) << output;
        EXPECT_EQ(output.find("\033["), std::string::npos) << output;
    }
    EXPECT_EQ(listing_of(dir_).find(".part"), std::string::npos) << listing_of(dir_);
}

// A camera that sends no zero-length packet after a container of whole
// packets has the response right behind such a data block, in the same
// transfer: every object still arrives whole, in one session after another.
TEST_F(CheckCamera, DownloadsFromACameraWithoutZeroLengthPackets) {
    start_server_with_camera({"--no-zero-length-packets"});
    for (const ObjectCase& o : camera_objects) {
        expect_download(o);
    }
}

// A camera that, as MTP cameras do, knows an object's handle only once it
// has listed its objects in the session: the download lists them first.
TEST_F(CheckCamera, DownloadListsTheObjectsFirst) {
    start_server_with_camera({"--handles-after-listing"});
    expect_download(camera_objects[0]);
}

TEST_F(CheckCamera, DownloadOnATerminalDrawsProgress) {
    start_server_with_camera();
    const ObjectCase& big = camera_objects[1];
    std::string path = dir_ + "/big.jpg";
    std::string screen;
    ASSERT_EQ(
        check_on_terminal({box_address, "--get", std::to_string(big.handle), "-o", path}, &screen),
        check::exit_ok)
        << screen;
    expect_file_is_object(path, big);
    EXPECT_NE(screen.find("\r["), std::string::npos) << screen;
    EXPECT_NE(screen.find("100%  5.0 MiB / 5.0 MiB"), std::string::npos) << screen;
    // No line is drawn wider than the terminal.
    size_t start = 0;
    for (size_t at = 0; at <= screen.size(); ++at) {
        if (at == screen.size() || screen[at] == '\r' || screen[at] == '\n') {
            std::string line = screen.substr(start, at - start);
            size_t escape = line.find("\033[K");
            if (escape != std::string::npos)
                line.erase(escape, 3);
            EXPECT_LT(line.size(), 100u) << line;
            start = at + 1;
        }
    }
}

// A camera error is shown with its code and name; the tool ends its session
// cleanly, so the box serves the next client at once.
TEST_F(CheckCamera, CameraErrorShowsTheResponseCode) {
    start_server_with_camera();
    std::string path = dir_ + "/missing.jpg";
    std::string output;
    EXPECT_EQ(check({box_address, "--get", "999", "-o", path}, &output), check::exit_camera_error)
        << output;
    EXPECT_NE(output.find("the camera answered GetObjectInfo with 0x2009 (Invalid ObjectHandle)"),
              std::string::npos)
        << output;
    EXPECT_EQ(listing_of(dir_).find("missing"), std::string::npos) << listing_of(dir_);
    EXPECT_EQ(check({box_address}, &output), check::exit_ok) << output;
}

// While another client is served the box neither answers the search nor
// acknowledges a second client; once that client is gone, it works again.
TEST_F(CheckCamera, BusyBoxIsReported) {
    start_server_with_camera();
    ptpip_client::Client other;
    ptpip_client::Datagram hello;
    {
        systest::EnterNetns in_client(net_.client);
        ASSERT_TRUE(in_client.ok);
        ASSERT_EQ(ptpip_client::connect_client(box_address, ptpip_client::ptpip_port,
                                               ptpip_client::admitted_identity(), 10000, &other),
                  ptpip_client::Handshake::ok);
        ptpip_client::Operation open;
        open.code = ptp::op_open_session;
        open.params = {1};
        ptpip_client::Reply reply;
        ASSERT_EQ(ptpip_client::transact(other.command.fd, open, 10000, &reply),
                  ptpip_client::Io::ok);
        // The session is relayed, so the client is marked active. A discovery
        // pass that began before still answers one search: let it end, by
        // answering ours or by its 3-second wait running out.
        ASSERT_EQ(reply.code, ptp::rc_ok);
        Fd udp = ptpip_client::udp_socket("0.0.0.0", ptpip_client::discovery_port);
        ASSERT_TRUE(udp.valid());
        ptpip_client::send_datagram(udp.fd, systest::box_broadcast, ptpip_client::discovery_port,
                                    ptpip_client::bytes_of(ptpip_client::search_text()));
        ptpip_client::wait_hello(udp.fd, 4000, &hello);
    }

    std::string output;
    EXPECT_EQ(check({"--timeout", "2"}, &output), check::exit_no_box) << output;
    EXPECT_NE(output.find("or a client is being served"), std::string::npos) << output;
    EXPECT_EQ(check({box_address, "--timeout", "1"}, &output), check::exit_no_ack) << output;
    EXPECT_NE(output.find("serving another client"), std::string::npos) << output;

    other = ptpip_client::Client{};
    EXPECT_EQ(check({box_address}, &output), check::exit_ok) << output;
}

// The camera is there but cannot be used: the session closes at once.
struct UnusableCase {
    const char* name;
    std::vector<std::string> options;
};

void PrintTo(const UnusableCase& c, std::ostream* os) {
    *os << c.name;
}

const UnusableCase unusable_cases[] = {
    {"no_device", {"--layout", "none"}},
    {"only_a_memory_stick", {"--layout", "other-class"}},
    {"claimed_elsewhere", {"--claim-errno", "EBUSY"}},
    {"no_permission", {"--open-errno", "EACCES"}},
};

class CheckUnusableCamera : public CheckCamera,
                            public ::testing::WithParamInterface<UnusableCase> {};

TEST_P(CheckUnusableCamera, SessionClosesAtOnce) {
    start_server_with_camera(GetParam().options);
    std::string output;
    EXPECT_EQ(check({box_address}, &output), check::exit_session_closed) << output;
    EXPECT_NE(output.find("closed the session at once: no camera is attached to it, or the "
                          "camera cannot be opened"),
              std::string::npos)
        << output;
}

INSTANTIATE_TEST_SUITE_P(Cases, CheckUnusableCamera, ::testing::ValuesIn(unusable_cases),
                         [](const ::testing::TestParamInfo<UnusableCase>& info) {
                             return std::string(info.param.name);
                         });

// A camera that fails mid-session. The server's session reset sends the
// camera OUT transfer 0 (CloseSession); the tool's OpenSession is 1 and its
// GetDeviceInfo 2.
struct FailingCase {
    const char* name;
    std::string fault;
    int rc;
    const char* words;
};

void PrintTo(const FailingCase& c, std::ostream* os) {
    *os << c.name;
}

const FailingCase failing_cases[] = {
    {"stall", "out:2:stall", check::exit_transfer_failed,
     "the box closed the connection during GetDeviceInfo"},
    {"unplugged", "out:2:vanished", check::exit_transfer_failed,
     "the box closed the connection during GetDeviceInfo"},
    // The server waits 12.5 s for the camera; the tool gives up first.
    {"silent", "out:2:timeout", check::exit_timeout, "no answer to GetDeviceInfo within 2.0 s"},
};

class CheckFailingCamera : public CheckCamera, public ::testing::WithParamInterface<FailingCase> {};

TEST_P(CheckFailingCamera, FailureIsNamed) {
    start_server_with_camera({"--fault", GetParam().fault});
    std::string output;
    EXPECT_EQ(check({box_address, "--timeout", "2"}, &output), GetParam().rc) << output;
    EXPECT_NE(output.find("handshake passed"), std::string::npos) << output;
    EXPECT_NE(output.find(GetParam().words), std::string::npos) << output;
}

INSTANTIATE_TEST_SUITE_P(Cases, CheckFailingCamera, ::testing::ValuesIn(failing_cases),
                         [](const ::testing::TestParamInfo<FailingCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
