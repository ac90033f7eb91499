/*
 * Runs a real program as a child process under a temporary root and talks to it over loopback TCP
 * as master and as viewer. Start hands the child the same two ports that Master and ConnectViewer
 * later dial, so it has to come first. Both record their sockets in mSockets, which TearDown
 * closes.
 */
#include "net/BridgeFixture.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "transport/ByteOrder.h"

namespace nettest {

void Bridge::SetUp() {
    // Start puts mBin at the front of PATH, so what is installed here is found before the system's
    // own tools.
    qtest::InstallPidofStandIn(mBin.path());
    qtest::WriteFile(mBin.file("pidof.out"), "4242\n");
    std::filesystem::create_directories(Path("/tmp"));
}

void Bridge::TearDown() {
    for (int fd : mSockets) close(fd);
}

void Bridge::Start(const std::string &program, const std::vector<std::string> &args) {
    std::map<std::string, std::string> env = {
        {"PATH", mBin.path() + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin")},
        {"QUORVEX_ROOT", mRoot.path()},
        {"QUORVEX_MASTER_PORT", std::to_string(mMasterPort)},
        {"QUORVEX_VIEWER_PORT", std::to_string(mViewerPort)},
    };
    const std::string path = program.find('/') == std::string::npos ? qtest::BinaryPath(program) : program;
    mProcess = std::make_unique<qtest::ChildProcess>(path, args, env, mBin.file("output"));
}

// Retries for up to 10 s, as the child may not be listening yet. A failed connection is returned
// as a negative value and not recorded.
int Bridge::Master() {
    int fd = qtest::ConnectLoopbackWithin(mMasterPort, 10s);
    if (fd >= 0) mSockets.push_back(fd);
    return fd;
}

std::optional<Bytes> ControlReplyData(const qtest::Received &received, uint8_t code) {
    EXPECT_EQ(received.type, 0x0C);
    // A wrong type or a payload under 5 bytes ends here, before the reads below. A wrong length or
    // code fails the test but still returns the data.
    if (received.type != 0x0C || received.payload.size() < 5) return std::nullopt;
    EXPECT_EQ(bytes_to_uint32(received.payload.data()), received.payload.size()) << "inner length";
    EXPECT_EQ(received.payload[4], code);
    return Bytes(received.payload.begin() + 5, received.payload.end());
}

std::optional<Bytes> Bridge::Request(int fd, uint8_t code, const Bytes &data, std::chrono::milliseconds limit) {
    EXPECT_TRUE(qtest::WriteAll(fd, qtest::Message(0x0C, ControlPayload(code, data))));
    qtest::Received received;
    // Takes the very next message as the reply, so nothing else may be waiting on the socket.
    if (!qtest::ReadMessage(fd, received, limit)) return std::nullopt;
    return ControlReplyData(received, code);
}

void Bridge::AllowViewers(int master) {
    auto reply = Request(master, 0x70, {1});
    ASSERT_TRUE(reply.has_value());
    ASSERT_EQ(*reply, Bytes({1}));
}

int Bridge::ConnectViewer(std::chrono::milliseconds limit) {
    int fd = qtest::ConnectLoopbackWithin(mViewerPort, limit);
    if (fd >= 0) mSockets.push_back(fd);
    return fd;
}

bool Bridge::Ping(int viewer, std::vector<qtest::Received> *before) {
    if (!qtest::WriteAll(viewer, qtest::Message(0x0C, ControlPayload(0xB0, {})))) return false;
    for (int i = 0; i < 20; ++i) {
        qtest::Received received;
        if (!qtest::ReadMessage(viewer, received, 5s)) return false;
        // The inner length 6 counts itself (4), the code and one data byte.
        if (received.type == 0x0C && received.payload == Bytes({6, 0, 0, 0, 0xB0, 1})) return true;
        if (before) before->push_back(received);
    }
    return false;
}

int Bridge::Viewer(std::vector<qtest::Received> *before) {
    int fd = ConnectViewer();
    EXPECT_GE(fd, 0) << "viewer port refused";
    if (fd < 0) return -1;
    EXPECT_TRUE(Ping(fd, before)) << "the viewer was not taken in";
    return fd;
}

void Bridge::Close(int fd) {
    close(fd);
    // Forgetting the descriptor keeps TearDown from closing a number the system may have given out
    // again.
    mSockets.erase(std::remove(mSockets.begin(), mSockets.end(), fd), mSockets.end());
}

}  // namespace nettest
