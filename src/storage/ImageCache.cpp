// Image cache: the in-memory list of cached image files (oldest first), the
// files themselves, the size limit and the two derived images per entry.

// 64-bit file offsets and inode numbers also on 32-bit hosts (the router),
// so that a directory listing or a file's size never fails with EOVERFLOW.
#define _FILE_OFFSET_BITS 64

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <string>

#include "quorvex/PtpUtilityInterface.h"
#include "storage/ImageCacheInternal.h"

namespace {

struct CacheEntry {
    uint32_t kind = 0;
    uint32_t handle = 0;
    std::string path;
    std::string resizedPath;    // empty: none
    std::string histogramPath;  // empty: none
    uint32_t size = 0;          // bytes of the image file alone
    std::string camera;         // the camera session it was added for
};

enum class Derived { Resized, Histogram };

std::mutex mCacheMutex;
char mCachePath[PTP_CACHE_MAX_DIRECTORY + 1] = "";
uint32_t mMaxCacheSize = 0;
uint8_t cacheInitialized = 0;
// Oldest entry first; eviction takes from the front, additions go to the
// back. Nodes never move, so the paths handed out stay put.
std::list<CacheEntry> mCacheFiles;
// The camera session whose images are served: its serial number and session
// number. Empty until the library names one (files from the directory scan
// and additions before any session are served then).
std::string mCamera;

uint64_t CacheNumber(uint32_t kind, uint32_t handle) { return (uint64_t{kind} << 32) | handle; }

std::string CacheFileName(uint32_t kind, uint32_t handle, const char *ending) {
    char name[48];
    snprintf(name, sizeof name, "/%" PRIu64 ".%s", CacheNumber(kind, handle), ending);
    return std::string(mCachePath) + name;
}

std::list<CacheEntry>::iterator FindEntry(uint32_t kind, uint32_t handle) {
    for (auto it = mCacheFiles.begin(); it != mCacheFiles.end(); ++it)
        if (it->kind == kind && it->handle == handle && it->camera == mCamera) return it;
    return mCacheFiles.end();
}

// The number of a file name that the cache itself would write: decimal
// digits without sign, spaces or leading zeros, then ".dat", the number
// below 2^64. Anything else is not one of the cache's files.
bool ParseCacheFileName(const char *name, uint64_t *number) {
    const char *p = name;
    if (*p < '0' || *p > '9') return false;
    if (*p == '0' && p[1] != '.') return false;
    uint64_t value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        const uint64_t digit = static_cast<uint64_t>(*p - '0');
        if (value > (UINT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
    }
    if (strcmp(p, ".dat") != 0) return false;
    *number = value;
    return true;
}

// Writes all bytes to a temporary name beside path, flushes them to the
// device and only then renames the file to path, so that a crash or a full
// disk never leaves a partial file under a cache name.
bool WriteFileWhole(const std::string &path, const uint8_t *data, uint32_t length) {
    if (data == nullptr && length != 0) return false;
    const std::string temporary = path + ".part";
    // A new file: whatever is at the temporary name (a leftover, or a link
    // planted there) is removed, never written through.
    if (unlink(temporary.c_str()) != 0 && errno != ENOENT) return false;
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = true;
    for (uint32_t done = 0; ok && done < length;) {
        ssize_t written = write(fd, data + done, length - done);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) ok = false;
        else done += static_cast<uint32_t>(written);
    }
    if (ok && fsync(fd) != 0) ok = false;
    if (close(fd) != 0) ok = false;
    if (ok && rename(temporary.c_str(), path.c_str()) != 0) ok = false;
    if (!ok) unlink(temporary.c_str());
    return ok;
}

// Reads a whole file into a new block of length + 1 bytes.
int ReadFileWhole(const std::string &path, uint8_t **buffer, uint32_t *length) {
    if (buffer == nullptr || length == nullptr || path.empty()) return 0;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || static_cast<uint64_t>(info.st_size) >= UINT32_MAX) {
        close(fd);
        return 0;
    }
    const auto size = static_cast<uint32_t>(info.st_size);
    auto *block = static_cast<uint8_t *>(malloc(size + 1u));
    if (block == nullptr) {
        close(fd);
        return 0;
    }
    uint32_t done = 0;
    while (done < size) {
        ssize_t got = read(fd, block + done, size - done);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        done += static_cast<uint32_t>(got);
    }
    close(fd);
    if (done != size) {
        free(block);
        return 0;
    }
    *buffer = block;
    *length = size;
    return 1;
}

void AppendEntry(uint32_t kind, uint32_t handle, const char *path, uint32_t size, bool derivedPaths,
                 const std::string &camera) {
    CacheEntry entry;
    entry.camera = camera;
    entry.kind = kind;
    entry.handle = handle;
    entry.path = path;
    entry.size = size;
    if (derivedPaths && entry.path.size() >= 3) {
        const std::string stem = entry.path.substr(0, entry.path.size() - 3);
        entry.resizedPath = stem + "rdat";
        entry.histogramPath = stem + "hdat";
    }
    mCacheFiles.push_back(std::move(entry));
}

void ScanDirectory() {
    DIR *directory = opendir(mCachePath);
    if (directory == nullptr) return;
    while (struct dirent *found = readdir(directory)) {
        uint64_t number = 0;
        if (!CheckStringSuffix(found->d_name, ".dat") || !ParseCacheFileName(found->d_name, &number)) continue;
        const std::string path = std::string(mCachePath) + "//" + found->d_name;
        struct stat info;
        if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        const uint64_t size = static_cast<uint64_t>(info.st_size);
        // Nobody knows which camera these came from: they belong to none,
        // and are dropped as soon as a camera session is named.
        AppendEntry(static_cast<uint32_t>(number >> 32), static_cast<uint32_t>(number), path.c_str(),
                    size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(size), true, std::string());
    }
    closedir(directory);
}

int AddDerived(uint32_t kind, uint32_t handle, const uint8_t *data, uint32_t length, Derived which) {
    auto it = FindEntry(kind, handle);
    if (it == mCacheFiles.end()) return 0;
    std::string &stored = which == Derived::Resized ? it->resizedPath : it->histogramPath;
    stored = CacheFileName(kind, handle, which == Derived::Resized ? "rdat" : "hdat");
    if (!WriteFileWhole(stored, data, length)) {
        stored.clear();
        return 0;
    }
    return 1;
}

int GetDerived(uint32_t kind, uint32_t handle, uint8_t **buffer, uint32_t *length, Derived which) {
    auto it = FindEntry(kind, handle);
    if (it == mCacheFiles.end()) return 0;
    return ReadFileWhole(which == Derived::Resized ? it->resizedPath : it->histogramPath, buffer, length);
}

}  // namespace

void ImageCache_SelectCamera(const char *serialNumber, uint32_t session) {
    try {
        std::string camera = serialNumber != nullptr ? serialNumber : "";
        camera += '#' + std::to_string(session);
        std::lock_guard lock(mCacheMutex);
        if (camera == mCamera) return;
        mCamera = std::move(camera);
        // Another camera's files would be taken for this one's by a later
        // directory scan, and their names are this camera's to reuse.
        for (auto it = mCacheFiles.begin(); it != mCacheFiles.end();) {
            if (it->camera == mCamera) {
                ++it;
                continue;
            }
            unlink(it->path.c_str());
            if (!it->resizedPath.empty()) unlink(it->resizedPath.c_str());
            if (!it->histogramPath.empty()) unlink(it->histogramPath.c_str());
            it = mCacheFiles.erase(it);
        }
    } catch (...) {
        // Out of memory for the key: serve nothing rather than stale images.
        std::lock_guard lock(mCacheMutex);
        mCacheFiles.clear();
    }
}

int CheckStringSuffix(const char *text, const char *suffix) {
    if (text == nullptr || suffix == nullptr) return 0;
    const size_t textLength = strlen(text), suffixLength = strlen(suffix);
    if (suffixLength > textLength) return 0;
    return memcmp(text + textLength - suffixLength, suffix, suffixLength) == 0 ? 1 : 0;
}

extern "C" {

int PtpUtilityInterface_SetCacheLocation(const char *directory) {
    if (directory == nullptr) return 0;
    // A longer path is refused rather than cut: a cut path names another
    // directory.
    const size_t length = strlen(directory);
    if (length > PTP_CACHE_MAX_DIRECTORY) return 0;
    try {
        std::lock_guard lock(mCacheMutex);
        memcpy(mCachePath, directory, length + 1);
        // No directory: new images would land in the file system's root,
        // so additions are refused until a directory is given again.
        if (length == 0) {
            cacheInitialized = 0;
            return 1;
        }
        ScanDirectory();
        cacheInitialized = 1;
        return 1;
    } catch (...) {
        return 0;
    }
}

int PtpUtilityInterface_SetCacheSizeInMB(uint32_t megabytes) {
    std::lock_guard lock(mCacheMutex);
    const uint64_t bytes = uint64_t{megabytes} * 1048576u;
    mMaxCacheSize = bytes > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(bytes);
    return 1;
}

int PtpUtilityInterface_ClearCache(void) {
    std::lock_guard lock(mCacheMutex);
    mCacheFiles.clear();
    return 1;
}

const char *PtpUtilityInterface_CachedImagePath(uint32_t kind, uint32_t handle) {
    std::lock_guard lock(mCacheMutex);
    auto it = FindEntry(kind, handle);
    return it != mCacheFiles.end() ? it->path.c_str() : nullptr;
}

int PtpUtilityInterface_IsImageCached(uint32_t kind, uint32_t handle) {
    std::lock_guard lock(mCacheMutex);
    auto it = FindEntry(kind, handle);
    if (it == mCacheFiles.end()) return 0;
    if (access(it->path.c_str(), F_OK) != 0) {
        mCacheFiles.erase(it);
        return 0;
    }
    return 1;
}

int PtpUtilityInterface_GetCachedImage(uint32_t kind, uint32_t handle, uint8_t **buffer, uint32_t *length) {
    try {
        std::lock_guard lock(mCacheMutex);
        auto it = FindEntry(kind, handle);
        if (it == mCacheFiles.end()) return 0;
        return ReadFileWhole(it->path, buffer, length);
    } catch (...) {
        return 0;
    }
}

int PtpUtilityInterface_GetCachedResizedImage(uint32_t kind, uint32_t handle, uint8_t **buffer, uint32_t *length) {
    try {
        std::lock_guard lock(mCacheMutex);
        return GetDerived(kind, handle, buffer, length, Derived::Resized);
    } catch (...) {
        return 0;
    }
}

int PtpUtilityInterface_GetCachedHistogramImage(uint32_t kind, uint32_t handle, uint8_t **buffer,
                                                uint32_t *length) {
    try {
        std::lock_guard lock(mCacheMutex);
        return GetDerived(kind, handle, buffer, length, Derived::Histogram);
    } catch (...) {
        return 0;
    }
}

int PtpUtilityInterface_AddImageToCache(uint32_t kind, uint32_t handle, uint32_t, const uint8_t *data,
                                        uint32_t length) {
    if (data == nullptr && length != 0) return 0;
    try {
        std::lock_guard lock(mCacheMutex);
        if (!cacheInitialized) return 0;
        uint64_t sum = 0;  // 64 bits: many entries must not wrap the total
        for (const CacheEntry &entry : mCacheFiles) sum += entry.size;
        while (mMaxCacheSize != 0 && mMaxCacheSize < sum + length && !mCacheFiles.empty()) {
            const CacheEntry oldest = std::move(mCacheFiles.front());
            mCacheFiles.pop_front();
            sum -= oldest.size;
            // A file that is already gone has freed its space too.
            if (unlink(oldest.path.c_str()) != 0 && errno != ENOENT) return 0;
        }
        const std::string path = CacheFileName(kind, handle, "dat");
        if (!WriteFileWhole(path, data, length)) return 0;
        // Older entries for the same keys described the file just replaced.
        mCacheFiles.remove_if([&](const CacheEntry &e) { return e.kind == kind && e.handle == handle; });
        CacheEntry entry;
        entry.kind = kind;
        entry.handle = handle;
        entry.path = path;
        entry.size = length;
        entry.camera = mCamera;
        mCacheFiles.push_back(std::move(entry));
        return 1;
    } catch (...) {
        return 0;
    }
}

int PtpUtilityInterface_AddResizedImageToCache(uint32_t kind, uint32_t handle, const uint8_t *data,
                                               uint32_t length) {
    try {
        std::lock_guard lock(mCacheMutex);
        return AddDerived(kind, handle, data, length, Derived::Resized);
    } catch (...) {
        return 0;
    }
}

int PtpUtilityInterface_AddHistogramImageToCache(uint32_t kind, uint32_t handle, const uint8_t *data,
                                                 uint32_t length) {
    try {
        std::lock_guard lock(mCacheMutex);
        return AddDerived(kind, handle, data, length, Derived::Histogram);
    } catch (...) {
        return 0;
    }
}

int PtpUtilityInterface_UpdateCacheWithExistingImage(uint32_t kind, uint32_t handle, const char *path,
                                                     uint32_t size) {
    if (path == nullptr) return 0;
    try {
        std::lock_guard lock(mCacheMutex);
        AppendEntry(kind, handle, path, size, true, mCamera);
        return 1;
    } catch (...) {
        return 0;
    }
}

int PtpUtilityInterface_UpdateCacheWithAddedImage(uint32_t kind, uint32_t handle, const char *path) {
    if (path == nullptr) return 0;
    try {
        std::lock_guard lock(mCacheMutex);
        AppendEntry(kind, handle, path, 0, false, mCamera);
        return 1;
    } catch (...) {
        return 0;
    }
}

}  // extern "C"
