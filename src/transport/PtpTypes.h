/* The transport functions a PTP transaction layer runs on; shared by the
 * transaction layer and the camera-control library's host interface, and
 * valid C as well as C++. */
#pragma once

#include <stdint.h>

/* Writes a run of containers; bytes written (at least length) or negative. */
typedef int (*PtpSendFunction)(uint8_t *buffer, uint32_t length);

/* Delivers one whole container in a new heap block whose 12 header bytes are
 * in host order; returns its length, or 0 or negative and delivers nothing. */
typedef int (*PtpReceiveFunction)(uint8_t **block);
