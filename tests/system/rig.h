// The programs the system tests drive. One test source runs on either rig:
//   - host rig: the host build of the server, with the real libusb reaching
//     the virtual camera through umockdev's preload (vcam-serve);
//   - box rig (tests labelled `box`): the box's own static MIPS binary,
//     build-mips/vornaktetherix-server, under qemu-mips on the box's core
//     (-cpu 24Kc, no FPU), with its built-in libusb reaching the virtual
//     camera through the kernel, as usbfs nodes of a FUSE file system
//     (vcam-fuse).
// A test binary links the rig it runs on (vx_system_support or
// vx_system_support_box).
//
// Where the box rig differs from a real box (the only place that says so):
//   - qemu-mips is Debian's qemu-user 7.2 built by scripts/target-qemu.sh
//     with its netlink translation mended (tests/support/qemu/netlink.patch).
//     Debian's own build leaves an attribute without payload at the end of a
//     message in the host's byte order, on which musl's getifaddrs never
//     returns (the server never learns its address), and byte-swaps the
//     broadcast address (discovery cannot bind). With the patch the server
//     reads the interface list as a big-endian box's kernel gives it.
//   - qemu 7.2 passes USBDEVFS_CONTROL on with the guest's data pointer
//     untranslated, so an answer would land 4 KiB beside libusb's buffer.
//     vcam-fuse refuses that ioctl to qemu callers (EIO); libusb then warns
//     and takes configuration 1 as the active one, which is what a real
//     box's kernel would report for a camera. The still-image class
//     requests (Cancel Request, Get Device Status, Device Reset) are not
//     affected: libusb submits every control transfer as a URB
//     (USBDEVFS_SUBMITURB), whose buffer (setup packet and data stage, in
//     the wire's byte order) qemu copies to and from the guest whole; the
//     box tests see the Cancel Request's data and the status answers
//     arrive byte for byte.
//   - Under qemu 7.2 the USBDEVFS_GETDRIVER request that reaches the kernel
//     does not name the guest's interface (seen: the answer is "no driver"
//     where one is bound), so the server never detaches a kernel driver and
//     its claim then fails with EBUSY. A real box answers truthfully; box
//     tests use cameras without a kernel driver.
//   - The host kernel answers read() of a usbfs node in its own
//     little-endian order; a box's big-endian kernel gives the device
//     descriptor's 16-bit fields big-endian. vcam-fuse serves them as the
//     box's kernel would to a caller that runs under qemu-mips.
//   - Time: the binary runs emulated (a bulk round trip costs about 1.3x the
//     native time); the tests' bounds are far above either.
// Nothing in the server knows of any of this.
#pragma once

#include <string>
#include <vector>

namespace systest {

// The server's command line.
std::vector<std::string> server_argv();
// The program that attaches the virtual camera and runs the server as its
// command (vcam-serve's options, then "--", then server_argv()); "" when
// this build has none.
std::string camera_program();
// Whether this is the box rig.
bool box_rig();

}  // namespace systest
