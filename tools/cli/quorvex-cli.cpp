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
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "quorvex/PtpGenericInterface.h"
#include "quorvex/PtpHostTransport.h"
#include "LiveViewCommands.h"

namespace {

constexpr int kDefaultPort = 8326;
constexpr uint16_t kResponseOk = 0x2001;
constexpr uint8_t kControlSessionActive = 0x10;
constexpr uint8_t kControlSerial = 0x20;
constexpr uint8_t kControlVersion = 0x30;
constexpr uint8_t kControlLog = 0x40;
constexpr uint8_t kControlViewerTitles = 0x90;
constexpr uint8_t kViewerTitleSeparator = 0x5D;
constexpr int kCaptureWaitSeconds = 30;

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
    "  set NAME-OR-CODE VALUE     set a property by its name or code, to a value text or number\n"
    "  capture [--download DIR]   take a picture (and download it into DIR)\n"
    "  viewers                    the titles of the viewer apps\n"
    "  log                        the bridge's log\n"
    "  version                    the bridge's service version and the unit's serial number\n"
    "\n"
    "options (before or after the command):\n"
    "  --host H   the bridge's address (default: $QUORVEX_HOST, else 127.0.0.1)\n"
    "  --port P   its master port (default: $QUORVEX_MASTER_PORT, else 8326)\n"
    "  --json     machine-readable output (info, props)\n"
    "  --help     this text\n"
    "\n"
    "Errors print the PTP response code with its name and end with exit status 1.\n";

int Usage() {
    fputs(kUsage, stderr);
    fprintf(stderr, "\nlive view:\n%s%s", kLiveViewCommandsUsage, kLiveViewOptionsUsage);
    return 2;
}

// A port number in 1..65535, else 0.
int ParsePort(const char *text) {
    if (text == nullptr || *text == '\0') return 0;
    char *end = nullptr;
    long value = strtol(text, &end, 10);
    return *end == '\0' && value >= 1 && value <= 65535 ? static_cast<int>(value) : 0;
}

bool ParseNumber(const char *text, uint32_t *out) {
    if (text == nullptr || *text == '\0' || *text == '-') return false;
    char *end = nullptr;
    errno = 0;
    unsigned long long value = strtoull(text, &end, 0);
    if (*end != '\0' || errno != 0 || value > 0xFFFFFFFFull) return false;
    *out = static_cast<uint32_t>(value);
    return true;
}

// --- Names ------------------------------------------------------------------

const char *ResponseName(int code) {
    static const struct {
        int code;
        const char *name;
    } kNames[] = {
        {0x2001, "OK"},
        {0x2002, "General Error"},
        {0x2003, "Session Not Open"},
        {0x2004, "Invalid Transaction ID"},
        {0x2005, "Operation Not Supported"},
        {0x2006, "Parameter Not Supported"},
        {0x2007, "Incomplete Transfer"},
        {0x2008, "Invalid Storage ID"},
        {0x2009, "Invalid Object Handle"},
        {0x200A, "Device Property Not Supported"},
        {0x200B, "Invalid Object Format Code"},
        {0x200C, "Store Full"},
        {0x200D, "Object Write-Protected"},
        {0x200E, "Store Read-Only"},
        {0x200F, "Access Denied"},
        {0x2010, "No Thumbnail Present"},
        {0x2011, "Self Test Failed"},
        {0x2012, "Partial Deletion"},
        {0x2013, "Store Not Available"},
        {0x2014, "Selection By Format Unsupported"},
        {0x2015, "No Valid Object Info"},
        {0x2016, "Invalid Code Format"},
        {0x2017, "Unknown Vendor Code"},
        {0x2018, "Capture Already Terminated"},
        {0x2019, "Device Busy"},
        {0x201A, "Invalid Parent Object"},
        {0x201B, "Invalid Device Property Format"},
        {0x201C, "Invalid Device Property Value"},
        {0x201D, "Invalid Parameter"},
        {0x201E, "Session Already Open"},
        {0x201F, "Transaction Cancelled"},
        {0x2020, "Destination Unsupported"},
    };
    for (const auto &entry : kNames)
        if (entry.code == code) return entry.name;
    return nullptr;
}

// "0x2009 (Invalid Object Handle)" for a response code, a plain description
// for the library's own negative results.
std::string Describe(int result) {
    char text[96];
    int code = result < 0 ? -result : result;
    const char *name = code >= 0x2000 && code <= 0x2FFF ? ResponseName(code) : nullptr;
    if (name != nullptr) {
        snprintf(text, sizeof text, "0x%04X (%s)", code, name);
    } else if (result == PTP_HOST_ERROR_NOT_CONNECTED) {
        snprintf(text, sizeof text, "no answer: the connection to the bridge is gone");
    } else if (result == PTP_HOST_ERROR_TIMEOUT) {
        snprintf(text, sizeof text, "no answer from the bridge in time");
    } else if (result == PTP_MODEL_NOT_SUPPORTED) {
        snprintf(text, sizeof text, "0xFF0F (the library does not support this camera model)");
    } else if (result == PTP_MODEL_PARTLY_SUPPORTED) {
        snprintf(text, sizeof text, "0xFF10 (the library supports this camera model in part)");
    } else if (result == PTP_DEVICE_INFO_UNREADABLE) {
        snprintf(text, sizeof text, "0xFF11 (the camera's DeviceInfo could not be read)");
    } else if (result == PTP_ERROR_NOT_SUPPORTED) {
        snprintf(text, sizeof text, "the camera does not offer this operation");
    } else if (result == PTP_ERROR_VALUE_NOT_ALLOWED) {
        snprintf(text, sizeof text, "0x2006: the value is not one the camera allows");
    } else {
        snprintf(text, sizeof text, "%s%d", result < 0 ? "library error " : "result ", result);
    }
    return text;
}

int Fail(const char *what, int result) {
    fprintf(stderr, "quorvex-cli: %s: %s\n", what, Describe(result).c_str());
    return 1;
}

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

std::string Json(const char *text) {
    if (text == nullptr) return "null";
    std::string out = "\"";
    for (const unsigned char *c = reinterpret_cast<const unsigned char *>(text); *c != 0; ++c) {
        if (*c == '"' || *c == '\\') {
            out += '\\';
            out += static_cast<char>(*c);
        } else if (*c < 0x20) {
            char escaped[8];
            snprintf(escaped, sizeof escaped, "\\u%04x", *c);
            out += escaped;
        } else {
            out += static_cast<char>(*c);
        }
    }
    return out + "\"";
}

// --- Progress ---------------------------------------------------------------

// Bytes of a download, on a terminal only: scripts read plain lines.
void ShowProgress(uint32_t received, uint32_t total, void *) {
    static auto last = std::chrono::steady_clock::time_point{};
    auto now = std::chrono::steady_clock::now();
    if (received != total && now - last < std::chrono::milliseconds(200)) return;
    last = now;
    fprintf(stderr, "\r%u of %u bytes (%u %%)%s", received, total,
            total != 0 ? static_cast<unsigned>(100.0 * received / total) : 100u, received == total ? "\n" : "");
}

// --- The connection ---------------------------------------------------------

struct Options {
    std::string host = "127.0.0.1";
    int port = kDefaultPort;
    bool json = false;
    std::string download;  // capture --download DIR
};

bool Connect(const Options &options) {
    if (PtpHostTransport_Connect(options.host.c_str(), static_cast<uint16_t>(options.port)) != 1) {
        fprintf(stderr, "quorvex-cli: cannot connect to %s:%d\n", options.host.c_str(), options.port);
        return false;
    }
    PtpJniInterface_SyncronousInitialize();
    PtpHostTransport_Install(nullptr);
    if (isatty(STDERR_FILENO)) PtpHostTransport_SetProgressCallback(ShowProgress, nullptr);
    // The library learns the camera's operations (and its maker) from
    // DeviceInfo; it sends nothing the camera does not list.
    int maker = PtpGenericInterface_GetCameraManufacturer();
    if (maker == PTP_DEVICE_INFO_UNREADABLE) {
        fprintf(stderr, "quorvex-cli: the camera's DeviceInfo could not be read (is a camera connected?)\n");
        return false;
    }
    return true;
}

// A control request with its answer's data; -1 when none came.
int Control(uint8_t code, std::string *answer) {
    uint8_t *reply = nullptr;
    uint32_t length = 0;
    int result = PtpHostTransport_SendControl(code, nullptr, 0, &reply, &length);
    if (result == 1 && answer != nullptr) answer->assign(reinterpret_cast<char *>(reply), length);
    free(reply);
    return result == 1 ? 1 : -1;
}

int SessionOpen() {
    std::string answer;
    if (Control(kControlSessionActive, &answer) != 1 || answer.empty()) return -1;
    return answer[0] != 0 ? 1 : 0;
}

// --- Commands ---------------------------------------------------------------

int Info(const Options &options) {
    int open = SessionOpen();
    if (open < 0) {
        fprintf(stderr, "quorvex-cli: the bridge did not answer the session query\n");
        return 1;
    }
    static PtpCameraInfo info;
    int result = PtpGenericInterface_GetCameraInfo(&info);
    if (result != kResponseOk) return Fail("GetDeviceInfo", result);
    if (options.json) {
        printf("{\"session_open\": %s, \"manufacturer\": %s, \"model\": %s, \"device_version\": %s, "
               "\"serial_number\": %s, \"vendor_extension_id\": %u, \"operations\": [",
               open ? "true" : "false", Json(info.manufacturer).c_str(), Json(info.model).c_str(),
               Json(info.deviceVersion).c_str(), Json(info.serialNumber).c_str(), info.vendorExtensionId);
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

// Every object handle on every card (storage 0xFFFFFFFF asks for all).
int AllHandles(std::vector<uint32_t> *out) {
    uint32_t *handles = nullptr;
    uint32_t count = 0;
    int result = PtpGenericInterface_GetObjectHandles(0xFFFFFFFFu, 0, 0, &handles, &count);
    if (result == kResponseOk && handles != nullptr) out->assign(handles, handles + count);
    free(handles);
    return result;
}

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
        if (name == nullptr) snprintf(formatText, sizeof formatText, "0x%04X", format);
        printf("%-6u %12u  %-9s %s\n", handle, size, name != nullptr ? name : formatText, object.fileName);
    }
    printf("%zu object%s\n", handles.size(), handles.size() == 1 ? "" : "s");
    return 0;
}

// Writes bytes to path through a temporary name, so a failed download never
// leaves a file that looks complete.
bool WriteWhole(const std::string &path, const uint8_t *bytes, uint32_t length) {
    const std::string partial = path + ".part";
    FILE *out = fopen(partial.c_str(), "wb");
    if (out == nullptr) {
        fprintf(stderr, "quorvex-cli: cannot write %s: %s\n", path.c_str(), strerror(errno));
        return false;
    }
    bool written = fwrite(bytes, 1, length, out) == length;
    written = fclose(out) == 0 && written;
    if (!written || rename(partial.c_str(), path.c_str()) != 0) {
        fprintf(stderr, "quorvex-cli: cannot write %s: %s\n", path.c_str(), strerror(errno));
        remove(partial.c_str());
        return false;
    }
    return true;
}

// The object's own file name, without anything that could leave the
// current directory.
std::string SafeName(const char *name, uint32_t handle) {
    std::string out;
    for (const char *c = name; *c != '\0'; ++c) out += (*c == '/' || *c == '\\') ? '_' : *c;
    if (out.empty() || out == "." || out == "..") out = "object-" + std::to_string(handle);
    return out;
}

int Download(uint32_t handle, const std::string &path, bool thumbnail) {
    std::string target = path;
    if (target.empty()) {
        static PtpObjectInfo object;
        int result = PtpGenericInterface_GetObjectInfo(handle, &object);
        if (result != kResponseOk) return Fail("GetObjectInfo", result);
        target = SafeName(object.fileName, handle);
        if (thumbnail) target = "thumb-" + target;
    }
    uint8_t *data = nullptr;
    uint32_t length = 0;
    uint8_t orientation = 1;
    int result = thumbnail ? PtpGenericInterface_GetThumbnail(handle, &data, &length, &orientation)
                           : PtpGenericInterface_GetObject(handle, &data, &length);
    if (result != kResponseOk) {
        free(data);
        return Fail(thumbnail ? "GetThumb" : "GetObject", result);
    }
    bool written = WriteWhole(target, data, length);
    free(data);
    if (!written) return 1;
    printf("%u bytes written to %s\n", length, target.c_str());
    return 0;
}

// The library's property table, filled by the maker's session start.
void StartLibrarySession() {
    int result = PtpGenericInterface_StartSession(1);
    if (result != kResponseOk && result != PTP_MODEL_PARTLY_SUPPORTED)
        fprintf(stderr, "quorvex-cli: the library's session start answered %s; properties may be missing\n",
                Describe(result).c_str());
}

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
    printf(", \"text\": %s, \"settable\": %s, \"allowed\": [", Json(valueText).c_str(),
           getSet == 1 ? "true" : "false");
    for (uint8_t i = 0; i < count && allowed != nullptr; ++i) {
        const PtpAllowedValue entry = allowed[i];
        printf("%s{\"value\": %u, \"text\": %s}", i ? ", " : "", entry.value, Json(entry.text).c_str());
    }
    printf("]}");
}

// A value as a person reads it: the table holds signed types zero-extended.
std::string NumberText(uint32_t type, uint32_t value) {
    switch (type) {
    case PTP_TYPE_INT8: return std::to_string(static_cast<int8_t>(value & 0xFF));
    case PTP_TYPE_INT16: return std::to_string(static_cast<int16_t>(value & 0xFFFF));
    case PTP_TYPE_INT32: return std::to_string(static_cast<int32_t>(value));
    default: return std::to_string(value);
    }
}

// A list of more than a few numbers without display texts, evenly spaced,
// is a range: printed as one, it is readable.
bool PrintRange(const PtpProperty *record) {
    const uint8_t count = record->allowedCount;
    const PtpAllowedValue *allowed = record->allowedValues;
    if (count < 8 || allowed == nullptr || record->dataType == PTP_TYPE_STR) return false;
    const PtpAllowedValue first = allowed[0], second = allowed[1];
    if (second.value <= first.value) return false;
    const uint32_t step = second.value - first.value;
    for (uint8_t i = 1; i < count; ++i) {
        const PtpAllowedValue entry = allowed[i];
        if (entry.text != nullptr || entry.value != first.value + step * i) return false;
    }
    printf("       allowed: %u to %u in steps of %u\n", first.value, allowed[count - 1].value, step);
    return true;
}

int Properties(const Options &options) {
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
        const uint32_t type = record->dataType;
        const uint32_t value = record->value;
        printf("0x%04X %-28s %-10s %s\n", code, name != nullptr ? name : "", record->getSet == 1 ? "" : "read-only",
               text[0] != '\0' ? text : NumberText(type, value).c_str());
        const uint8_t allowed = record->allowedCount;
        if (PrintRange(record)) {
            // A long run of evenly spaced numbers, shown as its range.
        } else if (allowed != 0) {
            printf("       allowed:");
            for (uint32_t j = 0; j < allowed; ++j) {
                uint32_t option = 0;
                char optionText[128];
                if (PtpGenericInterface_GetPropertyOption(code, j, &option, optionText, sizeof optionText) != 1) break;
                printf(" %s", optionText[0] != '\0' ? optionText : NumberText(record->dataType, option).c_str());
                if (j + 1 < allowed) printf(",");
            }
            printf("\n");
        }
    }
    if (options.json) printf("]\n");
    if (!options.json && count == 0) printf("no properties (the library has no driver for this camera's maker yet)\n");
    return 0;
}

bool SameText(const char *a, const char *b) {
    if (a == nullptr || b == nullptr) return false;
    for (; *a != '\0' && *b != '\0'; ++a, ++b)
        if (tolower(static_cast<unsigned char>(*a)) != tolower(static_cast<unsigned char>(*b))) return false;
    return *a == *b;
}

int Set(const char *nameOrCode, const char *valueText) {
    StartLibrarySession();
    uint32_t code = 0;
    const PtpProperty *record = nullptr;
    if (ParseNumber(nameOrCode, &code)) record = PtpGenericInterface_GetProperty(code);
    for (uint32_t i = 0; record == nullptr && i < PtpGenericInterface_NumberOfProperties(); ++i) {
        const PtpProperty *candidate = PtpGenericInterface_GetPropertyAtIndex(i);
        if (candidate != nullptr && SameText(candidate->name, nameOrCode)) record = candidate;
    }
    if (record == nullptr) {
        fprintf(stderr, "quorvex-cli: no property %s (quorvex-cli props lists them)\n", nameOrCode);
        return 1;
    }
    code = record->code;
    // A value text from the allowed list, else a number.
    uint32_t value = 0;
    bool found = false;
    char chosenText[128] = "";
    const uint8_t allowed = record->allowedCount;
    for (uint32_t j = 0; j < allowed && !found; ++j) {
        uint32_t option = 0;
        if (PtpGenericInterface_GetPropertyOption(code, j, &option, chosenText, sizeof chosenText) == 1 &&
            SameText(chosenText, valueText)) {
            value = option;
            found = true;
        }
    }
    if (!found && !ParseNumber(valueText, &value)) {
        fprintf(stderr, "quorvex-cli: %s is not a value of %s (quorvex-cli props lists them)\n", valueText,
                nameOrCode);
        return 1;
    }
    int result = PtpGenericInterface_SetPropertyValue(code, value, 0);
    if (result != kResponseOk) return Fail("SetPropertyValue", result);
    // The camera took the value; the table learns it from the camera's
    // next event, so say what was asked for.
    printf("0x%04X set to %s\n", code, found ? chosenText : valueText);
    return 0;
}

int Capture(const Options &options) {
    std::vector<uint32_t> before;
    int result = AllHandles(&before);
    if (result != kResponseOk) return Fail("GetObjectHandles", result);
    result = PtpGenericInterface_InitiateImageCapture();
    if (result != kResponseOk) return Fail("InitiateCapture", result);
    // The bridge passes no camera events to apps: a new handle in the
    // card's list says the picture is there.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kCaptureWaitSeconds);
    uint32_t added = 0;
    while (added == 0) {
        std::vector<uint32_t> after;
        result = AllHandles(&after);
        if (result != kResponseOk) return Fail("GetObjectHandles", result);
        for (uint32_t handle : after) {
            bool old = false;
            for (uint32_t seen : before) old = old || seen == handle;
            if (!old) added = handle;
        }
        if (added != 0) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            fprintf(stderr, "quorvex-cli: no new picture appeared within %d s\n", kCaptureWaitSeconds);
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    printf("captured object %u\n", added);
    if (options.download.empty()) return 0;
    static PtpObjectInfo object;
    result = PtpGenericInterface_GetObjectInfo(added, &object);
    if (result != kResponseOk) return Fail("GetObjectInfo", result);
    return Download(added, options.download + "/" + SafeName(object.fileName, added), false);
}

int Viewers() {
    std::string titles;
    if (Control(kControlViewerTitles, &titles) != 1) {
        fprintf(stderr, "quorvex-cli: the bridge did not answer the viewer query\n");
        return 1;
    }
    size_t count = 0;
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
    if (Control(kControlLog, &log) != 1) {
        fprintf(stderr, "quorvex-cli: the bridge did not answer the log request\n");
        return 1;
    }
    if (log.empty())
        fprintf(stderr, "quorvex-cli: the bridge's log is empty (it logs to its standard output without a log mode)\n");
    fwrite(log.data(), 1, log.size(), stdout);
    return 0;
}

int Version() {
    std::string version;
    if (Control(kControlVersion, &version) != 1 || version.empty()) {
        fprintf(stderr, "quorvex-cli: the bridge did not answer the version request\n");
        return 1;
    }
    printf("Service version: %u\n", static_cast<uint8_t>(version[0]));
    // A unit without a readable serial number does not answer at all.
    PtpHostTransport_SetIdleTimeout(3);
    std::string serial;
    if (Control(kControlSerial, &serial) == 1)
        printf("Serial number: %s\n", serial.c_str());
    else
        printf("Serial number: (none)\n");
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    Options options;
    if (const char *fromEnv = getenv("QUORVEX_HOST"); fromEnv != nullptr && *fromEnv != '\0') options.host = fromEnv;
    // The same rule as the bridge's: a value that is not a port is ignored.
    if (int fromEnv = ParsePort(getenv("QUORVEX_MASTER_PORT")); fromEnv != 0) options.port = fromEnv;

    std::vector<const char *> words;
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0) {
            fputs(kUsage, stdout);
            printf("\nlive view:\n%s%s", kLiveViewCommandsUsage, kLiveViewOptionsUsage);
            return 0;
        }
        if (strcmp(arg, "--json") == 0) {
            options.json = true;
        } else if (strcmp(arg, "--host") == 0 || strcmp(arg, "--port") == 0 || strcmp(arg, "--download") == 0) {
            if (i + 1 >= argc) return Usage();
            const char *value = argv[++i];
            if (strcmp(arg, "--host") == 0) {
                options.host = value;
            } else if (strcmp(arg, "--download") == 0) {
                options.download = value;
            } else if ((options.port = ParsePort(value)) == 0) {
                fprintf(stderr, "quorvex-cli: %s is not a port number\n", value);
                return Usage();
            }
        } else if (LiveViewCommands_TakesOption(arg)) {
            if (i + 1 >= argc || !LiveViewCommands_SetOption(arg, argv[i + 1])) return Usage();
            ++i;
        } else if (strncmp(arg, "--", 2) == 0) {
            fprintf(stderr, "quorvex-cli: unknown option %s\n", arg);
            return Usage();
        } else {
            words.push_back(arg);
        }
    }
    if (words.empty()) return Usage();
    const std::string command = words[0];
    const size_t args = words.size() - 1;
    uint32_t handle = 0;
    const bool handleCommand = command == "get" || command == "get-object" || command == "thumb";
    if (handleCommand && (args < 1 || !ParseNumber(words[1], &handle))) return Usage();

    if (!((command == "info" && args == 0) || (command == "ls" && args == 0) ||
          (command == "get" && (args == 1 || args == 2)) || (command == "get-object" && args == 2) ||
          (command == "thumb" && (args == 1 || args == 2)) || (command == "props" && args == 0) ||
          (command == "set" && args == 2) || (command == "capture" && args == 0) ||
          (command == "viewers" && args == 0) || (command == "log" && args == 0) ||
          (command == "version" && args == 0) || (LiveViewCommands_Handles(command.c_str()) && args == 0)))
        return Usage();
    if (LiveViewCommands_Handles(command.c_str()) && !LiveViewCommands_NeedsMaster(command.c_str()))
        return LiveViewCommands_Run(command.c_str(), options.host.c_str());
    if (!Connect(options)) return 1;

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
        result = Set(words[1], words[2]);
    } else if (command == "capture") {
        result = Capture(options);
    } else if (command == "viewers") {
        result = Viewers();
    } else if (command == "log") {
        result = Log();
    } else if (command == "version") {
        result = Version();
    } else if (LiveViewCommands_Handles(command.c_str())) {
        result = LiveViewCommands_Run(command.c_str(), options.host.c_str());
    }
    PtpHostTransport_Disconnect();
    // Initialising again releases what the session start put in the
    // property table, so the process ends owning nothing.
    PtpJniInterface_SyncronousInitialize();
    return result;
}
