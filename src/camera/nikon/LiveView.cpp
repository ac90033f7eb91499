// Nikon driver: switching live view on and off, with the property changes
// Nikon bodies need around it, and the manual-focus lens drive.

#include <pthread.h>
#include <unistd.h>

#include "camera/generic/GenericInternal.h"
#include "camera/nikon/NikonInternal.h"
#include "quorvex/PtpGenericInterface.h"
#include "quorvex/PtpNikonInterface.h"

namespace {

using namespace nikon;

// Switches live view on and off and drives the lens, surrounding each camera command with the
// property changes it needs. PtpNikonInterface_ToggleLiveView runs one of two helpers, waits for
// the device, then brings the library's own state into line. The drive mode saved on the way in is
// restored on the way out, for models whose table row asks for it.
constexpr useconds_t kFocusToggleSettle = 500000;

// The Drive Mode saved before live view on models that need it restored;
// -1 when nothing is saved.
int32_t mPreviousCaptureMode = -1;

int SetVerified(uint32_t code, uint32_t value) { return Generic_SetPropertyValue(code, value, kVerify); }

int LiveViewOn() {
    // Testing for -1 keeps a repeated switch-on from overwriting the saved mode with a later one.
    if (mResetLiveViewDriveMode != 0 && mPreviousCaptureMode == -1) {
        if (const PtpProperty *drive = PtpGenericInterface_GetProperty(kDriveMode))
            mPreviousCaptureMode = static_cast<int32_t>(drive->value);
    }
    PtpNikonInterface_CheckAfLiveViewFocusMode();
    const int media = SetVerified(kRecordingMedia, 1);
    if (media != kOk) return media;
    const int result = Command(kOpStartLiveView, nullptr, 0);
    Generic_SetLiveViewOn(result == kOk);
    return result;
}

int LiveViewOff() {
    const int result = Command(kOpEndLiveView, nullptr, 0);
    // If the camera refuses to stop, the live view flag and the recording medium stay as they
    // were.
    if (result != kOk) return result;
    Generic_SetLiveViewOn(false);
    const int media = SetVerified(kRecordingMedia, 0);
    if (media != kOk) return media;
    SetVerified(kApplicationMode, 1);
    return kOk;
}

}  // namespace

void Nikon_ForgetLiveViewState() { mPreviousCaptureMode = -1; }

extern "C" {

int PtpNikonInterface_ToggleLiveView(uint8_t on) {
    const int switched = on != 0 ? LiveViewOn() : LiveViewOff();
    if (switched != kOk) return switched;
    const int result = PtpNikonInterface_WaitForDevice();
    QueuePropertyEvent(PtpGenericInterface_GetProperty(kAutoFocusMode), 1);
    // If the wait fails, the saved mode is kept for a later switch-off.
    if (on == 0 && result == kOk && mResetLiveViewDriveMode != 0 && mPreviousCaptureMode != -1) {
        SetVerified(kDriveMode, static_cast<uint32_t>(mPreviousCaptureMode));
        mPreviousCaptureMode = -1;
    }
    Generic_SetMagnificationLevel(1);
    return result;
}

int PtpNikonInterface_DriveLens(uint32_t direction, uint32_t amount) {
    if (pthread_mutex_lock(&mGetLiveViewImageMutex) != 0) return -1;
    const bool waiting = mWaitingForCaptureComplete.load() != 0;
    // The mutex covers only the flag read, so it is not held during the lens command or the
    // half-second pause.
    pthread_mutex_unlock(&mGetLiveViewImageMutex);
    if (waiting) return kDeviceBusy;
    // Models without the focus toggle enter mode 1 once; the remembered parameter then skips this
    // step on later calls.
    if (Generic_FocusParam() == 0 && mDoLiveViewFocusToggle == 0) {
        if (PtpNikonInterface_SetFocusMode(1) == kOk) {
            Generic_SetFocusParam(1);
            QueueFocusPropertyEvent();
        }
    }
    if (Generic_FocusParam() == 1 && mDoLiveViewFocusToggle == 1) PtpNikonInterface_SetFocusMode(0);
    const uint32_t params[2] = {direction, amount};
    const int result = Command(kOpDriveLens, params, 2);
    // Toggle models return to mode 1 even when the lens command failed, and the caller still gets
    // that command's result.
    if (mDoLiveViewFocusToggle == 1) {
        usleep(kFocusToggleSettle);
        PtpNikonInterface_SetFocusMode(1);
    }
    return result;
}

}  // extern "C"
