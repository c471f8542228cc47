// The FUSE attachment of the virtual camera: the devices of bus.h appear as
// usbfs device nodes /dev/bus/usb/001/00N of a FUSE file system, so the real
// libusb inside ANY process opens and drives them through the kernel: a
// native build, a static binary, or the box's MIPS binary under qemu-mips,
// which umockdev's preload cannot reach. Every usbdevfs ioctl on a node is
// answered from vcam.h.
//
// Where the bus lives: attach_bus() moves the calling process into a private
// mount namespace for the rest of its life (tmpfs over /dev, with the few
// character devices a program needs, and over /sys, so libusb scans
// /dev/bus/usb instead of looking for a sysfs; the FUSE file system on
// /dev/bus/usb). Programs it starts afterwards inherit that view; nothing of
// it is visible outside, and it disappears with the last process in it, so a
// test that kills its vcam-fuse leaves nothing mounted. Call attach_bus()
// before any other thread of the process starts (unshare affects only the
// calling thread of a multi-threaded process). Needs root.
//
// Threads: one thread of the attachment serves /dev/fuse and owns all state
// of the bus; the camera's IN listener only wakes it.
//
// How an ioctl is reached: a FUSE file system gets "restricted" ioctls, for
// which the kernel copies in or out only the size that the ioctl number
// encodes and follows no pointer. So the URB, its OUT buffer and every
// argument the number does not describe truthfully (usbfs declares CLAIM,
// RELEASE and SUBMITURB as _IOR although the kernel reads them) are read from
// the caller with process_vm_readv, and results are written back with
// process_vm_writev, at the moments the kernel would: an OUT buffer at
// submit, an IN buffer with status and length at reap.
//
// Differences from a kernel's usbfs: a node is a regular file, not a
// character device; an unplugged device stays listed and opens, every
// request then failing with ENODEV, and its node never polls POLLERR (libusb
// would then drop the device until a hotplug uevent, which only the kernel
// can send, brings it back: a camera switched off and on again would stay
// lost); CLEAR_HALT, RESETEP,
// SETINTERFACE and RESET are accepted and change nothing, since the camera
// has no halt state to clear; control transfers other than
// GET_CONFIGURATION are stalled. The pending-bytes bound counts buffer bytes
// only (the kernel adds a few hundred bytes of bookkeeping per URB).
//
// Callers under qemu-mips (recognised by their executable) are served as a
// big-endian box's kernel would serve them, and one ioctl that qemu 7.2
// mangles is refused for them: the list of what qemu changes is in
// tests/system/rig.h.
#pragma once

#include <cstddef>
#include <string>

#include "vcam/bus.h"

namespace vcam {

// Where the nodes appear inside the private mount namespace.
constexpr const char* fuse_bus_root = "/dev/bus/usb";

// usbfs refuses a SUBMITURB (ENOMEM) that would take the buffer bytes of all
// URBs submitted and not yet reaped on the bus above usbfs_memory_limit
// (vcam.h).

// Where the bus is mounted ("" when none is attached).
std::string fuse_bus_dir();

}  // namespace vcam
