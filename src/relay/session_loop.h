// The server thread's one wait during a session. Everything the thread waits
// on between the client's requests comes together here, in one poll: the
// command connection (the next request), libusb's descriptors (the camera's
// event transfers complete there) and the event connection while queued
// events wait for it. Inside an operation the relay makes the camera's
// transfers itself and calls run_due() between pieces, so events go out
// during long data phases too.
#pragma once

#include "camera/events.h"
#include "relay/event_channel.h"

namespace relay {

// libusb's own descriptors taken into the poll at most (Linux's backend has
// an event fd, a timer fd and one per open device).
constexpr int usb_pollfd_limit = 16;
// A libusb without descriptors to poll (none on Linux) has its events
// handled this often instead.
constexpr int usb_event_tick_ms = 10;

struct SessionLoop {
    int command_fd;
    EventChannel* events;         // null: the session has no event connection
    camera::EventReader* reader;  // null: the camera has no events
    // How long the client may stay silent between requests
    // (receive_wait_ms() of the command connection): -1 without a bound.
    int idle_limit_ms;
};

// How long a read on fd waits before it fails: its receive time-out
// (SO_RCVTIMEO), 0 for a non-blocking descriptor, -1 when it waits for
// ever. The loop's wait between requests is the same, so a silent client is
// let go as a read would let it go.
int receive_wait_ms(int fd);

// Waits until the command connection has bytes (or its end, or a failure:
// the read that follows tells which), doing what is due meanwhile. 1 then;
// 0 when the idle limit passed with nothing.
int wait_for_command(SessionLoop* loop);
// What is due now, without waiting: transfers libusb has completed handed
// on, a stall on the event endpoint dealt with, queued events written.
// A null loop does nothing.
void run_due(SessionLoop* loop);

}  // namespace relay
