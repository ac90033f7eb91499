// The emulated camera as a USB host sees it: packets, short packets,
// overflows, stalls, timeouts, unplugging, the host-contract checks, and its
// PTP answers (through the real transport and transaction layer).

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "TransportFixture.h"
#include "support/TestSupport.h"
#include "transport/Ptp.h"

namespace transport_test {
namespace {

using namespace emu::ptp;

// Bit 7 of a USB endpoint address gives the direction: 0x81 is endpoint 1 towards the host, 0x02
// below is endpoint 2 towards the device.
constexpr unsigned char kIn = 0x81;
constexpr unsigned char kOut = 0x02;

// A host on the bus's table directly, with the first device open.
class EmulatedBus : public ::testing::Test {
protected:
    // Nothing is plugged in and the library is not initialised yet. A derived fixture or the test
    // itself plugs a camera before it calls OpenFirst, which needs at least one device in the
    // list.
    void SetUp() override { bus.Install(); }

    // Undoes OpenFirst backwards: the handle first, then the device reference, then the library.
    // The guards let it run after a test that stopped halfway or never opened anything. Misuse the
    // bus recorded during the test, these calls included, becomes a test failure unless the test
    // has set expectViolations.
    void TearDown() override {
        if (handle != nullptr) usb->close(handle);
        if (device != nullptr) usb->unref_device(device);
        if (initialised) usb->exit();
        if (!expectViolations)
            for (const std::string &violation : bus.Violations()) ADD_FAILURE() << "bus misuse: " << violation;
    }

    // Takes its own reference to the first device before the list is freed, because freeing with 1
    // drops the list's references and the pointer would otherwise no longer be held. The flag is
    // set straight after init so that TearDown still balances it when a later assertion ends this
    // method early.
    void OpenFirst() {
        ASSERT_EQ(usb->init(), 0);
        initialised = true;
        UsbDevice **list = nullptr;
        ASSERT_GE(usb->get_device_list(&list), 1);
        device = usb->ref_device(list[0]);
        usb->free_device_list(list, 1);
        ASSERT_EQ(usb->open(device, &handle), 0);
    }

    // One bulk transfer from the device. The buffer is cut to the bytes that really came, also
    // when the transfer fails, so a test can look at what an overflow or a timeout left behind.
    // The count starts at -1 and is clamped to 0 in case the call returns without setting it. A
    // timeout of 0 waits without limit.
    int Read(Bytes *out, int length, unsigned timeout = 1000) {
        out->assign(static_cast<size_t>(length), 0);
        int transferred = -1;
        int result = usb->bulk_transfer(handle, kIn, out->data(), length, &transferred, timeout);
        out->resize(static_cast<size_t>(std::max(transferred, 0)));
        return result;
    }

    // Takes a copy because bulk_transfer wants a writable pointer even for data going out. Only
    // the result code is returned; the number of bytes sent is dropped.
    int WriteOut(Bytes bytes) {
        int transferred = 0;
        return usb->bulk_transfer(handle, kOut, bytes.data(), static_cast<int>(bytes.size()), &transferred, 1000);
    }

    // i * 7 alone would repeat after 256 bytes, so any two packets would look alike. Adding i >> 8
    // shifts each block of 256 by one: bytes 0, 256 and 512 are 0, 1 and 2. A lost or swapped
    // packet therefore changes the content and not just the length.
    static Bytes Pattern(size_t size) {
        Bytes out(size);
        for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
        return out;
    }

    emu::Bus bus;
    const UsbBackend *usb = emu::Bus::Backend();
    bool initialised = false;
    // Set by a test that breaks the host contract on purpose; TearDown then leaves the recorded
    // violations alone.
    bool expectViolations = false;
    UsbDevice *device = nullptr;
    UsbDeviceHandle *handle = nullptr;
};

// Adds one generic camera that is plugged in before the host opens the first device. A fatal
// failure in OpenFirst during SetUp makes GoogleTest skip the test body, so tests can use the
// handle without checking it.
class EmulatedCamera : public EmulatedBus {
protected:
    void SetUp() override {
        EmulatedBus::SetUp();
        camera = std::make_shared<emu::Camera>(*emu::FindProfile("generic"));
        port = bus.PlugCamera(camera);
        OpenFirst();
    }
    // Shared with the bus, so a test can steer the plugged camera (delays, busy answers) and
    // inspect what it received.
    std::shared_ptr<emu::Camera> camera;
    int port = 0;
};

// --- Packets ----------------------------------------------------------------------

struct Transfer {
    size_t deviceSends;         // bytes of one device-side transfer
    std::vector<int> hostReads; // lengths the host asks for, one transfer each
    std::vector<size_t> got;    // bytes each host transfer brings
};

class Packets : public EmulatedCamera, public ::testing::WithParamInterface<Transfer> {};

// Queues the tested transfer and a one-byte one behind it, then reads with the lengths of the
// case. If a read ran on past the end of the first transfer, 0xEE would turn up in the wrong place
// or the last read would find nothing.
TEST_P(Packets, EndAtAShortPacketOrWhenTheBufferIsFull) {
    const Transfer &t = GetParam();
    const Bytes sent = Pattern(t.deviceSends);
    bus.QueueIn(port, sent);
    bus.QueueIn(port, Bytes{0xEE});  // the next transfer: never merged into this one
    Bytes received;
    for (size_t i = 0; i < t.hostReads.size(); ++i) {
        Bytes piece;
        ASSERT_EQ(Read(&piece, t.hostReads[i]), 0) << "read " << i;
        EXPECT_EQ(piece.size(), t.got[i]) << "read " << i;
        received.insert(received.end(), piece.begin(), piece.end());
    }
    // The sizes alone would not show bytes that were repeated or out of order, so the joined
    // pieces are compared with what was queued.
    EXPECT_EQ(received, sent);
    Bytes next;
    ASSERT_EQ(Read(&next, 512), 0);
    EXPECT_EQ(next, Bytes{0xEE});
}

// With 512-byte packets, 1500 bytes travel as 512 + 512 + 476, and the short packet of 476 ends
// the transfer. 1024 bytes fill two packets exactly, so a zero-length packet has to mark the end:
// a 4096-byte read takes it in along the way, while 512-byte reads are full after one packet each
// and the third one brings 0 bytes.
INSTANTIATE_TEST_SUITE_P(
    Sizes, Packets,
    ::testing::Values(Transfer{100, {4096}, {100}},
                      Transfer{1500, {4096}, {1500}},
                      Transfer{1500, {512, 512, 512}, {512, 512, 476}},
                      Transfer{1024, {4096}, {1024}},  // whole packets and the zero-length one end it
                      Transfer{1024, {512, 512, 512}, {512, 512, 0}},
                      Transfer{0, {512}, {0}},
                      Transfer{513, {512, 512}, {512, 1}}));

// 600 bytes are a packet of 512 and one of 88. A 100-byte buffer cannot take the first packet: the
// read fails but still delivers its first 100 bytes, the other 412 are gone, and the next read
// returns the 88.
TEST_F(EmulatedCamera, PacketThatDoesNotFitOverflows) {
    const Bytes sent = Pattern(600);
    bus.QueueIn(port, sent);
    Bytes piece;
    EXPECT_EQ(Read(&piece, 100), USB_ERROR_OVERFLOW);
    EXPECT_EQ(piece, Bytes(sent.begin(), sent.begin() + 100));
    // The rest of that packet is lost; the next packet comes next.
    EXPECT_EQ(Read(&piece, 512), 0);
    EXPECT_EQ(piece, Bytes(sent.begin() + 512, sent.end()));
}

// A halt belongs to one endpoint and does not throw away queued data: after the IN side is cleared
// the 20 bytes still arrive, while the OUT side goes on failing until it is cleared itself.
TEST_F(EmulatedCamera, HaltLastsUntilCleared) {
    bus.QueueIn(port, Pattern(20));
    bus.Stall(port, kIn);
    bus.Stall(port, kOut);
    Bytes piece;
    EXPECT_EQ(Read(&piece, 512), USB_ERROR_PIPE);
    EXPECT_EQ(Read(&piece, 512), USB_ERROR_PIPE);
    EXPECT_EQ(WriteOut(Command(kGetDeviceInfo, 0)), USB_ERROR_PIPE);
    EXPECT_EQ(usb->clear_halt(handle, kIn), 0);
    EXPECT_EQ(Read(&piece, 512), 0);
    EXPECT_EQ(piece.size(), 20u);
    EXPECT_EQ(WriteOut(Command(kGetDeviceInfo, 0)), USB_ERROR_PIPE);
    EXPECT_EQ(usb->clear_halt(handle, kOut), 0);
    EXPECT_EQ(WriteOut(Command(kGetDeviceInfo, 0)), 0);
}

TEST_F(EmulatedCamera, NothingToSendTimesOut) {
    Bytes piece;
    EXPECT_EQ(Read(&piece, 512, 20), USB_ERROR_TIMEOUT);
    EXPECT_TRUE(piece.empty());
}

// The first read gives up after 5 ms, well inside the 200 ms delay, and must not use up the answer
// that is still on its way. The second read waits out the rest and gets it.
TEST_F(EmulatedCamera, DelayedAnswerArrivesAfterItsDelay) {
    camera->DelayAnswers(std::chrono::milliseconds(200));
    ASSERT_EQ(WriteOut(Command(kGetDeviceInfo, 0)), 0);
    Bytes piece;
    EXPECT_EQ(Read(&piece, 512, 5), USB_ERROR_TIMEOUT);
    EXPECT_EQ(Read(&piece, 512, 5000), 0);
    // A PTP container starts with a 4-byte length, followed by the 2-byte type at offset 4; the
    // data container comes before the response.
    EXPECT_EQ(bytes_to_uint16(piece.data() + 4), kData);
}

TEST_F(EmulatedCamera, MalformedContainerFromTheHostStallsTheDevice) {
    // The length field says 4, which is less than the 12 bytes of the header itself. The write
    // still succeeds, since the bytes did reach the device; the refusal shows afterwards as a halt
    // on both endpoints, and no request is logged.
    ASSERT_EQ(WriteOut(Bytes{4, 0, 0, 0, 1, 0, 1, 0x10, 0, 0, 0, 0}), 0);
    EXPECT_TRUE(bus.Stalled(port, kIn));
    EXPECT_TRUE(bus.Stalled(port, kOut));
    EXPECT_TRUE(camera->Requests().empty());
}

// The first transfer carries the length field and one byte more. Although it ends with a short
// packet, the container is not complete until the bytes its length announces are there, so the
// request appears only after the second transfer.
TEST_F(EmulatedCamera, ContainerSplitOverTransfersIsAssembled) {
    Bytes command = Command(kGetDeviceInfo, 9);
    ASSERT_EQ(WriteOut(Bytes(command.begin(), command.begin() + 5)), 0);
    EXPECT_TRUE(camera->Requests().empty());
    ASSERT_EQ(WriteOut(Bytes(command.begin() + 5, command.end())), 0);
    ASSERT_EQ(camera->Requests().size(), 1u);
    EXPECT_EQ(camera->Requests()[0].transactionId, 9u);
}

// --- Plugging and the host's contract ------------------------------------------------

TEST_F(EmulatedCamera, UnpluggedDeviceFailsEverythingAndLeavesTheList) {
    bus.Unplug(port);
    Bytes piece;
    EXPECT_EQ(Read(&piece, 512), USB_ERROR_NO_DEVICE);
    EXPECT_EQ(WriteOut(Command(kGetDeviceInfo, 0)), USB_ERROR_NO_DEVICE);
    EXPECT_EQ(usb->clear_halt(handle, kIn), USB_ERROR_NO_DEVICE);
    EXPECT_EQ(usb->claim_interface(handle, 0), USB_ERROR_NO_DEVICE);
    UsbDevice **list = nullptr;
    EXPECT_EQ(usb->get_device_list(&list), 0);
    // The list is freed even though it holds no device, as the call that made it succeeded.
    usb->free_device_list(list, 1);

    bus.Replug(port);
    ASSERT_EQ(usb->get_device_list(&list), 1);
    // Replugging the same port yields a new device. The fixture still holds its reference to the
    // old one, so the two must be different objects.
    EXPECT_NE(list[0], device);
    UsbDeviceHandle *fresh = nullptr;
    // No extra reference is taken here: the list's own one covers the open, which is why the list
    // is freed only after the handle is closed.
    EXPECT_EQ(usb->open(list[0], &fresh), 0);
    usb->close(fresh);
    usb->free_device_list(list, 1);
    EXPECT_EQ(Read(&piece, 512), USB_ERROR_NO_DEVICE);  // the old handle stays dead
}

// The read starts with no time limit, so only the unplug can end it; if the unplug did not wake
// the waiting transfer, the test would hang. The 50 ms give the main thread time to get into the
// read first.
TEST_F(EmulatedCamera, UnplugWakesAWaitingTransfer) {
    std::thread unplug([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        bus.Unplug(port);
    });
    Bytes piece;
    EXPECT_EQ(Read(&piece, 512, 0), USB_ERROR_NO_DEVICE);  // 0: no time limit
    // The thread uses the fixture through references and a std::thread must not be destroyed while
    // joinable, so it is joined before the test returns. Read reports problems by its result, so
    // this line is reached whatever it returned.
    unplug.join();
}

// Power lost: an answer nobody read and a half-sent container are gone with
// it, whether the cable is pulled or the device comes back at once. (The bus
// keeps every device it ever had, so anything left here would stay.)
class UnplugDropsBuffers : public EmulatedCamera, public ::testing::WithParamInterface<bool> {};

// The parameter chooses between replugging (true) and just unplugging (false); both must leave the
// buffers empty.
TEST_P(UnplugDropsBuffers, AnswersAndHalfContainers) {
    ASSERT_EQ(WriteOut(Command(kGetDeviceInfo, 1)), 0);
    // Nobody reads the answer to the first command, so its data and response stay buffered. That
    // must come to more than the 12 bytes of a bare container header, which is checked below.
    const size_t answer = bus.BufferedBytes();
    Bytes half = Command(kGetDeviceInfo, 2);
    // Eight bytes are less than the 12-byte header, so the camera can only keep them and wait for
    // the rest. They are counted on top of the unread answer.
    half.resize(8);
    ASSERT_EQ(WriteOut(half), 0);
    EXPECT_GT(answer, 12u);
    EXPECT_EQ(bus.BufferedBytes(), answer + 8);
    if (GetParam())
        bus.Replug(port);
    else
        bus.Unplug(port);
    EXPECT_EQ(bus.BufferedBytes(), 0u);
}

INSTANTIATE_TEST_SUITE_P(UnplugOrReplug, UnplugDropsBuffers, ::testing::Bool());

// Built on the bare bus fixture because it needs the library uninitialised at the start. It uses
// local pointers and leaves the fixture's own empty, so TearDown makes no further library calls.
TEST_F(EmulatedBus, HostMisuseIsRecorded) {
    bus.PlugCamera(std::make_shared<emu::Camera>(*emu::FindProfile("generic")));
    UsbDevice **list = nullptr;
    EXPECT_LT(usb->get_device_list(&list), 0);  // before init
    ASSERT_EQ(usb->init(), 0);
    ASSERT_EQ(usb->get_device_list(&list), 1);
    // Freeing the list with 1 drops the only reference to this device. The pointer is kept just to
    // show that opening it is refused and recorded.
    UsbDevice *kept = list[0];
    usb->free_device_list(list, 1);
    UsbDeviceHandle *opened = nullptr;
    EXPECT_NE(usb->open(kept, &opened), 0);  // no reference held any more
    usb->exit();
    // One init allows one exit; this second one is the third recorded violation.
    usb->exit();
    std::vector<std::string> violations = bus.Violations();
    // The count must be exact: the three misuses are recorded in call order and the correct calls
    // between them add nothing.
    ASSERT_EQ(violations.size(), 3u);
    EXPECT_NE(violations[0].find("get_device_list"), std::string::npos);
    EXPECT_NE(violations[1].find("open"), std::string::npos);
    EXPECT_NE(violations[2].find("exit"), std::string::npos);
    // Set last, so if an assertion above ends the test early, TearDown also prints the violations
    // that were recorded.
    expectViolations = true;
}

// --- PTP answers, through the transport -----------------------------------------------

class EmulatedPtp : public TransportTest {
protected:
    // Each test starts with a generic body connected; tests that need another one call Start
    // again.
    void SetUp() override {
        TransportTest::SetUp();
        Start("generic");
    }

    // Connects the host to a new body and can be called repeatedly within a test, which is why it
    // closes the earlier connection first. The camera must be on the bus before Usb_Initialize
    // looks for it, and the PTP layer is then given the transport's write and read functions. Its
    // assertion returns only from here, so callers that must stop on failure wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    void Start(const char *profile) {
        Usb_Close();
        camera = NewCamera(profile);
        port = bus.PlugCamera(camera);
        ASSERT_EQ(Usb_Initialize(), 1);
        Ptp_Initialize(Usb_WritePtpMessage, Usb_ReadPtpMessageEndian);
    }

    // One transaction; data (when any) into *data.
    int Run(uint16_t code, std::vector<uint32_t> params = {}, Bytes *data = nullptr, const Bytes *out = nullptr) {
        // A non-null out picks the data-out form of the command, even if it holds no bytes. A
        // failed send returns its negative id unchanged. Without data the result is the response
        // code as it is, such as kSessionNotOpen; with data, a response other than OK comes back
        // negated, so tests compare with -kInvalidStorageId and the like.
        int id = out ? Ptp_SendDataCommand(code, params.data(), static_cast<uint8_t>(params.size()), out->data(),
                                           static_cast<uint32_t>(out->size()))
                     : Ptp_SendStdCommand(code, params.data(), static_cast<uint8_t>(params.size()));
        if (id < 0) return id;
        if (data == nullptr) return Ptp_WaitForResponse(static_cast<uint32_t>(id));
        Block block;
        uint32_t length = 0;
        int result = Ptp_WaitForData(&block.data, &length, static_cast<uint32_t>(id));
        // Runs on failure too, so whatever the caller's buffer held before is replaced.
        data->assign(block.data, block.data + length);
        return result;
    }

    // Uses session id 1. A failure is recorded but ends only this helper; the calling test goes
    // on.
    void OpenSession() { ASSERT_EQ(Run(kOpenSession, {1}), kOk); }

    // The default parameters ask for objects in all stores (0xFFFFFFFF), of any format (0) and
    // without a parent restriction (0).
    std::vector<uint32_t> Handles(std::vector<uint32_t> params = {0xFFFFFFFF, 0, 0}) {
        Bytes data;
        EXPECT_EQ(Run(kGetObjectHandles, params, &data), kOk);
        Reader reader(data);
        return reader.Array32();
    }
};

// The identity a body must show, written out here and not taken from its profile, so that a change
// to the profile is noticed.
struct ProfileCase {
    const char *name;
    uint16_t vendorId, productId;
    const char *manufacturer, *model;
};

class Profiles : public EmulatedPtp, public ::testing::WithParamInterface<ProfileCase> {};

TEST_P(Profiles, DeviceDescriptorAndDeviceInfoNameTheBody) {
    const ProfileCase &c = GetParam();
    Start(c.name);
    std::string text = UsbDeviceDescription();
    char ids[64];
    // %X prints no leading zeros: 0x04A9 becomes 0x4A9 and product 0x0001 becomes 0x1. The
    // description must contain both lines together, in this form.
    snprintf(ids, sizeof ids, "Vendor ID:0x%X\nProduct ID:0x%X\n", c.vendorId, c.productId);
    EXPECT_NE(text.find(ids), std::string::npos) << text;

    Bytes info;
    ASSERT_EQ(Run(kGetDeviceInfo, {}, &info), kOk);
    // The dataset can only be read front to back, because its strings and arrays vary in length.
    // Fields that are not checked must still be read, or the ones after them would be taken from
    // the wrong place. Nothing may be left after the last string.
    Reader reader(info);
    EXPECT_EQ(reader.U16(), 100);
    reader.U32();
    reader.U16();
    reader.String();
    reader.U16();
    std::vector<uint16_t> operations = reader.Array16();
    EXPECT_EQ(operations, camera->profile().operations);
    EXPECT_EQ(reader.Array16(), camera->profile().events);
    // Compared only at the end, since for some bodies this list is just a part of the properties.
    std::vector<uint16_t> properties = reader.Array16();
    EXPECT_EQ(reader.Array16(), camera->profile().captureFormats);
    EXPECT_EQ(reader.Array16(), camera->profile().imageFormats);
    EXPECT_EQ(reader.String(), c.manufacturer);
    EXPECT_EQ(reader.String(), c.model);
    reader.String();
    reader.String();
    EXPECT_EQ(reader.Left(), 0u);

    // A Nikon DSLR lists its standard (and MTP) properties in DeviceInfo and
    // hands out its vendor codes through GetVendorPropCodes alone; together
    // they are the body's properties.
    std::vector<uint16_t> expected;
    for (const emu::Property &property : camera->profile().properties) expected.push_back(property.code);
    const bool vendorCodesApart = std::count(operations.begin(), operations.end(), 0x90CA) != 0;
    EXPECT_EQ(vendorCodesApart, std::string(c.manufacturer) == "Nikon Corporation");
    if (vendorCodesApart) {
        // This condition and the one for the vendor list below are exact opposites, so no code can
        // pass in both lists.
        for (uint16_t code : properties) EXPECT_TRUE(code < 0xD000 || IsMtpDeviceProperty(code)) << std::hex << code;
        Bytes vendor;
        ASSERT_EQ(Run(kOpenSession, {1}), kOk);
        ASSERT_EQ(Run(0x90CA, {}, &vendor), kOk);
        Reader codes(vendor);
        std::vector<uint16_t> listed = codes.Array16();
        EXPECT_EQ(codes.Left(), 0u);
        for (uint16_t code : listed) EXPECT_TRUE(code >= 0xD000 && !IsMtpDeviceProperty(code)) << std::hex << code;
        // The loop above would pass without checking anything if the list were empty.
        EXPECT_FALSE(listed.empty());
        properties.insert(properties.end(), listed.begin(), listed.end());
    }
    // The joined list has a different order from the profile's, so both are sorted. A code listed
    // twice would still make them differ.
    std::sort(properties.begin(), properties.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(properties, expected);
}

// The case name serves both as profile name and as test name. GoogleTest allows only letters,
// digits and underscores there, so a profile such as "canon-5d2" would need its hyphen replaced.
INSTANTIATE_TEST_SUITE_P(
    Bodies, Profiles,
    ::testing::Values(ProfileCase{"canon", 0x04A9, 0x323A, "Canon Inc.", "Canon EOS 5D Mark III"},
                      ProfileCase{"nikon", 0x04B0, 0x042A, "Nikon Corporation", "D800"},
                      ProfileCase{"generic", 0x1209, 0x0001, "Quorvex", "Emulated PTP Camera"}),
    [](const auto &info) { return std::string(info.param.name); });

// The lists at the front of a DeviceInfo dataset.
struct DeviceInfoLists {
    std::string vendorExtensionDesc;
    std::vector<uint16_t> operations, events, properties;
};

// Reads no further than the property list, so it also works on a dataset that ends there, like the
// D3X recording used below.
DeviceInfoLists ReadDeviceInfoLists(const Bytes &dataset) {
    Reader reader(dataset);
    DeviceInfoLists lists;
    reader.U16();
    reader.U32();
    reader.U16();
    lists.vendorExtensionDesc = reader.String();
    reader.U16();
    lists.operations = reader.Array16();
    lists.events = reader.Array16();
    lists.properties = reader.Array16();
    return lists;
}

// A recorded dataset without its container header.
Bytes RecordedDataset(const char *fixture) {
    const Bytes container = qtest::HexFixture(fixture);
    // A PTP container header takes 12 bytes. A recording no longer than that yields an empty
    // dataset, and the size checks in the tests then report it.
    return container.size() > 12 ? Bytes(container.begin() + 12, container.end()) : Bytes{};
}

// Every EOS body lists in its DeviceInfo the properties a real one does, in
// its order (an EOS Rebel T6's, recorded over USB), and describes each of
// them with GetDevicePropDesc; everything else comes in its event data.
TEST_F(EmulatedPtp, EosBodiesListTheDeviceInfoPropertiesOfARealOne) {
    const std::vector<uint16_t> realProperties =
        ReadDeviceInfoLists(RecordedDataset("canon-eos-rebelt6-deviceinfo.hex")).properties;
    // Makes sure the recording was read properly; two empty lists would otherwise count as equal.
    ASSERT_EQ(realProperties.size(), 5u);
    for (const std::string &name : emu::ProfileNames()) {
        // rfind with position 0 is a prefix test: "canon", "canon-5d2" and "canon-basic" go on,
        // "nikon" is skipped.
        if (name.rfind("canon", 0) != 0) continue;
        SCOPED_TRACE(name);
        ASSERT_NO_FATAL_FAILURE(Start(name.c_str()));
        Bytes info;
        ASSERT_EQ(Run(kGetDeviceInfo, {}, &info), kOk);
        // Not sorted first, because here the order has to match as well.
        EXPECT_EQ(ReadDeviceInfoLists(info).properties, realProperties);
        OpenSession();
        for (uint16_t code : realProperties) {
            Bytes description;
            EXPECT_EQ(Run(kGetDevicePropDesc, {code}, &description), kOk) << std::hex << code;
            // A property description starts with the code (2 bytes), the data type (2) and the
            // get/set flag (1), so anything shorter than 5 bytes is no description.
            EXPECT_GE(description.size(), 5u) << std::hex << code;
        }
    }
}

// The emulated D3X lists in DeviceInfo the properties a real D3X does
// (recorded over USB; the recording is cut after the property list).
TEST_F(EmulatedPtp, TheD3xListsTheDeviceInfoPropertiesOfARealOne) {
    const Bytes recorded = RecordedDataset("nikon-d3x-deviceinfo-PARTIAL.hex");
    // The sizes pin down the recording itself, so a damaged fixture is told apart from a wrong
    // emulation.
    ASSERT_EQ(recorded.size(), 228u);
    DeviceInfoLists real = ReadDeviceInfoLists(recorded);
    EXPECT_EQ(real.vendorExtensionDesc, "microsoft.com: 1.0");
    EXPECT_EQ(real.operations.size(), 46u);
    EXPECT_EQ(real.events.size(), 15u);
    ASSERT_EQ(real.properties.size(), 21u);

    ASSERT_NO_FATAL_FAILURE(Start("nikon-d3x"));
    Bytes info;
    ASSERT_EQ(Run(kGetDeviceInfo, {}, &info), kOk);
    DeviceInfoLists emulated = ReadDeviceInfoLists(info);
    EXPECT_EQ(emulated.vendorExtensionDesc, real.vendorExtensionDesc);
    // Unlike the EOS test, this one compares which properties are listed and not their order.
    std::sort(emulated.properties.begin(), emulated.properties.end());
    std::sort(real.properties.begin(), real.properties.end());
    EXPECT_EQ(emulated.properties, real.properties);
}

// Every body lists GetPartialObject (0x101B), as real ones do, and answers it
// with the object's bytes from the offset, never past its end.
TEST_F(EmulatedPtp, EveryBodyAnswersGetPartialObject) {
    for (const std::string &name : emu::ProfileNames()) {
        SCOPED_TRACE(name);
        ASSERT_NO_FATAL_FAILURE(Start(name.c_str()));
        const std::vector<uint16_t> &operations = camera->profile().operations;
        ASSERT_EQ(std::count(operations.begin(), operations.end(), 0x101B), 1);
        OpenSession();
        const uint32_t handle = camera->AddGeneratedObject("IMG_0001.JPG", 5000);
        const Bytes whole = camera->ObjectContent(handle);
        // The object has 5000 bytes. From 4990 only 10 are left, so a request for 100 gets 10.
        // Offset 5000 is exactly the end and still a valid request, answered with no data; 5001 is
        // the first offset refused, as checked after the loop.
        struct Case {
            uint32_t offset, count;
            size_t expected;
        } cases[] = {{0, 16, 16}, {100, 1000, 1000}, {4990, 100, 10}, {5000, 10, 0}};
        for (const Case &c : cases) {
            Bytes part;
            ASSERT_EQ(Run(0x101B, {handle, c.offset, c.count}, &part), kOk) << c.offset;
            // Stops the test on a wrong size, because a part that is too long would make
            // std::equal read past the end of the whole object.
            ASSERT_EQ(part.size(), c.expected) << c.offset;
            EXPECT_TRUE(std::equal(part.begin(), part.end(), whole.begin() + c.offset)) << c.offset;
        }
        Bytes none;
        EXPECT_EQ(Run(0x101B, {handle, 5001, 10}, &none), -0x201D) << "a data wait gets the response negated";
        // 0x2009 is the response for an invalid object handle: no object has this number.
        EXPECT_EQ(Run(0x101B, {handle + 100, 0, 10}, &none), -0x2009);
    }
}

// The first event data of an EOS session as a real body sends it: an
// allowed-values record for every property, read-only ones with form 1 or
// 7 and no entries, some with no value record at all, signed 16-bit lists
// sign-extended, image formats as structures; and 0x9108 lists the same
// property codes.
TEST_F(EmulatedPtp, EosFirstEventDataHasEveryListAsRealBodiesSendThem) {
    for (const char *name : {"canon", "canon-5d2", "canon-650d", "canon-450d"}) {
        SCOPED_TRACE(name);
        ASSERT_NO_FATAL_FAILURE(Start(name));
        OpenSession();
        // The event data asked for with 0x9116 is read after this request, in the same session.
        ASSERT_EQ(Run(0x9115, {1}), kOk);
        Bytes data;
        ASSERT_EQ(Run(0x9116, {}, &data), kOk);
        std::map<uint32_t, Bytes> lists;  // code -> the list record's payload after the code
        std::set<uint32_t> values;
        size_t at = 0;
        bool ended = false;
        while (at + 8 <= data.size()) {
            // A record is a 4-byte size that counts the whole record, a 4-byte type and the
            // payload. The two checks below keep the walk sound: at least 8 means it moves
            // forward, and staying inside the data keeps the slices taken from it in range. A
            // record of type 0 ends the sequence.
            const uint32_t size = bytes_to_uint32(data.data() + at), type = bytes_to_uint32(data.data() + at + 4);
            ASSERT_GE(size, 8u);
            ASSERT_LE(at + size, data.size());
            if (type == 0) {
                ended = true;
                break;
            }
            // 0xC189 carries a property's value and 0xC18A its list of allowed values; in both the
            // property code sits at offset 8. What follows a list's code, from offset 12, is kept
            // for the checks below.
            if ((type == 0xC18A || type == 0xC189) && size >= 12) {
                const uint32_t code = bytes_to_uint32(data.data() + at + 8);
                if (type == 0xC189) values.insert(code);
                else lists[code].assign(data.begin() + at + 12, data.begin() + at + size);
            }
            at += size;
        }
        // Without this, data cut off between two records would pass as complete.
        ASSERT_TRUE(ended);
        const std::vector<emu::Property> &properties = camera->profile().eosProperties;
        // Together with the lookup of every property below, equal sizes mean that the event data
        // has a list for each property of the profile and for no other code.
        EXPECT_EQ(lists.size(), properties.size());
        for (const emu::Property &property : properties) {
            SCOPED_TRACE(property.code);
            ASSERT_EQ(lists.count(property.code), 1u);
            const Bytes &list = lists[property.code];
            ASSERT_GE(list.size(), 8u);
            // The payload after the code starts with the form and the number of entries, 4 bytes
            // each; the entries begin at offset 8.
            const uint32_t form = bytes_to_uint32(list.data()), count = bytes_to_uint32(list.data() + 4);
            // A property marked eosListOnly must have no value record at all; the others must have
            // one.
            EXPECT_EQ(values.count(property.code), property.eosListOnly ? 0u : 1u);
            // Read-only: 1 or 7 and no entries (a structured list aside);
            // a list: 3 (a host-set switch may come with 7, as on real bodies).
            if (!property.writable) EXPECT_TRUE(form == 1 || form == 7 || !property.eosStructureList.empty()) << form;
            else EXPECT_TRUE(form == 3 || (form == 7 && property.values.empty())) << form;
            // A property with structured entries is counted by its structures, any other by its
            // plain values. Both are empty for a read-only property without choices, which gives
            // the count of 0.
            EXPECT_EQ(count, property.eosStructureList.empty() ? property.values.size()
                                                               : property.eosStructureList.size());
        }
        // White balance shift A: -9 first, sign-extended.
        ASSERT_GE(lists[0xD10B].size(), 12u);
        // Entries are 32 bits wide even for a 16-bit property. Sign-extended, -9 is 0xFFFFFFF7;
        // filled up with zeros it would wrongly read 0x0000FFF7.
        EXPECT_EQ(bytes_to_uint32(lists[0xD10B].data() + 8), 0xFFFFFFF7u);
        // The owner's name comes as a list alone.
        EXPECT_EQ(values.count(0xD115), 0u);
        Bytes info;
        ASSERT_EQ(Run(0x9108, {}, &info), kOk);
        ASSERT_GE(info.size(), 12u);
        EXPECT_EQ(bytes_to_uint32(info.data()), info.size());
        // The dataset holds its total size, the number of events, the event codes and then the
        // number of properties. With 3 events that last number is at 8 + 4 * 3 = 20 and needs 24
        // bytes, which is what the size check below works out to.
        const uint32_t events = bytes_to_uint32(info.data() + 4);
        ASSERT_GE(info.size(), 12u + 4u * events);
        EXPECT_EQ(bytes_to_uint32(info.data() + 8 + 4 * events), properties.size());
    }
    // The 2012 bodies: 35 image formats, each a structure (a 1,104-byte
    // record), and eleven properties without a value record (a real 5D
    // Mark III has a twelfth, 0xD19D, whose meaning is not known here).
    ASSERT_NO_FATAL_FAILURE(Start("canon"));
    OpenSession();
    ASSERT_EQ(Run(0x9115, {1}), kOk);
    Bytes data;
    ASSERT_EQ(Run(0x9116, {}, &data), kOk);
    size_t listOnly = 0, imageFormatRecord = 0;
    for (size_t at = 0; at + 8 <= data.size();) {
        const uint32_t size = bytes_to_uint32(data.data() + at), type = bytes_to_uint32(data.data() + at + 4);
        // The shape of this body's event data was asserted in the loop above, so this walk just
        // stops at the end record. The size check also keeps a size of 0 from looping forever.
        if (size < 8 || type == 0) break;
        if (type == 0xC18A && bytes_to_uint32(data.data() + at + 8) == 0xD120) imageFormatRecord = size;
        at += size;
    }
    for (const emu::Property &property : camera->profile().eosProperties) listOnly += property.eosListOnly ? 1 : 0;
    // Of the 1,104 bytes, 20 go to size, type, code, form and entry count, which leaves 1,084 for
    // the structures.
    EXPECT_EQ(imageFormatRecord, 1104u);
    EXPECT_EQ(listOnly, 11u);
}

// The list must match in full and in order, so a new profile has to be added here. Tests that loop
// over ProfileNames pick it up without a change.
TEST(EmulatorProfiles, KnownNamesOnly) {
    EXPECT_EQ(emu::ProfileNames(),
              (std::vector<std::string>{"canon", "canon-5d2", "canon-650d", "canon-450d", "canon-basic", "nikon",
                                        "nikon-d7100", "nikon-d700", "nikon-d3x", "nikon-d200", "nikon-d600", "nikon-d4",
                                        "nikon-d5000", "nikon-d90", "generic"}));
    const emu::Profile *basic = emu::FindProfile("canon-basic");
    ASSERT_NE(basic, nullptr);
    EXPECT_EQ(basic->manufacturer, "Canon Inc.");
    for (uint16_t code : basic->operations) EXPECT_NE(code, 0x911D) << "canon-basic lists the EOS keep-alive";
    // An unknown name gives a null pointer, which a caller has to check before using the result.
    EXPECT_EQ(emu::FindProfile("none"), nullptr);
}

// The order of the steps matters: the first two requests need the session to be closed. Id 0 is
// refused and opens nothing, so 7 can still be opened; after that a second open fails even with
// another id, and session 7 stays until it is closed.
TEST_F(EmulatedPtp, SessionRules) {
    EXPECT_EQ(Run(kGetNumObjects, {0xFFFFFFFF, 0, 0}), kSessionNotOpen);
    EXPECT_EQ(Run(kCloseSession), kSessionNotOpen);
    EXPECT_EQ(Run(kOpenSession, {0}), kInvalidParameter);
    EXPECT_EQ(Run(kOpenSession, {7}), kOk);
    EXPECT_TRUE(camera->SessionOpen());
    EXPECT_EQ(camera->SessionId(), 7u);
    EXPECT_EQ(Run(kOpenSession, {8}), kSessionAlreadyOpen);
    EXPECT_EQ(Run(kCloseSession), kOk);
    EXPECT_FALSE(camera->SessionOpen());
}

TEST_F(EmulatedPtp, UnknownOperationIsNotSupported) {
    // Sent without a session, yet answered as not supported and not as "session not open": an
    // unknown operation is recognised before the session is looked at.
    EXPECT_EQ(Run(0x9999), kOperationNotSupported);
    OpenSession();
    EXPECT_EQ(Run(0x1019), kOperationNotSupported);  // MoveObject: standard, not offered
}

TEST_F(EmulatedPtp, ReplugEndsTheSession) {
    OpenSession();
    // Nothing is sent afterwards, because the host's handle belongs to the device as it was
    // before. Only the camera's own state is checked.
    bus.Replug(port);
    EXPECT_FALSE(camera->SessionOpen());
}

TEST_F(EmulatedPtp, StorageAndObjectListing) {
    OpenSession();
    uint32_t jpeg = camera->AddGeneratedObject("IMG_0001.JPG", 1000);
    uint32_t text = camera->AddObject("notes.txt", Bytes{'h', 'i'});

    Bytes data;
    ASSERT_EQ(Run(kGetStorageIDs, {}, &data), kOk);
    EXPECT_EQ(Reader(data).Array32(), std::vector<uint32_t>{kStorageId});
    ASSERT_EQ(Run(kGetStorageInfo, {kStorageId}, &data), kOk);
    Reader storage(data);
    storage.U16();
    storage.U16();
    storage.U16();
    uint64_t capacity = storage.U64();
    // Skips three 16-bit fields and the capacity to reach the free space. The two objects take
    // 1000 + 2 bytes, hence the 1002.
    EXPECT_EQ(storage.U64(), capacity - 1002);
    EXPECT_EQ(Run(kGetStorageInfo, {0x00020001}, &data), -kInvalidStorageId);

    EXPECT_EQ(Handles(), (std::vector<uint32_t>{jpeg, text}));
    // The format filter leaves only the text file.
    EXPECT_EQ(Handles({kStorageId, kFormatText, 0}), std::vector<uint32_t>{text});
    EXPECT_EQ(Run(kGetObjectHandles, {0x00020001, 0, 0}, &data), -kInvalidStorageId);
    // The JPEG exists but cannot contain other objects, so naming it as the parent is refused.
    EXPECT_EQ(Run(kGetObjectHandles, {0xFFFFFFFF, 0, jpeg}, &data), -kInvalidParentObject);

    // GetNumObjects answers in the response's first parameter.
    int id = Ptp_SendStdCommand(kGetNumObjects, std::vector<uint32_t>{0xFFFFFFFF, 0, 0}.data(), 3);
    ASSERT_GE(id, 0);
    Block response;
    ASSERT_EQ(Usb_ReadPtpMessage(&response.data), 16);
    EXPECT_EQ(bytes_to_uint32(response.data + 12), 2u);
}

TEST_F(EmulatedPtp, ObjectInfoObjectAndThumbnail) {
    OpenSession();
    uint32_t jpeg = camera->AddGeneratedObject("IMG_0001.JPG", 4321);
    uint32_t text = camera->AddObject("notes.txt", Bytes{'h', 'i'});

    Bytes info;
    ASSERT_EQ(Run(kGetObjectInfo, {jpeg}, &info), kOk);
    Reader reader(info);
    EXPECT_EQ(reader.U32(), kStorageId);
    EXPECT_EQ(reader.U16(), kFormatExifJpeg);
    EXPECT_EQ(reader.U16(), 0);
    EXPECT_EQ(reader.U32(), 4321u);
    EXPECT_EQ(reader.U16(), kFormatExifJpeg);
    // Kept to check that GetThumb later delivers exactly the size announced here.
    uint32_t thumbSize = reader.U32();
    for (int i = 0; i < 6; ++i) reader.U32();  // thumbnail and image dimensions, depth, parent
    // The association type, the association description and the sequence number have to be read
    // past to reach the file name.
    reader.U16();
    reader.U32();
    reader.U32();
    EXPECT_EQ(reader.String(), "IMG_0001.JPG");

    Bytes content;
    ASSERT_EQ(Run(kGetObject, {jpeg}, &content), kOk);
    EXPECT_EQ(content, camera->ObjectContent(jpeg));
    // A JPEG file begins with the bytes FF D8 and ends with FF D9, so generated content is framed
    // like a real image.
    EXPECT_EQ(content.front(), 0xFF);
    EXPECT_EQ(content.back(), 0xD9);
    Bytes thumbnail;
    ASSERT_EQ(Run(kGetThumb, {jpeg}, &thumbnail), kOk);
    EXPECT_EQ(thumbnail.size(), thumbSize);
    // The text file is a valid object without a thumbnail, which gets a different answer from a
    // handle that does not exist.
    EXPECT_EQ(Run(kGetThumb, {text}, &thumbnail), -kNoThumbnailPresent);
    EXPECT_EQ(Run(kGetObjectInfo, {999}, &info), -kInvalidObjectHandle);
}

TEST_F(EmulatedPtp, DeletingObjects) {
    OpenSession();
    uint32_t a = camera->AddGeneratedObject("a.jpg", 10);
    uint32_t b = camera->AddGeneratedObject("b.jpg", 10);
    uint32_t c = camera->AddGeneratedObject("c.jpg", 10);
    camera->SetWriteProtected(b, true);
    EXPECT_EQ(Run(kDeleteObject, {b}), kObjectWriteProtected);
    EXPECT_EQ(Run(kDeleteObject, {a}), kOk);
    EXPECT_EQ(Run(kDeleteObject, {a}), kInvalidObjectHandle);
    // 0xFFFFFFFF asks to delete everything. Only b and c are left: c goes, the write-protected b
    // stays, and so the answer is a partial deletion instead of OK.
    EXPECT_EQ(Run(kDeleteObject, {0xFFFFFFFF}), kPartialDeletion);
    EXPECT_EQ(camera->ObjectHandles(), std::vector<uint32_t>{b});
    std::vector<emu::Event> events = camera->TakeEvents();
    // One event for a and one for c. Neither the refused deletions nor the three objects the test
    // added itself have raised any.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].code, kObjectRemoved);
    EXPECT_EQ(events[1].params, std::vector<uint32_t>{c});
}

TEST_F(EmulatedPtp, CaptureAddsAnObject) {
    OpenSession();
    EXPECT_EQ(Run(kInitiateCapture, {0, 0}), kOk);
    std::vector<uint32_t> handles = Handles();
    ASSERT_EQ(handles.size(), 1u);
    EXPECT_EQ(camera->ObjectContent(handles[0]).size(), camera->profile().captureSize);
    std::vector<emu::Event> events = camera->TakeEvents();
    // The new object is announced first, with its handle, and the end of the capture after it.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].code, kObjectAdded);
    EXPECT_EQ(events[0].params, handles);
    EXPECT_EQ(events[1].code, kCaptureComplete);
    EXPECT_EQ(Run(kInitiateCapture, {0, kFormatTiff}), kInvalidObjectFormatCode);
}

// A body checks the card before it exposes: on a full card the capture is
// answered Store Full and adds nothing; once there is room again it shoots.
struct FullCardCase {
    const char *profile;
    // The request that releases the shutter on this body, with its parameters; it differs between
    // makers.
    uint16_t operation;
    std::vector<uint32_t> params;
};

class FullCard : public EmulatedPtp, public ::testing::WithParamInterface<FullCardCase> {};

TEST_P(FullCard, AnswersStoreFullUntilThereIsRoom) {
    Start(GetParam().profile);
    OpenSession();
    const emu::Profile &profile = camera->profile();
    // Leaves exactly one byte too little for a shot: with a capacity of 1000 and a capture size of
    // 100 the filler takes 901 and 99 stay free. This relies on a card that is empty at the start,
    // which the free-space check below confirms.
    const uint32_t filler =
        camera->AddGeneratedObject("FILLER.DAT", profile.storageCapacity - profile.captureSize + 1);
    const size_t before = Handles().size();
    Bytes info;
    ASSERT_EQ(Run(kGetStorageInfo, {kStorageId}, &info), kOk);
    ASSERT_GE(info.size(), 22u);
    // Free space is a 64-bit number at offset 14, after three 16-bit fields and the 8-byte
    // capacity. It is put together from its two 32-bit halves, the lower one first.
    EXPECT_EQ(bytes_to_uint32(info.data() + 14) | (uint64_t{bytes_to_uint32(info.data() + 18)} << 32),
              profile.captureSize - 1);  // free space

    EXPECT_EQ(Run(GetParam().operation, GetParam().params), kStoreFull);
    EXPECT_EQ(Handles().size(), before);

    // The filler goes and one shot comes, so the count returns to what it was before. The wait
    // below allows for a shot that is written only after its answer.
    ASSERT_EQ(Run(kDeleteObject, {filler, 0}), kOk);
    EXPECT_EQ(Run(GetParam().operation, GetParam().params), kOk);
    // The filler gone, the new shot there (a Nikon body's once written).
    EXPECT_TRUE(qtest::WaitUntil([&] { return Handles().size() == before; }, std::chrono::seconds(3))) << Handles().size();
}

INSTANTIATE_TEST_SUITE_P(Bodies, FullCard,
                         ::testing::Values(FullCardCase{"generic", kInitiateCapture, {0, 0}},
                                           FullCardCase{"nikon", 0x9207, {0xFFFFFFFF, 0}},
                                           FullCardCase{"canon", kEosRemoteRelease, {}}),
                         [](const auto &info) { return std::string(info.param.profile); });

// A body that runs for days (in the simulator, under the soak) keeps only
// its latest requests and events: more than the log holds leaves the newest
// ones, in order, and memory stays put.
TEST_F(EmulatedPtp, RequestAndEventLogsKeepTheLatestEntries) {
    // More than the upper bound of 4096 checked below, so both logs must have dropped entries. The
    // checks leave open how many are kept between 2048 and 4096.
    constexpr uint32_t kMany = 5000;
    const uint64_t before = camera->TransactionCount();
    for (uint32_t i = 0; i < kMany; ++i) {
        // Refused requests are counted and logged too, so no session is needed to fill the log.
        ASSERT_EQ(Run(kGetNumObjects, {0xFFFFFFFF, 0, 0}), kSessionNotOpen);
        camera->RaiseEvent(emu::Event{kDevicePropChanged, {i}});
    }
    EXPECT_EQ(camera->TransactionCount(), before + kMany);
    const std::vector<emu::Request> requests = camera->Requests();
    ASSERT_GE(requests.size(), 2048u);
    ASSERT_LE(requests.size(), 4096u);
    // Strictly rising transaction ids show that the remaining requests are still in order and that
    // none is there twice.
    for (size_t i = 1; i < requests.size(); ++i) EXPECT_GT(requests[i].transactionId, requests[i - 1].transactionId);
    EXPECT_EQ(requests.back().code, kGetNumObjects);
    const std::vector<emu::Event> events = camera->TakeEvents();
    ASSERT_GE(events.size(), 2048u);
    ASSERT_LE(events.size(), 4096u);
    // Each event carries its own number, so the newest ones can be told exactly: if 3000 were
    // kept, the first would hold 5000 - 3000 = 2000 and the last 4999.
    for (size_t i = 0; i < events.size(); ++i)
        ASSERT_EQ(events[i].params, std::vector<uint32_t>{static_cast<uint32_t>(kMany - events.size() + i)});
}

TEST_F(EmulatedPtp, DevicePropertyDescriptionAndValue) {
    OpenSession();
    Bytes desc;
    ASSERT_EQ(Run(kGetDevicePropDesc, {kFNumber}, &desc), kOk);
    // The description is the code, the data type, the get/set flag, the default, the current
    // value, the form and then what the form needs. An f-number is given in hundredths, so 560 is
    // f/5.6.
    Reader reader(desc);
    EXPECT_EQ(reader.U16(), kFNumber);
    EXPECT_EQ(reader.U16(), kUint16);
    EXPECT_EQ(reader.U8(), 1);
    EXPECT_EQ(reader.U16(), 560);  // factory default
    EXPECT_EQ(reader.U16(), 560);  // current
    EXPECT_EQ(reader.U8(), 2);     // enumeration
    uint16_t count = reader.U16();
    EXPECT_EQ(count, 8);
    // Eight values of 16 bits are read without comparing them, so that the check below proves the
    // list has the length it announces.
    for (uint16_t i = 0; i < count; ++i) reader.U16();
    EXPECT_EQ(reader.Left(), 0u);

    ASSERT_EQ(Run(kGetDevicePropDesc, {kBatteryLevel}, &desc), kOk);
    Reader battery(desc);
    battery.U16();
    EXPECT_EQ(battery.U16(), kUint8);
    // 0 marks a read-only property and 1, as for the f-number above, one that can be set.
    EXPECT_EQ(battery.U8(), 0);
    battery.U8();
    EXPECT_EQ(battery.U8(), 80);
    EXPECT_EQ(battery.U8(), 1);  // range 0..100 step 1
    EXPECT_EQ(battery.U8(), 0);
    EXPECT_EQ(battery.U8(), 100);
    EXPECT_EQ(battery.U8(), 1);

    Bytes value;
    ASSERT_EQ(Run(kGetDevicePropValue, {kExposureIndex}, &value), kOk);
    EXPECT_EQ(value, (Bytes{0x90, 0x01}));  // 400
    EXPECT_EQ(Run(kGetDevicePropValue, {0x5999}, &value), -kDevicePropNotSupported);
}

struct SetCase {
    const char *name;
    uint16_t code;
    Bytes value;
    // Compared as a plain positive response code, because Run is called without a buffer for
    // incoming data.
    int response;
};

class PropertyChanges : public EmulatedPtp, public ::testing::WithParamInterface<SetCase> {};

TEST_P(PropertyChanges, AreCheckedAgainstTheDescription) {
    OpenSession();
    const SetCase &c = GetParam();
    // Remembered so that a refused change can be shown to have left the value alone. For the
    // unknown property the comparison is between two lookups of the same missing code.
    std::optional<emu::PropertyValue> before = camera->CurrentValue(c.code);
    EXPECT_EQ(Run(kSetDevicePropValue, {c.code}, nullptr, &c.value), c.response);
    if (c.response != kOk) {
        EXPECT_EQ(camera->CurrentValue(c.code), before);
    }
}

// Numbers are little-endian: 0x20, 0x03 is 0x0320 = 800, which is listed, while 801 is not. A PTP
// string starts with its length in characters, closing zero included, then 2 bytes for each: "AB"
// is 3 and six more bytes. A count of 2 leaves no room for the zero, and a count of 9 would need
// 18 bytes where only 2 follow.
INSTANTIATE_TEST_SUITE_P(
    Values, PropertyChanges,
    ::testing::Values(SetCase{"AllowedValue", kFNumber, {0x20, 0x03}, kOk},  // 800
                      SetCase{"ValueNotListed", kFNumber, {0x21, 0x03}, kInvalidDevicePropValue},
                      SetCase{"WrongSize", kFNumber, {0x20, 0x03, 0x00}, kInvalidDevicePropFormat},
                      SetCase{"ReadOnly", kBatteryLevel, {50}, kAccessDenied},
                      SetCase{"UnknownProperty", 0x5999, {1}, kDevicePropNotSupported},
                      SetCase{"String", kDateTime, {3, 'A', 0, 'B', 0, 0, 0}, kOk},
                      SetCase{"StringWithoutItsZero", kDateTime, {2, 'A', 0, 'B', 0}, kInvalidDevicePropFormat},
                      SetCase{"StringCutShort", kDateTime, {9, 'A', 0}, kInvalidDevicePropFormat}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(EmulatedPtp, StringPropertyReadsBackAsSet) {
    OpenSession();
    Bytes value = {3, 'A', 0, 'B', 0, 0, 0};
    ASSERT_EQ(Run(kSetDevicePropValue, {kDateTime}, nullptr, &value), kOk);
    // The stored text has neither the length byte nor the closing zero; both are put back when the
    // value is read, so the bytes come out as they were sent.
    EXPECT_EQ(camera->CurrentValue(kDateTime)->text, "AB");
    Bytes back;
    ASSERT_EQ(Run(kGetDevicePropValue, {kDateTime}, &back), kOk);
    EXPECT_EQ(back, value);
    std::vector<emu::Event> events = camera->TakeEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].code, kDevicePropChanged);
}

TEST_F(EmulatedPtp, BusyAnswersThenNormalOnes) {
    // Counts down with each operation. The busy ones have no effect: the third OpenSession
    // succeeds and is not told that a session is already open.
    camera->AnswerBusy(2);
    EXPECT_EQ(Run(kOpenSession, {1}), kDeviceBusy);
    EXPECT_EQ(Run(kOpenSession, {1}), kDeviceBusy);
    EXPECT_EQ(Run(kOpenSession, {1}), kOk);
    // A data-out operation still takes its data phase before the busy answer.
    camera->AnswerBusy(1);
    Bytes value = {0x20, 0x03};
    EXPECT_EQ(Run(kSetDevicePropValue, {kFNumber}, nullptr, &value), kDeviceBusy);
    // The busy request is logged with the 2 bytes it brought. Had they been left unread, the next
    // command would be misread, so the request that follows checks that the two sides are still in
    // step.
    EXPECT_EQ(camera->Requests().back().dataLength, std::optional<size_t>(2));
    EXPECT_EQ(Run(kGetDevicePropValue, {kFNumber}, &value), kOk);
}

TEST_F(EmulatedPtp, ObjectsFromADirectory) {
    qtest::TempDir dir;
    qtest::WriteFile(dir.file("b.txt"), "second");
    qtest::WriteFile(dir.file("a.JPG"), std::string("\xFF\xD8 first \xFF\xD9", 11));
    std::filesystem::create_directory(dir.file("sub"));
    // Only the two files count; the subdirectory is passed over. A directory that does not exist
    // gives -1 and not 0.
    EXPECT_EQ(camera->AddObjectsFromDirectory(dir.path()), 2);
    EXPECT_EQ(camera->AddObjectsFromDirectory(dir.file("missing")), -1);
    OpenSession();
    std::vector<uint32_t> handles = Handles();
    ASSERT_EQ(handles.size(), 2u);
    Bytes info;
    // The first handle is a.JPG although b.txt was written first, so the files are added by name.
    // Its capital extension is still recognised as JPEG.
    ASSERT_EQ(Run(kGetObjectInfo, {handles[0]}, &info), kOk);
    Reader reader(info);
    reader.U32();
    EXPECT_EQ(reader.U16(), kFormatExifJpeg);
    Bytes content;
    ASSERT_EQ(Run(kGetObject, {handles[1]}, &content), kOk);
    EXPECT_EQ(std::string(content.begin(), content.end()), "second");
}

}  // namespace
}  // namespace transport_test
