/*
 * Reads the service's environment variables a single time into file-level variables and answers
 * the rest of the program from them. The accessors go through LoadOnce first, so it does not
 * matter which runs first or on which thread. Unusable port and time settings quietly keep their
 * defaults, while a bad bind address is reported when a listener asks for it.
 */
#include "service/ServiceEnv.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "service/Log.h"

namespace {

std::once_flag mLoaded;
std::string mRoot;
int mMasterPort = kDefaultMasterPort;
int mViewerPort = kDefaultViewerPort;
std::string mBindAddress;
long mBusyRepeatLimitMs = -1;
int mPtpIpPort = 0;

// A port setting that is not a plain number in 1..65535 is ignored, so a
// typo falls back to the router's port instead of binding somewhere odd.
int PortFromEnv(const char *name, int fallback) {
    const char *text = getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    char *end = nullptr;
    long value = strtol(text, &end, 10);
    // "8326x" stops strtol at the x and is refused here; a number too large for long comes back
    // clamped and fails the range test.
    if (*end != '\0' || value < 1 || value > 65535) return fallback;
    return static_cast<int>(value);
}

// Threads arriving during the first load wait in call_once until it ends, so the getters can read
// the variables without a lock.
void LoadOnce() {
    std::call_once(mLoaded, [] {
        if (const char *root = getenv("QUORVEX_ROOT")) mRoot = root;
        mMasterPort = PortFromEnv("QUORVEX_MASTER_PORT", kDefaultMasterPort);
        mViewerPort = PortFromEnv("QUORVEX_VIEWER_PORT", kDefaultViewerPort);
        if (const char *address = getenv("QUORVEX_BIND_ADDRESS")) mBindAddress = address;
        if (const char *text = getenv("QUORVEX_BUSY_REPEAT_LIMIT_MS"); text != nullptr && *text != '\0') {
            char *end = nullptr;
            long value = strtol(text, &end, 10);
            if (*end == '\0' && value >= 0 && value <= 3600L * 1000) mBusyRepeatLimitMs = value;
        }
        mPtpIpPort = PortFromEnv("QUORVEX_PTPIP_PORT", 0);
    });
}

}  // namespace

void ServiceEnv_Load() { LoadOnce(); }

std::string ServiceEnv_Path(const char *fixedPath) {
    LoadOnce();
    return mRoot + fixedPath;
}

int ServiceEnv_MasterPort() {
    LoadOnce();
    return mMasterPort;
}

int ServiceEnv_ViewerPort() {
    LoadOnce();
    return mViewerPort;
}

long ServiceEnv_BusyRepeatLimitMs() {
    LoadOnce();
    return mBusyRepeatLimitMs;
}

int ServiceEnv_PtpIpPort() {
    LoadOnce();
    return mPtpIpPort;
}

bool ServiceEnv_ListenAddress(struct in_addr *address) {
    LoadOnce();
    if (mBindAddress.empty()) {
        address->s_addr = htonl(INADDR_ANY);
        return true;
    }
    if (inet_pton(AF_INET, mBindAddress.c_str(), address) == 1) return true;
    LOG_WARNING("QUORVEX_BIND_ADDRESS \"%s\" is not an IPv4 address", mBindAddress.c_str());
    // Set after the warning, because logging may itself change errno.
    errno = EINVAL;
    return false;
}
