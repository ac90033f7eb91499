// Capture programs whose PTP steps reach an emulated camera: the bridge
// (quorvex-sim) runs them against the emulated body on its USB bus.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "CaptureTestSupport.h"

namespace {

using namespace std::chrono_literals;
using namespace ctest;

constexpr uint16_t kOpInitiateCapture = 0x100E;
constexpr uint16_t kOpGetObjectInfo = 0x1008;

class CaptureOnCamera : public ::testing::Test {
protected:
    void SetUp() override {
        mProcess = std::make_unique<qtest::ChildProcess>(
            qtest::BinaryPath("quorvex-sim"), std::vector<std::string>{"--camera", "generic"},
            std::map<std::string, std::string>{{"QUORVEX_ROOT", mRoot.path()},
                                               {"QUORVEX_MASTER_PORT", std::to_string(mMasterPort)},
                                               {"QUORVEX_VIEWER_PORT", std::to_string(qtest::FreePort())}},
            mRoot.file("output"));
        mMaster = qtest::ConnectLoopbackWithin(mMasterPort, 10s);
        ASSERT_GE(mMaster, 0) << mProcess->output();
        ASSERT_TRUE(qtest::WaitUntil([&] { return SessionActive() == 1; }, 10s)) << mProcess->output();
    }
    void TearDown() override {
        if (mMaster >= 0) close(mMaster);
    }

    int SessionActive() {
        if (!qtest::WriteAll(mMaster, qtest::Message(0x0C, {5, 0, 0, 0, 0x10}))) return -1;
        MasterLog log;
        if (!ReadUntil(mMaster, log, [](const MasterLog &l) { return !l.ControlReplies(0x10).empty(); }, 5s))
            return -1;
        return log.ControlReplies(0x10).front();
    }

    // Runs one program to its end; the out-of-band status.
    int Run(const Bytes &program, std::chrono::milliseconds limit = 10s) {
        if (!qtest::WriteAll(mMaster, qtest::Message(0x0D, program))) return -1;
        MasterLog log;
        if (!ReadUntil(mMaster, log, [](const MasterLog &l) { return !l.OutOfBand().empty(); }, limit)) return -1;
        return log.OutOfBand().front();
    }

    int Count(const std::string &opcode) {
        const std::string prefix = "count " + opcode;
        size_t before = mProcess->output().size();
        mProcess->WriteInput(prefix);
        int count = -1;
        qtest::WaitUntil(
            [&] {
                std::string out = mProcess->output();
                size_t at = out.find(prefix + " ", before);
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

// InitiateCapture with storage 0 and format 0: the camera chooses.
Bytes CaptureStep() {
    Bytes params = U32(0);
    Append(params, U32(0));
    return Ptp({Container(1, kOpInitiateCapture, params)});
}

TEST_F(CaptureOnCamera, PtpStepsAnsweredOkCompleteTheProgram) {
    EXPECT_EQ(Run(Program({0x40, 1, 0, 1}, {CaptureStep(), Sleep(0.1f)})), 0x40);
    EXPECT_EQ(Count("0x100E"), 2) << "one capture per pass";
}

TEST_F(CaptureOnCamera, ABusyCameraIsAskedAgainUntilItAnswers) {
    mProcess->WriteInput("busy 3");
    EXPECT_TRUE(mProcess->WaitForOutput("busy 3", 5s));
    EXPECT_EQ(Run(Program({0x40}, {CaptureStep()})), 0x40);
    EXPECT_EQ(Count("0x100E"), 4) << "three busy answers, then the capture";
}

TEST_F(CaptureOnCamera, AStepAnsweredNotOkFailsTheProgramAndKeepsTheLink) {
    const Bytes unknownObject = Ptp({Container(1, kOpGetObjectInfo, U32(0x7777))});
    EXPECT_EQ(Run(Program({0x40}, {unknownObject, CaptureStep()})), 0x41);
    EXPECT_EQ(Count("0x100E"), 0) << "the program stops at the failing step";
    EXPECT_EQ(SessionActive(), 1);
    EXPECT_EQ(Run(Program({0x40}, {CaptureStep()})), 0x40) << "the camera link still works";
}

TEST_F(CaptureOnCamera, UnpluggingDuringAStepFailsItAndEndsTheSession) {
    // The capture's answer is held back while the cable is pulled.
    mProcess->WriteInput("delay 2000 1");
    ASSERT_TRUE(mProcess->WaitForOutput("delay 2000", 5s));
    ASSERT_TRUE(qtest::WriteAll(mMaster, qtest::Message(0x0D, Program({0x40}, {CaptureStep()}))));
    ASSERT_TRUE(qtest::WaitUntil([&] { return Count("0x100E") == 1; }, 5s));
    mProcess->WriteInput("unplug");
    MasterLog log;
    ASSERT_TRUE(ReadUntil(mMaster, log, [](const MasterLog &l) { return !l.OutOfBand().empty(); }, 20s));
    EXPECT_EQ(log.OutOfBand().front(), 0x41);
    EXPECT_EQ(SessionActive(), 0);
}

}  // namespace

namespace {

// A step whose answer has a data phase larger than any piece (the program
// needs only the response code): its data is read and dropped as it comes,
// and the program goes on with the camera in step.
TEST_F(CaptureOnCamera, AStepWithADataPhaseOfAnySizeCompletes) {
    mProcess->WriteInput("generate big.jpg 12000000");
    ASSERT_TRUE(mProcess->WaitForOutput("object 1", 5s));
    const Bytes getObject = Ptp({Container(1, 0x1009, U32(1))});
    EXPECT_EQ(Run(Program({0x40}, {getObject, CaptureStep()}), 20s), 0x40);
    EXPECT_EQ(Count("0x100E"), 1) << "the step after it ran";
    EXPECT_EQ(SessionActive(), 1);
}

}  // namespace
