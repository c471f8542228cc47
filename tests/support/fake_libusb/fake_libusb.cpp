// The libusb functions the server calls, over vcam::Device. See fake_libusb.h.
#include "fake_libusb/fake_libusb.h"

#include <libusb.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "vcam/bus.h"
#include "vcam/vcam.h"

// libusb's opaque records, defined here for the fake.
struct libusb_context {
    // Starts at 1 and rises only for the shared default context, once for each further
    // libusb_init(nullptr). libusb_exit tears the context down when it reaches 0.
    int refs;
    std::vector<libusb_device*> devices;  // the bus as it was at libusb_init
};

// One record per device and context, so two contexts on the same bus hold separate records that
// share one vcam::Device. Compare the device pointers, not the records, to tell whether two of
// them mean the same camera.
struct libusb_device {
    // One reference belongs to the context that made the record. Each device list, each open
    // handle and each libusb_ref_device call adds another. unref_locked deletes the record at 0.
    int refs;
    std::shared_ptr<vcam::Device> device;
};

// Holds a reference on dev from libusb_open to libusb_close, so the device record stays valid even
// after the context and all lists are gone.
struct libusb_device_handle {
    libusb_device* dev;
    // Bit n stands for interface n: with interfaces 0 and 2 claimed the mask is 0b101, which is 5.
    uint32_t claimed_mask;  // libusb's own record, by interface number
};

namespace vcam {

namespace {

// libusb keeps claims in a 32-bit mask.
constexpr int interface_number_limit = 32;

// Guards everything below and the reference counts of every record.
std::mutex fake_mutex;
// Kept apart from bus_devices because an attached bus may be empty. In that case libusb_init
// succeeds and lists no devices, while without a bus it fails.
bool bus_attached = false;
// Copied into each context when it is created, so attaching another bus later does not change what
// existing contexts list.
std::vector<std::shared_ptr<Device>> bus_devices;
// The context meant by a null ctx argument. Null until the first libusb_init(nullptr), and null
// again after the matching last libusb_exit.
libusb_context* default_context = nullptr;
// Objects alive now, not totals: each creation adds one and each release takes one away. A count
// that has not returned to its earlier value shows a leak.
FakeUsbCounts counts{};

// An asynchronous transfer between libusb_submit_transfer and its callback.
struct Submitted {
    // Borrowed from the caller, who must keep the transfer, its buffer and its handle alive until
    // the entry has left the queue.
    libusb_transfer* transfer;
    // Set by answer_now or libusb_cancel_transfer. From then on the entry just waits for
    // take_completed to collect it, and a cancel no longer changes it.
    bool answered;  // status and actual_length are final
    // Remembered here so that exactly the amount taken at submission is given back, whatever
    // transfer->length says by then.
    size_t memory;  // taken from the device's usbfs cap
};
// In submission order.
std::deque<Submitted> submitted;

// The one descriptor libusb_get_pollfds gives (an eventfd, while a bus is
// attached): readable when libusb_handle_events has something to complete,
// since an event was queued (the camera's IN listener), a transfer was
// submitted or cancelled.
int wake_fd = -1;
// Callers of libusb_get_pollfds receive the address of this object, so it has static lifetime and
// its fd is updated in place on attach and detach.
libusb_pollfd wake_pollfd{-1, POLLIN};

// Adds 1 to the eventfd counter, which makes the descriptor readable. Takes no lock, so it can be
// called with fake_mutex held, as libusb_submit_transfer and libusb_cancel_transfer do. Without a
// bus it does nothing.
void wake() {
    const uint64_t one = 1;
    if (wake_fd >= 0 && write(wake_fd, &one, sizeof one) < 0) {
        // A full counter: a wake-up is pending anyway.
    }
}

// One read takes the whole counter: after three wakes it returns 3 and leaves 0. The descriptor is
// non-blocking, so reading an empty counter returns at once instead of hanging with the lock held.
void drain_wake() {
    uint64_t count = 0;
    if (wake_fd >= 0 && read(wake_fd, &count, sizeof count) < 0) {
        // Nothing was pending (EAGAIN).
    }
}

// An interrupt IN request the camera cannot answer yet waits (the endpoint
// NAKs) until something is queued or it is cancelled; any other unanswered
// request fails at the next event handling.
bool waits_for_camera(const libusb_transfer* transfer) {
    // Both conditions matter. Interrupt on endpoint 0x81 waits, but bulk on 0x81 or interrupt on
    // 0x01 does not, because the direction bit 0x80 is clear in the latter.
    return transfer->type == LIBUSB_TRANSFER_TYPE_INTERRUPT && (transfer->endpoint & LIBUSB_ENDPOINT_IN);
}

// Compares the shared device rather than the handle, so requests sent through two handles of one
// camera still queue behind each other. The endpoint includes its direction bit, so 0x01 and 0x81
// are different pipes.
bool same_pipe(const libusb_transfer* a, const libusb_transfer* b) {
    return a->dev_handle->dev->device == b->dev_handle->dev->device && a->endpoint == b->endpoint;
}

// Still null when ctx is null and no default context exists. Callers check for that.
libusb_context* resolve(libusb_context* ctx) { return ctx != nullptr ? ctx : default_context; }

// Caller holds fake_mutex, which is not recursive, so this must not lock it again. dev may be
// deleted on return and must not be used unless the caller knows of another reference.
void unref_locked(libusb_device* dev) {
    if (--dev->refs == 0) {
        delete dev;
        --counts.devices;
    }
}

// Caller holds fake_mutex. The context starts with one reference of its own and one on each device
// record it makes. libusb_exit gives the latter back.
libusb_context* new_context() {
    auto* ctx = new libusb_context{1, {}};
    for (const std::shared_ptr<Device>& device : bus_devices) {
        // The record shares ownership of the device, so the camera outlives detach_bus for as long
        // as a record refers to it.
        ctx->devices.push_back(new libusb_device{1, device});
        ++counts.devices;
    }
    ++counts.contexts;
    return ctx;
}

// Gives the return code for synchronous calls. answer_now translates the same code once more into
// a transfer status, so a fault added here needs a look at its switch too.
int map_fault(Fault fault) {
    switch (fault) {
        case Fault::none: return LIBUSB_SUCCESS;
        case Fault::io: return LIBUSB_ERROR_IO;
        case Fault::stall: return LIBUSB_ERROR_PIPE;
        case Fault::vanished: return LIBUSB_ERROR_NO_DEVICE;
        case Fault::timeout: return LIBUSB_ERROR_TIMEOUT;
    }
    // Reached only for a value outside the enumerators above. Leaving out a default case lets the
    // compiler warn when a new fault is not handled.
    return LIBUSB_ERROR_OTHER;
}

// Little-endian, as USB descriptors are: bytes 0x34 0x12 give 0x1234. Reads two bytes, so the
// caller must have checked that both exist.
uint32_t read_u16(const uint8_t* p) { return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8); }

// ---- Descriptor parsing, as libusb's raw descriptor walk does it ---------

struct AltParse {
    // Its endpoint pointer stays null here. parse_config fills it in once the endpoints have been
    // copied to malloc'd memory.
    libusb_interface_descriptor descriptor;
    // Collected in a vector first, so a malformed descriptor found halfway leaves no C allocation
    // to undo.
    std::vector<libusb_endpoint_descriptor> endpoints;
};

// A cursor over borrowed bytes. Copying it is cheap and gives a look ahead that leaves the
// original where it was, which parse_config uses to find the end of an interface.
struct Walker {
    const uint8_t* bytes;
    size_t size;
    // Must not pass size, because peek subtracts it from size in unsigned arithmetic. seek and
    // parse_alt advance it only by a length that peek has accepted.
    size_t at;

    // The descriptor at the cursor: false when none is whole.
    bool peek(uint8_t* length, uint8_t* type) const {
        // A length below 2 cannot cover the length and type bytes, and a length of 0 would keep
        // seek on the same spot forever. The last test rejects a descriptor that runs past the
        // end, for example one of length 9 with 7 bytes left.
        if (size - at < 2 || bytes[at] < 2 || bytes[at] > size - at) {
            return false;
        }
        *length = bytes[at];
        *type = bytes[at + 1];
        // length and type are written only on success, so callers must not read them after false.
        return true;
    }
};

// Skips class-specific descriptors up to the next one of the wanted type.
// false when the configuration ends, or an interface comes first while an
// endpoint was wanted.
bool seek(Walker& w, uint8_t wanted) {
    // On success the cursor stands on the wanted descriptor, not behind it, so the caller peeks
    // again for its length and then steps over it.
    uint8_t length = 0;
    uint8_t type = 0;
    while (w.peek(&length, &type)) {
        if (type == wanted) {
            return true;
        }
        // Stopping without moving keeps the descriptor for the next search. When an interface was
        // wanted, stray endpoint descriptors do not stop the walk and are stepped over.
        if (type == descriptor_interface || type == descriptor_configuration) {
            return false;
        }
        w.at += length;
    }
    return false;
}

// none means no further interface was found, which may be a normal end. malformed means a
// descriptor was too short or an announced endpoint is missing, and it makes the whole parse fail.
enum class Parsed { ok, none, malformed };

// One interface descriptor with its endpoints.
Parsed parse_alt(Walker& w, AltParse* alt) {
    // On ok the cursor is behind the last endpoint announced by bNumEndpoints. Class-specific
    // descriptors after it are left for the next seek to skip.
    uint8_t length = 0;
    uint8_t type = 0;
    if (!seek(w, descriptor_interface) || !w.peek(&length, &type)) {
        return Parsed::none;
    }
    // peek guarantees only that the announced length fits in the buffer. This check makes sure the
    // fixed fields read below lie inside the descriptor.
    if (length < interface_descriptor_size) {
        return Parsed::malformed;
    }
    const uint8_t* p = w.bytes + w.at;
    libusb_interface_descriptor& d = alt->descriptor;
    // Clears the fields not read from the bytes, above all the endpoint pointer, which free_config
    // later passes to free.
    d = libusb_interface_descriptor{};
    d.bLength = p[0];
    d.bDescriptorType = p[1];
    d.bInterfaceNumber = p[2];
    d.bAlternateSetting = p[3];
    d.bNumEndpoints = p[4];
    d.bInterfaceClass = p[5];
    d.bInterfaceSubClass = p[6];
    d.bInterfaceProtocol = p[7];
    d.iInterface = p[8];
    // Advances by the announced length and not by the fixed size, so a longer descriptor does not
    // throw the walk out of step.
    w.at += length;
    for (int e = 0; e < d.bNumEndpoints; ++e) {
        // With bNumEndpoints 2 but only one endpoint before the next interface, the second seek
        // stops at that interface and the configuration is malformed.
        if (!seek(w, descriptor_endpoint) || !w.peek(&length, &type) || length < endpoint_descriptor_size) {
            return Parsed::malformed;
        }
        const uint8_t* q = w.bytes + w.at;
        libusb_endpoint_descriptor endpoint{};
        endpoint.bLength = q[0];
        endpoint.bDescriptorType = q[1];
        endpoint.bEndpointAddress = q[2];
        endpoint.bmAttributes = q[3];
        endpoint.wMaxPacketSize = static_cast<uint16_t>(read_u16(q + 4));
        endpoint.bInterval = q[6];
        // Ordinary endpoint descriptors have 7 bytes, so bytes 7 and 8 belong to the next
        // descriptor unless the length covers them. The two fields stay 0 otherwise.
        if (length >= 9) {  // audio endpoints
            endpoint.bRefresh = q[7];
            endpoint.bSynchAddress = q[8];
        }
        alt->endpoints.push_back(endpoint);
        w.at += length;
    }
    return Parsed::ok;
}

// Also frees a partly built configuration, so parse_config can call it from its error paths. This
// relies on calloc: interfaces not reached yet have a null altsetting and are skipped, and a
// missing endpoint array is null, which free accepts.
void free_config(libusb_config_descriptor* config) {
    if (config->interface != nullptr) {
        for (int i = 0; i < config->bNumInterfaces; ++i) {
            const libusb_interface& interface = config->interface[i];
            if (interface.altsetting == nullptr) {
                continue;
            }
            for (int k = 0; k < interface.num_altsetting; ++k) {
                free(const_cast<libusb_endpoint_descriptor*>(interface.altsetting[k].endpoint));
            }
            free(const_cast<libusb_interface_descriptor*>(interface.altsetting));
        }
        free(const_cast<libusb_interface*>(config->interface));
    }
    // Last, because the loops above still read the counts and pointers stored in it.
    free(config);
}

// The configuration descriptor at bytes (wTotalLength bytes of it): libusb's
// records in malloc'd memory, or a libusb error.
int parse_config(const uint8_t* bytes, size_t size, libusb_config_descriptor** out) {
    // The size test comes first so that bytes[0] and bytes[1] are read only when they exist. On
    // any error *out is left as it was and nothing stays allocated.
    if (size < configuration_descriptor_size || bytes[1] != descriptor_configuration ||
        bytes[0] < configuration_descriptor_size) {
        return LIBUSB_ERROR_IO;
    }
    auto* config = static_cast<libusb_config_descriptor*>(calloc(1, sizeof(libusb_config_descriptor)));
    if (config == nullptr) {
        return LIBUSB_ERROR_NO_MEM;
    }
    config->bLength = bytes[0];
    config->bDescriptorType = bytes[1];
    config->wTotalLength = static_cast<uint16_t>(read_u16(bytes + 2));
    config->bNumInterfaces = bytes[4];
    config->bConfigurationValue = bytes[5];
    config->iConfiguration = bytes[6];
    config->bmAttributes = bytes[7];
    config->MaxPower = bytes[8];
    // calloc(0, ...) may return null, which would look like lack of memory. A configuration
    // without interfaces therefore gets one unused element.
    auto* interfaces = static_cast<libusb_interface*>(
        calloc(config->bNumInterfaces == 0 ? 1 : config->bNumInterfaces, sizeof(libusb_interface)));
    // Stored before the null check and before the loop, so that free_config reaches the array from
    // every later error path.
    config->interface = interfaces;
    if (interfaces == nullptr) {
        free_config(config);
        return LIBUSB_ERROR_NO_MEM;
    }
    // Starts behind the configuration descriptor itself, since seek would stop at once on that
    // type.
    Walker w{bytes, size, config->bLength};
    // For descriptors with interface numbers 0, 1, 1 and bNumInterfaces 2, the first round
    // collects one setting and the second round two. Interfaces beyond bNumInterfaces are not
    // looked at.
    for (int i = 0; i < config->bNumInterfaces; ++i) {
        // Consecutive interface descriptors with one bInterfaceNumber are the
        // alternate settings of one interface.
        std::vector<AltParse> alts;
        for (;;) {
            AltParse alt;
            Parsed parsed = parse_alt(w, &alt);
            if (parsed == Parsed::malformed) {
                free_config(config);
                return LIBUSB_ERROR_IO;
            }
            if (parsed == Parsed::none) {
                break;
            }
            alts.push_back(std::move(alt));
            uint8_t length = 0;
            uint8_t type = 0;
            // The next interface number is read through a copy. If it belongs to another
            // interface, w has not moved and the next round parses that descriptor from its start.
            Walker ahead = w;
            if (!seek(ahead, descriptor_interface) || !ahead.peek(&length, &type) ||
                length < interface_descriptor_size ||
                ahead.bytes[ahead.at + 2] != alts.front().descriptor.bInterfaceNumber) {
                break;
            }
        }
        // The header announced more interfaces than the bytes contain.
        if (alts.empty()) {
            free_config(config);
            return LIBUSB_ERROR_IO;
        }
        auto* settings = static_cast<libusb_interface_descriptor*>(
            calloc(alts.size(), sizeof(libusb_interface_descriptor)));
        if (settings == nullptr) {
            free_config(config);
            return LIBUSB_ERROR_NO_MEM;
        }
        // Attached together with its count before any endpoint array is allocated, so a failure
        // further down still frees this array and the endpoint arrays made so far.
        interfaces[i].altsetting = settings;
        interfaces[i].num_altsetting = static_cast<int>(alts.size());
        for (size_t k = 0; k < alts.size(); ++k) {
            settings[k] = alts[k].descriptor;
            // Leaves the endpoint pointer null, as for a setting that uses no bandwidth.
            if (alts[k].endpoints.empty()) {
                continue;
            }
            auto* endpoints = static_cast<libusb_endpoint_descriptor*>(
                calloc(alts[k].endpoints.size(), sizeof(libusb_endpoint_descriptor)));
            if (endpoints == nullptr) {
                free_config(config);
                return LIBUSB_ERROR_NO_MEM;
            }
            for (size_t e = 0; e < alts[k].endpoints.size(); ++e) {
                endpoints[e] = alts[k].endpoints[e];
            }
            settings[k].endpoint = endpoints;
        }
    }
    *out = config;
    return LIBUSB_SUCCESS;
}

// One synchronous bulk transfer, answered now.
int bulk_now(Device& device, unsigned char endpoint, unsigned char* data, int length,
             int* transferred) {
    // The direction comes from bit 0x80 of the endpoint address, so bulk and interrupt requests
    // take the same path.
    if (endpoint & LIBUSB_ENDPOINT_IN) {
        InResult result = handle_in(device, endpoint, data, length);
        if (!result.ready) {
            // Nothing will wait for this request, so it is withdrawn before the time-out is
            // reported and does not linger on the endpoint.
            cancel_in(device, endpoint);
            return LIBUSB_ERROR_TIMEOUT;
        }
        if (result.fault != Fault::none) {
            return map_fault(result.fault);
        }
        // The count is stored only on success. On failure the caller sees the 0 that transfer_now
        // put there.
        if (transferred != nullptr) {
            *transferred = result.length;
        }
        return LIBUSB_SUCCESS;
    }
    // An accepted OUT transfer counts as sent in full. There is no partial OUT result.
    Fault fault = handle_out(device, endpoint, data, length);
    if (fault != Fault::none) {
        return map_fault(fault);
    }
    if (transferred != nullptr) {
        *transferred = length;
    }
    return LIBUSB_SUCCESS;
}


// Answers one asynchronous transfer from the camera now, if it can. When it
// cannot and must (give_up), the request times out as one never answered.
void answer_now(Submitted& entry, bool give_up) {
    // Caller holds fake_mutex and has set actual_length to 0, which therefore remains the result
    // of every failure. The callback is not run here: it follows when
    // libusb_handle_events_timeout_completed collects the entry.
    libusb_transfer* transfer = entry.transfer;
    Device& device = *transfer->dev_handle->dev->device;
    int result = LIBUSB_SUCCESS;
    if (transfer->endpoint & LIBUSB_ENDPOINT_IN) {
        InResult in = handle_in(device, transfer->endpoint, transfer->buffer, transfer->length);
        if (!in.ready) {
            if (!give_up) {
                // The entry stays unanswered and is tried again at the next event handling. With
                // give_up set this return is not taken, so the entry is sure to be answered.
                return;
            }
            cancel_in(device, transfer->endpoint);
            result = LIBUSB_ERROR_TIMEOUT;
        } else if (in.fault != Fault::none) {
            result = map_fault(in.fault);
        } else {
            transfer->actual_length = in.length;
        }
    } else {
        Fault fault = handle_out(device, transfer->endpoint, transfer->buffer, transfer->length);
        result = map_fault(fault);
        if (fault == Fault::none) {
            transfer->actual_length = transfer->length;
        }
    }
    switch (result) {
        case LIBUSB_SUCCESS: transfer->status = LIBUSB_TRANSFER_COMPLETED; break;
        case LIBUSB_ERROR_TIMEOUT: transfer->status = LIBUSB_TRANSFER_TIMED_OUT; break;
        case LIBUSB_ERROR_PIPE: transfer->status = LIBUSB_TRANSFER_STALL; break;
        case LIBUSB_ERROR_NO_DEVICE: transfer->status = LIBUSB_TRANSFER_NO_DEVICE; break;
        default: transfer->status = LIBUSB_TRANSFER_ERROR; break;
    }
    // Set after status and actual_length, and only on the paths that made them final.
    entry.answered = true;
}

}  // namespace

// ---- bus.h for this attachment ------------------------------------------

bool attach_bus(const std::vector<std::shared_ptr<Device>>& devices) {
    std::lock_guard<std::mutex> lock(fake_mutex);
    if (wake_fd >= 0) {
        close(wake_fd);  // attached again without a detach: the new bus replaces the old
    }
    // Non-blocking so that wake and drain_wake, which may run with the lock held, cannot hang.
    // Close-on-exec keeps it out of programs the process starts.
    wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_fd < 0) {
        return false;
    }
    wake_pollfd.fd = wake_fd;
    bus_devices = devices;
    bus_attached = true;
    for (const std::shared_ptr<Device>& device : devices) {
        // Lets a parked interrupt IN request finish: when the camera queues something, the
        // descriptor becomes readable and event handling tries the request again.
        set_in_listener(*device, [] { wake(); });
    }
    return true;
}

// Contexts, handles and device records made earlier are not touched and still have to be released
// by their owners. Only new libusb_init calls fail from here on.
void detach_bus() {
    std::lock_guard<std::mutex> lock(fake_mutex);
    // Listeners are removed before the descriptor is closed, because they write to it.
    for (const std::shared_ptr<Device>& device : bus_devices) {
        set_in_listener(*device, {});
    }
    bus_devices.clear();
    bus_attached = false;
    if (wake_fd >= 0) {
        close(wake_fd);
    }
    // -1 marks the absence of a bus for wake, drain_wake, event handling and libusb_get_pollfds,
    // and keeps the closed number from being used after it is given to another file.
    wake_fd = -1;
    wake_pollfd.fd = -1;
}

// This attachment needs no preparation of the process and leaves the arguments alone.
void prepare_process(int argc, char** argv) {
    (void)argc;
    (void)argv;
}

// A time-out is reported as soon as a request finds no answer, without the time passing, so
// callers must not measure it.
bool timeouts_are_real() { return false; }

// Returns a copy taken under the lock, so the numbers belong to one moment.
FakeUsbCounts fake_usb_counts() {
    std::lock_guard<std::mutex> lock(fake_mutex);
    return counts;
}

}  // namespace vcam

// ---- The libusb functions ---------------------------------------------------

using vcam::counts;
using vcam::fake_mutex;

extern "C" {

int LIBUSB_CALL libusb_init(libusb_context** ctx) {
    std::lock_guard<std::mutex> lock(fake_mutex);
    // No usbfs: the real library fails this way on a kernel without USB.
    if (!vcam::bus_attached) {
        return LIBUSB_ERROR_OTHER;
    }
    if (ctx != nullptr) {
        *ctx = vcam::new_context();
        return LIBUSB_SUCCESS;
    }
    if (vcam::default_context != nullptr) {
        // Repeated calls share one context, so each needs its own libusb_exit(nullptr).
        ++vcam::default_context->refs;
    } else {
        vcam::default_context = vcam::new_context();
    }
    return LIBUSB_SUCCESS;
}

void LIBUSB_CALL libusb_exit(libusb_context* ctx) {
    std::lock_guard<std::mutex> lock(fake_mutex);
    libusb_context* target = vcam::resolve(ctx);
    // Decrements in the condition itself: a default context initialised three times survives two
    // exits and is torn down by the third.
    if (target == nullptr || --target->refs > 0) {
        return;
    }
    // Devices still referenced (a list freed without unref, a handle never
    // closed) outlive the context and show up as leaks.
    for (libusb_device* dev : target->devices) {
        vcam::unref_locked(dev);
    }
    delete target;
    --counts.contexts;
    // Compares the resolved context, so the pointer is cleared both for a null argument and for
    // the default context passed by address. A later libusb_init(nullptr) then creates a new one.
    if (target == vcam::default_context) {
        vcam::default_context = nullptr;
    }
}

int LIBUSB_CALL libusb_set_option(libusb_context* ctx, enum libusb_option option, ...) {
    (void)ctx;
    // Must precede va_arg, since the type of the extra argument depends on the option and only the
    // log level is known here to bring an int.
    if (option != LIBUSB_OPTION_LOG_LEVEL) {
        return LIBUSB_ERROR_NOT_SUPPORTED;
    }
    va_list args;
    // The signature is libusb's own: its last named parameter is an enum,
    // which clang flags for va_start (libusb's core does the same).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wvarargs"
    va_start(args, option);
#pragma GCC diagnostic pop
    int level = va_arg(args, int);
    va_end(args);
    // The level is checked but not stored, so a valid one changes nothing.
    return level < LIBUSB_LOG_LEVEL_NONE || level > LIBUSB_LOG_LEVEL_DEBUG ? LIBUSB_ERROR_INVALID_PARAM
                                                                            : LIBUSB_SUCCESS;
}

ssize_t LIBUSB_CALL libusb_get_device_list(libusb_context* ctx, libusb_device*** list) {
    std::lock_guard<std::mutex> lock(fake_mutex);
    libusb_context* context = vcam::resolve(ctx);
    if (context == nullptr || list == nullptr) {
        return LIBUSB_ERROR_INVALID_PARAM;
    }
    size_t count = context->devices.size();
    // The extra zeroed slot ends the list with null, which libusb_free_device_list relies on when
    // it drops the references. An empty bus gives a list holding just that null, and a return
    // value of 0.
    auto** out = static_cast<libusb_device**>(calloc(count + 1, sizeof(libusb_device*)));
    if (out == nullptr) {
        return LIBUSB_ERROR_NO_MEM;
    }
    for (size_t i = 0; i < count; ++i) {
        out[i] = context->devices[i];
        // The list has its own references, so its devices stay valid even if the context is closed
        // first.
        ++out[i]->refs;
    }
    ++counts.device_lists;
    *list = out;
    return static_cast<ssize_t>(count);
}

void LIBUSB_CALL libusb_free_device_list(libusb_device** list, int unref_devices) {
    if (list == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(fake_mutex);
    // With unref_devices 0 the references pass to the caller, who must drop each with
    // libusb_unref_device.
    if (unref_devices) {
        for (libusb_device** dev = list; *dev != nullptr; ++dev) {
            vcam::unref_locked(*dev);
        }
    }
    free(list);
    --counts.device_lists;
}

libusb_device* LIBUSB_CALL libusb_ref_device(libusb_device* dev) {
    std::lock_guard<std::mutex> lock(fake_mutex);
    // dev must be non-null here, unlike in libusb_unref_device, which accepts null.
    ++dev->refs;
    return dev;
}

void LIBUSB_CALL libusb_unref_device(libusb_device* dev) {
    if (dev == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(fake_mutex);
    vcam::unref_locked(dev);
}

int LIBUSB_CALL libusb_get_device_descriptor(libusb_device* dev, struct libusb_device_descriptor* desc) {
    std::vector<uint8_t> bytes = vcam::descriptors(*dev->device);
    // Makes sure all offsets up to 17 exist. On failure desc is left unwritten.
    if (bytes.size() < vcam::device_descriptor_size) {
        return LIBUSB_ERROR_IO;
    }
    const uint8_t* p = bytes.data();
    desc->bLength = p[0];
    desc->bDescriptorType = p[1];
    desc->bcdUSB = static_cast<uint16_t>(vcam::read_u16(p + 2));
    desc->bDeviceClass = p[4];
    desc->bDeviceSubClass = p[5];
    desc->bDeviceProtocol = p[6];
    desc->bMaxPacketSize0 = p[7];
    desc->idVendor = static_cast<uint16_t>(vcam::read_u16(p + 8));
    desc->idProduct = static_cast<uint16_t>(vcam::read_u16(p + 10));
    desc->bcdDevice = static_cast<uint16_t>(vcam::read_u16(p + 12));
    desc->iManufacturer = p[14];
    desc->iProduct = p[15];
    desc->iSerialNumber = p[16];
    desc->bNumConfigurations = p[17];
    return LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_get_config_descriptor(libusb_device* dev, uint8_t config_index,
                                             struct libusb_config_descriptor** config) {
    std::vector<uint8_t> bytes = vcam::descriptors(*dev->device);
    if (bytes.size() < vcam::device_descriptor_size) {
        return LIBUSB_ERROR_IO;
    }
    // The last byte of the device descriptor is bNumConfigurations. With one configuration, index
    // 0 passes and index 1 is not found.
    if (config_index >= bytes[vcam::device_descriptor_size - 1]) {
        return LIBUSB_ERROR_NOT_FOUND;
    }
    // Configurations follow one another, each wTotalLength long.
    size_t at = vcam::device_descriptor_size;
    for (uint8_t i = 0;; ++i) {
        if (bytes.size() - at < vcam::configuration_descriptor_size) {
            return LIBUSB_ERROR_IO;
        }
        size_t total = vcam::read_u16(&bytes[at + 2]);
        // The upper bound keeps at within the bytes, so the unsigned subtraction in the next round
        // cannot wrap. The lower bound keeps the header that parse_config reads inside the
        // configuration.
        if (total < vcam::configuration_descriptor_size || total > bytes.size() - at) {
            return LIBUSB_ERROR_IO;
        }
        if (i == config_index) {
            int result = vcam::parse_config(&bytes[at], total, config);
            if (result == LIBUSB_SUCCESS) {
                // Locked only for the count, since parsing works on local bytes and new memory. A
                // failed parse counts nothing because it leaves nothing to free.
                std::lock_guard<std::mutex> lock(fake_mutex);
                ++counts.config_descriptors;
            }
            return result;
        }
        at += total;
    }
}

void LIBUSB_CALL libusb_free_config_descriptor(struct libusb_config_descriptor* config) {
    if (config == nullptr) {
        return;
    }
    vcam::free_config(config);
    std::lock_guard<std::mutex> lock(fake_mutex);
    --counts.config_descriptors;
}

int LIBUSB_CALL libusb_open(libusb_device* dev, libusb_device_handle** dev_handle) {
    // Comes first, so a refused open leaves no handle, no reference and no count behind. The error
    // is a positive errno value.
    int error = vcam::device_open(*dev->device);
    if (error != 0) {
        switch (error) {
            case EACCES:
            case EPERM: return LIBUSB_ERROR_ACCESS;
            case ENOENT:
            case ENODEV: return LIBUSB_ERROR_NO_DEVICE;
            case ENOMEM: return LIBUSB_ERROR_NO_MEM;
            default: return LIBUSB_ERROR_IO;
        }
    }
    std::lock_guard<std::mutex> lock(fake_mutex);
    // The handle's own reference, dropped in libusb_close.
    ++dev->refs;
    *dev_handle = new libusb_device_handle{dev, 0};
    ++counts.handles;
    return LIBUSB_SUCCESS;
}

void LIBUSB_CALL libusb_close(libusb_device_handle* dev_handle) {
    if (dev_handle == nullptr) {
        return;
    }
    // As closing the usbfs file, this gives back every claim of the handle.
    vcam::device_close(*dev_handle->dev->device);
    std::lock_guard<std::mutex> lock(fake_mutex);
    vcam::unref_locked(dev_handle->dev);
    delete dev_handle;
    --counts.handles;
}

int LIBUSB_CALL libusb_kernel_driver_active(libusb_device_handle* dev_handle, int interface_number) {
    if (dev_handle == nullptr || interface_number < 0) {
        return LIBUSB_ERROR_INVALID_PARAM;
    }
    // Unlike the other device calls here, this one reports errors as negative errno values,
    // because 0 and positive values are the answer.
    int active = vcam::device_driver_active(*dev_handle->dev->device, interface_number);
    if (active >= 0) {
        return active;
    }
    return active == -ENODEV ? LIBUSB_ERROR_NO_DEVICE : LIBUSB_ERROR_OTHER;
}

int LIBUSB_CALL libusb_detach_kernel_driver(libusb_device_handle* dev_handle, int interface_number) {
    if (dev_handle == nullptr || interface_number < 0) {
        return LIBUSB_ERROR_INVALID_PARAM;
    }
    switch (vcam::device_detach(*dev_handle->dev->device, interface_number)) {
        case 0: return LIBUSB_SUCCESS;
        // No driver was bound to the interface, which callers can tell apart from a real failure.
        case ENODATA: return LIBUSB_ERROR_NOT_FOUND;
        case EINVAL: return LIBUSB_ERROR_INVALID_PARAM;
        case ENODEV: return LIBUSB_ERROR_NO_DEVICE;
        default: return LIBUSB_ERROR_OTHER;
    }
}

int LIBUSB_CALL libusb_claim_interface(libusb_device_handle* dev_handle, int interface_number) {
    // The upper bound also protects the shift below, as shifting a 32-bit value by 32 or more is
    // undefined.
    if (dev_handle == nullptr || interface_number < 0 || interface_number >= vcam::interface_number_limit) {
        return LIBUSB_ERROR_INVALID_PARAM;
    }
    uint32_t bit = 1u << interface_number;
    if (dev_handle->claimed_mask & bit) {
        return LIBUSB_SUCCESS;  // libusb does not ask the kernel again
    }
    switch (vcam::device_claim(*dev_handle->dev->device, interface_number)) {
        // The bit is set only after the device has granted the claim, so a failed claim can be
        // tried again and will ask the device again.
        case 0: dev_handle->claimed_mask |= bit; return LIBUSB_SUCCESS;
        case ENOENT: return LIBUSB_ERROR_NOT_FOUND;
        case EBUSY: return LIBUSB_ERROR_BUSY;
        case ENODEV: return LIBUSB_ERROR_NO_DEVICE;
        default: return LIBUSB_ERROR_OTHER;
    }
}

int LIBUSB_CALL libusb_release_interface(libusb_device_handle* dev_handle, int interface_number) {
    if (dev_handle == nullptr || interface_number < 0 || interface_number >= vcam::interface_number_limit) {
        return LIBUSB_ERROR_INVALID_PARAM;
    }
    uint32_t bit = 1u << interface_number;
    // Judged by this handle's own record: an interface claimed through another handle is not found
    // here, and the device is not asked.
    if (!(dev_handle->claimed_mask & bit)) {
        return LIBUSB_ERROR_NOT_FOUND;
    }
    int error = vcam::device_release(*dev_handle->dev->device, interface_number);
    // A vanished device holds no claim any more, so the bit is cleared although the call still
    // reports an error. After other errors the claim is kept and can be released again.
    if (error == 0 || error == ENODEV) {
        dev_handle->claimed_mask &= ~bit;
    }
    switch (error) {
        case 0: return LIBUSB_SUCCESS;
        case ENODEV: return LIBUSB_ERROR_NO_DEVICE;
        default: return LIBUSB_ERROR_OTHER;
    }
}

}  // extern "C"

namespace vcam {
namespace {

// A synchronous bulk or interrupt transfer: one request, answered now.
int transfer_now(libusb_device_handle* dev_handle, unsigned char endpoint, unsigned char* data,
                 int length, int* transferred) {
    // Done before the argument checks, so every failure leaves a count of 0.
    if (transferred != nullptr) {
        *transferred = 0;
    }
    // A null buffer is allowed for a transfer of length 0.
    if (dev_handle == nullptr || length < 0 || (data == nullptr && length > 0)) {
        return LIBUSB_ERROR_INVALID_PARAM;
    }
    vcam::Device& device = *dev_handle->dev->device;
    // One request for the whole transfer, held against usbfs's cap while it lasts.
    if (!vcam::take_transfer_memory(device, static_cast<size_t>(length))) {
        return LIBUSB_ERROR_NO_MEM;
    }
    int result = vcam::bulk_now(device, endpoint, data, length, transferred);
    // Given back whatever the result was. A return added between taking and giving would use up
    // the cap for good.
    vcam::give_transfer_memory(device, static_cast<size_t>(length));
    return result;
}

}  // namespace
}  // namespace vcam

extern "C" {

// A request never answered fails at once, whatever its time-out.
int LIBUSB_CALL libusb_bulk_transfer(libusb_device_handle* dev_handle, unsigned char endpoint,
                                     unsigned char* data, int length, int* transferred,
                                     unsigned int timeout) {
    (void)timeout;
    return vcam::transfer_now(dev_handle, endpoint, data, length, transferred);
}

int LIBUSB_CALL libusb_interrupt_transfer(libusb_device_handle* dev_handle, unsigned char endpoint,
                                          unsigned char* data, int length, int* transferred,
                                          unsigned int timeout) {
    (void)timeout;
    return vcam::transfer_now(dev_handle, endpoint, data, length, transferred);
}

// Class requests reach the camera core; the camera answers no standard
// request here (libusb's descriptor reads come from the fake's own copies).
int LIBUSB_CALL libusb_control_transfer(libusb_device_handle* dev_handle, uint8_t request_type,
                                        uint8_t request, uint16_t value, uint16_t index,
                                        unsigned char* data, uint16_t length,
                                        unsigned int timeout) {
    (void)timeout;
    if (dev_handle == nullptr || (data == nullptr && length > 0)) {
        return LIBUSB_ERROR_INVALID_PARAM;
    }
    constexpr uint8_t request_type_mask = 0x60;
    constexpr uint8_t request_type_class = 0x20;
    // Bits 5 and 6 hold the request type. For 0xA1, 0xA1 & 0x60 = 0x20 is a class request and goes
    // on. For 0x80 the result is 0, a standard request, and it stalls.
    if ((request_type & request_type_mask) != request_type_class) {
        return LIBUSB_ERROR_PIPE;
    }
    vcam::ControlResult result = vcam::handle_control(*dev_handle->dev->device, request_type,
                                                      request, value, index, data, length);
    switch (result.fault) {
        case vcam::Fault::none:
            // Bit 0x80 means device to host, where the camera decides how many bytes came. In the
            // other direction the whole length was accepted.
            return (request_type & 0x80) ? result.length : length;
        case vcam::Fault::stall: return LIBUSB_ERROR_PIPE;
        case vcam::Fault::vanished: return LIBUSB_ERROR_NO_DEVICE;
        case vcam::Fault::timeout: return LIBUSB_ERROR_TIMEOUT;
        case vcam::Fault::io: break;
    }
    return LIBUSB_ERROR_IO;
}

struct libusb_transfer* LIBUSB_CALL libusb_alloc_transfer(int iso_packets) {
    if (iso_packets < 0) {
        return nullptr;
    }
    // The packet descriptors follow the transfer in the same block, so one free releases both.
    // Zeroed memory leaves the callback, buffer and flags unset.
    size_t size = sizeof(libusb_transfer) +
                  static_cast<size_t>(iso_packets) * sizeof(libusb_iso_packet_descriptor);
    auto* transfer = static_cast<libusb_transfer*>(calloc(1, size));
    if (transfer != nullptr) {
        transfer->num_iso_packets = iso_packets;
        std::lock_guard<std::mutex> lock(fake_mutex);
        ++counts.transfers;
    }
    return transfer;
}

void LIBUSB_CALL libusb_free_transfer(struct libusb_transfer* transfer) {
    if (transfer == nullptr) {
        return;
    }
    // The buffer is released with free, so a caller setting this flag must have obtained it from
    // malloc or its relatives.
    if ((transfer->flags & LIBUSB_TRANSFER_FREE_BUFFER) && transfer->buffer != nullptr) {
        free(transfer->buffer);
    }
    // The transfer must no longer be in submitted, which keeps only the pointer and would
    // otherwise read freed memory at the next event handling.
    free(transfer);
    std::lock_guard<std::mutex> lock(fake_mutex);
    --counts.transfers;
}

int LIBUSB_CALL libusb_submit_transfer(struct libusb_transfer* transfer) {
    if (transfer == nullptr || transfer->dev_handle == nullptr || transfer->length < 0 ||
        (transfer->buffer == nullptr && transfer->length > 0)) {
        return LIBUSB_ERROR_INVALID_PARAM;
    }
    // Control and isochronous transfers are refused before anything is taken or queued.
    if (transfer->type != LIBUSB_TRANSFER_TYPE_BULK && transfer->type != LIBUSB_TRANSFER_TYPE_INTERRUPT) {
        return LIBUSB_ERROR_NOT_SUPPORTED;
    }
    std::lock_guard<std::mutex> lock(fake_mutex);
    bool earlier_waits = false;
    for (const vcam::Submitted& s : vcam::submitted) {
        if (s.transfer == transfer) {
            // One transfer can be queued once. It leaves the queue before its callback runs, so
            // resubmitting it from the callback works.
            return LIBUSB_ERROR_BUSY;
        }
        // Looks at unanswered entries only. An answered one has already received its data and no
        // longer holds up its pipe.
        earlier_waits = earlier_waits || (!s.answered && vcam::same_pipe(s.transfer, transfer));
    }
    vcam::Device& device = *transfer->dev_handle->dev->device;
    const size_t memory = static_cast<size_t>(transfer->length);
    // After all other checks, so an early return has nothing to give back. From here on the memory
    // is held until take_completed removes the entry.
    if (!vcam::take_transfer_memory(device, memory)) {
        return LIBUSB_ERROR_NO_MEM;
    }
    transfer->actual_length = 0;
    vcam::Submitted entry{transfer, false, memory};
    // A request behind one still waiting on its pipe waits too.
    if (!earlier_waits) {
        vcam::answer_now(entry, false);
    }
    // Queued even when already answered, because the callback runs from event handling and not
    // inside the submit call.
    vcam::submitted.push_back(entry);
    // An entry that cannot wait is woken for as well, since the next event handling will time it
    // out. A parked interrupt IN request has nothing to complete and must not make the descriptor
    // readable.
    if (entry.answered || !vcam::waits_for_camera(transfer)) {
        vcam::wake();
    }
    return LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_cancel_transfer(struct libusb_transfer* transfer) {
    std::lock_guard<std::mutex> lock(fake_mutex);
    for (vcam::Submitted& s : vcam::submitted) {
        if (s.transfer != transfer) {
            continue;
        }
        if (!s.answered) {
            // Only IN requests can be pending at the camera. OUT requests are settled at the
            // moment they are tried.
            if (transfer->endpoint & LIBUSB_ENDPOINT_IN) {
                vcam::cancel_in(*transfer->dev_handle->dev->device, transfer->endpoint);
            }
            transfer->status = LIBUSB_TRANSFER_CANCELLED;
            transfer->actual_length = 0;
            // The entry stays in the queue, so the caller still gets the callback and must keep
            // the transfer alive until then.
            s.answered = true;
            vcam::wake();
        }
        // One already answered completes as it is, as with usbfs.
        return LIBUSB_SUCCESS;
    }
    // The transfer was not submitted, or has already been collected for its callback.
    return LIBUSB_ERROR_NOT_FOUND;
}

}  // extern "C"

namespace vcam {
namespace {

// Lock held: answers what can be answered, in order per pipe, and takes out
// of submitted every transfer that is complete. A request that still finds
// nothing times out now, unless it waits for the camera (waits_for_camera):
// then it and those behind it on its pipe stay.
std::vector<libusb_transfer*> take_completed() {
    std::vector<libusb_transfer*> done;
    std::vector<const libusb_transfer*> waiting;  // the oldest waiting request of each pipe
    // Say A, B and C wait on 0x81 and the camera has one event. A gets it, B finds nothing and
    // goes into waiting, and C is behind B and is not tried. All three keep their order.
    for (Submitted& s : submitted) {
        bool behind = false;
        for (const libusb_transfer* w : waiting) {
            behind = behind || same_pipe(w, s.transfer);
        }
        if (!s.answered && !behind) {
            // give_up is set for everything but interrupt IN, so only interrupt IN requests can
            // still be unanswered after this and reach waiting.
            answer_now(s, !waits_for_camera(s.transfer));
        }
        if (!s.answered && !behind) {
            waiting.push_back(s.transfer);
        }
    }
    // A second loop, because erasing from a deque invalidates the references and iterators the
    // first one uses.
    for (auto it = submitted.begin(); it != submitted.end();) {
        if (!it->answered) {
            ++it;
            continue;
        }
        // Before the callbacks, so that a callback can submit again within the same memory cap.
        give_transfer_memory(*it->transfer->dev_handle->dev->device, it->memory);
        done.push_back(it->transfer);
        it = submitted.erase(it);
    }
    return done;
}

}  // namespace
}  // namespace vcam

extern "C" {

// Waits up to tv only while nothing can complete (requests waiting for the
// camera); everything else is answered or times out at once.
int LIBUSB_CALL libusb_handle_events_timeout_completed(libusb_context* ctx, struct timeval* tv,
                                                       int* completed) {
    (void)ctx;
    std::vector<libusb_transfer*> done;
    // The first pass collects what is ready. If that is nothing, it waits once and the second pass
    // collects again. A wake-up that completes nothing therefore ends the call with success and no
    // callbacks.
    for (int pass = 0; pass < 2 && done.empty(); ++pass) {
        int wake_fd = -1;
        {
            std::lock_guard<std::mutex> lock(fake_mutex);
            // Checked under the lock on both passes and before anything is taken out of the queue,
            // so returning here loses no completed transfer.
            if (completed != nullptr && *completed) {
                return LIBUSB_SUCCESS;
            }
            // Drained before collecting, not after. An event that arrives once take_completed has
            // run then leaves the descriptor readable and ends the poll below at once. In the
            // opposite order that wake-up would be lost.
            vcam::drain_wake();
            done = vcam::take_completed();
            // Copied under the lock, because the poll runs without it. Holding the lock there
            // would keep other threads from submitting or cancelling, the very things that should
            // end the wait.
            wake_fd = vcam::wake_fd;
        }
        // A null tv means no waiting here, so libusb_handle_events and
        // libusb_handle_events_completed return after one pass.
        if (!done.empty() || pass > 0 || tv == nullptr || wake_fd < 0) {
            break;
        }
        // 1 s and 500000 us give 1500 ms. Fractions of a millisecond are cut off, so 500 us gives
        // 0 and does not wait.
        const long long wait_ms = static_cast<long long>(tv->tv_sec) * 1000 + tv->tv_usec / 1000;
        if (wait_ms <= 0) {
            break;
        }
        pollfd fd{wake_fd, POLLIN, 0};
        // Limited to one minute before the conversion to int, so a very long tv cannot overflow.
        // The result is not needed, as the second pass looks at the queue whether an event, the
        // time limit or a signal ended the wait.
        poll(&fd, 1, wait_ms > 60000 ? 60000 : static_cast<int>(wait_ms));
    }
    // Callbacks may submit again (and take the lock).
    for (libusb_transfer* transfer : done) {
        if (transfer->callback != nullptr) {
            transfer->callback(transfer);
        }
    }
    return LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_clear_halt(libusb_device_handle* dev_handle, unsigned char endpoint) {
    if (dev_handle == nullptr) {
        return LIBUSB_ERROR_INVALID_PARAM;
    }
    switch (vcam::device_clear_halt(*dev_handle->dev->device, endpoint)) {
        case 0: return LIBUSB_SUCCESS;
        case ENODEV: return LIBUSB_ERROR_NO_DEVICE;
        // The endpoint does not exist on the device, which libusb reports as not found.
        case EINVAL: return LIBUSB_ERROR_NOT_FOUND;
        default: return LIBUSB_ERROR_OTHER;
    }
}

int LIBUSB_CALL libusb_handle_events_timeout(libusb_context* ctx, struct timeval* tv) {
    return libusb_handle_events_timeout_completed(ctx, tv, nullptr);
}

int LIBUSB_CALL libusb_handle_events_completed(libusb_context* ctx, int* completed) {
    return libusb_handle_events_timeout_completed(ctx, nullptr, completed);
}

int LIBUSB_CALL libusb_handle_events(libusb_context* ctx) {
    return libusb_handle_events_timeout_completed(ctx, nullptr, nullptr);
}

// One descriptor (see wake_fd); the fake keeps no time-outs of its own.
const struct libusb_pollfd** LIBUSB_CALL libusb_get_pollfds(libusb_context* ctx) {
    (void)ctx;
    std::lock_guard<std::mutex> lock(fake_mutex);
    if (vcam::wake_fd < 0) {
        return nullptr;
    }
    // Two slots, the descriptor and the null that ends the list. The entry is borrowed from
    // wake_pollfd, so libusb_free_pollfds frees the array alone.
    auto** list = static_cast<const libusb_pollfd**>(calloc(2, sizeof(libusb_pollfd*)));
    if (list != nullptr) {
        list[0] = &vcam::wake_pollfd;
    }
    return list;
}

void LIBUSB_CALL libusb_free_pollfds(const struct libusb_pollfd** pollfds) {
    free(static_cast<void*>(pollfds));
}

void LIBUSB_CALL libusb_set_pollfd_notifiers(libusb_context* ctx, libusb_pollfd_added_cb added_cb,
                                             libusb_pollfd_removed_cb removed_cb, void* user_data) {
    (void)ctx;  // the one descriptor never changes while the bus is attached
    (void)added_cb;
    (void)removed_cb;
    (void)user_data;
}

int LIBUSB_CALL libusb_pollfds_handle_timeouts(libusb_context* ctx) {
    (void)ctx;
    // 1 tells the caller that watching the descriptors is enough and no time-outs need tracking.
    return 1;
}

int LIBUSB_CALL libusb_get_next_timeout(libusb_context* ctx, struct timeval* tv) {
    (void)ctx;
    (void)tv;
    // 0 means no time-out is pending, and tv is left unwritten.
    return 0;
}

// Returns string literals, which the caller must not free. An unknown code gives a text as well,
// so the result can be printed without a null check.
const char* LIBUSB_CALL libusb_error_name(int errcode) {
    switch (errcode) {
        case LIBUSB_SUCCESS: return "LIBUSB_SUCCESS";
        case LIBUSB_ERROR_IO: return "LIBUSB_ERROR_IO";
        case LIBUSB_ERROR_INVALID_PARAM: return "LIBUSB_ERROR_INVALID_PARAM";
        case LIBUSB_ERROR_ACCESS: return "LIBUSB_ERROR_ACCESS";
        case LIBUSB_ERROR_NO_DEVICE: return "LIBUSB_ERROR_NO_DEVICE";
        case LIBUSB_ERROR_NOT_FOUND: return "LIBUSB_ERROR_NOT_FOUND";
        case LIBUSB_ERROR_BUSY: return "LIBUSB_ERROR_BUSY";
        case LIBUSB_ERROR_TIMEOUT: return "LIBUSB_ERROR_TIMEOUT";
        case LIBUSB_ERROR_OVERFLOW: return "LIBUSB_ERROR_OVERFLOW";
        case LIBUSB_ERROR_PIPE: return "LIBUSB_ERROR_PIPE";
        case LIBUSB_ERROR_INTERRUPTED: return "LIBUSB_ERROR_INTERRUPTED";
        case LIBUSB_ERROR_NO_MEM: return "LIBUSB_ERROR_NO_MEM";
        case LIBUSB_ERROR_NOT_SUPPORTED: return "LIBUSB_ERROR_NOT_SUPPORTED";
        case LIBUSB_ERROR_OTHER: return "LIBUSB_ERROR_OTHER";
        default: return "**UNKNOWN**";
    }
}

}  // extern "C"
