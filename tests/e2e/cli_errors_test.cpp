// How quorvex-cli and a host program fail: every failure of the client is
// one line on standard error and an exit status of its kind, never a signal;
// a program that returns from main without disconnecting ends normally.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "CliFixture.h"

namespace {

using namespace std::chrono_literals;
using qtest_cli::Cli;

// A socket on loopback that takes connections (the kernel completes them)
// and never sends a byte: a bridge that has stopped answering.
class SilentListener {
public:
    SilentListener() {
        mFd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (mFd < 0 || bind(mFd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
            listen(mFd, 16) != 0 || getsockname(mFd, reinterpret_cast<sockaddr *>(&address), &size) != 0)
            return;
        mPort = ntohs(address.sin_port);
    }
    ~SilentListener() {
        if (mFd >= 0) close(mFd);
    }
    SilentListener(const SilentListener &) = delete;
    SilentListener &operator=(const SilentListener &) = delete;
    int port() const { return mPort; }

private:
    int mFd = -1;
    int mPort = 0;
};

std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

struct ErrorCase {
    std::vector<std::string> args;
    int status;
    const char *message;  // in the one line on standard error
};

class CliErrors : public Cli {
protected:
    // Runs the client with exactly these arguments, standard error apart;
    // the exit status (-1 when a signal ended it).
    std::unique_ptr<qtest::ChildProcess> Start(const std::vector<std::string> &args, const std::string &name) {
        const std::string script = CommandLine(args) + " 2>'" + mRoot.file(name + ".err") + "'";
        return std::make_unique<qtest::ChildProcess>("/bin/sh", std::vector<std::string>{"-c", script},
                                                     std::map<std::string, std::string>{},
                                                     mRoot.file(name + ".out"), qtest::ProgramKind::BuildMachine);
    }

    void ExpectFailure(qtest::ChildProcess &client, const std::string &name, const ErrorCase &c) {
        const int status = client.WaitForExit(30s);
        const std::string errors = qtest::ReadFile(mRoot.file(name + ".err"));
        EXPECT_EQ(status, c.status) << "(-1: ended by a signal) " << errors;
        const std::vector<std::string> lines = Lines(errors);
        ASSERT_EQ(lines.size(), 1u) << errors;
        EXPECT_EQ(lines[0].rfind("quorvex-cli: ", 0), 0u) << errors;
        EXPECT_NE(lines[0].find(c.message), std::string::npos) << errors;
    }

    // Runs the cases against the given port: at once where nothing real
    // answers (a silent bridge costs each of them its wait), else one after
    // the other (each client takes the bridge's master connection from the
    // one before).
    void RunAll(int port, const std::vector<ErrorCase> &cases, bool together) {
        std::vector<std::unique_ptr<qtest::ChildProcess>> clients;
        for (size_t i = 0; i < cases.size(); ++i) {
            SCOPED_TRACE(cases[i].args[0]);
            std::vector<std::string> args = {"--host", "127.0.0.1", "--port", std::to_string(port)};
            args.insert(args.end(), cases[i].args.begin(), cases[i].args.end());
            clients.push_back(Start(args, "case" + std::to_string(i)));
            if (!together) ExpectFailure(*clients[i], "case" + std::to_string(i), cases[i]);
        }
        for (size_t i = 0; together && i < cases.size(); ++i) {
            SCOPED_TRACE(cases[i].args[0]);
            ExpectFailure(*clients[i], "case" + std::to_string(i), cases[i]);
        }
    }
};

const std::vector<std::vector<std::string>> kCameraCommands = {
    {"info"}, {"ls"}, {"capture"}, {"set", "ISO", "ISO 400"}};

TEST_F(CliErrors, NoBridgeAndASilentBridgeNameTheAddressAndTheirKind) {
    const int nothing = qtest::FreePort();
    const std::string address = "127.0.0.1:" + std::to_string(nothing);
    std::vector<ErrorCase> cannotConnect;
    for (auto args : kCameraCommands) cannotConnect.push_back({args, 3, "cannot connect"});
    cannotConnect.push_back({{"version"}, 3, "QUORVEX_MASTER_PORT"});
    cannotConnect.push_back({{"info"}, 3, address.c_str()});
    RunAll(nothing, cannotConnect, true);

    SilentListener silent;
    ASSERT_NE(silent.port(), 0);
    std::vector<ErrorCase> notAnswering;
    for (auto args : kCameraCommands) notAnswering.push_back({args, 4, "bridge not answering"});
    notAnswering.push_back({{"version"}, 4, "bridge not answering"});
    RunAll(silent.port(), notAnswering, true);
}

TEST_F(CliErrors, AnUnpluggedCameraIsNoCameraWhileTheBridgeStillAnswers) {
    ASSERT_EQ(qtest::AskChild(*mSim, "unplug", "unplugged"), "unplugged");
    std::vector<ErrorCase> cases;
    for (auto args : kCameraCommands) cases.push_back({args, 5, "no camera"});
    RunAll(mPort, cases, false);
    // The bridge's own answers need no camera.
    std::string output;
    EXPECT_EQ(Run({"version"}, &output), 0) << output;
    EXPECT_NE(output.find("Service version: "), std::string::npos) << output;
}

TEST_F(CliErrors, ABusyAnswerSaysRetryAndTheNextTryWorks) {
    for (auto args : kCameraCommands) {
        SCOPED_TRACE(args[0]);
        ASSERT_EQ(qtest::AskChild(*mSim, "busy 1", "busy"), "busy 1");
        auto client = Start([&] {
            std::vector<std::string> all = {"--port", std::to_string(mPort)};
            all.insert(all.end(), args.begin(), args.end());
            return all;
        }(), "busy-" + args[0]);
        ExpectFailure(*client, "busy-" + args[0], {args, 6, "camera busy, retry"});
        const std::string errors = qtest::ReadFile(mRoot.file("busy-" + args[0] + ".err"));
        EXPECT_NE(errors.find("0x2019 (Device Busy)"), std::string::npos) << errors;
    }
    std::string output;
    EXPECT_EQ(Run({"info"}, &output), 0) << output;
}

TEST_F(CliErrors, ReadOnlyPropertiesAndUsageErrorsHaveTheirOwnAnswers) {
    std::string output;
    // 0xD1D0 (Artist on EOS bodies) or whatever is read-only: the first one
    // props lists as read-only.
    ASSERT_EQ(Run({"props"}, &output), 0) << output;
    std::string readOnly;
    for (const std::string &line : Lines(output))
        if (line.rfind("0x", 0) == 0 && line.find("read-only") != std::string::npos) {
            readOnly = line.substr(0, 6);
            break;
        }
    ASSERT_FALSE(readOnly.empty()) << output;
    auto client = Start({"--port", std::to_string(mPort), "set", readOnly, "1"}, "read-only");
    ExpectFailure(*client, "read-only", {{"set"}, 7, "read-only"});

    // A usage error shows that command's usage only.
    const std::vector<ErrorCase> usage = {
        {{"set", "ISO"}, 2, "usage: quorvex-cli set NAME-OR-CODE VALUE"},
        {{"interval", "--shots", "0", "--every", "1"}, 2, "usage: quorvex-cli interval --shots N"},
        {{"get"}, 2, "usage: quorvex-cli get HANDLE"},
    };
    for (const ErrorCase &c : usage) {
        SCOPED_TRACE(c.args[0]);
        std::vector<std::string> args = {"--port", std::to_string(mPort)};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto one = Start(args, "usage-" + c.args[0]);
        EXPECT_EQ(one->WaitForExit(30s), 2);
        const std::string errors = qtest::ReadFile(mRoot.file("usage-" + c.args[0] + ".err"));
        EXPECT_NE(errors.find(c.message), std::string::npos) << errors;
        EXPECT_EQ(errors.find("focus-stack"), std::string::npos) << "not the whole help: " << errors;
    }
    ASSERT_EQ(Run({"--help"}, &output), 0);
    EXPECT_NE(output.find("events [--count N] [--seconds S] [--json]"), std::string::npos) << output;
}

// A host program returning from main with its connection and polling thread
// still running: against a live bridge, and against one that never answers
// (the poll is waiting for an answer as the process ends).
TEST_F(CliErrors, AHostProgramMayReturnFromMainWithoutDisconnecting) {
    SilentListener silent;
    ASSERT_NE(silent.port(), 0);
    for (int port : {mPort, silent.port()}) {
        SCOPED_TRACE(port == mPort ? "live bridge" : "silent bridge");
        qtest::ChildProcess program(qtest::BinaryPath("exit_without_disconnect"), {"127.0.0.1", std::to_string(port)},
                                    {}, mRoot.file("program-" + std::to_string(port)));
        EXPECT_EQ(program.WaitForExit(15s), 0) << "(-1: a signal, abort at exit) " << program.output();
        EXPECT_NE(program.output().find("returning from main"), std::string::npos) << program.output();
    }
}

}  // namespace
