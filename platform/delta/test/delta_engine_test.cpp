// The delta engine on an in-memory porting layer, with deltas made by the
// package tool: the new image rebuilt in place, a reset after any write
// resumed, and a delta that does not fit refused before the first write.
#include <gtest/gtest.h>
#include <unistd.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "delta_engine.h"

namespace {

constexpr uint32_t kBlock = 4096;
using bytes = std::vector<uint8_t>;

struct flash {
  bytes target, backup, delta;
  int writes = 0;
  int fail_after = -1;  // writes allowed before the power goes
  bool dead() { return fail_after >= 0 && writes >= fail_after; }
} g;

uint32_t rd32(const uint8_t *p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24; }

}  // namespace

extern "C" {
uint32_t fota_rb_backup_block_read(void *, void *buffer, uint32_t offset, uint32_t size) {
  if (g.dead() || offset + size > g.backup.size()) return DELTA_FAIL;
  memcpy(buffer, g.backup.data() + offset, size);
  return 0;
}
uint32_t fota_rb_backup_block_write(void *, uint32_t offset, const void *buffer) {
  if (g.dead() || offset + kBlock > g.backup.size()) return DELTA_FAIL;
  g.writes++;
  memcpy(g.backup.data() + offset, buffer, kBlock);
  return 0;
}
uint32_t fota_rb_block_write(void *, uint32_t offset, const void *buffer) {
  if (g.dead() || offset + kBlock > g.target.size()) return DELTA_FAIL;
  g.writes++;
  memcpy(g.target.data() + offset, buffer, kBlock);
  return 0;
}
uint32_t fota_rb_image_read(void *, void *buffer, uint32_t offset, uint32_t size) {
  if (g.dead() || offset + size > g.target.size()) return DELTA_FAIL;
  memcpy(buffer, g.target.data() + offset, size);
  return 0;
}
uint32_t fota_rb_block_size_get(void *) { return kBlock; }
uint32_t fota_rb_delta_read(void *, void *buffer, uint32_t offset, uint32_t, uint32_t size) {
  if (offset + size > g.delta.size()) return DELTA_FAIL;
  memcpy(buffer, g.delta.data() + offset, size);
  return 0;
}
uint32_t fota_rb_progress(void *, uint32_t) { return 0; }
uint32_t fota_rb_watchdog(void) { return 0; }
uint32_t fota_rb_trace(void *, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  vfprintf(stderr, format, ap);
  va_end(ap);
  fputc('\n', stderr);
  return 0;
}
}

namespace {

bytes slurp(const std::string &p) {
  std::ifstream f(p, std::ios::binary);
  return bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}
void spit(const std::string &p, const bytes &b) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char *>(b.data()), (std::streamsize)b.size());
}

// The delta the package tool makes of old to new (without its 12-byte
// parameters).
bytes make_delta(const bytes &old, const bytes &neu) {
  // Tests run side by side, and so do whole runs: each has files of its own.
  const std::string dir = testing::TempDir() + "delta_" + std::to_string(getpid()) + "_" +
                          testing::UnitTest::GetInstance()->current_test_info()->name() + "_";
  spit(dir + "old.bin", old);
  spit(dir + "new.bin", neu);
  // Only the delta is taken from the package: it needs no signature.
  std::string cmd = std::string(HX_FOTAPKG) + " --unsigned -b " + std::to_string(kBlock) + " -o " + dir +
                    "d.pkg delta:1:" + dir + "old.bin:" + dir + "new.bin";
  EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
  bytes pkg = slurp(dir + "d.pkg");
  const uint8_t *h = pkg.data() + 0x1E0;
  uint32_t len = rd32(h + 0xDA), off = rd32(h + 0xDE);
  return bytes(pkg.begin() + off + 12, pkg.begin() + off + len);
}

bytes random_bytes(size_t n, unsigned seed) {
  std::mt19937 r(seed);
  bytes b(n);
  for (auto &c : b) c = (uint8_t)r();
  return b;
}

// A new image that keeps, moves and changes parts of the old one, up to
// its last block, which is copied from the old content too.
bytes edited(const bytes &old) {
  bytes n = random_bytes(2000, 7);
  n.insert(n.end(), old.begin() + 5000, old.end());
  n.insert(n.begin() + 5000, 700, 0x5A);
  n[100] ^= 0xFF;
  return n;
}

uint32_t run(uint32_t backup_count = 3) {
  static uint32_t offsets[10];
  for (uint32_t i = 0; i < 10; i++) offsets[i] = i * kBlock;
  static uint8_t ram[2 * kBlock + 4096 + 65536];
  fota_rb_engine_params p{};
  p.ram = ram;
  p.ram_size = sizeof ram;
  p.backup_count = backup_count;
  p.backup_offsets = offsets;
  p.context = &g;
  return delta_engine_run(&p);
}

void fresh(const bytes &old, const bytes &delta) {
  g = flash{};
  g.target.assign(16 * kBlock, 0xFF);
  memcpy(g.target.data(), old.data(), old.size());
  g.backup.assign(3 * kBlock, 0xFF);
  g.delta = delta;
}

bool holds(const bytes &neu) { return memcmp(g.target.data(), neu.data(), neu.size()) == 0; }

TEST(DeltaEngine, RebuildsTheNewImageInPlaceAndKnowsWhenDone) {
  bytes old = random_bytes(11 * kBlock + 123, 1), neu = edited(old);
  bytes d = make_delta(old, neu);
  // The delta is far smaller than the image it rebuilds.
  EXPECT_LT(d.size(), neu.size() / 3);
  fresh(old, d);
  ASSERT_EQ(run(), 0u);
  EXPECT_TRUE(holds(neu));
  // The tail of the last block is blank.
  EXPECT_EQ(g.target[neu.size()], 0xFF);
  // Run again on the result: nothing to do, nothing written.
  int w = g.writes;
  EXPECT_EQ(run(), 0u);
  EXPECT_EQ(g.writes, w);
  EXPECT_TRUE(holds(neu));
}

TEST(DeltaEngine, RefusesBeforeAnyWrite) {
  bytes old = random_bytes(6 * kBlock, 2), neu = edited(old);
  bytes d = make_delta(old, neu);
  struct row {
    const char *what;
    std::function<void(bytes &target, bytes &delta)> spoil;
    uint32_t backups;
  } rows[] = {
      {"another base", [](bytes &t, bytes &) { t[kBlock * 2 + 5] ^= 1; }, 3},
      {"bad magic", [](bytes &, bytes &dd) { dd[0] = 'X'; }, 3},
      {"other block size", [](bytes &, bytes &dd) { dd[5] ^= 0x40; }, 3},
      {"stream cut short", [](bytes &, bytes &dd) { dd.erase(dd.end() - 40, dd.end()); }, 3},
      {"stream damaged", [](bytes &, bytes &dd) { dd[dd.size() - 60] ^= 0x10; }, 3},
      {"too few backup sectors", [](bytes &, bytes &) {}, 2},
  };
  for (auto &r : rows) {
    fresh(old, d);
    r.spoil(g.target, g.delta);
    bytes before = g.target;
    EXPECT_EQ(run(r.backups), DELTA_FAIL) << r.what;
    EXPECT_EQ(g.writes, 0) << r.what;
    EXPECT_TRUE(g.target == before) << r.what;
  }
}

TEST(DeltaEngine, ResumesAfterAResetAtEveryWrite) {
  // An odd and an even number of blocks: the last record lands in either
  // progress sector.
  for (size_t size : {5 * kBlock + 77, 4 * kBlock + 1000}) {
  bytes old = random_bytes(size, 3), neu = edited(old);
  bytes d = make_delta(old, neu);
  fresh(old, d);
  ASSERT_EQ(run(), 0u);
  const int total = g.writes;
  ASSERT_GT(total, 10);
  for (int cut = 0; cut < total; cut++) {
    fresh(old, d);
    g.fail_after = cut;
    EXPECT_EQ(run(), DELTA_FAIL) << cut;
    // Power back: a second cut within the resumed run, then a clean run.
    g.fail_after = g.writes + 2;
    run();
    g.fail_after = -1;
    ASSERT_EQ(run(), 0u) << "cut after write " << cut;
    EXPECT_TRUE(holds(neu)) << cut;
  }
  }
}

}  // namespace
