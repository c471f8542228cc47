// The virtual still-image camera: test support only, never linked into the
// shipped server.
//
// This layer is pure logic: device layouts (descriptors), the camera's bulk
// pipes at the level of USB packets and transfers, what the camera records,
// and its two behaviours (scripted, and a PTP camera model). It knows nothing
// of how libusb reaches it. Two attachments drive it:
//   - vcam_umockdev.h: umockdev's device emulation, so the REAL libusb talks to
//     it (in-process tests, and the vcam-serve process for system tests);
//   - fake_libusb: a test-only replacement of the libusb functions the server
//     calls (qemu runs for the big-endian target, fuzzing, benchmarks).
//
// All functions are thread-safe: a Device holds its own mutex, since the
// attachment serves it from another thread than the test that inspects it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vcam {

// ---- Layout -----------------------------------------------------------------

constexpr uint8_t endpoint_bulk = 2;       // bmAttributes & 3
constexpr uint8_t endpoint_interrupt = 3;

struct Endpoint {
    uint8_t address;     // bit 7 set: IN
    uint8_t attributes;  // endpoint_bulk, endpoint_interrupt, ...
    uint16_t max_packet_size = 512;
};

struct AltSetting {
    uint8_t interface_class = 6;  // 6: still image
    std::vector<Endpoint> endpoints;
};

struct Interface {
    uint8_t number = 0;  // bInterfaceNumber; the server uses the position instead
    std::vector<AltSetting> alt_settings;
};

enum class KernelDriver {
    none,        // GETDRIVER answers ENODATA
    detachable,  // bound until detached
    stuck,       // detach "succeeds" but the driver stays bound
};

struct DeviceLayout {
    std::vector<Interface> interfaces;  // configuration 0
    bool has_configuration = true;      // false: bNumConfigurations 0
    KernelDriver kernel_driver = KernelDriver::none;  // for every interface
    int open_errno = 0;                 // e.g. EACCES: libusb_open fails
    int claim_errno = 0;                // e.g. EBUSY: claim fails
    uint16_t vendor_id = 0x1209;        // pid.codes test range
    uint16_t product_id = 0x0001;
};

// One interface number 0, class 6, bulk IN 0x81, bulk OUT 0x02, interrupt IN
// 0x83 (max packet 512 on the bulk endpoints).
DeviceLayout still_image_layout();
// A device with one interface of another class (a mass-storage stick).
DeviceLayout other_class_layout();

// ---- Faults -----------------------------------------------------------------

enum class Fault {
    none,
    io,        // URB status -EPROTO: LIBUSB_ERROR_IO
    stall,     // URB status -EPIPE: LIBUSB_ERROR_PIPE
    vanished,  // the device is gone: this and every later request ENODEV
    timeout,   // never answered: libusb times out (the fake answers at once)
};

// ---- Device -----------------------------------------------------------------

enum class Behaviour {
    scripted,    // answers only from what the test pushed
    ptp_camera,  // a small PTP camera model answers commands
};

struct Device;  // opaque; shared between the test and an attachment

std::shared_ptr<Device> make_device(DeviceLayout layout, Behaviour behaviour);
const DeviceLayout& layout(const Device& device);

// ---- Scripted behaviour: what the next IN transfers bring, in order --------

// A whole container as a camera sends it: max-packet-size packets ending
// with a short packet, plus a zero-length packet when its length is a
// multiple of the max packet size. An IN transfer takes packets until its
// buffer is full or a short packet ends it, so one container is never merged
// with the next into one transfer.
void push_container(Device& device, std::vector<uint8_t> bytes);
// Exactly one IN transfer completes with these bytes (any split a test needs).
void push_transfer(Device& device, std::vector<uint8_t> bytes);
void push_zero_length(Device& device);
// The next IN transfer fails this way (timeout: it is never answered).
void push_fault(Device& device, Fault fault);
// The OUT transfer with this index (0-based, counted over the device's life)
// fails this way; nothing of it is recorded.
void fail_out(Device& device, int out_index, Fault fault);

// Every OUT transfer that succeeded, whole, in order.
std::vector<std::vector<uint8_t>> out_transfers(const Device& device);
// IN transfers completed so far (successful, zero-length ones included).
int in_transfer_count(const Device& device);
// Whether a kernel driver is bound to, and whether a handle has claimed, the
// interface with this bInterfaceNumber right now.
bool driver_bound(const Device& device, int interface_number);
bool claimed(const Device& device, int interface_number);
// The device's current open handles (open minus close), for leak checks.
int open_count(const Device& device);

// ---- Container helpers for tests ---------------------------------------------

// 12-byte header plus 4-byte little-endian parameters.
std::vector<uint8_t> container(uint16_t type, uint16_t code, uint32_t transaction_id,
                               const std::vector<uint32_t>& params = {});
// Data block: header (length 12 + payload) plus payload.
std::vector<uint8_t> data_container(uint16_t code, uint32_t transaction_id,
                                    const std::vector<uint8_t>& payload);

// ---- PTP camera model -----------------------------------------------------

struct PtpObject {
    uint32_t handle;
    std::string name;  // e.g. "IMG_0001.JPG" (format 0x3801)
    std::vector<uint8_t> content;
};

// The model's objects (deterministic content; one of several MiB), its
// session state, and objects received by SendObjectInfo/SendObject.
std::vector<PtpObject> ptp_objects(const Device& device);
bool ptp_session_open(const Device& device);
// Deterministic content the model's objects are made of, for comparisons.
std::vector<uint8_t> ptp_object_content(uint32_t handle, size_t size);

// ---- Attachment side --------------------------------------------------------
// Called only by attachments, never by tests.

// An OUT transfer of length bytes to endpoint. Returns the fault it meets.
Fault handle_out(Device& device, uint8_t endpoint, const uint8_t* data, int length);

struct InResult {
    bool ready;     // false: nothing to answer yet (keep the request pending)
    Fault fault;    // when ready
    int length;     // bytes written to buffer when ready and fault == none
};
// Tries to complete one IN request of up to capacity bytes on endpoint.
InResult handle_in(Device& device, uint8_t endpoint, uint8_t* buffer, int capacity);
// A pending IN request was cancelled (libusb's time-out): a pending timeout
// fault is used up by it.
void cancel_in(Device& device, uint8_t endpoint);

// Interface-level requests, each returning 0 or an errno value. Interface
// numbers are matched against bInterfaceNumber, as the kernel does; an
// unknown number gives EINVAL.
int device_open(Device& device);
void device_close(Device& device);
int device_claim(Device& device, int interface_number);
int device_release(Device& device, int interface_number);
// 1 bound, 0 none (ENODATA), or -errno.
int device_driver_active(Device& device, int interface_number);
int device_detach(Device& device, int interface_number);

// USB descriptors: the 18-byte device descriptor followed by the whole
// configuration descriptor (sysfs "descriptors" format).
std::vector<uint8_t> descriptors(const Device& device);

}  // namespace vcam
