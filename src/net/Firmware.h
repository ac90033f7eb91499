// Updates of the unit: the router's firmware through its upgrade tool, and
// the service's own executable.
//
// Both arrive from the master as data followed by a signature trailer (see
// docs/protocol.md) and are verified against the public keys in the unit's
// key directory before anything is written; data that fails the check is
// refused like a failed write.
#pragma once

#include <cstdint>

// Verifies the image, stores it as /tmp/sysupgrade.bin (mode 0600) and
// rewrites the upgrade tool's keep list so that the serial number file
// survives and the configuration directory does not. Returns 1 on success,
// 0 on any failure; no image is left behind then, not even one stored by an
// earlier request.
int PrepareFirmware(const uint8_t *image, uint32_t length);

// Drops the page cache and runs the upgrade tool on the stored image. Returns
// only if the tool returns (normally the router reboots); the upgrade failed
// then, and the stored image is removed.
void DoFirmwareUpgrade();

// Removes a stored firmware image, if any: it lives in the router's RAM.
// For an upgrade that will not run after all.
void DiscardFirmware();

// The hardware platform revision from the router's model name: 2 when its
// first line contains "v2", else 1 when it contains "v1", else 0.
int Firmware_GetPlatformVersion();

// Verifies a new service executable and installs it as /bin/Quorvex (mode
// 0755) through a temporary file and one rename, so the old executable is
// replaced whole or not at all. Returns 1 on success, 0 on failure.
int ReplaceBinary(const uint8_t *data, uint32_t length);
