// The emulated camera's Canon EOS side: the vendor operations and the event
// data (0x9116) generated from the body's property state.
//
// Event data is a run of records, each a 32-bit size (counting its 8-byte
// head), a 32-bit type and a payload, ended by the record {8, 0}: 0xC18A a
// property's allowed list (code, form 3 = enumeration, count, one 32-bit
// word per value, image formats as their structures), 0xC189 its current
// value (a word, a structure or the plain bytes of a text), 0xC181 an object
// added (handle, storage, format, size, parent, file name; 0xC1A7 on newer
// bodies, the size in 64 bits), 0xC187 an object's information changed once
// its file is written, 0xC18B a capture finished. The first event data of a
// session carries every list and value (several kilobytes; some values come
// before their lists, as on real bodies) and a record of a type hosts do not
// know; later ones carry what changed. As on real bodies, a few bytes may
// follow the terminating record.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "emulator/Camera.h"
#include "emulator/PtpCodes.h"
#include "transport/ByteOrder.h"

namespace emu {
namespace {

using namespace ptp;

constexpr uint32_t kRecordObjectAdded = 0xC181;
constexpr uint32_t kRecordObjectAdded64 = 0xC1A7;
constexpr uint32_t kRecordObjectInfoChanged = 0xC187;
// A record of a type no host acts on, sent with the first event data.
constexpr uint32_t kRecordUnknown = 0xC1BF;
constexpr uint32_t kRecordValue = 0xC189;
constexpr uint32_t kRecordList = 0xC18A;
constexpr uint32_t kRecordCaptureComplete = 0xC18B;
constexpr uint32_t kFormEnumeration = 3;
constexpr uint32_t kFormReadOnly = 1;

constexpr int64_t kModeTv = 1, kModeAv = 2, kModeManual = 3, kModeBulb = 4;
constexpr int64_t kShutterBulb = 0x0C;

// EVF Record Status: 4 while a movie records, 0 otherwise.
constexpr uint16_t kEvfRecordStatus = 0xD1B8;
constexpr int64_t kRecordStatusOff = 0, kRecordStatusRecording = 4;

void Put(Bytes &out, uint32_t value) {
    uint8_t bytes[4];
    uint32_to_bytes(value, bytes);
    out.insert(out.end(), bytes, bytes + 4);
}

bool IsImageFormat(uint16_t code) { return code >= 0xD120 && code <= 0xD123; }

// The wire structure of a packed image format: count, then per block its
// size (16), kind, size and quality.
void PutImageFormat(Bytes &out, uint32_t packed) {
    const uint32_t count = packed >> 28;
    Put(out, count);
    Put(out, 16);
    Put(out, (packed >> 24) & 0xF);
    Put(out, (packed >> 18) & 0x3F);
    Put(out, (packed >> 14) & 0xF);
    if (count != 2) return;
    Put(out, 16);
    Put(out, (packed >> 10) & 0xF);
    Put(out, (packed >> 4) & 0x3F);
    Put(out, packed & 0xF);
}

// A structure back to its packed form; false when it is malformed.
bool ReadImageFormat(const uint8_t *bytes, size_t length, uint32_t *packed) {
    if (length < 20) return false;
    const uint32_t count = bytes_to_uint32(bytes);
    if ((count != 1 && count != 2) || length != 4 + 16 * count) return false;
    uint32_t value = (count << 28) | ((bytes_to_uint32(bytes + 8) & 0xF) << 24) |
                     ((bytes_to_uint32(bytes + 12) & 0x3F) << 18) | ((bytes_to_uint32(bytes + 16) & 0xF) << 14);
    if (count == 2)
        value |= ((bytes_to_uint32(bytes + 24) & 0xF) << 10) | ((bytes_to_uint32(bytes + 28) & 0x3F) << 4) |
                 (bytes_to_uint32(bytes + 32) & 0xF);
    *packed = value;
    return true;
}

// A 32-bit word as the number it stands for in the type (sign-extended from
// the type's width for the signed types).
int64_t WordValue(uint16_t type, uint32_t word) {
    switch (type) {
    case kInt8: return static_cast<int8_t>(word & 0xFF);
    case kUint8: return word & 0xFF;
    case kInt16: return static_cast<int16_t>(word & 0xFFFF);
    case kUint16: return word & 0xFFFF;
    case kInt32: return static_cast<int32_t>(word);
    default: return word;
    }
}

// The number a value write's 32-bit word carries, read as a body reads it:
// a signed property's word is a signed 32-bit number (-9 is 0xFFFFFFF7),
// which must lie in the type's range; an unsigned one's is cut to the
// type's width. false for a signed word out of range (0x0000FFF7 is
// 65527, not -9, for an INT16).
bool WrittenValue(uint16_t type, uint32_t word, int64_t *value) {
    const auto wide = static_cast<int64_t>(static_cast<int32_t>(word));
    switch (type) {
    case kInt8: *value = wide; return wide >= INT8_MIN && wide <= INT8_MAX;
    case kInt16: *value = wide; return wide >= INT16_MIN && wide <= INT16_MAX;
    case kInt32: *value = wide; return true;
    default: *value = WordValue(type, word); return true;
    }
}

Bytes MakeRecord(uint32_t type, const Bytes &payload) {
    Bytes out;
    Put(out, static_cast<uint32_t>(8 + payload.size()));
    Put(out, type);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// A body that is never asked for its events keeps the latest records only.
void Keep(std::vector<Bytes> &records, Bytes record) {
    constexpr size_t kLimit = 8192;
    if (records.size() >= kLimit) records.erase(records.begin(), records.begin() + kLimit / 2);
    records.push_back(std::move(record));
}

}  // namespace

void Camera::InjectEosRecords(const Bytes &records) {
    std::lock_guard lock(mMutex);
    mEosInjected.insert(mEosInjected.end(), records.begin(), records.end());
}

Property *Camera::FindEosProperty(uint16_t code) {
    for (Property &property : mEosProperties)
        if (property.code == code) return &property;
    return nullptr;
}

int64_t Camera::EosExposureMode() const {
    for (const Property &property : mEosProperties)
        if (property.code == kEosAutoExposureMode) return property.current.number;
    return kModeManual;
}

bool Camera::EosBulbMode() const {
    const int64_t mode = EosExposureMode();
    if (mode == kModeBulb) return true;
    if (mode != kModeManual) return false;
    for (const Property &property : mEosProperties)
        if (property.code == kEosShutterSpeed) return property.current.number == kShutterBulb;
    return false;
}

// Aperture is the body's to choose in Tv (and the automatic modes), shutter
// speed in Av and the automatic modes; both are the user's in Manual.
bool Camera::EosWritableNow(const Property &property) const {
    if (!property.writable) return false;
    const int64_t mode = EosExposureMode();
    if (property.code == kEosAperture) return mode == kModeAv || mode == kModeManual || mode == kModeBulb;
    if (property.code == kEosShutterSpeed) return mode == kModeTv || mode == kModeManual;
    return true;
}

void Camera::EosQueueList(const Property &property) {
    Bytes payload;
    Put(payload, property.code);
    // A list is form 3 (maybe empty); a property no host may change comes
    // with no entries and form 1 (or the 7 its profile gives it), as on
    // real bodies.
    const uint32_t form = property.eosForm != 0 ? property.eosForm
                          : property.writable   ? kFormEnumeration
                                                : kFormReadOnly;
    Put(payload, form);
    if (!property.eosStructureList.empty()) {
        Put(payload, static_cast<uint32_t>(property.eosStructureList.size()));
        for (const Bytes &entry : property.eosStructureList) payload.insert(payload.end(), entry.begin(), entry.end());
        Keep(mEosRecords, MakeRecord(kRecordList, payload));
        return;
    }
    Put(payload, static_cast<uint32_t>(property.values.size()));
    for (const PropertyValue &value : property.values) {
        if (IsImageFormat(property.code))
            PutImageFormat(payload, static_cast<uint32_t>(value.number));
        else
            Put(payload, static_cast<uint32_t>(value.number));  // signed values sign-extended
    }
    Keep(mEosRecords, MakeRecord(kRecordList, payload));
}

void Camera::EosQueueValue(const Property &property) {
    Bytes payload;
    Put(payload, property.code);
    if (property.dataType == kString) {
        payload.insert(payload.end(), property.current.text.begin(), property.current.text.end());
        payload.push_back(0);
    } else if (!property.eosStructure.empty()) {
        payload.insert(payload.end(), property.eosStructure.begin(), property.eosStructure.end());
    } else if (IsImageFormat(property.code)) {
        PutImageFormat(payload, static_cast<uint32_t>(property.current.number));
    } else {
        Put(payload, static_cast<uint32_t>(property.current.number));
    }
    Keep(mEosRecords, MakeRecord(kRecordValue, payload));
    // The two exposure-mode properties follow each other.
    const uint16_t twin = property.code == kEosAutoExposureMode       ? kEosAutoExposureModeDial
                          : property.code == kEosAutoExposureModeDial ? kEosAutoExposureMode
                                                                      : 0;
    Property *other = twin != 0 ? FindEosProperty(twin) : nullptr;
    if (other != nullptr && other->current != property.current) {
        other->current = property.current;
        EosQueueValue(*other);
    }
}

void Camera::EosQueueEverything() {
    // A real body sends each property's value before its list; gphoto2
    // depends on that (it drops a list whose value it has not seen).
    // Some properties come as a list alone.
    for (const Property &property : mEosProperties) {
        if (!property.eosListOnly) EosQueueValue(property);
        EosQueueList(property);
    }
    Bytes unknown;
    Put(unknown, 1);
    Put(unknown, 0);
    Put(unknown, 0x00010000);
    Keep(mEosRecords, MakeRecord(kRecordUnknown, unknown));
}

Bytes Camera::EosEventData() {
    if (mEosEverythingOwed) {
        mEosEverythingOwed = false;
        EosQueueEverything();
    }
    Bytes out;
    for (const Bytes &record : mEosRecords) out.insert(out.end(), record.begin(), record.end());
    mEosRecords.clear();
    out.insert(out.end(), mEosInjected.begin(), mEosInjected.end());
    mEosInjected.clear();
    Put(out, 8);
    Put(out, 0);
    // Bytes after the terminating record, which a host must not read as
    // records.
    Put(out, 0);
    return out;
}

bool Camera::EosExpose() {
    uint32_t format = 0x1100C000;  // Large Fine JPEG
    if (const Property *imageFormat = FindEosProperty(kEosImageFormat))
        format = static_cast<uint32_t>(imageFormat->current.number);
    const uint32_t blocks = (format >> 28) == 2 ? 2 : 1;
    uint64_t needed = 0;
    for (uint32_t block = 0; block < blocks; ++block) {
        const uint32_t kind = block == 0 ? (format >> 24) & 0xF : (format >> 10) & 0xF;
        needed += kind == 6 ? mProfile.captureSize * 4 : mProfile.captureSize;
    }
    if (!RoomLocked(0, needed)) return false;
    ++mCaptureCount;
    for (uint32_t block = 0; block < blocks; ++block) {
        const uint32_t kind = block == 0 ? (format >> 24) & 0xF : (format >> 10) & 0xF;
        const bool raw = kind == 6;
        char name[32];
        snprintf(name, sizeof name, "IMG_%04u.%s", mCaptureCount % 10000, raw ? "CR2" : "JPG");
        Object object;
        object.filename = name;
        object.format = raw ? kFormatCanonCr2 : kFormatExifJpeg;
        object.generated = true;
        object.size = raw ? mProfile.captureSize * 4 : mProfile.captureSize;
        const uint32_t handle = AddLocked(std::move(object));
        EosQueueObjectAdded(handle);
        Bytes changed;
        Put(changed, handle);
        Put(changed, 0);
        Keep(mEosRecords, MakeRecord(kRecordObjectInfoChanged, changed));
    }
    Bytes complete;
    Put(complete, mCaptureCount);
    Keep(mEosRecords, MakeRecord(kRecordCaptureComplete, complete));
    // The body writes the pictures to its card and takes no other shot
    // meanwhile; RAW files take longer.
    mEosWritingUntil = LaterLocked((format >> 24 & 0xF) == 6 || (blocks == 2 && ((format >> 10) & 0xF) == 6)
                                       ? kEosRawWriteMs
                                       : kEosJpegWriteMs);
    return true;
}

void Camera::EosQueueObjectAdded(uint32_t handle) {
    const Object *added = FindLocked(handle);
    if (added == nullptr) return;
    Bytes payload;
    Put(payload, handle);
    Put(payload, added->storage);
    Put(payload, added->format);
    Put(payload, 0);
    Put(payload, 0);
    if (mProfile.eosObjectAdded64) {
        Put(payload, static_cast<uint32_t>(added->size));
        Put(payload, static_cast<uint32_t>(added->size >> 32));
    } else {
        Put(payload, static_cast<uint32_t>(std::min<uint64_t>(added->size, 0xFFFFFFFFu)));
    }
    Put(payload, 0);  // parent: the root
    Put(payload, 0);
    payload.insert(payload.end(), added->filename.begin(), added->filename.end());
    payload.push_back(0);
    while (payload.size() % 4 != 0) payload.push_back(0);
    Keep(mEosRecords, MakeRecord(mProfile.eosObjectAdded64 ? kRecordObjectAdded64 : kRecordObjectAdded, payload));
}

void Camera::EosEndRecording() {
    if (!mEosRecording) return;
    EosRecordStatus(kRecordStatusOff);
    if (Property *status = FindEosProperty(kEvfRecordStatus)) {
        status->current.number = kRecordStatusOff;
        EosQueueValue(*status);
    }
}

uint16_t Camera::EosRecordStatus(int64_t status) {
    if (status == kRecordStatusRecording) {
        // A body records only while its live view runs (on its screen or
        // the host's).
        const Property *output = FindEosProperty(kEosEvfOutputDevice);
        if (output == nullptr || output->current.number == 0) return kDeviceBusy;
        if (!mEosRecording && !MovieRoomLocked()) return kStoreFull;
        if (!mEosRecording) mMovieStart = std::chrono::steady_clock::now();
        mEosRecording = true;
    } else if (status == kRecordStatusOff && mEosRecording) {
        mEosRecording = false;
        EosQueueObjectAdded(AddMovieLocked("MVI", kFormatCanonMovie));
    }
    return kOk;
}

// The EOS set operation's data: its own size, the property code and the
// value (a 32-bit word, an image-format structure or a text). The change is
// reported in the next event data.
Camera::Outcome Camera::EosSetProperty(const Bytes &data) {
    if (data.size() < 12 || bytes_to_uint32(data.data()) != data.size()) return {kInvalidDevicePropFormat, {}, {}};
    Property *property = FindEosProperty(static_cast<uint16_t>(bytes_to_uint32(data.data() + 4)));
    if (property == nullptr) return {kDevicePropNotSupported, {}, {}};
    if (!EosWritableNow(*property)) return {kAccessDenied, {}, {}};
    PropertyValue value;
    if (property->dataType == kString) {
        const char *text = reinterpret_cast<const char *>(data.data() + 8);
        value.text.assign(text, strnlen(text, data.size() - 8));
    } else if (IsImageFormat(property->code)) {
        uint32_t packed = 0;
        if (!ReadImageFormat(data.data() + 8, data.size() - 8, &packed)) return {kInvalidDevicePropFormat, {}, {}};
        value.number = packed;
    } else {
        if (data.size() != 12) return {kInvalidDevicePropFormat, {}, {}};
        if (!WrittenValue(property->dataType, bytes_to_uint32(data.data() + 8), &value.number))
            return {kInvalidDevicePropValue, {}, {}};
    }
    if (property->dataType != kString && !property->values.empty() &&
        std::find(property->values.begin(), property->values.end(), value) == property->values.end())
        return {kInvalidDevicePropValue, {}, {}};
    if (property->code == kEvfRecordStatus) {
        const uint16_t response = EosRecordStatus(value.number);
        if (response != kOk) return {response, {}, {}};
    }
    property->current = value;
    EosQueueValue(*property);
    if (property->code == kEosEvfOutputDevice && value.number == 0) EosEndRecording();
    return {kOk, {}, {}};
}

std::optional<Camera::Outcome> Camera::EosExecute(const Pending &request, const Bytes *data) {
    auto param = [&](size_t index) { return index < request.params.size() ? request.params[index] : 0u; };
    switch (request.code) {
    case kEosSetEventMode:
        // Switching extended events on (again) asks for the whole state: a
        // host that starts over on a session already open (a new app on the
        // bridge) gets every value and list in the next event data.
        if (param(0) == 1) {
            mEosRecords.clear();
            mEosEverythingOwed = true;
        }
        return Outcome{kOk, {}, {}};
    case kEosSetRemoteMode:
    case kEosPcHddCapacity:
    case kEosKeepDeviceOn:
    case kEosDoAf:
    case kEosAfCancel:
    case kEosFocusLock:
    case kEosFocusUnlock: return Outcome{kOk, {}, {}};
    case kEosGetEvent: return Outcome{kOk, {}, EosEventData()};
    case kEosGetDeviceInfoEx: {
        // The body's own description: its size, the event record types it
        // sends, the property codes of its event data, and a list of five
        // words (0, 1, 2, 4, 8 on real bodies) hosts do not use.
        Bytes info;
        Put(info, 0);
        const uint32_t types[] = {kRecordObjectAdded, kRecordValue, kRecordList, kRecordCaptureComplete,
                                  kRecordObjectInfoChanged};
        Put(info, static_cast<uint32_t>(std::size(types)));
        for (uint32_t type : types) Put(info, type);
        Put(info, static_cast<uint32_t>(mEosProperties.size()));
        for (const Property &property : mEosProperties) Put(info, property.code);
        const uint32_t last[] = {0, 1, 2, 4, 8};
        Put(info, static_cast<uint32_t>(std::size(last)));
        for (uint32_t word : last) Put(info, word);
        uint32_to_bytes(static_cast<uint32_t>(info.size()), info.data());
        return Outcome{kOk, {}, std::move(info)};
    }
    case kEosSetDevicePropValueEx:
        if (data == nullptr) return Outcome{kGeneralError, {}, {}};
        return EosSetProperty(*data);
    case kEosGetDevicePropValue: {
        const Property *property = FindEosProperty(static_cast<uint16_t>(param(0)));
        if (property == nullptr) return Outcome{kDevicePropNotSupported, {}, {}};
        Bytes value;
        if (property->dataType == kString) {
            value.assign(property->current.text.begin(), property->current.text.end());
            value.push_back(0);
        } else if (IsImageFormat(property->code)) {
            PutImageFormat(value, static_cast<uint32_t>(property->current.number));
        } else {
            // In the property's own width, as a standard value.
            const uint32_t word = static_cast<uint32_t>(property->current.number);
            const size_t width = property->dataType == kInt8 || property->dataType == kUint8     ? 1
                                 : property->dataType == kInt16 || property->dataType == kUint16 ? 2
                                                                                                 : 4;
            uint8_t bytes[4];
            uint32_to_bytes(word, bytes);
            value.assign(bytes, bytes + width);
        }
        // A real body answers the request in its event data: the value
        // record of the property (one it sends no value for otherwise, such
        // as the owner's name) comes with the next 0x9116.
        EosQueueValue(*property);
        return Outcome{kOk, {}, std::move(value)};
    }
    case kEosRemoteRelease:
        if (EosWritingLocked()) return Outcome{kDeviceBusy, {}, {}};
        return Outcome{EosExpose() ? kOk : kStoreFull, {}, {}};
    case kEosRemoteReleaseOn:
        // Full press (2, or 3 from a capture program): the exposure starts;
        // in bulb it lasts until the button is released. Refused while the
        // last shot is written.
        if (param(0) >= 2) {
            if (EosWritingLocked()) return Outcome{kDeviceBusy, {}, {}};
            if (EosBulbMode())
                mEosBulbOpen = true;
            else if (!EosExpose())
                return Outcome{kStoreFull, {}, {}};
        }
        return Outcome{kOk, {}, {}};
    case kEosRemoteReleaseOff:
        if (param(0) >= 2 && mEosBulbOpen) {
            mEosBulbOpen = false;
            if (!EosExpose()) return Outcome{kStoreFull, {}, {}};
        }
        return Outcome{kOk, {}, {}};
    case kEosBulbStart:
        if (!EosBulbMode()) return Outcome{kGeneralError, {}, {}};
        if (EosWritingLocked()) return Outcome{kDeviceBusy, {}, {}};
        mEosBulbOpen = true;
        return Outcome{kOk, {}, {}};
    case kEosBulbEnd:
        if (mEosBulbOpen) {
            mEosBulbOpen = false;
            if (!EosExpose()) return Outcome{kStoreFull, {}, {}};
        }
        return Outcome{kOk, {}, {}};
    case kEosMovieOn:
        mEosMovieMode = true;
        return Outcome{kOk, {}, {}};
    case kEosMovieOff:
        EosEndRecording();
        mEosMovieMode = false;
        return Outcome{kOk, {}, {}};
    default: return std::nullopt;
    }
}

}  // namespace emu
