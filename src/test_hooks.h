// Entry points for tests, fuzzers and benchmarks that drive the server's code
// directly. The server itself never calls stop_usb, and reaches
// serve_session only through its own listener; neither belongs to the
// interface of its subsystem.
#pragma once

#include "camera/camera_link.h"

namespace camera {

// Undoes start_usb() so a test can start again on a new virtual bus. The
// server never de-initialises the library.
void stop_usb();

}  // namespace camera

namespace net {

// Both handshakes passed: one client session on the command connection
// (events, if any, on the event connection; -1: none),
// from claiming the camera to releasing it (client_active is 1 meanwhile).
// Returns at once, the camera untouched, when it cannot be opened, and
// without relaying anything when the session reset could not empty the
// camera's pipe.
void serve_session(int command, int event, camera::PipeState* pipe);

}  // namespace net
