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

#include <initializer_list>
#include <iterator>
#include <utility>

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

// A read-only property the event data reports with the form word form and
// no entries.
Property ReadOnly(uint16_t code, uint16_t type, int64_t current, uint32_t form) {
    Property p = Eos(code, type, current, {}, false);
    p.eosForm = form;
    return p;
}

// A read-only property the body sends an allowed-values record for and no
// value.
Property ListOnly(uint16_t code, uint16_t type, uint32_t form) {
    Property p = type == kString ? EosText(code, "", false) : ReadOnly(code, type, 0, form);
    p.eosForm = form;
    p.eosListOnly = true;
    return p;
}

std::vector<uint8_t> Words(std::initializer_list<uint32_t> words) {
    std::vector<uint8_t> out;
    for (uint32_t word : words)
        for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(word >> shift));
    return out;
}

// A read-only structured value (its bytes as the body sends them).
Property Structure(uint16_t code, std::vector<uint8_t> bytes, uint32_t form) {
    Property p = ReadOnly(code, kUint32, 0, form);
    p.eosStructure = std::move(bytes);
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
constexpr int64_t kRaw = 0x16010000;
constexpr int64_t kLargeFine = 0x1100C000, kLargeNormal = 0x11008000, kMediumFine = 0x1104C000,
                  kMediumNormal = 0x11048000, kSmallFine = 0x1108C000, kSmallNormal = 0x11088000;
constexpr int64_t kRawLargeFine = 0x26010403;

// The packed image format of JPEG size (0 large, 1 medium, 0xE..0x10 the
// small sizes) and quality (3 fine, 2 normal), RAW kind (0 RAW, 1 mRAW, 2
// sRAW).
constexpr int64_t Jpeg(int64_t size, int64_t quality) { return 0x11000000 | size << 18 | quality << 14; }
constexpr int64_t RawKind(int64_t kind) { return 0x16000000 | kind << 18 | 4 << 14; }
constexpr int64_t RawPlus(int64_t kind, int64_t jpeg) {
    return 0x26000000 | kind << 18 | 4 << 14 | ((jpeg >> 24) & 0xF) << 10 | ((jpeg >> 18) & 0x3F) << 4 | ((jpeg >> 14) & 0xF);
}

// The image formats a body offers: the 2012 bodies 35 (eight JPEG sizes and
// qualities, each alone and with each RAW kind, and the three RAW kinds
// alone), the older ones their six JPEGs, RAW and RAW with Large Fine.
std::vector<int64_t> ImageFormats(int generation) {
    if (generation < 2012)
        return {kLargeFine, kLargeNormal, kMediumFine, kMediumNormal, kSmallFine, kSmallNormal, kRaw, kRawLargeFine};
    const int64_t jpegs[] = {Jpeg(0, 3),   Jpeg(0, 2),   Jpeg(1, 3),   Jpeg(1, 2),
                             Jpeg(0xE, 3), Jpeg(0xE, 2), Jpeg(0xF, 3), Jpeg(0x10, 3)};
    std::vector<int64_t> out(std::begin(jpegs), std::end(jpegs));
    for (int64_t kind = 0; kind < 3; ++kind)
        for (int64_t jpeg : jpegs) out.push_back(RawPlus(kind, jpeg));
    for (int64_t kind = 0; kind < 3; ++kind) out.push_back(RawKind(kind));
    return out;
}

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
    int generation;    // 2012 for the 5D Mark III and the 650D, 2008 for the older two
    int slots;         // 0: one card (0xD120), 1: 0xD122 too, 2: 0xD121 and 0xD122 (two cards)
    bool worldTime;    // the clock in UTC, the time zone and summer time
    uint32_t modelId;  // 0xD116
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
    for (uint16_t op : {kEosGetDeviceInfoEx, kEosRemoteRelease, kEosSetDevicePropValueEx, kEosSetRemoteMode, kEosSetEventMode, kEosGetEvent,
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

    // What a real EOS body lists in its DeviceInfo and describes the
    // standard way, in its order: the friendly name, the perceived device
    // type and the session initiator's version text (MTP properties), the
    // Device Stage flag, then the battery. Everything else is in its event
    // data.
    p.properties.push_back(EosText(0xD402, body.model, true));
    p.properties.push_back(Eos(0xD407, kUint32, 1, {}, false));
    p.properties.push_back(EosText(0xD406, "Unknown Initiator", true));
    p.properties.push_back(Eos(0xD303, kUint8, 1, {}, false));
    Property battery = Eos(kBatteryLevel, kUint8, 80, {}, false);
    battery.form = Property::Form::Range;
    battery.maximum = 100;
    battery.step = 1;
    p.properties.push_back(battery);

    // The EOS properties, in the order the 5D Mark III reports them in the
    // first event data of a session.
    std::vector<Property> &e = p.eosProperties;
    const bool current = body.generation >= 2012;
    e.push_back(Eos(kEosAutoExposureMode, kUint16, 3, {}, false));  // on the dial
    e.push_back(Eos(kEosFocusMode, kUint16, 0, {0, 2, 1}));  // with the lens switch at AF
    // Single, continuous (1, kept for hosts that set it), continuous high
    // and low, silent single and continuous, the two self-timers.
    e.push_back(Eos(kEosDriveMode, kUint16, 0,
                    body.shutterButton ? std::vector<int64_t>{0, 1, 4, 5, 0x13, 0x14, 0x10, 0x11}
                                       : std::vector<int64_t>{0, 1, 0x10, 0x11}));
    e.push_back(Eos(0xD107, kUint8, 3, {3, 4, 1, 5}));                  // metering mode
    e.push_back(Eos(0xD109, kUint8, 0, {0, 1, 8, 2, 3, 4, 5, 6, 9}));   // white balance
    e.push_back(Eos(0xD10A, kUint32, 5200, Range(2500, 10000, 100)));  // colour temperature
    e.push_back(Eos(0xD10B, kInt16, 0, Range(-9, 9, 1)));              // white balance shift A/B
    e.push_back(Eos(0xD10C, kInt16, 0, Range(-9, 9, 1)));
    e.push_back(Eos(0xD10D, kUint32, 0, {0, 1, 2, 3}));                 // white balance bracketing
    e.push_back(Eos(0xD10E, kUint32, 0, {0, 1, 2, 3}));
    e.push_back(Eos(0xD10F, kUint16, 1, {1, 2}));                       // sRGB, Adobe RGB
    e.push_back(Eos(0xD11B, kUint32, 1234, {}, false));                 // available shots
    e.push_back(Eos(0xD114, kUint32, 0, {}, false));                    // auto power off
    e.push_back(Eos(0xD116, kUint32, body.modelId, {}, false));         // model id
    e.push_back(Eos(0xD119, kUint16, 0x100, {}, false));                // extension version
    e.push_back(ListOnly(0xD11A, kUint16, 1));                          // DPOF version
    std::vector<int64_t> styles = {0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x21, 0x22, 0x23};
    if (current) styles.insert(styles.begin(), 0x87);  // Auto
    e.push_back(Eos(0xD110, kUint8, 0x81, styles));
    // The owner's name: a list alone, its value sent when a host asks.
    Property owner = EosText(0xD115, "Quorvex Lab", true);
    owner.eosListOnly = true;
    e.push_back(owner);
    e.push_back(Eos(kEosAperture, kUint16, 0x30, Thirds(0x20, 0x50)));
    std::vector<int64_t> shutter = Thirds(0x10, body.maxShutter);
    shutter.insert(shutter.begin(), 0x0C);  // bulb, offered in Manual
    e.push_back(Eos(kEosShutterSpeed, kUint16, 0x78, shutter));
    std::vector<int64_t> iso = Thirds(0x48, body.maxIso);
    iso.insert(iso.begin(), 0x00);  // auto
    e.push_back(Eos(kEosIso, kUint16, 0x48, iso));
    e.push_back(Eos(kEosExposureCompensation, kInt8, 0, SignedThirds(body.modeDial ? 0x28 : 0x10)));
    e.push_back(Eos(0xD11D, kUint16, 0, {}, false));  // bracket mode
    e.push_back(Eos(0xD111, kUint16, 2, {}, false));  // battery: full
    e.push_back(Eos(0xD112, kUint16, 2, {}, false));  // battery kind
    e.push_back(ReadOnly(0xD113, kUint32, 0x6668171A, 7));  // the body's clock
    if (body.worldTime) {
        e.push_back(ReadOnly(0xD17C, kUint32, 0x66688B9A, 7));  // the clock in UTC
        // The time zone: size, zone number, offset in minutes (UTC-8 here),
        // and the body's 33 zones.
        Property zone = ReadOnly(0xD17D, kUint32, 0, 3);
        zone.eosStructure = Words({12, 0x1E, static_cast<uint32_t>(-480)});
        const int32_t offsets[] = {765, 720, 660, 600, 570, 540, 480, 420, 390, 360, 345,  330,  300,  270,  240,  210, 180,
                                   120, 60,  0,   -60, -120, -180, -210, -240, -240, -300, -360, -420, -480, -540, -600, 780};
        uint32_t number = 1;
        for (int32_t offset : offsets) zone.eosStructureList.push_back(Words({12, number++, static_cast<uint32_t>(offset)}));
        e.push_back(zone);
        e.push_back(Eos(0xD17E, kUint32, 1, {0, 1}));  // summer time
    }
    const std::vector<int64_t> formats = ImageFormats(body.generation);
    e.push_back(Eos(kEosImageFormat, kUint32, kLargeFine, formats));
    if (body.slots == 2) e.push_back(Eos(0xD121, kUint32, kLargeFine, formats));  // the CF slot
    if (body.slots >= 1) e.push_back(Eos(0xD122, kUint32, kLargeFine, formats));  // the SD slot
    // The picture styles' parameters, read-only structures.
    const std::pair<uint16_t, uint32_t> styleParameters[] = {{0xD156, 3}, {0xD150, 3}, {0xD151, 2}, {0xD152, 4},
                                                              {0xD153, 0}, {0xD154, 0}, {0xD155, 3}};
    for (const auto &[code, sharpness] : styleParameters)
        e.push_back(Structure(code, Words({0x1C, 0, sharpness, 0, 0, 0, 0}), 7));
    for (uint16_t code = 0xD160; code <= 0xD162; ++code)
        e.push_back(Structure(code, Words({0x20, current ? 0x87u : 0x81u, 0, 3, 0, 0, 0, 0}), 7));
    e.push_back(Eos(0xD11C, kUint32, 1, {1, 5, 4}));  // capture destination
    if (current) {
        e.push_back(Structure(0xD1A1, Words({8, 0}), 7));
        e.push_back(Eos(0xD1A8, kUint32, 1, {}, false));
        e.push_back(Structure(0xD1A7, std::vector<uint8_t>(40, 0), 7));
        e.push_back(Eos(0xD1AB, kUint32, 0, {}, false));
    }
    e.push_back(Eos(kEosEvfOutputDevice, kUint16, 0, {0, 1, 2, 3, 4, 5, 6, 7}));
    e.push_back(Eos(0xD1B1, kUint16, 0, {0, 1, 2}));  // EVF mode (2 in movie mode)
    e.push_back(ReadOnly(0xD1B2, kUint32, 0, 7));  // depth-of-field preview
    e.back().writable = true;                      // the host switches it
    e.back().eosForm = 7;
    e.push_back(ReadOnly(0xD1B3, kUint32, 0, 7));  // live-view white balance
    if (current) {
        e.push_back(Eos(0xD1B4, kUint32, 0, {0, 1, 8, 2, 3, 4, 5, 6, 9, 0x8000}));
        e.push_back(Structure(0xD1B5, Words({0x30, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x04000400, 0x04000400}), 7));
        e.push_back(Eos(0xD1B6, kUint32, 5200, Range(2500, 10000, 100)));
        e.push_back(Eos(0xD1A9, kUint16, 2, {0, 2, 4, 8, 0xFF}));
    }
    e.push_back(Eos(0xD1AC, kUint32, 12345, {}, false));  // shutter counter
    if (current) {
        e.push_back(ListOnly(0xD1AD, kUint8, 1));
        e.push_back(ListOnly(0xD1AE, kUint32, 1));
    }
    e.push_back(Eos(0xD1AA, kUint32, 0, {}, false));
    e.push_back(Eos(0xD11E, kUint32, 0x00010001, {}, false));  // the card in use
    e.push_back(Eos(0xD11F, kUint32, 0x50000000, {}, false));  // its folder
    if (current) e.push_back(ListOnly(0xD1AF, kString, 1));
    Property artist = EosText(0xD1D0, "", true);
    Property copyright = EosText(0xD1D1, "", true);
    if (current) {
        // The event data has their lists alone; hosts may write them.
        for (Property *text : {&artist, &copyright}) text->eosListOnly = true;
    }
    e.push_back(artist);
    e.push_back(copyright);
    e.push_back(Eos(kEosAutoExposureBracketing, kUint16, 0, {0, 3, 5, 8, 11, 13, 16, 19, 21, 24}));
    if (body.movie) {
        e.push_back(Eos(0xD1BA, kUint32, 1, {1, 2, 0}));  // live-view AF system
        e.push_back(Eos(0xD1BC, kUint32, 1, {1, 0, 3}));  // movie sound
        e.push_back(Eos(0xD1B8, kUint32, 0, {0, 4}));     // EVF record status
    }
    e.push_back(EosText(kEosLensName, body.lens, false));
    if (current) {
        e.push_back(ListOnly(0xD17F, kUint32, 1));
        e.push_back(Eos(0xD1B7, kUint32, 3, {}, false));
        e.push_back(Eos(0xD1DC, kUint32, 0, {0, 1}));                   // flash firing
        e.push_back(Eos(0xD1C1, kUint32, 0x10000, {0, 1, 2, 3}));        // auto lighting optimizer
        e.push_back(Eos(0xD194, kUint32, 0, {0, 2, 7, 1}));              // aspect ratio
        e.push_back(Eos(0xD13C, kUint32, 0x3F, {}, false));              // focus area
        for (uint16_t code : {0xD170, 0xD171, 0xD172}) e.push_back(ListOnly(code, kUint8, 7));
    } else {
        // Custom functions, one property each on these bodies.
        for (uint16_t code = 0xD180; code <= 0xD192; ++code)
            e.push_back(Eos(code, kUint8, 0, code % 3 == 0 ? std::vector<int64_t>{0, 1, 2} : std::vector<int64_t>{0, 1}));
    }
    if (body.movie) e.push_back(Eos(0xD179, kUint8, 1, {0, 1}));  // movie servo AF
    if (body.modeDial) e.push_back(Eos(kEosAutoExposureModeDial, kUint16, 3, {}, false));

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
        {"canon", "Canon EOS 5D Mark III", 0x323A, true, true, true, 0xA0, 0x88, "EF24-70mm f/2.8L II USM",
         "a4e1c0b8f9d2463b8e1f2a6c7d3e5f10", 2012, 2, true, 0x80000285},
        {"canon-5d2", "Canon EOS 5D Mark II", 0x3199, true, false, true, 0x98, 0x70, "EF50mm f/1.4 USM",
         "0c3e5a1d9b2f47e8a6d4c1b3e5f70921", 2008, 0, false, 0x80000218},
        {"canon-650d", "Canon EOS 650D", 0x323B, true, true, true, 0x98, 0x78, "EF-S18-135mm f/3.5-5.6 IS STM",
         "7d2b9e4f1a6c48d3b5e0f2a1c3d4e5f6", 2012, 1, false, 0x80000301},
        {"canon-450d", "Canon EOS 450D", 0x3145, false, false, false, 0x98, 0x68, "EF-S18-55mm f/3.5-5.6 IS",
         "1f2e3d4c5b6a47988796a5b4c3d2e1f0", 2008, 0, false, 0x80000176},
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
