// The property table: the records of the camera's device properties, the
// decoding of PTP property descriptions and values into them, and the
// generic get and set operations with their checks.

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "quorvex/PtpGenericInterface.h"
#include "camera/generic/GenericInternal.h"
#include "transport/ByteOrder.h"

namespace {

constexpr uint16_t kOpGetDevicePropValue = 0x1015;
constexpr int kResponseOk = 0x2001;
constexpr int kResponseDeviceBusy = 0x2019;

// verify: 0 takes a busy answer as success without confirming, 0xFF hands
// back the camera's answer; anything else confirms.
constexpr uint8_t kVerifyNone = 0;
constexpr uint8_t kVerifyRaw = 0xFF;

constexpr uint8_t kFormRange = 1;
constexpr uint8_t kFormEnumeration = 2;

constexpr uint32_t kNikonAutoFocusMode = 0xD161;
constexpr uint32_t kNikonLiveViewFocus = 0xD061;
constexpr uint32_t kEosEvfOutputDevice = 0xD1B0;
constexpr uint32_t kEosAutoExposureBracketing = 0xD1D9;
// Autofocus modes the camera lists but the host can't use: 3 never, 4 only
// in host mode, 2 not on two bodies (model codes 0xC4 and 0xC8).
constexpr uint32_t kAutoFocusNever = 3;
constexpr uint32_t kAutoFocusHostOnly = 4;
constexpr uint32_t kAutoFocusModelLimited = 2;
constexpr uint8_t kModelWithoutAutoFocus2a = 0xC4;
constexpr uint8_t kModelWithoutAutoFocus2b = 0xC8;

// A range with more values than a list can hold (255) gets no list.
constexpr int64_t kMaxListed = 255;

PtpProperty mProperties[PTP_MAX_PROPERTIES];
uint16_t mNumProperties = 0;

// The property-table lock. Never destroyed: a host thread may still read the
// table while the process ends.
std::recursive_mutex &TableMutex() {
    static auto *mutex = new std::recursive_mutex;
    return *mutex;
}

bool IsText(uint32_t type) { return type == PTP_TYPE_STR; }

// Bytes of an integer value of the type; 0 for text and unknown types.
uint32_t IntegerWidth(uint32_t type) {
    switch (type) {
    case PTP_TYPE_INT8:
    case PTP_TYPE_UINT8: return 1;
    case PTP_TYPE_INT16:
    case PTP_TYPE_UINT16: return 2;
    case PTP_TYPE_INT32:
    case PTP_TYPE_UINT32: return 4;
    default: return 0;
    }
}

bool IsSigned(uint32_t type) {
    return type == PTP_TYPE_INT8 || type == PTP_TYPE_INT16 || type == PTP_TYPE_INT32;
}

// The value cut to width bytes (zero-extended).
uint32_t CutToWidth(uint32_t value, uint32_t width) {
    if (width == 1) return value & 0xFFu;
    if (width == 2) return value & 0xFFFFu;
    return value;
}

// A zero-extended value of the type as the number it stands for.
int64_t AsNumber(uint32_t value, uint32_t type) {
    if (!IsSigned(type)) return value;
    switch (IntegerWidth(type)) {
    case 1: return static_cast<int8_t>(value & 0xFFu);
    case 2: return static_cast<int16_t>(value & 0xFFFFu);
    default: return static_cast<int32_t>(value);
    }
}

void FreeText(const char *text) { free(const_cast<char *>(text)); }

void ReleaseRecord(PtpProperty &record) {
    Generic_ReleaseAllowedValues(&record);
    if (IsText(record.dataType)) FreeText(record.valueText);
    memset(&record, 0, sizeof record);
}

// Index of the first allowed entry whose text is text, or -1.
int EntryWithText(const PtpProperty &record, const char *text) {
    if (text == nullptr || record.allowedValues == nullptr) return -1;
    for (uint8_t i = 0; i < record.allowedCount; ++i) {
        const char *entry = record.allowedValues[i].text;
        if (entry != nullptr && strcmp(entry, text) == 0) return i;
    }
    return -1;
}

// Decodes one PTP string at bytes into a new malloc block; nullptr when it
// does not fit in length or memory runs out.
char *DecodeString(const uint8_t *bytes, uint32_t length) {
    if (length < 1) return nullptr;
    const uint8_t count = bytes[0];
    auto *text = static_cast<char *>(malloc(count + 1u));
    if (text == nullptr) return nullptr;
    if (PtpGenericInterface_ParsePtpString(bytes, length, text, count + 1u) < 0) {
        free(text);
        return nullptr;
    }
    text[count] = '\0';
    return text;
}

// Stores a raw value into the record: 0, or -1 with the record unchanged.
int DecodeValue(PtpProperty &record, const uint8_t *bytes, uint32_t length) {
    if (bytes == nullptr) return -1;
    if (IsText(record.dataType)) {
        char *text = DecodeString(bytes, length);
        if (text == nullptr) return -1;
        Generic_SetStringValue(&record, text);
        return 0;
    }
    // Types other than the 8- and 16-bit ones are read as 32 bits.
    uint32_t width = IntegerWidth(record.dataType);
    if (width == 0) width = 4;
    if (length < width) return -1;
    uint32_t value = 0;
    PtpGenericInterface_ReadTypeValue(width == 1 ? PTP_TYPE_UINT8 : width == 2 ? PTP_TYPE_UINT16 : PTP_TYPE_UINT32,
                                      bytes, &value);
    record.value = value;
    record.valueText = PtpGenericInterface_StringForPropertyCodeValue(record.code, value);
    return 0;
}

// The allowed values of a range form: minimum, minimum + step, ... maximum,
// computed in the type's own arithmetic (a signed range may start below
// zero) and held zero-extended. A step of 0 with equal ends is that one
// value; a range that can't be listed (more than 255 values, a step of 0
// between different ends, ends the wrong way round) gets no list, so any
// value is left to the camera.
bool BuildRange(PtpProperty &record, uint32_t minimum, uint32_t maximum, uint32_t step) {
    const uint32_t type = record.dataType;
    const int64_t low = AsNumber(minimum, type), high = AsNumber(maximum, type), stride = AsNumber(step, type);
    int64_t count = 0;
    if (stride == 0)
        count = low == high ? 1 : 0;
    else if (stride > 0 && high >= low)
        count = (high - low) / stride + 1;
    if (count == 0 || count > kMaxListed) return true;
    if (!Generic_AllocateAllowedValues(&record, static_cast<uint8_t>(count))) return false;
    const uint32_t width = IntegerWidth(type);
    for (int64_t k = 0; k < count; ++k) {
        const uint32_t value = CutToWidth(static_cast<uint32_t>(low + stride * k), width);
        record.allowedValues[k].value = value;
        record.allowedValues[k].text = PtpGenericInterface_StringForPropertyCodeValue(record.code, value);
    }
    return true;
}

// The allowed values of an enumeration form starting at data[0] with its
// count. false when the data ends before the count says (the record then has
// no list) or memory runs out.
bool BuildEnumeration(PtpProperty &record, const uint8_t *data, uint32_t length, uint32_t size) {
    if (length < 2) return false;
    const uint16_t count = bytes_to_uint16(data);
    uint32_t at = 2;
    // More values than a list holds: no list rather than a cut-off one that
    // would refuse values the camera takes.
    if (count == 0 || count > kMaxListed) return true;
    if (!Generic_AllocateAllowedValues(&record, static_cast<uint8_t>(count))) return false;
    const bool text = IsText(record.dataType);
    for (uint16_t i = 0; i < count; ++i) {
        PtpAllowedValue &entry = record.allowedValues[i];
        if (text) {
            if (at >= length) break;
            const uint32_t used = 2u * data[at] + 1;
            char *copy = DecodeString(data + at, length - at);
            if (copy == nullptr) break;
            entry.text = copy;
            entry.value = i;
            at += used;
        } else {
            if (length - at < size) break;
            uint32_t value = 0;
            PtpGenericInterface_ReadTypeValue(record.dataType, data + at, &value);
            entry.value = value;
            entry.text = PtpGenericInterface_StringForPropertyCodeValue(record.code, value);
            at += size;
        }
        if (i + 1 == count) {
            // Complete: a text property's value is the index of its text.
            if (text) {
                const int index = EntryWithText(record, record.valueText);
                record.value = index >= 0 ? static_cast<uint32_t>(index) : PTP_STRING_NOT_LISTED;
            }
            return true;
        }
    }
    Generic_ReleaseAllowedValues(&record);
    return false;
}

int MakerIsHostMode() {
    const MakerDriver *driver = MakerDriverFor(PtpGenericInterface_CameraManufacturer());
    return driver != nullptr && driver->isHostMode != nullptr ? driver->isHostMode() : 0;
}

// The autofocus modes of property 0xD161 that the host can't choose are
// taken off its list (order kept); in mode 3 it can't be changed at all.
void FilterAutoFocusModes(PtpProperty &record) {
    const bool hostMode = MakerIsHostMode() != 0;
    const uint8_t model = PtpGenericInterface_CameraModel();
    const bool limitedModel = model == kModelWithoutAutoFocus2a || model == kModelWithoutAutoFocus2b;
    uint8_t kept = 0;
    for (uint8_t i = 0; i < record.allowedCount; ++i) {
        const PtpAllowedValue entry = record.allowedValues[i];
        const bool drop = entry.value == kAutoFocusNever || (entry.value == kAutoFocusHostOnly && !hostMode) ||
                          (entry.value == kAutoFocusModelLimited && limitedModel);
        if (!drop) record.allowedValues[kept++] = entry;
    }
    record.allowedCount = kept;
    if (kept == 0) Generic_ReleaseAllowedValues(&record);
    if (record.value == kAutoFocusNever) record.getSet = 0;
}

}  // namespace

// --- Table access for the library's drivers -------------------------------------

void Generic_LockPropertyTable() { TableMutex().lock(); }
void Generic_UnlockPropertyTable() { TableMutex().unlock(); }

uint16_t Generic_PropertyCount() { return mNumProperties; }

uint32_t Generic_WireWord(uint32_t code, uint32_t value) {
    const PtpProperty *record = PtpGenericInterface_GetProperty(code);
    if (record == nullptr) return value;
    const uint32_t type = record->dataType;
    if (!IsSigned(type) || IntegerWidth(type) > 2) return value;
    return static_cast<uint32_t>(static_cast<int32_t>(AsNumber(value, type)));
}

PtpProperty *Generic_PropertyAt(uint16_t index) { return index < mNumProperties ? &mProperties[index] : nullptr; }

int Generic_PropertyIndex(uint32_t code) {
    for (uint16_t i = 0; i < mNumProperties; ++i)
        if (mProperties[i].code == code) return i;
    return -1;
}

PtpProperty *Generic_AppendProperty(uint32_t code) {
    PropertyTableLock table;
    if (mNumProperties >= PTP_MAX_PROPERTIES || Generic_PropertyIndex(code) >= 0) return nullptr;
    PtpProperty &record = mProperties[mNumProperties];
    ReleaseRecord(record);
    record.code = code;
    ++mNumProperties;
    return &record;
}

void Generic_RemoveLastProperty() {
    PropertyTableLock table;
    if (mNumProperties == 0) return;
    --mNumProperties;
    ReleaseRecord(mProperties[mNumProperties]);
}

void Generic_ClearProperties() {
    PropertyTableLock table;
    while (mNumProperties > 0) Generic_RemoveLastProperty();
}

void Generic_ReleaseAllowedValues(PtpProperty *record) {
    PropertyTableLock table;
    if (record == nullptr) return;
    PtpAllowedValue *list = record->allowedValues;
    const uint8_t count = record->allowedCount;
    record->allowedValues = nullptr;
    record->allowedCount = 0;
    if (list == nullptr) return;
    if (IsText(record->dataType))
        for (uint8_t i = 0; i < count; ++i) FreeText(list[i].text);
    free(list);
}

bool Generic_AllocateAllowedValues(PtpProperty *record, uint8_t count) {
    PropertyTableLock table;
    if (record == nullptr) return false;
    Generic_ReleaseAllowedValues(record);
    if (count == 0) return true;
    auto *list = static_cast<PtpAllowedValue *>(calloc(count, sizeof(PtpAllowedValue)));
    if (list == nullptr) return false;
    record->allowedValues = list;
    record->allowedCount = count;
    return true;
}

void Generic_SetPropertyType(PtpProperty *record, uint32_t type) {
    PropertyTableLock table;
    if (record == nullptr || record->dataType == type) return;
    // Who owns the texts depends on the type: release them under the old one
    // (a text property owns its value text, others point into the
    // vocabulary).
    Generic_ReleaseAllowedValues(record);
    if (IsText(record->dataType)) FreeText(record->valueText);
    record->valueText = nullptr;
    record->value = 0;
    record->dataType = type;
    // A text property's value is an index into its list, which it has not.
    if (IsText(type)) record->value = PTP_STRING_NOT_LISTED;
}

void Generic_SetStringValue(PtpProperty *record, char *text) {
    PropertyTableLock table;
    if (record == nullptr) {
        free(text);
        return;
    }
    Generic_SetPropertyType(record, PTP_TYPE_STR);
    FreeText(record->valueText);
    record->valueText = text;
    const int index = EntryWithText(*record, text);
    record->value = index >= 0 ? static_cast<uint32_t>(index) : PTP_STRING_NOT_LISTED;
}

// A standard DevicePropDesc: code (2), data type (2), get/set (1), factory
// default, current value, form flag (1), form data.
int Generic_DecodePropertyDescription(PtpProperty *record, const uint8_t *description, uint32_t length) {
    PropertyTableLock table;
    if (record == nullptr || description == nullptr) return -1;
    Generic_ReleaseAllowedValues(record);
    if (length < 5) return -1;
    const uint32_t type = bytes_to_uint16(description + 2);
    uint32_t size = IntegerWidth(type);
    if (IsText(type)) {
        if (length < 6) return -1;
        size = 2u * description[5] + 1;
    }
    Generic_SetPropertyType(record, type);
    if (size == 0) return -1;
    record->getSet = description[4];
    record->name = PtpGenericInterface_StringForPropertyCode(record->code);

    uint32_t at = 5 + size;  // past the factory default
    if (at > length || DecodeValue(*record, description + at, length - at) < 0) return -1;
    at += IsText(type) ? 2u * description[at] + 1 : size;
    if (at >= length) return -1;  // no form flag
    const uint8_t form = description[at++];
    if (IsText(type) && form != kFormEnumeration) return 1;

    if (form == kFormRange) {
        if (length - at < 3 * size) return -1;
        uint32_t minimum = 0, maximum = 0, step = 0;
        PtpGenericInterface_ReadTypeValue(type, description + at, &minimum);
        PtpGenericInterface_ReadTypeValue(type, description + at + size, &maximum);
        PtpGenericInterface_ReadTypeValue(type, description + at + 2 * size, &step);
        if (!BuildRange(*record, minimum, maximum, step)) return -1;
    } else if (form == kFormEnumeration) {
        if (!BuildEnumeration(*record, description + at, length - at, size)) return -1;
    } else {
        return -1;  // a property without a range or an enumeration
    }

    // (The autofocus modes are numbers; a text list's values are its indexes.)
    if (record->code == kNikonAutoFocusMode && !IsText(type)) FilterAutoFocusModes(*record);
    if (record->code == kNikonLiveViewFocus) record->getSet = 0;
    return 1;
}

extern "C" {

const PtpProperty *PtpGenericInterface_GetProperty(uint32_t code) { return PtpGenericInterface_GetEditableProperty(code); }

PtpProperty *PtpGenericInterface_GetEditableProperty(uint32_t code) {
    const int index = Generic_PropertyIndex(code);
    return index >= 0 ? &mProperties[index] : nullptr;
}

int PtpGenericInterface_IsPropertySupported(uint32_t code) { return Generic_PropertyIndex(code) >= 0 ? 1 : 0; }

uint32_t PtpGenericInterface_NumBytesForProperty(const PtpProperty *record) {
    if (record == nullptr) return 0;
    if (IsText(record->dataType)) return record->valueText != nullptr ? static_cast<uint32_t>(strlen(record->valueText)) : 0;
    return IntegerWidth(record->dataType);
}

void PtpGenericInterface_ReadTypeValue(uint32_t type, const uint8_t *bytes, uint32_t *value) {
    if (bytes == nullptr || value == nullptr) return;
    switch (IntegerWidth(type)) {
    case 1: *value = bytes[0]; break;
    case 2: *value = bytes_to_uint16(bytes); break;
    case 4: *value = bytes_to_uint32(bytes); break;
    default: break;
    }
}

int PtpGenericInterface_PopulatePropertyFromPropertyValueBuffer(uint32_t code, const uint8_t *bytes, uint32_t length) {
    PropertyTableLock table;
    const int index = Generic_PropertyIndex(code);
    if (index < 0) return -1;
    return DecodeValue(mProperties[index], bytes, length) < 0 ? -1 : index;
}

int PtpGenericInterface_PopulatePropertyDescription(PtpProperty *record) {
    if (record == nullptr) return -1;
    uint8_t *description = nullptr;
    uint32_t length = 0;
    const int result = PtpGenericInterface_GetPropertyDescription(static_cast<uint16_t>(record->code), &description,
                                                                  &length);
    if (result != kResponseOk || description == nullptr) {
        free(description);
        return -1;
    }
    const int decoded = Generic_DecodePropertyDescription(record, description, length);
    free(description);
    return decoded;
}

int PtpGenericInterface_IsPropertyChangeSupported(uint32_t code, uint32_t value) {
    PropertyTableLock table;
    if (PtpGenericInterface_CameraManufacturer() == PTP_MAKER_CANON && code == kEosEvfOutputDevice) return 1;
    const PtpProperty *record = PtpGenericInterface_GetProperty(code);
    if (record == nullptr) return -1;
    const uint32_t width = IntegerWidth(record->dataType);
    const uint32_t cut = CutToWidth(value, width);
    if (record->allowedCount == 0 || record->allowedValues == nullptr) return 1;
    for (uint8_t i = 0; i < record->allowedCount; ++i)
        if (record->allowedValues[i].value == cut) return 1;
    return -1;
}

int PtpGenericInterface_GetPropertyValue(uint32_t code, uint8_t **outData, uint32_t *outLength) {
    if (outData == nullptr || outLength == nullptr) {
        errno = EINVAL;
        return PTP_ERROR_BAD_ARGUMENT;
    }
    if (Generic_PropertyIndex(code) < 0) return PTP_ERROR_GENERAL;
    const uint16_t maker = PtpGenericInterface_CameraManufacturer();
    if (maker == PTP_MAKER_CANON) {
        const MakerDriver *driver = MakerDriverFor(maker);
        if (driver == nullptr || driver->getPropertyValue == nullptr) return PTP_ERROR_GENERAL;
        return driver->getPropertyValue(code, outData, outLength);
    }
    return PtpGenericInterface_SendCommand(kOpGetDevicePropValue, &code, 1, nullptr, 0, outData, outLength, 1);
}

}  // extern "C"

namespace {

// hostWrite: the host's own write, refused for a property the camera lists
// as read-only, whatever the value (a read-only record often has no list
// at all). Both checks read the record under the lock that guards the table.
int SetPropertyValue(uint32_t code, uint32_t value, uint8_t verify, bool hostWrite) {
    if (Generic_PropertyIndex(code) < 0) return PTP_ERROR_VALUE_NOT_ALLOWED;
    if (!Generic_LockEventLoop()) return PTP_ERROR_LOCK;
    const PtpProperty *record = PtpGenericInterface_GetProperty(code);
    int refusal = 0;
    if (record == nullptr)
        refusal = PTP_ERROR_VALUE_NOT_ALLOWED;
    else if (hostWrite && record->getSet != 1)
        refusal = PTP_ERROR_READ_ONLY;
    else if (PtpGenericInterface_IsPropertyChangeSupported(code, value) == -1)
        refusal = PTP_ERROR_VALUE_NOT_ALLOWED;
    if (refusal != 0) {
        Generic_UnlockEventLoop();
        return refusal;
    }

    const uint16_t maker = PtpGenericInterface_CameraManufacturer();
    const MakerDriver *driver =
        maker == PTP_MAKER_CANON || maker == PTP_MAKER_NIKON ? MakerDriverFor(maker) : nullptr;
    int result = driver != nullptr && driver->setProperty != nullptr ? driver->setProperty(code, value)
                                                                     : PTP_ERROR_GENERAL;
    if ((result == kResponseOk || result == kResponseDeviceBusy) && verify != kVerifyRaw) {
        result = kResponseOk;
        if (verify != kVerifyNone) {
            // A driver that can't confirm leaves the change unconfirmed.
            const int confirmed =
                driver->checkPropertyChange != nullptr ? driver->checkPropertyChange(code, value) : 0;
            if (confirmed == 0)
                result = PTP_ERROR_NOT_CONFIRMED;
            else if (maker == PTP_MAKER_NIKON)
                Generic_NotifyEvent();
        }
    }
    if (!Generic_UnlockEventLoop()) return PTP_ERROR_LOCK;
    return result;
}

}  // namespace

int Generic_SetPropertyValue(uint32_t code, uint32_t value, uint8_t verify) {
    return SetPropertyValue(code, value, verify, false);
}

extern "C" {

// The host's write: a property the camera lists as read-only (its get/set
// flag 0: a mode dial, a value the exposure mode decides, a Nikon body's
// settings in camera mode) is refused here, before anything is sent, rather
// than sent for the camera to deny. The drivers' own writes
// (Generic_SetPropertyValue) may reach properties the host can't set.
int PtpGenericInterface_SetPropertyValue(uint32_t code, uint32_t value, uint8_t verify) {
    return SetPropertyValue(code, value, verify, true);
}

int PtpGenericInterface_SetBracketing(uint32_t value) {
    const uint16_t maker = PtpGenericInterface_CameraManufacturer();
    if (maker == PTP_MAKER_CANON) return PtpGenericInterface_SetPropertyValue(kEosAutoExposureBracketing, value, 1);
    if (maker == PTP_MAKER_NIKON) {
        const MakerDriver *driver = MakerDriverFor(maker);
        if (driver != nullptr && driver->setBracketing != nullptr) return driver->setBracketing(value);
    }
    return PTP_ERROR_GENERAL;
}

uint32_t PtpGenericInterface_NumberOfProperties(void) { return Generic_PropertyCount(); }

const PtpProperty *PtpGenericInterface_GetPropertyAtIndex(uint32_t index) {
    return index < Generic_PropertyCount() ? Generic_PropertyAt(static_cast<uint16_t>(index)) : nullptr;
}

}  // extern "C"
