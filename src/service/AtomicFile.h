// Replacing a file so that a kill or a power cut at any moment leaves either
// the old file or the whole new one under its name, never a mix.
//
// The new contents go to a temporary file in the same directory, created
// with O_EXCL | O_NOFOLLOW (a symbolic link planted at the temporary name is
// never followed, and a stale temporary file from an earlier, interrupted
// run is removed first), flushed to the device, renamed over the old file,
// and then the directory itself is flushed so that the rename survives too.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

// The steps of a replacement, in the order they are taken.
enum class FileStep {
    RemoveStale,    // unlink of a leftover temporary file
    Create,         // open of the temporary file
    Write,          // each write call
    SetMode,        // fchmod to the requested mode
    SetOwner,       // fchown, only when an owner is asked for and differs
    Sync,           // fsync of the temporary file
    Close,          // close of the temporary file
    Rename,         // rename over the target
    OpenDirectory,  // open of the directory
    SyncDirectory,  // fsync of the directory
    Count
};

// Replaces path with the length bytes at data, through temporary (a name in
// the same directory). The file gets exactly mode (the umask does not narrow
// it) and, when owner/group are not -1, that owner. Returns true when the
// new contents are in place and flushed; false with errno set to the error
// of the step that failed, the old file untouched and the temporary file
// removed. A failure to flush the directory after the rename still returns
// false (the new contents are in place but may not survive a power cut).
bool AtomicFile_Replace(const std::string &path, const std::string &temporary, const uint8_t *data,
                        size_t length, mode_t mode, uid_t owner = static_cast<uid_t>(-1),
                        gid_t group = static_cast<gid_t>(-1));

// Test seam, in the manner of a system-call override table: the hook is
// called before each step and may return an errno value to make that step
// fail as if the system call had (0: take the step). nullptr removes it.
using FileFaultHook = int (*)(FileStep step);
void AtomicFile_SetFaultHook(FileFaultHook hook);
