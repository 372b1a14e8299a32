// Cookies: a version byte, "FSCOOKIE" and records {id, u16 length, data} in
// an area a caller hands over once; the list ends at the first byte that is
// not a record id or at a record that would pass the end of the area.
#include "fs_cookie.h"

#include <string.h>

#include "err.h"

namespace {

constexpr uint8_t kVersion = 1;
constexpr char kMagic[] = "FSCOOKIE";

struct cookie_area {
  uint8_t *area;
  uint32_t size;
  uint32_t end;  // first byte after the last record
  uint32_t iter; // the iterator's next record
  bool done;     // init has run (only once)
};
cookie_area g_c;

void need_init() {
  if (!g_c.area) ERR_FATAL(g_c.done, 0, 0);
}

// The end of the valid records from the header on; the rest must be zero
// for the area to be kept as it is.
uint32_t scan(const uint8_t *a, uint32_t size) {
  uint32_t at = FS_COOKIE_HEADER;
  while (at + 3 <= size && a[at] == FS_COOKIE_ID) {
    uint32_t len = (uint32_t)a[at + 1] | (uint32_t)a[at + 2] << 8;
    if (len > size - at - 3) break;
    at += 3 + len;
  }
  return at;
}

bool valid(const uint8_t *a, uint32_t size, uint32_t *end) {
  if (a[0] != kVersion || a[1] || a[2] || a[3] || memcmp(a + 4, kMagic, 8)) return false;
  *end = scan(a, size);
  for (uint32_t i = *end; i < size; i++)
    if (a[i]) return false;
  return true;
}

void write_header() {
  memset(g_c.area, 0, g_c.size);
  g_c.area[0] = kVersion;
  memcpy(g_c.area + 4, kMagic, 8);
  g_c.end = FS_COOKIE_HEADER;
}

}  // namespace

extern "C" {

int fs_cookie_init(void *area, uint32_t size) {
  if (g_c.done || !area || size < FS_COOKIE_HEADER + 4) return -1;
  g_c = cookie_area{static_cast<uint8_t *>(area), size, 0, FS_COOKIE_HEADER, true};
  if (!valid(g_c.area, size, &g_c.end)) write_header();
  return 0;
}

int fs_cookie_add(int handle, uint8_t id, const void *data, uint16_t length) {
  need_init();
  if (handle != 0 || id != FS_COOKIE_ID || !data) return -1;
  if (3u + length > g_c.size - g_c.end) return -1;
  uint8_t *p = g_c.area + g_c.end;
  p[0] = id;
  p[1] = (uint8_t)length;
  p[2] = (uint8_t)(length >> 8);
  memcpy(p + 3, data, length);
  g_c.end += 3u + length;
  return 0;
}

int fs_cookie_iter_open(int handle) {
  need_init();
  if (handle != 0) return -1;
  g_c.iter = FS_COOKIE_HEADER;
  return 0;
}

int fs_cookie_iter_next(fs_cookie_record *out) {
  need_init();
  if (!out || g_c.iter >= g_c.end) return 0;
  const uint8_t *p = g_c.area + g_c.iter;
  uint16_t len = (uint16_t)(p[1] | p[2] << 8);
  *out = fs_cookie_record{p[0], len, p + 3};
  g_c.iter += 3u + len;
  return 1;
}

int fs_cookie_clear(int handle) {
  need_init();
  if (handle != 0) return -1;
  write_header();
  g_c.iter = FS_COOKIE_HEADER;
  return 0;
}

int fs_cookie_close(int handle) {
  need_init();
  if (handle != 0) return -1;
  g_c.area = nullptr;
  g_c.size = g_c.end = 0;
  return 0;
}

void fs_cookie_reset_state(void) { g_c = cookie_area{}; }

}  // extern "C"
