// The emulated bodies' live-view operations: Canon's frame fetch (0x9153),
// lens drive, magnification, magnified-area position and vendor thumbnail;
// Nikon's frame fetch (0xA00B while live view is off, which the Nikon
// body's operations switch) and focus-area position. A Nikon frame reports the Live View Zoom Ratio
// (0xD1A3) when the body has that property.

#include <mutex>

#include "emulator/Camera.h"
#include "emulator/NikonCodes.h"
#include "emulator/PtpCodes.h"

namespace emu {

using namespace ptp;

// Holds mMutex across all three writes, so a reader that takes the same lock can't see a new
// format with the old dimensions.
void Camera::SetCanonLiveView(CanonLiveView format, uint32_t width, uint32_t rows) {
    std::lock_guard lock(mMutex);
    mLiveView.canonFormat = format;
    mLiveView.yuvWidth = width;
    mLiveView.yuvRows = rows;
}

// Returns a copy made under the lock; later requests don't change the caller's snapshot.
LiveViewState Camera::LiveView() const {
    std::lock_guard lock(mMutex);
    return mLiveView;
}

std::optional<Camera::Outcome> Camera::LiveViewExecute(const Pending &request) {
    auto param = [&](size_t index) { return index < request.params.size() ? request.params[index] : 0u; };
    switch (request.code) {
    case kEosGetViewFinderData: {
        Bytes frame = mLiveView.canonFormat == CanonLiveView::Jpeg          ? CanonJpegFrame(mLiveView)
                      : mLiveView.canonFormat == CanonLiveView::JpegRecords ? CanonJpegRecordFrame(mLiveView)
                          : CanonYuvFrame(mLiveView, mLiveView.canonFormat == CanonLiveView::YuvOffset);
        ++mLiveView.frames;
        return Outcome{kOk, {}, std::move(frame)};
    }
    case kEosDriveLens: {
        const uint32_t step = param(0);
        ++mLiveView.lensDrives;
        mLiveView.lensPosition += (step & 0x8000u) != 0 ? -static_cast<int32_t>(step & 0x7FFFu)
                                                        : static_cast<int32_t>(step);
        return Outcome{kOk, {}, {}};
    }
    case kEosZoom:
        if (param(0) != 1 && param(0) != 5) return Outcome{kInvalidParameter, {}, {}};
        mLiveView.magnification = param(0);
        return Outcome{kOk, {}, {}};
    case kEosZoomPosition:
        mLiveView.areaX = param(0);
        mLiveView.areaY = param(1);
        return Outcome{kOk, {}, {}};
    case kEosGetThumbnailEx: {
        const Object *object = FindLocked(param(0));
        if (object == nullptr) return Outcome{kInvalidObjectHandle, {}, {}};
        Bytes thumbnail = ThumbnailLocked(*object);
        if (thumbnail.empty()) return Outcome{kOk, {}, Bytes{}};
        return Outcome{kOk, {}, CanonThumbnailData(WithoutJfifSegment(std::move(thumbnail)), mProfile.orientation)};
    }
    case nikon::kGetLiveViewImage: {
        if (!mNikon.liveView) return Outcome{nikon::kNotInLiveView, {}, {}};
        const Property *zoom = FindProperty(nikon::kLiveViewZoom);
        Bytes frame = NikonFrame(mLiveView, mProfile.model,
                                 zoom != nullptr ? static_cast<uint32_t>(zoom->current.number) : 0);
        ++mLiveView.frames;
        return Outcome{kOk, {}, std::move(frame)};
    }
    case nikon::kChangeAfArea:
        if (!mNikon.liveView) return Outcome{nikon::kNotInLiveView, {}, {}};
        // A position is in the whole image's pixels.
        if (param(0) > mLiveView.extentWidth || param(1) > mLiveView.extentHeight)
            return Outcome{kInvalidParameter, {}, {}};
        mLiveView.areaX = param(0);
        mLiveView.areaY = param(1);
        return Outcome{kOk, {}, {}};
    default: return std::nullopt;
    }
}

}  // namespace emu
