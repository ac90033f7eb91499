// Camera-control library, generic layer: the event queue, the host's event
// and new-object queues with their semaphores, the poll of the camera's
// events and the background polling thread.

#include <pthread.h>
#include <semaphore.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "camera/generic/GenericInternal.h"
#include "quorvex/PtpGenericInterface.h"

namespace {

constexpr uint16_t kBatteryLevel = 0x5001;
constexpr int kBatteryRefreshPolls = 30;  // refreshed when the counter reaches this: every 31st poll
constexpr int kResponseOk = 0x2001;

// A first-in, first-out list of records of one type under its own mutex.
// The mutex is held only while the list is updated, never while calling out.
template <typename Record>
class RecordQueue {
public:
    // The new node, or null when nothing was queued.
    void *Push(const Record &record) {
        Node *node = new (std::nothrow) Node;
        if (node == nullptr) return nullptr;
        if (pthread_mutex_lock(&mMutex) != 0) {
            delete node;
            return nullptr;
        }
        memcpy(&node->record, &record, sizeof record);
        node->next = nullptr;
        if (mTail != nullptr)
            mTail->next = node;
        else
            mHead = node;
        mTail = node;
        if (pthread_mutex_unlock(&mMutex) != 0) return nullptr;  // the node stays queued
        return node;
    }

    // true with the oldest record in out; false (out all zero) when empty.
    bool Pop(Record *out) {
        memset(out, 0, sizeof *out);
        if (pthread_mutex_lock(&mMutex) != 0) return false;
        Node *node = mHead;
        if (node != nullptr) {
            mHead = node->next;
            if (mHead == nullptr) mTail = nullptr;
        }
        if (pthread_mutex_unlock(&mMutex) != 0) {
            delete node;  // taken off the list but not delivered
            return false;
        }
        if (node == nullptr) return false;
        memcpy(out, &node->record, sizeof *out);
        delete node;
        return true;
    }

private:
    struct Node {
        Record record;
        Node *next;
    };
    pthread_mutex_t mMutex = PTHREAD_MUTEX_INITIALIZER;
    Node *mHead = nullptr;
    Node *mTail = nullptr;
};

RecordQueue<PtpEventRecord> mEventList;  // guarded by its own mutex (mEventStackMutex)
std::atomic<uint8_t> mNewEvents{0};
RecordQueue<PtpHostEvent> mJniEventList;
RecordQueue<PtpObjectRecord> mJniObjectList;

sem_t mEventSemaphore;
sem_t mNewObjectSemaphore;
pthread_once_t mSemaphoresOnce = PTHREAD_ONCE_INIT;

// Polling thread; the event-loop lock is EventLoopLock.cpp's.
pthread_mutex_t mCheckingEventMutex = PTHREAD_MUTEX_INITIALIZER;
// Start and stop of the thread, and whether a thread is left to be joined.
pthread_mutex_t mEventThreadControl = PTHREAD_MUTEX_INITIALIZER;
pthread_t mEventThread;
bool mEventThreadJoinable = false;
std::atomic<uint8_t> mEventThreadStarted{0};
std::atomic<uint8_t> killThread{0};
std::atomic<unsigned> mPollPauseMicroseconds{1000000};

void InitSemaphores() {
    sem_init(&mEventSemaphore, 1, 0);
    sem_init(&mNewObjectSemaphore, 1, 0);
}

void WaitOn(sem_t *semaphore) {
    Generic_InitHostSemaphores();
    while (sem_wait(semaphore) != 0 && errno == EINTR) {
    }
}

void PostOn(sem_t *semaphore) {
    Generic_InitHostSemaphores();
    sem_post(semaphore);
}

void *EventCheckLoop(void *argument) {
    auto errorCallback = reinterpret_cast<PtpEventLoopErrorCallback>(argument);
    mEventThreadStarted = 1;
    int pollCounter = 0;
    for (;;) {
        // The wait for the lock ends on a stop request too: a press may hold
        // the lock for a whole exposure, or never give it back.
        if (!Generic_LockEventLoopUnless(&killThread)) {
            if (killThread) {
                mEventThreadStarted = 0;
                return nullptr;
            }
            sleep(1);
            continue;
        }
        if (killThread) {
            Generic_UnlockEventLoop();
            mEventThreadStarted = 0;
            return nullptr;
        }
        if (PtpGenericInterface_CameraManufacturer() == PTP_MAKER_NIKON) {
            if (pollCounter == kBatteryRefreshPolls) {
                PtpGeneric_RefreshPropertyDescription(kBatteryLevel);
                pollCounter = 0;
            } else {
                ++pollCounter;
            }
        }
        int result = PtpGenericInterface_EventCheck(1);
        Generic_UnlockEventLoop();
        if (result < 0) {
            // The thread counts as stopped before the host hears of it, so
            // that a host may start polling again from the callback itself.
            mEventThreadStarted = 0;
            if (errorCallback != nullptr) errorCallback(result);
            return nullptr;
        }
        usleep(mPollPauseMicroseconds.load());
    }
}

// Joins a thread that ended or was asked to end; with the control mutex held.
void ReapEventThread() {
    if (!mEventThreadJoinable) return;
    if (pthread_equal(mEventThread, pthread_self()))
        pthread_detach(mEventThread);  // started again from its own error callback
    else
        pthread_join(mEventThread, nullptr);
    mEventThreadJoinable = false;
}

}  // namespace

void Generic_InitHostSemaphores() { pthread_once(&mSemaphoresOnce, InitSemaphores); }

void *PushEvent(const PtpEventRecord *event, uint8_t notify) {
    if (event == nullptr) return nullptr;
    void *node = mEventList.Push(*event);
    if (node == nullptr) return nullptr;
    mNewEvents = 1;
    if (notify != 0) Generic_NotifyEvent();
    return node;
}

PtpEventRecord *PopEvent(PtpEventRecord *out) {
    if (out == nullptr) return nullptr;
    mEventList.Pop(out);
    return out;
}

bool Generic_NewEvents() { return mNewEvents.load() != 0; }
void Generic_ClearNewEvents() { mNewEvents = 0; }

void *PushJniEvent(const PtpHostEvent *event) {
    if (event == nullptr) return nullptr;
    void *node = mJniEventList.Push(*event);
    if (node != nullptr) PostOn(&mEventSemaphore);
    return node;
}

PtpHostEvent *PopJniEvent(PtpHostEvent *out) {
    if (out == nullptr) return nullptr;
    mJniEventList.Pop(out);
    return out;
}

void *PushJniObject(const PtpObjectRecord *object) {
    if (object == nullptr) return nullptr;
    void *node = mJniObjectList.Push(*object);
    if (node != nullptr) PostOn(&mNewObjectSemaphore);
    return node;
}

PtpObjectRecord *PopObject(PtpObjectRecord *out) {
    if (out == nullptr) return nullptr;
    mJniObjectList.Pop(out);
    return out;
}

void Generic_SetEventPollPause(unsigned microseconds) { mPollPauseMicroseconds = microseconds; }

extern "C" {

void PtpGenericInterface_DefaultEventCallback(void) { PostOn(&mEventSemaphore); }

int PtpGenericInterface_EventCheck(uint8_t blocking) {
    if (pthread_mutex_trylock(&mCheckingEventMutex) != 0) return PTP_ERROR_LOCK;
    const MakerDriver *driver = MakerDriverFor(PtpGenericInterface_CameraManufacturer());
    if (driver == nullptr || driver->getEvent == nullptr) {
        pthread_mutex_unlock(&mCheckingEventMutex);
        return PTP_ERROR_GENERAL;
    }
    uint8_t *data = nullptr;
    uint32_t length = 0;
    int result = driver->getEvent(&data, &length, blocking);
    pthread_mutex_unlock(&mCheckingEventMutex);
    // Only the data of a transaction the camera completed is decoded.
    if (result == kResponseOk && data != nullptr && length != 0) {
        Generic_ClearNewEvents();
        if (driver->parseEventBuffer != nullptr) driver->parseEventBuffer(data, length);
        if (Generic_NewEvents()) Generic_NotifyEvent();
    }
    free(data);
    return result;
}

int PtpGenericInterface_StartEventCheckLoop(PtpEventLoopErrorCallback errorCallback) {
    pthread_mutex_lock(&mEventThreadControl);
    if (mEventThreadStarted) {
        pthread_mutex_unlock(&mEventThreadControl);
        return mEventThreadStarted;
    }
    ReapEventThread();
    killThread = 0;
    // Marked running before the thread exists, so that a second start right
    // after this one finds it running.
    mEventThreadStarted = 1;
    int created = pthread_create(&mEventThread, nullptr, EventCheckLoop, reinterpret_cast<void *>(errorCallback));
    if (created == 0)
        mEventThreadJoinable = true;
    else
        mEventThreadStarted = 0;
    pthread_mutex_unlock(&mEventThreadControl);
    return created;
}

int PtpGenericInterface_StopEventCheckLoop(void) {
    pthread_mutex_lock(&mEventThreadControl);
    // From the event callback, on the polling thread during its poll: the
    // thread can't wait for itself.
    if (mEventThreadJoinable && pthread_equal(mEventThread, pthread_self()) && Generic_EventLoopHeldByCaller()) {
        pthread_mutex_unlock(&mEventThreadControl);
        return PTP_ERROR_LOCK;
    }
    // The flag is seen between two polls, or by a thread waiting for the
    // event-loop lock once it is woken; no lock is needed to set it, so a
    // stop never waits for a held shutter press.
    killThread = 1;
    Generic_WakeEventLoopWaiters();
    ReapEventThread();
    pthread_mutex_unlock(&mEventThreadControl);
    return 0;
}

void Internal_EventCheckLoopError(int) {
    PtpEventRecord event;
    memset(&event, 0, sizeof event);
    event.code = PTP_EVENT_POLLING_STOPPED;
    PushEvent(&event, 1);
}

int PtpJniInterface_BlockForEvent(PtpHostProperty *property, PtpObjectRecord *object) {
    if (property == nullptr || object == nullptr) return -1;
    for (;;) {
        PtpEventRecord event;
        PopEvent(&event);
        switch (event.code) {
        case PTP_EVENT_OBJECT_ADDED:
        case PTP_EVENT_OBJECT_REMOVED:
            memcpy(object, event.payload, sizeof *object);
            return static_cast<int>(event.code);
        case PTP_EVENT_PROPERTY_CHANGED: {
            const PtpProperty *record = nullptr;
            memcpy(&record, event.payload, sizeof record);
            ConvertToJniProperty(property, record);
            return static_cast<int>(event.code);
        }
        case PTP_EVENT_NONE: WaitOn(&mEventSemaphore); break;
        default: return static_cast<int>(event.code);
        }
    }
}

PtpObjectRecord *PtpJniInterface_BlockForNewObject(PtpObjectRecord *out) {
    if (out == nullptr) return nullptr;
    for (;;) {
        if (mJniObjectList.Pop(out)) {
            if (out->info.objectHandle != 0) return out;
            continue;  // an entry without a handle is dropped
        }
        WaitOn(&mNewObjectSemaphore);
    }
}

}  // extern "C"
