// The viewer client list, its titles, the pending client message queue and
// the relay layout check, driven directly with socket pairs as viewers.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/NetInternal.h"
#include "net/NetTestSupport.h"
#include "net/SocketController.h"
#include "support/TestSupport.h"
#include "transport/ByteOrder.h"

namespace {

using namespace std::chrono_literals;
using nettest::ToBytes;
using qtest::Bytes;

// A message block as the service holds it: host-order length first.
Bytes Block(uint8_t type, const Bytes &payload) {
    // The 5 header bytes are four of length and one of type, and the length counts them too: a
    // one-byte payload makes a block of 6 bytes with length 6.
    Bytes block(5 + payload.size());
    uint32_t length = static_cast<uint32_t>(block.size());
    memcpy(block.data(), &length, sizeof length);
    block[4] = type;
    std::copy(payload.begin(), payload.end(), block.begin() + 5);
    return block;
}

// GetClientSocketTitles hands over a malloc'ed block that the caller frees, and the text is taken
// by its length, not up to a zero byte. For an empty list the block is null and the length 0,
// which gives an empty string here.
std::string Titles(uint8_t separator = ']') {
    uint8_t *buffer = nullptr;
    uint32_t length = GetClientSocketTitles(&buffer, separator);
    std::string titles(reinterpret_cast<char *>(buffer), length);
    free(buffer);
    return titles;
}

// Viewers backed by socket pairs: the service side is listed, the test keeps
// the other end.
class ClientList : public ::testing::Test {
protected:
    // Returns the listed descriptor, which still belongs to the pair in mPairs. Without a title
    // the setter is not called at all, so a test can see what title the list itself gives a
    // newcomer.
    int AddViewer(const std::string &title = "") {
        mPairs.push_back(std::make_unique<qtest::SocketPair>());
        int socket = mPairs.back()->a;
        EXPECT_EQ(AddClientSocket(socket), 1);
        if (!title.empty()) {
            Bytes text = ToBytes(title);
            EXPECT_EQ(SetClientSocketTitle(socket, text.data(), static_cast<uint32_t>(text.size())), 1);
        }
        return socket;
    }
    // The index counts viewers in the order they were added, not their present place in the list;
    // removing one does not shift it.
    int Peer(size_t index) const { return mPairs[index]->b; }

    // Pairs stay here until the test ends, even for removed viewers, so indices remain valid and a
    // new pair can't be given the descriptor number of an earlier one.
    std::vector<std::unique_ptr<qtest::SocketPair>> mPairs;
};

TEST_F(ClientList, HoldsFiftyViewersAndRefusesTheNextWithoutChange) {
    for (int i = 0; i < kMaxClientSockets; ++i) AddViewer(std::to_string(i));
    qtest::SocketPair extra;
    EXPECT_EQ(AddClientSocket(extra.a), 0);
    const std::string titles = Titles(',');
    // Titles run from 0 to 49, so checking how the text begins and ends shows that the refused
    // viewer neither pushed out the first entry nor replaced the last.
    EXPECT_EQ(titles.rfind("0,1,2,", 0), 0u) << titles;
    EXPECT_EQ(titles.substr(titles.size() - 3), ",49") << titles;
    Bytes title = ToBytes("x");
    EXPECT_EQ(SetClientSocketTitle(extra.a, title.data(), 1), 0) << "the refused socket is not listed";
}

TEST_F(ClientList, TitlesAreJoinedInListOrderWithNothingAfterTheLast) {
    // Starts out non-null, so the null seen afterwards must have been written by the call.
    uint8_t *none = reinterpret_cast<uint8_t *>(&none);
    EXPECT_EQ(GetClientSocketTitles(&none, ']'), 0u);
    EXPECT_EQ(none, nullptr) << "no viewers, no block";
    AddViewer("a");
    EXPECT_EQ(Titles(), "a");
    AddViewer("b");
    EXPECT_EQ(Titles(), "a]b");
    AddViewer();  // a new viewer starts with an empty title
    // The last separator stands before the third, empty title: three titles, two separators.
    EXPECT_EQ(Titles(), "a]b]");
}

TEST_F(ClientList, ATitleIsCutTo127BytesOrAtAZeroByte) {
    int socket = AddViewer();
    std::string longTitle;
    // Neighbouring letters differ, so a cut one byte early or late would show: the last byte kept,
    // index 126, is 'w' and the first one dropped is 'x'.
    for (int i = 0; i < 200; ++i) longTitle += static_cast<char>('a' + i % 26);
    const struct {
        Bytes title;
        std::string stored;
    } cases[] = {
        {ToBytes(longTitle), longTitle.substr(0, 127)},
        {ToBytes(longTitle.substr(0, 127)), longTitle.substr(0, 127)},
        {Bytes{'a', 'b', 0, 'c'}, "ab"},
        {Bytes{}, ""},
    };
    // All cases use the same viewer, so they also show that a shorter title replaces a longer one
    // completely: "ab" comes right after 127 bytes.
    for (const auto &c : cases) {
        ASSERT_EQ(SetClientSocketTitle(socket, c.title.data(), static_cast<uint32_t>(c.title.size())), 1);
        EXPECT_EQ(Titles(), c.stored);
    }
}

TEST_F(ClientList, RemovingAViewerMovesTheLaterOnesDownWithTheirTitlesAndShutsItDown) {
    AddViewer("one");
    // The middle viewer is removed, so one entry has to stay in place and one has to move.
    int second = AddViewer("two");
    AddViewer("three");
    EXPECT_EQ(RemoveSocket(second), 1);
    EXPECT_EQ(Titles(), "one]three");
    EXPECT_TRUE(qtest::PeerClosedWithin(Peer(1), 1s)) << "the removed viewer's connection is shut down";
    EXPECT_EQ(RemoveSocket(second), 0) << "no longer listed";
    // The list has room again, and a newcomer goes to the end.
    AddViewer("four");
    EXPECT_EQ(Titles(), "one]three]four");
}

TEST_F(ClientList, RemoveAllShutsDownEveryViewerAndEmptiesTheList) {
    for (int i = 0; i < 3; ++i) AddViewer("v");
    EXPECT_EQ(RemoveAllSockets(), 1);
    EXPECT_EQ(Titles(), "");
    for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(qtest::PeerClosedWithin(Peer(i), 1s)) << i;
    AddViewer("again");
    EXPECT_EQ(Titles(), "again") << "the old titles are gone";
}

TEST_F(ClientList, ABroadcastReachesEveryViewerAndDropsThoseWhoseSendFails) {
    AddViewer("alive");
    AddViewer("gone");
    AddViewer("also alive");
    close(mPairs[1]->b);  // the second viewer's peer is gone: sends to it fail
    // The descriptor is marked as closed, because its number may soon belong to something else and
    // must not be closed again through this pair.
    mPairs[1]->b = -1;

    SendMessageToClients(0x0C, Bytes{6, 0, 0, 0, 0x42, 7}.data(), 6);
    // The failing viewer sits between these two, so delivery to index 2 shows that the broadcast
    // goes on after a failed send and skips nobody when the list closes up.
    for (size_t i : {0u, 2u}) {
        qtest::Received received;
        ASSERT_TRUE(qtest::ReadMessage(Peer(i), received, 1s)) << i;
        EXPECT_EQ(received.type, 0x0C);
        EXPECT_EQ(received.payload, Bytes({6, 0, 0, 0, 0x42, 7}));
    }
    EXPECT_EQ(Titles(), "alive]also alive");
}

// Broadcasts from one thread and the copies of shared exchanges from another
// (each a relay header copy, then its data copy) reach every viewer
// concurrently: each message whole, each producer's messages in order, every
// relay header copy followed at once by its data copy, the data unchanged.
TEST_F(ClientList, BroadcastsAndSharedCopiesFromTwoThreadsReachEveryViewerWholeAndInOrder) {
    constexpr int kViewers = 8, kBroadcasts = 200, kExchanges = 20;
    constexpr uint32_t kCopyBytes = 60000, kPart = 7000;
    for (int i = 0; i < kViewers; ++i) AddViewer();
    auto copyByte = [](int exchange, uint32_t at) { return static_cast<uint8_t>(exchange * 31 + at * 7); };

    std::vector<std::vector<qtest::Received>> got(kViewers);
    std::vector<std::thread> readers;
    for (int v = 0; v < kViewers; ++v) {
        readers.emplace_back([&, v] {
            qtest::Received message;
            while (got[v].size() < kBroadcasts + 2 * kExchanges && qtest::ReadMessage(Peer(v), message, 10s))
                got[v].push_back(message);
        });
    }
    std::thread broadcaster([&] {
        for (int i = 0; i < kBroadcasts; ++i) {
            Bytes payload(5 + i * 13 % 3000, static_cast<uint8_t>(i));
            payload[0] = static_cast<uint8_t>(i);
            SendMessageToClients(0x0C, payload.data(), static_cast<uint32_t>(payload.size()));
        }
    });
    std::thread sharer([&] {
        Bytes data(kCopyBytes);
        for (int e = 0; e < kExchanges; ++e) {
            const Bytes header = {1, 2, 3, 4, 0xA1, 6, 2, 0, 0, 0, static_cast<uint8_t>(e), 0xEE};
            BeginViewerCopies(false, header.data(), static_cast<uint32_t>(header.size()));
            StartViewerCopy(0xFA, kCopyBytes);
            for (uint32_t at = 0; at < kCopyBytes; ++at) data[at] = copyByte(e, at);
            for (uint32_t at = 0; at < kCopyBytes; at += kPart)
                AddViewerCopyBytes(data.data() + at, std::min(kPart, kCopyBytes - at));
            EndViewerCopy(true);
            EndViewerCopies();
        }
    });
    broadcaster.join();
    sharer.join();
    for (auto &reader : readers) reader.join();

    for (int v = 0; v < kViewers; ++v) {
        ASSERT_EQ(got[v].size(), size_t{kBroadcasts + 2 * kExchanges}) << "viewer " << v;
        int broadcasts = 0, exchanges = 0;
        for (size_t i = 0; i < got[v].size(); ++i) {
            const qtest::Received &m = got[v][i];
            if (m.type == 0x0C) {
                ASSERT_EQ(m.payload[0], static_cast<uint8_t>(broadcasts)) << "viewer " << v << " message " << i;
                ASSERT_EQ(m.payload.size(), size_t{5} + broadcasts * 13 % 3000);
                ++broadcasts;
                continue;
            }
            ASSERT_EQ(m.type, 0xFF) << "viewer " << v << " message " << i;
            ASSERT_EQ(m.payload.size(), 12u);
            EXPECT_EQ(m.payload[10], static_cast<uint8_t>(exchanges));
            ASSERT_LT(i + 1, got[v].size());
            const qtest::Received &copy = got[v][++i];
            ASSERT_EQ(copy.type, 0xFA) << "the data copy must follow its relay header copy";
            ASSERT_EQ(copy.payload.size(), size_t{kCopyBytes});
            for (uint32_t at = 0; at < kCopyBytes; ++at)
                ASSERT_EQ(copy.payload[at], copyByte(exchanges, at)) << "exchange " << exchanges << " byte " << at;
            ++exchanges;
        }
        EXPECT_EQ(exchanges, kExchanges);
    }
}

TEST(PendingQueue, KeepsCopiesOldestFirst) {
    EXPECT_EQ(GetPendingClientMessage(true), nullptr) << "starts empty";
    Bytes first = Block(0x0C, {1, 2, 3});
    Bytes second = Block(0x0F, {4});
    ASSERT_EQ(AddPendingClientMessage(first.data(), -1), 1);
    ASSERT_EQ(AddPendingClientMessage(second.data(), 17), 1);
    // Index 5 is the first payload byte, after the 5-byte header. The expected block below still
    // has 1 there.
    first[5] = 99;  // the queue holds its own copy

    const struct {
        int32_t target;
        Bytes block;
    } expected[] = {{-1, Block(0x0C, {1, 2, 3})}, {17, Block(0x0F, {4})}};
    for (const auto &e : expected) {
        // False peeks and true removes. Peeking first and then removing must give the same entry
        // twice, in two blocks that the caller frees separately.
        uint8_t *peek = GetPendingClientMessage(false);
        ASSERT_NE(peek, nullptr);
        uint8_t *entry = GetPendingClientMessage(true);
        ASSERT_NE(entry, nullptr);
        for (uint8_t *got : {peek, entry}) {
            int32_t target;
            // An entry is the target as a host-order int32 followed by the block, so the block
            // starts at offset 4.
            memcpy(&target, got, sizeof target);
            EXPECT_EQ(target, e.target);
            EXPECT_EQ(Bytes(got + 4, got + 4 + e.block.size()), e.block);
        }
        EXPECT_NE(peek, entry) << "a peek is a copy; the queue keeps its entry until removed";
        free(peek);
        free(entry);
    }
    EXPECT_EQ(GetPendingClientMessage(true), nullptr);
}

TEST(PendingQueue, AFullQueueRefusesAndTakesAgainOnceDrained) {
    // At 10 bytes a block, a full queue holds only 500 bytes, so it is the entry count that
    // refuses here and not the byte limit.
    Bytes block = Block(0x0C, {5, 0, 0, 0, 0x42});
    for (int i = 0; i < kMaxPendingClientMessages; ++i) ASSERT_EQ(AddPendingClientMessage(block.data(), i), 1) << i;
    EXPECT_EQ(AddPendingClientMessage(block.data(), -1), 0) << "entry 51 is refused";
    free(GetPendingClientMessage(true));
    EXPECT_EQ(AddPendingClientMessage(block.data(), -1), 1);
    int count = 0;
    while (uint8_t *entry = GetPendingClientMessage(true)) {
        ++count;
        free(entry);
    }
    // One entry was removed and one added after the refusal, so the count is back at the maximum;
    // the refused entry is not among them.
    EXPECT_EQ(count, kMaxPendingClientMessages);
}

TEST(PendingQueue, RefusesMoreBytesThanItsLimitAndBlocksShorterThanAHeader) {
    // Sized for a router with a few tens of megabytes of RAM, not for the
    // largest message the master may send.
    EXPECT_LE(kMaxPendingClientBytes, 8u * 1024 * 1024);
    EXPECT_GE(kMaxPendingClientBytes, 2 * kMaxViewerMessageLength);
    // With its header each block is 21 bytes over half the limit. One fits, but two come to 42
    // bytes too many.
    Bytes big = Block(0x0A, Bytes(kMaxPendingClientBytes / 2 + 16, 0));
    ASSERT_EQ(AddPendingClientMessage(big.data(), -1), 1);
    EXPECT_EQ(AddPendingClientMessage(big.data(), -1), 0) << "together above the byte limit";
    Bytes small = Block(0x0C, {5, 0, 0, 0, 1});
    // This also shows that the refused block was not counted towards the bytes held.
    EXPECT_EQ(AddPendingClientMessage(small.data(), -1), 1) << "a small one still fits";

    Bytes truncated = Block(0x0C, {});
    uint32_t four = 4;
    // The block really has 5 bytes; only its length field says 4, so the refusal rests on that
    // field.
    memcpy(truncated.data(), &four, sizeof four);
    EXPECT_EQ(AddPendingClientMessage(truncated.data(), -1), 0);

    // The oldest entry is the big block. The small one stays queued, and its 10 bytes leave enough
    // room for another big one.
    free(GetPendingClientMessage(true));
    EXPECT_EQ(AddPendingClientMessage(big.data(), -1), 1) << "room again once the big one left";
    while (uint8_t *entry = GetPendingClientMessage(true)) free(entry);
}

TEST(RelayLayout, AcceptsOnlyRelaysWhosePartsLieInsideTheBlock) {
    const Bytes embedded = qtest::Message(0x0C, {5, 0, 0, 0, 0x42});
    auto relay = [&](const Bytes &extra, const Bytes &inner) {
        return Block(0x0F, nettest::RelayPayload(0xA0, extra, inner));
    };
    // Overwrites the extra length, at offset 6 of the relay header, and leaves the bytes
    // themselves alone, so that only the field is wrong.
    auto withExtraLength = [&](uint32_t n) {
        Bytes block = relay({1, 2}, embedded);
        uint32_to_bytes(n, block.data() + 5 + 6);
        return block;
    };
    // The embedded length is at 5 + 10 only because there is no extra block. The message really is
    // 10 bytes long and ends the block, so 11 reaches one byte too far.
    auto withEmbeddedLength = [&](uint32_t length) {
        Bytes block = relay({}, embedded);
        uint32_to_bytes(length, block.data() + 5 + 10);
        return block;
    };
    Bytes trailing = relay({9}, embedded);
    trailing.push_back(0xEE);  // bytes after the embedded message are allowed

    // The embedded offset is 5 + 10 + extra length, so three extra bytes give 18. Adding 15 to
    // 0xFFFFFFF8 in 32 bits wraps to 7, which a plain sum would take for an offset inside the
    // block. In the case without room for the embedded header, 4 bytes are left where 5 are
    // needed.
    const struct {
        const char *name;
        Bytes block;
        bool valid;
        uint32_t extraLength, embeddedOffset, embeddedLength;
    } cases[] = {
        {"no extra block", relay({}, embedded), true, 0, 15, 10},
        {"three extra bytes", relay({1, 2, 3}, embedded), true, 3, 18, 10},
        {"bytes after the embedded message", trailing, true, 1, 16, 10},
        {"header only", Block(0x0F, Bytes(10, 0)), false, 0, 0, 0},
        {"shorter than the relay header", Block(0x0F, {0, 0, 0, 0, 0xA0, 0, 0, 0, 0}), false, 0, 0, 0},
        {"extra block past the end", withExtraLength(1000), false, 0, 0, 0},
        {"extra length that wraps around", withExtraLength(0xFFFFFFF8u), false, 0, 0, 0},
        {"no room for the embedded header", relay({1, 2, 3}, {5, 0, 0, 0}), false, 0, 0, 0},
        {"embedded length below 5", withEmbeddedLength(4), false, 0, 0, 0},
        {"embedded message past the end", withEmbeddedLength(11), false, 0, 0, 0},
    };
    for (const auto &c : cases) {
        RelayView view{};
        bool valid = ParseRelayBlock(c.block.data(), static_cast<uint32_t>(c.block.size()), &view);
        EXPECT_EQ(valid, c.valid) << c.name;
        // The view is compared only for relays that should be accepted and were; a wrong verdict
        // has already been reported above.
        if (!valid || !c.valid) continue;
        EXPECT_EQ(view.subCode, 0xA0) << c.name;
        EXPECT_EQ(view.extraLength, c.extraLength) << c.name;
        EXPECT_EQ(view.embeddedOffset, c.embeddedOffset) << c.name;
        EXPECT_EQ(view.embeddedLength, c.embeddedLength) << c.name;
    }
}

}  // namespace
