// A baseline JPEG encoder for images of flat 8x8 blocks: only the DC
// coefficient of each block is non-zero, so each block is one Huffman-coded
// DC difference per component and an end-of-block code.

#include "emulator/Jpeg.h"

#include <cmath>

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
    return out;
}

}  // namespace emu
