// The commands of quorvex-cli that live outside quorvex-cli.cpp. Each
// returns the process's exit status: 0 success, 1 failure.
#pragma once

#include "Cli.h"

namespace qcli {

// Programs.cpp: capture programs that the bridge runs, and focus stacks.
int Bulb(const Options &options, double seconds);
int Interval(const Options &options);
int ExposureSeries(const Options &options);
int FocusStack(const Options &options);

// Events.cpp: the camera's events as the library's polling queues them.
int Events(const Options &options);

}  // namespace qcli
