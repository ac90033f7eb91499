/* quorvex-baseline: the least work a bridge can do, as the yardstick of the
 * bridge's benchmarks. It opens the camera through libusb exactly as the
 * service does (interface 0, bulk endpoints 0x02 and 0x81, a session), reads
 * an object with the service's transfer sizes (a first read of 512 bytes,
 * then pieces of at most 5,120,000 bytes, each read in transfers of at most
 * TRANSFER bytes) and writes every transfer as it came to a loopback TCP
 * socket: no framing, no relay logic, no copies.
 *
 *   quorvex-baseline TRANSFER CONTROLPORT
 *
 * It takes its commands from a connection to 127.0.0.1:CONTROLPORT (standard
 * input belongs to quorvex-usb-sim, which runs it), one per line, and
 * answers each with one line there:
 *   connect PORT         connect to 127.0.0.1:PORT      -> "connected" | "error ..."
 *   get HANDLE           GetObject to the socket        -> "done BYTES MICROSECONDS RESPONSE"
 *   rtt CODE PARAM N     N round trips of one command   -> "rtt MICROSECONDS..." (each one)
 *   quit
 * It sends "ready" once the session is open. */

#include <arpa/inet.h>
#include <libusb.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum {
    kEndpointOut = 0x02,
    kEndpointIn = 0x81,
    kTimeoutMs = 6000,
    kFirstRead = 512,
    kPiece = 5120000,
};

static libusb_device_handle *mHandle;
static uint32_t mTransactionId;
static int mSocket = -1;
static uint8_t *mBuffer;
static int mTransfer;

static void Put32(uint8_t *p, uint32_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

static uint32_t Get32(const uint8_t *p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static uint16_t Get16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }

static int64_t NowMicroseconds(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (int64_t)now.tv_sec * 1000000 + now.tv_nsec / 1000;
}

/* The camera: the last device with a still-image interface, as the service
 * chooses it. */
static int Open(void) {
    if (libusb_init(NULL) != 0) return -1;
    libusb_device **list = NULL;
    ssize_t count = libusb_get_device_list(NULL, &list);
    libusb_device *camera = NULL;
    for (ssize_t i = 0; i < count; ++i) {
        struct libusb_config_descriptor *config = NULL;
        if (libusb_get_config_descriptor(list[i], 0, &config) != 0) continue;
        for (int n = 0; n < config->bNumInterfaces; ++n)
            for (int a = 0; a < config->interface[n].num_altsetting; ++a)
                if (config->interface[n].altsetting[a].bInterfaceClass == LIBUSB_CLASS_IMAGE) camera = list[i];
        libusb_free_config_descriptor(config);
    }
    if (camera == NULL || libusb_open(camera, &mHandle) != 0) return -1;
    libusb_free_device_list(list, 1);
    if (libusb_kernel_driver_active(mHandle, 0) == 1) libusb_detach_kernel_driver(mHandle, 0);
    return libusb_claim_interface(mHandle, 0) == 0 ? 0 : -1;
}

static int Write(uint8_t *bytes, int length) {
    int done = 0;
    int result = libusb_bulk_transfer(mHandle, kEndpointOut, bytes, length, &done, kTimeoutMs);
    return result == 0 ? done : result;
}

/* One bulk IN transfer; an empty one is tried once more, as the service
 * does. */
static int Read(uint8_t *into, int capacity) {
    int done = 0;
    int result = libusb_bulk_transfer(mHandle, kEndpointIn, into, capacity, &done, kTimeoutMs);
    if (result == 0 && done > 0) return done;
    result = libusb_bulk_transfer(mHandle, kEndpointIn, into, capacity, &done, kTimeoutMs);
    return result == 0 ? done : result;
}

static int Command(uint16_t code, const uint32_t *params, int count) {
    uint8_t command[32];
    uint32_t length = 12 + 4 * (uint32_t)count;
    Put32(command, length);
    command[4] = 1;
    command[5] = 0;
    command[6] = (uint8_t)code;
    command[7] = (uint8_t)(code >> 8);
    Put32(command + 8, mTransactionId++);
    for (int i = 0; i < count; ++i) Put32(command + 12 + 4 * i, params[i]);
    return Write(command, (int)length) == (int)length ? 0 : -1;
}

static int SendAll(const uint8_t *bytes, size_t length) {
    while (length > 0) {
        ssize_t n = send(mSocket, bytes, length, MSG_NOSIGNAL);
        if (n <= 0) return -1;
        bytes += n;
        length -= (size_t)n;
    }
    return 0;
}

/* Reads the answer up to its response container. With forward, every
 * transfer goes to the socket as it came. The response code, or -1. */
static int ReadAnswer(int forward, uint64_t *total) {
    for (;;) {
        int first = Read(mBuffer, kFirstRead);
        if (first < 12) return -1;
        uint32_t length = Get32(mBuffer);
        uint16_t type = Get16(mBuffer + 4);
        uint16_t code = Get16(mBuffer + 6);
        if (length < (uint32_t)first) return -1;
        if (forward && SendAll(mBuffer, (size_t)first) != 0) return -1;
        *total += (uint64_t)first;
        uint32_t left = length - (uint32_t)first;
        uint32_t pieceLeft = (length < kPiece ? length : kPiece) - (uint32_t)first;
        while (left > 0) {
            if (pieceLeft == 0) pieceLeft = left < kPiece ? left : kPiece;
            uint32_t want = pieceLeft < (uint32_t)mTransfer ? pieceLeft : (uint32_t)mTransfer;
            int got = Read(mBuffer, (int)want);
            if (got <= 0) return -1;
            if (forward && SendAll(mBuffer, (size_t)got) != 0) return -1;
            *total += (uint64_t)got;
            left -= (uint32_t)got;
            pieceLeft -= (uint32_t)got;
            if ((uint32_t)got < want) break; /* the camera ended the container */
        }
        if (type == 3) return code;
    }
}

static FILE *mControl;

static int ConnectLoopback(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons((uint16_t)port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && connect(fd, (struct sockaddr *)&address, sizeof address) != 0) {
        close(fd);
        fd = -1;
    }
    return fd;
}

static void Connect(int port) {
    if (mSocket >= 0) close(mSocket);
    mSocket = ConnectLoopback(port);
    fprintf(mControl, mSocket >= 0 ? "connected\n" : "error connect\n");
}

static void Get(uint32_t handle) {
    uint64_t total = 0;
    int64_t start = NowMicroseconds();
    int response = Command(0x1009, &handle, 1) == 0 ? ReadAnswer(mSocket >= 0, &total) : -1;
    fprintf(mControl, "done %llu %lld %d\n", (unsigned long long)total, (long long)(NowMicroseconds() - start), response);
}

static void RoundTrips(uint16_t code, uint32_t param, int count) {
    fprintf(mControl, "rtt");
    for (int i = 0; i < count; ++i) {
        uint64_t total = 0;
        int64_t start = NowMicroseconds();
        int response = Command(code, &param, code == 0x1001 ? 0 : 1) == 0 ? ReadAnswer(0, &total) : -1;
        fprintf(mControl, " %lld", response < 0 ? -1LL : (long long)(NowMicroseconds() - start));
    }
    fprintf(mControl, "\n");
}

int main(int argc, char **argv) {
    mTransfer = argc > 2 ? atoi(argv[1]) : 0;
    int control = argc > 2 ? ConnectLoopback(atoi(argv[2])) : -1;
    if (mTransfer < kFirstRead || mTransfer % 512 != 0 || control < 0) {
        fprintf(stderr, "usage: quorvex-baseline TRANSFER CONTROLPORT (TRANSFER a multiple of 512)\n");
        return 2;
    }
    FILE *commands = fdopen(control, "r");
    mControl = fdopen(dup(control), "w");
    mBuffer = malloc((size_t)mTransfer);
    if (commands == NULL || mControl == NULL) return 1;
    setvbuf(mControl, NULL, _IOLBF, 0);
    uint32_t session = 1;
    uint64_t ignored = 0;
    if (mBuffer == NULL || Open() != 0 || Command(0x1002, &session, 1) != 0 || ReadAnswer(0, &ignored) < 0) {
        fprintf(mControl, "error no camera\n");
        return 1;
    }
    fprintf(mControl, "ready\n");
    char line[128];
    while (fgets(line, sizeof line, commands) != NULL) {
        long a = 0, b = 0, c = 0;
        if (sscanf(line, "connect %li", &a) == 1)
            Connect((int)a);
        else if (sscanf(line, "get %li", &a) == 1)
            Get((uint32_t)a);
        else if (sscanf(line, "rtt %li %li %li", &a, &b, &c) == 3)
            RoundTrips((uint16_t)a, (uint32_t)b, (int)c);
        else if (strncmp(line, "quit", 4) == 0)
            break;
        else
            fprintf(mControl, "error unknown command\n");
    }
    libusb_release_interface(mHandle, 0);
    libusb_close(mHandle);
    libusb_exit(NULL);
    return 0;
}
