// PTP transactions: the packed byte images, and whole transactions with the
// emulated camera through the USB transport (the functions the session
// supervisor installs), with every result code of the layer.

#include <cerrno>

#include "TransportFixture.h"
#include "transport/Ptp.h"

namespace transport_test {
namespace {

using namespace emu::ptp;

// --- Packing --------------------------------------------------------------------

TEST(PtpPacking, CommandWithOneParameter) {
    // Null serves for both transport functions because packing only fills the caller's buffer and
    // neither sends nor receives.
    Ptp_Initialize(nullptr, nullptr);
    Ptp_SetTransactionId(0x0A0B0C0D);
    uint8_t out[16];
    const uint32_t params[] = {1};
    // 12 header bytes plus one 4-byte parameter make 16. The fields are little-endian, so id
    // 0x0A0B0C0D is stored as 0D 0C 0B 0A.
    EXPECT_EQ(Ptp_PackageCommand(0x1002, params, 1, nullptr, 0, out, sizeof out), 16);
    const Bytes expected = {0x10, 0x00, 0x00, 0x00, 0x01, 0x00, 0x02, 0x10,
                            0x0D, 0x0C, 0x0B, 0x0A, 0x01, 0x00, 0x00, 0x00};
    EXPECT_EQ(Bytes(out, out + 16), expected);
    EXPECT_EQ(Ptp_GetLatestTransactionId(), 0x0A0B0C0Du);  // packing does not advance it
}

TEST(PtpPacking, CommandAndDataBackToBack) {
    Ptp_Initialize(nullptr, nullptr);
    Ptp_SetTransactionId(7);
    const uint32_t params[] = {0x11111111, 0x22222222, 0x33333333};
    const uint8_t data[] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint8_t out[44];
    // The command takes 12 + 3 * 4 = 24 bytes and the data container 12 + 8 = 20, so 44 is an
    // exact fit. Both containers repeat the operation code and the transaction id, while each
    // length field counts its own container alone.
    EXPECT_EQ(Ptp_PackageCommand(0x1016, params, 3, data, sizeof data, out, sizeof out), 44);
    const Bytes expected = {
        24, 0, 0, 0, 1, 0, 0x16, 0x10, 7, 0, 0, 0,  // command header
        0x11, 0x11, 0x11, 0x11, 0x22, 0x22, 0x22, 0x22, 0x33, 0x33, 0x33, 0x33,
        20, 0, 0, 0, 2, 0, 0x16, 0x10, 7, 0, 0, 0,  // data header
        1, 2, 3, 4, 5, 6, 7, 8,
    };
    EXPECT_EQ(Bytes(out, out + 44), expected);
}

TEST(PtpPacking, BufferTooSmall) {
    Ptp_Initialize(nullptr, nullptr);
    const uint32_t params[] = {1, 2, 3};
    const uint8_t data[8] = {};
    uint8_t out[44];
    // One byte less than the 44 that command and data need together.
    EXPECT_EQ(Ptp_PackageCommand(0x1016, params, 3, data, sizeof data, out, 43), -0xFF05);
    // The fill comes after the first refusal, so the untouched-buffer check below covers the
    // second call: without data 24 bytes are needed and 23 are offered.
    memset(out, 0xEE, sizeof out);
    EXPECT_EQ(Ptp_PackageCommand(0x1016, params, 3, nullptr, 0, out, 23), -0xFF05);
    EXPECT_EQ(Bytes(out, out + 44), Bytes(44, 0xEE));  // nothing written
}

TEST(PtpPacking, SixParametersRefusedAfterTheHeader) {
    Ptp_Initialize(nullptr, nullptr);
    Ptp_SetTransactionId(3);
    const uint32_t params[] = {1, 2, 3, 4, 5, 6};
    uint8_t out[64];
    // The 0xEE fill makes writes visible. The zeros expected behind the header show that the
    // buffer is cleared up to its given size before the parameter count is refused.
    memset(out, 0xEE, sizeof out);
    errno = 0;
    // The header is already in place when the call fails, and its length counts all six
    // parameters: 12 + 6 * 4 = 36. A caller must therefore go by the result and not by the
    // buffer's content.
    EXPECT_EQ(Ptp_PackageCommand(0x1008, params, 6, nullptr, 0, out, sizeof out), -22);
    EXPECT_EQ(errno, EINVAL);
    const Bytes header = {36, 0, 0, 0, 1, 0, 0x08, 0x10, 3, 0, 0, 0};
    EXPECT_EQ(Bytes(out, out + 12), header);
    EXPECT_EQ(Bytes(out + 12, out + 64), Bytes(52, 0));
}

TEST(PtpPacking, CountWithoutParametersSizesTheContainer) {
    Ptp_Initialize(nullptr, nullptr);
    uint8_t out[32];
    memset(out, 0xEE, sizeof out);
    // The count alone sets the length, 12 + 3 * 4 = 24, even with a null parameter pointer. The
    // parameter area stays zero, and so do the 8 spare bytes behind it.
    EXPECT_EQ(Ptp_PackageCommand(0x1007, nullptr, 3, nullptr, 0, out, sizeof out), 24);
    EXPECT_EQ(bytes_to_uint32(out), 24u);
    EXPECT_EQ(Bytes(out + 12, out + 32), Bytes(20, 0));
    // Data without a length is no data.
    const uint8_t data[] = {9};
    EXPECT_EQ(Ptp_PackageCommand(0x1007, nullptr, 0, data, 0, out, sizeof out), 12);
}

// --- Transactions with the camera -------------------------------------------------

class PtpTransactions : public TransportTest {
protected:
    // The camera is opened before the transport functions are installed, and installing them
    // replaces the null or scripted ones that other tests leave behind. The tests below count on
    // ids starting at 0 after this.
    void SetUp() override {
        TransportTest::SetUp();
        OpenCamera();
        Ptp_Initialize(Usb_WritePtpMessage, Usb_ReadPtpMessageEndian);
    }

    // Returns the transaction id that the command was sent with, or a negative send error. The id
    // is what the wait functions match the answer against.
    int Std(uint16_t code, std::initializer_list<uint32_t> params = {}) {
        std::vector<uint32_t> values(params);
        return Ptp_SendStdCommand(code, values.data(), static_cast<uint8_t>(values.size()));
    }

    // One transaction without a data phase: the response code.
    int Simple(uint16_t code, std::initializer_list<uint32_t> params = {}) {
        int id = Std(code, params);
        // After a failed send there is no answer to wait for, and casting the negative value would
        // turn it into a huge id.
        if (id < 0) return id;
        return Ptp_WaitForResponse(static_cast<uint32_t>(id));
    }

    // One transaction with an incoming data phase.
    int WithData(uint16_t code, std::initializer_list<uint32_t> params, Block *data, uint32_t *length) {
        int id = Std(code, params);
        if (id < 0) return id;
        // The received block is stored straight into the Block's pointer, so tests can check for
        // null when no data was handed out.
        return Ptp_WaitForData(&data->data, length, static_cast<uint32_t>(id));
    }

    // A failed ASSERT_EQ returns from this helper alone; the calling test goes on without a
    // session.
    void OpenSession() { ASSERT_EQ(Simple(kOpenSession, {1}), kOk); }
};

TEST_F(PtpTransactions, IdsAdvanceOnlyWithSuccessfulSends) {
    EXPECT_EQ(Std(kGetDeviceInfo), 0);
    EXPECT_EQ(Std(kGetDeviceInfo), 1);
    // The value is the id the next command will use: 0 and 1 are spent, so it reads 2.
    EXPECT_EQ(Ptp_GetLatestTransactionId(), 2u);
    Ptp_ResetTransactionId();
    EXPECT_EQ(Ptp_GetLatestTransactionId(), 0u);
    Usb_Close();
    EXPECT_EQ(Std(kGetDeviceInfo), -1);  // the send function's failure, as it came
    EXPECT_EQ(Ptp_GetLatestTransactionId(), 0u);
}

TEST_F(PtpTransactions, DeviceInfoArrivesAsData) {
    Block data;
    uint32_t length = 0;
    ASSERT_EQ(WithData(kGetDeviceInfo, {}, &data, &length), kOk);
    ASSERT_NE(data.data, nullptr);
    // The dataset holds variable-length strings and arrays, so fields that are not checked must
    // still be read, in order, to reach the ones behind them.
    Reader reader(data.data, length);
    EXPECT_EQ(reader.U16(), 100);
    reader.U32();
    reader.U16();
    reader.String();
    reader.U16();
    std::vector<uint16_t> operations = reader.Array16();
    EXPECT_NE(std::find(operations.begin(), operations.end(), kGetObject), operations.end());
    reader.Array16();
    reader.Array16();
    reader.Array16();
    reader.Array16();
    EXPECT_EQ(reader.String(), "Quorvex");
    EXPECT_EQ(reader.String(), "Emulated PTP Camera");
}

TEST_F(PtpTransactions, ObjectPayloadIsMovedToTheStartOfTheBlock) {
    OpenSession();
    const uint32_t handle = camera->AddGeneratedObject("p.jpg", 3000);
    Block data;
    uint32_t length = 0;
    ASSERT_EQ(WithData(kGetObject, {handle}, &data, &length), kOk);
    ASSERT_EQ(length, 3000u);
    // Comparing from the first byte shows that the 12-byte container header is gone from the
    // block, and that the length of 3000 leaves it out too.
    EXPECT_EQ(Bytes(data.data, data.data + length), camera->ObjectContent(handle));
}

TEST_F(PtpTransactions, DataRequestAnsweredWithoutData) {
    OpenSession();
    Block data;
    // 99 is a marker: the zero expected afterwards has to be written by the call itself.
    uint32_t length = 99;
    // A failure response instead of the data phase: minus its code.
    EXPECT_EQ(WithData(kGetObject, {0x4242}, &data, &length), -0x2009);
    EXPECT_EQ(data.data, nullptr);
    EXPECT_EQ(length, 0u);
    // An OK response without a data phase: OK, no data.
    length = 99;
    EXPECT_EQ(WithData(kCloseSession, {}, &data, &length), kOk);
    EXPECT_EQ(data.data, nullptr);
    EXPECT_EQ(length, 0u);
}

TEST_F(PtpTransactions, BusyCameraIsReportedAndThenServes) {
    // One busy answer is armed, so the first request gets the negated code and the second is
    // served without any new setup.
    camera->AnswerBusy(1);
    Block data;
    uint32_t length = 0;
    EXPECT_EQ(WithData(kGetDeviceInfo, {}, &data, &length), -kDeviceBusy);
    EXPECT_EQ(data.data, nullptr);
    EXPECT_EQ(WithData(kGetDeviceInfo, {}, &data, &length), kOk);
    EXPECT_NE(data.data, nullptr);
}

TEST_F(PtpTransactions, ResponseOfAnotherTransaction) {
    int id = Std(kOpenSession, {1});
    ASSERT_GE(id, 0);
    // Waiting for one id more than was sent turns the camera's genuine answer into a mismatch.
    EXPECT_EQ(Ptp_WaitForResponse(static_cast<uint32_t>(id) + 1), -0x2004);
    id = Std(kGetDeviceInfo);
    Block data;
    uint32_t length = 0;
    EXPECT_EQ(Ptp_WaitForData(&data.data, &length, static_cast<uint32_t>(id) + 1), -0x2004);
    EXPECT_EQ(data.data, nullptr);
}

TEST_F(PtpTransactions, DataWhereAResponseWasExpected) {
    int id = Std(kGetDeviceInfo);
    ASSERT_GE(id, 0);
    EXPECT_EQ(Ptp_WaitForResponse(static_cast<uint32_t>(id)), -0xFF02);  // the data phase is dropped
    EXPECT_EQ(Ptp_WaitForResponse(static_cast<uint32_t>(id)), kOk);      // the response is next
}

TEST_F(PtpTransactions, EventWhereDataWasExpected) {
    ASSERT_GE(Std(kGetDeviceInfo), 0);
    // The camera has already queued its answer to the command. It is flushed so that the event is
    // the first container read; the event carries the awaited id 0, which leaves its type as the
    // reason for the refusal.
    bus.FlushIn(port);
    bus.QueueIn(port, Container(kEvent, kObjectAdded, 0, Params({5})));
    Block data;
    uint32_t length = 0;
    EXPECT_EQ(Ptp_WaitForData(&data.data, &length, 0), -0xFF02);
    EXPECT_EQ(data.data, nullptr);
}

TEST_F(PtpTransactions, ShortSendIsReported) {
    // The whole command goes out, but the count returned is one short, 11 instead of 12. This
    // separates a partial send, which gets its own code, from a failed one, whose result is passed
    // on unchanged.
    Ptp_Initialize([](uint8_t *buffer, uint32_t length) { return Usb_WritePtpMessage(buffer, length) - 1; },
                   Usb_ReadPtpMessageEndian);
    EXPECT_EQ(Std(kGetDeviceInfo), -0xFF09);
    EXPECT_EQ(Ptp_GetLatestTransactionId(), 0u);
}

TEST_F(PtpTransactions, ReceiveFailurePassesThrough) {
    // No command was sent, so both waits can only time out; scaling the bus time down keeps that
    // short.
    bus.SetTimeScale(0.001);
    Block data;
    uint32_t length = 0;
    EXPECT_EQ(Ptp_WaitForResponse(0), USB_ERROR_TIMEOUT);
    EXPECT_EQ(Ptp_WaitForData(&data.data, &length, 0), USB_ERROR_TIMEOUT);
}

TEST_F(PtpTransactions, DataPhaseOutChangesAProperty) {
    OpenSession();
    const uint32_t params[] = {kFNumber};
    uint8_t value[2];
    uint16_to_bytes(800, value);
    int id = Ptp_SendDataCommand(kSetDevicePropValue, params, 1, value, sizeof value);
    ASSERT_GE(id, 0);
    EXPECT_EQ(Ptp_WaitForResponse(static_cast<uint32_t>(id)), kOk);
    // The camera's own state is checked because an OK response alone would not show that the two
    // payload bytes arrived intact.
    EXPECT_EQ(camera->CurrentValue(kFNumber)->number, 800);
}

// --- Receive functions that break their contract ------------------------------------

// Hands out the next of a list of blocks, as a receive function would.
std::vector<std::pair<int, Bytes>> gDeliveries;

// The result and the bytes are scripted separately, so a delivery can report a count that its
// block does not match. An exhausted script returns -1 and leaves the block pointer untouched.
int Deliver(uint8_t **block) {
    if (gDeliveries.empty()) return -1;
    // The binding holds a copy of the pair, so it stays valid when the next line erases the
    // original.
    auto [result, bytes] = gDeliveries.front();
    gDeliveries.erase(gDeliveries.begin());
    *block = nullptr;
    // Empty bytes leave the block null whatever the result says. Otherwise the block comes from
    // malloc, since ownership passes to the receiver, which outlives this function's vector.
    if (!bytes.empty()) {
        *block = static_cast<uint8_t *>(malloc(bytes.size()));
        memcpy(*block, bytes.data(), bytes.size());
    }
    return result;
}

// Containers are built in wire order, but the receive function is expected to hand over headers in
// host order. The parameter is a copy, so the caller's bytes stay as they were. It must hold a
// full header.
Bytes HostOrder(Bytes container) {
    ConvertPtpHeaderEndian(container.data());
    return container;
}

TEST(PtpReceiveContract, DeliveriesThatCannotHoldTheirHeaderAreRefused) {
    Ptp_Initialize(nullptr, Deliver);
    Bytes response = HostOrder(Container(kResponse, kOk, 0));
    Bytes claimsMore = response;
    uint32_t forty = 40;
    // The length is the first header field. It is copied in native order because the header has
    // already been converted, and it now claims 40 bytes where 12 are delivered.
    memcpy(claimsMore.data(), &forty, 4);

    // 8 bytes cannot hold the 12-byte header, although the count itself is truthful.
    gDeliveries = {{8, Bytes(response.begin(), response.begin() + 8)}};
    EXPECT_EQ(Ptp_WaitForResponse(0), -0xFF02);
    gDeliveries = {{12, claimsMore}};
    EXPECT_EQ(Ptp_WaitForResponse(0), -0xFF02);
    gDeliveries = {{12, {}}};  // a length without a block
    EXPECT_EQ(Ptp_WaitForResponse(0), -1);
    // A zero result comes back as it is, so 0 from a wait means that no response was received.
    gDeliveries = {{0, {}}};
    EXPECT_EQ(Ptp_WaitForResponse(0), 0);
    gDeliveries = {{12, response}};
    EXPECT_EQ(Ptp_WaitForResponse(0), kOk);

    Block data;
    uint32_t length = 0;
    gDeliveries = {{12, claimsMore}};
    EXPECT_EQ(Ptp_WaitForData(&data.data, &length, 0), -0xFF02);
    EXPECT_EQ(data.data, nullptr);
    // One wait takes both deliveries: the data container of 12 + 4 bytes, then the response. The
    // length handed out is the payload's 4.
    gDeliveries = {{16, HostOrder(Container(kData, kGetObject, 0, {1, 2, 3, 4}))}, {12, response}};
    EXPECT_EQ(Ptp_WaitForData(&data.data, &length, 0), kOk);
    ASSERT_EQ(length, 4u);
    EXPECT_EQ(Bytes(data.data, data.data + 4), (Bytes{1, 2, 3, 4}));
}

TEST(PtpReceiveContract, DataWithAFailedResponseIsReleased) {
    Ptp_Initialize(nullptr, Deliver);
    // The data matches the awaited id 4, but the response carries 5. The block already received is
    // then withheld and the length set back to 0.
    gDeliveries = {{16, HostOrder(Container(kData, kGetObject, 4, {1, 2, 3, 4}))},
                   {12, HostOrder(Container(kResponse, kOk, 5))}};
    Block data;
    uint32_t length = 0;
    EXPECT_EQ(Ptp_WaitForData(&data.data, &length, 4), -0x2004);
    EXPECT_EQ(data.data, nullptr);
    EXPECT_EQ(length, 0u);
    // A failure code still hands out the data.
    gDeliveries = {{16, HostOrder(Container(kData, kGetObject, 4, {1, 2, 3, 4}))},
                   {12, HostOrder(Container(kResponse, kGeneralError, 4))}};
    // With a data phase the response code comes back positive, unlike the negated code when a
    // failure replaces the data. A caller therefore has a block to release even though the result
    // is not OK.
    EXPECT_EQ(Ptp_WaitForData(&data.data, &length, 4), kGeneralError);
    EXPECT_NE(data.data, nullptr);
    EXPECT_EQ(length, 4u);
}

}  // namespace
}  // namespace transport_test
