/* The data-call and tethering layer's byte mover, which the kernel's
 * safe_memmove copies with. It is a library of its own that needs nothing,
 * so the kernel's call reaches no code above the kernel. */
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
