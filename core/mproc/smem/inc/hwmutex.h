/* The chip's hardware mutexes (registers of the CORE_TOP_CSR block) as this
 * processor takes them: nested holds are counted, and only the last release
 * frees the register. */
#ifndef HWMUTEX_H
#define HWMUTEX_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HWMUTEX_COUNT 32u
#define HWMUTEX_THIS_PROC 1u /* the value this processor writes to take a mutex */

/* The id of the processor that holds mutex n (the register's low byte), 0
 * when free. */
uint32_t hwmutex_owner_get(uint32_t n);
/* Takes mutex n, spinning without limit while another processor holds it;
 * a mutex this processor already holds is only counted again. Returns 1. */
uint32_t hwmutex_lock(uint32_t n);
/* Counts one hold down; the last one frees the register. */
void hwmutex_unlock(uint32_t n);

#ifdef __cplusplus
}
#endif

#endif
