// The libusb-1.0 backend of the USB seam. Every entry forwards to the libusb
// call of the same name with the default context; devices and handles are
// libusb's own objects behind the seam's opaque types, and descriptors are
// copied into the seam's structures.

#include "transport/UsbLibusb.h"

#include <libusb.h>

#include <new>

#include "transport/UsbBackend.h"

namespace {
// Each row pairs a seam constant with the libusb constant it must equal. The functions below
// return libusb's results untranslated, so a caller comparing against USB_ERROR_TIMEOUT relies on
// this equality. A code added to the seam is checked only once it has a row here.
constexpr int kSameCodes[][2] = {
    {USB_SUCCESS, LIBUSB_SUCCESS},
    {USB_ERROR_IO, LIBUSB_ERROR_IO},
    {USB_ERROR_INVALID_PARAM, LIBUSB_ERROR_INVALID_PARAM},
    {USB_ERROR_ACCESS, LIBUSB_ERROR_ACCESS},
    {USB_ERROR_NO_DEVICE, LIBUSB_ERROR_NO_DEVICE},
    {USB_ERROR_NOT_FOUND, LIBUSB_ERROR_NOT_FOUND},
    {USB_ERROR_BUSY, LIBUSB_ERROR_BUSY},
    {USB_ERROR_TIMEOUT, LIBUSB_ERROR_TIMEOUT},
    {USB_ERROR_OVERFLOW, LIBUSB_ERROR_OVERFLOW},
    {USB_ERROR_PIPE, LIBUSB_ERROR_PIPE},
    {USB_ERROR_INTERRUPTED, LIBUSB_ERROR_INTERRUPTED},
    {USB_ERROR_NO_MEM, LIBUSB_ERROR_NO_MEM},
    {USB_ERROR_NOT_SUPPORTED, LIBUSB_ERROR_NOT_SUPPORTED},
    {USB_ERROR_OTHER, LIBUSB_ERROR_OTHER},
};
// Evaluated at compile time through the static_assert below, so one unequal pair stops the build
// and nothing is checked at run time.
constexpr bool CodesMatch() {
    for (const auto &pair : kSameCodes)
        if (pair[0] != pair[1]) return false;
    return true;
}
static_assert(CodesMatch(), "the seam's error codes are libusb's");
}  // namespace

namespace {

// These casts change only the pointer's type. UsbDevice and UsbDeviceHandle are never defined
// here, so a seam pointer can be passed around and cast back but not dereferenced.
libusb_device *Native(UsbDevice *device) { return reinterpret_cast<libusb_device *>(device); }
UsbDevice *Seam(libusb_device *device) { return reinterpret_cast<UsbDevice *>(device); }
libusb_device_handle *Native(UsbDeviceHandle *handle) { return reinterpret_cast<libusb_device_handle *>(handle); }

// A copied configuration descriptor and the arrays it points into. The
// descriptor is the first member, so the pointer handed out converts back.
struct OwnedConfig {
    UsbConfigDescriptor config;
    // One flat array per level, shared by the whole configuration: the altsetting and endpoint
    // pointers of the copy point into the middle of these arrays and must not be freed one by one.
    UsbInterface *interfaces;
    UsbInterfaceDescriptor *settings;
    UsbEndpointDescriptor *endpoints;
};

// Also takes a half-built object: delete[] on a null array does nothing, so whichever allocations
// succeeded are released.
void FreeOwned(OwnedConfig *owned) {
    delete[] owned->interfaces;
    delete[] owned->settings;
    delete[] owned->endpoints;
    delete owned;
}

int Init() { return libusb_init(nullptr); }

void Exit() { libusb_exit(nullptr); }

// libusb_set_option takes the place of libusb_set_debug from this API version on, so the choice is
// made when compiling against the installed header.
void SetDebug(int level) {
#if LIBUSB_API_VERSION >= 0x01000106
    libusb_set_option(nullptr, LIBUSB_OPTION_LOG_LEVEL, level);
#else
    libusb_set_debug(nullptr, level);
#endif
}

// libusb's list is copied into one of the seam's type, so that no
// libusb_device* is ever read through a UsbDevice* lvalue. The list's
// references move to the copy.
ssize_t GetDeviceList(UsbDevice ***list) {
    libusb_device **native = nullptr;
    ssize_t count = libusb_get_device_list(nullptr, &native);
    if (count < 0) return count;
    // One slot more than the count holds the terminating null: 3 devices take 4 slots, and an
    // empty bus still yields a valid list holding just the null.
    auto **copy = new (std::nothrow) UsbDevice *[static_cast<size_t>(count) + 1];
    if (copy == nullptr) {
        // No copy exists to take over the references, so the 1 drops them along with libusb's
        // array.
        libusb_free_device_list(native, 1);
        return LIBUSB_ERROR_NO_MEM;
    }
    for (ssize_t i = 0; i < count; ++i) copy[i] = Seam(native[i]);
    copy[count] = nullptr;
    // The 0 frees libusb's array alone. Dropping the references here would leave the copied
    // pointers without a hold on their devices.
    libusb_free_device_list(native, 0);
    *list = copy;
    return count;
}

// Takes only lists made by GetDeviceList, since it releases them with delete[] and finds their end
// by the null entry. With unrefDevices 0 the references stay with the caller.
void FreeDeviceList(UsbDevice **list, int unrefDevices) {
    if (list == nullptr) return;
    if (unrefDevices)
        for (UsbDevice **device = list; *device != nullptr; ++device) libusb_unref_device(Native(*device));
    delete[] list;
}

UsbDevice *RefDevice(UsbDevice *device) { return Seam(libusb_ref_device(Native(device))); }

void UnrefDevice(UsbDevice *device) { libusb_unref_device(Native(device)); }

int GetDeviceDescriptor(UsbDevice *device, UsbDeviceDescriptor *out) {
    // Filled locally first, so a failed call leaves the caller's structure untouched. libusb
    // already delivers the multi-byte fields in host order, so they are copied without swapping.
    libusb_device_descriptor native{};
    int result = libusb_get_device_descriptor(Native(device), &native);
    if (result != 0) return result;
    out->bDeviceClass = native.bDeviceClass;
    out->bDeviceSubClass = native.bDeviceSubClass;
    out->bDeviceProtocol = native.bDeviceProtocol;
    out->idVendor = native.idVendor;
    out->idProduct = native.idProduct;
    out->bcdDevice = native.bcdDevice;
    out->bNumConfigurations = native.bNumConfigurations;
    return 0;
}

int GetConfigDescriptor(UsbDevice *device, uint8_t index, UsbConfigDescriptor **out) {
    libusb_config_descriptor *native = nullptr;
    int result = libusb_get_config_descriptor(Native(device), index, &native);
    if (result != 0) return result;

    // The first pass only counts, so that each array can be allocated once at its final size;
    // pointers into it then stay valid. Two interfaces, the first with one setting of 3 endpoints
    // and the second with settings of 0 and 2, give settingCount 3 and endpointCount 5.
    size_t settingCount = 0, endpointCount = 0;
    for (int i = 0; i < native->bNumInterfaces; ++i) {
        const libusb_interface &interface = native->interface[i];
        settingCount += static_cast<size_t>(interface.num_altsetting);
        for (int a = 0; a < interface.num_altsetting; ++a) endpointCount += interface.altsetting[a].bNumEndpoints;
    }
    // The braces null the array pointers, which FreeOwned needs if a later allocation fails.
    auto *owned = new (std::nothrow) OwnedConfig{};
    if (owned != nullptr) {
        // The extra element in each array keeps its size above zero; no count includes it.
        owned->interfaces = new (std::nothrow) UsbInterface[native->bNumInterfaces + 1u];
        owned->settings = new (std::nothrow) UsbInterfaceDescriptor[settingCount + 1];
        owned->endpoints = new (std::nothrow) UsbEndpointDescriptor[endpointCount + 1];
    }
    if (owned == nullptr || owned->interfaces == nullptr || owned->settings == nullptr ||
        owned->endpoints == nullptr) {
        if (owned != nullptr) FreeOwned(owned);
        libusb_free_config_descriptor(native);
        return LIBUSB_ERROR_NO_MEM;
    }

    owned->config.bConfigurationValue = native->bConfigurationValue;
    owned->config.bNumInterfaces = native->bNumInterfaces;
    owned->config.interface = owned->interfaces;
    // Both cursors run on across all interfaces and are never reset. In the example above the
    // interfaces start at settings 0 and 1, and the three settings start at endpoints 0, 3 and 3.
    UsbInterfaceDescriptor *setting = owned->settings;
    UsbEndpointDescriptor *endpoint = owned->endpoints;
    for (int i = 0; i < native->bNumInterfaces; ++i) {
        const libusb_interface &interface = native->interface[i];
        owned->interfaces[i].altsetting = setting;
        owned->interfaces[i].num_altsetting = interface.num_altsetting;
        for (int a = 0; a < interface.num_altsetting; ++a, ++setting) {
            const libusb_interface_descriptor &alt = interface.altsetting[a];
            setting->bInterfaceNumber = alt.bInterfaceNumber;
            setting->bAlternateSetting = alt.bAlternateSetting;
            setting->bInterfaceClass = alt.bInterfaceClass;
            setting->bInterfaceSubClass = alt.bInterfaceSubClass;
            setting->bInterfaceProtocol = alt.bInterfaceProtocol;
            setting->bNumEndpoints = alt.bNumEndpoints;
            // A setting without endpoints gets the position where the next one's begin, not null,
            // so readers must go by bNumEndpoints.
            setting->endpoint = endpoint;
            for (int e = 0; e < alt.bNumEndpoints; ++e, ++endpoint) {
                endpoint->bDescriptorType = alt.endpoint[e].bDescriptorType;
                endpoint->bEndpointAddress = alt.endpoint[e].bEndpointAddress;
                endpoint->bmAttributes = alt.endpoint[e].bmAttributes;
                endpoint->wMaxPacketSize = alt.endpoint[e].wMaxPacketSize;
            }
        }
    }
    // The copy holds no pointer into libusb's descriptor, so that can go before the copy is handed
    // out.
    libusb_free_config_descriptor(native);
    *out = &owned->config;
    return 0;
}

void FreeConfigDescriptor(UsbConfigDescriptor *config) {
    // Valid only for a pointer from GetConfigDescriptor: the cast steps from the first member back
    // to the owning object, whose arrays are freed with it.
    if (config != nullptr) FreeOwned(reinterpret_cast<OwnedConfig *>(config));
}

int Open(UsbDevice *device, UsbDeviceHandle **handle) {
    // Starts null and is set by libusb only on success, so a failed open gives the caller a null
    // handle.
    libusb_device_handle *native = nullptr;
    int result = libusb_open(Native(device), &native);
    *handle = reinterpret_cast<UsbDeviceHandle *>(native);
    return result;
}

void Close(UsbDeviceHandle *handle) { libusb_close(Native(handle)); }

// The result is a three-way answer, not a plain status: 1 when a kernel driver is attached, 0 when
// none is, negative on error.
int KernelDriverActive(UsbDeviceHandle *handle, int interface) {
    return libusb_kernel_driver_active(Native(handle), interface);
}

int DetachKernelDriver(UsbDeviceHandle *handle, int interface) {
    return libusb_detach_kernel_driver(Native(handle), interface);
}

int ClaimInterface(UsbDeviceHandle *handle, int interface) {
    return libusb_claim_interface(Native(handle), interface);
}

int BulkTransfer(UsbDeviceHandle *handle, unsigned char endpoint, unsigned char *data, int length,
                 int *transferred, unsigned int timeoutMs) {
    // A timeout can come after part of the data has moved, so transferred matters even when the
    // result is USB_ERROR_TIMEOUT.
    return libusb_bulk_transfer(Native(handle), endpoint, data, length, transferred, timeoutMs);
}

int ClearHalt(UsbDeviceHandle *handle, unsigned char endpoint) { return libusb_clear_halt(Native(handle), endpoint); }
// Success returns the number of bytes moved in the data stage, unlike BulkTransfer, which returns
// 0 and reports the count through transferred.
int ControlTransfer(UsbDeviceHandle *handle, uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                    unsigned char *data, uint16_t length, unsigned int timeoutMs) {
    return libusb_control_transfer(Native(handle), requestType, request, value, index, data, length, timeoutMs);
}

// The entries are matched by position, so their order must follow UsbBackend's members.
// KernelDriverActive, DetachKernelDriver and ClaimInterface share one signature, and swapping them
// would still compile.
const UsbBackend kLibusbBackend = {
    Init,
    Exit,
    SetDebug,
    GetDeviceList,
    FreeDeviceList,
    RefDevice,
    UnrefDevice,
    GetDeviceDescriptor,
    GetConfigDescriptor,
    FreeConfigDescriptor,
    Open,
    Close,
    KernelDriverActive,
    DetachKernelDriver,
    ClaimInterface,
    BulkTransfer,
    ClearHalt,
    ControlTransfer,
};

}  // namespace

// The table has static storage, so the pointer stays good for the whole run and is never freed.
const UsbBackend *UsbLibusb_Backend() { return &kLibusbBackend; }

void UsbLibusb_Install() { Usb_SetBackend(&kLibusbBackend); }
