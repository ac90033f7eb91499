// The PTP/IP packet parser on arbitrary bytes: it must never read outside
// the packet, and what it accepts must be consistent with the bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "net/PtpIp.h"
#include "transport/ByteOrder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 1u << 16) return 0;
    // An exact-size heap copy, so a read past the end is caught.
    auto *copy = static_cast<uint8_t *>(malloc(size != 0 ? size : 1));
    if (copy == nullptr) return 0;
    if (size != 0) memcpy(copy, data, size);
    PtpIpPacket packet;
    if (PtpIp_ParsePacket(copy, static_cast<uint32_t>(size), &packet)) {
        if (packet.length != size || bytes_to_uint32(copy) != size) abort();
        if (packet.paramCount > 5) abort();
        if (strnlen(packet.name, sizeof packet.name) >= sizeof packet.name) abort();
    }
    free(copy);
    return 0;
}
