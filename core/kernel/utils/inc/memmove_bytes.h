/* The data-services layer's byte mover. It belongs to the data-call and
 * tethering subsystem and lives here beside safe_memmove, its one caller in
 * the kernel layer, until that subsystem is built. */
#ifndef MEMMOVE_BYTES_H
#define MEMMOVE_BYTES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Copies count bytes one at a time, backwards when dst lies above src, so
 * overlapping areas come out right; equal addresses copy nothing. */
void memmove_bytes(void *dst, const void *src, uint32_t count);

#ifdef __cplusplus
}
#endif

#endif
