// PTP relay between the apps and the camera.
//
// ProcessPtpMessage serves the master, the viewers and relay messages: it
// writes the request's containers, then forwards the camera's answer to the
// requester piece by piece (one network message per piece of at most
// 5,120,000 bytes), streaming each piece from the camera to the network in
// transfers of kUsbStreamTransfer; when data containers are also copied to
// the viewers, a piece is held whole (at most one at a time).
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

// A response the service makes up itself, always addressed to the master.
void SendMadeUpResponse(uint16_t code, uint32_t transactionId) {
    uint8_t response[12];
    uint32_to_bytes(sizeof response, response);
    uint16_to_bytes(kContainerResponse, response + 4);
    uint16_to_bytes(code, response + 6);
    uint32_to_bytes(transactionId, response + 8);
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

// Answers a session request on the requester's own connection, with its
// transaction id, as the camera would.
void SendSessionAnswer(int requester, uint16_t code, uint32_t transactionId) {
    uint8_t response[16];
    const uint32_t length = code == kResponseSessionAlreadyOpen ? 16 : 12;
    uint32_to_bytes(length, response);
    uint16_to_bytes(kContainerResponse, response + 4);
    uint16_to_bytes(code, response + 6);
    uint32_to_bytes(transactionId, response + 8);
    uint32_to_bytes(kBridgeSessionId, response + 12);
    if (requester >= 0) SendPtpAnswer(requester, kMsgPtp, response, length);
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
    uint32_to_bytes(sizeof response, response);
    uint16_to_bytes(kContainerResponse, response + 4);
    uint16_to_bytes(kResponseOperationNotSupported, response + 6);
    uint32_to_bytes(bytes_to_uint32(containers + 8), response + 8);
    uint32_to_bytes(static_cast<uint32_t>(check), response + 12);
    if (requester >= 0) SendPtpAnswer(requester, kMsgPtp, response, sizeof response);
    return true;
}

// The camera's answer belonged to another transaction: the transport has
// dropped it and what the camera had queued behind it. The requester gets a
// made-up General Error with its own transaction id, on its own connection,
// in place of the answer it was waiting for.
void AnswerForeignTransaction(int requester, uint32_t transactionId) {
    uint8_t response[12];
    uint32_to_bytes(sizeof response, response);
    uint16_to_bytes(kContainerResponse, response + 4);
    uint16_to_bytes(kResponseGeneralError, response + 6);
    uint32_to_bytes(transactionId, response + 8);
    if (requester >= 0) SendPtpAnswer(requester, kMsgPtp, response, sizeof response);
}

void CloseCameraLink() {
    Usb_Close();
    HwPtp_UsbClosed();
}

// The relay header copy: the first 10 + n bytes of the relay payload.
void SendRelayHeaderToViewers(const uint8_t *relayHeader) {
    uint32_t extraLength = bytes_to_uint32(relayHeader + 6);
    SendMessageToClients(kMsgRelayHeaderCopy, relayHeader, kRelayFixedLength + extraLength);
}

// ForwardAnswer for an exchange whose data phase also goes to the viewers:
// each piece is read whole into a block of its own and then sent to the
// requester and to every viewer.
int ForwardAnswerWithCopies(int requester, bool copyToViewers, const uint8_t *&relayHeader, uint8_t *&release) {
    uint32_t remaining = 0;
    uint16_t containerType = 0;
    bool stopSending = false;
    for (;;) {
        uint8_t *piece = nullptr;
        int more = 0;
        const bool startsContainer = remaining == 0;
        int got = Usb_ReadPtpMessageWithMax(&piece, remaining, &more);
        if (got < 0) return got == kUsbForeignAnswer ? kUsbForeignAnswer : -1;
        uint32_t pieceLength = static_cast<uint32_t>(got);
        if (startsContainer) {
            // The transport only hands out a first piece that holds a whole
            // 12-byte header.
            remaining = bytes_to_uint32(piece);
            containerType = bytes_to_uint16(piece + 4);
            if (containerType == kContainerResponse && bytes_to_uint16(piece + 6) == kResponseSessionNotOpen) {
                LOG_WARNING("the camera has no session open; the supervisor reopens it");
                HwPtp_SessionLost();
            }
        }
        if (!stopSending) {
            const uint8_t type = startsContainer ? kMsgPtp : kMsgPtpContinuation;
            // A requester that fails a piece has had its connection shut
            // down (a viewer that is too slow, a master that stalled).
            if (requester >= 0 && SendPtpAnswer(requester, type, piece, pieceLength) != 1) stopSending = true;
            if (!stopSending && copyToViewers && containerType == kContainerData) {
                if (relayHeader != nullptr) {
                    SendRelayHeaderToViewers(relayHeader);
                    relayHeader = nullptr;
                    free(release);
                    release = nullptr;
                }
                SendMessageToClients(startsContainer ? kMsgViewerDataFirst : kMsgViewerDataMore, piece,
                                     pieceLength);
            }
        }
        free(piece);
        if (more) {
            remaining = pieceLength <= remaining ? remaining - pieceLength : 0;
            if (remaining > 0) continue;
        }
        // A short read of a continuation still ends the container: the
        // transport reports what arrived, and the rest will never come.
        if (containerType == kContainerResponse) return 1;
        remaining = 0;
    }
}

// Reads the camera's answer up to its response container and forwards it.
// Returns 1; kUsbForeignAnswer when a container of the answer belonged to
// another transaction (the transport has dropped it and everything queued
// behind it; nothing of it was forwarded); -1 when a read failed (the link
// is then closed by the caller).
//
// Each piece goes out as one network message whose header carries the
// piece's length, and its bytes are passed on transfer by transfer as they
// come from the camera through the transport's stream buffer. A piece the
// camera fails to complete (a failed read, or a container that ends before
// its length field said) cannot complete its message either: the
// requester's connection is then shut down, and nothing more of the
// exchange is sent to anyone.
int ForwardAnswer(int requester, bool copyToViewers, const uint8_t *&relayHeader, uint8_t *&release) {
    if (copyToViewers) return ForwardAnswerWithCopies(requester, copyToViewers, relayHeader, release);
    uint8_t *const buffer = Usb_StreamBuffer();
    uint32_t remaining = 0;
    uint16_t containerType = 0;
    bool stopSending = requester < 0;
    for (;;) {
        int more = 0;
        const bool startsContainer = remaining == 0;
        int piece = Usb_BeginPtpPiece(remaining, &more);
        if (piece < 0) return piece == kUsbForeignAnswer ? kUsbForeignAnswer : -1;
        StreamedMessage message;
        if (!stopSending && StartStreamedMessage(&message, requester, startsContainer ? kMsgPtp : kMsgPtpContinuation,
                                                 static_cast<uint32_t>(piece)) != 1)
            stopSending = true;
        const bool sending = !stopSending;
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
            if (sending) SendStreamedPart(&message, buffer, static_cast<uint32_t>(count));
            got += static_cast<uint32_t>(count);
        }
        if (sending && FinishStreamedMessage(&message) != 1) {
            if (got < static_cast<uint32_t>(piece))
                LOG_WARNING("the camera ended a piece after %u of %d bytes; the requester's connection is shut down",
                            got, piece);
            stopSending = true;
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
    if (Usb_TimedGetLock(kLockSeconds) != 1) {
        SendMadeUpResponse(kResponseDeviceBusy, transactionId);
        free(release);
        return;
    }
    if (Usb_WritePtpMessage(containers, length) < 0) {
        CloseCameraLink();
        SendMadeUpResponse(kResponseSessionNotOpen, Usb_TransactionId());
        Usb_ReleaseLock();
        free(release);
        return;
    }
    if (relayHeader == nullptr) {
        free(release);
        release = nullptr;
    }
    const int forwarded = ForwardAnswer(requester, copyToViewers, relayHeader, release);
    if (forwarded == kUsbForeignAnswer) {
        AnswerForeignTransaction(requester, transactionId);
    } else if (forwarded < 0) {
        LOG_WARNING("reading the camera's answer failed, closing the camera link");
        CloseCameraLink();
    }
    Usb_ReleaseLock();
    free(release);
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
