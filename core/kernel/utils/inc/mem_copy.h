/* Bounded copies: the count copied is the smaller of the two sizes, so a
 * caller cannot run past either buffer. */
#ifndef MEM_COPY_H
#define MEM_COPY_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The areas must not overlap. Returns the count copied. */
uint32_t memcpy_bounded(void *dst, uint32_t dst_size, const void *src, uint32_t src_size);
/* Overlap allowed. Returns the count copied. */
uint32_t safe_memmove(void *dst, uint32_t dst_size, const void *src, uint32_t src_size);

#ifdef __cplusplus
}
#endif

#endif
