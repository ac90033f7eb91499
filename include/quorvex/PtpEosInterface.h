/* Canon EOS driver: host interface. */
#ifndef QUORVEX_PTP_EOS_INTERFACE_H
#define QUORVEX_PTP_EOS_INTERFACE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Keeps an EOS body awake (vendor operation 0x911D); the response code. */
int PtpEosInterface_KeepAlive(void);

/* Writes a property value with the EOS set operation (0x9110): a 32-bit word,
 * or for the image-format properties 0xD120-0xD123 the image-format
 * structure of a packed value. The response code, -1 or -12 when no buffer
 * could be allocated, or the unpacking error. */
int PtpEosInterface_SetProperty(uint32_t code, uint32_t value);
/* Reads a property's raw value (0x9127); *outData is a heap block the caller
 * frees. The response code. */
int PtpEosInterface_GetPropertyValue(uint32_t code, uint8_t **outData, uint32_t *outLength);
/* Writes the image-format structure of a packed value (count in bits 28-31,
 * block 1 kind/size/quality in bits 24-27/18-23/14-17, block 2 in 10-13/4-9/
 * 0-3) into bytes, which must hold 36 bytes. 20 or 36, or -22 for missing
 * bytes or a count other than 1 and 2. */
int PtpEosInterface_UnpackImageFormat(uint8_t *bytes, uint32_t packed);

#ifdef __cplusplus
}
#endif

#endif /* QUORVEX_PTP_EOS_INTERFACE_H */
