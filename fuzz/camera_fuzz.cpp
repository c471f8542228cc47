// The camera's side: a fixed client session (OpenSession, two data-in
// operations, two uploads, another data-in, a plain operation, CloseSession)
// against a camera whose every reply comes from the fuzz input
// (camera_script.h): arbitrary containers, transfer splits, zero-length
// packets, lying lengths, failed IN and OUT transfers.
//
// Checks on every input: what the client receives is well-formed, and is,
// operation by operation, the fixed session's own transaction IDs in order,
// each data phase followed by its response unless the session ended there;
// what reaches the camera is exactly the expected command and data blocks
// (renumbered from 0 after the session reset), less the ones told to fail,
// and nothing once the session has ended; the camera is released and the
// USB library holds nothing afterwards.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "camera/camera_link.h"
#include "camera_script.h"
#include "core/client_flag.h"
#include "core/stream.h"
#include "fake_libusb/fake_libusb.h"
#include "fuzz_support.h"
#include "net/ptpip_server.h"
#include "test_hooks.h"
#include "vcam/bus.h"
#include "vcam/vcam.h"

namespace {

using fuzzing::put_le16;
using fuzzing::put_le32;
using ptpip_client::data_phase_none;
using ptpip_client::data_phase_out;

struct Op {
    uint16_t code;
    std::vector<uint32_t> params;
    std::vector<uint8_t> upload;  // data-out payload, when not empty
};

// The fixed session; client transaction IDs are 1, 2, ... in this order.
std::vector<Op> session_ops() {
    std::vector<uint8_t> info(88);
    for (size_t i = 0; i < info.size(); ++i) info[i] = static_cast<uint8_t>(i);
    std::vector<uint8_t> object(1000);
    for (size_t i = 0; i < object.size(); ++i) object[i] = static_cast<uint8_t>(i * 7 + 3);
    return {
        {ptp::op_open_session, {0x10}, {}},
        {ptp::op_get_device_info, {}, {}},
        {ptp::op_get_object, {1}, {}},
        {ptp::op_send_object_info, {vcam::ptp_storage_id, 0}, info},
        {ptp::op_send_object, {}, object},
        {ptp::op_get_object, {2}, {}},
        {ptp::op_get_storage_ids, {}, {}},
        {ptp::op_close_session, {}, {}},
    };
}

// Appends bytes to out.
void append(std::vector<uint8_t>& out, const std::vector<uint8_t>& bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

std::vector<uint8_t> client_stream(const std::vector<Op>& ops) {
    std::vector<uint8_t> out;
    uint32_t transaction = 1;
    for (const Op& op : ops) {
        append(out,
               ptpip_client::operation_request(op.upload.empty() ? data_phase_none : data_phase_out,
                                               op.code, transaction, op.params));
        if (!op.upload.empty()) {
            // Start Data, then a Data packet and an End Data with the rest.
            std::vector<uint8_t> start;
            put_le32(start, transaction);
            put_le32(start, static_cast<uint32_t>(op.upload.size()));
            put_le32(start, 0);
            append(out, ptpip_client::packet(ptpip_client::packet_start_data, start));
            const auto half = op.upload.begin() + static_cast<long>(op.upload.size() / 2);
            std::vector<uint8_t> first, last;
            put_le32(first, transaction);
            first.insert(first.end(), op.upload.begin(), half);
            put_le32(last, transaction);
            last.insert(last.end(), half, op.upload.end());
            append(out, ptpip_client::packet(ptpip_client::packet_data, first));
            append(out, ptpip_client::packet(ptpip_client::packet_end_data, last));
        }
        ++transaction;
    }
    return out;
}

std::vector<uint8_t> usb_block(uint16_t type, uint16_t code, uint32_t transaction,
                               const std::vector<uint8_t>& body) {
    std::vector<uint8_t> out;
    put_le32(out, static_cast<uint32_t>(12 + body.size()));
    put_le16(out, type);
    put_le16(out, code);
    put_le32(out, transaction);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// Every OUT transfer of the session in order, if none fails: the reset's
// CloseSession (transaction 0), then each operation's command block and data
// block. OpenSession carries session ID 1 and restarts the numbering at 0.
std::vector<std::vector<uint8_t>> expected_out(const std::vector<Op>& ops) {
    std::vector<std::vector<uint8_t>> out;
    out.push_back(usb_block(vcam::container_command, ptp::op_close_session, 0, {}));
    uint32_t transaction = 0;
    for (const Op& op : ops) {
        std::vector<uint8_t> params;
        bool open = op.code == ptp::op_open_session && op.params.size() == 1;
        for (uint32_t p : op.params) put_le32(params, open ? 1 : p);
        out.push_back(usb_block(vcam::container_command, op.code, transaction, params));
        if (!op.upload.empty()) {
            out.push_back(usb_block(vcam::container_data, op.code, transaction, op.upload));
        }
        ++transaction;
    }
    return out;
}

const std::vector<Op> ops = session_ops();
const std::vector<uint8_t> stream = client_stream(ops);
const std::vector<std::vector<uint8_t>> all_out = expected_out(ops);

// A CloseSession command block, whatever its transaction ID.
bool is_close_session(const std::vector<uint8_t>& transfer) {
    const std::vector<uint8_t> close = usb_block(vcam::container_command, ptp::op_close_session, 0, {});
    return transfer.size() == close.size() &&
           std::equal(close.begin(), close.begin() + 8, transfer.begin());
}

void check_client_view(const std::vector<fuzzing::ClientPacket>& packets) {
    uint32_t next = 1;  // the operation the client hears about next
    for (size_t i = 0; i < packets.size(); ++i) {
        const fuzzing::ClientPacket& p = packets[i];
        if (p.transaction != next) fuzzing::fail("client got another operation's transaction ID");
        if (p.type == ptpip_client::packet_start_data) {
            // A finished data phase is followed by its own response.
            if (p.complete && i + 1 < packets.size() &&
                packets[i + 1].type == ptpip_client::packet_start_data) {
                fuzzing::fail("two data phases for one operation");
            }
            continue;
        }
        ++next;
    }
    if (next - 1 > ops.size()) fuzzing::fail("more responses than operations");
}

// The recorded OUT transfers are the expected ones in order, those told to
// fail left out, and stop somewhere: nothing is sent out of order or twice.
// Whether recorded (the OUT transfers that succeeded) is what the session
// sends when its reset took reset_transfers OUT transfers (the CloseSession,
// and the CloseSessions it sends again after a refused one or a Device
// Reset), failed ones included, and the operations' transfers follow as
// all_out has them from its second entry on, those in failed missing.
bool matches(const std::vector<std::vector<uint8_t>>& recorded, const std::set<int>& failed,
             size_t reset_transfers) {
    size_t r = 0;
    for (size_t e = 0; e < reset_transfers; ++e) {
        if (failed.count(static_cast<int>(e))) continue;
        if (r == recorded.size()) return true;  // the session ended inside its reset
        if (!is_close_session(recorded[r])) return false;
        ++r;
    }
    for (size_t j = 1; j < all_out.size() && r < recorded.size(); ++j) {
        const size_t e = reset_transfers + j - 1;
        if (failed.count(static_cast<int>(e))) continue;
        if (recorded[r] != all_out[j]) return false;
        ++r;
    }
    return r == recorded.size();
}

// The reset sends its CloseSession once, and at most twice more: after a
// refused one (the camera's transaction cancelled), and after the Device
// Reset of a camera that would not fall silent.
constexpr size_t most_reset_transfers = 4;

void check_camera_view(const std::vector<std::vector<uint8_t>>& recorded,
                       const std::set<int>& failed) {
    for (size_t reset_transfers = 1; reset_transfers <= most_reset_transfers; ++reset_transfers) {
        if (matches(recorded, failed, reset_transfers)) return;
    }
    fuzzing::fail("camera got an unexpected OUT transfer, or more than the session has");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    core::ignore_broken_pipe();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto device = fuzzing::make_scripted_camera();
    camera::PipeState pipe = fuzzing::pipe_as_left(size > 0 && (data[0] & 1) != 0);
    fuzzing::Script script;
    if (size > 0) fuzzing::load_camera_script(*device, data + 1, size - 1, &script);
    if (!vcam::attach_bus({device})) fuzzing::fail("virtual bus could not be attached");
    camera::start_usb();

    const fuzzing::Connection connection =
        fuzzing::connect_with_input(stream.data(), stream.size());
    net::serve_session(connection.server, -1, &pipe);
    // Kept across inputs, so its buffer is not grown anew each time.
    static fuzzing::Output output;
    fuzzing::finish_reading(connection, &output);

    check_client_view(fuzzing::check_operation_output(output, 0));
    check_camera_view(vcam::out_transfers(*device), script.failed_out);
    if (core::get_client_active() != 0) fuzzing::fail("client_active left set");
    if (vcam::open_count(*device) != 0) fuzzing::fail("camera left open");

    fuzzing::release_usb_checked();
    return 0;
}
