// Nikon driver: the live-view frame fetch (refused while a capture or a
// focus stack runs), the zoom, movie mode and movie recording.

#include <pthread.h>
#include <unistd.h>

#include <cstdlib>

#include "camera/generic/GenericInternal.h"
#include "camera/nikon/NikonInternal.h"
#include "camera/nikon/NikonLiveView.h"
#include "quorvex/PtpGenericInterface.h"
#include "quorvex/PtpNikonInterface.h"

namespace {

using namespace nikon;

constexpr uint16_t kOpGetLiveViewImage = 0x9203;
constexpr uint16_t kOpStartMovieRecord = 0x920A;
constexpr uint16_t kOpEndMovieRecord = 0x920B;
constexpr int kNotInLiveView = 0xA00B;

constexpr uint32_t kLiveViewZoomRatio = 0xD1A3;
constexpr uint32_t kLiveViewSelector = 0xD1A6;
constexpr uint32_t kMovieShutterSpeed = 0xD1A8;
constexpr uint32_t kMovieAperture = 0xD1A9;
constexpr uint32_t kMovieIso = 0xD1AA;
constexpr uint8_t kModelD4 = 200;

// Ten polls 500 ms apart for the previous movie to be stored.
constexpr int kMovieWaitPolls = 10;
constexpr useconds_t kMovieWaitPause = 500000;

// Leaving movie mode must put the camera back in camera mode.
uint8_t mToggleHostBackToCamera = 0;

int SetVerified(uint32_t code, uint32_t value) { return Generic_SetPropertyValue(code, value, kVerify); }

// This looks in the session's property table, not at the camera, so a property whose description
// could not be read at session start counts as absent.
bool HasProperty(uint32_t code) { return PtpGenericInterface_GetProperty(code) != nullptr; }

// mWaitingForMovie under its mutex; false when the mutex fails.
bool SetWaitingForMovie(uint8_t waiting) {
    if (pthread_mutex_lock(&mWaitingForMovieMutex) != 0) return false;
    mWaitingForMovie = waiting;
    pthread_mutex_unlock(&mWaitingForMovieMutex);
    return true;
}

bool WaitingForMovie() {
    pthread_mutex_lock(&mWaitingForMovieMutex);
    const bool waiting = mWaitingForMovie != 0;
    pthread_mutex_unlock(&mWaitingForMovieMutex);
    return waiting;
}

}  // namespace

void Nikon_ForgetMovieState() { mToggleHostBackToCamera = 0; }

extern "C" {

// Both outputs are cleared before anything can fail, and a failing return leaves them null and 0.
// An OK result can still come without a frame, so check the buffer as well as the code.
int PtpNikonInterface_GetLiveViewImage(uint8_t **buffer, uint32_t *length) {
    if (buffer == nullptr || length == nullptr) return PTP_ERROR_BAD_ARGUMENT;
    *buffer = nullptr;
    *length = 0;
    // Captures and focus stacks set their flags under this same mutex. Holding it from the check
    // to the end of the fetch keeps either from starting in between.
    if (pthread_mutex_lock(&mGetLiveViewImageMutex) != 0) return -1;
    if (mWaitingForCaptureComplete.load() != 0 || mDoingFocusStack.load() != 0) {
        pthread_mutex_unlock(&mGetLiveViewImageMutex);
        return kDeviceBusy;
    }
    int result = PtpGenericInterface_SendCommand(kOpGetLiveViewImage, nullptr, 0, nullptr, 0, buffer, length, 1);
    // A data-phase exchange reports a refusal negated.
    if (result == kNotInLiveView || result == -kNotInLiveView) {
        free(*buffer);
        *buffer = nullptr;
        *length = 0;
        // Live view is requested again, but the fetch is not repeated: this call still returns
        // 0xA00B without a frame, and the caller has to ask again.
        PtpNikonInterface_ToggleLiveView(1);
        pthread_mutex_unlock(&mGetLiveViewImageMutex);
        return kNotInLiveView;
    }
    pthread_mutex_unlock(&mGetLiveViewImageMutex);
    if (result != kOk) {
        free(*buffer);
        *buffer = nullptr;
        *length = 0;
        return result;
    }
    if (*buffer == nullptr || *length == 0) return result;
    if (PtpNikonInterface_ExtractLiveViewImage(*buffer, length) != 1) {
        *buffer = nullptr;
        *length = 0;
        return -1;
    }
    return result;
}

int PtpNikonInterface_SetMagnification(int level) {
    // Only level 5 zooms in, with the value chosen per model at session start; any other level, 3
    // for example, writes 0.
    return SetVerified(kLiveViewZoomRatio, level == 5 ? m100ZoomLevel : 0);
}

int PtpNikonInterface_StartMovieMode(void) {
    mToggleHostBackToCamera = 0;
    if (mHostMode.load() == 0) {
        const int switched = PtpNikonInterface_SetCameraMode(1, 0);
        if (switched != kOk) return switched;
        // Set only once the camera has accepted host mode, so StopMovieMode does not undo a mode
        // the host had already chosen.
        mToggleHostBackToCamera = 1;
    }
    const bool d4 = PtpGenericInterface_CameraModel() == kModelD4;
    // The D4 gets its selector before live view starts; other models get it afterwards, once the
    // application mode is set.
    if (d4) {
        const int selector = SetVerified(kLiveViewSelector, 1);
        if (selector != kOk) return selector;
    }
    const int on = PtpNikonInterface_ToggleLiveView(1);
    if (on != kOk) return on;
    // Without the selector in the table, starting movie mode amounts to switching live view on.
    if (!HasProperty(kLiveViewSelector)) return kOk;
    int result = SetVerified(kApplicationMode, 1);
    if (result == kOk && !d4) result = SetVerified(kLiveViewSelector, 1);
    if (result != kOk) {
        PtpNikonInterface_ToggleLiveView(0);
        return result;
    }
    for (uint32_t code : {kMovieShutterSpeed, kMovieAperture, kMovieIso})
        PtpNikon_RefreshPropertyDescription(static_cast<uint16_t>(code));
    return kOk;
}

int PtpNikonInterface_StopMovieMode(void) {
    // Live view goes off first because the camera refuses a mode change while it runs (0xA003). A
    // failing step returns at once and leaves the later ones undone.
    int result = PtpNikonInterface_ToggleLiveView(0);
    if (result != kOk) return result;
    if (HasProperty(kLiveViewSelector)) {
        result = SetVerified(kLiveViewSelector, 0);
        if (result != kOk) return result;
    }
    if (mToggleHostBackToCamera != 0) {
        result = PtpNikonInterface_SetCameraMode(0, 0);
        if (result != kOk) return result;
    }
    QueuePropertyEvent(PtpGenericInterface_GetProperty(kAutoFocusMode), 1);
    return result;
}

int PtpNikonInterface_StartRecordMovie(void) {
    if (!Generic_LiveViewOn()) return -1;
    // The flag is tested before each pause, so nothing is delayed when no movie is pending; the
    // longest wait is 10 x 500 ms, or 5 seconds.
    for (int poll = 0; poll < kMovieWaitPolls && WaitingForMovie(); ++poll) usleep(kMovieWaitPause);
    if (WaitingForMovie()) return kDeviceBusy;
    return Command(kOpStartMovieRecord, nullptr, 0);
}

int PtpNikonInterface_StopRecordMovie(void) {
    // Marked before the command goes out, since marking after the answer could overwrite a clear
    // made in the meantime. On success the mark stays and holds back the next StartRecordMovie.
    if (!SetWaitingForMovie(1)) return -1;
    const int result = Command(kOpEndMovieRecord, nullptr, 0);
    if (result == kOk) return result;
    // The camera did not accept the stop, so the mark is taken back; otherwise the next recording
    // would wait for it.
    if (!SetWaitingForMovie(0)) return -1;
    return result;
}

}  // extern "C"

// Any nonzero argument becomes 1, so 5 switches live view on just as 1 does.
int Nikon_ToggleLiveViewEntry(int on) { return PtpNikonInterface_ToggleLiveView(on != 0 ? 1 : 0); }
int Nikon_FocusEntry() { return PtpNikonInterface_Focus(1, 1); }
