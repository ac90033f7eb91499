// Checking a run of PTP containers that lie back to back in one buffer.
#pragma once

#include <cstdint>

// True when the run holds at least one container and every container
// length is at least 12 and the lengths add up exactly to length, so that
// walking the run container by container stays inside it.
bool PtpRun_IsWellFormed(const uint8_t *containers, uint32_t length);
