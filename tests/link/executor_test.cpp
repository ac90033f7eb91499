// The capture-program executor in-process: programs handed straight to
// HwPtp_HandleDelayMessage, cancels sent with InterruptDelayThread, PTP steps
// answered by a relay of the test's own. What the executor sends the master
// is read from a real master connection to the service's listener, which
// runs on a thread of the test process.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "CaptureTestSupport.h"
#include "link/ExecutorInternal.h"
#include "link/HwPtp.h"
#include "net/SocketController.h"

namespace {

using namespace std::chrono_literals;
using namespace ctest;

// The service's master listener on a free port, started once per process.
int ListenerPort() {
    static const int port = [] {
        int free = qtest::FreePort();
        setenv("QUORVEX_MASTER_PORT", std::to_string(free).c_str(), 1);
        std::thread(SocketController_SocketLoop).detach();
        return free;
    }();
    return port;
}

// Answers PTP steps from a script: one (bytes written, response code) pair
// per call, and records every container run it was given.
struct ScriptedRelay {
    std::mutex mutex;
    std::vector<std::pair<int, uint16_t>> answers;
    std::vector<Bytes> calls;
};
ScriptedRelay gRelay;

int RelayFromScript(const uint8_t *containers, uint32_t length, uint16_t *responseCode) {
    std::lock_guard<std::mutex> lock(gRelay.mutex);
    size_t call = gRelay.calls.size();
    gRelay.calls.emplace_back(containers, containers + length);
    auto answer = call < gRelay.answers.size() ? gRelay.answers[call] : std::make_pair(-1, uint16_t{0x2019});
    *responseCode = answer.second;
    return answer.first < 0 ? -1 : static_cast<int>(length);
}

class Executor : public ::testing::Test {
protected:
    void SetUp() override {
        mMaster = qtest::ConnectLoopbackWithin(ListenerPort(), 10s);
        ASSERT_GE(mMaster, 0);
        // The listener makes a connection current before it starts reading
        // it, so once a relay to the viewers is acknowledged everything sent
        // to the master reaches this socket.
        Bytes relay = {0, 0, 0, 0, 0xA0, 0, 0, 0, 0, 0};
        Append(relay, qtest::Message(0x0C, {5, 0, 0, 0, 0x42}));
        ASSERT_TRUE(qtest::WriteAll(mMaster, qtest::Message(0x0F, relay)));
        qtest::Received ack;
        ASSERT_TRUE(qtest::ReadMessage(mMaster, ack, 5s));
        ASSERT_EQ(ack.type, 0x0F);
    }
    void TearDown() override {
        SetCaptureStepRelay(nullptr);
        if (mMaster >= 0) close(mMaster);
    }

    static uint8_t Upload(const Bytes &wire) {
        Bytes program = HostOrder(wire);
        return HwPtp_HandleDelayMessage(program.data(), static_cast<uint32_t>(program.size()));
    }

    // Reads until the program's out-of-band message has arrived, then
    // briefly on, so that anything sent out of order would be seen.
    MasterLog RunToEnd(std::chrono::milliseconds limit = 8s) {
        MasterLog log;
        EXPECT_TRUE(ReadUntil(mMaster, log, [](const MasterLog &l) { return !l.OutOfBand().empty(); }, limit));
        ReadFor(mMaster, log, 300ms);
        return log;
    }

    int mMaster = -1;
};

const Bytes kShot = Container(1, 0x910F);
const Bytes kSetIso = Container(2, 0x9110, Bytes{0x0C, 0, 0, 0, 0x03, 0xD1, 0, 0, 0x48, 0, 0, 0});
Bytes Note(uint8_t n) { return FeedbackMessage(0x20, {n}); }

TEST_F(Executor, ProgramsThatFailTheCheckAreRefusedAndNeverRun) {
    // Each program would send feedback first if it ran.
    const Bytes good = Program({0x20}, {Feedback(Note(1))});
    Bytes lengthTooLarge = good;
    uint32_to_bytes(static_cast<uint32_t>(good.size() + 1), lengthTooLarge.data());
    Bytes emptyContainer = kShot;
    uint32_to_bytes(0, emptyContainer.data());
    const Bytes refused[] = {
        lengthTooLarge,
        Program({0x28}, {Feedback(Note(1)), Feedback(U32(3))}),
        Program({0x28}, {Feedback(Note(1)), Ptp({kShot}, 16)}),
        Program({0x28}, {Feedback(Note(1)), Step(10, emptyContainer)}),
        Program({0x28}, {Feedback(Note(1)), Sleep(1), Bytes{0, 0}}),
        Program({0x28}, {Feedback(Note(1)), Feedback(FeedbackMessage(1, Bytes(1020, 0)))}),
    };
    for (const Bytes &program : refused) EXPECT_EQ(Upload(program), program[4] | 1);

    // Refused before its header is read: a payload shorter than a header.
    Bytes shortProgram(good.begin(), good.begin() + 10);
    EXPECT_EQ(HwPtp_HandleDelayMessage(shortProgram.data(), 10), 1);
    EXPECT_EQ(HwPtp_HandleDelayMessage(nullptr, 11), 1);
    // Type 0 means "no program" inside the executor and can't run.
    EXPECT_EQ(Upload(Program({0}, {Feedback(Note(1))})), 1);
    // More bytes received than the program says it has.
    Bytes trailing = HostOrder(good);
    trailing.push_back(0);
    EXPECT_EQ(HwPtp_HandleDelayMessage(trailing.data(), static_cast<uint32_t>(trailing.size())), 0x21);

    EXPECT_TRUE(qtest::NothingArrivesWithin(mMaster, 500ms)) << "a refused program ran";
    // Nothing was left claimed: a good program runs.
    EXPECT_EQ(Upload(good), 0x20);
    MasterLog log = RunToEnd();
    EXPECT_EQ(log.OutOfBand(), std::vector<uint8_t>{0x20});
    EXPECT_EQ(log.Feedback(), std::vector<Bytes>{Note(1)});
}

TEST_F(Executor, TheEndReportComesAfterEveryFeedbackMessageOfTheProgram) {
    // Feedback goes through a pipe to its own writer thread; an app that
    // closes its progress display on the end report must still have seen
    // every message the program sent before it ended.
    std::vector<Bytes> steps;
    std::vector<Bytes> expected;
    for (uint8_t n = 1; n <= 40; ++n) {
        Bytes note = FeedbackMessage(0x20, Bytes(900, n));
        steps.push_back(Feedback(note));
        expected.push_back(note);
    }
    ASSERT_EQ(Upload(Program({0x20}, steps)), 0x20);
    MasterLog log = RunToEnd();
    EXPECT_EQ(log.Feedback(), expected);
    ASSERT_FALSE(log.messages.empty());
    EXPECT_EQ(log.messages.back().type, 0xFC) << "feedback arrived after the end report";
}

TEST_F(Executor, ACancelDuringASleepEndsTheProgramAtOnce) {
    ASSERT_EQ(Upload(Program({0x30}, {Feedback(Note(1)), Sleep(30), Feedback(Note(2))})), 0x30);
    MasterLog log;
    ASSERT_TRUE(ReadUntil(mMaster, log, [](const MasterLog &l) { return l.Feedback().size() == 1; }, 5s));
    EXPECT_EQ(InterruptDelayThread(), 1);
    // Well inside the 30 s the sleep would take.
    ASSERT_TRUE(ReadUntil(mMaster, log, [](const MasterLog &l) { return !l.OutOfBand().empty(); }, 5s));
    ReadFor(mMaster, log, 300ms);
    EXPECT_EQ(log.OutOfBand(), std::vector<uint8_t>{0x34});
    EXPECT_EQ(log.Feedback(), std::vector<Bytes>{Note(1)}) << "the step after the sleep ran";
}

TEST_F(Executor, ACancelDuringTheInitialDelayEndsTheProgramBeforeItsFirstStep) {
    ASSERT_EQ(Upload(Program({0x30, 0, 1}, {Feedback(Note(1)), Sleep(0.1f), Feedback(Note(2))})), 0x30);
    EXPECT_EQ(InterruptDelayThread(), 1);
    MasterLog log = RunToEnd();
    EXPECT_EQ(log.OutOfBand(), std::vector<uint8_t>{0x34});
    EXPECT_TRUE(log.Feedback().empty());
}

TEST_F(Executor, ACancelOutsideAProgramDoesNotReachTheNextOne) {
    EXPECT_EQ(InterruptDelayThread(), 0) << "no cancel pipe before the first program";
    ASSERT_EQ(Upload(Program({0x20}, {})), 0x20);
    EXPECT_EQ(RunToEnd().OutOfBand(), std::vector<uint8_t>{0x20});

    EXPECT_EQ(InterruptDelayThread(), 1) << "the last program's cancel pipe stays";
    ASSERT_EQ(Upload(Program({0x28}, {Sleep(0.2f), Feedback(Note(7))})), 0x28);
    MasterLog log = RunToEnd();
    EXPECT_EQ(log.OutOfBand(), std::vector<uint8_t>{0x28});
    EXPECT_EQ(log.Feedback(), std::vector<Bytes>{Note(7)});
}

TEST_F(Executor, ACancelledProgramWhoseTypeHasBitTwoLooksCompleted) {
    ASSERT_EQ(Upload(Program({0x24}, {Sleep(30)})), 0x24);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(InterruptDelayThread(), 1);
    EXPECT_EQ(RunToEnd(5s).OutOfBand(), std::vector<uint8_t>{0x24});
}

// Every wait of a program ends at a cancel, and the program reports it
// cancelled whichever wait it was in -- also the last one, after which the
// program has nothing left to run.
TEST_F(Executor, ACancelInAnyWaitEndsTheProgramAtOnceAsCancelled) {
    const struct {
        const char *name;
        Bytes program;
        size_t feedbackBeforeCancel;
    } cases[] = {
        {"initial delay", Program({0x28, 0, 60}, {Feedback(Note(1))}), 0},
        {"interval", Program({0x28, 1, 0, 60}, {Feedback(Note(1))}), 1},
        {"sleep step in the middle", Program({0x28}, {Feedback(Note(1)), Sleep(60), Feedback(Note(2))}), 1},
        {"sleep step at the end", Program({0x28}, {Feedback(Note(1)), Sleep(60)}), 1},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(Upload(c.program), 0x28) << c.name;
        MasterLog log;
        ASSERT_TRUE(ReadUntil(
            mMaster, log, [&](const MasterLog &l) { return l.Feedback().size() >= c.feedbackBeforeCancel; }, 5s))
            << c.name;
        // Let the program settle into its wait.
        std::this_thread::sleep_for(100ms);
        const auto cancelled = std::chrono::steady_clock::now();
        EXPECT_EQ(InterruptDelayThread(), 1) << c.name;
        ASSERT_TRUE(ReadUntil(mMaster, log, [](const MasterLog &l) { return !l.OutOfBand().empty(); }, 5s))
            << c.name << ": the wait did not end";
        const auto latency =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - cancelled);
        std::printf("cancel during the %s: reported after %lld ms\n", c.name, static_cast<long long>(latency.count()));
        ReadFor(mMaster, log, 200ms);
        EXPECT_EQ(log.OutOfBand(), std::vector<uint8_t>{0x2C}) << c.name;
        EXPECT_EQ(log.Feedback().size(), c.feedbackBeforeCancel) << c.name << ": a step after the wait ran";
        EXPECT_LT(latency, 2s) << c.name;
    }
}

// The service going down ends a waiting program at once as cancelled, and
// no program runs after that.
TEST_F(Executor, StoppingTheServiceEndsAWaitingProgramAsCancelledAndRefusesTheNext) {
    ASSERT_EQ(Upload(Program({0x28}, {Feedback(Note(1)), Sleep(60), Feedback(Note(2))})), 0x28);
    MasterLog log;
    ASSERT_TRUE(ReadUntil(mMaster, log, [](const MasterLog &l) { return l.Feedback().size() == 1; }, 5s));
    EXPECT_EQ(HwPtp_CaptureProgramRunning(), 1);
    HwPtp_StopCapturePrograms();
    ASSERT_TRUE(ReadUntil(mMaster, log, [](const MasterLog &l) { return !l.OutOfBand().empty(); }, 5s));
    EXPECT_EQ(log.OutOfBand(), std::vector<uint8_t>{0x2C});
    EXPECT_EQ(log.Feedback(), std::vector<Bytes>{Note(1)});
    // The program counts as running until its report has been sent, which
    // may be a moment after the report has arrived here.
    EXPECT_TRUE(qtest::WaitUntil([] { return HwPtp_CaptureProgramRunning() == 0; }, 2s));
    EXPECT_EQ(Upload(Program({0x20}, {Feedback(Note(3))})), 0x21);
    EXPECT_TRUE(qtest::NothingArrivesWithin(mMaster, 300ms));
}

TEST_F(Executor, PtpStepsEndTheProgramUnlessTheCameraAnswersOk) {
    const struct {
        const char *name;
        uint16_t repeat;
        std::vector<std::pair<int, uint16_t>> answers;
        uint8_t status;
        size_t relayCalls;
        std::vector<Bytes> feedback;
    } cases[] = {
        {"OK and vendor OK", 0, {{1, 0x2001}, {1, 0xA200}}, 0x20, 2, {Note(1), Note(2)}},
        {"every pass", 1, {{1, 0x2001}, {1, 0x2001}, {1, 0x2001}, {1, 0x2001}}, 0x20, 4,
         {Note(1), Note(2), Note(1), Note(2)}},
        {"general error", 0, {{1, 0x2002}}, 0x21, 1, {}},
        {"busy left over", 0, {{1, 0x2001}, {1, 0x2019}}, 0x21, 2, {Note(1)}},
        {"relay failure", 0, {{-1, 0x2019}}, 0x21, 1, {}},
        {"relay failure on the second pass", 1, {{1, 0x2001}, {1, 0x2001}, {-1, 0}}, 0x21, 3,
         {Note(1), Note(2)}},
    };
    SetCaptureStepRelay(RelayFromScript);
    for (const auto &c : cases) {
        {
            std::lock_guard<std::mutex> lock(gRelay.mutex);
            gRelay.answers = c.answers;
            gRelay.calls.clear();
        }
        const Bytes program =
            Program({0x20, c.repeat}, {Ptp({kShot}), Feedback(Note(1)), Ptp({kShot, kSetIso}), Feedback(Note(2))});
        ASSERT_EQ(Upload(program), 0x20) << c.name;
        MasterLog log = RunToEnd();
        EXPECT_EQ(log.OutOfBand(), std::vector<uint8_t>{c.status}) << c.name;
        EXPECT_EQ(log.Feedback(), c.feedback) << c.name;
        std::lock_guard<std::mutex> lock(gRelay.mutex);
        ASSERT_EQ(gRelay.calls.size(), c.relayCalls) << c.name;
        // Each step hands the relay exactly its container run.
        for (size_t i = 0; i < gRelay.calls.size(); ++i) {
            Bytes expected = kShot;
            if (i % 2 == 1) Append(expected, kSetIso);
            EXPECT_EQ(gRelay.calls[i], expected) << c.name << " call " << i;
        }
    }
}

TEST_F(Executor, AnUnknownStepKindFailsTheProgramWhereItStands) {
    ASSERT_EQ(Upload(Program({0x30, 3}, {Feedback(Note(1)), Step(0x55, {9, 9, 9}), Feedback(Note(2))})), 0x30);
    MasterLog log = RunToEnd();
    EXPECT_EQ(log.OutOfBand(), std::vector<uint8_t>{0x31});
    EXPECT_EQ(log.Feedback(), std::vector<Bytes>{Note(1)}) << "only the steps before it, on the first pass";
}

}  // namespace

namespace {

// The executor's relay gives a busy camera a minute; only the development
// seam (unset in this process) shortens that.
TEST(BusyRepeats, EndAfterAMinuteUnlessTheSeamSaysOtherwise) {
    EXPECT_EQ(kBusyRepeatLimitSeconds, 60u);
    ASSERT_EQ(getenv("QUORVEX_BUSY_REPEAT_LIMIT_MS"), nullptr);
    EXPECT_EQ(BusyRepeatLimitMilliseconds(), 60000u);
}

}  // namespace
