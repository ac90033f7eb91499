// The host transport: the camera-control library over a bridge's master
// connection.
//
// One reader thread per connection reads the bridge's network messages and
// sorts them: the pieces of camera containers are put together in place
// (a 0x0A message starts a container, 0x0B messages carry the rest) and
// queued whole; control replies go to a waiting request; everything else
// goes to the host's message callback. The library's receive function takes
// containers off that queue. A framing fault or the end of the stream gives
// the connection up, which wakes every waiter at once.

#include "quorvex/PtpHostTransport.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "camera/host/HostTransportInternal.h"
#include "quorvex/PtpGenericInterface.h"
#include "transport/ByteOrder.h"

namespace {

constexpr uint8_t kMsgPtp = 0x0A;
constexpr uint8_t kMsgPtpContinuation = 0x0B;
constexpr uint8_t kMsgControl = 0x0C;
constexpr uint8_t kMsgCaptureProgram = 0x0D;
constexpr uint8_t kMsgRelay = 0x0F;
constexpr uint8_t kRelayToCameraNow = 0xA1;
// Relay payload: 4 opaque bytes, the sub-code, 1 opaque byte, the length of
// the extra block (none here), then the embedded network message.
constexpr uint32_t kRelayHead = 10;
constexpr uint16_t kContainerCommand = 1;
constexpr uint8_t kControlCaptureProgramReply = 0x0D;
constexpr uint32_t kNetworkHeader = 5;
constexpr uint32_t kContainerHeader = 12;
// The bridge never sends more than one relay piece (5,120,000 bytes) or a
// log reply (two logs of about 128,000 bytes) in one message; anything far
// beyond that is a broken stream, refused before it is allocated.
constexpr uint32_t kMaxIncomingMessage = 8u * 1024u * 1024u;
constexpr int kConnectTimeoutMs = 5000;

struct Container {
    uint8_t *bytes;
    uint32_t length;
};

struct ControlReply {
    uint8_t code;
    uint8_t *data;
    uint32_t length;
};

// Connection state, guarded by mMutex. mSocket changes only under both
// mMutex and mSendMutex, so a sender never writes to a closed descriptor.
std::mutex mMutex;
std::condition_variable mChanged;
int mSocket = -1;
bool mConnected = false;
std::thread mReader;
std::deque<Container> mContainers;
std::deque<ControlReply> mControlReplies;
std::chrono::steady_clock::time_point mLastArrival;
uint32_t mIdleSeconds = PTP_HOST_DEFAULT_IDLE_SECONDS;
PtpHostMessageCallback mCallback = nullptr;
void *mCallbackContext = nullptr;
PtpHostProgressCallback mProgress = nullptr;
void *mProgressContext = nullptr;

// The operation whose commands are relayed with copies to the viewers.
std::atomic<uint16_t> mSharedOperation{0};

std::mutex mSendMutex;         // one message at a time on the socket
std::mutex mTransactionMutex;  // the library's transport lock
std::mutex mConnectMutex;      // Connect and Disconnect one at a time

void FreeQueuesLocked() {
    for (Container &c : mContainers) free(c.bytes);
    mContainers.clear();
    for (ControlReply &r : mControlReplies) free(r.data);
    mControlReplies.clear();
}

// Marks the connection lost and wakes every waiter. The descriptor stays
// open until Disconnect, which joins the reader first.
void GiveUp() {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mConnected && mSocket >= 0) shutdown(mSocket, SHUT_RDWR);
    mConnected = false;
    mChanged.notify_all();
}

void NoteArrival() {
    std::lock_guard<std::mutex> lock(mMutex);
    mLastArrival = std::chrono::steady_clock::now();
}

// Reads exactly length bytes; false at the end of the stream or on error.
bool ReadFully(int socket, uint8_t *into, size_t length) {
    size_t done = 0;
    while (done < length) {
        ssize_t n = recv(socket, into + done, length - done, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
        NoteArrival();
    }
    return true;
}

bool SendFully(int socket, const uint8_t *header, size_t headerLength, const uint8_t *payload,
               size_t payloadLength) {
    struct iovec parts[2] = {{const_cast<uint8_t *>(header), headerLength},
                             {const_cast<uint8_t *>(payload), payloadLength}};
    size_t total = headerLength + payloadLength;
    size_t done = 0;
    while (done < total) {
        struct iovec pending[2];
        int count = 0;
        size_t skip = done;
        for (const iovec &part : parts) {
            if (skip >= part.iov_len) {
                skip -= part.iov_len;
                continue;
            }
            pending[count].iov_base = static_cast<uint8_t *>(part.iov_base) + skip;
            pending[count].iov_len = part.iov_len - skip;
            skip = 0;
            ++count;
        }
        struct msghdr message = {};
        message.msg_iov = pending;
        message.msg_iovlen = static_cast<size_t>(count);
        ssize_t n = sendmsg(socket, &message, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Sends one network message on the current connection.
int SendNetwork(uint8_t type, const uint8_t *payload, uint32_t length) {
    if (length > UINT32_MAX - kNetworkHeader) return PTP_HOST_ERROR_BAD_ARGUMENT;
    uint8_t header[kNetworkHeader];
    uint32_to_bytes(length + kNetworkHeader, header);
    header[4] = type;
    std::lock_guard<std::mutex> lock(mSendMutex);
    int socket;
    {
        std::lock_guard<std::mutex> state(mMutex);
        if (!mConnected) return PTP_HOST_ERROR_NOT_CONNECTED;
        socket = mSocket;
    }
    if (!SendFully(socket, header, sizeof header, payload, length)) {
        // Part of a message may be on the wire: the bridge could no longer
        // find the next message boundary, so the connection is over.
        GiveUp();
        return PTP_HOST_ERROR_NOT_CONNECTED;
    }
    return static_cast<int>(length);
}

void Deliver(uint8_t type, const uint8_t *payload, uint32_t length) {
    PtpHostMessageCallback callback;
    void *context;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        callback = mCallback;
        context = mCallbackContext;
    }
    if (callback != nullptr) callback(type, payload, length, context);
}

void ReportProgress(uint32_t received, uint32_t total) {
    PtpHostProgressCallback callback;
    void *context;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        callback = mProgress;
        context = mProgressContext;
    }
    if (callback != nullptr) callback(received, total, context);
}

// Puts a finished container on the queue (the queue owns it).
void QueueContainer(uint8_t *bytes, uint32_t length) {
    std::lock_guard<std::mutex> lock(mMutex);
    mContainers.push_back({bytes, length});
    mChanged.notify_all();
}

// A control message: a reply somebody may wait for, and always also news
// for the callback when nobody asked (the bridge forwards some on its own).
void HandleControl(const uint8_t *payload, uint32_t length) {
    // Inner layout: length u32 (5 + data), code, data.
    if (length < 5) return;
    uint32_t inner = bytes_to_uint32(payload);
    if (inner < 5 || inner > length) return;
    auto *data = static_cast<uint8_t *>(malloc(inner - 5 + 1));
    if (data == nullptr) return;
    memcpy(data, payload + 5, inner - 5);
    std::lock_guard<std::mutex> lock(mMutex);
    mControlReplies.push_back({payload[4], data, inner - 5});
    // Keep only recent replies: ones nobody collects must not pile up.
    while (mControlReplies.size() > 16) {
        free(mControlReplies.front().data);
        mControlReplies.pop_front();
    }
    mChanged.notify_all();
}

// Where the reader takes its bytes from: exactly length bytes into into,
// false at the end of the stream or on error. A connection's socket, or
// bytes in memory (the decoder on its own, for fuzzing).
using ByteSource = std::function<bool(uint8_t *into, size_t length)>;

// Decodes the bridge's messages from the source until it ends or a message
// breaks the framing: containers go to the queue, control replies to their
// list, other messages to the callback.
void DecodeMessages(const ByteSource &read) {
    uint8_t *partial = nullptr;  // container being put together
    uint32_t partialLength = 0;
    uint32_t partialFilled = 0;
    uint8_t *message = nullptr;
    for (;;) {
        uint8_t header[kNetworkHeader];
        if (!read(header, sizeof header)) break;
        const uint32_t total = bytes_to_uint32(header);
        const uint8_t type = header[4];
        if (total < kNetworkHeader) break;
        const uint32_t length = total - kNetworkHeader;

        if (type == kMsgPtpContinuation) {
            // Read straight into the container: no second copy of a piece.
            if (partial == nullptr || length > partialLength - partialFilled) break;
            if (!read(partial + partialFilled, length)) break;
            partialFilled += length;
            ReportProgress(partialFilled, partialLength);
            if (partialFilled == partialLength) {
                QueueContainer(partial, partialLength);
                partial = nullptr;
            }
            continue;
        }
        if (length > kMaxIncomingMessage) break;
        message = static_cast<uint8_t *>(malloc(length != 0 ? length : 1));
        if (message == nullptr) break;
        if (!read(message, length)) break;

        if (type == kMsgPtp) {
            // A new container while one is unfinished: the camera's answer
            // was cut short, and the bridge has moved on.
            free(partial);
            partial = nullptr;
            bool broken = false;
            uint32_t offset = 0;
            while (offset < length) {
                if (length - offset < kContainerHeader) {
                    broken = true;
                    break;
                }
                const uint32_t containerLength = bytes_to_uint32(message + offset);
                if (containerLength < kContainerHeader || containerLength > PTP_HOST_MAX_CONTAINER) {
                    broken = true;
                    break;
                }
                const uint32_t here = std::min(containerLength, length - offset);
                auto *container = static_cast<uint8_t *>(malloc(containerLength));
                if (container == nullptr) {
                    broken = true;
                    break;
                }
                memcpy(container, message + offset, here);
                offset += here;
                if (here == containerLength) {
                    QueueContainer(container, containerLength);
                } else {
                    partial = container;
                    partialLength = containerLength;
                    partialFilled = here;
                    ReportProgress(partialFilled, partialLength);
                }
            }
            free(message);
            message = nullptr;
            if (broken) break;
            continue;
        }
        if (type == kMsgControl) HandleControl(message, length);
        Deliver(type, message, length);
        free(message);
        message = nullptr;
    }
    free(message);
    free(partial);
}

// The reader thread of one connection. Returns when the stream ends or
// breaks; the connection is then given up.
void ReadLoop(int socket) {
    DecodeMessages([socket](uint8_t *into, size_t length) { return ReadFully(socket, into, length); });
    GiveUp();
}

bool IdleLimitPassedLocked() {
    return std::chrono::steady_clock::now() - mLastArrival >= std::chrono::seconds(mIdleSeconds);
}

int OpenSocket(const char *host, uint16_t port) {
    struct addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *found = nullptr;
    const std::string service = std::to_string(port);
    if (getaddrinfo(host, service.c_str(), &hints, &found) != 0) return -1;
    int result = -1;
    for (struct addrinfo *at = found; at != nullptr && result < 0; at = at->ai_next) {
        int fd = socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC, at->ai_protocol);
        if (fd < 0) continue;
        // Connect with a time limit: a router that is gone would otherwise
        // keep the host waiting for the kernel's minutes-long retry.
        int flags = fcntl(fd, F_GETFL);
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        int rc = connect(fd, at->ai_addr, at->ai_addrlen);
        if (rc != 0 && errno == EINPROGRESS) {
            struct pollfd p = {fd, POLLOUT, 0};
            int error = 0;
            socklen_t size = sizeof error;
            if (poll(&p, 1, kConnectTimeoutMs) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 &&
                error == 0)
                rc = 0;
        }
        if (rc == 0) {
            fcntl(fd, F_SETFL, flags);
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            result = fd;
        } else {
            close(fd);
        }
    }
    freeaddrinfo(found);
    return result;
}

// Forgets replies of code that arrived before a new request, so a late
// answer to an earlier one is not taken for the new answer.
void DropReplies(uint8_t code) {
    std::lock_guard<std::mutex> lock(mMutex);
    for (auto it = mControlReplies.begin(); it != mControlReplies.end();) {
        if (it->code == code) {
            free(it->data);
            it = mControlReplies.erase(it);
        } else {
            ++it;
        }
    }
}

// Waits for the control reply of code within the idle limit and hands its
// data over. 1, or negative.
int WaitForReply(uint8_t code, uint8_t **data, uint32_t *length) {
    std::unique_lock<std::mutex> lock(mMutex);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(mIdleSeconds);
    for (;;) {
        for (auto it = mControlReplies.begin(); it != mControlReplies.end(); ++it) {
            if (it->code != code) continue;
            *data = it->data;
            *length = it->length;
            mControlReplies.erase(it);
            return 1;
        }
        if (!mConnected) return PTP_HOST_ERROR_NOT_CONNECTED;
        if (std::chrono::steady_clock::now() >= deadline) return PTP_HOST_ERROR_TIMEOUT;
        mChanged.wait_until(lock, deadline);
    }
}

void DisconnectLocked() {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mSocket >= 0) shutdown(mSocket, SHUT_RDWR);
        mConnected = false;
        mChanged.notify_all();
    }
    if (mReader.joinable()) {
        // The reader can't wait for itself: a message callback that ends the
        // connection (or the process) leaves it to end on its own.
        if (mReader.get_id() == std::this_thread::get_id())
            mReader.detach();
        else
            mReader.join();
    }
    std::lock_guard<std::mutex> send(mSendMutex);
    std::lock_guard<std::mutex> lock(mMutex);
    if (mSocket >= 0) close(mSocket);
    mSocket = -1;
    FreeQueuesLocked();
}

// The end of the process (a return from main, exit) with the connection
// still up: a joinable reader thread would abort the process as its
// std::thread is destroyed, and the library's polling thread could still be
// talking through this module while its state goes away. So the connection
// is given up first (a transaction the polling thread waits on fails at
// once), then the polling thread is stopped and the reader joined. Defined
// after the state it uses, so it is destroyed before any of it.
struct EndAtProcessExit {
    EndAtProcessExit() = default;
    EndAtProcessExit(const EndAtProcessExit &) = delete;
    EndAtProcessExit &operator=(const EndAtProcessExit &) = delete;
    ~EndAtProcessExit() {
        GiveUp();
        PtpGenericInterface_StopEventCheckLoop();
        std::lock_guard<std::mutex> connecting(mConnectMutex);
        DisconnectLocked();
    }
};
EndAtProcessExit mEndAtProcessExit;

}  // namespace

int HostTransport_DecodeStream(const uint8_t *stream, size_t length, HostControlSink controlSink) {
    std::lock_guard<std::mutex> connecting(mConnectMutex);
    DisconnectLocked();
    size_t at = 0;
    DecodeMessages([&](uint8_t *into, size_t wanted) {
        if (wanted > length - at) return false;
        if (wanted != 0) memcpy(into, stream + at, wanted);
        at += wanted;
        return true;
    });
    std::deque<ControlReply> replies;
    int containers = 0;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        replies.swap(mControlReplies);
        containers = static_cast<int>(mContainers.size());
    }
    for (ControlReply &reply : replies) {
        if (controlSink != nullptr) controlSink(reply.code, reply.data, reply.length);
        free(reply.data);
    }
    return containers;
}

extern "C" {

int PtpHostTransport_Connect(const char *host, uint16_t port) {
    if (host == nullptr || port == 0) return PTP_HOST_ERROR_BAD_ARGUMENT;
    std::lock_guard<std::mutex> connecting(mConnectMutex);
    DisconnectLocked();
    int socket = OpenSocket(host, port);
    if (socket < 0) return PTP_HOST_ERROR_CONNECT;
    {
        std::lock_guard<std::mutex> send(mSendMutex);
        std::lock_guard<std::mutex> lock(mMutex);
        mSocket = socket;
        mConnected = true;
        mLastArrival = std::chrono::steady_clock::now();
    }
    try {
        mReader = std::thread(ReadLoop, socket);
    } catch (...) {
        DisconnectLocked();
        return PTP_HOST_ERROR_CONNECT;
    }
    return 1;
}

void PtpHostTransport_Disconnect(void) {
    std::lock_guard<std::mutex> connecting(mConnectMutex);
    DisconnectLocked();
}

int PtpHostTransport_IsConnected(void) {
    std::lock_guard<std::mutex> lock(mMutex);
    return mConnected ? 1 : 0;
}

void PtpHostTransport_SetIdleTimeout(uint32_t seconds) {
    std::lock_guard<std::mutex> lock(mMutex);
    mIdleSeconds = seconds < 1 ? 1 : seconds;
}

void PtpHostTransport_SetProgressCallback(PtpHostProgressCallback callback, void *context) {
    std::lock_guard<std::mutex> lock(mMutex);
    mProgress = callback;
    mProgressContext = context;
}

void PtpHostTransport_SetMessageCallback(PtpHostMessageCallback callback, void *context) {
    std::lock_guard<std::mutex> lock(mMutex);
    mCallback = callback;
    mCallbackContext = context;
}

int PtpHostTransport_SendMessage(uint8_t *containers, uint32_t length) {
    if (containers == nullptr || length < kContainerHeader) return PTP_HOST_ERROR_BAD_ARGUMENT;
    {
        // Containers still queued belong to a transaction that was given up
        // (its caller stopped waiting); they must not answer this one.
        std::lock_guard<std::mutex> lock(mMutex);
        for (Container &c : mContainers) free(c.bytes);
        mContainers.clear();
        mLastArrival = std::chrono::steady_clock::now();
    }
    const bool shared = mSharedOperation.load() != 0 && bytes_to_uint16(containers + 4) == kContainerCommand &&
                        bytes_to_uint16(containers + 6) == mSharedOperation.load();
    if (!shared) return SendNetwork(kMsgPtp, containers, length);
    if (length > UINT32_MAX - kRelayHead - kNetworkHeader * 2) return PTP_HOST_ERROR_BAD_ARGUMENT;
    // A command is a few dozen bytes: the relay is built whole.
    const uint32_t relayLength = kRelayHead + kNetworkHeader + length;
    auto *relay = static_cast<uint8_t *>(calloc(relayLength, 1));
    if (relay == nullptr) return PTP_ERROR_NO_MEMORY;
    relay[4] = kRelayToCameraNow;
    uint32_to_bytes(0, relay + 6);
    uint32_to_bytes(kNetworkHeader + length, relay + kRelayHead);
    relay[kRelayHead + 4] = kMsgPtp;
    memcpy(relay + kRelayHead + kNetworkHeader, containers, length);
    const int sent = SendNetwork(kMsgRelay, relay, relayLength);
    free(relay);
    return sent < 0 ? sent : static_cast<int>(length);
}

void PtpHostTransport_ShareWithViewers(uint16_t operation) { mSharedOperation = operation; }

int PtpHostTransport_ReceiveMessage(uint8_t **block) {
    if (block == nullptr) return PTP_HOST_ERROR_BAD_ARGUMENT;
    *block = nullptr;
    Container container{};
    {
        std::unique_lock<std::mutex> lock(mMutex);
        for (;;) {
            if (!mContainers.empty()) break;
            if (!mConnected) return PTP_HOST_ERROR_NOT_CONNECTED;
            if (IdleLimitPassedLocked()) {
                lock.unlock();
                GiveUp();
                return PTP_HOST_ERROR_TIMEOUT;
            }
            mChanged.wait_for(lock, std::chrono::milliseconds(200));
        }
        container = mContainers.front();
        mContainers.pop_front();
    }
    // The transaction layer reads the 12 header bytes in host order.
    uint32_t length = bytes_to_uint32(container.bytes);
    uint16_t type = bytes_to_uint16(container.bytes + 4);
    uint16_t code = bytes_to_uint16(container.bytes + 6);
    uint32_t transactionId = bytes_to_uint32(container.bytes + 8);
    memcpy(container.bytes, &length, sizeof length);
    memcpy(container.bytes + 4, &type, sizeof type);
    memcpy(container.bytes + 6, &code, sizeof code);
    memcpy(container.bytes + 8, &transactionId, sizeof transactionId);
    *block = container.bytes;
    return static_cast<int>(container.length);
}

int PtpHostTransport_LockTransport(int lock) {
    if (lock & 0xFF) {
        mTransactionMutex.lock();
    } else {
        mTransactionMutex.unlock();
    }
    return 1;
}

void PtpHostTransport_Install(void (*eventCallback)(void)) {
    PtpGenericInterface_Initialize(PtpHostTransport_SendMessage, PtpHostTransport_ReceiveMessage,
                                   PtpHostTransport_LockTransport,
                                   eventCallback != nullptr ? eventCallback : PtpGenericInterface_DefaultEventCallback);
}

int PtpHostTransport_SendControl(uint8_t code, const uint8_t *data, uint32_t length, uint8_t **reply,
                                 uint32_t *replyLength) {
    if ((data == nullptr && length != 0) || length > kMaxIncomingMessage) return PTP_HOST_ERROR_BAD_ARGUMENT;
    if ((reply == nullptr) != (replyLength == nullptr)) return PTP_HOST_ERROR_BAD_ARGUMENT;
    if (reply != nullptr) {
        *reply = nullptr;
        *replyLength = 0;
    }
    auto *control = static_cast<uint8_t *>(malloc(length + 5));
    if (control == nullptr) return PTP_HOST_ERROR_BAD_ARGUMENT;
    uint32_to_bytes(length + 5, control);
    control[4] = code;
    if (length != 0) memcpy(control + 5, data, length);
    DropReplies(code);
    int sent = SendNetwork(kMsgControl, control, length + 5);
    free(control);
    if (sent < 0) return sent;
    if (reply == nullptr) return 1;
    return WaitForReply(code, reply, replyLength);
}

int PtpHostTransport_SendCaptureProgram(const uint8_t *program, uint32_t length) {
    if (program == nullptr || length == 0) return PTP_HOST_ERROR_BAD_ARGUMENT;
    DropReplies(kControlCaptureProgramReply);
    int sent = SendNetwork(kMsgCaptureProgram, program, length);
    if (sent < 0) return sent;
    uint8_t *reply = nullptr;
    uint32_t replyLength = 0;
    int result = WaitForReply(kControlCaptureProgramReply, &reply, &replyLength);
    if (result == 1) result = replyLength >= 1 ? reply[0] : PTP_HOST_ERROR_BAD_ARGUMENT;
    free(reply);
    return result;
}

}  // extern "C"
