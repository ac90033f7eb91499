// quorvex-cli against the bridge with an emulated camera.

#include <gtest/gtest.h>

#include <chrono>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "CliFixture.h"

namespace {

using namespace std::chrono_literals;
using qtest_cli::Cli;

TEST_F(Cli, InfoShowsTheSessionAndTheCamera) {
    std::string output;
    // A run counts only when it exits with 0 and also reports an open session, so a client that
    // gets through before the camera is ready is simply run again. The output left at the end is
    // that of the last run, and the checks below read it without running the command once more.
    ASSERT_TRUE(qtest::WaitUntil([&] { return Run({"info"}, &output) == 0 &&
                                              output.find("Session open: yes") != std::string::npos; },
                                 10s))
        << output;
    EXPECT_NE(output.find("Manufacturer: Canon Inc.\n"), std::string::npos) << output;
    EXPECT_NE(output.find("Model: Canon EOS 5D Mark III\n"), std::string::npos) << output;
    EXPECT_NE(output.find("Serial number: "), std::string::npos) << output;
}

TEST_F(Cli, GetObjectDownloadsTheWholeFile) {
    std::string output;
    const std::string target = mRoot.file("downloaded.jpg");
    ASSERT_EQ(Run({"get-object", "1", target}, &output), 0) << output;
    EXPECT_EQ(qtest::ReadFile(target), qtest::ReadFile(mCard.file("IMG_0001.JPG")));

    // No object has handle 99, so the camera's response code has to reach the output. The target
    // name differs from the one above; otherwise the file already downloaded would hide whether
    // the failed command left something behind.
    EXPECT_NE(Run({"get-object", "99", mRoot.file("missing.jpg")}, &output), 0);
    EXPECT_NE(output.find("0x2009"), std::string::npos) << output;
    EXPECT_FALSE(qtest::FileExists(mRoot.file("missing.jpg"))) << "no partial file is left";
    // A handle that does not parse is a usage error, status 2, unlike a well-formed handle that
    // the camera refuses.
    EXPECT_EQ(Run({"get-object", "not-a-number", target}, &output), 2) << output;
}

TEST_F(Cli, ALinkPlantedAtTheDownloadsTemporaryNameIsNotFollowed) {
    const std::string victim = mRoot.file("victim");
    qtest::WriteFile(victim, "precious");
    const std::string target = mRoot.file("downloaded.jpg");
    // The link has to be in place before the client starts, and its name must be exactly the
    // target plus ".part", or the download never meets it.
    ASSERT_EQ(symlink(victim.c_str(), (target + ".part").c_str()), 0);
    std::string output;
    // Refusing to download is not enough: the command must succeed in spite of the link.
    ASSERT_EQ(Run({"get-object", "1", target}, &output), 0) << output;
    // Compared as truth values: a failure would print the whole image.
    EXPECT_TRUE(qtest::ReadFile(victim) == "precious") << "the download was written through the link";
    // Reading the target follows links, so its content alone would look right even if the planted
    // link had been renamed into place. This check tells the two apart.
    EXPECT_FALSE(std::filesystem::is_symlink(target));
    EXPECT_TRUE(qtest::ReadFile(target) == qtest::ReadFile(mCard.file("IMG_0001.JPG")));
    // symlink_status looks at the name itself; plain exists() would follow a link and report a
    // dangling one as absent.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(target + ".part")));
}

// The bridge's own variables name it when --host and --port are absent;
// options are taken after the command too, and win over the variables.
TEST_F(Cli, FindsTheBridgeThroughItsVariablesAndOptionsAfterTheCommand) {
    const std::string port = std::to_string(mPort);
    const std::string wrong = std::to_string(qtest::FreePort());  // nobody listens there
    // From the first row to the last: the port variable alone, a host given by name, the port as
    // an option after the command, and options that must beat a variable pointing at a port where
    // nobody listens.
    const struct {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
    } cases[] = {
        {{"info"}, {{"QUORVEX_MASTER_PORT", port}}},
        {{"info"}, {{"QUORVEX_MASTER_PORT", port}, {"QUORVEX_HOST", "localhost"}}},
        {{"info", "--port", port}, {}},
        {{"info", "--port", port, "--host", "127.0.0.1"}, {{"QUORVEX_MASTER_PORT", wrong}}},
    };
    for (const auto &c : cases) {
        std::string output;
        EXPECT_TRUE(qtest::WaitUntil([&] { return RunExactly(c.args, c.env, &output) == 0; }, 10s))
            << c.args.size() << " words: " << output;
        EXPECT_NE(output.find("Model: Canon EOS 5D Mark III\n"), std::string::npos) << output;
    }
    std::string output;
    // No host is given here by option or variable, so the address in the message also shows the
    // default, 127.0.0.1.
    EXPECT_EQ(RunExactly({"info"}, {{"QUORVEX_MASTER_PORT", wrong}}, &output), 3);  // cannot connect
    EXPECT_NE(output.find("cannot connect to the bridge at 127.0.0.1:" + wrong), std::string::npos) << output;

    const std::string target = mRoot.file("after.jpg");
    // The options follow two positional arguments; the port and its value must not be taken for
    // further arguments of the command.
    ASSERT_EQ(RunExactly({"get-object", "1", target, "--port", port}, {}, &output), 0) << output;
    EXPECT_EQ(qtest::ReadFile(target), qtest::ReadFile(mCard.file("IMG_0001.JPG")));
}

TEST_F(Cli, HelpListsTheCommandsOptionsAndVariables) {
    std::string output;
    ASSERT_EQ(RunExactly({"--help"}, {}, &output), 0) << output;
    for (const char *word : {"info", "get-object HANDLE FILE", "--host", "--port", "QUORVEX_HOST",
                             "QUORVEX_MASTER_PORT"})
        EXPECT_NE(output.find(word), std::string::npos) << word;
    // Status 2 rather than 3 shows that bad arguments are reported as such and not as a failed
    // connection. 70000 is above 65535, the highest TCP port.
    EXPECT_EQ(RunExactly({"info", "--port"}, {}, &output), 2) << "an option without its value";
    EXPECT_EQ(RunExactly({"info", "--port", "70000"}, {}, &output), 2);
    EXPECT_EQ(RunExactly({"info", "--verbose"}, {}, &output), 2);
}

TEST_F(Cli, ListShowsEveryObjectAndGetNamesTheFileAfterIt) {
    std::string output;
    ASSERT_EQ(Run({"ls"}, &output), 0) << output;
    EXPECT_NE(output.find("6291456  JPEG      IMG_0001.JPG"), std::string::npos) << output;
    // The newline is part of the match, so "1 objects" would fail.
    EXPECT_NE(output.find("1 object\n"), std::string::npos) << output;

    // With no file argument the download takes the object's own name, and it is expected in mWork.
    ASSERT_EQ(Run({"get", "1"}, &output), 0) << output;
    EXPECT_EQ(qtest::ReadFile(mWork.file("IMG_0001.JPG")), qtest::ReadFile(mCard.file("IMG_0001.JPG")));
}

TEST_F(Cli, ThumbnailsAndCapturesArriveAsFiles) {
    std::string output;
    ASSERT_EQ(Run({"thumb", "1", mRoot.file("thumb.jpg")}, &output), 0) << output;
    const std::string thumb = qtest::ReadFile(mRoot.file("thumb.jpg"));
    // Stops the test before the two index reads below if the file is empty or cut short.
    ASSERT_GE(thumb.size(), 4u);
    // Where char is signed, the byte 0xFF would compare as -1, not 255, hence the cast.
    EXPECT_EQ(static_cast<uint8_t>(thumb[0]), 0xFF);
    EXPECT_EQ(static_cast<uint8_t>(thumb[1]), 0xD8) << "a JPEG";

    // A download directory that cannot be made fails the command before
    // the camera takes anything.
    qtest::WriteFile(mRoot.file("a-file"), "x");
    // The parent of the wanted directory is a regular file, so creating it fails whatever the
    // permissions are.
    EXPECT_NE(Run({"capture", "--download", mRoot.file("a-file") + "/shots"}, &output), 0) << output;
    EXPECT_NE(output.find("cannot create directory"), std::string::npos) << output;
    EXPECT_EQ(output.find("captured object"), std::string::npos) << output;

    // A missing directory is made, parents and all.
    const std::string shots = mWork.path() + "/shots/today";
    ASSERT_EQ(Run({"capture", "--download", shots}, &output), 0) << output;
    EXPECT_NE(output.find("captured object 2\n"), std::string::npos) << output;
    // "N bytes written to DIR/NAME": the file is there with those bytes.
    const std::string marker = " bytes written to ";
    // Searching for the marker together with the directory finds the line about this download and
    // no other. For "2048 bytes written to /w/x.jpg" at the start of the output, the match is at
    // 4, the marker is 18 long, and the path starts at 22.
    const size_t at = output.find(marker + shots + "/");
    ASSERT_NE(at, std::string::npos) << output;
    // If no newline comes before the match, rfind gives npos, and adding 1 wraps it to 0, the
    // start of the output.
    const size_t lineStart = output.rfind('\n', at) + 1;
    const size_t lineEnd = output.find('\n', at);
    // strtoul stops at the space after the digits. Without digits it returns 0, which the check
    // below rejects.
    const unsigned long size = strtoul(output.c_str() + lineStart, nullptr, 10);
    const std::string file = output.substr(at + marker.size(), lineEnd - at - marker.size());
    EXPECT_GT(size, 0ul);
    EXPECT_EQ(qtest::ReadFile(file).size(), size) << file;
}

TEST_F(Cli, PropsListTheEosBodysWholeTableFromItsEventData) {
    // Every app that connects starts its own library session on the
    // bridge's open camera session and gets the whole table.
    for (int app = 0; app < 2; ++app) {
        std::string output;
        ASSERT_EQ(Run({"props"}, &output), 0) << output;
        EXPECT_NE(output.find("0xD103 ISO"), std::string::npos) << output;
        EXPECT_NE(output.find("allowed: Auto ISO, ISO 100, ISO 125"), std::string::npos) << output;
        EXPECT_NE(output.find("0xD101 Aperture"), std::string::npos) << output;
        EXPECT_NE(output.find("Large Fine JPEG"), std::string::npos) << output;
        EXPECT_NE(output.find("EF24-70mm f/2.8L II USM"), std::string::npos) << output;
    }
    std::string output;
    ASSERT_EQ(Run({"set", "0xD103", "ISO 400"}, &output), 0) << output;
    // A new client process reads the table again, so the value cannot come from the memory of the
    // one that set it.
    ASSERT_EQ(Run({"props"}, &output), 0) << output;
    const size_t at = output.find("0xD103 ISO");
    ASSERT_NE(at, std::string::npos) << output;
    // The search ends with the property's own line, so an "ISO 400" further down does not count.
    EXPECT_NE(output.substr(at, output.find('\n', at) - at).find("ISO 400"), std::string::npos) << output;
}

TEST_F(Cli, InfoAsJsonAndTheBridgesOwnAnswers) {
    std::string output;
    ASSERT_EQ(Run({"info", "--json"}, &output), 0) << output;
    // Nothing may be printed ahead of the object, or a JSON parser would reject the output.
    EXPECT_EQ(output.front(), '{') << output;
    EXPECT_NE(output.find("\"session_open\": true"), std::string::npos) << output;
    EXPECT_NE(output.find("\"model\": \"Canon EOS 5D Mark III\""), std::string::npos) << output;
    // JSON has no hexadecimal numbers, so the code appears as a quoted string.
    EXPECT_NE(output.find("\"0x1009\""), std::string::npos) << output;

    ASSERT_EQ(Run({"version"}, &output), 0) << output;
    EXPECT_NE(output.find("Service version: 3\n"), std::string::npos) << output;
    ASSERT_EQ(Run({"viewers"}, &output), 0) << output;
    EXPECT_NE(output.find("no viewers"), std::string::npos) << output;
}

// A property the camera lists as read-only is refused by the client and
// the library before anything reaches the camera, with an error that says
// so, whatever the value (the current one, one of no list, a number).
TEST_F(Cli, AReadOnlyPropertyIsRefusedLocallyAndSaysSo) {
    // The count is compared with itself after the loop, so operations from before this point do
    // not matter.
    const int writesBefore = qtest::OperationCount(*mSim, 0x9110);
    // A negative count would stay equal to itself and make the final comparison prove nothing.
    ASSERT_GE(writesBefore, 0);
    struct Case {
        const char *property, *value;
    };
    // Properties are given both by code and by name, and the message must repeat whichever form
    // was typed.
    for (const Case c : {Case{"0xD105", "3"}, Case{"Auto Exposure Mode", "Manual"}, Case{"0xD138", "Manual"},
                         Case{"Battery Power", "1"}}) {
        std::string output;
        EXPECT_EQ(Run({"set", c.property, c.value}, &output), 7) << output;  // read-only
        EXPECT_NE(output.find(std::string(c.property) + " is read-only"), std::string::npos) << output;
        // The refusal must come from the property being read-only, not from its value failing a
        // lookup first.
        EXPECT_EQ(output.find("is not a value"), std::string::npos) << output;
    }
    EXPECT_EQ(qtest::OperationCount(*mSim, 0x9110), writesBefore) << "nothing written to the camera";
}

TEST_F(Cli, ErrorsNameTheResponseCodeAndFailTheCommand) {
    std::string output;
    // A refusal by the camera and an unknown property name both end with status 1; an unknown
    // command is a usage error and ends with 2.
    EXPECT_EQ(Run({"get", "42", mRoot.file("none")}, &output), 1);
    EXPECT_NE(output.find("0x2009 (Invalid Object Handle)"), std::string::npos) << output;
    EXPECT_EQ(Run({"set", "NoSuchProperty", "1"}, &output), 1) << output;
    EXPECT_EQ(Run({"frobnicate"}, &output), 2) << output;
}

}  // namespace
