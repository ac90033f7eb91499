#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "net/NetInternal.h"
#include "net/SocketController.h"
#include "support/TestSupport.h"
#include "transport/ByteOrder.h"

namespace {

using namespace std::chrono_literals;
using qtest::Bytes;
using qtest::SocketPair;

uint32_t HostLength(const uint8_t *block) {
    uint32_t length;
    memcpy(&length, block, sizeof length);
    return length;
}

Bytes Header(uint32_t length, uint8_t type) {
    Bytes header(5);
    uint32_to_bytes(length, header.data());
    header[4] = type;
    return header;
}

TEST(ReadNetworkMessage, ReadsAHeaderSplitOverTwoWrites) {
    SocketPair pair;
    Bytes message = qtest::Message(0x0C, {1, 2, 3, 4, 5, 6, 7});
    std::thread writer([&] {
        ASSERT_TRUE(qtest::WriteAll(pair.b, message.data(), 2));
        std::this_thread::sleep_for(50ms);
        ASSERT_TRUE(qtest::WriteAll(pair.b, message.data() + 2, 2));
        std::this_thread::sleep_for(50ms);
        ASSERT_TRUE(qtest::WriteAll(pair.b, message.data() + 4, message.size() - 4));
    });
    uint8_t *block = nullptr;
    EXPECT_EQ(ReadNetworkMessage(&block, pair.a), 12);
    writer.join();
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(HostLength(block), 12u) << "the block carries the length in host order";
    EXPECT_EQ(block[4], 0x0C);
    EXPECT_EQ(Bytes(block + 5, block + 12), Bytes({1, 2, 3, 4, 5, 6, 7}));
    free(block);
}

TEST(ReadNetworkMessage, AFiveByteMessageIsAnEmptyPayload) {
    SocketPair pair;
    ASSERT_TRUE(qtest::WriteAll(pair.b, Header(5, 0x0A)));
    uint8_t *block = nullptr;
    ASSERT_EQ(ReadNetworkMessage(&block, pair.a), 5);
    EXPECT_EQ(HostLength(block), 5u);
    EXPECT_EQ(block[4], 0x0A);
    free(block);
}

TEST(ReadNetworkMessage, RefusesImpossibleLengthsBeforeAllocating) {
    struct {
        uint32_t length;
        int result;
    } cases[] = {
        {0, -1}, {4, -1}, {kMaxNetworkMessageLength + 1, -12}, {0xFFFFFFFFu, -12},
    };
    for (const auto &c : cases) {
        SocketPair pair;
        ASSERT_TRUE(qtest::WriteAll(pair.b, Header(c.length, 0x0C)));
        uint8_t *block = nullptr;
        EXPECT_EQ(ReadNetworkMessage(&block, pair.a), c.result) << "length " << c.length;
        EXPECT_EQ(block, nullptr);
    }
}

TEST(ReadNetworkMessage, EndOfStreamBeforeTheMessageIsWholeFails) {
    // Closed in the header, and closed in the middle of the payload.
    for (size_t sentBytes : {size_t{0}, size_t{3}, size_t{5}, size_t{60}}) {
        SocketPair pair;
        Bytes message = qtest::Message(0x0A, Bytes(100, 0xAB));
        ASSERT_TRUE(qtest::WriteAll(pair.b, message.data(), sentBytes));
        shutdown(pair.b, SHUT_WR);
        uint8_t *block = nullptr;
        EXPECT_EQ(ReadNetworkMessage(&block, pair.a), -1) << sentBytes << " bytes sent";
        EXPECT_EQ(block, nullptr);
    }
}

TEST(ReadNetworkMessage, AcceptsAFirmwareSizedMessage) {
    SocketPair pair;
    const uint32_t payloadLength = 17u * 1024u * 1024u;
    Bytes payload(payloadLength);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
    std::thread writer([&] { qtest::WriteAll(pair.b, qtest::Message(0x0C, payload)); });
    uint8_t *block = nullptr;
    EXPECT_EQ(ReadNetworkMessage(&block, pair.a), static_cast<int>(payloadLength + 5));
    writer.join();
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(memcmp(block + 5, payload.data(), payload.size()), 0);
    free(block);
}

// A connection may stay idle between messages as long as it likes, and
// pause inside a message for less than the stall limit.
TEST(ReadNetworkMessage, AnIdlePeerAndShortPausesInsideAMessageAreFine) {
    SocketPair pair;
    Bytes message = qtest::Message(0x0A, Bytes(300, 0x5A));
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::seconds(kReadStallSeconds + 1));
        ASSERT_TRUE(qtest::WriteAll(pair.b, message.data(), 3));  // inside the header
        std::this_thread::sleep_for(std::chrono::seconds(kReadStallSeconds / 4));
        ASSERT_TRUE(qtest::WriteAll(pair.b, message.data() + 3, message.size() - 3));
    });
    uint8_t *block = nullptr;
    EXPECT_EQ(ReadNetworkMessage(&block, pair.a), static_cast<int>(message.size()));
    writer.join();
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(Bytes(block + 5, block + message.size()), Bytes(300, 0x5A));
    free(block);
}

// A peer that stops in the middle of a message (in the header or in the
// payload) no longer holds the reader, the connection and the block.
TEST(ReadNetworkMessage, APeerThatStallsInsideAMessageIsGivenUp) {
    Bytes announced = Header(kMaxNetworkMessageLength, 0x0C);
    const size_t cuts[] = {2, announced.size() + 1000};
    announced.resize(announced.size() + 1000, 0x11);
    std::vector<std::thread> readers;
    for (size_t cut : cuts)
        readers.emplace_back([&announced, cut] {
            SocketPair pair;
            ASSERT_TRUE(qtest::WriteAll(pair.b, announced.data(), cut));
            const auto start = std::chrono::steady_clock::now();
            uint8_t *block = nullptr;
            EXPECT_EQ(ReadNetworkMessage(&block, pair.a), -1) << "cut after " << cut;
            EXPECT_EQ(block, nullptr);
            const auto waited = std::chrono::steady_clock::now() - start;
            EXPECT_GE(waited, std::chrono::seconds(kReadStallSeconds) - 100ms);
            EXPECT_LT(waited, std::chrono::seconds(kReadStallSeconds + 3));
        });
    for (std::thread &reader : readers) reader.join();
}

TEST(SendNetworkMessage, PutsALittleEndianHeaderBeforeThePayload) {
    SocketPair pair;
    const uint8_t payload[] = {9, 8, 7};
    ASSERT_EQ(SendNetworkMessage(pair.a, 0xFA, payload, sizeof payload), 1);
    uint8_t wire[8];
    ASSERT_EQ(recv(pair.b, wire, sizeof wire, MSG_WAITALL), 8);
    const uint8_t expected[] = {8, 0, 0, 0, 0xFA, 9, 8, 7};
    EXPECT_EQ(memcmp(wire, expected, sizeof wire), 0);
}

TEST(SendNetworkMessage, AnEmptyPayloadIsTheHeaderAlone) {
    SocketPair pair;
    ASSERT_EQ(SendNetworkMessage(pair.a, 0x0B, nullptr, 0), 1);
    EXPECT_EQ(SendNetworkMessage(pair.a, 0x0C, nullptr, 0), 1);
    uint8_t wire[10];
    ASSERT_EQ(recv(pair.b, wire, sizeof wire, MSG_WAITALL), 10);
    const uint8_t expected[] = {5, 0, 0, 0, 0x0B, 5, 0, 0, 0, 0x0C};
    EXPECT_EQ(memcmp(wire, expected, sizeof wire), 0);
}

TEST(SendNetworkMessage, FailsWithoutASocket) {
    const uint8_t payload[] = {1};
    EXPECT_EQ(SendNetworkMessage(-1, 0x0A, payload, 1), -1);
    EXPECT_EQ(SendNetworkMessageToMaster(0x0A, payload, 1), -1) << "no master is connected";
    EXPECT_EQ(SendControlMessage(-1, 0x30, payload, 1), -1);
    EXPECT_EQ(IsMasterConnected(), 0);
}

TEST(SendNetworkMessage, AClosedPeerIsAFailureNotASignal) {
    SocketPair pair;
    close(pair.b);
    pair.b = -1;
    const uint8_t payload[] = {1, 2};
    EXPECT_EQ(SendNetworkMessage(pair.a, 0x0A, payload, 2), -1);
}

TEST(SendControlMessage, WrapsTheDataInAControlMessage) {
    SocketPair pair;
    const uint8_t data[] = {0xAA, 0xBB};
    ASSERT_EQ(SendControlMessage(pair.a, 0x31, data, sizeof data), 1);
    qtest::Received received;
    ASSERT_TRUE(qtest::ReadMessage(pair.b, received, 2s));
    EXPECT_EQ(received.type, 0x0C);
    EXPECT_EQ(received.payload, Bytes({7, 0, 0, 0, 0x31, 0xAA, 0xBB}));
}

// A TCP connection over loopback with small buffers on both ends, so that
// a peer that does not read stalls the sender after a few kilobytes.
struct TcpPair {
    TcpPair() {
        int listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address);
        listen(listener, 1);
        getsockname(listener, reinterpret_cast<sockaddr *>(&address), &size);
        receiver = qtest::ConnectSmallWindow(ntohs(address.sin_port), 8192);
        sender = accept(listener, nullptr, nullptr);
        close(listener);
        int small = 8192;
        setsockopt(sender, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    }
    ~TcpPair() {
        close(sender);
        close(receiver);
    }
    int sender = -1, receiver = -1;
};

// A live peer that pauses for 8 s (longer than two send calls with a pause
// between them would have been given) still gets the whole message: only
// ten seconds without progress fail a send.
TEST(SendNetworkMessage, APeerThatPausesButGoesOnGetsTheWholeMessage) {
    TcpPair pair;
    Bytes big(1024 * 1024);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
    qtest::SlowReader reader(pair.receiver, 64 * 1024, true);
    std::thread pause([&] {
        std::this_thread::sleep_for(500ms);
        reader.SetRate(0);
        std::this_thread::sleep_for(8s);
        reader.SetRate(100u * 1000u * 1000u);
    });
    EXPECT_EQ(SendNetworkMessage(pair.sender, 0x0A, big.data(), static_cast<uint32_t>(big.size())), 1);
    pause.join();
    ASSERT_TRUE(reader.WaitForMessages(1, 5s));
    std::vector<qtest::SlowReader::Message> messages = reader.Messages();
    EXPECT_EQ(messages[0].type, 0x0A);
    EXPECT_EQ(messages[0].payload, big);
}

// A peer that reads steadily but slowly gets a message that takes it far
// longer than a fixed number of send calls could cover (about 22 s here).
TEST(SendNetworkMessage, ASlowButSteadyPeerGetsTheWholeMessage) {
    TcpPair pair;
    Bytes big(1100000);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 13);
    qtest::SlowReader reader(pair.receiver, 50u * 1000u, true);
    EXPECT_EQ(SendNetworkMessage(pair.sender, 0x0A, big.data(), static_cast<uint32_t>(big.size())), 1);
    ASSERT_TRUE(reader.WaitForMessages(1, 5s));
    EXPECT_EQ(reader.Messages()[0].payload, big);
}

// A peer that stops reading is given up after the stall limit and sees its
// connection end; meanwhile sends to other connections are not held up,
// since every connection has a send lock of its own.
TEST(SendNetworkMessage, AStalledPeerIsCutOffAfterTheStallLimitAndHoldsNobodyElse) {
    TcpPair stalled;
    SocketPair healthy;
    Bytes big(8 * 1024 * 1024, 0x55);
    int stalledResult = 0;
    const auto start = std::chrono::steady_clock::now();
    std::thread stuck([&] {
        stalledResult = SendNetworkMessage(stalled.sender, 0x0A, big.data(), static_cast<uint32_t>(big.size()));
    });
    std::this_thread::sleep_for(500ms);  // the stuck send is under way
    const uint8_t hello[] = {'h', 'i'};
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(SendNetworkMessage(healthy.a, 0x0C, hello, sizeof hello), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 500ms) << "another connection's send waited";
    qtest::Received received;
    ASSERT_TRUE(qtest::ReadMessage(healthy.b, received, 2s));
    EXPECT_EQ(received.payload, Bytes({'h', 'i'}));

    stuck.join();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(stalledResult, -1);
    EXPECT_GE(elapsed, std::chrono::seconds(kSendStallSeconds - 1));
    EXPECT_LT(elapsed, std::chrono::seconds(kSendStallSeconds + 3));
    // The cut message is followed by the end of the connection, nothing else.
    qtest::SlowReader reader(stalled.receiver, 100u * 1000u * 1000u);
    EXPECT_TRUE(reader.WaitUntilClosed(3s));
    EXPECT_TRUE(reader.Messages().empty());
}

// With a deadline, a peer that keeps reading but too slowly is cut off when
// the deadline passes.
TEST(SendNetworkMessage, ADeadlineCutsOffAPeerThatReadsTooSlowly) {
    TcpPair pair;
    qtest::SlowReader reader(pair.receiver, 50u * 1000u);
    Bytes big(2 * 1024 * 1024, 0x33);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(SendNetworkMessageWithin(pair.sender, 0x0A, big.data(), static_cast<uint32_t>(big.size()), 2), -1);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, 1900ms);
    EXPECT_LT(elapsed, 4s);
    EXPECT_TRUE(reader.WaitUntilClosed(3s));
    EXPECT_TRUE(reader.Messages().empty());
}

// ---- One inbound budget for every connection ----

// A message of length bytes whose payload is a pattern of its own.
Bytes PatternMessage(uint32_t length, uint8_t seed) {
    Bytes message(length);
    uint32_to_bytes(length, message.data());
    message[4] = 0x0A;
    for (uint32_t i = 5; i < length; ++i) message[i] = static_cast<uint8_t>(i * 13 + seed);
    return message;
}

// Connections whose messages together exceed the budget: a reader whose
// message does not fit reads nothing more (its peer cannot send) until a
// handled message gives its share back, and then every message arrives
// whole and unchanged. Peers that announce a large message and hold back
// its last byte (the router's worst case: fifty viewers doing so) hold no
// more than the budget between them.
TEST(InboundBudget, ReadersBeyondTheBudgetWaitAndLoseNothing) {
    constexpr int kPeers = 6;
    constexpr uint32_t kLength = 1000025;  // a valid viewer message
    static_assert(3 * kLength <= kInboundBudgetBytes && 4 * kLength > kInboundBudgetBytes);
    std::vector<std::unique_ptr<SocketPair>> pairs;
    std::vector<Bytes> sent;
    for (int i = 0; i < kPeers; ++i) {
        pairs.push_back(std::make_unique<SocketPair>());
        sent.push_back(PatternMessage(kLength, static_cast<uint8_t>(i)));
    }
    std::atomic<bool> sendLastBytes{false}, handled{false};
    std::atomic<int> allButLastSent{0}, read{0};
    std::vector<Bytes> got(kPeers);
    std::vector<std::thread> threads;
    for (int i = 0; i < kPeers; ++i) {
        threads.emplace_back([&, i] {
            EXPECT_TRUE(qtest::WriteAll(pairs[i]->b, sent[i].data(), kLength - 1));
            ++allButLastSent;
            while (!sendLastBytes) std::this_thread::sleep_for(10ms);
            EXPECT_TRUE(qtest::WriteAll(pairs[i]->b, sent[i].data() + kLength - 1, 1));
        });
        threads.emplace_back([&, i] {
            InboundReservation held;
            uint8_t *block = nullptr;
            int length = ReadNetworkMessageHeld(&block, pairs[i]->a, kMaxViewerMessageLength, &held);
            ASSERT_EQ(length, static_cast<int>(kLength));
            got[i].assign(block, block + kLength);
            uint32_to_bytes(kLength, got[i].data());  // the block holds it in host order
            free(block);
            ++read;
            // The message is being handled; its share stays taken until then.
            while (!handled) std::this_thread::sleep_for(10ms);
        });
    }
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(allButLastSent.load(), 3) << "only the readers inside the budget took their peers' bytes";
    EXPECT_LE(InboundBytesHeld(), kInboundBudgetBytes);
    sendLastBytes = true;
    EXPECT_TRUE(qtest::WaitUntil([&] { return read.load() == 3; }, 5s));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(read.load(), 3) << "the others still wait while those are handled";
    handled = true;
    EXPECT_TRUE(qtest::WaitUntil([&] { return read.load() == kPeers; }, 5s));
    for (std::thread &thread : threads) thread.join();
    for (int i = 0; i < kPeers; ++i) EXPECT_TRUE(got[i] == sent[i]) << "message " << i;
    EXPECT_EQ(InboundBytesHeld(), 0u);
}

// A message larger than the whole budget (the master's firmware upload) is
// let in alone, once nothing else is held, and holds up the rest meanwhile.
TEST(InboundBudget, AMessageAboveTheBudgetIsTakenAloneOnceNothingElseIsHeld) {
    SocketPair small, big, later;
    const Bytes smallMessage = PatternMessage(100000, 1), bigMessage = PatternMessage(4u << 20, 2),
                laterMessage = PatternMessage(100000, 3);
    static_assert((4u << 20) > kInboundBudgetBytes);
    std::atomic<bool> releaseSmall{false}, releaseBig{false}, bigRead{false}, laterRead{false};
    Bytes bigGot;
    std::thread smallReader([&] {
        InboundReservation held;
        uint8_t *block = nullptr;
        ASSERT_EQ(ReadNetworkMessageHeld(&block, small.a, kMaxNetworkMessageLength, &held), 100000);
        free(block);
        while (!releaseSmall) std::this_thread::sleep_for(10ms);
    });
    ASSERT_TRUE(qtest::WriteAll(small.b, smallMessage));
    ASSERT_TRUE(qtest::WaitUntil([] { return InboundBytesHeld() == 100000; }, 2s));
    std::thread bigWriter([&] { EXPECT_TRUE(qtest::WriteAll(big.b, bigMessage)); });
    std::thread bigReader([&] {
        InboundReservation held;
        uint8_t *block = nullptr;
        ASSERT_EQ(ReadNetworkMessageHeld(&block, big.a, kMaxNetworkMessageLength, &held), static_cast<int>(4u << 20));
        bigGot.assign(block, block + (4u << 20));
        uint32_to_bytes(4u << 20, bigGot.data());
        free(block);
        bigRead = true;
        while (!releaseBig) std::this_thread::sleep_for(10ms);
    });
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(bigRead.load()) << "waits while anything else is held";
    releaseSmall = true;
    smallReader.join();
    ASSERT_TRUE(qtest::WaitUntil([&] { return bigRead.load(); }, 5s));
    bigWriter.join();
    EXPECT_TRUE(bigGot == bigMessage);

    std::thread laterReader([&] {
        uint8_t *block = nullptr;
        ASSERT_EQ(ReadNetworkMessageUpTo(&block, later.a, kMaxNetworkMessageLength), 100000);
        free(block);
        laterRead = true;
    });
    ASSERT_TRUE(qtest::WriteAll(later.b, laterMessage));
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(laterRead.load()) << "nothing else comes in beside it";
    releaseBig = true;
    bigReader.join();
    EXPECT_TRUE(qtest::WaitUntil([&] { return laterRead.load(); }, 2s));
    laterReader.join();
    EXPECT_EQ(InboundBytesHeld(), 0u);
}

TEST(ClientSocketLock, EachConnectionHasItsOwn) {
    ASSERT_EQ(LockClientSocket(3), 1);
    // Another connection's lock is free while this one is held.
    std::thread other([] {
        EXPECT_EQ(LockClientSocket(4), 1);
        EXPECT_EQ(UnlockClientSocket(4), 1);
    });
    other.join();
    EXPECT_EQ(UnlockClientSocket(3), 1);
    EXPECT_EQ(LockClientSocket(-1), 0);
}

}  // namespace
