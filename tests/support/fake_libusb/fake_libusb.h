// The test-only libusb replacement: the libusb-1.0 functions the server
// calls, backed by the virtual camera (vcam::Device) instead of usbfs.
// A test binary links vcam_fake instead of the system libusb; the server's
// code is compiled against the system <libusb.h> either way.
//
// Semantics follow libusb's Linux backend over the device's kernel-like
// answers (interface numbers matched against bInterfaceNumber, errno mapped
// as usbfs errors are), with one difference: a transfer that is never
// answered fails with LIBUSB_ERROR_TIMEOUT at once, whatever its time-out
// (an asynchronous one at the next event handling, as LIBUSB_TRANSFER_TIMED_OUT).
// Except an asynchronous interrupt IN transfer: it waits, whatever its
// time-out, until the camera queues something for it or it is cancelled, as
// on an endpoint that NAKs (a synchronous one fails at once like the rest).
// libusb_get_pollfds gives one descriptor, readable when event handling has
// something to complete (a transfer submitted or cancelled, something queued
// by the camera); libusb_handle_events_timeout* waits up to its time-out on
// it only while every pending transfer waits for the camera.
// Each transfer is submitted as one request and counts against the device's
// usbfs memory cap (vcam::take_transfer_memory) until it is reaped.
// Asynchronous transfers complete in submission order per endpoint; their
// callbacks run only inside libusb_handle_events_timeout_completed, on the
// calling thread.
// libusb_init fails with LIBUSB_ERROR_OTHER while no bus is attached, as the
// real one does on a kernel without USB.
#pragma once

namespace vcam {

// Live objects of the fake, for leak checks in tests (everything is also
// plain heap memory, so LeakSanitizer sees what is never freed).
struct FakeUsbCounts {
    int contexts;            // initialised contexts (the default one counts once)
    int devices;             // libusb_device records not yet unreferenced to 0
    int device_lists;        // lists from libusb_get_device_list not yet freed
    int config_descriptors;  // from libusb_get_config_descriptor, not yet freed
    int handles;             // open device handles
    int transfers;           // from libusb_alloc_transfer, not yet freed
};
FakeUsbCounts fake_usb_counts();

}  // namespace vcam
