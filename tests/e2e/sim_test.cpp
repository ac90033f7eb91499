// The bridge with an emulated camera (quorvex-sim), driven over loopback
// TCP as an app would drive it.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <thread>
#include <vector>

#include "emulator/Camera.h"
#include "emulator/Profile.h"
#include "net/SocketController.h"
#include "support/TestSupport.h"
#include "transport/ByteOrder.h"

namespace {

using namespace std::chrono_literals;
using qtest::Bytes;
using qtest::Received;

constexpr uint16_t kOpGetDeviceInfo = 0x1001;
constexpr uint16_t kOpOpenSession = 0x1002;
constexpr uint16_t kOpCloseSession = 0x1003;
constexpr uint16_t kOpGetNumObjects = 0x1006;
constexpr uint16_t kOpGetObject = 0x1009;

using qtest::PtpAnswer;
using qtest::PtpCommand;
using qtest::PtpExchange;

// Connects to address:port; true when somebody accepted.
bool Connects(const char *address, int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address, &to.sin_addr);
    bool connected = connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0;
    close(fd);
    return connected;
}

class Sim : public ::testing::Test {
protected:
    void Start(const std::string &camera, std::vector<std::string> args = {},
               std::map<std::string, std::string> env = {}) {
        env["QUORVEX_ROOT"] = mRoot.path();
        env["QUORVEX_MASTER_PORT"] = std::to_string(mMasterPort);
        env["QUORVEX_VIEWER_PORT"] = std::to_string(mViewerPort);
        args.insert(args.begin(), {"--camera", camera});
        mProcess = std::make_unique<qtest::ChildProcess>(qtest::BinaryPath("quorvex-sim"), args, env,
                                                        mRoot.file("output"));
        mMaster = qtest::ConnectLoopbackWithin(mMasterPort, 10s);
        ASSERT_GE(mMaster, 0);
        ASSERT_TRUE(WaitForSession(true, 10s)) << mProcess->output();
    }

    void TearDown() override {
        if (mMaster >= 0) close(mMaster);
    }

    // 1 or 0 from the session query (control code 0x10), -1 without answer.
    int SessionActive() {
        if (!qtest::WriteAll(mMaster, qtest::Message(0x0C, {5, 0, 0, 0, 0x10}))) return -1;
        for (;;) {
            Received message;
            if (!qtest::ReadMessage(mMaster, message, 5s)) return -1;
            if (message.type == 0x0C && message.payload.size() == 6 && message.payload[4] == 0x10)
                return message.payload[5];
        }
    }

    bool WaitForSession(bool active, std::chrono::milliseconds limit) {
        return qtest::WaitUntil([&] { return SessionActive() == (active ? 1 : 0); }, limit);
    }

    // Sends a command line to the simulator and returns the line it answered.
    std::string SimCommand(const std::string &line, const std::string &answerPrefix) {
        return qtest::AskChild(*mProcess, line, answerPrefix);
    }

    int OperationCount(uint16_t code) { return qtest::OperationCount(*mProcess, code); }

    qtest::TempDir mRoot;
    int mMasterPort = qtest::FreePort();
    int mViewerPort = qtest::FreePort();
    std::unique_ptr<qtest::ChildProcess> mProcess;
    int mMaster = -1;
};

TEST_F(Sim, DeviceInfoComesBackWithTheRequestersTransactionId) {
    ASSERT_NO_FATAL_FAILURE(Start("canon"));
    PtpAnswer answer = PtpExchange(mMaster, PtpCommand(kOpGetDeviceInfo, 0x5150));
    ASSERT_TRUE(answer.complete);
    ASSERT_EQ(answer.messages.size(), 2u) << "one data container, one response";
    for (const Received &message : answer.messages) {
        EXPECT_EQ(message.type, 0x0A);
        EXPECT_EQ(bytes_to_uint32(message.payload.data() + 8), 0x5150u);
        EXPECT_EQ(bytes_to_uint32(message.payload.data()), message.payload.size()) << "whole containers";
    }
    EXPECT_EQ(bytes_to_uint16(answer.messages[0].payload.data() + 4), 2);
    EXPECT_EQ(answer.ResponseCode(), 0x2001);
    const std::string data(answer.messages[0].payload.begin(), answer.messages[0].payload.end());
    EXPECT_NE(data.find(std::string("C\0a\0n\0o\0n\0", 10)), std::string::npos);
}

TEST_F(Sim, ADialTurnedOnTheCameraChangesWhatAnAppReads) {
    ASSERT_NO_FATAL_FAILURE(Start("nikon"));
    constexpr uint16_t kOpGetDevicePropValue = 0x1015;
    constexpr uint32_t kFNumber = 0x5007;
    EXPECT_EQ(SimCommand("dial 0x5007 800", "dial "), "dial 0x5007 800");
    PtpAnswer answer = PtpExchange(mMaster, PtpCommand(kOpGetDevicePropValue, 3, {kFNumber}));
    ASSERT_EQ(answer.ResponseCode(), 0x2001);
    EXPECT_EQ(answer.Data(), (qtest::Bytes{0x20, 0x03}));
    EXPECT_EQ(SimCommand("dial 0x5003 5520x3680", "dial "), "dial 0x5003 5520x3680");  // a text property
    // Only what the camera's list holds.
    EXPECT_NE(SimCommand("dial 0x5007 801", "error: ").find("not allowed"), std::string::npos);
    EXPECT_NE(SimCommand("dial 0x5999 1", "error: ").find("no property 0x5999"), std::string::npos);
}

TEST_F(Sim, ALargeObjectArrivesInPiecesOfAtMost5120000Bytes) {
    ASSERT_NO_FATAL_FAILURE(Start("generic"));
    std::string line = SimCommand("generate big.jpg 11999988", "object ");
    ASSERT_FALSE(line.empty()) << mProcess->output();
    uint32_t handle = static_cast<uint32_t>(atoi(line.c_str() + 7));

    PtpAnswer answer = PtpExchange(mMaster, PtpCommand(kOpGetObject, 77, {handle}), 30s);
    ASSERT_TRUE(answer.complete);
    ASSERT_EQ(answer.messages.size(), 4u);
    const struct {
        uint8_t type;
        size_t size;
    } expected[] = {{0x0A, 5120000}, {0x0B, 5120000}, {0x0B, 1760000}, {0x0A, 12}};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(answer.messages[i].type, expected[i].type) << i;
        EXPECT_EQ(answer.messages[i].payload.size(), expected[i].size) << i;
    }
    EXPECT_EQ(bytes_to_uint32(answer.messages[0].payload.data()), 12000000u);
    EXPECT_EQ(bytes_to_uint32(answer.messages[0].payload.data() + 8), 77u);
    EXPECT_EQ(answer.ResponseCode(), 0x2001);
    EXPECT_EQ(bytes_to_uint32(answer.messages[3].payload.data() + 8), 77u);
}

TEST_F(Sim, ARequestFindingTheCameraHeldIsAnsweredBusyWithItsOwnId) {
    ASSERT_NO_FATAL_FAILURE(Start("generic"));
    // The next keep-alive's answer is held back for 10 s, so the transport
    // stays locked longer than the relay waits.
    int keepAlives = OperationCount(kOpGetNumObjects);
    SimCommand("delay 10000 1", "delay ");
    ASSERT_TRUE(qtest::WaitUntil([&] { return OperationCount(kOpGetNumObjects) > keepAlives; }, 8s));
    PtpAnswer answer = PtpExchange(mMaster, PtpCommand(kOpGetDeviceInfo, 4242));
    ASSERT_TRUE(answer.complete);
    ASSERT_EQ(answer.messages.size(), 1u);
    EXPECT_EQ(answer.ResponseCode(), 0x2019);
    EXPECT_EQ(bytes_to_uint32(answer.messages[0].payload.data() + 8), 4242u);
}

TEST_F(Sim, UnpluggingEndsTheSessionAndReplugOpensANewOne) {
    ASSERT_NO_FATAL_FAILURE(Start("canon"));
    int sessionsBefore = OperationCount(0x1002);
    SimCommand("unplug", "unplugged");
    PtpAnswer answer = PtpExchange(mMaster, PtpCommand(kOpGetDeviceInfo, 9));
    ASSERT_TRUE(answer.complete);
    EXPECT_EQ(answer.ResponseCode(), 0x2003) << "the write to the camera failed";
    EXPECT_TRUE(WaitForSession(false, 6s));

    SimCommand("replug", "plugged");
    EXPECT_TRUE(WaitForSession(true, 10s)) << mProcess->output();
    EXPECT_GT(OperationCount(0x1002), sessionsBefore);
    EXPECT_EQ(PtpExchange(mMaster, PtpCommand(kOpGetDeviceInfo, 10)).ResponseCode(), 0x2001);
}

TEST_F(Sim, AnIdleCameraGetsAKeepAliveEveryFiveSeconds) {
    ASSERT_NO_FATAL_FAILURE(Start("generic"));
    int before = OperationCount(kOpGetNumObjects);
    std::this_thread::sleep_for(11s);
    int after = OperationCount(kOpGetNumObjects);
    EXPECT_GE(after - before, 2);
    EXPECT_LE(after - before, 3);
}

// An EOS body that does not list the vendor keep-alive is kept awake with
// GetNumObjects, and a keep-alive the library refuses never drops the
// camera: one session throughout, a keep-alive every five seconds.
TEST_F(Sim, AnEosBodyWithoutTheVendorKeepAliveKeepsOneSession) {
    ASSERT_NO_FATAL_FAILURE(Start("canon-basic"));
    int before = OperationCount(kOpGetNumObjects);
    std::this_thread::sleep_for(16s);
    EXPECT_EQ(OperationCount(0x1002), 1) << "the session was opened again\n" << mProcess->output();
    EXPECT_GE(OperationCount(kOpGetNumObjects) - before, 2);
    EXPECT_EQ(OperationCount(0x911D), 0);
    EXPECT_EQ(SessionActive(), 1);
}

TEST_F(Sim, ABusyCameraStillGetsAKeepAliveEveryMinute) {
    ASSERT_NO_FATAL_FAILURE(Start("generic"));
    int before = OperationCount(kOpGetNumObjects);
    auto end = std::chrono::steady_clock::now() + 62s;
    int requests = 0;
    while (std::chrono::steady_clock::now() < end) {
        ASSERT_EQ(PtpExchange(mMaster, PtpCommand(kOpGetDeviceInfo, static_cast<uint32_t>(requests))).ResponseCode(),
                  0x2001);
        ++requests;
        std::this_thread::sleep_for(1s);
    }
    int keepAlives = OperationCount(kOpGetNumObjects) - before;
    EXPECT_GE(keepAlives, 1) << "no keep-alive in a minute of traffic";
    EXPECT_LE(keepAlives, 2) << "keep-alives although the camera was never idle";
}

TEST_F(Sim, ACameraAnsweringOpenSessionWithAnErrorCountsAsActive) {
    ASSERT_NO_FATAL_FAILURE(Start("generic"));
    SimCommand("unplug", "unplugged");
    ASSERT_EQ(PtpExchange(mMaster, PtpCommand(kOpGetDeviceInfo, 1)).ResponseCode(), 0x2003);
    ASSERT_TRUE(WaitForSession(false, 6s));
    // Both tries of the bridge's OpenSession are answered Device Busy.
    SimCommand("busy 2", "busy ");
    SimCommand("replug", "plugged");
    EXPECT_TRUE(WaitForSession(true, 10s));
    EXPECT_EQ(SimCommand("session", "session "), "session closed") << "the camera has no session";
}

// The bridge owns the session: an app's CloseSession and OpenSession are
// answered without disturbing it, on the app's own connection.
TEST_F(Sim, AnAppsSessionRequestsAreAnsweredByTheBridgeAndTheSessionStaysOpen) {
    ASSERT_NO_FATAL_FAILURE(Start("canon"));
    const int opensBefore = OperationCount(kOpOpenSession);

    PtpAnswer closed = PtpExchange(mMaster, PtpCommand(kOpCloseSession, 31));
    ASSERT_TRUE(closed.complete);
    ASSERT_EQ(closed.messages.size(), 1u);
    EXPECT_EQ(closed.messages[0].payload.size(), 12u);
    EXPECT_EQ(closed.ResponseCode(), 0x2001);
    EXPECT_EQ(bytes_to_uint32(closed.messages[0].payload.data() + 8), 31u);

    PtpAnswer opened = PtpExchange(mMaster, PtpCommand(kOpOpenSession, 32, {7}));
    ASSERT_TRUE(opened.complete);
    ASSERT_EQ(opened.messages.size(), 1u);
    ASSERT_EQ(opened.messages[0].payload.size(), 16u) << "the open session's id as parameter";
    EXPECT_EQ(opened.ResponseCode(), 0x201E);
    EXPECT_EQ(bytes_to_uint32(opened.messages[0].payload.data() + 8), 32u);
    EXPECT_EQ(bytes_to_uint32(opened.messages[0].payload.data() + 12), 1u);

    EXPECT_EQ(OperationCount(kOpCloseSession), 0) << "CloseSession reached the camera";
    EXPECT_EQ(OperationCount(kOpOpenSession), opensBefore) << "OpenSession reached the camera";
    EXPECT_EQ(SimCommand("session", "session "), "session open");
    EXPECT_EQ(SessionActive(), 1);
    EXPECT_EQ(PtpExchange(mMaster, PtpCommand(kOpGetNumObjects, 33, {0xFFFFFFFFu})).ResponseCode(), 0x2001);
}

// The camera loses its session by itself: the first relayed request finds
// out, 0x10 reports 0 at once, and the supervisor opens the session again
// within one keep-alive period.
TEST_F(Sim, ASessionTheCameraLostIsReopenedAfterARelayedRequestFindsOut) {
    ASSERT_NO_FATAL_FAILURE(Start("canon"));
    const int opensBefore = OperationCount(kOpOpenSession);
    SimCommand("session close", "session closed");
    EXPECT_EQ(PtpExchange(mMaster, PtpCommand(kOpGetNumObjects, 41, {0xFFFFFFFFu})).ResponseCode(), 0x2003);
    EXPECT_EQ(SessionActive(), 0) << "0x10 must not report a session the camera does not have";

    const auto lostAt = std::chrono::steady_clock::now();
    EXPECT_TRUE(WaitForSession(true, 8s)) << mProcess->output();
    EXPECT_LE(std::chrono::steady_clock::now() - lostAt, 6s) << "more than one keep-alive period";
    EXPECT_EQ(SimCommand("session", "session "), "session open");
    EXPECT_EQ(OperationCount(kOpOpenSession), opensBefore + 1);
    EXPECT_EQ(PtpExchange(mMaster, PtpCommand(kOpGetNumObjects, 42, {0xFFFFFFFFu})).ResponseCode(), 0x2001);
}

TEST_F(Sim, ASessionTheCameraLostIsReopenedWhenAKeepAliveFindsOut) {
    ASSERT_NO_FATAL_FAILURE(Start("canon"));
    const int opensBefore = OperationCount(kOpOpenSession);
    const int keepAlives = OperationCount(0x911D);
    SimCommand("session close", "session closed");
    // No app traffic: the next quiet period's keep-alive (within 5 s) is
    // answered Session Not Open and the session is opened at once.
    ASSERT_TRUE(qtest::WaitUntil([&] { return OperationCount(kOpOpenSession) > opensBefore; }, 8s))
        << mProcess->output();
    EXPECT_GT(OperationCount(0x911D), keepAlives);
    EXPECT_EQ(SimCommand("session", "session "), "session open");
    EXPECT_EQ(SessionActive(), 1);
    EXPECT_EQ(PtpExchange(mMaster, PtpCommand(kOpGetDeviceInfo, 43)).ResponseCode(), 0x2001);
}

TEST_F(Sim, TheSerialGivenOnTheCommandLineAnswersControl0x20) {
    // The serial file is replaced whole, through a new temporary file: links
    // planted at either name are replaced or removed, never written through.
    const std::string victim = mRoot.file("victim");
    qtest::WriteFile(victim, "precious");
    std::filesystem::create_directories(mRoot.file("etc"));
    std::filesystem::create_symlink(victim, mRoot.file("etc/KorvalentSerial"));
    std::filesystem::create_symlink(victim, mRoot.file("etc/KorvalentSerial.tmp"));
    ASSERT_NO_FATAL_FAILURE(Start("canon", {"--serial", "QVX12345"}));
    EXPECT_EQ(qtest::ReadFile(victim), "precious");
    EXPECT_FALSE(std::filesystem::is_symlink(mRoot.file("etc/KorvalentSerial")));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(mRoot.file("etc/KorvalentSerial.tmp"))));
    EXPECT_EQ(qtest::ReadFile(mRoot.file("etc/KorvalentSerial")), "QVX12345\n");
    ASSERT_TRUE(qtest::WriteAll(mMaster, qtest::Message(0x0C, {5, 0, 0, 0, 0x20})));
    Received reply;
    ASSERT_TRUE(qtest::ReadMessage(mMaster, reply, 5s));
    EXPECT_EQ(reply.type, 0x0C);
    EXPECT_EQ(std::string(reply.payload.begin(), reply.payload.end()), std::string("\x0d\0\0\0\x20QVX12345", 13));
}

TEST(SimCommandLine, ASerialIsRefusedWithoutARootOrOfTheWrongLength) {
    qtest::TempDir dir;
    const struct {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        const char *message;
    } cases[] = {
        {{"--serial", "QVX12345"}, {{"QUORVEX_ROOT", ""}}, "--serial needs QUORVEX_ROOT"},
        {{"--serial", "SHORT"}, {{"QUORVEX_ROOT", dir.path()}}, "usage:"},
        {{"--serial", "TOO-LONG-1"}, {{"QUORVEX_ROOT", dir.path()}}, "usage:"},
    };
    for (const auto &c : cases) {
        qtest::ChildProcess sim(qtest::BinaryPath("quorvex-sim"), c.args, c.env, dir.file("output"));
        EXPECT_EQ(sim.WaitForExit(10s), 2) << c.args[1];
        EXPECT_NE(sim.output().find(c.message), std::string::npos) << sim.output();
    }
    EXPECT_FALSE(qtest::FileExists(dir.file("etc/KorvalentSerial")));
}

// 127.0.0.2 is another address of this machine (the whole of 127/8 is
// loopback), so it stands for the router's Wi-Fi address.
TEST_F(Sim, TheListenersTakeEveryAddressUnlessABindAddressIsGiven) {
    ASSERT_NO_FATAL_FAILURE(Start("generic"));
    EXPECT_TRUE(Connects("127.0.0.2", mMasterPort));
    mProcess.reset();
    close(mMaster);
    mMaster = -1;

    ASSERT_NO_FATAL_FAILURE(Start("generic", {}, {{"QUORVEX_BIND_ADDRESS", "127.0.0.1"}}));
    EXPECT_FALSE(Connects("127.0.0.2", mMasterPort));
    // The viewer port too, once viewers are allowed.
    ASSERT_TRUE(qtest::WriteAll(mMaster, qtest::Message(0x0C, {6, 0, 0, 0, 0x70, 1})));
    ASSERT_TRUE(qtest::WaitUntil([&] { return Connects("127.0.0.1", mViewerPort); }, 8s));
    EXPECT_FALSE(Connects("127.0.0.2", mViewerPort));
}

TEST_F(Sim, ABindAddressThatIsNoAddressOpensNoPort) {
    std::map<std::string, std::string> env = {{"QUORVEX_ROOT", mRoot.path()},
                                              {"QUORVEX_MASTER_PORT", std::to_string(mMasterPort)},
                                              {"QUORVEX_BIND_ADDRESS", "all"}};
    mProcess = std::make_unique<qtest::ChildProcess>(qtest::BinaryPath("quorvex-sim"),
                                                    std::vector<std::string>{"--camera", "generic"}, env,
                                                    mRoot.file("output"));
    ASSERT_TRUE(mProcess->WaitForOutput("is not an IPv4 address", 10s)) << mProcess->output();
    EXPECT_FALSE(Connects("127.0.0.1", mMasterPort));
    EXPECT_FALSE(Connects("127.0.0.2", mMasterPort));
}

// Masters that connect one after the other, each with a request for a slow
// camera, are replaced at once, but their readers stay until the request is
// over. Their number is capped: later connections wait in the backlog and
// are served once earlier readers have ended.
TEST_F(Sim, ReplacedMastersWaitingForTheCameraHoldAtMostTheReaderLimitOfThreads) {
    ASSERT_NO_FATAL_FAILURE(Start("generic"));
    const std::string tasks = "/proc/" + std::to_string(mProcess->pid()) + "/task";
    auto threads = [&] { return static_cast<long>(std::distance(std::filesystem::directory_iterator(tasks),
                                                                std::filesystem::directory_iterator())); };
    const long atRest = threads();  // with one master reader
    SimCommand("delay 1500 10", "delay ");
    std::vector<int> masters;
    for (int i = 0; i < 6; ++i) {
        int fd = qtest::ConnectLoopbackWithin(mMasterPort, 2s);
        ASSERT_GE(fd, 0);
        masters.push_back(fd);
        ASSERT_TRUE(qtest::WriteAll(fd, qtest::Message(0x0A, PtpCommand(kOpGetDeviceInfo, 100 + i))));
    }
    long peak = 0;
    const int last = masters.back();
    bool answered = false;
    qtest::WaitUntil(
        [&] {
            peak = std::max(peak, threads());
            Received message;
            while (qtest::ReadMessage(last, message, 50ms))
                if (message.type == 0x0A) answered = true;
            return answered;
        },
        14s);
    EXPECT_TRUE(answered) << "the last master was served";
    EXPECT_LE(peak, atRest - 1 + kMaxMasterReaders);
    for (int fd : masters) close(fd);
}

}  // namespace

namespace {

// The generated object the simulator made as handle, byte for byte.
Bytes GeneratedContent(const std::string &name, uint64_t size, uint32_t handle) {
    emu::Camera reference(*emu::FindProfile("generic"));
    uint32_t same = 0;
    while (same < handle) same = reference.AddGeneratedObject(name, size);
    return reference.ObjectContent(handle);
}

struct PieceLayout {
    uint64_t objectSize;
    std::vector<size_t> messages;  // payload sizes of the data phase's messages
};

}  // namespace

// Each piece is streamed from the camera into a message announced with the
// piece's length; at and around the piece boundaries the messages still
// carry exactly the container's bytes.
TEST_F(Sim, PiecesAroundTheirBoundariesArriveByteForByte) {
    ASSERT_NO_FATAL_FAILURE(Start("generic"));
    const PieceLayout layouts[] = {
        {5120000 - 12, {5120000}},               // one whole piece, a multiple of the packet size
        {5120000 - 11, {5120000, 1}},            // one byte into a second piece
        {2 * 5120000 - 12, {5120000, 5120000}},  // two whole pieces
        {300, {312}},                            // a container in its first chunk
    };
    for (const PieceLayout &layout : layouts) {
        SCOPED_TRACE(layout.objectSize);
        std::string line = SimCommand("generate object.bin " + std::to_string(layout.objectSize), "object ");
        ASSERT_FALSE(line.empty()) << mProcess->output();
        uint32_t handle = static_cast<uint32_t>(atoi(line.c_str() + 7));
        PtpAnswer answer = PtpExchange(mMaster, PtpCommand(kOpGetObject, 9, {handle}), 30s);
        ASSERT_TRUE(answer.complete);
        ASSERT_EQ(answer.messages.size(), layout.messages.size() + 1);
        for (size_t i = 0; i < layout.messages.size(); ++i) {
            EXPECT_EQ(answer.messages[i].type, i == 0 ? 0x0A : 0x0B) << i;
            EXPECT_EQ(answer.messages[i].payload.size(), layout.messages[i]) << i;
        }
        EXPECT_EQ(answer.ResponseCode(), 0x2001);
        EXPECT_TRUE(answer.Data() == GeneratedContent("object.bin", layout.objectSize, handle));
    }
}

// The camera goes away while a piece is on its way: the message under way
// cannot be completed, so the requester's connection is shut down rather
// than left with a message cut short; the camera link is closed, and a
// replugged camera gets a new session.
TEST_F(Sim, ACameraLostInTheMiddleOfAPieceEndsTheConnectionWithoutATornMessage) {
    ASSERT_NO_FATAL_FAILURE(Start("generic"));
    std::string line = SimCommand("generate big.jpg 60000000", "object ");
    ASSERT_FALSE(line.empty());
    uint32_t handle = static_cast<uint32_t>(atoi(line.c_str() + 7));
    ASSERT_TRUE(qtest::WriteAll(mMaster, qtest::Message(0x0A, PtpCommand(kOpGetObject, 3, {handle}))));

    // Read a little, then stop: the relay fills the socket's buffers and
    // waits in the middle of the answer, where the camera is pulled.
    Bytes stream(1 << 20);
    ASSERT_TRUE(qtest::WaitUntil([&] { return recv(mMaster, stream.data(), 5, MSG_PEEK | MSG_DONTWAIT) == 5; }, 10s));
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(SimCommand("unplug", "unplugged"), "unplugged");

    // Everything that still comes, up to the end of the connection.
    stream.clear();
    bool ended = false;
    for (auto until = std::chrono::steady_clock::now() + 15s; std::chrono::steady_clock::now() < until;) {
        uint8_t buffer[1 << 16];
        pollfd p{mMaster, POLLIN, 0};
        if (poll(&p, 1, 1000) <= 0) continue;
        ssize_t n = recv(mMaster, buffer, sizeof buffer, 0);
        if (n <= 0) {
            ended = true;
            break;
        }
        stream.insert(stream.end(), buffer, buffer + n);
    }
    ASSERT_TRUE(ended) << "the connection was not shut down";

    // Whole pieces, then at most one cut short, and never a response.
    size_t at = 0, whole = 0;
    while (stream.size() - at >= 5) {
        uint32_t length = bytes_to_uint32(stream.data() + at);
        uint8_t type = stream[at + 4];
        ASSERT_EQ(length, 5120005u) << "message " << whole;
        ASSERT_EQ(type, whole == 0 ? 0x0A : 0x0B) << "message " << whole;
        if (stream.size() - at < length) break;
        at += length;
        ++whole;
    }
    EXPECT_LT(whole, 12u) << "the whole answer came";

    close(mMaster);
    ASSERT_EQ(SimCommand("replug", "plugged"), "plugged");
    mMaster = qtest::ConnectLoopbackWithin(mMasterPort, 10s);
    ASSERT_TRUE(WaitForSession(true, 15s)) << mProcess->output();
    PtpAnswer answer = PtpExchange(mMaster, PtpCommand(kOpGetDeviceInfo, 4));
    ASSERT_TRUE(answer.complete);
    EXPECT_EQ(answer.ResponseCode(), 0x2001);
}

// ---- The master's large data phases stream to the camera ----

constexpr uint16_t kOpSetDevicePropValue = 0x1016;

// The start of a PTP message carrying a command and a data phase of
// dataLength bytes: network header, command container, data container
// header. The data bytes follow separately.
Bytes DataPhaseStart(uint16_t code, uint32_t transactionId, const std::vector<uint32_t> &params, uint32_t dataLength) {
    Bytes containers = PtpCommand(code, transactionId, params);
    const size_t commandLength = containers.size();
    containers.resize(commandLength + 12);
    uint32_to_bytes(12 + dataLength, containers.data() + commandLength);
    uint16_to_bytes(2, containers.data() + commandLength + 4);
    uint16_to_bytes(code, containers.data() + commandLength + 6);
    uint32_to_bytes(transactionId, containers.data() + commandLength + 8);
    Bytes message(5);
    uint32_to_bytes(static_cast<uint32_t>(5 + containers.size() + dataLength), message.data());
    message[4] = 0x0A;
    message.insert(message.end(), containers.begin(), containers.end());
    return message;
}

// The response container of the answer that comes next on fd (data
// containers before it are passed over); empty when none came in time.
Bytes NextResponse(int fd, std::chrono::milliseconds limit) {
    for (;;) {
        Received message;
        if (!qtest::ReadMessage(fd, message, limit)) return {};
        if (message.type == 0x0A && message.payload.size() >= 12 && bytes_to_uint16(message.payload.data() + 4) == 3)
            return message.payload;
    }
}

size_t CameraBuffered(const std::string &answer) {
    return answer.rfind("buffered ", 0) == 0 ? std::stoul(answer.substr(9)) : 0;
}

// A data phase far larger than the bridge may hold (3 MiB, as large as the
// whole inbound budget) reaches the camera while it is still arriving: the
// bridge passes it on transfer by transfer instead of gathering it first.
TEST_F(Sim, AMastersLargeDataPhaseReachesTheCameraAsItArrives) {
    ASSERT_NO_FATAL_FAILURE(Start("generic"));
    constexpr uint32_t kDataLength = 3u << 20;
    Bytes data(kDataLength);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + i / 4099);
    ASSERT_TRUE(qtest::WriteAll(mMaster, DataPhaseStart(kOpSetDevicePropValue, 0x77, {0x5007}, kDataLength)));
    ASSERT_TRUE(qtest::WriteAll(mMaster, data.data(), 1u << 20));
    EXPECT_TRUE(qtest::WaitUntil([&] { return CameraBuffered(SimCommand("buffered", "buffered ")) >= 512u * 1024u; }, 5s))
        << "the camera has the first part while the rest is still to come";
    ASSERT_TRUE(qtest::WriteAll(mMaster, data.data() + (1u << 20), kDataLength - (1u << 20)));
    const Bytes response = NextResponse(mMaster, 10s);
    ASSERT_GE(response.size(), 12u) << "the camera answered the whole data phase";
    EXPECT_EQ(bytes_to_uint32(response.data() + 8), 0x77u) << "with the master's transaction id";
    EXPECT_EQ(CameraBuffered(SimCommand("buffered", "buffered ")), 0u);
    EXPECT_EQ(OperationCount(kOpSetDevicePropValue), 1);
    PtpAnswer answer = PtpExchange(mMaster, PtpCommand(kOpGetDeviceInfo, 0x78));
    EXPECT_EQ(answer.ResponseCode(), 0x2001) << "the stream stayed in step";
}

// A master that breaks off in the middle of a streamed data phase leaves
// no half transaction behind: the camera is told to cancel it, and the
// next master is served at once.
TEST_F(Sim, AMasterThatBreaksOffADataPhaseLeavesTheCameraReady) {
    ASSERT_NO_FATAL_FAILURE(Start("generic"));
    constexpr uint32_t kDataLength = 3u << 20;
    Bytes part(1u << 20, 0x5A);
    ASSERT_TRUE(qtest::WriteAll(mMaster, DataPhaseStart(kOpSetDevicePropValue, 0x91, {0x5007}, kDataLength)));
    ASSERT_TRUE(qtest::WriteAll(mMaster, part));
    ASSERT_TRUE(qtest::WaitUntil([&] { return CameraBuffered(SimCommand("buffered", "buffered ")) > 0; }, 5s));
    close(mMaster);
    mMaster = -1;
    EXPECT_TRUE(qtest::WaitUntil([&] { return CameraBuffered(SimCommand("buffered", "buffered ")) == 0; }, 5s))
        << "the camera dropped the half data phase";
    mMaster = qtest::ConnectLoopbackWithin(mMasterPort, 5s);
    ASSERT_GE(mMaster, 0);
    PtpAnswer answer = PtpExchange(mMaster, PtpCommand(kOpGetDeviceInfo, 0x92), 5s);
    EXPECT_EQ(answer.ResponseCode(), 0x2001);
    EXPECT_EQ(OperationCount(kOpSetDevicePropValue), 0) << "the cancelled operation never ran";
    EXPECT_EQ(SimCommand("session", "session "), "session open") << "and the session stayed open";
}

// A large PTP message that is not one command and its data phase is no
// request the camera could take: it is read to its end and answered as a
// malformed run is (a made-up Session Not Open), and the next request on
// the connection is served as usual.
TEST_F(Sim, ALargeMessageOfAnyOtherShapeIsSkippedWhole) {
    ASSERT_NO_FATAL_FAILURE(Start("generic"));
    constexpr uint32_t kDataLength = 1u << 20;
    struct Case {
        const char *what;
        size_t at;  // byte of the message changed (after the 5-byte header)
        uint8_t value;
    };
    const Case cases[] = {
        {"a data container where the command should be", 5 + 4, 2},
        {"a data phase for another operation", 5 + 16 + 6, 0x99},
        {"a data container longer than the message", 5 + 16 + 3, 0x7F},
    };
    uint32_t id = 0x200;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Bytes message = DataPhaseStart(kOpSetDevicePropValue, ++id, {0x5007}, kDataLength);
        message[c.at] = c.value;
        ASSERT_TRUE(qtest::WriteAll(mMaster, message));
        ASSERT_TRUE(qtest::WriteAll(mMaster, Bytes(kDataLength, 0x11)));
        const Bytes response = NextResponse(mMaster, 10s);
        ASSERT_GE(response.size(), 12u);
        EXPECT_EQ(bytes_to_uint16(response.data() + 6), 0x2003);
        PtpAnswer answer = PtpExchange(mMaster, PtpCommand(kOpGetDeviceInfo, ++id), 5s);
        ASSERT_TRUE(answer.complete) << "the connection stayed in step";
        EXPECT_EQ(answer.ResponseCode(), 0x2001);
        EXPECT_EQ(bytes_to_uint32(answer.messages.back().payload.data() + 8), id);
    }
    EXPECT_EQ(OperationCount(kOpSetDevicePropValue), 0);
    EXPECT_EQ(CameraBuffered(SimCommand("buffered", "buffered ")), 0u);
}
