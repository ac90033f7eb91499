// USB device access: choosing and opening the camera, raw bulk transfers
// with their one retry, the link-open flag and the transport lock.

#include "transport/Usb.h"

#include <net/if.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "service/Log.h"
#include "transport/ByteOrder.h"
#include "transport/UsbBackend.h"
#include "transport/UsbInternal.h"

namespace {

constexpr int kCameraInterface = 0;
// The still-image interface's endpoints. Every known body has bulk OUT
// 0x02, bulk IN 0x81 and interrupt IN 0x83; a body that numbers them
// otherwise says so in its descriptors, and the chosen camera's are used.
struct CameraEndpoints {
    unsigned char out = 0x02;
    unsigned char in = 0x81;
    unsigned char events = 0x83;
};
constexpr uint8_t kEndpointDirectionIn = 0x80;
constexpr uint8_t kTransferTypeMask = 0x03;
constexpr uint8_t kTransferBulk = 2;
constexpr uint8_t kTransferInterrupt = 3;
constexpr unsigned kTransferTimeoutMs = 6000;
constexpr uint8_t kStillImageClass = 6;
constexpr int kDebugLevel = 3;
constexpr int kInitAttempts = 6;

// Only the installed choice, which may change while a session runs. Work on an open handle goes
// through mActiveBackend instead, because handles and devices belong to the backend that made
// them.
std::atomic<const UsbBackend *> mBackend{nullptr};

// The backend of the current bus-library session: the one that was
// initialised, and so the one that must close, release and exit.
const UsbBackend *mActiveBackend = nullptr;
// Usb_PrintDevices can initialise the library again while a session is running, so this can exceed
// 1. ShutDownLibrary calls exit once for each.
int mLibraryInits = 0;  // successful init calls not yet matched by exit

UsbDevice *cameraDevice = nullptr;         // holds one device reference while set
CameraEndpoints mEndpoints;                // the chosen camera's; under mDeviceGuard
UsbDeviceHandle *cameraDevHandle = nullptr;
// Atomic because no single lock covers it: Usb_Initialize and Usb_Close write it under
// mDeviceGuard, SetUsbConnection under mUsbMutex, and UsbLinkOpen reads it with neither.
std::atomic<uint8_t> mUsbConnected{0};
// Whether the last search found no camera: the supervisor searches every
// 3 seconds, and the log on the router's small RAM disk should say so once,
// not every time.
bool mReportedNoCamera = false;
// The transport lock, not recursive. When both locks are needed it comes before mDeviceGuard; no
// function here takes it while holding the guard, and that order must stay so to avoid a deadlock.
pthread_mutex_t mUsbMutex = PTHREAD_MUTEX_INITIALIZER;

// Guards the device, the handle and the library session. Transfers hold it
// shared, so Usb_Close (which may run on another thread without the
// transport lock) waits for a transfer in flight instead of closing the
// handle under it.
std::shared_mutex mDeviceGuard;

std::atomic<unsigned> mInitPauseMs{3000};

// One bulk transfer; a count outside 0..length from the backend is refused.
int Transfer(const UsbBackend *backend, unsigned char endpoint, uint8_t *bytes, int length, int *transferred) {
    *transferred = 0;
    int result = backend->bulk_transfer(cameraDevHandle, endpoint, bytes, length, transferred, kTransferTimeoutMs);
    // Callers use the count as a number of valid bytes in their buffer. With length 512, a
    // reported 600 becomes 0 and USB_ERROR_OTHER, unless the backend already gave an error, which
    // is kept.
    if (*transferred < 0 || *transferred > length) {
        *transferred = 0;
        return result < 0 ? result : USB_ERROR_OTHER;
    }
    return result;
}

char mDeviceDescription[2048];

// Appends formatted lines to a fixed buffer; once a line does not fit, the
// text keeps what fitted and stops growing.
class DescriptionText {
public:
    DescriptionText(char *buffer, size_t capacity) : mBuffer(buffer), mCapacity(capacity) {
        mBuffer[0] = '\0';
    }

    // The format check counts the hidden this pointer as argument 1, so the format string is
    // argument 2.
    void Append(const char *format, ...) __attribute__((format(printf, 2, 3))) {
        if (mFull) return;
        size_t room = mCapacity - mUsed;
        va_list args;
        va_start(args, format);
        int written = vsnprintf(mBuffer + mUsed, room, format, args);
        va_end(args);
        if (written < 0) {
            mBuffer[mUsed] = '\0';
            // After a formatting error the terminator is put back at the old end, so the earlier
            // lines stay readable.
            mFull = true;
        } else if (static_cast<size_t>(written) >= room) {
            // vsnprintf returns the length the whole line needed, without the terminator. With
            // room 10 and a line of 10, only 9 characters fit, so equality already counts as full;
            // mUsed then stands on the final zero byte.
            mUsed = mCapacity - 1;
            mFull = true;
        } else {
            mUsed += static_cast<size_t>(written);
        }
    }

private:
    char *mBuffer;
    size_t mCapacity;
    size_t mUsed = 0;
    bool mFull = false;
};

void ChooseCamera(const UsbBackend *backend, UsbDevice *device, const CameraEndpoints &endpoints) {
    mEndpoints = endpoints;
    if (cameraDevice == device) return;
    if (cameraDevice != nullptr) backend->unref_device(cameraDevice);
    cameraDevice = backend->ref_device(device);
}

void ForgetCamera(const UsbBackend *backend) {
    if (cameraDevice != nullptr) backend->unref_device(cameraDevice);
    cameraDevice = nullptr;
    mEndpoints = CameraEndpoints{};
}

// The first bulk IN, bulk OUT and interrupt IN endpoint of a still-image
// setting; a kind the setting lacks keeps the usual number.
CameraEndpoints EndpointsOf(const UsbInterfaceDescriptor &setting) {
    CameraEndpoints found;
    bool in = false, out = false, events = false;
    for (int e = 0; setting.endpoint != nullptr && e < setting.bNumEndpoints; ++e) {
        const UsbEndpointDescriptor &endpoint = setting.endpoint[e];
        const uint8_t type = endpoint.bmAttributes & kTransferTypeMask;
        const bool directionIn = (endpoint.bEndpointAddress & kEndpointDirectionIn) != 0;
        if (type == kTransferBulk && directionIn && !in) {
            found.in = endpoint.bEndpointAddress;
            in = true;
        } else if (type == kTransferBulk && !directionIn && !out) {
            found.out = endpoint.bEndpointAddress;
            out = true;
        } else if (type == kTransferInterrupt && directionIn && !events) {
            found.events = endpoint.bEndpointAddress;
            events = true;
        }
    }
    return found;
}

void ExamineDevice(const UsbBackend *backend, UsbDevice *device) {
    UsbDeviceDescriptor device_descriptor{};
    if (device == nullptr || backend->get_device_descriptor(device, &device_descriptor) != 0) return;

    DescriptionText text(mDeviceDescription, sizeof mDeviceDescription);
    text.Append("Device Class: 0x%X\nDevice Protocol:0x%X\nVendor ID:0x%X\nProduct ID:0x%X\nNum Configuration:0x%X\n",
                device_descriptor.bDeviceClass, device_descriptor.bDeviceProtocol, device_descriptor.idVendor,
                device_descriptor.idProduct, device_descriptor.bNumConfigurations);
    bool stillImage = false;
    CameraEndpoints endpoints;
    for (int index = 0; index < device_descriptor.bNumConfigurations; ++index) {
        UsbConfigDescriptor *config = nullptr;
        if (backend->get_config_descriptor(device, static_cast<uint8_t>(index), &config) != 0 || config == nullptr)
            continue;
        text.Append("Configuration %d:\n", index);
        text.Append("\tNum Interfaces: %d\n", config->bNumInterfaces);
        for (int i = 0; config->interface != nullptr && i < config->bNumInterfaces; ++i) {
            const UsbInterface &interface = config->interface[i];
            text.Append("\t\tNumber of alternate settings: %d\n", interface.num_altsetting);
            for (int a = 0; interface.altsetting != nullptr && a < interface.num_altsetting; ++a) {
                const UsbInterfaceDescriptor &setting = interface.altsetting[a];
                text.Append("\t\tInterface Number: %d\n", setting.bInterfaceNumber);
                text.Append("\t\t\tInterface Class: 0x%X\n", setting.bInterfaceClass);
                if (setting.bInterfaceClass == kStillImageClass) {
                    text.Append("SET AS CAMERA DEVICE\n");
                    // The first still-image setting's endpoints are the camera's.
                    if (!stillImage) endpoints = EndpointsOf(setting);
                    stillImage = true;
                }
                text.Append("\t\t\tNumber of Endpoints: %d\n", setting.bNumEndpoints);
                for (int e = 0; setting.endpoint != nullptr && e < setting.bNumEndpoints; ++e) {
                    const UsbEndpointDescriptor &endpoint = setting.endpoint[e];
                    text.Append("\t\t\tDescriptor Type: 0x%X\n", endpoint.bDescriptorType);
                    text.Append("\t\t\tEP Address: 0x%X\n", endpoint.bEndpointAddress);
                    text.Append("\t\t\tMax Packet Size: 0x%X\n", endpoint.wMaxPacketSize);
                }
            }
        }
        backend->free_config_descriptor(config);
    }
    if (stillImage) ChooseCamera(backend, device, endpoints);
}

// Closes the handle, drops the chosen device and ends the library session.
// Caller holds mDeviceGuard exclusively.
void ShutDownLibrary() {
    const UsbBackend *backend = mActiveBackend;
    if (backend == nullptr) return;
    // The order matters: the handle goes before the device reference, and both before exit, which
    // ends the session they belong to. With no active session the function does nothing, so every
    // failure path can call it.
    if (cameraDevHandle != nullptr) backend->close(cameraDevHandle);
    cameraDevHandle = nullptr;
    ForgetCamera(backend);
    for (; mLibraryInits > 0; --mLibraryInits) backend->exit();
    mActiveBackend = nullptr;
}

// Caller holds mDeviceGuard exclusively.
int PrintDevicesLocked() {
    const UsbBackend *backend = mBackend.load();
    if (backend == nullptr) {
        LOG_ERROR("no USB backend installed");
        return -1;
    }
    // A backend swapped since the last session must not receive the old one's objects, so the old
    // session is ended through its own backend first.
    if (mActiveBackend != nullptr && mActiveBackend != backend) ShutDownLibrary();
    for (int attempt = 1;; ++attempt) {
        if (backend->init() == 0) break;
        LOG_WARNING("USB library initialisation failed (attempt %d)", attempt);
        std::this_thread::sleep_for(std::chrono::milliseconds(mInitPauseMs.load()));
        // The pause comes before this test, so six failures at the default 3000 ms take about 18
        // seconds, with mDeviceGuard held throughout.
        if (attempt == kInitAttempts) return -1;
    }
    mActiveBackend = backend;
    ++mLibraryInits;
    backend->set_debug(kDebugLevel);

    UsbDevice **list = nullptr;
    ssize_t count = backend->get_device_list(&list);
    // The init is already counted in mLibraryInits, so a later ShutDownLibrary still matches it
    // with an exit.
    if (count < 0) return static_cast<int>(count);
    // Dropping the earlier choice first means a camera that has left the bus is not kept, and a
    // null cameraDevice after the walk means none was found.
    ForgetCamera(backend);
    for (ssize_t i = 0; list != nullptr && i < count && list[i] != nullptr; ++i) ExamineDevice(backend, list[i]);
    // The chosen device holds a reference of its own, so the list's
    // references are dropped with it.
    if (list != nullptr) backend->free_device_list(list, 1);
    return 0;
}

// How often an open link was closed, for waits that end when the camera goes.
std::atomic<uint32_t> mLinkClosures{0};

}  // namespace

void Usb_SetBackend(const UsbBackend *backend) { mBackend.store(backend); }

bool UsbLinkOpen() { return mUsbConnected.load() != 0; }

// Points into a static buffer that the next examined device overwrites.
const char *UsbDeviceDescription() { return mDeviceDescription; }

void UsbSetInitPause(unsigned milliseconds) { mInitPauseMs.store(milliseconds); }

int Usb_PrintDevices() {
    std::unique_lock guard(mDeviceGuard);
    return PrintDevicesLocked();
}

void PrintDevice(UsbDevice *device) {
    std::unique_lock guard(mDeviceGuard);
    // A running session's backend is preferred, because the device reference taken here is given
    // back through that same backend.
    const UsbBackend *backend = mActiveBackend != nullptr ? mActiveBackend : mBackend.load();
    if (backend != nullptr) ExamineDevice(backend, device);
}

int Usb_Initialize() {
    if (mUsbConnected.load()) return -1;
    std::unique_lock guard(mDeviceGuard);
    // The first test avoids waiting for the guard when the link is already open; this one catches
    // a link that another thread opened during the wait.
    if (mUsbConnected.load()) return -1;

    // The walk returns 0 even when it finds no camera, hence the separate null test.
    if (PrintDevicesLocked() != 0 || cameraDevice == nullptr) {
        if (!mReportedNoCamera) LOG_INFO("no PTP camera on the bus");
        mReportedNoCamera = true;
        ShutDownLibrary();
        return -1;
    }
    const UsbBackend *backend = mActiveBackend;
    UsbDeviceHandle *handle = nullptr;
    int result = backend->open(cameraDevice, &handle);
    if (result != 0 || handle == nullptr) {
        LOG_ERROR("cannot open the camera: %d", result);
        ShutDownLibrary();
        return -1;
    }
    cameraDevHandle = handle;
    // Only 1 means a kernel driver holds the interface; 0 and error codes skip the detach. Its
    // result is not examined, as the claim below decides whether the interface can be used.
    if (backend->kernel_driver_active(handle, kCameraInterface) == 1)
        backend->detach_kernel_driver(handle, kCameraInterface);
    result = backend->claim_interface(handle, kCameraInterface);
    if (result != 0) {
        LOG_ERROR("cannot claim the camera's interface: %d", result);
        ShutDownLibrary();
        return -1;
    }
    // Set last, with the handle stored and the interface claimed, so a transfer that sees the flag
    // from here also finds the handle.
    mUsbConnected.store(1);
    mReportedNoCamera = false;
    LOG_INFO("camera link open");
    return 1;
}

void Usb_Close() {
    std::unique_lock guard(mDeviceGuard);
    if (!mUsbConnected.load()) return;
    ShutDownLibrary();
    mUsbConnected.store(0);
    Usb_ResetTransactionId();
    mLinkClosures.fetch_add(1);
}

uint32_t Usb_LinkClosures() { return mLinkClosures.load(); }

int Usb_Reset() {
    // The guard is released between the two calls, because Usb_Initialize takes it again.
    Usb_Close();
    return Usb_Initialize();
}

int Usb_IsConnected() {
    // A thread that already holds the transport lock would block on itself here; UsbLinkOpen reads
    // the same flag without the lock.
    if (pthread_mutex_lock(&mUsbMutex) != 0) return 0;
    int connected = mUsbConnected.load();
    pthread_mutex_unlock(&mUsbMutex);
    return connected;
}

int SetUsbConnection(int value) {
    if (pthread_mutex_lock(&mUsbMutex) != 0) return -1;
    // Changes the flag alone and neither opens nor closes anything. Set to 1 without a handle,
    // transfers still return -1 through their own null checks.
    mUsbConnected.store(value != 0 ? 1 : 0);
    pthread_mutex_unlock(&mUsbMutex);
    return 1;
}

int Usb_WriteMessage(uint8_t *bytes, int length) {
    if (!mUsbConnected.load()) return -1;
    if (length < 0 || (bytes == nullptr && length > 0)) return -1;
    std::shared_lock guard(mDeviceGuard);
    const UsbBackend *backend = mActiveBackend;
    if (!mUsbConnected.load() || backend == nullptr || cameraDevHandle == nullptr) return -1;

    int transferred = 0;
    const unsigned char endpoint = mEndpoints.out;
    int result = Transfer(backend, endpoint, bytes, length, &transferred);
    if (result == 0) return transferred;
    LOG_WARNING("bulk write failed (%d), clearing the halt and retrying", result);
    backend->clear_halt(cameraDevHandle, endpoint);
    result = Transfer(backend, endpoint, bytes, length, &transferred);
    return result == 0 ? transferred : result;
}

int Usb_CancelTransaction(uint32_t transactionId) {
    if (!mUsbConnected.load()) return -1;
    std::shared_lock guard(mDeviceGuard);
    const UsbBackend *backend = mActiveBackend;
    if (!mUsbConnected.load() || backend == nullptr || cameraDevHandle == nullptr) return -1;
    if (backend->control_transfer == nullptr) return USB_ERROR_NOT_SUPPORTED;
    // The still-image class's Cancel request: class request 0x64 to the
    // interface, with the cancellation code 0x4001 and the transaction id.
    uint8_t data[6];
    uint16_to_bytes(0x4001, data);
    uint32_to_bytes(transactionId, data + 2);
    int result = backend->control_transfer(cameraDevHandle, 0x21, 0x64, 0, kCameraInterface, data, sizeof data,
                                           kTransferTimeoutMs);
    // The camera drops the transaction; its endpoints may have been halted
    // meanwhile, and whatever it still had to send is not wanted.
    backend->clear_halt(cameraDevHandle, mEndpoints.out);
    backend->clear_halt(cameraDevHandle, mEndpoints.in);
    return result == static_cast<int>(sizeof data) ? 1 : (result < 0 ? result : -1);
}

int ReadUsbMessage(uint8_t *buffer, int capacity) {
    if (buffer == nullptr || capacity < 0) return -1;
    std::shared_lock guard(mDeviceGuard);
    const UsbBackend *backend = mActiveBackend;
    if (backend == nullptr || cameraDevHandle == nullptr) return -1;

    int transferred = 0;
    const unsigned char endpoint = mEndpoints.in;
    int result = Transfer(backend, endpoint, buffer, capacity, &transferred);
    if (result == 0 && transferred > 0) return transferred;
    backend->clear_halt(cameraDevHandle, endpoint);
    result = Transfer(backend, endpoint, buffer, capacity, &transferred);
    return result == 0 ? transferred : result;
}

namespace {

// One transfer from an IN endpoint of the open camera, waiting at most
// timeoutMs, without the halt-clearing retry: bytes read, 0 when nothing
// came in time, or negative.
int ReadWithin(unsigned char CameraEndpoints::*which, uint8_t *buffer, int capacity, unsigned timeoutMs) {
    if (buffer == nullptr || capacity <= 0 || timeoutMs == 0) return -1;
    if (!mUsbConnected.load()) return -1;
    std::shared_lock guard(mDeviceGuard);
    const UsbBackend *backend = mActiveBackend;
    if (!mUsbConnected.load() || backend == nullptr || cameraDevHandle == nullptr) return -1;
    int transferred = 0;
    int result = backend->bulk_transfer(cameraDevHandle, mEndpoints.*which, buffer, capacity, &transferred, timeoutMs);
    if (transferred < 0 || transferred > capacity) return -1;
    if (result == USB_ERROR_TIMEOUT && transferred == 0) return 0;
    return result == 0 ? transferred : result;
}

}  // namespace

int UsbReadQueued(uint8_t *buffer, int capacity, unsigned timeoutMs) {
    return ReadWithin(&CameraEndpoints::in, buffer, capacity, timeoutMs);
}

int Usb_ReadEvent(uint8_t *buffer, int capacity, unsigned timeoutMs) {
    return ReadWithin(&CameraEndpoints::events, buffer, capacity, timeoutMs);
}

namespace {

// Threads waiting for the transport lock, and how many times it was taken:
// Usb_PassLock uses them to let a waiter in between two parts of a long
// exchange (a plain mutex would give it straight back to the releaser).
std::atomic<int> mLockWaiters{0};
std::atomic<unsigned> mLockTakes{0};

int CountedLock(int result) {
    --mLockWaiters;
    if (result != 0) return -1;
    ++mLockTakes;
    return 1;
}

}  // namespace

int Usb_GetLock() {
    ++mLockWaiters;
    return CountedLock(pthread_mutex_lock(&mUsbMutex));
}

int Usb_TimedGetLock(int seconds) {
    timespec deadline{};
    if (clock_gettime(CLOCK_REALTIME, &deadline) != 0) return -1;
    constexpr time_t latest = std::numeric_limits<time_t>::max();
    if (seconds > 0 && deadline.tv_sec > latest - seconds)
        deadline.tv_sec = latest;
    else
        deadline.tv_sec += seconds;
    ++mLockWaiters;
    return CountedLock(pthread_mutex_timedlock(&mUsbMutex, &deadline));
}

int Usb_TimedGetLockMilliseconds(unsigned milliseconds) {
    timespec deadline{};
    if (clock_gettime(CLOCK_REALTIME, &deadline) != 0) return -1;
    deadline.tv_sec += static_cast<time_t>(milliseconds / 1000);
    deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_nsec -= 1000000000L;
        deadline.tv_sec += 1;
    }
    ++mLockWaiters;
    return CountedLock(pthread_mutex_timedlock(&mUsbMutex, &deadline));
}

int Usb_ReleaseLock() { return pthread_mutex_unlock(&mUsbMutex) == 0 ? 1 : -1; }

int Usb_PassLock(int seconds, void (*between)()) {
    const unsigned takes = mLockTakes.load();
    Usb_ReleaseLock();
    if (between != nullptr) between();
    // A waiter woken by the release needs a moment to run; give it up to
    // kPassMilliseconds to take the lock before competing for it again.
    constexpr int kPassMilliseconds = 50;
    for (int waited = 0; waited < kPassMilliseconds * 4 && mLockWaiters.load() > 0 && mLockTakes.load() == takes;
         ++waited)
        usleep(250);
    return Usb_TimedGetLock(seconds);
}

// Only the low byte counts: 1 takes the lock, while 0x100 has a zero low byte and releases it.
int Usb_SetLock(int lock) { return (lock & 0xFF) != 0 ? Usb_GetLock() : Usb_ReleaseLock(); }

int GetMacAddress(const char *interfaceName, uint8_t **out) {
    if (out == nullptr) return 0;
    *out = static_cast<uint8_t *>(malloc(6));
    // From here on a failure returns 0 with *out still set, to the block or to null if malloc
    // failed, and the block's contents are not filled in.
    if (*out == nullptr || interfaceName == nullptr) return 0;
    // The socket carries no traffic; the ioctl merely needs a descriptor to work on.
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return 0;
    ifreq request{};
    // The request starts zeroed and at most one byte less than the field is copied, so the name
    // stays terminated; a longer name is cut.
    memcpy(request.ifr_name, interfaceName, strnlen(interfaceName, sizeof request.ifr_name - 1));
    int result = ioctl(fd, SIOCGIFHWADDR, &request);
    close(fd);
    if (result < 0) return 0;
    memcpy(*out, request.ifr_hwaddr.sa_data, 6);
    return 6;
}
