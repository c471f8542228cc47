// The event connection's handshake from its first byte: whatever a client
// sends, the reader decides exactly as the request's fields say and consumes
// exactly the announced request (or everything, when the stream ends first).
#include <cstddef>
#include <cstdint>

#include "core/stream.h"
#include "fuzz_support.h"
#include "net/ptpip_server.h"

namespace {

constexpr size_t event_request_fixed_size = 12;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    core::ignore_broken_pipe();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fuzzing::Connection connection = fuzzing::connect_with_input(data, size);
    if (size > fuzzing::max_client_input) {
        size = fuzzing::max_client_input;
    }
    int accepted = net::read_init_event_request(connection.server);

    // The same decision, taken from the bytes directly. A field cut short by
    // the end of the stream reads as 0.
    uint32_t length = size >= 4 ? fuzzing::le32(data) : 0;
    uint32_t type = size >= 8 ? fuzzing::le32(data + 4) : 0;
    uint32_t number = size >= 12 ? fuzzing::le32(data + 8) : 0;
    // Signed, as the reader takes it: 2^31 and above discard nothing.
    int32_t signed_length = static_cast<int32_t>(length);
    // Longer than the bound: refused after the fixed fields, nothing skipped.
    bool too_long = signed_length > net::init_event_max_length;
    int expected = !too_long && type == ptpip_client::packet_init_event_request &&
                   number == net::ptpip_connection_number;
    if (accepted != expected) {
        fuzzing::fail("event request verdict differs from its fields");
    }
    size_t announced = event_request_fixed_size;
    if (!too_long && signed_length > static_cast<int32_t>(event_request_fixed_size)) {
        announced = static_cast<size_t>(signed_length);
    }
    size_t consumed = size < announced ? size : announced;
    if (fuzzing::drop_unread_input(connection) != size - consumed) {
        fuzzing::fail("event request reader consumed other than the announced length");
    }
    return 0;
}
