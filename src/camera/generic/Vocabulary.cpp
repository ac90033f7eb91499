// Property vocabulary lookups: the display name of a property code and the
// display text of a property value, from the maker's constant tables.

#include "quorvex/PtpGenericInterface.h"
#include "camera/generic/GenericInternal.h"
#include "camera/generic/VocabularyTables.h"

namespace {

constexpr uint8_t kModelD3S = 199;
constexpr uint8_t kModelD4 = 200;
constexpr uint32_t kNikonIso = 0x500F;
constexpr uint32_t kNikonMovieIso = 0xD1AA;

// The active property-name table and the code of its last entry; none
// before a session has started or for a maker without a table.
const PtpPropertyName *mPropertyNamesTable = nullptr;
uint32_t mLastPropertyTableValue = 0;

// The value-name table to read for entry: the ISO tables of the D3S and the
// D4 differ from the other Nikon bodies'.
const PtpValueName *ValueTableFor(const PtpPropertyName *entry) {
    const uint8_t model = PtpGenericInterface_CameraModel();
    if (model == kModelD3S && entry->code == kNikonIso) return Nikon_D3S_IsoNames;
    if (model == kModelD4 && (entry->code == kNikonIso || entry->code == kNikonMovieIso)) return Nikon_D4_IsoNames;
    return entry->values;
}

}  // namespace

void Generic_SelectPropertyNames(uint16_t makerCode) {
    switch (makerCode) {
    case PTP_MAKER_CANON:
        mPropertyNamesTable = EosPropertyNamesTable;
        mLastPropertyTableValue = kEosLastPropertyCode;
        break;
    case PTP_MAKER_NIKON:
        mPropertyNamesTable = NikonPropertyNamesTable;
        mLastPropertyTableValue = kNikonLastPropertyCode;
        break;
    default: Generic_ForgetPropertyNames(); break;
    }
}

void Generic_ForgetPropertyNames() {
    mPropertyNamesTable = nullptr;
    mLastPropertyTableValue = 0;
}

extern "C" {

const PtpPropertyName *PropertyNameFromTable(uint32_t code) {
    if (mPropertyNamesTable == nullptr) return nullptr;
    // The tables end at a fixed last code; that entry is compared too.
    for (const PtpPropertyName *entry = mPropertyNamesTable;; ++entry) {
        if (entry->code == code) return entry;
        if (entry->code == mLastPropertyTableValue) return nullptr;
    }
}

const PtpPropertyName *PtpGenericInterface_PropertyNameEntry(uint32_t code) { return PropertyNameFromTable(code); }

const char *PtpGenericInterface_StringForPropertyCode(uint32_t code) {
    const PtpPropertyName *entry = PropertyNameFromTable(code);
    return entry != nullptr ? entry->name : nullptr;
}

const char *PtpGenericInterface_StringForPropertyValue(const PtpPropertyName *entry, uint32_t value) {
    if (entry == nullptr || entry->values == nullptr) return nullptr;
    for (const PtpValueName *name = ValueTableFor(entry); name->name != nullptr && name->name[0] != '\0'; ++name)
        if (name->value == value) return name->name;
    return nullptr;
}

const char *PtpGenericInterface_StringForPropertyCodeValue(uint32_t code, uint32_t value) {
    return PtpGenericInterface_StringForPropertyValue(PropertyNameFromTable(code), value);
}

}  // extern "C"
