// Live-view helpers of the Canon EOS driver shared with the rest of the
// driver and its tests; not part of the library's host interface.
#pragma once

#include <cstdint>

// The pixel position 0x9159 is sent for the fractions x, y of a picture of
// width x height pixels: each fraction less 0.1, kept within 0 to 0.8, times
// the size, truncated.
void Eos_LiveViewPosition(double x, double y, double width, double height, uint32_t *px, uint32_t *py);

// The driver table's thumbnail extraction: the JPEG's length once it was
// moved to the front, or 0 when the data holds no orientation tag and JPEG.
uint32_t Eos_ExtractThumbnailEntry(uint8_t *data, uint32_t *length, uint8_t *orientation);

// The driver table's lens drive: the EOS step (second value unused).
int Eos_DriveLensEntry(uint32_t step, uint32_t unused);
// The driver table's live-view switch (with the EVF output mode set).
int Eos_ToggleLiveViewEntry(int on);

// The colours the YUV conversion writes, from its tables: equal to GetRed,
// GetGreen and GetBlue for every luma and chroma.
int Eos_TableRed(uint8_t y, int8_t v);
int Eos_TableGreen(uint8_t y, int8_t u, int8_t v);
int Eos_TableBlue(uint8_t y, int8_t u);

// One colour component (0 to 255) of a pixel of luma y and chroma u, v, by
// the conversion formulas themselves (the tables are built from these).
int GetRed(uint8_t y, int8_t u, int8_t v);
int GetGreen(uint8_t y, int8_t u, int8_t v);
int GetBlue(uint8_t y, int8_t u, int8_t v);
// value kept within 0 to 255.
int clip(int value);
