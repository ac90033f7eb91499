// The emulated camera as a transport of the camera-control library: the
// containers the library sends go to the camera whole, and its answers come
// back one container per receive, headers in host order. No USB in between:
// this stands where a host app's own transport stands.

#include "emulated_camera.h"

#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>

#include "emulator/Camera.h"
#include "emulator/Profile.h"
#include "transport/ByteOrder.h"

namespace {

constexpr uint32_t kHeaderSize = 12;
constexpr int kNoDevice = -4;  // what a transfer to an unplugged camera gives
constexpr int kTimeout = -7;   // nothing to read

std::mutex mMutex;
std::shared_ptr<emu::Camera> mCamera;
std::deque<emu::Bytes> mAnswers;
std::mutex mTransportLock;

}  // namespace

extern "C" {

int EmulatedCamera_Plug(const char *profile) {
    const emu::Profile *found = emu::FindProfile(profile != nullptr ? profile : "");
    if (found == nullptr) return 0;
    std::lock_guard lock(mMutex);
    mCamera = std::make_shared<emu::Camera>(*found);
    mAnswers.clear();
    return 1;
}

void EmulatedCamera_Unplug(void) {
    std::lock_guard lock(mMutex);
    mCamera.reset();
    mAnswers.clear();
}

int EmulatedCamera_Send(uint8_t *containers, uint32_t length) {
    std::lock_guard lock(mMutex);
    if (!mCamera) return kNoDevice;
    // A run holds a command container and, for a write, its data container.
    uint32_t at = 0;
    while (length - at >= kHeaderSize) {
        uint32_t size = bytes_to_uint32(containers + at);
        if (size < kHeaderSize || size > length - at) break;
        emu::Camera::Answer answer = mCamera->Receive(containers + at, size);
        for (emu::Bytes &container : answer.containers) mAnswers.push_back(std::move(container));
        at += size;
    }
    return static_cast<int>(length);
}

int EmulatedCamera_Receive(uint8_t **block) {
    std::lock_guard lock(mMutex);
    if (!mCamera) return kNoDevice;
    if (mAnswers.empty()) return kTimeout;
    emu::Bytes container = std::move(mAnswers.front());
    mAnswers.pop_front();
    if (container.size() < kHeaderSize) return kTimeout;
    uint32_t length = bytes_to_uint32(container.data());
    uint16_t type = bytes_to_uint16(container.data() + 4);
    uint16_t code = bytes_to_uint16(container.data() + 6);
    uint32_t transactionId = bytes_to_uint32(container.data() + 8);
    auto *out = static_cast<uint8_t *>(malloc(container.size()));
    if (out == nullptr) return -1;
    memcpy(out, container.data(), container.size());
    memcpy(out, &length, 4);
    memcpy(out + 4, &type, 2);
    memcpy(out + 6, &code, 2);
    memcpy(out + 8, &transactionId, 4);
    *block = out;
    return static_cast<int>(container.size());
}

int EmulatedCamera_Lock(int lock) {
    if (lock)
        mTransportLock.lock();
    else
        mTransportLock.unlock();
    return 0;
}

}  // extern "C"
