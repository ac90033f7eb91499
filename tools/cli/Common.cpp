// quorvex-cli's shared parts: the connection, results as text, property
// look-ups, downloads and progress lines.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "Cli.h"
#include "quorvex/PtpHostTransport.h"

namespace qcli {

// Connects to the bridge, turns library results into messages and exit statuses, and saves camera
// objects as local files. Connect comes before the camera calls: it records the address that
// messages show, opens the transport and, when a camera is needed, loads its DeviceInfo. A failed
// library call usually ends in Fail, which takes its status from StatusFor and its wording from
// Describe; both look at the live connection as well as at the number. DownloadInto builds a path
// for Download, which fetches the bytes and hands them to WriteWhole. The interrupt flag, the
// bridge address and a few static info records outlive the calls that fill them.
std::atomic<bool> mInterrupted{false};

namespace {

// Asks whether the bridge has a camera session. Connect reads the first byte of the answer: 0
// means no session.
constexpr uint8_t kControlSessionActive = 0x10;
// Idle limit in seconds for the first request only. Connect's error text spells out "5 s", so the
// two have to change together.
constexpr uint32_t kProbeSeconds = 5;

}  // namespace

namespace {

// Only sets the flag, since little else is allowed inside a signal handler; long-running code has
// to look at mInterrupted itself.
void OnInterrupt(int) { mInterrupted = true; }

}  // namespace

// From here on Ctrl-C no longer ends the process by itself: a loop that doesn't check mInterrupted
// keeps running.
void CatchInterrupt() {
    struct sigaction action;
    // Zeroed flags leave SA_RESTART off, so a system call that blocks can return early with EINTR
    // and its caller gets to see the flag. WriteWhole's loop handles that case by trying again.
    memset(&action, 0, sizeof action);
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    // SIGTERM takes the same path as Ctrl-C, so a script's kill gets the same orderly end.
    sigaction(SIGTERM, &action, nullptr);
}

// The fixed return value of 1 lets a command print and leave in one statement, "return
// Error(...)".
int Error(const char *format, ...) {
    va_list args;
    va_start(args, format);
    fputs("quorvex-cli: ", stderr);
    vfprintf(stderr, format, args);
    fputc('\n', stderr);
    va_end(args);
    return 1;
}

// A port number in 1..65535, else 0.
int ParsePort(const char *text) {
    // Empty text needs its own test: strtol would stop at once with end on the terminator and look
    // like a complete parse.
    if (text == nullptr || *text == '\0') return 0;
    char *end = nullptr;
    long value = strtol(text, &end, 10);
    // Anything left after the digits refuses the text, so "80x" gives 0. A number too large for
    // long comes back as LONG_MAX and fails the range test.
    return *end == '\0' && value >= 1 && value <= 65535 ? static_cast<int>(value) : 0;
}

bool ParseNumber(const char *text, uint32_t *out) {
    // A leading minus is refused here because strtoull accepts it and wraps the value around
    // instead of failing.
    if (text == nullptr || *text == '\0' || *text == '-') return false;
    char *end = nullptr;
    errno = 0;
    // Base 0 lets the prefix choose: "0x10" is 16, "010" is 8 and "10" is 10. The result is wider
    // than 32 bits so that the next line can tell 0x100000000 from 0. out is written only on
    // success.
    unsigned long long value = strtoull(text, &end, 0);
    if (*end != '\0' || errno != 0 || value > 0xFFFFFFFFull) return false;
    *out = static_cast<uint32_t>(value);
    return true;
}

bool ParseSeconds(const char *text, double *out) {
    if (text == nullptr || *text == '\0') return false;
    char *end = nullptr;
    errno = 0;
    const double value = strtod(text, &end);
    // Written as !(value > 0) so that NaN, which strtod accepts as text, is refused too; infinity
    // fails the upper limit of 1e9.
    if (*end != '\0' || errno != 0 || !(value > 0) || value > 1e9) return false;
    *out = value;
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
    // Codes outside the table give null, and Describe then tries its other sources.
    for (const auto &entry : kNames)
        if (entry.code == code) return entry.name;
    return nullptr;
}

namespace {

struct CodeName {
    int code;
    const char *name;
};

// The makers' own response codes (they overlap, so each maker has its list).
constexpr CodeName kNikonResponses[] = {
    {0xA001, "Hardware Error"},
    {0xA002, "Out of Focus"},
    {0xA003, "Change Camera Mode Failed"},
    {0xA004, "Invalid Status"},
    {0xA005, "Set Property Not Supported"},
    {0xA006, "White Balance Preset Error"},
    {0xA007, "Dust Reference Error"},
    {0xA008, "Shutter Speed Bulb"},
    {0xA009, "Mirror Up Sequence"},
    {0xA00A, "Camera Mode Does Not Allow the Aperture"},
    {0xA00B, "Live View Not Running"},
    {0xA00C, "Lens Drive at Its End"},
    {0xA00E, "Lens Drive Step Too Small"},
    {0xA200, "Bulb Exposure Running"},
};
constexpr CodeName kCanonResponses[] = {
    {0xA001, "Unknown Command"},
    {0xA005, "Operation Refused"},
    {0xA006, "Lens Cover"},
    {0xA101, "Battery Low"},
    {0xA102, "Not Ready"},
};
// The library's own negative results.
constexpr CodeName kLibraryResults[] = {
    {PTP_ERROR_NO_MEMORY, "the library ran out of memory"},
    {PTP_ERROR_BAD_ARGUMENT, "the library refused an argument"},
    {PTP_ERROR_MALFORMED_STRING, "the camera sent a malformed text"},
    {PTP_ERROR_NOT_SUPPORTED, "the camera does not offer this operation"},
    {PTP_ERROR_LOCK, "the library is busy: another poll or change runs"},
    {PTP_ERROR_NOT_CONFIRMED, "the camera did not confirm the change"},
    {PTP_ERROR_SHUTTER_HELD, "the shutter button is held down by another shot: release it first"},
    {PTP_ERROR_TIMEOUT, "nothing came in time"},
    {PTP_WAIT_WOKEN, "the wait was ended by a wake-up or a stop"},
    {PTP_ERROR_BULB_MODE, "the camera is set to bulb: quorvex-cli bulb takes its exposures"},
};

// Compares the code with its sign as given: the makers' tables hold positive codes, while
// kLibraryResults is searched with the untouched negative result.
const char *Lookup(const CodeName *table, size_t count, int code) {
    for (size_t i = 0; i < count; ++i)
        if (table[i].code == code) return table[i].name;
    return nullptr;
}

// The same number means different things per maker: 0xA001 is "Hardware Error" for Nikon and
// "Unknown Command" for Canon. For other makers the answer is null, and Describe prints its
// general wording for 0xAxxx codes.
const char *VendorResponseName(int code) {
    if (PtpGenericInterface_CameraManufacturer() == PTP_MAKER_NIKON)
        return Lookup(kNikonResponses, std::size(kNikonResponses), code);
    if (PtpGenericInterface_CameraManufacturer() == PTP_MAKER_CANON)
        return Lookup(kCanonResponses, std::size(kCanonResponses), code);
    return nullptr;
}

// Matches the defaults in Options until Connect stores the address really used.
std::string mBridgeAddress = "127.0.0.1:8326";

}  // namespace

// "0x2009 (Invalid Object Handle)" for a response code (negated or not), a
// plain description for the library's own negative results.
std::string Describe(int result) {
    char text[128];
    // Response codes may arrive negated, so names are looked up by magnitude: -0x2009 becomes
    // 0x2009 and prints as "0x2009 (Invalid Object Handle)". The order of the tests below matters,
    // because the first match decides the text.
    int code = result < 0 ? -result : result;
    const char *name = code >= 0x2000 && code <= 0x2FFF ? ResponseName(code) : nullptr;
    const char *vendor = code >= 0xA000 && code <= 0xAFFF ? VendorResponseName(code) : nullptr;
    const char *library = result < 0 ? Lookup(kLibraryResults, std::size(kLibraryResults), result) : nullptr;
    // The transport's and the library's results share some numbers (-1):
    // the state of the connection tells them apart.
    if (result == PTP_HOST_ERROR_NOT_CONNECTED && PtpHostTransport_IsConnected() == 0) {
        snprintf(text, sizeof text, "no answer: the connection to the bridge is gone");
    } else if (result == PTP_HOST_ERROR_TIMEOUT) {
        // Tested ahead of the tables, so a transport timeout is reported as the bridge's silence
        // and not as a result of the camera or the library.
        snprintf(text, sizeof text, "no answer from the bridge in time");
    } else if (result == PTP_ERROR_VALUE_NOT_ALLOWED) {
        // The library's own refusal, before anything was sent.
        snprintf(text, sizeof text, "-0x2006 (the value is not one the camera allows)");
    } else if (name != nullptr) {
        snprintf(text, sizeof text, "0x%04X (%s)", code, name);
    } else if (library != nullptr) {
        // The minus sign in the text sets a library result apart from a response code that the
        // camera sent.
        snprintf(text, sizeof text, "-0x%04X (%s)", code, library);
    } else if (vendor != nullptr) {
        snprintf(text, sizeof text, "0x%04X (%s)", code, vendor);
    } else if (code >= 0xA000 && code <= 0xAFFF) {
        snprintf(text, sizeof text, "0x%04X (a response code of the camera's maker)", code);
    } else if (result == PTP_MODEL_NOT_SUPPORTED) {
        snprintf(text, sizeof text, "0xFF0F (the library does not support this camera model)");
    } else if (result == PTP_MODEL_PARTLY_SUPPORTED) {
        snprintf(text, sizeof text, "0xFF10 (the library supports this camera model in part)");
    } else if (result == PTP_DEVICE_INFO_UNREADABLE) {
        snprintf(text, sizeof text, "0xFF11 (the camera's DeviceInfo could not be read)");
    } else if (result == PTP_ERROR_GENERAL) {
        snprintf(text, sizeof text, "-1 (the library's request failed: its transport or its lock)");
    } else {
        // Last resort for a number no table knows: 7 prints as "result 7", -7 as "library error
        // -7".
        snprintf(text, sizeof text, "%s%d", result < 0 ? "library error " : "result ", result);
    }
    return text;
}

// The connection is judged before the code: once it is gone, even a Device Busy result gives
// kExitBridgeSilent, since a retry on this connection could not succeed.
int StatusFor(int result) {
    const int code = result < 0 ? -result : result;
    if (result == PTP_HOST_ERROR_TIMEOUT || PtpHostTransport_IsConnected() == 0) return kExitBridgeSilent;
    // Busy counts in both signs, as code is the magnitude.
    if (code == 0x2019) return kExitBusy;
    // Session Not Open: the camera dropped its session or is gone (the
    // bridge opens it again when a camera is there).
    if (code == 0x2003 || result == PTP_DEVICE_INFO_UNREADABLE) return kExitNoCamera;
    return kExitFailed;
}

// Call it right after the failed request: status and text both depend on whether the transport is
// connected at this moment. The returned status is meant to be passed on as the command's own, for
// example 6 for a busy camera.
int Fail(const char *what, int result) {
    const int status = StatusFor(result);
    const char *kind = status == kExitBusy           ? "camera busy, retry: "
                       : status == kExitBridgeSilent ? "bridge not answering: "
                       : status == kExitNoCamera     ? "no camera: "
                                                     : "";
    fprintf(stderr, "quorvex-cli: %s%s: %s\n", kind, what, Describe(result).c_str());
    return status;
}

// Repeats Error's body because a variadic function can't hand its "..." on to another one.
int ErrorWith(int status, const char *format, ...) {
    va_list args;
    va_start(args, format);
    fputs("quorvex-cli: ", stderr);
    vfprintf(stderr, format, args);
    fputc('\n', stderr);
    va_end(args);
    return status;
}

std::string BridgeAddress() { return mBridgeAddress; }

// Returns the complete JSON token, quotes included, and the bare word null for a null pointer;
// callers add no quotes of their own.
std::string Json(const char *text) {
    if (text == nullptr) return "null";
    std::string out = "\"";
    // Read as unsigned char: with a signed char, bytes from 0x80 up would be negative, pass the <
    // 0x20 test and be escaped as control characters. As it is, UTF-8 text goes through unchanged.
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

namespace {

// Bytes of a download, on a terminal only: scripts read plain lines.
void ShowProgress(uint32_t received, uint32_t total, void *) {
    // Kept between calls, since the transport calls this function anew for each report.
    static auto last = std::chrono::steady_clock::time_point{};
    auto now = std::chrono::steady_clock::now();
    // At most one update per 200 ms, except for the final one: it must get through because it
    // carries the newline that ends the line.
    if (received != total && now - last < std::chrono::milliseconds(200)) return;
    last = now;
    // The percentage is computed in double, as 100 * received would overflow 32 bits from about 43
    // MB on. A total of 0 shows 100 % instead of dividing by zero.
    fprintf(stderr, "\r%u of %u bytes (%u %%)%s", received, total,
            total != 0 ? static_cast<unsigned>(100.0 * received / total) : 100u, received == total ? "\n" : "");
}

}  // namespace

int Connect(const Options &options, bool camera) {
    // Set before connecting, so that the failure message below already names the right address.
    mBridgeAddress = options.host + ":" + std::to_string(options.port);
    if (PtpHostTransport_Connect(options.host.c_str(), static_cast<uint16_t>(options.port)) != 1)
        return ErrorWith(kExitCannotConnect,
                         "cannot connect to the bridge at %s: nothing answers there (set QUORVEX_HOST and "
                         "QUORVEX_MASTER_PORT, or give --host and --port)",
                         mBridgeAddress.c_str());
    PtpJniInterface_SyncronousInitialize();
    PtpHostTransport_Install(nullptr);
    // Tests standard error, where ShowProgress writes, so progress still shows when standard
    // output goes to a file or a pipe.
    if (isatty(STDERR_FILENO)) PtpHostTransport_SetProgressCallback(ShowProgress, nullptr);
    // A bridge answers its session query at once: silence means whatever
    // listens there is not a bridge, or is stuck, and waiting the whole idle
    // limit for every request would only delay saying so.
    PtpHostTransport_SetIdleTimeout(kProbeSeconds);
    std::string session;
    const int answered = Control(kControlSessionActive, &session);
    // Restored before the answer is judged, so the short limit never applies to camera requests,
    // which may take far longer.
    PtpHostTransport_SetIdleTimeout(PTP_HOST_DEFAULT_IDLE_SECONDS);
    // An empty answer counts as silence too, which also guarantees that session[0] exists below.
    if (answered != 1 || session.empty())
        return ErrorWith(kExitBridgeSilent, "bridge not answering: %s took the connection but %s",
                         mBridgeAddress.c_str(),
                         PtpHostTransport_IsConnected() != 0 ? "did not answer within 5 s" : "closed it");
    // Commands that only talk to the bridge stop here and work without a camera.
    if (!camera) return kExitOk;
    if (session[0] == 0)
        return ErrorWith(kExitNoCamera,
                         "no camera: the bridge at %s has no camera session (connect a camera and switch it "
                         "on; the bridge finds it within a few seconds)",
                         mBridgeAddress.c_str());
    // The library learns the camera's operations (and its maker) from
    // DeviceInfo; it sends nothing the camera does not list.
    static PtpCameraInfo info;
    const int result = PtpGenericInterface_GetCameraInfo(&info);
    if (result != kResponseOk) return Fail("GetDeviceInfo", result);
    // A second check: DeviceInfo can arrive with an OK response and still leave the library unable
    // to tell the maker.
    if (PtpGenericInterface_GetCameraManufacturer() == PTP_DEVICE_INFO_UNREADABLE)
        return Fail("GetDeviceInfo", PTP_DEVICE_INFO_UNREADABLE);
    return kExitOk;
}

// A control request with its answer's data; -1 when none came.
int Control(uint8_t code, std::string *answer) {
    // The transport hands over a malloc'ed buffer that this function owns. It is freed on every
    // path, and free accepts the null left by a request without an answer.
    uint8_t *reply = nullptr;
    uint32_t length = 0;
    int result = PtpHostTransport_SendControl(code, nullptr, 0, &reply, &length);
    // answer changes only on success, and may be null when just the outcome matters.
    if (result == 1 && answer != nullptr) answer->assign(reinterpret_cast<char *>(reply), length);
    free(reply);
    return result == 1 ? 1 : -1;
}

// Every object handle on every card (storage 0xFFFFFFFF asks for all).
int AllHandles(std::vector<uint32_t> *out) {
    uint32_t *handles = nullptr;
    uint32_t count = 0;
    int result = PtpGenericInterface_GetObjectHandles(0xFFFFFFFFu, 0, 0, &handles, &count);
    // out is replaced, not appended to, and keeps its old content when the call fails or delivers
    // no list.
    if (result == kResponseOk && handles != nullptr) out->assign(handles, handles + count);
    free(handles);
    return result;
}

// Writes bytes to path through a temporary name, so a failed download never
// leaves a file that looks complete. The temporary file is made new: a
// leftover one is removed first and a symbolic link planted at its name is
// never followed (O_EXCL | O_NOFOLLOW). Its bytes are on the disk before the
// rename, so after a crash the name holds the whole download or nothing.
bool WriteWhole(const std::string &path, const uint8_t *bytes, uint32_t length) {
    const std::string partial = path + ".part";
    int fd = -1;
    // No leftover file (ENOENT) is the normal case. On any other unlink error fd stays -1 and
    // errno still holds the reason for the message below.
    if (unlink(partial.c_str()) == 0 || errno == ENOENT)
        fd = open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        fprintf(stderr, "quorvex-cli: cannot write %s: %s\n", path.c_str(), strerror(errno));
        return false;
    }
    bool written = true;
    // write may take fewer bytes than offered: of 10000 bytes it might accept 4096, and the next
    // round offers the remaining 5904 from offset 4096. With length 0 the loop is skipped and an
    // empty file results.
    for (uint32_t done = 0; written && done < length;) {
        ssize_t n = write(fd, bytes + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        // A write of 0 bytes sets no errno, so one is supplied; otherwise the message would show a
        // stale reason.
        if (n == 0) errno = EIO;
        written = n > 0;
        if (written) done += static_cast<uint32_t>(n);
    }
    written = written && fsync(fd) == 0;
    // Saved now, because the close below may overwrite errno. The first failure is the one
    // reported.
    int error = written ? 0 : errno;
    // close is called in every case to release the descriptor, and its own error counts, as some
    // file systems report a failed write only here.
    if (close(fd) != 0 && written) {
        written = false;
        error = errno;
    }
    // The temporary file sits in the same directory as path, so the rename stays within one file
    // system and replaces an existing file in one step.
    if (written && rename(partial.c_str(), path.c_str()) != 0) {
        written = false;
        error = errno;
    }
    if (!written) {
        fprintf(stderr, "quorvex-cli: cannot write %s: %s\n", path.c_str(), strerror(error));
        unlink(partial.c_str());
        return false;
    }
    return true;
}

// The object's own file name, without anything that could leave the
// current directory.
std::string SafeName(const char *name, uint32_t handle) {
    std::string out;
    // Both kinds of slash become underscores: "a/b.jpg" turns into "a_b.jpg". name must not be
    // null.
    for (const char *c = name; *c != '\0'; ++c) out += (*c == '/' || *c == '\\') ? '_' : *c;
    // Without slashes, "." and ".." are dangerous only as the whole name. They and an empty name
    // are replaced by the handle, so handle 7 gives "object-7".
    if (out.empty() || out == "." || out == "..") out = "object-" + std::to_string(handle);
    return out;
}

// Failed camera requests return Fail's status, such as 6 for busy or 4 for a silent bridge; a
// failed write returns 1, with the reason already printed by WriteWhole.
int Download(uint32_t handle, const std::string &path, bool thumbnail) {
    std::string target = path;
    if (target.empty()) {
        static PtpObjectInfo object;
        int result = PtpGenericInterface_GetObjectInfo(handle, &object);
        if (result != kResponseOk) return Fail("GetObjectInfo", result);
        target = SafeName(object.fileName, handle);
        // The prefix keeps a thumbnail from replacing the full picture of the same name.
        if (thumbnail) target = "thumb-" + target;
    }
    uint8_t *data = nullptr;
    uint32_t length = 0;
    uint8_t orientation = 1;
    int result = thumbnail ? PtpGenericInterface_GetThumbnail(handle, &data, &length, &orientation)
                           : PtpGenericInterface_GetObject(handle, &data, &length);
    if (result != kResponseOk) {
        // A failed call may have left a buffer behind; if not, data is still null and free does
        // nothing.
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
    // Partial support is accepted, as the table is usable then. Any other failure only prints a
    // warning and the command goes on, so later look-ups may find nothing.
    int result = PtpGenericInterface_StartSession(1);
    if (result != kResponseOk && result != PTP_MODEL_PARTLY_SUPPORTED)
        fprintf(stderr, "quorvex-cli: the library's session start answered %s; properties may be missing\n",
                Describe(result).c_str());
}

bool SameText(const char *a, const char *b) {
    if (a == nullptr || b == nullptr) return false;
    for (; *a != '\0' && *b != '\0'; ++a, ++b)
        if (tolower(static_cast<unsigned char>(*a)) != tolower(static_cast<unsigned char>(*b))) return false;
    // The loop stops at the end of the shorter text, so this is true only if both ended together:
    // "iso" and "ISO 400" differ here, '\0' against ' '.
    return *a == *b;
}


const PtpProperty *FindProperty(const char *nameOrCode) {
    uint32_t code = 0;
    const PtpProperty *record = nullptr;
    // A number is tried as a code first. If the table has no such code, record stays null and the
    // text is still compared with the display names, where the first match wins.
    if (ParseNumber(nameOrCode, &code)) record = PtpGenericInterface_GetProperty(code);
    for (uint32_t i = 0; record == nullptr && i < PtpGenericInterface_NumberOfProperties(); ++i) {
        const PtpProperty *candidate = PtpGenericInterface_GetPropertyAtIndex(i);
        if (candidate != nullptr && SameText(candidate->name, nameOrCode)) record = candidate;
    }
    return record;
}

// record must not be null, so check FindProperty's result first.
std::string ValueText(const PtpProperty *record, uint32_t value) {
    char text[256];
    if (PtpGenericInterface_GetValueText(record->code, value, text, sizeof text) != 1) return std::to_string(value);
    return text;
}

// Compare a list taken before a shot with one taken after it: {1, 2} and {2, 3, 1, 4} give {3, 4}.
// Every pair is compared, so the time grows with the product of the two sizes.
std::vector<uint32_t> NewHandles(const std::vector<uint32_t> &before, const std::vector<uint32_t> &after) {
    std::vector<uint32_t> added;
    for (uint32_t handle : after) {
        bool old = false;
        for (uint32_t seen : before) old = old || seen == handle;
        if (!old) added.push_back(handle);
    }
    return added;
}

int DownloadInto(uint32_t handle, const std::string &dir) {
    static PtpObjectInfo object;
    int result = PtpGenericInterface_GetObjectInfo(handle, &object);
    if (result != kResponseOk) return Fail("GetObjectInfo", result);
    // The path is never empty here, so Download uses it as given and doesn't ask for the object
    // info again. The directory must already exist; MakeDirectories creates it.
    return Download(handle, dir + "/" + SafeName(object.fileName, handle), false);
}

// Looks at standard output, where these lines go, unlike the byte counter of ShowProgress, which
// goes to standard error.
Progress::Progress() : mTerminal(isatty(STDOUT_FILENO) != 0) {}

void Progress::Show(const std::string &text) {
    if (mTerminal) {
        // Erases what is left of a longer earlier text.
        printf("\r%s\033[K", text.c_str());
        mOpen = true;
    } else {
        printf("%s\n", text.c_str());
    }
    // Needed in both cases: the terminal line has no newline to push it out, and output into a
    // pipe would otherwise sit in the buffer until much later.
    fflush(stdout);
}

void Progress::Done() {
    // mOpen is set only on a terminal, so scripts get no stray blank line, and a second call
    // prints nothing more.
    if (mOpen) putchar('\n');
    mOpen = false;
    fflush(stdout);
}

bool MakeDirectories(const std::string &dir) {
    std::string path;
    size_t at = 0;
    // Each round makes one more level: "a/b/c" gives "a", "a/b", "a/b/c". The last round has no
    // slash left and takes the whole text.
    while (at <= dir.size()) {
        size_t slash = dir.find('/', at);
        if (slash == std::string::npos) slash = dir.size();
        path = dir.substr(0, slash);
        at = slash + 1;
        if (path.empty()) continue;  // the root of an absolute path
        // EEXIST is no error, as parents usually exist already, but it is also the answer when a
        // plain file has that name. The stat after the loop catches that for the last level.
        if (mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) {
            Error("cannot create directory %s: %s", path.c_str(), strerror(errno));
            return false;
        }
    }
    struct stat status;
    // Also refuses an empty dir, for which the loop creates nothing. stat follows links, so a link
    // to a directory is accepted.
    if (stat(dir.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        Error("%s is not a directory", dir.c_str());
        return false;
    }
    return true;
}

}  // namespace qcli
