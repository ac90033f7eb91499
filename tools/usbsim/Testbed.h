// An emulated USB bus for programs that use libusb on Linux: a umockdev
// testbed (a fake sysfs tree and /dev/bus/usb nodes, seen through
// umockdev's preloaded library) with emulated devices whose usbdevfs ioctls
// are answered by EmulatedDevice.
//
// Creating a Testbed sets UMOCKDEV_DIR in this process's environment; a
// program started afterwards with libumockdev-preload in LD_PRELOAD (see
// PreloadFor) sees the bus instead of the real one, also as a separate
// process. The ioctl handlers run on umockdev's worker thread; the methods
// here may be called from any thread.
//
// Bus 1 holds a root hub (device 1) and the plugged devices, one per hub
// port; every plug (also a replug) gets the next device number.
#pragma once

#include <memory>
#include <string>

#include "emulator/Camera.h"
#include "usbsim/EmulatedDevice.h"

namespace usbsim {

class Testbed {
public:
    Testbed();
    ~Testbed();  // after the programs using the bus have ended
    Testbed(const Testbed &) = delete;
    Testbed &operator=(const Testbed &) = delete;

    // Plugs a camera into the next free port; with announce, programs
    // listening for hotplug events get an "add" uevent. Its port number.
    // The still-image interface has the usual endpoints, or the ones given.
    int PlugCamera(std::shared_ptr<emu::Camera> camera, bool announce, const emu::CameraEndpointNumbers &endpoints = {});
    // Pulls the cable: the device's URBs fail, a "remove" uevent goes out
    // and the device leaves sysfs. The camera loses power.
    void Unplug(int port);
    // Plugs the port's camera in again, as a new device.
    void Replug(int port);

    // The device now in the port (or last in it), null for an unknown port.
    std::shared_ptr<EmulatedDevice> Device(int port) const;
    // Its device number on bus 1 (0 for an unknown port).
    int DeviceNumber(int port) const;
    bool Plugged(int port) const;
    int Ports() const;

    // Wakes the handler of waiting URBs after a fault was injected.
    void Poke();

    std::string RootDir() const;

private:
    struct Impl;
    std::unique_ptr<Impl> mImpl;
};

// The LD_PRELOAD value for a program that is to see the bus: umockdev's
// preload library in front of what the environment preloads already, with
// sanitizerRuntime (when not empty: the runtime, possibly followed by
// libraries that must come before umockdev's) first of all, as a sanitizer
// runtime must come before every other library.
std::string PreloadFor(const std::string &sanitizerRuntime);

}  // namespace usbsim
