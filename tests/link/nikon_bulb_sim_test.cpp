// The Nikon driver's bulb capture program run by the bridge: the program
// PtpNikonInterface_PackBulbCapture builds goes to quorvex-sim as an app
// sends it, and its executor opens and closes a bulb exposure on the
// emulated D800, waiting through the autofocus in automatic focus.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "CaptureTestSupport.h"
#include "camera/generic/GenericInternal.h"
#include "quorvex/PtpNikonInterface.h"

namespace {

using namespace std::chrono_literals;
using namespace ctest;

class NikonBulbProgram : public ::testing::Test {
protected:
    void SetUp() override {
        mProcess = std::make_unique<qtest::ChildProcess>(
            qtest::BinaryPath("quorvex-sim"), std::vector<std::string>{"--camera", "nikon"},
            std::map<std::string, std::string>{{"QUORVEX_ROOT", mRoot.path()},
                                               {"QUORVEX_MASTER_PORT", std::to_string(mMasterPort)},
                                               {"QUORVEX_VIEWER_PORT", std::to_string(qtest::FreePort())}},
            mRoot.file("output"));
        mMaster = qtest::ConnectLoopbackWithin(mMasterPort, 10s);
        ASSERT_GE(mMaster, 0) << mProcess->output();
        ASSERT_TRUE(mProcess->WriteInput("dial 0xD100 0xFFFFFFFF"));  // the shutter speed at bulb
        ASSERT_TRUE(qtest::WaitUntil([&] { return mProcess->output().find("dial 0xD100") != std::string::npos; }, 5s));
    }
    void TearDown() override {
        if (mMaster >= 0) close(mMaster);
    }

    // Sends the whole message and waits for the program's out-of-band status.
    int Run(const uint8_t *message, uint32_t length) {
        if (!qtest::WriteAll(mMaster, Bytes(message, message + length))) return -1;
        MasterLog log;
        if (!ReadUntil(mMaster, log, [](const MasterLog &l) { return !l.OutOfBand().empty(); }, 15s)) return -1;
        return log.OutOfBand().front();
    }

    int Count(const std::string &opcode) {
        const std::string prefix = "count " + opcode;
        const size_t before = mProcess->output().size();
        mProcess->WriteInput(prefix);
        int count = -1;
        qtest::WaitUntil(
            [&] {
                const std::string out = mProcess->output();
                const size_t at = out.find(prefix + " ", before);
                if (at == std::string::npos || out.find('\n', at) == std::string::npos) return false;
                count = atoi(out.c_str() + at + prefix.size() + 1);
                return true;
            },
            5s);
        return count;
    }

    qtest::TempDir mRoot;
    int mMasterPort = qtest::FreePort();
    std::unique_ptr<qtest::ChildProcess> mProcess;
    int mMaster = -1;
};

TEST_F(NikonBulbProgram, ManualFocusOpensWaitsAndClosesTheExposure) {
    Generic_SetFocusParam(1);
    uint8_t *message = nullptr;
    const uint32_t length = PtpNikonInterface_PackBulbCapture(0, 1, &message);
    ASSERT_NE(message, nullptr);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(Run(message, length), 36);  // the bulb program's type, no failure flag
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
    free(message);
    EXPECT_EQ(Count("0x9207"), 1);
    EXPECT_EQ(Count("0x920C"), 1);
    EXPECT_EQ(Count("0x90C1"), 0);
}

TEST_F(NikonBulbProgram, AutomaticFocusWaitsThroughTheBusyStatusFirst) {
    Generic_SetFocusParam(0);
    uint8_t *message = nullptr;
    const uint32_t length = PtpNikonInterface_PackBulbCapture(0, 1, &message);
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(Run(message, length), 36);
    free(message);
    EXPECT_EQ(Count("0x90C1"), 1);
    // The body is busy for a while after the autofocus drive: the executor
    // asks again until it is ready.
    EXPECT_GE(Count("0x90C8"), 2);
    EXPECT_EQ(Count("0x920C"), 1);
}

}  // namespace
