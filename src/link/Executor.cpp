// Capture-program executor.
//
// The service cannot run capture programs yet: every upload is refused as
// failed, with its program type.

#include "link/HwPtp.h"

uint8_t HwPtp_HandleDelayMessage(const uint8_t *program, uint32_t) {
    constexpr uint8_t kStatusFailed = 1;
    return static_cast<uint8_t>(program[4] | kStatusFailed);
}

int InterruptDelayThread() { return 0; }
