// Baseline JPEG images for the emulated camera: thumbnails, live-view
// frames and the pictures it takes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace emu {

// A baseline JFIF image of width x height pixels (rounded up to whole 8x8
// blocks), YCbCr 4:4:4, each block one flat colour from a pattern that the
// seed varies. Any JPEG decoder reads it.
std::vector<uint8_t> FlatBlockJpeg(uint32_t seed, uint16_t width, uint16_t height);

// The image of FlatBlockJpeg without its start of image and JFIF segment:
// tables, frame, scan and end of image, appended to out.
void AppendFlatBlockImage(std::vector<uint8_t> &out, uint32_t seed, uint16_t width, uint16_t height);

// What a picture's Exif block says about the camera and the shot.
struct PictureTags {
    std::string make;      // Make (0x010F)
    std::string model;     // Model (0x0110)
    uint8_t orientation = 1;  // Orientation (0x0112), 1 to 8
    std::string dateTime;  // DateTime (0x0132), "YYYY:MM:DD HH:MM:SS"
    bool bigEndian = false;   // TIFF data "MM" (as Nikon writes it) instead of "II"
};

// The pixel size of the picture WritePictureJpeg puts into size bytes: the
// largest of 5760x3840, 1920x1280, 640x424, 160x120 and 8x8 whose JPEG fits
// for any seed. False when none fits.
bool PictureDimensions(uint64_t size, uint16_t *width, uint16_t *height);

// Writes a complete JPEG of exactly size bytes at out: start of image, an
// APP1 Exif block with tags and the pixel size, comment segments (COM)
// filling the room up to the image (their contents are the bytes already at
// out), then the flat-block image of that size with seed and its end of
// image. Any JPEG decoder reads it, and Exif readers find the tags. False,
// with out unchanged, when size is too small for a picture.
bool WritePictureJpeg(uint32_t seed, const PictureTags &tags, uint8_t *out, uint64_t size);

// The colour FlatBlockJpeg gives the block at (column, row), as red, green,
// blue.
void FlatBlockColour(uint32_t seed, uint32_t column, uint32_t row, uint8_t rgb[3]);

}  // namespace emu
