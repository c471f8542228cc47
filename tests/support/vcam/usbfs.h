// The usbfs side of the camera's two attachments behind a kernel interface
// (umockdev, FUSE): where the devices sit on the bus, the status a fault
// completes a URB with, and the order the URBs of one open descriptor
// complete in.
#pragma once

#include <linux/usbdevice_fs.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <utility>
#include <vector>

#include "vcam.h"

namespace vcam {

// Bus 001; address 1 belongs to the root hub, as on a real bus, so devices
// start at 2. Sysfs names 1-1 .. 1-9 sort like their numbers, which fixes
// libusb's order: hence at most 9 devices.
constexpr int usbfs_bus_number = 1;
constexpr int usbfs_root_hub_address = 1;
constexpr int usbfs_first_device_address = 2;
constexpr size_t usbfs_max_devices = 9;

// Whether an attachment (who, for the message) can put these devices on a
// bus: none attached yet, at most usbfs_max_devices. Says why not on stderr.
inline bool usbfs_bus_acceptable(const char* who, bool already_attached, size_t devices) {
    if (already_attached) {
        fprintf(stderr, "%s: a bus is already attached\n", who);
        return false;
    }
    if (devices > usbfs_max_devices) {
        fprintf(stderr, "%s: at most %zu devices\n", who, usbfs_max_devices);
        return false;
    }
    return true;
}

// What the kernel reports for a USB 2.0 host controller. No scatter-gather
// list is passed by libusb, but the flag (with NO_PACKET_SIZE_LIM) makes it
// submit every bulk transfer as ONE URB, so the camera sees whole transfers.
constexpr uint32_t usbfs_capabilities = USBDEVFS_CAP_ZERO_PACKET |
                                        USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                                        USBDEVFS_CAP_BULK_SCATTER_GATHER |
                                        USBDEVFS_CAP_REAP_AFTER_DISCONNECT;

// The driver an interface shows while a kernel driver holds it, and what
// usbfs reports as the driver of an interface a program has claimed.
constexpr const char* kernel_driver_name = "vcam-kernel-driver";
constexpr const char* usbfs_driver_name = "usbfs";

// The status the kernel completes a URB with for a camera fault (a
// never-answered one does not complete; -EPROTO stands in should it).
inline int urb_status(Fault fault) {
    switch (fault) {
        case Fault::none:
            return 0;
        case Fault::io:
            return -EPROTO;
        case Fault::stall:
            return -EPIPE;
        case Fault::vanished:
            return -ENODEV;
        case Fault::timeout:
            break;
    }
    return -EPROTO;
}

// A control URB: its buffer is the 8-byte setup packet (bmRequestType,
// bRequest, then wValue, wIndex, wLength little-endian) and the data stage
// behind it. Class requests go to the camera core; anything else stalls, as
// on a device without such requests (libusb reads descriptors from sysfs).
// Returns the URB's status; *actual gets the data stage's byte count.
constexpr int usbfs_setup_size = 8;
inline int usbfs_control(Device& device, uint8_t* buffer, int buffer_length, int* actual) {
    *actual = 0;
    if (buffer_length < usbfs_setup_size) {
        return -EINVAL;
    }
    const uint8_t request_type = buffer[0];
    const uint8_t request = buffer[1];
    const uint16_t value = static_cast<uint16_t>(buffer[2] | (buffer[3] << 8));
    const uint16_t index = static_cast<uint16_t>(buffer[4] | (buffer[5] << 8));
    uint16_t length = static_cast<uint16_t>(buffer[6] | (buffer[7] << 8));
    if (length > buffer_length - usbfs_setup_size) {
        return -EINVAL;
    }
    constexpr uint8_t request_type_mask = 0x60;
    constexpr uint8_t request_type_class = 0x20;
    if ((request_type & request_type_mask) != request_type_class) {
        return -EPIPE;
    }
    ControlResult result = handle_control(device, request_type, request, value, index,
                                          buffer + usbfs_setup_size, length);
    if (result.fault == Fault::none) {
        *actual = (request_type & 0x80) ? result.length : length;
    }
    return urb_status(result.fault);
}

// Moves to done what the camera can answer now: per endpoint the oldest
// pending IN URB first, as a pipe completes them in order. answer(urb) asks
// the camera for one URB and is true when it completed it; OUT URBs stay
// pending (they complete when submitted, elsewhere).
template <typename Urb, typename Answer>
void complete_in_order(std::deque<Urb>& pending, std::deque<Urb>& done, Answer answer) {
    std::vector<uint8_t> blocked;  // endpoints whose oldest URB must wait
    for (auto it = pending.begin(); it != pending.end();) {
        bool waits = !it->in;
        for (uint8_t endpoint : blocked) {
            waits = waits || endpoint == it->endpoint;
        }
        if (!waits && answer(*it)) {
            done.push_back(std::move(*it));
            it = pending.erase(it);
            continue;
        }
        blocked.push_back(it->endpoint);
        ++it;
    }
}

}  // namespace vcam
