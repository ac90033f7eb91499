#include "transport/ByteOrder.h"

#include <bit>

uint16_t bytes_to_uint16(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint16_t uint16_to_bytes(uint16_t v, uint8_t *p) {
    p[0] = static_cast<uint8_t>(v & 0xFF);
    p[1] = static_cast<uint8_t>(v >> 8);
    return v;
}

uint32_t bytes_to_uint32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

uint32_t uint32_to_bytes(uint32_t v, uint8_t *p) {
    p[0] = static_cast<uint8_t>(v & 0xFF);
    p[1] = static_cast<uint8_t>((v >> 8) & 0xFF);
    p[2] = static_cast<uint8_t>((v >> 16) & 0xFF);
    p[3] = static_cast<uint8_t>(v >> 24);
    return v;
}

// The float's bit pattern is assembled as an integer first; integer and
// float share one byte order on every target we build for, so the bit cast
// gives the IEEE-754 value whatever that order is.
float bytes_to_float32(const uint8_t *p) {
    return std::bit_cast<float>(bytes_to_uint32(p));
}
