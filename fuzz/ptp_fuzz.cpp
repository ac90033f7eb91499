// libFuzzer target: the PTP transaction layer (Ptp_) over a fake transport
// whose every answer comes from the input: the containers the camera
// delivers, and whether a send goes through whole, short or not at all.
//
// Input: one byte L, then L operation bytes, then the deliveries, each a
// 2-byte little-endian length and that many bytes (a last, shorter one takes
// what is left; the length 0xFFFF is a receive that fails with nothing
// delivered). A delivery is handed over in an exact-size heap block with
// its header in host order, as the USB reader hands it, so AddressSanitizer
// sees any read past what the camera sent.
//
// Operation byte: the low two bits pick the call, the rest are its argument.
//   0  send a command (argument: parameter count and how the send ends)
//   1  wait for the response of the last transaction, or of another one
//   2  wait for the data phase and the response
//   3  pack a command with data into a buffer of an argument-given size

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include "transport/ByteOrder.h"
#include "transport/Ptp.h"

namespace {

constexpr uint32_t kHeaderSize = 12;
constexpr uint16_t kFailedReceive = 0xFFFF;

struct Delivery {
    bool fails = false;
    std::vector<uint8_t> bytes;
};

std::deque<Delivery> mDeliveries;
int mSendOutcome = 0;  // 0 whole, 1 one byte short, 2 an error

int FakeSend(uint8_t *buffer, uint32_t length) {
    if (buffer == nullptr && length > 0) abort();
    if (length > 0) {
        volatile uint8_t last = buffer[length - 1];  // the whole run is there
        (void)last;
    }
    switch (mSendOutcome) {
    case 0: return static_cast<int>(length);
    case 1: return static_cast<int>(length) - 1;
    default: return -7;
    }
}

int FakeReceive(uint8_t **block) {
    if (mDeliveries.empty()) return -7;  // a timeout
    Delivery delivery = std::move(mDeliveries.front());
    mDeliveries.pop_front();
    if (delivery.fails) return -5;
    const size_t size = delivery.bytes.size();
    if (size == 0) return 0;
    auto *copy = static_cast<uint8_t *>(malloc(size));
    if (copy == nullptr) return -1;
    memcpy(copy, delivery.bytes.data(), size);
    if (size >= kHeaderSize) {
        // Header to host order, as the transport delivers it.
        const uint32_t length = bytes_to_uint32(copy);
        const uint16_t type = bytes_to_uint16(copy + 4), code = bytes_to_uint16(copy + 6);
        const uint32_t id = bytes_to_uint32(copy + 8);
        memcpy(copy, &length, 4);
        memcpy(copy + 4, &type, 2);
        memcpy(copy + 6, &code, 2);
        memcpy(copy + 8, &id, 4);
    }
    *block = copy;
    return static_cast<int>(size);
}

void CheckData(int result, uint8_t *data, uint32_t length) {
    if (result < 0 && (data != nullptr || length != 0)) abort();  // nothing handed out on failure
    if (data == nullptr && length != 0) abort();
    if (length > 0) {
        volatile uint8_t last = data[length - 1];
        (void)last;
    }
    free(data);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size) {
    if (size < 1 || size > (1u << 20)) return 0;
    const size_t opCount = input[0] < size - 1 ? input[0] : size - 1;
    const uint8_t *ops = input + 1;
    mDeliveries.clear();
    for (size_t offset = 1 + opCount; offset < size;) {
        size_t length = size - offset >= 2 ? bytes_to_uint16(input + offset) : 0;
        offset += size - offset >= 2 ? 2 : size - offset;
        Delivery delivery;
        if (length == kFailedReceive) {
            delivery.fails = true;
            length = 0;
        }
        if (length > size - offset) length = size - offset;
        delivery.bytes.assign(input + offset, input + offset + length);
        mDeliveries.push_back(std::move(delivery));
        offset += length;
    }

    Ptp_Initialize(FakeSend, FakeReceive);
    uint32_t last = 0;
    for (size_t i = 0; i < opCount; ++i) {
        const uint8_t op = ops[i];
        const uint8_t argument = op >> 2;
        switch (op & 3) {
        case 0: {
            const uint32_t params[5] = {1, 2, 3, 0xFFFFFFFFu, 0};
            const uint8_t count = argument % 7;  // 6: one too many
            mSendOutcome = (argument >> 3) % 3;
            const uint8_t data[3] = {0xAA, 0xBB, 0xCC};
            const bool withData = (argument & 0x20) != 0;
            const uint32_t before = Ptp_GetLatestTransactionId();
            int sent = Ptp_SendDataCommand(0x1009, params, count, withData ? data : nullptr, withData ? 3 : 0);
            if (sent >= 0) {
                if (static_cast<uint32_t>(sent) != before) abort();
                last = static_cast<uint32_t>(sent);
            } else if (Ptp_GetLatestTransactionId() != before) {
                abort();  // a failed send does not use up an id
            }
            break;
        }
        case 1:
            Ptp_WaitForResponse(argument & 1 ? last + argument : last);
            break;
        case 2: {
            uint8_t *data = nullptr;
            uint32_t length = 0;
            int result = Ptp_WaitForData(&data, &length, argument & 1 ? last + argument : last);
            CheckData(result, data, length);
            break;
        }
        default: {
            const uint32_t outSize = argument;
            std::vector<uint8_t> out(outSize != 0 ? outSize : 1);
            const uint8_t data[7] = {1, 2, 3, 4, 5, 6, 7};
            const uint32_t params[2] = {9, 10};
            int packed = Ptp_PackageCommand(0x100C, params, 2, data, argument % 8, out.data(), outSize);
            if (packed > 0 && static_cast<uint32_t>(packed) > outSize) abort();
            break;
        }
        }
    }
    mDeliveries.clear();
    return 0;
}
