// The emulated USB bus.

#include "emulator/Bus.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>

#include "emulator/Packets.h"
#include "emulator/PtpCodes.h"
#include "transport/ByteOrder.h"

namespace emu {
namespace {

// Emulates a USB bus in memory behind the function table that the host code calls. The static
// entries pass a call to the installed Bus, which hands out the addresses of its own Device and
// Handle objects as opaque USB pointers and checks them when they come back, recording misuse as
// violations. Bytes written to the OUT endpoint are gathered into containers and given to the
// camera; its answers are queued with a time at which they become readable, and reads on the IN
// endpoint wait for that time. The bus state is guarded by mMutex, and mChanged wakes waiting
// reads when it changes. A host initialises, lists, opens and claims before its transfers, and
// must have closed, freed and unreferenced everything by the last exit.
constexpr size_t kEventPacketSize = 8;
// The camera queues events while it answers and when a dial turns; a host
// waiting on the event endpoint looks again this often.
constexpr std::chrono::milliseconds kEventPoll{20};

// The interface number is a position in the first configuration; further configurations are not
// looked at. With one interface, 0 passes and 1 or -1 does not.
bool HasInterface(const DeviceSpec &layout, int interface) {
    return interface >= 0 && !layout.configurations.empty() &&
           static_cast<size_t>(interface) < layout.configurations.front().size();
}


// Packet size for reads on the bulk IN endpoint. It equals the maximum packet size that
// CameraDeviceSpec declares; BulkIn uses this constant and does not look at the layout, so the two
// have to change together.
constexpr size_t kPacketSize = 512;
// Number of most recent OUT transfers a device keeps for OutTransfers; BulkOut drops the oldest
// beyond it.
constexpr size_t kOutLogLength = 256;
constexpr uint8_t kEndpointDescriptorType = 5;

// The bus that the table's entries forward to, or null for none. It is atomic because the entries
// read it before they hold any bus's mutex.
std::atomic<Bus *> gInstalled{nullptr};

SettingSpec Setting(uint8_t cls, uint8_t sub, uint8_t protocol, std::vector<EndpointSpec> endpoints) {
    return SettingSpec{cls, sub, protocol, std::move(endpoints)};
}

}  // namespace

// One plugging-in of a device. The host's UsbDevice pointer is the address of this object, so the
// object must neither move nor be freed while the bus exists. Replug makes a new Device for the
// same port, which keeps old pointers and handles tied to the device that went away.
struct Bus::Device {
    struct InTransfer {
        Bytes bytes;
        // Bytes the host has already read. A container larger than the host's buffer stays at the
        // front of the queue and goes on from here at the next read.
        size_t offset = 0;
        // BulkIn holds the bytes back until this time, which is how an answer's delay is played
        // out.
        Clock::time_point availableAt;
    };

    int port = 0;
    DeviceSpec layout;
    CameraEndpointNumbers endpoints;  // of the still-image interface
    std::shared_ptr<Camera> camera;
    // False once power is lost. The object stays in mDevices, and operations through a handle to
    // it answer USB_ERROR_NO_DEVICE.
    bool plugged = true;
    // References the host holds, gained from device lists and DoRef. They are counted for checking
    // and do not decide when the object is freed; an open handle adds none.
    int references = 0;
    // Interface numbers that a kernel driver still holds; DoClaim answers busy for them until
    // DoDetach removes the entry.
    std::set<int> kernelDrivers;
    // A stalled endpoint refuses transfers until DoClearHalt resets its flag.
    bool stallIn = false;
    bool stallOut = false;
    std::deque<InTransfer> in;
    std::deque<InTransfer> events;  // event containers for the interrupt endpoint
    OutContainers out;  // bytes from the host gathered into containers
    // Length to cut the next delivered container to. It is optional because 0 is a valid length,
    // different from no cut at all.
    std::optional<size_t> truncateNext;
    std::deque<Bytes> outLog;
    DeviceStats stats;
};

// The object behind the host's UsbDeviceHandle pointer. Closing clears open and leaves the object
// in mHandles, so FindHandle can tell a closed handle from an unknown one and the address is not
// reused.
struct Bus::Handle {
    Device *device = nullptr;
    bool open = true;
};

// A configuration descriptor handed to the host, with the arrays it points
// into (deques, so growing them never moves what was pointed at).
struct Bus::OwnedConfig {
    // The host receives the address of this member, and mConfigs uses the same address as its key.
    UsbConfigDescriptor config{};
    std::deque<std::vector<UsbEndpointDescriptor>> endpoints;
    std::deque<std::vector<UsbInterfaceDescriptor>> settings;
    std::vector<UsbInterface> interfaces;
};

// The table holds plain functions without a context argument, so the entries find their bus
// through gInstalled. With none installed, functions with a status answer an error, the void ones
// do nothing and Ref returns its argument.
struct Bus::Entries {
    static Bus *Installed() { return gInstalled.load(); }
    static int Init() { return Installed() ? Installed()->DoInit() : USB_ERROR_OTHER; }
    static void Exit() {
        if (Installed()) Installed()->DoExit();
    }
    static void SetDebug(int level) {
        if (Installed()) Installed()->DoSetDebug(level);
    }
    static ssize_t GetDeviceList(UsbDevice ***list) {
        return Installed() ? Installed()->DoGetDeviceList(list) : USB_ERROR_OTHER;
    }
    static void FreeDeviceList(UsbDevice **list, int unref) {
        if (Installed()) Installed()->DoFreeDeviceList(list, unref);
    }
    static UsbDevice *Ref(UsbDevice *device) { return Installed() ? Installed()->DoRef(device) : device; }
    static void Unref(UsbDevice *device) {
        if (Installed()) Installed()->DoUnref(device);
    }
    static int DeviceDescriptor(UsbDevice *device, UsbDeviceDescriptor *out) {
        return Installed() ? Installed()->DoDeviceDescriptor(device, out) : USB_ERROR_NO_DEVICE;
    }
    static int ConfigDescriptor(UsbDevice *device, uint8_t index, UsbConfigDescriptor **out) {
        return Installed() ? Installed()->DoConfigDescriptor(device, index, out) : USB_ERROR_NO_DEVICE;
    }
    static void FreeConfigDescriptor(UsbConfigDescriptor *config) {
        if (Installed()) Installed()->DoFreeConfigDescriptor(config);
    }
    static int Open(UsbDevice *device, UsbDeviceHandle **out) {
        return Installed() ? Installed()->DoOpen(device, out) : USB_ERROR_NO_DEVICE;
    }
    static void Close(UsbDeviceHandle *handle) {
        if (Installed()) Installed()->DoClose(handle);
    }
    static int KernelDriverActive(UsbDeviceHandle *handle, int interface) {
        return Installed() ? Installed()->DoKernelDriverActive(handle, interface) : USB_ERROR_NO_DEVICE;
    }
    static int Detach(UsbDeviceHandle *handle, int interface) {
        return Installed() ? Installed()->DoDetach(handle, interface) : USB_ERROR_NO_DEVICE;
    }
    static int Claim(UsbDeviceHandle *handle, int interface) {
        return Installed() ? Installed()->DoClaim(handle, interface) : USB_ERROR_NO_DEVICE;
    }
    static int Bulk(UsbDeviceHandle *handle, unsigned char endpoint, unsigned char *data, int length,
                    int *transferred, unsigned int timeoutMs) {
        // Cleared before the bus is looked up, so the host reads 0 bytes also when no bus is
        // installed.
        if (transferred != nullptr) *transferred = 0;
        return Installed() ? Installed()->DoBulk(handle, endpoint, data, length, transferred, timeoutMs)
                           : USB_ERROR_NO_DEVICE;
    }
    static int ClearHalt(UsbDeviceHandle *handle, unsigned char endpoint) {
        return Installed() ? Installed()->DoClearHalt(handle, endpoint) : USB_ERROR_NO_DEVICE;
    }
    static int Control(UsbDeviceHandle *handle, uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                       unsigned char *data, uint16_t length, unsigned int timeoutMs) {
        return Installed() ? Installed()->DoControl(handle, requestType, request, value, index, data, length, timeoutMs)
                           : USB_ERROR_NO_DEVICE;
    }

    static const UsbBackend kTable;
};

// The initialisers are positional and must follow the field order of UsbBackend.
// KernelDriverActive, Detach and Claim have the same signature, so swapping them would still
// compile.
const UsbBackend Bus::Entries::kTable = {
    Init,       Exit,  SetDebug,           GetDeviceList, FreeDeviceList, Ref,  Unref,     DeviceDescriptor,
    ConfigDescriptor, FreeConfigDescriptor, Open, Close, KernelDriverActive, Detach, Claim, Bulk, ClearHalt,
    Control,
};

// Takes the first setting of class 6 (still image) in the first configuration, and in it the first
// bulk IN, bulk OUT and interrupt IN endpoint. Without such a setting, in and out keep the values
// CameraEndpointNumbers starts with.
CameraEndpointNumbers StillImageEndpoints(const DeviceSpec &layout) {
    CameraEndpointNumbers found;
    // 0 stands for no event endpoint; DoBulk tests for it before it compares addresses.
    found.events = 0;
    if (layout.configurations.empty()) return found;
    for (const InterfaceSpec &interface : layout.configurations.front())
        for (const SettingSpec &setting : interface.settings) {
            if (setting.interfaceClass != 6) continue;
            bool in = false, out = false;
            for (const EndpointSpec &endpoint : setting.endpoints) {
                // Bit 7 of an endpoint address is its direction: 0x81 is IN and 0x02 is OUT. In
                // the attributes, 2 is bulk and 3 is interrupt.
                const bool directionIn = (endpoint.address & 0x80) != 0;
                if (endpoint.attributes == 2 && directionIn && !in) {
                    found.in = endpoint.address;
                    in = true;
                } else if (endpoint.attributes == 2 && !directionIn && !out) {
                    found.out = endpoint.address;
                    out = true;
                } else if (endpoint.attributes == 3 && directionIn && found.events == 0) {
                    found.events = endpoint.address;
                }
            }
            // The search ends at the first class 6 setting even when endpoints are missing from
            // it; later alternates are not merged in.
            return found;
        }
    return found;
}

// Builds a layout whose still-image interface has the number stillImageInterface, by putting that
// many vendor-specific interfaces (class 0xFF) before it. For 2, interfaces 0 and 1 get interrupt
// endpoints 0x84 and 0x85 and the camera is interface 2; for 0 the camera comes first.
DeviceSpec CameraDeviceSpec(const Profile &profile, int stillImageInterface, const CameraEndpointNumbers &numbers) {
    DeviceSpec layout;
    layout.vendorId = profile.vendorId;
    layout.productId = profile.productId;
    layout.bcdDevice = profile.bcdDevice;
    std::vector<InterfaceSpec> interfaces;
    for (int i = 0; i < stillImageInterface; ++i)
        interfaces.push_back({{Setting(0xFF, 0xFF, 0x00, {{static_cast<uint8_t>(0x84 + i), 3, 16}})}});
    std::vector<EndpointSpec> endpoints = {{numbers.in, 2, 512}, {numbers.out, 2, 512}};
    // Events go to the host on an interrupt endpoint, when the body has any.
    if (!profile.events.empty() && numbers.events != 0) endpoints.push_back({numbers.events, 3, 8});
    // Class 6, subclass 1, protocol 1 is the USB identification of a PTP still-image interface.
    // StillImageEndpoints looks for the class alone.
    interfaces.push_back({{Setting(6, 1, 1, std::move(endpoints))}});
    layout.configurations.push_back(std::move(interfaces));
    return layout;
}

// A hub declares its class, 9, in the device descriptor as well as on its interface, and has a
// single interrupt endpoint.
DeviceSpec HubDeviceSpec() {
    DeviceSpec layout;
    layout.deviceClass = 9;
    layout.deviceProtocol = 1;
    layout.vendorId = 0x1D6B;
    layout.productId = 0x0002;
    layout.configurations.push_back({{{Setting(9, 0, 0, {{0x81, 3, 4}})}}});
    return layout;
}

// The class is declared on the interface (3, human interface device) while the device class keeps
// the DeviceSpec default. A host therefore has to read the configuration to learn what this device
// is.
DeviceSpec KeyboardDeviceSpec() {
    DeviceSpec layout;
    layout.vendorId = 0x046D;
    layout.productId = 0xC31C;
    layout.configurations.push_back({{{Setting(3, 1, 1, {{0x81, 3, 8}})}}});
    return layout;
}

// Has a bulk IN and a bulk OUT endpoint as a camera does, so the interface class, 8 instead of 6,
// is what tells the two apart.
DeviceSpec MassStorageDeviceSpec() {
    DeviceSpec layout;
    layout.vendorId = 0x0781;
    layout.productId = 0x5567;
    layout.configurations.push_back({{{Setting(8, 6, 0x50, {{0x81, 2, 512}, {0x02, 2, 512}})}}});
    return layout;
}

Bus::Bus() = default;

// Removes the backend when this bus is still the installed one. If another bus has been installed
// since, the exchange fails and that bus stays in use.
Bus::~Bus() {
    // compare_exchange_strong takes the expected value by reference and overwrites it on failure,
    // so it needs a variable of its own.
    Bus *self = this;
    if (gInstalled.compare_exchange_strong(self, nullptr)) Usb_SetBackend(nullptr);
}

const UsbBackend *Bus::Backend() { return &Entries::kTable; }

// Replaces whichever bus was installed before. The pointer is stored ahead of the table, so the
// first call through the table already finds a bus.
void Bus::Install() {
    gInstalled.store(this);
    Usb_SetBackend(&Entries::kTable);
}

// --- Devices -------------------------------------------------------------

int Bus::Plug(const DeviceSpec &layout, std::shared_ptr<Camera> camera) {
    std::lock_guard lock(mMutex);
    auto device = std::make_unique<Device>();
    device->port = mNextPort++;
    device->layout = layout;
    // Worked out once here; transfers, stalls and halts then compare addresses with this copy.
    device->endpoints = StillImageEndpoints(layout);
    device->camera = std::move(camera);
    device->stats.address = mNextAddress++;
    // An attached kernel driver holds interface 0 and no other.
    if (layout.kernelDriverAttached) device->kernelDrivers.insert(0);
    // mDevices owns the object and mPorts keeps a plain pointer to the current device of the port.
    // The pointer is taken before the unique_ptr is moved away below.
    mPorts[device->port] = device.get();
    // Copied out because device is null after the move on the next line.
    int port = device->port;
    mDevices.push_back(std::move(device));
    return port;
}

// The camera must not be null, since its profile is read here. The layout is built in a statement
// of its own because the next call moves the pointer away, and the order in which arguments are
// evaluated is not fixed.
int Bus::PlugCamera(std::shared_ptr<Camera> camera, int stillImageInterface) {
    DeviceSpec layout = CameraDeviceSpec(camera->profile(), stillImageInterface);
    return Plug(layout, std::move(camera));
}

// A device that loses power loses what it had buffered on its endpoints:
// the rest of an answer nobody read (up to a whole object), events, and a
// half-received container. The bus keeps every device ever plugged (the
// host may still hold references to it), so this is also what keeps an
// unplugged device from holding memory.
void Bus::PowerOff(Device &device) {
    // The caller holds mMutex. Waiting reads see this flag once they are woken at the end of this
    // method and return USB_ERROR_NO_DEVICE.
    device.plugged = false;
    device.in.clear();
    // clear alone may leave the deque holding its storage, so the memory is asked back separately.
    device.in.shrink_to_fit();
    device.events.clear();
    device.events.shrink_to_fit();
    device.out.Clear();
    device.truncateNext.reset();
    // Replug gives the same camera object to the new Device, so its state has to be reset here and
    // is not renewed by plugging in.
    if (device.camera) device.camera->PowerCycle();
    mChanged.notify_all();
}

// A second Unplug of the same port does nothing, so the camera is not power-cycled twice. The
// device stays in mPorts, where Replug finds its layout and camera.
void Bus::Unplug(int port) {
    std::lock_guard lock(mMutex);
    Device *device = AtPort(port);
    if (device == nullptr || !device->plugged) return;
    PowerOff(*device);
}

// Puts the same layout and camera back on the port as a new Device with the next address, new
// statistics and the kernel driver attached again if the layout asks for it. A device still
// plugged in loses power first. Handles opened earlier keep pointing at the old Device and do not
// come back to life.
void Bus::Replug(int port) {
    std::lock_guard lock(mMutex);
    Device *old = AtPort(port);
    if (old == nullptr) return;
    if (old->plugged) PowerOff(*old);
    auto device = std::make_unique<Device>();
    device->port = port;
    device->layout = old->layout;
    device->endpoints = old->endpoints;
    device->camera = old->camera;
    device->stats.address = mNextAddress++;
    if (device->layout.kernelDriverAttached) device->kernelDrivers.insert(0);
    mPorts[port] = device.get();
    mDevices.push_back(std::move(device));
}

// The address of the port's latest device, also after it was unplugged, or -1 for a port with no
// device. It changes with Replug while the port number stays.
int Bus::Address(int port) const {
    std::lock_guard lock(mMutex);
    Device *device = AtPort(port);
    return device != nullptr ? device->stats.address : -1;
}

// --- Faults --------------------------------------------------------------

void Bus::FailInit(int times) {
    std::lock_guard lock(mMutex);
    // Replaces the failures still outstanding and does not add to them; a negative count means
    // none.
    mInitFailures = std::max(0, times);
}

// Marks the bulk endpoint as halted. An address that is neither of the two bulk endpoints changes
// nothing.
void Bus::Stall(int port, uint8_t endpoint) {
    std::lock_guard lock(mMutex);
    Device *device = AtPort(port);
    if (device == nullptr) return;
    if (endpoint == device->endpoints.in) device->stallIn = true;
    if (endpoint == device->endpoints.out) device->stallOut = true;
    // A read already waiting in BulkIn wakes, finds the stall and returns USB_ERROR_PIPE without
    // using up its time limit.
    mChanged.notify_all();
}

bool Bus::Stalled(int port, uint8_t endpoint) const {
    std::lock_guard lock(mMutex);
    Device *device = AtPort(port);
    if (device == nullptr) return false;
    return endpoint == device->endpoints.in    ? device->stallIn
           : endpoint == device->endpoints.out ? device->stallOut
                                               : false;
}

// Puts zero-length transfers ahead of what is queued, readable at once. An answer that is still
// delayed therefore does not hold them back, and one the host has partly read is interrupted by
// them.
void Bus::InjectEmptyReads(int port, int count) {
    std::lock_guard lock(mMutex);
    Device *device = AtPort(port);
    if (device == nullptr) return;
    for (int i = 0; i < count; ++i) device->in.push_front({{}, 0, Clock::now()});
    mChanged.notify_all();
}

// Arms a single cut: Deliver applies it to the first container it queues next and then forgets it.
// A second call before that replaces the length.
void Bus::TruncateNextAnswer(int port, size_t bytes) {
    std::lock_guard lock(mMutex);
    Device *device = AtPort(port);
    if (device != nullptr) device->truncateNext = bytes;
}

// Queues raw bytes for the host as they are, behind what is already waiting, without the camera, a
// delay or the cut set by TruncateNextAnswer.
void Bus::QueueIn(int port, Bytes bytes) {
    std::lock_guard lock(mMutex);
    Device *device = AtPort(port);
    if (device == nullptr) return;
    device->in.push_back({std::move(bytes), 0, Clock::now()});
    mChanged.notify_all();
}

// No notification is needed: a waiting read gains nothing from an emptied queue and goes on
// waiting within its limit.
void Bus::FlushIn(int port) {
    std::lock_guard lock(mMutex);
    Device *device = AtPort(port);
    if (device != nullptr) device->in.clear();
}

// Scales answer delays and the host's time limits alike: at 0.1 a limit of 5000 ms lasts 500 ms.
// At 0 delays vanish and a limited read that finds nothing ready times out at once. Times worked
// out earlier keep their old scale.
void Bus::SetTimeScale(double factor) {
    std::lock_guard lock(mMutex);
    mTimeScale = std::max(0.0, factor);
}

// --- Observation ---------------------------------------------------------

size_t Bus::BufferedBytes() const {
    std::lock_guard lock(mMutex);
    size_t total = 0;
    for (const auto &device : mDevices) {
        // Counts the unread part: a container of 1000 bytes of which 512 were read adds 488.
        for (const Device::InTransfer &item : device->in) total += item.bytes.size() - item.offset;
        for (const Device::InTransfer &item : device->events) total += item.bytes.size() - item.offset;
        total += device->out.Pending();
    }
    return total;
}

// Returns a copy of the counters of the port's current device, so they start again after Replug.
// An unknown port gives default values.
Bus::DeviceStats Bus::Stats(int port) const {
    std::lock_guard lock(mMutex);
    Device *device = AtPort(port);
    return device != nullptr ? device->stats : DeviceStats{};
}

// A copy of the logged transfers, oldest first. Writes refused by a stalled endpoint are not among
// them.
std::vector<Bytes> Bus::OutTransfers(int port) const {
    std::lock_guard lock(mMutex);
    Device *device = AtPort(port);
    if (device == nullptr) return {};
    return {device->outLog.begin(), device->outLog.end()};
}

// Searches backwards for the handle opened last among those still open; -1 when there is none.
int Bus::OpenAddress() const {
    std::lock_guard lock(mMutex);
    for (auto it = mHandles.rbegin(); it != mHandles.rend(); ++it)
        if ((*it)->open) return (*it)->device->stats.address;
    return -1;
}

// Failed initialisations count as well, so this can be larger than the number of exits the host
// owes.
int Bus::InitCalls() const {
    std::lock_guard lock(mMutex);
    return mInitCalls;
}

int Bus::ExitCalls() const {
    std::lock_guard lock(mMutex);
    return mExitCalls;
}

int Bus::DebugLevel() const {
    std::lock_guard lock(mMutex);
    return mDebugLevel;
}

// Initialisations nest: the library stays active until there have been as many exits as successful
// inits.
bool Bus::LibraryActive() const {
    std::lock_guard lock(mMutex);
    return mContextRefs > 0;
}

// Sums over unplugged devices too, since a host must give back a reference even after the cable is
// pulled.
int Bus::LiveReferences() const {
    std::lock_guard lock(mMutex);
    int references = 0;
    for (const auto &device : mDevices) references += device->references;
    return references;
}

int Bus::OpenHandles() const {
    std::lock_guard lock(mMutex);
    return static_cast<int>(std::count_if(mHandles.begin(), mHandles.end(), [](const auto &h) { return h->open; }));
}

std::vector<std::string> Bus::Violations() const {
    std::lock_guard lock(mMutex);
    return mViolations;
}

// --- Helpers -------------------------------------------------------------

Bus::Device *Bus::AtPort(int port) const {
    // The caller holds mMutex. The device found may be unplugged; null means that no device was
    // ever put on the port.
    auto it = mPorts.find(port);
    return it != mPorts.end() ? it->second : nullptr;
}

// Does not lock: callers already hold mMutex, and locking a std::mutex twice in one thread is not
// allowed.
void Bus::Violation(std::string what) { mViolations.push_back(std::move(what)); }

// Goes through double so that fractional factors work: 20 ms at 0.25 becomes 5 ms.
Bus::Clock::duration Bus::Scaled(std::chrono::milliseconds span) const {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(
        static_cast<double>(span.count()) * mTimeScale));
}

// Checks a device pointer from the host: it must belong to this bus, the library must be
// initialised and the host must hold a reference. A failure is recorded under the operation's name
// and gives null. The pointer is compared by address and not followed, so a stray one can be
// reported. An unplugged device passes; callers that need it present test plugged themselves. The
// caller holds mMutex.
Bus::Device *Bus::FindDevice(UsbDevice *device, const char *operation) {
    auto it = std::find_if(mDevices.begin(), mDevices.end(),
                           [&](const auto &d) { return reinterpret_cast<UsbDevice *>(d.get()) == device; });
    if (it == mDevices.end()) {
        Violation(std::string(operation) + " on something that is not a device of this bus");
        return nullptr;
    }
    if (mContextRefs == 0) {
        Violation(std::string(operation) + " without an initialised library");
        return nullptr;
    }
    if ((*it)->references <= 0) {
        Violation(std::string(operation) + " on a device the host holds no reference to");
        return nullptr;
    }
    return it->get();
}

// Checks a handle from the host in the same way. There is no separate test for an initialised
// library, because the last exit closes the handles and a later use is reported as one of a closed
// handle.
Bus::Handle *Bus::FindHandle(UsbDeviceHandle *handle, const char *operation) {
    auto it = std::find_if(mHandles.begin(), mHandles.end(),
                           [&](const auto &h) { return reinterpret_cast<UsbDeviceHandle *>(h.get()) == handle; });
    if (it == mHandles.end() || !(*it)->open) {
        Violation(std::string(operation) + (it == mHandles.end() ? " on an unknown handle" : " on a closed handle"));
        return nullptr;
    }
    return it->get();
}

void Bus::Deliver(Device &device, const Camera::Answer &answer) {
    // The containers of one answer share this time; their order in the queue keeps data ahead of
    // the response that follows it.
    Clock::time_point at = Clock::now() + Scaled(answer.delay);
    for (const Bytes &container : answer.containers) {
        Bytes bytes = container;
        if (device.truncateNext) {
            // A length beyond the container's own leaves it whole, but the request is used up all
            // the same.
            bytes.resize(std::min(bytes.size(), *device.truncateNext));
            device.truncateNext.reset();
        }
        device.in.push_back({std::move(bytes), 0, at});
    }
}

// --- Library -------------------------------------------------------------

int Bus::DoInit() {
    std::lock_guard lock(mMutex);
    ++mInitCalls;
    // A failing init takes no context reference, so the host owes no exit for it. After
    // FailInit(2), two calls fail and the third succeeds.
    if (mInitFailures > 0) {
        --mInitFailures;
        return USB_ERROR_OTHER;
    }
    ++mContextRefs;
    return 0;
}

void Bus::DoExit() {
    std::lock_guard lock(mMutex);
    ++mExitCalls;
    if (mContextRefs == 0) {
        Violation("exit without a matching init");
        return;
    }
    // An exit that is not the last just lowers the count. The checks for things left over run when
    // the count reaches 0.
    if (--mContextRefs > 0) return;
    int references = 0;
    for (const auto &device : mDevices) references += device->references;
    int handles = static_cast<int>(std::count_if(mHandles.begin(), mHandles.end(), [](const auto &h) { return h->open; }));
    // The leftovers are recorded before the state below is reset, otherwise the counts would
    // already read zero.
    if (references > 0) Violation("exit with " + std::to_string(references) + " device references still held");
    if (handles > 0) Violation("exit with " + std::to_string(handles) + " handles still open");
    if (!mLists.empty()) Violation("exit with device lists not freed");
    if (!mConfigs.empty()) Violation("exit with configuration descriptors not freed");
    // The library's objects are gone with it.
    for (const auto &device : mDevices) device->references = 0;
    // The handle objects stay in mHandles, so using one after the exit is reported as use of a
    // closed handle.
    for (const auto &handle : mHandles) handle->open = false;
    mLists.clear();
    mConfigs.clear();
}

void Bus::DoSetDebug(int level) {
    std::lock_guard lock(mMutex);
    mDebugLevel = level;
}

ssize_t Bus::DoGetDeviceList(UsbDevice ***list) {
    std::lock_guard lock(mMutex);
    if (mContextRefs == 0) {
        Violation("get_device_list without an initialised library");
        return USB_ERROR_OTHER;
    }
    if (list == nullptr) return USB_ERROR_INVALID_PARAM;
    std::vector<Device *> plugged;
    for (const auto &[port, device] : mPorts)
        if (device->plugged) plugged.push_back(device);
    // One more slot than devices, for the null that ends the list; DoFreeDeviceList walks up to
    // it.
    auto array = std::make_unique<UsbDevice *[]>(plugged.size() + 1);
    for (size_t i = 0; i < plugged.size(); ++i) {
        // Each entry carries a reference of its own, which the host gives back by freeing the list
        // with unref set or by calling DoUnref.
        ++plugged[i]->references;
        array[i] = reinterpret_cast<UsbDevice *>(plugged[i]);
    }
    array[plugged.size()] = nullptr;
    *list = array.get();
    // The array's address serves as the key. std::move is only a cast, so array.get() still yields
    // the address here before the assignment takes the pointer over.
    mLists[array.get()] = std::move(array);
    return static_cast<ssize_t>(plugged.size());
}

// Frees a list that DoGetDeviceList handed out; a second free of it is a violation. With unref 0
// the references stay with the host, which must then drop them one by one.
void Bus::DoFreeDeviceList(UsbDevice **list, int unref) {
    std::lock_guard lock(mMutex);
    auto it = mLists.find(list);
    if (it == mLists.end()) {
        Violation("free_device_list of a list this bus did not hand out");
        return;
    }
    if (unref) {
        for (UsbDevice **entry = list; *entry != nullptr; ++entry) {
            Device *device = reinterpret_cast<Device *>(*entry);
            // The host may already have dropped an entry's reference itself. The test reports that
            // and keeps the count from going below zero.
            if (device->references > 0)
                --device->references;
            else
                Violation("free_device_list dropped a reference that was not held");
        }
    }
    mLists.erase(it);
}

// The pointer comes back unchanged even when the check fails, so the violation list is where
// misuse shows.
UsbDevice *Bus::DoRef(UsbDevice *device) {
    std::lock_guard lock(mMutex);
    Device *found = FindDevice(device, "ref_device");
    if (found != nullptr) ++found->references;
    return device;
}

// FindDevice demands a count above zero, so the count cannot become negative here. At zero the
// device stays in mDevices and can be listed again.
void Bus::DoUnref(UsbDevice *device) {
    std::lock_guard lock(mMutex);
    Device *found = FindDevice(device, "unref_device");
    if (found != nullptr) --found->references;
}

// Needs a reference but no open handle, and also answers for an unplugged device. Fields of out
// that are not assigned below are left as the caller had them.
int Bus::DoDeviceDescriptor(UsbDevice *device, UsbDeviceDescriptor *out) {
    std::lock_guard lock(mMutex);
    Device *found = FindDevice(device, "get_device_descriptor");
    if (found == nullptr || out == nullptr) return USB_ERROR_INVALID_PARAM;
    if (found->layout.deviceDescriptorFails) return USB_ERROR_IO;
    const DeviceSpec &layout = found->layout;
    out->bDeviceClass = layout.deviceClass;
    out->bDeviceSubClass = layout.deviceSubClass;
    out->bDeviceProtocol = layout.deviceProtocol;
    out->idVendor = layout.vendorId;
    out->idProduct = layout.productId;
    out->bcdDevice = layout.bcdDevice;
    out->bNumConfigurations = static_cast<uint8_t>(layout.configurations.size());
    return 0;
}

// Builds a separate descriptor tree at each call and keeps it in mConfigs until the host frees it.
int Bus::DoConfigDescriptor(UsbDevice *device, uint8_t index, UsbConfigDescriptor **out) {
    std::lock_guard lock(mMutex);
    Device *found = FindDevice(device, "get_config_descriptor");
    if (found == nullptr || out == nullptr) return USB_ERROR_INVALID_PARAM;
    const DeviceSpec &layout = found->layout;
    if (index >= layout.configurations.size()) return USB_ERROR_NOT_FOUND;
    if (layout.unreadableConfigurations.count(index) != 0) return USB_ERROR_IO;

    auto owned = std::make_unique<OwnedConfig>();
    const std::vector<InterfaceSpec> &interfaces = layout.configurations[index];
    for (size_t number = 0; number < interfaces.size(); ++number) {
        std::vector<UsbInterfaceDescriptor> &settings = owned->settings.emplace_back();
        for (size_t alternate = 0; alternate < interfaces[number].settings.size(); ++alternate) {
            const SettingSpec &setting = interfaces[number].settings[alternate];
            std::vector<UsbEndpointDescriptor> &endpoints = owned->endpoints.emplace_back();
            for (const EndpointSpec &endpoint : setting.endpoints)
                endpoints.push_back({kEndpointDescriptorType, endpoint.address, endpoint.attributes,
                                     endpoint.maxPacketSize});
            // data() is taken when the endpoint vector is complete; adding to it afterwards could
            // move its elements and leave this pointer dangling. The settings pointer below is
            // taken after its loop for the same reason.
            settings.push_back({static_cast<uint8_t>(number), static_cast<uint8_t>(alternate), setting.interfaceClass,
                                setting.interfaceSubClass, setting.interfaceProtocol,
                                static_cast<uint8_t>(endpoints.size()), endpoints.data()});
        }
        owned->interfaces.push_back({settings.data(), static_cast<int>(settings.size())});
    }
    // Configuration values count from 1, since USB uses 0 for an unconfigured device: index 0 has
    // value 1.
    owned->config.bConfigurationValue = static_cast<uint8_t>(index + 1);
    owned->config.bNumInterfaces = static_cast<uint8_t>(owned->interfaces.size());
    owned->config.interface = owned->interfaces.data();
    *out = &owned->config;
    // Moving the unique_ptr leaves the OwnedConfig where it is, so the pointer already written to
    // *out stays valid until the descriptor is freed or the last exit.
    mConfigs[&owned->config] = std::move(owned);
    return 0;
}

// Null is accepted silently; an unknown or already freed pointer is recorded.
void Bus::DoFreeConfigDescriptor(UsbConfigDescriptor *config) {
    std::lock_guard lock(mMutex);
    if (config == nullptr) return;
    if (mConfigs.erase(config) == 0) Violation("free_config_descriptor of a descriptor this bus did not hand out");
}

// --- Handles -------------------------------------------------------------

int Bus::DoOpen(UsbDevice *device, UsbDeviceHandle **out) {
    std::lock_guard lock(mMutex);
    Device *found = FindDevice(device, "open");
    if (found == nullptr || out == nullptr) return USB_ERROR_INVALID_PARAM;
    // Tested ahead of the configured open error, so an unplugged device reports its absence
    // whatever error its layout asks for.
    if (!found->plugged) return USB_ERROR_NO_DEVICE;
    if (found->layout.openError != 0) return found->layout.openError;
    auto handle = std::make_unique<Handle>();
    // A plain pointer is enough, since mDevices keeps every Device. Opening does not raise the
    // reference count, so the host's list reference is accounted for separately.
    handle->device = found;
    ++found->stats.opens;
    *out = reinterpret_cast<UsbDeviceHandle *>(handle.get());
    mHandles.push_back(std::move(handle));
    return 0;
}

// Closing an unplugged device's handle works as usual. A second close is a violation and does not
// count in the statistics.
void Bus::DoClose(UsbDeviceHandle *handle) {
    std::lock_guard lock(mMutex);
    Handle *found = FindHandle(handle, "close");
    if (found == nullptr) return;
    found->open = false;
    ++found->device->stats.closes;
}


// Answers 1 or 0, or a negative error, so the result cannot be treated as a plain truth value.
int Bus::DoKernelDriverActive(UsbDeviceHandle *handle, int interface) {
    std::lock_guard lock(mMutex);
    Handle *found = FindHandle(handle, "kernel_driver_active");
    if (found == nullptr) return USB_ERROR_INVALID_PARAM;
    Device &device = *found->device;
    if (!device.plugged) return USB_ERROR_NO_DEVICE;
    if (!HasInterface(device.layout, interface)) return USB_ERROR_NOT_FOUND;
    return device.kernelDrivers.count(interface) != 0 ? 1 : 0;
}

int Bus::DoDetach(UsbDeviceHandle *handle, int interface) {
    std::lock_guard lock(mMutex);
    Handle *found = FindHandle(handle, "detach_kernel_driver");
    if (found == nullptr) return USB_ERROR_INVALID_PARAM;
    Device &device = *found->device;
    if (!device.plugged) return USB_ERROR_NO_DEVICE;
    if (!HasInterface(device.layout, interface)) return USB_ERROR_INVALID_PARAM;
    // Tested before detachFails, so USB_ERROR_ACCESS means that a driver is attached and could not
    // be removed.
    if (device.kernelDrivers.count(interface) == 0) return USB_ERROR_NOT_FOUND;
    if (device.layout.detachFails) return USB_ERROR_ACCESS;
    device.kernelDrivers.erase(interface);
    ++device.stats.detaches;
    return 0;
}

// An attached kernel driver makes the claim fail as busy, so the host has to detach it first. That
// comes before the layout's own claim error, which shows once the interface is free.
int Bus::DoClaim(UsbDeviceHandle *handle, int interface) {
    std::lock_guard lock(mMutex);
    Handle *found = FindHandle(handle, "claim_interface");
    if (found == nullptr) return USB_ERROR_INVALID_PARAM;
    Device &device = *found->device;
    if (!device.plugged) return USB_ERROR_NO_DEVICE;
    if (!HasInterface(device.layout, interface)) return USB_ERROR_NOT_FOUND;
    if (device.kernelDrivers.count(interface) != 0) return USB_ERROR_BUSY;
    if (device.layout.claimError != 0) return device.layout.claimError;
    device.stats.claimed.insert(interface);
    return 0;
}

// Clears the halt of one bulk endpoint; the event endpoint is answered with USB_ERROR_NOT_FOUND.
// Data queued on the endpoint stays and can be read afterwards.
int Bus::DoClearHalt(UsbDeviceHandle *handle, unsigned char endpoint) {
    std::lock_guard lock(mMutex);
    Handle *found = FindHandle(handle, "clear_halt");
    if (found == nullptr) return USB_ERROR_INVALID_PARAM;
    Device &device = *found->device;
    if (!device.plugged) return USB_ERROR_NO_DEVICE;
    if (!device.camera || (endpoint != device.endpoints.in && endpoint != device.endpoints.out))
        return USB_ERROR_NOT_FOUND;
    if (endpoint == device.endpoints.in) {
        device.stallIn = false;
        ++device.stats.clearHaltsIn;
    } else {
        device.stallOut = false;
        ++device.stats.clearHaltsOut;
    }
    mChanged.notify_all();
    return 0;
}

// --- Transfers -----------------------------------------------------------

// Control requests: the still-image class's Cancel and Device Reset (the
// device drops the transaction in progress: what it had gathered of a
// container from the host and what it still had to send) and Get Device
// Status (OK); everything else stalls, as an unknown request does.
int Bus::DoControl(UsbDeviceHandle *handle, uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                   unsigned char *data, uint16_t length, unsigned int timeoutMs) {
    (void)value;
    (void)timeoutMs;
    // 0x21 is a class request to an interface, host to device; 0xA1 is the same with bit 7 set,
    // device to host.
    constexpr uint8_t kClassToInterface = 0x21, kClassFromInterface = 0xA1;
    constexpr uint8_t kCancelRequest = 0x64, kGetDeviceStatus = 0x67, kDeviceResetRequest = 0x66;
    std::lock_guard lock(mMutex);
    Handle *found = FindHandle(handle, "control_transfer");
    if (found == nullptr || (data == nullptr && length > 0)) return USB_ERROR_INVALID_PARAM;
    Device &device = *found->device;
    if (!device.plugged) return USB_ERROR_NO_DEVICE;
    if (!device.camera || index != 0) return USB_ERROR_PIPE;
    if (requestType == kClassToInterface && (request == kCancelRequest || request == kDeviceResetRequest)) {
        // Both directions are emptied before the camera is told, so no part of the cancelled
        // transaction is read later. Queued events and stalls are kept.
        device.out.Clear();
        device.in.clear();
        device.camera->CancelTransaction();
        mChanged.notify_all();
        // A control transfer that succeeds returns the number of data bytes moved, not 0.
        return length;
    }
    if (requestType == kClassFromInterface && request == kGetDeviceStatus && length >= 4) {
        // The status block is 4 bytes: its own length, 4, then the code 0x2001.
        uint16_to_bytes(4, data);
        uint16_to_bytes(0x2001, data + 2);
        return 4;
    }
    return USB_ERROR_PIPE;
}

int Bus::DoBulk(UsbDeviceHandle *handle, unsigned char endpoint, unsigned char *data, int length, int *transferred,
                unsigned int timeoutMs) {
    // A unique_lock and not a lock_guard, because BulkIn and EventIn hand it to mChanged, which
    // releases it while they wait. Other threads can then write, unplug or stall.
    std::unique_lock lock(mMutex);
    Handle *found = FindHandle(handle, "bulk_transfer");
    if (found == nullptr || transferred == nullptr) return USB_ERROR_INVALID_PARAM;
    *transferred = 0;
    Device &device = *found->device;
    if (!device.plugged) return USB_ERROR_NO_DEVICE;
    if (length < 0 || (data == nullptr && length > 0)) return USB_ERROR_INVALID_PARAM;
    if (device.camera && device.endpoints.events != 0 && endpoint == device.endpoints.events)
        return EventIn(device, data, length, transferred, timeoutMs, lock);
    if (!device.camera || (endpoint != device.endpoints.in && endpoint != device.endpoints.out))
        return USB_ERROR_NOT_FOUND;
    // A write is handled completely under the lock and does not wait, which is why BulkOut gets no
    // time limit.
    if (endpoint == device.endpoints.in) return BulkIn(device, data, length, transferred, timeoutMs, lock);
    return BulkOut(device, data, length, transferred);
}

int Bus::BulkIn(Device &device, unsigned char *data, int length, int *transferred, unsigned int timeoutMs,
                std::unique_lock<std::mutex> &lock) {
    ++device.stats.transfersIn;
    // A time limit of 0 means none, as in libusb.
    const bool limited = timeoutMs != 0;
    const Clock::time_point deadline = Clock::now() + Scaled(std::chrono::milliseconds(timeoutMs));
    for (;;) {
        // Checked afresh after each wait, since the device may have been unplugged or stalled
        // while the lock was released. The reference to it stays valid because unplugging does not
        // free a Device.
        if (!device.plugged) return USB_ERROR_NO_DEVICE;
        if (device.stallIn) return USB_ERROR_PIPE;
        Clock::time_point now = Clock::now();
        bool pending = !device.in.empty();
        // Looks at the front item alone, so answers stay in order. Data that is ready is returned
        // even if the deadline has just passed, because the limit is tested afterwards.
        if (pending && device.in.front().availableAt <= now) break;
        if (limited && now >= deadline) return USB_ERROR_TIMEOUT;
        Clock::time_point wake = limited ? deadline : Clock::time_point::max();
        // With 5 s left and an answer due in 200 ms, the wait lasts 200 ms; the next round then
        // finds the answer ready.
        if (pending) wake = std::min(wake, device.in.front().availableAt);
        // No limit and nothing queued: there is no time to wake at, so the read sleeps until
        // mChanged is notified.
        if (wake == Clock::time_point::max())
            mChanged.wait(lock);
        else
            mChanged.wait_until(lock, wake);
    }
    // A read of length 0 still waits for data to be there, then leaves it in the queue.
    if (length == 0) return 0;

    // Packets of the front transfer until a short one or until the host's
    // buffer is full; a packet that does not fit overflows the buffer.
    Device::InTransfer &item = device.in.front();
    // Moves item.offset on by what was read. A 1000-byte container read with a 512-byte buffer
    // gives 512 bytes now and 488 at the next call.
    PacketRead read = ReadPackets(item.bytes, &item.offset, data, static_cast<size_t>(length), kPacketSize);
    if (read.finished) device.in.pop_front();
    *transferred = static_cast<int>(read.copied);
    // The bytes copied are reported through transferred on overflow too.
    return read.overflow ? USB_ERROR_OVERFLOW : 0;
}

// The interrupt endpoint, read with a bulk transfer as Linux allows: the
// next event container in 8-byte packets, or a time-out when none comes.
int Bus::EventIn(Device &device, unsigned char *data, int length, int *transferred, unsigned int timeoutMs,
                 std::unique_lock<std::mutex> &lock) {
    const bool limited = timeoutMs != 0;
    const Clock::time_point deadline = Clock::now() + Scaled(std::chrono::milliseconds(timeoutMs));
    for (;;) {
        if (!device.plugged) return USB_ERROR_NO_DEVICE;
        for (const Event &event : device.camera->TakeEvents()) {
            Bytes container;
            // An event container carries at most three parameters; further ones are dropped.
            const size_t params = std::min<size_t>(event.params.size(), 3);
            // The header takes 12 bytes: length (4), type (2), code (2) and transaction id (4).
            // With two parameters the container has 20 bytes, which go out in packets of 8, 8 and
            // 4.
            container.resize(12 + 4 * params);
            uint32_to_bytes(static_cast<uint32_t>(container.size()), container.data());
            uint16_to_bytes(ptp::kEvent, container.data() + 4);
            uint16_to_bytes(event.code, container.data() + 6);
            uint32_to_bytes(event.transactionId, container.data() + 8);
            for (size_t i = 0; i < params; ++i) uint32_to_bytes(event.params[i], container.data() + 12 + 4 * i);
            device.events.push_back({std::move(container), 0, Clock::now()});
        }
        if (!device.events.empty()) break;
        const Clock::time_point now = Clock::now();
        if (limited && now >= deadline) return USB_ERROR_TIMEOUT;
        // The camera can queue an event without notifying mChanged, so the wait is cut into short
        // steps. The step is not scaled by mTimeScale; the deadline is.
        Clock::time_point wake = now + kEventPoll;
        if (limited) wake = std::min(wake, deadline);
        mChanged.wait_until(lock, wake);
    }
    Device::InTransfer &item = device.events.front();
    PacketRead read = ReadPackets(item.bytes, &item.offset, data, static_cast<size_t>(length), kEventPacketSize);
    if (read.finished) device.events.pop_front();
    *transferred = static_cast<int>(read.copied);
    return read.overflow ? USB_ERROR_OVERFLOW : 0;
}

int Bus::BulkOut(Device &device, const unsigned char *data, int length, int *transferred) {
    // Counted before the stall test, so refused writes are included here although they are missing
    // from the log.
    ++device.stats.transfersOut;
    if (device.stallOut) return USB_ERROR_PIPE;
    device.outLog.emplace_back(data, data + length);
    if (device.outLog.size() > kOutLogLength) device.outLog.pop_front();
    *transferred = length;
    // The device reads containers by their length fields.
    bool sane = device.out.Take(data, static_cast<size_t>(length), [&](const uint8_t *container, size_t size) {
        // Runs for a container once it is complete, with mMutex held. The camera must not call the
        // bus's locking methods from Receive, as the thread would then wait for itself.
        Deliver(device, device.camera->Receive(container, size));
    });
    // Bytes that do not form a container halt both endpoints. This write still succeeds with its
    // full length; the host meets the error at its next transfer and has to clear both halts.
    if (!sane) device.stallIn = device.stallOut = true;
    // Wakes a read waiting in another thread, so that it works out its wake-up time again from the
    // answer just queued.
    mChanged.notify_all();
    return 0;
}

}  // namespace emu
