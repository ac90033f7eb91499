// Camera-control library, generic layer: set-up, the command path every
// library transaction takes, sessions and the camera's maker.

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "quorvex/PtpGenericInterface.h"
#include "camera/generic/GenericInternal.h"
#include "storage/ImageCacheInternal.h"
#include "transport/Ptp.h"

// Carries commands to the camera and keeps track of which camera is connected. Public calls pack
// their parameters and go through PtpGenericInterface_SendCommand, which retries once on a busy
// reply, into PtpGenericInterface_SendCommandFunc, which checks support, takes the locks, sends
// and waits. Initialization has to install the transport functions first; starting a session then
// reads the device info, derives the maker from it and hands over to that maker's driver. The
// device info kept here also decides which operations may be sent, and the maker selects the
// driver for later calls.
PtpCameraInfo mCameraInfo;

namespace {

constexpr uint16_t kOpGetDeviceInfo = 0x1001;
constexpr uint16_t kOpOpenSession = 0x1002;
constexpr uint16_t kOpCloseSession = 0x1003;
constexpr uint16_t kOpGetNumObjects = 0x1006;
constexpr uint16_t kOpGetObject = 0x1009;
constexpr uint16_t kOpPowerDown = 0x1013;
constexpr uint16_t kOpGetDevicePropDesc = 0x1014;
constexpr uint16_t kOpResetDevicePropValue = 0x1017;

constexpr int kResponseOk = 0x2001;
constexpr int kResponseDeviceBusy = 0x2019;
constexpr int kResponseVendorBusy = 0xA102;

constexpr int kCommandLockSeconds = 10;
// 50,000 microseconds is a pause of 50 ms before the single retry.
constexpr useconds_t kBusyRetryMicroseconds = 50000;

uint16_t mCameraManufacturer = 0;
uint8_t mCameraModel = 0;
std::atomic<uint8_t> mMagnificationLevel{1};
std::atomic<int> mFocusParam{0};
std::atomic<uint8_t> mLiveViewOn{0};
PtpLockFunction mLockTransport = nullptr;
std::atomic<PtpEventCallback> mEventNotification{nullptr};
pthread_mutex_t mSendMutex = PTHREAD_MUTEX_INITIALIZER;
// Counts the sessions opened: the image cache serves one camera session's
// images only, since handles of another session may name other images.
std::atomic<uint32_t> mSessionNumber{0};

// With blocking at 0 a busy mutex fails at once; otherwise the caller waits for up to ten seconds.
bool TakeCommandLock(uint8_t blocking) {
    if (!blocking) return pthread_mutex_trylock(&mSendMutex) == 0;
    struct timespec deadline;
    // pthread_mutex_timedlock expects an absolute CLOCK_REALTIME time, not a duration, so the wait
    // is added to the current time.
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += kCommandLockSeconds;
    return pthread_mutex_timedlock(&mSendMutex, &deadline) == 0;
}

// Tells the image cache which camera session it serves: the serial number
// from the last DeviceInfo and the session count.
void SelectCacheCamera() {
    char serial[sizeof mCameraInfo.serialNumber + 1];
    memcpy(serial, mCameraInfo.serialNumber, sizeof mCameraInfo.serialNumber);
    serial[sizeof mCameraInfo.serialNumber] = '\0';
    ImageCache_SelectCamera(serial, mSessionNumber.load());
}

int SimpleCommand(uint16_t code, const uint32_t *params, uint8_t count) {
    // Null output pointers make the send path wait for a bare response instead of data.
    return PtpGenericInterface_SendCommand(code, params, count, nullptr, 0, nullptr, nullptr, 1);
}

}  // namespace

void Generic_SetCameraModel(uint8_t model) { mCameraModel = model; }

int Generic_FocusParam() { return mFocusParam.load(); }
void Generic_SetFocusParam(int mode) { mFocusParam = mode; }
uint8_t Generic_MagnificationLevel() { return mMagnificationLevel; }
void Generic_SetMagnificationLevel(uint8_t level) { mMagnificationLevel = level; }
bool Generic_LiveViewOn() { return mLiveViewOn.load() != 0; }
void Generic_SetLiveViewOn(bool on) { mLiveViewOn = on ? 1 : 0; }

namespace {

// Nothing the library learnt of one camera carries over to the next: the
// generic flags go back to their start values and every maker's driver
// forgets its state. maker: the maker of the camera now on the link (0:
// unknown).
void ForgetCamera(uint16_t maker) {
    mCameraModel = 0;
    mMagnificationLevel = 1;
    mLiveViewOn = 0;
    for (uint16_t driverMaker : {PTP_MAKER_CANON, PTP_MAKER_NIKON}) {
        const MakerDriver *driver = MakerDriverFor(driverMaker);
        if (driver != nullptr && driver->forgetCamera != nullptr) driver->forgetCamera(driverMaker == maker);
    }
}

}  // namespace

void Generic_NotifyEvent() {
    // The pointer is loaded once into a local, so a change by another thread between the test and
    // the call cannot turn it into null.
    PtpEventCallback callback = mEventNotification.load();
    if (callback != nullptr) callback();
}

extern "C" {

// Both lock and eventCallback may be null, since each is tested before use. The camera info, maker
// and live view flag keep their earlier values.
void PtpGenericInterface_Initialize(PtpSendFunction send, PtpReceiveFunction receive, PtpLockFunction lock,
                                    PtpEventCallback eventCallback) {
    Generic_ClearProperties();
    mFocusParam = 0;
    mEventNotification = eventCallback;
    Ptp_Initialize(send, receive);
    mLockTransport = lock;
}

int PtpGenericInterface_DefaultSendMessage(uint8_t *, uint32_t) { return 0; }
int PtpGenericInterface_DefaultReceiveMessage(uint8_t **) { return 0; }
// Returning 0 counts as a lock taken, because only a negative result is a failure.
int PtpGenericInterface_DefaultLockTransport(int) { return 0; }

void PtpJniInterface_SyncronousInitialize(void) {
    setvbuf(stdout, nullptr, _IONBF, 0);
    Generic_InitHostSemaphores();
    // No camera behind the transport set here: the maker is read again by
    // the next session start, and until then no maker's operation runs.
    mCameraManufacturer = 0;
    ForgetCamera(0);
    Generic_EmptyQueues();
    PtpGenericInterface_Initialize(PtpGenericInterface_DefaultSendMessage,
                                   PtpGenericInterface_DefaultReceiveMessage,
                                   PtpGenericInterface_DefaultLockTransport,
                                   PtpGenericInterface_DefaultEventCallback);
}

int PtpGenericInterface_SupportsCommand(uint16_t code) {
    // These pass without consulting the list, which is empty until the first device info reply.
    // Without this, the request that fills the list would itself be refused.
    if (code == kOpGetDeviceInfo || code == kOpOpenSession || code == kOpGetNumObjects) return 1;
    // The count is capped at PTP_MAX_CODES before it is used as a loop bound, so a larger reported
    // count does not extend the scan.
    uint32_t listed = mCameraInfo.operationCount < PTP_MAX_CODES ? mCameraInfo.operationCount : PTP_MAX_CODES;
    for (uint32_t i = 0; i < listed; ++i)
        if (mCameraInfo.operations[i] == code) return 1;
    return code == kOpGetObject ? 1 : 0;
}

// Returns a negative library error or what the wait for the reply returned. The mutex is taken
// before the transport lock, and every exit after that point has to release what was taken.
int PtpGenericInterface_SendCommandFunc(uint16_t code, const uint32_t *params, uint8_t count,
                                        const uint8_t *data, uint32_t dataLength, uint8_t **outData,
                                        uint32_t *outLength, uint8_t blocking) {
    if (!PtpGenericInterface_SupportsCommand(code)) return PTP_ERROR_NOT_SUPPORTED;
    if (!TakeCommandLock(blocking)) return PTP_ERROR_LOCK;
    // The host's lock function receives 1 to take the transport and 0 to release it.
    if (mLockTransport != nullptr && mLockTransport(1) < 0) {
        pthread_mutex_unlock(&mSendMutex);
        return PTP_ERROR_LOCK;
    }
    // A data phase needs both a buffer and a nonzero length; a buffer of length 0 is sent as a
    // plain command.
    int sent = (data != nullptr && dataLength != 0) ? Ptp_SendDataCommand(code, params, count, data, dataLength)
                                                   : Ptp_SendStdCommand(code, params, count);
    if (sent < 0) {
        pthread_mutex_unlock(&mSendMutex);
        if (mLockTransport != nullptr) mLockTransport(0);
        return sent;
    }
    // A non-negative send result is the transaction id, which ties the wait below to this command.
    const uint32_t transactionId = static_cast<uint32_t>(sent);
    int result = (outData != nullptr && outLength != nullptr) ? Ptp_WaitForData(outData, outLength, transactionId)
                                                              : Ptp_WaitForResponse(transactionId);
    if (mLockTransport != nullptr) mLockTransport(0);
    if (pthread_mutex_unlock(&mSendMutex) != 0) return PTP_ERROR_LOCK;
    return result;
}

int PtpGenericInterface_SendCommand(uint16_t code, const uint32_t *params, uint8_t count, const uint8_t *data,
                                    uint32_t dataLength, uint8_t **outData, uint32_t *outLength,
                                    uint8_t blocking) {
    int result = PtpGenericInterface_SendCommandFunc(code, params, count, data, dataLength, outData, outLength,
                                                     blocking);
    // Only the two busy codes lead to a retry. The second result is returned whatever it is, even
    // busy again.
    if (result != kResponseDeviceBusy && result != kResponseVendorBusy) return result;
    if (outData != nullptr && *outData != nullptr) {
        // A buffer received with the busy reply is released here, as the second attempt would
        // overwrite the pointer and leak it.
        free(*outData);
        *outData = nullptr;
    }
    // No lock is held during the pause, so another thread's command may run before the retry.
    usleep(kBusyRetryMicroseconds);
    return PtpGenericInterface_SendCommandFunc(code, params, count, data, dataLength, outData, outLength,
                                               blocking);
}

int PtpGenericInterface_OpenSession(void) {
    const uint32_t sessionId = 1;
    int result = SimpleCommand(kOpOpenSession, &sessionId, 1);
    if (result == kResponseOk) {
        ++mSessionNumber;
        SelectCacheCamera();
    }
    return result;
}

int PtpGenericInterface_CloseSession(void) { return SimpleCommand(kOpCloseSession, nullptr, 0); }

int PtpGenericInterface_KeepAlive(void) {
    const MakerDriver *driver = MakerDriverFor(mCameraManufacturer);
    // The maker's own keep-alive takes precedence. Otherwise an object count over all stores
    // serves as traffic, and only its response code is used.
    if (driver != nullptr && driver->keepAlive != nullptr) return driver->keepAlive();
    const uint32_t allStores = 0xFFFFFFFFu;
    return SimpleCommand(kOpGetNumObjects, &allStores, 1);
}

int PtpGenericInterface_PowerDown(void) { return SimpleCommand(kOpPowerDown, nullptr, 0); }

int PtpGenericInterface_ResetPropertyValue(uint16_t propertyCode) {
    const uint32_t parameter = propertyCode;
    return SimpleCommand(kOpResetDevicePropValue, &parameter, 1);
}

// On return the reply buffer belongs to the caller, who releases it with
// PtpGenericInterface_FreePointer.
int PtpGenericInterface_GetPropertyDescription(uint16_t propertyCode, uint8_t **outData, uint32_t *outLength) {
    const uint32_t parameter = propertyCode;
    return PtpGenericInterface_SendCommand(kOpGetDevicePropDesc, &parameter, 1, nullptr, 0, outData, outLength, 1);
}

int PtpGenericInterface_GetCameraInfo(PtpCameraInfo *record) {
    if (record == nullptr) {
        errno = EINVAL;
        return PTP_ERROR_BAD_ARGUMENT;
    }
    uint8_t *data = nullptr;
    uint32_t length = 0;
    int result = PtpGenericInterface_SendCommand(kOpGetDeviceInfo, nullptr, 0, nullptr, 0, &data, &length, 1);
    if (result != kResponseOk) {
        free(data);
        return result;
    }
    int parsed = PtpGenericInterface_ParseDeviceInfo(record, data, length);
    free(data);
    if (parsed < 0) return parsed;
    if (record != &mCameraInfo) memcpy(&mCameraInfo, record, sizeof mCameraInfo);
    // Another body behind the same link: the cache must not answer for it
    // with the last one's images.
    SelectCacheCamera();
    return kResponseOk;
}

const char *PtpGenericInterface_GetCameraName(void) {
    if (mCameraInfo.vendorExtensionId != 0) return mCameraInfo.model;
    return PtpGenericInterface_GetCameraInfo(&mCameraInfo) >= 0 ? mCameraInfo.model : nullptr;
}

const char *PtpGenericInterface_CameraSerialNumber(void) { return mCameraInfo.serialNumber; }

int PtpGenericInterface_GetCameraManufacturer(void) {
    // A scratch record, so that a failed read leaves the library's copy as
    // it was.
    PtpCameraInfo scratch = mCameraInfo;
    if (PtpGenericInterface_GetCameraInfo(&scratch) != kResponseOk) return PTP_DEVICE_INFO_UNREADABLE;
    // The successful read above also refreshed mCameraInfo, so the shared copy is compared. Five
    // characters are enough: "Canon Inc." matches, while "canon" does not because case counts.
    if (strncmp(mCameraInfo.manufacturer, "Canon", 5) == 0)
        mCameraManufacturer = PTP_MAKER_CANON;
    else if (strncmp(mCameraInfo.manufacturer, "Nikon", 5) == 0)
        mCameraManufacturer = PTP_MAKER_NIKON;
    else
        mCameraManufacturer = 0;
    return mCameraManufacturer;
}

uint16_t PtpGenericInterface_CameraManufacturer(void) { return mCameraManufacturer; }

uint8_t PtpGenericInterface_CameraModel(void) { return mCameraModel; }

int PtpGenericInterface_IsNikon(void) { return mCameraManufacturer == PTP_MAKER_NIKON ? 1 : 0; }

int PtpGenericInterface_CameraSupported(void) {
    const MakerDriver *driver = MakerDriverFor(mCameraManufacturer);
    if (driver == nullptr || driver->cameraSupported == nullptr) return 0;
    return driver->cameraSupported();
}

int PtpGeneric_RefreshPropertyDescription(uint16_t propertyCode) {
    if (mCameraManufacturer != PTP_MAKER_NIKON) return -1;
    const MakerDriver *driver = MakerDriverFor(mCameraManufacturer);
    if (driver == nullptr || driver->refreshPropertyDescription == nullptr) return -1;
    return driver->refreshPropertyDescription(propertyCode);
}

int PtpGenericInterface_StartSession(uint8_t hostMode) {
    Generic_ForgetPropertyNames();
    Ptp_ResetTransactionId();
    int maker = PtpGenericInterface_GetCameraManufacturer();
    ForgetCamera(maker == PTP_MAKER_CANON || maker == PTP_MAKER_NIKON ? static_cast<uint16_t>(maker) : 0);
    if (maker != PTP_MAKER_CANON && maker != PTP_MAKER_NIKON) return maker;
    int supported = PtpGenericInterface_CameraSupported();
    if (supported == 0) return PTP_MODEL_NOT_SUPPORTED;
    // Names and value texts of this maker's properties from here on.
    Generic_SelectPropertyNames(static_cast<uint16_t>(maker));
    const MakerDriver *driver = MakerDriverFor(static_cast<uint16_t>(maker));
    int result = driver->startSession != nullptr ? driver->startSession(hostMode) : PTP_MODEL_NOT_SUPPORTED;
    if (result == kResponseOk && supported == -1) return PTP_MODEL_PARTLY_SUPPORTED;
    return result;
}

void *PtpGenericInterface_AllocateMemory(void **out, uint32_t size) {
    // A size of 0 is raised to one byte below, so a null result means a null out or a failed
    // allocation, not an empty request.
    if (out == nullptr) return nullptr;
    *out = malloc(size != 0 ? size : 1);
    return *out;
}

void PtpGenericInterface_FreePointer(void *pointer) { free(pointer); }

}  // extern "C"
