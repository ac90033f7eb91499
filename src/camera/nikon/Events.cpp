// Nikon driver: fetching the camera's event queue (0x90C7) and decoding it
// into library events.

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "camera/generic/GenericInternal.h"
#include "camera/nikon/NikonInternal.h"
#include "quorvex/PtpGenericInterface.h"
#include "quorvex/PtpNikonInterface.h"
#include "transport/ByteOrder.h"

namespace nikon {

// Turns the camera's raw event buffer into library events and keeps the wait flags that capture,
// movie and lens code share. PtpNikonInterface_GetEvent fetches the buffer, and
// PtpNikonInterface_ParseEventBuffer walks its records and hands each known code to a handler. The
// handlers for new objects and changed properties query the camera again, because a record carries
// only a handle or a property code, and then queue the result. The capture handler queues nothing:
// it clears the flag that SetWaitingForCapture sets.
std::atomic<uint8_t> mWaitingForCaptureComplete{0};
std::atomic<uint8_t> mDoingFocusStack{0};
uint8_t mWaitingForMovie = 0;
pthread_mutex_t mWaitingForMovieMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t mGetLiveViewImageMutex = PTHREAD_MUTEX_INITIALIZER;

// The flag is stored even if the lock fails, which its atomic type permits. Holding the mutex
// keeps the change from falling in the middle of a section that owns it.
void SetWaitingForCapture(bool waiting) {
    const bool locked = pthread_mutex_lock(&mGetLiveViewImageMutex) == 0;
    mWaitingForCaptureComplete = waiting ? 1 : 0;
    if (locked) pthread_mutex_unlock(&mGetLiveViewImageMutex);
}

}  // namespace nikon

namespace {

using namespace nikon;

constexpr uint16_t kEventObjectAdded = 0x4002;
constexpr uint16_t kEventPropertyChanged = 0x4006;
constexpr uint16_t kEventCaptureComplete = 0x400D;
constexpr uint32_t kRecordSize = 6;
// The camera finishes writing the shot before live view may fetch again
// (250 ms; the fuzz target shortens it). Waited once per event buffer, at
// its first CaptureComplete: a buffer that repeats the event (a body that
// queued several, or one made up to hold the camera) never waits longer.
std::atomic<useconds_t> mCaptureCompleteSettle{250000};

// If the object's information cannot be read, no event is queued and the movie flag stays as it
// was.
void ObjectAdded(uint32_t handle) {
    PtpObjectRecord object;
    memset(&object, 0, sizeof object);
    if (PtpGenericInterface_GetObjectInfo(handle, &object.info) != kOk) return;
    if (PtpGenericInterface_IsMovieFormat(object.info.objectFormat)) {
        pthread_mutex_lock(&mWaitingForMovieMutex);
        mWaitingForMovie = 0;
        pthread_mutex_unlock(&mWaitingForMovieMutex);
    }
    // The handle comes from the event parameter and is filled in after the query, so the queued
    // record identifies the object.
    object.info.objectHandle = handle;
    PtpEventRecord event;
    memset(&event, 0, sizeof event);
    event.code = PTP_EVENT_OBJECT_ADDED;
    static_assert(sizeof object <= sizeof event.payload);
    memcpy(event.payload, &object, sizeof object);
    PushEvent(&event, 0);
}

void PropertyChanged(uint32_t parameter) {
    const uint32_t code = parameter & 0xFFFFu;
    // Properties the library does not keep are dropped here, before any transaction is spent on
    // them.
    if (!PtpNikonInterface_PropertyToSave(code)) return;
    if (code == kAutoFocusMode) {
        // The camera changes which autofocus modes it allows: the whole
        // description is read again.
        PtpProperty *record = PtpGenericInterface_GetEditableProperty(code);
        if (record == nullptr || PtpGenericInterface_PopulatePropertyDescription(record) < 0) return;
    } else {
        uint8_t *value = nullptr;
        uint32_t length = 0;
        const int result = PtpGenericInterface_GetPropertyValue(code, &value, &length);
        if (result != kOk) {
            free(value);
            return;
        }
        // Decoding updates the stored record, which is why the event below is built from
        // PtpGenericInterface_GetProperty and not from the buffer, already freed by then.
        const int decoded = PtpGenericInterface_PopulatePropertyFromPropertyValueBuffer(code, value, length);
        free(value);
        if (decoded < 0) return;
    }
    QueuePropertyEvent(PtpGenericInterface_GetProperty(code), 0);
}

void CaptureComplete(bool *settled) {
    if (!*settled) {
        usleep(mCaptureCompleteSettle.load());
        *settled = true;
    }
    // Never waits: a live-view fetch may hold the mutex across a transaction.
    const bool locked = pthread_mutex_trylock(&mGetLiveViewImageMutex) == 0;
    mWaitingForCaptureComplete = 0;
    if (locked) pthread_mutex_unlock(&mGetLiveViewImageMutex);
}

}  // namespace

void Nikon_SetCaptureCompleteSettle(unsigned microseconds) { mCaptureCompleteSettle = microseconds; }

extern "C" {

int PtpNikonInterface_GetEvent(uint8_t **data, uint32_t *length, uint8_t blocking) {
    return PtpGenericInterface_SendCommand(kOpGetEvent, nullptr, 0, nullptr, 0, data, length, blocking);
}

int PtpNikonInterface_ParseEventBuffer(const uint8_t *data, uint32_t length) {
    if (data == nullptr || length == 0) {
        errno = EINVAL;
        return PTP_ERROR_BAD_ARGUMENT;
    }
    if (length < 2) return 1;
    // The count is the camera's word; the records the buffer really holds
    // bound the walk.
    const uint32_t held = (length - 2) / kRecordSize;
    const uint32_t announced = bytes_to_uint16(data);
    const uint32_t count = announced < held ? announced : held;
    bool settled = false;
    uint32_t at = 2;
    // A property the camera reports more than once in one fetch is read and
    // reported once: its value is the same by then.
    uint16_t changed[64];
    size_t changedCount = 0;
    for (uint32_t i = 0; i < count; ++i, at += kRecordSize) {
        const uint16_t code = bytes_to_uint16(data + at);
        const uint32_t parameter = bytes_to_uint32(data + at + 2);
        switch (code) {
        case kEventObjectAdded: ObjectAdded(parameter); break;
        case kEventPropertyChanged: {
            const uint16_t property = static_cast<uint16_t>(parameter & 0xFFFFu);
            bool seen = false;
            for (size_t k = 0; k < changedCount && !seen; ++k) seen = changed[k] == property;
            if (seen) break;
            if (changedCount < sizeof changed / sizeof changed[0]) changed[changedCount++] = property;
            PropertyChanged(parameter);
            break;
        }
        case kEventCaptureComplete: CaptureComplete(&settled); break;
        default: break;  // 0xC101, 0xC102 and the rest carry nothing for the host
        }
    }
    return 1;
}

}  // extern "C"
