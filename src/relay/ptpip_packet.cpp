#include "relay/ptpip_packet.h"

#include <unistd.h>

#include "core/codec.h"

namespace relay {

namespace {

constexpr int data_header_size = start_data_size + end_data_header_size;  // 32

// One write of a whole packet, never continued: 1 only when all of it went.
// A short write (a send time-out that struck mid-packet) leaves the client
// a broken packet, which is no better than none.
int write_packet(int fd, const uint8_t* packet, size_t size) {
    return write(fd, packet, size) == static_cast<ssize_t>(size) ? 1 : 0;
}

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
    return write_packet(fd, packet, sizeof packet);
}

int send_operation_response(int fd, uint32_t code, uint32_t transaction_id,
                            const uint32_t* parameters, int count) {
    // Callers pass counts taken from a camera's reply: anything beyond the
    // packet's room is refused rather than sized into it.
    if (count < 0 || count > max_response_parameters || (count > 0 && parameters == nullptr)) {
        return 0;
    }
    uint8_t packet[operation_response_size + max_response_parameters * response_parameter_size];
    const int length = operation_response_size + count * response_parameter_size;
    int cursor = 0;
    core::put_u32(packet, &cursor, static_cast<uint32_t>(length));
    core::put_u32(packet, &cursor, packet_operation_response);
    core::put_u16(packet, &cursor, code);
    core::put_u32(packet, &cursor, transaction_id);
    for (int i = 0; i < count; ++i) {
        core::put_u32(packet, &cursor, parameters[i]);
    }
    return write_packet(fd, packet, static_cast<size_t>(length));
}

}  // namespace relay
