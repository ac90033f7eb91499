// Camera profiles: what an emulated body says about itself on the bus and in
// its DeviceInfo, and the device properties it has.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "emulator/LiveViewFrames.h"
#include "emulator/NikonState.h"

namespace emu {

// A property value: integer data types use number, the string type text.
struct PropertyValue {
    int64_t number = 0;
    std::string text;
    bool operator==(const PropertyValue &) const = default;
};

struct Property {
    enum class Form : uint8_t { None = 0, Range = 1, Enumeration = 2 };

    uint16_t code = 0;
    uint16_t dataType = 0;  // emu::ptp::kUint8 ... kString
    bool writable = false;
    PropertyValue factoryDefault;
    PropertyValue current;
    Form form = Form::None;
    int64_t minimum = 0, maximum = 0, step = 0;  // Form::Range
    std::vector<PropertyValue> values;           // Form::Enumeration

    // Canon EOS bodies: how the event data reports the property. eosForm is
    // the form word of its allowed-values record: 3 a list (which may be
    // empty), 1 or 7 (with no entries) a value the user cannot set; 0 picks
    // 3 for a writable property and 1 for a read-only one. A list-only
    // property has an allowed-values record and no value record. A
    // structured value (a picture style's parameters, the time zone) goes
    // out as the bytes of eosStructure, its allowed entries as those of
    // eosStructureList.
    uint32_t eosForm = 0;
    bool eosListOnly = false;
    std::vector<uint8_t> eosStructure;
    std::vector<std::vector<uint8_t>> eosStructureList;
};

struct Profile {
    std::string name;

    // USB device descriptor.
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    uint16_t bcdDevice = 0x0100;

    // DeviceInfo.
    uint16_t standardVersion = 100;
    uint32_t vendorExtensionId = 0;
    uint16_t vendorExtensionVersion = 100;
    std::string vendorExtensionDesc;
    uint16_t functionalMode = 0;
    std::vector<uint16_t> operations;
    std::vector<uint16_t> events;
    std::vector<uint16_t> captureFormats;
    std::vector<uint16_t> imageFormats;
    std::string manufacturer;
    std::string model;
    std::string deviceVersion;
    std::string serialNumber;

    // The body's properties, in this order. DevicePropertiesSupported lists
    // all of them, except on a body with GetVendorPropCodes (0x90CA): as a
    // Nikon DSLR does, it lists only the standard ones there and hands out
    // its vendor codes (0xD000 and up) through that operation alone.
    std::vector<Property> properties;

    // A Canon EOS body: it answers the EOS vendor operations and reports
    // these properties (lists and values) in its own event data (0x9116)
    // instead of describing them with the standard operations.
    bool eos = false;
    std::vector<Property> eosProperties;
    // Newer EOS bodies announce a new object with record 0xC1A7 (its size
    // in 64 bits) instead of 0xC181.
    bool eosObjectAdded64 = false;

    // The card.
    std::string storageDescription;
    std::string volumeLabel;
    uint64_t storageCapacity = 0;
    uint64_t captureSize = 0;  // bytes of the object a capture creates
    // How the body is held (Exif orientation, 1 upright): written into its
    // pictures and, on EOS bodies, into the thumbnail data of 0x910A.
    uint8_t orientation = 1;
    // A captured picture's name: this prefix and its four-digit number
    // ("IMG_0001.JPG"; Nikon bodies name theirs "DSC_0001.JPG").
    std::string capturePrefix = "IMG_";
    // A movie file grows at this rate while the body records (its video
    // bit rate); a stopped recording writes at least one second of it.
    uint64_t movieBytesPerSecond = 0;

    // Canon EOS bodies: how their live-view frames (0x9153) look, and a YUV
    // frame's size in pixels and whether it has colour.
    CanonLiveView canonLiveView = CanonLiveView::Jpeg;
    uint32_t yuvWidth = 8, yuvRows = 4;
    bool yuvChroma = false;

    // Nikon bodies: how their vendor operations behave.
    NikonTraits nikon;
};

// The Canon EOS bodies (CanonProfiles.cpp): "canon" (5D Mark III),
// "canon-5d2", "canon-650d", "canon-450d", and "canon-basic" (the 5D Mark III
// with firmware that does not list the vendor keep-alive 0x911D).
std::vector<Profile> CanonProfiles();

// The emulated Nikon bodies (NikonProfiles.cpp): "nikon" (a D800) first.
std::vector<Profile> NikonProfiles();

// The built-in profiles: the Canon bodies, the Nikon bodies ("nikon",
// "nikon-d7100", "nikon-d700", "nikon-d3x", "nikon-d200", "nikon-d600",
// "nikon-d4", "nikon-d5000", "nikon-d90"), "generic". Null for
// other names.
const Profile *FindProfile(std::string_view name);

std::vector<std::string> ProfileNames();

}  // namespace emu
