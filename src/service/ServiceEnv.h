// Fixed paths and ports of the service, with the development seams.
//
// On the router every path and port is a constant. For tests and for
// development machines, four environment variables are read once at
// start-up: QUORVEX_ROOT is put in front of every fixed path (so the real
// binary runs against a temporary tree), QUORVEX_MASTER_PORT and
// QUORVEX_VIEWER_PORT replace the listening ports, QUORVEX_BIND_ADDRESS (an
// IPv4 address such as 127.0.0.1) keeps both listeners to one local address
// instead of every one. Unset, nothing changes.
#pragma once

#include <string>

constexpr int kDefaultMasterPort = 8326;
constexpr int kDefaultViewerPort = 8327;

// Reads the environment; later calls see the values of the first.
void ServiceEnv_Load();

// The fixed path with the root prefix in front ("" when unset).
std::string ServiceEnv_Path(const char *fixedPath);

int ServiceEnv_MasterPort();
int ServiceEnv_ViewerPort();

// QUORVEX_BIND_ADDRESS as given, "" when unset (listen on every address).
const std::string &ServiceEnv_BindAddress();
