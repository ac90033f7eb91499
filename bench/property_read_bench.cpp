// How long a host's property read takes, idle and while a Canon bulb
// exposure holds the shutter button down (its press holds the library's
// event-loop lock until the release). The library on an emulated EOS body
// on the emulated bus, through the real USB transport. Prints figures;
// asserts nothing.
//
//   property_read_bench [SECONDS]   the bulb's length, 1 unless given

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "camera/generic/GenericInternal.h"
#include "emulator/Bus.h"
#include "emulator/Camera.h"
#include "emulator/Profile.h"
#include "quorvex/PtpGenericInterface.h"
#include "transport/Usb.h"
#include "transport/UsbInternal.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kShutterSpeed = 0xD102;
constexpr int kOk = 0x2001;

double Microseconds(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Reads Shutter Speed's text until told to stop: the slowest read and the
// mean, in microseconds.
struct Figures {
    int reads = 0;
    double mean = 0, slowest = 0;
};

Figures ReadUntil(const std::atomic<bool> &stop, int atMost) {
    Figures figures;
    double total = 0;
    while (!stop.load() && figures.reads < atMost) {
        char text[64];
        const Clock::time_point start = Clock::now();
        PtpGenericInterface_GetPropertyText(kShutterSpeed, text, sizeof text);
        const double took = Microseconds(Clock::now() - start);
        total += took;
        figures.slowest = std::max(figures.slowest, took);
        ++figures.reads;
    }
    figures.mean = figures.reads != 0 ? total / figures.reads : 0;
    return figures;
}

void Print(const char *what, const Figures &figures) {
    printf("%-44s %8d reads  mean %9.3f us  slowest %12.1f us\n", what, figures.reads, figures.mean,
           figures.slowest);
}

}  // namespace

int main(int argc, char **argv) {
    const double seconds = argc > 1 ? atof(argv[1]) : 1.0;
    emu::Bus bus;
    UsbSetInitPause(10);
    bus.Install();
    auto camera = std::make_shared<emu::Camera>(*emu::FindProfile("canon"));
    bus.PlugCamera(camera);
    if (Usb_Initialize() != 1) return 1;
    PtpGenericInterface_Initialize(Usb_WritePtpMessage, Usb_ReadPtpMessageEndian, Usb_SetLock, nullptr);
    if (PtpGenericInterface_OpenSession() != kOk || PtpGenericInterface_StartSession(1) != kOk) return 1;
    // Manual exposure with a bulb shutter speed.
    if (!camera->Dial(kShutterSpeed, emu::PropertyValue{0x0C, {}}) || PtpGenericInterface_EventCheck(1) != kOk)
        return 1;

    std::atomic<bool> never{false};
    Print("idle", ReadUntil(never, 100000));

    if (PtpGenericInterface_StartBulb() != kOk) return 1;
    std::atomic<bool> released{false};
    Figures during;
    std::thread reader([&] { during = ReadUntil(released, 1 << 30); });
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    PtpGenericInterface_StopBulb();
    released = true;
    reader.join();
    char label[64];
    snprintf(label, sizeof label, "during a %.1f s bulb (another thread's press)", seconds);
    Print(label, during);
    Generic_ClearProperties();
    Usb_Close();
    return 0;
}
