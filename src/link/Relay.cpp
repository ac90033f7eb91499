// PTP relay between the apps and the camera.
//
// ProcessPtpMessage serves the master, the viewers and relay messages: it
// writes the request's containers, then forwards the camera's answer to the
// requester piece by piece (one network message per piece of at most
// 5,120,000 bytes), streaming each piece from the camera to the network in
// transfers of kUsbStreamTransfer. Copies of data containers for the viewers
// and answers to a viewer's own request go into the viewers' output queues
// transfer by transfer (Viewers.cpp): the camera's path never writes to a
// viewer's socket.
// HandlePtpMessageRelay serves the capture-program executor, which only
// needs the response code.
//
// The bridge owns the camera's one PTP session: the supervisor opens it and
// keeps it open for every app. An app's CloseSession is therefore answered
// here with OK and never reaches the camera, and an OpenSession while the
// session is open is answered as the camera would answer it, Session Already
// Open with the open session's id. When the camera answers anything with
// Session Not Open it has lost the session by itself; the relays report
// that to the supervisor, which opens it again.

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "link/ExecutorInternal.h"
#include "link/HwPtp.h"
#include "net/SocketController.h"
#include "service/Log.h"
#include "transport/ByteOrder.h"
#include "transport/PtpRun.h"
#include "transport/Usb.h"

namespace {

constexpr int kLockSeconds = 8;
constexpr uint16_t kContainerCommand = 1;
constexpr uint16_t kContainerData = 2;
constexpr uint16_t kContainerResponse = 3;
constexpr uint16_t kOpOpenSession = 0x1002;
constexpr uint16_t kOpCloseSession = 0x1003;
constexpr uint16_t kResponseOk = 0x2001;
constexpr uint16_t kResponseGeneralError = 0x2002;
constexpr uint16_t kResponseOperationNotSupported = 0x2005;
constexpr uint16_t kResponseSessionNotOpen = 0x2003;
constexpr uint16_t kResponseSessionAlreadyOpen = 0x201E;
// The session the supervisor opens (PtpGenericInterface_OpenSession opens
// session 1).
constexpr uint32_t kBridgeSessionId = 1;
constexpr uint16_t kResponseDeviceBusy = 0x2019;
constexpr uint16_t kResponseVendorBusy = 0xA102;
constexpr useconds_t kBusyRepeatMicroseconds = 500000;
constexpr useconds_t kBusyPauseSliceMicroseconds = 50000;
constexpr uint32_t kRelayFixedLength = 10;
constexpr uint32_t kHeaderLength = 12;
// A command container: the header and at most five parameters.
constexpr uint32_t kMaxCommandLength = kHeaderLength + 5 * 4;
// Live-view frame fetches: EOS GetViewFinderData and Nikon GetLiveViewImage.
constexpr uint16_t kOpEosViewFinder = 0x9153;
constexpr uint16_t kOpNikonLiveViewImage = 0x9203;
constexpr uint16_t kOpGetObjectInfo = 0x1008;
constexpr uint16_t kOpGetObject = 0x1009;
constexpr uint16_t kOpGetPartialObject = 0x101B;
// A download read in parts asks for this much per part, so that each part's
// data container is exactly one stream transfer.
constexpr uint32_t kPartPayload = kUsbStreamTransfer - kHeaderLength;
// Objects below this size are read whole: they hold the camera only briefly.
constexpr uint32_t kPartedMinimumSize = 4 * kUsbStreamTransfer;
// Between two parts the download waits this long to have the camera back:
// longer than any other holder keeps it (a viewer's own answer piece is
// bounded by kViewerSendSeconds and a second, a capture-program step by its
// busy repeats), so that another app's exchange never ends the master's
// download.
constexpr int kPartedRetakeSeconds = static_cast<int>(kBusyRepeatLimitSeconds) + kViewerSendSeconds;
// ObjectCompressedSize in an ObjectInfo dataset.
constexpr uint32_t kObjectInfoSizeOffset = 8;

// Held by every relay that copies its answer to the viewers, from before it
// waits for the camera until its copies end: there is one open exchange of
// copies at a time, even while a download read in parts lets go of the
// camera between its parts. A plain mutex never destroyed: detached threads
// may use it at exit.
pthread_mutex_t mCopiesMutex = PTHREAD_MUTEX_INITIALIZER;

// Takes mCopiesMutex within milliseconds. True when taken.
bool LockCopiesWithin(unsigned milliseconds) {
    timespec deadline{};
    if (clock_gettime(CLOCK_REALTIME, &deadline) != 0) return false;
    deadline.tv_sec += static_cast<time_t>(milliseconds / 1000);
    deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_nsec -= 1000000000L;
        deadline.tv_sec += 1;
    }
    return pthread_mutex_timedlock(&mCopiesMutex, &deadline) == 0;
}

// Holds mCopiesMutex for a scope once Take succeeded.
class CopiesHold {
public:
    CopiesHold() = default;
    CopiesHold(const CopiesHold &) = delete;
    CopiesHold &operator=(const CopiesHold &) = delete;
    bool Take(unsigned milliseconds) { return mHeld = LockCopiesWithin(milliseconds); }
    ~CopiesHold() {
        if (mHeld) pthread_mutex_unlock(&mCopiesMutex);
    }

private:
    bool mHeld = false;
};

// Reads the camera's answer up to its response container and drops it,
// whatever the size of its data phase; *responseCode is the code of the
// last container read. 1, kUsbForeignAnswer when the camera answered another
// transaction (the transport has dropped it), -1 when a read failed.
int DropAnswer(uint16_t *responseCode) {
    uint8_t *const buffer = Usb_StreamBuffer();
    for (;;) {
        uint32_t remaining = 0, containerLength = 0;
        uint16_t type = 0;
        for (;;) {
            int more = 0;
            int piece = Usb_BeginPtpPiece(remaining, &more);
            if (piece < 0) return piece == kUsbForeignAnswer ? kUsbForeignAnswer : -1;
            uint32_t got = 0;
            for (int count; (count = Usb_ReadPtpPieceBytes(buffer, kUsbStreamTransfer)) != 0;) {
                if (count < 0) return -1;
                // A container's first part is its first chunk, which holds
                // its whole header.
                if (remaining == 0 && got == 0) {
                    containerLength = bytes_to_uint32(buffer);
                    type = bytes_to_uint16(buffer + 4);
                    *responseCode = bytes_to_uint16(buffer + 6);
                }
                got += static_cast<uint32_t>(count);
            }
            if (remaining == 0) remaining = containerLength;
            // A short piece ends the container: the rest will never come.
            if (!more || got < static_cast<uint32_t>(piece)) break;
            remaining -= got;
        }
        if (type == kContainerResponse) return 1;
    }
}

// The executor's wait for the camera: at most 8 s, like every relay's, but
// in slices of 50 ms so that a cancel (or the service stopping) ends it.
enum class StepLock { Taken, Cancelled, Busy };
constexpr unsigned kStepLockSliceMilliseconds = 50;
StepLock LockForStep() {
    for (unsigned waited = 0; waited < kLockSeconds * 1000u; waited += kStepLockSliceMilliseconds) {
        if (CaptureProgramCancelled()) return StepLock::Cancelled;
        if (Usb_TimedGetLockMilliseconds(kStepLockSliceMilliseconds) == 1) return StepLock::Taken;
    }
    return CaptureProgramCancelled() ? StepLock::Cancelled : StepLock::Busy;
}

// The 0.5 s between two attempts of a step the camera answered busy, cut
// short (within 50 ms) when the program is cancelled or the service stops.
void PauseBeforeBusyRepeat() {
    for (useconds_t waited = 0; waited < kBusyRepeatMicroseconds && !CaptureProgramCancelled();
         waited += kBusyPauseSliceMicroseconds)
        usleep(kBusyPauseSliceMicroseconds);
}

// The header of a response container of length bytes the bridge makes up
// itself (its parameters, if any, follow at byte 12).
void PutResponseHeader(uint8_t *response, uint32_t length, uint16_t code, uint32_t transactionId) {
    uint32_to_bytes(length, response);
    uint16_to_bytes(kContainerResponse, response + 4);
    uint16_to_bytes(code, response + 6);
    uint32_to_bytes(transactionId, response + 8);
}

// A response the service makes up itself, always addressed to the master.
void SendMadeUpResponse(uint16_t code, uint32_t transactionId) {
    uint8_t response[12];
    PutResponseHeader(response, sizeof response, code, transactionId);
    SendNetworkMessageToMaster(kMsgPtp, response, sizeof response);
}

// The answer the bridge gives itself to a session request, or 0 when the
// request goes to the camera. run is a well-formed run of containers.
uint16_t SessionRequestAnswer(const uint8_t *run) {
    if (bytes_to_uint16(run + 4) != kContainerCommand) return 0;
    const uint16_t code = bytes_to_uint16(run + 6);
    if (code == kOpCloseSession) return kResponseOk;
    // While the session is not open (the supervisor is opening or reopening
    // it) the camera answers for itself; the supervisor's own open then gets
    // Session Already Open, which it takes as open.
    if (code == kOpOpenSession && HwPtp_IsSessionActive()) return kResponseSessionAlreadyOpen;
    return 0;
}

// A response the bridge makes up itself, to its requester alone: the
// master's connection, or a viewer's output queue.
void SendAnswerWhole(int requester, bool toViewer, const uint8_t *payload, uint32_t length) {
    if (toViewer)
        QueueViewerMessage(requester, kMsgPtp, payload, length);
    else
        SendPtpAnswer(requester, kMsgPtp, payload, length);
}

// Answers a session request on the requester's own connection, with its
// transaction id, as the camera would.
void SendSessionAnswer(int requester, uint16_t code, uint32_t transactionId) {
    uint8_t response[16];
    const uint32_t length = code == kResponseSessionAlreadyOpen ? 16 : 12;
    PutResponseHeader(response, length, code, transactionId);
    uint32_to_bytes(kBridgeSessionId, response + 12);
    if (requester >= 0) SendAnswerWhole(requester, IsViewerConnection(requester), response, length);
}

// Refuses, before anything reaches the camera, a request that is not exactly
// one transaction (a command container and at most its data container): a
// second command in the same message would be answered by the camera too,
// and that answer would then be taken for the answer to the next request.
// Returns true when the request was refused (and answered).
//
// A run whose lengths do not add up gets the answer of a failed write on
// the master connection, as it always has. Any other refusal is answered on
// the requester's own connection with Operation Not Supported, the
// requester's transaction id and one parameter naming the reason
// (kRequestNotCommand, kRequestCommandMalformed, kRequestSeveralTransactions).
bool RefuseRequest(const uint8_t *containers, uint32_t length, int requester) {
    const int check = PtpRun_CheckRequest(containers, length);
    if (check == kRequestUsable) return false;
    LOG_WARNING("PTP request of %u bytes refused: %s", length, PtpRun_RequestCheckText(check));
    if (check == kRequestMalformed) {
        SendMadeUpResponse(kResponseSessionNotOpen, Usb_TransactionId());
        return true;
    }
    uint8_t response[16];
    PutResponseHeader(response, sizeof response, kResponseOperationNotSupported, bytes_to_uint32(containers + 8));
    uint32_to_bytes(static_cast<uint32_t>(check), response + 12);
    if (requester >= 0) SendAnswerWhole(requester, IsViewerConnection(requester), response, sizeof response);
    return true;
}

// The camera's answer belonged to another transaction: the transport has
// dropped it and what the camera had queued behind it. The requester gets a
// made-up General Error with its own transaction id, on its own connection,
// in place of the answer it was waiting for.
void AnswerForeignTransaction(int requester, uint32_t transactionId) {
    uint8_t response[12];
    PutResponseHeader(response, sizeof response, kResponseGeneralError, transactionId);
    if (requester >= 0) SendAnswerWhole(requester, IsViewerConnection(requester), response, sizeof response);
}

void CloseCameraLink() {
    Usb_Close();
    HwPtp_UsbClosed();
}

// Reads the camera's answer up to its response container and forwards it.
// Returns 1; kUsbForeignAnswer when a container of the answer belonged to
// another transaction (the transport has dropped it and everything queued
// behind it; nothing of it was forwarded); -1 when a read failed (the link
// is then closed by the caller).
//
// Each piece goes out as one network message whose header carries the
// piece's length, and its bytes are passed on transfer by transfer as they
// come from the camera through the transport's stream buffer: to the master
// on its connection, to a requesting viewer through its output queue, and,
// with copies on, each piece of a data container to the viewers' queues. A
// piece the camera fails to complete (a failed read, or a container that
// ends before its length field said) cannot complete its message either:
// the requester's connection is then shut down and nothing more of the
// exchange is sent to it; viewers that began its copy lose their connection
// too, the others never see it.
int ForwardAnswer(int requester, bool toViewer, bool copyToViewers) {
    uint8_t *const buffer = Usb_StreamBuffer();
    uint32_t remaining = 0;
    uint16_t containerType = 0;
    bool stopSending = requester < 0;
    for (;;) {
        int more = 0;
        const bool startsContainer = remaining == 0;
        int piece = Usb_BeginPtpPiece(remaining, &more);
        if (piece < 0) return piece == kUsbForeignAnswer ? kUsbForeignAnswer : -1;
        const uint8_t type = startsContainer ? kMsgPtp : kMsgPtpContinuation;
        StreamedMessage message;
        bool sending = false;
        if (!stopSending) {
            sending = toViewer ? StartViewerAnswer(requester, type, static_cast<uint32_t>(piece)) == 1
                               : StartStreamedMessage(&message, requester, type, static_cast<uint32_t>(piece)) == 1;
            if (!sending) stopSending = true;
        }
        bool partFailed = false, copying = false;
        uint32_t got = 0, containerLength = 0;
        bool readFailed = false;
        for (int count; (count = Usb_ReadPtpPieceBytes(buffer, kUsbStreamTransfer)) != 0;) {
            if (count < 0) {
                readFailed = true;
                break;
            }
            // A container's first part is its first chunk, which holds its
            // whole header.
            if (startsContainer && got == 0) {
                containerLength = bytes_to_uint32(buffer);
                containerType = bytes_to_uint16(buffer + 4);
                if (containerType == kContainerResponse && bytes_to_uint16(buffer + 6) == kResponseSessionNotOpen) {
                    LOG_WARNING("the camera has no session open; the supervisor reopens it");
                    HwPtp_SessionLost();
                }
            }
            // Response containers are never copied, only data containers.
            if (got == 0 && copyToViewers && containerType == kContainerData) {
                StartViewerCopy(startsContainer ? kMsgViewerDataFirst : kMsgViewerDataMore,
                                static_cast<uint32_t>(piece));
                copying = true;
            }
            if (sending && !partFailed) {
                const int sent = toViewer ? AddViewerAnswerBytes(requester, buffer, static_cast<uint32_t>(count))
                                          : SendStreamedPart(&message, buffer, static_cast<uint32_t>(count));
                if (sent != 1) partFailed = true;
            }
            if (copying) AddViewerCopyBytes(buffer, static_cast<uint32_t>(count));
            got += static_cast<uint32_t>(count);
        }
        const bool whole = !readFailed && got == static_cast<uint32_t>(piece);
        if (copying) EndViewerCopy(whole);
        if (sending) {
            const int finished = toViewer ? FinishViewerAnswer(requester, whole && !partFailed)
                                          : FinishStreamedMessage(&message);
            if (finished != 1) {
                if (got < static_cast<uint32_t>(piece))
                    LOG_WARNING(
                        "the camera ended a piece after %u of %d bytes; the requester's connection is shut down", got,
                        piece);
                stopSending = true;
            }
        }
        if (readFailed) return -1;
        if (startsContainer) remaining = containerLength;
        if (more && got == static_cast<uint32_t>(piece)) {
            remaining -= got;
            continue;
        }
        // A short piece ends the container: the rest will never come.
        if (containerType == kContainerResponse) return 1;
        remaining = 0;
    }
}

// ---- Downloads read in parts ----
//
// A GetObject from the master holds the camera for the whole object, and in
// PTP nothing else can reach the camera until the transaction ends. While
// viewers are connected (whose own requests, and the relay's waits for the
// slow ones among them, would otherwise sit behind it) a large object is
// read with GetPartialObject, one stream transfer at a time, and the camera
// is let go between the parts. The master and the viewers get the same
// bytes as from one GetObject: one data container (with the request's
// transaction id) in pieces, then an OK response.

// Writes a command the relay makes itself. The transport's result.
int WriteOwnCommand(uint16_t code, const uint32_t *params, int count) {
    uint8_t command[kMaxCommandLength];
    const uint32_t length = kHeaderLength + 4u * static_cast<uint32_t>(count);
    uint32_to_bytes(length, command);
    uint16_to_bytes(kContainerCommand, command + 4);
    uint16_to_bytes(code, command + 6);
    uint32_to_bytes(0, command + 8);
    for (int i = 0; i < count; ++i) uint32_to_bytes(params[i], command + kHeaderLength + 4 * i);
    return Usb_WritePtpMessage(command, length);
}

// The header fields of a container read with Usb_ReadPtpMessageEndian.
uint16_t HostType(const uint8_t *block) {
    uint16_t type;
    memcpy(&type, block + 4, sizeof type);
    return type;
}
uint16_t HostCode(const uint8_t *block) {
    uint16_t code;
    memcpy(&code, block + 6, sizeof code);
    return code;
}

// Reads the answer to GetObjectInfo. The response code, with *size set from
// the dataset when one came whole; kUsbForeignAnswer, or -1 when a read
// failed.
int ReadObjectInfoAnswer(uint32_t *size) {
    for (;;) {
        uint8_t *block = nullptr;
        const int length = Usb_ReadPtpMessageEndian(&block);
        if (length < 0) return length == kUsbForeignAnswer ? kUsbForeignAnswer : -1;
        const uint16_t type = HostType(block), code = HostCode(block);
        if (type == kContainerData && static_cast<uint32_t>(length) >= kHeaderLength + kObjectInfoSizeOffset + 4)
            *size = bytes_to_uint32(block + kHeaderLength + kObjectInfoSizeOffset);
        free(block);
        if (type == kContainerResponse) return code;
    }
}

// Asks for the part of the object at offset and reads its answer into the
// stream buffer. The response code, with *dataBytes the bytes of the data
// container (header included, 0 when none came); -1 when the link failed
// (a write or read failed, or the camera sent more than one transfer: it
// is then out of step with us and the caller closes the link), or
// kUsbForeignAnswer.
int ReadPart(uint32_t handle, uint32_t offset, uint32_t wanted, uint32_t *dataBytes) {
    *dataBytes = 0;
    const uint32_t params[] = {handle, offset, wanted};
    if (WriteOwnCommand(kOpGetPartialObject, params, 3) < 0) return -1;
    uint8_t *const buffer = Usb_StreamBuffer();
    int more = 0;
    const int piece = Usb_BeginPtpPiece(0, &more);
    if (piece < 0) return piece == kUsbForeignAnswer ? kUsbForeignAnswer : -1;
    if (static_cast<uint32_t>(piece) > kUsbStreamTransfer || more) {
        LOG_WARNING("the camera sent a part of %d bytes for %u asked", piece, wanted);
        return -1;
    }
    uint32_t got = 0;
    for (int count; got < kUsbStreamTransfer &&
                    (count = Usb_ReadPtpPieceBytes(buffer + got, kUsbStreamTransfer - got)) != 0;) {
        if (count < 0) return -1;
        got += static_cast<uint32_t>(count);
    }
    if (got < kHeaderLength) return -1;
    const uint16_t type = bytes_to_uint16(buffer + 4);
    if (type == kContainerResponse) return bytes_to_uint16(buffer + 6);
    if (type != kContainerData) return -1;
    *dataBytes = got;
    uint8_t *block = nullptr;
    const int length = Usb_ReadPtpMessageEndian(&block);
    if (length < 0) return length == kUsbForeignAnswer ? kUsbForeignAnswer : -1;
    const uint16_t responseType = HostType(block), code = HostCode(block);
    free(block);
    return responseType == kContainerResponse ? code : -1;
}

// What the first look at a download found.
enum class PartedStart { Ready, Plain, WriteFailed, ReadFailed };

// Whether the master's request is a GetObject worth reading in parts, and
// if so its size, with the first part read into the stream buffer (the
// camera held). Plain: read it whole as asked (nothing of it was written
// yet; the camera is in step).
PartedStart StartParted(const uint8_t *command, uint32_t *size) {
    const uint32_t handle = bytes_to_uint32(command + kHeaderLength);
    if (WriteOwnCommand(kOpGetObjectInfo, &handle, 1) < 0) return PartedStart::WriteFailed;
    *size = 0;
    const int info = ReadObjectInfoAnswer(size);
    if (info == -1) return PartedStart::ReadFailed;
    // The full data container must fit its 32-bit length field.
    if (info != kResponseOk || *size < kPartedMinimumSize || *size > UINT32_MAX - kHeaderLength)
        return PartedStart::Plain;
    uint32_t dataBytes = 0;
    const int first = ReadPart(handle, 0, kPartPayload, &dataBytes);
    if (first == -1) return PartedStart::ReadFailed;
    // A camera without GetPartialObject (or one that refuses it here) is
    // asked the plain way.
    if (first != kResponseOk || dataBytes != kUsbStreamTransfer) return PartedStart::Plain;
    return PartedStart::Ready;
}

// The master or the viewers can't get the rest of a download read in parts:
// the master's connection is shut down (its reader closes it) and every
// viewer taking the copies loses its connection, so nobody is left waiting
// for the rest of a container.
void BreakOffParted(int requester, bool toMaster, bool copyToViewers, uint32_t sent, uint32_t size) {
    LOG_WARNING("a download read in parts broke off after %u of %u bytes; its receivers' connections are ended", sent,
                size);
    if (toMaster) shutdown(requester, SHUT_RDWR);
    if (copyToViewers) EndViewerCopy(false);
}

// Once no viewer is connected any more, nobody is left to let in between
// parts: the rest of the download, from offset, comes with one
// GetPartialObject, streamed to the master piece by piece as a plain
// GetObject's answer is. 1 when all of it went out, 0 when the download
// broke off (the camera refused or ended early, or the master's connection
// failed; the camera's answer was read to its end), -1 when the link failed.
int StreamRest(uint32_t handle, uint32_t offset, uint32_t size, int requester) {
    const uint32_t rest = size - offset;
    const uint32_t params[] = {handle, offset, rest};
    if (WriteOwnCommand(kOpGetPartialObject, params, 3) < 0) return -1;
    uint8_t *const buffer = Usb_StreamBuffer();
    uint32_t remaining = 0, delivered = 0;
    bool whole = true;
    for (;;) {
        int more = 0;
        const bool startsContainer = remaining == 0;
        const int piece = Usb_BeginPtpPiece(remaining, &more);
        if (piece == kUsbForeignAnswer) return 0;
        if (piece < 0) return -1;
        int count = Usb_ReadPtpPieceBytes(buffer, kUsbStreamTransfer);
        if (count <= 0) return -1;
        uint32_t skip = 0;
        if (startsContainer) {
            if (count < static_cast<int>(kHeaderLength)) return -1;
            const uint16_t type = bytes_to_uint16(buffer + 4);
            // A refusal is the camera's whole answer.
            if (type == kContainerResponse) return 0;
            if (type != kContainerData || bytes_to_uint32(buffer) != kHeaderLength + rest) return -1;
            remaining = kHeaderLength + rest;
            skip = kHeaderLength;
        }
        StreamedMessage message;
        const bool sending = whole && StartStreamedMessage(&message, requester, kMsgPtpContinuation,
                                                           static_cast<uint32_t>(piece) - skip) == 1;
        uint32_t got = 0;
        for (; count != 0; count = Usb_ReadPtpPieceBytes(buffer, kUsbStreamTransfer)) {
            if (count < 0) {
                if (sending) FinishStreamedMessage(&message);
                return -1;
            }
            const uint32_t from = got == 0 ? skip : 0;
            if (sending && static_cast<uint32_t>(count) > from)
                SendStreamedPart(&message, buffer + from, static_cast<uint32_t>(count) - from);
            got += static_cast<uint32_t>(count);
        }
        if (sending && FinishStreamedMessage(&message) != 1) whole = false;
        if (!sending) whole = false;
        if (got < static_cast<uint32_t>(piece)) {
            whole = false;  // the camera ended its container early
            break;
        }
        delivered += got - skip;
        if (!more) break;
        remaining -= got;
    }
    uint8_t *block = nullptr;
    const int length = Usb_ReadPtpMessageEndian(&block);
    if (length < 0) return length == kUsbForeignAnswer ? 0 : -1;
    const uint16_t type = HostType(block), code = HostCode(block);
    free(block);
    if (type != kContainerResponse) return -1;
    return whole && code == kResponseOk && delivered == rest ? 1 : 0;
}

// Sends the download whose first part StartParted read, and reads and sends
// the others, letting go of the camera between them. Called with the
// camera held; returns with it held (true) or not (false).
bool SendParts(uint32_t handle, uint32_t transactionId, uint32_t size, int requester, bool copyToViewers) {
    uint8_t *const buffer = Usb_StreamBuffer();
    bool toMaster = true;
    uint32_t offset = 0;
    for (;;) {
        const uint32_t part = size - offset < kPartPayload ? size - offset : kPartPayload;
        const bool first = offset == 0;
        const uint8_t *piece = buffer + kHeaderLength;
        uint32_t pieceLength = part;
        if (first) {
            // The part's own header becomes the whole object's.
            uint32_to_bytes(kHeaderLength + size, buffer);
            uint16_to_bytes(kContainerData, buffer + 4);
            uint16_to_bytes(kOpGetObject, buffer + 6);
            uint32_to_bytes(transactionId, buffer + 8);
            piece = buffer;
            pieceLength += kHeaderLength;
        }
        if (toMaster && SendPtpAnswer(requester, first ? kMsgPtp : kMsgPtpContinuation, piece, pieceLength) != 1)
            toMaster = false;
        if (copyToViewers) {
            StartViewerCopy(first ? kMsgViewerDataFirst : kMsgViewerDataMore, pieceLength);
            AddViewerCopyBytes(piece, pieceLength);
            EndViewerCopy(true);
        }
        offset += part;
        if (offset == size) break;
        if (!toMaster && !copyToViewers) return true;
        if (Usb_PassLock(kPartedRetakeSeconds, copyToViewers ? HoldViewerCopies : nullptr) != 1) {
            BreakOffParted(requester, toMaster, copyToViewers, offset, size);
            return false;
        }
        if (toMaster && !AnyViewerConnected()) {
            LOG_INFO("no viewer is left: the last %u bytes of the download come in one go", size - offset);
            const int streamed = StreamRest(handle, offset, size, requester);
            if (streamed < 0) {
                LOG_WARNING("reading the rest of a download failed, closing the camera link");
                CloseCameraLink();
            }
            if (streamed != 1) {
                BreakOffParted(requester, toMaster, copyToViewers, offset, size);
                return true;
            }
            break;
        }
        const uint32_t wanted = size - offset < kPartPayload ? size - offset : kPartPayload;
        uint32_t dataBytes = 0;
        const int code = ReadPart(handle, offset, wanted, &dataBytes);
        if (code == -1) {
            LOG_WARNING("reading a part of a download failed, closing the camera link");
            CloseCameraLink();
        }
        if (code == kResponseSessionNotOpen) {
            LOG_WARNING("the camera has no session open; the supervisor reopens it");
            HwPtp_SessionLost();
        }
        if (code != kResponseOk || dataBytes != kHeaderLength + wanted) {
            if (code != -1) LOG_WARNING("the camera answered a part at %u with 0x%04X", offset, code);
            BreakOffParted(requester, toMaster, copyToViewers, offset, size);
            return true;
        }
    }
    if (toMaster) {
        uint8_t response[kHeaderLength];
        PutResponseHeader(response, sizeof response, kResponseOk, transactionId);
        SendPtpAnswer(requester, kMsgPtp, response, sizeof response);
    }
    return true;
}

}  // namespace

void ProcessPtpMessage(uint8_t *request, uint8_t *release, int requester, bool copyToViewers,
                       const uint8_t *relayHeader) {
    uint32_t total;
    memcpy(&total, request, sizeof total);
    uint8_t *containers = request + kNetworkHeaderLength;
    const uint32_t length = total - kNetworkHeaderLength;

    if (length > total || RefuseRequest(containers, length, requester)) {
        free(release);
        return;
    }
    if (uint16_t answer = SessionRequestAnswer(containers)) {
        SendSessionAnswer(requester, answer, bytes_to_uint32(containers + 8));
        free(release);
        return;
    }
    const uint32_t transactionId = bytes_to_uint32(containers + 8);
    // Both waits, for the viewers' copies and for the camera, share the one
    // time limit.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kLockSeconds);
    auto left = [&] {
        const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        return rest.count() > 0 ? static_cast<unsigned>(rest.count()) : 0u;
    };
    CopiesHold copies;
    bool locked = !copyToViewers || copies.Take(kLockSeconds * 1000u);
    if (locked) locked = Usb_TimedGetLockMilliseconds(left()) == 1;
    if (!locked) {
        SendMadeUpResponse(kResponseDeviceBusy, transactionId);
        free(release);
        return;
    }
    const bool toViewer = requester >= 0 && IsViewerConnection(requester);
    const uint32_t headerLength = relayHeader != nullptr ? kRelayFixedLength + bytes_to_uint32(relayHeader + 6) : 0;
    // The master's large GetObject while viewers are connected is read in
    // parts (see SendParts).
    if (requester >= 0 && !toViewer && length == kHeaderLength + 4 && bytes_to_uint16(containers + 4) == kContainerCommand &&
        bytes_to_uint16(containers + 6) == kOpGetObject && AnyViewerConnected()) {
        uint32_t size = 0;
        switch (StartParted(containers, &size)) {
        case PartedStart::Ready: {
            if (copyToViewers) BeginViewerCopies(false, relayHeader, headerLength, true);
            // The request may lie in the relay block, which goes now.
            const uint32_t handle = bytes_to_uint32(containers + kHeaderLength);
            free(release);
            const bool held = SendParts(handle, transactionId, size, requester, copyToViewers);
            if (copyToViewers) EndViewerCopies();
            if (held) Usb_ReleaseLock();
            return;
        }
        case PartedStart::Plain: break;
        case PartedStart::WriteFailed:
            CloseCameraLink();
            Usb_ReleaseLock();
            SendMadeUpResponse(kResponseSessionNotOpen, Usb_TransactionId());
            free(release);
            return;
        case PartedStart::ReadFailed:
            LOG_WARNING("reading the camera's answer failed, closing the camera link");
            CloseCameraLink();
            Usb_ReleaseLock();
            free(release);
            return;
        }
    }
    if (Usb_WritePtpMessage(containers, length) < 0) {
        CloseCameraLink();
        SendMadeUpResponse(kResponseSessionNotOpen, Usb_TransactionId());
        Usb_ReleaseLock();
        free(release);
        return;
    }
    if (copyToViewers) {
        // Live-view frame fetches give each viewer the newest frame; any
        // other shared answer reaches every viewer whole.
        const uint16_t operation = bytes_to_uint16(containers + 6);
        const bool frame = bytes_to_uint16(containers + 4) == kContainerCommand &&
                           (operation == kOpEosViewFinder || operation == kOpNikonLiveViewImage);
        BeginViewerCopies(frame, relayHeader, headerLength);
    }
    // The relay header is copied by now; the request was written.
    free(release);
    release = nullptr;
    const int forwarded = ForwardAnswer(requester, toViewer, copyToViewers);
    if (copyToViewers) EndViewerCopies();
    if (forwarded == kUsbForeignAnswer) {
        AnswerForeignTransaction(requester, transactionId);
    } else if (forwarded < 0) {
        LOG_WARNING("reading the camera's answer failed, closing the camera link");
        CloseCameraLink();
    }
    Usb_ReleaseLock();
}

namespace {

// A data source that counts what was taken from it and remembers a failure.
struct CountedSource {
    UsbDataSource inner;
    int64_t taken;
    bool failed;
};

bool ReadCounted(void *context, uint8_t *into, uint32_t length) {
    auto *counted = static_cast<CountedSource *>(context);
    if (counted->failed || !counted->inner.read(counted->inner.context, into, length)) {
        counted->failed = true;
        return false;
    }
    counted->taken += length;
    return true;
}

}  // namespace

int64_t ProcessStreamedPtpMessage(uint8_t *head, uint32_t headLength, UsbDataSource source, int requester) {
    // The shape: one command container, then the data container's header
    // for the same operation. When the two lengths frame the message, the
    // data's length is known even if the rest is not right, and it is
    // skipped.
    const uint32_t commandLength = headLength >= 4 ? bytes_to_uint32(head) : 0;
    const bool framed = commandLength >= kHeaderLength && commandLength <= kMaxCommandLength &&
                        headLength == commandLength + kHeaderLength &&
                        bytes_to_uint32(head + commandLength) >= kHeaderLength;
    uint8_t *command = head;
    uint8_t *dataHeader = head + commandLength;
    const int64_t payload = framed ? bytes_to_uint32(dataHeader) - int64_t{kHeaderLength} : 0;
    const bool shaped = framed && PtpRun_IsWellFormed(head, commandLength) &&
                        bytes_to_uint16(head + 4) == kContainerCommand &&
                        bytes_to_uint16(dataHeader + 4) == kContainerData &&
                        bytes_to_uint16(dataHeader + 6) == bytes_to_uint16(head + 6);
    if (!shaped) {
        SendMadeUpResponse(kResponseSessionNotOpen, Usb_TransactionId());
        return payload;
    }
    if (uint16_t answer = SessionRequestAnswer(command)) {
        SendSessionAnswer(requester, answer, bytes_to_uint32(command + 8));
        return payload;
    }
    if (Usb_TimedGetLock(kLockSeconds) != 1) {
        SendMadeUpResponse(kResponseDeviceBusy, bytes_to_uint32(command + 8));
        return payload;
    }
    CountedSource counted{source, 0, false};
    const int written = Usb_WritePtpDataFrom(command, commandLength, dataHeader, {ReadCounted, &counted});
    if (counted.failed) {
        // The sender failed in the middle; the camera was told to cancel
        // the transaction (or its link was closed) and answers nothing.
        if (written < 0) CloseCameraLink();
        Usb_ReleaseLock();
        return -1;
    }
    if (written < 0) {
        CloseCameraLink();
        SendMadeUpResponse(kResponseSessionNotOpen, Usb_TransactionId());
        Usb_ReleaseLock();
        return payload - counted.taken;
    }
    // Only the master streams a data phase; its answer goes to it alone.
    const int forwarded = ForwardAnswer(requester, false, false);
    if (forwarded == kUsbForeignAnswer) {
        AnswerForeignTransaction(requester, bytes_to_uint32(command + 8));
    } else if (forwarded < 0) {
        LOG_WARNING("reading the camera's answer failed, closing the camera link");
        CloseCameraLink();
    }
    Usb_ReleaseLock();
    return 0;
}

int HandlePtpMessageRelay(const uint8_t *containers, uint32_t length, uint16_t *responseCode) {
    // Programs are checked when they are uploaded; a run that is not one
    // transaction never reaches the camera here either.
    if (const int check = PtpRun_CheckRequest(containers, length); check != kRequestUsable) {
        LOG_WARNING("PTP step of %u bytes refused: %s", length, PtpRun_RequestCheckText(check));
        *responseCode = kResponseOperationNotSupported;
        return static_cast<int>(length);
    }
    // A capture program is an app's too: its session requests get the same
    // answers, and the step counts as done.
    if (uint16_t answer = SessionRequestAnswer(containers)) {
        *responseCode = answer;
        return static_cast<int>(length);
    }
    switch (LockForStep()) {
    case StepLock::Taken: break;
    case StepLock::Cancelled:
        // Nothing was sent; the executor reports the program cancelled.
        *responseCode = kResponseDeviceBusy;
        return 0;
    case StepLock::Busy:
        *responseCode = kResponseDeviceBusy;
        return -1;
    }
    // The transport writes the transaction id into the containers it sends,
    // so each attempt works on a fresh copy and the program stays unchanged.
    uint8_t *run = static_cast<uint8_t *>(malloc(length != 0 ? length : 1));
    if (run == nullptr) {
        Usb_ReleaseLock();
        return -1;
    }
    // Busy answers are repeated, but not for ever: a cancel request or the
    // time limit ends the repeats, and the step then reports the camera's
    // busy answer like any answer that is not OK.
    const auto limit = std::chrono::milliseconds(BusyRepeatLimitMilliseconds());
    const auto started = std::chrono::steady_clock::now();
    for (;;) {
        memcpy(run, containers, length);
        int written = Usb_WritePtpMessage(run, length);
        if (written < 0) break;
        const int dropped = DropAnswer(responseCode);
        if (dropped == kUsbForeignAnswer) {
            // The camera was out of step; the transport has drained it and
            // the link stays. The step fails as one answered not OK does.
            *responseCode = kResponseGeneralError;
            free(run);
            Usb_ReleaseLock();
            return written;
        }
        if (dropped < 0) break;
        if (*responseCode == kResponseSessionNotOpen) HwPtp_SessionLost();
        const bool busy = *responseCode == kResponseDeviceBusy || *responseCode == kResponseVendorBusy;
        if (busy && !CaptureProgramCancelled() && std::chrono::steady_clock::now() - started < limit) {
            PauseBeforeBusyRepeat();
            continue;
        }
        if (busy) LOG_WARNING("camera still busy; step given up (%s)", CaptureProgramCancelled() ? "cancelled" : "time limit");
        free(run);
        Usb_ReleaseLock();
        return written;
    }
    free(run);
    Usb_ReleaseLock();
    return -1;
}
