/*
 * Simulates a USB camera in memory: tests script what it sends and which requests fail, and an
 * attachment passes in the host's OUT, IN and control requests. Bulk replies wait in in_queue and
 * events in interrupt_queue; an IN request is answered from the front of one of them, or reported
 * as unanswered so that it can be asked again. The device's mutex guards its changing state: the
 * push functions take it themselves, while queue_container, queue_event and queue_generated expect
 * it held. Changes that may let a waiting request finish set notify_pending, and notify() then
 * drops the lock and calls the listener.
 */
#include "vcam/vcam.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <utility>

#include "vcam/device_state.h"

namespace vcam {

namespace {

constexpr uint8_t direction_in = 0x80;
// The low two bits of an endpoint's attributes hold its transfer type; the bits above them must be
// masked off before comparing with endpoint_bulk or endpoint_interrupt.
constexpr uint8_t transfer_type_mask = 0x03;
constexpr uint16_t default_max_packet = 512;
// Length (4 bytes), type (2), code (2) and transaction ID (4), all little-endian: 12 bytes before
// the parameters or payload.
constexpr size_t header_size = 12;

// The appenders take a 32-bit value and keep its low bits, so callers can pass a shifted value or
// a size without casting. Low bytes go first: append_u32 of 0x12345678 adds 78 56 34 12.
void append_u8(std::vector<uint8_t>& out, uint32_t value) {
    out.push_back(static_cast<uint8_t>(value & 0xFF));
}

void append_u16(std::vector<uint8_t>& out, uint32_t value) {
    append_u8(out, value);
    append_u8(out, value >> 8);
}

void append_u32(std::vector<uint8_t>& out, uint32_t value) {
    append_u16(out, value);
    append_u16(out, value >> 16);
}

// Overwrites two bytes already in the vector, for lengths known only once the rest is built; at +
// 1 must lie inside it.
void set_u16(std::vector<uint8_t>& out, size_t at, uint32_t value) {
    out[at] = static_cast<uint8_t>(value & 0xFF);
    out[at + 1] = static_cast<uint8_t>((value >> 8) & 0xFF);
}

// The readers check no bounds: the caller must have made sure that 2 or 4 bytes follow p. They go
// byte by byte, so p needs no alignment and the host's byte order does not matter.
uint32_t read_u16(const uint8_t* p) { return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8); }

uint32_t read_u32(const uint8_t* p) { return read_u16(p) | (read_u16(p + 2) << 16); }

// Looks through all alternate settings, since no selected setting is tracked here: an endpoint
// counts as present if any setting has it. The first match wins, and the pointer lasts as long as
// the layout is left alone.
const Endpoint* find_endpoint(const DeviceLayout& layout, uint8_t address) {
    for (const Interface& interface : layout.interfaces) {
        for (const AltSetting& setting : interface.alt_settings) {
            for (const Endpoint& endpoint : setting.endpoints) {
                if (endpoint.address == address) {
                    return &endpoint;
                }
            }
        }
    }
    return nullptr;
}

// Packet size of the pipe the server uses in this direction (direction_in or
// 0): the last bulk endpoint of that direction of the first still-image
// setting, else of any setting.
uint16_t bulk_max_packet(const DeviceLayout& layout, uint8_t direction) {
    uint16_t any = 0;
    for (const Interface& interface : layout.interfaces) {
        for (const AltSetting& setting : interface.alt_settings) {
            uint16_t found = 0;
            for (const Endpoint& endpoint : setting.endpoints) {
                if ((endpoint.address & direction_in) == direction &&
                    (endpoint.attributes & transfer_type_mask) == endpoint_bulk) {
                    // No break here: a later bulk endpoint of the same direction replaces an
                    // earlier one, which is how the last one wins.
                    found = endpoint.max_packet_size;
                }
            }
            if (found != 0 && setting.interface_class == 6) {
                return found;
            }
            // Remembers the first setting with a matching endpoint as the fallback; later settings
            // no longer change it, but the search goes on for a still-image one.
            if (any == 0) {
                any = found;
            }
        }
    }
    // The fallback also covers a declared packet size of 0. The result must not be zero, because
    // request_ends() and deliver() take remainders by in_max_packet.
    return any != 0 ? any : default_max_packet;
}

// The event pipe: the last interrupt IN endpoint of the first still-image
// setting (the one a host takes the bulk pipes from), if it has one.
const Endpoint* event_pipe(const DeviceLayout& layout) {
    for (const Interface& interface : layout.interfaces) {
        for (const AltSetting& setting : interface.alt_settings) {
            if (setting.interface_class != class_still_image) {
                continue;
            }
            const Endpoint* found = nullptr;
            for (const Endpoint& endpoint : setting.endpoints) {
                if ((endpoint.address & direction_in) &&
                    (endpoint.attributes & transfer_type_mask) == endpoint_interrupt) {
                    found = &endpoint;
                }
            }
            // Returns from the first still-image setting even when it has no interrupt endpoint; a
            // later setting's event pipe is not used instead.
            return found;
        }
    }
    return nullptr;
}

// Returns nullptr for a number no interface has. The pointer leads into device.interfaces, whose
// flags change under the mutex, so use it only while the lock is held.
InterfaceState* find_interface(Device& device, int number) {
    for (InterfaceState& state : device.interfaces) {
        if (state.number == number) {
            return &state;
        }
    }
    return nullptr;
}

const InterfaceState* find_interface(const Device& device, int number) {
    for (const InterfaceState& state : device.interfaces) {
        if (state.number == number) {
            return &state;
        }
    }
    return nullptr;
}

// With device.mutex held: the state of an interface of a device that is still
// there; nullptr with *error ENODEV (the device is gone) or EINVAL (no such
// interface).
InterfaceState* live_interface(Device& device, int number, int* error) {
    // Checked before the number, so a vanished device gives ENODEV even for an interface it never
    // had. On success *error is left as the caller set it.
    if (device.vanished) {
        *error = ENODEV;
        return nullptr;
    }
    InterfaceState* state = find_interface(device, number);
    if (state == nullptr) *error = EINVAL;
    return state;
}

// Lock held by the caller. A container takes up a late mark that waits, and
// the camera's way of ending containers on a packet boundary.
void mark_queued_container(Device& device, InItem& item) {
    // This only ever switches the closing packet off: a container from push_container_without_zlp
    // stays without one even when the camera normally sends them.
    if (item.kind == InItem::Kind::container && !device.zero_length_packets) {
        item.zero_length_end = false;
    }
    // Only a container uses up the mark. A raw transfer or a fault queued in between passes by and
    // leaves it waiting for the next container.
    if (item.kind == InItem::Kind::container && device.late_next) {
        item.late = true;
        device.late_next = false;
    }
}

// Bytes held in memory plus payload still to be generated. A 12-byte header with generated =
// 1,000,000 counts as 1,000,012 though only the header is stored.
uint64_t item_size(const InItem& item) { return item.bytes.size() + item.generated; }

// The two offsets advance one after the other, since copy_out() finishes the held bytes before it
// starts on the generated ones; their sum is the position in the whole container.
uint64_t item_delivered(const InItem& item) { return item.offset + item.generated_offset; }

// The next count bytes of a container: what is held first, then the
// generated payload.
void copy_out(InItem& item, uint8_t* out, size_t count) {
    // The caller keeps count within what is left of the item. With a 12-byte header and count 512,
    // the first call copies 12 held bytes and generates 500; the next call finds held = 0 and
    // continues the pattern at offset 500.
    size_t held = item.bytes.size() - item.offset;
    if (held > count) {
        held = count;
    }
    std::copy_n(item.bytes.data() + item.offset, held, out);
    item.offset += held;
    if (count > held) {
        fill_pattern(item.seed, item.generated_offset, out + held, count - held);
        item.generated_offset += count - held;
    }
}

// Depends on nothing but the seed and the word's index, so any stretch of the payload can be made
// on its own, in any split, and still match. The index + 1 keeps the product from being zero for
// word 0.
uint64_t pattern_word(uint32_t seed, uint64_t index) {
    uint64_t x = (index + 1) * 0x9E3779B97F4A7C15ull ^ (uint64_t{seed} << 32 | seed);
    x ^= x >> 29;
    return x;
}

// For callers that do not hold the lock: it takes the mutex, queues at the back and wakes the
// listener. Calling it with the mutex held would lock it twice; code under the lock uses
// queue_container().
void queue_item(Device& device, InItem item) {
    std::unique_lock<std::mutex> lock(device.mutex);
    mark_queued_container(device, item);
    device.in_queue.push_back(std::move(item));
    device.notify_pending = true;
    notify(device, lock);
}

// Used for the interface descriptor only; a class not listed reports subclass 0, and likewise
// protocol 0 in the function below.
uint8_t interface_subclass(uint8_t interface_class) {
    switch (interface_class) {
        case 6: return 1;  // still image capture
        case 8: return 6;  // SCSI transparent
        default: return 0;
    }
}

uint8_t interface_protocol(uint8_t interface_class) {
    switch (interface_class) {
        case 6: return 1;     // PIMA 15740 bulk-only
        case 8: return 0x50;  // bulk-only transport
        default: return 0;
    }
}

}  // namespace

// ---- Layout -----------------------------------------------------------------

Endpoint bulk_in(uint8_t address) { return {address, endpoint_bulk, 512}; }
// 512 bytes is the bulk packet size of USB 2.0 high speed. It decides where containers end: a
// length that is a multiple of it needs a zero-length packet to close.
Endpoint bulk_out(uint8_t address) { return {address, endpoint_bulk, 512}; }
// With 8-byte packets even the smallest event, a bare 12-byte header, takes two packets: 8 bytes
// and then 4.
Endpoint interrupt_in(uint8_t address) { return {address, endpoint_interrupt, 8}; }

// Builds an interface with one alternate setting. descriptors() numbers settings by their place in
// the vector, so this one becomes setting 0.
Interface interface_of(uint8_t number, uint8_t interface_class, std::vector<Endpoint> endpoints) {
    Interface interface;
    interface.number = number;
    AltSetting setting;
    setting.interface_class = interface_class;
    setting.endpoints = std::move(endpoints);
    interface.alt_settings.push_back(setting);
    return interface;
}

DeviceLayout layout_of(std::vector<Interface> interfaces) {
    DeviceLayout layout;
    layout.interfaces = std::move(interfaces);
    return layout;
}

DeviceLayout still_image_layout() {
    return layout_of({interface_of(0, class_still_image,
                                   {bulk_in(still_image_bulk_in), bulk_out(still_image_bulk_out),
                                    interrupt_in(still_image_interrupt_in)})});
}

// A device with a bulk pair but no still-image interface: bulk_max_packet() falls back to its
// endpoints and event_pipe() finds nothing.
DeviceLayout other_class_layout() {
    DeviceLayout layout =
        layout_of({interface_of(0, class_mass_storage, {bulk_in(0x81), bulk_out(0x02)})});
    layout.product_id = 0x0002;
    return layout;
}

// ---- Device -----------------------------------------------------------------

std::shared_ptr<Device> make_device(DeviceLayout layout, Behaviour behaviour) {
    // Everything taken from the layout is read before the layout is moved into the device: the
    // packet sizes, the event pipe (a pointer into it) and the interface list.
    auto device = std::make_shared<Device>();
    device->in_max_packet = bulk_max_packet(layout, direction_in);
    device->out_max_packet = bulk_max_packet(layout, 0);
    if (const Endpoint* events = event_pipe(layout)) {
        device->interrupt_endpoint = events->address;
        device->interrupt_max_packet = events->max_packet_size;
    }
    for (const Interface& interface : layout.interfaces) {
        // Each interface starts unclaimed, and with a kernel driver bound if the layout names one,
        // so device_claim() answers EBUSY until device_detach() has let it go.
        device->interfaces.push_back(
            {interface.number, layout.kernel_driver != KernelDriver::none, false});
    }
    device->layout = std::move(layout);
    device->behaviour = behaviour;
    // Comes last, when the layout, packet sizes and event pipe are in place for the camera's own
    // set-up.
    if (behaviour == Behaviour::ptp_camera) {
        std::lock_guard<std::mutex> lock(device->mutex);
        ptp_init(*device);
    }
    return device;
}

// The layout never changes after make_device, so no lock is needed.
const DeviceLayout& layout(const Device& device) { return device.layout; }

// Enter with the lock held. If something is pending the lock is released on return, otherwise it
// is still held, so callers must make this their last use of the device's state and return only
// local values afterwards.
void notify(Device& device, std::unique_lock<std::mutex>& lock) {
    if (!device.notify_pending) {
        return;
    }
    device.notify_pending = false;
    // The listener is copied under the lock, as set_in_listener() may replace it once the lock is
    // gone. It runs unlocked because it may call back into the device, for example handle_in(),
    // which takes the same mutex.
    std::function<void()> listener = device.in_listener;
    lock.unlock();
    if (listener) {
        listener();
    }
}

// Lock held by the caller, who must also call notify() later: this only marks the wake-up as
// pending, so several containers can be queued for one call of the listener.
void queue_container(Device& device, std::vector<uint8_t> bytes) {
    InItem item{InItem::Kind::container, std::move(bytes), 0, Fault::none};
    mark_queued_container(device, item);
    device.in_queue.push_back(std::move(item));
    device.notify_pending = true;
}

// Lock held by the caller. An event is queued whole or dropped whole and counted, so the host
// never gets the first packets of an event whose end found no room.
void queue_event(Device& device, const std::vector<uint8_t>& bytes) {
    const size_t max_packet = device.interrupt_max_packet;
    if (device.interrupt_endpoint == 0 || max_packet == 0) {
        return;  // no event pipe: the camera has nothing to send them on
    }
    // Integer division plus one. With 8-byte packets a 12-byte event gives 12 / 8 + 1 = 2 packets
    // (8 and 4), a 16-byte one gives 3 (8, 8 and 0).
    const size_t packets = bytes.size() / max_packet + 1;  // the short or zero-length one
    if (device.interrupt_queue.size() + packets > interrupt_queue_limit) {
        ++device.events_dropped;
        return;
    }
    // The event's place in event_log, or -1 once the log is full: the event is still sent then,
    // but leaves no record.
    int64_t logged = -1;
    if (device.event_log.size() < event_log_limit) {
        logged = static_cast<int64_t>(device.event_log.size());
        // Zeroed first because parse_container() leaves it untouched for fewer than 12 bytes; such
        // an event is logged with code 0, transaction 0 and no parameters.
        ParsedContainer parsed{};
        parse_container(bytes, &parsed);
        device.event_log.push_back(
            {parsed.code, parsed.transaction_id, parsed.params, std::chrono::steady_clock::now(), {}});
    }
    // There is no condition in the loop head: the last round is the one with less than a full
    // packet left. After 16 bytes in 8-byte packets, at is 16 and the remaining size 0, which
    // makes the closing zero-length packet.
    for (size_t at = 0;; at += max_packet) {
        const size_t size = bytes.size() - at < max_packet ? bytes.size() - at : max_packet;
        InterruptItem packet{InterruptItem::Kind::packet, {}, Fault::none};
        packet.bytes.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                            bytes.begin() + static_cast<std::ptrdiff_t>(at + size));
        if (size < max_packet) {
            // Only the last packet carries the log index, so answer_interrupt() stamps the event
            // as completed when its end is delivered, not its beginning.
            packet.ends_event = logged;
            device.interrupt_queue.push_back(std::move(packet));
            break;  // short (or zero-length): the container ends here
        }
        device.interrupt_queue.push_back(std::move(packet));
    }
    ++device.events_queued;
    device.notify_pending = true;
}

// ---- Scripted behaviour -----------------------------------------------------

void push_container(Device& device, std::vector<uint8_t> bytes) {
    queue_item(device, InItem{InItem::Kind::container, std::move(bytes), 0, Fault::none});
}

// The container ends without a closing packet even if its length is a multiple of the packet size,
// so the host's request runs on into the next container (see request_ends()).
void push_container_without_zlp(Device& device, std::vector<uint8_t> bytes) {
    InItem item{InItem::Kind::container, std::move(bytes), 0, Fault::none};
    item.zero_length_end = false;
    queue_item(device, std::move(item));
}

// Raw bytes outside the container rules: they end their request by themselves, get no zero-length
// packet and are never joined with what follows.
void push_transfer(Device& device, std::vector<uint8_t> bytes) {
    queue_item(device, InItem{InItem::Kind::transfer, std::move(bytes), 0, Fault::none});
}

// An empty transfer still counts as an item: deliver() completes one request with 0 bytes and
// removes it.
void push_zero_length(Device& device) { push_transfer(device, {}); }

// Holds for containers queued from now on; those already in the queue took their setting when they
// were queued.
void set_zero_length_packets(Device& device, bool sent) {
    std::lock_guard<std::mutex> lock(device.mutex);
    device.zero_length_packets = sent;
}

// The fault takes its place in the queue, so what was pushed earlier is delivered first. fail_in()
// instead ties a fault to the number of a request, whatever the queue holds.
void push_fault(Device& device, Fault fault) {
    if (fault == Fault::none) {
        return;
    }
    queue_item(device, InItem{InItem::Kind::fault, {}, 0, fault});
}

// A flag, not a count: two calls before the next container still make just one container late.
// That container is held back until cancel_in() reports that the host gave up on a request.
void push_late(Device& device) {
    std::lock_guard<std::mutex> lock(device.mutex);
    device.late_next = true;
}

bool endpoint_halted(const Device& device, uint8_t endpoint) {
    std::lock_guard<std::mutex> lock(device.mutex);
    return device.halted.count(endpoint) != 0;
}

int device_clear_halt(Device& device, uint8_t endpoint) {
    std::unique_lock<std::mutex> lock(device.mutex);
    // Counted before the checks, so attempts on a vanished device or an unknown endpoint show up
    // in clear_halt_count() too.
    ++device.clear_halts;
    if (device.vanished) {
        return ENODEV;
    }
    if (find_endpoint(device.layout, endpoint) == nullptr) {
        return EINVAL;
    }
    // Clearing an endpoint that is not halted changes nothing and also returns 0. Queued data is
    // kept, so the transfer goes on where the stall stopped it.
    device.halted.erase(endpoint);
    device.notify_pending = true;  // a waiting request may be answered now
    notify(device, lock);
    return 0;
}

int clear_halt_count(const Device& device) {
    std::lock_guard<std::mutex> lock(device.mutex);
    return device.clear_halts;
}

// out_index counts the calls of handle_out(). A second plan for the same index replaces the first,
// and Fault::none cancels it.
void fail_out(Device& device, int out_index, Fault fault) {
    std::lock_guard<std::mutex> lock(device.mutex);
    device.out_faults[out_index] = fault;
}

// in_index counts bulk IN requests that were answered or cancelled; asking again for one still
// pending does not move it on. The planned fault strikes even when the queue is empty.
void fail_in(Device& device, int in_index, Fault fault) {
    std::lock_guard<std::mutex> lock(device.mutex);
    device.in_faults[in_index] = fault;
}

// Returns a copy made under the lock, so the caller can look through it while the device goes on
// recording.
std::vector<std::vector<uint8_t>> out_transfers(const Device& device) {
    std::lock_guard<std::mutex> lock(device.mutex);
    return device.out_transfers;
}

int in_transfer_count(const Device& device) {
    std::lock_guard<std::mutex> lock(device.mutex);
    return device.in_transfers;
}

// An interface number the device does not have reads as not bound, and in claimed() as not
// claimed, rather than as an error.
bool driver_bound(const Device& device, int interface_number) {
    std::lock_guard<std::mutex> lock(device.mutex);
    const InterfaceState* state = find_interface(device, interface_number);
    return state != nullptr && state->driver_bound;
}

bool claimed(const Device& device, int interface_number) {
    std::lock_guard<std::mutex> lock(device.mutex);
    const InterfaceState* state = find_interface(device, interface_number);
    return state != nullptr && state->claimed;
}

int open_count(const Device& device) {
    std::lock_guard<std::mutex> lock(device.mutex);
    return device.opened;
}

void push_response(Device& device, uint16_t code, uint32_t transaction_id,
                   const std::vector<uint32_t>& params) {
    push_container(device, container(container_response, code, transaction_id, params));
}

void push_data(Device& device, uint16_t code, uint32_t transaction_id,
               const std::vector<uint8_t>& payload) {
    push_container(device, data_container(code, transaction_id, payload));
}

// Lock held by the caller, who also notifies. Only the header is stored; copy_out() makes the
// payload as it is read, so a very large object costs 12 bytes here. The length field comes from
// the caller and is not checked against payload_size, which allows payloads beyond 32 bits and
// headers that disagree with the data.
void queue_generated(Device& device, uint16_t code, uint32_t transaction_id, uint64_t payload_size,
                     uint32_t seed, uint32_t length_field) {
    std::vector<uint8_t> header;
    header.reserve(header_size);
    append_u32(header, length_field);
    append_u16(header, container_data);
    append_u16(header, code);
    append_u32(header, transaction_id);
    InItem item{InItem::Kind::container, std::move(header), 0, Fault::none};
    item.generated = payload_size;
    item.seed = seed;
    item.zero_length_end = device.zero_length_packets;
    device.in_queue.push_back(std::move(item));
    device.notify_pending = true;
}

void push_generated_data(Device& device, uint16_t code, uint32_t transaction_id,
                         uint64_t payload_size, uint32_t seed, uint32_t length_field) {
    std::unique_lock<std::mutex> lock(device.mutex);
    queue_generated(device, code, transaction_id, payload_size, seed, length_field);
    notify(device, lock);
}

// A rate of 0 turns pacing off. Setting pace_next to now drops any wait left over from an earlier
// rate.
void set_in_pace(Device& device, uint64_t bytes_per_second) {
    std::lock_guard<std::mutex> lock(device.mutex);
    device.pace_rate = bytes_per_second;
    device.pace_next = std::chrono::steady_clock::now();
}

// Offset is the position in the endless pattern of this seed, so pieces of any size join up
// without a seam. Example: offset 5, count 20 writes bytes 5 to 7 singly, words 1 and 2 whole
// (bytes 8 to 23), then byte 24 singly.
void fill_pattern(uint32_t seed, uint64_t offset, uint8_t* out, size_t count) {
    // The bytes before the first whole word and after the last one go one by
    // one; the whole words between them in one store each where the word's
    // own image is its little-endian bytes (the fuzzers make megabytes of
    // this a second, and under the sanitizers every store is checked).
    auto one_byte = [seed, offset, out](size_t done) {
        uint64_t at = offset + done;
        // Byte at % 8 of its word, lowest first. This is the same order as the whole-word stores
        // below, which is what keeps both paths in agreement.
        out[done] = static_cast<uint8_t>(pattern_word(seed, at / 8) >> (8 * (at % 8)));
    };
    size_t done = 0;
    for (; done < count && (offset + done) % 8 != 0; ++done) {
        one_byte(done);
    }
    for (uint64_t index = (offset + done) / 8; count - done >= 8; ++index, done += 8) {
        uint64_t word = pattern_word(seed, index);
        if constexpr (std::endian::native == std::endian::little) {
            // memcpy rather than a store through a cast pointer, since out + done may have any
            // alignment.
            memcpy(out + done, &word, sizeof word);
        } else {
            for (int k = 0; k < 8; ++k) {
                out[done + static_cast<size_t>(k)] = static_cast<uint8_t>(word >> (8 * k));
            }
        }
    }
    for (; done < count; ++done) {
        one_byte(done);
    }
}

bool take_transfer_memory(Device& device, size_t size) {
    std::lock_guard<std::mutex> lock(device.mutex);
    // Compared by subtraction because adding size to the amount in use could overflow. It relies
    // on transfer_memory never exceeding the limit, which this check itself ensures. With 10 bytes
    // left, 10 are granted and 11 refused without changing anything.
    if (size > usbfs_memory_limit - device.transfer_memory) {
        return false;
    }
    device.transfer_memory += size;
    if (device.transfer_memory > device.transfer_memory_peak) {
        device.transfer_memory_peak = device.transfer_memory;
    }
    return true;
}

void give_transfer_memory(Device& device, size_t size) {
    std::lock_guard<std::mutex> lock(device.mutex);
    // Stops at zero: giving back more than is taken must not wrap the unsigned total round to a
    // huge value, after which each request for memory would fail.
    device.transfer_memory -= size < device.transfer_memory ? size : device.transfer_memory;
}

size_t transfer_memory(const Device& device) {
    std::lock_guard<std::mutex> lock(device.mutex);
    return device.transfer_memory;
}

size_t transfer_memory_peak(const Device& device) {
    std::lock_guard<std::mutex> lock(device.mutex);
    return device.transfer_memory_peak;
}

// Queued data stays in place but is out of reach: handle_in() tests vanished first, so a waiting
// request completes with that fault once the listener asks again.
void unplug(Device& device) {
    std::unique_lock<std::mutex> lock(device.mutex);
    device.vanished = true;
    device.notify_pending = true;  // a pending request now fails
    notify(device, lock);
}

// Lock held by the caller. Forgets what the camera holds in flight: queues, halts, the session and
// a half-received data phase. Events attached to unsent containers go with them, unlike in
// cancel_transaction(). Planned faults, request counters and logs stay, so a test's numbering runs
// on across a restart.
void restart_camera(Device& device) {
    device.in_queue.clear();
    device.interrupt_queue.clear();
    device.halted.clear();
    device.late_next = false;
    device.ptp.session_id = 0;
    ptp_drop_out_stream(device.ptp);
    device.ptp.awaiting_data_code = 0;
    device.ptp.awaiting_data_params.clear();
    device.ptp.send_target = 0;
}

// Brings an unplugged device back as well. Open counts, claims and driver bindings are not
// touched.
void power_cycle(Device& device) {
    std::unique_lock<std::mutex> lock(device.mutex);
    restart_camera(device);
    device.vanished = false;
}

// An empty function removes the listener. One already copied by notify() can still be running, or
// about to run, when this returns.
void set_in_listener(Device& device, std::function<void()> listener) {
    std::lock_guard<std::mutex> lock(device.mutex);
    device.in_listener = std::move(listener);
}

// ---- Events -------------------------------------------------------------------

void push_event(Device& device, uint16_t code, uint32_t transaction_id,
                const std::vector<uint32_t>& params) {
    std::unique_lock<std::mutex> lock(device.mutex);
    queue_event(device, container(container_event, code, transaction_id, params));
    notify(device, lock);
}

// Goes straight into the queue: no split into packets, no entry in the event log or the event
// counters, and no check of interrupt_queue_limit. Its item does count against the limit for
// events queued after it.
void push_interrupt_transfer(Device& device, std::vector<uint8_t> bytes) {
    std::unique_lock<std::mutex> lock(device.mutex);
    if (device.interrupt_endpoint == 0) {
        return;
    }
    device.interrupt_queue.push_back({InterruptItem::Kind::transfer, std::move(bytes), Fault::none});
    device.notify_pending = true;
    notify(device, lock);
}

// Queued behind the events already waiting. A time-out fault holds the pipe until cancel_in()
// removes it; other faults complete one request.
void push_interrupt_fault(Device& device, Fault fault) {
    std::unique_lock<std::mutex> lock(device.mutex);
    if (device.interrupt_endpoint == 0 || fault == Fault::none) {
        return;
    }
    device.interrupt_queue.push_back({InterruptItem::Kind::fault, {}, fault});
    device.notify_pending = true;
    notify(device, lock);
}

// Counts queue items, not events: one 12-byte event on an 8-byte pipe counts as 2 until its
// packets are taken.
size_t events_pending(const Device& device) {
    std::lock_guard<std::mutex> lock(device.mutex);
    return device.interrupt_queue.size();
}

uint64_t events_queued(const Device& device) {
    std::lock_guard<std::mutex> lock(device.mutex);
    return device.events_queued;
}

uint64_t events_dropped(const Device& device) {
    std::lock_guard<std::mutex> lock(device.mutex);
    return device.events_dropped;
}

int interrupt_request_count(const Device& device) {
    std::lock_guard<std::mutex> lock(device.mutex);
    return device.interrupt_requests;
}

int interrupt_cancel_count(const Device& device) {
    std::lock_guard<std::mutex> lock(device.mutex);
    return device.interrupt_cancels;
}

std::vector<EventRecord> event_log(const Device& device) {
    std::lock_guard<std::mutex> lock(device.mutex);
    return device.event_log;
}

// Fixed at make_device, so no lock is needed.
uint8_t event_endpoint(const Device& device) { return device.interrupt_endpoint; }
uint16_t event_max_packet(const Device& device) { return device.interrupt_max_packet; }

// ---- Containers ---------------------------------------------------------------

std::vector<uint8_t> container(uint16_t type, uint16_t code, uint32_t transaction_id,
                               const std::vector<uint32_t>& params) {
    std::vector<uint8_t> out;
    // The length field covers the header too: two parameters give 12 + 4 * 2 = 20.
    out.reserve(header_size + 4 * params.size());
    append_u32(out, static_cast<uint32_t>(header_size + 4 * params.size()));
    append_u16(out, type);
    append_u16(out, code);
    append_u32(out, transaction_id);
    for (uint32_t param : params) {
        append_u32(out, param);
    }
    return out;
}

std::vector<uint8_t> data_container(uint16_t code, uint32_t transaction_id,
                                    const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> out;
    out.reserve(header_size + payload.size());
    append_u32(out, static_cast<uint32_t>(header_size + payload.size()));
    append_u16(out, container_data);
    append_u16(out, code);
    append_u32(out, transaction_id);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// Checks only that a header is there; on false *out is unchanged. The length field is reported as
// sent and not compared with the real size, so the caller can tell when they differ.
bool parse_container(const std::vector<uint8_t>& bytes, ParsedContainer* out) {
    if (bytes.size() < header_size) {
        return false;
    }
    const uint8_t* p = bytes.data();
    out->length = read_u32(p);
    out->type = static_cast<uint16_t>(read_u16(p + 4));
    out->code = static_cast<uint16_t>(read_u16(p + 6));
    out->transaction_id = read_u32(p + 8);
    out->payload.assign(bytes.begin() + header_size, bytes.end());
    out->params.clear();
    // Parameters are read whenever the payload divides into 32-bit words, whatever the container's
    // type: 8 bytes give two, 6 bytes give none. The payload itself is kept either way.
    if (out->payload.size() % 4 == 0) {
        for (size_t at = 0; at < out->payload.size(); at += 4) {
            out->params.push_back(read_u32(out->payload.data() + at));
        }
    }
    return true;
}

// ---- Attachment side ----------------------------------------------------------

Fault handle_out(Device& device, uint8_t endpoint, const uint8_t* data, int length) {
    std::unique_lock<std::mutex> lock(device.mutex);
    // Taken before the checks, so requests that are refused or stalled use up a number as well and
    // the indexes of fail_out() follow the host's requests.
    int index = device.out_index++;
    if (device.vanished) {
        return Fault::vanished;
    }
    // Tested before the planned fault: a request that meets a halted pipe uses up its index, and a
    // fault planned for that index does not strike.
    if (device.halted.count(endpoint) != 0) {
        return Fault::stall;
    }
    auto planned = device.out_faults.find(index);
    if (planned != device.out_faults.end() && planned->second != Fault::none) {
        Fault fault = planned->second;
        if (fault == Fault::vanished) {
            device.vanished = true;
        }
        if (fault == Fault::stall) {
            // The stall lasts beyond this request: further ones on the endpoint stall until
            // device_clear_halt(), a restart or a reset clears it.
            device.halted.insert(endpoint);
        }
        return fault;
    }
    const Endpoint* target = find_endpoint(device.layout, endpoint);
    // The kernel refuses a URB for an endpoint the device does not have.
    if (target == nullptr || (endpoint & direction_in) || length < 0) {
        return Fault::io;
    }
    // With digest_uploads only the first digest_record_bytes of a long transfer are recorded,
    // which bounds the memory a big upload takes. ptp_receive() below still gets all of it.
    const int recorded = device.ptp.digest_uploads && length > static_cast<int>(digest_record_bytes)
                             ? static_cast<int>(digest_record_bytes)
                             : length;
    device.out_transfers.emplace_back(data, data + recorded);
    if (device.behaviour == Behaviour::ptp_camera) {
        ptp_receive(device, data, length);
    }
    // The camera may have queued its reply while it took in the data, which a waiting IN request
    // can now fetch.
    notify(device, lock);
    return Fault::none;
}

namespace {

// Lock held: one IN request of up to room bytes from the front of the queue,
// which holds data (a transfer or a container).
// Lock held: whether the containers at the front of the queue end a request
// of room bytes now. Not while the request would run past the queue's end:
// a container without its zero-length packet ended on a whole packet, the
// request is not full, and nothing follows yet (a real request waits then).
bool request_ends(const Device& device, size_t room) {
    const size_t max_packet = device.in_max_packet;
    // A dry run of deliver() that changes nothing. Example with 512-byte packets and room 16384: a
    // 1024-byte container without a closing packet, alone in the queue, gives false; with a
    // 12-byte container behind it the total ends on a short packet and gives true.
    size_t filled = 0;
    for (const InItem& item : device.in_queue) {
        // A fault or raw transfer behind the containers ends the request, since deliver() does not
        // join it to them.
        if (item.kind != InItem::Kind::container || filled == room) {
            return true;
        }
        const uint64_t remaining = item_size(item) - item_delivered(item);
        // The request ends here if the container fills the buffer, finishes with a short packet or
        // is closed by a zero-length one. Otherwise it ended on a whole packet and the next
        // container continues the same request.
        if (remaining >= room - filled || remaining % max_packet != 0 || item.zero_length_end) {
            return true;
        }
        filled += static_cast<size_t>(remaining);
    }
    return false;
}

// Lock held: the front item leaves the IN pipe, whole; the events it
// carries go out on the interrupt pipe.
void pop_front_item(Device& device) {
    // The events are queued before the pop because they live inside the front item. Waiting until
    // the item has left the pipe keeps an event from overtaking the response it belongs to.
    for (const std::vector<uint8_t>& event : device.in_queue.front().events_after) {
        queue_event(device, event);
    }
    device.in_queue.pop_front();
}

// Lock held. The queue must not be empty, its front must be a transfer or a container that is not
// late, and for a container request_ends() must have said true; handle_in_locked() sees to all of
// this.
InResult deliver(Device& device, uint8_t* buffer, size_t room) {
    InItem& front = device.in_queue.front();
    if (front.kind == InItem::Kind::transfer) {
        // A transfer larger than the request is split over requests (real
        // hardware would overflow; no test of the server needs that).
        size_t length = front.bytes.size() - front.offset;
        if (length > room) {
            length = room;
        }
        std::copy_n(front.bytes.data() + front.offset, length, buffer);
        front.offset += length;
        if (front.offset >= front.bytes.size()) {
            pop_front_item(device);
        }
        ++device.in_transfers;
        ++device.in_index;
        return {true, Fault::none, static_cast<int>(length)};
    }
    // Packets of one container until the buffer is full or a short packet
    // (a zero-length one included) ends the request.
    const size_t max_packet = device.in_max_packet;
    size_t filled = 0;
    while (!device.in_queue.empty() && device.in_queue.front().kind == InItem::Kind::container) {
        if (filled == room) {
            break;  // a closing zero-length packet, if any, is the next request's
        }
        InItem& item = device.in_queue.front();
        uint64_t remaining = item_size(item) - item_delivered(item);
        // Reached in two ways: the container just ended on a whole packet with room to spare, or
        // it exactly filled the previous request. With 512-byte packets, 1024 bytes into room
        // 16384 are closed in the same request; into room 1024 they fill it, and the next request
        // gets 0 bytes.
        if (remaining == 0) {
            const bool closed = item.zero_length_end;
            pop_front_item(device);
            if (closed || (!device.in_queue.empty() && device.in_queue.front().late)) {
                break;  // the closing zero-length packet, or the next reply is not there yet
            }
            continue;  // none: the next container's packets follow in this request
        }
        size_t chunk = remaining < room - filled ? static_cast<size_t>(remaining) : room - filled;
        copy_out(item, buffer + filled, chunk);
        filled += chunk;
        // The remainder is taken over what was left at the start of this step, which is enough as
        // long as earlier requests took whole packets: 1036 bytes left make two full packets and a
        // short one of 12.
        if (chunk == remaining && remaining % max_packet != 0) {
            pop_front_item(device);  // short packet: the container is done
            break;
        }
        if (chunk < remaining) {
            break;  // the buffer is full, or ran out mid-packet
        }
        // Whole packets to the container's end: its zero-length packet
        // follows, or without one the next container.
    }
    ++device.in_transfers;
    ++device.in_index;
    return {true, Fault::none, static_cast<int>(filled)};
}

// Lock held: one request on the event pipe (see vcam.h).
InResult answer_interrupt(Device& device, uint8_t endpoint, uint8_t* buffer, size_t room) {
    std::deque<InterruptItem>& queue = device.interrupt_queue;
    // A stalled request counts as answered, one left waiting does not: interrupt_requests goes up
    // only where a completed result is returned.
    if (device.halted.count(endpoint) != 0) {
        ++device.interrupt_requests;
        return {true, Fault::stall, 0};
    }
    if (queue.empty()) {
        return {false, Fault::none, 0};  // the endpoint NAKs
    }
    InterruptItem& front = queue.front();
    if (front.kind == InterruptItem::Kind::fault) {
        // The fault stays at the front, so each repeated ask is left waiting too, until the host
        // gives up.
        if (front.fault == Fault::timeout) {
            return {false, Fault::none, 0};  // used up by cancel_in()
        }
        const Fault fault = front.fault;
        if (fault == Fault::vanished) {
            device.vanished = true;
        }
        if (fault == Fault::stall) {
            device.halted.insert(endpoint);
        }
        queue.pop_front();
        ++device.interrupt_requests;
        return {true, fault, 0};
    }
    ++device.interrupt_requests;
    if (front.kind == InterruptItem::Kind::transfer) {
        const size_t length = front.bytes.size();
        // Fills the buffer at most; when the transfer is longer the rest is lost and the request
        // fails, as the item has already left the queue.
        std::copy_n(front.bytes.data(), length < room ? length : room, buffer);
        queue.pop_front();
        if (length > room) {
            return {true, Fault::io, 0};  // babble
        }
        return {true, Fault::none, static_cast<int>(length)};
    }
    const size_t max_packet = device.interrupt_max_packet;
    size_t filled = 0;
    // Joins packets until a short one ends the event or the buffer is full. Example with 8-byte
    // packets and room 10: the first request returns 8 bytes because the 4-byte packet does not
    // fit in the 2 left, and the next returns those 4.
    while (!queue.empty() && queue.front().kind == InterruptItem::Kind::packet && filled < room) {
        const std::vector<uint8_t>& packet = queue.front().bytes;
        if (packet.size() > room - filled) {
            if (filled > 0) {
                break;  // the next request takes it
            }
            std::copy_n(packet.data(), room, buffer);
            queue.pop_front();
            return {true, Fault::io, 0};  // babble
        }
        std::copy(packet.begin(), packet.end(), buffer + filled);
        filled += packet.size();
        // Worked out before the pop, which destroys the packet that the reference points into.
        const bool short_packet = packet.size() < max_packet;
        if (queue.front().ends_event >= 0) {
            device.event_log[static_cast<size_t>(queue.front().ends_event)].completed =
                std::chrono::steady_clock::now();
        }
        queue.pop_front();
        if (short_packet) {
            break;
        }
    }
    return {true, Fault::none, static_cast<int>(filled)};
}

// Lock held. A result with false first means the request stays pending and the same one may be
// asked again; nothing is used up in that case. The tests run from the device as a whole, through
// the pipe and the planned faults, to the queue, and an earlier one hides the later ones.
InResult handle_in_locked(Device& device, uint8_t endpoint, uint8_t* buffer, int capacity) {
    if (device.vanished) {
        return {true, Fault::vanished, 0};
    }
    const Endpoint* source = find_endpoint(device.layout, endpoint);
    if (source == nullptr || !(endpoint & direction_in) || capacity < 0) {
        return {true, Fault::io, 0};
    }
    // A device without an event pipe has interrupt_endpoint 0, which cannot match here since the
    // endpoint has its direction bit set.
    if (endpoint == device.interrupt_endpoint) {
        return answer_interrupt(device, endpoint, buffer, static_cast<size_t>(capacity));
    }
    // Nothing is ever sent on another interrupt (or isochronous) pipe.
    if ((source->attributes & transfer_type_mask) != endpoint_bulk) {
        return {false, Fault::none, 0};
    }
    if (device.halted.count(endpoint) != 0) {
        ++device.in_index;
        return {true, Fault::stall, 0};
    }
    auto planned = device.in_faults.find(device.in_index);
    if (planned != device.in_faults.end() && planned->second != Fault::none) {
        Fault fault = planned->second;
        if (fault == Fault::timeout) {
            return {false, Fault::none, 0};  // used up by cancel_in()
        }
        // Removed before the index moves on, so the fault strikes exactly one request. The
        // time-out case above leaves it in place, for cancel_in() to find.
        device.in_faults.erase(planned);
        ++device.in_index;
        if (fault == Fault::vanished) {
            device.vanished = true;
        }
        if (fault == Fault::stall) {
            device.halted.insert(endpoint);
        }
        return {true, fault, 0};
    }
    if (device.in_queue.empty()) {
        return {false, Fault::none, 0};
    }
    InItem& front = device.in_queue.front();
    if (front.late) {
        return {false, Fault::none, 0};  // arrives once this request has timed out
    }
    // Only containers need this test: a fault or a raw transfer completes its request by itself.
    if (front.kind == InItem::Kind::container &&
        !request_ends(device, static_cast<size_t>(capacity))) {
        return {false, Fault::none, 0};  // its next packets are still to come
    }
    if (front.kind == InItem::Kind::fault) {
        if (front.fault == Fault::timeout) {
            return {false, Fault::none, 0};  // used up by cancel_in()
        }
        Fault fault = front.fault;
        if (fault == Fault::vanished) {
            device.vanished = true;
        }
        if (fault == Fault::stall) {
            device.halted.insert(endpoint);
        }
        device.in_queue.pop_front();
        ++device.in_index;
        return {true, fault, 0};
    }
    const auto now = std::chrono::steady_clock::now();
    // The bytes of a paced request are handed over at once, and the time they would have taken is
    // charged to the next one, which waits here.
    if (device.pace_rate > 0 && now < device.pace_next) {
        return {false, Fault::none, 0};  // still sending the last request's bytes
    }
    InResult result = deliver(device, buffer, static_cast<size_t>(capacity));
    if (device.pace_rate > 0) {
        auto start = device.pace_next > now ? device.pace_next : now;
        // Bytes times 10^9 over the rate gives nanoseconds: 512 bytes at 1,000,000 bytes per
        // second hold the next request back for 512,000 ns. Multiplying first keeps the fraction
        // that dividing first would lose.
        device.pace_next = start + std::chrono::nanoseconds(static_cast<int64_t>(
                                       static_cast<uint64_t>(result.length) * 1000000000ull /
                                       device.pace_rate));
    }
    return result;
}

}  // namespace

InResult handle_in(Device& device, uint8_t endpoint, uint8_t* buffer, int capacity) {
    std::unique_lock<std::mutex> lock(device.mutex);
    InResult result = handle_in_locked(device, endpoint, buffer, capacity);
    // A response that went out whole may have released events.
    notify(device, lock);
    return result;
}

// The host gave up on a pending IN request. This is the step that moves scripted time-outs and
// late containers on; without it they would block the pipe for good.
void cancel_in(Device& device, uint8_t endpoint) {
    std::lock_guard<std::mutex> lock(device.mutex);
    if (endpoint == device.interrupt_endpoint) {
        ++device.interrupt_cancels;
        std::deque<InterruptItem>& queue = device.interrupt_queue;
        if (!queue.empty() && queue.front().kind == InterruptItem::Kind::fault &&
            queue.front().fault == Fault::timeout) {
            queue.pop_front();
        }
        return;
    }
    const Endpoint* source = find_endpoint(device.layout, endpoint);
    if (source == nullptr || (source->attributes & transfer_type_mask) != endpoint_bulk) {
        return;  // a pipe that never sends: nothing of the bulk pipe's is used up
    }
    // The request ended with the time-out.
    auto planned = device.in_faults.find(device.in_index);
    // At most one cause is used up per cancelled request, looked for in the order
    // handle_in_locked() meets them: planned fault, late container, queued time-out.
    if (planned != device.in_faults.end()) {
        device.in_faults.erase(planned);
    } else if (!device.in_queue.empty() && device.in_queue.front().late) {
        // The container itself stays in the queue, so the next request receives the reply to the
        // one that timed out.
        device.in_queue.front().late = false;  // it comes just after the time-out
    } else if (!device.in_queue.empty() && device.in_queue.front().kind == InItem::Kind::fault &&
               device.in_queue.front().fault == Fault::timeout) {
        device.in_queue.pop_front();
    }
    // A cancelled request has had its number as well, so the indexes of fail_in() stay in step
    // with the host's requests.
    ++device.in_index;
}

// Returns 0 or a positive errno, as do the claim, release and detach calls below. A failed open is
// not counted and needs no device_close().
int device_open(Device& device) {
    std::lock_guard<std::mutex> lock(device.mutex);
    if (device.vanished) {
        return ENODEV;
    }
    if (device.layout.open_errno != 0) {
        return device.layout.open_errno;
    }
    ++device.opened;
    return 0;
}

void device_close(Device& device) {
    std::lock_guard<std::mutex> lock(device.mutex);
    if (device.opened > 0) {
        --device.opened;
    }
    // Closing the last file releases its claims, as the kernel does. (Claims
    // are not tracked per handle: no test holds two handles of one device.)
    if (device.opened == 0) {
        for (InterfaceState& state : device.interfaces) {
            state.claimed = false;
        }
    }
}

int device_claim(Device& device, int interface_number) {
    std::lock_guard<std::mutex> lock(device.mutex);
    int error = 0;
    InterfaceState* state = live_interface(device, interface_number, &error);
    if (state == nullptr) {
        return error;
    }
    if (device.layout.claim_errno != 0) {
        return device.layout.claim_errno;
    }
    // A claim never pushes a kernel driver aside; the host must call device_detach() first.
    // Claiming an interface that is already claimed succeeds again.
    if (state->driver_bound) {
        return EBUSY;
    }
    state->claimed = true;
    return 0;
}

int device_release(Device& device, int interface_number) {
    std::lock_guard<std::mutex> lock(device.mutex);
    int error = 0;
    InterfaceState* state = live_interface(device, interface_number, &error);
    if (state == nullptr) {
        return error;
    }
    if (!state->claimed) {
        return EINVAL;
    }
    state->claimed = false;
    return 0;
}

int device_driver_active(Device& device, int interface_number) {
    std::lock_guard<std::mutex> lock(device.mutex);
    int error = 0;
    const InterfaceState* state = live_interface(device, interface_number, &error);
    if (state == nullptr) {
        // Negative here, unlike in the neighbouring calls, because 0 and 1 are the answers
        // themselves.
        return -error;
    }
    return state->driver_bound ? 1 : 0;
}

int device_detach(Device& device, int interface_number) {
    std::lock_guard<std::mutex> lock(device.mutex);
    int error = 0;
    InterfaceState* state = live_interface(device, interface_number, &error);
    if (state == nullptr) {
        return error;
    }
    if (!state->driver_bound) {
        // ENODATA tells the caller that there was no driver to detach, as opposed to a wrong
        // interface (EINVAL) or a lost device (ENODEV).
        return ENODATA;
    }
    if (device.layout.kernel_driver == KernelDriver::detachable) {
        state->driver_bound = false;
    }
    return 0;  // a stuck driver "lets go" and stays bound
}

namespace {

constexpr uint16_t status_ok = 0x2001;
constexpr uint16_t status_busy = 0x2019;
// Get Device Status: wLength and the code, then one u32 per halted endpoint.
constexpr int device_status_fixed_size = 4;
// Cancel Request data: the cancellation code, then the transaction ID.
constexpr int cancel_data_size = 6;

// Lock held: the transaction ID of a queued container (its header has come
// whole into bytes); false for raw transfers and faults.
bool queued_transaction(const InItem& item, uint32_t* transaction_id) {
    if (item.kind != InItem::Kind::container || item.bytes.size() < header_size) {
        return false;
    }
    *transaction_id = read_u32(&item.bytes[8]);
    return true;
}

// Lock held: a honoured Cancel Request for transaction_id.
void cancel_transaction(Device& device, uint32_t transaction_id) {
    for (auto it = device.in_queue.begin(); it != device.in_queue.end();) {
        uint32_t queued = 0;
        // A container partly sent is cut off too: the camera stops mid-block.
        if (queued_transaction(*it, &queued) && (queued == transaction_id || item_delivered(*it) > 0)) {
            for (const std::vector<uint8_t>& event : it->events_after) {
                // Goes to the interrupt queue, so the iterator into in_queue stays valid.
                queue_event(device, event);  // what the camera did stays done
            }
            it = device.in_queue.erase(it);
        } else {
            ++it;
        }
    }
    // Stops waiting for the data phase only if it belongs to the cancelled transaction; the stream
    // dropped below goes whatever its transaction.
    if (device.ptp.awaiting_data_code != 0 && device.ptp.awaiting_data_tid == transaction_id) {
        device.ptp.awaiting_data_code = 0;
        device.ptp.send_target = 0;
    }
    ptp_drop_out_stream(device.ptp);
    if (device.class_requests.halt_in_on_cancel) {
        for (const Interface& interface : device.layout.interfaces) {
            for (const AltSetting& setting : interface.alt_settings) {
                for (const Endpoint& endpoint : setting.endpoints) {
                    if (setting.interface_class == class_still_image &&
                        (endpoint.address & direction_in) &&
                        (endpoint.attributes & transfer_type_mask) == endpoint_bulk) {
                        // The host then has to clear the halt before it can read on;
                        // handle_control() also lists the endpoint in its status reply until that
                        // is done.
                        device.halted.insert(endpoint.address);
                    }
                }
            }
        }
    }
    // Counts the status requests still to be answered with busy. It starts afresh with each
    // honoured cancel.
    device.busy_polls_left = device.class_requests.busy_polls;
}

// Lock held: Device Reset.
void reset_device(Device& device) {
    restart_camera(device);
    device.busy_forever = false;
    device.busy_polls_left = device.class_requests.busy_polls;
}

}  // namespace

void set_class_requests(Device& device, ClassRequestModel model) {
    std::lock_guard<std::mutex> lock(device.mutex);
    device.class_requests = model;
}

std::vector<ControlRequest> control_requests(const Device& device) {
    std::lock_guard<std::mutex> lock(device.mutex);
    return device.control_requests;
}

ControlResult handle_control(Device& device, uint8_t request_type, uint8_t request,
                             uint16_t value, uint16_t index, uint8_t* data, uint16_t length) {
    std::unique_lock<std::mutex> lock(device.mutex);
    if (device.vanished) {
        return {Fault::vanished, 0};
    }
    ControlRequest record{request_type, request, value, index, {}};
    if (!(request_type & direction_in)) {
        // Only for OUT requests: for an IN request data is the space for the reply, and what was
        // sent is recorded further down.
        record.data.assign(data, data + length);
    }
    // Starts as a stall, so whatever the branches below do not accept is refused: an unknown
    // request, a wrong length or code, or a model that declines it.
    ControlResult result{Fault::stall, 0};
    bool interface_known = false;
    for (const Interface& interface : device.layout.interfaces) {
        // index is compared as a whole with the interface number, so a value with anything in its
        // high byte matches no interface.
        interface_known = interface_known || interface.number == index;
    }
    if (!interface_known) {
        // Addressed to no interface of the camera: refused.
    } else if (request_type == request_type_class_out && request == class_cancel_request &&
               length == cancel_data_size && read_u16(data) == cancel_code) {
        switch (device.class_requests.cancel) {
            case CancelHandling::honoured:
                cancel_transaction(device, read_u32(data + 2));
                result = {Fault::none, 0};
                break;
            case CancelHandling::busy_forever:
                device.busy_forever = true;
                result = {Fault::none, 0};
                break;
            case CancelHandling::refused:
                break;
        }
    } else if (request_type == request_type_class_out && request == class_device_reset &&
               length == 0 && device.class_requests.reset_honoured) {
        reset_device(device);
        result = {Fault::none, 0};
    } else if (request_type == request_type_class_in && request == class_get_device_status &&
               length >= device_status_fixed_size) {
        std::vector<uint8_t> status;
        // Read before the count goes down, so busy_polls = 2 gives two busy replies and then the
        // OK. Only status requests that reach this branch count.
        const bool busy = device.busy_forever || device.busy_polls_left > 0;
        if (device.busy_polls_left > 0) {
            --device.busy_polls_left;
        }
        append_u16(status, 0);  // wLength, set below
        append_u16(status, busy ? status_busy : status_ok);
        for (uint8_t endpoint : device.halted) {
            append_u32(status, endpoint);
        }
        // The whole size of the status, 4 bytes plus 4 per halted endpoint: one halted endpoint
        // makes it 8. It stays the full size even if the host asked for less and gets a shortened
        // reply.
        status[0] = static_cast<uint8_t>(status.size());
        const size_t sent = status.size() < length ? status.size() : length;
        std::copy(status.begin(), status.begin() + static_cast<std::ptrdiff_t>(sent), data);
        record.data.assign(status.begin(), status.begin() + static_cast<std::ptrdiff_t>(sent));
        result = {Fault::none, static_cast<int>(sent)};
    }
    // Refused requests are recorded too, so a test can see what the host tried; only those sent to
    // a vanished device are not.
    device.control_requests.push_back(std::move(record));
    device.notify_pending = true;  // a cancel may have changed what a pending request gets
    notify(device, lock);
    return result;
}

// Builds the device descriptor followed by the configuration with its interfaces and endpoints. No
// lock is taken, as it reads nothing but the layout, which is fixed after make_device().
std::vector<uint8_t> descriptors(const Device& device) {
    const DeviceLayout& layout = device.layout;
    std::vector<uint8_t> out;
    // Room for a camera's usual descriptors at once, rather than growing
    // byte by byte on every device open (the fuzzers open thousands a second).
    out.reserve(device_descriptor_size + configuration_descriptor_size +
                interface_descriptor_size + 4 * endpoint_descriptor_size);
    append_u8(out, device_descriptor_size);
    append_u8(out, descriptor_device);
    append_u16(out, 0x0200);  // bcdUSB
    append_u8(out, 0);        // class per interface
    append_u8(out, 0);
    append_u8(out, 0);
    append_u8(out, 64);  // bMaxPacketSize0
    append_u16(out, layout.vendor_id);
    append_u16(out, layout.product_id);
    append_u16(out, 0x0100);  // bcdDevice
    append_u8(out, 0);        // no string descriptors
    append_u8(out, 0);
    append_u8(out, 0);
    append_u8(out, layout.has_configuration ? 1 : 0);
    // Such a device reports zero configurations, and its device descriptor is all there is.
    if (!layout.has_configuration) {
        return out;
    }
    // Kept because wTotalLength counts from the start of the configuration descriptor and leaves
    // out the device descriptor before it.
    size_t config_start = out.size();
    append_u8(out, configuration_descriptor_size);
    append_u8(out, descriptor_configuration);
    append_u16(out, 0);  // wTotalLength, set below
    append_u8(out, static_cast<uint32_t>(layout.interfaces.size()));
    append_u8(out, 1);     // bConfigurationValue
    append_u8(out, 0);     // iConfiguration
    append_u8(out, 0xC0);  // self powered
    append_u8(out, 50);    // 100 mA
    for (const Interface& interface : layout.interfaces) {
        for (size_t k = 0; k < interface.alt_settings.size(); ++k) {
            const AltSetting& setting = interface.alt_settings[k];
            append_u8(out, interface_descriptor_size);
            append_u8(out, descriptor_interface);
            append_u8(out, interface.number);
            // The alternate setting number is the place in the vector, so the order of
            // alt_settings in a layout is what the host sees.
            append_u8(out, static_cast<uint32_t>(k));
            append_u8(out, static_cast<uint32_t>(setting.endpoints.size()));
            append_u8(out, setting.interface_class);
            append_u8(out, interface_subclass(setting.interface_class));
            append_u8(out, interface_protocol(setting.interface_class));
            append_u8(out, 0);
            for (const Endpoint& endpoint : setting.endpoints) {
                append_u8(out, endpoint_descriptor_size);
                append_u8(out, descriptor_endpoint);
                append_u8(out, endpoint.address);
                append_u8(out, endpoint.attributes);
                append_u16(out, endpoint.max_packet_size);
                bool periodic = (endpoint.attributes & transfer_type_mask) == endpoint_interrupt;
                // At high speed an interrupt interval of 4 means 2^(4-1) = 8 microframes, so the
                // host polls once a millisecond.
                append_u8(out, periodic ? 4 : 0);  // bInterval
            }
        }
    }
    // The total is known only now. For one interface with three endpoints it is 9 + 9 + 3 * 7 =
    // 39, stored as 27 00 in hex at bytes 2 and 3 of the configuration descriptor.
    set_u16(out, config_start + 2, static_cast<uint32_t>(out.size() - config_start));
    return out;
}

}  // namespace vcam
