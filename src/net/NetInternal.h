// Shared between the files of the network module; not part of its interface.
#pragma once

#include <cstdint>

// Sends to whatever the master socket is at the moment the send lock is
// taken, so that a connection being replaced or closed is never written by
// number after its descriptor was released.
int SendControlMessageToMaster(uint8_t code, const uint8_t *data, uint32_t length);

// Runs fn with the send lock held. Closing or replacing the master socket is
// done this way, so no sender can use a stale descriptor number.
void WithSendLock(void (*fn)(void *), void *context);

// The current master connection's socket, or -1. Read it under the send lock
// when it is about to be written to.
int CurrentMasterSocket();
