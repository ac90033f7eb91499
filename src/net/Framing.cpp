// Reading and writing network messages on any socket.
//
// Sending rules (what a peer on a slow or dead link sees):
// - Each connection has a send lock of its own, held from the first header
//   byte to the last payload byte, so two messages never interleave on one
//   socket while a slow peer delays only what is sent to it. The send locks
//   are the innermost locks of the service (closing the master connection
//   takes the master's lifetime lock inside one, nothing else).
// - A send goes on for as long as bytes keep moving; it fails only when no
//   byte has moved for kSendStallSeconds, or, for a send given a deadline,
//   when the whole message has not been taken by then.
// - A send that fails shuts its connection down in both directions: once
//   part of a message went out the peer could not find the next message
//   boundary, so it must see the connection end rather than any further
//   message. The connection's reader thread then sees its read fail, closes
//   the socket and cleans up.

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "net/NetInternal.h"
#include "net/SocketController.h"
#include "service/Log.h"
#include "transport/ByteOrder.h"

namespace {

// Send locks by descriptor number. A number belongs to one open connection
// at a time; a connection is closed only with its send lock held, so a
// sender holding it always writes to the connection it means. Numbers beyond
// the table share a slot, which only makes them wait for each other.
constexpr int kSendLockSlots = 1024;
std::mutex mSendLocks[kSendLockSlots];

std::mutex &SendLockOf(int socket) { return mSendLocks[static_cast<unsigned>(socket) % kSendLockSlots]; }

// A received message's block starts this large and doubles as its bytes
// arrive, up to the announced length.
constexpr size_t kInitialBlockLength = 64 * 1024;

int64_t MonotonicMilliseconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Bytes the peer has taken so far, as far as this socket can tell: what was
// handed to the kernel minus what still waits in its send queue (unsent or
// not yet acknowledged). -1 when the kernel can't say.
int64_t DeliveredBytes(int socket, uint64_t handed) {
    int queued = 0;
    if (ioctl(socket, SIOCOUTQ, &queued) != 0 || queued < 0) return -1;
    return static_cast<int64_t>(handed) - queued;
}

// How often a waiting send looks whether the peer took anything.
constexpr int kProgressPollMilliseconds = 200;

// How far a send has got: bytes handed to the kernel (counted from a point
// where the send queue was empty or held known bytes), what the peer had
// taken at the last look (-1: the kernel can't say), and when it last took
// anything.
struct SendProgress {
    uint64_t handed = 0;
    int64_t delivered = -1;
    int64_t lastProgress = 0;
};

// Writes every byte of the two parts (header and payload). Never blocks in
// a send call. Progress means the peer taking bytes (the kernel's send
// queue draining), not the kernel accepting them: a send buffer of several
// megabytes may accept more now and then while the peer reads nothing, and
// may not report the socket writable for many seconds while a slow peer
// does read. Gives up when the peer took nothing for kSendStallSeconds or
// the deadline (monotonic ms, negative for none) has passed. True when
// everything went out. progress carries on across calls that write one
// message in parts.
bool SendAllTracked(int socket, iovec parts[2], int64_t deadline, SendProgress &progress) {
    int first = 0;
    while (first < 2) {
        if (parts[first].iov_len == 0) {
            ++first;
            continue;
        }
        msghdr message{};
        message.msg_iov = parts + first;
        message.msg_iovlen = static_cast<size_t>(2 - first);
        ssize_t sent = sendmsg(socket, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            size_t moved = static_cast<size_t>(sent);
            progress.handed += moved;
            if (progress.delivered < 0) progress.lastProgress = MonotonicMilliseconds();  // nothing better to go by
            while (moved > 0) {
                size_t step = moved < parts[first].iov_len ? moved : parts[first].iov_len;
                parts[first].iov_base = static_cast<uint8_t *>(parts[first].iov_base) + step;
                parts[first].iov_len -= step;
                moved -= step;
                if (parts[first].iov_len == 0) ++first;
            }
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;

        const int64_t now = MonotonicMilliseconds();
        const int64_t deliveredNow = DeliveredBytes(socket, progress.handed);
        if (deliveredNow > progress.delivered) progress.lastProgress = now;
        if (deliveredNow >= 0) progress.delivered = deliveredNow;
        int64_t wait = progress.lastProgress + kSendStallSeconds * 1000LL - now;
        if (deadline >= 0 && deadline - now < wait) wait = deadline - now;
        if (wait <= 0) {
            errno = EAGAIN;
            return false;
        }
        if (wait > kProgressPollMilliseconds) wait = kProgressPollMilliseconds;
        pollfd writable{socket, POLLOUT, 0};
        if (poll(&writable, 1, static_cast<int>(wait)) < 0 && errno != EINTR) return false;
    }
    return true;
}

bool SendAll(int socket, iovec parts[2], int64_t deadline) {
    SendProgress progress;
    progress.delivered = DeliveredBytes(socket, 0);
    progress.lastProgress = MonotonicMilliseconds();
    return SendAllTracked(socket, parts, deadline, progress);
}

// Ends a connection at once, from the sending side, without closing the
// descriptor (that stays with the connection's reader). A TCP connection is
// aborted: disconnecting it (connect with AF_UNSPEC) drops what still waits
// in its send queue and resets it, so the peer learns at once instead of
// after megabytes it would otherwise still have to read. Either way it is
// shut down too, which makes the reader's read fail.
void EndConnection(int socket) {
    sockaddr unspecified{};
    unspecified.sa_family = AF_UNSPEC;
    connect(socket, &unspecified, sizeof unspecified);
    shutdown(socket, SHUT_RDWR);
}

// Writes one message; the connection's send lock is held by the caller. A
// failure shuts the connection down (see the top of this file).
int SendLocked(int socket, uint8_t type, const uint8_t *payload, uint32_t length, int deadlineSeconds) {
    if (socket < 0 || length > UINT32_MAX - kNetworkHeaderLength) return -1;
    if (payload == nullptr && length > 0) return -1;
    uint8_t header[kNetworkHeaderLength];
    uint32_to_bytes(length + kNetworkHeaderLength, header);
    header[4] = type;
    iovec parts[2] = {{header, sizeof header}, {const_cast<uint8_t *>(payload), length}};
    const int64_t deadline = deadlineSeconds > 0 ? MonotonicMilliseconds() + deadlineSeconds * 1000LL : -1;
    if (SendAll(socket, parts, deadline)) return 1;
    const int error = errno;
    EndConnection(socket);
    const char *why = error == EAGAIN || error == EWOULDBLOCK ? "peer too slow" : strerror(error);
    LOG_WARNING("message of type 0x%02X (%u bytes) to socket %d not delivered (%s); connection shut down", type,
                length + kNetworkHeaderLength, socket, why);
    return -1;
}

int SendWithLimit(int socket, uint8_t type, const uint8_t *payload, uint32_t length, int deadlineSeconds) {
    if (socket < 0) return -1;
    std::lock_guard<std::mutex> lock(SendLockOf(socket));
    return SendLocked(socket, type, payload, length, deadlineSeconds);
}

}  // namespace

bool SendBytesWhole(int socket, const uint8_t *head, size_t headLength, const uint8_t *body, size_t bodyLength) {
    iovec parts[2] = {{const_cast<uint8_t *>(head), headLength}, {const_cast<uint8_t *>(body), bodyLength}};
    return SendAll(socket, parts, -1);
}

bool ReadFully(int fd, uint8_t *into, size_t length) {
    size_t done = 0;
    while (done < length) {
        ssize_t n = read(fd, into + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

namespace {

// Reads up to length bytes, waiting at most kReadStallSeconds for the first
// of them. Returns the bytes read, 0 at the end of the stream, -1 on an
// error or when nothing came in time.
ssize_t ReadSomeWithin(int socket, uint8_t *into, size_t length) {
    for (;;) {
        struct pollfd ready = {socket, POLLIN, 0};
        int polled = poll(&ready, 1, kReadStallSeconds * 1000);
        if (polled < 0 && errno == EINTR) continue;
        if (polled == 0) LOG_WARNING("socket %d: no byte for %d s in the middle of a message", socket, kReadStallSeconds);
        if (polled <= 0) return -1;
        ssize_t n = read(socket, into, length);
        if (n < 0 && errno == EINTR) continue;
        return n;
    }
}

bool ReadFullyWithin(int socket, uint8_t *into, size_t length) {
    for (size_t done = 0; done < length;) {
        ssize_t n = ReadSomeWithin(socket, into + done, length - done);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// ---- The inbound budget ----
//
// Every message block being read or handled by a connection's reader takes
// its announced length from one budget shared by all connections. A reader
// that finds too little left waits, reading nothing more from its socket,
// so its peer waits too (TCP holds the bytes back) and nothing is lost;
// waiters are served in the order they came, so a large message is not
// passed over for ever by small ones. A message larger than the whole
// budget waits until nothing else is held and is then let in alone.
// Reservations are all or nothing, taken before the body is read: a reader
// never holds part of the budget while it waits for more, so readers
// cannot wait on each other.
//
// The budget lives on the heap and is never destroyed: detached reader
// threads may still release a reservation while the process exits, after
// static objects are gone.
struct InboundBudget {
    std::mutex mutex;
    std::condition_variable freed;
    uint64_t held = 0;
    uint64_t nextTicket = 0;
    uint64_t servingTicket = 0;
};

InboundBudget &Budget() {
    static InboundBudget *const budget = new InboundBudget;
    return *budget;
}

void ReserveInbound(uint32_t bytes) {
    InboundBudget &budget = Budget();
    std::unique_lock<std::mutex> lock(budget.mutex);
    const uint64_t ticket = budget.nextTicket++;
    budget.freed.wait(lock, [&] {
        return budget.servingTicket == ticket && (budget.held == 0 || budget.held + bytes <= kInboundBudgetBytes);
    });
    budget.held += bytes;
    ++budget.servingTicket;
    budget.freed.notify_all();
}

void ReleaseInbound(uint32_t bytes) {
    InboundBudget &budget = Budget();
    std::lock_guard<std::mutex> lock(budget.mutex);
    budget.held -= bytes < budget.held ? bytes : budget.held;
    budget.freed.notify_all();
}

}  // namespace

InboundReservation::~InboundReservation() { Release(); }

void InboundReservation::Release() {
    if (bytes != 0) ReleaseInbound(bytes);
    bytes = 0;
}

uint64_t InboundBytesHeld() {
    InboundBudget &budget = Budget();
    std::lock_guard<std::mutex> lock(budget.mutex);
    return budget.held;
}

bool ReadFullyWithinStall(int socket, uint8_t *into, size_t length) { return ReadFullyWithin(socket, into, length); }

int ReadNetworkHeader(int socket, uint8_t header[kNetworkHeaderLength]) {
    if (!ReadFully(socket, header, 1)) return -1;
    if (!ReadFullyWithin(socket, header + 1, kNetworkHeaderLength - 1)) return -1;
    uint32_t length = bytes_to_uint32(header);
    if (length < kNetworkHeaderLength) return -1;
    return 1;
}

// An idle connection may wait for its next message as long as it likes; once
// a message has begun, its bytes must keep coming (kReadStallSeconds without
// one ends the connection), and its block grows with what really arrived, so
// a peer that announces a large message and sends little holds little memory
// and only for a bounded time. The time spent waiting for the budget is not
// the peer's: the stall limit counts from the first read after it.
int ReadNetworkBody(uint8_t **block, int socket, const uint8_t header[kNetworkHeaderLength], uint32_t maxLength,
                    InboundReservation *held) {
    uint32_t length = bytes_to_uint32(header);
    if (length < kNetworkHeaderLength) return -1;
    if (length > maxLength) return -12;
    held->Release();
    ReserveInbound(length);
    held->bytes = length;
    size_t capacity = length < kInitialBlockLength ? length : kInitialBlockLength;
    auto *message = static_cast<uint8_t *>(malloc(capacity));
    if (message == nullptr) return -12;
    memcpy(message, &length, sizeof length);  // host order, by definition of a block
    message[4] = header[4];
    for (size_t have = kNetworkHeaderLength; have < length;) {
        if (have == capacity) {
            capacity = length - capacity < capacity ? length : 2 * capacity;
            auto *larger = static_cast<uint8_t *>(realloc(message, capacity));
            if (larger == nullptr) {
                free(message);
                return -12;
            }
            message = larger;
        }
        ssize_t n = ReadSomeWithin(socket, message + have, capacity - have);
        if (n <= 0) {
            free(message);
            return -1;
        }
        have += static_cast<size_t>(n);
    }
    *block = message;
    return static_cast<int>(length);
}

int ReadNetworkMessageHeld(uint8_t **block, int socket, uint32_t maxLength, InboundReservation *held) {
    held->Release();
    uint8_t header[kNetworkHeaderLength];
    if (ReadNetworkHeader(socket, header) != 1) return -1;
    int result = ReadNetworkBody(block, socket, header, maxLength, held);
    if (result < 0) held->Release();
    return result;
}

int ReadNetworkMessageUpTo(uint8_t **block, int socket, uint32_t maxLength) {
    InboundReservation held;
    return ReadNetworkMessageHeld(block, socket, maxLength, &held);
}

int ReadNetworkMessage(uint8_t **block, int socket) {
    return ReadNetworkMessageUpTo(block, socket, kMaxNetworkMessageLength);
}

int LockClientSocket(int socket) {
    if (socket < 0) return 0;
    SendLockOf(socket).lock();
    return 1;
}

int UnlockClientSocket(int socket) {
    if (socket < 0) return 0;
    SendLockOf(socket).unlock();
    return 1;
}

int SendNetworkMessage(int socket, uint8_t type, const uint8_t *payload, uint32_t length) {
    return SendWithLimit(socket, type, payload, length, 0);
}

int SendNetworkMessageWithin(int socket, uint8_t type, const uint8_t *payload, uint32_t length, int seconds) {
    return SendWithLimit(socket, type, payload, length, seconds > 0 ? seconds : 0);
}

int SendNetworkMessageToMaster(uint8_t type, const uint8_t *payload, uint32_t length) {
    // The master socket is checked again once its send lock is held: a
    // connection is closed only under that lock, so the number is then
    // still the master's (or the master was replaced, and this retries).
    for (;;) {
        const int socket = CurrentMasterSocket();
        if (socket < 0) return -1;
        std::lock_guard<std::mutex> lock(SendLockOf(socket));
        if (CurrentMasterSocket() != socket) continue;
        return SendLocked(socket, type, payload, length, 0);
    }
}

int SendPtpAnswer(int requester, uint8_t type, const uint8_t *payload, uint32_t length) {
    if (requester < 0) return -1;
    // The requester is the master or a viewer. The master is waited on as
    // long as it makes progress; a viewer must keep up.
    const int deadline = requester == CurrentMasterSocket() ? 0 : kViewerSendSeconds;
    return SendWithLimit(requester, type, payload, length, deadline);
}

namespace {

// A control message in a new block: inner length, code, data.
uint8_t *BuildControlMessage(uint8_t code, const uint8_t *data, uint32_t length) {
    if (length > kMaxNetworkMessageLength) return nullptr;
    auto *message = static_cast<uint8_t *>(malloc(length + 5));
    if (message == nullptr) return nullptr;
    uint32_to_bytes(length + 5, message);
    message[4] = code;
    if (length > 0) memcpy(message + 5, data, length);
    return message;
}

}  // namespace

int SendControlMessage(int socket, uint8_t code, const uint8_t *data, uint32_t length) {
    uint8_t *message = BuildControlMessage(code, data, length);
    if (message == nullptr) return -1;
    int result = SendNetworkMessage(socket, kMsgControl, message, length + 5);
    free(message);
    return result;
}

void WithSendLockOf(int socket, void (*fn)(void *), void *context) {
    std::lock_guard<std::mutex> lock(SendLockOf(socket));
    fn(context);
}

void SendWithoutDelay(int socket) {
    int on = 1;
    setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    int size = kSendBufferBytes;
    setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

// ---- Messages streamed in parts ----

int StartStreamedMessage(StreamedMessage *message, int socket, uint8_t type, uint32_t length) {
    if (message == nullptr) return -1;
    *message = StreamedMessage{};
    if (socket < 0 || length > UINT32_MAX - kNetworkHeaderLength) return -1;
    SendLockOf(socket).lock();
    message->socket = socket;
    uint32_to_bytes(length + kNetworkHeaderLength, message->header);
    message->header[4] = type;
    message->left = length;
    // The rule of SendPtpAnswer: the master is waited on as long as it makes
    // progress, a viewer must take the whole message in time.
    message->deadline = socket == CurrentMasterSocket() ? -1 : MonotonicMilliseconds() + kViewerSendSeconds * 1000LL;
    // The peer's progress is followed over the whole message, counted from
    // what the send queue holds now, so that it is the peer taking bytes,
    // not the kernel accepting the next part, that keeps the message alive.
    int queued = 0;
    const bool known = ioctl(socket, SIOCOUTQ, &queued) == 0 && queued >= 0;
    message->handed = known ? static_cast<uint64_t>(queued) : 0;
    message->delivered = known ? 0 : -1;
    message->lastProgress = MonotonicMilliseconds();
    message->open = true;
    return 1;
}

int SendStreamedPart(StreamedMessage *message, const uint8_t *part, uint32_t length) {
    if (message == nullptr || !message->open || message->failed) return -1;
    if (length > message->left || (part == nullptr && length > 0)) {
        message->failed = true;
        return -1;
    }
    // The time spent reading the camera between two parts counts against
    // the peer only while it leaves bytes waiting: a peer that took
    // something meanwhile, or everything, has not stalled.
    SendProgress progress{message->handed, message->delivered, message->lastProgress};
    const int64_t deliveredNow = message->delivered >= 0 ? DeliveredBytes(message->socket, progress.handed) : -1;
    if (deliveredNow >= 0 && (deliveredNow > progress.delivered || deliveredNow == static_cast<int64_t>(progress.handed))) {
        progress.delivered = deliveredNow;
        progress.lastProgress = MonotonicMilliseconds();
    }
    // The header goes out with the first part, in one call.
    iovec parts[2] = {{message->header, message->headerSent ? 0u : kNetworkHeaderLength},
                      {const_cast<uint8_t *>(part), length}};
    const bool sent = SendAllTracked(message->socket, parts, message->deadline, progress);
    message->handed = progress.handed;
    message->delivered = progress.delivered;
    message->lastProgress = progress.lastProgress;
    if (!sent) {
        const int error = errno;
        LOG_WARNING("part of a message of type 0x%02X to socket %d not delivered (%s)", message->header[4],
                    message->socket, error == EAGAIN || error == EWOULDBLOCK ? "peer too slow" : strerror(error));
        message->failed = true;
        return -1;
    }
    message->headerSent = true;
    message->left -= length;
    return 1;
}

int FinishStreamedMessage(StreamedMessage *message) {
    if (message == nullptr || !message->open) return -1;
    if (!message->failed && message->left == 0 && !message->headerSent) SendStreamedPart(message, nullptr, 0);
    const bool whole = !message->failed && message->left == 0;
    // A message cut short must not be followed by anything on the same
    // connection: the peer could no longer find where messages begin.
    if (!whole) EndConnection(message->socket);
    message->open = false;
    SendLockOf(message->socket).unlock();
    return whole ? 1 : -1;
}
