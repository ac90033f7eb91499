// A baseline JPEG encoder for images of flat 8x8 blocks: only the DC
// coefficient of each block is non-zero, so each block is one Huffman-coded
// DC difference per component and an end-of-block code.

#include "emulator/Jpeg.h"

#include <cmath>
#include <cstring>

namespace emu {
namespace {

// The standard DC table (luminance, ITU T.81 Annex K.3): code counts per
// length 1..16 and the categories 0..11 in code order.
constexpr uint8_t kDcBits[16] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
constexpr uint8_t kDcValues[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
// The AC table needs one symbol only: end of block, the 1-bit code 0.
constexpr uint8_t kAcBits[16] = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
constexpr uint8_t kAcValues[1] = {0x00};
// Every coefficient divided by 8: a flat block's DC term is then its level
// minus 128.
constexpr uint8_t kQuantizer = 8;

class BitWriter {
public:
    explicit BitWriter(std::vector<uint8_t> &out) : mOut(out) {}
    void Put(uint32_t bits, int count) {
        for (int i = count - 1; i >= 0; --i) {
            mByte = static_cast<uint8_t>(mByte << 1 | ((bits >> i) & 1));
            if (++mFill == 8) Flush();
        }
    }
    // Pads the last byte with ones, as the format asks.
    void Finish() {
        while (mFill != 0) Put(1, 1);
    }

private:
    void Flush() {
        mOut.push_back(mByte);
        if (mByte == 0xFF) mOut.push_back(0x00);  // a stuffed zero after 0xFF
        mByte = 0;
        mFill = 0;
    }
    std::vector<uint8_t> &mOut;
    uint8_t mByte = 0;
    int mFill = 0;
};

void Marker(std::vector<uint8_t> &out, uint8_t code, const std::vector<uint8_t> &body) {
    out.push_back(0xFF);
    out.push_back(code);
    const size_t length = body.size() + 2;
    out.push_back(static_cast<uint8_t>(length >> 8));
    out.push_back(static_cast<uint8_t>(length));
    out.insert(out.end(), body.begin(), body.end());
}

uint8_t Clamp(double value) { return static_cast<uint8_t>(std::lround(std::fmin(255.0, std::fmax(0.0, value)))); }

}  // namespace

void FlatBlockColour(uint32_t seed, uint32_t column, uint32_t row, uint8_t rgb[3]) {
    rgb[0] = static_cast<uint8_t>(column * 12 + seed * 37);
    rgb[1] = static_cast<uint8_t>(row * 16 + seed * 11);
    rgb[2] = static_cast<uint8_t>((column + row) * 8 + seed * 5);
}

std::vector<uint8_t> FlatBlockJpeg(uint32_t seed, uint16_t width, uint16_t height) {
    std::vector<uint8_t> out = {0xFF, 0xD8};
    Marker(out, 0xE0, {'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0});
    AppendFlatBlockImage(out, seed, width, height);
    return out;
}

void AppendFlatBlockImage(std::vector<uint8_t> &out, uint32_t seed, uint16_t width, uint16_t height) {
    std::vector<uint8_t> quantization(65, kQuantizer);
    quantization[0] = 0;  // 8-bit table 0
    Marker(out, 0xDB, quantization);
    Marker(out, 0xC0,
           {8, static_cast<uint8_t>(height >> 8), static_cast<uint8_t>(height), static_cast<uint8_t>(width >> 8),
            static_cast<uint8_t>(width), 3, 1, 0x11, 0, 2, 0x11, 0, 3, 0x11, 0});
    std::vector<uint8_t> tables = {0x00};
    tables.insert(tables.end(), kDcBits, kDcBits + 16);
    tables.insert(tables.end(), kDcValues, kDcValues + 12);
    tables.push_back(0x10);
    tables.insert(tables.end(), kAcBits, kAcBits + 16);
    tables.insert(tables.end(), kAcValues, kAcValues + 1);
    Marker(out, 0xC4, tables);
    Marker(out, 0xDA, {3, 1, 0x00, 2, 0x00, 3, 0x00, 0, 63, 0});

    // Canonical codes of the DC table, by category.
    uint16_t dcCode[12] = {};
    uint8_t dcLength[12] = {};
    uint16_t code = 0;
    for (int length = 1, k = 0; length <= 16; ++length, code <<= 1)
        for (int i = 0; i < kDcBits[length - 1]; ++i, ++k, ++code) {
            dcCode[kDcValues[k]] = code;
            dcLength[kDcValues[k]] = static_cast<uint8_t>(length);
        }

    BitWriter bits(out);
    int previous[3] = {0, 0, 0};
    const uint32_t columns = (width + 7u) / 8, rows = (height + 7u) / 8;
    for (uint32_t row = 0; row < rows; ++row) {
        for (uint32_t column = 0; column < columns; ++column) {
            uint8_t rgb[3];
            FlatBlockColour(seed, column, row, rgb);
            const double r = rgb[0], g = rgb[1], b = rgb[2];
            const uint8_t levels[3] = {Clamp(0.299 * r + 0.587 * g + 0.114 * b),
                                       Clamp(128 - 0.168736 * r - 0.331264 * g + 0.5 * b),
                                       Clamp(128 + 0.5 * r - 0.418688 * g - 0.081312 * b)};
            for (int c = 0; c < 3; ++c) {
                const int dc = levels[c] - 128;
                const int diff = dc - previous[c];
                previous[c] = dc;
                int magnitude = diff < 0 ? -diff : diff, category = 0;
                while (magnitude != 0) {
                    ++category;
                    magnitude >>= 1;
                }
                bits.Put(dcCode[category], dcLength[category]);
                if (category != 0) {
                    const int value = diff >= 0 ? diff : diff + (1 << category) - 1;
                    bits.Put(static_cast<uint32_t>(value), category);
                }
                bits.Put(0, 1);  // end of block
            }
        }
    }
    bits.Finish();
    out.push_back(0xFF);
    out.push_back(0xD9);
}

namespace {

// A TIFF structure in either byte order, for the Exif block.
class TiffWriter {
public:
    explicit TiffWriter(bool bigEndian) : mBig(bigEndian) {}
    void U16(uint16_t value) {
        Byte(mBig ? value >> 8 : value);
        Byte(mBig ? value : value >> 8);
    }
    void U32(uint32_t value) {
        if (mBig) {
            U16(static_cast<uint16_t>(value >> 16));
            U16(static_cast<uint16_t>(value));
        } else {
            U16(static_cast<uint16_t>(value));
            U16(static_cast<uint16_t>(value >> 16));
        }
    }
    void Bytes(const void *data, size_t length) {
        const uint8_t *bytes = static_cast<const uint8_t *>(data);
        mOut.insert(mOut.end(), bytes, bytes + length);
    }
    void Byte(uint32_t value) { mOut.push_back(static_cast<uint8_t>(value)); }
    size_t size() const { return mOut.size(); }
    std::vector<uint8_t> &bytes() { return mOut; }

private:
    bool mBig;
    std::vector<uint8_t> mOut;
};

constexpr uint16_t kTiffShort = 3, kTiffLong = 4, kTiffAscii = 2, kTiffUndefined = 7;

struct TiffEntry {
    uint16_t tag;
    uint16_t type;
    uint32_t number;      // SHORT and LONG entries
    std::string text;     // ASCII (a NUL is added) and UNDEFINED entries
};

// One IFD at offset base of the TIFF data: its entries (sorted by tag, as the
// format asks), the next-IFD offset 0, then the values that do not fit in an
// entry.
void WriteIfd(TiffWriter &tiff, const std::vector<TiffEntry> &entries) {
    const size_t base = tiff.size();
    size_t data = base + 2 + entries.size() * 12 + 4;
    std::vector<uint8_t> values;
    tiff.U16(static_cast<uint16_t>(entries.size()));
    for (const TiffEntry &entry : entries) {
        tiff.U16(entry.tag);
        tiff.U16(entry.type);
        if (entry.type == kTiffShort || entry.type == kTiffLong) {
            tiff.U32(1);
            if (entry.type == kTiffShort) {
                tiff.U16(static_cast<uint16_t>(entry.number));
                tiff.U16(0);
            } else {
                tiff.U32(entry.number);
            }
            continue;
        }
        std::string value = entry.text;
        if (entry.type == kTiffAscii) value.push_back('\0');
        tiff.U32(static_cast<uint32_t>(value.size()));
        if (value.size() <= 4) {
            value.resize(4, '\0');
            tiff.Bytes(value.data(), 4);
        } else {
            tiff.U32(static_cast<uint32_t>(data + values.size()));
            values.insert(values.end(), value.begin(), value.end());
            if (values.size() % 2 != 0) values.push_back(0);  // values start on word boundaries
        }
    }
    tiff.U32(0);
    tiff.Bytes(values.data(), values.size());
}

// The APP1 segment's payload: "Exif", two zeros, then the TIFF data with
// IFD0 (make, model, orientation, date) and the Exif IFD (version, pixel
// dimensions).
std::vector<uint8_t> ExifPayload(const PictureTags &tags, uint16_t width, uint16_t height) {
    TiffWriter tiff(tags.bigEndian);
    tiff.Bytes(tags.bigEndian ? "MM" : "II", 2);
    tiff.U16(42);
    tiff.U32(8);
    // IFD0: five entries, the Exif IFD right after IFD0's values.
    std::vector<TiffEntry> ifd0 = {{0x010F, kTiffAscii, 0, tags.make},
                                   {0x0110, kTiffAscii, 0, tags.model},
                                   {0x0112, kTiffShort, tags.orientation, {}},
                                   {0x0132, kTiffAscii, 0, tags.dateTime},
                                   {0x8769, kTiffLong, 0, {}}};
    TiffWriter probe(tags.bigEndian);
    probe.Bytes("........", 8);
    WriteIfd(probe, ifd0);
    ifd0.back().number = static_cast<uint32_t>(probe.size());
    WriteIfd(tiff, ifd0);
    WriteIfd(tiff, {{0x9000, kTiffUndefined, 0, "0230"},
                    {0xA002, kTiffLong, width, {}},
                    {0xA003, kTiffLong, height, {}}});
    std::vector<uint8_t> payload = {'E', 'x', 'i', 'f', 0, 0};
    payload.insert(payload.end(), tiff.bytes().begin(), tiff.bytes().end());
    return payload;
}

// Bytes a flat-block image of width x height takes at most: per block and
// component a DC code of at most 6 bits, 8 bits of difference and the 1-bit
// end of block (45 bits, with stuffing below 12 bytes a block), and the
// tables and headers.
uint64_t ImageBound(uint16_t width, uint16_t height) {
    const uint64_t blocks = ((width + 7u) / 8) * ((height + 7u) / 8);
    return blocks * 12 + 512;
}

}  // namespace

bool PictureDimensions(uint64_t size, uint16_t *width, uint16_t *height) {
    // The bodies' large picture first; smaller ones for small objects.
    static const uint16_t kSizes[][2] = {{5760, 3840}, {1920, 1280}, {640, 424}, {160, 120}, {8, 8}};
    for (const auto &candidate : kSizes) {
        if (ImageBound(candidate[0], candidate[1]) + 1024 > size) continue;
        *width = candidate[0];
        *height = candidate[1];
        return true;
    }
    return false;
}

bool WritePictureJpeg(uint32_t seed, const PictureTags &tags, uint8_t *out, uint64_t size) {
    uint16_t width = 0, height = 0;
    if (out == nullptr || !PictureDimensions(size, &width, &height)) return false;
    std::vector<uint8_t> head = {0xFF, 0xD8};
    std::vector<uint8_t> exif = ExifPayload(tags, width, height);
    std::vector<uint8_t> image;
    AppendFlatBlockImage(image, seed, width, height);
    if (exif.size() + 2 > 0xFFFF) return false;
    // Room between the Exif block and the image: comment segments of 4 to
    // 65537 bytes fill it; a gap below 4 bytes goes into the Exif block
    // (its TIFF data then has a few bytes after its last value).
    uint64_t gap = size;
    if (gap < head.size() + exif.size() + 4 + image.size()) return false;
    gap -= head.size() + exif.size() + 4 + image.size();
    if (gap < 4) {
        exif.resize(exif.size() + gap, 0);
        gap = 0;
    }
    Marker(head, 0xE1, exif);
    memcpy(out, head.data(), head.size());
    uint64_t at = head.size();
    // The comments' own bytes stay as the caller left them.
    while (gap > 0) {
        uint64_t segment = gap < 65537 ? gap : 65537;
        if (gap - segment > 0 && gap - segment < 4) segment = gap - 4;
        const uint64_t length = segment - 2;
        out[at] = 0xFF;
        out[at + 1] = 0xFE;
        out[at + 2] = static_cast<uint8_t>(length >> 8);
        out[at + 3] = static_cast<uint8_t>(length);
        at += segment;
        gap -= segment;
    }
    memcpy(out + at, image.data(), image.size());
    return at + image.size() == size;
}

}  // namespace emu
