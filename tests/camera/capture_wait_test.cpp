// Capture and wait against emulated bodies through the real USB transport:
// a body that answers busy for a while, one that stays busy, and a Nikon
// body still storing its shot longer than a capture waits.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "camera/LibraryFixture.h"
#include "camera/generic/GenericInternal.h"
#include "camera/nikon/NikonInternal.h"
#include "emulator/ProfileBuilders.h"
#include "quorvex/PtpGenericInterface.h"

namespace {

using namespace camera_test;
using namespace std::chrono_literals;

class CaptureAndWait : public LibraryOnCamera {
protected:
    void Start(const emu::Profile &profile) {
        Connect(profile);
        ASSERT_EQ(PtpGenericInterface_StartSession(1), 0x2001);
        for (PtpEventRecord event; PopEvent(&event)->code != PTP_EVENT_NONE;) {
        }
    }
    void TearDown() override {
        Generic_SetCaptureBusyRetryMs(PTP_CAPTURE_BUSY_RETRY_MS);
        for (PtpEventRecord event; PopEvent(&event)->code != PTP_EVENT_NONE;) {
        }
        LibraryOnCamera::TearDown();
    }
};

class CaptureAndWaitOn : public CaptureAndWait, public ::testing::WithParamInterface<const char *> {};

TEST_P(CaptureAndWaitOn, BusyAnswersAreWaitedOutThenTheBodyStayingBusyIsCameraBusy) {
    {
        ASSERT_NO_FATAL_FAILURE(Start(*emu::FindProfile(GetParam())));
        Generic_SetCaptureBusyRetryMs(2000);
        const size_t objects = camera->ObjectHandles().size();

        // A few busy answers, whatever was asked: waited out, one picture.
        camera->AnswerBusy(7);
        uint32_t handle = 0;
        ASSERT_EQ(PtpGenericInterface_CaptureAndWait(5000, &handle), 0x2001);
        EXPECT_NE(handle, 0u);
        EXPECT_EQ(camera->ObjectHandles().size(), objects + 1);

        // A body that stays busy: Device Busy once the time is up, nothing
        // taken, nothing left outstanding.
        Generic_SetCaptureBusyRetryMs(300);
        camera->AnswerBusy(1000000);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(PtpGenericInterface_CaptureAndWait(5000, &handle), 0x2019);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "bounded by the busy time";
        EXPECT_EQ(handle, 0u);
        camera->AnswerBusy(0);
        EXPECT_EQ(camera->ObjectHandles().size(), objects + 1);
        EXPECT_EQ(nikon::mWaitingForCaptureComplete.load(), 0);

        ASSERT_EQ(PtpGenericInterface_CaptureAndWait(5000, &handle), 0x2001) << "and again once it is ready";
        EXPECT_EQ(camera->ObjectHandles().size(), objects + 2);
    }
}

INSTANTIATE_TEST_SUITE_P(Makers, CaptureAndWaitOn, ::testing::Values("canon", "nikon"));

// A Nikon body that stays busy storing after it took the shot: the capture
// returns once the busy time is up instead of polling for ever.
TEST_F(CaptureAndWait, ANikonShotStillStoringEndsTheWaitAfterTheBusyTime) {
    emu::Profile body = *emu::FindProfile("nikon");
    body.nikon.busyPolls = 1000000;
    ASSERT_NO_FATAL_FAILURE(Start(body));
    Generic_SetCaptureBusyRetryMs(300);
    const size_t objects = camera->ObjectHandles().size();
    auto done = std::make_shared<std::promise<int>>();
    std::future<int> result = done->get_future();
    std::thread([done] { done->set_value(PtpGenericInterface_InitiateImageCapture()); }).detach();
    const bool ended = result.wait_for(5s) == std::future_status::ready;
    if (!ended) {
        camera->NikonBusyPolls(0);  // lets the poll end, so the test can
        result.wait();
    }
    ASSERT_TRUE(ended) << "the capture polled the busy body for ever";
    EXPECT_EQ(result.get(), 0x2001) << "the shot was taken";
    EXPECT_EQ(camera->ObjectHandles().size(), objects + 1);
}

}  // namespace
