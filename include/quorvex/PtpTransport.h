/* Quorvex camera-control library: the functions a host installs to carry
 * the library's PTP containers to a camera and back. Shared by the
 * library's transaction layer and its host interface; valid C and C++. */
#ifndef QUORVEX_PTP_TRANSPORT_H
#define QUORVEX_PTP_TRANSPORT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Writes a run of containers (a command container, and for a write its data
 * container, all fields little-endian); returns the bytes written (at least
 * length) or a negative value. */
typedef int (*PtpSendFunction)(uint8_t *buffer, uint32_t length);

/* Delivers one whole container in a new heap block (released by the library
 * with free) whose 12 header bytes are in host order and whose payload is as
 * the camera sent it; returns its length, or 0 or a negative value and
 * delivers nothing. */
typedef int (*PtpReceiveFunction)(uint8_t **block);

/* Takes (lock 1) or releases (lock 0) the transport around one transaction;
 * negative on failure. */
typedef int (*PtpLockFunction)(int lock);

/* Called when the library has queued events for the host. */
typedef void (*PtpEventCallback)(void);

#ifdef __cplusplus
}
#endif

#endif /* QUORVEX_PTP_TRANSPORT_H */
