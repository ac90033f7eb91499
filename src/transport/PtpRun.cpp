/*
 * Steps through a run by its length fields alone, without state or changes to the bytes.
 */
#include "transport/PtpRun.h"

#include "transport/ByteOrder.h"

namespace {
constexpr uint32_t kContainerHeaderSize = 12;
}  // namespace

bool PtpRun_IsWellFormed(const uint8_t *containers, uint32_t length) {
    if (containers == nullptr || length == 0) return false;
    for (uint32_t offset = 0; offset < length;) {
        uint32_t left = length - offset;
        if (left < kContainerHeaderSize) return false;
        uint32_t size = bytes_to_uint32(containers + offset);
        // Anything under 12 could stall the loop (0 forever); comparing with left keeps offset
        // from passing length.
        if (size < kContainerHeaderSize || size > left) return false;
        offset += size;
    }
    return true;
}
