/*
 * Times the benchmarks' work, drives PTP operations over an open session and prints the results.
 * Durations are differences between two readings of one monotonic clock. The operations on a
 * session share the caller's next_tid, taking one ID per operation and advancing it, so they must
 * run one after another on the same socket. Failures come back as values (a negative time, an
 * empty vector, a false flag) with the caller deciding whether to go on; table rows go to stdout
 * and diagnostics to stderr, so the two never mix.
 */
#include "bench_support.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

namespace bench {

namespace {

// Text beyond 511 characters is cut, as vsnprintf keeps the last byte for the terminator. This
// limit holds for text() and note() alike.
std::string vtext(const char* format, va_list args) {
    char buffer[512];
    vsnprintf(buffer, sizeof buffer, format, args);
    return buffer;
}

}  // namespace

int64_t now_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    // The seconds are widened before the multiplication; with a 32-bit time_t the product would
    // overflow after about two seconds.
    return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

double seconds_since(int64_t start_ns) { return static_cast<double>(now_ns() - start_ns) / 1e9; }

double percentile(std::vector<double> samples, double p) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    // Ranks count from 1 and indexes from 0, hence the step down. For 10 samples and p = 95,
    // ceil(9.5) is 10, so index 9, the largest, is returned. p = 0 gives rank 0, which stays at
    // the smallest sample instead of wrapping round.
    size_t rank = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(samples.size())));
    if (rank > 0) --rank;
    return samples[std::min(rank, samples.size() - 1)];
}

// With an even count this is the lower of the two middle samples, not their mean: 1, 2, 3, 10
// gives 2.
double median(std::vector<double> samples) { return percentile(std::move(samples), 50); }

bool best_interleaved(int runs, const std::vector<Side>& sides, std::vector<double>* best) {
    // The starting value stands above any real time, so the first run replaces it. After a failure
    // the vector holds only what was reached so far and should not be used.
    best->assign(sides.size(), 1e9);
    for (int run = 0; run < runs; ++run) {
        for (size_t i = 0; i < sides.size(); ++i) {
            double seconds = sides[i].time(run);
            if (seconds < 0) {
                note("%s: run %d of %d failed", sides[i].name, run + 1, runs);
                return false;
            }
            (*best)[i] = std::min((*best)[i], seconds);
        }
    }
    return true;
}

ptpip_client::Fd loopback_listener(int* port) {
    ptpip_client::Fd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s.valid()) return {};
    int one = 1;
    setsockopt(s.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    at.sin_port = 0;
    socklen_t size = sizeof at;
    // Port 0 lets the kernel pick a free port at bind, so getsockname has to come after it to
    // learn which. *port is written only when all three calls succeed.
    if (bind(s.fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 ||
        listen(s.fd, 4) != 0 ||
        getsockname(s.fd, reinterpret_cast<sockaddr*>(&at), &size) != 0) {
        return {};
    }
    *port = ntohs(at.sin_port);
    return s;
}

ptpip_client::Fd accept_within(int listener, int timeout_ms) {
    pollfd p{listener, POLLIN, 0};
    // A time-out returns 0 and an error -1; both give an empty Fd, so callers check valid() and
    // cannot tell them apart.
    if (poll(&p, 1, timeout_ms) != 1) return {};
    return ptpip_client::Fd(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
}

namespace {

// What the small operation's client writes (an Operation Request with one
// parameter) and reads (an Operation Response without parameters).
constexpr size_t echo_request_size = 22;
// A packet head of 8 bytes, a 2-byte code and a 4-byte transaction ID make 14. The request's 22
// are the same 14 plus a 4-byte data phase and one 4-byte parameter.
constexpr size_t echo_response_size = 14;
constexpr int echo_timeout_ms = 15000;

// Sends back the first 14 bytes of what it read; only the sizes matter, as the client does not
// look at the content. The loop ends when a read fails, which is how the client's closing stops
// the thread.
void echo_server(int listener) {
    ptpip_client::Fd fd = accept_within(listener, echo_timeout_ms);
    uint8_t buffer[echo_request_size] = {};
    while (fd.valid() && ptpip_client::read_exact(fd.fd, buffer, echo_request_size,
                                                  echo_timeout_ms) == ptpip_client::Io::ok) {
        if (!ptpip_client::write_exact(fd.fd, buffer, echo_response_size)) break;
    }
}

}  // namespace

std::vector<double> loopback_echo(int warm_up, int samples) {
    int port = 0;
    ptpip_client::Fd listener = loopback_listener(&port);
    // The thread borrows the raw descriptor, so listener must stay open until the join below.
    std::thread server(echo_server, listener.fd);
    std::vector<double> us;
    {
        // The connection belongs to this inner block and ends with it, before the join; held any
        // longer, it would leave the echo thread waiting in its read until the time-out.
        ptpip_client::Fd fd = ptpip_client::connect_tcp("127.0.0.1", port, echo_timeout_ms);
        std::vector<uint8_t> request = ptpip_client::operation_request(
            ptpip_client::data_phase_none, small_operation, 1, {absent_handle});
        uint8_t response[echo_response_size];
        for (int i = 0; fd.valid() && i < warm_up + samples; ++i) {
            int64_t start = now_ns();
            if (!ptpip_client::write_bytes(fd.fd, request) ||
                ptpip_client::read_exact(fd.fd, response, echo_response_size, echo_timeout_ms) !=
                    ptpip_client::Io::ok) {
                // Samples taken so far are thrown away, so a broken run cannot pass for a short
                // but good one.
                us.clear();
                break;
            }
            if (i >= warm_up) us.push_back(static_cast<double>(now_ns() - start) / 1e3);
        }
    }
    server.join();
    return us;
}

double figure_in(const std::string& output, const std::string& name) {
    std::istringstream words(output);
    std::string word;
    double figure = -1;
    while (words >> word) {
        // Words are compared whole and each match overwrites the last. In "seconds 1.25 cpu 0.40"
        // the name "cpu" gives 0.4.
        if (word == name) words >> figure;
    }
    return figure;
}

ptpip_client::DataSink CountingSink::sink() {
    ptpip_client::DataSink s;
    // The sink carries this object's address, so the CountingSink must stay in place until the
    // transfer is over.
    s.context = this;
    s.write = [](void* context, const uint8_t*, size_t n) {
        static_cast<CountingSink*>(context)->bytes += n;
        return true;
    };
    return s;
}

// The byte count is checked besides the response code, so an OK answer after too little or too
// much data does not count.
bool Download::whole(uint64_t size) const {
    return io == ptpip_client::Io::ok && code == rc_ok && bytes == size;
}

Download get_object(int fd, uint32_t* next_tid, uint32_t handle, int timeout_ms) {
    ptpip_client::Operation get;
    get.code = op_get_object;
    get.transaction_id = (*next_tid)++;
    get.params = {handle};
    CountingSink counter;
    ptpip_client::DataSink sink = counter.sink();
    ptpip_client::Reply reply;
    Download d;
    int64_t start = now_ns();
    d.io = ptpip_client::transact(fd, get, timeout_ms, &reply, &sink);
    // Set whatever the outcome: after a failure it is the time until the failure, so check whole()
    // before using it.
    d.seconds = seconds_since(start);
    d.code = reply.code;
    d.bytes = counter.bytes;
    return d;
}

uint32_t find_object_of_size(int fd, uint32_t* next_tid, size_t size, int timeout_ms) {
    using namespace ptpip_client;
    Operation list;
    list.code = op_get_object_handles;
    list.transaction_id = (*next_tid)++;
    list.params = {all_storages, 0, 0};
    Reply handles;
    if (transact(fd, list, timeout_ms, &handles) != Io::ok || handles.data.size() < 4) return 0;
    // The camera says how many handles follow; never more than it sent.
    uint32_t count = le32(handles.data.data());
    // Reading past the reply is prevented here: a claimed count of 10 in 24 bytes of data is cut
    // to (24 - 4) / 4 = 5.
    count = std::min<uint32_t>(count, static_cast<uint32_t>((handles.data.size() - 4) / 4));
    // ObjectInfo: StorageID (4), ObjectFormat (2), ProtectionStatus (2),
    // then ObjectCompressedSize (4).
    constexpr size_t compressed_size_at = 8;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t handle = le32(handles.data.data() + 4 + 4 * i);
        Operation info;
        info.code = op_get_object_info;
        info.transaction_id = (*next_tid)++;
        info.params = {handle};
        Reply reply;
        // An object whose info fails or is too short to hold the size is passed over, and the
        // search goes on with the next handle.
        if (transact(fd, info, timeout_ms, &reply) != Io::ok ||
            reply.data.size() < compressed_size_at + 4) {
            continue;
        }
        // The field has 32 bits, so a size of 4 GiB or more matches nothing.
        if (le32(reply.data.data() + compressed_size_at) == size) return handle;
    }
    return 0;
}

void upload_bytes(uint64_t offset, uint8_t* out, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        const uint64_t at = offset + i;
        // Shifts bind tighter than the exclusive or, so two shifted values are combined and the
        // low byte kept. Position 0 gives 0x00 and position 1 gives 0xEF. Since only the absolute
        // position counts, the way an upload is cut into pieces does not change its bytes.
        out[i] = static_cast<uint8_t>((at * 0x9E3779B1u) >> 11 ^ at >> 20);
    }
}

// Fields are appended in wire order without padding, 52 bytes before the filename. "a.jpg" then
// adds a count byte of 6, six 2-byte units and three empty strings: 68 bytes in all. The count is
// a single byte, so name may have at most 254 characters.
std::vector<uint8_t> upload_object_info(const std::string& name, uint32_t size) {
    using ptpip_client::put_le16;
    using ptpip_client::put_le32;
    std::vector<uint8_t> info;
    put_le32(info, 0);       // storage: the camera chooses
    put_le16(info, 0x3801);  // JPEG
    put_le16(info, 0);       // no protection
    put_le32(info, size);
    put_le16(info, 0);  // thumbnail format, then its size, width, height
    for (int i = 0; i < 3; ++i) put_le32(info, 0);
    for (int i = 0; i < 3; ++i) put_le32(info, 0);  // image width, height, depth
    put_le32(info, 0);  // parent
    put_le16(info, 0);  // association type, then its description
    put_le32(info, 0);
    put_le32(info, 0);  // sequence number
    // Filename: count (with the terminator), UTF-16LE units, terminator.
    info.push_back(static_cast<uint8_t>(name.size() + 1));
    for (char c : name) put_le16(info, static_cast<uint8_t>(c));
    put_le16(info, 0);
    for (int i = 0; i < 3; ++i) info.push_back(0);  // no dates, no keywords
    return info;
}

namespace {

// One PTP/IP packet of this type: its 12-byte head (length, type, transaction
// ID) ahead of payload bytes, in one write.
bool write_data_packet(int fd, uint32_t type, uint32_t tid, const uint8_t* payload, size_t n,
                       std::vector<uint8_t>* buffer) {
    // The caller's buffer is emptied but keeps its capacity, so a long upload does not allocate
    // for each packet. The length field counts the head as well: an empty payload gives 12.
    buffer->clear();
    ptpip_client::put_le32(*buffer, static_cast<uint32_t>(12 + n));
    ptpip_client::put_le32(*buffer, type);
    ptpip_client::put_le32(*buffer, tid);
    buffer->insert(buffer->end(), payload, payload + n);
    return ptpip_client::write_bytes(fd, *buffer);
}

bool transact_ok(int fd, const ptpip_client::Operation& op, int timeout_ms) {
    ptpip_client::Reply reply;
    ptpip_client::Io io = ptpip_client::transact(fd, op, timeout_ms, &reply);
    if (io != ptpip_client::Io::ok || reply.code != rc_ok) {
        note("operation 0x%04x: %s, code 0x%04x", op.code, ptpip_client::io_name(io), reply.code);
        return false;
    }
    return true;
}

}  // namespace

Upload send_object(int fd, uint32_t* next_tid, const std::string& name, uint64_t size,
                   int timeout_ms, const uint8_t* prepared) {
    using namespace ptpip_client;
    Upload upload;
    Operation info;
    info.code = op_send_object_info;
    info.transaction_id = (*next_tid)++;
    info.params = {upload_storage, 0};  // into the root
    info.data_out = true;
    info.data = upload_object_info(name, static_cast<uint32_t>(size));
    // SendObject has no description of its own and relies on this dataset having been accepted, so
    // a refusal ends the upload here. The clock has not started yet.
    if (!transact_ok(fd, info, timeout_ms)) return upload;

    const uint32_t tid = (*next_tid)++;
    const int64_t start = now_ns();
    std::vector<uint8_t> start_data;
    put_le32(start_data, tid);
    // The total length is a 64-bit little-endian value, written as its low half and then its high
    // half; 64 MiB gives 0x04000000 and 0.
    put_le32(start_data, static_cast<uint32_t>(size));
    put_le32(start_data, static_cast<uint32_t>(size >> 32));
    if (!write_bytes(fd, operation_request(data_phase_out, op_send_object, tid, {})) ||
        !write_bytes(fd, packet(packet_start_data, start_data))) {
        note("SendObject: the request could not be written");
        return upload;
    }
    std::vector<uint8_t> piece(data_out_piece);
    std::vector<uint8_t> buffer;
    uint64_t sent = 0;
    for (;;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(data_out_piece, size - sent));
        // The final piece goes out as End Data even when it is full: two whole pieces make one
        // Data and one End Data packet. A size of 0 still sends an End Data without payload, which
        // is why the loop tests for its end at the bottom.
        const bool last = sent + n == size;
        const uint8_t* payload = prepared != nullptr ? prepared + sent : piece.data();
        // This work falls inside the timed span; passing prepared bytes keeps it out of the
        // figure.
        if (prepared == nullptr) upload_bytes(sent, piece.data(), n);
        if (!write_data_packet(fd, last ? packet_end_data : packet_data, tid, payload, n, &buffer)) {
            note("SendObject: the server stopped taking data after %llu bytes",
                 static_cast<unsigned long long>(sent));
            return upload;
        }
        sent += n;
        if (last) break;
    }
    Reply reply;
    Io io = read_reply(fd, timeout_ms, &reply);
    // Taken before the result is judged, so seconds is also set when the upload was refused; ok
    // has to be checked first.
    upload.seconds = seconds_since(start);
    upload.ok = io == Io::ok && reply.code == rc_ok;
    if (!upload.ok) note("SendObject: %s, code 0x%04x", io_name(io), reply.code);
    return upload;
}

void print_row(const Row& row) {
    std::string ratio = row.ratio < 0 ? "-" : text("%.3f", row.ratio);
    const char* result = row.met < 0 ? "reported" : row.met ? "met" : "NOT met";
    printf("| %s | %s | %s | %s | %s | %s |\n", row.benchmark.c_str(), row.figure.c_str(),
           row.baseline.c_str(), ratio.c_str(), row.goal.c_str(), result);
    // Into a pipe stdout is fully buffered, so without the flush a finished row could be lost if
    // the benchmark is killed later.
    fflush(stdout);
}

std::string text(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string out = vtext(format, args);
    va_end(args);
    return out;
}

// Adds the prefix and the line end itself, so formats carry neither.
void note(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string out = vtext(format, args);
    va_end(args);
    fprintf(stderr, "bench: %s\n", out.c_str());
}

}  // namespace bench
