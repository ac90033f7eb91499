// Camera-control library, generic layer: one picture on either maker, from
// a body that may still be busy to the new object's handle.
//
// A Nikon body answers Device Busy for a while after each shot (and after a
// capture program's last one) and says when it is ready through its
// device-ready query; an EOS body answers busy while it writes. Both are
// waited for, each attempt 100 ms after the last, for at most
// PTP_CAPTURE_BUSY_RETRY_MS. The picture is recognised by the cards' object
// lists, before and after, so the host's event queue is not consumed; when
// the host runs no polling thread, the wait polls the camera's events itself
// (the queue then holds them for the host), as an EOS body expects its events
// to be fetched.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "camera/generic/GenericInternal.h"
#include "quorvex/PtpGenericInterface.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kResponseOk = 0x2001;
constexpr int kDeviceBusy = 0x2019;
constexpr int kVendorBusy = 0xA102;
constexpr useconds_t kRetryPauseMicroseconds = 100000;
constexpr useconds_t kObjectPollMicroseconds = 100000;

// PTP_CAPTURE_BUSY_RETRY_MS; tests shorten it.
std::atomic<uint32_t> mBusyRetryMs{PTP_CAPTURE_BUSY_RETRY_MS};

// A busy answer; an operation that expected data gets it negated.
bool Busy(int result) {
    return result == kDeviceBusy || result == kVendorBusy || result == -kDeviceBusy || result == -kVendorBusy;
}

int AllHandles(std::vector<uint32_t> *out) {
    uint32_t *handles = nullptr;
    uint32_t count = 0;
    const int result = PtpGenericInterface_GetObjectHandles(0xFFFFFFFFu, 0, 0, &handles, &count);
    out->clear();
    if (result == kResponseOk && handles != nullptr) out->assign(handles, handles + count);
    free(handles);
    return result;
}

// The first handle of after that before does not hold, or 0.
uint32_t FirstNew(const std::vector<uint32_t> &before, const std::vector<uint32_t> &after) {
    for (uint32_t handle : after)
        if (std::find(before.begin(), before.end(), handle) == before.end()) return handle;
    return 0;
}

// One poll of the camera's events, as the polling thread would make it.
void PollEventsOnce() {
    if (Generic_EventLoopRunning()) return;
    if (!Generic_LockEventLoop()) return;
    PtpGenericInterface_EventCheck(1);
    Generic_UnlockEventLoop();
}

// Takes the picture, retrying busy answers until deadline; the last result.
int TakePicture(const MakerDriver *driver, Clock::time_point deadline) {
    for (;;) {
        int result = kResponseOk;
        if (driver != nullptr && driver->deviceReady != nullptr) result = driver->deviceReady();
        // A body without the query (or one that refuses it) is asked by the
        // shot itself.
        if (!Busy(result)) {
            result = PtpGenericInterface_InitiateImageCapture();
            if (!Busy(result)) return result;
            // A refused EOS press still holds the button (and the event
            // loop) until it is released.
            PtpGenericInterface_InitiateShutterRelease();
        }
        if (Clock::now() >= deadline) return kDeviceBusy;
        usleep(kRetryPauseMicroseconds);
    }
}

}  // namespace

uint32_t Generic_CaptureBusyRetryMs() { return mBusyRetryMs.load(); }
void Generic_SetCaptureBusyRetryMs(uint32_t milliseconds) { mBusyRetryMs = milliseconds; }

extern "C" {

int PtpGenericInterface_CaptureAndWait(uint32_t timeoutMs, uint32_t *handle) {
    if (handle == nullptr) {
        errno = EINVAL;
        return PTP_ERROR_BAD_ARGUMENT;
    }
    *handle = 0;
    const MakerDriver *driver = MakerDriverFor(PtpGenericInterface_CameraManufacturer());
    const Clock::time_point busyDeadline = Clock::now() + std::chrono::milliseconds(Generic_CaptureBusyRetryMs());
    std::vector<uint32_t> before;
    int result = AllHandles(&before);
    while (Busy(result) && Clock::now() < busyDeadline) {
        usleep(kRetryPauseMicroseconds);
        result = AllHandles(&before);
    }
    if (Busy(result)) return kDeviceBusy;
    if (result != kResponseOk) return result;

    result = TakePicture(driver, busyDeadline);
    // An EOS press is held until its release; nothing is owed otherwise. A
    // shot refused because another press holds the button leaves that press
    // to its owner.
    const int released = result == PTP_ERROR_SHUTTER_HELD ? kResponseOk : PtpGenericInterface_InitiateShutterRelease();
    if (result == kResponseOk && released != kResponseOk) result = released;
    if (result != kResponseOk) {
        if (driver != nullptr && driver->finishCapture != nullptr) driver->finishCapture();
        return result;
    }

    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    uint32_t added = 0;
    std::vector<uint32_t> after;
    for (;;) {
        PollEventsOnce();
        result = AllHandles(&after);
        if (result == kResponseOk) added = FirstNew(before, after);
        if (added != 0 || Clock::now() >= deadline) break;
        usleep(kObjectPollMicroseconds);
    }
    if (driver != nullptr && driver->finishCapture != nullptr) driver->finishCapture();
    if (added == 0) return PTP_ERROR_TIMEOUT;
    *handle = added;
    return kResponseOk;
}

}  // extern "C"
