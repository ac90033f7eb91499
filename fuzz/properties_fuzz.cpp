// libFuzzer target: arbitrary bytes as a device property description the
// camera sends (decoded into a record of the property table, twice, as a
// refresh does) and as a raw property value. The decoders get an exact-size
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
    for (int pass = 0; pass < 2; ++pass) {
        const int result = Generic_DecodePropertyDescription(record, copy, length);
        if (result != 1 && result != -1) abort();
        CheckRecord(record);
    }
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
