// The library used from several host threads at once, as an app does: one
// thread reads properties, one waits for events while the library's polling
// thread and another host thread poll, one fetches live-view frames, one
// moves the focus area and one shoots (and runs a focus stack that another
// thread cancels as it starts), against an emulated Canon and an
// emulated Nikon body. Run in the ThreadSanitizer flavour, it shows the
// library's data races; in every flavour, that each thread gets its work
// done.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "camera/LibraryFixture.h"

namespace camera_test {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kOk = 0x2001;
constexpr int kShots = 3;

class ConcurrentHost : public LibraryOnCamera, public ::testing::WithParamInterface<const char *> {
protected:
    void TearDown() override {
        PtpGenericInterface_StopEventCheckLoop();
        LibraryOnCamera::TearDown();
    }
};

TEST_P(ConcurrentHost, ReadsEventsLiveViewFocusAreaAndShotsAtOnce) {
    ASSERT_NO_FATAL_FAILURE(Connect(GetParam()));
    PtpGenericInterface_Initialize(Usb_WritePtpMessage, Usb_ReadPtpMessageEndian, Usb_SetLock,
                                   PtpGenericInterface_DefaultEventCallback);
    ASSERT_EQ(PtpGenericInterface_StartSession(1), kOk);
    // Fixed before the threads start: the codes the reader asks for.
    std::vector<uint32_t> codes;
    for (uint32_t i = 0; i < PtpGenericInterface_NumberOfProperties(); ++i)
        codes.push_back(Field(PtpGenericInterface_GetPropertyAtIndex(i)->code));
    ASSERT_FALSE(codes.empty());
    ASSERT_EQ(PtpGenericInterface_ToggleLiveView(1), kOk);
    const size_t objectsBefore = camera->ObjectHandles().size();
    Generic_SetEventPollPause(5000);
    ASSERT_EQ(PtpGenericInterface_StartEventCheckLoop(nullptr), 0);

    std::atomic<bool> stop{false};
    std::atomic<int> reads{0}, readFailures{0}, events{0}, polls{0}, frames{0}, moves{0}, shots{0};
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(20);
    auto running = [&] { return !stop.load() && Clock::now() < deadline; };

    std::vector<std::thread> threads;
    threads.emplace_back([&] {  // properties
        while (running()) {
            for (uint32_t code : codes) {
                PtpHostProperty property;
                PtpGenericInterface_GetJniProperty(&property, code);
                char text[256];
                uint32_t value = 0;
                const bool ok = property.code == code && PtpGenericInterface_GetPropertyText(code, text, sizeof text) == 1;
                if (property.allowedCount != 0)
                    PtpGenericInterface_GetPropertyOption(code, 0, &value, text, sizeof text);
                ++reads;
                if (!ok) ++readFailures;
            }
        }
    });
    threads.emplace_back([&] {  // events, until the stop event below
        for (;;) {
            PtpHostProperty property;
            PtpObjectRecord object;
            const int code = PtpJniInterface_BlockForEvent(&property, &object);
            if (code == PTP_EVENT_POLLING_STOPPED) return;
            ++events;
        }
    });
    threads.emplace_back([&] {  // a host poll beside the polling thread's
        while (running()) {
            const int result = PtpGenericInterface_EventCheck(1);
            if (result == kOk) ++polls;
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    });
    threads.emplace_back([&] {  // live view
        while (running()) {
            uint8_t *data = nullptr;
            uint32_t length = 0;
            if (PtpGenericInterface_GetLiveViewImage(&data, &length) == kOk && data != nullptr && length != 0) ++frames;
            free(data);
        }
    });
    threads.emplace_back([&] {  // the focus area
        for (int i = 0; running(); ++i) {
            if (PtpGenericInterface_SetLiveViewPosition(0.1 * (i % 9), 0.5) == kOk) ++moves;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    std::atomic<int> stackResult{0};
    threads.emplace_back([&] {  // shots, then a focus stack cancelled as it starts
        while (running() && shots.load() < kShots) {
            if (PtpGenericInterface_InitiateImageCapture() == kOk) ++shots;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        std::atomic<bool> stackDone{false};
        std::thread canceller([&] {
            while (!stackDone.load()) {
                PtpGenericInterface_CancelFocusStack();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        stackResult = PtpGenericInterface_DoFocusStack(3, 1);
        stackDone = true;
        canceller.join();
        // Everyone has had the time of the shots.
        stop = true;
    });
    // Ends the event waiter once the others are done.
    for (size_t i = 2; i < threads.size(); ++i) threads[i].join();
    threads[0].join();
    PtpGenericInterface_EventCheckLoopError(0);
    threads[1].join();

    EXPECT_EQ(shots.load(), kShots);
    EXPECT_EQ(stackResult.load(), -1) << "the cancel that came as the stack ran ends it after its first shot";
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(readFailures.load(), 0);
    EXPECT_GT(events.load(), 0);
    EXPECT_GT(frames.load(), 0);
    EXPECT_GT(moves.load(), 0);
    EXPECT_EQ(PtpGenericInterface_StopEventCheckLoop(), 0);
    EXPECT_EQ(PtpGenericInterface_ToggleLiveView(0), kOk);
    EXPECT_GE(camera->ObjectHandles().size(), objectsBefore + kShots + 1);
}

INSTANTIATE_TEST_SUITE_P(Bodies, ConcurrentHost, ::testing::Values("canon", "nikon"),
                         [](const ::testing::TestParamInfo<const char *> &info) { return std::string(info.param); });

}  // namespace
}  // namespace camera_test
