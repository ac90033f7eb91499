/* A transport for examples and tests of the camera-control library: the
 * emulated camera (emulator/) answering the library's containers directly,
 * as a camera behind a USB or network transport would. A host app puts its
 * own transport functions in these places. */
#ifndef QUORVEX_EMULATED_CAMERA_H
#define QUORVEX_EMULATED_CAMERA_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Connects an emulated body ("canon", "nikon" or "generic"); 1, or 0 for an
 * unknown profile. */
int EmulatedCamera_Plug(const char *profile);
/* Pulls the cable: every later transfer fails. */
void EmulatedCamera_Unplug(void);

/* The transport functions, in the shapes of quorvex/PtpTransport.h. */
int EmulatedCamera_Send(uint8_t *containers, uint32_t length);
int EmulatedCamera_Receive(uint8_t **block);
int EmulatedCamera_Lock(int lock);

#ifdef __cplusplus
}
#endif

#endif
