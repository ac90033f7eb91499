// libFuzzer target: live-view frames and image data from a camera. The
// first byte picks the model code (the frame layout depends on it), the
// rest is a frame as 0x9153 or 0x9203 deliver it, or a thumbnail or raw
// file. Every converter must stay inside the bytes it was given, and what it
// hands back must be consistent with its own header.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "camera/generic/GenericInternal.h"
#include "quorvex/PtpEosInterface.h"
#include "quorvex/PtpNikonInterface.h"
#include "transport/ByteOrder.h"

namespace {

constexpr uint8_t kModels[] = {0, 225, 228, 229, 197, 205};

// A heap copy of exactly the input, so that a read past it is caught.
uint8_t *Copy(const uint8_t *data, size_t size) {
    auto *copy = static_cast<uint8_t *>(malloc(size != 0 ? size : 1));
    if (size != 0) memcpy(copy, data, size);
    return copy;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > (1u << 20)) return 0;
    Generic_SetCameraModel(kModels[data[0] % sizeof kModels]);
    const uint8_t *frame = data + 1;
    const auto length = static_cast<uint32_t>(size - 1);

    uint8_t *owned = Copy(frame, length);
    uint8_t *bmp = nullptr;
    const uint32_t bmpLength = PtpEosInterface_ConvertYuvToBmp(owned, length, &bmp);
    if (bmpLength != 0) {
        if (bmp == nullptr || bmpLength < 54 || bytes_to_uint32(bmp + 2) != bmpLength) abort();
        const uint64_t pixels = 4ull * bytes_to_uint32(bmp + 18) * bytes_to_uint32(bmp + 22);
        if (bytes_to_uint32(bmp + 10) + pixels != bmpLength) abort();
    } else if (bmp != nullptr) {
        abort();
    }
    free(bmp);
    uint8_t *rgb = nullptr;
    const uint32_t rgbLength = PtpEosInterface_ConvertYUV(owned, length, &rgb);
    if ((rgbLength != 0) != (rgb != nullptr)) abort();
    if (rgbLength != 0 && rgbLength < 8) abort();
    free(rgb);

    // The extraction takes the block over.
    uint32_t extractedLength = length;
    if (PtpEosInterface_ExtractLiveViewImage(&owned, &extractedLength) != 0x2001) abort();
    if ((owned == nullptr) != (extractedLength == 0)) abort();
    free(owned);

    owned = Copy(frame, length);
    uint32_t thumbLength = length;
    uint8_t orientation = 1;
    const int thumb = PtpEosInterface_ExtractThumbnail(owned, &thumbLength, &orientation);
    if (thumb == 0x2001 && (thumbLength > length || thumbLength < 4 || owned[0] != 0xFF || owned[1] != 0xD8)) abort();
    if (thumb != 0x2001 && thumbLength != length) abort();
    free(owned);

    owned = Copy(frame, length);
    uint32_t nikonLength = length;
    if (PtpNikonInterface_ExtractLiveViewImage(owned, &nikonLength) == 1) {
        if (nikonLength > length || nikonLength < 4) abort();
        free(owned);
    } else if (nikonLength != 0) {
        abort();
    }

    owned = Copy(frame, length);
    if (PtpNikonInterface_LengthOfJpg(owned, length) > length) abort();
    uint32_t offset = 0, jpegLength = 0;
    if (PtpNikonInterface_ExtractQuickRaster(owned, length, &offset, &jpegLength) == 1) {
        if (jpegLength == 0 || static_cast<uint64_t>(offset) + jpegLength > length) abort();
    } else if (offset != 0 || jpegLength != 0) {
        abort();
    }
    free(owned);
    return 0;
}
