// Shared between the files of the USB transport (device access and
// containers), and the transport's own tests. Not for other modules.
#pragma once

// The link-open flag, read without the transport lock (as the transfer
// functions do).
bool UsbLinkOpen();

// The description text built for the last device examined (at most 2047
// characters and a terminating zero).
const char *UsbDeviceDescription();

// The pause between attempts to initialise the bus library (3000 ms unless
// changed); tests shorten it.
void UsbSetInitPause(unsigned milliseconds);
