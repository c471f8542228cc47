// A session with a box as the client application it admits: name
// resolution, both connections and handshakes, one operation at a time with
// its failure reported in words and as an exit code, and the session's end.
// Shared by the summary, the listing and the download.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "check/exit_codes.h"
#include "check/ptp_data.h"
#include "ptpip_client/ptpip_client.h"

namespace check {

// DeviceInfo, StorageInfo and ObjectInfo are a few KiB at most (strings of
// at most 255 code units, code arrays of what a camera supports): a camera
// that sends more is not believed.
constexpr size_t max_dataset_size = 1u << 20;
// A handle array is 4 bytes per object: this holds 4 million objects, far
// more than any memory card.
constexpr size_t max_handle_array_size = 16u << 20;

constexpr uint32_t unknown_size = 0xFFFFFFFF;  // ObjectCompressedSize of 4 GiB and more

struct Session {
    ptpip_client::Client client;
    std::string address;  // numeric
    int timeout_ms = 0;
    uint32_t next_transaction = 0;
};

// Where a data-in phase goes when it is not collected.
struct Sink {
    ptpip_client::DataSink sink;
    int failure = exit_ok;  // set (and reported) by the writer when it gives up
};

// One operation, answered OK; otherwise the failure is reported and its exit
// code returned. Data-in goes to sink when given, else into reply->data (at
// most max_collected bytes).
int operate(Session& s, uint16_t code, const std::vector<uint32_t>& params,
            ptpip_client::Reply* reply, size_t max_collected, Sink* sink = nullptr);

// Resolves address, makes both connections and opens the PTP session.
int open_session(const std::string& address, int timeout_ms, Session* s);
// Ends a session that was opened: CloseSession when rc is exit_ok (its
// failure is the result then), a best effort after a camera error (the
// connection is still sound), nothing after anything else.
int finish(Session& s, int rc);

// GetObjectHandles and GetObjectInfo, their datasets parsed; a malformed one
// is reported as exit_transfer_failed.
int object_handles(Session& s, uint32_t storage, std::vector<uint32_t>* handles);
int object_info(Session& s, uint32_t handle, ObjectInfo* info);

}  // namespace check
