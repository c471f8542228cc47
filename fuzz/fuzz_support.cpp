#include "fuzz_support.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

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

// Packet types and sizes as a client sees them.
constexpr uint32_t type_operation_response = 7;
constexpr uint32_t type_start_data = 9;
constexpr uint32_t type_end_data = 12;
constexpr uint32_t operation_response_size = 14;
constexpr uint32_t start_data_size = 20;
constexpr uint32_t end_data_header_size = 12;
constexpr int first_response_code = 0x2000;
constexpr int last_response_code = 0x3000;

// Room for the whole input in the server's receive queue: the sender's
// buffer bounds what a stream socket pair holds in flight.
constexpr int input_buffer_size = 4 * static_cast<int>(max_client_input);
constexpr size_t read_piece = 65536;
// The server's send queue: room for the output of nearly every session (each
// write costs its bytes plus a few hundred bytes of bookkeeping), so the
// server's writes seldom wait for the reader thread.
constexpr int output_buffer_size = 2 * static_cast<int>(output_budget);
// How often the reader thread drains a reading under way: the longest a
// server write waits when the send queue is full.
constexpr std::chrono::microseconds reader_interval{500};

void set_buffer(int fd, int name_force, int name, int size) {
    // SO_SNDBUFFORCE passes the system limit when we are root.
    if (setsockopt(fd, SOL_SOCKET, name_force, &size, sizeof size) != 0) {
        setsockopt(fd, SOL_SOCKET, name, &size, sizeof size);
    }
}

enum class Drained { more, finished };

// Reads what is queued on fd, which is non-blocking, into output. finished:
// the end of stream, a failed read, or the budget spent (reading is then
// shut, so the server's next write fails as if the client had gone).
Drained drain(int fd, Output* output) {
    static thread_local uint8_t piece[read_piece];
    for (;;) {
        ssize_t got = read(fd, piece, sizeof piece);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return Drained::more;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return Drained::finished;
        }
        size_t n = static_cast<size_t>(got);
        size_t keep = output->bytes.size() < output_kept ? output_kept - output->bytes.size() : 0;
        if (keep > n) {
            keep = n;
        }
        append_bytes(output->bytes, piece, keep);
        output->total += n;
        if (output->total >= output_budget) {
            output->cut = true;
            shutdown(fd, SHUT_RD);
            return Drained::finished;
        }
    }
}

// The reading under way. The reader thread looks at it every
// reader_interval: the server's send queue holds most sessions' output
// whole, so most inputs never wake it, and the main thread drains what is
// left once the session is over. A thread woken by every write the server
// made cost more than the session itself; the thread is there for outputs
// larger than the queue, whose writer would otherwise block for good.
struct ReaderJob {
    std::mutex mutex;
    std::condition_variable idle;  // draining went back to false
    int fd = -1;                   // -1: no reading under way
    Output* output = nullptr;
    bool draining = false;         // the reader thread is reading fd now
    bool finished = false;         // fd needs no more reading
};

ReaderJob& reader_job() {
    static ReaderJob* job = [] {
        auto* j = new ReaderJob;
        std::thread([j] {
            for (;;) {
                std::this_thread::sleep_for(reader_interval);
                std::unique_lock<std::mutex> lock(j->mutex);
                if (j->fd < 0 || j->finished) {
                    continue;
                }
                int fd = j->fd;
                Output* output = j->output;
                j->draining = true;
                lock.unlock();
                Drained drained = drain(fd, output);
                lock.lock();
                j->draining = false;
                j->finished = drained == Drained::finished;
                j->idle.notify_all();
            }
        }).detach();
        return j;
    }();
    return *job;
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

bool connect_with_input(const uint8_t* data, size_t size, Connection* out) {
    int fds[2] = {-1, -1};
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
        return false;
    }
    out->server = Fd(fds[0]);
    out->client = Fd(fds[1]);
    set_buffer(out->client.fd, SO_SNDBUFFORCE, SO_SNDBUF, input_buffer_size);
    set_buffer(out->server.fd, SO_RCVBUFFORCE, SO_RCVBUF, input_buffer_size);
    set_buffer(out->server.fd, SO_SNDBUFFORCE, SO_SNDBUF, output_buffer_size);
    if (size > max_client_input) {
        size = max_client_input;
    }
    // Non-blocking, so a queue that fills up early truncates the input
    // instead of stalling the run, and the output is drained without
    // waiting.
    int flags = fcntl(out->client.fd, F_GETFL);
    fcntl(out->client.fd, F_SETFL, flags | O_NONBLOCK);
    size_t written = 0;
    while (written < size) {
        ssize_t n = write(out->client.fd, data + written, size - written);
        if (n <= 0) {
            break;
        }
        written += static_cast<size_t>(n);
    }
    shutdown(out->client.fd, SHUT_WR);
    return true;
}

void start_reading(Connection& connection, OutputReader* reader) {
    // Cleared, not replaced: a reader kept across inputs keeps its capacity.
    reader->output.bytes.clear();
    reader->output.total = 0;
    reader->output.cut = false;
    ReaderJob& job = reader_job();
    std::lock_guard<std::mutex> lock(job.mutex);
    job.fd = connection.client.fd;
    job.output = &reader->output;
    job.finished = false;
}

void finish_reading(Connection& connection, OutputReader* reader) {
    // The end of stream for the reading side: what is queued, then 0.
    connection.server.reset();
    bool finished = false;
    {
        ReaderJob& job = reader_job();
        std::unique_lock<std::mutex> lock(job.mutex);
        job.idle.wait(lock, [&job] { return !job.draining; });
        finished = job.finished;
        job.fd = -1;
        job.output = nullptr;
    }
    // The writer is gone, so no read waits: each returns data or the end.
    while (!finished) {
        finished = drain(connection.client.fd, &reader->output) == Drained::finished;
    }
    connection.client.reset();
}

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
        if (type == type_operation_response) {
            if (length != operation_response_size) fail("Operation Response is not 14 bytes");
            if (b.size() - at < operation_response_size) {
                if (output.cut) return packets;
                fail("output ends inside an Operation Response");
            }
            int code = le16(&b[at + 8]);
            if (code < first_response_code || code > last_response_code) {
                fail("response code outside 0x2000..0x3000 reached the client");
            }
            packets.push_back({type_operation_response, le32(&b[at + 10]), true});
            at += operation_response_size;
            continue;
        }
        if (type != type_start_data) fail("packet other than Start Data or Operation Response");
        if (length != start_data_size) fail("Start Data is not 20 bytes");
        if (b.size() - at < start_data_size + end_data_header_size) {
            if (output.cut) return packets;
            fail("output ends inside Start Data and End Data header");
        }
        uint32_t transaction = le32(&b[at + 8]);
        uint32_t total = le32(&b[at + 12]);
        if (le32(&b[at + 16]) != 0) fail("high half of a data total is not 0");
        at += start_data_size;
        if (le32(&b[at + 4]) != type_end_data) fail("Start Data not followed by End Data");
        if (le32(&b[at]) != total + end_data_header_size) fail("End Data length is not total + 12");
        if (le32(&b[at + 8]) != transaction) fail("End Data of another transaction");
        at += end_data_header_size;
        if (b.size() - at < total) {
            // A data-in phase that broke off: the session ended there.
            packets.push_back({type_start_data, transaction, false});
            return packets;
        }
        packets.push_back({type_start_data, transaction, true});
        at += total;
    }
}

}  // namespace fuzzing
