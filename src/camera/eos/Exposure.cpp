// Canon EOS driver: exposure compensation and bracketing amounts in eighths
// of a stop, the limits and step size the body offers, the enable checks and
// switching the body's own bracketing off.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "camera/eos/EosInternal.h"
#include "camera/generic/GenericInternal.h"
#include "quorvex/PtpExposure.h"
#include "quorvex/PtpGenericInterface.h"

namespace {

// Converts between the camera's one-byte exposure codes, which count eighths of a stop, and stops
// as floats, and answers from the property table what the body offers and whether its exposure
// mode permits it. The limit queries scan a property's allowed list and leave results in three
// file-level floats shared by later calls. Those answers depend on the event stream having filled
// the property records first; without a record, the queries fall back to fixed results. Switching
// bracketing off is the one operation here that writes a property.
constexpr uint32_t kAperture = 0xD101;
constexpr uint32_t kShutterSpeed = 0xD102;
constexpr uint32_t kIso = 0xD103;
constexpr uint32_t kExposureCompensation = 0xD104;
constexpr uint32_t kAutoExposureMode = 0xD105;
constexpr uint32_t kAutoExposureModeDial = 0xD138;
constexpr uint32_t kAutoExposureBracketing = 0xD1D9;
constexpr int kResponseOk = 0x2001;

// Marks a limit not learnt yet.
constexpr float kUnknownLimit = 16777215.0f;

// The largest whole stops the 8-bit compensation code holds each way.
constexpr double kLargestPositiveStops = 20.0;
constexpr double kLargestNegativeStops = 11.0;

// The marker is exactly representable as a float, so comparing with != is reliable.
float mMinExposureCompensation = kUnknownLimit;
float mMaxExposureCompensation = kUnknownLimit;
float mMaxExposureBracket = kUnknownLimit;

// The body's exposure-mode record: the mode dial (0xD138) where the body
// reports one, else 0xD105.
const PtpProperty *ExposureModeRecord() {
    const PtpProperty *dial = PtpGenericInterface_GetProperty(kAutoExposureModeDial);
    return dial != nullptr ? dial : PtpGenericInterface_GetProperty(kAutoExposureMode);
}

void GetEosExposureCompensationValues() {
    // Both limits restart at zero on every call, so a missing or empty list reports no range
    // instead of an old one.
    mMinExposureCompensation = 0.0f;
    mMaxExposureCompensation = 0.0f;
    const PtpProperty *record = PtpGenericInterface_GetProperty(kExposureCompensation);
    if (record == nullptr || record->allowedCount == 0 || record->allowedValues == nullptr) return;
    // Only whole-stop entries ("+2", "-3") have texts shorter than 4
    // characters; the largest digit on each side gives the limit.
    char upper = '0';
    char lower = '0';
    for (uint8_t i = 0; i < record->allowedCount; ++i) {
        const PtpAllowedValue entry = record->allowedValues[i];
        // The null test must precede strlen. A lone sign passes this filter, but its second
        // character is the NUL, which never exceeds '0' below.
        if (entry.value == 0 || entry.text == nullptr || strlen(entry.text) >= 4 || entry.text[0] == '\0') continue;
        if (entry.text[0] == '+' && entry.text[1] > upper) {
            upper = entry.text[1];
            // The limit comes from the code, not the text: "+3" with code 24 gives 3.0.
            mMaxExposureCompensation = PtpEosInterface_StopForExposureCompensationValue(entry.value);
        } else if (entry.text[0] == '-' && entry.text[1] > lower) {
            lower = entry.text[1];
            mMinExposureCompensation = PtpEosInterface_StopForExposureCompensationValue(entry.value);
        }
    }
}

void GetEosExposureBracketValues() {
    const PtpProperty *record = PtpGenericInterface_GetProperty(kAutoExposureBracketing);
    // Returning here leaves the marker in place, so the next query tries again once the list has
    // arrived.
    if (record == nullptr || record->allowedCount == 0 || record->allowedValues == nullptr) return;
    uint32_t largest = 0;
    for (uint8_t i = 0; i < record->allowedCount; ++i)
        if (record->allowedValues[i].value > largest) largest = record->allowedValues[i].value;
    // Dividing by 8.0 keeps fractions: a largest code of 20 gives 2.5 stops.
    mMaxExposureBracket = static_cast<float>(largest / 8.0);
}

}  // namespace

void Eos_ForgetExposureLimits() {
    mMinExposureCompensation = kUnknownLimit;
    mMaxExposureCompensation = kUnknownLimit;
    mMaxExposureBracket = kUnknownLimit;
}

extern "C" {

// Yields two codes one stop apart, hence 8 apart. Either pointer may be null; for other properties
// the result is 0 and the outputs stay untouched.
int PtpEosInterface_GetOneStopInterval(uint32_t code, uint32_t *low, uint32_t *high) {
    uint32_t a = 0, b = 0;
    switch (code) {
    case kAperture: a = 0x30, b = 0x38; break;     // f5.6, f8
    case kShutterSpeed: a = 0x5D, b = 0x65; break;  // 1/25, 1/50
    case kIso: a = 0x58, b = 0x60; break;           // ISO 400, 800
    default: return 0;
    }
    if (low != nullptr) *low = a;
    if (high != nullptr) *high = b;
    return 1;
}

float PtpEosInterface_StopForExposureCompensationValue(uint32_t code) {
    const bool negative = code >= 161;
    // Negative codes are two's complement bytes: 0xF8 (248) gives 8, one stop down. The unsigned
    // wrap and the modulo make a sign-extended 0xFFFFFFF8 give 8 too.
    const uint32_t magnitude = negative ? (256u - code) % 256u : code;
    const uint32_t whole = magnitude / 8;
    uint32_t fraction = magnitude - 8 * whole;
    float stops;
    if (fraction == 4) {
        stops = static_cast<float>(whole) + 0.5f;
    } else {
        // Eighths 3 and 5 stand for one and two thirds.
        if (fraction == 3) fraction = 1;
        else if (fraction == 5) fraction = 2;
        // Working in thirds: code 11 is whole 1, fraction 3, taken as one third, so (3 + 1) / 3 =
        // 1.333.
        stops = static_cast<float>(3 * whole + fraction) / 3.0f;
    }
    return negative ? -stops : stops;
}

uint32_t PtpEosInterface_ExposureCompensationValueForStop(float stop) {
    // A stop that is no number gives 0. The 8-bit code reaches +20 stops
    // (160) and -11 7/8 (161); a larger stop is held at the whole stop that
    // still fits (+20, -11) rather than running into codes of the other
    // sign or past 8 bits.
    if (std::isnan(stop)) return 0;
    const double largest = stop < 0 ? kLargestNegativeStops : kLargestPositiveStops;
    const double magnitude = std::min(std::fabs(static_cast<double>(stop)), largest);
    if (magnitude < 0.1) return 0;
    const double fraction = std::fmod(magnitude, 1.0);
    uint32_t code = 8 * static_cast<uint32_t>(std::fabs(std::trunc(magnitude + 0.15)));
    // One-sided on purpose: the first fraction the remainder does not exceed
    // by 0.1 or more wins.
    if (fraction > 0.1) {
        if (fraction - 0.33333 < 0.1) code += 3;
        else if (fraction - 0.5 < 0.1) code += 4;
        else if (fraction - 0.66667 < 0.1) code += 5;
    }
    // A magnitude that rounds to no eighths at all (-0.8) stays 0, not 256.
    return stop < 0 ? (256u - code) & 0xFFu : code;
}

// Returns 1 for half-stop steps and 2 for thirds, which is also the answer when no list is known.
int PtpEosInterface_ExposureCompensationStepSize(void) {
    const PtpProperty *record = PtpGenericInterface_GetProperty(kExposureCompensation);
    if (record == nullptr || record->allowedValues == nullptr) return 2;
    for (uint8_t i = 0; i < record->allowedCount; ++i)
        if (record->allowedValues[i].value == 4) return 1;  // +1/2 offered
    return 2;
}

// The caller's array needs room for two floats; the result is how many were written.
int PtpEosInterface_GetExposureBracketingStops(float stop, float *stops) {
    if (stops == nullptr) return 0;
    stops[0] = stop;
    stops[1] = -stop;
    return 2;
}

float PtpEosInterface_MaxExposureBracketStop(void) {
    // Once learnt, the bracket limit is kept and the list is not read again, unlike the
    // compensation limits, which are recomputed at each query.
    if (mMaxExposureBracket != kUnknownLimit) return mMaxExposureBracket;
    GetEosExposureBracketValues();
    return mMaxExposureBracket != kUnknownLimit ? mMaxExposureBracket : 0.0f;
}

float PtpEosInterface_MaxExposureCompensationStop(void) {
    GetEosExposureCompensationValues();
    return mMaxExposureCompensation;
}

float PtpEosInterface_MinExposureCompensationStop(void) {
    GetEosExposureCompensationValues();
    return mMinExposureCompensation;
}

// Mode 3 is excluded here yet accepted for bracketing below. An unknown mode counts as disabled.
int PtpEosInterface_IsExposureCompensationEnabled(void) {
    const PtpProperty *mode = ExposureModeRecord();
    if (mode == nullptr) return 0;
    const uint32_t value = mode->value;
    return value <= 2 ? 1 : 0;  // P, Tv, Av
}

int PtpEosInterface_IsExposureBracketingEnabled(void) {
    const PtpProperty *mode = ExposureModeRecord();
    if (mode == nullptr) return 0;
    const uint32_t value = mode->value;
    return value <= 3 && PtpGenericInterface_IsPropertySupported(kAutoExposureBracketing) ? 1 : 0;
}

int PtpEosInterface_TurnOffBracketing(void) {
    const PtpProperty *record = PtpGenericInterface_GetProperty(kAutoExposureBracketing);
    if (record == nullptr) return -1;
    if (record->value == 0) return kResponseOk;
    return Generic_SetPropertyValue(kAutoExposureBracketing, 0, 0);
}

// Exact lookup, with 0 for a code not in the table. Eight codes make a stop: 0x48 is 100, 0x50 is
// 200. The float result is needed for 6.25 and 12.5.
float PtpEosInterface_IntegerForIsoValue(uint32_t value) {
    struct IsoSpeed {
        uint32_t value;
        float speed;
    };
    static constexpr IsoSpeed kSpeeds[] = {
        {0x28, 6.25f},   {0x30, 12.5f},   {0x38, 25},      {0x40, 50},      {0x43, 64},      {0x45, 80},
        {0x48, 100},     {0x4B, 125},     {0x4D, 160},     {0x50, 200},     {0x53, 250},     {0x55, 320},
        {0x58, 400},     {0x5B, 500},     {0x5D, 640},     {0x60, 800},     {0x63, 1000},    {0x65, 1250},
        {0x68, 1600},    {0x6B, 2000},    {0x6D, 2500},    {0x70, 3200},    {0x73, 4000},    {0x75, 5000},
        {0x78, 6400},    {0x7B, 8000},    {0x7D, 10000},   {0x80, 12800},   {0x83, 16000},   {0x85, 20000},
        {0x88, 25600},   {0x8B, 32000},   {0x8D, 40000},   {0x90, 51200},   {0x98, 102400},
    };
    for (const IsoSpeed &entry : kSpeeds)
        if (entry.value == value) return entry.speed;
    return 0.0f;
}

}  // extern "C"
