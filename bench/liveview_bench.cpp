// Live view measured: (a) the library's YUV-to-BMP conversion of a full
// emulated Canon frame (the 5D Mark II's 640 x 425 UYVY) against libswscale's
// UYVY-to-BGRA conversion of the same pixels, with every converted pixel
// checked against the colour formulas; (b) the frames per second a master
// gets through the bridge (the production Quorvex on the emulated USB bus,
// quorvex-usb-sim; the library with its host transport as the master,
// exactly as quorvex-cli liveview) while 0, 1, 10 and 50 viewers receive the
// copies of every frame and read them as fast as they come, and while one
// viewer reads at 1 MB/s (a phone on ordinary Wi-Fi), with the longest gap
// between two frames at the master.
//
//   liveview_bench [--quick]
//
// Prints two tables and asserts nothing but the pixel check. QUORVEX_BIN_DIR
// names the directory of the built programs.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "emulator/LiveViewFrames.h"
#include "quorvex/PtpEosInterface.h"
#include "quorvex/PtpGenericInterface.h"
#include "quorvex/PtpHostTransport.h"
#include "support/TestSupport.h"
#include "transport/ByteOrder.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kWidth = 640, kRows = 425;
constexpr uint32_t kBmpHeader = 54;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// --- (a) the conversion -----------------------------------------------------

int Clip(double value) { return value < 0 ? 0 : value > 255 ? 255 : static_cast<int>(value); }

// Every pixel of the BMP against the formulas (red in single precision,
// green and blue in double); the number that differ.
uint64_t CheckPixels(const std::vector<uint8_t> &frame, const uint8_t *bmp, uint32_t length) {
    if (length != kBmpHeader + 4ull * kWidth * kRows) return kWidth * kRows;
    const uint32_t pixels = frame[0];  // H is 0, so the pixels start at L
    uint64_t wrong = 0;
    for (uint32_t r = 0; r < kRows; ++r) {
        for (uint32_t x = 0; x < kWidth; x += 2) {
            const uint8_t *group = frame.data() + pixels + 2ull * kWidth * r + 2ull * x;
            const int u = static_cast<int8_t>(group[0]), v = static_cast<int8_t>(group[2]);
            for (int half = 0; half < 2; ++half) {
                const int y = group[1 + 2 * half];
                const int red = Clip(static_cast<float>(y) + 1.403f * static_cast<float>(v));
                const int green = Clip(y - 0.344 * u - 0.714 * v);
                const int blue = Clip(y + 1.77 * u);
                // The first frame row is the top row: the last one in the file.
                const uint8_t *out = bmp + kBmpHeader + 4ull * ((kRows - 1 - r) * kWidth + x + half);
                if (out[0] != blue || out[1] != green || out[2] != red || out[3] != 255) ++wrong;
            }
        }
    }
    return wrong;
}

int Conversion(bool quick) {
    emu::LiveViewState state;
    state.canonFormat = emu::CanonLiveView::Yuv;
    state.yuvWidth = kWidth;
    state.yuvRows = kRows;
    state.yuvChroma = true;
    state.frames = 5;
    const std::vector<uint8_t> frame = emu::CanonYuvFrame(state, false);
    const uint32_t pixelOffset = frame[0];
    const int rounds = quick ? 50 : 400;

    // libswscale: the same UYVY pixels to BGRA, into a buffer allocated per
    // frame as ours is, with the fastest (point) scaler at 1:1.
    SwsContext *context = sws_getContext(kWidth, kRows, AV_PIX_FMT_UYVY422, kWidth, kRows, AV_PIX_FMT_BGRA, SWS_POINT,
                                         nullptr, nullptr, nullptr);
    if (context == nullptr) {
        fprintf(stderr, "liveview_bench: libswscale has no UYVY-to-BGRA conversion\n");
        return 1;
    }
    std::vector<uint8_t> reused(4ull * kWidth * kRows);
    auto theirsOnce = [&](bool allocate) {
        auto *out = allocate ? static_cast<uint8_t *>(malloc(4ull * kWidth * kRows)) : reused.data();
        const uint8_t *source[4] = {frame.data() + pixelOffset, nullptr, nullptr, nullptr};
        const int sourceStride[4] = {static_cast<int>(2 * kWidth), 0, 0, 0};
        uint8_t *destination[4] = {out, nullptr, nullptr, nullptr};
        const int destinationStride[4] = {static_cast<int>(4 * kWidth), 0, 0, 0};
        sws_scale(context, source, sourceStride, 0, kRows, destination, destinationStride);
        if (allocate) free(out);
    };

    // Ours, to a BMP file image in memory (the header and the bottom-up
    // rows included), as a live-view fetch produces it. The two run in
    // turns, so that a busy machine slows both alike.
    std::vector<double> ours, theirs, theirsReused;
    uint8_t *bmp = nullptr;
    uint32_t bmpLength = 0;
    for (int i = 0; i < rounds; ++i) {
        free(bmp);
        Clock::time_point start = Clock::now();
        bmpLength = PtpEosInterface_ConvertYuvToBmp(frame.data(), static_cast<uint32_t>(frame.size()), &bmp);
        ours.push_back(Seconds(Clock::now() - start));
        start = Clock::now();
        theirsOnce(true);
        theirs.push_back(Seconds(Clock::now() - start));
        start = Clock::now();
        theirsOnce(false);
        theirsReused.push_back(Seconds(Clock::now() - start));
    }
    const uint64_t wrong = CheckPixels(frame, bmp, bmpLength);
    free(bmp);
    sws_freeContext(context);

    const double a = Median(ours), b = Median(theirs), c = Median(theirsReused);
    printf("YUV 4:2:2 frame %u x %u (%zu bytes) to 32-bit pixels, median of %d, in turns\n", kWidth, kRows, frame.size(),
           rounds);
    printf("  %-44s %9.3f ms  %7.1f Mpixel/s\n", "library: a new BMP file image", a * 1e3, kWidth * kRows / a / 1e6);
    printf("  %-44s %9.3f ms  %7.1f Mpixel/s\n", "libswscale UYVY422 -> BGRA, a new buffer", b * 1e3,
           kWidth * kRows / b / 1e6);
    printf("  %-44s %9.3f ms  %7.1f Mpixel/s\n", "libswscale UYVY422 -> BGRA, the same buffer", c * 1e3,
           kWidth * kRows / c / 1e6);
    printf("  ratio library / libswscale: %.2f with a new buffer each, %.2f against its reused one (goal: at most 1.00)\n",
           a / b, a / c);
    printf("  pixels differing from the formulas: %llu of %u\n", static_cast<unsigned long long>(wrong),
           kWidth * kRows);
    return wrong == 0 ? 0 : 1;
}

// --- (b) frames through the bridge ------------------------------------------

// A viewer that reads everything as it comes into one buffer and counts
// the data-copy starts (0xFA): one per frame of this size.
class Viewer {
public:
    // bytesPerSecond 0: as fast as the bytes come.
    explicit Viewer(int port, double bytesPerSecond = 0)
        : mFd(qtest::ConnectLoopbackWithin(port, 5s)), mRate(bytesPerSecond) {}
    ~Viewer() {
        mStop = true;
        if (mFd >= 0) shutdown(mFd, SHUT_RDWR);
        if (mReader.joinable()) mReader.join();
        if (mFd >= 0) close(mFd);
    }
    // Waits for the bridge to list it (the 0xB0 answer), then reads on.
    bool Listed() {
        if (mFd < 0) return false;
        const std::vector<uint8_t> query = qtest::Message(0x0C, {5, 0, 0, 0, 0xB0});
        if (!qtest::WriteAll(mFd, query)) return false;
        for (;;) {
            qtest::Received message;
            if (!qtest::ReadMessage(mFd, message, 10s)) return false;
            if (message.type == 0x0C && message.payload.size() >= 5 && message.payload[4] == 0xB0) break;
        }
        mReader = std::thread([this] { Read(); });
        return true;
    }
    uint64_t frames() const { return mFrames.load(); }

private:
    void Read() {
        std::vector<uint8_t> buffer(6u * 1024u * 1024u);
        while (!mStop) {
            uint8_t header[5];
            if (!ReadFully(header, 5)) return;
            const uint32_t length = bytes_to_uint32(header);
            if (length < 5 || length - 5 > buffer.size()) return;
            if (!ReadFully(buffer.data(), length - 5)) return;
            if (header[4] == 0xFA) ++mFrames;
        }
    }
    bool ReadFully(uint8_t *into, size_t length) {
        size_t done = 0;
        while (done < length) {
            size_t want = length - done;
            if (mRate > 0 && want > 16384) want = 16384;
            const ssize_t n = recv(mFd, into + done, want, 0);
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
            if (mRate > 0) {
                // Paced: never ahead of the rate since the first byte.
                if (mRead == 0) mStarted = Clock::now();
                mRead += static_cast<uint64_t>(n);
                const auto due = mStarted + std::chrono::duration_cast<Clock::duration>(
                                                std::chrono::duration<double>(static_cast<double>(mRead) / mRate));
                if (due > Clock::now() && !mStop) std::this_thread::sleep_until(due);
            }
        }
        return true;
    }

    int mFd;
    double mRate;
    uint64_t mRead = 0;
    Clock::time_point mStarted;
    std::thread mReader;
    std::atomic<bool> mStop{false};
    std::atomic<uint64_t> mFrames{0};
};

struct Rate {
    double framesPerSecond = 0;
    double megabytesPerSecond = 0;
    double longestGapSeconds = 0;
    uint64_t leastFramesAtAViewer = 0;
    bool ok = false;
};

// One run: frames fetched by the master while the viewers receive copies
// (slowRate > 0: they read at that many bytes per second).
Rate Fetch(int viewerPort, int viewers, int frames, double slowRate = 0) {
    Rate rate;
    std::vector<std::unique_ptr<Viewer>> audience;
    for (int i = 0; i < viewers; ++i) {
        audience.push_back(std::make_unique<Viewer>(viewerPort, slowRate));
        if (!audience.back()->Listed()) return rate;
    }
    uint64_t bytes = 0;
    const Clock::time_point start = Clock::now();
    Clock::time_point last = start;
    for (int i = 0; i < frames; ++i) {
        uint8_t *image = nullptr;
        uint32_t length = 0;
        const int result = PtpGenericInterface_GetLiveViewImage(&image, &length);
        free(image);
        if (result != 0x2001) return rate;
        bytes += length;
        const Clock::time_point now = Clock::now();
        rate.longestGapSeconds = std::max(rate.longestGapSeconds, Seconds(now - last));
        last = now;
    }
    const double seconds = Seconds(Clock::now() - start);
    rate.framesPerSecond = frames / seconds;
    rate.megabytesPerSecond = static_cast<double>(bytes) / seconds / 1e6;
    if (slowRate > 0) {
        rate.ok = true;  // a slow viewer gets what its link carries
        return rate;
    }
    // Every viewer has every frame's copy once the last frame's answer is
    // in: the bridge sends the copies before the answer.
    qtest::WaitUntil([&] {
        for (const auto &viewer : audience)
            if (viewer->frames() < static_cast<uint64_t>(frames)) return false;
        return true;
    }, 10s);
    rate.leastFramesAtAViewer = viewers == 0 ? frames : UINT64_MAX;
    for (const auto &viewer : audience) rate.leastFramesAtAViewer = std::min(rate.leastFramesAtAViewer, viewer->frames());
    rate.ok = true;
    return rate;
}

int ThroughTheBridge(const char *body, bool quick) {
    qtest::TempDir root, bin;
    const int masterPort = qtest::FreePort(), viewerPort = qtest::FreePort();
    qtest::InstallPidofStandIn(bin.path());
    qtest::WriteFile(bin.file("pidof.out"), "1\n");
    const char *path = getenv("PATH");
    qtest::ChildProcess sim(qtest::BinaryPath("quorvex-usb-sim"), {"--camera", body},
                            {{"PATH", bin.path() + ":" + (path != nullptr ? path : "/usr/bin:/bin")},
                             {"QUORVEX_ROOT", root.path()},
                             {"QUORVEX_MASTER_PORT", std::to_string(masterPort)},
                             {"QUORVEX_VIEWER_PORT", std::to_string(viewerPort)}},
                            root.file("sim-output"));
    if (!sim.WaitForOutput("session open", 20s)) {
        fprintf(stderr, "liveview_bench: Quorvex did not start on the emulated bus\n%s", sim.output().c_str());
        return 1;
    }
    // As quorvex-cli liveview: the library as the master, viewers allowed,
    // live view on, the frame fetches shared with the viewers.
    if (!qtest::WaitUntil([&] { return PtpHostTransport_Connect("127.0.0.1", static_cast<uint16_t>(masterPort)) == 1; },
                          10s))
        return 1;
    PtpJniInterface_SyncronousInitialize();
    PtpHostTransport_Install(nullptr);
    qtest::WaitUntil([] {
        uint8_t *reply = nullptr;
        uint32_t length = 0;
        const bool open = PtpHostTransport_SendControl(0x10, nullptr, 0, &reply, &length) == 1 && length >= 1 && reply[0] != 0;
        free(reply);
        return open;
    }, 10s);
    const int session = PtpGenericInterface_StartSession(1);
    const uint8_t allow = 1;
    uint8_t *reply = nullptr;
    uint32_t replyLength = 0;
    PtpHostTransport_SendControl(0x70, &allow, 1, &reply, &replyLength);
    free(reply);
    const int on = PtpGenericInterface_ToggleLiveView(1);
    if ((session != 0x2001 && session != PTP_MODEL_PARTLY_SUPPORTED) || on != 0x2001) {
        fprintf(stderr, "liveview_bench: session start 0x%X, live view 0x%X\n", session, on);
        return 1;
    }
    PtpHostTransport_ShareWithViewers(PtpGenericInterface_GetCameraManufacturer() == PTP_MAKER_CANON ? 0x9153 : 0x9203);

    const int frames = quick ? 30 : 150;
    const int repeats = quick ? 1 : 3;
    printf("\nlive-view frames per second at the master through the bridge: %s (Quorvex on the emulated USB bus), %d "
           "frames, median of %d\n",
           body, frames, repeats);
    printf("  %-12s %12s %10s %14s %16s %12s\n", "viewers", "frames/s", "MB/s", "of no viewers", "frames at each",
           "longest gap");
    Fetch(viewerPort, 0, 5);  // warm-up
    double alone = 0;
    int status = 0;
    struct Case {
        int viewers;
        double rate;
        const char *label;
    };
    for (const Case &c : {Case{0, 0, "0"}, Case{1, 0, "1"}, Case{10, 0, "10"}, Case{50, 0, "50"},
                          Case{1, 1e6, "1 at 1 MB/s"}}) {
        const int viewers = c.viewers;
        std::vector<double> rates, volumes, gaps;
        uint64_t least = UINT64_MAX;
        for (int r = 0; r < repeats; ++r) {
            const Rate rate = Fetch(viewerPort, viewers, frames, c.rate);
            if (!rate.ok) {
                fprintf(stderr, "liveview_bench: the run with %d viewers failed\n", viewers);
                status = 1;
                break;
            }
            rates.push_back(rate.framesPerSecond);
            volumes.push_back(rate.megabytesPerSecond);
            gaps.push_back(rate.longestGapSeconds);
            least = std::min(least, rate.leastFramesAtAViewer);
        }
        if (rates.empty()) continue;
        const double fps = Median(rates);
        if (viewers == 0) alone = fps;
        const std::string atEach = c.rate > 0 ? "(what it reads)" : std::to_string(least);
        printf("  %-12s %12.1f %10.1f %13.0f%% %16s %9.0f ms\n", c.label, fps, Median(volumes),
               alone > 0 ? 100 * fps / alone : 0, atEach.c_str(), *std::max_element(gaps.begin(), gaps.end()) * 1e3);
    }
    PtpHostTransport_ShareWithViewers(0);
    PtpGenericInterface_ToggleLiveView(0);
    PtpHostTransport_Disconnect();
    PtpJniInterface_SyncronousInitialize();
    return status;
}

}  // namespace

int main(int argc, char **argv) {
    const bool quick = argc > 1 && strcmp(argv[1], "--quick") == 0;
    int status = Conversion(quick);
    for (const char *body : {"canon-5d2", "nikon"}) status |= ThroughTheBridge(body, quick);
    return status;
}
