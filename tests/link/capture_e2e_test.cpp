// Capture programs uploaded to the real Quorvex process over loopback TCP,
// as an app uploads them.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iterator>
#include <map>
#include <memory>
#include <string>

#include "CaptureTestSupport.h"

namespace {

using namespace std::chrono_literals;
using namespace ctest;

// Starts a fresh bridge process for each test, with its own root directory and ports, and talks to
// it through one master connection. A test uploads a program, then compares three streams: upload
// replies, out-of-band end reports and feedback. The status bytes build on the program's type: the
// plain type means accepted or completed, and the tests expect bit 0 added for refused or failed,
// bit 1 for busy and bit 2 for cancelled.
class CaptureProgram : public ::testing::Test {
protected:
    void SetUp() override {
        qtest::InstallPidofStandIn(mBin.path());
        qtest::WriteFile(mBin.file("pidof.out"), "4242\n");
        std::map<std::string, std::string> env = {
            {"PATH", mBin.path() + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin")},
            {"QUORVEX_ROOT", mRoot.path()},
            {"QUORVEX_MASTER_PORT", std::to_string(mMasterPort)},
            {"QUORVEX_VIEWER_PORT", std::to_string(qtest::FreePort())},
        };
        mProcess = std::make_unique<qtest::ChildProcess>(qtest::BinaryPath("Quorvex"), std::vector<std::string>{},
                                                        env, mBin.file("output"));
        // The child may not be listening yet, so connecting is given up to 10 seconds.
        mMaster = qtest::ConnectLoopbackWithin(mMasterPort, 10s);
        ASSERT_GE(mMaster, 0) << mProcess->output();
    }
    void TearDown() override {
        // gtest calls TearDown even after a fatal failure in SetUp, so the descriptor can still be
        // -1 here.
        if (mMaster >= 0) close(mMaster);
    }

    // A failed ASSERT returns from this helper only; the calling test goes on.
    void Upload(const Bytes &program) { ASSERT_TRUE(qtest::WriteAll(mMaster, qtest::Message(0x0D, program))); }

    // The payload is a little-endian length of 5, which counts itself, and then the code byte.
    void SendControl(uint8_t code) {
        ASSERT_TRUE(qtest::WriteAll(mMaster, qtest::Message(0x0C, {5, 0, 0, 0, code})));
    }

    // Reads until `replies` upload replies and `oob` out-of-band messages
    // have arrived (in whatever order: a quick program can end before its
    // reply is out), then briefly on for trailing feedback.
    MasterLog Collect(size_t replies, size_t oob, std::chrono::milliseconds limit = 8s) {
        MasterLog log;
        // EXPECT rather than ASSERT, because gtest's fatal assertions need a function returning
        // void. After a timeout the caller gets whatever had arrived.
        EXPECT_TRUE(ReadUntil(
            mMaster, log,
            [&](const MasterLog &l) { return l.Replies().size() >= replies && l.OutOfBand().size() >= oob; },
            limit))
            << mProcess->output();
        // Also catches surplus replies and reports, so the exact comparisons in the tests fail on
        // a duplicate.
        ReadFor(mMaster, log, 300ms);
        return log;
    }

    // True when the control handler answers the cancel code; it answers 0
    // while no program has ever run.
    // A cancel before any program ever ran writes no signal: it is answered 0.
    void ExpectCancelAnsweredZero() {
        // Works on a log of its own, so this 0 never shows up among the cancel replies a test
        // checks later. Callers wrap it in ASSERT_NO_FATAL_FAILURE to stop when it fails.
        SendControl(0xE0);
        MasterLog log;
        ASSERT_TRUE(ReadUntil(mMaster, log, [](const MasterLog &l) { return !l.ControlReplies(0xE0).empty(); }, 5s));
        EXPECT_EQ(log.ControlReplies(0xE0), std::vector<uint8_t>{0});
    }

    // Members are destroyed in reverse order, so the process object goes before the directories
    // its child uses.
    qtest::TempDir mRoot;
    qtest::TempDir mBin;
    int mMasterPort = qtest::FreePort();
    std::unique_ptr<qtest::ChildProcess> mProcess;
    int mMaster = -1;
};

// An 11-byte message: 4 length bytes, the code and 6 bytes of content. Wrapped in a feedback step
// it takes 16 bytes, which the length arithmetic below relies on.
Bytes Note(uint8_t n) { return FeedbackMessage(0x28, {n, 3, 10, 0, 0, 0}); }
const Bytes kShot = Container(1, 0x910F);

TEST_F(CaptureProgram, RepeatCountZeroRunsTheStepsOnceAndReportsThePlainType) {
    Upload(Program({0x28, 0, 1, 0}, {Feedback(Note(1))}));
    MasterLog log = Collect(1, 1);
    EXPECT_EQ(log.Replies(), std::vector<uint8_t>{0x28});
    EXPECT_EQ(log.OutOfBand(), std::vector<uint8_t>{0x28});
    EXPECT_EQ(log.Feedback(), std::vector<Bytes>{Note(1)});
}

TEST_F(CaptureProgram, RepeatCountTwoRunsThreePassesWithTheSameFeedback) {
    // The count is of repeats after the first pass, so 2 gives three notes but still a single end
    // report.
    Upload(Program({0x28, 2, 0, 1}, {Feedback(Note(1)), Sleep(0.1f)}));
    MasterLog log = Collect(1, 1);
    EXPECT_EQ(log.Replies(), std::vector<uint8_t>{0x28});
    EXPECT_EQ(log.OutOfBand(), std::vector<uint8_t>{0x28});
    EXPECT_EQ(log.Feedback(), std::vector<Bytes>(3, Note(1)));
}

TEST_F(CaptureProgram, AProgramWithoutStepsWaitsAndCompletes) {
    Upload(Program({0x30, 1, 1, 1}, {}));
    MasterLog log = Collect(1, 1);
    EXPECT_EQ(log.Replies(), std::vector<uint8_t>{0x30});
    EXPECT_EQ(log.OutOfBand(), std::vector<uint8_t>{0x30});
}

TEST_F(CaptureProgram, ASecondUploadWhileOneRunsIsRefusedAsBusy) {
    // The initial delay and the sleep keep this program running while the second upload arrives.
    Upload(Program({0x20, 0, 1, 0}, {Feedback(Note(1)), Sleep(0.5f), Feedback(Note(2))}));
    Upload(Program({0x40}, {Feedback(Note(9))}));
    MasterLog log = Collect(2, 1);
    // 0x22 is the running 0x20 with bit 1 set; the refused program's own type would have given
    // 0x42. Being refused, it gets no end report either, hence one in Collect.
    EXPECT_EQ(log.Replies(), (std::vector<uint8_t>{0x20, 0x22})) << "busy, with the running program's type";
    EXPECT_EQ(log.OutOfBand(), std::vector<uint8_t>{0x20});
    EXPECT_EQ(log.Feedback(), (std::vector<Bytes>{Note(1), Note(2)})) << "the first program undisturbed";
}

TEST_F(CaptureProgram, OnceTheOutcomeIsReportedTheNextProgramIsAccepted) {
    for (uint8_t type : {0x20, 0x28, 0x30, 0x38, 0x40}) {
        Upload(Program({type}, {}));
        MasterLog log;
        // No pause follows: the next upload leaves as soon as both messages are in, so the
        // executor must be free again by the time it reports the end.
        ASSERT_TRUE(ReadUntil(mMaster, log, [](const MasterLog &l) { return l.Replies().size() == 1 && l.OutOfBand().size() == 1; }, 5s));
        EXPECT_EQ(log.Replies(), std::vector<uint8_t>{type});
        EXPECT_EQ(log.OutOfBand(), std::vector<uint8_t>{type});
    }
}

TEST_F(CaptureProgram, FeedbackMessagesWrittenBackToBackArriveOneByOne) {
    // The smallest and the largest feedback message around a usual one.
    const Bytes empty = U32(4);
    // 5 + 1019 = 1024 bytes, the largest size accepted; the malformed programs below include one
    // of 1025.
    const Bytes largest = FeedbackMessage(0x28, Bytes(1019, 0xAB));
    Upload(Program({0x28}, {Feedback(empty), Feedback(largest), Feedback(Note(1)), Feedback(Note(2))}));
    MasterLog log = Collect(1, 1);
    ASSERT_TRUE(ReadUntil(mMaster, log, [](const MasterLog &l) { return l.Feedback().size() >= 4; }, 2s));
    EXPECT_EQ(log.Feedback(), (std::vector<Bytes>{empty, largest, Note(1), Note(2)}));
    EXPECT_EQ(log.OutOfBand(), std::vector<uint8_t>{0x28});
}

TEST_F(CaptureProgram, TheWalkMovesByWhatSleepAndFeedbackStepsCarry) {
    // A quarter-second sleep whose step length says 20, a feedback step whose
    // step length says 99: the walk moves by 9 and by 5 + the message.
    Upload(Program({0x28}, {Feedback(Note(1)), Sleep(0.25f, 20), Feedback(Note(2), 99), Feedback(Note(3))}));
    // The sleep step starts at offset 27 and really ends at 36, where the second note starts.
    // Trusting its stated 20 would land at 47, inside that note, and the stated 99 would run past
    // the program's 68 bytes.
    MasterLog log = Collect(1, 1);
    EXPECT_EQ(log.OutOfBand(), std::vector<uint8_t>{0x28});
    EXPECT_EQ(log.Feedback(), (std::vector<Bytes>{Note(1), Note(2), Note(3)}));
}

TEST_F(CaptureProgram, MalformedProgramsAreRefusedAndNeverRun) {
    // Really 11 + 16 = 27 bytes, with a length field of 28.
    Bytes lengthAboveThePayload = Program({0x28}, {Feedback(Note(1))});
    uint32_to_bytes(17 + 11, lengthAboveThePayload.data());
    // Really 36 bytes, with a length field of 27. That ends exactly on a step boundary, so only
    // the surplus bytes give it away.
    Bytes lengthBelowThePayload = Program({0x28}, {Feedback(Note(1)), Sleep(0)});
    uint32_to_bytes(11 + 16, lengthBelowThePayload.data());
    // Each program opens with a valid note, so one that ran up to its bad part would show as
    // feedback. The later entries hold a message length below 4, a message of 1025 bytes, a
    // 17-byte PTP step claiming 40 and then 16, and a 3-byte tail too short for a step header.
    const Bytes malformed[] = {
        lengthAboveThePayload,
        lengthBelowThePayload,
        Program({0x28}, {Feedback(Note(1)), Feedback(U32(2))}),
        Program({0x28}, {Feedback(Note(1)), Feedback(FeedbackMessage(1, Bytes(1020, 0)))}),
        Program({0x28}, {Feedback(Note(1)), Ptp({kShot}, 40)}),
        Program({0x28}, {Feedback(Note(1)), Ptp({kShot}, 16)}),
        Program({0x28}, {Feedback(Note(1)), Sleep(0.5f), Bytes{9, 0, 0}}),
    };
    for (const Bytes &program : malformed) Upload(program);
    MasterLog log = Collect(std::size(malformed), 0);
    // 0x29 for every one, not the busy 0x2A: a refusal must not leave the executor claimed.
    EXPECT_EQ(log.Replies(), std::vector<uint8_t>(std::size(malformed), 0x29));
    EXPECT_TRUE(log.Feedback().empty()) << "a refused program ran";
    EXPECT_TRUE(log.OutOfBand().empty());

    Upload(Program({0x28}, {Feedback(Note(1))}));
    log = Collect(1, 1);
    EXPECT_EQ(log.Replies(), std::vector<uint8_t>{0x28});
    EXPECT_EQ(log.Feedback(), std::vector<Bytes>{Note(1)});
}

TEST_F(CaptureProgram, APtpStepThatCannotReachTheCameraFailsTheProgram) {
    // No camera is attached: the relay can't write the step.
    Upload(Program({0x20, 2, 0, 1}, {Ptp({kShot}), Feedback(Note(1))}));
    MasterLog log = Collect(1, 1);
    // The upload is still accepted, since the failure only appears when the step runs. It ends all
    // the passes, so there is one report, 0x21.
    EXPECT_EQ(log.Replies(), std::vector<uint8_t>{0x20});
    EXPECT_EQ(log.OutOfBand(), std::vector<uint8_t>{0x21});
    EXPECT_TRUE(log.Feedback().empty()) << "steps after the failed one ran";
}

// Needs the control handler's answer to 0xE0; skipped while it has none.
TEST_F(CaptureProgram, CancelCodeEndsASleepAtOnce) {
    ASSERT_NO_FATAL_FAILURE(ExpectCancelAnsweredZero());
    // The 30-second sleep outlasts every limit below, so the test passes only if the cancel cuts
    // it short.
    Upload(Program({0x30}, {Feedback(Note(1)), Sleep(30), Feedback(Note(2))}));
    MasterLog log;
    // Waiting for the first note makes sure the program is past its initial delay and first step
    // before the cancel goes out.
    ASSERT_TRUE(ReadUntil(mMaster, log, [](const MasterLog &l) { return l.Feedback().size() == 1; }, 5s));
    SendControl(0xE0);
    // The cancel's reply and the end report may come in either order, so both are awaited.
    ASSERT_TRUE(ReadUntil(
        mMaster, log,
        [](const MasterLog &l) { return !l.OutOfBand().empty() && !l.ControlReplies(0xE0).empty(); }, 5s));
    ReadFor(mMaster, log, 300ms);
    EXPECT_EQ(log.ControlReplies(0xE0), std::vector<uint8_t>{1});
    EXPECT_EQ(log.OutOfBand(), std::vector<uint8_t>{0x34});
    EXPECT_EQ(log.Feedback(), std::vector<Bytes>{Note(1)});
}

// Needs the control handler's answer to 0xE0; skipped while it has none.
TEST_F(CaptureProgram, CancelCodeDuringTheInitialDelayEndsTheProgramBeforeItsFirstStep) {
    ASSERT_NO_FATAL_FAILURE(ExpectCancelAnsweredZero());
    // The cancel follows without waiting for the upload's reply; the delay of 2 keeps the first
    // step from running before it arrives.
    Upload(Program({0x30, 0, 2}, {Feedback(Note(1))}));
    SendControl(0xE0);
    MasterLog log = Collect(1, 1);
    EXPECT_EQ(log.Replies(), std::vector<uint8_t>{0x30});
    EXPECT_EQ(log.ControlReplies(0xE0), std::vector<uint8_t>{1});
    EXPECT_EQ(log.OutOfBand(), std::vector<uint8_t>{0x34});
    EXPECT_TRUE(log.Feedback().empty());
}

// procd stops the service with SIGTERM: a program in the middle of a long
// sleep ends at once, the master hears it was cancelled, and the process
// then dies of the signal as before.
TEST_F(CaptureProgram, AStopSignalEndsARunningProgramAsCancelledBeforeTheServiceDies) {
    Upload(Program({0x30}, {Feedback(Note(1)), Sleep(600), Feedback(Note(2))}));
    MasterLog log;
    ASSERT_TRUE(ReadUntil(mMaster, log, [](const MasterLog &l) { return l.Feedback().size() == 1; }, 5s));
    ASSERT_EQ(kill(mProcess->pid(), SIGTERM), 0);
    ASSERT_TRUE(ReadUntil(mMaster, log, [](const MasterLog &l) { return !l.OutOfBand().empty(); }, 5s))
        << mProcess->output();
    EXPECT_EQ(log.OutOfBand(), std::vector<uint8_t>{0x34});
    EXPECT_EQ(log.Feedback(), std::vector<Bytes>{Note(1)});
    // Ended, not yet reaped: a zombie.
    const std::string stat = "/proc/" + std::to_string(mProcess->pid()) + "/stat";
    EXPECT_TRUE(qtest::WaitUntil(
        [&] {
            const std::string text = qtest::ReadFile(stat);
            const size_t end = text.rfind(')');
            return end != std::string::npos && text.size() > end + 2 && text[end + 2] == 'Z';
        },
        5s))
        << "the service did not end";
    siginfo_t info{};
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(mProcess->pid()), &info, WEXITED | WNOWAIT), 0);
    EXPECT_EQ(info.si_code, CLD_KILLED);
    EXPECT_EQ(info.si_status, SIGTERM);
}

}  // namespace
