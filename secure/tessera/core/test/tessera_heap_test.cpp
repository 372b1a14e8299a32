// The application heap: sizes and padding, coalescing, both modes, the checks
// that stop the application, and a random workload against a model.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "tessera_fake_kernel.h"
#include "tessera_internal.h"

namespace {

// Offsets into the 364-byte control record.
uint32_t ctl_word(const koru_heap_ctl &c, uint32_t off) {
  // The record is a plain byte array, so the word is copied out instead of read through a cast
  // pointer, which would break the aliasing rules.
  uint32_t v;
  std::memcpy(&v, c.bytes + off, 4);
  return v;
}
// Byte offsets for ctl_word: the block count, the managed heap size and the search mode.
constexpr uint32_t kBlocks = 12, kSize = 16, kMode = 296;

// The parameter is the heap size, which also selects the mode. TEST_F cases on this fixture run
// once and must not call GetParam. Each test builds its own tessera_app, which goes out of scope
// before TearDown clears g_fake.
class HeapTest : public ::testing::TestWithParam<uint32_t> {
protected:
  void SetUp() override { g_fake = &fk; }
  void TearDown() override { g_fake = nullptr; }
  koru_heap_info info() {
    koru_heap_info i{};
    EXPECT_EQ(koru_query_heap_info(&i), 0);
    return i;
  }
  fake_kernel fk;
};

TEST_F(HeapTest, FreshHeapReportsOneFreeBlock) {
  tessera_app a(0x6000);
  ASSERT_EQ(a.start(), 0u);
  // start-up holds the properties copy and the directory record
  koru_free(tessera_record()->props);
  koru_free(tessera_record()->dir_list);
  // The record must not keep pointers to the two freed blocks.
  tessera_record()->props = nullptr;
  tessera_record()->dir_list = nullptr;
  koru_heap_info i = info();
  uint32_t size = ctl_word(a.ctl, kSize);
  EXPECT_EQ(i.total, size);
  EXPECT_EQ(i.headers, 16u);
  EXPECT_EQ(i.allocated, 0u);
  // One free block remains, and its 16-byte header is the only overhead: free bytes plus header
  // equal the managed size.
  EXPECT_EQ(i.free, size - 16);
  EXPECT_EQ(i.largest_free, size - 16);
  EXPECT_EQ(ctl_word(a.ctl, kBlocks), 1u);
}

TEST_F(HeapTest, ModeFollowsHeapSize) {
  {
    // 0x4FFF is the largest size that still gets mode 0; one byte more gives mode 2.
    tessera_app a(0x4FFF);
    ASSERT_EQ(a.start(), 0u);
    EXPECT_EQ(ctl_word(a.ctl, kMode), 0u);
  }
  {
    tessera_app a(0x5000);
    ASSERT_EQ(a.start(), 0u);
    EXPECT_EQ(ctl_word(a.ctl, kMode), 2u);
  }
}

TEST_P(HeapTest, SmallAndImpossibleRequests) {
  tessera_app a(GetParam());
  ASSERT_EQ(a.start(), 0u);
  EXPECT_EQ(koru_malloc(0), nullptr);
  // The managed heap starts at the first 16-byte boundary of the area: data ending in 0x8 rounds
  // up to the next address ending in 0x0. Byte 5 from there serves as a marker.
  uint8_t *reserved = reinterpret_cast<uint8_t *>((reinterpret_cast<uintptr_t>(a.heap_area.data()) + 15) & ~uintptr_t{15});
  reserved[5] = 0x77;
  // With a 16-byte header this comes to 0xFFFFFFF0, which still fits 32 bits, so the refusal
  // cannot rest on that sum wrapping.
  EXPECT_EQ(koru_malloc(0xFFFFFFE0u), nullptr);
  EXPECT_EQ(reserved[5], 0x77) << "an impossible request does not touch the heap";
  EXPECT_EQ(koru_malloc(GetParam() * 2), nullptr);
  koru_heap_info before = info();
  auto *p = static_cast<uint8_t *>(koru_malloc(1));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
  koru_heap_info after = info();
  // Differences are compared because the start-up blocks already count. One byte occupies a
  // 16-byte unit, so padding grows by 15 while allocated grows by the single byte asked for.
  EXPECT_EQ(after.padding - before.padding, 15u);
  EXPECT_EQ(after.allocated - before.allocated, 1u);
  koru_free(p);
  koru_free(nullptr);
}

TEST_P(HeapTest, FreeBetweenTwoFreeNeighboursLeavesOneBlock) {
  tessera_app a(GetParam());
  ASSERT_EQ(a.start(), 0u);
  // Each request takes 100 + 16 = 116 bytes, rounded up to 128. The guard stays allocated so that
  // z cannot merge with the free space behind it.
  void *x = koru_malloc(100), *y = koru_malloc(100), *z = koru_malloc(100), *guard = koru_malloc(100);
  ASSERT_TRUE(x && y && z && guard);
  koru_free(x);
  koru_free(z);
  uint32_t blocks = ctl_word(a.ctl, kBlocks);
  koru_free(y);
  // Freeing y joins it with both x and z, so three blocks become one and the count drops by two.
  EXPECT_EQ(ctl_word(a.ctl, kBlocks), blocks - 2);
  void *big = koru_malloc(360);  // exactly the merged block of three 128-byte blocks
  EXPECT_EQ(big, x);
  koru_free(big);
  koru_free(guard);
  // The helper expects the query to return 0, so this also checks that the heap can still be
  // walked after the merges.
  info();
}

TEST_P(HeapTest, ReallocMovesKeepsContentsAndZeroesTail) {
  tessera_app a(GetParam());
  ASSERT_EQ(a.start(), 0u);
  auto *p = static_cast<uint8_t *>(koru_malloc(20));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(p[i], 0);
  // 20 + 16 bytes round up to a 48-byte block, which leaves 32 usable. Realloc copies that
  // capacity and not just the 20 bytes requested, so bytes 20 to 31 must survive the move and only
  // 32 to 99 read as zero.
  std::memset(p, 0xAB, 32);  // the block's whole capacity
  auto *q = static_cast<uint8_t *>(koru_realloc(p, 100));
  ASSERT_NE(q, nullptr);
  EXPECT_NE(q, p);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(q[i], 0xAB);
  for (int i = 32; i < 100; ++i) EXPECT_EQ(q[i], 0) << i;
  // A size of zero frees the block and returns null; the total below shows that nothing stays
  // allocated.
  EXPECT_EQ(koru_realloc(q, 0), nullptr);
  EXPECT_EQ(info().allocated, 80u + 12u);  // properties copy and directory record
}

TEST_P(HeapTest, MisuseStopsTheApplication) {
  // The header is the 16 bytes before p, so negative indexes damage it. A 40-byte request gets a
  // 64-byte block with 48 usable bytes, so writing 48 + 4 reaches the first four bytes of the next
  // header.
  struct {
    const char *what;
    std::function<void(uint8_t *)> act;
  } cases[] = {
      {"double free", [](uint8_t *p) { koru_free(p); koru_free(p); }},
      {"not a block start", [](uint8_t *p) { koru_free(p + 8); }},
      {"size changed", [](uint8_t *p) { p[-12] ^= 0x10; koru_free(p); }},
      {"padding changed", [](uint8_t *p) { p[-14] = 3; koru_malloc(8); koru_free(p); }},
      {"overrun into next header", [](uint8_t *p) { std::memset(p, 0x41, 48 + 4); koru_free(p); }},
  };
  for (auto &c : cases) {
    // Every case needs a fresh start, since the one before ended the application with a damaged
    // heap.
    tessera_app a(GetParam());
    ASSERT_EQ(a.start(), 0u);
    auto *p = static_cast<uint8_t *>(koru_malloc(40));
    // This second block gives p a neighbour in use, whose header the overrun case hits.
    ASSERT_NE(koru_malloc(40), nullptr);
    EXPECT_TRUE(ends_application([&] { c.act(p); })) << c.what;
    EXPECT_EQ(fk.exit_code, -1) << c.what;
  }
}

TEST_P(HeapTest, ReleaseWithOutstandingAllocationStops) {
  tessera_app a(GetParam());
  ASSERT_EQ(a.start(), 0u);
  ASSERT_NE(koru_malloc(10), nullptr);
  // Release refuses to continue while the application still holds a block; even 10 forgotten bytes
  // end it.
  EXPECT_TRUE(ends_application([] { tessera_release(); }));
}

TEST_P(HeapTest, ReleaseAfterFreeingEverythingWipesAndGivesSlotBack) {
  tessera_app a(GetParam());
  ASSERT_EQ(a.start(), 0u);
  // The start took cookie slot 0 and moved next to 1. Release must undo both and leave every byte
  // of the control record zero.
  EXPECT_EQ(a.cookies.next, 1);
  void *p = koru_malloc(10);
  koru_free(p);
  EXPECT_EQ(tessera_release(), 1u);
  EXPECT_EQ(a.cookies.next, 0);
  EXPECT_EQ(a.idx[0], 0);
  for (uint8_t b : a.ctl.bytes) ASSERT_EQ(b, 0);
}

TEST_P(HeapTest, RandomWorkloadKeepsContentsAndAccounting) {
  tessera_app a(GetParam());
  ASSERT_EQ(a.start(), 0u);
  // Seeding with the heap size makes a failure repeatable and gives each mode its own sequence.
  std::mt19937 rng(GetParam());
  struct live {
    uint8_t *p;
    uint32_t n;
    uint8_t tag;
  };
  std::vector<live> held;
  // The model starts at the 92 bytes held since start-up: 80 for the properties copy and 12 for
  // the directory record.
  uint32_t requested = 80 + 12;
  for (int step = 0; step < 3000; ++step) {
    // Two of three steps allocate, so the heap tends to fill up; a null result is then normal and
    // leaves the model unchanged.
    bool grow = held.empty() || rng() % 3 != 0;
    if (grow) {
      uint32_t n = 1 + rng() % (rng() % 8 == 0 ? 3000 : 200);
      auto *p = static_cast<uint8_t *>(koru_malloc(n));
      if (!p) continue;
      // Blocks freed earlier were full of tag bytes, so this proves that reused memory is handed
      // out zeroed.
      for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(p[i], 0);
      uint8_t tag = static_cast<uint8_t>(rng());
      std::memset(p, tag, n);
      held.push_back({p, n, tag});
      requested += n;
    } else {
      size_t k = rng() % held.size();
      // A changed tag would mean that another block or a header overlapped this one.
      for (uint32_t i = 0; i < held[k].n; ++i) ASSERT_EQ(held[k].p[i], held[k].tag);
      koru_free(held[k].p);
      requested -= held[k].n;
      held.erase(held.begin() + static_cast<long>(k));
    }
    if (step % 100 == 0) {
      EXPECT_EQ(info().allocated, requested);
    }
  }
  for (auto &l : held) koru_free(l.p);
  koru_heap_info i = info();
  EXPECT_EQ(i.allocated, 92u);
  EXPECT_LE(ctl_word(a.ctl, kBlocks), 3u);  // everything merged back around the two start-up blocks
}

INSTANTIATE_TEST_SUITE_P(Modes, HeapTest, ::testing::Values(0x4000u, 0x10000u),
                         [](const ::testing::TestParamInfo<uint32_t> &p) {
                           // The threshold must match the one in ModeFollowsHeapSize. gtest needs
                           // unique names, so a second size in the same mode would need another
                           // name.
                           return p.param >= 0x5000 ? std::string("Binned") : std::string("NextFit");
                         });

TEST_F(HeapTest, BinnedSearchFindsLargerBlockBehindSmallerFirstOfItsClass) {
  tessera_app a(0x5000);
  ASSERT_EQ(a.start(), 0u);
  void *small = koru_malloc(368);  // a 384-byte block, class 7
  // The two 16-byte blocks stay allocated to keep small and large from merging with each other or
  // with the rest of the heap.
  ASSERT_NE(koru_malloc(16), nullptr);
  void *large = koru_malloc(688);  // a 704-byte block, class 7
  ASSERT_NE(koru_malloc(16), nullptr);
  // Falling sizes use up all remaining space, so the two blocks freed next are the only candidates
  // for the last request.
  for (uint32_t n : {4096u, 1024u, 256u, 64u, 16u, 1u})
    while (koru_malloc(n)) {
    }
  // The order matters: small is freed last and so becomes the first block of the class.
  koru_free(large);
  koru_free(small);
  // 512 bytes needed: the class's first block (384) is too small and no
  // larger class has a block, but the 704-byte block behind it fits.
  EXPECT_EQ(koru_malloc(496), large);
}

TEST_F(HeapTest, ShortRandomDrawAtStartStops) {
  // Set before the start, because the cookie draw happens inside it. One missing byte is enough to
  // end the application.
  fk.random_short = 1;
  tessera_app a(0x4000);
  EXPECT_TRUE(ends_application([&] { a.start(); }));
}

}  // namespace
