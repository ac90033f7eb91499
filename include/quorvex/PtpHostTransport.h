/* Camera-control library: the host transport.
 *
 * A host app reaches the camera through a bridge: it connects to the
 * bridge's master port and the library's transactions travel as the bridge's
 * network messages. The send function wraps a run of PTP containers into
 * one PTP message (type 0x0A); the receive function reassembles each camera
 * container from the bridge's 0x0A piece and its 0x0B continuations and
 * delivers it whole, header in host order, as the transaction layer
 * expects. Containers of any size up to PTP_HOST_MAX_CONTAINER arrive this
 * way, so an object far larger than one relay piece downloads with a single
 * GetObject.
 *
 * A reader thread owns the connection's input. Messages that are not the
 * answer of a transaction (capture-program feedback 0xF7, out-of-band
 * status 0xFC, control messages nobody waits for) go to the message
 * callback. When the connection ends, or the bridge sends something that
 * breaks the framing, the connection is given up: a pending receive returns
 * a negative result at once and every later call fails until
 * PtpHostTransport_Connect succeeds again.
 *
 * Declared with C linkage so a host in any language can bind it. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The largest camera container the receive function reassembles (a whole
 * raw file is one container). A larger announced length ends the
 * connection before anything is allocated. */
#define PTP_HOST_MAX_CONTAINER (1024u * 1024u * 1024u)

/* How long a receive or a control request waits, by default, with nothing
 * arriving from the bridge before it gives the connection up. */
#define PTP_HOST_DEFAULT_IDLE_SECONDS 30

/* Results beside 1 (success) and byte counts. */
#define PTP_HOST_ERROR_NOT_CONNECTED (-1)
#define PTP_HOST_ERROR_CONNECT (-2)
#define PTP_HOST_ERROR_TIMEOUT (-3)
#define PTP_HOST_ERROR_BAD_ARGUMENT (-22)

/* Called on the reader thread for every message that is not the answer of
 * a transaction or of a waiting control request: type is the network
 * message type, payload the bytes after the 5-byte header (valid only
 * during the call). The callback must not call functions of this module
 * that wait for the bridge. */
typedef void (*PtpHostMessageCallback)(uint8_t type, const uint8_t *payload, uint32_t length, void *context);

/* Connects to a bridge's master port (host name or address, IPv4 or IPv6),
 * replacing any earlier connection, and starts the reader thread. The
 * bridge takes the new connection as its master. 1, or
 * PTP_HOST_ERROR_CONNECT (nothing listens, the name does not resolve, or
 * no answer within 5 seconds). */
int PtpHostTransport_Connect(const char *host, uint16_t port);

/* Closes the connection and waits for the reader thread; a receive that is
 * waiting returns PTP_HOST_ERROR_NOT_CONNECTED. Harmless when closed. A
 * process that ends without it (a return from main) is ended cleanly all
 * the same: the library gives the connection up, stops its polling thread
 * and joins the reader as the process ends. */
void PtpHostTransport_Disconnect(void);

/* 1 while the connection is up, else 0. */
int PtpHostTransport_IsConnected(void);

/* Idle limit of receives and control requests, in seconds (at least 1). */
void PtpHostTransport_SetIdleTimeout(uint32_t seconds);

void PtpHostTransport_SetMessageCallback(PtpHostMessageCallback callback, void *context);

/* Called on the reader thread as a camera container arrives piece by piece:
 * the bytes of it received so far and its whole length. For progress
 * displays of large downloads; it must not wait for the bridge. */
typedef void (*PtpHostProgressCallback)(uint32_t received, uint32_t total, void *context);
void PtpHostTransport_SetProgressCallback(PtpHostProgressCallback callback, void *context);

/* The library's transport functions (see PtpGenericInterface_Initialize).
 * Send: writes the containers as one PTP message; the length, or negative.
 * Receive: the next camera container in a new heap block with its 12-byte
 * header in host order; its length, or negative with no block (connection
 * lost, idle limit passed: the connection is then given up, since a late
 * answer could no longer be told from the next one). Lock: 1 takes, 0
 * releases the transaction lock, so one transaction at a time uses the
 * connection. */
int PtpHostTransport_SendMessage(uint8_t *containers, uint32_t length);
int PtpHostTransport_ReceiveMessage(uint8_t **block);
int PtpHostTransport_LockTransport(int lock);

/* Commands of this operation code (0, the default: none) go to the bridge
 * as relays whose data phase it copies to every viewer (relay sub-code
 * 0xA1): the way a master shares its live-view frames with viewer apps.
 * The answer comes back to this connection as for any command. */
void PtpHostTransport_ShareWithViewers(uint16_t operation);

/* Initialises the camera-control library with the three functions above
 * and the given event callback (NULL for the library's default). */
void PtpHostTransport_Install(void (*eventCallback)(void));

/* Sends a control message (code and data) and, with reply non-NULL, waits
 * for the bridge's control message of the same code: its data (after the
 * code byte) in a new heap block *reply of *replyLength bytes. Returns 1,
 * PTP_HOST_ERROR_TIMEOUT when no such reply came within the idle limit
 * (the connection stays up: some control codes have no answer), or another
 * negative result. */
int PtpHostTransport_SendControl(uint8_t code, const uint8_t *data, uint32_t length, uint8_t **reply,
                                 uint32_t *replyLength);

/* Uploads a capture program (a type 0x0D message) and waits for the
 * bridge's answer: its status byte (0 to 255), or negative. The program's
 * feedback and its final out-of-band message reach the message callback. */
int PtpHostTransport_SendCaptureProgram(const uint8_t *program, uint32_t length);

#ifdef __cplusplus
}
#endif
