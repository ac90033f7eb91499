// Shared between the files of the USB transport (device access and
// containers), and the transport's own tests. Not for other modules.
#pragma once

#include <cstdint>

// The link-open flag, read without the transport lock (as the transfer
// functions do).
bool UsbLinkOpen();

// The description text built for the last device examined (at most 2047
// characters and a terminating zero).
const char *UsbDeviceDescription();

// The pause between attempts to initialise the bus library (3000 ms unless
// changed); tests shorten it.
void UsbSetInitPause(unsigned milliseconds);

// One bulk IN transfer of at most capacity bytes that waits at most
// timeoutMs, without the retry of ReadUsbMessage: for draining what the
// camera has queued. Bytes read, 0 when nothing came in time, or negative.
int UsbReadQueued(uint8_t *buffer, int capacity, unsigned timeoutMs);
