// quorvex-cli: a command-line client that talks to the bridge as an app does.
//
//   quorvex-cli [--host H] [--port P] info
//   quorvex-cli [--host H] [--port P] get-object HANDLE FILE
//
// It connects as the master (so it replaces any app that is the master
// now), sends PTP requests in network messages and reads the camera's
// containers back, piece by piece.

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "quorvex/PtpGenericInterface.h"
#include "transport/ByteOrder.h"

namespace {

constexpr int kDefaultPort = 8326;
constexpr int kReplyTimeoutMs = 20000;
constexpr uint8_t kMsgPtp = 0x0A;
constexpr uint8_t kMsgPtpContinuation = 0x0B;
constexpr uint8_t kMsgControl = 0x0C;
constexpr uint8_t kControlSessionActive = 0x10;
constexpr uint16_t kOpGetDeviceInfo = 0x1001;
constexpr uint16_t kOpGetObject = 0x1009;
constexpr uint16_t kResponseOk = 0x2001;
// Replies are refused above this size; the bridge never sends more than a
// 5,120,000-byte piece in one message.
constexpr uint32_t kMaxReply = 6u * 1024u * 1024u;

int Usage() {
    fprintf(stderr,
            "usage: quorvex-cli [--host H] [--port P] info\n"
            "       quorvex-cli [--host H] [--port P] get-object HANDLE FILE\n");
    return 2;
}

int Connect(const std::string &host, int port) {
    struct addrinfo hints = {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *found = nullptr;
    std::string service = std::to_string(port);
    if (getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr) {
        fprintf(stderr, "quorvex-cli: cannot resolve %s\n", host.c_str());
        return -1;
    }
    int fd = socket(found->ai_family, found->ai_socktype, 0);
    if (fd >= 0 && connect(fd, found->ai_addr, found->ai_addrlen) != 0) {
        fprintf(stderr, "quorvex-cli: cannot connect to %s:%d: %s\n", host.c_str(), port, strerror(errno));
        close(fd);
        fd = -1;
    }
    freeaddrinfo(found);
    return fd;
}

bool WriteAll(int fd, const std::vector<uint8_t> &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool ReadExactly(int fd, uint8_t *into, size_t length) {
    size_t done = 0;
    while (done < length) {
        struct pollfd p = {fd, POLLIN, 0};
        int ready = poll(&p, 1, kReplyTimeoutMs);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        ssize_t n = recv(fd, into + done, length - done, 0);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

struct Message {
    uint8_t type = 0;
    std::vector<uint8_t> payload;
};

bool ReadMessage(int fd, Message &out) {
    uint8_t header[5];
    if (!ReadExactly(fd, header, sizeof header)) return false;
    uint32_t length = bytes_to_uint32(header);
    if (length < 5 || length > kMaxReply) return false;
    out.type = header[4];
    out.payload.resize(length - 5);
    return ReadExactly(fd, out.payload.data(), out.payload.size());
}

std::vector<uint8_t> NetworkMessage(uint8_t type, const std::vector<uint8_t> &payload) {
    std::vector<uint8_t> message(5 + payload.size());
    uint32_to_bytes(static_cast<uint32_t>(message.size()), message.data());
    message[4] = type;
    memcpy(message.data() + 5, payload.data(), payload.size());
    return message;
}

std::vector<uint8_t> CommandContainer(uint16_t code, uint32_t transactionId, const std::vector<uint32_t> &params) {
    std::vector<uint8_t> container(12 + 4 * params.size());
    uint32_to_bytes(static_cast<uint32_t>(container.size()), container.data());
    uint16_to_bytes(1, container.data() + 4);
    uint16_to_bytes(code, container.data() + 6);
    uint32_to_bytes(transactionId, container.data() + 8);
    for (size_t i = 0; i < params.size(); ++i) uint32_to_bytes(params[i], container.data() + 12 + 4 * i);
    return container;
}

// Sends one PTP request and reads the answer up to its response container.
// Data-phase payload bytes (after the 12-byte container header) are handed
// to onData as they arrive. Returns the response code, or -1 when the
// connection failed or the answer made no sense.
int Exchange(int fd, uint16_t code, const std::vector<uint32_t> &params,
             const std::function<bool(const uint8_t *, size_t)> &onData) {
    static uint32_t transactionId = 1;
    if (!WriteAll(fd, NetworkMessage(kMsgPtp, CommandContainer(code, transactionId++, params)))) return -1;
    uint16_t containerType = 0;
    for (;;) {
        Message message;
        if (!ReadMessage(fd, message)) {
            fprintf(stderr, "quorvex-cli: no answer from the bridge\n");
            return -1;
        }
        const uint8_t *bytes = message.payload.data();
        size_t size = message.payload.size();
        if (message.type == kMsgPtp) {
            if (size < 12) return -1;
            containerType = bytes_to_uint16(bytes + 4);
            if (containerType == 3) return bytes_to_uint16(bytes + 6);
            if (containerType == 2 && !onData(bytes + 12, size - 12)) return -1;
        } else if (message.type == kMsgPtpContinuation) {
            if (containerType == 2 && !onData(bytes, size)) return -1;
        }
        // Other messages (feedback, out-of-band, control) are not ours.
    }
}

int SessionActive(int fd) {
    std::vector<uint8_t> control = {5, 0, 0, 0, kControlSessionActive};
    if (!WriteAll(fd, NetworkMessage(kMsgControl, control))) return -1;
    for (;;) {
        Message message;
        if (!ReadMessage(fd, message)) return -1;
        if (message.type == kMsgControl && message.payload.size() >= 6 && message.payload[4] == kControlSessionActive)
            return message.payload[5];
    }
}

int Info(int fd) {
    int active = SessionActive(fd);
    if (active < 0) {
        fprintf(stderr, "quorvex-cli: the bridge did not answer the session query\n");
        return 1;
    }
    printf("Session open: %s\n", active ? "yes" : "no");
    std::vector<uint8_t> data;
    int response = Exchange(fd, kOpGetDeviceInfo, {}, [&](const uint8_t *bytes, size_t size) {
        data.insert(data.end(), bytes, bytes + size);
        return data.size() <= kMaxReply;
    });
    if (response != kResponseOk) {
        fprintf(stderr, "quorvex-cli: GetDeviceInfo answered 0x%04X\n", response < 0 ? 0 : response);
        return 1;
    }
    static PtpCameraInfo info;
    if (PtpGenericInterface_ParseDeviceInfo(&info, data.data(), static_cast<uint32_t>(data.size())) < 0) {
        fprintf(stderr, "quorvex-cli: the DeviceInfo dataset is malformed\n");
        return 1;
    }
    printf("Manufacturer: %s\n", info.manufacturer);
    printf("Model: %s\n", info.model);
    printf("Serial number: %s\n", info.serialNumber);
    printf("Operations: %u\n", info.operationCount);
    printf("Properties: %u\n", info.propertyCount);
    return 0;
}

int GetObject(int fd, const char *handleText, const char *path) {
    char *end = nullptr;
    unsigned long handle = strtoul(handleText, &end, 0);
    if (*handleText == '\0' || *end != '\0' || handle > 0xFFFFFFFFul) return Usage();
    FILE *out = fopen(path, "wb");
    if (out == nullptr) {
        fprintf(stderr, "quorvex-cli: cannot write %s: %s\n", path, strerror(errno));
        return 1;
    }
    uint64_t total = 0;
    int response = Exchange(fd, kOpGetObject, {static_cast<uint32_t>(handle)}, [&](const uint8_t *bytes, size_t size) {
        total += size;
        return fwrite(bytes, 1, size, out) == size;
    });
    bool written = fclose(out) == 0;
    if (response != kResponseOk || !written) {
        fprintf(stderr, "quorvex-cli: GetObject answered 0x%04X\n", response < 0 ? 0 : response);
        remove(path);
        return 1;
    }
    printf("%llu bytes written to %s\n", static_cast<unsigned long long>(total), path);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    std::string host = "127.0.0.1";
    int port = kDefaultPort;
    int i = 1;
    for (; i < argc && strncmp(argv[i], "--", 2) == 0; i += 2) {
        if (i + 1 >= argc) return Usage();
        if (strcmp(argv[i], "--host") == 0) {
            host = argv[i + 1];
        } else if (strcmp(argv[i], "--port") == 0) {
            port = atoi(argv[i + 1]);
            if (port < 1 || port > 65535) return Usage();
        } else {
            return Usage();
        }
    }
    if (i >= argc) return Usage();
    const std::string command = argv[i];
    if (command == "info" && i + 1 == argc) {
        int fd = Connect(host, port);
        if (fd < 0) return 1;
        int result = Info(fd);
        close(fd);
        return result;
    }
    if (command == "get-object" && i + 3 == argc) {
        int fd = Connect(host, port);
        if (fd < 0) return 1;
        int result = GetObject(fd, argv[i + 1], argv[i + 2]);
        close(fd);
        return result;
    }
    return Usage();
}
