// gphoto2 as a PTP/IP client of the bridge: against quorvex-sim, and
// against the production Quorvex on the emulated USB bus (its real libusb
// path, events read from the camera's interrupt endpoint included).
//
// gphoto2 opens its event connection on port 15740 whatever port its
// command connection uses, so these tests serve PTP/IP on 15740 and CTest
// runs them one at a time.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "UsbSimSupport.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;

constexpr int kPtpIpPort = 15740;

bool HaveGphoto2() { return system("command -v gphoto2 >/dev/null 2>&1") == 0; }

class Gphoto2PtpIp : public ::testing::TestWithParam<const char *> {
protected:
    void SetUp() override {
        if (!HaveGphoto2()) GTEST_SKIP() << "gphoto2 is not installed";
        // The port is this machine's: another run of these tests (another
        // build tree) may hold it for a while.
        ASSERT_TRUE(qtest::WaitUntil(
            [] {
                const int other = qtest::ConnectLoopback(kPtpIpPort);
                if (other >= 0) close(other);
                return other < 0;
            },
            90s))
            << "another program listens on port " << kPtpIpPort;
        mPhoto.resize(30u * 1000u * 1000u);
        unsigned seed = 777;
        for (uint8_t &byte : mPhoto) byte = static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 16);
        qtest::WriteFile(mCard.file("DSC_0100.JPG"), std::string(mPhoto.begin(), mPhoto.end()));

        const std::map<std::string, std::string> ports = {{"QUORVEX_ROOT", mRoot.path()},
                                                          {"QUORVEX_MASTER_PORT", std::to_string(mMasterPort)},
                                                          {"QUORVEX_VIEWER_PORT", std::to_string(qtest::FreePort())},
                                                          {"QUORVEX_PTPIP_PORT", std::to_string(kPtpIpPort)}};
        if (std::string(GetParam()) == "quorvex-sim") {
            mSim = std::make_unique<qtest::ChildProcess>(
                qtest::BinaryPath("quorvex-sim"), std::vector<std::string>{"--camera", "generic", "--card", mCard.path()},
                ports, mRoot.file("bridge-output"));
        } else {
            qtest::InstallPidofStandIn(mBin.path());
            qtest::WriteFile(mBin.file("pidof.out"), "4242\n");
            auto env = ports;
            env["PATH"] = mBin.path() + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
            mRunner = std::make_unique<usbsim_test::Runner>(
                std::vector<std::string>{"--camera", "generic", "--card", mCard.path()}, env);
        }
        mMaster = qtest::ConnectLoopbackWithin(mMasterPort, 20s);
        ASSERT_GE(mMaster, 0) << BridgeOutput();
        ASSERT_TRUE(qtest::WaitUntil([&] { return SessionActive() == 1; }, 20s)) << BridgeOutput();
        // The PTP/IP listener answers as soon as it is up.
        ASSERT_GE(qtest::ConnectLoopbackWithin(kPtpIpPort, 10s), 0) << BridgeOutput();
    }

    void TearDown() override {
        if (mMaster >= 0) close(mMaster);
    }

    std::string BridgeOutput() const { return mSim ? mSim->output() : mRunner ? mRunner->output() : ""; }

    int SessionActive() {
        if (!qtest::WriteAll(mMaster, qtest::Message(0x0C, {5, 0, 0, 0, 0x10}))) return -1;
        for (;;) {
            qtest::Received message;
            if (!qtest::ReadMessage(mMaster, message, 5s)) return -1;
            if (message.type == 0x0C && message.payload.size() == 6 && message.payload[4] == 0x10)
                return message.payload[5];
        }
    }

    // Runs gphoto2 on the bridge's PTP/IP port in the files directory; its
    // output, with a failed run reported.
    std::string Gphoto2(const std::vector<std::string> &args) {
        std::vector<std::string> all = {"gphoto2", "--port", "ptpip:127.0.0.1"};
        all.insert(all.end(), args.begin(), args.end());
        std::string script = "cd '" + mFiles.path() + "' && exec";
        for (const std::string &a : all) script += " '" + a + "'";
        qtest::ChildProcess run("/bin/sh", {"-c", script}, {{"HOME", mFiles.path()}, {"LC_ALL", "C"}},
                                mRoot.file("gphoto2-output"));
        int status = run.WaitForExit(60s);
        std::string output = run.output();
        EXPECT_EQ(status, 0) << output;
        EXPECT_EQ(output.find("*** Error"), std::string::npos) << output;
        return output;
    }

    qtest::TempDir mRoot;
    qtest::TempDir mCard;
    qtest::TempDir mBin;
    qtest::TempDir mFiles;
    int mMasterPort = qtest::FreePort();
    std::vector<uint8_t> mPhoto;
    std::unique_ptr<qtest::ChildProcess> mSim;
    std::unique_ptr<usbsim_test::Runner> mRunner;
    int mMaster = -1;
};

TEST_P(Gphoto2PtpIp, SummaryFilesDownloadCaptureAndConfig) {
    std::string summary = Gphoto2({"--summary"});
    EXPECT_NE(summary.find("Manufacturer: Quorvex"), std::string::npos) << summary;
    EXPECT_NE(summary.find("Model: Emulated PTP Camera"), std::string::npos) << summary;

    std::string files = Gphoto2({"--list-files"});
    EXPECT_NE(files.find("DSC_0100.JPG"), std::string::npos) << files;

    Gphoto2({"--get-file", "1", "--filename", "download.jpg"});
    std::string downloaded = qtest::ReadFile(mFiles.file("download.jpg"));
    EXPECT_TRUE(downloaded.size() == mPhoto.size() && memcmp(downloaded.data(), mPhoto.data(), mPhoto.size()) == 0)
        << "30 MB through PTP/IP, byte for byte (" << downloaded.size() << " bytes)";

    std::string capture = Gphoto2({"--capture-image-and-download", "--filename", "capture.jpg"});
    EXPECT_NE(capture.find("New file is in location"), std::string::npos) << capture;
    EXPECT_EQ(qtest::ReadFile(mFiles.file("capture.jpg")).size(), 1000000u);

    Gphoto2({"--set-config", "f-number=f/22"});
    std::string config = Gphoto2({"--get-config", "f-number"});
    EXPECT_NE(config.find("Current: f/22"), std::string::npos) << config;

    // The master app was there all along and is served as before.
    qtest::PtpAnswer answer = qtest::PtpExchange(mMaster, qtest::PtpCommand(0x1001, 3));
    EXPECT_EQ(answer.ResponseCode(), 0x2001);
}

INSTANTIATE_TEST_SUITE_P(Bridges, Gphoto2PtpIp, ::testing::Values("quorvex-sim", "Quorvex-on-usb"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             return std::string(info.param) == "quorvex-sim" ? "Simulator" : "ProductionOnUsb";
                         });

}  // namespace
