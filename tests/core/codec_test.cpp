/*
 * Pins down the byte layout and the cursor handling of the 16-bit and 32-bit get and put
 * functions. Values lie low byte first, and the cursor is a byte offset into the buffer that moves
 * on by the width of the field. The expected bytes are written out by hand, so a get and a put
 * sharing the same mistake in byte order would still fail.
 */
#include "core/codec.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace {

struct GetCase {
    std::vector<uint8_t> bytes;
    int offset;
    int width;
    uint32_t expected;
};

TEST(CodecTest, GetReadsLittleEndianAtCursor) {
    const GetCase cases[] = {
        {{0x34, 0x12}, 0, 2, 0x1234},
        {{0xFF, 0xFF}, 0, 2, 65535},  // never negative
        {{0x7C, 0x3D, 0x00, 0x00}, 0, 4, 15740},
        {{0xFF, 0xFF, 0xFF, 0xFF}, 0, 4, 0xFFFFFFFFu},  // never negative either
        {{0x00, 0x00, 0x00, 0x80}, 0, 4, 0x80000000u},
        {{9, 9, 9, 9, 9, 0x01, 0x02, 9}, 5, 2, 0x0201},
        {{9, 9, 9, 9, 9, 0x01, 0x02, 0x03, 0x04}, 5, 4, 0x04030201},
    };
    for (const GetCase& c : cases) {
        int cursor = c.offset;
        // Both widths are widened to uint32_t for one comparison. A sign-extended 16-bit read
        // would turn FF FF into 0xFFFFFFFF here and miss the expected 65535.
        uint32_t got = c.width == 2 ? static_cast<uint32_t>(core::get_u16(c.bytes.data(), &cursor))
                                    : core::get_u32(c.bytes.data(), &cursor);
        EXPECT_EQ(got, c.expected) << "offset " << c.offset << " width " << c.width;
        EXPECT_EQ(cursor, c.offset + c.width);
    }
}

TEST(CodecTest, NullCursorWorksAtOffsetZero) {
    const uint8_t bytes[] = {0x01, 0x02, 0x03, 0x04};
    EXPECT_EQ(core::get_u16(bytes, nullptr), 0x0201);
    EXPECT_EQ(core::get_u32(bytes, nullptr), 0x04030201u);
    uint8_t out[4] = {};
    core::put_u32(out, nullptr, 0x1234);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{0x34, 0x12, 0x00, 0x00}));
    // Without a cursor this put starts at byte 0 again and overwrites the 34 12 left by the one
    // before.
    core::put_u16(out, nullptr, 0xABCD);
    EXPECT_EQ(out[0], 0xCD);
    EXPECT_EQ(out[1], 0xAB);
}

TEST(CodecTest, PutU16KeepsOnlyLow16Bits) {
    // The 0xEE fill would show a byte written past the first two: 0x12345678 is cut to 0x5678 and
    // stored as 78 56.
    std::array<uint8_t, 4> out{0xEE, 0xEE, 0xEE, 0xEE};
    int cursor = 0;
    core::put_u16(out.data(), &cursor, 0x12345678);
    EXPECT_EQ(out, (std::array<uint8_t, 4>{0x78, 0x56, 0xEE, 0xEE}));
    EXPECT_EQ(cursor, 2);
}

TEST(CodecTest, FieldsThroughOneCursorLieEndToEnd) {
    std::array<uint8_t, 12> out{};
    out.fill(0xEE);
    int cursor = 0;
    // The cursor goes 0, 4, 6, 10: no padding is added, even though the second u32 starts at an
    // offset that is not a multiple of four.
    core::put_u32(out.data(), &cursor, 0x0A0B0C0D);
    core::put_u16(out.data(), &cursor, 0x0102);
    core::put_u32(out.data(), &cursor, 0xF1F2F3F4);
    EXPECT_EQ(cursor, 10);
    const std::array<uint8_t, 12> expected{
        0x0D, 0x0C, 0x0B, 0x0A,  // u32 at 0..3
        0x02, 0x01,              // u16 at 4..5
        0xF4, 0xF3, 0xF2, 0xF1,  // u32 at 6..9
        0xEE, 0xEE,              // untouched
    };
    EXPECT_EQ(out, expected);

    // The fields carry no tags, so they must be read back in the same order of widths.
    cursor = 0;
    EXPECT_EQ(core::get_u32(out.data(), &cursor), 0x0A0B0C0Du);
    EXPECT_EQ(core::get_u16(out.data(), &cursor), 0x0102);
    EXPECT_EQ(core::get_u32(out.data(), &cursor), 0xF1F2F3F4u);
    EXPECT_EQ(cursor, 10);
}

TEST(CodecTest, PutAtCursorFive) {
    std::array<uint8_t, 10> out{};
    // The value takes bytes 5 to 8; the zeros around it show that its neighbours stay untouched.
    int cursor = 5;
    core::put_u32(out.data(), &cursor, 0x11223344);
    EXPECT_EQ(cursor, 9);
    EXPECT_EQ(out, (std::array<uint8_t, 10>{0, 0, 0, 0, 0, 0x44, 0x33, 0x22, 0x11, 0}));
}

}  // namespace
