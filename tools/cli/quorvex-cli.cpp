// quorvex-cli: the reference host app. It links the camera-control library
// and reaches the camera through a bridge with the library's host
// transport, exactly as a phone or desktop app does: everything it does, an
// app can do with the public headers.
//
//   quorvex-cli [OPTIONS] COMMAND [ARGS]   (quorvex-cli --help lists them)
//
// It connects as the master, so it replaces any app that is the master now.

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "Cli.h"
#include "Commands.h"
#include "LiveViewCommands.h"
#include "quorvex/PtpGenericInterface.h"
#include "quorvex/PtpHostTransport.h"

namespace {

using namespace qcli;

// Request codes for Control. The functions below count a request as answered when Control returns
// 1, and then read the answer's bytes from the string they passed in.
constexpr uint8_t kControlSessionActive = 0x10;
constexpr uint8_t kControlSerial = 0x20;
constexpr uint8_t kControlVersion = 0x30;
constexpr uint8_t kControlLog = 0x40;
constexpr uint8_t kControlViewerTitles = 0x90;
constexpr uint8_t kViewerTitleSeparator = 0x5D;
// In seconds: Capture multiplies it by 1000 for the library's wait, 30000 ms, and prints it
// unchanged when the wait runs out.
constexpr int kCaptureWaitSeconds = 30;

// PrintCommandUsage also reads this text, so its layout matters: a command's line starts with two
// spaces and the name, and its description lines start with at least 12 spaces. A description line
// indented less would end that command's usage early.
constexpr const char *kUsage =
    "usage: quorvex-cli [OPTIONS] COMMAND [ARGS]\n"
    "\n"
    "commands:\n"
    "  info [--json]              session state and the camera's DeviceInfo\n"
    "  ls                         the objects on the camera's cards: handle, size, format, name\n"
    "  get HANDLE [FILE]          download an object (into its own name when FILE is not given)\n"
    "  get-object HANDLE FILE     the same, as older scripts call it\n"
    "  thumb HANDLE [FILE]        download an object's thumbnail\n"
    "  props [--json]             every property the library knows: name, value, allowed values, read-only\n"
    "  set NAME-OR-CODE VALUE [--raw]\n"
    "                             set a property by its name or code to a value by its text (\"ISO 800\"),\n"
    "                             or without its prefix or unit (800, 5.6, 1/125); --raw: a number is the\n"
    "                             camera's own value\n"
    "  capture [--download DIR]   take a picture when the camera is ready, wait for it (and download it\n"
    "                             into DIR)\n"
    "  bulb SECONDS [--delay D]   a bulb exposure (the camera set to Bulb first), after D seconds\n"
    "  interval --shots N --every S [--delay D]\n"
    "                             N pictures S seconds apart, the first after D seconds\n"
    "  hdr --property P --count N [--step K]\n"
    "                             an exposure series: N pictures with P stepped K (1) list entries\n"
    "                             apart around its current value (ISO, Aperture, Shutter Speed, ...)\n"
    "  focus-stack --count N --step K\n"
    "                             N pictures with the lens driven K steps between them\n"
    "                             (negative K: towards the camera)\n"
    "  events [--count N] [--seconds S] [--json]\n"
    "                             print the camera's events as they come, until Ctrl-C\n"
    "                             (--json: one JSON object per line)\n"
    "  viewers                    the titles of the viewer apps\n"
    "  log                        the bridge's log\n"
    "  version                    the bridge's service version and the unit's serial number\n"
    "\n"
    "options (before or after the command):\n"
    "  --host H   the bridge's address (default: $QUORVEX_HOST, else 127.0.0.1)\n"
    "  --port P   its master port (default: $QUORVEX_MASTER_PORT, else 8326)\n"
    "  --json     machine-readable output (info, props, events)\n"
    "  --download DIR  capture, bulb, interval, hdr, focus-stack: download the new pictures\n"
    "  --help     this text\n"
    "\n"
    "Ctrl-C cancels a running capture program or focus stack.\n"
    "Errors print one line naming the PTP response code; exit status: 0 success, 1 failure,\n"
    "2 usage, 3 cannot connect, 4 bridge not answering, 5 no camera, 6 camera busy (retry),\n"
    "7 read-only property.\n";

// The whole help as an error: the same text that --help prints to standard output with status 0
// goes to standard error here, and the usage status is returned for main to exit with.
int Usage() {
    fputs(kUsage, stderr);
    fprintf(stderr, "\nlive view:\n%s%s", kLiveViewCommandsUsage, kLiveViewOptionsUsage);
    return kExitUsage;
}

// Prints the usage lines of one command, found in a usage text: the line
// that starts with the command's name and the description lines under it.
bool PrintCommandUsage(const char *text, const std::string &command) {
    const std::string all = text;
    const std::string start = "  " + command;
    size_t at = 0;
    while (at < all.size()) {
        size_t end = all.find('\n', at);
        if (end == std::string::npos) end = all.size();
        const std::string line = all.substr(at, end - at);
        at = end + 1;
        // The name must be followed by a space or the end of the line, so that one name does not
        // match a longer one. For "get" the start is "  get", five characters; in "  get-object
        // HANDLE FILE" the next character is '-', so that line is passed over.
        if (line.compare(0, start.size(), start) != 0 || (line.size() > start.size() && line[start.size()] != ' '))
            continue;
        // Dropping the two leading spaces leaves the command's synopsis, which follows the
        // program's name. The loop below then copies the description lines and stops at the first
        // line with a smaller indent, such as the next command or a blank line.
        fprintf(stderr, "usage: quorvex-cli %s\n", line.substr(2).c_str());
        // Description lines are indented far past the names.
        while (at < all.size() && all.compare(at, 12, std::string(12, ' ')) == 0) {
            end = all.find('\n', at);
            if (end == std::string::npos) end = all.size();
            fprintf(stderr, "%s\n", all.substr(at, end - at).c_str());
            at = end + 1;
        }
        return true;
    }
    // Not found is no error yet: the caller uses it to try the live-view usage text next.
    return false;
}

// A usage error in one command's line: that command's usage, not the
// whole help.
int Usage(const std::string &command) {
    // The second text is searched only when the first has no such command. A word found in
    // neither, such as a mistyped command, gets the whole help.
    if (!PrintCommandUsage(kUsage, command) && !PrintCommandUsage(kLiveViewCommandsUsage, command))
        return Usage();
    fputs("(quorvex-cli --help lists every command and option)\n", stderr);
    return kExitUsage;
}

// Returns nullptr for a format without a name here, and List then shows the number itself, such as
// 0x3002.
const char *FormatName(uint16_t format) {
    switch (format) {
    case 0x3000: return "undefined";
    case 0x3001: return "folder";
    case 0x3004: return "text";
    case 0x3008: return "WAV";
    case 0x300A: return "AVI";
    case 0x300B: return "MPEG";
    case 0x3801: return "JPEG";
    case 0x3802: return "TIFF/EP";
    case 0x3804: return "BMP";
    case 0x380D: return "TIFF";
    case 0xB103: return "CR2";
    case 0xB108: return "CR3";
    default: return nullptr;
    }
}

const char *TypeName(uint32_t type) {
    switch (type) {
    case PTP_TYPE_INT8: return "INT8";
    case PTP_TYPE_UINT8: return "UINT8";
    case PTP_TYPE_INT16: return "INT16";
    case PTP_TYPE_UINT16: return "UINT16";
    case PTP_TYPE_INT32: return "INT32";
    case PTP_TYPE_UINT32: return "UINT32";
    case PTP_TYPE_STR: return "STR";
    default: return "UNKNOWN";
    }
}

// Three results: 1 open, 0 closed, -1 when the bridge gave no usable answer. Test for the negative
// value first, since -1 would otherwise count as true. An empty answer is treated as none, because
// the state is its first byte.
int SessionOpen() {
    std::string answer;
    if (Control(kControlSessionActive, &answer) != 1 || answer.empty()) return -1;
    return answer[0] != 0 ? 1 : 0;
}

// --- Commands ---------------------------------------------------------------

int Info(const Options &options) {
    // Asked before the camera's data, so that a silent bridge gets its own exit status instead of
    // showing up as a failed GetDeviceInfo.
    int open = SessionOpen();
    if (open < 0) return ErrorWith(kExitBridgeSilent, "bridge not answering: no answer to the session query");
    static PtpCameraInfo info;
    int result = PtpGenericInterface_GetCameraInfo(&info);
    if (result != kResponseOk) return Fail("GetDeviceInfo", result);
    if (options.json) {
        // The format puts no quotes around the four texts because Json supplies them. The codes
        // below are plain hexadecimal, so their quotes stand in the format.
        printf("{\"session_open\": %s, \"manufacturer\": %s, \"model\": %s, \"device_version\": %s, "
               "\"serial_number\": %s, \"vendor_extension_id\": %u, \"operations\": [",
               open ? "true" : "false", Json(info.manufacturer).c_str(), Json(info.model).c_str(),
               Json(info.deviceVersion).c_str(), Json(info.serialNumber).c_str(), info.vendorExtensionId);
        // The list stops at PTP_MAX_CODES even if the camera's count is larger. The plain output
        // further down prints the count as reported.
        for (uint32_t i = 0; i < info.operationCount && i < PTP_MAX_CODES; ++i)
            printf("%s\"0x%04X\"", i ? ", " : "", info.operations[i]);
        printf("], \"properties\": [");
        for (uint32_t i = 0; i < info.propertyCount && i < PTP_MAX_CODES; ++i)
            printf("%s\"0x%04X\"", i ? ", " : "", info.properties[i]);
        printf("]}\n");
        return 0;
    }
    printf("Session open: %s\n", open ? "yes" : "no");
    printf("Manufacturer: %s\n", info.manufacturer);
    printf("Model: %s\n", info.model);
    printf("Serial number: %s\n", info.serialNumber);
    printf("Operations: %u\n", info.operationCount);
    printf("Properties: %u\n", info.propertyCount);
    return 0;
}

// Prints each object as soon as its information arrives. If one cannot be read, the listing ends
// there with that error's status, so the closing total appears only after a complete list.
int List() {
    std::vector<uint32_t> handles;
    int result = AllHandles(&handles);
    if (result != kResponseOk) return Fail("GetObjectHandles", result);
    for (uint32_t handle : handles) {
        static PtpObjectInfo object;
        result = PtpGenericInterface_GetObjectInfo(handle, &object);
        if (result != kResponseOk) return Fail("GetObjectInfo", result);
        const uint16_t format = object.objectFormat;
        const uint32_t size = object.compressedSize;
        const char *name = FormatName(format);
        char formatText[16];
        // Filled only for a format without a name, which is also the only case in which the line
        // below prints it. "0x" and four digits fit easily in the 16 bytes.
        if (name == nullptr) snprintf(formatText, sizeof formatText, "0x%04X", format);
        printf("%-6u %12u  %-9s %s\n", handle, size, name != nullptr ? name : formatText, object.fileName);
    }
    printf("%zu object%s\n", handles.size(), handles.size() == 1 ? "" : "s");
    return 0;
}

// Writes one property as a JSON object without a separator or line break around it; Properties
// adds those. A text property's value is written as a JSON string, or an empty one when the record
// has no text, and other types as a number.
void PrintPropertyJson(const PtpProperty *record) {
    const uint32_t code = record->code;
    const uint32_t type = record->dataType;
    const uint32_t value = record->value;
    const char *valueText = record->valueText;
    const uint8_t count = record->allowedCount;
    const PtpAllowedValue *allowed = record->allowedValues;
    const uint8_t getSet = record->getSet;
    const char *name = record->name;
    printf("{\"code\": \"0x%04X\", \"name\": %s, \"type\": \"%s\", \"value\": ", code, Json(name).c_str(),
           TypeName(type));
    if (type == PTP_TYPE_STR)
        printf("%s", Json(valueText != nullptr ? valueText : "").c_str());
    else
        printf("%u", value);
    char text[256];
    PtpGenericInterface_GetPropertyText(code, text, sizeof text);
    printf(", \"text\": %s, \"settable\": %s, \"allowed\": [", Json(text).c_str(), getSet == 1 ? "true" : "false");
    for (uint8_t i = 0; i < count && allowed != nullptr; ++i) {
        uint32_t option = 0;
        char optionText[256];
        // An option the library does not give ends the list instead of being skipped. The comma
        // before each later entry therefore always follows a printed one, and the closing brackets
        // still come.
        if (PtpGenericInterface_GetPropertyOption(code, i, &option, optionText, sizeof optionText) != 1) break;
        printf("%s{\"value\": %u, \"text\": %s}", i ? ", " : "", option, Json(optionText).c_str());
    }
    printf("]}");
}

// A list of more than a few numbers without display texts, evenly spaced,
// is a range: printed as one, it is readable.
bool PrintRange(const PtpProperty *record) {
    const uint8_t count = record->allowedCount;
    const PtpAllowedValue *allowed = record->allowedValues;
    // Short lists are left to the caller to print in full. The minimum of 8 also guarantees that
    // the first two entries, read next, exist.
    if (count < 8 || allowed == nullptr || record->dataType == PTP_TYPE_STR) return false;
    const PtpAllowedValue first = allowed[0], second = allowed[1];
    // Equal or falling values are no range here. The check also keeps the unsigned subtraction
    // below from wrapping, so the step is at least 1.
    if (second.value <= first.value) return false;
    const uint32_t step = second.value - first.value;
    for (uint8_t i = 1; i < count; ++i) {
        const PtpAllowedValue entry = allowed[i];
        // Entry i must be the first value plus i steps. Eight entries 100, 110, ... 170 give a
        // step of 10, and the last must be 100 + 10 * 7 = 170; they print as "100 to 170 in steps
        // of 10". One gap or one display text and the caller prints the whole list.
        if (entry.text != nullptr || entry.value != first.value + step * i) return false;
    }
    printf("       allowed: %u to %u in steps of %u\n", first.value, allowed[count - 1].value, step);
    return true;
}

int Properties(const Options &options) {
    // The property table is filled by the session start, so this comes before the count is read.
    StartLibrarySession();
    const uint32_t count = PtpGenericInterface_NumberOfProperties();
    if (options.json) printf("[");
    for (uint32_t i = 0; i < count; ++i) {
        const PtpProperty *record = PtpGenericInterface_GetPropertyAtIndex(i);
        if (record == nullptr) continue;
        if (options.json) {
            if (i != 0) printf(",\n ");
            PrintPropertyJson(record);
            continue;
        }
        const uint32_t code = record->code;
        const char *name = record->name;
        char text[256];
        PtpGenericInterface_GetPropertyText(code, text, sizeof text);
        // Every value has a text; a text property's may be empty, shown as "".
        const uint32_t type = record->dataType;
        printf("0x%04X %-28s %-10s %s\n", code, name != nullptr ? name : "", record->getSet == 1 ? "" : "read-only",
               type == PTP_TYPE_STR && text[0] == '\0' ? "\"\"" : text);
        const uint8_t allowed = record->allowedCount;
        // True means the line is already printed, so this branch has nothing left to do. False
        // means nothing was printed, and the full list follows if there are allowed values.
        if (PrintRange(record)) {
            // A long run of evenly spaced numbers, shown as its range.
        } else if (allowed != 0) {
            printf("       allowed:");
            for (uint32_t j = 0; j < allowed; ++j) {
                uint32_t option = 0;
                char optionText[128];
                if (PtpGenericInterface_GetPropertyOption(code, j, &option, optionText, sizeof optionText) != 1) break;
                printf(" %s", optionText[0] != '\0' ? optionText : "\"\"");
                if (j + 1 < allowed) printf(",");
            }
            printf("\n");
        }
    }
    if (options.json) printf("]\n");
    if (!options.json && count == 0) printf("no properties (the library has no driver for this camera's maker yet)\n");
    return 0;
}

// The allowed values' texts, for an error message: "a, b, c".
std::string AllowedTexts(uint32_t code, uint8_t count) {
    std::string texts;
    for (uint32_t j = 0; j < count; ++j) {
        uint32_t option = 0;
        char optionText[128];
        if (PtpGenericInterface_GetPropertyOption(code, j, &option, optionText, sizeof optionText) != 1) break;
        // Testing for an empty string is enough to place the commas: an option without text is
        // added as two quote characters, so the string is no longer empty after the first entry.
        if (!texts.empty()) texts += ", ";
        texts += optionText[0] != '\0' ? optionText : "\"\"";
    }
    return texts;
}

// The steps go from local to remote: find the record, refuse a read-only one, turn the text into
// one of the property's values, and only then send it. The earlier failures thus leave the
// camera's setting alone. ValueText turns the number back into text for the last message.
int Set(const Options &options, const char *nameOrCode, const char *valueText) {
    StartLibrarySession();
    const PtpProperty *record = FindProperty(nameOrCode);
    if (record == nullptr) {
        fprintf(stderr, "quorvex-cli: no property %s (quorvex-cli props lists them)\n", nameOrCode);
        return 1;
    }
    const uint32_t code = record->code;
    // The camera lists it as read-only: said before any value is looked up
    // (a read-only record often lists no values at all) and nothing is sent.
    if (record->getSet != 1)
        return ErrorWith(kExitReadOnly, "read-only: %s is read-only on this camera (0x%04X; nothing was sent)",
                         nameOrCode, code);
    const uint8_t allowed = record->allowedCount;
    // By its text, then without the usual prefix or unit, then (--raw) as
    // the camera's own number.
    uint32_t value = 0;
    // There are three outcomes: one value found, several that fit (ambiguous), or none. Only the
    // first goes on to the camera; the other two differ in the wording of the error and both list
    // the allowed values when the record has any.
    const int found = PtpGenericInterface_FindPropertyValue(code, valueText, options.raw ? PTP_MATCH_RAW : 0, &value);
    if (found != PTP_VALUE_FOUND) {
        const char *why = found == PTP_VALUE_AMBIGUOUS ? "stands for more than one value of" : "is not a value of";
        if (allowed != 0)
            fprintf(stderr, "quorvex-cli: %s %s %s; allowed: %s\n", valueText, why, nameOrCode,
                    AllowedTexts(code, allowed).c_str());
        else
            fprintf(stderr, "quorvex-cli: %s %s %s (quorvex-cli props lists them)\n", valueText, why, nameOrCode);
        return 1;
    }
    int result = PtpGenericInterface_SetPropertyValue(code, value, 0);
    // 0x200F is PTP's Access Denied, accepted here with either sign. The record said the property
    // could be set but the camera refused, so the exit status is the same as for a property listed
    // as read-only.
    if (result == -0x200F || result == 0x200F)
        return ErrorWith(kExitReadOnly, "read-only: the camera refused to set 0x%04X: %s", code,
                         Describe(result).c_str());
    if (result != kResponseOk) return Fail("SetPropertyValue", result);
    // The camera took the value; the table learns it from the camera's
    // next event, so say what was asked for.
    printf("0x%04X set to %s\n", code, ValueText(record, value).c_str());
    return 0;
}

int Capture(const Options &options) {
    // The library's own capture (its maker's way, refused at bulb) needs
    // the maker and the table of a session start.
    StartLibrarySession();
    uint32_t added = 0;
    const int result = PtpGenericInterface_CaptureAndWait(kCaptureWaitSeconds * 1000u, &added);
    if (result == PTP_ERROR_TIMEOUT) {
        fprintf(stderr, "quorvex-cli: no new picture appeared within %d s\n", kCaptureWaitSeconds);
        return 1;
    }
    // Device Busy has an exit status of its own, so that a script can tell "try again" from a real
    // failure.
    if (result == 0x2019)
        return ErrorWith(kExitBusy, "camera busy, retry: still busy after %u s of tries (0x2019, Device Busy)",
                         PTP_CAPTURE_BUSY_RETRY_MS / 1000u);
    if (result != kResponseOk) return Fail("InitiateCapture", result);
    printf("captured object %u\n", added);
    if (options.download.empty()) return 0;
    // The object's information is needed only for its file name, so it is fetched only when there
    // is something to download. A failure here comes after the picture was taken, and its handle
    // has already been printed.
    static PtpObjectInfo object;
    const int info = PtpGenericInterface_GetObjectInfo(added, &object);
    if (info != kResponseOk) return Fail("GetObjectInfo", info);
    // The name comes from the camera, so it goes through SafeName before it is joined to the
    // directory. main has created that directory before connecting.
    return Download(added, options.download + "/" + SafeName(object.fileName, added), false);
}

int Viewers() {
    std::string titles;
    if (Control(kControlViewerTitles, &titles) != 1)
        return ErrorWith(kExitBridgeSilent, "bridge not answering: no answer to the viewer query");
    size_t count = 0;
    // The separator stands between titles, so n separators mean n + 1 titles. With "A]B", size 3,
    // start goes 0, 2, 4 and two titles print. With "A]", size 2, start reaches 2, which "<="
    // still lets in, and the empty last title prints as "(no title)". An answer without bytes is
    // no title at all and skips the loop.
    for (size_t start = 0; !titles.empty() && start <= titles.size();) {
        size_t end = titles.find(static_cast<char>(kViewerTitleSeparator), start);
        if (end == std::string::npos) end = titles.size();
        std::string title = titles.substr(start, end - start);
        printf("%s\n", title.empty() ? "(no title)" : title.c_str());
        ++count;
        start = end + 1;
    }
    if (count == 0) printf("no viewers\n");
    return 0;
}

int Log() {
    std::string log;
    if (Control(kControlLog, &log) != 1)
        return ErrorWith(kExitBridgeSilent, "bridge not answering: no answer to the log request");
    // An empty log is still a success with status 0. The remark goes to standard error, so that
    // standard output holds nothing but the log.
    if (log.empty())
        fprintf(stderr, "quorvex-cli: the bridge's log is empty (it logs to its standard output without a log mode)\n");
    // Written by its length, not as a C string, so a zero byte in the log does not cut it short.
    fwrite(log.data(), 1, log.size(), stdout);
    return 0;
}

int Version() {
    std::string version;
    if (Control(kControlVersion, &version) != 1 || version.empty())
        return ErrorWith(kExitBridgeSilent, "bridge not answering: no answer to the version request");
    // The version is the first byte of the answer. Where char is signed, a byte of 200 would print
    // as 4294967240 without the cast.
    printf("Service version: %u\n", static_cast<uint8_t>(version[0]));
    // A unit without a readable serial number does not answer at all.
    PtpHostTransport_SetIdleTimeout(3);
    std::string serial;
    // A missing serial number does not fail the command: the version has been printed by then, and
    // the status stays 0.
    if (Control(kControlSerial, &serial) == 1)
        printf("Serial number: %s\n", serial.c_str());
    else
        printf("Serial number: (none)\n");
    return 0;
}

// --- Command lines ----------------------------------------------------------

// Options that take a number, with their limits.
struct NumberOption {
    const char *name;
    // Completes the error message in main: "--shots takes a number of shots from 1 to 10000, not
    // x". Keep its limits in step with the two numbers that follow.
    const char *what;
    long minimum, maximum;
    // Each row sets one of these two member pointers and leaves the other null. Parse looks at
    // seconds first and uses field when that is null.
    long Options::*field;  // a whole number, or
    double Options::*seconds;  // a number of seconds above 0

    // Stores the value only after every check has passed, so the options keep their earlier value
    // when this returns false.
    bool Parse(const char *text, Options *options) const {
        if (seconds != nullptr) {
            double value = 0;
            // Only the upper limit of the row is applied here; the lower one is left to
            // ParseSeconds.
            if (!ParseSeconds(text, &value) || value > static_cast<double>(maximum)) return false;
            options->*seconds = value;
            return true;
        }
        char *end = nullptr;
        // strtol reports overflow through errno and does not clear it on success, so an old error
        // would otherwise reject a good number.
        errno = 0;
        const long value = strtol(text, &end, 10);
        // An empty text has to be tested by itself, because strtol gives 0 for it and stops at its
        // end, just as for a complete number. Text after the digits, as in "12x", leaves end on
        // the 'x' and is refused.
        if (*text == '\0' || *end != '\0' || errno != 0 || value < minimum || value > maximum) return false;
        options->*field = value;
        return true;
    }
};

// The 16-bit delay of a bulb program bounds --delay; the rest keep a
// program well inside what the bridge accepts.
const NumberOption kNumberOptions[] = {
    {"--shots", "a number of shots from 1 to 10000", 1, 10000, &Options::shots, nullptr},
    {"--every", "whole seconds from 0 to 86400", 0, 86400, &Options::every, nullptr},
    {"--delay", "whole seconds from 0 to 65535", 0, 65535, &Options::delay, nullptr},
    {"--count", "a count from 1 to 1000", 1, 1000, &Options::count, nullptr},
    {"--step", "a whole number from -1000 to 1000", -1000, 1000, &Options::step, nullptr},
    {"--seconds", "a number of seconds above 0", 0, 31536000, nullptr, &Options::seconds},
};

const NumberOption *FindNumberOption(const char *name) {
    for (const NumberOption &option : kNumberOptions)
        if (strcmp(option.name, name) == 0) return &option;
    return nullptr;
}

// One row of the command table, with which main checks a command line before it connects. The
// argument limits count the words after the command's name.
struct Command {
    const char *name;
    size_t minArgs, maxArgs;
    // Unused places are null. Some rows fill all four, so a command with a fifth option needs a
    // larger array.
    const char *options[4];   // the options of its own it takes
    const char *required[3];  // of these, the ones it needs

    bool Takes(const std::string &option) const {
        for (const char *own : options)
            if (own != nullptr && option == own) return true;
        return false;
    }
};

// A new command needs a row here, its lines in kUsage and a branch at the end of main. --json,
// --host and --port are in no row because main takes them for any command; the live-view commands
// are checked separately.
const Command kCommands[] = {
    {"info", 0, 0, {}, {}},
    {"ls", 0, 0, {}, {}},
    {"get", 1, 2, {}, {}},
    {"get-object", 2, 2, {}, {}},
    {"thumb", 1, 2, {}, {}},
    {"props", 0, 0, {}, {}},
    {"set", 2, 2, {"--raw"}, {}},
    {"capture", 0, 0, {"--download"}, {}},
    {"viewers", 0, 0, {}, {}},
    {"log", 0, 0, {}, {}},
    {"version", 0, 0, {}, {}},
    {"bulb", 1, 1, {"--delay", "--download"}, {}},
    {"interval", 0, 0, {"--shots", "--every", "--delay", "--download"}, {"--shots", "--every"}},
    {"hdr", 0, 0, {"--property", "--count", "--step", "--download"}, {"--property", "--count"}},
    {"focus-stack", 0, 0, {"--count", "--step", "--download"}, {"--count", "--step"}},
    {"events", 0, 0, {"--count", "--seconds"}, {}},
};

const Command *FindCommand(const std::string &name) {
    for (const Command &command : kCommands)
        if (name == command.name) return &command;
    return nullptr;
}

}  // namespace

// Runs in a fixed order: defaults from the environment, the whole command line, checks against the
// command's row, output directories, the connection, the command, and the cleanup. A mistyped line
// therefore ends before the bridge is contacted and any master replaced.
int main(int argc, char **argv) {
    Options options;
    // Read before the command line, so that --host and --port override the environment.
    if (const char *fromEnv = getenv("QUORVEX_HOST"); fromEnv != nullptr && *fromEnv != '\0') options.host = fromEnv;
    // The same rule as the bridge's: a value that is not a port is ignored.
    if (int fromEnv = ParsePort(getenv("QUORVEX_MASTER_PORT")); fromEnv != 0) options.port = fromEnv;

    std::vector<const char *> words;
    // Options may come before the command, so whether the command takes them can only be checked
    // after the loop. A repeated option is listed twice, which does no harm: the last value
    // counts, and the checks ask only whether a name is present.
    std::vector<std::string> given;  // the command's own options that were given
    // A fault in the line is reported with the usage of the command it is
    // for, once the whole line has been read.
    bool badLine = false;
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0) {
            fputs(kUsage, stdout);
            printf("\nlive view:\n%s%s", kLiveViewCommandsUsage, kLiveViewOptionsUsage);
            return 0;
        }
        if (strcmp(arg, "--json") == 0) {
            options.json = true;
        } else if (strcmp(arg, "--raw") == 0) {
            options.raw = true;
            given.push_back(arg);
        } else if (const NumberOption *number = FindNumberOption(arg); number != nullptr) {
            if (i + 1 >= argc) {
                badLine = true;
                break;
            }
            // The next word is the value whatever it looks like, which is how "--step -5" gets its
            // negative number.
            const char *value = argv[++i];
            if (!number->Parse(value, &options)) {
                fprintf(stderr, "quorvex-cli: %s takes %s, not %s\n", arg, number->what, value);
                badLine = true;
                // Reading goes on so that the command can still be found: in "--shots x interval"
                // the fault comes first, yet the usage shown is that of interval.
                continue;
            }
            given.push_back(arg);
        } else if (strcmp(arg, "--host") == 0 || strcmp(arg, "--port") == 0 || strcmp(arg, "--download") == 0 ||
                   strcmp(arg, "--property") == 0) {
            if (i + 1 >= argc) {
                badLine = true;
                break;
            }
            const char *value = argv[++i];
            if (strcmp(arg, "--host") == 0) {
                options.host = value;
            } else if (strcmp(arg, "--download") == 0) {
                options.download = value;
                given.push_back(arg);
            } else if (strcmp(arg, "--property") == 0) {
                options.property = value;
                given.push_back(arg);
            } else if ((options.port = ParsePort(value)) == 0) {
                fprintf(stderr, "quorvex-cli: %s is not a port number\n", value);
                badLine = true;
                continue;
            }
        } else if (LiveViewCommands_TakesOption(arg)) {
            // The value is kept by the live-view commands themselves and not in options; main
            // later asks them for the output directory.
            if (i + 1 >= argc || !LiveViewCommands_SetOption(arg, argv[i + 1])) {
                badLine = true;
                break;
            }
            ++i;
            given.push_back(arg);
        } else if (strncmp(arg, "--", 2) == 0) {
            fprintf(stderr, "quorvex-cli: unknown option %s\n", arg);
            badLine = true;
                continue;
        } else {
            words.push_back(arg);
        }
    }
    if (words.empty()) return Usage();
    const std::string command = words[0];
    // Comes before the other checks, because after a fault the words and options may be incomplete
    // and would cause misleading messages.
    if (badLine) return Usage(command);
    const size_t args = words.size() - 1;
    uint32_t handle = 0;
    const bool handleCommand = command == "get" || command == "get-object" || command == "thumb";
    // The count is tested first, since words[1] exists only with at least one argument. The handle
    // is parsed here, before connecting, and used by the download branch below.
    if (handleCommand && (args < 1 || !ParseNumber(words[1], &handle))) return Usage(command);

    // The live-view commands check their own options.
    const bool liveView = LiveViewCommands_Handles(command.c_str());
    // Null for a live-view command, so each later use of entry has to be guarded by liveView.
    const Command *entry = FindCommand(command);
    if (!liveView && entry == nullptr) {
        fprintf(stderr, "quorvex-cli: no command %s\n", command.c_str());
        return Usage();
    }
    // The range test after the colon belongs as a whole to the other commands, since ?: binds more
    // loosely than ||. A live-view command takes no words besides its name.
    if (liveView ? args != 0 : args < entry->minArgs || args > entry->maxArgs) return Usage(command);
    for (const std::string &option : given)
        if (liveView ? !LiveViewCommands_TakesOption(option.c_str()) : !entry->Takes(option)) {
            fprintf(stderr, "quorvex-cli: %s does not take %s\n", command.c_str(), option.c_str());
            return Usage(command);
        }
    // Null places in the row are skipped. An option counts as present only if it was given on the
    // line, so one that merely has a default in Options still has to be typed.
    for (size_t i = 0; !liveView && i < std::size(entry->required); ++i) {
        const char *option = entry->required[i];
        if (option != nullptr && std::find(given.begin(), given.end(), option) == given.end()) {
            fprintf(stderr, "quorvex-cli: %s needs %s\n", command.c_str(), option);
            return Usage(command);
        }
    }
    double bulbSeconds = 0;
    // bulb has passed the argument check with exactly one word, so words[1] is there. It is parsed
    // now so that a bad number is refused before the camera is touched.
    if (command == "bulb" && !ParseSeconds(words[1], &bulbSeconds)) {
        fprintf(stderr, "quorvex-cli: bulb takes a number of seconds above 0, not %s\n", words[1]);
        return Usage(command);
    }
    // Where pictures or frames go exists before anything is taken.
    if (!options.download.empty() && !MakeDirectories(options.download)) return 1;
    if (liveView && !MakeDirectories(LiveViewCommands_OutputDirectory())) return 1;
    // A viewer command leaves here, before Connect, and so does not take the master's place.
    if (liveView && !LiveViewCommands_NeedsMaster(command.c_str()))
        return LiveViewCommands_Run(command.c_str(), options.host.c_str());
    // The bridge's own queries need no camera.
    const bool bridgeOnly = command == "viewers" || command == "log" || command == "version";
    if (int status = Connect(options, !bridgeOnly); status != kExitOk) return status;

    // The names below have to match the command table. A command listed there without a branch
    // here would connect, do nothing and exit with 0.
    int result = 0;
    if (command == "info") {
        result = Info(options);
    } else if (command == "ls") {
        result = List();
    } else if (handleCommand) {
        result = Download(handle, args == 2 ? words[2] : "", command == "thumb");
    } else if (command == "props") {
        result = Properties(options);
    } else if (command == "set") {
        result = Set(options, words[1], words[2]);
    } else if (command == "capture") {
        result = Capture(options);
    } else if (command == "viewers") {
        result = Viewers();
    } else if (command == "log") {
        result = Log();
    } else if (command == "version") {
        result = Version();
    } else if (command == "bulb") {
        result = Bulb(options, bulbSeconds);
    } else if (command == "interval") {
        result = Interval(options);
    } else if (command == "hdr") {
        result = ExposureSeries(options);
    } else if (command == "focus-stack") {
        result = FocusStack(options);
    } else if (command == "events") {
        result = Events(options);
    } else if (liveView) {
        result = LiveViewCommands_Run(command.c_str(), options.host.c_str());
    }
    // Reached after a failed command too, since the branches only set result and do not return.
    PtpHostTransport_Disconnect();
    // Initialising again releases what the session start put in the
    // property table, so the process ends owning nothing.
    PtpJniInterface_SyncronousInitialize();
    // The command's own status; the cleanup above does not change it.
    return result;
}
