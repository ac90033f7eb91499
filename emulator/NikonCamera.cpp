// The emulated camera's Nikon vendor operations: camera and host mode, the
// device status, autofocus, the vendor capture with bulb exposures, live
// view's switch and lens drive, movie recording and the vendor property
// codes.

#include <algorithm>
#include <chrono>
#include <mutex>

#include "emulator/Camera.h"
#include "emulator/NikonCodes.h"
#include "emulator/PtpCodes.h"
#include "transport/ByteOrder.h"

namespace emu {

using namespace ptp;

void Camera::NikonBusyPolls(int polls) {
    std::lock_guard lock(mMutex);
    mNikon.busyPolls = polls < 0 ? 0 : polls;
}

void Camera::NikonAutoFocusFails(bool fail) {
    std::lock_guard lock(mMutex);
    mNikon.autoFocusFails = fail;
}

bool Camera::NikonBusyLocked() const {
    return mNikon.busyPolls > 0 || std::chrono::steady_clock::now() < mNikon.busyUntil;
}

uint16_t Camera::NikonStatusLocked() {
    if (mNikon.busyPolls > 0) {
        --mNikon.busyPolls;
        return kDeviceBusy;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now < mNikon.busyUntil) return now < mNikon.exposedAt ? nikon::kLongExposureBusy : mNikon.busyAnswer;
    if (mNikon.bulbOpen) return nikon::kBulbRunning;
    if (mNikon.outOfFocus) return nikon::kOutOfFocus;
    if (mNikon.lensStatus != 0) return mNikon.lensStatus;
    return kOk;
}

void Camera::NikonAutoFocusLocked() {
    ++mNikon.autoFocusDrives;
    mNikon.busyUntil = LaterLocked(mProfile.nikon.autoFocusMs);
    mNikon.exposedAt = {};
    mNikon.busyAnswer = kDeviceBusy;
    mNikon.outOfFocus = mNikon.autoFocusFails;
    // Focusing moves the lens away from wherever a drive left it.
    mNikon.lensStatus = 0;
}

void Camera::NikonShootLocked(uint32_t transactionId, bool focusFirst) {
    const NikonTraits &traits = mProfile.nikon;
    mNikon.outOfFocus = false;
    int focusMs = 0;
    if (focusFirst) {
        NikonAutoFocusLocked();
        // A shot that cannot focus is not taken (focus priority); the
        // status says why once the drive is over.
        if (mNikon.outOfFocus) return;
        focusMs = traits.autoFocusMs;
    }
    const Property *shutter = FindProperty(nikon::kShutterSpeed);
    const uint32_t speed = shutter != nullptr ? static_cast<uint32_t>(shutter->current.number) : 0;
    mNikon.busyAnswer = kDeviceBusy;
    mNikon.exposedAt = {};
    if (speed == nikon::kShutterBulb) {
        // Busy until the shutter is open, then the exposure runs (0xA200).
        mNikon.bulbOpen = true;
        mNikon.busyUntil = LaterLocked(focusMs + traits.releaseMs);
        return;
    }
    // The exposure (numerator / denominator seconds, at most 30 s), then
    // the file is written; a body answers 0xA204 while an exposure of a
    // second or more runs, then busy as its release mode says.
    int exposureMs = 0;
    if ((speed & 0xFFFF) != 0) exposureMs = static_cast<int>(std::min<uint64_t>(30000, 1000ull * (speed >> 16) / (speed & 0xFFFF)));
    const Property *quality = FindProperty(kCompressionSetting);
    const bool raw = quality != nullptr && quality->current.number >= nikon::kQualityRawFirst;
    const Property *drive = FindProperty(nikon::kDriveMode);
    const bool quiet = drive != nullptr && drive->current.number == nikon::kDriveQuiet;
    mNikon.busyAnswer = mNikon.recording ? nikon::kMovieReleaseBusy : quiet ? nikon::kSilentReleaseBusy : kDeviceBusy;
    const int exposedMs = focusMs + traits.releaseMs + exposureMs;
    mNikon.exposedAt = exposureMs >= 1000 ? LaterLocked(exposedMs) : std::chrono::steady_clock::time_point{};
    mNikon.busyUntil = LaterLocked(exposedMs + (raw ? traits.rawWriteMs : traits.writeMs));
    mWrites.push_back({mNikon.busyUntil, raw ? kFormatUndefined : kFormatExifJpeg, transactionId});
}

NikonState Camera::Nikon() const {
    std::lock_guard lock(mMutex);
    const_cast<Camera *>(this)->SettleLocked();
    NikonState state = mNikon;
    state.writesPending = static_cast<int>(mWrites.size());
    return state;
}

void Camera::NikonLiveViewStatusLocked(bool on) {
    Property *status = FindProperty(nikon::kLiveViewStatus);
    if (status == nullptr || (status->current.number != 0) == on) return;
    status->current.number = on ? 1 : 0;
    RaiseLocked(Event{kDevicePropChanged, {nikon::kLiveViewStatus}});
}

void Camera::NikonEndRecordingLocked(uint32_t transactionId) {
    mNikon.recording = false;
    const uint32_t handle = AddMovieLocked("DSC", kFormatQuickTime);
    ++mNikon.movies;
    RaiseLocked(Event{kObjectAdded, {handle}, transactionId});
}

bool Camera::NikonLiveViewFocusRefusedLocked() const {
    if (!mProfile.nikon.liveViewDriveNeedsAutofocus || !mNikon.liveView) return false;
    for (const Property &property : mProperties)
        if (property.code == nikon::kAutoFocusMode) return property.current.number == nikon::kAutoFocusManual;
    return false;
}

bool Camera::NikonRefusesSet(uint16_t code) const {
    return code == kExposureProgramMode && mProfile.nikon.programModeNeedsHostMode && !mNikon.hostMode;
}

std::optional<Camera::Outcome> Camera::NikonOperation(const Pending &request, const Bytes *) {
    auto param = [&](size_t index) { return index < request.params.size() ? request.params[index] : 0u; };
    const NikonTraits &traits = mProfile.nikon;
    switch (request.code) {
    case nikon::kChangeCameraMode:
        if (param(0) > 1) return Outcome{kInvalidParameter, {}, {}};
        // The body keeps its mode while live view runs.
        if (mNikon.liveView) return Outcome{nikon::kLiveViewRunning, {}, {}};
        mNikon.hostMode = param(0) == 1;
        return Outcome{kOk, {}, {}};
    case nikon::kDeviceReady: return Outcome{NikonStatusLocked(), {}, {}};
    case nikon::kAutoFocus:
        if (NikonBusyLocked() || mNikon.bulbOpen) return Outcome{kDeviceBusy, {}, {}};
        if (NikonLiveViewFocusRefusedLocked()) return Outcome{nikon::kInvalidStatus, {}, {}};
        NikonAutoFocusLocked();
        return Outcome{kOk, {}, {}};
    case nikon::kCaptureInMedia: {
        const size_t parameters = request.params.size();
        if (parameters != 2 && !(parameters == 1 && traits.oneParameterCapture))
            return Outcome{kParameterNotSupported, {}, {}};
        if (mNikon.bulbOpen) return Outcome{kDeviceBusy, {}, {}};
        if (!RoomLocked(0, mProfile.captureSize)) return Outcome{kStoreFull, {}, {}};
        // An injected busy answer counts as one of the status polls.
        if (mNikon.busyPolls > 0) {
            --mNikon.busyPolls;
            return Outcome{kDeviceBusy, {}, {}};
        }
        // The previous shot is still being written, or the lens focused.
        if (NikonBusyLocked()) return Outcome{kDeviceBusy, {}, {}};
        // 0xFFFFFFFE focuses first, unless the body is in manual focus.
        bool focusFirst = parameters == 2 && param(0) == 0xFFFFFFFEu;
        if (const Property *mode = FindProperty(nikon::kAutoFocusMode))
            focusFirst = focusFirst && mode->current.number < 3;
        NikonShootLocked(request.transactionId, focusFirst);
        return Outcome{kOk, {}, {}};
    }
    case nikon::kEndBulb:
        if (!mNikon.bulbOpen) return Outcome{kGeneralError, {}, {}};
        mNikon.bulbOpen = false;
        if (!RoomLocked(0, mProfile.captureSize)) return Outcome{kStoreFull, {}, {}};
        // The file is written after the shutter closes.
        mNikon.busyAnswer = kDeviceBusy;
        mNikon.exposedAt = {};
        mNikon.busyUntil = LaterLocked(traits.writeMs);
        mWrites.push_back({mNikon.busyUntil, kFormatExifJpeg, request.transactionId});
        return Outcome{kOk, {}, {}};
    case nikon::kStartLiveView:
        if (mNikon.bulbOpen) return Outcome{kDeviceBusy, {}, {}};
        if (!mNikon.liveView) {
            mNikon.liveView = true;
            // The device status reports busy until the sensor runs.
            if (!NikonBusyLocked()) mNikon.busyAnswer = kDeviceBusy;
            mNikon.busyUntil = std::max(mNikon.busyUntil, LaterLocked(traits.liveViewStartMs));
            NikonLiveViewStatusLocked(true);
        }
        return Outcome{kOk, {}, {}};
    case nikon::kEndLiveView:
        if (!mNikon.liveView) return Outcome{nikon::kNotInLiveView, {}, {}};
        // Leaving live view ends a recording: the body writes the movie.
        if (mNikon.recording) NikonEndRecordingLocked(request.transactionId);
        mNikon.liveView = false;
        mNikon.lensStatus = 0;
        NikonLiveViewStatusLocked(false);
        return Outcome{kOk, {}, {}};
    case nikon::kDriveLens:
        if (!mNikon.liveView) return Outcome{nikon::kNotInLiveView, {}, {}};
        if (param(0) != 1 && param(0) != 2) return Outcome{kInvalidParameter, {}, {}};
        if (NikonLiveViewFocusRefusedLocked()) return Outcome{nikon::kInvalidStatus, {}, {}};
        {
            // Direction 1 drives toward the near end (position 0), 2 toward
            // the far end. A lens already at the end does not move (0xA00C
            // follows); steps that would pass it stop there (0xA00E).
            ++mNikon.lensDrives;
            const int range = std::max(1, traits.lensRange);
            if (mNikon.lensPosition < 0) mNikon.lensPosition = range / 2;
            const int end = param(0) == 1 ? 0 : range;
            const int64_t steps = param(1);
            const int64_t target = param(0) == 1 ? mNikon.lensPosition - steps : mNikon.lensPosition + steps;
            if (mNikon.lensPosition == end) {
                mNikon.lensStatus = nikon::kLensAtEnd;
            } else if (target < 0 || target > range) {
                mNikon.lensPosition = end;
                mNikon.lensStatus = nikon::kLensStepsPastEnd;
            } else {
                mNikon.lensPosition = static_cast<int>(target);
                mNikon.lensStatus = 0;
            }
            if (!NikonBusyLocked()) mNikon.busyAnswer = kDeviceBusy;
            const int64_t driveMs = std::min<int64_t>(2000, steps * traits.lensDriveMsPer1000 / 1000);
            mNikon.busyUntil = std::max(mNikon.busyUntil, LaterLocked(static_cast<int>(driveMs)));
        }
        return Outcome{kOk, {}, {}};
    case nikon::kStartMovieRecord:
        if (!mNikon.liveView) return Outcome{nikon::kNotInLiveView, {}, {}};
        if (mNikon.recording) return Outcome{kDeviceBusy, {}, {}};
        if (!MovieRoomLocked()) return Outcome{kStoreFull, {}, {}};
        mNikon.recording = true;
        mMovieStart = std::chrono::steady_clock::now();
        return Outcome{kOk, {}, {}};
    case nikon::kEndMovieRecord:
        if (!mNikon.recording) return Outcome{kGeneralError, {}, {}};
        NikonEndRecordingLocked(request.transactionId);
        return Outcome{kOk, {}, {}};
    case nikon::kGetVendorPropCodes: {
        // A PTP array of the body's vendor property codes.
        std::vector<uint16_t> codes;
        for (const Property &property : mProperties)
            if (property.code >= 0xD000 && !IsMtpDeviceProperty(property.code)) codes.push_back(property.code);
        Bytes data(4 + 2 * codes.size());
        uint32_to_bytes(static_cast<uint32_t>(codes.size()), data.data());
        for (size_t i = 0; i < codes.size(); ++i) uint16_to_bytes(codes[i], data.data() + 4 + 2 * i);
        return Outcome{kOk, {}, std::move(data)};
    }
    default: return std::nullopt;
    }
}

}  // namespace emu
