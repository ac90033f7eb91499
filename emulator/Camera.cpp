// The emulated camera's PTP responder.

#include "emulator/Camera.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <utility>

#include "emulator/Jpeg.h"
#include "emulator/PtpCodes.h"
#include "transport/ByteOrder.h"

namespace emu {
namespace {

using namespace ptp;

// A container starts with its length (4 bytes), type (2), code (2) and transaction id (4), which
// makes 12. Container writes the fields at offsets 0, 4, 6 and 8, and Receive reads them back from
// 4, 6 and 8.
constexpr size_t kHeaderSize = 12;
// A command carries at most five 32-bit parameters, so its longest container is 12 + 20 = 32
// bytes.
constexpr size_t kMaxCommandLength = kHeaderSize + 5 * 4;
constexpr uint32_t kThumbnailWidth = 160, kThumbnailHeight = 120;
constexpr uint32_t kImageWidth = 5760, kImageHeight = 3840;
// PictureTagsLocked cuts this text at fixed positions, so it has to keep its 15-character layout
// with the T at index 8.
constexpr const char *kCaptureDate = "20240611T093000";
// The request and event records keep the latest entries only, so a camera
// that runs for days (in the simulator, under a fuzzer) stays small.
constexpr size_t kRecordLimit = 4096;
// Nikon's GetVendorPropCodes, and the first vendor property code.
constexpr uint16_t kGetVendorPropCodesOperation = 0x90CA;
// DeviceInfo leaves out properties from this code upwards when the profile lists the operation
// above, because the host then asks for them separately.
constexpr uint16_t kFirstVendorProperty = 0xD000;

template <typename T>
void Record(std::vector<T> &records, T entry) {
    // At 4096 entries the oldest 2048 go in one step, so the costly shift of the rest happens once
    // in 2048 calls and not on every one. Positions in the vector therefore do not stay the same
    // between calls.
    if (records.size() >= kRecordLimit) records.erase(records.begin(), records.begin() + kRecordLimit / 2);
    records.push_back(std::move(entry));
}

// Builds PTP datasets: every field little-endian through the byte-order
// helpers, strings as PTP strings.
class Writer {
public:
    void U8(uint8_t value) { mOut.push_back(value); }
    void U16(uint16_t value) {
        uint8_t bytes[2];
        uint16_to_bytes(value, bytes);
        mOut.insert(mOut.end(), bytes, bytes + 2);
    }
    void U32(uint32_t value) {
        uint8_t bytes[4];
        uint32_to_bytes(value, bytes);
        mOut.insert(mOut.end(), bytes, bytes + 4);
    }
    // The low word goes first, which gives the same eight bytes as one little-endian 64-bit write.
    void U64(uint64_t value) {
        U32(static_cast<uint32_t>(value));
        U32(static_cast<uint32_t>(value >> 32));
    }
    // A PTP string: character count with the terminating zero (at most 255),
    // UCS-2 little-endian characters, the zero. Empty: one zero byte.
    void String(const std::string &text) {
        std::vector<uint16_t> units = Utf16(text);
        // The count byte includes the terminating zero, so 254 characters plus the zero reach its
        // limit of 255. "A" comes out as 02 41 00 00 00.
        if (units.size() > 254) units.resize(254);
        if (units.empty()) {
            U8(0);
            return;
        }
        U8(static_cast<uint8_t>(units.size() + 1));
        for (uint16_t unit : units) U16(unit);
        U16(0);
    }
    // PTP arrays have a 32-bit count in front of the elements, so an empty one is four zero bytes.
    void Array16(const std::vector<uint16_t> &values) {
        U32(static_cast<uint32_t>(values.size()));
        for (uint16_t value : values) U16(value);
    }
    void Array32(const std::vector<uint32_t> &values) {
        U32(static_cast<uint32_t>(values.size()));
        for (uint32_t value : values) U32(value);
    }
    // Narrowing keeps the low bytes, which is the two's complement form a signed type needs: -1 as
    // kInt16 goes out as FF FF. A type outside the list writes nothing, which would shift every
    // field after it.
    void Value(uint16_t type, const PropertyValue &value) {
        auto number = static_cast<uint64_t>(value.number);
        switch (type) {
        case kInt8:
        case kUint8: U8(static_cast<uint8_t>(number)); break;
        case kInt16:
        case kUint16: U16(static_cast<uint16_t>(number)); break;
        case kInt32:
        case kUint32: U32(static_cast<uint32_t>(number)); break;
        case kInt64:
        case kUint64: U64(number); break;
        case kString: String(value.text); break;
        default: break;
        }
    }
    // Moves the buffer out, so a Writer is finished after this call.
    Bytes Take() { return std::move(mOut); }

private:
    // UTF-8 to UTF-16 code units of the basic plane; anything else becomes '?'.
    static std::vector<uint16_t> Utf16(const std::string &text) {
        std::vector<uint16_t> units;
        for (size_t i = 0; i < text.size();) {
            auto byte = static_cast<uint8_t>(text[i]);
            // The number of continuation bytes the lead byte announces. The value 3 stands for
            // everything that is refused: four-byte sequences, which lie outside the basic plane,
            // and continuation bytes with no lead byte.
            size_t extra = byte < 0x80 ? 0 : (byte & 0xE0) == 0xC0 ? 1 : (byte & 0xF0) == 0xE0 ? 2 : 3;
            uint32_t code = extra == 0 ? byte : extra == 1 ? (byte & 0x1F) : extra == 2 ? (byte & 0x0F) : 0;
            // The bounds test has to come before the loop, which reads up to text[i + extra].
            bool valid = extra < 3 && i + extra < text.size();
            for (size_t k = 1; valid && k <= extra; ++k) {
                auto next = static_cast<uint8_t>(text[i + k]);
                if ((next & 0xC0) != 0x80) valid = false;
                // Each continuation byte adds six bits. For C3 A9 the lead byte leaves 3, and (3
                // << 6) | 0x29 gives 0xE9.
                code = (code << 6) | (next & 0x3F);
            }
            units.push_back(valid ? static_cast<uint16_t>(code) : uint16_t{'?'});
            // After a bad sequence only one byte is skipped, so decoding picks up again at the
            // next lead byte. A four-byte character thus becomes four question marks.
            i += valid ? extra + 1 : 1;
        }
        return units;
    }

    Bytes mOut;
};

// A PTP string at data[offset...]; false when it does not fit or lacks its
// terminating zero.
bool ReadString(const Bytes &data, size_t offset, std::string *text, size_t *consumed) {
    if (offset >= data.size()) return false;
    size_t count = data[offset];
    if (count == 0) {
        text->clear();
        *consumed = 1;
        return true;
    }
    // The offset is known to be below the size here, so the subtraction cannot wrap. Two bytes per
    // counted character must remain after the count byte.
    if (data.size() - offset - 1 < 2 * count) return false;
    const uint8_t *chars = data.data() + offset + 1;
    if (bytes_to_uint16(chars + 2 * (count - 1)) != 0) return false;
    std::string out;
    // Stops one short of the count, because the last unit is the terminating zero checked above
    // and does not belong to the text.
    for (size_t i = 0; i + 1 < count; ++i) {
        uint16_t unit = bytes_to_uint16(chars + 2 * i);
        if (unit < 0x80) {
            out.push_back(static_cast<char>(unit));
        } else if (unit < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (unit >> 6)));
            out.push_back(static_cast<char>(0x80 | (unit & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xE0 | (unit >> 12)));
            out.push_back(static_cast<char>(0x80 | ((unit >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (unit & 0x3F)));
        }
    }
    *text = std::move(out);
    *consumed = 1 + 2 * count;
    return true;
}

// Returns 0 for strings and unknown types; SetProperty takes that as a sign that the data cannot
// be an integer.
size_t IntegerSize(uint16_t type) {
    switch (type) {
    case kInt8:
    case kUint8: return 1;
    case kInt16:
    case kUint16: return 2;
    case kInt32:
    case kUint32: return 4;
    case kInt64:
    case kUint64: return 8;
    default: return 0;
    }
}

bool IsSigned(uint16_t type) { return type == kInt8 || type == kInt16 || type == kInt32 || type == kInt64; }

// An integer of the type from its low bytes (sign-extended for the signed
// types).
int64_t IntegerValue(uint16_t type, uint64_t raw) {
    size_t size = IntegerSize(type);
    // The test for size < 8 keeps the shift below 64 bits, where it would be undefined. Bits above
    // the type's width are dropped here, before the sign is looked at.
    if (size < 8) raw &= (uint64_t{1} << (8 * size)) - 1;
    // Copies the sign bit into all higher bits. For kInt8 and raw 0xFE, bit 7 is set, the upper 56
    // bits are filled with ones and the result is -2.
    if (IsSigned(type) && size < 8 && (raw >> (8 * size - 1)) != 0) raw |= ~uint64_t{0} << (8 * size);
    return static_cast<int64_t>(raw);
}

// Whether the property's range or list holds the value.
bool Allowed(const Property &property, const PropertyValue &value) {
    // Both ends belong to the range, and steps count from the minimum, not from zero: with minimum
    // 10 and step 5, 20 passes and 22 does not. Step 0 lets every value between the ends through.
    if (property.form == Property::Form::Range)
        return value.number >= property.minimum && value.number <= property.maximum &&
               (property.step == 0 || (value.number - property.minimum) % property.step == 0);
    // An enumeration with an empty list refuses every value, which is why Dial skips this check
    // for EOS properties that have no list.
    if (property.form == Property::Form::Enumeration)
        return std::find(property.values.begin(), property.values.end(), value) != property.values.end();
    return true;
}

// Operations whose command is followed by a data phase from the host.
bool TakesData(uint16_t code) { return code == kSetDevicePropValue || code == kEosSetDevicePropValueEx; }

// The length field counts the header too, so a 4-byte payload gives 16. The payload is left zeroed
// for the caller to fill in from kHeaderSize on.
Bytes Container(uint16_t type, uint16_t code, uint32_t transactionId, size_t payloadSize) {
    Bytes out(kHeaderSize + payloadSize);
    uint32_to_bytes(static_cast<uint32_t>(out.size()), out.data());
    uint16_to_bytes(type, out.data() + 4);
    uint16_to_bytes(code, out.data() + 6);
    uint32_to_bytes(transactionId, out.data() + 8);
    return out;
}

// The result keeps its dot and covers only the last extension. The lambda takes an unsigned char
// because tolower is undefined for negative values, which a plain char can hold for non-ASCII
// names.
std::string LowerExtension(const std::string &filename) {
    std::string extension = std::filesystem::path(filename).extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension;
}

uint16_t FormatFor(const std::string &filename) {
    static const std::pair<const char *, uint16_t> kFormats[] = {
        {".jpg", kFormatExifJpeg}, {".jpeg", kFormatExifJpeg}, {".cr2", kFormatCanonCr2}, {".nef", kFormatUndefined},
        {".tif", kFormatTiff},     {".tiff", kFormatTiff},     {".png", kFormatPng},      {".bmp", kFormatBmp},
        {".mov", kFormatQuickTime}, {".avi", kFormatAvi},      {".mp4", kFormatMpeg},     {".mpg", kFormatMpeg},
        {".txt", kFormatText},
    };
    std::string extension = LowerExtension(filename);
    for (const auto &[ending, format] : kFormats)
        if (extension == ending) return format;
    // Unknown endings share this code with ".nef", so HasThumbnail has to look at the file name to
    // tell them apart.
    return kFormatUndefined;
}

// Still images (and raw files) have a thumbnail; movies and other files not.
bool HasThumbnail(uint16_t format, const std::string &filename) {
    // The high byte 0x38 marks the image formats, 0x3800 to 0x38FF; the raw format tested next to
    // it lies outside that block and has to be named.
    if ((format & 0xFF00) == 0x3800 || format == kFormatCanonCr2) return true;
    return format == kFormatUndefined && LowerExtension(filename) == ".nef";
}

// Content of generated objects: a pattern that differs per object and per
// 512-byte block, so a lost, repeated or misplaced packet shows. JPEG
// objects begin and end with the JPEG markers.
void Generate(uint32_t seed, uint16_t format, uint8_t *out, uint64_t size) {
    // Without the last term each 512-byte block would look the same, because 31 * 512 is a
    // multiple of 256. With it every block is shifted by one: for seed 1, byte 0 is 17 and byte
    // 512 is 18. The pattern comes round again after 256 blocks.
    for (uint64_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(i * 31 + seed * 17 + (i >> 9));
    // Below four bytes the start and end markers would overlap, so such an object keeps the bare
    // pattern.
    if (format == kFormatExifJpeg && size >= 4) {
        out[0] = 0xFF;
        out[1] = 0xD8;
        out[size - 2] = 0xFF;
        out[size - 1] = 0xD9;
    }
    // A movie begins with its QuickTime file-type atom, as a .MOV does.
    static const uint8_t kFileType[20] = {0, 0, 0, 0x14, 'f', 't', 'y', 'p', 'q', 't',
                                          ' ', ' ', 0, 0, 0x02, 0, 'q', 't', ' ', ' '};
    if ((format == kFormatQuickTime || format == kFormatCanonMovie) && size >= sizeof kFileType)
        memcpy(out, kFileType, sizeof kFileType);
}

}  // namespace

Camera::Camera(const Profile &profile)
    : mProfile(profile), mProperties(profile.properties), mEosProperties(profile.eosProperties) {
    // The constructor leaves one storage in place. AddLocked, RoomLocked and AddMovieLocked rely
    // on that when they take mStorages.front() without a check.
    mStorages.push_back(Storage{kStorageId, profile.storageDescription, profile.volumeLabel, profile.storageCapacity});
    mLiveView.canonFormat = profile.canonLiveView;
    mLiveView.yuvWidth = profile.yuvWidth;
    mLiveView.yuvRows = profile.yuvRows;
    mLiveView.yuvChroma = profile.yuvChroma;
    mLiveView.extentWidth = profile.nikon.imageWidth;
    mLiveView.extentHeight = profile.nikon.imageHeight;
}

uint32_t Camera::AddStorage(const std::string &description, const std::string &volumeLabel, uint64_t capacity) {
    std::lock_guard lock(mMutex);
    // The card's position, counted from 1, goes into the upper 16 bits and a fixed 1 into the
    // lower. With one card present, the next gets 0x00020001.
    const uint32_t id = (static_cast<uint32_t>(mStorages.size() + 1) << 16) | 0x0001;
    mStorages.push_back(Storage{id, description, volumeLabel, capacity});
    return id;
}

std::vector<uint32_t> Camera::StorageIds() const {
    std::lock_guard lock(mMutex);
    std::vector<uint32_t> ids;
    for (const Storage &storage : mStorages) ids.push_back(storage.id);
    return ids;
}

// As with the other methods ending in Locked, the caller holds mMutex. The pointer leads into
// mStorages and is good only until a storage is added.
const Camera::Storage *Camera::FindStorageLocked(uint32_t id) const {
    for (const Storage &storage : mStorages)
        if (storage.id == id) return &storage;
    return nullptr;
}

uint32_t Camera::AddLocked(Object object) {
    object.handle = mNextHandle++;
    // A storage that is zero or unknown quietly becomes the first card, so callers such as
    // SettleLocked can pass 0. Room on the card is not checked here; Capture does that before it
    // adds anything.
    if (object.storage == 0 || FindStorageLocked(object.storage) == nullptr) object.storage = mStorages.front().id;
    if (object.format == 0) object.format = FormatFor(object.filename);
    // The handle is saved first because the object is moved from on the next line.
    uint32_t handle = object.handle;
    mObjects.push_back(std::move(object));
    return handle;
}

uint32_t Camera::AddObject(const std::string &filename, Bytes content, uint16_t format, uint32_t storage) {
    std::lock_guard lock(mMutex);
    Object object;
    object.storage = storage;
    object.filename = filename;
    object.format = format;
    // The size has to be read before the content is moved away.
    object.size = content.size();
    object.content = std::move(content);
    return AddLocked(std::move(object));
}

uint32_t Camera::AddGeneratedObject(const std::string &filename, uint64_t size, uint16_t format,
                                    uint32_t storage) {
    std::lock_guard lock(mMutex);
    Object object;
    object.storage = storage;
    object.filename = filename;
    object.format = format;
    // A generated object stores just its size; ContentLocked makes the bytes when they are read. A
    // very large object therefore costs no memory while it merely lies on the card.
    object.generated = true;
    object.size = size;
    return AddLocked(std::move(object));
}

int Camera::AddObjectsFromDirectory(const std::string &path) {
    std::error_code error;
    std::vector<std::filesystem::path> files;
    for (std::filesystem::directory_iterator it(path, error), end; !error && it != end; it.increment(error))
        if (it->is_regular_file(error)) files.push_back(it->path());
    // A directory that cannot be opened or walked to its end gives -1 and adds nothing, since
    // objects are added only after the walk. Single files that cannot be read are skipped below
    // and not counted.
    if (error) return -1;
    // Directory order is unspecified, so sorting makes the handles follow the file names and come
    // out the same on every run.
    std::sort(files.begin(), files.end());
    int added = 0;
    for (const auto &file : files) {
        // Opening at the end lets tellg report the file's size; the seekg below goes back to the
        // start before the read.
        std::ifstream in(file, std::ios::binary | std::ios::ate);
        if (!in) continue;
        // One read of the whole file: a byte-by-byte copy takes seconds for
        // a raw file in the sanitizer builds.
        const std::streamsize size = in.tellg();
        if (size < 0) continue;
        Bytes content(static_cast<size_t>(size));
        in.seekg(0);
        if (!in.read(reinterpret_cast<char *>(content.data()), size)) continue;
        // AddObject takes mMutex itself, so this method must not hold it. Another thread may see
        // the card while it is only partly filled.
        AddObject(file.filename().string(), std::move(content));
        ++added;
    }
    return added;
}

void Camera::SetWriteProtected(uint32_t handle, bool writeProtected) {
    std::lock_guard lock(mMutex);
    for (Object &object : mObjects)
        if (object.handle == handle) object.writeProtected = writeProtected;
}

std::vector<uint32_t> Camera::ObjectHandles() const {
    std::lock_guard lock(mMutex);
    // A shot written by now is on the card, whether or not a host asked.
    const_cast<Camera *>(this)->SettleLocked();
    std::vector<uint32_t> handles;
    for (const Object &object : mObjects) handles.push_back(object.handle);
    return handles;
}

bool Camera::HasObject(uint32_t handle) const {
    std::lock_guard lock(mMutex);
    // A write that is already due must count as present, so even this const query first moves it
    // from mWrites into mObjects.
    const_cast<Camera *>(this)->SettleLocked();
    return FindLocked(handle) != nullptr;
}

// An unknown handle and an object without content both give empty bytes; HasObject tells the two
// apart.
Bytes Camera::ObjectContent(uint32_t handle) const {
    std::lock_guard lock(mMutex);
    const Object *object = FindLocked(handle);
    return object != nullptr ? ContentLocked(*object) : Bytes{};
}

Bytes Camera::ThumbnailContent(uint32_t handle) const {
    std::lock_guard lock(mMutex);
    const Object *object = FindLocked(handle);
    return object != nullptr ? ThumbnailLocked(*object) : Bytes{};
}

uint32_t Camera::ObjectStorage(uint32_t handle) const {
    std::lock_guard lock(mMutex);
    const Object *object = FindLocked(handle);
    return object != nullptr ? object->storage : 0;
}

std::optional<PropertyValue> Camera::CurrentValue(uint16_t propertyCode) const {
    std::lock_guard lock(mMutex);
    // The standard properties are searched first, so a code found in both lists gives the standard
    // one's value. Dial looks in the same order.
    for (const Property &property : mProperties)
        if (property.code == propertyCode) return property.current;
    for (const Property &property : mEosProperties)
        if (property.code == propertyCode) return property.current;
    return std::nullopt;
}

void Camera::SetTimeScale(double factor) {
    std::lock_guard lock(mMutex);
    mTimeScale = std::max(0.0, factor);
}

// The factor applies when the deadline is worked out: 200 ms at factor 0.5 ends 100 ms from now,
// and factor 0 ends at once. A later SetTimeScale does not move deadlines already handed out.
// Negative times count as 0.
std::chrono::steady_clock::time_point Camera::LaterLocked(int milliseconds) const {
    const double scaled = static_cast<double>(std::max(0, milliseconds)) * mTimeScale;
    return std::chrono::steady_clock::now() +
           std::chrono::duration_cast<std::chrono::steady_clock::duration>(
               std::chrono::duration<double, std::milli>(scaled));
}

void Camera::SettleLocked() {
    const auto now = std::chrono::steady_clock::now();
    // Looks only at the front entry, so mWrites has to be in order of due time; an entry behind
    // one that is not yet due waits for it.
    while (!mWrites.empty() && mWrites.front().due <= now) {
        // Copied before the erase, because a reference to the front element would be left
        // dangling.
        const PendingWrite write = mWrites.front();
        mWrites.erase(mWrites.begin());
        AddCapturedLocked(write.format, 0, write.transactionId);
    }
}

// Sets the number of busy answers still to come and does not add to it, so 0 cancels what is left.
// Complete uses one per request and does not run the operation it refuses.
void Camera::AnswerBusy(int times) {
    std::lock_guard lock(mMutex);
    mBusyAnswers = std::max(0, times);
}

void Camera::AnswerTwice(int times) {
    std::lock_guard lock(mMutex);
    mDoubleAnswers = std::max(0, times);
}

void Camera::DelayAnswers(std::chrono::milliseconds delay, int count) {
    std::lock_guard lock(mMutex);
    // Adds one entry per answer behind those already queued, so calls with different delays play
    // out in turn.
    for (int i = 0; i < count; ++i) mDelays.push_back(delay);
}

bool Camera::SessionOpen() const {
    std::lock_guard lock(mMutex);
    return mSessionOpen;
}

uint32_t Camera::SessionId() const {
    std::lock_guard lock(mMutex);
    return mSessionId;
}

std::vector<Request> Camera::Requests() const {
    std::lock_guard lock(mMutex);
    return mRequests;
}

// Goes on counting when Record drops old requests, so it can be larger than the number of entries
// Requests returns.
uint64_t Camera::TransactionCount() const {
    std::lock_guard lock(mMutex);
    return mTransactionCount;
}

void Camera::RaiseEvent(Event event) {
    std::lock_guard lock(mMutex);
    RaiseLocked(std::move(event));
}

void Camera::RaiseLocked(Event event) {
    // The two queues are emptied separately, the vendor one by NikonEventData and the other by
    // TakeEvents, so a host that uses both ways sees the event twice. The copy has to come first
    // because the next line moves the event away.
    if (Supports(kNikonGetEvent)) Record(mVendorEvents, event);
    Record(mEvents, std::move(event));
}

Bytes Camera::NikonEventData() {
    // The events taken, oldest first: a 16-bit count, then per event its
    // 16-bit code and its first parameter (32 bits).
    size_t count = std::min<size_t>(mVendorEvents.size(), 0xFFFF);
    Writer writer;
    // The count is held to 0xFFFF above so that it fits this field. Two events make 2 + 2 * 6 = 14
    // bytes.
    writer.U16(static_cast<uint16_t>(count));
    for (size_t i = 0; i < count; ++i) {
        writer.U16(mVendorEvents[i].code);
        writer.U32(mVendorEvents[i].params.empty() ? 0 : mVendorEvents[i].params[0]);
    }
    // Removes just the events that were written; anything beyond the count stays for the next
    // call.
    mVendorEvents.erase(mVendorEvents.begin(), mVendorEvents.begin() + static_cast<std::ptrdiff_t>(count));
    return writer.Take();
}

std::vector<Event> Camera::TakeEvents() {
    std::lock_guard lock(mMutex);
    SettleLocked();
    // Hands the queue over and leaves an empty one behind, so an event is delivered once.
    return std::exchange(mEvents, {});
}

int Camera::ProtocolErrors() const {
    std::lock_guard lock(mMutex);
    return mProtocolErrors;
}

// Ends the session without the host asking for it. The next operation gets kSessionNotOpen, apart
// from kGetDeviceInfo and kOpenSession, which work without a session.
void Camera::LoseSession() {
    std::lock_guard lock(mMutex);
    mSessionOpen = false;
    mSessionId = 0;
}

// Forgets a command that is waiting for its data, so the next command is not counted as a protocol
// error. A data container that still arrives for it is.
void Camera::CancelTransaction() {
    std::lock_guard lock(mMutex);
    mAwaitingData.reset();
}

// Objects, property values and queued events are left as they are; only the session and a
// half-finished transaction go.
void Camera::PowerCycle() {
    std::lock_guard lock(mMutex);
    mSessionOpen = false;
    mSessionId = 0;
    mAwaitingData.reset();
}

// The pointer leads into mObjects, so adding or deleting an object makes it invalid.
const Camera::Object *Camera::FindLocked(uint32_t handle) const {
    for (const Object &object : mObjects)
        if (object.handle == handle) return &object;
    return nullptr;
}

Property *Camera::FindProperty(uint16_t code) {
    for (Property &property : mProperties)
        if (property.code == code) return &property;
    return nullptr;
}

bool Camera::Supports(uint16_t code) const {
    return std::find(mProfile.operations.begin(), mProfile.operations.end(), code) != mProfile.operations.end();
}

Bytes Camera::ContentLocked(const Object &object) const {
    if (!object.generated) return object.content;
    // Built anew on each call. The handle is the seed, so repeated reads of an object give the
    // same bytes, and a read in pieces matches a read of the whole.
    Bytes content(object.size);
    Generate(object.handle, object.format, content.data(), content.size());
    // A picture is a JPEG any decoder reads, with the body's Exif block; the
    // pattern stays in its comment segments, which fill it to its size.
    if (object.format == kFormatExifJpeg)
        WritePictureJpeg(object.handle, PictureTagsLocked(), content.data(), content.size());
    return content;
}

PictureTags Camera::PictureTagsLocked() const {
    PictureTags tags;
    tags.make = mProfile.manufacturer;
    tags.model = mProfile.model;
    tags.orientation = mProfile.orientation;
    // kCaptureDate ("YYYYMMDDTHHMMSS") in the Exif form.
    const std::string date = kCaptureDate;
    // The T at index 8 is skipped: "20240611T093000" becomes "2024:06:11 09:30:00".
    tags.dateTime = date.substr(0, 4) + ":" + date.substr(4, 2) + ":" + date.substr(6, 2) + " " + date.substr(9, 2) +
                    ":" + date.substr(11, 2) + ":" + date.substr(13, 2);
    // With start position 0, rfind can match only at the beginning, so this is a prefix test.
    tags.bigEndian = mProfile.manufacturer.rfind("Nikon", 0) == 0;
    return tags;
}

Bytes Camera::ThumbnailLocked(const Object &object) const {
    if (!HasThumbnail(object.format, object.filename)) return {};
    return FlatBlockJpeg(object.handle, kThumbnailWidth, kThumbnailHeight);
}

// Takes one container from the host. A command is either answered at once or, when the host still
// has data to send, kept in mAwaitingData with an empty answer; the data container with the same
// code and transaction id then completes it. An empty answer means the camera has nothing to send.
Camera::Answer Camera::Receive(const uint8_t *container, size_t length) {
    std::lock_guard lock(mMutex);
    // Settling comes first so that a picture due by now is already on the card, with its events
    // queued, when the operation runs.
    SettleLocked();
    // Too short to hold a transaction id, so there is nothing a response could refer to; the error
    // is only counted.
    if (container == nullptr || length < kHeaderSize) {
        ++mProtocolErrors;
        return {};
    }
    uint16_t type = bytes_to_uint16(container + 4);
    uint16_t code = bytes_to_uint16(container + 6);
    uint32_t transactionId = bytes_to_uint32(container + 8);

    if (type == kCommand) {
        if (mAwaitingData) {
            // The host gave up on the data phase of the last operation.
            ++mProtocolErrors;
            mAwaitingData.reset();
        }
        Pending request{code, transactionId, {}};
        // Parameters are whole 32-bit words, so valid lengths run 12, 16 and so on up to 32. The
        // request is recorded here because the early return bypasses Complete; busy answers,
        // double answers and delays are therefore not used up by it.
        if (length > kMaxCommandLength || (length - kHeaderSize) % 4 != 0) {
            ++mProtocolErrors;
            ++mTransactionCount;
            Record(mRequests, Request{code, transactionId, {}, std::nullopt, kGeneralError});
            Bytes response = Container(kResponse, kGeneralError, transactionId, 0);
            return Answer{{std::move(response)}, {}};
        }
        for (size_t offset = kHeaderSize; offset < length; offset += 4)
            request.params.push_back(bytes_to_uint32(container + offset));
        // An operation the profile does not list goes straight to Complete and is refused there
        // without waiting for data. Data the host sends for it afterwards counts as a protocol
        // error.
        if (TakesData(code) && Supports(code)) {
            mAwaitingData = request;
            return {};
        }
        return Complete(request, nullptr);
    }
    // Both the transaction id and the code must match. Data that does not match is counted as an
    // error below, and the pending command goes on waiting.
    if (type == kData && mAwaitingData && mAwaitingData->transactionId == transactionId &&
        mAwaitingData->code == code) {
        // Copied out before the reset, which destroys the stored request.
        Pending request = *mAwaitingData;
        mAwaitingData.reset();
        Bytes data(container + kHeaderSize, container + length);
        return Complete(request, &data);
    }
    ++mProtocolErrors;
    return {};
}

// Runs a request whose parts have all arrived, records it and builds the answer. The switches for
// test faults are applied here, so they affect every operation alike.
Camera::Answer Camera::Complete(const Pending &request, const Bytes *data) {
    Outcome outcome;
    if (mBusyAnswers > 0) {
        --mBusyAnswers;
        outcome.response = kDeviceBusy;
    } else {
        outcome = Execute(request, data);
    }
    Request record{request.code, request.transactionId, request.params, std::nullopt, outcome.response};
    if (data != nullptr) record.dataLength = data->size();
    ++mTransactionCount;
    Record(mRequests, std::move(record));

    Answer answer;
    if (outcome.data) {
        // The host expects the data container before the response, so the order of the two
        // push_back calls matters.
        Bytes container = Container(kData, request.code, request.transactionId, outcome.data->size());
        std::copy(outcome.data->begin(), outcome.data->end(), container.begin() + kHeaderSize);
        // Frees the payload once it is copied, so a large object is not held twice while the rest
        // of the answer is built.
        outcome.data.reset();
        answer.containers.push_back(std::move(container));
    }
    // Each parameter adds four bytes: a response with one, as for kGetPartialObject, is 16 bytes
    // long.
    Bytes response = Container(kResponse, outcome.response, request.transactionId, 4 * outcome.params.size());
    for (size_t i = 0; i < outcome.params.size(); ++i)
        uint32_to_bytes(outcome.params[i], response.data() + kHeaderSize + 4 * i);
    answer.containers.push_back(std::move(response));
    if (mDoubleAnswers > 0) {
        --mDoubleAnswers;
        // The count is fixed before the loop, which makes the vector grow. Data and response
        // become data, response, data, response.
        const size_t once = answer.containers.size();
        for (size_t i = 0; i < once; ++i) answer.containers.push_back(answer.containers[i]);
    }
    // The delay is only handed over with the answer; nothing sleeps here, where mMutex is held.
    if (!mDelays.empty()) {
        answer.delay = mDelays.front();
        mDelays.pop_front();
    }
    return answer;
}

// Decides the response in a fixed order: is the operation listed, is a session open, does a vendor
// handler take it, and last the standard operations. Data left unset means no data container is
// sent, whereas empty data still sends one.
Camera::Outcome Camera::Execute(const Pending &request, const Bytes *data) {
    // A parameter the host left out reads as 0, so short commands need no checks of their own
    // below.
    auto param = [&](size_t index) { return index < request.params.size() ? request.params[index] : 0u; };
    uint16_t code = request.code;
    if (!Supports(code)) return {kOperationNotSupported, {}, {}};
    if (code != kGetDeviceInfo && code != kOpenSession && !mSessionOpen) return {kSessionNotOpen, {}, {}};
    if (mProfile.eos)
        if (std::optional<Outcome> outcome = EosExecute(request, data)) return std::move(*outcome);
    // Like the EOS handler before it, this returns nothing for codes it leaves alone. Both run
    // ahead of the switch and so can take over a standard operation as well.
    if (std::optional<Outcome> nikon = NikonOperation(request, data)) return *nikon;

    switch (code) {
    case kGetDeviceInfo: return {kOk, {}, DeviceInfo()};
    case kOpenSession:
        // Id 0 is refused because mSessionId uses 0 for no session.
        if (param(0) == 0) return {kInvalidParameter, {}, {}};
        if (mSessionOpen) return {kSessionAlreadyOpen, {mSessionId}, {}};
        mSessionOpen = true;
        mSessionId = param(0);
        // A new session starts with no records from the previous one.
        mEosEverythingOwed = mProfile.eos;
        mEosRecords.clear();
        return {kOk, {}, {}};
    case kCloseSession:
        mSessionOpen = false;
        mSessionId = 0;
        return {kOk, {}, {}};
    case kGetStorageIDs: {
        std::vector<uint32_t> ids;
        for (const Storage &storage : mStorages) ids.push_back(storage.id);
        Writer writer;
        writer.Array32(ids);
        return {kOk, {}, writer.Take()};
    }
    case kGetStorageInfo: {
        const Storage *storage = FindStorageLocked(param(0));
        if (storage == nullptr) return {kInvalidStorageId, {}, {}};
        return {kOk, {}, StorageInfo(*storage)};
    }
    case kGetNumObjects: return ObjectQuery(request, false);
    case kGetObjectHandles: return ObjectQuery(request, true);
    case kGetObjectInfo:
    case kGetObject:
    case kGetThumb: {
        // The three operations share the lookup, so an unknown handle gets the same response from
        // each of them.
        const Object *object = FindLocked(param(0));
        if (object == nullptr) return {kInvalidObjectHandle, {}, {}};
        if (code == kGetObjectInfo) return {kOk, {}, ObjectInfo(*object)};
        if (code == kGetObject) return {kOk, {}, ContentLocked(*object)};
        Bytes thumbnail = ThumbnailLocked(*object);
        if (thumbnail.empty()) return {kNoThumbnailPresent, {}, {}};
        return {kOk, {}, std::move(thumbnail)};
    }
    case kGetPartialObject: {
        // Part of an object: from the offset, at most the count asked for;
        // the response's parameter is the number of bytes sent.
        const Object *object = FindLocked(param(0));
        if (object == nullptr) return {kInvalidObjectHandle, {}, {}};
        const uint64_t offset = param(1);
        // An offset equal to the size is allowed and gives zero bytes. The check also keeps the
        // subtraction on the next line from wrapping.
        if (offset > object->size) return {kInvalidParameter, {}, {}};
        // With size 1000, offset 900 and 512 bytes asked for, 100 are sent.
        const uint64_t count = std::min<uint64_t>(param(2), object->size - offset);
        // Keeps the content of the last object read in parts, because making it again for every
        // piece would cost the whole object each time. Handle and size identify it, and
        // DeleteObject drops it.
        if (mPartialHandle != object->handle || mPartialContent.size() != object->size) {
            mPartialContent = ContentLocked(*object);
            mPartialHandle = object->handle;
        }
        Bytes part(mPartialContent.begin() + static_cast<std::ptrdiff_t>(offset),
                   mPartialContent.begin() + static_cast<std::ptrdiff_t>(offset + count));
        return {kOk, {static_cast<uint32_t>(count)}, std::move(part)};
    }
    case kDeleteObject: return DeleteObject(param(0));
    case kInitiateCapture: return Capture(request);
    case kEosKeepDeviceOn: return {kOk, {}, {}};
    case kNikonGetEvent: return {kOk, {}, NikonEventData()};
    case kGetDevicePropDesc:
    case kGetDevicePropValue: {
        const Property *property = FindProperty(static_cast<uint16_t>(param(0)));
        if (property == nullptr) return {kDevicePropNotSupported, {}, {}};
        if (code == kGetDevicePropDesc) return {kOk, {}, PropertyDescription(*property)};
        Writer writer;
        writer.Value(property->dataType, property->current);
        return {kOk, {}, writer.Take()};
    }
    case kSetDevicePropValue:
        // Receive holds this command back until its data arrives, so null is not expected here;
        // the check guards the dereference below.
        if (data == nullptr) return {kGeneralError, {}, {}};
        return SetProperty(static_cast<uint16_t>(param(0)), *data);
    default:
        // The live view handler has the last say. A code that is listed in the profile but handled
        // nowhere is still answered as not supported.
        if (std::optional<Outcome> outcome = LiveViewExecute(request)) return std::move(*outcome);
        return {kOperationNotSupported, {}, {}};
    }
}

// One filter serves both the count and the list, so kGetNumObjects and kGetObjectHandles agree for
// the same parameters.
Camera::Outcome Camera::ObjectQuery(const Pending &request, bool handles) {
    auto param = [&](size_t index) { return index < request.params.size() ? request.params[index] : 0u; };
    uint32_t storage = param(0), format = param(1), parent = param(2);
    if (storage != 0xFFFFFFFFu && FindStorageLocked(storage) == nullptr) return {kInvalidStorageId, {}, {}};
    // The card is flat: every object lies in the root, none is a folder.
    if (parent != 0 && parent != 0xFFFFFFFFu)
        return {FindLocked(parent) != nullptr ? kInvalidParentObject : kInvalidObjectHandle, {}, {}};
    std::vector<uint32_t> matching;
    // Format 0 takes every object, 0xFFFFFFFF every image.
    auto formatMatches = [format](const Object &object) {
        if (format == 0) return true;
        if (format == 0xFFFFFFFFu) return HasThumbnail(object.format, object.filename);
        return object.format == format;
    };
    for (const Object &object : mObjects)
        if ((storage == 0xFFFFFFFFu || object.storage == storage) && formatMatches(object))
            matching.push_back(object.handle);
    // The count travels as a response parameter with no data phase, while the handles are sent as
    // data.
    if (!handles) return {kOk, {static_cast<uint32_t>(matching.size())}, {}};
    Writer writer;
    writer.Array32(matching);
    return {kOk, {}, writer.Take()};
}

Camera::Outcome Camera::DeleteObject(uint32_t handle) {
    // The cached content is dropped before anything is deleted, so a partial read cannot draw on
    // an object that has gone.
    mPartialHandle = 0;
    mPartialContent = Bytes{};
    // This handle stands for all objects. Protected ones are skipped, and a single one left over
    // turns the response into kPartialDeletion; on an empty card the result is kOk.
    if (handle == 0xFFFFFFFFu) {
        bool kept = false;
        for (auto it = mObjects.begin(); it != mObjects.end();) {
            if (it->writeProtected) {
                kept = true;
                ++it;
                continue;
            }
            // Raised before the erase, while the handle can still be read through the iterator.
            RaiseLocked(Event{kObjectRemoved, {it->handle}});
            // The erase returns the next element, so the loop must not advance again or it would
            // skip one.
            it = mObjects.erase(it);
        }
        return {kept ? kPartialDeletion : kOk, {}, {}};
    }
    auto it = std::find_if(mObjects.begin(), mObjects.end(), [&](const Object &o) { return o.handle == handle; });
    if (it == mObjects.end()) return {kInvalidObjectHandle, {}, {}};
    if (it->writeProtected) return {kObjectWriteProtected, {}, {}};
    mObjects.erase(it);
    RaiseLocked(Event{kObjectRemoved, {handle}});
    return {kOk, {}, {}};
}

Camera::Outcome Camera::Capture(const Pending &request) {
    uint32_t storage = request.params.size() > 0 ? request.params[0] : 0;
    uint32_t format = request.params.size() > 1 ? request.params[1] : 0;
    if (storage != 0 && FindStorageLocked(storage) == nullptr) return {kInvalidStorageId, {}, {}};
    // The comparison uses all 32 bits of the parameter, so the cast to 16 bits below only sees
    // values that are in the profile's list.
    if (format != 0 && std::find(mProfile.captureFormats.begin(), mProfile.captureFormats.end(), format) ==
                           mProfile.captureFormats.end())
        return {kInvalidObjectFormatCode, {}, {}};
    // Room is checked before anything changes, so a full card leaves no object, no event and no
    // used-up picture number.
    if (!RoomLocked(storage, mProfile.captureSize)) return {kStoreFull, {}, {}};
    AddCapturedLocked(format != 0 ? static_cast<uint16_t>(format) : kFormatExifJpeg, storage, request.transactionId);
    return {kOk, {}, {}};
}

uint32_t Camera::AddCapturedLocked(uint16_t objectFormat, uint32_t storage, uint32_t transactionId) {
    // The next picture number whose name no object on the card has yet, as
    // a camera numbers its files on past what is there.
    char name[32];
    const char *extension = objectFormat == kFormatCanonCr2 ? "CR2" : objectFormat == kFormatExifJpeg ? "JPG" : "NEF";
    for (int tries = 0; tries < 10000; ++tries) {
        // Up to four characters of the prefix, then four digits that go from 9999 back to 0000.
        // With the prefix "IMG_" and the counter at 6, the next JPEG is IMG_0007.JPG.
        snprintf(name, sizeof name, "%.4s%04u.%s", mProfile.capturePrefix.c_str(), ++mCaptureCount % 10000, extension);
        bool taken = false;
        // The whole name is compared, extension included, so the same number may exist once per
        // file type.
        for (const Object &object : mObjects) taken = taken || object.filename == name;
        if (!taken) break;
    }
    Object object;
    object.filename = name;
    object.format = objectFormat;
    object.generated = true;
    object.size = mProfile.captureSize;
    object.storage = storage;
    uint32_t handle = AddLocked(std::move(object));
    // The object is added first because the event carries its handle. Both events name the
    // transaction that started the capture, and the host gets the new object before the
    // completion.
    RaiseLocked(Event{kObjectAdded, {handle}, transactionId});
    RaiseLocked(Event{kCaptureComplete, {}, transactionId});
    return handle;
}

uint32_t Camera::AddMovieLocked(const char *prefix, uint16_t movieFormat) {
    // The file holds what the body recorded: its bit rate times the time
    // since the recording started, at least one second of it, and at most
    // what a FAT card takes in one file (bodies split longer movies).
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - mMovieStart).count();
    // At 5,000,000 bytes per second, 0.4 seconds counts as one and gives 5,000,000 bytes; 3
    // seconds gives 15,000,000.
    const double recorded = std::max(1.0, seconds) * static_cast<double>(MovieBytesPerSecond());
    const uint64_t size = std::min<uint64_t>({static_cast<uint64_t>(recorded), 0xFFFFFFFFull, FreeLocked(mStorages.front())});
    char name[32];
    for (int tries = 0; tries < 10000; ++tries) {
        snprintf(name, sizeof name, "%s_%04u.MOV", prefix, ++mCaptureCount % 10000);
        bool taken = false;
        for (const Object &object : mObjects) taken = taken || object.filename == name;
        if (!taken) break;
    }
    // The storage stays 0, so AddLocked puts the movie on the first card, the one whose free space
    // limited the size above. No event is raised here, unlike in AddCapturedLocked; that is left
    // to the caller.
    Object movie;
    movie.filename = name;
    movie.format = movieFormat;
    movie.generated = true;
    movie.size = size;
    return AddLocked(std::move(movie));
}

// A profile without a bit rate records one picture's size per second.
uint64_t Camera::MovieBytesPerSecond() const {
    return mProfile.movieBytesPerSecond != 0 ? mProfile.movieBytesPerSecond : mProfile.captureSize;
}

// Asks for one second of recording, the least that AddMovieLocked writes when there is room.
bool Camera::MovieRoomLocked() const { return RoomLocked(0, MovieBytesPerSecond()); }

Camera::Outcome Camera::SetProperty(uint16_t code, const Bytes &data) {
    Property *property = FindProperty(code);
    if (property == nullptr) return {kDevicePropNotSupported, {}, {}};
    // Checked before the data is parsed, so a read-only property answers kAccessDenied even when
    // the value is malformed.
    if (!property->writable || NikonRefusesSet(code)) return {kAccessDenied, {}, {}};

    PropertyValue value;
    if (property->dataType == kString) {
        size_t consumed = 0;
        // The string has to fill the payload exactly; bytes left over after it make the data
        // invalid.
        if (!ReadString(data, 0, &value.text, &consumed) || consumed != data.size())
            return {kInvalidDevicePropFormat, {}, {}};
    } else {
        size_t size = IntegerSize(property->dataType);
        if (size == 0 || data.size() != size) return {kInvalidDevicePropFormat, {}, {}};
        uint64_t raw = 0;
        // The first byte is the lowest: 2C 01 gives 0x012C, which is 300. IntegerValue then
        // applies the sign of the type.
        for (size_t i = 0; i < size; ++i) raw |= static_cast<uint64_t>(data[i]) << (8 * i);
        value.number = IntegerValue(property->dataType, raw);
    }

    if (!Allowed(*property, value)) return {kInvalidDevicePropValue, {}, {}};
    property->current = value;
    // Raised after every accepted set, even when the new value equals the old one.
    RaiseLocked(Event{kDevicePropChanged, {code}});
    return {kOk, {}, {}};
}

// Changes a property from the camera's side, as turning a dial does, so the writable flag is not
// consulted. Returns false, with nothing changed, for an unknown property or a value that is not
// allowed.
bool Camera::Dial(uint16_t propertyCode, const PropertyValue &value) {
    std::lock_guard lock(mMutex);
    Property *property = FindProperty(propertyCode);
    const bool eos = property == nullptr && mProfile.eos;
    if (eos) property = FindEosProperty(propertyCode);
    if (property == nullptr) return false;
    PropertyValue wanted = value;
    // Brings the value into the form SetProperty stores, so comparisons with the allowed values
    // work: the number is cut to the type's width and the part that does not apply is cleared. For
    // kInt16, 65535 becomes -1.
    if (property->dataType == kString)
        wanted.number = 0;
    else
        wanted = PropertyValue{IntegerValue(property->dataType, static_cast<uint64_t>(value.number)), {}};
    // A body's own read-only properties (an EOS mode dial) take any value
    // the dial turns to.
    if (!(eos && property->values.empty()) && !Allowed(*property, wanted)) return false;
    property->current = wanted;
    if (eos) {
        // An EOS body reports it in its event data only.
        EosQueueValue(*property);
        return true;
    }
    // The change goes to the host on the interrupt endpoint, which a body
    // has when it reports events at all (and into Nikon's event queue).
    if (!mProfile.events.empty()) RaiseLocked(Event{kDevicePropChanged, {propertyCode}});
    return true;
}

// The dataset has no field tags, so the host finds each field by its position, and the order of
// these writes must stay as it is.
Bytes Camera::DeviceInfo() const {
    Writer writer;
    writer.U16(mProfile.standardVersion);
    writer.U32(mProfile.vendorExtensionId);
    writer.U16(mProfile.vendorExtensionVersion);
    writer.String(mProfile.vendorExtensionDesc);
    writer.U16(mProfile.functionalMode);
    writer.Array16(mProfile.operations);
    writer.Array16(mProfile.events);
    const bool vendorCodesApart = std::find(mProfile.operations.begin(), mProfile.operations.end(),
                                            kGetVendorPropCodesOperation) != mProfile.operations.end();
    std::vector<uint16_t> properties;
    for (const Property &property : mProperties)
        if (!vendorCodesApart || property.code < kFirstVendorProperty || IsMtpDeviceProperty(property.code))
            properties.push_back(property.code);
    writer.Array16(properties);
    writer.Array16(mProfile.captureFormats);
    writer.Array16(mProfile.imageFormats);
    writer.String(mProfile.manufacturer);
    writer.String(mProfile.model);
    writer.String(mProfile.deviceVersion);
    writer.String(mProfile.serialNumber);
    return writer.Take();
}

uint64_t Camera::FreeLocked(const Storage &storage) const {
    uint64_t used = 0;
    for (const Object &object : mObjects)
        if (object.storage == storage.id) used += object.size;
    // AddObject makes no check for room, so the objects can add up to more than the capacity;
    // without the comparison the unsigned subtraction would wrap to a huge value.
    return used < storage.capacity ? storage.capacity - used : 0;
}

bool Camera::RoomLocked(uint32_t storage, uint64_t size) const {
    // Zero or an unknown id means the first card, the same choice AddLocked makes, so the card
    // that is measured is the one that gets the file.
    const Storage *card = storage != 0 ? FindStorageLocked(storage) : nullptr;
    if (card == nullptr) card = &mStorages.front();
    return FreeLocked(*card) >= size;
}

Bytes Camera::StorageInfo(const Storage &storage) const {
    uint64_t free = FreeLocked(storage);
    // How many more pictures fit: 1,000,000,000 free bytes at 25,000,000 each give 40. A capture
    // size of 0 would divide by zero and reports 0 instead.
    uint64_t images = mProfile.captureSize != 0 ? free / mProfile.captureSize : 0;
    Writer writer;
    writer.U16(0x0004);  // removable RAM
    writer.U16(0x0003);  // DCF
    writer.U16(0x0000);  // read-write
    writer.U64(storage.capacity);
    writer.U64(free);
    writer.U32(static_cast<uint32_t>(std::min<uint64_t>(images, 0xFFFFFFFFu)));
    writer.String(storage.description);
    writer.String(storage.volumeLabel);
    return writer.Take();
}

Bytes Camera::ObjectInfo(const Object &object) const {
    bool thumbnail = HasThumbnail(object.format, object.filename);
    bool image = thumbnail;
    Writer writer;
    writer.U32(object.storage);
    writer.U16(object.format);
    writer.U16(object.writeProtected ? 0x0001 : 0x0000);
    // The field has 32 bits, so an object of 4 GiB or more is reported as 0xFFFFFFFF and not as
    // its size modulo 2^32.
    writer.U32(static_cast<uint32_t>(std::min<uint64_t>(object.size, 0xFFFFFFFFu)));
    writer.U16(thumbnail ? kFormatExifJpeg : 0);
    // Builds the thumbnail just to measure it, so the length matches what kGetThumb sends.
    writer.U32(thumbnail ? static_cast<uint32_t>(ThumbnailLocked(object).size()) : 0);
    writer.U32(thumbnail ? kThumbnailWidth : 0);
    writer.U32(thumbnail ? kThumbnailHeight : 0);
    // A generated picture says the pixel size its JPEG has.
    uint16_t pictureWidth = 0, pictureHeight = 0;
    if (!object.generated || object.format != kFormatExifJpeg ||
        !PictureDimensions(object.size, &pictureWidth, &pictureHeight)) {
        // Files with content of their own are not parsed for their dimensions; they, other formats
        // and pictures for which PictureDimensions gives no size get these fixed values.
        pictureWidth = static_cast<uint16_t>(kImageWidth);
        pictureHeight = static_cast<uint16_t>(kImageHeight);
    }
    writer.U32(image ? pictureWidth : 0);
    writer.U32(image ? pictureHeight : 0);
    writer.U32(image ? 24 : 0);
    writer.U32(0);       // parent: the root
    writer.U16(0);       // not an association
    writer.U32(0);
    writer.U32(0);       // sequence number
    writer.String(object.filename);
    writer.String(kCaptureDate);
    writer.String(kCaptureDate);
    writer.String("");
    return writer.Take();
}

Bytes Camera::PropertyDescription(const Property &property) const {
    Writer writer;
    writer.U16(property.code);
    writer.U16(property.dataType);
    writer.U8(property.writable ? 1 : 0);
    writer.Value(property.dataType, property.factoryDefault);
    writer.Value(property.dataType, property.current);
    // This byte tells the host what follows, so the Form enumerators have to keep the numbers PTP
    // gives them. Any form other than the two below ends the dataset here.
    writer.U8(static_cast<uint8_t>(property.form));
    if (property.form == Property::Form::Range) {
        writer.Value(property.dataType, PropertyValue{property.minimum, {}});
        writer.Value(property.dataType, PropertyValue{property.maximum, {}});
        writer.Value(property.dataType, PropertyValue{property.step, {}});
    } else if (property.form == Property::Form::Enumeration) {
        // The count has 16 bits here, not the 32 of a PTP array, so Array16 and Array32 cannot be
        // used for the list.
        writer.U16(static_cast<uint16_t>(property.values.size()));
        for (const PropertyValue &value : property.values) writer.Value(property.dataType, value);
    }
    return writer.Take();
}

}  // namespace emu
