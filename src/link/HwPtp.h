// The camera link: the session supervisor, the PTP relay for the apps and
// the capture-program executor.
#pragma once

#include <cstdint>

#include "transport/Usb.h"

// Body of the USB supervisor thread. Never returns.
void *UsbLoop(void *unused);

// 1 while a PTP session with the camera is open, else 0.
int HwPtp_IsSessionActive();

// Marks the session inactive; called by everything that closes the camera link.
void HwPtp_UsbClosed();

// The camera answered Session Not Open although the link is open: marks the
// session inactive, and the keep-alive cycle opens it again at the end of
// its current 5-second period.
void HwPtp_SessionLost();

// Closes the camera link under the transport lock.
void HwPtp_UsbReset();

// Prepares the library to talk through the USB transport and opens the
// session. The library's result: the camera's response code, or negative
// when the transport failed.
int HwPtp_InitializeSession();

// Keeps the session alive; returns when the camera link is lost.
void HwPtp_KeepAliveLoop();

// Relays one PTP message to the camera and its answer to requester.
// request is a message block (host-order length first) whose payload is one
// PTP transaction: a command container, optionally followed by its data
// container. Anything else never reaches the camera: a run whose lengths do
// not add up gets a made-up Session Not Open on the master connection, any
// other a 16-byte Operation Not Supported (0x2005) with the requester's
// transaction id and the reason (PtpRequestCheck) as parameter, on the
// requester's connection. An answer of another transaction (dropped by the
// transport) is replaced by a made-up General Error (0x2002) on the
// requester's connection; the link stays open. release is the heap block
// that holds the request, which the relay frees. requester is the socket that gets the answer, or -1. With
// copyToViewers set the camera's data phase also goes to every viewer, after
// relayHeader (the first 10 + n bytes of a relay message) when it is given.
// Session requests never reach the camera: CloseSession is answered OK, and
// OpenSession while the session is active Session Already Open, on the
// requester's connection. A camera answer of Session Not Open reports the
// session lost (HwPtp_SessionLost).
void ProcessPtpMessage(uint8_t *request, uint8_t *release, int requester, bool copyToViewers,
                       const uint8_t *relayHeader);

// Relays a PTP request whose data phase is too large to hold: head is the
// command container followed by the 12-byte header of the data container
// (headLength bytes in all), and the data container's payload (its length
// field less 12 bytes) comes from source as the camera takes it, transfer
// by transfer. The answer goes to requester as with ProcessPtpMessage,
// made-up answers to the master as there. A request that is not that shape
// gets the answer of a malformed run. Returns the payload bytes of the data
// phase that were not taken from source (the caller skips them to keep its
// stream in step), or -1 when source failed (its stream can't be trusted
// any more). The camera never sees half a data phase: when source fails in
// the middle, the transaction is cancelled (or, if the camera does not take
// the cancel, the link is closed and the supervisor opens it again).
int64_t ProcessStreamedPtpMessage(uint8_t *head, uint32_t headLength, UsbDataSource source, int requester);

// Accepts or refuses a capture program whose header fields are already in
// host order; length is the number of program bytes actually received. The
// program is checked whole first (its length, every step inside it) and runs
// on its own copy on a thread of its own; this call never waits for it.
// Returns the status byte for the reply: the program type when accepted, the
// type OR-ed with 1 when refused as malformed or when it can't be started
// (1 alone for a payload shorter than a header or a failed copy), the
// running program's type OR-ed with 2 while another program runs. When the
// program ends, an out-of-band message (type 0xFC: length 6, 0x0D, status)
// reports its type, OR-ed with 1 for failure or 4 for a cancel.
uint8_t HwPtp_HandleDelayMessage(const uint8_t *program, uint32_t length);

// Relays a run of PTP containers for the capture-program executor: writes
// them as one transaction, reads and drops the answer up to the response,
// repeating every 0.5 s while the camera is busy -- until a cancel request
// or for at most a minute, after which the busy code is returned like any
// other answer. Returns the bytes written, or -1 (with *responseCode 0x2019
// when the camera could not be locked within 8 s); 0 with *responseCode
// 0x2019 when a cancel ended the wait for the camera before anything was
// sent. A run that is not one command and its data phase is never sent: its
// result is its length with *responseCode 0x2005. An answer of another
// transaction (dropped by the transport) gives 0x2002; the link stays.
// Session requests get the answers ProcessPtpMessage gives them, without
// reaching the camera, and the result is then the run's length.
int HandlePtpMessageRelay(const uint8_t *containers, uint32_t length, uint16_t *responseCode);

// Cancels the running capture program: it ends before its next step, and a
// wait in progress (a sleep step, the initial delay, an interval, the 0.5 s
// between busy repeats) ends at once. Returns 1 when the cancel signal was
// written (also after the last program has ended), 0 before any program ran.
int InterruptDelayThread();

// Stops capture programs for good, as the service goes down: the running one
// ends at once as cancelled (its out-of-band message says so) and every
// later upload is refused with its type OR-ed with 1.
void HwPtp_StopCapturePrograms();

// 1 from a capture program's acceptance until its out-of-band message has
// been sent, else 0.
int HwPtp_CaptureProgramRunning();
