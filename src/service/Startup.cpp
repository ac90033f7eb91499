#include "service/Startup.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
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
constexpr auto kStopReportLimit = std::chrono::seconds(2);

// SIGTERM and SIGINT: blocked in every thread of the service and taken by
// one thread with sigwait, so that they are acted on in an ordinary thread
// and never interrupt another in the middle of its work.
sigset_t StopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

// A program the service starts (the upgrade tool) must not inherit the
// blocked stop signals: the signal mask survives fork and exec.
void UnblockStopSignalsInChild() {
    sigset_t set = StopSignals();
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

void *StopSignalLoop(void *) {
    const sigset_t set = StopSignals();
    int number = 0;
    while (sigwait(&set, &number) != 0) {
    }
    LOG_INFO("stopping on signal %d", number);
    HwPtp_StopCapturePrograms();
    const auto started = std::chrono::steady_clock::now();
    while (HwPtp_CaptureProgramRunning() && std::chrono::steady_clock::now() - started < kStopReportLimit)
        usleep(10000);
    // Die of the signal, as without this handling.
    signal(number, SIG_DFL);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(number);
    return nullptr;
}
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

int Startup_HandleStopSignals() {
    const sigset_t set = StopSignals();
    if (pthread_atfork(nullptr, nullptr, UnblockStopSignalsInChild) != 0) return -1;
    // Threads inherit the mask of the thread that creates them: this runs
    // before the service starts any.
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return -1;
    if (Thread_StartDetached(StopSignalLoop, nullptr) != 0) {
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        return -1;
    }
    return 0;
}
