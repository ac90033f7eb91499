/*
 * Checks the byte-order helpers against byte arrays and integers written out by hand, so the
 * expected results are the same on any host. Decoding, encoding, odd addresses and floats are
 * covered in turn.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "transport/ByteOrder.h"

namespace {

TEST(ByteOrder, DecodesLittleEndianWhateverTheHost) {
    const uint8_t word[] = {0x78, 0x56, 0x34, 0x12};
    EXPECT_EQ(bytes_to_uint32(word), 0x12345678u);
    EXPECT_EQ(bytes_to_uint16(word), 0x5678u);
    // With the top bit set in each byte, a decoder that widened them as signed values would smear
    // ones over the higher bytes.
    const uint8_t high[] = {0xFF, 0xFE, 0xFD, 0xFC};
    EXPECT_EQ(bytes_to_uint32(high), 0xFCFDFEFFu);
    EXPECT_EQ(bytes_to_uint16(high), 0xFEFFu);
}

TEST(ByteOrder, EncodesLowestByteFirstAndReturnsTheValue) {
    uint8_t out[4] = {};
    EXPECT_EQ(uint32_to_bytes(0xA1B2C3D4u, out), 0xA1B2C3D4u);
    const uint8_t expected32[] = {0xD4, 0xC3, 0xB2, 0xA1};
    EXPECT_EQ(memcmp(out, expected32, 4), 0);
    EXPECT_EQ(uint16_to_bytes(0xBEEF, out), 0xBEEF);
    EXPECT_EQ(out[0], 0xEF);
    EXPECT_EQ(out[1], 0xBE);
}

TEST(ByteOrder, WorksAtUnalignedAddresses) {
    uint8_t buffer[16] = {};
    for (size_t offset = 0; offset < 4; ++offset) {
        // Four consecutive offsets reach each alignment modulo 4, whatever address the buffer
        // itself has.
        uint32_to_bytes(0x01020304u + static_cast<uint32_t>(offset), buffer + 1 + offset);
        EXPECT_EQ(bytes_to_uint32(buffer + 1 + offset), 0x01020304u + offset);
        uint16_to_bytes(static_cast<uint16_t>(0x0A0B + offset), buffer + 7 + offset);
        EXPECT_EQ(bytes_to_uint16(buffer + 7 + offset), 0x0A0B + offset);
    }
}

TEST(ByteOrder, DecodesSingleFloats) {
    struct Case {
        uint8_t bytes[4];
        float value;
    } cases[] = {
        {{0x00, 0x00, 0x80, 0x3F}, 1.0f},
        {{0x00, 0x00, 0x80, 0x3E}, 0.25f},
        {{0x00, 0x00, 0x20, 0xC1}, -10.0f},
        {{0x00, 0x00, 0x00, 0x00}, 0.0f},
        {{0xDB, 0x0F, 0x49, 0x40}, 3.14159274f},
    };
    // For -10 the bytes read as 0xC1200000: sign 1, exponent 130 - 127 = 3, fraction 1.25, so
    // -(1.25 * 8).
    for (const auto &c : cases) EXPECT_FLOAT_EQ(bytes_to_float32(c.bytes), c.value);
    const uint8_t infinity[] = {0x00, 0x00, 0x80, 0x7F};
    EXPECT_TRUE(std::isinf(bytes_to_float32(infinity)));
}

}  // namespace
