// The property table and the decoding of PTP property descriptions and
// values into its records, on descriptions built byte by byte: ranges and
// their limits, enumerations, text values and lists, descriptions cut short
// or whose counts lie. Every description is handed over in a heap block of
// exactly its size, so the sanitizer flavours see any read past its end.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "quorvex/PtpGenericInterface.h"
#include "camera/generic/GenericInternal.h"
#include "transport/ByteOrder.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The helpers below take these PTP type codes as they stand on the wire; kStr marks the text
// properties, whose values have no fixed width.
constexpr uint16_t kInt8 = PTP_TYPE_INT8, kUint8 = PTP_TYPE_UINT8, kInt16 = PTP_TYPE_INT16,
                   kUint16 = PTP_TYPE_UINT16, kUint32 = PTP_TYPE_UINT32, kStr = PTP_TYPE_STR;

// Little-endian value of a type's width.
Bytes Value(uint16_t type, int64_t value) {
    // Any type that isn't an 8- or 16-bit one gets 4 bytes, kStr too, so texts have to go through
    // PtpString instead. As kInt16, -3000 is 0xF448 and becomes 48 F4.
    const size_t width = type == kInt8 || type == kUint8 ? 1 : type == kInt16 || type == kUint16 ? 2 : 4;
    Bytes out;
    // The cast to unsigned comes before the shift, so negative values give up their two's
    // complement bytes: -5 as kInt8 becomes FB.
    for (size_t i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i)));
    return out;
}

// A PTP string is a count byte followed by two-byte characters, and the count includes the
// terminator: "M" becomes 02 4D 00 00 00. An empty text is the single byte 0, without a
// terminator. The count is one byte, so a text can have at most 254 characters here.
Bytes PtpString(const std::string &text) {
    if (text.empty()) return {0};
    Bytes out{static_cast<uint8_t>(text.size() + 1)};
    for (char c : text) {
        out.push_back(static_cast<uint8_t>(c));
        out.push_back(0);
    }
    out.push_back(0);
    out.push_back(0);
    return out;
}

// A field of a record, copied: records are packed, so a reference to one of
// their fields (as EXPECT_EQ binds) could be misaligned.
template <typename T>
T Field(T field) {
    return field;
}

// The left operand is taken by value and grown, so a chain of parts reads in wire order and leaves
// the named operands as they were.
Bytes operator+(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Five bytes: the code at 0, the type at 2 and the get/set flag at 4.
// DescriptionsCutShortAnywhereAreRefused reads the code back from the first two.
Bytes Header(uint16_t code, uint16_t type, uint8_t getSet) {
    Bytes out(5);
    uint16_to_bytes(code, out.data());
    uint16_to_bytes(type, out.data() + 2);
    out[4] = getSet;
    return out;
}

Bytes Count(uint16_t count) {
    Bytes out(2);
    uint16_to_bytes(count, out.data());
    return out;
}

// Form 1. The value stands twice because the default comes before the current one; a kUint16 range
// is 5 + 4 + 1 + 6 = 16 bytes long.
Bytes Range(uint16_t code, uint16_t type, int64_t current, int64_t minimum, int64_t maximum, int64_t step) {
    return Header(code, type, 1) + Value(type, current) + Value(type, current) + Bytes{1} + Value(type, minimum) +
           Value(type, maximum) + Value(type, step);
}

// Form 2: a 16-bit count, then the values. A declaredCount of 0 or more replaces the true count,
// which is how a test makes a description lie about its length; -1 keeps the two in step.
Bytes Enumeration(uint16_t code, uint16_t type, int64_t current, const std::vector<int64_t> &values,
                  int declaredCount = -1) {
    Bytes out = Header(code, type, 1) + Value(type, current) + Value(type, current) + Bytes{2} +
                Count(static_cast<uint16_t>(declaredCount >= 0 ? declaredCount : static_cast<int>(values.size())));
    for (int64_t value : values) out = out + Value(type, value);
    return out;
}

// The default is left empty and the current text differs from it, so a decoder that took the first
// of the two as the value would fail these tests.
Bytes TextList(uint16_t code, const std::string &current, const std::vector<std::string> &values,
               int declaredCount = -1) {
    Bytes out = Header(code, kStr, 1) + PtpString("") + PtpString(current) + Bytes{2} +
                Count(static_cast<uint16_t>(declaredCount >= 0 ? declaredCount : static_cast<int>(values.size())));
    for (const std::string &value : values) out = out + PtpString(value);
    return out;
}

// The property table is global to the library, so it is emptied on both sides of each test;
// otherwise records would carry over and shift the indexes that some tests check.
class PropertyTable : public ::testing::Test {
protected:
    void SetUp() override { Generic_ClearProperties(); }
    void TearDown() override { Generic_ClearProperties(); }

    // Decodes the description into the record for code (added when new).
    int Decode(uint32_t code, const Bytes &description) {
        // An existing record is used again, so a second Decode of the same code acts as a refresh.
        // Appending can't replace this lookup, since a code that is already in the table is
        // refused.
        PtpProperty *record = PtpGenericInterface_GetEditableProperty(code);
        if (record == nullptr) record = Generic_AppendProperty(code);
        EXPECT_NE(record, nullptr);
        // malloc(0) may return null, so an empty description still gets a one-byte block while the
        // length passed on stays 0. The copy is skipped then, because data() of an empty vector
        // may be null.
        auto *exact = static_cast<uint8_t *>(malloc(description.empty() ? 1 : description.size()));
        if (!description.empty()) memcpy(exact, description.data(), description.size());
        // The block is freed right after this call, so whatever the tests read from the record
        // later must have been copied out of the description.
        int result = Generic_DecodePropertyDescription(record, exact, static_cast<uint32_t>(description.size()));
        free(exact);
        return result;
    }

    // Hands over a bare value, without a description, in an exact-size block as Decode does. On
    // success the result is the index of the record, on failure -1.
    int Store(uint32_t code, const Bytes &bytes) {
        auto *exact = static_cast<uint8_t *>(malloc(bytes.empty() ? 1 : bytes.size()));
        if (!bytes.empty()) memcpy(exact, bytes.data(), bytes.size());
        int result =
            PtpGenericInterface_PopulatePropertyFromPropertyValueBuffer(code, exact, static_cast<uint32_t>(bytes.size()));
        free(exact);
        return result;
    }

    static const PtpProperty &Record(uint32_t code) {
        // Stands in when the code has no record: the expectation fails, but the returned reference
        // stays valid and the test can go on to report the rest.
        static const PtpProperty none{};
        const PtpProperty *record = PtpGenericInterface_GetProperty(code);
        EXPECT_NE(record, nullptr) << code;
        return record != nullptr ? *record : none;
    }

    // Collects the numeric side of the list. A count of 0 must go with a null list pointer, so
    // every check that Values(...) is empty also checks that no list was left behind.
    static std::vector<uint32_t> Values(uint32_t code) {
        const PtpProperty &record = Record(code);
        std::vector<uint32_t> values;
        // The longest list tested has 255 entries: i goes up to 254 and the loop ends at 255, the
        // largest number a uint8_t can hold.
        for (uint8_t i = 0; i < record.allowedCount; ++i) values.push_back(record.allowedValues[i].value);
        if (record.allowedCount == 0) {
            EXPECT_EQ(Field(record.allowedValues), nullptr);
        }
        return values;
    }
};

// Steps(100, 100, 64) is 100, 200 and so on up to 6400: the count includes the first value.
std::vector<uint32_t> Steps(uint32_t first, uint32_t step, size_t count) {
    std::vector<uint32_t> values;
    for (size_t k = 0; k < count; ++k) values.push_back(first + step * static_cast<uint32_t>(k));
    return values;
}

// One range and the list expected from it. The limits are signed and wider than any type used, so
// one struct serves Int8 as well as the whole of Uint32.
struct RangeCase {
    const char *name;
    uint16_t type;
    int64_t minimum, maximum, step;
    std::vector<uint32_t> values;  // the list, zero-extended; empty: no list
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// RangeCase. Failures then show the name of the case instead of its raw bytes.
void PrintTo(const RangeCase &c, std::ostream *out) { *out << c.name; }

class Ranges : public PropertyTable, public ::testing::WithParamInterface<RangeCase> {};

// The minimum doubles as the current value. Decoding has to succeed even where no list results: a
// range that can't be listed is still a valid description.
TEST_P(Ranges, BecomeListsOfTheirValues) {
    const RangeCase &c = GetParam();
    ASSERT_EQ(Decode(0x5001, Range(0x5001, c.type, c.minimum, c.minimum, c.maximum, c.step)), 1);
    EXPECT_EQ(Values(0x5001), c.values);
    EXPECT_EQ(Field(Record(0x5001).dataType), c.type);
    EXPECT_EQ(Record(0x5001).getSet, 1);
}

// The limit is 255 entries: 0 to 254 fits, 0 to 255 has 256 values and gets no list. Negative
// entries are zero-extended at the width of their type, so -5 is 0xFB for Int8. In the Uint32 case
// the last entry is 0xF0000000, and one more step would wrap to 0, so a loop that merely compares
// with the maximum in 32 bits wouldn't end. The lambda supplies the test names, which have to be
// unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Cases, Ranges,
    ::testing::Values(
        RangeCase{"Uint16HundredTo6400", kUint16, 100, 6400, 100, Steps(100, 100, 64)},
        RangeCase{"Uint8WholeByteIsTooLongForAList", kUint8, 0, 255, 1, {}},
        RangeCase{"Uint8LongestList", kUint8, 0, 254, 1, Steps(0, 1, 255)},
        // 1001 values: no list at all rather than the first 233 of them.
        RangeCase{"Uint16ThousandValuesGetNoList", kUint16, 0, 1000, 1, {}},
        RangeCase{"StepZeroOneValue", kUint8, 7, 7, 0, {7}},
        RangeCase{"StepZeroBetweenDifferentEnds", kUint8, 1, 9, 0, {}},
        RangeCase{"EndsTheWrongWayRound", kUint16, 900, 100, 100, {}},
        RangeCase{"Int8AcrossZero", kInt8, -5, 5, 1, {0xFB, 0xFC, 0xFD, 0xFE, 0xFF, 0, 1, 2, 3, 4, 5}},
        RangeCase{"Int16AcrossZero", kInt16, -3000, 3000, 1000, {0xF448, 0xF830, 0xFC18, 0, 1000, 2000, 3000}},
        RangeCase{"Int8NegativeStep", kInt8, 5, -5, -1, {}},
        RangeCase{"Uint32WholeWidth", kUint32, 0, 0xFFFFFFFF, 0x10000000, Steps(0, 0x10000000, 16)}),
    [](const auto &info) { return std::string(info.param.name); });

// The range -8 to 8 in steps of 8 gives -8, 0 and 8, shown as -1, 0 and +1. The current value -3
// is not one of them but still gets its text, so its lookup can't depend on the list.
TEST_F(PropertyTable, RangeEntriesCarryTheValueTextsOfTheActiveTable) {
    Generic_SelectPropertyNames(PTP_MAKER_CANON);
    ASSERT_EQ(Decode(0xD104, Range(0xD104, kInt8, -3, -8, 8, 8)), 1);
    const PtpProperty &record = Record(0xD104);
    EXPECT_STREQ(record.name, "Exposure Compensation");
    EXPECT_EQ(Field(record.value), 0xFDu);
    EXPECT_STREQ(record.valueText, "-1/3");
    ASSERT_EQ(record.allowedCount, 3);
    EXPECT_STREQ(record.allowedValues[0].text, "-1");
    EXPECT_STREQ(record.allowedValues[1].text, "0");
    EXPECT_STREQ(record.allowedValues[2].text, "+1");
    // TearDown clears the properties, so the test that selected the names lets go of them itself.
    Generic_ForgetPropertyNames();
}

// The list keeps the camera's order and its duplicates: 560 appears twice and stays twice. An
// enumeration without values is accepted and leaves no list.
TEST_F(PropertyTable, EnumerationsKeepTheirOrder) {
    ASSERT_EQ(Decode(0x5007, Enumeration(0x5007, kUint16, 560, {280, 560, 400, 560})), 1);
    EXPECT_EQ(Values(0x5007), (std::vector<uint32_t>{280, 560, 400, 560}));
    EXPECT_EQ(Field(Record(0x5007).value), 560u);
    ASSERT_EQ(Decode(0x5008, Enumeration(0x5008, kUint8, 0, {})), 1);
    EXPECT_TRUE(Values(0x5008).empty());
}

// 300 entries don't fit, and a one-byte count would wrap to 44. The description is accepted
// without a list, and the last value, 2990, still counts as allowed because there is nothing to
// check it against.
TEST_F(PropertyTable, EnumerationsLongerThanAListAreNotCutOff) {
    std::vector<int64_t> values;
    for (int64_t v = 0; v < 300; ++v) values.push_back(v * 10);
    ASSERT_EQ(Decode(0x5007, Enumeration(0x5007, kUint16, 0, values)), 1);
    EXPECT_TRUE(Values(0x5007).empty());
    EXPECT_EQ(PtpGenericInterface_IsPropertyChangeSupported(0x5007, 2990), 1);
}

// For a text property the numeric value is the position in the list: "3840x2560" is entry 1. The
// byte count asked for is 9, the number of characters without the terminator.
TEST_F(PropertyTable, TextListsHoldOwnedTextsAndTheValueIsTheIndexOfTheCurrentOne) {
    ASSERT_EQ(Decode(0x5003, TextList(0x5003, "3840x2560", {"5760x3840", "3840x2560", "2880x1920"})), 1);
    const PtpProperty &record = Record(0x5003);
    EXPECT_EQ(Field(record.dataType), kStr);
    EXPECT_STREQ(record.valueText, "3840x2560");
    EXPECT_EQ(Field(record.value), 1u);
    ASSERT_EQ(record.allowedCount, 3);
    EXPECT_STREQ(record.allowedValues[0].text, "5760x3840");
    EXPECT_STREQ(record.allowedValues[2].text, "2880x1920");
    EXPECT_EQ(Values(0x5003), (std::vector<uint32_t>{0, 1, 2}));
    EXPECT_EQ(PtpGenericInterface_NumBytesForProperty(&record), 9u);

    // A text that is not listed; a repeated one is found at its first place.
    ASSERT_EQ(Decode(0x5003, TextList(0x5003, "640x480", {"5760x3840", "3840x2560"})), 1);
    EXPECT_EQ(Field(Record(0x5003).value), PTP_STRING_NOT_LISTED);
    ASSERT_EQ(Decode(0x5003, TextList(0x5003, "M", {"L", "M", "M"})), 1);
    EXPECT_EQ(Field(Record(0x5003).value), 1u);
}

TEST_F(PropertyTable, TextsWithoutAListAreAcceptedAndOtherFormsAreRefused) {
    ASSERT_EQ(Decode(0x5011, Header(0x5011, kStr, 1) + PtpString("2012") + PtpString("20240611T093000") + Bytes{0}),
              1);
    EXPECT_STREQ(Record(0x5011).valueText, "20240611T093000");
    EXPECT_TRUE(Values(0x5011).empty());
    // A text range carries nothing a list could use.
    ASSERT_EQ(Decode(0x5011, Header(0x5011, kStr, 1) + PtpString("") + PtpString("x") + Bytes{1} + PtpString("a")), 1);

    // An integer property needs a range or an enumeration.
    EXPECT_EQ(Decode(0x5008, Header(0x5008, kUint8, 1) + Bytes{3, 4} + Bytes{0}), -1);
    EXPECT_EQ(Field(Record(0x5008).value), 4u);  // what was read stays
    // Form 3 is neither a range nor an enumeration and is refused, whatever bytes follow it.
    EXPECT_EQ(Decode(0x5008, Header(0x5008, kUint8, 1) + Bytes{3, 4} + Bytes{3, 1, 2, 3}), -1);
}

// The type is written to the record even though decoding fails, and a property of such a type then
// reports a size of 0 bytes.
TEST_F(PropertyTable, UnsupportedTypesAreRefusedWithTheirTypeRecorded) {
    EXPECT_EQ(Decode(0x5008, Header(0x5008, 0x0007, 1) + Bytes(8, 0) + Bytes(8, 0) + Bytes{0}), -1);
    EXPECT_EQ(Field(Record(0x5008).dataType), 7u);
    EXPECT_EQ(PtpGenericInterface_NumBytesForProperty(&Record(0x5008)), 0u);
    EXPECT_EQ(Decode(0x5008, Header(0x5008, 0x0000, 1) + Bytes{1, 1, 0}), -1);
}

// Every description cut short anywhere is refused, leaves no list and is
// never read past its end (the sanitizers watch the exact-size copies).
TEST_F(PropertyTable, DescriptionsCutShortAnywhereAreRefused) {
    // One description for each way of ending: a range, a list of numbers and a list of texts, so
    // the cuts fall inside every kind of field.
    const Bytes descriptions[] = {
        Range(0x5001, kUint16, 100, 100, 6400, 100),
        Enumeration(0x5007, kUint32, 80, {1, 2, 5, 80}),
        TextList(0x5003, "M", {"L", "M", "S"}),
    };
    for (const Bytes &full : descriptions) {
        const uint32_t code = bytes_to_uint16(full.data());
        // The whole description goes first, so there is a list that the first failing refresh has
        // to remove. The later cuts then show that none of them builds a new one.
        ASSERT_EQ(Decode(code, full), 1);
        // Runs from the empty description to one byte short of the full one: the 16-byte range is
        // tried at lengths 0 to 15.
        for (size_t length = 0; length < full.size(); ++length) {
            SCOPED_TRACE(std::to_string(code) + " cut to " + std::to_string(length));
            EXPECT_EQ(Decode(code, Bytes(full.begin(), full.begin() + static_cast<long>(length))), -1);
            EXPECT_TRUE(Values(code).empty());
        }
    }
}

// The three values that are present could be read, but a count of 10 makes the description invalid
// as a whole, and no partial list may remain.
TEST_F(PropertyTable, CountsThatLieAreRefused) {
    EXPECT_EQ(Decode(0x5007, Enumeration(0x5007, kUint16, 2, {1, 2, 3}, 10)), -1);
    EXPECT_TRUE(Values(0x5007).empty());
    EXPECT_EQ(Decode(0x5003, TextList(0x5003, "M", {"L", "M", "S"}, 5)), -1);
    EXPECT_TRUE(Values(0x5003).empty());
    // A text whose character count runs past the description.
    Bytes text = Header(0x5003, kStr, 1) + PtpString("") + Bytes{200, 'M', 0, 0, 0} + Bytes{0};
    EXPECT_EQ(Decode(0x5003, text), -1);
    // A list text whose count runs past the description.
    Bytes entry = Header(0x5003, kStr, 1) + PtpString("") + PtpString("M") + Bytes{2} + Count(1) + Bytes{9, 'L', 0};
    EXPECT_EQ(Decode(0x5003, entry), -1);
    EXPECT_TRUE(Values(0x5003).empty());
}

// One record goes through changes of type. Each refresh has to drop the former list and its texts,
// and valueText has to be null once the value is a number without a text in the active table.
TEST_F(PropertyTable, ARefreshReplacesTheListAndATypeChangeReleasesTheTexts) {
    ASSERT_EQ(Decode(0x5003, TextList(0x5003, "M", {"L", "M", "S"})), 1);
    ASSERT_EQ(Decode(0x5003, Enumeration(0x5003, kUint8, 1, {0, 1})), 1);
    EXPECT_EQ(Field(Record(0x5003).dataType), kUint8);
    EXPECT_EQ(Values(0x5003), (std::vector<uint32_t>{0, 1}));
    EXPECT_EQ(Field(Record(0x5003).valueText), nullptr);
    ASSERT_EQ(Decode(0x5003, TextList(0x5003, "S", {"S"})), 1);
    EXPECT_EQ(Field(Record(0x5003).value), 0u);
    // From a number with a vocabulary text to a text and back.
    Generic_SelectPropertyNames(PTP_MAKER_NIKON);
    // valueText follows the type: the active table's text for the number 2, then the camera's own
    // "FINE", then the table's text again for 0. Meanwhile the value changes from a number to a
    // list index and back.
    ASSERT_EQ(Decode(0x5004, Enumeration(0x5004, kUint8, 2, {0, 2})), 1);
    ASSERT_STREQ(Record(0x5004).valueText, "JPG (FINE)");
    ASSERT_EQ(Decode(0x5004, TextList(0x5004, "FINE", {"BASIC", "FINE"})), 1);
    EXPECT_STREQ(Record(0x5004).valueText, "FINE");
    EXPECT_EQ(Field(Record(0x5004).value), 1u);
    ASSERT_EQ(Decode(0x5004, Enumeration(0x5004, kUint8, 0, {0, 2})), 1);
    EXPECT_STREQ(Record(0x5004).valueText, "JPG (BASIC)");
    Generic_ForgetPropertyNames();
    // A failed refresh keeps what it wrote and has no list.
    EXPECT_EQ(Decode(0x5003, TextList(0x5003, "S", {"S"}, 2)), -1);
    EXPECT_STREQ(Record(0x5003).valueText, "S");
    EXPECT_TRUE(Values(0x5003).empty());
}

TEST_F(PropertyTable, AutoFocusModesTheHostCantUseAreTakenOffTheList) {
    // No Nikon driver answers for host mode here: the camera counts as in
    // camera mode, so modes 3 and 4 go.
    ASSERT_EQ(Decode(0xD161, Enumeration(0xD161, kUint8, 1, {0, 1, 2, 3, 4})), 1);
    EXPECT_EQ(Values(0xD161), (std::vector<uint32_t>{0, 1, 2}));
    EXPECT_EQ(Record(0xD161).getSet, 1);
    // With this model mode 2 goes as well, which leaves 1 out of {4, 3, 2, 1}.
    Generic_SetCameraModel(0xC8);
    ASSERT_EQ(Decode(0xD161, Enumeration(0xD161, kUint8, 3, {4, 3, 2, 1})), 1);
    EXPECT_EQ(Values(0xD161), (std::vector<uint32_t>{1}));
    EXPECT_EQ(Record(0xD161).getSet, 0);  // in mode 3 it can't be changed
    // Every entry is taken off, and the result has to be the same as no list at all: count 0 and a
    // null pointer.
    ASSERT_EQ(Decode(0xD161, Enumeration(0xD161, kUint8, 3, {3, 4})), 1);
    EXPECT_TRUE(Values(0xD161).empty());
    // The model is global and outlives the table, so it is put back before the next check and the
    // next test.
    Generic_SetCameraModel(0);

    // This property is treated differently: with the current value 0 it becomes read-only although
    // its header says settable, and its list stays whole, 3 included.
    ASSERT_EQ(Decode(0xD061, Enumeration(0xD061, kUint8, 0, {0, 2, 3})), 1);
    EXPECT_EQ(Record(0xD061).getSet, 0);
    EXPECT_EQ(Values(0xD061), (std::vector<uint32_t>{0, 2, 3}));
}

TEST_F(PropertyTable, ValuesAreStoredOnlyWhenTheyAreWhole) {
    EXPECT_EQ(Store(0x5007, {1, 2}), -1);  // no record
    // The order of these three decodes fixes the record indexes 0, 1 and 2, which the successful
    // stores below return.
    ASSERT_EQ(Decode(0x5005, Enumeration(0x5005, kUint8, 1, {1, 2})), 1);
    ASSERT_EQ(Decode(0x5007, Enumeration(0x5007, kUint16, 280, {280})), 1);
    ASSERT_EQ(Decode(0x5003, TextList(0x5003, "M", {"L", "M"})), 1);
    // One byte is too short for a 16-bit value; the store is refused and the old 280 stays.
    EXPECT_EQ(Store(0x5007, {0x30}), -1);
    EXPECT_EQ(Field(Record(0x5007).value), 280u);
    // Bytes beyond the type's width are ignored: 30 02 is 0x0230, or 560. That value is not in the
    // list {280}, so storing what the camera reports isn't limited by the list.
    EXPECT_EQ(Store(0x5007, {0x30, 0x02, 0xFF}), 1);  // the record's index
    EXPECT_EQ(Field(Record(0x5007).value), 560u);
    EXPECT_EQ(Store(0x5005, {}), -1);
    // A count of 3 needs six bytes and three follow, so the former text has to survive.
    EXPECT_EQ(Store(0x5003, {3, 'S', 0, 0}), -1);
    EXPECT_STREQ(Record(0x5003).valueText, "M");
    // Storing a text also looks it up in the list again: the value moves from 1 for "M" to 0 for
    // "L".
    EXPECT_EQ(Store(0x5003, PtpString("L")), 2);
    EXPECT_STREQ(Record(0x5003).valueText, "L");
    EXPECT_EQ(Field(Record(0x5003).value), 0u);
    EXPECT_EQ(Store(0x5003, PtpString("")), 2);
    EXPECT_STREQ(Record(0x5003).valueText, "");

    // Types other than the 8- and 16-bit ones take 4 bytes.
    PtpProperty *odd = Generic_AppendProperty(0x5099);
    Generic_SetPropertyType(odd, 0x0008);
    EXPECT_EQ(Store(0x5099, {1, 2, 3}), -1);
    EXPECT_EQ(Store(0x5099, {1, 2, 3, 4}), 3);
    EXPECT_EQ(Field(odd->value), 0x04030201u);
}

// The same variable is reused on purpose: going from 0xFFFF to 0xFF shows that a narrow read
// clears the upper bytes instead of writing just its own.
TEST_F(PropertyTable, SignedValuesStayZeroExtended) {
    uint32_t value = 7;
    const uint8_t minusOne[] = {0xFF, 0xFF, 0xFF, 0xFF};
    PtpGenericInterface_ReadTypeValue(kInt16, minusOne, &value);
    EXPECT_EQ(value, 0xFFFFu);
    PtpGenericInterface_ReadTypeValue(kInt8, minusOne, &value);
    EXPECT_EQ(value, 0xFFu);
    PtpGenericInterface_ReadTypeValue(0x0007, minusOne, &value);
    EXPECT_EQ(value, 0xFFu);  // other types leave it alone
    PtpGenericInterface_ReadTypeValue(0x0005, minusOne, &value);
    EXPECT_EQ(value, 0xFFFFFFFFu);
}

// The requested value is cut to the type's width before it is looked up: 0x1FF becomes 0xFF for
// Uint8 and 0xFFFF0102 becomes 0x0102 for Uint16. At 32 bits nothing is cut, so 0x01000001 doesn't
// match 1.
TEST_F(PropertyTable, ChangesAreCheckedAtTheTypesWidth) {
    ASSERT_EQ(Decode(0x5005, Enumeration(0x5005, kUint8, 0xFF, {0x02, 0xFF})), 1);
    EXPECT_EQ(PtpGenericInterface_IsPropertyChangeSupported(0x5005, 0x1FF), 1);
    EXPECT_EQ(PtpGenericInterface_IsPropertyChangeSupported(0x5005, 0x03), -1);
    ASSERT_EQ(Decode(0x5007, Enumeration(0x5007, kUint16, 0x0102, {0x0102})), 1);
    EXPECT_EQ(PtpGenericInterface_IsPropertyChangeSupported(0x5007, 0xFFFF0102), 1);
    ASSERT_EQ(Decode(0x500D, Enumeration(0x500D, kUint32, 1, {1})), 1);
    EXPECT_EQ(PtpGenericInterface_IsPropertyChangeSupported(0x500D, 0x01000001), -1);
    ASSERT_EQ(Decode(0x5001, Range(0x5001, kUint8, 0, 0, 255, 1)), 1);  // no list: anything
    EXPECT_EQ(PtpGenericInterface_IsPropertyChangeSupported(0x5001, 1234), 1);
    EXPECT_EQ(PtpGenericInterface_IsPropertyChangeSupported(0x5999, 1), -1);
    // A property that isn't in the table and a value that isn't in the list give the same error.
    EXPECT_EQ(PtpGenericInterface_SetPropertyValue(0x5999, 1, 0), PTP_ERROR_VALUE_NOT_ALLOWED);
    EXPECT_EQ(PtpGenericInterface_SetPropertyValue(0x5005, 3, 0), PTP_ERROR_VALUE_NOT_ALLOWED);
}

TEST_F(PropertyTable, HoldsThreeHundredRecordsWithUniqueCodes) {
    for (uint32_t i = 0; i < PTP_MAX_PROPERTIES; ++i) ASSERT_NE(Generic_AppendProperty(0x6000 + i), nullptr) << i;
    EXPECT_EQ(Generic_AppendProperty(0x7000), nullptr);
    EXPECT_EQ(Generic_PropertyCount(), PTP_MAX_PROPERTIES);
    // Makes room first, so the refusal on the next line can only come from the duplicate code and
    // not from a full table.
    Generic_RemoveLastProperty();
    EXPECT_EQ(Generic_AppendProperty(0x6000), nullptr);  // already there
    PtpProperty *last = Generic_AppendProperty(0x7000);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(Generic_PropertyAt(PTP_MAX_PROPERTIES - 1), last);
    EXPECT_EQ(Generic_PropertyAt(PTP_MAX_PROPERTIES), nullptr);
    // Index 0x100 is the first that doesn't fit in a byte, so a lookup with a one-byte index would
    // return the wrong record.
    EXPECT_EQ(PtpGenericInterface_GetProperty(0x6100), Generic_PropertyAt(0x100));
    EXPECT_EQ(PtpGenericInterface_IsPropertySupported(0x7000), 1);
    EXPECT_EQ(PtpGenericInterface_IsPropertySupported(0x6000 + PTP_MAX_PROPERTIES - 1), 0);
}

TEST_F(PropertyTable, InitialisingTheLibraryEmptiesTheTable) {
    ASSERT_EQ(Decode(0x5003, TextList(0x5003, "M", {"L", "M"})), 1);
    // Kept across the initialisation and read afterwards, so the record's storage must stay in
    // place while its list and text are released and their pointers set to null.
    const PtpProperty *record = PtpGenericInterface_GetProperty(0x5003);
    PtpGenericInterface_Initialize(PtpGenericInterface_DefaultSendMessage, PtpGenericInterface_DefaultReceiveMessage,
                                   nullptr, nullptr);
    EXPECT_EQ(Generic_PropertyCount(), 0);
    EXPECT_EQ(PtpGenericInterface_GetProperty(0x5003), nullptr);
    // A reference kept from before (a queued event's) sees an empty record.
    EXPECT_EQ(Field(record->allowedValues), nullptr);
    EXPECT_EQ(Field(record->valueText), nullptr);
}

TEST_F(PropertyTable, GetPropertyValueNeedsItsOutputsAndAKnownProperty) {
    uint8_t *data = nullptr;
    uint32_t length = 0;
    // Zeroed so that EINVAL below is known to come from this call. 0x5001 isn't in the table
    // either, so the missing output is noticed before the unknown property.
    errno = 0;
    EXPECT_EQ(PtpGenericInterface_GetPropertyValue(0x5001, nullptr, &length), PTP_ERROR_BAD_ARGUMENT);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(PtpGenericInterface_GetPropertyValue(0x5001, &data, &length), PTP_ERROR_GENERAL);
    EXPECT_EQ(data, nullptr);
}

}  // namespace
