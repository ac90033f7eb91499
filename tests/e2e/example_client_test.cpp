// The example client of docs/examples, run as an app developer runs it,
// against the bridge with an emulated camera: the protocol documentation
// and the bridge can't drift apart without this failing.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;

TEST(ExampleClient, RunsEveryStepAgainstTheSimulator) {
    qtest::TempDir root, card;
    // Larger than one relay piece, so the download and the viewer's copies
    // come in several pieces; a second file for the handle list.
    std::string image(6 * 1024 * 1024 + 17, '\0');
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 7 + i / 1000);
    qtest::WriteFile(card.file("IMG_0001.JPG"), image);
    qtest::WriteFile(card.file("notes.txt"), "not an image\n");
    const int masterPort = qtest::FreePort(), viewerPort = qtest::FreePort();
    qtest::ChildProcess sim(qtest::BinaryPath("quorvex-sim"), {"--camera", "canon", "--card", card.path()},
                            {{"QUORVEX_ROOT", root.path()},
                             {"QUORVEX_MASTER_PORT", std::to_string(masterPort)},
                             {"QUORVEX_VIEWER_PORT", std::to_string(viewerPort)}},
                            root.file("sim-output"));
    ASSERT_TRUE(sim.WaitForOutput("listening for the master", 10s)) << sim.output();

    // The ports come from the bridge's own variables, as in the README.
    const std::string downloaded = root.file("downloaded.jpg");
    // python3 is the build machine's: under a cross build it runs as it is.
    qtest::ChildProcess client("python3", {QUORVEX_SOURCE_DIR "/docs/examples/quorvex_client.py", "--out", downloaded},
                               {{"QUORVEX_MASTER_PORT", std::to_string(masterPort)},
                                {"QUORVEX_VIEWER_PORT", std::to_string(viewerPort)}},
                               root.file("client-output"), qtest::ProgramKind::BuildMachine);
    ASSERT_EQ(client.WaitForExit(60s), 0) << client.output() << "\n--- bridge:\n" << sim.output();
    const std::string output = client.output();
    for (const char *line : {"Session open: yes\n", "Manufacturer: Canon Inc.\n", "Model: Canon EOS 5D Mark III\n",
                             "Handles: 1 2\n", "Object 1: IMG_0001.JPG, format 0x3801, 6291473 bytes\n",
                             "Viewer received 6291473 bytes of copies", "All steps passed.\n"})
        EXPECT_NE(output.find(line), std::string::npos) << line << "\n" << output;
    EXPECT_TRUE(qtest::ReadFile(downloaded) == image) << "the download differs from the card's file";
}

}  // namespace
