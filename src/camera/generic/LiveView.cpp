// Camera-control library, generic layer: live view, focus, focus stacking
// and movie recording for either maker. Each operation goes to the maker's
// driver through the driver table, with the arguments whose encoding
// differs between the makers converted here; the library keeps the
// magnification level and the focus mode the host reads back.

#include <cstdlib>
#include <cstring>

#include "camera/generic/GenericInternal.h"
#include "quorvex/PtpExposure.h"
#include "quorvex/PtpGenericInterface.h"

namespace {

constexpr int kOk = 0x2001;
constexpr uint16_t kOpEosViewFinder = 0x9153;
constexpr uint16_t kOpNikonLiveViewImage = 0x9203;
constexpr uint8_t kModelFocusHack = 0xC4;

const MakerDriver *Driver() { return MakerDriverFor(PtpGenericInterface_CameraManufacturer()); }
bool IsCanon() { return PtpGenericInterface_CameraManufacturer() == PTP_MAKER_CANON; }
bool IsNikon() { return PtpGenericInterface_CameraManufacturer() == PTP_MAKER_NIKON; }

// The entry of the current maker's driver called with args, or fallback
// when there is no driver or no entry.
template <typename Entry, typename... Args>
int Call(Entry MakerDriver::*entry, int fallback, Args... args) {
    const MakerDriver *driver = Driver();
    if (driver == nullptr || driver->*entry == nullptr) return fallback;
    return (driver->*entry)(args...);
}

// 32 x amount^2 without overflow (a step beyond 2^14 drives as far as a
// 32-bit distance goes).
uint32_t Distance(int amount) {
    const uint64_t size = amount < 0 ? -static_cast<int64_t>(amount) : amount;
    const uint64_t distance = 32 * size * size;
    return distance > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(distance);
}

// The step's size in the 15 bits the Canon encoding has for it.
uint32_t Size15(int amount) {
    const uint64_t size = amount < 0 ? -static_cast<int64_t>(amount) : amount;
    return size > 0x7FFF ? 0x7FFFu : static_cast<uint32_t>(size);
}

// Canon's lens step: the amount, or 0x8000 plus its size when negative; a
// focus stack's step the other way round.
uint32_t EosLensStep(int amount) { return amount >= 0 ? Size15(amount) : 0x8000u + Size15(amount); }
uint32_t EosFocusStackStep(int step) { return step > 0 ? 0x8000u + Size15(step) : Size15(step); }

}  // namespace

extern "C" {

int PtpGenericInterface_ToggleLiveView(int on) { return Call(&MakerDriver::toggleLiveView, -1, on); }

int PtpGenericInterface_GetLiveViewImage(uint8_t **data, uint32_t *length) {
    if (data == nullptr || length == nullptr) return PTP_ERROR_BAD_ARGUMENT;
    *data = nullptr;
    *length = 0;
    return Call(&MakerDriver::getLiveViewImage, -1, data, length);
}

int PtpGenericInterface_GetLiveViewImageWithBuffer(uint8_t *buffer, uint32_t *capacity) {
    if (capacity == nullptr) return PTP_ERROR_BAD_ARGUMENT;
    uint8_t *frame = nullptr;
    uint32_t length = 0;
    const int result = PtpGenericInterface_GetLiveViewImage(&frame, &length);
    if (result != kOk) {
        free(frame);
        return result > 0 ? -result : result;
    }
    if (length > *capacity || (length != 0 && buffer == nullptr)) {
        free(frame);
        *capacity = 0;
        return -1;
    }
    if (length != 0) memcpy(buffer, frame, length);
    *capacity = length;
    free(frame);
    return kOk;
}

int PtpGenericInterface_ExtractLiveViewImage(uint8_t **data, uint32_t *length, uint16_t operationCode) {
    if (data == nullptr || length == nullptr) return -1;
    const MakerDriver *driver = nullptr;
    if (operationCode == kOpEosViewFinder) driver = MakerDriverFor(PTP_MAKER_CANON);
    else if (operationCode == kOpNikonLiveViewImage) driver = MakerDriverFor(PTP_MAKER_NIKON);
    if (driver == nullptr || driver->extractLiveViewImage == nullptr) return -1;
    return driver->extractLiveViewImage(data, length);
}

int PtpGenericInterface_SetMagnification(int level) { return Call(&MakerDriver::setMagnification, -1, level); }

int PtpGenericInterface_ToggleMagnification(void) {
    const uint8_t level = Generic_MagnificationLevel() == 1 ? 5 : 1;
    const int result = PtpGenericInterface_SetMagnification(level);
    if (result == kOk) Generic_SetMagnificationLevel(level);
    return result;
}

uint8_t PtpGenericInterface_GetMagnificationLevel(void) { return Generic_MagnificationLevel(); }

int PtpGenericInterface_SetLiveViewPosition(double x, double y) {
    return Call(&MakerDriver::setLiveViewPosition, -1, x, y);
}

int PtpGenericInterface_DriveLens(int amount) {
    if (IsCanon()) return Call(&MakerDriver::driveLens, -1, EosLensStep(amount), 0u);
    if (IsNikon()) return Call(&MakerDriver::driveLens, -1, amount >= 0 ? 1u : 2u, Distance(amount));
    return -1;
}

int PtpGenericInterface_DoFocusStack(int count, int step) {
    // Bracketing would change the exposure between the stack's shots; its
    // result does not stop the stack.
    if (IsCanon() || IsNikon()) PtpGenericInterface_TurnOffBracketing();
    if (IsCanon()) return Call(&MakerDriver::doFocusStack, -1, count, EosFocusStackStep(step), 0u);
    if (IsNikon()) return Call(&MakerDriver::doFocusStack, -1, count, step < 0 ? 1u : 2u, Distance(step));
    return -1;
}

int PtpGenericInterface_CancelFocusStack(void) { return Call(&MakerDriver::cancelFocusStack, -1); }

int PtpGenericInterface_IsFocusStackSupported(void) {
    if (IsCanon()) return 1;
    return IsNikon() ? Call(&MakerDriver::isFocusStackSupported, 0) : 0;
}

int PtpGenericInterface_CanFocus(void) {
    if (IsNikon()) return 1;
    return IsCanon() ? Call(&MakerDriver::canFocus, 0) : 0;
}

int PtpGenericInterface_Focus(void) { return Call(&MakerDriver::focus, -1); }

int PtpGenericInterface_StopFocus(void) { return IsNikon() ? kOk : Call(&MakerDriver::stopFocus, -1); }

int PtpGenericInterface_SetStandardLiveViewFocus(void) {
    return IsNikon() ? kOk : Call(&MakerDriver::setStandardLiveViewFocus, -1);
}

int PtpGenericInterface_DoLiveViewFocusHack(void) {
    return IsNikon() && PtpGenericInterface_CameraModel() == kModelFocusHack ? 1 : 0;
}

int PtpGenericInterface_SupportsMovieRecording(void) { return Call(&MakerDriver::supportsMovieRecording, -1); }
int PtpGenericInterface_StartMovieMode(void) { return Call(&MakerDriver::startMovieMode, -1); }
int PtpGenericInterface_StopMovieMode(void) { return Call(&MakerDriver::stopMovieMode, -1); }
int PtpGenericInterface_StartRecordMovie(void) { return Call(&MakerDriver::startRecordMovie, -1); }
int PtpGenericInterface_StopRecordMovie(void) { return Call(&MakerDriver::stopRecordMovie, -1); }

int PtpGenericInterface_FocusMode(void) { return Generic_FocusParam(); }

int PtpGenericInterface_SetFocusMode(int mode) {
    int result = kOk;
    if ((mode == 0 || mode == 1) && IsNikon()) result = Call(&MakerDriver::setFocusMode, -1, mode);
    if (result == kOk) Generic_SetFocusParam(mode);
    return result;
}

}  // extern "C"
