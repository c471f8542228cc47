// Finding, opening and claiming the camera's still-image interface.
//
// All USB access goes through libusb's default context, which start_usb()
// initialises once at process start. When that failed (a kernel without
// usbfs), every query answers "no camera" without calling into libusb.
// Only the server thread handles libusb events (its synchronous transfers
// and the asynchronous pieces of data_pieces.h); the discovery thread only
// lists devices and reads descriptors, which handles none, so no callback
// of a transfer ever runs on it.
#pragma once

#include <libusb.h>

#include <cstdint>

namespace camera {

// What the server knows of the camera's pipes between transfers. One record
// for the process's life, owned by the server thread (so no lock) and
// reached through each session's CameraLink: a camera keeps what it queued
// across claim and release, so this outlives every session.
struct PipeState {
    // Transaction ID of the next command block.
    int32_t next_transaction = 0;
    // Whether the camera's IN pipe may still hold replies that no command of
    // the next session asked for: true at process start (an earlier run of
    // the server, or of another program, may have left some), set by every
    // failed transfer, by a cancelled transaction, and by the relay when a
    // session ends inside a data phase or on a reply it could not take. Read
    // and cleared by reset_camera_session(), which then empties the pipe
    // before the next session.
    bool unsettled = true;
};

// The open camera of one client session. From an open_camera() that returned
// 1 until the matching close_camera(), it owns the handle and the claim.
struct CameraLink {
    PipeState* pipe;  // set by the caller before open_camera(), which keeps it
    libusb_device_handle* handle;
    int32_t interface_number;  // bInterfaceNumber of the still-image interface
    uint8_t bulk_in_endpoint;  // camera to server (bit 7 set)
    uint8_t bulk_out_endpoint;
    // wMaxPacketSize of the bulk OUT endpoint (512 at high speed, 64 at full
    // speed, 1024 at super speed): a container whose length is a multiple of
    // it needs a zero-length packet to end, since a camera reads until a
    // short packet.
    uint16_t bulk_out_packet_size;
    // The camera's events: the last interrupt IN endpoint of the interface
    // (0: none, and the camera has no events) and its wMaxPacketSize.
    uint8_t interrupt_in_endpoint;
    uint16_t interrupt_packet_size;
};

// Initialises libusb's default context with logging off and records whether
// it worked. Called once by main before any worker starts. Returns 1 when USB
// is usable.
int start_usb();
// Whether start_usb() succeeded.
int usb_started();

// With link == nullptr (probe mode, discovery thread): 1 when some device
// offers a still-image alternate setting; nothing is opened.
// With a link (open mode, server thread only; link->pipe set): 1 when the
// device is open, the interface claimed and both bulk endpoints known; else
// 0 with nothing held.
int open_camera(CameraLink* link);
// Releases the claim and closes the handle. Exactly once per open_camera()
// that returned 1; a detached kernel driver is not re-attached.
void close_camera(CameraLink* link);

}  // namespace camera
