// Viewers' PTP traffic through the bridge with an emulated camera
// (quorvex-sim): a viewer's own request, and a queued relay of the master's.

#include <gtest/gtest.h>

#include <vector>

#include "net/BridgeFixture.h"
#include "net/NetTestSupport.h"
#include "support/TestSupport.h"
#include "transport/ByteOrder.h"

namespace {

using namespace std::chrono_literals;
using nettest::RelayPayload;
using qtest::Bytes;
using qtest::Received;

// Drives the bridge over TCP with a master and two viewers in each test, and checks which
// connection every PTP message comes out on. The fixture brings the service to an open camera
// session and lets viewers in before a test body runs, so the tests only connect, send framed
// requests and read the replies in order. The silence checks on the other connections come after
// the expected messages have been read, so a stray copy has had time to arrive.
constexpr uint16_t kOpGetDeviceInfo = 0x1001;
constexpr uint16_t kContainerData = 2;
constexpr uint16_t kContainerResponse = 3;

// Builds a bare 12-byte command container without parameters: length at 0, type 1 at 4, operation
// at 6, transaction id at 8. The caller still has to wrap it with qtest::Message before it can be
// sent.
Bytes GetDeviceInfo(uint32_t transactionId) {
    Bytes command(12);
    uint32_to_bytes(12, command.data());
    uint16_to_bytes(1, command.data() + 4);
    uint16_to_bytes(kOpGetDeviceInfo, command.data() + 6);
    uint32_to_bytes(transactionId, command.data() + 8);
    return command;
}

// Reads bytes 4 and 5 without a length check, so the payload must begin with a container header. A
// 0x0B message carries on a container and has no such header.
uint16_t ContainerType(const Received &message) { return bytes_to_uint16(message.payload.data() + 4); }

class SimViewers : public nettest::Bridge {
protected:
    void SetUp() override {
        Bridge::SetUp();
        Start(QUORVEX_SIM_PATH, {"--camera", "canon"});
        mMaster = Master();
        // A fatal failure in SetUp makes googletest skip the test body, so the tests can use
        // mMaster unchecked.
        ASSERT_GE(mMaster, 0);
        // The master port can accept a connection before the camera session is open, so the state
        // is polled; a missing reply counts as not open yet.
        ASSERT_TRUE(qtest::WaitUntil([&] {
            auto reply = Request(mMaster, 0x10);
            return reply && *reply == Bytes({1});
        }, 10s)) << "no camera session\n" << mProcess->output();
        AllowViewers(mMaster);
    }

    int mMaster = -1;
};

TEST_F(SimViewers, AViewersPtpRequestIsAnsweredOnItsOwnConnectionAlone) {
    int asking = Viewer(), other = Viewer();
    ASSERT_TRUE(qtest::WriteAll(asking, qtest::Message(0x0A, GetDeviceInfo(0x55))));

    // The data container (perhaps in pieces), then the response, all with
    // the viewer's own transaction id.
    Received message;
    ASSERT_TRUE(qtest::ReadMessage(asking, message, 10s)) << "the asking viewer got no answer";
    ASSERT_EQ(message.type, 0x0A);
    ASSERT_GE(message.payload.size(), 12u);
    EXPECT_EQ(ContainerType(message), kContainerData);
    EXPECT_EQ(bytes_to_uint16(message.payload.data() + 6), kOpGetDeviceInfo);
    EXPECT_EQ(bytes_to_uint32(message.payload.data() + 8), 0x55u);
    // The container header was in the message just read, so at least one more must follow.
    // Continuation pieces are passed over, and the first message of another type has to be the
    // response.
    do {
        ASSERT_TRUE(qtest::ReadMessage(asking, message, 10s));
    } while (message.type == 0x0B);
    ASSERT_EQ(message.type, 0x0A);
    ASSERT_EQ(message.payload.size(), 12u);
    EXPECT_EQ(ContainerType(message), kContainerResponse);
    EXPECT_EQ(bytes_to_uint16(message.payload.data() + 6), 0x2001);
    EXPECT_EQ(bytes_to_uint32(message.payload.data() + 8), 0x55u);

    // The longer wait comes first, so by the time the master is checked it has had more than a
    // second to receive something wrongly.
    EXPECT_TRUE(qtest::NothingArrivesWithin(other, 1s)) << "another viewer got a copy";
    EXPECT_TRUE(qtest::NothingArrivesWithin(mMaster, 100ms)) << "the master got the viewer's answer";
}

TEST_F(SimViewers, AQueuedPtpRelayGivesEveryViewerTheDataPhaseAndNobodyTheAnswer) {
    int first = Viewer(), second = Viewer();
    const Bytes extra = {0xE1, 0xE2, 0xE3};
    const Bytes payload = RelayPayload(0xA0, extra, qtest::Message(0x0A, GetDeviceInfo(9)));
    ASSERT_TRUE(qtest::WriteAll(mMaster, qtest::Message(0x0F, payload)));
    Received ack;
    ASSERT_TRUE(qtest::ReadMessage(mMaster, ack, 5s));
    EXPECT_EQ(ack.type, 0x0F);
    EXPECT_EQ(ack.payload, Bytes({0}));

    for (int viewer : {first, second}) {
        Received header;
        ASSERT_TRUE(qtest::ReadMessage(viewer, header, 10s));
        EXPECT_EQ(header.type, 0xFF) << "the relay header copy comes first";
        // The copy stops where the embedded message starts: 10 header bytes plus 3 extra bytes, 13
        // in all.
        EXPECT_EQ(header.payload, Bytes(payload.begin(), payload.begin() + 10 + extra.size()));
        Received data;
        ASSERT_TRUE(qtest::ReadMessage(viewer, data, 10s));
        // Only the first piece is 0xFA and holds the container header. The loop below takes later
        // pieces until 500 ms pass in silence, and fails on a type other than 0xFB.
        EXPECT_EQ(data.type, 0xFA);
        ASSERT_GE(data.payload.size(), 12u);
        EXPECT_EQ(ContainerType(data), kContainerData);
        while (qtest::ReadMessage(viewer, data, 500ms)) EXPECT_EQ(data.type, 0xFB) << "only data copies";
    }
    EXPECT_TRUE(qtest::NothingArrivesWithin(mMaster, 500ms)) << "nobody gets the answer";
}

TEST_F(SimViewers, AViewersCloseSessionIsAnsweredOnItsOwnConnectionAndTheSessionStays) {
    int asking = Viewer(), other = Viewer();
    Bytes close(12);
    uint32_to_bytes(12, close.data());
    uint16_to_bytes(1, close.data() + 4);
    uint16_to_bytes(0x1003, close.data() + 6);
    uint32_to_bytes(0x66, close.data() + 8);
    ASSERT_TRUE(qtest::WriteAll(asking, qtest::Message(0x0A, close)));
    Received message;
    ASSERT_TRUE(qtest::ReadMessage(asking, message, 10s));
    ASSERT_EQ(message.type, 0x0A);
    ASSERT_EQ(message.payload.size(), 12u);
    EXPECT_EQ(ContainerType(message), kContainerResponse);
    EXPECT_EQ(bytes_to_uint16(message.payload.data() + 6), 0x2001);
    EXPECT_EQ(bytes_to_uint32(message.payload.data() + 8), 0x66u);
    EXPECT_TRUE(qtest::NothingArrivesWithin(other, 200ms));
    EXPECT_TRUE(qtest::NothingArrivesWithin(mMaster, 100ms));
    // The session is checked twice: first by the state the bridge reports, then by an operation
    // that the camera itself has to answer with OK.
    auto session = Request(mMaster, 0x10);
    ASSERT_TRUE(session);
    EXPECT_EQ(*session, Bytes({1}));
    ASSERT_TRUE(qtest::WriteAll(asking, qtest::Message(0x0A, GetDeviceInfo(0x67))));
    // The message type is tested before the container type, so bytes in the middle of a 0x0B piece
    // are not taken for a header.
    do {
        ASSERT_TRUE(qtest::ReadMessage(asking, message, 10s));
    } while (message.type != 0x0A || ContainerType(message) != kContainerResponse);
    EXPECT_EQ(bytes_to_uint16(message.payload.data() + 6), 0x2001) << "the camera still has its session";
}

}  // namespace
