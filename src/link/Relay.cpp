// PTP relay between the apps and the camera.
//
// There is no camera transport in the service yet, so every request is
// answered as a request the camera could not be written to: a made-up
// Session Not Open response (transaction id 0, the counter of a closed
// link), sent to the master.

#include <cstdlib>

#include "link/HwPtp.h"
#include "net/SocketController.h"
#include "transport/ByteOrder.h"

namespace {

constexpr uint16_t kContainerResponse = 3;
constexpr uint16_t kResponseSessionNotOpen = 0x2003;

void SendMadeUpResponse(uint16_t code, uint32_t transactionId) {
    uint8_t response[12];
    uint32_to_bytes(sizeof response, response);
    uint16_to_bytes(kContainerResponse, response + 4);
    uint16_to_bytes(code, response + 6);
    uint32_to_bytes(transactionId, response + 8);
    SendNetworkMessageToMaster(kMsgPtp, response, sizeof response);
}

}  // namespace

void ProcessPtpMessage(uint8_t *, uint8_t *release, int, bool, const uint8_t *) {
    SendMadeUpResponse(kResponseSessionNotOpen, 0);
    free(release);
}

int HandlePtpMessageRelay(const uint8_t *, uint32_t, uint16_t *responseCode) {
    // No camera transport: the camera can never be written to.
    *responseCode = 0;
    return -1;
}
