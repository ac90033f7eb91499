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
#include "service/AtomicFile.h"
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
// Returns false, with nothing left at path and errno set to the error of the
// call that failed, when the file can't be made or not every byte is taken.
bool WriteNewFile(const std::string &path, const uint8_t *data, uint32_t length, mode_t mode) {
    if (unlink(path.c_str()) != 0 && errno != ENOENT) return false;
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return false;
    bool ok = fchmod(fd, mode) == 0;  // the umask must not change it
    // A short write is followed by another, which names the real cause (a
    // full file system says ENOSPC there).
    for (uint32_t done = 0; ok && done < length;) {
        ssize_t n = write(fd, data + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            ok = false;
        } else {
            done += static_cast<uint32_t>(n);
        }
    }
    int error = ok ? 0 : errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        unlink(path.c_str());
        errno = error;
    }
    return ok;
}

// The keep list's lines, whole however long, the last one possibly without
// its newline. False when the list can't be read or is beyond any real
// list's size; its mode and owner are kept for the rewritten list.
constexpr off_t kMaxKeepListBytes = 1 << 20;
bool ReadKeepList(const std::string &path, std::string *contents, struct stat *status) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = fstat(fd, status) == 0 && S_ISREG(status->st_mode) && status->st_size <= kMaxKeepListBytes;
    char chunk[4096];
    while (ok) {
        ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            ok = got == 0;
            break;
        }
        contents->append(chunk, static_cast<size_t>(got));
        ok = contents->size() <= static_cast<size_t>(kMaxKeepListBytes);
    }
    int error = errno;
    close(fd);
    errno = error;
    return ok;
}

// Puts the serial number file first in the keep list, once (a line already
// naming it is not repeated), and leaves out every line that names something
// under the configuration directory. Lines are taken whole, so a line is
// either kept or dropped, never cut. The list is replaced through a
// temporary file and a rename: whatever happens, the upgrade tool finds the
// old list or the new one.
bool RewriteKeepList() {
    const std::string keepList = ServiceEnv_Path(kKeepListPath);
    std::string old;
    struct stat status;
    if (!ReadKeepList(keepList, &old, &status)) {
        LOG_ERROR("cannot read the keep list %s: %s", keepList.c_str(), strerror(errno));
        return false;
    }
    const std::string_view serialLine = kSerialKeepLine.substr(0, kSerialKeepLine.size() - 1);
    std::string rewritten(kSerialKeepLine);
    for (size_t at = 0; at < old.size();) {
        size_t end = old.find('\n', at);
        end = end == std::string::npos ? old.size() : end + 1;
        const std::string_view line(old.data() + at, end - at);
        at = end;
        std::string_view bare = line;
        if (!bare.empty() && bare.back() == '\n') bare.remove_suffix(1);
        if (line.find(kConfigDirectory) != std::string_view::npos || bare == serialLine) continue;
        rewritten.append(line);
    }
    const std::string temporary = ServiceEnv_Path(kKeepListTmpPath);
    if (!AtomicFile_Replace(keepList, temporary, reinterpret_cast<const uint8_t *>(rewritten.data()),
                            rewritten.size(), status.st_mode & 07777, status.st_uid, status.st_gid)) {
        LOG_ERROR("cannot rewrite the keep list %s: %s", keepList.c_str(), strerror(errno));
        return false;
    }
    return true;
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
    const std::string path = ServiceEnv_Path(kImagePath);
    if (image == nullptr || length == 0) {
        unlink(path.c_str());
        return 0;
    }
    if (!WriteNewFile(path, image, length, kImageMode)) {
        LOG_ERROR("cannot store the firmware image: %s", strerror(errno));
        return 0;
    }
    if (!RewriteKeepList()) {
        LOG_ERROR("keep list not rewritten; no upgrade");
        unlink(path.c_str());
        return 0;
    }
    LOG_INFO("firmware image of %u bytes stored", length);
    return 1;
}

int InstallVerifiedBinary(const uint8_t *data, uint32_t length) {
    if (data == nullptr || length == 0) return 0;
    // Flushed before the rename and the directory after it, so that after a
    // power cut the executable is the old one or the whole new one.
    if (!AtomicFile_Replace(ServiceEnv_Path(kBinaryPath), ServiceEnv_Path(kBinaryTmpPath), data, length,
                            kBinaryMode)) {
        LOG_ERROR("cannot install the new executable: %s", strerror(errno));
        return 0;
    }
    LOG_INFO("new executable of %u bytes installed", length);
    return 1;
}

void DiscardFirmware() {
    const std::string path = ServiceEnv_Path(kImagePath);
    if (unlink(path.c_str()) == 0) LOG_INFO("firmware image removed from %s", path.c_str());
}

int PrepareFirmware(const uint8_t *image, uint32_t length) {
    uint32_t payloadLength = 0;
    if (image == nullptr || VerifySignedData(image, length, kSignedFirmware, &payloadLength) != 1) {
        LOG_WARNING("firmware image refused: no valid signature");
        // Nothing of a refused image is kept, nor an image left by an
        // earlier attempt: /tmp is the router's RAM.
        DiscardFirmware();
        return 0;
    }
    return StoreVerifiedFirmware(image, payloadLength);
}

void DoFirmwareUpgrade() {
    DropPageCache();
    LOG_INFO("starting the firmware upgrade");
    RunUpgradeTool();
    // The tool came back: the upgrade did not happen. The image would only
    // hold the RAM it occupies; the master sends it again to retry.
    DiscardFirmware();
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
