// Fuzz entry of the factory-image importer: an input is a 512-byte header,
// a count n of cluster pages and the bytes of the bitmap page (the rest of
// the page free). The partition is blanked and the image programmed raw:
// the header page, the bitmap page, then n pages each naming its place. The
// mount must either format (the image refused) or take the image so that
// every in-use cluster reads back the page that held it, a store lands,
// and a second mount still finds it all.
#include "fs_factory_fuzz.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "flash_env.h"
#include "fs_factory.h"
#include "fs_pm_env.h"

namespace {

uint32_t g_imported;

void check(bool ok, const char *what) {
  if (ok) return;
  fprintf(stderr, "fs_factory_fuzz: %s\n", what);
  abort();
}

alignas(128) uint8_t g_page[4096];

uint32_t le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }

// The clusters the image holds, in order, read back from the mounted
// engine (but for the one stored since).
void check_clusters(pmt::engine &e, const uint8_t *bitmap, uint32_t count, uint32_t ps, uint32_t pages,
                    uint32_t stored = 0) {
  fs_pm_t pm = e.ops();
  uint32_t index = 0;
  for (uint32_t c = 1; c < count && c < 8 * ps; c++) {
    bool used = !((bitmap[c / 8] >> (c % 8)) & 1);
    if (!used) continue;
    pm->ops.read_page(pm, c, g_page);
    if (c == 1) check(memcmp(g_page, bitmap, ps) == 0, "cluster 1 is not the bitmap");
    else check(c == stored || le32(g_page) == 0xFAC70000u + index, "a cluster reads another page");
    index += c > 1;
  }
  check(index <= pages, "more clusters than pages");
}

}  // namespace

uint32_t fs_factory_fuzz_imported() { return g_imported; }

void fs_factory_fuzz_around(const std::function<void()> &inputs) { pmt::run(flt::fresh_dir("factory-fuzz"), inputs); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fs_device_t d = pmt::open_device();
  const uint32_t ppb = d->ops.pages_per_block(d), ps = d->ops.page_size(d), blocks = d->ops.block_count(d);
  std::vector<uint8_t> bitmap(ps, 0xFF);
  memset(g_page, 0, ps);
  memcpy(g_page, data, size < 512 ? size : 512);
  uint32_t pages = size > 512 ? data[512] : 0;
  if (size > 513) memcpy(bitmap.data(), data + 513, size - 513 < ps ? size - 513 : ps);
  for (uint32_t b = 0; b < blocks; b++)
    if (!d->ops.bad_block_check(d, b)) check(d->ops.erase_block(d, b) == 0, "erase");
  if (size) check(d->ops.write_page(d, 0, g_page) == 0, "header program");
  if (size > 513) check(d->ops.write_page(d, 1, bitmap.data()) == 0, "bitmap program");
  for (uint32_t k = 0; k < pages && 2 + k < ppb * 8; k++) {
    memset(g_page, 0x5A, ps);
    for (int i = 0; i < 4; i++) g_page[i] = (uint8_t)((0xFAC70000u + k) >> (8 * i));
    check(d->ops.write_page(d, 2 + k, g_page) == 0, "page program");
  }
  pmt::close_device();

  uint32_t count = size >= 28 ? le32(data + 24) : 0;
  {
    pmt::engine e;
    check(e.rc == 0, "mount failed");
    if (e.pm.mount_report & FS_PM_MOUNT_FRESH) {
      pmt::close_device();
      return 0;
    }
    g_imported++;
    check(e.pm.sb.current_page != 0xFFFFFFFFu, "no superblock");
    check_clusters(e, bitmap.data(), count, ps, pages);
    // A store after the import, to the last cluster of the file system.
    memset(g_page, 0xC3, ps);
    fs_pm_t pm = e.ops();
    pm->ops.begin_transaction(pm);
    pm->ops.store_page(pm, count - 1, g_page, 0);
    pm->ops.end_transaction(pm);
    pmt::close_device();
  }
  pmt::engine again;
  check(again.rc == 0 && !(again.pm.mount_report & FS_PM_MOUNT_FRESH), "second mount lost the file system");
  fs_pm_t pm = again.ops();
  pm->ops.read_page(pm, count - 1, g_page);
  check(g_page[0] == 0xC3 && g_page[ps - 1] == 0xC3, "the store after the import is lost");
  check_clusters(again, bitmap.data(), count, ps, pages, count - 1);
  pmt::close_device();
  return 0;
}
