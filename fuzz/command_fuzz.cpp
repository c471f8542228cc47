// The command connection from its first byte, as the server thread serves
// it: the Init Command Request, the ack when it passes, then the whole
// client session (camera claimed, session reset, operation relay, camera
// released) against the virtual camera behind the test-only libusb.
//
// Input: the client's bytes, then a camera script (camera_script.h), then a
// 2-byte little-endian trailer: the script's length (low 15 bits) and
// whether the session before left the camera's pipe unsettled (top bit).
// After the script the camera answers every further command with an OK
// response block, so long client streams are relayed to their end. (The
// camera's PTP model is not used here: building one costs tens of
// milliseconds, which would slow the fuzzer a hundredfold.)
//
// Checks on every input: the verdict on the request matches its fields; a
// refused client gets no byte back; an admitted one gets the exact 48-byte
// ack and then well-formed operation-phase packets only; the camera is
// closed and released afterwards, and the USB library holds nothing.
#include <cstddef>
#include <cstdint>
#include <cstring>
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

constexpr int trailing_ok_responses = 32;
// The trailer: the script's length in the low 15 bits; the top bit says
// whether the session before left the camera's pipe unsettled.
constexpr uint32_t trailer_script_size_mask = 0x7FFF;
constexpr uint32_t trailer_unsettled_bit = 0x8000;
// Header, GUID, the name's code units from offset 24.
constexpr size_t name_offset = 24;

uint8_t input_byte(const uint8_t* data, size_t size, size_t at) { return at < size ? data[at] : 0; }

// The verdict read straight off the bytes: type 1, a length the server
// accepts, the admitted GUID and the low bytes of the first 14 code units.
int expected_verdict(const uint8_t* data, size_t size) {
    uint32_t length = size >= 4 ? fuzzing::le32(data) : 0;
    uint32_t type = size >= 8 ? fuzzing::le32(data + 4) : 0;
    int32_t signed_length = static_cast<int32_t>(length);
    if (type != ptpip_client::packet_init_command_request ||
        signed_length < net::init_command_min_length ||
        signed_length > net::init_command_max_length) {
        return 0;
    }
    for (int i = 0; i < net::client_guid_size; ++i) {
        if (input_byte(data, size, 8 + static_cast<size_t>(i)) != net::expected_client_guid[i]) {
            return 0;
        }
    }
    for (int i = 0; i < net::expected_client_name_length; ++i) {
        if (input_byte(data, size, name_offset + 2 * static_cast<size_t>(i)) !=
            static_cast<uint8_t>(net::expected_client_name[i])) {
            return 0;
        }
    }
    return 1;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    core::ignore_broken_pipe();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t input_size) {
    // Split off the trailer and the script; the client's bytes come first.
    size_t script_size = 0;
    bool unsettled = false;
    if (input_size >= 2) {
        const uint32_t trailer = fuzzing::le16(input + input_size - 2);
        unsettled = (trailer & trailer_unsettled_bit) != 0;
        script_size = trailer & trailer_script_size_mask;
        if (script_size > input_size - 2) script_size = input_size - 2;
    }
    const uint8_t* data = input;
    size_t size = input_size >= 2 ? input_size - 2 - script_size : input_size;

    // The verdict the server must reach, known before it runs.
    const size_t client_size = size < fuzzing::max_client_input ? size : fuzzing::max_client_input;
    const int admit = expected_verdict(data, client_size);

    // Built once, queued as copies: building each block anew cost more than
    // relaying it.
    static const std::vector<uint8_t> ok_block =
        vcam::container(vcam::container_response, ptp::rc_ok, 0, {});
    auto device = fuzzing::make_scripted_camera();
    if (admit) {
        fuzzing::Script script;
        fuzzing::load_camera_script(*device, data + size, script_size, &script);
        for (int i = 0; i < trailing_ok_responses; ++i) {
            vcam::push_container(*device, ok_block);
        }
    } else {
        // Most inputs are refused, and a refused client's session never
        // starts: its camera holds one reply only, so that any IN transfer
        // still completes and shows. (Loading the script for it cost more
        // than the rest of the input.) A server that admits such a client
        // anyway fails the verdict check below.
        vcam::push_container(*device, ok_block);
    }
    camera::PipeState pipe = fuzzing::pipe_as_left(unsettled);
    if (!vcam::attach_bus({device})) {
        fuzzing::fail("virtual bus could not be attached");
    }
    camera::start_usb();

    const fuzzing::Connection connection = fuzzing::connect_with_input(data, size);
    const int fd = connection.server;
    int accepted = net::read_init_command_request(fd);
    if (accepted) {
        uint8_t ack[net::init_command_ack_size];
        net::build_init_command_ack(ack);
        (void)core::write_all(fd, ack, net::init_command_ack_size);
        net::serve_session(fd, -1, &pipe);
    }
    // Kept across inputs, so its buffer is not grown anew each time.
    static fuzzing::Output output;
    fuzzing::finish_reading(connection, &output);

    if (accepted != admit) {
        fuzzing::fail("command request verdict differs from its fields");
    }
    if (!accepted) {
        if (output.total != 0) fuzzing::fail("a refused client was answered");
        if (!vcam::out_transfers(*device).empty() || vcam::in_transfer_count(*device) != 0) {
            fuzzing::fail("a refused client reached the camera");
        }
    } else {
        uint8_t ack[net::init_command_ack_size];
        net::build_init_command_ack(ack);
        if (output.bytes.size() < sizeof ack || memcmp(output.bytes.data(), ack, sizeof ack) != 0) {
            fuzzing::fail("admitted client did not get the 48-byte ack first");
        }
        fuzzing::check_operation_output(output, sizeof ack);
    }
    if (core::get_client_active() != 0) fuzzing::fail("client_active left set");
    if (vcam::open_count(*device) != 0 || vcam::claimed(*device, 0)) {
        fuzzing::fail("camera left open or claimed");
    }

    fuzzing::release_usb_checked();
    return 0;
}
