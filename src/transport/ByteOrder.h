// Little-endian encode and decode of wire fields.
//
// Every field on the network, in PTP containers and in capture programs is
// little-endian, while the router is big-endian. These helpers work byte by
// byte at any address, so they never depend on the host's byte order or on
// alignment; no wire field is ever read with a native load or a cast.
#pragma once

#include <cstdint>

uint16_t bytes_to_uint16(const uint8_t *p);
uint16_t uint16_to_bytes(uint16_t v, uint8_t *p);
uint32_t bytes_to_uint32(const uint8_t *p);
uint32_t uint32_to_bytes(uint32_t v, uint8_t *p);
float bytes_to_float32(const uint8_t *p);
