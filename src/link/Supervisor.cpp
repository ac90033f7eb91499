// Camera session supervisor: finds the camera, opens a PTP session through
// the camera-control library and keeps it alive, noticing when the camera is
// unplugged or stops answering, and then starts over.

#include <unistd.h>

#include <atomic>

#include "quorvex/PtpGenericInterface.h"
#include "link/HwPtp.h"
#include "service/Log.h"
#include "transport/Usb.h"

namespace {

std::atomic<int> mSessionActive{0};
// Set when the camera answered a relayed request with Session Not Open: it
// closed the session by itself, and the keep-alive cycle opens it again.
std::atomic<int> mSessionLost{0};

constexpr unsigned kSearchSeconds = 3;
constexpr unsigned kKeepAlivePeriodSeconds = 5;
// A keep-alive goes out after every quiet period, and after this many
// periods even while the apps keep the camera busy (once a minute).
constexpr int kPeriodsPerForcedKeepAlive = 12;
constexpr int kResponseSessionNotOpen = 0x2003;

// Opens the camera link under the transport lock; positive when a camera
// was found, opened and claimed.
int OpenCameraLink() {
    if (Usb_GetLock() != 1) return 0;
    int result = Usb_Initialize();
    Usb_ReleaseLock();
    return result;
}

void ResetTransactionCounter() {
    // OpenSession goes out as transaction 0, the first request after it as 1.
    if (Usb_GetLock() != 1) return;
    Usb_ResetTransactionId();
    Usb_ReleaseLock();
}

// Whether a library result says the transport failed. Transfers and the
// transport report small negative codes (-1 to -99, the bus library's
// range); the library's own failures -- operation not supported (-0xFF0B),
// lock not taken (-0xFF0C), a stray or foreign container (-0xFF02,
// -0x2004), a bad argument (-22) -- lie outside it and mean the camera or
// the library refused something while the link itself works.
bool IsTransportFailure(int result) { return result < 0 && result > -0x100 && result != -22; }

uint32_t TransactionCounter() {
    if (Usb_GetLock() != 1) return 0;
    uint32_t counter = Usb_TransactionId();
    Usb_ReleaseLock();
    return counter;
}

}  // namespace

int HwPtp_IsSessionActive() { return mSessionActive.load(); }

void HwPtp_UsbClosed() { mSessionActive = 0; }

void HwPtp_SessionLost() {
    mSessionActive = 0;
    mSessionLost = 1;
}

void HwPtp_UsbReset() {
    if (Usb_GetLock() != 1) return;
    Usb_Close();
    Usb_ReleaseLock();
}

int HwPtp_InitializeSession() {
    mSessionActive = 0;
    mSessionLost = 0;
    ResetTransactionCounter();
    PtpGenericInterface_Initialize(Usb_WritePtpMessage, Usb_ReadPtpMessageEndian, Usb_SetLock, nullptr);
    int result = PtpGenericInterface_OpenSession();
    // Any answer from the camera, even an error response, means it talks.
    if (result >= 0) mSessionActive = 1;
    return result;
}

namespace {

// The camera has closed its session on its own while the link stayed open
// (control message 0x10 reports 0 meanwhile): opens it again on the same
// link. False when the transport failed; the link is closed then.
bool ReopenSession() {
    mSessionLost = 0;
    ResetTransactionCounter();
    int result = PtpGenericInterface_OpenSession();
    if (IsTransportFailure(result)) {
        LOG_WARNING("reopening the session failed (%d), closing the camera link", result);
        HwPtp_UsbReset();
        HwPtp_UsbClosed();
        return false;
    }
    if (result < 0) {
        // The library refused (its lock was busy, say); the link works, so
        // the open is tried again at the end of the next period.
        LOG_WARNING("reopening the session refused (%d); trying again", result);
        HwPtp_SessionLost();
        return true;
    }
    LOG_INFO("session reopened (response 0x%04X)", result);
    // A loss reported while the open was under way needs another open.
    if (mSessionLost == 0) mSessionActive = 1;
    return true;
}

}  // namespace

void HwPtp_KeepAliveLoop() {
    if (IsTransportFailure(PtpGenericInterface_GetCameraManufacturer())) {
        HwPtp_UsbReset();
        HwPtp_UsbClosed();
        return;
    }
    int period = 0;
    for (;;) {
        uint32_t counterBefore = TransactionCounter();
        sleep(kKeepAlivePeriodSeconds);
        if (!Usb_IsConnected()) {
            LOG_INFO("camera link lost");
            HwPtp_UsbClosed();
            return;
        }
        ++period;
        if (mSessionLost != 0) {
            // A relayed request found the session gone; the open stands in
            // for this period's keep-alive.
            if (!ReopenSession()) return;
        } else if (TransactionCounter() == counterBefore || period >= kPeriodsPerForcedKeepAlive) {
            int result = PtpGenericInterface_KeepAlive();
            if (result < 0 && !IsTransportFailure(result)) {
                LOG_WARNING("keep-alive refused (%d); the camera link stays open", result);
            } else if (result < 0) {
                LOG_WARNING("keep-alive failed (%d), closing the camera link", result);
                HwPtp_UsbReset();
                HwPtp_UsbClosed();
                return;
            }
            if (result == kResponseSessionNotOpen) {
                LOG_WARNING("keep-alive answered Session Not Open, reopening the session");
                HwPtp_SessionLost();
                if (!ReopenSession()) return;
            }
        }
        if (period >= kPeriodsPerForcedKeepAlive) period = 0;
    }
}

void *UsbLoop(void *) {
    for (;;) {
        if (OpenCameraLink() <= 0) {
            sleep(kSearchSeconds);
            continue;
        }
        LOG_INFO("camera found, opening a session");
        int opened = HwPtp_InitializeSession();
        if (opened < 0) {
            // The library may fail without the transport having closed the
            // link (a read time-out, say); the link is closed here so the
            // next search starts from a freshly opened device, and the
            // search pause keeps a camera that fails at once from being
            // hammered.
            LOG_WARNING("opening the session failed (%d)", opened);
            HwPtp_UsbReset();
            sleep(kSearchSeconds);
            continue;
        }
        LOG_INFO("session open (response 0x%04X)", opened);
        HwPtp_KeepAliveLoop();
    }
}
