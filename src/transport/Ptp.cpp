// PTP transactions over installed send and receive functions.

#include "transport/Ptp.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "transport/ByteOrder.h"

namespace {

// Length, type, code and transaction id take 4 + 2 + 2 + 4 bytes; a container's length field
// counts these 12 as well.
constexpr uint32_t kHeaderSize = 12;
constexpr uint16_t kTypeCommand = 1;
constexpr uint16_t kTypeData = 2;
constexpr uint16_t kTypeResponse = 3;
constexpr uint16_t kResponseOk = 0x2001;
constexpr uint8_t kMaxParameters = 5;

// The id that the next packaged command carries. It advances only after a complete send, so a
// failed attempt leaves its number for the next one.
uint32_t mTransactionId = 0;
PtpSendFunction mSendMessage = nullptr;
PtpReceiveFunction mReceiveMessage = nullptr;

// The header of a received container, which the receive function has
// already turned into host order.
struct HostHeader {
    uint32_t length;
    uint16_t type;
    uint16_t code;
    uint32_t transactionId;
};

// Plain copies, because the fields are already in host order; bytes_to_uint32 would swap them on a
// big-endian host. The caller must have at least 12 bytes.
HostHeader ReadHostHeader(const uint8_t *container) {
    HostHeader header{};
    memcpy(&header.length, container, sizeof header.length);
    memcpy(&header.type, container + 4, sizeof header.type);
    memcpy(&header.code, container + 6, sizeof header.code);
    memcpy(&header.transactionId, container + 8, sizeof header.transactionId);
    return header;
}

// Outgoing headers, unlike received ones, are encoded little-endian here. Taking the id from
// mTransactionId gives a command and its data container the same one.
void WriteHeader(uint8_t *out, uint32_t length, uint16_t type, uint16_t code) {
    uint32_to_bytes(length, out);
    uint16_to_bytes(type, out + 4);
    uint16_to_bytes(code, out + 6);
    uint32_to_bytes(mTransactionId, out + 8);
}

// Receives one container. On success *block holds it, *header its header,
// and the result is positive. A delivery that cannot hold the header its
// length claims is refused, so nothing below reads past the block.
int Receive(uint8_t **block, HostHeader *header) {
    *block = nullptr;
    if (mReceiveMessage == nullptr) return -1;
    uint8_t *container = nullptr;
    int result = mReceiveMessage(&container);
    if (result <= 0) return result;
    if (container == nullptr) return -1;
    // Must come before ReadHostHeader, which reads 12 bytes unconditionally.
    if (result < static_cast<int>(kHeaderSize)) {
        free(container);
        return PTP_ERROR_UNEXPECTED_CONTAINER;
    }
    *header = ReadHostHeader(container);
    // The lower bound keeps length - kHeaderSize from wrapping in Ptp_WaitForData; the upper one
    // keeps the payload inside the delivered bytes. A delivery longer than its length field is
    // accepted.
    if (header->length < kHeaderSize || header->length > static_cast<uint32_t>(result)) {
        free(container);
        return PTP_ERROR_UNEXPECTED_CONTAINER;
    }
    *block = container;
    // The caller now owns the block and releases it with free().
    return result;
}

}  // namespace

void Ptp_Initialize(PtpSendFunction send, PtpReceiveFunction receive) {
    mSendMessage = send;
    mReceiveMessage = receive;
    mTransactionId = 0;
}

void Ptp_ResetTransactionId() { mTransactionId = 0; }

void Ptp_SetTransactionId(uint32_t id) { mTransactionId = id; }

// After a successful send this is already one past the id sent; that id is what
// Ptp_SendDataCommand returned.
uint32_t Ptp_GetLatestTransactionId() { return mTransactionId; }

// Lays the command container and, if there is data, a data container back to back in out, and
// returns the bytes used. Two parameters and 10 data bytes give 20 + 12 + 10 = 42.
int Ptp_PackageCommand(uint16_t code, const uint32_t *params, uint8_t count, const uint8_t *data,
                       uint32_t dataLength, uint8_t *out, uint32_t outSize) {
    if (out == nullptr) {
        errno = EINVAL;
        return -22;
    }
    uint32_t commandLength = (static_cast<uint32_t>(count) + 3) * 4;
    if (outSize < commandLength) return PTP_ERROR_BUFFER_TOO_SMALL;
    // With params null, the slots that count reserves stay zero but are still part of the
    // container's length.
    memset(out, 0, outSize);
    WriteHeader(out, commandLength, kTypeCommand, code);
    if (params != nullptr) {
        if (count > kMaxParameters) {
            errno = EINVAL;
            return -22;
        }
        for (uint8_t i = 0; i < count; ++i) uint32_to_bytes(params[i], out + kHeaderSize + 4 * i);
    }
    if (data != nullptr && dataLength != 0) {
        uint64_t total = uint64_t{commandLength} + dataLength + kHeaderSize;
        // The total is returned as an int, so it has to fit in one.
        if (total > static_cast<uint64_t>(std::numeric_limits<int>::max())) {
            errno = EINVAL;
            return -22;
        }
        if (outSize < total) return PTP_ERROR_BUFFER_TOO_SMALL;
        uint8_t *container = out + commandLength;
        WriteHeader(container, dataLength + kHeaderSize, kTypeData, code);
        memcpy(container + kHeaderSize, data, dataLength);
        return static_cast<int>(total);
    }
    return static_cast<int>(commandLength);
}

int Ptp_SendDataCommand(uint16_t code, const uint32_t *params, uint8_t count, const uint8_t *data,
                        uint32_t dataLength) {
    if (mSendMessage == nullptr) return -1;
    // The 24 is room for two headers; without data the second goes unused. The 64-bit sum cannot
    // wrap before the range check.
    uint64_t size = 4 * uint64_t{count} + dataLength + 24;
    if (size > std::numeric_limits<uint32_t>::max()) return -1;
    auto *buffer = static_cast<uint8_t *>(malloc(size));
    if (buffer == nullptr) return -1;
    int packed = Ptp_PackageCommand(code, params, count, data, dataLength, buffer, static_cast<uint32_t>(size));
    if (packed < 0) {
        free(buffer);
        return packed;
    }
    int sent = mSendMessage(buffer, static_cast<uint32_t>(packed));
    free(buffer);
    if (sent < 0) return sent;
    if (sent < packed) return PTP_ERROR_SHORT_SEND;
    // Returns the id just sent, which the wait functions need, and then advances it.
    return static_cast<int>(mTransactionId++);
}

int Ptp_SendStdCommand(uint16_t code, const uint32_t *params, uint8_t count) {
    return Ptp_SendDataCommand(code, params, count, nullptr, 0);
}

int Ptp_WaitForResponse(uint32_t transactionId) {
    uint8_t *container = nullptr;
    HostHeader header{};
    int result = Receive(&container, &header);
    if (result <= 0) return result;
    free(container);
    if (header.type != kTypeResponse) return PTP_ERROR_UNEXPECTED_CONTAINER;
    if (header.transactionId != transactionId) return PTP_ERROR_FOREIGN_TRANSACTION;
    // Any response code is returned as it is, not only 0x2001, so a positive result alone does not
    // mean success.
    return header.code;
}

// Accepts either a data container followed by its response, or a response alone. Data handed out
// belongs to the caller, who frees it.
int Ptp_WaitForData(uint8_t **data, uint32_t *length, uint32_t transactionId) {
    if (data == nullptr || length == nullptr) {
        errno = EINVAL;
        return -22;
    }
    *data = nullptr;
    *length = 0;
    uint8_t *container = nullptr;
    HostHeader header{};
    int result = Receive(&container, &header);
    if (result <= 0) return result;
    if (header.transactionId != transactionId) {
        free(container);
        return PTP_ERROR_FOREIGN_TRANSACTION;
    }
    if (header.type == kTypeData) {
        uint32_t payload = header.length - kHeaderSize;
        // Moving the payload to the front lets the caller free the very pointer it receives;
        // memmove, because the ranges overlap once the payload exceeds 12 bytes.
        memmove(container, container + kHeaderSize, payload);
        *data = container;
        *length = payload;
        int response = Ptp_WaitForResponse(transactionId);
        if (response < 0) {
            free(container);
            *data = nullptr;
            *length = 0;
        }
        return response;
    }
    free(container);
    // Without a data phase a refusal comes back negated, 0x2005 as -8197, while after data the
    // same code is returned positive.
    if (header.type == kTypeResponse) return header.code == kResponseOk ? kResponseOk : -static_cast<int>(header.code);
    return PTP_ERROR_UNEXPECTED_CONTAINER;
}
