// Camera-control library, generic layer: the event queue, the host's event
// and new-object queues with their semaphores, the poll of the camera's
// events and the background polling thread.

#include <pthread.h>
#include <semaphore.h>
#include <unistd.h>

#include <time.h>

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
// Object records kept for BlockForNewObject when the host takes none.
constexpr size_t kNewObjectLimit = 64;
// A wait on a semaphore is cut into slices this long, so that a clock
// change can't stretch a timeout by more than one slice.
constexpr long kWaitSliceNanoseconds = 200L * 1000 * 1000;

// A first-in, first-out list of records of one type under its own mutex,
// holding at most its limit: a push onto a full list drops the oldest record
// and counts it. The mutex is held only while the list is updated, never
// while calling out.
template <typename Record>
class RecordQueue {
public:
    explicit RecordQueue(size_t limit) : mLimit(limit) {}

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
        Node *dropped = nullptr;
        if (mCount >= mLimit && mHead != nullptr) {
            dropped = mHead;
            mHead = dropped->next;
            if (mHead == nullptr) mTail = nullptr;
            --mCount;
            mDropped.fetch_add(1);
        }
        if (mTail != nullptr)
            mTail->next = node;
        else
            mHead = node;
        mTail = node;
        ++mCount;
        const bool unlocked = pthread_mutex_unlock(&mMutex) == 0;
        delete dropped;
        if (!unlocked) return nullptr;  // the node stays queued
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
            --mCount;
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

    uint32_t Dropped() const { return mDropped.load(); }

private:
    struct Node {
        Record record;
        Node *next;
    };
    pthread_mutex_t mMutex = PTHREAD_MUTEX_INITIALIZER;
    Node *mHead = nullptr;
    Node *mTail = nullptr;
    size_t mCount = 0;
    const size_t mLimit;
    std::atomic<uint32_t> mDropped{0};
};

// guarded by its own mutex (mEventStackMutex)
RecordQueue<PtpEventRecord> mEventList(PTP_EVENT_QUEUE_LIMIT);
std::atomic<uint8_t> mNewEvents{0};
RecordQueue<PtpHostEvent> mJniEventList(PTP_EVENT_QUEUE_LIMIT);
RecordQueue<PtpObjectRecord> mJniObjectList(kNewObjectLimit);

// Waking blocked hosts: every wake raises the generation, and a wait that
// began under an older generation ends. The counts say how many waits are
// under way on each semaphore, so a wake posts each of them once.
std::atomic<uint32_t> mWakeGeneration{0};
std::atomic<int> mEventWaiters{0};
std::atomic<int> mObjectWaiters{0};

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

// Waits on the semaphore for one slice at most, and never past the deadline
// (steady clock; none: no deadline). false once the deadline has passed;
// true when the semaphore was posted or the slice ended, so that the caller
// looks at its queue and for a wake again.
bool WaitOn(sem_t *semaphore, const struct timespec *deadline) {
    Generic_InitHostSemaphores();
    long slice = kWaitSliceNanoseconds;
    if (deadline != nullptr) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        const long long left = (static_cast<long long>(deadline->tv_sec) - now.tv_sec) * 1000000000LL +
                               (deadline->tv_nsec - now.tv_nsec);
        if (left <= 0) return false;
        if (left < slice) slice = static_cast<long>(left);
    }
    struct timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_nsec += slice;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000L;
    }
    sem_timedwait(semaphore, &until);
    return true;
}

// The steady-clock deadline timeoutMs from now.
struct timespec DeadlineIn(uint32_t timeoutMs) {
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += static_cast<time_t>(timeoutMs / 1000u);
    deadline.tv_nsec += static_cast<long>(timeoutMs % 1000u) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    return deadline;
}

// Counts a wait under way on one semaphore for as long as it lives.
class Waiting {
public:
    explicit Waiting(std::atomic<int> &count) : mCount(count) { mCount.fetch_add(1); }
    ~Waiting() { mCount.fetch_sub(1); }
    Waiting(const Waiting &) = delete;
    Waiting &operator=(const Waiting &) = delete;

private:
    std::atomic<int> &mCount;
};

// One event for the host: its code (copying the payload), or 0 when the
// queue is empty.
int TakeEvent(PtpHostProperty *property, PtpObjectRecord *object) {
    PtpEventRecord event;
    PopEvent(&event);
    switch (event.code) {
    case PTP_EVENT_OBJECT_ADDED:
    case PTP_EVENT_OBJECT_REMOVED: memcpy(object, event.payload, sizeof *object); break;
    case PTP_EVENT_PROPERTY_CHANGED: {
        const PtpProperty *record = nullptr;
        memcpy(&record, event.payload, sizeof record);
        ConvertToJniProperty(property, record);
        break;
    }
    default: break;
    }
    return static_cast<int>(event.code);
}

// BlockForEvent's wait, with a deadline or without: the event code, 0 when
// the deadline passed, PTP_WAIT_WOKEN after a wake.
int WaitForEvent(PtpHostProperty *property, PtpObjectRecord *object, const struct timespec *deadline) {
    Waiting waiting(mEventWaiters);
    const uint32_t generation = mWakeGeneration.load();
    for (;;) {
        const int code = TakeEvent(property, object);
        if (code != PTP_EVENT_NONE) return code;
        if (mWakeGeneration.load() != generation) return PTP_WAIT_WOKEN;
        if (!WaitOn(&mEventSemaphore, deadline)) {
            const int last = TakeEvent(property, object);
            return last != PTP_EVENT_NONE ? last : PTP_EVENT_NONE;
        }
    }
}

// BlockForNewObject's wait: 1 with a record, 0 when the deadline passed,
// PTP_WAIT_WOKEN after a wake. Entries without a handle are dropped.
int WaitForObject(PtpObjectRecord *out, const struct timespec *deadline) {
    Waiting waiting(mObjectWaiters);
    const uint32_t generation = mWakeGeneration.load();
    for (;;) {
        while (mJniObjectList.Pop(out))
            if (out->info.objectHandle != 0) return 1;
        if (mWakeGeneration.load() != generation) return PTP_WAIT_WOKEN;
        if (!WaitOn(&mNewObjectSemaphore, deadline)) {
            while (mJniObjectList.Pop(out))
                if (out->info.objectHandle != 0) return 1;
            return 0;
        }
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
    // A new object is also there for a host waiting in BlockForNewObject.
    if (event->code == PTP_EVENT_OBJECT_ADDED) {
        PtpObjectRecord object;
        memcpy(&object, event->payload, sizeof object);
        PushJniObject(&object);
    }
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

void Generic_EmptyQueues() {
    PtpEventRecord event;
    while (mEventList.Pop(&event)) {
    }
    PtpHostEvent hostEvent;
    while (mJniEventList.Pop(&hostEvent)) {
    }
    PtpObjectRecord object;
    while (mJniObjectList.Pop(&object)) {
    }
    mNewEvents = 0;
}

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

bool Generic_EventLoopRunning() { return mEventThreadStarted.load() != 0; }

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
    // No more events will come from the camera: a host blocked for one
    // hears so instead of waiting for ever.
    PtpJniInterface_WakeWaiters();
    return 0;
}

void PtpGenericInterface_EventCheckLoopError(int) {
    PtpEventRecord event;
    memset(&event, 0, sizeof event);
    event.code = PTP_EVENT_POLLING_STOPPED;
    PushEvent(&event, 1);
}

void Internal_EventCheckLoopError(int result) { PtpGenericInterface_EventCheckLoopError(result); }

int PtpJniInterface_BlockForEvent(PtpHostProperty *property, PtpObjectRecord *object) {
    if (property == nullptr || object == nullptr) return -1;
    return WaitForEvent(property, object, nullptr);
}

int PtpJniInterface_BlockForEventTimeout(PtpHostProperty *property, PtpObjectRecord *object, uint32_t timeoutMs) {
    if (property == nullptr || object == nullptr) return -1;
    const struct timespec deadline = DeadlineIn(timeoutMs);
    return WaitForEvent(property, object, &deadline);
}

PtpObjectRecord *PtpJniInterface_BlockForNewObject(PtpObjectRecord *out) {
    if (out == nullptr) return nullptr;
    if (WaitForObject(out, nullptr) != 1) memset(out, 0, sizeof *out);  // woken: handle 0
    return out;
}

int PtpJniInterface_BlockForNewObjectTimeout(PtpObjectRecord *out, uint32_t timeoutMs) {
    if (out == nullptr) {
        errno = EINVAL;
        return PTP_ERROR_BAD_ARGUMENT;
    }
    const struct timespec deadline = DeadlineIn(timeoutMs);
    const int result = WaitForObject(out, &deadline);
    if (result != 1) memset(out, 0, sizeof *out);
    return result;
}

void PtpJniInterface_WakeWaiters(void) {
    mWakeGeneration.fetch_add(1);
    for (int i = mEventWaiters.load(); i > 0; --i) PostOn(&mEventSemaphore);
    for (int i = mObjectWaiters.load(); i > 0; --i) PostOn(&mNewObjectSemaphore);
}

uint32_t PtpGenericInterface_DroppedEvents(void) { return mEventList.Dropped(); }

}  // extern "C"
