// Camera-control library, generic layer: exposure stepping and bracketing.
// Conversions and limits go to the maker's exposure tables; bracket steps,
// ISO bumping, steps per stop and the focus query are computed here from the
// property table.

#include "camera/generic/GenericInternal.h"
#include "quorvex/PtpExposure.h"
#include "quorvex/PtpGenericInterface.h"

namespace {

// Each call asks for the connected maker afresh and keeps no state here. Most functions are a
// two-way switch that hands the arguments to the Canon or Nikon exposure code and returns a fixed
// fallback for any other maker. The bracket step, ISO bump and steps-per-stop functions add
// arithmetic of their own, the latter two by searching a property's allowed list. That list
// belongs to the property table, which has no lock, so the record pointers are used only within
// the call.
constexpr uint32_t kEosIso = 0xD103;
constexpr uint32_t kEosFocusMode = 0xD108;
constexpr uint32_t kEosFocusManual = 3;
constexpr uint32_t kNikonIso = 0x500F;
// Compared only after IsNikon() holds, in the bracket step calculation.
constexpr uint8_t kModelD600 = 197;
constexpr uint8_t kModelD4 = 200;

uint16_t Maker() { return PtpGenericInterface_CameraManufacturer(); }
bool IsCanon() { return Maker() == PTP_MAKER_CANON; }
bool IsNikon() { return Maker() == PTP_MAKER_NIKON; }

}  // namespace

extern "C" {

// The fallback is -1 here, whereas the queries below fall back to a neutral value.
int PtpGenericInterface_TurnOffBracketing(void) {
    if (IsCanon()) return PtpEosInterface_TurnOffBracketing();
    if (IsNikon()) return PtpNikonInterface_TurnOffBracketing();
    return -1;
}

// A negative value reaches the Canon code wrapped to unsigned, so -1 arrives as 0xFFFFFFFF; the
// Nikon code gets it signed.
float PtpGenericInterface_StopForExposureCompensationValue(int value) {
    if (IsCanon()) return PtpEosInterface_StopForExposureCompensationValue(static_cast<uint32_t>(value));
    if (IsNikon()) return PtpNikonInterface_StopForExposureCompensationValue(value);
    return 0.0f;
}

int PtpGenericInterface_ExposureCompensationValueForStop(float stop) {
    if (IsCanon()) return static_cast<int>(PtpEosInterface_ExposureCompensationValueForStop(stop));
    if (IsNikon()) return PtpNikonInterface_ExposureCompensationValueForStop(stop);
    return 0;
}

// Canon shares one conversion between compensation and bracketing, while Nikon has a separate one
// for brackets.
float PtpGenericInterface_StopForExposureBracketValue(int value) {
    if (IsCanon()) return PtpEosInterface_StopForExposureCompensationValue(static_cast<uint32_t>(value));
    if (IsNikon()) return PtpNikonInterface_StopForExposureBracketValue(static_cast<uint32_t>(value), 0);
    return 0.0f;
}

int PtpGenericInterface_ExposureBracketValueForStop(float stop) {
    if (IsCanon()) return static_cast<int>(PtpEosInterface_ExposureCompensationValueForStop(stop));
    if (IsNikon()) return PtpNikonInterface_ExposureBracketValueForStop(stop);
    return 0;
}

// The result is a code, not a size in stops: GetNextBracketStep reads 0 as whole stops, 1 as
// halves and anything else, such as the fallback 2, as thirds.
int PtpGenericInterface_ExposureCompensationStepSize(void) {
    if (IsCanon()) return PtpEosInterface_ExposureCompensationStepSize();
    if (IsNikon()) return PtpNikonInterface_ExposureCompensationStepSize();
    return 2;
}

// For any other maker the result is 0 and stops is left unwritten.
int PtpGenericInterface_GetExposureBracketingStops(float stop, float *stops) {
    if (IsCanon()) return PtpEosInterface_GetExposureBracketingStops(stop, stops);
    if (IsNikon()) return PtpNikonInterface_GetExposureBracketingStops(stop, stops);
    return 0;
}

float PtpGenericInterface_MaxExposureBracketStop(void) {
    if (IsCanon()) return PtpEosInterface_MaxExposureBracketStop();
    if (IsNikon()) return PtpNikonInterface_MaxExposureBracketStop();
    return 0.0f;
}

float PtpGenericInterface_MaxExposureCompensationStop(void) {
    if (IsCanon()) return PtpEosInterface_MaxExposureCompensationStop();
    if (IsNikon()) return PtpNikonInterface_MaxExposureCompensationStop();
    return 0.0f;
}

float PtpGenericInterface_MinExposureCompensationStop(void) {
    if (IsCanon()) return PtpEosInterface_MinExposureCompensationStop();
    if (IsNikon()) return PtpNikonInterface_MinExposureCompensationStop();
    return 0.0f;
}

int PtpGenericInterface_IsExposureCompensationEnabled(void) {
    if (IsCanon()) return PtpEosInterface_IsExposureCompensationEnabled();
    if (IsNikon()) return PtpNikonInterface_IsExposureCompensationEnabled();
    return 0;
}

int PtpGenericInterface_IsExposureBracketingEnabled(void) {
    if (IsCanon()) return PtpEosInterface_IsExposureBracketingEnabled();
    if (IsNikon()) return PtpNikonInterface_IsExposureBracketingEnabled();
    return 0;
}

// Returns the signed change for the given number of steps, not the new bracket stop. On the two
// Nikon models a bracketStop of 1.0 gives +1.0 for one step up but -1/3 for one step down; from
// 2.0 a step down gives -1.0. The limits 1.9 and 0.9 sit just under whole stops, so a slightly low
// float still counts as one.
float PtpGenericInterface_GetNextBracketStep(float bracketStop, int steps) {
    const uint8_t model = PtpGenericInterface_CameraModel();
    if (IsNikon() && (model == kModelD600 || model == kModelD4)) {
        // These bodies bracket in thirds up to one stop and in whole stops
        // beyond.
        if (bracketStop > 1.9f || (bracketStop > 0.9f && steps > 0)) return static_cast<float>(steps);
        return static_cast<float>(steps / 3.0);
    }
    float factor;
    switch (PtpGenericInterface_ExposureCompensationStepSize()) {
    case 0: factor = 1.0f; break;
    case 1: factor = 0.5f; break;
    default: factor = 1.0f / 3.0f; break;
    }
    // With step size code 1, steps of -2 give -1.0.
    return static_cast<float>(steps) * factor;
}

// Moves one entry along the camera's allowed list and returns the ratio of the new ISO number to
// the old: from 100 to 200 gives 2.0. A result of 0 means no move was made, and *newValue is then
// untouched.
float PtpGenericInterface_BumpIso(uint32_t value, int direction, uint32_t *newValue) {
    const PtpProperty *record = PtpGenericInterface_GetProperty(IsNikon() ? kNikonIso : kEosIso);
    if (record == nullptr || !IsCanon()) return 0.0f;
    if (record->allowedValues == nullptr || record->allowedCount < 2) return 0.0f;
    // The last entry is never matched: it has no neighbour above.
    int found = -1;
    for (int i = 0; i + 1 < record->allowedCount; ++i)
        if (record->allowedValues[i].value == value) {
            found = i;
            break;
        }
    if (found < 0) return 0.0f;
    int neighbour = found + 1;
    // Zero counts as down. Going up needs no bounds check, since the search stops short of the
    // last entry.
    if (direction <= 0) {
        if (found == 0) return 0.0f;
        neighbour = found - 1;
    }
    const uint32_t next = record->allowedValues[neighbour].value;
    const float from = PtpEosInterface_IntegerForIsoValue(value);
    const float to = PtpEosInterface_IntegerForIsoValue(next);
    // Rules out a division by zero and a move to or from an entry that converts to 0.
    if (from == 0.0f || to == 0.0f) return 0.0f;
    if (newValue != nullptr) *newValue = next;
    return to / from;
}

// Counts list entries between two values one stop apart: low at index 4 and high at index 7 give
// 3. The result 3 is also the fallback, so a caller can't tell it from a failed lookup.
int PtpGenericInterfaceStepsForStop(uint32_t code) {
    uint32_t low = 0, high = 0;
    int known = 0;
    if (IsCanon()) known = PtpEosInterface_GetOneStopInterval(code, &low, &high);
    else if (IsNikon()) known = PtpNikonInterface_GetOneStopInterval(code, &low, &high);
    if (!known) return 3;
    const PtpProperty *record = PtpGenericInterface_GetProperty(code);
    if (record == nullptr || record->allowedValues == nullptr) return 3;
    const int count = record->allowedCount;
    for (int i = 0; i < count; ++i) {
        if (record->allowedValues[i].value != low) continue;
        // Searches only after low, so the list must hold high later than low for a match.
        for (int j = 1; i + j < count; ++j)
            if (record->allowedValues[i + j].value == high) return j;
    }
    return 3;
}

// Canon is judged from the property table's record, Nikon by asking its driver; a missing record
// or an empty driver entry counts as not automatic.
int PtpGenericInterface_IsFocusAuto(void) {
    if (IsCanon()) {
        const PtpProperty *record = PtpGenericInterface_GetProperty(kEosFocusMode);
        if (record == nullptr) return 0;
        return record->value != kEosFocusManual ? 1 : 0;
    }
    if (IsNikon()) {
        const MakerDriver *driver = MakerDriverFor(PTP_MAKER_NIKON);
        return driver != nullptr && driver->isAutoFocus != nullptr ? driver->isAutoFocus() : 0;
    }
    return 0;
}

}  // extern "C"
