// The Canon EOS event stream against the emulated bodies through the real
// USB transport: the table a session start builds, the decoder's record
// rules on records delivered in the body's event data, the image-format
// packing, the set and confirm path, the exposure-mode rules.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "camera/EosFixture.h"

namespace camera_test {
namespace {

constexpr uint32_t kAperture = 0xD101, kShutter = 0xD102, kIso = 0xD103, kCompensation = 0xD104;
constexpr uint32_t kFocusMode = 0xD108, kWbShiftA = 0xD10B, kImageFormat = 0xD120;
constexpr uint32_t kModeDial = 0xD138, kMode = 0xD105, kLensName = 0xD1D8, kOwner = 0xD115;
// The two record types the tests build by hand. A value record is size, kValue, property code,
// value; a list record is size, kAllowed, property code, one more word, the count, then the
// entries. Sizes are in bytes and include the size word, so a value record of four words says 16.
constexpr uint32_t kAllowed = 0xC18A, kValue = 0xC189;

using EosEvents = EosOnCamera;

// One emulated body with what its session start must lead to: the property code that holds the
// exposure mode, and the number CameraModel returns, which is 0 for two of the four bodies below.
struct Body {
    const char *profile;
    uint32_t modeCode;
    uint8_t model;
};

class EosBodies : public EosOnCamera, public ::testing::WithParamInterface<Body> {};

TEST_P(EosBodies, TheWholeTableIsBuiltByTheSessionStart) {
    const Body body = GetParam();
    ASSERT_NO_FATAL_FAILURE(Start(body.profile));
    EXPECT_EQ(startResult, kEosOk);
    EXPECT_EQ(Eos_AutoExposureModeCode(), body.modeCode);
    EXPECT_EQ(PtpGenericInterface_CameraModel(), body.model);
    // The first event data is several kilobytes, as a real body's.
    std::vector<emu::Request> polls;
    for (const emu::Request &request : camera->Requests())
        if (request.code == 0x9116) polls.push_back(request);
    // One for the whole state, one for the values of the texts the body
    // sent as lists alone.
    ASSERT_EQ(polls.size(), 2u);
    // One record per property the body reports, each named, each list whole.
    const std::vector<emu::Property> &reported = camera->profile().eosProperties;
    EXPECT_EQ(Generic_PropertyCount(), reported.size());
    for (const emu::Property &property : reported) {
        const PtpProperty *record = Record(property.code);
        ASSERT_NE(record, nullptr) << std::hex << property.code;
        EXPECT_NE(Field(record->name), nullptr) << std::hex << property.code;
        EXPECT_EQ(Field(record->allowedCount), property.values.size()) << std::hex << property.code;
        if (property.dataType != 0xFFFF) {
            EXPECT_EQ(Field(record->value), static_cast<uint32_t>(property.current.number) &
                                                (record->dataType == PTP_TYPE_INT8 || record->dataType == PTP_TYPE_UINT8   ? 0xFFu
                                                 : record->dataType == PTP_TYPE_INT16 || record->dataType == PTP_TYPE_UINT16 ? 0xFFFFu
                                                                                                                           : 0xFFFFFFFFu))
                << std::hex << property.code;
        }
    }
    EXPECT_STREQ(Record(kIso)->valueText, "ISO 100");
    EXPECT_STREQ(Record(kImageFormat)->valueText, "Large Fine JPEG");
    EXPECT_EQ(Field(Record(kIso)->dataType), static_cast<uint32_t>(PTP_TYPE_UINT16));
    EXPECT_EQ(Record(body.modeCode)->getSet, 0);  // the mode dial
    EXPECT_EQ(std::string(PtpGenericInterface_LensName()), camera->CurrentValue(kLensName)->text);
    EXPECT_STREQ(Record(kOwner)->valueText, "Quorvex Lab");
    // Every property announced itself to the host.
    EXPECT_GE(DrainEvents().size(), reported.size());

    // A new session brings the whole state again: several kilobytes, every
    // record of which decodes.
    ASSERT_EQ(PtpGenericInterface_CloseSession(), kEosOk);
    ASSERT_EQ(PtpGenericInterface_OpenSession(), kEosOk);
    uint8_t *data = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(PtpEosInterface_GetEvent(&data, &length, 1), kEosOk);
    EXPECT_GT(length, 3000u);
    EXPECT_EQ(PtpEosInterface_ParseEventBuffer(data, length), 0);
    free(data);
    // So does a host that starts over on the open session (a new app on
    // the bridge): its session start builds the whole table again.
    Generic_ClearProperties();
    ASSERT_EQ(PtpGenericInterface_StartSession(1), kEosOk);
    EXPECT_EQ(Generic_PropertyCount(), reported.size());
}

INSTANTIATE_TEST_SUITE_P(Canon, EosBodies,
                         ::testing::Values(Body{"canon", kModeDial, 0}, Body{"canon-5d2", kMode, 225},
                                           Body{"canon-650d", kModeDial, 228}, Body{"canon-450d", kMode, 0}),
                         [](const ::testing::TestParamInfo<Body> &info) {
                             std::string name = info.param.profile;
                             // GoogleTest accepts only letters, digits and underscores in a
                             // parameter's name, so "canon-5d2" becomes "canon_5d2".
                             for (char &c : name)
                                 if (c == '-') c = '_';
                             return name;
                         });

// The lens name a host holds stays readable when the body reports another
// lens: the next value record for 0xD1D8 replaces (and frees) the record's
// text, never the host's copy. Under AddressSanitizer a text handed out of
// the record is a heap-use-after-free here.
TEST_F(EosEvents, TheLensNameAHostHoldsOutlivesTheNextLensRecord) {
    ASSERT_NO_FATAL_FAILURE(Start("canon"));
    const char *held = PtpGenericInterface_LensName();
    ASSERT_NE(held, nullptr);
    const std::string first = camera->CurrentValue(kLensName)->text;
    ASSERT_EQ(std::string(held), first);
    const std::string second = "EF70-200mm f/2.8L IS II USM";
    ASSERT_NE(first, second);

    // Another thread's copy is its own: it does not change under this one.
    std::string other;
    const char *otherHeld = nullptr;
    std::thread reader([&] {
        otherHeld = PtpGenericInterface_LensName();
        ASSERT_TRUE(camera->Dial(kLensName, {0, second}));
        ASSERT_EQ(PtpGenericInterface_EventCheck(1), kEosOk);
        other = otherHeld;
        const char *now = PtpGenericInterface_LensName();
        if (now != nullptr) other += "|" + std::string(now);
    });
    reader.join();
    EXPECT_NE(otherHeld, held);
    EXPECT_EQ(other, first + "|" + second);

    EXPECT_STREQ(Record(kLensName)->valueText, second.c_str());
    EXPECT_EQ(std::string(held), first);  // the copy, untouched by the new record
    EXPECT_EQ(std::string(PtpGenericInterface_LensName()), second);
    EXPECT_EQ(std::string(held), second);  // the same buffer, refreshed by this thread's call
}

TEST_F(EosEvents, SignedListsValuesAndChecksAgreeAtThePropertysWidth) {
    ASSERT_NO_FATAL_FAILURE(Start("canon"));
    // Sent as 0xFFFFFFF7, kept as the 16-bit 0xFFF7 the value would have.
    const PtpProperty *shift = Record(kWbShiftA);
    ASSERT_NE(shift, nullptr);
    EXPECT_EQ(Values(shift).front(), 0xFFF7u);
    EXPECT_EQ(PtpGenericInterface_IsPropertyChangeSupported(kWbShiftA, 0xFFF7), 1);
    EXPECT_EQ(PtpGenericInterface_SetPropertyValue(kWbShiftA, 0xFFF7, 1), kEosOk);
    EXPECT_EQ(camera->CurrentValue(kWbShiftA)->number, -9);
    EXPECT_EQ(Field(Record(kWbShiftA)->value), 0xFFF7u);
    // Written sign-extended to 32 bits, as the body lists it.
    EXPECT_EQ(LastDataWords(), (std::vector<uint32_t>{12, kWbShiftA, 0xFFFFFFF7u}));
    // An 8-bit one: -1/3 stop.
    EXPECT_EQ(PtpGenericInterface_SetPropertyValue(kCompensation, 0xFD, 1), kEosOk);
    EXPECT_EQ(camera->CurrentValue(kCompensation)->number, -3);
    EXPECT_STREQ(Record(kCompensation)->valueText, "-1/3");
    EXPECT_EQ(LastDataWords(), (std::vector<uint32_t>{12, kCompensation, 0xFFFFFFFDu}));
    // Positive values and unsigned properties go out as they are.
    EXPECT_EQ(PtpGenericInterface_SetPropertyValue(kWbShiftA, 9, 1), kEosOk);
    EXPECT_EQ(LastDataWords(), (std::vector<uint32_t>{12, kWbShiftA, 9u}));

    // The body reads the word as a signed 32-bit number, as a real one
    // does: the zero-extended word is 65527 (or 253), never -9 (or -1/3).
    auto rawWrite = [](uint32_t code, uint32_t word) {
        const emu::Bytes data = Words({12, code, word});
        return PtpGenericInterface_SendCommand(0x9110, nullptr, 0, data.data(), static_cast<uint32_t>(data.size()),
                                               nullptr, nullptr, 1);
    };
    struct Write {
        uint32_t code, word;
        int response;
        int64_t after;  // the body's value after the write
    };
    for (const Write w : {Write{kWbShiftA, 0x0000FFF7u, 0x201C, 9}, Write{kWbShiftA, 0xFFFFFFF7u, 0x2001, -9},
                          Write{kWbShiftA, 0xFFFF7FFFu, 0x201C, -9},  // below INT16's range
                          Write{kCompensation, 0x000000FDu, 0x201C, -3},
                          Write{kCompensation, 0xFFFFFFF8u, 0x2001, -8}}) {
        EXPECT_EQ(rawWrite(w.code, w.word), w.response) << std::hex << w.word;
        EXPECT_EQ(camera->CurrentValue(static_cast<uint16_t>(w.code))->number, w.after) << std::hex << w.word;
    }
}

TEST_F(EosEvents, TheIsoListRecordAndItsValueRecord) {
    ASSERT_NO_FATAL_FAILURE(Start("canon"));
    // The session start queues events of its own; they must be gone before the single event of the
    // list can be counted.
    DrainEvents();
    // Size 0x20 is 32: five head words and three values of four bytes. The fourth word is AA BB CC
    // DD where other tests put 3, and the list decodes all the same.
    const emu::Bytes list = {0x20, 0x00, 0x00, 0x00, 0x8A, 0xC1, 0x00, 0x00, 0x03, 0xD1, 0x00, 0x00, 0xAA, 0xBB, 0xCC, 0xDD,
                             0x03, 0x00, 0x00, 0x00, 0x48, 0x00, 0x00, 0x00, 0x50, 0x00, 0x00, 0x00, 0x58, 0x00, 0x00, 0x00};
    ASSERT_EQ(Deliver(list), kEosOk);
    const PtpProperty *iso = Record(kIso);
    EXPECT_EQ(iso->getSet, 1);
    EXPECT_EQ(Field(iso->dataType), static_cast<uint32_t>(PTP_TYPE_UINT16));
    EXPECT_EQ(Values(iso), (std::vector<uint32_t>{0x48, 0x50, 0x58}));
    EXPECT_STREQ(iso->allowedValues[0].text, "ISO 100");
    EXPECT_STREQ(iso->allowedValues[1].text, "ISO 200");
    EXPECT_STREQ(iso->allowedValues[2].text, "ISO 400");
    std::vector<Queued> events = DrainEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].code, static_cast<uint32_t>(PTP_EVENT_PROPERTY_CHANGED));
    EXPECT_EQ(events[0].detail, kIso);

    const emu::Bytes value = {0x10, 0x00, 0x00, 0x00, 0x89, 0xC1, 0x00, 0x00, 0x03, 0xD1, 0x00, 0x00, 0x50, 0x00, 0x00, 0x00};
    ASSERT_EQ(Deliver(value), kEosOk);
    EXPECT_EQ(Field(Record(kIso)->value), 0x50u);
    EXPECT_STREQ(Record(kIso)->valueText, "ISO 200");
}

TEST_F(EosEvents, AValueBeforeItsListIsAppliedInTheRetryPass) {
    ASSERT_NO_FATAL_FAILURE(Start("canon"));
    Generic_ClearProperties();
    DrainEvents();
    const emu::Bytes records = Words({16, kValue, kIso, 0x58}) + Words({28, kAllowed, kIso, 3, 2, 0x48, 0x58});
    ASSERT_EQ(Deliver(records), kEosOk);
    EXPECT_EQ(Field(Record(kIso)->value), 0x58u);
    std::vector<Queued> events = DrainEvents();
    // One report for the property whose list and value came in one data;
    // the record it points at holds the value by the time the host reads it.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].detail, kIso);
}

TEST_F(EosEvents, ListRecordRules) {
    ASSERT_NO_FATAL_FAILURE(Start("canon"));
    struct Case {
        const char *what;
        emu::Bytes record;
        uint32_t code;
        uint8_t getSet;
        std::vector<uint32_t> values;
    };
    // A record of 28 bytes holds two values, so a count of 5 gives an empty list rather than two
    // entries, while 0x101 counts as 1. Image formats take 20 bytes with one block and 36 with
    // two, so the head and both make 20 + 20 + 36 = 76. In the 52-byte record the second structure
    // has 3 of its 9 words, and only the first survives.
    const std::vector<Case> cases = {
        {"focus mode with a list", Words({28, kAllowed, kFocusMode, 3, 2, 0, 3}), kFocusMode, 1, {0, 3}},
        {"focus mode without one", Words({20, kAllowed, kFocusMode, 3, 0}), kFocusMode, 0, {}},
        {"a count beyond the words", Words({28, kAllowed, kAperture, 3, 5, 0x30, 0x38}), kAperture, 1, {}},
        {"only the count's low 8 bits", Words({24, kAllowed, kAperture, 3, 0x101, 0x38}), kAperture, 1, {0x38}},
        {"image formats as structures", Words({76, kAllowed, kImageFormat, 3, 2, 1, 16, 1, 0, 3, 2, 16, 6, 0, 4, 16, 1, 0, 3}),
         kImageFormat, 1, {0x1100C000, 0x26010403}},
        {"a structure cut short ends the list", Words({52, kAllowed, kImageFormat, 3, 2, 1, 16, 1, 0, 3, 2, 16, 6}),
         kImageFormat, 1, {0x1100C000}},
        {"a record too short for its head", Words({16, kAllowed, kIso, 3}), kIso, 1, {0x48, 0x50}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A known state for the last case: ISO with two entries.
        ASSERT_EQ(Deliver(Words({28, kAllowed, kIso, 3, 2, 0x48, 0x50})), kEosOk);
        // In the last case 16 bytes are less than the five-word head, so the two ISO entries
        // delivered just before must still be there.
        ASSERT_EQ(Deliver(c.record), kEosOk);
        const PtpProperty *record = Record(c.code);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->getSet, c.getSet);
        EXPECT_EQ(Values(record), c.values);
    }
}

TEST_F(EosEvents, MalformedDataEndsTheParseAndKeepsWhatCameBefore) {
    ASSERT_NO_FATAL_FAILURE(Start("canon"));
    // A record of size 0 ends the parse although more follows.
    const emu::Bytes zero = Words({16, kValue, kIso, 0x50}) + Words({0, 0}) + Words({16, kValue, kAperture, 0x38});
    // Records are applied as they are read, so the -1 undoes nothing: ISO has its new 0x50, and
    // aperture, behind the empty record, stays at 0x30.
    EXPECT_EQ(PtpEosInterface_ParseEventBuffer(zero.data(), static_cast<uint32_t>(zero.size())), -1);
    EXPECT_EQ(Field(Record(kIso)->value), 0x50u);
    EXPECT_EQ(Field(Record(kAperture)->value), 0x30u);
    // Through the body's event data: the poll's own answer is the camera's.
    EXPECT_EQ(Deliver(zero), kEosOk);
    EXPECT_EQ(Field(Record(kAperture)->value), 0x30u);

    // A size running past the data, a head cut short.
    const emu::Bytes past = Words({16, kValue, kIso, 0x58}) + Words({64, kValue, kAperture, 0x38});
    // The second record claims 64 bytes where 16 are left, so it is not applied at all, even
    // though its value is there.
    EXPECT_EQ(PtpEosInterface_ParseEventBuffer(past.data(), static_cast<uint32_t>(past.size())), -1);
    EXPECT_EQ(Field(Record(kIso)->value), 0x58u);
    EXPECT_EQ(Field(Record(kAperture)->value), 0x30u);
    const emu::Bytes cut = Words({16, kValue, kIso, 0x48}) + emu::Bytes{8, 0, 0};
    EXPECT_EQ(PtpEosInterface_ParseEventBuffer(cut.data(), static_cast<uint32_t>(cut.size())), -1);
    EXPECT_EQ(Field(Record(kIso)->value), 0x48u);

    // Values too short for their type are dropped; missing data is refused.
    const emu::Bytes shortValue = Words({14, kValue, kIso}) + emu::Bytes{0x60, 0};
    // Fourteen bytes are the 12-byte head and two of value, enough for the 16-bit ISO.
    EXPECT_EQ(PtpEosInterface_ParseEventBuffer(shortValue.data(), static_cast<uint32_t>(shortValue.size())), 0);
    EXPECT_EQ(Field(Record(kIso)->value), 0x60u);
    const emu::Bytes tooShort = Words({13, kValue, kIso}) + emu::Bytes{0x68};
    // One value byte is too few, so the value is dropped. The record's size still matches the
    // data, so the parse goes on and returns 0.
    EXPECT_EQ(PtpEosInterface_ParseEventBuffer(tooShort.data(), static_cast<uint32_t>(tooShort.size())), 0);
    EXPECT_EQ(Field(Record(kIso)->value), 0x60u);
    errno = 0;
    EXPECT_EQ(PtpEosInterface_ParseEventBuffer(nullptr, 4), -22);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(PtpEosInterface_ParseEventBuffer(zero.data(), 0), -22);
}

// Records real bodies send beside the ones the library acts on: transfer
// requests, object changes, types nobody knows and bytes after the
// terminating record. They are stepped over by their sizes, and the walk
// stops at the terminator.
TEST_F(EosEvents, RecordsRealBodiesSendAreSteppedOverAndTheTerminatorEndsTheWalk) {
    ASSERT_NO_FATAL_FAILURE(Start("canon"));
    DrainEvents();
    const emu::Bytes others = Words({16, 0xC186, 41, 5000}) + Words({12, 0xC187, 41}) + Words({12, 0xC18D, 41}) +
                              Words({24, 0xC1F3, 1, 2, 3, 4});
    const emu::Bytes afterEnd = Words({16, kValue, kAperture, 0x38}) + Words({0, 0});
    ASSERT_EQ(Deliver(others + Words({16, kValue, kIso, 0x50}) + Words({8, 0}) + afterEnd), kEosOk);
    EXPECT_EQ(Field(Record(kIso)->value), 0x50u);
    EXPECT_EQ(Field(Record(kAperture)->value), 0x30u) << "a record after the terminator was read";
    std::vector<Queued> events = DrainEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].code, static_cast<uint32_t>(PTP_EVENT_PROPERTY_CHANGED));
    EXPECT_EQ(events[0].detail, kIso);

    const emu::Bytes direct = others + Words({8, 0}) + afterEnd;
    EXPECT_EQ(PtpEosInterface_ParseEventBuffer(direct.data(), static_cast<uint32_t>(direct.size())), 0);
    EXPECT_EQ(Field(Record(kAperture)->value), 0x30u);
}

// A record whose size is smaller than its own 8-byte head would put the
// walk out of step: the parse ends there, as on a size of 0.
// A text property's list record carries no texts; whether hosts may write
// it is the form word's: 1 or 7 read-only, anything else writable.
TEST_F(EosEvents, ATextPropertyIsReadOnlyOnlyWhenItsFormWordSaysSo) {
    ASSERT_NO_FATAL_FAILURE(Start("canon"));
    // The body: its artist may be written, its lens name not.
    EXPECT_EQ(Record(0xD1D0)->getSet, 1);
    EXPECT_EQ(Record(kLensName)->getSet, 0);

    const struct {
        uint32_t form;
        uint8_t getSet;
    } cases[] = {{3, 1}, {0, 1}, {1, 0}, {7, 0}};
    for (const auto &c : cases) {
        ASSERT_EQ(Deliver(Words({20, kAllowed, 0xD1D0, c.form, 0})), kEosOk) << c.form;
        ASSERT_NE(Record(0xD1D0), nullptr);
        EXPECT_EQ(Record(0xD1D0)->getSet, c.getSet) << c.form;
        EXPECT_EQ(Record(0xD1D0)->allowedCount, 0) << c.form;
    }
}

TEST_F(EosEvents, ARecordShorterThanItsHeadEndsTheParse) {
    ASSERT_NO_FATAL_FAILURE(Start("canon"));
    for (uint32_t size = 1; size < 8; ++size) {
        const emu::Bytes data = Words({16, kValue, kIso, 0x48}) + Words({size, kValue}) +
                                Words({16, kValue, kAperture, 0x38});
        EXPECT_EQ(PtpEosInterface_ParseEventBuffer(data.data(), static_cast<uint32_t>(data.size())), -1) << size;
        EXPECT_EQ(Field(Record(kIso)->value), 0x48u) << size;
        EXPECT_EQ(Field(Record(kAperture)->value), 0x30u) << size;
    }
}

// A newer body announces its pictures with 0xC1A7; the host gets the same
// ObjectAdded event as from 0xC181, with the object's information.
TEST_F(EosEvents, APictureANewerBodyAnnouncesWithTheSixtyFourBitRecordReachesTheHost) {
    emu::Profile body = *emu::FindProfile("canon");
    body.eosObjectAdded64 = true;
    ASSERT_NO_FATAL_FAILURE(Start(body));
    DrainEvents();
    ASSERT_EQ(PtpEosInterface_InitiateImageCapture(1), kEosOk);
    ASSERT_EQ(camera->ObjectHandles().size(), 1u);
    const uint32_t handle = camera->ObjectHandles()[0];

    // The body's event data announces it with 0xC1A7 alone.
    uint8_t *data = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(PtpEosInterface_GetEvent(&data, &length, 1), kEosOk);
    std::vector<uint32_t> types;
    for (uint32_t offset = 0; offset + 8 <= length;) {
        const uint32_t size = bytes_to_uint32(data + offset);
        types.push_back(bytes_to_uint32(data + offset + 4));
        if (size < 8 || types.back() == 0) break;
        offset += size;
    }
    EXPECT_EQ(std::count(types.begin(), types.end(), 0xC1A7u), 1) << "records: " << types.size();
    EXPECT_EQ(std::count(types.begin(), types.end(), 0xC181u), 0);
    ASSERT_EQ(PtpEosInterface_ParseEventBuffer(data, length), 0);
    free(data);

    bool announced = false;
    for (;;) {
        PtpEventRecord event;
        PopEvent(&event);
        if (event.code == PTP_EVENT_NONE) break;
        if (event.code != PTP_EVENT_OBJECT_ADDED) continue;
        PtpObjectRecord object;
        memcpy(&object, event.payload, sizeof object);
        EXPECT_EQ(Field(object.info.objectHandle), handle);
        EXPECT_STREQ(object.info.fileName, "IMG_0001.JPG");
        announced = true;
    }
    EXPECT_TRUE(announced);
}

TEST_F(EosEvents, ANewPropertyFindsAFullTableIgnoredAndTheRestDecoded) {
    ASSERT_NO_FATAL_FAILURE(Start("canon"));
    // Fills the table with filler codes until no slot is left, so that the new property below
    // can't get a record.
    for (uint32_t code = 0x9000; Generic_PropertyCount() < PTP_MAX_PROPERTIES; ++code)
        ASSERT_NE(Generic_AppendProperty(code), nullptr);
    ASSERT_EQ(Record(0xD1DD), nullptr);
    // The ISO record stands behind the one that finds no slot, so its value arrives only if the
    // decoder skips that one and goes on.
    const emu::Bytes records = Words({24, kAllowed, 0xD1DD, 3, 1, 7}) + Words({16, kValue, kIso, 0x50});
    ASSERT_EQ(Deliver(records), kEosOk);
    EXPECT_EQ(Record(0xD1DD), nullptr);
    EXPECT_EQ(Generic_PropertyCount(), PTP_MAX_PROPERTIES);
    EXPECT_EQ(Field(Record(kIso)->value), 0x50u);
}

TEST_F(EosEvents, ImageFormatsPackAndUnpack) {
    uint32_t packed = 0;
    const emu::Bytes rawJpeg = Words({2, 16, 6, 0, 4, 16, 1, 0, 3});
    // Both directions return the bytes used: 4 for the block count and 16 for each block, whose
    // first word is its own size. One block takes 20, two take 36. The top hex digit of the packed
    // form is the number of blocks.
    EXPECT_EQ(PtpEosInterface_PackImageFormat(rawJpeg.data(), 36, &packed), 36);
    EXPECT_EQ(packed, 0x26010403u);
    uint8_t bytes[36];
    EXPECT_EQ(PtpEosInterface_UnpackImageFormat(bytes, 0x1100C000), 20);
    EXPECT_EQ(emu::Bytes(bytes, bytes + 20), Words({1, 16, 1, 0, 3}));
    EXPECT_EQ(PtpEosInterface_UnpackImageFormat(bytes, 0x26010403), 36);
    EXPECT_EQ(emu::Bytes(bytes, bytes + 36), rawJpeg);

    EXPECT_EQ(PtpEosInterface_PackImageFormat(rawJpeg.data(), 35, &packed), -0xFF05);  // two blocks need 36
    EXPECT_EQ(PtpEosInterface_PackImageFormat(rawJpeg.data(), 12, &packed), -0xFF05);  // not even one block
    const emu::Bytes three = Words({3, 16, 1, 0, 3});
    EXPECT_EQ(PtpEosInterface_PackImageFormat(three.data(), 20, &packed), -22);
    // Read as a signed number this size is -16, which a signed comparison with the 20 bytes given
    // would let through.
    const emu::Bytes hugeBlock = Words({1, 0xFFFFFFF0, 1, 0, 3});
    EXPECT_EQ(PtpEosInterface_PackImageFormat(hugeBlock.data(), 20, &packed), -0xFF05);
    EXPECT_EQ(PtpEosInterface_UnpackImageFormat(bytes, 0x30000000), -22);
    EXPECT_EQ(PtpEosInterface_UnpackImageFormat(nullptr, 0x1100C000), -22);

    EXPECT_EQ(PtpEosInterface_ImageFormatHasJpg(0x26010403), 1);
    EXPECT_EQ(PtpEosInterface_ImageFormatHasJpg(0x16010000), 0);
}

TEST_F(EosEvents, ImageFormatAndTextsThroughTheBody) {
    ASSERT_NO_FATAL_FAILURE(Start("canon"));
    // Written as its structure, confirmed through the body's event data.
    ASSERT_EQ(PtpGenericInterface_SetPropertyValue(kImageFormat, 0x26010403, 1), kEosOk);
    EXPECT_EQ(camera->CurrentValue(kImageFormat)->number, 0x26010403);
    // 44 bytes are 11 words: the size, the property code and the nine words of the structure.
    EXPECT_EQ(LastDataWords(), (std::vector<uint32_t>{44, kImageFormat, 2, 16, 6, 0, 4, 16, 1, 0, 3}));
    EXPECT_STREQ(Record(kImageFormat)->valueText, "RAW + Large Fine JPEG");
    // Read back with the EOS get operation.
    uint8_t *data = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(PtpGenericInterface_GetPropertyValue(kImageFormat, &data, &length), kEosOk);
    EXPECT_EQ(emu::Bytes(data, data + length), Words({2, 16, 6, 0, 4, 16, 1, 0, 3}));
    free(data);
    // A text the body changes arrives as plain bytes.
    ASSERT_TRUE(camera->Dial(kOwner, emu::PropertyValue{0, "Studio 2"}));
    // A change on the body reaches the table through a poll, so each Dial in these tests is
    // followed by an EventCheck before the record is read.
    ASSERT_EQ(PtpGenericInterface_EventCheck(1), kEosOk);
    EXPECT_STREQ(Record(kOwner)->valueText, "Studio 2");
}

TEST_F(EosEvents, SettingIsoSendsItsThreeWordsAndIsConfirmed) {
    ASSERT_NO_FATAL_FAILURE(Start("canon"));
    ASSERT_TRUE(camera->Dial(kIso, emu::PropertyValue{0x50, {}}));
    ASSERT_EQ(PtpGenericInterface_EventCheck(1), kEosOk);
    EXPECT_EQ(PtpGenericInterface_SetPropertyValue(kIso, 0x48, 1), kEosOk);
    EXPECT_EQ(LastDataWords(), (std::vector<uint32_t>{12, kIso, 0x48}));
    EXPECT_EQ(Field(Record(kIso)->value), 0x48u);
    // Shutter Speed in Av is the body's to choose: the record says
    // read-only, and the write is refused before anything is sent.
    ASSERT_TRUE(camera->Dial(kModeDial, emu::PropertyValue{2, {}}));
    ASSERT_EQ(PtpGenericInterface_EventCheck(1), kEosOk);
    size_t mark = Mark();
    EXPECT_EQ(PtpGenericInterface_SetPropertyValue(kShutter, 0x80, 1), PTP_ERROR_READ_ONLY);
    EXPECT_TRUE(OperationsSince(mark).empty());
    // The body itself denies it too, when asked past the library.
    EXPECT_EQ(PtpEosInterface_SetProperty(kShutter, 0x80), 0x200F);
    // One that is taken but never reported is unconfirmed after 5 polls.
    mark = Mark();
    EXPECT_EQ(PtpEosInterface_CheckPropertyChange(kIso, 0x70), 0);
    EXPECT_EQ(Received(0x9116) >= 5, true);
    EXPECT_TRUE(OperationsSince(mark).empty());
}

TEST_F(EosEvents, TheExposureModeDecidesWhetherApertureAndShutterCanBeSet) {
    ASSERT_NO_FATAL_FAILURE(Start("canon"));  // Manual
    EXPECT_EQ(Record(kAperture)->getSet, 1);
    EXPECT_EQ(Record(kShutter)->getSet, 1);
    EXPECT_STREQ(Record(kAperture)->valueText, "f5.6");

    ASSERT_TRUE(camera->Dial(kModeDial, emu::PropertyValue{1, {}}));  // Tv
    ASSERT_EQ(PtpGenericInterface_EventCheck(1), kEosOk);
    // The test turns kModeDial, and the record of kMode has to follow it.
    EXPECT_EQ(Field(Record(kMode)->value), 1u);
    // In Tv the aperture, and in Av the shutter speed, becomes read-only and its text is replaced;
    // the other one of the pair stays settable.
    EXPECT_EQ(Record(kAperture)->getSet, 0);
    EXPECT_STREQ(Record(kAperture)->valueText, "Auto Aperture");
    EXPECT_EQ(Record(kShutter)->getSet, 1);
    // A new aperture value in Tv keeps the automatic text.
    ASSERT_TRUE(camera->Dial(kAperture, emu::PropertyValue{0x38, {}}));
    ASSERT_EQ(PtpGenericInterface_EventCheck(1), kEosOk);
    EXPECT_STREQ(Record(kAperture)->valueText, "Auto Aperture");

    ASSERT_TRUE(camera->Dial(kModeDial, emu::PropertyValue{2, {}}));  // Av
    ASSERT_EQ(PtpGenericInterface_EventCheck(1), kEosOk);
    EXPECT_EQ(Record(kShutter)->getSet, 0);
    EXPECT_STREQ(Record(kShutter)->valueText, "Auto Shutter");

    ASSERT_TRUE(camera->Dial(kModeDial, emu::PropertyValue{3, {}}));  // Manual again
    ASSERT_EQ(PtpGenericInterface_EventCheck(1), kEosOk);
    EXPECT_EQ(Record(kAperture)->getSet, 1);
    // The 0x38 dialled in during Tv was stored although its text was withheld, so Manual shows f8
    // and not the f5.6 from the start of the session.
    EXPECT_STREQ(Record(kAperture)->valueText, "f8");
    EXPECT_STREQ(Record(kShutter)->valueText, "1/250");
}

TEST_F(EosEvents, ObjectAndCaptureRecordsBecomeHostEvents) {
    ASSERT_NO_FATAL_FAILURE(Start("canon"));
    DrainEvents();
    // The object exists on the body, so its file name can be looked up from the handle, which is
    // all that the 0xC181 record carries.
    const uint32_t handle = camera->AddObject("IMG_0100.JPG", emu::Bytes(64, 1));
    ASSERT_EQ(Deliver(Words({12, 0xC181, handle}) + Words({12, 0xC182, 77}) + Words({12, 0xC18B, 5}) +
                      Words({8, 0xC1A7})),
              kEosOk);
    PtpEventRecord event;
    // Popped singly because the object's details are in the event's payload, which the test reads
    // as a PtpObjectRecord.
    PopEvent(&event);
    ASSERT_EQ(event.code, static_cast<uint32_t>(PTP_EVENT_OBJECT_ADDED));
    PtpObjectRecord object;
    memcpy(&object, event.payload, sizeof object);
    EXPECT_EQ(Field(object.info.objectHandle), handle);
    EXPECT_STREQ(object.info.fileName, "IMG_0100.JPG");
    std::vector<Queued> rest = DrainEvents();
    // Four records went in and three events come out: 0xC1A7 queues nothing.
    ASSERT_EQ(rest.size(), 2u);
    EXPECT_EQ(rest[0].code, static_cast<uint32_t>(PTP_EVENT_OBJECT_REMOVED));
    EXPECT_EQ(rest[0].detail, 77u);
    EXPECT_EQ(rest[1].code, static_cast<uint32_t>(PTP_EVENT_CAPTURE_COMPLETE));
    EXPECT_EQ(rest[1].detail, 5u);
    // An object the body no longer knows is still announced.
    ASSERT_EQ(Deliver(Words({12, 0xC181, 999})), kEosOk);
    PopEvent(&event);
    EXPECT_EQ(event.code, static_cast<uint32_t>(PTP_EVENT_OBJECT_ADDED));
    memcpy(&object, event.payload, sizeof object);
    // Without an object to look up, the handle from the record still reaches the host.
    EXPECT_EQ(Field(object.info.objectHandle), 999u);
}

}  // namespace
}  // namespace camera_test
