// The event connection of a session: the camera's events as PTP/IP Event
// packets, queued and written without ever blocking the server thread.
// Server thread only.
#pragma once

#include <cstdint>

#include "camera/events.h"

namespace relay {

constexpr int32_t packet_event = 8;
// Length u32, type u32, code u16, transaction ID u32, then the parameters.
constexpr int event_packet_fixed_size = 14;
constexpr int event_packet_limit = event_packet_fixed_size + 4 * camera::event_parameter_limit;
// Events held for a client that does not read its event connection: beyond
// either bound the newest are dropped (and counted), so a flood from the
// camera costs the box a fixed 2 KiB however long the client sleeps.
constexpr int event_queue_limit = 64;
constexpr int event_queue_bytes = event_queue_limit * event_packet_limit;
// Commands of the session whose camera transaction IDs an event may name
// (CaptureComplete names its InitiateCapture): the last few are enough, an
// event follows its command within a few operations.
constexpr int event_id_memory = 8;

// The Event packet for one camera event, with transaction_id as the client
// is told it, into out (event_packet_limit bytes). Returns its length.
int build_event_packet(uint8_t* out, const camera::CameraEvent& event, uint32_t transaction_id);

struct EventChannel {
    int fd;  // the event connection; -1 once it failed or closed: events stop
    uint8_t queue[event_queue_bytes];
    int queued_bytes;
    int packet_lengths[event_queue_limit];  // of the packets queued, oldest first
    int packets;
    int front_written;  // bytes of the oldest packet already written
    uint64_t dropped;   // events that found the queue full
    struct Pair {
        uint32_t camera;
        uint32_t client;
    } ids[event_id_memory];
    int ids_kept;
    int ids_next;
};

// A channel on the event connection fd (-1: no events reach the client).
void open_event_channel(EventChannel* channel, int fd);
// The command just sent to the camera as camera_id was the client's client_id.
void remember_command(EventChannel* channel, uint32_t camera_id, uint32_t client_id);
// The event as the client is told it, queued: its transaction ID the
// client's own when it names a command of this session, else unchanged
// (0 and 0xFFFFFFFF name none). Dropped when the queue is full or the
// connection is gone.
void queue_event(EventChannel* channel, const camera::CameraEvent& event);
// Writes what the connection takes now, never waiting. A write that fails
// (the client closed its event connection, say) stops events for the
// session and ends nothing else.
void flush_events(EventChannel* channel);
// Whether queued packets wait for the connection to take them.
bool events_waiting(const EventChannel& channel);

// camera::EventSink for a channel.
void event_sink(void* channel, const camera::CameraEvent& event);

}  // namespace relay
