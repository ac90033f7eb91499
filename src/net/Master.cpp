// The master connection: listener on the main thread, one reader thread per
// accepted connection, and dispatch of the master's messages by type.

#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "link/HwPtp.h"
#include "net/NetInternal.h"
#include "net/SocketController.h"
#include "service/Log.h"
#include "service/ServiceEnv.h"
#include "service/Thread.h"
#include "transport/ByteOrder.h"

namespace {

std::atomic<int> mSocketServerFd{-1};
std::atomic<int> mSocketMasterFd{-1};

constexpr unsigned kCreateRetrySeconds = 5;
constexpr unsigned kAcceptRetrySeconds = 3;

// Reader threads of master connections alive at once: the current master's
// and those of replaced connections still finishing a request (a relay can
// wait 8 s for the camera). While this many run, the listener accepts no
// further connection (they wait in the backlog), so a stream of connections
// cannot pile up threads.
pthread_mutex_t mReadersMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t mReaderEnded = PTHREAD_COND_INITIALIZER;
int mMasterReaders = 0;

void WaitForReaderSlot() {
    pthread_mutex_lock(&mReadersMutex);
    while (mMasterReaders >= kMaxMasterReaders) pthread_cond_wait(&mReaderEnded, &mReadersMutex);
    pthread_mutex_unlock(&mReadersMutex);
}

void CountReader(int change) {
    pthread_mutex_lock(&mReadersMutex);
    mMasterReaders += change;
    pthread_cond_broadcast(&mReaderEnded);
    pthread_mutex_unlock(&mReadersMutex);
}

// Relay sub-codes (the layout is checked by ParseRelayBlock).
constexpr uint8_t kRelayViaViewerQueue = 0xA0;
constexpr uint8_t kRelayToCameraNow = 0xA1;

constexpr uint32_t kCaptureProgramHeaderLength = 11;
constexpr uint8_t kControlCaptureProgramReply = 0x0D;
constexpr uint8_t kCaptureStatusFailed = 1;

// Guards the number in mSocketMasterFd against being shut down by the
// listener after its reader closed it (the number could already belong to
// another connection then). A leaf lock, held only for a shutdown or a
// close, never while sending.
std::mutex mMasterLifetimeMutex;

// Makes a newly accepted connection the master. The previous master is shut
// down in both directions; its reader sees its read fail and closes it.
void ReplaceMaster(int incoming) {
    std::lock_guard<std::mutex> lock(mMasterLifetimeMutex);
    int previous = mSocketMasterFd.exchange(incoming);
    if (previous >= 0) shutdown(previous, SHUT_RDWR);
}

// Closes a reader's own connection and clears the master socket if it is
// still that connection. Under the connection's send lock, so a send in
// progress on it ends first and a later one sees the master changed.
void CloseOwnConnection(void *context) {
    int socket = *static_cast<int *>(context);
    std::lock_guard<std::mutex> lock(mMasterLifetimeMutex);
    int expected = socket;
    mSocketMasterFd.compare_exchange_strong(expected, -1);
    close(socket);
}

void CloseConnection(int socket) { WithSendLockOf(socket, CloseOwnConnection, &socket); }

// Relay message. Returns false when the connection had to be closed.
bool HandleRelayMessage(int socket, uint8_t *block) {
    // Every length inside the relay must fit the block; a relay that lies
    // about them is dropped without a reply.
    RelayView view;
    if (!ParseRelayBlock(block, LoadHostLength(block), &view)) {
        LOG_WARNING("relay message with inconsistent lengths dropped");
        free(block);
        return true;
    }
    uint8_t *payload = block + kNetworkHeaderLength;
    uint8_t *embedded = block + view.embeddedOffset;

    switch (view.subCode) {
    case kRelayToCameraNow:
        StoreHostLength(embedded, view.embeddedLength);
        ProcessPtpMessage(embedded, block, socket, true, view.extraLength != 0 ? payload : nullptr);
        return true;
    case kRelayViaViewerQueue: {
        // The low four bits 0xF of the queued type tell the viewer sender
        // that this entry is a relay.
        block[4] = kMsgRelayHeaderCopy;
        AddPendingClientMessage(block, -1);
        free(block);
        const uint8_t acknowledgement = 0;
        return SendNetworkMessage(socket, kMsgRelay, &acknowledgement, 1) == 1;
    }
    default:
        free(block);
        return true;
    }
}

// Capture program upload. Returns false when the reply could not be sent.
bool HandleCaptureProgram(int socket, uint8_t *block) {
    uint32_t payloadLength = LoadHostLength(block) - kNetworkHeaderLength;
    uint8_t *program = block + kNetworkHeaderLength;
    uint8_t status = kCaptureStatusFailed;
    if (payloadLength >= kCaptureProgramHeaderLength) {
        StoreHostLength(program, bytes_to_uint32(program));
        for (uint32_t offset : {5u, 7u, 9u}) {
            uint16_t value = bytes_to_uint16(program + offset);
            memcpy(program + offset, &value, sizeof value);
        }
        status = HwPtp_HandleDelayMessage(program, payloadLength);
    }
    free(block);
    return SendControlMessage(socket, kControlCaptureProgramReply, &status, 1) == 1;
}

// Control message. Returns false when the reply could not be sent.
bool HandleMasterControlMessage(int socket, uint8_t *block) {
    uint32_t payloadLength = LoadHostLength(block) - kNetworkHeaderLength;
    uint8_t *control = block + kNetworkHeaderLength;
    int result = 0;
    if (payloadLength >= 5) {
        uint32_t innerLength = bytes_to_uint32(control);
        // The inner length decides how much data the handler reads, so it
        // must lie inside the message.
        if (innerLength >= 5 && innerLength <= payloadLength) {
            StoreHostLength(control, innerLength);
            result = HandleControlMessage(socket, control, &block);
        }
    }
    free(block);
    return result != -1;
}

// Dispatches one message; the block is handed on or released. Returns false
// when the connection must be closed.
bool DispatchMasterMessage(int socket, uint8_t *block) {
    switch (block[4]) {
    case kMsgPtp:
        ProcessPtpMessage(block, block, socket, false, nullptr);
        return true;
    case kMsgControl:
        return HandleMasterControlMessage(socket, block);
    case kMsgCaptureProgram:
        return HandleCaptureProgram(socket, block);
    case kMsgRelay:
        return HandleRelayMessage(socket, block);
    default:
        free(block);
        return true;
    }
}

// The master's socket as the source of a data phase streamed to the camera.
bool ReadFromMaster(void *context, uint8_t *into, uint32_t length) {
    return ReadFullyWithinStall(*static_cast<int *>(context), into, length);
}

// Reads and drops count bytes of the message in progress.
bool SkipMessageBytes(int socket, int64_t count) {
    uint8_t scratch[4096];
    while (count > 0) {
        const size_t step = count < static_cast<int64_t>(sizeof scratch) ? static_cast<size_t>(count) : sizeof scratch;
        if (!ReadFullyWithinStall(socket, scratch, step)) return false;
        count -= static_cast<int64_t>(step);
    }
    return true;
}

// A PTP message too large to hold (its header read, length bytes in all):
// a command container and a data container, whose data goes to the camera
// as it arrives. Anything else of that size is no request the camera could
// take: it is skipped and answered as a malformed run is. Returns false
// when the connection must be closed.
bool HandleStreamedPtpMessage(int socket, uint32_t length) {
    constexpr uint32_t kHeader = 12, kMaxCommand = kHeader + 5 * 4;
    const uint32_t payload = length - kNetworkHeaderLength;
    uint8_t head[kMaxCommand + kHeader];
    if (!ReadFullyWithinStall(socket, head, 4)) return false;
    const uint32_t commandLength = bytes_to_uint32(head);
    uint32_t consumed = 4;
    if (commandLength >= kHeader && commandLength <= kMaxCommand) {
        if (!ReadFullyWithinStall(socket, head + 4, commandLength + kHeader - 4)) return false;
        consumed = commandLength + kHeader;
        if (bytes_to_uint32(head + commandLength) == payload - commandLength) {
            int socketCopy = socket;
            const int64_t left =
                ProcessStreamedPtpMessage(head, consumed, UsbDataSource{ReadFromMaster, &socketCopy}, socket);
            return left >= 0 && SkipMessageBytes(socket, left);
        }
    }
    LOG_WARNING("PTP message of %u bytes is not one command and its data phase; answered as malformed", length);
    if (!SkipMessageBytes(socket, payload - consumed)) return false;
    head[0] = head[1] = head[2] = head[3] = 0;  // a run that can't be well formed
    ProcessStreamedPtpMessage(head, 4, UsbDataSource{ReadFromMaster, nullptr}, socket);
    return true;
}

void *ReadMasterSocketLoop(void *context) {
    int socket = static_cast<int>(reinterpret_cast<intptr_t>(context));
    // The message's share of the inbound budget, kept while it is handled.
    InboundReservation held;
    for (;;) {
        held.Release();
        uint8_t header[kNetworkHeaderLength];
        if (ReadNetworkHeader(socket, header) != 1) break;
        if (header[4] == kMsgPtp && bytes_to_uint32(header) - kNetworkHeaderLength > kStreamedDataOutThreshold) {
            if (!HandleStreamedPtpMessage(socket, bytes_to_uint32(header))) break;
            continue;
        }
        uint8_t *block = nullptr;
        if (ReadNetworkBody(&block, socket, header, kMaxNetworkMessageLength, &held) < 0) break;
        if (!DispatchMasterMessage(socket, block)) break;
    }
    CloseConnection(socket);
    CountReader(-1);
    return nullptr;
}

}  // namespace

int CurrentMasterSocket() { return mSocketMasterFd.load(); }

int IsMasterConnected() { return mSocketMasterFd.load() >= 0 ? 1 : 0; }

int CreateSocket(int port) {
    int server = socket(AF_INET, SOCK_STREAM, 0);
    if (server < 0) return -1;
    int reuse = 1;
    setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    // A bind address that is not an IPv4 address leaves the port closed
    // (the listener retries) rather than open on every address.
    if (!ServiceEnv_ListenAddress(&address.sin_addr)) {
        close(server);
        return -1;
    }
    if (bind(server, reinterpret_cast<struct sockaddr *>(&address), sizeof address) != 0) {
        close(server);
        return -1;
    }
    return server;
}

int WaitForMasterSocketConnection(int listeningSocket) {
    if (listen(listeningSocket, 5) != 0) return -1;
    for (;;) {
        int connection = accept(listeningSocket, nullptr, nullptr);
        if (connection >= 0) SendWithoutDelay(connection);
        if (connection >= 0 || errno != EINTR) return connection;
    }
}

void SocketController_SocketLoop() {
    mSocketMasterFd = -1;
    mSocketServerFd = -1;
    const int port = ServiceEnv_MasterPort();
    for (;;) {
        int server;
        // Listen before announcing the port: an app that connects as soon
        // as the line appears must find the port accepting, not refusing.
        while ((server = CreateSocket(port)) < 0 || listen(server, 5) != 0) {
            LOG_WARNING("cannot listen on port %d: %s", port, strerror(errno));
            if (server >= 0) close(server);
            sleep(kCreateRetrySeconds);
        }
        mSocketServerFd = server;
        LOG_INFO("master listener on port %d", port);
        printf("listening for the master on port %d\n", port);
        fflush(stdout);

        for (;;) {
            WaitForReaderSlot();
            int connection = WaitForMasterSocketConnection(server);
            if (connection < 0) {
                int error = errno;
                sleep(kAcceptRetrySeconds);
                if (error == EBADF || error == ENOTSOCK) break;
                continue;
            }
            LOG_INFO("master connected (socket %d)", connection);
            ReplaceMaster(connection);
            CountReader(+1);
            if (Thread_StartDetached(ReadMasterSocketLoop,
                                     reinterpret_cast<void *>(static_cast<intptr_t>(connection))) != 0) {
                // Without a reader nobody would ever close this connection.
                LOG_ERROR("no reader thread for the master connection");
                CountReader(-1);
                CloseConnection(connection);
                break;
            }
        }
        close(server);
        mSocketServerFd = -1;
        sleep(kCreateRetrySeconds);
    }
}
