// The Nikon driver against the emulated Nikon bodies through the real USB
// transport: session start, host mode, event decoding, value writes and their
// confirmation, model recognition, captures, bulb, focus modes and focus
// stacks.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "camera/generic/GenericInternal.h"
#include "camera/nikon/NikonInternal.h"
#include "camera/nikon/NikonLiveView.h"
#include "emulator/NikonCodes.h"
#include "support/TestSupport.h"
#include "emulator/ProfileBuilders.h"
#include "emulator/PtpCodes.h"
#include "quorvex/PtpNikonInterface.h"
#include "camera/LibraryFixture.h"
#include "transport/ByteOrder.h"

namespace {

using namespace camera_test;
using namespace std::chrono_literals;

// The order matters: the session test compares it position by position with the library's property
// table. A code that a body lacks leaves no gap, so the D800 yields 38 entries from these 39.
constexpr uint16_t kSessionCodes[] = {
    0x5001, 0x5004, 0x5005, 0x5007, 0x5008, 0xD161, 0x500A, 0x500B, 0x500C, 0x500E,
    0x500F, 0x5010, 0x5013, 0x5018, 0x501C, 0xD0F9, 0xD100, 0xD1F1, 0xD108, 0xD0C0,
    0xD10B, 0xD0C1, 0xD057, 0xD056, 0xD1A3, 0x5003, 0xD078, 0xD0E0, 0xD048, 0xD049,
    0xD1A0, 0xD1A6, 0xD1F0, 0xD1A8, 0xD1A9, 0xD1AA, 0xD1A1, 0xD1B4, 0xD061,
};

// Returns a copy, so a test may rename the body or change its properties without touching the
// emulator's shared profile. The name has to be one that FindProfile knows, because the result is
// dereferenced at once.
emu::Profile Body(const char *name) { return *emu::FindProfile(name); }

// Works on the test's own copy of the profile, so it has to run before the profile is handed to
// Start.
void RemoveProperty(emu::Profile &profile, uint16_t code) {
    std::erase_if(profile.properties, [code](const emu::Property &p) { return p.code == code; });
}

// Builds an event buffer: a 16-bit count, then six bytes per record, a 16-bit code followed by a
// 32-bit parameter. One record gives 2 + 6 = 8 bytes. The count is passed separately from the
// records so that a test can announce more records than the buffer holds.
std::vector<uint8_t> EventData(std::initializer_list<std::pair<uint16_t, uint32_t>> events, uint16_t count) {
    std::vector<uint8_t> data(2 + 6 * events.size());
    uint16_to_bytes(count, data.data());
    size_t at = 2;
    for (auto [code, parameter] : events) {
        uint16_to_bytes(code, data.data() + at);
        uint32_to_bytes(parameter, data.data() + at + 2);
        at += 6;
    }
    return data;
}

// Pops until the queue reports PTP_EVENT_NONE, so the queue is empty afterwards. Tests use it both
// to count what a call queued and to throw away events that would spoil a later count.
std::vector<PtpEventRecord> DrainEvents() {
    std::vector<PtpEventRecord> events;
    for (;;) {
        PtpEventRecord event;
        PopEvent(&event);
        if (event.code == PTP_EVENT_NONE) return events;
        events.push_back(event);
    }
}

// The payload of a property event holds a pointer to the library's record, not the record itself,
// so the pointer's bytes are copied out with memcpy, which needs no alignment. What is read
// through it is the record's present state, not a snapshot from the time of the event.
const PtpProperty *EventProperty(const PtpEventRecord &event) {
    const PtpProperty *record = nullptr;
    memcpy(&record, event.payload, sizeof record);
    return record;
}

class Nikon : public LibraryOnCamera {
protected:
    // The event loop is stopped first, so that it can't refill the queue while it is drained.
    // Tests that call PollEvents rely on this, since they don't stop the loop themselves.
    void TearDown() override {
        PtpGenericInterface_StopEventCheckLoop();
        DrainEvents();
        LibraryOnCamera::TearDown();
    }

    // Connects the body and starts a library session as a host does.
    void Start(const emu::Profile &profile, uint8_t hostMode = 1) {
        Connect(profile);
        ASSERT_EQ(PtpGenericInterface_StartSession(hostMode), 0x2001);
        // Events queued by the session start are dropped here, so a test that counts events sees
        // only those caused by its own calls.
        DrainEvents();
    }
    void Start(const char *profile, uint8_t hostMode = 1) { Start(Body(profile), hostMode); }

    // Returns copies in the order the camera received them, including requests from the session
    // start and retries. Tests therefore either take the size before and after a call, or look at
    // back() for the latest request.
    std::vector<emu::Request> Sent(uint16_t operation) const {
        std::vector<emu::Request> found;
        for (const emu::Request &request : camera->Requests())
            if (request.code == operation) found.push_back(request);
        return found;
    }
    size_t RequestCount() const { return camera->Requests().size(); }

    // The camera changes a value by itself and the library reads it again.
    void DialAndRead(uint16_t code, int64_t value) {
        // Dial changes the camera's side only; the library's table keeps the old value until the
        // property is read again. Both steps are needed before testing code that decides by the
        // table. A failed ASSERT leaves this helper but not the calling test.
        ASSERT_TRUE(camera->Dial(code, emu::PropertyValue{value, {}}));
        ASSERT_EQ(PtpNikonInterface_UpdateProperty(code), 1);
    }

    // Reads the emulated camera directly, not the library's table, so it shows whether a write
    // really arrived. It dereferences the result, so the body must have the property, and it suits
    // numeric values only; text values are read through CurrentValue(code)->text.
    int64_t CameraValue(uint16_t code) const { return camera->CurrentValue(code)->number; }

    // Polls the camera's events in the background, as a host does while it
    // shoots.
    void PollEvents() {
        Generic_SetEventPollPause(50000);
        // The loop keeps running after this returns and is stopped in TearDown. Without it nothing
        // fetches the camera's capture-complete event, and a call that waits for a shot stays
        // waiting.
        ASSERT_EQ(PtpGenericInterface_StartEventCheckLoop(nullptr), 0);
    }
};

// --- Session --------------------------------------------------------------------

TEST_F(Nikon, SessionStartBuildsTheTableInOrderAndPutsTheBodyInHostAndApplicationMode) {
    Start("nikon");
    std::vector<uint16_t> expected;
    for (uint16_t code : kSessionCodes)
        if (code != 0xD0F9) expected.push_back(code);  // the D800 has no scene modes
    std::vector<uint16_t> table;
    for (uint16_t i = 0; i < Generic_PropertyCount(); ++i)
        table.push_back(static_cast<uint16_t>(Generic_PropertyAt(i)->code));
    EXPECT_EQ(table, expected);
    EXPECT_EQ(PtpGenericInterface_CameraModel(), 196);
    // Host mode is checked on both sides: first what the library believes, then the state of the
    // emulated body.
    EXPECT_EQ(PtpNikonInterface_IsHostMode(), 1);
    EXPECT_TRUE(camera->Nikon().hostMode);
    EXPECT_EQ(CameraValue(0xD1F0), 1);
    EXPECT_EQ(CameraValue(0xD1A0), 1);  // live view's focus mode was 0
    EXPECT_EQ(PtpGenericInterface_MaxMovieRecordingMinutes(), 30);
    // Aperture in hundredths with its list, and the 0-4 autofocus modes less
    // those the host can't choose (3 never, 2 not on the D800).
    const PtpProperty *aperture = PtpGenericInterface_GetProperty(0x5007);
    ASSERT_NE(aperture, nullptr);
    // 560 stands for f/5.6.
    EXPECT_EQ(Field(aperture->value), 560u);
    EXPECT_EQ(Values(PtpGenericInterface_GetProperty(0xD161)), (std::vector<uint32_t>{0, 1, 4}));
}

TEST_F(Nikon, ABodyInLiveViewRefusingTheModeChangeHasLiveViewSwitchedOffAndIsAskedAgain) {
    Connect("nikon");
    // Live view is switched on with a raw command before the session starts, so the body is
    // already in the state in which it refuses the mode change.
    ASSERT_EQ(PtpGenericInterface_SendCommand(0x9201, nullptr, 0, nullptr, 0, nullptr, nullptr, 1), 0x2001);
    ASSERT_EQ(PtpGenericInterface_StartSession(1), 0x2001);
    std::vector<uint16_t> order;
    std::vector<uint16_t> answers;
    // Only the mode change and the live view stop are kept, because the session start sends many
    // other requests around them.
    for (const emu::Request &request : camera->Requests())
        if (request.code == 0x90C2 || request.code == 0x9202) {
            order.push_back(request.code);
            answers.push_back(request.response);
        }
    // The two lists read together: 0x90C2 is refused with 0xA003, 0x9202 ends live view with
    // 0x2001, and the second 0x90C2 is accepted. Both the order and the single repeat are part of
    // the expectation.
    EXPECT_EQ(order, (std::vector<uint16_t>{0x90C2, 0x9202, 0x90C2}));
    EXPECT_EQ(answers, (std::vector<uint16_t>{0xA003, 0x2001, 0x2001}));
    EXPECT_FALSE(camera->Nikon().liveView);
    EXPECT_GT(Generic_PropertyCount(), 30);
}

TEST_F(Nikon, AnUnknownModelStartsWithTheDefaultsAsPartlySupported) {
    // The body keeps the D200's properties and only its name changes, so the outcome depends on
    // the model lookup alone. Start can't be used here, because it insists on 0x2001 while an
    // unknown model answers PTP_MODEL_PARTLY_SUPPORTED.
    emu::Profile coolpix = Body("nikon-d200");
    coolpix.model = "COOLPIX P7000";
    Connect(coolpix);
    EXPECT_EQ(PtpGenericInterface_StartSession(1), PTP_MODEL_PARTLY_SUPPORTED);
    EXPECT_EQ(PtpGenericInterface_CameraModel(), 0);
    EXPECT_EQ(PtpGenericInterface_MaxMovieRecordingMinutes(), 20);
    EXPECT_GT(Generic_PropertyCount(), 20);
}

TEST_F(Nikon, ARefreshOnTheD7100MarksExposureProgramReadWriteOnlyInHostMode) {
    // Starts out of host mode, where the refreshed description must come out as read-only (getSet
    // 0). After the switch to host mode the same property must read as read/write (getSet 1).
    Start("nikon-d7100", 0);
    EXPECT_EQ(PtpGenericInterface_CameraModel(), 205);
    ASSERT_EQ(PtpNikon_RefreshPropertyDescription(0x500E), 1);
    EXPECT_EQ(Field(PtpGenericInterface_GetProperty(0x500E)->getSet), 0);
    // Switching to host mode with refresh reads the five descriptions again.
    const size_t before = Sent(0x1014).size();
    ASSERT_EQ(PtpGenericInterface_SetConnectionHostMode(1, 1), 0x2001);
    EXPECT_EQ(Sent(0x1014).size() - before, 5u);
    EXPECT_EQ(Field(PtpGenericInterface_GetProperty(0x500E)->getSet), 1);
    // Another model keeps what its description says.
    Generic_SetCameraModel(196);
    // Host mode is left without a refresh, and the explicit refresh then runs under model number
    // 196, although the connected body is still the D7100. Under the D7100's own number this would
    // give getSet 0 again; here it stays 1, which shows that the override depends on the model
    // number.
    PtpNikonInterface_SetCameraMode(0, 0);
    ASSERT_EQ(PtpNikon_RefreshPropertyDescription(0x500E), 1);
    EXPECT_EQ(Field(PtpGenericInterface_GetProperty(0x500E)->getSet), 1);
}

TEST_F(Nikon, AModeChangeTheCameraRefusesLeavesTheModeAsItWas) {
    Start("nikon", 0);
    // Live view makes the body refuse the mode change with 0xA003. Unlike the session start, a
    // direct SetCameraMode does not switch live view off and ask again; it hands the refusal back
    // to the caller.
    ASSERT_EQ(PtpGenericInterface_SendCommand(0x9201, nullptr, 0, nullptr, 0, nullptr, nullptr, 1), 0x2001);
    const size_t descriptions = Sent(0x1014).size();
    EXPECT_EQ(PtpNikonInterface_SetCameraMode(1, 1), 0xA003);
    EXPECT_EQ(PtpNikonInterface_IsHostMode(), 0);
    EXPECT_EQ(Sent(0x1014).size(), descriptions);  // no refresh
    EXPECT_TRUE(DrainEvents().empty());
}

// The host's write to a property the body describes as read-only is
// refused before anything is sent; the driver's own writes (live view's
// focus property, which the host can't set itself) still reach the body.
TEST_F(Nikon, AReadOnlyPropertyIsRefusedBeforeAnythingIsSent) {
    Start("nikon");
    const PtpProperty *battery = PtpGenericInterface_GetProperty(0x5001);
    ASSERT_NE(battery, nullptr);
    ASSERT_EQ(Field(battery->getSet), 0);
    const PtpProperty *liveViewFocus = PtpGenericInterface_GetProperty(0xD061);
    ASSERT_NE(liveViewFocus, nullptr);
    ASSERT_EQ(Field(liveViewFocus->getSet), 0);
    const size_t writes = Sent(0x1016).size();
    for (const uint32_t code : {0x5001u, 0xD061u}) {
        const uint32_t current = PtpGenericInterface_GetProperty(code)->value;
        EXPECT_EQ(PtpGenericInterface_SetPropertyValue(code, current, 1), PTP_ERROR_READ_ONLY) << std::hex << code;
        EXPECT_EQ(PtpGenericInterface_SetPropertyValue(code, current, 0xFF), PTP_ERROR_READ_ONLY) << std::hex << code;
    }
    EXPECT_EQ(Sent(0x1016).size(), writes);
    // A settable one is written as before, and so is live view's focus by
    // the driver.
    EXPECT_EQ(PtpGenericInterface_SetPropertyValue(0x500F, PtpGenericInterface_GetProperty(0x500F)->value, 1), 0x2001);
    EXPECT_EQ(PtpNikonInterface_SetLiveViewFocusMode(1), 0x2001);
    EXPECT_EQ(CameraValue(0xD061), 4);
}

// The focus-mode property is the body's: a body plugged in after another
// has its own decided at its session start, never the first body's.
TEST_F(Nikon, TheFocusModeCodeIsDecidedOncePerSession) {
    EXPECT_EQ(PtpNikonInterface_GetFocusModePropertyCode(), 0x500Au);  // asked before any table: not kept
    Start("nikon-d700");
    EXPECT_EQ(PtpNikonInterface_GetFocusModePropertyCode(), 0x500Au);
    // Another body on the same process.
    Generic_ClearProperties();
    Usb_Close();
    bus.Unplug(port);
    Start("nikon");
    ASSERT_TRUE(PtpGenericInterface_IsPropertySupported(0xD161));
    EXPECT_EQ(PtpNikonInterface_GetFocusModePropertyCode(), 0xD161u);
    DialAndRead(0xD161, 1);
    ASSERT_EQ(PtpNikonInterface_SetFocusMode(1), 0x2001);
    EXPECT_EQ(CameraValue(0xD161), 4);
}

// What one body's session left behind (live view on, a capture and a focus
// stack waiting, a saved drive mode, a frame's extent, the host-mode
// toggle of movie mode) is gone when the next body's session starts: a D200
// plugged in after a D800 in live view shoots with its own operation and
// is sent no live-view or movie operation it lacks.
TEST_F(Nikon, NothingOfTheLastBodysSessionReachesTheNext) {
    Start("nikon");
    ASSERT_EQ(PtpNikonInterface_ToggleLiveView(1), 0x2001);
    ASSERT_TRUE(Generic_LiveViewOn());
    nikon::SetWaitingForCapture(true);
    nikon::mDoingFocusStack = 1;
    // The D800 is unplugged while live view runs; a D200 takes its place.
    Generic_ClearProperties();
    Usb_Close();
    bus.Unplug(port);
    Start("nikon-d200");
    EXPECT_FALSE(Generic_LiveViewOn());
    EXPECT_EQ(nikon::mWaitingForCaptureComplete.load(), 0);
    EXPECT_EQ(nikon::mDoingFocusStack.load(), 0);
    EXPECT_EQ(Generic_MagnificationLevel(), 1);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(Nikon_LiveViewInfo()[i], 0) << i;

    ASSERT_EQ(PtpNikonInterface_InitiateImageCapture(), 0x2001);
    EXPECT_EQ(Sent(0x100E).size(), 1u);
    EXPECT_TRUE(Sent(0x9202).empty()) << "live view switched off on a body that never ran it";
    EXPECT_EQ(PtpNikonInterface_StartRecordMovie(), -1);
    EXPECT_TRUE(Sent(0x920A).empty());
    // The focus mode is the D200's own property, and a switch to manual
    // focus is written to the body (live view's focus is not the D200's).
    EXPECT_EQ(PtpNikonInterface_GetFocusModePropertyCode(), 0x500Au);
    const size_t writes = Sent(0x1016).size();
    EXPECT_EQ(PtpNikonInterface_SetFocusMode(1), 0x2001);
    EXPECT_GT(Sent(0x1016).size(), writes);
}

// The choice lasts as long as the process, so this expectation needs a process in which no other
// body has settled it already.
TEST_F(Nikon, TheFirstBodyWithAutoFocusModeDecidesForIt) {
    Start("nikon");
    EXPECT_EQ(PtpNikonInterface_GetFocusModePropertyCode(), 0xD161u);
}

// --- Events ---------------------------------------------------------------------

TEST_F(Nikon, EventDecodingFollowsTheRecordsTheBufferReallyHolds) {
    Start("nikon");
    // A null pointer or a zero length is an error, whereas a two-byte buffer with count 0 is valid
    // and returns 1.
    EXPECT_EQ(PtpNikonInterface_ParseEventBuffer(nullptr, 4), PTP_ERROR_BAD_ARGUMENT);
    uint8_t one = 0;
    EXPECT_EQ(PtpNikonInterface_ParseEventBuffer(&one, 0), PTP_ERROR_BAD_ARGUMENT);

    // Count 0 queues nothing; a count of 3 with one whole record and a cut
    // one decodes the whole record only.
    std::vector<uint8_t> empty = EventData({}, 0);
    EXPECT_EQ(PtpNikonInterface_ParseEventBuffer(empty.data(), static_cast<uint32_t>(empty.size())), 1);
    EXPECT_TRUE(DrainEvents().empty());
    ASSERT_TRUE(camera->Dial(0x500F, emu::PropertyValue{400, {}}));
    ASSERT_TRUE(camera->Dial(0x5007, emu::PropertyValue{800, {}}));
    // Two records make 2 + 12 = 14 bytes, and cutting one leaves 13. The first record ends at byte
    // 8 and is whole; the second would need byte 14. The count of 3 would need 20 bytes, so the
    // decoder has to go by the length and not by the count.
    std::vector<uint8_t> lying = EventData({{0x4006, 0x500F}, {0x4006, 0x5007}}, 3);
    lying.resize(lying.size() - 1);
    EXPECT_EQ(PtpNikonInterface_ParseEventBuffer(lying.data(), static_cast<uint32_t>(lying.size())), 1);
    std::vector<PtpEventRecord> events = DrainEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].code, 0x4006u);
    EXPECT_EQ(Field(EventProperty(events[0])->code), 0x500Fu);
    EXPECT_EQ(Field(PtpGenericInterface_GetProperty(0x500F)->value), 400u);
    // The camera holds 800 by now, so the old 560 proves that the cut record caused no read.
    EXPECT_EQ(Field(PtpGenericInterface_GetProperty(0x5007)->value), 560u);
}

TEST_F(Nikon, PropertyEventsReadTheValueTheWholeDescriptionForAutoFocusModeAndNothingForOthers) {
    Start("nikon");
    // After the parameter come the expected increases: description reads (0x1014), value reads
    // (0x1015) and queued events.
    struct Case {
        uint32_t parameter;
        size_t descriptions, values, events;
    };
    const Case cases[] = {
        {0xD1B0, 0, 0, 0},        // not a kept property: no transaction at all
        {0xD0F9, 0, 0, 0},        // kept, but the D800 has none: no record, skipped
        {0x500F, 0, 1, 1},        // a value
        {0x0001500F, 0, 1, 1},    // compared by its low 16 bits
        {0xD161, 1, 0, 1},        // the whole description
    };
    for (const Case &c : cases) {
        const size_t descriptions = Sent(0x1014).size(), values = Sent(0x1015).size(), all = RequestCount();
        std::vector<uint8_t> data = EventData({{0x4006, c.parameter}}, 1);
        ASSERT_EQ(PtpNikonInterface_ParseEventBuffer(data.data(), static_cast<uint32_t>(data.size())), 1);
        EXPECT_EQ(Sent(0x1014).size() - descriptions, c.descriptions) << std::hex << c.parameter;
        EXPECT_EQ(Sent(0x1015).size() - values, c.values) << std::hex << c.parameter;
        // The two counters above would miss a request of another kind, so a skipped parameter must
        // also leave the total number of requests unchanged.
        if (c.events == 0) {
            EXPECT_EQ(RequestCount(), all) << std::hex << c.parameter;
        }
        EXPECT_EQ(DrainEvents().size(), c.events) << std::hex << c.parameter;
    }
}

TEST_F(Nikon, ObjectAddedQueuesItsInformationAndCaptureCompleteEndsTheWait) {
    Start("nikon");
    const uint32_t handle = camera->AddObject("DSC_0001.JPG", std::vector<uint8_t>(100, 1));
    // No shot is taken here, so the wait is raised by hand for the 0x400D record to clear.
    nikon::SetWaitingForCapture(true);
    // Four records in one buffer: an object that exists, a handle the camera doesn't know, a
    // vendor event and the capture-complete event. A failure on the second must not keep the later
    // ones from being handled, or the wait would stay set.
    std::vector<uint8_t> data = EventData({{0x4002, handle}, {0x4002, 0x7777}, {0xC101, 0}, {0x400D, 0}}, 4);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(PtpNikonInterface_ParseEventBuffer(data.data(), static_cast<uint32_t>(data.size())), 1);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms);
    EXPECT_EQ(nikon::mWaitingForCaptureComplete.load(), 0);
    std::vector<PtpEventRecord> events = DrainEvents();
    ASSERT_EQ(events.size(), 1u);  // the unknown handle and the vendor event are skipped
    EXPECT_EQ(events[0].code, 0x4002u);
    PtpObjectRecord object;
    // An object event carries the whole record in its payload, unlike a property event, which
    // carries a pointer.
    memcpy(&object, events[0].payload, sizeof object);
    EXPECT_EQ(Field(object.info.objectHandle), handle);
    EXPECT_STREQ(object.info.fileName, "DSC_0001.JPG");
}

TEST_F(Nikon, ABufferOfCaptureCompletesWaitsForTheCameraOnceNotOncePerRecord) {
    Start("nikon");
    // 40 CaptureComplete records with a 100 ms settle: one wait is 0.1 s,
    // one per record would be 4 s. The count field claims far more records
    // than the buffer holds; only the held ones are walked.
    constexpr unsigned kSettleMicroseconds = 100000;
    constexpr size_t kRecords = 40;
    std::vector<uint8_t> data(2 + 6 * kRecords);
    uint16_to_bytes(0xFFFF, data.data());
    for (size_t i = 0; i < kRecords; ++i) uint16_to_bytes(0x400D, data.data() + 2 + 6 * i);
    Nikon_SetCaptureCompleteSettle(kSettleMicroseconds);
    nikon::SetWaitingForCapture(true);
    const auto started = std::chrono::steady_clock::now();
    const int result = PtpNikonInterface_ParseEventBuffer(data.data(), static_cast<uint32_t>(data.size()));
    const auto elapsed = std::chrono::steady_clock::now() - started;
    Nikon_SetCaptureCompleteSettle(250000);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(nikon::mWaitingForCaptureComplete.load(), 0);
    EXPECT_GE(elapsed, 100ms);
    EXPECT_LT(elapsed, 2s) << "waited per record";
    EXPECT_TRUE(DrainEvents().empty());
}

// --- Value writes -----------------------------------------------------------------

TEST_F(Nikon, ATextValueNoEntryCarriesSendsNothingAndAListedOneSendsItsText) {
    Start("nikon");
    const size_t all = RequestCount();
    // 7 matches no entry of the text list, so there is no text to send and the call returns -1
    // without a request. A property outside the kept set is told apart by PTP_ERROR_BAD_ARGUMENT.
    EXPECT_EQ(PtpNikonInterface_SetProperty(0x5003, 7), -1);
    EXPECT_EQ(RequestCount(), all);
    EXPECT_EQ(PtpNikonInterface_SetProperty(0xD1B0, 1), PTP_ERROR_BAD_ARGUMENT);
    EXPECT_EQ(PtpNikonInterface_SetProperty(0x5003, 1), 0x2001);
    EXPECT_EQ(camera->CurrentValue(0x5003)->text, "5520x3680");
    // A PTP string is one length byte, two bytes for each character and a two-byte terminator: for
    // the nine characters of "5520x3680" that is 1 + 18 + 2 = 21.
    EXPECT_EQ(Sent(0x1016).back().dataLength, 2u * 9 + 3);
    EXPECT_EQ(PtpNikonInterface_CheckPropertyChange(0x5003, 1), 1);
    EXPECT_STREQ(PtpGenericInterface_GetProperty(0x5003)->valueText, "5520x3680");
}

TEST_F(Nikon, AnEightBitPropertyGetsOneByteAndIsComparedAtEightBits) {
    emu::Profile body = Body("nikon");
    // Replaces the body's 0xD108 with an 8-bit version, so that a value wider than the property
    // can be written to it.
    emu::Replace(body.properties, emu::Ranged(0xD108, emu::ptp::kUint8, true, 0, 0, 255, 1));
    Start(body);
    // 0x1FF loses its upper bits and reaches the camera as the single byte 0xFF. The later check
    // is given 0x1FF again and must cut it to eight bits too, or it would never match the 0xFF
    // read back.
    EXPECT_EQ(PtpNikonInterface_SetProperty(0xD108, 0x1FF), 0x2001);
    EXPECT_EQ(Sent(0x1016).back().dataLength, 1u);
    EXPECT_EQ(CameraValue(0xD108), 0xFF);
    EXPECT_EQ(PtpNikonInterface_CheckPropertyChange(0xD108, 0x1FF), 1);
    // A 16-bit one takes two bytes; a value the camera never reports is
    // given up after 10 reads.
    EXPECT_EQ(PtpNikonInterface_SetProperty(0x5007, 800), 0x2001);
    EXPECT_EQ(Sent(0x1016).back().dataLength, 2u);
    const size_t reads = Sent(0x1015).size();
    // The camera holds 800, so 1100 never matches. The check returns 0 once its ten reads are used
    // up, which keeps a refused value from blocking the caller for good.
    EXPECT_EQ(PtpNikonInterface_CheckPropertyChange(0x5007, 1100), 0);
    EXPECT_EQ(Sent(0x1015).size() - reads, 10u);
    EXPECT_EQ(DrainEvents().size(), 11u);  // one per read, one for the confirmed change
}

TEST_F(Nikon, TheVerifiedGenericSetPathConfirmsThroughTheDriver) {
    Start("nikon");
    // The last argument asks for verification. The test does no read of its own, so the new number
    // and its text in the table must come from the confirmation inside this call.
    EXPECT_EQ(PtpGenericInterface_SetPropertyValue(0x500F, 800, 1), 0x2001);
    EXPECT_EQ(Field(PtpGenericInterface_GetProperty(0x500F)->value), 800u);
    EXPECT_STREQ(PtpGenericInterface_GetProperty(0x500F)->valueText, "ISO 800");
}

TEST_F(Nikon, VendorCodesAndDeviceStatus) {
    Start("nikon");
    uint8_t *data = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(PtpNikonInterface_GetVendorPropCodes(&data, &length), 0x2001);
    ASSERT_GE(length, 4u);
    // The data starts with a 32-bit count, followed by codes of two bytes each, so the count must
    // equal (length - 4) / 2. The buffer belongs to the caller, who releases it with free.
    EXPECT_EQ(bytes_to_uint32(data), (length - 4) / 2);
    free(data);
    EXPECT_EQ(PtpNikonInterface_GetDeviceStatus(), 0x2001);
}

TEST_F(Nikon, WaitForDeviceGivesUpAfterTenPolls) {
    Start("nikon");
    // 1000 is far more than the wait will ask for, so the camera stays busy throughout and the
    // busy answer 0x2019 comes back to the caller.
    camera->NikonBusyPolls(1000);
    const size_t polls = Sent(0x90C8).size();
    EXPECT_EQ(PtpNikonInterface_WaitForDevice(), 0x2019);
    // Each poll is retried once by the command path when the camera is busy.
    EXPECT_EQ(Sent(0x90C8).size() - polls, 20u);
}

// --- Models -----------------------------------------------------------------------

TEST(NikonModels, NamesAreSearchedInOrderIgnoringCase) {
    struct Case {
        const char *name;
        int supported;
        uint8_t model;
        uint8_t movieMinutes;
        int focusStack;
    };
    // Several names contain a shorter one: "D7000" contains "D700", and "D300s" contains "D300".
    // They get the right number only if the longer name is tried first. "D800E" is meant to match
    // as a D800, and a name that matches nothing returns -1 with model 0 and the default values.
    const Case cases[] = {
        {"NIKON D7100", 1, 205, 20, 1}, {"Nikon D7000", 1, 194, 20, 1}, {"D700", 1, 195, 20, 1},
        {"Nikon D3x", 1, 198, 20, 1},   {"D300s", 1, 202, 20, 1},       {"D300", 1, 201, 20, 1},
        {"D40", 1, 200, 20, 1},         {"D3100", 1, 204, 20, 0},       {"D800E", 1, 196, 30, 1},
        {"D610", 1, 197, 20, 1},        {"D5000", 1, 192, 20, 0},       {"D90", 1, 203, 20, 1},
        {"D2X", 1, 204, 20, 0},         {"D3S", 1, 199, 20, 1},         {"COOLPIX A", -1, 0, 20, 1},
    };
    mCameraInfo.vendorExtensionId = 0x0A;  // DeviceInfo counts as read
    for (const Case &c : cases) {
        // Clears the number left by the previous case, so that a lookup which sets nothing can't
        // pass on an old result.
        Generic_SetCameraModel(0);
        strcpy(mCameraInfo.model, c.name);
        EXPECT_EQ(PtpNikonInterface_CameraSupported(), c.supported) << c.name;
        EXPECT_EQ(PtpGenericInterface_CameraModel(), c.model) << c.name;
        EXPECT_EQ(PtpGenericInterface_MaxMovieRecordingMinutes(), c.movieMinutes) << c.name;
        EXPECT_EQ(PtpNikonInterface_IsFocusStackSupported(), c.focusStack) << c.name;
    }
}

TEST(NikonModels, SwitchesFollowTheRowAndFallBackToTheDefaults) {
    mCameraInfo.vendorExtensionId = 0x0A;
    struct Case {
        const char *name;
        uint8_t toggleAfterCapture, focusToggle, resetDrive;
        uint32_t zoom;
    };
    // The order of the cases matters too: D5000 turns two switches on and D800 must turn them off
    // again, just as D7100 must after D90. A lookup that only ever set switches would fail here.
    const Case cases[] = {{"D5000", 1, 1, 0, 5}, {"D800", 0, 0, 0, 4}, {"D610", 0, 0, 0, 6},
                          {"D3X", 1, 0, 1, 5},   {"D4", 0, 0, 0, 4},   {"D90", 1, 1, 0, 5},
                          {"D7100", 0, 0, 0, 5}};
    for (const Case &c : cases) {
        strcpy(mCameraInfo.model, c.name);
        // Called for its effect on the driver's globals, which are compared below; the return
        // value is covered by the test above.
        PtpNikonInterface_CameraSupported();
        EXPECT_EQ(nikon::mToggleLiveViewAfterCapture, c.toggleAfterCapture) << c.name;
        EXPECT_EQ(nikon::mDoLiveViewFocusToggle, c.focusToggle) << c.name;
        EXPECT_EQ(nikon::mResetLiveViewDriveMode, c.resetDrive) << c.name;
        EXPECT_EQ(nikon::m100ZoomLevel, c.zoom) << c.name;
    }
}

// --- Capture and bulb ---------------------------------------------------------------

TEST_F(Nikon, AShotInLiveViewAutofocusesFirstThenShootsWithoutFocus) {
    Start("nikon");
    ASSERT_EQ(PtpNikonInterface_ToggleLiveView(1), 0x2001);
    ASSERT_TRUE(Generic_LiveViewOn());
    // 0 means automatic focus and 1 manual. With 0 in live view the driver focuses with a separate
    // 0x90C1, so the shot itself then carries 0xFFFFFFFF, the same first parameter as a shot in
    // manual focus.
    Generic_SetFocusParam(0);
    ASSERT_EQ(PtpNikonInterface_InitiateImageCapture(), 0x2001);
    std::vector<uint16_t> order;
    for (const emu::Request &request : camera->Requests())
        if (request.code == 0x90C1 || request.code == 0x9207) order.push_back(request.code);
    EXPECT_EQ(order, (std::vector<uint16_t>{0x90C1, 0x9207}));
    EXPECT_EQ(Sent(0x9207).back().params, (std::vector<uint32_t>{0xFFFFFFFF, 0}));
    EXPECT_EQ(nikon::mWaitingForCaptureComplete.load(), 1);  // until the camera's event
}

TEST_F(Nikon, OutOfLiveViewTheFirstParameterFollowsTheFocusMode) {
    Start("nikon");
    Generic_SetFocusParam(0);
    ASSERT_EQ(PtpNikonInterface_InitiateImageCapture(), 0x2001);
    // Out of live view the camera focuses as part of the shot: 0xFFFFFFFE asks for that and
    // 0xFFFFFFFF shoots without it. That is why no separate 0x90C1 is expected further down.
    EXPECT_EQ(Sent(0x9207).back().params, (std::vector<uint32_t>{0xFFFFFFFE, 0}));
    Generic_SetFocusParam(1);
    ASSERT_EQ(PtpNikonInterface_InitiateImageCapture(), 0x2001);
    EXPECT_EQ(Sent(0x9207).back().params, (std::vector<uint32_t>{0xFFFFFFFF, 0}));
    EXPECT_TRUE(Sent(0x90C1).empty());
    EXPECT_EQ(camera->ObjectHandles().size(), 2u);
}

TEST_F(Nikon, TheD3XShootsWithOneParameter) {
    Start("nikon-d3x");
    ASSERT_EQ(PtpNikonInterface_InitiateImageCapture(), 0x2001);
    EXPECT_EQ(Sent(0x9207).back().params, (std::vector<uint32_t>{0xFFFFFFFF}));
    EXPECT_EQ(camera->ObjectHandles().size(), 1u);
    uint8_t piece[64];
    // A PTP container is a 12-byte header plus four bytes for each parameter, so one parameter
    // gives 16 bytes. The operation code sits at offset 6 and the first parameter at offset 12.
    ASSERT_EQ(PtpNikonInterface_PackImageCapture(piece, sizeof piece), 16);
    EXPECT_EQ(bytes_to_uint16(piece + 6), 0x9207);
    EXPECT_EQ(bytes_to_uint32(piece + 12), 0xFFFFFFFFu);
}

TEST_F(Nikon, ABodyWithoutTheVendorCaptureUsesInitiateCapture) {
    Start("nikon-d200");
    ASSERT_EQ(PtpNikonInterface_InitiateImageCapture(), 0x2001);
    ASSERT_EQ(Sent(0x100E).size(), 1u);
    EXPECT_EQ(Sent(0x100E)[0].params, (std::vector<uint32_t>{0, 0}));
    uint8_t piece[64];
    ASSERT_EQ(PtpNikonInterface_PackImageCapture(piece, sizeof piece), 20);
    EXPECT_EQ(bytes_to_uint16(piece + 6), 0x100E);
    EXPECT_EQ(PtpGenericInterface_IsBulbAvailable(), 0);

    // The picture is named as a Nikon body names its files.
    ASSERT_EQ(camera->ObjectHandles().size(), 1u);
    PtpObjectInfo info{};
    ASSERT_EQ(PtpGenericInterface_GetObjectInfo(camera->ObjectHandles()[0], &info), 0x2001);
    EXPECT_STREQ(info.fileName, "DSC_0001.JPG");
}

TEST_F(Nikon, ARefusedShotClearsTheWait) {
    Start("nikon");
    camera->AnswerBusy(2);  // the shot and its retry
    EXPECT_EQ(PtpNikonInterface_InitiateImageCapture(), 0x2019);
    // With the flag left at 1, the library would go on waiting for an event from a shot that never
    // happened.
    EXPECT_EQ(nikon::mWaitingForCaptureComplete.load(), 0);
}

TEST_F(Nikon, BulbWaitsThroughBusyPollsUntilTheExposureRunsAndStopEndsIt) {
    emu::Profile body = Body("nikon");
    body.nikon.busyPolls = 6;  // three busy answers the library sees, each retried once
    Start(body);
    DialAndRead(0xD100, 0xFFFFFFFF);
    ASSERT_EQ(PtpGenericInterface_IsBulbMode(), 1);
    Generic_SetFocusParam(1);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(PtpNikonInterface_BulbStart(), 0x2001);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 600ms);
    EXPECT_TRUE(camera->Nikon().bulbOpen);
    // The session start's look for an exposure left open (one busy), five
    // busy, the exposure running, its check.
    EXPECT_EQ(Sent(0x90C8).size(), 9u);
    EXPECT_TRUE(Sent(0x90C1).empty());
    EXPECT_EQ(Generic_FocusParam(), 1);
    ASSERT_EQ(PtpNikonInterface_BulbStop(), 0x2001);
    EXPECT_EQ(Sent(0x920C).back().params, (std::vector<uint32_t>{0, 0}));
    EXPECT_EQ(camera->ObjectHandles().size(), 1u);
}

// At bulb a plain shot would open an exposure nothing closes: refused by the
// library, generic or Nikon entry, with nothing sent.
TEST_F(Nikon, APlainShotAtBulbIsRefusedAndNothingIsSent) {
    Start("nikon");
    DialAndRead(0xD100, 0xFFFFFFFF);
    const size_t before = RequestCount();
    EXPECT_EQ(PtpGenericInterface_InitiateImageCapture(), PTP_ERROR_BULB_MODE);
    EXPECT_EQ(PtpNikonInterface_InitiateImageCapture(), PTP_ERROR_BULB_MODE);
    EXPECT_EQ(RequestCount(), before);
    EXPECT_FALSE(camera->Nikon().bulbOpen);
    EXPECT_EQ(camera->ObjectHandles().size(), 0u);
}

// An exposure left open keeps the body busy for everything: the library
// ends it (0x920C) at the next shot or session start, whoever opened it.
TEST_F(Nikon, AnExposureLeftOpenIsEndedAtTheNextShotOrSessionStart) {
    Start("nikon");
    const uint32_t open[2] = {0xFFFFFFFF, 0};
    auto openExposure = [&] {
        // Another host (or a failed program) opens a bulb exposure and goes.
        DialAndRead(0xD100, 0xFFFFFFFF);
        ASSERT_EQ(PtpGenericInterface_SendCommand(0x9207, open, 2, nullptr, 0, nullptr, nullptr, 1), 0x2001);
        ASSERT_TRUE(camera->Nikon().bulbOpen);
    };
    struct Case {
        const char *name;
        bool byThisLibrary;  // opened with BulbStart rather than past the library
        bool newSession;     // ended by a session start rather than a shot
    };
    for (const Case c : {Case{"another host's, next shot", false, false}, Case{"this library's, next shot", true, false},
                         Case{"another host's, session start", false, true},
                         Case{"this library's, session start", true, true}}) {
        if (c.byThisLibrary) {
            DialAndRead(0xD100, 0xFFFFFFFF);
            Generic_SetFocusParam(1);
            ASSERT_EQ(PtpNikonInterface_BulbStart(), 0x2001) << c.name;
            ASSERT_TRUE(camera->Nikon().bulbOpen) << c.name;
        } else {
            ASSERT_NO_FATAL_FAILURE(openExposure());
        }
        const size_t ends = Sent(0x920C).size();
        const size_t objects = camera->ObjectHandles().size();
        if (c.newSession) {
            // Some time later the body reports the exposure running.
            ASSERT_TRUE(qtest::WaitUntil([] { return PtpNikonInterface_GetDeviceStatus() == 0xA200; }, 5s)) << c.name;
            ASSERT_EQ(PtpGenericInterface_StartSession(1), 0x2001) << c.name;
            EXPECT_EQ(Sent(0x920C).size(), ends + 1) << c.name;
            EXPECT_FALSE(camera->Nikon().bulbOpen) << c.name;
            EXPECT_EQ(camera->ObjectHandles().size(), objects + 1) << c.name << ": the exposure's picture";
        } else {
            // The dial turned away from bulb meanwhile: a plain shot is asked
            // for, and the body is busy with the open exposure.
            ASSERT_TRUE(camera->Dial(0xD100, emu::PropertyValue{0x0001007D, {}}));
            ASSERT_EQ(PtpNikonInterface_UpdateProperty(0xD100), 1);
            EXPECT_EQ(PtpGenericInterface_InitiateImageCapture(), 0x2001) << c.name;
            EXPECT_EQ(Sent(0x920C).size(), ends + 1) << c.name;
            EXPECT_FALSE(camera->Nikon().bulbOpen) << c.name;
            EXPECT_EQ(camera->ObjectHandles().size(), objects + 2) << c.name << ": the exposure's and the shot";
            nikon::SetWaitingForCapture(false);
        }
        DrainEvents();
    }
    // Nothing open: a session start sends no end.
    const size_t ends = Sent(0x920C).size();
    ASSERT_EQ(PtpGenericInterface_StartSession(1), 0x2001);
    EXPECT_EQ(Sent(0x920C).size(), ends);
}

TEST_F(Nikon, BulbInAutomaticFocusFocusesOnceAndRestoresTheMode) {
    Start("nikon");
    DialAndRead(0xD100, 0xFFFFFFFF);
    Generic_SetFocusParam(0);
    ASSERT_EQ(PtpNikonInterface_BulbStart(), 0x2001);
    // BulbStart focuses once by itself and then releases with 0xFFFFFFFF, as in manual focus. The
    // focus parameter must read 0 again afterwards, or later shots would silently stop focusing.
    EXPECT_EQ(Sent(0x90C1).size(), 1u);
    EXPECT_EQ(Sent(0x9207).back().params, (std::vector<uint32_t>{0xFFFFFFFF, 0}));
    EXPECT_EQ(Generic_FocusParam(), 0);
    ASSERT_EQ(PtpNikonInterface_BulbStop(), 0x2001);
    // A stop without an exposure is the camera's to refuse.
    EXPECT_EQ(PtpNikonInterface_BulbStop(), 0x2002);
}

// --- Capture-program pieces --------------------------------------------------------

struct Step {
    // 14 marks a sleep, for which only seconds is filled. For other kinds the operation and its
    // parameters are filled and seconds stays 0.
    uint8_t kind;
    uint16_t operation;
    std::vector<uint32_t> params;
    float seconds;
};

// Takes packed steps apart. Each begins with a 32-bit size that counts itself and the kind byte,
// so the body starts at offset 5. A sleep's body is a float, 9 bytes in all; a command's body is a
// PTP container, so its size is the container length plus 5.
std::vector<Step> Steps(const uint8_t *data, uint32_t length) {
    std::vector<Step> steps;
    uint32_t at = 0;
    while (at + 5 <= length) {
        const uint32_t size = bytes_to_uint32(data + at);
        Step step{data[at + 4], 0, {}, 0};
        if (step.kind == 14) {
            step.seconds = bytes_to_float32(data + at + 5);
        } else {
            const uint32_t container = bytes_to_uint32(data + at + 5);
            step.operation = bytes_to_uint16(data + at + 5 + 6);
            // Parameters fill the container from offset 12 to its end: a length of 20 gives two, a
            // length of 12 none.
            for (uint32_t p = 12; p < container; p += 4) step.params.push_back(bytes_to_uint32(data + at + 5 + p));
            EXPECT_EQ(size, container + 5);
        }
        // A size of 0 would never move the position forward, so the loop stops here and the length
        // check below reports the failure.
        if (size == 0) break;
        steps.push_back(step);
        at += size;
    }
    // The steps must fill the data exactly; trailing bytes or a step running past the end show up
    // here.
    EXPECT_EQ(at, length);
    return steps;
}

TEST(NikonPieces, BulbStepsInManualAndAutomaticFocus) {
    uint8_t buffer[240];
    Generic_SetFocusParam(1);
    uint32_t length = PtpNikonInterface_PackBulbCommand(buffer, sizeof buffer, 30);
    std::vector<Step> steps = Steps(buffer, length);
    ASSERT_EQ(steps.size(), 3u);
    EXPECT_EQ(steps[0].kind, 10);
    EXPECT_EQ(steps[0].operation, 0x9207);
    EXPECT_EQ(steps[0].params, (std::vector<uint32_t>{0xFFFFFFFF, 0}));
    EXPECT_EQ(steps[1].kind, 14);
    EXPECT_EQ(steps[1].seconds, 30.0f);
    EXPECT_EQ(steps[2].operation, 0x920C);
    EXPECT_EQ(steps[2].params, (std::vector<uint32_t>{0, 0}));

    Generic_SetFocusParam(0);
    length = PtpNikonInterface_PackBulbCommand(buffer, sizeof buffer, 30);
    steps = Steps(buffer, length);
    ASSERT_EQ(steps.size(), 5u);
    // Automatic focus puts two steps in front of the same exposure: the focus command 0x90C1 and
    // the status poll 0x90C8, so the release becomes the third step.
    EXPECT_EQ(steps[0].operation, 0x90C1);
    EXPECT_TRUE(steps[0].params.empty());
    EXPECT_EQ(steps[1].operation, 0x90C8);
    EXPECT_EQ(steps[2].operation, 0x9207);

    // Every capacity short of the whole gives 0.
    for (uint32_t capacity = 0; capacity < length; ++capacity)
        EXPECT_EQ(PtpNikonInterface_PackBulbCommand(buffer, capacity, 30), 0u) << capacity;
}

TEST(NikonPieces, TheBulbProgramCarriesItsHeader) {
    Generic_SetFocusParam(1);
    uint8_t *message = nullptr;
    const uint32_t length = PtpNikonInterface_PackBulbCapture(5, 30, &message);
    ASSERT_NE(message, nullptr);
    // A command with two parameters takes 5 + 12 + 8 = 25 bytes and the sleep 5 + 4 = 9, together
    // 59. With the 16-byte header the message is 75 bytes long.
    const uint32_t steps = 25 + 9 + 25;  // 0x9207 with two parameters, sleep, 0x920C with two
    ASSERT_EQ(length, 16 + steps);
    EXPECT_EQ(bytes_to_uint32(message), length);
    EXPECT_EQ(message[4], 13);
    // The second size leaves out the first five bytes, the outer size and kind: 75 - 5 = 70.
    EXPECT_EQ(bytes_to_uint32(message + 5), length - 5);
    EXPECT_EQ(message[9], 36);
    EXPECT_EQ(bytes_to_uint16(message + 10), 0);
    // The first argument of PackBulbCapture lands here as a 16-bit value, between two 16-bit
    // zeros.
    EXPECT_EQ(bytes_to_uint16(message + 12), 5);
    EXPECT_EQ(bytes_to_uint16(message + 14), 0);
    EXPECT_EQ(Steps(message + 16, length - 16).size(), 3u);
    // PackBulbCapture allocates the message and the caller releases it with free.
    free(message);
}

// --- Focus --------------------------------------------------------------------------

TEST_F(Nikon, WithoutAutoFocusModeTheAfsPriorityEmulatesManualFocus) {
    Start("nikon-d3x");
    ASSERT_EQ(Field(PtpGenericInterface_GetProperty(0x500A)->value), 0x8010u);
    EXPECT_EQ(PtpNikonInterface_SetFocusMode(1), 0x2001);
    // On this body 1 in 0xD049 stands in for manual focus and 0 for automatic. The D700 test below
    // expects the opposite sense in 0xD048.
    EXPECT_EQ(CameraValue(0xD049), 1);
    EXPECT_EQ(Generic_FocusParam(), 1);
    EXPECT_EQ(PtpNikonInterface_IsAutoFocus(), 0);
    EXPECT_EQ(PtpNikonInterface_SetFocusMode(0), 0x2001);
    EXPECT_EQ(CameraValue(0xD049), 0);
    EXPECT_EQ(Generic_FocusParam(), 0);
    EXPECT_EQ(PtpNikonInterface_IsAutoFocus(), 1);
    EXPECT_EQ(PtpNikonInterface_SupportsFocusChange(), 1);  // the D3X in any mode but MF
}

TEST_F(Nikon, TheD700EmulatesThroughTheAfcPriorityAndOnlyInAfc) {
    Start("nikon-d700");
    EXPECT_EQ(PtpNikonInterface_SetFocusMode(1), 0x2001);
    // 0 stands in for manual focus here and 1 for automatic, the reverse of the D3X's 0xD049.
    EXPECT_EQ(CameraValue(0xD048), 0);
    ASSERT_EQ(PtpNikonInterface_SetFocusMode(0), 0x2001);
    EXPECT_EQ(CameraValue(0xD048), 1);
    EXPECT_EQ(PtpNikonInterface_IsAutoFocus(), 0);  // the D700 counts AF-C as not automatic
    EXPECT_EQ(PtpNikonInterface_SupportsFocusChange(), 1);
    DialAndRead(0x500A, 0x8010);
    // With 0x500A at 0x8010 the emulation is not available. The call must return -1 before it
    // writes anything, so the number of writes is compared as well as the result.
    const size_t writes = Sent(0x1016).size();
    EXPECT_EQ(PtpNikonInterface_SetFocusMode(1), -1);
    EXPECT_EQ(Sent(0x1016).size(), writes);
    EXPECT_EQ(PtpNikonInterface_IsAutoFocus(), 1);
    EXPECT_EQ(PtpNikonInterface_SupportsFocusChange(), 0);
    EXPECT_EQ(PtpNikonInterface_SetLiveViewFocusMode(1), -1);
}

TEST_F(Nikon, AutoFocusModeSwitchesToManualAndBackToThePreviousMode) {
    Start("nikon");
    // Starts from 1 rather than 0, so that going back to the remembered mode can be told apart
    // from simply writing 0.
    DialAndRead(0xD161, 1);
    ASSERT_EQ(PtpNikonInterface_SetFocusMode(1), 0x2001);
    EXPECT_EQ(CameraValue(0xD161), 4);
    EXPECT_EQ(PtpNikonInterface_IsAutoFocus(), 0);
    EXPECT_EQ(PtpNikonInterface_LiveViewFocusForCurrentFocusValue(), 4);
    ASSERT_EQ(PtpNikonInterface_SetFocusMode(0), 0x2001);
    EXPECT_EQ(CameraValue(0xD161), 1);
    EXPECT_EQ(PtpNikonInterface_IsAutoFocus(), 1);
    EXPECT_EQ(PtpNikonInterface_SupportsFocusChange(), 1);
}

TEST_F(Nikon, LiveViewFocusGoesThroughItsOwnProperty) {
    Start("nikon");
    ASSERT_EQ(PtpNikonInterface_SetLiveViewFocusMode(1), 0x2001);
    EXPECT_EQ(CameraValue(0xD061), 4);
    EXPECT_EQ(PtpNikonInterface_FocusForCurrentLiveViewFocusValue(), 4);
    ASSERT_EQ(PtpNikonInterface_SetLiveViewFocusMode(0), 0x2001);
    EXPECT_EQ(CameraValue(0xD061), 0);
    // In live view the focus mode is only the library's.
    DialAndRead(0xD061, 2);
    ASSERT_EQ(PtpNikonInterface_ToggleLiveView(1), 0x2001);
    EXPECT_EQ(CameraValue(0xD061), 0);  // AF-F is put back to AF-S for live view
    // Counted after live view is on, because switching it on writes 0xD061 itself.
    const size_t writes = Sent(0x1016).size();
    EXPECT_EQ(PtpNikonInterface_SetFocusMode(1), 0x2001);
    EXPECT_EQ(Sent(0x1016).size(), writes);
    EXPECT_EQ(Generic_FocusParam(), 1);
    EXPECT_EQ(PtpNikonInterface_IsAutoFocus(), 0);
}

TEST_F(Nikon, MaxContinuousShotsIsTheSmallerCountOr30) {
    Start("nikon");
    // The limit is the smaller of two counts. This body's other count, 0xD1B4, is 100, so 12 gives
    // 12 and 300 gives 100.
    DialAndRead(0xD1F1, 12);
    EXPECT_EQ(PtpNikonInterface_GetMaxContinuousShots(), 12);
    DialAndRead(0xD1F1, 300);
    EXPECT_EQ(PtpNikonInterface_GetMaxContinuousShots(), 100);
    EXPECT_EQ(PtpNikonInterface_IsDriveModeContinuous(0x5013, 0x8010), 1);
    EXPECT_EQ(PtpGenericInterface_ShouldPresentBurstPicker(0xD1A1, 1), 1);
    EXPECT_EQ(PtpNikonInterface_IsDriveModeContinuous(0x5013, 1), 0);
}

TEST_F(Nikon, MaxContinuousShotsWithoutTheCountIs30) {
    emu::Profile body = Body("nikon");
    // With 0xD1B4 gone the result is the fixed 30, even though 0xD1F1 says 12: one count alone is
    // not used.
    RemoveProperty(body, 0xD1B4);
    Start(body);
    DialAndRead(0xD1F1, 12);
    EXPECT_EQ(PtpNikonInterface_GetMaxContinuousShots(), 30);
}

TEST_F(Nikon, AFocusStackOfThreeDrivesTheLensTwice) {
    Start("nikon");
    ASSERT_EQ(PtpNikonInterface_ToggleLiveView(1), 0x2001);
    // Each shot of the stack waits for the camera's capture-complete event, so something must
    // fetch events while DoFocusStack blocks this thread.
    PollEvents();
    EXPECT_EQ(PtpNikonInterface_DoFocusStack(3, 1, 288), 0x2001);
    // The lens moves between shots only, so three shots need two drives. The last two arguments
    // reach the camera unchanged as the parameters of 0x9204.
    EXPECT_EQ(camera->Nikon().lensDrives, 2);
    EXPECT_EQ(Sent(0x9204).back().params, (std::vector<uint32_t>{1, 288}));
    EXPECT_EQ(camera->ObjectHandles().size(), 3u);
    EXPECT_EQ(Generic_FocusParam(), 1);
    EXPECT_EQ(nikon::mDoingFocusStack.load(), 0);
    EXPECT_EQ(PtpNikonInterface_DoFocusStack(0, 1, 288), 0x2001);
}

TEST_F(Nikon, ACancelledFocusStackStopsAfterTheShotInProgress) {
    Start("nikon");
    ASSERT_EQ(PtpNikonInterface_ToggleLiveView(1), 0x2001);
    // No event polling: the first shot stays outstanding until cancelled.
    auto stack = std::async(std::launch::async, [] { return PtpNikonInterface_DoFocusStack(5, 2, 32); });
    // Gives the other thread time to take its first shot, so that the cancel meets a stack in
    // progress and not one that hasn't begun.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(PtpNikonInterface_CancelFocusStack(), 0);
    ASSERT_EQ(stack.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(stack.get(), -1);
    // One picture and no lens drive show that the stack ended while waiting for its first shot.
    // The flag must be cleared on this path as well as after a full stack.
    EXPECT_EQ(camera->ObjectHandles().size(), 1u);
    EXPECT_EQ(camera->Nikon().lensDrives, 0);
    EXPECT_EQ(nikon::mDoingFocusStack.load(), 0);
}

}  // namespace
