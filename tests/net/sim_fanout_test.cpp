// Copies to viewers with an emulated camera (quorvex-sim): viewers that read
// slowly or not at all hold up neither the camera nor the master, a viewer
// behind on live view gets the newest frame, whole, once it reads again, and
// viewers that stall on data that must reach them whole are all given up on
// one clock.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "net/BridgeFixture.h"
#include "net/NetTestSupport.h"
#include "support/TestSupport.h"
#include "transport/ByteOrder.h"

namespace {

using namespace std::chrono_literals;
using nettest::RelayPayload;
using qtest::Bytes;
using qtest::PtpCommand;
using qtest::Received;
using qtest::SlowReader;
using Clock = std::chrono::steady_clock;

constexpr uint16_t kOpGetObject = 0x1009;
constexpr uint16_t kOpEosViewFinder = 0x9153;
constexpr uint32_t kEosFrameParameter = 0x100000;
constexpr uint8_t kRelayNow = 0xA1;
constexpr size_t kFast = 1000u * 1000u * 1000u;

// The canon-5d2 body's YUV frames: 640 x 425 pixels behind a 28-byte header.
constexpr size_t kFrameBytes = 28 + 2 * 640 * 425;
// Where a frame container carries the body's frame counter (the luma of the
// first pixel: 16 * row + column + counter, row and column 0).
constexpr size_t kFrameCounterOffset = 12 + 28 + 1;

bool IsResponse(const Received &message) {
    return message.payload.size() == 12 && bytes_to_uint16(message.payload.data() + 4) == 3;
}

class Fanout : public nettest::Bridge {
protected:
    void Launch(const std::string &camera) {
        Start(qtest::BinaryPath("quorvex-sim"), {"--camera", camera});
        mMaster = Master();
        ASSERT_GE(mMaster, 0);
        ASSERT_TRUE(qtest::WaitUntil([&] {
            auto reply = Request(mMaster, 0x10);
            return reply && *reply == Bytes({1});
        }, 10s)) << "no camera session\n" << mProcess->output();
        AllowViewers(mMaster);
    }

    // A listed viewer on a small receive window that will read nothing
    // until the test says so.
    int StalledViewer() {
        int fd = -1;
        qtest::WaitUntil([&] { return (fd = qtest::ConnectSmallWindow(mViewerPort)) >= 0; }, 8s);
        EXPECT_GE(fd, 0);
        if (fd < 0) return -1;
        mSockets.push_back(fd);
        EXPECT_TRUE(Ping(fd));
        return fd;
    }

    // A relay-now of one command shared with the viewers; the master's
    // answer up to its response. Returns the data phase's bytes (the
    // payloads of the answer's pieces before the response).
    Bytes SharedExchange(uint16_t operation, uint32_t id, const std::vector<uint32_t> &params,
                         std::chrono::milliseconds limit = 30s) {
        const Bytes relay = RelayPayload(kRelayNow, {}, qtest::Message(0x0A, PtpCommand(operation, id, params)));
        EXPECT_TRUE(qtest::WriteAll(mMaster, qtest::Message(0x0F, relay)));
        Bytes data;
        for (;;) {
            Received message;
            if (!qtest::ReadMessage(mMaster, message, limit)) {
                ADD_FAILURE() << "the master's exchange " << id << " did not complete\n" << mProcess->output();
                return data;
            }
            if (IsResponse(message)) {
                EXPECT_EQ(bytes_to_uint16(message.payload.data() + 6), 0x2001);
                return data;
            }
            data.insert(data.end(), message.payload.begin(), message.payload.end());
        }
    }

    std::string SimCommand(const std::string &line, const std::string &answerPrefix) {
        return qtest::AskChild(*mProcess, line, answerPrefix);
    }

    int mMaster = -1;
};

// A viewer whose socket is full (it reads nothing) while the master fetches
// 200 live-view frames: no fetch waits for it, it is not dropped, and once
// it reads it gets whole frame copies, each newer than the one before, the
// last of them the master's last frame, having skipped those it had no
// room for.
TEST_F(Fanout, AViewerThatReadsNothingHoldsNoFrameFetchAndThenGetsTheNewestFrame) {
    ASSERT_NO_FATAL_FAILURE(Launch("canon-5d2"));
    const int stalled = StalledViewer();
    ASSERT_GE(stalled, 0);

    constexpr int kFrames = 200;
    Bytes last;
    for (uint32_t id = 1; id <= kFrames; ++id) {
        last = SharedExchange(kOpEosViewFinder, id, {kEosFrameParameter}, 5s);
        ASSERT_EQ(last.size(), 12 + kFrameBytes) << "frame " << id;
        ASSERT_EQ(last[kFrameCounterOffset], static_cast<uint8_t>(id - 1)) << "frame " << id;
    }

    std::vector<SlowReader::Message> copies;
    {
        SlowReader reader(stalled, kFast, true);
        ASSERT_TRUE(qtest::WaitUntil([&] {
            std::vector<SlowReader::Message> got = reader.Messages();
            return reader.Closed() || (!got.empty() && got.back().payload == last);
        }, 10s)) << "the newest frame never reached the viewer\n" << mProcess->output();
        ASSERT_FALSE(reader.Closed()) << "the viewer was dropped\n" << mProcess->output();
        copies = reader.Messages();
        EXPECT_EQ(reader.PartialBytes(), 0u);
        EXPECT_LT(copies.size(), static_cast<size_t>(kFrames)) << "a viewer with no room skips frames";
        int previous = -1;
        for (size_t i = 0; i < copies.size(); ++i) {
            ASSERT_EQ(copies[i].type, 0xFA) << i;
            ASSERT_EQ(copies[i].size, 12 + kFrameBytes) << i;
            const int counter = copies[i].payload[kFrameCounterOffset];
            EXPECT_GT(counter, previous) << "copy " << i << " is older than the one before it";
            previous = counter;
        }
    }
    // The connection is still usable.
    EXPECT_TRUE(Ping(stalled));
}

// Five viewers that read nothing while the master downloads 12 MB shared
// with them: they hold the download for one window, not one each, and are
// all dropped at its end; the master's download arrives whole.
TEST_F(Fanout, StalledViewersCostTheSharedDownloadOneWindowAndAreDroppedTogether) {
    ASSERT_NO_FATAL_FAILURE(Launch("canon"));
    const std::string line = SimCommand("generate big.jpg " + std::to_string(12000000 - 12), "object ");
    ASSERT_FALSE(line.empty()) << mProcess->output();
    const uint32_t handle = static_cast<uint32_t>(atoi(line.c_str() + 7));

    auto start = Clock::now();
    const Bytes alone = SharedExchange(kOpGetObject, 1, {handle});
    ASSERT_EQ(alone.size(), 12000000u);
    const auto aloneTook = Clock::now() - start;

    std::vector<int> stalled;
    for (int i = 0; i < 5; ++i) stalled.push_back(StalledViewer());
    for (int fd : stalled) ASSERT_GE(fd, 0);
    start = Clock::now();
    // Read in parts while the viewers are there, the rest in one go once
    // they are dropped: the master gets the same bytes either way.
    const Bytes shared = SharedExchange(kOpGetObject, 2, {handle});
    ASSERT_EQ(shared.size(), 12000000u);
    EXPECT_TRUE(std::equal(shared.begin() + 12, shared.end(), alone.begin() + 12));
    EXPECT_NE(mProcess->output().find("bytes of the download come in one go"), std::string::npos);
    const auto withStalled = Clock::now() - start;
    // One viewer dropped after another would take five 10 s windows.
    EXPECT_LT(withStalled, aloneTook + 15s) << "the stalled viewers were waited for one by one\n" << mProcess->output();
    for (int fd : stalled) {
        SlowReader drain(fd, kFast);
        EXPECT_TRUE(drain.WaitUntilClosed(3s)) << "a stalled viewer was not dropped";
        EXPECT_EQ(drain.MessageCount(), 0u) << "the copy it had begun ends with the connection, never torn";
    }
}

// While the master's shared download waits for two stalled viewers, a third
// viewer's own small request still reaches the camera and is answered on
// its connection at once: the download lets go of the camera between its
// parts, and the viewer's answer goes out after the piece it is receiving,
// not after the whole download. The master gets the same bytes as without
// viewers, and no answer meant for anyone else.
TEST_F(Fanout, AViewersRequestIsAnsweredWhileTheSharedDownloadWaitsForStalledViewers) {
    ASSERT_NO_FATAL_FAILURE(Launch("canon"));
    const std::string line = SimCommand("generate big.jpg " + std::to_string(12000000 - 12), "object ");
    ASSERT_FALSE(line.empty()) << mProcess->output();
    const uint32_t handle = static_cast<uint32_t>(atoi(line.c_str() + 7));
    const Bytes alone = SharedExchange(kOpGetObject, 1, {handle});
    ASSERT_EQ(alone.size(), 12000000u);

    const int stalledA = StalledViewer(), stalledB = StalledViewer();
    const int asking = Viewer();
    ASSERT_GE(stalledA, 0);
    ASSERT_GE(stalledB, 0);
    ASSERT_GE(asking, 0);
    Bytes shared;
    std::thread download([&] { shared = SharedExchange(kOpGetObject, 2, {handle}); });
    std::this_thread::sleep_for(1s);  // the stalled viewers hold the download by now

    const auto asked = Clock::now();
    ASSERT_TRUE(qtest::WriteAll(asking, qtest::Message(0x0A, PtpCommand(0x1001, 77))));
    bool answered = false;
    size_t dataBytes = 0;
    while (!answered) {
        Received message;
        if (!qtest::ReadMessage(asking, message, 20s)) break;
        if (message.type != 0x0A) continue;  // the download's copies
        if (IsResponse(message)) {
            EXPECT_EQ(bytes_to_uint16(message.payload.data() + 6), 0x2001);
            EXPECT_EQ(bytes_to_uint32(message.payload.data() + 8), 77u);
            answered = true;
        } else {
            dataBytes += message.payload.size();
        }
    }
    const auto took = Clock::now() - asked;
    download.join();
    ASSERT_TRUE(answered) << "the viewer's request got no answer\n" << mProcess->output();
    EXPECT_GT(dataBytes, 12u) << "the DeviceInfo came without its data";
    EXPECT_LT(took, 3s) << "the viewer's request waited for the stalled viewers";
    ASSERT_EQ(shared.size(), alone.size());
    EXPECT_EQ(bytes_to_uint32(shared.data()), 12000000u);
    EXPECT_EQ(bytes_to_uint32(shared.data() + 8), 2u) << "the data phase carries the request's transaction id";
    EXPECT_TRUE(std::equal(shared.begin() + 4, shared.begin() + 8, alone.begin() + 4));
    EXPECT_TRUE(std::equal(shared.begin() + 12, shared.end(), alone.begin() + 12))
        << "the download read in parts differs from the plain one";
}

}  // namespace
