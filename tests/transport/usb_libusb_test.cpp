// The libusb backend under the real transport code, on a USB bus faked by
// umockdev (sysfs and device nodes as libusb sees them on Linux), first
// without a device behind the node, then with the emulated camera.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "TransportFixture.h"
#include "support/TestSupport.h"
#ifdef QUORVEX_HAVE_USBSIM
#include "usbsim/UsbSimSupport.h"
#endif

namespace transport_test {
namespace {

bool HaveUmockdev() { return system("command -v umockdev-run >/dev/null 2>&1") == 0; }

// A umockdev description of one USB device with the given descriptors
// (device descriptor, then the configuration with its interfaces and
// endpoints, as the kernel exposes them in sysfs).
std::string UmockdevDevice(uint16_t vendor, uint16_t product, const Bytes &descriptors) {
    char ids[160];
    snprintf(ids, sizeof ids, "A: idVendor=%04x\nA: idProduct=%04x\nE: PRODUCT=%x/%x/1\n", vendor, product, vendor,
             product);
    std::string hex;
    for (uint8_t byte : descriptors) {
        char pair[3];
        snprintf(pair, sizeof pair, "%02x", byte);
        hex += pair;
    }
    return "P: /devices/pci0000:00/0000:00:14.0/usb1/1-1\nN: bus/usb/001/002\nE: DEVNAME=/dev/bus/usb/001/002\n"
           "E: DEVTYPE=usb_device\nE: DRIVER=usb\nE: SUBSYSTEM=usb\nE: BUSNUM=001\nE: DEVNUM=002\n" +
           std::string(ids) +
           "A: busnum=1\nA: devnum=2\nA: speed=480\nA: bNumConfigurations=1\nA: bConfigurationValue=1\n"
           "H: descriptors=" +
           hex + "\n";
}

Bytes Descriptors(uint16_t vendor, uint16_t product, uint8_t interfaceClass) {
    auto u16 = [](Bytes &out, uint16_t v) {
        out.push_back(static_cast<uint8_t>(v));
        out.push_back(static_cast<uint8_t>(v >> 8));
    };
    Bytes out = {18, 1, 0x00, 0x02, 0, 0, 0, 64};
    u16(out, vendor);
    u16(out, product);
    u16(out, 0x0002);
    out.insert(out.end(), {1, 2, 3, 1});
    Bytes config = {9, 2, 0, 0, 1, 1, 0, 0xC0, 50};
    Bytes rest = {9, 4, 0, 0, 3, interfaceClass, 1, 1, 0,
                  7, 5, 0x81, 2, 0x00, 0x02, 0,
                  7, 5, 0x02, 2, 0x00, 0x02, 0,
                  7, 5, 0x83, 3, 0x08, 0x00, 9};
    uint16_t total = static_cast<uint16_t>(config.size() + rest.size());
    config[2] = static_cast<uint8_t>(total);
    config[3] = static_cast<uint8_t>(total >> 8);
    out.insert(out.end(), config.begin(), config.end());
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

// Runs the probe on a bus holding the device and returns its output.
std::string Probe(const std::string &device) {
    qtest::TempDir dir;
    qtest::WriteFile(dir.file("bus.umockdev"), device);
    const char *asan = getenv("ASAN_OPTIONS");
    // umockdev preloads its library ahead of the sanitizer runtime.
    std::string asanOptions = std::string(asan ? asan : "") + ":verify_asan_link_order=0";
    qtest::ChildProcess child("umockdev-run", {"-d", dir.file("bus.umockdev"), "--", qtest::BinaryPath("libusb_probe")},
                              {{"ASAN_OPTIONS", asanOptions}}, dir.file("output"));
    EXPECT_TRUE(qtest::WaitUntil([&] { return !child.Running(); }, std::chrono::seconds(20)));
    return child.output();
}

class LibusbBackend : public ::testing::Test {
protected:
    void SetUp() override {
        if (!HaveUmockdev()) GTEST_SKIP() << "umockdev-run is not installed";
    }
};

TEST_F(LibusbBackend, EnumeratesOpensAndClaimsAFakedCamera) {
    std::string output = Probe(UmockdevDevice(0x04A9, 0x323A, Descriptors(0x04A9, 0x323A, 6)));
    EXPECT_NE(output.find("initialize 1\nconnected 1\n"), std::string::npos) << output;
    EXPECT_NE(output.find("description-begin\n"
                          "Device Class: 0x0\nDevice Protocol:0x0\nVendor ID:0x4A9\nProduct ID:0x323A\n"
                          "Num Configuration:0x1\nConfiguration 0:\n\tNum Interfaces: 1\n"
                          "\t\tNumber of alternate settings: 1\n"
                          "\t\tInterface Number: 0\n\t\t\tInterface Class: 0x6\nSET AS CAMERA DEVICE\n"
                          "\t\t\tNumber of Endpoints: 3\n"
                          "\t\t\tDescriptor Type: 0x5\n\t\t\tEP Address: 0x81\n\t\t\tMax Packet Size: 0x200\n"
                          "\t\t\tDescriptor Type: 0x5\n\t\t\tEP Address: 0x2\n\t\t\tMax Packet Size: 0x200\n"
                          "\t\t\tDescriptor Type: 0x5\n\t\t\tEP Address: 0x83\n\t\t\tMax Packet Size: 0x8\n"
                          "description-end\n"),
              std::string::npos)
        << output;
    // No usbdevfs replay is given, so transfers fail after their retry.
    EXPECT_NE(output.find("write -1\nread -1\n"), std::string::npos) << output;
    EXPECT_NE(output.find("closed 0\nreopen 1\ndone\n"), std::string::npos) << output;
}

TEST_F(LibusbBackend, DeviceWithoutAStillImageInterfaceIsNotOpened) {
    std::string output = Probe(UmockdevDevice(0x0781, 0x5567, Descriptors(0x0781, 0x5567, 8)));
    EXPECT_NE(output.find("initialize -1\nconnected 0\n"), std::string::npos) << output;
    EXPECT_NE(output.find("reopen -1\ndone\n"), std::string::npos) << output;
}

#ifdef QUORVEX_HAVE_USBSIM
// The same backend with transfers: the probe on the emulated camera of
// quorvex-usb-sim, whose usbdevfs node answers bulk URBs with USB's packet
// rules. Faults are injected before the probe starts.

// The probe's line for a read of the container the camera answers first.
std::string FirstAnswer(uint16_t code) {
    emu::Camera camera(*emu::FindProfile("generic"));
    Bytes command = Command(code, 0);
    emu::Camera::Answer answer = camera.Receive(command.data(), command.size());
    const Bytes &first = answer.containers.front();
    char line[64];
    snprintf(line, sizeof line, "read %zu type %u code 0x%04X\n", first.size(), bytes_to_uint16(first.data() + 4),
             bytes_to_uint16(first.data() + 6));
    return line;
}

std::string ProbeOnEmulatedCamera(const std::vector<std::string> &faults, const std::vector<std::string> &steps) {
    std::vector<std::string> args = {"--camera", "generic"};
    for (const std::string &fault : faults) {
        args.push_back("-c");
        args.push_back(fault);
    }
    args.push_back("--");
    args.push_back(qtest::BinaryPath("libusb_probe"));
    args.insert(args.end(), steps.begin(), steps.end());
    usbsim_test::Runner runner(args);
    EXPECT_EQ(runner.WaitForExit(std::chrono::seconds(20)), 0) << runner.output();
    return runner.output();
}

struct TransferCase {
    const char *name;
    std::vector<std::string> faults;
    std::vector<std::string> reads;  // what the reads after a GetDeviceInfo command bring
};

void PrintTo(const TransferCase &c, std::ostream *out) { *out << c.name; }

class LibusbTransfers : public LibusbBackend, public ::testing::WithParamInterface<TransferCase> {};

TEST_P(LibusbTransfers, ReachTheCameraWithOneRetryAfterClearingAHalt) {
    const TransferCase &c = GetParam();
    std::vector<std::string> steps = {"initialize", "command:0x1001"};
    for (size_t i = 0; i < c.reads.size(); ++i) steps.push_back("read:512");
    steps.push_back("close");
    std::string output = ProbeOnEmulatedCamera(c.faults, steps);
    std::string expected = "initialize 1\nwrite 12\n";
    for (const std::string &read : c.reads) expected += read;
    expected += "closed 0\ndone\n";
    EXPECT_NE(output.find(expected), std::string::npos) << output;
}

const std::string kResponseOk = "read 12 type 3 code 0x2001\n";

INSTANTIATE_TEST_SUITE_P(
    EmulatedCamera, LibusbTransfers,
    ::testing::Values(TransferCase{"Plain", {}, {FirstAnswer(0x1001), kResponseOk}},
                      // One zero-length packet: the read clears the halt on
                      // 0x81 and reads again.
                      TransferCase{"OneEmptyRead", {"empty-reads 1"}, {FirstAnswer(0x1001), kResponseOk}},
                      // Two: the retry brings nothing either, the read gives 0.
                      TransferCase{"TwoEmptyReads", {"empty-reads 2"}, {"read 0\n", FirstAnswer(0x1001), kResponseOk}},
                      TransferCase{"StalledIn", {"stall 0x81"}, {FirstAnswer(0x1001), kResponseOk}},
                      TransferCase{"StalledOut", {"stall 0x02"}, {FirstAnswer(0x1001), kResponseOk}}),
    [](const ::testing::TestParamInfo<TransferCase> &info) { return std::string(info.param.name); });

TEST_F(LibusbBackend, AReadWithNothingToReceiveTimesOutAndSoDoesItsRetry) {
    // 6 s for the read and 6 s for its retry.
    std::string output = ProbeOnEmulatedCamera({}, {"initialize", "read:512", "close"});
    EXPECT_NE(output.find("initialize 1\nread -7\nclosed 0\n"), std::string::npos) << output;
}

TEST_F(LibusbBackend, AnUnpluggedCameraIsNotFound) {
    std::string output = ProbeOnEmulatedCamera({"unplug"}, {"initialize", "connected"});
    EXPECT_NE(output.find("initialize -1\nconnected 0\n"), std::string::npos) << output;
}
#endif

}  // namespace
}  // namespace transport_test
