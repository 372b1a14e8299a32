/* Bounded memory helpers and secret handling that every part of tessera,
 * the software crypto included, uses. */
#ifndef KORU_UTILS_H
#define KORU_UTILS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

uint32_t memcpy_bounded(void *dst, uint32_t dst_size, const void *src, uint32_t src_size);
uint32_t memmove_bounded(void *dst, uint32_t dst_size, const void *src, uint32_t src_size);
void secure_fill(void *dst, uint8_t byte, uint32_t n);
uint32_t timesafe_memcmp(const void *a, const void *b, uint32_t n);

#ifdef __cplusplus
}
#endif

#endif
