// The camera-control library on the host transport: a real bridge process
// (quorvex-sim) on loopback, and small fake bridges for the faults a real
// one does not make.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "BridgeSession.h"
#include "quorvex/PtpGenericInterface.h"
#include "quorvex/PtpHostTransport.h"
#include "link/CaptureTestSupport.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using qtest::Bytes;

constexpr uint16_t kOpGetObject = 0x1009;
constexpr uint16_t kResponseOk = 0x2001;

// The first term alone would repeat every 256 bytes and hide a shift by a multiple of that. The
// second adds one after each 7919 bytes, which stretches the repeat to 7919 x 256 = 2,027,264
// bytes.
Bytes Pattern(size_t size) {
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 131 + i / 7919);
    return bytes;
}

// The transport's connection belongs to the process and not to the fixture, so TearDown has to end
// it or the next test would start out connected.
class HostTransport : public ::testing::Test {
protected:
    void TearDown() override { PtpHostTransport_Disconnect(); }

    // May be called again to restart the bridge on the same port. The new process is started
    // before the old object in mBridge is released, so the old one must be dead by then. Each
    // start writes to an output file of its own.
    void StartBridge() {
        mBridge = std::make_unique<qtest::ChildProcess>(
            qtest::BinaryPath("quorvex-sim"), std::vector<std::string>{"--camera", "canon", "--card", mCard.path()},
            std::map<std::string, std::string>{{"QUORVEX_ROOT", mRoot.path()},
                                               {"QUORVEX_MASTER_PORT", std::to_string(mPort)},
                                               {"QUORVEX_VIEWER_PORT", std::to_string(mViewerPort)}},
            mRoot.file("bridge-output-" + std::to_string(++mStarts)));
        // Connecting before this line appears could be refused, because the process may be running
        // without listening yet.
        ASSERT_TRUE(mBridge->WaitForOutput("listening for the master", 30s)) << mBridge->output();
    }

    // Connects and installs the transport, then waits for the bridge's
    // camera session (control message 0x10 answers 1).
    void ConnectLibrary() {
        ASSERT_NO_FATAL_FAILURE(camera_test::ConnectLibraryToBridge(mPort));
    }

    qtest::TempDir mRoot;
    qtest::TempDir mCard;
    // Chosen once per test, so a restarted bridge is found at the same address.
    int mPort = qtest::FreePort();
    int mViewerPort = qtest::FreePort();
    int mStarts = 0;
    // Declared last and therefore destroyed first, before the directories that the process works
    // in.
    std::unique_ptr<qtest::ChildProcess> mBridge;
};

TEST_F(HostTransport, TheLibraryReadsDeviceInfoThroughTheBridge) {
    StartBridge();
    ConnectLibrary();
    static PtpCameraInfo info;
    ASSERT_EQ(PtpGenericInterface_GetCameraInfo(&info), kResponseOk);
    EXPECT_STREQ(info.manufacturer, "Canon Inc.");
    EXPECT_STREQ(info.model, "Canon EOS 5D Mark III");
    EXPECT_GT(info.operationCount, 0u);
}

// Thirty megabytes are six relay pieces on the wire; the library gets them
// as one data container.
TEST_F(HostTransport, AThirtyMegabyteObjectArrivesAsOneContainer) {
    // The object is written to the card before the bridge starts. The odd 17 bytes keep the size
    // from being a round number.
    const Bytes object = Pattern(30u * 1000u * 1000u + 17u);
    qtest::WriteFile(mCard.file("IMG_0001.CR2"), std::string(object.begin(), object.end()));
    StartBridge();
    ConnectLibrary();
    const uint32_t handle = 1;
    uint8_t *data = nullptr;
    uint32_t length = 0;
    // A successful call leaves a heap buffer in data that the caller must free. The length counts
    // the object alone, without the 12-byte container header.
    ASSERT_EQ(PtpGenericInterface_SendCommand(kOpGetObject, &handle, 1, nullptr, 0, &data, &length, 1), kResponseOk);
    // This check has to stop the test on a mismatch, because memcmp reads object.size() bytes from
    // the buffer.
    ASSERT_EQ(length, object.size());
    EXPECT_EQ(memcmp(data, object.data(), object.size()), 0);
    free(data);
    // The connection is still in step: the next transaction works.
    static PtpCameraInfo info;
    EXPECT_EQ(PtpGenericInterface_GetCameraInfo(&info), kResponseOk);
}

TEST_F(HostTransport, ALostBridgeFailsThePendingTransactionAndTheHostReconnects) {
    StartBridge();
    ConnectLibrary();
    // The camera takes its time over the next answer; the bridge dies while
    // the library waits for it.
    ASSERT_TRUE(mBridge->WriteInput("delay 3000 5"));
    // Gives the simulator time to take in the delay command; otherwise the request could be
    // answered at once and nothing would be pending.
    std::this_thread::sleep_for(200ms);
    // The call blocks until it is answered or fails, so it runs on a thread of its own while this
    // one ends the bridge.
    auto pending = std::async(std::launch::async, [] {
        static PtpCameraInfo info;
        return PtpGenericInterface_GetCameraInfo(&info);
    });
    // Lets the request get under way before the kill, so that the loss hits a waiting transaction
    // and not the sending of one.
    std::this_thread::sleep_for(300ms);
    mBridge->Kill();
    // Waiting with a limit comes first because get() has none and would block for as long as the
    // transaction does.
    ASSERT_EQ(pending.wait_for(2s), std::future_status::ready) << "the transaction hangs after the bridge died";
    // Transport failures are negative while PTP response codes such as 0x2001 are positive, so the
    // sign separates a lost link from a camera's refusal.
    EXPECT_LT(pending.get(), 0);
    EXPECT_EQ(PtpHostTransport_IsConnected(), 0);
    static PtpCameraInfo info;
    // A further call on the lost connection must also fail instead of waiting for an answer.
    EXPECT_LT(PtpGenericInterface_GetCameraInfo(&info), 0);

    // Recovery needs no explicit disconnect: a new bridge on the same port and a new connect are
    // enough.
    StartBridge();
    ConnectLibrary();
    EXPECT_EQ(PtpGenericInterface_GetCameraInfo(&info), kResponseOk);
}

TEST_F(HostTransport, ConnectingWhereNobodyListensFails) {
    // The port was picked as free and this test starts no bridge, so nothing is listening there.
    EXPECT_EQ(PtpHostTransport_Connect("127.0.0.1", static_cast<uint16_t>(mPort)), PTP_HOST_ERROR_CONNECT);
    EXPECT_EQ(PtpHostTransport_IsConnected(), 0);
    // A well-formed command container: length 12, type 1, operation 0x1001, transaction 0. Being
    // valid, it leaves the missing connection as the reason for the error.
    uint8_t container[12] = {12, 0, 0, 0, 1, 0, 1, 0x10, 0, 0, 0, 0};
    EXPECT_EQ(PtpHostTransport_SendMessage(container, sizeof container), PTP_HOST_ERROR_NOT_CONNECTED);
}

// A bridge of our own that reads the request and answers with fixed bytes
// (or nothing), so the faults a real bridge never makes can be made.
class FakeBridge {
public:
    // Binding and listening finish in the constructor, before the thread starts. A client can
    // therefore connect as soon as the object exists, since the kernel queues the connection until
    // accept takes it.
    explicit FakeBridge(Bytes answer) : mAnswer(std::move(answer)) {
        mListener = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(mListener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        struct sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(mPort));
        EXPECT_EQ(bind(mListener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        EXPECT_EQ(listen(mListener, 1), 0);
        mThread = std::thread([this] {
            mConnection = accept(mListener, nullptr, nullptr);
            // The accept fails when the destructor shuts the listener down before a client came;
            // the thread then simply ends.
            if (mConnection < 0) return;
            qtest::Received request;
            // The answer is held back until one whole request has arrived, so it meets a library
            // that has a transaction open.
            if (!qtest::ReadMessage(mConnection, request, 5s)) return;
            qtest::WriteAll(mConnection, mAnswer);
            // Stay open and silent: only the client may end this.
            char byte;
            // Ends when the client closes or the destructor shuts the connection down. As the
            // bridge does not hang up by itself, a connection that ends during a test was ended by
            // the library.
            while (recv(mConnection, &byte, 1, 0) > 0) {
            }
        });
    }
    // The shutdowns wake the thread from accept or recv so that join can return. The descriptors
    // are closed only after the join, because the thread may still be using them until then.
    ~FakeBridge() {
        shutdown(mListener, SHUT_RDWR);
        if (mConnection >= 0) shutdown(mConnection, SHUT_RDWR);
        mThread.join();
        close(mListener);
        if (mConnection >= 0) close(mConnection);
    }
    int port() const { return mPort; }

private:
    Bytes mAnswer;
    int mPort = qtest::FreePort();
    int mListener = -1;
    // Atomic because the thread stores it while the destructor, on the test's thread, reads it. It
    // stays -1 until a client is accepted.
    std::atomic<int> mConnection{-1};
    std::thread mThread;
};

Bytes U32(uint32_t value) {
    Bytes bytes(4);
    uint32_to_bytes(value, bytes.data());
    return bytes;
}

// The length is written as given and not computed from the payload, so a frame can lie about its
// size. It counts the five header bytes too, which makes 3 impossible.
Bytes Raw(uint32_t networkLength, uint8_t type, const Bytes &payload) {
    Bytes message = U32(networkLength);
    message.push_back(type);
    message.insert(message.end(), payload.begin(), payload.end());
    return message;
}

// The start of a data container of the given total length for transaction 0.
Bytes DataStart(uint32_t containerLength, size_t bytesHere) {
    // Twelve header bytes come first: total length, type 2 for data, code 0x1001 and transaction
    // 0. The resize fills up to bytesHere with 0x55, so 12 gives a bare header and 16 a header
    // with four payload bytes.
    Bytes container = U32(containerLength);
    container.insert(container.end(), {2, 0, 0x01, 0x10, 0, 0, 0, 0});
    container.resize(bytesHere, 0x55);
    return container;
}

struct BrokenAnswer {
    const char *what;
    Bytes bytes;
};

TEST(HostTransportFaults, AnAnswerThatBreaksTheFramingEndsTheConnectionAtOnce) {
    const BrokenAnswer cases[] = {
        {"a continuation with no container started", qtest::Message(0x0B, Bytes(100, 1))},
        {"a container shorter than its header", qtest::Message(0x0A, U32(5))},
        {"a PTP message too short for a header", qtest::Message(0x0A, Bytes{12, 0, 0})},
        {"a network length below the header", Raw(3, 0x0A, {})},
        {"an absurd network length", Raw(0xFFFFFFFFu, 0x0A, {})},
        {"a container above the host's limit", qtest::Message(0x0A, DataStart(PTP_HOST_MAX_CONTAINER + 1, 12))},
        {"a continuation beyond the container",
         [] {
             // The container announces 20 bytes, 12 of header and 8 of payload. The 9 bytes that
             // follow are one too many.
             Bytes bytes = qtest::Message(0x0A, DataStart(20, 12));
             Bytes more = qtest::Message(0x0B, Bytes(9, 0));
             bytes.insert(bytes.end(), more.begin(), more.end());
             return bytes;
         }()},
    };
    // Each case gets a new bridge and a new connection, because a framing error ends the
    // connection.
    for (const BrokenAnswer &c : cases) {
        SCOPED_TRACE(c.what);
        FakeBridge bridge(c.bytes);
        ASSERT_EQ(PtpHostTransport_Connect("127.0.0.1", static_cast<uint16_t>(bridge.port())), 1);
        PtpHostTransport_Install(nullptr);
        // The idle limit of 20 seconds lies well above the 5 seconds allowed below, so a failure
        // in time must come from the framing check and not from the timeout.
        PtpHostTransport_SetIdleTimeout(20);
        uint8_t *data = nullptr;
        uint32_t length = 0;
        auto started = std::chrono::steady_clock::now();
        int result = PtpGenericInterface_SendCommand(0x1001, nullptr, 0, nullptr, 0, &data, &length, 1);
        EXPECT_LT(result, 0);
        // A failed transaction leaves no buffer behind, so there is nothing to free here.
        EXPECT_EQ(data, nullptr);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
        EXPECT_EQ(PtpHostTransport_IsConnected(), 0);
        PtpHostTransport_Disconnect();
    }
}

TEST(HostTransportFaults, ASilentBridgeIsGivenUpAfterTheIdleLimit) {
    // With an empty answer the bridge reads the request, sends nothing and keeps the connection
    // open.
    FakeBridge bridge({});
    ASSERT_EQ(PtpHostTransport_Connect("127.0.0.1", static_cast<uint16_t>(bridge.port())), 1);
    PtpHostTransport_Install(nullptr);
    PtpHostTransport_SetIdleTimeout(1);
    uint8_t *data = nullptr;
    uint32_t length = 0;
    auto started = std::chrono::steady_clock::now();
    EXPECT_LT(PtpGenericInterface_SendCommand(0x1001, nullptr, 0, nullptr, 0, &data, &length, 1), 0);
    auto waited = std::chrono::steady_clock::now() - started;
    // The lower bound shows that the library really waited, with a little slack below the
    // one-second limit. The upper bound shows that it kept to that limit.
    EXPECT_GE(waited, 900ms);
    EXPECT_LT(waited, 4s);
    EXPECT_EQ(PtpHostTransport_IsConnected(), 0);
    PtpHostTransport_Disconnect();
}

// A container whose pieces arrive with other messages between them (the
// bridge may send a capture program's feedback at any time).
TEST(HostTransportFaults, OtherMessagesBetweenPiecesGoToTheCallback) {
    // The container announces 12 + 8 = 20 bytes but the first piece carries 16, so four payload
    // bytes are still due when the feedback arrives.
    Bytes answer = qtest::Message(0x0A, DataStart(12 + 8, 16));
    Bytes feedback = qtest::Message(0xF7, Bytes{9, 0, 0, 0, 1, 'a', 'b', 'c', 'd'});
    Bytes rest = qtest::Message(0x0B, Bytes{0x55, 0x55, 0x55, 0x55});
    Bytes response = qtest::Message(0x0A, Bytes{12, 0, 0, 0, 3, 0, 0x01, 0x20, 0, 0, 0, 0});
    // All four messages leave in a single write, so only their framing separates them for the
    // reader.
    for (const Bytes *part : {&feedback, &rest, &response}) answer.insert(answer.end(), part->begin(), part->end());
    FakeBridge bridge(answer);

    struct Seen {
        std::mutex mutex;
        std::vector<std::pair<uint8_t, Bytes>> messages;
    } seen;
    // The callback is a plain function pointer and cannot capture, so the record travels through
    // the context argument. Its mutex guards against the callback running on another thread.
    PtpHostTransport_SetMessageCallback(
        [](uint8_t type, const uint8_t *payload, uint32_t length, void *context) {
            auto *s = static_cast<Seen *>(context);
            std::lock_guard<std::mutex> lock(s->mutex);
            s->messages.emplace_back(type, Bytes(payload, payload + length));
        },
        &seen);
    ASSERT_EQ(PtpHostTransport_Connect("127.0.0.1", static_cast<uint16_t>(bridge.port())), 1);
    PtpHostTransport_Install(nullptr);
    uint8_t *data = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(PtpGenericInterface_SendCommand(0x1001, nullptr, 0, nullptr, 0, &data, &length, 1), kResponseOk);
    EXPECT_EQ(Bytes(data, data + length), Bytes(8, 0x55));
    free(data);
    {
        std::lock_guard<std::mutex> lock(seen.mutex);
        // Only the feedback counts as a message here; the pieces of the container and the response
        // went to the transaction.
        ASSERT_EQ(seen.messages.size(), 1u);
        EXPECT_EQ(seen.messages[0].first, 0xF7);
        EXPECT_EQ(seen.messages[0].second, (Bytes{9, 0, 0, 0, 1, 'a', 'b', 'c', 'd'}));
    }
    PtpHostTransport_Disconnect();
    // The callback holds a pointer to seen, which lives on this stack frame, so it has to be
    // removed before the test returns.
    PtpHostTransport_SetMessageCallback(nullptr, nullptr);
}

TEST_F(HostTransport, ACaptureProgramIsAcceptedAndItsEndReachesTheCallback) {
    StartBridge();
    struct Seen {
        std::mutex mutex;
        std::vector<uint8_t> outOfBand;
        std::vector<Bytes> feedback;
    } seen;
    // Set before connecting so that no early message is missed.
    PtpHostTransport_SetMessageCallback(
        [](uint8_t type, const uint8_t *payload, uint32_t length, void *context) {
            auto *s = static_cast<Seen *>(context);
            std::lock_guard<std::mutex> lock(s->mutex);
            // The length is tested first, so bytes 4 and 5 are read only when they exist. Byte 5
            // is compared below with the 0x20 from the program's header.
            if (type == 0xFC && length == 6 && payload[4] == 0x0D) s->outOfBand.push_back(payload[5]);
            if (type == 0xF7) s->feedback.emplace_back(payload, payload + length);
        },
        &seen);
    ConnectLibrary();
    const Bytes message = ctest::FeedbackMessage(0x42, {'h', 'i'});
    const Bytes program =
        ctest::Program(ctest::Header{0x20, 0, 0, 0}, {ctest::Sleep(0.1f), ctest::Feedback(message)});
    // Acceptance is reported by returning the first byte of the program's header, 0x20, the same
    // value that the end report carries later.
    EXPECT_EQ(PtpHostTransport_SendCaptureProgram(program.data(), static_cast<uint32_t>(program.size())), 0x20);
    // The program sleeps for 0.1 seconds before its feedback, so the results arrive after the send
    // call and have to be waited for. The lock is taken anew for each look, which lets the
    // callback in between.
    ASSERT_TRUE(qtest::WaitUntil(
        [&] {
            std::lock_guard<std::mutex> lock(seen.mutex);
            // The feedback writer and the program's end report are
            // separate threads of the bridge: either may come first.
            return !seen.outOfBand.empty() && !seen.feedback.empty();
        },
        5s));
    std::lock_guard<std::mutex> lock(seen.mutex);
    EXPECT_EQ(seen.outOfBand.front(), 0x20);
    ASSERT_EQ(seen.feedback.size(), 1u);
    EXPECT_EQ(seen.feedback[0], message);
    // Removed while still connected: TearDown disconnects only after seen has gone out of scope.
    PtpHostTransport_SetMessageCallback(nullptr, nullptr);
}

}  // namespace
