// The factory image's test rig: mount, export and raw programming.
#include "fs_factory_env.h"

#include <gtest/gtest.h>
#include <string.h>

#include "board_nand.h"
#include "efs.h"
#include "efs_vnode.h"
#include "fs_factory.h"
#include "fs_zod2.h"

namespace fft {

void mount(pmt::engine &e) {
  // A fatal assertion leaves only this function, so the test that called it runs on after a failed
  // mount.
  ASSERT_EQ(e.rc, 0);
  efs_vnode_init();
  efs_api_init();
  efs_register_fs("ZOD2", fs_zod2_instance());
  efs_nodev_register();
  static fs_zod2_mount_data md;
  md = fs_zod2_mount_data{e.ops(), e.pm.dev};
  ASSERT_EQ(efs_mount_root("ZOD2", &md), 0);
}

std::string export_image() {
  fs_factory_state st{};
  std::string out;
  uint8_t chunk[FS_FACTORY_CHUNK];
  for (;;) {
    int r = fs_factory_export_chunk(&st, chunk, fs_zod2_buffer());
    // Zero is the regular end of the stream; a negative result fails the test here, and the caller
    // still gets the chunks gathered so far.
    if (r <= 0) {
      EXPECT_EQ(r, 0);
      break;
    }
    out.append((const char *)chunk, FS_FACTORY_CHUNK);
  }
  return out;
}

void program_raw(const std::string &image, const std::vector<uint32_t> &bad_blocks) {
  fs_device_t d = pmt::open_device();
  uint32_t ppb = d->ops.pages_per_block(d), ps = d->ops.page_size(d), blocks = d->ops.block_count(d);
  for (uint32_t b = 0; b < blocks; b++)
    if (!d->ops.bad_block_check(d, b)) {
      ASSERT_EQ(d->ops.erase_block(d, b), 0);
    }
  for (uint32_t b : bad_blocks) board_nand_factory_bad(pmt::kFirstBlock + b);
  alignas(128) static uint8_t page[4096];
  uint32_t p = 0;
  // p counts partition pages and at counts image bytes, so a bad block moves only p: with blocks 0
  // and 2 bad and 64 pages a block, image page 0 lands on page 64 and image page 64 on page 192.
  for (size_t at = 0; at < image.size(); at += ps, p++) {
    while (p % ppb == 0 && d->ops.bad_block_check(d, p / ppb)) p += ppb;
    ASSERT_LT(p, blocks * ppb);
    memset(page, 0, ps);
    memcpy(page, image.data() + at, std::min<size_t>(ps, image.size() - at));
    ASSERT_EQ(d->ops.write_page(d, p, page), 0) << p;
  }
  pmt::close_device();
}

}  // namespace fft
