// The libusb backend under the real transport code on the router's byte
// order, with no bus behind it: libusb_probe runs under qemu with a root of
// the test's own as its -L directory, where /dev/bus/usb holds usbfs device
// nodes (plain files with the descriptors a usbfs node reads back) and /sys is
// empty, so the udev-less libusb enumerates through usbfs alone. Descriptors,
// their parsing by libusb and their copy into the seam's structures are what
// the router's build does with a plugged-in camera; the nodes answer no
// ioctl, so claiming the interface fails, as it does for a camera that
// another program holds.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tuple>

#include "support/TestSupport.h"

namespace transport_test {
namespace {

using qtest::Bytes;

void Append16Le(Bytes &out, uint16_t value) {
    out.push_back(static_cast<uint8_t>(value));
    out.push_back(static_cast<uint8_t>(value >> 8));
}

// What reading a usbfs node gives: the device descriptor with its 16-bit
// fields in the CPU's byte order (the kernel converts them), then the
// configuration descriptors as the device sent them, little-endian.
Bytes UsbfsNode(uint8_t deviceClass, uint16_t vendor, uint16_t product, const Bytes &configuration) {
    Bytes node = {18, 1, 0, 0, deviceClass, 0, 0, 64, 0, 0, 0, 0, 0, 0, 1, 2, 3, 1};
    const uint16_t fields[4] = {0x0200, vendor, product, 0x0002};
    const size_t offsets[4] = {2, 8, 10, 12};
    for (int i = 0; i < 4; ++i) memcpy(node.data() + offsets[i], &fields[i], 2);  // native order on purpose
    node.insert(node.end(), configuration.begin(), configuration.end());
    return node;
}

// One configuration with one interface of the given class and the three
// endpoints of a still-image device: bulk IN, bulk OUT, interrupt IN.
Bytes CameraConfiguration(uint8_t interfaceClass) {
    Bytes rest = {9, 4, 0, 0, 3, interfaceClass, 1, 1, 0};
    for (const auto &[address, attributes, packet] :
         {std::tuple<uint8_t, uint8_t, uint16_t>{0x81, 2, 512}, {0x02, 2, 512}, {0x83, 3, 8}}) {
        rest.insert(rest.end(), {7, 5, address, attributes});
        Append16Le(rest, packet);
        rest.push_back(address == 0x83 ? 9 : 0);
    }
    Bytes config = {9, 2};
    Append16Le(config, static_cast<uint16_t>(9 + rest.size()));
    config.insert(config.end(), {1, 1, 0, 0xC0, 50});
    config.insert(config.end(), rest.begin(), rest.end());
    return config;
}

const Bytes kRootHub = UsbfsNode(9, 0x1D6B, 0x0002,
                                 {9, 2, 25, 0, 1, 1, 0, 0xE0, 0, 9, 4, 0, 0, 1, 9, 0, 0, 0, 7, 5, 0x81, 3, 4, 0, 12});

// A root for the probe: the target's libraries of the root the tests run in,
// an empty /sys and the given usbfs nodes (path under /dev/bus/usb -> node).
class UsbfsRoot {
public:
    explicit UsbfsRoot(const std::vector<std::pair<std::string, Bytes>> &nodes) {
        mkdir(mDir.file("dev").c_str(), 0755);
        mkdir(mDir.file("dev/bus").c_str(), 0755);
        mkdir(mDir.file("dev/bus/usb").c_str(), 0755);
        mkdir(mDir.file("sys").c_str(), 0755);
        for (const auto &[path, node] : nodes) {
            mkdir(mDir.file("dev/bus/usb/" + path.substr(0, path.find('/'))).c_str(), 0755);
            qtest::WriteFile(mDir.file("dev/bus/usb/" + path), std::string(node.begin(), node.end()));
        }
        // The wrapper is "qemu-mips -L ROOT"; the probe gets this root instead.
        const char *wrapper = getenv("QUORVEX_EXEC_WRAPPER");
        std::istringstream words(wrapper ? wrapper : "");
        std::vector<std::string> command;
        for (std::string word; words >> word;) command.push_back(word);
        for (size_t i = 0; i + 1 < command.size(); ++i)
            if (command[i] == "-L") {
                if (symlink((command[i + 1] + "/lib").c_str(), mDir.file("lib").c_str()) != 0) mFailed = true;
                command[i + 1] = mDir.path();
            }
        std::string joined;
        for (const std::string &word : command) joined += word + " ";
        mWrapper = joined;
    }

    // Runs the probe with the steps given and returns its output.
    std::string Probe(const std::vector<std::string> &steps) {
        EXPECT_FALSE(mFailed);
        const std::string original = getenv("QUORVEX_EXEC_WRAPPER") ? getenv("QUORVEX_EXEC_WRAPPER") : "";
        setenv("QUORVEX_EXEC_WRAPPER", mWrapper.c_str(), 1);
        qtest::ChildProcess child(qtest::BinaryPath("libusb_probe"), steps, {}, mDir.file("output"));
        setenv("QUORVEX_EXEC_WRAPPER", original.c_str(), 1);
        EXPECT_TRUE(qtest::WaitUntil([&] { return !child.Running(); }, std::chrono::seconds(20)));
        return child.output();
    }

private:
    qtest::TempDir mDir;
    std::string mWrapper;
    bool mFailed = false;
};

const char kCameraDescription[] =
    "description-begin\n"
    "Device Class: 0x0\nDevice Protocol:0x0\nVendor ID:0x4A9\nProduct ID:0x323A\n"
    "Num Configuration:0x1\nConfiguration 0:\n\tNum Interfaces: 1\n"
    "\t\tNumber of alternate settings: 1\n"
    "\t\tInterface Number: 0\n\t\t\tInterface Class: 0x6\nSET AS CAMERA DEVICE\n"
    "\t\t\tNumber of Endpoints: 3\n"
    "\t\t\tDescriptor Type: 0x5\n\t\t\tEP Address: 0x81\n\t\t\tMax Packet Size: 0x200\n"
    "\t\t\tDescriptor Type: 0x5\n\t\t\tEP Address: 0x2\n\t\t\tMax Packet Size: 0x200\n"
    "\t\t\tDescriptor Type: 0x5\n\t\t\tEP Address: 0x83\n\t\t\tMax Packet Size: 0x8\n"
    "description-end\n";

TEST(LibusbOnUsbfs, ListsEveryNodeWithItsIdsInTheCpusByteOrder) {
    UsbfsRoot root({{"001/001", kRootHub}, {"001/005", UsbfsNode(0, 0x04A9, 0x323A, CameraConfiguration(6))}});
    std::string output = root.Probe({"list"});
    EXPECT_NE(output.find("list 1d6b:0002 address 1\n"), std::string::npos) << output;
    EXPECT_NE(output.find("list 04a9:323a address 5\n"), std::string::npos) << output;
}

TEST(LibusbOnUsbfs, TheCameraIsChosenAndDescribedButAnInterfaceWithoutIoctlsCannotBeClaimed) {
    // The camera alone: the transport moves on to the next device when a
    // claim fails, and describes the last one it looked at.
    UsbfsRoot root({{"001/002", UsbfsNode(0, 0x04A9, 0x323A, CameraConfiguration(6))}});
    std::string output = root.Probe({"initialize", "connected", "description"});
    EXPECT_NE(output.find("initialize -1\nconnected 0\n"), std::string::npos) << output;
    EXPECT_NE(output.find(kCameraDescription), std::string::npos) << output;
}

TEST(LibusbOnUsbfs, WithoutAStillImageInterfaceNothingIsOpened) {
    for (const Bytes &node : {kRootHub, UsbfsNode(0, 0x0781, 0x5567, CameraConfiguration(8))}) {
        UsbfsRoot root({{"001/001", kRootHub}, {"001/003", node}});
        std::string output = root.Probe({"initialize", "connected", "description"});
        EXPECT_NE(output.find("initialize -1\nconnected 0\ndescription-begin\n"), std::string::npos) << output;
        EXPECT_EQ(output.find("SET AS CAMERA DEVICE"), std::string::npos) << output;
    }
}

}  // namespace
}  // namespace transport_test
