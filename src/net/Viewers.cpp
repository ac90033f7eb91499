// Viewer clients on port 8327 and the pending client message queue.
//
// Viewer support is not in the service yet: the listener thread idles and
// the queue takes nothing, so relays meant for viewers are acknowledged to the
// master and then dropped.

#include <unistd.h>

#include "net/SocketController.h"

void *SocketController_ClientSocketLoop(void *) {
    for (;;) sleep(3600);
}

int AddPendingClientMessage(const uint8_t *, int) { return 0; }

void SendMessageToClients(uint8_t, const uint8_t *, uint32_t) {}
