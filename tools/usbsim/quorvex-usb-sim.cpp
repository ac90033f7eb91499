// quorvex-usb-sim: runs a program that uses libusb against emulated cameras
// on an emulated USB bus (umockdev), by default the production Quorvex
// binary built beside it, unchanged.
//
//   quorvex-usb-sim [--camera PROFILE [--card DIR]]... [-c COMMAND]... [-- PROGRAM [ARG...]]
//
// Each --camera plugs an emulated body (canon and the other EOS bodies, nikon, generic) into the next
// port of the bus, in order, so the last one is the last device libusb
// enumerates; --card puts the files of DIR on the card of the camera before
// it. The program runs with the bus in place of the real one (umockdev's
// preload library in LD_PRELOAD, its test bed in UMOCKDEV_DIR); its output
// goes where this program's goes, and this program ends with its exit status
// when it ends. Without -- PROGRAM it runs Quorvex from this program's
// directory with no argument (QUORVEX_ROOT, QUORVEX_MASTER_PORT,
// QUORVEX_VIEWER_PORT and PATH pass through, as everything else does).
//
// Commands, from -c (run before the program starts) and from standard input
// (one per line, while it runs), act on one camera, the last one plugged
// unless `camera N` chose another; each answer is one line starting with
// "usbsim: ":
//
//   camera N               act on the camera in port N
//   unplug | replug        pull the cable / plug it in again (a new device)
//   stall ENDPOINT         halt bulk endpoint 0x81 or 0x02 until the host clears it
//   empty-reads N          the next N transfers on 0x81 are zero-length packets
//   busy N                 answer the next N operations Device Busy
//   twice N                answer the next N operations twice (the copy left
//                          in the pipe in front of the next answer)
//   dial CODE VALUE        the camera changes a property by itself (a number, or
//                          the text of a text property) and reports it on its
//                          interrupt endpoint
//   delay MS [COUNT]       hold the next COUNT answers back MS milliseconds
//   generate NAME SIZE     put a generated object of SIZE bytes (at most 1 GiB) on the card
//   count OPCODE           how many times the camera received an operation
//   session                whether the camera has a session open
//   session close          the camera closes its session by itself
//   stats                  the device's usbdevfs counters
//   help

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "emulator/Camera.h"
#include "emulator/Profile.h"
#include "usbsim/Testbed.h"

#ifndef QUORVEX_USBSIM_SANITIZER_RUNTIME
#define QUORVEX_USBSIM_SANITIZER_RUNTIME ""
#endif
#ifndef QUORVEX_USBSIM_EARLY_CALLS
#define QUORVEX_USBSIM_EARLY_CALLS ""
#endif

// GLib keeps its type system and worker threads' allocations for the life
// of the process; they are not leaks of this program.
extern "C" const char *__lsan_default_suppressions() {
    return "leak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libgio-2.0.so\nleak:libumockdev.so\n";
}

// GLib and umockdev are not built for ThreadSanitizer, which cannot see
// their own synchronisation (umockdev's teardown finalises a listener on
// its worker thread right after the main thread cancelled it). This
// program's state is shared only under its own mutexes, and umockdev's data
// is touched only on umockdev's worker thread.
extern "C" const char *__tsan_default_suppressions() {
    return "race:libglib-2.0.so\nrace:libgobject-2.0.so\nrace:libgio-2.0.so\nrace:libumockdev.so\n";
}

namespace {

// What goes in front of umockdev's preload library for a program built with
// this one's sanitizer: the runtime first, then the library that keeps the
// runtime's first file calls away from umockdev (see EarlyFileCalls.c).
std::string SanitizerPreload() {
    std::string preload = QUORVEX_USBSIM_SANITIZER_RUNTIME;
    const std::string early = QUORVEX_USBSIM_EARLY_CALLS;
    if (!preload.empty() && !early.empty()) preload += " " + early;
    return preload;
}

struct Simulator {
    std::unique_ptr<usbsim::Testbed> bus;
    std::vector<std::shared_ptr<emu::Camera>> cameras;  // by port - 1
    int selected = 0;                                    // a port
    bool finished = false;
};

std::mutex mCommandMutex;
Simulator *mSimulator = nullptr;
std::atomic<pid_t> mChild{-1};

void Reply(const char *format, ...) __attribute__((format(printf, 1, 2)));
void Reply(const char *format, ...) {
    std::string line = "usbsim: ";
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    line += text;
    line += '\n';
    // One write, so that the line does not mix with the program's output.
    ssize_t ignored = write(STDOUT_FILENO, line.data(), line.size());
    (void)ignored;
}

int Usage() {
    fprintf(stderr,
            "usage: quorvex-usb-sim [--camera PROFILE [--card DIR] [--endpoints IN,OUT,EVENTS]]... [-c COMMAND]...\n"
            "                       [-- PROGRAM [ARG...]]\n"
            "       profiles:");
    for (const std::string &name : emu::ProfileNames()) fprintf(stderr, " %s", name.c_str());
    fprintf(stderr, "\n");
    return 2;
}

bool Number(const std::string &text, unsigned long long *value) {
    if (text.empty()) return false;
    char *end = nullptr;
    errno = 0;
    *value = strtoull(text.c_str(), &end, 0);
    return errno == 0 && end != nullptr && *end == '\0';
}

// "IN,OUT,EVENTS": a bulk IN address (0x81-0x8F), a bulk OUT one (0x01-0x0F)
// and an interrupt IN one (0x81-0x8F, or 0 for none), all different.
bool EndpointNumbers(const std::string &text, emu::CameraEndpointNumbers *numbers) {
    unsigned long long values[3] = {};
    size_t start = 0;
    for (int i = 0; i < 3; ++i) {
        size_t comma = text.find(',', start);
        if ((i < 2) != (comma != std::string::npos)) return false;
        std::string part = text.substr(start, i < 2 ? comma - start : std::string::npos);
        if (!Number(part, &values[i])) return false;
        start = comma + 1;
    }
    auto isIn = [](unsigned long long v) { return v >= 0x81 && v <= 0x8F; };
    if (!isIn(values[0]) || values[1] < 0x01 || values[1] > 0x0F) return false;
    if (values[2] != 0 && (!isIn(values[2]) || values[2] == values[0])) return false;
    numbers->in = static_cast<uint8_t>(values[0]);
    numbers->out = static_cast<uint8_t>(values[1]);
    numbers->events = static_cast<uint8_t>(values[2]);
    return true;
}

// Objects are generated whole when read; beyond this the runner would hold
// more than a test needs.
constexpr unsigned long long kLargestObject = 1ull << 30;

// Runs one command; caller holds mCommandMutex.
void RunCommand(const std::vector<std::string> &words) {
    Simulator &sim = *mSimulator;
    const std::string &command = words[0];
    unsigned long long value = 0, second = 0;
    if (command == "help") {
        Reply("commands: camera N, unplug, replug, stall ENDPOINT, empty-reads N, busy N, twice N, delay MS [COUNT], "
              "generate NAME SIZE, count OPCODE, dial CODE VALUE, session, session close, stats");
        return;
    }
    if (command == "camera" && words.size() == 2 && Number(words[1], &value)) {
        if (value < 1 || value > sim.cameras.size()) {
            Reply("error: no camera in port %llu", value);
            return;
        }
        sim.selected = static_cast<int>(value);
        Reply("camera %d", sim.selected);
        return;
    }
    if (sim.cameras.empty()) {
        Reply("error: no camera on the bus");
        return;
    }
    const int port = sim.selected;
    emu::Camera &camera = *sim.cameras[static_cast<size_t>(port - 1)];
    std::shared_ptr<usbsim::EmulatedDevice> device = sim.bus->Device(port);
    if (command == "unplug" && words.size() == 1) {
        sim.bus->Unplug(port);
        Reply("unplugged port %d", port);
    } else if (command == "replug" && words.size() == 1) {
        sim.bus->Replug(port);
        Reply("plugged port %d as device %03d", port, sim.bus->DeviceNumber(port));
    } else if (command == "stall" && words.size() == 2 && Number(words[1], &value) && value >= 0x01 && value <= 0x8F &&
               value != 0x80) {
        device->Stall(static_cast<uint8_t>(value));
        sim.bus->Poke();
        Reply("stalled 0x%02llX", value);
    } else if (command == "empty-reads" && words.size() == 2 && Number(words[1], &value) && value <= 1000) {
        device->InjectEmptyReads(static_cast<int>(value));
        sim.bus->Poke();
        Reply("empty-reads %llu", value);
    } else if (command == "busy" && words.size() == 2 && Number(words[1], &value) && value <= INT_MAX) {
        camera.AnswerBusy(static_cast<int>(value));
        Reply("busy %llu", value);
    } else if (command == "twice" && words.size() == 2 && Number(words[1], &value) && value <= INT_MAX) {
        camera.AnswerTwice(static_cast<int>(value));
        Reply("twice %llu", value);
    } else if (command == "delay" && (words.size() == 2 || words.size() == 3) && Number(words[1], &value) &&
               (words.size() == 2 || Number(words[2], &second)) && value <= 600000 && second <= 1000) {
        int count = words.size() == 3 ? static_cast<int>(second) : 1;
        camera.DelayAnswers(std::chrono::milliseconds(value), count);
        Reply("delay %llu %d", value, count);
    } else if (command == "generate" && words.size() == 3 && Number(words[2], &value) && value <= kLargestObject) {
        uint32_t handle = camera.AddGeneratedObject(words[1], value);
        Reply("object %u", handle);
    } else if (command == "count" && words.size() == 2 && Number(words[1], &value)) {
        int count = 0;
        for (const emu::Request &request : camera.Requests())
            if (request.code == value) ++count;
        Reply("count 0x%04llX %d", value, count);
    } else if (command == "dial" && words.size() == 3 && Number(words[1], &value) && value <= 0xFFFF) {
        emu::PropertyValue wanted{strtoll(words[2].c_str(), nullptr, 0), words[2]};
        if (camera.Dial(static_cast<uint16_t>(value), wanted)) {
            // The change event goes out on the interrupt endpoint now, not
            // with the next operation.
            if (device) device->CollectEvents();
            sim.bus->Poke();
            Reply("dial 0x%04llX %s", value, words[2].c_str());
        } else {
            Reply("error: no property 0x%04llX or value %s not allowed", value, words[2].c_str());
        }
    } else if (command == "session" && words.size() == 1) {
        Reply("session %s", camera.SessionOpen() ? "open" : "closed");
    } else if (command == "session" && words.size() == 2 && words[1] == "close") {
        camera.LoseSession();
        Reply("session closed by the camera");
    } else if (command == "stats" && words.size() == 1) {
        usbsim::EmulatedDevice::Stats stats = device->stats();
        Reply("stats port %d device %03d plugged %d opens %d claims %d detaches %d clear-halts-in %d "
              "clear-halts-out %d urbs-in %d urbs-out %d urbs-interrupt %d urbs-control %d discards %d",
              port, sim.bus->DeviceNumber(port), device->Plugged() ? 1 : 0, stats.opens, stats.claims,
              stats.detaches, stats.clearHaltsIn, stats.clearHaltsOut, stats.urbsIn, stats.urbsOut,
              stats.urbsInterrupt, stats.urbsControl, stats.discards);
    } else {
        Reply("error: unknown command (try help)");
    }
}

void RunLine(const std::string &line) {
    std::vector<std::string> words;
    size_t at = 0;
    while (at < line.size()) {
        size_t start = line.find_first_not_of(" \t\r\n", at);
        if (start == std::string::npos) break;
        size_t end = line.find_first_of(" \t\r\n", start);
        if (end == std::string::npos) end = line.size();
        words.push_back(line.substr(start, end - start));
        at = end;
    }
    if (words.empty()) return;
    std::lock_guard lock(mCommandMutex);
    if (mSimulator == nullptr || mSimulator->finished) return;
    RunCommand(words);
}

// Reads commands from standard input (with read, not stdio, so that an exit
// never waits on the stream's lock) until it closes.
void CommandLoop() {
    std::string pending;
    char chunk[256];
    for (;;) {
        ssize_t n = read(STDIN_FILENO, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        pending.append(chunk, static_cast<size_t>(n));
        for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
            RunLine(pending.substr(0, end));
            pending.erase(0, end + 1);
        }
    }
}

void ForwardSignal(int signal) {
    pid_t child = mChild.load();
    if (child > 0) kill(child, signal);
}

std::string OwnDirectory() {
    char path[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return ".";
    path[n] = '\0';
    std::string self(path);
    size_t slash = self.rfind('/');
    return slash == std::string::npos ? "." : self.substr(0, slash);
}

// The program's path as execvp would find it.
std::string Resolve(const std::string &program) {
    if (program.find('/') != std::string::npos) return program;
    const char *path = getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    for (size_t start = 0; start <= dirs.size();) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string candidate = dirs.substr(start, end - start) + "/" + program;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return program;
}

pid_t Start(const std::vector<std::string> &command, const std::string &preload) {
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid != 0) return pid;
    // The program must not outlive the bus it runs on.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    int null = open("/dev/null", O_RDONLY);
    if (null >= 0) {
        dup2(null, STDIN_FILENO);
        close(null);
    }
    setenv("LD_PRELOAD", preload.c_str(), 1);
    std::vector<char *> argv;
    for (const std::string &word : command) argv.push_back(const_cast<char *>(word.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    fprintf(stderr, "usbsim: cannot run %s: %s\n", argv[0], strerror(errno));
    _exit(127);
}

}  // namespace

// umockdev sends uevents through libudev, which sees the test bed only
// under the preload library; so this program runs under it too, restarting
// itself once with it. The environment's own LD_PRELOAD is kept aside for
// the program it runs.
constexpr const char *kOriginalPreload = "QUORVEX_USBSIM_PRELOAD";

void RestartUnderPreload(char **argv) {
    if (getenv(kOriginalPreload) != nullptr) return;
    const char *existing = getenv("LD_PRELOAD");
    setenv(kOriginalPreload, existing != nullptr ? existing : "", 1);
    setenv("LD_PRELOAD", usbsim::PreloadFor(SanitizerPreload()).c_str(), 1);
    execv("/proc/self/exe", argv);
    fprintf(stderr, "quorvex-usb-sim: cannot restart under umockdev's preload library: %s\n", strerror(errno));
    exit(1);
}

int main(int argc, char **argv) {
    RestartUnderPreload(argv);
    // From here on LD_PRELOAD is the environment's again; the program gets
    // its own (PreloadFor).
    if (const char *original = getenv(kOriginalPreload); original != nullptr && *original != '\0')
        setenv("LD_PRELOAD", original, 1);
    else
        unsetenv("LD_PRELOAD");
    unsetenv(kOriginalPreload);

    struct Plug {
        const emu::Profile *profile;
        std::string card;
        emu::CameraEndpointNumbers endpoints;
    };
    std::vector<Plug> plugs;
    std::vector<std::string> commands;
    std::vector<std::string> program;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--camera" && i + 1 < argc) {
            const emu::Profile *profile = emu::FindProfile(argv[++i]);
            if (profile == nullptr) return Usage();
            plugs.push_back({profile, "", {}});
        } else if (arg == "--card" && i + 1 < argc && !plugs.empty()) {
            plugs.back().card = argv[++i];
        } else if (arg == "--endpoints" && i + 1 < argc && !plugs.empty()) {
            // A body that numbers its endpoints otherwise, e.g. 0x84,0x05,0x86.
            if (!EndpointNumbers(argv[++i], &plugs.back().endpoints)) return Usage();
        } else if (arg == "-c" && i + 1 < argc) {
            commands.push_back(argv[++i]);
        } else if (arg == "--") {
            for (++i; i < argc; ++i) program.push_back(argv[i]);
        } else {
            return Usage();
        }
    }
    const std::string ownDirectory = OwnDirectory();
    if (program.empty()) program.push_back(ownDirectory + "/Quorvex");
    program[0] = Resolve(program[0]);

    signal(SIGPIPE, SIG_IGN);
    auto simulator = std::make_unique<Simulator>();
    simulator->bus = std::make_unique<usbsim::Testbed>();
    for (const Plug &plug : plugs) {
        auto camera = std::make_shared<emu::Camera>(*plug.profile);
        if (!plug.card.empty() && camera->AddObjectsFromDirectory(plug.card) < 0) {
            fprintf(stderr, "quorvex-usb-sim: cannot read the card directory %s\n", plug.card.c_str());
            return 1;
        }
        int port = simulator->bus->PlugCamera(camera, false, plug.endpoints);
        simulator->cameras.push_back(camera);
        simulator->selected = port;
        Reply("port %d: %s (%s) on bus 001 as device %03d", port, plug.profile->name.c_str(),
              plug.profile->model.c_str(), simulator->bus->DeviceNumber(port));
    }
    {
        std::lock_guard lock(mCommandMutex);
        mSimulator = simulator.get();
    }
    for (const std::string &command : commands) RunLine(command);

    // A program built beside this one has the same sanitizer runtime, which
    // must be loaded before the preload library.
    std::string runtime = SanitizerPreload();
    bool ours = program[0].rfind(ownDirectory + "/", 0) == 0;
    struct sigaction forward {};
    forward.sa_handler = ForwardSignal;
    sigaction(SIGTERM, &forward, nullptr);
    sigaction(SIGINT, &forward, nullptr);
    sigaction(SIGHUP, &forward, nullptr);
    pid_t child = Start(program, usbsim::PreloadFor(ours ? runtime : ""));
    if (child < 0) {
        fprintf(stderr, "quorvex-usb-sim: fork failed: %s\n", strerror(errno));
        return 1;
    }
    mChild.store(child);
    Reply("running %s (pid %d)", program[0].c_str(), static_cast<int>(child));
    std::thread(CommandLoop).detach();

    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    {
        std::lock_guard lock(mCommandMutex);
        simulator->finished = true;
        mSimulator = nullptr;
    }
    Reply("program exited with status %d", code);
    simulator.reset();
    return code;
}
