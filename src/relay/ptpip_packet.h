// PTP/IP packet header, packet types, and the two writers of the operation
// phase. Each writer builds its packet completely and sends it in one write.
#pragma once

#include <cstdint>

namespace relay {

constexpr int ptpip_header_size = 8;  // length u32, type u32

constexpr int32_t packet_init_command_request = 1;
constexpr int32_t packet_init_command_ack = 2;
constexpr int32_t packet_init_event_request = 3;
constexpr int32_t packet_init_event_ack = 4;
constexpr int32_t packet_operation_request = 6;
constexpr int32_t packet_operation_response = 7;
constexpr int32_t packet_start_data = 9;
constexpr int32_t packet_data = 10;
constexpr int32_t packet_end_data = 12;

constexpr int start_data_size = 20;
constexpr int end_data_header_size = 12;
constexpr int operation_response_size = 14;  // without response parameters
// An Operation Response carries at most the five response parameters PTP
// defines, 4 bytes each, as a camera's response block does.
constexpr int max_response_parameters = 5;
constexpr int response_parameter_size = 4;

// Start Data (64-bit total = payload_length) and the header of an End Data
// packet that will carry the whole payload (length payload_length + 12), in
// one 32-byte write. payload_length is at most 2^32 - 13, so that the End
// Data length still fits its 32-bit field. 1 when the write took all 32
// bytes; a short write counts as a failed one.
int send_data_header(int fd, uint32_t transaction_id, uint32_t payload_length);
// Operation Response with the low 16 bits of code, followed by count response
// parameters (length 14 + 4 * count); parameters may be null when count is 0.
// 1 when the one write took the whole packet; a short write counts as a
// failed one. A count above max_response_parameters, or a negative one, is
// refused: nothing is written and the result is 0.
int send_operation_response(int fd, uint32_t code, uint32_t transaction_id,
                            const uint32_t* parameters, int count);

}  // namespace relay
