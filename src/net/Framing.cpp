// Reading and writing network messages on any socket.

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "net/NetInternal.h"
#include "net/SocketController.h"
#include "service/Log.h"
#include "transport/ByteOrder.h"

namespace {

// One process-wide send lock: a message is written whole, header to last
// payload byte, before any other message may start on any socket.
pthread_mutex_t mClientSocketMutex = PTHREAD_MUTEX_INITIALIZER;

constexpr int kMaxPayloadSendCalls = 5;

// A received message's block starts this large and doubles as its bytes
// arrive, up to the announced length.
constexpr size_t kInitialBlockLength = 64 * 1024;

// Writes one message; the send lock is held by the caller.
//
// Each send call is limited by SO_SNDTIMEO. A call that moves nothing within
// the limit fails the message; a call cut short after moving some bytes
// counts as a partial send, and after a one-second pause the next call
// carries on, at most five calls for the payload. A peer that stops reading
// is thus given up within about 2 x kSendTimeoutSeconds + 1 s, and even a
// peer that trickles can hold the lock for no longer than five calls.
int SendLocked(int socket, uint8_t type, const uint8_t *payload, uint32_t length) {
    if (socket < 0 || length > UINT32_MAX - kNetworkHeaderLength) return -1;
    struct timeval limit = {kSendTimeoutSeconds, 0};
    if (setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0) return -1;

    uint8_t header[kNetworkHeaderLength];
    uint32_to_bytes(length + kNetworkHeaderLength, header);
    header[4] = type;
    if (send(socket, header, sizeof header, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof header))
        return -1;

    size_t sent = 0;
    for (int call = 0; call < kMaxPayloadSendCalls && sent < length; ++call) {
        if (call > 0) sleep(1);
        ssize_t n = send(socket, payload + sent, length - sent, MSG_NOSIGNAL);
        if (n <= 0) return -1;
        sent += static_cast<size_t>(n);
    }
    return sent == length ? 1 : -1;
}

}  // namespace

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

}  // namespace

// An idle connection may wait for its next message as long as it likes; once
// a message has begun, its bytes must keep coming (kReadStallSeconds without
// one ends the connection), and its block grows with what really arrived, so
// a peer that announces a large message and sends little holds little memory
// and only for a bounded time.
int ReadNetworkMessage(uint8_t **block, int socket) {
    uint8_t header[kNetworkHeaderLength];
    if (!ReadFully(socket, header, 1)) return -1;
    if (!ReadFullyWithin(socket, header + 1, sizeof header - 1)) return -1;
    uint32_t length = bytes_to_uint32(header);
    if (length < kNetworkHeaderLength) return -1;
    if (length > kMaxNetworkMessageLength) return -12;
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

int LockClientSocket() { return pthread_mutex_lock(&mClientSocketMutex) == 0 ? 1 : 0; }

int UnlockClientSocket() { return pthread_mutex_unlock(&mClientSocketMutex) == 0 ? 1 : 0; }

int SendNetworkMessage(int socket, uint8_t type, const uint8_t *payload, uint32_t length) {
    if (socket < 0) return -1;
    if (!LockClientSocket()) return -1;
    int result = SendLocked(socket, type, payload, length);
    UnlockClientSocket();
    return result;
}

int SendNetworkMessageToMaster(uint8_t type, const uint8_t *payload, uint32_t length) {
    if (!LockClientSocket()) return -1;
    int result = SendLocked(CurrentMasterSocket(), type, payload, length);
    UnlockClientSocket();
    return result;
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

int SendControlMessageToMaster(uint8_t code, const uint8_t *data, uint32_t length) {
    uint8_t *message = BuildControlMessage(code, data, length);
    if (message == nullptr) return -1;
    int result = SendNetworkMessageToMaster(kMsgControl, message, length + 5);
    free(message);
    return result;
}

void WithSendLock(void (*fn)(void *), void *context) {
    pthread_mutex_lock(&mClientSocketMutex);
    fn(context);
    pthread_mutex_unlock(&mClientSocketMutex);
}
