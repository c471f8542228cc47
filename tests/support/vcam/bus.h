// Puts virtual devices on the USB bus that libusb sees, through whichever
// attachment the test binary links:
//   - vcam_umockdev: umockdev's emulation, for the REAL libusb (host);
//   - vcam_fake: the test-only libusb replacement (qemu target, fuzzing).
// Test code is written once against this header and runs with either.
//
// One bus per process. attach_bus() must come before libusb_init (the
// server's camera::start_usb()), and detach_bus() after libusb_exit
// (camera::stop_usb()): libusb enumerates devices when it starts.
#pragma once

#include <memory>
#include <vector>

#include "vcam/vcam.h"

namespace vcam {

// Devices in bus order (the order libusb lists them). Returns false when the
// attachment could not be set up (the test should fail, not skip).
bool attach_bus(const std::vector<std::shared_ptr<Device>>& devices);
void detach_bus();

// Called first thing in main() of a test binary: the umockdev attachment
// re-executes the binary under libumockdev-preload when it is not there yet;
// the fake attachment does nothing. Returns normally when ready.
void prepare_process(int argc, char** argv);

// Whether a transfer that is never answered costs the real 12.5 s time-out
// (umockdev) or fails at once (fake): tests that wait for it may check this
// to keep their expectations honest, never to skip a behaviour.
bool timeouts_are_real();

}  // namespace vcam
