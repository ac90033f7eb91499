// quorvex-cli's live view against quorvex-sim: the master's frames saved as
// the library makes them (a body's JPEG, a Canon YUV frame as BMP), a viewer
// that saves the very same files from the copies the bridge sends it, and
// the movie file a recording leaves on the card, listed and downloaded.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "emulator/LiveViewFrames.h"
#include "quorvex/PtpGenericInterface.h"
#include "quorvex/PtpHostTransport.h"
#include "support/TestSupport.h"
#include "transport/ByteOrder.h"

namespace {

using namespace std::chrono_literals;

// quorvex-sim with one body on free ports, its session open.
class SimCli : public ::testing::Test {
protected:
    void StartSim(const std::string &body) {
        mSim = std::make_unique<qtest::ChildProcess>(
            qtest::BinaryPath("quorvex-sim"), std::vector<std::string>{"--camera", body},
            std::map<std::string, std::string>{{"QUORVEX_ROOT", mRoot.path()},
                                               {"QUORVEX_MASTER_PORT", std::to_string(mPort)},
                                               {"QUORVEX_VIEWER_PORT", std::to_string(mViewerPort)}},
            mRoot.file("sim-output"));
        ASSERT_TRUE(mSim->WaitForOutput("listening for the master", 10s)) << mSim->output();
        std::string output;
        ASSERT_TRUE(qtest::WaitUntil([&] { return Run({"info"}, &output) == 0 &&
                                                  output.find("Session open: yes") != std::string::npos; },
                                     10s))
            << output;
    }

    std::string Script(const std::vector<std::string> &args) const {
        std::string script = "exec " + qtest::ExecWrapperPrefix() + "'" + qtest::BinaryPath("quorvex-cli") + "'";
        script += " --port " + std::to_string(mPort);
        for (const std::string &a : args) script += " '" + a + "'";
        return script;
    }

    int Run(const std::vector<std::string> &args, std::string *output) {
        qtest::ChildProcess cli("/bin/sh", {"-c", Script(args)}, {}, mRoot.file("cli-output"),
                                qtest::ProgramKind::BuildMachine);
        const int status = cli.WaitForExit(30s);
        *output = cli.output();
        return status;
    }

    std::string Frame(const qtest::TempDir &dir, int number, const char *extension) const {
        char name[32];
        snprintf(name, sizeof name, "frame-%04d.%s", number, extension);
        return dir.file(name);
    }

    qtest::TempDir mRoot;
    int mPort = qtest::FreePort();
    int mViewerPort = qtest::FreePort();
    std::unique_ptr<qtest::ChildProcess> mSim;
};

class LiveViewCli : public SimCli, public ::testing::WithParamInterface<const char *> {
protected:
    void SetUp() override { StartSim(GetParam()); }
};

// What the bodies' frames become: the 5D Mark II's YUV frames BMPs, the
// other bodies' JPEGs, each the body's own JPEG without the camera header.
TEST_P(LiveViewCli, SavesTheFramesAndPrintsTheRate) {
    const bool yuv = std::string(GetParam()) == "canon-5d2";
    qtest::TempDir out;
    std::string output;
    ASSERT_EQ(Run({"liveview", "--frames", "3", "--out", out.path()}, &output), 0) << output;
    EXPECT_NE(output.find("3 frames saved to " + out.path()), std::string::npos) << output;
    EXPECT_NE(output.find(" frames per second\n"), std::string::npos) << output;
    for (int n = 1; n <= 3; ++n) {
        const std::string path = Frame(out, n, yuv ? "bmp" : "jpg");
        ASSERT_TRUE(qtest::FileExists(path)) << path << "\n" << output;
        const std::string file = qtest::ReadFile(path);
        if (!yuv) {
            // The n-th frame the body delivered, header cut off.
            const std::vector<uint8_t> jpeg = emu::LiveViewJpeg(static_cast<uint32_t>(n));
            EXPECT_EQ(file, std::string(jpeg.begin(), jpeg.end())) << path;
            continue;
        }
        ASSERT_EQ(file.size(), 54u + 640u * 425u * 4u) << path;
        const auto *bytes = reinterpret_cast<const uint8_t *>(file.data());
        EXPECT_EQ(file.substr(0, 2), "BM");
        EXPECT_EQ(bytes_to_uint32(bytes + 18), 640u);
        EXPECT_EQ(bytes_to_uint32(bytes + 22), 425u);
        // The second group of the second row: luma 18 + frame, chroma U 1 +
        // 7 x frame and V 3; the frame index is n - 1.
        const int frame = n - 1;
        const int y = 18 + frame;
        const int u = static_cast<int8_t>(1 + 7 * frame), v = 3;
        const uint8_t *pixel = bytes + 54 + (425u - 2u) * 640u * 4u + 2u * 4u;
        auto clip = [](double value) { return value < 0 ? 0 : value > 255 ? 255 : static_cast<int>(value); };
        EXPECT_EQ(pixel[2], clip(static_cast<float>(y) + 1.403f * static_cast<float>(v))) << n;
        EXPECT_EQ(pixel[1], clip(y - 0.344 * u - 0.714 * v)) << n;
        EXPECT_EQ(pixel[0], clip(y + 1.77 * u)) << n;
    }
    EXPECT_FALSE(qtest::FileExists(Frame(out, 4, yuv ? "bmp" : "jpg")));
}

// A viewer that watches while the master's live view runs saves the same
// files, byte for byte.
TEST_P(LiveViewCli, AWatchingViewerSavesTheSameFrames) {
    const char *extension = std::string(GetParam()) == "canon-5d2" ? "bmp" : "jpg";
    std::string output;
    // The first live view allows viewers on the bridge.
    qtest::TempDir first;
    ASSERT_EQ(Run({"liveview", "--frames", "1", "--out", first.path()}, &output), 0) << output;

    qtest::TempDir watched, master;
    qtest::ChildProcess watch(
        "/bin/sh",
        {"-c", Script({"watch", "--frames", "4", "--out", watched.path(), "--viewer-port", std::to_string(mViewerPort)})},
        {}, mRoot.file("watch-output"), qtest::ProgramKind::BuildMachine);
    ASSERT_TRUE(watch.WaitForOutput("watching 127.0.0.1:" + std::to_string(mViewerPort), 12s)) << watch.output();
    ASSERT_EQ(Run({"liveview", "--frames", "4", "--out", master.path()}, &output), 0) << output;
    ASSERT_EQ(watch.WaitForExit(15s), 0) << watch.output();
    EXPECT_NE(watch.output().find("4 frames saved to " + watched.path()), std::string::npos) << watch.output();
    for (int n = 1; n <= 4; ++n) {
        const std::string mine = Frame(master, n, extension), theirs = Frame(watched, n, extension);
        ASSERT_TRUE(qtest::FileExists(theirs)) << theirs << "\n" << watch.output();
        EXPECT_EQ(qtest::ReadFile(theirs), qtest::ReadFile(mine)) << n;
    }
    // The master's second run started at the body's second frame.
    if (std::string(extension) == "jpg") {
        const std::vector<uint8_t> jpeg = emu::LiveViewJpeg(2);
        EXPECT_EQ(qtest::ReadFile(Frame(watched, 1, extension)), std::string(jpeg.begin(), jpeg.end()));
    }
}

// Of everything liveview does (its session start reads DeviceInfo and
// property descriptions, live view goes on and off), only the frame fetches
// reach the viewers: one data copy per frame, each a frame container.
TEST_P(LiveViewCli, OnlyTheFrameFetchesAreCopiedToTheViewers) {
    const uint16_t frameOperation = std::string(GetParam()) == "nikon" ? 0x9203 : 0x9153;
    std::string output;
    qtest::TempDir out;
    ASSERT_EQ(Run({"liveview", "--frames", "1", "--out", out.path()}, &output), 0) << output;
    const int viewer = qtest::ConnectLoopbackWithin(mViewerPort, 10s);
    ASSERT_GE(viewer, 0);
    ASSERT_TRUE(qtest::WriteAll(viewer, qtest::Message(0x0C, {5, 0, 0, 0, 0xB0})));
    qtest::Received message;
    do ASSERT_TRUE(qtest::ReadMessage(viewer, message, 10s));
    while (message.type != 0x0C);

    // The viewer reads while the master runs, as a viewer app does: the
    // bridge's send buffers are bounded, so a viewer that reads nothing for
    // several large frames is too slow and is dropped.
    std::atomic<bool> runDone{false};
    std::vector<qtest::Received> received;
    std::thread reader([&] {
        for (qtest::Received next;;) {
            if (qtest::ReadMessage(viewer, next, 1500ms))
                received.push_back(next);
            else if (runDone)
                break;
        }
    });
    const int status = Run({"liveview", "--frames", "3", "--out", out.path()}, &output);
    runDone = true;
    reader.join();
    ASSERT_EQ(status, 0) << output;
    int frames = 0;
    for (const qtest::Received &message : received) {
        if (message.type == 0xFB) continue;  // the rest of a large frame
        ASSERT_EQ(message.type, 0xFA) << "message type 0x" << std::hex << int(message.type);
        ASSERT_GE(message.payload.size(), 12u);
        EXPECT_EQ(bytes_to_uint16(message.payload.data() + 4), 2);  // a data container
        EXPECT_EQ(bytes_to_uint16(message.payload.data() + 6), frameOperation);
        ++frames;
    }
    EXPECT_EQ(frames, 3);
    close(viewer);
}

// A frame goes through a new temporary file: a link planted at its name is
// not written through.
TEST_F(SimCli, AFrameIsNeverWrittenThroughALinkAtItsTemporaryName) {
    StartSim("nikon");
    qtest::TempDir out;
    const std::string victim = out.file("victim");
    qtest::WriteFile(victim, "precious");
    ASSERT_EQ(symlink(victim.c_str(), (Frame(out, 1, "jpg") + ".part").c_str()), 0);
    std::string output;
    ASSERT_EQ(Run({"liveview", "--frames", "1", "--out", out.path()}, &output), 0) << output;
    EXPECT_TRUE(qtest::ReadFile(victim) == "precious") << "the frame was written through the link";
    const std::vector<uint8_t> jpeg = emu::LiveViewJpeg(1);
    EXPECT_TRUE(qtest::ReadFile(Frame(out, 1, "jpg")) == std::string(jpeg.begin(), jpeg.end()));
}

// Before any master allowed viewers the port refuses: watch retries for
// ten seconds, then says why.
TEST_F(SimCli, WatchWithoutAllowedViewersGivesUp) {
    ASSERT_NO_FATAL_FAILURE(StartSim("nikon"));
    std::string output;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(Run({"watch", "--frames", "1", "--viewer-port", std::to_string(mViewerPort)}, &output), 1);
    EXPECT_NE(output.find("admits no viewer"), std::string::npos) << output;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 14s);
}

INSTANTIATE_TEST_SUITE_P(Bodies, LiveViewCli, ::testing::Values("canon", "canon-5d2", "nikon"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             std::string name = info.param;
                             for (char &c : name)
                                 if (c == '-') c = '_';
                             return name;
                         });

// A recording, made as an app makes it (the library through the bridge),
// leaves a movie file that ls lists and get downloads whole.
class MovieCli : public SimCli {
protected:
    void TearDown() override {
        PtpHostTransport_Disconnect();
        PtpJniInterface_SyncronousInitialize();
    }
    void Record() {
        ASSERT_EQ(PtpHostTransport_Connect("127.0.0.1", static_cast<uint16_t>(mPort)), 1);
        PtpJniInterface_SyncronousInitialize();
        PtpHostTransport_Install(nullptr);
        ASSERT_EQ(PtpGenericInterface_StartSession(1), 0x2001);
        ASSERT_EQ(PtpGenericInterface_ToggleLiveView(1), 0x2001);
        ASSERT_EQ(PtpGenericInterface_StartRecordMovie(), 0x2001);
        std::this_thread::sleep_for(1200ms);
        ASSERT_EQ(PtpGenericInterface_StopRecordMovie(), 0x2001);
        EXPECT_EQ(PtpGenericInterface_ToggleLiveView(0), 0x2001);
        PtpHostTransport_Disconnect();
        PtpJniInterface_SyncronousInitialize();
    }
    void ListAndGet(const std::string &prefix, const std::string &format) {
        ASSERT_NO_FATAL_FAILURE(Record());
        std::string output;
        ASSERT_EQ(Run({"ls"}, &output), 0) << output;
        // "HANDLE SIZE FORMAT NAME"
        const size_t at = output.find(prefix);
        ASSERT_NE(at, std::string::npos) << output;
        const size_t lineStart = output.rfind('\n', at) == std::string::npos ? 0 : output.rfind('\n', at) + 1;
        const std::string line = output.substr(lineStart, output.find('\n', at) - lineStart);
        unsigned handle = 0, size = 0;
        char formatText[32] = "", name[64] = "";
        ASSERT_EQ(sscanf(line.c_str(), "%u %u %31s %63s", &handle, &size, formatText, name), 4) << line;
        // The format's code, or a movie name should the client learn one.
        const std::string shown = formatText;
        EXPECT_TRUE(shown == format || shown.find("MOV") != std::string::npos ||
                    shown.find("QuickTime") != std::string::npos)
            << line;
        EXPECT_EQ(std::string(name).substr(std::string(name).size() - 4), ".MOV") << line;
        EXPECT_GE(size, 3000000u) << line;

        qtest::TempDir work;
        const std::string target = work.file(name);
        ASSERT_EQ(Run({"get", std::to_string(handle), target}, &output), 0) << output;
        const std::string movie = qtest::ReadFile(target);
        EXPECT_EQ(movie.size(), size);
        EXPECT_EQ(movie.substr(4, 8), "ftypqt  ");
    }
};

TEST_F(MovieCli, CanonMovieIsListedAndDownloaded) {
    ASSERT_NO_FATAL_FAILURE(StartSim("canon"));
    ListAndGet("MVI_", "0xB105");
}

TEST_F(MovieCli, NikonMovieIsListedAndDownloaded) {
    ASSERT_NO_FATAL_FAILURE(StartSim("nikon"));
    ListAndGet("DSC_", "0x300D");
}

}  // namespace
