// The Device record shared by vcam.cpp (pipes, interfaces, recording) and
// ptp_model.cpp (the camera model). Private to this directory.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "vcam/vcam.h"

namespace vcam {

// One thing queued for the IN pipe.
struct InItem {
    enum class Kind { container, transfer, fault };
    Kind kind;
    std::vector<uint8_t> bytes;  // container or transfer
    size_t offset = 0;           // container: bytes already delivered
    Fault fault = Fault::none;
    // A container that ends on a whole packet is closed by a zero-length
    // packet; without one, the request that takes its last packet runs on
    // into the next container's packets.
    bool zero_length_end = true;
    // Not there yet: the request waiting for it times out first, and the
    // item then waits in the pipe for the next request (cancel_in()).
    bool late = false;
    // A generated container: bytes holds its header only, and this many
    // payload bytes follow it, made by fill_pattern(seed, ...) as they go out.
    uint64_t generated = 0;
    uint32_t seed = 0;
    uint64_t generated_offset = 0;  // payload bytes already delivered
    // Event containers the camera sends on its interrupt pipe once this
    // container has gone out whole (InitiateCapture's events after its
    // response), or is dropped from the pipe.
    std::vector<std::vector<uint8_t>> events_after{};
};

// One thing queued for the interrupt IN pipe.
struct InterruptItem {
    enum class Kind { packet, transfer, fault };
    Kind kind;
    std::vector<uint8_t> bytes;  // packet (at most the endpoint's max packet) or transfer
    Fault fault = Fault::none;
    // The last packet of the event_log entry with this index (-1: none).
    int64_t ends_event = -1;
};

struct InterfaceState {
    int number;
    bool driver_bound;
    bool claimed;
};

struct PtpState {
    uint32_t session_id = 0;  // 0: no session
    std::vector<PtpObject> objects;
    uint32_t next_handle = 1;
    // OUT bytes not yet making a whole container (the model reads a stream).
    std::vector<uint8_t> out_stream;
    // A command that waits for its data-out container (0: none).
    uint16_t awaiting_data_code = 0;
    uint32_t awaiting_data_tid = 0;
    std::vector<uint32_t> awaiting_data_params;
    // The object SendObjectInfo announced, which SendObject fills (0: none).
    uint32_t send_target = 0;
    // ptp_handles_after_listing(), and whether this session has listed.
    bool handles_after_listing = false;
    bool listed = false;
    // Replies still to be sent late, by operation code (ptp_late_reply()).
    std::map<uint16_t, int> late_replies;
    // SendObject's data block as it streams in: taken piece by piece as the
    // transfers come, never gathered whole in out_stream; answered at the
    // short packet that ends its last transfer.
    bool upload_active = false;
    uint64_t upload_left = 0;       // payload bytes still to come
    std::vector<uint8_t> upload;    // what came, unless digest_uploads
    Digest upload_digest;
    // ptp_digest_uploads().
    bool digest_uploads = false;
};

struct Device {
    DeviceLayout layout;
    Behaviour behaviour;
    uint16_t in_max_packet;   // of the bulk IN endpoint, for packetising
    uint16_t out_max_packet;  // of the bulk OUT endpoint: a full packet never ends a read

    mutable std::mutex mutex;
    std::deque<InItem> in_queue;
    bool vanished = false;
    std::map<int, Fault> out_faults;  // by OUT transfer index
    int out_index = 0;
    std::map<int, Fault> in_faults;  // by bulk IN request index
    int in_index = 0;                // bulk IN requests ended so far
    std::vector<std::vector<uint8_t>> out_transfers;
    int in_transfers = 0;
    int opened = 0;
    std::vector<InterfaceState> interfaces;
    // Endpoints that stalled and stay halted until a CLEAR_HALT.
    std::set<uint8_t> halted;
    int clear_halts = 0;
    bool late_next = false;  // the next container queued arrives late
    bool zero_length_packets = true;  // set_zero_length_packets()
    std::function<void()> in_listener;
    bool notify_pending = false;  // something was queued since the listener last ran
    // Bytes of the transfers submitted and not yet reaped, as usbfs counts
    // them against its memory cap, and the most they ever came to.
    size_t transfer_memory = 0;
    size_t transfer_memory_peak = 0;
    // set_in_pace(): the rate, and when the camera can send again.
    uint64_t pace_rate = 0;
    std::chrono::steady_clock::time_point pace_next{};

    // The event pipe (event_endpoint(); 0: none) and what it holds.
    uint8_t interrupt_endpoint = 0;
    uint16_t interrupt_max_packet = 0;
    std::deque<InterruptItem> interrupt_queue;
    std::vector<EventRecord> event_log;
    uint64_t events_queued = 0;
    uint64_t events_dropped = 0;
    int interrupt_requests = 0;
    int interrupt_cancels = 0;

    PtpState ptp;

    ClassRequestModel class_requests;
    int busy_polls_left = 0;  // Device_Busy answers still due
    bool busy_forever = false;
    std::vector<ControlRequest> control_requests;
};

// Lock held by the caller (and released by it when it runs the listener):
// runs the IN listener outside the lock when something was queued.
void notify(Device& device, std::unique_lock<std::mutex>& lock);
// Lock held by the caller. The model's entry: one OUT transfer that succeeded.
void ptp_receive(Device& device, const uint8_t* data, int length);
// Lock held by the caller: the camera starts afresh (a power cycle, a
// Device Reset): its pipe emptied, no halt, no PTP session, no operation
// half done. Its objects and its record stay.
void restart_camera(Device& device);
// Lock held by the caller: the OUT stream and an upload under way are
// dropped (a cancel, a reset, a power cycle).
void ptp_drop_out_stream(PtpState& state);
// Lock held by the caller. The initial objects of a ptp_camera device.
void ptp_init(Device& device);
// Lock held by the caller: queue a whole container for the IN pipe.
void queue_container(Device& device, std::vector<uint8_t> bytes);
// Lock held by the caller: queue an event container on the interrupt pipe,
// packetised (push_event); the listener runs at the next notify.
void queue_event(Device& device, const std::vector<uint8_t>& bytes);
// Lock held by the caller: queue a generated data block (push_generated_data).
void queue_generated(Device& device, uint16_t code, uint32_t transaction_id, uint64_t payload_size,
                     uint32_t seed, uint32_t length_field);

}  // namespace vcam
