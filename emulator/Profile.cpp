// The built-in camera profiles.
//
// The Canon bodies are CanonProfiles.cpp's, the Nikon bodies
// NikonProfiles.cpp's. generic is a plain PTP camera with neutral ids
// (pid.codes' test id).

#include "emulator/Profile.h"

#include "emulator/ProfileBuilders.h"
#include "emulator/PtpCodes.h"

namespace emu {

using namespace ptp;

// Leaves the text empty. PropertyValue's equality compares both members, so the unused one has to
// be the same in every number.
PropertyValue Number(int64_t value) { return PropertyValue{value, {}}; }
PropertyValue Text(std::string value) { return PropertyValue{0, std::move(value)}; }

// Keeps the order and any duplicates of the list; an empty list gives an empty vector.
std::vector<PropertyValue> Numbers(std::initializer_list<int64_t> values) {
    std::vector<PropertyValue> out;
    for (int64_t value : values) out.push_back(Number(value));
    return out;
}

// A property without a range or a list: the camera takes any value.
Property Free(uint16_t code, uint16_t type, bool writable, PropertyValue current) {
    // The form stays None, its default; the Ranged, Enumerated and Texts builders start from this
    // property and then set their own form.
    Property p;
    p.code = code;
    p.dataType = type;
    p.writable = writable;
    // Copied first, because the next line moves current away; swapped, the factory default would
    // be taken from a moved-from value.
    p.factoryDefault = current;
    p.current = std::move(current);
    return p;
}

// The factory default equals current. Nothing here checks that current lies within the limits or
// on a step, so the caller picks a fitting one: 400 in 100 to 6400 by 100 is the fourth value.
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
    // Ranged made the default equal to the level; a battery reports full instead, so Battery(80)
    // has current 80 and default 100.
    p.factoryDefault = Number(100);
    return p;
}

// With {} the property still has the enumeration form but no values, which lets a caller fill the
// list afterwards, as the Nikon exposure compensation and live-view zoom do. Whether current is in
// the list is not checked.
Property Enumerated(uint16_t code, uint16_t type, bool writable, int64_t current, std::initializer_list<int64_t> values) {
    Property p = Free(code, type, writable, Number(current));
    p.form = Property::Form::Enumeration;
    p.values = Numbers(values);
    return p;
}

// Always writable, unlike the other list builder, which takes that as an argument.
Property Texts(uint16_t code, std::string current, std::initializer_list<const char *> values) {
    Property p = Free(code, kString, true, Text(std::move(current)));
    p.form = Property::Form::Enumeration;
    for (const char *value : values) p.values.push_back(Text(value));
    return p;
}

// The new property takes the old one's place, so the order of the list is kept. Without a match
// nothing changes and nothing is appended. The loop runs on after a match, hence the copy instead
// of a move.
void Replace(std::vector<Property> &properties, Property property) {
    for (Property &existing : properties)
        if (existing.code == property.code) existing = property;
}

// Fixed texts in the form YYYYMMDDThhmmss; no clock is read, so every run starts from the same
// date and time.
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

// Each call returns a new vector, so a profile can append its vendor operations without touching
// another's list.
std::vector<uint16_t> StandardOperations() {
    return {kGetDeviceInfo,   kOpenSession,     kCloseSession,       kGetStorageIDs,       kGetStorageInfo,
            kGetNumObjects,   kGetObjectHandles, kGetObjectInfo,     kGetObject,           kGetThumb,
            kDeleteObject,    kInitiateCapture, kGetDevicePropDesc, kGetDevicePropValue, kSetDevicePropValue,
            kGetPartialObject};
}

std::vector<uint16_t> StandardEvents() {
    return {kObjectAdded, kObjectRemoved, kDevicePropChanged, kDeviceInfoChanged, kCaptureComplete};
}

namespace {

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
    // Signed thousandths of a stop: whole stops from -3 to +3, seven values in all.
    p.properties.push_back(Ranged(kExposureBiasCompensation, kInt16, true, 0, -3000, 3000, 1000));
    p.properties.push_back(Texts(kImageSize, "3840x2560", {"5760x3840", "3840x2560", "2880x1920"}));
    p.storageDescription = "Emulated card";
    p.volumeLabel = "EMULATED";
    // The ull suffix makes the product 64-bit; 8,000,000,000 does not fit in a 32-bit int.
    p.storageCapacity = 8ull * 1000 * 1000 * 1000;
    p.captureSize = 1 * 1000 * 1000;
    return p;
}

// Built once, on the first call, and const from then on, so pointers to its elements stay valid
// until static destruction.
const std::vector<Profile> &Profiles() {
    static const std::vector<Profile> profiles = [] {
        std::vector<Profile> all = CanonProfiles();
        // The temporary vector lives until the loop ends, so its elements can be moved out instead
        // of copied.
        for (Profile &nikon : NikonProfiles()) all.push_back(std::move(nikon));
        all.push_back(Generic());
        return all;
    }();
    return profiles;
}

}  // namespace

// Compares the whole name, case included, and returns the first match. The pointer refers to the
// shared list, so the caller must not free it.
const Profile *FindProfile(std::string_view name) {
    for (const Profile &profile : Profiles())
        if (profile.name == name) return &profile;
    return nullptr;
}

// Names come in list order: Canon bodies, Nikon bodies, then generic.
std::vector<std::string> ProfileNames() {
    std::vector<std::string> names;
    for (const Profile &profile : Profiles()) names.push_back(profile.name);
    return names;
}

}  // namespace emu
