// A small blocking PTP/IP client and discovery client, for the system tests
// and the box-checking tool. Not part of the shipped server.
//
// Plain records and free functions. Every read waits at most the time-out it
// is given for its next bytes (an inactivity bound, so a long data phase that
// keeps moving is never cut off); writes never raise SIGPIPE. All byte order
// is explicit byte building: the code runs unchanged on big-endian hosts.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ptpip_client {

// ---- Bytes ------------------------------------------------------------------

void put_le16(std::vector<uint8_t>& out, uint32_t value);
void put_le32(std::vector<uint8_t>& out, uint32_t value);
uint16_t le16(const uint8_t* p);
uint32_t le32(const uint8_t* p);

// ---- Descriptors ------------------------------------------------------------

// Owns one file descriptor; move-only.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int value) : fd(value) {}
    Fd(Fd&& other) noexcept : fd(other.fd) { other.fd = -1; }
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd();
    bool valid() const { return fd >= 0; }
    void reset();
};

// Both ends of an AF_UNIX socketpair of this type (SOCK_STREAM,
// SOCK_SEQPACKET, ...); false, both left invalid, when none can be made.
bool socket_pair(int type, Fd* first, Fd* second);
// SO_RCVTIMEO: a blocking read on fd gives up after timeout_ms of silence.
bool set_receive_timeout(int fd, int timeout_ms);

// Milliseconds of a monotonic clock.
int64_t now_ms();

// ---- Stream I/O -------------------------------------------------------------

enum class Io {
    ok,
    closed,   // end of stream before the bytes were complete (or a reset)
    timeout,  // nothing arrived for timeout_ms
    error,    // any other failure, or a malformed packet
};
const char* io_name(Io io);

// All n bytes, each wait for more bounded by timeout_ms.
Io read_exact(int fd, uint8_t* buffer, size_t n, int timeout_ms);
// All n bytes; false on any failure (a gone peer included, without SIGPIPE).
bool write_exact(int fd, const uint8_t* data, size_t n);
bool write_bytes(int fd, const std::vector<uint8_t>& bytes);

// What the peer does within timeout_ms: closed means end of stream or reset
// (with nothing before it); data means bytes arrived (they are consumed, up to
// the first 4096, and not counted further); timeout means neither.
enum class Peer { closed, data, timeout };
Peer watch_peer(int fd, int timeout_ms);
const char* peer_name(Peer peer);

// A TCP connection to ipv4:port, made in the caller's network namespace.
// Refused connects are retried (a listener being rebuilt) until timeout_ms
// has passed; every attempt is bounded too. *error (when given) gets the last
// errno on failure. The connection has TCP_NODELAY set.
Fd connect_tcp(const char* ipv4, int port, int timeout_ms, int* error = nullptr);
// One attempt only, bounded by timeout_ms: ECONNREFUSED is not retried.
Fd connect_tcp_once(const char* ipv4, int port, int timeout_ms, int* error = nullptr);

// ---- Packets ----------------------------------------------------------------

constexpr uint32_t packet_init_command_request = 1;
constexpr uint32_t packet_init_command_ack = 2;
constexpr uint32_t packet_init_event_request = 3;
constexpr uint32_t packet_init_event_ack = 4;
constexpr uint32_t packet_init_fail = 5;
constexpr uint32_t packet_operation_request = 6;
constexpr uint32_t packet_operation_response = 7;
constexpr uint32_t packet_start_data = 9;
constexpr uint32_t packet_data = 10;
constexpr uint32_t packet_cancel = 11;
constexpr uint32_t packet_end_data = 12;
constexpr uint32_t packet_probe_request = 13;

constexpr int ptpip_port = 15740;
constexpr int header_size = 8;
// Largest packet read_packet holds in memory; larger data phases need a sink
// (read_reply). The handshake and response packets are far below it.
constexpr uint32_t max_packet_length = 1u << 20;

// Header (length = 8 + body) followed by body.
std::vector<uint8_t> packet(uint32_t type, const std::vector<uint8_t>& body);

struct Packet {
    uint32_t length = 0;
    uint32_t type = 0;
    std::vector<uint8_t> body;  // the bytes after the header
};
// One whole packet; error when its length is below 8 or above
// max_packet_length (nothing past the header is read then).
Io read_packet(int fd, int timeout_ms, Packet* out);

// ---- Handshake ----------------------------------------------------------------

struct Identity {
    std::array<uint8_t, 16> guid{};
    std::vector<uint16_t> name;  // UTF-16 code units, without the terminator
    uint32_t version = 0x00010000;
};
// Code units of an ASCII text.
std::vector<uint16_t> units(const std::string& ascii);
// The identity the server admits: GUID "Vornaktetherix" plus two spaces, name
// "Vornaktetherix".
Identity admitted_identity();

// length, type 1, GUID, name units, zero terminator, version.
std::vector<uint8_t> init_command_request(const Identity& identity);
// length 12, type 3, connection number.
std::vector<uint8_t> init_event_request(uint32_t connection_number);

struct CommandAck {
    uint32_t connection_number = 0;
    std::array<uint8_t, 16> guid{};
    std::vector<uint16_t> name;  // up to the terminator
    uint32_t version = 0;
    std::vector<uint8_t> raw;    // the whole packet as received
};
// Reads one packet and expects an Init Command Ack of at least 30 bytes
// (error otherwise; an Init Fail shows as error too).
Io read_init_command_ack(int fd, int timeout_ms, CommandAck* out);
// Reads one packet and expects an Init Event Ack.
Io read_init_event_ack(int fd, int timeout_ms, std::vector<uint8_t>* raw = nullptr);

enum class Handshake {
    ok,
    command_connect_failed,
    no_command_ack,  // closed, timed out or not an ack
    event_connect_failed,
    no_event_ack,
};
const char* handshake_name(Handshake h);

struct Client {
    Fd command;
    Fd event;
    CommandAck ack;
};
// Both connections and both handshakes. Each step waits at most timeout_ms;
// the connects retry refusals within that time.
Handshake connect_client(const char* ipv4, int port, const Identity& identity, int timeout_ms,
                         Client* out);

// ---- Operations ---------------------------------------------------------------

constexpr uint32_t data_phase_none = 1;  // also data-in
constexpr uint32_t data_phase_out = 2;
// Payload bytes per Data packet of a data-out phase.
constexpr size_t data_out_piece = 65536;

struct Operation {
    uint16_t code = 0;
    uint32_t transaction_id = 0;
    std::vector<uint32_t> params;
    bool data_out = false;       // sends data below after the request
    std::vector<uint8_t> data;
};

// Receives data-in bytes as they arrive; returns false to abandon the reply.
struct DataSink {
    bool (*write)(void* context, const uint8_t* bytes, size_t n) = nullptr;
    void* context = nullptr;
};

struct Reply {
    bool has_data = false;
    uint64_t data_total = 0;            // announced by Start Data
    uint32_t data_transaction_id = 0;   // of Start Data
    std::vector<uint8_t> data;          // when no sink was given
    uint16_t code = 0;
    uint32_t transaction_id = 0;
    std::vector<uint32_t> params;
    size_t response_length = 0;         // whole Operation Response packet
};

// An operation without a data-out phase.
Operation operation(uint16_t code, uint32_t transaction_id, std::vector<uint32_t> params = {});

std::vector<uint8_t> operation_request(uint32_t data_phase, uint16_t code,
                                       uint32_t transaction_id,
                                       const std::vector<uint32_t>& params);
// Request, then (data_out) Start Data, Data packets of data_out_piece bytes
// and an End Data with the rest.
bool send_operation(int fd, const Operation& operation);
// Start Data, Data/End Data and the Operation Response of one operation. Data
// goes to sink when given, else into reply->data (error when more than
// max_collected bytes arrive).
Io read_reply(int fd, int timeout_ms, Reply* reply, const DataSink* sink = nullptr,
              size_t max_collected = 256u << 20);
Io transact(int fd, const Operation& operation, int timeout_ms, Reply* reply,
            const DataSink* sink = nullptr);

// ---- Discovery ----------------------------------------------------------------

constexpr int discovery_port = 1899;
// "VORNAKTETHERIX/1.0", "STATUS:SEARCH" and an empty line, each with CR LF.
std::string search_text();
std::vector<uint8_t> bytes_of(const std::string& text);

// A UDP socket bound to ipv4:port ("0.0.0.0" for any, port 0 for any) with
// broadcast permission and address reuse, in the caller's namespace.
Fd udp_socket(const char* ipv4, int port);
bool send_datagram(int fd, const char* ipv4, int port, const std::vector<uint8_t>& bytes);

struct Datagram {
    std::string from;  // sender's address
    int from_port = 0;
    std::string to;    // destination address of the datagram (unicast or broadcast)
    std::vector<uint8_t> bytes;
};
// Every datagram that arrives within window_ms (at most max_count).
std::vector<Datagram> collect_datagrams(int fd, int window_ms, size_t max_count = 64);
// Waits up to timeout_ms for a datagram containing "STATUS:HELLO"; others
// (a search echoed back by broadcast) are passed over. True with *out set.
bool wait_hello(int fd, int timeout_ms, Datagram* out);
std::string text_of(const std::vector<uint8_t>& bytes);

struct Hello {
    std::string host;
    std::string device;
};
// Parses a hello's HOST and DEVICE lines; false when it is not a hello.
bool parse_hello(const std::vector<uint8_t>& bytes, Hello* out);

}  // namespace ptpip_client
