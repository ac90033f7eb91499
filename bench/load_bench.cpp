// The service under load from many apps at once, measured on the production
// Quorvex on the emulated USB bus (quorvex-usb-sim): the master's relay-now
// download beside viewers that read slowly or not at all, a viewer's small
// request meanwhile, the bridge's resident memory while peers send large
// messages, and the kernel's send queues towards slow viewers. Every figure
// is set against the same case alone (no viewers, no load), as a ratio or a
// difference. Each case runs on a fresh service; a case that does not end
// within its bound is reported as "> bound".
//
//   load_bench [--quick]
//
// Prints one table and asserts nothing. QUORVEX_BIN_DIR names the
// directory of the built programs.

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ProcessMemory.h"
#include "support/TestSupport.h"
#include "transport/ByteOrder.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using qtest::Bytes;

constexpr uint16_t kOpGetDeviceInfo = 0x1001;
constexpr uint16_t kOpGetObject = 0x1009;
constexpr uint16_t kOpSendObject = 0x100D;
constexpr uint64_t kBigObject = 60000000;
// A relay-now that takes longer than this is given up and reported so.
constexpr auto kRunBound = 60s;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

using bench::ResetPeak;
using bench::StatusKiB;

void Note(const std::string &text) { fprintf(stderr, "load_bench: %s\n", text.c_str()); }

// --- The service ---------------------------------------------------------------

struct Service {
    qtest::TempDir root, bin;
    int masterPort = qtest::FreePort(), viewerPort = qtest::FreePort(), ptpipPort = qtest::FreePort();
    std::unique_ptr<qtest::ChildProcess> runner;
    pid_t pid = -1;
    int master = -1;
    uint32_t bigHandle = 0;
    uint32_t transactionId = 1;

    ~Service() {
        if (master >= 0) close(master);
    }

    bool Start() {
        qtest::InstallPidofStandIn(bin.path());
        qtest::WriteFile(bin.file("pidof.out"), "1\n");
        const char *path = getenv("PATH");
        runner = std::make_unique<qtest::ChildProcess>(
            qtest::BinaryPath("quorvex-usb-sim"), std::vector<std::string>{"--camera", "generic"},
            std::map<std::string, std::string>{{"PATH", bin.path() + ":" + (path != nullptr ? path : "/usr/bin:/bin")},
                                               {"QUORVEX_ROOT", root.path()},
                                               {"QUORVEX_MASTER_PORT", std::to_string(masterPort)},
                                               {"QUORVEX_VIEWER_PORT", std::to_string(viewerPort)},
                                               {"QUORVEX_PTPIP_PORT", std::to_string(ptpipPort)}},
            root.file("output"));
        if (!runner->WaitForOutput("session open", 20s)) return false;
        pid = qtest::FindDescendant(runner->pid(), "Quorvex");
        master = qtest::ConnectLoopbackWithin(masterPort, 10s);
        if (pid <= 0 || master < 0) return false;
        // Viewers allowed.
        if (!qtest::WriteAll(master, qtest::Message(0x0C, {6, 0, 0, 0, 0x70, 1}))) return false;
        for (;;) {
            qtest::Received reply;
            if (!qtest::ReadMessage(master, reply, 5s)) return false;
            if (reply.type == 0x0C && reply.payload.size() >= 5 && reply.payload[4] == 0x70) break;
        }
        const std::string line = qtest::AskChild(*runner, "generate big.jpg " + std::to_string(kBigObject), "usbsim: object ");
        bigHandle = static_cast<uint32_t>(strtoul(line.c_str() + strlen("usbsim: object "), nullptr, 10));
        std::this_thread::sleep_for(300ms);
        return bigHandle != 0;
    }

    long IdleKiB() const { return StatusKiB(pid, "VmRSS:"); }

    // Reads the master's messages up to a PTP response container; the
    // bytes of the answer's data containers, or -1 on an error or when the
    // deadline passed.
    int64_t ReadAnswer(Clock::time_point deadline) {
        std::vector<uint8_t> scratch(1 << 20);
        int64_t data = 0;
        for (;;) {
            uint8_t header[5];
            if (!ReadExactly(header, 5, deadline)) return -1;
            const uint32_t length = bytes_to_uint32(header);
            if (length < 5) return -1;
            uint8_t start[12] = {};
            size_t keep = std::min<size_t>(12, length - 5);
            if (!ReadExactly(start, keep, deadline)) return -1;
            for (size_t left = length - 5 - keep; left > 0;) {
                size_t part = std::min(left, scratch.size());
                if (!ReadExactly(scratch.data(), part, deadline)) return -1;
                left -= part;
            }
            if (header[4] != 0x0A && header[4] != 0x0B) continue;
            if (header[4] == 0x0A && keep == 12 && bytes_to_uint16(start + 4) == 3) return data;
            data += length - 5;
        }
    }

    bool ReadExactly(uint8_t *into, size_t length, Clock::time_point deadline) {
        while (length > 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return false;
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000))) < 0) return false;
            if ((p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            ssize_t n = recv(master, into, length, 0);
            if (n <= 0) return false;
            into += n;
            length -= static_cast<size_t>(n);
        }
        return true;
    }

    // GetObject of the big object, as a relay-now (copies to the viewers)
    // or plainly. Seconds to the response, or NAN past the bound.
    double Download(bool relayNow) {
        const Bytes command = qtest::PtpCommand(kOpGetObject, transactionId++, {bigHandle});
        Bytes message;
        if (relayNow) {
            Bytes payload = {0, 0, 0, 0, 0xA1, 0, 0, 0, 0, 0};
            const Bytes embedded = qtest::Message(0x0A, command);
            payload.insert(payload.end(), embedded.begin(), embedded.end());
            message = qtest::Message(0x0F, payload);
        } else {
            message = qtest::Message(0x0A, command);
        }
        const auto start = Clock::now();
        if (!qtest::WriteAll(master, message)) return NAN;
        const int64_t got = ReadAnswer(start + kRunBound);
        if (got < static_cast<int64_t>(kBigObject)) return NAN;
        return Seconds(Clock::now() - start);
    }
};

// --- Viewers --------------------------------------------------------------------

// A viewer connection. Fast viewers read everything at once, paced ones at
// a given rate, stopped ones never read (with a small receive buffer, as a
// phone's that left the Wi-Fi holds nothing more).
class Viewer {
public:
    // kOwn: reads only when asked (RoundTrip).
    enum Mode { kFast, kPaced, kStopped, kOwn };
    Viewer(int port, Mode mode, double rate = 0) : mMode(mode), mRate(rate) {
        mFd = socket(AF_INET, SOCK_STREAM, 0);
        if (mode == kStopped) {
            int small = 4096;
            setsockopt(mFd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        }
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(mFd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
            close(mFd);
            mFd = -1;
        }
    }
    ~Viewer() {
        mStop = true;
        if (mFd >= 0) shutdown(mFd, SHUT_RDWR);
        if (mReader.joinable()) mReader.join();
        if (mFd >= 0) close(mFd);
    }
    int fd() const { return mFd; }

    // Waits until the bridge lists it (its answer to control 0xB0), then
    // reads as its mode says.
    bool Listed() {
        if (mFd < 0 || !qtest::WriteAll(mFd, qtest::Message(0x0C, {5, 0, 0, 0, 0xB0}))) return false;
        for (;;) {
            qtest::Received message;
            if (!qtest::ReadMessage(mFd, message, 10s)) return false;
            if (message.type == 0x0C && message.payload.size() >= 5 && message.payload[4] == 0xB0) break;
        }
        if (mMode == kFast || mMode == kPaced) mReader = std::thread([this] { Read(); });
        return true;
    }

    // A small request of the viewer's own (a kOwn viewer): seconds to its
    // response, NAN without one.
    double RoundTrip(uint32_t transactionId) {
        const auto start = Clock::now();
        if (!qtest::WriteAll(mFd, qtest::Message(0x0A, qtest::PtpCommand(kOpGetDeviceInfo, transactionId)))) return NAN;
        for (;;) {
            qtest::Received message;
            if (!qtest::ReadMessage(mFd, message, kRunBound)) return NAN;
            if (message.type == 0x0A && message.payload.size() >= 12 && bytes_to_uint16(message.payload.data() + 4) == 3)
                return Seconds(Clock::now() - start);
        }
    }

private:
    void Read() {
        std::vector<uint8_t> buffer(64 * 1024);
        uint64_t read = 0;
        const auto started = Clock::now();
        while (!mStop) {
            const size_t want = mMode == kPaced ? 16384 : buffer.size();
            const ssize_t n = recv(mFd, buffer.data(), want, 0);
            if (n <= 0) return;
            read += static_cast<uint64_t>(n);
            if (mMode == kPaced) {
                const auto due = started + std::chrono::duration_cast<Clock::duration>(
                                               std::chrono::duration<double>(static_cast<double>(read) / mRate));
                while (!mStop && Clock::now() < due) std::this_thread::sleep_for(std::min<Clock::duration>(due - Clock::now(), 50ms));
            }
        }
    }

    int mFd = -1;
    Mode mMode;
    double mRate;
    std::thread mReader;
    std::atomic<bool> mStop{false};
};

std::vector<std::unique_ptr<Viewer>> Audience(const Service &service, int count, Viewer::Mode mode, double rate = 0) {
    std::vector<std::unique_ptr<Viewer>> audience;
    for (int i = 0; i < count; ++i) {
        audience.push_back(std::make_unique<Viewer>(service.viewerPort, mode, rate));
        if (!audience.back()->Listed()) {
            Note("a viewer was not listed");
            audience.pop_back();
        }
    }
    return audience;
}

// Bytes waiting in the kernel's send queues of the service's connections
// on port (the tx_queue column of /proc/net/tcp).
uint64_t SendQueued(int port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    uint64_t total = 0;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        fields >> slot >> local >> remote >> state >> queues;
        const size_t colon = local.find(':');
        if (colon == std::string::npos || strtoul(local.c_str() + colon + 1, nullptr, 16) != static_cast<unsigned long>(port))
            continue;
        total += strtoull(queues.c_str(), nullptr, 16);  // tx_queue:rx_queue, both hex
    }
    return total;
}

// --- The table -----------------------------------------------------------------

struct Row {
    std::string figure, alone, loaded, ratio;
};
std::vector<Row> mRows;

std::string Format(const char *format, double value) {
    if (std::isnan(value)) return "> " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kRunBound).count()) + " s";
    char text[64];
    snprintf(text, sizeof text, format, value);
    return text;
}

void AddTimes(const std::string &figure, double alone, double loaded) {
    const std::string ratio = std::isnan(alone) || std::isnan(loaded) ? "n/a" : Format("%.2f x", loaded / alone);
    mRows.push_back({figure, Format("%.2f s", alone), Format("%.2f s", loaded),
                     ratio + (std::isnan(alone) || std::isnan(loaded) ? "" : Format(" (+%.1f s)", loaded - alone))});
}

void AddKiB(const std::string &figure, long idle, long peak) {
    mRows.push_back({figure, std::to_string(idle) + " KiB idle", "+" + std::to_string(peak - idle) + " KiB",
                     Format("%.2f x idle", static_cast<double>(peak) / static_cast<double>(idle))});
}

void PrintTable() {
    const char *headings[] = {"Case", "Alone / idle", "Under load", "Ratio"};
    size_t widths[4];
    for (int c = 0; c < 4; ++c) widths[c] = strlen(headings[c]);
    for (const Row &r : mRows) {
        widths[0] = std::max(widths[0], r.figure.size());
        widths[1] = std::max(widths[1], r.alone.size());
        widths[2] = std::max(widths[2], r.loaded.size());
        widths[3] = std::max(widths[3], r.ratio.size());
    }
    auto line = [&](const std::string &a, const std::string &b, const std::string &c, const std::string &d) {
        printf("| %-*s | %-*s | %-*s | %-*s |\n", static_cast<int>(widths[0]), a.c_str(), static_cast<int>(widths[1]),
               b.c_str(), static_cast<int>(widths[2]), c.c_str(), static_cast<int>(widths[3]), d.c_str());
    };
    line(headings[0], headings[1], headings[2], headings[3]);
    printf("|%s|%s|%s|%s|\n", std::string(widths[0] + 2, '-').c_str(), std::string(widths[1] + 2, '-').c_str(),
           std::string(widths[2] + 2, '-').c_str(), std::string(widths[3] + 2, '-').c_str());
    for (const Row &r : mRows) line(r.figure, r.alone, r.loaded, r.ratio);
}

// --- Cases -----------------------------------------------------------------------

double RelayNowAlone() {
    Service service;
    if (!service.Start()) return NAN;
    service.Download(true);  // warm-up
    return service.Download(true);
}

// A plain GetObject of the big object (no copies) while one viewer is
// connected: the bridge reads it in parts then.
double PlainDownloadBesideAViewer() {
    Service service;
    if (!service.Start()) return NAN;
    auto audience = Audience(service, 1, Viewer::kFast);
    service.Download(false);  // warm-up
    return service.Download(false);
}

double PlainDownloadAlone() {
    Service service;
    if (!service.Start()) return NAN;
    service.Download(false);  // warm-up
    return service.Download(false);
}

// A relay-now of the big object beside count viewers of the mode.
double RelayNowBeside(int count, Viewer::Mode mode, double rate = 0) {
    Service service;
    if (!service.Start()) return NAN;
    auto audience = Audience(service, count, mode, rate);
    return service.Download(true);
}

// A fast viewer's GetDeviceInfo while the master's relay-now waits on two
// stuck viewers; and the same request with nothing else going on.
void ViewerRequestBesideStuckViewers() {
    Service service;
    if (!service.Start()) return;
    Viewer asking(service.viewerPort, Viewer::kOwn);
    if (!asking.Listed()) return;
    const double alone = asking.RoundTrip(1);
    auto stuck = Audience(service, 2, Viewer::kStopped);
    double during = NAN;
    std::thread download([&] { service.Download(true); });
    std::this_thread::sleep_for(1s);  // the copies to the stuck viewers are under way
    // The asking viewer also gets the relay's copies: it reads them on the
    // way to its own answer.
    during = asking.RoundTrip(2);
    download.join();
    AddTimes("a viewer's GetDeviceInfo while two stuck viewers are waited on", alone, during);
}

void MemoryOfDownloads() {
    Service service;
    if (!service.Start()) return;
    auto audience = Audience(service, 1, Viewer::kFast);
    const long idle = service.IdleKiB();
    ResetPeak(service.pid);
    service.Download(false);
    AddKiB("peak RSS, plain GetObject 60 MB", idle, StatusKiB(service.pid, "VmHWM:"));
    ResetPeak(service.pid);
    service.Download(true);
    AddKiB("peak RSS, relay-now 60 MB (one viewer)", idle, StatusKiB(service.pid, "VmHWM:"));
}

// A valid relay of 1,000,025 bytes (to the viewer queue, its embedded
// control message filling the rest), which the senders hold the last byte of.
Bytes HeldBackRelay() {
    constexpr uint32_t kLength = 1000025;
    Bytes relay(kLength);
    uint32_to_bytes(kLength, relay.data());
    relay[4] = 0x0F;
    relay[9] = 0xA0;  // payload: 4 opaque bytes, sub-code, 1 byte, n = 0
    uint32_to_bytes(kLength - 15, relay.data() + 15);
    relay[19] = 0x0C;
    uint32_to_bytes(kLength - 20, relay.data() + 20);
    relay[24] = 0x7F;
    return relay;
}

// Fifty viewers each send a valid relay of 1,000,025 bytes and hold its
// last byte back.
void MemoryOfHeldBackMessages() {
    Service service;
    if (!service.Start()) return;
    auto audience = Audience(service, 50, Viewer::kFast);
    const long idle = service.IdleKiB();
    ResetPeak(service.pid);
    const Bytes relay = HeldBackRelay();
    std::vector<std::thread> senders;
    for (auto &viewer : audience)
        senders.emplace_back([&, fd = viewer->fd()] { qtest::WriteAll(fd, relay.data(), relay.size() - 1); });
    std::this_thread::sleep_for(3s);
    const long peak = StatusKiB(service.pid, "VmHWM:");
    for (auto &viewer : audience) shutdown(viewer->fd(), SHUT_RDWR);
    for (std::thread &sender : senders) sender.join();
    AddKiB("peak RSS, 50 viewers each sending a 1,000,025-byte relay, last byte held back", idle, peak);
}

// The master sends a 30 MB SendObject, which the camera refuses (the
// emulated body does not take objects).
void MemoryOfRefusedSendObject() {
    Service service;
    if (!service.Start()) return;
    const long idle = service.IdleKiB();
    ResetPeak(service.pid);
    constexpr uint32_t kData = 30000000;
    Bytes start = qtest::PtpCommand(kOpSendObject, 77);
    const size_t commandLength = start.size();
    start.resize(commandLength + 12);
    uint32_to_bytes(12 + kData, start.data() + commandLength);
    uint16_to_bytes(2, start.data() + commandLength + 4);
    uint16_to_bytes(kOpSendObject, start.data() + commandLength + 6);
    uint32_to_bytes(77, start.data() + commandLength + 8);
    Bytes header(5);
    uint32_to_bytes(static_cast<uint32_t>(5 + start.size() + kData), header.data());
    header[4] = 0x0A;
    qtest::WriteAll(service.master, header);
    qtest::WriteAll(service.master, start);
    Bytes chunk(1 << 20, 0x42);
    for (uint32_t sent = 0; sent < kData; sent += static_cast<uint32_t>(chunk.size()))
        qtest::WriteAll(service.master, chunk.data(), std::min<size_t>(chunk.size(), kData - sent));
    service.ReadAnswer(Clock::now() + 20s);
    AddKiB("peak RSS, the master's 30 MB SendObject the camera refuses", idle, StatusKiB(service.pid, "VmHWM:"));
}

Bytes PtpIpPacket(uint32_t type, const Bytes &body) {
    Bytes packet(8);
    uint32_to_bytes(static_cast<uint32_t>(8 + body.size()), packet.data());
    uint32_to_bytes(type, packet.data() + 4);
    packet.insert(packet.end(), body.begin(), body.end());
    return packet;
}

// A PTP/IP client on port that sets a property with a data phase it
// announces as 32 MiB and sends the first megabyte of. Its command
// connection, or -1.
int StartPtpIpDataOut(int port) {
    const int fd = qtest::ConnectLoopbackWithin(port, 5s);
    if (fd < 0) return -1;
    Bytes init(16, 0x11);
    for (char c : std::string("bench")) init.insert(init.end(), {static_cast<uint8_t>(c), 0});
    init.insert(init.end(), {0, 0, 0, 0, 1, 0});
    qtest::WriteAll(fd, PtpIpPacket(1, init));
    uint8_t ack[256];
    recv(fd, ack, sizeof ack, 0);  // Init Command Ack
    Bytes request(14, 0);
    request[0] = 2;  // data out
    uint16_to_bytes(0x1016, request.data() + 4);
    uint32_to_bytes(5, request.data() + 6);
    uint32_to_bytes(0x5007, request.data() + 10);
    qtest::WriteAll(fd, PtpIpPacket(6, request));
    Bytes startData(12, 0);
    uint32_to_bytes(5, startData.data());
    uint32_to_bytes(32u << 20, startData.data() + 4);
    qtest::WriteAll(fd, PtpIpPacket(9, startData));
    Bytes data(4 + (1u << 20), 0x33);
    uint32_to_bytes(5, data.data());
    qtest::WriteAll(fd, PtpIpPacket(10, data));
    return fd;
}

// A PTP/IP client announces a 32 MiB data phase and sends its first
// megabyte.
void MemoryOfPtpIpStartData() {
    Service service;
    if (!service.Start()) return;
    const long idle = service.IdleKiB();
    ResetPeak(service.pid);
    const int fd = StartPtpIpDataOut(service.ptpipPort);
    std::this_thread::sleep_for(1s);
    const long peak = StatusKiB(service.pid, "VmHWM:");
    close(fd);
    AddKiB("peak RSS, a PTP/IP client's Start Data of 32 MiB (1 MiB sent)", idle, peak);
}

// Every source of memory at once, as the budget is written for: 50 viewers
// (two that stopped reading, the others each sending a 1,000,025-byte relay
// and holding its last byte back), the master's relay-now of the big object
// shared with them, and a PTP/IP client announcing a 32 MiB data phase.
void MemoryOfEverythingAtOnce() {
    Service service;
    if (!service.Start()) return;
    auto stopped = Audience(service, 2, Viewer::kStopped);
    auto senders = Audience(service, 48, Viewer::kFast);
    const long idle = service.IdleKiB();
    ResetPeak(service.pid);
    std::thread download([&] { service.Download(true); });
    const Bytes relay = HeldBackRelay();
    std::vector<std::thread> writers;
    for (auto &viewer : senders)
        writers.emplace_back([&, fd = viewer->fd()] { qtest::WriteAll(fd, relay.data(), relay.size() - 1); });
    const int ptpip = StartPtpIpDataOut(service.ptpipPort);
    std::this_thread::sleep_for(5s);
    const long peak = StatusKiB(service.pid, "VmHWM:");
    close(ptpip);
    for (auto &viewer : senders) shutdown(viewer->fd(), SHUT_RDWR);
    for (std::thread &writer : writers) writer.join();
    stopped.clear();
    senders.clear();
    download.join();
    AddKiB("peak RSS, all at once: 50 viewers (2 stopped, 48 holding back a relay), relay-now 60 MB, PTP/IP 32 MiB",
           idle, peak);
}

// Fifty viewers reading slowly (200 KB/s each, a crowded Wi-Fi) during a
// relay-now: the most the kernel holds for them at once.
void KernelQueuesOfSlowViewers() {
    Service service;
    if (!service.Start()) return;
    auto audience = Audience(service, 50, Viewer::kPaced, 200e3);
    std::atomic<bool> done{false};
    uint64_t most = 0;
    std::thread watcher([&] {
        for (auto until = Clock::now() + 15s; !done && Clock::now() < until; std::this_thread::sleep_for(100ms))
            most = std::max(most, SendQueued(service.viewerPort));
    });
    std::thread download([&] { service.Download(true); });
    std::this_thread::sleep_for(12s);
    done = true;
    watcher.join();
    audience.clear();  // the viewers go; the download ends
    download.join();
    mRows.push_back({"kernel send queues towards 50 viewers at 200 KB/s during a relay-now (most at once)", "-",
                     std::to_string(most / 1024) + " KiB", Format("%.0f KiB per viewer", static_cast<double>(most) / 1024 / 50)});
}

}  // namespace

int main(int argc, char **argv) {
    const bool quick = argc > 1 && strcmp(argv[1], "--quick") == 0;
    signal(SIGPIPE, SIG_IGN);
    const auto started = Clock::now();
    Note("relay-now alone");
    const double alone = RelayNowAlone();
    Note("plain GetObject beside a viewer");
    AddTimes("plain GetObject 60 MB while a viewer is connected (read in parts)", PlainDownloadAlone(),
             PlainDownloadBesideAViewer());
    Note("relay-now beside one fast viewer");
    AddTimes("relay-now 60 MB, one viewer reading at full speed", alone, RelayNowBeside(1, Viewer::kFast));
    Note("relay-now beside 50 viewers at 600 KB/s");
    AddTimes("relay-now 60 MB, 50 viewers each reading at 600 KB/s", alone, RelayNowBeside(50, Viewer::kPaced, 600e3));
    Note("relay-now beside stopped viewers");
    AddTimes("relay-now 60 MB, 5 viewers that stopped reading", alone, RelayNowBeside(5, Viewer::kStopped));
    if (!quick) AddTimes("relay-now 60 MB, 50 viewers that stopped reading", alone, RelayNowBeside(50, Viewer::kStopped));
    Note("a viewer's request");
    ViewerRequestBesideStuckViewers();
    Note("memory");
    MemoryOfDownloads();
    MemoryOfHeldBackMessages();
    MemoryOfRefusedSendObject();
    MemoryOfPtpIpStartData();
    MemoryOfEverythingAtOnce();
    Note("kernel queues");
    KernelQueuesOfSlowViewers();
    printf("The production Quorvex on the emulated USB bus; every case on a fresh service, a run bounded at %lld s; "
           "%.0f s in all.\n\n",
           static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kRunBound).count()),
           Seconds(Clock::now() - started));
    PrintTable();
    return 0;
}
