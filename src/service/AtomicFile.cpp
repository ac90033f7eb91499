#include "service/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace {

std::atomic<FileFaultHook> mFaultHook{nullptr};

// 0 to go on, or the errno the step is to fail with.
int Injected(FileStep step) {
    FileFaultHook hook = mFaultHook.load();
    return hook != nullptr ? hook(step) : 0;
}

// Runs one step: the injected error if there is one, else the call itself.
// Returns the call's result, or -1 with errno set.
template <typename Call>
auto Step(FileStep step, Call call) -> decltype(call()) {
    if (int error = Injected(step); error != 0) {
        errno = error;
        return -1;
    }
    return call();
}

std::string DirectoryOf(const std::string &path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Writes every byte, call after call: a short write (a disk that just filled
// up) is followed by another, which reports the real error.
bool WriteAll(int fd, const uint8_t *data, size_t length) {
    size_t done = 0;
    while (done < length) {
        ssize_t n = Step(FileStep::Write, [&] { return write(fd, data + done, length - done); });
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) {
            errno = EIO;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

void AtomicFile_SetFaultHook(FileFaultHook hook) { mFaultHook = hook; }

bool AtomicFile_Replace(const std::string &path, const std::string &temporary, const uint8_t *data,
                        size_t length, mode_t mode, uid_t owner, gid_t group) {
    if (data == nullptr && length != 0) {
        errno = EINVAL;
        return false;
    }
    // A temporary file left by an interrupted run (or anything planted at
    // its name: unlink removes a link itself, never what it points to).
    if (Step(FileStep::RemoveStale, [&] { return unlink(temporary.c_str()); }) != 0 && errno != ENOENT)
        return false;
    // O_EXCL: if something appears at the name between the unlink and here,
    // the open fails instead of writing through it.
    int fd = Step(FileStep::Create, [&] {
        return open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 07777);
    });
    if (fd < 0) return false;

    bool ok = WriteAll(fd, data, length);
    ok = ok && Step(FileStep::SetMode, [&] { return fchmod(fd, mode & 07777); }) == 0;
    if (ok && (owner != static_cast<uid_t>(-1) || group != static_cast<gid_t>(-1))) {
        struct stat status;
        const bool differs = fstat(fd, &status) != 0 ||
                             (owner != static_cast<uid_t>(-1) && status.st_uid != owner) ||
                             (group != static_cast<gid_t>(-1) && status.st_gid != group);
        // fchown clears set-id bits; the mode is set again after it.
        if (differs)
            ok = Step(FileStep::SetOwner, [&] { return fchown(fd, owner, group); }) == 0 &&
                 fchmod(fd, mode & 07777) == 0;
    }
    ok = ok && Step(FileStep::Sync, [&] { return fsync(fd); }) == 0;
    int error = ok ? 0 : errno;
    // Closed whatever happens (also when a failure is injected here).
    const int closed = close(fd);
    if (Step(FileStep::Close, [&] { return closed; }) != 0 && ok) {
        ok = false;
        error = errno;
    }
    ok = ok && Step(FileStep::Rename, [&] { return rename(temporary.c_str(), path.c_str()); }) == 0;
    if (!ok) {
        if (error == 0) error = errno;
        unlink(temporary.c_str());
        errno = error;
        return false;
    }

    // The rename is durable only once the directory entry is on the device.
    const std::string directory = DirectoryOf(path);
    int dirFd = Step(FileStep::OpenDirectory,
                     [&] { return open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (dirFd < 0) return false;
    ok = Step(FileStep::SyncDirectory, [&] { return fsync(dirFd); }) == 0;
    error = ok ? 0 : errno;
    close(dirFd);
    errno = error;
    return ok;
}
