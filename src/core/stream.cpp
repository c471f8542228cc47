#include "core/stream.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include "core/codec.h"

namespace core {

namespace {

// Longest single poll: keeps the millisecond count within an int whatever
// the deadline's distance.
constexpr int64_t max_poll_ms = 60000;

// 1 once fd has bytes, an end of stream or an error to report, so that the
// next read returns at once; 0 when the deadline comes first. Each poll
// waits at most until the deadline, so the loop ends by it.
int wait_readable(int fd, int64_t deadline_ms) {
    for (;;) {
        int64_t left = deadline_ms - monotonic_ms();
        if (left <= 0) {
            return 0;
        }
        pollfd p{fd, POLLIN, 0};
        int ready = poll(&p, 1, static_cast<int>(left < max_poll_ms ? left : max_poll_ms));
        if (ready > 0) {
            return 1;
        }
        if (ready < 0 && errno != EINTR) {
            return 1;  // the read reports the descriptor's fault itself
        }
    }
}

}  // namespace

int64_t monotonic_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

int read_full(int fd, uint8_t* buffer, int n, int64_t deadline_ms) {
    if (n <= 0) {
        return n;
    }
    int remaining = n;
    uint8_t* position = buffer;
    while (remaining > 0) {
        if (deadline_ms != no_deadline && !wait_readable(fd, deadline_ms)) {
            errno = ETIMEDOUT;
            return -1;
        }
        ssize_t got = read(fd, position, static_cast<size_t>(remaining));
        if (got <= 0) {
            return static_cast<int>(got);
        }
        remaining -= static_cast<int>(got);
        position += got;
    }
    return n;
}

bool read_u16(int fd, uint16_t* value, int64_t deadline_ms) {
    uint8_t field[2];
    *value = 0;
    if (read_full(fd, field, 2, deadline_ms) != 2) {
        return false;
    }
    *value = static_cast<uint16_t>(get_u16(field, nullptr));
    return true;
}

bool read_u32(int fd, uint32_t* value, int64_t deadline_ms) {
    uint8_t field[4];
    *value = 0;
    if (read_full(fd, field, 4, deadline_ms) != 4) {
        return false;
    }
    *value = get_u32(field, nullptr);
    return true;
}

void skip_input(int fd, int n, int64_t deadline_ms) {
    uint8_t scratch[stream_chunk_size];
    int remaining = n;
    while (remaining > 0) {
        int chunk = remaining < stream_chunk_size + 1 ? remaining : stream_chunk_size;
        if (read_full(fd, scratch, chunk, deadline_ms) <= 0) {
            return;
        }
        remaining -= chunk;
    }
}

int write_all(int fd, const uint8_t* data, int n) {
    int remaining = n;
    const uint8_t* position = data;
    while (remaining > 0) {
        int chunk = remaining < stream_chunk_size + 1 ? remaining : stream_chunk_size;
        ssize_t wrote = write(fd, position, static_cast<size_t>(chunk));
        if (wrote <= 0) {
            return 0;
        }
        remaining -= static_cast<int>(wrote);
        position += wrote;
    }
    return 1;
}

void ignore_broken_pipe() { signal(SIGPIPE, SIG_IGN); }

}  // namespace core
