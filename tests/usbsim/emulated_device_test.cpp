// The usbdevfs device model behind quorvex-usb-sim: descriptors, URBs with
// real packet rules, halts, time-outs, unplugging, events and control
// requests, without umockdev in between.

#include <gtest/gtest.h>
#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>

#include <cerrno>
#include <memory>
#include <ostream>
#include <string>

#include "emulator/Bus.h"
#include "emulator/Camera.h"
#include "emulator/Profile.h"
#include "emulator/PtpCodes.h"
#include "transport/ByteOrder.h"
#include "usbsim/EmulatedDevice.h"

namespace {

using namespace emu::ptp;
using usbsim::Bytes;
using usbsim::Clock;
using usbsim::EmulatedDevice;
using usbsim::Urb;

// Builds a PTP command container: a 12-byte header of length, container type, operation code and
// transaction id, low byte first, then four bytes per parameter. The length counts the header too,
// so kOpenSession with one parameter makes 12 + 4 = 16 bytes.
Bytes Command(uint16_t code, uint32_t transactionId, std::vector<uint32_t> params = {}) {
    Bytes out(12 + 4 * params.size());
    uint32_to_bytes(static_cast<uint32_t>(out.size()), out.data());
    uint16_to_bytes(kCommand, out.data() + 4);
    uint16_to_bytes(code, out.data() + 6);
    uint32_to_bytes(transactionId, out.data() + 8);
    for (size_t i = 0; i < params.size(); ++i) uint32_to_bytes(params[i], out.data() + 12 + 4 * i);
    return out;
}

// Lays out the eight-byte USB setup packet, with its 16-bit fields low byte first. For descriptor
// requests the value carries the descriptor type in its high byte and the index in its low byte:
// 0x0302 asks for string 2.
Bytes SetupPacket(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index, uint16_t length) {
    Bytes out(8);
    out[0] = requestType;
    out[1] = request;
    uint16_to_bytes(value, out.data() + 2);
    uint16_to_bytes(index, out.data() + 4);
    uint16_to_bytes(length, out.data() + 6);
    return out;
}

class UsbsimDevice : public ::testing::Test {
protected:
    // The initialisers depend on each other in the order the members are declared: the device
    // takes the camera, and the client number comes from opening the device. Moving the
    // declarations of camera, device and client would break that.
    explicit UsbsimDevice(const emu::Profile &profile = *emu::FindProfile("generic"))
        : camera(std::make_shared<emu::Camera>(profile)),
          device(emu::CameraDeviceSpec(profile), camera, {profile.manufacturer, profile.model, profile.serialNumber}),
          client(device.Open()) {}

    // Submits an OUT URB and returns the result of Submit without reaping. After a 0 the finished
    // URB still has to be reaped, or the next Read would pick it up in place of its own and fail
    // on the key.
    int Send(const Bytes &bytes, uint8_t endpoint = 0x02) {
        Urb urb;
        urb.key = ++mKeys;
        urb.client = client;
        urb.type = USBDEVFS_URB_TYPE_BULK;
        urb.endpoint = endpoint;
        urb.length = bytes.size();
        urb.data = bytes;
        return device.Submit(urb);
    }
    // Submits an IN URB; its key.
    uint64_t Receive(size_t length, uint8_t endpoint = 0x81, uint8_t type = USBDEVFS_URB_TYPE_BULK) {
        Urb urb;
        urb.key = ++mKeys;
        urb.client = client;
        urb.type = type;
        urb.endpoint = endpoint;
        urb.length = length;
        // A refusal is reported here as a failure, so tests that want Submit to refuse an IN URB
        // fill in an Urb themselves instead of calling Receive.
        EXPECT_EQ(device.Submit(urb), 0);
        return urb.key;
    }
    // Runs one control request to its end. The buffer is laid out as usbfs wants it, setup packet
    // first and then room for the data, so a reply starts at offset 8 of the returned data, while
    // actualLength counts the reply without the setup. The key of the reaped URB is not compared,
    // so no other finished URB of this client may be waiting.
    Urb Control(const Bytes &setup, size_t dataLength) {
        Urb urb;
        urb.key = ++mKeys;
        urb.client = client;
        urb.type = USBDEVFS_URB_TYPE_CONTROL;
        urb.length = setup.size() + dataLength;
        urb.data = setup;
        urb.data.insert(urb.data.end(), dataLength, uint8_t{0});
        EXPECT_EQ(device.Submit(urb), 0);
        Urb done;
        EXPECT_EQ(device.Reap(client, &done), 0);
        return done;
    }
    // The next completed URB (the test fails when there is none).
    Urb Reaped() {
        Urb done;
        EXPECT_EQ(device.Reap(client, &done), 0);
        return done;
    }
    // Sends a command and reaps the OUT URB.
    void Run(uint16_t code, uint32_t transactionId, std::vector<uint32_t> params = {}) {
        // The assertions here leave only Run, not the test that called it. Reaping the OUT URB
        // straight away also demands that it finishes ahead of an IN URB that was already in
        // flight and is answered by this command.
        ASSERT_EQ(Send(Command(code, transactionId, std::move(params))), 0);
        Urb out = Reaped();
        ASSERT_EQ(out.status, 0);
        ASSERT_EQ(out.endpoint, 0x02);
    }
    // Reads one IN URB of the given length.
    Urb Read(size_t length) {
        uint64_t key = Receive(length);
        Urb done = Reaped();
        // Fails when another finished URB of this client was queued first, which shows a test that
        // forgot to reap something or a device that completes URBs out of order.
        EXPECT_EQ(done.key, key);
        return done;
    }
    // Uses transaction 1. OpenSession has no data phase, so the first read already brings the
    // response: a bare 12-byte header with the response code at offset 6.
    void OpenSession() {
        Run(kOpenSession, 1, {1});
        Urb response = Read(512);
        ASSERT_EQ(response.actualLength, 12);
        ASSERT_EQ(bytes_to_uint16(response.data.data() + 6), kOk);
    }

    std::shared_ptr<emu::Camera> camera;
    EmulatedDevice device;
    int client;

private:
    uint64_t mKeys = 0x1000;
};

// --- Descriptors -----------------------------------------------------------

TEST(UsbsimDescriptors, ACameraHasOneStillImageInterfaceWithItsEndpoints) {
    const emu::Profile &profile = *emu::FindProfile("canon");
    Bytes bytes = usbsim::DescriptorBytes(emu::CameraDeviceSpec(profile), {"Canon Inc.", "EOS", "1"});
    // Device, configuration and interface descriptors and three endpoints of seven bytes: 18 + 9 +
    // 9 + 21 = 57. Asserted, because the checks below index into the bytes.
    ASSERT_EQ(bytes.size(), 18u + 9 + 9 + 3 * 7);
    EXPECT_EQ(bytes[0], 18);
    EXPECT_EQ(bytes[1], 1);
    EXPECT_EQ(bytes_to_uint16(bytes.data() + 8), profile.vendorId);
    EXPECT_EQ(bytes_to_uint16(bytes.data() + 10), profile.productId);
    EXPECT_EQ(bytes_to_uint16(bytes.data() + 12), profile.bcdDevice);
    EXPECT_EQ(Bytes(bytes.begin() + 14, bytes.begin() + 18), (Bytes{1, 2, 3, 1})) << "strings and one configuration";
    const uint8_t *config = bytes.data() + 18;
    EXPECT_EQ(config[1], 2);
    // The configuration's total covers itself and what follows it, 39 bytes, but not the 18 of the
    // device descriptor before it.
    EXPECT_EQ(bytes_to_uint16(config + 2), 9 + 9 + 3 * 7) << "total length";
    EXPECT_EQ(config[4], 1) << "one interface";
    const uint8_t *interface = config + 9;
    EXPECT_EQ(Bytes(interface, interface + 9), (Bytes{9, 4, 0, 0, 3, 6, 1, 1, 0}));
    // Bytes four and five are the packet size, low byte first: 0x00, 0x02 is 512 for the bulk
    // endpoints, and 8, 0 is 8 for the interrupt endpoint. The transfer lengths expected in the
    // tests further down follow from these sizes.
    const Bytes endpoints[] = {{7, 5, 0x81, 2, 0x00, 0x02, 0}, {7, 5, 0x02, 2, 0x00, 0x02, 0}, {7, 5, 0x83, 3, 8, 0, 9}};
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(Bytes(interface + 9 + 7 * i, interface + 16 + 7 * i), endpoints[i]) << i;
}

TEST(UsbsimDescriptors, ABodyWithoutEventsHasNoInterruptEndpoint) {
    // A copy, so that clearing the events does not touch the profile other tests look up.
    emu::Profile profile = *emu::FindProfile("generic");
    profile.events.clear();
    Bytes config = usbsim::ConfigurationDescriptor(emu::CameraDeviceSpec(profile), 0);
    ASSERT_EQ(config.size(), 9u + 9 + 2 * 7);
    EXPECT_EQ(config[9 + 4], 2) << "two endpoints";
    // Configuration indexes count from 0 and the body has one, so index 1 yields no bytes.
    EXPECT_TRUE(usbsim::ConfigurationDescriptor(emu::CameraDeviceSpec(profile), 1).empty());
}

// --- Bulk transfers --------------------------------------------------------

TEST_F(UsbsimDevice, AnAnswerShorterThanAPacketEndsTheTransferAtItsShortPacket) {
    // GetDeviceInfo works without an open session, which is why several tests use it as the
    // shortest way to get a data container followed by a response.
    Run(kGetDeviceInfo, 7);
    Urb data = Read(4096);
    EXPECT_EQ(data.status, 0);
    ASSERT_GE(data.actualLength, 12);
    EXPECT_EQ(static_cast<uint32_t>(data.actualLength), bytes_to_uint32(data.data.data())) << "one whole container";
    EXPECT_EQ(bytes_to_uint16(data.data.data() + 4), kData);
    EXPECT_EQ(bytes_to_uint32(data.data.data() + 8), 7u);
    Urb response = Read(4096);
    EXPECT_EQ(response.actualLength, 12) << "the response is a transfer of its own";
    EXPECT_EQ(bytes_to_uint16(response.data.data() + 6), kOk);
}

// Reads of a data container that fills whole packets (1012 bytes of object
// make a 1024-byte container), and of one that does not.
struct PacketCase {
    // The data container is 12 bytes longer than this. reads, lengths and statuses run in parallel
    // and need the same number of entries, since the test indexes them together.
    uint64_t objectSize;
    std::vector<size_t> reads;          // URB lengths, in order
    std::vector<int> lengths;           // what each brings
    std::vector<int> statuses;
};

// GoogleTest finds this by argument-dependent lookup and uses it to print the parameter, so it has
// to stay in the namespace of PacketCase.
void PrintTo(const PacketCase &c, std::ostream *out) {
    *out << c.objectSize << "-byte object, " << c.reads.size() << " reads";
}

class UsbsimPackets : public UsbsimDevice, public ::testing::WithParamInterface<PacketCase> {};

TEST_P(UsbsimPackets, FollowUsbPacketRules) {
    const PacketCase &c = GetParam();
    OpenSession();
    uint32_t handle = camera->AddGeneratedObject("a.jpg", c.objectSize);
    Run(kGetObject, 2, {handle});
    Bytes received;
    for (size_t i = 0; i < c.reads.size(); ++i) {
        Urb urb = Read(c.reads[i]);
        EXPECT_EQ(urb.actualLength, c.lengths[i]) << "read " << i;
        EXPECT_EQ(urb.status, c.statuses[i]) << "read " << i;
        // A finished IN URB's data holds just the bytes that arrived, not the whole buffer asked
        // for; otherwise padding would end up between the pieces and the comparison below would
        // fail.
        received.insert(received.end(), urb.data.begin(), urb.data.end());
    }
    Bytes content = camera->ObjectContent(handle);
    // Guards the iterators below: with fewer than 24 bytes the range would end before it begins.
    // The first 12 bytes are the data container's header and the last 12 the response.
    ASSERT_GE(received.size(), 12u + 12);
    Bytes payload(received.begin() + 12, received.end() - 12);
    EXPECT_EQ(payload, content) << "every byte, in order";
}

// A read ends when its buffer is full or a packet shorter than 512 bytes arrives. An object of
// 5000 bytes makes a container of 5012: one full packet fills the first read, then eight packets
// and 404 bytes make 4500. One of 3000 makes 3012: 1024, 1024, then 964, which is 512 and a short
// packet of 452.
INSTANTIATE_TEST_SUITE_P(
    Usb, UsbsimPackets,
    ::testing::Values(
        // The whole container fits: it ends with a zero-length packet.
        PacketCase{1012, {4096, 512}, {1024, 12}, {0, 0}},
        // A buffer of exactly the container: the zero-length packet comes
        // as a read of its own.
        PacketCase{1012, {1024, 512, 512}, {1024, 0, 12}, {0, 0, 0}},
        // First packet, then the rest, as the transport reads.
        PacketCase{5000, {512, 4500, 512}, {512, 4500, 12}, {0, 0, 0}},
        // Larger than the transfer: pieces of whole packets.
        PacketCase{3000, {1024, 1024, 1024, 512}, {1024, 1024, 964, 12}, {0, 0, 0, 0}}));

TEST_F(UsbsimDevice, APacketLargerThanTheRoomLeftOverflows) {
    Run(kGetDeviceInfo, 1);
    // Relies on the generic body's device info container being longer than 100 bytes yet shorter
    // than one 512-byte packet. Only then is the whole remainder lost with that packet, leaving
    // the 12-byte response as the next thing to read.
    Urb urb = Read(100);
    EXPECT_EQ(urb.status, -EOVERFLOW);
    EXPECT_EQ(urb.actualLength, 100) << "what fitted";
    Urb next = Read(512);
    EXPECT_EQ(next.actualLength, 12) << "the rest of the packet is lost";
}

TEST_F(UsbsimDevice, AnInUrbWaitsForDataUntilDiscarded) {
    uint64_t key = Receive(512);
    Urb none;
    EXPECT_EQ(device.Reap(client, &none), -EAGAIN);
    // Discarding does not remove the URB: it completes it with -ENOENT, and it must still be
    // reaped like one that finished normally.
    EXPECT_EQ(device.Discard(client, key), 0);
    Urb discarded = Reaped();
    EXPECT_EQ(discarded.key, key);
    EXPECT_EQ(discarded.status, -ENOENT);
    EXPECT_EQ(device.Discard(client, key), -EINVAL) << "no longer in flight";
    EXPECT_EQ(device.Reap(client, &none), -EAGAIN);
}

TEST_F(UsbsimDevice, AnUrbInFlightGetsTheAnswerWhenItComes) {
    uint64_t key = Receive(512);
    Run(kGetDeviceInfo, 3);
    Urb data = Reaped();
    EXPECT_EQ(data.key, key);
    EXPECT_EQ(bytes_to_uint16(data.data.data() + 4), kData);
}

TEST_F(UsbsimDevice, AHeldBackAnswerComesWhenItsTimeHasCome) {
    camera->DelayAnswers(std::chrono::milliseconds(500));
    // Taken before the command is sent, so the lower bound checked below holds however long the
    // calls in between take.
    Clock::time_point before = Clock::now();
    Run(kGetDeviceInfo, 3);
    Receive(512);
    Urb none;
    EXPECT_EQ(device.Reap(client, &none), -EAGAIN);
    // Progress takes the current time as an argument and returns when the next held-back work is
    // due. Handing that time back in moves the device there at once, so the test never sleeps
    // through the 500 ms. Without a value, nothing more is waiting for its time.
    std::optional<Clock::time_point> at = device.Progress(Clock::now());
    ASSERT_TRUE(at.has_value());
    EXPECT_GE(*at, before + std::chrono::milliseconds(500));
    EXPECT_FALSE(device.Progress(*at).has_value());
    EXPECT_EQ(bytes_to_uint16(Reaped().data.data() + 4), kData);
}

TEST_F(UsbsimDevice, InjectedEmptyReadsAreZeroLengthPackets) {
    // The empty packets come before the answer and use up none of it: two reads end with 0 bytes
    // and status 0, and the third gets the data container from its start.
    device.InjectEmptyReads(2);
    Run(kGetDeviceInfo, 3);
    EXPECT_EQ(Read(512).actualLength, 0);
    Urb second = Read(512);
    EXPECT_EQ(second.actualLength, 0);
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(bytes_to_uint16(Read(512).data.data() + 4), kData);
}

// A halted endpoint fails every URB until the halt is cleared; what the
// camera had to send waits.
class UsbsimHalts : public UsbsimDevice, public ::testing::WithParamInterface<uint8_t> {};

TEST_P(UsbsimHalts, FailEveryUrbUntilCleared) {
    const uint8_t endpoint = GetParam();
    device.Stall(endpoint);
    EXPECT_TRUE(device.Stalled(endpoint));
    // Two rounds, because a halt must outlast the first URB it fails. Submit still accepts the URB
    // with 0; the -EPIPE shows up in the status of the reaped one.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (endpoint == 0x02) {
            ASSERT_EQ(Send(Command(kGetDeviceInfo, 1)), 0);
        } else {
            // The OUT endpoint is not halted in this case, so one command is enough: its answer
            // stays queued behind the halted IN endpoint through both rounds.
            if (attempt == 0) Run(kGetDeviceInfo, 1);
            Receive(512);
        }
        Urb failed = Reaped();
        EXPECT_EQ(failed.status, -EPIPE) << attempt;
        EXPECT_EQ(failed.actualLength, 0);
    }
    if (endpoint == 0x02) {
        EXPECT_TRUE(camera->Requests().empty()) << "nothing reached the camera";
    }
    EXPECT_EQ(device.ClearHalt(client, endpoint), 0);
    EXPECT_FALSE(device.Stalled(endpoint));
    // What was sent to the halted OUT endpoint is gone and has to be sent again. With the IN
    // endpoint halted, the answer is still there and can be read directly.
    if (endpoint == 0x02) Run(kGetDeviceInfo, 1);
    EXPECT_EQ(bytes_to_uint16(Read(512).data.data() + 4), kData);
    EmulatedDevice::Stats stats = device.stats();
    EXPECT_EQ(endpoint == 0x81 ? stats.clearHaltsIn : stats.clearHaltsOut, 1);
}

INSTANTIATE_TEST_SUITE_P(BulkEndpoints, UsbsimHalts, ::testing::Values(uint8_t{0x81}, uint8_t{0x02}),
                         [](const ::testing::TestParamInfo<uint8_t> &info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, and they must differ from each other.
                             return info.param == 0x81 ? std::string("In0x81") : std::string("Out0x02");
                         });

TEST_F(UsbsimDevice, AContainerLengthTheCameraCannotTakeHaltsBothEndpoints) {
    Bytes bad = Command(kGetDeviceInfo, 1);
    // Overwrites the length field with 4, less than the 12-byte header itself. The transfer
    // succeeds on the bus all the same; the objection appears as halts on both bulk endpoints.
    uint32_to_bytes(4, bad.data());
    ASSERT_EQ(Send(bad), 0);
    EXPECT_EQ(Reaped().status, 0) << "the device took the bytes";
    EXPECT_TRUE(device.Stalled(0x81));
    EXPECT_TRUE(device.Stalled(0x02));
}

TEST_F(UsbsimDevice, ContainersSplitAcrossTransfersAreReadByTheirLengths) {
    Bytes command = Command(kOpenSession, 4, {9});
    // Five bytes hold the length field and one byte of the type, not even a whole header. The
    // device has to keep them and join the other 11 before the camera sees one command of 16
    // bytes.
    ASSERT_EQ(Send(Bytes(command.begin(), command.begin() + 5)), 0);
    ASSERT_EQ(Send(Bytes(command.begin() + 5, command.end())), 0);
    EXPECT_EQ(Reaped().actualLength, 5);
    EXPECT_EQ(Reaped().actualLength, 11);
    EXPECT_TRUE(camera->SessionOpen());
    EXPECT_EQ(camera->SessionId(), 9u);
}

TEST_F(UsbsimDevice, UrbsOfOneOpenAreNotReapedByAnother) {
    int other = device.Open();
    Run(kGetDeviceInfo, 1);
    Receive(512);
    Urb none;
    EXPECT_EQ(device.Reap(other, &none), -EAGAIN);
    EXPECT_TRUE(device.HasCompleted(client));
    // The data URB is finished but not reaped here; closing the open drops it.
    device.Close(client);
    EXPECT_FALSE(device.HasCompleted(client));
}

TEST_F(UsbsimDevice, UnpluggingEndsUrbsInFlightAndFailsEverythingAfter) {
    OpenSession();
    uint64_t key = Receive(512);
    device.Unplug();
    // An URB ended by the unplugging can still be reaped. Once that queue is empty, Reap answers
    // -ENODEV where a connected device would answer -EAGAIN.
    Urb ended = Reaped();
    EXPECT_EQ(ended.key, key);
    EXPECT_EQ(ended.status, -ESHUTDOWN);
    Urb none;
    EXPECT_EQ(device.Reap(client, &none), -ENODEV);
    EXPECT_EQ(Send(Command(kGetDeviceInfo, 2)), -ENODEV);
    Urb in;
    in.client = client;
    in.type = USBDEVFS_URB_TYPE_BULK;
    in.endpoint = 0x81;
    in.length = 512;
    EXPECT_EQ(device.Submit(in), -ENODEV);
    EXPECT_EQ(device.ClearHalt(client, 0x81), -ENODEV);
    EXPECT_EQ(device.Claim(client, 0), -ENODEV);
    std::string driver;
    EXPECT_EQ(device.Driver(0, &driver), -ENODEV);
    EXPECT_FALSE(camera->SessionOpen()) << "the camera lost power";
}

TEST_F(UsbsimDevice, UrbsToEndpointsTheDeviceLacksOrOfTheWrongKindAreRefused) {
    Urb urb;
    urb.client = client;
    urb.type = USBDEVFS_URB_TYPE_BULK;
    urb.endpoint = 0x85;
    urb.length = 8;
    EXPECT_EQ(device.Submit(urb), -ENOENT);
    urb.type = USBDEVFS_URB_TYPE_INTERRUPT;
    urb.endpoint = 0x81;  // a bulk endpoint
    EXPECT_EQ(device.Submit(urb), -EINVAL);
    urb.type = USBDEVFS_URB_TYPE_ISO;
    urb.endpoint = 0x81;
    EXPECT_EQ(device.Submit(urb), -EINVAL);
}

// --- Events ----------------------------------------------------------------

// The kernel takes a bulk URB for an interrupt endpoint as an interrupt
// transfer, so libusb_bulk_transfer reads events too.
TEST_F(UsbsimDevice, ABulkUrbOnTheInterruptEndpointReadsEvents) {
    OpenSession();
    // Queued before the capture, so the event finds a waiting URB. Run still reaps the OUT URB
    // first, and the event is the next one to come out.
    uint64_t key = Receive(64, 0x83, USBDEVFS_URB_TYPE_BULK);
    Run(kInitiateCapture, 5, {0, 0});
    Urb added = Reaped();
    ASSERT_EQ(added.key, key);
    ASSERT_EQ(added.actualLength, 16);
    EXPECT_EQ(bytes_to_uint16(added.data.data() + 6), kObjectAdded);
}

TEST_F(UsbsimDevice, ACapturesEventsComeOnTheInterruptEndpointInTheirOwnTransfers) {
    OpenSession();
    uint64_t key = Receive(64, 0x83, USBDEVFS_URB_TYPE_INTERRUPT);
    Run(kInitiateCapture, 5, {0, 0});
    Urb added = Reaped();
    ASSERT_EQ(added.key, key);
    ASSERT_EQ(added.actualLength, 16) << "two whole 8-byte packets, then a zero-length one";
    EXPECT_EQ(bytes_to_uint32(added.data.data()), 16u);
    EXPECT_EQ(bytes_to_uint16(added.data.data() + 4), kEvent);
    EXPECT_EQ(bytes_to_uint16(added.data.data() + 6), kObjectAdded);
    EXPECT_EQ(bytes_to_uint32(added.data.data() + 8), 5u) << "the capture's transaction";
    EXPECT_EQ(bytes_to_uint32(added.data.data() + 12), camera->ObjectHandles().back());
    // The second event is already due, but with no interrupt URB waiting it completes nothing, so
    // this read gets its own URB back.
    EXPECT_EQ(Read(512).actualLength, 12) << "the capture's response";

    Receive(8, 0x83, USBDEVFS_URB_TYPE_INTERRUPT);
    Urb complete = Reaped();
    ASSERT_EQ(complete.actualLength, 8) << "a buffer of one packet";
    // CaptureComplete has no parameter, so it is 12 bytes: one full 8-byte packet, which fills the
    // first buffer, and a short one of 4. The two pieces are joined before the fields are read, as
    // the transaction id at offset 8 lies in the second.
    Receive(8, 0x83, USBDEVFS_URB_TYPE_INTERRUPT);
    Urb rest = Reaped();
    ASSERT_EQ(rest.actualLength, 4);
    Bytes event = complete.data;
    event.insert(event.end(), rest.data.begin(), rest.data.end());
    EXPECT_EQ(bytes_to_uint16(event.data() + 6), kCaptureComplete);
    EXPECT_EQ(bytes_to_uint32(event.data() + 8), 5u);
}

TEST_F(UsbsimDevice, APropertyTheCameraChangesByItselfIsReportedOnTheInterruptEndpoint) {
    OpenSession();
    uint64_t key = Receive(64, 0x83, USBDEVFS_URB_TYPE_INTERRUPT);
    ASSERT_TRUE(camera->Dial(kFNumber, emu::PropertyValue{800, {}}));
    // Dial changes the value inside the camera; this call makes the device fetch the resulting
    // event and complete the waiting URB with it.
    device.CollectEvents();  // without waiting for the host's next operation
    Urb changed = Reaped();
    ASSERT_EQ(changed.key, key);
    ASSERT_EQ(changed.actualLength, 16);
    EXPECT_EQ(bytes_to_uint16(changed.data.data() + 4), kEvent);
    EXPECT_EQ(bytes_to_uint16(changed.data.data() + 6), kDevicePropChanged);
    EXPECT_EQ(bytes_to_uint32(changed.data.data() + 12), kFNumber);
    EXPECT_EQ(camera->CurrentValue(kFNumber)->number, 800);
}

// --- Control requests ------------------------------------------------------

TEST_F(UsbsimDevice, DescriptorsAndStringsCanBeReadOverTheControlEndpoint) {
    Urb device18 = Control(SetupPacket(0x80, 6, 0x0100, 0, 18), 18);
    EXPECT_EQ(device18.status, 0);
    EXPECT_EQ(device18.actualLength, 18);
    Bytes expected = usbsim::DeviceDescriptor(device.layout(), device.strings());
    EXPECT_EQ(Bytes(device18.data.begin() + 8, device18.data.end()), expected) << "after the setup packet";

    // The buffer has room for 64 bytes, but the length in the setup packet, 8, is what limits the
    // reply.
    Urb first8 = Control(SetupPacket(0x80, 6, 0x0100, 0, 8), 64);
    EXPECT_EQ(first8.actualLength, 8) << "no more than asked for";

    Urb config = Control(SetupPacket(0x80, 6, 0x0200, 0, 255), 255);
    EXPECT_EQ(config.actualLength, 9 + 9 + 3 * 7);

    Urb languages = Control(SetupPacket(0x80, 6, 0x0300, 0, 255), 255);
    EXPECT_EQ(Bytes(languages.data.begin() + 8, languages.data.end()), (Bytes{4, 3, 0x09, 0x04}));

    Urb product = Control(SetupPacket(0x80, 6, 0x0302, 0x0409, 255), 255);
    const std::string &model = camera->profile().model;
    // A string descriptor has two bytes of header and then two per character, low byte first. The
    // loop below therefore skips the 8-byte setup and the header, then looks at each second byte.
    ASSERT_EQ(product.actualLength, static_cast<int>(2 + 2 * model.size()));
    for (size_t i = 0; i < model.size(); ++i) EXPECT_EQ(product.data[8 + 2 + 2 * i], model[i]) << i;

    EXPECT_EQ(Control(SetupPacket(0x80, 6, 0x0309, 0x0409, 255), 255).status, -EPIPE) << "no such string";
    EXPECT_EQ(Control(SetupPacket(0xC0, 1, 0, 0, 4), 4).status, -EPIPE) << "no vendor requests";
}

TEST_F(UsbsimDevice, TheStillImageClassReportsItsStatus) {
    Urb status = Control(SetupPacket(0xA1, 0x67, 0, 0, 32), 32);
    EXPECT_EQ(status.status, 0);
    // The reply is its own length, 4, followed by the code 0x2001, low byte first, although the
    // request allowed 32 bytes.
    EXPECT_EQ(Bytes(status.data.begin() + 8, status.data.end()), (Bytes{4, 0, 0x01, 0x20}));
}

TEST_F(UsbsimDevice, ClearingAHaltOverTheControlEndpointCounts) {
    device.Stall(0x81);
    // A standard clear-feature request to an endpoint, with the halt as feature 0 and the endpoint
    // address in the index. It has to act like ClearHalt: lift the halt and count it for that
    // direction.
    EXPECT_EQ(Control(SetupPacket(0x02, 1, 0, 0x81, 0), 0).status, 0);
    EXPECT_FALSE(device.Stalled(0x81));
    EXPECT_EQ(device.stats().clearHaltsIn, 1);
}

// --- Interfaces and kernel drivers -----------------------------------------

TEST_F(UsbsimDevice, AKernelDriverKeepsTheInterfaceUntilDetached) {
    device.BindKernelDriver("usbsim");
    std::string driver;
    ASSERT_EQ(device.Driver(0, &driver), 0);
    EXPECT_EQ(driver, "usbsim");
    EXPECT_EQ(device.Claim(client, 0), -EBUSY);
    EXPECT_EQ(device.Disconnect(0), 0);
    EXPECT_EQ(device.Disconnect(0), -ENODATA) << "nothing left to detach";
    EXPECT_EQ(device.Driver(0, &driver), -ENODATA);
    EXPECT_EQ(device.Claim(client, 0), 0);
    EXPECT_EQ(device.Driver(0, &driver), 0);
    EXPECT_EQ(driver, "usbfs");
    EXPECT_EQ(device.Disconnect(0), -ENODATA) << "usbfs is not detached";
    EXPECT_EQ(device.Claim(client, 1), -ENOENT) << "no interface 1";

    int other = device.Open();
    EXPECT_EQ(device.Claim(other, 0), -EBUSY);
    device.Close(client);
    EXPECT_EQ(device.Claim(other, 0), 0) << "released with the open that held it";
    EmulatedDevice::Stats stats = device.stats();
    // Only calls that succeeded are counted: one detach out of three attempts, and one claim for
    // each of the two opens. The fixture's own open is the first of the two.
    EXPECT_EQ(stats.detaches, 1);
    EXPECT_EQ(stats.claims, 2);
    EXPECT_EQ(stats.opens, 2);
}

TEST_F(UsbsimDevice, DisconnectAndClaimHonoursItsDriverCondition) {
    device.BindKernelDriver("usbsim");
    // The bound driver is usbsim, so a condition asking for "other" fails. It must leave the
    // driver bound, as the next call is refused precisely because usbsim is still there.
    EXPECT_EQ(device.DisconnectClaim(client, 0, USBDEVFS_DISCONNECT_CLAIM_IF_DRIVER, "other"), -EBUSY);
    EXPECT_EQ(device.DisconnectClaim(client, 0, USBDEVFS_DISCONNECT_CLAIM_EXCEPT_DRIVER, "usbsim"), -EBUSY);
    // The exception names a driver that is not bound, so usbsim is detached and the interface
    // claimed in one call, after which usbfs shows as its driver.
    EXPECT_EQ(device.DisconnectClaim(client, 0, USBDEVFS_DISCONNECT_CLAIM_EXCEPT_DRIVER, "usbfs"), 0);
    std::string driver;
    ASSERT_EQ(device.Driver(0, &driver), 0);
    EXPECT_EQ(driver, "usbfs");
}

}  // namespace
