// A client lost in the middle of a large download, against the shipped
// server with the virtual camera in its own process: the camera's
// transaction is cancelled with the still-image class's Cancel Request (seen
// in the camera's record, for that transaction), or, where the camera
// refuses it, the rest is read and dropped; either way the next client is
// served, and its download is byte for byte the camera's object.
#include <gtest/gtest.h>

#include "camera_fixture.h"
#include "vcam/vcam.h"

namespace {

using namespace systest;
namespace pc = ptpip_client;

// The object the first client loses itself in: made by the camera as it
// sends it (never held), lost a quarter of the way in.
constexpr uint64_t large_size = 256u * 1024 * 1024;
constexpr uint64_t lost_after = large_size / 4;
constexpr uint32_t large_handle = vcam::ptp_initial_object_count + 1;
// Above the longest the camera needs to send the whole object on either rig.
constexpr int large_reply_timeout_ms = 60000;

struct LostCase {
    const char* name;
    const char* cancel;  // vcam-serve --cancel
    bool honoured;
};

void PrintTo(const LostCase& c, std::ostream* out) { *out << c.name; }

const LostCase lost_cases[] = {
    {"CameraHonoursTheCancel", "honoured", true},
    {"CameraRefusesTheCancel", "refused", false},
};

class LostDownload : public CameraTest, public ::testing::WithParamInterface<LostCase> {};

struct CountUntil {
    uint64_t bytes = 0;
};

bool count_until_lost(void* context, const uint8_t*, size_t n) {
    CountUntil* count = static_cast<CountUntil*>(context);
    count->bytes += n;
    return count->bytes < lost_after;
}

// The camera's transaction ID of the first GetObject of the large object.
bool large_get_object_tid(const CameraRecord& camera, uint32_t* tid) {
    for (const std::vector<uint8_t>& transfer : camera.out) {
        vcam::ParsedContainer c;
        if (vcam::parse_container(transfer, &c) && c.type == vcam::container_command &&
            c.code == ptp::op_get_object && !c.params.empty() && c.params[0] == large_handle) {
            *tid = c.transaction_id;
            return true;
        }
    }
    return false;
}

TEST_P(LostDownload, TheNextClientIsServedWithItsOwnObject) {
    const LostCase& lc = GetParam();
    start_server_with_camera({"--generated-object", std::to_string(large_size), "--cancel", lc.cancel});
    {
        pc::Client lost;
        ASSERT_EQ(connect_admitted(&lost), pc::Handshake::ok);
        pc::Reply r;
        ASSERT_EQ(pc::transact(lost.command.fd, pc::operation(ptp::op_open_session, 1, {1}),
                               reply_timeout_ms, &r),
                  pc::Io::ok);
        CountUntil count;
        pc::DataSink sink{count_until_lost, &count};
        pc::transact(lost.command.fd, pc::operation(ptp::op_get_object, 2, {large_handle}),
                     large_reply_timeout_ms, &r, &sink);
        ASSERT_GE(count.bytes, lost_after) << "the download stopped before the client left";
        ASSERT_LT(count.bytes, large_size);
    }  // both connections close, the rest unread

    pc::Client next;
    ASSERT_NO_FATAL_FAILURE(connect_next_client(&next));
    const int fd = next.command.fd;
    pc::Reply r;
    ASSERT_EQ(pc::transact(fd, pc::operation(ptp::op_open_session, 10, {1}), large_reply_timeout_ms,
                           &r),
              pc::Io::ok);
    EXPECT_EQ(r.code, ptp::rc_ok);
    EXPECT_EQ(r.transaction_id, 10u);
    ASSERT_EQ(pc::transact(fd, pc::operation(ptp::op_get_object, 11, {vcam::ptp_big_object}),
                           reply_timeout_ms, &r),
              pc::Io::ok);
    EXPECT_EQ(r.code, ptp::rc_ok);
    EXPECT_EQ(r.data_transaction_id, 11u);
    EXPECT_TRUE(r.data ==
                vcam::ptp_object_content(vcam::ptp_big_object, vcam::ptp_big_object_size))
        << r.data.size() << " bytes";
    ASSERT_EQ(pc::transact(fd, pc::operation(ptp::op_close_session, 12), reply_timeout_ms, &r),
              pc::Io::ok);
    EXPECT_EQ(r.code, ptp::rc_ok);
    next = pc::Client{};

    CameraRecord camera = stop_camera();
    ASSERT_TRUE(camera.ok) << camera.error;
    uint32_t tid = 0;
    ASSERT_TRUE(large_get_object_tid(camera, &tid));
    // The Cancel Request for that transaction, on the camera's interface:
    // the code 0x4001, then the ID, little-endian.
    const std::vector<uint8_t> cancel_data = {static_cast<uint8_t>(vcam::cancel_code),
                                              static_cast<uint8_t>(vcam::cancel_code >> 8),
                                              static_cast<uint8_t>(tid),
                                              static_cast<uint8_t>(tid >> 8),
                                              static_cast<uint8_t>(tid >> 16),
                                              static_cast<uint8_t>(tid >> 24)};
    ASSERT_FALSE(camera.class_requests.empty()) << "no class request reached the camera";
    const ClassRequest& cancel = camera.class_requests.front();
    EXPECT_EQ(cancel.request_type, vcam::request_type_class_out);
    EXPECT_EQ(cancel.request, vcam::class_cancel_request);
    EXPECT_EQ(cancel.index, 0);
    EXPECT_EQ(cancel.data, cancel_data);
    const std::vector<uint8_t> status_ok = {0x04, 0x00, 0x01, 0x20};  // wLength 4, 0x2001
    int statuses = 0;
    int ready = 0;
    for (size_t i = 1; i < camera.class_requests.size(); ++i) {
        const ClassRequest& q = camera.class_requests[i];
        EXPECT_NE(q.request, vcam::class_cancel_request) << "cancelled twice";
        EXPECT_NE(q.request, vcam::class_device_reset) << "a lost download needs no reset";
        if (q.request_type == vcam::request_type_class_in && q.request == vcam::class_get_device_status) {
            ++statuses;
            ready += q.data == status_ok ? 1 : 0;
        }
    }
    if (lc.honoured) {
        // Polled until ready, and no further: the server took the first OK
        // for one (read in the wire's byte order on a big-endian box too).
        ASSERT_GE(statuses, 1);
        EXPECT_EQ(camera.class_requests.back().data, status_ok);
        EXPECT_EQ(ready, 1);
    } else {
        EXPECT_EQ(statuses, 0) << "a refused cancel has no status to wait for";
    }
}

INSTANTIATE_TEST_SUITE_P(Camera, LostDownload, ::testing::ValuesIn(lost_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
