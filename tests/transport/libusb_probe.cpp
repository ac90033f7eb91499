// Runs the transport on the libusb backend and prints what happened, one
// "name value" line per step. usb_libusb_test starts it on a bus faked by
// umockdev, where libusb enumerates, reads descriptors, opens and claims as
// on a real bus, while bulk transfers (no usbdevfs replay given) fail.

#include <cstdio>
#include <cstring>

#include "service/Log.h"
#include "transport/Usb.h"
#include "transport/UsbInternal.h"
#include "transport/UsbLibusb.h"

int main() {
    FILE *sink = fopen("/dev/null", "w");
    if (sink != nullptr) SetLogFd(sink);
    UsbLibusb_Install();
    UsbSetInitPause(10);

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
    printf("done\n");
    return 0;
}
