// The event queue, the host's blocking calls and the host property record,
// and the polling thread against an emulated Nikon body through the real
// transport on the emulated USB bus.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "camera/generic/GenericInternal.h"
#include "emulator/Bus.h"
#include "emulator/Camera.h"
#include "emulator/Profile.h"
#include "quorvex/PtpGenericInterface.h"
#include "quorvex/PtpNikonInterface.h"
#include "transport/Usb.h"
#include "transport/UsbInternal.h"

namespace {

using namespace std::chrono_literals;

// Builds a record that is zero except for its code and the first four payload bytes, which hold
// the parameter in host byte order. The memset matters because tests compare whole records with
// zeros. An omitted parameter is the same as a parameter of 0.
PtpEventRecord Event(uint32_t code, uint32_t parameter = 0) {
    PtpEventRecord event;
    memset(&event, 0, sizeof event);
    event.code = code;
    memcpy(event.payload, &parameter, sizeof parameter);
    return event;
}

// The payload carries the address of the record, not a copy of it: memcpy takes the bytes of the
// pointer variable itself. The record must therefore still exist when the event is popped and the
// pointer is read back.
PtpEventRecord PropertyEvent(const PtpProperty *record) {
    PtpEventRecord event = Event(PTP_EVENT_PROPERTY_CHANGED);
    memcpy(event.payload, &record, sizeof record);
    return event;
}

// Looks at raw bytes, so padding counts as well as named fields. A size of 0 gives true.
bool AllZero(const void *data, size_t size) {
    const auto *bytes = static_cast<const uint8_t *>(data);
    for (size_t i = 0; i < size; ++i)
        if (bytes[i] != 0) return false;
    return true;
}

// Runs a blocking host call on a thread of its own; a call still blocked
// after the limit fails the test and is released by queueing an event.
template <typename Call>
auto WithinSeconds(int seconds, Call call) {
    // The async policy is needed: with a deferred future, wait_for would report deferred instead
    // of ready, and the call would only start in get().
    auto future = std::async(std::launch::async, call);
    if (future.wait_for(std::chrono::seconds(seconds)) != std::future_status::ready) {
        ADD_FAILURE() << "the call did not return";
        // The failure is recorded without leaving the function, because get() below, like the
        // destructor of the future, waits for the call to end. Without this event a stuck call
        // would hang the whole test program instead of failing one test.
        PtpEventRecord release = Event(PTP_EVENT_POLLING_STOPPED);
        PushEvent(&release, 1);
    }
    return future.get();
}

TEST(EventQueue, DeliversInOrderAndAnEmptyPopIsAllZero) {
    // Each parameter is its code plus one, so 0x4002 travels with 0x4003. A pop that mixed up the
    // payloads of two entries would show even if the codes came out in order.
    for (uint32_t code : {0x4002u, 0x4003u, 0x400Du}) {
        PtpEventRecord event = Event(code, code + 1);
        ASSERT_NE(PushEvent(&event, 0), nullptr);
    }
    EXPECT_TRUE(Generic_NewEvents());
    for (uint32_t code : {0x4002u, 0x4003u, 0x400Du}) {
        PtpEventRecord out;
        PopEvent(&out);
        EXPECT_EQ(out.code, code);
        uint32_t parameter;
        memcpy(&parameter, out.payload, 4);
        EXPECT_EQ(parameter, code + 1);
    }
    PtpEventRecord empty;
    // Filled with a nonzero pattern so that the zeros checked below must have been written by
    // PopEvent and can't be left over from the stack.
    memset(&empty, 0xA5, sizeof empty);
    // PopEvent returns the pointer it was given, also when the queue is empty, which is what
    // allows the chained PopEvent(&out)->code used below.
    EXPECT_EQ(PopEvent(&empty), &empty);
    EXPECT_TRUE(AllZero(&empty, sizeof empty)) << "an empty queue yields a record of zeros";

    // After the last entry was taken the queue starts over cleanly.
    PtpEventRecord again = Event(0x400D, 9);
    PushEvent(&again, 0);
    PtpEventRecord out;
    EXPECT_EQ(PopEvent(&out)->code, 0x400Du);
    EXPECT_EQ(PopEvent(&out)->code, 0u);
    // The object-added event went to the host's new-object queue too; taken
    // here, so the next test of this process starts with empty queues.
    PtpObjectRecord mirrored;
    // The handle is the parameter of the first event: 0x4002 was queued with 0x4002 + 1 = 0x4003.
    // The second pop gives 0, so the events 0x4003 and 0x400D left nothing in the object queue.
    EXPECT_EQ(PopObject(&mirrored)->info.objectHandle, 0x4003u);
    EXPECT_EQ(PopObject(&mirrored)->info.objectHandle, 0u);
}

TEST(EventQueue, HostQueuesKeepTheirOrderToo) {
    PtpHostEvent hostEvent;
    memset(&hostEvent, 0, sizeof hostEvent);
    for (uint32_t code : {1u, 2u}) {
        // One variable is pushed twice with different codes. Popping 1 and then 2 shows that the
        // queue keeps copies, so a caller may reuse its record right after the push.
        hostEvent.event.code = code;
        ASSERT_NE(PushJniEvent(&hostEvent), nullptr);
    }
    PtpHostEvent out;
    EXPECT_EQ(PopJniEvent(&out)->event.code, 1u);
    EXPECT_EQ(PopJniEvent(&out)->event.code, 2u);
    memset(&out, 0x5A, sizeof out);
    PopJniEvent(&out);
    EXPECT_TRUE(AllZero(&out, sizeof out));

    PtpObjectRecord object;
    memset(&object, 0, sizeof object);
    object.info.objectHandle = 7;
    PushJniObject(&object);
    PtpObjectRecord taken;
    EXPECT_EQ(PopObject(&taken)->info.objectHandle, 7u);
    // A handle of 0 is how an empty object queue shows itself, so 0 can't serve as the handle of a
    // real object.
    EXPECT_EQ(PopObject(&taken)->info.objectHandle, 0u);
}

// Runs the host-facing calls with the default message functions and no camera; the properties are
// records the tests build themselves. Set-up empties the queues and tear-down drops the records,
// so no test sees the events or properties of the one before.
class HostProperties : public ::testing::Test {
protected:
    void SetUp() override {
        PtpJniInterface_SyncronousInitialize();
        PtpGenericInterface_Initialize(PtpGenericInterface_DefaultSendMessage,
                                       PtpGenericInterface_DefaultReceiveMessage, nullptr,
                                       PtpGenericInterface_DefaultEventCallback);
    }
    void TearDown() override { Generic_ClearProperties(); }

    // A record as a driver adds it: an enumeration of three values.
    PtpProperty *WhiteBalance() {
        PtpProperty *record = Generic_AppendProperty(0x5005);
        record->name = "White Balance";
        record->dataType = PTP_TYPE_UINT16;
        record->getSet = 1;
        record->value = 4;
        record->valueText = "Daylight";
        EXPECT_TRUE(Generic_AllocateAllowedValues(record, 3));
        const char *texts[] = {"Auto", "Daylight", "Flash"};
        for (uint32_t i = 0; i < 3; ++i) {
            record->allowedValues[i].text = texts[i];
            // Gives 2, 4 and 6 for indices 0, 1 and 2. The current value 4 thus belongs to index
            // 1, "Daylight", and value and index differ, so a mix-up between the two would show.
            record->allowedValues[i].value = 2 + 2 * i;
        }
        return record;
    }

    // A text property whose allowed list holds its current text at index 1.
    PtpProperty *ImageSize() {
        // The type goes through Generic_SetPropertyType instead of a plain assignment, and it is
        // set before any text is stored. The texts are heap copies handed to the record, unlike
        // the literals in WhiteBalance; the fixture keeps no pointer to them.
        PtpProperty *record = Generic_AppendProperty(0x5003);
        record->name = "Image Size";
        Generic_SetPropertyType(record, PTP_TYPE_STR);
        EXPECT_TRUE(Generic_AllocateAllowedValues(record, 2));
        const char *texts[] = {"7360x4912", "5520x3680"};
        for (uint32_t i = 0; i < 2; ++i) {
            record->allowedValues[i].text = strdup(texts[i]);
            record->allowedValues[i].value = i;
        }
        Generic_SetStringValue(record, strdup("5520x3680"));
        return record;
    }
};

TEST_F(HostProperties, BlockForEventReturnsAQueuedPropertyChangeAtOnce) {
    PtpProperty *record = WhiteBalance();
    PtpEventRecord event = PropertyEvent(record);
    PushEvent(&event, 0);

    PtpHostProperty property;
    PtpObjectRecord object;
    // Every byte starts as 0xEE, so the padding and tail checks below prove that the call wrote
    // zeros there.
    memset(&property, 0xEE, sizeof property);
    int code = WithinSeconds(2, [&] { return PtpJniInterface_BlockForEvent(&property, &object); });
    EXPECT_EQ(code, 0x4006);

    // The record byte by byte, as a binding reads it.
    uint8_t raw[38];
    // The offsets checked are 0 code, 4 name, 12 data type, 14 settable, 15 allowed count, 16
    // value, 20 value text and 28 to the end, 38 bytes in all. Each pointer has a slot of eight
    // bytes whatever the platform. Moving a field breaks every binding that reads by offset. The
    // fields are taken out with memcpy because offsets such as 4 and 20 aren't aligned for an
    // eight-byte pointer.
    memcpy(raw, &property, sizeof raw);
    uint32_t u32;
    uint16_t u16;
    memcpy(&u32, raw, 4);
    EXPECT_EQ(u32, 0x5005u);
    const char *text;
    memcpy(&text, raw + 4, sizeof text);
    EXPECT_STREQ(text, "White Balance");
    // With eight-byte pointers the name fills offsets 4 to 11 and no padding is left to check.
    if (sizeof text == 4) {
        EXPECT_TRUE(AllZero(raw + 8, 4)) << "a 32-bit pointer's slot is padded with zeros";
    }
    memcpy(&u16, raw + 12, 2);
    EXPECT_EQ(u16, PTP_TYPE_UINT16);
    EXPECT_EQ(raw[14], 1) << "settable";
    EXPECT_EQ(raw[15], 3) << "allowed values";
    memcpy(&u32, raw + 16, 4);
    EXPECT_EQ(u32, 4u);
    memcpy(&text, raw + 20, sizeof text);
    EXPECT_STREQ(text, "Daylight");
    EXPECT_TRUE(AllZero(raw + 28, 10));
}

TEST_F(HostProperties, AHostReadsEveryAllowedValueAndTextThroughTheQueries) {
    WhiteBalance();
    ImageSize();
    struct Case {
        uint32_t code;
        std::vector<std::pair<uint32_t, std::string>> options;
        std::string current;
        uint32_t value;
    } cases[] = {
        {0x5005, {{2, "Auto"}, {4, "Daylight"}, {6, "Flash"}}, "Daylight", 4},
        {0x5003, {{0, "7360x4912"}, {1, "5520x3680"}}, "5520x3680", 1},
    };
    for (const Case &c : cases) {
        PtpHostProperty property;
        PtpGenericInterface_GetJniProperty(&property, c.code);
        // The unary plus makes a temporary copy. The record is packed, and the gtest macros take
        // their arguments by reference, which can't bind to a packed field. The size_t{...} below
        // serves the same purpose.
        EXPECT_EQ(+property.code, c.code);
        EXPECT_EQ(+property.value, c.value) << "a text property's value is its index in the list";
        ASSERT_EQ(size_t{property.allowedCount}, c.options.size());
        for (uint32_t i = 0; i < property.allowedCount; ++i) {
            uint32_t value = 0;
            char text[32];
            ASSERT_EQ(PtpGenericInterface_GetPropertyOption(c.code, i, &value, text, sizeof text), 1);
            EXPECT_EQ(value, c.options[i].first);
            EXPECT_EQ(text, c.options[i].second);
        }
        char text[32];
        // The allowed count is the first index past the end. The query then returns 0 and still
        // terminates the text, and the value pointer may be null.
        EXPECT_EQ(PtpGenericInterface_GetPropertyOption(c.code, property.allowedCount, nullptr, text, sizeof text), 0);
        EXPECT_STREQ(text, "");
        ASSERT_EQ(PtpGenericInterface_GetPropertyText(c.code, text, sizeof text), 1);
        EXPECT_EQ(text, c.current);
    }

    // A camera's text is never pointed at: it changes with the record.
    PtpHostProperty imageSize;
    PtpGenericInterface_GetJniProperty(&imageSize, 0x5003);
    // Copied into a local first, since the macro can't take a reference to the packed field. The
    // pointer is null for a text property, so a host has to fetch the text with
    // PtpGenericInterface_GetPropertyText.
    const char *imageSizeText = imageSize.valueText;
    EXPECT_EQ(imageSizeText, nullptr);
    EXPECT_EQ(+imageSize.dataType, PTP_TYPE_STR);

    // Five bytes hold four characters and the terminator, so "5520x3680" becomes "5520". The
    // result is still 1: a host can't tell from it that the text was cut.
    char small[5];
    ASSERT_EQ(PtpGenericInterface_GetPropertyText(0x5003, small, sizeof small), 1);
    EXPECT_STREQ(small, "5520") << "cut to the buffer and terminated";

    PtpHostProperty unknown;
    memset(&unknown, 0x77, sizeof unknown);
    // No record with this code was appended. The host gets a record of zeros, not its old
    // contents, and the text query reports 0.
    PtpGenericInterface_GetJniProperty(&unknown, 0x5011);
    EXPECT_TRUE(AllZero(&unknown, sizeof unknown));
    EXPECT_EQ(PtpGenericInterface_GetPropertyText(0x5011, small, sizeof small), 0);
}

TEST_F(HostProperties, BlockForEventCopiesObjectsAndReturnsOtherCodes) {
    PtpEventRecord added = Event(PTP_EVENT_OBJECT_ADDED);
    PtpObjectRecord info;
    memset(&info, 0, sizeof info);
    info.info.objectHandle = 0x10;
    info.info.objectFormat = 0x3801;
    strcpy(info.info.fileName, "DSC_0001.JPG");
    // An object-added event carries the object record itself in its payload, by value, while a
    // property event carries only a pointer.
    memcpy(added.payload, &info, sizeof info);
    PushEvent(&added, 0);
    PtpEventRecord captured = Event(PTP_EVENT_CAPTURE_COMPLETE, 5);
    PushEvent(&captured, 0);

    PtpHostProperty property;
    PtpObjectRecord object;
    EXPECT_EQ(PtpJniInterface_BlockForEvent(&property, &object), 0x4002);
    EXPECT_EQ(object.info.objectHandle, 0x10u);
    EXPECT_STREQ(object.info.fileName, "DSC_0001.JPG");
    EXPECT_EQ(PtpJniInterface_BlockForEvent(&property, &object), 0x400D);
    // By now both events are taken and the queue is empty, so a call with valid pointers would
    // wait. A null argument must be turned down before any waiting, whichever of the two it is.
    EXPECT_EQ(PtpJniInterface_BlockForEvent(nullptr, &object), -1);
    EXPECT_EQ(PtpJniInterface_BlockForEvent(&property, nullptr), -1);
}

TEST_F(HostProperties, BlockedHostsWakeWhenSomethingArrives) {
    auto waiting = std::async(std::launch::async, [] {
        PtpHostProperty property;
        PtpObjectRecord object;
        return PtpJniInterface_BlockForEvent(&property, &object);
    });
    // The timeout is the expected result here: it shows that the call really sleeps before the
    // push, so the return below is a wake-up and not an early exit.
    EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout) << "nothing queued: it waits";
    PtpEventRecord removed = Event(PTP_EVENT_OBJECT_REMOVED, 3);
    PushEvent(&removed, 1);  // the default event callback posts the semaphore
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(waiting.get(), 0x4003);

    auto object = std::async(std::launch::async, [] {
        PtpObjectRecord out;
        return PtpJniInterface_BlockForNewObject(&out)->info.objectHandle;
    });
    PtpObjectRecord entry;
    memset(&entry, 0, sizeof entry);
    // A zero handle looks the same as an empty queue, so the waiting call has to go on waiting
    // instead of handing it to the host.
    PushJniObject(&entry);  // an entry without a handle is passed over
    EXPECT_EQ(object.wait_for(100ms), std::future_status::timeout);
    entry.info.objectHandle = 42;
    PushJniObject(&entry);
    ASSERT_EQ(object.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(object.get(), 42u);
}

// A Nikon body on the emulated bus, reached through the USB transport as the
// router reaches a real one.
class PollingThread : public ::testing::Test {
protected:
    // The order matters: the emulated bus is installed and the camera plugged in before
    // Usb_Initialize looks for devices, and the library gets the USB functions before the session
    // is opened through them. A failed ASSERT here skips the test body, but TearDown still runs.
    void SetUp() override {
        UsbSetInitPause(10);
        bus.Install();
        camera = std::make_shared<emu::Camera>(*emu::FindProfile("nikon"));
        port = bus.PlugCamera(camera);
        ASSERT_EQ(Usb_Initialize(), 1);
        PtpJniInterface_SyncronousInitialize();
        PtpGenericInterface_Initialize(Usb_WritePtpMessage, Usb_ReadPtpMessageEndian, Usb_SetLock,
                                       PtpGenericInterface_DefaultEventCallback);
        ASSERT_EQ(PtpGenericInterface_OpenSession(), 0x2001);
        ASSERT_EQ(PtpGenericInterface_GetCameraManufacturer(), PTP_MAKER_NIKON);
        Generic_SetEventPollPause(2000);
        // The counters are static and outlive each fixture object, so they are reset for every
        // test.
        gErrors = 0;
        gLastError = 0;
    }

    void TearDown() override {
        // Polling is stopped before the properties and the transport go away, because the polling
        // thread uses both. Stopping also returns 0 when the thread was stopped earlier or not
        // started, so tests are free to stop it themselves.
        EXPECT_EQ(PtpGenericInterface_StopEventCheckLoop(), 0);
        Generic_ClearProperties();
        Usb_Close();
    }

    // Counts over the whole request log of this test's camera. With a parameter given, only
    // requests whose first parameter equals it count, and a request without parameters doesn't
    // match, even for 0.
    int Count(uint16_t code, std::optional<uint32_t> parameter = std::nullopt) const {
        int n = 0;
        for (const emu::Request &request : camera->Requests())
            if (request.code == code && (!parameter || (!request.params.empty() && request.params[0] == *parameter)))
                ++n;
        return n;
    }

    // Waits until the camera has seen at least count GetEvent polls.
    bool WaitForPolls(int count) {
        // The count is cumulative, so after a restart callers must ask for the earlier total plus
        // the new polls. The steady clock keeps the ten-second limit independent of changes to the
        // system time.
        for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
            if (Count(0x90C7) >= count) return true;
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }

    static void OnError(int result) {
        // The result is stored before the counter is raised, so a test that sees gErrors change
        // also finds the matching result.
        gLastError = result;
        ++gErrors;
    }

    // Atomic because the polling thread writes them in OnError while the test thread reads them.
    static inline std::atomic<int> gErrors{0};
    static inline std::atomic<int> gLastError{0};

    emu::Bus bus;
    std::shared_ptr<emu::Camera> camera;
    int port = 0;
};

TEST_F(PollingThread, StartsOnceStopsAndStartsAgain) {
    EXPECT_EQ(PtpGenericInterface_StartEventCheckLoop(OnError), 0);
    EXPECT_EQ(PtpGenericInterface_StartEventCheckLoop(OnError), 1) << "already running: no second thread";
    ASSERT_TRUE(WaitForPolls(3));
    EXPECT_EQ(PtpGenericInterface_StopEventCheckLoop(), 0);
    // Read directly after the stop returned. The count may not move from here on, so the stop has
    // to wait for a poll in progress and not merely ask the thread to end.
    const int polled = Count(0x90C7);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(Count(0x90C7), polled) << "no poll after the stop";

    EXPECT_EQ(PtpGenericInterface_StartEventCheckLoop(OnError), 0) << "a stopped thread can be started again";
    ASSERT_TRUE(WaitForPolls(polled + 3));
    EXPECT_EQ(PtpGenericInterface_StopEventCheckLoop(), 0);
    // A requested stop isn't an error and must not reach the callback.
    EXPECT_EQ(gErrors, 0);
}

TEST_F(PollingThread, APollErrorEndsTheThreadWithOneCallback) {
    ASSERT_EQ(PtpGenericInterface_StartEventCheckLoop(OnError), 0);
    ASSERT_TRUE(WaitForPolls(2));
    bus.Unplug(port);
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         gErrors == 0 && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(5ms);
    // Leaves time for a second callback, which would show that the thread kept polling after its
    // error.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(gErrors, 1) << "called once, then the thread ended";
    EXPECT_LT(gLastError, 0);
    // The camera is still unplugged, so only the start itself is checked here. TearDown stops the
    // new thread.
    EXPECT_EQ(PtpGenericInterface_StartEventCheckLoop(OnError), 0) << "a later start starts a new thread";
}

TEST_F(PollingThread, AHostBlockedForEventsLearnsThatPollingStopped) {
    // Internal_EventCheckLoopError takes the place of OnError because here the end of polling has
    // to reach the host as an event.
    ASSERT_EQ(PtpGenericInterface_StartEventCheckLoop(Internal_EventCheckLoopError), 0);
    ASSERT_TRUE(WaitForPolls(1));
    auto waiting = std::async(std::launch::async, [] {
        PtpHostProperty property;
        PtpObjectRecord object;
        return PtpJniInterface_BlockForEvent(&property, &object);
    });
    // It doesn't matter whether the host is already blocked at this point: an event queued before
    // its call is returned at once.
    bus.Unplug(port);
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(waiting.get(), PTP_EVENT_POLLING_STOPPED);
}

TEST_F(PollingThread, NikonBatteryDescriptionIsRefreshedEvery31stPoll) {
    PtpProperty *battery = Generic_AppendProperty(0x5001);
    ASSERT_EQ(PtpGenericInterface_PopulatePropertyDescription(battery), 1);
    // The baseline holds the description requests made so far, so that only those of the polling
    // thread are counted later.
    const int described = Count(0x1014, 0x5001);

    ASSERT_EQ(PtpGenericInterface_StartEventCheckLoop(OnError), 0);
    ASSERT_TRUE(WaitForPolls(70));
    ASSERT_EQ(PtpGenericInterface_StopEventCheckLoop(), 0);
    // Taken after the stop, so the figures no longer change. There may be more than 70 polls by
    // then, which is why the expected values are computed from this count.
    const int polls = Count(0x90C7);
    // Integer division: 70 polls give 70 / 31 = 2 refreshes, and a third needs 93.
    EXPECT_EQ(Count(0x1014, 0x5001) - described, polls / 31) << polls << " polls";
    // The j-th refresh comes in the (31 j)-th poll, before its fetch.
    std::vector<int> pollsBeforeRefresh;
    int seen = 0, descriptions = 0;
    for (const emu::Request &request : camera->Requests()) {
        if (request.code == 0x90C7) ++seen;
        // Skips the descriptions of the baseline and notes for each later one how many polls the
        // camera had seen.
        if (request.code == 0x1014 && ++descriptions > described) pollsBeforeRefresh.push_back(seen);
    }
    std::vector<int> expected;
    // Gives 30 for the first refresh and 61 for the second: the fetch of the poll that refreshes
    // isn't logged yet when the description is requested.
    for (int refresh = 1; refresh <= polls / 31; ++refresh) expected.push_back(31 * refresh - 1);
    EXPECT_EQ(pollsBeforeRefresh, expected);

    // Each refresh tells the host about the battery.
    PtpEventRecord event;
    int changes = 0;
    // A code of 0 marks the empty queue and ends the loop.
    while (PopEvent(&event)->code != 0) {
        EXPECT_EQ(event.code, 0x4006u);
        const PtpProperty *record;
        memcpy(&record, event.payload, sizeof record);
        // Compares addresses: the refresh updates the existing record in place, so pointers a host
        // holds to it stay valid.
        EXPECT_EQ(record, battery);
        ++changes;
    }
    EXPECT_EQ(changes, polls / 31);
}

// What the event callback saw when it ran on the polling thread.
std::atomic<int> gCallbackSetResult{0};
std::atomic<int> gCallbackTextResult{0};

// The callback takes no arguments and returns nothing, so its findings go into globals, and each
// run overwrites those of the last. They are atomic because it runs on the polling thread.
void CallbackDuringAPoll() {
    gCallbackSetResult = PtpGenericInterface_SetPropertyValue(0x5001, 50, 0);
    char text[16];
    gCallbackTextResult = PtpGenericInterface_GetPropertyText(0x5001, text, sizeof text);
}

TEST_F(PollingThread, TheEventCallbackDuringAPollCanReadButNotSet) {
    // Initializes again only to put in the test's callback; the transport functions are the same
    // as in SetUp.
    PtpGenericInterface_Initialize(Usb_WritePtpMessage, Usb_ReadPtpMessageEndian, Usb_SetLock, CallbackDuringAPoll);
    ASSERT_EQ(PtpGenericInterface_PopulatePropertyDescription(Generic_AppendProperty(0x5001)), 1);
    ASSERT_EQ(PtpGenericInterface_StartEventCheckLoop(OnError), 0);
    // Seeing poll 32 means that poll 31 is finished, including its callback, so both results are
    // set before they are checked.
    ASSERT_TRUE(WaitForPolls(32));  // the battery refresh in the 31st poll notifies the host
    ASSERT_EQ(PtpGenericInterface_StopEventCheckLoop(), 0);
    EXPECT_EQ(gCallbackSetResult, PTP_ERROR_LOCK) << "refused instead of waiting for its own thread";
    EXPECT_EQ(gCallbackTextResult, 1) << "reads work from the callback";
}

TEST_F(PollingThread, NikonEventFetchTakesTheCamerasQueueOnce) {
    // No polling thread is started in this test, so nothing else can take these events from the
    // camera before the direct fetch.
    camera->RaiseEvent(emu::Event{0x4006, {0x5005}});
    camera->RaiseEvent(emu::Event{0x400D, {}});
    uint8_t *data = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(PtpNikonInterface_GetEvent(&data, &length, 1), 0x2001);
    const std::vector<uint8_t> expected = {2, 0, 0x06, 0x40, 0x05, 0x50, 0, 0, 0x0D, 0x40, 0, 0, 0, 0};
    EXPECT_EQ(std::vector<uint8_t>(data, data + length), expected);
    // The caller owns the buffer that the fetch hands out and has to free it after each call. The
    // pointer is cleared before the next fetch so that it doesn't refer to freed memory.
    free(data);
    data = nullptr;
    ASSERT_EQ(PtpNikonInterface_GetEvent(&data, &length, 1), 0x2001);
    // The first fetch took both events, so the second brings no event, yet it still succeeds and
    // returns a buffer to free.
    EXPECT_EQ(std::vector<uint8_t>(data, data + length), std::vector<uint8_t>({0, 0}));
    free(data);
    EXPECT_EQ(PtpGenericInterface_EventCheck(1), 0x2001);
}

// Set-up starts the queues over: nothing an earlier camera queued reaches
// the host that sets the library up again.
TEST(EventQueue, SetUpEmptiesEveryQueue) {
    // This one push fills two queues, as an object-added event is also entered in the object
    // queue. The host event below fills the third.
    PtpEventRecord added = Event(PTP_EVENT_OBJECT_ADDED, 0x77);
    ASSERT_NE(PushEvent(&added, 0), nullptr);
    PtpHostEvent hostEvent;
    memset(&hostEvent, 0, sizeof hostEvent);
    hostEvent.event.code = 0x400D;
    ASSERT_NE(PushJniEvent(&hostEvent), nullptr);
    PtpJniInterface_SyncronousInitialize();
    PtpEventRecord event;
    EXPECT_EQ(PopEvent(&event)->code, 0u);
    PtpHostEvent host;
    EXPECT_EQ(PopJniEvent(&host)->event.code, 0u);
    PtpObjectRecord object;
    EXPECT_EQ(PopObject(&object)->info.objectHandle, 0u);
    EXPECT_FALSE(Generic_NewEvents());
}

TEST(EventCheck, AMakerWithoutAnEventFetchIsNotPolled) {
    PtpJniInterface_SyncronousInitialize();
    // Nothing in this test reads a manufacturer after the set-up, so no event fetch applies. The
    // check reports -1 where the Nikon body above gives 0x2001.
    EXPECT_EQ(PtpGenericInterface_EventCheck(1), -1);
}

}  // namespace
