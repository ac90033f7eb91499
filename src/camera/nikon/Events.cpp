// Nikon driver: fetching the camera's event queue.

#include "camera/generic/GenericInternal.h"
#include "quorvex/PtpGenericInterface.h"
#include "quorvex/PtpNikonInterface.h"

namespace {
constexpr uint16_t kNikonGetEvent = 0x90C7;
}  // namespace

extern "C" int PtpNikonInterface_GetEvent(uint8_t **data, uint32_t *length, uint8_t blocking) {
    return PtpGenericInterface_SendCommand(kNikonGetEvent, nullptr, 0, nullptr, 0, data, length, blocking);
}

// The Nikon entries of the generic layer's driver table. Model recognition,
// the session start, property writes and the decoding of the fetched events
// are not part of the library yet.
extern const MakerDriver kNikonDriver = {
    .refreshPropertyDescription = PtpNikon_RefreshPropertyDescription,
    .getEvent = PtpNikonInterface_GetEvent,
};
