/* The interrupt mask and restore pair of the kernel layer. */
#ifndef VEKT_INTLOCK_H
#define VEKT_INTLOCK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Masks IRQ; returns the previous interrupt posture for vekt_int_unlock.
 * Pairs nest: only the outermost unlock unmasks. */
uint32_t vekt_int_lock(void);
void vekt_int_unlock(uint32_t status);

#ifdef __cplusplus
}
#endif

#endif
