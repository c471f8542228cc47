// Shared pieces of the fuzz targets: a client connection stand-in whose
// input is known in advance, a reader of everything the server writes back,
// and the checks made on that output. Test-only code, never in the server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ptpip_client/ptpip_client.h"

namespace fuzzing {

// Largest client input written into a connection. The server side's receive
// queue is made large enough to hold it whole, so writing never blocks.
constexpr size_t max_client_input = 1 << 17;

// The client connection every input is served on: one socket pair kept for
// the whole run (making and closing one per input cost a twentieth of the
// camera targets' time). Both ends are non-blocking. The server meets the
// end of the client's input as a read that finds nothing, which it takes as
// it takes the end of stream (read_full's result is not above 0 either
// way), and its writes never wait: its send queue holds any session's
// output whole (the camera script and the input bound it to a few MiB).
struct Connection {
    int server;
    int client;
};
// Queues the client's bytes (input beyond max_client_input is dropped) on
// the kept connection, which finish_reading() left empty.
Connection connect_with_input(const uint8_t* data, size_t size);

// What the server wrote to the client: the first output_kept bytes, and
// the count of all.
constexpr size_t output_kept = 4 << 20;
struct Output {
    std::vector<uint8_t> bytes;  // the first output_kept bytes
    size_t total = 0;            // all bytes written
    bool cut = false;            // more than output_kept came: bytes after them are unknown
};
// After the session: reads everything the server wrote into output (cleared
// first; one kept across inputs keeps its capacity) and drops what the
// server left unread of the input, so the connection starts the next input
// empty. Fails the run when the server's send queue came near its limit,
// where a write could have come back short.
void finish_reading(const Connection& connection, Output* output);
// Drops what the server left unread of the input and returns its count.
size_t drop_unread_input(const Connection& connection);

// Walks the operation-phase packets the server wrote, from offset on, and
// aborts (a crash for the fuzzer) when they break the framing a client
// relies on: only Operation Responses of 14 bytes with a code from 0x2000 to
// 0x3000, and Start Data packets of 20 bytes, high half of the total 0, each
// followed at once by an End Data header of the same transaction whose
// length is the total plus 12 and by exactly that many payload bytes. The
// output may end inside a payload (a data-in phase that broke off), and
// anywhere once it was cut. Returns the packets seen, in order.
struct ClientPacket {
    uint32_t type;         // 7 Operation Response, 9 Start Data (with its End Data)
    uint32_t transaction;  // the client transaction ID it carries
    bool complete;         // Start Data: its whole payload followed
};
std::vector<ClientPacket> check_operation_output(const Output& output, size_t offset);

// Aborts with a message: an oracle failed.
[[noreturn]] void fail(const char* what);

// Appends n bytes at p to out with memcpy. Under this clang's ASan,
// vector::insert and std::copy of bytes become memmove, which the sanitizer
// runs through a plain loop of its own; memcpy is checked the same way and
// then runs as the C library's. Most of what the fuzz targets copy goes
// through here.
void append_bytes(std::vector<uint8_t>& out, const uint8_t* p, size_t n);

// Little-endian fields of test bytes, built explicitly.
uint32_t le32(const uint8_t* p);
uint16_t le16(const uint8_t* p);
void put_le16(std::vector<uint8_t>& out, uint32_t value);
void put_le32(std::vector<uint8_t>& out, uint32_t value);

}  // namespace fuzzing
