// The app example of docs/library.md (docs/examples/bridge_app.c), built on
// the shared library and run as an app developer runs it: against the
// bridge (quorvex-sim) on loopback, with a Canon and a Nikon body.

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>

#include "support/Pictures.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;

struct Body {
    const char *profile;
    const char *model;       // the camera line the example prints
    const char *exifModel;   // the model in the picture's Exif block
    size_t pictureSize;      // the body's capture size
};

void PrintTo(const Body &body, std::ostream *out) { *out << body.profile; }

class BridgeExample : public ::testing::TestWithParam<Body> {};

TEST_P(BridgeExample, RunsEveryStepAgainstTheBridge) {
    const Body &body = GetParam();
    qtest::TempDir root, out;
    const int masterPort = qtest::FreePort();
    qtest::ChildProcess sim(qtest::BinaryPath("quorvex-sim"), {"--camera", body.profile},
                            {{"QUORVEX_ROOT", root.path()},
                             {"QUORVEX_MASTER_PORT", std::to_string(masterPort)},
                             {"QUORVEX_VIEWER_PORT", std::to_string(qtest::FreePort())}},
                            root.file("sim-output"));
    ASSERT_TRUE(sim.WaitForOutput("listening for the master", 10s)) << sim.output();

    qtest::ChildProcess app(qtest::BinaryPath("bridge_app"), {"127.0.0.1", std::to_string(masterPort), out.path()},
                            {}, root.file("app-output"));
    ASSERT_EQ(app.WaitForExit(60s), 0) << app.output() << "\n--- bridge:\n" << sim.output();
    const std::string output = app.output();
    auto has = [&](const std::string &text) { return output.find(text) != std::string::npos; };
    EXPECT_TRUE(has("OpenSession: 0x201E (the bridge's session; normal)\n")) << output;
    EXPECT_TRUE(has(std::string("camera: ") + body.model + "\n")) << output;
    // The ISO property with its allowed texts, the current one marked.
    EXPECT_TRUE(has(" ISO ")) << output;
    EXPECT_TRUE(has("set ISO 800: 0x2001\n")) << output;
    EXPECT_TRUE(has("capture: 0x2001\n")) << output;
    EXPECT_TRUE(has("picture: object ")) << output;
    EXPECT_TRUE(has(", JPEG\n")) << output;
    for (const char *frame : {"frame 1: ", "frame 5: "}) EXPECT_TRUE(has(frame)) << output;
    // The change the example makes before it takes events comes back as one.
    const size_t events = output.find("events for 2 s:\n");
    ASSERT_NE(events, std::string::npos) << output;
    const size_t changed = output.find("event: ISO is now \"", events);
    ASSERT_NE(changed, std::string::npos) << output;
    EXPECT_NE(output.substr(changed, output.find('\n', changed) - changed).find("400"), std::string::npos) << output;
    EXPECT_TRUE(has("done\n")) << output;

    // The downloaded picture is the camera's, whole.
    const std::string line = output.substr(output.find("downloaded ") + 11);
    const std::string path = line.substr(0, line.find(':'));
    const std::string file = qtest::ReadFile(path);
    EXPECT_EQ(file.size(), body.pictureSize) << path;
    // A picture an app can show: its Exif block names the body, and it
    // decodes.
    const std::vector<uint8_t> picture(file.begin(), file.end());
    qtest::ExifTags tags;
    ASSERT_TRUE(qtest::ReadExif(picture, &tags)) << path;
    EXPECT_EQ(tags.model, body.exifModel);
#ifdef QUORVEX_HAVE_LIBJPEG
    const qtest::DecodedJpeg decoded = qtest::DecodeJpeg(picture);
    EXPECT_TRUE(decoded.ok) << decoded.error;
    EXPECT_EQ(decoded.warnings, 0);
    EXPECT_EQ(decoded.width, tags.pixelWidth);
    EXPECT_EQ(decoded.height, tags.pixelHeight);
#endif
}

INSTANTIATE_TEST_SUITE_P(Makers, BridgeExample,
                         ::testing::Values(Body{"canon", "Canon EOS 5D Mark III (Canon)", "Canon EOS 5D Mark III",
                                                6000000},
                                           Body{"nikon", "D800 (Nikon)", "D800", 8000000}),
                         [](const auto &info) { return std::string(info.param.profile); });

}  // namespace
