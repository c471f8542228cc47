// Shared by the benchmarks: a clock, order statistics, PTP operations the benchmarks repeat, and the rows of the one
// printed table. Benchmarks report figures; nothing here asserts on time.
//
// Every figure is a ratio to a baseline measured in the same run, because
// these machines are shared and noisy: absolute times mean little.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ptp/ptp_codes.h"
#include "ptpip_client/ptpip_client.h"

namespace bench {

// ---- Bounds of the waits ----------------------------------------------------

// None is a speed goal: each is far above what its step takes and only keeps
// a failing run from hanging.
constexpr int operation_timeout_ms = 15000;  // one small operation
constexpr int transfer_timeout_ms = 60000;   // one reply carrying a large object
constexpr int direct_timeout_ms = 120000;    // a large object read from the camera directly
constexpr int server_appear_ms = 10000;      // the server's listener after its start
// The box binary runs emulated: its waits are this many times as long.
constexpr int emulated_wait_factor = 2;

// ---- Time and statistics --------------------------------------------------

int64_t now_ns();
double seconds_since(int64_t start_ns);
// Nearest-rank percentile (0..100) of the samples; 0 for none.
double percentile(std::vector<double> samples, double p);
double median(std::vector<double> samples);

// One side of a comparison: its name for a failure note, and one timed run of
// it (seconds; negative when the run failed), given the run's index.
struct Side {
    const char* name;
    std::function<double(int run)> time;
};
// Each side once per run, in turn, runs times over, so that a noisy moment of
// this shared machine hits every side alike. (*best)[i] is side i's shortest
// time. false, noted with the side and the run, as soon as a run fails.
bool best_interleaved(int runs, const std::vector<Side>& sides, std::vector<double>* best);

// ---- Network --------------------------------------------------------------

// A loopback TCP listener on an ephemeral port with TCP_NODELAY (inherited by
// accepted connections, as the server's listener does). *port gets the port.
ptpip_client::Fd loopback_listener(int* port);
// Accepts one connection, waiting at most timeout_ms.
ptpip_client::Fd accept_within(int listener, int timeout_ms);

// ---- PTP operations -------------------------------------------------------

// The codes are the shared list (ptp/ptp_codes.h).
using ptp::op_delete_object;
using ptp::op_get_object;
using ptp::op_get_object_handles;
using ptp::op_get_object_info;
using ptp::op_open_session;
using ptp::op_send_object;
using ptp::op_send_object_info;
using ptp::rc_ok;
constexpr uint32_t all_storages = 0xFFFFFFFF;

// The small operation of the latency and flatness runs: a command with one
// parameter whose answer is a bare 12-byte response block and no data
// phase. DeleteObject of a handle no camera holds leaves the camera as it was
// (it answers InvalidObjectHandle).
constexpr uint16_t small_operation = op_delete_object;
constexpr uint32_t absent_handle = 0x7FFFFFF0;

// Bytes of the big objects read and written (64 MiB).
constexpr size_t big_size = 64u * 1024 * 1024;
// Every bulk-in read of the server and of the direct USB client.
constexpr int usb_read_size = 16384;

// Round trips in microseconds of a loopback TCP echo of the small
// operation's sizes: the client writes the 22-byte Operation Request, the far
// side (a thread) reads it whole and writes 14 bytes, as many as an Operation
// Response. The first warm_up are left out; empty on failure.
std::vector<double> loopback_echo(int warm_up, int samples);

// The number after the last `name` in usb_direct's output (its lines read
// "seconds S cpu C"); -1 when there is none.
double figure_in(const std::string& output, const std::string& name);

// Counts data-in bytes and drops them.
struct CountingSink {
    uint64_t bytes = 0;
    ptpip_client::DataSink sink();
};

// One GetObject through a PTP/IP session that is already open, its data
// counted and dropped: what came back and how long it took.
struct Download {
    ptpip_client::Io io = ptpip_client::Io::closed;
    uint16_t code = 0;
    uint64_t bytes = 0;
    double seconds = -1;
    // The whole object of this size, answered OK.
    bool whole(uint64_t size) const;
};
Download get_object(int fd, uint32_t* next_tid, uint32_t handle, int timeout_ms);

// The handle of the first object whose ObjectInfo gives this size, through a
// PTP/IP session that is already open; 0 when there is none.
uint32_t find_object_of_size(int fd, uint32_t* next_tid, size_t size, int timeout_ms);

// ---- Uploads -------------------------------------------------------------------

// The storage of the virtual camera (vcam::ptp_storage_id), where uploads go.
constexpr uint32_t upload_storage = 0x00010001;
// Payload bytes of one piece of a data-out phase on the camera's pipe: the
// server's own (camera::bulk_send_piece_size), for the direct side.
constexpr int usb_send_piece_size = 256 * 1024;

// The bytes of every upload the benchmarks make, from payload offset offset
// on: each made from its position, so that both sides of a comparison send
// the same bytes and a check can make them again.
void upload_bytes(uint64_t offset, uint8_t* out, size_t count);

// An ObjectInfo dataset as a client sends it with SendObjectInfo: a JPEG
// of size bytes named name (ASCII), all else zero.
std::vector<uint8_t> upload_object_info(const std::string& name, uint32_t size);

// SendObjectInfo then SendObject of size bytes of upload_bytes() through a
// PTP/IP session that is already open: the Data packets (of
// ptpip_client::data_out_piece payload bytes, an End Data last) made as they
// are written, never held whole, or taken from prepared (size bytes) when
// given. seconds: SendObject's, from its request to its response.
struct Upload {
    bool ok = false;
    double seconds = -1;
};
Upload send_object(int fd, uint32_t* next_tid, const std::string& name, uint64_t size,
                   int timeout_ms, const uint8_t* prepared = nullptr);

// ---- The table --------------------------------------------------------------

// One line of the table. ratio < 0 prints as "-"; met: 1 met, 0 not met,
// -1 a figure reported without a goal.
struct Row {
    std::string benchmark;
    std::string figure;
    std::string baseline;
    double ratio = -1;
    std::string goal;
    int met = -1;
};
// Printed on stdout as a Markdown table row, at once (the script collects
// the rows of every benchmark under one header).
void print_row(const Row& row);
// printf into a std::string.
std::string text(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Progress and diagnostics go to stderr, never into the table.
void note(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace bench
