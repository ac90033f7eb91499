// Live-view frames of the emulated bodies, built as the cameras send them:
// Canon JPEG frames behind a camera header, Canon YUV 4:2:2 frames for the
// bodies that send uncompressed frames, Nikon frames with their big-endian
// header at the model's offset.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace emu {

// How the body's 0x9153 frames look.
enum class CanonLiveView : uint8_t {
    Jpeg,      // a camera header of kCanonFrameHeader bytes, then a JPEG
    JpegRecords,  // records as newer bodies send them, metadata before the JPEG
    Yuv,       // YUV frame with its header at offset 0
    YuvOffset  // YUV frame whose first byte gives the header's offset (model codes 228, 229)
};

constexpr uint32_t kCanonFrameHeader = 40;
constexpr uint32_t kNikonFrameJpegOffset = 384;
constexpr uint16_t kNikonFrameWidth = 640;
constexpr uint16_t kNikonFrameHeight = 424;

// What the live-view side of a body keeps between operations.
struct LiveViewState {
    CanonLiveView canonFormat = CanonLiveView::Jpeg;
    uint32_t yuvWidth = 8;
    uint32_t yuvRows = 4;
    bool yuvChroma = false;              // colour in the YUV frames (else grey)
    uint32_t magnification = 1;          // Canon 0x9158
    uint32_t areaX = 0, areaY = 0;       // Canon 0x9159, Nikon 0x9205
    uint32_t lensDrives = 0;             // Canon 0x9155
    int32_t lensPosition = 0;            // sum of the signed Canon steps
    uint32_t frames = 0;                 // frames delivered
    // Nikon: the coordinate extent of the whole image, in which the focus
    // area's position is given (the sensor's pixels, far larger than the
    // frame).
    uint16_t extentWidth = kNikonFrameWidth;
    uint16_t extentHeight = kNikonFrameHeight;
};

// A Canon JPEG frame: kCanonFrameHeader header bytes (its length, the
// magnification and the area position as 32-bit little-endian words), then
// a 64 x 48 JPEG whose pattern the frame number varies.
std::vector<uint8_t> CanonJpegFrame(const LiveViewState &state);
// A Canon frame as newer bodies send it: a run of records, each a 32-bit
// little-endian size (counting its 8-byte head) and type: focus information
// (type 0x11, kCanonFrameMetadata bytes of payload), the JPEG (type 1,
// starting with its JFIF segment, FF D8 FF E0), the magnification (type 4)
// and the magnified area's position (type 5). The JPEG begins past the
// first 256 bytes.
constexpr uint32_t kCanonFrameMetadata = 320;
std::vector<uint8_t> CanonJpegRecordFrame(const LiveViewState &state);
// The JPEG of such a frame.
std::vector<uint8_t> CanonRecordFrameJpeg(uint32_t frameNumber);
// A Canon YUV frame of width x rows pixels: at offset H (0, or the value of
// the first byte for the offset layout) the header length L, at H + 12 the
// width and at H + 16 the rows, both little-endian; the magnification at
// H + 4 and the area position at H + 20 and H + 24; pixel groups U Y0 V Y1
// from (H + L) mod 256, at least 256 bytes in all. Luma rises along each
// row; chroma stays 0 (grey) unless yuvChroma is set, when U runs through
// every signed value along a row and V down the rows.
std::vector<uint8_t> CanonYuvFrame(const LiveViewState &state, bool offsetHeader);
// A Nikon frame: ten big-endian 16-bit fields at offset 8 for the D600,
// D610, D7100, D5200 and D5300 and at 0 for the others (frame width and
// height, the whole image's extent, the focus area's centre in it, the zoom
// ratio), then a JPEG at kNikonFrameJpegOffset.
std::vector<uint8_t> NikonFrame(const LiveViewState &state, const std::string &model, uint32_t zoom);
// Whether a Nikon model's frame header starts at offset 8.
bool NikonHeaderAtEight(const std::string &model);

// The JPEG of a live-view frame (starting FF D8 FF DB, as the cameras'
// do), varied by seed.
std::vector<uint8_t> LiveViewJpeg(uint32_t seed);
// The JPEG without its JFIF (APP0) segment, as cameras embed them.
std::vector<uint8_t> WithoutJfifSegment(std::vector<uint8_t> jpeg);

// Canon thumbnail data of 0x910A: a small TIFF block with the Orientation
// tag (value 6 at its offset 8), then the JPEG.
std::vector<uint8_t> CanonThumbnailData(const std::vector<uint8_t> &jpeg, uint8_t orientation);

}  // namespace emu
