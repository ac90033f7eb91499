// Nikon vendor codes the emulated Nikon bodies speak (beside PtpCodes.h).
#pragma once

#include <cstdint>

namespace emu::nikon {

// Operations.
constexpr uint16_t kAutoFocus = 0x90C1;
constexpr uint16_t kChangeCameraMode = 0x90C2;
constexpr uint16_t kDeviceReady = 0x90C8;
constexpr uint16_t kGetVendorPropCodes = 0x90CA;
// Listed as a group, from here to kChangeAfArea, by bodies built with liveView on; the D200
// profile turns it off and so lists none of them.
constexpr uint16_t kStartLiveView = 0x9201;
constexpr uint16_t kEndLiveView = 0x9202;
constexpr uint16_t kGetLiveViewImage = 0x9203;
constexpr uint16_t kDriveLens = 0x9204;
constexpr uint16_t kChangeAfArea = 0x9205;
// Goes into a body's operation list together with kEndBulb or not at all, since a bulb exposure
// begun with it needs the other to end.
constexpr uint16_t kCaptureInMedia = 0x9207;
constexpr uint16_t kStartMovieRecord = 0x920A;
constexpr uint16_t kEndMovieRecord = 0x920B;
constexpr uint16_t kEndBulb = 0x920C;

// Responses.
constexpr uint16_t kLiveViewRunning = 0xA003;
constexpr uint16_t kInvalidStatus = 0xA004;
constexpr uint16_t kNotInLiveView = 0xA00B;
constexpr uint16_t kBulbRunning = 0xA200;

// Properties.
constexpr uint16_t kFocalLength = 0x5008;
constexpr uint16_t kFocusMode = 0x500A;
constexpr uint16_t kMeteringMode = 0x500B;
constexpr uint16_t kFlashMode = 0x500C;
constexpr uint16_t kDriveMode = 0x5013;
constexpr uint16_t kBurstNumber = 0x5018;
constexpr uint16_t kFocusMeteringMode = 0x501C;
constexpr uint16_t kAfcPriority = 0xD048;
constexpr uint16_t kAfsPriority = 0xD049;
constexpr uint16_t kExposureEvStep = 0xD056;
constexpr uint16_t kCompensationEvStep = 0xD057;
// Has the same value as kNikonLiveViewFocus in PtpCodes.h, so the two must change together. The
// names have to differ: NikonProfiles.cpp uses both namespaces, and an unqualified name found in
// both would be ambiguous.
constexpr uint16_t kLiveViewFocus = 0xD061;
constexpr uint16_t kBracketingType = 0xD078;
constexpr uint16_t kImageBracketing = 0xD0C0;
constexpr uint16_t kBracketingStep = 0xD0C1;
constexpr uint16_t kLensId = 0xD0E0;
constexpr uint16_t kSceneMode = 0xD0F9;
// A fraction of a second, numerator in the high 16 bits and denominator in the low 16: 0x0001007D
// is 1/125 s and 0x001E0001 is 30 s.
constexpr uint16_t kShutterSpeed = 0xD100;
constexpr uint16_t kAutoFocusArea = 0xD108;
constexpr uint16_t kRecordingMedia = 0xD10B;
constexpr uint16_t kAutoFocusMode = 0xD161;
// Its manual-focus value.
constexpr int64_t kAutoFocusManual = 4;
constexpr uint16_t kLiveViewFocusMode = 0xD1A0;
constexpr uint16_t kLiveViewDriveMode = 0xD1A1;
constexpr uint16_t kLiveViewStatus = 0xD1A2;
constexpr uint16_t kLiveViewZoom = 0xD1A3;
// Depends on the body's movie flag, not on liveView: the D700 has live view but does not get this
// property.
constexpr uint16_t kLiveViewSelector = 0xD1A6;
constexpr uint16_t kMovieShutterSpeed = 0xD1A8;
constexpr uint16_t kMovieAperture = 0xD1A9;
constexpr uint16_t kMovieIso = 0xD1AA;
constexpr uint16_t kContinuousShootingCount = 0xD1B4;
constexpr uint16_t kApplicationMode = 0xD1F0;
constexpr uint16_t kAvailableShots = 0xD1F1;

// Test for this before splitting a shutter speed into its halves: taken as a fraction it would
// read 65535/65535, a plain one second.
constexpr uint32_t kShutterBulb = 0xFFFFFFFFu;

}  // namespace emu::nikon
