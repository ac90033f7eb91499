// Viewer clients on port 8327: the listener, the client list with titles,
// one reader thread per viewer, the pending client message queue and the
// single sender thread that drains it.
//
// Descriptor discipline (the same as for the master): a listed viewer's
// socket is closed only by its own reader thread. Everybody else shuts it
// down, which makes the reader's read fail. Before closing, the reader takes
// itself out of the list under the list mutex, drops the queue entries
// addressed to it and waits until the sender is no longer working on one of
// them. So every send to a viewer -- broadcasts and targeted control messages
// go only to sockets found in the list while the list mutex is held, answers
// to a viewer's own PTP request while that request is in flight -- writes to
// an open descriptor that still belongs to that viewer, never to a number
// that was closed and handed out again.

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "link/HwPtp.h"
#include "net/NetInternal.h"
#include "net/SocketController.h"
#include "service/Log.h"
#include "service/ServiceEnv.h"
#include "service/Thread.h"
#include "transport/ByteOrder.h"

namespace {

constexpr unsigned kCreateRetrySeconds = 5;
constexpr unsigned kAcceptRetrySeconds = 3;
constexpr unsigned kAllowedPollSeconds = 5;
constexpr int kListenBacklog = 5;

constexpr uint32_t kTitleSlotSize = kMaxClientTitleLength + 1;
constexpr uint32_t kTitleBytesPerViewer = 256;

// Control codes a viewer may send; any other code gets no answer.
constexpr uint8_t kViewerSetTitle = 0xA0;
constexpr uint8_t kViewerCodeB0 = 0xB0;  // always answered with the byte 1

// Relay message payload: 4 opaque bytes, sub-code, 1 opaque byte, extra
// block length n, extra block, embedded network message.
constexpr uint32_t kRelaySubCodeOffset = 4;
constexpr uint32_t kRelayExtraLengthOffset = 6;
constexpr uint32_t kRelayFixedLength = 10;

// A control message's own header: inner length and code.
constexpr uint32_t kControlHeaderLength = 5;

constexpr int kBroadcastTarget = -1;
constexpr uint32_t kEntryTargetLength = 4;

// ---- client list: sockets and titles, guarded by mClientListMutex ----
pthread_mutex_t mClientListMutex = PTHREAD_MUTEX_INITIALIZER;
int mClientSockets[kMaxClientSockets];
int mNumClientSockets = 0;
char mClientTitles[kMaxClientSockets][kTitleSlotSize];

// ---- pending client messages, guarded by mPendingClientMessagesMutex ----
// Each entry is one heap block: a signed 32-bit target (host order), then a
// copy of a message block; mPendingClientBytes adds up the message blocks.
// mInFlightTarget is the target of the entry the
// sender thread is working on (-1 for none or a broadcast); a viewer's reader
// waits on mInFlightDone until it is no longer its socket.
pthread_mutex_t mPendingClientMessagesMutex = PTHREAD_MUTEX_INITIALIZER;
uint8_t *mPendingClientMessages[kMaxPendingClientMessages];
int mNumPendingClientMessages = 0;
uint64_t mPendingClientBytes = 0;
int mInFlightTarget = kBroadcastTarget;
pthread_cond_t mInFlightDone = PTHREAD_COND_INITIALIZER;

// Wakes the sender thread when an entry is queued.
pthread_mutex_t mClientMessagesLoopMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t mClientMessagesLoopCond = PTHREAD_COND_INITIALIZER;

// Only the listener thread starts the sender, once.
std::atomic<bool> mSendClientMessagesLoopStarted{false};

// ---- the listener ----
// mListenerMutex guards the listening socket's number against being shut
// down by the control handler after the listener closed it (the number could
// already belong to another descriptor). mAllowedChanged wakes a listener
// that waits for viewers to be allowed.
std::atomic<uint8_t> mClientsAllowed{0};
std::atomic<int> mSocketClientServerFd{-1};
pthread_mutex_t mListenerMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t mAllowedChanged = PTHREAD_COND_INITIALIZER;
bool mListenerShutDown = false;

int32_t EntryTarget(const uint8_t *entry) {
    int32_t target;
    memcpy(&target, entry, sizeof target);
    return target;
}

// Length of the message block inside an entry.
uint32_t EntryBlockLength(const uint8_t *entry) { return LoadHostLength(entry + kEntryTargetLength); }

// ---- client list (callers hold mClientListMutex) ----

int FindClient(int socket) {
    for (int i = 0; i < mNumClientSockets; ++i)
        if (mClientSockets[i] == socket) return i;
    return -1;
}

int AppendClient(int socket) {
    if (mNumClientSockets >= kMaxClientSockets) return 0;
    mClientSockets[mNumClientSockets] = socket;
    memset(mClientTitles[mNumClientSockets], 0, kTitleSlotSize);
    ++mNumClientSockets;
    return 1;
}

// Removes the viewer and shuts its connection down; its reader closes it.
int RawRemoveSocket(int socket) {
    int index = FindClient(socket);
    if (index < 0) return 0;
    shutdown(socket, SHUT_RDWR);
    int later = mNumClientSockets - index - 1;
    memmove(&mClientSockets[index], &mClientSockets[index + 1], sizeof(int) * later);
    memmove(mClientTitles[index], mClientTitles[index + 1], kTitleSlotSize * later);
    --mNumClientSockets;
    mClientSockets[mNumClientSockets] = -1;
    memset(mClientTitles[mNumClientSockets], 0, kTitleSlotSize);
    return 1;
}

bool IsListed(int socket) {
    if (pthread_mutex_lock(&mClientListMutex) != 0) return false;
    bool listed = FindClient(socket) >= 0;
    pthread_mutex_unlock(&mClientListMutex);
    return listed;
}

// Adds a freshly accepted viewer unless the list is full or viewers were
// refused since it was accepted (checked under the list mutex, so a refusal
// and its RemoveAllSockets can't miss it).
bool AddAcceptedViewer(int socket) {
    if (pthread_mutex_lock(&mClientListMutex) != 0) return false;
    bool added = mClientsAllowed.load() != 0 && AppendClient(socket) == 1;
    pthread_mutex_unlock(&mClientListMutex);
    return added;
}

// Sends one message to one listed viewer; a viewer whose send fails (or
// that does not take it within kViewerSendSeconds) is dropped. A socket that
// is not in the list gets nothing.
void SendToViewer(int socket, uint8_t type, const uint8_t *payload, uint32_t length) {
    if (pthread_mutex_lock(&mClientListMutex) != 0) return;
    if (FindClient(socket) >= 0 && SendNetworkMessageWithin(socket, type, payload, length, kViewerSendSeconds) != 1)
        RawRemoveSocket(socket);
    pthread_mutex_unlock(&mClientListMutex);
}

// ---- pending queue ----

// Takes the oldest entry out of the queue and marks its target as in flight.
uint8_t *TakeNextEntry() {
    pthread_mutex_lock(&mPendingClientMessagesMutex);
    uint8_t *entry = nullptr;
    if (mNumPendingClientMessages > 0) {
        entry = mPendingClientMessages[0];
        --mNumPendingClientMessages;
        memmove(&mPendingClientMessages[0], &mPendingClientMessages[1],
                sizeof(uint8_t *) * mNumPendingClientMessages);
        mPendingClientBytes -= EntryBlockLength(entry);
        mInFlightTarget = EntryTarget(entry);
    }
    pthread_mutex_unlock(&mPendingClientMessagesMutex);
    return entry;
}

void FinishEntry() {
    pthread_mutex_lock(&mPendingClientMessagesMutex);
    mInFlightTarget = kBroadcastTarget;
    pthread_cond_broadcast(&mInFlightDone);
    pthread_mutex_unlock(&mPendingClientMessagesMutex);
}

// Drops every queued entry addressed to socket and waits until the sender is
// done with one it already took. Called by a viewer's reader before it closes
// its socket, after it left the list.
void ForgetTarget(int socket) {
    pthread_mutex_lock(&mPendingClientMessagesMutex);
    int kept = 0;
    for (int i = 0; i < mNumPendingClientMessages; ++i) {
        uint8_t *entry = mPendingClientMessages[i];
        if (EntryTarget(entry) == socket) {
            mPendingClientBytes -= EntryBlockLength(entry);
            free(entry);
        } else {
            mPendingClientMessages[kept++] = entry;
        }
    }
    mNumPendingClientMessages = kept;
    while (mInFlightTarget == socket)
        pthread_cond_wait(&mInFlightDone, &mPendingClientMessagesMutex);
    pthread_mutex_unlock(&mPendingClientMessagesMutex);
}

// Carries out one queue entry; the entry is released here or by the relay.
void DeliverPendingClientMessage(uint8_t *entry) {
    const int target = EntryTarget(entry);
    uint8_t *block = entry + kEntryTargetLength;
    uint32_t total = LoadHostLength(block);
    uint8_t *message = block;
    uint32_t length = total;
    const uint8_t *relayHeader = nullptr;

    // The low four bits 0xF mark a relay: the message to act on is the one
    // embedded behind the relay header.
    if ((block[4] & 0x0F) == (kMsgRelay & 0x0F)) {
        RelayView view;
        if (!ParseRelayBlock(block, total, &view)) {
            LOG_WARNING("queued relay with inconsistent lengths dropped");
            free(entry);
            return;
        }
        relayHeader = block + kNetworkHeaderLength;
        message = block + view.embeddedOffset;
        length = view.embeddedLength;
        StoreHostLength(message, length);
    }

    switch (message[4] & 0x0F) {
    case kMsgControl & 0x0F: {
        const uint8_t *payload = message + kNetworkHeaderLength;
        uint32_t payloadLength = length - kNetworkHeaderLength;
        if (target == kBroadcastTarget)
            SendMessageToClients(kMsgControl, payload, payloadLength);
        else
            SendToViewer(target, kMsgControl, payload, payloadLength);
        free(entry);
        return;
    }
    case kMsgPtp & 0x0F:
        // A viewer that has left gets no exchange on its behalf.
        if (target != kBroadcastTarget && !IsListed(target)) {
            free(entry);
            return;
        }
        // Broadcast: nobody gets the answer, every viewer the data phase.
        // Targeted: that viewer alone gets the answer.
        ProcessPtpMessage(message, entry, target, target == kBroadcastTarget, relayHeader);
        return;
    default:
        free(entry);
        return;
    }
}

void *SendClientMessagesLoop(void *) {
    for (;;) {
        pthread_mutex_lock(&mClientMessagesLoopMutex);
        uint8_t *entry;
        while ((entry = TakeNextEntry()) == nullptr)
            pthread_cond_wait(&mClientMessagesLoopCond, &mClientMessagesLoopMutex);
        pthread_mutex_unlock(&mClientMessagesLoopMutex);
        DeliverPendingClientMessage(entry);
        FinishEntry();
    }
    return nullptr;
}

void StartSenderOnce() {
    if (mSendClientMessagesLoopStarted.load()) return;
    if (Thread_StartDetached(SendClientMessagesLoop, nullptr) == 0)
        mSendClientMessagesLoopStarted = true;
    else
        LOG_ERROR("cannot start the viewer sender thread; will retry with the next viewer");
}

// ---- viewer readers ----

// A viewer's control message: inner header, then data; the data length comes
// from the network message. Returns false when the reply could not be sent.
bool HandleViewerControl(int socket, const uint8_t *block) {
    uint32_t total = LoadHostLength(block);
    if (total < kNetworkHeaderLength + kControlHeaderLength) return true;  // no code at all
    const uint8_t code = block[kNetworkHeaderLength + 4];
    const uint8_t *data = block + kNetworkHeaderLength + kControlHeaderLength;
    const uint32_t dataLength = total - kNetworkHeaderLength - kControlHeaderLength;
    uint8_t reply;
    switch (code) {
    case kViewerSetTitle:
        reply = static_cast<uint8_t>(SetClientSocketTitle(socket, data, dataLength));
        break;
    case kViewerCodeB0:
        reply = 1;
        break;
    default:
        return true;
    }
    return SendControlMessage(socket, code, &reply, 1) == 1;
}

void *ReadClientSocketLoop(void *context) {
    const int socket = static_cast<int>(reinterpret_cast<intptr_t>(context));
    // The message's share of the inbound budget, kept until it is handled.
    InboundReservation held;
    for (;;) {
        uint8_t *block = nullptr;
        // A viewer's messages are small; one that announces more than
        // kMaxViewerMessageLength is disconnected before anything is held.
        int got = ReadNetworkMessageHeld(&block, socket, kMaxViewerMessageLength, &held);
        if (got == -12) LOG_WARNING("viewer %d announced a message above %u bytes; disconnected", socket,
                                    kMaxViewerMessageLength);
        if (got < 0) break;
        bool keep = true;
        if (block[4] == kMsgControl)
            keep = HandleViewerControl(socket, block);
        else if (AddPendingClientMessage(block, socket) != 1)
            LOG_WARNING("message of viewer %d (type 0x%02X) dropped: queue full", socket, block[4]);
        free(block);
        // A reply that can't be sent means the viewer is gone; the shutdown
        // makes the next read fail.
        if (!keep) RemoveSocket(socket);
    }
    RemoveSocket(socket);
    ForgetTarget(socket);
    close(socket);
    LOG_INFO("viewer %d disconnected", socket);
    return nullptr;
}

// ---- listener ----

void PublishListener(int server) {
    pthread_mutex_lock(&mListenerMutex);
    mSocketClientServerFd = server;
    mListenerShutDown = false;
    pthread_mutex_unlock(&mListenerMutex);
}

void CloseListener(int server) {
    pthread_mutex_lock(&mListenerMutex);
    if (mSocketClientServerFd.load() == server) {
        mSocketClientServerFd = -1;
        mListenerShutDown = false;
    }
    close(server);
    pthread_mutex_unlock(&mListenerMutex);
}

// After a failed wait: true when the listening socket is gone (closed by the
// wait, or closed here because it is unusable or was shut down by a refusal).
bool RetireListenerIfNeeded(int server, int error) {
    pthread_mutex_lock(&mListenerMutex);
    bool gone = mSocketClientServerFd.load() != server;
    if (!gone && (error == EBADF || error == ENOTSOCK || mListenerShutDown)) {
        mSocketClientServerFd = -1;
        mListenerShutDown = false;
        close(server);
        gone = true;
    }
    pthread_mutex_unlock(&mListenerMutex);
    return gone;
}

void WaitUntilAllowed() {
    pthread_mutex_lock(&mListenerMutex);
    while (mClientsAllowed.load() == 0) {
        struct timespec deadline;
        clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_sec += kAllowedPollSeconds;
        pthread_cond_timedwait(&mAllowedChanged, &mListenerMutex, &deadline);
    }
    pthread_mutex_unlock(&mListenerMutex);
}

void AcceptViewer(int connection) {
    if (!AddAcceptedViewer(connection)) {
        LOG_WARNING("viewer connection %d closed: list full or viewers refused", connection);
        close(connection);
        return;
    }
    // The saved watermark goes out before the reader starts, so until then
    // this thread is the only one that could close the socket.
    uint8_t watermark[kWatermarkCapacity];
    uint32_t watermarkLength = CopySavedWatermark(watermark);
    if (watermarkLength > 0 &&
        SendNetworkMessage(connection, kMsgControl, watermark, watermarkLength) != 1) {
        RemoveSocket(connection);
        close(connection);
        return;
    }
    // Started only now that the first viewer is listed: the entries queued
    // before any viewer connected are carried out for it, not broadcast to
    // an empty list.
    StartSenderOnce();
    if (Thread_StartDetached(ReadClientSocketLoop,
                             reinterpret_cast<void *>(static_cast<intptr_t>(connection))) != 0) {
        LOG_ERROR("no reader thread for viewer %d", connection);
        RemoveSocket(connection);
        close(connection);
        return;
    }
    LOG_INFO("viewer %d connected", connection);
}

}  // namespace

bool ParseRelayBlock(const uint8_t *block, uint32_t total, RelayView *view) {
    if (total < kNetworkHeaderLength + kRelayFixedLength) return false;
    const uint8_t *payload = block + kNetworkHeaderLength;
    const uint32_t afterHeader = total - kNetworkHeaderLength - kRelayFixedLength;
    const uint32_t extraLength = bytes_to_uint32(payload + kRelayExtraLengthOffset);
    if (extraLength > afterHeader || afterHeader - extraLength < kNetworkHeaderLength) return false;
    const uint32_t embeddedOffset = kNetworkHeaderLength + kRelayFixedLength + extraLength;
    const uint32_t embeddedLength = bytes_to_uint32(block + embeddedOffset);
    if (embeddedLength < kNetworkHeaderLength || embeddedLength > afterHeader - extraLength)
        return false;
    view->subCode = payload[kRelaySubCodeOffset];
    view->extraLength = extraLength;
    view->embeddedOffset = embeddedOffset;
    view->embeddedLength = embeddedLength;
    return true;
}

void SetClientsAllowed(bool allowed) {
    if (allowed) {
        pthread_mutex_lock(&mListenerMutex);
        mClientsAllowed = 1;
        pthread_cond_broadcast(&mAllowedChanged);
        pthread_mutex_unlock(&mListenerMutex);
        return;
    }
    mClientsAllowed = 0;
    // A listening socket that is shut down stops accepting: a waiting
    // accept returns at once and the listener closes the socket.
    pthread_mutex_lock(&mListenerMutex);
    int server = mSocketClientServerFd.load();
    if (server >= 0) {
        shutdown(server, SHUT_RDWR);
        mListenerShutDown = true;
    }
    pthread_mutex_unlock(&mListenerMutex);
    RemoveAllSockets();
}

int WaitForClientSocketConnection(int listeningSocket) {
    WaitUntilAllowed();
    if (listen(listeningSocket, kListenBacklog) != 0) return -1;
    if (mClientsAllowed.load() == 0) {
        CloseListener(listeningSocket);
        errno = ECONNABORTED;
        return -1;
    }
    for (;;) {
        int connection = accept(listeningSocket, nullptr, nullptr);
        if (connection >= 0) SendWithoutDelay(connection);
        if (connection >= 0 || errno != EINTR) return connection;
    }
}

void *SocketController_ClientSocketLoop(void *) {
    const int port = ServiceEnv_ViewerPort();
    for (;;) {
        int server;
        while ((server = CreateSocket(port)) < 0) {
            LOG_WARNING("cannot bind the viewer port %d: %s", port, strerror(errno));
            sleep(kCreateRetrySeconds);
        }
        PublishListener(server);
        LOG_INFO("viewer listener bound to port %d", port);
        for (;;) {
            int connection = WaitForClientSocketConnection(server);
            if (connection >= 0) {
                AcceptViewer(connection);
                continue;
            }
            int error = errno;
            sleep(kAcceptRetrySeconds);
            if (RetireListenerIfNeeded(server, error)) break;
        }
    }
    return nullptr;
}

int AddClientSocket(int socket) {
    if (pthread_mutex_lock(&mClientListMutex) != 0) return 0;
    int added = AppendClient(socket);
    pthread_mutex_unlock(&mClientListMutex);
    return added;
}

int RemoveSocket(int socket) {
    if (pthread_mutex_lock(&mClientListMutex) != 0) return 0;
    int removed = RawRemoveSocket(socket);
    pthread_mutex_unlock(&mClientListMutex);
    return removed;
}

int RemoveAllSockets() {
    if (pthread_mutex_lock(&mClientListMutex) != 0) return 0;
    for (int i = 0; i < mNumClientSockets; ++i) shutdown(mClientSockets[i], SHUT_RDWR);
    mNumClientSockets = 0;
    for (int i = 0; i < kMaxClientSockets; ++i) mClientSockets[i] = -1;
    memset(mClientTitles, 0, sizeof mClientTitles);
    pthread_mutex_unlock(&mClientListMutex);
    return 1;
}

int SetClientSocketTitle(int socket, const uint8_t *title, uint32_t length) {
    if (pthread_mutex_lock(&mClientListMutex) != 0) return 0;
    int index = FindClient(socket);
    if (index >= 0) {
        uint32_t kept = title == nullptr ? 0 : length < kMaxClientTitleLength ? length : kMaxClientTitleLength;
        if (kept > 0) {
            if (const void *zero = memchr(title, 0, kept))
                kept = static_cast<uint32_t>(static_cast<const uint8_t *>(zero) - title);
            memcpy(mClientTitles[index], title, kept);
        }
        mClientTitles[index][kept] = '\0';
    }
    pthread_mutex_unlock(&mClientListMutex);
    return index >= 0 ? 1 : 0;
}

uint32_t GetClientSocketTitles(uint8_t **buffer, uint8_t separator) {
    *buffer = nullptr;
    if (pthread_mutex_lock(&mClientListMutex) != 0) return 0;
    uint32_t used = 0;
    if (mNumClientSockets > 0) {
        auto *titles = static_cast<uint8_t *>(malloc(kTitleBytesPerViewer * mNumClientSockets));
        if (titles != nullptr) {
            for (int i = 0; i < mNumClientSockets; ++i) {
                if (i > 0) titles[used++] = separator;
                size_t length = strnlen(mClientTitles[i], kMaxClientTitleLength);
                memcpy(titles + used, mClientTitles[i], length);
                used += static_cast<uint32_t>(length);
            }
            *buffer = titles;
        }
    }
    pthread_mutex_unlock(&mClientListMutex);
    return used;
}

int AddPendingClientMessage(const uint8_t *block, int target) {
    const uint32_t length = LoadHostLength(block);
    if (length < kNetworkHeaderLength || length > kMaxNetworkMessageLength) return 0;
    if (pthread_mutex_lock(&mPendingClientMessagesMutex) != 0) return 0;
    uint8_t *entry = nullptr;
    if (mNumPendingClientMessages < kMaxPendingClientMessages &&
        mPendingClientBytes + length <= kMaxPendingClientBytes) {
        entry = static_cast<uint8_t *>(malloc(kEntryTargetLength + length));
        if (entry != nullptr) {
            const int32_t storedTarget = target;
            memcpy(entry, &storedTarget, sizeof storedTarget);
            memcpy(entry + kEntryTargetLength, block, length);
            mPendingClientMessages[mNumPendingClientMessages++] = entry;
            mPendingClientBytes += length;
        }
    }
    pthread_mutex_unlock(&mPendingClientMessagesMutex);
    if (entry == nullptr) return 0;

    pthread_mutex_lock(&mClientMessagesLoopMutex);
    pthread_cond_signal(&mClientMessagesLoopCond);
    pthread_mutex_unlock(&mClientMessagesLoopMutex);
    return 1;
}

uint8_t *GetPendingClientMessage(bool remove) {
    if (pthread_mutex_lock(&mPendingClientMessagesMutex) != 0) return nullptr;
    uint8_t *result = nullptr;
    if (mNumPendingClientMessages > 0) {
        uint8_t *first = mPendingClientMessages[0];
        if (remove) {
            --mNumPendingClientMessages;
            memmove(&mPendingClientMessages[0], &mPendingClientMessages[1],
                    sizeof(uint8_t *) * mNumPendingClientMessages);
            mPendingClientBytes -= EntryBlockLength(first);
            result = first;
        } else {
            uint32_t length = kEntryTargetLength + EntryBlockLength(first);
            result = static_cast<uint8_t *>(malloc(length));
            if (result != nullptr) memcpy(result, first, length);
        }
    }
    pthread_mutex_unlock(&mPendingClientMessagesMutex);
    return result;
}

void SendMessageToClients(uint8_t type, const uint8_t *payload, uint32_t length) {
    if (pthread_mutex_lock(&mClientListMutex) != 0) return;
    int failed[kMaxClientSockets];
    int numFailed = 0;
    for (int i = 0; i < mNumClientSockets; ++i)
        if (SendNetworkMessageWithin(mClientSockets[i], type, payload, length, kViewerSendSeconds) != 1)
            failed[numFailed++] = mClientSockets[i];
    for (int i = 0; i < numFailed; ++i) RawRemoveSocket(failed[i]);
    pthread_mutex_unlock(&mClientListMutex);
}
