// The emulated Nikon bodies: a D800 ("nikon", with the vendor capture,
// movie recording and an autofocus-mode property), a D7100 (scene modes, an
// exposure program settable only in host mode), a D700 and a D3X (no
// autofocus-mode property: focus through Focus Mode and the autofocus
// priorities; the D3X's capture also takes one parameter) and a D200 (no vendor
// capture or live view: the standard InitiateCapture).

#include <cstdlib>
#include <tuple>

#include "emulator/NikonCodes.h"
#include "emulator/Profile.h"
#include "emulator/ProfileBuilders.h"
#include "emulator/PtpCodes.h"

namespace emu {
namespace {

using namespace ptp;
using namespace nikon;

struct Body {
    bool autoFocusMode = true;  // 0xD161 (and live view's AF-F in 0xD061)
    bool liveView = true;
    bool movie = true;
    bool vendorCapture = true;  // 0x9207 and 0x920C
    bool sceneModes = false;
    int64_t focusMode = 0x8010;
    // Live view has its own focus-mode property (0xD061) on bodies with the
    // Auto Focus Mode; the D5000 and D90 focus in live view through 0xD161.
    bool liveViewFocus = true;
    int64_t largestZoom = 5;  // the last Live View Zoom Ratio (0xD1A3)
};

// Exposure compensation in thousandths of a stop, thirds from -5 to +5 as
// Nikon bodies list them (1/3 is 333, 2/3 is 666).
std::vector<PropertyValue> CompensationThirds() {
    std::vector<PropertyValue> values;
    for (int third = -15; third <= 15; ++third) {
        // Splitting the absolute value and restoring the sign afterwards keeps the list symmetric
        // around 0. For third = -5, whole is 1 and rest is 2, so the magnitude is 1666 and the
        // entry -1666. The 31 entries come out in ascending order, from -5000 to 5000.
        const int whole = std::abs(third) / 3, rest = std::abs(third) % 3;
        const int64_t magnitude = whole * 1000 + rest * 333;
        values.push_back(Number(third < 0 ? -magnitude : magnitude));
    }
    return values;
}

std::vector<Property> NikonProperties(const Body &body) {
    std::vector<Property> p;
    p.push_back(Battery(80));
    p.push_back(Enumerated(kCompressionSetting, kUint8, true, 2, {0, 1, 2, 3, 4, 5, 6, 7}));
    p.push_back(Enumerated(kWhiteBalance, kUint16, true, 2, {2, 4, 5, 6, 7, 0x8010, 0x8011, 0x8012, 0x8013}));
    p.push_back(Enumerated(kFNumber, kUint16, true, 560,
                           {350, 400, 450, 500, 560, 630, 710, 800, 900, 1000, 1100, 1300, 1400, 1600, 1800, 2000,
                            2200}));
    p.push_back(Enumerated(kFocalLength, kUint32, false, 5000, {5000}));
    if (body.autoFocusMode) p.push_back(Enumerated(kAutoFocusMode, kUint8, true, 0, {0, 1, 2, 3, 4}));
    p.push_back(Enumerated(kFocusMode, kUint16, false, body.focusMode, {1, 0x8010, 0x8011}));
    p.push_back(Enumerated(kMeteringMode, kUint16, true, 3, {2, 3, 4}));
    p.push_back(Enumerated(kFlashMode, kUint16, true, 4, {4, 0x8010, 0x8011, 0x8012, 0x8013}));
    p.push_back(Enumerated(kExposureProgramMode, kUint16, false, 2, {1, 2, 3, 4}));
    p.push_back(Enumerated(kExposureIndex, kUint16, true, 100,
                           {100, 125, 160, 200, 250, 320, 400, 500, 640, 800, 1000, 1250, 1600, 2000, 2500, 3200,
                            4000, 5000, 6400}));
    Property compensation = Enumerated(kExposureBiasCompensation, kInt16, true, 0, {});
    compensation.values = CompensationThirds();
    p.push_back(compensation);
    p.push_back(Enumerated(kDriveMode, kUint16, true, 1, {1, 2, 0x8010, 0x8011, 0x8012, 0x8013, 0x8014, 0x8016}));
    p.push_back(Ranged(kBurstNumber, kUint16, true, 1, 1, 100, 1));
    p.push_back(Enumerated(kFocusMeteringMode, kUint16, true, 2, {2, 0x8010, 0x8011, 0x8012}));
    if (body.sceneModes) p.push_back(Enumerated(kSceneMode, kUint8, false, 0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    p.push_back(Enumerated(kShutterSpeed, kUint32, true, 0x0001007D,
                           {kShutterBulb, 0x001E0001, 0x000A0001, 0x00010001, 0x00010002, 0x00010008, 0x0001003C,
                            0x0001007D, 0x000100FA, 0x000101F4, 0x000103E8, 0x00011F40}));
    p.push_back(Ranged(kAvailableShots, kUint32, false, 842, 0, 100000, 1));
    p.push_back(Enumerated(kAutoFocusArea, kUint8, true, 0, {0, 1, 2, 3}));
    p.push_back(Enumerated(kImageBracketing, kUint8, true, 0, {0, 1}));
    p.push_back(Enumerated(kRecordingMedia, kUint8, true, 0, {0, 1}));
    p.push_back(Enumerated(kBracketingStep, kUint8, true, 0, {0, 1, 2, 3, 4, 5, 6, 7}));
    p.push_back(Enumerated(kCompensationEvStep, kUint8, true, 0, {0, 1}));
    p.push_back(Enumerated(kExposureEvStep, kUint8, true, 0, {0, 1}));
    if (body.liveView) {
        Property zoom = Enumerated(kLiveViewZoom, kUint8, true, 0, {});
        for (int64_t ratio = 0; ratio <= body.largestZoom; ++ratio) zoom.values.push_back(Number(ratio));
        p.push_back(zoom);
    }
    p.push_back(Texts(kImageSize, "7360x4912", {"7360x4912", "5520x3680", "3680x2456"}));
    p.push_back(Enumerated(kBracketingType, kUint8, true, 0, {0, 1, 2, 3}));
    p.push_back(Enumerated(kLensId, kUint8, false, 0x8E, {0x8E}));
    p.push_back(Enumerated(kAfcPriority, kUint8, true, 0, {0, 1, 2}));
    p.push_back(Enumerated(kAfsPriority, kUint8, true, 0, {0, 1}));
    if (body.liveView) p.push_back(Enumerated(kLiveViewFocusMode, kUint8, true, 0, {0, 1, 2, 3}));
    if (body.movie) p.push_back(Enumerated(kLiveViewSelector, kUint8, true, 0, {0, 1}));
    p.push_back(Enumerated(kApplicationMode, kUint8, true, 0, {0, 1}));
    if (body.movie) {
        p.push_back(Enumerated(kMovieShutterSpeed, kUint32, true, 0x00010032, {0x00010019, 0x00010032, 0x0001007D}));
        p.push_back(Enumerated(kMovieAperture, kUint16, true, 560, {350, 400, 560, 800, 1100}));
        p.push_back(Enumerated(kMovieIso, kUint16, true, 100, {100, 200, 400, 800, 1600, 3200, 6400}));
    }
    if (body.liveView) p.push_back(Enumerated(kLiveViewDriveMode, kUint8, true, 0, {0, 1, 2}));
    if (body.liveView) p.push_back(Enumerated(kLiveViewStatus, kUint8, false, 0, {0, 1}));
    p.push_back(Ranged(kContinuousShootingCount, kUint16, false, 100, 1, 100, 1));
    if (body.liveView && body.autoFocusMode && body.liveViewFocus)
        p.push_back(Enumerated(kLiveViewFocus, kUint8, true, 0, {0, 2, 3, 4}));
    p.push_back(DateTime());
    // The rest of what a Nikon DSLR lists in DeviceInfo (a D3X's, recorded):
    // the exposure time in 1/10000 s (that of the shutter speed above), the
    // artist and copyright texts, and two MTP properties.
    p.push_back(Enumerated(kExposureTime, kUint32, false, 80, {80}));
    p.push_back(Free(kArtist, kString, true, Text("")));
    p.push_back(Free(kCopyrightInfo, kString, true, Text("")));
    p.push_back(Free(kSessionInitiatorInfo, kString, true, Text("Unknown Initiator")));
    p.push_back(Free(kPerceivedDeviceType, kUint32, false, Number(1)));
    return p;
}

Profile NikonBody(const char *name, const char *model, uint16_t productId, const Body &body) {
    Profile p;
    p.name = name;
    p.vendorId = 0x04B0;
    p.productId = productId;
    p.bcdDevice = 0x0101;
    p.vendorExtensionId = 0x0000000A;
    p.vendorExtensionVersion = 100;
    p.vendorExtensionDesc = "microsoft.com: 1.0";
    p.operations = StandardOperations();
    for (uint16_t operation : {kAutoFocus, kChangeCameraMode, kNikonGetEvent, kDeviceReady, kGetVendorPropCodes})
        p.operations.push_back(operation);
    if (body.liveView)
        for (uint16_t operation : {kStartLiveView, kEndLiveView, kGetLiveViewImage, kDriveLens, kChangeAfArea})
            p.operations.push_back(operation);
    if (body.vendorCapture)
        for (uint16_t operation : {kCaptureInMedia, kEndBulb}) p.operations.push_back(operation);
    if (body.movie)
        for (uint16_t operation : {kStartMovieRecord, kEndMovieRecord}) p.operations.push_back(operation);
    p.events = StandardEvents();
    p.captureFormats = {kFormatExifJpeg, kFormatUndefined};
    p.imageFormats = {kFormatExifJpeg, kFormatUndefined, kFormatTiff, kFormatQuickTime};
    p.manufacturer = "Nikon Corporation";
    p.model = model;
    p.deviceVersion = "V1.01";
    p.serialNumber = "00000301" + std::to_string(productId);
    p.properties = NikonProperties(body);
    p.storageDescription = "";
    p.volumeLabel = std::string("NIKON ") + model;
    p.storageCapacity = 16ull * 1000 * 1000 * 1000;
    p.captureSize = 8 * 1000 * 1000;
    p.capturePrefix = "DSC_";
    // 1080p at 24 Mbit/s, the bodies' high-quality movie setting.
    p.movieBytesPerSecond = 3 * 1000 * 1000;
    return p;
}

}  // namespace

std::vector<Profile> NikonProfiles() {
    std::vector<Profile> bodies;
    bodies.push_back(NikonBody("nikon", "D800", 0x042A, Body{}));

    Body d7100;
    d7100.sceneModes = true;
    Profile d7100Profile = NikonBody("nikon-d7100", "D7100", 0x0430, d7100);
    // Its description says read-write in both modes; the body takes the
    // value only in host mode.
    for (Property &property : d7100Profile.properties)
        if (property.code == kExposureProgramMode) property.writable = true;
    d7100Profile.nikon.programModeNeedsHostMode = true;
    d7100Profile.nikon.imageWidth = 6000;
    d7100Profile.nikon.imageHeight = 4000;
    bodies.push_back(std::move(d7100Profile));

    Body d700;
    d700.autoFocusMode = false;
    d700.movie = false;
    d700.focusMode = 0x8011;
    Profile d700Profile = NikonBody("nikon-d700", "D700", 0x0422, d700);
    d700Profile.nikon.imageWidth = 4256;
    d700Profile.nikon.imageHeight = 2832;
    bodies.push_back(std::move(d700Profile));

    Body d3x = d700;
    d3x.focusMode = 0x8010;
    Profile d3xProfile = NikonBody("nikon-d3x", "D3X", 0x0420, d3x);
    d3xProfile.nikon.oneParameterCapture = true;
    d3xProfile.nikon.imageWidth = 6048;
    d3xProfile.nikon.imageHeight = 4032;
    bodies.push_back(std::move(d3xProfile));

    Body d200;
    d200.autoFocusMode = false;
    d200.liveView = false;
    d200.movie = false;
    d200.vendorCapture = false;
    bodies.push_back(NikonBody("nikon-d200", "D200", 0x0410, d200));

    // The D600 puts its frame header at offset 8 and zooms to ratio 6.
    Body d600;
    d600.largestZoom = 6;
    Profile d600Profile = NikonBody("nikon-d600", "D600", 0x042D, d600);
    d600Profile.nikon.imageWidth = 6016;
    d600Profile.nikon.imageHeight = 4016;
    bodies.push_back(std::move(d600Profile));

    Profile d4Profile = NikonBody("nikon-d4", "D4", 0x042B, Body{});
    d4Profile.nikon.imageWidth = 4928;
    d4Profile.nikon.imageHeight = 3280;
    bodies.push_back(std::move(d4Profile));

    // The D5000 and D90 drive the lens in live view only in autofocus mode.
    for (const auto &[name, model, productId] :
         {std::tuple{"nikon-d5000", "D5000", 0x0423}, std::tuple{"nikon-d90", "D90", 0x0421}}) {
        Body toggling;
        toggling.liveViewFocus = false;
        Profile profile = NikonBody(name, model, static_cast<uint16_t>(productId), toggling);
        profile.nikon.liveViewDriveNeedsAutofocus = true;
        profile.nikon.imageWidth = 4288;
        profile.nikon.imageHeight = 2848;
        bodies.push_back(std::move(profile));
    }
    return bodies;
}

}  // namespace emu
