// Nikon driver: recognising the model from the camera's name and the
// per-model switches the rest of the driver consults.

#include <strings.h>

#include <cstring>

#include "camera/generic/GenericInternal.h"
#include "camera/nikon/NikonInternal.h"
#include "quorvex/PtpGenericInterface.h"
#include "quorvex/PtpNikonInterface.h"

namespace nikon {

uint8_t mToggleLiveViewAfterCapture = 0;
uint8_t mDoLiveViewFocusToggle = 0;
uint8_t mResetLiveViewDriveMode = 0;
uint32_t m100ZoomLevel = 5;

}  // namespace nikon

namespace {

using namespace nikon;

struct ModelRow {
    const char *text;
    uint8_t model;
    uint8_t toggleLiveViewAfterCapture;
    uint8_t liveViewFocusToggle;
    uint8_t resetLiveViewDriveMode;
    uint32_t zoomLevel;     // 0: the default
    uint8_t movieMinutes;   // 0: the default
};

// Searched in this order, the first text found in the name decides: the
// longer names come before the names they contain ("D7100" and "D7000"
// before "D700", "D300S" before "D300", "D3X" before "D4" and "D3S", "D3"
// last).
constexpr ModelRow kModels[] = {
    {"D5000", 192, 1, 1, 0, 0, 0},
    {"D5100", 193, 1, 0, 0, 0, 0},
    {"D5200", 207, 0, 0, 0, 0, 0},
    {"D5300", 208, 0, 0, 0, 0, 0},
    {"D7000", 194, 1, 0, 0, 0, 0},
    {"D7100", 205, 0, 0, 0, 0, 0},
    {"D700", 195, 1, 0, 0, 0, 0},
    {"D800", 196, 0, 0, 0, 4, 30},
    {"D600", 197, 0, 0, 0, 6, 0},
    {"D610", 197, 0, 0, 0, 6, 0},
    {"D3X", 198, 1, 0, 1, 0, 0},
    {"D4", 200, 0, 0, 0, 4, 0},
    {"D3S", 199, 1, 0, 0, 0, 0},
    {"D300S", 202, 1, 0, 0, 0, 0},
    {"D300", 201, 1, 0, 0, 0, 0},
    {"D200", 206, 1, 0, 0, 0, 0},
    {"D90", 203, 1, 1, 0, 0, 0},
    {"D3", 204, 1, 0, 0, 0, 0},
    {"D2x", 204, 1, 0, 0, 0, 0},
};

constexpr uint32_t kDefaultZoomLevel = 5;
constexpr uint8_t kDefaultMovieMinutes = 20;

// Whether needle occurs in haystack, ignoring case.
bool ContainsIgnoringCase(const char *haystack, const char *needle) {
    const size_t length = strlen(needle);
    for (const char *at = haystack; *at != '\0'; ++at)
        if (strncasecmp(at, needle, length) == 0) return true;
    return false;
}

}  // namespace

extern "C" int PtpNikonInterface_CameraSupported(void) {
    mResetLiveViewDriveMode = 0;
    m100ZoomLevel = kDefaultZoomLevel;
    mDoLiveViewFocusToggle = 0;
    Generic_SetMaxMovieRecordingMinutes(kDefaultMovieMinutes);
    const char *name = PtpGenericInterface_GetCameraName();
    if (name == nullptr) return -1;
    for (const ModelRow &row : kModels) {
        if (!ContainsIgnoringCase(name, row.text)) continue;
        Generic_SetCameraModel(row.model);
        mToggleLiveViewAfterCapture = row.toggleLiveViewAfterCapture;
        mDoLiveViewFocusToggle = row.liveViewFocusToggle;
        mResetLiveViewDriveMode = row.resetLiveViewDriveMode;
        if (row.zoomLevel != 0) m100ZoomLevel = row.zoomLevel;
        if (row.movieMinutes != 0) Generic_SetMaxMovieRecordingMinutes(row.movieMinutes);
        return 1;
    }
    return -1;
}
