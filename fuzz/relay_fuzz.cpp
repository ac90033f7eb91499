// libFuzzer target: arbitrary bytes as the payload of a relay message, as
// the master or a viewer sends it (type 0x0F), checked the way the viewer
// sender checks a queued relay before it acts on the embedded message.
//
// Input: the relay payload itself. When the layout is accepted, every part
// it names must lie inside the block; the harness reads each of them to let
// AddressSanitizer see any part that does not.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "net/NetInternal.h"
#include "net/SocketController.h"
#include "transport/ByteOrder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 1u << 20) return 0;
    const uint32_t total = static_cast<uint32_t>(size) + kNetworkHeaderLength;
    // A block of exactly the message's size, as ReadNetworkMessage makes it.
    auto *block = static_cast<uint8_t *>(malloc(total));
    if (block == nullptr) return 0;
    memcpy(block, &total, sizeof total);
    block[4] = kMsgRelayHeaderCopy;
    if (size > 0) memcpy(block + kNetworkHeaderLength, data, size);

    RelayView view;
    if (ParseRelayBlock(block, total, &view)) {
        // The relay header (10 + n bytes) and the embedded message lie in the
        // block, one after the other, and the embedded one has a header.
        if (view.embeddedOffset != kNetworkHeaderLength + 10 + view.extraLength) abort();
        if (view.embeddedLength < kNetworkHeaderLength) abort();
        if (uint64_t{view.embeddedOffset} + view.embeddedLength > total) abort();
        if (bytes_to_uint32(block + view.embeddedOffset) != view.embeddedLength) abort();
        volatile uint8_t touch = block[kNetworkHeaderLength + 9 + view.extraLength];
        touch = block[view.embeddedOffset + 4];
        touch = block[view.embeddedOffset + view.embeddedLength - 1];
        (void)touch;
    }
    free(block);
    return 0;
}
