// The real Quorvex process in a temporary root, driven over loopback TCP as
// an app would drive it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>

#include "support/TestSupport.h"
#include "transport/ByteOrder.h"

namespace {

using namespace std::chrono_literals;
using qtest::Bytes;
using qtest::Received;

class Service : public ::testing::Test {
protected:
    void SetUp() override {
        qtest::InstallPidofStandIn(mBin.path());
        SetDnsmasqPid("4242\n");
    }

    void SetDnsmasqPid(const std::string &text) { qtest::WriteFile(mBin.file("pidof.out"), text); }

    void Start(const std::vector<std::string> &args = {}) {
        std::map<std::string, std::string> env = {
            {"PATH", mBin.path() + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin")},
            {"QUORVEX_ROOT", mRoot.path()},
            {"QUORVEX_MASTER_PORT", std::to_string(mMasterPort)},
            {"QUORVEX_VIEWER_PORT", std::to_string(mViewerPort)},
        };
        mProcess = std::make_unique<qtest::ChildProcess>(qtest::BinaryPath("Quorvex"), args, env,
                                                        mBin.file("output"));
    }

    // A master connection, once the service listens.
    int Connect() {
        // Waits up to ten seconds for the port. On failure the negative descriptor is returned
        // without being stored, so callers check it before use and TearDown closes just real
        // sockets.
        int fd = qtest::ConnectLoopbackWithin(mMasterPort, 10s);
        if (fd >= 0) mSockets.push_back(fd);
        return fd;
    }

    void TearDown() override {
        for (int fd : mSockets) close(fd);
    }

    qtest::TempDir mRoot;
    qtest::TempDir mBin;
    int mMasterPort = qtest::FreePort();
    int mViewerPort = qtest::FreePort();
    std::unique_ptr<qtest::ChildProcess> mProcess;
    std::vector<int> mSockets;
};

// Builds a relay payload: the sub code at byte 4, the length of extra at bytes 6 to 9, then extra
// and the embedded message. With three extra bytes the embedded message starts at 13. The nonzero
// bytes around the sub code are filler. Tests overwrite the lengths at fixed offsets, so the
// layout must stay as it is.
Bytes RelayPayload(uint8_t subCode, const Bytes &extra, const Bytes &embedded) {
    Bytes payload = {0x11, 0x22, 0x33, 0x44, subCode, 0x55, 0, 0, 0, 0};
    uint32_to_bytes(static_cast<uint32_t>(extra.size()), payload.data() + 6);
    payload.insert(payload.end(), extra.begin(), extra.end());
    payload.insert(payload.end(), embedded.begin(), embedded.end());
    return payload;
}

// A GetDeviceInfo command container with the given transaction id.
Bytes CommandContainer(uint32_t transactionId) {
    Bytes container(12);
    uint32_to_bytes(12, container.data());
    uint16_to_bytes(1, container.data() + 4);
    uint16_to_bytes(0x1001, container.data() + 6);
    uint32_to_bytes(transactionId, container.data() + 8);
    return container;
}

// The response the service makes up when it cannot write to the camera.
void ExpectSessionNotOpen(const Received &received) {
    EXPECT_EQ(received.type, 0x0A);
    // Has to be an ASSERT, since the reads below go up to byte 11.
    ASSERT_EQ(received.payload.size(), 12u);
    EXPECT_EQ(bytes_to_uint32(received.payload.data()), 12u);
    EXPECT_EQ(bytes_to_uint16(received.payload.data() + 4), 3u);
    EXPECT_EQ(bytes_to_uint16(received.payload.data() + 6), 0x2003u);
    // The id is 0 whatever the request carried; the tests send 77, 5 and 9.
    EXPECT_EQ(bytes_to_uint32(received.payload.data() + 8), 0u);
}

// Reads the next message, so anything the service sent earlier and the test left unread makes it
// fail. A failed ASSERT leaves just this function, and the calling test goes on.
void ExpectRelayAcknowledged(int fd) {
    Received received;
    ASSERT_TRUE(qtest::ReadMessage(fd, received, 5s));
    EXPECT_EQ(received.type, 0x0F);
    EXPECT_EQ(received.payload, Bytes({0}));
}

// A well-formed message to embed in relays. Its payload starts with its own length, 5, which
// counts those four length bytes and the one after them.
const Bytes kViewerControl = qtest::Message(0x0C, {5, 0, 0, 0, 0x42});

TEST_F(Service, WithoutArgumentLogsToStandardOutput) {
    Start();
    // A connection shows that the service is past its wait for dnsmasq, so the log can be checked.
    ASSERT_GE(Connect(), 0);
    ASSERT_TRUE(mProcess->WaitForOutput("INFO   : ", 5s)) << mProcess->output();
    const std::string output = mProcess->output();
    // rfind with position 0 matches at the very start or not at all. The count includes the
    // program's name, hence 1 without arguments.
    EXPECT_EQ(output.rfind("number of args: 1\n", 0), 0u) << output;
    EXPECT_NE(output.find("dnsmasq is running"), std::string::npos) << output;
    EXPECT_FALSE(std::filesystem::exists(mRoot.path() + "/var/log/KorvalentLog"));
}

TEST_F(Service, OpensNoPortUntilDnsmasqRuns) {
    SetDnsmasqPid("");
    Start();
    std::this_thread::sleep_for(4s);  // more than one probe interval
    EXPECT_LT(qtest::ConnectLoopback(mMasterPort), 0) << "listening before dnsmasq runs";
    // Without this check a service that had exited would also pass as one that opens no port.
    EXPECT_TRUE(mProcess->Running());
    SetDnsmasqPid("1234\n");
    EXPECT_GE(Connect(), 0) << mProcess->output();
}

TEST_F(Service, LogsToTheLogFileUnderTheRootAndRetriesUntilItOpens) {
    // The fresh root has no var/log yet, so the log file cannot be opened until the test creates
    // the directory.
    Start({"a"});
    ASSERT_TRUE(mProcess->WaitForOutput("with mode 'a'", 5s)) << mProcess->output();
    std::this_thread::sleep_for(1s);
    EXPECT_LT(qtest::ConnectLoopback(mMasterPort), 0) << "listening although the log did not open";

    std::filesystem::create_directories(mRoot.path() + "/var/log");
    ASSERT_GE(Connect(), 0) << mProcess->output();
    const std::string logPath = mRoot.path() + "/var/log/KorvalentLog";
    // Polled because the line may reach the file a little after the port opens.
    EXPECT_TRUE(qtest::WaitUntil(
        [&] { return qtest::ReadFile(logPath).find("dnsmasq is running") != std::string::npos; }, 5s));
    EXPECT_EQ(mProcess->output().rfind("number of args: 2\n", 0), 0u);
}

TEST_F(Service, ANewMasterConnectionReplacesTheOldOne) {
    Start();
    int first = Connect();
    ASSERT_GE(first, 0);
    // The answer proves that the first connection was being served, so its closing below can be
    // put down to the second one.
    ASSERT_TRUE(qtest::WriteAll(first, qtest::Message(0x0F, RelayPayload(0xA0, {}, kViewerControl))));
    ExpectRelayAcknowledged(first);

    int second = Connect();
    ASSERT_GE(second, 0);
    EXPECT_TRUE(qtest::PeerClosedWithin(first, 5s)) << "the first master is shut down";

    ASSERT_TRUE(qtest::WriteAll(second, qtest::Message(0x0A, CommandContainer(77))));
    Received received;
    ASSERT_TRUE(qtest::ReadMessage(second, received, 5s));
    ExpectSessionNotOpen(received);
}

TEST_F(Service, UnknownTypesAndSubCodesGetNoAnswer) {
    Start();
    int master = Connect();
    ASSERT_GE(master, 0);
    ASSERT_TRUE(qtest::WriteAll(master, qtest::Message(0x42, {1, 2, 3})));
    ASSERT_TRUE(qtest::WriteAll(master, qtest::Message(0x00, {})));
    ASSERT_TRUE(qtest::WriteAll(master, qtest::Message(0x0F, RelayPayload(0xB7, {}, kViewerControl))));
    // One silent period covers the three messages above.
    EXPECT_TRUE(qtest::NothingArrivesWithin(master, 500ms));
    // The connection is still served: the next relay is answered, and it is
    // the first thing that arrives.
    ASSERT_TRUE(qtest::WriteAll(master, qtest::Message(0x0F, RelayPayload(0xA0, {7, 7, 7}, kViewerControl))));
    ExpectRelayAcknowledged(master);
}

TEST_F(Service, RelaysWhoseLengthsDoNotFitAreDropped) {
    Start();
    int master = Connect();
    ASSERT_GE(master, 0);

    // Each of these payloads breaks one length and keeps the outer message's length right, so the
    // service can still find where the next message begins.
    Bytes extraTooLong = RelayPayload(0xA0, {1, 2}, kViewerControl);
    uint32_to_bytes(1000, extraTooLong.data() + 6);
    Bytes extraHuge = RelayPayload(0xA1, {}, kViewerControl);
    // In 32 bits, 0xFFFFFFF8 plus the 10 header bytes wraps to 2, so a bounds check that adds
    // without widening would let this length pass.
    uint32_to_bytes(0xFFFFFFF8u, extraHuge.data() + 6);
    Bytes embeddedTooLong = RelayPayload(0xA1, {}, qtest::Message(0x0A, CommandContainer(1)));
    // The embedded message has 17 bytes, 5 of header and 12 of container, and claims one more.
    uint32_to_bytes(18, embeddedTooLong.data() + 10);
    Bytes embeddedTooShort = RelayPayload(0xA0, {}, kViewerControl);
    // 4 is less than the five bytes of the message header itself.
    uint32_to_bytes(4, embeddedTooShort.data() + 10);
    const Bytes cases[] = {
        {0x11, 0x22, 0x33, 0x44, 0xA0},      // shorter than the relay header
        RelayPayload(0xA0, {1, 2, 3}, {}),   // no room for an embedded header
        extraTooLong, extraHuge, embeddedTooLong, embeddedTooShort,
    };
    for (const Bytes &payload : cases) ASSERT_TRUE(qtest::WriteAll(master, qtest::Message(0x0F, payload)));
    EXPECT_TRUE(qtest::NothingArrivesWithin(master, 500ms));

    ASSERT_TRUE(qtest::WriteAll(master, qtest::Message(0x0F, RelayPayload(0xA0, {}, kViewerControl))));
    ExpectRelayAcknowledged(master);
}

TEST_F(Service, RequestsForTheCameraAreAnsweredAsNotOpenWithoutACamera) {
    Start();
    int master = Connect();
    ASSERT_GE(master, 0);
    Bytes embedded = qtest::Message(0x0A, CommandContainer(9));
    const Bytes messages[] = {
        qtest::Message(0x0A, CommandContainer(5)),
        qtest::Message(0x0F, RelayPayload(0xA1, {}, embedded)),
        qtest::Message(0x0F, RelayPayload(0xA1, {1, 2, 3, 4}, embedded)),
    };
    // Each reply is read before the next request goes out, so it belongs to that request. Relayed
    // requests are answered with type 0x0A too, not with the relay's 0x0F.
    for (const Bytes &message : messages) {
        ASSERT_TRUE(qtest::WriteAll(master, message));
        Received received;
        ASSERT_TRUE(qtest::ReadMessage(master, received, 5s));
        ExpectSessionNotOpen(received);
    }
}

TEST_F(Service, CaptureProgramUploadIsAnsweredWithAStatusByte) {
    Start();
    int master = Connect();
    ASSERT_GE(master, 0);
    // Header only: length 11, type 0x20, repeat 0, delay 1 (so that its
    // out-of-band report comes after the replies), interval 0.
    const Bytes program = {11, 0, 0, 0, 0x20, 0, 0, 1, 0, 0, 0};
    const struct {
        Bytes payload;
        uint8_t status;
    } cases[] = {
        {program, 0x20},          // accepted: the status is its type
        {{3, 0, 0, 0, 0x20}, 1},  // shorter than a header: failed, no type
    };
    for (const auto &c : cases) {
        ASSERT_TRUE(qtest::WriteAll(master, qtest::Message(0x0D, c.payload)));
        Received received;
        ASSERT_TRUE(qtest::ReadMessage(master, received, 5s));
        EXPECT_EQ(received.type, 0x0C);
        // The reply starts with its own length, 6, then names the message type it answers, 0x0D,
        // and ends with the status.
        EXPECT_EQ(received.payload, Bytes({6, 0, 0, 0, 0x0D, c.status}));
    }
}

TEST_F(Service, AnAbsurdLengthClosesTheConnectionAndTheServiceGoesOn) {
    Start();
    int master = Connect();
    ASSERT_GE(master, 0);
    // The length reads 0xFFFFFFF0, almost 4 GiB, and no payload follows, so the service has to
    // close the connection on the header alone.
    const Bytes header = {0xF0, 0xFF, 0xFF, 0xFF, 0x0C};
    ASSERT_TRUE(qtest::WriteAll(master, header));
    EXPECT_TRUE(qtest::PeerClosedWithin(master, 5s));

    int next = Connect();
    ASSERT_GE(next, 0);
    ASSERT_TRUE(qtest::WriteAll(next, qtest::Message(0x0F, RelayPayload(0xA0, {}, kViewerControl))));
    ExpectRelayAcknowledged(next);
    EXPECT_TRUE(mProcess->Running());
}

}  // namespace
