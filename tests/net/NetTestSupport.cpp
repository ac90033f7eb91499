#include <cstring>

#include "net/NetTestSupport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "transport/ByteOrder.h"

namespace nettest {

Bytes ToBytes(const std::string &text) { return Bytes(text.begin(), text.end()); }

std::string ToString(const Bytes &bytes) { return std::string(bytes.begin(), bytes.end()); }

Bytes ControlPayload(uint8_t code, const Bytes &data) {
    Bytes payload(5);
    // The length counts its own four bytes and the code as well as the data: code 0x70 with data
    // {1} gives 06 00 00 00 70 01.
    uint32_to_bytes(static_cast<uint32_t>(data.size() + 5), payload.data());
    payload[4] = code;
    payload.insert(payload.end(), data.begin(), data.end());
    return payload;
}

Bytes RelayPayload(uint8_t subCode, const Bytes &extra, const Bytes &embedded) {
    Bytes payload = {0x11, 0x22, 0x33, 0x44, subCode, 0x55, 0, 0, 0, 0};
    // Offset 6 holds the size of extra alone; embedded gets no length here and simply runs to the
    // end of the payload.
    uint32_to_bytes(static_cast<uint32_t>(extra.size()), payload.data() + 6);
    payload.insert(payload.end(), extra.begin(), extra.end());
    payload.insert(payload.end(), embedded.begin(), embedded.end());
    return payload;
}

std::string Base64(const Bytes &bytes) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        // Missing bytes of the last group count as zero and their characters become '='. The
        // single byte 0x4D gives "TQ==".
        uint32_t group = uint32_t{bytes[i]} << 16;
        if (i + 1 < bytes.size()) group |= uint32_t{bytes[i + 1]} << 8;
        if (i + 2 < bytes.size()) group |= bytes[i + 2];
        text += kAlphabet[(group >> 18) & 63];
        text += kAlphabet[(group >> 12) & 63];
        text += i + 1 < bytes.size() ? kAlphabet[(group >> 6) & 63] : '=';
        text += i + 2 < bytes.size() ? kAlphabet[group & 63] : '=';
    }
    return text;
}

Bytes Trailer(const std::string &signatureText) {
    Bytes trailer = ToBytes(signatureText);
    uint8_t length[4];
    uint32_to_bytes(static_cast<uint32_t>(signatureText.size()), length);
    // The length follows the text so that a reader can work backwards from the end: 8 bytes of
    // magic, 4 of length, then the text.
    trailer.insert(trailer.end(), length, length + 4);
    const std::string magic = "QVXSIG01";
    trailer.insert(trailer.end(), magic.begin(), magic.end());
    return trailer;
}

bool Run(const std::vector<std::string> &argv) {
    pid_t child = fork();
    if (child < 0) return false;
    if (child == 0) {
        int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
        }
        std::vector<char *> args;
        for (const auto &word : argv) args.push_back(const_cast<char *>(word.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // Reached when execvp fails. The child must not return into the copied test program, and
        // _exit also skips its exit handlers and buffered output. The parent sees 127 and returns
        // false.
        _exit(127);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

namespace {
const char kSignify[] = "signify-openbsd";
}  // namespace

SigningKey::SigningKey(const std::string &dir, const std::string &name)
    : mDir(dir), mName(name), mPublic(dir + "/" + name + ".pub"), mSecret(dir + "/" + name + ".sec") {
    // -n creates the key without a passphrase, so signing later does not stop to ask for one.
    if (!Run({kSignify, "-G", "-n", "-c", name, "-p", mPublic, "-s", mSecret}))
        throw std::runtime_error("signify-openbsd -G failed (is signify-openbsd installed?)");
}

std::string SigningKey::SignatureText(const Bytes &payload) const {
    const std::string message = mDir + "/" + mName + ".msg";
    const std::string signature = message + ".sig";
    qtest::WriteFile(message, ToString(payload));
    // The file names depend on the key alone, so each call reuses them. Removing the old signature
    // first means the text read below comes from this run.
    std::filesystem::remove(signature);
    if (!Run({kSignify, "-S", "-s", mSecret, "-m", message, "-x", signature}))
        throw std::runtime_error("signify-openbsd -S failed");
    return qtest::ReadFile(signature);
}

Bytes SigningKey::Sign(const Bytes &payload) const {
    Bytes signedData = payload;
    Bytes trailer = Trailer(SignatureText(payload));
    signedData.insert(signedData.end(), trailer.begin(), trailer.end());
    return signedData;
}

void SigningKey::InstallIn(const std::string &root, const char *purpose) const {
    // A purpose other than these two names matches nothing and installs no key.
    for (const char *each : {"firmware", "service"})
        if (purpose == nullptr || strcmp(purpose, each) == 0)
            qtest::WriteFile(KeyDirectory(root) + "/" + each + "/" + mName + ".pub", publicKeyText());
}

std::string KeyDirectory(const std::string &root) { return root + "/etc/quorvex/keys"; }

int FileMode(const std::string &path) {
    struct stat status;
    // lstat looks at a symbolic link itself, not at its target. The mask below keeps the set-id
    // and sticky bits along with the permissions.
    if (lstat(path.c_str(), &status) != 0) return -1;
    return static_cast<int>(status.st_mode & 07777);
}

void InstallUpgradeToolStandIn(const std::string &root) {
    qtest::WriteFile(root + "/sbin/sysupgrade",
                     "#!/bin/sh\n"
                     "# Stand-in for the router's upgrade tool: records what it was given.\n"
                     "root=$(dirname \"$0\")/..\n"
                     "stat -c %a \"$2\" > \"$root/upgrade.mode\"\n"
                     "cp \"$2\" \"$root/upgrade.image.part\"\n"
                     "mv \"$root/upgrade.image.part\" \"$root/upgrade.image\"\n"
                     "printf '%s\\n' \"$@\" > \"$root/upgrade.args.part\"\n"
                     "mv \"$root/upgrade.args.part\" \"$root/upgrade.args\"\n",
                     0755);
}

}  // namespace nettest
