// EOS focus stacking: a series of shots with the lens driven a fixed
// amount between them, which the host may cancel from another thread.
//
// The stack runs on the caller's thread for a few seconds per shot. Each
// capture takes the shutter and event-loop locks itself; the cancel flag
// has its own small mutex and is looked at before every lens movement, so
// a cancel takes effect at most one capture later.

#include <pthread.h>
#include <unistd.h>

#include "camera/eos/EosInternal.h"
#include "camera/generic/GenericInternal.h"
#include "quorvex/PtpEosInterface.h"
#include "quorvex/PtpGenericInterface.h"

namespace {

constexpr uint16_t kResponseOk = 0x2001;
constexpr uint32_t kFocusModeCode = 0xD108;
// The camera needs the pauses: after a shot before the lens moves, and
// after the lens moved before the next shot.
constexpr useconds_t kPauseBeforeDriveMicroseconds = 1500000;
constexpr useconds_t kPauseAfterDriveMicroseconds = 1000000;

pthread_mutex_t mEosFocusStackMutex = PTHREAD_MUTEX_INITIALIZER;
uint8_t mCancelFocusStack = 0;

bool Cancelled() {
    pthread_mutex_lock(&mEosFocusStackMutex);
    const bool cancelled = mCancelFocusStack != 0;
    pthread_mutex_unlock(&mEosFocusStackMutex);
    return cancelled;
}

}  // namespace

extern "C" {

int PtpEosInterface_DoFocusStack(int shots, uint32_t lensDrive) {
    // No autofocus at the shots: the lens stays where the stack drives it.
    Generic_SetFocusParam(1);
    pthread_mutex_lock(&mEosFocusStackMutex);
    mCancelFocusStack = 0;
    pthread_mutex_unlock(&mEosFocusStackMutex);
    Eos_QueuePropertyChanged(PtpGenericInterface_GetProperty(kFocusModeCode), 1);

    for (int shot = 0; shot < shots; ++shot) {
        int result = PtpEosInterface_InitiateImageCapture(1);
        if (result != kResponseOk) return result;
        PtpEosInterface_WaitForCaptureComplete();
        if (shot + 1 >= shots) break;
        if (Cancelled()) return -1;
        usleep(kPauseBeforeDriveMicroseconds);
        result = PtpEosInterface_DriveLens(lensDrive);
        if (result != kResponseOk) return result;
        if (Cancelled()) return -1;
        usleep(kPauseAfterDriveMicroseconds);
    }
    return kResponseOk;
}

int Eos_DoFocusStackEntry(int count, uint32_t lensDrive, uint32_t) { return PtpEosInterface_DoFocusStack(count, lensDrive); }

int PtpEosInterface_CancelFocusStack(void) {
    int result = pthread_mutex_lock(&mEosFocusStackMutex);
    if (result != 0) return result;
    mCancelFocusStack = 1;
    return pthread_mutex_unlock(&mEosFocusStackMutex);
}

}  // extern "C"
