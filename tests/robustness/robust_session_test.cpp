// Client sessions one after another on the same camera, in one process: the
// server's session code (net::serve_session) on one end of a socketpair, the
// virtual camera's PTP model behind whichever USB attachment the binary
// links. Each case ends one session badly and then checks that the next
// client on the same camera is served exactly right.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "camera/camera_link.h"
#include "camera/container.h"
#include "camera_fixture.h"
#include "core/stream.h"
#include "net/ptpip_server.h"
#include "ptpip_client/ptpip_client.h"
#include "test_hooks.h"
#include "vcam/bus.h"
#include "vcam/vcam.h"

namespace {

using ptpip_client::Fd;
using ptpip_client::Io;
using ptpip_client::Operation;
using ptpip_client::Reply;

// Bound on every client wait: above the 12.5 s USB time-out, so only a
// server that never answers runs into it.
constexpr int reply_timeout_ms = 20000;

// One client session: serve_session on its own thread over a socketpair.
// The destructor hangs up and joins it.
struct Session {
    Fd client;
    Fd server;
    std::thread thread;

    // pipe: the server thread's record of the camera's pipes, which
    // outlives each session.
    explicit Session(camera::PipeState* pipe) {
        if (ptpip_client::socket_pair(SOCK_STREAM, &client, &server)) {
            // The server's own bound on a silent client, as on the network.
            ptpip_client::set_receive_timeout(server.fd, 30000);
            int fd = server.fd;
            thread = std::thread([fd, pipe] {
                net::serve_session(fd, -1, pipe);
                shutdown(fd, SHUT_RDWR);
            });
        }
    }
    ~Session() { end(); }

    // Hangs up and waits for the server to finish the session.
    void end() {
        client.reset();
        if (thread.joinable()) thread.join();
        server.reset();
    }
};

class SessionAfterFaultTest : public camera_test::CameraTest {
protected:
    static void SetUpTestSuite() { core::ignore_broken_pipe(); }

    void SetUp() override {
        camera_ = vcam::make_device(vcam::still_image_layout(), vcam::Behaviour::ptp_camera);
        ASSERT_NO_FATAL_FAILURE(attach({camera_}));
    }

    // OpenSession(1) as the first operation of a fresh session.
    static void open_session(Session& s, Reply* reply) {
        ASSERT_TRUE(s.client.valid());
        ASSERT_EQ(ptpip_client::transact(s.client.fd,
                                         ptpip_client::operation(ptp::op_open_session, 1, {1}),
                                         reply_timeout_ms, reply),
                  Io::ok);
    }

    // A normal session after whatever the case did: OpenSession, the
    // camera's DeviceInfo byte for byte, an object whole, CloseSession.
    void expect_next_client_served() {
        Session s(&pipe_);
        Reply reply;
        ASSERT_NO_FATAL_FAILURE(open_session(s, &reply));
        EXPECT_EQ(reply.code, ptp::rc_ok);
        EXPECT_EQ(reply.transaction_id, 1u);
        EXPECT_FALSE(reply.has_data);

        ASSERT_EQ(
            ptpip_client::transact(s.client.fd, ptpip_client::operation(ptp::op_get_device_info, 2),
                                   reply_timeout_ms, &reply),
            Io::ok);
        EXPECT_EQ(reply.code, ptp::rc_ok);
        EXPECT_EQ(reply.transaction_id, 2u);
        EXPECT_EQ(reply.data, vcam::ptp_device_info_dataset());

        ASSERT_EQ(ptpip_client::transact(
                      s.client.fd,
                      ptpip_client::operation(ptp::op_get_object, 3, {vcam::ptp_first_object}),
                      reply_timeout_ms, &reply),
                  Io::ok);
        EXPECT_EQ(reply.code, ptp::rc_ok);
        EXPECT_EQ(reply.data, vcam::ptp_object_content(vcam::ptp_first_object,
                                                       vcam::ptp_first_object_size));

        ASSERT_EQ(
            ptpip_client::transact(s.client.fd, ptpip_client::operation(ptp::op_close_session, 4),
                                   reply_timeout_ms, &reply),
            Io::ok);
        EXPECT_EQ(reply.code, ptp::rc_ok);
        s.end();
        EXPECT_TRUE(camera_closed());
    }

    // The attachment may notice a closed device a few milliseconds late.
    bool camera_closed() {
        for (int i = 0; i < 200; ++i) {
            if (vcam::open_count(*camera_) == 0) return true;
            usleep(10000);
        }
        return false;
    }

    std::shared_ptr<vcam::Device> camera_;
    camera::PipeState pipe_;  // as the server thread holds it, from process start
};

// The client reads part of a large object's data phase and hangs up: the
// server's write fails, and the rest of the camera's data block (and its
// response) is left in the camera's pipe.
TEST_F(SessionAfterFaultTest, ClientGoneDuringDataIn) {
    for (size_t read_bytes : {size_t{0}, size_t{100}, size_t{40000}, size_t{300000}}) {
        SCOPED_TRACE("client read " + std::to_string(read_bytes) + " bytes of the data phase");
        {
            Session s(&pipe_);
            Reply reply;
            ASSERT_NO_FATAL_FAILURE(open_session(s, &reply));
            ASSERT_TRUE(ptpip_client::send_operation(
                s.client.fd,
                ptpip_client::operation(ptp::op_get_object, 2, {vcam::ptp_big_object})));
            std::vector<uint8_t> part(read_bytes);
            if (read_bytes > 0) {
                ASSERT_EQ(ptpip_client::read_exact(s.client.fd, part.data(), part.size(),
                                                   reply_timeout_ms),
                          Io::ok);
            }
        }
        expect_next_client_served();
    }
}

// Every session opens with the reset's CloseSession numbered 0, whatever
// the session before left the camera's counter at: the camera's numbering
// starts afresh with each client, not where the last one stopped.
TEST_F(SessionAfterFaultTest, EverySessionsResetIsCloseSessionNumbered0) {
    const std::vector<uint8_t> close_session_0 = {0x0C, 0x00, 0x00, 0x00, 0x01, 0x00,
                                                  0x03, 0x10, 0x00, 0x00, 0x00, 0x00};
    struct Case {
        std::string name;
        int operations;  // after OpenSession, before the client hangs up
    };
    const Case cases[] = {
        {"a session of several operations", 5},
        {"a session of OpenSession only", 0},
        {"a session that sends nothing", -1},
        {"the one after it", 2},
    };
    // Whatever an earlier user of the camera left the counter at.
    pipe_.next_transaction = 1234;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = vcam::out_transfers(*camera_).size();
        {
            Session s(&pipe_);
            if (c.operations >= 0) {
                Reply reply;
                ASSERT_NO_FATAL_FAILURE(open_session(s, &reply));
                for (int k = 0; k < c.operations; ++k) {
                    ASSERT_EQ(ptpip_client::transact(
                                  s.client.fd,
                                  ptpip_client::operation(ptp::op_get_storage_ids,
                                                          static_cast<uint32_t>(k + 2)),
                                  reply_timeout_ms, &reply),
                              Io::ok);
                }
            }
        }
        const std::vector<std::vector<uint8_t>> out = vcam::out_transfers(*camera_);
        ASSERT_GT(out.size(), before);
        EXPECT_EQ(out[before], close_session_0);
        EXPECT_TRUE(camera_closed());
    }
}

// ---- A reply never answers another command -------------------------------------------

// The camera at the start of a session, as an earlier one left it.
struct PipeCase {
    std::string name;
    bool unsettled;  // the earlier session ended on a failed transfer
    std::function<void(vcam::Device&)> before;
    int push_at;  // -1: no push; k: between the reply to command k-1 and command k
    std::function<void(vcam::Device&)> push;
    int answered;  // commands of the session answered, each with its own reply, before it ends
};

// Waits (bounded) until the camera has delivered more IN transfers than
// `count`: the session's reset has read its reply.
bool in_transfers_above(const vcam::Device& device, int count) {
    for (int i = 0; i < 500; ++i) {
        if (vcam::in_transfer_count(device) > count) return true;
        usleep(10000);
    }
    return false;
}

// The client's three commands: GetDeviceInfo before the session, as a
// client asks it first, OpenSession, GetDeviceInfo again. Each gets its own
// reply or none: the session then ends, and the next client on the same
// camera is served exactly right.
TEST_F(SessionAfterFaultTest, AReplyNeverAnswersAnotherCommand) {
    const PipeCase cases[] = {
        {"nothing left behind", false, [](vcam::Device&) {}, -1, nullptr, 3},
        // An old session's long operation (ID 57) outlasts the reset's
        // time-out; its reply comes after the reset gave up, and the
        // answer to the reset's CloseSession only after that.
        {"an earlier session's reply and the reset's answer, both after the reset", true,
         [](vcam::Device& d) {
             vcam::push_fault(d, vcam::Fault::timeout);
             vcam::push_late(d);
             vcam::push_response(d, ptp::rc_ok, 57);
         },
         -1, nullptr, 0},
        {"the reset's answer after the reset", true,
         [](vcam::Device& d) {
             vcam::push_fault(d, vcam::Fault::timeout);
             vcam::ptp_late_reply(d, ptp::op_close_session);
         },
         -1, nullptr, 0},
        {"the reset's answer late, within the reset", true,
         [](vcam::Device& d) { vcam::ptp_late_reply(d, ptp::op_close_session); }, -1, nullptr, 3},
        {"an earlier session's reply (ID 57) before the first command", false,
         [](vcam::Device&) {}, 0, [](vcam::Device& d) { vcam::push_response(d, ptp::rc_ok, 57); },
         0},
        {"a reply ahead before the third command", false, [](vcam::Device&) {}, 2,
         [](vcam::Device& d) { vcam::push_response(d, ptp::rc_ok, 2); }, 2},
        // The third command goes out as ID 1: ID 0 is behind it.
        {"a reply behind before the third command", false, [](vcam::Device&) {}, 2,
         [](vcam::Device& d) {
             vcam::push_data(d, ptp::op_get_device_info, 0, {1, 2, 3});
             vcam::push_response(d, ptp::rc_ok, 0);
         },
         3},
    };
    const std::vector<uint8_t> device_info = vcam::ptp_device_info_dataset();
    for (const PipeCase& c : cases) {
        SCOPED_TRACE(c.name);
        pipe_.unsettled = c.unsettled;
        c.before(*camera_);
        const int in_before = vcam::in_transfer_count(*camera_);
        {
            Session s(&pipe_);
            ASSERT_TRUE(s.client.valid());
            const Operation commands[] = {
                ptpip_client::operation(ptp::op_get_device_info, 1),
                ptpip_client::operation(ptp::op_open_session, 2, {1}),
                ptpip_client::operation(ptp::op_get_device_info, 3),
            };
            for (int k = 0; k < 3; ++k) {
                if (k == c.push_at) {
                    if (k == 0) {
                        ASSERT_TRUE(in_transfers_above(*camera_, in_before));
                    }
                    c.push(*camera_);
                }
                Reply reply;
                // A session that ends before the request is even sent (the
                // server closed first) answers it no more than one that
                // closes after reading it.
                const bool sent = ptpip_client::send_operation(s.client.fd, commands[k]);
                const Io io = sent ? ptpip_client::read_reply(s.client.fd, reply_timeout_ms, &reply)
                                   : Io::closed;
                if (k >= c.answered) {
                    EXPECT_EQ(io, Io::closed) << "command " << k + 1 << " got an answer";
                    break;
                }
                ASSERT_EQ(io, Io::ok) << "command " << k + 1;
                EXPECT_EQ(reply.transaction_id, static_cast<uint32_t>(k + 1));
                EXPECT_EQ(reply.code, ptp::rc_ok);
                EXPECT_EQ(reply.has_data, k != 1);
                if (k != 1) {
                    EXPECT_EQ(reply.data, device_info);
                }
            }
        }
        EXPECT_TRUE(camera_closed());
        expect_next_client_served();
    }
}

}  // namespace
