// Fixed paths and ports of the service, with the development seams.
//
// On the router every path and port is a constant. For tests and for
// development machines, these environment variables are read once at
// start-up: QUORVEX_ROOT is put in front of every fixed path (so the real
// binary runs against a temporary tree), QUORVEX_MASTER_PORT and
// QUORVEX_VIEWER_PORT replace the listening ports, QUORVEX_BIND_ADDRESS (an
// IPv4 address such as 127.0.0.1) keeps the listeners to one local address
// instead of every one; QUORVEX_BUSY_REPEAT_LIMIT_MS shortens the executor's
// busy repeats for tests. Unset, nothing changes. QUORVEX_PTPIP_PORT turns
// the PTP/IP listener on.
#pragma once

#include <netinet/in.h>

#include <string>

constexpr int kDefaultMasterPort = 8326;
constexpr int kDefaultViewerPort = 8327;

// Reads the environment; later calls see the values of the first.
void ServiceEnv_Load();

// The fixed path with the root prefix in front ("" when unset).
std::string ServiceEnv_Path(const char *fixedPath);

int ServiceEnv_MasterPort();
int ServiceEnv_ViewerPort();

// The address every listener binds to: INADDR_ANY when QUORVEX_BIND_ADDRESS
// is unset, else that address. False (and a warning in the log) when it is
// set but not an IPv4 address: the listener then stays closed rather than
// open on every address.
bool ServiceEnv_ListenAddress(struct in_addr *address);

// Development seam QUORVEX_BUSY_REPEAT_LIMIT_MS: how long the capture-program
// executor repeats a step the camera answers busy, in milliseconds; -1 when
// unset (the executor then uses its own constant).
long ServiceEnv_BusyRepeatLimitMs();

// The PTP/IP port from QUORVEX_PTPIP_PORT, or 0 when PTP/IP is off (the
// default: the router's init script sets it from its configuration).
int ServiceEnv_PtpIpPort();
