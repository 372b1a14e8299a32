/* The secure kernel's entry as a trusted application's code sees it: the
 * system-call trap and the user read-only thread-ID register. The kernel (the
 * secure-world peer) provides both symbols; loaded libraries resolve them. */
#ifndef SW_ENTRY_H
#define SW_ENTRY_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Bytes of the per-thread record area that the thread-ID register points at. */
#define SW_THREAD_AREA_SIZE 512u

/* One trap: a negative call number and six argument words; the answer is one
 * word, read as 64 bits by the calls that return 64 bits (-1, -243). */
uint64_t sw_svc(int32_t number, uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4,
                uint32_t a5);

/* The record area of the calling application thread (TPIDRURO). */
void *sw_thread_area(void);

#ifdef __cplusplus
}
#endif

#endif
