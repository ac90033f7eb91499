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

/* --- Live-view frames and raw files ------------------------------------- */

/* Keeps the frame's ten big-endian header fields (at offset 8 for the
 * D600/D610, D7100, D5200 and D5300, else 0) and moves the JPEG (the first
 * FF D8 FF C4 or FF D8 FF DB) to the front of buffer: 1, or 0 after freeing
 * buffer (length 0) when the frame is shorter than its header or holds no
 * JPEG. */
int PtpNikonInterface_ExtractLiveViewImage(uint8_t *buffer, uint32_t *length);
/* The two bytes of value exchanged. */
uint16_t swap_uint16(uint16_t value);
/* Moves the focus area (0x9205) to the fractions x, y of the extent the
 * last frame's header gave (0, 0 before the first frame). The response. */
int PtpNikonInterface_SetLiveViewPosition(double x, double y);
/* 1 when the camera lists movie recording (0x920A). */
int PtpNikonInterface_SupportsMovieRecording(void);
/* The length of the JPEG stream at data (up to and including its end of
 * image), or 0 when none ends inside length bytes. */
uint32_t PtpNikonInterface_LengthOfJpg(const uint8_t *data, uint32_t length);
/* The preview JPEG of a TIFF-based raw file ("MM" or "II"): 1 with the
 * offset and length of the third JPEG found at a 4-byte boundary (or of the
 * last one when there are fewer), else 0 with both 0. */
int PtpNikonInterface_ExtractQuickRaster(const uint8_t *data, uint32_t length, uint32_t *offset,
                                         uint32_t *jpegLength);

#ifdef __cplusplus
}
#endif

#endif /* QUORVEX_PTP_NIKON_INTERFACE_H */
