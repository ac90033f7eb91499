// quorvex-cli against quorvex-sim on both makers: values shown and set by
// the texts a person reads, and a capture that waits for a body still busy
// after a capture program.

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "CliFixture.h"

namespace {

using qtest_cli::Cli;

// One row per emulated body. The tests take from it the expectations that differ between makers,
// so a new row must fill in every field.
struct Body {
    // Has three uses: Body() returns it, its "nikon" prefix picks the raw value's expected result,
    // and BodyName turns it into the test's suffix.
    const char *name;
    const char *iso;           // hex code
    const char *compensation;  // hex code
    // Matched with its column spacing, so a change to the props layout has to be repeated here.
    const char *battery;       // its props line's start and text
    bool textProperties;       // it has empty text properties (EOS Artist)
};

const Body kBodies[] = {
    {"canon", "0xD103", "0xD104", "0xD111 Battery Power                read-only  100%", true},
    {"canon-650d", "0xD103", "0xD104", "0xD111 Battery Power                read-only  100%", true},
    {"nikon", "0x500F", "0x5010", "0x5001 Battery Power                read-only  80%", false},
    {"nikon-d7100", "0x500F", "0x5010", "0x5001 Battery Power                read-only  80%", false},
    {"nikon-d3x", "0x500F", "0x5010", "0x5001 Battery Power                read-only  80%", false},
};

// GoogleTest finds this by argument-dependent lookup; without it a failing test would show the
// parameter as raw bytes.
void PrintTo(const Body &body, std::ostream *out) { *out << body.name; }

class CliValues : public Cli, public ::testing::WithParamInterface<Body> {
protected:
    size_t PhotoSize() const override { return 64 * 1024; }
    // Inside this class and its tests the plain name Body means this method, which hides the
    // struct.
    const char *Body() const override { return GetParam().name; }
};

TEST_P(CliValues, PropsShowsATextForEveryValue) {
    std::string output;
    ASSERT_EQ(Run({"props"}, &output), 0) << output;
    // The added newline makes the text end its line, so "80%" followed by anything more would
    // fail.
    EXPECT_NE(output.find(std::string(GetParam().battery) + "\n"), std::string::npos) << output;
    EXPECT_NE(output.find("-1/3, 0, +1/3"), std::string::npos) << "exposure compensation in stops\n" << output;
    // 4294967295 is 2^32 - 1, which is how a 32-bit -1 looks when printed as unsigned.
    EXPECT_EQ(output.find("4294967295"), std::string::npos) << output;
    EXPECT_EQ(output.find("None"), std::string::npos) << output;
    if (GetParam().textProperties) {
        // An empty text shows as "", and the body lets hosts write its
        // artist but not its lens name.
        EXPECT_NE(output.find("0xD1D0 Artist                                  \"\"\n"), std::string::npos) << output;
        // Only the read-only column is checked; the value after it is left open.
        EXPECT_NE(output.find("0xD1D8 Lens Name                    read-only  "), std::string::npos) << output;
    }
}

TEST_P(CliValues, SetTakesTheTextOrItsNumberAndRawValuesOnlyWithRaw) {
    std::string output;
    struct Case {
        std::vector<std::string> args;
        int status;
        // Texts that begin with " set to" leave out the property code, so one row fits both
        // makers.
        std::string expected;  // in the output
    } cases[] = {
        {{"set", "ISO", "800"}, 0, std::string(GetParam().iso) + " set to ISO 800"},
        {{"set", "iso", "ISO 1600"}, 0, std::string(GetParam().iso) + " set to ISO 1600"},
        {{"set", "Aperture", "5.6"}, 0, " set to f5.6"},
        {{"set", "Exposure Compensation", "-1/3"}, 0, std::string(GetParam().compensation) + " set to -1/3"},
        {{"set", "Exposure Compensation", "+1 2/3"}, 0, " set to +1 2/3"},
        {{"set", "Exposure Compensation", "-333"}, 1, "allowed: -5, -4 2/3"},
        {{"set", "ISO", "12345"}, 1, "allowed: "},
        {{"set", "ISO", "ISO 800", "--raw"}, 0, " set to ISO 800"},
    };
    // The checks are EXPECTs, so one failing row doesn't hide the rest. Every row needs a third
    // argument, since args[2] labels its failures.
    for (const Case &c : cases) {
        EXPECT_EQ(Run(c.args, &output), c.status) << c.args[2] << "\n" << output;
        EXPECT_NE(output.find(c.expected), std::string::npos) << c.args[2] << "\n" << output;
    }
    // A signed raw value: a Nikon body's compensation in thousandths.
    const bool nikon = std::string(GetParam().name).rfind("nikon", 0) == 0;
    // The table above has -333 refused as a text. With --raw a Nikon body takes it as -333/1000,
    // shown as -1/3, while a Canon body still ends with status 1.
    EXPECT_EQ(Run({"set", "Exposure Compensation", "-333", "--raw"}, &output), nikon ? 0 : 1) << output;
    if (nikon) {
        EXPECT_NE(output.find("0x5010 set to -1/3"), std::string::npos) << output;
    }
    // Status 2 sets this option mix apart from a refused value, which gives 1.
    EXPECT_EQ(Run({"set", "ISO", "800", "--json", "--raw", "--download", "x"}, &output), 2) << output;
}

TEST_P(CliValues, ACaptureRightAfterAnIntervalTakesItsPicture) {
    std::string output;
    // With --every 0 no pause is asked for between shots, so the capture that follows can meet a
    // busy body.
    ASSERT_EQ(Run({"interval", "--shots", "2", "--every", "0"}, &output), 0) << output;
    ASSERT_EQ(Run({"capture"}, &output), 0) << output;
    // The numbers must run on, 4 then 5, so a picture that was missed or reported twice shows up.
    // The newline keeps 4 from matching 40.
    EXPECT_NE(output.find("captured object 4\n"), std::string::npos) << output;
    ASSERT_EQ(Run({"capture"}, &output), 0) << output;
    EXPECT_NE(output.find("captured object 5\n"), std::string::npos) << output;
}

// GoogleTest rejects a dash in a parameter name, so "nikon-d3x" becomes "nikon_d3x". The results
// must stay unique across the rows.
std::string BodyName(const ::testing::TestParamInfo<Body> &info) {
    std::string name = info.param.name;
    for (char &c : name)
        if (c == '-') c = '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Bodies, CliValues, ::testing::ValuesIn(kBodies), BodyName);

}  // namespace
