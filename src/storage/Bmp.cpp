// BMP writer: image creation with the standard colour tables, pixel access,
// line drawing, and the file image (headers, colour table, packed rows)
// written to a stream or to memory.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "storage/bmp.h"
#include "transport/ByteOrder.h"

// Builds an uncompressed picture in memory and turns it into BMP bytes. bmp_create fixes the size,
// depth, colour table and header fields, and the setters and line drawing then change full-colour
// pixels, whatever the depth. Reduction to the file's depth waits until saving, when PackRow
// converts one row at a time and looks up palette colours. Both save paths emit WritePreamble's
// bytes first and then the rows from bottom to top. They rely on the sizes bmp_create stored, so
// width, height, depth and colors_used must not change afterwards. bmp_destroy releases the image
// with both of its arrays.
struct bmp_image {
    bmp_header header;
    bmp_dib_v3_header dib;
    bmp_pixel *pixels;  // column-major: column x holds rows top to bottom
    bmp_pixel *colors;  // colour table (blue, green, red, 0) for 1, 4, 8 bits
};

namespace {

constexpr uint32_t kFileHeaderSize = 14;
constexpr uint32_t kInfoHeaderSize = 40;
constexpr uint32_t kDefaultPixelsPerMeter = 3780;  // 96 dpi
constexpr double kInchesPerMeter = 39.37007874015748;
constexpr uint32_t kCompressionRgb = 0;
// Tells readers that three channel masks follow the info header. Without it a 16-bit BMP is read
// as 5-5-5 rather than 5-6-5.
constexpr uint32_t kCompressionBitFields = 3;
// Five bits of red, six of green, five of blue. The shifts in PackRow's 16-bit case must stay in
// step with these masks.
constexpr uint32_t kRedMask = 0xF800, kGreenMask = 0x07E0, kBlueMask = 0x001F;

// Plain repeated multiplication, modulo 2^32: 2 to the 8 gives 256, while 2 to the 32 wraps to 0.
uint32_t uint32_pow(uint32_t base, uint32_t exponent) {
    uint32_t result = 1;
    for (uint32_t i = 0; i < exponent; ++i) result *= base;
    return result;
}

// The depths whose pixels are stored as indexes. For the others img->colors stays null, so code
// that reads the table has to check this first.
bool HasPalette(uint32_t bits) { return bits == 1 || bits == 4 || bits == 8; }

// Bits are rounded up to whole bytes, then bytes to a multiple of four, as BMP rows require. Width
// 10 at 24 bits: 240 bits, 30 bytes, padded to 32. The 64-bit width keeps the product from
// wrapping.
uint64_t RowSize(uint32_t width, uint32_t bits) { return ((uint64_t{width} * bits + 7) / 8 + 3) / 4 * 4; }

// Bytes between the info header and the pixels: four per palette entry, or 12 for the three 16-bit
// masks. colors_used is also set at depths without a table, so it counts only when HasPalette
// holds.
uint32_t ColorTableBytes(const bmp_image *img) {
    if (HasPalette(img->dib.bits_per_pixel)) return 4 * img->dib.colors_used;
    return img->dib.bits_per_pixel == 16 ? 12 : 0;
}

// Takes the channels in the usual order and stores them in the structure's order, blue first.
bmp_pixel Rgb(uint8_t red, uint8_t green, uint8_t blue) { return bmp_pixel{blue, green, red, 0}; }

// Needs img->colors allocated with 2, 16 or 256 entries to match the depth; for other depths it
// touches nothing.
void bmp_create_standard_color_table(bmp_image *img) {
    bmp_pixel *c = img->colors;
    switch (img->dib.bits_per_pixel) {
    case 1:
        c[0] = Rgb(0, 0, 0);
        c[1] = Rgb(255, 255, 255);
        break;
    case 4: {
        static const uint8_t kTable[16][3] = {
            {0, 0, 0},       {128, 0, 0},   {0, 128, 0},   {128, 128, 0},   {0, 0, 128},   {128, 0, 128},
            {0, 128, 128},   {128, 128, 128}, {192, 192, 192}, {255, 0, 0},   {0, 255, 0},   {255, 255, 0},
            {0, 0, 255},     {255, 0, 255}, {0, 255, 255}, {255, 255, 255},
        };
        for (int i = 0; i < 16; ++i) c[i] = Rgb(kTable[i][0], kTable[i][1], kTable[i][2]);
        break;
    }
    case 8: {
        // A regular colour cube: the low three bits of the index choose red, the next three green,
        // the top two blue. Index 100 gives 100 % 8 = 4, red 128; 12 % 8 = 4, green 128; 100 / 64
        // = 1, blue 64.
        for (uint32_t i = 0; i < 256; ++i)
            c[i] = Rgb(static_cast<uint8_t>((i % 8) * 32), static_cast<uint8_t>(((i / 8) % 8) * 32),
                       static_cast<uint8_t>((i / 64) * 64));
        static const struct {
            uint8_t index, red, green, blue;
        } kFixed[] = {
            {1, 128, 0, 0},     {2, 0, 128, 0},     {3, 128, 128, 0},   {4, 0, 0, 128},     {5, 128, 0, 128},
            {6, 0, 128, 128},   {7, 192, 192, 192}, {8, 192, 220, 192}, {9, 166, 202, 240}, {246, 255, 251, 240},
            {247, 160, 160, 164}, {248, 128, 128, 128}, {249, 255, 0, 0}, {250, 0, 255, 0},  {251, 255, 255, 0},
            {252, 0, 0, 255},   {253, 255, 0, 255}, {254, 0, 255, 255}, {255, 255, 255, 255},
        };
        // Runs after the cube so that these entries replace its colours at both ends of the table;
        // index 0 is already black.
        for (const auto &entry : kFixed) c[entry.index] = Rgb(entry.red, entry.green, entry.blue);
        break;
    }
    default: break;
    }
}

// The palette index nearest to the pixel (squared distance of red, green
// and blue; the lowest index wins ties; alpha is ignored).
uint8_t find_closest_color(const bmp_image *img, bmp_pixel pixel) {
    // Larger than the greatest possible distance, 3 * 255 * 255 = 195075, so the first entry is
    // always taken.
    uint32_t bestDistance = 999999;
    uint32_t best = 0;
    for (uint32_t i = 0; i < img->dib.colors_used; ++i) {
        const bmp_pixel &c = img->colors[i];
        const int dr = int{c.red} - pixel.red, dg = int{c.green} - pixel.green, db = int{c.blue} - pixel.blue;
        const auto distance = static_cast<uint32_t>(dr * dr + dg * dg + db * db);
        if (distance < bestDistance) {
            bestDistance = distance;
            best = i;
            // An exact match cannot be beaten, and stopping here still returns the lowest such
            // index.
            if (distance == 0) break;
        }
    }
    return static_cast<uint8_t>(best);
}

// No range check: callers keep x below the width and the row below the height. With height 10,
// column 2 and row 3 are at index 23.
const bmp_pixel &PixelAt(const bmp_image *img, uint32_t x, uint32_t rowFromTop) {
    return img->pixels[static_cast<size_t>(x) * img->dib.height + rowFromTop];
}

// Packs one picture row (counted from the top) into dest, which must hold
// the whole row size; the padding after the pixels is zero.
void PackRow(const bmp_image *img, uint32_t rowFromTop, uint8_t *dest, size_t rowSize) {
    // Besides the padding, the 1-bit and 4-bit cases need this: they OR their bits into dest, and
    // a reused row buffer still holds the previous row.
    memset(dest, 0, rowSize);
    const uint32_t width = img->dib.width;
    switch (img->dib.bits_per_pixel) {
    case 1:
        // The leftmost pixel takes the highest bit: x = 10 sets 0x20 in byte 1.
        for (uint32_t x = 0; x < width; ++x)
            if (find_closest_color(img, PixelAt(img, x, rowFromTop)) & 1) dest[x / 8] |= 0x80 >> (x % 8);
        break;
    case 4:
        for (uint32_t x = 0; x < width; ++x) {
            const uint8_t index = find_closest_color(img, PixelAt(img, x, rowFromTop)) & 0x0F;
            // The left pixel of a pair takes the high half: indexes 5 and 12 become 0x5C.
            dest[x / 2] |= (x % 2 == 0) ? static_cast<uint8_t>(index << 4) : index;
        }
        break;
    case 8:
        for (uint32_t x = 0; x < width; ++x) dest[x] = find_closest_color(img, PixelAt(img, x, rowFromTop));
        break;
    case 16:
        for (uint32_t x = 0; x < width; ++x) {
            const bmp_pixel &p = PixelAt(img, x, rowFromTop);
            // Drops the low bits of each channel. Red 255, green 128, blue 0 becomes 31 << 11 | 32
            // << 5 = 0xFC00.
            const auto value = static_cast<uint16_t>((p.red >> 3) << 11 | (p.green >> 2) << 5 | (p.blue >> 3));
            uint16_to_bytes(value, dest + 2 * static_cast<size_t>(x));
        }
        break;
    case 24:
        for (uint32_t x = 0; x < width; ++x) {
            const bmp_pixel &p = PixelAt(img, x, rowFromTop);
            uint8_t *out = dest + 3 * static_cast<size_t>(x);
            out[0] = p.blue;
            out[1] = p.green;
            out[2] = p.red;
        }
        break;
    case 32:
        for (uint32_t x = 0; x < width; ++x) {
            const bmp_pixel &p = PixelAt(img, x, rowFromTop);
            uint8_t *out = dest + 4 * static_cast<size_t>(x);
            out[0] = p.blue;
            out[1] = p.green;
            out[2] = p.red;
            out[3] = p.alpha;
        }
        break;
    default: break;
    }
}

// The headers and the colour table as they go into the file, little-endian.
size_t WritePreamble(const bmp_image *img, uint8_t *out) {
    const bmp_header &h = img->header;
    const bmp_dib_v3_header &d = img->dib;
    uint8_t *p = out;
    *p++ = h.magic[0];
    *p++ = h.magic[1];
    // Advances p first and writes behind it, so successive calls lay fields end to end.
    auto u32 = [&p](uint32_t v) { p += 4, uint32_to_bytes(v, p - 4); };
    auto u16 = [&p](uint16_t v) { p += 2, uint16_to_bytes(v, p - 2); };
    u32(h.file_size);
    u16(h.reserved1);
    u16(h.reserved2);
    u32(h.offset);
    u32(d.header_size);
    u32(d.width);
    u32(d.height);
    u16(d.planes);
    u16(d.bits_per_pixel);
    u32(d.compression);
    u32(d.image_size);
    u32(d.x_pixels_per_meter);
    u32(d.y_pixels_per_meter);
    u32(d.colors_used);
    u32(d.colors_important);
    if (HasPalette(d.bits_per_pixel)) {
        for (uint32_t i = 0; i < d.colors_used; ++i) {
            *p++ = img->colors[i].blue;
            *p++ = img->colors[i].green;
            *p++ = img->colors[i].red;
            *p++ = 0;
        }
    } else if (d.bits_per_pixel == 16) {
        u32(kRedMask);
        u32(kGreenMask);
        u32(kBlueMask);
    }
    return static_cast<size_t>(p - out);
}

}  // namespace

extern "C" {

bmp_image *bmp_create(uint32_t width, uint32_t height, uint32_t bits) {
    if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32) return nullptr;
    const uint64_t rowSize = RowSize(width, bits);
    const uint64_t imageSize = rowSize * height;
    const uint64_t pixelCount = uint64_t{width} * height;
    // The sizes go into 32-bit header fields; an image too large for them
    // would be written with a wrong header.
    if (imageSize + kFileHeaderSize + kInfoHeaderSize + 4 * 256 > UINT32_MAX) return nullptr;
    if (pixelCount > SIZE_MAX / sizeof(bmp_pixel)) return nullptr;

    // Zeroed memory leaves both array pointers null, so bmp_destroy can be called on a half-built
    // image, and covers the header fields not set below.
    auto *img = static_cast<bmp_image *>(calloc(1, sizeof(bmp_image)));
    if (img == nullptr) return nullptr;
    img->header.magic[0] = 'B';
    img->header.magic[1] = 'M';
    img->dib.header_size = kInfoHeaderSize;
    img->dib.width = width;
    img->dib.height = height;
    img->dib.planes = 1;
    img->dib.bits_per_pixel = static_cast<uint16_t>(bits);
    img->dib.compression = bits == 16 ? kCompressionBitFields : kCompressionRgb;
    img->dib.x_pixels_per_meter = kDefaultPixelsPerMeter;
    img->dib.y_pixels_per_meter = kDefaultPixelsPerMeter;

    // malloc(0) may return null, which would look like a failure for an image with no pixels; one
    // byte avoids that.
    img->pixels = static_cast<bmp_pixel *>(malloc(pixelCount != 0 ? pixelCount * sizeof(bmp_pixel) : 1));
    if (img->pixels == nullptr) {
        bmp_destroy(img);
        return nullptr;
    }
    // A new image is white with alpha 0.
    for (uint64_t i = 0; i < pixelCount; ++i) img->pixels[i] = bmp_pixel{255, 255, 255, 0};

    // Must come before the table allocation and ColorTableBytes, which both use it.
    img->dib.colors_used = uint32_pow(2, bits);
    if (HasPalette(bits)) {
        img->colors = static_cast<bmp_pixel *>(calloc(img->dib.colors_used, sizeof(bmp_pixel)));
        if (img->colors == nullptr) {
            bmp_destroy(img);
            return nullptr;
        }
        bmp_create_standard_color_table(img);
    }
    img->dib.image_size = static_cast<uint32_t>(imageSize);
    // 54 bytes plus the table: 62 at 1 bit, 1078 at 8 bits, 66 at 16 bits, 54 at 24 and 32.
    img->header.offset = kFileHeaderSize + kInfoHeaderSize + ColorTableBytes(img);
    img->header.file_size = img->header.offset + img->dib.image_size;
    return img;
}

void bmp_destroy(bmp_image *img) {
    if (img == nullptr) return;
    free(img->pixels);
    free(img->colors);
    free(img);
}

uint32_t bmp_get_width(const bmp_image *img) { return img != nullptr ? img->dib.width : 0; }
uint32_t bmp_get_height(const bmp_image *img) { return img != nullptr ? img->dib.height : 0; }
uint32_t bmp_get_depth(const bmp_image *img) { return img != nullptr ? img->dib.bits_per_pixel : 0; }

// Returns a copy, so changing it leaves the image alone; a null image gives all zeros.
bmp_header bmp_get_header(const bmp_image *img) { return img != nullptr ? img->header : bmp_header{}; }
bmp_dib_v3_header bmp_get_dib(const bmp_image *img) { return img != nullptr ? img->dib : bmp_dib_v3_header{}; }

uint32_t bmp_get_dpi_x(const bmp_image *img) {
    // The fraction is cut off: the default 3780 / 39.37 = 96.01 reads as 96.
    return img != nullptr ? static_cast<uint32_t>(img->dib.x_pixels_per_meter / kInchesPerMeter) : 0;
}

uint32_t bmp_get_dpi_y(const bmp_image *img) {
    return img != nullptr ? static_cast<uint32_t>(img->dib.y_pixels_per_meter / kInchesPerMeter) : 0;
}

namespace {

// Pixels per metre for a resolution in dots per inch. A resolution beyond
// about 109 million dpi has no 32-bit pixels-per-metre value: it is held at
// the largest one instead of overflowing the conversion.
uint32_t PixelsPerMeter(uint32_t dpi) {
    const double perMeter = dpi * kInchesPerMeter;
    return perMeter >= 4294967295.0 ? UINT32_MAX : static_cast<uint32_t>(perMeter);
}

}  // namespace

// Changes only the resolution fields in the header, never the pixels. 300 dpi is stored as 11811.
void bmp_set_dpi(bmp_image *img, uint32_t x, uint32_t y) {
    if (img == nullptr) return;
    img->dib.x_pixels_per_meter = PixelsPerMeter(x);
    img->dib.y_pixels_per_meter = PixelsPerMeter(y);
}

// Here y is the stored row, 0 being the top. The pointer goes straight into the image: writes
// through it change the picture, and it dies with bmp_destroy.
bmp_pixel *bmp_get_pixel(bmp_image *img, uint32_t x, uint32_t y) {
    if (img == nullptr || x >= img->dib.width || y >= img->dib.height) return nullptr;
    return &img->pixels[static_cast<size_t>(x) * img->dib.height + y];
}

int bmp_set_pixel(bmp_image *img, uint32_t x, uint32_t y, bmp_pixel pixel) {
    if (img == nullptr || x >= img->dib.width || y >= img->dib.height) return 0;
    // Here y counts up from the bottom: with height 10, y = 0 lands in stored row 9.
    img->pixels[static_cast<size_t>(x) * img->dib.height + (img->dib.height - 1 - y)] = pixel;
    return 1;
}

// Steps one pixel at a time along the longer axis and moves along the other when the accumulated
// error reaches the longer length. Both ends are drawn. From (0,0) to (4,2) it plots (0,0), (1,1),
// (2,1), (3,2), (4,2). Points outside the image are skipped by bmp_set_pixel, so a line may run
// past the edges; y counts from the bottom, as there.
void bmp_draw_line(bmp_image *img, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1, bmp_pixel pixel) {
    if (img == nullptr) return;
    // Signed 64 bits, because the difference of two 32-bit unsigned coordinates can be negative or
    // exceed 32 signed bits.
    const int64_t dx = int64_t{x1} - x0, dy = int64_t{y1} - y0;
    const int64_t sx = (dx > 0) - (dx < 0), sy = (dy > 0) - (dy < 0);
    const int64_t ax = dx < 0 ? -dx : dx, ay = dy < 0 ? -dy : dy;
    int64_t x = x0, y = y0;
    // Points beyond 32 bits cannot lie inside the image.
    auto plot = [&] {
        if (x >= 0 && y >= 0 && x <= UINT32_MAX && y <= UINT32_MAX)
            bmp_set_pixel(img, static_cast<uint32_t>(x), static_cast<uint32_t>(y), pixel);
    };
    plot();
    if (ax >= ay) {
        // Starting at half the length centres the steps instead of bunching them at one end. Equal
        // end points give ax = 0, so the loop is skipped and the single point above is the whole
        // line.
        int64_t error = ax / 2;
        for (int64_t i = 0; i < ax; ++i) {
            error += ay;
            if (error >= ax) {
                error -= ax;
                y += sy;
            }
            x += sx;
            plot();
        }
    } else {
        int64_t error = ay / 2;
        for (int64_t i = 0; i < ay; ++i) {
            error += ax;
            if (error >= ay) {
                error -= ay;
                x += sx;
            }
            y += sy;
            plot();
        }
    }
}

// The stream stays open and belongs to the caller. Returns 0 for a null argument or when the row
// buffer cannot be allocated; by then the preamble has already been written to the stream.
int bmp_save_to_fp(const bmp_image *img, FILE *stream) {
    if (img == nullptr || stream == nullptr) return 0;
    // Sized for the largest preamble, a full 256-entry palette.
    uint8_t preamble[kFileHeaderSize + kInfoHeaderSize + 4 * 256];
    fwrite(preamble, 1, WritePreamble(img, preamble), stream);
    const size_t rowSize = static_cast<size_t>(RowSize(img->dib.width, img->dib.bits_per_pixel));
    if (rowSize != 0 && img->dib.height != 0) {
        auto *row = static_cast<uint8_t *>(malloc(rowSize));
        if (row == nullptr) return 0;
        // A positive height in the header means the bottom row comes first. The test precedes the
        // decrement, so the unsigned counter visits height - 1 down to 0 and stops.
        for (uint32_t r = img->dib.height; r-- > 0;) {
            PackRow(img, r, row, rowSize);
            fwrite(row, 1, rowSize, stream);
        }
        free(row);
    }
    fflush(stream);
    return 1;
}

int bmp_save(const bmp_image *img, const char *path) {
    if (img == nullptr || path == nullptr) return 0;
    FILE *stream = fopen(path, "wb");
    if (stream == nullptr) return 0;
    int result = bmp_save_to_fp(img, stream);
    fclose(stream);
    return result;
}

// On success the caller owns *buffer and releases it with free; on failure the result is 0 and
// *buffer is left as it was.
uint32_t bmp_save_to_memory(const bmp_image *img, uint8_t **buffer) {
    if (img == nullptr || buffer == nullptr) return 0;
    // file_size already covers the preamble and every padded row, so the writes below fill the
    // block exactly.
    auto *out = static_cast<uint8_t *>(malloc(img->header.file_size));
    if (out == nullptr) return 0;
    uint8_t *p = out + WritePreamble(img, out);
    const size_t rowSize = static_cast<size_t>(RowSize(img->dib.width, img->dib.bits_per_pixel));
    // Each row is packed straight into its place, bottom row first. A zero width makes rowSize 0
    // and leaves only the preamble.
    for (uint32_t r = img->dib.height; rowSize != 0 && r-- > 0; p += rowSize) PackRow(img, r, p, rowSize);
    *buffer = out;
    return static_cast<uint32_t>(p - out);
}

}  // extern "C"
