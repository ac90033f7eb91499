// libFuzzer target: arbitrary bytes as the stream a peer sends on the master
// or a viewer connection, read message after message by the framing reader,
// and every relay message among them checked as the master's dispatch checks
// it.
//
// The stream is read from a memory file, so the reader meets its end exactly
// where the peer would have stopped sending. Each message the reader hands
// out must be the next message of the stream byte for byte (length in host
// order), in a block of exactly its size; the reader must stop where the
// stream ends, holds a length below the header or one above the cap.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "net/NetInternal.h"
#include "net/SocketController.h"
#include "transport/ByteOrder.h"

namespace {

int mStream = -1;

// What the reader must return for the message that starts at offset.
int Expected(const uint8_t *data, size_t size, size_t offset) {
    if (size - offset < kNetworkHeaderLength) return -1;
    const uint32_t length = bytes_to_uint32(data + offset);
    if (length < kNetworkHeaderLength) return -1;
    if (length > kMaxNetworkMessageLength) return -12;
    if (length > size - offset) return -1;
    return static_cast<int>(length);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    mStream = memfd_create("framing-fuzz", 0);
    if (mStream < 0) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > (1u << 20)) return 0;
    if (ftruncate(mStream, 0) != 0 || lseek(mStream, 0, SEEK_SET) != 0) abort();
    if (size > 0 && write(mStream, data, size) != static_cast<ssize_t>(size)) abort();
    if (lseek(mStream, 0, SEEK_SET) != 0) abort();

    size_t offset = 0;
    for (;;) {
        uint8_t *block = nullptr;
        const int result = ReadNetworkMessage(&block, mStream);
        const int expected = Expected(data, size, offset);
        if (result != expected) abort();
        if (result < 0) {
            if (block != nullptr) abort();
            break;
        }
        const uint32_t length = static_cast<uint32_t>(result);
        if (LoadHostLength(block) != length || block[4] != data[offset + 4]) abort();
        if (memcmp(block + kNetworkHeaderLength, data + offset + kNetworkHeaderLength,
                   length - kNetworkHeaderLength) != 0)
            abort();
        if (block[4] == kMsgRelay) {
            RelayView view;
            if (ParseRelayBlock(block, length, &view)) {
                if (uint64_t{view.embeddedOffset} + view.embeddedLength > length) abort();
                volatile uint8_t touch = block[view.embeddedOffset + view.embeddedLength - 1];
                (void)touch;
            }
        }
        free(block);
        offset += length;
    }
    return 0;
}
