// The real Quorvex process in a temporary root, with a master connection
// and viewer clients over loopback TCP.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/NetTestSupport.h"
#include "support/TestSupport.h"

namespace nettest {

using namespace std::chrono_literals;

class Bridge : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts the program: a path, or the name of a program built next to
    // Quorvex (Quorvex itself by default).
    void Start(const std::string &program = "Quorvex", const std::vector<std::string> &args = {});

    // Connects a master once the service listens; the socket is closed at the end.
    int Master();

    // Sends a control request and reads the reply within the limit: the
    // reply's data, or nothing when no reply came. Checks the reply's frame.
    std::optional<Bytes> Request(int fd, uint8_t code, const Bytes &data = {},
                                 std::chrono::milliseconds limit = 5s);

    // Allows viewers through the master and checks the reply.
    void AllowViewers(int master);

    // Connects a viewer within the limit (-1 when refused all along).
    int ConnectViewer(std::chrono::milliseconds limit = 8s);

    // A connected viewer that the service has taken into its list: it has
    // answered a 0xB0 request. Messages that arrived first go to *before.
    int Viewer(std::vector<qtest::Received> *before = nullptr);

    // Sends a 0xB0 request on a viewer and waits for its answer; messages
    // arriving before the answer go to *before. False when none came.
    bool Ping(int viewer, std::vector<qtest::Received> *before = nullptr);

    // Closes a socket early (it is then not closed again at the end).
    void Close(int fd);

    std::string Path(const std::string &fixed) const { return mRoot.path() + fixed; }

    qtest::TempDir mRoot;
    qtest::TempDir mBin;
    int mMasterPort = qtest::FreePort();
    int mViewerPort = qtest::FreePort();
    std::unique_ptr<qtest::ChildProcess> mProcess;
    std::vector<int> mSockets;
};

// A control message's reply data as it must arrive: type 0x0C, inner length
// equal to the payload, the request's code.
std::optional<Bytes> ControlReplyData(const qtest::Received &received, uint8_t code);

}  // namespace nettest
