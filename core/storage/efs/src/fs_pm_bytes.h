// Little-endian words in the engine's flash pages (superblock, log pages,
// page-table pages).
#ifndef FS_PM_BYTES_H
#define FS_PM_BYTES_H

#include <stdint.h>

inline uint32_t fs_le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }

inline void fs_put_le32(uint8_t *p, uint32_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
  p[2] = (uint8_t)(v >> 16);
  p[3] = (uint8_t)(v >> 24);
}

#endif
