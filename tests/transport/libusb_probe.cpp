// Runs the transport on the libusb backend and prints what happened, one
// "name value" line per step. usb_libusb_test starts it on a bus faked by
// umockdev: without a device handler (umockdev-run), where libusb
// enumerates, reads descriptors, opens and claims as on a real bus while
// bulk transfers fail; and on the emulated camera of quorvex-usb-sim, where
// transfers reach the camera.
//
//   libusb_probe                 initialize, describe, write a GetDeviceInfo
//                                command, read 512 bytes, close, reopen
//   libusb_probe STEP...         the steps given:
//     list                       libusb's device list, in its order
//     initialize | close | connected | description
//     command:CODE               write a command container (next transaction id)
//     read:CAPACITY              one ReadUsbMessage; prints the count, and the
//                                container type and code when there are 8 bytes
//     drain                      reads until a response container has come

#include <libusb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "service/Log.h"
#include "transport/ByteOrder.h"
#include "transport/Usb.h"
#include "transport/UsbInternal.h"
#include "transport/UsbLibusb.h"

namespace {

uint32_t mTransactionId = 0;

void List() {
    libusb_context *context = nullptr;
    if (libusb_init(&context) != 0) {
        printf("list failed\n");
        return;
    }
    libusb_device **devices = nullptr;
    ssize_t count = libusb_get_device_list(context, &devices);
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device_descriptor descriptor{};
        if (libusb_get_device_descriptor(devices[i], &descriptor) == 0)
            printf("list %04x:%04x address %d\n", descriptor.idVendor, descriptor.idProduct,
                   libusb_get_device_address(devices[i]));
    }
    if (count >= 0) libusb_free_device_list(devices, 1);
    libusb_exit(context);
}

void Command(uint16_t code) {
    uint8_t command[12];
    uint32_to_bytes(12, command);
    uint16_to_bytes(1, command + 4);
    uint16_to_bytes(code, command + 6);
    uint32_to_bytes(mTransactionId++, command + 8);
    printf("write %d\n", Usb_WriteMessage(command, sizeof command));
}

// One read; true when it brought a response container.
bool Read(int capacity) {
    std::vector<uint8_t> buffer(static_cast<size_t>(capacity > 0 ? capacity : 1));
    int count = ReadUsbMessage(buffer.data(), capacity);
    if (count >= 8)
        printf("read %d type %u code 0x%04X\n", count, bytes_to_uint16(buffer.data() + 4),
               bytes_to_uint16(buffer.data() + 6));
    else
        printf("read %d\n", count);
    return count >= 8 && bytes_to_uint16(buffer.data() + 4) == 3;
}

void Step(const std::string &step) {
    if (step == "list") {
        List();
    } else if (step == "initialize") {
        printf("initialize %d\n", Usb_Initialize());
    } else if (step == "close") {
        Usb_Close();
        printf("closed %d\n", Usb_IsConnected());
    } else if (step == "connected") {
        printf("connected %d\n", Usb_IsConnected());
    } else if (step == "description") {
        printf("description-begin\n%sdescription-end\n", UsbDeviceDescription());
    } else if (step.rfind("command:", 0) == 0) {
        Command(static_cast<uint16_t>(strtoul(step.c_str() + 8, nullptr, 0)));
    } else if (step.rfind("read:", 0) == 0) {
        Read(atoi(step.c_str() + 5));
    } else if (step == "drain") {
        for (int i = 0; i < 8 && !Read(512); ++i) {
        }
    } else {
        printf("unknown step %s\n", step.c_str());
    }
    fflush(stdout);
}

}  // namespace

int main(int argc, char **argv) {
    FILE *sink = fopen("/dev/null", "w");
    if (sink != nullptr) SetLogFd(sink);
    UsbLibusb_Install();
    UsbSetInitPause(10);

    std::vector<std::string> steps(argv + 1, argv + argc);
    if (steps.empty()) {
        printf("initialize %d\n", Usb_Initialize());
        printf("connected %d\n", Usb_IsConnected());
        printf("description-begin\n%sdescription-end\n", UsbDeviceDescription());
        uint8_t command[12] = {12, 0, 0, 0, 1, 0, 0x01, 0x10, 0, 0, 0, 0};
        printf("write %d\n", Usb_WriteMessage(command, sizeof command));
        uint8_t buffer[512];
        printf("read %d\n", ReadUsbMessage(buffer, sizeof buffer));
        Usb_Close();
        printf("closed %d\n", Usb_IsConnected());
        printf("reopen %d\n", Usb_Initialize());
        Usb_Close();
    } else {
        for (const std::string &step : steps) Step(step);
    }
    printf("done\n");
    return 0;
}
