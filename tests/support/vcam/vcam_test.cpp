// The virtual camera itself: every camera test relies on its pipes, its PTP
// model and its descriptors being those of a real camera, so they are
// checked here on their own, the descriptors through the fake libusb.
#include <gtest/gtest.h>
#include <libusb.h>

#include <cerrno>
#include <algorithm>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "fake_libusb/fake_libusb.h"
#include "vcam/bus.h"
#include "vcam/vcam.h"

namespace {

// Plays the USB host against a virtual camera made afresh for each test, calling the vcam
// functions directly and, further down, through libusb calls. Most tests follow one path: queue a
// reply or a fault, or send a command on the OUT pipe, then poll the IN pipe through request() and
// compare lengths, bytes and counters. A reply must be queued before it is asked for, since a
// request with nothing to take comes back not ready instead of blocking. A device keeps its state
// between calls, so the order of calls inside a test is part of what it checks. exchange() builds
// whole PTP transactions on that polling, and the FakeUsb fixture balances the reference counts of
// the libusb layer.
constexpr uint8_t bulk_in = vcam::still_image_bulk_in;
constexpr uint8_t bulk_out = vcam::still_image_bulk_out;
constexpr uint8_t interrupt_in = vcam::still_image_interrupt_in;
// 32 packets of 512 bytes, so a container of exactly this length fills the request before its
// closing zero-length packet, which then needs a request of its own.
constexpr int receive_size = 16384;
// Enough requests for the largest object in 16384-byte pieces, with room.
constexpr int request_limit = 1000;

// Multiplying by 7 makes neighbouring bytes differ, and different seeds give different data. The
// sequence repeats after 256 bytes: offset 256 gives 1792 + seed, whose low byte is seed again.
// Bytes displaced by a multiple of 256 therefore compare equal, which is why tests check lengths
// beside the content.
std::vector<uint8_t> pattern(size_t size, uint32_t seed) {
    std::vector<uint8_t> out(size);
    for (size_t i = 0; i < size; ++i) {
        out[i] = static_cast<uint8_t>((i * 7 + seed) & 0xFF);
    }
    return out;
}

// There is no bounds check: the caller must know that at + 2 bytes exist. For the bytes 0x19, 0x20
// the result is 0x2019.
uint32_t le16(const std::vector<uint8_t>& b, size_t at) { return b[at] | (b[at + 1] << 8); }

// le16 returns an unsigned 32-bit value, so shifting the upper half left by 16 cannot run into a
// sign bit, even for 0xFFFFFFFF. Four bytes must exist from at onwards.
uint32_t le32(const std::vector<uint8_t>& b, size_t at) { return le16(b, at) | (le16(b, at + 2) << 16); }

// Bytes are empty for a request that is still waiting, for one that failed and for a zero-length
// packet alike. A test that must tell these apart has to look at result.ready, result.fault and
// result.length.
struct Request {
    vcam::InResult result;
    std::vector<uint8_t> bytes;
};

// One poll of an IN endpoint. The buffer starts as 0xEE so that bytes counted in the length but
// not written would show in a comparison. Afterwards it is cut to the reported length, or to
// nothing when the request is not ready or failed, so leftovers of the fill are not mistaken for
// data. Calling it again after a not-ready answer continues the same waiting request and does not
// use up what is queued.
Request request(vcam::Device& device, int capacity, uint8_t endpoint = bulk_in) {
    Request r;
    r.bytes.assign(static_cast<size_t>(capacity), 0xEE);
    r.result = vcam::handle_in(device, endpoint, r.bytes.data(), capacity);
    r.bytes.resize(r.result.ready && r.result.fault == vcam::Fault::none ? r.result.length : 0);
    return r;
}

// One way to cut a container into requests. container_length counts the 12-byte header, so it must
// be at least 12: the tests subtract 12 to get the payload size, and a smaller value would wrap
// around.
struct PacketCase {
    size_t container_length;
    int capacity;
    std::vector<int> requests;  // lengths of the IN requests the containers take
};

// IN requests of c.capacity, each of the length c.requests names, all
// completed without fault; their bytes joined.
void take_requests(vcam::Device& device, const PacketCase& c, std::vector<uint8_t>* joined) {
    // The ASSERT macros leave only this function, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop as well. Bytes are appended to joined, which the caller
    // supplies empty. A length of 0 in the list demands a completed zero-length request, which is
    // different from one that is not ready.
    for (int expected : c.requests) {
        Request r = request(device, c.capacity);
        ASSERT_TRUE(r.result.ready);
        ASSERT_EQ(r.result.fault, vcam::Fault::none);
        EXPECT_EQ(r.result.length, expected);
        joined->insert(joined->end(), r.bytes.begin(), r.bytes.end());
    }
}

// A device that answers nothing by itself: commands sent to it are recorded, and its IN pipes hold
// just what the test pushes.
std::shared_ptr<vcam::Device> scripted() {
    return vcam::make_device(vcam::still_image_layout(), vcam::Behaviour::scripted);
}

// The same layout with the PTP model behind the OUT pipe, so that sending a command queues the
// model's reply, after the data phase if the operation has one.
std::shared_ptr<vcam::Device> camera() {
    return vcam::make_device(vcam::still_image_layout(), vcam::Behaviour::ptp_camera);
}

// ---- Packets and transfers ------------------------------------------------

TEST(VcamPipe, ContainersEndWithShortOrZeroLengthPacketAndNeverMerge) {
    // The edges lie at multiples of 512 and at the request size. 512 bytes in a request of 16384
    // end through the zero-length packet inside that request, giving {512}. 512 bytes in a request
    // of 512 fill it first, so the zero-length packet completes a second one, giving {512, 0}.
    // 40000 is 2 * 16384 + 7232, and 7232 ends in a short packet of 64 bytes, so no zero-length
    // packet follows.
    const PacketCase cases[] = {
        {12, receive_size, {12}},
        {500, receive_size, {500}},  // the response behind it would fit, yet stays apart
        {511, receive_size, {511}},
        {512, receive_size, {512}},  // the zero-length packet ends this request
        {513, receive_size, {513}},
        {512, 512, {512, 0}},        // a full request: the zero-length packet comes alone
        {1024, 512, {512, 512, 0}},
        {16383, receive_size, {16383}},
        {16384, receive_size, {16384, 0}},
        {16385, receive_size, {16384, 1}},
        {32768, receive_size, {16384, 16384, 0}},
        {40000, receive_size, {16384, 16384, 7232}},
    };
    for (const PacketCase& c : cases) {
        SCOPED_TRACE("container " + std::to_string(c.container_length) + ", requests of " +
                     std::to_string(c.capacity));
        auto device = scripted();
        // data_container puts 12 bytes of header in front, so the payload is 12 shorter than the
        // wanted total. A case of 12 gives an empty payload and a container of header alone.
        std::vector<uint8_t> data = vcam::data_container(0x1009, 3, pattern(c.container_length - 12, 1));
        std::vector<uint8_t> response = vcam::container(vcam::container_response, ptp::rc_ok, 3);
        vcam::push_container(*device, data);
        vcam::push_container(*device, response);
        std::vector<uint8_t> joined;
        ASSERT_NO_FATAL_FAILURE(take_requests(*device, c, &joined));
        EXPECT_EQ(joined, data);
        // The 12-byte response fits in every capacity used here and must arrive as one request of
        // its own, even where the data before it left plenty of room.
        Request last = request(*device, c.capacity);
        EXPECT_EQ(last.bytes, response);
        EXPECT_FALSE(request(*device, c.capacity).result.ready);  // nothing more
        // The counter includes zero-length completions but not the unanswered poll just before.
        // For 1024 bytes in requests of 512 that makes {512, 512, 0} plus the response, which is
        // 4.
        EXPECT_EQ(vcam::in_transfer_count(*device), static_cast<int>(c.requests.size()) + 1);
    }
}

// Without its zero-length packet, a container of whole packets does not end
// the request that takes its last packet: that request runs on into the
// next container, and waits while nothing follows.
TEST(VcamPipe, ContainerWithoutItsZeroLengthPacketRunsIntoTheNextContainer) {
    // The response adds 12 bytes to whichever request is still open: 512 + 12 = 524 in one request
    // of 16384. In the fourth case 16896 bytes are 33 whole packets and the request of 17408 has
    // room for 34, so it runs on and ends with 16896 + 12. Where the container fills its last
    // request exactly, the request is complete and the response stands alone.
    const PacketCase cases[] = {
        {512, receive_size, {524}},          // the response ends the request
        {1024, 512, {512, 512, 12}},          // full requests: the response comes alone
        {16384, receive_size, {16384, 12}},
        {16384 + 512, 16384 + 1024, {16384 + 524}},
        {511, receive_size, {511, 12}},       // a short packet ends it as ever
    };
    for (const PacketCase& c : cases) {
        SCOPED_TRACE("container " + std::to_string(c.container_length) + ", requests of " +
                     std::to_string(c.capacity));
        auto device = scripted();
        std::vector<uint8_t> data =
            vcam::data_container(0x1009, 3, pattern(c.container_length - 12, 1));
        std::vector<uint8_t> response = vcam::container(vcam::container_response, ptp::rc_ok, 3);
        vcam::push_container_without_zlp(*device, data);
        // Only the first and fourth cases meet this condition. In the others the early poll would
        // complete at once and take data out of the pipe, which would spoil the lengths checked
        // below.
        if (c.container_length % 512 == 0 && c.capacity > static_cast<int>(c.container_length)) {
            // Nothing behind it yet: the request waits for more packets.
            EXPECT_FALSE(request(*device, c.capacity).result.ready);
        }
        // The response is queued only after the early poll, to show that the waiting request had
        // kept the packets already in the pipe and goes on from them.
        vcam::push_container(*device, response);
        std::vector<uint8_t> joined;
        ASSERT_NO_FATAL_FAILURE(take_requests(*device, c, &joined));
        std::vector<uint8_t> both = data;
        both.insert(both.end(), response.begin(), response.end());
        EXPECT_EQ(joined, both);
        EXPECT_FALSE(request(*device, c.capacity).result.ready);  // nothing more
    }
}

// push_transfer, unlike push_container, keeps its own boundary: the end of the pushed bytes ends
// the request whatever their length. That lets a script state exactly what one request returns.
TEST(VcamPipe, PushedTransferCompletesExactlyOneRequest) {
    auto device = scripted();
    std::vector<uint8_t> aligned = pattern(1024, 2);  // a multiple of 512: still no ZLP of its own
    std::vector<uint8_t> tiny = {1, 2, 3, 4, 5};
    vcam::push_transfer(*device, aligned);
    vcam::push_transfer(*device, tiny);
    vcam::push_zero_length(*device);
    vcam::push_transfer(*device, pattern(20000, 3));
    EXPECT_EQ(request(*device, receive_size).bytes, aligned);
    EXPECT_EQ(request(*device, receive_size).bytes, tiny);
    Request zlp = request(*device, receive_size);
    EXPECT_TRUE(zlp.result.ready);
    // Checked through the result, since empty bytes alone would also fit a request that was not
    // answered.
    EXPECT_EQ(zlp.result.length, 0);
    // Larger than the request: the rest completes the next one.
    EXPECT_EQ(request(*device, receive_size).result.length, 16384);
    EXPECT_EQ(request(*device, receive_size).result.length, 20000 - 16384);
    // Three pushes of one request each and the 20000 bytes in two, 16384 and 3616, make five
    // completions.
    EXPECT_EQ(vcam::in_transfer_count(*device), 5);
}

// A queued fault takes a place in the pipe like a transfer does and fails the request that reaches
// it, without harming what lies behind it.
TEST(VcamPipe, InFaultsHitTheNextRequestInOrder) {
    const vcam::Fault one_shot[] = {vcam::Fault::io, vcam::Fault::stall};
    for (vcam::Fault fault : one_shot) {
        SCOPED_TRACE(static_cast<int>(fault));
        auto device = scripted();
        vcam::push_fault(*device, fault);
        vcam::push_transfer(*device, {9});
        Request failed = request(*device, receive_size);
        EXPECT_TRUE(failed.result.ready);
        EXPECT_EQ(failed.result.fault, fault);
        // An I/O error is used up by one request. A stall is different: further requests fail the
        // same way until the halt is cleared, and the clear must name this endpoint.
        if (fault == vcam::Fault::stall) {
            // A stalled endpoint stays halted until the host clears it.
            EXPECT_EQ(request(*device, receive_size).result.fault, vcam::Fault::stall);
            EXPECT_EQ(vcam::device_clear_halt(*device, bulk_in), 0);
        }
        EXPECT_EQ(request(*device, receive_size).bytes, std::vector<uint8_t>{9});
        // A test can therefore aim fail_in by this counter without adding up earlier failures.
        EXPECT_EQ(vcam::in_transfer_count(*device), 1);  // failures are not counted
    }

    // A time-out keeps the request pending until it is cancelled; only then
    // does what follows come.
    auto device = scripted();
    vcam::push_fault(*device, vcam::Fault::timeout);
    vcam::push_transfer(*device, {7});
    // Polling twice shows that asking again does not use up the time-out entry. The entry leaves
    // the pipe with the cancel, as when a host gives up on a transfer.
    EXPECT_FALSE(request(*device, receive_size).result.ready);
    EXPECT_FALSE(request(*device, receive_size).result.ready);
    vcam::cancel_in(*device, bulk_in);
    EXPECT_EQ(request(*device, receive_size).bytes, std::vector<uint8_t>{7});
    // The last request has completed, so this cancel finds nothing waiting. If it removed the head
    // of the pipe regardless, later data would vanish.
    vcam::cancel_in(*device, bulk_in);  // nothing pending: nothing used up
    vcam::push_transfer(*device, {8});
    EXPECT_EQ(request(*device, receive_size).bytes, std::vector<uint8_t>{8});
}

// A real pipe: what the camera queued survives claim, release and close;
// a stall holds until CLEAR_HALT of that endpoint only (a power cycle too);
// a late reply lets the waiting request time out, then waits in the pipe.
TEST(VcamPipe, KeepsWhatItQueuedStallsUntilClearedAndRepliesLate) {
    auto device = scripted();
    // Queued before the device is opened at all, then carried through a whole open, claim, release
    // and close cycle. The host that reads it is thus not the one that was there when it was
    // queued.
    vcam::push_response(*device, ptp::rc_ok, 7);
    ASSERT_EQ(vcam::device_open(*device), 0);
    ASSERT_EQ(vcam::device_claim(*device, 0), 0);
    ASSERT_EQ(vcam::device_release(*device, 0), 0);
    vcam::device_close(*device);
    ASSERT_EQ(vcam::device_open(*device), 0);
    ASSERT_EQ(vcam::device_claim(*device, 0), 0);
    EXPECT_EQ(request(*device, receive_size).bytes, vcam::container(vcam::container_response, ptp::rc_ok, 7));

    // The index is that of the next transfer to complete, taken from the running count so that it
    // stays right whatever was read before. The stall strikes in front of response 8 and does not
    // consume it, so the same response is read after the clear.
    vcam::fail_in(*device, vcam::in_transfer_count(*device), vcam::Fault::stall);
    vcam::push_response(*device, ptp::rc_ok, 8);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(request(*device, receive_size).result.fault, vcam::Fault::stall) << i;
    }
    // Another endpoint's halt, and a claim, do not clear it.
    uint8_t byte = 0;
    // The OUT pipe keeps working while bulk IN is halted, because each endpoint has its own halt.
    // The clear of bulk_out that follows must leave bulk IN halted.
    EXPECT_EQ(vcam::handle_out(*device, bulk_out, &byte, 1), vcam::Fault::none);
    EXPECT_EQ(vcam::device_clear_halt(*device, bulk_out), 0);
    EXPECT_EQ(vcam::device_release(*device, 0), 0);
    EXPECT_EQ(vcam::device_claim(*device, 0), 0);
    EXPECT_TRUE(vcam::endpoint_halted(*device, bulk_in));
    EXPECT_EQ(request(*device, receive_size).result.fault, vcam::Fault::stall);
    // This layout has no endpoint 0x05, so the call is refused with EINVAL and changes nothing.
    EXPECT_EQ(vcam::device_clear_halt(*device, 0x05), EINVAL);
    EXPECT_EQ(vcam::device_clear_halt(*device, bulk_in), 0);
    EXPECT_EQ(request(*device, receive_size).bytes, vcam::container(vcam::container_response, ptp::rc_ok, 8));

    // The late marker stands in front of the data and the response. Two polls find the request
    // waiting, the cancel removes the marker, and both containers then follow in order and
    // unmerged.
    vcam::push_late(*device);
    vcam::push_data(*device, ptp::op_get_object, 9, pattern(20, 1));
    vcam::push_response(*device, ptp::rc_ok, 9);
    EXPECT_FALSE(request(*device, receive_size).result.ready);
    EXPECT_FALSE(request(*device, receive_size).result.ready);
    vcam::cancel_in(*device, bulk_in);  // the host's time-out
    EXPECT_EQ(request(*device, receive_size).bytes, vcam::data_container(ptp::op_get_object, 9, pattern(20, 1)));
    EXPECT_EQ(request(*device, receive_size).bytes, vcam::container(vcam::container_response, ptp::rc_ok, 9));

    // A power cycle clears halts along with the pipe.
    vcam::push_fault(*device, vcam::Fault::stall);
    EXPECT_EQ(request(*device, receive_size).result.fault, vcam::Fault::stall);
    // The halt and the pipe's contents go together: afterwards the endpoint is not halted, and a
    // request waits instead of failing.
    vcam::power_cycle(*device);
    EXPECT_FALSE(vcam::endpoint_halted(*device, bulk_in));
    EXPECT_FALSE(request(*device, receive_size).result.ready);
    vcam::device_close(*device);
}

// The model's reply to a slow operation comes after the host's time-out and
// then waits, whole, in front of the replies to later commands.
TEST(VcamPtpModel, LateReplyWaitsInThePipe) {
    auto device = camera();
    // Planned by operation code and, by default, for one reply. The same GetDeviceInfo at the end
    // of the test is answered at once.
    vcam::ptp_late_reply(*device, ptp::op_get_device_info);
    std::vector<uint8_t> info = vcam::container(vcam::container_command, ptp::op_get_device_info, 4);
    std::vector<uint8_t> close = vcam::container(vcam::container_command, ptp::op_close_session, 5);
    ASSERT_EQ(vcam::handle_out(*device, bulk_out, info.data(), static_cast<int>(info.size())), vcam::Fault::none);
    EXPECT_FALSE(request(*device, receive_size).result.ready);
    vcam::cancel_in(*device, bulk_in);
    // The second command goes out before the late reply has been read. The pipe then holds the
    // data for transaction 4, its response, and the response for transaction 5, so a host that
    // reads on meets the older transaction first and must tell them apart by transaction id.
    ASSERT_EQ(vcam::handle_out(*device, bulk_out, close.data(), static_cast<int>(close.size())), vcam::Fault::none);
    vcam::ParsedContainer parsed;
    ASSERT_TRUE(vcam::parse_container(request(*device, receive_size).bytes, &parsed));
    EXPECT_EQ(parsed.type, vcam::container_data);
    EXPECT_EQ(parsed.transaction_id, 4u);
    // The container length includes the 12-byte header, so it is the dataset's size plus 12.
    EXPECT_EQ(parsed.length, vcam::ptp_device_info_dataset().size() + 12);
    EXPECT_EQ(request(*device, receive_size).bytes, vcam::container(vcam::container_response, ptp::rc_ok, 4));
    EXPECT_EQ(request(*device, receive_size).bytes,
              vcam::container(vcam::container_response, ptp::rc_session_not_open, 5));
    // Only the planned number of replies is late.
    ASSERT_EQ(vcam::handle_out(*device, bulk_out, info.data(), static_cast<int>(info.size())), vcam::Fault::none);
    EXPECT_TRUE(request(*device, receive_size).result.ready);
}

TEST(VcamPipe, VanishedDeviceFailsEverythingFromThenOn) {
    auto device = scripted();
    vcam::push_transfer(*device, {1});
    // The disappearance is queued between two transfers. {1} is still delivered, and OUT transfers
    // still work until a request reaches the fault. From there on {2} is out of reach.
    vcam::push_fault(*device, vcam::Fault::vanished);
    vcam::push_transfer(*device, {2});
    uint8_t byte = 0;
    EXPECT_EQ(request(*device, receive_size).bytes, std::vector<uint8_t>{1});
    EXPECT_EQ(vcam::handle_out(*device, bulk_out, &byte, 1), vcam::Fault::none);
    for (int i = 0; i < 3; ++i) {
        Request r = request(*device, receive_size);
        EXPECT_TRUE(r.result.ready);
        EXPECT_EQ(r.result.fault, vcam::Fault::vanished);
    }
    // The same one-byte transfer succeeded above. The record holds that first transfer only,
    // because a refused one is not added.
    EXPECT_EQ(vcam::handle_out(*device, bulk_out, &byte, 1), vcam::Fault::vanished);
    EXPECT_EQ(vcam::device_open(*device), ENODEV);
    EXPECT_EQ(vcam::device_claim(*device, 0), ENODEV);
    // This function returns 0 or 1 for the driver's state, so it gives errors as negative errno
    // values. Open and claim return 0 or a positive errno.
    EXPECT_EQ(vcam::device_driver_active(*device, 0), -ENODEV);
    EXPECT_EQ(vcam::out_transfers(*device).size(), 1u);

    // unplug() takes effect at once, a pending request included.
    auto other = scripted();
    // Leaves a request waiting, so that the next check covers one that was already pending when
    // the device went away.
    EXPECT_FALSE(request(*other, receive_size).result.ready);
    vcam::unplug(*other);
    EXPECT_EQ(request(*other, receive_size).result.fault, vcam::Fault::vanished);
    EXPECT_EQ(vcam::handle_out(*other, bulk_out, &byte, 1), vcam::Fault::vanished);
}

TEST(VcamPipe, OutFaultsByIndexAndRecording) {
    auto device = scripted();
    // Indexes count OUT transfers from 0, failed ones included: the stall planned for index 3 hits
    // i = 3 although transfer 1 had failed before it.
    vcam::fail_out(*device, 1, vcam::Fault::io);
    vcam::fail_out(*device, 3, vcam::Fault::stall);
    vcam::fail_out(*device, 5, vcam::Fault::timeout);
    const vcam::Fault expected[] = {vcam::Fault::none,  vcam::Fault::io,   vcam::Fault::none,
                                    vcam::Fault::stall, vcam::Fault::none, vcam::Fault::timeout};
    std::vector<std::vector<uint8_t>> sent;
    for (int i = 0; i < 6; ++i) {
        // Lengths run from 10 to 15 and the seeds differ, so no two transfers are equal and a
        // wrong or misplaced entry in the record would show.
        std::vector<uint8_t> bytes = pattern(static_cast<size_t>(10 + i), static_cast<uint32_t>(i));
        EXPECT_EQ(vcam::handle_out(*device, bulk_out, bytes.data(), static_cast<int>(bytes.size())),
                  expected[i])
            << "OUT transfer " << i;
        // Only transfers that completed belong in the record: after the six calls it holds numbers
        // 0, 2 and 4.
        if (expected[i] == vcam::Fault::none) {
            sent.push_back(bytes);
        }
        if (expected[i] == vcam::Fault::stall) {
            // Halted until the host clears it.
            EXPECT_TRUE(vcam::endpoint_halted(*device, bulk_out));
            EXPECT_EQ(vcam::device_clear_halt(*device, bulk_out), 0);
        }
    }
    EXPECT_EQ(vcam::out_transfers(*device), sent);
    // Index 6 is the next transfer after the six in the loop. The second attempt fails because of
    // the halt, with no further fault planned, and succeeds only once the halt is cleared.
    vcam::fail_out(*device, 6, vcam::Fault::stall);
    uint8_t stalled[2] = {1, 2};
    EXPECT_EQ(vcam::handle_out(*device, bulk_out, stalled, 2), vcam::Fault::stall);
    EXPECT_EQ(vcam::handle_out(*device, bulk_out, stalled, 2), vcam::Fault::stall);
    EXPECT_EQ(vcam::device_clear_halt(*device, bulk_out), 0);
    EXPECT_EQ(vcam::handle_out(*device, bulk_out, stalled, 2), vcam::Fault::none);
    sent.push_back({1, 2});
    EXPECT_EQ(vcam::out_transfers(*device), sent);

    // Endpoints that carry no bulk OUT/IN data.
    uint8_t byte = 0;
    // Sending to an IN address, or to an address the layout lacks, fails with an I/O error. The
    // interrupt endpoint below does exist, so a request there simply waits, and it must not take
    // the {1} queued on the bulk pipe.
    EXPECT_EQ(vcam::handle_out(*device, bulk_in, &byte, 1), vcam::Fault::io);
    EXPECT_EQ(vcam::handle_out(*device, 0x05, &byte, 1), vcam::Fault::io);
    EXPECT_EQ(request(*device, receive_size, 0x86).result.fault, vcam::Fault::io);
    vcam::push_transfer(*device, {1});
    EXPECT_FALSE(request(*device, receive_size, interrupt_in).result.ready);  // events never come
    EXPECT_EQ(request(*device, receive_size).bytes, std::vector<uint8_t>{1});
}

TEST(VcamPipe, ListenerHearsOfQueuedReplies) {
    // The listener is told that something was queued, not how much. An empty transfer counts, and
    // GetDeviceInfo queues a data container and a response but makes one call.
    auto device = camera();
    int calls = 0;
    vcam::set_in_listener(*device, [&calls] { ++calls; });
    vcam::push_transfer(*device, {});
    EXPECT_EQ(calls, 1);
    std::vector<uint8_t> command = vcam::container(vcam::container_command, ptp::op_get_device_info, 0);
    // The model answers inside handle_out, so the listener has run by the time this call returns.
    vcam::handle_out(*device, bulk_out, command.data(), static_cast<int>(command.size()));
    EXPECT_EQ(calls, 2);  // the model's data and response, after the lock is let go
    // An empty function removes the listener, and the push after it must leave the count at 2.
    vcam::set_in_listener(*device, {});
    vcam::push_transfer(*device, {});
    EXPECT_EQ(calls, 2);
}

// ---- Events: the interrupt IN pipe ------------------------------------------

std::shared_ptr<vcam::Device> with_event_packet(uint16_t max_packet, vcam::Behaviour behaviour) {
    // Relies on the order of endpoints in the still-image layout: bulk IN, bulk OUT, then
    // interrupt IN at index 2. If that order changed, this would alter the packet size of a
    // different pipe.
    vcam::DeviceLayout layout = vcam::still_image_layout();
    layout.interfaces[0].alt_settings[0].endpoints[2].max_packet_size = max_packet;
    return vcam::make_device(layout, behaviour);
}

// An event is a container of 12 bytes plus 4 for each parameter, so params of 0 to 3 stand for 12,
// 16, 20 and 24 bytes.
struct EventCase {
    uint16_t max_packet;
    size_t params;
    int capacity;               // of every interrupt IN request
    std::vector<int> requests;  // the lengths they complete with, in order
};

TEST(VcamEvents, PacketisedAsTheEndpointSendsThem) {
    // An event whose length is a multiple of the packet size is closed by a zero-length packet.
    // With packets of 8 and one parameter, 16 bytes go as 8, 8, 0. A request of 64 takes all three
    // and returns 16, while a request of 16 is full after two and leaves the zero-length packet
    // for the next.
    const EventCase cases[] = {
        {8, 0, 8, {8, 4}},          // 12 bytes: a short last packet
        {8, 1, 8, {8, 8, 0}},       // 16: whole packets, then a zero-length one
        {8, 2, 8, {8, 8, 4}},
        {8, 3, 8, {8, 8, 8, 0}},
        {16, 0, 16, {12}},
        {16, 1, 16, {16, 0}},
        {16, 2, 16, {16, 4}},
        {16, 3, 16, {16, 8}},
        {64, 0, 64, {12}},
        {64, 3, 64, {24}},
        // A larger request takes packets up to the short one that ends it.
        {8, 3, 64, {24}},
        {8, 2, 64, {20}},
        {16, 1, 64, {16}},
        // A full request ends before the closing zero-length packet.
        {8, 1, 16, {16, 0}},
    };
    for (const EventCase& c : cases) {
        SCOPED_TRACE("max packet " + std::to_string(c.max_packet) + ", " + std::to_string(c.params) +
                     " params, requests of " + std::to_string(c.capacity));
        auto device = with_event_packet(c.max_packet, vcam::Behaviour::scripted);
        std::vector<uint32_t> params;
        for (size_t i = 0; i < c.params; ++i) {
            // The parameters are 0x11223344, 0x22446688 and 0x336699CC. All their bytes differ, so
            // swapped bytes or swapped parameters would show in the comparison.
            params.push_back(0x11223344u * static_cast<uint32_t>(i + 1));
        }
        vcam::push_event(*device, vcam::ptp_event_object_added, 0x01020304, params);
        std::vector<uint8_t> joined;
        for (int expected : c.requests) {
            Request r = request(*device, c.capacity, interrupt_in);
            ASSERT_TRUE(r.result.ready);
            ASSERT_EQ(r.result.fault, vcam::Fault::none);
            EXPECT_EQ(r.result.length, expected);
            joined.insert(joined.end(), r.bytes.begin(), r.bytes.end());
        }
        EXPECT_EQ(joined, vcam::container(vcam::container_event, vcam::ptp_event_object_added,
                                          0x01020304, params));
        // The three counters measure different things: packets still in the pipe, requests
        // completed (zero-length ones included, the unanswered poll not) and whole events
        // accepted. For 8, 8, 0 they read 0, 3 and 1.
        EXPECT_EQ(vcam::events_pending(*device), 0u);
        EXPECT_FALSE(request(*device, c.capacity, interrupt_in).result.ready);
        EXPECT_EQ(vcam::interrupt_request_count(*device), static_cast<int>(c.requests.size()));
        EXPECT_EQ(vcam::events_queued(*device), 1u);
    }
}

TEST(VcamEvents, EventsNeverMergeAndRawTransfersComeAsTheyAre) {
    auto device = scripted();  // 8-byte packets
    // With one parameter the first event is 16 bytes, two full packets of 8 and a zero-length one.
    // The second is 12 bytes. A request of 64 has room for both, so only the packet boundaries
    // keep them apart.
    const std::vector<uint8_t> first = vcam::container(vcam::container_event, 0x4002, 0, {5});
    const std::vector<uint8_t> second = vcam::container(vcam::container_event, 0x400D, 6);
    vcam::push_event(*device, 0x4002, 0, {5});
    vcam::push_event(*device, 0x400D, 6);
    EXPECT_EQ(request(*device, 64, interrupt_in).bytes, first);  // its zero-length packet ends it
    EXPECT_EQ(request(*device, 64, interrupt_in).bytes, second);

    // A runt, another type, a container longer than 3 parameters: one
    // request each, whatever the packet size.
    const std::vector<uint8_t> runt(11, 0x04);
    const std::vector<uint8_t> response = vcam::container(vcam::container_response, 0x2001, 3);
    const std::vector<uint8_t> long_one = vcam::container(vcam::container_event, 0x4002, 0, {1, 2, 3, 4});
    for (const auto& bytes : {runt, response, long_one}) {
        vcam::push_interrupt_transfer(*device, bytes);
    }
    EXPECT_EQ(request(*device, 64, interrupt_in).bytes, runt);
    EXPECT_EQ(request(*device, 64, interrupt_in).bytes, response);
    EXPECT_EQ(request(*device, 64, interrupt_in).bytes, long_one);
    // More than the request holds is babble: the request fails, the bytes
    // are lost, and what follows comes next.
    vcam::push_interrupt_transfer(*device, long_one);
    vcam::push_event(*device, 0x4002, 0, {5});
    // The 28 bytes do not fit in 16 and are lost as a whole. The event behind them is 16 bytes in
    // packets of 8, 8 and 0: the request of 4 loses the first packet, the next request gets the
    // second, and the last gets the zero-length packet.
    EXPECT_EQ(request(*device, 16, interrupt_in).result.fault, vcam::Fault::io);
    EXPECT_EQ(request(*device, 4, interrupt_in).result.fault, vcam::Fault::io);  // a packet of 8
    EXPECT_EQ(request(*device, 8, interrupt_in).result.length, 8);
    EXPECT_EQ(request(*device, 8, interrupt_in).result.length, 0);
    EXPECT_EQ(vcam::events_pending(*device), 0u);
}

TEST(VcamEvents, FaultsStallUntilClearedAndLeaveTheBulkPipeAlone) {
    auto device = scripted();
    const std::vector<uint8_t> event = vcam::container(vcam::container_event, 0x4002, 0, {5});
    vcam::push_interrupt_fault(*device, vcam::Fault::io);
    vcam::push_event(*device, 0x4002, 0, {5});
    EXPECT_EQ(request(*device, 64, interrupt_in).result.fault, vcam::Fault::io);
    // The I/O error is used up by the request above, and the event queued behind it comes whole.
    EXPECT_EQ(request(*device, 64, interrupt_in).bytes, event);

    vcam::push_interrupt_fault(*device, vcam::Fault::stall);
    vcam::push_event(*device, 0x4002, 0, {5});
    // A response on the bulk pipe, queued while the interrupt endpoint is about to halt, shows
    // below that one endpoint's halt does not hold up the other.
    vcam::push_response(*device, ptp::rc_ok, 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(request(*device, 64, interrupt_in).result.fault, vcam::Fault::stall) << i;
    }
    EXPECT_TRUE(vcam::endpoint_halted(*device, interrupt_in));
    EXPECT_FALSE(vcam::endpoint_halted(*device, bulk_in));
    EXPECT_EQ(request(*device, receive_size).bytes, vcam::container(vcam::container_response, ptp::rc_ok, 3));
    // Succeeds although bulk IN is not halted, and leaves the interrupt endpoint's halt in place.
    EXPECT_EQ(vcam::device_clear_halt(*device, bulk_in), 0);  // another endpoint's clear
    EXPECT_EQ(request(*device, 64, interrupt_in).result.fault, vcam::Fault::stall);
    EXPECT_EQ(vcam::device_clear_halt(*device, interrupt_in), 0);
    EXPECT_EQ(request(*device, 64, interrupt_in).bytes, event);  // kept through the halt

    // Never answered: the host's cancel uses it up; the event behind it follows.
    vcam::push_interrupt_fault(*device, vcam::Fault::timeout);
    vcam::push_event(*device, 0x4002, 0, {5});
    // The request waits on the planned time-out although an event is already queued behind it.
    // Only the cancel removes that entry and lets the event through.
    EXPECT_FALSE(request(*device, 64, interrupt_in).result.ready);
    vcam::cancel_in(*device, interrupt_in);
    EXPECT_EQ(vcam::interrupt_cancel_count(*device), 1);
    EXPECT_EQ(request(*device, 64, interrupt_in).bytes, event);
    // A cancelled request that waited for nothing takes nothing away.
    EXPECT_FALSE(request(*device, 64, interrupt_in).result.ready);
    // This time the pipe was empty when the request was made. The cancel must not be kept as a
    // debt that swallows the event pushed next.
    vcam::cancel_in(*device, interrupt_in);
    vcam::push_event(*device, 0x4002, 0, {5});
    EXPECT_EQ(request(*device, 64, interrupt_in).bytes, event);

    // A device that vanishes on the interrupt pipe is gone for the bulk pipe too, unlike a stall,
    // which stays with its endpoint.
    vcam::push_interrupt_fault(*device, vcam::Fault::vanished);
    EXPECT_EQ(request(*device, 64, interrupt_in).result.fault, vcam::Fault::vanished);
    EXPECT_EQ(request(*device, receive_size).result.fault, vcam::Fault::vanished);
}

TEST(VcamEvents, PendingRequestWaitsAndIsAnsweredOnceSomethingIsQueued) {
    auto device = scripted();
    int calls = 0;
    vcam::set_in_listener(*device, [&calls] { ++calls; });
    EXPECT_FALSE(request(*device, 8, interrupt_in).result.ready);  // NAK: no zero-length answer
    vcam::push_response(*device, ptp::rc_ok, 1);  // the bulk pipe's, not the event pipe's
    EXPECT_FALSE(request(*device, 8, interrupt_in).result.ready);
    // The bulk push has already called the listener, so the later checks count from here. One
    // event makes one call even when it is cut into two packets.
    const int before = calls;
    vcam::push_event(*device, 0x400D, 2);
    EXPECT_EQ(calls, before + 1);
    // The event is 12 bytes, so this request takes its first packet of 8. The remaining 4 bytes
    // stay queued and do not matter to the checks that follow.
    EXPECT_EQ(request(*device, 8, interrupt_in).result.length, 8);
    vcam::push_interrupt_fault(*device, vcam::Fault::io);
    vcam::push_interrupt_transfer(*device, {1});
    // The event, the fault and the raw transfer made one call each: a fault is announced too,
    // since it can complete a waiting request.
    EXPECT_EQ(calls, before + 3);
    vcam::set_in_listener(*device, {});
    // The bulk pipe still holds its own.
    EXPECT_EQ(request(*device, receive_size).bytes, vcam::container(vcam::container_response, ptp::rc_ok, 1));
}

TEST(VcamEvents, OnlyTheStillImageInterfacesLastInterruptEndpointSends) {
    using vcam::bulk_in, vcam::bulk_out, vcam::interface_of, vcam::interrupt_in;
    // Inside this test bulk_in, bulk_out and interrupt_in are the vcam functions that build
    // endpoints, hiding the constants of the same names, so addresses are written as numbers. The
    // layout offers three interrupt endpoints: 0x86 on a HID interface, then 0x84 and 0x83 on the
    // still-image one.
    auto device = vcam::make_device(
        vcam::layout_of({interface_of(0, vcam::class_hid, {interrupt_in(0x86)}),
                         interface_of(1, vcam::class_still_image,
                                      {interrupt_in(0x84), bulk_in(0x81), bulk_out(0x02), interrupt_in(0x83)})}),
        vcam::Behaviour::scripted);
    EXPECT_EQ(vcam::event_endpoint(*device), 0x83);
    EXPECT_EQ(vcam::event_max_packet(*device), 8);
    vcam::push_event(*device, 0x4002, 0, {1});
    for (uint8_t other : {uint8_t{0x86}, uint8_t{0x84}}) {
        // These endpoints exist, so a request waits instead of failing with an I/O error.
        // Cancelling it must not touch the event queued for 0x83, which then comes whole with 16
        // bytes.
        EXPECT_FALSE(request(*device, 64, other).result.ready) << int{other};
        vcam::cancel_in(*device, other);  // uses nothing of either pipe up
    }
    EXPECT_EQ(request(*device, 64, 0x83).result.length, 16);

    auto no_events = vcam::make_device(
        vcam::layout_of({interface_of(0, vcam::class_still_image, {bulk_in(0x81), bulk_out(0x02)})}),
        vcam::Behaviour::ptp_camera);
    // 0 means that there is no event endpoint. Pushed events and raw transfers are then ignored
    // without an error and without being counted as queued.
    EXPECT_EQ(vcam::event_endpoint(*no_events), 0);
    vcam::push_event(*no_events, 0x4002, 0, {1});
    vcam::push_interrupt_transfer(*no_events, {1, 2});
    EXPECT_EQ(vcam::events_pending(*no_events), 0u);
    EXPECT_EQ(vcam::events_queued(*no_events), 0u);

    // Only the first still-image setting counts, as for the bulk pipes.
    vcam::DeviceLayout later = vcam::layout_of(
        {interface_of(0, vcam::class_still_image, {bulk_in(0x81), bulk_out(0x02)})});
    vcam::AltSetting second;
    second.endpoints = {bulk_in(0x84), bulk_out(0x05), interrupt_in(0x86)};
    later.interfaces[0].alt_settings.push_back(second);
    // The first still-image setting has no interrupt endpoint. The 0x86 of the second one is not
    // taken instead, so the answer is 0.
    EXPECT_EQ(vcam::event_endpoint(*vcam::make_device(later, vcam::Behaviour::scripted)), 0);
}

TEST(VcamEvents, KeptAcrossSessionsButNotAcrossResetOrPowerCycle) {
    auto device = camera();
    // Queued while the device is closed and no session exists. A scripted push does not depend on
    // a PTP session, unlike the model's own announcement of an added object.
    vcam::push_event(*device, 0x4002, 0, {1});
    ASSERT_EQ(vcam::device_open(*device), 0);
    ASSERT_EQ(vcam::device_claim(*device, 0), 0);
    ASSERT_EQ(vcam::device_release(*device, 0), 0);
    vcam::device_close(*device);
    EXPECT_EQ(vcam::events_pending(*device), 3u);  // 8, 8 and a zero-length packet

    // The stall is queued behind the event but no request has met it. After the reset a poll waits
    // instead of failing, so planned faults are dropped along with the packets.
    vcam::push_interrupt_fault(*device, vcam::Fault::stall);
    EXPECT_EQ(vcam::handle_control(*device, vcam::request_type_class_out, vcam::class_device_reset, 0, 0,
                                   nullptr, 0)
                  .fault,
              vcam::Fault::none);
    EXPECT_EQ(vcam::events_pending(*device), 0u);
    EXPECT_FALSE(request(*device, 64, interrupt_in).result.ready);

    // This time a request does meet the stall, so the endpoint is halted when the power goes. The
    // power cycle has to lift the halt and drop the event behind it.
    vcam::push_interrupt_fault(*device, vcam::Fault::stall);
    EXPECT_EQ(request(*device, 64, interrupt_in).result.fault, vcam::Fault::stall);
    vcam::push_event(*device, 0x4002, 0, {1});
    vcam::power_cycle(*device);
    EXPECT_EQ(vcam::events_pending(*device), 0u);
    EXPECT_FALSE(vcam::endpoint_halted(*device, interrupt_in));
    EXPECT_FALSE(request(*device, 64, interrupt_in).result.ready);
}

TEST(VcamEvents, AFloodBeyondThePipesBoundDropsWholeEvents) {
    auto device = scripted();  // 12-byte events in two packets each
    // The limit counts packets, and a 12-byte event takes two packets of 8 and 4, so half the
    // limit fits. The three events beyond it are refused as a whole. Accepting only one packet of
    // an event would leave the reader with a container that breaks off.
    const size_t fitting = vcam::interrupt_queue_limit / 2;
    for (size_t i = 0; i < fitting + 3; ++i) {
        vcam::push_event(*device, 0x4007, 0);
    }
    EXPECT_EQ(vcam::events_queued(*device), fitting);
    EXPECT_EQ(vcam::events_dropped(*device), 3u);
    EXPECT_EQ(vcam::events_pending(*device), vcam::interrupt_queue_limit);
    // Both packets of the first event are taken here, which gives it a completion time. The second
    // event has not been read and keeps the default time point.
    EXPECT_EQ(request(*device, 8, interrupt_in).result.length, 8);
    EXPECT_EQ(request(*device, 8, interrupt_in).result.length, 4);
    std::vector<vcam::EventRecord> log = vcam::event_log(*device);
    ASSERT_EQ(log.size(), fitting);  // dropped events go unrecorded
    EXPECT_NE(log[0].completed, std::chrono::steady_clock::time_point{});
    EXPECT_EQ(log[1].completed, std::chrono::steady_clock::time_point{});
}

// ---- Interfaces: kernel semantics -------------------------------------------

vcam::DeviceLayout two_interface_layout(vcam::KernelDriver driver) {
    // The still-image interface starts at position 0 and moves to position 1 when the other is
    // inserted before it. Its number is 4, so position and number differ and code that mixes them
    // up fails. Interface number 0 is a HID one with a single interrupt endpoint. The driver
    // setting applies to both.
    vcam::DeviceLayout layout = vcam::still_image_layout();
    layout.interfaces[0].number = 4;  // a bInterfaceNumber other than its position
    vcam::Interface other;
    other.number = 0;
    other.alt_settings.push_back(vcam::AltSetting{3, {{0x85, vcam::endpoint_interrupt, 8}}});
    layout.interfaces.insert(layout.interfaces.begin(), other);
    layout.kernel_driver = driver;
    return layout;
}

TEST(VcamInterfaces, NumbersAreBInterfaceNumberAndDriversBehaveAsTheKernels) {
    auto device = vcam::make_device(two_interface_layout(vcam::KernelDriver::detachable),
                                    vcam::Behaviour::scripted);
    ASSERT_EQ(vcam::device_open(*device), 0);
    EXPECT_EQ(vcam::open_count(*device), 1);
    // Position 1 holds bInterfaceNumber 4: 1 is unknown to the kernel.
    EXPECT_EQ(vcam::device_driver_active(*device, 1), -EINVAL);
    EXPECT_EQ(vcam::device_detach(*device, 1), EINVAL);
    EXPECT_EQ(vcam::device_claim(*device, 1), EINVAL);
    EXPECT_EQ(vcam::device_release(*device, 1), EINVAL);

    // The order is the one a host has to follow: the claim fails with EBUSY while a driver is
    // bound, the detach succeeds once, a second detach finds no driver and gives ENODATA, and only
    // then does the claim succeed.
    EXPECT_EQ(vcam::device_driver_active(*device, 4), 1);
    EXPECT_EQ(vcam::device_claim(*device, 4), EBUSY);  // the driver holds it
    EXPECT_EQ(vcam::device_detach(*device, 4), 0);
    EXPECT_EQ(vcam::device_driver_active(*device, 4), 0);
    EXPECT_FALSE(vcam::driver_bound(*device, 4));
    EXPECT_TRUE(vcam::driver_bound(*device, 0));  // the other interface keeps its driver
    EXPECT_EQ(vcam::device_detach(*device, 4), ENODATA);
    EXPECT_EQ(vcam::device_claim(*device, 4), 0);
    EXPECT_TRUE(vcam::claimed(*device, 4));
    EXPECT_EQ(vcam::device_release(*device, 4), 0);
    EXPECT_EQ(vcam::device_release(*device, 4), EINVAL);  // not claimed any more
    // Claimed again so that the close below has a claim to give back. The driver stays detached
    // after the close, so a later open finds the interface free.
    EXPECT_EQ(vcam::device_claim(*device, 4), 0);
    vcam::device_close(*device);  // closing gives the claim back, not the driver
    EXPECT_EQ(vcam::open_count(*device), 0);
    EXPECT_FALSE(vcam::claimed(*device, 4));
    EXPECT_FALSE(vcam::driver_bound(*device, 4));

    auto stuck = vcam::make_device(two_interface_layout(vcam::KernelDriver::stuck), vcam::Behaviour::scripted);
    // The detach reports success, yet the driver is still bound and the claim fails. A caller
    // therefore cannot rely on the result of the detach alone.
    EXPECT_EQ(vcam::device_detach(*stuck, 4), 0);
    EXPECT_EQ(vcam::device_driver_active(*stuck, 4), 1);
    EXPECT_EQ(vcam::device_claim(*stuck, 4), EBUSY);

    // The layout fixes the errors of open and claim separately. A failed open must not count as an
    // open. This layout has no driver bound, so the claim's EBUSY comes from the setting and the
    // detach finds nothing to remove.
    vcam::DeviceLayout refusing = vcam::still_image_layout();
    refusing.open_errno = EACCES;
    refusing.claim_errno = EBUSY;
    auto locked = vcam::make_device(refusing, vcam::Behaviour::scripted);
    EXPECT_EQ(vcam::device_open(*locked), EACCES);
    EXPECT_EQ(vcam::open_count(*locked), 0);
    EXPECT_EQ(vcam::device_claim(*locked, 0), EBUSY);
    EXPECT_EQ(vcam::device_driver_active(*locked, 0), 0);
    EXPECT_EQ(vcam::device_detach(*locked, 0), ENODATA);
}

// ---- PTP model ------------------------------------------------------------------

struct Reply {
    bool complete = false;               // a response container came
    std::vector<uint8_t> data;           // the data container, whole (empty: none)
    std::vector<int> data_requests;      // lengths of the requests that brought it
    int zero_length = 0;                 // zero-length packets between containers
    vcam::ParsedContainer response{};
};

// One operation as the server makes it: the command (and a data container) on
// the OUT pipe, then IN requests of 16384 bytes until the response. Checks on
// the way that the data container ends exactly where its length says.
Reply exchange(vcam::Device& device, uint16_t code, uint32_t tid, const std::vector<uint32_t>& params,
               const std::vector<uint8_t>* data_out = nullptr) {
    // This function returns a value, so the ASSERT macros cannot be used in it. Problems are
    // reported with ADD_FAILURE and the partial reply is returned with complete still false, which
    // callers can check.
    Reply reply;
    std::vector<uint8_t> command = vcam::container(vcam::container_command, code, tid, params);
    EXPECT_EQ(vcam::handle_out(device, bulk_out, command.data(), static_cast<int>(command.size())),
              vcam::Fault::none);
    if (data_out != nullptr) {
        // Command and data go out as separate transfers, and no zero-length packet follows the
        // data. A data_out whose size plus 12 is a multiple of 512 would leave the model waiting
        // for the end of the container.
        std::vector<uint8_t> data = vcam::data_container(code, tid, *data_out);
        EXPECT_EQ(vcam::handle_out(device, bulk_out, data.data(), static_cast<int>(data.size())),
                  vcam::Fault::none);
    }
    size_t data_length = 0;
    for (int i = 0; i < request_limit; ++i) {
        Request r = request(device, receive_size);
        // The model replies within handle_out, so a request that is not ready means that no reply
        // is queued. This counts as a failure at once instead of being polled again.
        if (!r.result.ready || r.result.fault != vcam::Fault::none) {
            ADD_FAILURE() << "no reply to operation " << std::hex << code;
            return reply;
        }
        // True before the first byte and again once the whole data container is in. For a
        // container of 32768 bytes the requests bring 16384, 16384 and 0: after the second both
        // sizes are 32768, so the empty request counts as a separator and the next one may be the
        // response. While data is outstanding, its bytes are not examined as a header.
        bool container_start = reply.data.size() == data_length;  // nothing of a container pending
        if (container_start && r.bytes.empty()) {
            ++reply.zero_length;  // between containers: passed over
            continue;
        }
        if (container_start && r.bytes.size() >= 12 && le16(r.bytes, 4) == vcam::container_response) {
            EXPECT_EQ(le32(r.bytes, 0), r.bytes.size()) << "response merged with something";
            vcam::parse_container(r.bytes, &reply.response);
            reply.complete = true;
            return reply;
        }
        if (container_start) {
            // With data already gathered, another container that is not a response is an error, as
            // an operation has one data phase at most. The size test comes before le16, which
            // would read past the end of a shorter piece.
            if (!reply.data.empty() || r.bytes.size() < 12 || le16(r.bytes, 4) != vcam::container_data) {
                ADD_FAILURE() << "unexpected container";
                return reply;
            }
            // Read from the first piece only. Later pieces are plain payload until this many bytes
            // have arrived.
            data_length = le32(r.bytes, 0);
        }
        reply.data.insert(reply.data.end(), r.bytes.begin(), r.bytes.end());
        reply.data_requests.push_back(r.result.length);
        EXPECT_LE(reply.data.size(), data_length) << "data container runs into the next one";
    }
    ADD_FAILURE() << "reply longer than " << request_limit << " requests";
    return reply;
}

// Drops the 12-byte header. An operation without a data container and one with an empty payload
// both give an empty result, so a test that needs the difference looks at reply.data itself.
std::vector<uint8_t> payload_of(const Reply& reply) {
    return reply.data.size() < 12 ? std::vector<uint8_t>{}
                                  : std::vector<uint8_t>(reply.data.begin() + 12, reply.data.end());
}

// session_after is the state the device must be in after the step, which is checked beside the
// response code.
struct SessionStep {
    uint16_t code;
    std::vector<uint32_t> params;
    uint16_t expected;
    bool has_data;
    bool session_after;
};

TEST(VcamPtpModel, SessionRules) {
    // All steps run on one device, so each relies on the session state its predecessors left.
    // Session id 0 is refused and must not open anything, a second open does not replace the
    // first, and an unknown operation gets the same answer with and without a session.
    const SessionStep steps[] = {
        {ptp::op_close_session, {}, ptp::rc_session_not_open, false, false},
        {ptp::op_get_storage_ids, {}, ptp::rc_session_not_open, false, false},
        {ptp::op_get_object, {vcam::ptp_first_object}, ptp::rc_session_not_open, false, false},
        {ptp::op_get_device_info, {}, ptp::rc_ok, true, false},  // needs no session
        {0x9999, {}, ptp::rc_operation_not_supported, false, false},
        {ptp::op_open_session, {0}, ptp::rc_invalid_parameter, false, false},
        {ptp::op_open_session, {7}, ptp::rc_ok, false, true},
        {ptp::op_open_session, {8}, ptp::rc_session_already_open, false, true},
        {ptp::op_get_storage_ids, {}, ptp::rc_ok, true, true},
        {0x9999, {}, ptp::rc_operation_not_supported, false, true},
        {ptp::op_close_session, {}, ptp::rc_ok, false, false},
        {ptp::op_close_session, {}, ptp::rc_session_not_open, false, false},
    };
    auto device = camera();
    uint32_t tid = 100;
    for (const SessionStep& step : steps) {
        SCOPED_TRACE("operation " + std::to_string(step.code) + " tid " + std::to_string(tid));
        Reply reply = exchange(*device, step.code, tid, step.params);
        ASSERT_TRUE(reply.complete);
        EXPECT_EQ(reply.response.type, vcam::container_response);
        EXPECT_EQ(reply.response.code, step.expected);
        EXPECT_EQ(reply.response.transaction_id, tid);
        EXPECT_EQ(!reply.data.empty(), step.has_data);
        if (!reply.data.empty()) {
            // The data container repeats the operation's code, while the response carries the
            // result code. The transaction id is the same in both.
            EXPECT_EQ(le16(reply.data, 6), step.code);
            EXPECT_EQ(le32(reply.data, 8), tid);
        }
        EXPECT_EQ(vcam::ptp_session_open(*device), step.session_after);
        ++tid;
    }

    // A session left open by an earlier client.
    auto left_open = camera();
    // Sets the session without a command, so the device starts as if a client had gone away
    // without closing. The new client's open is refused, and it can close the old session without
    // having opened it.
    vcam::ptp_set_session(*left_open, 1);
    Reply again = exchange(*left_open, ptp::op_open_session, 0, {1});
    EXPECT_EQ(again.response.code, ptp::rc_session_already_open);
    EXPECT_EQ(exchange(*left_open, ptp::op_close_session, 1, {}).response.code, ptp::rc_ok);
    EXPECT_FALSE(vcam::ptp_session_open(*left_open));
}

// Reads PTP datasets independently of the model's writer.
struct Reader {
    // Holds a reference, so the dataset must outlive the reader. at moves forward only when a read
    // fits, and ok stays false after the first read that does not. Later reads then return 0, so a
    // test can run through all fields and check ok once at the end.
    const std::vector<uint8_t>& bytes;
    size_t at = 0;
    bool ok = true;

    uint32_t u8() { return take(1) ? bytes[at - 1] : 0; }
    uint32_t u16() { return take(2) ? le16(bytes, at - 2) : 0; }
    uint32_t u32() { return take(4) ? le32(bytes, at - 4) : 0; }
    uint64_t u64() {
        // The two halves are read in separate statements because the low one comes first in the
        // data. Two calls within one expression could be evaluated in either order.
        uint64_t low = u32();
        return low | (static_cast<uint64_t>(u32()) << 32);
    }
    std::vector<uint32_t> u16_array() {
        std::vector<uint32_t> out;
        uint32_t count = u32();
        // The count comes from the data and may be far too large. Stopping when ok turns false
        // ends the loop at the end of the buffer instead of running for the stated count.
        for (uint32_t i = 0; i < count && ok; ++i) {
            out.push_back(u16());
        }
        return out;
    }
    std::string text() {
        // The count includes the terminator: "A1" is 3, 'A', '1', 0. An empty string is the single
        // byte 0, and the loop does not run. Units are narrowed to char, so the comparisons suit
        // ASCII names.
        uint32_t count = u8();
        std::string out;
        for (uint32_t i = 0; i < count && ok; ++i) {
            uint32_t unit = u16();
            if (i + 1 == count) {
                EXPECT_EQ(unit, 0u) << "string without terminator";
            } else {
                out.push_back(static_cast<char>(unit));
            }
        }
        return out;
    }
    bool take(size_t n) {
        // Because at does not pass the size, the subtraction cannot wrap. A test that sets at by
        // hand has to keep it within the dataset.
        if (!ok || bytes.size() - at < n) {
            ok = false;
            return false;
        }
        at += n;
        return true;
    }
};

bool contains(const std::vector<uint32_t>& values, uint32_t value) {
    for (uint32_t v : values) {
        if (v == value) {
            return true;
        }
    }
    return false;
}

TEST(VcamPtpModel, DeviceInfoStorageAndProperty) {
    auto device = camera();
    Reply info = exchange(*device, ptp::op_get_device_info, 1, {});
    std::vector<uint8_t> dataset = payload_of(info);
    EXPECT_EQ(dataset, vcam::ptp_device_info_dataset());
    // Fields are read strictly in dataset order. Those without a check are still read, since every
    // later field depends on them, and an array or string can only be passed by reading its count.
    Reader r{dataset};
    EXPECT_EQ(r.u16(), 100u);  // standard version
    r.u32();
    r.u16();
    EXPECT_EQ(r.text(), "");
    r.u16();
    std::vector<uint32_t> operations = r.u16_array();
    for (uint16_t op : {ptp::op_get_device_info, ptp::op_open_session, ptp::op_get_object,
                        ptp::op_get_partial_object, ptp::op_send_object, ptp::op_get_device_prop_desc}) {
        EXPECT_TRUE(contains(operations, op)) << std::hex << op;
    }
    // What libgphoto2's capture and event waits look for.
    std::vector<uint32_t> events = r.u16_array();
    for (uint16_t code : {vcam::ptp_event_object_added, vcam::ptp_event_object_removed,
                          vcam::ptp_event_capture_complete}) {
        EXPECT_TRUE(contains(events, code)) << std::hex << code;
    }
    EXPECT_TRUE(contains(operations, ptp::op_initiate_capture));
    EXPECT_TRUE(contains(r.u16_array(), ptp::prop_battery_level));
    EXPECT_TRUE(contains(r.u16_array(), ptp::format_jpeg));
    EXPECT_TRUE(contains(r.u16_array(), ptp::format_jpeg));
    EXPECT_EQ(r.text(), vcam::ptp_manufacturer);
    EXPECT_EQ(r.text(), vcam::ptp_model);
    EXPECT_EQ(r.text(), vcam::ptp_device_version);
    EXPECT_EQ(r.text(), vcam::ptp_serial_number);
    // Together these two prove that the dataset has neither fewer nor more bytes than its fields
    // need.
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.at, dataset.size());

    ASSERT_EQ(exchange(*device, ptp::op_open_session, 0, {1}).response.code, ptp::rc_ok);
    Reply ids = exchange(*device, ptp::op_get_storage_ids, 1, {});
    // A count of 1, then the one storage id 0x00010001 with its low byte first.
    EXPECT_EQ(payload_of(ids), (std::vector<uint8_t>{1, 0, 0, 0, 0x01, 0x00, 0x01, 0x00}));

    EXPECT_EQ(exchange(*device, ptp::op_get_storage_info, 2, {0x00020001}).response.code,
              ptp::rc_invalid_storage_id);
    std::vector<uint8_t> storage = payload_of(exchange(*device, ptp::op_get_storage_info, 3, {vcam::ptp_storage_id}));
    EXPECT_EQ(storage, vcam::ptp_storage_info_dataset());
    // The three 16-bit fields come before the two 64-bit sizes and a 32-bit field after them. The
    // last string is empty, so it takes one byte, and the final position check depends on reading
    // it.
    Reader s{storage};
    s.u16();
    s.u16();
    s.u16();
    EXPECT_EQ(s.u64(), vcam::ptp_max_capacity);
    EXPECT_EQ(s.u64(), vcam::ptp_free_space);
    s.u32();
    EXPECT_EQ(s.text(), vcam::ptp_storage_description);
    EXPECT_EQ(s.text(), "");
    EXPECT_TRUE(s.ok);
    EXPECT_EQ(s.at, storage.size());

    std::vector<uint8_t> desc = payload_of(exchange(*device, ptp::op_get_device_prop_desc, 4, {ptp::prop_battery_level}));
    // Makes sure that index 6 exists. The code and the type take two bytes each, the get/set flag
    // one, and the default one byte because the type is UINT8, which places the current value at
    // offset 6.
    ASSERT_GE(desc.size(), 7u);
    EXPECT_EQ(le16(desc, 0), ptp::prop_battery_level);
    EXPECT_EQ(le16(desc, 2), 0x0002u);  // UINT8
    EXPECT_EQ(desc[6], vcam::ptp_battery_level);
    EXPECT_EQ(payload_of(exchange(*device, ptp::op_get_device_prop_value, 5, {ptp::prop_battery_level})),
              std::vector<uint8_t>{vcam::ptp_battery_level});
    EXPECT_EQ(exchange(*device, ptp::op_get_device_prop_desc, 6, {0x5002}).response.code,
              ptp::rc_device_prop_not_supported);
}

TEST(VcamPtpModel, ObjectsDownloadByteIdenticalWithRealPacketisation) {
    auto device = camera();
    ASSERT_EQ(exchange(*device, ptp::op_open_session, 0, {1}).response.code, ptp::rc_ok);
    Reply handles = exchange(*device, ptp::op_get_object_handles, 1, {0xFFFFFFFF, 0, 0});
    // A count of 4, then the handles 1 to 4 as 32-bit values. Handles start at 1, which the
    // indexing by handle - 1 further down relies on.
    EXPECT_EQ(payload_of(handles), (std::vector<uint8_t>{4, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0}));

    std::vector<uint8_t> info = payload_of(exchange(*device, ptp::op_get_object_info, 2, {vcam::ptp_big_object}));
    EXPECT_EQ(info, vcam::ptp_object_info_dataset(*device, vcam::ptp_big_object));
    Reader r{info};
    EXPECT_EQ(r.u32(), vcam::ptp_storage_id);
    EXPECT_EQ(r.u16(), ptp::format_jpeg);
    r.u16();
    EXPECT_EQ(r.u32(), vcam::ptp_big_object_size);
    // Jumps over the fixed-size fields, which together take 52 bytes, to the first string. The
    // capture date directly follows the file name.
    r.at = 52;  // Filename
    EXPECT_EQ(r.text(), "IMG_0002.JPG");
    EXPECT_FALSE(r.text().empty());  // capture date
    EXPECT_TRUE(r.ok);

    struct Download {
        uint32_t handle;
        size_t size;
        std::vector<int> requests;  // empty: every request full but the last
        int zero_length;            // after the data container
    };
    // Sizes are payload sizes and the requests include the header. The aligned object fills two
    // requests of 16384 exactly, so its zero-length packet arrives alone and is counted. The small
    // one takes 512 bytes with room left in the request, which absorbs the packet. The first
    // object has 20011 + 12 = 20023 bytes, which makes 16384 and 3639.
    const Download downloads[] = {
        {vcam::ptp_big_object, vcam::ptp_big_object_size, {}, 0},
        {vcam::ptp_aligned_object, vcam::ptp_aligned_object_size, {16384, 16384}, 1},
        {vcam::ptp_small_object, vcam::ptp_small_object_size, {512}, 0},  // ZLP inside the request
        {vcam::ptp_first_object, vcam::ptp_first_object_size, {16384, 20011 + 12 - 16384}, 0},
    };
    std::vector<vcam::PtpObject> objects = vcam::ptp_objects(*device);
    ASSERT_EQ(objects.size(), static_cast<size_t>(vcam::ptp_initial_object_count));
    uint32_t tid = 3;
    for (const Download& d : downloads) {
        SCOPED_TRACE("object " + std::to_string(d.handle));
        Reply reply = exchange(*device, ptp::op_get_object, tid, {d.handle});
        ASSERT_TRUE(reply.complete);
        EXPECT_EQ(reply.response.code, ptp::rc_ok);
        EXPECT_EQ(le32(reply.data, 0), d.size + 12);
        std::vector<uint8_t> payload = payload_of(reply);
        std::vector<uint8_t> expected = vcam::ptp_object_content(d.handle, d.size);
        EXPECT_TRUE(payload == expected) << "content differs";
        // Works because the initial objects are listed in handle order, beginning with 1. The
        // model's own copy is compared beside the generated content, so the list and the transfer
        // must agree.
        EXPECT_TRUE(payload == objects[d.handle - 1].content);
        ASSERT_GE(payload.size(), 3u);
        EXPECT_EQ(payload[0], 0xFF);
        EXPECT_EQ(payload[1], 0xD8);
        EXPECT_EQ(payload[2], 0xFF);
        if (d.requests.empty()) {
            // For the big object, full counts the requests that are filled to the end and one more
            // takes the remainder. The + 1 requires that size plus 12 is not a multiple of 16384.
            size_t full = (d.size + 12) / receive_size;
            ASSERT_EQ(reply.data_requests.size(), full + 1);
            for (size_t i = 0; i < full; ++i) {
                ASSERT_EQ(reply.data_requests[i], receive_size) << "request " << i;
            }
            EXPECT_EQ(reply.data_requests.back(), static_cast<int>((d.size + 12) % receive_size));
        } else {
            EXPECT_EQ(reply.data_requests, d.requests);
        }
        EXPECT_EQ(reply.zero_length, d.zero_length);
        ++tid;
    }
    // Content depends on the handle, so a download that returned the wrong object would fail the
    // comparison above.
    EXPECT_NE(vcam::ptp_object_content(1, 64), vcam::ptp_object_content(2, 64));

    // Partial reads: inside, at the tail (clipped), and past the end.
    std::vector<uint8_t> big = vcam::ptp_object_content(vcam::ptp_big_object, vcam::ptp_big_object_size);
    // Offset 1000 and length 5000 select the bytes 1000 to 5999. The response parameter gives the
    // number of bytes sent. At the tail, 1000 are asked for but only 100 remain, so it reads 100.
    Reply part = exchange(*device, ptp::op_get_partial_object, tid++, {vcam::ptp_big_object, 1000, 5000});
    EXPECT_TRUE(payload_of(part) == std::vector<uint8_t>(big.begin() + 1000, big.begin() + 6000));
    EXPECT_EQ(part.response.params, std::vector<uint32_t>{5000});
    uint32_t tail_at = static_cast<uint32_t>(vcam::ptp_big_object_size - 100);
    Reply tail = exchange(*device, ptp::op_get_partial_object, tid++, {vcam::ptp_big_object, tail_at, 1000});
    EXPECT_TRUE(payload_of(tail) == std::vector<uint8_t>(big.end() - 100, big.end()));
    EXPECT_EQ(tail.response.params, std::vector<uint32_t>{100});
    EXPECT_EQ(exchange(*device, ptp::op_get_partial_object, tid++,
                       {vcam::ptp_big_object, static_cast<uint32_t>(vcam::ptp_big_object_size + 1), 1})
                  .response.code,
              ptp::rc_invalid_parameter);
    EXPECT_EQ(exchange(*device, ptp::op_get_object, tid++, {99}).response.code, ptp::rc_invalid_object_handle);
}

TEST(VcamPtpModel, UploadCaptureAndDelete) {
    auto device = camera();
    ASSERT_EQ(exchange(*device, ptp::op_open_session, 0, {1}).response.code, ptp::rc_ok);
    // An object cannot be sent before it has been announced, even in an open session.
    EXPECT_EQ(exchange(*device, ptp::op_send_object, 1, {}).response.code, ptp::rc_no_valid_object_info);

    // With the header this is 1548 bytes, three packets and 12 bytes more, so it ends in a short
    // packet and needs no zero-length packet after it.
    std::vector<uint8_t> body = pattern(1536, 5);
    std::vector<uint8_t> info = vcam::ptp_make_object_info("UPLOAD.JPG", static_cast<uint32_t>(body.size()));
    Reply announced = exchange(*device, ptp::op_send_object_info, 2, {0, 0xFFFFFFFF}, &info);
    ASSERT_TRUE(announced.complete);
    EXPECT_TRUE(announced.data.empty());
    EXPECT_EQ(announced.response.code, ptp::rc_ok);
    // Handles continue after the four initial objects, so the upload gets 5. The response to the
    // announcement names it already, along with the storage and parent 0.
    const uint32_t new_handle = vcam::ptp_initial_object_count + 1;
    EXPECT_EQ(announced.response.params, (std::vector<uint32_t>{vcam::ptp_storage_id, 0, new_handle}));
    Reply stored = exchange(*device, ptp::op_send_object, 3, {}, &body);
    EXPECT_EQ(stored.response.code, ptp::rc_ok);

    std::vector<vcam::PtpObject> objects = vcam::ptp_objects(*device);
    ASSERT_EQ(objects.size(), static_cast<size_t>(vcam::ptp_initial_object_count + 1));
    EXPECT_EQ(objects.back().handle, new_handle);
    EXPECT_EQ(objects.back().name, "UPLOAD.JPG");
    EXPECT_EQ(objects.back().content, body);
    EXPECT_EQ(payload_of(exchange(*device, ptp::op_get_object, 4, {new_handle})), body);

    EXPECT_EQ(exchange(*device, ptp::op_initiate_capture, 5, {0, 0}).response.code, ptp::rc_ok);
    Reply count = exchange(*device, ptp::op_get_num_objects, 6, {0xFFFFFFFF, 0, 0});
    // Four initial objects, the upload and the captured one make 6. Deleting the upload leaves 5,
    // and its handle is then refused both for reading and for a second delete.
    EXPECT_EQ(count.response.params, std::vector<uint32_t>{vcam::ptp_initial_object_count + 2});
    objects = vcam::ptp_objects(*device);
    EXPECT_EQ(objects.back().content.size(), vcam::ptp_capture_size);

    EXPECT_EQ(exchange(*device, ptp::op_delete_object, 7, {new_handle, 0}).response.code, ptp::rc_ok);
    EXPECT_EQ(exchange(*device, ptp::op_get_object_info, 8, {new_handle}).response.code,
              ptp::rc_invalid_object_handle);
    EXPECT_EQ(exchange(*device, ptp::op_delete_object, 9, {new_handle, 0}).response.code,
              ptp::rc_invalid_object_handle);
    EXPECT_EQ(vcam::ptp_objects(*device).size(), static_cast<size_t>(vcam::ptp_initial_object_count + 1));
}

// Events of the model as a client reads them: interrupt IN requests of 64
// bytes (each takes one whole container).
std::vector<vcam::ParsedContainer> read_events(vcam::Device& device) {
    std::vector<vcam::ParsedContainer> events;
    for (int i = 0; i < request_limit; ++i) {
        Request r = request(device, 64, interrupt_in);
        // A request that is not ready marks the end of what is queued, so the pipe is empty on
        // return and a later call reports only newer events.
        if (!r.result.ready) {
            return events;
        }
        vcam::ParsedContainer parsed{};
        EXPECT_TRUE(vcam::parse_container(r.bytes, &parsed));
        events.push_back(parsed);
    }
    ADD_FAILURE() << "more than " << request_limit << " events";
    return events;
}

TEST(VcamPtpModel, CaptureSendsObjectAddedThenCaptureCompleteAfterItsResponse) {
    auto device = camera();
    ASSERT_EQ(exchange(*device, ptp::op_open_session, 0, {1}).response.code, ptp::rc_ok);
    std::vector<uint8_t> command = vcam::container(vcam::container_command, ptp::op_initiate_capture, 5, {0, 0});
    ASSERT_EQ(vcam::handle_out(*device, bulk_out, command.data(), static_cast<int>(command.size())),
              vcam::Fault::none);
    // Polls the event pipe after the command was sent but before the response was taken. The
    // events enter the pipe only when the response has been read, so a client cannot learn of the
    // object before its command is answered.
    EXPECT_FALSE(request(*device, 64, interrupt_in).result.ready);  // not before the response
    EXPECT_EQ(request(*device, receive_size).bytes, vcam::container(vcam::container_response, ptp::rc_ok, 5));

    const uint32_t handle = vcam::ptp_initial_object_count + 1;
    std::vector<vcam::ParsedContainer> events = read_events(*device);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].type, vcam::container_event);
    EXPECT_EQ(events[0].code, vcam::ptp_event_object_added);
    // ObjectAdded does not belong to a transaction and carries id 0 with the handle as parameter.
    // CaptureComplete carries the id of the capture command and no parameter, which lets a client
    // match it to its own request.
    EXPECT_EQ(events[0].transaction_id, 0u);
    EXPECT_EQ(events[0].params, std::vector<uint32_t>{handle});
    EXPECT_EQ(events[1].code, vcam::ptp_event_capture_complete);
    EXPECT_EQ(events[1].transaction_id, 5u);
    EXPECT_TRUE(events[1].params.empty());
    EXPECT_EQ(payload_of(exchange(*device, ptp::op_get_object, 6, {handle})),
              vcam::ptp_object_content(handle, vcam::ptp_capture_size));
    std::vector<vcam::EventRecord> log = vcam::event_log(*device);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1].code, vcam::ptp_event_capture_complete);
    EXPECT_EQ(log[1].transaction_id, 5u);
    for (const vcam::EventRecord& record : log) {
        EXPECT_LE(record.queued, record.completed);
    }

    // A late response holds its events back with it.
    vcam::ptp_late_reply(*device, ptp::op_initiate_capture);
    command = vcam::container(vcam::container_command, ptp::op_initiate_capture, 7, {0, 0});
    ASSERT_EQ(vcam::handle_out(*device, bulk_out, command.data(), static_cast<int>(command.size())),
              vcam::Fault::none);
    EXPECT_FALSE(request(*device, receive_size).result.ready);
    vcam::cancel_in(*device, bulk_in);
    EXPECT_EQ(vcam::events_pending(*device), 0u);
    EXPECT_EQ(request(*device, receive_size).bytes, vcam::container(vcam::container_response, ptp::rc_ok, 7));
    events = read_events(*device);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].params, std::vector<uint32_t>{handle + 1});
    EXPECT_EQ(events[1].transaction_id, 7u);

    // Refused: no object, no events.
    EXPECT_EQ(exchange(*device, ptp::op_initiate_capture, 8, {0x00020001, 0}).response.code,
              ptp::rc_invalid_storage_id);
    EXPECT_TRUE(read_events(*device).empty());
}

TEST(VcamPtpModel, LiveObjectsAreAnnouncedOnlyInASession) {
    auto device = camera();
    const std::vector<uint8_t> content = pattern(3000, 9);
    // Before a session is open the object is stored and gets a handle, but no event is queued.
    // Opening a session later does not announce it after the fact: the single event read below
    // belongs to the second object.
    const uint32_t quiet = vcam::ptp_add_object_live(*device, "QUIET.JPG", content);
    EXPECT_EQ(quiet, vcam::ptp_initial_object_count + 1u);
    EXPECT_EQ(vcam::events_pending(*device), 0u);
    EXPECT_EQ(vcam::ptp_objects(*device).back().name, "QUIET.JPG");

    ASSERT_EQ(exchange(*device, ptp::op_open_session, 0, {1}).response.code, ptp::rc_ok);
    const uint32_t live = vcam::ptp_add_object_live(*device, "LIVE.JPG", content);
    std::vector<vcam::ParsedContainer> events = read_events(*device);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].code, vcam::ptp_event_object_added);
    EXPECT_EQ(events[0].transaction_id, 0u);
    EXPECT_EQ(events[0].params, std::vector<uint32_t>{live});
    EXPECT_EQ(payload_of(exchange(*device, ptp::op_get_object, 1, {live})), content);
    // The unannounced object can still be downloaded by its handle.
    EXPECT_EQ(payload_of(exchange(*device, ptp::op_get_object, 2, {quiet})), content);
}

// The next IN request brings a response block: OK, for transaction tid.
void expect_ok_response(vcam::Device& device, uint32_t tid) {
    // Checks only the next request, so a data container or a zero-length packet in front of the
    // response fails it. Callers use ASSERT_NO_FATAL_FAILURE, because its assertions end just this
    // function.
    Request answer = request(device, receive_size);
    ASSERT_TRUE(answer.result.ready);
    vcam::ParsedContainer response;
    ASSERT_TRUE(vcam::parse_container(answer.bytes, &response));
    EXPECT_EQ(response.code, ptp::rc_ok);
    EXPECT_EQ(response.transaction_id, tid);
}

// As a camera's firmware reads its OUT pipe: a container ends only at a
// short packet, so one of whole packets waits for the host's zero-length
// packet before the camera answers it.
TEST(VcamPtpModel, DataOutEndsOnlyAtAShortPacket) {
    auto device = camera();
    ASSERT_EQ(exchange(*device, ptp::op_open_session, 0, {1}).response.code, ptp::rc_ok);
    std::vector<uint8_t> command =
        vcam::container(vcam::container_command, ptp::op_send_object_info, 1, {0, 0xFFFFFFFF});
    std::vector<uint8_t> info = vcam::ptp_make_object_info("WHOLE.JPG", 0);
    // 1012 bytes and a header of 12 make 1024. The zeros behind the dataset only fill it up to
    // that length, and the model has to accept them.
    info.resize(2 * 512 - 12, 0);  // two whole packets with the header
    std::vector<uint8_t> data = vcam::data_container(ptp::op_send_object_info, 1, info);
    ASSERT_EQ(vcam::handle_out(*device, bulk_out, command.data(), static_cast<int>(command.size())),
              vcam::Fault::none);
    // In two transfers of one packet each, as a host may split it.
    ASSERT_EQ(vcam::handle_out(*device, bulk_out, data.data(), 512), vcam::Fault::none);
    ASSERT_EQ(vcam::handle_out(*device, bulk_out, data.data() + 512, 512), vcam::Fault::none);
    // All bytes that the length field announces have arrived by now. The model still must not
    // answer, because no short packet has come.
    EXPECT_FALSE(request(*device, receive_size).result.ready) << "answered before the container's end";

    // A transfer of length 0 with a null pointer is the host's zero-length packet.
    ASSERT_EQ(vcam::handle_out(*device, bulk_out, nullptr, 0), vcam::Fault::none);
    ASSERT_NO_FATAL_FAILURE(expect_ok_response(*device, 1));
    // The object is in the list as soon as its info has been accepted, before any content is sent.
    EXPECT_EQ(vcam::ptp_objects(*device).back().name, "WHOLE.JPG");
}

// ---- Still-image class requests ------------------------------------------------

// One class request as a host sends it; data holds the OUT data or room
// for the answer.
vcam::ControlResult class_request(vcam::Device& device, uint8_t type, uint8_t request,
                                  std::vector<uint8_t>* data, uint16_t index = 0) {
    // wValue is 0 for all of these requests and wLength is the size of the vector. An empty vector
    // sends no data, as for a reset. For an IN request the answer overwrites the vector in place
    // and the result tells how much of it is valid.
    return vcam::handle_control(device, type, request, 0, index, data->data(),
                                static_cast<uint16_t>(data->size()));
}

vcam::ControlResult cancel(vcam::Device& device, uint32_t tid, uint16_t code = vcam::cancel_code,
                           uint16_t index = 0) {
    // Six bytes, lowest first: the 16-bit code and then the 32-bit transaction id. Transaction 9
    // goes out as 9, 0, 0, 0. The code and interface can be changed to build requests that the
    // camera should refuse.
    std::vector<uint8_t> data = {static_cast<uint8_t>(code), static_cast<uint8_t>(code >> 8),
                                 static_cast<uint8_t>(tid), static_cast<uint8_t>(tid >> 8),
                                 static_cast<uint8_t>(tid >> 16), static_cast<uint8_t>(tid >> 24)};
    return class_request(device, vcam::request_type_class_out, vcam::class_cancel_request, &data,
                         index);
}

// Get Device Status: its code, and the endpoints it names; code 0 when
// the request stalled.
struct Status {
    uint32_t code;
    std::vector<uint32_t> halted;
};
Status device_status(vcam::Device& device) {
    std::vector<uint8_t> data(64, 0xEE);
    vcam::ControlResult r =
        class_request(device, vcam::request_type_class_in, vcam::class_get_device_status, &data);
    Status status{0, {}};
    // A failed or too short answer leaves code 0, which no real status uses here, so the tables
    // can list 0 for a stall.
    if (r.fault != vcam::Fault::none || r.length < 4) return status;
    EXPECT_EQ(static_cast<int>(le16(data, 0)), r.length);  // wLength is what came
    status.code = le16(data, 2);
    // Each endpoint takes four bytes after the length and the code. A length of 4 names none and a
    // length of 8 names one.
    for (int at = 4; at + 4 <= r.length; at += 4) status.halted.push_back(le32(data, at));
    return status;
}

TEST(VcamClassRequests, HonouredCancelEndsTheTransactionAndOnlyIt) {
    // Mid data-in: the rest of the object and its response are gone; what
    // was queued for another transaction stays. Status: busy twice, then OK.
    auto device = camera();
    ASSERT_EQ(exchange(*device, ptp::op_open_session, 0, {1}).response.code, ptp::rc_ok);
    std::vector<uint8_t> command =
        vcam::container(vcam::container_command, ptp::op_get_object, 1, {vcam::ptp_big_object});
    ASSERT_EQ(vcam::handle_out(*device, bulk_out, command.data(), static_cast<int>(command.size())),
              vcam::Fault::none);
    // Takes the first 16384 bytes of the big object, which puts the cancel in the middle of its
    // data phase with the rest still in the pipe.
    ASSERT_EQ(request(*device, receive_size).bytes.size(), static_cast<size_t>(receive_size));
    // A response for another transaction goes in behind the object's remaining data. The cancel
    // has to remove entries by transaction and must not simply empty the pipe.
    vcam::push_response(*device, ptp::rc_ok, 7);
    EXPECT_EQ(cancel(*device, 1).fault, vcam::Fault::none);
    // 0x2019 is the busy code and 0x2001 is OK. With the default model two polls are answered as
    // busy before the camera reports that it is ready.
    EXPECT_EQ(device_status(*device).code, 0x2019u);
    EXPECT_EQ(device_status(*device).code, 0x2019u);
    EXPECT_EQ(device_status(*device).code, 0x2001u);
    Request next = request(*device, receive_size);
    ASSERT_TRUE(next.result.ready);
    vcam::ParsedContainer parsed;
    ASSERT_TRUE(vcam::parse_container(next.bytes, &parsed));
    EXPECT_EQ(parsed.type, vcam::container_response);
    EXPECT_EQ(parsed.transaction_id, 7u);
    EXPECT_FALSE(request(*device, receive_size).result.ready);

    // Mid data-out: the upload is abandoned, and the camera takes commands
    // again at once.
    std::vector<uint8_t> info = vcam::ptp_make_object_info("CUT.JPG", 4096);
    ASSERT_EQ(exchange(*device, ptp::op_send_object_info, 2, {0, 0xFFFFFFFF}, &info).response.code,
              ptp::rc_ok);
    std::vector<uint8_t> send = vcam::container(vcam::container_command, ptp::op_send_object, 3);
    std::vector<uint8_t> data = vcam::data_container(ptp::op_send_object, 3, pattern(4096, 1));
    ASSERT_EQ(vcam::handle_out(*device, bulk_out, send.data(), static_cast<int>(send.size())),
              vcam::Fault::none);
    // Only 1024 of the 4108 bytes of the container are sent. If the cancel did not end the upload,
    // the next command would be taken as more of its data and would get no reply.
    ASSERT_EQ(vcam::handle_out(*device, bulk_out, data.data(), 1024), vcam::Fault::none);
    EXPECT_EQ(cancel(*device, 3).fault, vcam::Fault::none);
    EXPECT_EQ(exchange(*device, ptp::op_get_device_info, 4, {}).response.code, ptp::rc_ok);
    // The announced object stays in the list, but the bytes sent before the cancel are not kept.
    EXPECT_TRUE(vcam::ptp_objects(*device).back().content.empty());
}

TEST(VcamClassRequests, HowCamerasTakeThem) {
    struct Case {
        std::string name;
        vcam::ClassRequestModel model;
        std::function<vcam::ControlResult(vcam::Device&)> send;
        vcam::Fault fault;
        std::vector<uint32_t> statuses;  // Get Device Status codes after it (0: stalled)
    };
    // Each model changes one property and keeps the defaults for the rest, so a row with {} shows
    // the default camera: cancel honoured, reset honoured and two busy polls.
    vcam::ClassRequestModel refused;
    refused.cancel = vcam::CancelHandling::refused;
    vcam::ClassRequestModel busy;
    busy.cancel = vcam::CancelHandling::busy_forever;
    vcam::ClassRequestModel no_busy;
    no_busy.busy_polls = 0;
    vcam::ClassRequestModel no_reset;
    no_reset.reset_honoured = false;
    auto cancel_one = [](vcam::Device& d) { return cancel(d, 1); };
    auto reset = [](vcam::Device& d) {
        std::vector<uint8_t> none;
        return class_request(d, vcam::request_type_class_out, vcam::class_device_reset, &none);
    };
    const Case cases[] = {
        {"honoured", {}, cancel_one, vcam::Fault::none, {0x2019, 0x2019, 0x2001}},
        {"honoured, at once", no_busy, cancel_one, vcam::Fault::none, {0x2001}},
        {"refused", refused, cancel_one, vcam::Fault::stall, {0x2001}},
        {"never ready", busy, cancel_one, vcam::Fault::none, {0x2019, 0x2019, 0x2019, 0x2019}},
        {"another cancellation code", {}, [](vcam::Device& d) { return cancel(d, 1, 0x4002); },
         vcam::Fault::stall, {0x2001}},
        {"another interface", {}, [](vcam::Device& d) { return cancel(d, 1, vcam::cancel_code, 1); },
         vcam::Fault::stall, {0x2001}},
        {"Device Reset", {}, reset, vcam::Fault::none, {0x2019, 0x2019, 0x2001}},
        {"Device Reset refused", no_reset, reset, vcam::Fault::stall, {0x2001}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto device = camera();
        vcam::set_class_requests(*device, c.model);
        EXPECT_EQ(c.send(*device).fault, c.fault);
        std::vector<uint32_t> statuses;
        // Polls exactly as often as the row has codes. This also bounds the camera that stays
        // busy, where waiting for OK would not end.
        for (size_t k = 0; k < c.statuses.size(); ++k) statuses.push_back(device_status(*device).code);
        EXPECT_EQ(statuses, c.statuses);
    }
}

TEST(VcamClassRequests, ResetDropsThePipeAndTheSessionAndStatusNamesHalts) {
    auto device = camera();
    ASSERT_EQ(exchange(*device, ptp::op_open_session, 0, {1}).response.code, ptp::rc_ok);
    vcam::ClassRequestModel halting;
    halting.busy_polls = 0;
    // The camera honours the cancel but halts its bulk IN endpoint, as the status then reports.
    // The host has to clear the halt before it can read again.
    halting.halt_in_on_cancel = true;
    vcam::set_class_requests(*device, halting);
    EXPECT_EQ(cancel(*device, 9).fault, vcam::Fault::none);
    EXPECT_EQ(device_status(*device).halted, std::vector<uint32_t>{bulk_in});
    EXPECT_TRUE(vcam::endpoint_halted(*device, bulk_in));
    EXPECT_EQ(vcam::device_clear_halt(*device, bulk_in), 0);
    EXPECT_TRUE(device_status(*device).halted.empty());

    // Something must be in the pipe for the reset to drop. Afterwards both the response and the
    // session opened at the start are gone.
    vcam::push_response(*device, ptp::rc_ok, 5);
    std::vector<uint8_t> none;
    EXPECT_EQ(class_request(*device, vcam::request_type_class_out, vcam::class_device_reset, &none)
                  .fault,
              vcam::Fault::none);
    EXPECT_FALSE(vcam::ptp_session_open(*device));
    EXPECT_FALSE(request(*device, receive_size).result.ready);
    // Clearing the halt in between is not counted among the class requests.
    EXPECT_EQ(vcam::control_requests(*device).size(), 4u);  // cancel, two statuses, reset
    vcam::unplug(*device);
    // Class requests fail like the pipes do once the device has gone.
    EXPECT_EQ(cancel(*device, 9).fault, vcam::Fault::vanished);
}

// SendObject's data block is taken as the pieces come, of any length (the
// largest a client can send is 4 GiB): answered only at the short packet
// after its last byte, stored whole, or under ptp_digest_uploads as its size
// and digest only, with the OUT record cut to each transfer's head.
struct StreamedUploadCase {
    // size is the payload without the 12-byte header. The name becomes part of the test's name, so
    // it has to be unique and made of letters, digits or underscores.
    const char* name;
    bool digest_only;
    uint64_t size;
};

// GoogleTest finds this through the namespace of its argument, so it must stay beside the type.
// Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const StreamedUploadCase& c, std::ostream* out) { *out << c.name; }

class VcamStreamedUpload : public ::testing::TestWithParam<StreamedUploadCase> {};

TEST_P(VcamStreamedUpload, IsAnsweredAtItsShortPacketAndKeptWhole) {
    const StreamedUploadCase& c = GetParam();
    constexpr size_t piece = 256 * 1024;  // the server's bulk_send_piece_size
    constexpr uint32_t seed = 31;
    auto device = camera();
    // Set before the upload begins, so that the bytes are digested as they arrive and not stored.
    if (c.digest_only) vcam::ptp_digest_uploads(*device);
    ASSERT_EQ(exchange(*device, ptp::op_open_session, 0, {1}).response.code, ptp::rc_ok);
    std::vector<uint8_t> info = vcam::ptp_make_object_info("BIG.MOV", static_cast<uint32_t>(c.size));
    ASSERT_EQ(exchange(*device, ptp::op_send_object_info, 1, {0, 0xFFFFFFFF}, &info).response.code,
              ptp::rc_ok);
    std::vector<uint8_t> command = vcam::container(vcam::container_command, ptp::op_send_object, 2);
    ASSERT_EQ(vcam::handle_out(*device, bulk_out, command.data(), static_cast<int>(command.size())),
              vcam::Fault::none);

    // The block in pieces as the server sends it: the header in the first.
    std::vector<uint8_t> buffer(piece);
    const uint64_t length = c.size + 12;
    const std::vector<uint8_t> header =
        vcam::container(vcam::container_data, ptp::op_send_object, 2);
    std::copy(header.begin(), header.end(), buffer.begin());
    // The header was built for an empty payload and says 12. Its length field is overwritten with
    // the full container length, lowest byte first, so the payload need not be in memory to build
    // it.
    buffer[0] = static_cast<uint8_t>(length);
    buffer[1] = static_cast<uint8_t>(length >> 8);
    buffer[2] = static_cast<uint8_t>(length >> 16);
    buffer[3] = static_cast<uint8_t>(length >> 24);
    vcam::Digest expected;
    std::vector<uint8_t> whole;
    uint64_t sent = 0;
    size_t fill = 12;
    int pieces = 0;
    while (sent < c.size) {
        // The first piece has 12 bytes less room because of the header. For a payload of 2 * 256
        // KiB - 12 the parts are 262132 and 262144 bytes, so both transfers are full pieces.
        const size_t part = std::min<uint64_t>(piece - fill, c.size - sent);
        // The pattern is generated at the stream offset sent, so the pieces together equal one
        // continuous run. The expected digest is built from the same bytes while they are in the
        // buffer.
        vcam::fill_pattern(seed, sent, buffer.data() + fill, part);
        vcam::digest_add(&expected, buffer.data() + fill, part);
        // Gathered only when the content itself is compared. For the largest case this would keep
        // another 129 MiB in memory.
        if (!c.digest_only) whole.insert(whole.end(), buffer.begin() + fill, buffer.begin() + fill + part);
        sent += part;
        ASSERT_EQ(vcam::handle_out(*device, bulk_out, buffer.data(), static_cast<int>(fill + part)),
                  vcam::Fault::none);
        ++pieces;
        // Only the first piece carries the header; later ones fill the buffer from its start.
        fill = 0;
        // A full piece is 512 whole packets, so it does not end the block. The last piece is left
        // out here because it may end in a short packet, after which the answer is ready.
        if (sent < c.size) {
            EXPECT_FALSE(request(*device, receive_size).result.ready) << "answered mid-block";
        }
    }
    // If the whole container is a multiple of 512 bytes, even its last byte does not end it. The
    // answer comes only after the empty transfer.
    if (length % 512 == 0) {
        EXPECT_FALSE(request(*device, receive_size).result.ready) << "answered before the ZLP";
        ASSERT_EQ(vcam::handle_out(*device, bulk_out, nullptr, 0), vcam::Fault::none);
    }
    ASSERT_NO_FATAL_FAILURE(expect_ok_response(*device, 2));

    const vcam::PtpObject stored = vcam::ptp_objects(*device).back();
    EXPECT_EQ(stored.name, "BIG.MOV");
    EXPECT_EQ(stored.digest_only, c.digest_only);
    if (c.digest_only) {
        EXPECT_TRUE(stored.content.empty());
        EXPECT_EQ(stored.digest_size, c.size);
        EXPECT_EQ(stored.digest, vcam::digest_value(expected));
        // The record must stay small too, otherwise the uploaded data would still be held in
        // memory there.
        for (const auto& transfer : vcam::out_transfers(*device)) {
            EXPECT_LE(transfer.size(), vcam::digest_record_bytes);
        }
    } else {
        EXPECT_TRUE(stored.content == whole);
        // Four transfers come before the block: the OpenSession command, the SendObjectInfo
        // command and its data, and the SendObject command. Three pieces ending in a short packet
        // make 7, and two pieces with a zero-length packet also make 7.
        EXPECT_EQ(vcam::out_transfers(*device).size(), 4u + pieces + (length % 512 == 0 ? 1 : 0));
    }
    // The next operation is answered as ever.
    EXPECT_EQ(exchange(*device, ptp::op_get_device_info, 3, {}).response.code, ptp::rc_ok);
}

const StreamedUploadCase streamed_uploads[] = {
    {"WholeInThreePieces", false, 3 * 256 * 1024 - 12 - 100},
    {"WholeEndingOnAPacket", false, 2 * 256 * 1024 - 12},
    // Above the 128 MiB the model once gathered whole before it answered.
    {"DigestAboveTheOldBound", true, 129u * 1024 * 1024 + 7},
    {"DigestEndingOnAPacket", true, 4 * 256 * 1024 - 12},
};
INSTANTIATE_TEST_SUITE_P(Vcam, VcamStreamedUpload, ::testing::ValuesIn(streamed_uploads),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(VcamDigest, DoesNotDependOnHowTheStreamIsCut) {
    std::vector<uint8_t> bytes = pattern(1000, 3);
    vcam::Digest whole;
    vcam::digest_add(&whole, bytes.data(), bytes.size());
    // The cuts fall below, on and across a boundary of eight bytes. 999 leaves a single byte for
    // the second call, and 13 leaves 12 bytes at the end.
    for (size_t cut : {1u, 3u, 8u, 13u, 999u}) {
        vcam::Digest pieces;
        for (size_t at = 0; at < bytes.size(); at += cut) {
            vcam::digest_add(&pieces, bytes.data() + at, std::min(cut, bytes.size() - at));
        }
        EXPECT_EQ(vcam::digest_value(pieces), vcam::digest_value(whole)) << "cut " << cut;
        EXPECT_EQ(pieces.size, 1000u);
    }
    // A changed, a missing and a zero byte at the end all show.
    std::vector<uint8_t> changed = bytes;
    changed[500] ^= 1;
    std::vector<uint8_t> shorter(bytes.begin(), bytes.end() - 1);
    std::vector<uint8_t> longer = bytes;
    // The added byte is zero, so a digest that padded its last word without counting the length
    // could miss it.
    longer.push_back(0);
    for (const auto* other : {&changed, &shorter, &longer}) {
        vcam::Digest d;
        vcam::digest_add(&d, other->data(), other->size());
        EXPECT_NE(vcam::digest_value(d), vcam::digest_value(whole));
    }
}

TEST(VcamPtpModel, FaultsAndScriptedRepliesMixWithTheModel) {
    auto device = camera();
    // A stall queued ahead of the model's reply hits the first IN request;
    // the reply itself is still there behind it.
    vcam::push_fault(*device, vcam::Fault::stall);
    std::vector<uint8_t> command = vcam::container(vcam::container_command, ptp::op_close_session, 0);
    ASSERT_EQ(vcam::handle_out(*device, bulk_out, command.data(), static_cast<int>(command.size())),
              vcam::Fault::none);
    EXPECT_EQ(request(*device, receive_size).result.fault, vcam::Fault::stall);
    EXPECT_EQ(vcam::device_clear_halt(*device, bulk_in), 0);
    EXPECT_EQ(request(*device, receive_size).bytes,
              vcam::container(vcam::container_response, ptp::rc_session_not_open, 0));
    // A failed OUT transfer never reaches the model.
    vcam::fail_out(*device, 1, vcam::Fault::io);
    std::vector<uint8_t> open = vcam::container(vcam::container_command, ptp::op_open_session, 1, {1});
    EXPECT_EQ(vcam::handle_out(*device, bulk_out, open.data(), static_cast<int>(open.size())), vcam::Fault::io);
    EXPECT_FALSE(request(*device, receive_size).result.ready);
    EXPECT_FALSE(vcam::ptp_session_open(*device));
    // Scripted helpers queue a reply as a camera would send it.
    auto script = scripted();
    vcam::push_data(*script, 0x1009, 4, pattern(500, 1));
    vcam::push_response(*script, ptp::rc_ok, 4, {1, 2});
    // 500 bytes and the header fill one packet. push_data ends its container with a zero-length
    // packet, which this larger request absorbs, so the response stays separate.
    EXPECT_EQ(request(*script, receive_size).result.length, 512);
    vcam::ParsedContainer parsed;
    ASSERT_TRUE(vcam::parse_container(request(*script, receive_size).bytes, &parsed));
    // The header of 12 bytes and two parameters of 4 bytes each.
    EXPECT_EQ(parsed.length, 20u);
    EXPECT_EQ(parsed.type, vcam::container_response);
    EXPECT_EQ(parsed.code, ptp::rc_ok);
    EXPECT_EQ(parsed.transaction_id, 4u);
    EXPECT_EQ(parsed.params, (std::vector<uint32_t>{1, 2}));
}

TEST(VcamPtpModel, StringsAreCountedUtf16WithTerminator) {
    // An empty string is a lone count of 0, without a terminator. "A1" counts 3 units, the
    // terminator included, and takes 1 + 3 * 2 = 7 bytes.
    EXPECT_EQ(vcam::ptp_string(""), std::vector<uint8_t>{0});
    EXPECT_EQ(vcam::ptp_string("A1"), (std::vector<uint8_t>{3, 'A', 0, '1', 0, 0, 0}));
}

// The generated payload is the same bytes whichever way it is cut: pieces at
// any offset and length (the unaligned ones go byte by byte, the aligned
// middle a word at a time) equal the same range of one whole run, and the
// words are little-endian on every host.
TEST(VcamPattern, PiecesMatchTheWholeRunOnEveryHost) {
    constexpr uint32_t seed = 1;
    std::vector<uint8_t> whole(200);
    vcam::fill_pattern(seed, 0, whole.data(), whole.size());
    // Word 0: (0 + 1) * 0x9E3779B97F4A7C15 ^ 0x0000000100000001, then x ^= x >> 29.
    const std::vector<uint8_t> word_0 = {0xD7, 0xB1, 0xF1, 0x8E, 0xBC, 0x79, 0x37, 0x9E};
    EXPECT_EQ(std::vector<uint8_t>(whole.begin(), whole.begin() + 8), word_0);
    struct Range {
        size_t offset;
        size_t count;
    };
    // The ranges meet the eight-byte words in different ways. {5, 64} is 3 bytes up to offset 8,
    // seven whole words and 5 bytes of the next. {3, 13} ends exactly on a word, {3, 5} and {7, 1}
    // end on the first boundary, {0, 0} must write nothing and {199, 1} is the last byte of the
    // run.
    const Range ranges[] = {{0, 0},  {0, 7},  {0, 8}, {0, 9}, {1, 7},    {3, 5},
                            {3, 13}, {5, 64}, {7, 1}, {8, 8}, {13, 150}, {199, 1}};
    for (const Range& r : ranges) {
        SCOPED_TRACE("offset " + std::to_string(r.offset) + " count " + std::to_string(r.count));
        // The fill of 0xEE would show a byte that fill_pattern skipped at the seam between single
        // bytes and words.
        std::vector<uint8_t> piece(r.count, 0xEE);
        vcam::fill_pattern(seed, r.offset, piece.data(), piece.size());
        EXPECT_EQ(piece,
                  std::vector<uint8_t>(whole.begin() + static_cast<long>(r.offset),
                                       whole.begin() + static_cast<long>(r.offset + r.count)));
    }
}

// ---- Descriptors and the fake libusb ----------------------------------------

// Exactly the bytes of the still-image layout: device descriptor, then the
// configuration with one interface and three endpoints.
TEST(VcamDescriptors, StillImageLayoutBytes) {
    // The configuration's total length of 39 is 9 + 9 + 3 * 7, so adding an endpoint means
    // changing it as well as the endpoint count. Values of two bytes have the low one first: 0x00,
    // 0x02 is a packet size of 512.
    const std::vector<uint8_t> expected = {
        18, 1, 0x00, 0x02, 0, 0, 0, 64, 0x09, 0x12, 0x01, 0x00, 0x00, 0x01, 0, 0, 0, 1,  // device
        9, 2, 39, 0, 1, 1, 0, 0xC0, 50,                                                   // configuration
        9, 4, 0, 0, 3, 6, 1, 1, 0,                                                        // interface
        7, 5, 0x81, 2, 0x00, 0x02, 0,                                                     // bulk IN
        7, 5, 0x02, 2, 0x00, 0x02, 0,                                                     // bulk OUT
        7, 5, 0x83, 3, 8, 0, 4,                                                           // interrupt IN
    };
    EXPECT_EQ(vcam::descriptors(*scripted()), expected);
}

vcam::DeviceLayout rich_layout() {
    // Puts awkward shapes into one device: a HID interface in front, a camera interface whose
    // first setting has another class and no endpoints, an extra bulk endpoint with a smaller
    // packet size, and an interface number 7 at position 2 that has no endpoints. Confusing
    // positions, numbers or settings gives a visible mismatch.
    vcam::DeviceLayout layout;
    layout.vendor_id = 0x1209;
    layout.product_id = 0xBEEF;
    vcam::Interface hid;
    hid.number = 0;
    hid.alt_settings.push_back(vcam::AltSetting{3, {{0x85, vcam::endpoint_interrupt, 8}}});
    vcam::Interface camera_interface;
    camera_interface.number = 1;
    camera_interface.alt_settings.push_back(vcam::AltSetting{8, {}});
    camera_interface.alt_settings.push_back(vcam::AltSetting{
        6,
        {{0x81, vcam::endpoint_bulk, 512},
         {0x02, vcam::endpoint_bulk, 512},
         {0x83, vcam::endpoint_interrupt, 16},
         {0x84, vcam::endpoint_bulk, 64}}});
    vcam::Interface empty;
    empty.number = 7;
    empty.alt_settings.push_back(vcam::AltSetting{6, {}});
    layout.interfaces = {hid, camera_interface, empty};
    return layout;
}

// Brings the fake up on a bus and down again, and checks nothing leaked.
class FakeUsb : public testing::Test {
protected:
    // The bus has to be attached before libusb_init, which fails without one. started_ is set only
    // after both have worked, so TearDown does not exit a context that was not created.
    void start(const std::vector<std::shared_ptr<vcam::Device>>& devices) {
        ASSERT_TRUE(vcam::attach_bus(devices));
        ASSERT_EQ(libusb_init(nullptr), LIBUSB_SUCCESS);
        started_ = true;
    }
    void TearDown() override {
        if (started_) {
            // The context is closed before the bus is detached. The counts are read last, so a
            // device list, configuration descriptor or handle that a test did not give back makes
            // that test fail.
            libusb_exit(nullptr);
        }
        vcam::detach_bus();
        vcam::FakeUsbCounts counts = vcam::fake_usb_counts();
        EXPECT_EQ(counts.contexts, 0);
        EXPECT_EQ(counts.devices, 0);
        EXPECT_EQ(counts.device_lists, 0);
        EXPECT_EQ(counts.config_descriptors, 0);
        EXPECT_EQ(counts.handles, 0);
    }
    bool started_ = false;
};

TEST_F(FakeUsb, DescriptorsParseBackToTheLayout) {
    vcam::DeviceLayout unconfigured = vcam::still_image_layout();
    // Such a device is still listed and has a device descriptor, but asking for its configuration
    // gives LIBUSB_ERROR_NOT_FOUND.
    unconfigured.has_configuration = false;
    auto rich = vcam::make_device(rich_layout(), vcam::Behaviour::scripted);
    start({rich, vcam::make_device(vcam::other_class_layout(), vcam::Behaviour::scripted),
           vcam::make_device(unconfigured, vcam::Behaviour::scripted)});
    libusb_device** list = nullptr;
    ASSERT_EQ(libusb_get_device_list(nullptr, &list), 3);
    // The list has one entry beyond the reported count, a null pointer that ends it.
    ASSERT_EQ(list[3], nullptr);

    libusb_device_descriptor device_descriptor{};
    ASSERT_EQ(libusb_get_device_descriptor(list[0], &device_descriptor), 0);
    EXPECT_EQ(device_descriptor.idVendor, 0x1209);
    EXPECT_EQ(device_descriptor.idProduct, 0xBEEF);
    EXPECT_EQ(device_descriptor.bNumConfigurations, 1);

    const vcam::DeviceLayout& layout = vcam::layout(*rich);
    libusb_config_descriptor* config = nullptr;
    ASSERT_EQ(libusb_get_config_descriptor(list[0], 0, &config), 0);
    // An ASSERT, because the loops index the parsed arrays by the layout's sizes. The checks on
    // settings and endpoints are ASSERTs for the same reason.
    ASSERT_EQ(config->bNumInterfaces, layout.interfaces.size());
    for (size_t j = 0; j < layout.interfaces.size(); ++j) {
        const vcam::Interface& want = layout.interfaces[j];
        const libusb_interface& got = config->interface[j];
        ASSERT_EQ(got.num_altsetting, static_cast<int>(want.alt_settings.size())) << "interface " << j;
        for (size_t k = 0; k < want.alt_settings.size(); ++k) {
            const libusb_interface_descriptor& setting = got.altsetting[k];
            EXPECT_EQ(setting.bInterfaceNumber, want.number);
            EXPECT_EQ(setting.bAlternateSetting, k);
            EXPECT_EQ(setting.bInterfaceClass, want.alt_settings[k].interface_class);
            ASSERT_EQ(setting.bNumEndpoints, want.alt_settings[k].endpoints.size());
            for (size_t e = 0; e < want.alt_settings[k].endpoints.size(); ++e) {
                const vcam::Endpoint& endpoint = want.alt_settings[k].endpoints[e];
                EXPECT_EQ(setting.endpoint[e].bEndpointAddress, endpoint.address);
                EXPECT_EQ(setting.endpoint[e].bmAttributes, endpoint.attributes);
                EXPECT_EQ(setting.endpoint[e].wMaxPacketSize, endpoint.max_packet_size);
            }
        }
    }
    // Freed before config is used again for the next device. Otherwise the first descriptor could
    // not be released and the count in TearDown would not return to 0.
    libusb_free_config_descriptor(config);

    ASSERT_EQ(libusb_get_config_descriptor(list[1], 0, &config), 0);
    EXPECT_EQ(config->interface[0].altsetting[0].bInterfaceClass, 8);
    libusb_free_config_descriptor(config);
    EXPECT_EQ(libusb_get_config_descriptor(list[1], 1, &config), LIBUSB_ERROR_NOT_FOUND);
    EXPECT_EQ(libusb_get_config_descriptor(list[2], 0, &config), LIBUSB_ERROR_NOT_FOUND);
    libusb_free_device_list(list, 1);
}

TEST_F(FakeUsb, InitFailsWithoutABusAndAnEmptyBusListsNothing) {
    // This init fails and leaves no context behind, so start() can attach a bus and initialise
    // normally afterwards.
    EXPECT_EQ(libusb_init(nullptr), LIBUSB_ERROR_OTHER);
    start({});
    libusb_device** list = nullptr;
    EXPECT_EQ(libusb_get_device_list(nullptr, &list), 0);
    // A list of 0 devices is still an allocated list and has to be freed.
    libusb_free_device_list(list, 1);
}

TEST_F(FakeUsb, ErrorsMapAsLibusbMapsUsbfsErrors) {
    vcam::DeviceLayout refusing = vcam::still_image_layout();
    refusing.open_errno = EACCES;
    vcam::DeviceLayout busy = vcam::still_image_layout();
    busy.claim_errno = EBUSY;
    vcam::DeviceLayout driver = two_interface_layout(vcam::KernelDriver::detachable);
    auto locked = vcam::make_device(refusing, vcam::Behaviour::scripted);
    auto held = vcam::make_device(busy, vcam::Behaviour::scripted);
    auto bound = vcam::make_device(driver, vcam::Behaviour::scripted);
    auto plain = scripted();
    // The order given here is the order of the device list, which the indexes below depend on.
    start({locked, held, bound, plain});
    libusb_device** list = nullptr;
    ASSERT_EQ(libusb_get_device_list(nullptr, &list), 4);

    libusb_device_handle* handle = nullptr;
    // The failed open gives no handle to close, and the device's open count stays 0.
    EXPECT_EQ(libusb_open(list[0], &handle), LIBUSB_ERROR_ACCESS);
    EXPECT_EQ(vcam::open_count(*locked), 0);

    ASSERT_EQ(libusb_open(list[1], &handle), 0);
    EXPECT_EQ(libusb_claim_interface(handle, 0), LIBUSB_ERROR_BUSY);
    // The device functions answer EINVAL for several of these mistakes, and libusb reports it
    // differently by call: NOT_FOUND for releasing what is not claimed, INVALID_PARAM for a detach
    // and OTHER for a claim of an unknown interface. A caller cannot expect one code for a wrong
    // interface number.
    EXPECT_EQ(libusb_release_interface(handle, 0), LIBUSB_ERROR_NOT_FOUND);
    libusb_close(handle);
    EXPECT_EQ(vcam::open_count(*held), 0);

    ASSERT_EQ(libusb_open(list[2], &handle), 0);
    EXPECT_EQ(libusb_kernel_driver_active(handle, 4), 1);
    EXPECT_EQ(libusb_claim_interface(handle, 4), LIBUSB_ERROR_BUSY);
    EXPECT_EQ(libusb_detach_kernel_driver(handle, 4), 0);
    EXPECT_EQ(libusb_kernel_driver_active(handle, 4), 0);
    EXPECT_EQ(libusb_detach_kernel_driver(handle, 4), LIBUSB_ERROR_NOT_FOUND);
    EXPECT_EQ(libusb_detach_kernel_driver(handle, 1), LIBUSB_ERROR_INVALID_PARAM);
    EXPECT_EQ(libusb_claim_interface(handle, 1), LIBUSB_ERROR_OTHER);  // no bInterfaceNumber 1
    EXPECT_EQ(libusb_claim_interface(handle, 4), 0);
    EXPECT_TRUE(vcam::claimed(*bound, 4));
    // Closed without releasing interface 4 first. The claim must end with the handle.
    libusb_close(handle);
    EXPECT_FALSE(vcam::claimed(*bound, 4));

    ASSERT_EQ(libusb_open(list[3], &handle), 0);
    ASSERT_EQ(libusb_claim_interface(handle, 0), 0);
    std::vector<uint8_t> buffer(receive_size);
    int transferred = -1;
    // The pipe now holds five entries, which the loop meets in this order. The time-out entry is
    // used up by the transfer that reports it, since libusb cancels a transfer that times out, so
    // {5, 6} arrives on the next one.
    vcam::push_fault(*plain, vcam::Fault::io);
    vcam::push_fault(*plain, vcam::Fault::stall);
    vcam::push_fault(*plain, vcam::Fault::timeout);
    vcam::push_transfer(*plain, {5, 6});
    vcam::push_fault(*plain, vcam::Fault::vanished);
    // The stall holds until libusb_clear_halt (checked right after it).
    const int expected_in[] = {LIBUSB_ERROR_IO, LIBUSB_ERROR_PIPE, LIBUSB_ERROR_TIMEOUT, LIBUSB_SUCCESS,
                               LIBUSB_ERROR_NO_DEVICE, LIBUSB_ERROR_NO_DEVICE};
    for (int expected : expected_in) {
        EXPECT_EQ(libusb_bulk_transfer(handle, bulk_in, buffer.data(), receive_size, &transferred, 12500),
                  expected);
        // The count starts at -1 and must be written on failures too: 2 for the one successful
        // transfer and 0 for the rest.
        EXPECT_EQ(transferred, expected == LIBUSB_SUCCESS ? 2 : 0);
        // Runs once, right after the first stall. The repeated transfer proves that the halt
        // lasts, and without the clear the next expected value, the time-out, would not be
        // reached.
        if (expected == LIBUSB_ERROR_PIPE && vcam::clear_halt_count(*plain) == 0) {
            EXPECT_EQ(libusb_bulk_transfer(handle, bulk_in, buffer.data(), receive_size, &transferred,
                                           12500),
                      LIBUSB_ERROR_PIPE);
            EXPECT_EQ(libusb_clear_halt(handle, bulk_in), 0);
            EXPECT_EQ(libusb_clear_halt(handle, 0x05), LIBUSB_ERROR_NOT_FOUND);
        }
    }
    // After the device has vanished, clearing, sending and releasing all report it as gone. The
    // handle still has to be closed.
    EXPECT_EQ(libusb_clear_halt(handle, bulk_in), LIBUSB_ERROR_NO_DEVICE);
    uint8_t bytes[3] = {1, 2, 3};
    EXPECT_EQ(libusb_bulk_transfer(handle, bulk_out, bytes, 3, &transferred, 12500), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ(libusb_release_interface(handle, 0), LIBUSB_ERROR_NO_DEVICE);
    libusb_close(handle);

    // Sent bytes arrive whole; a planned OUT failure maps too.
    vcam::fail_out(*held, 1, vcam::Fault::stall);
    ASSERT_EQ(libusb_open(list[1], &handle), 0);
    EXPECT_EQ(libusb_bulk_transfer(handle, bulk_out, bytes, 3, &transferred, 12500), 0);
    EXPECT_EQ(transferred, 3);
    EXPECT_EQ(libusb_bulk_transfer(handle, bulk_out, bytes, 3, &transferred, 12500), LIBUSB_ERROR_PIPE);
    EXPECT_EQ(vcam::out_transfers(*held), (std::vector<std::vector<uint8_t>>{{1, 2, 3}}));
    libusb_close(handle);
    libusb_free_device_list(list, 1);
}

TEST_F(FakeUsb, ReferencesFollowLibusbRules) {
    start({scripted()});
    libusb_device** list = nullptr;
    ASSERT_EQ(libusb_get_device_list(nullptr, &list), 1);
    libusb_device_handle* handle = nullptr;
    ASSERT_EQ(libusb_open(list[0], &handle), 0);
    // Freeing the list with unref leaves the device to the open handle.
    libusb_free_device_list(list, 1);
    EXPECT_EQ(vcam::fake_usb_counts().devices, 1);
    EXPECT_EQ(vcam::fake_usb_counts().handles, 1);
    libusb_close(handle);
    // The default context counts its initialisations.
    ASSERT_EQ(libusb_init(nullptr), 0);
    EXPECT_EQ(vcam::fake_usb_counts().contexts, 1);
    libusb_exit(nullptr);
    EXPECT_EQ(vcam::fake_usb_counts().contexts, 1);
    EXPECT_EQ(libusb_set_option(nullptr, LIBUSB_OPTION_LOG_LEVEL, LIBUSB_LOG_LEVEL_NONE), 0);
}

}  // namespace
