// The emulated Canon EOS bodies: a 5D Mark III (the "canon" profile), a 5D
// Mark II, a 650D and a 450D (which has no shutter-button operation and
// takes bulb exposures with its own start and end operations), and the 5D
// Mark III without the vendor keep-alive ("canon-basic").
//
// Their EOS properties are reported as real bodies report them: every
// allowed list (0xC18A) and current value (0xC189) in the event data of
// 0x9116, in the bodies' own value codes (aperture 0x30 is f5.6, shutter
// 0x78 1/250, ISO 0x48 ISO 100; signed lists sign-extended in their
// words). A property without a list is read-only on the body, except where
// noted. The standard properties of the DeviceInfo list stay readable with
// the standard operations.

#include "emulator/Profile.h"

#include "emulator/PtpCodes.h"

namespace emu {
namespace {

using namespace ptp;

Property Eos(uint16_t code, uint16_t type, int64_t current, std::vector<int64_t> values, bool writable = true) {
    Property p;
    p.code = code;
    p.dataType = type;
    p.writable = writable;
    p.factoryDefault = PropertyValue{current, {}};
    p.current = PropertyValue{current, {}};
    p.form = values.empty() ? Property::Form::None : Property::Form::Enumeration;
    for (int64_t value : values) p.values.push_back(PropertyValue{value, {}});
    return p;
}

Property EosText(uint16_t code, std::string current, bool writable) {
    Property p;
    p.code = code;
    p.dataType = kString;
    p.writable = writable;
    p.factoryDefault = PropertyValue{0, current};
    p.current = PropertyValue{0, std::move(current)};
    return p;
}

std::vector<int64_t> Range(int64_t first, int64_t last, int64_t step) {
    std::vector<int64_t> out;
    for (int64_t v = first; v <= last; v += step) out.push_back(v);
    return out;
}

// Codes in thirds of a stop between first and last (x0, x3, x5 in each
// step of 8).
std::vector<int64_t> Thirds(int64_t first, int64_t last) {
    std::vector<int64_t> out;
    for (int64_t v = first; v <= last; ++v) {
        const int64_t f = v & 7;
        if (f == 0 || f == 3 || f == 5) out.push_back(v);
    }
    return out;
}

std::vector<int64_t> SignedThirds(int64_t magnitude) {
    std::vector<int64_t> out;
    for (int64_t v : Thirds(1, magnitude)) out.insert(out.begin(), -v);
    out.push_back(0);
    for (int64_t v : Thirds(1, magnitude)) out.push_back(v);
    return out;
}

// Packed image formats (count, kinds, sizes, qualities).
constexpr int64_t kRaw = 0x16010000, kMediumRaw = 0x16050000, kSmallRaw = 0x16090000;
constexpr int64_t kLargeFine = 0x1100C000, kLargeNormal = 0x11008000, kMediumFine = 0x1104C000,
                  kMediumNormal = 0x11048000, kSmallFine = 0x1108C000, kSmallNormal = 0x11088000;
constexpr int64_t kRawLargeFine = 0x26010403;

struct Body {
    const char *name;
    const char *model;
    uint16_t productId;
    bool shutterButton;  // 0x9128/0x9129; else bulb with 0x9125/0x9126
    bool modeDial;       // 0xD138 beside 0xD105
    bool movie;          // movie mode and recording
    int64_t maxShutter;  // fastest shutter code
    int64_t maxIso;
    const char *lens;
    const char *serial;
};

Profile EosBody(const Body &body) {
    Profile p;
    p.name = body.name;
    p.eos = true;
    p.vendorId = 0x04A9;
    p.productId = body.productId;
    p.bcdDevice = 0x0002;
    p.vendorExtensionId = 0x0000000B;
    p.vendorExtensionVersion = 100;
    p.operations = {kGetDeviceInfo,   kOpenSession,     kCloseSession,       kGetStorageIDs,       kGetStorageInfo,
                    kGetNumObjects,   kGetObjectHandles, kGetObjectInfo,     kGetObject,           kGetThumb,
                    kDeleteObject,    kInitiateCapture, kGetDevicePropDesc, kGetDevicePropValue, kSetDevicePropValue,
                    kGetPartialObject};
    for (uint16_t op : {kEosRemoteRelease, kEosSetDevicePropValueEx, kEosSetRemoteMode, kEosSetEventMode, kEosGetEvent,
                        kEosPcHddCapacity, kEosKeepDeviceOn, kEosGetDevicePropValue, kEosDoAf, kEosAfCancel,
                        kEosFocusLock, kEosFocusUnlock})
        p.operations.push_back(op);
    if (body.shutterButton) {
        p.operations.push_back(kEosRemoteReleaseOn);
        p.operations.push_back(kEosRemoteReleaseOff);
    } else {
        p.operations.push_back(kEosBulbStart);
        p.operations.push_back(kEosBulbEnd);
    }
    // Live view: every body here has it (frames, lens drive, zoom and the
    // magnified area, the vendor thumbnail).
    for (uint16_t op : {kEosGetThumbnailEx, kEosGetViewFinderData, kEosDriveLens, kEosZoom, kEosZoomPosition})
        p.operations.push_back(op);
    if (body.movie) {
        p.operations.push_back(kEosMovieOn);
        p.operations.push_back(kEosMovieOff);
    }
    p.events = {kObjectAdded, kObjectRemoved, kDevicePropChanged, kDeviceInfoChanged, kCaptureComplete};
    p.captureFormats = {kFormatExifJpeg, kFormatCanonCr2};
    p.imageFormats = {kFormatExifJpeg, kFormatCanonCr2, kFormatQuickTime};
    p.manufacturer = "Canon Inc.";
    p.model = body.model;
    p.deviceVersion = "3-1.2.3";
    p.serialNumber = body.serial;

    // Standard properties that EOS bodies describe the standard way too.
    Property battery = Eos(kBatteryLevel, kUint8, 80, {}, false);
    battery.form = Property::Form::Range;
    battery.maximum = 100;
    battery.step = 1;
    p.properties.push_back(battery);
    Property date = EosText(kDateTime, "20240611T093000", true);
    p.properties.push_back(date);

    std::vector<Property> &e = p.eosProperties;
    e.push_back(Eos(kEosAperture, kUint16, 0x30, Thirds(0x20, 0x50)));
    std::vector<int64_t> shutter = Thirds(0x10, body.maxShutter);
    shutter.insert(shutter.begin(), 0x0C);  // bulb, offered in Manual
    e.push_back(Eos(kEosShutterSpeed, kUint16, 0x78, shutter));
    std::vector<int64_t> iso = Thirds(0x48, body.maxIso);
    iso.insert(iso.begin(), 0x00);  // auto
    e.push_back(Eos(kEosIso, kUint16, 0x48, iso));
    e.push_back(Eos(kEosExposureCompensation, kInt8, 0, SignedThirds(body.modeDial ? 0x28 : 0x10)));
    e.push_back(Eos(kEosAutoExposureMode, kUint16, 3, {}, false));
    if (body.modeDial) e.push_back(Eos(kEosAutoExposureModeDial, kUint16, 3, {}, false));
    e.push_back(Eos(kEosDriveMode, kUint16, 0, body.shutterButton ? std::vector<int64_t>{0, 1, 4, 5, 0x10, 0x11, 0x13, 0x14}
                                                                  : std::vector<int64_t>{0, 1, 0x10, 0x11}));
    e.push_back(Eos(0xD107, kUint8, 3, {1, 3, 4, 5}));             // metering mode
    e.push_back(Eos(kEosFocusMode, kUint16, 0, {0, 1, 2}));        // with the lens switch at AF
    e.push_back(Eos(0xD109, kUint8, 0, {0, 1, 2, 3, 4, 5, 6, 8, 9}));  // white balance
    e.push_back(Eos(0xD10A, kUint32, 5200, Range(2500, 10000, 100)));  // colour temperature
    e.push_back(Eos(0xD10B, kInt16, 0, Range(-9, 9, 1)));         // white balance shift A/B
    e.push_back(Eos(0xD10C, kInt16, 0, Range(-9, 9, 1)));
    e.push_back(Eos(0xD10F, kUint16, 1, {1, 2}));                  // sRGB, Adobe RGB
    e.push_back(Eos(0xD110, kUint8, 0x81, {0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x21, 0x22, 0x23}));
    e.push_back(Eos(0xD111, kUint16, 2, {}, false));               // battery: full
    e.push_back(EosText(0xD115, "Quorvex Lab", true));             // owner
    e.push_back(Eos(0xD11B, kUint32, 1234, {}, false));            // available shots
    std::vector<int64_t> formats = {kLargeFine, kLargeNormal, kMediumFine, kMediumNormal, kSmallFine, kSmallNormal,
                                    kRaw, kRawLargeFine};
    if (body.modeDial) {
        formats.push_back(kMediumRaw);
        formats.push_back(kSmallRaw);
    }
    e.push_back(Eos(kEosImageFormat, kUint32, kLargeFine, formats));
    if (body.modeDial) {
        e.push_back(Eos(0xD121, kUint32, kLargeFine, formats));  // the CF slot
        e.push_back(Eos(0xD122, kUint32, kRaw, formats));        // the SD slot
    }
    for (uint16_t code = 0xD180; code <= 0xD192; ++code)
        e.push_back(Eos(code, kUint8, 0, code % 3 == 0 ? std::vector<int64_t>{0, 1, 2} : std::vector<int64_t>{0, 1}));
    if (body.movie) e.push_back(Eos(0xD179, kUint8, 1, {0, 1}));  // movie servo AF
    e.push_back(Eos(0xD1AC, kUint32, 12345, {}, false));           // shutter counter
    e.push_back(Eos(kEosEvfOutputDevice, kUint16, 0, {}, true));  // any device may be chosen
    e.push_back(Eos(0xD1B1, kUint16, 0, {0, 1, 2}));               // EVF mode
    e.push_back(Eos(0xD1B2, kUint32, 0, {0, 1}));                  // depth-of-field preview
    if (body.movie) {
        e.push_back(Eos(0xD1B8, kUint32, 0, {0, 4}));  // EVF record status
        e.push_back(Eos(0xD1BA, kUint32, 0, {0, 1, 2}));  // live-view AF system
    }
    e.push_back(EosText(0xD1D0, "", true));   // artist
    e.push_back(EosText(0xD1D1, "", true));   // copyright
    e.push_back(EosText(kEosLensName, body.lens, false));
    e.push_back(Eos(kEosAutoExposureBracketing, kUint16, 0, {0, 3, 5, 8, 11, 13, 16, 19, 21, 24}));

    p.storageDescription = body.modeDial ? "CF" : "SD";
    p.volumeLabel = "EOS_DIGITAL";
    p.storageCapacity = 32ull * 1000 * 1000 * 1000;
    p.captureSize = 6 * 1000 * 1000;
    // Held upright in portrait (rotated 90 degrees clockwise).
    p.orientation = 6;
    // 1080p IPB at about 38 Mbit/s.
    if (body.movie) p.movieBytesPerSecond = 4750 * 1000;
    return p;
}

}  // namespace

std::vector<Profile> CanonProfiles() {
    static const Body kBodies[] = {
        {"canon", "Canon EOS 5D Mark III", 0x323A, true, true, true, 0xA0, 0x80, "EF24-70mm f/2.8L II USM",
         "a4e1c0b8f9d2463b8e1f2a6c7d3e5f10"},
        {"canon-5d2", "Canon EOS 5D Mark II", 0x3199, true, false, true, 0x98, 0x70, "EF50mm f/1.4 USM",
         "0c3e5a1d9b2f47e8a6d4c1b3e5f70921"},
        {"canon-650d", "Canon EOS 650D", 0x323B, true, true, true, 0x98, 0x78, "EF-S18-135mm f/3.5-5.6 IS STM",
         "7d2b9e4f1a6c48d3b5e0f2a1c3d4e5f6"},
        {"canon-450d", "Canon EOS 450D", 0x3145, false, false, false, 0x98, 0x68, "EF-S18-55mm f/3.5-5.6 IS",
         "1f2e3d4c5b6a47988796a5b4c3d2e1f0"},
    };
    std::vector<Profile> out;
    for (const Body &body : kBodies) out.push_back(EosBody(body));
    // The 5D Mark II sends its live view uncompressed: YUV 4:2:2 frames of
    // 640 x 425 pixels, in colour.
    for (Profile &profile : out) {
        if (profile.name != "canon-5d2") continue;
        profile.canonLiveView = CanonLiveView::Yuv;
        profile.yuvWidth = 640;
        profile.yuvRows = 425;
        profile.yuvChroma = true;
    }
    // The 650D sends its frames as a run of records, focus information
    // first and the JPEG (with its JFIF segment) after more than 256 bytes.
    for (Profile &profile : out)
        if (profile.name == "canon-650d") profile.canonLiveView = CanonLiveView::JpegRecords;
    // Older or cut-down EOS firmware does not list the vendor keep-alive:
    // the host must keep the body awake another way.
    Profile basic = out.front();
    basic.name = "canon-basic";
    std::erase(basic.operations, kEosKeepDeviceOn);
    basic.deviceVersion = "3-1.0.7";
    basic.serialNumber = "5c9d2e0a77b14f3c9a0e6b1d4c2f8a91";
    out.push_back(basic);
    return out;
}

}  // namespace emu
