// Programs built by the library run on the bridge: quorvex-sim with an
// emulated body, reached through the host transport as an app reaches it.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "BridgeSession.h"
#include "camera/generic/GenericInternal.h"
#include "quorvex/PtpExposure.h"
#include "quorvex/PtpGenericInterface.h"
#include "quorvex/PtpHostTransport.h"
#include "support/TestSupport.h"
#include "transport/ByteOrder.h"

namespace {

using namespace std::chrono_literals;
using qtest::Bytes;

// Each test has the library build a capture program, uploads it to a simulator process and waits
// for the notice that the program has ended. A message callback collects end notices and feedback
// in a shared record, and both the callback and the tests lock its mutex to touch it. Counting the
// camera's objects before and after shows how many pictures the program took. The link must be up
// and DeviceInfo read before a program is built, because the builders choose operations by maker
// and by what the body lists.
constexpr uint16_t kOpEosRemoteRelease = 0x910F;
constexpr int kResponseOk = 0x2001;

// outOfBand gets the program type from each end notice. feedback and feedbackTimes grow together
// under one lock, so the same index in both belongs to the same message.
struct Seen {
    std::mutex mutex;
    std::vector<uint8_t> outOfBand;
    std::vector<Bytes> feedback;
    std::vector<std::chrono::steady_clock::time_point> feedbackTimes;
};

class ProgramsOnTheBridge : public ::testing::Test {
protected:
    void TearDown() override {
        // The session's records hang off the packed table, where the leak
        // checker can't see them: release them.
        Generic_ClearProperties();
        PtpHostTransport_Disconnect();
        // The callback's context points at mSeen, a member of this fixture, so it has to be
        // removed before the fixture goes away.
        PtpHostTransport_SetMessageCallback(nullptr, nullptr);
    }

    // A failed ASSERT only leaves this method, which is why the tests check HasFatalFailure right
    // after calling it.
    void Start(const char *camera) {
        mBridge = std::make_unique<qtest::ChildProcess>(
            qtest::BinaryPath("quorvex-sim"), std::vector<std::string>{"--camera", camera, "--card", mCard.path()},
            std::map<std::string, std::string>{{"QUORVEX_ROOT", mRoot.path()},
                                               {"QUORVEX_MASTER_PORT", std::to_string(mPort)},
                                               {"QUORVEX_VIEWER_PORT", std::to_string(qtest::FreePort())}},
            mRoot.file("bridge-output"));
        ASSERT_TRUE(mBridge->WaitForOutput("listening for the master", 30s)) << mBridge->output();
        // Installed before connecting, so no message of the new link is missed. The lambda
        // captures nothing, so the record reaches it through the context pointer.
        PtpHostTransport_SetMessageCallback(
            [](uint8_t type, const uint8_t *payload, uint32_t length, void *context) {
                auto *s = static_cast<Seen *>(context);
                std::lock_guard<std::mutex> lock(s->mutex);
                // An end notice is recognised by its type, its length of 6 and the byte 0x0D at
                // offset 4; the program type follows at offset 5.
                if (type == 0xFC && length == 6 && payload[4] == 0x0D) s->outOfBand.push_back(payload[5]);
                if (type == 0xF7) {
                    s->feedback.emplace_back(payload, payload + length);
                    s->feedbackTimes.push_back(std::chrono::steady_clock::now());
                }
            },
            &mSeen);
        ASSERT_NO_FATAL_FAILURE(camera_test::ConnectLibraryToBridge(mPort));
        // The library learns the maker and the operations from DeviceInfo.
        ASSERT_GT(PtpGenericInterface_GetCameraManufacturer(), 0);
    }

    uint32_t Objects() {
        uint32_t *handles = nullptr;
        // Starts at 0, so a failed call counts as no objects. The handle array belongs to the
        // caller and is freed even though only the count is used.
        uint32_t count = 0;
        EXPECT_EQ(PtpGenericInterface_GetObjectHandles(0xFFFFFFFF, 0, 0, &handles, &count), kResponseOk);
        free(handles);
        return count;
    }

    // Uploads a builder's message; the bridge's reply byte.
    int Upload(const uint8_t *message) {
        // A message starts with its total length in four bytes and a type byte. The transport call
        // takes only the program behind them: a 16-byte message uploads 11 bytes.
        const uint32_t total = bytes_to_uint32(message);
        return PtpHostTransport_SendCaptureProgram(message + 5, total - 5);
    }

    bool WaitForEnd(size_t feedbackCount, std::chrono::milliseconds limit) {
        return qtest::WaitUntil(
            [&] {
                // The lock is held for one check at a time, so the callback can add messages
                // between checks. With feedbackCount 0 only the end notice matters.
                std::lock_guard<std::mutex> lock(mSeen.mutex);
                return !mSeen.outOfBand.empty() && mSeen.feedback.size() >= feedbackCount;
            },
            limit);
    }

    qtest::TempDir mRoot;
    qtest::TempDir mCard;
    int mPort = qtest::FreePort();
    std::unique_ptr<qtest::ChildProcess> mBridge;
    Seen mSeen;
};

TEST_F(ProgramsOnTheBridge, ACanonIntervalOfThreeShotsTwoSecondsApart) {
    Start("canon");
    if (HasFatalFailure()) return;
    ASSERT_EQ(PtpGenericInterface_CameraManufacturer(), PTP_MAKER_CANON);
    if (!PtpGenericInterface_SupportsCommand(kOpEosRemoteRelease))
        GTEST_SKIP() << "the emulated EOS body does not take the one-shot capture 0x910F";
    const uint32_t before = Objects();
    uint8_t *message = PtpGenericInterface_PackRepeatImageCapture(3, 0, 2, 0, 0, 0, 0, 0, 0, 0, 1);
    ASSERT_NE(message, nullptr);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Upload(message), PTP_PROGRAM_REPEAT_CAPTURE);
    free(message);
    ASSERT_TRUE(WaitForEnd(3, 12s)) << mBridge->output();
    {
        std::lock_guard<std::mutex> lock(mSeen.mutex);
        EXPECT_EQ(mSeen.outOfBand, (std::vector<uint8_t>{PTP_PROGRAM_REPEAT_CAPTURE})) << mBridge->output();
        ASSERT_EQ(mSeen.feedback.size(), 3u);
        // The bytes are the length 11 in four bytes, program type 40, the shot's number, the shot
        // count 3 and the interval 2 in four bytes.
        for (uint8_t shot = 1; shot <= 3; ++shot)
            EXPECT_EQ(mSeen.feedback[shot - 1], (Bytes{11, 0, 0, 0, 40, shot, 3, 2, 0, 0, 0}));
        // Feedback follows each shot, so two intervals separate the first
        // report from the last.
        EXPECT_GE(mSeen.feedbackTimes[2] - mSeen.feedbackTimes[0], 3900ms);
        EXPECT_GE(mSeen.feedbackTimes[2] - start, 3900ms);
    }
    EXPECT_EQ(Objects(), before + 3);
}

TEST_F(ProgramsOnTheBridge, ACanonBulbOfTwoAndAHalfSeconds) {
    Start("canon");
    if (HasFatalFailure()) return;
    // Either operation is enough, since the builder has a bulb sequence for each; the test is
    // skipped only when both are missing.
    if (!PtpGenericInterface_SupportsCommand(0x9128) && !PtpGenericInterface_SupportsCommand(0x9125))
        GTEST_SKIP() << "the emulated EOS body has no bulb operations";
    const uint32_t before = Objects();
    uint8_t *message = nullptr;
    ASSERT_GT(PtpGenericInterface_PackBulbCapture(0, 2500, &message), 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Upload(message), PTP_PROGRAM_BULB);
    free(message);
    ASSERT_TRUE(WaitForEnd(0, 10s)) << mBridge->output();
    // The clock started before the upload, so the elapsed time can't be shorter than the 2500 ms
    // exposure.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 2500ms);
    {
        std::lock_guard<std::mutex> lock(mSeen.mutex);
        EXPECT_EQ(mSeen.outOfBand, (std::vector<uint8_t>{PTP_PROGRAM_BULB})) << mBridge->output();
    }
    EXPECT_EQ(Objects(), before + 1);
}

TEST_F(ProgramsOnTheBridge, ANikonExposureSeriesOfFiveShotsOverIso) {
    Start("nikon");
    if (HasFatalFailure()) return;
    // A series needs the ISO record with its list of values, so this test starts a full session
    // where the Canon tests only connect.
    ASSERT_EQ(PtpGenericInterface_StartSession(1), kResponseOk);
    ASSERT_EQ(PtpGenericInterface_CameraManufacturer(), PTP_MAKER_NIKON);
    const uint32_t before = Objects();
    // ISO 400 in the middle: 250, 320, 400, 500, 640.
    EXPECT_EQ(PtpGenericInterface_GetMaxNumberOfHdrSteps(0x500F, 400, 1, 0), 13);
    uint8_t *message = nullptr;
    ASSERT_GT(PtpGenericInterface_PackStepPropertyWithShots(0x500F, 400, 1, 5, 0, &message, 0), 0);
    EXPECT_EQ(Upload(message), PTP_PROGRAM_STEP_PROPERTY);
    free(message);
    ASSERT_TRUE(WaitForEnd(0, 14s)) << mBridge->output();
    {
        std::lock_guard<std::mutex> lock(mSeen.mutex);
        EXPECT_EQ(mSeen.outOfBand, (std::vector<uint8_t>{PTP_PROGRAM_STEP_PROPERTY})) << mBridge->output();
    }
    // The last shot may still be being written when the program ends.
    EXPECT_TRUE(qtest::WaitUntil([&] { return Objects() == before + 5; }, 3s)) << Objects() - before;
    uint8_t *value = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(PtpGenericInterface_GetPropertyValue(0x500F, &value, &length), kResponseOk);
    // The property is 16 bits wide, so two bytes must have arrived before they are decoded.
    ASSERT_EQ(length, 2u);
    EXPECT_EQ(bytes_to_uint16(value), 640);  // the last value of the series
    free(value);
}

}  // namespace
