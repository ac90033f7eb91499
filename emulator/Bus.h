// An emulated USB bus behind the transport's backend table (UsbBackend.h).
//
// Devices are plugged into ports; any of them may be a camera (a device with
// a Camera behind the bulk endpoints of its still-image interface). The bus behaves as a
// bus does for libusb, not as a stand-in for our own code:
//  - a bulk IN transfer receives 512-byte packets and ends at a short packet;
//    every answer the camera sends is one device-side transfer, and one that
//    fills whole packets is followed by a zero-length packet;
//  - a packet larger than the room left in the host's buffer is an overflow;
//  - a halted endpoint fails every transfer with a pipe error until the host
//    clears the halt;
//  - a transfer that finds nothing to move waits for its time limit and
//    fails with the timeout error;
//  - after an unplug every operation on the device fails with the no-device
//    error; a replug is a new device (new address) on the next enumeration.
// It also checks the host's side of the contract (reference counting,
// handles, library init/exit) and records each violation.
//
// One bus is installed at a time (Install); the table's entries act on it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "emulator/Camera.h"
#include "transport/UsbBackend.h"

namespace emu {

struct EndpointSpec {
    uint8_t address = 0;
    uint8_t attributes = 0;  // 2 bulk, 3 interrupt
    uint16_t maxPacketSize = 0;
};

struct SettingSpec {
    uint8_t interfaceClass = 0;
    uint8_t interfaceSubClass = 0;
    uint8_t interfaceProtocol = 0;
    std::vector<EndpointSpec> endpoints;
};

// An interface: its alternate settings (its number is its index).
struct InterfaceSpec {
    std::vector<SettingSpec> settings;
};

struct DeviceSpec {
    uint8_t deviceClass = 0;
    uint8_t deviceSubClass = 0;
    uint8_t deviceProtocol = 0;
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    uint16_t bcdDevice = 0x0100;
    std::vector<std::vector<InterfaceSpec>> configurations;  // each: its interfaces

    // Faults of enumeration and opening.
    bool deviceDescriptorFails = false;
    std::set<int> unreadableConfigurations;
    bool kernelDriverAttached = false;  // on interface 0
    bool detachFails = false;
    int openError = 0;   // libusb error open returns (0: it opens)
    int claimError = 0;  // libusb error claim returns (0: it claims)
};

// The endpoint numbers of a camera's still-image interface. Every known body
// uses these; a layout may give others, and the device then answers on those.
struct CameraEndpointNumbers {
    uint8_t in = 0x81;      // bulk IN
    uint8_t out = 0x02;     // bulk OUT
    uint8_t events = 0x83;  // interrupt IN; 0 when the interface has none
};
// The first bulk IN, bulk OUT and interrupt IN endpoint of the first
// still-image setting of the layout's first configuration (in and out keep
// the usual numbers when it has none; events is then 0).
CameraEndpointNumbers StillImageEndpoints(const DeviceSpec &layout);

// A camera's descriptors: a still-image interface (class 6) with bulk IN
// 0x81, bulk OUT 0x02 and, when the profile has events, interrupt IN 0x83
// (8-byte packets), or the numbers given. With stillImageInterface > 0
// vendor-specific interfaces come first and the still-image one has that
// number.
DeviceSpec CameraDeviceSpec(const Profile &profile, int stillImageInterface = 0,
                            const CameraEndpointNumbers &numbers = {});
// Devices that are not cameras.
DeviceSpec HubDeviceSpec();
DeviceSpec KeyboardDeviceSpec();
DeviceSpec MassStorageDeviceSpec();

class Bus {
public:
    Bus();
    ~Bus();
    Bus(const Bus &) = delete;
    Bus &operator=(const Bus &) = delete;

    // The backend table; its entries act on the installed bus.
    static const UsbBackend *Backend();
    // Makes this bus the installed one and the transport's backend.
    void Install();

    // --- Devices -----------------------------------------------------------
    // Plugs a device into the next free port (ports enumerate in the order
    // they were plugged) and returns the port.
    int Plug(const DeviceSpec &layout, std::shared_ptr<Camera> camera = nullptr);
    int PlugCamera(std::shared_ptr<Camera> camera, int stillImageInterface = 0);
    void Unplug(int port);
    // Plugs the port's device in again as a new device; the camera behind
    // it has lost power (its session is gone, its card kept).
    void Replug(int port);
    // The bus address of the device now in the port (new on every replug).
    int Address(int port) const;

    // --- Faults ------------------------------------------------------------
    void FailInit(int times);
    void Stall(int port, uint8_t endpoint);
    bool Stalled(int port, uint8_t endpoint) const;
    // The next count IN transfers get a zero-length packet.
    void InjectEmptyReads(int port, int count);
    // The next answer the camera sends is cut to its first bytes (the device
    // ends the transfer there and the rest is lost).
    void TruncateNextAnswer(int port, size_t bytes);
    // Raw bytes the device sends on its IN endpoint as one transfer.
    void QueueIn(int port, Bytes bytes);
    // Drops everything pending on the IN endpoint.
    void FlushIn(int port);
    // Every wait (transfer time limits, answer delays) is multiplied by
    // factor; 0 makes waits end at once.
    void SetTimeScale(double factor);

    // --- Observation -------------------------------------------------------
    struct DeviceStats {
        int address = 0;
        int opens = 0;
        int closes = 0;
        std::set<int> claimed;
        int detaches = 0;
        int clearHaltsIn = 0;
        int clearHaltsOut = 0;
        int transfersIn = 0;
        int transfersOut = 0;
    };
    DeviceStats Stats(int port) const;
    // Bytes every device of the bus holds in its endpoint buffers (IN
    // answers and events not yet read, OUT bytes short of a container).
    size_t BufferedBytes() const;
    // The bulk OUT transfers the device in the port received (the last 256).
    std::vector<Bytes> OutTransfers(int port) const;
    // Address of the device the host has open, or -1.
    int OpenAddress() const;
    int InitCalls() const;
    int ExitCalls() const;
    int DebugLevel() const;
    bool LibraryActive() const;   // init calls not yet matched by exit
    int LiveReferences() const;   // device references the host holds
    int OpenHandles() const;
    std::vector<std::string> Violations() const;

private:
    struct Device;
    struct Handle;
    struct OwnedConfig;
    struct Entries;  // the backend table's functions

    int DoInit();
    void DoExit();
    void DoSetDebug(int level);
    ssize_t DoGetDeviceList(UsbDevice ***list);
    void DoFreeDeviceList(UsbDevice **list, int unref);
    UsbDevice *DoRef(UsbDevice *device);
    void DoUnref(UsbDevice *device);
    int DoDeviceDescriptor(UsbDevice *device, UsbDeviceDescriptor *out);
    int DoConfigDescriptor(UsbDevice *device, uint8_t index, UsbConfigDescriptor **out);
    void DoFreeConfigDescriptor(UsbConfigDescriptor *config);
    int DoOpen(UsbDevice *device, UsbDeviceHandle **out);
    void DoClose(UsbDeviceHandle *handle);
    int DoKernelDriverActive(UsbDeviceHandle *handle, int interface);
    int DoDetach(UsbDeviceHandle *handle, int interface);
    int DoClaim(UsbDeviceHandle *handle, int interface);
    int DoBulk(UsbDeviceHandle *handle, unsigned char endpoint, unsigned char *data, int length, int *transferred,
               unsigned int timeoutMs);
    int DoClearHalt(UsbDeviceHandle *handle, unsigned char endpoint);
    int DoControl(UsbDeviceHandle *handle, uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                  unsigned char *data, uint16_t length, unsigned int timeoutMs);

    using Clock = std::chrono::steady_clock;

    Device *FindDevice(UsbDevice *device, const char *operation);
    Handle *FindHandle(UsbDeviceHandle *handle, const char *operation);
    Device *AtPort(int port) const;
    void PowerOff(Device &device);
    void Violation(std::string what);
    Clock::duration Scaled(std::chrono::milliseconds span) const;
    void Deliver(Device &device, const Camera::Answer &answer);
    int BulkIn(Device &device, unsigned char *data, int length, int *transferred, unsigned int timeoutMs,
               std::unique_lock<std::mutex> &lock);
    int BulkOut(Device &device, const unsigned char *data, int length, int *transferred);
    int EventIn(Device &device, unsigned char *data, int length, int *transferred, unsigned int timeoutMs,
                std::unique_lock<std::mutex> &lock);

    mutable std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<std::unique_ptr<Device>> mDevices;  // every device ever plugged
    std::map<int, Device *> mPorts;                 // the device now in each port
    std::vector<std::unique_ptr<Handle>> mHandles;
    std::map<UsbDevice **, std::unique_ptr<UsbDevice *[]>> mLists;
    std::map<UsbConfigDescriptor *, std::unique_ptr<OwnedConfig>> mConfigs;
    std::vector<std::string> mViolations;
    int mNextPort = 1;
    int mNextAddress = 1;
    int mContextRefs = 0;
    int mInitCalls = 0;
    int mExitCalls = 0;
    int mInitFailures = 0;
    int mDebugLevel = -1;
    double mTimeScale = 1.0;
};

}  // namespace emu
