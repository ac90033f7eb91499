// Camera session supervisor.
//
// There is no USB transport yet, so the supervisor thread only idles.

#include <unistd.h>

#include "link/HwPtp.h"

void *UsbLoop(void *) {
    for (;;) sleep(3600);
}
