// Blocking byte-stream helpers over a connected socket. They keep no state,
// never allocate and take no locks; one descriptor must not be used by two
// threads at once. A receive time-out set by the socket's owner shows as a
// failed read.
#pragma once

#include <cstdint>

namespace core {

// Largest single read or write request made by skip_input and write_all.
constexpr int stream_chunk_size = 16384;

// Milliseconds of the monotonic clock (never set back, unlike the time of
// day): the clock of every deadline below.
int64_t monotonic_ms();
// A deadline of no_deadline leaves every wait to the socket's own receive
// time-out. Any other value is a point on monotonic_ms(): no read starts to
// wait after it, and each wait lasts at most until it, so a peer that
// trickles its bytes cannot stretch a whole field (or a whole exchange made
// of several reads) past it. Reaching it is a failed read.
constexpr int64_t no_deadline = 0;

// n when all n bytes were read (and n itself, without reading, when n <= 0);
// 0 when the peer closed first; negative when a read failed or timed out.
// Bytes read before a failure stay in the buffer but are not counted.
int read_full(int fd, uint8_t* buffer, int n, int64_t deadline_ms = no_deadline);
// The next 2 or 4 bytes, little-endian, in *value: true when all came;
// false, with *value 0, when they could not all be read.
bool read_u16(int fd, uint16_t* value, int64_t deadline_ms = no_deadline);
bool read_u32(int fd, uint32_t* value, int64_t deadline_ms = no_deadline);
// Discards up to n bytes; stops silently when the stream ends or fails.
void skip_input(int fd, int n, int64_t deadline_ms = no_deadline);
// 1 once all n bytes are written (at once for n <= 0); 0 as soon as a write
// fails or writes nothing. A closed peer is such a failure, never a signal.
int write_all(int fd, const uint8_t* data, int n);

// Makes a write to a connection whose peer has gone fail with EPIPE instead
// of ending the process. Called once at start-up, before any thread exists.
void ignore_broken_pipe();

}  // namespace core
