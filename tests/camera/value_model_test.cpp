// The value texts and the matching of typed values on records built as the
// drivers build them, where a body on the bridge can't show a case (two
// allowed values with one text, a property without a list), and the bound
// of the event queue.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "camera/generic/GenericInternal.h"
#include "quorvex/PtpGenericInterface.h"

namespace {

class ValueModel : public ::testing::Test {
protected:
    void SetUp() override {
        PtpJniInterface_SyncronousInitialize();
        PtpGenericInterface_Initialize(PtpGenericInterface_DefaultSendMessage,
                                       PtpGenericInterface_DefaultReceiveMessage, nullptr,
                                       PtpGenericInterface_DefaultEventCallback);
    }
    void TearDown() override {
        Generic_ClearProperties();
        Generic_ForgetPropertyNames();
    }

    // A numeric record with the given list (none when values is empty).
    PtpProperty *Record(uint32_t code, uint32_t type, const std::vector<uint32_t> &values) {
        PtpProperty *record = Generic_AppendProperty(code);
        record->name = PtpGenericInterface_StringForPropertyCode(code);
        Generic_SetPropertyType(record, type);
        record->getSet = 1;
        if (!values.empty()) {
            EXPECT_TRUE(Generic_AllocateAllowedValues(record, static_cast<uint8_t>(values.size())));
            for (size_t i = 0; i < values.size(); ++i) {
                record->allowedValues[i].value = values[i];
                record->allowedValues[i].text = PtpGenericInterface_StringForPropertyCodeValue(code, values[i]);
            }
        }
        return record;
    }
};

TEST_F(ValueModel, TypedValuesMatchOneAllowedValueOrSayWhyNot) {
    Generic_SelectPropertyNames(PTP_MAKER_CANON);
    // EOS shutter speeds: 0x14 and 0x15 are both 20" (third and half steps).
    Record(0xD102, PTP_TYPE_UINT16, {0x14, 0x15, 0x18, 0x70});
    // Without a list or value texts: any number, as its own text.
    Record(0xD1D2, PTP_TYPE_UINT16, {});
    Record(0xD10B, PTP_TYPE_INT16, {});
    struct Case {
        uint32_t code;
        const char *typed;
        uint32_t flags;
        int result;
        uint32_t value;
    } cases[] = {
        {0xD102, "20\"", 0, PTP_VALUE_AMBIGUOUS, 0},
        {0xD102, "20", 0, PTP_VALUE_AMBIGUOUS, 0},
        {0xD102, "15\"", 0, PTP_VALUE_FOUND, 0x18},
        {0xD102, "15s", 0, PTP_VALUE_FOUND, 0x18},
        {0xD102, "1/125", 0, PTP_VALUE_FOUND, 0x70},
        {0xD102, "1/250", 0, PTP_VALUE_UNKNOWN, 0},
        {0xD102, "0x70", 0, PTP_VALUE_UNKNOWN, 0},
        {0xD102, "0x70", PTP_MATCH_RAW, PTP_VALUE_FOUND, 0x70},
        {0xD102, "0x71", PTP_MATCH_RAW, PTP_VALUE_UNKNOWN, 0},
        {0xD102, "", PTP_MATCH_RAW, PTP_VALUE_UNKNOWN, 0},
        {0xD1D2, "5200", 0, PTP_VALUE_FOUND, 5200},
        {0xD1D2, "-1", 0, PTP_VALUE_UNKNOWN, 0},
        {0xD1D2, "70000", 0, PTP_VALUE_UNKNOWN, 0},
        {0xD10B, "-2", 0, PTP_VALUE_FOUND, 0xFFFE},
        {0xD10B, "-40000", 0, PTP_VALUE_UNKNOWN, 0},
    };
    for (const Case &c : cases) {
        uint32_t value = 0xDEADBEEF;
        EXPECT_EQ(PtpGenericInterface_FindPropertyValue(c.code, c.typed, c.flags, &value), c.result)
            << std::hex << c.code << " " << c.typed;
        if (c.result == PTP_VALUE_FOUND) {
            EXPECT_EQ(value, c.value) << c.typed;
        }
    }
    EXPECT_EQ(PtpGenericInterface_FindPropertyValue(0xD102, nullptr, 0, nullptr), PTP_ERROR_BAD_ARGUMENT);

    char text[16];
    ASSERT_EQ(PtpGenericInterface_GetValueText(0xD10B, 0xFFFE, text, sizeof text), 1);
    EXPECT_STREQ(text, "-2") << "a signed number without a vocabulary reads as itself";
    ASSERT_EQ(PtpGenericInterface_GetValueText(0xD111, 2, text, sizeof text), 0) << "no such record";
    Record(0xD111, PTP_TYPE_UINT16, {});
    ASSERT_EQ(PtpGenericInterface_GetValueText(0xD111, 2, text, sizeof text), 1);
    EXPECT_STREQ(text, "100%") << "an EOS battery level reads as its percentage";
    ASSERT_EQ(PtpGenericInterface_GetValueText(0xD111, 5, text, 3), 1);
    EXPECT_STREQ(text, "25") << "cut to the buffer and terminated";
}

TEST_F(ValueModel, TheEventQueueKeepsTheNewestAndCountsWhatItDropped) {
    const uint32_t droppedBefore = PtpGenericInterface_DroppedEvents();
    const uint32_t extra = 7;
    for (uint32_t i = 0; i < PTP_EVENT_QUEUE_LIMIT + extra; ++i) {
        PtpEventRecord event;
        memset(&event, 0, sizeof event);
        event.code = PTP_EVENT_CAPTURE_COMPLETE;
        memcpy(event.payload, &i, sizeof i);
        ASSERT_NE(PushEvent(&event, 0), nullptr);
    }
    EXPECT_EQ(PtpGenericInterface_DroppedEvents() - droppedBefore, extra);
    uint32_t taken = 0, first = 0, last = 0;
    for (PtpEventRecord event; PopEvent(&event)->code != PTP_EVENT_NONE; ++taken) {
        memcpy(&last, event.payload, sizeof last);
        if (taken == 0) first = last;
    }
    EXPECT_EQ(taken, PTP_EVENT_QUEUE_LIMIT);
    EXPECT_EQ(first, extra) << "the oldest went first";
    EXPECT_EQ(last, PTP_EVENT_QUEUE_LIMIT + extra - 1);
    // A queue with room again drops nothing.
    PtpEventRecord event;
    memset(&event, 0, sizeof event);
    event.code = PTP_EVENT_CAPTURE_COMPLETE;
    PushEvent(&event, 0);
    EXPECT_EQ(PtpGenericInterface_DroppedEvents() - droppedBefore, extra);
}

}  // namespace
