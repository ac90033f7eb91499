// Nikon driver: exposure compensation in thousandths of a stop, the bracket
// step tables, the limits and step size the body offers, the enable checks
// and the bracketing switch.

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "camera/generic/GenericInternal.h"
#include "camera/nikon/NikonInternal.h"
#include "quorvex/PtpExposure.h"
#include "quorvex/PtpGenericInterface.h"

namespace {

// Converts between stops and the camera's numbers for exposure compensation and bracketing, and
// reports the limits the body allows. Compensation is a signed count of thousandths, while a
// bracket step is an index whose meaning depends on the model. The limits come from the allowed
// values in the generic layer's property records: the compensation pair is worked out afresh on
// each request, the bracket maximum is kept once found. PtpNikonInterface_SetBracketing takes the
// index, or the off value that PtpNikonInterface_ExposureBracketValueForStop can return, and
// writes the properties in order.
constexpr uint32_t kAperture = 0x5007;
constexpr uint32_t kIso = 0x500F;
constexpr uint32_t kExposureCompensation = 0x5010;
constexpr uint32_t kExposureEvStep = 0xD056;
constexpr uint32_t kBracketingType = 0xD078;
constexpr uint32_t kImageBracketing = 0xD0C0;
constexpr uint32_t kExposureBracketingStep = 0xD0C1;
constexpr uint32_t kShutterSpeed = 0xD100;
constexpr uint16_t kBracketOff = 0xFFFF;

constexpr uint8_t kModelD600 = 197;  // also the D610
constexpr uint8_t kModelD4 = 200;

constexpr float kUnknownLimit = 16777215.0f;
constexpr double kLargestStop = 32.0;

float mMinExposureCompensation = kUnknownLimit;
float mMaxExposureCompensation = kUnknownLimit;
float mMaxExposureBracket = kUnknownLimit;

constexpr float kThird = 0.33333334f;
constexpr float kTwoThirds = 0.6666667f;
constexpr float kFourThirds = 1.3333334f;
constexpr float kFiveThirds = 1.6666666f;

// Stops of the bracket-step values 0 to 7.
constexpr float kBracketTableA[] = {kThird, 0.5f, kTwoThirds, 1.0f, kFourThirds, 1.5f, kFiveThirds, 2.0f};
// The same index can mean another step here: value 4 is 2 stops in this table but 4/3 in table A.
constexpr float kBracketTableB[] = {kThird, 0.0f, kTwoThirds, 1.0f, 2.0f, 3.0f, 0.0f, 0.0f};

bool UsesTableB(uint8_t model) { return model == kModelD600 || model == kModelD4 || model == nikon::kModelD7100; }
bool WholeStopBrackets(uint8_t model) { return model == kModelD600 || model == kModelD4; }

int SetVerified(uint32_t code, uint32_t value) { return Generic_SetPropertyValue(code, value, 1); }

// Both limits start at zero, so a missing record or list leaves a range of 0 to 0 and not the
// limits of an earlier call.
void GetNikonExposureCompensationValues() {
    mMinExposureCompensation = 0.0f;
    mMaxExposureCompensation = 0.0f;
    const PtpProperty *record = PtpGenericInterface_GetProperty(kExposureCompensation);
    if (record == nullptr || record->allowedValues == nullptr) return;
    int16_t largest = 0;
    int16_t smallest = 0;
    for (uint8_t i = 0; i < record->allowedCount; ++i) {
        // The record holds the value unsigned; the cast brings back the sign. For example 0xEC78
        // becomes -5000, which is -5 stops.
        const auto value = static_cast<int16_t>(record->allowedValues[i].value);
        if (value > largest) largest = value;
        if (value < smallest) smallest = value;
    }
    mMaxExposureCompensation = PtpNikonInterface_StopForExposureCompensationValue(largest);
    mMinExposureCompensation = PtpNikonInterface_StopForExposureCompensationValue(smallest);
}

// Without a list of steps the limit keeps its unknown mark, so the next request tries again.
void GetNikonExposureBracketValues() {
    const PtpProperty *record = PtpGenericInterface_GetProperty(kExposureBracketingStep);
    if (record == nullptr || record->allowedCount == 0 || record->allowedValues == nullptr) return;
    uint32_t largest = 0;
    for (uint8_t i = 0; i < record->allowedCount; ++i)
        if (record->allowedValues[i].value > largest) largest = record->allowedValues[i].value;
    // Passing 1 skips the check of the bracketing switch; otherwise the maximum would read as 0
    // whenever bracketing is off.
    mMaxExposureBracket = PtpNikonInterface_StopForExposureBracketValue(largest, 1);
}

bool InProgramMode() {
    const PtpProperty *record = PtpGenericInterface_GetProperty(nikon::kExposureProgramMode);
    if (record == nullptr) return false;
    const uint32_t mode = record->value;
    return mode >= 1 && mode <= 4;  // Manual, P, A, S
}

}  // namespace

void Nikon_ForgetExposureLimits() {
    mMinExposureCompensation = kUnknownLimit;
    mMaxExposureCompensation = kUnknownLimit;
    mMaxExposureBracket = kUnknownLimit;
}

extern "C" {

// Gives two raw values one stop apart, from which a caller can work out a scale. Either output may
// be null; an unlisted code returns 0 and leaves both untouched.
int PtpNikonInterface_GetOneStopInterval(uint32_t code, uint32_t *low, uint32_t *high) {
    uint32_t a = 0, b = 0;
    switch (code) {
    case kAperture: a = 560, b = 800; break;  // f5.6, f8
    case kIso: a = 400, b = 800; break;
    // The upper 16 bits are the numerator and the lower 16 the denominator, so 0x00020001 is 2/1.
    case kShutterSpeed: a = 0x00010001, b = 0x00020001; break;  // 1 s, 2 s
    default: return 0;
    }
    if (low != nullptr) *low = a;
    if (high != nullptr) *high = b;
    return 1;
}

float PtpNikonInterface_StopForExposureCompensationValue(int value) {
    return static_cast<float>(static_cast<int16_t>(value)) / 1000.0f;
}

int16_t PtpNikonInterface_ExposureCompensationValueForStop(float stop) {
    // A stop that is no number gives 0; one beyond the 16-bit value's reach
    // (about 32.7 stops, far past any body's list) is held at 32 stops
    // instead of wrapping into a compensation of the other sign.
    if (std::isnan(stop) || std::fabs(stop) < 0.1f) return 0;
    const double held = std::clamp(static_cast<double>(stop), -kLargestStop, kLargestStop);
    auto value = static_cast<int16_t>(std::round(held * 1000.0));
    // Snap thirds to the camera's values: 666.67 rounds to 667 but the
    // camera offers 666, 1/3 stays 333, 4/3 is 1333.
    const int last = std::abs(value % 10);
    const int away = stop > 0 ? 1 : -1;
    if (last == 5 || last == 2 || last == 9) value = static_cast<int16_t>(value + away);
    else if (last == 7 || last == 4 || last == 1) value = static_cast<int16_t>(value - away);
    return value;
}

// With ignoreState 0 the result is the step in force, so it is 0 while bracketing is off or its
// state is unknown. Values past the table also give 0.
float PtpNikonInterface_StopForExposureBracketValue(uint32_t value, uint8_t ignoreState) {
    if (!ignoreState) {
        const PtpProperty *bracketing = PtpGenericInterface_GetProperty(kImageBracketing);
        if (bracketing == nullptr || bracketing->value == 0) return 0.0f;
    }
    if (value >= sizeof kBracketTableA / sizeof kBracketTableA[0]) return 0.0f;
    return UsesTableB(PtpGenericInterface_CameraModel()) ? kBracketTableB[value] : kBracketTableA[value];
}

uint16_t PtpNikonInterface_ExposureBracketValueForStop(float stop) {
    if (std::fabs(stop) < 0.1f) return kBracketOff;
    const bool wholeStops = WholeStopBrackets(PtpGenericInterface_CameraModel());
    // Signed differences on purpose: the first step the stop does not
    // exceed by 0.1 or more wins (so every negative stop gives value 0).
    const double s = stop;
    const struct {
        double stops;
        uint16_t value;
    } kSteps[] = {
        {0.3333, 0}, {0.5, 1}, {0.6667, 2}, {1.0, 3}, {1.3333, 4}, {1.5, 5}, {1.6667, 6},
        {2.0, static_cast<uint16_t>(wholeStops ? 4 : 7)},
        {3.0, static_cast<uint16_t>(wholeStops ? 5 : kBracketOff)},
    };
    // A stop of 0.55 passes over 0.3333, which it exceeds by about 0.22, and takes value 1 because
    // it is only 0.05 above 0.5.
    for (const auto &step : kSteps)
        if (s - step.stops < 0.1) return step.value;
    // A stop too large for the table becomes the off value, which PtpNikonInterface_SetBracketing
    // treats as a request to switch off.
    return kBracketOff;
}

// Reverses the camera's number: 0 gives 2, 1 gives 1 and 2 gives 0. A missing record counts as 2
// and so gives 0.
int PtpNikonInterface_ExposureCompensationStepSize(void) {
    const PtpProperty *record = PtpGenericInterface_GetProperty(kExposureEvStep);
    const int step = record != nullptr ? static_cast<int>(record->value) : 2;
    return 2 - step;
}

// The array must have room for two floats; 0.5 fills it with 0.5 and -0.5.
int PtpNikonInterface_GetExposureBracketingStops(float stop, float *stops) {
    if (stops == nullptr) return 0;
    stops[0] = stop;
    stops[1] = -stop;
    return 2;
}

float PtpNikonInterface_MaxExposureBracketStop(void) {
    if (mMaxExposureBracket == kUnknownLimit) GetNikonExposureBracketValues();
    // Not learnt yet (no bracket-step list): no bracketing to offer.
    return mMaxExposureBracket != kUnknownLimit ? mMaxExposureBracket : 0.0f;
}

float PtpNikonInterface_MaxExposureCompensationStop(void) {
    GetNikonExposureCompensationValues();
    return mMaxExposureCompensation;
}

float PtpNikonInterface_MinExposureCompensationStop(void) {
    GetNikonExposureCompensationValues();
    return mMinExposureCompensation;
}

int PtpNikonInterface_IsExposureCompensationEnabled(void) { return InProgramMode() ? 1 : 0; }
int PtpNikonInterface_IsExposureBracketingEnabled(void) { return InProgramMode() ? 1 : 0; }

// Each write must succeed before the next is tried. A failure returns at once and leaves the
// earlier writes in place.
int PtpNikonInterface_SetBracketing(uint32_t value) {
    if (value == kBracketOff) return PtpNikonInterface_TurnOffBracketing();
    int result = SetVerified(kBracketingType, 1);
    if (result < 0) return result;
    result = SetVerified(kImageBracketing, 1);
    if (result < 0) return result;
    return SetVerified(kExposureBracketingStep, value);
}

// Only the switch is cleared; the bracketing type and step keep their values.
int PtpNikonInterface_TurnOffBracketing(void) { return SetVerified(kImageBracketing, 0); }

}  // extern "C"
