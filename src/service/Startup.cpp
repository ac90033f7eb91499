/*
 * Holds the start-up steps, two of which block by polling: opening the log file and waiting for
 * dnsmasq. The thread starters only launch their loops and return.
 */
#include "service/Startup.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "link/HwPtp.h"
#include "net/SocketController.h"
#include "service/Log.h"
#include "service/ServiceEnv.h"
#include "service/Thread.h"

namespace {
constexpr unsigned kRetrySeconds = 3;
constexpr const char *kLogPath = "//var//log//KorvalentLog";
}  // namespace

void Startup_OpenLog(int argc, char **argv) {
    if (argc < 2) {
        SetLogFd(stdout);
        return;
    }
    const std::string path = ServiceEnv_Path(kLogPath);
    while (SetLogFile(path.c_str(), argv[1]) == 0) sleep(kRetrySeconds);
}

long Startup_ProbeDnsmasq() {
    FILE *pipe = popen("pidof dnsmasq", "r");
    if (pipe == nullptr) return 0;
    char text[10] = {};
    // Reads nine bytes at most, leaving room for the terminator.
    size_t got = fread(text, 1, 9, pipe);
    pclose(pipe);
    text[got] = '\0';
    // Parsing stops at the first non-digit, so "812 440" gives 812 and empty output gives 0.
    return strtol(text, nullptr, 10);
}

void Startup_WaitForDnsmasq() {
    while (Startup_ProbeDnsmasq() == 0) sleep(kRetrySeconds);
}

int StartUsbLoop() { return Thread_StartDetached(UsbLoop, nullptr); }

int Startup_StartViewerListener() {
    return Thread_StartDetached(SocketController_ClientSocketLoop, nullptr);
}
