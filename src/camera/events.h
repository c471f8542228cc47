// The camera's events: its interrupt IN endpoint, read during a session with
// a few transfers always pending, so that an event (a picture taken, a
// capture complete) reaches the server when the camera sends it.
//
// Server thread only. Every callback here runs inside libusb's event
// handling on that thread (the session loop's, or that of a synchronous
// transfer); nothing here blocks or makes a synchronous transfer in a
// callback.
#pragma once

#include <libusb.h>

#include <cstdint>

#include "camera/camera_link.h"

namespace camera {

constexpr int container_event = 4;
// Transfers pending at once: the next ones already wait while a completed
// one is handed on and resubmitted, so a burst is not held back.
constexpr int event_transfers = 4;
// Each transfer asks for whole packets enough for an event of three
// parameters (24 bytes: three packets of a full-speed camera's 8), so that
// one event is one transfer; a transfer ends at a short packet as any does.
// The largest interrupt wMaxPacketSize (high speed) is 1024.
constexpr int event_packet_limit = 1024;
// Parameters an event carries on: PTP events define at most three.
constexpr int event_parameter_limit = 3;
// A container longer than its header and three parameters (a vendor's) is
// still read to its end, over as many packets as it takes, up to this many
// bytes; a length field beyond it is no event: the packet is dropped and the
// next one starts afresh.
constexpr uint32_t event_length_limit = 4096;
constexpr int event_kept_size = 12 + 4 * event_parameter_limit;  // 24

struct CameraEvent {
    uint16_t code;
    uint32_t transaction_id;
    int parameter_count;
    uint32_t parameters[event_parameter_limit];
};

// Called with each whole event container, in the camera's order.
using EventSink = void (*)(void* context, const CameraEvent& event);

// One session's reader. From a start_events() that returned 1 until the
// matching stop_events(), it owns its transfers.
struct EventReader {
    const CameraLink* link;
    EventSink sink;
    void* context;
    libusb_transfer* transfers[event_transfers];
    bool in_flight[event_transfers];
    uint8_t buffers[event_transfers][event_packet_limit];
    int packet_size;     // what each transfer asks for: whole packets
    bool taking;         // events reach the sink (before: dropped, from before the session)
    bool stopping;
    bool stalled;        // a transfer ended in a stall
    bool halt_cleared;   // the one clear of a session's stall was made
    bool given_up;       // an error on the endpoint: no more events this session
    uint32_t completions;  // transfers given back so far, for drain_events()
    // The container being put together from its packets.
    uint8_t kept[event_kept_size];
    uint32_t assembled;  // its bytes so far (0: none started)
    uint32_t expected;   // its length field
};

// Submits the transfers on the link's interrupt endpoint. 1 when reading;
// 0 with nothing held when the camera has no such endpoint or nothing could
// be submitted (the session goes on without events either way).
int start_events(EventReader* reader, const CameraLink& link, EventSink sink, void* context);
// Drops what the camera still had queued from before the session (events of
// the last one, say, that its client did not stay for): events are handled
// until none has come for drain_quiet_ms, at most drain_limit_ms. The
// session reset's own transfers take most of them already.
constexpr int drain_quiet_ms = 50;
constexpr int drain_limit_ms = 300;
void drain_events(EventReader* reader);
// From now on each event that completes reaches the sink; the ones before
// were dropped.
void take_events(EventReader* reader);
// Outside callbacks, after libusb's events were handled: a stall is cleared
// once per session and reading goes on; a second one, or an error, ends
// the session's events (never the session).
void service_events(EventReader* reader);
// Cancels every pending transfer and waits until libusb has given each
// back: nothing is pending on the endpoint when the interface is released.
void stop_events(EventReader* reader);

// The event container of `length` bytes the reader would take from packets:
// exposed for tests. Each call is one packet; *event is filled and true
// returned when it completed a container.
bool assemble_event(EventReader* reader, const uint8_t* packet, int length, CameraEvent* event);

}  // namespace camera
