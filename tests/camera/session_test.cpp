// The generic layer's command path and sessions, through the transport
// callbacks a host installs, against a scripted camera.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "quorvex/PtpGenericInterface.h"
#include "transport/ByteOrder.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A sent command after decoding, with its parameters in the order they had on the wire.
struct Command {
    uint16_t code;
    uint32_t transactionId;
    std::vector<uint32_t> params;
};

// A camera behind the send and receive callbacks: every command sent is
// recorded and answered by the test's responder, whose containers the
// receive callback then hands out with their headers in host order.
struct ScriptedCamera {
    // Grows with each send, repeats included; tests that count commands clear it after their
    // preparations.
    std::vector<Command> commands;
    std::deque<Bytes> pending;
    // While this is unset nothing gets queued, and Receive reports a time-out.
    std::function<void(const Command &)> responder;
    std::vector<int> lockCalls;
    // What Lock returns; a test sets it to -1 to make the transport refuse the lock.
    int lockResult = 0;

    // A response container without parameters, so 12 bytes of header and nothing else.
    void Respond(uint16_t code, uint32_t transactionId) { pending.push_back(Container(3, code, transactionId, {})); }
    // For one transaction this has to be called before Respond, since containers are handed out in
    // the order they were queued.
    void Data(uint16_t code, uint32_t transactionId, const Bytes &payload) {
        pending.push_back(Container(2, code, transactionId, payload));
    }

    // The header is 12 bytes: length at 0, type at 4, code at 6, transaction id at 8. The length
    // counts the header too, so a payload of 21 bytes gives 33.
    static Bytes Container(uint16_t type, uint16_t code, uint32_t transactionId, const Bytes &payload) {
        Bytes c(12 + payload.size());
        uint32_t length = static_cast<uint32_t>(c.size());
        memcpy(c.data(), &length, 4);  // host order, as the transport delivers it
        memcpy(c.data() + 4, &type, 2);
        memcpy(c.data() + 6, &code, 2);
        memcpy(c.data() + 8, &transactionId, 4);
        std::copy(payload.begin(), payload.end(), c.begin() + 12);
        return c;
    }
};

// The callbacks are plain functions without a context argument, so they reach the current test's
// camera through this pointer. It is valid from SetUp to TearDown.
ScriptedCamera *gCamera = nullptr;

int Send(uint8_t *containers, uint32_t length) {
    // Only the command container is decoded; data containers follow it.
    Command command{bytes_to_uint16(containers + 6), bytes_to_uint32(containers + 8), {}};
    // The container's own length ends the parameters, not the length of the whole block: 20 means
    // two parameters, at 12 and 16, and anything after them is data.
    uint32_t commandLength = bytes_to_uint32(containers);
    for (uint32_t at = 12; at + 4 <= commandLength; at += 4) command.params.push_back(bytes_to_uint32(containers + at));
    gCamera->commands.push_back(command);
    // The responder runs inside the send, so its answers are already queued when the layer starts
    // to receive.
    if (gCamera->responder) gCamera->responder(command);
    // The full length is reported as sent, with any data containers that weren't looked at.
    return static_cast<int>(length);
}

// Each call hands out one container in a malloc block of its own size. No pointer to it is kept
// here, so the block belongs to the caller.
int Receive(uint8_t **block) {
    if (gCamera->pending.empty()) return -7;  // a transfer time-out
    Bytes next = gCamera->pending.front();
    gCamera->pending.pop_front();
    *block = static_cast<uint8_t *>(malloc(next.size()));
    memcpy(*block, next.data(), next.size());
    return static_cast<int>(next.size());
}

int Lock(int lock) {
    gCamera->lockCalls.push_back(lock);
    return gCamera->lockResult;
}

// The count byte includes the terminator: "1.0" is the count 4, three two-byte characters and two
// zero bytes.
Bytes PtpString(const std::string &text) {
    Bytes out;
    out.push_back(static_cast<uint8_t>(text.size() + 1));
    for (char c : text) {
        out.push_back(static_cast<uint8_t>(c));
        out.push_back(0);
    }
    out.push_back(0);
    out.push_back(0);
    return out;
}

Bytes DeviceInfo(const std::string &manufacturer, const std::vector<uint16_t> &operations) {
    // These 11 bytes precede the first list; ADeviceInfoCutAfterTheOperationsIsAccepted counts on
    // that number when it cuts.
    Bytes d = {100, 0, 6, 0, 0, 0, 100, 0, 0, 0, 0};
    // Appends a 32-bit count and then the 16-bit codes, so three operations take 4 + 6 = 10 bytes.
    auto codes = [&](const std::vector<uint16_t> &list) {
        uint8_t b[4];
        uint32_to_bytes(static_cast<uint32_t>(list.size()), b);
        d.insert(d.end(), b, b + 4);
        for (uint16_t c : list) {
            uint16_to_bytes(c, b);
            d.insert(d.end(), b, b + 2);
        }
    };
    // The order is fixed by the dataset, with the operations first. An empty list still writes its
    // zero count, or everything after it would be read from the wrong place.
    codes(operations);
    codes({});
    codes({0x5001});
    codes({});
    codes({0x3801});
    // Manufacturer, model, version and serial number, in this order; the tests read the second
    // back as the camera's name and the last as its serial number.
    for (const std::string &s : {manufacturer, std::string("Model X"), std::string("1.0"), std::string("SN42")}) {
        Bytes str = PtpString(s);
        d.insert(d.end(), str.begin(), str.end());
    }
    return d;
}

// Each test gets its own scripted camera and initialises the layer again, so no test depends on
// which ran before it.
class GenericSession : public ::testing::Test {
protected:
    void SetUp() override {
        gCamera = &mCamera;
        // Initialising has to restart the layer's state: one test expects the first transaction id
        // to be 0, another that no listed operations are known yet.
        PtpGenericInterface_Initialize(Send, Receive, Lock, nullptr);
    }
    void TearDown() override { gCamera = nullptr; }

    // Answers GetDeviceInfo with the given dataset and everything else OK.
    void CameraWithDeviceInfo(const Bytes &deviceInfo) {
        // The dataset is captured by value because the responder is called long after this
        // function has returned. For 0x1001 the data container is queued ahead of the response.
        mCamera.responder = [this, deviceInfo](const Command &c) {
            if (c.code == 0x1001) mCamera.Data(c.code, c.transactionId, deviceInfo);
            mCamera.Respond(0x2001, c.transactionId);
        };
    }

    ScriptedCamera mCamera;
};

// Four operations pass without a device info. Closing a session needs 0x1003, which isn't one of
// them, so it fails in the layer itself with -0xFF0B.
TEST_F(GenericSession, OnlyTheBootstrapOperationsPassBeforeDeviceInfo) {
    EXPECT_EQ(PtpGenericInterface_SupportsCommand(0x1001), 1);
    EXPECT_EQ(PtpGenericInterface_SupportsCommand(0x1002), 1);
    EXPECT_EQ(PtpGenericInterface_SupportsCommand(0x1006), 1);
    EXPECT_EQ(PtpGenericInterface_SupportsCommand(0x1009), 1);
    EXPECT_EQ(PtpGenericInterface_SupportsCommand(0x1003), 0);
    EXPECT_EQ(PtpGenericInterface_CloseSession(), -0xFF0B);
    EXPECT_TRUE(mCamera.commands.empty()) << "nothing may reach the camera";
}

// The lock is taken with 1 and released with 0, once each for the transaction.
TEST_F(GenericSession, OpenSessionSendsSessionOneUnderTheTransportLock) {
    mCamera.responder = [this](const Command &c) { mCamera.Respond(0x2001, c.transactionId); };
    EXPECT_EQ(PtpGenericInterface_OpenSession(), 0x2001);
    ASSERT_EQ(mCamera.commands.size(), 1u);
    EXPECT_EQ(mCamera.commands[0].code, 0x1002);
    EXPECT_EQ(mCamera.commands[0].params, std::vector<uint32_t>({1}));
    EXPECT_EQ(mCamera.lockCalls, std::vector<int>({1, 0}));
}

// No responder is set: the lock is tried before the send, so the camera is not reached.
TEST_F(GenericSession, AFailedTransportLockSendsNothing) {
    mCamera.lockResult = -1;
    EXPECT_EQ(PtpGenericInterface_OpenSession(), -0xFF0C);
    EXPECT_TRUE(mCamera.commands.empty());
}

// Both 0x2019 and 0xA102 count as busy. The first case shows the limit: after a second busy answer
// the layer gives up and returns 0x2019 instead of asking a third time.
TEST_F(GenericSession, ABusyCameraIsAskedOnceMore) {
    struct {
        std::vector<uint16_t> answers;
        int result;
    } cases[] = {
        {{0x2019, 0x2019}, 0x2019},
        {{0x2019, 0x2001}, 0x2001},
        {{0xA102, 0x2001}, 0x2001},
        {{0x2001}, 0x2001},
    };
    for (const auto &c : cases) {
        mCamera.commands.clear();
        size_t answered = 0;
        mCamera.responder = [&](const Command &command) {
            // The index stops at the last answer, so a send too many gets that answer again rather
            // than reading past the list, and the count below then fails.
            mCamera.Respond(c.answers[std::min(answered++, c.answers.size() - 1)], command.transactionId);
        };
        EXPECT_EQ(PtpGenericInterface_OpenSession(), c.result);
        EXPECT_EQ(mCamera.commands.size(), c.answers.size());
    }
}

// Each round replaces the device info and asks again, so the maker has to follow the new dataset;
// a name that isn't recognised gives 0, which is not an error.
TEST_F(GenericSession, ReadsDeviceInfoAndRecognisesTheMaker) {
    struct {
        const char *manufacturer;
        int maker;
    } cases[] = {{"Canon Inc.", 13}, {"Nikon Corporation", 15}, {"Acme Cameras", 0}};
    for (const auto &c : cases) {
        CameraWithDeviceInfo(DeviceInfo(c.manufacturer, {0x1001, 0x1002, 0x1003}));
        EXPECT_EQ(PtpGenericInterface_GetCameraManufacturer(), c.maker) << c.manufacturer;
        EXPECT_EQ(PtpGenericInterface_CameraManufacturer(), c.maker);
        EXPECT_EQ(PtpGenericInterface_IsNikon(), c.maker == 15 ? 1 : 0);
    }
    EXPECT_STREQ(PtpGenericInterface_GetCameraName(), "Model X");
    EXPECT_STREQ(PtpGenericInterface_CameraSerialNumber(), "SN42");
    EXPECT_EQ(PtpGenericInterface_SupportsCommand(0x1003), 1) << "listed operations pass";
    // 0x100C is neither in the dataset's list nor one of the bootstrap operations.
    EXPECT_EQ(PtpGenericInterface_SupportsCommand(0x100C), 0);
}

// The two calls report the same failure differently: the maker query returns the positive 0xFF11,
// the info query the camera's response code negated.
TEST_F(GenericSession, AnUnreadableDeviceInfoIsReported) {
    mCamera.responder = [this](const Command &c) { mCamera.Respond(0x2002, c.transactionId); };
    EXPECT_EQ(PtpGenericInterface_GetCameraManufacturer(), 0xFF11);
    PtpCameraInfo info;
    EXPECT_EQ(PtpGenericInterface_GetCameraInfo(&info), -0x2002) << "a data request answered without data";
    EXPECT_EQ(PtpGenericInterface_GetCameraInfo(nullptr), -22);
}

TEST_F(GenericSession, ADeviceInfoCutAfterTheOperationsIsAccepted) {
    Bytes full = DeviceInfo("Canon Inc.", {0x1001, 0x1002, 0x911D});
    // 11 fixed bytes, a 4-byte count and three 2-byte codes: 21 bytes, ending exactly after the
    // operations. The other lists and all the texts are missing, yet the operations must be
    // usable.
    Bytes cut(full.begin(), full.begin() + 11 + 4 + 6);
    CameraWithDeviceInfo(cut);
    PtpCameraInfo info{};
    EXPECT_EQ(PtpGenericInterface_GetCameraInfo(&info), 0x2001);
    EXPECT_EQ(info.operationCount, 3u);
    EXPECT_EQ(PtpGenericInterface_SupportsCommand(0x911D), 1);
}

// The keep-alive depends on the maker the layer last recognised, so the maker has to be queried
// again after the camera changes.
TEST_F(GenericSession, KeepAliveUsesTheMakersTransaction) {
    CameraWithDeviceInfo(DeviceInfo("Canon Inc.", {0x1001, 0x1002, 0x911D}));
    ASSERT_EQ(PtpGenericInterface_GetCameraManufacturer(), 13);
    // Drops the device info request, so the count below covers the keep-alive alone.
    mCamera.commands.clear();
    EXPECT_EQ(PtpGenericInterface_KeepAlive(), 0x2001);
    ASSERT_EQ(mCamera.commands.size(), 1u);
    EXPECT_EQ(mCamera.commands[0].code, 0x911D);

    CameraWithDeviceInfo(DeviceInfo("Nikon Corporation", {0x1001, 0x1002}));
    ASSERT_EQ(PtpGenericInterface_GetCameraManufacturer(), 15);
    mCamera.commands.clear();
    EXPECT_EQ(PtpGenericInterface_KeepAlive(), 0x2001);
    ASSERT_EQ(mCamera.commands.size(), 1u);
    // 0x1006 isn't among this camera's listed operations; it passes as one of the bootstrap
    // operations.
    EXPECT_EQ(mCamera.commands[0].code, 0x1006);
    EXPECT_EQ(mCamera.commands[0].params, std::vector<uint32_t>({0xFFFFFFFFu}));
}

// Ids count up from 0 by one for each transaction, and the camera has to answer with the same id.
TEST_F(GenericSession, TransactionIdsFollowTheLayersCounter) {
    mCamera.responder = [this](const Command &c) { mCamera.Respond(0x2001, c.transactionId); };
    for (int i = 0; i < 3; ++i) EXPECT_EQ(PtpGenericInterface_OpenSession(), 0x2001);
    ASSERT_EQ(mCamera.commands.size(), 3u);
    EXPECT_EQ(mCamera.commands[0].transactionId, 0u);
    EXPECT_EQ(mCamera.commands[2].transactionId, 2u);
    // An answer that belongs to another transaction is refused.
    mCamera.responder = [this](const Command &c) { mCamera.Respond(0x2001, c.transactionId + 7); };
    // The fourth transaction has id 3 and is answered with 10. The response code says OK, but the
    // wrong id turns the result into -0x2004.
    EXPECT_EQ(PtpGenericInterface_OpenSession(), -0x2004);
}

TEST(GenericDefaults, EveryTransactionFailsUntilAHostInstallsATransport) {
    // Earlier tests may have left Send installed, and it needs gCamera, which is null by now. This
    // call has to put back the defaults, with which every transaction fails.
    PtpJniInterface_SyncronousInitialize();
    EXPECT_EQ(PtpGenericInterface_OpenSession(), -0xFF09);
    EXPECT_EQ(PtpGenericInterface_GetCameraManufacturer(), 0xFF11);
}

TEST(GenericMemory, AllocatesAndFrees) {
    void *block = nullptr;
    // The address is both returned and written to block. EXPECT_EQ takes its arguments by
    // reference, so block is compared after the call has set it.
    EXPECT_EQ(PtpGenericInterface_AllocateMemory(&block, 64), block);
    ASSERT_NE(block, nullptr);
    // Writes the whole size asked for, so a block that is too small shows up under a sanitizer.
    memset(block, 0xAB, 64);
    PtpGenericInterface_FreePointer(block);
    EXPECT_EQ(PtpGenericInterface_AllocateMemory(nullptr, 8), nullptr);
}

}  // namespace

namespace {

TEST(HostSelfTests, HandOutTheFixedRecords) {
    PtpHostProperty property;
    // The fill makes a byte that the call leaves unwritten visible as 0x5A.
    memset(&property, 0x5A, sizeof property);
    PtpGenericInterface_TestPropertyReturn(&property);
    // The fields are copied out of the raw bytes by offset, code at 0, name at 4 and value at 16,
    // because they needn't be aligned for their types.
    uint8_t raw[38];
    memcpy(raw, &property, sizeof raw);
    uint32_t code, value;
    memcpy(&code, raw, 4);
    memcpy(&value, raw + 16, 4);
    EXPECT_EQ(code, 0xABCDu);
    EXPECT_EQ(value, 1989u);
    const char *name;
    memcpy(&name, raw + 4, sizeof name);
    EXPECT_STREQ(name, "TestProperty");
    // Bytes 20 to 37 lie behind the value and have to be zero, so the host gets no leftovers from
    // its own memory.
    for (size_t i = 20; i < sizeof raw; ++i) EXPECT_EQ(raw[i], 0) << "byte " << i << " is defined";
    EXPECT_EQ(PtpGenericInterface_TestPropertyPointerReturn()->code, 0xABCDu);

    PtpHostEvent event;
    PtpGenericInterface_TestEventReturn(&event);
    // The unary plus makes a temporary copy, so EXPECT_EQ doesn't bind a reference to a field that
    // may be misaligned.
    EXPECT_EQ(+event.property.code, 0xFFFFFFFFu);
    EXPECT_STREQ(event.property.name, "TestStruct");
    // Fetched after the copy above and holding another name, so the last check would fail if both
    // shared one record.
    PtpHostEvent *pointed = PtpGenericInterface_TestEventPointerReturn();
    EXPECT_STREQ(pointed->property.name, "TestPointer");
    EXPECT_STREQ(event.property.name, "TestStruct") << "the copy is the caller's own";
}

TEST(HostSelfTests, PointerTestFillsACountingBlock) {
    // The sizes include both ends of a uint8_t; even size 0 has to return a block that can be
    // freed.
    for (int size : {0, 1, 200, 255}) {
        uint8_t *block = nullptr;
        // A start value that no size can have, so a length that isn't written is noticed, for size
        // 0 too.
        uint32_t got = 999;
        ASSERT_EQ(PtpGenericInterface_PointerTest(static_cast<uint8_t>(size), &block, &got), 1);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(got, static_cast<uint32_t>(size));
        for (int i = 0; i < size; ++i) ASSERT_EQ(block[i], i);
        PtpGenericInterface_FreePointer(block);
    }
    EXPECT_EQ(PtpGenericInterface_PointerTest(4, nullptr, nullptr), 0);
}

}  // namespace
