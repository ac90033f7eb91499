// The built-in camera profiles.
//
// canon carries the USB ids and DeviceInfo strings of a real body (a Canon
// EOS 5D Mark III), the standard operations, a few of its own properties and
// the EOS property operations; the other vendor operations arrive with the
// driver that uses them. The Nikon bodies are NikonProfiles.cpp's. generic
// is a plain PTP camera with neutral ids (pid.codes' test id).

#include "emulator/Profile.h"

#include "emulator/ProfileBuilders.h"
#include "emulator/PtpCodes.h"

namespace emu {

using namespace ptp;

PropertyValue Number(int64_t value) { return PropertyValue{value, {}}; }
PropertyValue Text(std::string value) { return PropertyValue{0, std::move(value)}; }

std::vector<PropertyValue> Numbers(std::initializer_list<int64_t> values) {
    std::vector<PropertyValue> out;
    for (int64_t value : values) out.push_back(Number(value));
    return out;
}

// A property without a range or a list: the camera takes any value.
Property Free(uint16_t code, uint16_t type, bool writable, PropertyValue current) {
    Property p;
    p.code = code;
    p.dataType = type;
    p.writable = writable;
    p.factoryDefault = current;
    p.current = std::move(current);
    return p;
}

Property Ranged(uint16_t code, uint16_t type, bool writable, int64_t current, int64_t minimum, int64_t maximum,
                int64_t step) {
    Property p = Free(code, type, writable, Number(current));
    p.form = Property::Form::Range;
    p.minimum = minimum;
    p.maximum = maximum;
    p.step = step;
    return p;
}

Property Battery(int64_t level) {
    Property p = Ranged(kBatteryLevel, kUint8, false, level, 0, 100, 1);
    p.factoryDefault = Number(100);
    return p;
}

Property Enumerated(uint16_t code, uint16_t type, bool writable, int64_t current, std::initializer_list<int64_t> values) {
    Property p = Free(code, type, writable, Number(current));
    p.form = Property::Form::Enumeration;
    p.values = Numbers(values);
    return p;
}

Property Texts(uint16_t code, std::string current, std::initializer_list<const char *> values) {
    Property p = Free(code, kString, true, Text(std::move(current)));
    p.form = Property::Form::Enumeration;
    for (const char *value : values) p.values.push_back(Text(value));
    return p;
}

void Replace(std::vector<Property> &properties, Property property) {
    for (Property &existing : properties)
        if (existing.code == property.code) existing = property;
}

Property DateTime() {
    Property p = Free(kDateTime, kString, true, Text("20240611T093000"));
    p.factoryDefault = Text("20120101T000000");
    return p;
}

std::vector<Property> StandardProperties() {
    return {
        Battery(80),
        Enumerated(kWhiteBalance, kUint16, true, 2, {1, 2, 4, 5, 6, 7}),
        Enumerated(kFNumber, kUint16, true, 560, {280, 350, 400, 560, 800, 1100, 1600, 2200}),
        Enumerated(kExposureTime, kUint32, true, 80,
                   {1, 2, 5, 10, 40, 80, 125, 167, 333, 625, 1250, 2500, 5000, 10000, 20000, 40000, 100000, 300000}),
        Enumerated(kExposureProgramMode, kUint16, false, 2, {1, 2, 3, 4}),
        Enumerated(kExposureIndex, kUint16, true, 100, {100, 200, 400, 800, 1600, 3200, 6400}),
        DateTime(),
    };
}

std::vector<uint16_t> StandardOperations() {
    return {kGetDeviceInfo,   kOpenSession,     kCloseSession,       kGetStorageIDs,       kGetStorageInfo,
            kGetNumObjects,   kGetObjectHandles, kGetObjectInfo,     kGetObject,           kGetThumb,
            kDeleteObject,    kInitiateCapture, kGetDevicePropDesc, kGetDevicePropValue, kSetDevicePropValue};
}

std::vector<uint16_t> StandardEvents() {
    return {kObjectAdded, kObjectRemoved, kDevicePropChanged, kDeviceInfoChanged, kCaptureComplete};
}

namespace {

Profile Canon() {
    Profile p;
    p.name = "canon";
    p.vendorId = 0x04A9;
    p.productId = 0x323A;
    p.bcdDevice = 0x0002;
    p.vendorExtensionId = 0x0000000B;
    p.vendorExtensionVersion = 100;
    p.operations = StandardOperations();
    // An EOS body stays awake only while the host sends it this now and then.
    p.operations.push_back(kEosKeepDeviceOn);
    p.events = StandardEvents();
    p.captureFormats = {kFormatExifJpeg, kFormatCanonCr2};
    p.imageFormats = {kFormatExifJpeg, kFormatCanonCr2, kFormatQuickTime};
    p.manufacturer = "Canon Inc.";
    p.model = "Canon EOS 5D Mark III";
    p.deviceVersion = "3-1.2.3";
    p.serialNumber = "a4e1c0b8f9d2463b8e1f2a6c7d3e5f10";
    p.properties = StandardProperties();
    // The EOS properties in the body's own value codes (aperture 0x30 is
    // f5.6, shutter 0x78 1/250, ISO 0x48 100); the exposure mode is the mode
    // dial's and can't be set from the host.
    p.operations.push_back(kEosSetDevicePropValueEx);
    p.operations.push_back(kEosGetDevicePropValue);
    p.properties.push_back(
        Enumerated(kEosAperture, kUint16, true, 0x30, {0x20, 0x23, 0x25, 0x28, 0x2B, 0x2D, 0x30, 0x38, 0x40, 0x48, 0x50}));
    p.properties.push_back(Enumerated(kEosShutterSpeed, kUint16, true, 0x78,
                                      {0x0C, 0x10, 0x38, 0x60, 0x68, 0x70, 0x78, 0x80, 0x88, 0x90, 0x98, 0xA0}));
    p.properties.push_back(Enumerated(kEosIso, kUint16, true, 0x48, {0x00, 0x48, 0x50, 0x58, 0x60, 0x68, 0x70, 0x78}));
    p.properties.push_back(
        Enumerated(kEosExposureCompensation, kInt8, true, 0, {-16, -13, -11, -8, -5, -3, 0, 3, 5, 8, 11, 13, 16}));
    p.properties.push_back(Enumerated(kEosAutoExposureMode, kUint16, false, 3, {0, 1, 2, 3, 4}));
    p.properties.push_back(Free(kEosEvfOutputDevice, kUint16, true, Number(1)));
    p.properties.push_back(Enumerated(kEosAutoExposureBracketing, kUint16, true, 0, {0, 3, 5, 8, 11, 13, 16}));
    p.storageDescription = "CF";
    p.volumeLabel = "EOS_DIGITAL";
    p.storageCapacity = 32ull * 1000 * 1000 * 1000;
    p.captureSize = 6 * 1000 * 1000;
    return p;
}

// An EOS body whose firmware does not list the vendor keep-alive 0x911D
// (older and cut-down bodies): the host must keep it awake another way.
Profile CanonWithoutKeepAlive() {
    Profile p = Canon();
    p.name = "canon-basic";
    std::erase(p.operations, kEosKeepDeviceOn);
    p.deviceVersion = "3-1.0.7";
    p.serialNumber = "5c9d2e0a77b14f3c9a0e6b1d4c2f8a91";
    return p;
}

Profile Generic() {
    Profile p;
    p.name = "generic";
    p.vendorId = 0x1209;
    p.productId = 0x0001;
    p.bcdDevice = 0x0100;
    p.vendorExtensionId = 0;
    p.operations = StandardOperations();
    p.events = StandardEvents();
    p.captureFormats = {kFormatExifJpeg};
    p.imageFormats = {kFormatExifJpeg, kFormatPng, kFormatText};
    p.manufacturer = "Quorvex";
    p.model = "Emulated PTP Camera";
    p.deviceVersion = "1.0";
    p.serialNumber = "EMU0001";
    p.properties = StandardProperties();
    // A range in place of the list, a signed range and a text list.
    Replace(p.properties, Ranged(kExposureIndex, kUint16, true, 400, 100, 6400, 100));
    p.properties.push_back(Ranged(kExposureBiasCompensation, kInt16, true, 0, -3000, 3000, 1000));
    p.properties.push_back(Texts(kImageSize, "3840x2560", {"5760x3840", "3840x2560", "2880x1920"}));
    p.storageDescription = "Emulated card";
    p.volumeLabel = "EMULATED";
    p.storageCapacity = 8ull * 1000 * 1000 * 1000;
    p.captureSize = 1 * 1000 * 1000;
    return p;
}

const std::vector<Profile> &Profiles() {
    static const std::vector<Profile> profiles = [] {
        std::vector<Profile> all = {Canon(), CanonWithoutKeepAlive()};
        for (Profile &nikon : NikonProfiles()) all.push_back(std::move(nikon));
        all.push_back(Generic());
        return all;
    }();
    return profiles;
}

}  // namespace

const Profile *FindProfile(std::string_view name) {
    for (const Profile &profile : Profiles())
        if (profile.name == name) return &profile;
    return nullptr;
}

std::vector<std::string> ProfileNames() {
    std::vector<std::string> names;
    for (const Profile &profile : Profiles()) names.push_back(profile.name);
    return names;
}

}  // namespace emu
