// The Canon EOS session, model support, capture, bulb, live view and movie
// paths against the emulated bodies through the real USB transport.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "camera/EosFixture.h"

namespace camera_test {
namespace {

// Property codes on the body, given to Turn, Dial, Record and CurrentValue. Operation codes stay
// bare literals in the expected lists. kModeDial and kMode are two different properties: the tests
// turn the first on the "canon" body and the second on the 450D.
constexpr uint32_t kShutter = 0xD102, kDrive = 0xD106, kModeDial = 0xD138, kMode = 0xD105;
constexpr uint32_t kEvfOutput = 0xD1B0, kEvfMode = 0xD1B1, kPreview = 0xD1B2, kRecordStatus = 0xD1B8;

// One request as the body received it. The defaulted equality compares the code and all the
// parameters, so comparing two vectors of Op checks the number, the order and the arguments of the
// requests together. Data sent along with a request is not part of it.
struct Op {
    uint16_t code;
    std::vector<uint32_t> params;
    bool operator==(const Op &) const = default;
};

// GoogleTest prints through this when a comparison fails, which is why it sits in the namespace of
// Op. The hex setting stays on for the parameters too, so a press prints as 0x9128(1,0,) with a
// comma after each parameter.
std::ostream &operator<<(std::ostream &out, const Op &op) {
    out << std::hex << "0x" << op.code << "(";
    for (uint32_t p : op.params) out << p << ",";
    return out << ")";
}

class EosSession : public EosOnCamera {
protected:
    // The mark is a position in the body's request history. Take it after the preparing calls,
    // because a Turn polls the body and that traffic would otherwise fall into the list under
    // test.
    std::vector<Op> OpsSince(size_t mark) const {
        std::vector<Op> out;
        for (const emu::Request &request : OperationsSince(mark)) out.push_back({request.code, request.params});
        return out;
    }

    // The body changes a property by itself and the library hears of it.
    void Turn(uint16_t code, int64_t value) {
        // Dial changes only the emulated body. The event check that follows fetches the change
        // into the library's own record, which later capture and bulb decisions read. A fatal
        // assertion leaves just this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop
        // as well.
        ASSERT_TRUE(camera->Dial(code, emu::PropertyValue{value, {}})) << std::hex << code;
        ASSERT_EQ(PtpGenericInterface_EventCheck(1), kEosOk);
    }

    // A hold on the event loop belongs to a thread, so asking from the test's own thread would not
    // show whether a capture had left the loop held. The helper thread gives back what it took
    // before it ends, and the join makes its answer final.
    bool EventLoopFreeForAnotherThread() {
        std::atomic<bool> took{false};
        std::thread other([&] {
            if (Generic_LockEventLoop()) {
                took = true;
                Generic_UnlockEventLoop();
            }
        });
        other.join();
        return took;
    }
};

TEST_F(EosSession, TheSessionStartSwitchesRemoteModeAndEventsOnThenPolls) {
    ASSERT_NO_FATAL_FAILURE(Connect("canon"));
    const size_t mark = Mark();
    ASSERT_EQ(PtpGenericInterface_StartSession(1), kEosOk);
    std::vector<Op> ops;
    for (size_t i = mark; i < camera->Requests().size(); ++i)
        ops.push_back({camera->Requests()[i].code, camera->Requests()[i].params});
    // The texts the body sends as lists alone (owner, serial number,
    // artist, copyright) are asked for, and their values fetched.
    EXPECT_EQ(ops, (std::vector<Op>{{0x1001, {}},
                                    {0x9114, {1}},
                                    {0x9115, {1}},
                                    {0x9116, {}},
                                    {0x9127, {0xD115}},
                                    {0x9127, {0xD1AF}},
                                    {0x9127, {0xD1D0}},
                                    {0x9127, {0xD1D1}},
                                    {0x9116, {}}}));
    EXPECT_EQ(PtpGenericInterface_KeepAlive(), kEosOk);
    EXPECT_EQ(camera->Requests().back().code, 0x911D);
    EXPECT_EQ(PtpEosInterface_SetHdCapacity(1, 2, 3), kEosOk);
    EXPECT_EQ(camera->Requests().back().params, (std::vector<uint32_t>{1, 2, 3}));
    EXPECT_EQ(PtpEosInterface_FinishedCardController(), 1);  // a body with 0x9128
}

TEST_F(EosSession, AModelOutsideTheTableIsUsableWithLimitations) {
    // A copy of a profile whose own name is fully supported. Only the name changes, so the weaker
    // start result can come from nothing else.
    emu::Profile body = *emu::FindProfile("canon-650d");
    body.model = "Canon EOS M";
    ASSERT_NO_FATAL_FAILURE(Start(body));
    EXPECT_EQ(startResult, PTP_MODEL_PARTLY_SUPPORTED);
    EXPECT_GT(Generic_PropertyCount(), 40u);  // the session is usable
}

// --- Model support ---------------------------------------------------------------

struct Model {
    const char *name;
    // 1 stands for full support and is compared as kEosOk. Any other value, -1 in the table,
    // expects PTP_MODEL_PARTLY_SUPPORTED.
    int result;
    // The raw picture size that PtpEosInterface_AdjustRawPixelSize has to fill in for this name.
    uint32_t width, height;
    // The number PtpGenericInterface_CameraModel reports. Most rows expect 0, so 0 does not
    // identify a body.
    uint8_t model;
    // Expected answers of three separate queries, compared as exactly 0 or 1.
    int canFocus, forceLiveViewAF, alwaysSendMovie;
    uint8_t movieMinutes;
};

class EosModels : public EosSession, public ::testing::WithParamInterface<Model> {};

// Each row runs on the same "canon" body with just the name replaced. The 450D row therefore
// expects no focus support although the body underneath has not changed, which shows that the name
// alone decides.
TEST_P(EosModels, TheModelNameDecidesTheSettings) {
    const Model m = GetParam();
    emu::Profile body = *emu::FindProfile("canon");
    body.model = m.name;
    ASSERT_NO_FATAL_FAILURE(Start(body));
    EXPECT_EQ(startResult, m.result == 1 ? kEosOk : PTP_MODEL_PARTLY_SUPPORTED);
    // Starts as zeros, so the width and height checked below must have been written by the call.
    PtpObjectInfo info{};
    PtpEosInterface_AdjustRawPixelSize(&info);
    EXPECT_EQ(Field(info.imageWidth), m.width);
    EXPECT_EQ(Field(info.imageHeight), m.height);
    EXPECT_EQ(PtpGenericInterface_CameraModel(), m.model);
    EXPECT_EQ(PtpEosInterface_CanFocus(), m.canFocus);
    EXPECT_EQ(Eos_NeedToForceLiveViewAF(), m.forceLiveViewAF);
    EXPECT_EQ(Eos_AlwaysSendMovieCommand(), static_cast<uint32_t>(m.alwaysSendMovie));
    EXPECT_EQ(PtpGenericInterface_MaxMovieRecordingMinutes(), m.movieMinutes);
}

// Several names differ only at the end. "Canon EOS 5D" begins both the Mark II and the Mark III
// name, and "1D Mark III" differs from "1Ds Mark III" by one letter, yet their settings differ, so
// matching by prefix would fail here. The lower-case row at the end expects the same settings as
// the first one: case does not count. Partial support does not imply one common size either, as
// the 5D has 5616x3744 and the EOS M 3888x2592.
INSTANTIATE_TEST_SUITE_P(
    Canon, EosModels,
    ::testing::Values(Model{"Canon EOS 5D Mark III", 1, 5760, 3840, 0, 1, 0, 1, 30},
                      Model{"Canon EOS 5D Mark II", 1, 5616, 3744, 225, 1, 1, 0, 10},
                      Model{"Canon EOS 5D", -1, 5616, 3744, 0, 1, 0, 1, 10},
                      Model{"Canon EOS 650D", 1, 5184, 3456, 228, 1, 0, 1, 10},
                      Model{"Canon EOS REBEL T4i", 1, 5184, 3456, 228, 1, 0, 1, 10},
                      Model{"Canon EOS 550D", 1, 5184, 3456, 0, 1, 0, 1, 10},
                      Model{"Canon EOS 450D", 1, 4272, 2848, 0, 0, 0, 1, 10},
                      Model{"Canon EOS 40D", 1, 3888, 2592, 0, 0, 0, 1, 10},
                      Model{"Canon EOS-1D Mark IV", 1, 4896, 3264, 0, 1, 0, 0, 10},
                      Model{"Canon EOS-1D X", 1, 5184, 3456, 0, 1, 0, 0, 30},
                      Model{"Canon EOS-1D Mark III", -1, 3888, 2592, 0, 1, 0, 1, 10},
                      Model{"Canon EOS-1Ds Mark III", 1, 5616, 3744, 0, 0, 0, 1, 10},
                      Model{"Canon EOS Kiss X7", 1, 5184, 3456, 228, 1, 0, 1, 10},
                      Model{"Canon EOS 100D", 1, 5184, 3456, 229, 1, 0, 1, 10},
                      Model{"Canon EOS M", -1, 3888, 2592, 0, 1, 0, 1, 10},
                      Model{"Canon EOS 750D", 1, 4752, 3168, 0, 1, 0, 1, 10},
                      Model{"canon eos 5d mark iii", 1, 5760, 3840, 0, 1, 0, 1, 30}),
    [](const ::testing::TestParamInfo<Model> &info) {
        // GoogleTest accepts only letters, digits and underscores in a parameter name and wants
        // each name once. "Canon EOS-1D X", the tenth row, becomes Canon_EOS_1D_X_9; the index
        // keeps two names apart that turn into the same text. The cast is needed because isalnum
        // is undefined for negative char values.
        std::string name;
        for (const char *c = info.param.name; *c != '\0'; ++c)
            name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
        return name + "_" + std::to_string(info.index);
    });

// Settings live in the library and outlast a camera, so each session start has to set all of them
// again. The first change has to switch values on, the second has to switch them back to 0; a
// start that only ever set flags would pass the first and fail the second.
TEST_F(EosSession, ASecondCameraGetsItsOwnSettings) {
    ASSERT_NO_FATAL_FAILURE(Start("canon-450d"));
    ASSERT_EQ(startResult, kEosOk);
    EXPECT_EQ(PtpEosInterface_CanFocus(), 0);
    // The 450D is unplugged and a 5D Mark II takes its place.
    Generic_ClearProperties();
    // The library lets go of the old body before the bus loses it, and the new one is plugged in
    // before Usb_Initialize runs, so that the transport finds it. The port is stored again because
    // the next Unplug needs the new one.
    Usb_Close();
    bus.Unplug(port);
    camera = std::make_shared<emu::Camera>(*emu::FindProfile("canon-5d2"));
    port = bus.PlugCamera(camera);
    ASSERT_EQ(Usb_Initialize(), 1);
    ASSERT_EQ(PtpGenericInterface_OpenSession(), kEosOk);
    ASSERT_EQ(PtpGenericInterface_StartSession(1), kEosOk);
    EXPECT_EQ(PtpEosInterface_CanFocus(), 1);
    EXPECT_EQ(Eos_NeedToForceLiveViewAF(), 1);
    EXPECT_EQ(PtpGenericInterface_CameraModel(), 225);
    // And a 5D Mark III after that does not keep the 5D Mark II's.
    Generic_ClearProperties();
    Usb_Close();
    bus.Unplug(port);
    camera = std::make_shared<emu::Camera>(*emu::FindProfile("canon"));
    port = bus.PlugCamera(camera);
    ASSERT_EQ(Usb_Initialize(), 1);
    ASSERT_EQ(PtpGenericInterface_OpenSession(), kEosOk);
    ASSERT_EQ(PtpGenericInterface_StartSession(1), kEosOk);
    EXPECT_EQ(Eos_NeedToForceLiveViewAF(), 0);
    EXPECT_EQ(PtpGenericInterface_CameraModel(), 0);
}

// --- Capture -----------------------------------------------------------------------

TEST_F(EosSession, ASingleShotIsOneRemoteRelease) {
    ASSERT_NO_FATAL_FAILURE(Start("canon"));
    // Events left over from the session start would otherwise be counted with those of the picture
    // below.
    DrainEvents();
    const size_t before = camera->ObjectHandles().size();
    size_t mark = Mark();
    // In the drive mode the body starts with, the capture is a single 0x910F. No button stays
    // down, so the release after it sends nothing and still succeeds; a host can pair the two
    // calls without looking at the drive mode.
    EXPECT_EQ(PtpGenericInterface_InitiateImageCapture(), kEosOk);
    EXPECT_EQ(OpsSince(mark), (std::vector<Op>{{0x910F, {}}}));
    mark = Mark();
    EXPECT_EQ(PtpGenericInterface_InitiateShutterRelease(), kEosOk);  // nothing owed
    EXPECT_TRUE(OpsSince(mark).empty());
    EXPECT_TRUE(EventLoopFreeForAnotherThread());

    // The picture arrives in the event data as an object and a completion.
    ASSERT_EQ(PtpGenericInterface_EventCheck(1), kEosOk);
    ASSERT_EQ(camera->ObjectHandles().size(), before + 1);
    // Drained only after the event check, since the poll is what turns the body's event data into
    // queue entries. The size is asserted before the entries are indexed. The object comes before
    // the completion, and its detail is the handle of the new picture.
    std::vector<Queued> events = DrainEvents();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].code, static_cast<uint32_t>(PTP_EVENT_OBJECT_ADDED));
    EXPECT_EQ(events[0].detail, camera->ObjectHandles().back());
    EXPECT_EQ(events[1].code, static_cast<uint32_t>(PTP_EVENT_CAPTURE_COMPLETE));
}

TEST_F(EosSession, ContinuousDriveHoldsTheButtonUntilTheReleaseFromAnotherThread) {
    ASSERT_NO_FATAL_FAILURE(Start("canon"));
    ASSERT_NO_FATAL_FAILURE(Turn(kDrive, 1));  // continuous
    size_t mark = Mark();
    EXPECT_EQ(PtpGenericInterface_InitiateImageCapture(), kEosOk);
    // The button goes down in two stages, 1 and then 2. The second parameter is 0 here and 1 after
    // a successful focus, as a later test shows. The call returns with both stages down and the
    // event loop still held.
    EXPECT_EQ(OpsSince(mark), (std::vector<Op>{{0x9128, {1, 0}}, {0x9128, {2, 0}}}));

    // No poll while the button is down: a polling thread waits.
    std::atomic<bool> polled{false};
    std::thread poller([&] {
        if (Generic_LockEventLoop()) {
            polled = true;
            Generic_UnlockEventLoop();
        }
    });
    // Gives the other thread time to reach the lock. If the press did not hold the event loop,
    // polled would be true by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_FALSE(polled.load());
    // The release comes from yet another thread and ends the hold.
    mark = Mark();
    int released = 0;
    // The hold was taken on the test's thread and has to end from a different one. The releaser is
    // joined first because the poller can only finish once the loop has been given up.
    std::thread releaser([&] { released = PtpGenericInterface_InitiateShutterRelease(); });
    releaser.join();
    poller.join();
    EXPECT_EQ(released, kEosOk);
    EXPECT_TRUE(polled.load());
    // The stages come up in reverse order, 2 before 1. The poller sends no request of its own, so
    // these two are the whole list.
    EXPECT_EQ(OpsSince(mark), (std::vector<Op>{{0x9129, {2}}, {0x9129, {1}}}));
    // A second release owes nothing.
    mark = Mark();
    EXPECT_EQ(PtpGenericInterface_InitiateShutterRelease(), kEosOk);
    EXPECT_TRUE(OpsSince(mark).empty());
}

// Runs call on a thread of its own: its result, or nothing when it has not
// returned within the limit (a deadlock; the thread is left blocked).
std::optional<int> ReturnsWithin(std::function<int()> call, std::chrono::milliseconds limit) {
    struct State {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<int> result;
    };
    auto state = std::make_shared<State>();
    std::thread([state, call] {
        const int result = call();
        std::lock_guard<std::mutex> lock(state->mutex);
        state->result = result;
        state->done.notify_all();
    }).detach();
    std::unique_lock<std::mutex> lock(state->mutex);
    state->done.wait_for(lock, limit, [&] { return state->result.has_value(); });
    return state->result;
}

// While a press holds the button down (continuous drive, a bulb), another
// thread's second shot, bulb start, press, focus stack or capture-and-wait
// is refused at once with no shutter operation sent, and the release still
// ends the held press (the refused call did not release it).
TEST_F(EosSession, ASecondPressWhileTheButtonIsHeldIsRefusedAndTheReleaseStillWorks) {
    struct Case {
        const char *what;
        std::function<int()> call;
    };
    const std::vector<Case> cases = {
        {"capture", [] { return PtpGenericInterface_InitiateImageCapture(); }},
        {"capture released at once", [] { return PtpEosInterface_InitiateImageCapture(1); }},
        {"bulb start", [] { return PtpGenericInterface_StartBulb(); }},
        {"press", [] { return PtpEosInterface_InitiateShutterPress(); }},
        {"focus stack", [] { return PtpEosInterface_DoFocusStack(2, 3); }},
        {"capture and wait",
         [] {
             uint32_t handle = 0;
             return PtpGenericInterface_CaptureAndWait(1000, &handle);
         }},
    };
    ASSERT_NO_FATAL_FAILURE(Start("canon"));
    // Each case's first press follows the last case's shot at once: the body
    // writes at once here, so that press is not refused as busy.
    camera->SetTimeScale(0);
    ASSERT_NO_FATAL_FAILURE(Turn(kDrive, 1));  // continuous: the button stays down
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(PtpGenericInterface_InitiateImageCapture(), kEosOk);
        size_t mark = Mark();
        const std::optional<int> second = ReturnsWithin(c.call, std::chrono::seconds(5));
        ASSERT_TRUE(second.has_value()) << "the second press waits for ever";
        EXPECT_EQ(*second, PTP_ERROR_SHUTTER_HELD);
        for (const Op &op : OpsSince(mark))  // no press, release or one-shot capture
            EXPECT_TRUE(op.code != 0x9128 && op.code != 0x9129 && op.code != 0x910F) << op;
        mark = Mark();
        const std::optional<int> released =
            ReturnsWithin([] { return PtpGenericInterface_InitiateShutterRelease(); }, std::chrono::seconds(5));
        ASSERT_TRUE(released.has_value()) << "the release waits for ever";
        EXPECT_EQ(*released, kEosOk);
        EXPECT_EQ(OpsSince(mark), (std::vector<Op>{{0x9129, {2}}, {0x9129, {1}}}));
        EXPECT_TRUE(EventLoopFreeForAnotherThread());
    }
    // Released, the next shot is taken again (the stack asked for no
    // autofocus, as a stack that ran does).
    const size_t mark = Mark();
    EXPECT_EQ(PtpEosInterface_InitiateImageCapture(1), kEosOk);
    EXPECT_EQ(OpsSince(mark),
              (std::vector<Op>{{0x9128, {1, 1}}, {0x9128, {2, 1}}, {0x9129, {2}}, {0x9129, {1}}}));
}

// The host's reads copy from the property table under its own short lock:
// during a bulb exposure, whose press holds the event-loop lock until the
// release, each of them returns at once with the table's values.
TEST_F(EosSession, PropertyReadsDoNotWaitForAHeldBulbExposure) {
    ASSERT_NO_FATAL_FAILURE(Start("canon"));
    ASSERT_NO_FATAL_FAILURE(Turn(kShutter, 0x0C));  // Manual, bulb
    DrainEvents();
    ASSERT_NO_FATAL_FAILURE(Turn(kDrive, 1));  // a change queued for BlockForEvent
    ASSERT_EQ(PtpGenericInterface_StartBulb(), kEosOk);  // the button stays down
    const struct {
        const char *what;
        std::function<int()> read;
        int expected;
    } reads[] = {
        {"GetJniProperty",
         [] {
             PtpHostProperty property;
             PtpGenericInterface_GetJniProperty(&property, kShutter);
             return static_cast<int>(property.value);
         },
         0x0C},
        {"GetPropertyText",
         [] {
             char text[64];
             return PtpGenericInterface_GetPropertyText(kShutter, text, sizeof text) == 1 &&
                    std::string(text) == "bulb";
         },
         1},
        {"GetPropertyOption",
         [] {
             uint32_t value = 0;
             char text[64];
             return PtpGenericInterface_GetPropertyOption(kDrive, 0, &value, text, sizeof text);
         },
         1},
        {"BlockForEvent",
         [] {
             PtpHostProperty property;
             PtpObjectRecord object;
             const int code = PtpJniInterface_BlockForEvent(&property, &object);
             return code == PTP_EVENT_PROPERTY_CHANGED ? static_cast<int>(property.value) : -code;
         },
         1},
    };
    for (const auto &r : reads) {
        SCOPED_TRACE(r.what);
        const std::optional<int> result = ReturnsWithin(r.read, std::chrono::seconds(5));
        EXPECT_TRUE(result.has_value()) << "the read waits for the exposure";
        if (result.has_value()) {
            EXPECT_EQ(*result, r.expected);
        }
    }
    EXPECT_EQ(PtpGenericInterface_StopBulb(), kEosOk);
}

TEST_F(EosSession, ReleaseNowPressesAndReleasesInOneCall) {
    ASSERT_NO_FATAL_FAILURE(Start("canon"));
    // 0x13 is 19, which SmallQueries expects not to count as continuous. The capture still goes
    // through press and release instead of 0x910F, so being continuous is not the only reason for
    // the press path.
    ASSERT_NO_FATAL_FAILURE(Turn(kDrive, 0x13));  // silent single
    const size_t mark = Mark();
    // The argument 1 asks for the release within the same call. Nothing is owed afterwards and the
    // event loop is free again without a second call.
    EXPECT_EQ(PtpEosInterface_InitiateImageCapture(1), kEosOk);
    EXPECT_EQ(OpsSince(mark),
              (std::vector<Op>{{0x9128, {1, 0}}, {0x9128, {2, 0}}, {0x9129, {2}}, {0x9129, {1}}}));
    EXPECT_TRUE(EventLoopFreeForAnotherThread());
}

TEST_F(EosSession, AFocusedCameraTakesThePressPath) {
    ASSERT_NO_FATAL_FAILURE(Start("canon"));
    DrainEvents();
    EXPECT_EQ(PtpEosInterface_Focus(), kEosOk);
    std::vector<Queued> events = DrainEvents();
    // The queue was emptied before the focus call, so this one entry, with detail 0xD108, comes
    // from focusing.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].detail, 0xD108u);
    const size_t mark = Mark();
    EXPECT_EQ(PtpEosInterface_InitiateImageCapture(1), kEosOk);
    // The drive mode is untouched, so without the focus this body would get a single 0x910F as in
    // the single-shot test. The focus alone moves the capture to the button and sets the second
    // parameter of both presses to 1.
    EXPECT_EQ(OpsSince(mark),
              (std::vector<Op>{{0x9128, {1, 1}}, {0x9128, {2, 1}}, {0x9129, {2}}, {0x9129, {1}}}));
    EXPECT_EQ(PtpEosInterface_StopFocus(), kEosOk);
    EXPECT_EQ(PtpEosInterface_FocusLock(), kEosOk);
    EXPECT_EQ(PtpEosInterface_FocusUnlock(), kEosOk);
    // Adding 4 skips the press and release requests checked above. What remains is one request for
    // each of the three calls, in the order they were made.
    EXPECT_EQ(OpsSince(mark + 4), (std::vector<Op>{{0x9160, {}}, {0x9014, {}}, {0x9015, {}}}));
}

TEST_F(EosSession, BulbModeFollowsTheModeAndTheShutterSpeed) {
    ASSERT_NO_FATAL_FAILURE(Start("canon"));
    struct Case {
        int64_t mode, shutter;
        int bulb;
    };
    // Mode 3 is bulb only together with shutter 0x0C: the same mode with 0x10 is not. Mode 4 is
    // bulb with another shutter value, 0x78. Modes 2 and 1 are not bulb even with those two
    // shutter values, so the shutter alone never decides.
    for (const Case c : {Case{3, 0x0C, 1}, Case{3, 0x10, 0}, Case{4, 0x78, 1}, Case{2, 0x0C, 0}, Case{1, 0x78, 0}}) {
        ASSERT_NO_FATAL_FAILURE(Turn(kModeDial, c.mode));
        ASSERT_NO_FATAL_FAILURE(Turn(kShutter, c.shutter));
        EXPECT_EQ(PtpGenericInterface_IsBulbMode(), c.bulb) << c.mode << " " << c.shutter;
    }
}

TEST_F(EosSession, ABulbExposureHoldsTheButtonOnABodyWithIt) {
    ASSERT_NO_FATAL_FAILURE(Start("canon"));
    ASSERT_NO_FATAL_FAILURE(Turn(kShutter, 0x0C));  // Manual, bulb
    const size_t objects = camera->ObjectHandles().size();
    size_t mark = Mark();
    // Presses like a continuous capture and leaves the button down. The picture exists on the body
    // only after StopBulb, which is why the object count is compared on both sides of the
    // exposure.
    EXPECT_EQ(PtpGenericInterface_StartBulb(), kEosOk);
    EXPECT_EQ(OpsSince(mark), (std::vector<Op>{{0x9128, {1, 0}}, {0x9128, {2, 0}}}));
    EXPECT_EQ(camera->ObjectHandles().size(), objects);  // still exposing
    mark = Mark();
    EXPECT_EQ(PtpGenericInterface_StopBulb(), kEosOk);
    EXPECT_EQ(OpsSince(mark), (std::vector<Op>{{0x9129, {2}}, {0x9129, {1}}}));
    EXPECT_EQ(camera->ObjectHandles().size(), objects + 1);
    EXPECT_TRUE(EventLoopFreeForAnotherThread());
}

TEST_F(EosSession, ABulbExposureUsesTheBulbOperationsOnABodyWithoutTheButton) {
    ASSERT_NO_FATAL_FAILURE(Start("canon-450d"));
    // The body writes its shots at once: the second release must not meet
    // the first still being written.
    camera->SetTimeScale(0);
    ASSERT_NO_FATAL_FAILURE(Turn(kMode, 4));
    EXPECT_EQ(PtpEosInterface_FinishedCardController(), kEosOk);  // sets the connection mode again
    const size_t objects = camera->ObjectHandles().size();
    size_t mark = Mark();
    EXPECT_EQ(PtpGenericInterface_StartBulb(), kEosOk);
    EXPECT_EQ(PtpGenericInterface_StopBulb(), kEosOk);
    EXPECT_EQ(OpsSince(mark), (std::vector<Op>{{0x9125, {}}, {0x9126, {}}}));
    EXPECT_EQ(camera->ObjectHandles().size(), objects + 1);
    // A plain capture in bulb is refused before anything is sent: bulb
    // exposures are StartBulb's.
    mark = Mark();
    EXPECT_EQ(PtpGenericInterface_InitiateImageCapture(), PTP_ERROR_BULB_MODE);
    EXPECT_TRUE(OpsSince(mark).empty());
    // Without the button every capture is a one-shot release, whatever the
    // drive mode.
    ASSERT_NO_FATAL_FAILURE(Turn(kMode, 3));
    ASSERT_NO_FATAL_FAILURE(Turn(kDrive, 1));
    mark = Mark();
    EXPECT_EQ(PtpGenericInterface_InitiateImageCapture(), kEosOk);
    EXPECT_EQ(OpsSince(mark), (std::vector<Op>{{0x910F, {}}}));
}

TEST_F(EosSession, AFailingPressStillOwesItsRelease) {
    ASSERT_NO_FATAL_FAILURE(Start("canon"));
    ASSERT_NO_FATAL_FAILURE(Turn(kDrive, 1));
    // Both busy answers are used up by the capture, so the release that follows is answered
    // normally.
    camera->AnswerBusy(2);  // the press and its one repeat
    // The body's own answer, the standard PTP code for a busy device, is handed back to the
    // caller. The failed press still counts as one to be undone: the release sends both stages and
    // leaves the event loop free.
    EXPECT_EQ(PtpGenericInterface_InitiateImageCapture(), 0x2019);
    const size_t mark = Mark();
    EXPECT_EQ(PtpGenericInterface_InitiateShutterRelease(), kEosOk);
    EXPECT_EQ(OpsSince(mark), (std::vector<Op>{{0x9129, {2}}, {0x9129, {1}}}));
    EXPECT_TRUE(EventLoopFreeForAnotherThread());
}

TEST_F(EosSession, APressThatFindsTheEventLoopTakenLeavesItToItsHolder) {
    ASSERT_NO_FATAL_FAILURE(Start("canon"));
    ASSERT_NO_FATAL_FAILURE(Turn(kDrive, 1));
    // This thread polls (holds the event loop) and asks for a capture.
    ASSERT_TRUE(Generic_LockEventLoop());
    // The press cannot take the event loop while a poll on the same thread has it, so it gives up
    // with -1. The release is owed all the same.
    EXPECT_EQ(PtpGenericInterface_InitiateImageCapture(), -1);
    // The release owed is sent, and the poll's hold stays the poll's.
    const size_t mark = Mark();
    EXPECT_EQ(PtpGenericInterface_InitiateShutterRelease(), kEosOk);
    EXPECT_EQ(OpsSince(mark), (std::vector<Op>{{0x9129, {2}}, {0x9129, {1}}}));
    // The release must not unlock a hold the press never got. If it did, this thread would have
    // lost the loop in the middle of its poll.
    EXPECT_TRUE(Generic_EventLoopHeldByCaller());
    EXPECT_TRUE(Generic_UnlockEventLoop());
}

TEST_F(EosSession, ThePollingThreadDeliversDialledChangesAndWaitsOutAPress) {
    ASSERT_NO_FATAL_FAILURE(Connect("canon"));
    // As a host sets up: the default callback posts the host's semaphore.
    PtpGenericInterface_Initialize(Usb_WritePtpMessage, Usb_ReadPtpMessageEndian, Usb_SetLock,
                                   PtpGenericInterface_DefaultEventCallback);
    ASSERT_EQ(PtpGenericInterface_StartSession(1), kEosOk);
    // Clears what the session start queued, so that the first event the blocked host receives is
    // the change dialled below.
    DrainEvents();
    Generic_SetEventPollPause(10000);
    ASSERT_EQ(PtpGenericInterface_StartEventCheckLoop(nullptr), 0);
    // Dial and not Turn: the polling thread has to fetch this change itself, without an event
    // check from the test.
    ASSERT_TRUE(camera->Dial(0xD103, emu::PropertyValue{0x58, {}}));
    auto blocked = std::async(std::launch::async, [] {
        PtpHostProperty property;
        PtpObjectRecord object;
        const int code = PtpJniInterface_BlockForEvent(&property, &object);
        return std::make_pair(code, property);
    });
    if (blocked.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        ADD_FAILURE() << "no event reached the host";
        // Without this event a failing test would hang in blocked.get(), because the host call has
        // no limit of its own. The test has failed already and only needs to end.
        PtpEventRecord release{};
        release.code = PTP_EVENT_POLLING_STOPPED;
        PushEvent(&release, 1);
    }
    const auto [code, property] = blocked.get();
    EXPECT_EQ(code, PTP_EVENT_PROPERTY_CHANGED);
    EXPECT_EQ(Field(property.code), 0xD103u);
    EXPECT_EQ(Field(property.value), 0x58u);

    // With the button down no poll reaches the body.
    ASSERT_TRUE(camera->Dial(kDrive, emu::PropertyValue{1, {}}));  // continuous, heard by the thread
    bool continuous = false;
    // Up to 400 rounds with 5 ms between them, at least two seconds, for the thread to hear of the
    // drive mode. Capturing earlier would take the single-shot path and hold nothing.
    for (int i = 0; i < 400 && !continuous; ++i) {
        ASSERT_TRUE(Generic_LockEventLoop());  // the host reads the table under the event-loop lock
        continuous = Record(kDrive)->value == 1;
        Generic_UnlockEventLoop();
        if (!continuous) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(continuous);
    EXPECT_EQ(PtpGenericInterface_InitiateImageCapture(), kEosOk);
    // Read after the press has returned. From then on the button holds the event loop, so the
    // count must stay the same through the pause.
    const int polls = Received(0x9116);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(Received(0x9116), polls);
    EXPECT_EQ(PtpGenericInterface_InitiateShutterRelease(), kEosOk);
    // Waits for the first poll after the release, for about a second at least before the check
    // below fails.
    for (int i = 0; i < 200 && Received(0x9116) == polls; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GT(Received(0x9116), polls) << "polling goes on after the release";
    EXPECT_EQ(PtpGenericInterface_StopEventCheckLoop(), 0);
}

// --- Live view, preview, movie ---------------------------------------------------------

TEST_F(EosSession, LiveViewInMovieModeWritesThreeWithVerification) {
    ASSERT_NO_FATAL_FAILURE(Start("canon"));
    ASSERT_NO_FATAL_FAILURE(Turn(kModeDial, 20));
    EXPECT_EQ(PtpEosInterface_ToggleLiveView(1, 1), kEosOk);
    EXPECT_EQ(camera->CurrentValue(kEvfMode)->number, 1);
    // In movie mode the output is switched on with 3; the next test gets 2 outside it.
    EXPECT_EQ(camera->CurrentValue(kEvfOutput)->number, 3);
    EXPECT_EQ(Field(Record(kEvfOutput)->value), 3u);  // confirmed through the event data
    // The data of the property write as 32-bit words: its length, the property code and the value.
    // Three words of four bytes make 12.
    EXPECT_EQ(LastDataWords(), (std::vector<uint32_t>{12, kEvfOutput, 3}));
    // Recording: no movie switch in movie mode, the record status confirmed.
    const size_t mark = Mark();
    EXPECT_EQ(PtpEosInterface_StartRecordMovie(), kEosOk);
    EXPECT_EQ(camera->CurrentValue(kRecordStatus)->number, 4);
    // 0x9133 is what StartMovieMode sends to switch over. The dial is in movie mode already, so it
    // must not appear.
    for (const Op &op : OpsSince(mark)) EXPECT_NE(op.code, 0x9133);
    EXPECT_EQ(PtpEosInterface_StopRecordMovie(), kEosOk);
    EXPECT_EQ(camera->CurrentValue(kRecordStatus)->number, 0);
    // Switching off forgets the mode of the switch on: off is 0 here too.
    EXPECT_EQ(PtpEosInterface_ToggleLiveView(0, 1), kEosOk);
    EXPECT_EQ(camera->CurrentValue(kEvfOutput)->number, 0);
}

TEST_F(EosSession, LiveViewOutsideMovieModeAndMovieModeSwitch) {
    ASSERT_NO_FATAL_FAILURE(Start("canon"));
    EXPECT_EQ(PtpEosInterface_ToggleLiveView(1, 1), kEosOk);
    EXPECT_EQ(camera->CurrentValue(kEvfOutput)->number, 2);
    EXPECT_EQ(PtpEosInterface_ToggleLiveView(0, 1), kEosOk);
    EXPECT_EQ(camera->CurrentValue(kEvfOutput)->number, 0);
    // Movie mode from Manual: the switch operation, EVF mode 2, live view on.
    size_t mark = Mark();
    EXPECT_EQ(PtpEosInterface_SupportsMovieRecording(), 1);
    EXPECT_EQ(PtpEosInterface_StartMovieMode(), kEosOk);
    // Only the first request is fixed here. What follows is checked by its effect on the body's
    // property values.
    EXPECT_EQ(OpsSince(mark).front(), (Op{0x9133, {}}));
    EXPECT_EQ(camera->CurrentValue(kEvfMode)->number, 2);
    EXPECT_EQ(camera->CurrentValue(kEvfOutput)->number, 2);
    mark = Mark();
    EXPECT_EQ(PtpEosInterface_StopMovieMode(), kEosOk);
    EXPECT_EQ(OpsSince(mark).front(), (Op{0x9134, {}}));
    EXPECT_EQ(camera->CurrentValue(kEvfOutput)->number, 0);
    EXPECT_EQ(PtpEosInterface_HasMovieServo(), 1);
}

TEST_F(EosSession, ACaptureEndsTheDepthOfFieldPreview) {
    ASSERT_NO_FATAL_FAILURE(Start("canon"));
    EXPECT_EQ(PtpEosInterface_StartDepthOfFieldPreview(), kEosOk);
    EXPECT_EQ(camera->CurrentValue(kPreview)->number, 1);
    const size_t mark = Mark();
    EXPECT_EQ(PtpGenericInterface_InitiateImageCapture(), kEosOk);
    EXPECT_EQ(camera->CurrentValue(kPreview)->number, 0);
    const std::vector<Op> ops = OpsSince(mark);
    // Exactly two requests: ending the preview is a property write of its own, and the release
    // stays the plain one-shot.
    ASSERT_EQ(ops.size(), 2u);
    EXPECT_EQ(ops[0].code, 0x9110);  // the preview off first
    EXPECT_EQ(ops[1].code, 0x910F);
}

// This test starts no camera: the drive mode and picture checks work from their arguments alone.
TEST_F(EosSession, SmallQueries) {
    EXPECT_EQ(PtpEosInterface_IsDriveModeContinuous(1), 1);
    EXPECT_EQ(PtpEosInterface_IsDriveModeContinuous(4), 1);
    EXPECT_EQ(PtpEosInterface_IsDriveModeContinuous(5), 1);
    EXPECT_EQ(PtpEosInterface_IsDriveModeContinuous(20), 1);
    EXPECT_EQ(PtpEosInterface_IsDriveModeContinuous(19), 0);
    EXPECT_EQ(PtpEosInterface_IsDriveModeContinuous(0), 0);
    // A little-endian TIFF header with "CR" at bytes 8 and 9, as a CR2 file begins. Clearing byte
    // 9 leaves a valid TIFF start that is no longer taken for raw.
    uint8_t cr2[12] = {0x49, 0x49, 0x2A, 0, 0x10, 0, 0, 0, 0x43, 0x52, 2, 0};
    EXPECT_EQ(PtpEosInterface_IsImageRaw(cr2), 1);
    cr2[9] = 0;
    EXPECT_EQ(PtpEosInterface_IsImageRaw(cr2), 0);
    EXPECT_EQ(PtpEosInterface_WaitForCaptureComplete(), kEosOk);
}

}  // namespace
}  // namespace camera_test
