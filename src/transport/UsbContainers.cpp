// Whole PTP containers over the camera's bulk endpoints, and the USB
// transaction counter.
//
// Requesters (the relay, the executor, the camera-control library) number
// their transactions themselves; the transport replaces that number by its
// own counter on the way out and puts the requester's number back into the
// container that comes in, so requesters never see the camera's numbering.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "service/Log.h"
#include "transport/ByteOrder.h"
#include "transport/PtpRun.h"
#include "transport/Usb.h"
#include "transport/UsbInternal.h"

namespace {

constexpr uint32_t kHeaderSize = 12;
constexpr int kChunkSize = 512;

// The counter is written under the transport lock, but Usb_Close (which
// resets it) may run without that lock, and the supervisor reads it between
// exchanges: atomic, so none of that is a data race.
std::atomic<uint32_t> mCurrentTransactionId{0};
uint32_t mTempTransactionId = 0;
uint8_t readBuffer[kChunkSize];
// The transaction id the last write gave the camera: every data and
// response container read until the next write must carry it.
uint32_t mAnswerTransactionId = 0;

constexpr uint16_t kContainerData = 2;
constexpr uint16_t kContainerResponse = 3;
// Draining an out-of-step camera: a transfer that brings nothing within
// kQuietMs means the camera has nothing more queued; the whole drain may
// take kDrainLimitMs, after which the link is closed instead.
constexpr unsigned kQuietMs = 100;
constexpr auto kDrainLimit = std::chrono::seconds(10);

// The piece being read with Usb_ReadPtpPieceBytes: its bytes still to come,
// and of those the ones of the first chunk, which readBuffer holds from
// mFirstChunkOffset on.
uint32_t mPieceLeft = 0;
uint32_t mFirstChunkLeft = 0;
uint32_t mFirstChunkOffset = 0;


// Usb_StreamBuffer's buffer: static, so it takes memory only once a relay
// has touched it, and never more than this. The drain below uses it too; it
// runs only where a container starts, when the caller holds nothing in it.
uint8_t mStreamBuffer[kUsbStreamTransfer];

// After an answer of another transaction: reads and drops what the camera
// has queued, the rest of that container included, until the response
// container of the transaction just written has gone by or the camera falls
// quiet. The container whose first chunk is in readBuffer (chunk bytes of
// length) is the foreign one. True when the camera is in step again; false
// when it kept sending (or a transfer failed), and the link must be reset.
bool DrainForeignAnswers(int chunk, uint32_t length) {
    const auto started = std::chrono::steady_clock::now();
    // Bytes of the current container still to come; 0 when the next
    // transfer starts a container.
    uint32_t left = length > static_cast<uint32_t>(chunk) ? length - static_cast<uint32_t>(chunk) : 0;
    unsigned dropped = 1;
    for (;;) {
        if (std::chrono::steady_clock::now() - started > kDrainLimit) return false;
        int n = UsbReadQueued(mStreamBuffer, static_cast<int>(kUsbStreamTransfer), kQuietMs);
        if (n < 0) return false;
        if (n == 0) {
            // Quiet: nothing more is queued (a container the camera left
            // unfinished is given up with it).
            LOG_WARNING("dropped %u container(s) of other transactions; the camera is in step again", dropped);
            return true;
        }
        const uint32_t got = static_cast<uint32_t>(n);
        if (left == 0 && got >= kHeaderSize) {
            // A container starts with this transfer.
            const uint32_t size = bytes_to_uint32(mStreamBuffer);
            const uint16_t type = bytes_to_uint16(mStreamBuffer + 4);
            const uint32_t id = bytes_to_uint32(mStreamBuffer + 8);
            ++dropped;
            left = size > got ? size - got : 0;
            // The answer to the request just written ends the backlog: it is
            // dropped too (its requester gets an error instead), and the
            // next exchange starts clean.
            if (left == 0 && type == kContainerResponse && id == mAnswerTransactionId) {
                LOG_WARNING("dropped %u container(s), the answer to transaction %u among them; the camera is in "
                            "step again",
                            dropped, id);
                return true;
            }
        } else {
            left = got < left ? left - got : 0;
            // A short transfer ends the camera's container, whatever its
            // length field said.
            if (got % kChunkSize != 0) left = 0;
        }
    }
}

// Reads the first chunk of a container into readBuffer and takes its
// length. The chunk must hold at least a whole header, and the container
// must not be shorter than the header or than what already arrived. A data
// or response container must answer the transaction just written: one of
// another transaction is dropped with whatever the camera queued behind it
// (kUsbForeignAnswer), or, when the camera cannot be brought back in step,
// the link is closed (-1). Returns the chunk size, or negative.
int ReadFirstChunk(uint32_t *containerLength) {
    int chunk = ReadUsbMessage(readBuffer, kChunkSize);
    if (chunk < 0) return chunk;
    if (chunk < static_cast<int>(kHeaderSize)) return -1;
    *containerLength = bytes_to_uint32(readBuffer);
    const uint16_t type = bytes_to_uint16(readBuffer + 4);
    const uint32_t id = bytes_to_uint32(readBuffer + 8);
    if ((type == kContainerData || type == kContainerResponse) && id != mAnswerTransactionId &&
        *containerLength >= kHeaderSize && *containerLength >= static_cast<uint32_t>(chunk)) {
        LOG_WARNING("the camera answered transaction %u while %u was expected (container type %u, code 0x%04X); "
                    "dropping it and what follows",
                    id, mAnswerTransactionId, type, bytes_to_uint16(readBuffer + 6));
        if (DrainForeignAnswers(chunk, *containerLength)) return kUsbForeignAnswer;
        LOG_ERROR("the camera does not fall quiet; closing the camera link");
        Usb_Close();
        return -1;
    }
    return chunk;
}

}  // namespace

void Usb_ResetTransactionId() { mCurrentTransactionId = 0; }

uint32_t Usb_TransactionId() { return mCurrentTransactionId.load(); }

int Usb_WritePtpMessage(uint8_t *containers, uint32_t length) {
    if (!UsbLinkOpen()) return -1;
    if (containers == nullptr && length > 0) return -1;
    // A run is checked whole before anything is sent: half a transaction
    // would leave the camera waiting for a phase that never comes.
    if (length > static_cast<uint32_t>(std::numeric_limits<int>::max())) return -1;
    if (length > 0 && !PtpRun_IsWellFormed(containers, length)) {
        LOG_ERROR("refusing a malformed run of %u bytes", length);
        return -1;
    }

    int total = 0;
    mAnswerTransactionId = mCurrentTransactionId.load();
    for (uint32_t offset = 0; offset < length;) {
        uint8_t *container = containers + offset;
        uint32_t size = bytes_to_uint32(container);
        mTempTransactionId = bytes_to_uint32(container + 8);
        uint32_to_bytes(mCurrentTransactionId.load(), container + 8);
        int written = Usb_WriteMessage(container, static_cast<int>(size));
        if (written < 0) {
            LOG_ERROR("container write failed (%d), closing the camera link", written);
            Usb_Close();
            return written;
        }
        total += written;
        offset += size;
    }
    ++mCurrentTransactionId;
    return total;
}

namespace {
uint32_t mDataOutLeft = 0;  // of the data container being written in parts
}

int Usb_BeginPtpDataOut(uint8_t *command, uint32_t commandLength, uint8_t *dataHeader) {
    mDataOutLeft = 0;
    if (!UsbLinkOpen() || command == nullptr || dataHeader == nullptr) return -1;
    if (!PtpRun_IsWellFormed(command, commandLength) || bytes_to_uint32(command) != commandLength) return -1;
    const uint32_t dataLength = bytes_to_uint32(dataHeader);
    if (dataLength < kHeaderSize || dataLength > static_cast<uint32_t>(std::numeric_limits<int>::max())) return -1;
    // The answer that follows must be this transaction's.
    mAnswerTransactionId = mCurrentTransactionId.load();
    mTempTransactionId = bytes_to_uint32(command + 8);
    uint32_to_bytes(mCurrentTransactionId.load(), command + 8);
    uint32_to_bytes(mCurrentTransactionId.load(), dataHeader + 8);
    int written = Usb_WriteMessage(command, static_cast<int>(commandLength));
    if (written < 0 || static_cast<uint32_t>(written) != commandLength) {
        LOG_ERROR("command write failed (%d), closing the camera link", written);
        Usb_Close();
        return written < 0 ? written : -1;
    }
    mDataOutLeft = dataLength;
    return 1;
}

int Usb_WritePtpDataOut(uint8_t *part, uint32_t length) {
    if (!UsbLinkOpen() || part == nullptr || length == 0 || length > mDataOutLeft) return -1;
    if (length < mDataOutLeft && length % kChunkSize != 0) return -1;
    int written = Usb_WriteMessage(part, static_cast<int>(length));
    if (written < 0 || static_cast<uint32_t>(written) != length) {
        LOG_ERROR("data write failed (%d), closing the camera link", written);
        mDataOutLeft = 0;
        Usb_Close();
        return written < 0 ? written : -1;
    }
    mDataOutLeft -= length;
    if (mDataOutLeft == 0) ++mCurrentTransactionId;
    return written;
}

uint32_t Usb_PtpDataOutLeft() { return mDataOutLeft; }

int Usb_AbandonPtpDataOut() {
    const uint32_t id = mCurrentTransactionId.load();
    mDataOutLeft = 0;
    ++mCurrentTransactionId;
    int result = Usb_CancelTransaction(id);
    if (result == 1) return 1;
    LOG_ERROR("the camera did not take the cancel of a data phase (%d), closing the camera link", result);
    Usb_Close();
    return result < 0 ? result : -1;
}

int Usb_WritePtpDataFrom(uint8_t *command, uint32_t commandLength, uint8_t *dataHeader, UsbDataSource source) {
    if (source.read == nullptr) return -1;
    int begun = Usb_BeginPtpDataOut(command, commandLength, dataHeader);
    if (begun != 1) {
        if (UsbLinkOpen()) Usb_Close();
        return -1;
    }
    uint8_t *const buffer = mStreamBuffer;
    memcpy(buffer, dataHeader, kHeaderSize);
    uint32_t filled = kHeaderSize;
    uint32_t left = mDataOutLeft - kHeaderSize;  // payload still to come from the source
    for (;;) {
        const uint32_t room = kUsbStreamTransfer - filled;
        const uint32_t take = left < room ? left : room;
        if (take > 0 && !source.read(source.context, buffer + filled, take)) {
            LOG_WARNING("the sender of a data phase failed with %u bytes to go; cancelling the transaction", left);
            return Usb_AbandonPtpDataOut() == 1 ? 0 : -1;
        }
        filled += take;
        left -= take;
        if (filled == kUsbStreamTransfer || left == 0) {
            if (Usb_WritePtpDataOut(buffer, filled) < 0) return -1;
            filled = 0;
        }
        if (left == 0) return 1;
    }
}

int Usb_ReadPtpMessage(uint8_t **block) {
    if (block == nullptr) return -1;
    *block = nullptr;
    if (!UsbLinkOpen()) return -1;

    uint32_t length = 0;
    int chunk = ReadFirstChunk(&length);
    if (chunk < 0) return chunk;
    if (length > kUsbMaxContainerPiece) {
        LOG_ERROR("container of %u bytes is too large to hold", length);
        return -12;
    }
    if (length < kHeaderSize || length < static_cast<uint32_t>(chunk)) return -1;

    auto *container = static_cast<uint8_t *>(malloc(length));
    if (container == nullptr) return -12;
    uint32_to_bytes(mTempTransactionId, readBuffer + 8);
    memcpy(container, readBuffer, static_cast<size_t>(chunk));
    if (static_cast<uint32_t>(chunk) == length) {
        *block = container;
        return static_cast<int>(length);
    }

    int missing = static_cast<int>(length) - chunk;
    int rest = ReadUsbMessage(container + chunk, missing);
    if (rest < 0 || rest < missing) {
        free(container);
        return rest < 0 ? rest : -1;
    }
    *block = container;
    return static_cast<int>(length);
}

int Usb_ReadPtpMessageEndian(uint8_t **block) {
    int result = Usb_ReadPtpMessage(block);
    if (result > 0) ConvertPtpHeaderEndian(*block);
    return result;
}

uint8_t *Usb_StreamBuffer() { return mStreamBuffer; }

int Usb_BeginPtpPiece(uint32_t remaining, int *more) {
    if (more != nullptr) *more = 0;
    mPieceLeft = 0;
    mFirstChunkLeft = 0;
    if (more == nullptr || !UsbLinkOpen()) return -1;

    uint32_t piece = remaining;
    if (remaining == 0) {
        uint32_t length = 0;
        int chunk = ReadFirstChunk(&length);
        if (chunk < 0) return chunk;
        if (length < kHeaderSize || length < static_cast<uint32_t>(chunk)) return -1;
        uint32_to_bytes(mTempTransactionId, readBuffer + 8);
        piece = length;
        mFirstChunkLeft = static_cast<uint32_t>(chunk);
        mFirstChunkOffset = 0;
    }
    if (piece > kUsbMaxContainerPiece) {
        piece = kUsbMaxContainerPiece;
        *more = 1;
    }
    mPieceLeft = piece;
    return static_cast<int>(piece);
}

int Usb_ReadPtpPieceBytes(uint8_t *buffer, uint32_t capacity) {
    if (buffer == nullptr || capacity == 0) return -1;
    if (mPieceLeft == 0) return 0;
    if (mFirstChunkLeft > 0) {
        uint32_t count = mFirstChunkLeft < capacity ? mFirstChunkLeft : capacity;
        memcpy(buffer, readBuffer + mFirstChunkOffset, count);
        mFirstChunkOffset += count;
        mFirstChunkLeft -= count;
        mPieceLeft -= count;
        return static_cast<int>(count);
    }
    if (!UsbLinkOpen()) {
        mPieceLeft = 0;
        return -1;
    }
    // A transfer that stops short of the piece's end must end on a packet
    // boundary, or the camera's next full packet would overflow it.
    uint32_t want = mPieceLeft;
    if (want > capacity) {
        want = capacity - capacity % kChunkSize;
        if (want == 0) return -1;
    }
    int got = ReadUsbMessage(buffer, static_cast<int>(want));
    if (got < 0) {
        mPieceLeft = 0;
        return got;
    }
    // A short transfer is the end of the camera's container: the rest of
    // the piece will never come.
    if (static_cast<uint32_t>(got) < want)
        mPieceLeft = 0;
    else
        mPieceLeft -= want;
    return got;
}

int Usb_ReadPtpMessageWithMax(uint8_t **block, uint32_t remaining, int *more) {
    if (more != nullptr) *more = 0;
    if (block == nullptr || more == nullptr) return -1;
    *block = nullptr;

    int piece = Usb_BeginPtpPiece(remaining, more);
    if (piece < 0) return piece;
    auto *data = static_cast<uint8_t *>(malloc(static_cast<size_t>(piece)));
    if (data == nullptr) {
        *more = 0;
        mPieceLeft = 0;
        return -12;
    }
    // The first chunk, then the rest of the piece in one transfer.
    uint32_t got = 0;
    while (got < static_cast<uint32_t>(piece)) {
        int count = Usb_ReadPtpPieceBytes(data + got, static_cast<uint32_t>(piece) - got);
        if (count < 0) {
            free(data);
            *more = 0;
            return count;
        }
        if (count == 0) break;
        got += static_cast<uint32_t>(count);
    }
    *block = data;
    return static_cast<int>(got);
}

void ConvertPtpHeaderEndian(uint8_t *container) {
    uint32_t length = bytes_to_uint32(container);
    uint16_t type = bytes_to_uint16(container + 4);
    uint16_t code = bytes_to_uint16(container + 6);
    uint32_t transactionId = bytes_to_uint32(container + 8);
    memcpy(container, &length, sizeof length);
    memcpy(container + 4, &type, sizeof type);
    memcpy(container + 6, &code, sizeof code);
    memcpy(container + 8, &transactionId, sizeof transactionId);
}
