// The property vocabulary against its listing (counts, and entries from the
// start, middle and end of every table), and the name and value lookups with
// the tables a session start makes active.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "quorvex/PtpGenericInterface.h"
#include "camera/generic/GenericInternal.h"
#include "camera/generic/VocabularyTables.h"
#include "camera/LibraryFixture.h"

namespace {

// Checks the tables that turn property codes and values into text, first as plain data and then
// through the lookup calls. The data tests walk two arrays of expected entries and index the
// tables directly, so they need no session. The lookup tests depend on state the library holds
// between calls, the active names table and the camera model; Use sets both and TearDown clears
// them, so the order of tests does not matter. The last test reaches the same state through a
// session start on a connected camera.
constexpr uint32_t kInt8 = PTP_TYPE_INT8;
constexpr uint32_t kUint8 = PTP_TYPE_UINT8;
constexpr uint32_t kInt16 = PTP_TYPE_INT16;
constexpr uint32_t kUint16 = PTP_TYPE_UINT16;
constexpr uint32_t kUint32 = PTP_TYPE_UINT32;
constexpr uint32_t kStr = PTP_TYPE_STR;

// The index is the zero-based position in the table, so a sample fails when entries are reordered,
// even if a lookup by value would still find the right text.
struct ValueSample {
    size_t index;
    uint32_t value;
    const char *name;
};

// The count leaves out the terminator: with a count of 2 the entries sit at 0 and 1 and the
// terminator at 2. An entry added to a table therefore means a new count here, and a new last
// sample if it goes at the end.
struct ValueTableCase {
    const char *label;
    const PtpValueName *table;
    size_t count;
    std::vector<ValueSample> samples;
};

// Entries before the terminator (the entry whose name is "").
size_t CountEntries(const PtpValueName *table) {
    // The walk has no upper bound and relies on the table's terminator. A null name stops it too,
    // and is tested first because the second test reads the name's first character.
    size_t count = 0;
    while (table[count].name != nullptr && table[count].name[0] != '\0') ++count;
    return count;
}

// The last sample of each row sits at count - 1, so a lost or extra entry shows in the samples as
// well as in the count. Values need not ascend (NikonLiveViewStillCaptureModeNames has 0, 2, 1),
// and a text may occur twice: EosWhiteBalanceNames has "Custom" for both 0x0006 and 0x0013.
const ValueTableCase kValueTables[] = {
    {"EosApertureNames", EosApertureNames, 55, {{0, 0xFFFF, "Auto Aperture"}, {27, 0x003B, "f9"}, {54, 0x0070, "f91"}}},
    {"EosShutterSpeedNames", EosShutterSpeedNames, 76, {{0, 0x0000, "Auto Shutter"}, {38, 0x0055, "1/13"}, {75, 0x00A0, "1/8000"}}},
    {"EosIsoNames", EosIsoNames, 37, {{0, 0xFFFF, "Factory Default"}, {18, 0x0065, "ISO 1250"}, {36, 0x0000, "Auto ISO"}}},
    {"EosExposureCompensationNames", EosExposureCompensationNames, 39, {{0, 0x0028, "+5"}, {19, 0x0000, "0"}, {38, 0x00D8, "-5"}}},
    {"EosAutoExposureModeNames", EosAutoExposureModeNames, 21, {{0, 0x0000, "P"}, {10, 0x000A, "Night Portrait"}, {20, 0x0018, "HDR"}}},
    {"EosDriveModeNames", EosDriveModeNames, 10, {{0, 0x0000, "Single"}, {5, 0x0007, "Custom"}, {9, 0x0014, "Silent Continuous"}}},
    {"EosMeteringModeNames", EosMeteringModeNames, 8, {{0, 0x0000, "Center-weighted"}, {4, 0x0004, "Partial"}, {7, 0x0007, "Multi spot"}}},
    {"EosFocusModeNames", EosFocusModeNames, 4, {{0, 0x0000, "One Shot"}, {2, 0x0002, "AI Focus"}, {3, 0x0003, "Manual"}}},
    {"EosWhiteBalanceNames", EosWhiteBalanceNames, 13, {{0, 0x0000, "Auto"}, {6, 0x0006, "Custom"}, {12, 0x0013, "Custom"}}},
    {"EosColorSpaceNames", EosColorSpaceNames, 2, {{0, 0x0001, "sRGB"}, {1, 0x0002, "AdobeRGB"}}},
    {"EosPictureStyleNames", EosPictureStyleNames, 10, {{0, 0x0081, "Standard"}, {4, 0x0085, "Faithful"}, {9, 0x0087, "Auto"}}},
    {"EosImageFormatNames", EosImageFormatNames, 67, {{0, 0x16010000, "RAW"}, {33, 0x26010402, "RAW + Large Normal JPEG"}, {66, 0x26090420, "Small RAW + Small None JPEG"}}},
    {"EosAEBNames", EosAEBNames, 13, {{0, 0x0000, "Off"}, {6, 0x000C, "+/- 1 1/2"}, {12, 0x0018, "+/- 3"}}},
    {"MovieServoNames", MovieServoNames, 2, {{0, 0x0000, "Servo Off"}, {1, 0x0001, "Servo On"}}},
    {"NikonApertureNames", NikonApertureNames, 54, {{0, 0xFFFF, "Auto"}, {27, 0x0384, "f9"}, {53, 0x238C, "f91"}}},
    {"NikonShutterSpeedNames", NikonShutterSpeedNames, 69, {{0, 0x0000, "Auto"}, {34, 0x00010014, "1/20"}, {68, 0x00011F40, "1/8000"}}},
    {"NikonIsoNames", NikonIsoNames, 35, {{0, 0x0032, "ISO Lo 1"}, {17, 0x03E8, "ISO 1000"}, {34, 0x6400, "ISO Hi 2"}}},
    {"Nikon_D3S_IsoNames", Nikon_D3S_IsoNames, 33, {{0, 0x0064, "ISO Lo 1"}, {16, 0x07D0, "ISO 2000"}, {32, 0xC800, "ISO Hi 2"}}},
    {"Nikon_D4_IsoNames", Nikon_D4_IsoNames, 40, {{0, 0x0032, "ISO Lo 1"}, {20, 0x0640, "ISO 1600"}, {39, 0x00032000, "ISO Hi 4"}}},
    {"NikonExposureProgramModeNames", NikonExposureProgramModeNames, 16, {{0, 0x0001, "Manual"}, {8, 0x8014, "Sports"}, {15, 0x8051, "User 2"}}},
    {"NikonWhiteBalanceNames", NikonWhiteBalanceNames, 9, {{0, 0x0002, "Auto"}, {4, 0x0007, "Flash"}, {8, 0x8013, "Preset"}}},
    {"NikonFocusModeNames", NikonFocusModeNames, 5, {{0, 0x0001, "MF"}, {2, 0x8011, "AF-C"}, {4, 0x8013, "Constant Servo"}}},
    {"NikonExposureMeteringModeNames", NikonExposureMeteringModeNames, 3, {{0, 0x0002, "Center-Weighted_NIKON"}, {1, 0x0003, "Multi-Pattern"}, {2, 0x0004, "Spot_NIKON"}}},
    {"NikonStillCaputureModeNames", NikonStillCaputureModeNames, 10, {{0, 0x0001, "Single"}, {5, 0x8013, "LV"}, {9, 0x8017, "Remote"}}},
    {"NikonLiveViewStillCaptureModeNames", NikonLiveViewStillCaptureModeNames, 3, {{0, 0x0000, "Single"}, {1, 0x0002, "Continuous"}, {2, 0x0001, "Continuous low speed"}}},
    {"NikonImageFormatNames", NikonImageFormatNames, 8, {{0, 0x0000, "JPG (BASIC)"}, {4, 0x0004, "RAW"}, {7, 0x0007, "RAW + JPG (FINE)"}}},
    {"NikonFocusMeteringModeNames", NikonFocusMeteringModeNames, 4, {{0, 0x0002, "Dynamic AF"}, {2, 0x8011, "Auto Area AF"}, {3, 0x8012, "3-D Tracking"}}},
    {"NikonSceneModeNames", NikonSceneModeNames, 11, {{0, 0x0000, "Night Landscape"}, {5, 0x0005, "Pet Potrait"}, {10, 0x0012, "Night Portrait"}}},
    {"NikonAutoFocusNames", NikonAutoFocusNames, 5, {{0, 0x0000, "AF-S"}, {2, 0x0002, "AF-A"}, {4, 0x0004, "MF"}}},
    {"NikonLiveViewAutoFocusNames", NikonLiveViewAutoFocusNames, 4, {{0, 0x0000, "AF-S"}, {2, 0x0003, "MF"}, {3, 0x0004, "MF"}}},
    {"NikonImageSizeNames", NikonImageSizeNames, 3, {{0, 0x0000, "L"}, {1, 0x0001, "M"}, {2, 0x0002, "S"}}},
};

TEST(Vocabulary, EveryValueTableHoldsTheListedEntriesAndEndsWithItsTerminator) {
    for (const ValueTableCase &c : kValueTables) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(CountEntries(c.table), c.count);
        // CountEntries also stops at a null name, so the count alone does not prove the ending.
        // This comparison accepts only an empty string and fails on null.
        EXPECT_STREQ(c.table[c.count].name, "");
        for (const ValueSample &sample : c.samples) {
            SCOPED_TRACE(sample.index);
            EXPECT_EQ(c.table[sample.index].value, sample.value);
            EXPECT_STREQ(c.table[sample.index].name, sample.name);
        }
    }
}

// The quote mark stands for seconds and is part of the text; the backslash is only C++ escaping.
// The Canon table puts it where the decimal point would be (3"2), the Nikon table after the number
// (1.6").
TEST(Vocabulary, TextsKeepTheirSecondsMarks) {
    EXPECT_STREQ(EosShutterSpeedNames[3].name, "30\"");
    EXPECT_STREQ(EosShutterSpeedNames[16].name, "3\"2");
    EXPECT_STREQ(NikonShutterSpeedNames[17].name, "1.6\"");
}

// The values field is compared as a pointer: the entry must refer to that very value table, and a
// null means the property has none.
struct NameSample {
    const PtpPropertyName *table;
    size_t index;
    uint32_t code;
    const char *name;
    uint32_t type;
    const PtpValueName *values;
};

// Codes do not ascend with the index: 0xD1D8 is at 113, 0xD1C0 at 126 and 0xD1DD at 127. Code that
// searches these tables cannot stop early at a larger code.
const NameSample kNameSamples[] = {
    {EosPropertyNamesTable, 0, 0x0000, "Unknown", kUint8, nullptr},
    {EosPropertyNamesTable, 1, 0xD101, "Aperture", kUint16, EosApertureNames},
    {EosPropertyNamesTable, 60, 0xD182, "Custom Function 3", kUint8, nullptr},
    {EosPropertyNamesTable, 126, 0xD1C0, "Focus Locked", kUint32, nullptr},
    {EosPropertyNamesTable, 127, 0xD1DD, "Lens ID", kUint32, nullptr},
    {NikonPropertyNamesTable, 0, 0x0000, "Unknown", kUint8, nullptr},
    {NikonPropertyNamesTable, 1, 0x5001, "Battery Power", kUint8, nullptr},
    {NikonPropertyNamesTable, 74, 0xD076, "E3 AA Flash Mode", kUint8, nullptr},
    {NikonPropertyNamesTable, 147, 0xD406, "Session Initiator Version Info", kUint8, nullptr},
    {NikonPropertyNamesTable, 148, 0xD407, "Perceived Device Type", kUint8, nullptr},
    // Beyond start, middle and end: both exposure-mode codes, a text property.
    {EosPropertyNamesTable, 5, 0xD105, "Auto Exposure Mode", kUint16, EosAutoExposureModeNames},
    {EosPropertyNamesTable, 6, 0xD138, "Auto Exposure Mode", kUint16, EosAutoExposureModeNames},
    {EosPropertyNamesTable, 4, 0xD104, "Exposure Compensation", kInt8, EosExposureCompensationNames},
    {EosPropertyNamesTable, 12, 0xD10B, "White Balance Adjust A", kInt16, nullptr},
    {EosPropertyNamesTable, 113, 0xD1D8, "Lens Name", kStr, nullptr},
    {NikonPropertyNamesTable, 3, 0x5003, "Image Size", kStr, NikonImageSizeNames},
    {NikonPropertyNamesTable, 140, 0xD1AA, "Movie ISO", kUint8, NikonIsoNames},
};

// Entries up to and including the table's fixed last code.
size_t CountNames(const PtpPropertyName *table, uint32_t lastCode) {
    // The count starts at 1 because the loop tests the entry at count - 1, so the matching entry
    // is included: a last code at index 127 gives 128. The loop ends only at that code, which must
    // be in the table.
    size_t count = 1;
    while (table[count - 1].code != lastCode) ++count;
    return count;
}

TEST(Vocabulary, PropertyNameTablesHoldTheListedEntriesUpToTheirLastCodes) {
    // An entry placed after the last code would not change this count. A table that grows at its
    // end needs its last-code constant moved along with it.
    EXPECT_EQ(CountNames(EosPropertyNamesTable, kEosLastPropertyCode), 128u);
    EXPECT_EQ(CountNames(NikonPropertyNamesTable, kNikonLastPropertyCode), 149u);
    for (const NameSample &s : kNameSamples) {
        SCOPED_TRACE(s.name);
        const PtpPropertyName &entry = s.table[s.index];
        EXPECT_EQ(entry.code, s.code);
        EXPECT_STREQ(entry.name, s.name);
        EXPECT_EQ(entry.type, s.type);
        EXPECT_EQ(entry.values, s.values);
    }
}

// Lookups with a maker's table active (as after a session start) and a
// model code.
class Lookups : public ::testing::Test {
protected:
    // Each call sets both pieces of state. Leaving out the model puts it back to 0, so a test that
    // switches maker does not carry over the model of an earlier call.
    void Use(uint16_t maker, uint8_t model = 0) {
        Generic_SelectPropertyNames(maker);
        Generic_SetCameraModel(model);
    }
    // The table and the model outlive the fixture object. Without this reset a test that expects
    // no active table would depend on which test ran before it.
    void TearDown() override {
        Generic_ForgetPropertyNames();
        Generic_SetCameraModel(0);
    }
    static std::string Text(uint32_t code, uint32_t value) {
        const char *text = PtpGenericInterface_StringForPropertyCodeValue(code, value);
        return text != nullptr ? text : "(none)";
    }
};

// Canon's table does know 0xD101 and its value 0x30 ("f5.6" in CanonValues), so the null results
// come from the missing table and not from an unknown code.
TEST_F(Lookups, NothingIsFoundBeforeATableIsActive) {
    EXPECT_EQ(PropertyNameFromTable(0), nullptr);
    EXPECT_EQ(PtpGenericInterface_StringForPropertyCode(0xD101), nullptr);
    EXPECT_EQ(PtpGenericInterface_StringForPropertyCodeValue(0xD101, 0x30), nullptr);
    Use(PTP_MAKER_CANON);
    // Done with Canon's table active, this shows that selecting an unknown maker clears the
    // previous table instead of leaving it in use.
    Generic_SelectPropertyNames(0x42);  // a maker without a table
    EXPECT_EQ(PtpGenericInterface_StringForPropertyCode(0xD101), nullptr);
}

TEST_F(Lookups, CanonValues) {
    Use(PTP_MAKER_CANON);
    // Values match exactly, as raw bits. Exposure compensation counts in eighths of a stop in one
    // signed byte: 0x28 is 40, or +5, and 0xFD is -3, named -1/3. The same -3 widened to
    // 0xFFFFFFFD finds nothing, so a caller must pass the byte without sign extension.
    struct {
        uint32_t code, value;
        const char *text;
    } const cases[] = {
        {0xD101, 0x30, "f5.6"},     {0xD101, 0xFFFF, "Auto Aperture"}, {0xD101, 0x00, "Auto Aperture"},
        {0xD101, 0x0D, "f1.2"},     {0xD104, 0xFD, "-1/3"},           {0xD104, 0x00, "0"},
        {0xD104, 0x28, "+5"},       {0xD104, 0xFFFFFFFD, "(none)"},   {0xD102, 0x78, "1/250"},
        {0xD102, 0x10, "30\""},     {0xD103, 0x48, "ISO 100"},        {0xD105, 3, "Manual"},
        {0xD138, 3, "Manual"},      {0xD109, 0x13, "Custom"},         {0xD120, 0x26010403, "RAW + Large Fine JPEG"},
        {0xD1D9, 0x18, "+/- 3"},    {0xD179, 1, "Servo On"},          {0xD101, 0x31, "(none)"},
        {0xD10A, 5200, "(none)"},   {0x5007, 0x30, "(none)"},
    };
    for (const auto &c : cases) EXPECT_EQ(Text(c.code, c.value), c.text) << std::hex << c.code << " " << c.value;
}

// A host reaches the entries through the exported, prefixed call: the same
// entries, and their value texts.
TEST_F(Lookups, HostsGetTheEntriesThroughThePrefixedCall) {
    EXPECT_EQ(PtpGenericInterface_PropertyNameEntry(0xD103), nullptr);  // no table yet
    Use(PTP_MAKER_CANON);
    // The last two codes are not in Canon's table, so for them both calls must agree on null. For
    // the others the pointers must be equal, which a copy of the entry would not satisfy.
    for (uint32_t code : {0xD101u, 0xD103u, 0xD1DDu, 0xD1DEu, 0x5001u})
        EXPECT_EQ(PtpGenericInterface_PropertyNameEntry(code), PropertyNameFromTable(code)) << std::hex << code;
    EXPECT_STREQ(PtpGenericInterface_StringForPropertyValue(PtpGenericInterface_PropertyNameEntry(0xD103), 0x48),
                 "ISO 100");
    Use(PTP_MAKER_NIKON);
    EXPECT_STREQ(PtpGenericInterface_PropertyNameEntry(0x5007)->name, "Aperture");
    EXPECT_EQ(PtpGenericInterface_PropertyNameEntry(0xE000), nullptr);
}

TEST_F(Lookups, NamesIncludeTheUnknownEntryAndTheLastCode) {
    Use(PTP_MAKER_CANON);
    // Code 0 is a real entry, so it yields a text; only null tells a caller that a code is absent.
    EXPECT_STREQ(PtpGenericInterface_StringForPropertyCode(0), "Unknown");
    EXPECT_STREQ(PtpGenericInterface_StringForPropertyCode(0xD1DD), "Lens ID");
    EXPECT_STREQ(PtpGenericInterface_StringForPropertyCode(0xD1C0), "Focus Locked");
    // One above the last code: the search has to compare the last entry, found two lines up, and
    // then end.
    EXPECT_EQ(PtpGenericInterface_StringForPropertyCode(0xD1DE), nullptr);
    EXPECT_EQ(PtpGenericInterface_StringForPropertyCode(0x5001), nullptr);  // a Nikon code
    EXPECT_EQ(PropertyNameFromTable(0xD105)->values, PropertyNameFromTable(0xD138)->values);
    // A null entry gives a null text, so a caller may pass on the result of an entry lookup
    // without testing it first.
    EXPECT_EQ(PtpGenericInterface_StringForPropertyValue(nullptr, 0), nullptr);

    Use(PTP_MAKER_NIKON);
    EXPECT_STREQ(PtpGenericInterface_StringForPropertyCode(0xD407), "Perceived Device Type");
    EXPECT_STREQ(PtpGenericInterface_StringForPropertyCode(0xD1C1), "Flash Charged");
    EXPECT_EQ(PtpGenericInterface_StringForPropertyCode(0xD1DD), nullptr);  // a Canon code
}

// Apertures are hundredths of the f-number: 0x0230 is 560, hence f5.6. ISO values are the number
// itself, so 0x32000 is 204800, which has no text while no model is set. Bulb is matched on all 32
// bits.
TEST_F(Lookups, NikonValues) {
    Use(PTP_MAKER_NIKON);
    EXPECT_EQ(Text(0x5004, 7), "RAW + JPG (FINE)");
    EXPECT_EQ(Text(0x5004, 9), "(none)");
    EXPECT_EQ(Text(0x500C, 1), "(none)");  // Flash Mode has no value table
    EXPECT_EQ(Text(0x5007, 0x0230), "f5.6");
    EXPECT_EQ(Text(0xD100, 0xFFFFFFFF), "bulb");
    EXPECT_EQ(Text(0xD161, 4), "MF");
    EXPECT_EQ(Text(0x500F, 0x6400), "ISO Hi 2");
    EXPECT_EQ(Text(0x500F, 0x32000), "(none)");
    EXPECT_EQ(Text(0xD1AA, 0x32000), "(none)");
}

// Two values tell the tables apart. 0x32000 has a text only with the D4's table, and 0x0064 is
// "ISO Lo 1" in the D3S's table but "ISO 100" in the other two. With model 199 the same 0x0064
// gives both texts, depending on the property code.
TEST_F(Lookups, TheD3SAndTheD4HaveTheirOwnIsoTables) {
    Use(PTP_MAKER_NIKON, 200);  // D4
    EXPECT_EQ(Text(0x500F, 0x32000), "ISO Hi 4");
    EXPECT_EQ(Text(0xD1AA, 0x32000), "ISO Hi 4");
    EXPECT_EQ(Text(0x500F, 0x0064), "ISO 100");
    Use(PTP_MAKER_NIKON, 199);  // D3S: ISO only, not Movie ISO
    EXPECT_EQ(Text(0x500F, 0x0064), "ISO Lo 1");
    EXPECT_EQ(Text(0xD1AA, 0x0064), "ISO 100");
    EXPECT_EQ(Text(0x500F, 0x32000), "(none)");
}

// A session start forgets the names table before it learns the maker: a
// body of another maker leaves no table active.
class SessionStart : public camera_test::LibraryOnCamera {};

TEST_F(SessionStart, ForgetsTheNamesTable) {
    Connect("generic");
    // The table is set by hand after connecting, so the session start has something to forget. The
    // assertion below proves it was active; without it the final null could pass for the wrong
    // reason.
    Generic_SelectPropertyNames(PTP_MAKER_CANON);
    ASSERT_NE(PtpGenericInterface_StringForPropertyCode(0xD101), nullptr);
    EXPECT_EQ(PtpGenericInterface_StartSession(1), 0);  // no maker code for this body
    EXPECT_EQ(PtpGenericInterface_StringForPropertyCode(0xD101), nullptr);
}

}  // namespace
