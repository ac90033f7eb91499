// The event-loop lock: one event poll, or one property change with its
// confirmation, at a time; and, on Canon bodies, held while the shutter
// button is down.
//
// Not a plain mutex: a Canon shutter press takes the lock and the matching
// release gives it back, and the two may come from different threads (a
// host presses from its UI thread and releases from a timer; a bulb
// exposure is opened by one request and closed by another). A mutex may
// only be unlocked by its owner, so the lock is a flag under a guard mutex
// with a condition variable: taking it waits until the flag is clear, the
// owner's unlock clears it, and the hand-over unlock clears it whoever took
// it. A thread that already holds the lock gets a failure instead of waiting
// for itself for ever (a driver setting a property from inside a poll, a
// property change while that thread's own press holds the button down).
// The polling thread waits with a stop flag, so that a stop request (or the
// end of the process) ends its wait even while a press holds the lock.

#include <pthread.h>

#include <atomic>

#include "camera/generic/GenericInternal.h"

namespace {

pthread_mutex_t mEventLoopGuard = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t mEventLoopFree = PTHREAD_COND_INITIALIZER;
// Both under mEventLoopGuard; the owner is valid while the lock is held.
bool mEventLoopHeld = false;
pthread_t mEventLoopOwner;

}  // namespace

bool Generic_LockEventLoopUnless(const std::atomic<uint8_t> *stop) {
    if (pthread_mutex_lock(&mEventLoopGuard) != 0) return false;
    if (mEventLoopHeld && pthread_equal(mEventLoopOwner, pthread_self())) {
        pthread_mutex_unlock(&mEventLoopGuard);
        return false;
    }
    while (mEventLoopHeld && (stop == nullptr || stop->load() == 0))
        pthread_cond_wait(&mEventLoopFree, &mEventLoopGuard);
    const bool taken = !mEventLoopHeld;
    if (taken) {
        mEventLoopHeld = true;
        mEventLoopOwner = pthread_self();
    }
    pthread_mutex_unlock(&mEventLoopGuard);
    return taken;
}

bool Generic_LockEventLoop() { return Generic_LockEventLoopUnless(nullptr); }

void Generic_WakeEventLoopWaiters() {
    pthread_mutex_lock(&mEventLoopGuard);
    pthread_cond_broadcast(&mEventLoopFree);
    pthread_mutex_unlock(&mEventLoopGuard);
}

namespace {

bool Release(bool ownerOnly) {
    if (pthread_mutex_lock(&mEventLoopGuard) != 0) return false;
    const bool mayRelease = mEventLoopHeld && (!ownerOnly || pthread_equal(mEventLoopOwner, pthread_self()));
    if (mayRelease) {
        mEventLoopHeld = false;
        // Every waiter looks: one that was told to stop leaves without
        // taking the lock, and must not swallow the wake-up of another.
        pthread_cond_broadcast(&mEventLoopFree);
    }
    pthread_mutex_unlock(&mEventLoopGuard);
    return mayRelease;
}

}  // namespace

bool Generic_UnlockEventLoop() { return Release(true); }

bool Generic_HandOverEventLoop() { return Release(false); }

bool Generic_EventLoopHeldByCaller() {
    pthread_mutex_lock(&mEventLoopGuard);
    const bool held = mEventLoopHeld && pthread_equal(mEventLoopOwner, pthread_self());
    pthread_mutex_unlock(&mEventLoopGuard);
    return held;
}
