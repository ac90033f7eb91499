// quorvex-cli's shooting commands against quorvex-sim with every emulated
// body: properties, captures, capture programs run by the bridge (interval,
// exposure series, bulb), focus stacks, events and a download far larger
// than one relay piece.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "CliFixture.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using qtest_cli::Cli;

// Runs the command-line client as a user would and checks both ends: its text and exit status, and
// what the simulated bridge and camera saw. The fixture's SetUp gives each test its own bridge and
// a card with one photo, so the first capture is object 2 and object totals are the shots plus
// one. The CliBody suites repeat their tests for each row of kBodies, where a lensDrive of 0 or a
// false bulb selects the branch that expects a refusal. The CliPrograms tests use the fixture's
// default body and cover cancelling, failure, progress output and argument checks.
struct Body {
    const char *name;
    const char *model;
    uint16_t isoCode;
    const char *iso400;      // the camera's own value of ISO 400 (for "dial")
    uint16_t setProperty;    // the operation an exposure-series step sets the property with
    uint16_t lensDrive;      // 0: the body takes no focus stacks over USB
    bool bulb;               // it takes bulb exposures over USB
};

// A new row joins both parameterised suites by itself. ISO 400 is a coded byte on the Canon rows
// and the plain number on the Nikon rows. Two rows may share a model text, as canon and
// canon-basic do, so tests are told apart by the profile name.
const Body kBodies[] = {
    {"canon", "Canon EOS 5D Mark III", 0xD103, "0x58", 0x9110, 0x9155, true},
    {"canon-5d2", "Canon EOS 5D Mark II", 0xD103, "0x58", 0x9110, 0x9155, true},
    {"canon-650d", "Canon EOS 650D", 0xD103, "0x58", 0x9110, 0x9155, true},
    {"canon-450d", "Canon EOS 450D", 0xD103, "0x58", 0x9110, 0x9155, true},  // bulb with 0x9125/0x9126
    {"canon-basic", "Canon EOS 5D Mark III", 0xD103, "0x58", 0x9110, 0x9155, true},
    {"nikon", "D800", 0x500F, "400", 0x1016, 0x9204, true},
    {"nikon-d7100", "D7100", 0x500F, "400", 0x1016, 0x9204, true},
    {"nikon-d700", "D700", 0x500F, "400", 0x1016, 0x9204, true},
    {"nikon-d3x", "D3X", 0x500F, "400", 0x1016, 0x9204, true},  // one-parameter vendor capture
    {"nikon-d200", "D200", 0x500F, "400", 0x1016, 0, false},     // no live view, no vendor capture
    {"nikon-d600", "D600", 0x500F, "400", 0x1016, 0x9204, true},  // frame header at offset 8, zoom ratio 6
    {"nikon-d4", "D4", 0x500F, "400", 0x1016, 0x9204, true},
    {"nikon-d5000", "D5000", 0x500F, "400", 0x1016, 0, true},  // no focus stacks
    {"nikon-d90", "D90", 0x500F, "400", 0x1016, 0x9204, true},      // lens drive in autofocus mode only
};

// GoogleTest finds this overload by its name and signature. Without it a failing test would show
// the parameter as raw bytes.
void PrintTo(const Body &body, std::ostream *out) { *out << body.name; }

// The longest result, such as 0x500F, takes six characters and the ending null, so eight bytes are
// enough. The results are searched for in the client's output, so the upper-case digits and the
// zero padding have to match what it prints.
std::string Hex(uint16_t code) {
    char text[8];
    snprintf(text, sizeof text, "0x%04X", code);
    return text;
}

// The handles of the "captured object N" lines, in order.
std::vector<unsigned long> Captured(const std::string &output) {
    // Repeated handles are kept, so comparing the whole vector also catches a picture reported
    // twice. The number ends at the first character that is not a digit: "captured object 2" and
    // then "captured object 3" give {2, 3}.
    std::vector<unsigned long> handles;
    const std::string marker = "captured object ";
    for (size_t at = output.find(marker); at != std::string::npos; at = output.find(marker, at + 1))
        handles.push_back(strtoul(output.c_str() + at + marker.size(), nullptr, 10));
    return handles;
}

// True when the lines appear in this order (each as a whole line).
bool InOrder(const std::string &output, const std::vector<std::string> &lines) {
    // Other lines may stand between the expected ones: "shot 1 of 3", "captured object 2", "shot 2
    // of 3" satisfies a list of the two shot lines.
    size_t from = 0;
    for (const std::string &line : lines) {
        const size_t at = output.find(line + "\n", from);
        // The newline added to the search text fixes the end of the line, and this test fixes its
        // start, so "shot 1 of 3" does not count when it is only the tail of a longer line.
        if (at == std::string::npos || (at != 0 && output[at - 1] != '\n')) return false;
        // The search goes on behind the match, so a line listed twice has to appear twice.
        from = at + line.size();
    }
    return true;
}

// The steady clock is not moved by changes to the system time, which matters for the lower and
// upper limits the tests put on it.
double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Cli brings the GoogleTest fixture and WithParamInterface only the parameter, so there is a
// single Test base. The overrides take effect because Cli calls them from SetUp; calls from its
// constructor would reach the base versions.
class CliBody : public Cli, public ::testing::WithParamInterface<Body> {
protected:
    size_t PhotoSize() const override { return 1024 * 1024; }
    const char *Body() const override { return GetParam().name; }

    // The number the client's "ls" ends with.
    int Objects() {
        // A failed command gives -1, which no expected total equals, so callers need no separate
        // status check.
        std::string output;
        if (Run({"ls"}, &output) != 0) return -1;
        // Starting two characters before the end skips the final newline, so the search finds the
        // one in front of the last line. For output ending in "\n4 objects\n", atoi then reads 4
        // and stops at the space. When there is just one line, nothing is found and reading starts
        // at 0.
        const size_t at = output.rfind('\n', output.size() - 2);
        return atoi(output.c_str() + (at == std::string::npos ? 0 : at + 1));
    }

    // The ISO record of "props --json".
    std::string IsoRecord() {
        std::string output;
        EXPECT_EQ(Run({"props", "--json"}, &output), 0) << output;
        EXPECT_EQ(output.front(), '[') << output;
        const size_t at = output.find("{\"code\": \"" + Hex(GetParam().isoCode) + "\", \"name\": \"ISO\"");
        // Without an ISO record the whole output is returned, so the caller's failing check prints
        // what the client really wrote.
        if (at == std::string::npos) return output;
        // The end is the first closing brace after "allowed", so a brace earlier in the record
        // does not cut it short.
        return output.substr(at, output.find('}', output.find("\"allowed\"", at)) - at);
    }

    // Commands run earlier in a test may have used the same operation, so callers compare with a
    // count taken beforehand instead of expecting an absolute number.
    int Count(uint16_t operation) { return qtest::OperationCount(*mSim, operation); }
};

TEST_P(CliBody, SetsIsoByItsTextAndReadsItBack) {
    std::string output;
    ASSERT_EQ(Run({"info"}, &output), 0) << output;
    EXPECT_NE(output.find(std::string("Model: ") + GetParam().model + "\n"), std::string::npos) << output;
    ASSERT_EQ(Run({"props"}, &output), 0) << output;
    EXPECT_NE(output.find(Hex(GetParam().isoCode) + " ISO"), std::string::npos) << output;

    // The lower-case name works although the property is listed as "ISO", so the client ignores
    // case here. Each Run is a new process, so the value read back below cannot come from the
    // memory of the client that set it.
    ASSERT_EQ(Run({"set", "iso", "ISO 400"}, &output), 0) << output;
    EXPECT_NE(output.find(Hex(GetParam().isoCode) + " set to ISO 400"), std::string::npos) << output;
    const std::string record = IsoRecord();
    EXPECT_NE(record.find("\"text\": \"ISO 400\""), std::string::npos) << record;
    EXPECT_NE(record.find("\"settable\": true"), std::string::npos) << record;

    // Exit status 1, not the 2 of a malformed command line: the request is well formed, but the
    // camera does not offer the value.
    EXPECT_EQ(Run({"set", "iso", "ISO 12345"}, &output), 1) << "not one of the allowed values";
}

TEST_P(CliBody, CapturesAndDownloadsThePicture) {
    std::string output;
    ASSERT_EQ(Run({"capture", "--download", mWork.path()}, &output), 0) << output;
    ASSERT_EQ(Captured(output), (std::vector<unsigned long>{2})) << output;
    // "N bytes written to DIR/NAME": the file is there with those bytes,
    // and the card lists the object with that size.
    const std::string marker = " bytes written to " + mWork.path() + "/";
    const size_t at = output.find(marker);
    ASSERT_NE(at, std::string::npos) << output;
    // If the message is on the first line, rfind returns npos, and adding 1 wraps it to 0, the
    // start of the output.
    const size_t lineStart = output.rfind('\n', at) + 1;
    const unsigned long size = strtoul(output.c_str() + lineStart, nullptr, 10);
    const std::string name = output.substr(at + marker.size(), output.find('\n', at) - at - marker.size());
    const std::string picture = qtest::ReadFile(mWork.file(name));
    EXPECT_GT(size, 0ul);
    EXPECT_EQ(picture.size(), size) << name;
    ASSERT_EQ(Run({"ls"}, &output), 0) << output;
    // The two spaces mark the end of the number, so a size of 1234 is not found inside 12345.
    EXPECT_NE(output.find(std::to_string(size) + "  "), std::string::npos) << output;
    EXPECT_NE(output.find(name), std::string::npos) << output;
    ASSERT_EQ(Run({"get", "2", mRoot.file("again")}, &output), 0) << output;
    // Compared inside EXPECT_TRUE so that a mismatch does not print the binary contents of two
    // pictures.
    EXPECT_TRUE(qtest::ReadFile(mRoot.file("again")) == picture) << "the same bytes a second time";
}

TEST_P(CliBody, TakesAnIntervalOfThreeShots) {
    std::string output;
    const auto start = Clock::now();
    ASSERT_EQ(Run({"interval", "--shots", "3", "--every", "1"}, &output), 0) << output;
    // Pauses lie only between shots, so three shots one second apart take at least two seconds,
    // not three.
    EXPECT_GE(SecondsSince(start), 2.0) << "two intervals between three shots";
    EXPECT_TRUE(InOrder(output, {"3 shots 1 s apart", "shot 1 of 3", "shot 2 of 3", "shot 3 of 3"})) << output;
    EXPECT_EQ(Captured(output), (std::vector<unsigned long>{2, 3, 4})) << output;
    EXPECT_EQ(Objects(), 4);
}

TEST_P(CliBody, RunsAnExposureSeriesAroundTheCurrentIsoAndPutsItBack) {
    std::string output;
    ASSERT_EQ(Run({"set", "ISO", "ISO 400"}, &output), 0) << output;
    // Counted after the set command above, whose own write would otherwise be part of the
    // difference.
    const int writesBefore = Count(GetParam().setProperty);
    ASSERT_EQ(Run({"hdr", "--property", "ISO", "--count", "3", "--step", "1"}, &output), 0) << output;
    EXPECT_TRUE(InOrder(output, {"exposure series over ISO around ISO 400: 3 shots, 1 step apart", "shot 1 of 3",
                                 "shot 2 of 3", "shot 3 of 3", "captured object 2", "captured object 3",
                                 "captured object 4", "ISO back at ISO 400"}))
        << output;
    // One write per shot, and one that restores the centre (a Nikon body
    // also has its own bracketing switched off first).
    EXPECT_GE(Count(GetParam().setProperty) - writesBefore, 4);
    EXPECT_NE(IsoRecord().find("\"text\": \"ISO 400\""), std::string::npos);
    EXPECT_EQ(Objects(), 4);

    // More shots than the list holds around the centre: nothing is taken.
    EXPECT_EQ(Run({"hdr", "--property", "ISO", "--count", "999"}, &output), 1) << output;
    EXPECT_NE(output.find("at most "), std::string::npos) << output;
    EXPECT_EQ(Objects(), 4);
}

TEST_P(CliBody, TakesABulbExposureOnceTheCameraIsSetToBulb) {
    std::string output;
    // This first attempt fails on every body, but for different reasons: some take no bulb
    // exposures at all, the others are not yet set to bulb. The message tells the two apart.
    ASSERT_EQ(Run({"bulb", "1"}, &output), 1) << output;
    if (!GetParam().bulb) {
        EXPECT_NE(output.find("takes no bulb exposures over USB"), std::string::npos) << output;
        EXPECT_EQ(Objects(), 1);
        return;
    }
    EXPECT_NE(output.find("not set to bulb"), std::string::npos) << output;
    ASSERT_EQ(Run({"set", "Shutter Speed", "bulb"}, &output), 0) << output;
    // At bulb, plain shots would open exposures nothing closes.
    EXPECT_EQ(Run({"interval", "--shots", "1", "--every", "0"}, &output), 1) << output;
    EXPECT_NE(output.find("set to bulb"), std::string::npos) << output;
    EXPECT_EQ(Objects(), 1);
    // So is a plain capture: the library refuses it and sends nothing.
    auto releases = [&] {
        int sum = 0;
        // Release operations of both makers are added up, so one check serves each body. An
        // unchanged sum shows that the refusal came before any release reached the camera, which
        // the object count alone would not show.
        for (uint16_t op : {0x910F, 0x9128, 0x9207, 0x100E}) sum += Count(op);
        return sum;
    };
    const int before = releases();
    EXPECT_EQ(Run({"capture"}, &output), 1) << output;
    EXPECT_NE(output.find("set to bulb"), std::string::npos) << output;
    EXPECT_EQ(releases(), before);
    EXPECT_EQ(Objects(), 1);

    const auto start = Clock::now();
    ASSERT_EQ(Run({"bulb", "1"}, &output), 0) << output;
    // The clock starts before the client does, so its start-up is included; only a lower limit can
    // be checked here.
    EXPECT_GE(SecondsSince(start), 1.0);
    EXPECT_TRUE(InOrder(output, {"bulb exposure of 1 s", "captured object 2"})) << output;
    EXPECT_EQ(Objects(), 2);
}

TEST_P(CliBody, TakesAFocusStackWithTheLensDrivenBetweenShots) {
    std::string output;
    if (GetParam().lensDrive == 0) {
        EXPECT_EQ(Run({"focus-stack", "--count", "2", "--step", "1"}, &output), 1) << output;
        EXPECT_NE(output.find("cannot drive its lens"), std::string::npos) << output;
        EXPECT_EQ(Objects(), 1);
        return;
    }
    // A stack of n shots drives the lens n - 1 times: two shots, one drive. The negative step
    // shows that the sign is accepted and reaches the printed plan.
    const int drivesBefore = Count(GetParam().lensDrive);
    ASSERT_EQ(Run({"focus-stack", "--count", "2", "--step", "-3"}, &output), 0) << output;
    EXPECT_TRUE(InOrder(output, {"focus stack: 2 shots, the lens driven -3 between them", "shot 1 of 2",
                                 "shot 2 of 2", "captured object 2", "captured object 3"}))
        << output;
    EXPECT_EQ(Count(GetParam().lensDrive) - drivesBefore, 1) << "one lens drive between two shots";
    EXPECT_EQ(Objects(), 3);
}

TEST_P(CliBody, PrintsTheCamerasEventsAsTheyArriveUntilCtrlC) {
    auto events = Launch({"events"}, "events-output");
    ASSERT_TRUE(events->WaitForOutput("watching the camera's events (Ctrl-C ends)", 10s)) << events->output();
    // The change is made at the camera, not through a client, for example "dial 0xD103 0x58" or
    // "dial 0x500F 400". It has to wait for the "watching" line above, or it could happen before
    // the client takes events.
    ASSERT_TRUE(mSim->WriteInput("dial " + Hex(GetParam().isoCode) + " " + GetParam().iso400));
    EXPECT_TRUE(events->WaitForOutput("property " + Hex(GetParam().isoCode) + " ISO: ISO 400\n", 10s))
        << events->output();
    // The command line uses exec, so this process id is the client's own and not that of the
    // shell; the signal reaches the client directly. Ending the watch this way counts as success,
    // unlike cancelling an interval, which exits with 1.
    ASSERT_EQ(kill(events->pid(), SIGINT), 0);
    EXPECT_EQ(events->WaitForExit(10s), 0) << events->output();
}

// A raw file far larger than one relay piece, through the library on the
// host side: the bytes must match.
class CliBodyLargeObject : public CliBody {
protected:
    // Decimal megabytes, because the test looks for the literal "30000000 bytes written"; the two
    // must change together. Although it derives from CliBody, this fixture is a suite of its own
    // and does not repeat the tests of CliBody.
    size_t PhotoSize() const override { return 30u * 1000u * 1000u; }
};

TEST_P(CliBodyLargeObject, AThirtyMegabyteDownloadMatches) {
    std::string output;
    ASSERT_EQ(Run({"get", "1", mRoot.file("large.jpg")}, &output), 0) << output;
    EXPECT_NE(output.find("30000000 bytes written"), std::string::npos) << output;
    EXPECT_TRUE(qtest::ReadFile(mRoot.file("large.jpg")) == qtest::ReadFile(mCard.file("IMG_0001.JPG")));
}

// GoogleTest allows only letters, digits and underscores in these names, and they must be unique
// within a suite: canon-5d2 becomes canon_5d2.
std::string BodyName(const ::testing::TestParamInfo<Body> &info) {
    std::string name = info.param.name;
    for (char &c : name)
        if (c == '-') c = '_';
    return name;
}

// Each suite needs its own instantiation; the derived fixture does not take over the one for
// CliBody.
INSTANTIATE_TEST_SUITE_P(EveryBody, CliBody, ::testing::ValuesIn(kBodies), BodyName);
INSTANTIATE_TEST_SUITE_P(EveryBody, CliBodyLargeObject, ::testing::ValuesIn(kBodies), BodyName);

// The commands' behaviour that does not depend on the body, on the
// emulated 5D Mark III.
using CliPrograms = Cli;

TEST_F(CliPrograms, CtrlCCancelsARunningIntervalOnTheBridge) {
    // The long pause is what makes the timing check below meaningful: the client can only be gone
    // within 10 seconds if the cancel cuts the 20 seconds short.
    auto interval = Launch({"interval", "--shots", "3", "--every", "20"}, "interval-output");
    ASSERT_TRUE(interval->WaitForOutput("shot 1 of 3", 10s)) << interval->output();
    const auto start = Clock::now();
    ASSERT_EQ(kill(interval->pid(), SIGINT), 0);
    EXPECT_EQ(interval->WaitForExit(10s), 1) << interval->output();
    EXPECT_LT(SecondsSince(start), 10.0) << "the 20-second pause ended at the cancel";
    EXPECT_NE(interval->output().find("the interval program was cancelled"), std::string::npos) << interval->output();
    // The status joins the program type with flag bits: type 40 is 0x28, and the cancel flag 0x04
    // makes it 0x2c. A normal end is plain 0x28, and the failure flag 0x01 gives 0x29.
    EXPECT_TRUE(mSim->WaitForOutput("ended with status 0x2c", 5s)) << "type 40 with the cancel flag: " << mSim->output();
    std::string output;
    ASSERT_EQ(Run({"ls"}, &output), 0) << output;
    EXPECT_NE(output.find("2 objects\n"), std::string::npos) << "one shot taken before the cancel: " << output;
}

// A program that runs on when its app goes: the next app is told, and its
// own program is refused without disturbing the first.
TEST_F(CliPrograms, AProgramStillRunningIsReportedAndLeftAlone) {
    // The 4-second pause is the time in which the second client has to connect and be refused. The
    // first client's output has a file of its own, so the later Run calls do not overwrite it.
    auto first = Launch({"interval", "--shots", "2", "--every", "4"}, "first-output");
    ASSERT_TRUE(first->WaitForOutput("shot 1 of 2", 10s)) << first->output();
    std::string output;
    EXPECT_EQ(Run({"interval", "--shots", "1", "--every", "0"}, &output), 1) << output;
    EXPECT_NE(output.find("the bridge is running another capture program (type 40)"), std::string::npos) << output;
    // The first client ends with 1 because its connection is gone, not because its program failed.
    // The program itself continues on the bridge, as the next check shows.
    EXPECT_EQ(first->WaitForExit(10s), 1) << first->output();
    EXPECT_NE(first->output().find("the connection to the bridge is gone"), std::string::npos) << first->output();
    // The first program ends by itself with its second shot.
    EXPECT_TRUE(mSim->WaitForOutput("ended with status 0x28", 10s)) << mSim->output();
    // The card's photo and the two shots of the first program make three; the refused program adds
    // none.
    EXPECT_TRUE(qtest::WaitUntil([&] { return Run({"ls"}, &output) == 0 && output.find("3 objects\n") != std::string::npos; },
                                 5s))
        << output;
}

// A program the bridge ends with its failure flag fails the command: the
// camera is unplugged between two shots.
TEST_F(CliPrograms, AProgramThatFailsOnTheBridgeFailsTheCommand) {
    auto interval = Launch({"interval", "--shots", "2", "--every", "3"}, "interval-output");
    ASSERT_TRUE(interval->WaitForOutput("shot 1 of 2", 10s)) << interval->output();
    // Sent once the first shot is reported, so the unplugging falls into the 3-second pause and
    // the second shot has no camera.
    ASSERT_TRUE(mSim->WriteInput("unplug"));
    EXPECT_EQ(interval->WaitForExit(15s), 1) << interval->output();
    EXPECT_NE(interval->output().find("the interval program failed on the bridge (status 0x29)"), std::string::npos)
        << interval->output();
    EXPECT_EQ(interval->output().find("shot 2 of 2"), std::string::npos) << interval->output();
}

// On a terminal progress is one line rewritten in place; in a pipe (every
// other test here) each shot has its own plain line.
TEST_F(CliPrograms, ProgressOnATerminalRewritesOneLine) {
    // The port is given by hand because CommandLine, unlike Run and Launch, does not add it.
    std::vector<std::string> args = {"--port", std::to_string(mPort), "interval", "--shots", "2", "--every", "1"};
    // The script program runs the client on a pseudo-terminal. Its -e option passes on the
    // client's exit status, which the assertion below needs, and the typescript goes to /dev/null.
    qtest::ChildProcess terminal("/usr/bin/script", {"-qec", CommandLine(args), "/dev/null"}, {},
                                 mRoot.file("terminal-output"), qtest::ProgramKind::BuildMachine);
    ASSERT_EQ(terminal.WaitForExit(20s), 0) << terminal.output();
    const std::string output = terminal.output();
    // The carriage return goes back to the start of the line, and the escape sequence erases to
    // its end, so a shorter text leaves nothing of a longer one behind.
    EXPECT_NE(output.find("\rshot 1 of 2\033[K"), std::string::npos) << output;
    EXPECT_NE(output.find("\rshot 2 of 2\033[K"), std::string::npos) << output;
    // A terminal turns a newline into "\r\n", so this is how a plain progress line would look
    // here.
    EXPECT_EQ(output.find("shot 1 of 2\r\n"), std::string::npos) << output;
    EXPECT_NE(output.find("captured object 3"), std::string::npos) << output;
}

TEST_F(CliPrograms, EventsAsJsonForAFixedTime) {
    auto events = Launch({"events", "--json", "--seconds", "3"}, "events-output");
    ASSERT_TRUE(events->WaitForOutput("watching the camera's events", 10s)) << events->output();
    const auto start = Clock::now();
    ASSERT_TRUE(mSim->WriteInput("dial 0xD103 0x58"));
    EXPECT_EQ(events->WaitForExit(10s), 0) << events->output();
    // The client has to end by itself after its 3 seconds, since no signal is sent; the limit
    // leaves room for a slow machine.
    EXPECT_LT(SecondsSince(start), 8.0);
    // In JSON the code stays a hexadecimal string while the value is a decimal number: 0x58 is 88.
    EXPECT_NE(events->output().find(
                  "{\"event\": \"property\", \"code\": \"0xD103\", \"name\": \"ISO\", \"value\": 88, \"text\": \"ISO 400\"}\n"),
              std::string::npos)
        << events->output();
}

TEST_F(CliPrograms, CommandLinesAreCheckedBeforeAnythingRuns) {
    // Status 2 is for command lines refused for their form, and 1 for well-formed ones refused for
    // what they ask, such as a property the body lacks or a step of 0. Each row needs at least two
    // arguments, because the failure message prints the first two.
    const struct {
        std::vector<std::string> args;
        int status;
        const char *says;
    } cases[] = {
        {{"interval", "--shots", "3"}, 2, "interval needs --every"},
        {{"interval", "--shots", "0", "--every", "1"}, 2, "--shots takes a number of shots from 1 to 10000"},
        {{"interval", "--shots", "2", "--every", "1", "--step", "1"}, 2, "interval does not take --step"},
        {{"hdr", "--count", "3"}, 2, "hdr needs --property"},
        {{"bulb", "-1"}, 2, "bulb takes a number of seconds above 0"},
        {{"bulb", "soon"}, 2, "bulb takes a number of seconds above 0"},
        {{"bulb", "2", "--delay", "70000"}, 2, "--delay takes whole seconds from 0 to 65535"},
        {{"events", "--seconds", "0"}, 2, "--seconds takes a number of seconds above 0"},
        {{"capture", "--delay", "3"}, 2, "capture does not take --delay"},
        {{"interval", "--shots", "2", "--every", "1", "--frames", "3"}, 2, "interval does not take --frames"},
        {{"liveview", "--shots", "2"}, 2, "liveview does not take --shots"},
        {{"focus-stack", "--count", "2", "--step", "0"}, 1, "a step other than 0"},
        {{"hdr", "--property", "NoSuchProperty", "--count", "3"}, 1, "no property NoSuchProperty"},
        {{"hdr", "--property", "Lens Name", "--count", "3"}, 1, "Lens Name has no list of values"},
        {{"hdr", "--property", "ISO", "--count", "3", "--step", "-1"}, 1, "at least 1 list entry"},
    };
    for (const auto &c : cases) {
        std::string output;
        EXPECT_EQ(Run(c.args, &output), c.status) << c.args[0] << " " << c.args[1] << ": " << output;
        EXPECT_NE(output.find(c.says), std::string::npos) << output;
    }
    std::string output;
    ASSERT_EQ(Run({"ls"}, &output), 0) << output;
    // The one object is the card's own photo, so none of the refused commands released the
    // shutter.
    EXPECT_NE(output.find("1 object\n"), std::string::npos) << "nothing was taken: " << output;
}

}  // namespace
