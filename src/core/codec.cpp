/*
 * Builds and splits fields byte by byte with shifts, so neither host byte order nor buffer
 * alignment matters.
 */
#include "core/codec.h"

namespace core {

namespace {

// Returns the offset from before the advance: widths 4 then 2 from 0 give 0 and 4, leaving 6.
int take(int* cursor, int width) {
    if (cursor == nullptr) {
        return 0;
    }
    int offset = *cursor;
    *cursor += width;
    return offset;
}

}  // namespace

int get_u16(const uint8_t* buffer, int* cursor) {
    const uint8_t* p = buffer + take(cursor, 2);
    return p[0] | (p[1] << 8);
}

uint32_t get_u32(const uint8_t* buffer, int* cursor) {
    const uint8_t* p = buffer + take(cursor, 4);
    // Widened before shifting: a top byte of 0x80 or more, as int, would reach the sign bit.
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) |
           (uint32_t{p[3]} << 24);
}

void put_u16(uint8_t* buffer, int* cursor, uint32_t value) {
    uint8_t* p = buffer + take(cursor, 2);
    // The cast drops higher bits: 0x1234 is stored as 0x34, 0x12.
    p[0] = static_cast<uint8_t>(value);
    p[1] = static_cast<uint8_t>(value >> 8);
}

void put_u32(uint8_t* buffer, int* cursor, uint32_t value) {
    uint8_t* p = buffer + take(cursor, 4);
    p[0] = static_cast<uint8_t>(value);
    p[1] = static_cast<uint8_t>(value >> 8);
    p[2] = static_cast<uint8_t>(value >> 16);
    p[3] = static_cast<uint8_t>(value >> 24);
}

}  // namespace core
