// EOS focus stacking against the emulated 5D Mark III through the real USB
// transport: shots, lens movements between them, and a cancel from another
// thread at either point of the cycle.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "camera/EosFixture.h"

namespace camera_test {
namespace {

using namespace std::chrono_literals;

constexpr uint16_t kOpDriveLens = 0x9155;

class EosFocusStack : public EosOnCamera {
protected:
    int CountSince(size_t mark, uint16_t code) const {
        int count = 0;
        for (const emu::Request &request : OperationsSince(mark)) count += request.code == code;
        return count;
    }
};

TEST_F(EosFocusStack, AStackOfThreeTakesThreeShotsAndDrivesTheLensTwice) {
    ASSERT_NO_FATAL_FAILURE(Start("canon"));
    ASSERT_EQ(startResult, kEosOk);
    DrainEvents();
    const size_t objects = camera->ObjectHandles().size();
    const size_t mark = Mark();
    // A step of 5 nearer: the generic layer passes it as the drive parameter
    // 0x8000 + 5.
    EXPECT_EQ(PtpGenericInterface_DoFocusStack(3, 5), kEosOk);
    EXPECT_EQ(CountSince(mark, kOpDriveLens), 2);
    for (const emu::Request &request : OperationsSince(mark))
        if (request.code == kOpDriveLens) {
            EXPECT_EQ(request.params.at(0), 0x8005u);
        }
    ASSERT_EQ(PtpGenericInterface_EventCheck(1), kEosOk);
    EXPECT_EQ(camera->ObjectHandles().size(), objects + 3);
    // Autofocus was switched off for the stack, and the host was told.
    bool told = false;
    for (const Queued &event : DrainEvents()) told = told || (event.code == PTP_EVENT_PROPERTY_CHANGED && event.detail == 0xD108);
    EXPECT_TRUE(told);
}

TEST_F(EosFocusStack, ACancelDuringThePauseStopsRightAfterTheLensMoves) {
    ASSERT_NO_FATAL_FAILURE(Start("canon"));
    const size_t mark = Mark();
    auto stack = std::async(std::launch::async, [] { return PtpGenericInterface_DoFocusStack(3, 5); });
    std::this_thread::sleep_for(600ms);  // the first shot is taken, the 1.5 s pause runs
    EXPECT_EQ(PtpGenericInterface_CancelFocusStack(), 0);
    ASSERT_EQ(stack.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(stack.get(), -1);
    EXPECT_EQ(CountSince(mark, kOpDriveLens), 1) << "the drive after the pause, then the cancel is seen";
}

TEST_F(EosFocusStack, ACancelDuringACaptureStopsBeforeTheLensMoves) {
    ASSERT_NO_FATAL_FAILURE(Start("canon"));
    const size_t mark = Mark();
    // The camera takes its time over the shot's operations.
    camera->DelayAnswers(std::chrono::milliseconds(400), 3);
    auto stack = std::async(std::launch::async, [] { return PtpGenericInterface_DoFocusStack(3, 5); });
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(PtpGenericInterface_CancelFocusStack(), 0);
    ASSERT_EQ(stack.wait_for(8s), std::future_status::ready);
    EXPECT_EQ(stack.get(), -1);
    EXPECT_EQ(CountSince(mark, kOpDriveLens), 0);
}

}  // namespace
}  // namespace camera_test
