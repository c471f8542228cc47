#include "fuzz_support.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// ASan's defaults for every fuzz target (ASAN_OPTIONS still overrides
// them). Freed memory is kept rather than handed back to the system every
// few seconds: an input allocates and frees a few hundred KiB, and memory
// handed back is faulted in and cleared again page by page. This changes no
// check: freed memory stays poisoned and quarantined as before.
extern "C" const char* __asan_default_options() {
    return "allocator_release_to_os_interval_ms=-1";
}

namespace fuzzing {

namespace {

using ptpip_client::packet_end_data;
using ptpip_client::packet_operation_response;
using ptpip_client::packet_start_data;

// Packet sizes as a client sees them.
constexpr uint32_t operation_response_size = 14;
constexpr uint32_t max_response_parameters = 5;
constexpr uint32_t start_data_size = 20;
constexpr uint32_t end_data_header_size = 12;
constexpr int first_response_code = 0x2000;
constexpr int last_response_code = 0x3000;

// Room for the whole input in the server's receive queue: the sender's
// buffer bounds what a stream socket pair holds in flight.
constexpr int input_buffer_size = 4 * static_cast<int>(max_client_input);
// The server's send queue (the kernel doubles it for bookkeeping). What a
// session writes is bounded by the input (a packet of the server's for
// every few bytes of the client's, each costing a few hundred bytes of
// bookkeeping besides its own) and by the camera script's bytes: a few MiB
// at most, here with room to spare.
constexpr int output_buffer_size = 32 << 20;
constexpr size_t read_piece = 65536;

void set_buffer(int fd, int name_force, int name, int size) {
    // SO_SNDBUFFORCE passes the system limit when we are root.
    if (setsockopt(fd, SOL_SOCKET, name_force, &size, sizeof size) != 0) {
        setsockopt(fd, SOL_SOCKET, name, &size, sizeof size);
    }
}

void set_non_blocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

struct KeptConnection {
    Connection ends;
    // Half the server's send queue as the kernel counts it (bytes and
    // bookkeeping): a session that leaves more unread came nearer to a write
    // cut short than the bound above allows.
    int send_queue_alarm;
};

const KeptConnection& kept_connection() {
    static const KeptConnection kept = [] {
        int fds[2] = {-1, -1};
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
            fail("socket pair");
        }
        set_buffer(fds[1], SO_SNDBUFFORCE, SO_SNDBUF, input_buffer_size);
        set_buffer(fds[0], SO_RCVBUFFORCE, SO_RCVBUF, input_buffer_size);
        set_buffer(fds[0], SO_SNDBUFFORCE, SO_SNDBUF, output_buffer_size);
        set_non_blocking(fds[0]);
        set_non_blocking(fds[1]);
        int send_buffer = 0;
        socklen_t length = sizeof send_buffer;
        getsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &send_buffer, &length);
        return KeptConnection{{fds[0], fds[1]}, send_buffer / 2};
    }();
    return kept;
}

// Reads what is queued on fd (non-blocking) until nothing is left; into
// output when given, else only counted. Returns the bytes read.
size_t drain(int fd, Output* output) {
    static uint8_t piece[read_piece];
    size_t read_in_all = 0;
    for (;;) {
        ssize_t got = read(fd, piece, sizeof piece);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return read_in_all;
        }
        size_t n = static_cast<size_t>(got);
        read_in_all += n;
        if (output == nullptr) {
            continue;
        }
        size_t keep = output->bytes.size() < output_kept ? output_kept - output->bytes.size() : 0;
        if (keep > n) {
            keep = n;
        }
        append_bytes(output->bytes, piece, keep);
        output->total += n;
        output->cut = output->total > output_kept;
    }
}

}  // namespace

void fail(const char* what) {
    fprintf(stderr, "fuzz oracle: %s\n", what);
    abort();
}

uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

uint16_t le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

void append_bytes(std::vector<uint8_t>& out, const uint8_t* p, size_t n) {
    if (n == 0) {
        return;
    }
    size_t at = out.size();
    out.resize(at + n);
    memcpy(out.data() + at, p, n);
}

void put_le16(std::vector<uint8_t>& out, uint32_t value) {
    out.push_back(static_cast<uint8_t>(value & 0xFF));
    out.push_back(static_cast<uint8_t>((value >> 8) & 0xFF));
}

void put_le32(std::vector<uint8_t>& out, uint32_t value) {
    put_le16(out, value & 0xFFFF);
    put_le16(out, value >> 16);
}

Connection connect_with_input(const uint8_t* data, size_t size) {
    const Connection& connection = kept_connection().ends;
    if (size > max_client_input) {
        size = max_client_input;
    }
    size_t written = 0;
    while (written < size) {
        ssize_t n = write(connection.client, data + written, size - written);
        if (n <= 0) {
            fail("client input did not fit the connection's queue");
        }
        written += static_cast<size_t>(n);
    }
    return connection;
}

void finish_reading(const Connection& connection, Output* output) {
    int queued = 0;
    if (ioctl(connection.server, SIOCOUTQ, &queued) == 0 &&
        queued > kept_connection().send_queue_alarm) {
        fail("server output came near the end of its send queue");
    }
    output->bytes.clear();
    output->total = 0;
    output->cut = false;
    drain(connection.client, output);
    drop_unread_input(connection);
}

size_t drop_unread_input(const Connection& connection) { return drain(connection.server, nullptr); }

std::vector<ClientPacket> check_operation_output(const Output& output, size_t offset) {
    std::vector<ClientPacket> packets;
    const std::vector<uint8_t>& b = output.bytes;
    size_t at = offset;
    for (;;) {
        if (at == b.size()) {
            return packets;
        }
        if (b.size() - at < 8) {
            if (output.cut) return packets;
            fail("output ends inside a packet header");
        }
        uint32_t length = le32(&b[at]);
        uint32_t type = le32(&b[at + 4]);
        if (type == packet_operation_response) {
            // 14 bytes, and 4 more for each of the camera's response
            // parameters, five at most.
            if (length < operation_response_size ||
                length > operation_response_size + max_response_parameters * 4 ||
                (length - operation_response_size) % 4 != 0) {
                fail("Operation Response is not 14 bytes and at most five parameters");
            }
            if (b.size() - at < length) {
                if (output.cut) return packets;
                fail("output ends inside an Operation Response");
            }
            int code = le16(&b[at + 8]);
            if (code < first_response_code || code > last_response_code) {
                fail("response code outside 0x2000..0x3000 reached the client");
            }
            packets.push_back({packet_operation_response, le32(&b[at + 10]), true});
            at += length;
            continue;
        }
        if (type != packet_start_data) fail("packet other than Start Data or Operation Response");
        if (length != start_data_size) fail("Start Data is not 20 bytes");
        if (b.size() - at < start_data_size + end_data_header_size) {
            if (output.cut) return packets;
            fail("output ends inside Start Data and End Data header");
        }
        uint32_t transaction = le32(&b[at + 8]);
        uint32_t total = le32(&b[at + 12]);
        if (le32(&b[at + 16]) != 0) fail("high half of a data total is not 0");
        at += start_data_size;
        if (le32(&b[at + 4]) != packet_end_data) fail("Start Data not followed by End Data");
        if (le32(&b[at]) != total + end_data_header_size) fail("End Data length is not total + 12");
        if (le32(&b[at + 8]) != transaction) fail("End Data of another transaction");
        at += end_data_header_size;
        if (b.size() - at < total) {
            // A data-in phase that broke off: the session ended there.
            packets.push_back({packet_start_data, transaction, false});
            return packets;
        }
        packets.push_back({packet_start_data, transaction, true});
        at += total;
    }
}

}  // namespace fuzzing
