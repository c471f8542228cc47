// Builders for PTP/IP packets and USB PTP containers as bytes, little-endian
// whatever the host, for the relay's tests. Each packet is built from its
// fields explicitly so that expectations never depend on the code under test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace relay_test {

using Bytes = std::vector<uint8_t>;

// Field values as a client writes them.
constexpr uint32_t no_data_phase = 1;  // also a data-in phase
constexpr uint32_t data_out_phase = 2;
constexpr uint32_t type_operation_request = 6;
constexpr uint32_t type_operation_response = 7;
constexpr uint32_t type_start_data = 9;
constexpr uint32_t type_data = 10;
constexpr uint32_t type_end_data = 12;

inline void append_u16(Bytes& bytes, uint32_t value) {
    bytes.push_back(static_cast<uint8_t>(value));
    bytes.push_back(static_cast<uint8_t>(value >> 8));
}

inline void append_u32(Bytes& bytes, uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) {
        bytes.push_back(static_cast<uint8_t>(value >> shift));
    }
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// n bytes that differ from their neighbours, so that misplaced or reordered
// bytes show.
inline Bytes pattern(size_t n, uint8_t seed) {
    Bytes bytes(n);
    for (size_t i = 0; i < n; ++i) {
        bytes[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    }
    return bytes;
}

// ---- Client to server --------------------------------------------------------

// Any packet: length field as given (it need not match), type, then rest.
inline Bytes packet(uint32_t length, uint32_t type, const Bytes& rest = {}) {
    Bytes bytes;
    append_u32(bytes, length);
    append_u32(bytes, type);
    bytes.insert(bytes.end(), rest.begin(), rest.end());
    return bytes;
}

// Operation Request with an explicit length field, followed by rest (the
// parameters and trailing bytes as the test wants them on the wire).
inline Bytes request_with_length(uint32_t length, uint32_t data_phase, uint16_t code,
                                 uint32_t transaction_id, const Bytes& rest = {}) {
    Bytes body;
    append_u32(body, data_phase);
    append_u16(body, code);
    append_u32(body, transaction_id);
    body.insert(body.end(), rest.begin(), rest.end());
    return packet(length, type_operation_request, body);
}

// Operation Request of length 18 + 4 * parameters.
inline Bytes request(uint32_t data_phase, uint16_t code, uint32_t transaction_id,
                     const std::vector<uint32_t>& parameters = {}) {
    Bytes rest;
    for (uint32_t p : parameters) {
        append_u32(rest, p);
    }
    return request_with_length(static_cast<uint32_t>(18 + 4 * parameters.size()), data_phase, code,
                               transaction_id, rest);
}

// Start Data: length (20 unless given; longer ones carry filler), type 9,
// transaction ID, total low half, total high half.
inline Bytes start_data(uint32_t transaction_id, uint64_t total, uint32_t length = 20) {
    Bytes rest;
    append_u32(rest, transaction_id);
    append_u32(rest, static_cast<uint32_t>(total));
    append_u32(rest, static_cast<uint32_t>(total >> 32));
    for (uint32_t i = 20; i < length; ++i) {
        rest.push_back(0xEE);
    }
    return packet(length, type_start_data, rest);
}

// Data (type 10) or End Data (type 12), or any type the test wants in a data
// phase: length 12 + payload.
inline Bytes data_packet(uint32_t type, uint32_t transaction_id, const Bytes& payload) {
    // Sized up front: g++ 12 misreads the growth of a 4-byte vector by an
    // insert as an overflow (-Wstringop-overflow) once this is inlined.
    Bytes rest;
    rest.reserve(4 + payload.size());
    append_u32(rest, transaction_id);
    rest.insert(rest.end(), payload.begin(), payload.end());
    return packet(static_cast<uint32_t>(12 + payload.size()), type, rest);
}

// ---- Server to client (expectations) -------------------------------------------

// Operation Response: 14 bytes, and 4 more for each response parameter.
inline Bytes operation_response(uint16_t code, uint32_t transaction_id,
                                const std::vector<uint32_t>& parameters = {}) {
    Bytes bytes;
    append_u32(bytes, static_cast<uint32_t>(14 + 4 * parameters.size()));
    append_u32(bytes, type_operation_response);
    append_u16(bytes, code);
    append_u32(bytes, transaction_id);
    for (uint32_t p : parameters) {
        append_u32(bytes, p);
    }
    return bytes;
}

// Start Data (20 bytes) and End Data header (12 bytes) of a data-in phase.
inline Bytes data_header(uint32_t transaction_id, uint32_t total) {
    Bytes bytes;
    append_u32(bytes, 20);
    append_u32(bytes, type_start_data);
    append_u32(bytes, transaction_id);
    append_u32(bytes, total);
    append_u32(bytes, 0);
    append_u32(bytes, total + 12);
    append_u32(bytes, type_end_data);
    append_u32(bytes, transaction_id);
    return bytes;
}

// ---- USB containers -----------------------------------------------------------------

// 12-byte container header with any length field.
inline Bytes container_header(uint32_t length, uint16_t type, uint16_t code,
                              uint32_t transaction_id) {
    Bytes bytes;
    append_u32(bytes, length);
    append_u16(bytes, type);
    append_u16(bytes, code);
    append_u32(bytes, transaction_id);
    return bytes;
}

// A container of this type whose payload is its 32-bit parameters.
inline Bytes parameter_block(uint16_t type, uint16_t code, uint32_t transaction_id,
                             const std::vector<uint32_t>& parameters) {
    Bytes bytes = container_header(static_cast<uint32_t>(12 + 4 * parameters.size()), type, code,
                                   transaction_id);
    for (uint32_t p : parameters) {
        append_u32(bytes, p);
    }
    return bytes;
}

inline Bytes command_block(uint16_t code, uint32_t transaction_id,
                           const std::vector<uint32_t>& parameters = {}) {
    return parameter_block(1, code, transaction_id, parameters);
}

inline Bytes data_block(uint16_t code, uint32_t transaction_id, const Bytes& payload) {
    return cat(
        {container_header(static_cast<uint32_t>(12 + payload.size()), 2, code, transaction_id),
         payload});
}

inline Bytes response_block(uint16_t code, uint32_t transaction_id,
                            const std::vector<uint32_t>& parameters = {}) {
    return parameter_block(3, code, transaction_id, parameters);
}

}  // namespace relay_test
