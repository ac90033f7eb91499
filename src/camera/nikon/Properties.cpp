// Nikon driver: the properties a Nikon session keeps, and re-reading one
// property's description when the camera may have changed what it allows.

#include <cstring>

#include "camera/generic/GenericInternal.h"
#include "quorvex/PtpGenericInterface.h"
#include "quorvex/PtpNikonInterface.h"

namespace {

// The property table of a Nikon session, in this order.
constexpr uint16_t NikonSessionPropertyCodes[] = {
    0x5001, 0x5004, 0x5005, 0x5007, 0x5008, 0xD161, 0x500A, 0x500B, 0x500C, 0x500E,
    0x500F, 0x5010, 0x5013, 0x5018, 0x501C, 0xD0F9, 0xD100, 0xD1F1, 0xD108, 0xD0C0,
    0xD10B, 0xD0C1, 0xD057, 0xD056, 0xD1A3, 0x5003, 0xD078, 0xD0E0, 0xD048, 0xD049,
    0xD1A0, 0xD1A6, 0xD1F0, 0xD1A8, 0xD1A9, 0xD1AA, 0xD1A1, 0xD1B4, 0xD061,
};
static_assert(sizeof NikonSessionPropertyCodes / sizeof NikonSessionPropertyCodes[0] == 39);

}  // namespace

extern "C" {

int PtpNikonInterface_PropertyToSave(uint32_t code) {
    for (uint16_t saved : NikonSessionPropertyCodes)
        if (saved == static_cast<uint16_t>(code)) return 1;
    return 0;
}

int PtpNikon_RefreshPropertyDescription(uint16_t code) {
    if (!PtpNikonInterface_PropertyToSave(code)) return -1;
    PtpProperty *record = PtpGenericInterface_GetEditableProperty(code);
    if (PtpGenericInterface_PopulatePropertyDescription(record) < 0) return -1;
    PtpEventRecord event;
    memset(&event, 0, sizeof event);
    event.code = PTP_EVENT_PROPERTY_CHANGED;
    memcpy(event.payload, &record, sizeof record);
    PushEvent(&event, 1);
    return 1;
}

}  // extern "C"
