#include "relay/ptpip_packet.h"

#include <unistd.h>

#include <cstring>

#include "core/codec.h"

namespace relay {

namespace {

constexpr int data_header_size = start_data_size + end_data_header_size;  // 32

// An Operation Response carries at most the five response parameters PTP
// defines, 4 bytes each. Callers pass camera-derived lengths, so anything
// beyond that is refused rather than sized into a buffer.
constexpr int response_payload_limit = 5 * 4;

}  // namespace

int send_data_header(int fd, uint32_t transaction_id, uint32_t payload_length) {
    uint8_t packet[data_header_size];
    const uint32_t total = payload_length;
    int cursor = 0;
    // Start Data: the whole payload's length, high half always 0.
    core::put_u32(packet, &cursor, start_data_size);
    core::put_u32(packet, &cursor, packet_start_data);
    core::put_u32(packet, &cursor, transaction_id);
    core::put_u32(packet, &cursor, total);
    core::put_u32(packet, &cursor, 0);
    // End Data header: the payload the caller writes next is its body.
    core::put_u32(packet, &cursor, total + end_data_header_size);
    core::put_u32(packet, &cursor, packet_end_data);
    core::put_u32(packet, &cursor, transaction_id);
    // One write, never continued: a short write still counts as sent.
    return write(fd, packet, sizeof packet) > 0 ? 1 : 0;
}

int send_operation_response(int fd, uint32_t code, uint32_t transaction_id, const uint8_t* payload,
                            int payload_length) {
    if (payload_length < 0 || payload_length > response_payload_limit ||
        (payload_length > 0 && payload == nullptr)) {
        return 0;
    }
    uint8_t packet[operation_response_size + response_payload_limit];
    const int length = operation_response_size + payload_length;
    int cursor = 0;
    core::put_u32(packet, &cursor, static_cast<uint32_t>(length));
    core::put_u32(packet, &cursor, packet_operation_response);
    core::put_u16(packet, &cursor, code);
    core::put_u32(packet, &cursor, transaction_id);
    if (payload_length > 0) {
        memcpy(packet + operation_response_size, payload, static_cast<size_t>(payload_length));
    }
    return write(fd, packet, static_cast<size_t>(length)) > 0 ? 1 : 0;
}

}  // namespace relay
