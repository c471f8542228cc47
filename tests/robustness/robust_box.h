// The shipped server under vcam-serve (the virtual PTP camera through the
// real libusb and umockdev) inside the test's own namespaces, with what the
// robustness tests need around it: the server's own pid and figures, a
// reference client session that can be cut at any byte, and the check that
// the server is back to normal after a case.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "box_fixture.h"
#include "ptpip_client/ptpip_client.h"

namespace robust {

// ---- The reference session ------------------------------------------------------

// The extra object vcam-serve adds (--object), fetched by GetObject, and
// the upload sent by SendObject. The object's data block is the first
// receive and then four pieces, three of them in flight at once, so that
// every fault meets pieces in flight.
constexpr size_t download_size = 900000;
constexpr uint32_t download_handle = 5;  // after the model's four objects
constexpr size_t upload_size = 51200;

// One thing the client sends, and what it then waits for.
struct Step {
    enum class Connection { command, event };
    enum class Expect { nothing, command_ack, event_ack, reply };
    std::string name;
    Connection connection = Connection::command;
    std::vector<uint8_t> bytes;  // one whole packet
    Expect expect = Expect::nothing;
    // Expect::reply: the Operation Response and data-in the session needs.
    uint32_t transaction = 0;
    bool data_in = false;
    std::vector<uint8_t> data;  // data-in bytes expected (when data_in)
};

// Handshake (Init Command Request, Init Event Request), OpenSession,
// GetDeviceInfo, GetObject of download_size bytes, SendObjectInfo and
// SendObject of upload_size bytes (each a request, Start Data, Data packets
// and End Data), CloseSession. Every reply is checked byte for byte.
std::vector<Step> reference_session();
// Bulk IN requests a container of n bytes takes: the first receive of 16384
// bytes, then pieces of at most 256 KiB for the rest, then the zero-length
// packet when the rest ends on a whole packet (a container that fills the
// first receive exactly is followed by one too).
int container_in_requests(size_t n);
// Bytes of the Init Command Request for an identity (the rest unchanged).
std::vector<Step> reference_session_as(const ptpip_client::Identity& identity);

// Where a client breaks off. Packet boundaries are offset 0 of a step.
struct Cut {
    enum class Kind {
        none,          // the whole session
        hang_up,       // sends step's first `offset` bytes, then closes both connections
        silent,        // sends them, then sends nothing more, keeping both open
        stop_reading,  // sends step whole, reads `offset` bytes of its reply, then closes
        stall_reading, // sends step whole, reads `offset` bytes, then stops reading (open)
    };
    Kind kind = Kind::none;
    size_t step = 0;
    size_t offset = 0;
};

struct Outcome {
    bool completed = false;    // every step sent and every reply as expected
    bool wrong_reply = false;  // a reply arrived that is not the expected one
    size_t failed_step = 0;    // where it stopped (the step count when completed)
    std::string detail;        // what happened, for messages
};

// The connections of a client that went silent, kept open by the caller.
struct Held {
    ptpip_client::Fd command;
    ptpip_client::Fd event;
};

// Runs the session from the client namespace (the caller's), each wait
// bounded by timeout_ms. For silent and stall_reading cuts the connections
// are handed to *held (still open) when given, else closed.
Outcome run_session(const std::vector<Step>& steps, const Cut& cut, int timeout_ms,
                    Held* held = nullptr);

// ---- The server under test ------------------------------------------------------

// Counts of one reference session on the camera: bulk IN requests and OUT
// transfers when nothing fails (the fault indexes of a case follow them).
struct SessionTransfers {
    int in;   // bulk IN transfers that bring bytes
    int out;
    // Bulk IN requests of the first session after start-up: its reset also
    // waits once for the pipe to stay silent, a request that times out.
    int in_requests_first;
};
SessionTransfers reference_transfers();

class RobustBox : public systest::BoxTest {
protected:
    void TearDown() override;

    // vcam-serve with the camera (and options, e.g. {"--fault", "in:20:io"}),
    // the server under it; returns once the listener is there.
    void start_camera_server(const std::vector<std::string>& options = {});
    pid_t server_pid() const { return server_pid_; }
    bool server_alive();
    // vcam-serve switches the camera off and on (SIGUSR1).
    void power_cycle_camera();

    // The server's descriptors while idle: counted until two samples in a
    // row agree with the count given (or, with -1, with each other), within
    // bound_ms. Returns the count seen last.
    int settle_fds(int expected, int bound_ms);
    // The server's descriptors, resident memory and descriptor targets now,
    // as the box's kernel shows them (rig.h); -1 (or nothing) when gone.
    int server_fds();
    long server_rss_kib();
    std::vector<std::string> server_fd_targets();

    // A reference session that must succeed, retried (a bounded number of
    // times) only when the connect itself lands on a listener being rebuilt.
    ::testing::AssertionResult serve_reference_session();

    // Both handshakes as the admitted client, tried again (a bounded number
    // of times) when the connection lands on a listener being rebuilt.
    ::testing::AssertionResult connect_admitted(ptpip_client::Client* client);

    // Baseline after a first normal session: descriptors and resident size.
    void take_baseline();
    // After a case: alive, descriptors back to the baseline, the next client
    // served normally, resident memory within rss_allowance_kib.
    ::testing::AssertionResult back_to_normal(int settle_bound_ms);

    // Resident memory a case may leave behind: allocator caches and stacks
    // touched, far below any buffer sized from what a client announced.
    static constexpr long rss_allowance_kib = 1024;

    systest::Process* camera_ = nullptr;
    pid_t server_pid_ = -1;
    int baseline_fds_ = -1;
    long baseline_rss_kib_ = -1;
};

}  // namespace robust
