// Control messages from the master.
//
// No control code is answered yet; every request gets no reply, as unknown
// codes do.

#include "net/SocketController.h"

int HandleControlMessage(uint8_t *, uint8_t **) { return 0; }
