/*
 * Builds PTP datasets byte by byte and checks what the DeviceInfo, StorageInfo and ObjectInfo
 * parsers, and the string decoder beneath such data, make of whole, cut and malformed input. The
 * expected results keep the outcomes apart: 0 for a complete dataset, positive 22 for one that
 * ends early or holds too long a list, -0xFF06 for a string announcing more than is there, and -22
 * with errno EINVAL for refused arguments. The string decoder instead returns the number of bytes
 * it consumed. Fields parsed before a stop keep their values, so several tests check the struct
 * after a failed parse too.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "quorvex/PtpGenericInterface.h"
#include "support/TestSupport.h"
#include "transport/ByteOrder.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Builds little-endian datasets the way a camera sends them.
struct Dataset {
    Bytes bytes;
    // Each appender returns the same object, so a dataset reads as one chain in wire order. The
    // order of the calls is the layout, since nothing is padded or aligned.
    Dataset &u16(uint16_t v) {
        uint8_t b[2];
        uint16_to_bytes(v, b);
        bytes.insert(bytes.end(), b, b + 2);
        return *this;
    }
    Dataset &u32(uint32_t v) {
        uint8_t b[4];
        uint32_to_bytes(v, b);
        bytes.insert(bytes.end(), b, b + 4);
        return *this;
    }
    // The low word goes first: 0x0000000F00000001 becomes 01 00 00 00 0F 00 00 00.
    Dataset &u64(uint64_t v) { return u32(static_cast<uint32_t>(v)).u32(static_cast<uint32_t>(v >> 32)); }
    // A PTP string with its NUL counted; "" is the single count byte 0.
    Dataset &str(const std::string &text) {
        // Without this branch an empty string would come out as count 1 plus a NUL unit, three
        // bytes instead of one.
        if (text.empty()) {
            bytes.push_back(0);
            return *this;
        }
        // The count is one byte and includes the NUL, so text may have at most 254 characters; 255
        // would wrap the count to 0.
        bytes.push_back(static_cast<uint8_t>(text.size() + 1));
        // The cast to uint8_t keeps a char above 0x7F from being sign-extended into the high byte
        // of its unit.
        for (char c : text) u16(static_cast<uint8_t>(c));
        return u16(0);
    }
    // A list is a 32-bit count followed by 16-bit codes, so three codes take 4 + 6 = 10 bytes.
    Dataset &codes(const std::vector<uint16_t> &list) {
        u32(static_cast<uint32_t>(list.size()));
        for (uint16_t c : list) u16(c);
        return *this;
    }
};

// Stops right after the operations list, so callers can append the remaining lists or leave the
// dataset cut there. The description takes 1 + 21 * 2 = 43 bytes; this odd size puts the fields
// behind it at odd offsets.
Dataset DeviceInfoUpToOperations(const std::vector<uint16_t> &operations) {
    Dataset d;
    d.u16(100).u32(11).u16(200).str("Canon PTP Extensions").u16(0).codes(operations);
    return d;
}

// The lists follow as events, properties, capture formats and image formats, then the four
// strings. Neighbouring lists differ in length, so a parser that mixed two of them up would fail
// the count checks.
Dataset FullDeviceInfo() {
    Dataset d = DeviceInfoUpToOperations({0x1001, 0x1002, 0x9101});
    d.codes({0x4002, 0xC101}).codes({0x5001, 0xD101, 0xD102}).codes({0x3801}).codes({0x3801, 0xB103});
    d.str("Canon Inc.").str("Canon EOS 5D Mark III").str("3-1.2.3").str("0123456789");
    return d;
}

TEST(ParsePtpString, DecodesCountedUtf16) {
    char out[PTP_STRING_FIELD];
    Bytes canon = Dataset().str("Canon").bytes;
    // One count byte plus six units of two bytes, the NUL included: 1 + 6 * 2 = 13.
    ASSERT_EQ(canon.size(), 13u);
    EXPECT_EQ(PtpGenericInterface_ParsePtpString(canon.data(), 13, out, sizeof out), 13);
    EXPECT_STREQ(out, "Canon");

    const uint8_t empty[] = {0};
    // Filled with 'x' so that the empty result can only come from a terminator the parser wrote.
    memset(out, 'x', sizeof out);
    EXPECT_EQ(PtpGenericInterface_ParsePtpString(empty, 1, out, sizeof out), 1);
    EXPECT_STREQ(out, "");

    // Characters beyond 8 bits keep their low byte; a string without a
    // terminating NUL unit is terminated after its units.
    const uint8_t wide[] = {2, 0x41, 0x30, 0x42, 0x00};
    // Count 2, then the units 0x3041 and 0x0042: their low bytes give "AB", and 1 + 2 * 2 = 5
    // bytes are consumed.
    EXPECT_EQ(PtpGenericInterface_ParsePtpString(wide, sizeof wide, out, sizeof out), 5);
    EXPECT_STREQ(out, "AB");
}

TEST(ParsePtpString, RefusesWhatDoesNotFit) {
    char out[8];
    Bytes longText = Dataset().str("a long model name").bytes;
    // Each case breaks one condition only. The text needs 1 + 18 * 2 = 37 bytes; the first case
    // offers 36 with a field size that would do, the second offers all 37 but too small a field.
    struct {
        const uint8_t *source;
        uint32_t length;
        char *destination;
        uint32_t size;
    } cases[] = {
        {longText.data(), static_cast<uint32_t>(longText.size()) - 1, out, 64},  // source cut short
        {longText.data(), static_cast<uint32_t>(longText.size()), out, sizeof out},  // field too small
        {nullptr, 10, out, sizeof out},
        {longText.data(), static_cast<uint32_t>(longText.size()), nullptr, sizeof out},
    };
    for (const auto &c : cases) {
        // Cleared for each case, so an EINVAL left by the one before cannot satisfy the check.
        errno = 0;
        EXPECT_EQ(PtpGenericInterface_ParsePtpString(c.source, c.length, c.destination, c.size), -22);
        EXPECT_EQ(errno, EINVAL);
    }
}

TEST(ParseDeviceInfo, ReadsEveryField) {
    PtpCameraInfo info{};
    Bytes data = FullDeviceInfo().bytes;
    ASSERT_EQ(PtpGenericInterface_ParseDeviceInfo(&info, data.data(), static_cast<uint32_t>(data.size())), 0);
    // The unary plus yields a temporary, so EXPECT_EQ binds its reference to a copy and not to the
    // struct member itself.
    EXPECT_EQ(+info.standardVersion, 100);
    EXPECT_EQ(+info.vendorExtensionId, 11u);
    EXPECT_EQ(+info.vendorExtensionVersion, 200);
    EXPECT_STREQ(info.vendorExtensionDesc, "Canon PTP Extensions");
    // An ASSERT, because the next line indexes by this count. Checking the last code of a list
    // also shows that the parser stepped through it in the right strides.
    ASSERT_EQ(info.operationCount, 3u);
    EXPECT_EQ(info.operations[2], 0x9101);
    ASSERT_EQ(info.eventCount, 2u);
    EXPECT_EQ(info.events[1], 0xC101);
    ASSERT_EQ(info.propertyCount, 3u);
    EXPECT_EQ(info.properties[2], 0xD102);
    EXPECT_EQ(+info.captureFormatCount, 1u);
    ASSERT_EQ(info.imageFormatCount, 2u);
    EXPECT_EQ(info.imageFormats[1], 0xB103);
    EXPECT_STREQ(info.manufacturer, "Canon Inc.");
    EXPECT_STREQ(info.model, "Canon EOS 5D Mark III");
    EXPECT_STREQ(info.deviceVersion, "3-1.2.3");
    EXPECT_STREQ(info.serialNumber, "0123456789");
}

// A real body's DeviceInfo as it came over USB (an EOS Rebel T6), container
// header first.
TEST(ParseDeviceInfo, ARealEosBodysDataset) {
    const Bytes container = qtest::HexFixture("canon-eos-rebelt6-deviceinfo.hex");
    ASSERT_EQ(container.size(), 523u);
    // The container's first field is its total length, the 12-byte header included, so 511 bytes
    // of dataset are left for the parser.
    ASSERT_EQ(bytes_to_uint32(container.data()), 523u);
    PtpCameraInfo info{};
    ASSERT_EQ(PtpGenericInterface_ParseDeviceInfo(&info, container.data() + 12, static_cast<uint32_t>(container.size() - 12)),
              0);
    EXPECT_EQ(+info.standardVersion, 100);
    EXPECT_EQ(+info.vendorExtensionId, 6u);
    EXPECT_EQ(info.operationCount, 167u);
    EXPECT_EQ(info.operations[0], 0x1014);
    EXPECT_EQ(info.eventCount, 7u);
    ASSERT_EQ(info.propertyCount, 5u);
    const uint16_t properties[] = {0xD402, 0xD407, 0xD406, 0xD303, 0x5001};
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(info.properties[i], properties[i]) << i;
    EXPECT_EQ(info.captureFormatCount, 1u);
    EXPECT_EQ(info.imageFormatCount, 12u);
    EXPECT_STREQ(info.manufacturer, "Canon Inc.");
    EXPECT_STREQ(info.model, "Canon EOS Rebel T6");
    EXPECT_STREQ(info.deviceVersion, "3-1.2.0");
    EXPECT_STREQ(info.serialNumber, "828af56");
}

TEST(ParseDeviceInfo, ADatasetCutAfterTheOperationsKeepsTheRest) {
    PtpCameraInfo info{};
    // Old values are planted in fields behind the cut: the parser must neither clear nor overwrite
    // what it does not reach. No byte follows the operations, so the event count cannot be read
    // and the parse ends with 22.
    strcpy(info.manufacturer, "old maker");
    strcpy(info.serialNumber, "old serial");
    info.eventCount = 7;
    Bytes data = DeviceInfoUpToOperations({0x1001, 0x1002, 0x100A}).bytes;
    EXPECT_EQ(PtpGenericInterface_ParseDeviceInfo(&info, data.data(), static_cast<uint32_t>(data.size())), 22);
    ASSERT_EQ(info.operationCount, 3u);
    EXPECT_EQ(info.operations[2], 0x100A);
    EXPECT_EQ(+info.eventCount, 7u);
    EXPECT_STREQ(info.manufacturer, "old maker");
    EXPECT_STREQ(info.serialNumber, "old serial");
}

TEST(ParseDeviceInfo, AnOversizedListEndsTheParseBeforeAnyCode) {
    std::vector<uint16_t> many(300, 0x1001);
    Dataset d = DeviceInfoUpToOperations(many);
    // The rest of the dataset is well formed, so a parser that skipped the long list and went on
    // would fill in the manufacturer, which is checked to be empty.
    d.codes({}).codes({}).codes({}).codes({}).str("Canon").str("m").str("v").str("s");
    PtpCameraInfo info{};
    // A marker that shows whether any code was copied before the list was refused.
    info.operations[0] = 0xBEEF;
    EXPECT_EQ(PtpGenericInterface_ParseDeviceInfo(&info, d.bytes.data(), static_cast<uint32_t>(d.bytes.size())),
              22);
    EXPECT_EQ(+info.operationCount, 0u);
    EXPECT_EQ(info.operations[0], 0xBEEF);
    EXPECT_STREQ(info.manufacturer, "");
}

TEST(ParseDeviceInfo, NeverReadsPastTheGivenLength) {
    // Every prefix of a valid dataset parses without reading beyond it
    // (the sanitizer build checks the reads); only the whole one completes.
    Bytes full = FullDeviceInfo().bytes;
    // Length 0 is included: new uint8_t[0] still gives a non-null pointer, so that case counts as
    // a cut dataset and not as a missing argument. Which of the two errors comes back depends on
    // whether the cut falls inside a string.
    for (size_t length = 0; length <= full.size(); ++length) {
        // An exact-size heap copy, so that a read past it is a sanitizer report.
        std::unique_ptr<uint8_t[]> prefix(new uint8_t[length]);
        std::copy(full.begin(), full.begin() + static_cast<long>(length), prefix.get());
        PtpCameraInfo info{};
        int result = PtpGenericInterface_ParseDeviceInfo(&info, prefix.get(), static_cast<uint32_t>(length));
        if (length == full.size())
            EXPECT_EQ(result, 0);
        else
            EXPECT_TRUE(result == 22 || result == -0xFF06) << "length " << length << " gave " << result;
    }
}

TEST(ParseDeviceInfo, AStringLongerThanItsDataIsMalformed) {
    Dataset d;
    d.u16(100).u32(11).u16(200);
    d.bytes.push_back(40);  // 40 units announced, 2 present
    d.u16('a').u16(0);
    PtpCameraInfo info{};
    EXPECT_EQ(PtpGenericInterface_ParseDeviceInfo(&info, d.bytes.data(), static_cast<uint32_t>(d.bytes.size())),
              -0xFF06);
}

TEST(DatasetParsers, RefuseMissingArguments) {
    const uint8_t data[4] = {};
    PtpCameraInfo camera;
    PtpStorageInfo storage;
    PtpObjectInfo object;
    errno = 0;
    // The length is valid and the other pointer is set in each call, so the null pointer alone
    // causes the refusal. The result is negative 22, unlike the positive 22 of a cut dataset.
    EXPECT_EQ(PtpGenericInterface_ParseDeviceInfo(nullptr, data, 4), -22);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(PtpGenericInterface_ParseDeviceInfo(&camera, nullptr, 4), -22);
    EXPECT_EQ(PtpGenericInterface_ParseStorageInfo(nullptr, data, 4), -22);
    EXPECT_EQ(PtpGenericInterface_ParseStorageInfo(&storage, nullptr, 4), -22);
    EXPECT_EQ(PtpGenericInterface_ParseObjectInfo(nullptr, data, 4), -22);
    EXPECT_EQ(PtpGenericInterface_ParseObjectInfo(&object, nullptr, 4), -22);
}

TEST(ParseStorageInfo, ReadsEveryField) {
    Dataset d;
    // Both halves of the capacity are non-zero, so a lost or swapped word would show.
    d.u16(0x0004).u16(0x0003).u16(0x0000).u64(0x0000000F00000001ull).u64(123456789012ull).u32(321);
    d.str("SD").str("EOS_DIGITAL");
    PtpStorageInfo info{};
    ASSERT_EQ(PtpGenericInterface_ParseStorageInfo(&info, d.bytes.data(), static_cast<uint32_t>(d.bytes.size())), 0);
    EXPECT_EQ(+info.storageType, 4);
    EXPECT_EQ(+info.filesystemType, 3);
    EXPECT_EQ(+info.maxCapacity, 0x0000000F00000001ull);
    EXPECT_EQ(+info.freeSpaceInBytes, 123456789012ull);
    EXPECT_EQ(+info.freeSpaceInImages, 321u);
    EXPECT_STREQ(info.storageDescription, "SD");
    EXPECT_STREQ(info.volumeLabel, "EOS_DIGITAL");

    PtpStorageInfo cut{};
    // Ten bytes hold the three 16-bit fields and only the low four bytes of the capacity. Those
    // are 01 00 00 00, so a partial read would leave 1 instead of 0.
    EXPECT_EQ(PtpGenericInterface_ParseStorageInfo(&cut, d.bytes.data(), 10), 22);
    EXPECT_EQ(cut.accessCapability, 0);
    EXPECT_EQ(cut.maxCapacity, 0u) << "a u64 that does not fit is not read";
}

// The part of an ObjectInfo before its strings, 52 bytes in all; the date test derives its offset
// from this size, so strings must not be added here.
Dataset ObjectInfoFixedFields() {
    Dataset d;
    d.u32(0x00010001).u16(0x3801).u16(0).u32(2500000).u16(0x3808).u32(8000).u32(160).u32(120);
    d.u32(5472).u32(3648).u32(24).u32(0).u16(0).u32(0).u32(7);
    return d;
}

TEST(ParseObjectInfo, ReadsFieldsFileNameDatesAndKeywords) {
    Dataset d = ObjectInfoFixedFields();
    d.str("IMG_0001.JPG").str("20261218T101500").str("20261218T101501").str("kw");
    PtpObjectInfo info{};
    ASSERT_EQ(PtpGenericInterface_ParseObjectInfo(&info, d.bytes.data(), static_cast<uint32_t>(d.bytes.size())), 0);
    EXPECT_EQ(+info.objectHandle, 0x00010001u) << "the StorageID until the handle is filled in";
    EXPECT_EQ(+info.objectFormat, 0x3801);
    EXPECT_EQ(+info.compressedSize, 2500000u);
    EXPECT_EQ(+info.thumbFormat, 0x3808);
    EXPECT_EQ(+info.imageWidth, 5472u);
    EXPECT_EQ(+info.imageHeight, 3648u);
    EXPECT_EQ(+info.sequenceNumber, 7u);
    EXPECT_STREQ(info.fileName, "IMG_0001.JPG");
    // Counted in units with the NUL: 12 characters + 1.
    EXPECT_EQ(+info.fileNameLength, 13);
    // The date fields are the raw bytes that follow the file name: the count
    // byte 16 and the first units of the capture date.
    const uint8_t *afterName = d.bytes.data() + ObjectInfoFixedFields().bytes.size() + 27;
    // The raw bytes are copied in host order, without conversion, and compared with the field as
    // the parser stored it. The name takes 1 + 13 * 2 = 27 bytes, so they start at offset 52 + 27
    // = 79.
    uint32_t expectedFirst;
    memcpy(&expectedFirst, afterName, 4);
    EXPECT_EQ(+info.firstDateField, expectedFirst);
    // Ties the block constant to the struct: changing the size of one without the other fails
    // here.
    EXPECT_EQ(sizeof(PtpObjectInfo) + 2, static_cast<size_t>(PTP_OBJECT_INFO_BLOCK));
}

TEST(ParseObjectInfo, EmptyDateStringsEndBeforeTheFirstDateField) {
    Dataset d = ObjectInfoFixedFields();
    // The three empty strings are one zero byte each, so only 3 bytes follow the name, one short
    // of the 4-byte date field. The parse ends with 22, yet the file name and its length are
    // already stored.
    d.str("IMG_0002.CR2").str("").str("").str("");
    PtpObjectInfo info{};
    EXPECT_EQ(PtpGenericInterface_ParseObjectInfo(&info, d.bytes.data(), static_cast<uint32_t>(d.bytes.size())), 22);
    EXPECT_STREQ(info.fileName, "IMG_0002.CR2");
    EXPECT_EQ(+info.fileNameLength, 13);
    EXPECT_EQ(+info.firstDateField, 0u);
}

}  // namespace
