// The BMP writer: header values, colour tables, packed rows, coordinates,
// lines and the three ways of saving. Byte expectations are spelled out as
// little-endian bytes, so the same test holds on a big-endian host.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "storage/bmp.h"
#include "support/TestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Owns the image for one test, so an ASSERT that returns early still reaches bmp_destroy. A copy
// would destroy the same pointer twice.
struct Image {
    explicit Image(bmp_image *image) : img(image) {}
    ~Image() { bmp_destroy(img); }
    bmp_image *img;
};

// bmp_save_to_memory returns the byte count; its buffer has to be released with free, so the bytes
// are copied into a vector first.
Bytes Memory(const bmp_image *img) {
    uint8_t *buffer = nullptr;
    uint32_t length = bmp_save_to_memory(img, &buffer);
    Bytes out(buffer, buffer + length);
    free(buffer);
    return out;
}

void Le32(Bytes &out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void Le16(Bytes &out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

// The fields are in file order, blue, green, red, alpha, so the 255 in third place is red.
constexpr bmp_pixel kRed{0, 0, 255, 0};
constexpr bmp_pixel kBlack{0, 0, 0, 0};

TEST(Bmp, OnePixelAt32BitsIsTheExact58ByteFile) {
    Image image(bmp_create(1, 1, 32));
    ASSERT_NE(image.img, nullptr);
    ASSERT_EQ(bmp_set_pixel(image.img, 0, 0, bmp_pixel{1, 2, 3, 4}), 1);
    // The file is 14 bytes of file header, 40 of DIB header and 4 of pixel: 58. Each Le16 or Le32
    // below is one packed field, so their order and width are the layout under test.
    Bytes expected = {'B', 'M'};
    Le32(expected, 58);
    Le16(expected, 0);
    Le16(expected, 0);
    Le32(expected, 54);
    Le32(expected, 40);
    Le32(expected, 1);
    Le32(expected, 1);
    Le16(expected, 1);
    Le16(expected, 32);
    Le32(expected, 0);
    Le32(expected, 4);
    // A new image has 96 dots per inch: 96 / 0.0254 = 3779.5 pixels per metre, held as 3780.
    Le32(expected, 3780);
    Le32(expected, 3780);
    Le32(expected, 0);
    Le32(expected, 0);
    expected.insert(expected.end(), {1, 2, 3, 4});
    EXPECT_EQ(Memory(image.img), expected);

    const bmp_header header = bmp_get_header(image.img);
    const bmp_dib_v3_header dib = bmp_get_dib(image.img);
    EXPECT_EQ(sizeof header, 14u);
    EXPECT_EQ(sizeof dib, 40u);
    // Packed fields are copied out before comparing: a reference to one
    // would be misaligned.
    EXPECT_EQ(uint32_t{header.file_size}, 58u);
    EXPECT_EQ(uint32_t{header.offset}, 54u);
    EXPECT_EQ(uint32_t{dib.image_size}, 4u);
    EXPECT_EQ(uint32_t{dib.colors_used}, 0u);
}

TEST(Bmp, DerivedHeaderValuesPerDepth) {
    // The offset is 54 plus a table of 2, 16 or 256 entries of 4 bytes, or plus three 4-byte masks
    // at 16 bits: 4 bits give 54 + 64 = 118. At 24 bits there is a colour count but no table. The
    // image size is the row rounded up to 4 bytes, times the height: 9 pixels at 4 bits are 36
    // bits, so 5 bytes, padded to 8.
    struct Case {
        uint32_t width, height, bits;
        uint32_t imageSize, colorsUsed, offset, compression;
    } cases[] = {
        {3, 2, 24, 24, 16777216, 54, 0},   // rows of 9 bytes padded to 12
        {3, 2, 1, 8, 2, 62, 0},            // 3 bits in a 4-byte row
        {9, 1, 4, 8, 16, 118, 0},          // 5 bytes padded to 8
        {5, 3, 8, 24, 256, 1078, 0},       // 5 bytes padded to 8
        {2, 2, 16, 8, 65536, 66, 3},       // no padding for 2 pixels
        {3, 1, 16, 8, 65536, 66, 3},       // 6 bytes padded to 8
        {2, 2, 32, 16, 0, 54, 0},
    };
    for (const Case &c : cases) {
        Image image(bmp_create(c.width, c.height, c.bits));
        ASSERT_NE(image.img, nullptr) << c.bits;
        const bmp_dib_v3_header dib = bmp_get_dib(image.img);
        const bmp_header header = bmp_get_header(image.img);
        EXPECT_EQ(uint32_t{dib.image_size}, c.imageSize) << c.width << "x" << c.height << "x" << c.bits;
        EXPECT_EQ(uint32_t{dib.colors_used}, c.colorsUsed) << c.bits;
        EXPECT_EQ(uint32_t{header.offset}, c.offset) << c.bits;
        EXPECT_EQ(uint32_t{header.file_size}, c.offset + c.imageSize) << c.bits;
        EXPECT_EQ(uint32_t{dib.compression}, c.compression) << c.bits;
        EXPECT_EQ(Memory(image.img).size(), size_t{header.file_size}) << c.bits;
        EXPECT_EQ(bmp_get_depth(image.img), c.bits);
    }
}

TEST(Bmp, UnsupportedDepthsAndImpossibleSizesAreRefused) {
    for (uint32_t bits : {0u, 2u, 12u, 15u, 33u}) EXPECT_EQ(bmp_create(10, 10, bits), nullptr) << bits;
    // 70000 x 70000 x 4 is 19,600,000,000 bytes, and a 32-bit field ends at 4,294,967,295. A
    // wrapped product must not pass for a valid size.
    EXPECT_EQ(bmp_create(70000, 70000, 32), nullptr) << "its image size does not fit the header";
}

TEST(Bmp, RowsArePackedAndPaddedBottomRowFirst) {
    Image image(bmp_create(3, 2, 24));
    ASSERT_NE(image.img, nullptr);
    ASSERT_EQ(bmp_set_pixel(image.img, 0, 0, kRed), 1);
    ASSERT_EQ(bmp_set_pixel(image.img, 2, 1, bmp_pixel{10, 20, 30, 40}), 1);
    const Bytes file = Memory(image.img);
    ASSERT_EQ(file.size(), 54u + 24u);
    // A row is 9 bytes of pixels and 3 of padding, so the bottom row ends at byte 65. Pixels never
    // set read 255 because a new image is white, and the alpha of 40 has no place at 24 bits.
    const Bytes bottom(file.begin() + 54, file.begin() + 66), top(file.begin() + 66, file.end());
    EXPECT_EQ(bottom, (Bytes{0, 0, 255, 255, 255, 255, 255, 255, 255, 0, 0, 0}));
    EXPECT_EQ(top, (Bytes{255, 255, 255, 255, 255, 255, 10, 20, 30, 0, 0, 0}));
}

TEST(Bmp, SetCountsFromTheBottomAndGetFromTheTop) {
    Image image(bmp_create(2, 2, 32));
    ASSERT_NE(image.img, nullptr);
    ASSERT_EQ(bmp_set_pixel(image.img, 0, 0, kRed), 1);
    // The same pixel as set above: the y for reading is height - 1 - y, here 2 - 1 - 0 = 1.
    const bmp_pixel *got = bmp_get_pixel(image.img, 0, 1);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->red, 255);
    EXPECT_EQ(got->blue, 0);
    EXPECT_EQ(bmp_get_pixel(image.img, 0, 0)->blue, 255) << "the top-left pixel is still white";
    const Bytes file = Memory(image.img);
    EXPECT_EQ(Bytes(file.begin() + 54, file.begin() + 58), (Bytes{0, 0, 255, 0})) << "bottom-left is written first";

    EXPECT_EQ(bmp_set_pixel(image.img, 2, 0, kRed), 0);
    EXPECT_EQ(bmp_set_pixel(image.img, 0, 2, kRed), 0);
    EXPECT_EQ(bmp_get_pixel(image.img, 2, 0), nullptr);
    EXPECT_EQ(bmp_get_pixel(image.img, 0, 2), nullptr);
    EXPECT_EQ(Memory(image.img), file) << "an out-of-range set changes nothing";
}

TEST(Bmp, PaletteDepthsUseTheStandardTablesAndTheNearestColour) {
    Image eight(bmp_create(4, 1, 8));
    ASSERT_NE(eight.img, nullptr);
    // Table entries as written: blue, green, red, 0 from offset 54.
    const Bytes table = Memory(eight.img);
    auto entry = [&](int index) { return Bytes(table.begin() + 54 + 4 * index, table.begin() + 58 + 4 * index); };
    EXPECT_EQ(entry(0), (Bytes{0, 0, 0, 0}));
    EXPECT_EQ(entry(1), (Bytes{0, 0, 128, 0}));
    EXPECT_EQ(entry(9), (Bytes{240, 202, 166, 0}));
    EXPECT_EQ(entry(10), (Bytes{0, 32, 64, 0})) << "(10 mod 8) x 32, (10 div 8) x 32, 0";
    // 200 mod 8 = 0 gives red 0. 200 div 8 = 25, and 25 x 32 = 800 leaves 32 in 8 bits for green.
    // 200 div 64 = 3, and 3 x 64 = 192 is blue.
    EXPECT_EQ(entry(200), (Bytes{192, 32, 0, 0}));
    EXPECT_EQ(entry(246), (Bytes{240, 251, 255, 0}));
    EXPECT_EQ(entry(247), (Bytes{164, 160, 160, 0}));
    EXPECT_EQ(entry(255), (Bytes{255, 255, 255, 0}));

    bmp_set_pixel(eight.img, 0, 0, bmp_pixel{250, 250, 250, 0});
    bmp_set_pixel(eight.img, 1, 0, bmp_pixel{1, 1, 129, 0});  // red 129, green 1, blue 1
    bmp_set_pixel(eight.img, 2, 0, bmp_pixel{0, 255, 0, 9});  // pure green: entry 250, alpha ignored
    bmp_set_pixel(eight.img, 3, 0, kBlack);
    const Bytes file = Memory(eight.img);
    EXPECT_EQ(Bytes(file.begin() + 1078, file.end()), (Bytes{255, 1, 250, 0}));

    Image four(bmp_create(3, 1, 4));
    ASSERT_NE(four.img, nullptr);
    bmp_set_pixel(four.img, 0, 0, bmp_pixel{0, 0, 200, 0});  // nearest (255,0,0) = 9 over (128,0,0) = 1
    bmp_set_pixel(four.img, 1, 0, bmp_pixel{100, 100, 100, 0});  // (128,128,128) = 7
    bmp_set_pixel(four.img, 2, 0, bmp_pixel{255, 0, 0, 0});  // blue = 12
    const Bytes file4 = Memory(four.img);
    // Two pixels share a byte, the left one in the high half: 9 and 7 make 0x97, and 12 alone
    // makes 0xC0. Two zero bytes then pad the row to 4.
    EXPECT_EQ(Bytes(file4.begin() + 54 + 64, file4.end()), (Bytes{0x97, 0xC0, 0, 0}));

    Image one(bmp_create(10, 1, 1));
    ASSERT_NE(one.img, nullptr);
    for (uint32_t x : {0u, 2u, 9u}) bmp_set_pixel(one.img, x, 0, kBlack);
    const Bytes file1 = Memory(one.img);
    EXPECT_EQ(Bytes(file1.begin() + 54, file1.begin() + 62), (Bytes{0, 0, 0, 0, 255, 255, 255, 0}));
    // The leftmost pixel is the highest bit, 0 for black and 1 for white. Black at 0 and 2 gives
    // 01011111 = 0x5F; pixels 8 and 9 give 10 and zero filling, 0x80.
    EXPECT_EQ(Bytes(file1.begin() + 62, file1.end()), (Bytes{0x5F, 0x80, 0, 0}));
}

TEST(Bmp, SixteenBitsWritesMasksAndFiveSixFiveValues) {
    Image image(bmp_create(3, 1, 16));
    ASSERT_NE(image.img, nullptr);
    bmp_set_pixel(image.img, 0, 0, kRed);
    bmp_set_pixel(image.img, 1, 0, bmp_pixel{0xFF, 0x04, 0x00, 0});
    bmp_set_pixel(image.img, 2, 0, kBlack);
    const Bytes file = Memory(image.img);
    Bytes masks;
    Le32(masks, 0xF800);
    Le32(masks, 0x07E0);
    Le32(masks, 0x001F);
    EXPECT_EQ(Bytes(file.begin() + 54, file.begin() + 66), masks);
    // Red keeps its top 5 bits: 31 << 11 = 0xF800, stored as 00 F8. In the second pixel blue 255
    // becomes 31 and green 4 becomes 1 << 5 = 0x20, together 0x3F. The last two bytes are padding.
    EXPECT_EQ(Bytes(file.begin() + 66, file.end()), (Bytes{0x00, 0xF8, 0x3F, 0x00, 0, 0, 0, 0}));
}

TEST(Bmp, LinesStepLikeBresenhamAndSkipPointsOutside) {
    Image image(bmp_create(6, 4, 32));
    ASSERT_NE(image.img, nullptr);
    bmp_draw_line(image.img, 0, 0, 4, 2, kRed);
    // Turns a y counted from the bottom, as bmp_draw_line takes it, into the one bmp_get_pixel
    // wants. The 3 is the height less one, so y must stay below 4.
    auto red = [&](uint32_t x, uint32_t yFromBottom) {
        const bmp_pixel *p = bmp_get_pixel(image.img, x, 3 - yFromBottom);
        return p->red == 255 && p->blue == 0;
    };
    std::vector<std::pair<uint32_t, uint32_t>> drawn;
    for (uint32_t x = 0; x < 6; ++x)
        for (uint32_t y = 0; y < 4; ++y)
            if (red(x, y)) drawn.emplace_back(x, y);
    // The slope is one half, so x 1 and x 3 fall midway between two rows and both go up: 0.5 to 1
    // and 1.5 to 2. The list follows the scan by x and then y, not the drawing.
    EXPECT_EQ(drawn, (std::vector<std::pair<uint32_t, uint32_t>>{{0, 0}, {1, 1}, {2, 1}, {3, 2}, {4, 2}}));

    Image steep(bmp_create(3, 5, 32));
    ASSERT_NE(steep.img, nullptr);
    bmp_draw_line(steep.img, 2, 4, 0, 0, kBlack);  // backwards and steep
    int black = 0;
    for (uint32_t x = 0; x < 3; ++x)
        for (uint32_t y = 0; y < 5; ++y) black += bmp_get_pixel(steep.img, x, y)->blue == 0;
    // The line covers 5 rows but 3 columns, so it must step along y to leave no gaps, with both
    // ends included.
    EXPECT_EQ(black, 5);
    EXPECT_EQ(bmp_get_pixel(steep.img, 0, 4)->blue, 0) << "the end point (0,0) from the bottom";

    bmp_draw_line(steep.img, 1, 1, 10, 1, kBlack);  // runs out of the image on the right
    // Points from x 3 on are dropped, but the part inside is drawn. Bottom y 1 reads as 5 - 1 - 1
    // = 3, a pixel the steep line left white.
    EXPECT_EQ(bmp_get_pixel(steep.img, 2, 3)->blue, 0);
}

TEST(Bmp, DpiIsStoredAsPixelsPerMetreTruncated) {
    Image image(bmp_create(1, 1, 24));
    ASSERT_NE(image.img, nullptr);
    EXPECT_EQ(bmp_get_dpi_x(image.img), 96u);
    bmp_set_dpi(image.img, 300, 72);
    const bmp_dib_v3_header dib = bmp_get_dib(image.img);
    // 300 / 0.0254 = 11811.02 and 72 / 0.0254 = 2834.6, both truncated. Reading back truncates
    // again: 11811 x 0.0254 = 299.9994, hence 299, and likewise 71.
    EXPECT_EQ(uint32_t{dib.x_pixels_per_meter}, 11811u);
    EXPECT_EQ(uint32_t{dib.y_pixels_per_meter}, 2834u);
    EXPECT_EQ(bmp_get_dpi_x(image.img), 299u);
    EXPECT_EQ(bmp_get_dpi_y(image.img), 71u);

    // A resolution with no 32-bit pixels-per-metre value is held at the
    // largest one (the float sanitizer stops the build that overflows).
    struct Case {
        uint32_t dpi;
        uint32_t perMetre;
    };
    // 109090000 / 0.0254 is about 4294881889.8, just below UINT32_MAX, so it must come through
    // unchanged; 200000000 gives about 7,874,000,000 and is held at the limit.
    for (const Case c : {Case{200000000, UINT32_MAX}, Case{UINT32_MAX, UINT32_MAX}, Case{109090000, 4294881889u},
                         Case{0, 0}}) {
        bmp_set_dpi(image.img, c.dpi, 72);
        EXPECT_EQ(uint32_t{bmp_get_dib(image.img).x_pixels_per_meter}, c.perMetre) << c.dpi;
        EXPECT_EQ(uint32_t{bmp_get_dib(image.img).y_pixels_per_meter}, 2834u) << c.dpi;
    }
}

TEST(Bmp, FileStreamAndMemoryHoldTheSameBytes) {
    qtest::TempDir dir;
    Image image(bmp_create(5, 3, 8));
    ASSERT_NE(image.img, nullptr);
    bmp_draw_line(image.img, 0, 0, 4, 2, kRed);
    const Bytes memory = Memory(image.img);
    ASSERT_EQ(bmp_save(image.img, dir.file("a.bmp").c_str()), 1);
    const std::string saved = qtest::ReadFile(dir.file("a.bmp"));
    EXPECT_EQ(Bytes(saved.begin(), saved.end()), memory);

    FILE *stream = tmpfile();
    ASSERT_NE(stream, nullptr);
    ASSERT_EQ(bmp_save_to_fp(image.img, stream), 1);
    rewind(stream);
    // One byte more than expected: if fread still returns memory.size(), the stream has nothing
    // after the image. The spare byte is cut off before comparing.
    Bytes streamed(memory.size() + 1);
    EXPECT_EQ(fread(streamed.data(), 1, streamed.size(), stream), memory.size());
    streamed.resize(memory.size());
    EXPECT_EQ(streamed, memory);
    fclose(stream);

    EXPECT_EQ(bmp_save_to_fp(image.img, nullptr), 0);
    EXPECT_EQ(bmp_save(image.img, dir.file("missing/a.bmp").c_str()), 0);
}

}  // namespace
