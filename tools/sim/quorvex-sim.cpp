// quorvex-sim: the bridge service with an emulated camera on its USB port.
//
//   quorvex-sim [--camera canon|canon-5d2|canon-650d|canon-450d|canon-basic|nikon|...|generic|none] [--card DIR]
//               [--serial SERIAL] [--ptpip PORT] [LOGMODE]
//
// The same service code as Quorvex, but the USB transport runs on an
// emulated bus with one emulated body plugged in, and there is no wait for
// the router's dnsmasq. It prints the ports it listens on; --ptpip (or
// QUORVEX_PTPIP_PORT) also serves PTP/IP clients on PORT. --serial gives
// the unit its 8-character serial number (control message 0x20): it is
// written to $QUORVEX_ROOT/etc/KorvalentSerial, where the service reads it,
// so it needs QUORVEX_ROOT (a development machine's own /etc is left alone).
// Lines typed on standard input act on the emulated camera, for trying out
// how apps cope:
//
//   unplug | replug          pull the cable / plug it back in
//   busy N                   answer the next N operations Device Busy
//   twice N                  answer the next N operations twice (the copy left
//                            in the pipe in front of the next answer)
//   delay MS [COUNT]         hold the next COUNT answers back MS milliseconds
//   generate NAME SIZE       put a generated object of SIZE bytes on the card
//   count OPCODE             how many times the camera received an operation
//   dial CODE VALUE          the camera changes a property by itself (a number,
//                            or the text of a text property)
//   session                  whether the camera has a session open
//   session close            the camera closes its session by itself
//   help

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "emulator/Bus.h"
#include "emulator/Camera.h"
#include "emulator/Profile.h"
#include "net/PtpIp.h"
#include "net/SocketController.h"
#include "service/AtomicFile.h"
#include "service/Log.h"
#include "service/ServiceEnv.h"
#include "service/Startup.h"
#include "service/Thread.h"

namespace {

struct Simulator {
    emu::Bus bus;
    std::shared_ptr<emu::Camera> camera;
    int port = -1;
    bool plugged = false;
};

Simulator *mSimulator = nullptr;

int Usage() {
    fprintf(stderr,
            "usage: quorvex-sim [--camera PROFILE] [--card DIR] [--serial SERIAL] [--ptpip PORT] [LOGMODE]\n"
            "       SERIAL: 8 characters, written to $QUORVEX_ROOT/etc/KorvalentSerial\n"
            "       profiles:");
    for (const std::string &name : emu::ProfileNames()) fprintf(stderr, " %s", name.c_str());
    fprintf(stderr, " none\n");
    return 2;
}

constexpr size_t kSerialLength = 8;
constexpr const char *kSerialPath = "/etc/KorvalentSerial";

// Writes the unit's serial number where the service reads it. False (with
// the reason on standard error) when there is no root or it can't be written.
bool WriteSerial(const std::string &serial) {
    const char *root = getenv("QUORVEX_ROOT");
    if (root == nullptr || *root == '\0') {
        fprintf(stderr, "quorvex-sim: --serial needs QUORVEX_ROOT (the serial goes to $QUORVEX_ROOT%s)\n",
                kSerialPath);
        return false;
    }
    const std::filesystem::path path = ServiceEnv_Path(kSerialPath);
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    // Replaced whole through a temporary file: a kill while writing never
    // leaves a unit without its serial number or with half of one.
    const std::string line = serial + "\n";
    if (!AtomicFile_Replace(path, path.string() + ".tmp", reinterpret_cast<const uint8_t *>(line.data()),
                            line.size(), 0644)) {
        fprintf(stderr, "quorvex-sim: cannot write %s: %s\n", path.c_str(), strerror(errno));
        return false;
    }
    return true;
}

void Reply(const char *format, ...) __attribute__((format(printf, 1, 2)));
void Reply(const char *format, ...) {
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
    putchar('\n');
    fflush(stdout);
}

void RunCommand(const std::vector<std::string> &words) {
    Simulator &sim = *mSimulator;
    const std::string &command = words[0];
    if (command == "help") {
        Reply("commands: unplug, replug, busy N, twice N, delay MS [COUNT], generate NAME SIZE, count OPCODE, "
              "dial CODE VALUE, session, session close, buffered");
        return;
    }
    if (!sim.camera) {
        Reply("error: no camera (started with --camera none)");
        return;
    }
    if (command == "unplug" && words.size() == 1) {
        if (sim.plugged) sim.bus.Unplug(sim.port);
        sim.plugged = false;
        Reply("unplugged");
    } else if (command == "replug" && words.size() == 1) {
        if (sim.plugged) sim.bus.Unplug(sim.port);
        sim.bus.Replug(sim.port);
        sim.plugged = true;
        Reply("plugged");
    } else if (command == "busy" && words.size() == 2) {
        int times = atoi(words[1].c_str());
        sim.camera->AnswerBusy(times);
        Reply("busy %d", times);
    } else if (command == "twice" && words.size() == 2) {
        int times = atoi(words[1].c_str());
        sim.camera->AnswerTwice(times);
        Reply("twice %d", times);
    } else if (command == "delay" && (words.size() == 2 || words.size() == 3)) {
        long milliseconds = atol(words[1].c_str());
        int count = words.size() == 3 ? atoi(words[2].c_str()) : 1;
        sim.camera->DelayAnswers(std::chrono::milliseconds(milliseconds), count);
        Reply("delay %ld %d", milliseconds, count);
    } else if (command == "generate" && words.size() == 3) {
        uint64_t size = strtoull(words[2].c_str(), nullptr, 10);
        uint32_t handle = sim.camera->AddGeneratedObject(words[1], size);
        Reply("object %u", handle);
    } else if (command == "count" && words.size() == 2) {
        unsigned long code = strtoul(words[1].c_str(), nullptr, 0);
        int count = 0;
        for (const emu::Request &request : sim.camera->Requests())
            if (request.code == code) ++count;
        Reply("count 0x%04lX %d", code, count);
    } else if (command == "dial" && words.size() == 3) {
        unsigned long code = strtoul(words[1].c_str(), nullptr, 0);
        emu::PropertyValue value{strtoll(words[2].c_str(), nullptr, 0), words[2]};
        if (code <= 0xFFFF && sim.camera->Dial(static_cast<uint16_t>(code), value))
            Reply("dial 0x%04lX %s", code, words[2].c_str());
        else
            Reply("error: no property 0x%04lX or value %s not allowed", code, words[2].c_str());
    } else if (command == "buffered" && words.size() == 1) {
        // What the camera's endpoints hold: answers not yet read, and the
        // bytes of a container from the host not yet whole.
        Reply("buffered %zu", sim.bus.BufferedBytes());
    } else if (command == "session" && words.size() == 1) {
        Reply("session %s", sim.camera->SessionOpen() ? "open" : "closed");
    } else if (command == "session" && words.size() == 2 && words[1] == "close") {
        sim.camera->LoseSession();
        Reply("session closed by the camera");
    } else {
        Reply("error: unknown command (try help)");
    }
}

// Reads commands from standard input until it closes.
void *CommandLoop(void *) {
    char line[256];
    while (fgets(line, sizeof line, stdin) != nullptr) {
        std::vector<std::string> words;
        for (char *word = strtok(line, " \t\r\n"); word != nullptr; word = strtok(nullptr, " \t\r\n"))
            words.emplace_back(word);
        if (!words.empty()) RunCommand(words);
    }
    return nullptr;
}

}  // namespace

int main(int argc, char **argv) {
    std::string profileName = "canon";
    std::string card;
    std::string serial;
    long ptpipPort = 0;
    const char *logMode = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--camera") == 0 && i + 1 < argc) {
            profileName = argv[++i];
        } else if (strcmp(argv[i], "--card") == 0 && i + 1 < argc) {
            card = argv[++i];
        } else if (strcmp(argv[i], "--serial") == 0 && i + 1 < argc && strlen(argv[i + 1]) == kSerialLength) {
            serial = argv[++i];
        } else if (strcmp(argv[i], "--ptpip") == 0 && i + 1 < argc) {
            char *end = nullptr;
            ptpipPort = strtol(argv[++i], &end, 10);
            if (*end != '\0' || ptpipPort < 1 || ptpipPort > 65535) return Usage();
        } else if (argv[i][0] != '-' && logMode == nullptr) {
            logMode = argv[i];
        } else {
            return Usage();
        }
    }
    const emu::Profile *profile = nullptr;
    if (profileName != "none" && (profile = emu::FindProfile(profileName)) == nullptr) return Usage();

    ServiceEnv_Load();
    if (!serial.empty() && !WriteSerial(serial)) return 2;
    static Simulator simulator;
    mSimulator = &simulator;
    simulator.bus.Install();
    if (profile != nullptr) {
        simulator.camera = std::make_shared<emu::Camera>(*profile);
        if (!card.empty() && simulator.camera->AddObjectsFromDirectory(card) < 0) {
            fprintf(stderr, "quorvex-sim: cannot read the card directory %s\n", card.c_str());
            return 1;
        }
        simulator.port = simulator.bus.PlugCamera(simulator.camera);
        simulator.plugged = true;
    }

    char program[] = "quorvex-sim";
    std::vector<char *> logArgs = {program};
    if (logMode != nullptr) logArgs.push_back(const_cast<char *>(logMode));
    Startup_OpenLog(static_cast<int>(logArgs.size()), logArgs.data());

    printf("emulated camera: %s\n", profile != nullptr ? profile->model.c_str() : "none");
    printf("master port %d, viewer port %d\n", ServiceEnv_MasterPort(), ServiceEnv_ViewerPort());
    fflush(stdout);
    if (StartUsbLoop() != 0) return -1;
    if (Startup_StartViewerListener() != 0) LOG_WARNING("running without viewer clients");
    if (ptpipPort == 0) ptpipPort = ServiceEnv_PtpIpPort();
    if (ptpipPort != 0) {
        if (PtpIp_Start(static_cast<int>(ptpipPort)) != 0) return -1;
        printf("PTP/IP port %ld\n", ptpipPort);
        fflush(stdout);
    }
    Thread_StartDetached(CommandLoop, nullptr);
    SocketController_SocketLoop();
    return 0;
}
