// The production USB backend: forwards every bus operation to libusb-1.0.
// Lives in its own library (quorvex_usb_libusb) so builds without libusb can
// leave it out.
#pragma once

struct UsbBackend;

// The libusb backend's table.
const UsbBackend *UsbLibusb_Backend();

// Makes libusb the transport's bus (Usb_SetBackend(UsbLibusb_Backend())).
void UsbLibusb_Install();
