// Canon EOS driver: session-level operations.

#include "quorvex/PtpGenericInterface.h"
#include "quorvex/PtpEosInterface.h"
#include "camera/generic/GenericInternal.h"

namespace {
constexpr uint16_t kEosKeepDeviceOn = 0x911D;
}  // namespace

extern "C" int PtpEosInterface_KeepAlive(void) {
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
