// The umockdev attachment of the virtual camera: the REAL libusb reaches the
// devices of bus.h through umockdev's emulated sysfs and /dev, and every
// usbdevfs ioctl it makes on a device node is answered from vcam.h.
//
// In-process use (GoogleTest): link vcam_umockdev_main, or call
// vcam::prepare_process() first in main(); then attach_bus() before
// libusb_init and detach_bus() after libusb_exit, as bus.h says.
//
// Threads: every ioctl is answered on umockdev's worker thread (the
// testbed's own glib main context). The attachment adds no thread of its
// own: a 5 ms tick on that context notices closed device fds (umockdev
// reports none), and the camera's IN listener posts to it when a test pushes
// data for a request that is waiting. One testbed serves the whole process
// (umockdev leaks fds with every testbed it destroys); detach_bus() empties
// it, and it is removed at exit.
//
// Differences from a kernel, all invisible to the server: a closed device
// fd is noticed a few milliseconds later (open_count() settles), an open
// refused by layout fails with EACCES, ENOENT or EISDIR only, and an
// unplugged device stays listed and opens, every request then failing with
// ENODEV.
#pragma once

#include <string>

#include "vcam/bus.h"

namespace vcam {

// The library that makes a process see the testbed.
constexpr const char* umockdev_preload_library = "libumockdev-preload.so.0";

// The attached testbed's root directory (what UMOCKDEV_DIR must name in a
// process that should see the bus), or "" when no bus is attached.
std::string umockdev_dir();

// Environment additions for running a program under the preload: LD_PRELOAD
// with the preload library first (kept when already there), and ASAN_OPTIONS
// with verify_asan_link_order=0 (a sanitized program otherwise refuses to
// start under a preload). Applied to this process's environment.
void set_preload_environment();

// Whether the preload library is mapped into this process.
bool preload_active();

}  // namespace vcam
