#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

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

// A peer that stops reading must not hold the process-wide send lock for
// long: its send fails within the time limit and other sockets go on.
TEST(SendNetworkMessage, AReceiverThatStopsReadingFailsAndReleasesTheLock) {
    SocketPair stalled;
    SocketPair healthy;
    int small = 4096;
    setsockopt(stalled.a, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(stalled.b, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    Bytes big(4 * 1024 * 1024, 0x55);

    int stalledResult = 0;
    auto start = std::chrono::steady_clock::now();
    std::thread stuck([&] {
        stalledResult = SendNetworkMessage(stalled.a, 0x0A, big.data(), static_cast<uint32_t>(big.size()));
    });
    std::this_thread::sleep_for(200ms);  // let the stuck send take the lock first
    const uint8_t hello[] = {'h', 'i'};
    int healthyResult = SendNetworkMessage(healthy.a, 0x0C, hello, sizeof hello);
    stuck.join();
    auto elapsed = std::chrono::steady_clock::now() - start;

    EXPECT_EQ(stalledResult, -1);
    EXPECT_EQ(healthyResult, 1);
    // Bounded by the per-call limit: a stalled peer fails the send after at
    // most two calls and one pause.
    EXPECT_LT(elapsed, std::chrono::seconds(2 * kSendTimeoutSeconds + 3));
    qtest::Received received;
    ASSERT_TRUE(qtest::ReadMessage(healthy.b, received, 2s));
    EXPECT_EQ(received.payload, Bytes({'h', 'i'}));
}

TEST(ClientSocketLock, TakesAndReleases) {
    EXPECT_EQ(LockClientSocket(), 1);
    EXPECT_EQ(UnlockClientSocket(), 1);
}

}  // namespace
