// Viewer clients on port 8327: the listener, the client list with titles,
// one reader thread per viewer, the pending client message queue with the
// sender thread that carries it out, and the output queues with the single
// writer thread that sends everything viewers get.
//
// Output: every message for a viewer is queued for it as an entry, a list of
// reference-counted chunks; the bytes shared by several viewers (copies of a
// data phase, broadcasts) are one chunk however many viewers hold it. The
// writer thread sends from all queues with non-blocking calls from one poll
// loop, so no producer -- the relay on the camera's path, the sender, a
// reader answering a control request -- ever waits for a viewer's socket,
// and no lock is held across a send. An entry goes out whole and in queue
// order; one that can no longer go out whole ends the viewer's connection.
//
// Descriptor discipline (the same as for the master): a listed viewer's
// socket is closed only by its own reader thread. Everybody else shuts it
// down, which makes the reader's read fail. Before closing, the reader takes
// itself out of the list, closes its output queue, drops the pending entries
// addressed to it, waits until the sender is no longer working on one of
// them and until the writer is not in a send to it, and only then removes
// its output queue and closes. So the writer, which sends only to sockets
// that have an output queue, always writes to an open descriptor that still
// belongs to that viewer, never to a number closed and handed out again.
// Queues are told apart by a serial number, never by the socket number.
//
// Lock order: transport lock, a master connection's send lock, the client
// list mutex, the output mutex. The output mutex is a leaf.

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <new>
#include <vector>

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

// ---- output queues and the writer thread, guarded by mOutMutex ----

constexpr int kWriterPollMilliseconds = 200;
constexpr int kWriterIovecs = 16;
// Send calls per viewer and poll pass, so that one fast viewer with a long
// queue does not keep the others waiting.
constexpr int kWriterCallsPerPass = 8;
// Frames a viewer whose socket keeps up may hold before it has begun them:
// the writer thread may not have run between fetches of a fast master (on
// a loaded machine, several), which is no reason for the viewer to miss one.
constexpr int kMaxWaitingFrames = 8;
// Once a shared exchange's window has passed, a viewer still behind may
// hold it this much longer in all before it is dropped: a reader (or the
// writer thread) that was not scheduled for a moment catches up well within
// it, a link slower than the camera does not.
constexpr int64_t kViewerCatchUpMilliseconds = 500;
// How long a viewer waiting only for live-view frames may take nothing
// while frame memory is plentiful (see StallLimitMilliseconds).
constexpr int kFrameStallSeconds = 3 * kViewerSendSeconds;

int64_t NowMilliseconds() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Bytes as they go on the wire, shared by every entry that holds them. The
// reference count is changed only under mOutMutex.
struct Chunk {
    uint32_t refs;
    uint32_t length;
    bool frame;  // counted in mFrameBytes
    uint8_t *bytes() { return reinterpret_cast<uint8_t *>(this + 1); }
};

// One unit that goes out whole: a message, or all of an exchange's copies.
struct Entry {
    std::deque<Chunk *> chunks;  // not yet sent, oldest first
    uint32_t sentOfFront = 0;    // bytes of chunks.front() already sent
    bool complete = false;       // nothing more will be added
    bool started = false;        // the writer has begun sending it
    bool frame = false;          // a live-view frame (not counted as backlog)
    int64_t deadline = -1;       // by when it must be sent whole, or -1
};

struct ViewerOut {
    int socket = -1;
    uint64_t serial = 0;
    std::deque<Entry *> queue;
    uint64_t backlog = 0;  // bytes of non-frame chunks queued and not sent
    bool dropped = false;  // nothing more is queued or sent
    bool busy = false;     // the writer is in a send call to it
    bool blocked = false;  // its socket refused bytes at the last send
    // Time it held the producer of hold number holdEpoch after the window.
    uint64_t holdEpoch = 0;
    int64_t heldMilliseconds = 0;
    Entry *share = nullptr;   // the entry taking the open exchange's copies
    Entry *answer = nullptr;  // the entry taking the open answer piece
    // The stall clock: bytes handed to the socket, what the peer had taken
    // at the last look (-1: look again), and when it last took anything.
    uint64_t handed = 0;
    int64_t delivered = -1;
    int64_t lastProgress = 0;
};

// The writer thread is never joined, so what it uses is never destroyed:
// the condition and the list live on the heap for the life of the process.
std::mutex mOutMutex;
// Signalled when a writer send ends (bytes went out, or a queue may be
// removed now) and when a viewer is dropped.
std::condition_variable &mOutChanged = *new std::condition_variable;
std::vector<ViewerOut *> &mOutputs = *new std::vector<ViewerOut *>;
uint64_t mNextSerial = 0;
uint64_t mFrameBytes = 0;  // bytes of frame chunks alive

// The writer's wake-up pipe; mWakePending says a byte is in it.
int mWakeRead = -1, mWakeWrite = -1;
bool mWakePending = false;
std::atomic<bool> mWriterStarted{false};
std::mutex mWriterStartMutex;

// The exchange whose copies are open. Only relays holding the transport
// lock touch it; the viewer parts are under mOutMutex.
struct OpenShare {
    bool open = false;
    bool frame = false;
    bool begun = false;     // the viewers' entries exist
    bool skipped = false;   // this exchange's copies reach nobody
    Chunk *header = nullptr;  // the relay header copy, until the entries exist
    int64_t holdDeadline = -1;
    uint64_t holdEpoch = 0;
    // A download the relay reads in parts, letting go of the camera between
    // them: each piece is an entry of its own, so whatever a viewer is sent
    // meanwhile (the answer to its own request) goes out after the piece
    // instead of after the whole exchange, and the wait for slow viewers
    // runs between the parts, without the camera.
    bool parted = false;
    uint32_t pieces = 0;            // pieces of the exchange already ended
    std::vector<uint64_t> sharers;  // the viewers taking its copies
};
uint64_t mHoldEpochs = 0;
OpenShare mShare;

Chunk *NewChunk(const uint8_t *head, uint32_t headLength, const uint8_t *body, uint32_t bodyLength, bool frame) {
    if (bodyLength > UINT32_MAX - headLength) return nullptr;
    const uint32_t length = headLength + bodyLength;
    void *memory = malloc(sizeof(Chunk) + length);
    if (memory == nullptr) return nullptr;
    Chunk *chunk = new (memory) Chunk{0, length, frame};
    if (headLength > 0) memcpy(chunk->bytes(), head, headLength);
    if (bodyLength > 0) memcpy(chunk->bytes() + headLength, body, bodyLength);
    return chunk;
}

// A whole network message in one chunk.
Chunk *NewMessageChunk(uint8_t type, const uint8_t *payload, uint32_t length) {
    if (length > UINT32_MAX - kNetworkHeaderLength) return nullptr;
    uint8_t header[kNetworkHeaderLength];
    uint32_to_bytes(length + kNetworkHeaderLength, header);
    header[4] = type;
    return NewChunk(header, sizeof header, payload, length, false);
}

// Callers hold mOutMutex.
void Hold(Chunk *chunk) {
    ++chunk->refs;
    if (chunk->frame && chunk->refs == 1) mFrameBytes += chunk->length;
}

void Release(Chunk *chunk) {
    if (--chunk->refs > 0) return;
    if (chunk->frame) mFrameBytes -= chunk->length;
    free(chunk);
}

// A chunk nobody holds yet (just made) is freed when no entry took it.
void ReleaseIfUnheld(Chunk *chunk) {
    if (chunk->refs == 0) free(chunk);
}

void WakeWriter() {
    if (mWakePending || mWakeWrite < 0) return;
    mWakePending = true;
    const uint8_t byte = 1;
    ssize_t ignored = write(mWakeWrite, &byte, 1);
    (void)ignored;
}

void AppendChunk(ViewerOut *viewer, Entry *entry, Chunk *chunk) {
    entry->chunks.push_back(chunk);
    Hold(chunk);
    if (!entry->frame) viewer->backlog += chunk->length;
}

void FreeEntry(ViewerOut *viewer, Entry *entry) {
    for (size_t i = 0; i < entry->chunks.size(); ++i) {
        if (!entry->frame) viewer->backlog -= entry->chunks[i]->length - (i == 0 ? entry->sentOfFront : 0);
        Release(entry->chunks[i]);
    }
    if (viewer->share == entry) viewer->share = nullptr;
    if (viewer->answer == entry) viewer->answer = nullptr;
    delete entry;
}

void RemoveEntry(ViewerOut *viewer, Entry *entry) {
    for (auto it = viewer->queue.begin(); it != viewer->queue.end(); ++it) {
        if (*it == entry) {
            viewer->queue.erase(it);
            break;
        }
    }
    FreeEntry(viewer, entry);
}

void ClearOutput(ViewerOut *viewer) {
    while (!viewer->queue.empty()) {
        Entry *entry = viewer->queue.front();
        viewer->queue.pop_front();
        FreeEntry(viewer, entry);
    }
    viewer->backlog = 0;
}

// Takes the entries that went out whole off the front of the queue.
void PopFinished(ViewerOut *viewer) {
    while (!viewer->queue.empty() && viewer->queue.front()->complete && viewer->queue.front()->chunks.empty()) {
        Entry *entry = viewer->queue.front();
        viewer->queue.pop_front();
        FreeEntry(viewer, entry);
    }
}

bool HasBytesReady(const ViewerOut *viewer) {
    return !viewer->dropped && !viewer->queue.empty() && !viewer->queue.front()->chunks.empty();
}

ViewerOut *FindOutput(int socket) {
    for (ViewerOut *viewer : mOutputs)
        if (viewer->socket == socket) return viewer;
    return nullptr;
}

ViewerOut *FindSerial(uint64_t serial) {
    for (ViewerOut *viewer : mOutputs)
        if (viewer->serial == serial) return viewer;
    return nullptr;
}

// A live viewer's queue for socket, or null.
ViewerOut *LiveOutput(int socket) {
    ViewerOut *viewer = FindOutput(socket);
    return viewer != nullptr && !viewer->dropped ? viewer : nullptr;
}

// Ends a connection from the sending side without closing the descriptor
// (that stays with the viewer's reader): disconnecting a TCP socket drops
// what still waits in its send queue and resets it, so the peer learns at
// once, and the shutdown makes the reader's read fail.
void AbortConnection(int socket) {
    sockaddr unspecified{};
    unspecified.sa_family = AF_UNSPEC;
    connect(socket, &unspecified, sizeof unspecified);
    shutdown(socket, SHUT_RDWR);
}

// Drops viewers by serial number: their queues are emptied, their
// connections ended and they leave the client list. Takes the list mutex,
// then the output mutex; the caller holds neither.
void DropOutputs(const std::vector<uint64_t> &serials, const char *why) {
    if (serials.empty()) return;
    pthread_mutex_lock(&mClientListMutex);
    {
        std::lock_guard<std::mutex> lock(mOutMutex);
        for (uint64_t serial : serials) {
            ViewerOut *viewer = FindSerial(serial);
            if (viewer == nullptr || viewer->dropped) continue;
            viewer->dropped = true;
            ClearOutput(viewer);
            AbortConnection(viewer->socket);
            RawRemoveSocket(viewer->socket);
            LOG_WARNING("viewer %d dropped: %s", viewer->socket, why);
        }
        mOutChanged.notify_all();
    }
    pthread_mutex_unlock(&mClientListMutex);
}

void DropOutput(uint64_t serial, const char *why) { DropOutputs(std::vector<uint64_t>{serial}, why); }

// Marks what the writer sent: sent bytes of the front entry.
void Advance(ViewerOut *viewer, size_t sent) {
    viewer->handed += sent;
    Entry *entry = viewer->queue.front();
    while (sent > 0 && !entry->chunks.empty()) {
        Chunk *chunk = entry->chunks.front();
        size_t take = chunk->length - entry->sentOfFront;
        if (take > sent) take = sent;
        entry->sentOfFront += static_cast<uint32_t>(take);
        sent -= take;
        if (!entry->frame) viewer->backlog -= take;
        if (entry->sentOfFront == chunk->length) {
            entry->chunks.pop_front();
            entry->sentOfFront = 0;
            Release(chunk);
        }
    }
    PopFinished(viewer);
}

// Sends what is ready for one viewer, without blocking and without holding
// mOutMutex during the send call.
void WriteSome(uint64_t serial) {
    for (int call = 0; call < kWriterCallsPerPass; ++call) {
        iovec parts[kWriterIovecs];
        Chunk *held[kWriterIovecs];
        int count = 0;
        size_t wanted = 0;
        int socket;
        {
            std::lock_guard<std::mutex> lock(mOutMutex);
            ViewerOut *viewer = FindSerial(serial);
            if (viewer == nullptr || viewer->dropped) return;
            PopFinished(viewer);
            if (!HasBytesReady(viewer)) return;
            Entry *entry = viewer->queue.front();
            entry->started = true;
            for (size_t i = 0; i < entry->chunks.size() && count < kWriterIovecs; ++i) {
                Chunk *chunk = entry->chunks[i];
                const uint32_t offset = i == 0 ? entry->sentOfFront : 0;
                parts[count].iov_base = chunk->bytes() + offset;
                parts[count].iov_len = chunk->length - offset;
                wanted += parts[count].iov_len;
                Hold(chunk);
                held[count++] = chunk;
            }
            viewer->busy = true;
            socket = viewer->socket;
        }
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = static_cast<size_t>(count);
        const ssize_t sent = sendmsg(socket, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        const int error = errno;
        {
            std::lock_guard<std::mutex> lock(mOutMutex);
            ViewerOut *viewer = FindSerial(serial);  // kept while busy
            for (int i = 0; i < count; ++i) Release(held[i]);
            if (viewer != nullptr) {
                viewer->busy = false;
                viewer->blocked = sent < 0 || static_cast<size_t>(sent) < wanted;
                if (!viewer->dropped && sent > 0) Advance(viewer, static_cast<size_t>(sent));
            }
            mOutChanged.notify_all();
        }
        if (sent < 0 && error == EINTR) continue;
        if (sent < 0 && (error == EAGAIN || error == EWOULDBLOCK)) return;
        if (sent <= 0) {
            DropOutput(serial, sent < 0 ? strerror(error) : "nothing sent");
            return;
        }
        if (static_cast<size_t>(sent) < wanted) return;
    }
}

// How long a viewer with bytes ready may take none. One that waits only for
// live-view frames holds no more than a frame or two of the bounded frame
// memory, so it is given longer (an app paused for a moment keeps its
// place) unless frame memory runs short.
int64_t StallLimitMilliseconds(const ViewerOut *viewer) {
    const bool framesOnly = viewer->backlog == 0;
    if (framesOnly && mFrameBytes <= kViewerFrameBytes / 2) return kFrameStallSeconds * 1000LL;
    return kViewerSendSeconds * 1000LL;
}

// The writer's clocks: a viewer with bytes ready that took nothing for
// kViewerSendSeconds, or with an entry past its deadline, is dropped. Every
// viewer runs on this one clock, so viewers that stall together are dropped
// together.
void CheckClocks(std::vector<uint64_t> &stalled, std::vector<uint64_t> &late) {
    const int64_t now = NowMilliseconds();
    std::lock_guard<std::mutex> lock(mOutMutex);
    for (ViewerOut *viewer : mOutputs) {
        if (viewer->dropped) continue;
        for (const Entry *entry : viewer->queue) {
            if (entry->deadline >= 0 && now >= entry->deadline && !(entry->complete && entry->chunks.empty())) {
                late.push_back(viewer->serial);
                break;
            }
        }
        if (!HasBytesReady(viewer)) {
            // Nothing waits on the viewer itself: its clock starts again.
            viewer->lastProgress = now;
            viewer->delivered = -1;
            continue;
        }
        int queued = 0;
        const bool known = ioctl(viewer->socket, SIOCOUTQ, &queued) == 0 && queued >= 0;
        // Without the kernel's count, bytes taken by the socket are progress.
        const int64_t delivered = known ? static_cast<int64_t>(viewer->handed) - queued
                                        : static_cast<int64_t>(viewer->handed);
        if (viewer->delivered < 0) {
            // Bytes wait for it since the last look at the latest: its clock starts.
            viewer->delivered = delivered;
            viewer->lastProgress = now;
        } else if (delivered > viewer->delivered) {
            viewer->delivered = delivered;
            viewer->lastProgress = now;
        } else if (now - viewer->lastProgress >= StallLimitMilliseconds(viewer)) {
            stalled.push_back(viewer->serial);
        }
    }
}

void *WriteViewersLoop(void *) {
    std::vector<pollfd> polled;
    std::vector<uint64_t> serials;
    for (;;) {
        polled.clear();
        serials.clear();
        polled.push_back(pollfd{mWakeRead, POLLIN, 0});
        serials.push_back(0);
        bool waiting = false;
        {
            std::lock_guard<std::mutex> lock(mOutMutex);
            mWakePending = false;
            for (ViewerOut *viewer : mOutputs) {
                if (viewer->dropped) continue;
                if (!viewer->queue.empty()) waiting = true;
                if (HasBytesReady(viewer)) {
                    polled.push_back(pollfd{viewer->socket, POLLOUT, 0});
                    serials.push_back(viewer->serial);
                }
            }
        }
        const int ready = poll(polled.data(), polled.size(), waiting ? kWriterPollMilliseconds : -1);
        if (ready < 0 && errno != EINTR) {
            LOG_ERROR("viewer writer: poll failed: %s", strerror(errno));
            usleep(kWriterPollMilliseconds * 1000);
        }
        if (ready > 0 && (polled[0].revents & POLLIN) != 0) {
            uint8_t drain[64];
            while (read(mWakeRead, drain, sizeof drain) > 0) {
            }
        }
        for (size_t i = 1; ready > 0 && i < polled.size(); ++i)
            if (polled[i].revents != 0) WriteSome(serials[i]);
        // The clocks count in seconds: looking a few times a second is enough,
        // however often the loop wakes.
        static int64_t lastLook = 0;
        if (NowMilliseconds() - lastLook < kWriterPollMilliseconds / 2) continue;
        lastLook = NowMilliseconds();
        std::vector<uint64_t> stalled, late;
        CheckClocks(stalled, late);
        DropOutputs(stalled, "took nothing for 10 s");
        DropOutputs(late, "did not take its answer in time");
    }
    return nullptr;
}

bool StartWriterOnce() {
    if (mWriterStarted.load()) return true;
    std::lock_guard<std::mutex> start(mWriterStartMutex);
    if (mWriterStarted.load()) return true;
    if (mWakeRead < 0) {
        int ends[2];
        if (pipe(ends) != 0) return false;
        for (int end : ends) {
            fcntl(end, F_SETFL, fcntl(end, F_GETFL) | O_NONBLOCK);
            fcntl(end, F_SETFD, FD_CLOEXEC);
        }
        std::lock_guard<std::mutex> lock(mOutMutex);
        mWakeRead = ends[0];
        mWakeWrite = ends[1];
    }
    if (Thread_StartDetached(WriteViewersLoop, nullptr) != 0) {
        LOG_ERROR("cannot start the viewer writer thread; will retry with the next viewer");
        return false;
    }
    mWriterStarted = true;
    return true;
}

// Gives a newly listed viewer its output queue. The caller holds the list
// mutex (so a refusal's RemoveAllSockets can't miss it).
bool AttachOutput(int socket) {
    if (!StartWriterOnce()) return false;
    auto *viewer = new (std::nothrow) ViewerOut;
    if (viewer == nullptr) return false;
    std::lock_guard<std::mutex> lock(mOutMutex);
    viewer->socket = socket;
    viewer->serial = ++mNextSerial;
    viewer->lastProgress = NowMilliseconds();
    mOutputs.push_back(viewer);
    return true;
}

// The reader's first step on the way out: nothing more is queued for or
// sent to the viewer, and a relay waiting for it stops waiting.
void CloseOutput(int socket) {
    std::lock_guard<std::mutex> lock(mOutMutex);
    if (ViewerOut *viewer = FindOutput(socket)) {
        viewer->dropped = true;
        ClearOutput(viewer);
        mOutChanged.notify_all();
    }
}

// The reader's last step before closing: waits until the writer is out of
// any send to the socket, then removes its queue.
void DetachOutput(int socket) {
    std::unique_lock<std::mutex> lock(mOutMutex);
    ViewerOut *viewer = FindOutput(socket);
    if (viewer == nullptr) return;
    mOutChanged.wait(lock, [&] { return !viewer->busy; });
    ClearOutput(viewer);
    for (auto it = mOutputs.begin(); it != mOutputs.end(); ++it) {
        if (*it == viewer) {
            mOutputs.erase(it);
            break;
        }
    }
    delete viewer;
}

// Queues a complete one-chunk entry for one viewer (mOutMutex held). False
// when the viewer is already past its backlog bound (unless asked to queue
// anyway) or no entry can be made.
bool QueueWhole(ViewerOut *viewer, Chunk *chunk, bool evenIfBehind = false) {
    if (!evenIfBehind && viewer->backlog > kViewerBacklogBytes) return false;
    auto *entry = new (std::nothrow) Entry;
    if (entry == nullptr) return false;
    entry->complete = true;
    viewer->queue.push_back(entry);
    AppendChunk(viewer, entry, chunk);
    return true;
}

// ---- the open exchange's copies (relay side) ----

// Every live viewer taking the open exchange's copies gets chunk (mOutMutex held).
void AppendToSharers(Chunk *chunk) {
    for (ViewerOut *viewer : mOutputs)
        if (!viewer->dropped && viewer->share != nullptr) AppendChunk(viewer, viewer->share, chunk);
}

// Creates the viewers' entries for the open exchange (mOutMutex held). A
// frame takes the place of a frame the viewer has not begun when its socket
// is full (the viewer is behind) or it already holds kMaxWaitingFrames it
// has not begun (the writer is behind); when the frames held reach
// kViewerFrameBytes every frame not begun gives way to it, and it reaches
// nobody when the frames being sent still leave no room.
// Takes back frames viewers have not begun: the oldest of each viewer that
// is behind (or, with every one true, all of them, since a newer frame is
// on its way). mOutMutex held.
void DropWaitingFrames(bool all) {
    for (ViewerOut *viewer : mOutputs) {
        if (viewer->dropped) continue;
        std::vector<Entry *> waiting;
        for (Entry *entry : viewer->queue)
            if (entry->frame && !entry->started) waiting.push_back(entry);
        if (waiting.empty()) continue;
        if (all) {
            for (Entry *entry : waiting) RemoveEntry(viewer, entry);
        } else if (viewer->blocked || waiting.size() >= static_cast<size_t>(kMaxWaitingFrames)) {
            RemoveEntry(viewer, waiting.front());
        }
    }
}

void BeginShareEntries(uint32_t firstLength) {
    mShare.begun = true;
    if (mShare.frame) {
        DropWaitingFrames(false);
        // Frames held for slower viewers beyond the bound make room for this
        // one by letting go of those nobody has begun; a frame that still
        // does not fit is not shared.
        if (mFrameBytes > 0 && mFrameBytes + firstLength > kViewerFrameBytes) DropWaitingFrames(true);
        if (mFrameBytes > 0 && mFrameBytes + firstLength > kViewerFrameBytes) {
            mShare.skipped = true;
            return;
        }
    }
    for (ViewerOut *viewer : mOutputs) {
        if (viewer->dropped) continue;
        auto *entry = new (std::nothrow) Entry;
        if (entry == nullptr) continue;
        entry->frame = mShare.frame;
        viewer->queue.push_back(entry);
        viewer->share = entry;
        if (mShare.parted) mShare.sharers.push_back(viewer->serial);
    }
    if (mShare.header != nullptr) {
        if (mShare.frame) {
            mShare.header->frame = true;  // no viewer holds it yet
        }
        AppendToSharers(mShare.header);
        ReleaseIfUnheld(mShare.header);
        mShare.header = nullptr;
    }
}

// Ends the copies early: entries nobody has begun are taken back, viewers
// that have begun theirs lose their connection (mOutMutex held). Once a
// parted exchange has ended a piece, every viewer taking its copies may have
// some of it: they all lose their connection.
void TearShare(std::vector<uint64_t> &begun) {
    if (mShare.parted && mShare.pieces > 0) {
        for (uint64_t serial : mShare.sharers) {
            ViewerOut *viewer = FindSerial(serial);
            if (viewer == nullptr || viewer->dropped) continue;
            viewer->share = nullptr;
            begun.push_back(serial);
        }
        mShare.skipped = true;
        return;
    }
    for (ViewerOut *viewer : mOutputs) {
        Entry *entry = viewer->share;
        if (entry == nullptr) continue;
        viewer->share = nullptr;
        if (entry->started)
            begun.push_back(viewer->serial);
        else
            RemoveEntry(viewer, entry);
    }
    mShare.skipped = true;
}

// Waits while viewers taking the copies (those of among, or with among null
// those taking the open exchange's copies) are more than kViewerBacklogBytes
// behind, within one window of kViewerSendSeconds (holdDeadline, which
// starts the first time a viewer holds the producer). Once it has passed,
// a viewer still behind is dropped as soon as it has held the producer
// kViewerCatchUpMilliseconds more in all, whether its socket is full or it
// empties it just fast enough to look ready now and then (a link slower
// than the camera holds the producer either way); a viewer behind only
// because the writer thread has not got to it catches up well within that.
void HoldForSlowViewers(std::unique_lock<std::mutex> &lock, const std::vector<uint64_t> *among,
                        int64_t &holdDeadline, uint64_t epoch) {
    const int64_t started = NowMilliseconds();
    int64_t last = started;
    for (;;) {
        std::vector<uint64_t> behind;
        for (ViewerOut *viewer : mOutputs) {
            if (viewer->dropped || viewer->backlog <= kViewerBacklogBytes) continue;
            if (among == nullptr ? viewer->share == nullptr
                                 : std::find(among->begin(), among->end(), viewer->serial) == among->end())
                continue;
            behind.push_back(viewer->serial);
        }
        if (behind.empty()) return;
        const int64_t now = NowMilliseconds();
        const int64_t step = now - last;
        last = now;
        if (holdDeadline < 0) holdDeadline = now + kViewerSendSeconds * 1000LL;
        std::vector<uint64_t> late;
        if (now >= holdDeadline) {
            for (uint64_t serial : behind) {
                ViewerOut *viewer = FindSerial(serial);
                if (viewer->holdEpoch != epoch) {
                    viewer->holdEpoch = epoch;
                    viewer->heldMilliseconds = 0;
                }
                viewer->heldMilliseconds += step;
                if (viewer->heldMilliseconds >= kViewerCatchUpMilliseconds) late.push_back(serial);
            }
        }
        std::vector<uint64_t> *drop = nullptr;
        if (!late.empty()) drop = &late;
        if (now - started >= kViewerSendSeconds * 1000LL) drop = &behind;
        if (drop != nullptr) {
            lock.unlock();
            DropOutputs(*drop, "fell too far behind the shared data");
            lock.lock();
            continue;
        }
        mOutChanged.wait_for(lock, std::chrono::milliseconds(kWriterPollMilliseconds / 4));
    }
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
    if (added && !AttachOutput(socket)) {
        RawRemoveSocket(socket);
        added = false;
    }
    pthread_mutex_unlock(&mClientListMutex);
    return added;
}


// Queues one message for one viewer; one that is gone gets nothing.
void SendToViewer(int socket, uint8_t type, const uint8_t *payload, uint32_t length) {
    QueueViewerMessage(socket, type, payload, length);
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
    const uint8_t answer[kControlHeaderLength + 1] = {kControlHeaderLength + 1, 0, 0, 0, code, reply};
    return QueueViewerMessage(socket, kMsgControl, answer, sizeof answer) == 1;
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
    CloseOutput(socket);
    ForgetTarget(socket);
    DetachOutput(socket);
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
    // The saved watermark is the first thing queued for the viewer, so it
    // goes out before anything else it gets.
    uint8_t watermark[kWatermarkCapacity];
    uint32_t watermarkLength = CopySavedWatermark(watermark);
    if (watermarkLength > 0 && QueueViewerMessage(connection, kMsgControl, watermark, watermarkLength) != 1) {
        RemoveSocket(connection);
        CloseOutput(connection);
        DetachOutput(connection);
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
        CloseOutput(connection);
        DetachOutput(connection);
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
    if (added == 1 && !AttachOutput(socket)) {
        RawRemoveSocket(socket);
        added = 0;
    }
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
    Chunk *chunk = NewMessageChunk(type, payload, length);
    if (chunk == nullptr) return;
    std::unique_lock<std::mutex> lock(mOutMutex);
    std::vector<uint64_t> queued;
    for (ViewerOut *viewer : mOutputs)
        if (!viewer->dropped && QueueWhole(viewer, chunk, true)) queued.push_back(viewer->serial);
    ReleaseIfUnheld(chunk);
    WakeWriter();
    // The caller (the sender thread) waits for viewers behind as a shared
    // exchange does, within one window for this message.
    int64_t holdDeadline = -1;
    HoldForSlowViewers(lock, &queued, holdDeadline, ++mHoldEpochs);
}

bool IsViewerConnection(int socket) {
    std::lock_guard<std::mutex> lock(mOutMutex);
    return FindOutput(socket) != nullptr;
}

int QueueViewerMessage(int viewer, uint8_t type, const uint8_t *payload, uint32_t length) {
    Chunk *chunk = NewMessageChunk(type, payload, length);
    if (chunk == nullptr) return -1;
    std::unique_lock<std::mutex> lock(mOutMutex);
    ViewerOut *out = LiveOutput(viewer);
    if (out == nullptr) {
        ReleaseIfUnheld(chunk);
        return -1;
    }
    // A message for one viewer waits until that viewer is within its bound:
    // the caller is its own reader or works on its behalf. The writer's
    // stall clock ends the wait for a viewer that takes nothing.
    const uint64_t serial = out->serial;
    const int64_t limit = NowMilliseconds() + kViewerSendSeconds * 1000LL;
    while (out != nullptr && !out->dropped && out->backlog > kViewerBacklogBytes && NowMilliseconds() < limit) {
        mOutChanged.wait_for(lock, std::chrono::milliseconds(kWriterPollMilliseconds / 4));
        out = FindSerial(serial);
    }
    const bool queued = out != nullptr && !out->dropped && QueueWhole(out, chunk, true);
    ReleaseIfUnheld(chunk);
    WakeWriter();
    if (queued) return 1;
    const bool behind = out != nullptr && !out->dropped;
    lock.unlock();
    if (behind) DropOutput(serial, "fell too far behind");
    return -1;
}

void BeginViewerCopies(bool frame, const uint8_t *relayHeader, uint32_t relayHeaderLength, bool parted) {
    std::lock_guard<std::mutex> lock(mOutMutex);
    mShare = OpenShare{};
    mShare.open = true;
    mShare.frame = frame;
    mShare.parted = parted && !frame;
    mShare.holdEpoch = ++mHoldEpochs;
    if (relayHeader != nullptr) {
        mShare.header = NewMessageChunk(kMsgRelayHeaderCopy, relayHeader, relayHeaderLength);
        // Without its header the copies would reach the viewers changed.
        if (mShare.header == nullptr) mShare.skipped = true;
    }
}

void StartViewerCopy(uint8_t type, uint32_t length) {
    std::vector<uint64_t> begun;
    {
        std::lock_guard<std::mutex> lock(mOutMutex);
        if (!mShare.open || mShare.skipped) return;
        if (!mShare.begun) {
            BeginShareEntries(length);
        } else if (mShare.parted) {
            // The next piece of a parted exchange: a new entry behind what
            // each viewer was queued since the last one.
            for (uint64_t serial : mShare.sharers) {
                ViewerOut *viewer = FindSerial(serial);
                if (viewer == nullptr || viewer->dropped || viewer->share != nullptr) continue;
                auto *entry = new (std::nothrow) Entry;
                if (entry == nullptr) {
                    TearShare(begun);
                    break;
                }
                viewer->queue.push_back(entry);
                viewer->share = entry;
            }
        }
        if (!mShare.skipped) {
            uint8_t header[kNetworkHeaderLength];
            uint32_to_bytes(length + kNetworkHeaderLength, header);
            header[4] = type;
            Chunk *chunk = NewChunk(header, sizeof header, nullptr, 0, mShare.frame);
            if (chunk == nullptr) {
                TearShare(begun);
            } else {
                AppendToSharers(chunk);
                ReleaseIfUnheld(chunk);
                WakeWriter();
            }
        }
    }
    DropOutputs(begun, "its copy could not be completed");
}

void AddViewerCopyBytes(const uint8_t *bytes, uint32_t length) {
    std::vector<uint64_t> begun;
    {
        std::unique_lock<std::mutex> lock(mOutMutex);
        if (!mShare.open || !mShare.begun || mShare.skipped || length == 0) return;
        Chunk *chunk = NewChunk(bytes, length, nullptr, 0, mShare.frame);
        if (chunk == nullptr) {
            TearShare(begun);
        } else {
            AppendToSharers(chunk);
            ReleaseIfUnheld(chunk);
            WakeWriter();
            if (!mShare.frame && !mShare.parted) HoldForSlowViewers(lock, nullptr, mShare.holdDeadline, mShare.holdEpoch);
        }
    }
    DropOutputs(begun, "its copy could not be completed");
}

void EndViewerCopy(bool whole) {
    std::vector<uint64_t> begun;
    {
        std::lock_guard<std::mutex> lock(mOutMutex);
        if (!mShare.open || !mShare.begun || mShare.skipped) return;
        if (!whole) {
            TearShare(begun);
        } else if (mShare.parted) {
            // The piece is whole: it goes out as an entry of its own.
            for (ViewerOut *viewer : mOutputs) {
                if (viewer->share == nullptr) continue;
                viewer->share->complete = true;
                viewer->share = nullptr;
                PopFinished(viewer);
            }
            ++mShare.pieces;
            WakeWriter();
        }
    }
    DropOutputs(begun, "the camera cut its copy short");
}

void HoldViewerCopies() {
    std::unique_lock<std::mutex> lock(mOutMutex);
    if (!mShare.open || !mShare.begun || mShare.skipped || !mShare.parted) return;
    HoldForSlowViewers(lock, &mShare.sharers, mShare.holdDeadline, mShare.holdEpoch);
}

bool AnyViewerConnected() {
    std::lock_guard<std::mutex> lock(mOutMutex);
    for (const ViewerOut *viewer : mOutputs)
        if (!viewer->dropped) return true;
    return false;
}

void EndViewerCopies() {
    std::lock_guard<std::mutex> lock(mOutMutex);
    for (ViewerOut *viewer : mOutputs) {
        if (viewer->share == nullptr) continue;
        viewer->share->complete = true;
        viewer->share = nullptr;
        PopFinished(viewer);
    }
    if (mShare.header != nullptr) ReleaseIfUnheld(mShare.header);
    mShare = OpenShare{};
    WakeWriter();
}

int StartViewerAnswer(int viewer, uint8_t type, uint32_t length) {
    uint8_t header[kNetworkHeaderLength];
    uint32_to_bytes(length + kNetworkHeaderLength, header);
    header[4] = type;
    Chunk *chunk = NewChunk(header, sizeof header, nullptr, 0, false);
    if (chunk == nullptr) return -1;
    std::lock_guard<std::mutex> lock(mOutMutex);
    ViewerOut *out = LiveOutput(viewer);
    auto *entry = out != nullptr ? new (std::nothrow) Entry : nullptr;
    if (entry == nullptr) {
        ReleaseIfUnheld(chunk);
        return -1;
    }
    entry->deadline = NowMilliseconds() + kViewerSendSeconds * 1000LL;
    out->queue.push_back(entry);
    out->answer = entry;
    AppendChunk(out, entry, chunk);
    WakeWriter();
    return 1;
}

int AddViewerAnswerBytes(int viewer, const uint8_t *bytes, uint32_t length) {
    Chunk *chunk = NewChunk(bytes, length, nullptr, 0, false);
    std::unique_lock<std::mutex> lock(mOutMutex);
    ViewerOut *out = LiveOutput(viewer);
    if (chunk == nullptr || out == nullptr || out->answer == nullptr) {
        if (chunk != nullptr) ReleaseIfUnheld(chunk);
        return -1;
    }
    AppendChunk(out, out->answer, chunk);
    WakeWriter();
    // The viewer's own exchange waits for it, within the piece's deadline
    // (the writer drops it then; the extra second only guards this wait).
    const int64_t limit = out->answer->deadline + 1000;
    const uint64_t serial = out->serial;
    for (;;) {
        out = FindSerial(serial);
        if (out == nullptr || out->dropped) return -1;
        if (out->backlog <= kViewerBacklogBytes) return 1;
        const int64_t now = NowMilliseconds();
        if (now >= limit) break;
        mOutChanged.wait_for(lock, std::chrono::milliseconds(kWriterPollMilliseconds));
    }
    lock.unlock();
    DropOutput(serial, "did not take its answer in time");
    return -1;
}

int FinishViewerAnswer(int viewer, bool whole) {
    uint64_t serial = 0;
    {
        std::lock_guard<std::mutex> lock(mOutMutex);
        ViewerOut *out = LiveOutput(viewer);
        if (out == nullptr || out->answer == nullptr) return -1;
        Entry *entry = out->answer;
        out->answer = nullptr;
        entry->complete = true;
        PopFinished(out);
        WakeWriter();
        if (whole) return 1;
        serial = out->serial;
    }
    // A piece that did not come whole can't go out whole.
    DropOutput(serial, "its answer was cut short");
    return -1;
}
