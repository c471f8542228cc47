// The camera's events through a whole client session (net::serve_session,
// as the server thread runs it), command and event connections on
// socketpairs, the virtual camera on its interrupt endpoint: remote capture,
// a picture taken on the camera, events during a download, a client that
// never reads its event connection or closes it, and nothing of one
// session's events in the next.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "camera/camera_link.h"
#include "camera_fixture.h"
#include "core/stream.h"
#include "ptp/ptp_codes.h"
#include "ptpip_client/ptpip_client.h"
#include "test_hooks.h"
#include "vcam/bus.h"
#include "vcam/vcam.h"

namespace {

using ptpip_client::Fd;
using ptpip_client::Io;
using ptpip_client::Reply;

constexpr int reply_timeout_ms = 20000;

// An Event packet as the client reads it.
struct Event {
    uint16_t code;
    uint32_t transaction_id;
    std::vector<uint32_t> params;
};

uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
    return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
           static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

// One client session: serve_session on its own thread, both connections on
// socketpairs. The destructor hangs up and joins it.
struct Session {
    Fd command;
    Fd command_server;
    Fd event;
    Fd event_server;
    std::thread thread;

    explicit Session(camera::PipeState* pipe) {
        if (ptpip_client::socket_pair(SOCK_STREAM, &command, &command_server) &&
            ptpip_client::socket_pair(SOCK_STREAM, &event, &event_server)) {
            ptpip_client::set_receive_timeout(command_server.fd, 30000);
            const int fd = command_server.fd;
            const int events = event_server.fd;
            thread = std::thread([fd, events, pipe] {
                net::serve_session(fd, events, pipe);
                shutdown(fd, SHUT_RDWR);
            });
        }
    }
    ~Session() { end(); }

    void end() {
        command.reset();
        if (thread.joinable()) thread.join();
        command_server.reset();
        event_server.reset();
        event.reset();
    }

    Reply transact(uint16_t code, uint32_t tid, std::vector<uint32_t> params = {}) {
        Reply reply;
        EXPECT_EQ(ptpip_client::transact(command.fd, ptpip_client::operation(code, tid, params),
                                         reply_timeout_ms, &reply),
                  Io::ok)
            << "operation 0x" << std::hex << code;
        return reply;
    }

    // The next Event packet within timeout_ms; false when none came.
    bool next_event(int timeout_ms, Event* out) {
        ptpip_client::Packet p;
        if (ptpip_client::read_packet(event.fd, timeout_ms, &p) != Io::ok) return false;
        EXPECT_EQ(p.type, 8u);
        EXPECT_GE(p.body.size(), 6u);
        if (p.type != 8u || p.body.size() < 6) return false;
        out->code = static_cast<uint16_t>(p.body[0] | p.body[1] << 8);
        out->transaction_id = le32(p.body, 2);
        out->params.clear();
        for (size_t at = 6; at + 4 <= p.body.size(); at += 4) out->params.push_back(le32(p.body, at));
        return true;
    }
};

class SessionEventsTest : public camera_test::CameraTest {
protected:
    static void SetUpTestSuite() { core::ignore_broken_pipe(); }

    void SetUp() override {
        camera_ = vcam::make_device(vcam::still_image_layout(), vcam::Behaviour::ptp_camera);
        ASSERT_NO_FATAL_FAILURE(attach({camera_}));
    }

    void open(Session& s) {
        ASSERT_TRUE(s.command.valid());
        EXPECT_EQ(s.transact(ptp::op_open_session, 1, {1}).code, ptp::rc_ok);
    }

    // No interrupt transfer of the session is left with the camera: every
    // one was given back before the interface was released.
    bool nothing_pending() {
        for (int i = 0; i < 200; ++i) {
            if (vcam::open_count(*camera_) == 0) return true;
            usleep(10000);
        }
        return false;
    }

    std::shared_ptr<vcam::Device> camera_;
    camera::PipeState pipe_;
};

TEST_F(SessionEventsTest, RemoteCaptureGetsItsObjectAndCaptureCompleteNamesItsCommand) {
    Session s(&pipe_);
    ASSERT_NO_FATAL_FAILURE(open(s));
    // The client's own numbering, far from the camera's.
    Reply reply = s.transact(ptp::op_initiate_capture, 0x51, {0, 0});
    EXPECT_EQ(reply.code, ptp::rc_ok);
    Event added{};
    ASSERT_TRUE(s.next_event(5000, &added));
    EXPECT_EQ(added.code, vcam::ptp_event_object_added);
    EXPECT_EQ(added.transaction_id, 0u);
    ASSERT_EQ(added.params.size(), 1u);
    Event complete{};
    ASSERT_TRUE(s.next_event(5000, &complete));
    EXPECT_EQ(complete.code, vcam::ptp_event_capture_complete);
    EXPECT_EQ(complete.transaction_id, 0x51u) << "the client's ID for its InitiateCapture";
    EXPECT_TRUE(complete.params.empty());

    reply = s.transact(ptp::op_get_object, 0x52, {added.params[0]});
    EXPECT_EQ(reply.code, ptp::rc_ok);
    std::vector<uint8_t> expected;
    for (const vcam::PtpObject& o : vcam::ptp_objects(*camera_)) {
        if (o.handle == added.params[0]) expected = o.content;
    }
    EXPECT_EQ(reply.data.size(), vcam::ptp_capture_size);
    EXPECT_TRUE(reply.data == expected);
    s.end();
    EXPECT_TRUE(nothing_pending());
}

TEST_F(SessionEventsTest, APictureTakenOnTheCameraReachesAWaitingClient) {
    Session s(&pipe_);
    ASSERT_NO_FATAL_FAILURE(open(s));
    // The client sends nothing more: the event comes while the server waits
    // for its next request.
    const uint32_t handle = vcam::ptp_add_object_live(*camera_, "IMG_0100.JPG",
                                                      std::vector<uint8_t>(1000, 0x5A));
    Event event{};
    ASSERT_TRUE(s.next_event(5000, &event));
    EXPECT_EQ(event.code, vcam::ptp_event_object_added);
    EXPECT_EQ(event.params, std::vector<uint32_t>{handle});
}

// The download's payload, and where in it each event was there to read:
// the client looks at its event connection whenever data arrives.
struct Watching {
    Session* session;
    vcam::Device* camera;
    uint32_t to_push;  // events the camera sends once the data has begun
    std::vector<uint8_t> data;
    std::vector<Event> events;
    std::vector<size_t> seen_at;  // payload bytes received when each event was read
};

bool watch_while_receiving(void* context, const uint8_t* bytes, size_t n) {
    Watching* w = static_cast<Watching*>(context);
    if (w->data.empty()) {
        for (uint32_t k = 0; k < w->to_push; ++k) {
            vcam::push_event(*w->camera, vcam::ptp_event_object_info_changed, 0, {k});
        }
    }
    w->data.insert(w->data.end(), bytes, bytes + n);
    Event event{};
    pollfd p{w->session->event.fd, POLLIN, 0};
    while (poll(&p, 1, 0) == 1 && w->session->next_event(1000, &event)) {
        w->events.push_back(event);
        w->seen_at.push_back(w->data.size());
    }
    return true;
}

TEST_F(SessionEventsTest, EventsDuringALargeDownloadComeBetweenPiecesInOrder) {
    Session s(&pipe_);
    ASSERT_NO_FATAL_FAILURE(open(s));
    constexpr uint32_t events = 50;
    Watching w{&s, camera_.get(), events, {}, {}, {}};
    ptpip_client::DataSink sink{watch_while_receiving, &w};
    Reply reply;
    ASSERT_EQ(ptpip_client::transact(
                  s.command.fd, ptpip_client::operation(ptp::op_get_object, 2, {vcam::ptp_big_object}),
                  reply_timeout_ms, &reply, &sink),
              Io::ok);
    EXPECT_EQ(reply.code, ptp::rc_ok);
    EXPECT_TRUE(w.data == vcam::ptp_object_content(vcam::ptp_big_object, vcam::ptp_big_object_size));
    while (w.events.size() < events) {
        Event event{};
        if (!s.next_event(5000, &event)) break;
        w.events.push_back(event);
        w.seen_at.push_back(w.data.size());
    }
    ASSERT_EQ(w.events.size(), events);
    for (uint32_t k = 0; k < events; ++k) {
        EXPECT_EQ(w.events[k].code, vcam::ptp_event_object_info_changed);
        EXPECT_EQ(w.events[k].params, std::vector<uint32_t>{k});
    }
    // They went out between the first pieces, not once the operation was over.
    EXPECT_LT(w.seen_at[0], vcam::ptp_big_object_size / 2);
}

TEST_F(SessionEventsTest, AClientThatNeverReadsItsEventConnectionIsStillAnswered) {
    Session s(&pipe_);
    ASSERT_NO_FATAL_FAILURE(open(s));
    int size = 1;  // the kernel's smallest buffers on both ends
    setsockopt(s.event_server.fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    setsockopt(s.event.fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    constexpr uint32_t flood = 20000;
    for (uint32_t round = 0; round < 10; ++round) {
        for (uint32_t k = 0; k < flood / 10; ++k) {
            vcam::push_event(*camera_, vcam::ptp_event_object_info_changed, 0, {round * 1000 + k});
        }
        Reply reply = s.transact(ptp::op_get_device_info, 2 + round);
        EXPECT_EQ(reply.code, ptp::rc_ok) << "round " << round;
        EXPECT_EQ(reply.data, vcam::ptp_device_info_dataset());
    }
    s.end();
    EXPECT_TRUE(nothing_pending());
    // No interrupt request of the session is left with the camera: what it
    // queues now waits for the next session.
    const size_t before = vcam::events_pending(*camera_);
    vcam::push_event(*camera_, vcam::ptp_event_object_added, 0, {1});
    usleep(100000);
    EXPECT_GT(vcam::events_pending(*camera_), before);
}

TEST_F(SessionEventsTest, AClosedEventConnectionStopsEventsAndNothingElse) {
    Session s(&pipe_);
    ASSERT_NO_FATAL_FAILURE(open(s));
    s.event.reset();
    for (uint32_t k = 0; k < 100; ++k) vcam::push_event(*camera_, vcam::ptp_event_object_info_changed, 0, {k});
    for (uint32_t tid = 2; tid < 6; ++tid) {
        Reply reply = s.transact(ptp::op_get_object, tid, {vcam::ptp_first_object});
        EXPECT_EQ(reply.code, ptp::rc_ok);
        EXPECT_EQ(reply.data.size(), vcam::ptp_first_object_size);
    }
}

TEST_F(SessionEventsTest, EventsOfOneSessionNeverReachTheNext) {
    {
        Session first(&pipe_);
        ASSERT_NO_FATAL_FAILURE(open(first));
        first.end();
    }
    // Queued while no client is served: from before the next session.
    for (uint32_t k = 0; k < 5; ++k) vcam::push_event(*camera_, vcam::ptp_event_object_info_changed, 0, {k});
    Session second(&pipe_);
    ASSERT_NO_FATAL_FAILURE(open(second));
    Event event{};
    EXPECT_FALSE(second.next_event(500, &event)) << "an event from before the session came";
    vcam::push_event(*camera_, vcam::ptp_event_object_added, 0, {77});
    ASSERT_TRUE(second.next_event(5000, &event));
    EXPECT_EQ(event.params, std::vector<uint32_t>{77});
}

}  // namespace
