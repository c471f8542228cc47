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

constexpr uint32_t type_operation_request = 6;
constexpr uint32_t type_start_data = 9;
constexpr uint32_t type_data = 10;
constexpr uint32_t type_end_data = 12;
constexpr uint32_t data_phase_none = 1;
constexpr uint32_t data_phase_out = 2;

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
        {0x1002, {0x10}, {}},                  // OpenSession
        {0x1001, {}, {}},                      // GetDeviceInfo
        {0x1009, {1}, {}},                     // GetObject
        {0x100C, {0x00010001, 0}, info},       // SendObjectInfo
        {0x100D, {}, object},                  // SendObject
        {0x1009, {2}, {}},                     // GetObject
        {0x1004, {}, {}},                      // GetStorageIDs
        {0x1003, {}, {}},                      // CloseSession
    };
}

void put_packet(std::vector<uint8_t>& out, uint32_t type, const std::vector<uint8_t>& body) {
    put_le32(out, static_cast<uint32_t>(8 + body.size()));
    put_le32(out, type);
    out.insert(out.end(), body.begin(), body.end());
}

std::vector<uint8_t> client_stream(const std::vector<Op>& ops) {
    std::vector<uint8_t> out;
    uint32_t transaction = 1;
    for (const Op& op : ops) {
        std::vector<uint8_t> body;
        put_le32(body, op.upload.empty() ? data_phase_none : data_phase_out);
        put_le16(body, op.code);
        put_le32(body, transaction);
        for (uint32_t p : op.params) put_le32(body, p);
        put_packet(out, type_operation_request, body);
        if (!op.upload.empty()) {
            // Start Data, then a Data packet and an End Data with the rest.
            std::vector<uint8_t> start;
            put_le32(start, transaction);
            put_le32(start, static_cast<uint32_t>(op.upload.size()));
            put_le32(start, 0);
            put_packet(out, type_start_data, start);
            size_t half = op.upload.size() / 2;
            std::vector<uint8_t> first, last;
            put_le32(first, transaction);
            first.insert(first.end(), op.upload.begin(), op.upload.begin() + static_cast<long>(half));
            put_le32(last, transaction);
            last.insert(last.end(), op.upload.begin() + static_cast<long>(half), op.upload.end());
            put_packet(out, type_data, first);
            put_packet(out, type_end_data, last);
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
    out.push_back(usb_block(1, 0x1003, 0, {}));
    uint32_t transaction = 0;
    for (const Op& op : ops) {
        std::vector<uint8_t> params;
        bool open = op.code == 0x1002 && op.params.size() == 1;
        for (uint32_t p : op.params) put_le32(params, open ? 1 : p);
        out.push_back(usb_block(1, op.code, transaction, params));
        if (!op.upload.empty()) out.push_back(usb_block(2, op.code, transaction, op.upload));
        ++transaction;
    }
    return out;
}

const std::vector<Op> ops = session_ops();
const std::vector<uint8_t> stream = client_stream(ops);
const std::vector<std::vector<uint8_t>> all_out = expected_out(ops);

void check_client_view(const std::vector<fuzzing::ClientPacket>& packets) {
    uint32_t next = 1;  // the operation the client hears about next
    for (size_t i = 0; i < packets.size(); ++i) {
        const fuzzing::ClientPacket& p = packets[i];
        if (p.transaction != next) fuzzing::fail("client got another operation's transaction ID");
        if (p.type == type_start_data) {
            // A finished data phase is followed by its own response.
            if (p.complete && i + 1 < packets.size() && packets[i + 1].type == type_start_data) {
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
void check_camera_view(const std::vector<std::vector<uint8_t>>& recorded,
                       const std::set<int>& failed) {
    size_t r = 0;
    for (size_t e = 0; e < all_out.size() && r < recorded.size(); ++e) {
        if (failed.count(static_cast<int>(e))) continue;
        if (recorded[r] != all_out[e]) fuzzing::fail("camera got an unexpected OUT transfer");
        ++r;
    }
    if (r != recorded.size()) fuzzing::fail("camera got more OUT transfers than the session has");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    core::ignore_broken_pipe();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto device = vcam::make_device(vcam::still_image_layout(), vcam::Behaviour::scripted);
    fuzzing::Script script;
    fuzzing::load_camera_script(*device, data, size, &script);
    if (!vcam::attach_bus({device})) fuzzing::fail("virtual bus could not be attached");
    camera::start_usb();

    fuzzing::Connection connection;
    if (!fuzzing::connect_with_input(stream.data(), stream.size(), &connection)) {
        fuzzing::fail("socket pair");
    }
    // Kept across inputs, so its buffer is not grown anew each time.
    static fuzzing::OutputReader reader;
    fuzzing::start_reading(connection, &reader);
    net::serve_session(connection.server.fd);
    fuzzing::finish_reading(connection, &reader);

    check_client_view(fuzzing::check_operation_output(reader.output, 0));
    check_camera_view(vcam::out_transfers(*device), script.failed_out);
    if (core::get_client_active() != 0) fuzzing::fail("client_active left set");
    if (vcam::open_count(*device) != 0) fuzzing::fail("camera left open");

    fuzzing::release_usb_checked();
    return 0;
}
