/* Quorvex camera-control library, Nikon driver: host interface. */
#ifndef QUORVEX_PTP_NIKON_INTERFACE_H
#define QUORVEX_PTP_NIKON_INTERFACE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Fetches the camera's pending events (vendor operation 0x90C7) into a new
 * heap block (*data, freed by the caller) of *length bytes: a 16-bit count,
 * then per event its 16-bit code and 32-bit parameter. blocking as for
 * PtpGenericInterface_SendCommand. The response code. */
int PtpNikonInterface_GetEvent(uint8_t **data, uint32_t *length, uint8_t blocking);

#ifdef __cplusplus
}
#endif

#endif /* QUORVEX_PTP_NIKON_INTERFACE_H */
