// Shared pieces of the fuzz targets: a client connection stand-in whose
// input is known in advance, a reader of everything the server writes back,
// and the checks made on that output. Test-only code, never in the server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ptpip_client/ptpip_client.h"

namespace fuzzing {

// One descriptor, owned; the PTP/IP client library's holder.
using Fd = ptpip_client::Fd;

// Largest client input written into a connection. The server side's receive
// queue is made large enough to hold it whole, so writing never blocks.
constexpr size_t max_client_input = 1 << 17;

// The server's end of a client connection. The client's bytes are queued on
// it in advance and the client's writing side is shut, so the server reads
// the input and then the end of stream: it never waits on a read.
struct Connection {
    Fd server;
    Fd client;
};
// False when the pair could not be made. Input beyond max_client_input is
// dropped.
bool connect_with_input(const uint8_t* data, size_t size, Connection* out);

// What the server wrote to the client. The server's send queue holds nearly
// every session's output whole and the rest is gathered by a thread of its
// own, so the server's writes never block for long. Past output_budget bytes
// reading stops and the receiving side is shut: the server's next write
// fails as if the client had gone, which bounds the cost of inputs that ask
// for large data-in phases over and over.
constexpr size_t output_budget = 4 << 20;
// Bytes kept for the checks; the rest are only counted.
constexpr size_t output_kept = output_budget;

struct Output {
    std::vector<uint8_t> bytes;  // the first output_kept bytes
    size_t total = 0;            // all bytes read
    bool cut = false;            // the budget ran out; bytes after it are unknown
};
struct OutputReader {
    Output output;
};
// Starts reading connection.client (its reading is left to one thread kept
// for the whole process, which drains it now and then). One reading at a
// time; the connection's client end must stay open until finish_reading
// returns. The reader may be kept across inputs: its output is cleared here.
void start_reading(Connection& connection, OutputReader* reader);
// Closes the server end (so that reading meets the end of stream), reads
// what is left and closes the client end.
void finish_reading(Connection& connection, OutputReader* reader);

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
