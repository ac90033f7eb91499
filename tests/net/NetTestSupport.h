// Helpers for the network tests: control messages as the master writes
// them, signed data made with signify, and the stand-ins of the router's
// files and tools under a test root.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace nettest {

using qtest::Bytes;

Bytes ToBytes(const std::string &text);
std::string ToString(const Bytes &bytes);

// A control message payload: inner length (little-endian), code, data.
Bytes ControlPayload(uint8_t code, const Bytes &data);

// A relay message payload with the given sub-code, extra block and embedded
// network message.
Bytes RelayPayload(uint8_t subCode, const Bytes &extra, const Bytes &embedded);

// Standard base64 with padding.
std::string Base64(const Bytes &bytes);

// The signature trailer for a signify signature file's text: the text, its
// length (4 bytes little-endian), the magic "QVXSIG01".
Bytes Trailer(const std::string &signatureText);

// Runs a program with the given arguments and waits; true when it exits 0.
bool Run(const std::vector<std::string> &argv);

// A signify key pair made in dir, named name (files name.pub and name.sec).
class SigningKey {
public:
    SigningKey(const std::string &dir, const std::string &name);
    const std::string &publicKeyPath() const { return mPublic; }
    std::string publicKeyText() const { return qtest::ReadFile(mPublic); }
    // The signature file signify writes for payload.
    std::string SignatureText(const Bytes &payload) const;
    // payload followed by the trailer with its signature.
    Bytes Sign(const Bytes &payload) const;
    // Copies the public key into root's key directory.
    // Makes the unit under root trust this key for purpose ("firmware" or
    // "service"), or for both when purpose is null.
    void InstallIn(const std::string &root, const char *purpose = nullptr) const;

private:
    std::string mDir, mName, mPublic, mSecret;
};

// The key directory under a root.
std::string KeyDirectory(const std::string &root);

// Permission bits of a file, or -1 when it does not exist.
int FileMode(const std::string &path);

// Writes the stand-in upgrade tool into root/sbin/sysupgrade: it records its
// arguments in root/upgrade.args and copies the image it is given to
// root/upgrade.image, and the image file's permission bits (octal) to
// root/upgrade.mode.
void InstallUpgradeToolStandIn(const std::string &root);

}  // namespace nettest
