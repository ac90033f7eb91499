// Device access: choosing and opening the camera, raw transfers and their
// retries, the link-open flag and the transport lock, against the emulated
// bus through the real transport code.

#include <net/if.h>

#include <atomic>
#include <thread>

#include "TransportFixture.h"

namespace transport_test {
namespace {

using emu::DeviceSpec;

// Bit 7 of an endpoint address gives the direction: 0x81 is endpoint 1 towards the host, 0x02 is
// endpoint 2 away from it. The stall tests use these on cameras that keep the default numbers; the
// test with other numbers takes them from its own table.
constexpr uint8_t kIn = 0x81;
constexpr uint8_t kOut = 0x02;

class UsbDeviceAccess : public TransportTest {};

// --- Choosing the camera -----------------------------------------------------

enum class Kind { Camera, Hub, Keyboard, MassStorage };

// The devices are plugged in vector order and their ports collected in the same order, so one
// index serves both. In CamerasAroundOthers, opened is 2: the second camera, after a camera and a
// mass-storage device.
struct BusLayout {
    const char *name;
    std::vector<Kind> devices;
    int opened;  // index of the device that must be opened, -1 for none
};

class CameraChoice : public TransportTest, public ::testing::WithParamInterface<BusLayout> {};

TEST_P(CameraChoice, OpensTheLastDeviceWithAStillImageInterface) {
    const BusLayout &layout = GetParam();
    std::vector<int> ports;
    for (Kind kind : layout.devices) {
        switch (kind) {
        case Kind::Camera: ports.push_back(bus.PlugCamera(NewCamera())); break;
        case Kind::Hub: ports.push_back(bus.Plug(emu::HubDeviceSpec())); break;
        case Kind::Keyboard: ports.push_back(bus.Plug(emu::KeyboardDeviceSpec())); break;
        case Kind::MassStorage: ports.push_back(bus.Plug(emu::MassStorageDeviceSpec())); break;
        }
    }
    // Finding no camera must still leave the library balanced: it was initialised once to look at
    // the bus, so it is shut down once.
    if (layout.opened < 0) {
        EXPECT_EQ(Usb_Initialize(), -1);
        EXPECT_EQ(Usb_IsConnected(), 0);
        EXPECT_EQ(bus.OpenAddress(), -1);
        EXPECT_EQ(bus.InitCalls(), 1);
        EXPECT_EQ(bus.ExitCalls(), 1);
        return;
    }
    ASSERT_EQ(Usb_Initialize(), 1);
    EXPECT_EQ(Usb_IsConnected(), 1);
    // A port is the place on the bus, an address what enumeration gave the device there, so the
    // two are compared through bus.Address.
    EXPECT_EQ(bus.OpenAddress(), bus.Address(ports[layout.opened]));
    // The devices passed over are checked too. With two cameras the expected opens are 0 and 1, so
    // an earlier camera may not be opened first and then dropped for the later one.
    for (size_t i = 0; i < ports.size(); ++i)
        EXPECT_EQ(bus.Stats(ports[i]).opens, static_cast<int>(i) == layout.opened ? 1 : 0) << "device " << i;
    EXPECT_EQ(bus.Stats(ports[layout.opened]).claimed, std::set<int>{0});
}

INSTANTIATE_TEST_SUITE_P(
    Buses, CameraChoice,
    ::testing::Values(BusLayout{"OneCamera", {Kind::Camera}, 0},
                      BusLayout{"TwoCamerasTheLaterWins", {Kind::Camera, Kind::Camera}, 1},
                      BusLayout{"CameraBetweenOthers", {Kind::Hub, Kind::Camera, Kind::Keyboard}, 1},
                      BusLayout{"CamerasAroundOthers", {Kind::Camera, Kind::MassStorage, Kind::Camera, Kind::Hub}, 2},
                      BusLayout{"NoCamera", {Kind::Hub, Kind::Keyboard, Kind::MassStorage}, -1},
                      BusLayout{"EmptyBus", {}, -1}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(UsbDeviceAccess, StillImageInterfaceElsewhereStillChosenAndInterfaceZeroClaimed) {
    camera = NewCamera();
    // The 2 puts two other interfaces in front, so the still-image interface gets number 2, as the
    // description shows. The claim does not follow that number: interface 0 is the one claimed.
    port = bus.PlugCamera(camera, 2);
    ASSERT_EQ(Usb_Initialize(), 1);
    EXPECT_EQ(bus.Stats(port).claimed, std::set<int>{0});
    EXPECT_NE(std::string(UsbDeviceDescription()).find("\t\tInterface Number: 2\n\t\t\tInterface Class: 0x6\nSET AS "
                                                       "CAMERA DEVICE\n"),
              std::string::npos);
    // The fixed endpoints reach the camera.
    EXPECT_EQ(Write(Command(emu::ptp::kGetDeviceInfo, 1)), 12);
    ASSERT_EQ(camera->Requests().size(), 1u);
    EXPECT_EQ(camera->Requests()[0].code, emu::ptp::kGetDeviceInfo);
}

// A body that numbers its still-image endpoints otherwise is reached on the
// numbers its descriptors give: commands, answers, halts and events.
TEST_F(UsbDeviceAccess, EndpointsAreTheStillImageInterfacesOwn) {
    // In order: 0x85 for data in, 0x06 for data out, 0x87 for events. None equals a default
    // number, so a transfer still sent to 0x81, 0x02 or 0x83 would not reach this camera.
    const emu::CameraEndpointNumbers numbers{0x85, 0x06, 0x87};
    camera = NewCamera("canon");
    port = bus.Plug(emu::CameraDeviceSpec(camera->profile(), 1, numbers), camera);
    ASSERT_EQ(Usb_Initialize(), 1);

    // The stall makes the clear-halt request use the descriptor's number as well. Clearing 0x02
    // instead would leave 0x06 halted and the retry would fail.
    bus.Stall(port, numbers.out);
    EXPECT_EQ(Write(Command(emu::ptp::kGetDeviceInfo, 1)), 12);
    EXPECT_EQ(bus.Stats(port).clearHaltsOut, 1);
    ASSERT_EQ(camera->Requests().size(), 1u);
    EXPECT_EQ(camera->Requests()[0].code, emu::ptp::kGetDeviceInfo);

    bus.Stall(port, numbers.in);
    std::vector<uint8_t> answer(4096);
    int got = ReadUsbMessage(answer.data(), static_cast<int>(answer.size()));
    // A container header is 12 bytes, so more than 12 means that payload came with it.
    ASSERT_GT(got, 12);
    EXPECT_EQ(bytes_to_uint16(answer.data() + 4), emu::ptp::kData);
    EXPECT_FALSE(bus.Stalled(port, numbers.in));

    camera->RaiseEvent({0x4002, {7}});
    uint8_t event[64];
    // 12 bytes of header plus one 4-byte parameter make 16; the code sits at offset 6 and the
    // parameter at offset 12.
    ASSERT_EQ(Usb_ReadEvent(event, sizeof event, 1000), 16);
    EXPECT_EQ(bytes_to_uint16(event + 6), 0x4002);
    EXPECT_EQ(bytes_to_uint32(event + 12), 7u);
}

// The broken camera is plugged last, where it would win under the last-one-wins rule. Only
// skipping it leaves the earlier camera as the choice.
TEST_F(UsbDeviceAccess, DeviceWhoseDescriptorsCannotBeReadIsPassedOver) {
    DeviceSpec broken = emu::CameraDeviceSpec(*emu::FindProfile("canon"));
    broken.deviceDescriptorFails = true;
    int good = bus.PlugCamera(NewCamera());
    bus.Plug(broken, NewCamera());
    ASSERT_EQ(Usb_Initialize(), 1);
    EXPECT_EQ(bus.OpenAddress(), bus.Address(good));
}

TEST_F(UsbDeviceAccess, UnreadableConfigurationIsSkippedAndTheNextOneRead) {
    DeviceSpec layout = emu::CameraDeviceSpec(*emu::FindProfile("nikon"));
    // Duplicates the only readable layout at the front and marks index 0 unreadable, so the usable
    // copy is at index 1. The text must keep that index and not renumber the configurations that
    // could be read.
    layout.configurations.insert(layout.configurations.begin(), layout.configurations.front());
    layout.unreadableConfigurations = {0};
    camera = NewCamera("nikon");
    port = bus.Plug(layout, camera);
    ASSERT_EQ(Usb_Initialize(), 1);
    std::string text = UsbDeviceDescription();
    EXPECT_EQ(text.find("Configuration 0:"), std::string::npos);
    EXPECT_NE(text.find("Configuration 1:\n\tNum Interfaces: 1\n"), std::string::npos);
}

// Pins the exact text. Values are printed in hex without padding: product 0x0001 becomes 0x1 and a
// packet size of 512 becomes 0x200. The device class is 0 because the class is given by the
// interface, here 6.
TEST_F(UsbDeviceAccess, DescriptionTextOfACamera) {
    OpenCamera();
    EXPECT_STREQ(UsbDeviceDescription(),
                 "Device Class: 0x0\nDevice Protocol:0x0\nVendor ID:0x1209\nProduct ID:0x1\nNum Configuration:0x1\n"
                 "Configuration 0:\n\tNum Interfaces: 1\n"
                 "\t\tNumber of alternate settings: 1\n"
                 "\t\tInterface Number: 0\n\t\t\tInterface Class: 0x6\nSET AS CAMERA DEVICE\n"
                 "\t\t\tNumber of Endpoints: 3\n"
                 "\t\t\tDescriptor Type: 0x5\n\t\t\tEP Address: 0x81\n\t\t\tMax Packet Size: 0x200\n"
                 "\t\t\tDescriptor Type: 0x5\n\t\t\tEP Address: 0x2\n\t\t\tMax Packet Size: 0x200\n"
                 "\t\t\tDescriptor Type: 0x5\n\t\t\tEP Address: 0x83\n\t\t\tMax Packet Size: 0x8\n");
}

TEST_F(UsbDeviceAccess, DescriptionTextStopsGrowingWhenFull) {
    // A camera behind forty vendor interfaces describes itself in far more
    // than 2048 bytes; the text keeps the first 2047 and is still chosen.
    camera = NewCamera();
    port = bus.PlugCamera(camera, 40);
    ASSERT_EQ(Usb_Initialize(), 1);
    std::string text = UsbDeviceDescription();
    // 2047 characters and the terminator fill 2048 bytes.
    EXPECT_EQ(text.size(), 2047u);
    EXPECT_EQ(text.rfind("Device Class: 0x0\nDevice Protocol:0x0\nVendor ID:0x1209\n", 0), 0u);
    // The marker lies beyond the cut, yet Usb_Initialize returned 1, so the choice of the camera
    // cannot depend on what fitted into the text.
    EXPECT_EQ(text.find("SET AS CAMERA DEVICE"), std::string::npos);
}

// --- Opening ------------------------------------------------------------------

TEST_F(UsbDeviceAccess, KernelDriverIsDetachedBeforeTheClaim) {
    DeviceSpec layout = emu::CameraDeviceSpec(*emu::FindProfile("generic"));
    layout.kernelDriverAttached = true;
    port = bus.Plug(layout, NewCamera());
    ASSERT_EQ(Usb_Initialize(), 1);
    EXPECT_EQ(bus.Stats(port).detaches, 1);
    EXPECT_EQ(bus.Stats(port).claimed, std::set<int>{0});
}

// One way for opening to go wrong. An error of 0 lets that step succeed.
struct OpenFault {
    const char *name;
    bool kernelDriver;
    bool detachFails;
    int openError;
    int claimError;
};

class OpenFailure : public TransportTest, public ::testing::WithParamInterface<OpenFault> {};

TEST_P(OpenFailure, LeavesTheLinkClosedAndTheLibraryShutDown) {
    const OpenFault &fault = GetParam();
    DeviceSpec layout = emu::CameraDeviceSpec(*emu::FindProfile("generic"));
    layout.kernelDriverAttached = fault.kernelDriver;
    layout.detachFails = fault.detachFails;
    layout.openError = fault.openError;
    layout.claimError = fault.claimError;
    port = bus.Plug(layout, NewCamera());
    EXPECT_EQ(Usb_Initialize(), -1);
    EXPECT_EQ(Usb_IsConnected(), 0);
    // However far the opening got, each initialisation is matched by a shutdown.
    EXPECT_EQ(bus.ExitCalls(), bus.InitCalls());
    // The temporary from Command lives until the end of the full expression, so its data stays
    // valid during the call. The -1 comes from the closed link, before the bus sees a transfer.
    EXPECT_EQ(Usb_WriteMessage(Command(emu::ptp::kGetDeviceInfo, 0).data(), 12), -1);
    EXPECT_EQ(bus.Stats(port).transfersOut, 0);
}

// The last row sets no claim error: the claim fails because the kernel driver is still attached
// after the failed detach.
INSTANTIATE_TEST_SUITE_P(Faults, OpenFailure,
                         ::testing::Values(OpenFault{"OpenRefused", false, false, USB_ERROR_ACCESS, 0},
                                           OpenFault{"ClaimRefused", false, false, 0, USB_ERROR_BUSY},
                                           OpenFault{"DetachFailsSoTheClaimDoes", true, true, 0, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

// The -1 here means that the call was refused, not that the link is closed. Callers have to ask
// Usb_IsConnected to tell the two apart.
TEST_F(UsbDeviceAccess, InitializeWhileOpenChangesNothing) {
    OpenCamera();
    int inits = bus.InitCalls();
    EXPECT_EQ(Usb_Initialize(), -1);
    EXPECT_EQ(Usb_IsConnected(), 1);
    EXPECT_EQ(bus.InitCalls(), inits);
    EXPECT_EQ(bus.Stats(port).opens, 1);
}

TEST_F(UsbDeviceAccess, LibraryInitialisationIsRetriedAndSetsTheDebugLevel) {
    port = bus.PlugCamera(NewCamera());
    // The first two calls fail and the third succeeds, hence three calls below.
    bus.FailInit(2);
    ASSERT_EQ(Usb_Initialize(), 1);
    EXPECT_EQ(bus.InitCalls(), 3);
    EXPECT_EQ(bus.DebugLevel(), 3);
}

TEST_F(UsbDeviceAccess, SixFailedInitialisationsGiveUp) {
    port = bus.PlugCamera(NewCamera());
    // Six is the limit of attempts: all six fail and no seventh follows.
    bus.FailInit(6);
    EXPECT_EQ(Usb_Initialize(), -1);
    EXPECT_EQ(bus.InitCalls(), 6);
    EXPECT_EQ(bus.ExitCalls(), 0);  // nothing was initialised, so nothing to shut down
    EXPECT_EQ(Usb_IsConnected(), 0);
}

// Without a backend both calls return before anything touches the bus.
TEST_F(UsbDeviceAccess, NoBackendNoCamera) {
    Usb_SetBackend(nullptr);
    EXPECT_EQ(Usb_Initialize(), -1);
    EXPECT_EQ(Usb_PrintDevices(), -1);
    EXPECT_EQ(bus.InitCalls(), 0);
}

// --- Closing ------------------------------------------------------------------

TEST_F(UsbDeviceAccess, CloseTwiceDoesNothingTheSecondTime) {
    OpenCamera();
    ASSERT_EQ(Write(Command(emu::ptp::kGetDeviceInfo, 7)), 12);
    // The command carried id 7, but the transport's own counter went from 0 to 1: it does not take
    // over the id in the container. Closing sets it back to 0.
    EXPECT_EQ(Usb_TransactionId(), 1u);
    Usb_Close();
    EXPECT_EQ(Usb_IsConnected(), 0);
    EXPECT_EQ(Usb_TransactionId(), 0u);
    Usb_Close();
    // The counts stay at one after the second close, and no reference to a device is left behind.
    EXPECT_EQ(bus.Stats(port).closes, 1);
    EXPECT_EQ(bus.ExitCalls(), 1);
    EXPECT_EQ(bus.LiveReferences(), 0);
}

// The result is that of the new opening. The two opens are the one by OpenCamera and the one by
// the reset.
TEST_F(UsbDeviceAccess, ResetClosesAndOpensAgain) {
    OpenCamera();
    EXPECT_EQ(Usb_Reset(), 1);
    EXPECT_EQ(bus.Stats(port).opens, 2);
    EXPECT_EQ(bus.Stats(port).closes, 1);
    EXPECT_EQ(Usb_IsConnected(), 1);
}

TEST_F(UsbDeviceAccess, ReplugIsEnumeratedAfresh) {
    OpenCamera();
    int before = bus.Address(port);
    bus.Unplug(port);
    // The link notices on its next write, which closes it.
    EXPECT_EQ(Write(Command(emu::ptp::kGetDeviceInfo, 1)), USB_ERROR_NO_DEVICE);
    EXPECT_EQ(Usb_IsConnected(), 0);
    EXPECT_EQ(Usb_Initialize(), -1);  // nothing on the bus now
    bus.Replug(port);
    ASSERT_EQ(Usb_Initialize(), 1);
    // The port number survives the replug but the address does not, so a device remembered by its
    // old address would not be found again.
    EXPECT_NE(bus.Address(port), before);
    EXPECT_EQ(bus.OpenAddress(), bus.Address(port));
    EXPECT_EQ(Write(Command(emu::ptp::kGetDeviceInfo, 1)), 12);
}

// --- Transfers ----------------------------------------------------------------

TEST_F(UsbDeviceAccess, EmptyReadIsRetriedOnceAfterClearingTheHalt) {
    OpenCamera();
    // 12 bytes of header and two 4-byte parameters: the 20 bytes expected below.
    Bytes answer = Command(emu::ptp::kGetDeviceInfo, 3, {1, 2});
    bus.InjectEmptyReads(port, 1);
    bus.QueueIn(port, answer);
    uint8_t buffer[512];
    EXPECT_EQ(ReadUsbMessage(buffer, sizeof buffer), 20);
    EXPECT_EQ(Bytes(buffer, buffer + 20), answer);
    EXPECT_EQ(bus.Stats(port).clearHaltsIn, 1);
    // The empty transfer counts as one and its retry as the other.
    EXPECT_EQ(bus.Stats(port).transfersIn, 2);
}

TEST_F(UsbDeviceAccess, SecondEmptyReadReturnsZero) {
    OpenCamera();
    // One empty packet uses up the read and the other its only retry, so the halt is cleared once.
    // A result of 0 therefore does not mean that the camera has nothing more to send.
    bus.InjectEmptyReads(port, 2);
    bus.QueueIn(port, Command(emu::ptp::kGetDeviceInfo, 3));
    uint8_t buffer[512];
    EXPECT_EQ(ReadUsbMessage(buffer, sizeof buffer), 0);
    EXPECT_EQ(bus.Stats(port).clearHaltsIn, 1);
    EXPECT_EQ(ReadUsbMessage(buffer, sizeof buffer), 12);  // the data is still there
}

TEST_F(UsbDeviceAccess, StalledReadSucceedsAfterTheHaltIsCleared) {
    OpenCamera();
    bus.QueueIn(port, Command(emu::ptp::kGetDeviceInfo, 3));
    // The halt holds the queued container back without dropping it, so the retry delivers all 12
    // bytes.
    bus.Stall(port, kIn);
    uint8_t buffer[512];
    EXPECT_EQ(ReadUsbMessage(buffer, sizeof buffer), 12);
    EXPECT_FALSE(bus.Stalled(port, kIn));
}

TEST_F(UsbDeviceAccess, ReadThatTimesOutTwiceReturnsTheTimeout) {
    OpenCamera();
    // Both attempts run into their full timeout; the scale shortens each wait to a thousandth, 6 s
    // to 6 ms.
    bus.SetTimeScale(0.001);
    uint8_t buffer[512];
    EXPECT_EQ(ReadUsbMessage(buffer, sizeof buffer), USB_ERROR_TIMEOUT);
    EXPECT_EQ(bus.Stats(port).transfersIn, 2);
    EXPECT_EQ(bus.Stats(port).clearHaltsIn, 1);
}

TEST_F(UsbDeviceAccess, WriteThatFailsOnceSucceedsAfterTheHaltIsCleared) {
    OpenCamera();
    bus.Stall(port, kOut);
    Bytes command = Command(emu::ptp::kGetDeviceInfo, 5);
    EXPECT_EQ(Usb_WriteMessage(command.data(), static_cast<int>(command.size())), 12);
    EXPECT_EQ(bus.Stats(port).clearHaltsOut, 1);
    // Both attempts are counted on the bus, but the camera receives the command once: the stalled
    // attempt delivered nothing, so the retry does not duplicate it.
    EXPECT_EQ(bus.Stats(port).transfersOut, 2);
    ASSERT_EQ(camera->Requests().size(), 1u);
}

// With the device gone the retry fails as well, and its error code is what the caller gets.
TEST_F(UsbDeviceAccess, WriteRetryResultIsFinal) {
    OpenCamera();
    bus.Unplug(port);
    Bytes command = Command(emu::ptp::kGetDeviceInfo, 5);
    EXPECT_EQ(Usb_WriteMessage(command.data(), 12), USB_ERROR_NO_DEVICE);
    // A failed raw transfer does not close the link; the container layer does.
    EXPECT_EQ(Usb_IsConnected(), 1);
}

// The link is never opened here. A write does not open it on demand, as the zero initialisations
// show.
TEST_F(UsbDeviceAccess, WriteWithTheLinkClosedTouchesNothing) {
    camera = NewCamera();
    port = bus.PlugCamera(camera);
    Bytes command = Command(emu::ptp::kGetDeviceInfo, 5);
    EXPECT_EQ(Usb_WriteMessage(command.data(), 12), -1);
    EXPECT_EQ(bus.InitCalls(), 0);
}

// --- Flag and lock ------------------------------------------------------------

TEST_F(UsbDeviceAccess, ConnectionFlagCanBeSetAndCleared) {
    EXPECT_EQ(Usb_IsConnected(), 0);
    EXPECT_EQ(SetUsbConnection(1), 1);
    EXPECT_EQ(Usb_IsConnected(), 1);
    EXPECT_EQ(SetUsbConnection(0), 1);
    EXPECT_EQ(Usb_IsConnected(), 0);
}

// Holds the transport lock on another thread until released.
class LockHolder {
public:
    // The constructor returns only once the thread really has the lock, so a test may rely on it
    // being held. The same thread that took the lock gives it back.
    LockHolder() : mThread([this] {
        Usb_GetLock();
        mHeld = true;
        while (!mRelease) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        Usb_ReleaseLock();
    }) {
        while (!mHeld) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Destroying a std::thread that is still joinable ends the process, so the destructor joins
    // too. The joinable check allows an earlier call to Release.
    ~LockHolder() { Release(); }
    void Release() {
        mRelease = true;
        if (mThread.joinable()) mThread.join();
    }

private:
    // Members are initialised in declaration order. The flags must stay above the thread, which
    // reads and writes them as soon as it starts.
    std::atomic<bool> mHeld{false}, mRelease{false};
    std::thread mThread;
};

TEST(UsbLock, TimedLockGivesUpWhileAnotherThreadHoldsIt) {
    LockHolder holder;
    EXPECT_EQ(Usb_TimedGetLock(1), -1);
    EXPECT_EQ(Usb_TimedGetLock(0), -1);
    // Release joins the thread, so the lock is certainly free when the next line asks for it.
    holder.Release();
    EXPECT_EQ(Usb_TimedGetLock(1), 1);
    EXPECT_EQ(Usb_ReleaseLock(), 1);
}

TEST(UsbLock, TimedLockWaitsForARelease) {
    ASSERT_EQ(Usb_GetLock(), 1);
    std::atomic<int> result{0};
    std::thread waiter([&] {
        result = Usb_TimedGetLock(10);
        if (result == 1) Usb_ReleaseLock();
    });
    // Gives the waiter time to block first. Should it start later than this, it finds the lock
    // free and the test still passes.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(Usb_ReleaseLock(), 1);
    waiter.join();
    EXPECT_EQ(result.load(), 1);
}

// 0x101 has low byte 1 and takes the lock; 0x100 has low byte 0 and releases it, although the
// whole value is not zero.
TEST(UsbLock, SetLockLooksAtTheLowByteOnly) {
    EXPECT_EQ(Usb_SetLock(0x101), 1);
    std::atomic<int> whileHeld{0};
    // Asked from another thread, because what counts is whether others are kept out. The join
    // makes the result ready before it is checked.
    std::thread([&] { whileHeld = Usb_TimedGetLock(0); }).join();
    EXPECT_EQ(whileHeld.load(), -1);
    EXPECT_EQ(Usb_SetLock(0x100), 1);  // low byte 0: release
    std::atomic<int> afterRelease{0};
    std::thread([&] {
        afterRelease = Usb_TimedGetLock(0);
        if (afterRelease == 1) Usb_ReleaseLock();
    }).join();
    EXPECT_EQ(afterRelease.load(), 1);
}

TEST(UsbLock, IsConnectedWaitsForTheLock) {
    ASSERT_EQ(Usb_GetLock(), 1);
    std::atomic<bool> done{false};
    std::thread reader([&] {
        Usb_IsConnected();
        done = true;
    });
    // Long enough for the reader to reach the lock. It must still be waiting there, so whoever
    // holds the lock for long also delays every connection check on other threads.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(done.load());
    Usb_ReleaseLock();
    reader.join();
    EXPECT_TRUE(done.load());
}

// --- Hardware address ---------------------------------------------------------

TEST(UsbMacAddress, LoopbackHasAnAllZeroAddress) {
    if (if_nametoindex("lo") == 0) GTEST_SKIP() << "no loopback interface here";
    uint8_t *address = nullptr;
    // The result is the number of address bytes. The block is allocated by the call and freed by
    // the caller.
    EXPECT_EQ(GetMacAddress("lo", &address), 6);
    ASSERT_NE(address, nullptr);
    EXPECT_EQ(Bytes(address, address + 6), Bytes(6, 0));
    free(address);
}

TEST(UsbMacAddress, UnknownOrMissingNameGivesZeroAndTheBlockStaysWithTheCaller) {
    // An unknown name, no name at all, and one that is too long for the fixed-size name field of
    // an interface request.
    for (const char *name : {"no-such-if0", static_cast<const char *>(nullptr),
                             "an-interface-name-much-longer-than-the-request-field"}) {
        // Starts as null on each pass, so a non-null pointer afterwards comes from this call. It
        // has to be freed even though the result was 0.
        uint8_t *address = nullptr;
        EXPECT_EQ(GetMacAddress(name, &address), 0) << (name ? name : "(null)");
        EXPECT_NE(address, nullptr);
        free(address);
    }
    // With nowhere to store the block the call gives 0, and there is nothing to free.
    EXPECT_EQ(GetMacAddress("lo", nullptr), 0);
}

}  // namespace
}  // namespace transport_test
