// The Nikon entries of the generic layer's maker driver table, and the small
// queries on exposure mode and image format that the generic layer asks.

#include "camera/generic/GenericInternal.h"
#include "camera/nikon/NikonInternal.h"
#include "quorvex/PtpExposure.h"
#include "camera/nikon/NikonLiveView.h"
#include "quorvex/PtpGenericInterface.h"
#include "quorvex/PtpNikonInterface.h"

namespace {

// Connects the Nikon code to the generic layer through kNikonDriver, a table of function pointers.
// Its entries point straight at the driver's functions, apart from two that pass through thin
// local wrappers. The bulb queries ask the generic layer for a property record or a supported
// command and reduce the answer to 1 or 0, while the format query works from its argument alone.
constexpr uint32_t kShutterSpeed = 0xD100;
constexpr uint32_t kShutterBulb = 0xFFFFFFFFu;

}  // namespace

extern "C" {

// Without a shutter speed record the answer is 0, the same as for a timed exposure, so 0 does not
// prove that the speed is known.
int PtpNikonInterface_IsBulbMode(void) {
    const PtpProperty *record = PtpGenericInterface_GetProperty(kShutterSpeed);
    return record != nullptr && record->value == kShutterBulb ? 1 : 0;
}

// Support for the command that ends a bulb exposure decides the answer; the start command is not
// asked about.
int PtpNikonInterface_IsBulbModeAvailable(void) {
    return PtpGenericInterface_SupportsCommand(nikon::kOpEndBulb) != 0 ? 1 : 0;
}

int PtpNikonInterface_ImageFormatHasJpg(uint32_t format) {
    // JPEG basic, normal, fine and the three RAW + JPEG settings; 3 is TIFF
    // and 4 RAW alone.
    switch (format) {
    case 0:
    case 1:
    case 2:
    case 5:
    case 6:
    case 7: return 1;
    default: return 0;
    }
}

}  // extern "C"

namespace {

int SetCameraMode(int mode, uint8_t refresh) { return PtpNikonInterface_SetCameraMode(mode, refresh); }

void ForgetCamera(bool nextIsNikon) {
    // The exposure is ended by the Nikon session start, which asks the body
    // anyway; another maker's camera has none of it.
    if (!nextIsNikon) Nikon_ForgetOpenExposure();
    Nikon_ForgetCaptureState();
    Nikon_ForgetLiveViewState();
    Nikon_ForgetMovieState();
    Nikon_ForgetExposureLimits();
    Nikon_ForgetFocusModeCode();
    Nikon_ForgetLiveViewInfo();
}
int ImageFormatHasJpg(uint32_t format) { return PtpNikonInterface_ImageFormatHasJpg(format); }
// The capture-complete event may have been fetched by someone else (or not
// yet): once the picture is on the card live view need not wait for it.
void FinishCapture() { nikon::SetWaitingForCapture(false); }

}  // namespace

extern const MakerDriver kNikonDriver = {
    .cameraSupported = PtpNikonInterface_CameraSupported,
    .startSession = Nikon_StartSessionHook,
    .refreshPropertyDescription = PtpNikon_RefreshPropertyDescription,
    .forgetCamera = ForgetCamera,
    .setProperty = PtpNikonInterface_SetProperty,
    .checkPropertyChange = PtpNikonInterface_CheckPropertyChange,
    .setBracketing = PtpNikonInterface_SetBracketing,
    .setCameraMode = SetCameraMode,
    .isHostMode = PtpNikonInterface_IsHostMode,
    .imageFormatHasJpg = ImageFormatHasJpg,
    .isBulbMode = PtpNikonInterface_IsBulbMode,
    .isBulbModeAvailable = PtpNikonInterface_IsBulbModeAvailable,
    .supportsFocusChange = PtpNikonInterface_SupportsFocusChange,
    .isDriveModeContinuous = PtpNikonInterface_IsDriveModeContinuous,
    .getEvent = PtpNikonInterface_GetEvent,
    .parseEventBuffer = PtpNikonInterface_ParseEventBuffer,
    .initiateImageCapture = PtpNikonInterface_InitiateImageCapture,
    .bulbStart = PtpNikonInterface_BulbStart,
    .bulbStop = PtpNikonInterface_BulbStop,
    .isAutoFocus = PtpNikonInterface_IsAutoFocus,
    .packImageCapture = PtpNikonInterface_PackImageCapture,
    .packBulbCommand = PtpNikonInterface_PackBulbCommand,
    .packBulbCapture = PtpNikonInterface_PackBulbCapture,
    .toggleLiveView = Nikon_ToggleLiveViewEntry,
    .getLiveViewImage = PtpNikonInterface_GetLiveViewImage,
    .extractLiveViewImage = Nikon_ExtractLiveViewImageEntry,
    .setMagnification = PtpNikonInterface_SetMagnification,
    .setLiveViewPosition = PtpNikonInterface_SetLiveViewPosition,
    .driveLens = PtpNikonInterface_DriveLens,
    .doFocusStack = PtpNikonInterface_DoFocusStack,
    .cancelFocusStack = PtpNikonInterface_CancelFocusStack,
    .isFocusStackSupported = PtpNikonInterface_IsFocusStackSupported,
    .focus = Nikon_FocusEntry,
    .setFocusMode = PtpNikonInterface_SetFocusMode,
    .supportsMovieRecording = PtpNikonInterface_SupportsMovieRecording,
    .startMovieMode = PtpNikonInterface_StartMovieMode,
    .stopMovieMode = PtpNikonInterface_StopMovieMode,
    .startRecordMovie = PtpNikonInterface_StartRecordMovie,
    .stopRecordMovie = PtpNikonInterface_StopRecordMovie,
    .deviceReady = PtpNikonInterface_GetDeviceStatus,
    .finishCapture = FinishCapture,
};
