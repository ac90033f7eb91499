// The generic live-view and focus dispatch against emulated bodies: the
// per-maker encodings reach the camera, the library keeps the
// magnification level and the focus mode, frames go into a caller's buffer.

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "LibraryFixture.h"
#include "emulator/LiveViewFrames.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Runs the generic calls on a body picked by name and checks both ends: what the library returns
// and what the emulated camera recorded. Each test first calls Start, which connects a stock
// profile with the operation codes that the test adds. Requests() then shows the parameters sent,
// LiveView() the camera's own state, and TransactionCount() whether a call caused any traffic.
// Frame buffers handed out by the library belong to the test, which frees them.
class Dispatch : public camera_test::LibraryOnCamera {
protected:
    // Works on a copy, so the added codes don't reach other tests through the stock profile. They
    // must be in place before Connect, which takes the finished profile. The name has to be one
    // that FindProfile knows.
    void Start(const char *name, std::initializer_list<uint16_t> operations) {
        emu::Profile profile = *emu::FindProfile(name);
        for (uint16_t op : operations) profile.operations.push_back(op);
        Connect(profile);
    }
};

TEST_F(Dispatch, CanonLensStepsAndMagnification) {
    Start("canon", {0x9153, 0x9155, 0x9158});
    EXPECT_EQ(PtpGenericInterface_DriveLens(-3), 0x2001);
    // A negative step travels as its size with bit 0x8000 set: -3 becomes 0x8003, while +2 stays
    // 2.
    EXPECT_EQ(camera->Requests().back().params, std::vector<uint32_t>{0x8003});
    EXPECT_EQ(PtpGenericInterface_DriveLens(2), 0x2001);
    EXPECT_EQ(camera->Requests().back().params, std::vector<uint32_t>{2});
    EXPECT_EQ(PtpGenericInterface_FocusMode(), 1);  // a lens drive means manual focus

    EXPECT_EQ(PtpGenericInterface_GetMagnificationLevel(), 1);
    EXPECT_EQ(PtpGenericInterface_ToggleMagnification(), 0x2001);
    EXPECT_EQ(PtpGenericInterface_GetMagnificationLevel(), 5);
    EXPECT_EQ(camera->LiveView().magnification, 5u);
    // A refused change leaves the level as it was.
    camera->AnswerBusy(2);
    EXPECT_EQ(PtpGenericInterface_ToggleMagnification(), 0x2019);
    EXPECT_EQ(PtpGenericInterface_GetMagnificationLevel(), 5);
    // Going from 5 back to 1 confirms the refusal wasn't counted; otherwise this toggle would go
    // from 1 to 5.
    EXPECT_EQ(PtpGenericInterface_ToggleMagnification(), 0x2001);
    EXPECT_EQ(PtpGenericInterface_GetMagnificationLevel(), 1);
    EXPECT_EQ(camera->LiveView().magnification, 1u);
}

TEST_F(Dispatch, FramesIntoTheCallersBuffer) {
    Start("canon", {0x9153});
    const Bytes expected = emu::LiveViewJpeg(1);
    // One byte too small for the first frame: the call fails with -1 and reports a capacity of 0.
    std::vector<uint8_t> buffer(expected.size() - 1);
    uint32_t capacity = static_cast<uint32_t>(buffer.size());
    EXPECT_EQ(PtpGenericInterface_GetLiveViewImageWithBuffer(buffer.data(), &capacity), -1);
    EXPECT_EQ(capacity, 0u);
    buffer.resize(expected.size() + 100);
    // The capacity is read as the buffer size and overwritten with the frame length, so it must be
    // set again before every call.
    capacity = static_cast<uint32_t>(buffer.size());
    ASSERT_EQ(PtpGenericInterface_GetLiveViewImageWithBuffer(buffer.data(), &capacity), 0x2001);
    // Frame 2, because the refused call had already fetched frame 1.
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + capacity), emu::LiveViewJpeg(2));
    // A failed fetch comes back negative.
    camera->AnswerBusy(2);
    capacity = static_cast<uint32_t>(buffer.size());
    // The camera's response code negated, which keeps it apart from the -1 of a short buffer.
    EXPECT_EQ(PtpGenericInterface_GetLiveViewImageWithBuffer(buffer.data(), &capacity), -0x2019);
}

TEST_F(Dispatch, ExtractionByOperationCode) {
    Start("nikon", {0x9201, 0x9203});
    // Live view has to be running before 0x9203 yields a frame.
    ASSERT_EQ(PtpGenericInterface_SendCommand(0x9201, nullptr, 0, nullptr, 0, nullptr, nullptr, 1), 0x2001);
    uint8_t *raw = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(PtpGenericInterface_SendCommand(0x9203, nullptr, 0, nullptr, 0, &raw, &length, 1), 0x2001);
    // A code without an extraction gives -1 and leaves the buffer alone, so the next call can
    // still use it.
    EXPECT_EQ(PtpGenericInterface_ExtractLiveViewImage(&raw, &length, 0x1009), -1);
    ASSERT_EQ(PtpGenericInterface_ExtractLiveViewImage(&raw, &length, 0x9203), 1);
    EXPECT_EQ(Bytes(raw, raw + length), emu::LiveViewJpeg(1));
    free(raw);
    // A frame without a JPEG is released: nothing left to free.
    raw = static_cast<uint8_t *>(calloc(400, 1));
    length = 400;
    EXPECT_EQ(PtpGenericInterface_ExtractLiveViewImage(&raw, &length, 0x9203), 0);
    EXPECT_EQ(raw, nullptr);
    // 0x9153 data goes to the EOS extraction whatever the camera is.
    Bytes canon(40, 0);
    // The JPEG start follows 40 filler bytes, so 6 of the 46 bytes remain. Success here is 0x2001,
    // not the 1 of the Nikon extraction.
    canon.insert(canon.end(), {0xFF, 0xD8, 0xFF, 0xDB, 0, 0});
    raw = static_cast<uint8_t *>(malloc(canon.size()));
    std::copy(canon.begin(), canon.end(), raw);
    length = static_cast<uint32_t>(canon.size());
    EXPECT_EQ(PtpGenericInterface_ExtractLiveViewImage(&raw, &length, 0x9153), 0x2001);
    EXPECT_EQ(length, 6u);
    free(raw);
}

TEST_F(Dispatch, FocusModeAndOtherMakers) {
    Start("generic", {});
    // Taken after connecting, so that only traffic from the calls below would change it.
    const uint64_t before = camera->TransactionCount();
    // The mode is kept in the library and succeeds without asking the camera.
    EXPECT_EQ(PtpGenericInterface_SetFocusMode(7), 0x2001);
    EXPECT_EQ(PtpGenericInterface_FocusMode(), 7);
    EXPECT_EQ(PtpGenericInterface_CancelFocusStack(), -1);
    EXPECT_EQ(PtpGenericInterface_DriveLens(3), -1);
    EXPECT_EQ(PtpGenericInterface_DoFocusStack(10, 3), -1);
    EXPECT_EQ(PtpGenericInterface_ToggleMagnification(), -1);
    EXPECT_EQ(PtpGenericInterface_GetMagnificationLevel(), 1);
    EXPECT_EQ(PtpGenericInterface_CanFocus(), 0);
    EXPECT_EQ(PtpGenericInterface_IsFocusStackSupported(), 0);
    EXPECT_EQ(PtpGenericInterface_DoLiveViewFocusHack(), 0);
    uint8_t *data = nullptr;
    uint32_t length = 0;
    EXPECT_EQ(PtpGenericInterface_GetLiveViewImage(&data, &length), -1);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(camera->TransactionCount(), before);
}

TEST_F(Dispatch, NikonFixedAnswers) {
    Start("nikon", {0x9205});
    const uint64_t before = camera->TransactionCount();
    EXPECT_EQ(PtpGenericInterface_CanFocus(), 1);
    EXPECT_EQ(PtpGenericInterface_StopFocus(), 0x2001);
    EXPECT_EQ(PtpGenericInterface_SetStandardLiveViewFocus(), 0x2001);
    EXPECT_EQ(PtpGenericInterface_SetFocusMode(7), 0x2001);
    EXPECT_EQ(camera->TransactionCount(), before);
    // 0xC4 is 196, the model code for which the focus hack answers 1.
    Generic_SetCameraModel(0xC4);
    EXPECT_EQ(PtpGenericInterface_DoLiveViewFocusHack(), 1);
    // The model is library state that this fixture doesn't reset, so it is cleared for later
    // tests.
    Generic_SetCameraModel(0);
}

}  // namespace
