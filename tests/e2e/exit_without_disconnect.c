/* A host program that ends the way many do: it connects through the
 * library's host transport, starts the polling thread and returns from
 * main without PtpHostTransport_Disconnect or StopEventCheckLoop. The
 * library must end its threads itself; the exit status is then 0.
 *
 *   exit_without_disconnect HOST PORT   (the bridge may never answer) */
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "quorvex/PtpGenericInterface.h"
#include "quorvex/PtpHostTransport.h"

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: exit_without_disconnect HOST PORT\n");
        return 2;
    }
    if (PtpHostTransport_Connect(argv[1], (uint16_t)atoi(argv[2])) != 1) {
        fprintf(stderr, "cannot connect\n");
        return 3;
    }
    PtpHostTransport_Install(NULL);
    if (PtpGenericInterface_StartEventCheckLoop(PtpGenericInterface_EventCheckLoopError) != 0) {
        fprintf(stderr, "no polling thread\n");
        return 4;
    }
    /* The first poll is under way (against a silent bridge it waits for an
     * answer that never comes) when main returns. */
    struct timespec pause = {0, 200 * 1000 * 1000};
    nanosleep(&pause, NULL);
    printf("returning from main\n");
    return 0;
}
