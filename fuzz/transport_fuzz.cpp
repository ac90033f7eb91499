// libFuzzer target: arbitrary bytes as the camera's answers to the container
// readers and the transaction layer, and as runs handed to the container
// writer.
//
// Input: one mode byte, then device-side IN transfers, each a 2-byte
// little-endian length and that many bytes (a last, shorter one takes what
// is left). The transfers are queued on the emulated camera's IN endpoint
// (the bus cuts them into packets as a device does) and the mode picks who
// reads them (the piece reader or, with the mode byte's high bit, the
// streaming reader). Waits end at once, so a reader that runs out of answers sees
// a timeout.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "emulator/Bus.h"
#include "emulator/Camera.h"
#include "emulator/Profile.h"
#include "service/Log.h"
#include "transport/ByteOrder.h"
#include "transport/Ptp.h"
#include "transport/Usb.h"

namespace {

struct Harness {
    Harness() {
        FILE *sink = fopen("/dev/null", "w");
        if (sink != nullptr) SetLogFd(sink);
        bus.Install();
        bus.SetTimeScale(0.0);
        camera = std::make_shared<emu::Camera>(*emu::FindProfile("generic"));
        camera->AddGeneratedObject("IMG_0001.JPG", 3000);
        port = bus.PlugCamera(camera);
        Ptp_Initialize(Usb_WritePtpMessage, Usb_ReadPtpMessageEndian);
    }

    emu::Bus bus;
    std::shared_ptr<emu::Camera> camera;
    int port = 0;
};

void Release(uint8_t *block) { free(block); }

void ReadWhole(bool endian) {
    for (int i = 0; i < 8; ++i) {
        uint8_t *block = nullptr;
        int result = endian ? Usb_ReadPtpMessageEndian(&block) : Usb_ReadPtpMessage(&block);
        if (result <= 0) {
            if (block != nullptr) abort();  // nothing may be handed out on failure
            return;
        }
        // The whole container is there: touch its last byte.
        volatile uint8_t last = block[result - 1];
        (void)last;
        if (!endian && bytes_to_uint32(block) != static_cast<uint32_t>(result)) abort();
        Release(block);
    }
}

void ReadInPieces() {
    uint32_t total = 0, received = 0;
    for (int i = 0; i < 16; ++i) {
        uint8_t *piece = nullptr;
        int more = 0;
        int result = Usb_ReadPtpMessageWithMax(&piece, total - received, &more);
        if (result < 0) {
            if (piece != nullptr || more != 0) abort();
            return;
        }
        if (result > 0) {
            volatile uint8_t last = piece[result - 1];
            (void)last;
        }
        if (total == 0 && result >= 4) total = bytes_to_uint32(piece);
        Release(piece);
        received += static_cast<uint32_t>(result);
        if (!more || received >= total || result == 0) {
            total = received = 0;
        }
    }
}

// Containers streamed piece by piece into a buffer of capacity bytes: no
// part may exceed the capacity, nor a piece's parts the piece's length.
void ReadStreamed(uint32_t capacity) {
    std::vector<uint8_t> buffer(capacity);
    uint32_t remaining = 0, containerLength = 0;
    for (int i = 0; i < 16; ++i) {
        int more = 0;
        int piece = Usb_BeginPtpPiece(remaining, &more);
        if (piece < 0) {
            if (more != 0) abort();
            return;
        }
        uint32_t got = 0;
        for (int count; (count = Usb_ReadPtpPieceBytes(buffer.data(), capacity)) != 0;) {
            if (count < 0) return;
            if (static_cast<uint32_t>(count) > capacity) abort();
            if (remaining == 0 && got == 0) containerLength = bytes_to_uint32(buffer.data());
            got += static_cast<uint32_t>(count);
            if (got > static_cast<uint32_t>(piece)) abort();
        }
        if (remaining == 0) remaining = containerLength;
        remaining = more && got == static_cast<uint32_t>(piece) ? remaining - got : 0;
    }
}

void Transaction(int kind) {
    uint32_t id = Ptp_GetLatestTransactionId();
    if (kind == 2) {
        const uint32_t params[] = {1};
        int sent = Ptp_SendStdCommand(0x1009, params, 1);
        if (sent < 0) return;
        id = static_cast<uint32_t>(sent);
    }
    if (kind == 0) {
        Ptp_WaitForResponse(id);
        return;
    }
    uint8_t *data = nullptr;
    uint32_t length = 0;
    int result = Ptp_WaitForData(&data, &length, id);
    if (result < 0 && data != nullptr) abort();
    if (data != nullptr && length > 0) {
        volatile uint8_t last = data[length - 1];
        (void)last;
    }
    free(data);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Harness harness;
    if (size == 0) return 0;
    if (!Usb_IsConnected() && Usb_Initialize() != 1) return 0;
    harness.bus.FlushIn(harness.port);

    const uint8_t mode = data[0] % 7;
    size_t offset = 1;
    if (mode == 6) {
        // The bytes as a run of containers to write.
        std::vector<uint8_t> run(data + offset, data + size);
        Usb_WritePtpMessage(run.data(), static_cast<uint32_t>(run.size()));
        return 0;
    }
    while (offset < size) {
        size_t length = size - offset >= 2 ? bytes_to_uint16(data + offset) : 0;
        offset += size - offset >= 2 ? 2 : size - offset;
        if (length > size - offset) length = size - offset;
        harness.bus.QueueIn(harness.port, std::vector<uint8_t>(data + offset, data + offset + length));
        offset += length;
    }
    switch (mode) {
    case 0: ReadWhole(false); break;
    case 1: ReadWhole(true); break;
    case 2:
        // The high bit picks the streaming reader, with a capacity that is
        // not always a whole number of packets.
        if (data[0] & 0x80)
            ReadStreamed(512u * (1u + (data[0] & 3u)) + ((data[0] & 4u) ? 100u : 0u));
        else
            ReadInPieces();
        break;
    default: Transaction(mode - 3); break;
    }
    return 0;
}
