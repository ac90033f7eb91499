// Canon EOS driver: the event stream (vendor operation 0x9116) and the
// property records built from it, the image-format packing, the change
// check and the exposure-mode update of Aperture and Shutter Speed.
//
// An EOS body does not describe its properties with standard PTP
// descriptions: every property's allowed list (record 0xC18A) and current
// value (record 0xC189) arrive in its event data, the first poll of a
// session bringing all of them at once (several kilobytes), later polls the
// changes. Every record's size and counts are checked against the bytes
// really present before anything in it is read.

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "camera/eos/EosInternal.h"
#include "camera/generic/GenericInternal.h"
#include "quorvex/PtpEosInterface.h"
#include "quorvex/PtpGenericInterface.h"
#include "transport/ByteOrder.h"
#include "transport/Ptp.h"

namespace {

constexpr uint16_t kOpEosGetEvent = 0x9116;
constexpr uint16_t kOpEosSetEventMode = 0x9115;

constexpr uint32_t kRecordObjectAdded = 0xC181;
// Newer bodies announce a picture with this record instead: the handle in
// the same place, a 64-bit size further on (not read).
constexpr uint32_t kRecordObjectAdded64 = 0xC1A7;
// The record {8, 0} ends the data; bodies may send bytes after it.
constexpr uint32_t kRecordTerminator = 0;
constexpr uint32_t kRecordObjectRemoved = 0xC182;
constexpr uint32_t kRecordPropertyValue = 0xC189;
constexpr uint32_t kRecordAllowedValues = 0xC18A;
constexpr uint32_t kRecordCaptureComplete = 0xC18B;

constexpr uint32_t kRecordHead = 8;       // size and type
constexpr uint32_t kValueHead = 12;       // + property code
constexpr uint32_t kAllowedHead = 20;     // + form word, count
// The form words a body gives a property it lets no host change.
constexpr uint32_t kFormReadOnly = 1;
constexpr uint32_t kFormReadOnlyEmpty = 7;
constexpr uint32_t kParameterRecord = 12; // head + one word

constexpr uint32_t kAperture = 0xD101;
constexpr uint32_t kShutterSpeed = 0xD102;
constexpr uint32_t kFocusMode = 0xD108;
constexpr uint32_t kImageFormat = 0xD120;

constexpr size_t kMaxPending = 768;
constexpr int kCheckAttempts = 5;
constexpr useconds_t kCheckPauseMicroseconds = 100000;

constexpr const char *kAutoAperture = "Auto Aperture";
constexpr const char *kAutoShutter = "Auto Shutter";

constexpr uint32_t kOneBlockFormat = 20;
constexpr uint32_t kTwoBlockFormat = 36;

// A value waiting for its property's record (its 0xC18A list may come later
// in the same data). bytes points into the event data, or at packed.
struct Pending {
    uint32_t code;
    const uint8_t *bytes;
    uint8_t packed[4];
    uint32_t length;
};

struct TypeRange {
    uint16_t first, last;
    uint32_t type;
};

constexpr TypeRange kEosTypes[] = {
    {0xD104, 0xD104, PTP_TYPE_INT8},
    {0xD107, 0xD107, PTP_TYPE_UINT8},  {0xD109, 0xD109, PTP_TYPE_UINT8},  {0xD110, 0xD110, PTP_TYPE_UINT8},
    {0xD130, 0xD133, PTP_TYPE_UINT8},  {0xD140, 0xD145, PTP_TYPE_UINT8},  {0xD150, 0xD155, PTP_TYPE_UINT8},
    {0xD160, 0xD162, PTP_TYPE_UINT8},  {0xD170, 0xD172, PTP_TYPE_UINT8},  {0xD179, 0xD179, PTP_TYPE_UINT8},
    {0xD17F, 0xD192, PTP_TYPE_UINT8},  {0xD1A1, 0xD1A2, PTP_TYPE_UINT8},  {0xD1A4, 0xD1A7, PTP_TYPE_UINT8},
    {0xD1AD, 0xD1AD, PTP_TYPE_UINT8},  {0xD1D5, 0xD1D7, PTP_TYPE_UINT8},  {0xD1DA, 0xD1DB, PTP_TYPE_UINT8},
    {0xD10B, 0xD10C, PTP_TYPE_INT16},
    {0xD101, 0xD103, PTP_TYPE_UINT16}, {0xD105, 0xD106, PTP_TYPE_UINT16}, {0xD108, 0xD108, PTP_TYPE_UINT16},
    {0xD10F, 0xD10F, PTP_TYPE_UINT16}, {0xD111, 0xD112, PTP_TYPE_UINT16}, {0xD119, 0xD11A, PTP_TYPE_UINT16},
    {0xD11D, 0xD11D, PTP_TYPE_UINT16}, {0xD138, 0xD138, PTP_TYPE_UINT16}, {0xD1A9, 0xD1A9, PTP_TYPE_UINT16},
    {0xD1B0, 0xD1B1, PTP_TYPE_UINT16}, {0xD1D2, 0xD1D3, PTP_TYPE_UINT16}, {0xD1D9, 0xD1D9, PTP_TYPE_UINT16},
    {0xD115, 0xD115, PTP_TYPE_STR},    {0xD1AF, 0xD1AF, PTP_TYPE_STR},    {0xD1D0, 0xD1D1, PTP_TYPE_STR},
    {0xD1D8, 0xD1D8, PTP_TYPE_STR},
};

// A 32-bit word of the wire cut to the type's width, zero-extended: the form
// the property table keeps values in, so that a signed 8- or 16-bit list
// entry (sent sign-extended, -9 as 0xFFFFFFF7) equals the current value
// (0xFFF7) and the set path's list check.
uint32_t AtTypeWidth(uint32_t word, uint32_t type) {
    switch (type) {
    case PTP_TYPE_INT8:
    case PTP_TYPE_UINT8: return word & 0xFFu;
    case PTP_TYPE_INT16:
    case PTP_TYPE_UINT16: return word & 0xFFFFu;
    default: return word;
    }
}

void QueueWithParameter(uint32_t code, uint32_t parameter) {
    PtpEventRecord event;
    memset(&event, 0, sizeof event);
    event.code = code;
    memcpy(event.payload, &parameter, sizeof parameter);
    PushEvent(&event, 0);
}

void QueueObjectAdded(uint32_t handle) {
    PtpEventRecord event;
    memset(&event, 0, sizeof event);
    event.code = PTP_EVENT_OBJECT_ADDED;
    PtpObjectRecord object;
    memset(&object, 0, sizeof object);
    // Queued whatever the fetch returned: the host learns of the object.
    PtpGenericInterface_GetObjectInfo(handle, &object.info);
    object.info.objectHandle = handle;
    memcpy(event.payload, &object, sizeof object);
    PushEvent(&event, 0);
}

// After a value was stored: the exposure mode recomputes Aperture's and
// Shutter Speed's flags, and so does a new Aperture value (its text).
void AfterValueStored(PtpProperty *record) {
    if (record->code == Eos_AutoExposureModeCode())
        PtpEosInterface_AutoExposureModeUpdate(record);
    else if (record->code == kAperture)
        PtpEosInterface_AutoExposureModeUpdate(Eos_AutoExposureModeRecord());
    Eos_QueuePropertyChanged(record, 0);
}

// 0xC189: the value is stored now or kept for the retry pass (dropped with
// a message when 768 are pending already).
void PropertyValueRecord(const uint8_t *record, uint32_t size, Pending *pending, size_t *pendingCount) {
    if (size < kValueHead) return;  // no room for the code
    Pending entry;
    entry.code = bytes_to_uint32(record + 8);
    entry.bytes = record + kValueHead;
    entry.length = size - kValueHead;
    if (Eos_IsImageFormatCode(entry.code)) {
        uint32_t packed = 0;
        if (PtpEosInterface_PackImageFormat(entry.bytes, entry.length, &packed) < 0) return;
        uint32_to_bytes(packed, entry.packed);
        entry.bytes = nullptr;
        entry.length = 4;
    } else if (entry.length > 4 && PropertyTypeForEosProperty(entry.code) != PTP_TYPE_STR) {
        // A structure (a picture style's parameters, the time zone): its
        // first word is its size, not a value, and nothing here decodes it.
        return;
    }
    const uint8_t *bytes = entry.bytes != nullptr ? entry.bytes : entry.packed;
    PropertyTableLock table;  // the value and the flags that follow from it change together
    if (PtpEosInterface_PopulatePropertyFromPropertyValueBuffer(entry.code, bytes, entry.length) >= 0) {
        PtpProperty *property = PtpGenericInterface_GetEditableProperty(entry.code);
        if (property != nullptr) AfterValueStored(property);
        return;
    }
    if (*pendingCount >= kMaxPending) {
        printf("TOO MANY PROPERTIES: %d\n", static_cast<int>(*pendingCount));
        return;
    }
    pending[(*pendingCount)++] = entry;
}

// 0xC18A: the property's record is created or rebuilt with its list. -1 when
// memory runs out, else 0.
int AllowedValuesRecord(const uint8_t *record, uint32_t size) {
    if (size < kAllowedHead) return 0;
    const uint32_t code = bytes_to_uint32(record + 8);
    // The record is rebuilt whole before a reader sees it again.
    PropertyTableLock table;
    PtpProperty *property = PtpGenericInterface_GetEditableProperty(code);
    if (property == nullptr) {
        // A full table (300 records) can't take a new property: the record
        // is ignored and the rest of the data is still decoded, so that the
        // known properties and the object events keep arriving.
        property = Generic_AppendProperty(code);
        if (property == nullptr) return 0;
    }
    Generic_ReleaseAllowedValues(property);
    const char *name = PtpGenericInterface_StringForPropertyCode(code);
    if (name == nullptr) return 0;  // unknown to the names table: no list, no event

    uint32_t count = bytes_to_uint32(record + 16) & 0xFFu;
    const uint32_t type = PropertyTypeForEosProperty(code);
    Generic_SetPropertyType(property, type);
    property->name = name;
    property->getSet = code == kFocusMode ? 0 : 1;

    const uint8_t *values = record + kAllowedHead;
    const uint32_t available = size - kAllowedHead;
    const uint32_t form = bytes_to_uint32(record + 12);
    if (type == PTP_TYPE_STR) {
        // The words of a list can't stand for texts: a text property gets no
        // list, and any text may be written unless the body's form word
        // says the property is read-only (the owner, artist and copyright
        // come with an empty list and may be written; the lens name not).
        count = 0;
        property->getSet = form == kFormReadOnly || form == kFormReadOnlyEmpty ? 0 : 1;
    } else if (count == 0) {
        property->getSet = 0;
    } else if (available / 4 < count && code != kImageFormat) {
        count = 0;  // the count promises more words than are present: no list
    } else if (!Eos_IsImageFormatCode(code) && available / 4 > count) {
        // Entries larger than a word are structures (the body's time zones):
        // no list, and no value the table could send back.
        property->getSet = 0;
    } else {
        property->getSet = 1;
        if (!Generic_AllocateAllowedValues(property, static_cast<uint8_t>(count))) return -1;
        uint32_t at = 0;
        uint32_t filled = 0;
        for (; filled < count; ++filled) {
            uint32_t value = 0;
            if (Eos_IsImageFormatCode(code)) {
                const int used = PtpEosInterface_PackImageFormat(values + at, available - at, &value);
                if (used < 0) break;
                at += static_cast<uint32_t>(used);
            } else {
                value = AtTypeWidth(bytes_to_uint32(values + at), type);
                at += 4;
            }
            property->allowedValues[filled].value = value;
            property->allowedValues[filled].text = PtpGenericInterface_StringForPropertyCodeValue(code, value);
        }
        if (filled == 0)
            Generic_ReleaseAllowedValues(property);
        else
            property->allowedCount = static_cast<uint8_t>(filled);
    }
    if (code == Eos_AutoExposureModeCode()) PtpEosInterface_AutoExposureModeUpdate(property);
    Eos_QueuePropertyChanged(property, 0);
    return 0;
}

// The flag and value text of Aperture or Shutter Speed for the mode.
void UpdateExposureRecord(uint32_t code, int enabled, const char *autoText) {
    PropertyTableLock table;
    PtpProperty *record = PtpGenericInterface_GetEditableProperty(code);
    if (record == nullptr) return;
    record->getSet = static_cast<uint8_t>(enabled);
    const char *text = record->valueText;
    if (enabled == 0)
        record->valueText = autoText;
    else if (text != nullptr && strcmp(text, autoText) == 0)
        record->valueText = PtpGenericInterface_StringForPropertyCodeValue(code, record->value);
}

// The records already reported during the decoding of one event data: a
// property whose list and value both arrive (every property, in the first
// data of a session) is reported once. The event points at the record, so
// the host reads its final state either way.
thread_local std::vector<const PtpProperty *> *mReportedInThisData = nullptr;

// A scope inside another (the session start's, around its polls) reports
// into the outer one.
class ReportOnce {
public:
    ReportOnce() : mOuter(mReportedInThisData) {
        if (mOuter == nullptr) mReportedInThisData = &mReported;
    }
    ~ReportOnce() { mReportedInThisData = mOuter; }
    ReportOnce(const ReportOnce &) = delete;
    ReportOnce &operator=(const ReportOnce &) = delete;

private:
    std::vector<const PtpProperty *> mReported;
    std::vector<const PtpProperty *> *mOuter;
};

}  // namespace

void Eos_ReportEachPropertyOnce(void (*work)(void *), void *context) {
    ReportOnce scope;
    work(context);
}

void Eos_QueuePropertyChanged(const PtpProperty *record, uint8_t notify) {
    if (record == nullptr) return;
    if (mReportedInThisData != nullptr && notify == 0) {
        std::vector<const PtpProperty *> &reported = *mReportedInThisData;
        for (const PtpProperty *seen : reported)
            if (seen == record) return;
        reported.push_back(record);
    }
    PtpEventRecord event;
    memset(&event, 0, sizeof event);
    event.code = PTP_EVENT_PROPERTY_CHANGED;
    memcpy(event.payload, &record, sizeof record);
    PushEvent(&event, notify);
}

extern "C" {

uint32_t PropertyTypeForEosProperty(uint32_t code) {
    for (const TypeRange &range : kEosTypes)
        if (code >= range.first && code <= range.last) return range.type;
    return PTP_TYPE_UINT32;
}

int PtpEosInterface_GetEvent(uint8_t **data, uint32_t *length, uint8_t blocking) {
    return PtpGenericInterface_SendCommand(kOpEosGetEvent, nullptr, 0, nullptr, 0, data, length, blocking);
}

int PtpEosInterface_SetExtendedEventInfo(uint32_t value) {
    return PtpGenericInterface_SendCommand(kOpEosSetEventMode, &value, 1, nullptr, 0, nullptr, nullptr, 1);
}

int PtpEosInterface_PackImageFormat(const uint8_t *bytes, uint32_t available, uint32_t *packed) {
    if (bytes == nullptr || packed == nullptr) {
        errno = EINVAL;
        return PTP_ERROR_BAD_ARGUMENT;
    }
    // The count, the first block's size and its three fields must be
    // present before they are read.
    if (available < kOneBlockFormat) return PTP_ERROR_BUFFER_TOO_SMALL;
    const uint32_t count = bytes_to_uint32(bytes);
    const uint64_t blockSize = bytes_to_uint32(bytes + 4);
    if (available < blockSize + 4) return PTP_ERROR_BUFFER_TOO_SMALL;
    if (count != 1 && count != 2) {
        errno = EINVAL;
        return PTP_ERROR_BAD_ARGUMENT;
    }
    if (count == 2 && available < kTwoBlockFormat) return PTP_ERROR_BUFFER_TOO_SMALL;
    uint32_t value = (count << 28) + (bytes_to_uint32(bytes + 8) << 24) + (bytes_to_uint32(bytes + 12) << 18) +
                     (bytes_to_uint32(bytes + 16) << 14);
    if (count == 1) {
        *packed = value;
        return static_cast<int>(kOneBlockFormat);
    }
    value += (bytes_to_uint32(bytes + 24) << 10) + (bytes_to_uint32(bytes + 28) << 4) + bytes_to_uint32(bytes + 32);
    *packed = value;
    return static_cast<int>(kTwoBlockFormat);
}

int PtpEosInterface_PopulatePropertyFromPropertyValueBuffer(uint32_t code, const uint8_t *bytes, uint32_t length) {
    PropertyTableLock table;
    const int index = Generic_PropertyIndex(code);
    if (index < 0) return PTP_ERROR_GENERAL;
    PtpProperty *record = Generic_PropertyAt(static_cast<uint16_t>(index));
    if (record->dataType != PTP_TYPE_STR)
        return PtpGenericInterface_PopulatePropertyFromPropertyValueBuffer(code, bytes, length);
    // A text value is plain bytes, not a PTP string.
    if (bytes == nullptr && length != 0) return PTP_ERROR_GENERAL;
    auto *text = static_cast<char *>(malloc(length + 1u));
    if (text == nullptr) return PTP_ERROR_GENERAL;
    if (length != 0) memcpy(text, bytes, length);
    text[length] = '\0';
    Generic_SetStringValue(record, text);
    return 1;
}

int PtpEosInterface_ParseEventBuffer(const uint8_t *data, uint32_t length) {
    if (data == nullptr || length == 0) {
        errno = EINVAL;
        return PTP_ERROR_BAD_ARGUMENT;
    }
    auto *pending = static_cast<Pending *>(malloc(kMaxPending * sizeof(Pending)));
    if (pending == nullptr) return PTP_ERROR_GENERAL;
    size_t pendingCount = 0;
    ReportOnce reportOnce;

    uint32_t offset = 0;
    while (offset < length) {
        const uint32_t left = length - offset;
        if (left < kRecordHead) {
            free(pending);
            return PTP_ERROR_GENERAL;
        }
        const uint8_t *record = data + offset;
        const uint32_t size = bytes_to_uint32(record);
        const uint32_t type = bytes_to_uint32(record + 4);
        // A record shorter than its own head (or longer than the data) would
        // put the walk out of step with the records; the parse ends there.
        if (size < kRecordHead || size > left) {
            free(pending);
            return PTP_ERROR_GENERAL;
        }
        if (type == kRecordTerminator) break;
        switch (type) {
        case kRecordObjectAdded:
        case kRecordObjectAdded64:
            if (size >= kParameterRecord) QueueObjectAdded(bytes_to_uint32(record + 8));
            break;
        case kRecordObjectRemoved:
            if (size >= kParameterRecord) QueueWithParameter(PTP_EVENT_OBJECT_REMOVED, bytes_to_uint32(record + 8));
            break;
        case kRecordCaptureComplete:
            if (size >= kParameterRecord) QueueWithParameter(PTP_EVENT_CAPTURE_COMPLETE, bytes_to_uint32(record + 8));
            break;
        case kRecordPropertyValue: PropertyValueRecord(record, size, pending, &pendingCount); break;
        case kRecordAllowedValues:
            if (AllowedValuesRecord(record, size) < 0) {
                free(pending);
                return PTP_ERROR_GENERAL;
            }
            break;
        default: break;
        }
        offset += size;
    }

    // Values that came before their lists.
    for (size_t i = 0; i < pendingCount; ++i) {
        const Pending &entry = pending[i];
        const uint8_t *bytes = entry.bytes != nullptr ? entry.bytes : entry.packed;
        PropertyTableLock table;
        if (PtpEosInterface_PopulatePropertyFromPropertyValueBuffer(entry.code, bytes, entry.length) < 0) continue;
        PtpProperty *record = PtpGenericInterface_GetEditableProperty(entry.code);
        if (record != nullptr) Eos_QueuePropertyChanged(record, 0);
    }
    free(pending);
    return 0;
}

void PtpEosInterface_AutoExposureModeUpdate(const PtpProperty *exposureMode) {
    if (exposureMode == nullptr) return;
    PropertyTableLock table;
    const uint32_t mode = exposureMode->value;
    UpdateExposureRecord(kAperture, PtpGenericInterface_ApertureEnabled(mode) != 0 ? 1 : 0, kAutoAperture);
    UpdateExposureRecord(kShutterSpeed, mode == 1 || mode == 3 ? 1 : 0, kAutoShutter);
}

int PtpEosInterface_CheckPropertyChange(uint32_t code, uint32_t value) {
    for (int attempt = 0; attempt < kCheckAttempts; ++attempt) {
        PtpGenericInterface_EventCheck(1);
        PropertyTableLock table;
        const PtpProperty *record = PtpGenericInterface_GetProperty(code);
        if (record != nullptr && record->value == value) return 1;
        usleep(kCheckPauseMicroseconds);
    }
    return 0;
}

}  // extern "C"
