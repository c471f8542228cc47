#include "core/stream.h"

#include <signal.h>
#include <unistd.h>

#include "core/codec.h"

namespace core {

int read_full(int fd, uint8_t* buffer, int n) {
    if (n <= 0) {
        return n;
    }
    int remaining = n;
    uint8_t* position = buffer;
    while (remaining > 0) {
        ssize_t got = read(fd, position, static_cast<size_t>(remaining));
        if (got <= 0) {
            return static_cast<int>(got);
        }
        remaining -= static_cast<int>(got);
        position += got;
    }
    return n;
}

int read_u16(int fd) {
    uint8_t field[2];
    if (read_full(fd, field, 2) != 2) {
        return 0;
    }
    return get_u16(field, nullptr);
}

int32_t read_u32(int fd) {
    uint8_t field[4];
    if (read_full(fd, field, 4) != 4) {
        return 0;
    }
    return get_u32(field, nullptr);
}

void skip_input(int fd, int n) {
    uint8_t scratch[stream_chunk_size];
    int remaining = n;
    while (remaining > 0) {
        int chunk = remaining < stream_chunk_size + 1 ? remaining : stream_chunk_size;
        if (read_full(fd, scratch, chunk) <= 0) {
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
