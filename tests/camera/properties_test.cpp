// The property table against emulated cameras through the real USB
// transport: descriptions read from the camera, values that change on the
// camera, and setting values through the maker's set operation with its
// checks and verify modes.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "camera/LibraryFixture.h"
#include "quorvex/PtpGenericInterface.h"
#include "quorvex/PtpNikonInterface.h"
#include "camera/generic/GenericInternal.h"
#include "emulator/PtpCodes.h"
#include "transport/ByteOrder.h"

namespace {

using namespace emu::ptp;
using camera_test::Field;
using camera_test::LibraryOnCamera;

// Checks the library's property records and the way values are read from and written to emulated
// cameras of several makers. Connect comes before any record is made. Records then come from the
// camera's own description through Described, or are built by hand with EosRecord where the camera
// sends none. A set call checks the value against the record, sends it with the maker's operation
// and treats the answer according to the verify mode, so tests compare the returned code with the
// camera's current value and the requests it received. The table near the end puts the same
// questions to three bodies.
constexpr int kOk = 0x2001;
constexpr int kBusy = 0x2019;

// Adds two helpers to the fixture: one puts in records without any camera traffic, the other reads
// back what the host really sent.
class Properties : public LibraryOnCamera {
protected:
    // A record as the EOS driver builds one from the camera's list of
    // allowed values (EOS bodies send no standard descriptions).
    PtpProperty *EosRecord(uint32_t code, uint32_t type, uint32_t value, const std::vector<uint32_t> &allowed) {
        // A function that returns a pointer cannot use ASSERT, so a failure is recorded and null
        // returned; callers check the result with ASSERT_NE.
        PtpProperty *record = Generic_AppendProperty(code);
        EXPECT_NE(record, nullptr);
        if (record == nullptr) return nullptr;
        Generic_SetPropertyType(record, type);
        record->name = PtpGenericInterface_StringForPropertyCode(code);
        // 1 marks the property as changeable from the host; read-only ones have 0.
        record->getSet = 1;
        // The count is passed as one byte, so a list built here can have at most 255 entries.
        EXPECT_TRUE(Generic_AllocateAllowedValues(record, static_cast<uint8_t>(allowed.size())));
        for (size_t i = 0; i < allowed.size(); ++i) {
            record->allowedValues[i].value = allowed[i];
            record->allowedValues[i].text = PtpGenericInterface_StringForPropertyCodeValue(code, allowed[i]);
        }
        // Stored as given, without a check against the list and without telling the camera. The
        // caller picks a value that matches the camera's where that matters.
        record->value = value;
        record->valueText = PtpGenericInterface_StringForPropertyCodeValue(code, value);
        return record;
    }

    // The payload of the last data container the host sent.
    std::vector<uint32_t> LastDataWords() {
        std::vector<uint32_t> words;
        for (const emu::Bytes &transfer : bus.OutTransfers(port)) {
            // The container type is at offset 4 of the 12-byte header. Commands and transfers too
            // short for a header are skipped.
            if (transfer.size() < 12 || bytes_to_uint16(transfer.data() + 4) != kData) continue;
            // Cleared for each data container, so only the words of the last one remain at the
            // end.
            words.clear();
            // Reads whole 32-bit words after the header and drops a shorter rest. A 24-byte
            // transfer gives the three words at 12, 16 and 20.
            for (size_t at = 12; at + 4 <= transfer.size(); at += 4) words.push_back(bytes_to_uint32(transfer.data() + at));
        }
        return words;
    }
};

TEST_F(Properties, DescriptionsOfAPlainCameraBecomeRecords) {
    Connect("generic");
    // ISO as a range 100 to 6400 in steps of 100.
    const PtpProperty *iso = Described(kExposureIndex);
    ASSERT_NE(iso, nullptr);
    EXPECT_EQ(Field(iso->dataType), kUint16);
    EXPECT_EQ(Field(iso->value), 400u);
    EXPECT_EQ(iso->getSet, 1);
    EXPECT_EQ(Field(iso->name), nullptr);  // no names table for this maker
    // The range arrives in the record as a plain list with each step written out, 64 values in
    // all.
    std::vector<uint32_t> steps;
    for (uint32_t v = 100; v <= 6400; v += 100) steps.push_back(v);
    EXPECT_EQ(Values(iso), steps);

    const PtpProperty *battery = Described(kBatteryLevel);
    ASSERT_NE(battery, nullptr);
    EXPECT_EQ(battery->getSet, 0);
    EXPECT_EQ(Field(battery->value), 80u);
    // A read-only property still gets its list of allowed values.
    EXPECT_EQ(battery->allowedCount, 101);

    const PtpProperty *bias = Described(kExposureBiasCompensation);
    ASSERT_NE(bias, nullptr);
    // Signed 16-bit values are kept as their 16-bit pattern, not extended to 32 bits: 0xF448 is
    // -3000, 0xF830 is -2000 and 0xFC18 is -1000. The camera's order is kept, so the negative ones
    // come first although they are larger as unsigned numbers.
    EXPECT_EQ(Values(bias), (std::vector<uint32_t>{0xF448, 0xF830, 0xFC18, 0, 1000, 2000, 3000}));

    // A text list whose second entry is the current text.
    const PtpProperty *size = Described(kImageSize);
    ASSERT_NE(size, nullptr);
    // For a text property with a list, the value is the index into that list and the text is held
    // beside it.
    EXPECT_EQ(Field(size->value), 1u);
    EXPECT_STREQ(size->valueText, "3840x2560");
    ASSERT_EQ(size->allowedCount, 3);
    EXPECT_STREQ(size->allowedValues[0].text, "5760x3840");

    const PtpProperty *date = Described(kDateTime);
    ASSERT_NE(date, nullptr);
    EXPECT_STREQ(date->valueText, "20240611T093000");
    // Without a list there is no index to give, so the text alone carries the value.
    EXPECT_EQ(date->allowedCount, 0);

    EXPECT_EQ(Described(0x5999), nullptr);  // the camera has no such property
    // Five descriptions succeeded above; the failed one for 0x5999 leaves no empty record behind.
    EXPECT_EQ(Generic_PropertyCount(), 5);
}

TEST_F(Properties, NikonRecordsGetNamesTextsAndTheAutoFocusRules) {
    Connect("nikon");
    ASSERT_EQ(maker, PTP_MAKER_NIKON);
    const PtpProperty *format = Described(kCompressionSetting);
    ASSERT_NE(format, nullptr);
    EXPECT_STREQ(format->name, "Image Format");
    EXPECT_STREQ(format->valueText, "JPG (FINE)");
    EXPECT_STREQ(format->allowedValues[7].text, "RAW + JPG (FINE)");

    // Not in host mode: AF modes 3 and 4 are not offered.
    PtpProperty *autoFocus = Described(kNikonAutoFocusMode);
    ASSERT_NE(autoFocus, nullptr);
    EXPECT_STREQ(autoFocus->name, "Auto Focus Mode");
    EXPECT_STREQ(autoFocus->valueText, "AF-S");
    EXPECT_EQ(Values(autoFocus), (std::vector<uint32_t>{0, 1, 2}));
    EXPECT_EQ(autoFocus->getSet, 1);
    // The lens switched to manual: the mode can't be changed from the host.
    ASSERT_TRUE(camera->Dial(kNikonAutoFocusMode, emu::PropertyValue{3, {}}));
    // Reads the description again into the same record, so the pointer taken earlier shows the new
    // state. Success is 1 here, not kOk. The value 3 is kept as current although it was not among
    // the values offered above.
    ASSERT_EQ(PtpGenericInterface_PopulatePropertyDescription(autoFocus), 1);
    EXPECT_EQ(Field(autoFocus->value), 3u);
    EXPECT_EQ(autoFocus->getSet, 0);

    const PtpProperty *liveViewFocus = Described(kNikonLiveViewFocus);
    ASSERT_NE(liveViewFocus, nullptr);
    EXPECT_EQ(liveViewFocus->getSet, 0);  // the camera says read-write

    const PtpProperty *shutter = Described(kNikonShutterSpeed);
    ASSERT_NE(shutter, nullptr);
    EXPECT_STREQ(shutter->valueText, "1/125");
    EXPECT_STREQ(shutter->allowedValues[0].text, "bulb");
}

TEST_F(Properties, AValueTheCameraChangesByItselfIsReadBackWithItsText) {
    Connect("nikon");
    ASSERT_NE(Described(kFNumber), nullptr);
    // Throws away events from connecting, so that the next call returns only the one caused by the
    // dial.
    camera->TakeEvents();
    ASSERT_TRUE(camera->Dial(kFNumber, emu::PropertyValue{800, {}}));
    std::vector<emu::Event> events = camera->TakeEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].code, kDevicePropChanged);
    EXPECT_EQ(events[0].params, (std::vector<uint32_t>{kFNumber}));
    // The same change waits in the body's own event queue.
    uint8_t *queued = nullptr;
    uint32_t queuedLength = 0;
    ASSERT_EQ(PtpNikonInterface_GetEvent(&queued, &queuedLength, 1), kOk);
    // Two bytes of count, then six per event: a 16-bit code and a 32-bit parameter. One event
    // makes 2 + 6 = 8 bytes. Taking the camera's events above did not empty this queue.
    ASSERT_EQ(queuedLength, 8u);
    EXPECT_EQ(bytes_to_uint16(queued), 1);
    EXPECT_EQ(bytes_to_uint16(queued + 2), kDevicePropChanged);
    EXPECT_EQ(bytes_to_uint32(queued + 4), kFNumber);
    free(queued);

    uint8_t *data = nullptr;
    uint32_t length = 0;
    // Reading takes two steps: this call hands out the raw bytes, which the caller frees, and the
    // next one decodes them into the record. That second call reports success as 0, unlike the kOk
    // here.
    ASSERT_EQ(PtpGenericInterface_GetPropertyValue(kFNumber, &data, &length), kOk);
    EXPECT_EQ(Received(kGetDevicePropValue), 1);
    EXPECT_EQ(PtpGenericInterface_PopulatePropertyFromPropertyValueBuffer(kFNumber, data, length), 0);
    free(data);
    EXPECT_EQ(Field(PtpGenericInterface_GetProperty(kFNumber)->value), 800u);
    // The value counts in hundredths, so 800 is shown as f8.
    EXPECT_STREQ(PtpGenericInterface_GetProperty(kFNumber)->valueText, "f8");

    // A dial only reaches what the camera allows.
    EXPECT_FALSE(camera->Dial(kFNumber, emu::PropertyValue{801, {}}));
    EXPECT_FALSE(camera->Dial(0x5999, emu::PropertyValue{1, {}}));
    // A text property is dialled by its text, with the number left at 0.
    EXPECT_TRUE(camera->Dial(kImageSize, emu::PropertyValue{0, "3680x2456"}));
    EXPECT_EQ(camera->CurrentValue(kImageSize)->text, "3680x2456");
}

TEST_F(Properties, AValueOutsideTheListIsRefusedWithoutAskingTheCamera) {
    Connect("canon");
    ASSERT_NE(EosRecord(kEosIso, kUint16, 0x48, {0x48, 0x50, 0x58}), nullptr);
    // Counts requests of every kind, so an equal number afterwards means that the refused calls
    // sent nothing at all.
    const size_t before = camera->Requests().size();
    EXPECT_EQ(PtpGenericInterface_SetPropertyValue(kEosIso, 0x60, 0), PTP_ERROR_VALUE_NOT_ALLOWED);
    // A missing record gives the same error as a value outside the list, so every property needs a
    // record before it can be set.
    EXPECT_EQ(PtpGenericInterface_SetPropertyValue(0xD1D0, 1, 0), PTP_ERROR_VALUE_NOT_ALLOWED);  // no record
    EXPECT_EQ(camera->Requests().size(), before);
    EXPECT_EQ(camera->CurrentValue(kEosIso)->number, 0x48);
}

TEST_F(Properties, CanonWritesTheValueWithTheEosSetOperation) {
    Connect("canon");
    ASSERT_NE(EosRecord(kEosIso, kUint16, 0x48, {0x48, 0x50, 0x58}), nullptr);
    // Verify mode 0xFF returns the camera's own answer.
    EXPECT_EQ(PtpGenericInterface_SetPropertyValue(kEosIso, 0x50, 0xFF), kOk);
    EXPECT_EQ(camera->CurrentValue(kEosIso)->number, 0x50);
    // The first word is the payload's length in bytes including itself: three words, 12 bytes. The
    // property code and the value follow.
    EXPECT_EQ(LastDataWords(), (std::vector<uint32_t>{12, kEosIso, 0x50}));
    EXPECT_EQ(Received(kEosSetDevicePropValueEx), 1);
    // A signed value goes as its byte in the word.
    ASSERT_NE(EosRecord(kEosExposureCompensation, kInt8, 0, {0xFD, 0x00, 0x03}), nullptr);
    // 0xFD is 253 as an unsigned byte and -3 as a signed one. The list holds it in the unsigned
    // form, and that form is what the caller passes.
    EXPECT_EQ(PtpGenericInterface_SetPropertyValue(kEosExposureCompensation, 0xFD, 0xFF), kOk);
    EXPECT_EQ(camera->CurrentValue(kEosExposureCompensation)->number, -3);
}

TEST_F(Properties, CanonImageFormatsAreWrittenAsTheirStructure) {
    Connect("canon");
    ASSERT_NE(EosRecord(0xD120, kUint32, 0x1100C000, {0x1100C000, 0x26010403, 0x36010403}), nullptr);
    // This body has no image-format property and says so, after the data.
    EXPECT_EQ(PtpGenericInterface_SetPropertyValue(0xD120, 0x26010403, 0xFF), kDevicePropNotSupported);
    // The packed value starts with a count in its top four bits, here 2, followed by 6, 0, 4 for
    // the first entry and 1, 0, 3 for the second. Each entry is sent as four words beginning with
    // 16, its size in bytes. The whole is 11 words, so the length is 44.
    EXPECT_EQ(LastDataWords(), (std::vector<uint32_t>{44, 0xD120, 2, 16, 6, 0, 4, 16, 1, 0, 3}));
    EXPECT_EQ(PtpGenericInterface_SetPropertyValue(0xD120, 0x1100C000, 0xFF), kDevicePropNotSupported);
    // One entry makes 7 words, 28 bytes. The final 3 comes from 0xC000, which is 3 shifted left by
    // 14 bits.
    EXPECT_EQ(LastDataWords(), (std::vector<uint32_t>{28, 0xD120, 1, 16, 1, 0, 3}));
    // A packed value whose count is neither 1 nor 2 is not sent.
    const int sent = Received(kEosSetDevicePropValueEx);
    // The value is in the record's list and so passes that check. It is the count of 3 in the top
    // four bits that gets it refused before anything is sent.
    EXPECT_EQ(PtpGenericInterface_SetPropertyValue(0xD120, 0x36010403, 0xFF), PTP_ERROR_BAD_ARGUMENT);
    EXPECT_EQ(Received(kEosSetDevicePropValueEx), sent);
}

TEST_F(Properties, CanonEvfOutputDeviceIsSetWhateverItsList) {
    Connect("canon");
    ASSERT_NE(EosRecord(kEosEvfOutputDevice, kUint16, 1, {1}), nullptr);
    // The list holds only 1, so for another property the value 2 would be refused.
    EXPECT_EQ(PtpGenericInterface_IsPropertyChangeSupported(kEosEvfOutputDevice, 2), 1);
    EXPECT_EQ(PtpGenericInterface_SetPropertyValue(kEosEvfOutputDevice, 2, 0), kOk);
    EXPECT_EQ(camera->CurrentValue(kEosEvfOutputDevice)->number, 2);
}

TEST_F(Properties, TheEvfExemptionIsCanonsOnly) {
    Connect("nikon");
    // The same record as in the Canon test, so that the maker is the only difference between the
    // two results.
    ASSERT_NE(EosRecord(kEosEvfOutputDevice, kUint16, 1, {1}), nullptr);
    // No is -1, which counts as true in a condition; callers have to compare with 1.
    EXPECT_EQ(PtpGenericInterface_IsPropertyChangeSupported(kEosEvfOutputDevice, 2), -1);
    EXPECT_EQ(PtpGenericInterface_SetPropertyValue(kEosEvfOutputDevice, 2, 0), PTP_ERROR_VALUE_NOT_ALLOWED);
}

TEST_F(Properties, VerifyModesOnABusyCamera) {
    Connect("canon");
    ASSERT_NE(EosRecord(kEosIso, kUint16, 0x48, {0x48, 0x50, 0x58}), nullptr);
    // Busy twice: the command path's one repeat is busy too.
    camera->AnswerBusy(2);
    EXPECT_EQ(PtpGenericInterface_SetPropertyValue(kEosIso, 0x50, 0), kOk);  // busy counts as done
    // One set call sends the operation at most twice, the first try and one repeat. Two busy
    // answers therefore use up both.
    EXPECT_EQ(Received(kEosSetDevicePropValueEx), 2);
    // The camera still has the old value although the call returned kOk. In mode 0 that result
    // does not prove that the value was written.
    EXPECT_EQ(camera->CurrentValue(kEosIso)->number, 0x48);

    // The first two busy answers are spent, so they are set up again for the second mode.
    camera->AnswerBusy(2);
    EXPECT_EQ(PtpGenericInterface_SetPropertyValue(kEosIso, 0x50, 0xFF), kBusy);  // the camera's answer
    EXPECT_EQ(Received(kEosSetDevicePropValueEx), 4);

    // Confirming needs the EOS event stream, which this driver does not read
    // yet: the change is written but stays unconfirmed.
    EXPECT_EQ(PtpGenericInterface_SetPropertyValue(kEosIso, 0x58, 1), PTP_ERROR_NOT_CONFIRMED);
    // An unconfirmed result does not mean an unchanged camera: the new value is already there, and
    // a caller must not treat this error as a rollback.
    EXPECT_EQ(camera->CurrentValue(kEosIso)->number, 0x58);
}

TEST_F(Properties, AnErrorAnswerIsReturnedWhateverTheVerifyMode) {
    Connect("canon");
    // The mode dial's property: the camera refuses it.
    ASSERT_NE(EosRecord(kEosAutoExposureMode, kUint16, 3, {0, 1, 2, 3, 4}), nullptr);
    // The value 1 is in the list, so the refusal comes from the camera. Mode 0 turns only a busy
    // answer into success, not other errors. The unary plus prints the mode as a number instead of
    // a character.
    for (uint8_t verify : {0, 1, 0xFF})
        EXPECT_EQ(PtpGenericInterface_SetPropertyValue(kEosAutoExposureMode, 1, verify), kAccessDenied) << +verify;
}

TEST_F(Properties, MakersWithoutASetOperationReportFailure) {
    Connect("generic");
    ASSERT_NE(Described(kFNumber), nullptr);
    // The general error, not the one for a disallowed value, shows that the value passed the list
    // check and failed for want of a set operation.
    EXPECT_EQ(PtpGenericInterface_SetPropertyValue(kFNumber, 800, 0), PTP_ERROR_GENERAL);
    // The library does not fall back on the standard set operation for such a maker.
    EXPECT_EQ(Received(kSetDevicePropValue), 0);
    EXPECT_EQ(PtpGenericInterface_SetBracketing(3), PTP_ERROR_GENERAL);
}

TEST_F(Properties, CanonBracketingSetsAutomaticExposureBracketing) {
    Connect("canon");
    ASSERT_NE(EosRecord(kEosAutoExposureBracketing, kUint16, 0, {0, 3, 5, 8}), nullptr);
    // The argument is the property value itself and goes through the same list check and
    // confirmation as a direct set in mode 1. It is written even though the result says it is
    // unconfirmed.
    EXPECT_EQ(PtpGenericInterface_SetBracketing(5), PTP_ERROR_NOT_CONFIRMED);  // confirmed through events
    EXPECT_EQ(camera->CurrentValue(kEosAutoExposureBracketing)->number, 5);
    EXPECT_EQ(PtpGenericInterface_SetBracketing(4), PTP_ERROR_VALUE_NOT_ALLOWED);
}

TEST_F(Properties, CanonReadsValuesWithTheEosGetOperation) {
    Connect("canon");
    ASSERT_NE(EosRecord(kEosAperture, kUint16, 0x30, {0x30}), nullptr);
    uint8_t *data = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(PtpGenericInterface_GetPropertyValue(kEosAperture, &data, &length), kOk);
    // The payload is just the value in the width of its type, two bytes for kUint16, without the
    // length and code words used when setting.
    ASSERT_EQ(length, 2u);
    EXPECT_EQ(bytes_to_uint16(data), 0x30);
    free(data);
    EXPECT_EQ(Received(kEosGetDevicePropValue), 1);
    EXPECT_EQ(Received(kGetDevicePropValue), 0);
    // Without a record the read fails before any request goes out, which is why the count below is
    // still 1.
    EXPECT_EQ(PtpGenericInterface_GetPropertyValue(kEosIso, &data, &length), PTP_ERROR_GENERAL);  // no record
    EXPECT_EQ(Received(kEosGetDevicePropValue), 1);
}

// The maker-aware queries: Canon's answer, Nikon's and another maker's.
struct Query {
    const char *name;
    // A plain function pointer: each lambda has its argument built in and captures nothing, so
    // questions with different parameters fit into one table.
    int (*ask)();
    int canon, nikon, other;
};

// One row per question, with the expected answer for each maker. In the battery rows Canon's level
// codes map to percentages, 1 to 50, 2 to 100, 4 to 75 and 5 to 25, with 0 for a code outside
// these. Nikon's value is taken as a percentage from the low byte alone, so 0x164 gives 0x64,
// which is 100. The other maker gets 0 in nearly all rows, but -1 for host mode.
const Query kQueries[] = {
    {"RawOnlyCanonRaw", [] { return PtpGenericInterface_IsImagePropertyRawOnly(0x16050000); }, 1, 0, 0},
    {"RawOnlyCanonJpeg", [] { return PtpGenericInterface_IsImagePropertyRawOnly(0x1100C000); }, 0, 0, 0},
    {"RawOnlyNikonRaw", [] { return PtpGenericInterface_IsImagePropertyRawOnly(4); }, 0, 1, 0},
    {"RawFormatCr2", [] { return PtpGenericInterface_IsRawFormat(0xB103); }, 1, 0, 0},
    {"RawFormatNef", [] { return PtpGenericInterface_IsRawFormat(0x3000); }, 0, 1, 0},
    {"JpgFormatJpeg", [] { return PtpGenericInterface_IsJpgFormat(0x3801); }, 1, 1, 0},
    {"JpgFormatTiff", [] { return PtpGenericInterface_IsJpgFormat(0x380D); }, 0, 1, 0},
    {"MovieFormatCanon", [] { return PtpGenericInterface_IsMovieFormat(0xB105); }, 1, 0, 0},
    {"MovieFormatQuickTime", [] { return PtpGenericInterface_IsMovieFormat(0x300D); }, 0, 1, 0},
    {"ManualMode3", [] { return PtpGenericInterface_IsAutoExposureModeManual(3); }, 1, 0, 0},
    {"ManualMode1", [] { return PtpGenericInterface_IsAutoExposureModeManual(1); }, 0, 1, 0},
    {"ApertureMode1", [] { return PtpGenericInterface_ApertureEnabled(1); }, 0, 1, 0},
    {"ApertureMode4", [] { return PtpGenericInterface_ApertureEnabled(4); }, 1, 0, 0},
    {"ApertureMode3", [] { return PtpGenericInterface_ApertureEnabled(3); }, 1, 1, 0},
    {"ShutterMode1", [] { return PtpGenericInterface_ShutterSpeedEnabled(1); }, 1, 1, 0},
    {"ShutterMode4", [] { return PtpGenericInterface_ShutterSpeedEnabled(4); }, 0, 1, 0},
    {"ShutterMode2", [] { return PtpGenericInterface_ShutterSpeedEnabled(2); }, 0, 0, 0},
    {"CompensationMode2", [] { return PtpGenericInterface_ExposureCompensationEnabled(2); }, 1, 0, 0},
    {"CompensationMode4", [] { return PtpGenericInterface_ExposureCompensationEnabled(4); }, 0, 1, 0},
    {"CompensationMode0", [] { return PtpGenericInterface_ExposureCompensationEnabled(0); }, 0, 0, 0},
    {"MovieForced20", [] { return PtpGenericInterface_IsMovieModeForcedEnabled(20); }, 1, 0, 0},
    {"Battery1", [] { return PtpGenericInterface_BatteryPercentage(1); }, 50, 1, 0},
    {"Battery2", [] { return PtpGenericInterface_BatteryPercentage(2); }, 100, 2, 0},
    {"Battery4", [] { return PtpGenericInterface_BatteryPercentage(4); }, 75, 4, 0},
    {"Battery5", [] { return PtpGenericInterface_BatteryPercentage(5); }, 25, 5, 0},
    {"Battery3", [] { return PtpGenericInterface_BatteryPercentage(3); }, 0, 3, 0},
    {"Battery0x164", [] { return PtpGenericInterface_BatteryPercentage(0x164); }, 0, 0x64, 0},
    // The emulated D800 lists 0x920C, which ends a bulb exposure.
    {"BulbAvailable", [] { return PtpGenericInterface_IsBulbAvailable(); }, 1, 1, 0},
    {"HostMode", [] { return PtpGenericInterface_SetConnectionHostMode(1, 0); }, -1, 0x2001, -1},
    {"BurstPicker", [] { return PtpGenericInterface_ShouldPresentBurstPicker(0x5013, 2); }, 0, 1, 0},
    {"FocusChangeWithoutFocusMode", [] { return PtpGenericInterface_SupportsFocusChange(); }, 0, 0, 0},
};

// The parameter is the profile name given to Connect, so each test below runs once per body in the
// list at the instantiation.
class MakerQueries : public LibraryOnCamera, public ::testing::WithParamInterface<const char *> {};

TEST_P(MakerQueries, AnswerPerMaker) {
    Connect(GetParam());
    for (const Query &query : kQueries) {
        // The column follows the maker the library detected, not the profile name, so a wrong
        // detection shows up as wrong answers.
        const int expected = maker == PTP_MAKER_CANON ? query.canon : maker == PTP_MAKER_NIKON ? query.nikon : query.other;
        // EXPECT lets the remaining rows run after a mismatch, and the row's name tells which one
        // failed.
        EXPECT_EQ(query.ask(), expected) << query.name;
    }
}

TEST_P(MakerQueries, LensName) {
    Connect(GetParam());
    if (maker == PTP_MAKER_NIKON) {
        // Nikon gives an empty string even without a lens record, while the other makers give
        // null, so callers have to handle both.
        EXPECT_STREQ(PtpGenericInterface_LensName(), "");
        return;
    }
    EXPECT_EQ(PtpGenericInterface_LensName(), nullptr);
    PtpProperty *lens = Generic_AppendProperty(0xD1D8);
    ASSERT_NE(lens, nullptr);
    Generic_SetStringValue(lens, strdup("EF24-105mm f/4L IS USM"));
    // All makers that get here now have the record, yet only Canon reads the name from it. The
    // record alone is not enough.
    if (maker == PTP_MAKER_CANON)
        EXPECT_STREQ(PtpGenericInterface_LensName(), "EF24-105mm f/4L IS USM");
    else
        EXPECT_EQ(PtpGenericInterface_LensName(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Bodies, MakerQueries, ::testing::Values("canon", "nikon", "generic"));

TEST_F(Properties, CanonFocusChangeNeedsAnAutomaticFocusModeAndTheLensDriveOperation) {
    // A copy of the shared profile, so the added operation does not reach other tests that connect
    // the same body.
    emu::Profile body = *emu::FindProfile("canon");
    body.operations.push_back(0x9128);  // drive the lens
    // Connects after the operation was added, since the profile is what tells the camera which
    // operations to have.
    Connect(body);
    EXPECT_EQ(PtpGenericInterface_SupportsFocusChange(), 0);  // no focus mode known
    PtpProperty *focus = EosRecord(0xD108, kUint16, 3, {0, 1, 3});
    ASSERT_NE(focus, nullptr);
    EXPECT_EQ(PtpGenericInterface_SupportsFocusChange(), 0);  // manual
    // Changing the record's field is enough to flip the answer; no value has to be written to the
    // camera.
    focus->value = 0;
    EXPECT_EQ(PtpGenericInterface_SupportsFocusChange(), 1);
}

TEST_F(Properties, CanonFocusChangeWithoutTheLensDriveOperation) {
    Connect("canon");
    // Focus mode 0 satisfies the other condition, so the missing operation alone accounts for the
    // 0.
    ASSERT_NE(EosRecord(0xD108, kUint16, 0, {0, 1, 3}), nullptr);
    EXPECT_EQ(PtpGenericInterface_SupportsFocusChange(), 0);
}

}  // namespace
