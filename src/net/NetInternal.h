// Shared between the files of the network module; not part of its interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "net/SocketController.h"

// Runs fn with the send lock of socket held. A connection is closed this
// way, so no sender can write to its number after it was released.
void WithSendLockOf(int socket, void (*fn)(void *), void *context);

// ReadNetworkMessage with a cap of its own: an announced length above
// maxLength gives -12 before anything is allocated.
int ReadNetworkMessageUpTo(uint8_t **block, int socket, uint32_t maxLength);

// A share of the inbound budget (kInboundBudgetBytes) held for one message
// block; given back by Release or when it goes out of scope.
struct InboundReservation {
    uint32_t bytes = 0;
    InboundReservation() = default;
    InboundReservation(const InboundReservation &) = delete;
    InboundReservation &operator=(const InboundReservation &) = delete;
    ~InboundReservation();
    void Release();
};

// ReadNetworkMessageUpTo that leaves the message's share of the inbound
// budget in *held (whatever it held before is given back first), so that
// the reader keeps it while the message is handled and gives it back
// before reading the next one. The budget is taken once the header is in,
// before the body is read, waiting as long as it takes.
int ReadNetworkMessageHeld(uint8_t **block, int socket, uint32_t maxLength, InboundReservation *held);

// The two halves of ReadNetworkMessageHeld, for a reader that decides by
// the header how to take the body: the header (first byte waited for
// without limit, the rest within kReadStallSeconds; 1, or -1 also for a
// length below 5), then the body into a block with its budget in *held.
int ReadNetworkHeader(int socket, uint8_t header[kNetworkHeaderLength]);
int ReadNetworkBody(uint8_t **block, int socket, const uint8_t header[kNetworkHeaderLength], uint32_t maxLength,
                    InboundReservation *held);

// Bytes of the inbound budget held now, by every reader together.
uint64_t InboundBytesHeld();

// Reads exactly length bytes of a message that has begun: each wait for
// more is limited to kReadStallSeconds. False on the end of the stream, an
// error or a stall.
bool ReadFullyWithinStall(int socket, uint8_t *into, size_t length);

// The host-order 32-bit length at the start of a message block (and of a
// control message whose inner length was decoded in place), read and
// written without any alignment assumption.
inline uint32_t LoadHostLength(const uint8_t *at) {
    uint32_t length;
    memcpy(&length, at, sizeof length);
    return length;
}

inline void StoreHostLength(uint8_t *at, uint32_t length) { memcpy(at, &length, sizeof length); }

// Reads exactly length bytes from a socket or file; false on end of stream
// or an error first.
bool ReadFully(int fd, uint8_t *into, size_t length);

// The current master connection's socket, or -1. Check it again under the
// socket's send lock before writing to it.
int CurrentMasterSocket();

// ---- Viewer clients (Viewers.cpp) ----

// Sets whether viewer clients are allowed. Refusing drops every viewer at
// once and stops the viewer listener from accepting (it closes its socket
// and waits, bound but not listening, until viewers are allowed again).
void SetClientsAllowed(bool allowed);

// Relay message layout (the payload of a type 0x0F message): 4 opaque bytes,
// sub-code, 1 opaque byte, extra block length n (little-endian), n extra
// bytes, then an embedded network message whose own length field counts its
// 5-byte header. The first 10 + n bytes of the payload are the relay header.
// Where the parts of a relay message lie, as offsets into its message block.
struct RelayView {
    uint8_t subCode;
    uint32_t extraLength;     // n
    uint32_t embeddedOffset;  // the embedded message's first header byte
    uint32_t embeddedLength;  // its length field, at least 5
};

// Checks a relay message block of total bytes (its first four bytes are the
// host-order length, which is not read: total is trusted instead). Returns
// true when the relay header and the embedded message both lie inside the
// block, with the parts in *view; false for anything that does not fit.
bool ParseRelayBlock(const uint8_t *block, uint32_t total, RelayView *view);

// ---- Control messages (Control.cpp) ----

// Size of the watermark store: the longest watermark control message (inner
// length, code 0x80, data) that is kept.
constexpr uint32_t kWatermarkCapacity = 256;

// Copies the saved watermark control message, inner length big-endian as it
// goes to viewers, into a buffer of kWatermarkCapacity bytes. Returns its
// length, 0 when none is saved.
uint32_t CopySavedWatermark(uint8_t *into);

// ---- Signed data (Signature.cpp) ----

// Signed data ends in a trailer: the signature file exactly as signify (or
// OpenWrt's usign) writes it -- an "untrusted comment: " line and one base64
// line of 74 bytes: algorithm "Ed", 8-byte key number, 64-byte Ed25519
// signature of the payload -- then its length as 4 bytes little-endian, then
// the 8 bytes of kSignatureMagic.
constexpr char kSignatureMagic[8] = {'Q', 'V', 'X', 'S', 'I', 'G', '0', '1'};
constexpr uint32_t kSignatureFooterLength = 4 + sizeof kSignatureMagic;
constexpr uint32_t kMaxSignatureTextLength = 1024;
constexpr uint32_t kKeyNumberLength = 8;
constexpr uint32_t kEd25519SignatureLength = 64;
constexpr uint32_t kEd25519PublicKeyLength = 32;

struct SignatureTrailer {
    uint32_t payloadLength;  // the bytes before the trailer, which are signed
    uint8_t keyNumber[kKeyNumberLength];
    uint8_t signature[kEd25519SignatureLength];
};

struct PublicKey {
    uint8_t keyNumber[kKeyNumberLength];
    uint8_t key[kEd25519PublicKeyLength];
};

// Splits signed data into payload and signature. Returns 1 with *trailer
// filled, 0 when the data carries no well-formed trailer.
int ParseSignatureTrailer(const uint8_t *data, uint32_t length, SignatureTrailer *trailer);

// Decodes a signify public key file ("untrusted comment: " line, base64 line
// of 42 bytes: "Ed", key number, key). Returns 1 or 0.
int ParsePublicKey(const uint8_t *text, uint32_t length, PublicKey *key);

// What signed data is for. Each purpose has a key directory of its own, so a
// signature made for one purpose (a firmware image) is never accepted for
// another (the service executable).
enum SignedPurpose { kSignedFirmware, kSignedService };

// Checks signed data against the public keys of the purpose's directory.
// Returns 1 with *payloadLength set when a key of the directory made the
// signature; 0 for no trailer, no matching key, a bad signature, or a build
// without the signature library.
int VerifySignedData(const uint8_t *data, uint32_t length, SignedPurpose purpose, uint32_t *payloadLength);

// 1 when this build can check signatures at all, else 0 (a build without the
// signature library refuses every image and executable).
int SignatureCheckAvailable();

// The key directories on the unit, before the root prefix.
constexpr const char *kFirmwareKeyDirectory = "/etc/quorvex/keys/firmware";
constexpr const char *kServiceKeyDirectory = "/etc/quorvex/keys/service";

// ---- Updates (Firmware.cpp) ----

// What PrepareFirmware does once the signature is good: stores length bytes
// of image as the firmware image (mode 0600) and rewrites the keep list.
// Returns 1, or 0 (nothing left behind) for no data or any failure.
int StoreVerifiedFirmware(const uint8_t *image, uint32_t length);

// What ReplaceBinary does once the signature is good: installs length bytes
// as the service executable (mode 0755) through the temporary file and one
// rename. Returns 1, or 0 for no data or any failure.
int InstallVerifiedBinary(const uint8_t *data, uint32_t length);

// Writes head then body on socket under the framing's send rules: it waits
// as long as the peer takes bytes and gives up when it took none for
// kSendStallSeconds. Takes no lock (the caller keeps writers apart). True
// when everything went out. For protocols with their own framing (PTP/IP).
bool SendBytesWhole(int socket, const uint8_t *head, size_t headLength, const uint8_t *body, size_t bodyLength);
