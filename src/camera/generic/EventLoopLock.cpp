// The event-loop lock: one event poll, or one property change with its
// confirmation, at a time.

#include <pthread.h>

#include <atomic>

#include "camera/generic/GenericInternal.h"

namespace {

pthread_mutex_t mEventLoopMutex;
pthread_once_t mEventLoopMutexOnce = PTHREAD_ONCE_INIT;
// The thread that holds the lock (valid while mEventLoopHeld is set).
std::atomic<bool> mEventLoopHeld{false};
std::atomic<pthread_t> mEventLoopOwner{};

// An error-checking mutex: a thread that already holds the lock (a driver
// setting a property from inside a poll) gets a failure instead of waiting
// for itself for ever.
void CreateEventLoopMutex() {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ERRORCHECK);
    pthread_mutex_init(&mEventLoopMutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
}

}  // namespace

bool Generic_LockEventLoop() {
    pthread_once(&mEventLoopMutexOnce, CreateEventLoopMutex);
    if (pthread_mutex_lock(&mEventLoopMutex) != 0) return false;
    mEventLoopOwner = pthread_self();
    mEventLoopHeld = true;
    return true;
}

bool Generic_UnlockEventLoop() {
    pthread_once(&mEventLoopMutexOnce, CreateEventLoopMutex);
    if (!Generic_EventLoopHeldByCaller()) return false;
    mEventLoopHeld = false;
    return pthread_mutex_unlock(&mEventLoopMutex) == 0;
}

bool Generic_EventLoopHeldByCaller() {
    return mEventLoopHeld.load() && pthread_equal(mEventLoopOwner.load(), pthread_self());
}
