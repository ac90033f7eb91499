// USB transport: the one PTP camera on the bus, its two bulk endpoints, the
// transport lock that serialises every exchange with it, and whole PTP
// containers written to and read from it.
//
// The transport runs on the bus given with Usb_SetBackend (UsbBackend.h).
// All state is process-wide; there is one camera at a time.
//
// Results: 1 (or a byte count) for success, -1 for failure, negative libusb
// codes from transfers, -12 when a container cannot be held.
#pragma once

#include <cstdint>

struct UsbDevice;

// --- Device access ---------------------------------------------------------

// Enumerates, chooses the camera (the last device with a still-image
// interface), opens it, detaches a kernel driver from interface 0 and claims
// interface 0. 1 when the link is open, -1 otherwise (also when it is open
// already). The caller holds the transport lock.
int Usb_Initialize();

// Closes the camera and the bus library, clears the link-open flag and resets
// the USB transaction counter. Does nothing when the link is closed. Takes no
// lock; callable with or without the transport lock held.
void Usb_Close();

// How many times an open link has been closed since the process started
// (unplugged, failed, reset): a change tells a waiter that the camera it
// started with is gone. Takes no lock.
uint32_t Usb_LinkClosures();

// Usb_Close, then the result of Usb_Initialize.
int Usb_Reset();

// The link-open flag (1 or 0), read under the transport lock.
int Usb_IsConnected();

// Sets the link-open flag under the transport lock: 1, or -1 when the lock
// could not be taken.
int SetUsbConnection(int value);

// Initialises the bus library (six attempts, 3 s apart), walks the device
// list and chooses the camera. 0, a negative libusb code from the device
// list, or -1.
int Usb_PrintDevices();

// Examines one device: builds its description text and chooses it when one
// of its interface settings has the still-image class.
void PrintDevice(UsbDevice *device);

// One bulk OUT transfer to the camera's bulk OUT endpoint (0x02 on every
// known body), retried once after clearing a halt.
// Bytes written, -1 with the link closed, or the retry's libusb code.
int Usb_WriteMessage(uint8_t *bytes, int length);

// The still-image class's Cancel request for the transaction with the
// camera's id transactionId: the camera drops what it had of that
// transaction (a data container the host could not finish). Then clears
// both bulk endpoints' halts. 1, or negative (no link, the request failed
// or the bus has no control transfers).
int Usb_CancelTransaction(uint32_t transactionId);

// One bulk IN transfer from the camera's bulk IN endpoint (0x81 on every
// known body) of at most capacity bytes, retried
// once after clearing a halt when it fails or brings nothing. Bytes read
// (0 after two empty reads), or the retry's libusb code.
int ReadUsbMessage(uint8_t *buffer, int capacity);

// One transfer from the camera's event endpoint (interrupt IN, 0x83 on every
// known body, read as
// a bulk transfer, which Linux allows), waiting at most timeoutMs (at least
// 1). Called with the transport lock held, like every transfer: the bus
// library is not asked to run two synchronous transfers on the camera at
// once. Bytes read, 0 when no event came in time, or negative (no link, no
// event endpoint, a failed transfer).
int Usb_ReadEvent(uint8_t *buffer, int capacity, unsigned timeoutMs);
// The transport lock. 1 when taken or released, -1 otherwise.
int Usb_GetLock();
int Usb_TimedGetLock(int seconds);  // waits at most seconds (CLOCK_REALTIME deadline)
int Usb_TimedGetLockMilliseconds(unsigned milliseconds);  // the same in milliseconds
int Usb_ReleaseLock();
// For the holder of the lock between two parts of a long exchange: releases
// it, runs between (when given) without it, lets a thread that waits for the
// lock take it first (within 50 ms), then takes it again within seconds.
// 1 when the caller holds the lock again, -1 otherwise.
int Usb_PassLock(int seconds, void (*between)());

// Lock callback for the camera-control library: a non-zero low byte takes
// the lock without a time limit, zero releases it.
int Usb_SetLock(int lock);

// Hardware address of a network interface: allocates a 6-byte block into
// *out (the caller frees it, also on failure) and returns 6, or 0.
int GetMacAddress(const char *interfaceName, uint8_t **out);

// --- PTP containers --------------------------------------------------------
// All of these are called with the transport lock held.

// The result of a read whose container carries another transaction id than
// the one the last Usb_WritePtpMessage gave the camera: an answer left over
// from an earlier exchange (or one the camera made up), never handed to the
// caller. Before returning it the transport has dropped that container and
// whatever the camera had queued behind it, up to the answer to the request
// just written, so the next exchange starts in step; when the camera does
// not fall quiet, the link is closed instead (and the result is -1). Equal
// to the camera-control library's foreign-transaction code, so the
// library's callers see it as that.
constexpr int kUsbForeignAnswer = -0x2004;

// Largest container (or piece of one) handed out in one block.
constexpr uint32_t kUsbMaxContainerPiece = 5120000;

// Writes a run of containers lying back to back, each in one bulk transfer,
// all carrying the USB transaction counter as their id (the buffer is changed
// in place); the counter then grows by one. The whole run is checked first:
// every length at least 12 and the lengths adding up to length exactly,
// otherwise -1 and nothing is sent. Total bytes written, -1, or the negative
// transfer result of a failed send (which closes the link).
int Usb_WritePtpMessage(uint8_t *containers, uint32_t length);

// A run whose data container is written in parts as its bytes come (a
// data phase too large to hold): Usb_BeginPtpDataOut writes the command
// container (commandLength bytes, checked like a run) and stamps the
// transaction id into both it and the 12-byte dataHeader, whose length
// field gives the whole data container's length; the caller then passes
// the data container, header first, to Usb_WritePtpDataOut in parts. Every
// part but the last must be a multiple of 512 bytes (a shorter transfer
// ends the container for the camera); each part is one bulk transfer. The
// counter grows once the last byte went out. A failed write closes the
// link. 1 (or the part's length), -1 for a refused argument, or the
// negative transfer result.
int Usb_BeginPtpDataOut(uint8_t *command, uint32_t commandLength, uint8_t *dataHeader);
int Usb_WritePtpDataOut(uint8_t *part, uint32_t length);
// Bytes of the data container begun by Usb_BeginPtpDataOut still to write.
uint32_t Usb_PtpDataOutLeft();
// Gives up the data container begun by Usb_BeginPtpDataOut: the camera is
// sent the Cancel request for its transaction, and the counter moves on.
// 1 when the camera took the cancel; otherwise the link is closed and the
// result is negative.
int Usb_AbandonPtpDataOut();

// Where the bytes of a data phase written in parts come from: read fills
// exactly length bytes at into, or returns false when the sender failed (it
// stalled, went away or broke its own framing).
struct UsbDataSource {
    bool (*read)(void *context, uint8_t *into, uint32_t length);
    void *context;
};

// Writes a command container and a data container whose header is
// dataHeader and whose payload comes from source, through the stream buffer
// in transfers of kUsbStreamTransfer, so that no more than one transfer of
// it is ever held. Results: 1 everything written; 0 the source failed and
// the camera was told to cancel the transaction (the link stays open); -1
// the camera failed, or the source failed and the cancel did not take: the
// link is closed. Called with the transport lock held.
int Usb_WritePtpDataFrom(uint8_t *command, uint32_t commandLength, uint8_t *dataHeader, UsbDataSource source);

// Reads one whole container into a new heap block (*block, freed by the
// caller) with the requester's transaction id in bytes 8 to 11. The length,
// or -1, -12 (above kUsbMaxContainerPiece or no memory), kUsbForeignAnswer
// or a libusb code.
int Usb_ReadPtpMessage(uint8_t **block);

// Usb_ReadPtpMessage, then the header converted to host order.
int Usb_ReadPtpMessageEndian(uint8_t **block);

// Reads a container of any size in pieces of at most kUsbMaxContainerPiece.
// remaining 0 starts a new container; otherwise it is the number of bytes of
// the current container still to come. *more is 1 when the container goes on
// beyond this piece. Bytes placed in the new block *block, or negative.
int Usb_ReadPtpMessageWithMax(uint8_t **block, uint32_t remaining, int *more);

// Streaming a container piece by piece into the caller's own buffer, so that
// no block of a piece's size is ever needed: the pieces are those of
// Usb_ReadPtpMessageWithMax, but each is read in transfers of the caller's
// choosing.
//
// Usb_BeginPtpPiece starts a piece. remaining and *more as for
// Usb_ReadPtpMessageWithMax; with remaining 0 the container's first chunk
// (up to 512 bytes) is read, its length checked and its transaction id
// replaced. Returns the length the piece has by the container's length
// field (at most kUsbMaxContainerPiece), or negative (kUsbForeignAnswer
// among them).
int Usb_BeginPtpPiece(uint32_t remaining, int *more);

// Places the next bytes of the piece in buffer, at most capacity; a
// capacity below the bytes still to come is used in whole 512-byte packets,
// so it should be a multiple of 512 (kUsbStreamTransfer is). The first call
// of a new container hands out its first chunk (the header). Returns the
// bytes placed (> 0); 0 once the piece is complete, or when the camera ended
// its container early (a short or empty transfer: the caller sees fewer
// bytes than the piece length); negative when a transfer failed, which ends
// the piece too.
int Usb_ReadPtpPieceBytes(uint8_t *buffer, uint32_t capacity);

// The transfer size the streaming readers use: whole packets, small enough
// that the bridge never holds more than this of a piece.
constexpr uint32_t kUsbStreamTransfer = 256u * 1024u;

// A buffer of kUsbStreamTransfer bytes for Usb_ReadPtpPieceBytes, shared by
// every relay of the service so that all of them together hold one: use it
// only while holding the transport lock.
uint8_t *Usb_StreamBuffer();

// Converts the 12 header bytes of a received container to host order in
// place (length u32, type u16, code u16, transaction id u32); parameters and
// payload stay little-endian.
void ConvertPtpHeaderEndian(uint8_t *container);

void Usb_ResetTransactionId();
uint32_t Usb_TransactionId();
