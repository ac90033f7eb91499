// libFuzzer target: arbitrary bytes as a device property description the
// camera sends (decoded into a record of the property table again and again,
// as refreshes do, once with its type changed) and as a raw property value. The decoders get an exact-size
// copy, so AddressSanitizer sees any read past the data; every record must
// come out consistent: a list exactly when its count is not 0, terminated
// texts.
//
// Input: one byte choosing the names table and the model code, then the
// description (whose first two bytes are its property code).

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "quorvex/PtpGenericInterface.h"
#include "camera/generic/GenericInternal.h"

namespace {

void CheckRecord(const PtpProperty *record) {
    if ((record->allowedCount == 0) != (record->allowedValues == nullptr)) abort();
    const bool text = record->dataType == PTP_TYPE_STR;
    if (text && record->valueText != nullptr) (void)strlen(record->valueText);
    for (uint8_t i = 0; i < record->allowedCount; ++i) {
        const PtpAllowedValue &entry = record->allowedValues[i];
        if (text && (entry.text == nullptr || entry.value != i)) abort();
        if (entry.text != nullptr) (void)strlen(entry.text);
    }
    if (text && record->value != PTP_STRING_NOT_LISTED && record->value >= record->allowedCount) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 1u << 16) return 0;
    static const uint8_t kModels[] = {0, 199, 200, 0xC8};
    Generic_SelectPropertyNames((data[0] & 1) != 0 ? PTP_MAKER_CANON : PTP_MAKER_NIKON);
    Generic_SetCameraModel(kModels[(data[0] >> 1) & 3]);
    const uint32_t length = static_cast<uint32_t>(size - 1);
    auto *copy = static_cast<uint8_t *>(malloc(length != 0 ? length : 1));
    if (copy == nullptr) return 0;
    if (length > 0) memcpy(copy, data + 1, length);

    const uint32_t code = length >= 2 ? static_cast<uint32_t>(copy[0] | copy[1] << 8) : 0x5001;
    PtpProperty *record = Generic_AppendProperty(code);
    if (record == nullptr) abort();
    // As read, refreshed, read as if its type were text (or, for a text, a
    // byte) so that records change type with texts in them, and read again.
    auto *retyped = static_cast<uint8_t *>(malloc(length != 0 ? length : 1));
    if (retyped == nullptr) abort();
    if (length > 0) memcpy(retyped, copy, length);
    if (length >= 4) {
        const bool text = retyped[2] == 0xFF && retyped[3] == 0xFF;
        retyped[2] = text ? PTP_TYPE_UINT8 : 0xFF;
        retyped[3] = text ? 0 : 0xFF;
    }
    const uint8_t *const passes[] = {copy, copy, retyped, copy};
    for (const uint8_t *description : passes) {
        const int result = Generic_DecodePropertyDescription(record, description, length);
        if (result != 1 && result != -1) abort();
        CheckRecord(record);
    }
    free(retyped);
    // The same bytes as a value of the record's type.
    const int stored = PtpGenericInterface_PopulatePropertyFromPropertyValueBuffer(code, copy, length);
    if (stored != 0 && stored != -1) abort();
    CheckRecord(record);
    (void)PtpGenericInterface_IsPropertyChangeSupported(code, record->value);
    (void)PtpGenericInterface_NumBytesForProperty(record);

    Generic_ClearProperties();
    free(copy);
    return 0;
}
