// Reading and writing network messages on any socket.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "net/NetInternal.h"
#include "net/SocketController.h"
#include "transport/ByteOrder.h"

namespace {

// One process-wide send lock: a message is written whole, header to last
// payload byte, before any other message may start on any socket.
pthread_mutex_t mClientSocketMutex = PTHREAD_MUTEX_INITIALIZER;

constexpr int kMaxPayloadSendCalls = 5;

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

int ReadNetworkMessage(uint8_t **block, int socket) {
    uint8_t header[kNetworkHeaderLength];
    if (!ReadFully(socket, header, sizeof header)) return -1;
    uint32_t length = bytes_to_uint32(header);
    if (length < kNetworkHeaderLength) return -1;
    if (length > kMaxNetworkMessageLength) return -12;
    auto *message = static_cast<uint8_t *>(malloc(length));
    if (message == nullptr) return -12;
    memcpy(message, &length, sizeof length);  // host order, by definition of a block
    message[4] = header[4];
    if (!ReadFully(socket, message + kNetworkHeaderLength, length - kNetworkHeaderLength)) {
        free(message);
        return -1;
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

void SendWithoutDelay(int socket) {
    int on = 1;
    setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// ---- Messages streamed in parts ----

namespace {

// Writes the parts whole, each send call limited as in SendLocked (a call
// that moves nothing within kSendTimeoutSeconds fails). True when
// everything went out.
bool SendParts(int socket, iovec *parts, int count) {
    int first = 0;
    while (first < count) {
        if (parts[first].iov_len == 0) {
            ++first;
            continue;
        }
        msghdr message{};
        message.msg_iov = parts + first;
        message.msg_iovlen = static_cast<size_t>(count - first);
        ssize_t sent = sendmsg(socket, &message, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        for (size_t moved = static_cast<size_t>(sent); moved > 0;) {
            size_t step = moved < parts[first].iov_len ? moved : parts[first].iov_len;
            parts[first].iov_base = static_cast<uint8_t *>(parts[first].iov_base) + step;
            parts[first].iov_len -= step;
            moved -= step;
            if (parts[first].iov_len == 0) ++first;
        }
    }
    return true;
}

}  // namespace

int StartStreamedMessage(StreamedMessage *message, int socket, uint8_t type, uint32_t length) {
    if (message == nullptr) return -1;
    *message = StreamedMessage{};
    if (socket < 0 || length > UINT32_MAX - kNetworkHeaderLength) return -1;
    if (!LockClientSocket()) return -1;
    struct timeval limit = {kSendTimeoutSeconds, 0};
    if (setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0) {
        UnlockClientSocket();
        return -1;
    }
    message->socket = socket;
    uint32_to_bytes(length + kNetworkHeaderLength, message->header);
    message->header[4] = type;
    message->left = length;
    message->open = true;
    return 1;
}

int SendStreamedPart(StreamedMessage *message, const uint8_t *part, uint32_t length) {
    if (message == nullptr || !message->open || message->failed) return -1;
    if (length > message->left || (part == nullptr && length > 0)) {
        message->failed = true;
        return -1;
    }
    // The header goes out with the first part, in one call: sent alone, it
    // would leave the part waiting for the peer's acknowledgement.
    iovec parts[2] = {{message->header, message->headerSent ? 0u : kNetworkHeaderLength},
                      {const_cast<uint8_t *>(part), length}};
    if (!SendParts(message->socket, parts, 2)) {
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
    if (!whole) shutdown(message->socket, SHUT_RDWR);
    message->open = false;
    UnlockClientSocket();
    return whole ? 1 : -1;
}
