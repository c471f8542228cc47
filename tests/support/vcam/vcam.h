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

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ptp/ptp_codes.h"

namespace vcam {

// ---- Layout -----------------------------------------------------------------

constexpr uint8_t endpoint_bulk = 2;       // bmAttributes & 3
constexpr uint8_t endpoint_interrupt = 3;

// The standard USB descriptors the camera serves (and the test-only libusb
// reads back): their bDescriptorType and bLength.
constexpr uint8_t descriptor_device = 1;
constexpr uint8_t descriptor_configuration = 2;
constexpr uint8_t descriptor_interface = 4;
constexpr uint8_t descriptor_endpoint = 5;
constexpr uint8_t device_descriptor_size = 18;
constexpr uint8_t configuration_descriptor_size = 9;
constexpr uint8_t interface_descriptor_size = 9;
constexpr uint8_t endpoint_descriptor_size = 7;

struct Endpoint {
    uint8_t address;     // bit 7 set: IN
    uint8_t attributes;  // endpoint_bulk, endpoint_interrupt, ...
    uint16_t max_packet_size = 512;
};

struct AltSetting {
    uint8_t interface_class = 6;  // class_still_image
    std::vector<Endpoint> endpoints;
};

struct Interface {
    uint8_t number = 0;  // bInterfaceNumber, which need not be the position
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

// Builders for layouts: bulk endpoints of 512-byte packets, interrupt ones of
// 8 bytes; an interface with one alternate setting; a device of these
// interfaces (configuration 0), nothing else special.
Endpoint bulk_in(uint8_t address);
Endpoint bulk_out(uint8_t address);
Endpoint interrupt_in(uint8_t address);
Interface interface_of(uint8_t number, uint8_t interface_class, std::vector<Endpoint> endpoints);
DeviceLayout layout_of(std::vector<Interface> interfaces);

// bInterfaceClass values the layouts use.
constexpr uint8_t class_hid = 3;
constexpr uint8_t class_still_image = 6;
constexpr uint8_t class_mass_storage = 8;
constexpr uint8_t class_hub = 9;
constexpr uint8_t class_vendor = 255;

// The still-image layout's endpoint addresses.
constexpr uint8_t still_image_bulk_in = 0x81;
constexpr uint8_t still_image_bulk_out = 0x02;
constexpr uint8_t still_image_interrupt_in = 0x83;

// One interface number 0, class still image, the endpoints above (max packet
// 512 on the bulk ones).
DeviceLayout still_image_layout();
// A device with one interface of another class (a mass-storage stick).
DeviceLayout other_class_layout();

// ---- Faults -----------------------------------------------------------------

enum class Fault {
    none,
    io,        // URB status -EPROTO: LIBUSB_ERROR_IO
    stall,     // URB status -EPIPE: LIBUSB_ERROR_PIPE; the endpoint then
               // stays halted (every request on it stalls) until CLEAR_HALT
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
// The same, as cameras send it that close no container with a zero-length
// packet: when its length is a multiple of the max packet size, the request
// that takes its last packet, if not full, runs on into the next
// container's packets (and waits for them while none is queued), up to a
// short packet or the request's end.
void push_container_without_zlp(Device& device, std::vector<uint8_t> bytes);
// Whether the camera ends a container of whole packets with a zero-length
// packet (the default). With false, every container queued from then on,
// scripted or the model's own answers, is sent as push_container_without_zlp
// sends it.
void set_zero_length_packets(Device& device, bool sent);
// Exactly one IN transfer completes with these bytes (any split a test needs);
// bytes beyond the request's capacity complete the next request(s).
void push_transfer(Device& device, std::vector<uint8_t> bytes);
void push_zero_length(Device& device);
// The next IN transfer fails this way (timeout: it is never answered;
// stall: the endpoint then stays halted until CLEAR_HALT).
void push_fault(Device& device, Fault fault);
// The OUT transfer with this index (0-based, counted over the device's life)
// fails this way; nothing of it is recorded.
void fail_out(Device& device, int out_index, Fault fault);
// The bulk IN request with this index (0-based, counted over the device's
// life: every request that completes, fails or times out counts once) fails
// this way, whether or not anything is queued for it; what is queued stays
// for the next request. timeout: it is never answered (the cancel uses the
// fault up).
void fail_in(Device& device, int in_index, Fault fault);

// The next container queued for the IN pipe (by push_container(),
// push_response(), push_data() or the model) arrives late: the request that
// waits for it times out, and it then waits in the pipe, with what follows
// it, for the next request.
void push_late(Device& device);

// Whether an endpoint is halted by a stall, and the host's CLEAR_HALT of it
// (then 0, or ENODEV / EINVAL). What the IN pipe held stays: a camera keeps
// what it queued.
bool endpoint_halted(const Device& device, uint8_t endpoint);
int device_clear_halt(Device& device, uint8_t endpoint);
// CLEAR_HALT requests the device has seen, for each endpoint together.
int clear_halt_count(const Device& device);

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

constexpr uint16_t container_command = 1;
constexpr uint16_t container_data = 2;
constexpr uint16_t container_response = 3;
constexpr uint16_t container_event = 4;

// A container as read back from bytes (an OUT transfer, say). params holds
// the payload as 4-byte little-endian words when its length allows, so it is
// meaningful for command and response blocks.
struct ParsedContainer {
    uint32_t length;  // the length field as sent
    uint16_t type;
    uint16_t code;
    uint32_t transaction_id;
    std::vector<uint8_t> payload;  // bytes after the header (as many as there are)
    std::vector<uint32_t> params;
};
// false when fewer than 12 bytes are given.
bool parse_container(const std::vector<uint8_t>& bytes, ParsedContainer* out);

// Scenario one-liners for the scripted behaviour: a camera's reply to one
// operation is push_data() (if it has a data-in phase) then push_response().
// A camera that answers GetObject with 100 bytes after two zero-length
// packets, then stalls the next operation:
//   auto cam = make_device(still_image_layout(), Behaviour::scripted);
//   push_zero_length(*cam); push_zero_length(*cam);
//   push_data(*cam, ptp::op_get_object, 0, std::vector<uint8_t>(100, 0xAB));
//   push_response(*cam, ptp::rc_ok, 0);
//   push_fault(*cam, Fault::stall);
// The same with Behaviour::ptp_camera answers by itself; pushes and faults
// then queue ahead of (or between) the model's own replies.
void push_response(Device& device, uint16_t code, uint32_t transaction_id,
                   const std::vector<uint32_t>& params = {});
void push_data(Device& device, uint16_t code, uint32_t transaction_id,
               const std::vector<uint8_t>& payload);

// Payloads too large to hold (gigabytes): a data block whose container length
// field is length_field (12 + payload_size for an honest camera) and whose
// payload_size bytes are fill_pattern(seed, ...), made as the pipe delivers
// them. Packetised like push_container.
void push_generated_data(Device& device, uint16_t code, uint32_t transaction_id,
                         uint64_t payload_size, uint32_t seed, uint32_t length_field);
// count bytes of the pattern from payload offset offset. Every aligned 8
// bytes hold a word made of the seed and the word's index, so a lost,
// repeated or shifted piece anywhere shows.
void fill_pattern(uint32_t seed, uint64_t offset, uint8_t* out, size_t count);

// The device is pulled out now: every later request of any kind (IN, OUT,
// open, claim, ...) fails with ENODEV / Fault::vanished.
void unplug(Device& device);
// The camera is switched off and on again (and plugged back in, if it was
// pulled out): whatever its IN and event pipes still held is gone, no endpoint is
// halted and its PTP session is closed. Its objects, its record of transfers and faults still planned
// stay. For tests that go on with the same camera after a fault.
void power_cycle(Device& device);

// Called (without the device's lock held) whenever something is queued for
// the IN pipe, so an attachment holding a pending IN request can retry it.
// One callback per device; an empty function removes it.
void set_in_listener(Device& device, std::function<void()> listener);

// ---- Events: the still-image interface's interrupt IN pipe -----------------
//
// The pipe the server reads events from is the LAST interrupt IN endpoint of
// the first still-image setting (the one whose bulk pipes a host takes). A
// camera without one there sends no events: the pushes below then do nothing.
// Requests on any other interrupt endpoint are never answered.
//
// The pipe is independent of the bulk IN pipe. A request finding nothing
// queued stays pending (the endpoint NAKs: no zero-length answer, no
// time-out of its own) until something is queued, which runs the IN
// listener, or until the host cancels it. An interrupt IN request of C bytes
// takes packets, as a host controller does, until a short packet (a
// zero-length one included) or C bytes: a request of wMaxPacketSize bytes
// completes with exactly one packet. A packet larger than the room left in
// a request that holds nothing yet is babble: the request fails (Fault::io)
// and the packet is lost. Queued packets stay across claim/release and
// closed handles (the camera keeps them); a power cycle or Device Reset drops
// them.

// PTP event codes the camera sends.
constexpr uint16_t ptp_event_object_added = 0x4002;
constexpr uint16_t ptp_event_object_removed = 0x4003;
constexpr uint16_t ptp_event_object_info_changed = 0x4007;
constexpr uint16_t ptp_event_capture_complete = 0x400D;

// The most packets the interrupt pipe holds (a camera's event memory is far
// smaller; this only keeps an unread flood from growing without end): an
// event that does not fit whole is dropped, and counted.
constexpr size_t interrupt_queue_limit = 65536;

// A USB event container (length 12 + 4n, type container_event, code,
// transaction ID, params; little-endian), sent as packets of the pipe's
// wMaxPacketSize, the last one short or followed by a zero-length packet.
void push_event(Device& device, uint16_t code, uint32_t transaction_id,
                const std::vector<uint32_t>& params = {});
// Exactly one interrupt IN request completes with these bytes, whatever the
// packet size (runts, wrong types, over-long containers). More bytes than the
// request holds: babble, as above.
void push_interrupt_transfer(Device& device, std::vector<uint8_t> bytes);
// The next interrupt IN request fails so; stall: the interrupt endpoint then
// stays halted (every request on it stalls) until CLEAR_HALT; timeout: it is
// never answered (the host's cancel uses the fault up).
void push_interrupt_fault(Device& device, Fault fault);
// Packets (zero-length ones included), raw transfers and faults still queued.
size_t events_pending(const Device& device);
// Events queued over the device's life (push_event and the model's own), and
// those dropped at interrupt_queue_limit.
uint64_t events_queued(const Device& device);
uint64_t events_dropped(const Device& device);
// Interrupt IN requests answered (with data, zero bytes or a fault), and
// those cancelled while pending, over the device's life.
int interrupt_request_count(const Device& device);
int interrupt_cancel_count(const Device& device);
// Every event queued (up to event_log_limit of them), in order: when it was
// queued and when the request that took its last packet completed (the
// interrupt completion a host sees), on the steady clock (CLOCK_MONOTONIC on
// Linux, so comparable across processes). For latency measurements and
// "none pending" checks.
struct EventRecord {
    uint16_t code;
    uint32_t transaction_id;
    std::vector<uint32_t> params;
    std::chrono::steady_clock::time_point queued;
    std::chrono::steady_clock::time_point completed;  // epoch (0): not (yet) sent whole
};
// A bound on the record only, not on the events (later ones go unrecorded):
// about 20 MiB of records.
constexpr size_t event_log_limit = 1u << 18;
std::vector<EventRecord> event_log(const Device& device);

// The event pipe's endpoint address and wMaxPacketSize (0, 0: none).
uint8_t event_endpoint(const Device& device);
uint16_t event_max_packet(const Device& device);

// ---- PTP camera model -----------------------------------------------------

// A digest of a byte stream that does not depend on how the stream was cut
// into pieces: its size, and 64-bit FNV-1a over its little-endian 8-byte
// words (the last one zero-padded). For uploads too large to keep.
struct Digest {
    uint64_t size = 0;
    uint64_t hash = 0xCBF29CE484222325ull;
    uint64_t word = 0;  // bytes of the word not yet whole
    int fill = 0;       // how many
};
void digest_add(Digest* digest, const uint8_t* bytes, size_t count);
uint64_t digest_value(const Digest& digest);

struct PtpObject {
    uint32_t handle;
    std::string name;  // e.g. "IMG_0001.JPG" (format 0x3801)
    std::vector<uint8_t> content;
    uint16_t format = 0x3801;  // as SendObjectInfo announced it
    // Above 0: an object too large to hold, of this many bytes of
    // fill_pattern(generated_seed, ...) (content stays empty).
    uint64_t generated_size = 0;
    uint32_t generated_seed = 0;
    // Brought by SendObject under ptp_digest_uploads(): only its size and
    // digest_value() are kept (content stays empty).
    bool digest_only = false;
    uint64_t digest_size = 0;
    uint64_t digest = 0;
};

// The model's objects (deterministic content; one of several MiB), its
// session state, and objects received by SendObjectInfo/SendObject.
std::vector<PtpObject> ptp_objects(const Device& device);
bool ptp_session_open(const Device& device);
// Deterministic content the model's objects are made of, for comparisons.
std::vector<uint8_t> ptp_object_content(uint32_t handle, size_t size);

// What the model's DeviceInfo says.
constexpr const char* ptp_manufacturer = "Vornaktetherix Test";
constexpr const char* ptp_model = "Virtual Camera";
constexpr const char* ptp_device_version = "1.0";
constexpr const char* ptp_serial_number = "VC0001";

constexpr uint32_t ptp_storage_id = 0x00010001;
constexpr const char* ptp_storage_description = "Virtual Card";
constexpr uint64_t ptp_max_capacity = 8ull * 1024 * 1024 * 1024;
constexpr uint64_t ptp_free_space = 6ull * 1024 * 1024 * 1024;
constexpr uint8_t ptp_battery_level = 75;  // percent

// The objects every ptp_camera device starts with (handle, size). The data
// container of ptp_small_object is 512 bytes and that of ptp_aligned_object
// 32768 (two whole 16384-byte receives): both end in a zero-length packet.
// ptp_big_object's container is neither a multiple of 512 nor of 16384.
constexpr uint32_t ptp_first_object = 1;    // "IMG_0001.JPG"
constexpr size_t ptp_first_object_size = 20011;
constexpr uint32_t ptp_big_object = 2;      // "IMG_0002.JPG"
constexpr size_t ptp_big_object_size = 5 * 1024 * 1024 + 333;
constexpr uint32_t ptp_aligned_object = 3;  // "IMG_0003.JPG"
constexpr size_t ptp_aligned_object_size = 32768 - 12;
constexpr uint32_t ptp_small_object = 4;    // "IMG_0004.JPG"
constexpr size_t ptp_small_object_size = 512 - 12;
constexpr int ptp_initial_object_count = 4;
// Size of each object InitiateCapture adds (handles follow the largest one).
// As a camera does, InitiateCapture answers OK first; once that response has
// gone out whole on the bulk IN pipe, the interrupt pipe gets ObjectAdded
// (transaction ID 0, the new handle) and then CaptureComplete (the
// InitiateCapture's own transaction ID, no parameters).
constexpr size_t ptp_capture_size = 40000;

// Datasets exactly as the model sends them in a data-in phase, for tests
// that compare what reached a client.
std::vector<uint8_t> ptp_device_info_dataset();
std::vector<uint8_t> ptp_storage_info_dataset();
// Empty when the device holds no object with this handle.
std::vector<uint8_t> ptp_object_info_dataset(const Device& device, uint32_t handle);
// An ObjectInfo dataset as a client sends it with SendObjectInfo.
std::vector<uint8_t> ptp_make_object_info(const std::string& filename, uint32_t size,
                                          uint16_t format = ptp::format_jpeg);

// A PTP string: count byte (characters with the terminator), UTF-16LE code
// units, 0x0000 terminator; an empty text is the single byte 0. ASCII only.
std::vector<uint8_t> ptp_string(const std::string& text);

// The model's next `count` replies to operations with this code arrive
// late, as push_late() gives: an operation that outlasts the host's time-out.
void ptp_late_reply(Device& device, uint16_t code, int count = 1);

// The model then names its objects as an MTP camera does: a handle is
// known in a session only once GetObjectHandles has listed it there; before
// that, every operation on an object answers Invalid_ObjectHandle.
void ptp_handles_after_listing(Device& device);

// For uploads of gigabytes: of every object SendObject brings the model
// keeps only its size and digest (PtpObject::digest_only), and of every OUT
// transfer only its first digest_record_bytes bytes (out_transfers()), so a
// command block whole and a data block's header.
constexpr size_t digest_record_bytes = 64;
void ptp_digest_uploads(Device& device);

// Test setup: a session left open by an earlier client (session_id != 0), or
// none (0).
void ptp_set_session(Device& device, uint32_t session_id);
// Adds an object to the model; returns its handle.
uint32_t ptp_add_object(Device& device, const std::string& name, std::vector<uint8_t> content);
// An object that appears on the camera by itself (a picture taken on it):
// added, and ObjectAdded (transaction ID 0, its handle) queued on the
// interrupt pipe while a session is open. Without a session no event is
// sent, as on a real camera: the object is there for the next listing.
// Returns its handle.
uint32_t ptp_add_object_live(Device& device, const std::string& name, std::vector<uint8_t> content);
// Adds an object of size bytes (up to 2^32 - 14) made by fill_pattern(seed,
// ...) as GetObject sends it; returns its handle. GetPartialObject is not
// answered for it (general error).
uint32_t ptp_add_generated_object(Device& device, const std::string& name, uint64_t size,
                                  uint32_t seed);

// The camera's IN pipe sends at most bytes_per_second on average (0: as fast
// as asked): a request waits while the camera is "still sending" the bytes of
// the last one. For benchmarks of a camera as slow as a link.
void set_in_pace(Device& device, uint64_t bytes_per_second);

// ---- Still-image class requests ---------------------------------------------

constexpr uint8_t request_type_class_out = 0x21;  // host to device, class, interface
constexpr uint8_t request_type_class_in = 0xA1;
constexpr uint8_t class_cancel_request = 0x64;
constexpr uint8_t class_device_reset = 0x66;
constexpr uint8_t class_get_device_status = 0x67;
constexpr uint16_t cancel_code = 0x4001;  // first field of a Cancel Request's data

enum class CancelHandling {
    // The cancelled transaction ends: what the camera still had to send of
    // it (data and response) is dropped, a data-out phase it waited for is
    // abandoned; Get Device Status answers Device_Busy busy_polls times,
    // then OK.
    honoured,
    refused,       // Cancel Request stalls, as on a camera without it
    busy_forever,  // accepted, and nothing changes: status stays Device_Busy
};

struct ClassRequestModel {
    CancelHandling cancel = CancelHandling::honoured;
    int busy_polls = 2;
    // Device Reset: the pipes' contents (events too) dropped, the PTP session closed,
    // halts cleared, then status as after a honoured cancel. false: it stalls.
    bool reset_honoured = true;
    // A honoured cancel also halts the bulk IN endpoint, as some cameras do;
    // Get Device Status names every halted endpoint until it is cleared.
    bool halt_in_on_cancel = false;
};
void set_class_requests(Device& device, ClassRequestModel model);

// Every class request the camera has seen, in order.
struct ControlRequest {
    uint8_t request_type;
    uint8_t request;
    uint16_t value;
    uint16_t index;
    std::vector<uint8_t> data;  // OUT: what came; IN: what was answered
};
std::vector<ControlRequest> control_requests(const Device& device);

// ---- Transfer memory --------------------------------------------------------

// What Linux lets all pending usbfs transfers hold together (usbfs_memory_mb,
// 16 MiB by default on OpenWrt and Debian alike); a submit beyond it fails
// with ENOMEM, which libusb reports as LIBUSB_ERROR_NO_MEM.
constexpr size_t usbfs_memory_limit = 16u * 1024 * 1024;

// Attachment side: a transfer of size bytes is being submitted. false (the
// kernel's ENOMEM) when the transfers submitted and not yet reaped would then
// hold more than usbfs_memory_limit; nothing is taken then.
bool take_transfer_memory(Device& device, size_t size);
// The transfer was reaped (or dropped with its fd): its bytes are free again.
void give_transfer_memory(Device& device, size_t size);
// For tests: bytes held by pending transfers now, and the most ever held.
size_t transfer_memory(const Device& device);
size_t transfer_memory_peak(const Device& device);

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
// A pending IN request was cancelled (libusb's time-out, or the host's
// discard): a pending timeout fault of that pipe is used up by it.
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

// A control request on endpoint 0 addressed to the camera's interface with
// the still-image class's type (bmRequestType & 0x60 == 0x20): Cancel
// Request, Get Device Status, Device Reset. Standard requests (descriptors,
// configuration, CLEAR_FEATURE) are the attachment's to answer. For an IN
// request the answer goes to data (room for length bytes); for an OUT one
// data holds its length bytes. Recorded for control_requests().
struct ControlResult {
    Fault fault;  // stall: this request is refused; the next one is taken again
    int length;   // IN: bytes written to data
};
ControlResult handle_control(Device& device, uint8_t request_type, uint8_t request,
                             uint16_t value, uint16_t index, uint8_t* data, uint16_t length);

// USB descriptors: the 18-byte device descriptor followed by the whole
// configuration descriptor (sysfs "descriptors" format).
std::vector<uint8_t> descriptors(const Device& device);

}  // namespace vcam
