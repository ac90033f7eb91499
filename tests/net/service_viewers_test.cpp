// Viewer clients of the real service: admission, the list limit, titles,
// the relays and the watermark that reach them.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "net/BridgeFixture.h"
#include "net/SocketController.h"
#include "net/NetTestSupport.h"
#include "support/TestSupport.h"
#include "transport/ByteOrder.h"

namespace {

using namespace std::chrono_literals;
using nettest::ControlPayload;
using nettest::RelayPayload;
using nettest::ToBytes;
using qtest::Bytes;
using qtest::Received;

class Viewers : public nettest::Bridge {
protected:
    // Returns the joined titles as text. An empty list gives an empty string, so a missing reply
    // gets its own text and can't pass for "no viewers".
    std::string Titles(int master) {
        auto reply = Request(master, 0x90);
        EXPECT_TRUE(reply.has_value());
        return reply ? nettest::ToString(*reply) : "<no reply>";
    }
};

// An embedded control message for the viewers and what they receive of it.
const Bytes kForViewers = ControlPayload(0x42, ToBytes("hello viewers"));

// Reads one message and checks that it is a control message with exactly this payload. The ASSERT
// leaves only this helper when nothing arrives, so the calling test carries on after the failure.
// Since it takes the next message in the stream, anything unexpected that came earlier makes it
// fail.
void ExpectControl(int fd, const Bytes &payload, std::chrono::milliseconds limit = 5s) {
    Received received;
    ASSERT_TRUE(qtest::ReadMessage(fd, received, limit));
    EXPECT_EQ(received.type, 0x0C);
    EXPECT_EQ(received.payload, payload);
}

// The acknowledgment tells the master that the relay was taken, not that it was delivered: it also
// arrives while no viewer is connected.
void ExpectAcknowledged(int master) {
    Received received;
    ASSERT_TRUE(qtest::ReadMessage(master, received, 5s));
    EXPECT_EQ(received.type, 0x0F);
    EXPECT_EQ(received.payload, Bytes({0}));
}

// Waits for the answer to the title, so a list requested afterwards on the master's connection
// already contains it. Without that wait the two connections would race.
void SetTitle(int viewer, const Bytes &title, uint8_t expectedReply = 1) {
    ASSERT_TRUE(qtest::WriteAll(viewer, qtest::Message(0x0C, ControlPayload(0xA0, title))));
    ExpectControl(viewer, {6, 0, 0, 0, 0xA0, expectedReply});
}

TEST_F(Viewers, AreRefusedUntilTheMasterAllowsThemAndThenAcceptedPromptly) {
    Start();
    int master = Master();
    ASSERT_GE(master, 0);
    // The viewer listener is up well before this: the master answers, and a
    // second later the viewer port still refuses.
    ASSERT_TRUE(Request(master, 0x30).has_value());
    std::this_thread::sleep_for(1s);
    EXPECT_LT(qtest::ConnectLoopback(mViewerPort), 0) << "viewer accepted before viewers were allowed";

    auto noData = Request(master, 0x70, {});
    ASSERT_TRUE(noData.has_value());
    EXPECT_EQ(*noData, Bytes({0})) << "0x70 without data changes nothing";
    // A port opened by mistake would take a moment to appear, so the second refusal is also
    // checked after a pause.
    std::this_thread::sleep_for(1s);
    EXPECT_LT(qtest::ConnectLoopback(mViewerPort), 0);

    AllowViewers(master);
    // The limit lies a second above the 5 s allowed for the listener to notice the change.
    int viewer = ConnectViewer(6s);
    ASSERT_GE(viewer, 0) << "not accepted within about 5 s of allowing";
    // A connection can be completed by the system before the service has looked at it, so only an
    // answered ping proves that the viewer is being served.
    EXPECT_TRUE(Ping(viewer));
}

TEST_F(Viewers, RefusingDropsEveryViewerAndClosesThePort) {
    Start();
    int master = Master();
    AllowViewers(master);
    std::vector<int> viewers;
    for (int i = 0; i < 3; ++i) viewers.push_back(Viewer());

    // Data decides the meaning of 0x70: without any, the reply is 0 and nothing changes, while a 0
    // byte is a real order to refuse viewers and is answered with 1.
    auto noData = Request(master, 0x70, {});
    ASSERT_TRUE(noData.has_value());
    EXPECT_EQ(*noData, Bytes({0}));
    for (int viewer : viewers) EXPECT_TRUE(Ping(viewer)) << "0x70 without data keeps the viewers";

    auto reply = Request(master, 0x70, {0});
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, Bytes({1}));
    for (int viewer : viewers) EXPECT_TRUE(qtest::PeerClosedWithin(viewer, 3s));
    // The port may close slightly later than the viewers' connections, so it is probed until a
    // connection fails. Probes that still get through are closed again so that they don't stay
    // behind as viewers.
    EXPECT_TRUE(qtest::WaitUntil([&] {
        int fd = qtest::ConnectLoopback(mViewerPort);
        if (fd >= 0) close(fd);
        return fd < 0;
    }, 5s)) << "the viewer port still accepts";
    EXPECT_EQ(Titles(master), "");

    AllowViewers(master);
    EXPECT_GE(Viewer(), 0) << "viewers can come back once allowed again";
}

TEST_F(Viewers, TheFiftyFirstIsClosedAtOnceAndTheOthersStay) {
    Start();
    int master = Master();
    AllowViewers(master);
    std::vector<int> viewers;
    for (int i = 0; i < 50; ++i) {
        int viewer = Viewer();
        ASSERT_GE(viewer, 0) << i;
        // The title gives each viewer an identity, and waiting for its answer means viewer i is in
        // the list before viewer i + 1 connects. That fixes the order compared at the end.
        SetTitle(viewer, ToBytes(std::to_string(i)));
        viewers.push_back(viewer);
    }
    int extra = ConnectViewer();
    ASSERT_GE(extra, 0) << "the connection is accepted, then closed";
    EXPECT_TRUE(qtest::PeerClosedWithin(extra, 3s));
    // Pinging all fifty shows that the extra connection pushed nobody out.
    for (int viewer : viewers) EXPECT_TRUE(Ping(viewer));
    std::string expected;
    // Builds "0]1]2" and so on up to 49: 90 digits and 49 separators, 139 characters in all. The
    // separator is put in front of each number but the first.
    for (int i = 0; i < 50; ++i) expected += (i ? "]" : "") + std::to_string(i);
    EXPECT_EQ(Titles(master), expected);
}

TEST_F(Viewers, TitlesAreCutTo127BytesAndReportedInOrderAfterOneLeaves) {
    Start();
    int master = Master();
    AllowViewers(master);
    int first = Viewer(), second = Viewer(), third = Viewer();
    std::string longTitle;
    // The letters vary so that the comparison shows which part was kept. Of the 200 bytes the
    // first 127 remain, the last of them being 'W' (126 % 26 = 22).
    for (int i = 0; i < 200; ++i) longTitle += static_cast<char>('A' + i % 26);
    SetTitle(first, ToBytes(longTitle));
    SetTitle(second, ToBytes("second"));
    SetTitle(third, ToBytes("third"));
    EXPECT_EQ(Titles(master), longTitle.substr(0, 127) + "]second]third");

    Close(second);
    // The service notices a closed connection in its own time, so the list is polled. The
    // remaining titles must keep their order, with no empty place where the second one was.
    EXPECT_TRUE(qtest::WaitUntil([&] { return Titles(master) == longTitle.substr(0, 127) + "]third"; }, 5s))
        << Titles(master);
}

TEST_F(Viewers, AViewersControlCodesAreAnsweredAndUnknownOnesAreNot) {
    Start();
    int master = Master();
    AllowViewers(master);
    int viewer = Viewer();
    const Bytes silent[] = {
        qtest::Message(0x0C, ControlPayload(0x42, {1, 2})),
        qtest::Message(0x0C, {5, 0, 0, 0}),  // too short for a code
        qtest::Message(0x0C, {}),
    };
    for (const Bytes &message : silent) ASSERT_TRUE(qtest::WriteAll(viewer, message));
    std::vector<Received> before;
    // The ping is answered after the three messages before it, so whatever the service sent for
    // them would have been collected in this vector.
    EXPECT_TRUE(Ping(viewer, &before));
    EXPECT_TRUE(before.empty()) << before.size() << " unexpected answers";
    // The title is taken from the message's length, not the inner one.
    Bytes title = qtest::Message(0x0C, ControlPayload(0xA0, ToBytes("name")));
    // The inner length follows the 5-byte message header, hence the offset. Its true value would
    // be 9 (4 + 1 + 4 for "name"); with 200 in its place, a service that trusted it would read
    // past the message.
    uint32_to_bytes(200, title.data() + 5);
    ASSERT_TRUE(qtest::WriteAll(viewer, title));
    ExpectControl(viewer, {6, 0, 0, 0, 0xA0, 1});
    EXPECT_EQ(Titles(master), "name");
}

// A viewer's message may be at most kMaxViewerMessageLength long: one that
// announces more is disconnected at once, before anything is held for it,
// while a message of exactly the cap is still taken.
TEST_F(Viewers, AViewerAnnouncingMoreThanItsCapIsDisconnectedAtOnce) {
    Start();
    int master = Master();
    AllowViewers(master);
    int atCap = Viewer();
    // The 10 bytes taken off are the 5-byte message header, the 4-byte inner length and the code
    // byte, so the finished message is exactly as long as the cap.
    Bytes message = qtest::Message(0x0C, ControlPayload(0x42, Bytes(kMaxViewerMessageLength - 10, 0)));
    ASSERT_EQ(message.size(), kMaxViewerMessageLength);
    ASSERT_TRUE(qtest::WriteAll(atCap, message));
    // Code 0x42 gets no answer of its own, so the ping is what shows that the message was taken
    // and the connection kept.
    EXPECT_TRUE(Ping(atCap)) << "a message of exactly the cap was refused";

    int greedy = Viewer();
    Bytes header(5);
    uint32_to_bytes(kMaxViewerMessageLength + 1, header.data());
    header[4] = 0x0A;
    // Only the five header bytes are sent and no body follows. The disconnection must therefore be
    // triggered by the announced length, not by data that piled up.
    ASSERT_TRUE(qtest::WriteAll(greedy, header));
    EXPECT_TRUE(qtest::PeerClosedWithin(greedy, 2s)) << "the oversized announcement was accepted";
    EXPECT_TRUE(Ping(atCap)) << "another viewer was affected";
}

TEST_F(Viewers, ARelayQueuedBeforeAnyViewerIsCarriedOutForTheFirstOne) {
    Start();
    int master = Master();
    ASSERT_TRUE(qtest::WriteAll(master, qtest::Message(0x0F, RelayPayload(0xA0, {1, 2}, qtest::Message(0x0C, kForViewers)))));
    // Waiting for the acknowledgment here makes sure the relay is queued before viewers are
    // allowed at all.
    ExpectAcknowledged(master);
    AllowViewers(master);
    int viewer = ConnectViewer();
    ASSERT_GE(viewer, 0);
    // The relay must be the first message this viewer reads, and the longer limit leaves time for
    // the queue to be worked off after it connects.
    ExpectControl(viewer, kForViewers, 8s);
}

TEST_F(Viewers, AQueuedRelayReachesEveryViewer) {
    Start();
    int master = Master();
    AllowViewers(master);
    int first = Viewer(), second = Viewer();
    // Both viewers are connected before the relay is sent, and each must get its own copy of the
    // embedded message without the relay wrapping.
    ASSERT_TRUE(qtest::WriteAll(master, qtest::Message(0x0F, RelayPayload(0xA0, {}, qtest::Message(0x0C, kForViewers)))));
    ExpectAcknowledged(master);
    ExpectControl(first, kForViewers);
    ExpectControl(second, kForViewers);
}

TEST_F(Viewers, AViewersOwnRelayGoesBackToItAlone) {
    Start();
    int master = Master();
    AllowViewers(master);
    int sender = Viewer(), other = Viewer();
    ASSERT_TRUE(qtest::WriteAll(sender, qtest::Message(0x0F, RelayPayload(0xA0, {7}, qtest::Message(0x0C, kForViewers)))));
    ExpectControl(sender, kForViewers);
    EXPECT_TRUE(qtest::NothingArrivesWithin(other, 1s));
    // The master gets no acknowledgment for a viewer's relay. A short wait is enough, as the check
    // before it has already let a second pass.
    EXPECT_TRUE(qtest::NothingArrivesWithin(master, 100ms));

    // A relay whose lengths don't fit is dropped; the viewer is still served.
    Bytes broken = RelayPayload(0xA0, {}, qtest::Message(0x0C, kForViewers));
    // The embedded message is only 23 bytes long, so a length of 500 can't fit into this payload.
    uint32_to_bytes(500, broken.data() + 10);
    ASSERT_TRUE(qtest::WriteAll(sender, qtest::Message(0x0F, broken)));
    std::vector<Received> before;
    EXPECT_TRUE(Ping(sender, &before));
    EXPECT_TRUE(before.empty());
}

TEST_F(Viewers, TheWatermarkGoesToEveryViewerWithItsInnerLengthBigEndian) {
    Start();
    int master = Master();
    AllowViewers(master);
    int early = Viewer();
    auto reply = Request(master, 0x80, ToBytes("mark"));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, Bytes({1}));
    // The inner length 9 counts itself, the code and the four letters of "mark". It has its
    // highest byte first, unlike the little-endian one in the replies to control codes.
    const Bytes watermark = {0, 0, 0, 9, 0x80, 'm', 'a', 'r', 'k'};
    ExpectControl(early, watermark);

    // A viewer that connects later gets it as its first message.
    int late = ConnectViewer();
    ASSERT_GE(late, 0);
    ExpectControl(late, watermark);

    // 256 bytes in all fit the store; one more is refused and the stored
    // watermark stays.
    const Bytes longest(251, 'w');
    // With 251 characters the stored form is 4 + 1 + 251 = 256 bytes, so its length is sent as 0,
    // 0, 1, 0.
    reply = Request(master, 0x80, longest);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, Bytes({1}));
    Bytes longestMark = {0, 0, 1, 0, 0x80};
    longestMark.resize(5 + longest.size(), 'w');
    // Besides checking the new watermark, this empties both streams, which the last loop needs in
    // order to find nothing left over.
    for (int viewer : {early, late}) ExpectControl(viewer, longestMark);
    // One character more makes 257 bytes, which is refused with 0.
    reply = Request(master, 0x80, Bytes(252, 'x'));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, Bytes({0}));
    int latest = ConnectViewer();
    ASSERT_GE(latest, 0);
    ExpectControl(latest, longestMark);
    for (int viewer : {early, late}) {
        std::vector<Received> before;
        EXPECT_TRUE(Ping(viewer, &before));
        EXPECT_TRUE(before.empty()) << "the refused watermark went out";
    }
}

}  // namespace
