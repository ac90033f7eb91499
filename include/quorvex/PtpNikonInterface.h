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

/* 1 for the 39 properties a Nikon session keeps in its table (compared as
 * 16-bit codes), else 0. */
int PtpNikonInterface_PropertyToSave(uint32_t code);
/* Re-reads the description of a kept property into its record and queues a
 * 0x4006 event for it with notification. 1, or -1 (not kept, not in the
 * table, or the description was refused). */
int PtpNikon_RefreshPropertyDescription(uint16_t code);

#ifdef __cplusplus
}
#endif

#endif /* QUORVEX_PTP_NIKON_INTERFACE_H */
