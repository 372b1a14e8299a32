// What the software cryptography takes from the rest of tessera: the
// application heap and the bounded memory helpers. The library provides them;
// the crypto unit tests link a small implementation of their own.
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Application heap: zero-filled blocks; free(null) does nothing.
void *koru_malloc(uint32_t n);
void koru_free(void *p);

// Bounded memory helpers: the copies move min(dst_size, src_size) bytes and
// return that count; secure_fill stores every byte; timesafe_memcmp answers
// 0 for equal buffers, 1 otherwise, in time independent of where they differ.
uint32_t memcpy_bounded(void *dst, uint32_t dst_size, const void *src, uint32_t src_size);
uint32_t memmove_bounded(void *dst, uint32_t dst_size, const void *src, uint32_t src_size);
void secure_fill(void *dst, uint8_t value, uint32_t n);
uint32_t timesafe_memcmp(const void *a, const void *b, uint32_t n);

#ifdef __cplusplus
}
#endif
