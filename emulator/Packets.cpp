// USB packet semantics of a device-side IN transfer.

#include "emulator/Packets.h"

#include <algorithm>
#include <cstring>

#include "transport/ByteOrder.h"

namespace emu {

PacketRead ReadPackets(const std::vector<uint8_t> &transfer, size_t *offset, uint8_t *buffer, size_t room,
                       size_t packetSize) {
    PacketRead read;
    // A packet size of 0 would never advance the offset or count as short, so the loop could run
    // forever.
    if (packetSize == 0) return read;
    for (;;) {
        // An offset at the end leaves 0 bytes, which sends the closing zero-length packet and
        // finishes the transfer.
        size_t left = *offset < transfer.size() ? transfer.size() - *offset : 0;
        size_t packet = std::min(packetSize, left);
        size_t copied = std::min(packet, room - read.copied);
        if (copied > 0) memcpy(buffer + read.copied, transfer.data() + *offset, copied);
        read.copied += copied;
        *offset += packet;
        read.finished = packet < packetSize;
        if (copied < packet) {
            read.overflow = true;
            return read;
        }
        // With 512-byte packets, a 512-byte transfer into 512 bytes of room returns unfinished;
        // the next read collects the empty packet.
        if (read.finished || read.copied == room) return read;
    }
}

bool OutContainers::Take(const uint8_t *bytes, size_t length,
                         const std::function<void(const uint8_t *, size_t)> &deliver) {
    if (length > 0) mPending.insert(mPending.end(), bytes, bytes + length);
    size_t used = 0;
    bool sane = true;
    while (mPending.size() - used >= 4) {
        uint32_t size = bytes_to_uint32(mPending.data() + used);
        if (size < 12 || size > kMaxContainer) {
            sane = false;
            break;
        }
        if (mPending.size() - used < size) break;
        // The pointer is good only during the call, and deliver must not call Take or Clear on
        // this object. Containers delivered before a bad length stay delivered.
        deliver(mPending.data() + used, size);
        used += size;
    }
    if (!sane)
        mPending.clear();
    else
        mPending.erase(mPending.begin(), mPending.begin() + static_cast<std::ptrdiff_t>(used));
    return sane;
}

}  // namespace emu
