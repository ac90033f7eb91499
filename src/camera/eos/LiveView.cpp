// Canon EOS driver: live-view frames (JPEG or YUV 4:2:2 turned into a BMP or
// an RGB buffer), thumbnails with their orientation, lens drive,
// magnification, the magnified area's position and the display type.
//
// Every frame and thumbnail comes from the camera: each offset and length
// in it is checked against the bytes really received before anything is
// read, so a header that claims more rows or columns than the frame holds
// converts to nothing.

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "camera/eos/EosInternal.h"
#include "camera/eos/EosLiveView.h"
#include "camera/generic/GenericInternal.h"
#include "quorvex/PtpEosInterface.h"
#include "quorvex/PtpGenericInterface.h"
#include "storage/bmp.h"
#include "transport/ByteOrder.h"

namespace {

constexpr uint16_t kOpGetViewFinderData = 0x9153;
constexpr uint16_t kOpGetThumbnail = 0x910A;
constexpr uint16_t kOpGetThumb = 0x100A;
constexpr uint16_t kOpDriveLens = 0x9155;
constexpr uint16_t kOpZoom = 0x9158;
constexpr uint16_t kOpZoomPosition = 0x9159;

constexpr uint32_t kViewFinderParameter = 0x100000;
constexpr uint32_t kThumbnailSizes[3] = {102400, 102639, 103521};

constexpr uint32_t kFocusModeProperty = 0xD108;
constexpr uint32_t kLiveViewTypeProperty = 0xD1BC;

constexpr int kOk = 0x2001;
constexpr uint8_t kOrientationNormal = 1;

// A frame that is not a run of records carries its JPEG's start within the
// first 256 bytes.
constexpr uint32_t kJpegSearchLimit = 256;
// Model codes with a frame layout of their own.
constexpr uint8_t kModelFixedRows = 225;
constexpr uint32_t kFixedRows = 425;
constexpr uint8_t kModelOffsetHeaderA = 228;
constexpr uint8_t kModelOffsetHeaderB = 229;

int Command(uint16_t code, const uint32_t *params, uint8_t count, uint8_t **data = nullptr,
            uint32_t *length = nullptr) {
    return PtpGenericInterface_SendCommand(code, params, count, nullptr, 0, data, length, 1);
}

// A JPEG start-of-image marker followed at once by a Huffman-table or
// quantisation-table marker.
bool JpegStartAt(const uint8_t *data, uint32_t length, uint32_t i) {
    if (length < 4 || i > length - 4) return false;
    return data[i] == 0xFF && data[i + 1] == 0xD8 && data[i + 2] == 0xFF && (data[i + 3] == 0xC4 || data[i + 3] == 0xDB);
}

// The start of a live-view JPEG: as above, or a start-of-image marker
// followed by an application or comment segment (FF D8 FF E0..EF or FE, as
// newer bodies send them) whose length leads to the next marker within the
// frame.
bool FrameJpegStartAt(const uint8_t *data, uint32_t length, uint32_t i) {
    if (JpegStartAt(data, length, i)) return true;
    if (length < 6 || i > length - 6) return false;
    if (data[i] != 0xFF || data[i + 1] != 0xD8 || data[i + 2] != 0xFF) return false;
    const uint8_t marker = data[i + 3];
    if ((marker < 0xE0 || marker > 0xEF) && marker != 0xFE) return false;
    const uint32_t segment = (static_cast<uint32_t>(data[i + 4]) << 8) | data[i + 5];
    if (segment < 2) return false;
    const uint64_t next = static_cast<uint64_t>(i) + 4 + segment;
    return next < length && data[next] == 0xFF;
}

// Newer bodies send a frame as a run of records, each a 32-bit size
// (counting its 8-byte head) and a 32-bit type; the JPEG is the payload of
// the record of type 1, wherever it sits. False unless the records up to it
// fit the frame and its payload starts a JPEG.
constexpr uint32_t kFrameRecordHead = 8;
constexpr uint32_t kFrameRecordImage = 1;

bool FindRecordJpeg(const uint8_t *frame, uint32_t size, uint32_t *start, uint32_t *jpegLength) {
    uint32_t offset = 0;
    while (size - offset >= kFrameRecordHead) {
        const uint32_t recordSize = bytes_to_uint32(frame + offset);
        const uint32_t type = bytes_to_uint32(frame + offset + 4);
        if (recordSize < kFrameRecordHead || recordSize > size - offset) return false;
        if (type == kFrameRecordImage && FrameJpegStartAt(frame, offset + recordSize, offset + kFrameRecordHead)) {
            *start = offset + kFrameRecordHead;
            *jpegLength = recordSize - kFrameRecordHead;
            return true;
        }
        offset += recordSize;
    }
    return false;
}

void MoveToFront(uint8_t *data, uint32_t *length, uint32_t from) {
    memmove(data, data + from, *length - from);
    *length -= from;
}

// The layout of a YUV frame, read from its header; false when the frame is
// too short for its header or for the pixels the header announces.
struct YuvLayout {
    uint32_t width = 0;
    uint32_t rows = 0;
    uint32_t pixels = 0;  // offset of the first pixel byte
};

// The BMP file header and information header of a 32-bit image of width x
// rows, all little-endian: what the BMP writer puts before the rows.
constexpr uint32_t kBmpPreamble = 14 + 40;
constexpr uint32_t kBmpPixelsPerMetre = 3780;

void WriteBmpPreamble(uint8_t *out, uint32_t width, uint32_t rows, uint32_t fileSize) {
    memset(out, 0, kBmpPreamble);
    out[0] = 'B';
    out[1] = 'M';
    uint32_to_bytes(fileSize, out + 2);
    uint32_to_bytes(kBmpPreamble, out + 10);  // pixel data offset
    uint32_to_bytes(40, out + 14);            // information header size
    uint32_to_bytes(width, out + 18);
    uint32_to_bytes(rows, out + 22);
    uint16_to_bytes(1, out + 26);   // planes
    uint16_to_bytes(32, out + 28);  // bits per pixel; compression 0
    uint32_to_bytes(fileSize - kBmpPreamble, out + 34);
    uint32_to_bytes(kBmpPixelsPerMetre, out + 38);
    uint32_to_bytes(kBmpPixelsPerMetre, out + 42);
    // Colours used: 2^32 wraps to 0; colours important 0.
}

bool ReadYuvLayout(const uint8_t *frame, uint32_t length, bool fixedRows, YuvLayout *layout) {
    if (frame == nullptr || length < kJpegSearchLimit) return false;
    const uint8_t model = PtpGenericInterface_CameraModel();
    const uint32_t header = (model == kModelOffsetHeaderA || model == kModelOffsetHeaderB) ? frame[0] : 0;
    if (header + 20 > length) return false;
    const uint32_t headerLength = frame[header];
    layout->width = bytes_to_uint32(frame + header + 12);
    layout->rows = bytes_to_uint32(frame + header + 16);
    if (fixedRows && model == kModelFixedRows) layout->rows = kFixedRows;
    layout->pixels = (header + headerLength) & 0xFF;
    // Each row is W/2 groups of four bytes, read one after the other; an odd
    // width's last group carries one pixel that lies outside the picture, so
    // a row takes 4 x ceil(W/2) bytes (2 x W for the even widths cameras
    // send). Computed without overflow: a lying header asks for more than
    // any frame holds.
    const uint64_t needed = 4ull * ((static_cast<uint64_t>(layout->width) + 1) / 2) * layout->rows;
    // A picture without columns or rows is no picture (and a header of
    // width 0 and billions of rows would keep the router busy for nothing).
    return layout->width != 0 && layout->rows != 0 && needed <= length - layout->pixels;
}

}  // namespace

void Eos_LiveViewPosition(double x, double y, double width, double height, uint32_t *px, uint32_t *py) {
    double fx = x - 0.1;
    double fy = y - 0.1;
    // NaN compares false everywhere: it ends up at the lower bound.
    fx = fx > 0.8 ? 0.8 : (fx > 0.0 ? fx : 0.0);
    fy = fy > 0.8 ? 0.8 : (fy > 0.0 ? fy : 0.0);
    const double wx = width * fx;
    const double wy = height * fy;
    *px = wx > 0.0 && wx < 4294967296.0 ? static_cast<uint32_t>(wx) : 0;
    *py = wy > 0.0 && wy < 4294967296.0 ? static_cast<uint32_t>(wy) : 0;
}

uint32_t Eos_ExtractThumbnailEntry(uint8_t *data, uint32_t *length, uint8_t *orientation) {
    uint8_t scratch = kOrientationNormal;
    if (PtpEosInterface_ExtractThumbnail(data, length, orientation != nullptr ? orientation : &scratch) != kOk)
        return 0;
    return *length;
}

int Eos_DriveLensEntry(uint32_t step, uint32_t) { return PtpEosInterface_DriveLens(step); }
int Eos_ToggleLiveViewEntry(int on) { return PtpEosInterface_ToggleLiveView(on, 1); }

int clip(int value) { return value < 0 ? 0 : (value > 255 ? 255 : value); }

int GetRed(uint8_t y, int8_t u, int8_t v) {
    (void)u;
    const float red = static_cast<float>(y) + 1.403f * static_cast<float>(v);
    return clip(static_cast<int>(red));
}

int GetGreen(uint8_t y, int8_t u, int8_t v) {
    const double green = static_cast<double>(y) - 0.344 * static_cast<double>(u) - 0.714 * static_cast<double>(v);
    return clip(static_cast<int>(green));
}

int GetBlue(uint8_t y, int8_t u, int8_t v) {
    (void)v;
    const double blue = static_cast<double>(y) + 1.77 * static_cast<double>(u);
    return clip(static_cast<int>(blue));
}

namespace {

// Red depends on luma and V only, blue on luma and U only: tables of
// GetRed and GetBlue by chroma byte and luma (64 KiB each). Green is luma
// less 0.344 U + 0.714 V, truncated: that chroma sum is (344 U + 714 V) /
// 1000, which lies at least 0.001 from every integer unless it is one, far
// beyond the double arithmetic's error (about 1e-13 here), so truncating
// luma minus it gives luma minus its ceiling, before the clip. Only the
// pairs whose sum is an integer (where the rounding of the double
// subtraction decides) are computed as GetGreen computes them. Built once.
constexpr int16_t kGreenComputed = INT16_MIN;

// clip() of luma less a ceiling (-135 to 135), by kClipBias + the difference.
constexpr int kClipBias = 160;

struct ColourTables {
    uint8_t red[256][256];          // [V byte][luma]
    uint8_t blue[256][256];         // [U byte][luma]
    int16_t greenCeiling[256][256];  // [U byte][V byte]
    uint8_t clip[kClipBias + 256 + kClipBias];
};

const ColourTables &Tables() {
    static const ColourTables *tables = [] {
        auto *built = new ColourTables;
        for (int i = 0; i < kClipBias + 256 + kClipBias; ++i) built->clip[i] = static_cast<uint8_t>(clip(i - kClipBias));
        for (int first = 0; first < 256; ++first) {
            const auto c = static_cast<int8_t>(first);
            for (int second = 0; second < 256; ++second) {
                built->red[first][second] = static_cast<uint8_t>(GetRed(static_cast<uint8_t>(second), 0, c));
                built->blue[first][second] = static_cast<uint8_t>(GetBlue(static_cast<uint8_t>(second), c, 0));
                const int thousandths = 344 * c + 714 * static_cast<int8_t>(second);
                const int ceiling = thousandths >= 0 ? (thousandths + 999) / 1000 : -((-thousandths) / 1000);
                built->greenCeiling[first][second] =
                    thousandths % 1000 == 0 ? kGreenComputed : static_cast<int16_t>(ceiling);
            }
        }
        return built;
    }();
    return *tables;
}

inline int TableGreen(const ColourTables &tables, uint8_t y, int8_t u, int8_t v) {
    const int ceiling = tables.greenCeiling[static_cast<uint8_t>(u)][static_cast<uint8_t>(v)];
    return ceiling == kGreenComputed ? GetGreen(y, u, v) : tables.clip[kClipBias + y - ceiling];
}

}  // namespace

int Eos_TableRed(uint8_t y, int8_t v) { return Tables().red[static_cast<uint8_t>(v)][y]; }
int Eos_TableGreen(uint8_t y, int8_t u, int8_t v) { return TableGreen(Tables(), y, u, v); }
int Eos_TableBlue(uint8_t y, int8_t u) { return Tables().blue[static_cast<uint8_t>(u)][y]; }

extern "C" {

uint32_t PtpEosInterface_ConvertYuvToBmp(const uint8_t *frame, uint32_t length, uint8_t **bmp) {
    if (bmp == nullptr) return 0;
    *bmp = nullptr;
    YuvLayout layout;
    if (!ReadYuvLayout(frame, length, true, &layout)) return 0;
    // The file image is written straight into its one buffer, row by row:
    // the bytes bmp_create, bmp_set_pixel and bmp_save_to_memory give for
    // these pixels (a 32-bit image has no colour table and no row padding),
    // without the writer's column-ordered pixel store, which would cost two
    // passes and a cache miss per pixel in each.
    const uint64_t rowSize = 4ull * layout.width;
    const uint64_t fileSize = kBmpPreamble + rowSize * layout.rows;
    if (fileSize > 0xFFFFFFFFull) return 0;
    auto *out = static_cast<uint8_t *>(malloc(static_cast<size_t>(fileSize)));
    if (out == nullptr) return 0;
    WriteBmpPreamble(out, layout.width, layout.rows, static_cast<uint32_t>(fileSize));
    const ColourTables &tables = Tables();
    const uint8_t *group = frame + layout.pixels;
    for (uint32_t r = 0; r < layout.rows; ++r) {
        // The frame's first row is the picture's top row: the file's last.
        uint8_t *p = out + kBmpPreamble + rowSize * (layout.rows - 1 - r);
        // Two pixels per group; an odd width's last group gives one (the
        // other lies outside the picture).
        for (uint32_t x = 0; x < layout.width; x += 2, group += 4) {
            // The group's bytes are read before any pixel is stored (a store
            // through a byte pointer could change them, as far as the
            // compiler knows).
            const uint8_t u = group[0], y0 = group[1], v = group[2], y1 = group[3];
            const uint8_t *red = tables.red[v];
            const uint8_t *blue = tables.blue[u];
            const int ceiling = tables.greenCeiling[u][v];
            uint8_t green0, green1;
            if (ceiling != kGreenComputed) {
                green0 = tables.clip[kClipBias + y0 - ceiling];
                green1 = tables.clip[kClipBias + y1 - ceiling];
            } else {
                green0 = static_cast<uint8_t>(GetGreen(y0, static_cast<int8_t>(u), static_cast<int8_t>(v)));
                green1 = static_cast<uint8_t>(GetGreen(y1, static_cast<int8_t>(u), static_cast<int8_t>(v)));
            }
            const uint8_t blue0 = blue[y0], red0 = red[y0], blue1 = blue[y1], red1 = red[y1];
            p[0] = blue0;
            p[1] = green0;
            p[2] = red0;
            p[3] = 255;
            p += 4;
            if (x + 1 < layout.width) {
                p[0] = blue1;
                p[1] = green1;
                p[2] = red1;
                p[3] = 255;
                p += 4;
            }
        }
    }
    *bmp = out;
    return static_cast<uint32_t>(fileSize);
}

uint32_t PtpEosInterface_ConvertYUV(const uint8_t *frame, uint32_t length, uint8_t **rgb) {
    if (rgb == nullptr) return 0;
    *rgb = nullptr;
    YuvLayout layout;
    if (!ReadYuvLayout(frame, length, false, &layout)) return 0;
    // 8 + 4 x W x R must fit the 32-bit result.
    const uint64_t total = 8ull + 4ull * layout.width * layout.rows;
    if (total > 0xFFFFFFFFull) return 0;
    auto *out = static_cast<uint8_t *>(malloc(static_cast<size_t>(total)));
    if (out == nullptr) return 0;
    memset(out, 0, static_cast<size_t>(total));
    uint32_to_bytes(layout.width, out);
    uint32_to_bytes(static_cast<uint32_t>(0.59f * static_cast<float>(layout.width)), out + 4);
    const uint8_t *group = frame + layout.pixels;
    uint8_t *p = out + 8;
    for (uint32_t r = 0; r < layout.rows; ++r) {
        for (uint32_t x = 0; x < layout.width; x += 2, group += 4) {
            const auto u = static_cast<int8_t>(group[0]);
            const auto v = static_cast<int8_t>(group[2]);
            // W pixels per row: an odd width's last group gives one.
            for (uint32_t half = 0; half < 2 && x + half < layout.width; ++half, p += 4) {
                const uint8_t luma = group[1 + 2 * half];
                p[0] = static_cast<uint8_t>(GetRed(luma, u, v));
                p[1] = static_cast<uint8_t>(GetGreen(luma, u, v));
                p[2] = static_cast<uint8_t>(GetBlue(luma, u, v));
                p[3] = 0;
            }
        }
    }
    *rgb = out;
    return static_cast<uint32_t>(total);
}

int PtpEosInterface_ExtractLiveViewImage(uint8_t **buffer, uint32_t *length) {
    if (buffer == nullptr || length == nullptr) return PTP_ERROR_BAD_ARGUMENT;
    uint8_t *frame = *buffer;
    const uint32_t size = frame != nullptr ? *length : 0;
    uint32_t start = 0, jpegLength = 0;
    if (frame != nullptr && FindRecordJpeg(frame, size, &start, &jpegLength)) {
        memmove(frame, frame + start, jpegLength);
        *length = jpegLength;
        return kOk;
    }
    for (uint32_t i = 0; i < kJpegSearchLimit && size >= 4 && i <= size - 4; ++i) {
        if (FrameJpegStartAt(frame, size, i)) {
            MoveToFront(frame, length, i);
            return kOk;
        }
    }
    uint8_t *bmp = nullptr;
    const uint32_t converted = PtpEosInterface_ConvertYuvToBmp(frame, size, &bmp);
    free(frame);
    *buffer = converted != 0 ? bmp : nullptr;
    *length = converted;
    return kOk;
}

int PtpEosInterface_GetLiveViewImage(uint8_t **buffer, uint32_t *length) {
    if (buffer == nullptr || length == nullptr) return PTP_ERROR_BAD_ARGUMENT;
    *buffer = nullptr;
    *length = 0;
    const uint32_t parameter = kViewFinderParameter;
    const int result = Command(kOpGetViewFinderData, &parameter, 1, buffer, length);
    if (result == kOk) return PtpEosInterface_ExtractLiveViewImage(buffer, length);
    free(*buffer);
    *buffer = nullptr;
    *length = 0;
    return result;
}

int PtpEosInterface_ExtractThumbnail(uint8_t *data, uint32_t *length, uint8_t *orientation) {
    if (data == nullptr || length == nullptr || orientation == nullptr) return -1;
    const uint32_t size = *length;
    uint32_t i = 0;
    for (; i + 1 < size; ++i) {
        if (data[i] == 0x12 && data[i + 1] == 0x01) {
            // The tag's value: its low byte eight bytes on, when present.
            if (size > 8 && i < size - 8) *orientation = data[i + 8];
            break;
        }
    }
    for (; size >= 4 && i <= size - 4; ++i) {
        if (JpegStartAt(data, size, i)) {
            MoveToFront(data, length, i);
            return kOk;
        }
    }
    return -1;
}

int PtpEosInterface_GetThumbnail(uint32_t handle, uint8_t **buffer, uint32_t *length, uint8_t *orientation) {
    if (buffer == nullptr || length == nullptr || orientation == nullptr) return PTP_ERROR_BAD_ARGUMENT;
    *buffer = nullptr;
    *length = 0;
    bool fetched = false;
    // A body that does not list the vendor operation (the library would
    // refuse it unsent) has the standard GetThumb only.
    const int attempts = PtpGenericInterface_SupportsCommand(kOpGetThumbnail) ? 3 : 0;
    for (int attempt = 0; attempt < attempts && !fetched; ++attempt) {
        const uint32_t params[2] = {handle, kThumbnailSizes[attempt]};
        const int result = Command(kOpGetThumbnail, params, 2, buffer, length);
        if (attempt == 0 && result != kOk) {
            free(*buffer);
            *buffer = nullptr;
            *length = 0;
            return result;
        }
        fetched = result == kOk && *length != 0;
        if (!fetched) {
            free(*buffer);
            *buffer = nullptr;
            *length = 0;
        }
    }
    if (fetched) {
        const int extracted = PtpEosInterface_ExtractThumbnail(*buffer, length, orientation);
        if (extracted != kOk) {
            free(*buffer);
            *buffer = nullptr;
            *length = 0;
        }
        return extracted;
    }
    *orientation = kOrientationNormal;
    return Command(kOpGetThumb, &handle, 1, buffer, length);
}

int PtpEosInterface_DriveLens(uint32_t step) {
    const int result = Command(kOpDriveLens, &step, 1);
    if (result != kOk) return result;
    Generic_SetFocusParam(1);
    if (const PtpProperty *focus = PtpGenericInterface_GetProperty(kFocusModeProperty)) {
        PtpEventRecord event;
        memset(&event, 0, sizeof event);
        event.code = PTP_EVENT_PROPERTY_CHANGED;
        memcpy(event.payload, &focus, sizeof focus);
        PushEvent(&event, 1);
    }
    return result;
}

int PtpEosInterface_SetMagnification(int level) {
    const uint32_t parameter = level == 5 ? 5 : 1;
    return Command(kOpZoom, &parameter, 1);
}

int PtpEosInterface_SetLiveViewPosition(double x, double y) {
    uint32_t params[2];
    // In pixels of the model's image (model support sets its size).
    Eos_LiveViewPosition(x, y, Eos_WidthResolution(), Eos_HeightResolution(), &params[0], &params[1]);
    return Command(kOpZoomPosition, params, 2);
}

int PtpEosInterface_SetLiveViewMode(uint32_t mode) {
    return Generic_SetPropertyValue(kLiveViewTypeProperty, mode, 1);
}

}  // extern "C"
