// Frame builders of the emulated bodies' live view.

#include "emulator/LiveViewFrames.h"

#include "emulator/Jpeg.h"
#include "transport/ByteOrder.h"

namespace emu {

namespace {

// Overwrites two bytes in place and never grows the vector, so out must already hold at + 2 bytes.
// 640 (0x0280) is stored as 02 80.
void PutBigEndian16(std::vector<uint8_t> &out, size_t at, uint16_t value) {
    out[at] = static_cast<uint8_t>(value >> 8);
    out[at + 1] = static_cast<uint8_t>(value & 0xFF);
}

}  // namespace

// The cameras' live-view JPEGs have no JFIF segment: the quantisation
// tables follow the start of image at once.
std::vector<uint8_t> LiveViewJpeg(uint32_t seed) { return WithoutJfifSegment(FlatBlockJpeg(seed, 64, 48)); }

// Works on its own copy, which a caller can move in. Data that is too short, has no APP0 marker
// right after the start of image, or gives a length running past its end comes back unchanged.
std::vector<uint8_t> WithoutJfifSegment(std::vector<uint8_t> jpeg) {
    if (jpeg.size() > 6 && jpeg[2] == 0xFF && jpeg[3] == 0xE0) {
        // The big-endian length counts its own two bytes but not the marker, hence the extra 2:
        // length bytes 00 10 give 18 bytes to erase, from offset 2 on, which keeps FF D8.
        const size_t segment = 2 + ((static_cast<size_t>(jpeg[4]) << 8) | jpeg[5]);
        if (2 + segment <= jpeg.size()) jpeg.erase(jpeg.begin() + 2, jpeg.begin() + 2 + static_cast<long>(segment));
    }
    return jpeg;
}

// Header bytes 16 to 39 stay zero. LiveViewExecute raises the frame count only after this returns,
// so the first frame has seed 1.
std::vector<uint8_t> CanonJpegFrame(const LiveViewState &state) {
    std::vector<uint8_t> frame(kCanonFrameHeader, 0);
    uint32_to_bytes(kCanonFrameHeader, frame.data());
    uint32_to_bytes(state.magnification, frame.data() + 4);
    uint32_to_bytes(state.areaX, frame.data() + 8);
    uint32_to_bytes(state.areaY, frame.data() + 12);
    const std::vector<uint8_t> jpeg = LiveViewJpeg(state.frames + 1);
    frame.insert(frame.end(), jpeg.begin(), jpeg.end());
    return frame;
}

// Uses the same seed as CanonJpegFrame for the same count, but keeps the JFIF segment.
std::vector<uint8_t> CanonRecordFrameJpeg(uint32_t frameNumber) { return FlatBlockJpeg(frameNumber + 1, 64, 48); }

std::vector<uint8_t> CanonJpegRecordFrame(const LiveViewState &state) {
    std::vector<uint8_t> frame;
    auto record = [&frame](uint32_t type, const std::vector<uint8_t> &payload) {
        // Kept as an index, not a pointer, because the resize and the insert may move the buffer.
        const size_t at = frame.size();
        frame.resize(at + 8);
        uint32_to_bytes(static_cast<uint32_t>(8 + payload.size()), frame.data() + at);
        uint32_to_bytes(type, frame.data() + at + 4);
        frame.insert(frame.end(), payload.begin(), payload.end());
    };
    auto words = [](std::initializer_list<uint32_t> values) {
        std::vector<uint8_t> out(4 * values.size());
        size_t i = 0;
        for (uint32_t value : values) uint32_to_bytes(value, out.data() + 4 * i++);
        return out;
    };
    std::vector<uint8_t> focus(kCanonFrameMetadata);
    for (size_t i = 0; i < focus.size(); ++i) focus[i] = static_cast<uint8_t>(i * 7 + state.frames);
    // This record must come first: its 8 + 320 bytes and the next record's 8-byte head put the
    // JPEG at offset 336.
    record(0x11, focus);
    record(1, CanonRecordFrameJpeg(state.frames));
    record(4, words({state.magnification}));
    record(5, words({state.areaX, state.areaY}));
    return frame;
}

std::vector<uint8_t> CanonYuvFrame(const LiveViewState &state, bool offsetHeader) {
    const uint32_t header = offsetHeader ? 4 : 0;
    const uint32_t headerLength = 28;
    const uint32_t pixels = (header + headerLength) & 0xFF;
    // Two bytes per pixel, multiplied in 64 bits. The default 8 x 4 frame has 64, so 28 + 64 = 92
    // is raised to 256 below and the rest stays zero.
    const size_t pixelBytes = 2ull * state.yuvWidth * state.yuvRows;
    size_t total = pixels + pixelBytes;
    if (total < 256) total = 256;
    std::vector<uint8_t> frame(total, 0);
    if (offsetHeader) frame[0] = static_cast<uint8_t>(header);
    frame[header] = static_cast<uint8_t>(headerLength);
    uint32_to_bytes(state.magnification, frame.data() + header + 4);
    uint32_to_bytes(state.yuvWidth, frame.data() + header + 12);
    uint32_to_bytes(state.yuvRows, frame.data() + header + 16);
    uint32_to_bytes(state.areaX, frame.data() + header + 20);
    uint32_to_bytes(state.areaY, frame.data() + header + 24);
    for (uint32_t r = 0; r < state.yuvRows; ++r) {
        // Each pass writes two pixels. With an odd width the last pixel of the row stays zero, and
        // a width of 0 writes nothing.
        for (uint32_t x = 0; x + 1 < state.yuvWidth; x += 2) {
            uint8_t *group = frame.data() + pixels + 2ull * state.yuvWidth * r + 2ull * x;
            group[0] = state.yuvChroma ? static_cast<uint8_t>(x / 2 + 7 * state.frames) : 0;
            // Luma wraps at 256: with frames 0, row 15 and x 16 give 0 again.
            group[1] = static_cast<uint8_t>(16 * r + x + state.frames);
            group[2] = state.yuvChroma ? static_cast<uint8_t>(3 * r + x / 16) : 0;
            group[3] = static_cast<uint8_t>(16 * r + x + 1 + state.frames);
        }
    }
    return frame;
}

// Matches a case-sensitive part of the name, so a maker's prefix before the model does no harm.
bool NikonHeaderAtEight(const std::string &model) {
    for (const char *name : {"D600", "D610", "D7100", "D5200", "D5300"})
        if (model.find(name) != std::string::npos) return true;
    return false;
}

// The JPEG's offset is the same for both header positions, since the 20 bytes of fields fit well
// inside the zeroed 384.
std::vector<uint8_t> NikonFrame(const LiveViewState &state, const std::string &model, uint32_t zoom) {
    std::vector<uint8_t> frame(kNikonFrameJpegOffset, 0);
    const size_t at = NikonHeaderAtEight(model) ? 8 : 0;
    // The casts keep the low 16 bits. Positions set through kChangeAfArea fit, as it refuses those
    // beyond the 16-bit extent; the frame count restarts at 0 after 65535.
    const uint16_t fields[10] = {kNikonFrameWidth,
                                 kNikonFrameHeight,
                                 state.extentWidth,
                                 state.extentHeight,
                                 static_cast<uint16_t>(state.areaX),
                                 static_cast<uint16_t>(state.areaY),
                                 static_cast<uint16_t>(zoom),
                                 0,
                                 0,
                                 static_cast<uint16_t>(state.frames)};
    for (size_t i = 0; i < 10; ++i) PutBigEndian16(frame, at + 2 * i, fields[i]);
    const std::vector<uint8_t> jpeg = LiveViewJpeg(state.frames + 1);
    frame.insert(frame.end(), jpeg.begin(), jpeg.end());
    return frame;
}

// The block takes 28 bytes: 8 of header, 2 of entry count, 12 of entry, 4 for the next directory
// and 2 zero bytes. The orientation is the low byte of the value at offset 18, and the JPEG starts
// at 28.
std::vector<uint8_t> CanonThumbnailData(const std::vector<uint8_t> &jpeg, uint8_t orientation) {
    // "II*\0", the first directory at 8, one entry: tag 0x0112, type SHORT,
    // count 1, value; then no next directory.
    std::vector<uint8_t> data = {0x49, 0x49, 0x2A, 0x00, 0x08, 0x00, 0x00, 0x00, 0x01, 0x00,
                                 0x12, 0x01, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, orientation, 0x00,
                                 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    data.insert(data.end(), jpeg.begin(), jpeg.end());
    return data;
}

}  // namespace emu
