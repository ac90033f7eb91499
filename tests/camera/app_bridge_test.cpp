// What an app gets from the library on either maker, through the bridge
// (quorvex-sim serving an emulated body, the library on the host transport):
// a text for every value, values found by the text a person types, one call
// that takes a picture and waits for it, and event waits that end.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BridgeSession.h"
#include "camera/generic/GenericInternal.h"
#include "quorvex/PtpGenericInterface.h"
#include "quorvex/PtpHostTransport.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;

// Each case starts a simulator process with one emulated body, connects the library to it over a
// local port, starts a session and then drives the library's public calls. The rows of the body
// table carry the property codes, battery text and live view support that differ, so the same test
// code runs for both makers. Set-up has a fixed order (simulator listening, link up, session
// started), because the tests read the property table that belongs to the session. Library polls
// and tests share one event queue, so a test that needs it empty drains it first.
struct Body {
    const char *profile;
    uint16_t maker;
    uint32_t iso, aperture, shutter, compensation, battery;
    const char *batteryText;
    bool liveView;
};

// The five codes follow the field order ISO, aperture, shutter, compensation, battery. They share
// one type, so two swapped codes still compile and only show up as failing tests. The Nikon rows
// mix 0x50xx codes with 0xD100 for the shutter.
const Body kBodies[] = {
    {"canon", PTP_MAKER_CANON, 0xD103, 0xD101, 0xD102, 0xD104, 0xD111, "100%", true},
    {"canon-650d", PTP_MAKER_CANON, 0xD103, 0xD101, 0xD102, 0xD104, 0xD111, "100%", true},
    {"nikon", PTP_MAKER_NIKON, 0x500F, 0x5007, 0xD100, 0x5010, 0x5001, "80%", true},
    {"nikon-d7100", PTP_MAKER_NIKON, 0x500F, 0x5007, 0xD100, 0x5010, 0x5001, "80%", true},
    {"nikon-d200", PTP_MAKER_NIKON, 0x500F, 0x5007, 0xD100, 0x5010, 0x5001, "80%", false},
};

// GoogleTest finds this by argument-dependent lookup and prints the profile name in failure
// messages instead of the bytes of the struct.
void PrintTo(const Body &body, std::ostream *out) { *out << body.profile; }

std::string Text(uint32_t code) {
    char text[256];
    EXPECT_EQ(PtpGenericInterface_GetPropertyText(code, text, sizeof text), 1) << std::hex << code;
    return text;
}

// Unlike Text, this translates a value the caller supplies, whether or not the property currently
// holds it.
std::string ValueText(uint32_t code, uint32_t value) {
    char text[256];
    EXPECT_EQ(PtpGenericInterface_GetValueText(code, value, text, sizeof text), 1) << std::hex << code;
    return text;
}

std::vector<std::string> OptionTexts(uint32_t code) {
    std::vector<std::string> texts;
    // The loop bound comes from this copy of the property. An option whose call does not return 1
    // is skipped, so the result can be shorter than allowedCount.
    PtpHostProperty property;
    PtpGenericInterface_GetJniProperty(&property, code);
    for (uint32_t i = 0; i < property.allowedCount; ++i) {
        uint32_t value = 0;
        char text[256];
        if (PtpGenericInterface_GetPropertyOption(code, i, &value, text, sizeof text) == 1) texts.push_back(text);
    }
    return texts;
}

// Takes every queued event off the queue: how many 0x4006 each code got.
std::map<uint32_t, int> DrainPropertyEvents() {
    std::map<uint32_t, int> changes;
    // PopEvent fills the record and also returns it, so the condition both takes an event and
    // tests it. PTP_EVENT_NONE means the queue is empty; events of other kinds are taken and
    // dropped.
    for (PtpEventRecord event; PopEvent(&event)->code != PTP_EVENT_NONE;) {
        if (event.code != PTP_EVENT_PROPERTY_CHANGED) continue;
        const PtpProperty *record = nullptr;
        // The payload carries the address of the table's record as raw bytes, so it is copied out
        // rather than read through a cast.
        memcpy(&record, event.payload, sizeof record);
        if (record == nullptr) continue;
        const uint32_t code = record->code;  // packed: copied
        ++changes[code];
    }
    return changes;
}

class AppOnTheBridge : public ::testing::TestWithParam<Body> {
protected:
    // A fatal failure here makes GoogleTest skip the test body, yet TearDown still runs, so its
    // calls must cope with a link or session that was never set up.
    void SetUp() override {
        mBridge = std::make_unique<qtest::ChildProcess>(
            qtest::BinaryPath("quorvex-sim"), std::vector<std::string>{"--camera", GetParam().profile},
            std::map<std::string, std::string>{{"QUORVEX_ROOT", mRoot.path()},
                                               {"QUORVEX_MASTER_PORT", std::to_string(mPort)},
                                               {"QUORVEX_VIEWER_PORT", std::to_string(qtest::FreePort())}},
            mRoot.file("bridge-output"));
        // Connecting before this line of output appears could reach a port that is not open yet.
        ASSERT_TRUE(mBridge->WaitForOutput("listening for the master", 30s)) << mBridge->output();
        // An ASSERT inside the helper only leaves the helper; this wrapper makes its failure end
        // SetUp as well.
        ASSERT_NO_FATAL_FAILURE(camera_test::ConnectLibraryToBridge(mPort));
        ASSERT_EQ(PtpGenericInterface_StartSession(1), 0x2001);
        ASSERT_EQ(PtpGenericInterface_CameraManufacturer(), GetParam().maker);
    }

    void TearDown() override {
        // The polling loop stops first because its polls use both the link and the property table,
        // which the next two calls take away.
        PtpGenericInterface_StopEventCheckLoop();
        PtpHostTransport_Disconnect();
        Generic_ClearProperties();
    }

    qtest::TempDir mRoot;
    int mPort = qtest::FreePort();
    // Declared after mRoot and therefore destroyed before it, so the directory outlives the object
    // that handles the process writing there.
    std::unique_ptr<qtest::ChildProcess> mBridge;
};

TEST_P(AppOnTheBridge, EveryValueHasATextAndBatteryReadsAsAPercentage) {
    const uint32_t count = PtpGenericInterface_NumberOfProperties();
    ASSERT_GT(count, 10u);
    for (uint32_t i = 0; i < count; ++i) {
        const PtpProperty *record = PtpGenericInterface_GetPropertyAtIndex(i);
        ASSERT_NE(record, nullptr);
        const uint32_t code = record->code, type = record->dataType;
        if (type == PTP_TYPE_STR) continue;  // a text may be empty
        EXPECT_NE(Text(code), "") << "property 0x" << std::hex << code;
        for (const std::string &option : OptionTexts(code)) EXPECT_NE(option, "") << "property 0x" << std::hex << code;
    }
    EXPECT_EQ(Text(GetParam().battery), GetParam().batteryText);
    const std::vector<std::string> compensation = OptionTexts(GetParam().compensation);
    // These texts pin the format: a sign on every value but zero, a space between whole stops and
    // the fraction, and a range that reaches five stops both ways.
    for (const char *stops : {"-1/3", "0", "+1 2/3", "-5", "+5"})
        EXPECT_NE(std::find(compensation.begin(), compensation.end(), stops), compensation.end()) << stops;
    // Each test has its own simulator process, so a compensation set by another test can't show up
    // here.
    EXPECT_EQ(Text(GetParam().compensation), "0");
}

TEST_P(AppOnTheBridge, ValuesAreFoundByTextThenWithoutPrefixOrUnitThenRawOnlyWhenAsked) {
    const Body &body = GetParam();
    // With flags 0, case is ignored ("iso 800"), and prefix or sign may be left out: "800" gives
    // "ISO 800", "f/5.6" gives "f5.6", "1" gives "+1". Without PTP_MATCH_RAW the number -333 stays
    // unknown on both makers.
    struct Case {
        uint32_t code;
        const char *typed;
        uint32_t flags;
        int result;
        const char *text;  // the text of the value found
    } cases[] = {
        {body.iso, "ISO 800", 0, PTP_VALUE_FOUND, "ISO 800"},
        {body.iso, "iso 800", 0, PTP_VALUE_FOUND, "ISO 800"},
        {body.iso, "800", 0, PTP_VALUE_FOUND, "ISO 800"},
        {body.iso, "ISO 12345", 0, PTP_VALUE_UNKNOWN, nullptr},
        {body.aperture, "5.6", 0, PTP_VALUE_FOUND, "f5.6"},
        {body.aperture, "f/5.6", 0, PTP_VALUE_FOUND, "f5.6"},
        {body.shutter, "1/125", 0, PTP_VALUE_FOUND, "1/125"},
        {body.compensation, "-1/3", 0, PTP_VALUE_FOUND, "-1/3"},
        {body.compensation, "1", 0, PTP_VALUE_FOUND, "+1"},
        {body.compensation, "+1 2/3", 0, PTP_VALUE_FOUND, "+1 2/3"},
        {body.compensation, "-333", 0, PTP_VALUE_UNKNOWN, nullptr},
        {body.compensation, "sideways", PTP_MATCH_RAW, PTP_VALUE_UNKNOWN, nullptr},
        {0xFFFE, "1", PTP_MATCH_RAW, PTP_VALUE_NO_PROPERTY, nullptr},
    };
    for (const Case &c : cases) {
        // Set again for each case, so a value found by an earlier case can't satisfy the text
        // check of this one.
        uint32_t value = 0xDEADBEEF;
        EXPECT_EQ(PtpGenericInterface_FindPropertyValue(c.code, c.typed, c.flags, &value), c.result) << c.typed;
        if (c.text != nullptr) {
            EXPECT_EQ(ValueText(c.code, value), c.text) << c.typed;
        }
    }

    // Raw numbers: the camera's own value, signed where the type is.
    uint32_t value = 0;
    // The Nikon compensation is 16 bits wide: 0x10000 - 333 = 65203 = 0xFEB3. Nikon ISO values are
    // the plain number, so raw 800 is 800.
    if (body.maker == PTP_MAKER_NIKON) {
        ASSERT_EQ(PtpGenericInterface_FindPropertyValue(body.compensation, "-333", PTP_MATCH_RAW, &value), PTP_VALUE_FOUND);
        EXPECT_EQ(value, 0xFEB3u) << "-333 held zero-extended at 16 bits";
        ASSERT_EQ(PtpGenericInterface_FindPropertyValue(body.iso, "800", PTP_MATCH_RAW, &value), PTP_VALUE_FOUND);
        EXPECT_EQ(value, 800u);
    } else {
        EXPECT_EQ(PtpGenericInterface_FindPropertyValue(body.compensation, "-333", PTP_MATCH_RAW, &value),
                  PTP_VALUE_UNKNOWN)
            << "does not fit an INT8";
        // Hexadecimal input gives the byte itself: 0xFD is -3 as a signed byte, and the library's
        // text for it is "-1/3".
        ASSERT_EQ(PtpGenericInterface_FindPropertyValue(body.compensation, "0xFD", PTP_MATCH_RAW, &value),
                  PTP_VALUE_FOUND);
        EXPECT_EQ(value, 0xFDu);
        EXPECT_EQ(ValueText(body.compensation, value), "-1/3");
    }

    // What was found is what the camera takes, and reads back as that text.
    ASSERT_EQ(PtpGenericInterface_FindPropertyValue(body.compensation, "-2/3", 0, &value), PTP_VALUE_FOUND);
    ASSERT_EQ(PtpGenericInterface_SetPropertyValue(body.compensation, value, 1), 0x2001);
    EXPECT_EQ(Text(body.compensation), "-2/3");
}

TEST_P(AppOnTheBridge, CaptureAndWaitReturnsEachNewPictureAndLeavesLiveViewFree) {
    uint32_t first = 0, second = 0;
    ASSERT_EQ(PtpGenericInterface_CaptureAndWait(10000, &first), 0x2001);
    ASSERT_NE(first, 0u);
    ASSERT_EQ(PtpGenericInterface_CaptureAndWait(10000, &second), 0x2001) << "a second shot right after the first";
    EXPECT_NE(second, first);
    PtpObjectInfo info;
    ASSERT_EQ(PtpGenericInterface_GetObjectInfo(second, &info), 0x2001);
    const uint16_t format = info.objectFormat;
    EXPECT_EQ(format, 0x3801);
    // The wait polled the camera's events: the new objects are queued for
    // BlockForNewObject as well.
    PtpObjectRecord object;
    // The queue gives the oldest object first, so the first picture's handle is expected although
    // two were taken.
    ASSERT_EQ(PtpJniInterface_BlockForNewObjectTimeout(&object, 2000), 1);
    const uint32_t queued = object.info.objectHandle;
    EXPECT_EQ(queued, first);
    // A null handle pointer is refused with an error code.
    EXPECT_EQ(PtpGenericInterface_CaptureAndWait(1000, nullptr), PTP_ERROR_BAD_ARGUMENT);

    // Bodies without live view end here; the rest of the test would have nothing to start.
    if (!GetParam().liveView) return;
    ASSERT_EQ(PtpGenericInterface_ToggleLiveView(1), 0x2001);
    uint8_t *frame = nullptr;
    uint32_t length = 0;
    int result = 0;
    // The body may need a moment to start its sensor, never the shot's end.
    ASSERT_TRUE(qtest::WaitUntil(
        [&] {
            // The caller owns each frame. Freeing and clearing before every retry keeps a repeated
            // call from leaking the last buffer or freeing it twice; on the first pass
            // free(nullptr) does nothing.
            free(frame);
            frame = nullptr;
            result = PtpGenericInterface_GetLiveViewImage(&frame, &length);
            return result == 0x2001;
        },
        5s))
        << std::hex << result;
    EXPECT_GT(length, 0u);
    free(frame);
    PtpGenericInterface_ToggleLiveView(0);
}

// An EOS body sends every property's list and value in the first event
// data of a session; a Nikon body may name a property more than once in one
// fetch. Either way each property is reported once per fetch.
TEST_P(AppOnTheBridge, TheFirstPollsReportEachPropertyOnce) {
    // Session start has already queued events. They are taken and counted apart, so that they
    // don't add to the first poll's counts.
    const std::map<uint32_t, int> atStart = DrainPropertyEvents();
    if (GetParam().maker == PTP_MAKER_CANON) {
        EXPECT_GT(atStart.size(), 30u) << "the whole table, reported";
    }
    for (const auto &[code, times] : atStart) EXPECT_EQ(times, 1) << "session start: property 0x" << std::hex << code;
    // The queue is drained after each poll, so a property that really changes in two polls still
    // counts once in each.
    for (int poll = 0; poll < 3; ++poll) {
        ASSERT_EQ(PtpGenericInterface_EventCheck(1), 0x2001);
        for (const auto &[code, times] : DrainPropertyEvents())
            EXPECT_EQ(times, 1) << "poll " << poll << ": property 0x" << std::hex << code;
    }
}

TEST_P(AppOnTheBridge, StoppingTheEventLoopEndsABlockedWaitAndTimeoutsEndTheirs) {
    // Leftover events would make the timed waits below return at once instead of running out.
    DrainPropertyEvents();
    PtpHostProperty property;
    PtpObjectRecord object;
    EXPECT_EQ(PtpJniInterface_BlockForEventTimeout(&property, &object, 200), PTP_EVENT_NONE);
    EXPECT_EQ(PtpJniInterface_BlockForNewObjectTimeout(&object, 200), 0);
    EXPECT_EQ(PtpJniInterface_BlockForEventTimeout(nullptr, &object, 200), -1);

    Generic_SetEventPollPause(100000);
    ASSERT_EQ(PtpGenericInterface_StartEventCheckLoop(nullptr), 0);
    std::atomic<bool> giveUp{false};
    // std::launch::async forces a thread of its own. A deferred task would never start, because
    // wait_for does not run it.
    auto waiter = std::async(std::launch::async, [&] {
        PtpHostProperty p;
        PtpObjectRecord o;
        int code = 0;
        // Events the polls bring are taken; the wait that matters is the last.
        while ((code = PtpJniInterface_BlockForEvent(&p, &o)) > 0 && !giveUp) {
        }
        return code;
    });
    auto objectWaiter = std::async(std::launch::async, [&] {
        PtpObjectRecord o;
        const uint32_t handle = PtpJniInterface_BlockForNewObject(&o)->info.objectHandle;
        return handle;
    });
    // Gives both threads time to block first, since a wake does not end a wait that begins after
    // it.
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(PtpGenericInterface_StopEventCheckLoop(), 0);
    // Both outcomes are stored before the release below, which would otherwise let a stuck wait
    // look finished.
    const bool ended = waiter.wait_for(5s) == std::future_status::ready;
    const bool objectEnded = objectWaiter.wait_for(5s) == std::future_status::ready;
    // The future of std::async waits for its thread when destroyed, so leaving the test with a
    // thread still blocked would hang the run. The made-up event and object let both threads
    // return.
    if (!ended || !objectEnded) {
        // Released so that the test ends: the failure is reported below.
        giveUp = true;
        PtpEventRecord release;
        memset(&release, 0, sizeof release);
        release.code = PTP_EVENT_POLLING_STOPPED;
        PushEvent(&release, 1);
        PtpObjectRecord fake;
        memset(&fake, 0, sizeof fake);
        fake.info.objectHandle = 99;
        PushJniObject(&fake);
        PtpGenericInterface_DefaultEventCallback();
    }
    ASSERT_TRUE(ended) << "BlockForEvent stayed blocked after the event loop stopped";
    EXPECT_EQ(waiter.get(), PTP_WAIT_WOKEN);
    ASSERT_TRUE(objectEnded) << "BlockForNewObject stayed blocked after the event loop stopped";
    // Handle 0 is how the object wait reports that it was woken without an object.
    EXPECT_EQ(objectWaiter.get(), 0u);

    // A wait that begins after the wake is not ended by it.
    EXPECT_EQ(PtpJniInterface_BlockForEventTimeout(&property, &object, 200), PTP_EVENT_NONE);
}

std::string BodyName(const ::testing::TestParamInfo<Body> &info) {
    std::string name = info.param.profile;
    for (char &c : name)
        if (c == '-') c = '_';
    // GoogleTest accepts only letters, digits and underscores in these names, so "canon-650d"
    // becomes "canon_650d".
    return name;
}

INSTANTIATE_TEST_SUITE_P(Bodies, AppOnTheBridge, ::testing::ValuesIn(kBodies), BodyName);

}  // namespace
