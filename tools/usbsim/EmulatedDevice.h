// One emulated USB device as the Linux usbdevfs node shows it to libusb: its
// descriptors, its interfaces and kernel drivers, and the URBs the host
// submits, answered from an emulated camera behind the endpoints.
//
// This is the device model of the umockdev adapter (Testbed.h), kept free of
// umockdev's types so that it can be tested on its own. Results are what
// the usbdevfs ioctls give: 0 or a negative errno.
//
// USB behaviour, as a real camera on a real bus:
//  - bulk IN 0x81 sends each answer container as one transfer of 512-byte
//    packets: a URB ends at a short packet or when its buffer is full, a
//    container that fills whole packets ends with a zero-length packet, and
//    a packet larger than the room left overflows (-EOVERFLOW);
//  - bulk OUT 0x02 takes whatever the host writes and reads containers by
//    their length fields;
//  - the interrupt endpoint (when the layout has one) sends the camera's
//    events as event containers, with the same packet rules;
//  - a halted endpoint answers every URB with -EPIPE until the host clears
//    the halt; a container length the device cannot take halts both;
//  - an IN URB with nothing to receive stays in flight until data comes, the
//    host discards it (a libusb time-out does) or the device is unplugged;
//  - after an unplug every URB in flight ends with -ESHUTDOWN and every
//    request fails with -ENODEV; URBs that completed can still be reaped.
// Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "emulator/Bus.h"
#include "emulator/Camera.h"
#include "emulator/Packets.h"

namespace usbsim {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// The strings a device's descriptors name (empty: none).
struct DeviceStrings {
    std::string manufacturer;
    std::string product;
    std::string serialNumber;
};

// The device and configuration descriptors of a layout, as the kernel keeps
// them in sysfs ("descriptors": the device descriptor, then every
// configuration with its interfaces and endpoints).
Bytes DescriptorBytes(const emu::DeviceSpec &layout, const DeviceStrings &strings);
Bytes DeviceDescriptor(const emu::DeviceSpec &layout, const DeviceStrings &strings);
Bytes ConfigurationDescriptor(const emu::DeviceSpec &layout, size_t index);

// A URB (struct usbdevfs_urb) reduced to what bulk, interrupt and control
// transfers use.
struct Urb {
    uint64_t key = 0;    // the submitter's name for it: its address in the client
    int client = 0;      // the open of the node that submitted it
    uint8_t type = 0;    // USBDEVFS_URB_TYPE_*
    uint8_t endpoint = 0;
    unsigned flags = 0;
    size_t length = 0;   // the host's buffer (for control: setup packet and data stage)
    Bytes data;          // submitted: what the host sends; reaped: what the device sent (IN)
    int actualLength = 0;
    int status = 0;      // 0 or a negative errno
};

class EmulatedDevice {
public:
    // camera may be null: a device with no function behind its endpoints
    // (a hub, say), which answers only control requests.
    EmulatedDevice(emu::DeviceSpec layout, std::shared_ptr<emu::Camera> camera, DeviceStrings strings = {});
    EmulatedDevice(const EmulatedDevice &) = delete;
    EmulatedDevice &operator=(const EmulatedDevice &) = delete;

    const emu::DeviceSpec &layout() const { return mLayout; }
    const DeviceStrings &strings() const { return mStrings; }
    const std::shared_ptr<emu::Camera> &camera() const { return mCamera; }

    // --- usbdevfs requests ------------------------------------------------
    // A new open of the node; its client number.
    int Open();
    // The open went away: its URBs are dropped and its interfaces released.
    void Close(int client);
    int Submit(Urb urb);
    // The oldest completed URB of the client; -EAGAIN when there is none,
    // -ENODEV once the device is gone and nothing is left.
    int Reap(int client, Urb *out);
    bool HasCompleted(int client) const;
    int Discard(int client, uint64_t key);
    int ClearHalt(int client, unsigned endpoint);
    int Claim(int client, unsigned interface);
    int Release(int client, unsigned interface);
    // The driver bound to an interface: "usbfs" while a client holds it.
    int Driver(unsigned interface, std::string *name) const;
    // Unbinds a kernel driver (not usbfs) from the interface.
    int Disconnect(unsigned interface);
    // Unbinds according to the flags of USBDEVFS_DISCONNECT_CLAIM, then claims.
    int DisconnectClaim(int client, unsigned interface, unsigned flags, const std::string &driver);
    int SetInterface(int client, unsigned interface, unsigned alternate);
    int SetConfiguration(int client, int value);
    int ResetDevice(int client);

    // Hands data that has become available to the URBs waiting for it.
    // The time at which held-back data becomes available, if any.
    std::optional<Clock::time_point> Progress(Clock::time_point now);

    // --- The world and its faults -----------------------------------------
    // A kernel driver (not usbfs) bound to interface 0, as after plugging.
    void BindKernelDriver(const std::string &name);
    void Unplug();
    bool Plugged() const;
    // Halts a bulk endpoint (0x81 or 0x02) until the host clears the halt.
    void Stall(uint8_t endpoint);
    bool Stalled(uint8_t endpoint) const;
    // The next count IN transfers on 0x81 are zero-length packets.
    void InjectEmptyReads(int count);
    // Moves the camera's pending events to the interrupt endpoint (they
    // otherwise go with the next bulk OUT transfer).
    void CollectEvents();

    struct Stats {
        int opens = 0;
        int claims = 0;
        int detaches = 0;
        int clearHaltsIn = 0;
        int clearHaltsOut = 0;
        int urbsIn = 0;
        int urbsOut = 0;
        int urbsInterrupt = 0;
        int urbsControl = 0;
        int discards = 0;
        int resets = 0;
    };
    Stats stats() const;

private:
    struct InTransfer {
        Bytes bytes;
        size_t offset = 0;
        Clock::time_point availableAt;
    };
    struct Endpoint {
        uint8_t address = 0;
        uint8_t attributes = 0;
        size_t packetSize = 0;
    };

    const Endpoint *FindEndpoint(uint8_t address) const;
    bool HasInterface(unsigned interface) const;
    void Complete(std::list<Urb>::iterator urb, int status);
    void Finish(Urb urb, int status);
    void BulkOut(Urb &urb, Clock::time_point now);
    void Control(Urb &urb);
    int StandardRequest(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index, Bytes *reply);
    int ClassRequest(uint8_t requestType, uint8_t request, uint16_t length, Bytes *reply);
    void TakeEvents(Clock::time_point now);
    void FillFromQueue(uint8_t endpoint, std::deque<InTransfer> &queue, size_t packetSize,
                       Clock::time_point now);
    std::optional<Clock::time_point> ProgressLocked(Clock::time_point now);

    mutable std::mutex mMutex;
    const emu::DeviceSpec mLayout;
    const std::shared_ptr<emu::Camera> mCamera;
    const DeviceStrings mStrings;
    std::vector<Endpoint> mEndpoints;  // of the first configuration
    // The still-image interface's bulk IN, bulk OUT and interrupt IN.
    uint8_t mInAddress = 0x81;
    uint8_t mOutAddress = 0x02;
    uint8_t mEventAddress = 0;
    bool mHasEvents = false;

    bool mPlugged = true;
    std::map<unsigned, std::string> mKernelDrivers;  // interface -> bound kernel driver
    std::map<unsigned, int> mClaims;                 // interface -> client
    bool mHaltIn = false;
    bool mHaltOut = false;
    emu::OutContainers mOut;
    std::deque<InTransfer> mBulkIn;
    std::deque<InTransfer> mEventsIn;
    std::list<Urb> mInFlight;       // in submission order
    std::deque<Urb> mCompleted;     // in completion order
    int mNextClient = 1;
    Stats mStats;
};

}  // namespace usbsim
