// Little-endian field codec. This is the only code in the server that knows
// byte order: every multi-byte field on the wire and on the USB pipes is
// little-endian, and the box is big-endian.
//
// A cursor, when given, holds a byte offset into the buffer; the call works
// there and advances it by the field's width. A null cursor works at offset 0.
// Nothing here checks bounds: the caller keeps the field inside its buffer.
#pragma once

#include <cstdint>

namespace core {

// 0..65535, never negative.
int get_u16(const uint8_t* buffer, int* cursor);
// 0..2^32 - 1, never negative.
uint32_t get_u32(const uint8_t* buffer, int* cursor);
// Only the low 16 bits of value are stored.
void put_u16(uint8_t* buffer, int* cursor, uint32_t value);
void put_u32(uint8_t* buffer, int* cursor, uint32_t value);

}  // namespace core
