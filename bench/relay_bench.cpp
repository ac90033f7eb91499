// Throughput and memory of the paths a large transfer takes: the framing on
// a socket pair, and GetObject through the whole bridge (quorvex-sim with an
// emulated camera) over loopback TCP. The bridge must forward a large image
// without holding it whole. The simulator's peak resident size is reported
// beside the throughput; it includes the emulated camera, which holds the
// object twice (its content and the data container it answers with), so the
// bridge's own share is what the peak exceeds two object sizes by.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <dirent.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "net/SocketController.h"
#include "support/TestSupport.h"
#include "transport/ByteOrder.h"

namespace {

using namespace std::chrono_literals;

void BM_FramingRoundTrip(benchmark::State &state) {
    const uint32_t size = static_cast<uint32_t>(state.range(0));
    std::vector<uint8_t> payload(size, 0x5A);
    qtest::SocketPair pair;
    for (auto _ : state) {
        std::thread sender([&] { SendNetworkMessage(pair.a, 0x0A, payload.data(), size); });
        uint8_t *block = nullptr;
        if (ReadNetworkMessage(&block, pair.b) < 0) state.SkipWithError("read failed");
        free(block);
        sender.join();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}
BENCHMARK(BM_FramingRoundTrip)->Arg(512)->Arg(64 << 10)->Arg(5120000)->UseRealTime();

// Peak resident size of a process in KiB, from /proc.
long PeakResidentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return atol(line.c_str() + 6);
    return -1;
}

std::vector<uint8_t> GetObjectRequest(uint32_t handle) {
    return qtest::Message(0x0A, qtest::PtpCommand(0x1009, 1, {handle}));
}

// Fetches the object once per iteration. The client reads every piece but
// keeps none, so only the bridge's own work is measured.
void TransferObjects(benchmark::State &state, int fd, const std::vector<uint8_t> &request, uint64_t size) {
    for (auto _ : state) {
        qtest::WriteAll(fd, request);
        for (;;) {
            qtest::Received message;
            if (!qtest::ReadMessage(fd, message, 60s)) {
                state.SkipWithError("no answer");
                break;
            }
            if (message.type == 0x0A && message.payload.size() == 12 && bytes_to_uint16(message.payload.data() + 4) == 3)
                break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

void BM_RelayGetObject(benchmark::State &state) {
    const uint64_t size = static_cast<uint64_t>(state.range(0));
    qtest::TempDir root;
    const int port = qtest::FreePort();
    qtest::ChildProcess sim(qtest::BinaryPath("quorvex-sim"), {"--camera", "generic"},
                            {{"QUORVEX_ROOT", root.path()},
                             {"QUORVEX_MASTER_PORT", std::to_string(port)},
                             {"QUORVEX_VIEWER_PORT", std::to_string(qtest::FreePort())}},
                            root.file("output"));
    int fd = qtest::ConnectLoopbackWithin(port, 10s);
    if (fd < 0 || !sim.WaitForOutput("session open", 10s)) {
        state.SkipWithError("the bridge did not come up");
        return;
    }
    sim.WriteInput("generate big.jpg " + std::to_string(size));
    if (!sim.WaitForOutput("object 1", 5s)) {
        state.SkipWithError("no object");
        return;
    }
    const std::vector<uint8_t> request = GetObjectRequest(1);
    const long residentBefore = PeakResidentKiB(sim.pid());
    TransferObjects(state, fd, request, size);
    close(fd);
    state.counters["sim_peak_rss_kib"] = static_cast<double>(PeakResidentKiB(sim.pid()));
    state.counters["sim_rss_at_start_kib"] = static_cast<double>(residentBefore);
    state.counters["object_kib"] = static_cast<double>(size / 1024);
}
BENCHMARK(BM_RelayGetObject)->Arg(12000000)->Arg(60000000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The simulator with a Canon body, a 12,000,000-byte data container on its
// card, viewers allowed, and a master connected. Null (with the error set)
// when it does not come up.
struct SlowLinkBridge {
    qtest::TempDir root;
    int masterPort = qtest::FreePort();
    int viewerPort = qtest::FreePort();
    std::unique_ptr<qtest::ChildProcess> sim;
    int master = -1;

    bool Start(benchmark::State &state) {
        sim = std::make_unique<qtest::ChildProcess>(qtest::BinaryPath("quorvex-sim"),
                                                   std::vector<std::string>{"--camera", "canon"},
                                                   std::map<std::string, std::string>{
                                                       {"QUORVEX_ROOT", root.path()},
                                                       {"QUORVEX_MASTER_PORT", std::to_string(masterPort)},
                                                       {"QUORVEX_VIEWER_PORT", std::to_string(viewerPort)}},
                                                   root.file("output"));
        master = qtest::ConnectLoopbackWithin(masterPort, 10s);
        if (master < 0 || !sim->WaitForOutput("session open", 10s)) {
            state.SkipWithError("the bridge did not come up");
            return false;
        }
        sim->WriteInput("generate big.jpg 11999988");
        if (!sim->WaitForOutput("object 1", 5s)) {
            state.SkipWithError("no object");
            return false;
        }
        qtest::WriteAll(master, qtest::Message(0x0C, {6, 0, 0, 0, 0x70, 1}));
        qtest::Received reply;
        if (!qtest::ReadMessage(master, reply, 5s)) {
            state.SkipWithError("viewers not allowed");
            return false;
        }
        return true;
    }
    ~SlowLinkBridge() {
        if (master >= 0) close(master);
    }
};

// Seconds until the answer to one request is complete on fd, or -1.
double TimeAnswer(int fd, const std::vector<uint8_t> &request, std::chrono::seconds limit) {
    const auto start = std::chrono::steady_clock::now();
    qtest::WriteAll(fd, request);
    for (;;) {
        qtest::Received message;
        if (!qtest::ReadMessage(fd, message, limit)) return -1;
        if (message.type == 0x0A && message.payload.size() == 12 && bytes_to_uint16(message.payload.data() + 4) == 3)
            return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
}

// The master downloads a 12 MB object with copies to the viewers (relay
// now): alone, then with one viewer that reads at 100 KB/s. The ratio says
// how much one viewer on a bad link costs the master.
void BM_MasterDownloadBesideASlowViewer(benchmark::State &state) {
    SlowLinkBridge bridge;
    if (!bridge.Start(state)) return;
    std::vector<uint8_t> relay = {0, 0, 0, 0, 0xA1, 0, 0, 0, 0, 0};
    const std::vector<uint8_t> embedded = GetObjectRequest(1);
    relay.insert(relay.end(), embedded.begin(), embedded.end());
    const std::vector<uint8_t> request = qtest::Message(0x0F, relay);
    for (auto _ : state) {
        const double alone = TimeAnswer(bridge.master, request, 60s);
        int viewer = -1;
        qtest::WaitUntil([&] { return (viewer = qtest::ConnectSmallWindow(bridge.viewerPort)) >= 0; }, 8s);
        qtest::WriteAll(viewer, qtest::Message(0x0C, {5, 0, 0, 0, 0xB0}));
        qtest::Received pong;
        qtest::ReadMessage(viewer, pong, 5s);
        double beside;
        {
            qtest::SlowReader slow(viewer, 100 * 1000);
            beside = TimeAnswer(bridge.master, request, 120s);
            state.counters["slow_viewer_dropped"] = slow.WaitUntilClosed(5s) ? 1 : 0;
        }
        close(viewer);
        state.counters["alone_s"] = alone;
        state.counters["with_slow_viewer_s"] = beside;
        state.counters["ratio"] = alone > 0 && beside > 0 ? beside / alone : -1;
    }
}
BENCHMARK(BM_MasterDownloadBesideASlowViewer)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// A master on a slow link (a small receive window, reading at the given
// rate) downloads a 12,000,000-byte object: seconds taken, and whether it
// arrived whole at all (a send limit that counted calls gave it up).
void BM_SlowMasterDownload(benchmark::State &state) {
    const size_t rate = static_cast<size_t>(state.range(0));
    SlowLinkBridge bridge;
    if (!bridge.Start(state)) return;
    for (auto _ : state) {
        int master = qtest::ConnectSmallWindow(bridge.masterPort);
        const auto start = std::chrono::steady_clock::now();
        qtest::SlowReader reader(master, rate);
        qtest::WriteAll(master, GetObjectRequest(1));
        // At the rate it takes 12 MB / rate; allow half as long again.
        const auto limit = std::chrono::milliseconds(12000000ull * 1500 / rate);
        const bool whole = qtest::WaitUntil([&] { return reader.MessageCount() >= 4 || reader.Closed(); }, limit);
        state.counters["completed"] = whole && !reader.Closed() ? 1 : 0;
        state.counters["seconds"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.counters["bytes_received"] = static_cast<double>(reader.BytesRead());
        close(master);
    }
}
BENCHMARK(BM_SlowMasterDownload)->Arg(150000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The production binary on libusb, with the emulated camera on a umockdev
// bus in another process: the bridge's peak memory is its own.
void BM_ProductionRelayGetObject(benchmark::State &state) {
    const uint64_t size = static_cast<uint64_t>(state.range(0));
    const std::string runner = qtest::BinaryPath("quorvex-usb-sim");
    if (access(runner.c_str(), X_OK) != 0) {
        state.SkipWithError("quorvex-usb-sim is not built (no umockdev)");
        return;
    }
    qtest::TempDir root;
    qtest::TempDir bin;
    qtest::InstallPidofStandIn(bin.path());
    qtest::WriteFile(bin.file("pidof.out"), "1\n");
    const int port = qtest::FreePort();
    qtest::ChildProcess sim(runner, {"--camera", "generic"},
                            {{"PATH", bin.path() + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin")},
                             {"QUORVEX_ROOT", root.path()},
                             {"QUORVEX_MASTER_PORT", std::to_string(port)},
                             {"QUORVEX_VIEWER_PORT", std::to_string(qtest::FreePort())}},
                            root.file("output"));
    int fd = qtest::ConnectLoopbackWithin(port, 15s);
    if (fd < 0 || !sim.WaitForOutput("session open", 15s)) {
        state.SkipWithError("the bridge did not come up");
        return;
    }
    sim.WriteInput("generate big.jpg " + std::to_string(size));
    if (!sim.WaitForOutput("object 1", 5s)) {
        state.SkipWithError("no object");
        return;
    }
    const pid_t bridge = qtest::FindDescendant(sim.pid(), "Quorvex");
    const long residentBefore = bridge > 0 ? PeakResidentKiB(bridge) : -1;
    const std::vector<uint8_t> request = GetObjectRequest(1);
    TransferObjects(state, fd, request, size);
    close(fd);
    state.counters["object_kib"] = static_cast<double>(size / 1024);
    state.counters["bridge_rss_at_start_kib"] = static_cast<double>(residentBefore);
    state.counters["bridge_peak_rss_kib"] = static_cast<double>(bridge > 0 ? PeakResidentKiB(bridge) : -1);
}
BENCHMARK(BM_ProductionRelayGetObject)->Arg(12000000)->Arg(60000000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
