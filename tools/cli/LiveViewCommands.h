// quorvex-cli's live-view commands (LiveViewCommands.cpp):
//
//   liveview [--frames N] [--out DIR]   as the master: live view on, N frames
//                                       saved (JPEG as .jpg, YUV frames as
//                                       .bmp), the frame rate; the frames are
//                                       shared with the bridge's viewers
//   watch [--frames N] [--out DIR] [--viewer-port P]
//                                       as a viewer: saves the frames a
//                                       master's live view shares
#pragma once

#include <string>

// The usage lines of the commands and of their options.
extern const char *const kLiveViewCommandsUsage;
extern const char *const kLiveViewOptionsUsage;

// Whether the word names one of these commands.
bool LiveViewCommands_Handles(const char *command);
// Whether the command talks to the bridge as its master (liveview), so the
// caller connects first; watch connects on the viewer port itself.
bool LiveViewCommands_NeedsMaster(const char *command);
// Whether the option (which takes a value) is one of these commands'; and
// storing its value: false for a value that is not one.
bool LiveViewCommands_TakesOption(const char *option);
bool LiveViewCommands_SetOption(const char *option, const char *value);
// Where the frames go (--out, the current directory by default).
const std::string &LiveViewCommands_OutputDirectory();

// Runs the command: the exit status. liveview expects the library connected
// to the master port and installed; watch connects to the viewer port of
// host and leaves the connection closed again.
int LiveViewCommands_Run(const char *command, const char *host);
