// quorvex-cli's shared parts: options, the connection to the bridge,
// results as text, downloads and progress lines. The commands live in
// quorvex-cli.cpp (camera queries and settings), Programs.cpp (capture
// programs and focus stacks) and Events.cpp (the camera's event stream).
#pragma once

#include <atomic>
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "quorvex/PtpGenericInterface.h"

namespace qcli {

constexpr uint16_t kResponseOk = 0x2001;

// Exit statuses: each kind of failure a script may want to react to has its
// own (docs/cli.md lists them).
enum ExitStatus : int {
    kExitOk = 0,
    kExitFailed = 1,         // anything else: the message says what
    kExitUsage = 2,          // a command line that makes no sense
    kExitCannotConnect = 3,  // nothing answers at the bridge's address
    kExitBridgeSilent = 4,   // the bridge took the connection but does not answer, or dropped it
    kExitNoCamera = 5,       // the bridge has no camera session
    kExitBusy = 6,           // the camera answered Device Busy: retry
    kExitReadOnly = 7,       // the property can't be set
};

struct Options {
    std::string host = "127.0.0.1";
    int port = 8326;
    bool json = false;
    std::string download;  // capture, bulb, interval, hdr, focus-stack: --download DIR
    // Capture programs, focus stacks and events; kNotGiven where not given.
    static constexpr long kNotGiven = LONG_MIN;
    double seconds = 0;          // events --seconds, 0 where not given
    long count = kNotGiven;      // hdr/focus-stack --count, events --count
    long shots = kNotGiven;      // interval --shots
    long every = kNotGiven;      // interval --every
    long delay = kNotGiven;      // interval/bulb --delay
    long step = kNotGiven;       // hdr/focus-stack --step
    std::string property;        // hdr --property
    bool raw = false;            // set --raw: a number is the raw value
};

// Set by Ctrl-C (SIGINT) once CatchInterrupt has been called.
extern std::atomic<bool> mInterrupted;
void CatchInterrupt();

// A port number in 1..65535, else 0.
int ParsePort(const char *text);
// An unsigned 32-bit number (decimal, 0x hexadecimal or 0 octal).
bool ParseNumber(const char *text, uint32_t *out);
// A number of seconds above 0, fractions allowed.
bool ParseSeconds(const char *text, double *out);

// The standard name of a PTP response code, or null.
const char *ResponseName(int code);
// "0x2009 (Invalid Object Handle)" for a response code, a plain
// description for the library's own negative results.
std::string Describe(int result);
// The exit status for a failed library call's result, from the result and
// the state of the connection.
int StatusFor(int result);
// Prints one line on standard error for a failed library call and returns
// its exit status: "quorvex-cli: WHAT: DESCRIPTION", prefixed with "camera
// busy, retry", "bridge not answering" or "no camera" where it is one of
// those.
int Fail(const char *what, int result);
// Prints "quorvex-cli: TEXT" on standard error; returns 1.
int Error(const char *format, ...) __attribute__((format(printf, 1, 2)));
// The same with a chosen exit status.
int ErrorWith(int status, const char *format, ...) __attribute__((format(printf, 2, 3)));

std::string Json(const char *text);
bool SameText(const char *a, const char *b);

// Connects to the bridge and installs the library. With camera, also
// checks that the bridge has a camera session and reads the camera's
// DeviceInfo. kExitOk, or the exit status after the error was printed.
int Connect(const Options &options, bool camera);
// The bridge's address as the messages show it, "127.0.0.1:8326".
std::string BridgeAddress();
// A control request with its answer's data; -1 when none came.
int Control(uint8_t code, std::string *answer);

// The library's property table, filled by the maker's session start.
void StartLibrarySession();
// A property of the table by its code or display name (any case), or null.
const PtpProperty *FindProperty(const char *nameOrCode);
// The display text of a property's value ("ISO 400"), else its number.
std::string ValueText(const PtpProperty *record, uint32_t value);

// Every object handle on every card.
int AllHandles(std::vector<uint32_t> *out);
// Handles of after that are not in before, in after's order.
std::vector<uint32_t> NewHandles(const std::vector<uint32_t> &before, const std::vector<uint32_t> &after);
// The object's own file name, without anything that could leave the
// directory it is written to.
std::string SafeName(const char *name, uint32_t handle);
// Downloads an object (or its thumbnail) into path, into its own name when
// path is empty; prints "N bytes written to PATH". 0, or 1 after an error.
int Download(uint32_t handle, const std::string &path, bool thumbnail);
// Downloads an object into DIR under its own name.
int DownloadInto(uint32_t handle, const std::string &dir);

// Writes bytes to path through a new temporary file (path plus ".part",
// never followed if it is a link), flushed before it is renamed to path.
// False, with the reason printed, when that fails.
bool WriteWhole(const std::string &path, const uint8_t *bytes, uint32_t length);

// Creates dir and any missing parents (as mkdir -p does). False, with the
// reason printed, when one cannot be made.
bool MakeDirectories(const std::string &dir);

// Progress of a long operation: on a terminal one line rewritten in place,
// otherwise one plain line per step, for scripts.
class Progress {
public:
    Progress();
    // Prints "TEXT" (a new plain line, or the terminal line replaced).
    void Show(const std::string &text);
    // Ends the terminal line, if one is shown.
    void Done();
    bool Terminal() const { return mTerminal; }

private:
    bool mTerminal;
    bool mOpen = false;
};

}  // namespace qcli
