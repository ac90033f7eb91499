// Peers on slow or stalled links, with an emulated camera (quorvex-sim):
// slow readers are waited on while they make progress, a stalled master and
// a viewer that can't keep up are cut off -- always by ending the
// connection, never by leaving a message cut short on an open one -- and
// nobody else waits on them for long.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "net/BridgeFixture.h"
#include "net/NetTestSupport.h"
#include "support/TestSupport.h"
#include "transport/ByteOrder.h"

namespace {

using namespace std::chrono_literals;
using nettest::ControlPayload;
using nettest::RelayPayload;
using qtest::Bytes;
using qtest::PtpCommand;
using qtest::Received;
using qtest::SlowReader;
using Clock = std::chrono::steady_clock;

constexpr uint16_t kOpGetDeviceInfo = 0x1001;
constexpr uint16_t kOpGetObject = 0x1009;
constexpr size_t kFast = 1000u * 1000u * 1000u;  // bytes per second: as fast as loopback goes
constexpr size_t kSlow = 100u * 1000u;            // a weak 2.4 GHz link
// An object whose data container is 12,000,000 bytes: pieces of 5,120,000,
// 5,120,000 and 1,760,000 bytes.
constexpr uint32_t kBigObject = 12000000 - 12;

uint16_t ContainerType(const Bytes &piece) { return piece.size() >= 6 ? bytes_to_uint16(piece.data() + 4) : 0; }

// True when the messages hold a whole answer ending in a response container.
bool EndsWithResponse(const std::vector<SlowReader::Message> &messages) {
    return !messages.empty() && messages.back().type == 0x0A && messages.back().size == 12 &&
           ContainerType(messages.back().payload) == 3;
}

class SlowPeers : public nettest::Bridge {
protected:
    void Launch(const std::vector<std::string> &extraArgs = {}) {
        std::vector<std::string> args = {"--camera", "canon"};
        args.insert(args.end(), extraArgs.begin(), extraArgs.end());
        Start(qtest::BinaryPath("quorvex-sim"), args);
        mMaster = Master();
        ASSERT_GE(mMaster, 0);
        ASSERT_TRUE(qtest::WaitUntil([&] {
            auto reply = Request(mMaster, 0x10);
            return reply && *reply == Bytes({1});
        }, 10s)) << "no camera session\n" << mProcess->output();
    }

    std::string SimCommand(const std::string &line, const std::string &answerPrefix) {
        return qtest::AskChild(*mProcess, line, answerPrefix);
    }

    uint32_t Generate(uint32_t size) {
        std::string line = SimCommand("generate big.jpg " + std::to_string(size), "object ");
        EXPECT_FALSE(line.empty()) << mProcess->output();
        return line.empty() ? 0 : static_cast<uint32_t>(atoi(line.c_str() + 7));
    }

    // A connection with a small receive window, closed at the end.
    int SmallWindow(int port) {
        int fd = qtest::ConnectSmallWindow(port);
        if (fd >= 0) mSockets.push_back(fd);
        return fd;
    }

    // A viewer on a small window that the service has taken in.
    int SlowViewer() {
        int fd = -1;
        qtest::WaitUntil([&] { return (fd = qtest::ConnectSmallWindow(mViewerPort)) >= 0; }, 8s);
        EXPECT_GE(fd, 0);
        if (fd < 0) return -1;
        mSockets.push_back(fd);
        EXPECT_TRUE(Ping(fd));
        return fd;
    }

    int Count(uint16_t code) { return qtest::OperationCount(*mProcess, code); }

    int mMaster = -1;
};

// A master reading slowly is waited on for as long as it takes bytes: its
// answer takes longer than a viewer would be given for a piece, yet the
// object arrives whole and byte for byte, on a connection that stays usable.
TEST_F(SlowPeers, ASlowMasterGetsALargeObjectWholeAndKeepsItsConnection) {
    qtest::TempDir card;
    Bytes content(1500000);
    std::mt19937 random(7);
    for (auto &byte : content) byte = static_cast<uint8_t>(random());
    qtest::WriteFile(card.file("IMG_0001.JPG"), std::string(content.begin(), content.end()));
    ASSERT_NO_FATAL_FAILURE(Launch({"--card", card.path()}));

    int master = SmallWindow(mMasterPort);
    ASSERT_GE(master, 0);
    SlowReader reader(master, kSlow, true);
    ASSERT_TRUE(qtest::WriteAll(master, qtest::Message(0x0A, PtpCommand(kOpGetObject, 31, {1}))));
    // One piece and the response.
    ASSERT_TRUE(qtest::WaitUntil([&] { return reader.MessageCount() >= 2 || reader.Closed(); }, 40s));
    ASSERT_FALSE(reader.Closed()) << "the slow master was cut off";
    std::vector<SlowReader::Message> answer = reader.Messages();
    ASSERT_TRUE(EndsWithResponse(answer));
    EXPECT_EQ(bytes_to_uint16(answer.back().payload.data() + 6), 0x2001);
    Bytes data;
    for (size_t i = 0; i + 1 < answer.size(); ++i) {
        EXPECT_EQ(answer[i].type, i == 0 ? 0x0A : 0x0B);
        data.insert(data.end(), answer[i].payload.begin(), answer[i].payload.end());
    }
    ASSERT_EQ(data.size(), content.size() + 12);
    EXPECT_TRUE(std::equal(content.begin(), content.end(), data.begin() + 12)) << "the object arrived changed";

    reader.SetRate(kFast);
    ASSERT_TRUE(qtest::WriteAll(master, qtest::Message(0x0A, PtpCommand(kOpGetDeviceInfo, 32))));
    ASSERT_TRUE(reader.WaitForMessages(answer.size() + 2, 5s)) << "the connection is no longer usable";
}

// A master that stops reading in the middle of an object is given up by
// ending its connection (it never gets anything more), and a new master is
// served at once.
TEST_F(SlowPeers, AMasterThatStopsReadingIsClosedAndTheNextMasterIsServed) {
    ASSERT_NO_FATAL_FAILURE(Launch());
    uint32_t handle = Generate(kBigObject);
    int master = SmallWindow(mMasterPort);
    ASSERT_GE(master, 0);
    SlowReader reader(master, kSlow);
    ASSERT_TRUE(qtest::WriteAll(master, qtest::Message(0x0A, PtpCommand(kOpGetObject, 5, {handle}))));
    ASSERT_TRUE(qtest::WaitUntil([&] { return reader.BytesRead() >= 200000; }, 5s));
    reader.SetRate(0);
    const auto stopped = Clock::now();
    std::this_thread::sleep_for(13s);
    reader.SetRate(kFast);
    ASSERT_TRUE(reader.WaitUntilClosed(3s)) << "the stalled master's connection stayed open";
    EXPECT_TRUE(reader.Messages().empty()) << "a whole message arrived after the stall";
    EXPECT_GT(reader.PartialBytes(), 0u) << "the message that stalled is cut off by the end of the connection";
    EXPECT_LT(reader.BytesRead(), size_t{kBigObject});
    EXPECT_LT(Clock::now() - stopped, 17s);

    int next = Master();
    ASSERT_GE(next, 0);
    qtest::PtpAnswer answer = qtest::PtpExchange(next, PtpCommand(kOpGetDeviceInfo, 6), 5s);
    ASSERT_TRUE(answer.complete);
    EXPECT_EQ(answer.ResponseCode(), 0x2001);
}

// One viewer on a bad link, asking for copies beside a fast one: the
// master's relay-now download is held up by at most one piece deadline,
// the slow viewer is dropped and the fast one still gets every copy.
TEST_F(SlowPeers, ASlowViewerIsDroppedWhileTheMasterAndAFastViewerGetEverything) {
    ASSERT_NO_FATAL_FAILURE(Launch());
    uint32_t handle = Generate(kBigObject);
    AllowViewers(mMaster);

    auto download = [&](uint32_t id) {
        const Bytes relay = RelayPayload(0xA1, {}, qtest::Message(0x0A, PtpCommand(kOpGetObject, id, {handle})));
        const auto start = Clock::now();
        EXPECT_TRUE(qtest::WriteAll(mMaster, qtest::Message(0x0F, relay)));
        uint64_t bytes = 0;
        for (;;) {
            Received message;
            if (!qtest::ReadMessage(mMaster, message, 30s)) {
                ADD_FAILURE() << "the master's download did not complete";
                break;
            }
            if (message.payload.size() == 12 && ContainerType(message.payload) == 3) break;
            bytes += message.payload.size();
        }
        EXPECT_EQ(bytes, kBigObject + 12);
        return Clock::now() - start;
    };
    const auto alone = download(1);

    int slow = SlowViewer();
    int fast = Viewer();
    ASSERT_GE(slow, 0);
    ASSERT_GE(fast, 0);
    SlowReader slowReader(slow, kSlow);
    SlowReader fastReader(fast, kFast);
    const auto withViewers = download(2);

    EXPECT_LT(withViewers, alone + 12s) << "the slow viewer held the master up";
    EXPECT_TRUE(slowReader.WaitUntilClosed(3s)) << "the slow viewer was not dropped";
    // The copies make up the one data container: a first piece, then
    // further ones (with viewers connected the bridge reads the object in
    // parts, so the pieces are those parts), each within the piece limit.
    size_t copied = 0;
    std::vector<SlowReader::Message> copies;
    for (const auto until = Clock::now() + 5s; copied < kBigObject + 12 && Clock::now() < until;) {
        std::this_thread::sleep_for(50ms);
        copies = fastReader.Messages();
        copied = 0;
        for (const SlowReader::Message &copy : copies) copied += copy.size;
    }
    ASSERT_EQ(copied, kBigObject + 12);
    for (size_t i = 0; i < copies.size(); ++i) {
        EXPECT_EQ(copies[i].type, i == 0 ? 0xFA : 0xFB) << i;
        EXPECT_LE(copies[i].size, 5120000u) << i;
    }
    EXPECT_FALSE(fastReader.Closed());
}

// A viewer downloading its own object too slowly is dropped after one piece
// deadline, which frees the camera for the master.
TEST_F(SlowPeers, AViewerTooSlowForItsOwnDownloadIsDroppedAndTheMasterIsServed) {
    ASSERT_NO_FATAL_FAILURE(Launch());
    uint32_t handle = Generate(kBigObject);
    AllowViewers(mMaster);
    int viewer = SlowViewer();
    ASSERT_GE(viewer, 0);
    SlowReader reader(viewer, kSlow);
    const auto start = Clock::now();
    ASSERT_TRUE(qtest::WriteAll(viewer, qtest::Message(0x0A, PtpCommand(kOpGetObject, 8, {handle}))));
    // The piece's deadline is 10 s from its first byte; reading the piece
    // from the camera comes before that and takes seconds on a loaded
    // sanitizer build. Sending the piece whole at this rate would take 51 s,
    // so 30 s still tells a dropped viewer from one that was waited for.
    ASSERT_TRUE(reader.WaitUntilClosed(35s)) << "the slow viewer kept the camera";
    EXPECT_LT(reader.ClosedAt() - start, 30s);
    EXPECT_TRUE(reader.Messages().empty()) << "a 5,120,000-byte piece can't reach a viewer at 100 KB/s in time";

    qtest::PtpAnswer answer = qtest::PtpExchange(mMaster, PtpCommand(kOpGetDeviceInfo, 9), 10s);
    ASSERT_TRUE(answer.complete);
    EXPECT_EQ(answer.ResponseCode(), 0x2001) << "the master got a made-up answer";
    EXPECT_EQ(answer.messages.size(), 2u);
}

// A control request read from a master that has since been replaced is
// answered on its own (closed) connection, never on the new master's.
TEST_F(SlowPeers, AControlReplyGoesToTheConnectionTheRequestCameOn) {
    ASSERT_NO_FATAL_FAILURE(Launch());
    // The camera holds its next answer back, so the old master's reader is
    // still busy when the takeover happens; the control request waits
    // behind the PTP request in its connection.
    SimCommand("delay 3000 1", "delay ");
    Bytes requests = qtest::Message(0x0A, PtpCommand(kOpGetDeviceInfo, 3));
    Bytes version = qtest::Message(0x0C, ControlPayload(0x30, {}));
    requests.insert(requests.end(), version.begin(), version.end());
    ASSERT_TRUE(qtest::WriteAll(mMaster, requests));
    std::this_thread::sleep_for(300ms);
    int next = Master();
    ASSERT_GE(next, 0);
    EXPECT_TRUE(qtest::NothingArrivesWithin(next, 5s)) << "the new master got the old master's reply";
    auto reply = Request(next, 0x30);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, Bytes({3}));
}

// A capture program whose PTP step times out on the transport lock while a
// viewer's download holds the camera: the link is closed only once that
// download is over, so the viewer gets its whole answer, and the closing
// is race-free (the ThreadSanitizer build reports nothing).
TEST_F(SlowPeers, AStepTimingOutOnTheLockClosesTheLinkOnlyAfterTheTransferInFlight) {
    ASSERT_NO_FATAL_FAILURE(Launch());
    uint32_t handle = Generate(7000000);
    AllowViewers(mMaster);
    int viewer = Viewer();
    ASSERT_GE(viewer, 0);
    SlowReader reader(viewer, kFast, true);
    // Right after a keep-alive, so the camera holds back the viewer's answer
    // (9 s, longer than a step waits for the lock) and not the next one's.
    const int keepAlives = Count(0x911D);
    ASSERT_TRUE(qtest::WaitUntil([&] { return Count(0x911D) > keepAlives; }, 8s));
    SimCommand("delay 9000 1", "delay ");
    ASSERT_TRUE(qtest::WriteAll(viewer, qtest::Message(0x0A, PtpCommand(kOpGetObject, 12, {handle}))));
    std::this_thread::sleep_for(300ms);

    Bytes step = {0, 0, 0, 0, 10};
    Bytes command = PtpCommand(0x1004, 0);  // GetStorageIDs
    step.insert(step.end(), command.begin(), command.end());
    uint32_to_bytes(static_cast<uint32_t>(step.size()), step.data());
    Bytes program = {0, 0, 0, 0, 0x20, 0, 0, 0, 0, 0, 0};
    program.insert(program.end(), step.begin(), step.end());
    uint32_to_bytes(static_cast<uint32_t>(program.size()), program.data());
    ASSERT_TRUE(qtest::WriteAll(mMaster, qtest::Message(0x0D, program)));

    int status = -1;
    const auto end = Clock::now() + 20s;
    while (status < 0 && Clock::now() < end) {
        Received message;
        if (!qtest::ReadMessage(mMaster, message, 1s)) continue;
        if (message.type == 0xFC && message.payload.size() == 6) status = message.payload[5];
    }
    EXPECT_EQ(status, 0x21) << "the step should fail on the lock";
    ASSERT_TRUE(qtest::WaitUntil([&] { return reader.MessageCount() >= 3 || reader.Closed(); }, 15s));
    std::vector<SlowReader::Message> answer = reader.Messages();
    ASSERT_TRUE(EndsWithResponse(answer)) << "the viewer's download was cut by the link closing";
    EXPECT_EQ(bytes_to_uint16(answer.back().payload.data() + 6), 0x2001);
    ASSERT_EQ(answer.size(), 3u);
    EXPECT_EQ(answer[0].size + answer[1].size, 7000000u + 12);

    // The supervisor opens a new session.
    EXPECT_TRUE(qtest::WaitUntil([&] {
        auto reply = Request(mMaster, 0x10, {}, 2s);
        return reply && *reply == Bytes({1});
    }, 15s));
}

}  // namespace
