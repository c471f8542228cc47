// USB PTP containers, the bulk-transfer rules and the session reset, against
// libusb over the virtual bus.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "camera/camera_link.h"
#include "camera/container.h"
#include "camera_fixture.h"
#include "vcam/bus.h"
#include "vcam/vcam.h"

namespace camera_test {
namespace {

using Bytes = std::vector<uint8_t>;

const Bytes close_session_0 = {0x0C, 0x00, 0x00, 0x00, 0x01, 0x00, 0x03, 0x10, 0x00, 0x00, 0x00, 0x00};

// A response the tests push after the reset, to show what the reset left in
// the pipe: it reads exactly its reply and the pipe stays in step.
constexpr uint32_t marker_transaction = 77;

// The camera held for the whole test.
class SessionTest : public CameraTest {
protected:
    // The last session ended clean unless a test says otherwise: the reset
    // then reads its one reply only.
    void open(vcam::Behaviour behaviour = vcam::Behaviour::scripted) {
        device_ = vcam::make_device(vcam::still_image_layout(), behaviour);
        ASSERT_NO_FATAL_FAILURE(attach({device_}));
        ASSERT_EQ(camera_.open(), 1);
        camera_.pipe.unsettled = false;
    }
    void TearDown() override {
        camera_.close();
        CameraTest::TearDown();
    }

    // The start of the next container by the receive rule; result 0 on failure.
    Bytes receive_start(int* result) {
        Bytes buffer(camera::bulk_receive_size);
        int transferred = 0;
        *result = camera::receive_container_start(camera_.link, buffer.data(), &transferred);
        buffer.resize(static_cast<size_t>(transferred));
        return buffer;
    }
    Bytes receive_one(int* result) {
        Bytes buffer(camera::bulk_receive_size);
        int transferred = 0;
        *result = camera::receive_transfer(camera_.link, buffer.data(), &transferred);
        buffer.resize(static_cast<size_t>(transferred));
        return buffer;
    }
    void expect_marker_next() {
        Bytes marker = vcam::container(vcam::container_response, ptp::rc_ok, marker_transaction);
        vcam::push_container(*device_, marker);
        int result = 0;
        EXPECT_EQ(receive_start(&result), marker);
        EXPECT_EQ(result, 1);
    }

    std::shared_ptr<vcam::Device> device_;
    HeldCamera camera_;
};

// ---- The CloseSession command block ---------------------------------------------

struct CounterCase {
    const char* name;
    int32_t before;
    int32_t after;
    Bytes sent;
};

// Names the case in test listings instead of its bytes.
void PrintTo(const CounterCase& c, std::ostream* out) { *out << c.name; }

class CloseSessionTest : public SessionTest, public ::testing::WithParamInterface<CounterCase> {};

TEST_P(CloseSessionTest, CarriesTheCounterAndAdvancesIt) {
    const CounterCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(open());
    vcam::push_response(*device_, ptp::rc_ok, 0);

    camera_.pipe.next_transaction = c.before;
    camera::reset_camera_session(camera_.link);

    EXPECT_EQ(vcam::out_transfers(*device_), std::vector<Bytes>{c.sent});
    EXPECT_EQ(camera_.pipe.next_transaction, c.after);
    EXPECT_EQ(vcam::in_transfer_count(*device_), 1);
}

const CounterCase counter_cases[] = {
    {"Zero", 0, 1, close_session_0},
    {"Seven", 7, 8, {0x0C, 0x00, 0x00, 0x00, 0x01, 0x00, 0x03, 0x10, 0x07, 0x00, 0x00, 0x00}},
    {"BytesLittleEndian", 0x01020304, 0x01020305,
     {0x0C, 0x00, 0x00, 0x00, 0x01, 0x00, 0x03, 0x10, 0x04, 0x03, 0x02, 0x01}},
    // The counter wraps instead of overflowing.
    {"Largest", INT32_MAX, INT32_MIN,
     {0x0C, 0x00, 0x00, 0x00, 0x01, 0x00, 0x03, 0x10, 0xFF, 0xFF, 0xFF, 0x7F}},
};

INSTANTIATE_TEST_SUITE_P(Counter, CloseSessionTest, ::testing::ValuesIn(counter_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The reply is read by the receive rule and not examined -----------------------

struct ReplyCase {
    const char* name;
    std::function<void(vcam::Device&)> script;
    int in_transfers;  // completed IN transfers the reset used
};

// Names the case in test listings instead of its bytes.
void PrintTo(const ReplyCase& c, std::ostream* out) { *out << c.name; }

class ReplyTest : public SessionTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(ReplyTest, ResetReadsExactlyItsReply) {
    const ReplyCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(open());
    c.script(*device_);

    camera_.pipe.next_transaction = 0;
    camera::reset_camera_session(camera_.link);

    EXPECT_EQ(vcam::out_transfers(*device_), std::vector<Bytes>{close_session_0});
    EXPECT_EQ(camera_.pipe.next_transaction, 1);
    EXPECT_EQ(vcam::in_transfer_count(*device_), c.in_transfers);
    expect_marker_next();
}

void zero_length(vcam::Device& device, int count) {
    for (int i = 0; i < count; ++i) {
        vcam::push_zero_length(device);
    }
}

const ReplyCase reply_cases[] = {
    {"Ok", [](vcam::Device& d) { vcam::push_response(d, ptp::rc_ok, 0); }, 1},
    {"SessionNotOpen", [](vcam::Device& d) { vcam::push_response(d, ptp::rc_session_not_open, 0); },
     1},
    {"OtherTransactionId", [](vcam::Device& d) { vcam::push_response(d, ptp::rc_ok, 12345); }, 1},
    {"DataBlockInstead", [](vcam::Device& d) { vcam::push_data(d, ptp::op_close_session, 0, {1, 2, 3}); },
     1},
    {"OneZeroLengthPacketFirst",
     [](vcam::Device& d) {
         zero_length(d, 1);
         vcam::push_response(d, ptp::rc_ok, 0);
     },
     2},
    {"ThreeZeroLengthPacketsFirst",
     [](vcam::Device& d) {
         zero_length(d, 3);
         vcam::push_response(d, ptp::rc_ok, 0);
     },
     4},
    {"IoError", [](vcam::Device& d) { vcam::push_fault(d, vcam::Fault::io); }, 0},
    {"Stall", [](vcam::Device& d) { vcam::push_fault(d, vcam::Fault::stall); }, 0},
    {"ZeroLengthPacketThenStall",
     [](vcam::Device& d) {
         zero_length(d, 1);
         vcam::push_fault(d, vcam::Fault::stall);
     },
     1},
};

INSTANTIATE_TEST_SUITE_P(Replies, ReplyTest, ::testing::ValuesIn(reply_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- A refused CloseSession: the camera's transaction cancelled, sent once more ----------

// A camera still inside a transaction (one a server that died left in a data
// phase) refuses commands until it ends. The reset then has that transaction
// cancelled (Cancel Request naming the ID before its own) and sends its
// CloseSession once more; the reply is read and the pipe left in step. A
// camera pulled out gets no second send and no receive.
struct SendFailureCase {
    const char* name;
    vcam::Fault fault;
    bool sent_again;
};

// Names the case in test listings instead of its bytes.
void PrintTo(const SendFailureCase& c, std::ostream* out) { *out << c.name; }

class SendFailureTest : public SessionTest, public ::testing::WithParamInterface<SendFailureCase> {};

TEST_P(SendFailureTest, CancelledThenSentOnceMore) {
    const SendFailureCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(open());
    vcam::fail_out(*device_, 0, c.fault);
    Bytes reply = vcam::container(vcam::container_response, ptp::rc_ok, 0);
    vcam::push_container(*device_, reply);

    camera_.pipe.next_transaction = 0;
    const int reset = camera::reset_camera_session(camera_.link);

    EXPECT_EQ(camera_.pipe.next_transaction, 1);
    const std::vector<vcam::ControlRequest> requests = vcam::control_requests(*device_);
    if (c.sent_again) {
        EXPECT_EQ(reset, 1);
        EXPECT_FALSE(camera_.pipe.unsettled);
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(requests[0].request_type, vcam::request_type_class_out);
        EXPECT_EQ(requests[0].request, vcam::class_cancel_request);
        EXPECT_EQ(requests[0].data, (Bytes{0x01, 0x40, 0xFF, 0xFF, 0xFF, 0xFF}))
            << "code 0x4001, the transaction before the CloseSession's 0";
        EXPECT_EQ(vcam::out_transfers(*device_), std::vector<Bytes>{close_session_0});
        expect_marker_next();
    } else {
        EXPECT_EQ(reset, 0);
        EXPECT_TRUE(vcam::out_transfers(*device_).empty());
        EXPECT_EQ(vcam::in_transfer_count(*device_), 0) << "a receive followed the failed send";
    }
}

const SendFailureCase send_failure_cases[] = {
    {"IoError", vcam::Fault::io, true},
    {"Stall", vcam::Fault::stall, true},
    {"CameraPulledOut", vcam::Fault::vanished, false},
};

INSTANTIATE_TEST_SUITE_P(Sends, SendFailureTest, ::testing::ValuesIn(send_failure_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- A camera that never answers ------------------------------------------------------

TEST_F(SessionTest, SilentCameraCostsTheFullTimeOutAndLeavesThePipeInStep) {
    ASSERT_NO_FATAL_FAILURE(open());
    camera_.pipe.next_transaction = 0;

    auto start = std::chrono::steady_clock::now();
    camera::reset_camera_session(camera_.link);
    auto waited = std::chrono::steady_clock::now() - start;

    EXPECT_EQ(vcam::out_transfers(*device_), std::vector<Bytes>{close_session_0});
    EXPECT_EQ(vcam::in_transfer_count(*device_), 0);
    EXPECT_EQ(camera_.pipe.next_transaction, 1);
    // The time-out is a behaviour here, not a speed: the reset does not give
    // up early. The fake libusb fails such a transfer at once.
    if (vcam::timeouts_are_real()) {
        EXPECT_GE(waited, std::chrono::milliseconds(camera::bulk_timeout_ms));
    }
    // Its reply may still come: the next reset is told to empty the pipe.
    EXPECT_TRUE(camera_.pipe.unsettled);
    // The abandoned receive took nothing with it.
    expect_marker_next();
}

// ---- A pipe left unsettled by the last session -------------------------------------

struct UnsettledCase {
    const char* name;
    bool unsettled;  // as the last session (or the process start) left it
    std::function<void(vcam::Device&)> script;
    bool unsettled_after;
};

// Names the case in test listings instead of its bytes.
void PrintTo(const UnsettledCase& c, std::ostream* out) { *out << c.name; }

class UnsettledPipeTest : public SessionTest, public ::testing::WithParamInterface<UnsettledCase> {};

// Whatever an earlier session left, the reset reads up to its own reply and
// the silence after it: the next session's first exchange is in step.
TEST_P(UnsettledPipeTest, ResetLeavesThePipeEmpty) {
    const UnsettledCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(open());
    camera_.pipe.unsettled = c.unsettled;
    c.script(*device_);

    camera_.pipe.next_transaction = 0;
    // A session may start only on a pipe the reset left empty.
    EXPECT_EQ(camera::reset_camera_session(camera_.link), c.unsettled_after ? 0 : 1);

    EXPECT_EQ(vcam::out_transfers(*device_), std::vector<Bytes>{close_session_0});
    EXPECT_EQ(camera_.pipe.next_transaction, 1);
    EXPECT_EQ(camera_.pipe.unsettled, c.unsettled_after);
    EXPECT_FALSE(vcam::endpoint_halted(*device_, camera_.link.bulk_in_endpoint));
    expect_marker_next();
}

// A data block of this whole length from an earlier operation, then its
// response.
void stale_reply(vcam::Device& device, uint32_t transaction_id, size_t length) {
    vcam::push_data(device, 0x1009, transaction_id, Bytes(length - 12, 0x33));
    vcam::push_response(device, ptp::rc_ok, transaction_id);
}

const UnsettledCase unsettled_cases[] = {
    {"OnlyItsOwnReply", true, [](vcam::Device& d) { vcam::push_response(d, ptp::rc_ok, 0); }, false},
    {"StaleResponseFirst", true,
     [](vcam::Device& d) {
         vcam::push_response(d, ptp::rc_ok, 6);
         vcam::push_response(d, ptp::rc_session_not_open, 0);
     },
     false},
    {"StaleDataBlocksAroundPacketAndReceiveSizes", true,
     [](vcam::Device& d) {
         for (size_t length : {size_t{511}, size_t{512}, size_t{16384}, size_t{16385}}) {
             stale_reply(d, 3, length);
         }
         vcam::push_response(d, ptp::rc_ok, 0);
     },
     false},
    // An earlier reset's reply carries ID 0 too: the later one is dropped
    // while the pipe falls silent, and so is whatever follows.
    {"AnEarlierResetsReplyAndStaleRepliesAfterItsOwn", true,
     [](vcam::Device& d) {
         vcam::push_response(d, ptp::rc_ok, 0);
         vcam::push_response(d, ptp::rc_ok, 0);
         vcam::push_zero_length(d);
         stale_reply(d, 9, 1024);
     },
     false},
    {"ZeroLengthPacketsAroundItsReply", true,
     [](vcam::Device& d) {
         vcam::push_zero_length(d);
         vcam::push_response(d, ptp::rc_ok, 0);
         vcam::push_zero_length(d);
     },
     false},
    // After a clean session, a failed receive still has the reply that the
    // camera sends after it read and dropped.
    {"IoErrorThenItsReply", false,
     [](vcam::Device& d) {
         vcam::push_fault(d, vcam::Fault::io);
         vcam::push_response(d, ptp::rc_ok, 0);
     },
     false},
    {"StallThenItsReply", false,
     [](vcam::Device& d) {
         vcam::push_fault(d, vcam::Fault::stall);
         vcam::push_response(d, ptp::rc_ok, 0);
     },
     false},
    // Its reply comes after the reset's time-out (12.5 s over umockdev).
    {"ItsReplyLate", false,
     [](vcam::Device& d) {
         vcam::push_late(d);
         vcam::push_response(d, ptp::rc_ok, 0);
     },
     false},
    // Without the zero-length packet after whole packets, the camera's
    // next container follows a data block in the same transfer: here the
    // reset's own reply.
    {"ItsReplyPackedBehindAStaleDataBlock", true,
     [](vcam::Device& d) {
         vcam::set_zero_length_packets(d, false);
         vcam::push_data(d, 0x1009, 3, Bytes(512 - 12, 0x33));
         vcam::push_response(d, ptp::rc_ok, 0);
     },
     false},
    {"StaleBlocksPackedBehindEachOtherThenItsReply", true,
     [](vcam::Device& d) {
         vcam::set_zero_length_packets(d, false);
         vcam::push_data(d, 0x1009, 3, Bytes(1024 - 12, 0x33));
         vcam::push_data(d, 0x1009, 4, Bytes(512 - 12, 0x44));
         vcam::push_response(d, ptp::rc_ok, 0);
     },
     false},
    // After a clean session too, a first reply not its own shows the pipe
    // was not empty: the reset reads on to its own.
    {"AfterACleanSessionAStaleReplyFirst", false,
     [](vcam::Device& d) {
         vcam::push_response(d, ptp::rc_ok, 6);
         vcam::push_response(d, ptp::rc_ok, 0);
     },
     false},
    // A reply that never comes leaves the next reset to try again.
    {"StaleReplyButNoneOfItsOwn", true, [](vcam::Device& d) { stale_reply(d, 4, 100); }, true},
};

INSTANTIATE_TEST_SUITE_P(Pipes, UnsettledPipeTest, ::testing::ValuesIn(unsettled_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// With the pipe unsettled, the reset takes the silence after its own reply
// as settle_timeout_ms without bytes: not a whole transfer time-out, and not
// less than the wait that lets a camera's queued replies arrive. Over the
// fake attachment a request that finds nothing fails at once, so only the
// read and what it leaves are checked there.
TEST_F(SessionTest, UnsettledResetWaitsTheSettleTimeForSilenceAndNoLonger) {
    ASSERT_NO_FATAL_FAILURE(open());
    camera_.pipe.unsettled = true;
    vcam::push_response(*device_, ptp::rc_ok, 0);
    camera_.pipe.next_transaction = 0;
    const auto start = std::chrono::steady_clock::now();
    camera::reset_camera_session(camera_.link);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(camera_.pipe.unsettled);
    // The reply, then one read that found the pipe silent.
    EXPECT_EQ(vcam::in_transfer_count(*device_), 1);
    if (vcam::timeouts_are_real()) {
        const auto settle = std::chrono::milliseconds(camera::settle_timeout_ms);
        // Far below the 12.5 s a transfer time-out would cost.
        constexpr auto settle_bound = std::chrono::seconds(3);
        EXPECT_GE(took, settle);
        EXPECT_LT(took, settle_bound);
    }
    expect_marker_next();
}

// After a clean session the reset costs what it always did: one reply read,
// nothing more waited for, the pipe otherwise untouched.
TEST_F(SessionTest, AfterACleanSessionOnlyItsReplyIsRead) {
    ASSERT_NO_FATAL_FAILURE(open());
    vcam::push_response(*device_, ptp::rc_ok, 0);
    Bytes next = vcam::container(vcam::container_response, ptp::rc_ok, 5);
    vcam::push_container(*device_, next);
    camera_.pipe.next_transaction = 0;
    camera::reset_camera_session(camera_.link);
    EXPECT_EQ(vcam::in_transfer_count(*device_), 1);
    EXPECT_FALSE(camera_.pipe.unsettled);
    int result = 0;
    EXPECT_EQ(receive_start(&result), next);
}

// A camera that never stops sending is let go after a bounded number of
// containers. Its Device Reset then drops what it queued and the reset is
// tried once more; a camera that refuses it is left for the next reset.
TEST_F(SessionTest, EmptyingThePipeIsBoundedThenTheCameraIsReset) {
    struct Case {
        std::string name;
        vcam::Behaviour behaviour;
        bool reset_honoured;
        std::function<void(vcam::Device&)> chatter;
        int reset_result;
        std::vector<int> class_requests;  // by bRequest
    };
    auto responses = [](vcam::Device& d) {
        vcam::push_response(d, ptp::rc_ok, 0);
        for (int i = 0; i < 2 * camera::reset_drop_limit; ++i) {
            vcam::push_response(d, ptp::rc_ok, 1000 + i);
        }
    };
    // What an earlier server left when it was killed inside a download: the
    // rest of a 64 MiB data block whose header and first pieces it had read.
    auto abandoned_block = [this](vcam::Device& d) {
        vcam::push_generated_data(d, ptp::op_get_object, 57, 64u << 20, 5, (64u << 20) + 12);
        for (int k = 0; k < 3; ++k) {
            int result = 0;
            receive_one(&result);
            ASSERT_EQ(result, 1);
        }
    };
    const Case cases[] = {
        {"responses without end, reset refused", vcam::Behaviour::scripted, false, responses, 0,
         {0x66}},
        {"responses without end, reset honoured", vcam::Behaviour::ptp_camera, true, responses, 1,
         {0x66, 0x67, 0x67, 0x67}},
        {"an abandoned 64 MiB block, reset honoured", vcam::Behaviour::ptp_camera, true,
         abandoned_block, 1, {0x66, 0x67, 0x67, 0x67}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        ASSERT_NO_FATAL_FAILURE(open(c.behaviour));
        vcam::ClassRequestModel model;
        model.reset_honoured = c.reset_honoured;
        vcam::set_class_requests(*device_, model);
        camera_.pipe.unsettled = true;
        c.chatter(*device_);
        camera_.pipe.next_transaction = 0;
        EXPECT_EQ(camera::reset_camera_session(camera_.link), c.reset_result);
        std::vector<int> requests;
        for (const vcam::ControlRequest& r : vcam::control_requests(*device_)) {
            requests.push_back(r.request);
        }
        EXPECT_EQ(requests, c.class_requests);
        EXPECT_EQ(camera_.pipe.unsettled, c.reset_result == 0);
        if (c.reset_result == 1) {
            expect_marker_next();
        } else {
            // Bounded: the first reply and reset_drop_limit containers more.
            EXPECT_EQ(vcam::in_transfer_count(*device_), 1 + camera::reset_drop_limit);
        }
    }
}

// Every failed transfer marks the pipe unsettled, and a stall has the
// endpoint's halt cleared where it happens, sending or receiving.
TEST_F(SessionTest, FailedTransfersMarkThePipeAndStallsAreCleared) {
    ASSERT_NO_FATAL_FAILURE(open());
    Bytes buffer(camera::bulk_receive_size);
    int transferred = 0;
    const vcam::Fault faults[] = {vcam::Fault::io, vcam::Fault::stall};
    int out_index = 0;  // OUT transfers the device has seen
    for (vcam::Fault fault : faults) {
        SCOPED_TRACE(static_cast<int>(fault));
        camera_.pipe.unsettled = false;
        vcam::push_fault(*device_, fault);
        EXPECT_EQ(camera::receive_transfer(camera_.link, buffer.data(), &transferred), 0);
        EXPECT_TRUE(camera_.pipe.unsettled);
        EXPECT_FALSE(vcam::endpoint_halted(*device_, camera_.link.bulk_in_endpoint));

        camera_.pipe.unsettled = false;
        vcam::fail_out(*device_, out_index++, fault);
        EXPECT_EQ(camera::send_container(camera_.link, buffer.data(), 12), 0);
        EXPECT_TRUE(camera_.pipe.unsettled);
        EXPECT_FALSE(vcam::endpoint_halted(*device_, camera_.link.bulk_out_endpoint));
    }
    EXPECT_EQ(vcam::clear_halt_count(*device_), 2);
    // And both pipes work again.
    camera_.pipe.unsettled = false;
    EXPECT_EQ(camera::send_container(camera_.link, buffer.data(), 12), 1);
    vcam::push_response(*device_, ptp::rc_ok, 1);
    EXPECT_EQ(camera::receive_transfer(camera_.link, buffer.data(), &transferred), 1);
    EXPECT_EQ(transferred, 12);
    EXPECT_FALSE(camera_.pipe.unsettled);
}

// ---- Against the PTP camera model ---------------------------------------------------

TEST_F(SessionTest, SessionLeftOpenIsClosed) {
    ASSERT_NO_FATAL_FAILURE(open(vcam::Behaviour::ptp_camera));
    vcam::ptp_set_session(*device_, 7);
    ASSERT_TRUE(vcam::ptp_session_open(*device_));

    camera_.pipe.next_transaction = 0;
    camera::reset_camera_session(camera_.link);

    EXPECT_FALSE(vcam::ptp_session_open(*device_));
    EXPECT_EQ(vcam::in_transfer_count(*device_), 1);
}

TEST_F(SessionTest, NoSessionErrorIsReadAndIgnored) {
    ASSERT_NO_FATAL_FAILURE(open(vcam::Behaviour::ptp_camera));
    camera_.pipe.next_transaction = 0;
    camera::reset_camera_session(camera_.link);
    EXPECT_EQ(vcam::out_transfers(*device_), std::vector<Bytes>{close_session_0});
    EXPECT_EQ(vcam::in_transfer_count(*device_), 1);

    // The camera's SessionNotOpen was consumed: the next exchange is in step.
    Bytes open_session = vcam::container(vcam::container_command, ptp::op_open_session, 0, {1});
    ASSERT_EQ(camera::send_container(camera_.link, open_session.data(),
                                     static_cast<int>(open_session.size())),
              1);
    int result = 0;
    Bytes reply = receive_start(&result);
    ASSERT_EQ(result, 1);
    vcam::ParsedContainer parsed{};
    ASSERT_TRUE(vcam::parse_container(reply, &parsed));
    EXPECT_EQ(parsed.type, vcam::container_response);
    EXPECT_EQ(parsed.code, ptp::rc_ok);
    EXPECT_TRUE(vcam::ptp_session_open(*device_));
}

TEST_F(SessionTest, ManyExchangesStayInStep) {
    constexpr int exchanges = 1000;
    ASSERT_NO_FATAL_FAILURE(open(vcam::Behaviour::ptp_camera));
    camera_.pipe.next_transaction = 0;
    for (int i = 0; i < exchanges; ++i) {
        camera::reset_camera_session(camera_.link);
    }
    EXPECT_EQ(camera_.pipe.next_transaction, exchanges);
    EXPECT_EQ(vcam::out_transfers(*device_).size(), static_cast<size_t>(exchanges));
    EXPECT_EQ(vcam::in_transfer_count(*device_), exchanges);
}

// ---- Transfer rules ---------------------------------------------------------------

TEST_F(SessionTest, SendIsOneTransferOfTheWholeContainer) {
    ASSERT_NO_FATAL_FAILURE(open());
    Bytes payload(100000);
    for (size_t i = 0; i < payload.size(); ++i) {
        payload[i] = static_cast<uint8_t>(i * 7);
    }
    Bytes block = vcam::data_container(0x100D, 5, payload);
    EXPECT_EQ(camera::send_container(camera_.link, block.data(), static_cast<int>(block.size())), 1);
    EXPECT_EQ(vcam::out_transfers(*device_), std::vector<Bytes>{block});
}

TEST_F(SessionTest, LongContainerArrivesOverSeveralReceives) {
    ASSERT_NO_FATAL_FAILURE(open());
    Bytes payload(20000);
    for (size_t i = 0; i < payload.size(); ++i) {
        payload[i] = static_cast<uint8_t>(i);
    }
    Bytes block = vcam::data_container(0x1009, 3, payload);
    vcam::push_container(*device_, block);

    int result = 0;
    Bytes first = receive_start(&result);
    ASSERT_EQ(result, 1);
    ASSERT_EQ(first.size(), static_cast<size_t>(camera::bulk_receive_size));
    camera::ContainerHeader header = camera::get_container_header(first.data());
    EXPECT_EQ(header.length, static_cast<uint32_t>(block.size()));
    EXPECT_EQ(header.type, camera::container_data);
    EXPECT_EQ(header.code, 0x1009);
    EXPECT_EQ(header.transaction_id, 3);
    Bytes rest = receive_one(&result);
    ASSERT_EQ(result, 1);
    first.insert(first.end(), rest.begin(), rest.end());
    EXPECT_EQ(first, block);
}

// A container of whole receives ends with a zero-length packet, which a
// plain receive reports as success with 0 bytes and the start-of-container
// rule passes over.
TEST_F(SessionTest, ContainerOfWholeReceivesEndsWithZeroLengthPacket) {
    ASSERT_NO_FATAL_FAILURE(open());
    Bytes block = vcam::data_container(0x1009, 4, Bytes(2 * camera::bulk_receive_size - 12, 0x5A));
    vcam::push_container(*device_, block);

    int result = 0;
    EXPECT_EQ(receive_start(&result).size(), static_cast<size_t>(camera::bulk_receive_size));
    EXPECT_EQ(receive_one(&result).size(), static_cast<size_t>(camera::bulk_receive_size));
    EXPECT_EQ(result, 1);
    EXPECT_TRUE(receive_one(&result).empty());
    EXPECT_EQ(result, 1) << "a zero-length packet is a successful transfer";
    expect_marker_next();
}

// Zero-length packets are passed over up to a bound; one more ends the
// receive as a failure, so a camera stuck sending them cannot hold the
// server thread for ever.
struct ZeroLengthCase {
    const char* name;
    int zero_length_packets;
    int result;
};

// Names the case in test listings instead of its bytes.
void PrintTo(const ZeroLengthCase& c, std::ostream* out) { *out << c.name; }

class ZeroLengthTest : public SessionTest, public ::testing::WithParamInterface<ZeroLengthCase> {};

TEST_P(ZeroLengthTest, PassedOverUpToTheBound) {
    const ZeroLengthCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(open());
    for (int i = 0; i < c.zero_length_packets; ++i) {
        vcam::push_zero_length(*device_);
    }
    Bytes reply = vcam::container(vcam::container_response, ptp::rc_ok, 0);
    vcam::push_container(*device_, reply);

    int result = -1;
    Bytes start = receive_start(&result);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(vcam::in_transfer_count(*device_), camera::max_zero_length_packets + 1);
    if (c.result == 1) {
        EXPECT_EQ(start, reply);
    } else {
        EXPECT_EQ(receive_start(&result), reply) << "the reply is still in the pipe";
    }
}

const ZeroLengthCase zero_length_cases[] = {
    {"AtTheBound", camera::max_zero_length_packets, 1},
    {"OneOverTheBound", camera::max_zero_length_packets + 1, 0},
};

INSTANTIATE_TEST_SUITE_P(ZeroLength, ZeroLengthTest, ::testing::ValuesIn(zero_length_cases),
                         [](const auto& info) { return std::string(info.param.name); });

struct ReceiveFailureCase {
    const char* name;
    vcam::Fault fault;
};

// Names the case in test listings instead of its bytes.
void PrintTo(const ReceiveFailureCase& c, std::ostream* out) { *out << c.name; }

class ReceiveFailureTest : public SessionTest,
                           public ::testing::WithParamInterface<ReceiveFailureCase> {};

TEST_P(ReceiveFailureTest, AnyLibraryErrorIsAFailure) {
    ASSERT_NO_FATAL_FAILURE(open());
    vcam::push_zero_length(*device_);
    vcam::push_fault(*device_, GetParam().fault);
    int result = 1;
    EXPECT_TRUE(receive_start(&result).empty());
    EXPECT_EQ(result, 0);
    EXPECT_EQ(vcam::in_transfer_count(*device_), 1);
}

const ReceiveFailureCase receive_failure_cases[] = {
    {"IoError", vcam::Fault::io},
    {"Stall", vcam::Fault::stall},
    {"CameraPulledOut", vcam::Fault::vanished},
};

INSTANTIATE_TEST_SUITE_P(Receives, ReceiveFailureTest, ::testing::ValuesIn(receive_failure_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Containers on a packet boundary ---------------------------------------------

// A camera reads an OUT container until a short packet, as its firmware
// does: a container whose length is a multiple of the endpoint's packet
// size is followed by a zero-length packet, one of any other length is not,
// and the camera answers both. Without that packet the camera waits, and
// the reply's receive times out.
struct PacketSizeCase {
    const char* name;
    uint16_t packet_size;  // wMaxPacketSize of both bulk endpoints
};

void PrintTo(const PacketSizeCase& c, std::ostream* out) { *out << c.name; }

class PacketBoundaryTest : public CameraTest,
                           public ::testing::WithParamInterface<PacketSizeCase> {};

TEST_P(PacketBoundaryTest, ContainerOnAPacketBoundaryIsEndedByAZeroLengthPacket) {
    const uint16_t packet = GetParam().packet_size;
    auto device = vcam::make_device(
        layout_of({interface_of(0, vcam::class_still_image,
                                {{vcam::still_image_bulk_in, vcam::endpoint_bulk, packet},
                                 {vcam::still_image_bulk_out, vcam::endpoint_bulk, packet},
                                 interrupt_in(vcam::still_image_interrupt_in)})}),
        vcam::Behaviour::ptp_camera);
    ASSERT_NO_FATAL_FAILURE(attach({device}));
    HeldCamera camera;
    ASSERT_EQ(camera.open(), 1);
    EXPECT_EQ(camera.link.bulk_out_packet_size, packet);

    uint32_t tid = 0;
    // Sends the containers, then receives the reply: its code, or 0 when no
    // reply came.
    auto exchange = [&](std::vector<Bytes> containers) -> uint16_t {
        for (Bytes& c : containers) {
            EXPECT_EQ(camera::send_container(camera.link, c.data(), static_cast<int>(c.size())), 1);
        }
        Bytes reply(camera::bulk_receive_size);
        int transferred = 0;
        if (camera::receive_container_start(camera.link, reply.data(), &transferred) != 1) {
            return 0;
        }
        reply.resize(static_cast<size_t>(transferred));
        vcam::ParsedContainer response;
        EXPECT_TRUE(vcam::parse_container(reply, &response));
        EXPECT_EQ(response.type, vcam::container_response);
        EXPECT_EQ(response.transaction_id, tid);
        return response.code;
    };
    ASSERT_EQ(exchange({vcam::container(vcam::container_command, ptp::op_open_session, tid, {1})}),
              ptp::rc_ok);

    struct Case {
        bool data_block;  // else a command block of that length
        size_t length;
    };
    const Case cases[] = {
        {true, 4u * packet - 1}, {true, 4u * packet}, {true, 4u * packet + 1},
        {false, packet - 4u},    {false, packet},     {false, packet + 4u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE((c.data_block ? "data block of " : "command block of ") +
                     std::to_string(c.length) + " bytes");
        ++tid;
        const size_t out_before = vcam::out_transfers(*device).size();
        std::vector<Bytes> sent;
        if (c.data_block) {
            // An object info padded to the length: the camera reads what it
            // needs of it.
            Bytes info = vcam::ptp_make_object_info("BOUNDARY.JPG", 0);
            ASSERT_LE(info.size() + 12, c.length);
            info.resize(c.length - 12, 0);
            sent = {vcam::container(vcam::container_command, ptp::op_send_object_info, tid,
                                    {vcam::ptp_storage_id, 0}),
                    vcam::data_container(ptp::op_send_object_info, tid, info)};
        } else {
            // GetNumObjects of every storage, padded with parameters the
            // camera does not read.
            std::vector<uint32_t> params((c.length - 12) / 4, 0);
            params[0] = 0xFFFFFFFF;
            sent = {vcam::container(vcam::container_command, ptp::op_get_num_objects, tid, params)};
        }
        EXPECT_EQ(exchange(sent), ptp::rc_ok) << "the camera waits for the container's end";
        std::vector<Bytes> expected = sent;
        if (c.length % packet == 0) {
            expected.push_back({});
        }
        const std::vector<Bytes> out = vcam::out_transfers(*device);
        EXPECT_EQ(std::vector<Bytes>(out.begin() + static_cast<std::ptrdiff_t>(out_before), out.end()),
                  expected);
    }
}

const PacketSizeCase packet_size_cases[] = {
    {"FullSpeed64", 64},
    {"HighSpeed512", 512},
    {"SuperSpeed1024", 1024},
};

INSTANTIATE_TEST_SUITE_P(PacketSizes, PacketBoundaryTest, ::testing::ValuesIn(packet_size_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Container header -----------------------------------------------------------

TEST(ContainerHeaderTest, WrittenAndReadLittleEndian) {
    uint8_t buffer[camera::container_header_size] = {};
    camera::put_container_header(buffer, 20, camera::container_command, 0x1009, 5);
    EXPECT_EQ(Bytes(buffer, buffer + sizeof buffer),
              (Bytes{0x14, 0x00, 0x00, 0x00, 0x01, 0x00, 0x09, 0x10, 0x05, 0x00, 0x00, 0x00}));

    const uint8_t long_block[] = {0x00, 0x00, 0x00, 0x80, 0x02, 0x00, 0x09, 0x10, 0x78, 0x56, 0x34, 0x12};
    camera::ContainerHeader header = camera::get_container_header(long_block);
    EXPECT_EQ(header.length, 0x80000000u) << "lengths of 2^31 and above are legal";
    EXPECT_EQ(header.type, camera::container_data);
    EXPECT_EQ(header.code, 0x1009);
    EXPECT_EQ(header.transaction_id, 0x12345678);
}

}  // namespace
}  // namespace camera_test
