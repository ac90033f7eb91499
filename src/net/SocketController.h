// The bridge's network side: message framing, the master connection on port
// 8326, the viewer clients on port 8327 and the control messages.
//
// A network message is a 5-byte header (4-byte little-endian total length,
// header included, then a type byte) followed by its payload. A received
// message is handed around as a message block: one malloc'ed block holding the
// whole message, with the length decoded to host order in its first four bytes.
#pragma once

#include <cstdint>

// Network message types.
enum : uint8_t {
    kMsgPtp = 0x0A,
    kMsgPtpContinuation = 0x0B,
    kMsgControl = 0x0C,
    kMsgCaptureProgram = 0x0D,
    kMsgRelay = 0x0F,
    kMsgFeedback = 0xF7,
    kMsgViewerDataFirst = 0xFA,
    kMsgViewerDataMore = 0xFB,
    kMsgOutOfBand = 0xFC,
    kMsgRelayHeaderCopy = 0xFF,
};

constexpr uint32_t kNetworkHeaderLength = 5;

// Largest total length a peer may announce. Firmware images (up to 16 MiB on
// the routers we ship for) arrive as one control message, so the bound leaves
// room for 32 MiB; anything larger is refused before a byte is allocated.
constexpr uint32_t kMaxNetworkMessageLength = 32u * 1024u * 1024u;

// Every send call on a socket gives up after this many seconds without
// progress, so one peer that stops reading can hold the send lock only for a
// bounded time (see SendNetworkMessage).
constexpr int kSendTimeoutSeconds = 3;

// Reads one whole message from socket. Returns its total length with *block
// set to a new message block; -1 when the stream ends or a read fails first,
// or when the length field is below 5; -12 when the announced length is above
// kMaxNetworkMessageLength or can't be allocated.
int ReadNetworkMessage(uint8_t **block, int socket);

// Sends header and payload as one message while holding the send lock.
// Returns 1 when everything was sent, -1 otherwise (including socket -1).
int SendNetworkMessage(int socket, uint8_t type, const uint8_t *payload, uint32_t length);

// SendNetworkMessage on the current master connection; -1 when there is none.
int SendNetworkMessageToMaster(uint8_t type, const uint8_t *payload, uint32_t length);

// Sends a control message (inner length = length + 5, code, data) as a type
// 0x0C message. Returns 1 or -1.
int SendControlMessage(int socket, uint8_t code, const uint8_t *data, uint32_t length);

// The send lock that keeps each message whole on its socket. Returns 1 on
// success, 0 on failure.
int LockClientSocket();
int UnlockClientSocket();

// An IPv4 TCP socket with address reuse, bound to every address on port.
// Returns the socket or -1.
int CreateSocket(int port);

// Listens (backlog 5) and accepts one connection. Returns it, or -1 with errno
// set when listening or accepting fails.
int WaitForMasterSocketConnection(int listeningSocket);

// The master listener. Never returns.
void SocketController_SocketLoop();

// 1 while a master connection is current, else 0.
int IsMasterConnected();

// The viewer listener, run on its own thread. Never returns.
void *SocketController_ClientSocketLoop(void *unused);

// Queues a copy of a message block for the viewer clients (target -1: every
// viewer, otherwise that viewer's socket). Returns 1 when queued, 0 when not.
int AddPendingClientMessage(const uint8_t *block, int target);

// Sends one network message to every viewer client; a viewer whose send
// fails is dropped.
void SendMessageToClients(uint8_t type, const uint8_t *payload, uint32_t length);

// Answers one control message from the master. control points at the
// control message inside the received block, its inner length already in
// host order and known to fit the block. *block is the received message; a
// handler that must free it early sets it to nullptr. Returns 1 when a reply
// was sent, 0 when the request gets no reply, -1 when the reply could not be
// sent (the caller then closes the master connection).
int HandleControlMessage(uint8_t *control, uint8_t **block);
