// Whole PTP containers over the emulated camera's endpoints: runs written
// with the transport's transaction counter, containers read back with the
// requester's id, containers of any size read in pieces.

#include "TransportFixture.h"

namespace transport_test {
namespace {

using namespace emu::ptp;

// Fixture that gives each test an open session and a transport counter at 0. SetUp opens the
// session with an ordinary write and read, resets the counter, then records what the bus and the
// camera have seen so far. Tests add their own traffic to those baselines instead of expecting
// absolute totals.
class Containers : public TransportTest {
protected:
    void SetUp() override {
        TransportTest::SetUp();
        OpenCamera();
        // A session for the object operations; the transport starts afresh.
        ASSERT_EQ(Write(Command(kOpenSession, 0, {1})), 16);
        Block response;
        // The session's response has to be taken out of the pipe here, or it would be the first
        // container a test reads.
        ASSERT_EQ(Usb_ReadPtpMessage(&response.data), 12);
        ASSERT_EQ(bytes_to_uint16(response.data + 6), kOk);
        // The write above used up a counter value. After the reset, the first container a test
        // writes carries id 0.
        Usb_ResetTransactionId();
        sessionRequests = camera->Requests().size();
        sessionWrites = bus.Stats(port).transfersOut;
        sessionReads = bus.Stats(port).transfersIn;
    }

    // Totals at the end of SetUp. An expected total is one of these plus the test's own transfers,
    // for example sessionReads + 2 for a container that takes two reads.
    size_t sessionRequests = 0;
    int sessionWrites = 0;
    int sessionReads = 0;

    // Sends GetObject for handle with the given requester id.
    void RequestObject(uint32_t handle, uint32_t requesterId) {
        // 16 bytes are the 12-byte header and one 32-bit parameter, the handle.
        ASSERT_EQ(Write(Command(kGetObject, requesterId, {handle})), 16);
    }

    // The id follows the length (4 bytes), type (2) and code (2), hence offset 8. The container
    // must hold at least 12 bytes.
    uint32_t TransactionIdAt(const uint8_t *container) { return bytes_to_uint32(container + 8); }
};

// One write call takes one counter value however many containers its run holds, because a command
// and its data phase belong to the same transaction.
TEST_F(Containers, RunOfTwoContainersSharesOneCounterValue) {
    // Move the counter off 0 first.
    ASSERT_EQ(Write(Command(kGetDeviceInfo, 1)), 12);
    ASSERT_EQ(Write(Command(kGetDeviceInfo, 2)), 12);
    // The two writes carried ids 0 and 1, so 2 is the id the next call will use.
    const uint32_t counter = Usb_TransactionId();
    ASSERT_EQ(counter, 2u);

    // Drops the unread answers to the two GetDeviceInfo commands, which would otherwise be read
    // before the answer to the run.
    bus.FlushIn(port);

    const uint32_t requesterId = 0x00C0FFEE;
    Bytes run = Concat(Command(kSetDevicePropValue, requesterId, {kFNumber}),
                       Container(kData, kSetDevicePropValue, requesterId, {1, 2, 3, 4, 5, 6, 7, 8}));
    // A 16-byte command plus a data container of 12 + 8 = 20 bytes.
    ASSERT_EQ(run.size(), 36u);
    // The list also holds the session's and the two warm-up transfers, so the run's own start at
    // this index.
    size_t before = bus.OutTransfers(port).size();
    EXPECT_EQ(Usb_WritePtpMessage(run.data(), 36), 36);
    EXPECT_EQ(Usb_TransactionId(), counter + 1);

    std::vector<Bytes> sent = bus.OutTransfers(port);
    ASSERT_EQ(sent.size(), before + 2);
    // Each container leaves as a transfer of its own, although the caller passed one buffer.
    EXPECT_EQ(sent[before].size(), 16u);
    EXPECT_EQ(sent[before + 1].size(), 20u);
    EXPECT_EQ(TransactionIdAt(sent[before].data()), counter);
    EXPECT_EQ(TransactionIdAt(sent[before + 1].data()), counter);
    // The caller's buffer carries the transport's id too.
    EXPECT_EQ(TransactionIdAt(run.data()), counter);
    // The second container starts where the 16-byte command ends.
    EXPECT_EQ(TransactionIdAt(run.data() + 16), counter);

    // The camera answers with its own numbering; the reader sees the
    // requester's id.
    Block response;
    ASSERT_EQ(Usb_ReadPtpMessage(&response.data), 12);
    EXPECT_EQ(bytes_to_uint16(response.data + 4), kResponse);
    EXPECT_EQ(TransactionIdAt(response.data), requesterId);
    EXPECT_EQ(camera->Requests().back().transactionId, counter);
    // The payload alone is counted: 20 bytes less the 12-byte header.
    EXPECT_EQ(camera->Requests().back().dataLength, std::optional<size_t>(8));
}

// One refused run. The name becomes part of the test's name, so it must be unique in the suite and
// use only letters, digits and underscores.
struct MalformedRun {
    const char *name;
    Bytes run;
};

// Overwrites only the length field and leaves the number of bytes as it is, so that the two
// disagree. The container is taken by value, which keeps the shared constants below unchanged.
Bytes WithLength(Bytes container, uint32_t length) {
    uint32_to_bytes(length, container.data());
    return container;
}

class MalformedRuns : public Containers, public ::testing::WithParamInterface<MalformedRun> {};

// The whole run has to be checked before its first container goes out. The cases with a sound
// first container and a bad second one would otherwise leave a command on the bus.
TEST_P(MalformedRuns, AreRefusedBeforeAnythingIsSent) {
    Bytes run = GetParam().run;
    const Bytes original = run;
    // A good write first moves the counter to 1, so a refusal that reset it would show as well as
    // one that advanced it.
    ASSERT_EQ(Write(Command(kGetDeviceInfo, 1)), 12);
    const uint32_t counter = Usb_TransactionId();
    const int sent = bus.Stats(port).transfersOut;

    EXPECT_EQ(Usb_WritePtpMessage(run.data(), static_cast<uint32_t>(run.size())), -1);
    EXPECT_EQ(bus.Stats(port).transfersOut, sent);
    // The one extra request is the GetDeviceInfo above.
    EXPECT_EQ(camera->Requests().size(), sessionRequests + 1);
    EXPECT_EQ(Usb_TransactionId(), counter);
    // A successful write puts the transport's id into the caller's buffer. A refused one must
    // leave even that untouched.
    EXPECT_EQ(run, original);
    // A malformed run is the caller's error and does not cost the link, unlike a failed transfer.
    EXPECT_EQ(Usb_IsConnected(), 1);
}

const Bytes kCommand16 = Command(kGetObject, 9, {1});
const Bytes kData20 = Container(kData, kSetDevicePropValue, 9, Bytes(8, 0xAB));

// The lengths sit right at the limits: 11 is one below the header size, 17 one beyond the 16 bytes
// present, 21 one beyond the second container's 20. HeaderCutShort adds six bytes that announce a
// 20-byte container but end before its id.
INSTANTIATE_TEST_SUITE_P(
    Runs, MalformedRuns,
    ::testing::Values(MalformedRun{"LengthZero", WithLength(kCommand16, 0)},
                      MalformedRun{"LengthBelowHeader", WithLength(kCommand16, 11)},
                      MalformedRun{"LengthBeyondRun", WithLength(kCommand16, 17)},
                      MalformedRun{"BytesLeftOver", Concat(kCommand16, Bytes{1, 2, 3, 4})},
                      MalformedRun{"HeaderCutShort", Concat(kCommand16, Bytes{20, 0, 0, 0, 2, 0})},
                      MalformedRun{"SecondContainerTooLong", Concat(kCommand16, WithLength(kData20, 21))},
                      MalformedRun{"SecondContainerLengthZero", Concat(kCommand16, WithLength(kData20, 0))},
                      MalformedRun{"ShorterThanAHeader", Bytes{12, 0, 0, 0}}),
    [](const auto &info) { return std::string(info.param.name); });

// The counter follows calls, not containers: an empty run succeeds with 0 and still moves it from
// 0 to 1.
TEST_F(Containers, EmptyRunSendsNothingButAdvancesTheCounter) {
    uint8_t unused = 0;
    EXPECT_EQ(Usb_WritePtpMessage(&unused, 0), 0);
    EXPECT_EQ(Usb_TransactionId(), 1u);
    EXPECT_EQ(bus.Stats(port).transfersOut, sessionWrites);
}

// The first write brings the counter to 1, so the 0 at the end comes from the failure and not from
// SetUp.
TEST_F(Containers, FailedSendClosesTheLinkAndResetsTheCounter) {
    ASSERT_EQ(Write(Command(kGetDeviceInfo, 1)), 12);
    bus.Unplug(port);
    EXPECT_EQ(Write(Command(kGetDeviceInfo, 2)), USB_ERROR_NO_DEVICE);
    EXPECT_EQ(Usb_IsConnected(), 0);
    EXPECT_EQ(Usb_TransactionId(), 0u);
}

TEST_F(Containers, EverythingRefusedWithTheLinkClosed) {
    Usb_Close();
    Bytes command = Command(kGetDeviceInfo, 1);
    EXPECT_EQ(Usb_WritePtpMessage(command.data(), 12), -1);
    Block block;
    EXPECT_EQ(Usb_ReadPtpMessage(&block.data), -1);
    EXPECT_EQ(Usb_ReadPtpMessageEndian(&block.data), -1);
    // Starts at a value no reader reports, to show that the flag is set to 0 even when the call is
    // refused.
    int more = 7;
    EXPECT_EQ(Usb_ReadPtpMessageWithMax(&block.data, 0, &more), -1);
    EXPECT_EQ(more, 0);
    EXPECT_EQ(block.data, nullptr);
}

// Containers of every size around the packet boundaries come back whole,
// and the one after them too (a container filling whole packets leaves a
// zero-length packet behind, which the next read skips).
class ContainerSizes : public Containers, public ::testing::WithParamInterface<size_t> {};

TEST_P(ContainerSizes, ReadWholeAndTheNextOneAfterIt) {
    const size_t size = GetParam();
    // The parameter is the size of the whole container, so the object is 12 bytes shorter. Size 12
    // gives an empty object and a container that is only a header.
    const uint32_t handle = camera->AddGeneratedObject("size.bin", size - 12, kFormatUndefined);
    RequestObject(handle, 0x1234);

    Block data;
    ASSERT_EQ(Usb_ReadPtpMessage(&data.data), static_cast<int>(size));
    EXPECT_EQ(bytes_to_uint32(data.data), size);
    EXPECT_EQ(bytes_to_uint16(data.data + 4), kData);
    EXPECT_EQ(TransactionIdAt(data.data), 0x1234u);
    EXPECT_EQ(Bytes(data.data + 12, data.data + size), camera->ObjectContent(handle));
    // The first read takes at most one 512-byte packet, and a single second read takes all the
    // rest: 4103 bytes arrive as 512 + 3591.
    const int reads = size <= 512 ? 1 : 2;
    // Has to be checked before the response is read, which adds transfers of its own.
    EXPECT_EQ(bus.Stats(port).transfersIn, sessionReads + reads);

    Block response;
    ASSERT_EQ(Usb_ReadPtpMessage(&response.data), 12);
    EXPECT_EQ(bytes_to_uint16(response.data + 4), kResponse);
    EXPECT_EQ(bytes_to_uint16(response.data + 6), kOk);
    EXPECT_EQ(TransactionIdAt(response.data), 0x1234u);
    // Only sizes 512 and 1024 fill whole packets. The empty packet after them is met by the
    // response's read, which clears the halt once and goes on.
    EXPECT_EQ(bus.Stats(port).clearHaltsIn, size % 512 == 0 ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Sizes, ContainerSizes, ::testing::Values(12, 13, 100, 511, 512, 513, 1024, 1025, 4096 + 7));

TEST_F(Containers, ContainerOf513BytesNeedsASecondReadOfOneByte) {
    const uint32_t handle = camera->AddGeneratedObject("a.bin", 513 - 12, kFormatUndefined);
    RequestObject(handle, 1);
    Block data;
    ASSERT_EQ(Usb_ReadPtpMessage(&data.data), 513);
    EXPECT_EQ(bus.Stats(port).transfersIn, sessionReads + 2);
    // Offset 512 is the byte from the second read: content index 500, the last of 501.
    EXPECT_EQ(data.data[512], camera->ObjectContent(handle).back());
}

TEST_F(Containers, LargeContainerReadInPiecesWithOnlyTheFirstIdReplaced) {
    const uint32_t handle = camera->AddGeneratedObject("big.jpg", 6000000 - 12);
    RequestObject(handle, 0xABCD);
    const Bytes content = camera->ObjectContent(handle);

    Block first;
    int more = 0;
    // A remaining count of 0 starts a new container. The piece stops at 5120000 bytes, while the
    // length field still gives the full 6000000.
    ASSERT_EQ(Usb_ReadPtpMessageWithMax(&first.data, 0, &more), 5120000);
    EXPECT_EQ(more, 1);
    EXPECT_EQ(bytes_to_uint32(first.data), 6000000u);
    EXPECT_EQ(TransactionIdAt(first.data), 0xABCDu);
    EXPECT_TRUE(std::equal(first.data + 12, first.data + 5120000, content.begin()));

    Block second;
    // The count still due marks this as a continuation. The piece has no header, so its first byte
    // is content index 5120000 - 12 = 5119988 and nothing in it may be replaced by an id.
    ASSERT_EQ(Usb_ReadPtpMessageWithMax(&second.data, 6000000 - 5120000, &more), 880000);
    EXPECT_EQ(more, 0);
    EXPECT_TRUE(std::equal(second.data, second.data + 880000, content.begin() + (5120000 - 12)));

    Block response;
    // Back to 0, since the response is a new container with a header of its own.
    ASSERT_EQ(Usb_ReadPtpMessageWithMax(&response.data, 0, &more), 12);
    EXPECT_EQ(bytes_to_uint16(response.data + 6), kOk);
    EXPECT_EQ(TransactionIdAt(response.data), 0xABCDu);
}

TEST_F(Containers, TwelveMillionByteObjectArrivesWholeInThreePieces) {
    const uint32_t handle = camera->AddGeneratedObject("huge.jpg", 12000000);
    RequestObject(handle, 5);
    const Bytes content = camera->ObjectContent(handle);

    Bytes received;
    uint32_t total = 0, remaining = 0;
    std::vector<int> pieces;
    // Nonzero only to enter the loop; each read then sets it.
    int more = 1;
    while (more) {
        Block piece;
        int got = Usb_ReadPtpMessageWithMax(&piece.data, remaining, &more);
        ASSERT_GT(got, 0);
        pieces.push_back(got);
        received.insert(received.end(), piece.data, piece.data + got);
        // Only the first piece has a header, so the total is taken once. Later pieces begin with
        // picture data.
        if (total == 0) total = bytes_to_uint32(piece.data);
        // With a total of 12000012 this goes 6880012, 1760012, 0, which is what the following call
        // needs to continue the same container.
        remaining = total - static_cast<uint32_t>(received.size());
    }
    EXPECT_EQ(pieces, (std::vector<int>{5120000, 5120000, 1760012}));
    ASSERT_EQ(received.size(), 12000012u);
    EXPECT_TRUE(std::equal(content.begin(), content.end(), received.begin() + 12));
}

// Reads the piece begun last into out, capacity bytes at a time; the size
// of every part in parts. The last result (0, or negative on failure).
int StreamPiece(Bytes &out, uint32_t capacity, std::vector<int> *parts = nullptr) {
    // Parts are appended to out, so callers pass an empty vector when they go on to check offsets.
    // On failure, the bytes received before it stay in out.
    std::vector<uint8_t> buffer(capacity);
    for (;;) {
        int count = Usb_ReadPtpPieceBytes(buffer.data(), capacity);
        if (count <= 0) return count;
        if (parts != nullptr) parts->push_back(count);
        out.insert(out.end(), buffer.begin(), buffer.begin() + count);
    }
}

TEST_F(Containers, StreamedPiecesComeInTheCallersTransfersWithOnlyTheFirstIdReplaced) {
    const uint32_t handle = camera->AddGeneratedObject("big.jpg", 6000000 - 12);
    RequestObject(handle, 0xABCD);
    const Bytes content = camera->ObjectContent(handle);
    // Taken before the piece is begun, because beginning it already reads a transfer.
    const int readsBefore = bus.Stats(port).transfersIn;

    int more = 0;
    // Returns the size of the piece without handing over data. To learn it the call reads the
    // first packet, which then comes out as the first part.
    ASSERT_EQ(Usb_BeginPtpPiece(0, &more), 5120000);
    EXPECT_EQ(more, 1);
    Bytes first;
    std::vector<int> parts;
    ASSERT_EQ(StreamPiece(first, kUsbStreamTransfer, &parts), 0);
    ASSERT_EQ(first.size(), 5120000u);
    EXPECT_EQ(parts.front(), 512) << "the first chunk, as read";
    EXPECT_EQ(*std::max_element(parts.begin() + 1, parts.end()), static_cast<int>(kUsbStreamTransfer));
    // Each part matches one bus transfer, the one made by the begin call included.
    EXPECT_EQ(bus.Stats(port).transfersIn - readsBefore, static_cast<int>(parts.size()));
    EXPECT_EQ(bytes_to_uint32(first.data()), 6000000u);
    EXPECT_EQ(TransactionIdAt(first.data()), 0xABCDu);
    EXPECT_TRUE(std::equal(first.begin() + 12, first.end(), content.begin()));

    // The first piece was streamed to its end before this call. The argument is again the number
    // of bytes still due.
    ASSERT_EQ(Usb_BeginPtpPiece(6000000 - 5120000, &more), 880000);
    EXPECT_EQ(more, 0);
    Bytes second;
    ASSERT_EQ(StreamPiece(second, kUsbStreamTransfer), 0);
    ASSERT_EQ(second.size(), 880000u);
    EXPECT_TRUE(std::equal(second.begin(), second.end(), content.begin() + (5120000 - 12)));

    ASSERT_EQ(Usb_BeginPtpPiece(0, &more), 12);
    Bytes response;
    ASSERT_EQ(StreamPiece(response, kUsbStreamTransfer), 0);
    ASSERT_EQ(response.size(), 12u);
    EXPECT_EQ(bytes_to_uint16(response.data() + 6), kOk);
    EXPECT_EQ(TransactionIdAt(response.data()), 0xABCDu);
}

TEST_F(Containers, AStreamingCapacityBetweenPacketsIsUsedInWholePackets) {
    const uint32_t handle = camera->AddGeneratedObject("small.bin", 3000, kFormatUndefined);
    RequestObject(handle, 1);
    int more = 0;
    ASSERT_EQ(Usb_BeginPtpPiece(0, &more), 3012);
    Bytes data;
    std::vector<int> parts;
    ASSERT_EQ(StreamPiece(data, 1000, &parts), 0);
    // After the first chunk: whole packets while more than 1000 bytes are
    // left, then the rest in one transfer.
    EXPECT_EQ(parts, (std::vector<int>{512, 512, 512, 512, 964}));
    EXPECT_TRUE(std::equal(data.begin() + 12, data.end(), camera->ObjectContent(handle).begin()));
    EXPECT_EQ(Usb_ReadPtpPieceBytes(data.data(), 256), 0) << "the piece is over";
}

// Streaming passes on what arrived, 512 + 488 bytes, and ends with 0 rather than an error. A
// caller notices the loss only by comparing the sum with the announced size.
TEST_F(Containers, AContainerCutShortEndsItsStreamedPieceAndTheResponseFollows) {
    const uint32_t handle = camera->AddGeneratedObject("cut.bin", 2000, kFormatUndefined);
    bus.TruncateNextAnswer(port, 1000);
    RequestObject(handle, 1);
    int more = 0;
    ASSERT_EQ(Usb_BeginPtpPiece(0, &more), 2012) << "what the length field says";
    Bytes data;
    ASSERT_EQ(StreamPiece(data, kUsbStreamTransfer), 0);
    EXPECT_EQ(data.size(), 1000u) << "what came";
    ASSERT_EQ(Usb_BeginPtpPiece(0, &more), 12);
    Bytes response;
    ASSERT_EQ(StreamPiece(response, kUsbStreamTransfer), 0);
    EXPECT_EQ(bytes_to_uint16(response.data() + 4), kResponse);
}

TEST_F(Containers, AFailedTransferEndsTheStreamedPiece) {
    const uint32_t handle = camera->AddGeneratedObject("lost.bin", 100000, kFormatUndefined);
    RequestObject(handle, 1);
    int more = 0;
    ASSERT_EQ(Usb_BeginPtpPiece(0, &more), 100012);
    uint8_t buffer[4096];
    // These bytes came with the begin call.
    ASSERT_EQ(Usb_ReadPtpPieceBytes(buffer, sizeof buffer), 512);
    bus.Unplug(port);
    EXPECT_LT(Usb_ReadPtpPieceBytes(buffer, sizeof buffer), 0);
    // The error is reported once. After it the piece counts as over and further calls return 0, so
    // the first negative result must not be ignored.
    EXPECT_EQ(Usb_ReadPtpPieceBytes(buffer, sizeof buffer), 0);
}

// The largest container this reader accepts is 5120000 bytes, header included. One byte more gives
// -12 and no block.
TEST_F(Containers, ContainerAboveTheLimitIsRefusedWhole) {
    const uint32_t big = camera->AddGeneratedObject("over.bin", 5120001 - 12, kFormatUndefined);
    const uint32_t exact = camera->AddGeneratedObject("limit.bin", 5120000 - 12, kFormatUndefined);
    RequestObject(big, 1);
    Block block;
    EXPECT_EQ(Usb_ReadPtpMessage(&block.data), -12);
    EXPECT_EQ(block.data, nullptr);

    // The refused container's remaining bytes and its response are still due and would be read in
    // place of the next answer.
    bus.FlushIn(port);
    RequestObject(exact, 2);
    ASSERT_EQ(Usb_ReadPtpMessage(&block.data), 5120000);
    EXPECT_EQ(bytes_to_uint16(block.data + 4), kData);
}

// The whole-container reader, unlike the streaming one, gives up a container that ends before its
// announced length and hands out no block.
TEST_F(Containers, ContainerCutShortIsReleasedAndRefused) {
    const uint32_t handle = camera->AddGeneratedObject("cut.bin", 2000, kFormatUndefined);
    bus.TruncateNextAnswer(port, 1000);
    RequestObject(handle, 1);
    Block block;
    EXPECT_EQ(Usb_ReadPtpMessage(&block.data), -1);
    EXPECT_EQ(block.data, nullptr);
}

TEST_F(Containers, RestThatNeverComesGivesTheTransferError) {
    // The device sends one packet of a container it says is 2000 bytes long
    // and then nothing: the rest of the read finds the zero-length packet,
    // clears the halt and times out.
    const uint32_t bridgeId = Usb_TransactionId();
    ASSERT_EQ(Write(Command(kGetObject, 1, {1})), 16);
    // Removes the camera's real answer so that only the bytes queued below are found.
    bus.FlushIn(port);
    // 12 + 500 bytes fill exactly one packet, so no short packet tells the reader that the
    // transfer has ended.
    Bytes head = Container(kData, kGetObject, bridgeId, Bytes(500, 0x5A));
    uint32_to_bytes(2000, head.data());
    bus.QueueIn(port, head);
    // Scales the bus's time down so that waiting for the timeout does not hold up the test.
    bus.SetTimeScale(0.001);
    Block block;
    // The transfer's own error code comes through, not the -1 given for a container that arrives
    // short.
    EXPECT_EQ(Usb_ReadPtpMessage(&block.data), USB_ERROR_TIMEOUT);
    EXPECT_EQ(block.data, nullptr);
    EXPECT_EQ(bus.Stats(port).clearHaltsIn, 1);
}

struct BadAnswer {
    const char *name;
    Bytes bytes;
};

class BadAnswers : public Containers, public ::testing::WithParamInterface<BadAnswer> {};

TEST_P(BadAnswers, AreRefusedByEveryReader) {
    for (int reader = 0; reader < 2; ++reader) {
        // The answer goes straight into the pipe without a request, once for each reader.
        bus.QueueIn(port, GetParam().bytes);
        Block block;
        int more = 5;
        int result = reader == 0 ? Usb_ReadPtpMessage(&block.data) : Usb_ReadPtpMessageWithMax(&block.data, 0, &more);
        EXPECT_EQ(result, -1) << "reader " << reader;
        EXPECT_EQ(block.data, nullptr);
        // Whatever the first reader left behind must not reach the second.
        bus.FlushIn(port);
    }
}

// In turn: 8 bytes where a header needs 12, a length field of 8, and 40 bytes received for a
// container that claims 20.
INSTANTIATE_TEST_SUITE_P(
    Answers, BadAnswers,
    ::testing::Values(BadAnswer{"ShorterThanAHeader", Bytes{20, 0, 0, 0, 3, 0, 1, 0}},
                      BadAnswer{"LengthBelowHeader", WithLength(Container(kResponse, kOk, 1), 8)},
                      BadAnswer{"LengthBelowBytesRead", WithLength(Container(kData, kGetObject, 1, Bytes(28)), 20)}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Containers, EndianReaderConvertsTheHeaderOnly) {
    const uint32_t bridgeId = Usb_TransactionId();
    // Gives the transport a requester id to put back. The camera's own answer is then discarded
    // for one queued by hand under the same transport id.
    ASSERT_EQ(Write(Command(kGetDeviceInfo, 0x55667788)), 12);
    bus.FlushIn(port);
    bus.QueueIn(port, Container(kResponse, 0x2019, bridgeId, Params({0xA1B2C3D4})));
    Block block;
    ASSERT_EQ(Usb_ReadPtpMessageEndian(&block.data), 16);
    HostHeader header = ReadHostHeader(block.data);
    EXPECT_EQ(header.length, 16u);
    EXPECT_EQ(header.type, kResponse);
    EXPECT_EQ(header.code, 0x2019);
    EXPECT_EQ(header.transactionId, 0x55667788u);
    // The parameter is still little-endian, as sent. Converting it is left to the caller, who
    // knows what the payload holds.
    EXPECT_EQ(bytes_to_uint32(block.data + 12), 0xA1B2C3D4u);
}

// Works on plain memory and needs no camera, hence no fixture. The four bytes after the header
// must stay as they were.
TEST(ContainerHeader, ConvertedInPlaceToHostOrder) {
    uint8_t container[16] = {0x10, 0x00, 0x00, 0x00, 0x03, 0x00, 0x01, 0x20,
                             0x78, 0x56, 0x34, 0x12, 0xEF, 0xBE, 0xAD, 0xDE};
    ConvertPtpHeaderEndian(container);
    HostHeader header = ReadHostHeader(container);
    EXPECT_EQ(header.length, 16u);
    EXPECT_EQ(header.type, 3);
    EXPECT_EQ(header.code, 0x2001);
    EXPECT_EQ(header.transactionId, 0x12345678u);
    EXPECT_EQ(bytes_to_uint32(container + 12), 0xDEADBEEFu);
}

TEST_F(Containers, CounterCountsWriteCallsAndResets) {
    // The answers stay unread, which shows that the counter depends on writes alone.
    for (uint32_t i = 0; i < 3; ++i) ASSERT_EQ(Write(Command(kGetDeviceInfo, 100 + i)), 12);
    EXPECT_EQ(Usb_TransactionId(), 3u);
    std::vector<Bytes> sent = bus.OutTransfers(port);
    ASSERT_EQ(sent.size(), static_cast<size_t>(sessionWrites) + 3);
    // Entries before sessionWrites belong to SetUp. The three after it carry 0, 1 and 2 in place
    // of the requester's 100 to 102.
    for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(TransactionIdAt(sent[sessionWrites + i].data()), i);
    Usb_ResetTransactionId();
    EXPECT_EQ(Usb_TransactionId(), 0u);
}

}  // namespace
}  // namespace transport_test

namespace {

using namespace transport_test;
using namespace emu::ptp;

// The object name in an ObjectInfo dataset: the PTP string at offset 52,
// narrowed to ASCII.
std::string InfoFileName(const uint8_t *data, size_t length) {
    std::string name;
    // The count byte itself is at offset 52, so at least 53 bytes are needed.
    if (length <= 52) return name;
    const size_t characters = data[52];
    // The count includes the closing null: "one.txt" is stored with 8 and the loop takes 7.
    // Characters are two bytes each, low byte first, and the length test stops at the end of a
    // dataset that was cut off.
    for (size_t i = 0; i + 1 < characters && 53 + 2 * i < length; ++i) name.push_back(static_cast<char>(data[53 + 2 * i]));
    return name;
}

// Reads one exchange's answer: the data container's file name (empty
// without one) and the response code, or the first read's failure.
struct InfoAnswer {
    // 0 when no read failed, otherwise the failing read's negative code. The id is that of the
    // last container read.
    int result = 0;
    std::string fileName;
    uint16_t code = 0;
    uint32_t id = 0;
};
InfoAnswer ReadInfoAnswer() {
    InfoAnswer answer;
    // At most two containers, data and then response. A response that comes first ends the
    // exchange at once with an empty name.
    for (int containers = 0; containers < 2; ++containers) {
        Block block;
        const int got = Usb_ReadPtpMessage(&block.data);
        if (got < 0) {
            answer.result = got;
            return answer;
        }
        answer.id = bytes_to_uint32(block.data + 8);
        if (bytes_to_uint16(block.data + 4) == kData) {
            // Cannot go below zero: the readers refuse a container shorter than its 12-byte
            // header.
            answer.fileName = InfoFileName(block.data + 12, static_cast<size_t>(got) - 12);
            continue;
        }
        answer.code = bytes_to_uint16(block.data + 6);
        return answer;
    }
    return answer;
}

// A camera that was given two commands at once answers both; the second
// answer then waits in the pipe in front of the answer to the next request.
// The transport never hands it on as that answer: it drops it with the
// camera's backlog, reports the foreign transaction, and the exchange after
// that is in step again, on the same link.
TEST_F(Containers, AnAnswerOfAnotherTransactionIsDroppedWithTheBacklogAndTheNextExchangeIsInStep) {
    const uint32_t one = camera->AddObject("one.txt", Bytes(10, 1));
    const uint32_t two = camera->AddObject("two.txt", Bytes(10, 2));
    const uint32_t three = camera->AddObject("three.txt", Bytes(10, 3));
    Bytes both = Command(kGetObjectInfo, 7, {one});
    const Bytes second = Command(kGetObjectInfo, 8, {two});
    both.insert(both.end(), second.begin(), second.end());
    // Both commands go out in one call and so carry the same transport id, 0 here. Requester ids 7
    // and 8 are replaced.
    ASSERT_EQ(Write(both), 32);
    InfoAnswer first = ReadInfoAnswer();
    EXPECT_EQ(first.fileName, "one.txt");
    EXPECT_EQ(first.code, kOk);

    // This request carries id 1, while the answer waiting in the pipe still carries 0. That
    // mismatch is how the transport recognises it.
    ASSERT_EQ(Write(Command(kGetObjectInfo, 9, {three})), 16);
    InfoAnswer out = ReadInfoAnswer();
    EXPECT_EQ(out.result, kUsbForeignAnswer) << "handed on the answer for " << out.fileName;
    // The failure comes on the first read, before any name is taken from the old answer.
    EXPECT_TRUE(out.fileName.empty());
    EXPECT_EQ(Usb_IsConnected(), 1) << "a drained camera keeps its link";

    // The same object is asked for again, since the dropped backlog may include its first answer.
    ASSERT_EQ(Write(Command(kGetObjectInfo, 10, {three})), 16);
    InfoAnswer again = ReadInfoAnswer();
    EXPECT_EQ(again.result, 0);
    EXPECT_EQ(again.fileName, "three.txt");
    EXPECT_EQ(again.code, kOk);
    EXPECT_EQ(again.id, 10u);
    // A second exchange in step shows that the recovery lasts beyond one request.
    ASSERT_EQ(Write(Command(kGetObjectInfo, 11, {two})), 16);
    EXPECT_EQ(ReadInfoAnswer().fileName, "two.txt");
}

}  // namespace
