// gphoto2, a PTP client written elsewhere, against the emulated bodies on
// the emulated USB bus: what it reports must be what the profiles say. A
// disagreement is a fault of the emulator (or something real bodies do
// that it lacks).
//
// gphoto2 picks vendor-specific code by USB ids and the operations a body
// lists: with the Canon bodies it reads the properties from the EOS event
// data and captures with the EOS release operations, as with a real EOS
// body; with the Nikon bodies it uses Nikon's vendor operations (the vendor
// property codes, the event fetch, the device-ready poll, the vendor
// capture); the generic body it talks standard PTP to.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "UsbSimSupport.h"
#include "emulator/Camera.h"
#include "emulator/Profile.h"
#include "emulator/PtpCodes.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using usbsim_test::Runner;

bool HaveGphoto2() { return system("command -v gphoto2 >/dev/null 2>&1") == 0; }

class Gphoto2 : public ::testing::Test {
protected:
    void SetUp() override {
        if (!HaveGphoto2()) GTEST_SKIP() << "gphoto2 is not installed";
    }

    // Runs gphoto2 with the arguments on a bus with the body (and the
    // files of card on its card, when given); its output.
    std::string Run(const std::string &body, const std::vector<std::string> &args, const std::string &card = "",
                    const std::vector<std::string> &runnerCommands = {}) {
        std::vector<std::string> command = {"--camera", body};
        if (!card.empty()) {
            command.push_back("--card");
            command.push_back(card);
        }
        for (const std::string &line : runnerCommands) {
            command.push_back("-c");
            command.push_back(line);
        }
        command.push_back("--");
        command.push_back("gphoto2");
        command.insert(command.end(), args.begin(), args.end());
        Runner runner(command);
        int status = runner.WaitForExit(20s);
        std::string output = runner.output();
        EXPECT_EQ(status, 0) << output;
        EXPECT_EQ(output.find("*** Error"), std::string::npos) << output;
        return output;
    }

    // A card with a photo of random bytes and a text file.
    std::string MakeCard() {
        mPhoto.resize(70000);
        unsigned seed = 12345;
        for (uint8_t &byte : mPhoto) byte = static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 16);
        qtest::WriteFile(mCard.file("DSC_0001.JPG"), std::string(mPhoto.begin(), mPhoto.end()));
        qtest::WriteFile(mCard.file("notes.txt"), "hello card\n");
        return mCard.path();
    }

    qtest::TempDir mCard;
    qtest::TempDir mFiles;
    std::vector<uint8_t> mPhoto;
};

// The line of output that contains text, empty when there is none.
std::string LineWith(const std::string &output, const std::string &text) {
    size_t at = output.find(text);
    if (at == std::string::npos) return "";
    size_t start = output.rfind('\n', at);
    start = start == std::string::npos ? 0 : start + 1;
    size_t end = output.find('\n', at);
    return output.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::string FNumber(int64_t value) {
    char text[32];
    snprintf(text, sizeof text, "f/%g", static_cast<double>(value) / 100.0);
    return text;
}

const emu::Property &PropertyOf(const emu::Profile &profile, uint16_t code) {
    for (const emu::Property &property : profile.properties)
        if (property.code == code) return property;
    static const emu::Property none;
    ADD_FAILURE() << "the profile has no property " << code;
    return none;
}

std::string Number(const emu::Property &property) { return std::to_string(property.current.number); }

// The first capture on an empty card makes object 1: the same content as
// object 1 generated with that name on a camera of our own.
void ExpectFirstCapture(const emu::Profile &profile, const std::string &downloaded) {
    emu::Camera reference(profile);
    uint32_t handle = reference.AddGeneratedObject("IMG_0001.JPG", profile.captureSize);
    std::string expected;
    for (uint8_t byte : reference.ObjectContent(handle)) expected.push_back(static_cast<char>(byte));
    EXPECT_EQ(downloaded.size(), profile.captureSize);
    EXPECT_TRUE(downloaded == expected) << "the downloaded image differs";
}

class Gphoto2Bodies : public Gphoto2, public ::testing::WithParamInterface<const char *> {};

TEST_P(Gphoto2Bodies, SummaryShowsTheProfilesDeviceStorageAndProperties) {
    const emu::Profile &profile = *emu::FindProfile(GetParam());
    std::string output = Run(profile.name, {"--summary"});
    EXPECT_NE(output.find("Manufacturer: " + profile.manufacturer + "\n"), std::string::npos) << output;
    EXPECT_NE(output.find("Model: " + profile.model + "\n"), std::string::npos);
    EXPECT_NE(output.find("  Version: " + profile.deviceVersion + "\n"), std::string::npos);
    EXPECT_NE(output.find("  Serial Number: " + profile.serialNumber + "\n"), std::string::npos);
    EXPECT_NE(output.find("store_00010001:"), std::string::npos);
    EXPECT_NE(output.find("StorageDescription: " + profile.storageDescription + "\n"), std::string::npos);
    EXPECT_NE(output.find("VolumeLabel: " + profile.volumeLabel + "\n"), std::string::npos);
    EXPECT_NE(output.find("Maximum Capability: " + std::to_string(profile.storageCapacity) + " "), std::string::npos);
    EXPECT_NE(output.find("Free Space (Images): " + std::to_string(profile.storageCapacity / profile.captureSize)),
              std::string::npos);

    // One line per property: access, data type, form and current value.
    for (const emu::Property &property : profile.properties) {
        // gphoto2 names the properties it knows ("Battery Level(0x5001):")
        // and numbers the others ("Property 0xd402:").
        char code[24];
        snprintf(code, sizeof code, "(0x%04x):", property.code);
        std::string line = LineWith(output, code);
        if (line.empty()) {
            snprintf(code, sizeof code, "Property 0x%04x:", property.code);
            line = LineWith(output, code);
        }
        ASSERT_FALSE(line.empty()) << code << "\n" << output;
        EXPECT_NE(line.find(property.writable ? "(readwrite)" : "(read only)"), std::string::npos) << line;
        char type[16];
        snprintf(type, sizeof type, "(type=0x%x)", property.dataType);
        EXPECT_NE(line.find(type), std::string::npos) << line;
        // gphoto2 lists a text property's choices one a line after it, up to
        // "] value: 'CURRENT'".
        if (property.form == emu::Property::Form::Enumeration && property.dataType == emu::ptp::kString) {
            const size_t at = output.find(code);
            const size_t end = output.find("] value: ", at);
            ASSERT_NE(end, std::string::npos) << line;
            const std::string block = output.substr(at, output.find('\n', end) - at);
            for (const emu::PropertyValue &value : property.values)
                EXPECT_NE(block.find("\t'" + value.text + "'"), std::string::npos) << block;
            EXPECT_NE(block.find("] value: '" + property.current.text + "'"), std::string::npos) << block;
            continue;
        }
        if (property.form == emu::Property::Form::Enumeration) {
            std::string values;
            for (const emu::PropertyValue &value : property.values)
                values += (values.empty() ? "" : ",") + std::to_string(value.number);
            EXPECT_NE(line.find("Enumeration [" + values + "]"), std::string::npos) << line;
        } else if (property.form == emu::Property::Form::Range) {
            EXPECT_NE(line.find("Range [" + std::to_string(property.minimum) + " - " +
                                std::to_string(property.maximum) + ", step " + std::to_string(property.step) + "]"),
                      std::string::npos)
                << line;
        }
        if (property.dataType == emu::ptp::kString)
            EXPECT_NE(line.find("'" + property.current.text + "'"), std::string::npos) << line;
        else  // "DESCRIPTION (N)" for a property gphoto2 knows, the bare number for a vendor one
            EXPECT_TRUE(line.find("(" + Number(property) + ")") != std::string::npos ||
                        line.find("value: " + Number(property)) != std::string::npos ||
                        line.ends_with(" " + Number(property)))
                << line;
    }
}

TEST_P(Gphoto2Bodies, ListFilesShowsTheCardsObjects) {
    std::string output = Run(GetParam(), {"--list-files"}, MakeCard());
    EXPECT_NE(output.find("There are 2 files in folder '/store_00010001'."), std::string::npos) << output;
    // Name, size in KB, image size from the object info, and MIME type.
    EXPECT_TRUE(std::regex_search(output, std::regex("#1 +DSC_0001\\.JPG +rd +69 KB 5760x3840 image/jpeg")))
        << output;
    EXPECT_TRUE(std::regex_search(output, std::regex("#2 +notes\\.txt +rd +1 KB text/plain"))) << output;
}

INSTANTIATE_TEST_SUITE_P(Profiles, Gphoto2Bodies,
                         ::testing::Values("generic", "canon", "nikon", "nikon-d7100", "nikon-d700", "nikon-d3x",
                                           "nikon-d200"));

class Gphoto2Nikon : public Gphoto2, public ::testing::WithParamInterface<const char *> {};

// gphoto2 lists every property of a Nikon body under /main/other/CODE: each
// must show the body's access and current value (the number, or the text of
// a text property), and the list entries in order.
TEST_P(Gphoto2Nikon, GetConfigOfEveryPropertyShowsTheBodysValue) {
    const emu::Profile &profile = *emu::FindProfile(GetParam());
    std::vector<std::string> args;
    for (const emu::Property &property : profile.properties) {
        char path[32];
        snprintf(path, sizeof path, "/main/other/%04x", property.code);
        args.push_back("--get-config");
        args.push_back(path);
    }
    std::string output = Run(profile.name, args);
    // gphoto2 prints 32-bit values as signed numbers (bulb, 0xFFFFFFFF, as -1).
    auto number = [](const emu::Property &property, const emu::PropertyValue &value) {
        if (property.dataType == emu::ptp::kString) return value.text;
        if (property.dataType == emu::ptp::kUint32) return std::to_string(static_cast<int32_t>(value.number));
        return std::to_string(value.number);
    };
    size_t at = 0;
    for (const emu::Property &property : profile.properties) {
        const size_t end = output.find("END\n", at);
        ASSERT_NE(end, std::string::npos) << std::hex << property.code << "\n" << output;
        const std::string block = output.substr(at, end - at);
        at = end + 4;
        EXPECT_NE(block.find(std::string("Readonly: ") + (property.writable ? "0" : "1") + "\n"), std::string::npos)
            << block;
        EXPECT_NE(block.find("Current: " + number(property, property.current) + "\n"), std::string::npos) << block;
        if (property.form != emu::Property::Form::Enumeration) continue;
        for (size_t i = 0; i < property.values.size(); ++i) {
            const std::string text = number(property, property.values[i]);
            EXPECT_NE(block.find("Choice: " + std::to_string(i) + " " + text + "\n"), std::string::npos) << block;
        }
    }
}

// The configuration gphoto2 builds from Nikon's vendor properties (found
// through 0x90CA) and vendor operations.
TEST_P(Gphoto2Nikon, ListConfigHasTheNikonEntries) {
    const emu::Profile &profile = *emu::FindProfile(GetParam());
    std::string output = Run(profile.name, {"--list-config"});
    auto has = [&](uint16_t code) {
        for (const emu::Property &property : profile.properties)
            if (property.code == code) return true;
        return false;
    };
    auto hasOperation = [&](uint16_t code) {
        return std::find(profile.operations.begin(), profile.operations.end(), code) != profile.operations.end();
    };
    struct Entry {
        const char *path;
        bool expected;
    };
    const Entry entries[] = {
        {"/main/settings/recordingmedia\n", true},
        {"/main/capturesettings/applicationmode\n", true},
        {"/main/capturesettings/shutterspeed2\n", true},
        {"/main/capturesettings/aebracketingstep\n", true},
        {"/main/status/availableshots\n", true},
        {"/main/capturesettings/focusmode2\n", has(0xD161)},
        {"/main/capturesettings/liveviewaffocus\n", has(0xD061)},
        {"/main/capturesettings/movieshutterspeed\n", has(0xD1A8)},
        {"/main/actions/autofocusdrive\n", hasOperation(0x90C1)},
        {"/main/actions/manualfocusdrive\n", hasOperation(0x9204)},
        {"/main/actions/movie\n", hasOperation(0x920A)},
    };
    for (const Entry &entry : entries)
        EXPECT_EQ(output.find(entry.path) != std::string::npos, entry.expected) << entry.path << output;
}

// A capture through Nikon's vendor capture (or InitiateCapture on the D200),
// the device-ready poll and the event fetch; the new object is downloaded.
TEST_P(Gphoto2Nikon, CaptureImageAndDownloadFetchesTheShot) {
    const emu::Profile &profile = *emu::FindProfile(GetParam());
    std::string target = mFiles.file("captured.jpg");
    std::string output = Run(profile.name, {"--capture-image-and-download", "--filename", target});
    EXPECT_NE(output.find("New file is in location /store_00010001/"), std::string::npos) << output;
    EXPECT_NE(output.find("Saving file as " + target), std::string::npos) << output;
    EXPECT_EQ(qtest::ReadFile(target).size(), profile.captureSize);
}

INSTANTIATE_TEST_SUITE_P(Bodies, Gphoto2Nikon,
                         ::testing::Values("nikon", "nikon-d7100", "nikon-d700", "nikon-d3x", "nikon-d200",
                                           "nikon-d600", "nikon-d4", "nikon-d5000", "nikon-d90"));

// The EOS bodies: gphoto2's configuration comes from the properties in the
// bodies' event data.
class Gphoto2Eos : public Gphoto2, public ::testing::WithParamInterface<const char *> {
protected:
    const emu::Property &EosProperty(uint16_t code) {
        for (const emu::Property &property : emu::FindProfile(GetParam())->eosProperties)
            if (property.code == code) return property;
        static const emu::Property none;
        ADD_FAILURE() << "the profile has no EOS property " << code;
        return none;
    }
};

TEST_P(Gphoto2Eos, ListConfigShowsTheEventDatasProperties) {
    std::string output = Run(GetParam(), {"--list-config"});
    for (const char *entry : {"/main/imgsettings/iso\n", "/main/imgsettings/imageformat\n", "/main/capturesettings/aperture\n",
                              "/main/capturesettings/shutterspeed\n", "/main/capturesettings/drivemode\n",
                              "/main/status/lensname\n", "/main/settings/ownername\n"})
        EXPECT_NE(output.find(entry), std::string::npos) << entry << output;
}

TEST_P(Gphoto2Eos, GetConfigIsoShowsTheValueAndEveryChoice) {
    const emu::Property &iso = EosProperty(emu::ptp::kEosIso);
    std::string output = Run(GetParam(), {"--get-config", "iso"});
    EXPECT_NE(output.find("Readonly: 0\n"), std::string::npos) << output;
    EXPECT_NE(output.find("Current: 100\n"), std::string::npos) << output;
    EXPECT_NE(output.find("Choice: 0 Auto\n"), std::string::npos) << output;
    EXPECT_NE(output.find("Choice: 1 100\n"), std::string::npos) << output;
    const std::string last = "Choice: " + std::to_string(iso.values.size() - 1) + " ";
    EXPECT_NE(output.find(last), std::string::npos) << output;
    EXPECT_EQ(output.find("Choice: " + std::to_string(iso.values.size()) + " "), std::string::npos) << output;
    // The lens name is a text the body's event data carries.
    output = Run(GetParam(), {"--get-config", "lensname"});
    EXPECT_NE(output.find("Current: " + EosProperty(emu::ptp::kEosLensName).current.text + "\n"), std::string::npos)
        << output;
}

TEST_P(Gphoto2Eos, SetConfigIsoIsWrittenAndReportedBack) {
    // The set goes out with 0x9110; the value gphoto2 reads back comes from
    // the body's next event data.
    std::string output = Run(GetParam(), {"--set-config", "iso=400", "--get-config", "iso"});
    EXPECT_NE(output.find("Current: 400\n"), std::string::npos) << output;
    output = Run(GetParam(), {"--set-config", "imageformat=RAW + Large Fine JPEG", "--get-config", "imageformat"});
    EXPECT_NE(output.find("Current: RAW + Large Fine JPEG\n"), std::string::npos) << output;
}

TEST_P(Gphoto2Eos, CaptureImageAndDownloadFetchesTheNewPicture) {
    const emu::Profile &profile = *emu::FindProfile(GetParam());
    std::string target = mFiles.file("captured.jpg");
    std::string output = Run(GetParam(), {"--capture-image-and-download", "--filename", target});
    EXPECT_NE(output.find("New file is in location /store_00010001/IMG_0001.JPG on the camera"), std::string::npos)
        << output;
    ExpectFirstCapture(profile, qtest::ReadFile(target));
}

INSTANTIATE_TEST_SUITE_P(Canon, Gphoto2Eos, ::testing::Values("canon", "canon-5d2", "canon-650d", "canon-450d"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             std::string name = info.param;
                             for (char &c : name)
                                 if (c == '-') c = '_';
                             return name;
                         });

TEST_F(Gphoto2, GetFileDownloadsTheObjectByteForByte) {
    std::string target = mFiles.file("photo.jpg");
    std::string output = Run("generic", {"--get-file", "1", "--filename", target}, MakeCard());
    EXPECT_NE(output.find("Saving file as " + target), std::string::npos) << output;
    EXPECT_EQ(qtest::ReadFile(target), std::string(mPhoto.begin(), mPhoto.end()));
}

TEST_F(Gphoto2, CaptureImageAndDownloadFetchesTheNewObjectAndDeletesIt) {
    const emu::Profile &profile = *emu::FindProfile("generic");
    std::string target = mFiles.file("captured.jpg");
    std::string output = Run("generic", {"--capture-image-and-download", "--filename", target});
    EXPECT_NE(output.find("New file is in location /store_00010001/IMG_0001.JPG on the camera"), std::string::npos)
        << output;
    EXPECT_NE(output.find("Deleting file /store_00010001/IMG_0001.JPG on the camera"), std::string::npos) << output;
    ExpectFirstCapture(profile, qtest::ReadFile(target));
}

TEST_F(Gphoto2, GetConfigShowsTheFNumberAndItsChoices) {
    const emu::Property &fNumber = PropertyOf(*emu::FindProfile("generic"), emu::ptp::kFNumber);
    std::string output = Run("generic", {"--get-config", "f-number"});
    EXPECT_NE(output.find("Readonly: 0\n"), std::string::npos) << output;
    EXPECT_NE(output.find("Current: " + FNumber(fNumber.current.number) + "\n"), std::string::npos) << output;
    for (size_t i = 0; i < fNumber.values.size(); ++i)
        EXPECT_NE(output.find("Choice: " + std::to_string(i) + " " + FNumber(fNumber.values[i].number) + "\n"),
                  std::string::npos)
            << i << "\n" << output;
}

TEST_F(Gphoto2, ADialTurnedBeforehandIsWhatTheClientReads) {
    const emu::Property &fNumber = PropertyOf(*emu::FindProfile("generic"), emu::ptp::kFNumber);
    const int64_t wanted = fNumber.values.front().number;
    ASSERT_NE(wanted, fNumber.current.number);
    std::string output = Run("generic", {"--get-config", "f-number"}, "", {"dial 0x5007 " + std::to_string(wanted)});
    EXPECT_NE(output.find("usbsim: dial 0x5007 " + std::to_string(wanted)), std::string::npos) << output;
    EXPECT_NE(output.find("Current: " + FNumber(wanted) + "\n"), std::string::npos) << output;
}

TEST_F(Gphoto2, SetConfigChangesTheFNumber) {
    const emu::Property &fNumber = PropertyOf(*emu::FindProfile("generic"), emu::ptp::kFNumber);
    const std::string wanted = FNumber(fNumber.values.back().number);
    ASSERT_NE(wanted, FNumber(fNumber.current.number));
    std::string output = Run("generic", {"--set-config", "f-number=" + wanted, "--get-config", "f-number"});
    EXPECT_NE(output.find("Current: " + wanted + "\n"), std::string::npos) << output;
}

}  // namespace
