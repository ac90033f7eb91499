// Running programs on the emulated USB bus (quorvex-usb-sim) from a test:
// the runner as a child process, its answers to commands, and the end of
// the program it runs.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace usbsim_test {

using namespace std::chrono_literals;

// The runner with its own temporary directory (umockdev's test bed goes
// there, so a killed runner leaves nothing behind), a HOME, and the C
// locale for programs whose output the test reads.
class Runner {
public:
    Runner(const std::vector<std::string> &args, std::map<std::string, std::string> env = {}) {
        env["TMPDIR"] = mDir.path();
        env.emplace("HOME", mDir.path());
        env["LC_ALL"] = "C";
        mProcess = std::make_unique<qtest::ChildProcess>(qtest::BinaryPath("quorvex-usb-sim"), args, env,
                                                         mDir.file("output"));
    }

    std::string output() const { return mProcess->output(); }
    qtest::ChildProcess &process() { return *mProcess; }

    // Sends a command and returns the rest of the answer line that starts
    // with "usbsim: " + prefix, empty when none came within the limit.
    std::string Command(const std::string &line, const std::string &prefix,
                        std::chrono::milliseconds limit = 5s) {
        size_t before = output().size();
        EXPECT_TRUE(mProcess->WriteInput(line));
        return AnswerAfter(before, prefix, limit);
    }

    // The rest of the first answer from offset on that begins with
    // "usbsim: " + prefix, up to its end of line. (An answer may follow a
    // line of the program's that its buffered output left unfinished.)
    std::string AnswerAfter(size_t offset, const std::string &prefix, std::chrono::milliseconds limit = 5s) {
        const std::string start = "usbsim: " + prefix;
        std::string found;
        qtest::WaitUntil(
            [&] {
                std::string out = output();
                size_t at = out.find(start, offset);
                if (at == std::string::npos) return false;
                size_t end = out.find('\n', at);
                if (end == std::string::npos) return false;
                found = out.substr(at + start.size(), end - at - start.size());
                return true;
            },
            limit);
        return found;
    }

    // The program's exit status once it ended within the limit, else -1.
    int WaitForExit(std::chrono::milliseconds limit) {
        std::string status = AnswerAfter(0, "program exited with status ", limit);
        return status.empty() ? -1 : atoi(status.c_str());
    }

    // The device counters of the camera in the port ("stats").
    std::map<std::string, int> Stats(int port) {
        EXPECT_FALSE(Command("camera " + std::to_string(port), "camera ").empty());
        std::istringstream words(Command("stats", "stats "));
        std::map<std::string, int> stats;
        for (std::string name, value; words >> name >> value;) stats[name] = atoi(value.c_str());
        return stats;
    }

    const qtest::TempDir &dir() const { return mDir; }

private:
    qtest::TempDir mDir;
    std::unique_ptr<qtest::ChildProcess> mProcess;
};

}  // namespace usbsim_test
