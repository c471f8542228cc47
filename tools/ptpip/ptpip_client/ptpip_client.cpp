/*
 * Speaks the client side of PTP/IP over two TCP connections, plus a text-based UDP discovery
 * exchange. connect_client opens the command connection first, because the number in its
 * acknowledgement has to go into the request on the event connection. Operations then run on a
 * command descriptor: send_operation writes the request and any outgoing data, and read_reply
 * consumes packets until the Operation Response. All packets leave through packet and write_bytes,
 * and stream reads that need an exact count go through read_exact, which treats its time-out as a
 * limit on silence. Discovery is separate and works on whole datagrams against one overall
 * deadline.
 */
#include "ptpip_client/ptpip_client.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace ptpip_client {

namespace {

// Pause between refused connects in connect_tcp; it also decides whether another attempt still
// fits before the deadline.
constexpr int retry_pause_ms = 50;
// Init Command Ack: header, connection number, GUID; the name follows.
constexpr size_t command_ack_min_length = 8 + 4 + 16 + 2;
// 8 header bytes, a 2-byte response code and a 4-byte transaction ID; parameters are optional and
// come after these.
constexpr size_t operation_response_min_length = 14;
// 8 header bytes, a 4-byte transaction ID and the 8-byte total. Start Data has no variable part,
// so read_reply demands exactly this length.
constexpr size_t start_data_length = 20;
// 8 header bytes and the 4-byte transaction ID. What a Data or End Data packet holds beyond these
// 12 bytes is payload.
constexpr size_t data_header_size = 12;
// Upper bound for the buffer in take_payload, so memory use does not follow the length a packet
// announces.
constexpr size_t read_piece = 65536;

// Waits up to timeout_ms for fd to become readable (or writable).
int wait_ready(int fd, short events, int timeout_ms) {
    pollfd p{fd, events, 0};
    // The deadline is fixed once, so a poll restarted after a signal gets only the time that is
    // left. With 1000 ms and a signal after 300 ms, the second poll waits about 700 ms.
    int64_t deadline = now_ms() + timeout_ms;
    for (;;) {
        int left = static_cast<int>(std::max<int64_t>(0, deadline - now_ms()));
        int r = poll(&p, 1, left);
        // A positive result can also mean a hang-up or socket error, not just the requested event;
        // callers learn which from the recv or SO_ERROR that follows. 0 means time-out, and on a
        // negative result errno is still the one set by poll.
        if (r >= 0 || errno != EINTR) return r;
    }
}

// Takes numeric dotted addresses only: inet_pton does no name lookup and returns 1 only when the
// text parses. The port is expected to fit in 16 bits, as the cast drops anything above.
bool sockaddr_of(const char* ipv4, int port, sockaddr_in* out) {
    memset(out, 0, sizeof *out);
    out->sin_family = AF_INET;
    out->sin_port = htons(static_cast<uint16_t>(port));
    return inet_pton(AF_INET, ipv4, &out->sin_addr) == 1;
}

// Low half first, so that the two little-endian words together form one little-endian 64-bit
// value.
void put_le64(std::vector<uint8_t>& out, uint64_t value) {
    put_le32(out, static_cast<uint32_t>(value));
    put_le32(out, static_cast<uint32_t>(value >> 32));
}

// Transaction ID, then n payload bytes. Sized up front: GCC 12 at -O3 takes
// an insert after the ID for an overflow (-Wstringop-overflow).
std::vector<uint8_t> data_body(uint32_t transaction_id, const uint8_t* bytes, size_t n) {
    std::vector<uint8_t> body(4 + n);
    for (int i = 0; i < 4; ++i) body[i] = static_cast<uint8_t>(transaction_id >> (8 * i));
    // An empty payload may come with a null pointer, which memcpy must not be given even for zero
    // bytes. The body is then the transaction ID alone.
    if (n > 0) memcpy(body.data() + 4, bytes, n);
    return body;
}

// Passes n payload bytes from fd to the sink or the collection.
Io take_payload(int fd, size_t n, int timeout_ms, Reply* reply, const DataSink* sink,
                size_t max_collected) {
    // Sized for the largest chunk this call will see. With n = 150000 the loop reads 65536, 65536
    // and 18928 bytes; with n = 0 it reads nothing and returns ok.
    std::vector<uint8_t> piece(std::min(n, read_piece));
    size_t left = n;
    while (left > 0) {
        size_t chunk = std::min(left, read_piece);
        Io io = read_exact(fd, piece.data(), chunk, timeout_ms);
        if (io != Io::ok) return io;
        if (sink != nullptr) {
            // A sink that returns false ends the read at once, with the rest of the payload still
            // unread in the stream.
            if (!sink->write(sink->context, piece.data(), chunk)) return Io::error;
        } else {
            // Checked before the insert and against everything collected so far, so the limit
            // covers all Data packets of a reply together and reply->data never grows past it.
            if (reply->data.size() + chunk > max_collected) return Io::error;
            reply->data.insert(reply->data.end(), piece.begin(), piece.begin() + chunk);
        }
        left -= chunk;
    }
    return Io::ok;
}

}  // namespace

// ---- Bytes --------------------------------------------------------------------

void put_le16(std::vector<uint8_t>& out, uint32_t value) {
    out.push_back(static_cast<uint8_t>(value));
    out.push_back(static_cast<uint8_t>(value >> 8));
}

void put_le32(std::vector<uint8_t>& out, uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

// The operands are promoted to int before the shift, so the high byte is not lost: bytes 02 10
// give 0x1002.
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint32_t le32(const uint8_t* p) {
    // Each byte is widened to uint32_t first; as a plain int, a top byte of 0x80 or more shifted
    // by 24 would run into the sign bit.
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

// ---- Descriptors -----------------------------------------------------------------

Fd& Fd::operator=(Fd&& other) noexcept {
    // Without this test a self-move would close the descriptor and leave the object empty.
    // Otherwise the descriptor held so far is closed before the new one is taken over, and the
    // source is set to -1 so that only one owner closes it.
    if (this != &other) {
        reset();
        fd = other.fd;
        other.fd = -1;
    }
    return *this;
}

Fd::~Fd() { reset(); }

// Can be called repeatedly: after the first call fd is -1, so the same number is not closed twice,
// by which time it could belong to another file. Descriptor 0 counts as valid.
void Fd::reset() {
    if (fd >= 0) close(fd);
    fd = -1;
}

bool socket_pair(int type, Fd* first, Fd* second) {
    int fds[2] = {-1, -1};
    if (socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, fds) != 0)
        return false;
    *first = Fd(fds[0]);
    *second = Fd(fds[1]);
    return true;
}

bool set_receive_timeout(int fd, int timeout_ms) {
    // Splits into whole seconds and microseconds: 1500 ms becomes 1 s and 500000 us. A value of 0
    // gives a zero timeval, which the socket layer takes as no time limit.
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    return setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
}

int64_t now_ms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    // Widened before the multiplication so that the product is computed in 64 bits whatever the
    // size of time_t. Only differences between two results mean anything.
    return int64_t{t.tv_sec} * 1000 + t.tv_nsec / 1000000;
}

// ---- Stream I/O ---------------------------------------------------------------------

const char* io_name(Io io) {
    switch (io) {
        case Io::ok: return "ok";
        case Io::closed: return "closed";
        case Io::timeout: return "timeout";
        case Io::error: return "error";
    }
    return "?";
}

// Collects partial recv results until n bytes are there. Since the wait starts afresh in each
// round, timeout_ms limits a pause and not the whole read. With n = 0 it returns ok without
// touching fd. After any other result the buffer may be partly filled, and the count is not
// reported.
Io read_exact(int fd, uint8_t* buffer, size_t n, int timeout_ms) {
    size_t got = 0;
    while (got < n) {
        int ready = wait_ready(fd, POLLIN, timeout_ms);
        if (ready < 0) return Io::error;
        if (ready == 0) return Io::timeout;
        ssize_t r = recv(fd, buffer + got, n - got, 0);
        if (r == 0) return Io::closed;
        if (r < 0) {
            // Being reported readable does not guarantee that recv finds data, so these two cases
            // go back to waiting instead of failing.
            if (errno == EINTR || errno == EAGAIN) continue;
            return errno == ECONNRESET ? Io::closed : Io::error;
        }
        got += static_cast<size_t>(r);
    }
    return Io::ok;
}

bool write_exact(int fd, const uint8_t* data, size_t n) {
    size_t sent = 0;
    while (sent < n) {
        // send may accept only part of the data, hence the loop and offset. MSG_NOSIGNAL turns a
        // write to a closed connection into an EPIPE error, where the default would be a signal
        // that ends the process.
        ssize_t r = send(fd, data + sent, n - sent, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        sent += static_cast<size_t>(r);
    }
    return true;
}

bool write_bytes(int fd, const std::vector<uint8_t>& bytes) {
    return write_exact(fd, bytes.data(), bytes.size());
}

Peer watch_peer(int fd, int timeout_ms) {
    int ready = wait_ready(fd, POLLIN, timeout_ms);
    if (ready == 0) return Peer::timeout;
    if (ready < 0) return Peer::closed;
    uint8_t scratch[4096];
    // A single recv is enough to tell the cases apart: a positive count is data, while 0 (end of
    // stream) and a failure such as a reset both come back as closed.
    ssize_t r = recv(fd, scratch, sizeof scratch, 0);
    if (r > 0) return Peer::data;
    return Peer::closed;
}

const char* peer_name(Peer peer) {
    switch (peer) {
        case Peer::closed: return "closed";
        case Peer::data: return "data";
        case Peer::timeout: return "timeout";
    }
    return "?";
}

// Starts the connect on a non-blocking socket so that poll, not the kernel's own much longer
// connect time-out, limits the wait. Each failure path returns an empty Fd, and the local one
// closes the socket on the way out. *error is written on failure only.
Fd connect_tcp_once(const char* ipv4, int port, int timeout_ms, int* error) {
    sockaddr_in at{};
    if (!sockaddr_of(ipv4, port, &at)) {
        if (error != nullptr) *error = EINVAL;
        return Fd{};
    }
    Fd s(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!s.valid()) {
        if (error != nullptr) *error = errno;
        return Fd{};
    }
    int result = connect(s.fd, reinterpret_cast<const sockaddr*>(&at), sizeof at);
    int failure = 0;
    // An immediate success skips both branches and leaves failure at 0; EINPROGRESS means the
    // outcome has to be awaited.
    if (result != 0 && errno != EINPROGRESS) {
        failure = errno;
    } else if (result != 0) {
        int ready = wait_ready(s.fd, POLLOUT, timeout_ms);
        if (ready <= 0) {
            failure = ready == 0 ? ETIMEDOUT : errno;
        } else {
            socklen_t size = sizeof failure;
            // Writable only says that the attempt has finished. SO_ERROR tells how: 0 for
            // connected, otherwise the errno, such as ECONNREFUSED, on which connect_tcp bases its
            // retry.
            getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &failure, &size);
        }
    }
    if (failure != 0) {
        if (error != nullptr) *error = failure;
        return Fd{};
    }
    int flags = fcntl(s.fd, F_GETFL);
    // Back to blocking mode, because write_exact treats EAGAIN as a failure and relies on send
    // waiting for buffer space.
    fcntl(s.fd, F_SETFL, flags & ~O_NONBLOCK);
    int one = 1;
    // Sends small packets at once instead of letting Nagle's algorithm hold them until earlier
    // data is acknowledged.
    setsockopt(s.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return s;
}

Fd connect_tcp(const char* ipv4, int port, int timeout_ms, int* error) {
    int64_t deadline = now_ms() + timeout_ms;
    int last = 0;
    for (;;) {
        // At least 1 ms, so that the first attempt gets a real wait even when timeout_ms is 0.
        int left = static_cast<int>(std::max<int64_t>(1, deadline - now_ms()));
        Fd s = connect_tcp_once(ipv4, port, left, &last);
        if (s.valid()) return s;
        // Only a refusal is worth repeating; any other error ends the loop. It also ends when the
        // pause would reach the deadline: with 200 ms and instant refusals, attempts start at
        // about 0, 50, 100 and 150 ms.
        if (last != ECONNREFUSED || now_ms() + retry_pause_ms >= deadline) break;
        usleep(retry_pause_ms * 1000);
    }
    if (error != nullptr) *error = last;
    return Fd{};
}

// ---- Packets ------------------------------------------------------------------------

std::vector<uint8_t> packet(uint32_t type, const std::vector<uint8_t>& body) {
    std::vector<uint8_t> out;
    // The length field counts the header itself, so a 4-byte body gives 12.
    put_le32(out, static_cast<uint32_t>(header_size + body.size()));
    put_le32(out, type);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// On a bad length, out keeps the length and type it read, with an empty body. After any result but
// ok the stream may stand in the middle of a packet, so the next read would not find a header
// there.
Io read_packet(int fd, int timeout_ms, Packet* out) {
    uint8_t header[header_size];
    Io io = read_exact(fd, header, header_size, timeout_ms);
    if (io != Io::ok) return io;
    out->length = le32(header);
    out->type = le32(header + 4);
    out->body.clear();
    // Must come before the resize: a length under 8 would wrap around in the subtraction, and a
    // huge one would be allocated on the peer's word.
    if (out->length < header_size || out->length > max_packet_length) return Io::error;
    out->body.resize(out->length - header_size);
    return read_exact(fd, out->body.data(), out->body.size(), timeout_ms);
}

// ---- Handshake ------------------------------------------------------------------------

std::vector<uint16_t> units(const std::string& ascii) {
    std::vector<uint16_t> out;
    // Goes through uint8_t because plain char may be signed; a byte of 0xE9 would otherwise be
    // sign-extended to 0xFFE9.
    for (char c : ascii) out.push_back(static_cast<uint8_t>(c));
    return out;
}

Identity admitted_identity() {
    Identity identity;
    const std::string name = "Vornaktetherix";
    for (size_t i = 0; i < identity.guid.size(); ++i) {
        identity.guid[i] = static_cast<uint8_t>(i < name.size() ? name[i] : ' ');
    }
    identity.name = units(name);
    return identity;
}

std::vector<uint8_t> init_command_request(const Identity& identity) {
    std::vector<uint8_t> body(identity.guid.begin(), identity.guid.end());
    for (uint16_t unit : identity.name) put_le16(body, unit);
    // The terminator marks where the variable-length name ends and the version starts. A 14-unit
    // name gives a body of 16 + 30 + 4 = 50 bytes and a packet of 58.
    put_le16(body, 0);
    put_le32(body, identity.version);
    return packet(packet_init_command_request, body);
}

std::vector<uint8_t> init_event_request(uint32_t connection_number) {
    std::vector<uint8_t> body;
    put_le32(body, connection_number);
    return packet(packet_init_event_request, body);
}

Io read_init_command_ack(int fd, int timeout_ms, CommandAck* out) {
    Packet p;
    Io io = read_packet(fd, timeout_ms, &p);
    if (io != Io::ok) return io;
    // The minimum length guarantees 22 body bytes, which covers the fixed reads of the number and
    // GUID below.
    if (p.type != packet_init_command_ack || p.length < command_ack_min_length) return Io::error;
    out->raw = packet(p.type, p.body);  // length p.length again: the body is whole
    const uint8_t* b = p.body.data();
    out->connection_number = le32(b);
    std::copy(b + 4, b + 20, out->guid.begin());
    out->name.clear();
    size_t at = 20;
    // Stops at the zero unit or at the end of the body, so a name without a terminator is taken as
    // far as it goes.
    for (; at + 2 <= p.body.size(); at += 2) {
        uint16_t unit = le16(b + at);
        if (unit == 0) break;
        out->name.push_back(unit);
    }
    at += 2;
    // The version is optional here. A 30-byte packet with an empty name leaves at = 22 with
    // nothing behind it, so version is 0; with 34 bytes, 22 + 4 fits the 26-byte body and it is
    // read.
    out->version = at + 4 <= p.body.size() ? le32(b + at) : 0;
    return Io::ok;
}

Io read_init_event_ack(int fd, int timeout_ms, std::vector<uint8_t>* raw) {
    Packet p;
    Io io = read_packet(fd, timeout_ms, &p);
    if (io != Io::ok) return io;
    // Stored before the type is checked, so a caller can look at the packet that came in place of
    // the expected one.
    if (raw != nullptr) *raw = packet(p.type, p.body);
    return p.type == packet_init_event_ack ? Io::ok : Io::error;
}

const char* handshake_name(Handshake h) {
    switch (h) {
        case Handshake::ok: return "ok";
        case Handshake::command_connect_failed: return "command_connect_failed";
        case Handshake::no_command_ack: return "no_command_ack";
        case Handshake::event_connect_failed: return "event_connect_failed";
        case Handshake::no_event_ack: return "no_event_ack";
    }
    return "?";
}

// Fills out step by step and does not undo earlier steps on failure: after no_event_ack, for
// instance, both connections are still open and close when the Client is destroyed or reassigned.
// The event request uses the connection number from the command acknowledgement, so the two
// handshakes cannot be swapped.
Handshake connect_client(const char* ipv4, int port, const Identity& identity, int timeout_ms,
                         Client* out) {
    out->command = connect_tcp(ipv4, port, timeout_ms);
    if (!out->command.valid()) return Handshake::command_connect_failed;
    if (!write_bytes(out->command.fd, init_command_request(identity)) ||
        read_init_command_ack(out->command.fd, timeout_ms, &out->ack) != Io::ok) {
        return Handshake::no_command_ack;
    }
    out->event = connect_tcp(ipv4, port, timeout_ms);
    if (!out->event.valid()) return Handshake::event_connect_failed;
    if (!write_bytes(out->event.fd, init_event_request(out->ack.connection_number)) ||
        read_init_event_ack(out->event.fd, timeout_ms) != Io::ok) {
        return Handshake::no_event_ack;
    }
    return Handshake::ok;
}

// ---- Operations ---------------------------------------------------------------------

Operation operation(uint16_t code, uint32_t transaction_id, std::vector<uint32_t> params) {
    Operation o;
    o.code = code;
    o.transaction_id = transaction_id;
    o.params = std::move(params);
    return o;
}

// The parameter count is not written anywhere; it follows from the packet length, which is 18
// bytes plus 4 per parameter. One parameter makes 22.
std::vector<uint8_t> operation_request(uint32_t data_phase, uint16_t code,
                                       uint32_t transaction_id,
                                       const std::vector<uint32_t>& params) {
    std::vector<uint8_t> body;
    put_le32(body, data_phase);
    put_le16(body, code);
    put_le32(body, transaction_id);
    for (uint32_t p : params) put_le32(body, p);
    return packet(packet_operation_request, body);
}

// operation.data is sent only when data_out is set. A false result can come after part of the
// exchange has been written, which leaves the peer waiting for the rest, so the connection cannot
// be used for another operation.
bool send_operation(int fd, const Operation& operation) {
    uint32_t phase = operation.data_out ? data_phase_out : data_phase_none;
    if (!write_bytes(fd, operation_request(phase, operation.code, operation.transaction_id,
                                           operation.params))) {
        return false;
    }
    if (!operation.data_out) return true;
    std::vector<uint8_t> start;
    put_le32(start, operation.transaction_id);
    put_le64(start, operation.data.size());
    if (!write_bytes(fd, packet(packet_start_data, start))) return false;
    size_t at = 0;
    const size_t total = operation.data.size();
    // Data packets of full pieces, then End Data with what is left (maybe 0).
    while (total - at > data_out_piece) {
        std::vector<uint8_t> body =
            data_body(operation.transaction_id, operation.data.data() + at, data_out_piece);
        if (!write_bytes(fd, packet(packet_data, body))) return false;
        at += data_out_piece;
    }
    // The loop runs only while more than a full piece is left, so exactly 65536 bytes go out in
    // End Data alone, and 150000 bytes as two Data packets and an End Data of 18928. Empty data
    // still gets its End Data, 12 bytes long.
    std::vector<uint8_t> body =
        data_body(operation.transaction_id, operation.data.data() + at, total - at);
    return write_bytes(fd, packet(packet_end_data, body));
}

// Reads packet by packet and returns ok only at the Operation Response; End Data does not end the
// loop. An operation without data simply has the response as its first packet. Fields filled
// before a failure stay in *reply, so its contents are complete only on ok.
Io read_reply(int fd, int timeout_ms, Reply* reply, const DataSink* sink, size_t max_collected) {
    *reply = Reply{};
    for (;;) {
        uint8_t header[header_size];
        Io io = read_exact(fd, header, header_size, timeout_ms);
        if (io != Io::ok) return io;
        uint32_t length = le32(header);
        uint32_t type = le32(header + 4);
        // Keeps the later subtractions of the header size from wrapping around.
        if (length < header_size) return Io::error;
        if (type == packet_start_data) {
            if (length != start_data_length) return Io::error;
            uint8_t body[start_data_length - header_size];
            io = read_exact(fd, body, sizeof body, timeout_ms);
            if (io != Io::ok) return io;
            reply->has_data = true;
            reply->data_transaction_id = le32(body);
            reply->data_total = uint64_t{le32(body + 4)} | (uint64_t{le32(body + 8)} << 32);
        } else if (type == packet_data || type == packet_end_data) {
            // Data counts only after a Start Data. These packets are not held to
            // max_packet_length, since take_payload passes them on in pieces and never stores a
            // whole one for a sink.
            if (!reply->has_data || length < data_header_size) return Io::error;
            uint8_t tid[4];
            // The ID has to be taken off the stream first, so that take_payload starts at the
            // first payload byte.
            io = read_exact(fd, tid, sizeof tid, timeout_ms);
            if (io != Io::ok) return io;
            io = take_payload(fd, length - data_header_size, timeout_ms, reply, sink,
                              max_collected);
            if (io != Io::ok) return io;
        } else if (type == packet_operation_response) {
            // The body is read into memory whole, hence the upper limit; the lower one guarantees
            // the code and transaction ID read below.
            if (length < operation_response_min_length || length > max_packet_length) {
                return Io::error;
            }
            std::vector<uint8_t> body(length - header_size);
            io = read_exact(fd, body.data(), body.size(), timeout_ms);
            if (io != Io::ok) return io;
            reply->code = le16(body.data());
            reply->transaction_id = le32(body.data() + 2);
            // Parameters start after the 2-byte code and 4-byte ID. A 22-byte response has a
            // 14-byte body and gives two, at offsets 6 and 10; a remainder shorter than 4 bytes is
            // ignored.
            for (size_t at = 6; at + 4 <= body.size(); at += 4) {
                reply->params.push_back(le32(body.data() + at));
            }
            reply->response_length = length;
            return Io::ok;
        } else {
            return Io::error;
        }
    }
}

// Uses read_reply's default collection limit when no sink is given. After a time-out or an
// abandoned sink, the rest of the reply can still arrive on fd and would be taken for the start of
// the next one.
Io transact(int fd, const Operation& operation, int timeout_ms, Reply* reply,
            const DataSink* sink) {
    if (!send_operation(fd, operation)) return Io::error;
    return read_reply(fd, timeout_ms, reply, sink);
}

// ---- Discovery ----------------------------------------------------------------------

std::string search_text() { return "VORNAKTETHERIX/1.0\r\nSTATUS:SEARCH\r\n\r\n"; }

std::vector<uint8_t> bytes_of(const std::string& text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

std::string text_of(const std::vector<uint8_t>& bytes) {
    // Built from the byte range, not as a C string, so zero bytes inside a datagram do not cut the
    // text short.
    return std::string(bytes.begin(), bytes.end());
}

Fd udp_socket(const char* ipv4, int port) {
    sockaddr_in at{};
    if (!sockaddr_of(ipv4, port, &at)) return Fd{};
    Fd s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!s.valid()) return Fd{};
    int one = 1;
    // Without SO_BROADCAST the kernel refuses to send to a broadcast address. SO_REUSEADDR has to
    // be set before bind to have an effect on it.
    setsockopt(s.fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    setsockopt(s.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Makes the kernel attach each datagram's destination address, which receive_datagram copies
    // into Datagram::to.
    setsockopt(s.fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
    if (bind(s.fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) return Fd{};
    return s;
}

bool send_datagram(int fd, const char* ipv4, int port, const std::vector<uint8_t>& bytes) {
    sockaddr_in at{};
    if (!sockaddr_of(ipv4, port, &at)) return false;
    ssize_t r = sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&at),
                       sizeof at);
    return r == static_cast<ssize_t>(bytes.size());
}

namespace {

// One datagram if one arrives within timeout_ms.
bool receive_datagram(int fd, int timeout_ms, Datagram* out) {
    if (wait_ready(fd, POLLIN, timeout_ms) <= 0) return false;
    // Above any UDP payload, so nothing is cut.
    std::vector<uint8_t> buffer(65536);
    sockaddr_in from{};
    iovec io{buffer.data(), buffer.size()};
    // The CMSG macros read cmsghdr structures straight out of this buffer, so it needs their
    // alignment.
    alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof from;
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    // Linux can report a datagram as readable and then drop it over a bad checksum; MSG_DONTWAIT
    // keeps that case from blocking past the time-out.
    ssize_t r = recvmsg(fd, &message, MSG_DONTWAIT);
    // Only negative is a failure: 0 is a valid empty datagram and is returned with empty bytes.
    if (r < 0) return false;
    buffer.resize(static_cast<size_t>(r));
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    out->from = text;
    out->from_port = ntohs(from.sin_port);
    out->to.clear();
// musl's CMSG_NXTHDR compares a signed with an unsigned length inside the macro.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo info{};
            // Copied out because CMSG_DATA is not guaranteed to be aligned for in_pktinfo. The
            // ipi_addr field is the destination from the packet's header, so a broadcast shows up
            // as such. Without this control message, to stays empty.
            memcpy(&info, CMSG_DATA(c), sizeof info);
            char to[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &info.ipi_addr, to, sizeof to);
            out->to = to;
        }
    }
#pragma GCC diagnostic pop
    out->bytes = std::move(buffer);
    return true;
}

}  // namespace

std::vector<Datagram> collect_datagrams(int fd, int window_ms, size_t max_count) {
    std::vector<Datagram> out;
    int64_t deadline = now_ms() + window_ms;
    while (out.size() < max_count) {
        int64_t left = deadline - now_ms();
        if (left <= 0) break;
        Datagram d;
        // A failed receive does not end the collection; the loop goes on until the window closes
        // or max_count is reached.
        if (receive_datagram(fd, static_cast<int>(left), &d)) out.push_back(std::move(d));
    }
    return out;
}

bool wait_hello(int fd, int timeout_ms, Datagram* out) {
    int64_t deadline = now_ms() + timeout_ms;
    // Bounded in count too: at most this many other datagrams are passed over.
    for (int i = 0; i < 256; ++i) {
        // All rounds share one deadline, so a stream of unrelated datagrams cannot prolong the
        // wait. *out is written only when a hello is found.
        int64_t left = deadline - now_ms();
        if (left <= 0) return false;
        Datagram d;
        if (!receive_datagram(fd, static_cast<int>(left), &d)) continue;
        if (text_of(d.bytes).find("STATUS:HELLO") != std::string::npos) {
            *out = std::move(d);
            return true;
        }
    }
    return false;
}

bool parse_hello(const std::vector<uint8_t>& bytes, Hello* out) {
    std::string text = text_of(bytes);
    if (text.find("STATUS:HELLO\r\n") == std::string::npos) return false;
    auto field = [&](const std::string& key, std::string* value) {
        // The leading CR LF ties the key to the start of a line, so it cannot match the tail of a
        // longer name. For DEVICE, 6 + 3 = 9 skips the CR LF, the name and the colon. A value must
        // be ended by CR LF and may be empty.
        size_t at = text.find("\r\n" + key + ":");
        if (at == std::string::npos) return false;
        at += key.size() + 3;
        size_t end = text.find("\r\n", at);
        if (end == std::string::npos) return false;
        *value = text.substr(at, end - at);
        return true;
    };
    // HOST is stored before DEVICE is looked up, so out->host may already be set when a missing
    // DEVICE makes the result false.
    return field("HOST", &out->host) && field("DEVICE", &out->device);
}

}  // namespace ptpip_client
