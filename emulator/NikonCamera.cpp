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

NikonState Camera::Nikon() const {
    std::lock_guard lock(mMutex);
    return mNikon;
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
    case nikon::kDeviceReady:
        if (mNikon.busyPolls > 0) {
            --mNikon.busyPolls;
            return Outcome{kDeviceBusy, {}, {}};
        }
        return Outcome{mNikon.bulbOpen ? nikon::kBulbRunning : kOk, {}, {}};
    case nikon::kAutoFocus:
        if (mNikon.busyPolls > 0 || mNikon.bulbOpen) return Outcome{kDeviceBusy, {}, {}};
        if (NikonLiveViewFocusRefusedLocked()) return Outcome{nikon::kInvalidStatus, {}, {}};
        ++mNikon.autoFocusDrives;
        mNikon.busyPolls = traits.busyPolls;
        return Outcome{kOk, {}, {}};
    case nikon::kCaptureInMedia: {
        const size_t parameters = request.params.size();
        if (parameters != 2 && !(parameters == 1 && traits.oneParameterCapture))
            return Outcome{kParameterNotSupported, {}, {}};
        if (mNikon.bulbOpen) return Outcome{kDeviceBusy, {}, {}};
        if (!RoomLocked(0, mProfile.captureSize)) return Outcome{kStoreFull, {}, {}};
        // The previous shot is still being written; the body gets there
        // whether it is asked with 0x90C8 or with another shot, so a busy
        // answer here counts as one of its polls (a capture program just
        // repeats the shot until the body takes it).
        if (mNikon.busyPolls > 0) {
            --mNikon.busyPolls;
            return Outcome{kDeviceBusy, {}, {}};
        }
        const Property *shutter = FindProperty(nikon::kShutterSpeed);
        mNikon.busyPolls = traits.busyPolls;
        if (shutter != nullptr && static_cast<uint32_t>(shutter->current.number) == nikon::kShutterBulb) {
            mNikon.bulbOpen = true;
            return Outcome{kOk, {}, {}};
        }
        AddCapturedLocked(kFormatExifJpeg, 0, request.transactionId);
        return Outcome{kOk, {}, {}};
    }
    case nikon::kEndBulb:
        if (!mNikon.bulbOpen) return Outcome{kGeneralError, {}, {}};
        mNikon.bulbOpen = false;
        if (!RoomLocked(0, mProfile.captureSize)) return Outcome{kStoreFull, {}, {}};
        AddCapturedLocked(kFormatExifJpeg, 0, request.transactionId);
        return Outcome{kOk, {}, {}};
    case nikon::kStartLiveView:
        if (mNikon.bulbOpen) return Outcome{kDeviceBusy, {}, {}};
        if (!mNikon.liveView) {
            mNikon.liveView = true;
            // The device status reports busy until the sensor runs.
            mNikon.busyPolls = std::max(mNikon.busyPolls, traits.liveViewStartPolls);
            NikonLiveViewStatusLocked(true);
        }
        return Outcome{kOk, {}, {}};
    case nikon::kEndLiveView:
        if (!mNikon.liveView) return Outcome{nikon::kNotInLiveView, {}, {}};
        // Leaving live view ends a recording: the body writes the movie.
        if (mNikon.recording) NikonEndRecordingLocked(request.transactionId);
        mNikon.liveView = false;
        NikonLiveViewStatusLocked(false);
        return Outcome{kOk, {}, {}};
    case nikon::kDriveLens:
        if (!mNikon.liveView) return Outcome{nikon::kNotInLiveView, {}, {}};
        if (param(0) != 1 && param(0) != 2) return Outcome{kInvalidParameter, {}, {}};
        if (NikonLiveViewFocusRefusedLocked()) return Outcome{nikon::kInvalidStatus, {}, {}};
        ++mNikon.lensDrives;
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
            if (property.code >= 0xD000) codes.push_back(property.code);
        Bytes data(4 + 2 * codes.size());
        uint32_to_bytes(static_cast<uint32_t>(codes.size()), data.data());
        for (size_t i = 0; i < codes.size(); ++i) uint16_to_bytes(codes[i], data.data() + 4 + 2 * i);
        return Outcome{kOk, {}, std::move(data)};
    }
    default: return std::nullopt;
    }
}

}  // namespace emu
