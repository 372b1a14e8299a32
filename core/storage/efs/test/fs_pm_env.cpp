// The storage engine tests' boot and the device wrapper of a power cut.
#include "fs_pm_env.h"

#include <gtest/gtest.h>
#include <string.h>

#include "board_nand.h"
#include "flash_env.h"
#include "fs_counters.h"
#include "fs_osal.h"

namespace pmt {

namespace {
fs_device_t g_real = nullptr;
// A copy of the real device with the program, erase, mark and read entries replaced; its other
// operations go straight to the chip driver.
fs_device_data g_wrapped;
std::vector<uint32_t> g_fail_nth;
uint32_t g_programs = 0;
// Operations left before the cut; 0 means none is set, which is why it is tested before it is
// decremented.
uint32_t g_cut_left = 0;
uint32_t g_tear = 0;
uint32_t g_erases_left = 0;
bool g_cut = false;

void check_power() {
  if (g_cut) throw power_lost{};
}
// After the operation that was the last with power, nothing reaches the
// chip: the engine stops where it stands.
void after_op() {
  // With cut_after(2) the first operation leaves 1 and returns; the second reaches the chip,
  // brings the count to 0 and throws.
  if (g_cut_left && --g_cut_left == 0) {
    g_cut = true;
    throw power_lost{};
  }
}
int w_write(fs_device_t, uint32_t page, const void *buf) {
  check_power();
  g_programs++;
  for (uint32_t k : g_fail_nth)
    if (k == g_programs) board_nand_fail_program((pmt::kFirstBlock * 64) + page);
  // The power goes while the cells take this program.
  if (g_tear && g_cut_left == 1) board_nand_tear_next_program(g_tear);
  int r = g_real->ops.write_page(g_real, page, buf);
  after_op();
  return r;
}
int w_erase(fs_device_t, uint32_t block) {
  check_power();
  int r = g_real->ops.erase_block(g_real, block);
  // At most one of the two countdowns is armed, since cut_after clears this one and
  // cut_after_erase clears the other.
  if (g_erases_left && --g_erases_left == 0) {
    g_cut = true;
    throw power_lost{};
  }
  after_op();
  return r;
}
int w_mark(fs_device_t, uint32_t block) {
  check_power();
  int r = g_real->ops.mark_block_bad(g_real, block);
  after_op();
  return r;
}
// Reads do not count towards the cut, but they too throw once the power is gone.
int w_read(fs_device_t, uint32_t page, void *buf) {
  check_power();
  return g_real->ops.read_page(g_real, page, buf);
}
}  // namespace

void run(const std::string &dir, const std::function<void()> &body) {
  static const board_nand_partition table[] = {
      {"sbl", 0, 8, {0xFF, 0xFF, 0xFF}},
      {"zod2apps", kFirstBlock, kBlocks, {0xFF, 0x01, 0xFF}},
  };
  board_nand_set_partitions(table, 2);
  flt::run(
      dir,
      [&] {
        g_real = nullptr;
        body();
      },
      false);
}

void cut_after(uint32_t n, uint32_t torn_bytes) {
  g_cut_left = n;
  g_tear = n ? torn_bytes : 0;
  g_erases_left = 0;
  g_cut = false;
}

void cut_after_erase(uint32_t n) {
  // Has to come first, because cut_after also clears the erase countdown.
  cut_after(0);
  g_erases_left = n;
}

void fail_programs(const std::vector<uint32_t> &nth) {
  g_fail_nth = nth;
  g_programs = 0;
}

fs_device_t open_device(bool cuttable) {
  g_real = fs_device_open(0, 0);
  EXPECT_NE(g_real, nullptr);
  if (!g_real || !cuttable) return g_real;
  g_wrapped = *g_real;
  g_wrapped.ops.write_page = w_write;
  g_wrapped.ops.erase_block = w_erase;
  g_wrapped.ops.mark_block_bad = w_mark;
  g_wrapped.ops.read_page = w_read;
  return &g_wrapped;
}

void close_device() {
  if (g_real) fs_device_close(g_real);
  g_real = nullptr;
}

engine::engine(bool cuttable, bool readonly) {
  fs_malloc_init();
  fs_counters_init();
  fs_device_t d = open_device(cuttable);
  if (!d) return;
  rc = readonly ? fs_pm_init_readonly(&pm, d) : fs_pm_init(&pm, d);
}

uint8_t *page_of(uint8_t value) {
  // One buffer serves all callers, so the next call overwrites the page returned by this one.
  alignas(128) static uint8_t buf[4096];
  memset(buf, value, sizeof buf);
  return buf;
}

int engine::store(uint32_t cluster, uint8_t fill, uint32_t tag) {
  uint8_t *p = page_of(fill);
  memcpy(p, &cluster, 4);  // each page tells which cluster it is
  // Replaces the low byte of the cluster number, so that first_byte gives back the fill value.
  // Cluster 300 with fill 0xAA begins AA 01 00 00.
  p[0] = fill;
  return pm.pm.ops.store_page(ops(), cluster, p, tag);
}

uint8_t engine::first_byte(uint32_t cluster) {
  alignas(128) static uint8_t buf[4096];
  pm.pm.ops.read_page(ops(), cluster, buf);
  return buf[0];
}

}  // namespace pmt
