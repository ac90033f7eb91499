// The bridge measured against the physical floor. The production Quorvex
// binary and quorvex-baseline (the camera read through libusb and written to
// a socket, nothing else) each run on an emulated USB bus of their own
// (quorvex-usb-sim) with the same emulated camera and the same objects; the
// figures are taken in the same run, alternating bridge and baseline (A B A
// B), and reported as the median of the pairs' ratios with their spread.
//
//   bridge_bench [--pairs N] [--quick]
//
// Prints one table and asserts nothing. QUORVEX_BIN_DIR names the directory
// of the built programs.

#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ProcessMemory.h"
#include "support/TestSupport.h"
#include "transport/ByteOrder.h"
#include "transport/Usb.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kSmallObject = 1024;
constexpr uint64_t kObjectSizes[] = {12000000, 100000000, 200000000};
constexpr uint16_t kOpGetDeviceInfo = 0x1001;
constexpr uint16_t kOpGetNumObjects = 0x1006;
constexpr uint16_t kOpGetObject = 0x1009;
// How long the camera holds its answer to the keep-alive in the keep-alive
// figure, so that a request can be made to arrive while it runs.
constexpr int kHeldKeepAliveMs = 200;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// --- Processes ---------------------------------------------------------------

// CPU time (user + system) of every thread of pid, in seconds, to the
// nanosecond (the scheduler's own account).
double CpuSeconds(pid_t pid) {
    double total = 0;
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR *tasks = opendir(dir.c_str());
    if (tasks == nullptr) return -1;
    while (const dirent *entry = readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream stat(dir + "/" + entry->d_name + "/schedstat");
        unsigned long long ns = 0;
        if (stat >> ns) total += static_cast<double>(ns) / 1e9;
    }
    closedir(tasks);
    return total;
}

using bench::ResetPeak;
using bench::StatusKiB;

std::string PathWithPidof(const qtest::TempDir &bin) {
    const char *path = getenv("PATH");
    return bin.path() + ":" + (path != nullptr ? path : "/usr/bin:/bin");
}

// The card every camera gets: objects of the sizes above, named so that
// their handles (in name order) are 1, 2, ...; and cards of one object each
// for gphoto2, which takes the first file of the card. They are JPEG files
// (a JPEG start and end around the pattern): gphoto2 --get-file passes over
// objects of an undefined format without a word and exits 0, so a card of
// .bin files made it time nothing.
struct Cards {
    qtest::TempDir all, big, small;
    Cards() {
        WriteObject(all.file("a-small.jpg"), kSmallObject);
        for (size_t i = 0; i < std::size(kObjectSizes); ++i)
            WriteObject(all.file(std::string(1, static_cast<char>('b' + i)) + "-object.jpg"), kObjectSizes[i]);
        link(all.file("a-small.jpg").c_str(), small.file("a-small.jpg").c_str());
        link(all.file("c-object.jpg").c_str(), big.file("c-object.jpg").c_str());
    }
    static void WriteObject(const std::string &path, uint64_t size) {
        FILE *file = fopen(path.c_str(), "wb");
        std::vector<uint8_t> block(1 << 20);
        for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 7 + (i >> 11));
        const uint8_t start[] = {0xFF, 0xD8, 0xFF, 0xE0}, end[] = {0xFF, 0xD9};
        if (file != nullptr && size >= sizeof start + sizeof end) {
            fwrite(start, 1, sizeof start, file);
            size -= sizeof start + sizeof end;
        }
        for (uint64_t left = size; file != nullptr && left > 0;) {
            size_t part = static_cast<size_t>(std::min<uint64_t>(left, block.size()));
            fwrite(block.data(), 1, part, file);
            left -= part;
        }
        if (file != nullptr && ftell(file) >= 4) fwrite(end, 1, sizeof end, file);
        if (file != nullptr) fclose(file);
    }
};

// Whether the file at path holds exactly the card object at cardPath: a
// figure whose output is not the object timed nothing.
bool SameBytes(const std::string &path, const std::string &cardPath) {
    FILE *a = fopen(path.c_str(), "rb"), *b = fopen(cardPath.c_str(), "rb");
    bool same = a != nullptr && b != nullptr;
    std::vector<uint8_t> x(1 << 20), y(1 << 20);
    while (same) {
        size_t n = fread(x.data(), 1, x.size(), a), m = fread(y.data(), 1, y.size(), b);
        same = n == m && memcmp(x.data(), y.data(), n) == 0;
        if (n == 0 || !same) break;
    }
    if (a != nullptr) fclose(a);
    if (b != nullptr) fclose(b);
    return same;
}
Cards *mCards = nullptr;

std::vector<std::string> CameraArgs() { return {"--camera", "generic", "--card", mCards->all.path()}; }

constexpr uint32_t kSmallHandle = 1;
uint32_t HandleOf(uint64_t size) {
    for (size_t i = 0; i < std::size(kObjectSizes); ++i)
        if (kObjectSizes[i] == size) return static_cast<uint32_t>(i + 2);
    return 0;
}

// --- The bridge, as its master -------------------------------------------------

struct Bridge {
    qtest::TempDir root, bin;
    int port = qtest::FreePort();
    std::unique_ptr<qtest::ChildProcess> runner;
    pid_t pid = -1;
    int master = -1;
    uint32_t transactionId = 1;
    std::vector<uint8_t> scratch = std::vector<uint8_t>(1 << 20);

    bool Start() {
        qtest::InstallPidofStandIn(bin.path());
        qtest::WriteFile(bin.file("pidof.out"), "1\n");
        runner = std::make_unique<qtest::ChildProcess>(
            qtest::BinaryPath("quorvex-usb-sim"), CameraArgs(),
            std::map<std::string, std::string>{{"PATH", PathWithPidof(bin)},
                                               {"QUORVEX_ROOT", root.path()},
                                               {"QUORVEX_MASTER_PORT", std::to_string(port)},
                                               {"QUORVEX_VIEWER_PORT", std::to_string(qtest::FreePort())}},
            root.file("output"));
        if (!runner->WaitForOutput("session open", 20s)) return false;
        pid = qtest::FindDescendant(runner->pid(), "Quorvex");
        return pid > 0 && Connect();
    }

    bool Connect() {
        if (master >= 0) close(master);
        master = qtest::ConnectLoopbackWithin(port, 10s);
        // The bridge's reader thread starts with the connection.
        std::this_thread::sleep_for(50ms);
        return master >= 0;
    }

    bool ReadExactly(uint8_t *into, size_t length) {
        while (length > 0) {
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, 30000) <= 0) return false;
            ssize_t n = recv(master, into, length, 0);
            if (n <= 0) return false;
            into += n;
            length -= static_cast<size_t>(n);
        }
        return true;
    }

    // One network message, its payload dropped after the first bytes. The
    // type, or -1.
    int ReadMessage(uint8_t *start, size_t startSize, uint32_t *payloadLength) {
        uint8_t header[5];
        if (!ReadExactly(header, 5)) return -1;
        uint32_t length = bytes_to_uint32(header);
        if (length < 5) return -1;
        *payloadLength = length - 5;
        size_t keep = std::min<size_t>(startSize, *payloadLength);
        if (!ReadExactly(start, keep)) return -1;
        for (size_t left = *payloadLength - keep; left > 0;) {
            size_t part = std::min(left, scratch.size());
            if (!ReadExactly(scratch.data(), part)) return -1;
            left -= part;
        }
        return header[4];
    }

    bool Send(const qtest::Bytes &message) { return qtest::WriteAll(master, message); }

    // A PTP request through the bridge, its answer read and dropped up to
    // the response. The bytes of the answer, or -1.
    int64_t Exchange(uint16_t code, const std::vector<uint32_t> &params) {
        if (!Send(qtest::Message(0x0A, qtest::PtpCommand(code, transactionId++, params)))) return -1;
        int64_t total = 0;
        for (;;) {
            uint8_t start[12];
            uint32_t length = 0;
            int type = ReadMessage(start, sizeof start, &length);
            if (type < 0) return -1;
            if (type != 0x0A && type != 0x0B) continue;
            total += length;
            if (type == 0x0A && length >= 12 && bytes_to_uint16(start + 4) == 3) return total;
        }
    }

    void Command(const std::string &line) { runner->WriteInput(line); }
};

// --- The baseline --------------------------------------------------------------

struct Baseline {
    explicit Baseline(uint32_t transferSize) : transfer(transferSize) {}
    uint32_t transfer;
    qtest::TempDir root;
    std::unique_ptr<qtest::ChildProcess> runner;
    pid_t pid = -1;
    int control = -1;
    FILE *lines = nullptr;
    int sinkListener = -1;
    std::thread sink;

    bool Start() {
        int listener = Listen();
        if (listener < 0) return false;
        std::vector<std::string> args = CameraArgs();
        args.insert(args.end(), {"--", qtest::BinaryPath("quorvex-baseline"), std::to_string(transfer),
                                 std::to_string(LocalPort(listener))});
        runner = std::make_unique<qtest::ChildProcess>(qtest::BinaryPath("quorvex-usb-sim"), args,
                                                       std::map<std::string, std::string>{},
                                                       root.file("output"));
        pollfd p{listener, POLLIN, 0};
        if (poll(&p, 1, 20000) <= 0) return false;
        control = accept(listener, nullptr, nullptr);
        close(listener);
        if (control < 0) return false;
        lines = fdopen(dup(control), "r");
        if (Answer() != "ready") return false;
        pid = qtest::FindDescendant(runner->pid(), "quorvex-baselin");
        sinkListener = Listen();
        sink = std::thread([this] {
            int fd = accept(sinkListener, nullptr, nullptr);
            std::vector<uint8_t> buffer(1 << 20);
            while (fd >= 0 && recv(fd, buffer.data(), buffer.size(), 0) > 0) {
            }
            if (fd >= 0) close(fd);
        });
        return pid > 0 && Ask("connect " + std::to_string(LocalPort(sinkListener))) == "connected";
    }

    ~Baseline() {
        if (control >= 0) {
            Ask("quit");
            close(control);
        }
        if (lines != nullptr) fclose(lines);
        if (sinkListener >= 0) shutdown(sinkListener, SHUT_RDWR);
        if (sink.joinable()) sink.join();
        if (sinkListener >= 0) close(sinkListener);
    }

    static int Listen() {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || listen(fd, 1) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }

    static int LocalPort(int fd) {
        sockaddr_in address{};
        socklen_t size = sizeof address;
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size);
        return ntohs(address.sin_port);
    }

    std::string Answer() {
        char line[4096];
        if (lines == nullptr || fgets(line, sizeof line, lines) == nullptr) return "";
        std::string text = line;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        return text;
    }

    std::string Ask(const std::string &command) {
        std::string line = command + "\n";
        if (!qtest::WriteAll(control, reinterpret_cast<const uint8_t *>(line.data()), line.size())) return "";
        return Answer();
    }

    // Round trips of one command straight to the camera, in seconds.
    std::vector<double> RoundTrips(uint16_t code, uint32_t param, int count) {
        std::istringstream answer(Ask("rtt " + std::to_string(code) + " " + std::to_string(param) + " " +
                                      std::to_string(count)));
        std::string word;
        answer >> word;
        std::vector<double> out;
        for (long long us; answer >> us;)
            if (us >= 0) out.push_back(static_cast<double>(us) / 1e6);
        return out;
    }
};

// --- Figures -------------------------------------------------------------------

// The median of the runs that counted (a failed run is NAN).
double Median(std::vector<double> values) {
    values.erase(std::remove_if(values.begin(), values.end(), [](double v) { return std::isnan(v); }), values.end());
    if (values.empty()) return NAN;
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Row {
    std::string figure, bridge, baseline, ratio, spread, goal;
};
std::vector<Row> mRows;

std::string Format(const char *format, double value) {
    if (std::isnan(value)) return "n/a";
    char text[64];
    snprintf(text, sizeof text, format, value);
    return text;
}

// A figure taken as pairs: bridge and baseline values, their ratios.
void AddPairs(const std::string &figure, const char *unitFormat, const std::vector<double> &bridge,
              const std::vector<double> &baseline, const std::string &goal) {
    std::vector<double> ratios;
    for (size_t i = 0; i < bridge.size() && i < baseline.size(); ++i)
        if (baseline[i] > 0 && !std::isnan(bridge[i])) ratios.push_back(bridge[i] / baseline[i]);
    std::string spread = "n/a";
    if (!ratios.empty()) {
        auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
        spread = Format("%.3f", *low) + " - " + Format("%.3f", *high) + " (" + std::to_string(ratios.size()) + " pairs)";
    }
    mRows.push_back({figure, Format(unitFormat, Median(bridge)), Format(unitFormat, Median(baseline)),
                     Format("%.3f x", Median(ratios)), spread, goal});
}

void PrintTable() {
    const char *headings[] = {"Figure", "Bridge", "Baseline", "Ratio (median)", "Spread", "Goal"};
    size_t widths[6];
    for (int c = 0; c < 6; ++c) widths[c] = strlen(headings[c]);
    auto cells = [](const Row &r) { return std::vector<const std::string *>{&r.figure, &r.bridge, &r.baseline, &r.ratio, &r.spread, &r.goal}; };
    for (const Row &row : mRows) {
        auto c = cells(row);
        for (int i = 0; i < 6; ++i) widths[i] = std::max(widths[i], c[static_cast<size_t>(i)]->size());
    }
    auto line = [&](const std::vector<std::string> &values) {
        printf("|");
        for (int i = 0; i < 6; ++i) printf(" %-*s |", static_cast<int>(widths[i]), values[static_cast<size_t>(i)].c_str());
        printf("\n");
    };
    line({headings[0], headings[1], headings[2], headings[3], headings[4], headings[5]});
    printf("|");
    for (int i = 0; i < 6; ++i) printf("%s|", std::string(widths[i] + 2, '-').c_str());
    printf("\n");
    for (const Row &row : mRows) line({row.figure, row.bridge, row.baseline, row.ratio, row.spread, row.goal});
}

void Note(const char *format, ...) __attribute__((format(printf, 1, 2)));
void Note(const char *format, ...) {
    va_list args;
    va_start(args, format);
    fprintf(stderr, "bridge_bench: ");
    vfprintf(stderr, format, args);
    fprintf(stderr, "\n");
    va_end(args);
}

// --- 2. CPU per relayed megabyte ------------------------------------------------

void MeasureCpu(Bridge &bridge, Baseline &baseline, int pairs) {
    const uint64_t size = 100000000;
    const double megabytes = static_cast<double>(size) / 1e6;
    std::vector<double> a, b;
    for (int i = 0; i < pairs; ++i) {
        auto bridgeRun = [&] {
            double before = CpuSeconds(bridge.pid);
            if (bridge.Exchange(kOpGetObject, {HandleOf(size)}) < static_cast<int64_t>(size))
                Note("bridge transfer failed");
            a.push_back((CpuSeconds(bridge.pid) - before) / megabytes * 1e3);
        };
        auto baselineRun = [&] {
            double before = CpuSeconds(baseline.pid);
            std::string done = baseline.Ask("get " + std::to_string(HandleOf(size)));
            if (done.rfind("done", 0) != 0) Note("baseline transfer failed: %s", done.c_str());
            b.push_back((CpuSeconds(baseline.pid) - before) / megabytes * 1e3);
        };
        // A B, then B A: a drift of the machine's load weighs on both alike.
        if (i % 2 == 0) {
            bridgeRun();
            baselineRun();
        } else {
            baselineRun();
            bridgeRun();
        }
    }
    AddPairs("CPU per relayed MB (100 MB object)", "%.2f ms", a, b, "<= 1.15 x");
}

// --- 3. Memory while relaying ---------------------------------------------------

// A capture program of one PTP step (GetObject of handle), type 0x42.
qtest::Bytes CaptureGetObject(uint32_t handle) {
    qtest::Bytes command = qtest::PtpCommand(kOpGetObject, 0, {handle});
    qtest::Bytes program(11 + 5 + command.size());
    uint32_to_bytes(static_cast<uint32_t>(program.size()), program.data());
    program[4] = 0x42;
    uint32_to_bytes(static_cast<uint32_t>(5 + command.size()), program.data() + 11);
    program[15] = 0x0A;
    std::copy(command.begin(), command.end(), program.begin() + 16);
    return program;
}

// Waits for the out-of-band message that ends a capture program; its
// status byte, or -1.
int WaitForProgramEnd(Bridge &bridge) {
    for (;;) {
        uint8_t start[6];
        uint32_t length = 0;
        int type = bridge.ReadMessage(start, sizeof start, &length);
        if (type < 0) return -1;
        if (type == 0xFC && length >= 6) return start[5];
    }
}

void MeasureMemory(Bridge &bridge, long idleKiB) {
    for (uint64_t size : kObjectSizes) {
        ResetPeak(bridge.pid);
        bridge.Exchange(kOpGetObject, {HandleOf(size)});
        long peak = StatusKiB(bridge.pid, "VmHWM:");
        mRows.push_back({"peak RSS relaying " + std::to_string(size / 1000000) + " MB, over idle",
                         std::to_string(peak - idleKiB) + " KiB", "-", "-",
                         "idle " + std::to_string(idleKiB) + " KiB", "<= 1024 KiB"});
    }
    ResetPeak(bridge.pid);
    bridge.Send(qtest::Message(0x0D, CaptureGetObject(HandleOf(kObjectSizes[0]))));
    int status = WaitForProgramEnd(bridge);
    long peak = StatusKiB(bridge.pid, "VmHWM:");
    mRows.push_back({"peak RSS, capture-program step reading 12 MB, over idle", std::to_string(peak - idleKiB) + " KiB",
                     "-", "-", "program status " + std::to_string(status), "<= 1024 KiB"});
}

// --- 4. Throughput ------------------------------------------------------------

// Seconds a program takes from start to exit, or NAN.
double TimeProgram(const std::string &program, const std::vector<std::string> &args, const std::string &output,
                   const std::map<std::string, std::string> &env = {}) {
    auto start = Clock::now();
    qtest::ChildProcess child(program, args, env, output);
    int status = child.WaitForExit(120s);
    if (status != 0) {
        Note("%s exited with %d", program.c_str(), status);
        return NAN;
    }
    return Seconds(Clock::now() - start);
}

// gphoto2 reading the one object of a fresh emulated camera's card to a
// file; seconds from start to exit, NAN unless the file is the object.
double TimeGphoto2(const qtest::TempDir &scratch, const qtest::TempDir &card, const std::string &object) {
    std::string file = scratch.file("gphoto2.out");
    unlink(file.c_str());
    double seconds = TimeProgram(qtest::BinaryPath("quorvex-usb-sim"),
                                 {"--camera", "generic", "--card", card.path(), "--", "gphoto2", "--get-file", "1",
                                  "--filename", file},
                                 scratch.file("gphoto2.log"), {{"HOME", scratch.path()}, {"LC_ALL", "C"}});
    if (!SameBytes(file, card.file(object))) {
        Note("gphoto2 did not write %s whole; its run is not counted", object.c_str());
        return NAN;
    }
    return seconds;
}

void MeasureThroughput(Bridge &bridge, Baseline &baseline, Baseline &wholePieces, int pairs) {
    const uint64_t size = 100000000;
    const double megabytes = static_cast<double>(size) / 1e6;
    qtest::TempDir scratch;
    std::vector<double> a, b, g, w;
    for (int i = 0; i < pairs; ++i) {
        // quorvex-cli's start-up and connection are taken out as gphoto2's
        // are, by timing the same run for the 1 KB object.
        auto cli = [&](uint32_t handle, const std::string &object) {
            const std::string file = scratch.file("cli.out");
            unlink(file.c_str());
            double seconds = TimeProgram(qtest::BinaryPath("quorvex-cli"),
                                         {"--port", std::to_string(bridge.port), "get-object", std::to_string(handle),
                                          file},
                                         scratch.file("cli.log"));
            if (SameBytes(file, mCards->all.file(object))) return seconds;
            Note("quorvex-cli did not write %s whole; its run is not counted", object.c_str());
            return static_cast<double>(NAN);
        };
        auto bridgeRun = [&] {
            double whole = cli(HandleOf(size), "c-object.jpg"), startup = cli(kSmallHandle, "a-small.jpg");
            a.push_back(megabytes / (whole - startup));
        };
        auto baselineRun = [&] {
            auto start = Clock::now();
            const std::string done = baseline.Ask("get " + std::to_string(HandleOf(size)));
            // "done BYTES MICROSECONDS RESPONSE": the whole object, then OK.
            unsigned long long bytes = 0;
            int response = 0;
            const bool whole = sscanf(done.c_str(), "done %llu %*d %d", &bytes, &response) == 2 &&
                               bytes >= size && response == 0x2001;
            if (!whole) Note("baseline transfer incomplete: %s", done.c_str());
            b.push_back(whole ? megabytes / Seconds(Clock::now() - start) : NAN);
        };
        if (i % 2 == 0) {
            bridgeRun();
            baselineRun();
        } else {
            baselineRun();
            bridgeRun();
        }
        auto start = Clock::now();
        const std::string done = wholePieces.Ask("get " + std::to_string(HandleOf(size)));
        unsigned long long bytes = 0;
        w.push_back(sscanf(done.c_str(), "done %llu", &bytes) == 1 && bytes >= size
                        ? megabytes / Seconds(Clock::now() - start)
                        : NAN);
        // gphoto2's start-up (its own bus scan and session) is taken out by
        // timing the same run with a 1 KB object.
        double whole = TimeGphoto2(scratch, mCards->big, "c-object.jpg"),
               startup = TimeGphoto2(scratch, mCards->small, "a-small.jpg");
        g.push_back(megabytes / (whole - startup));
    }
    bridge.Connect();  // quorvex-cli took the master connection over
    AddPairs("throughput, 100 MB GetObject (quorvex-cli)", "%.1f MB/s", a, b, ">= 0.95 x");
    AddPairs("throughput, bridge vs baseline in 5,120,000-byte transfers", "%.1f MB/s", a, w, "(figure)");
    AddPairs("throughput, bridge vs gphoto2 direct", "%.1f MB/s", a, g, "(figure)");
}

// --- 5. Latency of small requests -------------------------------------------------

std::vector<double> BridgeRoundTrips(Bridge &bridge, uint16_t code, const std::vector<uint32_t> &params, int count) {
    std::vector<double> out;
    for (int i = 0; i < count; ++i) {
        auto start = Clock::now();
        if (bridge.Exchange(code, params) > 0) out.push_back(Seconds(Clock::now() - start));
    }
    return out;
}

void MeasureLatency(Bridge &bridge, Baseline &baseline, int pairs) {
    constexpr int kRounds = 20;
    std::vector<double> infoA, infoB, smallA, smallB;
    for (int i = 0; i < pairs; ++i) {
        infoA.push_back(Median(BridgeRoundTrips(bridge, kOpGetDeviceInfo, {}, kRounds)) * 1e3);
        infoB.push_back(Median(baseline.RoundTrips(kOpGetDeviceInfo, 0, kRounds)) * 1e3);
        smallA.push_back(Median(BridgeRoundTrips(bridge, kOpGetObject, {kSmallHandle}, kRounds)) * 1e3);
        smallB.push_back(Median(baseline.RoundTrips(kOpGetObject, kSmallHandle, kRounds)) * 1e3);
    }
    AddPairs("round trip, GetDeviceInfo (bridge vs direct)", "%.2f ms", infoA, infoB, "(figure)");
    AddPairs("round trip, 1 KB GetObject (bridge vs direct)", "%.2f ms", smallA, smallB, "(figure)");
}

// How many GetNumObjects (the generic body's keep-alive) the camera has
// received, asked of the runner; -1 when it does not answer.
int KeepAliveCount(Bridge &bridge) {
    const std::string prefix = "usbsim: count 0x1006 ";
    size_t before = bridge.runner->output().size();
    bridge.Command("count 0x1006");
    for (auto until = Clock::now() + 2s; Clock::now() < until; std::this_thread::sleep_for(1ms)) {
        std::string output = bridge.runner->output();
        size_t at = output.find(prefix, before);
        if (at != std::string::npos && output.find('\n', at) != std::string::npos)
            return atoi(output.c_str() + at + prefix.size());
    }
    return -1;
}

// The camera holds its next answer ms milliseconds; true once the runner
// has taken the command.
bool HoldNextAnswer(qtest::ChildProcess &runner, int ms) {
    const std::string command = "delay " + std::to_string(ms) + " 1";
    size_t before = runner.output().size();
    runner.WriteInput(command);
    return qtest::WaitUntil([&] { return runner.output().find("usbsim: " + command, before) != std::string::npos; },
                            2s);
}

// A request that arrives while a keep-alive runs. The camera holds its
// answer to the keep-alive kHeldKeepAliveMs, so that the request can be
// seen to arrive during it. The bridge's figure is the request's round trip
// less its usual one; the baseline's is one keep-alive transaction
// (GetNumObjects) with the same hold, sent straight to its camera.
void MeasureKeepAlive(Bridge &bridge, Baseline &baseline, int pairs, double usualSeconds) {
    std::vector<double> extra, transaction;
    for (int i = 0; i < pairs; ++i) {
        int count = KeepAliveCount(bridge);
        HoldNextAnswer(*bridge.runner, kHeldKeepAliveMs);
        // The supervisor sends the keep-alive after a quiet 5-second period.
        bool seen = false;
        for (auto until = Clock::now() + 12s; Clock::now() < until && !seen;)
            seen = KeepAliveCount(bridge) > count;
        if (!seen) {
            Note("no keep-alive within 12 s");
            continue;
        }
        auto start = Clock::now();
        if (bridge.Exchange(kOpGetDeviceInfo, {}) <= 0) continue;
        extra.push_back((Seconds(Clock::now() - start) - usualSeconds) * 1e3);
        HoldNextAnswer(*baseline.runner, kHeldKeepAliveMs);
        transaction.push_back(Median(baseline.RoundTrips(kOpGetNumObjects, 0xFFFFFFFFu, 1)) * 1e3);
    }
    AddPairs("delay of a request arriving during a keep-alive (held " + std::to_string(kHeldKeepAliveMs) + " ms)",
             "%.1f ms", extra, transaction, "<= 1 keep-alive (1.0 x)");
}

// --- 6. Capture-program timing ----------------------------------------------------

// When the next bytes waiting on fd arrived, in seconds (the kernel's
// receive timestamp; the time of this call when there is none). Waits for
// them at most 30 s.
double NextArrival(int fd) {
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, 30000);
    uint8_t byte;
    iovec part{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    if (recvmsg(fd, &message, MSG_PEEK | MSG_DONTWAIT) > 0)
        for (cmsghdr *c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                timespec at;
                memcpy(&at, CMSG_DATA(c), sizeof at);
                return static_cast<double>(at.tv_sec) + static_cast<double>(at.tv_nsec) / 1e9;
            }
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

void MeasureCaptureTiming(Bridge &bridge, int passes) {
    const float sleeps[] = {0.1f, 1.0f, 5.0f};
    // Feedback 0, sleep 0.1, feedback 1, sleep 1, feedback 2, sleep 5, feedback 3.
    qtest::Bytes program(11);
    program[4] = 0x43;
    uint16_to_bytes(static_cast<uint16_t>(passes - 1), program.data() + 5);
    auto feedback = [&](uint8_t marker) {
        const uint8_t step[] = {10, 0, 0, 0, 7, 5, 0, 0, 0, marker};
        program.insert(program.end(), std::begin(step), std::end(step));
    };
    for (int i = 0; i < 3; ++i) {
        feedback(static_cast<uint8_t>(i));
        uint8_t step[9] = {9, 0, 0, 0, 14};
        uint32_t bits;
        memcpy(&bits, &sleeps[i], sizeof bits);
        uint32_to_bytes(bits, step + 5);
        program.insert(program.end(), std::begin(step), std::end(step));
    }
    feedback(3);
    uint32_to_bytes(static_cast<uint32_t>(program.size()), program.data());
    bridge.Send(qtest::Message(0x0D, program));

    std::vector<double> errors[3];
    double last[4] = {};
    // Arrival times are the kernel's receive timestamps, so that the
    // benchmark's own scheduling does not blur them.
    int on = 1;
    setsockopt(bridge.master, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    // The program's last feedback may come after its out-of-band message.
    bool ended = false;
    for (int seen = 0; seen < passes * 4;) {
        const double arrived = NextArrival(bridge.master);
        uint8_t start[5];
        uint32_t length = 0;
        int type = bridge.ReadMessage(start, sizeof start, &length);
        if (type < 0) break;
        if (type == 0xFC) ended = true;
        if (type != 0xF7 || length < 5 || start[4] > 3) continue;
        int marker = start[4];
        last[marker] = arrived;
        if (marker > 0) errors[marker - 1].push_back(arrived - last[marker - 1] - sleeps[marker - 1]);
        ++seen;
    }
    on = 0;
    setsockopt(bridge.master, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    if (!ended) WaitForProgramEnd(bridge);
    for (int i = 0; i < 3; ++i) {
        const std::vector<double> &e = errors[i];
        if (e.empty()) continue;
        double mean = 0, worst = 0, earliest = e[0];
        for (double v : e) {
            mean += v / static_cast<double>(e.size());
            worst = std::max(worst, std::fabs(v));
            earliest = std::min(earliest, v);
        }
        mRows.push_back({"capture-program sleep " + Format("%.1f", sleeps[i]) + " s: mean / worst error",
                         Format("%+.2f ms", mean * 1e3) + " / " + Format("%.2f ms", worst * 1e3), "-", "-",
                         "earliest " + Format("%+.2f ms", earliest * 1e3) + " (" + std::to_string(e.size()) +
                             " sleeps)",
                         "within 5 ms, never early"});
    }
}

std::string CpuModel() {
    std::ifstream cpuinfo("/proc/cpuinfo");
    for (std::string line; std::getline(cpuinfo, line);)
        if (line.rfind("model name", 0) == 0 && line.find(':') != std::string::npos)
            return line.substr(line.find(':') + 2);
    return "unknown processor";
}

}  // namespace

int main(int argc, char **argv) {
    int pairs = 5;
    bool quick = false;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--pairs") == 0 && i + 1 < argc)
            pairs = std::max(1, atoi(argv[++i]));
        else if (strcmp(argv[i], "--quick") == 0)
            quick = true;
        else {
            fprintf(stderr, "usage: bridge_bench [--pairs N] [--quick]\n");
            return 2;
        }
    }
    signal(SIGPIPE, SIG_IGN);
    auto started = Clock::now();
    Cards cards;
    mCards = &cards;

    Bridge bridge;
    Baseline baseline(kUsbStreamTransfer);
    // What the transfer size costs on this bus: the same floor read in
    // transfers of a whole piece.
    Baseline wholePieces(kUsbMaxContainerPiece);
    if (!bridge.Start()) {
        fprintf(stderr, "bridge_bench: the bridge did not come up on the emulated bus\n");
        return 1;
    }
    if (!baseline.Start() || !wholePieces.Start()) {
        fprintf(stderr, "bridge_bench: the baseline did not come up on the emulated bus\n");
        return 1;
    }
    std::this_thread::sleep_for(200ms);
    const long idleKiB = StatusKiB(bridge.pid, "VmHWM:");

    Note("memory");
    MeasureMemory(bridge, idleKiB);
    Note("CPU");
    MeasureCpu(bridge, baseline, pairs);
    Note("latency");
    MeasureLatency(bridge, baseline, pairs);
    const double usual = Median(BridgeRoundTrips(bridge, kOpGetDeviceInfo, {}, 20));
    Note("keep-alive");
    MeasureKeepAlive(bridge, baseline, quick ? 1 : pairs, usual);
    Note("capture-program timing");
    MeasureCaptureTiming(bridge, quick ? 1 : pairs);
    Note("throughput");
    MeasureThroughput(bridge, baseline, wholePieces, std::max(pairs, 9));

    printf("Machine: %s, %u cores. Streaming transfers of %u bytes; %d pairs per ratio (%d for throughput); "
           "%.0f s in all.\n\n",
           CpuModel().c_str(), std::thread::hardware_concurrency(), kUsbStreamTransfer, pairs, std::max(pairs, 9),
           Seconds(Clock::now() - started));
    PrintTable();
    return 0;
}
