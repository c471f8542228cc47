// vornaktetherix-check as an owner runs it: in the client namespace of a
// private two-namespace network, against the shipped server (with and
// without the virtual camera) or a test listener in the box namespace.
// Each case checks the exit code and the words the owner reads.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "check/check.h"
#include "check/ptp_data.h"
#include "check_fixture.h"
#include "net/ptpip_server.h"
#include "ptpip_client/ptpip_client.h"
#include "system_support.h"
#include "vcam/vcam.h"

namespace {

using ptpip_client::Fd;
using systest::box_address;

using checktest::step_ms;
// Longest a test listener waits for the tool (which comes at once).
constexpr int fake_wait_ms = 30000;
// The tool's time-out in the failure cases: short, since nothing answers.
constexpr const char* short_timeout = "1";

// ---- A test listener in the box namespace ------------------------------------------

enum class Fake {
    silent,         // accepts, reads nothing, says nothing
    close_at_once,  // accepts and closes, every connection
    drop_first,     // closes the first connection at once, then as session
    init_fail,      // answers the request with an Init Fail packet
    session,        // both handshakes, then operations answered by the script
};

// What a scripted box does with one operation: no answer at all (and keep
// the connection), close the connection, or a data phase (when data is set)
// and a response.
struct Answer {
    enum { silence, close, respond } what = respond;
    bool has_data = false;
    std::vector<uint8_t> data;
    uint16_t code = 0x2001;
};
using Script = Answer (*)(uint16_t code, const std::vector<uint32_t>& params);

struct FakeBox {
    Fd listener;
    std::thread thread;
    std::atomic<bool> stopping{false};

    ~FakeBox() { stop(); }
    void stop() {
        stopping = true;
        if (thread.joinable())
            thread.join();
    }
};

// Waits for a connection, bounded, and never past a stop.
Fd accept_within(FakeBox& box, int timeout_ms) {
    for (int waited = 0; waited < timeout_ms && !box.stopping; waited += step_ms) {
        pollfd p{box.listener.fd, POLLIN, 0};
        if (poll(&p, 1, step_ms) > 0) {
            Fd fd(accept(box.listener.fd, nullptr, nullptr));
            // The server's own readers rely on a receive time-out.
            ptpip_client::set_receive_timeout(fd.fd, 5000);
            return fd;
        }
    }
    return Fd{};
}

void hold_until_stopped(FakeBox& box) {
    for (int waited = 0; waited < fake_wait_ms && !box.stopping; waited += step_ms) {
        systest::pause_ms(step_ms);
    }
}

// Start Data, one End Data with everything, then the response; no
// response parameters, as the shipped server.
void send_answer(int fd, uint32_t tid, const Answer& a) {
    using namespace ptpip_client;
    if (a.has_data) {
        std::vector<uint8_t> start;
        put_le32(start, tid);
        put_le32(start, static_cast<uint32_t>(a.data.size()));
        put_le32(start, 0);
        write_bytes(fd, packet(packet_start_data, start));
        std::vector<uint8_t> end;
        put_le32(end, tid);
        end.insert(end.end(), a.data.begin(), a.data.end());
        write_bytes(fd, packet(packet_end_data, end));
    }
    std::vector<uint8_t> body;
    put_le16(body, a.code);
    put_le32(body, tid);
    write_bytes(fd, packet(packet_operation_response, body));
}

void serve_fake(FakeBox* box, Fake mode, Script script) {
    Fd command = accept_within(*box, fake_wait_ms);
    if (!command.valid())
        return;
    ptpip_client::Packet p;
    switch (mode) {
        case Fake::silent:
            hold_until_stopped(*box);
            return;
        case Fake::close_at_once:
            for (int i = 0; i < 10 && !box->stopping; ++i) {
                command.reset();
                command = accept_within(*box, fake_wait_ms);
                if (!command.valid())
                    return;
            }
            return;
        case Fake::drop_first:
            // What a client meets when it connects while the server closes
            // its listener after a session: dropped without a word.
            command.reset();
            command = accept_within(*box, fake_wait_ms);
            if (!command.valid())
                return;
            break;
        case Fake::init_fail: {
            ptpip_client::read_packet(command.fd, 5000, &p);
            std::vector<uint8_t> reason;
            ptpip_client::put_le32(reason, 1);
            ptpip_client::write_bytes(command.fd,
                                      ptpip_client::packet(ptpip_client::packet_init_fail, reason));
            hold_until_stopped(*box);
            return;
        }
        case Fake::session:
            break;
    }
    // The front end's own readers and ack builders: a server of the right
    // kind, up to the session.
    if (net::read_init_command_request(command.fd) != 1)
        return;
    uint8_t ack[net::init_command_ack_size];
    net::build_init_command_ack(ack);
    ptpip_client::write_exact(command.fd, ack, sizeof ack);
    Fd event = accept_within(*box, fake_wait_ms);
    if (!event.valid() || net::read_init_event_request(event.fd) != 1)
        return;
    uint8_t event_ack[net::init_event_ack_size];
    net::build_init_event_ack(event_ack);
    ptpip_client::write_exact(event.fd, event_ack, sizeof event_ack);
    // Operation Request body: data phase (4), code (2), transaction (4), parameters.
    for (int op = 0; op < 100 && !box->stopping; ++op) {
        if (ptpip_client::read_packet(command.fd, 5000, &p) != ptpip_client::Io::ok)
            return;
        if (p.type != ptpip_client::packet_operation_request || p.body.size() < 10)
            return;
        uint16_t code = ptpip_client::le16(p.body.data() + 4);
        uint32_t tid = ptpip_client::le32(p.body.data() + 6);
        std::vector<uint32_t> params;
        for (size_t at = 10; at + 4 <= p.body.size(); at += 4) {
            params.push_back(ptpip_client::le32(p.body.data() + at));
        }
        Answer a = script(code, params);
        if (a.what == Answer::close)
            return;
        if (a.what == Answer::silence) {
            hold_until_stopped(*box);
            return;
        }
        send_answer(command.fd, tid, a);
    }
}

// Scripts.
Answer answer(decltype(Answer::what) what) {
    Answer a;
    a.what = what;
    return a;
}

Answer silent_after_open(uint16_t, const std::vector<uint32_t>&) {
    return answer(Answer::silence);
}

Answer open_then_close(uint16_t code, const std::vector<uint32_t>&) {
    return answer(code == ptp::op_open_session ? Answer::respond : Answer::close);
}

// One object of 1000 bytes by its ObjectInfo, whose data is object_bytes
// long (0x5A each), listed as handle 1.
template <size_t object_bytes>
Answer object_of_size(uint16_t code, const std::vector<uint32_t>&) {
    Answer a;
    if (code == ptp::op_get_object_handles) {
        a.has_data = true;
        a.data = {1, 0, 0, 0, 1, 0, 0, 0};  // one handle: 1
    } else if (code == ptp::op_get_object_info) {
        a.has_data = true;
        a.data = vcam::ptp_make_object_info("IMG_0001.JPG", 1000);
    } else if (code == ptp::op_get_object) {
        a.has_data = true;
        a.data.assign(object_bytes, 0x5A);
    }
    return a;
}

// ---- Fixture --------------------------------------------------------------------

class CheckToolTest : public checktest::CheckBoxTest {
protected:
    void TearDown() override {
        fake_.stop();
        CheckBoxTest::TearDown();
    }

    void start_fake(Fake mode, Script script = nullptr) {
        {
            systest::EnterNetns in_box(net_.box);
            ASSERT_TRUE(in_box.ok);
            fake_.listener = Fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            ASSERT_TRUE(fake_.listener.valid());
            int one = 1;
            setsockopt(fake_.listener.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            sockaddr_in at{};
            at.sin_family = AF_INET;
            at.sin_port = htons(ptpip_client::ptpip_port);
            ASSERT_EQ(inet_pton(AF_INET, box_address, &at.sin_addr), 1);
            ASSERT_EQ(bind(fake_.listener.fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
            ASSERT_EQ(listen(fake_.listener.fd, 4), 0);
        }
        fake_.thread = std::thread(serve_fake, &fake_, mode, script);
    }

    FakeBox fake_;
};

// ---- Failures without a camera -------------------------------------------------------

enum class Setup {
    nothing,                // no process in the box namespace
    unreachable,            // the client has no route to the box
    server_without_camera,  // the shipped server, no USB at all
    fake_silent,
    fake_close_at_once,
    fake_drop_first,
    fake_init_fail,
    fake_ack_then_silent,
    fake_ack_then_close,
};

struct FailureCase {
    const char* name;
    Setup setup;
    std::vector<std::string> args;  // after the box's address
    int rc;
    std::vector<const char*> words;
};

const FailureCase failure_cases[] = {
    {"refused",
     Setup::nothing,
     {},
     check::exit_refused,
     {"198.51.100.1: command connection refused on TCP port 15740", "not running"}},
    {"unreachable",
     Setup::unreachable,
     {},
     check::exit_unreachable,
     {"198.51.100.1: cannot reach it"}},
    {"no_camera",
     Setup::server_without_camera,
     {},
     check::exit_session_closed,
     {"closed the session at once", "no camera is attached"}},
    {"no_camera_list",
     Setup::server_without_camera,
     {"--list"},
     check::exit_session_closed,
     {"closed the session at once"}},
    {"silent_server",
     Setup::fake_silent,
     {},
     check::exit_no_ack,
     {"no Init Command Ack within 1.0 s", "not a box's server", "serving another client"}},
    {"closing_server",
     Setup::fake_close_at_once,
     {},
     check::exit_no_ack,
     {"closed the connection without an Init Command Ack", "refused this client's identity"}},
    // Retried once dropped: the handshake then passes and OpenSession meets
    // the silence.
    {"dropped_connection_retried",
     Setup::fake_drop_first,
     {},
     check::exit_timeout,
     {"no answer to OpenSession within 1.0 s"}},
    {"init_fail", Setup::fake_init_fail, {}, check::exit_no_ack, {"Init Fail (reason 0x00000001)"}},
    {"no_answer_to_open_session",
     Setup::fake_ack_then_silent,
     {},
     check::exit_timeout,
     {"no answer to OpenSession within 1.0 s"}},
    {"lost_during_operation",
     Setup::fake_ack_then_close,
     {},
     check::exit_transfer_failed,
     {"handshake passed", "closed the connection during GetDeviceInfo"}},
};

void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.name;
}

class CheckFailure : public CheckToolTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(CheckFailure, MessageAndExitCode) {
    const FailureCase& c = GetParam();
    switch (c.setup) {
        case Setup::nothing:
            break;
        case Setup::unreachable:
            netns_command(net_.client,
                          "ip route add unreachable " + std::string(box_address) + "/32");
            break;
        case Setup::server_without_camera:
            start_server_without_camera();
            break;
        case Setup::fake_silent:
            start_fake(Fake::silent);
            break;
        case Setup::fake_close_at_once:
            start_fake(Fake::close_at_once);
            break;
        case Setup::fake_drop_first:
            start_fake(Fake::drop_first, silent_after_open);
            break;
        case Setup::fake_init_fail:
            start_fake(Fake::init_fail);
            break;
        case Setup::fake_ack_then_silent:
            start_fake(Fake::session, silent_after_open);
            break;
        case Setup::fake_ack_then_close:
            start_fake(Fake::session, open_then_close);
            break;
    }
    if (HasFatalFailure())
        return;
    std::vector<std::string> args = {box_address, "--timeout", short_timeout};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string output;
    EXPECT_EQ(check(args, &output), c.rc) << output;
    for (const char* w : c.words)
        EXPECT_NE(output.find(w), std::string::npos) << w << "\n" << output;
    EXPECT_NE(output.find("vornaktetherix-check: "), std::string::npos) << output;
}

INSTANTIATE_TEST_SUITE_P(Cases, CheckFailure, ::testing::ValuesIn(failure_cases),
                         [](const ::testing::TestParamInfo<FailureCase>& info) {
                             return std::string(info.param.name);
                         });

const char* const no_box_words =
    "no box answered: no box on this network, no camera attached to it, or a client is being "
    "served";

TEST_F(CheckToolTest, DiscoveryWithoutCameraFindsNoBox) {
    start_server_without_camera();
    std::string output;
    EXPECT_EQ(check({"--timeout", "2"}, &output), check::exit_no_box) << output;
    EXPECT_NE(output.find(no_box_words), std::string::npos) << output;
    EXPECT_NE(output.find("vxcli (198.51.100.255)"), std::string::npos) << output;
}

// A download that cannot reach the box leaves no file behind, and none of
// its temporary files.
TEST_F(CheckToolTest, FailedDownloadWritesNothing) {
    start_server_without_camera();
    std::string file = dir_ + "/photo.jpg";
    std::string output;
    EXPECT_EQ(check({box_address, "--get", "1", "-o", file, "--timeout", short_timeout}, &output),
              check::exit_session_closed)
        << output;
    EXPECT_EQ(listing_of(dir_).find("photo"), std::string::npos) << listing_of(dir_);
}

// The object's size as the camera's ObjectInfo gives it is what a download
// must bring: fewer bytes, or more, and no file appears (nor its temporary).
struct SizeCase {
    const char* name;
    Script script;
    const char* words;
};

void PrintTo(const SizeCase& c, std::ostream* os) {
    *os << c.name;
}

const SizeCase size_cases[] = {
    {"short", object_of_size<900>,
     "incomplete download: 900 bytes arrived, the camera's ObjectInfo says 1000"},
    {"long", object_of_size<1100>, "the box sent more than the object's 1000 bytes"},
    {"empty", object_of_size<0>,
     "incomplete download: 0 bytes arrived, the camera's ObjectInfo says 1000"},
};

class CheckDownloadSize : public CheckToolTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(CheckDownloadSize, WrongSizeWritesNoFile) {
    start_fake(Fake::session, GetParam().script);
    if (HasFatalFailure())
        return;
    std::string output;
    EXPECT_EQ(check({box_address, "--get", "1", "-o", dir_ + "/photo.jpg"}, &output),
              check::exit_transfer_failed)
        << output;
    EXPECT_NE(output.find(GetParam().words), std::string::npos) << output;
    EXPECT_EQ(listing_of(dir_).find("photo"), std::string::npos) << listing_of(dir_);
}

INSTANTIATE_TEST_SUITE_P(Cases, CheckDownloadSize, ::testing::ValuesIn(size_cases),
                         [](const ::testing::TestParamInfo<SizeCase>& info) {
                             return std::string(info.param.name);
                         });

// The same box with an object of the right size: the download lands, and
// local failures have their own code.
TEST_F(CheckToolTest, DownloadFromAScriptedBox) {
    start_fake(Fake::session, object_of_size<1000>);
    if (HasFatalFailure())
        return;
    std::string path = dir_ + "/photo.jpg";
    std::string output;
    ASSERT_EQ(check({box_address, "--get", "1", "-o", path}, &output), check::exit_ok) << output;
    EXPECT_EQ(systest::read_bytes(path), std::vector<uint8_t>(1000, 0x5A));
    EXPECT_NE(output.find("IMG_0001.JPG (handle 1, 1000 B)\n1000 bytes written to " + path),
              std::string::npos)
        << output;
}

TEST_F(CheckToolTest, UnwritableOutputIsALocalFailure) {
    start_fake(Fake::session, object_of_size<1000>);
    if (HasFatalFailure())
        return;
    std::string path = dir_ + "/no/such/dir/photo.jpg";
    std::string output;
    EXPECT_EQ(check({box_address, "--get", "1", "-o", path}, &output), check::exit_local_error)
        << output;
    EXPECT_NE(output.find("cannot create a file beside " + path), std::string::npos) << output;
}

// Another program holds UDP 1899 without sharing it: the search cannot hear
// hellos, and says so instead of reporting that no box answered.
TEST_F(CheckToolTest, DiscoveryPortTakenIsALocalFailure) {
    Fd taken;
    {
        systest::EnterNetns in_client(net_.client);
        ASSERT_TRUE(in_client.ok);
        taken = Fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(ptpip_client::discovery_port);
        at.sin_addr.s_addr = htonl(INADDR_ANY);
        ASSERT_EQ(bind(taken.fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    }
    std::string output;
    EXPECT_EQ(check({"--timeout", "1"}, &output), check::exit_local_error) << output;
    EXPECT_NE(output.find("cannot listen on UDP port 1899: Address already in use"),
              std::string::npos)
        << output;
}

TEST_F(CheckToolTest, HelpAndUsage) {
    std::string output;
    EXPECT_EQ(check({"--help"}, &output), check::exit_ok);
    EXPECT_EQ(output, check::usage_text());
    EXPECT_EQ(check({"--get", "1"}, &output), check::exit_usage);
    EXPECT_NE(output.find("see vornaktetherix-check --help"), std::string::npos) << output;
}

}  // namespace
