// Nikon driver: live-view frames (the big-endian header kept, the JPEG cut
// out), the focus-area position, and two helpers for raw files: the length
// of a JPEG stream and the preview JPEG embedded in a TIFF-based raw file.
//
// Frames and files come from outside: every offset is checked against the
// bytes present before it is read.

#include <pthread.h>

#include <array>
#include <cstdlib>
#include <cstring>

#include "camera/nikon/NikonLiveView.h"
#include "quorvex/PtpGenericInterface.h"
#include "quorvex/PtpNikonInterface.h"

namespace {

constexpr uint16_t kOpChangeAfArea = 0x9205;
constexpr uint16_t kOpStartMovieRecord = 0x920A;

// Bodies whose frame header starts at offset 8 (D600/D610, D7100, D5200,
// D5300); the others put it at 0.
constexpr uint8_t kHeaderAtEightModels[] = {197, 205, 207, 208};
constexpr uint32_t kHeaderFields = 10;
constexpr uint32_t kHeaderBytes = 2 * kHeaderFields;

// The last frame's header, under its own mutex (a leaf): written by the
// frame extraction, read by the focus-area move, on any host threads.
pthread_mutex_t mLiveViewInfoMutex = PTHREAD_MUTEX_INITIALIZER;
std::array<uint16_t, kHeaderFields> mLiveViewInfo = {};

bool JpegStartAt(const uint8_t *data, uint32_t length, uint32_t i) {
    if (length < 4 || i > length - 4) return false;
    return data[i] == 0xFF && data[i + 1] == 0xD8 && data[i + 2] == 0xFF && (data[i + 3] == 0xC4 || data[i + 3] == 0xDB);
}

uint32_t HeaderOffset() {
    const uint8_t model = PtpGenericInterface_CameraModel();
    for (uint8_t code : kHeaderAtEightModels)
        if (code == model) return 8;
    return 0;
}

// trunc(extent x fraction) as an unsigned 32-bit number; 0 for a negative
// or undefined product.
uint32_t Scaled(uint16_t extent, double fraction) {
    const double value = static_cast<double>(extent) * fraction;
    return value > 0.0 && value < 4294967296.0 ? static_cast<uint32_t>(value) : 0;
}

}  // namespace

std::array<uint16_t, 10> Nikon_LiveViewInfo() {
    pthread_mutex_lock(&mLiveViewInfoMutex);
    const std::array<uint16_t, kHeaderFields> copy = mLiveViewInfo;
    pthread_mutex_unlock(&mLiveViewInfoMutex);
    return copy;
}

void Nikon_ForgetLiveViewInfo() {
    pthread_mutex_lock(&mLiveViewInfoMutex);
    mLiveViewInfo.fill(0);
    pthread_mutex_unlock(&mLiveViewInfoMutex);
}

int Nikon_ExtractLiveViewImageEntry(uint8_t **data, uint32_t *length) {
    if (data == nullptr) return 0;
    const int result = PtpNikonInterface_ExtractLiveViewImage(*data, length);
    if (result != 1) *data = nullptr;
    return result;
}

extern "C" {

uint16_t swap_uint16(uint16_t value) { return static_cast<uint16_t>((value << 8) | (value >> 8)); }

int PtpNikonInterface_ExtractLiveViewImage(uint8_t *buffer, uint32_t *length) {
    if (length == nullptr) {
        free(buffer);
        return 0;
    }
    const uint32_t size = buffer != nullptr ? *length : 0;
    const uint32_t at = HeaderOffset();
    // A frame too short for its header is no frame.
    if (size < at + kHeaderBytes) {
        free(buffer);
        *length = 0;
        return 0;
    }
    std::array<uint16_t, kHeaderFields> header;
    for (uint32_t i = 0; i < kHeaderFields; ++i) {
        // The one big-endian structure: its two bytes in order, whatever the
        // host's byte order.
        header[i] = static_cast<uint16_t>((buffer[at + 2 * i] << 8) | buffer[at + 2 * i + 1]);
    }
    pthread_mutex_lock(&mLiveViewInfoMutex);
    mLiveViewInfo = header;
    pthread_mutex_unlock(&mLiveViewInfoMutex);
    for (uint32_t i = 0; i <= size - 4; ++i) {
        if (JpegStartAt(buffer, size, i)) {
            memmove(buffer, buffer + i, size - i);
            *length = size - i;
            return 1;
        }
    }
    free(buffer);
    *length = 0;
    return 0;
}

int PtpNikonInterface_SetLiveViewPosition(double x, double y) {
    const std::array<uint16_t, kHeaderFields> header = Nikon_LiveViewInfo();
    const uint32_t params[2] = {Scaled(header[2], x), Scaled(header[3], y)};
    return PtpGenericInterface_SendCommand(kOpChangeAfArea, params, 2, nullptr, 0, nullptr, nullptr, 1);
}

int PtpNikonInterface_SupportsMovieRecording(void) { return PtpGenericInterface_SupportsCommand(kOpStartMovieRecord); }

uint32_t PtpNikonInterface_LengthOfJpg(const uint8_t *data, uint32_t length) {
    if (data == nullptr || length < 4 || data[0] != 0xFF || data[1] != 0xD8) return 0;
    const uint64_t end = length - 2;
    uint64_t p = 2;
    while (p < end) {
        if (data[p] != 0xFF) p += 2;
        // The marker's second byte, and a segment's two length bytes, must
        // lie inside the data.
        if (p + 1 >= length) return 0;
        const uint8_t marker = data[p + 1];
        if (marker == 0xD9) return static_cast<uint32_t>(p + 2);
        if (marker == 0xDA) {
            uint64_t i = p + 2;
            while (i < end && !(data[i] == 0xFF && data[i + 1] != 0)) ++i;
            if (i >= end) return 0;
            p = i;
            continue;
        }
        if (p + 3 >= length) return 0;
        p += ((static_cast<uint32_t>(data[p + 2]) << 8) | data[p + 3]) + 2u;
    }
    return 0;
}

int PtpNikonInterface_ExtractQuickRaster(const uint8_t *data, uint32_t length, uint32_t *offset,
                                         uint32_t *jpegLength) {
    uint32_t foundOffset = 0, foundLength = 0;
    int found = 0;
    if (data != nullptr && length >= 2 &&
        ((data[0] == 0x4D && data[1] == 0x4D) || (data[0] == 0x49 && data[1] == 0x49))) {
        for (uint64_t at = 0; at + 4 <= length; at += 4) {
            if (!JpegStartAt(data, length, static_cast<uint32_t>(at))) continue;
            const uint32_t measured =
                PtpNikonInterface_LengthOfJpg(data + at, static_cast<uint32_t>(length - at));
            if (measured == 0) break;
            foundOffset = static_cast<uint32_t>(at);
            foundLength = measured;
            if (++found == 3) break;
        }
    }
    if (offset != nullptr) *offset = foundOffset;
    if (jpegLength != nullptr) *jpegLength = foundLength;
    return found > 0 ? 1 : 0;
}

}  // extern "C"
