// A Nikon session through the bridge: quorvex-sim serving its emulated D800,
// the library on the host transport as an app runs it, the property table
// built by the session start, a shot and its events.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "BridgeSession.h"
#include "camera/generic/GenericInternal.h"
#include "camera/nikon/NikonInternal.h"
#include "quorvex/PtpGenericInterface.h"
#include "quorvex/PtpHostTransport.h"
#include "quorvex/PtpNikonInterface.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;

class NikonThroughTheBridge : public ::testing::Test {
protected:
    void SetUp() override {
        mBridge = std::make_unique<qtest::ChildProcess>(
            qtest::BinaryPath("quorvex-sim"), std::vector<std::string>{"--camera", "nikon"},
            std::map<std::string, std::string>{{"QUORVEX_ROOT", mRoot.path()},
                                               {"QUORVEX_MASTER_PORT", std::to_string(mPort)},
                                               {"QUORVEX_VIEWER_PORT", std::to_string(qtest::FreePort())}},
            mRoot.file("bridge-output"));
        ASSERT_TRUE(mBridge->WaitForOutput("listening for the master", 30s)) << mBridge->output();
        ASSERT_NO_FATAL_FAILURE(camera_test::ConnectLibraryToBridge(mPort));
    }

    void TearDown() override { PtpHostTransport_Disconnect(); }

    qtest::TempDir mRoot;
    int mPort = qtest::FreePort();
    std::unique_ptr<qtest::ChildProcess> mBridge;
};

TEST_F(NikonThroughTheBridge, TheSessionBuildsTheTableAndAShotReportsItsObject) {
    ASSERT_EQ(PtpGenericInterface_StartSession(1), 0x2001);
    EXPECT_EQ(PtpGenericInterface_CameraManufacturer(), PTP_MAKER_NIKON);
    EXPECT_EQ(PtpGenericInterface_CameraModel(), 196);
    EXPECT_EQ(PtpNikonInterface_IsHostMode(), 1);
    // The D800's kept properties: the 39 but the scene modes.
    int kept = 0;
    for (uint32_t code : {0x5001u, 0x5007u, 0xD161u, 0xD100u, 0x5003u, 0xD1F0u, 0xD061u})
        kept += PtpGenericInterface_IsPropertySupported(code);
    EXPECT_EQ(kept, 7);
    EXPECT_EQ(PtpGenericInterface_IsPropertySupported(0xD0F9), 0);
    const uint32_t applicationMode = PtpGenericInterface_GetProperty(0xD1F0)->value;  // packed: copied
    EXPECT_EQ(applicationMode, 1u);  // set at session start

    ASSERT_EQ(PtpGenericInterface_SetPropertyValue(0x5007, 800, 1), 0x2001);
    ASSERT_EQ(PtpGenericInterface_InitiateImageCapture(), 0x2001);
    EXPECT_EQ(nikon::mWaitingForCaptureComplete.load(), 1);
    // The camera's events: the new object and the end of the capture.
    bool added = false;
    for (int poll = 0; poll < 20 && nikon::mWaitingForCaptureComplete.load() != 0; ++poll) {
        ASSERT_EQ(PtpGenericInterface_EventCheck(1), 0x2001);
        for (PtpEventRecord event; PopEvent(&event)->code != PTP_EVENT_NONE;) {
            if (event.code != PTP_EVENT_OBJECT_ADDED) continue;
            PtpObjectRecord object;
            memcpy(&object, event.payload, sizeof object);
            const uint16_t format = object.info.objectFormat;  // packed fields, copied
            const uint32_t handle = object.info.objectHandle;
            EXPECT_EQ(format, 0x3801);
            EXPECT_NE(handle, 0u);
            added = true;
        }
    }
    EXPECT_TRUE(added);
    EXPECT_EQ(nikon::mWaitingForCaptureComplete.load(), 0);
    Generic_ClearProperties();
}

// The simulator's body is made to miss focus from its console: a shot that
// focuses first fails with Out Of Focus and takes nothing; once it focuses
// again, a quiet release (its status answering 0xA201 while it writes) is
// waited out and reported taken.
TEST_F(NikonThroughTheBridge, AMissedFocusFailsTheShotAndAQuietReleaseIsWaitedOut) {
    ASSERT_EQ(PtpGenericInterface_StartSession(1), 0x2001);
    Generic_SetCaptureBusyRetryMs(10000);
    auto objects = [] {
        uint32_t *handles = nullptr;
        uint32_t count = 0;
        EXPECT_EQ(PtpGenericInterface_GetObjectHandles(0xFFFFFFFFu, 0, 0, &handles, &count), 0x2001);
        free(handles);
        return count;
    };
    const uint32_t before = objects();
    EXPECT_EQ(qtest::AskChild(*mBridge, "focus-fails on", "focus-fails "), "focus-fails on");
    Generic_SetFocusParam(0);
    EXPECT_EQ(PtpGenericInterface_InitiateImageCapture(), 0xA002);
    EXPECT_EQ(nikon::mWaitingForCaptureComplete.load(), 0);
    EXPECT_EQ(objects(), before);

    EXPECT_EQ(qtest::AskChild(*mBridge, "focus-fails off", "focus-fails "), "focus-fails off");
    ASSERT_EQ(PtpGenericInterface_SetPropertyValue(0x5013, 0x8016, 1), 0x2001);  // quiet shutter release
    EXPECT_EQ(PtpGenericInterface_InitiateImageCapture(), 0x2001);
    EXPECT_TRUE(qtest::WaitUntil([&] { return objects() == before + 1; }, 5s));
    Generic_SetCaptureBusyRetryMs(PTP_CAPTURE_BUSY_RETRY_MS);
    Generic_ClearProperties();
}

}  // namespace
