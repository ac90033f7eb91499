// libFuzzer target: arbitrary file names in the image cache's directory.
// The input is split at newlines into names; each becomes a file, and the
// directory scan must register exactly the names the cache itself writes
// (decimal kind x 2^32 + handle, no sign or leading zero, ".dat"), each
// under the keys its number encodes and nothing else.

#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "quorvex/PtpUtilityInterface.h"

namespace {

void EmptyDirectory();

// A plain array, so that the clean-up at exit never meets a destroyed
// object.
char mDirectory[] = "/tmp/quorvex-cache-fuzz-XXXXXX";

const std::string Directory() {
    static const bool made = [] {
        if (mkdtemp(mDirectory) == nullptr) abort();
        atexit([] {
            EmptyDirectory();
            rmdir(mDirectory);
        });
        return true;
    }();
    (void)made;
    return mDirectory;
}

void EmptyDirectory() {
    DIR *directory = opendir(Directory().c_str());
    if (directory == nullptr) abort();
    while (struct dirent *entry = readdir(directory)) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
        const std::string path = Directory() + "/" + entry->d_name;
        if (unlink(path.c_str()) != 0) rmdir(path.c_str());
    }
    closedir(directory);
}

// The reference reading of a name, written independently of the cache.
bool ExpectedKeys(const std::string &name, uint32_t *kind, uint32_t *handle) {
    if (name.size() < 5 || name.compare(name.size() - 4, 4, ".dat") != 0) return false;
    const std::string digits = name.substr(0, name.size() - 4);
    if (digits.empty() || digits.size() > 20) return false;
    for (char c : digits)
        if (c < '0' || c > '9') return false;
    if (digits.size() > 1 && digits[0] == '0') return false;
    if (digits.size() == 20 && digits > "18446744073709551615") return false;
    const unsigned long long number = strtoull(digits.c_str(), nullptr, 10);
    *kind = static_cast<uint32_t>(number >> 32);
    *handle = static_cast<uint32_t>(number);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 4096) return 0;
    EmptyDirectory();
    std::vector<std::string> names;
    std::string current;
    for (size_t i = 0; i <= size; ++i) {
        if (i == size || data[i] == '\n') {
            if (!current.empty() && current != "." && current != ".." && current.size() < 200 && names.size() < 32)
                names.push_back(current);
            current.clear();
        } else if (data[i] != '/' && data[i] != '\0') {
            current.push_back(static_cast<char>(data[i]));
        }
    }
    std::vector<std::string> created;
    for (const std::string &name : names) {
        FILE *file = fopen((Directory() + "/" + name).c_str(), "wb");
        if (file == nullptr) continue;
        fputs(name.c_str(), file);
        fclose(file);
        created.push_back(name);
    }

    PtpUtilityInterface_ClearCache();
    if (PtpUtilityInterface_SetCacheLocation(Directory().c_str()) != 1) abort();
    for (const std::string &name : created) {
        uint32_t kind = 0, handle = 0;
        if (!ExpectedKeys(name, &kind, &handle)) continue;
        const char *path = PtpUtilityInterface_CachedImagePath(kind, handle);
        if (path == nullptr || Directory() + "//" + name != path) abort();
        uint8_t *buffer = nullptr;
        uint32_t length = 0;
        if (PtpUtilityInterface_GetCachedImage(kind, handle, &buffer, &length) != 1) abort();
        if (std::string(reinterpret_cast<char *>(buffer), length) != name) abort();
        free(buffer);
    }
    // No name outside the reference reading may have been registered: every
    // entry found under the keys a leading number suggests must be one of
    // the expected ones.
    for (const std::string &name : created) {
        uint32_t kind = 0, handle = 0;
        if (ExpectedKeys(name, &kind, &handle)) continue;
        const unsigned long long number = strtoull(name.c_str(), nullptr, 10);
        const char *path = PtpUtilityInterface_CachedImagePath(static_cast<uint32_t>(number >> 32),
                                                               static_cast<uint32_t>(number));
        if (path != nullptr && std::string(path) == Directory() + "//" + name) abort();
    }
    return 0;
}
