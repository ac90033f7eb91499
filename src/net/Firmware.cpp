// Firmware upgrade, the platform revision and replacing the executable.
//
// No shell is involved: the keep list is copied in-process, the page cache
// is dropped by writing to its control file, and the upgrade tool is started
// with fork/exec and a fixed argument list. Every path is a fixed one (with
// the service root in front), never anything received from outside.

#include "net/Firmware.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "net/NetInternal.h"
#include "service/Log.h"
#include "service/ServiceEnv.h"

namespace {

constexpr const char *kImagePath = "/tmp/sysupgrade.bin";
constexpr const char *kKeepListPath = "/lib/upgrade/keep.d/base-files";
constexpr const char *kKeepListTmpPath = "/lib/upgrade/keep.d/base-files.tmp";
constexpr const char *kDropCachesPath = "/proc/sys/vm/drop_caches";
constexpr const char *kUpgradeToolPath = "/sbin/sysupgrade";
constexpr const char *kModelPath = "/tmp/sysinfo/model";
constexpr const char *kBinaryPath = "/bin/Quorvex";
constexpr const char *kBinaryTmpPath = "/bin/Quorvex_tmp";

// The keep list's first line after a rewrite, and what no line may contain.
constexpr std::string_view kSerialKeepLine = "/etc/KorvalentSerial\n";
constexpr std::string_view kConfigDirectory = "/etc/config/";

constexpr mode_t kImageMode = 0600;
constexpr mode_t kBinaryMode = 0755;
constexpr size_t kModelLineCapacity = 256;  // 255 characters and the zero
constexpr rlim_t kMaxDescriptorsToClose = 65536;

// Writes data to a new file at path with exactly the given mode: any old file
// there is removed first (also a symbolic link, which is never followed).
// Returns false, with nothing left at path, when the file can't be made or
// one write call does not take every byte.
bool WriteNewFile(const std::string &path, const uint8_t *data, uint32_t length, mode_t mode,
                  bool flush) {
    if (unlink(path.c_str()) != 0 && errno != ENOENT) return false;
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return false;
    bool ok = fchmod(fd, mode) == 0;  // the umask must not change it
    ok = ok && write(fd, data, length) == static_cast<ssize_t>(length);
    ok = ok && (!flush || fsync(fd) == 0);
    ok = close(fd) == 0 && ok;
    if (!ok) unlink(path.c_str());
    return ok;
}

// Copies the contents of one file over another, which keeps its inode and
// permissions (what "cp" does with an existing destination).
bool CopyContents(const std::string &from, const std::string &to) {
    int source = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (source < 0) return false;
    int target = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (target < 0) {
        close(source);
        return false;
    }
    bool ok = true;
    uint8_t chunk[4096];
    for (;;) {
        ssize_t got = read(source, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            ok = got == 0;
            break;
        }
        ssize_t done = 0;
        while (ok && done < got) {
            ssize_t n = write(target, chunk + done, static_cast<size_t>(got - done));
            if (n < 0 && errno == EINTR) continue;
            ok = n > 0;
            if (ok) done += n;
        }
        if (!ok) break;
    }
    close(source);
    return close(target) == 0 && ok;
}

// Puts the serial number file first in the keep list and leaves out every
// line that names something under the configuration directory. Lines are
// taken whole, however long, so a line is either kept or dropped, never cut.
bool RewriteKeepList() {
    const std::string keepList = ServiceEnv_Path(kKeepListPath);
    const std::string temporary = ServiceEnv_Path(kKeepListTmpPath);
    FILE *in = fopen(keepList.c_str(), "re");
    if (in == nullptr) return false;
    FILE *out = fopen(temporary.c_str(), "we");
    if (out == nullptr) {
        fclose(in);
        return false;
    }
    bool ok = fwrite(kSerialKeepLine.data(), 1, kSerialKeepLine.size(), out) == kSerialKeepLine.size();
    char *line = nullptr;
    size_t capacity = 0;
    ssize_t length;
    while (ok && (length = getline(&line, &capacity, in)) > 0) {
        std::string_view text(line, static_cast<size_t>(length));
        if (text.find(kConfigDirectory) != std::string_view::npos) continue;
        ok = fwrite(line, 1, text.size(), out) == text.size();
    }
    free(line);
    ok = ok && ferror(in) == 0;
    fclose(in);
    ok = fclose(out) == 0 && ok;
    ok = ok && CopyContents(temporary, keepList);
    unlink(temporary.c_str());
    return ok;
}

// Asks the kernel to drop clean page-cache pages, so the upgrade tool has the
// memory. Failing is not fatal.
void DropPageCache() {
    const std::string path = ServiceEnv_Path(kDropCachesPath);
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0 || write(fd, "3\n", 2) != 2) LOG_WARNING("cannot drop the page cache: %s", strerror(errno));
    if (fd >= 0) close(fd);
}

// Runs the upgrade tool as "sysupgrade -v IMAGE" and waits for it.
void RunUpgradeTool() {
    const std::string tool = ServiceEnv_Path(kUpgradeToolPath);
    const std::string image = ServiceEnv_Path(kImagePath);
    char verbose[] = "-v";
    char *const argv[] = {const_cast<char *>(tool.c_str()), verbose, const_cast<char *>(image.c_str()),
                          nullptr};
    // The tool must not inherit the service's sockets: it would keep the
    // master's and the viewers' connections open.
    struct rlimit limit;
    rlim_t closeBelow = kMaxDescriptorsToClose;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < closeBelow) closeBelow = limit.rlim_cur;

    pid_t child = fork();
    if (child < 0) {
        LOG_ERROR("cannot start the upgrade tool: %s", strerror(errno));
        return;
    }
    if (child == 0) {
        for (rlim_t fd = 3; fd < closeBelow; ++fd) close(static_cast<int>(fd));
        execv(argv[0], argv);
        _exit(127);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    LOG_ERROR("the upgrade tool returned (status 0x%x); the service carries on", status);
}

}  // namespace

int StoreVerifiedFirmware(const uint8_t *image, uint32_t length) {
    if (image == nullptr || length == 0) return 0;
    const std::string path = ServiceEnv_Path(kImagePath);
    if (!WriteNewFile(path, image, length, kImageMode, false)) {
        LOG_ERROR("cannot store the firmware image: %s", strerror(errno));
        return 0;
    }
    if (!RewriteKeepList()) {
        LOG_ERROR("cannot rewrite the keep list; no upgrade");
        unlink(path.c_str());
        return 0;
    }
    LOG_INFO("firmware image of %u bytes stored", length);
    return 1;
}

int InstallVerifiedBinary(const uint8_t *data, uint32_t length) {
    if (data == nullptr || length == 0) return 0;
    const std::string temporary = ServiceEnv_Path(kBinaryTmpPath);
    // Flushed before the rename, so that after a power cut the executable is
    // the old one or the whole new one.
    if (!WriteNewFile(temporary, data, length, kBinaryMode, true)) {
        LOG_ERROR("cannot write the new executable: %s", strerror(errno));
        return 0;
    }
    const std::string binary = ServiceEnv_Path(kBinaryPath);
    if (rename(temporary.c_str(), binary.c_str()) != 0) {
        LOG_ERROR("cannot install the new executable: %s", strerror(errno));
        unlink(temporary.c_str());
        return 0;
    }
    LOG_INFO("new executable of %u bytes installed", length);
    return 1;
}

int PrepareFirmware(const uint8_t *image, uint32_t length) {
    uint32_t payloadLength = 0;
    if (image == nullptr || VerifySignedData(image, length, kSignedFirmware, &payloadLength) != 1) {
        LOG_WARNING("firmware image refused: no valid signature");
        return 0;
    }
    return StoreVerifiedFirmware(image, payloadLength);
}

void DoFirmwareUpgrade() {
    DropPageCache();
    LOG_INFO("starting the firmware upgrade");
    RunUpgradeTool();
}

int Firmware_GetPlatformVersion() {
    const std::string path = ServiceEnv_Path(kModelPath);
    FILE *file = fopen(path.c_str(), "re");
    if (file == nullptr) return 0;
    char line[kModelLineCapacity];
    bool got = fgets(line, sizeof line, file) != nullptr;
    fclose(file);
    if (!got) return 0;
    if (strstr(line, "v2") != nullptr) return 2;
    if (strstr(line, "v1") != nullptr) return 1;
    return 0;
}

int ReplaceBinary(const uint8_t *data, uint32_t length) {
    if (data == nullptr || length == 0) return 0;
    uint32_t payloadLength = 0;
    if (VerifySignedData(data, length, kSignedService, &payloadLength) != 1) {
        LOG_WARNING("new executable refused: no valid signature");
        return 0;
    }
    return InstallVerifiedBinary(data, payloadLength);
}
