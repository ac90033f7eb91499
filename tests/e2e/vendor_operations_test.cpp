// The vendor operations docs/protocol.md shows a raw client, byte for byte,
// sent to the bridge (quorvex-sim) with an EOS and a Nikon body: the
// documented messages are what the bridge takes, and its answers have the
// documented layout.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using qtest::Bytes;

uint32_t U32(const Bytes &data, size_t at) {
    return data[at] | data[at + 1] << 8 | data[at + 2] << 16 | static_cast<uint32_t>(data[at + 3]) << 24;
}
uint16_t U16(const Bytes &data, size_t at) { return static_cast<uint16_t>(data[at] | data[at + 1] << 8); }

class VendorOperations : public ::testing::Test {
protected:
    void Start(const std::string &camera) {
        mBridge = std::make_unique<qtest::ChildProcess>(
            qtest::BinaryPath("quorvex-sim"), std::vector<std::string>{"--camera", camera},
            std::map<std::string, std::string>{{"QUORVEX_ROOT", mRoot.path()},
                                               {"QUORVEX_MASTER_PORT", std::to_string(mPort)},
                                               {"QUORVEX_VIEWER_PORT", std::to_string(qtest::FreePort())}},
            mRoot.file("bridge-output"));
        ASSERT_TRUE(mBridge->WaitForOutput("listening for the master", 10s)) << mBridge->output();
        mMaster = qtest::ConnectLoopbackWithin(mPort, 10s);
        ASSERT_GE(mMaster, 0);
        ASSERT_TRUE(qtest::WaitUntil([&] { return SessionQuery() == 1; }, 10s)) << mBridge->output();
    }

    void TearDown() override {
        if (mMaster >= 0) close(mMaster);
    }

    int SessionQuery() {
        if (!qtest::WriteAll(mMaster, qtest::Message(0x0C, {5, 0, 0, 0, 0x10}))) return -1;
        for (;;) {
            qtest::Received message;
            if (!qtest::ReadMessage(mMaster, message, 5s)) return -1;
            if (message.type == 0x0C && message.payload.size() == 6 && message.payload[4] == 0x10)
                return message.payload[5];
        }
    }

    // Sends a whole network message as the documentation writes it (its
    // 5-byte header included) and returns the answer up to the response.
    qtest::PtpAnswer Send(const Bytes &documented) {
        EXPECT_GE(documented.size(), 5u);
        const Bytes containers(documented.begin() + 5, documented.end());
        // The documented header is the one the framing gives these containers.
        EXPECT_EQ(qtest::Message(0x0A, containers), documented);
        return qtest::PtpExchange(mMaster, containers);
    }

    qtest::TempDir mRoot;
    int mPort = qtest::FreePort();
    std::unique_ptr<qtest::ChildProcess> mBridge;
    int mMaster = -1;
};

// The event records of a GetEvent answer, walked as the documentation says:
// size, type, payload, up to the terminating {8, 0} (bytes may follow it);
// a size below 8 or past the data is malformed.
struct EosRecord {
    uint32_t type;
    Bytes payload;
};
std::vector<EosRecord> EosRecords(const Bytes &data, bool *ended) {
    std::vector<EosRecord> records;
    *ended = false;
    for (size_t at = 0; at + 8 <= data.size();) {
        const uint32_t size = U32(data, at), type = U32(data, at + 4);
        if (size < 8 || size > data.size() - at) break;
        if (type == 0) {
            *ended = size == 8;
            break;
        }
        records.push_back({type, Bytes(data.begin() + static_cast<long>(at) + 8,
                                       data.begin() + static_cast<long>(at + size))});
        at += size;
    }
    return records;
}

TEST_F(VendorOperations, EosRemoteModeEventsValueAndLiveView) {
    ASSERT_NO_FATAL_FAILURE(Start("canon"));
    // SetRemoteMode and SetEventMode, transactions 1 and 2.
    EXPECT_EQ(Send({0x15, 0, 0, 0, 0x0A, 0x10, 0, 0, 0, 0x01, 0, 0x14, 0x91, 1, 0, 0, 0, 1, 0, 0, 0}).ResponseCode(),
              0x2001);
    EXPECT_EQ(Send({0x15, 0, 0, 0, 0x0A, 0x10, 0, 0, 0, 0x01, 0, 0x15, 0x91, 2, 0, 0, 0, 1, 0, 0, 0}).ResponseCode(),
              0x2001);

    // GetEvent, transaction 3: the body's whole state, Aperture's list and
    // value among it, ended by the {8, 0} record.
    qtest::PtpAnswer events = Send({0x11, 0, 0, 0, 0x0A, 0x0C, 0, 0, 0, 0x01, 0, 0x16, 0x91, 3, 0, 0, 0});
    ASSERT_EQ(events.ResponseCode(), 0x2001);
    bool ended = false;
    const std::vector<EosRecord> records = EosRecords(events.Data(), &ended);
    EXPECT_TRUE(ended) << "the records end with {8, 0}";
    bool list = false, value = false;
    for (const EosRecord &record : records) {
        if (record.payload.size() < 8 || U32(record.payload, 0) != 0xD101) continue;
        if (record.type == 0xC18A) {
            ASSERT_GE(record.payload.size(), 12u);
            const uint32_t count = U32(record.payload, 8);
            ASSERT_EQ(record.payload.size(), 12u + 4u * count);
            std::vector<uint32_t> values;
            for (uint32_t i = 0; i < count; ++i) values.push_back(U32(record.payload, 12 + 4 * i));
            for (uint32_t aperture : {0x28u, 0x30u, 0x38u})  // f4, f5.6, f8
                EXPECT_NE(std::find(values.begin(), values.end(), aperture), values.end()) << aperture;
            list = true;
        } else if (record.type == 0xC189) {
            EXPECT_EQ(record.payload.size(), 8u);
            EXPECT_EQ(U32(record.payload, 4), 0x30u);  // f5.6
            value = true;
        }
    }
    EXPECT_TRUE(list && value) << records.size() << " records";

    // SetDevicePropValueEx: ISO 400, transaction 4, command and data in one
    // message; the next GetEvent reports the value.
    EXPECT_EQ(Send({0x29, 0, 0, 0, 0x0A, 0x0C, 0, 0, 0, 0x01, 0, 0x10, 0x91, 4, 0, 0, 0, 0x18, 0, 0, 0, 0x02,
                    0,    0x10, 0x91, 4, 0, 0, 0, 0x0C, 0, 0, 0, 0x03, 0xD1, 0, 0, 0x58, 0, 0, 0})
                  .ResponseCode(),
              0x2001);
    events = Send({0x11, 0, 0, 0, 0x0A, 0x0C, 0, 0, 0, 0x01, 0, 0x16, 0x91, 5, 0, 0, 0});
    ASSERT_EQ(events.ResponseCode(), 0x2001);
    bool iso400 = false;
    for (const EosRecord &record : EosRecords(events.Data(), &ended))
        iso400 = iso400 || (record.type == 0xC189 && record.payload.size() == 8 && U32(record.payload, 0) == 0xD103 &&
                            U32(record.payload, 4) == 0x58);
    EXPECT_TRUE(iso400);

    // Live view: EVF Output Device 0xD1B0 = 2, then GetViewFinderData with
    // 0x00100000, transaction 9: a JPEG within the first 256 bytes.
    EXPECT_EQ(Send({0x29, 0, 0, 0, 0x0A, 0x0C, 0, 0, 0, 0x01, 0, 0x10, 0x91, 6, 0, 0, 0, 0x18, 0, 0, 0, 0x02,
                    0,    0x10, 0x91, 6, 0, 0, 0, 0x0C, 0, 0, 0, 0xB0, 0xD1, 0, 0, 0x02, 0, 0, 0})
                  .ResponseCode(),
              0x2001);
    const qtest::PtpAnswer frame =
        Send({0x15, 0, 0, 0, 0x0A, 0x10, 0, 0, 0, 0x01, 0, 0x53, 0x91, 9, 0, 0, 0, 0, 0, 0x10, 0});
    ASSERT_EQ(frame.ResponseCode(), 0x2001);
    const Bytes image = frame.Data();
    size_t jpeg = 0;
    while (jpeg + 4 <= image.size() && jpeg < 256 &&
           !(image[jpeg] == 0xFF && image[jpeg + 1] == 0xD8 && image[jpeg + 2] == 0xFF &&
             (image[jpeg + 3] == 0xDB || image[jpeg + 3] == 0xC4)))
        ++jpeg;
    EXPECT_LT(jpeg, 256u) << image.size() << " bytes";
}

// A newer body's frame is a run of records; the JPEG is record type 1's
// payload, past the first 256 bytes and starting with its JFIF segment.
TEST_F(VendorOperations, EosRecordFrameHoldsItsJpegInRecordOne) {
    ASSERT_NO_FATAL_FAILURE(Start("canon-650d"));
    EXPECT_EQ(Send({0x15, 0, 0, 0, 0x0A, 0x10, 0, 0, 0, 0x01, 0, 0x14, 0x91, 1, 0, 0, 0, 1, 0, 0, 0}).ResponseCode(),
              0x2001);
    EXPECT_EQ(Send({0x29, 0, 0, 0, 0x0A, 0x0C, 0, 0, 0, 0x01, 0, 0x10, 0x91, 6, 0, 0, 0, 0x18, 0, 0, 0, 0x02,
                    0,    0x10, 0x91, 6, 0, 0, 0, 0x0C, 0, 0, 0, 0xB0, 0xD1, 0, 0, 0x02, 0, 0, 0})
                  .ResponseCode(),
              0x2001);
    const qtest::PtpAnswer frame =
        Send({0x15, 0, 0, 0, 0x0A, 0x10, 0, 0, 0, 0x01, 0, 0x53, 0x91, 9, 0, 0, 0, 0, 0, 0x10, 0});
    ASSERT_EQ(frame.ResponseCode(), 0x2001);
    const Bytes data = frame.Data();
    std::vector<uint32_t> types;
    Bytes jpeg;
    size_t jpegAt = 0;
    for (size_t at = 0; at + 8 <= data.size();) {
        const uint32_t size = U32(data, at);
        ASSERT_GE(size, 8u);
        ASSERT_LE(size, data.size() - at);
        types.push_back(U32(data, at + 4));
        if (types.back() == 1) {
            jpeg.assign(data.begin() + static_cast<long>(at) + 8, data.begin() + static_cast<long>(at + size));
            jpegAt = at + 8;
        }
        at += size;
    }
    EXPECT_EQ(types, (std::vector<uint32_t>{0x11, 1, 4, 5}));
    ASSERT_GE(jpeg.size(), 4u);
    EXPECT_EQ(Bytes(jpeg.begin(), jpeg.begin() + 4), (Bytes{0xFF, 0xD8, 0xFF, 0xE0}));
    EXPECT_EQ(Bytes(jpeg.end() - 2, jpeg.end()), (Bytes{0xFF, 0xD9}));
    EXPECT_GT(jpegAt, 256u);
}

TEST_F(VendorOperations, NikonCheckEventAfterAShot) {
    ASSERT_NO_FATAL_FAILURE(Start("nikon"));
    // Host mode, then DeviceReady, then the shot to the card with autofocus.
    const Bytes hostMode = qtest::PtpCommand(0x90C2, 10, {1});
    ASSERT_EQ(qtest::PtpExchange(mMaster, hostMode).ResponseCode(), 0x2001);
    ASSERT_TRUE(qtest::WaitUntil(
        [&] { return qtest::PtpExchange(mMaster, qtest::PtpCommand(0x90C8, 11)).ResponseCode() == 0x2001; }, 5s));
    ASSERT_EQ(qtest::PtpExchange(mMaster, qtest::PtpCommand(0x9207, 12, {0xFFFFFFFE, 0})).ResponseCode(), 0x2001);

    // CheckEvent as documented (transaction 12 there; the id is the
    // client's to choose), until ObjectAdded and CaptureComplete came.
    bool added = false, complete = false;
    for (int poll = 0; poll < 20 && !(added && complete); ++poll) {
        const qtest::PtpAnswer answer = Send({0x11, 0, 0, 0, 0x0A, 0x0C, 0, 0, 0, 0x01, 0, 0xC7, 0x90, 0x0C, 0, 0, 0});
        ASSERT_EQ(answer.ResponseCode(), 0x2001);
        const Bytes data = answer.Data();
        ASSERT_GE(data.size(), 2u);
        const uint16_t count = U16(data, 0);
        ASSERT_EQ(data.size(), 2u + 6u * count) << "a u16 count, then 6 bytes per event";
        for (uint16_t i = 0; i < count; ++i) {
            const uint16_t code = U16(data, 2 + 6 * i);
            if (code == 0x4002) added = added || U32(data, 4 + 6 * i) != 0;
            complete = complete || code == 0x400D;
        }
        usleep(200 * 1000);
    }
    EXPECT_TRUE(added);
    EXPECT_TRUE(complete);
}

}  // namespace
