// What the I2C and SPI APIs share: device paths and the bounce buffers in
// board RAM, which the bus engines reach (an application's buffer need
// not lie there).
#ifndef NIMB_IO_COMMON_H
#define NIMB_IO_COMMON_H

#include <stdint.h>
#include <string.h>

#include "memheap.h"

namespace nimb_io {

// The instance n of prefix followed by n in decimal (1 to max, no leading
// zero), nothing else.
inline bool instance_of(const char *path, const char *prefix, uint32_t max, uint32_t *n) {
  if (!path) return false;
  const size_t p = strlen(prefix);
  if (strncmp(path, prefix, p) != 0) return false;
  const char *d = path + p;
  const size_t len = strlen(d);
  if (len < 1 || len > 2 || d[0] == '0') return false;
  uint32_t v = 0;
  for (size_t i = 0; i < len; i++) {
    if (d[i] < '0' || d[i] > '9') return false;
    v = v * 10 + static_cast<uint32_t>(d[i] - '0');
  }
  if (v > max) return false;
  *n = v;
  return true;
}

struct bounce {
  uint8_t *p = nullptr;
  explicit bounce(uint32_t n) : p(n ? static_cast<uint8_t *>(sys_malloc(n)) : nullptr) {}
  ~bounce() {
    if (p) sys_free(p);
  }
  bounce(const bounce &) = delete;
  bounce &operator=(const bounce &) = delete;
};

}  // namespace nimb_io

#endif
