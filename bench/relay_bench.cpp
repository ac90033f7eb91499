// Throughput and memory of the paths a large transfer takes: the framing on
// a socket pair, and GetObject through the whole bridge (quorvex-sim with an
// emulated camera) over loopback TCP. The bridge must forward a large image
// without holding it whole. The simulator's peak resident size is reported
// beside the throughput; it includes the emulated camera, which holds the
// object twice (its content and the data container it answers with), so the
// bridge's own share is what the peak exceeds two object sizes by.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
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
    std::vector<uint8_t> c(16);
    uint32_to_bytes(16, c.data());
    uint16_to_bytes(1, c.data() + 4);
    uint16_to_bytes(0x1009, c.data() + 6);
    uint32_to_bytes(1, c.data() + 8);
    uint32_to_bytes(handle, c.data() + 12);
    return qtest::Message(0x0A, c);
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
    close(fd);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
    state.counters["sim_peak_rss_kib"] = static_cast<double>(PeakResidentKiB(sim.pid()));
    state.counters["sim_rss_at_start_kib"] = static_cast<double>(residentBefore);
    state.counters["object_kib"] = static_cast<double>(size / 1024);
}
BENCHMARK(BM_RelayGetObject)->Arg(12000000)->Arg(60000000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
