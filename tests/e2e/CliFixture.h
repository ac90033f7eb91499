// quorvex-cli against quorvex-sim with an emulated body: the bridge as a
// child process on free ports, the client run as a user runs it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace qtest_cli {

using namespace std::chrono_literals;

class Cli : public ::testing::Test {
protected:
    // The card's photo: large enough to span several relay pieces.
    virtual size_t PhotoSize() const { return 6 * 1024 * 1024; }
    virtual const char *Body() const { return "canon"; }

    void SetUp() override {
        std::string content(PhotoSize(), '\0');
        for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 + i / 4096);
        qtest::WriteFile(mCard.file("IMG_0001.JPG"), content);
        mSim = std::make_unique<qtest::ChildProcess>(
            qtest::BinaryPath("quorvex-sim"), std::vector<std::string>{"--camera", Body(), "--card", mCard.path()},
            std::map<std::string, std::string>{{"QUORVEX_ROOT", mRoot.path()},
                                               {"QUORVEX_MASTER_PORT", std::to_string(mPort)},
                                               {"QUORVEX_VIEWER_PORT", std::to_string(qtest::FreePort())}},
            mRoot.file("sim-output"));
        ASSERT_TRUE(mSim->WaitForOutput("listening for the master", 10s)) << mSim->output();
        // The bridge has its camera session.
        std::string output;
        ASSERT_TRUE(qtest::WaitUntil([&] { return Run({"info"}, &output) == 0 &&
                                                  output.find("Session open: yes") != std::string::npos; },
                                     10s))
            << output;
    }

    // Runs the client (with --port first); its exit status, with its output
    // in *output.
    int Run(const std::vector<std::string> &args, std::string *output) {
        std::vector<std::string> all = {"--port", std::to_string(mPort)};
        all.insert(all.end(), args.begin(), args.end());
        return RunExactly(all, {}, output);
    }

    // Runs the client with exactly these arguments and, besides the test's
    // own, these variables, in its working directory.
    int RunExactly(const std::vector<std::string> &args, const std::map<std::string, std::string> &env,
                   std::string *output) {
        qtest::ChildProcess cli("/bin/sh", {"-c", CommandLine(args)}, env, mRoot.file("cli-output"),
                                qtest::ProgramKind::BuildMachine);
        int status = cli.WaitForExit(30s);
        *output = cli.output();
        return status;
    }

    // Starts the client (with --port first) and leaves it running; its
    // output goes to the named file of the test's root.
    std::unique_ptr<qtest::ChildProcess> Launch(const std::vector<std::string> &args, const std::string &outputName) {
        std::vector<std::string> all = {"--port", std::to_string(mPort)};
        all.insert(all.end(), args.begin(), args.end());
        return std::make_unique<qtest::ChildProcess>("/bin/sh", std::vector<std::string>{"-c", CommandLine(all)},
                                                     std::map<std::string, std::string>{}, mRoot.file(outputName),
                                                     qtest::ProgramKind::BuildMachine);
    }

    // A shell command line that runs the client in the working directory;
    // exec leaves the client itself (or its emulator) as the process.
    std::string CommandLine(const std::vector<std::string> &args) const {
        std::string script = "cd '" + mWork.path() + "' && exec " + qtest::ExecWrapperPrefix() + "'" +
                             qtest::BinaryPath("quorvex-cli") + "'";
        for (const std::string &a : args) script += " '" + a + "'";
        return script;
    }

    qtest::TempDir mRoot;
    qtest::TempDir mCard;
    qtest::TempDir mWork;  // the client's working directory
    int mPort = qtest::FreePort();
    std::unique_ptr<qtest::ChildProcess> mSim;
};

}  // namespace qtest_cli
