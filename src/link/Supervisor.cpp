// Camera session supervisor.
//
// There is no USB transport yet, so the supervisor thread only idles.

#include <unistd.h>

#include <atomic>

#include "link/HwPtp.h"

namespace {
std::atomic<int> mSessionActive{0};
}  // namespace

int HwPtp_IsSessionActive() { return mSessionActive.load(); }

void HwPtp_UsbClosed() { mSessionActive = 0; }

void *UsbLoop(void *) {
    for (;;) sleep(3600);
}
