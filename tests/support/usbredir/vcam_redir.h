// The usbredir attachment of the virtual camera: each device of bus.h is
// served as the "host" side of the usbredir protocol (libusbredirparser)
// on a Unix socket of its own, so that QEMU's usb-redir device, connected
// to that socket as a chardev, puts it on an emulated host controller. A
// guest kernel then enumerates it as a real USB device, and programs in the
// guest reach it through the guest's own usbfs, hot-plug and all.
//
// What is answered here, from vcam.h:
//   - on each connection, after the peer's hello: interface and endpoint
//     info read from the device's descriptors, then the device itself
//     (high speed), as long as it is plugged in;
//   - standard control requests on endpoint 0: GET_DESCRIPTOR (device,
//     configuration, string 0), GET_STATUS (the halt bit of an endpoint),
//     CLEAR_FEATURE(ENDPOINT_HALT) as vcam::device_clear_halt, and
//     SET/GET_CONFIGURATION and SET/GET_INTERFACE (which usb-redir sends as
//     packets of their own); class requests go to vcam::handle_control();
//     anything else stalls;
//   - bulk packets with the core's packet semantics: an OUT packet is one
//     transfer; an IN packet completes at a short packet or when full and
//     stays pending while the camera has nothing for it; faults come back
//     as usbredir status (io: ioerror, stall: stall until the halt is
//     cleared), and a camera that vanishes is disconnected (pending requests
//     dropped), and connected again after a power cycle;
//   - cancel_data_packet: the pending request ends "cancelled" (a timeout
//     fault is used up by it);
//   - the interrupt endpoint: receiving is started and stopped, and nothing
//     is sent on it.
// The guest's usbfs enforces its own transfer memory cap; this attachment
// does not model one.
//
// Hot-plug: when QEMU's usb-redir device goes (device_del), its chardev
// closes the connection; the port drops the requests still pending and
// waits for the next connection (chardev-add + device_add), on which the
// device is announced again, switched off and on (vcam::power_cycle) as a
// camera whose cable comes back starts afresh.
//
// Threads: one thread per device serves its socket and owns the protocol
// state; the camera's listener only wakes it.
#pragma once

#include <memory>
#include <string>

#include "vcam/vcam.h"

namespace vcam {

// The environment variable attach_bus() sets for the processes started
// after it: the devices' socket paths in bus order, separated by ':'.
constexpr const char* redir_sockets_variable = "VCAM_REDIR_SOCKETS";

// The directory holding the sockets of the attached bus ("" when none).
std::string redir_bus_dir();

// One device on a listening Unix socket of its own, served until stopped.
struct RedirPort;
struct RedirPortStop {
    void operator()(RedirPort* port) const;
};
using RedirPortHandle = std::unique_ptr<RedirPort, RedirPortStop>;

// Listens on path (a socket made there; the caller's to remove) and serves
// the device to one peer at a time. Null when the socket cannot be made.
RedirPortHandle start_redir_port(std::shared_ptr<Device> device, const std::string& path);

// Connections the port has accepted so far, and whether the device is
// announced to the current one (device_connect sent, no disconnect since).
int redir_connections(const RedirPort& port);
bool redir_device_announced(const RedirPort& port);

}  // namespace vcam
