// Signature trailers and their check against the unit's public keys.
//
// The format is signify's, which OpenWrt's usign shares: a signature or key
// file is an "untrusted comment: " line followed by one base64 line. The
// decoded signature is "Ed", an 8-byte key number and a 64-byte Ed25519
// signature of the whole payload; a public key is "Ed", the key number and
// the 32-byte key. The comment is not covered by anything and is ignored.
//
// Parsing is done here, byte by byte and bounded by the data really present;
// the Ed25519 check itself is libsodium's.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "net/NetInternal.h"
#include "service/Log.h"
#include "service/ServiceEnv.h"
#include "transport/ByteOrder.h"

#if QUORVEX_HAVE_SODIUM
#include <sodium.h>
#endif

namespace {

constexpr char kCommentPrefix[] = "untrusted comment: ";
constexpr uint32_t kCommentPrefixLength = sizeof kCommentPrefix - 1;
constexpr uint8_t kAlgorithm[2] = {'E', 'd'};
constexpr uint32_t kSignatureBlobLength = sizeof kAlgorithm + kKeyNumberLength + kEd25519SignatureLength;
constexpr uint32_t kPublicKeyBlobLength = sizeof kAlgorithm + kKeyNumberLength + kEd25519PublicKeyLength;
constexpr off_t kMaxKeyFileLength = 1024;
constexpr int kMaxKeyFiles = 256;

int Base64Value(uint8_t c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Decodes standard base64 (with '=' padding) that must yield exactly
// expected bytes; anything else in the text is refused.
bool DecodeBase64(const uint8_t *text, uint32_t length, uint8_t *out, uint32_t expected) {
    if (length != (expected + 2) / 3 * 4) return false;
    const uint32_t padding = (3 - expected % 3) % 3;
    uint32_t written = 0;
    for (uint32_t group = 0; group < length; group += 4) {
        const bool last = group + 4 == length;
        uint32_t bits = 0;
        for (uint32_t i = 0; i < 4; ++i) {
            const uint8_t c = text[group + i];
            int value;
            if (last && i >= 4 - padding) {
                if (c != '=') return false;
                value = 0;
            } else if ((value = Base64Value(c)) < 0) {
                return false;
            }
            bits = (bits << 6) | static_cast<uint32_t>(value);
        }
        const uint8_t bytes[3] = {static_cast<uint8_t>(bits >> 16), static_cast<uint8_t>(bits >> 8),
                                  static_cast<uint8_t>(bits)};
        const uint32_t take = last ? 3 - padding : 3;
        for (uint32_t i = 0; i < take; ++i) out[written++] = bytes[i];
    }
    return written == expected;
}

// Decodes the base64 line of a signify file into exactly expected bytes that
// begin with the algorithm "Ed". The file is the comment line, the base64
// line, and at most a final newline.
bool DecodeSignifyText(const uint8_t *text, uint32_t length, uint8_t *out, uint32_t expected) {
    if (length < kCommentPrefixLength || memcmp(text, kCommentPrefix, kCommentPrefixLength) != 0)
        return false;
    const auto *newline = static_cast<const uint8_t *>(memchr(text, '\n', length));
    if (newline == nullptr) return false;
    const uint8_t *line = newline + 1;
    uint32_t lineLength = static_cast<uint32_t>(text + length - line);
    if (lineLength > 0 && line[lineLength - 1] == '\n') --lineLength;
    if (!DecodeBase64(line, lineLength, out, expected)) return false;
    return memcmp(out, kAlgorithm, sizeof kAlgorithm) == 0;
}

#if QUORVEX_HAVE_SODIUM
// Reads one key file of the key directory; false for anything that is not a
// small regular file holding a signify public key.
bool LoadPublicKey(const std::string &path, PublicKey *key) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat status;
    uint8_t text[kMaxKeyFileLength];
    bool ok = fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0 &&
              status.st_size <= kMaxKeyFileLength;
    ssize_t got = ok ? read(fd, text, static_cast<size_t>(status.st_size)) : -1;
    close(fd);
    return ok && got == status.st_size && ParsePublicKey(text, static_cast<uint32_t>(got), key) == 1;
}

// Tries every key of the directory whose key number matches.
bool SignedByAKeyOfTheUnit(const uint8_t *data, const SignatureTrailer &trailer, SignedPurpose purpose) {
    if (sodium_init() < 0) return false;
    const std::string directory =
        ServiceEnv_Path(purpose == kSignedFirmware ? kFirmwareKeyDirectory : kServiceKeyDirectory);
    DIR *keys = opendir(directory.c_str());
    if (keys == nullptr) {
        LOG_WARNING("no key directory %s: nothing can be verified", directory.c_str());
        return false;
    }
    bool verified = false;
    int seen = 0;
    while (!verified && seen < kMaxKeyFiles) {
        const struct dirent *entry = readdir(keys);
        if (entry == nullptr) break;
        if (entry->d_name[0] == '.') continue;
        ++seen;
        PublicKey key;
        if (!LoadPublicKey(directory + "/" + entry->d_name, &key)) continue;
        if (memcmp(key.keyNumber, trailer.keyNumber, kKeyNumberLength) != 0) continue;
        verified = crypto_sign_verify_detached(trailer.signature, data, trailer.payloadLength, key.key) == 0;
    }
    closedir(keys);
    return verified;
}
#endif

}  // namespace

int ParseSignatureTrailer(const uint8_t *data, uint32_t length, SignatureTrailer *trailer) {
    if (data == nullptr || length < kSignatureFooterLength) return 0;
    const uint8_t *footer = data + length - kSignatureFooterLength;
    if (memcmp(footer + 4, kSignatureMagic, sizeof kSignatureMagic) != 0) return 0;
    const uint32_t textLength = bytes_to_uint32(footer);
    if (textLength == 0 || textLength > kMaxSignatureTextLength ||
        textLength > length - kSignatureFooterLength)
        return 0;
    const uint32_t payloadLength = length - kSignatureFooterLength - textLength;
    uint8_t blob[kSignatureBlobLength];
    if (!DecodeSignifyText(data + payloadLength, textLength, blob, sizeof blob)) return 0;
    trailer->payloadLength = payloadLength;
    memcpy(trailer->keyNumber, blob + sizeof kAlgorithm, kKeyNumberLength);
    memcpy(trailer->signature, blob + sizeof kAlgorithm + kKeyNumberLength, kEd25519SignatureLength);
    return 1;
}

int ParsePublicKey(const uint8_t *text, uint32_t length, PublicKey *key) {
    if (text == nullptr) return 0;
    uint8_t blob[kPublicKeyBlobLength];
    if (!DecodeSignifyText(text, length, blob, sizeof blob)) return 0;
    memcpy(key->keyNumber, blob + sizeof kAlgorithm, kKeyNumberLength);
    memcpy(key->key, blob + sizeof kAlgorithm + kKeyNumberLength, kEd25519PublicKeyLength);
    return 1;
}

int SignatureCheckAvailable() { return QUORVEX_HAVE_SODIUM ? 1 : 0; }

int VerifySignedData(const uint8_t *data, uint32_t length, SignedPurpose purpose, uint32_t *payloadLength) {
    SignatureTrailer trailer;
    if (ParseSignatureTrailer(data, length, &trailer) != 1) return 0;
#if QUORVEX_HAVE_SODIUM
    if (!SignedByAKeyOfTheUnit(data, trailer, purpose)) return 0;
    *payloadLength = trailer.payloadLength;
    return 1;
#else
    (void)purpose;
    (void)payloadLength;
    LOG_WARNING("built without the signature library: refusing signed data");
    return 0;
#endif
}
