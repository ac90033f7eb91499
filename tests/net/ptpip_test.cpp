// The PTP/IP face of the bridge, driven by a PTP/IP initiator written here
// against quorvex-sim on loopback.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "net/PtpIp.h"
#include "support/TestSupport.h"
#include "transport/ByteOrder.h"

namespace {

using namespace std::chrono_literals;
using qtest::Bytes;

// PTP numbers its codes by kind: operations from 0x1000, responses from 0x2000 and events from
// 0x4000.
constexpr uint16_t kOpGetDeviceInfo = 0x1001;
constexpr uint16_t kOpOpenSession = 0x1002;
constexpr uint16_t kOpCloseSession = 0x1003;
constexpr uint16_t kOpGetNumObjects = 0x1006;
constexpr uint16_t kOpGetObject = 0x1009;
constexpr uint16_t kOpInitiateCapture = 0x100E;
constexpr uint16_t kOpGetDevicePropValue = 0x1015;
constexpr uint16_t kOpSetDevicePropValue = 0x1016;
constexpr uint16_t kResponseOk = 0x2001;
constexpr uint16_t kResponseSessionNotOpen = 0x2003;
constexpr uint16_t kEventObjectAdded = 0x4002;

// Numbers go out with the least significant byte first, the order in which the packet bodies
// spelled out by hand below, such as {1, 0, 0, 0}, are written too.
void Put32(Bytes &out, uint32_t value) {
    uint8_t b[4];
    uint32_to_bytes(value, b);
    out.insert(out.end(), b, b + 4);
}
void Put16(Bytes &out, uint16_t value) {
    uint8_t b[2];
    uint16_to_bytes(value, b);
    out.insert(out.end(), b, b + 2);
}

// The length field counts the 8-byte header as well: an empty body gives 8, a 4-byte body 12.
Bytes Packet(uint32_t type, const Bytes &body) {
    Bytes packet;
    Put32(packet, static_cast<uint32_t>(8 + body.size()));
    Put32(packet, type);
    packet.insert(packet.end(), body.begin(), body.end());
    return packet;
}

// After the 16 GUID bytes come the name in 16-bit units, a 16-bit zero and the 4-byte version.
// "cam" makes a body of 16 + 8 + 4 = 28 bytes. Each char is widened on its own, so names should be
// plain ASCII.
Bytes InitCommandRequest(const std::string &name) {
    Bytes body(16, 0x11);  // GUID
    for (char c : name) Put16(body, static_cast<uint8_t>(c));
    Put16(body, 0);
    Put32(body, 0x00010000);
    return Packet(kPtpIpInitCommandRequest, body);
}

struct Received {
    uint32_t type = 0;
    Bytes body;  // after the 8-byte header
};

// One deadline covers the whole read, and each poll gets what is left of it, so a peer sending
// single bytes cannot stretch the limit. False stands for a timeout, an error or a closed
// connection alike. Bytes read before the failure are gone from the socket, so the stream cannot
// be picked up again. A length of 0 succeeds at once.
bool ReadExactly(int fd, uint8_t *into, size_t length, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    size_t done = 0;
    while (done < length) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        ssize_t n = recv(fd, into + done, length - done, 0);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The limit applies to the header and to the body separately, so a call can take up to twice as
// long.
bool ReadPacket(int fd, Received &out, std::chrono::milliseconds limit = 10s) {
    uint8_t header[8];
    if (!ReadExactly(fd, header, sizeof header, limit)) return false;
    uint32_t length = bytes_to_uint32(header);
    // The check must precede the subtraction below: a length of 7 would wrap round to 4294967295
    // bytes. The upper bound keeps a garbled header from causing a huge allocation.
    if (length < 8 || length > 64u * 1024u * 1024u) return false;
    out.type = bytes_to_uint32(header + 4);
    out.body.resize(length - 8);
    return ReadExactly(fd, out.body.data(), out.body.size(), limit);
}

// A PTP/IP initiator: both connections, and operations with their answers.
class Initiator {
public:
    // Connects and runs the handshake; afterwards ok() says whether both
    // connections were accepted, and failReason() the Init Fail reason.
    // Without withEvent only the command connection is opened.
    Initiator(int port, const std::string &name = "test", bool withEvent = true) {
        mCommand = qtest::ConnectLoopbackWithin(port, 5s);
        if (mCommand < 0 || !qtest::WriteAll(mCommand, InitCommandRequest(name))) return;
        Received ack;
        if (!ReadPacket(mCommand, ack)) return;
        if (ack.type == kPtpIpInitFail) {
            mFailReason = ack.body.size() >= 4 ? bytes_to_uint32(ack.body.data()) : 0;
            return;
        }
        if (ack.type != kPtpIpInitCommandAck || ack.body.size() < 20) return;
        uint32_t number = bytes_to_uint32(ack.body.data());
        if (!withEvent) {
            mOk = true;
            return;
        }
        mEvent = qtest::ConnectLoopbackWithin(port, 5s);
        Bytes request;
        Put32(request, number);
        if (mEvent < 0 || !qtest::WriteAll(mEvent, Packet(kPtpIpInitEventRequest, request))) return;
        Received eventAck;
        mOk = ReadPacket(mEvent, eventAck) && eventAck.type == kPtpIpInitEventAck;
    }
    ~Initiator() {
        if (mCommand >= 0) close(mCommand);
        if (mEvent >= 0) close(mEvent);
    }
    bool ok() const { return mOk; }
    uint32_t failReason() const { return mFailReason; }
    int command() const { return mCommand; }
    int event() const { return mEvent; }

    // While complete is false no response packet arrived: code is then 0 and data holds whatever
    // came before the failure. Data is the joined payload, and announced is the total promised by
    // Start Data, kept apart so that tests can compare the two.
    struct Answer {
        bool complete = false;
        uint16_t code = 0;
        uint32_t transactionId = 0;
        std::vector<uint32_t> params;
        Bytes data;
        bool sawStartData = false;
        uint64_t announced = 0;
        size_t dataPackets = 0;
    };

    // One operation; data, when given, goes out as a data phase.
    Answer Run(uint16_t code, const std::vector<uint32_t> &params, const Bytes *data = nullptr,
               std::chrono::milliseconds limit = 20s) {
        // Ids count from 1 in every Initiator, so a test can tell which id an answer has to carry:
        // the first Run uses 1, the second 2.
        const uint32_t id = mNextId++;
        Bytes body;
        // The data phase field: 2 announces data from the initiator, 1 stands for no data or data
        // coming back.
        Put32(body, data != nullptr ? 2 : 1);
        Put16(body, code);
        Put32(body, id);
        for (uint32_t p : params) Put32(body, p);
        Answer answer;
        if (!qtest::WriteAll(mCommand, Packet(kPtpIpOperationRequest, body))) return answer;
        if (data != nullptr) {
            Bytes start;
            Put32(start, id);
            Put32(start, static_cast<uint32_t>(data->size()));
            // The upper half of the 64-bit total, zero because the size is sent as 32 bits.
            Put32(start, 0);
            Bytes end;
            Put32(end, id);
            // The whole payload travels in the End Data packet, with no Data packets before it.
            end.insert(end.end(), data->begin(), data->end());
            if (!qtest::WriteAll(mCommand, Packet(kPtpIpStartData, start)) ||
                !qtest::WriteAll(mCommand, Packet(kPtpIpEndData, end)))
                return answer;
        }
        // Packets are collected until the response arrives. The limit starts afresh with each one,
        // so a long download may take longer than the limit as long as packets keep coming.
        for (;;) {
            Received packet;
            if (!ReadPacket(mCommand, packet, limit)) return answer;
            if (packet.type == kPtpIpStartData && packet.body.size() >= 12) {
                answer.sawStartData = true;
                // The transaction id fills the first four bytes, then come the low and high halves
                // of the total. The high half is widened before the shift, since shifting a 32-bit
                // value by 32 is undefined.
                answer.announced =
                    bytes_to_uint32(packet.body.data() + 4) | uint64_t{bytes_to_uint32(packet.body.data() + 8)} << 32;
            } else if ((packet.type == kPtpIpData || packet.type == kPtpIpEndData) && packet.body.size() >= 4) {
                // End Data counts as well, even when it carries nothing but its transaction id.
                ++answer.dataPackets;
                answer.data.insert(answer.data.end(), packet.body.begin() + 4, packet.body.end());
            } else if (packet.type == kPtpIpOperationResponse && packet.body.size() >= 6) {
                answer.code = bytes_to_uint16(packet.body.data());
                answer.transactionId = bytes_to_uint32(packet.body.data() + 2);
                // Parameters start behind the 2-byte code and the 4-byte id. A 14-byte body yields
                // two, at 6 and 10, and a remainder of fewer than four bytes is ignored.
                for (size_t at = 6; at + 4 <= packet.body.size(); at += 4)
                    answer.params.push_back(bytes_to_uint32(packet.body.data() + at));
                answer.complete = true;
                return answer;
            } else {
                // Any other type, or a body too short for its type, ends the operation with
                // complete still false.
                return answer;
            }
        }
    }

private:
    int mCommand = -1;
    int mEvent = -1;
    bool mOk = false;
    uint32_t mFailReason = 0;
    uint32_t mNextId = 1;
};

Bytes Pattern(size_t size) {
    Bytes bytes(size);
    // The product alone repeats every 256 bytes, so the second term shifts it after each 65521
    // bytes, which makes misplaced pieces visible. Byte 9 is 261 - 256 = 5, and byte 65521 is 78
    // where the product alone would give 77. The same index has the same value for every size.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 29 + i / 65521);
    return bytes;
}

class PtpIpBridge : public ::testing::Test {
protected:
    // Files a test wants on the card are written before this call. The root and the two ports set
    // here replace entries of the same name in env, so a test cannot override them.
    void Start(const std::string &profile = "generic", std::map<std::string, std::string> env = {}) {
        env["QUORVEX_ROOT"] = mRoot.path();
        env["QUORVEX_MASTER_PORT"] = std::to_string(mMasterPort);
        env["QUORVEX_VIEWER_PORT"] = std::to_string(qtest::FreePort());
        mSim = std::make_unique<qtest::ChildProcess>(
            qtest::BinaryPath("quorvex-sim"),
            std::vector<std::string>{"--camera", profile, "--card", mCard.path(), "--ptpip", std::to_string(mPtpIpPort)},
            env, mRoot.file("sim-output"));
        ASSERT_TRUE(mSim->WaitForOutput("PTP/IP port", 30s)) << mSim->output();
        // The bridge has opened the camera's session (the listener is up
        // before that: connections are retried for a few seconds anyway).
        ASSERT_TRUE(qtest::WaitUntil([&] { return Ask("session") == "session open"; }, 30s)) << mSim->output();
    }

    // A line the simulator answers on standard input (count, session).
    std::string Ask(const std::string &command) {
        // The search starts behind the output seen so far. Otherwise a question asked twice would
        // be answered with the old line.
        size_t before = mSim->output().size();
        mSim->WriteInput(command);
        std::string answer;
        qtest::WaitUntil(
            [&] {
                std::string out = mSim->output();
                // The first word of the command is what gets looked up: "count 0x1002" waits for
                // "count", and "session close" for "session".
                size_t at = out.find(command.substr(0, command.find(' ')), before);
                if (at == std::string::npos) return false;
                size_t end = out.find('\n', at);
                // Output may arrive in pieces, so a line counts once its newline is there.
                if (end == std::string::npos) return false;
                answer = out.substr(at, end - at);
                return true;
            },
            5s);
        // Empty if no answer came within the five seconds.
        return answer;
    }

    qtest::TempDir mRoot;
    qtest::TempDir mCard;
    int mMasterPort = qtest::FreePort();
    int mPtpIpPort = qtest::FreePort();
    // Declared last and so destroyed first: the process object goes before the directories its
    // process was given.
    std::unique_ptr<qtest::ChildProcess> mSim;
};

TEST_F(PtpIpBridge, TheBridgeOwnsTheSessionAndRelaysOperations) {
    Start();
    Initiator client(mPtpIpPort);
    ASSERT_TRUE(client.ok());
    // The bridge has already opened the session itself, so the count is compared with this
    // starting point rather than with zero.
    const std::string opensBefore = Ask("count 0x1002");

    // The bridge answers the client's OpenSession and CloseSession itself. Passed on, they would
    // raise the camera's counts, and the closing one would end the session the bridge and its
    // other clients depend on.
    Initiator::Answer open = client.Run(kOpOpenSession, {1});
    EXPECT_TRUE(open.complete);
    EXPECT_EQ(open.code, kResponseOk);
    EXPECT_EQ(open.transactionId, 1u);
    Initiator::Answer info = client.Run(kOpGetDeviceInfo, {});
    ASSERT_TRUE(info.complete);
    EXPECT_EQ(info.code, kResponseOk);
    EXPECT_EQ(info.transactionId, 2u) << "answers carry the client's own transaction ids";
    EXPECT_TRUE(info.sawStartData);
    EXPECT_EQ(info.announced, info.data.size());
    EXPECT_GT(info.data.size(), 40u);
    EXPECT_EQ(client.Run(kOpCloseSession, {}).code, kResponseOk);

    EXPECT_EQ(Ask("count 0x1002"), opensBefore) << "the client's OpenSession never reached the camera";
    EXPECT_EQ(Ask("count 0x1003"), "count 0x1003 0");
    EXPECT_EQ(Ask("session"), "session open");
}

// The camera drops its session while a client polls it without pause: the
// client's requests, not a keep-alive, tell the bridge, which reopens it
// within one keep-alive period.
TEST_F(PtpIpBridge, ASessionTheCameraLostIsReopenedWhenAClientsRequestFindsOut) {
    Start();
    Initiator client(mPtpIpPort);
    ASSERT_TRUE(client.ok());
    const std::string opens = Ask("count 0x1002");
    ASSERT_EQ(Ask("session close"), "session closed by the camera");
    // The first request after the loss gets the camera's own refusal passed through. It is also
    // what tells the bridge, so no other request may come before it.
    EXPECT_EQ(client.Run(kOpGetNumObjects, {0xFFFFFFFFu}).code, kResponseSessionNotOpen);
    bool reopened = false;
    // Requests go on every 200 ms while the bridge recovers, so reopening must not depend on the
    // client falling silent. The loop ends at the first success or after seven seconds.
    for (auto end = std::chrono::steady_clock::now() + 7s; !reopened && std::chrono::steady_clock::now() < end;) {
        reopened = client.Run(kOpGetNumObjects, {0xFFFFFFFFu}).code == kResponseOk;
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_TRUE(reopened) << mSim->output();
    // A changed count shows that a new OpenSession went to the camera.
    EXPECT_NE(Ask("count 0x1002"), opens);
    EXPECT_EQ(Ask("session"), "session open");
}

// A camera out of step (it answered one operation twice): the stale answer
// never reaches the client. The operation that finds it gets General Error
// with its own transaction id; the next ones get their own answers.
TEST_F(PtpIpBridge, AnAnswerOfAnotherTransactionIsReplacedByAGeneralError) {
    qtest::WriteFile(mCard.file("one.txt"), std::string(100, '1'));
    qtest::WriteFile(mCard.file("two.txt"), std::string(200, '2'));
    Start();
    Initiator client(mPtpIpPort);
    ASSERT_TRUE(client.ok());
    ASSERT_EQ(Ask("twice 1"), "twice 1");
    Initiator::Answer first = client.Run(kOpGetObject, {1});
    ASSERT_TRUE(first.complete);
    EXPECT_EQ(first.data, Bytes(100, '1'));
    Initiator::Answer second = client.Run(kOpGetObject, {2});
    ASSERT_TRUE(second.complete);
    EXPECT_EQ(second.code, 0x2002);
    EXPECT_EQ(second.transactionId, first.transactionId + 1);
    EXPECT_TRUE(second.data.empty()) << "the stale answer was handed on";
    Initiator::Answer third = client.Run(kOpGetObject, {2});
    ASSERT_TRUE(third.complete);
    EXPECT_EQ(third.code, kResponseOk);
    EXPECT_EQ(third.data, Bytes(200, '2'));
    EXPECT_EQ(Ask("session"), "session open");
}

// 127.0.0.2 is another address of this machine, standing for its Wi-Fi one.
TEST_F(PtpIpBridge, TheBindAddressKeepsThePtpIpListenerToIt) {
    Start("generic", {{"QUORVEX_BIND_ADDRESS", "127.0.0.1"}});
    // This shows that the listener works on the permitted address. Without it, the failed connect
    // below could just as well mean that nothing was listening.
    EXPECT_TRUE(Initiator(mPtpIpPort).ok());
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in other{};
    other.sin_family = AF_INET;
    other.sin_port = htons(static_cast<uint16_t>(mPtpIpPort));
    inet_pton(AF_INET, "127.0.0.2", &other.sin_addr);
    EXPECT_NE(connect(fd, reinterpret_cast<sockaddr *>(&other), sizeof other), 0);
    close(fd);
}

TEST_F(PtpIpBridge, ASecondClientIsRefusedWhileTheFirstIsConnected) {
    Start();
    Initiator first(mPtpIpPort, "first");
    ASSERT_TRUE(first.ok());
    Initiator second(mPtpIpPort, "second");
    // The TCP connection itself succeeds and the refusal comes as an Init Fail packet, so the
    // reason can be read before the bridge closes.
    EXPECT_FALSE(second.ok());
    EXPECT_EQ(second.failReason(), 2u) << "busy";
    EXPECT_TRUE(qtest::PeerClosedWithin(second.command(), 2s));
    EXPECT_EQ(first.Run(kOpGetDeviceInfo, {}).code, kResponseOk) << "the first one is undisturbed";
}

// A large object streams as one Data packet per relay piece, and a data
// phase from the client reaches the camera.
TEST_F(PtpIpBridge, ObjectsStreamInPiecesAndDataGoesOut) {
    // 12,000,005 bytes make two full pieces of 5,120,000 and a last one of 1,760,005, hence the
    // three packets expected below. The odd size ensures that the last piece is a partial one.
    const Bytes object = Pattern(12u * 1000u * 1000u + 5u);
    qtest::WriteFile(mCard.file("DSC_0001.NEF"), std::string(object.begin(), object.end()));
    Start();
    Initiator client(mPtpIpPort);
    ASSERT_TRUE(client.ok());
    Initiator::Answer download = client.Run(kOpGetObject, {1});
    ASSERT_TRUE(download.complete);
    EXPECT_EQ(download.code, kResponseOk);
    EXPECT_EQ(download.announced, object.size());
    EXPECT_EQ(download.dataPackets, 3u) << "5,120,000-byte pieces";
    EXPECT_TRUE(download.data == object);

    // F-Number (0x5007, UINT16) written through a data phase, then read back.
    Bytes value;
    // PTP gives the F-number in hundredths, so 2200 is f/22.
    Put16(value, 2200);
    EXPECT_EQ(client.Run(kOpSetDevicePropValue, {0x5007}, &value).code, kResponseOk);
    Initiator::Answer read = client.Run(kOpGetDevicePropValue, {0x5007});
    EXPECT_EQ(read.code, kResponseOk);
    EXPECT_EQ(read.data, value);
}

// A data phase far larger than the bridge holds goes to the camera while
// its Data packets still arrive; one the client breaks off is cancelled on
// the camera, which then serves the next client as if nothing happened.
TEST_F(PtpIpBridge, ALargeDataPhaseStreamsAndOneBrokenOffIsCancelled) {
    Start();
    auto buffered = [&] {
        const std::string line = Ask("buffered");
        return line.rfind("buffered ", 0) == 0 ? std::stoul(line.substr(9)) : 0ul;
    };
    constexpr uint32_t kMiB = 1u << 20;
    const Bytes data = Pattern(3 * kMiB);
    auto request = [](uint32_t id) {
        Bytes body;
        Put32(body, 2);
        Put16(body, kOpSetDevicePropValue);
        Put32(body, id);
        Put32(body, 0x5007);
        Bytes start;
        Put32(start, id);
        Put32(start, 3 * kMiB);
        Put32(start, 0);
        Bytes out = Packet(kPtpIpOperationRequest, body);
        Bytes startPacket = Packet(kPtpIpStartData, start);
        out.insert(out.end(), startPacket.begin(), startPacket.end());
        return out;
    };
    auto dataPacket = [&](uint32_t type, uint32_t id, size_t from, size_t count) {
        Bytes body;
        Put32(body, id);
        body.insert(body.end(), data.begin() + static_cast<long>(from), data.begin() + static_cast<long>(from + count));
        return Packet(type, body);
    };
    {
        Initiator client(mPtpIpPort);
        ASSERT_TRUE(client.ok());
        ASSERT_TRUE(qtest::WriteAll(client.command(), request(7)));
        ASSERT_TRUE(qtest::WriteAll(client.command(), dataPacket(kPtpIpData, 7, 0, kMiB)));
        EXPECT_TRUE(qtest::WaitUntil([&] { return buffered() >= 512u * 1024u; }, 5s))
            << "the camera has the first part while the rest is still to come";
        ASSERT_TRUE(qtest::WriteAll(client.command(), dataPacket(kPtpIpData, 7, kMiB, kMiB)));
        ASSERT_TRUE(qtest::WriteAll(client.command(), dataPacket(kPtpIpEndData, 7, 2 * kMiB, kMiB)));
        Received response;
        ASSERT_TRUE(ReadPacket(client.command(), response, 10s));
        ASSERT_EQ(response.type, kPtpIpOperationResponse);
        ASSERT_GE(response.body.size(), 6u);
        EXPECT_EQ(bytes_to_uint32(response.body.data() + 2), 7u);
        EXPECT_EQ(buffered(), 0ul);
        EXPECT_EQ(client.Run(kOpGetDeviceInfo, {}).code, kResponseOk) << "the client stayed in step";

        ASSERT_TRUE(qtest::WriteAll(client.command(), request(9)));
        ASSERT_TRUE(qtest::WriteAll(client.command(), dataPacket(kPtpIpData, 9, 0, kMiB)));
        ASSERT_TRUE(qtest::WaitUntil([&] { return buffered() > 0; }, 5s));
    }  // the client goes away in the middle
    EXPECT_TRUE(qtest::WaitUntil([&] { return buffered() == 0; }, 5s)) << "the camera dropped the half data phase";
    std::unique_ptr<Initiator> next;
    ASSERT_TRUE(qtest::WaitUntil(
        [&] {
            next = std::make_unique<Initiator>(mPtpIpPort, "next");
            return next->ok();
        },
        5s));
    EXPECT_EQ(next->Run(kOpGetDeviceInfo, {}, nullptr, 5s).code, kResponseOk);
    EXPECT_EQ(Ask("count 0x1016"), "count 0x1016 1") << "the broken-off operation never ran";
}

TEST_F(PtpIpBridge, CameraEventsReachTheEventConnectionWithTheClientsTransactionId) {
    Start();
    Initiator client(mPtpIpPort);
    ASSERT_TRUE(client.ok());
    // This uses up id 1, so the capture runs as 2 and the event has to carry that id.
    client.Run(kOpGetDeviceInfo, {});
    Initiator::Answer capture = client.Run(kOpInitiateCapture, {0, 0});
    ASSERT_EQ(capture.code, kResponseOk);
    Received event;
    ASSERT_TRUE(ReadPacket(client.event(), event, 5s));
    EXPECT_EQ(event.type, kPtpIpEvent);
    // 2 bytes of code, 4 of transaction id and at least one 4-byte parameter.
    ASSERT_GE(event.body.size(), 10u);
    EXPECT_EQ(bytes_to_uint16(event.body.data()), kEventObjectAdded);
    EXPECT_EQ(bytes_to_uint32(event.body.data() + 2), capture.transactionId);
}

TEST_F(PtpIpBridge, AMalformedPacketClosesOnlyThatClient) {
    Start();
    struct Case {
        const char *what;
        Bytes bytes;
    };
    // Builds a bare header with any length, which Packet cannot do because it fills in the true
    // one. Lengths 0 and 7 are smaller than the header itself, and 2^32-1 promises far more than
    // is sent.
    auto raw = [](uint32_t length, uint32_t type) {
        Bytes b;
        Put32(b, length);
        Put32(b, type);
        return b;
    };
    const Case cases[] = {
        {"length 0", raw(0, kPtpIpOperationRequest)},
        {"length 7", raw(7, kPtpIpOperationRequest)},
        {"length 2^32-1", raw(0xFFFFFFFFu, kPtpIpOperationRequest)},
        {"an unknown type", Packet(99, {})},
        {"an operation request cut short", Packet(kPtpIpOperationRequest, Bytes{1, 0, 0, 0, 1})},
        {"data with no operation", Packet(kPtpIpEndData, Bytes{1, 0, 0, 0})},
    };
    // The same master connection serves every case, so any disturbance by an earlier bad packet
    // would show up in a later exchange.
    const int master = qtest::ConnectLoopbackWithin(mMasterPort, 5s);
    ASSERT_GE(master, 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Since one client is served at a time, a new handshake succeeding here also shows that
        // the place of the previous, dropped client has been freed.
        Initiator client(mPtpIpPort);
        ASSERT_TRUE(client.ok());
        ASSERT_TRUE(qtest::WriteAll(client.command(), c.bytes));
        EXPECT_TRUE(qtest::PeerClosedWithin(client.command(), 5s));
        EXPECT_TRUE(qtest::PeerClosedWithin(client.event(), 5s));
        // The master's requests go on as before.
        qtest::PtpAnswer answer = qtest::PtpExchange(master, qtest::PtpCommand(kOpGetDeviceInfo, 7));
        EXPECT_EQ(answer.ResponseCode(), kResponseOk);
    }
    close(master);
}

// The master and a PTP/IP client download at the same time; their
// transactions take turns on the camera and neither gets the other's bytes.
TEST_F(PtpIpBridge, TheMasterAndAPtpIpClientInterleaveSafely) {
    const Bytes first = Pattern(6u * 1000u * 1000u);
    Bytes second = Pattern(7u * 1000u * 1000u);
    // Both patterns agree over the whole length of the shorter one. With the first byte changed,
    // the start of one object cannot pass for the start of the other.
    second[0] ^= 0xFF;
    qtest::WriteFile(mCard.file("A.JPG"), std::string(first.begin(), first.end()));
    qtest::WriteFile(mCard.file("B.JPG"), std::string(second.begin(), second.end()));
    Start();
    Initiator client(mPtpIpPort);
    ASSERT_TRUE(client.ok());
    const int master = qtest::ConnectLoopbackWithin(mMasterPort, 5s);
    ASSERT_GE(master, 0);
    // The async policy gives the master a thread of its own, so that its three downloads overlap
    // with the client's. Its ids 100 to 102 also differ from the client's 1 to 3.
    auto viaMaster = std::async(std::launch::async, [&] {
        bool same = true;
        for (uint32_t i = 0; i < 3; ++i) {
            qtest::PtpAnswer answer = qtest::PtpExchange(master, qtest::PtpCommand(kOpGetObject, 100 + i, {1}), 30s);
            same = same && answer.ResponseCode() == kResponseOk && answer.Data() == first;
        }
        return same;
    });
    bool same = true;
    for (int i = 0; i < 3; ++i) {
        Initiator::Answer answer = client.Run(kOpGetObject, {2}, nullptr, 30s);
        same = same && answer.code == kResponseOk && answer.data == second;
    }
    EXPECT_TRUE(same);
    // Fetching the result waits for the thread, which still uses the master's socket, so it has to
    // come before the close.
    EXPECT_TRUE(viaMaster.get());
    close(master);
}

TEST_F(PtpIpBridge, UnpluggingTheCameraDuringADownloadEndsItWithAnError) {
    qtest::WriteFile(mCard.file("BIG.NEF"), std::string(40u * 1000u * 1000u, '\x5a'));
    Start();
    Initiator client(mPtpIpPort);
    ASSERT_TRUE(client.ok());
    // The camera holds its answer back; the cable comes out meanwhile.
    mSim->WriteInput("delay 1500");
    // The hold must be in place before the request reaches the camera.
    ASSERT_TRUE(mSim->WaitForOutput("delay 1500", 5s));
    auto download = std::async(std::launch::async, [&] { return client.Run(kOpGetObject, {1}, nullptr, 15s); });
    // Half a second in, the request is within the 1.5 second hold, so the camera disappears before
    // it has sent anything.
    std::this_thread::sleep_for(500ms);
    mSim->WriteInput("unplug");
    // The bridge has to give up by itself: 12 seconds are less than the 15 for which Run waits for
    // a packet, so the client's own timeout cannot pass for an ending.
    ASSERT_EQ(download.wait_for(12s), std::future_status::ready) << "the download hangs";
    Initiator::Answer answer = download.get();
    // Both a closed connection and an error response are acceptable, but not a success.
    EXPECT_TRUE(!answer.complete || answer.code != kResponseOk);
}

// The camera goes away while a Data packet is under way: the packet, whose
// header already announced the piece's length, cannot be completed, so the
// client's connection ends right after the bytes that came.
TEST_F(PtpIpBridge, ACameraLostInTheMiddleOfAPieceEndsTheConnection) {
    qtest::WriteFile(mCard.file("BIG.NEF"), std::string(60u * 1000u * 1000u, '\x33'));
    Start();
    Initiator client(mPtpIpPort);
    ASSERT_TRUE(client.ok());
    // The request is put together by hand because Run would read the answer straight away and keep
    // the socket's buffers from filling.
    Bytes body;
    Put32(body, 1);
    Put16(body, kOpGetObject);
    Put32(body, 7);
    Put32(body, 1);
    ASSERT_TRUE(qtest::WriteAll(client.command(), Packet(kPtpIpOperationRequest, body)));
    // Not reading: the bridge fills the socket's buffers and waits in the
    // middle of the answer, where the camera is pulled.
    uint8_t peek[8];
    // Peeking leaves the bytes in the socket for the later parse. Eight of them show that the
    // answer has begun.
    ASSERT_TRUE(qtest::WaitUntil(
        [&] { return recv(client.command(), peek, sizeof peek, MSG_PEEK | MSG_DONTWAIT) == sizeof peek; }, 10s));
    std::this_thread::sleep_for(300ms);
    mSim->WriteInput("unplug");
    // The camera must be gone before reading starts, since emptying the buffers would let the
    // download go on.
    ASSERT_TRUE(mSim->WaitForOutput("unplugged", 5s));

    Bytes stream;
    bool ended = false;
    for (auto until = std::chrono::steady_clock::now() + 15s; std::chrono::steady_clock::now() < until;) {
        uint8_t buffer[1 << 16];
        struct pollfd p = {client.command(), POLLIN, 0};
        if (poll(&p, 1, 1000) <= 0) continue;
        ssize_t n = recv(client.command(), buffer, sizeof buffer, 0);
        // An orderly close and a reset both count as the end.
        if (n <= 0) {
            ended = true;
            break;
        }
        stream.insert(stream.end(), buffer, buffer + n);
    }
    ASSERT_TRUE(ended) << "the connection was not closed";
    // Start Data, whole Data packets, then at most one cut short; never a
    // response.
    size_t at = 0;
    // The subtraction cannot wrap, because the position moves on only by packets that are wholly
    // present. Fewer than eight bytes at the end are a header cut short and are left alone.
    while (stream.size() - at >= 8) {
        uint32_t length = bytes_to_uint32(stream.data() + at);
        uint32_t type = bytes_to_uint32(stream.data() + at + 4);
        // The type is checked before the length, so even a packet cut short must be of these two
        // kinds. End Data would already claim that the object is finished.
        ASSERT_TRUE(type == kPtpIpStartData || type == kPtpIpData) << type;
        if (stream.size() - at < length) break;
        at += length;
    }
}

TEST_F(PtpIpBridge, RefusingViewersAlsoRefusesPtpIpClients) {
    Start();
    Initiator client(mPtpIpPort);
    ASSERT_TRUE(client.ok());
    const int master = qtest::ConnectLoopbackWithin(mMasterPort, 5s);
    ASSERT_GE(master, 0);
    // The two messages in this test differ in their last byte alone: 0 shuts viewers and PTP/IP
    // clients out, 1 admits them again.
    ASSERT_TRUE(qtest::WriteAll(master, qtest::Message(0x0C, {6, 0, 0, 0, 0x70, 0})));
    EXPECT_TRUE(qtest::PeerClosedWithin(client.command(), 5s)) << "the connected client is dropped";
    Initiator refused(mPtpIpPort);
    EXPECT_FALSE(refused.ok());
    // Reason 1 sets this refusal apart from 2, which a client gets when another one is connected.
    EXPECT_EQ(refused.failReason(), 1u) << "rejected";

    ASSERT_TRUE(qtest::WriteAll(master, qtest::Message(0x0C, {6, 0, 0, 0, 0x70, 1})));
    // Nothing here waits for the message to take effect, so the handshake is retried. Each attempt
    // is a temporary that closes its connections before the next one.
    ASSERT_TRUE(qtest::WaitUntil([&] { return Initiator(mPtpIpPort).ok(); }, 5s));
    close(master);
}

// An admitted client that goes silent (an app that hangs, a phone that
// left the Wi-Fi) would lock every other client out: it is sent a Probe
// Request after kPtpIpProbeIdleSeconds of silence, on its event connection
// or, without one, on its command connection, and a client that speaks
// probes (this one sent one of its own) is dropped when it does not answer
// within kPtpIpProbeAnswerSeconds; the next client is admitted then.
class PtpIpLiveness : public PtpIpBridge, public ::testing::WithParamInterface<bool> {};

TEST_P(PtpIpLiveness, ASilentClientIsProbedDroppedAndTheNextAdmitted) {
    const bool withEvent = GetParam();
    Start();
    Initiator silent(mPtpIpPort, "silent", withEvent);
    ASSERT_TRUE(silent.ok());
    const int probed = withEvent ? silent.event() : silent.command();
    ASSERT_TRUE(qtest::WriteAll(probed, Packet(kPtpIpProbeRequest, {})));
    Received answer;
    ASSERT_TRUE(ReadPacket(probed, answer, 2s));
    EXPECT_EQ(answer.type, kPtpIpProbeResponse);
    const auto lastPacket = std::chrono::steady_clock::now();
    Initiator early(mPtpIpPort, "early");
    EXPECT_EQ(early.failReason(), 2u) << "busy while the silent client is admitted";

    Received probe;
    ASSERT_TRUE(ReadPacket(probed, probe, 8s)) << "a probe comes";
    EXPECT_EQ(probe.type, kPtpIpProbeRequest);
    EXPECT_TRUE(probe.body.empty());
    EXPECT_GE(std::chrono::steady_clock::now() - lastPacket, std::chrono::seconds(kPtpIpProbeIdleSeconds) - 500ms)
        << "not before the client was idle that long";

    EXPECT_TRUE(qtest::PeerClosedWithin(silent.command(), std::chrono::seconds(kPtpIpProbeAnswerSeconds) + 2s))
        << "unanswered, the client is dropped";
    const auto limit = std::chrono::seconds(kPtpIpProbeIdleSeconds + kPtpIpProbeAnswerSeconds) + 2s;
    EXPECT_LE(std::chrono::steady_clock::now() - lastPacket, limit);
    std::unique_ptr<Initiator> next;
    ASSERT_TRUE(qtest::WaitUntil(
        [&] {
            next = std::make_unique<Initiator>(mPtpIpPort, "next");
            return next->ok();
        },
        2s))
        << "the next client is admitted";
    EXPECT_EQ(next->Run(kOpGetDeviceInfo, {}).code, kResponseOk);
}

INSTANTIATE_TEST_SUITE_P(EventOrCommandConnection, PtpIpLiveness, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return info.param ? "ProbedOnTheEventConnection" : "ProbedOnTheCommandConnection";
                         });

// A client that answers the probes stays, however long it is idle.
TEST_F(PtpIpBridge, AClientThatAnswersProbesStaysAdmitted) {
    Start();
    Initiator client(mPtpIpPort, "awake");
    ASSERT_TRUE(client.ok());
    std::atomic<bool> stop{false};
    std::atomic<int> probes{0};
    std::thread answerer([&] {
        while (!stop) {
            Received packet;
            if (!ReadPacket(client.event(), packet, 200ms)) continue;
            if (packet.type != kPtpIpProbeRequest) continue;
            ++probes;
            qtest::WriteAll(client.event(), Packet(kPtpIpProbeResponse, {}));
        }
    });
    // Longer than a silent client is kept.
    std::this_thread::sleep_for(std::chrono::seconds(kPtpIpProbeIdleSeconds + kPtpIpProbeAnswerSeconds + 1));
    stop = true;
    answerer.join();
    EXPECT_GE(probes.load(), 1);
    EXPECT_FALSE(qtest::PeerClosedWithin(client.command(), 0ms));
    EXPECT_EQ(client.Run(kOpGetDeviceInfo, {}).code, kResponseOk);
    Initiator other(mPtpIpPort, "other");
    EXPECT_EQ(other.failReason(), 2u) << "the awake client is still the one admitted";
}

// Many initiators never answer a probe (gphoto2 waiting for events does
// not): such a client is probed once, left to TCP keep-alive after that,
// and stays admitted while its host is there.
TEST_F(PtpIpBridge, AClientThatNeverAnswersProbesIsNotTakenForGone) {
    Start();
    Initiator client(mPtpIpPort, "deaf");
    ASSERT_TRUE(client.ok());
    std::this_thread::sleep_for(std::chrono::seconds(kPtpIpProbeIdleSeconds + kPtpIpProbeAnswerSeconds + 1));
    Received probe;
    ASSERT_TRUE(ReadPacket(client.event(), probe, 100ms)) << "probed";
    EXPECT_EQ(probe.type, kPtpIpProbeRequest);
    EXPECT_FALSE(ReadPacket(client.event(), probe, 100ms)) << "only once";
    EXPECT_EQ(client.Run(kOpGetDeviceInfo, {}).code, kResponseOk);
    Initiator other(mPtpIpPort, "other");
    EXPECT_EQ(other.failReason(), 2u) << "still the one admitted";
}

// Connections that never say what they are hold a thread each for a
// while; past a small number they are closed at once, and a client is
// served again as soon as they go.
TEST_F(PtpIpBridge, SilentConnectionsAreBoundedAndDoNotLockClientsOut) {
    Start();
    std::vector<int> silent;
    for (int i = 0; i < 12; ++i) silent.push_back(qtest::ConnectLoopbackWithin(mPtpIpPort, 2s));
    int closedAtOnce = 0;
    for (int fd : silent) closedAtOnce += qtest::PeerClosedWithin(fd, 300ms) ? 1 : 0;
    // Of 12 connections 8 may wait, so at least 4 must be closed. It is a lower bound because the
    // checks run one after another, up to 300 ms each, and a waiting connection may be closed
    // meanwhile.
    EXPECT_GE(closedAtOnce, 4) << "at most 8 wait for their first packet";
    for (int fd : silent) close(fd);
    // The bridge needs a moment to notice the closed connections, hence the retries.
    ASSERT_TRUE(qtest::WaitUntil([&] { return Initiator(mPtpIpPort).ok(); }, 5s));
}

// The packet parser on its own: lengths and field sizes decide.
TEST(PtpIpPackets, ThePacketParserChecksEveryLength) {
    struct Case {
        const char *what;
        Bytes bytes;
        bool valid;
    };
    // Data phase 1, the operation code, transaction id 9 and one parameter: 14 bytes, which make a
    // packet of 22.
    Bytes request;
    Put32(request, 1);
    Put16(request, kOpGetObject);
    Put32(request, 9);
    Put32(request, 0x42);
    Bytes sixParams = request;
    // Five more make six parameters, one above the five a PTP operation can have.
    for (int i = 0; i < 5; ++i) Put32(sixParams, i);
    const Case cases[] = {
        {"an operation request with one parameter", Packet(kPtpIpOperationRequest, request), true},
        {"six parameters", Packet(kPtpIpOperationRequest, sixParams), false},
        {"a parameter cut short", Packet(kPtpIpOperationRequest, Bytes(request.begin(), request.end() - 1)), false},
        {"a length that is not the packet's", [&] {
             Bytes b = Packet(kPtpIpOperationRequest, request);
             // Raises the lowest byte of the length, so the header claims 23 bytes while 22 are
             // handed over.
             b[0] += 1;
             return b;
         }(),
         false},
        {"a probe", Packet(kPtpIpProbeRequest, {}), true},
        {"a probe with a body", Packet(kPtpIpProbeRequest, {0}), false},
        {"an init command request", InitCommandRequest("cam"), true},
        {"an init command request with no version", Packet(kPtpIpInitCommandRequest, Bytes(18, 0)), false},
        {"an init event request", Packet(kPtpIpInitEventRequest, {1, 0, 0, 0}), true},
        {"start data, 64-bit total", Packet(kPtpIpStartData, Bytes(12, 0)), true},
        {"start data, 32-bit total", Packet(kPtpIpStartData, Bytes(8, 0)), true},
        {"start data cut short", Packet(kPtpIpStartData, Bytes(6, 0)), false},
        {"an unknown type", Packet(0x77, {}), false},
    };
    // The parser is given whole packets here, so the header's length has to match the size passed
    // in exactly. The 18-byte init request holds a GUID and an empty name's terminator but no
    // version. Start Data needs the id plus a total of 4 or 8 bytes, so bodies of 8 and 12 pass
    // and 6 does not.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        PtpIpPacket packet;
        EXPECT_EQ(PtpIp_ParsePacket(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()), &packet), c.valid);
    }
    PtpIpPacket packet;
    Bytes ok = Packet(kPtpIpOperationRequest, request);
    ASSERT_TRUE(PtpIp_ParsePacket(ok.data(), static_cast<uint32_t>(ok.size()), &packet));
    EXPECT_EQ(packet.code, kOpGetObject);
    EXPECT_EQ(packet.transactionId, 9u);
    ASSERT_EQ(packet.paramCount, 1);
    EXPECT_EQ(packet.params[0], 0x42u);
    Bytes init = InitCommandRequest("Laptop");
    ASSERT_TRUE(PtpIp_ParsePacket(init.data(), static_cast<uint32_t>(init.size()), &packet));
    // The 16-bit characters come back as an ordinary string ending in a zero byte.
    EXPECT_STREQ(packet.name, "Laptop");
}

}  // namespace
