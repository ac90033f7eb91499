// Fixture for the transport tests: an emulated bus installed as the
// transport's backend, container builders and a small dataset reader.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "emulator/Bus.h"
#include "emulator/Camera.h"
#include "emulator/Profile.h"
#include "emulator/PtpCodes.h"
#include "transport/ByteOrder.h"
#include "transport/Usb.h"
#include "transport/UsbInternal.h"

namespace transport_test {

using Bytes = std::vector<uint8_t>;

// A container as the host puts it on the wire.
inline Bytes Container(uint16_t type, uint16_t code, uint32_t transactionId, const Bytes &payload = {}) {
    Bytes out(12 + payload.size());
    uint32_to_bytes(static_cast<uint32_t>(out.size()), out.data());
    uint16_to_bytes(type, out.data() + 4);
    uint16_to_bytes(code, out.data() + 6);
    uint32_to_bytes(transactionId, out.data() + 8);
    std::copy(payload.begin(), payload.end(), out.begin() + 12);
    return out;
}

inline Bytes Params(std::initializer_list<uint32_t> values) {
    Bytes out;
    for (uint32_t value : values) {
        uint8_t bytes[4];
        uint32_to_bytes(value, bytes);
        out.insert(out.end(), bytes, bytes + 4);
    }
    return out;
}

inline Bytes Command(uint16_t code, uint32_t transactionId, std::initializer_list<uint32_t> params = {}) {
    return Container(emu::ptp::kCommand, code, transactionId, Params(params));
}

inline Bytes Concat(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Walks a PTP dataset; a read past the end fails the test and yields zeros.
class Reader {
public:
    Reader(const uint8_t *data, size_t size) : mData(data), mSize(size) {}
    explicit Reader(const Bytes &data) : Reader(data.data(), data.size()) {}

    uint8_t U8() { return Has(1) ? mData[mPos++] : 0; }
    uint16_t U16() {
        if (!Has(2)) return 0;
        mPos += 2;
        return bytes_to_uint16(mData + mPos - 2);
    }
    uint32_t U32() {
        if (!Has(4)) return 0;
        mPos += 4;
        return bytes_to_uint32(mData + mPos - 4);
    }
    uint64_t U64() {
        uint64_t low = U32();
        return low | (uint64_t{U32()} << 32);
    }
    std::string String() {
        uint8_t count = U8();
        std::string text;
        for (uint8_t i = 0; i < count; ++i) {
            uint16_t unit = U16();
            if (unit != 0) text.push_back(static_cast<char>(unit));
        }
        return text;
    }
    std::vector<uint16_t> Array16() {
        std::vector<uint16_t> out(U32());
        for (uint16_t &value : out) value = U16();
        return out;
    }
    std::vector<uint32_t> Array32() {
        std::vector<uint32_t> out(U32());
        for (uint32_t &value : out) value = U32();
        return out;
    }
    size_t Left() const { return mSize - mPos; }

private:
    bool Has(size_t bytes) {
        bool ok = mSize - mPos >= bytes;
        EXPECT_TRUE(ok) << "dataset ends early at " << mPos;
        return ok;
    }
    const uint8_t *mData;
    size_t mSize;
    size_t mPos = 0;
};

// The header fields of a block whose header is in host order.
struct HostHeader {
    uint32_t length;
    uint16_t type;
    uint16_t code;
    uint32_t transactionId;
};

inline HostHeader ReadHostHeader(const uint8_t *block) {
    HostHeader header{};
    memcpy(&header.length, block, 4);
    memcpy(&header.type, block + 4, 2);
    memcpy(&header.code, block + 6, 2);
    memcpy(&header.transactionId, block + 8, 4);
    return header;
}

// A bus with the transport on it. Every test ends with the link closed and
// the bus reporting no misuse by the host.
class TransportTest : public ::testing::Test {
protected:
    void SetUp() override {
        UsbSetInitPause(10);
        bus.Install();
    }

    void TearDown() override {
        Usb_Close();
        EXPECT_EQ(bus.OpenHandles(), 0);
        EXPECT_EQ(bus.LiveReferences(), 0);
        EXPECT_FALSE(bus.LibraryActive());
        for (const std::string &violation : bus.Violations()) ADD_FAILURE() << "bus misuse: " << violation;
    }

    std::shared_ptr<emu::Camera> NewCamera(const char *profile = "generic") {
        const emu::Profile *found = emu::FindProfile(profile);
        EXPECT_NE(found, nullptr);
        return std::make_shared<emu::Camera>(*found);
    }

    // Plugs a generic camera and opens the link to it.
    void OpenCamera() {
        camera = NewCamera();
        port = bus.PlugCamera(camera);
        ASSERT_EQ(Usb_Initialize(), 1);
    }

    // Writes the run through the transport; the result of the write.
    int Write(Bytes run) { return Usb_WritePtpMessage(run.data(), static_cast<uint32_t>(run.size())); }

    emu::Bus bus;
    std::shared_ptr<emu::Camera> camera;
    int port = 0;
};

// Frees a block handed out by the transport at the end of a scope.
struct Block {
    uint8_t *data = nullptr;
    ~Block() { free(data); }
};

}  // namespace transport_test
