#include "service/Startup.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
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

// The stop signal's way from its handler to the thread that acts on it: the
// handler only writes the signal number here (write is safe in a handler).
int mStopPipe[2] = {-1, -1};

void OnStopSignal(int signal) {
    const int saved = errno;
    const unsigned char number = static_cast<unsigned char>(signal);
    ssize_t ignored = write(mStopPipe[1], &number, 1);
    (void)ignored;
    errno = saved;
}

void *StopSignalLoop(void *) {
    unsigned char number = 0;
    while (read(mStopPipe[0], &number, 1) != 1) {
        if (errno != EINTR) return nullptr;
    }
    LOG_INFO("stopping on signal %u", number);
    HwPtp_StopCapturePrograms();
    const auto started = std::chrono::steady_clock::now();
    while (HwPtp_CaptureProgramRunning() && std::chrono::steady_clock::now() - started < kStopReportLimit)
        usleep(10000);
    // Die of the signal, as without this handling.
    signal(number, SIG_DFL);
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
    size_t got = fread(text, 1, 9, pipe);
    pclose(pipe);
    text[got] = '\0';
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
    if (pipe2(mStopPipe, O_CLOEXEC) != 0) return -1;
    if (Thread_StartDetached(StopSignalLoop, nullptr) != 0) return -1;
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (sigaction(SIGTERM, &action, nullptr) != 0 || sigaction(SIGINT, &action, nullptr) != 0) return -1;
    return 0;
}
