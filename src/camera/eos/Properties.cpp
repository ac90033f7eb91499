// Canon EOS driver: writing and reading property values with the EOS
// vendor operations.

#include <cerrno>
#include <cstdlib>

#include "camera/generic/GenericInternal.h"
#include "quorvex/PtpGenericInterface.h"
#include "quorvex/PtpEosInterface.h"
#include "transport/ByteOrder.h"

namespace {

constexpr uint16_t kOpEosSetDevicePropValueEx = 0x9110;
constexpr uint16_t kOpEosGetDevicePropValue = 0x9127;

constexpr uint32_t kImageFormatFirst = 0xD120;
constexpr uint32_t kImageFormatLast = 0xD123;
// Room for the size and code words and the largest image-format structure.
constexpr uint32_t kImageFormatBuffer = 50;
constexpr uint32_t kWordBuffer = 12;
constexpr uint32_t kImageBlockSize = 16;

void PutBlock(uint8_t *at, uint32_t kind, uint32_t size, uint32_t quality) {
    uint32_to_bytes(kImageBlockSize, at);
    uint32_to_bytes(kind, at + 4);
    uint32_to_bytes(size, at + 8);
    uint32_to_bytes(quality, at + 12);
}

}  // namespace

extern "C" {

int PtpEosInterface_UnpackImageFormat(uint8_t *bytes, uint32_t packed) {
    const uint32_t count = packed >> 28;
    if (bytes == nullptr || (count != 1 && count != 2)) {
        errno = EINVAL;
        return PTP_ERROR_BAD_ARGUMENT;
    }
    uint32_to_bytes(count, bytes);
    PutBlock(bytes + 4, (packed >> 24) & 0xF, (packed >> 18) & 0x3F, (packed >> 14) & 0xF);
    if (count == 1) return 20;
    PutBlock(bytes + 20, (packed >> 10) & 0xF, (packed >> 4) & 0x3F, packed & 0xF);
    return 36;
}

int PtpEosInterface_SetProperty(uint32_t code, uint32_t value) {
    const bool imageFormat = code >= kImageFormatFirst && code <= kImageFormatLast;
    auto *data = static_cast<uint8_t *>(malloc(imageFormat ? kImageFormatBuffer : kWordBuffer));
    if (data == nullptr) return imageFormat ? PTP_ERROR_GENERAL : PTP_ERROR_NO_MEMORY;
    uint32_t total = kWordBuffer;
    if (imageFormat) {
        const int unpacked = PtpEosInterface_UnpackImageFormat(data + 8, value);
        if (unpacked < 0) {
            free(data);
            return unpacked;
        }
        total = static_cast<uint32_t>(unpacked) + 8;
    } else {
        uint32_to_bytes(Generic_WireWord(code, value), data + 8);
    }
    uint32_to_bytes(total, data);
    uint32_to_bytes(code, data + 4);
    const int result =
        PtpGenericInterface_SendCommand(kOpEosSetDevicePropValueEx, nullptr, 0, data, total, nullptr, nullptr, 1);
    free(data);
    return result;
}

int PtpEosInterface_GetPropertyValue(uint32_t code, uint8_t **outData, uint32_t *outLength) {
    return PtpGenericInterface_SendCommand(kOpEosGetDevicePropValue, &code, 1, nullptr, 0, outData, outLength, 1);
}

}  // extern "C"
