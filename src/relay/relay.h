// The operation relay: serves one client's PTP/IP operations against the
// claimed camera until the session ends. Runs on the PTP/IP server thread.
#pragma once

#include "camera/camera_link.h"
#include "relay/session_loop.h"

namespace relay {

// fd is the command connection (with its receive time-out already set); the
// caller has set link.pipe->next_transaction to 0, on a pipe the session
// reset left empty. Returns when the client
// closes, goes silent at a packet boundary, breaks the protocol, or a camera
// transfer or a write to the client (short ones included) fails.
// With a loop, the wait for each request is the loop's (events go out
// meanwhile, and between the pieces of a data phase); without one, the
// session has no events and each read waits on the socket alone.
void relay_operations(const camera::CameraLink& link, int fd, SessionLoop* loop = nullptr);

}  // namespace relay
