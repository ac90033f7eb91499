// Camera-control library, generic layer: properties as the host sees them,
// the 38-byte host property record and the queries that copy out the texts
// a camera supplied.
//
// The host's reads copy a record out holding the property-table lock, so a
// host thread never reads a record while the polling thread replaces its
// list or its text. That lock is held only while records change, never
// across a camera exchange or a held shutter press: a read takes
// microseconds even during a bulb exposure of minutes.

#include <cstring>

#include "camera/generic/GenericInternal.h"
#include "quorvex/PtpGenericInterface.h"

namespace {

// Copies text into a caller's buffer of size bytes, cut to fit and always
// terminated (size 0: nothing written). An absent text is empty.
void CopyText(const char *text, char *out, uint32_t size) {
    if (out == nullptr || size == 0) return;
    size_t length = text != nullptr ? strnlen(text, size - 1) : 0;
    if (length != 0) memcpy(out, text, length);
    out[length] = '\0';
}

PtpHostProperty *Convert(PtpHostProperty *out, const PtpProperty *record) {
    memset(out, 0, sizeof *out);
    if (record == nullptr) return out;
    out->code = record->code;
    out->name = record->name;
    out->dataType = static_cast<uint16_t>(record->dataType);
    out->getSet = record->getSet;
    out->allowedCount = record->allowedCount;
    out->value = record->value;
    // A text property's text belongs to its record and changes with it: the
    // host copies it with PtpGenericInterface_GetPropertyText instead.
    out->valueText = record->dataType == PTP_TYPE_STR ? nullptr : record->valueText;
    return out;
}

}  // namespace

PtpHostProperty *ConvertToJniProperty(PtpHostProperty *out, const PtpProperty *record) {
    if (out == nullptr) return nullptr;
    PropertyTableLock table;
    return Convert(out, record);
}

extern "C" {

void PtpGenericInterface_GetJniProperty(PtpHostProperty *out, uint32_t code) {
    if (out == nullptr) return;
    PropertyTableLock table;
    Convert(out, PtpGenericInterface_GetProperty(code));
}

int PtpGenericInterface_GetPropertyText(uint32_t code, char *text, uint32_t size) {
    CopyText(nullptr, text, size);
    PropertyTableLock table;
    const PtpProperty *record = PtpGenericInterface_GetProperty(code);
    if (record == nullptr) return 0;
    // Every value has a text: a number without a vocabulary text reads as
    // itself, a text property's own text may be empty.
    CopyText(Generic_ValueText(record, record->value).c_str(), text, size);
    return 1;
}

int PtpGenericInterface_GetPropertyOption(uint32_t code, uint32_t index, uint32_t *value, char *text,
                                          uint32_t size) {
    CopyText(nullptr, text, size);
    PropertyTableLock table;
    const PtpProperty *record = PtpGenericInterface_GetProperty(code);
    if (record == nullptr || index >= record->allowedCount || record->allowedValues == nullptr) return 0;
    PtpAllowedValue entry;
    memcpy(&entry, &record->allowedValues[index], sizeof entry);
    if (value != nullptr) *value = entry.value;
    if (record->dataType == PTP_TYPE_STR)
        CopyText(entry.text, text, size);
    else
        CopyText(Generic_ValueText(record, entry.value).c_str(), text, size);
    return 1;
}

}  // extern "C"
