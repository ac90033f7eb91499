// Checking uploaded capture programs before they run, and decoding steps.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "CaptureTestSupport.h"
#include "link/ProgramFormat.h"

namespace {

using namespace ctest;

// Much of the arithmetic in the cases below rests on the sizes of these three. kShot is a bare
// 12-byte container, kSetIso is the same header with 12 bytes of data, so 24, and kNote is a
// feedback message of 11 bytes: 4 of length, 1 of type and 6 of payload. With the 5-byte step
// header in front, a PTP step around kShot takes 17 bytes and a feedback step around kNote takes
// 16. Changing a size shifts the hand-written step lengths and cut-off counts.
const Bytes kShot = Container(1, 0x910F);
const Bytes kSetIso = Container(2, 0x9110, Bytes{0x0C, 0, 0, 0, 0x03, 0xD1, 0, 0, 0x48, 0, 0, 0});
const Bytes kNote = FeedbackMessage(0x28, {1, 3, 10, 0, 0, 0});

int Check(const Bytes &wire) {
    // The cases are written in wire order while the checker reads host order, so a converted copy
    // is checked. The size handed over is the real byte count, which lets a false length field
    // show up as a mismatch.
    Bytes program = HostOrder(wire);
    return CheckCaptureProgram(program.data(), static_cast<uint32_t>(program.size()));
}

// A program whose length field says something else than its size.
Bytes WithLengthField(Bytes program, uint32_t length) {
    // The argument is a by-value copy, so shared constants such as kShot stay intact. The cases
    // use this on single containers too, because those also begin with a 4-byte length.
    uint32_to_bytes(length, program.data());
    return program;
}

// Cuts bytes off the end and corrects the length field to match. Without the correction the header
// check would refuse the program first and the cut step would never be looked at. Dropping 9 from
// a program with one kNote feedback step leaves 27 - 9 = 18 bytes: the 11-byte header, the 5-byte
// step header and only 2 of the 4 bytes of the message's length.
Bytes Truncated(Bytes program, size_t drop) {
    program.resize(program.size() - drop);
    return WithLengthField(program, static_cast<uint32_t>(program.size()));
}

struct Case {
    const char *name;
    Bytes program;
    int expected;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case.
// It makes a failing case print as its name instead of a dump of the struct's bytes.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class CheckProgram : public ::testing::TestWithParam<Case> {};

TEST_P(CheckProgram, GivesTheExpectedVerdict) {
    const Case &c = GetParam();
    // The streamed part is evaluated only on failure, so the second check runs just to put the
    // verdict into words.
    EXPECT_EQ(Check(c.program), c.expected) << c.name << ": " << ProgramCheckText(Check(c.program));
}

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInfinity = std::numeric_limits<float>::infinity();

// Fills payloads for the size limit. A feedback message adds 5 bytes of length and type, so 1019
// bytes here make exactly 1024, the largest accepted below, and 1020 make 1025, which is refused.
Bytes Many(size_t n, uint8_t value) { return Bytes(n, value); }

// These pin down what the checker must let through as well as ordinary programs. A wrong length
// field in a sleep or feedback step is no error, since neither is measured by it. An unknown kind
// stops the walk, so the three stray bytes behind step 0x55 are not examined although they are too
// few for a step header.
INSTANTIATE_TEST_SUITE_P(
    Usable, CheckProgram,
    ::testing::Values(
        Case{"header only", Program({}, {}), kProgramUsable},
        Case{"library bulb program", Program({0x24, 0, 2, 0}, {Ptp({kShot}), Sleep(2.5f), Ptp({kShot})}),
             kProgramUsable},
        Case{"command with data phase", Program({}, {Ptp({kShot, kSetIso})}), kProgramUsable},
        Case{"command with five parameters", Program({}, {Ptp({Container(1, 0x1008, Bytes(20, 1))})}),
             kProgramUsable},
        Case{"command with an empty data phase", Program({}, {Ptp({kShot, Container(2, 0x910F)})}), kProgramUsable},
        Case{"sleep length field ignored", Program({}, {Sleep(1, 20), Feedback(kNote)}), kProgramUsable},
        Case{"sleep length field 0", Program({}, {Sleep(1, 0)}), kProgramUsable},
        Case{"negative sleep", Program({}, {Sleep(-2)}), kProgramUsable},
        Case{"feedback length field ignored", Program({}, {Feedback(kNote, 99), Sleep(0)}), kProgramUsable},
        Case{"empty feedback message", Program({}, {Feedback(U32(4))}), kProgramUsable},
        Case{"feedback of 1024 bytes", Program({}, {Feedback(FeedbackMessage(1, Many(1019, 7)))}),
             kProgramUsable},
        Case{"unknown kind ends the walk", Program({}, {Feedback(kNote), Step(0x55, {}), Bytes{1, 2, 3}}),
             kProgramUsable},
        Case{"unknown kind, bare header at the end", Program({}, {Step(0x42, {}, 1000)}), kProgramUsable},
        Case{"repeat, delay and interval", Program({0x30, 65535, 65535, 65535}, {Feedback(kNote)}),
             kProgramUsable}),
    [](const auto &info) {
        std::string name = info.param.name;
        // GoogleTest accepts only letters, digits and underscores in a parameter name, so "sleep
        // length field 0" becomes "sleep_length_field_0". The cast is needed because isalnum is
        // undefined for negative char values.
        for (char &ch : name)
            if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

// Each case expects one particular reason, so the order of the checks matters too. Containers are
// bounded by their step, not by the program: a container claiming 13 bytes in a step with 12 is
// malformed even though a sleep step follows and the byte exists. The 0xFFFFFFFF lengths cover
// wrap-around: in 32 bits, 11 + 0xFFFFFFFF is 10, which a plain comparison with the end would
// accept.
INSTANTIATE_TEST_SUITE_P(
    Malformed, CheckProgram,
    ::testing::Values(
        Case{"shorter than a header", Bytes{11, 0, 0, 0, 0x20, 0, 0, 0, 0, 0}, kProgramShorterThanHeader},
        Case{"length field above the payload", WithLengthField(Program({}, {Sleep(1)}), 21),
             kProgramLengthNotPayload},
        Case{"length field below the payload", WithLengthField(Program({}, {Sleep(1)}), 11),
             kProgramLengthNotPayload},
        Case{"length field 0", WithLengthField(Program({}, {}), 0), kProgramLengthNotPayload},
        Case{"type 0", Program({0}, {Sleep(1)}), kProgramTypeZero},
        Case{"partial step header", Program({}, {Bytes{9, 0, 0, 0}}), kStepHeaderOutside},
        Case{"step header after a sleep cut short", Truncated(Program({}, {Sleep(1), Sleep(1)}), 5),
             kStepHeaderOutside},
        Case{"sleep without its seconds", Truncated(Program({}, {Sleep(1)}), 1), kSleepOutside},
        Case{"sleep NaN", Program({}, {Sleep(kNaN)}), kSleepNotFinite},
        Case{"sleep infinite", Program({}, {Sleep(kInfinity)}), kSleepNotFinite},
        Case{"feedback without its length", Truncated(Program({}, {Feedback(kNote)}), 9),
             kFeedbackLengthOutside},
        Case{"feedback length 0", Program({}, {Feedback(U32(0))}), kFeedbackTooShort},
        Case{"feedback length 3", Program({}, {Feedback(Bytes{3, 0, 0, 0})}), kFeedbackTooShort},
        Case{"feedback of 1025 bytes", Program({}, {Feedback(FeedbackMessage(1, Many(1020, 7)))}),
             kFeedbackTooLong},
        Case{"feedback length 0xFFFFFFFF", Program({}, {Feedback(U32(0xFFFFFFFFu))}), kFeedbackTooLong},
        Case{"feedback past the end", Truncated(Program({}, {Feedback(kNote)}), 1), kFeedbackOutside},
        Case{"feedback past the end behind its step length",
             Truncated(Program({}, {Feedback(kNote, 9)}), 2), kFeedbackOutside},
        Case{"PTP step length 0", Program({}, {Ptp({kShot}, 0)}), kPtpStepWithoutContainer},
        Case{"PTP step without containers", Program({}, {Step(10, {})}), kPtpStepWithoutContainer},
        Case{"PTP step shorter than a container header", Program({}, {Step(10, Bytes(11, 0))}),
             kPtpStepWithoutContainer},
        Case{"PTP step past the end", Program({}, {Ptp({kShot}, 18)}), kPtpStepOutside},
        Case{"PTP step length 0xFFFFFFFF", Program({}, {Ptp({kShot}, 0xFFFFFFFFu)}), kPtpStepOutside},
        Case{"container length 0", Program({}, {Step(10, WithLengthField(kShot, 0))}), kPtpContainersMalformed},
        Case{"container length 11", Program({}, {Step(10, WithLengthField(kShot, 11))}),
             kPtpContainersMalformed},
        Case{"container past the step", Program({}, {Step(10, WithLengthField(kShot, 13)), Sleep(0)}),
             kPtpContainersMalformed},
        Case{"container length 0xFFFFFFFF", Program({}, {Step(10, WithLengthField(kShot, 0xFFFFFFFFu))}),
             kPtpContainersMalformed},
        Case{"containers short of the step", Program({}, {Ptp({kShot}, 17 + 4), Bytes{0, 0, 0, 0}}),
             kPtpContainersMalformed},
        Case{"second container cut by the step", Program({}, {Ptp({kShot, kSetIso}, 17 + 20), Bytes(4, 0)}),
             kPtpContainersMalformed},
        // A step the camera would answer twice: its second answer would be
        // taken for the next exchange's.
        Case{"two commands", Program({}, {Ptp({kShot, kShot})}), kPtpStepNotOneTransaction},
        Case{"command, data, command", Program({}, {Ptp({kShot, kSetIso, kShot})}), kPtpStepNotOneTransaction},
        Case{"command and two data containers", Program({}, {Ptp({kShot, kSetIso, kSetIso})}),
             kPtpStepNotOneTransaction},
        Case{"command and a response", Program({}, {Ptp({kShot, Container(3, 0x2001)})}), kPtpStepNotOneTransaction},
        Case{"data container alone", Program({}, {Ptp({kSetIso})}), kPtpStepNotOneTransaction},
        Case{"response container alone", Program({}, {Ptp({Container(3, 0x2001)})}), kPtpStepNotOneTransaction},
        Case{"container of type 9", Program({}, {Ptp({Container(9, 0x910F)})}), kPtpStepNotOneTransaction},
        Case{"command with six parameters", Program({}, {Ptp({Container(1, 0x1008, Bytes(24, 1))})}),
             kPtpStepNotOneTransaction},
        Case{"command with a part of a parameter", Program({}, {Ptp({Container(1, 0x1008, Bytes(5, 1))})}),
             kPtpStepNotOneTransaction},
        Case{"second command in a later pass's step", Program({0x20, 3}, {Ptp({kShot}), Sleep(0), Ptp({kShot, kShot})}),
             kPtpStepNotOneTransaction},
        Case{"malformed step behind a good one in a repeated program",
             Program({0x20, 5, 0, 1}, {Ptp({kShot}), Feedback(U32(2))}), kFeedbackTooShort}),
    [](const auto &info) {
        // Two names in one list that differ only in punctuation would become equal here, and
        // GoogleTest refuses duplicate names within an instantiation.
        std::string name = info.param.name;
        for (char &ch : name)
            if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

// What one decoded step tells the walk: its body and where it moves on.
TEST(ReadCaptureStep, MovesByWhatTheStepCarriesNotByItsLengthField) {
    struct {
        const char *name;
        Bytes step;
        uint8_t kind;
        // bodyLength leaves out the 5-byte step header and moves includes it, so moves is
        // bodyLength + 5 in each row: 4 and 9 for a sleep, 11 and 16 for kNote, 36 and 41 for a
        // command with its data.
        uint32_t bodyLength, moves;
    } cases[] = {
        {"sleep saying 20", Sleep(0.5f, 20), 14, 4, 9},
        {"sleep saying 0", Sleep(0.5f, 0), 14, 4, 9},
        {"feedback saying 99", Feedback(kNote, 99), 7, 11, 16},
        {"feedback saying 0", Feedback(kNote, 0), 7, 11, 16},
        {"PTP command", Ptp({kShot}), 10, 12, 17},
        {"PTP command and data", Ptp({kShot, kSetIso}), 10, 36, 41},
    };
    for (const auto &c : cases) {
        // Room behind the step, so the step's own length decides, not the end.
        Bytes program = Program({}, {c.step, Bytes(64, 0)});
        Bytes host = HostOrder(program);
        CaptureStep step;
        // The first step starts at offset 11, behind 4 bytes of length, 1 of type and three 2-byte
        // fields. A failure ends the test here, because the decoded fields would mean nothing.
        ASSERT_EQ(ReadCaptureStep(host.data(), static_cast<uint32_t>(host.size()), 11, &step), kProgramUsable)
            << c.name;
        EXPECT_EQ(step.kind, c.kind) << c.name;
        // Body and next are offsets from the start of the program, not of the step: 11 + 5 = 16
        // here, and 11 + 16 = 27 for the step after kNote.
        EXPECT_EQ(step.body, 16u) << c.name;
        EXPECT_EQ(step.bodyLength, c.bodyLength) << c.name;
        EXPECT_EQ(step.next, 11 + c.moves) << c.name;
    }
}

TEST(ReadCaptureStep, DecodesTheSleepSecondsLittleEndian) {
    // 0.5 s as the library writes it: 09 00 00 00 0E 00 00 00 3F.
    Bytes program = Program({}, {Bytes{9, 0, 0, 0, 14, 0x00, 0x00, 0x00, 0x3F}});
    Bytes host = HostOrder(program);
    CaptureStep step;
    ASSERT_EQ(ReadCaptureStep(host.data(), static_cast<uint32_t>(host.size()), 11, &step), kProgramUsable);
    // Exact comparison is fine, as 0.5 is 0x3F000000 in single precision. Read in the opposite
    // byte order the same bytes would give a tiny number close to zero.
    EXPECT_EQ(step.seconds, 0.5f);
}

TEST(ReadProgramHeader, ReadsTheHostOrderFields) {
    // The two bytes of each 16-bit field differ, and so do the fields, so a swapped byte or a
    // mixed-up offset changes a result. The length is 11 for the header plus 9 for the sleep step.
    Bytes host = HostOrder(Program({0x28, 0x0102, 0x0304, 0x0506}, {Sleep(1)}));
    CaptureProgramHeader header = ReadProgramHeader(host.data());
    EXPECT_EQ(header.length, 20u);
    EXPECT_EQ(header.type, 0x28);
    EXPECT_EQ(header.repeatCount, 0x0102);
    EXPECT_EQ(header.initialDelay, 0x0304);
    EXPECT_EQ(header.interval, 0x0506);
}

TEST(SplitSleepSeconds, SplitsIntoWholeSecondsAndMicroseconds) {
    const struct {
        float seconds;
        // Microseconds are cut off, not rounded. Negative values and NaN give no wait at all, and
        // oversized ones stop at kMaxSleepSeconds. The limit has to apply before the conversion to
        // an integer, since converting 1e30 to int64_t is undefined.
        int64_t whole, micro;
    } cases[] = {
        {0.25f, 0, 250000},
        {2.5f, 2, 500000},
        {30.0f, 30, 0},
        {1.75f, 1, 750000},
        {0.000001f, 0, 0},  // just below one microsecond in single precision
        {0.0f, 0, 0},
        {-0.0f, 0, 0},
        {-1.5f, 0, 0},
        {std::numeric_limits<float>::quiet_NaN(), 0, 0},
        {1e30f, kMaxSleepSeconds, 0},
        {std::numeric_limits<float>::infinity(), kMaxSleepSeconds, 0},
    };
    for (const auto &c : cases) {
        SleepParts parts = SplitSleepSeconds(c.seconds);
        EXPECT_EQ(parts.seconds, c.whole) << c.seconds;
        EXPECT_EQ(parts.microseconds, c.micro) << c.seconds;
    }
}

TEST(SplitSleepSeconds, KeepsTheMicrosecondsBelowASecond) {
    // Grows by about a third per round (0.01, 0.0167, 0.0259 and so on), which visits many
    // fractions that binary floating point can't hold exactly, from hundredths of a second to tens
    // of seconds.
    for (float seconds = 0.01f; seconds < 100.0f; seconds = seconds * 1.37f + 0.003f) {
        SleepParts parts = SplitSleepSeconds(seconds);
        EXPECT_EQ(parts.seconds, static_cast<int64_t>(std::trunc(seconds))) << seconds;
        EXPECT_GE(parts.microseconds, 0) << seconds;
        // The bound is exclusive: a fraction just under 1 that was rounded up to 1000000 would be
        // a whole second missing from the seconds part.
        EXPECT_LT(parts.microseconds, 1000000) << seconds;
    }
}

}  // namespace
