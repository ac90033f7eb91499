// The emulated USB bus on a umockdev testbed.

#include "usbsim/Testbed.h"

#include <linux/ioctl.h>
#include <linux/usb/ch9.h>
#include <linux/usbdevice_fs.h>
#include <umockdev.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <vector>

namespace usbsim {
namespace {

using namespace std::chrono_literals;

// libusb polls the node without blocking: it reaps until a reap finds
// nothing, then polls the node again, which is always ready. A reap that
// finds nothing right after one that found something is answered at once
// (libusb is only checking that no more is there); a reap that keeps finding
// nothing is held back this long, or until something completes, so that a
// program waiting out a time-out does not spin a core.
constexpr auto kEmptyReapWait = 20ms;

// Sysfs paths in this code leave out the "/sys" prefix, which is added where umockdev wants a full
// path. The device directories "1-<port>" hang below this one.
constexpr const char *kHubPath = "/devices/pci0000:00/0000:00:14.0/usb1";
// The driver name bound to cameras in AddNode. A device without a camera gets "hub" instead.
constexpr const char *kKernelDriver = "usbsim";

// Two lower-case digits per byte, high nibble first and with no separators: 0x1f gives "1f", and
// no bytes give an empty string.
std::string Hex(const Bytes &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t byte : bytes) {
        out.push_back(digits[byte >> 4]);
        out.push_back(digits[byte & 15]);
    }
    return out;
}

// A sysfs attribute value in umockdev's record format (backslash escapes,
// the kernel's trailing newline).
std::string Attribute(const std::string &value) {
    // Both escapes put a backslash into the output, so a real backslash has to be doubled.
    // Otherwise a value holding a backslash followed by the letter n would be read back as a line
    // break.
    std::string out;
    for (char c : value) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else
            out.push_back(c);
    }
    return out + "\\n";
}

// Serves formats with one to three unsigned conversions; printf ignores arguments the format does
// not use. The result is cut off after 127 characters, so free text such as device strings is
// appended to the record directly.
std::string Format(const char *format, unsigned a, unsigned b = 0, unsigned c = 0) {
    char text[128];
    snprintf(text, sizeof text, format, a, b, c);
    return text;
}

// The client memory behind one submitted URB: its usbdevfs_urb and its data buffer. Each non-null
// pointer is a reference owned by the entry in Node::urbs, and whoever erases that entry must drop
// both. The buffer stays null for a URB of length 0.
struct Resolved {
    UMockdevIoctlData *urb = nullptr;
    UMockdevIoctlData *buffer = nullptr;
};

}  // namespace

struct Testbed::Impl {
    // One open of a device node. Its id comes from EmulatedDevice::Open and names this open in
    // every later call to the device.
    struct Client {
        UMockdevIoctlClient *client = nullptr;  // a reference
        int id = 0;
        // True while the latest reap handed over a URB. Reap uses it to choose between answering
        // an empty non-blocking reap at once and holding it back. Any other request resets it.
        bool lastReapFound = false;
    };

    // One device node: a device plugged into a port, for as long as the
    // testbed lives (programs may still hold it open after an unplug).
    struct Node {
        // The signal callbacks receive only the Node, and reach the lock and the parked reaps
        // through this pointer.
        Impl *owner = nullptr;
        // 0 for the root hub, otherwise 1 or higher.
        int port = 0;
        int number = 0;
        std::string sysPath;
        std::string devNode;
        std::shared_ptr<EmulatedDevice> device;
        UMockdevIoctlBase *handler = nullptr;
        std::vector<Client> clients;
        // Keyed by open id and the URB's address in the client. The address alone would not do,
        // because two programs can use the same address in their own memory.
        std::map<std::pair<int, uint64_t>, Resolved> urbs;  // submitted, not reaped
        // Set once umockdev has accepted the record, cleared on removal. It makes a second
        // removal, as in Unplug followed by Replug, do nothing.
        bool inSysfs = false;
    };

    // A reap ioctl not yet answered. The client stays blocked in its call until ServiceParked
    // completes it, so an entry may leave the list only by being answered or because its client is
    // gone.
    struct ParkedReap {
        Node *node = nullptr;
        UMockdevIoctlClient *client = nullptr;  // a reference
        UMockdevIoctlData *slot = nullptr;      // the reap's argument, resolved (a reference)
        int id = 0;
        // time_point::max() for a blocking reap, which waits for a completion or an unplug with no
        // time limit.
        Clock::time_point deadline;
    };

    Impl();
    ~Impl();
    Impl(const Impl &) = delete;
    Impl &operator=(const Impl &) = delete;

    Node *AddNode(int port, emu::DeviceSpec layout, std::shared_ptr<emu::Camera> camera, DeviceStrings strings,
                  const std::string &parent, bool announce);
    void RemoveFromSysfs(Node *node);
    Node *Current(int port) const;

    // GLib calls these as plain C functions, hence static. Their data is the Node; for OnTimer and
    // OnPoke below it is the Impl.
    static gboolean OnIoctl(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer data);
    static void OnConnected(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer data);
    bool HandleIoctl(Node *node, UMockdevIoctlClient *client);
    Client *FindClient(Node *node, UMockdevIoctlClient *client);
    void SweepClients(Node *node);
    void Submit(Node *node, Client *client, UMockdevIoctlClient *ioctlClient, UMockdevIoctlData *arg);
    void Reap(Node *node, Client *client, UMockdevIoctlClient *ioctlClient, UMockdevIoctlData *arg, bool wait);
    void Deliver(Node *node, int id, UMockdevIoctlClient *ioctlClient, UMockdevIoctlData *slot, Urb &urb);
    void NoteContext();
    void ServiceParked();
    void Reschedule();
    void Poke();
    static gboolean OnTimer(gpointer data);
    static gboolean OnPoke(gpointer data);

    // Guards the members below and the state of the nodes. It is mutable so that const methods can
    // lock it.
    mutable std::mutex mMutex;
    UMockdevTestbed *mTestbed = nullptr;
    // umockdev's worker thread runs every ioctl handler; held-back reaps and
    // data are served there too, from sources on its main context, so that
    // umockdev's data is only ever touched on that thread.
    GMainContext *mContext = nullptr;
    // The one pending timer, or null. Reschedule replaces it instead of adding a second.
    GSource *mTimer = nullptr;
    // Nodes are added but not removed before the destructor, so the raw Node pointers in mPorts,
    // in mParked and in the signal data stay valid while the testbed lives.
    std::vector<std::unique_ptr<Node>> mNodes;
    // The latest node of each camera port. An unplugged node stays here so that Replug can find
    // its camera, and the hub is not entered.
    std::map<int, Node *> mPorts;
    std::vector<ParkedReap> mParked;
    // The hub is added first and takes 1, so the first camera becomes device 2.
    int mNextNumber = 1;
    int mNextPort = 1;
};

namespace {
// The testbeds and nodes whose callbacks may still run. A callback from
// umockdev's worker thread holds mLiveMutex while it runs, so once its
// object has left the set no callback is using it.
std::mutex mLiveMutex;
// Holds Impl pointers for the timer and poke callbacks and Node pointers for the ioctl signals. A
// callback must look up its data here before it dereferences it.
std::set<const void *> mLive;
}  // namespace

Testbed::Impl::Impl() {
    mTestbed = umockdev_testbed_new();
    emu::DeviceSpec hub = emu::HubDeviceSpec();
    // Makes AddNode bind the "hub" driver, since the hub has no camera that would lead to a driver
    // being bound.
    hub.kernelDriverAttached = true;
    std::lock_guard live(mLiveMutex);
    mLive.insert(this);
    std::lock_guard lock(mMutex);
    // Port 0 and an empty parent mark the root hub: AddNode then uses kHubPath itself and leaves
    // the node out of mPorts.
    AddNode(0, hub, nullptr, {"Quorvex", "Emulated USB bus", ""}, "", false);
}
// Lock order: mLiveMutex, then mMutex.

Testbed::Impl::~Impl() {
    {
        // Taking this lock waits for a running callback to finish. A later one finds its pointer
        // gone from mLive and returns before touching the object. The lock is released before
        // mMutex is taken for the rest of the teardown.
        std::lock_guard live(mLiveMutex);
        mLive.erase(this);
        for (auto &node : mNodes) {
            mLive.erase(node.get());
            // Matches by data pointer, so it disconnects both signals that AddNode connected for
            // this node.
            g_signal_handlers_disconnect_by_data(node->handler, node.get());
        }
    }
    std::lock_guard lock(mMutex);
    if (mTimer != nullptr) {
        g_source_destroy(mTimer);
        g_source_unref(mTimer);
        mTimer = nullptr;
    }
    // The programs on the bus have ended; what they left waiting goes.
    for (ParkedReap &parked : mParked) {
        g_object_unref(parked.slot);
        g_object_unref(parked.client);
    }
    mParked.clear();
    for (auto &node : mNodes) {
        // URBs that were submitted but not reaped still own their references to client memory.
        for (auto &[key, resolved] : node->urbs) {
            if (resolved.buffer != nullptr) g_object_unref(resolved.buffer);
            g_object_unref(resolved.urb);
        }
        for (Client &client : node->clients) g_object_unref(client.client);
        g_object_unref(node->handler);
    }
    mNodes.clear();
    if (mContext != nullptr) g_main_context_unref(mContext);
    g_object_unref(mTestbed);
}

// Caller holds mLiveMutex and mMutex.
Testbed::Impl::Node *Testbed::Impl::AddNode(int port, emu::DeviceSpec layout, std::shared_ptr<emu::Camera> camera,
                                            DeviceStrings strings, const std::string &parent, bool announce) {
    auto node = std::make_unique<Node>();
    node->owner = this;
    node->port = port;
    // Numbers only go up, so a replugged camera gets a new device node even though its port and
    // sysfs path stay the same.
    node->number = mNextNumber++;
    // For port 2 the path ends in "usb1/1-2". The device node below follows the device number
    // instead: number 3 gives "/dev/bus/usb/001/003".
    node->sysPath = parent.empty() ? kHubPath : parent + Format("/1-%u", static_cast<unsigned>(port));
    node->devNode = Format("/dev/bus/usb/001/%03u", static_cast<unsigned>(node->number));
    bool driver = layout.kernelDriverAttached;
    // The camera is moved from here on, so the code below asks the device whether there is one.
    node->device = std::make_shared<EmulatedDevice>(layout, std::move(camera), strings);
    // A camera comes with a kernel driver bound to its interface 0, so that
    // a program has something to detach.
    if (driver || node->device->camera() != nullptr)
        node->device->BindKernelDriver(node->device->camera() != nullptr ? kKernelDriver : "hub");

    // The node owns this reference until the destructor drops it.
    node->handler = umockdev_ioctl_base_new();
    g_signal_connect(node->handler, "handle-ioctl", G_CALLBACK(OnIoctl), node.get());
    g_signal_connect(node->handler, "client-connected", G_CALLBACK(OnConnected), node.get());
    // The handler is in place before the node appears, so an open right
    // after the "add" event finds it.
    if (!umockdev_testbed_attach_ioctl(mTestbed, node->devNode.c_str(), node->handler, nullptr))
        fprintf(stderr, "usbsim: cannot attach the ioctl handler of %s\n", node->devNode.c_str());

    const emu::DeviceSpec &device = node->device->layout();
    std::string record = "P: " + node->sysPath + "\n";
    // Dropping the five characters of "/dev/" leaves the name relative to /dev, such as
    // "bus/usb/001/003".
    record += "N: " + node->devNode.substr(5) + "\n";
    record += "E: DEVNAME=" + node->devNode + "\n";
    record += "E: DEVTYPE=usb_device\nE: DRIVER=usb\nE: SUBSYSTEM=usb\n";
    record += Format("E: BUSNUM=001\nE: DEVNUM=%03u\n", static_cast<unsigned>(node->number));
    // PRODUCT carries the numbers without leading zeros, while the attributes below pad them: a
    // vendor id of 0x12 is "12" here and "0012" in idVendor.
    record += Format("E: PRODUCT=%x/%x/%x\n", device.vendorId, device.productId, device.bcdDevice);
    record += Format("E: TYPE=%u/%u/%u\n", device.deviceClass, device.deviceSubClass, device.deviceProtocol);
    record += "A: busnum=" + Attribute("1") + "\n";
    record += "A: devnum=" + Attribute(std::to_string(node->number)) + "\n";
    // 480 Mbit/s is USB high speed, in agreement with the answer to USBDEVFS_GET_SPEED. Change the
    // two together.
    record += "A: speed=" + Attribute("480") + "\n";
    record += "A: idVendor=" + Attribute(Format("%04x", device.vendorId)) + "\n";
    record += "A: idProduct=" + Attribute(Format("%04x", device.productId)) + "\n";
    record += "A: bcdDevice=" + Attribute(Format("%04x", device.bcdDevice)) + "\n";
    record += "A: bDeviceClass=" + Attribute(Format("%02x", device.deviceClass)) + "\n";
    record += "A: bNumConfigurations=" + Attribute(std::to_string(device.configurations.size())) + "\n";
    record += "A: bConfigurationValue=" + Attribute("1") + "\n";
    // An empty string leaves its attribute out altogether, so a program finds no such file instead
    // of an empty one.
    if (!strings.manufacturer.empty()) record += "A: manufacturer=" + Attribute(strings.manufacturer) + "\n";
    if (!strings.product.empty()) record += "A: product=" + Attribute(strings.product) + "\n";
    if (!strings.serialNumber.empty()) record += "A: serial=" + Attribute(strings.serialNumber) + "\n";
    // An H: line is a binary attribute in hex. libusb reads the descriptors from this sysfs file,
    // so they must match what the device itself reports.
    record += "H: descriptors=" + Hex(DescriptorBytes(device, strings)) + "\n";
    GError *error = nullptr;
    if (!umockdev_testbed_add_from_string(mTestbed, record.c_str(), &error)) {
        fprintf(stderr, "usbsim: cannot add %s: %s\n", node->sysPath.c_str(), error ? error->message : "?");
        g_clear_error(&error);
    } else {
        node->inSysfs = true;
    }
    // Sent after the record is added, so that a listener reacting to the event can already read
    // the device's attributes.
    if (announce) umockdev_testbed_uevent(mTestbed, ("/sys" + node->sysPath).c_str(), "add");

    Node *raw = node.get();
    // A program may open the node as soon as it appears, before this line is reached. Its callback
    // then waits for mLiveMutex, which the caller holds, and so finds the node registered.
    mLive.insert(raw);
    mNodes.push_back(std::move(node));
    // On a replug this overwrites the port's old entry. The old node lives on in mNodes for
    // programs that still have it open.
    if (port > 0) mPorts[port] = raw;
    return raw;
}

// Caller holds mMutex.
void Testbed::Impl::RemoveFromSysfs(Node *node) {
    if (!node->inSysfs) return;
    std::string path = "/sys" + node->sysPath;
    // The event goes out while the sysfs entry still exists; only then is the device taken out.
    umockdev_testbed_uevent(mTestbed, path.c_str(), "remove");
    umockdev_testbed_remove_device(mTestbed, path.c_str());
    node->inSysfs = false;
}

// Null for an unknown port. For an unplugged port it is the last node that was there, so callers
// that care must ask the device whether it is plugged. Caller holds mMutex.
Testbed::Impl::Node *Testbed::Impl::Current(int port) const {
    auto it = mPorts.find(port);
    return it != mPorts.end() ? it->second : nullptr;
}

// --- ioctl handling (umockdev's worker thread) ---------------------------

void Testbed::Impl::OnConnected(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer data) {
    std::lock_guard live(mLiveMutex);
    if (mLive.count(data) == 0) return;
    auto *node = static_cast<Node *>(data);
    Impl *impl = node->owner;
    std::lock_guard lock(impl->mMutex);
    impl->NoteContext();
    // Opens that have ended are closed on the device first, so that what they held does not stand
    // in the way of the new one.
    impl->SweepClients(node);
    Client entry;
    // The reference also keeps the address from being reused, so FindClient can compare pointers
    // without mistaking a new client for an old one.
    entry.client = static_cast<UMockdevIoctlClient *>(g_object_ref(client));
    entry.id = node->device->Open();
    node->clients.push_back(entry);
}

// TRUE tells umockdev that the ioctl is taken care of, even if its answer comes later from a
// held-back reap. FALSE is returned only when the node is no longer live.
gboolean Testbed::Impl::OnIoctl(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer data) {
    std::lock_guard live(mLiveMutex);
    if (mLive.count(data) == 0) return FALSE;
    auto *node = static_cast<Node *>(data);
    return node->owner->HandleIoctl(node, client) ? TRUE : FALSE;
}

// Remembers the worker thread's main context (the thread-default context of
// the handlers). Caller holds mMutex, on the worker thread.
void Testbed::Impl::NoteContext() {
    // Runs at the first connection or ioctl and keeps one reference for the destructor to drop.
    // Until then mContext is null and Poke and Reschedule do nothing, which loses nothing as no
    // reap can be waiting yet.
    if (mContext == nullptr) mContext = g_main_context_ref_thread_default();
}

// The pointer goes into the clients vector, so it holds only until an entry is added or erased.
// Null when the client has no entry. Caller holds mMutex.
Testbed::Impl::Client *Testbed::Impl::FindClient(Node *node, UMockdevIoctlClient *client) {
    for (Client &entry : node->clients)
        if (entry.client == client) return &entry;
    return nullptr;
}

// Forgets the opens that have gone away. Caller holds mMutex.
void Testbed::Impl::SweepClients(Node *node) {
    for (auto entry = node->clients.begin(); entry != node->clients.end();) {
        if (umockdev_ioctl_client_get_connected(entry->client)) {
            ++entry;
            continue;
        }
        int id = entry->id;
        // The device forgets the open first; then the references kept for it are dropped: its
        // unreaped URBs, its held-back reaps and last the client itself.
        node->device->Close(id);
        for (auto urb = node->urbs.begin(); urb != node->urbs.end();) {
            if (urb->first.first != id) {
                ++urb;
                continue;
            }
            if (urb->second.buffer != nullptr) g_object_unref(urb->second.buffer);
            g_object_unref(urb->second.urb);
            urb = node->urbs.erase(urb);
        }
        // The predicate also releases the references. That works because erase_if calls it exactly
        // once for each element.
        std::erase_if(mParked, [&](ParkedReap &parked) {
            if (parked.node != node || parked.id != id) return false;
            g_object_unref(parked.slot);
            g_object_unref(parked.client);
            return true;
        });
        g_object_unref(entry->client);
        entry = node->clients.erase(entry);
    }
}

namespace {

// Resolves the ioctl argument as a structure of size bytes; null (and the
// ioctl answered EFAULT) when the client's pointer is bad.
template <typename T>
T *Argument(UMockdevIoctlClient *client, UMockdevIoctlData *arg, UMockdevIoctlData **holder) {
    *holder = umockdev_ioctl_data_resolve(arg, 0, sizeof(T), nullptr);
    // A short result counts as a bad pointer too, since the caller will access the whole
    // structure.
    if (*holder == nullptr || static_cast<size_t>((*holder)->data_len) < sizeof(T)) {
        if (*holder != nullptr) g_object_unref(*holder);
        *holder = nullptr;
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return nullptr;
    }
    // Points into the data of *holder, so it is valid only while the caller keeps that reference.
    // Results written through it must be in place before the ioctl is answered.
    return reinterpret_cast<T *>((*holder)->data);
}

// Turns a kernel-style result into what the program's ioctl call returns: -ENODEV becomes a return
// of -1 with errno ENODEV, while 0 or a positive value is returned as it is. It completes the
// ioctl, so each request may reach it only once.
void Answer(UMockdevIoctlClient *client, int result) {
    if (result < 0)
        umockdev_ioctl_client_complete(client, -1, -result);
    else
        umockdev_ioctl_client_complete(client, result, 0);
}

}  // namespace

bool Testbed::Impl::HandleIoctl(Node *node, UMockdevIoctlClient *ioctlClient) {
    // Held through the whole request, including the calls to Submit and Reap, which rely on it.
    std::unique_lock lock(mMutex);
    NoteContext();
    Client *client = FindClient(node, ioctlClient);
    if (client == nullptr) {
        // An open whose connection was not announced (should not happen).
        Client entry;
        entry.client = static_cast<UMockdevIoctlClient *>(g_object_ref(ioctlClient));
        entry.id = node->device->Open();
        // The address is taken after the push, as growing the vector may move its entries.
        node->clients.push_back(entry);
        client = &node->clients.back();
    }
    const int id = client->id;
    EmulatedDevice &device = *node->device;
    UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(ioctlClient);
    const unsigned long request = umockdev_ioctl_client_get_request(ioctlClient);
    UMockdevIoctlData *holder = nullptr;

    // Another request in between ends a run of reaps, so the next empty non-blocking reap is held
    // back instead of being answered at once.
    if (request != USBDEVFS_REAPURBNDELAY && request != USBDEVFS_REAPURB) client->lastReapFound = false;
    // Cases that resolve an argument leave with break, so that holder is released at the end.
    // Returning early after a null Argument is right, because the ioctl is answered by then and
    // nothing is held. Submit and Reap manage their own references.
    switch (request) {
    case USBDEVFS_SUBMITURB: Submit(node, client, ioctlClient, arg); return true;
    case USBDEVFS_REAPURBNDELAY: Reap(node, client, ioctlClient, arg, false); return true;
    case USBDEVFS_REAPURB: Reap(node, client, ioctlClient, arg, true); return true;
    case USBDEVFS_DISCARDURB: {
        // The argument is the URB's own address.
        uint64_t key = 0;
        if (arg != nullptr && static_cast<size_t>(arg->data_len) >= sizeof(gulong))
            key = *reinterpret_cast<gulong *>(arg->data);
        // The device knows the URB by the same address that Submit stored as its key. A reap
        // already held back may be waiting for this URB, so the parked reaps are looked at next.
        Answer(ioctlClient, device.Discard(id, key));
        ServiceParked();
        Reschedule();
        return true;
    }
    case USBDEVFS_GET_CAPABILITIES: {
        // The flags are promises to libusb that other methods keep: Submit sets no upper limit on
        // the transfer length, and completed URBs can still be reaped after an unplug.
        auto *caps = Argument<uint32_t>(ioctlClient, arg, &holder);
        if (caps == nullptr) return true;
        *caps = USBDEVFS_CAP_BULK_SCATTER_GATHER | USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_ZERO_PACKET |
                USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
        Answer(ioctlClient, device.Plugged() ? 0 : -ENODEV);
        break;
    }
    case USBDEVFS_GETDRIVER: {
        auto *query = Argument<usbdevfs_getdriver>(ioctlClient, arg, &holder);
        if (query == nullptr) return true;
        std::string name;
        int result = device.Driver(query->interface, &name);
        if (result == 0) {
            // Clearing the field and copying at most its size less one keeps the name terminated:
            // of 300 characters, the first 255 fit into the 256-byte field.
            memset(query->driver, 0, sizeof query->driver);
            memcpy(query->driver, name.data(), std::min(name.size(), sizeof query->driver - 1));
        }
        Answer(ioctlClient, result);
        break;
    }
    case USBDEVFS_IOCTL: {
        auto *command = Argument<usbdevfs_ioctl>(ioctlClient, arg, &holder);
        if (command == nullptr) return true;
        // This request wraps another one addressed to a single interface. Detaching is passed to
        // the device; attaching is refused with ENODATA while plugged, and nothing is bound. Any
        // other wrapped code keeps ENOTTY.
        int result = -ENOTTY;
        if (static_cast<unsigned long>(command->ioctl_code) == USBDEVFS_DISCONNECT)
            result = device.Disconnect(static_cast<unsigned>(command->ifno));
        else if (static_cast<unsigned long>(command->ioctl_code) == USBDEVFS_CONNECT)
            result = device.Plugged() ? -ENODATA : -ENODEV;
        Answer(ioctlClient, result);
        break;
    }
    case USBDEVFS_DISCONNECT_CLAIM: {
        auto *claim = Argument<usbdevfs_disconnect_claim>(ioctlClient, arg, &holder);
        if (claim == nullptr) return true;
        // The name comes from the client and need not be terminated, so its length is bounded by
        // the field.
        std::string driver(claim->driver, strnlen(claim->driver, sizeof claim->driver));
        Answer(ioctlClient, device.DisconnectClaim(id, claim->interface, claim->flags, driver));
        break;
    }
    case USBDEVFS_CLAIMINTERFACE:
    case USBDEVFS_RELEASEINTERFACE:
    case USBDEVFS_CLEAR_HALT:
    case USBDEVFS_SETCONFIGURATION: {
        // These four requests all take a single unsigned number: an interface, an endpoint address
        // or a configuration value. The last branch of the selection below stands for
        // USBDEVFS_SETCONFIGURATION.
        auto *value = Argument<unsigned>(ioctlClient, arg, &holder);
        if (value == nullptr) return true;
        int result = request == USBDEVFS_CLAIMINTERFACE     ? device.Claim(id, *value)
                     : request == USBDEVFS_RELEASEINTERFACE ? device.Release(id, *value)
                     : request == USBDEVFS_CLEAR_HALT       ? device.ClearHalt(id, *value)
                                                            : device.SetConfiguration(id, static_cast<int>(*value));
        Answer(ioctlClient, result);
        break;
    }
    case USBDEVFS_SETINTERFACE: {
        auto *setting = Argument<usbdevfs_setinterface>(ioctlClient, arg, &holder);
        if (setting == nullptr) return true;
        Answer(ioctlClient, device.SetInterface(id, setting->interface, setting->altsetting));
        break;
    }
    case USBDEVFS_RESET:
        // Takes no argument, so holder stays null. A reset can change what waiting opens are to be
        // told, hence the look at the parked reaps.
        Answer(ioctlClient, device.ResetDevice(id));
        ServiceParked();
        Reschedule();
        break;
    case USBDEVFS_CONNECTINFO: {
        auto *info = Argument<usbdevfs_connectinfo>(ioctlClient, arg, &holder);
        if (info == nullptr) return true;
        info->devnum = static_cast<unsigned>(node->number);
        info->slow = 0;
        Answer(ioctlClient, device.Plugged() ? 0 : -ENODEV);
        break;
    }
    // The speed is the return value of the ioctl itself and not written to an argument, so a
    // positive result goes through Answer here.
    case USBDEVFS_GET_SPEED: Answer(ioctlClient, device.Plugged() ? USB_SPEED_HIGH : -ENODEV); break;
    default:
        // Printed so that a request the emulation lacks is noticed, while the program sees the
        // ENOTTY of an unknown ioctl.
        fprintf(stderr, "usbsim: %s: unhandled usbdevfs request 0x%lx\n", node->devNode.c_str(), request);
        Answer(ioctlClient, -ENOTTY);
        break;
    }
    if (holder != nullptr) g_object_unref(holder);
    return true;
}

// Caller holds mMutex.
void Testbed::Impl::Submit(Node *node, Client *client, UMockdevIoctlClient *ioctlClient, UMockdevIoctlData *arg) {
    // On success the references to the URB and its buffer move into node->urbs. Each refusal has
    // to drop them itself before it returns.
    UMockdevIoctlData *urbData = nullptr;
    usbdevfs_urb *submitted = Argument<usbdevfs_urb>(ioctlClient, arg, &urbData);
    if (submitted == nullptr) return;
    // A negative length would turn into a huge size in the casts below. A packet count marks an
    // isochronous transfer, which is refused with EINVAL.
    if (submitted->buffer_length < 0 || submitted->number_of_packets != 0) {
        g_object_unref(urbData);
        Answer(ioctlClient, -EINVAL);
        return;
    }
    Resolved resolved{urbData, nullptr};
    if (submitted->buffer_length > 0) {
        // Follows the buffer pointer inside the client's URB. A transfer of length 0 skips this
        // and keeps a null buffer.
        resolved.buffer = umockdev_ioctl_data_resolve(urbData, offsetof(usbdevfs_urb, buffer),
                                                      static_cast<gsize>(submitted->buffer_length), nullptr);
        if (resolved.buffer == nullptr) {
            g_object_unref(urbData);
            Answer(ioctlClient, -EFAULT);
            return;
        }
    }
    Urb urb;
    // The URB's address in the program identifies it: USBDEVFS_DISCARDURB passes it, and a reap
    // returns it.
    urb.key = urbData->client_addr;
    urb.client = client->id;
    urb.type = submitted->type;
    urb.endpoint = submitted->endpoint;
    urb.flags = submitted->flags;
    urb.length = static_cast<size_t>(submitted->buffer_length);
    // Bit 0x80 of an endpoint address means IN. Endpoint 0x02 sends its buffer and 0x81 does not.
    // A control transfer always counts as sending, since its buffer begins with the setup packet
    // even when data is to be read.
    bool sends = urb.type == USBDEVFS_URB_TYPE_CONTROL || (urb.endpoint & 0x80) == 0;
    if (sends && resolved.buffer != nullptr)
        urb.data.assign(resolved.buffer->data, resolved.buffer->data + resolved.buffer->data_len);

    // Built before the URB is moved into the device, because it is needed again afterwards.
    auto key = std::make_pair(client->id, urb.key);
    if (node->urbs.count(key) != 0) {
        // The client resubmits a URB that was never reaped: refused, as the
        // kernel refuses it.
        if (resolved.buffer != nullptr) g_object_unref(resolved.buffer);
        g_object_unref(urbData);
        Answer(ioctlClient, -EINVAL);
        return;
    }
    int result = node->device->Submit(std::move(urb));
    if (result != 0) {
        if (resolved.buffer != nullptr) g_object_unref(resolved.buffer);
        g_object_unref(urbData);
    } else {
        // Must come before ServiceParked: the URB may complete at once, and Deliver finds the
        // client's memory only through this entry.
        node->urbs[key] = resolved;
    }
    Answer(ioctlClient, result);
    // What this URB set going may complete URBs other opens wait for.
    ServiceParked();
    Reschedule();
}

// Caller holds mMutex.
void Testbed::Impl::Reap(Node *node, Client *client, UMockdevIoctlClient *ioctlClient, UMockdevIoctlData *arg,
                         bool wait) {
    // The argument points to where the client wants the URB's address.
    UMockdevIoctlData *slot = umockdev_ioctl_data_resolve(arg, 0, sizeof(void *), nullptr);
    if (slot == nullptr) {
        Answer(ioctlClient, -EFAULT);
        return;
    }
    Urb urb;
    int result = node->device->Reap(client->id, &urb);
    // Something had completed: it is delivered in this call, and the flag lets the next empty reap
    // be answered without delay.
    if (result == 0) {
        client->lastReapFound = true;
        Deliver(node, client->id, ioctlClient, slot, urb);
        g_object_unref(slot);
        return;
    }
    // Errors other than EAGAIN are passed on at once. For polling, take three non-blocking reaps
    // with one URB completed: the first delivers it, the second gets EAGAIN immediately and clears
    // the flag, and the third is parked for up to 20 ms.
    if (result != -EAGAIN || (!wait && client->lastReapFound)) {
        client->lastReapFound = false;
        Answer(ioctlClient, result);
        g_object_unref(slot);
        return;
    }
    ParkedReap parked;
    parked.node = node;
    // The parked entry needs its own client reference, as the answer comes after this handler has
    // returned. It also takes over the reference to slot, which is therefore not released here.
    parked.client = static_cast<UMockdevIoctlClient *>(g_object_ref(ioctlClient));
    parked.slot = slot;
    parked.id = client->id;
    parked.deadline = wait ? Clock::time_point::max() : Clock::now() + kEmptyReapWait;
    mParked.push_back(parked);
    // Sets the timer for the new deadline. The device was asked just now, so there is nothing to
    // serve yet.
    Reschedule();
}

// Hands a completed URB back to the client: its status, length and (for
// IN transfers) data go into the client's URB, and the reap's argument
// points to it. Caller holds mMutex.
void Testbed::Impl::Deliver(Node *node, int id, UMockdevIoctlClient *ioctlClient, UMockdevIoctlData *slot,
                            Urb &urb) {
    auto entry = node->urbs.find(std::make_pair(id, urb.key));
    if (entry == node->urbs.end()) {
        Answer(ioctlClient, -EAGAIN);
        return;
    }
    // The entry goes before the reap is answered. Once the program has its URB back it may submit
    // the same address again, which Submit refuses while an entry exists.
    Resolved resolved = entry->second;
    node->urbs.erase(entry);

    // The local copy of the client's URB, with the new status and length,
    // is written back to the client when the reap completes.
    Bytes local(resolved.urb->data, resolved.urb->data + resolved.urb->data_len);
    auto *fields = reinterpret_cast<usbdevfs_urb *>(local.data());
    fields->status = urb.status;
    // The transferred length may be smaller than the buffer; the program reads it from its URB
    // after the reap.
    fields->actual_length = urb.actualLength;
    umockdev_ioctl_data_update(resolved.urb, 0, local.data(), static_cast<gint>(local.size()));
    bool receives = urb.type == USBDEVFS_URB_TYPE_CONTROL || (urb.endpoint & 0x80) != 0;
    if (receives && resolved.buffer != nullptr && !urb.data.empty()) {
        // Data beyond the client's buffer is dropped: 600 bytes for a buffer of 512 write 512.
        size_t count = std::min(urb.data.size(), static_cast<size_t>(resolved.buffer->data_len));
        umockdev_ioctl_data_update(resolved.buffer, 0, urb.data.data(), static_cast<gint>(count));
    }
    // Stores the address of the client's own URB, so the program gets back the pointer it
    // submitted. All updates come before the answer, since the program goes on as soon as the reap
    // completes.
    umockdev_ioctl_data_set_ptr(slot, 0, resolved.urb);
    Answer(ioctlClient, 0);
    if (resolved.buffer != nullptr) g_object_unref(resolved.buffer);
    g_object_unref(resolved.urb);
}

// Answers the held-back reaps that have something to reap or whose wait is
// over. Caller holds mMutex, on the worker thread.
void Testbed::Impl::ServiceParked() {
    Clock::time_point now = Clock::now();
    // Brings all devices up to the same moment first, so that HasCompleted below also sees what
    // has just become due.
    for (auto &node : mNodes) node->device->Progress(now);
    for (auto parked = mParked.begin(); parked != mParked.end();) {
        Node *node = parked->node;
        if (!umockdev_ioctl_client_get_connected(parked->client)) {
            // The program closed the node (or ended) while its reap waited.
            g_object_unref(parked->slot);
            g_object_unref(parked->client);
            parked = mParked.erase(parked);
            continue;
        }
        // An unplugged device counts as ready, so that even a blocking reap, which has no
        // deadline, ends with a remaining URB or an error.
        bool ready = node->device->HasCompleted(parked->id) || !node->device->Plugged();
        if (!ready && parked->deadline > now) {
            ++parked;
            continue;
        }
        Urb urb;
        // Also runs when only the deadline has passed; the result is then the device's usual
        // answer to an empty reap. With two reaps parked for one open and one URB completed, the
        // first takes it and the second is checked afresh and waits on.
        int result = node->device->Reap(parked->id, &urb);
        // Null if the open has no entry in the list; the reap is answered all the same.
        Client *client = FindClient(node, parked->client);
        if (result == 0) {
            if (client != nullptr) client->lastReapFound = true;
            Deliver(node, parked->id, parked->client, parked->slot, urb);
        } else {
            if (client != nullptr) client->lastReapFound = false;
            Answer(parked->client, result);
        }
        g_object_unref(parked->slot);
        g_object_unref(parked->client);
        parked = mParked.erase(parked);
    }
}

// Sets the timer for the next held-back reap or answer. Caller holds
// mMutex, on the worker thread.
void Testbed::Impl::Reschedule() {
    if (mContext == nullptr) return;
    Clock::time_point now = Clock::now();
    Clock::time_point next = Clock::time_point::max();
    // Progress yields the time at which the device next has something to do, or nothing if it is
    // idle. The earliest of these times and the parked deadlines decides the timer.
    for (auto &node : mNodes)
        if (std::optional<Clock::time_point> at = node->device->Progress(now)) next = std::min(next, *at);
    for (const ParkedReap &parked : mParked) next = std::min(next, parked.deadline);
    // Any earlier timer is dropped even if its time would still be right, so at most one is
    // pending. Destroying the source detaches it; the unref drops the reference kept in mTimer.
    if (mTimer != nullptr) {
        g_source_destroy(mTimer);
        g_source_unref(mTimer);
        mTimer = nullptr;
    }
    // Only blocking reaps, or none, are waiting on idle devices. A new request or a poke will
    // bring the next look.
    if (next == Clock::time_point::max()) return;
    // Rounded up so that the timer does not fire before its time: 2.3 ms become 3 ms. Rounding
    // down could wake the thread early, find nothing due and repeat with a wait of 0. A time
    // already past gives 0, which fires at the next turn of the loop.
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(std::max(next - now, Clock::duration::zero()));
    mTimer = g_timeout_source_new(static_cast<guint>(wait.count()));
    g_source_set_callback(mTimer, OnTimer, this, nullptr);
    // Attached to the worker's context and not the default one, which is what makes OnTimer run on
    // the worker thread.
    g_source_attach(mTimer, mContext);
}

// Reschedule runs on this same thread, so mTimer is the source now firing. Only its reference is
// dropped here; returning G_SOURCE_REMOVE detaches it. Clearing mTimer keeps Reschedule from
// destroying it again.
gboolean Testbed::Impl::OnTimer(gpointer data) {
    std::lock_guard live(mLiveMutex);
    if (mLive.count(data) == 0) return G_SOURCE_REMOVE;
    auto *impl = static_cast<Impl *>(data);
    std::lock_guard lock(impl->mMutex);
    // This source ends with this call.
    if (impl->mTimer != nullptr) {
        g_source_unref(impl->mTimer);
        impl->mTimer = nullptr;
    }
    impl->ServiceParked();
    impl->Reschedule();
    return G_SOURCE_REMOVE;
}

// Like OnTimer, but a timer may still be pending; Reschedule replaces it. A poke still queued when
// the testbed is destroyed ends at the mLive check.
gboolean Testbed::Impl::OnPoke(gpointer data) {
    std::lock_guard live(mLiveMutex);
    if (mLive.count(data) == 0) return G_SOURCE_REMOVE;
    auto *impl = static_cast<Impl *>(data);
    std::lock_guard lock(impl->mMutex);
    impl->ServiceParked();
    impl->Reschedule();
    return G_SOURCE_REMOVE;
}

// Has the worker thread look at the held-back reaps after something changed
// on another thread. Caller holds mMutex.
void Testbed::Impl::Poke() {
    // Called from another thread, this only queues OnPoke, which then waits until the caller has
    // released mMutex. Code already on the worker thread calls ServiceParked and Reschedule
    // directly.
    if (mContext != nullptr) g_main_context_invoke(mContext, OnPoke, this);
}

// --- Testbed -------------------------------------------------------------

Testbed::Testbed() : mImpl(std::make_unique<Impl>()) {}

// Defined here because deleting the unique_ptr needs the complete Impl, which the header only
// declares.
Testbed::~Testbed() = default;

int Testbed::PlugCamera(std::shared_ptr<emu::Camera> camera, bool announce,
                        const emu::CameraEndpointNumbers &endpoints) {
    std::lock_guard live(mLiveMutex);
    std::lock_guard lock(mImpl->mMutex);
    // A reference into the camera. It outlasts the move below, which hands over ownership but
    // leaves the camera object where it is.
    const emu::Profile &profile = camera->profile();
    DeviceStrings strings{profile.manufacturer, profile.model, profile.serialNumber};
    // Port numbers are not reused: after Unplug(1) the next camera goes into port 2, and port 1
    // stays reserved for Replug.
    int port = mImpl->mNextPort++;
    mImpl->AddNode(port, emu::CameraDeviceSpec(profile, 0, endpoints), std::move(camera), strings, kHubPath, announce);
    return port;
}

// Does nothing for an unknown port. The device is marked unplugged before the event goes out, so a
// program that reacts to it finds the device already gone. The poke then has waiting reaps
// answered. No node is registered, so mLiveMutex is not needed.
void Testbed::Unplug(int port) {
    std::lock_guard lock(mImpl->mMutex);
    Impl::Node *node = mImpl->Current(port);
    if (node == nullptr) return;
    node->device->Unplug();
    mImpl->RemoveFromSysfs(node);
    mImpl->Poke();
}

// Works on a port that is still plugged as well as on an unplugged one, and does nothing for an
// unknown port. With one camera on the bus, device 2 in port 1 comes back as device 3 in port 1,
// with the same camera, layout and strings.
void Testbed::Replug(int port) {
    std::lock_guard live(mLiveMutex);
    std::lock_guard lock(mImpl->mMutex);
    Impl::Node *old = mImpl->Current(port);
    if (old == nullptr) return;
    old->device->Unplug();
    // Has to precede AddNode, because the new node uses the same sysfs path as the old one.
    mImpl->RemoveFromSysfs(old);
    mImpl->AddNode(port, old->device->layout(), old->device->camera(), old->device->strings(), kHubPath, true);
    mImpl->Poke();
}

// Hands out shared ownership, so the device stays usable after the lock is released and after a
// replug has put another one into the port.
std::shared_ptr<EmulatedDevice> Testbed::Device(int port) const {
    std::lock_guard lock(mImpl->mMutex);
    Impl::Node *node = mImpl->Current(port);
    return node != nullptr ? node->device : nullptr;
}

int Testbed::DeviceNumber(int port) const {
    std::lock_guard lock(mImpl->mMutex);
    Impl::Node *node = mImpl->Current(port);
    return node != nullptr ? node->number : 0;
}

bool Testbed::Plugged(int port) const {
    std::lock_guard lock(mImpl->mMutex);
    Impl::Node *node = mImpl->Current(port);
    return node != nullptr && node->device->Plugged();
}

// Counts the ports ever used by a camera, unplugged ones included, and not the hub.
int Testbed::Ports() const {
    std::lock_guard lock(mImpl->mMutex);
    return static_cast<int>(mImpl->mPorts.size());
}

void Testbed::Poke() {
    std::lock_guard lock(mImpl->mMutex);
    mImpl->Poke();
}

std::string Testbed::RootDir() const {
    // Needs no lock, as mTestbed is set in the constructor and not changed afterwards. The
    // returned string belongs to the caller and is freed below.
    gchar *dir = umockdev_testbed_get_root_dir(mImpl->mTestbed);
    std::string out = dir != nullptr ? dir : "";
    g_free(dir);
    return out;
}

std::string PreloadFor(const std::string &sanitizerRuntime) {
    std::string preload;
    if (!sanitizerRuntime.empty()) preload = sanitizerRuntime + " ";
    preload += "libumockdev-preload.so.0";
    if (const char *existing = getenv("LD_PRELOAD"); existing != nullptr && *existing != '\0')
        preload += std::string(" ") + existing;
    return preload;
}

}  // namespace usbsim
