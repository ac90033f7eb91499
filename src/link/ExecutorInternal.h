// Capture-program executor internals shared with its tests; not part of the
// camera-link module's interface.
#pragma once

#include <cstdint>

// The relay the executor sends PTP steps through, with the contract of
// HandlePtpMessageRelay: bytes written or -1, and the response code.
using CaptureStepRelay = int (*)(const uint8_t *containers, uint32_t length, uint16_t *responseCode);

// Replaces that relay (nullptr: HandlePtpMessageRelay again). Tests use it to
// answer PTP steps in-process without a camera; it must not be changed while
// a program runs.
void SetCaptureStepRelay(CaptureStepRelay relay);

// The executor's relay repeats a step answered busy every 0.5 s for at most
// this long; the step then fails as one answered not OK does.
constexpr uint32_t kBusyRepeatLimitSeconds = 60;

// The limit in use: kBusyRepeatLimitSeconds, or the development seam
// QUORVEX_BUSY_REPEAT_LIMIT_MS when it is set (read once).
uint32_t BusyRepeatLimitMilliseconds();

// True while the running capture program has been asked to cancel, or the
// service is stopping its programs.
bool CaptureProgramCancelled();
