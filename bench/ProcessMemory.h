// Memory figures of a running process, read from /proc, for the benchmarks
// that measure the service from outside.
#pragma once

#include <sys/types.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace bench {

// A KiB field of /proc/PID/status ("VmRSS:", "VmHWM:"); -1 when absent.
inline long StatusKiB(pid_t pid, const char *field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field, 0) == 0) return atol(line.c_str() + strlen(field));
    return -1;
}

// Starts a new peak resident figure at the present resident size.
inline void ResetPeak(pid_t pid) {
    std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
    clear << "5";
}

}  // namespace bench
