// Capture-program builders: byte images of single steps, the order of an
// exposure series, buffer bounds, whole programs (checked with the bridge's
// own program check) for interval shots, series and bulb exposures.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "camera/ExposureFixture.h"
#include "link/CaptureTestSupport.h"
#include "link/ProgramFormat.h"
#include "quorvex/PtpExposure.h"
#include "transport/ByteOrder.h"
#include "transport/Ptp.h"

namespace {

using Bytes = std::vector<uint8_t>;

// These tests build programs in memory, split the bytes back into steps, and compare operations,
// parameters, data and pauses with expected values. Steps does the splitting, SetValues picks the
// property settings out of its result, and CheckedProgram checks a whole message before passing
// its steps on. Body must come before Record in a test, because it connects the camera and then
// empties the property table. The operations it adds to or removes from the body decide which
// capture sequence the builders choose.
constexpr uint32_t kIso = 0xD103;
constexpr uint32_t kShutterSpeed = 0xD102;
constexpr uint32_t kColorSpace = 0xD10F;

// One step of a program as the executor sees it.
struct Step {
    // 14 is a sleep, 7 a feedback message and 10 a PTP command. Fields that the kind does not use
    // keep their defaults.
    uint8_t kind = 0;
    float seconds = 0;            // sleep
    Bytes feedback;               // feedback message
    uint16_t op = 0;              // PTP: the command's operation
    std::vector<uint32_t> params; // PTP: its parameters
    Bytes data;                   // PTP: the data container's payload
};

// Splits steps, checking every length field against what follows it.
std::vector<Step> Steps(const uint8_t *at, size_t length) {
    std::vector<Step> steps;
    size_t position = 0;
    while (position < length) {
        EXPECT_GE(length - position, 5u);
        // EXPECT records a failure but goes on, so the break is what keeps the header from being
        // read past the end.
        if (length - position < 5) break;
        const uint32_t stepLength = bytes_to_uint32(at + position);
        EXPECT_GE(stepLength, 5u);
        EXPECT_LE(stepLength, length - position);
        // A length below 5 might never advance the loop (0 would repeat for ever), and one beyond
        // the rest would read outside the buffer.
        if (stepLength < 5 || stepLength > length - position) break;
        Step step;
        step.kind = at[position + 4];
        const uint8_t *body = at + position + 5;
        // The step length counts its own four bytes and the kind byte: a sleep of length 9 leaves
        // 4 bytes for the float.
        const uint32_t bodyLength = stepLength - 5;
        if (step.kind == 14) {
            EXPECT_EQ(bodyLength, 4u);
            step.seconds = bytes_to_float32(body);
        } else if (step.kind == 7) {
            // A feedback message starts with its own length, which counts those four bytes too and
            // must fill the step exactly.
            EXPECT_EQ(bytes_to_uint32(body), bodyLength);
            step.feedback.assign(body, body + bodyLength);
        } else if (step.kind == 10) {
            const uint32_t command = bytes_to_uint32(body);
            EXPECT_LE(command, bodyLength);
            // PTP containers hold length (4 bytes), type (2), operation (2) and transaction number
            // (4); type 1 is a command and type 2 its data.
            EXPECT_EQ(bytes_to_uint16(body + 4), 1);
            step.op = bytes_to_uint16(body + 6);
            // Parameters follow the 12-byte header: a command length of 12 has none, one of 20 has
            // two, at offsets 12 and 16.
            for (uint32_t p = 12; p + 4 <= command; p += 4) step.params.push_back(bytes_to_uint32(body + p));
            // Bytes left after the command are its data container. It must fill the rest of the
            // step and repeat the command's operation.
            if (command < bodyLength) {
                const uint8_t *data = body + command;
                EXPECT_EQ(bytes_to_uint32(data), bodyLength - command);
                EXPECT_EQ(bytes_to_uint16(data + 4), 2);
                EXPECT_EQ(bytes_to_uint16(data + 6), step.op);
                step.data.assign(data + 12, body + bodyLength);
            }
        } else {
            ADD_FAILURE() << "step kind " << int(step.kind);
        }
        steps.push_back(step);
        position += stepLength;
    }
    return steps;
}

// The values an EOS series sets (0x9110 steps), in order.
std::vector<uint32_t> SetValues(const std::vector<Step> &steps, uint32_t code) {
    std::vector<uint32_t> values;
    // The 12 data bytes are a length, the property code at offset 4 and the value at offset 8.
    // Steps of another shape or code are passed over, so an unexpected one shows up as a shorter
    // list.
    for (const Step &s : steps)
        if (s.kind == 10 && s.op == 0x9110 && s.data.size() == 12 && bytes_to_uint32(s.data.data() + 4) == code)
            values.push_back(bytes_to_uint32(s.data.data() + 8));
    return values;
}

// A builder's message: network length and type 13, then a capture program
// that the bridge accepts. Returns its steps.
std::vector<Step> CheckedProgram(const uint8_t *message, uint32_t total, uint8_t type, uint16_t delay = 0) {
    // 16 bytes are the 5-byte message header plus an 11-byte program header: length 4, type 1,
    // repeat count 2, delay 2, interval 2. The steps start right behind it.
    EXPECT_GE(total, 16u);
    if (total < 16) return {};
    EXPECT_EQ(bytes_to_uint32(message), total);
    EXPECT_EQ(message[4], 13);
    EXPECT_EQ(bytes_to_uint32(message + 5), total - 5);
    EXPECT_EQ(message[9], type);
    EXPECT_EQ(bytes_to_uint16(message + 10), 0);  // repeat count
    EXPECT_EQ(bytes_to_uint16(message + 12), delay);
    EXPECT_EQ(bytes_to_uint16(message + 14), 0);  // interval
    // The bridge's check gets a converted copy; the message itself stays in wire order, which
    // Steps decodes.
    Bytes program = ctest::HostOrder(Bytes(message + 5, message + total));
    EXPECT_EQ(CheckCaptureProgram(program.data(), static_cast<uint32_t>(program.size())), kProgramUsable);
    return Steps(message + 16, total - 16);
}

struct FreeBlock {
    // The library hands out these blocks for release with free, so the default delete of
    // unique_ptr would not match.
    void operator()(uint8_t *p) const { free(p); }
};
using Block = std::unique_ptr<uint8_t, FreeBlock>;

class Builders : public camera_test::ExposureTables {
protected:
    // An ISO list of 16 values, 0x48 (ISO 100) at index 0.
    void IsoList(uint32_t code = kIso) {
        std::vector<uint32_t> values;
        for (uint32_t i = 0; i < 16; ++i) values.push_back(0x48 + i);
        Record(code, PTP_TYPE_UINT16, 0x48, values);
    }
    // Runs a series and turns the values it sets back into list indices. The default centre is
    // index 10, with ten values below it and five above. A builder that writes nothing gives an
    // empty list.
    std::vector<uint32_t> Series(uint32_t code, int step, int count, uint8_t mode, uint32_t centre = 0x48 + 10) {
        Bytes buffer(4096);
        int written = PtpGenericInterface_PackHdrShots(code, centre, step, count, buffer.data(),
                                                       static_cast<uint32_t>(buffer.size()), mode);
        if (written <= 0) return {};
        std::vector<uint32_t> indices;
        for (uint32_t value : SetValues(Steps(buffer.data(), static_cast<size_t>(written)), code))
            indices.push_back(value - 0x48);
        return indices;
    }
};

TEST_F(Builders, ByteImagesOfAShotASleepAndAnIsoStep) {
    Body("canon", {}, {0x9128, 0x9129});
    Record(kIso, PTP_TYPE_UINT16, 0x48, {0x40, 0x48, 0x50});
    // Puts the transaction counter at a known value before building; the images below hold 0 in
    // the containers' transaction field.
    Ptp_SetTransactionId(0);
    uint8_t buffer[128];
    ASSERT_EQ(PtpGenericInterface_PackImageCaptureInDelay(buffer, sizeof buffer, 0, 0, 0, 0, 0, 0, 0), 17);
    // Step length 17, kind 10, then a bare 12-byte command container for operation 0x910F, without
    // parameters or data.
    const Bytes shot = {0x11, 0, 0, 0, 0x0A, 0x0C, 0, 0, 0, 0x01, 0, 0x0F, 0x91, 0, 0, 0, 0};
    EXPECT_EQ(Bytes(buffer, buffer + 17), shot);

    // One series entry: set ISO to 0x48, the shot, a 0.5 s pause.
    ASSERT_EQ(PtpGenericInterface_PackHdrShots(kIso, 0x48, 1, 1, buffer, sizeof buffer, 2), 41 + 17 + 9);
    // 41 bytes are 5 for the step header, 12 for the command and 24 for the data container, which
    // holds its 12-byte header, then length 12, code 0xD103 and value 0x48.
    const Bytes iso = {0x29, 0, 0, 0, 0x0A, 0x0C, 0, 0, 0, 0x01, 0, 0x10, 0x91, 0, 0, 0, 0,
                       0x18, 0, 0, 0, 0x02, 0, 0x10, 0x91, 0, 0, 0, 0, 0x0C, 0, 0, 0, 0x03, 0xD1, 0, 0, 0x48, 0, 0, 0};
    EXPECT_EQ(Bytes(buffer, buffer + 41), iso);
    EXPECT_EQ(Bytes(buffer + 41, buffer + 58), shot);
    // 0.5 as a little-endian float is 00 00 00 3F.
    const Bytes sleep = {0x09, 0, 0, 0, 0x0E, 0, 0, 0, 0x3F};
    EXPECT_EQ(Bytes(buffer + 58, buffer + 67), sleep);
}

TEST_F(Builders, SeriesIndexOrders) {
    Body("canon", {}, {0x9128, 0x9129});
    IsoList(kIso);
    IsoList(kShutterSpeed);
    // The mode sets a direction in exposure, not in index. Mode 0 runs through the centre from
    // dark to bright, mode 1 goes from the centre towards darker and mode 2 towards brighter. A
    // larger shutter value here is a shorter time, so the shutter's indices run opposite to those
    // for ISO.
    const struct {
        uint32_t code;
        int step, count;
        uint8_t mode;
        std::vector<uint32_t> indices;
    } cases[] = {
        {kIso, 1, 5, 0, {8, 9, 10, 11, 12}},
        {kShutterSpeed, 1, 5, 0, {12, 11, 10, 9, 8}},
        {kIso, 1, 4, 1, {10, 9, 8, 7}},
        {kIso, 1, 3, 2, {10, 11, 12}},
        {kShutterSpeed, 1, 3, 1, {10, 11, 12}},
        {kIso, 2, 3, 0, {8, 10, 12}},
        {kIso, 2, 4, 0, {6, 8, 10, 12}},  // even counts start ⌊count/2⌋ steps below
        {kIso, 1, 9, 2, {10, 11, 12, 13, 14, 15}},  // cut short at the end of the list
        {kIso, 0, 3, 0, {10, 10, 10}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Series(c.code, c.step, c.count, c.mode), c.indices)
            << std::hex << c.code << std::dec << " step " << c.step << " count " << c.count << " mode " << int(c.mode);
}

// A series steps only over exposure values: Auto ISO, Auto Aperture, Auto
// Shutter and bulb are passed over (a bulb step would open an exposure
// nothing closes), and a centre that is one of them has no series. The
// largest count reported agrees.
class SeriesSkips : public Builders, public ::testing::WithParamInterface<const char *> {};

TEST_P(SeriesSkips, AutomaticValuesAndBulb) {
    const bool canon = std::string(GetParam()) == "canon";
    Body(GetParam(), {}, {0x9128, 0x9129});
    // An empty values list means the builder must write nothing. most is worked out apart from
    // count: in the first case three shots are impossible, but one is possible.
    struct Case {
        uint32_t code, type, centre;
        std::vector<uint32_t> list;
        int step, count;
        uint8_t mode;
        std::vector<uint32_t> values;  // set by the series, in order; empty: no series
        int most;                      // GetMaxNumberOfHdrSteps for the case
    };
    // Modes 0, 1 and 2 keep their meaning on any list order. Shutter 0x10 has bulb as its only
    // brighter neighbour, so mode 2 gives just the centre, while mode 1 goes on to 0x13 and 0x15.
    const std::vector<Case> canonCases{
                    // ISO 100 next to Auto ISO: nothing below it to step to.
                    {kIso, PTP_TYPE_UINT16, 0x48, {0x00, 0x48, 0x4B, 0x4D}, 1, 3, 0, {}, 1},
                    {kIso, PTP_TYPE_UINT16, 0x48, {0x00, 0x48, 0x4B, 0x4D}, 1, 3, 2, {0x48, 0x4B, 0x4D}, 3},
                    {kIso, PTP_TYPE_UINT16, 0x4B, {0x00, 0x48, 0x4B, 0x4D}, 1, 3, 0, {0x48, 0x4B, 0x4D}, 3},
                    {kIso, PTP_TYPE_UINT16, 0x00, {0x00, 0x48, 0x4B, 0x4D}, 1, 1, 2, {}, 0},  // centred on Auto ISO
                    // 30" beside bulb (the list runs from bulb to short times).
                    {kShutterSpeed, PTP_TYPE_UINT16, 0x10, {0x0C, 0x10, 0x13, 0x15}, 1, 3, 1, {0x10, 0x13, 0x15}, 3},
                    {kShutterSpeed, PTP_TYPE_UINT16, 0x10, {0x0C, 0x10, 0x13, 0x15}, 1, 3, 2, {0x10}, 1},
                    {kShutterSpeed, PTP_TYPE_UINT16, 0x13, {0x04, 0x0C, 0x10, 0x13, 0x15}, 1, 3, 0, {0x15, 0x13, 0x10}, 3},
                    // Auto Aperture at both ends.
                    {0xD101, PTP_TYPE_UINT16, 0x30, {0x00, 0x28, 0x30, 0x38, 0xFFFF}, 1, 3, 0, {0x38, 0x30, 0x28}, 3},
    };
    // This shutter list runs from short to long times, opposite to the Canon one, yet mode 0 still
    // goes from dark to bright. For aperture the series runs 800, 560, 400, and the entries 0x0000
    // and 0xFFFF at the ends are passed over.
    const std::vector<Case> nikonCases{
                    // Bulb (0xFFFFFFFF) after 30 s (0x012C000A).
                    {0xD100, PTP_TYPE_UINT32, 0x012C000A, {0x00010FA0, 0x00010001, 0x012C000A, 0xFFFFFFFF}, 1, 3, 2,
                     {0x012C000A}, 1},
                    {0xD100, PTP_TYPE_UINT32, 0x00010001, {0x00010FA0, 0x00010001, 0x012C000A, 0xFFFFFFFF}, 1, 3, 0,
                     {0x00010FA0, 0x00010001, 0x012C000A}, 3},
                    {0x5007, PTP_TYPE_UINT16, 560, {0x0000, 400, 560, 800, 0xFFFF}, 1, 3, 0, {800, 560, 400}, 3},
    };
    const std::vector<Case> &cases = canon ? canonCases : nikonCases;
    for (const Case &c : cases) {
        // Record appends, and several cases use the same code with another list, so the record of
        // the previous case has to go first.
        Generic_ClearProperties();
        Record(c.code, c.type, c.centre, c.list);
        Bytes buffer(4096);
        const int written = PtpGenericInterface_PackHdrShots(c.code, c.centre, c.step, c.count, buffer.data(),
                                                             static_cast<uint32_t>(buffer.size()), c.mode);
        std::vector<uint32_t> values;
        // Canon settings carry code and value together in the data of 0x9110. Nikon settings use
        // 0x1016 with the code as parameter and only the value as data, hence the separate reading
        // below.
        if (written > 0 && canon) values = SetValues(Steps(buffer.data(), static_cast<size_t>(written)), c.code);
        if (written > 0 && !canon) {
            for (const Step &step : Steps(buffer.data(), static_cast<size_t>(written)))
                if (step.op == 0x1016 && !step.params.empty() && step.params[0] == c.code)
                    values.push_back(step.data.size() == 2 ? bytes_to_uint16(step.data.data())
                                                           : bytes_to_uint32(step.data.data()));
        }
        EXPECT_EQ(values, c.values) << std::hex << c.code << " centre " << c.centre << std::dec << " mode "
                                    << int(c.mode);
        // The largest count depends on centre, step and mode but not on the case's count, so it is
        // also checked where the series itself can't be built.
        EXPECT_EQ(PtpGenericInterface_GetMaxNumberOfHdrSteps(c.code, c.centre, c.step, c.mode), c.most)
            << std::hex << c.code << " centre " << c.centre << std::dec << " mode " << int(c.mode);
    }
}

INSTANTIATE_TEST_SUITE_P(Makers, SeriesSkips, ::testing::Values("canon", "nikon"));

TEST_F(Builders, ShortListsAndSeriesThatWriteNothingFail) {
    Body("canon", {}, {0x9128, 0x9129});
    Record(kIso, PTP_TYPE_UINT16, 0x50, {0x48, 0x50, 0x58, 0x60});
    Bytes buffer(1024);
    // All calls share one buffer, and only the stated capacity changes. The vector is larger than
    // most capacities, so a write beyond the limit can be seen.
    auto pack = [&](uint32_t code, uint32_t centre, int step, int count, uint8_t mode, uint32_t capacity) {
        return PtpGenericInterface_PackHdrShots(code, centre, step, count, buffer.data(), capacity, mode);
    };
    // Mode 2 may end early: index 1, then 3, while 5 lies past the four entries, so two of the
    // three shots are written.
    const int two = pack(kIso, 0x50, 2, 3, 2, 1024);  // indices 1 and 3, then off the list
    EXPECT_EQ(SetValues(Steps(buffer.data(), static_cast<size_t>(two)), kIso), (std::vector<uint32_t>{0x50, 0x60}));
    EXPECT_EQ(pack(kIso, 0x50, 1, 0, 0, 1024), 0);    // count 0
    EXPECT_EQ(pack(kIso, 0x49, 1, 3, 0, 1024), 0);    // centre not listed
    EXPECT_EQ(pack(0xD101, 0x50, 1, 3, 0, 1024), 0);  // no record
    // Mode 0 starts count/2 steps below the centre: 1 - 2 * 1 = -1. Here the start lies off the
    // list and the whole series fails instead of being cut short.
    EXPECT_EQ(pack(kIso, 0x50, 2, 3, 0, 1024), 0);    // first index -1 lies outside
    EXPECT_EQ(pack(kIso, 0x50, 1, 1, 2, 11), 0);      // below 12 bytes
    // Room for one entry and a half: the step that does not fit fails the
    // series, and nothing lands behind the capacity.
    std::fill(buffer.begin(), buffer.end(), 0xEE);
    // One entry takes 41 + 17 + 9 = 67 bytes. The 30 bytes left can't hold the next 41-byte
    // setting, so the result is 0 even though the first entry had room.
    EXPECT_EQ(pack(kIso, 0x50, 1, 2, 2, 67 + 30), 0);
    for (size_t i = 67 + 30; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0xEE) << i;
    EXPECT_EQ(pack(kIso, 0x50, 1, 2, 2, 2 * 67), 2 * 67);  // exactly enough
}

TEST_F(Builders, OtherMakersGetNoPrograms) {
    Body("generic");  // neither Canon nor Nikon
    Record(kIso, PTP_TYPE_UINT16, 0x50, {0x48, 0x50, 0x58, 0x60});
    Bytes buffer(1024);
    EXPECT_EQ(PtpGenericInterface_PackHdrShots(kIso, 0x50, 1, 1, buffer.data(), 1024, 2), 0);
    EXPECT_EQ(PtpGenericInterface_PackImageCaptureInDelay(buffer.data(), 1024, 0, 0, 0, 0, 0, 0, 0), 0);
    // Starts as a valid address to show that a refused bulb request leaves the caller's pointer as
    // it was.
    uint8_t *untouched = buffer.data();
    EXPECT_EQ(PtpGenericInterface_PackBulbCapture(0, 1000, &untouched), 0);
    EXPECT_EQ(untouched, buffer.data());
}

TEST_F(Builders, MaxNumberOfHdrSteps) {
    Body("canon", {}, {0x9128, 0x9129});
    // Ten values from 0x48 to 0x51, with the centre 0x4A at index 2: two lie below it and seven
    // above.
    std::vector<uint32_t> ten;
    for (uint32_t i = 0; i < 10; ++i) ten.push_back(0x48 + i);
    Record(kIso, PTP_TYPE_UINT16, 0x4A, ten);
    Record(kShutterSpeed, PTP_TYPE_UINT16, 0x4A, ten);
    Record(0xD101, PTP_TYPE_UINT16, 0x30, {});
    // For ISO with step 1, mode 0 is bound by the shorter side, 2 * 2 + 1 = 5; mode 1 has indices
    // 2, 1, 0; mode 2 has 2 to 9, so 8. Step 2 in mode 2 reaches 2, 4, 6, 8. The shutter swaps
    // modes 1 and 2, and the unknown mode 7 allows only the centre.
    const struct {
        uint32_t code, centre;
        int step;
        uint8_t mode;
        int count;
    } cases[] = {
        {kIso, 0x4A, 1, 0, 5}, {kIso, 0x4A, 1, 1, 3}, {kIso, 0x4A, 1, 2, 8}, {kIso, 0x4A, 2, 2, 4},
        {kIso, 0x4A, 1, 7, 1}, {kShutterSpeed, 0x4A, 1, 1, 8}, {kShutterSpeed, 0x4A, 1, 2, 3},
        {kIso, 0x4A, 0, 0, 0},    // a step of 0 has no bound
        {kIso, 0x60, 1, 0, 0},    // centre not listed
        {0xD101, 0x30, 1, 0, 0},  // no allowed values
        {0xD104, 0, 1, 0, 0},     // no record
    };
    for (const auto &c : cases)
        EXPECT_EQ(PtpGenericInterface_GetMaxNumberOfHdrSteps(c.code, c.centre, c.step, c.mode), c.count)
            << std::hex << c.code << std::dec << " step " << c.step << " mode " << int(c.mode);
    // Every count it reports can be filled.
    Bytes buffer(8192);
    // Ties the two functions together: a reported maximum must give exactly that many settings,
    // with none cut off at the end of the list.
    for (uint8_t mode : {0, 1, 2}) {
        const int count = PtpGenericInterface_GetMaxNumberOfHdrSteps(kIso, 0x4A, 1, mode);
        const int bytes = PtpGenericInterface_PackHdrShots(kIso, 0x4A, 1, count, buffer.data(), 8192, mode);
        EXPECT_EQ(SetValues(Steps(buffer.data(), static_cast<size_t>(bytes)), kIso).size(), size_t(count));
    }
}

TEST_F(Builders, ShotsFollowTheFocusModeOnBodiesWithTheShutterButton) {
    // Adds both button operations to DeviceInfo. They alone do not change the shot; the focus
    // setting below does.
    Body("canon", {0x9128, 0x9129});
    uint8_t buffer[128];
    int bytes = PtpGenericInterface_PackImageCaptureInDelay(buffer, sizeof buffer, 0, 0, 0, 0, 0, 0, 0);
    std::vector<Step> steps = Steps(buffer, static_cast<size_t>(bytes));
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(steps[0].op, 0x910F);
    // With this setting one shot becomes a press and a release, two steps in place of one, so a
    // caller can't assume a fixed size per shot.
    Generic_SetFocusParam(1);
    bytes = PtpGenericInterface_PackImageCaptureInDelay(buffer, sizeof buffer, 0, 0, 0, 0, 0, 0, 0);
    steps = Steps(buffer, static_cast<size_t>(bytes));
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_EQ(steps[0].op, 0x9128);
    EXPECT_EQ(steps[0].params, (std::vector<uint32_t>{3, 1}));
    EXPECT_EQ(steps[1].op, 0x9129);
    EXPECT_EQ(steps[1].params, (std::vector<uint32_t>{3}));
}

TEST_F(Builders, WithoutTheShutterButtonEveryShotIsTheOneShotCapture) {
    Body("canon", {}, {0x9128, 0x9129});
    // The same focus setting as in the test above, but without the two operations it must not
    // change the shot.
    Generic_SetFocusParam(1);
    uint8_t buffer[128];
    int bytes = PtpGenericInterface_PackImageCaptureInDelay(buffer, sizeof buffer, 0, 0, 0, 0, 0, 0, 0);
    EXPECT_EQ(Steps(buffer, static_cast<size_t>(bytes)).size(), 1u);
}

TEST_F(Builders, IntervalShotsWithFeedbackAndTheColourSpaceTouch) {
    Body("canon", {}, {0x9128, 0x9129});
    Record(kColorSpace, PTP_TYPE_UINT16, 2, {1, 2});
    // Three shots, no initial pause, 10 s apart, with feedback switched on by the last argument.
    Block message(PtpGenericInterface_PackRepeatImageCapture(3, 0, 10, 0, 0, 0, 0, 0, 0, 0, 1));
    ASSERT_NE(message, nullptr);
    const uint32_t total = bytes_to_uint32(message.get());
    std::vector<Step> steps = CheckedProgram(message.get(), total, 40);
    // Three shots with feedback make 6 steps, and the two gaps add a sleep and a colour space
    // setting each: 6 + 4 = 10. No gap follows the last shot.
    ASSERT_EQ(steps.size(), 10u);
    for (int shot = 0; shot < 3; ++shot) {
        const Step *s = &steps[shot * 4];
        EXPECT_EQ(s[0].op, 0x910F);
        EXPECT_EQ(s[1].feedback, (Bytes{11, 0, 0, 0, 40, uint8_t(shot + 1), 3, 10, 0, 0, 0}));
        // The last shot has only two steps, at indices 8 and 9; s[2] would lie past the end of the
        // vector.
        if (shot == 2) break;
        EXPECT_EQ(s[2].kind, 14);
        EXPECT_EQ(s[2].seconds, 10.0f);
        EXPECT_EQ(s[3].op, 0x9110);
        EXPECT_EQ(s[3].data, (Bytes{12, 0, 0, 0, 0x0F, 0xD1, 0, 0, 2, 0, 0, 0}));
    }
    // The colour space is the value read when the program was built.
    EXPECT_EQ(Received(0x9110), 0);
}

TEST_F(Builders, OneShotZeroShotsAndAnInitialPause) {
    Body("canon", {}, {0x9128, 0x9129});
    Record(kColorSpace, PTP_TYPE_UINT16, 1, {1, 2});
    Block one(PtpGenericInterface_PackRepeatImageCapture(1, 0, 30, 0, 0, 0, 0, 0, 0, 0, 1));
    ASSERT_NE(one, nullptr);
    std::vector<Step> steps = CheckedProgram(one.get(), bytes_to_uint32(one.get()), 40);
    ASSERT_EQ(steps.size(), 2u);  // no interval sleep, no Color Space step
    EXPECT_EQ(steps[0].op, 0x910F);
    EXPECT_EQ(steps[1].kind, 7);

    // Zero shots still give a usable program: the 16 header bytes and no steps.
    Block none(PtpGenericInterface_PackRepeatImageCapture(0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 1));
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(bytes_to_uint32(none.get()), 16u);
    EXPECT_TRUE(CheckedProgram(none.get(), 16, 40).empty());

    // The initial pause is a sleep step of its own, so it is there even without shots, and the 5 s
    // interval adds nothing.
    Block paused(PtpGenericInterface_PackRepeatImageCapture(0, 4, 5, 0, 0, 0, 0, 0, 0, 0, 0));
    ASSERT_NE(paused, nullptr);
    steps = CheckedProgram(paused.get(), bytes_to_uint32(paused.get()), 40);
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(steps[0].seconds, 4.0f);
}

TEST_F(Builders, RepeatedSeriesAndBulbShots) {
    Body("canon", {}, {0x9128, 0x9129});
    IsoList();
    // Two rounds of a three-shot series centred on 0x52, 3 s apart; mode 0 with step 1 gives 0x51,
    // 0x52, 0x53 in each round.
    Block series(PtpGenericInterface_PackRepeatImageCapture(2, 0, 3, 0, 1, kIso, 0x48 + 10, 1, 3, 0, 0));
    ASSERT_NE(series, nullptr);
    std::vector<Step> steps = CheckedProgram(series.get(), bytes_to_uint32(series.get()), 40);
    EXPECT_EQ(SetValues(steps, kIso), (std::vector<uint32_t>{0x51, 0x52, 0x53, 0x51, 0x52, 0x53}));

    Block bulbs(PtpGenericInterface_PackRepeatImageCapture(2, 0, 3, 1500, 0, 0, 0, 0, 0, 0, 0));
    ASSERT_NE(bulbs, nullptr);
    steps = CheckedProgram(bulbs.get(), bytes_to_uint32(bulbs.get()), 40);
    // Each bulb shot is open, sleep, close, and one interval sleep lies between the two: 3 + 1 + 3
    // = 7. The 1500 ms become a sleep of 1.5 s.
    ASSERT_EQ(steps.size(), 7u);
    EXPECT_EQ(steps[0].op, 0x9125);
    EXPECT_EQ(steps[1].seconds, 1.5f);
    EXPECT_EQ(steps[2].op, 0x9126);
    EXPECT_EQ(steps[3].seconds, 3.0f);
    EXPECT_EQ(steps[4].op, 0x9125);

    // A series that can't be written fails the whole program, and so do
    // sizes beyond what a program can hold.
    EXPECT_EQ(PtpGenericInterface_PackRepeatImageCapture(2, 0, 3, 0, 1, kIso, 0x47, 1, 3, 0, 0), nullptr);
    // The product of repeats and series shots does not fit in 32 bits, so a size that wrapped
    // round could look small. The builder has to refuse it before writing.
    EXPECT_EQ(PtpGenericInterface_PackRepeatImageCapture(0x7FFFFFFF, 0, 3, 0, 1, kIso, 0x51, 1, 0x7FFFFFFF, 0, 0),
              nullptr);
    // No series here: 16,777,216 single shots of 17 bytes each already come to about 285 MB.
    EXPECT_EQ(PtpGenericInterface_PackRepeatImageCapture(0x1000000, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0), nullptr);
}

TEST_F(Builders, BulbProgramsOfType36) {
    Body("canon", {}, {0x9128, 0x9129});
    uint8_t *raw = nullptr;
    const int total = PtpGenericInterface_PackBulbCapture(3, 2500, &raw);
    // Takes ownership before the first ASSERT, which would otherwise leave the test without
    // freeing the block.
    Block bulb(raw);
    // Header 16, open 17, sleep 9, close 17: 59 bytes. The delay of 3 goes into the header's delay
    // field and adds no step.
    ASSERT_EQ(total, 16 + 17 + 9 + 17);
    std::vector<Step> steps = CheckedProgram(raw, static_cast<uint32_t>(total), 36, 3);
    ASSERT_EQ(steps.size(), 3u);
    EXPECT_EQ(steps[0].op, 0x9125);
    EXPECT_EQ(steps[1].seconds, 2.5f);
    EXPECT_EQ(steps[2].op, 0x9126);

    // The step writer alone, into too little room: nothing.
    uint8_t small[40];
    // The three bulb steps need 17 + 9 + 17 = 43 bytes, three more than the buffer has.
    EXPECT_EQ(PtpEosInterface_PackBulbCommand(small, sizeof small, 1000), 0);
    EXPECT_EQ(PtpEosInterface_PackBulbCommand(small, 0, 1000), 0);
}

TEST_F(Builders, BulbWithTheShutterButtonPressesAndReleasesIt) {
    Body("canon", {0x9128, 0x9129});
    Generic_SetFocusParam(1);
    uint8_t *raw = nullptr;
    const int pressed = PtpGenericInterface_PackBulbCapture(0, 2500, &raw);
    Block bulb(raw);
    std::vector<Step> steps = CheckedProgram(raw, static_cast<uint32_t>(pressed), 36);
    ASSERT_EQ(steps.size(), 3u);
    EXPECT_EQ(steps[0].op, 0x9128);
    EXPECT_EQ(steps[0].params, (std::vector<uint32_t>{3, 1}));
    EXPECT_EQ(steps[2].op, 0x9129);
    // The release that ends a bulb exposure carries two parameters, while the one after a normal
    // shot carries only the 3.
    EXPECT_EQ(steps[2].params, (std::vector<uint32_t>{3, 1}));
}

TEST_F(Builders, StepPropertyProgramsTurnBracketingOffFirst) {
    Body("canon", {}, {0x9128, 0x9129});
    IsoList();
    // Bracketing is active at first (current value 3), which gives the builder something to turn
    // off.
    Record(0xD1D9, PTP_TYPE_UINT16, 3, {0, 3, 5});
    uint8_t *raw = nullptr;
    const int total = PtpGenericInterface_PackStepPropertyWithShots(kIso, 0x48 + 3, 1, 3, 2, &raw, 0);
    Block program(raw);
    ASSERT_GT(total, 0);
    EXPECT_LE(total, 3 * 256 + 40);
    // The setting goes to the camera while the program is being built, not as a step in it, so
    // this builder needs a live link.
    EXPECT_EQ(Received(0x9110), 1);  // bracketing off on the camera
    std::vector<Step> steps = CheckedProgram(raw, static_cast<uint32_t>(total), 48);
    ASSERT_FALSE(steps.empty());
    // The initial delay of 2 s is the first step here, while the header's delay field stays 0,
    // which CheckedProgram expects by default.
    EXPECT_EQ(steps[0].seconds, 2.0f);
    EXPECT_EQ(SetValues(steps, kIso), (std::vector<uint32_t>{0x4A, 0x4B, 0x4C}));

    // Any address that is not null will do, and it is never dereferenced; the earlier block is
    // still owned by program. A failed call must set the pointer to null, unlike the refused bulb
    // request on another maker.
    raw = reinterpret_cast<uint8_t *>(&raw);
    EXPECT_EQ(PtpGenericInterface_PackStepPropertyWithShots(kIso, 0x48, 1, 0, 0, &raw, 0), 0);
    EXPECT_EQ(raw, nullptr);
}

TEST_F(Builders, NikonSeriesWriteValuesAtTheirWidth) {
    Body("nikon");
    Record(0x500F, PTP_TYPE_UINT16, 400, {100, 200, 400, 800});
    Record(0x5007, PTP_TYPE_UINT16, 560, {400, 560, 800});
    Record(0xD0C1, PTP_TYPE_UINT8, 1, {0, 1, 2});
    // Kept so that its type can be changed to text further down, after the allowed values are in
    // place.
    PtpProperty *text = Record(0x5003, PTP_TYPE_UINT16, 0, {0, 1});
    Bytes buffer(2048);
    int bytes = PtpGenericInterface_PackHdrShots(0x500F, 400, 1, 3, buffer.data(), 2048, 0);
    std::vector<Step> steps = Steps(buffer.data(), static_cast<size_t>(bytes));
    // Each of the three entries is a setting, a shot and a pause.
    ASSERT_EQ(steps.size(), 9u);
    const uint16_t expected[] = {200, 400, 800};
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(steps[3 * k].op, 0x1016);
        EXPECT_EQ(steps[3 * k].params, (std::vector<uint32_t>{0x500F}));
        // A 16-bit property takes two data bytes, low byte first: 400 = 0x0190 gives 0x90, 0x01.
        EXPECT_EQ(steps[3 * k].data, (Bytes{uint8_t(expected[k]), uint8_t(expected[k] >> 8)}));
        EXPECT_NE(steps[3 * k + 1].op, 0);  // the Nikon driver's shot
        EXPECT_TRUE(steps[3 * k + 1].data.empty());
        EXPECT_EQ(steps[3 * k + 2].seconds, 0.5f);
    }
    // Aperture runs from the small numbers down: mode 2 goes 560, 400.
    bytes = PtpGenericInterface_PackHdrShots(0x5007, 560, 1, 3, buffer.data(), 2048, 2);
    steps = Steps(buffer.data(), static_cast<size_t>(bytes));
    // The third shot would need a value below 400, which the list does not have, so two entries of
    // three steps remain.
    ASSERT_EQ(steps.size(), 6u);
    EXPECT_EQ(steps[3].data, (Bytes{0x90, 0x01}));
    bytes = PtpGenericInterface_PackHdrShots(0xD0C1, 1, 1, 1, buffer.data(), 2048, 2);
    steps = Steps(buffer.data(), static_cast<size_t>(bytes));
    ASSERT_EQ(steps.size(), 3u);
    // An 8-bit property takes a single data byte.
    EXPECT_EQ(steps[0].data, (Bytes{1}));
    Generic_SetPropertyType(text, PTP_TYPE_STR);  // a text property cannot be stepped
    EXPECT_EQ(PtpGenericInterface_PackHdrShots(0x5003, 0, 1, 1, buffer.data(), 2048, 2), 0);

    // The bulb program comes from the Nikon driver (duration in seconds).
    uint8_t *raw = nullptr;
    // The same call takes 2 here and 2500 on Canon, as the unit depends on the maker. The delay of
    // 1 again goes into the header.
    const int total = PtpGenericInterface_PackBulbCapture(1, 2, &raw);
    Block bulb(raw);
    ASSERT_GT(total, 0);
    steps = CheckedProgram(raw, static_cast<uint32_t>(total), 36, 1);
    bool slept = false;
    // Only a 2 s sleep somewhere in the program is required, so the number and order of the other
    // steps stay open.
    for (const Step &s : steps) slept = slept || (s.kind == 14 && s.seconds == 2.0f);
    EXPECT_TRUE(slept);
}

}  // namespace
