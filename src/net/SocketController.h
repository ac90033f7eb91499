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

// A send to a peer fails when no byte of it has moved for this many seconds.
// A live but slow peer is waited on for as long as it keeps taking bytes; a
// peer that stops reading is given up after this long.
constexpr int kSendStallSeconds = 10;

// The time rules for viewers, all on the clock of the one viewer writer
// thread: a viewer with bytes waiting for it that takes none for this many
// seconds is dropped; a piece of the answer to a viewer's own request must
// be taken whole within this many seconds of its start; and a shared
// exchange holds the camera for viewers that fell behind for one window of
// this long, after which each one still behind may hold it half a second
// more in all before it is dropped.
constexpr int kViewerSendSeconds = 10;

// How far a viewer may fall behind on data that must reach it whole
// (everything but live-view frames): bytes queued for it and not yet taken
// by its socket. A shared exchange that would take a viewer past this waits
// for it (within the kViewerSendSeconds window); anything else that would
// is not queued and the viewer is dropped. All viewers get the same shared
// bytes, so together they hold at most about this much plus one transfer.
constexpr uint32_t kViewerBacklogBytes = 512u * 1024u;

// Live-view frames held for the viewers, all viewers together: a frame is
// shared only while the frames still held for slower viewers leave room for
// it (or none is held), so slow viewers cost at most this much memory.
constexpr uint32_t kViewerFrameBytes = 4u * 1024u * 1024u;

// The largest message a viewer may send. Viewers send only PTP requests,
// relays and small control messages, so they get a far smaller cap than the
// master (whose firmware uploads need kMaxNetworkMessageLength); a viewer
// that announces more is disconnected before anything is allocated.
constexpr uint32_t kMaxViewerMessageLength = 1024u * 1024u;

// Message blocks being read or handled, of every connection together (the
// master, the viewers), hold at most this many bytes: a reader whose next
// message does not fit waits, reading nothing, until enough is given back
// (its peer waits meanwhile; nothing is lost). A single message above the
// budget (the master's firmware or executable upload) is let in only
// while nothing else is held. The master's large PTP data phases do not
// count: they are streamed to the camera and never held whole.
constexpr uint32_t kInboundBudgetBytes = 3u * 1024u * 1024u;

// A PTP message from the master with a payload above this size that is one
// command container followed by one data container is not held whole: its
// data phase is written to the camera transfer by transfer as it arrives.
constexpr uint32_t kStreamedDataOutThreshold = 256u * 1024u;

// Once the first byte of a message has arrived, a peer that sends nothing
// more for this many seconds before the message is whole is given up: the
// read fails, and with it the connection.
constexpr int kReadStallSeconds = 10;

// Reads one whole message from socket. Waits for its first byte without a
// limit, for every further piece at most kReadStallSeconds. The block grows
// with the bytes received (never beyond the announced length), so a peer
// holds only as much memory as it really sent. Returns its total length with
// *block set to a new message block; -1 when the stream ends, a read fails or
// stalls first, or when the length field is below 5; -12 when the announced
// length is above kMaxNetworkMessageLength or the block can't be allocated.
int ReadNetworkMessage(uint8_t **block, int socket);

// Sends header and payload as one message while holding the connection's
// send lock. The send goes on while bytes keep moving and fails when none
// has moved for kSendStallSeconds. A failed send shuts the connection down
// in both directions (its reader thread then ends and closes it), so a peer
// never sees a message cut short on an open connection. Returns 1 when
// everything was sent, -1 otherwise (including socket -1).
int SendNetworkMessage(int socket, uint8_t type, const uint8_t *payload, uint32_t length);

// SendNetworkMessage that also fails (and shuts the connection down) when
// the whole message has not been taken within seconds of its start.
int SendNetworkMessageWithin(int socket, uint8_t type, const uint8_t *payload, uint32_t length, int seconds);

// SendNetworkMessage on the current master connection; -1 when there is none.
int SendNetworkMessageToMaster(uint8_t type, const uint8_t *payload, uint32_t length);

// Sends one piece of a camera answer to the requester of a PTP exchange: to
// the master connection under the rules of SendNetworkMessage, to anyone
// else (a viewer) within kViewerSendSeconds. Returns 1 or -1.
int SendPtpAnswer(int requester, uint8_t type, const uint8_t *payload, uint32_t length);

// Turns off the delaying of small sends on an accepted connection. Every
// message goes out in as few send calls as possible (header and payload
// together), so nothing is gained by holding a small one back; held back, a
// short answer that follows another (a data phase, then its response) would
// wait for the peer's delayed acknowledgement, some 40 ms. Also bounds the
// connection's kernel send buffer (kSendBufferBytes), so that 50 slow
// viewers cannot make the kernel queue hundreds of megabytes.
void SendWithoutDelay(int socket);

// The send buffer asked for on every accepted connection. Linux doubles it
// for its own bookkeeping: at most about twice this waits in the kernel for
// a peer.
constexpr int kSendBufferBytes = 128 * 1024;

// One piece of a camera answer sent to the requester of a PTP exchange in
// parts as they come from the camera, its length announced in the header
// before the first byte of payload is at hand: the piece goes from USB to
// the network without ever being held whole.
struct StreamedMessage {
    int socket = -1;
    uint8_t header[5] = {};
    uint32_t left = 0;      // payload bytes still to send
    int64_t deadline = -1;  // monotonic ms by which all must be taken, or -1
    // The peer's progress over the whole message (see Framing.cpp).
    uint64_t handed = 0;
    int64_t delivered = -1;
    int64_t lastProgress = 0;
    bool open = false, headerSent = false, failed = false;
};

// Starts a message of length payload bytes to requester and takes its send
// lock, which stays held until FinishStreamedMessage. The time rules are
// those of SendPtpAnswer (a viewer must take the whole message within
// kViewerSendSeconds of this call). Nothing is sent yet. Returns 1, or -1
// (nothing is held then).
int StartStreamedMessage(StreamedMessage *message, int requester, uint8_t type, uint32_t length);

// Sends the next part of the payload (the header goes out with the first
// one). Returns 1, or -1 when the send failed or the part would overrun the
// announced length; the message is then failed and later parts are refused.
int SendStreamedPart(StreamedMessage *message, const uint8_t *part, uint32_t length);

// Ends the message and releases the send lock. A message that did not go out
// whole (a send failed, or fewer bytes than announced came) ends the
// connection, so the peer sees the connection end rather than a message cut
// short; its reader then closes it. Returns 1 when the message went out
// whole, -1 otherwise.
int FinishStreamedMessage(StreamedMessage *message);

// Sends a control message (inner length = length + 5, code, data) as a type
// 0x0C message. Returns 1 or -1.
int SendControlMessage(int socket, uint8_t code, const uint8_t *data, uint32_t length);

// The send lock of one connection, which keeps each message whole on its
// socket. Returns 1 on success, 0 on failure (socket -1).
int LockClientSocket(int socket);
int UnlockClientSocket(int socket);

// An IPv4 TCP socket with address reuse, bound to every address on port.
// Returns the socket or -1.
int CreateSocket(int port);

// Listens (backlog 5) and accepts one connection. Returns it, or -1 with errno
// set when listening or accepting fails.
int WaitForMasterSocketConnection(int listeningSocket);

// At most this many master connections have a reader thread at once: the
// current one and replaced ones still finishing a request. Further
// connections wait in the listen backlog until a reader has ended.
constexpr int kMaxMasterReaders = 4;

// The master listener. Never returns.
void SocketController_SocketLoop();

// 1 while a master connection is current, else 0.
int IsMasterConnected();

// ---- Viewer clients (port 8327) ----

// At most this many viewers are connected at once.
constexpr int kMaxClientSockets = 50;
// A viewer's title holds at most this many bytes (plus a terminating zero).
constexpr uint32_t kMaxClientTitleLength = 127;
// The pending client message queue holds at most this many entries, and at
// most kMaxPendingClientBytes bytes of them together (a router-sized bound:
// the queue is filled by up to 50 viewers and the master).
constexpr int kMaxPendingClientMessages = 50;
constexpr uint32_t kMaxPendingClientBytes = 4u * 1024u * 1024u;

// The viewer listener, run on its own thread. Never returns.
void *SocketController_ClientSocketLoop(void *unused);

// Waits while viewers are not allowed (the socket stays bound but does not
// listen, so connection attempts are refused), then listens (backlog 5) and
// accepts one connection. Returns it, or -1 (errno set) when listening or
// accepting fails or viewers were refused in the meantime; in that last case
// the listening socket has been closed.
int WaitForClientSocketConnection(int listeningSocket);

// Appends a viewer socket to the client list with an empty title. Returns 1,
// or 0 when the list already holds kMaxClientSockets viewers (nothing
// changes) or its lock can't be taken.
int AddClientSocket(int socket);

// Takes a viewer out of the list and shuts its connection down in both
// directions; its reader thread then sees its read fail and closes it.
// Returns 1, or 0 when the socket is not in the list.
int RemoveSocket(int socket);

// Shuts down every viewer connection and empties the list and the titles.
// Returns 1, or 0 when the list lock can't be taken.
int RemoveAllSockets();

// Stores the first kMaxClientTitleLength bytes of title (fewer when a zero
// byte comes first) as the viewer's title. Returns 1, or 0 when the socket is
// not in the list.
int SetClientSocketTitle(int socket, const uint8_t *title, uint32_t length);

// The titles of all viewers in list order, joined by separator (nothing after
// the last), in a new heap block of 256 bytes per viewer. Returns the number
// of bytes used; 0 with *buffer null when there are no viewers or the block
// can't be allocated.
uint32_t GetClientSocketTitles(uint8_t **buffer, uint8_t separator);

// Queues a copy of a message block for the viewer clients (target -1: every
// viewer, otherwise that viewer's socket); the caller keeps its block.
// Returns 1 when queued; 0 when the copy can't be allocated, or the queue is
// full (kMaxPendingClientMessages entries or kMaxPendingClientBytes bytes):
// a full queue refuses rather than waits, since entries pile up while no
// viewer has connected yet and the producer is the master's reader.
int AddPendingClientMessage(const uint8_t *block, int target);

// The oldest pending client message as a new heap block: a signed 32-bit
// target in host order followed by the message block. With remove it is
// taken out of the queue, otherwise the queue keeps it and this is a copy.
// Null when the queue is empty (or a copy can't be allocated).
uint8_t *GetPendingClientMessage(bool remove);

// Queues one network message for every viewer client (one copy of the
// bytes, shared) and returns at once; the viewer writer thread sends it.
// A viewer whose send fails, that would fall more than kViewerBacklogBytes
// behind, or that stalls (kViewerSendSeconds) is dropped (its connection
// ended).
void SendMessageToClients(uint8_t type, const uint8_t *payload, uint32_t length);

// ---- Output to viewers (Viewers.cpp) ----
//
// Nothing but the viewer writer thread writes to a viewer's socket. Every
// message for a viewer is queued for it, in order, as a list of
// reference-counted chunks that all viewers getting the same bytes share;
// the writer sends with non-blocking calls from one poll loop, so a viewer
// that reads slowly or not at all holds up nobody. Each message reaches a
// viewer whole, or the viewer's connection ends.

// True when socket is a viewer connection (it has an output queue).
bool IsViewerConnection(int socket);

// True while at least one viewer is connected (and not being dropped).
bool AnyViewerConnected();

// Queues one whole message for one viewer. Returns 1, or -1 when the viewer
// is gone or would fall too far behind (it is then dropped).
int QueueViewerMessage(int viewer, uint8_t type, const uint8_t *payload, uint32_t length);

// The copies of one exchange's data phase for every viewer, called by the
// relay under the transport lock (so one exchange at a time). frame marks a
// live-view frame fetch: a viewer still busy with an earlier frame gets this
// one next instead of the frames between, and a frame is shared only within
// kViewerFrameBytes. Anything else reaches every viewer whole, in order;
// the exchange waits for a viewer more than kViewerBacklogBytes behind
// within one kViewerSendSeconds window for the whole exchange. relayHeader
// (the first 10 + n bytes of a relay, or null) is copied here and goes out
// as a relay header copy before the first data copy; an exchange without
// data phase sends the viewers nothing.
//
// parted marks a download the relay reads from the camera in parts,
// letting go of the camera between them (never a frame): each piece then
// reaches the viewers as an entry of its own, so a message queued for a
// viewer between two pieces (the answer to its own request) goes out after
// the piece, not after the whole exchange; AddViewerCopyBytes does not wait
// for slow viewers, HoldViewerCopies does, between the parts, without the
// camera. A piece cut short once an earlier one has ended ends the
// connection of every viewer taking the copies.
void BeginViewerCopies(bool frame, const uint8_t *relayHeader, uint32_t relayHeaderLength, bool parted = false);
void HoldViewerCopies();
// One piece of a data container: a 0xFA or 0xFB message of length bytes,
// whose bytes follow with AddViewerCopyBytes. EndViewerCopy says whether all
// length bytes came; a piece cut short reaches no viewer that has not begun
// the exchange's copies, and ends the connection of every one that has.
void StartViewerCopy(uint8_t type, uint32_t length);
void AddViewerCopyBytes(const uint8_t *bytes, uint32_t length);
void EndViewerCopy(bool whole);
void EndViewerCopies();

// A piece of the answer to a viewer's own request, streamed into its queue:
// the relay waits while the viewer is more than kViewerBacklogBytes behind,
// and the viewer must take the piece whole within kViewerSendSeconds.
// FinishViewerAnswer with whole false (fewer bytes than announced) ends the
// viewer's connection. Each returns 1, or -1 once the viewer is gone.
int StartViewerAnswer(int viewer, uint8_t type, uint32_t length);
int AddViewerAnswerBytes(int viewer, const uint8_t *bytes, uint32_t length);
int FinishViewerAnswer(int viewer, bool whole);

// Answers one control message that the master sent on socket; the reply
// goes to that connection, whatever master is current by then. control points at the
// control message inside the received block, its inner length already in
// host order and known to fit the block. *block is the received message; a
// handler that must free it early sets it to nullptr. Returns 1 when a reply
// was sent, 0 when the request gets no reply, -1 when the reply could not be
// sent (the connection is then shut down and its reader closes it).
int HandleControlMessage(int socket, uint8_t *control, uint8_t **block);

// A new 1-byte buffer holding the service version, 3. Returns 1, or 0 when it
// can't be allocated.
int GetVersion(uint8_t **buffer);

// The unit's serial number: the first 8 bytes of /etc/KorvalentSerial in a
// new 9-byte buffer, zero-terminated. Returns 8, or 0 when the file can't be
// opened or one read does not yield 8 bytes.
int GetSerialNumber(uint8_t **buffer);

// The current log followed by the previous ("_prev") one in a new buffer.
// Returns the total length; 0 (buffer null) when the current log can't be
// read, both are empty, or together they would not fit one message.
int GetLogFile(uint8_t **buffer);
