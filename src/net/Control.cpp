// Control messages from the master: status queries, the unit's serial number
// and log, the viewer settings, the watermark for viewers, updates of the
// service and the firmware, and cancelling the running capture program.
//
// Every answer is a control message with the request's code on the
// connection the request came on;
// a few requests get no answer at all (an unreadable serial number, unknown
// codes).

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "link/HwPtp.h"
#include "net/Firmware.h"
#include "net/NetInternal.h"
#include "net/PtpIp.h"
#include "net/SocketController.h"
#include "service/Log.h"
#include "service/ServiceEnv.h"

namespace {

constexpr uint8_t kServiceVersion = 3;
constexpr uint32_t kSerialLength = 8;
constexpr uint8_t kTitleSeparator = 0x5D;  // ']'
constexpr uint32_t kControlHeaderLength = 5;

constexpr const char *kSerialPath = "/etc/KorvalentSerial";
constexpr const char *kLogPath = "//var//log//KorvalentLog";
constexpr const char *kPreviousLogSuffix = "_prev";
// Both logs together must fit one reply message.
constexpr uint64_t kMaxLogReplyLength = kMaxNetworkMessageLength - 2 * kNetworkHeaderLength;

enum : uint8_t {
    kCodeSessionActive = 0x10,
    kCodeSerialNumber = 0x20,
    kCodeVersion = 0x30,
    kCodePlatformVersion = 0x31,
    kCodeLog = 0x40,
    kCodeReplaceBinary = 0x50,
    kCodeAllowViewers = 0x70,
    kCodeWatermark = 0x80,
    kCodeViewerTitles = 0x90,
    kCodeFirmware = 0xD0,
    kCodeCancelProgram = 0xE0,
};

// The watermark control message the master set last, as it goes to the
// viewers: inner length big-endian, code, data. Written by the master reader,
// read by the viewer listener for every new viewer; the mutex is a leaf.
pthread_mutex_t mWatermarkMutex = PTHREAD_MUTEX_INITIALIZER;
uint8_t mSavedWatermarkMessage[kWatermarkCapacity];
uint32_t mSavedWatermarkLength = 0;
std::atomic<uint8_t> mHasSavedWatermark{0};

void StoreBigEndian32(uint32_t value, uint8_t *at) {
    at[0] = static_cast<uint8_t>(value >> 24);
    at[1] = static_cast<uint8_t>(value >> 16);
    at[2] = static_cast<uint8_t>(value >> 8);
    at[3] = static_cast<uint8_t>(value);
}

// Replies on the connection the request came on. Returns 1 when the reply
// went out, -1 when it could not be sent (the connection is then shut down).
int Reply(int socket, uint8_t code, const uint8_t *data, uint32_t length) {
    return SendControlMessage(socket, code, data, length) == 1 ? 1 : -1;
}

int ReplyByte(int socket, uint8_t code, uint8_t value) { return Reply(socket, code, &value, 1); }

// A descriptor closed when it goes out of scope.
struct Descriptor {
    explicit Descriptor(int opened) : fd(opened) {}
    ~Descriptor() {
        if (fd >= 0) close(fd);
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    int fd;
};

// Stores the watermark and queues a copy for every viewer. Returns the reply
// byte: 1, or 0 when the message does not fit the store (nothing changes) or
// the copy for the viewers can't be queued (the watermark is kept anyway).
uint8_t SaveWatermark(const uint8_t *control, uint32_t innerLength) {
    if (innerLength > kWatermarkCapacity) {
        LOG_WARNING("watermark of %u bytes refused (at most %u)", innerLength, kWatermarkCapacity);
        return 0;
    }
    pthread_mutex_lock(&mWatermarkMutex);
    StoreBigEndian32(innerLength, mSavedWatermarkMessage);
    memcpy(mSavedWatermarkMessage + 4, control + 4, innerLength - 4);
    mSavedWatermarkLength = innerLength;
    mHasSavedWatermark = 1;
    pthread_mutex_unlock(&mWatermarkMutex);

    // A message block whose type's low four bits say "control" to the
    // viewer sender, and whose payload is the stored message.
    const uint32_t blockLength = innerLength + kNetworkHeaderLength;
    auto *block = static_cast<uint8_t *>(malloc(blockLength));
    if (block == nullptr) return 0;
    StoreHostLength(block, blockLength);
    block[4] = kMsgOutOfBand;
    pthread_mutex_lock(&mWatermarkMutex);
    memcpy(block + kNetworkHeaderLength, mSavedWatermarkMessage, innerLength);
    pthread_mutex_unlock(&mWatermarkMutex);
    int queued = AddPendingClientMessage(block, -1);
    free(block);
    return queued == 1 ? 1 : 0;
}

int HandleFirmware(int socket, uint8_t code, const uint8_t *data, uint32_t length, uint8_t **block) {
    if (PrepareFirmware(data, length) != 1) return ReplyByte(socket, code, 0);
    if (ReplyByte(socket, code, 1) != 1) {
        // The master never heard that the image is ready: no upgrade.
        DiscardFirmware();
        return -1;
    }
    // The image is stored: give its memory back before the upgrade tool
    // needs it. data points into the block and is not used after this.
    free(*block);
    *block = nullptr;
    DoFirmwareUpgrade();
    return 1;
}

}  // namespace

uint32_t CopySavedWatermark(uint8_t *into) {
    if (mHasSavedWatermark.load() == 0) return 0;
    pthread_mutex_lock(&mWatermarkMutex);
    uint32_t length = mSavedWatermarkLength;
    memcpy(into, mSavedWatermarkMessage, length);
    pthread_mutex_unlock(&mWatermarkMutex);
    return length;
}

int GetVersion(uint8_t **buffer) {
    auto *version = static_cast<uint8_t *>(malloc(1));
    if (version == nullptr) return 0;
    version[0] = kServiceVersion;
    *buffer = version;
    return 1;
}

int GetSerialNumber(uint8_t **buffer) {
    const std::string path = ServiceEnv_Path(kSerialPath);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    uint8_t serial[kSerialLength];
    ssize_t got = read(fd, serial, sizeof serial);
    close(fd);
    if (got != static_cast<ssize_t>(kSerialLength)) return 0;
    auto *copy = static_cast<uint8_t *>(malloc(kSerialLength + 1));
    if (copy == nullptr) return 0;
    memcpy(copy, serial, kSerialLength);
    copy[kSerialLength] = 0;
    *buffer = copy;
    return static_cast<int>(kSerialLength);
}

int GetLogFile(uint8_t **buffer) {
    *buffer = nullptr;
    // A run of repeated lines still being counted shows in what is sent.
    LogReportRepeats();
    const std::string path = ServiceEnv_Path(kLogPath);
    const std::string previousPath = path + kPreviousLogSuffix;
    Descriptor current(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat status;
    if (current.fd < 0 || fstat(current.fd, &status) != 0) return 0;
    const uint64_t currentSize = static_cast<uint64_t>(status.st_size);
    // A missing previous log counts as empty.
    Descriptor previous(open(previousPath.c_str(), O_RDONLY | O_CLOEXEC));
    uint64_t previousSize = 0;
    if (previous.fd >= 0) {
        if (fstat(previous.fd, &status) != 0) return 0;
        previousSize = static_cast<uint64_t>(status.st_size);
    }
    const uint64_t total = currentSize + previousSize;
    if (total == 0 || total > kMaxLogReplyLength) return 0;
    auto *logs = static_cast<uint8_t *>(malloc(total));
    if (logs == nullptr) return 0;
    if (!ReadFully(current.fd, logs, currentSize) ||
        !ReadFully(previous.fd, logs + currentSize, previousSize)) {
        free(logs);
        return 0;
    }
    *buffer = logs;
    return static_cast<int>(total);
}

int HandleControlMessage(int socket, uint8_t *control, uint8_t **block) {
    const uint32_t innerLength = LoadHostLength(control);
    const uint8_t code = control[4];
    const uint32_t dataLength = innerLength - kControlHeaderLength;
    const uint8_t *data = dataLength > 0 ? control + kControlHeaderLength : nullptr;

    switch (code) {
    case kCodeSessionActive:
        return ReplyByte(socket, code, HwPtp_IsSessionActive() ? 1 : 0);
    case kCodeSerialNumber: {
        uint8_t *serial = nullptr;
        if (GetSerialNumber(&serial) != static_cast<int>(kSerialLength)) {
            LOG_WARNING("serial number unreadable; request not answered");
            return 0;
        }
        int result = Reply(socket, code, serial, kSerialLength);
        free(serial);
        return result;
    }
    case kCodeVersion:
        return ReplyByte(socket, code, kServiceVersion);
    case kCodePlatformVersion:
        return ReplyByte(socket, code, static_cast<uint8_t>(Firmware_GetPlatformVersion()));
    case kCodeLog: {
        uint8_t *logs = nullptr;
        int length = GetLogFile(&logs);
        int result = Reply(socket, code, logs, static_cast<uint32_t>(length));
        free(logs);
        return result;
    }
    case kCodeReplaceBinary:
        return ReplyByte(socket, code, ReplaceBinary(data, dataLength) == 1 ? 1 : 0);
    case kCodeAllowViewers:
        if (dataLength == 0) return ReplyByte(socket, code, 0);
        SetClientsAllowed(data[0] != 0);
        PtpIp_SetClientsAllowed(data[0] != 0);
        return ReplyByte(socket, code, 1);
    case kCodeWatermark:
        return ReplyByte(socket, code, SaveWatermark(control, innerLength));
    case kCodeViewerTitles: {
        uint8_t *titles = nullptr;
        uint32_t length = GetClientSocketTitles(&titles, kTitleSeparator);
        int result = Reply(socket, code, titles, length);
        free(titles);
        return result;
    }
    case kCodeFirmware:
        return HandleFirmware(socket, code, data, dataLength, block);
    case kCodeCancelProgram:
        return ReplyByte(socket, code, InterruptDelayThread() == 1 ? 1 : 0);
    default:
        return 0;
    }
}
