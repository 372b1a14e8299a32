/* Secure monitor calls into the secure world. */
#ifndef SCM_H
#define SCM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SCM_ARG_BLOCK_WORDS 32 /* the cleared 128-byte argument block */

/* 1 when the monitor accepts the ARMv8 calling convention (probed once). */
int scm_armv8_supported(void);
/* A call without the call lock: usable with interrupts masked. */
int scm_call2_nolock(uint32_t service_id, const uint32_t *args);
/* The legacy convention: r0, r1, r2; returns r0. */
int32_t scm_legacy_call(uint32_t r0, uint32_t r1, uint32_t r2);

#ifdef __cplusplus
}
#endif

#endif
