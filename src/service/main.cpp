// Quorvex: the camera bridge service.
//
//   Quorvex [LOGMODE]
//
// With LOGMODE (an fopen mode such as "a" or "w") the log goes to the
// router's log file; without it, to standard output.

#include <cstdio>

#include "net/PtpIp.h"
#include "net/SocketController.h"
#include "service/Log.h"
#include "service/ServiceEnv.h"
#include "service/Startup.h"
#ifdef QUORVEX_HAVE_LIBUSB
#include "transport/UsbLibusb.h"
#endif

int main(int argc, char **argv) {
    printf("number of args: %d\n", argc);
    fflush(stdout);
    ServiceEnv_Load();
#ifdef QUORVEX_HAVE_LIBUSB
    UsbLibusb_Install();
#endif
    Startup_OpenLog(argc, argv);
    Startup_WaitForDnsmasq();
    LOG_INFO("dnsmasq is running, starting the service");
    if (Startup_HandleStopSignals() != 0) LOG_WARNING("a stop signal will not end capture programs in order");
    if (StartUsbLoop() != 0) {
        LOG_ERROR("cannot start the USB supervisor thread");
        return -1;
    }
    if (Startup_StartViewerListener() != 0) LOG_WARNING("running without viewer clients");
    if (ServiceEnv_PtpIpPort() != 0 && PtpIp_Start(ServiceEnv_PtpIpPort()) != 0)
        LOG_WARNING("running without PTP/IP clients");
    SocketController_SocketLoop();
    return 0;
}
