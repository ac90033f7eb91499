// The USB seam: the table of bus operations the USB transport runs on.
//
// Each entry mirrors one libusb-1.0 call with the default context (a null
// context), with the same arguments, results and error codes, so that the
// production backend is a thin forwarder to libusb and the emulated camera
// can stand in for a real bus. Devices and handles are opaque to the
// transport; a backend casts its own objects to these types.
#pragma once

#include <sys/types.h>

#include <cstdint>

struct UsbDevice;
struct UsbDeviceHandle;

// libusb's error codes (enum libusb_error), repeated so that code built
// without libusb can name them. The libusb backend checks that they match.
constexpr int USB_SUCCESS = 0;
constexpr int USB_ERROR_IO = -1;
constexpr int USB_ERROR_INVALID_PARAM = -2;
constexpr int USB_ERROR_ACCESS = -3;
constexpr int USB_ERROR_NO_DEVICE = -4;
constexpr int USB_ERROR_NOT_FOUND = -5;
constexpr int USB_ERROR_BUSY = -6;
constexpr int USB_ERROR_TIMEOUT = -7;
constexpr int USB_ERROR_OVERFLOW = -8;
constexpr int USB_ERROR_PIPE = -9;
constexpr int USB_ERROR_INTERRUPTED = -10;
constexpr int USB_ERROR_NO_MEM = -11;
constexpr int USB_ERROR_NOT_SUPPORTED = -12;
constexpr int USB_ERROR_OTHER = -99;

// The descriptor fields the transport reads, in host order, with libusb's
// field names.
struct UsbDeviceDescriptor {
    uint8_t bDeviceClass;
    uint8_t bDeviceSubClass;
    uint8_t bDeviceProtocol;
    uint16_t idVendor;
    uint16_t idProduct;
    uint16_t bcdDevice;
    uint8_t bNumConfigurations;
};

struct UsbEndpointDescriptor {
    uint8_t bDescriptorType;
    uint8_t bEndpointAddress;
    uint8_t bmAttributes;
    uint16_t wMaxPacketSize;
};

struct UsbInterfaceDescriptor {
    uint8_t bInterfaceNumber;
    uint8_t bAlternateSetting;
    uint8_t bInterfaceClass;
    uint8_t bInterfaceSubClass;
    uint8_t bInterfaceProtocol;
    uint8_t bNumEndpoints;  // entries in endpoint
    const UsbEndpointDescriptor *endpoint;
};

struct UsbInterface {
    const UsbInterfaceDescriptor *altsetting;
    int num_altsetting;  // entries in altsetting
};

struct UsbConfigDescriptor {
    uint8_t bConfigurationValue;
    uint8_t bNumInterfaces;  // entries in interface
    const UsbInterface *interface;
};

struct UsbBackend {
    int (*init)();                                    // libusb_init(NULL)
    void (*exit)();                                   // libusb_exit(NULL)
    void (*set_debug)(int level);                     // libusb_set_debug / log level option
    ssize_t (*get_device_list)(UsbDevice ***list);    // NULL-terminated; count or error
    void (*free_device_list)(UsbDevice **list, int unref_devices);
    UsbDevice *(*ref_device)(UsbDevice *device);
    void (*unref_device)(UsbDevice *device);
    int (*get_device_descriptor)(UsbDevice *device, UsbDeviceDescriptor *descriptor);
    int (*get_config_descriptor)(UsbDevice *device, uint8_t index, UsbConfigDescriptor **config);
    void (*free_config_descriptor)(UsbConfigDescriptor *config);
    int (*open)(UsbDevice *device, UsbDeviceHandle **handle);
    void (*close)(UsbDeviceHandle *handle);
    int (*kernel_driver_active)(UsbDeviceHandle *handle, int interface_number);
    int (*detach_kernel_driver)(UsbDeviceHandle *handle, int interface_number);
    int (*claim_interface)(UsbDeviceHandle *handle, int interface_number);
    int (*bulk_transfer)(UsbDeviceHandle *handle, unsigned char endpoint, unsigned char *data,
                         int length, int *transferred, unsigned int timeout_ms);
    int (*clear_halt)(UsbDeviceHandle *handle, unsigned char endpoint);
    // libusb_control_transfer; may be null (a bus without it answers
    // nothing but bulk transfers).
    int (*control_transfer)(UsbDeviceHandle *handle, uint8_t request_type, uint8_t request, uint16_t value,
                            uint16_t index, unsigned char *data, uint16_t length, unsigned int timeout_ms);
};

// Makes backend the bus the transport uses from the next Usb_Initialize on
// (null: none, every open fails). Call it while the camera link is closed.
void Usb_SetBackend(const UsbBackend *backend);
