// Small maker-aware questions about formats, modes and properties that a host
// asks to decide what to show. Canon is maker 13, Nikon 15; any other maker
// gets the neutral answer.

#include <cstdint>
#include <initializer_list>

#include "quorvex/PtpGenericInterface.h"
#include "camera/generic/GenericInternal.h"

namespace {

constexpr uint16_t kOpEosDriveLens = 0x9128;
constexpr uint32_t kEosFocusMode = 0xD108;
constexpr uint32_t kEosFocusManual = 3;
constexpr uint32_t kEosLensName = 0xD1D8;
// A PTP string holds at most 255 UTF-16 units, 3 bytes each in UTF-8.
constexpr uint32_t kLensNameCapacity = 3 * 255 + 1;

uint8_t mMovieRecordingMaxMinutes = 0;

bool IsCanon() { return PtpGenericInterface_CameraManufacturer() == PTP_MAKER_CANON; }
bool IsNikon() { return PtpGenericInterface_CameraManufacturer() == PTP_MAKER_NIKON; }

bool Among(uint32_t value, std::initializer_list<uint32_t> set) {
    for (uint32_t member : set)
        if (member == value) return true;
    return false;
}

// Canon's answer, Nikon's answer, or 0 for another maker.
int ByMaker(bool canon, bool nikon) {
    // Both verdicts are computed before the maker is known, so arguments should stay plain
    // comparisons without side effects.
    if (IsCanon()) return canon ? 1 : 0;
    if (IsNikon()) return nikon ? 1 : 0;
    return 0;
}

const MakerDriver *Driver() {
    const uint16_t maker = PtpGenericInterface_CameraManufacturer();
    return maker == PTP_MAKER_CANON || maker == PTP_MAKER_NIKON ? MakerDriverFor(maker) : nullptr;
}

// A driver query, 0 when the maker's driver does not answer it.
int Ask(int (*MakerDriver::*query)()) {
    const MakerDriver *driver = Driver();
    // The parentheses around driver->*query are required, because a call binds tighter than ->*.
    return driver != nullptr && driver->*query != nullptr ? (driver->*query)() : 0;
}

}  // namespace

void Generic_SetMaxMovieRecordingMinutes(uint8_t minutes) { mMovieRecordingMaxMinutes = minutes; }

extern "C" {

int PtpGenericInterface_IsImagePropertyRawOnly(uint32_t value) {
    return ByMaker(Among(value, {0x16010000u, 0x16050000u, 0x16090000u}), value == 4);
}

int PtpGenericInterface_IsRawFormat(uint16_t objectFormat) {
    return ByMaker(objectFormat == 0xB103, objectFormat == 0x3000);
}

int PtpGenericInterface_IsJpgFormat(uint16_t objectFormat) {
    // 0x380D counts as JPG for Nikon only; with a Canon connected it gives 0.
    return ByMaker(objectFormat == 0x3801, objectFormat == 0x3801 || objectFormat == 0x380D);
}

int PtpGenericInterface_IsMovieFormat(uint16_t objectFormat) {
    return ByMaker(objectFormat == 0xB105, objectFormat == 0x300D);
}

int PtpGenericInterface_ImageFormatHasJpg(uint32_t value) {
    const MakerDriver *driver = Driver();
    return driver != nullptr && driver->imageFormatHasJpg != nullptr ? driver->imageFormatHasJpg(value) : 0;
}

int PtpGenericInterface_IsAutoExposureModeManual(uint32_t mode) { return ByMaker(mode == 3, mode == 1); }

// Mode numbers are maker-specific: mode 4 gives 1 here for Canon but 0 for Nikon.
int PtpGenericInterface_ApertureEnabled(uint32_t mode) { return ByMaker(Among(mode, {2, 3, 4}), Among(mode, {1, 3})); }

int PtpGenericInterface_ShutterSpeedEnabled(uint32_t mode) { return ByMaker(Among(mode, {1, 3}), Among(mode, {1, 4})); }

int PtpGenericInterface_ExposureCompensationEnabled(uint32_t mode) {
    return ByMaker(Among(mode, {1, 2, 3}), Among(mode, {1, 3, 4}));
}

int PtpGenericInterface_IsMovieModeForcedEnabled(uint32_t mode) { return ByMaker(mode == 20, false); }

int PtpGenericInterface_BatteryPercentage(uint32_t level) {
    // Only the low byte is kept, so 0x0164 becomes 0x64, which is 100.
    if (IsNikon()) return static_cast<int>(level & 0xFFu);
    if (!IsCanon()) return 0;
    // Canon's codes are not in order of charge: 2 is full while 4 is 75. An unlisted code such as
    // 3 reads as 0.
    switch (level) {
    case 1: return 50;
    case 2: return 100;
    case 4: return 75;
    case 5: return 25;
    default: return 0;
    }
}

const char *PtpGenericInterface_LensName(void) {
    if (IsNikon()) return "";
    if (!IsCanon()) return nullptr;
    // The record's own text is freed by the next lens record the polling
    // thread decodes: the caller gets a copy in a buffer of its own thread
    // instead, taken under the table's lock, good until its next call.
    thread_local char lensName[kLensNameCapacity];
    return PtpGenericInterface_GetPropertyText(kEosLensName, lensName, sizeof lensName) == 1 ? lensName : nullptr;
}

int PtpGenericInterface_SupportsFocusChange(void) {
    if (IsCanon()) {
        const PtpProperty *focus = PtpGenericInterface_GetProperty(kEosFocusMode);
        // A missing focus record is treated like manual focus: the answer is 0 and the command
        // list is not consulted.
        if (focus == nullptr || focus->value == kEosFocusManual) return 0;
        return PtpGenericInterface_SupportsCommand(kOpEosDriveLens);
    }
    if (IsNikon()) return Ask(&MakerDriver::supportsFocusChange);
    return 0;
}

int PtpGenericInterface_CanStartBulb(void) {
    if (IsCanon()) return Ask(&MakerDriver::isBulbMode);
    // The single & runs both driver queries even when the first returns 0, and combines their
    // results bit by bit.
    if (IsNikon()) return Ask(&MakerDriver::isBulbMode) & Ask(&MakerDriver::isBulbModeAvailable);
    return 0;
}

int PtpGenericInterface_IsBulbMode(void) { return IsCanon() || IsNikon() ? Ask(&MakerDriver::isBulbMode) : 0; }

int PtpGenericInterface_IsBulbAvailable(void) {
    if (IsCanon()) return 1;
    if (IsNikon()) return Ask(&MakerDriver::isBulbModeAvailable);
    return 0;
}

int PtpGenericInterface_ShouldPresentBurstPicker(uint32_t a, uint32_t b) {
    if (!IsNikon()) return 0;
    const MakerDriver *driver = Driver();
    if (driver == nullptr || driver->isDriveModeContinuous == nullptr) return 0;
    // Only the low byte survives, which keeps the result within 0 to 255: 0x101 comes back as 1.
    return driver->isDriveModeContinuous(a, b) & 0xFF;
}

int PtpGenericInterface_SetConnectionHostMode(uint8_t hostMode, uint8_t refresh) {
    if (!IsNikon()) return PTP_ERROR_GENERAL;
    const MakerDriver *driver = Driver();
    if (driver == nullptr || driver->setCameraMode == nullptr) return PTP_ERROR_GENERAL;
    // Any nonzero hostMode is reduced to 1, so 5 and 1 ask for the same mode; refresh is passed on
    // unchanged.
    return driver->setCameraMode(hostMode != 0 ? 1 : 0, refresh);
}

uint8_t PtpGenericInterface_MaxMovieRecordingMinutes(void) { return mMovieRecordingMaxMinutes; }

}  // extern "C"
