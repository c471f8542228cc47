// The relay alone for the benchmarks that link it against the test-only
// libusb: one client connection served as the server serves one.
#pragma once

#include "camera/camera_link.h"

namespace bench {

// Accepts one connection on listener (waiting at most accept_timeout_ms) and
// relays its operations to the camera behind link until it ends, with the
// receive time-out of a client connection of the server.
void serve_relay(int listener, const camera::CameraLink* link, int accept_timeout_ms);

}  // namespace bench
