// One emulated USB device behind a usbdevfs node.

#include "usbsim/EmulatedDevice.h"

#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>

#include <algorithm>
#include <cerrno>

#include "emulator/PtpCodes.h"
#include "transport/ByteOrder.h"

namespace usbsim {
namespace {

// Answers USB requests in memory: it builds descriptor bytes from a layout, keeps claims, kernel
// drivers and halts, and moves URBs from submission to completion. Submit finishes control and OUT
// URBs at once, while IN URBs wait in mInFlight until ProgressLocked finds data for them in
// mBulkIn or mEventsIn. Data written to the camera's OUT endpoint passes through BulkOut to the
// camera, whose answers fill mBulkIn, each with the time from which it may be read. Finished URBs
// collect in mCompleted until their client reaps them. The public calls take mMutex, which is not
// recursive, so the private helpers expect it to be held already and must not call back into a
// public method.
constexpr uint8_t kDirectionIn = 0x80;
constexpr size_t kSetupSize = 8;
// Bounds mEventsIn when the host does not read the interrupt endpoint; TakeEvents drops the oldest
// event beyond this.
constexpr size_t kMaxQueuedEvents = 64;
constexpr uint16_t kLanguageUsEnglish = 0x0409;

// Standard requests and descriptor types (USB 2.0 chapter 9).
constexpr uint8_t kGetStatus = 0x00;
constexpr uint8_t kClearFeature = 0x01;
constexpr uint8_t kSetFeature = 0x03;
constexpr uint8_t kGetDescriptor = 0x06;
constexpr uint8_t kGetConfiguration = 0x08;
constexpr uint8_t kSetConfiguration = 0x09;
constexpr uint8_t kGetInterface = 0x0A;
constexpr uint8_t kSetInterface = 0x0B;
constexpr uint8_t kDescriptorDevice = 1;
constexpr uint8_t kDescriptorConfiguration = 2;
constexpr uint8_t kDescriptorString = 3;
constexpr uint8_t kDescriptorInterface = 4;
constexpr uint8_t kDescriptorEndpoint = 5;
constexpr uint16_t kFeatureEndpointHalt = 0;

// Still-image class requests (the PTP USB transport's control requests).
constexpr uint8_t kCancelRequest = 0x64;
constexpr uint8_t kDeviceResetRequest = 0x66;
constexpr uint8_t kGetDeviceStatus = 0x67;

// Multi-byte fields of descriptors, containers and status replies are appended through this and
// Put32, so their byte order is decided in one place, the ByteOrder helpers.
void Put16(Bytes &out, uint16_t value) {
    uint8_t bytes[2];
    uint16_to_bytes(value, bytes);
    out.insert(out.end(), bytes, bytes + 2);
}

void Put32(Bytes &out, uint32_t value) {
    uint8_t bytes[4];
    uint32_to_bytes(value, bytes);
    out.insert(out.end(), bytes, bytes + 4);
}

// A string descriptor: UTF-16LE code units of the (ASCII) text.
Bytes StringDescriptor(const std::string &text) {
    // The length field is a single byte: 126 units give 2 + 2 * 126 = 254, while 127 would give
    // 256 and wrap to 0. Longer text is cut.
    size_t units = std::min<size_t>(text.size(), 126);
    Bytes out = {static_cast<uint8_t>(2 + 2 * units), kDescriptorString};
    for (size_t i = 0; i < units; ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        // A byte outside ASCII becomes one question mark, so each input byte gives exactly one
        // unit and the length written above stays right.
        Put16(out, c < 0x80 ? c : '?');
    }
    return out;
}

// The indices 1 to 3 must match those DeviceDescriptor writes. An empty string has no descriptor:
// it is announced there as index 0 and gives null here, which StandardRequest turns into a stall.
const std::string *StringAt(const DeviceStrings &strings, uint8_t index) {
    switch (index) {
    case 1: return strings.manufacturer.empty() ? nullptr : &strings.manufacturer;
    case 2: return strings.product.empty() ? nullptr : &strings.product;
    case 3: return strings.serialNumber.empty() ? nullptr : &strings.serialNumber;
    default: return nullptr;
    }
}

// The event container the camera sends on its interrupt endpoint.
Bytes EventContainer(const emu::Event &event) {
    // At most three parameters are sent; further ones are left out.
    size_t params = std::min<size_t>(event.params.size(), 3);
    Bytes out;
    // The fixed part is 12 bytes: length 4, type 2, code 2 and transaction id 4. An event with two
    // parameters therefore announces 12 + 8 = 20 bytes, and the largest is 24.
    Put32(out, static_cast<uint32_t>(12 + 4 * params));
    Put16(out, emu::ptp::kEvent);
    Put16(out, event.code);
    Put32(out, event.transactionId);
    for (size_t i = 0; i < params; ++i) Put32(out, event.params[i]);
    return out;
}

}  // namespace

Bytes DeviceDescriptor(const emu::DeviceSpec &layout, const DeviceStrings &strings) {
    // The first byte is the descriptor's own length, so the fields pushed below must add up to 18
    // with these two.
    Bytes out = {18, kDescriptorDevice};
    Put16(out, 0x0200);  // USB 2.0
    out.push_back(layout.deviceClass);
    out.push_back(layout.deviceSubClass);
    out.push_back(layout.deviceProtocol);
    out.push_back(64);  // control endpoint packet size
    Put16(out, layout.vendorId);
    Put16(out, layout.productId);
    Put16(out, layout.bcdDevice);
    // Index 0 tells the host that there is no such string, so it has no reason to ask for one.
    out.push_back(strings.manufacturer.empty() ? 0 : 1);
    out.push_back(strings.product.empty() ? 0 : 2);
    out.push_back(strings.serialNumber.empty() ? 0 : 3);
    out.push_back(static_cast<uint8_t>(layout.configurations.size()));
    return out;
}

Bytes ConfigurationDescriptor(const emu::DeviceSpec &layout, size_t index) {
    // An empty result stands for "no such configuration"; StandardRequest relies on it to stall
    // the request.
    if (index >= layout.configurations.size()) return {};
    const std::vector<emu::InterfaceSpec> &interfaces = layout.configurations[index];
    // The interface and endpoint descriptors are built first because the header in front of them
    // carries the total length.
    Bytes body;
    for (size_t number = 0; number < interfaces.size(); ++number) {
        for (size_t alternate = 0; alternate < interfaces[number].settings.size(); ++alternate) {
            const emu::SettingSpec &setting = interfaces[number].settings[alternate];
            // Each alternate setting gets its own interface descriptor with the same number,
            // directly followed by its endpoints. The leading 9 is the descriptor's length and the
            // last 0 means that it has no string.
            body.insert(body.end(), {9, kDescriptorInterface, static_cast<uint8_t>(number),
                                     static_cast<uint8_t>(alternate), static_cast<uint8_t>(setting.endpoints.size()),
                                     setting.interfaceClass, setting.interfaceSubClass, setting.interfaceProtocol, 0});
            for (const emu::EndpointSpec &endpoint : setting.endpoints) {
                body.insert(body.end(), {7, kDescriptorEndpoint, endpoint.address, endpoint.attributes});
                Put16(body, endpoint.maxPacketSize);
                // Interrupt endpoints are polled every 32 ms (high speed).
                body.push_back((endpoint.attributes & 3) == 3 ? 9 : 0);
            }
        }
    }
    Bytes out = {9, kDescriptorConfiguration};
    // The total counts this 9-byte header too. One interface with one setting and three endpoints
    // has a body of 9 + 3 * 7 = 30 bytes, so 39 is written.
    Put16(out, static_cast<uint16_t>(9 + body.size()));
    out.push_back(static_cast<uint8_t>(interfaces.size()));
    out.push_back(static_cast<uint8_t>(index + 1));  // bConfigurationValue
    out.push_back(0);                                // no string
    out.push_back(0xC0);                             // self-powered
    out.push_back(50);                               // 100 mA
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

Bytes DescriptorBytes(const emu::DeviceSpec &layout, const DeviceStrings &strings) {
    Bytes out = DeviceDescriptor(layout, strings);
    for (size_t index = 0; index < layout.configurations.size(); ++index) {
        Bytes config = ConfigurationDescriptor(layout, index);
        out.insert(out.end(), config.begin(), config.end());
    }
    return out;
}

EmulatedDevice::EmulatedDevice(emu::DeviceSpec layout, std::shared_ptr<emu::Camera> camera, DeviceStrings strings)
    : mLayout(std::move(layout)), mCamera(std::move(camera)), mStrings(std::move(strings)) {
    // Endpoints of all alternate settings of the first configuration go into one flat list. An
    // address used by several settings appears several times, and FindEndpoint then returns the
    // first entry. The list must be filled before the event endpoint is looked up below, and it
    // does not change after construction, so pointers into it stay valid.
    if (!mLayout.configurations.empty()) {
        for (const emu::InterfaceSpec &interface : mLayout.configurations.front())
            for (const emu::SettingSpec &setting : interface.settings)
                for (const emu::EndpointSpec &endpoint : setting.endpoints)
                    mEndpoints.push_back({endpoint.address, endpoint.attributes, endpoint.maxPacketSize});
    }
    // The camera answers on its still-image interface's endpoints, and its
    // events go out on that interface's interrupt endpoint.
    const emu::CameraEndpointNumbers numbers = emu::StillImageEndpoints(mLayout);
    mInAddress = numbers.in;
    mOutAddress = numbers.out;
    mEventAddress = numbers.events;
    const Endpoint *events = mEventAddress != 0 ? FindEndpoint(mEventAddress) : nullptr;
    // Events need a camera and an endpoint whose low two attribute bits are 3 (interrupt).
    // ProgressLocked relies on this flag to use the result of FindEndpoint without a null check.
    mHasEvents = mCamera != nullptr && events != nullptr && (events->attributes & 3) == 3;
}

const EmulatedDevice::Endpoint *EmulatedDevice::FindEndpoint(uint8_t address) const {
    for (const Endpoint &endpoint : mEndpoints)
        if (endpoint.address == address) return &endpoint;
    return nullptr;
}

// Interfaces are numbered by their position in the first configuration. Only the constant layout
// is read, so this does not depend on the lock.
bool EmulatedDevice::HasInterface(unsigned interface) const {
    return !mLayout.configurations.empty() && interface < mLayout.configurations.front().size();
}

// --- Opens -----------------------------------------------------------------

int EmulatedDevice::Open() {
    std::lock_guard lock(mMutex);
    ++mStats.opens;
    return mNextClient++;
}

void EmulatedDevice::Close(int client) {
    std::lock_guard lock(mMutex);
    // The client's URBs vanish without a completion, since nobody is left to reap them. Kernel
    // drivers that were detached are not bound again.
    mInFlight.remove_if([&](const Urb &urb) { return urb.client == client; });
    std::erase_if(mCompleted, [&](const Urb &urb) { return urb.client == client; });
    std::erase_if(mClaims, [&](const auto &claim) { return claim.second == client; });
}

// --- URBs ------------------------------------------------------------------

void EmulatedDevice::Complete(std::list<Urb>::iterator urb, int status) {
    urb->status = status;
    mCompleted.push_back(std::move(*urb));
    mInFlight.erase(urb);
}

// For URBs that were never put in mInFlight, that is control and OUT transfers.
void EmulatedDevice::Finish(Urb urb, int status) {
    urb.status = status;
    mCompleted.push_back(std::move(urb));
}

// A negative return means the URB was refused and will never be reaped. Once 0 is returned, the
// outcome, a stall included, arrives only as the status of the completed URB.
int EmulatedDevice::Submit(Urb urb) {
    std::lock_guard lock(mMutex);
    if (!mPlugged) return -ENODEV;
    urb.actualLength = 0;
    urb.status = 0;
    // One time is used for the whole call: an answer with no delay is stamped with this value and
    // so already counts as available when ProgressLocked runs below.
    Clock::time_point now = Clock::now();

    if (urb.type == USBDEVFS_URB_TYPE_CONTROL) {
        // Both 0x00 and 0x80 name the control endpoint. Control reads eight setup bytes and
        // subtracts kSetupSize from the length, so shorter requests must be refused here.
        if ((urb.endpoint & 0x7F) != 0 || urb.length < kSetupSize || urb.data.size() < kSetupSize) return -EINVAL;
        ++mStats.urbsControl;
        Control(urb);
        return 0;
    }
    if (urb.type != USBDEVFS_URB_TYPE_BULK && urb.type != USBDEVFS_URB_TYPE_INTERRUPT) return -EINVAL;
    const Endpoint *endpoint = FindEndpoint(urb.endpoint);
    if (endpoint == nullptr) return -ENOENT;
    // As the kernel does, a bulk URB for an interrupt endpoint is taken as a
    // single interrupt transfer (libusb_bulk_transfer works on both kinds).
    if (urb.type == USBDEVFS_URB_TYPE_BULK && (endpoint->attributes & 3) == 3) urb.type = USBDEVFS_URB_TYPE_INTERRUPT;
    // 2 and 3 are the transfer type codes for bulk and interrupt in an endpoint's attributes. Any
    // other kind of endpoint is refused with -EINVAL.
    uint8_t kind = urb.type == USBDEVFS_URB_TYPE_BULK ? 2 : 3;
    if ((endpoint->attributes & 3) != kind) return -EINVAL;

    if ((urb.endpoint & kDirectionIn) == 0) {
        ++mStats.urbsOut;
        // With nothing behind the endpoint, the data is swallowed and reported as fully written.
        if (urb.endpoint != mOutAddress || mCamera == nullptr) {
            urb.actualLength = static_cast<int>(urb.length);
            urb.data.clear();
            Finish(std::move(urb), 0);
        } else if (mHaltOut) {
            urb.data.clear();
            Finish(std::move(urb), -EPIPE);
        } else {
            BulkOut(urb, now);
            urb.data.clear();
            Finish(std::move(urb), 0);
        }
        // The camera's answer may be what an IN URB already in flight is waiting for, and a halt
        // set by BulkOut has to fail such URBs now.
        ProgressLocked(now);
        return 0;
    }
    if (urb.type == USBDEVFS_URB_TYPE_BULK)
        ++mStats.urbsIn;
    else
        ++mStats.urbsInterrupt;
    urb.data.clear();
    // An IN URB always joins the end of the list first, even if data is ready, so it cannot
    // overtake earlier URBs on the same endpoint.
    mInFlight.push_back(std::move(urb));
    ProgressLocked(now);
    return 0;
}

void EmulatedDevice::BulkOut(Urb &urb, Clock::time_point now) {
    size_t length = std::min(urb.length, urb.data.size());
    bool sane = mOut.Take(urb.data.data(), length, [&](const uint8_t *container, size_t size) {
        emu::Camera::Answer answer = mCamera->Receive(container, size);
        // All containers of one answer share the same time, and the deque keeps them in the order
        // given.
        Clock::time_point at = now + answer.delay;
        for (Bytes &bytes : answer.containers) mBulkIn.push_back({std::move(bytes), 0, at});
    });
    // This transfer itself still completes with status 0. The host sees -EPIPE on IN URBs that are
    // waiting and on its next write, until it clears the halts.
    if (!sane) mHaltIn = mHaltOut = true;
    urb.actualLength = static_cast<int>(length);
    // Events raised while the camera handled this data are queued here, before Submit calls
    // ProgressLocked.
    TakeEvents(now);
}

void EmulatedDevice::TakeEvents(Clock::time_point now) {
    // Without an interrupt endpoint the events are not fetched from the camera at all.
    if (!mHasEvents) return;
    for (const emu::Event &event : mCamera->TakeEvents()) {
        mEventsIn.push_back({EventContainer(event), 0, now});
        if (mEventsIn.size() > kMaxQueuedEvents) mEventsIn.pop_front();
    }
}

void EmulatedDevice::Control(Urb &urb) {
    // This points into urb.data, which is resized or cleared below, so the setup fields are copied
    // out first.
    const uint8_t *setup = urb.data.data();
    uint8_t requestType = setup[0];
    uint8_t request = setup[1];
    uint16_t value = bytes_to_uint16(setup + 2);
    uint16_t index = bytes_to_uint16(setup + 4);
    uint16_t length = bytes_to_uint16(setup + 6);
    // The data stage is limited by both the setup packet's length field and the host's buffer. A
    // field of 255 with a 72-byte buffer leaves min(255, 72 - 8) = 64 bytes.
    size_t room = std::min<size_t>(length, urb.length - kSetupSize);

    Bytes reply;
    // Whatever no handler accepts ends as a stall.
    int status = -EPIPE;
    // Bits 5 and 6 of the request type tell standard requests (0x00) from class requests (0x20).
    switch (requestType & 0x60) {
    case 0x00: status = StandardRequest(requestType, request, value, index, &reply); break;
    case 0x20: status = ClassRequest(requestType, request, length, &reply); break;
    default: break;  // no vendor requests: the device stalls them
    }
    if ((requestType & kDirectionIn) != 0) {
        // A reply that is too long is cut, not failed. Hosts commonly read the first 9 bytes of a
        // configuration descriptor to learn its total length, then ask again for all of it.
        if (reply.size() > room) reply.resize(room);
        // The setup packet stays in front of the reply in the buffer, but actualLength counts the
        // reply alone: a full device descriptor gives 26 bytes of data and an actualLength of 18.
        urb.data.resize(kSetupSize);
        urb.data.insert(urb.data.end(), reply.begin(), reply.end());
        urb.actualLength = status == 0 ? static_cast<int>(reply.size()) : 0;
    } else {
        urb.data.clear();
        urb.actualLength = status == 0 ? static_cast<int>(room) : 0;
    }
    if (status != 0) urb.data.clear();
    Finish(std::move(urb), status);
}

int EmulatedDevice::StandardRequest(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                                    Bytes *reply) {
    uint8_t recipient = requestType & 0x1F;
    switch (request) {
    case kGetDescriptor: {
        if (recipient != 0) return -EPIPE;
        // The value holds the descriptor type in its high byte and the index in its low byte:
        // 0x0302 asks for string 2, the product. String 0 is special and returns the list of
        // languages.
        auto type = static_cast<uint8_t>(value >> 8);
        auto number = static_cast<uint8_t>(value & 0xFF);
        if (type == kDescriptorDevice) {
            *reply = DeviceDescriptor(mLayout, mStrings);
        } else if (type == kDescriptorConfiguration) {
            *reply = ConfigurationDescriptor(mLayout, number);
        } else if (type == kDescriptorString && number == 0) {
            *reply = {4, kDescriptorString};
            Put16(*reply, kLanguageUsEnglish);
        } else if (type == kDescriptorString && StringAt(mStrings, number) != nullptr) {
            *reply = StringDescriptor(*StringAt(mStrings, number));
        }
        // The branches leave the reply empty for an unknown type, configuration or string, and
        // that becomes a stall.
        return reply->empty() ? -EPIPE : 0;
    }
    case kGetStatus:
        // Recipient 2 is an endpoint, whose address is in the index field; bit 0 of the answer is
        // its halt state.
        if (recipient == 2) {
            auto endpoint = static_cast<uint8_t>(index);
            bool halted = (endpoint == mInAddress && mHaltIn) || (endpoint == mOutAddress && mHaltOut);
            *reply = {static_cast<uint8_t>(halted ? 1 : 0), 0};
        } else {
            *reply = {static_cast<uint8_t>(recipient == 0 ? 1 : 0), 0};  // self-powered
        }
        return 0;
    case kGetConfiguration: *reply = {1}; return 0;
    case kGetInterface: *reply = {0}; return 0;
    case kSetConfiguration: return value == 1 ? 0 : -EPIPE;
    case kSetInterface: return value == 0 ? 0 : -EPIPE;
    case kClearFeature:
    case kSetFeature:
        // Endpoint halt is the one feature handled. For an endpoint other than the camera's bulk
        // pair the request succeeds and changes nothing.
        if (recipient != 2 || value != kFeatureEndpointHalt) return -EPIPE;
        if (index == mInAddress) {
            mHaltIn = request == kSetFeature;
            if (request == kClearFeature) ++mStats.clearHaltsIn;
        } else if (index == mOutAddress) {
            mHaltOut = request == kSetFeature;
            if (request == kClearFeature) ++mStats.clearHaltsOut;
        }
        return 0;
    default: return -EPIPE;
    }
}

int EmulatedDevice::ClassRequest(uint8_t requestType, uint8_t request, uint16_t length, Bytes *reply) {
    // Class requests must be addressed to an interface (recipient 1) and need a camera behind it.
    if (mCamera == nullptr || (requestType & 0x1F) != 1) return -EPIPE;
    switch (request) {
    case kGetDeviceStatus:
        if ((requestType & kDirectionIn) == 0) return -EPIPE;
        reply->clear();
        // The status reply is four bytes long: its own length, then the response code.
        Put16(*reply, 4);
        Put16(*reply, emu::ptp::kOk);
        return 0;
    case kCancelRequest:
    case kDeviceResetRequest:
        // The camera drops the transaction in progress and what it had
        // still to send.
        (void)length;
        // Events already queued and both halt flags are kept; ResetDevice is the call that clears
        // those too.
        mBulkIn.clear();
        mOut.Clear();
        return 0;
    default: return -EPIPE;
    }
}

// Pairs waiting URBs with queued data, oldest with oldest, until either side runs out. URBs are
// matched by endpoint alone, so clients sharing an endpoint are served in submission order.
void EmulatedDevice::FillFromQueue(uint8_t endpoint, std::deque<InTransfer> &queue, size_t packetSize,
                                   Clock::time_point now) {
    for (;;) {
        auto urb = std::find_if(mInFlight.begin(), mInFlight.end(),
                                [&](const Urb &u) { return u.endpoint == endpoint; });
        if (urb == mInFlight.end()) return;
        // A halt wins over queued data: every waiting URB fails, and the data stays queued for
        // reads after the halt is cleared.
        if (endpoint == mInAddress && mHaltIn) {
            Complete(urb, -EPIPE);
            continue;
        }
        // Only the front item is checked, so a delayed answer also holds back those behind it and
        // the order is kept.
        if (queue.empty() || queue.front().availableAt > now) return;
        InTransfer &item = queue.front();
        urb->data.assign(urb->length, 0);
        // The offset remembers how far an item has been sent, so a container can span several
        // URBs. With 512-byte packets and a 512-byte buffer, 1000 bytes go out as 512 and then
        // 488.
        emu::PacketRead read = emu::ReadPackets(item.bytes, &item.offset, urb->data.data(), urb->length, packetSize);
        // This ends the life of item, so nothing below may use it.
        if (read.finished) queue.pop_front();
        urb->data.resize(read.copied);
        urb->actualLength = static_cast<int>(read.copied);
        Complete(urb, read.overflow ? -EOVERFLOW : 0);
    }
}

std::optional<Clock::time_point> EmulatedDevice::ProgressLocked(Clock::time_point now) {
    if (!mPlugged) return std::nullopt;
    if (const Endpoint *in = FindEndpoint(mInAddress); in != nullptr && mCamera != nullptr)
        FillFromQueue(mInAddress, mBulkIn, in->packetSize, now);
    if (mHasEvents) FillFromQueue(mEventAddress, mEventsIn, FindEndpoint(mEventAddress)->packetSize, now);
    std::optional<Clock::time_point> next;
    // Only bulk answers can be delayed, as events are stamped with the current time. Data that is
    // ready but has no reader gives no time either: the next Submit hands it out.
    if (!mBulkIn.empty() && mBulkIn.front().availableAt > now) next = mBulkIn.front().availableAt;
    return next;
}

std::optional<Clock::time_point> EmulatedDevice::Progress(Clock::time_point now) {
    std::lock_guard lock(mMutex);
    return ProgressLocked(now);
}

int EmulatedDevice::Reap(int client, Urb *out) {
    std::lock_guard lock(mMutex);
    auto urb = std::find_if(mCompleted.begin(), mCompleted.end(), [&](const Urb &u) { return u.client == client; });
    // Completed URBs are looked for before the plug state, so a client can drain what is left
    // after an unplug and only then gets -ENODEV.
    if (urb == mCompleted.end()) return mPlugged ? -EAGAIN : -ENODEV;
    *out = std::move(*urb);
    mCompleted.erase(urb);
    return 0;
}

bool EmulatedDevice::HasCompleted(int client) const {
    std::lock_guard lock(mMutex);
    return std::any_of(mCompleted.begin(), mCompleted.end(), [&](const Urb &u) { return u.client == client; });
}

int EmulatedDevice::Discard(int client, uint64_t key) {
    std::lock_guard lock(mMutex);
    // The key is matched together with the client, because two clients may use the same value. A
    // URB that has already completed is not found here and remains to be reaped.
    auto urb = std::find_if(mInFlight.begin(), mInFlight.end(),
                            [&](const Urb &u) { return u.client == client && u.key == key; });
    if (urb == mInFlight.end()) return -EINVAL;
    ++mStats.discards;
    urb->data.clear();
    urb->actualLength = 0;
    // A discarded URB still goes through the completed queue, so the client has to reap it.
    Complete(urb, -ENOENT);
    return 0;
}

// --- Interfaces and endpoints ----------------------------------------------

int EmulatedDevice::ClearHalt(int, unsigned endpoint) {
    std::lock_guard lock(mMutex);
    if (!mPlugged) return -ENODEV;
    if (FindEndpoint(static_cast<uint8_t>(endpoint)) == nullptr) return -ENOENT;
    if (endpoint == mInAddress) {
        mHaltIn = false;
        // Counted even if the endpoint was not halted.
        ++mStats.clearHaltsIn;
    } else if (endpoint == mOutAddress) {
        mHaltOut = false;
        ++mStats.clearHaltsOut;
    }
    return 0;
}

int EmulatedDevice::Claim(int client, unsigned interface) {
    std::lock_guard lock(mMutex);
    if (!mPlugged) return -ENODEV;
    if (!HasInterface(interface)) return -ENOENT;
    auto claim = mClaims.find(interface);
    // Claiming again by the holder succeeds without being counted. Another client gets -EBUSY, as
    // does anyone while a kernel driver is bound.
    if (claim != mClaims.end()) return claim->second == client ? 0 : -EBUSY;
    if (mKernelDrivers.count(interface) != 0) return -EBUSY;
    mClaims[interface] = client;
    ++mStats.claims;
    return 0;
}

int EmulatedDevice::Release(int client, unsigned interface) {
    std::lock_guard lock(mMutex);
    if (!mPlugged) return -ENODEV;
    auto claim = mClaims.find(interface);
    if (claim == mClaims.end() || claim->second != client) return -EINVAL;
    mClaims.erase(claim);
    return 0;
}

int EmulatedDevice::Driver(unsigned interface, std::string *name) const {
    std::lock_guard lock(mMutex);
    if (!mPlugged) return -ENODEV;
    // A claim is reported ahead of any kernel driver entry.
    if (mClaims.count(interface) != 0) {
        *name = "usbfs";
        return 0;
    }
    auto driver = mKernelDrivers.find(interface);
    if (driver == mKernelDrivers.end()) return -ENODATA;
    *name = driver->second;
    return 0;
}

int EmulatedDevice::Disconnect(unsigned interface) {
    std::lock_guard lock(mMutex);
    if (!mPlugged) return -ENODEV;
    if (!HasInterface(interface)) return -EINVAL;
    if (mKernelDrivers.erase(interface) == 0) return -ENODATA;
    ++mStats.detaches;
    return 0;
}

int EmulatedDevice::DisconnectClaim(int client, unsigned interface, unsigned flags, const std::string &driver) {
    {
        std::lock_guard lock(mMutex);
        if (!mPlugged) return -ENODEV;
        if (!HasInterface(interface)) return -EINVAL;
        auto bound = mKernelDrivers.find(interface);
        if (bound != mKernelDrivers.end()) {
            bool same = bound->second == driver;
            // With the IF flag only the named driver may be detached, with the EXCEPT flag any but
            // the named one, and with neither flag whichever is bound. If no driver is bound, the
            // flags play no part.
            if (((flags & USBDEVFS_DISCONNECT_CLAIM_IF_DRIVER) != 0 && !same) ||
                ((flags & USBDEVFS_DISCONNECT_CLAIM_EXCEPT_DRIVER) != 0 && same))
                return -EBUSY;
            mKernelDrivers.erase(bound);
            ++mStats.detaches;
        }
    }
    return Claim(client, interface);
}

int EmulatedDevice::SetInterface(int, unsigned interface, unsigned alternate) {
    std::lock_guard lock(mMutex);
    if (!mPlugged) return -ENODEV;
    // The interface must be checked first, since it is then used to index the configuration. The
    // alternate is only validated, not stored.
    if (!HasInterface(interface) || alternate >= mLayout.configurations.front()[interface].settings.size())
        return -EINVAL;
    return 0;
}

int EmulatedDevice::SetConfiguration(int, int value) {
    std::lock_guard lock(mMutex);
    if (!mPlugged) return -ENODEV;
    // Configuration values start at 1, matching the index + 1 in the descriptor. Testing for at
    // least 1 first keeps a negative value from turning into a huge size_t.
    return value >= 1 && static_cast<size_t>(value) <= mLayout.configurations.size() ? 0 : -EINVAL;
}

int EmulatedDevice::ResetDevice(int) {
    std::lock_guard lock(mMutex);
    if (!mPlugged) return -ENODEV;
    ++mStats.resets;
    // The increment happens before Complete erases the element. Claims, kernel drivers and URBs
    // already completed survive the reset.
    for (auto urb = mInFlight.begin(); urb != mInFlight.end();) Complete(urb++, -ENOENT);
    mHaltIn = mHaltOut = false;
    mBulkIn.clear();
    mEventsIn.clear();
    mOut.Clear();
    return 0;
}

// --- The world -----------------------------------------------------------

void EmulatedDevice::BindKernelDriver(const std::string &name) {
    std::lock_guard lock(mMutex);
    // The binding is silently skipped when interface 0 does not exist or a client holds it;
    // otherwise it replaces an earlier driver name.
    if (HasInterface(0) && mClaims.count(0) == 0) mKernelDrivers[0] = name;
}

void EmulatedDevice::Unplug() {
    std::lock_guard lock(mMutex);
    // A repeated call does nothing, so the camera is power-cycled once.
    if (!mPlugged) return;
    mPlugged = false;
    for (auto urb = mInFlight.begin(); urb != mInFlight.end();) {
        urb->data.clear();
        urb->actualLength = 0;
        Complete(urb++, -ESHUTDOWN);
    }
    mBulkIn.clear();
    mEventsIn.clear();
    mOut.Clear();
    if (mCamera) mCamera->PowerCycle();
}

bool EmulatedDevice::Plugged() const {
    std::lock_guard lock(mMutex);
    return mPlugged;
}

void EmulatedDevice::Stall(uint8_t endpoint) {
    std::lock_guard lock(mMutex);
    if (endpoint == mInAddress) mHaltIn = true;
    if (endpoint == mOutAddress) mHaltOut = true;
    // Fails IN URBs already waiting on the halted endpoint at once, not only later ones.
    ProgressLocked(Clock::now());
}

bool EmulatedDevice::Stalled(uint8_t endpoint) const {
    std::lock_guard lock(mMutex);
    return endpoint == mInAddress ? mHaltIn : endpoint == mOutAddress ? mHaltOut : false;
}

void EmulatedDevice::InjectEmptyReads(int count) {
    std::lock_guard lock(mMutex);
    // Placed at the front with the earliest possible time, these come before any answer, even one
    // still delayed. A count of zero or less adds none.
    for (int i = 0; i < count; ++i) mBulkIn.push_front({{}, 0, Clock::time_point::min()});
    ProgressLocked(Clock::now());
}

void EmulatedDevice::CollectEvents() {
    std::lock_guard lock(mMutex);
    Clock::time_point now = Clock::now();
    TakeEvents(now);
    ProgressLocked(now);
}

EmulatedDevice::Stats EmulatedDevice::stats() const {
    std::lock_guard lock(mMutex);
    // The caller gets a copy taken under the lock, so the counters agree with each other.
    return mStats;
}

}  // namespace usbsim
