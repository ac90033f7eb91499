// libFuzzer target: arbitrary bytes as a control message from the master, and
// as the signed data and key files that the update codes parse.
//
// Input: one mode byte, then the bytes:
//   0  a control message payload (inner length, code, data) exactly as
//      received, passed on only when it passes the master reader's check
//      (inner length at least 5 and inside the message);
//   1  the same with the inner length set to fit, so that every code's
//      handler is reached;
//   2  signed data for the signature trailer parser;
//   3  a public key file for the key parser.
// The service runs against an empty temporary root with one made-up key, so
// nothing can verify and nothing is written outside the root; there is no
// master, so every reply fails as a send to a vanished master does.

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "net/NetInternal.h"
#include "net/SocketController.h"
#include "service/Log.h"
#include "transport/ByteOrder.h"

namespace {

char mRoot[] = "/tmp/quorvex-control-fuzz-XXXXXX";

// Nothing but the key is ever written under the root.
void RemoveRoot() {
    const std::string root = mRoot;
    unlink((root + "/etc/quorvex/keys/firmware/fuzz.pub").c_str());
    for (const char *dir : {"/etc/quorvex/keys/firmware", "/etc/quorvex/keys", "/etc/quorvex", "/etc", ""})
        rmdir((root + dir).c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    FILE *sink = fopen("/dev/null", "w");
    if (sink != nullptr) SetLogFd(sink);
    if (mkdtemp(mRoot) == nullptr) abort();
    atexit(RemoveRoot);
    const char *root = mRoot;
    setenv("QUORVEX_ROOT", root, 1);
    // A key whose number the fuzzer can match, so the Ed25519 check runs.
    const std::string keys = std::string(root) + "/etc/quorvex/keys/firmware";
    for (const std::string &dir : {std::string(root) + "/etc", std::string(root) + "/etc/quorvex",
                                   std::string(root) + "/etc/quorvex/keys", keys})
        mkdir(dir.c_str(), 0700);
    FILE *key = fopen((keys + "/fuzz.pub").c_str(), "w");
    if (key == nullptr) abort();
    // "Ed", key number "QVXFUZZ!", 32 key bytes, in base64.
    fputs("untrusted comment: fuzz key\nRWRRVlhGVVpaIQECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g\n", key);
    fclose(key);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > (1u << 20)) return 0;
    const uint8_t mode = data[0];
    const uint8_t *rest = data + 1;
    const uint32_t length = static_cast<uint32_t>(size - 1);

    switch (mode % 4) {
    case 0:
    case 1: {
        // The received message block: host-order length, type, payload.
        const uint32_t total = length + kNetworkHeaderLength;
        auto *block = static_cast<uint8_t *>(malloc(total));
        if (block == nullptr) return 0;
        memcpy(block, &total, sizeof total);
        block[4] = kMsgControl;
        if (length > 0) memcpy(block + kNetworkHeaderLength, rest, length);
        uint8_t *control = block + kNetworkHeaderLength;
        if (mode % 4 == 1 && length >= 5) uint32_to_bytes(length, control);
        const uint32_t inner = length >= 5 ? bytes_to_uint32(control) : 0;
        if (inner >= 5 && inner <= length) {
            memcpy(control, &inner, sizeof inner);
            HandleControlMessage(-1, control, &block);
        }
        free(block);
        // The watermark copies would fill the viewer queue; empty it.
        while (uint8_t *entry = GetPendingClientMessage(true)) free(entry);
        return 0;
    }
    case 2: {
        SignatureTrailer trailer;
        if (ParseSignatureTrailer(rest, length, &trailer) == 1 && trailer.payloadLength > length) abort();
        return 0;
    }
    default: {
        PublicKey key;
        ParsePublicKey(rest, length, &key);
        return 0;
    }
    }
}
