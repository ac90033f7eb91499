// Small baseline JPEG images for the emulated camera's thumbnails.
#pragma once

#include <cstdint>
#include <vector>

namespace emu {

// A baseline JFIF image of width x height pixels (rounded up to whole 8x8
// blocks), YCbCr 4:4:4, each block one flat colour from a pattern that the
// seed varies. Any JPEG decoder reads it.
std::vector<uint8_t> FlatBlockJpeg(uint32_t seed, uint16_t width, uint16_t height);

// The colour FlatBlockJpeg gives the block at (column, row), as red, green,
// blue.
void FlatBlockColour(uint32_t seed, uint32_t column, uint32_t row, uint8_t rgb[3]);

}  // namespace emu
