/* Canon EOS driver: host interface. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Keeps an EOS body awake (vendor operation 0x911D); the response code. */
int PtpEosInterface_KeepAlive(void);

#ifdef __cplusplus
}
#endif
