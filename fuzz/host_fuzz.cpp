// libFuzzer target: arbitrary bytes as the stream a bridge sends to a host
// app, through the host transport's message decoder (network messages,
// containers put together from 0x0A and 0x0B pieces, control replies).
//
// Everything the decoder hands on is read whole, so that AddressSanitizer
// sees any length that does not match the bytes behind it, and what it
// hands on must agree with itself: a container as long as its header says,
// progress never past the total, a control reply no longer than its
// message.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "camera/host/HostTransportInternal.h"
#include "quorvex/PtpHostTransport.h"

namespace {

volatile uint8_t mSink;

void ReadAll(const uint8_t *data, uint32_t length) {
    uint8_t sum = 0;
    for (uint32_t i = 0; i < length; ++i) sum = static_cast<uint8_t>(sum + data[i]);
    mSink = sum;
}

void OnMessage(uint8_t, const uint8_t *payload, uint32_t length, void *) { ReadAll(payload, length); }

void OnProgress(uint32_t received, uint32_t total, void *) {
    if (received > total || total > PTP_HOST_MAX_CONTAINER) abort();
}

void OnControl(uint8_t, const uint8_t *data, uint32_t length) { ReadAll(data, length); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 1u << 20) return 0;
    // An exact-size heap copy, so a read past the end is caught.
    auto *stream = static_cast<uint8_t *>(malloc(size != 0 ? size : 1));
    if (stream == nullptr) return 0;
    if (size != 0) memcpy(stream, data, size);
    PtpHostTransport_SetMessageCallback(OnMessage, nullptr);
    PtpHostTransport_SetProgressCallback(OnProgress, nullptr);

    const int queued = HostTransport_DecodeStream(stream, size, OnControl);
    for (int i = 0; i < queued; ++i) {
        uint8_t *block = nullptr;
        const int length = PtpHostTransport_ReceiveMessage(&block);
        if (length < 12 || block == nullptr) abort();
        uint32_t declared;  // the header is in host order once received
        memcpy(&declared, block, sizeof declared);
        if (declared != static_cast<uint32_t>(length)) abort();
        ReadAll(block, static_cast<uint32_t>(length));
        free(block);
    }
    uint8_t *none = nullptr;
    if (PtpHostTransport_ReceiveMessage(&none) >= 0 || none != nullptr) abort();
    free(stream);
    return 0;
}
