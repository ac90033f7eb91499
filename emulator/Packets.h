// USB packet semantics of a device-side IN transfer, shared by the emulated
// buses (the in-process one behind the backend table and the usbdevfs one
// the umockdev adapter serves).
//
// A device sends an IN transfer as packets of the endpoint's maximum size;
// the last one is short. A transfer that fills whole packets ends with a
// zero-length packet, so an empty transfer is one zero-length packet. The
// host's read ends at a short packet or when its buffer is full; a packet
// larger than the room left overflows the buffer (the host keeps what fitted
// and the rest of that packet is lost).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace emu {

struct PacketRead {
    size_t copied = 0;      // bytes placed in the host's buffer
    bool finished = false;  // the device-side transfer is over (its short packet went out)
    bool overflow = false;  // a packet did not fit the room left
};

// Moves packets of transfer, starting at *offset (advanced past every packet
// sent), into buffer, which has room for room bytes.
PacketRead ReadPackets(const std::vector<uint8_t> &transfer, size_t *offset, uint8_t *buffer, size_t room,
                       size_t packetSize);

// The device's side of a bulk OUT pipe that carries PTP containers: the bytes
// the host writes, gathered into whole containers by their length fields,
// however the host splits them into transfers.
class OutContainers {
public:
    // Largest container the device buffers from the host.
    static constexpr uint32_t kMaxContainer = 256u << 20;

    // Takes bytes from the host and hands every container they complete to
    // deliver. False when a length field is below a container header or
    // above kMaxContainer: a protocol error the device stalls on, and what
    // was gathered is dropped.
    bool Take(const uint8_t *bytes, size_t length, const std::function<void(const uint8_t *, size_t)> &deliver);
    void Clear() {
        mPending.clear();
        mPending.shrink_to_fit();
    }
    size_t Pending() const { return mPending.size(); }

private:
    std::vector<uint8_t> mPending;  // bytes not yet making a whole container
};

}  // namespace emu
