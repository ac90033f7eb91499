// The camera link: the session supervisor, the PTP relay for the apps and
// the capture-program executor.
#pragma once

#include <cstdint>

// Body of the USB supervisor thread. Never returns.
void *UsbLoop(void *unused);

// 1 while a PTP session with the camera is open, else 0.
int HwPtp_IsSessionActive();

// Marks the session inactive; called by everything that closes the camera link.
void HwPtp_UsbClosed();

// Relays one PTP message to the camera and its answer to requester.
// request is a message block (host-order length first) whose payload is one
// or more PTP containers; release is the heap block that holds it, which the
// relay frees. requester is the socket that gets the answer, or -1. With
// copyToViewers set the camera's data phase also goes to every viewer, after
// relayHeader (the first 10 + n bytes of a relay message) when it is given.
void ProcessPtpMessage(uint8_t *request, uint8_t *release, int requester, bool copyToViewers,
                       const uint8_t *relayHeader);

// Accepts or refuses a capture program whose header fields are already in
// host order; length is the number of program bytes actually received.
// Returns the status byte for the reply: the program type OR-ed with 1
// (failed), 2 (another program runs) or 4 (cancelled).
uint8_t HwPtp_HandleDelayMessage(const uint8_t *program, uint32_t length);

// Relays a run of PTP containers for the capture-program executor: writes
// them as one transaction, reads and drops the answer up to the response,
// repeating every 0.5 s while the camera is busy. Returns the bytes written,
// or -1 (with *responseCode 0x2019 when the camera could not be locked).
int HandlePtpMessageRelay(const uint8_t *containers, uint32_t length, uint16_t *responseCode);

// Cancels the running capture program. Returns 1 when the cancel signal was
// written, else 0.
int InterruptDelayThread();
