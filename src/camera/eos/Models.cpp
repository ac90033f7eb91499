// Canon EOS driver: what each body can do, decided from the model name in
// its DeviceInfo when a session starts.

#include <cctype>
#include <cstring>

#include "camera/eos/EosInternal.h"
#include "camera/generic/GenericInternal.h"
#include "quorvex/PtpEosInterface.h"

namespace {

constexpr size_t kModelBuffer = 256;
constexpr uint8_t kDefaultMovieMinutes = 10;
constexpr uint8_t kLongMovieMinutes = 30;

double mWidthResolution = 3888;
double mHeightResolution = 2592;
uint32_t mAlwaysSendMovieCommand = 1;
uint8_t mMovieRecordingMaxMinutes = kDefaultMovieMinutes;
uint8_t mCanFocus = 1;
uint8_t mNeedToForceLiveViewAF = 0;

// One row: up to six names, any of which matches; with bothNames the first
// two must both occur. Unset settings leave the defaults.
struct ModelRow {
    const char *names[6];
    bool bothNames;
    double width, height;
    int canFocus;          // -1: unchanged
    int forceLiveViewAF;   // -1: unchanged
    int alwaysSendMovie;   // -1: unchanged
    uint8_t movieMinutes;  // 0: unchanged
    uint8_t model;         // 0: none
    int result;
};

// In the order tried; the first match wins (but see the exceptions below).
constexpr ModelRow kModels[] = {
    {{"7D"}, false, 5184, 3456, -1, -1, -1, 0, 0, 1},
    {{"70D"}, false, 5472, 3648, -1, -1, -1, 0, 0, 1},
    {{"60D"}, false, 5184, 3456, -1, -1, -1, 0, 0, 1},
    {{"50D"}, false, 4752, 3168, -1, -1, -1, 0, 0, 1},
    {{"40D"}, false, 3888, 2592, 0, -1, -1, 0, 0, 1},
    {{"6D"}, false, 5472, 3648, -1, -1, -1, kLongMovieMinutes, 0, 1},
    {{"5D", "III"}, true, 5760, 3840, -1, -1, -1, kLongMovieMinutes, 0, 1},
    {{"5D", "II"}, true, 5616, 3744, -1, 1, 0, 0, 225, 1},
    {{"5D"}, false, 5616, 3744, -1, -1, -1, 0, 0, -1},
    {{"1DS", "III"}, true, 5616, 3744, 0, -1, -1, 0, 0, 1},
    {{"1D", "III"}, true, 3888, 2592, -1, -1, -1, 0, 0, -1},
    {{"1D", "IV"}, true, 4896, 3264, -1, -1, 0, 0, 0, 1},
    {{"1D X"}, false, 5184, 3456, -1, -1, 0, kLongMovieMinutes, 0, 1},
    {{"650D", "T4I", "KISS X6", "700D", "T5I", "KISS X7"}, false, 5184, 3456, -1, -1, -1, 0, 228, 1},
    {{"600D", "T3I", "KISS X5"}, false, 5184, 3456, -1, -1, -1, 0, 0, 1},
    {{"1100D", "T3"}, false, 4272, 2848, -1, -1, -1, 0, 0, 1},
    {{"550D", "T2I", "KISS X4"}, false, 5184, 3456, -1, -1, -1, 0, 0, 1},
    {{"500D", "T1I", "KISS X3"}, false, 4752, 3168, -1, -1, -1, 0, 0, 1},
    {{"450D", "XSI", "KISS X2"}, false, 4272, 2848, 0, -1, -1, 0, 0, 1},
    {{"1000D", "XS"}, false, 3888, 2592, -1, -1, -1, 0, 0, -1},
    {{"100D", "SL1"}, false, 5184, 3456, -1, -1, -1, 0, 229, 1},
    {{"1DC", "1D C", "K"}, false, 5184, 3456, -1, -1, 0, kLongMovieMinutes, 0, 1},
};
constexpr ModelRow kOtherModel = {{}, false, 3888, 2592, -1, -1, -1, 0, 0, -1};

// Names that also contain "50D" but belong to a later row.
struct Exception {
    const char *name;
    size_t row;
};
constexpr Exception kExceptions[] = {{"650D", 13}, {"550D", 16}, {"450D", 18}};

bool Contains(const char *model, const char *name) { return name != nullptr && strstr(model, name) != nullptr; }

bool Matches(const ModelRow &row, const char *model) {
    if (row.bothNames) return Contains(model, row.names[0]) && Contains(model, row.names[1]);
    for (const char *name : row.names)
        if (Contains(model, name)) return true;
    return false;
}

const ModelRow &RowFor(const char *model) {
    for (const Exception &exception : kExceptions)
        if (Contains(model, exception.name)) return kModels[exception.row];
    for (const ModelRow &row : kModels)
        if (Matches(row, model)) return row;
    return kOtherModel;
}

}  // namespace

uint32_t Eos_AlwaysSendMovieCommand() { return mAlwaysSendMovieCommand; }
uint8_t Eos_NeedToForceLiveViewAF() { return mNeedToForceLiveViewAF; }
double Eos_WidthResolution() { return mWidthResolution; }
double Eos_HeightResolution() { return mHeightResolution; }

extern "C" {

int PtpEosInterface_CameraSupported(void) {
    char model[kModelBuffer];
    size_t length = 0;
    for (const char *c = mCameraInfo.model; length + 1 < kModelBuffer && length < sizeof mCameraInfo.model && *c != '\0';
         ++c)
        model[length++] = static_cast<char>(toupper(static_cast<unsigned char>(*c)));
    model[length] = '\0';

    mAlwaysSendMovieCommand = 1;
    mMovieRecordingMaxMinutes = kDefaultMovieMinutes;
    // Every session starts from the abilities most bodies have, so that a
    // second camera in the same process does not inherit the first one's
    // (a 450D's "can't focus" would otherwise stay with a 5D Mark III
    // plugged in after it).
    mCanFocus = 1;
    mNeedToForceLiveViewAF = 0;

    const ModelRow &row = RowFor(model);
    mWidthResolution = row.width;
    mHeightResolution = row.height;
    if (row.canFocus >= 0) mCanFocus = static_cast<uint8_t>(row.canFocus);
    if (row.forceLiveViewAF >= 0) mNeedToForceLiveViewAF = static_cast<uint8_t>(row.forceLiveViewAF);
    if (row.alwaysSendMovie >= 0) mAlwaysSendMovieCommand = static_cast<uint32_t>(row.alwaysSendMovie);
    if (row.movieMinutes != 0) mMovieRecordingMaxMinutes = row.movieMinutes;
    if (row.model != 0) Generic_SetCameraModel(row.model);
    Generic_SetMaxMovieRecordingMinutes(mMovieRecordingMaxMinutes);
    return row.result;
}

int PtpEosInterface_CanFocus(void) { return mCanFocus; }

}  // extern "C"
