// Exposure arithmetic: the EOS eighth-stop codes, Nikon's thousandths and
// bracket tables, limits, step sizes and enable checks read from the
// property table, and the generic layer's bracket steps, ISO bumps, steps
// per stop and focus query.

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "camera/ExposureFixture.h"
#include "quorvex/PtpExposure.h"

namespace {

using camera_test::ExposureTables;

// These numbers go to Generic_SetCameraModel, and the Nikon bracket tables and step rules tested
// below differ by them, so the same code can mean different stops.
constexpr uint8_t kModelD800 = 196;
constexpr uint8_t kModelD600 = 197;
constexpr uint8_t kModelD4 = 200;
constexpr uint8_t kModelD7100 = 205;

// Codes count eighths of a stop, but the remainders 3, 4 and 5 stand for a third, a half and two
// thirds. 0x0B is 11, one whole stop and remainder 3, so it gives 1 1/3 and not 1.375. 0xF5 is -11
// and mirrors that. Not every code with the top bit set is negative: 0xD8 is -40 and gives -5,
// while 0xA0 stays 160 and gives +20.
TEST(EosCodes, CodesToStopsAndBack) {
    const struct {
        uint32_t code;
        float stops;
    } toStops[] = {
        {0x00, 0.0f},         {0x08, 1.0f},        {0x0B, 1.3333334f}, {0x0C, 1.5f},
        {0x0D, 1.6666666f},   {0xF5, -1.3333334f}, {0xD8, -5.0f},      {0xA0, 20.0f},
        {0xFD, -0.33333334f}, {0xEC, -2.5f},       {0xFFFFFFFD, -0.33333334f},  // sign-extended -3
    };
    // The comparison is exact, so the conversion has to yield the very float nearest to each third
    // and not merely something close.
    for (const auto &c : toStops)
        EXPECT_EQ(PtpEosInterface_StopForExposureCompensationValue(c.code), c.stops) << std::hex << c.code;

    // The way back tolerates rounded input: 1.3333 still finds the third and gives 8 + 3 = 0x0B.
    // Negative results are cut to one byte, so -2.5 is -20 and comes out as 0xEC.
    const struct {
        float stops;
        uint32_t code;
    } toCodes[] = {
        {1.3333f, 0x0B}, {-2.5f, 0xEC}, {0.05f, 0}, {1.0f, 0x08}, {-1.0f, 0xF8}, {0.6666667f, 0x05},
        {1.5f, 0x0C},    {-0.33333334f, 0xFD}, {3.0f, 0x18}, {-5.0f, 0xD8},
        {-0.8f, 0},  // no eighths and no listed fraction: 0, never 256
    };
    for (const auto &c : toCodes) EXPECT_EQ(PtpEosInterface_ExposureCompensationValueForStop(c.stops), c.code) << c.stops;
}

TEST(EosCodes, OneStopPairs) {
    // Both outputs start at 7 so that the refused property below can show that they are left
    // untouched.
    uint32_t low = 7, high = 7;
    // The pair lies one stop apart in eighths: 0x65 - 0x5D = 8. The steps-per-stop count further
    // down rests on such pairs.
    EXPECT_EQ(PtpEosInterface_GetOneStopInterval(0xD102, &low, &high), 1);
    EXPECT_EQ(low, 0x5Du);
    EXPECT_EQ(high, 0x65u);
    low = high = 7;
    EXPECT_EQ(PtpEosInterface_GetOneStopInterval(0xD104, &low, &high), 0);
    EXPECT_EQ(low, 7u);
    EXPECT_EQ(high, 7u);
}

TEST(NikonCodes, ThousandthsSnapToTheCamerasThirds) {
    // Thirds are cut, not rounded: 0.6666667 becomes 666 and not 667, and the negative side
    // mirrors it with -666. A stray 0.05 becomes 0 and not 50.
    const struct {
        float stops;
        int16_t value;
    } cases[] = {
        {0.6666667f, 666}, {-1.0f, -1000},      {0.05f, 0},     {0.5f, 500},     {0.33333334f, 333},
        {1.3333334f, 1333}, {-0.6666667f, -666}, {1.6666666f, 1666}, {-2.3333333f, -2333},
    };
    for (const auto &c : cases) EXPECT_EQ(PtpNikonInterface_ExposureCompensationValueForStop(c.stops), c.value) << c.stops;
    // Reading divides by 1000 without restoring the exact third, so -2333 gives -2.333 and not
    // -2.3333333. The zero-extended form below is 63203, which is 65536 - 2333.
    EXPECT_FLOAT_EQ(PtpNikonInterface_StopForExposureCompensationValue(-2333), -2.333f);
    // A record's zero-extended 16-bit value reads as signed.
    EXPECT_FLOAT_EQ(PtpNikonInterface_StopForExposureCompensationValue(0xF6E3), -2.333f);
}

// This test picks no body and so depends on no maker being selected when it runs. The two step
// answers still default to thirds (2 and 3), turning bracketing off reports -1, and the rest give
// 0.
TEST(NoMaker, NeutralResults) {
    EXPECT_EQ(PtpGenericInterface_ExposureCompensationStepSize(), 2);
    EXPECT_EQ(PtpGenericInterface_StopForExposureCompensationValue(0x08), 0.0f);
    EXPECT_EQ(PtpGenericInterface_ExposureCompensationValueForStop(1.0f), 0);
    EXPECT_EQ(PtpGenericInterface_StopForExposureBracketValue(3), 0.0f);
    EXPECT_EQ(PtpGenericInterface_ExposureBracketValueForStop(1.0f), 0);
    EXPECT_EQ(PtpGenericInterface_TurnOffBracketing(), -1);
    float stops[2] = {9, 9};
    EXPECT_EQ(PtpGenericInterface_GetExposureBracketingStops(1.0f, stops), 0);
    EXPECT_EQ(PtpGenericInterfaceStepsForStop(0xD101), 3);
    EXPECT_EQ(PtpGenericInterface_IsFocusAuto(), 0);
}

// A host's stop beyond what the maker's value can hold never wraps into a
// compensation of the other sign: it is held at the largest value of its
// own sign (and a stop that is no number gives 0). Run under the float
// sanitizer, the old conversions stop the test.
class OutOfRangeStops : public ExposureTables, public ::testing::WithParamInterface<const char *> {};

TEST_P(OutOfRangeStops, AreHeldNotWrapped) {
    struct Case {
        const char *profile;
        float stop;
        int value;
    };
    const Case cases[] = {
        {"nikon", 40.0f, 32000},         {"nikon", -40.0f, -32000}, {"nikon", 1e30f, 32000},
        {"nikon", -INFINITY, -32000},    {"nikon", NAN, 0},         {"nikon", 32.0f, 32000},
        {"canon", 40.0f, 0xA0},          {"canon", 20.0f, 0xA0},    {"canon", -40.0f, 256 - 88},
        {"canon", -INFINITY, 256 - 88},  {"canon", INFINITY, 0xA0}, {"canon", NAN, 0},
        {"canon", -11.0f, 256 - 88},     {"canon", -5.0f, 0xD8},
    };
    Body(GetParam());
    for (const Case &c : cases) {
        if (std::string(c.profile) != GetParam()) continue;
        const int value = PtpGenericInterface_ExposureCompensationValueForStop(c.stop);
        EXPECT_EQ(value, c.value) << c.stop;
        // The value reads back as a stop of the same sign.
        const float back = PtpGenericInterface_StopForExposureCompensationValue(value);
        if (c.value != 0) {
            EXPECT_EQ(std::signbit(back), std::signbit(c.stop)) << c.stop;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Makers, OutOfRangeStops, ::testing::Values("nikon", "canon"));

TEST_F(ExposureTables, EosStepSizeAndLimitsFromTheCompensationList) {
    Body("canon");
    // Step size 2 means thirds, 1 halves and 0 whole stops. Without a record an EOS body is taken
    // to work in thirds.
    EXPECT_EQ(PtpGenericInterface_ExposureCompensationStepSize(), 2);  // no record
    EXPECT_EQ(PtpGenericInterface_MaxExposureCompensationStop(), 0.0f);
    // Values and texts pair up by position. 0xE8 is -24, or -3 stops, and 0xED is -19, or -2 1/3.
    Record(0xD104, PTP_TYPE_INT8, 0, {0xE8, 0xED, 0xF0, 0xF8, 0xFD, 0, 0x03, 0x08, 0x10, 0x13, 0x18},
           {"-3", "-2 1/3", "-2", "-1", "-1/3", "0", "+1/3", "+1", "+2", "+2 1/3", "+3"});
    EXPECT_EQ(PtpGenericInterface_ExposureCompensationStepSize(), 2);
    EXPECT_EQ(PtpGenericInterface_MaxExposureCompensationStop(), 3.0f);
    EXPECT_EQ(PtpGenericInterface_MinExposureCompensationStop(), -3.0f);
    // Three steps of a third add up to one stop; with the half-stop list below the same call gives
    // 3 x 0.5 = 1.5.
    EXPECT_EQ(PtpGenericInterface_GetNextBracketStep(1.0f, 3), 1.0f);

    // Half stops listed: step size 1; no whole-stop texts: limits 0.
    Generic_ClearProperties();
    // The limits come from the texts and not from the codes: 0x0C would convert to 1.5 stops, yet
    // with no whole-stop text both limits stay 0.
    Record(0xD104, PTP_TYPE_INT8, 0, {0xFC, 0, 0x04, 0x0C}, {"-1/2", "0", "+1/2", "+1 1/2"});
    EXPECT_EQ(PtpGenericInterface_ExposureCompensationStepSize(), 1);
    EXPECT_EQ(PtpGenericInterface_GetNextBracketStep(1.0f, 3), 1.5f);
    EXPECT_EQ(PtpGenericInterface_MaxExposureCompensationStop(), 0.0f);
    EXPECT_EQ(PtpGenericInterface_MinExposureCompensationStop(), 0.0f);
}

TEST_F(ExposureTables, EosBracketLimitIsLearntOnce) {
    Body("canon");
    EXPECT_EQ(PtpGenericInterface_MaxExposureBracketStop(), 0.0f);  // no list yet: not learnt
    // The largest entry is deliberately not the last: 0x18 is 24 eighths, or 3 stops, and 0x10
    // after it is only 2.
    PtpProperty *bracketing = Record(0xD1D9, PTP_TYPE_UINT16, 0, {0, 0x03, 0x18, 0x10});
    EXPECT_EQ(PtpGenericInterface_MaxExposureBracketStop(), 3.0f);
    // Record hands back the entry that the library itself reads, so a test can change it in place.
    // Working the limit out again would now give 2 stops from 0x10; the answer stays 3 because the
    // first non-empty list settled it.
    bracketing->allowedValues[2].value = 0x08;
    EXPECT_EQ(PtpGenericInterface_MaxExposureBracketStop(), 3.0f);
    float stops[2];
    // The return value is the number of stops written, the positive one first, so the caller's
    // array needs room for two.
    EXPECT_EQ(PtpGenericInterface_GetExposureBracketingStops(0.6666667f, stops), 2);
    EXPECT_EQ(stops[0], 0.6666667f);
    EXPECT_EQ(stops[1], -0.6666667f);
    // EOS bracket values use the same eighth-stop codes as exposure compensation, negative ones
    // included.
    EXPECT_EQ(PtpGenericInterface_StopForExposureBracketValue(0x0D), 1.6666666f);
    EXPECT_EQ(PtpGenericInterface_ExposureBracketValueForStop(-2.5f), 0xEC);
}

TEST_F(ExposureTables, EosEnableChecksFollowTheExposureMode) {
    Body("canon");
    EXPECT_EQ(PtpGenericInterface_IsExposureCompensationEnabled(), 0);  // no mode record
    EXPECT_EQ(PtpGenericInterface_IsExposureBracketingEnabled(), 0);
    // Record takes the present value as its third argument, here 0, and then the list of allowed
    // ones. Later tests change only the present value.
    PtpProperty *mode = Record(0xD105, PTP_TYPE_UINT16, 0, {0, 1, 2, 3, 4});
    EXPECT_EQ(PtpGenericInterface_IsExposureCompensationEnabled(), 1);
    EXPECT_EQ(PtpGenericInterface_IsExposureBracketingEnabled(), 0);  // no bracketing property
    Record(0xD1D9, PTP_TYPE_UINT16, 0, {0, 3, 5});
    const struct {
        uint32_t mode;
        int compensation, bracketing;
    } cases[] = {{0, 1, 1}, {1, 1, 1}, {2, 1, 1}, {3, 0, 1}, {4, 0, 0}, {20, 0, 0}};
    for (const auto &c : cases) {
        mode->value = c.mode;
        EXPECT_EQ(PtpGenericInterface_IsExposureCompensationEnabled(), c.compensation) << c.mode;
        EXPECT_EQ(PtpGenericInterface_IsExposureBracketingEnabled(), c.bracketing) << c.mode;
    }
}

TEST_F(ExposureTables, EosBracketingOffWritesOnlyWhenOn) {
    Body("canon");
    EXPECT_EQ(PtpGenericInterface_TurnOffBracketing(), -1);
    PtpProperty *bracketing = Record(0xD1D9, PTP_TYPE_UINT16, 0, {0, 3, 5, 8});
    // Bracketing that is already off counts as success, reported with the PTP OK code 0x2001, but
    // no write goes to the camera. Without the property the answer above is -1, so callers can
    // tell the two apart.
    EXPECT_EQ(PtpGenericInterface_TurnOffBracketing(), 0x2001);
    EXPECT_EQ(Received(0x9110), 0);
    bracketing->value = 5;
    EXPECT_EQ(PtpGenericInterface_TurnOffBracketing(), 0x2001);
    EXPECT_EQ(Received(0x9110), 1);
}

TEST_F(ExposureTables, NikonBracketValuesByModel) {
    Body("nikon");
    // The present value 1 means bracketing is on. The conversion by model depends on it, as the
    // end of the reading half shows.
    PtpProperty *imageBracketing = Record(0xD0C0, PTP_TYPE_UINT8, 1, {0, 1});
    const struct {
        uint8_t model;
        uint32_t value;
        float stops;
    } cases[] = {
        {kModelD800, 5, 1.5f},  {kModelD600, 5, 3.0f},        {kModelD600, 1, 0.0f},  {kModelD4, 4, 2.0f},
        {kModelD7100, 4, 2.0f}, {kModelD800, 0, 0.33333334f}, {kModelD800, 7, 2.0f},  {kModelD800, 8, 0.0f},
        {kModelD600, 7, 0.0f},  {kModelD800, 6, 1.6666666f},
    };
    for (const auto &c : cases) {
        Generic_SetCameraModel(c.model);
        EXPECT_EQ(PtpGenericInterface_StopForExposureBracketValue(static_cast<int>(c.value)), c.stops)
            << int(c.model) << " value " << c.value;
    }
    imageBracketing->value = 0;  // bracketing off: every value 0 unless the state is ignored
    Generic_SetCameraModel(kModelD800);
    EXPECT_EQ(PtpGenericInterface_StopForExposureBracketValue(5), 0.0f);
    // The second argument, 1, asks for the table value whatever the on/off state, so 5 gives 1.5
    // again although bracketing is off.
    EXPECT_EQ(PtpNikonInterface_StopForExposureBracketValue(5, 1), 1.5f);

    // 0xFFFF reports a positive stop with no match in the model's table, such as 3.0 on the D800.
    // The D800 answer 0 has two sources: it is the code for a third, and also what a negative stop
    // gives. The directions are pinned separately, as the D7100 reads 4 as 2 stops but writes 2
    // stops as 7.
    const struct {
        uint8_t model;
        float stops;
        int value;
    } back[] = {
        {kModelD800, 2.0f, 7},  {kModelD4, 2.0f, 4},      {kModelD600, 2.0f, 4},     {kModelD7100, 2.0f, 7},
        {kModelD800, 3.0f, 0xFFFF}, {kModelD600, 3.0f, 5}, {kModelD800, 0.05f, 0xFFFF}, {kModelD800, -1.0f, 0},
        {kModelD800, 0.3333f, 0}, {kModelD800, 1.0f, 3},  {kModelD800, 1.6666666f, 6}, {kModelD800, 4.0f, 0xFFFF},
    };
    for (const auto &c : back) {
        Generic_SetCameraModel(c.model);
        EXPECT_EQ(PtpGenericInterface_ExposureBracketValueForStop(c.stops), c.value) << int(c.model) << " " << c.stops;
    }
}

TEST_F(ExposureTables, NikonLimitsStepSizeAndEnableChecks) {
    Body("nikon");
    EXPECT_EQ(PtpGenericInterface_ExposureCompensationStepSize(), 0);  // no 0xD056: whole stops
    EXPECT_EQ(PtpGenericInterface_MaxExposureBracketStop(), 0.0f);    // no bracket-step list
    // Value 0 selects thirds (step size 2) and value 1 halves (step size 1), so the camera's
    // number is not the step size itself.
    PtpProperty *evStep = Record(0xD056, PTP_TYPE_UINT8, 0, {0, 1});
    EXPECT_EQ(PtpGenericInterface_ExposureCompensationStepSize(), 2);
    evStep->value = 1;
    EXPECT_EQ(PtpGenericInterface_ExposureCompensationStepSize(), 1);

    // No texts are given here: Nikon limits come from the values, thousandths of a stop held as
    // 16-bit two's complement.
    Record(0x5010, PTP_TYPE_INT16, 0, {0xEC78 /* -5000 */, 0xFC18 /* -1000 */, 0, 1000, 5000});
    EXPECT_EQ(PtpGenericInterface_MaxExposureCompensationStop(), 5.0f);
    EXPECT_EQ(PtpGenericInterface_MinExposureCompensationStop(), -5.0f);

    // The model has to be set before the limit is asked for, because the list holds table
    // positions: 7 is 2 stops on the D800. The call without a list above gave 0 but was not kept.
    Generic_SetCameraModel(kModelD800);
    PtpProperty *steps = Record(0xD0C1, PTP_TYPE_UINT8, 0, {0, 1, 2, 3, 4, 5, 6, 7});
    EXPECT_EQ(PtpGenericInterface_MaxExposureBracketStop(), 2.0f);
    // With 7 gone, a fresh look would find 6 as the highest, or 1.67 stops, so an unchanged 2.0
    // shows that the first result was kept.
    steps->allowedValues[7].value = 0;
    EXPECT_EQ(PtpGenericInterface_MaxExposureBracketStop(), 2.0f);  // learnt once

    EXPECT_EQ(PtpGenericInterface_IsExposureCompensationEnabled(), 0);  // no program mode record
    // Modes 1 to 4 allow both features and 0x8010 neither. A missing record counts as not allowed.
    PtpProperty *program = Record(0x500E, PTP_TYPE_UINT16, 1, {1, 2, 3, 4, 0x8010});
    for (uint32_t mode : {1u, 2u, 3u, 4u}) {
        program->value = mode;
        EXPECT_EQ(PtpGenericInterface_IsExposureCompensationEnabled(), 1) << mode;
        EXPECT_EQ(PtpGenericInterface_IsExposureBracketingEnabled(), 1) << mode;
    }
    program->value = 0x8010;
    EXPECT_EQ(PtpGenericInterface_IsExposureCompensationEnabled(), 0);
    EXPECT_EQ(PtpGenericInterface_IsExposureBracketingEnabled(), 0);
}

// The result is the exposure change for a number of steps, and the present bracket decides how
// large a step is. The D4 goes from thirds at 0.7 to whole stops at 2.0. The D600 at 1.0 takes
// whole stops upwards but thirds downwards, so +2 gives 2.0 and -2 gives -0.67. The D800 keeps to
// thirds even at 2.0.
TEST_F(ExposureTables, NikonBracketStepsOfTheD600AndD4) {
    Body("nikon");
    Record(0xD056, PTP_TYPE_UINT8, 0, {0, 1});  // third stops elsewhere
    const struct {
        uint8_t model;
        float bracket;
        int steps;
        float stops;
    } cases[] = {
        {kModelD4, 2.0f, 1, 1.0f},      {kModelD4, 0.7f, 3, 1.0f},   {kModelD600, 1.0f, 2, 2.0f},
        {kModelD600, 1.0f, -2, -0.6666667f}, {kModelD600, 2.0f, -2, -2.0f}, {kModelD800, 2.0f, 3, 1.0f},
    };
    for (const auto &c : cases) {
        Generic_SetCameraModel(c.model);
        EXPECT_FLOAT_EQ(PtpGenericInterface_GetNextBracketStep(c.bracket, c.steps), c.stops)
            << int(c.model) << " " << c.bracket << " " << c.steps;
    }
}

TEST_F(ExposureTables, IsoBumpsOverTheEosIsoSpeeds) {
    Body("canon");
    uint32_t next = 0;
    // The return value is the ratio of the neighbouring speed to the present one, and the
    // neighbour's code goes to the last argument. A ratio of 0 means there is no step to take.
    EXPECT_EQ(PtpGenericInterface_BumpIso(0x4B, 1, &next), 0.0f);  // no ISO record
    // Code 0x48 is ISO 100 and eight codes make a stop, so 0x50 is 200. The first entry, 0x00, is
    // Auto and has no speed to form a ratio with.
    Record(0xD103, PTP_TYPE_UINT16, 0x48, {0x00, 0x48, 0x4B, 0x4D, 0x50});
    const struct {
        uint32_t value;
        int direction;
        float ratio;
        uint32_t next;
    } cases[] = {
        {0x4B, 1, 1.28f, 0x4D},   // 125 up: 160 / 125
        {0x4B, -1, 0.8f, 0x48},   // 125 down: 100 / 125
        {0x48, 0, 0.0f, 0},       // 100 down: Auto has no speed
        {0x50, 1, 0.0f, 0},       // the last entry is never matched
        {0x50, -1, 0.0f, 0},
        {0x00, 1, 0.0f, 0},       // Auto itself
        {0x58, 1, 0.0f, 0},       // not listed
    };
    for (const auto &c : cases) {
        // Cleared for each row so that a code left over from the row before cannot satisfy the
        // check.
        next = 0;
        EXPECT_FLOAT_EQ(PtpGenericInterface_BumpIso(c.value, c.direction, &next), c.ratio) << std::hex << c.value;
        EXPECT_EQ(next, c.next) << std::hex << c.value;
    }
    Generic_ClearProperties();
    Record(0xD103, PTP_TYPE_UINT16, 0x55, {0x50, 0x55, 0x58, 0x5B});
    // From ISO 320 to 400 the ratio is 400 / 320 = 1.25. This list has no Auto entry, so bumping
    // does not depend on one.
    EXPECT_FLOAT_EQ(PtpGenericInterface_BumpIso(0x55, 1, &next), 1.25f);
    EXPECT_EQ(next, 0x58u);
    // 0x98 lies 80 codes, or ten stops, above 0x48: 100 x 1024 = 102400. 0x28 lies four stops
    // below: 100 / 16 = 6.25, which is why the result is a float. 0x49 falls on no known fraction
    // and gives 0.
    EXPECT_EQ(PtpEosInterface_IntegerForIsoValue(0x98), 102400.0f);
    EXPECT_EQ(PtpEosInterface_IntegerForIsoValue(0x28), 6.25f);
    EXPECT_EQ(PtpEosInterface_IntegerForIsoValue(0x49), 0.0f);
}

TEST_F(ExposureTables, NoIsoBumpOnANikon) {
    Body("nikon");
    // The list does hold a next speed, 200, so the 0 comes from the maker and not from missing
    // data.
    Record(0x500F, PTP_TYPE_UINT16, 100, {100, 200, 400});
    uint32_t next = 0;
    EXPECT_EQ(PtpGenericInterface_BumpIso(100, 1, &next), 0.0f);
    EXPECT_EQ(next, 0u);
}

TEST_F(ExposureTables, StepsPerStopFromTheOneStopPairs) {
    Body("canon");
    // Thirds: f5.6 (0x30) and f8 (0x38) three entries apart.
    Record(0xD101, PTP_TYPE_UINT16, 0x30, {0x28, 0x2B, 0x2D, 0x30, 0x33, 0x35, 0x38, 0x3B});
    EXPECT_EQ(PtpGenericInterfaceStepsForStop(0xD101), 3);
    Generic_ClearProperties();
    // The answer is the distance between the two codes of the pair within the list: 0x30 at
    // position 2 and 0x38 at position 4 give 2.
    Record(0xD101, PTP_TYPE_UINT16, 0x30, {0x28, 0x2C, 0x30, 0x34, 0x38});  // halves
    EXPECT_EQ(PtpGenericInterfaceStepsForStop(0xD101), 2);
    Generic_ClearProperties();
    // Both ends of the pair have to be listed. With 0x30 missing, nothing is counted and the
    // default of 3 applies.
    Record(0xD101, PTP_TYPE_UINT16, 0x33, {0x28, 0x2C, 0x33, 0x34, 0x38});  // no f5.6
    EXPECT_EQ(PtpGenericInterfaceStepsForStop(0xD101), 3);
    Record(0xD103, PTP_TYPE_UINT16, 0x58, {0x58, 0x5B, 0x5D, 0x60});  // ISO 400 to 800 in thirds
    EXPECT_EQ(PtpGenericInterfaceStepsForStop(0xD103), 3);
    EXPECT_EQ(PtpGenericInterfaceStepsForStop(0xD104), 3);  // no pair for compensation
}

TEST_F(ExposureTables, NikonStepsPerStopUseNikonPairs) {
    Body("nikon");
    // The pair is 400 and 800, at positions 1 and 3, which gives 2. The neighbouring doublings,
    // 200 to 400 and 800 to 1600, are one entry apart here and would give 1.
    Record(0x500F, PTP_TYPE_UINT16, 400, {200, 400, 560, 800, 1600});
    EXPECT_EQ(PtpGenericInterfaceStepsForStop(0x500F), 2);
}

TEST_F(ExposureTables, EosFocusIsAutomaticUnlessManual) {
    Body("canon");
    // A missing record gives the same 0 as manual focus, so the caller cannot tell the two apart
    // from the result.
    EXPECT_EQ(PtpGenericInterface_IsFocusAuto(), 0);  // no Focus Mode record
    PtpProperty *focus = Record(0xD108, PTP_TYPE_UINT16, 0, {0, 1, 2, 3});
    for (uint32_t mode : {0u, 1u, 2u}) {
        focus->value = mode;
        EXPECT_EQ(PtpGenericInterface_IsFocusAuto(), 1) << mode;
    }
    focus->value = 3;
    EXPECT_EQ(PtpGenericInterface_IsFocusAuto(), 0);
}

}  // namespace
