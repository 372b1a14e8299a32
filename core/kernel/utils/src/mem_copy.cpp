// Bounded copies of the kernel layer.
#include "mem_copy.h"

#include <cstring>

#include "memmove_bytes.h"

extern "C" uint32_t memcpy_bounded(void *dst, uint32_t dst_size, const void *src, uint32_t src_size) {
  uint32_t n = dst_size < src_size ? dst_size : src_size;
  if (n > 0) std::memcpy(dst, src, n);
  return n;
}

extern "C" uint32_t safe_memmove(void *dst, uint32_t dst_size, const void *src, uint32_t src_size) {
  uint32_t n = dst_size < src_size ? dst_size : src_size;
  memmove_bytes(dst, src, n);
  return n;
}
