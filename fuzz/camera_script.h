// What the virtual camera does in a fuzz run, read from fuzz bytes: the
// containers and transfers its IN pipe brings, in order (whole containers
// split into packets as a camera sends them, raw transfers of any length,
// zero-length packets, data blocks whose length field lies), failures of IN
// transfers and of chosen OUT transfers. The camera is the scripted one: it
// never answers on its own, and a transfer with nothing queued fails at once
// (the fake library's time-out).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>

#include "camera/camera_link.h"
#include "vcam/vcam.h"

namespace fuzzing {

// Bounds on one script, so every input costs little: steps read, and bytes
// queued for the IN pipe in all (one step's data block is at most 64 KiB).
constexpr int max_script_steps = 64;
constexpr size_t max_script_bytes = 1 << 20;

struct Script {
    std::set<int> failed_out;  // OUT transfer indexes told to fail
    int steps = 0;
};

// A fresh scripted camera of the still-image layout without its interrupt
// endpoint (the layout built once).
std::shared_ptr<vcam::Device> make_scripted_camera();

// Queues the script on device (a fresh scripted one). Reading stops at the
// end of the bytes or at a bound; missing fields read as 0.
void load_camera_script(vcam::Device& device, const uint8_t* bytes, size_t size, Script* out);

// The server's record of the camera's pipe as the session before left it
// (its unsettled flag decides whether the session's reset empties the
// pipe). Every input makes its own: left as the previous input's session
// left it, it made what one input does depend on the input run before it,
// so that a crash or new coverage did not reproduce alone.
camera::PipeState pipe_as_left(bool unsettled);

// After a session: stops the USB library and detaches the bus, and fails the
// run when any library object (context, device, list, descriptor, handle)
// was left behind.
void release_usb_checked();

}  // namespace fuzzing
