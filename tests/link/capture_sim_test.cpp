// Capture programs whose PTP steps reach an emulated camera: the bridge
// (quorvex-sim) runs them against the emulated body on its USB bus.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <cstdio>

#include "CaptureTestSupport.h"

namespace {

using namespace std::chrono_literals;
using namespace ctest;

constexpr uint16_t kOpInitiateCapture = 0x100E;
constexpr uint16_t kOpGetObjectInfo = 0x1008;

class CaptureOnCamera : public ::testing::Test {
protected:
    void SetUp() override {
        std::map<std::string, std::string> env = {{"QUORVEX_ROOT", mRoot.path()},
                                                  {"QUORVEX_MASTER_PORT", std::to_string(mMasterPort)},
                                                  {"QUORVEX_VIEWER_PORT", std::to_string(mViewerPort)}};
        env.insert(mExtraEnv.begin(), mExtraEnv.end());
        mProcess = std::make_unique<qtest::ChildProcess>(
            qtest::BinaryPath("quorvex-sim"), std::vector<std::string>{"--camera", "generic"}, env,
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

    std::map<std::string, std::string> mExtraEnv;
    qtest::TempDir mRoot;
    int mMasterPort = qtest::FreePort();
    int mViewerPort = qtest::FreePort();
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

// A program waiting out a long sleep does not hold its slot for a camera
// that is gone: once the bridge has noticed the unplug (its keep-alive
// fails within a period or two), the wait ends and the program fails.
TEST_F(CaptureOnCamera, UnpluggingDuringAWaitEndsTheProgramAsFailed) {
    // No step of its own touches the camera, so the keep-alive that finds
    // the camera gone comes within one quiet period.
    ASSERT_TRUE(qtest::WriteAll(mMaster, qtest::Message(0x0D, Program({0x40}, {Sleep(600)}))));
    MasterLog log;
    ASSERT_TRUE(ReadUntil(mMaster, log, [](const MasterLog &l) { return !l.Replies().empty(); }, 5s));
    ASSERT_EQ(log.Replies().front(), 0x40);
    mProcess->WriteInput("unplug");
    ASSERT_TRUE(ReadUntil(mMaster, log, [](const MasterLog &l) { return !l.OutOfBand().empty(); }, 14s))
        << "the sleep outlived the camera";
    EXPECT_EQ(log.OutOfBand().front(), 0x41);
}

// A camera that answers busy for ever: a cancel request ends the program
// within a moment, between two repeats, and the link stays up.
TEST_F(CaptureOnCamera, CancelEndsAProgramStuckOnABusyCamera) {
    mProcess->WriteInput("busy 1000000000");
    ASSERT_TRUE(mProcess->WaitForOutput("busy 1000000000", 5s));
    ASSERT_TRUE(qtest::WriteAll(mMaster, qtest::Message(0x0D, Program({0x40}, {CaptureStep()}))));
    ASSERT_TRUE(qtest::WaitUntil([&] { return Count("0x100E") >= 3; }, 5s)) << "the busy step is not repeated";
    const auto cancelled = std::chrono::steady_clock::now();
    ASSERT_TRUE(qtest::WriteAll(mMaster, qtest::Message(0x0C, {5, 0, 0, 0, 0xE0})));
    MasterLog log;
    ASSERT_TRUE(ReadUntil(mMaster, log, [](const MasterLog &l) { return !l.OutOfBand().empty(); }, 5s))
        << "cancel did not end the busy repeats";
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled, 1s);
    EXPECT_EQ(log.OutOfBand().front(), 0x44);
    EXPECT_EQ(SessionActive(), 1) << "a cancel must not drop the camera";
}

// A step waiting for a camera that another exchange holds (here a viewer's
// request whose answer the camera holds back for 5 s) ends at a cancel
// without ever reaching the camera.
TEST_F(CaptureOnCamera, CancelEndsAStepWaitingForTheCamera) {
    ASSERT_TRUE(qtest::WriteAll(mMaster, qtest::Message(0x0C, {6, 0, 0, 0, 0x70, 1})));
    const int viewer = qtest::ConnectLoopbackWithin(mViewerPort, 8s);
    ASSERT_GE(viewer, 0);
    mProcess->WriteInput("delay 5000 1");
    ASSERT_TRUE(mProcess->WaitForOutput("delay 5000", 5s));
    // GetStorageIDs: nobody but this test asks for it.
    ASSERT_TRUE(qtest::WriteAll(viewer, qtest::Message(0x0A, Container(1, 0x1004))));
    ASSERT_TRUE(qtest::WaitUntil([&] { return Count("0x1004") == 1; }, 5s)) << "the master's request is not out";
    ASSERT_TRUE(qtest::WriteAll(mMaster, qtest::Message(0x0D, Program({0x40}, {CaptureStep()}))));
    MasterLog log;
    ASSERT_TRUE(ReadUntil(mMaster, log, [](const MasterLog &l) { return !l.Replies().empty(); }, 5s));
    std::this_thread::sleep_for(300ms);
    const auto cancelled = std::chrono::steady_clock::now();
    ASSERT_TRUE(qtest::WriteAll(mMaster, qtest::Message(0x0C, {5, 0, 0, 0, 0xE0})));
    ASSERT_TRUE(ReadUntil(mMaster, log, [](const MasterLog &l) { return !l.OutOfBand().empty(); }, 8s));
    const auto latency =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - cancelled);
    std::printf("cancel of a step waiting for the camera: reported after %lld ms\n",
                static_cast<long long>(latency.count()));
    EXPECT_EQ(log.OutOfBand().front(), 0x44);
    EXPECT_LT(latency, 3s);
    EXPECT_EQ(Count("0x100E"), 0) << "the cancelled step still reached the camera";
    EXPECT_EQ(SessionActive(), 1);
    close(viewer);
}

// Without a cancel, busy repeats end after the limit (shortened here through
// the development seam) and the step fails like one answered not OK: the
// link stays open.
class CaptureOnBusyCamera : public CaptureOnCamera {
protected:
    void SetUp() override {
        mExtraEnv["QUORVEX_BUSY_REPEAT_LIMIT_MS"] = "2000";
        CaptureOnCamera::SetUp();
    }
};

TEST_F(CaptureOnBusyCamera, AStepBusyForLongerThanTheLimitFailsAndKeepsTheLink) {
    mProcess->WriteInput("busy 1000000000");
    ASSERT_TRUE(mProcess->WaitForOutput("busy 1000000000", 5s));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Run(Program({0x40}, {CaptureStep()}), 10s), 0x41);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 2s);
    EXPECT_LT(took, 5s);
    EXPECT_GE(Count("0x100E"), 3) << "the step was not repeated while busy";
    mProcess->WriteInput("busy 0");
    ASSERT_TRUE(mProcess->WaitForOutput("busy 0", 5s));
    EXPECT_EQ(SessionActive(), 1);
    EXPECT_EQ(Run(Program({0x40}, {CaptureStep()})), 0x40) << "the camera link still works";
}

// Feedback for a master that does not read fills the feedback pipe; the
// program drops what does not fit and goes on at once to its next step.
TEST_F(CaptureOnCamera, FeedbackForAStalledMasterNeverHoldsTheProgramUp) {
    int stalled = qtest::ConnectSmallWindow(mMasterPort, 4096);
    ASSERT_GE(stalled, 0);
    std::vector<Bytes> steps;
    // More than the pipe and the socket buffers hold together (several MB).
    for (int i = 0; i < 8000; ++i) steps.push_back(Feedback(FeedbackMessage(0x07, Bytes(995, static_cast<uint8_t>(i)))));
    steps.push_back(CaptureStep());
    ASSERT_TRUE(qtest::WriteAll(stalled, qtest::Message(0x0D, Program({0x40}, steps))));
    EXPECT_TRUE(qtest::WaitUntil([&] { return Count("0x100E") == 1; }, 4s))
        << "the program waited on the master for its feedback";
    EXPECT_TRUE(mProcess->WaitForOutput("dropped", 2s)) << "dropped feedback is not logged";
    close(stalled);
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
