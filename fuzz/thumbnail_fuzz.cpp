// libFuzzer target: thumbnail and preview data from a camera, checked
// against reference readings written here independently of the drivers.
//
//   - Canon's vendor thumbnail (operation 0x910A) through the generic
//     layer's dispatch: the orientation is the byte eight on from the first
//     12 01 pair, the JPEG is the first FF D8 FF C4/DB at or after that
//     pair, and the bytes moved to the front are exactly the input's from
//     there; data of any other operation is left alone with orientation 1.
//   - Nikon's JPEG measurement (LengthOfJpg) and the preview search in a
//     TIFF-based raw file (ExtractQuickRaster): the same numbers as the
//     reference walk, and the preview inside the file.
//
// Every call gets an exact-size heap copy, so that a read past the data is
// caught by AddressSanitizer.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "quorvex/PtpGenericInterface.h"
#include "quorvex/PtpNikonInterface.h"

namespace {

constexpr uint16_t kOpCanonThumbnail = 0x910A;
constexpr uint16_t kOpGetThumb = 0x100A;

uint8_t *Copy(const uint8_t *data, size_t size) {
    auto *copy = static_cast<uint8_t *>(malloc(size != 0 ? size : 1));
    if (copy == nullptr) abort();
    if (size != 0) memcpy(copy, data, size);
    return copy;
}

bool JpegAt(const uint8_t *data, uint64_t size, uint64_t i) {
    return i + 4 <= size && data[i] == 0xFF && data[i + 1] == 0xD8 && data[i + 2] == 0xFF &&
           (data[i + 3] == 0xC4 || data[i + 3] == 0xDB);
}

// Where the Canon thumbnail's JPEG starts (or -1) and the orientation it
// reports (unchanged when there is no tag).
int64_t ExpectedThumbnail(const uint8_t *data, uint64_t size, uint8_t *orientation) {
    uint64_t tag = size;
    for (uint64_t i = 0; i + 1 < size; ++i) {
        if (data[i] == 0x12 && data[i + 1] == 0x01) {
            tag = i;
            break;
        }
    }
    if (tag == size) return -1;  // no tag: the search starts at the end
    if (tag + 8 < size) *orientation = data[tag + 8];
    for (uint64_t i = tag; i + 4 <= size; ++i)
        if (JpegAt(data, size, i)) return static_cast<int64_t>(i);
    return -1;
}

// The JPEG stream's length by its markers, or 0.
uint64_t ExpectedJpegLength(const uint8_t *data, uint64_t size) {
    if (size < 4 || data[0] != 0xFF || data[1] != 0xD8) return 0;
    uint64_t p = 2;
    while (p < size - 2) {
        if (data[p] != 0xFF) p += 2;
        if (p + 1 >= size) return 0;
        if (data[p + 1] == 0xD9) return p + 2;
        if (data[p + 1] == 0xDA) {
            uint64_t i = p + 2;
            while (i < size - 2 && !(data[i] == 0xFF && data[i + 1] != 0)) ++i;
            if (i >= size - 2) return 0;
            p = i;
            continue;
        }
        if (p + 3 >= size) return 0;
        p += ((static_cast<uint64_t>(data[p + 2]) << 8) | data[p + 3]) + 2;
    }
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > (1u << 20)) return 0;
    const auto length = static_cast<uint32_t>(size);

    // Canon's vendor thumbnail through the generic dispatch.
    uint8_t *owned = Copy(data, size);
    uint32_t thumbLength = length;
    uint8_t orientation = 0xEE, expectedOrientation = 0xEE;
    const int64_t start = ExpectedThumbnail(data, size, &expectedOrientation);
    const uint32_t reported = PtpGenericInterface_ExtractThumbnail(owned, &thumbLength, &orientation, kOpCanonThumbnail);
    if (orientation != expectedOrientation) abort();
    if (start < 0) {
        if (reported != 0 || thumbLength != length || memcmp(owned, data, size) != 0) abort();
    } else {
        const uint64_t expected = size - static_cast<uint64_t>(start);
        if (reported != expected || thumbLength != expected) abort();
        if (memcmp(owned, data + start, expected) != 0) abort();
    }
    free(owned);

    // Any other operation's data stays as it came.
    owned = Copy(data, size);
    thumbLength = length;
    orientation = 0xEE;
    if (PtpGenericInterface_ExtractThumbnail(owned, &thumbLength, &orientation, kOpGetThumb) != length ||
        thumbLength != length || orientation != 1 || memcmp(owned, data, size) != 0)
        abort();
    free(owned);

    // Nikon: the JPEG at the start, and the preview in a raw file.
    owned = Copy(data, size);
    if (PtpNikonInterface_LengthOfJpg(owned, length) != ExpectedJpegLength(data, size)) abort();
    uint32_t offset = 0xFFFFFFFF, jpegLength = 0xFFFFFFFF;
    const int found = PtpNikonInterface_ExtractQuickRaster(owned, length, &offset, &jpegLength);
    uint64_t expectedOffset = 0, expectedLength = 0;
    int finds = 0;
    if (size >= 2 && ((data[0] == 'M' && data[1] == 'M') || (data[0] == 'I' && data[1] == 'I'))) {
        for (uint64_t at = 0; at + 4 <= size && finds < 3; at += 4) {
            if (!JpegAt(data, size, at)) continue;
            const uint64_t measured = ExpectedJpegLength(data + at, size - at);
            if (measured == 0) break;
            expectedOffset = at;
            expectedLength = measured;
            ++finds;
        }
    }
    if (found != (finds != 0 ? 1 : 0) || offset != expectedOffset || jpegLength != expectedLength) abort();
    if (found == 1 && (offset % 4 != 0 || static_cast<uint64_t>(offset) + jpegLength > size ||
                       !JpegAt(data, size, offset)))
        abort();
    free(owned);
    return 0;
}
