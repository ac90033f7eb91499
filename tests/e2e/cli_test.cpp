// quorvex-cli against the bridge with an emulated camera.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;

class Cli : public ::testing::Test {
protected:
    void SetUp() override {
        // An object large enough to span several relay pieces.
        std::string content(6 * 1024 * 1024, '\0');
        for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 + i / 4096);
        qtest::WriteFile(mCard.file("IMG_0001.JPG"), content);
        mSim = std::make_unique<qtest::ChildProcess>(
            qtest::BinaryPath("quorvex-sim"), std::vector<std::string>{"--camera", "canon", "--card", mCard.path()},
            std::map<std::string, std::string>{{"QUORVEX_ROOT", mRoot.path()},
                                               {"QUORVEX_MASTER_PORT", std::to_string(mPort)},
                                               {"QUORVEX_VIEWER_PORT", std::to_string(qtest::FreePort())}},
            mRoot.file("sim-output"));
        ASSERT_TRUE(mSim->WaitForOutput("listening for the master", 10s)) << mSim->output();
    }

    // Runs the client (with --port first); its exit status, with its output
    // in *output.
    int Run(const std::vector<std::string> &args, std::string *output) {
        std::vector<std::string> all = {"--port", std::to_string(mPort)};
        all.insert(all.end(), args.begin(), args.end());
        return RunExactly(all, {}, output);
    }

    int RunExactly(const std::vector<std::string> &args, const std::map<std::string, std::string> &env,
                   std::string *output) {
        qtest::ChildProcess cli(qtest::BinaryPath("quorvex-cli"), args, env, mRoot.file("cli-output"));
        int status = cli.WaitForExit(30s);
        *output = cli.output();
        return status;
    }

    qtest::TempDir mRoot;
    qtest::TempDir mCard;
    int mPort = qtest::FreePort();
    std::unique_ptr<qtest::ChildProcess> mSim;
};

TEST_F(Cli, InfoShowsTheSessionAndTheCamera) {
    std::string output;
    ASSERT_TRUE(qtest::WaitUntil([&] { return Run({"info"}, &output) == 0 &&
                                              output.find("Session open: yes") != std::string::npos; },
                                 10s))
        << output;
    EXPECT_NE(output.find("Manufacturer: Canon Inc.\n"), std::string::npos) << output;
    EXPECT_NE(output.find("Model: Canon EOS 5D Mark III\n"), std::string::npos) << output;
    EXPECT_NE(output.find("Serial number: "), std::string::npos) << output;
}

TEST_F(Cli, GetObjectDownloadsTheWholeFile) {
    std::string output;
    const std::string target = mRoot.file("downloaded.jpg");
    ASSERT_EQ(Run({"get-object", "1", target}, &output), 0) << output;
    EXPECT_EQ(qtest::ReadFile(target), qtest::ReadFile(mCard.file("IMG_0001.JPG")));

    EXPECT_NE(Run({"get-object", "99", mRoot.file("missing.jpg")}, &output), 0);
    EXPECT_NE(output.find("0x2009"), std::string::npos) << output;
    EXPECT_FALSE(qtest::FileExists(mRoot.file("missing.jpg"))) << "no partial file is left";
    EXPECT_EQ(Run({"get-object", "not-a-number", target}, &output), 2) << output;
}

// The bridge's own variables name it when --host and --port are absent;
// options are taken after the command too, and win over the variables.
TEST_F(Cli, FindsTheBridgeThroughItsVariablesAndOptionsAfterTheCommand) {
    const std::string port = std::to_string(mPort);
    const std::string wrong = std::to_string(qtest::FreePort());  // nobody listens there
    const struct {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
    } cases[] = {
        {{"info"}, {{"QUORVEX_MASTER_PORT", port}}},
        {{"info"}, {{"QUORVEX_MASTER_PORT", port}, {"QUORVEX_HOST", "localhost"}}},
        {{"info", "--port", port}, {}},
        {{"info", "--port", port, "--host", "127.0.0.1"}, {{"QUORVEX_MASTER_PORT", wrong}}},
    };
    for (const auto &c : cases) {
        std::string output;
        EXPECT_TRUE(qtest::WaitUntil([&] { return RunExactly(c.args, c.env, &output) == 0; }, 10s))
            << c.args.size() << " words: " << output;
        EXPECT_NE(output.find("Model: Canon EOS 5D Mark III\n"), std::string::npos) << output;
    }
    std::string output;
    EXPECT_EQ(RunExactly({"info"}, {{"QUORVEX_MASTER_PORT", wrong}}, &output), 1);
    EXPECT_NE(output.find("cannot connect to 127.0.0.1:" + wrong), std::string::npos) << output;

    const std::string target = mRoot.file("after.jpg");
    ASSERT_EQ(RunExactly({"get-object", "1", target, "--port", port}, {}, &output), 0) << output;
    EXPECT_EQ(qtest::ReadFile(target), qtest::ReadFile(mCard.file("IMG_0001.JPG")));
}

TEST_F(Cli, HelpListsTheCommandsOptionsAndVariables) {
    std::string output;
    ASSERT_EQ(RunExactly({"--help"}, {}, &output), 0) << output;
    for (const char *word : {"info", "get-object HANDLE FILE", "--host", "--port", "QUORVEX_HOST",
                             "QUORVEX_MASTER_PORT"})
        EXPECT_NE(output.find(word), std::string::npos) << word;
    EXPECT_EQ(RunExactly({"info", "--port"}, {}, &output), 2) << "an option without its value";
    EXPECT_EQ(RunExactly({"info", "--port", "70000"}, {}, &output), 2);
    EXPECT_EQ(RunExactly({"info", "--verbose"}, {}, &output), 2);
}

}  // namespace
