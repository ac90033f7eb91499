// Canon EOS driver: session-level operations.

#include "quorvex/PtpGenericInterface.h"
#include "quorvex/PtpEosInterface.h"
#include "camera/generic/GenericInternal.h"

namespace {
constexpr uint16_t kEosKeepDeviceOn = 0x911D;
constexpr uint16_t kOpGetNumObjects = 0x1006;
}  // namespace

// Bodies that do not list the vendor keep-alive (older or cut-down EOS
// firmware) are kept awake with the standard GetNumObjects over all storages.
extern "C" int PtpEosInterface_KeepAlive(void) {
    if (!PtpGenericInterface_SupportsCommand(kEosKeepDeviceOn)) {
        const uint32_t allStores = 0xFFFFFFFFu;
        return PtpGenericInterface_SendCommand(kOpGetNumObjects, &allStores, 1, nullptr, 0, nullptr, nullptr, 1);
    }
    return PtpGenericInterface_SendCommand(kEosKeepDeviceOn, nullptr, 0, nullptr, 0, nullptr, nullptr, 1);
}

// The EOS entries of the generic layer's driver table. Model recognition,
// the EOS session start and the event stream (which confirms property
// changes) are not part of the library yet.
extern const MakerDriver kEosDriver = {
    .cameraSupported = nullptr,
    .startSession = nullptr,
    .keepAlive = PtpEosInterface_KeepAlive,
    .refreshPropertyDescription = nullptr,
    .setProperty = PtpEosInterface_SetProperty,
    .checkPropertyChange = nullptr,
    .getPropertyValue = PtpEosInterface_GetPropertyValue,
};
