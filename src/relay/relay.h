// The operation relay: serves one client's PTP/IP operations against the
// claimed camera until the session ends. Runs on the PTP/IP server thread.
#pragma once

#include "camera/camera_link.h"

namespace relay {

// fd is the command connection (with its receive time-out already set); the
// caller has set link.pipe->next_transaction to 0, on a pipe the session
// reset left empty. Returns when the client
// closes, goes silent at a packet boundary, breaks the protocol, or a camera
// transfer or a write to the client (short ones included) fails.
void relay_operations(const camera::CameraLink& link, int fd);

}  // namespace relay
