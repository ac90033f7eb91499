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

// The EOS entries of the generic layer's driver table. Model recognition
// and the EOS session start are not part of the library yet.
extern const MakerDriver kEosDriver = {
    nullptr,
    nullptr,
    PtpEosInterface_KeepAlive,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};
