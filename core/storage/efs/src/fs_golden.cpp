// The golden copy: an image of a fixed list of files in a buffer the storage
// engine lends, written by the task's worker and read back once at start-up.
// Entries follow the 512-byte header back to back; the image is padded with
// 0xFF to the next 512 bytes and the rest of the buffer stays 0xFF.
#include "fs_golden.h"

#include <string.h>

#include "efs.h"
#include "err.h"
#include "f3_msg.h"
#include "fs_lib.h"
#include "fs_task.h"
#include "fs_util.h"

namespace {

constexpr uint32_t kMagicLen = 8, kTrailerAt = 504;

struct writer {
  uint8_t *buf;
  uint32_t size;
  uint32_t at;
  uint32_t stored;
  uint32_t skipped;
};
writer g_w;

struct reader {
  const uint8_t *buf;
  uint32_t size;
  uint32_t at;
  uint32_t group;
  uint32_t stored;
  uint32_t read;
};
reader g_r;
// Carried from the last image read into the next one written.
uint32_t g_carried;

void put32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i));
}
uint32_t get32(const uint8_t *p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24; }

const char *const kGroup1[] = {"/oem_1/home/oem_1_file_1", "/oem_1/home/oem_1_file_2"};
const char *const kGroup2[] = {"/oem_2/home/oem_2_file_1", "/oem_2/home/oem_2_file_2", "/oem_2/home/oem_2_file_3",
                               "/oem_2/home/oem_2_file_4", "/oem_2/home/oem_2_file_5"};

}  // namespace

extern "C" {

void fs_golden_begin(void *buf, uint32_t size, uint32_t group) {
  if (!buf || size < 2 * FS_GOLDEN_HEADER || group > 3) ERR_FATAL(size, group, 0);
  g_w = writer{static_cast<uint8_t *>(buf), size, FS_GOLDEN_HEADER, 0, 0};
  memset(buf, 0xFF, size);
  uint8_t *h = g_w.buf;
  memcpy(h, FS_GOLDEN_MAGIC, kMagicLen);
  put32(h + 8, FS_GOLDEN_VERSION);
  put32(h + 12, g_carried);
  put32(h + 16, group);
  put32(h + 20, fs_util_unix_seconds());
  put32(h + 24, 0);
  put32(h + 28, 0);
  put32(h + 32, 0);
}

void fs_golden_add_file(const char *path) {
  if (!g_w.buf || !path) ERR_FATAL(0, 0, 0);
  efs_stat_type st;
  if (efs_stat(path, &st) != 0) {
    g_w.skipped++;
    return;
  }
  uint32_t plen = (uint32_t)strlen(path) + 1;
  uint32_t need = 2 + 4 + plen + st.st_size;
  if (plen > 0xFFFF || need > g_w.size - g_w.at) ERR_FATAL(g_w.at, need, g_w.size);
  uint8_t *p = g_w.buf + g_w.at;
  p[0] = (uint8_t)plen;
  p[1] = (uint8_t)(plen >> 8);
  put32(p + 2, st.st_size);
  memcpy(p + 6, path, plen);
  // The whole file goes straight into the image.
  int32_t n = efs_get(path, p + 6 + plen, st.st_size);
  if (n != (int32_t)st.st_size) ERR_FATAL(efs_errno, n, st.st_size);
  g_w.at += need;
  g_w.stored++;
}

uint32_t fs_golden_finish(void) {
  if (!g_w.buf) ERR_FATAL(0, 0, 0);
  uint8_t *h = g_w.buf;
  put32(h + 28, g_w.stored);
  put32(h + 32, g_w.skipped);
  memcpy(h + kTrailerAt, FS_GOLDEN_MAGIC, kMagicLen);
  // A whole block of padding when the last entry ends on a boundary.
  uint32_t total = (g_w.at / FS_GOLDEN_HEADER + 1) * FS_GOLDEN_HEADER;
  if (total == 0 || total > g_w.size) ERR_FATAL(total, g_w.size, 0);
  F3_MSG_3(F3_SSID_DFLT, F3_LVL_HIGH, "golden copy: %d files, %d skipped, %d bytes", g_w.stored, g_w.skipped, total);
  g_w.buf = nullptr;
  return total;
}

uint32_t fs_golden_stored(void) { return g_w.stored; }
uint32_t fs_golden_skipped(void) { return g_w.skipped; }

int fs_golden_open(const void *buf, uint32_t size) {
  g_r = reader{};
  if (!buf || size < FS_GOLDEN_HEADER) return -1;
  const uint8_t *h = static_cast<const uint8_t *>(buf);
  if (memcmp(h, FS_GOLDEN_MAGIC, kMagicLen) || memcmp(h + kTrailerAt, FS_GOLDEN_MAGIC, kMagicLen) ||
      get32(h + 8) != FS_GOLDEN_VERSION)
    return -1;
  g_carried = get32(h + 12);
  g_r = reader{h, size, FS_GOLDEN_HEADER, get32(h + 16), get32(h + 28), 0};
  return 0;
}

int fs_golden_next_file(fs_golden_entry *out) {
  if (!g_r.buf || !out) ERR_FATAL(0, 0, 0);
  if (g_r.read >= g_r.stored) return 0;
  // The image comes from flash: every length is checked against the buffer
  // and a damaged entry ends the reading instead of the boot.
  uint32_t left = g_r.size - g_r.at;
  const uint8_t *p = g_r.buf + g_r.at;
  if (left < 6) return -1;
  uint16_t plen = (uint16_t)(p[0] | p[1] << 8);
  uint32_t fsize = get32(p + 2);
  if (plen < 2 || plen > left - 6 || p[6 + plen - 1] != 0 || fsize > left - 6 - plen) return -1;
  *out = fs_golden_entry{(uint8_t)g_r.group, plen, fsize, reinterpret_cast<const char *>(p + 6), p + 6 + plen};
  g_r.at += 6u + plen + fsize;
  g_r.read++;
  return 1;
}

void fs_golden_close_check(void) {
  if (!g_r.buf || g_r.read != g_r.stored) ERR_FATAL(g_r.read, g_r.stored, 0);
  g_r = reader{};
}

void fs_golden_files_register(void) {
  if (efs_golden_list_register(1, kGroup1, 2) != 0) ERR_FATAL(1, 0, 0);
  if (efs_golden_list_register(2, kGroup2, 5) != 0) ERR_FATAL(2, 0, 0);
}

int fs_golden_marker_create(void) {
  // Exclusive creation: two requests racing cannot both see "just created".
  static const uint8_t kOne[4] = {1, 0, 0, 0};
  return efs_put(FS_GOLDEN_MARKER, kOne, sizeof kOne, EFS_O_CREAT | EFS_O_EXCL | EFS_O_AUTODIR, 0444) == 0 ? 1 : 0;
}

}  // extern "C"
