/* Canon EOS driver: host interface. */
#ifndef QUORVEX_PTP_EOS_INTERFACE_H
#define QUORVEX_PTP_EOS_INTERFACE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Keeps an EOS body awake (vendor operation 0x911D); the response code. */
int PtpEosInterface_KeepAlive(void);

#ifdef __cplusplus
}
#endif

#endif /* QUORVEX_PTP_EOS_INTERFACE_H */
