// Canon EOS driver: the session start, keep-alive, focus, shutter presses
// and one-shot captures, bulb exposures, live view, depth-of-field preview,
// movie mode and the small queries; and the driver's entries in the generic
// layer's table.

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "camera/eos/EosInternal.h"
#include "camera/generic/GenericInternal.h"
#include "quorvex/PtpEosInterface.h"
#include "quorvex/PtpGenericInterface.h"
#include "camera/eos/EosLiveView.h"

namespace {

constexpr uint16_t kOpCapture = 0x910F;
constexpr uint16_t kOpSetPcConnectionMode = 0x9114;
constexpr uint16_t kOpSetHdCapacity = 0x911A;
constexpr uint16_t kOpKeepDeviceOn = 0x911D;
constexpr uint16_t kOpGetPropertyValue = 0x9127;
constexpr uint16_t kOpBulbStart = 0x9125;
constexpr uint16_t kOpBulbEnd = 0x9126;
constexpr uint16_t kOpPressShutter = 0x9128;
constexpr uint16_t kOpReleaseShutter = 0x9129;
constexpr uint16_t kOpMovieOn = 0x9133;
constexpr uint16_t kOpMovieOff = 0x9134;
constexpr uint16_t kOpAutoFocus = 0x9154;
constexpr uint16_t kOpCancelAutoFocus = 0x9160;
constexpr uint16_t kOpFocusLock = 0x9014;
constexpr uint16_t kOpFocusUnlock = 0x9015;
constexpr uint16_t kOpGetNumObjects = 0x1006;

constexpr uint32_t kShutterSpeed = 0xD102;
constexpr uint32_t kDriveMode = 0xD106;
constexpr uint32_t kFocusMode = 0xD108;
constexpr uint32_t kAutoExposureModeDial = 0xD138;
constexpr uint32_t kAutoExposureMode = 0xD105;
constexpr uint32_t kMovieServo = 0xD179;
constexpr uint32_t kEvfOutputDevice = 0xD1B0;
constexpr uint32_t kEvfMode = 0xD1B1;
constexpr uint32_t kDepthOfFieldPreview = 0xD1B2;
constexpr uint32_t kEvfRecordStatus = 0xD1B8;
constexpr uint32_t kLvAfSystem = 0xD1BA;
constexpr uint32_t kLiveViewLock = 0xD1C9;

constexpr uint32_t kModeManual = 3;
constexpr uint32_t kModeBulb = 4;
constexpr uint32_t kModeMovie = 20;
constexpr uint32_t kDriveSilent = 19;
constexpr uint32_t kBulb1 = 0x04, kBulb2 = 0x0C;
constexpr uint32_t kPressHalf = 1, kPressFull = 2;

constexpr int kResponseOk = 0x2001;
constexpr useconds_t kEventModePauseMicroseconds = 100000;

// Lock order: mShutterMutex, then the event-loop lock.
pthread_mutex_t mShutterMutex = PTHREAD_MUTEX_INITIALIZER;
std::atomic<uint32_t> mUseShutterRelease{0};
std::atomic<uint32_t> mShutterDown{0};
// Whether the last press holds the event-loop lock: a press that could not
// take it leaves nothing for the release to hand back (the lock may be a
// poll's by then).
std::atomic<bool> mPressHoldsEventLoop{false};
std::atomic<uint8_t> mDepthOfPreviewActive{0};
std::atomic<int32_t> mExposureModeAtLiveViewTurnOn{-1};
std::atomic<uint32_t> mAutoExposureModePropertyCode{kAutoExposureMode};

int Command(uint16_t code, const uint32_t *params, uint8_t count) {
    return PtpGenericInterface_SendCommand(code, params, count, nullptr, 0, nullptr, nullptr, 1);
}

int Command(uint16_t code) { return Command(code, nullptr, 0); }

bool AutoFocusAroundPress() {
    return Generic_FocusParam() == 0 && Generic_LiveViewOn() && Eos_NeedToForceLiveViewAF() != 0;
}

int32_t CurrentExposureMode() {
    const PtpProperty *record = Eos_AutoExposureModeRecord();
    return record != nullptr ? static_cast<int32_t>(record->value) : -1;
}

}  // namespace

uint32_t Eos_AutoExposureModeCode() { return mAutoExposureModePropertyCode.load(); }
void Eos_SetAutoExposureModeCode(uint32_t code) { mAutoExposureModePropertyCode = code; }
PtpProperty *Eos_AutoExposureModeRecord() { return PtpGenericInterface_GetEditableProperty(Eos_AutoExposureModeCode()); }

extern "C" {

// --- Session ------------------------------------------------------------------

int PtpEosInterface_SetPcConnectionMode(uint8_t mode) {
    const uint32_t parameter = mode;
    return Command(kOpSetPcConnectionMode, &parameter, 1);
}

int PtpEosInterface_SetHdCapacity(uint32_t first, uint32_t second, uint32_t third) {
    const uint32_t params[3] = {first, second, third};
    return Command(kOpSetHdCapacity, params, 3);
}

// Bodies that do not list the vendor keep-alive (older or cut-down EOS
// firmware) are kept awake with the standard GetNumObjects over all storages.
int PtpEosInterface_KeepAlive(void) {
    if (!PtpGenericInterface_SupportsCommand(kOpKeepDeviceOn)) {
        const uint32_t allStores = 0xFFFFFFFFu;
        return Command(kOpGetNumObjects, &allStores, 1);
    }
    return Command(kOpKeepDeviceOn);
}

int PtpEosInterface_FinishedCardController(void) {
    if (PtpGenericInterface_SupportsCommand(kOpPressShutter)) return 1;
    return PtpEosInterface_SetPcConnectionMode(1);
}

// Texts set in the body's menu (the owner's name, the artist, the copyright,
// the serial number) arrive as allowed-values records alone, without a
// value: each is asked for once the first event data is decoded. The body
// answers with the text and, as real bodies do, a value record in its next
// event data, which is fetched here too, so that the host's session starts
// with every value. The number of texts asked for.
static int RequestUnsentTexts(void) {
    if (!PtpGenericInterface_SupportsCommand(kOpGetPropertyValue)) return 0;
    int asked = 0;
    const uint16_t count = Generic_PropertyCount();
    for (uint16_t index = 0; index < count; ++index) {
        PtpProperty *record = Generic_PropertyAt(index);
        if (record == nullptr || record->dataType != PTP_TYPE_STR || record->valueText != nullptr) continue;
        uint8_t *data = nullptr;
        uint32_t length = 0;
        ++asked;
        if (PtpEosInterface_GetPropertyValue(record->code, &data, &length) == kResponseOk && data != nullptr) {
            // The text up to its terminating zero, never past the data.
            const uint32_t textLength = static_cast<uint32_t>(strnlen(reinterpret_cast<const char *>(data), length));
            if (PtpEosInterface_PopulatePropertyFromPropertyValueBuffer(record->code, data, textLength) >= 0)
                Eos_QueuePropertyChanged(record, 0);
        }
        free(data);
    }
    return asked;
}

static void FirstPolls(void *context) {
    int *result = static_cast<int *>(context);
    *result = PtpGenericInterface_EventCheck(1);
    if (*result == kResponseOk && RequestUnsentTexts() > 0) *result = PtpGenericInterface_EventCheck(1);
}

int PtpEosInterface_StartSession(void) {
    mDepthOfPreviewActive = 0;
    int result = PtpEosInterface_SetPcConnectionMode(1);
    if (result < 0) return result;
    result = PtpEosInterface_SetExtendedEventInfo(1);
    if (result < 0) return result;
    usleep(kEventModePauseMicroseconds);
    // The whole state, then the texts sent without values: each property is
    // reported to the host once.
    Eos_ReportEachPropertyOnce(FirstPolls, &result);
    if (result != kResponseOk) return result;
    mAutoExposureModePropertyCode =
        PtpGenericInterface_IsPropertySupported(kAutoExposureModeDial) ? kAutoExposureModeDial : kAutoExposureMode;
    PtpProperty *mode = Eos_AutoExposureModeRecord();
    if (mode != nullptr) PtpEosInterface_AutoExposureModeUpdate(mode);
    return kResponseOk;
}

// --- Focus --------------------------------------------------------------------

int PtpEosInterface_Focus(void) {
    const int result = Command(kOpAutoFocus);
    if (result == kResponseOk) {
        Generic_SetFocusParam(1);
        Eos_QueuePropertyChanged(PtpGenericInterface_GetProperty(kFocusMode), 1);
    }
    return result;
}

int PtpEosInterface_StopFocus(void) { return Command(kOpCancelAutoFocus); }
int PtpEosInterface_FocusLock(void) { return Command(kOpFocusLock); }
int PtpEosInterface_FocusUnlock(void) { return Command(kOpFocusUnlock); }

int PtpEosInterface_SetStandardLiveViewFocus(void) { return PtpEosInterface_SetProperty(kLvAfSystem, 1); }

// --- Shutter and capture ----------------------------------------------------------

int PtpEosInterface_PressShutter(uint32_t depth, uint32_t focus) {
    const uint32_t params[2] = {depth, focus};
    return Command(kOpPressShutter, params, 2);
}

int PtpEosInterface_PressShutterHalfway(uint32_t depth, uint32_t focus) {
    return PtpEosInterface_PressShutter(depth, focus);
}

int PtpEosInterface_ReleaseShutter(uint32_t depth) { return Command(kOpReleaseShutter, &depth, 1); }

}  // extern "C"

namespace {

// The press, half then full, with mShutterMutex held. The event-loop lock it
// takes is held until the matching release, which may run on another thread:
// no event poll may talk to the body while its button is down.
int PressLocked() {
    if (!Generic_LockEventLoop()) return PTP_ERROR_GENERAL;
    mPressHoldsEventLoop = true;
    const uint32_t focus = static_cast<uint32_t>(Generic_FocusParam());
    int result = PtpEosInterface_PressShutter(kPressHalf, focus);
    if (result == kResponseOk) result = PtpEosInterface_PressShutter(kPressFull, focus);
    mShutterDown = 1;
    return result;
}

// Whether a press holds the button down (and the event-loop lock); with
// mShutterMutex held. A second press then would wait for the event-loop lock
// while holding mShutterMutex, which the release needs first: both threads
// would wait for ever. It is refused instead, and the held press is left as
// it is.
bool PressHeldLocked() { return mPressHoldsEventLoop.load(); }

}  // namespace

extern "C" {

int PtpEosInterface_InitiateShutterPress(void) {
    if (pthread_mutex_lock(&mShutterMutex) != 0) return PTP_ERROR_GENERAL;
    if (PressHeldLocked()) {
        pthread_mutex_unlock(&mShutterMutex);
        return PTP_ERROR_SHUTTER_HELD;
    }
    // The release is owed from here on, as for a capture's press.
    mUseShutterRelease = 1;
    const int result = PressLocked();
    pthread_mutex_unlock(&mShutterMutex);
    return result;
}

int PtpEosInterface_InitiateShutterRelease(void) {
    if (pthread_mutex_lock(&mShutterMutex) != 0) return PTP_ERROR_GENERAL;
    int result = kResponseOk;
    if (mUseShutterRelease.load() != 0) {
        result = PtpEosInterface_ReleaseShutter(kPressFull);
        if (result == kResponseOk) result = PtpEosInterface_ReleaseShutter(kPressHalf);
        mShutterDown = 0;
        // The press's hold ends here, whichever thread pressed.
        if (mPressHoldsEventLoop.exchange(false)) Generic_HandOverEventLoop();
        if (AutoFocusAroundPress()) PtpEosInterface_StopFocus();
        // The release is owed once: a second one sends nothing and leaves the
        // event-loop lock, perhaps a poll's by now, alone.
        mUseShutterRelease = 0;
    }
    pthread_mutex_unlock(&mShutterMutex);
    return result;
}

int PtpEosInterface_InitiateImageCapture(uint8_t releaseNow) {
    if (pthread_mutex_lock(&mShutterMutex) != 0) return PTP_ERROR_GENERAL;
    // A second shot (or a bulb start, a focus stack) while the button is held
    // down: refused, nothing sent, the held press and its release untouched.
    if (PressHeldLocked()) {
        pthread_mutex_unlock(&mShutterMutex);
        return PTP_ERROR_SHUTTER_HELD;
    }
    if (mDepthOfPreviewActive.load() != 0) PtpEosInterface_StopDepthOfFieldPreview();

    const PtpProperty *drive = PtpGenericInterface_GetProperty(kDriveMode);
    const uint32_t driveMode = drive != nullptr ? drive->value : 0;
    const bool press = PtpGenericInterface_SupportsCommand(kOpPressShutter) &&
                       (PtpEosInterface_IsDriveModeContinuous(driveMode) || driveMode == kDriveSilent ||
                        Generic_FocusParam() == 1 || PtpEosInterface_IsBulbMode());
    int result;
    if (press) {
        if (AutoFocusAroundPress()) {
            result = PtpEosInterface_Focus();
            if (result != kResponseOk) {
                pthread_mutex_unlock(&mShutterMutex);
                return result;
            }
        }
        mUseShutterRelease = 1;
        result = PressLocked();
    } else {
        mUseShutterRelease = 0;
        result = Command(kOpCapture);
    }
    if (result == kResponseOk) Generic_SetMagnificationLevel(1);
    pthread_mutex_unlock(&mShutterMutex);
    if (mUseShutterRelease.load() != 0 && releaseNow != 0) return PtpEosInterface_InitiateShutterRelease();
    return result;
}

int PtpEosInterface_WaitForCaptureComplete(void) { return kResponseOk; }

int PtpEosInterface_BulbStart(void) {
    if (PtpGenericInterface_SupportsCommand(kOpPressShutter)) return PtpEosInterface_InitiateImageCapture(0);
    return Command(kOpBulbStart);
}

int PtpEosInterface_BulbStop(void) {
    if (PtpGenericInterface_SupportsCommand(kOpPressShutter)) return PtpEosInterface_InitiateShutterRelease();
    return Command(kOpBulbEnd);
}

int PtpEosInterface_IsBulbMode(void) {
    const PtpProperty *mode = Eos_AutoExposureModeRecord();
    if (mode == nullptr) return 0;
    if (mode->value == kModeBulb) return 1;
    if (mode->value != kModeManual) return 0;
    const PtpProperty *shutter = PtpGenericInterface_GetProperty(kShutterSpeed);
    return shutter != nullptr && (shutter->value == kBulb1 || shutter->value == kBulb2) ? 1 : 0;
}

int PtpEosInterface_IsDriveModeContinuous(uint32_t mode) {
    return mode == 1 || mode == 4 || mode == 5 || mode == 20 ? 1 : 0;
}

// --- Live view, preview and movie ---------------------------------------------------

int PtpEosInterface_ToggleLiveView(int on, uint8_t setEvfMode) {
    const PtpProperty *lock = PtpGenericInterface_GetProperty(kLiveViewLock);
    if (lock != nullptr && lock->value == 1) Generic_SetPropertyValue(kLiveViewLock, 0, 0);
    if (on != 0 && setEvfMode != 0 && PtpGenericInterface_IsPropertySupported(kEvfMode))
        Generic_SetPropertyValue(kEvfMode, 1, 0);

    PtpProperty *mode = Eos_AutoExposureModeRecord();
    mExposureModeAtLiveViewTurnOn = on != 0 && mode != nullptr ? static_cast<int32_t>(mode->value) : -1;
    int result;
    if (mExposureModeAtLiveViewTurnOn.load() == static_cast<int32_t>(kModeMovie))
        result = Generic_SetPropertyValue(kEvfOutputDevice, on != 0 ? 3 : 1, 1);
    else
        result = Generic_SetPropertyValue(kEvfOutputDevice, on != 0 ? 2 : 0, 0);
    if (result == kResponseOk) {
        Generic_SetLiveViewOn(on != 0);
        Generic_SetMagnificationLevel(1);
    }
    // Polls during the switch may have reported a passing mode: the one read
    // at the switch stands.
    bool restored = false;
    {
        PropertyTableLock table;
        mode = Eos_AutoExposureModeRecord();
        const int32_t atTurnOn = mExposureModeAtLiveViewTurnOn.load();
        if (on != 0 && mode != nullptr && atTurnOn >= 0 && static_cast<int32_t>(mode->value) != atTurnOn) {
            mode->value = static_cast<uint32_t>(atTurnOn);
            mode->valueText = PtpGenericInterface_StringForPropertyCodeValue(mode->code, mode->value);
            restored = true;
        }
    }
    // Queued and notified outside the lock: the host's callback may read.
    if (restored) Eos_QueuePropertyChanged(mode, 1);
    return result;
}

int PtpEosInterface_StartDepthOfFieldPreview(void) {
    const int result = Generic_SetPropertyValue(kDepthOfFieldPreview, 1, 1);
    if (result == kResponseOk) mDepthOfPreviewActive = 1;
    return result;
}

int PtpEosInterface_StopDepthOfFieldPreview(void) {
    const int result = Generic_SetPropertyValue(kDepthOfFieldPreview, 0, 1);
    if (result == kResponseOk) mDepthOfPreviewActive = 0;
    return result;
}

int PtpEosInterface_SupportsMovieRecording(void) { return PtpGenericInterface_SupportsCommand(kOpMovieOn); }

int PtpEosInterface_ShouldSendMovieCommand(void) {
    if (Eos_AlwaysSendMovieCommand() == 0) return 0;
    int32_t mode = mExposureModeAtLiveViewTurnOn.load();
    if (mode == -1) mode = CurrentExposureMode();
    return mode != static_cast<int32_t>(kModeMovie) ? 1 : 0;
}

int PtpEosInterface_StartMovieMode(void) {
    const int first = PtpEosInterface_ShouldSendMovieCommand() ? Command(kOpMovieOn) : kResponseOk;
    if (PtpGenericInterface_IsPropertySupported(kEvfMode)) Generic_SetPropertyValue(kEvfMode, 2, 0);
    if (first == kResponseOk) return PtpEosInterface_ToggleLiveView(1, 0);
    return first;
}

int PtpEosInterface_StopMovieMode(void) {
    const int result = PtpEosInterface_ShouldSendMovieCommand() ? Command(kOpMovieOff) : kResponseOk;
    if (result == kResponseOk) return PtpEosInterface_ToggleLiveView(0, 0);
    return result;
}

int PtpEosInterface_StartRecordMovie(void) {
    const int first = PtpEosInterface_ShouldSendMovieCommand() ? Command(kOpMovieOn) : 1;
    if (first < 1) return first;
    return Generic_SetPropertyValue(kEvfRecordStatus, 4, 1);
}

int PtpEosInterface_StopRecordMovie(void) { return Generic_SetPropertyValue(kEvfRecordStatus, 0, 0); }

int PtpEosInterface_HasMovieServo(void) { return PtpGenericInterface_IsPropertySupported(kMovieServo); }

// --- Images ----------------------------------------------------------------------

int PtpEosInterface_ImageFormatHasJpg(uint32_t packed) {
    return ((packed >> 24) & 0xF) == 1 || ((packed >> 10) & 0xF) == 1 ? 1 : 0;
}

int PtpEosInterface_IsImageRaw(const uint8_t *image) {
    return image != nullptr && image[8] == 0x43 && image[9] == 0x52 ? 1 : 0;
}

PtpObjectInfo *PtpEosInterface_AdjustRawPixelSize(PtpObjectInfo *info) {
    if (info == nullptr) return nullptr;
    info->imageWidth = static_cast<uint32_t>(Eos_WidthResolution());
    info->imageHeight = static_cast<uint32_t>(Eos_HeightResolution());
    return info;
}

}  // extern "C"

namespace {

int StartSessionEntry(uint8_t) { return PtpEosInterface_StartSession(); }

void ForgetCamera(bool) {
    Eos_ForgetExposureLimits();
    mExposureModeAtLiveViewTurnOn = -1;
    mDepthOfPreviewActive = 0;
}
int InitiateImageCaptureEntry() { return PtpEosInterface_InitiateImageCapture(0); }

}  // namespace

// The EOS entries of the generic layer's driver table.
extern const MakerDriver kEosDriver = {
    .cameraSupported = PtpEosInterface_CameraSupported,
    .startSession = StartSessionEntry,
    .keepAlive = PtpEosInterface_KeepAlive,
    .refreshPropertyDescription = nullptr,
    .forgetCamera = ForgetCamera,
    .setProperty = PtpEosInterface_SetProperty,
    .checkPropertyChange = PtpEosInterface_CheckPropertyChange,
    .getPropertyValue = PtpEosInterface_GetPropertyValue,
    .imageFormatHasJpg = PtpEosInterface_ImageFormatHasJpg,
    .isBulbMode = PtpEosInterface_IsBulbMode,
    .getEvent = PtpEosInterface_GetEvent,
    .parseEventBuffer = PtpEosInterface_ParseEventBuffer,
    .getThumbnail = PtpEosInterface_GetThumbnail,
    .extractThumbnail = Eos_ExtractThumbnailEntry,
    .initiateImageCapture = InitiateImageCaptureEntry,
    .initiateShutterRelease = PtpEosInterface_InitiateShutterRelease,
    .bulbStart = PtpEosInterface_BulbStart,
    .bulbStop = PtpEosInterface_BulbStop,
    .setPcConnectionMode = PtpEosInterface_SetPcConnectionMode,
    .toggleLiveView = Eos_ToggleLiveViewEntry,
    .getLiveViewImage = PtpEosInterface_GetLiveViewImage,
    .extractLiveViewImage = PtpEosInterface_ExtractLiveViewImage,
    .setMagnification = PtpEosInterface_SetMagnification,
    .setLiveViewPosition = PtpEosInterface_SetLiveViewPosition,
    .driveLens = Eos_DriveLensEntry,
    .doFocusStack = Eos_DoFocusStackEntry,
    .cancelFocusStack = PtpEosInterface_CancelFocusStack,
    .canFocus = PtpEosInterface_CanFocus,
    .focus = PtpEosInterface_Focus,
    .stopFocus = PtpEosInterface_StopFocus,
    .setStandardLiveViewFocus = PtpEosInterface_SetStandardLiveViewFocus,
    .supportsMovieRecording = PtpEosInterface_SupportsMovieRecording,
    .startMovieMode = PtpEosInterface_StartMovieMode,
    .stopMovieMode = PtpEosInterface_StopMovieMode,
    .startRecordMovie = PtpEosInterface_StartRecordMovie,
    .stopRecordMovie = PtpEosInterface_StopRecordMovie,
};
