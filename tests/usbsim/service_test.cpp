// The production Quorvex binary, unchanged, on the emulated USB bus: its
// libusb backend finds, opens and claims the emulated camera through
// usbdevfs (umockdev), and an app drives it over loopback TCP.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <string>

#include "UsbSimSupport.h"
#include "emulator/Camera.h"
#include "emulator/Profile.h"
#include "link/CaptureTestSupport.h"
#include "support/TestSupport.h"
#include "transport/ByteOrder.h"

namespace {

using namespace std::chrono_literals;
using qtest::Bytes;
using qtest::Received;
using usbsim_test::Runner;

constexpr uint16_t kOpGetDeviceInfo = 0x1001;
constexpr uint16_t kOpOpenSession = 0x1002;
constexpr uint16_t kOpCloseSession = 0x1003;
constexpr uint16_t kOpGetNumObjects = 0x1006;
constexpr uint16_t kOpGetObjectInfo = 0x1008;
constexpr uint16_t kOpGetObject = 0x1009;
constexpr uint16_t kOpInitiateCapture = 0x100E;

// A PTP string as it appears in a dataset (UCS-2 little-endian characters).
std::string PtpText(const std::string &text) {
    std::string out;
    for (char c : text) {
        out.push_back(c);
        // The high byte is zero for ASCII text, so "Z6" becomes 5A 00 36 00. No character count
        // and no terminator are added, which lets the result be found in the middle of a dataset.
        out.push_back('\0');
    }
    return out;
}

using qtest::PtpAnswer;
using qtest::PtpCommand;
using qtest::PtpExchange;

class UsbSimService : public ::testing::Test {
protected:
    void SetUp() override {
        qtest::InstallPidofStandIn(mBin.path());
        qtest::WriteFile(mBin.file("pidof.out"), "4242\n");
    }

    void TearDown() override {
        // The descriptor is -1 when Start never connected, or when a test closed the socket itself
        // and reset the field.
        if (mMaster >= 0) close(mMaster);
    }

    // The runner with the cameras (the first with the files of card on its
    // card, when given); Quorvex starts on it, and the test waits until it
    // has a session with the camera.
    // Options in more go to the last camera; env adds to the runner's
    // environment.
    void Start(const std::vector<std::string> &cameras, const std::string &card = "",
               const std::vector<std::string> &more = {}, std::map<std::string, std::string> env = {}) {
        std::vector<std::string> args;
        for (const std::string &camera : cameras) {
            args.push_back("--camera");
            args.push_back(camera);
            if (!card.empty() && args.size() == 2) {
                args.push_back("--card");
                args.push_back(card);
            }
        }
        args.insert(args.end(), more.begin(), more.end());
        env["PATH"] = mBin.path() + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
        env["QUORVEX_ROOT"] = mRoot.path();
        env["QUORVEX_MASTER_PORT"] = std::to_string(mMasterPort);
        env["QUORVEX_VIEWER_PORT"] = std::to_string(mViewerPort);
        mRunner = std::make_unique<Runner>(args, env);
        mMaster = qtest::ConnectLoopbackWithin(mMasterPort, 10s);
        ASSERT_GE(mMaster, 0) << mRunner->output();
        ASSERT_TRUE(WaitForSession(true, 10s)) << mRunner->output();
    }

    // 1 or 0 from the session query (control code 0x10), -1 without answer.
    int SessionActive() {
        // The payload begins with its own size, 5, in little-endian order, followed by the control
        // code. The answer has one byte more, and that byte is the state.
        if (!qtest::WriteAll(mMaster, qtest::Message(0x0C, {5, 0, 0, 0, 0x10}))) return -1;
        // Other messages can arrive on the socket ahead of the answer; they are read and dropped
        // here, so a test that needs them must read them before asking. The five seconds apply to
        // each read, not to the whole loop.
        for (;;) {
            Received message;
            if (!qtest::ReadMessage(mMaster, message, 5s)) return -1;
            if (message.type == 0x0C && message.payload.size() == 6 && message.payload[4] == 0x10)
                return message.payload[5];
        }
    }

    bool WaitForSession(bool active, std::chrono::milliseconds limit) {
        // The comparison is with exactly 1 or 0, so the -1 of a dead connection never passes for a
        // closed session.
        return qtest::WaitUntil([&] { return SessionActive() == (active ? 1 : 0); }, limit);
    }

    int OperationCount(uint16_t code) {
        char text[32];
        // For 0x1002 the command is "count 0x1002" and the answer must start with the same text
        // and a space; what follows is the number. An empty answer becomes -1, which no real count
        // equals.
        snprintf(text, sizeof text, "count 0x%04X", code);
        std::string line = mRunner->Command(text, std::string(text) + " ");
        return line.empty() ? -1 : atoi(line.c_str());
    }

    qtest::TempDir mRoot;
    qtest::TempDir mBin;
    int mMasterPort = qtest::FreePort();
    int mViewerPort = qtest::FreePort();
    std::unique_ptr<Runner> mRunner;
    int mMaster = -1;
};

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

// Started with QUORVEX_TEST_ASAN_REPORT set, this program reads past a heap
// block before its tests run, so that AddressSanitizer writes a report.
[[maybe_unused]] const bool mReportOnRequest = [] {
    if (getenv("QUORVEX_TEST_ASAN_REPORT") == nullptr) return false;
    auto *block = static_cast<volatile char *>(malloc(4));
    volatile size_t end = 4;  // not known to the compiler, which would refuse the read
    const char past = block[end];
    free(const_cast<char *>(block));
    _exit(past == 0x55 ? 3 : 4);
}();

// ASAN_OPTIONS=log_path=DIR/NAME with DIR not there yet: the runner, the
// service and a program of its build directory start and run, and a report
// goes to DIR/NAME.PID.
TEST_F(UsbSimService, ProgramsOnTheBusRunWithASanitizerLogPath) {
    const std::string reports = mRoot.file("reports/asan");
    std::string options = getenv("ASAN_OPTIONS") != nullptr ? getenv("ASAN_OPTIONS") : "";
    options += (options.empty() ? "" : ":") + std::string("log_path=") + reports + "/run";
    ASSERT_NO_FATAL_FAILURE(Start({"generic"}, "", {}, {{"ASAN_OPTIONS", options}}));
    EXPECT_EQ(mRunner->Command("session", "session "), "open");
    if (!kAddressSanitizer) GTEST_SKIP() << "no AddressSanitizer in this build: nothing writes reports";

    char self[4096];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(length, 0);
    self[length] = '\0';
    Runner faulty({"--camera", "generic", "--", self},
                  {{"ASAN_OPTIONS", options}, {"QUORVEX_TEST_ASAN_REPORT", "1"}});
    // 1, or 134 when the options say abort_on_error.
    const int status = faulty.WaitForExit(15s);
    EXPECT_TRUE(status == 1 || status == 128 + SIGABRT) << status << "\n" << faulty.output();
    std::string report;
    for (const auto &entry : std::filesystem::directory_iterator(reports)) report += qtest::ReadFile(entry.path());
    EXPECT_NE(report.find("heap-buffer-overflow"), std::string::npos) << report;
}

TEST_F(UsbSimService, TheSupervisorDetachesTheKernelDriverClaimsAndOpensASession) {
    ASSERT_NO_FATAL_FAILURE(Start({"generic"}));
    const std::string output = mRunner->output();
    EXPECT_NE(output.find("camera link open"), std::string::npos) << output;
    EXPECT_NE(output.find("session open (response 0x2001)"), std::string::npos) << output;
    // A counter missing from the map would read as 0 through operator[], so expecting 1 also
    // proves that the counter was reported.
    std::map<std::string, int> stats = mRunner->Stats(1);
    EXPECT_EQ(stats["opens"], 1);
    EXPECT_EQ(stats["detaches"], 1) << "the kernel driver bound at plugging was detached";
    EXPECT_EQ(stats["claims"], 1);
    EXPECT_EQ(mRunner->Command("session", "session "), "open");
    EXPECT_EQ(OperationCount(kOpOpenSession), 1);
}

// The parameter is the name of an emulator profile, used both to start the runner and to look up
// the expected texts.
class UsbSimProfiles : public UsbSimService, public ::testing::WithParamInterface<const char *> {};

TEST_P(UsbSimProfiles, DeviceInfoComesThroughTheRelayWithTheRequestersTransactionId) {
    ASSERT_NO_FATAL_FAILURE(Start({GetParam()}));
    const emu::Profile &profile = *emu::FindProfile(GetParam());
    // The number is arbitrary but distinctive: a relay that let its own transaction id through to
    // the app would fail the check at offset 8.
    PtpAnswer answer = PtpExchange(mMaster, PtpCommand(kOpGetDeviceInfo, 0x5150));
    ASSERT_TRUE(answer.complete);
    ASSERT_EQ(answer.messages.size(), 2u) << "one data container, one response";
    for (const Received &message : answer.messages) {
        // A PTP container starts with a 4-byte length, a 2-byte type and a 2-byte code, so the
        // transaction id lies at bytes 8 to 11.
        EXPECT_EQ(bytes_to_uint32(message.payload.data() + 8), 0x5150u);
        EXPECT_EQ(bytes_to_uint32(message.payload.data()), message.payload.size()) << "whole containers";
    }
    EXPECT_EQ(answer.ResponseCode(), 0x2001);
    const Bytes data = answer.Data();
    // Building the string from iterators keeps the zero bytes; a C string would end after the
    // first UCS-2 character.
    const std::string text(data.begin(), data.end());
    for (const std::string &expected : {profile.manufacturer, profile.model, profile.serialNumber})
        EXPECT_NE(text.find(PtpText(expected)), std::string::npos) << expected;
}

INSTANTIATE_TEST_SUITE_P(Bodies, UsbSimProfiles, ::testing::Values("generic", "canon", "nikon"));

TEST_F(UsbSimService, ATwelveMillionByteObjectArrivesWholeInPiecesOfAtMost5120000Bytes) {
    ASSERT_NO_FATAL_FAILURE(Start({"generic"}));
    std::string line = mRunner->Command("generate big.jpg 12000000", "object ");
    ASSERT_FALSE(line.empty()) << mRunner->output();
    uint32_t handle = static_cast<uint32_t>(atoi(line.c_str()));

    PtpAnswer answer = PtpExchange(mMaster, PtpCommand(kOpGetObject, 77, {handle}), 30s);
    ASSERT_TRUE(answer.complete);
    ASSERT_EQ(answer.messages.size(), 4u);
    // The object and its 12-byte header make 12000012 bytes: two pieces of 5120000 and a rest of
    // 1760012. The first piece has type 0x0A and its continuations 0x0B; the 12-byte response is a
    // message of its own, 0x0A again.
    const struct {
        uint8_t type;
        size_t size;
    } expected[] = {{0x0A, 5120000}, {0x0B, 5120000}, {0x0B, 1760012}, {0x0A, 12}};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(answer.messages[i].type, expected[i].type) << i;
        EXPECT_EQ(answer.messages[i].payload.size(), expected[i].size) << i;
    }
    // Only the first piece carries the container header, and its length covers all three pieces.
    EXPECT_EQ(bytes_to_uint32(answer.messages[0].payload.data()), 12000012u) << "the object and a header";
    EXPECT_EQ(answer.ResponseCode(), 0x2001);

    // The same object on a camera of our own: every byte in its place.
    emu::Camera reference(*emu::FindProfile("generic"));
    // Objects are added until the reference camera reaches the handle that the runner gave out, so
    // both sides are compared under the same handle.
    uint32_t same = 0;
    while (same < handle) same = reference.AddGeneratedObject("big.jpg", 12000000);
    // Comparing inside EXPECT_TRUE keeps googletest from printing twelve million bytes when the
    // contents differ.
    EXPECT_TRUE(answer.Data() == reference.ObjectContent(handle)) << "the object's bytes differ";
}

TEST_F(UsbSimService, AnEmptyReadIsRetriedAfterClearingTheHalt) {
    ASSERT_NO_FATAL_FAILURE(Start({"generic"}));
    // Starting up may already have cleared a halt, so the check is on the difference and not on an
    // absolute count.
    int before = mRunner->Stats(1)["clear-halts-in"];
    ASSERT_EQ(mRunner->Command("empty-reads 1", "empty-reads "), "1");
    PtpAnswer answer = PtpExchange(mMaster, PtpCommand(kOpGetDeviceInfo, 3));
    ASSERT_TRUE(answer.complete);
    EXPECT_EQ(answer.ResponseCode(), 0x2001);
    // Still one data container and one response: the retry must not show on the app's side.
    EXPECT_EQ(answer.messages.size(), 2u);
    EXPECT_EQ(mRunner->Stats(1)["clear-halts-in"], before + 1);
}

class UsbSimStalls : public UsbSimService, public ::testing::WithParamInterface<const char *> {};

TEST_P(UsbSimStalls, AStalledEndpointIsClearedAndTheTransferRetried) {
    const std::string endpoint = GetParam();
    // Bit 7 of an endpoint address gives the direction: 0x81 is IN, towards the host, and 0x02 is
    // OUT. Each has its own counter.
    const std::string counter = endpoint == "0x81" ? "clear-halts-in" : "clear-halts-out";
    ASSERT_NO_FATAL_FAILURE(Start({"generic"}));
    int before = mRunner->Stats(1)[counter];
    ASSERT_FALSE(mRunner->Command("stall " + endpoint, "stalled ").empty());
    PtpAnswer answer = PtpExchange(mMaster, PtpCommand(kOpGetDeviceInfo, 4));
    ASSERT_TRUE(answer.complete);
    EXPECT_EQ(answer.ResponseCode(), 0x2001);
    EXPECT_EQ(answer.messages.size(), 2u);
    EXPECT_EQ(mRunner->Stats(1)[counter], before + 1);
    // Recovery has to happen within the session; closing and reopening it is not the expected way
    // out.
    EXPECT_EQ(mRunner->Command("session", "session "), "open") << "the session went on";
}

INSTANTIATE_TEST_SUITE_P(BulkEndpoints, UsbSimStalls, ::testing::Values("0x81", "0x02"));

// A body whose still-image interface numbers its endpoints otherwise: the
// production binary finds them in the descriptors and relays through them.
TEST_F(UsbSimService, ACameraWithOtherEndpointNumbersIsReachedOnThem) {
    ASSERT_NO_FATAL_FAILURE(Start({"canon"}, "", {"--endpoints", "0x84,0x05,0x86"}));
    PtpAnswer answer = PtpExchange(mMaster, PtpCommand(kOpGetDeviceInfo, 9));
    ASSERT_TRUE(answer.complete);
    EXPECT_EQ(answer.ResponseCode(), 0x2001);
    int before = mRunner->Stats(1)["clear-halts-in"];
    ASSERT_FALSE(mRunner->Command("stall 0x84", "stalled ").empty());
    answer = PtpExchange(mMaster, PtpCommand(kOpGetDeviceInfo, 10));
    ASSERT_TRUE(answer.complete);
    EXPECT_EQ(answer.ResponseCode(), 0x2001);
    EXPECT_EQ(mRunner->Stats(1)["clear-halts-in"], before + 1) << "the halt was cleared on 0x84";
}

TEST_F(UsbSimService, AReplugedCameraIsEnumeratedAfreshAndGetsANewSession) {
    ASSERT_NO_FATAL_FAILURE(Start({"generic"}));
    int sessions = OperationCount(kOpOpenSession);
    ASSERT_FALSE(mRunner->Command("unplug", "unplugged ").empty());
    PtpAnswer lost = PtpExchange(mMaster, PtpCommand(kOpGetDeviceInfo, 9));
    ASSERT_TRUE(lost.complete);
    // No camera is left to answer, so this response comes from the service itself.
    EXPECT_EQ(lost.ResponseCode(), 0x2003) << "the write to the camera failed";
    // The lost session must be seen as closed before the replug. Otherwise the wait for an active
    // session below could succeed on the old state.
    EXPECT_TRUE(WaitForSession(false, 6s));

    std::string plugged = mRunner->Command("replug", "plugged ");
    EXPECT_EQ(plugged, "port 1 as device 003") << "a new device number";
    EXPECT_TRUE(WaitForSession(true, 10s)) << mRunner->output();
    // The operation count carries on across the replug, unlike the opens and claims below, which
    // are expected to be 1 again for the new device.
    EXPECT_EQ(OperationCount(kOpOpenSession), sessions + 1);
    std::map<std::string, int> stats = mRunner->Stats(1);
    EXPECT_EQ(stats["device"], 3);
    EXPECT_EQ(stats["opens"], 1) << "the new device was opened";
    EXPECT_EQ(stats["claims"], 1);
    EXPECT_EQ(PtpExchange(mMaster, PtpCommand(kOpGetDeviceInfo, 10)).ResponseCode(), 0x2001);
}

TEST_F(UsbSimService, OfTwoCamerasTheOneLaterInLibusbsDeviceListIsOpened) {
    // libusb's own order of the devices on this bus.
    Runner probe({"--camera", "canon", "--camera", "nikon", "--", qtest::BinaryPath("libusb_probe"), "list"});
    ASSERT_EQ(probe.WaitForExit(10s), 0) << probe.output();
    std::string last;
    // The regex iterators refer to the string they search, so the listing needs a name and must
    // outlive the loop.
    std::string listing = probe.output();
    const std::regex entry("list (04a9:323a|04b0:042a) address");
    // Each match overwrites the one before, which leaves the vendor and product id of the last
    // camera listed.
    for (std::sregex_iterator it(listing.begin(), listing.end(), entry), end; it != end; ++it) last = (*it)[1];
    ASSERT_FALSE(last.empty()) << listing;
    // Ports follow the order of the camera arguments, canon on 1 and nikon on 2. If 04b0:042a is
    // listed last, port 2 is the one expected to be claimed.
    const int chosenPort = last == "04a9:323a" ? 1 : 2;
    const emu::Profile &chosen = *emu::FindProfile(chosenPort == 1 ? "canon" : "nikon");

    ASSERT_NO_FATAL_FAILURE(Start({"canon", "nikon"}));
    PtpAnswer answer = PtpExchange(mMaster, PtpCommand(kOpGetDeviceInfo, 1));
    ASSERT_TRUE(answer.complete);
    const Bytes data = answer.Data();
    EXPECT_NE(std::string(data.begin(), data.end()).find(PtpText(chosen.model)), std::string::npos);
    for (int port : {1, 2}) {
        std::map<std::string, int> stats = mRunner->Stats(port);
        EXPECT_EQ(stats["claims"], port == chosenPort ? 1 : 0) << port;
        EXPECT_EQ(mRunner->Command("session", "session "), port == chosenPort ? "open" : "closed") << port;
    }
}

TEST_F(UsbSimService, UnpluggingDuringACaptureProgramFailsIt) {
    using namespace ctest;
    ASSERT_NO_FATAL_FAILURE(Start({"generic"}));
    // Twenty passes a second apart, each a note and a capture.
    const Bytes note = FeedbackMessage(0x28, {1, 3, 10, 0, 0, 0});
    // The eight zero bytes are the operation's two 32-bit parameters, storage and format, both
    // left for the camera to choose.
    const Bytes capture = Container(1, kOpInitiateCapture, Bytes(8, 0));
    ASSERT_TRUE(qtest::WriteAll(mMaster, qtest::Message(0x0D, Program({0x28, 19, 0, 1}, {Feedback(note), Ptp({capture})}))));
    MasterLog log;
    // Each pass sends its note before its capture, so a second note shows that the first pass has
    // got as far as its capture.
    ASSERT_TRUE(ReadUntil(mMaster, log, [](const MasterLog &l) { return l.Feedback().size() >= 2; }, 8s))
        << mRunner->output();
    int captures = OperationCount(kOpInitiateCapture);
    EXPECT_GE(captures, 1);
    ASSERT_FALSE(mRunner->Command("unplug", "unplugged ").empty());
    // The log goes on from the first wait, so the counts below cover the whole run.
    ASSERT_TRUE(ReadUntil(mMaster, log, [](const MasterLog &l) { return !l.OutOfBand().empty(); }, 8s))
        << mRunner->output();
    EXPECT_EQ(log.OutOfBand(), std::vector<uint8_t>{0x29}) << "failed";
    EXPECT_LT(log.Feedback().size(), 20u) << "the program did not run to its end";
    EXPECT_EQ(log.Replies(), std::vector<uint8_t>{0x28});
}

TEST_F(UsbSimService, AnAppsCloseSessionNeverReachesTheCameraAndALostSessionIsReopened) {
    ASSERT_NO_FATAL_FAILURE(Start({"generic"}));
    const int opensBefore = OperationCount(kOpOpenSession);
    PtpAnswer closed = PtpExchange(mMaster, PtpCommand(kOpCloseSession, 51));
    ASSERT_TRUE(closed.complete);
    EXPECT_EQ(closed.ResponseCode(), 0x2001);
    // The response is the last message, and it must carry the app's own id even though the service
    // answered in the camera's place.
    EXPECT_EQ(bytes_to_uint32(closed.messages.back().payload.data() + 8), 51u);
    // The service keeps its session open after the app's close, so a request to open one is
    // refused as Session Already Open.
    EXPECT_EQ(PtpExchange(mMaster, PtpCommand(kOpOpenSession, 52, {9})).ResponseCode(), 0x201E);
    EXPECT_EQ(OperationCount(kOpCloseSession), 0);
    EXPECT_EQ(OperationCount(kOpOpenSession), opensBefore);
    EXPECT_EQ(mRunner->Command("session", "session "), "open");

    // Now the camera drops the session by itself.
    ASSERT_EQ(mRunner->Command("session close", "session "), "closed by the camera");
    // The service learns of the loss only through an exchange: this request takes the camera's
    // refusal, and the query after it already reports no session.
    EXPECT_EQ(PtpExchange(mMaster, PtpCommand(kOpGetNumObjects, 53, {0xFFFFFFFFu})).ResponseCode(), 0x2003);
    EXPECT_EQ(SessionActive(), 0);
    // The app sends no OpenSession here; the service has to reopen the session by itself.
    EXPECT_TRUE(WaitForSession(true, 7s)) << mRunner->output();
    EXPECT_EQ(mRunner->Command("session", "session "), "open");
    EXPECT_EQ(OperationCount(kOpOpenSession), opensBefore + 1);
    EXPECT_EQ(PtpExchange(mMaster, PtpCommand(kOpGetNumObjects, 54, {0xFFFFFFFFu})).ResponseCode(), 0x2001);
}

// A master, a viewer or a capture program that puts two commands (or a
// command and a stray container) into one message would make the camera
// answer both, and every later request would get the answer of the one
// before it. Such a message is refused before it reaches the camera, with an
// answer on the sender's own connection: Operation Not Supported, the
// sender's transaction id, the reason as parameter. A request that does not
// start with a command is refused at once as well, instead of holding the
// camera until its read times out. Afterwards the camera answers in step.
TEST_F(UsbSimService, MessagesThatAreNotOneTransactionAreRefusedAndTheCameraStaysInStep) {
    qtest::TempDir card;
    const char *const names[] = {"alpha.txt", "bravo.txt", "charlie.txt"};
    for (const char *name : names) qtest::WriteFile(card.file(name), name);
    ASSERT_NO_FATAL_FAILURE(Start({"generic"}, card.path()));

    // A viewer, listed once it has answered a ping.
    ASSERT_TRUE(qtest::WriteAll(mMaster, qtest::Message(0x0C, {6, 0, 0, 0, 0x70, 1})));
    int viewer = qtest::ConnectLoopbackWithin(mViewerPort, 8s);
    ASSERT_GE(viewer, 0);
    ASSERT_TRUE(qtest::WriteAll(viewer, qtest::Message(0x0C, {5, 0, 0, 0, 0xB0})));
    for (Received message; message.type != 0x0C;) ASSERT_TRUE(qtest::ReadMessage(viewer, message, 5s));

    auto join = [](std::initializer_list<Bytes> parts) {
        Bytes run;
        for (const Bytes &part : parts) run.insert(run.end(), part.begin(), part.end());
        return run;
    };
    auto container = [](uint16_t type, uint16_t code, uint32_t id) {
        Bytes bytes(12);
        uint32_to_bytes(12, bytes.data());
        uint16_to_bytes(type, bytes.data() + 4);
        uint16_to_bytes(code, bytes.data() + 6);
        uint32_to_bytes(id, bytes.data() + 8);
        return bytes;
    };
    const struct {
        const char *name;
        Bytes run;
        uint32_t reason;
    } refused[] = {
        {"two commands", join({PtpCommand(kOpGetObjectInfo, 21, {1}), PtpCommand(kOpGetObjectInfo, 22, {2})}), 4},
        {"command, data, command",
         join({PtpCommand(kOpGetObjectInfo, 23, {1}), container(2, kOpGetObjectInfo, 23),
               PtpCommand(kOpGetObjectInfo, 23, {2})}),
         4},
        {"command and a response", join({PtpCommand(kOpGetNumObjects, 24, {0xFFFFFFFFu}), container(3, 0x2001, 24)}),
         4},
        {"a data container", container(2, kOpGetObjectInfo, 25), 2},
        {"a response container", container(3, 0x2001, 26), 2},
        {"a container of type 9", container(9, kOpGetObjectInfo, 27), 2},
        {"six parameters", PtpCommand(kOpGetObjectInfo, 28, {1, 2, 3, 4, 5, 6}), 3},
    };
    const int infosBefore = OperationCount(kOpGetObjectInfo);
    const int countsBefore = OperationCount(kOpGetNumObjects);
    for (int fd : {mMaster, viewer}) {
        for (const auto &c : refused) {
            const std::string who = std::string(fd == mMaster ? "master, " : "viewer, ") + c.name;
            // Answered at once: a request that reached the camera would
            // hold it for its read time-out first.
            PtpAnswer answer = PtpExchange(fd, c.run, 3s);
            ASSERT_TRUE(answer.complete) << who;
            ASSERT_EQ(answer.messages.size(), 1u) << who;
            const Bytes &response = answer.messages[0].payload;
            ASSERT_EQ(response.size(), 16u) << who;
            EXPECT_EQ(bytes_to_uint16(response.data() + 4), 3) << who;
            EXPECT_EQ(answer.ResponseCode(), 0x2005) << who;
            EXPECT_EQ(bytes_to_uint32(response.data() + 8), bytes_to_uint32(c.run.data() + 8)) << who;
            EXPECT_EQ(bytes_to_uint32(response.data() + 12), c.reason) << who;
        }
    }
    // A capture program with such a step is refused as malformed and never
    // runs.
    {
        using namespace ctest;
        const Bytes twoCommands = Ptp({PtpCommand(kOpGetObjectInfo, 0, {1}), PtpCommand(kOpGetObjectInfo, 0, {2})});
        ASSERT_TRUE(qtest::WriteAll(mMaster, qtest::Message(0x0D, Program({0x28}, {twoCommands}))));
        MasterLog log;
        ASSERT_TRUE(ReadUntil(mMaster, log, [](const MasterLog &l) { return !l.Replies().empty(); }, 5s));
        ReadFor(mMaster, log, 500ms);
        EXPECT_EQ(log.Replies(), std::vector<uint8_t>{0x29});
        EXPECT_TRUE(log.OutOfBand().empty()) << "the program ran";
    }
    EXPECT_EQ(OperationCount(kOpGetObjectInfo), infosBefore) << "a refused request reached the camera";
    EXPECT_EQ(OperationCount(kOpGetNumObjects), countsBefore) << "a refused request reached the camera";

    // Three different objects, three different answers, each its own.
    for (uint32_t handle = 1; handle <= 3; ++handle) {
        for (int fd : {mMaster, viewer}) {
            const uint32_t id = 100 + handle * 2 + (fd == viewer ? 1 : 0);
            PtpAnswer info = PtpExchange(fd, PtpCommand(kOpGetObjectInfo, id, {handle}), 5s);
            ASSERT_TRUE(info.complete) << handle;
            EXPECT_EQ(info.ResponseCode(), 0x2001) << handle;
            EXPECT_EQ(bytes_to_uint32(info.messages.back().payload.data() + 8), id) << handle;
            const Bytes data = info.Data();
            const std::string text(data.begin(), data.end());
            for (uint32_t other = 1; other <= 3; ++other)
                EXPECT_EQ(text.find(PtpText(names[other - 1])) != std::string::npos, other == handle)
                    << "GetObjectInfo " << handle << " names " << names[other - 1];
        }
    }
    close(viewer);
}

// A camera out of step with the bridge (it answered one request twice, so a
// stale answer waits in front of the next one): the production binary never
// hands the stale answer on. The request that finds it gets a made-up General
// Error with its own transaction id, the link stays up, and the requests after
// it get their own answers.
TEST_F(UsbSimService, AnAnswerOfAnotherTransactionIsNeverHandedOnAndTheLinkHeals) {
    qtest::TempDir card;
    const char *const names[] = {"alpha.txt", "bravo.txt", "charlie.txt"};
    for (const char *name : names) qtest::WriteFile(card.file(name), name);
    ASSERT_NO_FATAL_FAILURE(Start({"generic"}, card.path()));
    auto named = [&](const PtpAnswer &answer) {
        const Bytes data = answer.Data();
        const std::string text(data.begin(), data.end());
        std::string found;
        for (const char *name : names)
            if (text.find(PtpText(name)) != std::string::npos) found += name;
        return found;
    };

    ASSERT_EQ(mRunner->Command("twice 1", "twice "), "1");
    PtpAnswer first = PtpExchange(mMaster, PtpCommand(kOpGetObjectInfo, 61, {1}), 5s);
    ASSERT_TRUE(first.complete);
    EXPECT_EQ(named(first), "alpha.txt");

    PtpAnswer second = PtpExchange(mMaster, PtpCommand(kOpGetObjectInfo, 62, {2}), 5s);
    ASSERT_TRUE(second.complete);
    EXPECT_EQ(named(second), "") << "the stale answer was handed on";
    ASSERT_EQ(second.messages.size(), 1u);
    ASSERT_EQ(second.messages[0].payload.size(), 12u);
    EXPECT_EQ(second.ResponseCode(), 0x2002);
    EXPECT_EQ(bytes_to_uint32(second.messages[0].payload.data() + 8), 62u);
    EXPECT_EQ(SessionActive(), 1) << "the link was given up";

    for (uint32_t handle = 1; handle <= 3; ++handle) {
        PtpAnswer info = PtpExchange(mMaster, PtpCommand(kOpGetObjectInfo, 70 + handle, {handle}), 5s);
        ASSERT_TRUE(info.complete) << handle;
        EXPECT_EQ(info.ResponseCode(), 0x2001) << handle;
        EXPECT_EQ(named(info), names[handle - 1]) << handle;
        EXPECT_EQ(bytes_to_uint32(info.messages.back().payload.data() + 8), 70 + handle);
    }
}

// quorvex-cli, the reference host app, against the production binary: the
// library's host transport through Quorvex's relay to the camera on the
// emulated USB bus, as an app on a phone reaches a router.
TEST_F(UsbSimService, QuorvexCliReadsSetsCapturesAndDownloadsThroughTheProductionService) {
    qtest::TempDir card, work;
    std::string photo(3 * 1000 * 1000, '\0');
    // The pattern steps by 7 and by one more at each thousand: byte 999 is 81 and byte 1000 is 89,
    // not 88. Shifted or repeated blocks therefore show up in the comparison.
    for (size_t i = 0; i < photo.size(); ++i) photo[i] = static_cast<char>(i * 7 + i / 1000);
    qtest::WriteFile(card.file("IMG_0001.JPG"), photo);
    ASSERT_NO_FATAL_FAILURE(Start({"canon"}, card.path()));
    close(mMaster);  // the client becomes the master
    // Keeps TearDown from closing a descriptor number that may belong to something else by then.
    mMaster = -1;
    auto cli = [&](std::vector<std::string> args, std::string *output) {
        // The port option goes ahead of the command word. The list is taken by value because it is
        // changed here.
        args.insert(args.begin(), {"--port", std::to_string(mMasterPort)});
        qtest::ChildProcess client(qtest::BinaryPath("quorvex-cli"), args, {}, work.file("cli-output"));
        const int status = client.WaitForExit(30s);
        *output = client.output();
        return status;
    };
    std::string output;
    ASSERT_EQ(cli({"props"}, &output), 0) << output;
    EXPECT_NE(output.find("allowed: Auto ISO, ISO 100, ISO 125"), std::string::npos) << output;
    ASSERT_EQ(cli({"set", "ISO", "ISO 400"}, &output), 0) << output;
    EXPECT_NE(output.find("0xD103 set to ISO 400"), std::string::npos) << output;
    // A new process reads the value back, so it cannot come from the memory of the client that set
    // it.
    ASSERT_EQ(cli({"props"}, &output), 0) << output;
    const size_t iso = output.find("0xD103 ISO");
    ASSERT_NE(iso, std::string::npos) << output;
    // The search is limited to the property's own line, so a match elsewhere in the listing does
    // not count.
    EXPECT_NE(output.substr(iso, output.find('\n', iso) - iso).find("ISO 400"), std::string::npos) << output;

    ASSERT_EQ(cli({"capture", "--download", work.path()}, &output), 0) << output;
    // The file placed on the card is object 1, fetched below, so the new picture gets handle 2.
    EXPECT_NE(output.find("captured object 2\n"), std::string::npos) << output;
    const uint64_t captureSize = emu::FindProfile("canon")->captureSize;
    EXPECT_NE(output.find(std::to_string(captureSize) + " bytes written to " + work.path() + "/"), std::string::npos)
        << output;
    ASSERT_EQ(cli({"get", "1", work.file("first.jpg")}, &output), 0) << output;
    EXPECT_TRUE(qtest::ReadFile(work.file("first.jpg")) == photo) << "the card's file, byte for byte";
}

// A data phase far larger than the bridge holds goes to the camera through
// libusb in transfers while it still arrives; one the master breaks off is
// cancelled on the camera with the still-image class's Cancel request, so
// the camera is not left waiting for the rest and the next master is served.
TEST_F(UsbSimService, ALargeDataPhaseStreamsAndOneBrokenOffIsCancelledOnTheCamera) {
    ASSERT_NO_FATAL_FAILURE(Start({"generic"}));
    constexpr uint16_t kOpSetDevicePropValue = 0x1016;
    constexpr uint32_t kDataLength = 3u << 20;
    Bytes start = PtpCommand(kOpSetDevicePropValue, 0x31, {0x5007});
    const size_t commandLength = start.size();
    start.resize(commandLength + 12);
    uint32_to_bytes(12 + kDataLength, start.data() + commandLength);
    uint16_to_bytes(2, start.data() + commandLength + 4);
    uint16_to_bytes(kOpSetDevicePropValue, start.data() + commandLength + 6);
    uint32_to_bytes(0x31, start.data() + commandLength + 8);
    Bytes message(5);
    uint32_to_bytes(static_cast<uint32_t>(5 + start.size() + kDataLength), message.data());
    message[4] = 0x0A;
    message.insert(message.end(), start.begin(), start.end());

    std::map<std::string, int> before = mRunner->Stats(1);
    ASSERT_TRUE(qtest::WriteAll(mMaster, message));
    ASSERT_TRUE(qtest::WriteAll(mMaster, Bytes(1u << 20, 0x3C)));
    // The command and the first megabyte's transfers (256 KiB each), beside
    // at most a keep-alive or two.
    EXPECT_TRUE(qtest::WaitUntil([&] { return mRunner->Stats(1)["urbs-out"] >= before["urbs-out"] + 5; }, 5s))
        << "the camera gets the data while the rest is still to come";
    close(mMaster);
    mMaster = -1;
    EXPECT_TRUE(qtest::WaitUntil([&] { return mRunner->Stats(1)["urbs-control"] > before["urbs-control"]; }, 5s))
        << "the transaction is cancelled";
    mMaster = qtest::ConnectLoopbackWithin(mMasterPort, 5s);
    ASSERT_GE(mMaster, 0);
    EXPECT_EQ(PtpExchange(mMaster, PtpCommand(kOpGetDeviceInfo, 0x32), 8s).ResponseCode(), 0x2001)
        << mRunner->output();
    EXPECT_EQ(OperationCount(kOpSetDevicePropValue), 0);
    EXPECT_EQ(mRunner->Command("session", "session "), "open");
}

}  // namespace
