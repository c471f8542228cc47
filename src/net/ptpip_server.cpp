#include "net/ptpip_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "camera/camera_link.h"
#include "camera/container.h"
#include "core/client_flag.h"
#include "core/codec.h"
#include "core/local_address.h"
#include "core/stream.h"
#include "net/socket_options.h"
#include "relay/event_channel.h"
#include "relay/ptpip_packet.h"
#include "relay/relay.h"
#include "test_hooks.h"

namespace net {

const char expected_client_name[] = "Vornaktetherix";
const uint8_t expected_client_guid[16] = {'V', 'o', 'r', 'n', 'a', 'k', 't', 'e',
                                          't', 'h', 'e', 'r', 'i', 'x', ' ', ' '};

namespace {

static_assert(sizeof expected_client_name == expected_client_name_length + 1);

constexpr int listen_backlog = 2;
constexpr int accept_timeout_seconds = 3;
constexpr int connection_timeout_seconds = 30;
// The lookup is retried while the box has no address (at boot, cable out):
// short enough that the listener follows a new address at once, long enough
// not to keep a core of the box busy.
constexpr useconds_t address_retry_pause_us = 100000;
// A listener that cannot be set up (its address gone between the lookup and
// the bind, its port held, no descriptor left): the next pass, with a fresh
// lookup, comes after this, as the responder's does.
constexpr unsigned int setup_retry_pause_seconds = 1;

constexpr int ack_guid_offset = 12;
constexpr int ack_name_offset = 28;
constexpr char responder_name[] = "Unknown";
// Name terminator (2) and protocol version (4) after the name's code units.
constexpr int name_terminator_size = 2;
constexpr int request_tail_size = name_terminator_size + 4;
// Header and connection number; an Init Event Request's further bytes are
// discarded.
constexpr int event_request_fixed_size = 12;

// The responder's GUID in the Init Command Ack: device_identifier's 32 hex
// digits, two to a byte, hyphens dropped.
constexpr uint8_t responder_guid[16] = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                        0x00, 0x01, 0x11, 0x11, 0x11, 0x11, 0x30, 0x40};
static_assert(ack_guid_offset + sizeof responder_guid == ack_name_offset);

constexpr int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Whether guid holds exactly the identifier's hex digits, two to a byte,
// hyphens (between pairs) dropped; any other character fails.
constexpr bool spells_identifier(const uint8_t* guid, size_t size, const char* identifier) {
    size_t at = 0;
    for (const char* p = identifier; *p != '\0';) {
        if (*p == '-') {
            ++p;
            continue;
        }
        const int high = hex_value(p[0]);
        const int low = p[1] == '\0' ? -1 : hex_value(p[1]);
        if (high < 0 || low < 0 || at == size || guid[at] != (high << 4 | low)) {
            return false;
        }
        ++at;
        p += 2;
    }
    return at == size;
}
static_assert(spells_identifier(responder_guid, sizeof responder_guid, device_identifier),
              "responder_guid must be device_identifier's digits");

// The first address the box has; waits (in short pauses) until there is one.
char* wait_for_address() {
    char* address = core::local_host_address();
    while (address == nullptr) {
        usleep(address_retry_pause_us);
        address = core::local_host_address();
    }
    return address;
}

// The event connection, within the listener's accept time-out and before
// the handshake deadline, whichever comes first; -1 otherwise.
int accept_event_connection(int listener, int64_t deadline_ms) {
    int64_t left = deadline_ms - core::monotonic_ms();
    if (left <= 0) {
        return -1;
    }
    if (left < int64_t{accept_timeout_seconds} * 1000) {
        pollfd p{listener, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) {
            return -1;
        }
    }
    return accept(listener, nullptr, nullptr);
}

// One client, from the command connection's accept to closing both
// connections. The listener is left to the caller.
void serve_client(int listener, camera::PipeState* pipe) {
    int command = accept(listener, nullptr, nullptr);
    if (command < 0) {
        return;
    }
    // Every handshake read and the event accept end by this; the acks are a
    // few bytes into fresh send buffers and do not wait. The per-read
    // time-outs below stay in force for the session.
    const int64_t deadline_ms = core::monotonic_ms() + handshake_deadline_ms;
    set_timeout(command, SO_RCVTIMEO, connection_timeout_seconds);
    // Writes are bounded the same way: a client that stops reading while its
    // TCP stack still acknowledges (a suspended app) would otherwise hold
    // this thread, and every later client, in a blocked write for ever.
    set_timeout(command, SO_SNDTIMEO, connection_timeout_seconds);
    int command_ok = read_init_command_request(command, deadline_ms);
    if (command_ok) {
        uint8_t ack[init_command_ack_size];
        build_init_command_ack(ack);
        (void)core::write_all(command, ack, init_command_ack_size);
    }
    // Taken even after a refused command handshake: the second connection of
    // an iteration is always the event connection.
    int event = accept_event_connection(listener, deadline_ms);
    if (event < 0) {
        close(command);
        return;
    }
    set_timeout(event, SO_RCVTIMEO, connection_timeout_seconds);
    // A request whose discarded tail was cut off by the deadline reads as
    // passed; the deadline itself still refuses it.
    if (read_init_event_request(event, deadline_ms) && core::monotonic_ms() < deadline_ms) {
        uint8_t ack[init_event_ack_size];
        build_init_event_ack(ack);
        (void)core::write_all(event, ack, init_event_ack_size);
        if (command_ok) {
            serve_session(command, event, pipe);
        }
    }
    close(command);
    close(event);
}

}  // namespace

void serve_session(int command, int event, camera::PipeState* pipe) {
    core::set_client_active(1);
    camera::CameraLink link{};
    link.pipe = pipe;
    if (!camera::open_camera(&link)) {
        core::set_client_active(0);
        return;
    }
    // About 4 KiB together, well inside musl's 128 KiB thread stack.
    relay::EventChannel channel;
    camera::EventReader reader;
    relay::open_event_channel(&channel, event);
    // Reading starts before the reset, so that what the camera queued
    // before this session is taken (and dropped) there.
    const bool events = camera::start_events(&reader, link, relay::event_sink, &channel) == 1;
    pipe->next_transaction = 0;
    // On a pipe not known empty the client gets no answer at all rather
    // than one that belongs to another command.
    if (camera::reset_camera_session(link)) {
        pipe->next_transaction = 0;
        if (events) {
            camera::drain_events(&reader);
            camera::take_events(&reader);
        }
        relay::SessionLoop loop{command, &channel, events ? &reader : nullptr,
                                relay::receive_wait_ms(command)};
        relay::relay_operations(link, command, &loop);
    }
    if (events) {
        camera::stop_events(&reader);
    }
    camera::close_camera(&link);
    core::set_client_active(0);
}

int read_init_command_request(int fd, int64_t deadline_ms) {
    uint32_t length_field = 0;
    uint32_t type = 0;
    if (!core::read_u32(fd, &length_field, deadline_ms) || !core::read_u32(fd, &type, deadline_ms) ||
        static_cast<int32_t>(type) != relay::packet_init_command_request) {
        return 0;
    }
    // Signed, so that a length field of 2 GiB or more reads as out of bounds.
    const int32_t length = static_cast<int32_t>(length_field);
    if (length < init_command_min_length || length > init_command_max_length) {
        return 0;
    }
    uint8_t guid[client_guid_size + 1] = {};
    (void)core::read_full(fd, guid, client_guid_size, deadline_ms);
    bool guid_ok = memcmp(guid, expected_client_guid, client_guid_size) == 0;

    // Code units without the terminator; the bounds above keep them inside
    // the buffer. Bytes not received stay zero and fail the comparison.
    uint8_t name[2 * max_client_name_units] = {};
    static_assert(init_command_max_length - init_command_fixed_size - name_terminator_size <=
                  int{sizeof name});
    int unit_bytes = length - init_command_fixed_size - name_terminator_size;
    (void)core::read_full(fd, name, unit_bytes, deadline_ms);
    int narrowed_length = unit_bytes / 2;
    bool name_ok = narrowed_length >= expected_client_name_length;
    for (int i = 0; name_ok && i < expected_client_name_length; ++i) {
        // Low byte of each code unit only.
        name_ok = name[2 * i] == static_cast<uint8_t>(expected_client_name[i]);
    }
    core::skip_input(fd, request_tail_size, deadline_ms);
    return guid_ok && name_ok ? 1 : 0;
}

void build_init_command_ack(uint8_t ack[init_command_ack_size]) {
    memset(ack, 0, init_command_ack_size);
    int cursor = 0;
    core::put_u32(ack, &cursor, init_command_ack_size);
    core::put_u32(ack, &cursor, relay::packet_init_command_ack);
    core::put_u32(ack, &cursor, ptpip_connection_number);
    memcpy(ack + ack_guid_offset, responder_guid, sizeof responder_guid);
    // Low bytes of the code units; the high bytes, terminator and protocol
    // version (0) stay zero.
    for (int i = 0; responder_name[i] != '\0'; ++i) {
        ack[ack_name_offset + 2 * i] = static_cast<uint8_t>(responder_name[i]);
    }
}

int read_init_event_request(int fd, int64_t deadline_ms) {
    uint32_t length_field = 0;
    uint32_t type = 0;
    uint32_t connection_number = 0;
    if (!core::read_u32(fd, &length_field, deadline_ms) || !core::read_u32(fd, &type, deadline_ms) ||
        !core::read_u32(fd, &connection_number, deadline_ms)) {
        return 0;
    }
    // Signed, as above: a negative length has nothing to skip.
    const int32_t length = static_cast<int32_t>(length_field);
    if (length > init_event_max_length) {
        return 0;
    }
    // Compared first: length - 12 would overflow for the most negative length.
    if (length > event_request_fixed_size) {
        core::skip_input(fd, length - event_request_fixed_size, deadline_ms);
    }
    return static_cast<int32_t>(type) == relay::packet_init_event_request &&
                   connection_number == ptpip_connection_number
               ? 1
               : 0;
}

void build_init_event_ack(uint8_t ack[init_event_ack_size]) {
    int cursor = 0;
    core::put_u32(ack, &cursor, init_event_ack_size);
    core::put_u32(ack, &cursor, relay::packet_init_event_ack);
}

void* ptpip_server_thread(void*) {
    // The camera's pipes as this thread knows them, for the process's life.
    camera::PipeState pipe;
    for (;;) {
        char* address = wait_for_address();
        int listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (listener < 0) {
            free(address);
            sleep(setup_retry_pause_seconds);
            continue;
        }
        set_timeout(listener, SO_RCVTIMEO, accept_timeout_seconds);  // bounds accept
        set_int_option(listener, SOL_SOCKET, SO_REUSEADDR, 1);
        set_int_option(listener, IPPROTO_TCP, TCP_NODELAY, 1);  // inherited by accept
        // The box's own address only, never the wildcard.
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(ptpip_port);
        if (inet_pton(AF_INET, address, &at.sin_addr) != 1 ||
            bind(listener, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 ||
            listen(listener, listen_backlog) != 0) {
            // No usable address on this pass; the thread must go on, as
            // nothing would start it again while the process lives.
            close(listener);
            free(address);
            sleep(setup_retry_pause_seconds);
            continue;
        }
        serve_client(listener, &pipe);
        close(listener);
        free(address);
    }
}

}  // namespace net
