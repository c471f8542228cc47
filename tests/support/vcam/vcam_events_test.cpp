// The camera's event pipe as libusb's asynchronous interrupt transfers see
// it, through each attachment (the real libusb over umockdev, and the
// test-only libusb): a transfer waits until the camera queues an event, takes
// it packet by packet, can be cancelled while it waits, and stalls until
// CLEAR_HALT; the capture's events follow its response. Completions are
// awaited as a server's event loop waits: poll() on libusb's descriptors,
// then event handling without a wait.
#include <gtest/gtest.h>
#include <libusb.h>
#include <poll.h>

#include <chrono>
#include <memory>
#include <vector>

#include "vcam/bus.h"
#include "vcam/vcam.h"

namespace {

constexpr uint8_t interrupt_in = vcam::still_image_interrupt_in;
constexpr uint8_t bulk_in = vcam::still_image_bulk_in;
constexpr uint8_t bulk_out = vcam::still_image_bulk_out;
// The still-image layout's interrupt endpoint sends 8-byte packets.
constexpr int event_packet = 8;
constexpr int room = 64;  // a transfer that takes a whole event
// Bounds a hang only.
constexpr auto answer_limit = std::chrono::seconds(10);
// How long a transfer that must stay pending is watched.
constexpr auto pending_watch = std::chrono::milliseconds(300);

struct Completion {
    int done = 0;  // libusb's completed flag
    int status = -1;
    std::vector<uint8_t> bytes;
};

void LIBUSB_CALL on_done(libusb_transfer* transfer) {
    auto* completion = static_cast<Completion*>(transfer->user_data);
    completion->done = 1;
    completion->status = transfer->status;
    completion->bytes.assign(transfer->buffer, transfer->buffer + transfer->actual_length);
}

class EventPipe : public testing::Test {
protected:
    void SetUp() override {
        camera_ = vcam::make_device(vcam::still_image_layout(), vcam::Behaviour::ptp_camera);
        ASSERT_TRUE(vcam::attach_bus({camera_}));
        attached_ = true;
        ASSERT_EQ(libusb_init(&context_), LIBUSB_SUCCESS);
        libusb_device** list = nullptr;
        ASSERT_EQ(libusb_get_device_list(context_, &list), 1);
        int opened = libusb_open(list[0], &handle_);
        libusb_free_device_list(list, 1);
        ASSERT_EQ(opened, LIBUSB_SUCCESS);
        ASSERT_EQ(libusb_claim_interface(handle_, 0), LIBUSB_SUCCESS);
        transfer_ = libusb_alloc_transfer(0);
        ASSERT_NE(transfer_, nullptr);
    }

    void TearDown() override {
        if (transfer_ != nullptr) {
            if (submitted_ && !completion_.done) {
                libusb_cancel_transfer(transfer_);
                wait(answer_limit);
            }
            libusb_free_transfer(transfer_);
        }
        if (handle_ != nullptr) {
            libusb_release_interface(handle_, 0);
            libusb_close(handle_);
        }
        if (context_ != nullptr) {
            libusb_exit(context_);
        }
        if (attached_) {
            vcam::detach_bus();
        }
    }

    // One interrupt IN transfer of length bytes, with no time-out of its own.
    void submit(int length) {
        completion_ = Completion{};
        buffer_.assign(static_cast<size_t>(length), 0xEE);
        libusb_fill_interrupt_transfer(transfer_, handle_, interrupt_in, buffer_.data(), length, on_done,
                                       &completion_, 0);
        ASSERT_EQ(libusb_submit_transfer(transfer_), LIBUSB_SUCCESS);
        submitted_ = true;
    }

    // Runs libusb's events until the transfer completes or limit passes.
    bool wait(std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!completion_.done && std::chrono::steady_clock::now() < end) {
            const libusb_pollfd** fds = libusb_get_pollfds(context_);
            EXPECT_NE(fds, nullptr);
            if (fds == nullptr) {
                return false;
            }
            std::vector<pollfd> polled;
            for (const libusb_pollfd** fd = fds; *fd != nullptr; ++fd) {
                polled.push_back({(*fd)->fd, (*fd)->events, 0});
            }
            libusb_free_pollfds(fds);
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            // Only a readable descriptor leads to event handling: a completion
            // that no descriptor tells of would never reach a server's loop.
            if (poll(polled.data(), polled.size(), static_cast<int>(left.count()) + 1) <= 0) {
                continue;
            }
            timeval none{0, 0};
            libusb_handle_events_timeout_completed(context_, &none, &completion_.done);
        }
        return completion_.done != 0;
    }

    // A transfer of length bytes, awaited; its status and bytes.
    Completion take(int length) {
        submit(length);
        EXPECT_TRUE(wait(answer_limit)) << "no answer";
        return completion_;
    }

    // A whole container on the bulk pipes: sent, then one receive of it.
    void command(uint16_t code, uint32_t tid, const std::vector<uint32_t>& params) {
        std::vector<uint8_t> bytes = vcam::container(vcam::container_command, code, tid, params);
        int sent = 0;
        ASSERT_EQ(libusb_bulk_transfer(handle_, bulk_out, bytes.data(), static_cast<int>(bytes.size()), &sent,
                                       1000),
                  LIBUSB_SUCCESS);
    }
    std::vector<uint8_t> receive() {
        std::vector<uint8_t> bytes(512);
        int got = 0;
        EXPECT_EQ(libusb_bulk_transfer(handle_, bulk_in, bytes.data(), static_cast<int>(bytes.size()), &got,
                                       1000),
                  LIBUSB_SUCCESS);
        bytes.resize(static_cast<size_t>(got));
        return bytes;
    }

    std::shared_ptr<vcam::Device> camera_;
    bool attached_ = false;
    libusb_context* context_ = nullptr;
    libusb_device_handle* handle_ = nullptr;
    libusb_transfer* transfer_ = nullptr;
    bool submitted_ = false;
    std::vector<uint8_t> buffer_;
    Completion completion_;
};

TEST_F(EventPipe, TransferWaitsForAnEventThenTakesItPacketByPacket) {
    submit(event_packet);
    EXPECT_FALSE(wait(pending_watch)) << "answered with nothing queued, status " << completion_.status;
    vcam::push_event(*camera_, vcam::ptp_event_object_added, 0, {42});
    ASSERT_TRUE(wait(answer_limit));
    std::vector<uint8_t> joined = completion_.bytes;
    EXPECT_EQ(completion_.status, LIBUSB_TRANSFER_COMPLETED);
    for (int expected : {8, 0}) {  // the rest, then the zero-length packet
        Completion next = take(event_packet);
        EXPECT_EQ(next.status, LIBUSB_TRANSFER_COMPLETED);
        EXPECT_EQ(static_cast<int>(next.bytes.size()), expected);
        joined.insert(joined.end(), next.bytes.begin(), next.bytes.end());
    }
    EXPECT_EQ(joined, vcam::container(vcam::container_event, vcam::ptp_event_object_added, 0, {42}));

    vcam::push_event(*camera_, vcam::ptp_event_capture_complete, 9);
    EXPECT_EQ(take(room).bytes, vcam::container(vcam::container_event, vcam::ptp_event_capture_complete, 9));
    EXPECT_EQ(vcam::events_pending(*camera_), 0u);
    EXPECT_EQ(vcam::interrupt_request_count(*camera_), 4);
}

TEST_F(EventPipe, CancelledWaitingTransferComesBackCancelledAndTakesNothing) {
    submit(room);
    EXPECT_FALSE(wait(pending_watch));
    ASSERT_EQ(libusb_cancel_transfer(transfer_), LIBUSB_SUCCESS);
    ASSERT_TRUE(wait(answer_limit));
    EXPECT_EQ(completion_.status, LIBUSB_TRANSFER_CANCELLED);
    EXPECT_EQ(vcam::interrupt_cancel_count(*camera_), 1);
    vcam::push_event(*camera_, vcam::ptp_event_object_added, 0, {7});
    EXPECT_EQ(take(room).bytes, vcam::container(vcam::container_event, vcam::ptp_event_object_added, 0, {7}));
}

TEST_F(EventPipe, StallHaltsTheEndpointUntilClearHalt) {
    vcam::push_interrupt_fault(*camera_, vcam::Fault::stall);
    vcam::push_event(*camera_, vcam::ptp_event_object_added, 0, {7});
    EXPECT_EQ(take(room).status, LIBUSB_TRANSFER_STALL);
    EXPECT_EQ(take(room).status, LIBUSB_TRANSFER_STALL);
    ASSERT_EQ(libusb_clear_halt(handle_, interrupt_in), LIBUSB_SUCCESS);
    Completion after = take(room);
    EXPECT_EQ(after.status, LIBUSB_TRANSFER_COMPLETED);
    EXPECT_EQ(after.bytes, vcam::container(vcam::container_event, vcam::ptp_event_object_added, 0, {7}));
}

TEST_F(EventPipe, CaptureEventsArriveAfterItsResponseOnAWaitingTransfer) {
    command(ptp::op_open_session, 0, {1});
    EXPECT_EQ(receive(), vcam::container(vcam::container_response, ptp::rc_ok, 0));
    submit(room);
    command(ptp::op_initiate_capture, 1, {0, 0});
    EXPECT_EQ(receive(), vcam::container(vcam::container_response, ptp::rc_ok, 1));
    ASSERT_TRUE(wait(answer_limit));
    const uint32_t handle = vcam::ptp_initial_object_count + 1;
    EXPECT_EQ(completion_.bytes,
              vcam::container(vcam::container_event, vcam::ptp_event_object_added, 0, {handle}));
    EXPECT_EQ(take(room).bytes, vcam::container(vcam::container_event, vcam::ptp_event_capture_complete, 1));
}

}  // namespace
