// Nikon driver: taking pictures, bulb exposures, the capture-program pieces
// of a shot and of a bulb exposure, autofocus, focus modes (with and without
// the autofocus-mode property), focus stacking and the continuous-shooting
// queries.

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "camera/generic/GenericInternal.h"
#include "camera/nikon/NikonInternal.h"
#include "quorvex/PtpGenericInterface.h"
#include "quorvex/PtpNikonInterface.h"
#include "transport/ByteOrder.h"
#include "transport/Ptp.h"

namespace {

using namespace nikon;

// First parameter of 0x9207: shoot after autofocus, or without it.
constexpr uint32_t kCaptureWithAutoFocus = 0xFFFFFFFEu;
constexpr uint32_t kCaptureWithoutAutoFocus = 0xFFFFFFFFu;
// Device-status answers that end the wait after a shot.
constexpr int kStatusStoring = 0xA00E;
constexpr int kStatusNoCard = 0xA00C;
// Microseconds, as usleep takes them: the body is asked for its status five times a second.
constexpr useconds_t kStatusPollPause = 200000;
// The first question counts as one of the five, so at most four pauses of 200 ms fall between
// them, 0.8 s in all.
constexpr int kOpenExposurePolls = 5;
constexpr useconds_t kFocusToggleSettle = 500000;
constexpr useconds_t kFocusStackPollPause = 500000;

// Capture-program pieces.
constexpr uint8_t kStepPtp = 10;
constexpr uint8_t kStepSleep = 14;
// A step starts with its length in four bytes and its kind in one. The length counts these five
// bytes too.
constexpr uint32_t kStepHeader = 5;
// The five header bytes and a four-byte float.
constexpr uint32_t kSleepStepLength = 9;
constexpr uint8_t kMessageCaptureProgram = 13;
constexpr uint8_t kProgramBulb = 36;
constexpr uint32_t kBulbMessageSize = 256;
// The sixteen bytes in front hold the message header, which leaves 256 - 16 = 240 bytes for the
// steps.
constexpr uint32_t kBulbStepsAt = 16;

// Auto Focus Mode (0xD161) and Live View Focus (0xD061) values.
constexpr uint32_t kAutoFocusManualCamera = 3;
// The value written to switch to manual. Value 3 also reads as manual focus here but is not
// written.
constexpr uint32_t kAutoFocusManual = 4;
constexpr uint32_t kLiveViewFocusAfF = 2;
constexpr uint32_t kLiveViewFocusManual = 4;

constexpr int kDefaultContinuousShots = 30;

// Focus settings to go back to when autofocus returns; -1 means nothing is remembered, and 0 is
// then written.
int32_t mPreviousFocusDrive = -1;
int32_t mPreviousLiveViewFocusDrive = -1;
// A bulb exposure this library opened and has not ended.
std::atomic<bool> mExposureOpen{false};
// Read and written under mNikonFocusStackMutex, since the cancel comes from another thread than
// the stack.
uint8_t mCancelFocusStack = 0;
pthread_mutex_t mNikonFocusStackMutex = PTHREAD_MUTEX_INITIALIZER;

// Decides between CaptureInMedia and StandardCapture, and in the same way which command
// PackImageCapture packs.
bool HasVendorCapture() { return PtpGenericInterface_SupportsCommand(kOpCaptureInMedia) != 0; }

// This model gets 0x9207 with one parameter, without autofocus, whatever the focus setting.
bool IsD3X() { return PtpGenericInterface_CameraModel() == kModelD3X; }

const PtpProperty *Record(uint32_t code) { return PtpGenericInterface_GetProperty(code); }

int SetVerified(uint32_t code, uint32_t value) { return Generic_SetPropertyValue(code, value, kVerify); }

// True from the moment a shot is sent until its capture-complete event, a failed shot or a reset
// clears the flag. The flag is atomic, so it is still read when the lock fails.
bool CaptureOutstanding() {
    const bool locked = pthread_mutex_lock(&mGetLiveViewImageMutex) == 0;
    const bool waiting = mWaitingForCaptureComplete.load() != 0;
    if (locked) pthread_mutex_unlock(&mGetLiveViewImageMutex);
    return waiting;
}

// A mutex that cannot be locked counts as not cancelled, so the stack goes on.
bool FocusStackCancelled() {
    if (pthread_mutex_lock(&mNikonFocusStackMutex) != 0) return false;
    const bool cancelled = mCancelFocusStack != 0;
    pthread_mutex_unlock(&mNikonFocusStackMutex);
    return cancelled;
}

// Shares the live-view mutex with the capture flag. The value is stored even if locking fails, as
// it is atomic.
void SetDoingFocusStack(bool doing) {
    const bool locked = pthread_mutex_lock(&mGetLiveViewImageMutex) == 0;
    mDoingFocusStack = doing ? 1 : 0;
    if (locked) pthread_mutex_unlock(&mGetLiveViewImageMutex);
}

// Ends the exposure the camera holds open (0x920C): a bulb shot started and
// never ended (by this host, by one that went away, by a program that
// failed) keeps the body answering busy to everything else. The result of
// the end, or 0x2001 when the camera has no such operation.
int EndOpenExposure() {
    if (!PtpGenericInterface_SupportsCommand(kOpEndBulb)) return kOk;
    const uint32_t params[2] = {0, 0};
    const int result = Command(kOpEndBulb, params, 2);
    // Cleared whatever the camera answered, so a failed end is not repeated before each later
    // shot. PtpNikonInterface_BulbStop differs: it clears the mark only on success.
    mExposureOpen = false;
    return result;
}

// The body refused a shot as busy: when its status (asked a few times, 1 s
// at most, while it answers busy itself) says a bulb exposure runs, that
// exposure is ended. true when one was.
bool EndedARunningExposure() {
    if (!PtpGenericInterface_SupportsCommand(kOpEndBulb)) return false;
    int status = PtpNikonInterface_GetDeviceStatus();
    for (int poll = 1; poll < kOpenExposurePolls && status == kDeviceBusy; ++poll) {
        usleep(kStatusPollPause);
        status = PtpNikonInterface_GetDeviceStatus();
    }
    // The end is sent only for the bulb status. A body that is still busy after the last poll, or
    // gives another status, leaves the refusal of the shot as it was.
    return status == kBulbRunning && EndOpenExposure() == kOk;
}

int CaptureInMedia() {
    // A focus parameter of 1 means manual focus, 0 autofocus.
    uint32_t first = Generic_FocusParam() == 1 ? kCaptureWithoutAutoFocus : kCaptureWithAutoFocus;
    if (Generic_LiveViewOn() && Generic_FocusParam() == 0) {
        // Live view does not focus on the shot: focus first, then shoot
        // without.
        const int focused = PtpNikonInterface_Focus(1, 0);
        // Without focus no shot is sent, and the waiting flag has not been raised yet, so there is
        // nothing to undo.
        if (focused != kOk) return focused;
        first = kCaptureWithoutAutoFocus;
    }
    // Raised before the command goes out: set afterwards, it could overwrite the clearing done by
    // a capture-complete event that was handled in between, and the shot would seem outstanding
    // for good.
    SetWaitingForCapture(true);
    const uint32_t params[2] = {IsD3X() ? kCaptureWithoutAutoFocus : first, 0};
    int result = Command(kOpCaptureInMedia, params, IsD3X() ? 1 : 2);
    // One repeat, and only if a running bulb exposure was really ended. Any other busy answer goes
    // back to the caller.
    if (result == kDeviceBusy && EndedARunningExposure()) result = Command(kOpCaptureInMedia, params, IsD3X() ? 1 : 2);
    if (result != kOk) {
        SetWaitingForCapture(false);
        return result;
    }
    Generic_SetMagnificationLevel(1);
    // The body took the shot; it answers busy while it exposes and stores.
    // A body that stays busy longer than a capture waits for one is left to
    // finish on its own: the shot stays outstanding until its
    // capture-complete event.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(Generic_CaptureBusyRetryMs());
    for (;;) {
        const int status = PtpNikonInterface_GetDeviceStatus();
        // A running bulb exposure ends the wait as well, because PtpNikonInterface_BulbStart
        // shoots through here and the body would stay in that state until the exposure is ended.
        if (status == kOk || status == kBulbRunning || status == kStatusStoring || status == kStatusNoCard) break;
        if (status == kDeviceBusy) {
            if (std::chrono::steady_clock::now() >= deadline) break;
            usleep(kStatusPollPause);
            continue;
        }
        // Any other status is taken as a failed shot: the flag is dropped so that nobody waits for
        // its event.
        SetWaitingForCapture(false);
        return status;
    }
    // Also reached when the deadline passes with the body still busy. The flag stays raised in
    // each case that gets here.
    return kOk;
}

int StandardCapture() {
    SetWaitingForCapture(true);
    // The plain PTP capture is sent with live view off. If switching it off fails, no shot is
    // tried.
    if (Generic_LiveViewOn()) {
        const int off = PtpNikonInterface_ToggleLiveView(0);
        if (off != kOk) {
            SetWaitingForCapture(false);
            return off;
        }
    }
    const uint32_t params[2] = {0, 0};
    int result = Command(kOpInitiateCapture, params, 2);
    if (result == kDeviceBusy) {
        // A busy body gets one second and one more try; the second answer is final.
        sleep(1);
        result = Command(kOpInitiateCapture, params, 2);
    }
    // On success the flag stays up until the capture-complete event, as the command's answer only
    // says that the shot was accepted.
    if (result != kOk) SetWaitingForCapture(false);
    return result;
}

// One PTP step at destination + written: false when it does not fit.
bool PackPtpStep(uint8_t *destination, uint32_t capacity, uint32_t &written, uint16_t code, const uint32_t *params,
                 uint8_t count) {
    // Holds as long as written does not exceed capacity, which each step keeps true; the unsigned
    // subtraction therefore cannot wrap. The check also keeps the capacity passed to the packer
    // from wrapping.
    if (capacity - written < kStepHeader) return false;
    const int packed = Ptp_PackageCommand(code, params, count, nullptr, 0, destination + written + kStepHeader,
                                          capacity - written - kStepHeader);
    if (packed <= 0) return false;
    // The length is known only after packing, so the header is filled in last. A command packed
    // into 20 bytes gives a step of length 25, and written moves on by 25.
    uint32_to_bytes(static_cast<uint32_t>(packed) + kStepHeader, destination + written);
    destination[written + 4] = kStepPtp;
    written += static_cast<uint32_t>(packed) + kStepHeader;
    return true;
}

bool PackSleepStep(uint8_t *destination, uint32_t capacity, uint32_t &written, float seconds) {
    if (capacity - written < kSleepStepLength) return false;
    uint32_t bits = 0;
    static_assert(sizeof bits == sizeof seconds);
    // The bit pattern of the float is stored, not a rounded integer: 30 seconds become 0x41F00000.
    // memcpy reads the bits without breaking the aliasing rules.
    memcpy(&bits, &seconds, sizeof bits);
    uint32_to_bytes(kSleepStepLength, destination + written);
    destination[written + 4] = kStepSleep;
    uint32_to_bytes(bits, destination + written + kStepHeader);
    written += kSleepStepLength;
    return true;
}

// The autofocus-priority property that emulates a focus-mode switch on a
// camera without 0xD161, with the value for manual (or automatic) focus.
int SwitchThroughPriority(bool manual) {
    const PtpProperty *focus = Record(kFocusMode);
    if (focus == nullptr) return -1;
    const uint32_t focusMode = focus->value;
    // On this model the switch works in AF-C only; in other focus modes it is refused with -1 and
    // nothing is sent.
    if (PtpGenericInterface_CameraModel() == kModelD700 && focusMode != kFocusModeAfC) return -1;
    const PtpProperty *priority = PtpNikonInterface_GetDynamicAfProperty(focusMode);
    if (priority == nullptr) return -1;
    const uint32_t code = priority->code;
    // AF-S priority 1 and AF-C priority 0 release without focus.
    const uint32_t value = code == kAfsPriority ? (manual ? 1 : 0) : (manual ? 0 : 1);
    const int result = SetVerified(code, value);
    // The focus parameter follows only after the camera has confirmed the value, so the two do not
    // drift apart when the write fails.
    if (result == kOk) Generic_SetFocusParam(manual ? 1 : 0);
    return result;
}

}  // namespace

// Called when the camera is let go. It leaves mExposureOpen alone, since the next Nikon session
// start still needs it to end the exposure.
void Nikon_ForgetCaptureState() {
    SetWaitingForCapture(false);
    SetDoingFocusStack(false);
    pthread_mutex_lock(&mWaitingForMovieMutex);
    mWaitingForMovie = 0;
    pthread_mutex_unlock(&mWaitingForMovieMutex);
    // A focus setting remembered from one camera must not be written to the next.
    mPreviousFocusDrive = -1;
    mPreviousLiveViewFocusDrive = -1;
}

namespace {

// One shot, in whatever exposure the body is set to (a bulb start uses it to
// open the exposure); an exposure this library left open is ended first.
int Capture() {
    // The result of the end is not looked at: the shot is tried anyway, and its own answer tells
    // whether the body is still busy.
    if (mExposureOpen.load()) EndOpenExposure();
    return HasVendorCapture() ? CaptureInMedia() : StandardCapture();
}

}  // namespace

// Sends nothing to the camera; it is for the case where the next camera is of another maker.
void Nikon_ForgetOpenExposure() { mExposureOpen = false; }

int Nikon_EndOpenExposureAtSessionStart() {
    if (!PtpGenericInterface_SupportsCommand(kOpEndBulb)) return kOk;
    // The body is asked only when no open exposure is on record. With one on record the end is
    // sent straight away.
    if (!mExposureOpen.load() && PtpNikonInterface_GetDeviceStatus() != kBulbRunning) return kOk;
    return EndOpenExposure();
}

extern "C" {

// A plain shot at bulb would open an exposure nothing closes: refused, and
// nothing is sent (a bulb exposure is PtpNikonInterface_BulbStart's).
int PtpNikonInterface_InitiateImageCapture(void) {
    if (PtpNikonInterface_IsBulbMode()) return PTP_ERROR_BULB_MODE;
    return Capture();
}

int PtpNikonInterface_BulbStart(void) {
    const int saved = Generic_FocusParam();
    // Manual focus for the length of the start, so that the capture opens the exposure without
    // focusing again. If autofocus was on, it runs once below, before the shutter opens. Each way
    // out puts the saved value back.
    Generic_SetFocusParam(1);
    if (saved == 0) {
        const int focused = PtpNikonInterface_Focus(1, 0);
        if (focused != kOk) {
            Generic_SetFocusParam(saved);
            return focused;
        }
    }
    const int result = Capture();
    Generic_SetFocusParam(saved);
    if (result != kOk) return result;
    const int status = PtpNikonInterface_GetDeviceStatus();
    // The exposure is recorded as open only when the body itself says so; otherwise its status is
    // the result.
    if (status == kBulbRunning) mExposureOpen = true;
    return status == kBulbRunning ? kOk : status;
}

int PtpNikonInterface_BulbStop(void) {
    const uint32_t params[2] = {0, 0};
    const int result = Command(kOpEndBulb, params, 2);
    // After a failed end the mark stays, so the next Capture or session start tries to end the
    // exposure again.
    if (result == kOk) mExposureOpen = false;
    return result;
}

// Writes the steps in the order they must run: autofocus and the wait for it if focus is
// automatic, open the shutter, sleep for the exposure, close it. Returns the bytes used, or 0 as
// soon as a step does not fit; the destination may then hold the earlier steps.
uint32_t PtpNikonInterface_PackBulbCommand(uint8_t *destination, uint32_t capacity, uint32_t seconds) {
    if (destination == nullptr) return 0;
    uint32_t written = 0;
    if (Generic_FocusParam() == 0) {
        // The executor repeats the status step while the camera is busy, so
        // the program waits there for the autofocus.
        if (!PackPtpStep(destination, capacity, written, kOpAutoFocus, nullptr, 0)) return 0;
        if (!PackPtpStep(destination, capacity, written, kOpDeviceReady, nullptr, 0)) return 0;
    }
    // Focusing, if wanted, has its own steps above, so the exposure opens without autofocus.
    const uint32_t open[2] = {kCaptureWithoutAutoFocus, 0};
    const uint32_t close[2] = {0, 0};
    if (!PackPtpStep(destination, capacity, written, kOpCaptureInMedia, open, 2)) return 0;
    if (!PackSleepStep(destination, capacity, written, static_cast<float>(seconds))) return 0;
    if (!PackPtpStep(destination, capacity, written, kOpEndBulb, close, 2)) return 0;
    return written;
}

uint32_t PtpNikonInterface_PackBulbCapture(uint16_t delay, uint32_t seconds, uint8_t **message) {
    if (message == nullptr) return 0;
    // The caller owns the block and releases it with free. On failure the pointer is null and the
    // length 0.
    auto *block = static_cast<uint8_t *>(calloc(kBulbMessageSize, 1));
    *message = block;
    if (block == nullptr) return 0;
    const uint32_t steps =
        PtpNikonInterface_PackBulbCommand(block + kBulbStepsAt, kBulbMessageSize - kBulbStepsAt, seconds);
    if (steps == 0) {
        free(block);
        *message = nullptr;
        return 0;
    }
    // The first length covers the whole message, the second, at offset 5, what follows from there:
    // 16 - 5 = 11 header bytes plus the steps. With 60 bytes of steps they are 76 and 71.
    uint32_to_bytes(steps + 16, block);
    block[4] = kMessageCaptureProgram;
    uint32_to_bytes(steps + 11, block + 5);
    block[9] = kProgramBulb;
    uint16_to_bytes(0, block + 10);
    uint16_to_bytes(delay, block + 12);
    uint16_to_bytes(0, block + 14);
    return steps + 16;
}

int PtpNikonInterface_PackImageCapture(uint8_t *destination, uint32_t capacity) {
    if (!HasVendorCapture()) {
        const uint32_t params[2] = {0, 0};
        return Ptp_PackageCommand(kOpInitiateCapture, params, 2, nullptr, 0, destination, capacity);
    }
    // In live view the packed shot goes out without autofocus, as in CaptureInMedia, but no
    // focusing is done here: this only packs one command.
    const bool withoutFocus = Generic_FocusParam() == 1 || Generic_LiveViewOn();
    const uint32_t params[2] = {
        IsD3X() || withoutFocus ? kCaptureWithoutAutoFocus : kCaptureWithAutoFocus, 0};
    return Ptp_PackageCommand(kOpCaptureInMedia, params, IsD3X() ? 1 : 2, nullptr, 0, destination, capacity);
}

int PtpNikonInterface_Focus(uint8_t wait, uint8_t forceManual) {
    // A forced switch to manual happens only in live view with autofocus on and the toggle off.
    // The event tells listeners of the change, which they did not ask for.
    if (forceManual != 0 && Generic_LiveViewOn() && Generic_FocusParam() == 0 && mDoLiveViewFocusToggle == 0) {
        if (PtpNikonInterface_SetFocusMode(1) == kOk) {
            Generic_SetFocusParam(1);
            QueueFocusPropertyEvent();
        }
    }
    // With the toggle on, the focus mode rests at manual; it is set to automatic for this one
    // autofocus run.
    if (Generic_FocusParam() == 1 && mDoLiveViewFocusToggle == 1) PtpNikonInterface_SetFocusMode(0);
    int result = Command(kOpAutoFocus, nullptr, 0);
    // Without wait the result says only that the camera accepted the command, not that it has
    // finished focusing.
    if (result == kOk && wait != 0) result = PtpNikonInterface_WaitForDevice();
    if (Generic_LiveViewOn() && mDoLiveViewFocusToggle == 1) {
        // Half a second passes before manual focus is restored. This happens after a failed
        // autofocus too, and the result returned is still that of the autofocus.
        usleep(kFocusToggleSettle);
        PtpNikonInterface_SetFocusMode(1);
    }
    return result;
}

int PtpNikonInterface_SetFocusMode(int mode) {
    if (Generic_LiveViewOn() && Record(kLiveViewFocus) != nullptr) {
        // Live view focuses through its own property.
        Generic_SetFocusParam(mode);
        // Nothing is sent to the camera here: only the focus parameter changes.
        return kOk;
    }
    const PtpProperty *autoFocus = Record(kAutoFocusMode);
    const bool manual = mode == 1;
    // In PTP a get/set value of 1 marks a writable property. A camera where it is absent or
    // read-only goes through the priority setting.
    if (autoFocus == nullptr || autoFocus->getSet != 1) return SwitchThroughPriority(manual);
    int result;
    if (manual) {
        mPreviousFocusDrive = static_cast<int32_t>(autoFocus->value);
        result = SetVerified(kAutoFocusMode, kAutoFocusManual);
    } else {
        const int32_t previous = mPreviousFocusDrive;
        // With 2 remembered, 2 is written back. With nothing remembered, or with 4 because focus
        // was already manual when manual was asked for, 0 is written, as restoring 4 would leave
        // autofocus off.
        const uint32_t value = previous == -1 || previous == static_cast<int32_t>(kAutoFocusManual)
                                   ? 0
                                   : static_cast<uint32_t>(previous);
        result = SetVerified(kAutoFocusMode, value);
    }
    if (result == kOk) Generic_SetFocusParam(manual ? 1 : 0);
    return result;
}

int PtpNikonInterface_SetLiveViewFocusMode(int mode) {
    const PtpProperty *record = Record(kLiveViewFocus);
    if (record == nullptr) return -1;
    if (mode == 1) {
        mPreviousLiveViewFocusDrive = static_cast<int32_t>(record->value);
        const int result = SetVerified(kLiveViewFocus, kLiveViewFocusManual);
        if (result == kOk) Generic_SetFocusParam(1);
        return result;
    }
    const int32_t previous = mPreviousLiveViewFocusDrive;
    // Remembered values of 3 and above are not restored: 1 comes back as 1, while 4 or nothing
    // becomes 0.
    const uint32_t value = previous == -1 || previous >= 3 ? 0 : static_cast<uint32_t>(previous);
    const int result = SetVerified(kLiveViewFocus, value);
    if (result == kOk) {
        Generic_SetFocusParam(0);
        // Forgotten once restored, so a second switch to automatic without a manual one in between
        // writes 0.
        mPreviousLiveViewFocusDrive = -1;
    }
    return result;
}

// Moves live-view focus from 2, and the autofocus mode from 4, to 0. Other values stay, and the
// results of the writes are not looked at.
void PtpNikonInterface_CheckAfLiveViewFocusMode(void) {
    const PtpProperty *liveView = Record(kLiveViewFocus);
    if (liveView != nullptr && liveView->value == kLiveViewFocusAfF)
        Generic_SetPropertyValue(kLiveViewFocus, 0, kNoVerify);
    const PtpProperty *autoFocus = Record(kAutoFocusMode);
    if (autoFocus != nullptr && autoFocus->value == kAutoFocusManual)
        Generic_SetPropertyValue(kAutoFocusMode, 0, kNoVerify);
}

int PtpNikonInterface_IsAutoFocus(void) {
    // The order matters: in live view the focus parameter decides, because
    // PtpNikonInterface_SetFocusMode changes nothing else there. The camera's own properties are
    // asked after that.
    if (Generic_LiveViewOn() && Record(kLiveViewFocus) != nullptr) return Generic_FocusParam() == 0 ? 1 : 0;
    if (const PtpProperty *autoFocus = Record(kAutoFocusMode)) {
        const uint32_t value = autoFocus->value;
        return value == kAutoFocusManualCamera || value == kAutoFocusManual ? 0 : 1;
    }
    const PtpProperty *focus = Record(kFocusMode);
    if (focus == nullptr) return 0;
    const uint32_t value = focus->value;
    if (value == kFocusModeManual) return 0;
    const uint8_t model = PtpGenericInterface_CameraModel();
    // On these two models AF-C counts as manual focus, without a look at the priority setting.
    if (model == kModelD700 || model == kModelD3) return value != kFocusModeAfC ? 1 : 0;
    const PtpProperty *priority = PtpNikonInterface_GetDynamicAfProperty(value);
    if (priority == nullptr) return 0;
    const uint32_t code = priority->code;
    const uint32_t setting = priority->value;
    // The two priorities run opposite ways: 0 means manual for AF-C but automatic for AF-S. This
    // mirrors the values SwitchThroughPriority writes.
    if (code == kAfcPriority) return setting != 0 ? 1 : 0;
    return setting == 0 ? 1 : 0;
}

int PtpNikonInterface_SupportsFocusChange(void) {
    if (const PtpProperty *autoFocus = Record(kAutoFocusMode))
        return mHostMode.load() == 1 && autoFocus->value != kAutoFocusManualCamera ? 1 : 0;
    const PtpProperty *focus = Record(kFocusMode);
    if (focus == nullptr) return 0;
    const uint32_t value = focus->value;
    if (value == kFocusModeManual) return 0;
    // On this model any focus mode but manual will do; the others need AF-C.
    if (IsD3X()) return 1;
    return value == kFocusModeAfC ? 1 : 0;
}

const PtpProperty *PtpNikonInterface_GetDynamicAfProperty(uint32_t focusMode) {
    if (focusMode == kFocusModeAfS) return Record(kAfsPriority);
    if (focusMode == kFocusModeAfC) return Record(kAfcPriority);
    // Other focus modes have no priority property. Callers must expect null here, and also when
    // the camera lacks the property.
    return nullptr;
}

int PtpNikonInterface_LiveViewFocusForCurrentFocusValue(void) {
    const uint32_t value = ValueOf(kAutoFocusMode, 0);
    // Both manual values map to the one manual value of live view; all others, and a missing
    // property, map to 0.
    return value == kAutoFocusManualCamera || value == kAutoFocusManual ? 4 : 0;
}

int PtpNikonInterface_FocusForCurrentLiveViewFocusValue(void) {
    switch (ValueOf(kLiveViewFocus, 0)) {
    case 2: return 1;
    case 3:
    case 4: return 4;
    default: return 0;
    }
}

int PtpNikonInterface_IsFocusStackSupported(void) {
    const uint8_t model = PtpGenericInterface_CameraModel();
    return model == kModelD5000 || model == kModelD3 ? 0 : 1;
}

int PtpNikonInterface_DoFocusStack(int count, uint32_t direction, uint32_t amount) {
    // Focus stays manual after the stack: nothing here restores the earlier setting.
    Generic_SetFocusParam(1);
    // Under the flag's mutex, as the cancel sets it from another thread.
    pthread_mutex_lock(&mNikonFocusStackMutex);
    // A cancel made before this point is forgotten; one made later counts.
    mCancelFocusStack = 0;
    pthread_mutex_unlock(&mNikonFocusStackMutex);
    SetDoingFocusStack(true);
    int result = kOk;
    for (int shot = 0; shot < count; ++shot) {
        result = PtpNikonInterface_InitiateImageCapture();
        // No lens move follows the last shot: three shots make two moves. A count of 0 or less
        // takes no picture and returns success.
        if (result != kOk || shot + 1 == count) break;
        // The lens moves only once the camera has stored the shot.
        bool cancelled = false;
        // Ends only when the flag is cleared or the stack is cancelled, so the event queue must be
        // handled elsewhere while this thread waits.
        while (CaptureOutstanding()) {
            if ((cancelled = FocusStackCancelled())) break;
            usleep(kFocusStackPollPause);
        }
        // Asked again because a cancel may arrive just as the shot completes, when the loop ends
        // without looking.
        if (cancelled || FocusStackCancelled()) {
            result = -1;
            break;
        }
        sleep(1);
        if (mToggleLiveViewAfterCapture != 0) {
            result = PtpNikonInterface_ToggleLiveView(1);
            if (result != kOk) break;
        }
        sleep(1);
        result = PtpNikonInterface_DriveLens(direction, amount);
        if (result != kOk) break;
        if (FocusStackCancelled()) {
            result = -1;
            break;
        }
        sleep(1);
    }
    // Each way out of the loop breaks to here, so the flag does not stay raised after a failure or
    // a cancel.
    SetDoingFocusStack(false);
    return result;
}

int PtpNikonInterface_CancelFocusStack(void) {
    const int locked = pthread_mutex_lock(&mNikonFocusStackMutex);
    if (locked != 0) return locked;
    // Only a request: a shot or lens move under way is finished, and the stack stops at its next
    // check. Returns 0 or the error of the mutex call.
    mCancelFocusStack = 1;
    return pthread_mutex_unlock(&mNikonFocusStackMutex);
}

int PtpNikonInterface_IsDriveModeContinuous(uint32_t code, uint32_t value) {
    if (code == kDriveMode) return value == 2 || value == 0x8010 ? 1 : 0;
    if (code == kLiveViewDriveMode) return value == 2 || value == 1 ? 1 : 0;
    return 0;
}

int PtpNikonInterface_GetMaxContinuousShots(void) {
    const PtpProperty *available = Record(kAvailableShots);
    const PtpProperty *burst = Record(kContinuousShootingCount);
    // Both numbers are needed for a limit; if either is missing, 30 is assumed.
    if (available == nullptr || burst == nullptr) return kDefaultContinuousShots;
    const uint32_t a = available->value;
    const uint32_t b = burst->value;
    // The smaller number wins: with room for 12 shots and a burst setting of 100, the answer is
    // 12.
    return static_cast<int>((a < b ? a : b) & 0xFFu);
}

}  // extern "C"
