// PTP/IP face of the bridge (see PtpIp.h).
//
// Threads: the listener accepts connections and gives each its own thread,
// which reads the first packet to learn what the connection is. A command
// connection's thread then serves the client's operations one at a time;
// an event connection's thread only watches for its end and answers
// probes. One more thread reads camera events and sends them to the
// client's event connection. The client record is shared: whoever sees a
// fault shuts both sockets down, the threads end, and the last one to let
// go of the record closes the descriptors.

#include "net/PtpIp.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "link/HwPtp.h"
#include "net/NetInternal.h"
#include "net/SocketController.h"
#include "service/Log.h"
#include "service/ServiceEnv.h"
#include "service/Thread.h"
#include "transport/ByteOrder.h"
#include "transport/Usb.h"

namespace {

constexpr uint16_t kOpOpenSession = 0x1002;
constexpr uint16_t kOpCloseSession = 0x1003;
constexpr uint16_t kResponseOk = 0x2001;
constexpr uint16_t kResponseGeneralError = 0x2002;
constexpr uint16_t kResponseSessionNotOpen = 0x2003;
constexpr uint16_t kResponseDeviceBusy = 0x2019;
constexpr uint16_t kContainerCommand = 1;
constexpr uint16_t kContainerData = 2;
constexpr uint16_t kContainerResponse = 3;
constexpr uint16_t kContainerEvent = 4;
constexpr uint32_t kContainerHeader = 12;
constexpr uint32_t kDataPhaseOut = 2;
// Init Fail reasons.
constexpr uint32_t kFailRejected = 1;
constexpr uint32_t kFailBusy = 2;
constexpr uint32_t kProtocolVersion = 0x00010000;  // 1.0: minor 0, major 1
constexpr int kLockSeconds = 8;
constexpr int kListenBacklog = 5;
constexpr unsigned kEventWaitMs = 30;
constexpr unsigned kEventPauseMicroseconds = 70000;
constexpr unsigned kRetryPauseMicroseconds = 200000;
constexpr char kFriendlyName[] = "Quorvex bridge";
// The bridge's identity towards clients. Clients only compare it between
// connections, so a fixed value serves.
constexpr uint8_t kGuid[16] = {0x51, 0x75, 0x6f, 0x72, 0x76, 0x65, 0x78, 0x00,
                               0x62, 0x72, 0x69, 0x64, 0x67, 0x65, 0x00, 0x01};

// Monotonic milliseconds, cut to 32 bits: only differences of a few
// seconds are taken, which unsigned arithmetic gets right across the wrap
// (and 32-bit atomics need no helper library on a 32-bit router).
uint32_t NowMilliseconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint32_t>(static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u);
}

struct Client {
    int command = -1;
    std::atomic<int> event{-1};
    uint32_t number = 0;
    std::mutex eventSend;  // the event thread and the handshake both write there
    // Liveness: when a packet last came from the client on either
    // connection, whether a Probe Request is outstanding and when it went
    // out, and whether one of its operations is being served (the client
    // then waits for the bridge, not the other way round).
    std::atomic<uint32_t> lastHeard{NowMilliseconds()};
    std::atomic<uint32_t> probeSent{0};
    std::atomic<bool> probing{false};
    std::atomic<bool> serving{false};
    // Whether the client speaks probes (it answered one of ours or sent
    // one itself), and whether it left one unanswered without that: many
    // initiators (gphoto2 among them) never answer, and such a client is
    // watched by TCP keep-alive alone rather than taken for gone.
    std::atomic<bool> answersProbes{false};
    std::atomic<bool> ignoresProbes{false};
    void Heard() {
        lastHeard = NowMilliseconds();
        probing = false;
    }
    ~Client() {
        if (command >= 0) close(command);
        int e = event.load();
        if (e >= 0) close(e);
    }
    void ShutDown() {
        if (command >= 0) shutdown(command, SHUT_RDWR);
        int e = event.load();
        if (e >= 0) shutdown(e, SHUT_RDWR);
    }
};

std::mutex mClientMutex;
std::shared_ptr<Client> mClient;  // the one admitted client, or none
bool mAllowed = true;
uint32_t mNextConnectionNumber = 1;

// Camera events carry the bridge's transaction ids; the client knows its
// own. The last few transactions relayed for the client map one to the other.
struct IdPair {
    uint32_t bridge;
    uint32_t client;
};
std::mutex mIdMutex;
IdPair mIds[16];
size_t mIdCount = 0;
size_t mIdNext = 0;

int mListenPort = 0;

// Connections whose first packet has not come yet. Each has a thread that
// waits at most the stall time for it; past this many, further connections
// are closed at once, so a flood of connections cannot pile up threads.
constexpr int kMaxPendingConnections = 8;
std::atomic<int> mPendingConnections{0};

// Counts a connection out of the pending ones when its first packet has
// been dealt with, however that ends.
struct PendingConnection {
    bool counted = true;
    void Done() {
        if (counted) mPendingConnections.fetch_sub(1);
        counted = false;
    }
    ~PendingConnection() { Done(); }
};

std::shared_ptr<Client> CurrentClient() {
    std::lock_guard<std::mutex> lock(mClientMutex);
    return mClient;
}

// Ends a client: both connections are shut down, and it stops being the
// current one, so a new client may come.
void DropClient(const std::shared_ptr<Client> &client) {
    client->ShutDown();
    std::lock_guard<std::mutex> lock(mClientMutex);
    if (mClient == client) mClient.reset();
}

void RememberIds(uint32_t bridge, uint32_t client) {
    std::lock_guard<std::mutex> lock(mIdMutex);
    mIds[mIdNext] = {bridge, client};
    mIdNext = (mIdNext + 1) % (sizeof mIds / sizeof mIds[0]);
    if (mIdCount < sizeof mIds / sizeof mIds[0]) ++mIdCount;
}

uint32_t ClientIdFor(uint32_t bridge) {
    std::lock_guard<std::mutex> lock(mIdMutex);
    for (size_t i = 0; i < mIdCount; ++i)
        if (mIds[i].bridge == bridge) return mIds[i].client;
    return 0xFFFFFFFFu;
}

// --- Socket helpers ---------------------------------------------------------

// Reads exactly length bytes. With mayIdle the first byte may be waited
// for without limit (a client between requests); after that, and always
// without mayIdle, each wait for more is limited to the stall time.
bool ReadExact(int fd, uint8_t *into, size_t length, bool mayIdle) {
    size_t done = 0;
    while (done < length) {
        struct pollfd p = {fd, POLLIN, 0};
        int timeout = (mayIdle && done == 0) ? -1 : kPtpIpStallSeconds * 1000;
        int ready = poll(&p, 1, timeout);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        ssize_t n = recv(fd, into + done, length - done, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// One packet: the 8-byte header (length, type), then fixed fields, then an
// optional payload that is sent from where it lies.
bool SendPacket(int fd, uint32_t type, const uint8_t *fields, uint32_t fieldsLength, const uint8_t *payload = nullptr,
                uint32_t payloadLength = 0) {
    // Header and fields are small; they go out as one part, the payload
    // (up to a relay piece) from where it lies.
    uint8_t head[kPtpIpHeaderLength + 64];
    if (fieldsLength > sizeof head - kPtpIpHeaderLength) return false;
    uint32_to_bytes(kPtpIpHeaderLength + fieldsLength + payloadLength, head);
    uint32_to_bytes(type, head + 4);
    if (fieldsLength != 0) memcpy(head + kPtpIpHeaderLength, fields, fieldsLength);
    return SendBytesWhole(fd, head, kPtpIpHeaderLength + fieldsLength, payload, payloadLength);
}

bool SendOperationResponse(int fd, uint16_t code, uint32_t transactionId, const uint32_t *params = nullptr,
                           uint8_t count = 0) {
    uint8_t fields[6 + 4 * 5];
    uint16_to_bytes(code, fields);
    uint32_to_bytes(transactionId, fields + 2);
    for (uint8_t i = 0; i < count && i < 5; ++i) uint32_to_bytes(params[i], fields + 6 + 4 * i);
    return SendPacket(fd, kPtpIpOperationResponse, fields, 6 + 4u * (count < 5 ? count : 5));
}

bool SendInitFail(int fd, uint32_t reason) {
    uint8_t fields[4];
    uint32_to_bytes(reason, fields);
    return SendPacket(fd, kPtpIpInitFail, fields, sizeof fields);
}

bool SendInitCommandAck(int fd, uint32_t number) {
    std::vector<uint8_t> fields(4 + 16);
    uint32_to_bytes(number, fields.data());
    memcpy(fields.data() + 4, kGuid, sizeof kGuid);
    for (const char *c = kFriendlyName;; ++c) {  // UTF-16LE with its terminator
        fields.push_back(static_cast<uint8_t>(*c));
        fields.push_back(0);
        if (*c == '\0') break;
    }
    uint8_t version[4];
    uint32_to_bytes(kProtocolVersion, version);
    fields.insert(fields.end(), version, version + 4);
    return SendPacket(fd, kPtpIpInitCommandAck, fields.data(), static_cast<uint32_t>(fields.size()));
}

// Reads a packet header and, for every type but Data and End Data, the
// rest of the packet into body (its whole bytes, header included).
// Data packets are left for the caller to stream. False on a broken or
// over-long packet, the end of the stream or a stall.
bool ReadPacket(int fd, std::vector<uint8_t> &packet, bool mayIdle, uint32_t *type, uint32_t *length) {
    uint8_t header[kPtpIpHeaderLength];
    if (!ReadExact(fd, header, sizeof header, mayIdle)) return false;
    *length = bytes_to_uint32(header);
    *type = bytes_to_uint32(header + 4);
    if (*length < kPtpIpHeaderLength) return false;
    if (*type == kPtpIpData || *type == kPtpIpEndData) {
        packet.assign(header, header + sizeof header);
        return true;
    }
    if (*length > kPtpIpMaxControlPacket) return false;
    packet.resize(*length);
    memcpy(packet.data(), header, sizeof header);
    return ReadExact(fd, packet.data() + sizeof header, *length - sizeof header, false);
}

// --- Liveness ------------------------------------------------------------------

// How often a connection's thread looks at its client's liveness while it
// waits for the next packet.
constexpr int kLivenessTickMilliseconds = 500;

// Lets the kernel find a peer that vanished without closing (a phone that
// left the Wi-Fi): keep-alive probes after kPtpIpProbeIdleSeconds of
// silence, and sent data that stays unacknowledged for kSendStallSeconds
// ends the connection. An idle peer whose kernel still answers but whose
// program does not is found by the Probe Requests (ClientIsAlive).
void WatchPeer(int fd) {
    int on = 1, idle = kPtpIpProbeIdleSeconds, interval = 1, count = kPtpIpProbeAnswerSeconds;
    unsigned userTimeout = kSendStallSeconds * 1000u;
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
    setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof userTimeout);
}

// Run by the thread that owns the probing connection fd (the event
// connection once there is one, else the command connection) while it
// waits for a packet. A client silent for kPtpIpProbeIdleSeconds is sent a
// Probe Request; when nothing at all comes from it within
// kPtpIpProbeAnswerSeconds more, a client that speaks probes is gone.
// False then (or when the probe could not be sent): the caller drops the
// client. A client that has never answered one is probed once and then
// left to TCP keep-alive.
bool ClientIsAlive(Client &client, int fd, std::mutex *sendLock) {
    if (client.serving.load() || client.ignoresProbes.load()) return true;
    const uint32_t now = NowMilliseconds();
    if (client.probing.load()) {
        if (now - client.probeSent.load() < kPtpIpProbeAnswerSeconds * 1000u) return true;
        if (!client.answersProbes.load()) {
            LOG_INFO("PTP/IP client does not answer probes; TCP keep-alive watches it");
            client.ignoresProbes = true;
            return true;
        }
        LOG_WARNING("PTP/IP client did not answer a probe within %d s; dropping it", kPtpIpProbeAnswerSeconds);
        return false;
    }
    if (now - client.lastHeard.load() < kPtpIpProbeIdleSeconds * 1000u) return true;
    client.probeSent = now;
    client.probing = true;
    if (sendLock == nullptr) return SendPacket(fd, kPtpIpProbeRequest, nullptr, 0);
    std::lock_guard<std::mutex> lock(*sendLock);
    return SendPacket(fd, kPtpIpProbeRequest, nullptr, 0);
}

enum class Wait { Readable, Gone };

// Waits for the next packet on fd, keeping an eye on the client's liveness
// meanwhile when probes is set.
Wait WaitForPacket(Client &client, int fd, bool probes, std::mutex *sendLock) {
    for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        int ready = poll(&p, 1, kLivenessTickMilliseconds);
        if (ready < 0 && errno != EINTR) return Wait::Gone;
        if (ready > 0) return Wait::Readable;
        if (probes || client.event.load() < 0) {
            if (!ClientIsAlive(client, fd, sendLock)) return Wait::Gone;
        }
    }
}

// --- Operations --------------------------------------------------------------

enum class Outcome { Served, ClientGone };

void CloseCameraLink() {
    Usb_Close();
    HwPtp_UsbClosed();
}

// A client's data phase: Start Data, then Data packets up to End Data.
// The Start Data is read before the camera is locked; the packets' payload
// is then taken as the camera takes it (DataPhase is the source of
// Usb_WritePtpDataFrom), so that no more than one transfer of it is held.
struct DataPhase {
    int fd = -1;
    uint32_t transactionId = 0;
    uint32_t total = 0;        // payload bytes announced by Start Data
    uint32_t left = 0;         // of those, still to take
    uint32_t packetLeft = 0;   // payload bytes left in the current packet
    bool ended = false;        // the End Data packet has begun
    bool failed = false;
};

bool ReadStartData(int fd, uint32_t transactionId, DataPhase *phase) {
    std::vector<uint8_t> packet;
    uint32_t type = 0, length = 0;
    if (!ReadPacket(fd, packet, false, &type, &length)) return false;
    PtpIpPacket start;
    if (type != kPtpIpStartData || !PtpIp_ParsePacket(packet.data(), length, &start)) return false;
    if (start.transactionId != transactionId || start.totalLength > kPtpIpMaxDataOut) {
        LOG_WARNING("PTP/IP data phase of %llu bytes refused", static_cast<unsigned long long>(start.totalLength));
        return false;
    }
    phase->fd = fd;
    phase->transactionId = transactionId;
    phase->total = phase->left = static_cast<uint32_t>(start.totalLength);
    return true;
}

// Begins the next Data or End Data packet of the phase.
bool NextDataPacket(DataPhase *phase) {
    if (phase->ended) return false;
    uint8_t head[kPtpIpHeaderLength + 4];
    if (!ReadExact(phase->fd, head, sizeof head, false)) return false;
    const uint32_t length = bytes_to_uint32(head), type = bytes_to_uint32(head + 4);
    if (type != kPtpIpData && type != kPtpIpEndData) return false;
    // Data packets: header, transaction id, payload.
    if (length < sizeof head || bytes_to_uint32(head + kPtpIpHeaderLength) != phase->transactionId) return false;
    const uint32_t payload = length - static_cast<uint32_t>(sizeof head);
    if (payload > phase->left) return false;
    phase->ended = type == kPtpIpEndData;
    // End Data carries the last bytes: the phase must end with it.
    if (phase->ended && payload != phase->left) return false;
    phase->packetLeft = payload;
    return true;
}

bool ReadDataPhaseBytes(void *context, uint8_t *into, uint32_t length) {
    auto *phase = static_cast<DataPhase *>(context);
    while (length > 0 && !phase->failed) {
        if (phase->packetLeft == 0 && !NextDataPacket(phase)) break;
        const uint32_t step = length < phase->packetLeft ? length : phase->packetLeft;
        if (step > 0 && !ReadExact(phase->fd, into, step, false)) break;
        into += step;
        length -= step;
        phase->packetLeft -= step;
        phase->left -= step;
    }
    if (length > 0) phase->failed = true;
    return length == 0;
}

// Reads the rest of the phase and drops it (a phase the camera did not
// get), so that the client's next request is found where it begins.
bool FinishDataPhase(DataPhase *phase);
bool SkipDataPhase(DataPhase *phase) {
    uint8_t scratch[4096];
    while (phase->left > 0)
        if (!ReadDataPhaseBytes(phase, scratch, phase->left < sizeof scratch ? phase->left : sizeof scratch))
            return false;
    return FinishDataPhase(phase);
}

// After the last payload byte: the phase must have ended with End Data
// (an empty one may follow the last Data packet).
bool FinishDataPhase(DataPhase *phase) {
    if (phase->failed) return false;
    while (!phase->ended)
        if (!NextDataPacket(phase)) return false;
    return phase->packetLeft == 0;
}

// Forwards the camera's answer to the client: a data container as Start
// Data, one Data packet per piece and End Data with the last piece, then
// the response. Each piece is streamed: its packet header (with the length
// the container says the piece has) goes out with its first bytes, the rest
// transfer by transfer as it comes from the camera, so no piece is ever
// held whole. Keeps reading the camera to the response even when the
// client has gone, so the camera's next answer is not taken for this one.
// Returns false when the camera read failed (*cameraFailed) or the client
// could not be served whole (a send failed, or the camera ended a piece
// before its length: the packet under way is then torn, and only closing
// the connection tells the client).
bool ForwardToClient(int fd, uint32_t clientId, bool *cameraFailed, bool *outOfStep, bool *anythingSent) {
    uint8_t *const buffer = Usb_StreamBuffer();
    uint32_t remaining = 0;
    uint16_t containerType = 0;
    bool clientOk = true;
    uint8_t id[4];
    uint32_to_bytes(clientId, id);
    for (;;) {
        int more = 0;
        const bool startsContainer = remaining == 0;
        int begun = Usb_BeginPtpPiece(remaining, &more);
        if (begun == kUsbForeignAnswer) {
            // The camera answered another transaction; the transport has
            // dropped that and brought it back in step.
            *outOfStep = clientOk;
            return false;
        }
        if (begun < 0) {
            *cameraFailed = true;
            return false;
        }
        const uint32_t piece = static_cast<uint32_t>(begun);
        // The data bytes this piece's packet announces, and those still to
        // send of them.
        uint32_t packetLeft = piece - (startsContainer ? kContainerHeader : 0);
        bool packetStarted = false;
        uint32_t got = 0, containerLength = 0;
        for (int count; (count = Usb_ReadPtpPieceBytes(buffer, kUsbStreamTransfer)) != 0;) {
            if (count < 0) {
                *cameraFailed = true;
                return false;
            }
            const uint8_t *bytes = buffer;
            uint32_t n = static_cast<uint32_t>(count);
            // A container's first part is its first chunk, which holds its
            // whole header (and the whole of a response container).
            if (startsContainer && got == 0) {
                containerLength = bytes_to_uint32(buffer);
                containerType = bytes_to_uint16(buffer + 4);
                const uint16_t code = bytes_to_uint16(buffer + 6);
                // The camera lost its session by itself; the supervisor
                // reopens it.
                if (containerType == kContainerResponse && code == kResponseSessionNotOpen) HwPtp_SessionLost();
                if (clientOk && containerType == kContainerData) {
                    uint8_t fields[12];
                    uint32_to_bytes(clientId, fields);
                    uint32_to_bytes(containerLength - kContainerHeader, fields + 4);
                    uint32_to_bytes(0, fields + 8);
                    clientOk = SendPacket(fd, kPtpIpStartData, fields, sizeof fields);
                    *anythingSent = true;
                } else if (clientOk && containerType == kContainerResponse) {
                    uint32_t params[5];
                    uint8_t p = 0;
                    for (; p < 5 && kContainerHeader + 4u * (p + 1u) <= n; ++p)
                        params[p] = bytes_to_uint32(buffer + kContainerHeader + 4 * p);
                    clientOk = SendOperationResponse(fd, code, clientId, params, p);
                    *anythingSent = true;
                }
                bytes += kContainerHeader;
                n -= kContainerHeader;
            }
            got += static_cast<uint32_t>(count);
            if (!clientOk || containerType != kContainerData || (n == 0 && packetStarted)) continue;
            if (!packetStarted) {
                uint8_t head[kPtpIpHeaderLength + 4];
                uint32_to_bytes(kPtpIpHeaderLength + 4 + packetLeft, head);
                uint32_to_bytes(more ? kPtpIpData : kPtpIpEndData, head + 4);
                memcpy(head + kPtpIpHeaderLength, id, sizeof id);
                clientOk = SendBytesWhole(fd, head, sizeof head, bytes, n);
                packetStarted = true;
            } else {
                clientOk = SendBytesWhole(fd, bytes, n, nullptr, 0);
            }
            packetLeft -= n;
        }
        // A packet the camera did not fill is torn.
        if (packetStarted && packetLeft != 0) clientOk = false;
        if (startsContainer) remaining = containerLength;
        if (more && got == piece) {
            remaining -= got;
            continue;
        }
        // A short piece ends the container: the rest will never come.
        if (containerType == kContainerResponse) return clientOk;
        remaining = 0;
    }
}

Outcome ServeOperation(const std::shared_ptr<Client> &client, const PtpIpPacket &request) {
    const int fd = client->command;
    // The bridge owns the camera's session: the client may open and close
    // its own as often as it likes, the camera's stays as it is.
    if (request.code == kOpOpenSession || request.code == kOpCloseSession) {
        if (request.dataPhase == kDataPhaseOut) return Outcome::ClientGone;
        return SendOperationResponse(fd, kResponseOk, request.transactionId) ? Outcome::Served : Outcome::ClientGone;
    }
    uint8_t command[kContainerHeader + 4 * 5];
    const uint32_t commandLength = kContainerHeader + 4u * request.paramCount;
    uint32_to_bytes(commandLength, command);
    uint16_to_bytes(kContainerCommand, command + 4);
    uint16_to_bytes(request.code, command + 6);
    uint32_to_bytes(request.transactionId, command + 8);
    for (uint8_t i = 0; i < request.paramCount; ++i) uint32_to_bytes(request.params[i], command + 12 + 4 * i);
    const bool dataOut = request.dataPhase == kDataPhaseOut;
    DataPhase phase;
    if (dataOut && !ReadStartData(fd, request.transactionId, &phase)) return Outcome::ClientGone;
    uint8_t dataHeader[kContainerHeader];
    uint32_to_bytes(kContainerHeader + phase.total, dataHeader);
    uint16_to_bytes(kContainerData, dataHeader + 4);
    uint16_to_bytes(request.code, dataHeader + 6);
    uint32_to_bytes(request.transactionId, dataHeader + 8);

    if (Usb_TimedGetLock(kLockSeconds) != 1) {
        if (dataOut && !SkipDataPhase(&phase)) return Outcome::ClientGone;
        return SendOperationResponse(fd, kResponseDeviceBusy, request.transactionId) ? Outcome::Served
                                                                                     : Outcome::ClientGone;
    }
    const uint32_t bridgeId = Usb_TransactionId();
    const int written = dataOut ? Usb_WritePtpDataFrom(command, commandLength, dataHeader, {ReadDataPhaseBytes, &phase})
                                : Usb_WritePtpMessage(command, commandLength);
    if (dataOut && phase.failed) {
        // The camera was told to cancel the half-written transaction (or
        // its link was closed); the client broke its data phase.
        if (written < 0) CloseCameraLink();
        Usb_ReleaseLock();
        return Outcome::ClientGone;
    }
    if (written < 0) {
        CloseCameraLink();
        Usb_ReleaseLock();
        // A data phase the camera did not take whole can't be skipped
        // safely any more: only a phase not begun leaves the client in step.
        if (dataOut && phase.left != phase.total) return Outcome::ClientGone;
        if (dataOut && !SkipDataPhase(&phase)) return Outcome::ClientGone;
        return SendOperationResponse(fd, kResponseSessionNotOpen, request.transactionId) ? Outcome::Served
                                                                                          : Outcome::ClientGone;
    }
    const bool dataPhaseWhole = !dataOut || FinishDataPhase(&phase);
    RememberIds(bridgeId, request.transactionId);
    bool cameraFailed = false;
    bool outOfStep = false;
    bool anythingSent = false;
    bool served =
        ForwardToClient(fd, request.transactionId, &cameraFailed, &outOfStep, &anythingSent) && dataPhaseWhole;
    if (cameraFailed) {
        LOG_WARNING("reading the camera's answer for a PTP/IP client failed, closing the camera link");
        CloseCameraLink();
    }
    Usb_ReleaseLock();
    if (served) return Outcome::Served;
    // The answer that came was another transaction's: the client gets a
    // General Error in its place (after any whole data phase it already has).
    if (outOfStep && dataPhaseWhole)
        return SendOperationResponse(fd, kResponseGeneralError, request.transactionId) ? Outcome::Served
                                                                                        : Outcome::ClientGone;
    // Nothing of this answer reached the client yet: it can still be told
    // the camera is gone, as the master is. Otherwise the answer is torn
    // and only closing the connection tells the client.
    if (cameraFailed && !anythingSent && SendOperationResponse(fd, kResponseSessionNotOpen, request.transactionId))
        return Outcome::Served;
    return Outcome::ClientGone;
}

void ServeCommands(const std::shared_ptr<Client> &client) {
    std::vector<uint8_t> packet;
    for (;;) {
        uint32_t type = 0, length = 0;
        // Without an event connection the probes go on this one.
        if (WaitForPacket(*client, client->command, false, nullptr) != Wait::Readable) break;
        if (!ReadPacket(client->command, packet, true, &type, &length)) break;
        client->Heard();
        PtpIpPacket parsed;
        if (type == kPtpIpData || type == kPtpIpEndData || !PtpIp_ParsePacket(packet.data(), length, &parsed)) {
            LOG_WARNING("malformed PTP/IP packet (type %u, length %u), closing the client", type, length);
            break;
        }
        if (type == kPtpIpOperationRequest) {
            client->serving = true;
            const Outcome outcome = ServeOperation(client, parsed);
            client->Heard();  // the client waited for the bridge, not the other way round
            client->serving = false;
            if (outcome != Outcome::Served) break;
        } else if (type == kPtpIpProbeRequest) {
            client->answersProbes = true;
            if (!SendPacket(client->command, kPtpIpProbeResponse, nullptr, 0)) break;
        } else if (type == kPtpIpProbeResponse) {
            client->answersProbes = true;  // the answer to a probe of ours
        } else if (type == kPtpIpCancel) {
            // Transactions are relayed whole; there is nothing to cancel.
        } else {
            LOG_WARNING("unexpected PTP/IP packet type %u, closing the client", type);
            break;
        }
    }
    DropClient(client);
    LOG_INFO("PTP/IP client gone");
}

void WatchEvents(const std::shared_ptr<Client> &client, int fd) {
    std::vector<uint8_t> packet;
    for (;;) {
        uint32_t type = 0, length = 0;
        if (WaitForPacket(*client, fd, true, &client->eventSend) != Wait::Readable) break;
        if (!ReadPacket(fd, packet, true, &type, &length)) break;
        client->Heard();
        if (type == kPtpIpProbeResponse || type == kPtpIpProbeRequest) client->answersProbes = true;
        if (type == kPtpIpProbeResponse && length == kPtpIpHeaderLength) continue;
        if (type != kPtpIpProbeRequest) break;
        std::lock_guard<std::mutex> lock(client->eventSend);
        if (!SendPacket(fd, kPtpIpProbeResponse, nullptr, 0)) break;
    }
    DropClient(client);
}

// The first packet decides what a new connection is.
void *ServeConnection(void *context) {
    const int fd = static_cast<int>(reinterpret_cast<intptr_t>(context));
    PendingConnection pending;
    std::vector<uint8_t> packet;
    uint32_t type = 0, length = 0;
    PtpIpPacket first;
    if (!ReadPacket(fd, packet, false, &type, &length) || type == kPtpIpData || type == kPtpIpEndData ||
        !PtpIp_ParsePacket(packet.data(), length, &first)) {
        close(fd);
        return nullptr;
    }
    pending.Done();
    if (type == kPtpIpInitCommandRequest) {
        auto client = std::make_shared<Client>();
        client->command = fd;
        uint32_t refusal = 0;
        {
            std::lock_guard<std::mutex> lock(mClientMutex);
            if (!mAllowed) {
                refusal = kFailRejected;
            } else if (mClient) {
                refusal = kFailBusy;
            } else {
                client->number = mNextConnectionNumber++;
                mClient = client;
            }
        }
        if (refusal != 0) {
            LOG_INFO("PTP/IP client \"%s\" refused (%s)", first.name,
                     refusal == kFailBusy ? "another client is connected" : "clients are not allowed");
            SendInitFail(fd, refusal);
            client->command = -1;
            close(fd);
            return nullptr;
        }
        LOG_INFO("PTP/IP client \"%s\" connected", first.name);
        if (!SendInitCommandAck(fd, client->number)) {
            DropClient(client);
            return nullptr;
        }
        ServeCommands(client);
        return nullptr;
    }
    if (type == kPtpIpInitEventRequest) {
        std::shared_ptr<Client> client = CurrentClient();
        int expected = -1;
        if (!client || client->number != first.connectionNumber || !client->event.compare_exchange_strong(expected, fd)) {
            SendInitFail(fd, kFailRejected);
            close(fd);
            return nullptr;
        }
        bool acked;
        {
            std::lock_guard<std::mutex> lock(client->eventSend);
            acked = SendPacket(fd, kPtpIpInitEventAck, nullptr, 0);
        }
        if (!acked) {
            DropClient(client);
            return nullptr;
        }
        WatchEvents(client, fd);
        return nullptr;
    }
    if (type == kPtpIpProbeRequest) SendPacket(fd, kPtpIpProbeResponse, nullptr, 0);
    close(fd);
    return nullptr;
}

// Camera events reach the client's event connection as Event packets.
void *ForwardEvents(void *) {
    for (;;) {
        std::shared_ptr<Client> client = CurrentClient();
        int fd = client ? client->event.load() : -1;
        if (fd < 0) {
            usleep(kRetryPauseMicroseconds);
            continue;
        }
        client.reset();
        // The camera is read under the transport lock, as every transfer
        // is: only between exchanges, never beside one, and only briefly,
        // so a request waits at most one short event read.
        if (Usb_TimedGetLock(0) != 1) {
            usleep(kEventPauseMicroseconds);
            continue;
        }
        uint8_t buffer[512];
        int got = Usb_ReadEvent(buffer, sizeof buffer, kEventWaitMs);
        Usb_ReleaseLock();
        if (got <= 0) {
            // No event, no link or no event endpoint: look again later,
            // leaving the camera to the apps meanwhile.
            usleep(got < 0 ? kRetryPauseMicroseconds : kEventPauseMicroseconds);
            continue;
        }
        const uint32_t length = static_cast<uint32_t>(got);
        if (length < kContainerHeader || bytes_to_uint16(buffer + 4) != kContainerEvent) continue;
        const uint32_t declared = bytes_to_uint32(buffer);
        const uint32_t usable = declared < length ? declared : length;
        if (usable < kContainerHeader) continue;
        uint8_t fields[6 + 4 * 3];
        uint16_to_bytes(bytes_to_uint16(buffer + 6), fields);
        uint32_to_bytes(ClientIdFor(bytes_to_uint32(buffer + 8)), fields + 2);
        uint32_t params = (usable - kContainerHeader) / 4;
        if (params > 3) params = 3;
        memcpy(fields + 6, buffer + kContainerHeader, 4 * params);
        // The event goes to whoever is the client now: the one that was
        // current when the read began may have gone meanwhile, and a new one
        // may be waiting for exactly this event.
        client = CurrentClient();
        fd = client ? client->event.load() : -1;
        if (fd < 0) continue;
        std::lock_guard<std::mutex> lock(client->eventSend);
        if (!SendPacket(fd, kPtpIpEvent, fields, 6 + 4 * params)) DropClient(client);
    }
    return nullptr;
}

void *Listen(void *) {
    for (;;) {
        int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        struct sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(mListenPort));
        if (server < 0 || !ServiceEnv_ListenAddress(&address.sin_addr) ||
            setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
            bind(server, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
            listen(server, kListenBacklog) != 0) {
            LOG_ERROR("cannot listen for PTP/IP clients on port %d: %s", mListenPort, strerror(errno));
            if (server >= 0) close(server);
            sleep(5);
            continue;
        }
        LOG_INFO("listening for PTP/IP clients on port %d", mListenPort);
        for (;;) {
            int fd = accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                break;
            }
            SendWithoutDelay(fd);
            WatchPeer(fd);
            if (mPendingConnections.fetch_add(1) >= kMaxPendingConnections) {
                mPendingConnections.fetch_sub(1);
                close(fd);
                continue;
            }
            if (Thread_StartDetached(ServeConnection, reinterpret_cast<void *>(static_cast<intptr_t>(fd))) != 0) {
                mPendingConnections.fetch_sub(1);
                close(fd);
            }
        }
        close(server);
    }
    return nullptr;
}

// Copies a UTF-16LE name into ASCII, stopping at its terminator or the end.
void CopyName(const uint8_t *units, uint32_t bytes, char *out, size_t capacity) {
    size_t used = 0;
    for (uint32_t i = 0; i + 1 < bytes && used + 1 < capacity; i += 2) {
        uint16_t unit = bytes_to_uint16(units + i);
        if (unit == 0) break;
        out[used++] = unit >= 0x20 && unit < 0x7F ? static_cast<char>(unit) : '?';
    }
    out[used] = '\0';
}

}  // namespace

bool PtpIp_ParsePacket(const uint8_t *bytes, uint32_t length, PtpIpPacket *out) {
    if (bytes == nullptr || out == nullptr || length < kPtpIpHeaderLength) return false;
    *out = PtpIpPacket{};
    if (bytes_to_uint32(bytes) != length) return false;
    out->length = length;
    out->type = bytes_to_uint32(bytes + 4);
    const uint8_t *body = bytes + kPtpIpHeaderLength;
    const uint32_t size = length - kPtpIpHeaderLength;
    switch (out->type) {
    case kPtpIpInitCommandRequest:
        // GUID, a terminated UTF-16LE name, the protocol version.
        if (size < 16 + 2 + 4 || (size - 16 - 4) % 2 != 0) return false;
        CopyName(body + 16, size - 16 - 4, out->name, sizeof out->name);
        return true;
    case kPtpIpInitEventRequest:
        if (size != 4) return false;
        out->connectionNumber = bytes_to_uint32(body);
        return true;
    case kPtpIpOperationRequest:
        if (size < 10 || (size - 10) % 4 != 0 || (size - 10) / 4 > 5) return false;
        out->dataPhase = bytes_to_uint32(body);
        out->code = bytes_to_uint16(body + 4);
        out->transactionId = bytes_to_uint32(body + 6);
        out->paramCount = static_cast<uint8_t>((size - 10) / 4);
        for (uint8_t i = 0; i < out->paramCount; ++i) out->params[i] = bytes_to_uint32(body + 10 + 4 * i);
        return true;
    case kPtpIpStartData:
        // Transaction id and a 64-bit total; some initiators send only 32.
        if (size != 12 && size != 8) return false;
        out->transactionId = bytes_to_uint32(body);
        out->totalLength = bytes_to_uint32(body + 4);
        if (size == 12) out->totalLength |= uint64_t{bytes_to_uint32(body + 8)} << 32;
        return true;
    case kPtpIpData:
    case kPtpIpEndData:
    case kPtpIpCancel:
        if (size < 4) return false;
        out->transactionId = bytes_to_uint32(body);
        return out->type != kPtpIpCancel || size == 4;
    case kPtpIpProbeRequest:
    case kPtpIpProbeResponse:
        return size == 0;
    default:
        return false;
    }
}

int PtpIp_Start(int port) {
    if (port < 1 || port > 65535) return -1;
    mListenPort = port;
    if (Thread_StartDetached(Listen, nullptr) != 0) return -1;
    if (Thread_StartDetached(ForwardEvents, nullptr) != 0) return -1;
    return 0;
}

void PtpIp_SetClientsAllowed(bool allowed) {
    std::shared_ptr<Client> current;
    {
        std::lock_guard<std::mutex> lock(mClientMutex);
        mAllowed = allowed;
        if (!allowed) current = mClient;
    }
    if (current) DropClient(current);
}
