/* BMP writer: an uncompressed raster image held in memory and written in
 * the Windows BMP file format (14-byte file header, 40-byte information
 * header, colour table, pixel rows bottom row first, each padded to a
 * multiple of 4 bytes), at 1, 4, 8, 16, 24 or 32 bits per pixel.
 *
 * Coordinates: x counts columns from the left. bmp_set_pixel and
 * bmp_draw_line count y from the bottom row (y = 0 is the first row in the
 * file); bmp_get_pixel counts y from the top row. Every multi-byte field of
 * the file image is little-endian, whatever the host's byte order.
 *
 * An image belongs to one caller at a time; nothing is shared between
 * images. */
#pragma once

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct bmp_pixel {
    uint8_t blue;
    uint8_t green;
    uint8_t red;
    uint8_t alpha;
} bmp_pixel;

#pragma pack(push, 1)
/* The file header, in host byte order. */
typedef struct bmp_header {
    uint8_t magic[2]; /* "BM" */
    uint32_t file_size;
    uint16_t reserved1;
    uint16_t reserved2;
    uint32_t offset; /* of the pixel data */
} bmp_header;

/* The information header (version 3), in host byte order. */
typedef struct bmp_dib_v3_header {
    uint32_t header_size; /* 40 */
    uint32_t width;
    uint32_t height;
    uint16_t planes; /* 1 */
    uint16_t bits_per_pixel;
    uint32_t compression; /* 0 RGB, 3 bit fields (16 bits per pixel) */
    uint32_t image_size;
    uint32_t x_pixels_per_meter;
    uint32_t y_pixels_per_meter;
    uint32_t colors_used;
    uint32_t colors_important;
} bmp_dib_v3_header;
#pragma pack(pop)

typedef struct bmp_image bmp_image;

/* A new image, every pixel white with alpha 0; NULL for another depth, for
 * a size whose file would not fit in 32 bits, or when memory runs out. */
bmp_image *bmp_create(uint32_t width, uint32_t height, uint32_t bits);
void bmp_destroy(bmp_image *img);

uint32_t bmp_get_width(const bmp_image *img);
uint32_t bmp_get_height(const bmp_image *img);
uint32_t bmp_get_depth(const bmp_image *img);
bmp_header bmp_get_header(const bmp_image *img);
bmp_dib_v3_header bmp_get_dib(const bmp_image *img);

/* Resolution in dots per inch (stored as pixels per metre, truncated both
 * ways). */
uint32_t bmp_get_dpi_x(const bmp_image *img);
uint32_t bmp_get_dpi_y(const bmp_image *img);
void bmp_set_dpi(bmp_image *img, uint32_t x, uint32_t y);

/* The stored pixel, y from the top; NULL outside the image. */
bmp_pixel *bmp_get_pixel(bmp_image *img, uint32_t x, uint32_t y);
/* Stores the pixel, y from the bottom: 1, or 0 (nothing changed) outside
 * the image. */
int bmp_set_pixel(bmp_image *img, uint32_t x, uint32_t y, bmp_pixel pixel);
/* A straight line from (x0, y0) to (x1, y1), both ends included, y from the
 * bottom; points outside the image are skipped. */
void bmp_draw_line(bmp_image *img, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1, bmp_pixel pixel);

/* Writes the file image to path: 1, or 0 when it cannot be opened. */
int bmp_save(const bmp_image *img, const char *path);
/* Writes the file image to an open stream and flushes it: 1, or 0 for a
 * missing stream. */
int bmp_save_to_fp(const bmp_image *img, FILE *stream);
/* Hands out one heap block holding the whole file image and returns its
 * length (the file size); 0 and no block when it cannot be allocated. */
uint32_t bmp_save_to_memory(const bmp_image *img, uint8_t **buffer);

#ifdef __cplusplus
}
#endif
