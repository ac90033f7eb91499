// The PTP relays in-process, against the emulated camera through the real
// transport: what a requester gets when the camera is out of step with the
// bridge (an answer of another transaction waits in its pipe).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "link/HwPtp.h"
#include "support/TestSupport.h"
#include "transport/TransportFixture.h"

namespace {

using namespace std::chrono_literals;
using namespace transport_test;
using namespace emu::ptp;

class Relay : public TransportTest {
protected:
    void SetUp() override {
        TransportTest::SetUp();
        OpenCamera();
        ASSERT_EQ(Write(Command(kOpenSession, 0, {1})), 16);
        Block response;
        ASSERT_EQ(Usb_ReadPtpMessage(&response.data), 12);
        one = camera->AddObject("one.txt", Bytes(10, 1));
        two = camera->AddObject("two.txt", Bytes(10, 2));
        three = camera->AddObject("three.txt", Bytes(10, 3));
    }

    // Puts the camera out of step, as two commands in one write used to:
    // it answers both, and the second answer is left in its pipe.
    void LeaveAnAnswerInThePipe() {
        Bytes both = Command(kGetObjectInfo, 1, {one});
        const Bytes second = Command(kGetObjectInfo, 2, {two});
        both.insert(both.end(), second.begin(), second.end());
        ASSERT_EQ(Write(both), 32);
        for (int i = 0; i < 2; ++i) {
            Block block;
            ASSERT_GT(Usb_ReadPtpMessage(&block.data), 0);
        }
    }

    // Relays one PTP message for requester (the service's end of a socket
    // pair) and collects what the test's end receives up to the response.
    std::vector<qtest::Received> Relayed(const Bytes &containers) {
        const Bytes message = qtest::Message(0x0A, containers);
        auto *block = static_cast<uint8_t *>(malloc(message.size()));
        memcpy(block, message.data(), message.size());
        const uint32_t total = static_cast<uint32_t>(message.size());
        memcpy(block, &total, sizeof total);  // a message block's length is in host order
        ProcessPtpMessage(block, block, pair.a, false, nullptr);
        std::vector<qtest::Received> got;
        for (qtest::Received received; qtest::ReadMessage(pair.b, received, 2s);) {
            got.push_back(received);
            if (received.payload.size() >= 6 && bytes_to_uint16(received.payload.data() + 4) == kResponse) break;
        }
        return got;
    }

    qtest::SocketPair pair;
    uint32_t one = 0, two = 0, three = 0;
};

std::string NamedIn(const std::vector<qtest::Received> &answer) {
    for (const auto &message : answer) {
        const Bytes &p = message.payload;
        if (p.size() > 64 && bytes_to_uint16(p.data() + 4) == kData) {
            std::string name;
            for (size_t i = 0; i + 1 < p[64] && 65 + 2 * i < p.size(); ++i) name.push_back(static_cast<char>(p[65 + 2 * i]));
            return name;
        }
    }
    return "";
}

TEST_F(Relay, AnAppGetsAGeneralErrorInsteadOfAnotherTransactionsAnswerAndTheNextRequestIsInStep) {
    ASSERT_NO_FATAL_FAILURE(LeaveAnAnswerInThePipe());
    std::vector<qtest::Received> answer = Relayed(Command(kGetObjectInfo, 41, {three}));
    ASSERT_EQ(answer.size(), 1u) << "handed on the answer for " << NamedIn(answer);
    ASSERT_EQ(answer[0].payload.size(), 12u);
    EXPECT_EQ(answer[0].type, 0x0A);
    EXPECT_EQ(bytes_to_uint16(answer[0].payload.data() + 4), kResponse);
    EXPECT_EQ(bytes_to_uint16(answer[0].payload.data() + 6), 0x2002);
    EXPECT_EQ(bytes_to_uint32(answer[0].payload.data() + 8), 41u);
    EXPECT_EQ(Usb_IsConnected(), 1) << "a drained camera keeps its link";

    answer = Relayed(Command(kGetObjectInfo, 42, {three}));
    EXPECT_EQ(NamedIn(answer), "three.txt");
    ASSERT_FALSE(answer.empty());
    EXPECT_EQ(bytes_to_uint16(answer.back().payload.data() + 6), kOk);
    EXPECT_EQ(bytes_to_uint32(answer.back().payload.data() + 8), 42u);
}

TEST_F(Relay, AProgramStepAnsweredByAnotherTransactionFailsAndTheLinkStays) {
    ASSERT_NO_FATAL_FAILURE(LeaveAnAnswerInThePipe());
    const Bytes step = Command(kGetObjectInfo, 0, {three});
    uint16_t response = 0;
    EXPECT_EQ(HandlePtpMessageRelay(step.data(), static_cast<uint32_t>(step.size()), &response), 16);
    EXPECT_EQ(response, 0x2002);
    EXPECT_EQ(Usb_IsConnected(), 1);
    EXPECT_EQ(HandlePtpMessageRelay(step.data(), static_cast<uint32_t>(step.size()), &response), 16);
    EXPECT_EQ(response, kOk);
}

}  // namespace
