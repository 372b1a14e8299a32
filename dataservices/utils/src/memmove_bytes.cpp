// The data-call and tethering layer's byte mover, for overlapping areas.
#include "memmove_bytes.h"

extern "C" void memmove_bytes(void *dst, const void *src, uint32_t count) {
  auto *d = static_cast<unsigned char *>(dst);
  auto *s = static_cast<const unsigned char *>(src);
  if (d == s) return;
  // Copying away from the overlap: from the top when the destination is
  // above the source, so no byte is overwritten before it is read.
  if (d > s) {
    while (count-- > 0) d[count] = s[count];
  } else {
    for (uint32_t i = 0; i < count; i++) d[i] = s[i];
  }
}
