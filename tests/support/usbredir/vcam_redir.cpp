#include "usbredir/vcam_redir.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <usbredirparser.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <thread>
#include <vector>

#include "vcam/bus.h"

namespace vcam {

namespace {

// A bulk request's length comes from the peer. QEMU combines the IN packets
// of one transfer up to 1 MiB; a larger request is refused (inval), not
// allocated.
constexpr uint32_t max_bulk_request = 4u * 1024 * 1024;
// An OUT transfer reaches the camera as packets: the guest's host
// controller splits each URB into pieces of whole packets, and the device
// learns where a transfer ends only at a short packet. Whole-packet pieces
// are gathered up to this many bytes: the largest URB the guest's usbfs
// takes (usbfs_memory_mb's default); a longer run is several URBs anyway.
constexpr size_t max_gathered_out = usbfs_memory_limit;
// While an IN request waits, it is tried again this often besides every
// wake-up: a paced camera (set_in_pace) becomes ready by time alone.
constexpr int pending_retry_ms = 5;
// Standard requests, descriptor types and features used below (USB 2.0, 9.4).
constexpr uint8_t request_get_status = 0;
constexpr uint8_t request_clear_feature = 1;
constexpr uint8_t request_get_descriptor = 6;
constexpr uint8_t request_get_configuration = 8;
constexpr uint8_t request_set_configuration = 9;
constexpr uint8_t request_get_interface = 10;
constexpr uint8_t request_set_interface = 11;
constexpr uint8_t descriptor_string = 3;
constexpr uint16_t feature_endpoint_halt = 0;
constexpr uint8_t request_type_mask = 0x60;
constexpr uint8_t request_type_standard = 0x00;
constexpr uint8_t request_type_class = 0x20;
constexpr uint8_t recipient_mask = 0x1f;
constexpr uint8_t recipient_interface = 1;
constexpr uint8_t recipient_endpoint = 2;
constexpr uint8_t direction_in = 0x80;
// String descriptor 0: the language table, US English only.
const std::vector<uint8_t> string_languages = {4, descriptor_string, 0x09, 0x04};
// The configuration every layout has (bConfigurationValue).
constexpr uint8_t the_configuration = 1;

struct Request {
    uint64_t id;
    uint8_t endpoint;
    uint32_t length;
};

// VCAM_REDIR_TRACE set: every bulk request, answer and cancel goes to
// standard error, for a look at what a guest's host controller sends.
bool tracing() {
    static const bool on = getenv("VCAM_REDIR_TRACE") != nullptr;
    return on;
}

uint16_t le16(const uint8_t* at) { return static_cast<uint16_t>(at[0] | (at[1] << 8)); }

// Index of an endpoint in usbredir's per-endpoint arrays: OUT 0-15, IN 16-31.
int endpoint_slot(uint8_t address) { return ((address & 0x80) >> 3) | (address & 0x0f); }

}  // namespace

struct RedirPort {
    std::shared_ptr<Device> device;
    int listen_fd = -1;
    int wake_fd = -1;
    int conn_fd = -1;
    std::thread thread;
    std::atomic<bool> stopping{false};
    std::atomic<int> connections{0};
    std::atomic<bool> announced{false};

    // Owned by the serving thread.
    usbredirparser* parser = nullptr;
    bool peer_eof = false;
    bool hello_seen = false;
    bool awaiting_ack = false;  // a disconnect not yet acknowledged
    int seen_power_cycles = 0;
    uint8_t configuration = the_configuration;
    std::deque<Request> pending_in;
    // Interrupt receiving as the peer started it: the camera's event
    // packets go out on their own as it queues them.
    bool interrupt_receiving = false;
    uint8_t interrupt_endpoint = 0;
    uint64_t interrupt_packets = 0;  // ids of the packets sent
    std::deque<Request> pending_out;  // OUT transfers never answered (timeout)
    // Whole-packet pieces of an OUT transfer whose short packet is still to
    // come, and the endpoint they go to.
    std::vector<uint8_t> gathered_out;
    uint8_t gathered_endpoint = 0;
    std::vector<uint8_t> scratch;
};

namespace {

RedirPort& port_of(void* priv) { return *static_cast<RedirPort*>(priv); }

// ---- Descriptors ----------------------------------------------------------------

// Interface and endpoint info as usbredir announces them, read from the
// device's own descriptors (the first alternate setting of each interface).
void describe(const Device& device, usb_redir_interface_info_header* interfaces,
              usb_redir_ep_info_header* endpoints) {
    *interfaces = {};
    *endpoints = {};
    for (int i = 0; i < 32; ++i) endpoints->type[i] = usb_redir_type_invalid;
    endpoints->type[endpoint_slot(0x00)] = usb_redir_type_control;
    endpoints->type[endpoint_slot(0x80)] = usb_redir_type_control;
    const std::vector<uint8_t> bytes = descriptors(device);
    endpoints->max_packet_size[endpoint_slot(0x00)] = bytes.size() > 7 ? bytes[7] : 64;
    endpoints->max_packet_size[endpoint_slot(0x80)] = bytes.size() > 7 ? bytes[7] : 64;
    int current_interface = -1;
    bool first_setting = false;
    for (size_t at = device_descriptor_size; at + 2 <= bytes.size() && bytes[at] >= 2;
         at += bytes[at]) {
        const uint8_t* d = bytes.data() + at;
        if (at + d[0] > bytes.size()) break;
        if (d[1] == descriptor_interface && d[0] >= interface_descriptor_size) {
            first_setting = d[3] == 0;
            current_interface = d[2];
            if (first_setting && interfaces->interface_count < 32) {
                const uint32_t n = interfaces->interface_count++;
                interfaces->interface[n] = d[2];
                interfaces->interface_class[n] = d[5];
                interfaces->interface_subclass[n] = d[6];
                interfaces->interface_protocol[n] = d[7];
            }
        } else if (d[1] == descriptor_endpoint && d[0] >= endpoint_descriptor_size &&
                   first_setting) {
            const int slot = endpoint_slot(d[2]);
            endpoints->type[slot] = d[3] & 3;
            endpoints->interval[slot] = d[6];
            endpoints->interface[slot] = static_cast<uint8_t>(current_interface);
            endpoints->max_packet_size[slot] = le16(d + 4);
        }
    }
}

// ---- Sending --------------------------------------------------------------------

void flush(RedirPort& port) {
    if (port.parser != nullptr && usbredirparser_has_data_to_write(port.parser)) {
        usbredirparser_do_write(port.parser);
    }
}

void send_bulk(RedirPort& port, uint64_t id, uint8_t endpoint, uint8_t status,
               const uint8_t* data, uint32_t length) {
    if (tracing()) {
        fprintf(stderr, "vcam-redir: answer %llu ep %02x status %u length %u\n",
                static_cast<unsigned long long>(id), endpoint, status, length);
    }
    usb_redir_bulk_packet_header header{};
    header.endpoint = endpoint;
    header.status = status;
    header.length = static_cast<uint16_t>(length & 0xffff);
    header.length_high = static_cast<uint16_t>(length >> 16);
    // The parser only reads the data it is given (IN replies).
    usbredirparser_send_bulk_packet(port.parser, id, &header, const_cast<uint8_t*>(data),
                                    (endpoint & direction_in) != 0 ? static_cast<int>(length) : 0);
}

void send_control(RedirPort& port, uint64_t id, const usb_redir_control_packet_header& request,
                  uint8_t status, const uint8_t* data, int length) {
    usb_redir_control_packet_header header = request;
    header.status = status;
    header.length = static_cast<uint16_t>(status == usb_redir_success ? length : 0);
    const bool in = (request.requesttype & direction_in) != 0;
    usbredirparser_send_control_packet(port.parser, id, &header,
                                       in && status == usb_redir_success
                                           ? const_cast<uint8_t*>(data)
                                           : nullptr,
                                       in && status == usb_redir_success ? length : 0);
}

uint8_t status_of(Fault fault) {
    switch (fault) {
        case Fault::none: return usb_redir_success;
        case Fault::stall: return usb_redir_stall;
        case Fault::timeout: return usb_redir_timeout;
        default: return usb_redir_ioerror;
    }
}

// ---- The device's arrival and departure ----------------------------------------

void drop_pending(RedirPort& port) {
    port.interrupt_receiving = false;  // the peer starts it again on the next device
    for (const Request& request : port.pending_in) cancel_in(*port.device, request.endpoint);
    port.pending_in.clear();
    port.pending_out.clear();
    port.gathered_out.clear();
}

void announce(RedirPort& port) {
    usb_redir_interface_info_header interfaces;
    usb_redir_ep_info_header endpoints;
    describe(*port.device, &interfaces, &endpoints);
    usbredirparser_send_interface_info(port.parser, &interfaces);
    usbredirparser_send_ep_info(port.parser, &endpoints);
    const DeviceLayout& layout = vcam::layout(*port.device);
    usb_redir_device_connect_header connect{};
    connect.speed = usb_redir_speed_high;
    connect.device_class = 0;  // per interface, as the device descriptor says
    connect.vendor_id = layout.vendor_id;
    connect.product_id = layout.product_id;
    const std::vector<uint8_t> bytes = descriptors(*port.device);
    connect.device_version_bcd = bytes.size() >= 14 ? le16(bytes.data() + 12) : 0x0100;
    usbredirparser_send_device_connect(port.parser, &connect);
    port.configuration = the_configuration;
    port.announced = true;
    fprintf(stderr, "vcam-redir: camera connected to the guest\n");
}

// The device has gone (unplugged, vanished, or switched off): what the peer
// still waits for is dropped with it, as a host controller drops it.
void depart(RedirPort& port) {
    drop_pending(port);
    usbredirparser_send_device_disconnect(port.parser);
    port.announced = false;
    fprintf(stderr, "vcam-redir: camera disconnected from the guest\n");
    port.awaiting_ack =
        usbredirparser_peer_has_cap(port.parser, usb_redir_cap_device_disconnect_ack) != 0;
}

// Follows the device: departs when it is gone or was power-cycled, arrives
// when it is there again (once the peer has acknowledged the departure).
void follow_device(RedirPort& port) {
    if (port.parser == nullptr || !port.hello_seen) return;
    const int cycles = power_cycle_count(*port.device);
    const bool present = device_present(*port.device);
    if (cycles != port.seen_power_cycles) {
        port.seen_power_cycles = cycles;
        if (port.announced) depart(port);
    }
    if (!present && port.announced) depart(port);
    if (present && !port.announced && !port.awaiting_ack) announce(port);
}

// ---- Bulk IN --------------------------------------------------------------------

// Answers the pending IN requests the camera can answer now, the oldest of
// each endpoint first.
void answer_pending(RedirPort& port) {
    std::vector<uint8_t> blocked;
    for (auto it = port.pending_in.begin(); it != port.pending_in.end() && port.announced;) {
        bool waits = false;
        for (uint8_t endpoint : blocked) waits = waits || endpoint == it->endpoint;
        if (waits) {
            ++it;
            continue;
        }
        port.scratch.resize(it->length > 0 ? it->length : 1);
        InResult result = handle_in(*port.device, it->endpoint, port.scratch.data(),
                                    static_cast<int>(it->length));
        if (!result.ready) {
            blocked.push_back(it->endpoint);
            ++it;
            continue;
        }
        if (result.fault == Fault::vanished) {
            depart(port);  // drops every pending request
            return;
        }
        send_bulk(port, it->id, it->endpoint, status_of(result.fault), port.scratch.data(),
                  result.fault == Fault::none ? static_cast<uint32_t>(result.length) : 0);
        it = port.pending_in.erase(it);
    }
}

// ---- Parser callbacks ------------------------------------------------------------

void on_log(void*, int level, const char* message) {
    if (level <= usbredirparser_warning) fprintf(stderr, "vcam-redir: %s\n", message);
}

int on_read(void* priv, uint8_t* data, int count) {
    RedirPort& port = port_of(priv);
    ssize_t got = recv(port.conn_fd, data, static_cast<size_t>(count), 0);
    if (got > 0) return static_cast<int>(got);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
    port.peer_eof = true;
    return -1;
}

int on_write(void* priv, uint8_t* data, int count) {
    RedirPort& port = port_of(priv);
    ssize_t sent = send(port.conn_fd, data, static_cast<size_t>(count), MSG_NOSIGNAL);
    if (sent >= 0) return static_cast<int>(sent);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
    port.peer_eof = true;
    return -1;
}

void on_hello(void* priv, usb_redir_hello_header*) {
    RedirPort& port = port_of(priv);
    port.hello_seen = true;
    follow_device(port);
}

void on_reset(void*) {
    // A port reset at enumeration: the camera keeps its state, as one that
    // was not switched off does.
}

void on_set_configuration(void* priv, uint64_t id, usb_redir_set_configuration_header* request) {
    RedirPort& port = port_of(priv);
    usb_redir_configuration_status_header status{};
    status.configuration = request->configuration;
    if (!port.announced || (request->configuration != 0 && request->configuration != the_configuration)) {
        status.status = usb_redir_inval;
        status.configuration = port.configuration;
    } else {
        port.configuration = request->configuration;
        status.status = usb_redir_success;
        usb_redir_interface_info_header interfaces;
        usb_redir_ep_info_header endpoints;
        describe(*port.device, &interfaces, &endpoints);
        usbredirparser_send_interface_info(port.parser, &interfaces);
        usbredirparser_send_ep_info(port.parser, &endpoints);
    }
    usbredirparser_send_configuration_status(port.parser, id, &status);
}

void on_get_configuration(void* priv, uint64_t id) {
    RedirPort& port = port_of(priv);
    usb_redir_configuration_status_header status{};
    status.status = port.announced ? usb_redir_success : usb_redir_ioerror;
    status.configuration = port.configuration;
    usbredirparser_send_configuration_status(port.parser, id, &status);
}

// The max packet size of an endpoint of the first alternate settings (0
// when the layout has no such endpoint).
int out_max_packet(const Device& device, uint8_t endpoint) {
    for (const Interface& interface : layout(device).interfaces) {
        if (interface.alt_settings.empty()) continue;
        for (const Endpoint& e : interface.alt_settings[0].endpoints) {
            if (e.address == endpoint) return e.max_packet_size;
        }
    }
    return 0;
}

bool has_interface(const Device& device, int number) {
    for (const Interface& interface : layout(device).interfaces) {
        if (interface.number == number) return true;
    }
    return false;
}

void on_set_alt_setting(void* priv, uint64_t id, usb_redir_set_alt_setting_header* request) {
    RedirPort& port = port_of(priv);
    usb_redir_alt_setting_status_header status{};
    status.interface = request->interface;
    status.alt = request->alt;
    status.status = port.announced && request->alt == 0 && has_interface(*port.device, request->interface)
                        ? usb_redir_success
                        : usb_redir_inval;
    usbredirparser_send_alt_setting_status(port.parser, id, &status);
}

void on_get_alt_setting(void* priv, uint64_t id, usb_redir_get_alt_setting_header* request) {
    RedirPort& port = port_of(priv);
    usb_redir_alt_setting_status_header status{};
    status.interface = request->interface;
    status.alt = 0;
    status.status = port.announced && has_interface(*port.device, request->interface)
                        ? usb_redir_success
                        : usb_redir_inval;
    usbredirparser_send_alt_setting_status(port.parser, id, &status);
}

// Interrupt receiving starts (on a device that is there) and stops; while
// it runs, answer_interrupt() sends each event packet the camera queues.
void send_interrupt_status(RedirPort& port, uint64_t id, uint8_t endpoint, uint8_t status) {
    usb_redir_interrupt_receiving_status_header header{};
    header.endpoint = endpoint;
    header.status = status;
    usbredirparser_send_interrupt_receiving_status(port.parser, id, &header);
}

void on_start_interrupt(void* priv, uint64_t id, usb_redir_start_interrupt_receiving_header* request) {
    RedirPort& port = port_of(priv);
    const bool ours = port.announced && request->endpoint == event_endpoint(*port.device);
    send_interrupt_status(port, id, request->endpoint,
                          port.announced ? usb_redir_success : usb_redir_ioerror);
    if (ours) {
        port.interrupt_receiving = true;
        port.interrupt_endpoint = request->endpoint;
    }
}

void on_stop_interrupt(void* priv, uint64_t id, usb_redir_stop_interrupt_receiving_header* request) {
    RedirPort& port = port_of(priv);
    if (request->endpoint == port.interrupt_endpoint) port.interrupt_receiving = false;
    send_interrupt_status(port, id, request->endpoint, usb_redir_success);
}

// Sends what the camera has queued on its event pipe, one packet of at most
// wMaxPacketSize each, as a host controller polling the endpoint gets them.
void answer_interrupt(RedirPort& port) {
    const int max_packet = event_max_packet(*port.device);
    while (port.interrupt_receiving && port.announced && max_packet > 0) {
        port.scratch.resize(static_cast<size_t>(max_packet));
        InResult result =
            handle_in(*port.device, port.interrupt_endpoint, port.scratch.data(), max_packet);
        if (!result.ready) return;
        if (result.fault == Fault::vanished) {
            depart(port);
            return;
        }
        usb_redir_interrupt_packet_header header{};
        header.endpoint = port.interrupt_endpoint;
        header.status = status_of(result.fault);
        header.length = static_cast<uint16_t>(result.fault == Fault::none ? result.length : 0);
        usbredirparser_send_interrupt_packet(port.parser, ++port.interrupt_packets, &header,
                                             port.scratch.data(), header.length);
        // A stalled endpoint stays halted until the guest clears it: no more
        // packets until then (the camera's own queue keeps them).
        if (result.fault == Fault::stall) port.interrupt_receiving = false;
    }
}

void on_disconnect_ack(void* priv) {
    RedirPort& port = port_of(priv);
    port.awaiting_ack = false;
    follow_device(port);
}

// A standard request on endpoint 0 (those usb-redir does not turn into
// packets of their own). Returns the status; an IN answer goes to *answer.
uint8_t standard_request(RedirPort& port, const usb_redir_control_packet_header& request,
                         std::vector<uint8_t>* answer) {
    const uint8_t recipient = request.requesttype & recipient_mask;
    const bool in = (request.requesttype & direction_in) != 0;
    if (in && request.request == request_get_descriptor) {
        const std::vector<uint8_t> bytes = descriptors(*port.device);
        const uint8_t type = static_cast<uint8_t>(request.value >> 8);
        const uint8_t index = static_cast<uint8_t>(request.value & 0xff);
        if (type == descriptor_device && bytes.size() >= device_descriptor_size) {
            answer->assign(bytes.begin(), bytes.begin() + device_descriptor_size);
        } else if (type == descriptor_configuration && index == 0 &&
                   bytes.size() > device_descriptor_size) {
            answer->assign(bytes.begin() + device_descriptor_size, bytes.end());
        } else if (type == descriptor_string && index == 0) {
            *answer = string_languages;
        } else {
            return usb_redir_stall;
        }
        return usb_redir_success;
    }
    if (in && request.request == request_get_status) {
        uint8_t low = 0;
        if (recipient == recipient_endpoint) {
            low = endpoint_halted(*port.device, static_cast<uint8_t>(request.index)) ? 1 : 0;
        } else if (recipient == recipient_interface && !has_interface(*port.device, request.index & 0xff)) {
            return usb_redir_stall;
        }
        *answer = {low, 0};
        return usb_redir_success;
    }
    if (in && request.request == request_get_configuration) {
        *answer = {port.configuration};
        return usb_redir_success;
    }
    if (in && request.request == request_get_interface) {
        *answer = {0};
        return has_interface(*port.device, request.index & 0xff) ? usb_redir_success : usb_redir_stall;
    }
    if (!in && request.request == request_clear_feature && recipient == recipient_endpoint &&
        request.value == feature_endpoint_halt) {
        const int error = device_clear_halt(*port.device, static_cast<uint8_t>(request.index));
        if (error == ENODEV) return usb_redir_ioerror;  // and the device departs
        return error == 0 ? usb_redir_success : usb_redir_stall;
    }
    if (!in && request.request == request_set_configuration) {
        return request.value <= the_configuration ? usb_redir_success : usb_redir_stall;
    }
    if (!in && request.request == request_set_interface) {
        return request.value == 0 && has_interface(*port.device, request.index & 0xff)
                   ? usb_redir_success
                   : usb_redir_stall;
    }
    return usb_redir_stall;
}

void on_control(void* priv, uint64_t id, usb_redir_control_packet_header* request, uint8_t* data,
                int data_len) {
    RedirPort& port = port_of(priv);
    std::vector<uint8_t> answer;
    uint8_t status = usb_redir_ioerror;
    const bool in = (request->requesttype & direction_in) != 0;
    if (!port.announced || (request->endpoint & 0x7f) != 0) {
        status = port.announced ? usb_redir_inval : usb_redir_ioerror;
    } else if ((request->requesttype & request_type_mask) == request_type_standard) {
        status = standard_request(port, *request, &answer);
    } else if ((request->requesttype & request_type_mask) == request_type_class) {
        // wLength bounds the answer: at most 64 KiB - 1.
        answer.assign(in ? request->length : static_cast<size_t>(data_len), 0);
        if (!in && data_len > 0) memcpy(answer.data(), data, static_cast<size_t>(data_len));
        ControlResult result =
            handle_control(*port.device, request->requesttype, request->request, request->value,
                           request->index, answer.data(), static_cast<uint16_t>(answer.size()));
        status = status_of(result.fault);
        if (in) answer.resize(result.fault == Fault::none ? static_cast<size_t>(result.length) : 0);
    } else {
        status = usb_redir_stall;
    }
    if (data != nullptr) usbredirparser_free_packet_data(port.parser, data);
    if (in && answer.size() > request->length) answer.resize(request->length);
    if (!device_present(*port.device)) {
        follow_device(port);  // a request that found the camera gone: it departs
        return;
    }
    send_control(port, id, *request, status, answer.data(),
                 in ? static_cast<int>(answer.size()) : data_len);
}

void on_bulk(void* priv, uint64_t id, usb_redir_bulk_packet_header* header, uint8_t* data,
             int data_len) {
    RedirPort& port = port_of(priv);
    const uint8_t endpoint = header->endpoint;
    const uint32_t length = header->length | (static_cast<uint32_t>(header->length_high) << 16);
    if (tracing()) {
        fprintf(stderr, "vcam-redir: request %llu ep %02x length %u\n",
                static_cast<unsigned long long>(id), endpoint,
                (endpoint & direction_in) != 0 ? length : static_cast<uint32_t>(data_len));
    }
    if (!port.announced) {
        if (data != nullptr) usbredirparser_free_packet_data(port.parser, data);
        send_bulk(port, id, endpoint, usb_redir_ioerror, nullptr, 0);
        return;
    }
    if ((endpoint & direction_in) != 0) {
        if (data != nullptr) usbredirparser_free_packet_data(port.parser, data);
        if (length > max_bulk_request) {
            send_bulk(port, id, endpoint, usb_redir_inval, nullptr, 0);
            return;
        }
        port.pending_in.push_back(Request{id, endpoint, length});
        answer_pending(port);
        return;
    }
    if (endpoint_halted(*port.device, endpoint)) {
        // A halted endpoint stalls the first packet of anything sent to it.
        if (data != nullptr) usbredirparser_free_packet_data(port.parser, data);
        port.gathered_out.clear();
        send_bulk(port, id, endpoint, usb_redir_stall, nullptr, 0);
        return;
    }
    const int max_packet = out_max_packet(*port.device, endpoint);
    const bool whole_packets = data_len > 0 && max_packet > 0 && data_len % max_packet == 0;
    if (whole_packets && port.gathered_out.size() + static_cast<size_t>(data_len) <= max_gathered_out &&
        (port.gathered_out.empty() || port.gathered_endpoint == endpoint)) {
        // Taken into the camera's buffer; the transfer goes on.
        port.gathered_out.insert(port.gathered_out.end(), data, data + data_len);
        port.gathered_endpoint = endpoint;
        usbredirparser_free_packet_data(port.parser, data);
        send_bulk(port, id, endpoint, usb_redir_success, nullptr, static_cast<uint32_t>(data_len));
        return;
    }
    std::vector<uint8_t> transfer;
    const bool zero_length_after_gathered = data_len == 0 && !port.gathered_out.empty();
    if (zero_length_after_gathered) {
        // The transfer of whole packets ended by this zero-length packet,
        // which is a transfer of its own for the camera's record.
        std::vector<uint8_t> gathered = std::move(port.gathered_out);
        port.gathered_out.clear();
        Fault first = handle_out(*port.device, port.gathered_endpoint, gathered.data(),
                                 static_cast<int>(gathered.size()));
        if (first != Fault::none) {
            if (data != nullptr) usbredirparser_free_packet_data(port.parser, data);
            if (first == Fault::vanished) {
                follow_device(port);
            } else if (first == Fault::timeout) {
                port.pending_out.push_back(Request{id, endpoint, 0});
            } else {
                send_bulk(port, id, endpoint, status_of(first), nullptr, 0);
            }
            return;
        }
    } else if (!port.gathered_out.empty()) {
        transfer = std::move(port.gathered_out);
        port.gathered_out.clear();
    }
    if (data_len > 0) transfer.insert(transfer.end(), data, data + data_len);
    if (data != nullptr) usbredirparser_free_packet_data(port.parser, data);
    Fault fault = handle_out(*port.device, endpoint, transfer.data(), static_cast<int>(transfer.size()));
    if (fault == Fault::vanished) {
        follow_device(port);
        return;
    }
    if (fault == Fault::timeout) {
        port.pending_out.push_back(Request{id, endpoint, static_cast<uint32_t>(data_len)});
        return;
    }
    send_bulk(port, id, endpoint, status_of(fault), nullptr,
              fault == Fault::none ? static_cast<uint32_t>(data_len) : 0);
    // An OUT transfer may have queued the camera's answer.
    answer_pending(port);
}

void on_cancel(void* priv, uint64_t id) {
    RedirPort& port = port_of(priv);
    if (tracing()) fprintf(stderr, "vcam-redir: cancel %llu\n", static_cast<unsigned long long>(id));
    for (auto it = port.pending_in.begin(); it != port.pending_in.end(); ++it) {
        if (it->id == id) {
            cancel_in(*port.device, it->endpoint);
            send_bulk(port, id, it->endpoint, usb_redir_cancelled, nullptr, 0);
            port.pending_in.erase(it);
            answer_pending(port);  // the next request of the endpoint may go on
            return;
        }
    }
    for (auto it = port.pending_out.begin(); it != port.pending_out.end(); ++it) {
        if (it->id == id) {
            send_bulk(port, id, it->endpoint, usb_redir_cancelled, nullptr, 0);
            port.pending_out.erase(it);
            return;
        }
    }
    // Already answered: the peer drops the late answer itself.
}

// ---- Connections ------------------------------------------------------------------

void end_connection(RedirPort& port) {
    if (port.parser != nullptr) fprintf(stderr, "vcam-redir: the guest's side closed its connection\n");
    drop_pending(port);
    if (port.parser != nullptr) {
        usbredirparser_destroy(port.parser);
        port.parser = nullptr;
    }
    if (port.conn_fd >= 0) close(port.conn_fd);
    port.conn_fd = -1;
    port.peer_eof = false;
    port.hello_seen = false;
    port.awaiting_ack = false;
    port.announced = false;
}

void begin_connection(RedirPort& port, int fd) {
    port.conn_fd = fd;
    port.connections++;
    usbredirparser* parser = usbredirparser_create();
    if (parser == nullptr) {
        close(fd);
        port.conn_fd = -1;
        return;
    }
    parser->priv = &port;
    parser->log_func = on_log;
    parser->read_func = on_read;
    parser->write_func = on_write;
    parser->hello_func = on_hello;
    parser->reset_func = on_reset;
    parser->set_configuration_func = on_set_configuration;
    parser->get_configuration_func = on_get_configuration;
    parser->set_alt_setting_func = on_set_alt_setting;
    parser->get_alt_setting_func = on_get_alt_setting;
    parser->start_interrupt_receiving_func = on_start_interrupt;
    parser->stop_interrupt_receiving_func = on_stop_interrupt;
    parser->cancel_data_packet_func = on_cancel;
    parser->control_packet_func = on_control;
    parser->bulk_packet_func = on_bulk;
    parser->device_disconnect_ack_func = on_disconnect_ack;
    uint32_t caps[USB_REDIR_CAPS_SIZE] = {};
    for (int cap : {usb_redir_cap_connect_device_version, usb_redir_cap_device_disconnect_ack,
                    usb_redir_cap_ep_info_max_packet_size, usb_redir_cap_64bits_ids,
                    usb_redir_cap_32bits_bulk_length}) {
        usbredirparser_caps_set_cap(caps, cap);
    }
    usbredirparser_init(parser, "vcam-redir", caps, USB_REDIR_CAPS_SIZE, usbredirparser_fl_usb_host);
    port.parser = parser;
    // A connection after the first is the camera plugged in again (qemu's
    // device_add): its bus reset and enumeration start it afresh, as a
    // camera starts when its cable comes back, its objects kept.
    if (port.connections > 1) power_cycle(*port.device);
    port.seen_power_cycles = power_cycle_count(*port.device);
}

void serve(RedirPort* port_pointer) {
    RedirPort& port = *port_pointer;
    while (!port.stopping) {
        pollfd fds[2] = {{port.wake_fd, POLLIN, 0}, {-1, 0, 0}};
        if (port.conn_fd >= 0) {
            fds[1].fd = port.conn_fd;
            fds[1].events = POLLIN;
            if (usbredirparser_has_data_to_write(port.parser)) fds[1].events |= POLLOUT;
        } else {
            fds[1].fd = port.listen_fd;
            fds[1].events = POLLIN;
        }
        const int timeout = port.pending_in.empty() ? -1 : pending_retry_ms;
        if (poll(fds, 2, timeout) < 0 && errno != EINTR) break;
        if (fds[0].revents & POLLIN) {
            uint64_t count = 0;
            if (read(port.wake_fd, &count, sizeof count) < 0) {
                // Another wake-up took it.
            }
        }
        if (port.stopping) break;
        if (port.conn_fd < 0) {
            if (fds[1].revents & POLLIN) {
                int fd = accept4(port.listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (fd >= 0) begin_connection(port, fd);
            }
            continue;
        }
        if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            int result = usbredirparser_do_read(port.parser);
            if (result == usbredirparser_read_parse_error) {
                fprintf(stderr, "vcam-redir: a packet from the peer could not be parsed\n");
            }
            if (port.peer_eof || result == usbredirparser_read_io_error) {
                end_connection(port);
                continue;
            }
        }
        follow_device(port);
        answer_pending(port);
        answer_interrupt(port);
        flush(port);
        if (port.peer_eof) end_connection(port);
    }
    end_connection(port);
}

void wake(RedirPort& port) {
    uint64_t one = 1;
    if (write(port.wake_fd, &one, sizeof one) < 0) {
        // The counter is full: a wake-up is pending anyway.
    }
}

}  // namespace

void RedirPortStop::operator()(RedirPort* port) const {
    if (port == nullptr) return;
    set_in_listener(*port->device, {});
    port->stopping = true;
    wake(*port);
    if (port->thread.joinable()) port->thread.join();
    if (port->listen_fd >= 0) close(port->listen_fd);
    if (port->wake_fd >= 0) close(port->wake_fd);
    delete port;
}

RedirPortHandle start_redir_port(std::shared_ptr<Device> device, const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return nullptr;
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    RedirPortHandle port(new RedirPort);
    port->device = std::move(device);
    port->listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    port->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (port->listen_fd < 0 || port->wake_fd < 0 ||
        bind(port->listen_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(port->listen_fd, 4) != 0) {
        fprintf(stderr, "vcam-redir: cannot listen on %s: %s\n", path.c_str(), strerror(errno));
        return nullptr;
    }
    RedirPort* raw = port.get();
    set_in_listener(*port->device, [raw] { wake(*raw); });
    port->thread = std::thread(serve, raw);
    return port;
}

int redir_connections(const RedirPort& port) { return port.connections; }

bool redir_device_announced(const RedirPort& port) { return port.announced; }

// ---- The bus (bus.h) --------------------------------------------------------------

namespace {

struct RedirBus {
    std::string dir;
    std::vector<std::string> paths;
    std::vector<RedirPortHandle> ports;
};

RedirBus* the_bus = nullptr;

}  // namespace

bool attach_bus(const std::vector<std::shared_ptr<Device>>& devices) {
    if (the_bus != nullptr) {
        fprintf(stderr, "vcam-redir: one bus per process\n");
        return false;
    }
    char dir[] = "/tmp/vcam-redir-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        fprintf(stderr, "vcam-redir: mkdtemp: %s\n", strerror(errno));
        return false;
    }
    auto* bus = new RedirBus;
    bus->dir = dir;
    std::string variable;
    for (size_t i = 0; i < devices.size(); ++i) {
        bus->paths.push_back(bus->dir + "/dev" + std::to_string(i) + ".sock");
        variable += (i > 0 ? ":" : "") + bus->paths.back();
    }
    // Before any port's thread starts (none reads the environment anyway).
    setenv(redir_sockets_variable, variable.c_str(), 1);
    for (size_t i = 0; i < devices.size(); ++i) {
        RedirPortHandle port = start_redir_port(devices[i], bus->paths[i]);
        if (!port) {
            the_bus = bus;
            detach_bus();
            return false;
        }
        bus->ports.push_back(std::move(port));
    }
    the_bus = bus;
    return true;
}

void detach_bus() {
    RedirBus* bus = the_bus;
    if (bus == nullptr) return;
    bus->ports.clear();
    for (const std::string& path : bus->paths) unlink(path.c_str());
    rmdir(bus->dir.c_str());
    unsetenv(redir_sockets_variable);
    the_bus = nullptr;
    delete bus;
}

std::string redir_bus_dir() { return the_bus != nullptr ? the_bus->dir : std::string(); }

void prepare_process(int, char**) {}

bool timeouts_are_real() { return true; }

}  // namespace vcam
