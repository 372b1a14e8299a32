// The heap allocator on private heaps: block sizes, merging, the binned and
// next-fit searches, resizing, the fail function, statistics, and the fatal
// checks on corrupted or misused heaps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "heap_check.h"
#include "kernel_fixture.h"
#include "memheap.h"

namespace {

// A private heap over its own memory, taken down again when the test ends.
struct test_heap {
  // The memory is allocated before the constructor's body hands it to the heap, and the
  // destructor's body takes the heap down before either member goes away.
  mem_heap_type heap{};
  std::vector<uint8_t> memory;
  explicit test_heap(uint32_t size, mem_heap_fail_fn fail = nullptr) : memory(size) {
    memheap_init(&heap, memory.data(), size, fail);
  }
  ~test_heap() {
    // Taking down a heap with live blocks is fatal, so a test that an ASSERT ended early, with
    // blocks still allocated, skips it and reports its own failure instead.
    if (heap.magic && heap.used_bytes == 0) memheap_deinit(&heap);
  }
  mem_heap_type *operator->() { return &heap; }
  mem_heap_type *get() { return &heap; }
};

// The header lies directly in front of the caller's data, so this works only on a pointer exactly
// as the allocator returned it.
mem_block_header_type *header(void *p) {
  return reinterpret_cast<mem_block_header_type *>(static_cast<uint8_t *>(p) - MEMHEAP_HEADER_BYTES);
}

// Also a consistency check: memheap_get_stats ends in a fatal error when its walk disagrees with
// the heap's own figures, so some tests call this and drop the result.
memheap_stats_type stats_of(mem_heap_type *h) {
  memheap_stats_type s{};
  memheap_get_stats(h, &s);
  return s;
}

void run(const std::function<void()> &body) { kt::run(body); }

// The two sizes lie on either side of the 128 KiB bound, so a loop over both runs the same steps
// through both searches.
constexpr uint32_t kSmall = 0x8000;    // next fit
constexpr uint32_t kLarge = 0x40000;   // binned

TEST(MemHeap, BlockSizeIsRequestPlusHeaderRoundedToSixteen) {
  struct {
    size_t request;
    // The pairs 4 and 5, and 20 and 21, straddle a step: 4 + 12 fills 16 bytes exactly, while 5 +
    // 12 is 17 and takes 32.
    uint32_t block;
  } cases[] = {{1, 16}, {4, 16}, {5, 32}, {20, 32}, {21, 48}, {1000, 1024}};
  run([&] {
    for (uint32_t heap_size : {kSmall, kLarge}) {
      test_heap h(heap_size);
      for (const auto &c : cases) {
        void *p = memheap_malloc(h.get(), c.request);
        ASSERT_NE(p, nullptr);
        // Blocks start on multiples of 16 and the data follows a 12-byte header, so the data is
        // aligned to 4 bytes but not to 16.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 12u) << c.request;
        EXPECT_EQ(header(p)->size, c.block) << c.request;
        EXPECT_EQ(header(p)->slack, c.block - 12 - c.request);
        memheap_free(h.get(), p);
      }
    }
  });
}

TEST(MemHeap, HeapsFrom128KiBUpAreBinned) {
  run([] {
    // The first size is one byte short of the bound, the second is exactly on it.
    test_heap below(0x1FFFF), at(0x20000);
    EXPECT_EQ(below->flags & MEMHEAP_FLAG_BINNED, 0u);
    EXPECT_EQ(at->flags & MEMHEAP_FLAG_BINNED, MEMHEAP_FLAG_BINNED);
    // The mutex and the alignment come off the front of the memory.
    EXPECT_EQ(at->total_bytes % 16, 0u);
    EXPECT_LE(at->total_bytes + at->start_align, 0x20000u);
  });
}

TEST(MemHeap, RefusesZeroOversizedAndOverflowingRequests) {
  run([] {
    test_heap h(kSmall);
    EXPECT_EQ(memheap_malloc(h.get(), 0), nullptr);
    // The heap's own memory is this large, but the mutex and a block header have to come out of it
    // too.
    EXPECT_EQ(memheap_malloc(h.get(), kSmall), nullptr);
    // With the 12-byte header this is 0xFFFFFFFC, and rounding that up to 16 in 32 bits wraps to a
    // block size of 0. The request has to be refused before such a size reaches the search.
    EXPECT_EQ(memheap_malloc(h.get(), 0xFFFFFFF0u), nullptr);
    EXPECT_EQ(h->used_bytes, 0u);
  });
}

TEST(MemHeap, FreeingNeighboursInEitherOrderLeavesOneFreeBlock) {
  run([] {
    for (uint32_t heap_size : {kSmall, kLarge}) {
      for (bool first_a : {true, false}) {
        test_heap h(heap_size);
        // The blocks keep and tail fence in a and b: without tail, freeing b would merge it with
        // the rest of the heap and the counts below would not hold.
        void *keep = memheap_malloc(h.get(), 100);
        void *a = memheap_malloc(h.get(), 100);
        void *b = memheap_malloc(h.get(), 100);
        void *tail = memheap_malloc(h.get(), 100);
        ASSERT_TRUE(keep && a && b && tail);
        // Freeing a first makes b merge with the block before it; freeing b first makes a merge
        // with the block after it.
        memheap_free(h.get(), first_a ? a : b);
        memheap_free(h.get(), first_a ? b : a);
        memheap_stats_type s = stats_of(h.get());
        EXPECT_EQ(s.allocated_blocks, 2u);
        EXPECT_EQ(h->block_count, 4u) << "keep, one merged block, tail, the rest";
        // The merged block is found again for a request that needs both.
        void *both = memheap_malloc(h.get(), 2 * 112 - 12);
        // The request of 212 bytes needs a 224-byte block, exactly the two 112-byte blocks
        // together. The rest of the heap could serve it as well, so it is the address that shows
        // the merged block was reused.
        EXPECT_EQ(both, a);
        memheap_free(h.get(), both);
        memheap_free(h.get(), keep);
        memheap_free(h.get(), tail);
        EXPECT_EQ(h->block_count, 1u);
        // One block alone is not enough: its size must also cover the whole area, so that no bytes
        // were lost in the merging.
        EXPECT_EQ(h->first_block->size, h->total_bytes);
      }
    }
  });
}

TEST(MemHeap, CallocTestsLargeProductsForOverflow) {
  run([] {
    test_heap h(0x200000);
    // The product is 0x100010000, which in 32 bits wraps to 0x10000. That would fit this 2 MiB
    // heap easily, so a missing overflow test would show as a block far too short for the caller.
    EXPECT_EQ(memheap_calloc(h.get(), 0x10000, 0x10001), nullptr);
    void *p = memheap_malloc(h.get(), 1000000);
    ASSERT_NE(p, nullptr);
    // Dirties the memory that calloc is expected to get back, so the zeros found later must have
    // been written by calloc and were not there by chance.
    memset(p, 0xA5, 1000000);
    memheap_free(h.get(), p);
    auto *z = static_cast<uint8_t *>(memheap_calloc(h.get(), 1000, 1000));
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(z, p);
    // Samples the block instead of reading it whole; the odd stride visits every byte position
    // within a word.
    for (size_t i = 0; i < 1000000; i += 4093) ASSERT_EQ(z[i], 0) << i;
    memheap_free(h.get(), z);
  });
}

TEST(MemHeap, ReallocKeepsOrMovesTheBlockAsRoomAllows) {
  run([] {
    for (uint32_t heap_size : {kSmall, kLarge}) {
      test_heap h(heap_size);
      auto *p = static_cast<uint8_t *>(memheap_malloc(h.get(), 40));
      for (int i = 0; i < 40; i++) p[i] = (uint8_t)i;
      EXPECT_EQ(memheap_realloc(h.get(), p, 40), p);
      // The next block is free: growing takes it over in place.
      EXPECT_EQ(memheap_realloc(h.get(), p, 400), p);
      // 400 + 12 is 412, which rounds up to 416.
      EXPECT_EQ(header(p)->size, 416u);
      void *wall = memheap_malloc(h.get(), 16);
      // The next block is allocated now: growing moves the data.
      auto *q = static_cast<uint8_t *>(memheap_realloc(h.get(), p, 1000));
      // The old block is given back by the move itself, so p is not freed here; the single block
      // left at the end of the round confirms it.
      ASSERT_NE(q, nullptr);
      EXPECT_NE(q, p);
      for (int i = 0; i < 40; i++) ASSERT_EQ(q[i], i);
      // Shrinking stays in place and gives the tail back.
      EXPECT_EQ(memheap_realloc(h.get(), q, 10), q);
      // 10 + 12 is 22, which rounds up to 32.
      EXPECT_EQ(header(q)->size, 32u);
      // The figure counts the bytes asked for, without headers or slack.
      EXPECT_EQ(h->used_bytes, 10u + 16u);
      stats_of(h.get());
      // Resizing to zero frees the block and returns null, so q must not be freed again below.
      EXPECT_EQ(memheap_realloc(h.get(), q, 0), nullptr);
      memheap_free(h.get(), wall);
      EXPECT_EQ(h->block_count, 1u);
    }
  });
}

// A block grown in place takes its free neighbours (one, or the tail a
// shrink left beside a freed block and that block) out of the free
// structures before their area is the caller's: no later allocation, of
// any size, until the heap is full, is handed memory inside the grown
// block, on either search, whether the growth takes them whole or leaves a
// tail.
TEST(MemHeap, AGrowthInPlaceTakesItsFreeNeighboursAwayFromEveryLaterAllocation) {
  // The first block takes 112 bytes for 100, or 320 for 300, and the neighbour 224 for 200.
  // Growing to 112 + 224 - 12 = 324 uses both exactly, while growing to 200 needs 224 of the 336
  // and leaves 112. In the last case the shrink leaves 320 - 112 = 208 bytes between the block and
  // its freed neighbour, and the growth needs all three pieces. A shrink_to of 0 means no shrink,
  // not a resize to zero.
  const struct {
    const char *what;
    size_t first, shrink_to, grow_to;
  } cases[] = {
      {"one neighbour, taken whole", 100, 0, 112 + 224 - 12},
      {"one neighbour, with a tail left", 100, 0, 200},
      {"a shrink's tail and the freed block after it", 300, 100, 112 + 208 + 224 - 12},
  };
  run([&] {
    for (uint32_t heap_size : {kSmall, kLarge}) {
      for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << heap_size << ": " << c.what);
        test_heap h(heap_size);
        auto *a = static_cast<uint8_t *>(memheap_malloc(h.get(), c.first));
        void *neighbour = memheap_malloc(h.get(), 200);
        // Stops the free area at the neighbour's end; otherwise the freed neighbour would merge
        // with the rest of the heap and the growth could not be said to take it whole.
        void *wall = memheap_malloc(h.get(), 16);
        ASSERT_TRUE(a && neighbour && wall);
        // The neighbour is freed before the shrink, so the tail appears beside a block that is
        // already free.
        memheap_free(h.get(), neighbour);
        if (c.shrink_to) {
          ASSERT_EQ(memheap_realloc(h.get(), a, c.shrink_to), a);
        }
        ASSERT_EQ(memheap_realloc(h.get(), a, c.grow_to), a) << "grown in place";
        ASSERT_EQ(heap_check::fault(h.get()), "");
        // Writes up to the last byte asked for. The later blocks get another pattern, so one that
        // overlaps this block shows up in the final comparison too.
        memset(a, 0xA5, c.grow_to);
        const uint8_t *grown = reinterpret_cast<uint8_t *>(header(a)), *grown_end = grown + header(a)->size;
        std::vector<void *> later;
        // Blocks of 224 bytes use up the large areas first, then the smallest blocks of 16 take
        // the scraps. Each size runs until it is refused, so a stale free entry left by the growth
        // would be handed out sooner or later.
        for (size_t size : {200, 1}) {
          while (void *q = memheap_malloc(h.get(), size)) {
            const uint8_t *block = reinterpret_cast<uint8_t *>(header(q));
            // Two blocks are apart when one ends at or before the other's start; touching is
            // allowed.
            ASSERT_TRUE(block + header(q)->size <= grown || block >= grown_end)
                << "block of " << size << " at " << (block - grown) << " from the grown block";
            memset(q, 0x5A, size);
            later.push_back(q);
          }
        }
        for (size_t i = 0; i < c.grow_to; i++) {
          ASSERT_EQ(a[i], 0xA5) << i;
        }
        for (void *q : later) memheap_free(h.get(), q);
        memheap_free(h.get(), a);
        memheap_free(h.get(), wall);
        // Checked again after the frees, since these merge blocks around the grown one and put
        // them back into the free structures.
        EXPECT_EQ(heap_check::fault(h.get()), "");
      }
    }
  });
}

TEST(MemHeap, ReallocShrinksInPlaceEvenWhenTheHeapIsFull) {
  run([] {
    test_heap h(kSmall);
    // The request is rounded up to a block of total_bytes - 1984, so 1984 bytes remain for
    // everything else.
    void *big = memheap_malloc(h.get(), h->total_bytes - 2000);
    void *p = memheap_malloc(h.get(), 1500);
    ASSERT_TRUE(big && p);
    // The block goes from 1520 bytes to 1024, which needs no second block to copy into.
    EXPECT_EQ(memheap_realloc(h.get(), p, 1000), p);
    // This needs a block of 3024 bytes, more than the 1984 outside the big one. A refused resize
    // leaves the old block with its owner, which is why p is still freed below.
    EXPECT_EQ(memheap_realloc(h.get(), p, 3000), nullptr) << "growth past the room is refused";
    memheap_free(h.get(), p);
    memheap_free(h.get(), big);
  });
}

// Frees the block it was given once, so the retry finds room.
void *g_reserve;
int g_fail_calls;
// Clearing the pointer matters: the function is called again by a later failure, and freeing the
// same block twice is fatal. From the second call on it only counts.
void release_reserve(mem_heap_type *heap, size_t) {
  g_fail_calls++;
  if (g_reserve) memheap_free(heap, g_reserve);
  g_reserve = nullptr;
}

TEST(MemHeap, FailFunctionRunsOnceAndTheAllocationIsRetried) {
  run([] {
    test_heap h(kSmall, release_reserve);
    g_fail_calls = 0;
    // Leaves 48 bytes free, so the 4096 bytes asked for next cannot be found until the fail
    // function has given this block back.
    g_reserve = memheap_malloc(h.get(), h->total_bytes - 64);
    ASSERT_NE(g_reserve, nullptr);
    void *p = memheap_malloc(h.get(), 4096);
    EXPECT_NE(p, nullptr);
    EXPECT_EQ(g_fail_calls, 1);
    // The reserve is gone and p occupies part of the heap, so the retry fails as well. The count
    // of 2 shows that the fail function is called once for a request and not until it succeeds.
    EXPECT_EQ(memheap_malloc(h.get(), h->total_bytes - 64), nullptr);
    EXPECT_EQ(g_fail_calls, 2);
    EXPECT_EQ(h->fail_fn, release_reserve) << "re-attached after each call";
    memheap_free(h.get(), p);
  });
}

TEST(MemHeap, StatsTreatAdjacentFreeBlocksAsOneRun) {
  run([] {
    test_heap h(kSmall);
    void *a = memheap_malloc(h.get(), 100);
    void *b = memheap_malloc(h.get(), 100);
    void *c = memheap_malloc(h.get(), 30);
    (void)b;
    memheap_free(h.get(), a);
    memheap_stats_type s = stats_of(h.get());
    EXPECT_EQ(s.total_bytes, h->total_bytes);
    EXPECT_EQ(s.allocated_blocks, 2u);
    // The freed a, the allocated b and c, and the free rest.
    EXPECT_EQ(s.blocks, 4u);
    EXPECT_EQ(s.used_bytes, 130u);
    // The request of 30 takes a 48-byte block: 48 - 12 - 30 leaves 6. The blocks for 100 bytes
    // have no slack.
    EXPECT_EQ(s.slack_bytes, 6u);
    EXPECT_EQ(s.header_bytes, 4u * 12u);
    EXPECT_EQ(s.largest_free_block, h->total_bytes - 112 - 112 - 48 - 12);
    // Every byte of the area belongs to exactly one of the four sums, so a byte counted twice or
    // left out breaks the equality.
    EXPECT_EQ(s.header_bytes + s.used_bytes + s.slack_bytes + s.free_bytes, s.total_bytes);

    // Must start zeroed, because the function replaces an entry only by a larger one.
    uint32_t largest[3] = {};
    memheap_largest_free_blocks(h.get(), 3, largest);
    // The entries come back unordered. Only two free runs exist, so after sorting the zero is
    // first, followed by the 100 bytes of a and the rest.
    std::sort(std::begin(largest), std::end(largest));
    EXPECT_EQ(largest[1], 100u);
    EXPECT_EQ(largest[2], s.largest_free_block);

    memheap_alloc_record_type rec[4];
    // The freed a is passed over and the others come in address order, so b is first.
    ASSERT_EQ(memheap_list_allocations(h.get(), rec, 4), 2u);
    EXPECT_EQ(rec[0].block, header(b));
    EXPECT_EQ(rec[0].usable_bytes, 100u);
    EXPECT_EQ(rec[1].block, header(c));
    memheap_free(h.get(), b);
    memheap_free(h.get(), c);
  });
}

// Random operations against a model of the live blocks: contents survive,
// the statistics agree with the walk, and the heap ends as one free block.
TEST(MemHeap, RandomOperationsKeepBlocksIntactAndTheHeapConsistent) {
  run([] {
    for (uint32_t heap_size : {kSmall, kLarge}) {
      test_heap h(heap_size);
      // A fixed seed for each heap size makes a failing step repeatable.
      std::mt19937 rng(heap_size);
      struct live {
        uint8_t *p;
        size_t size;
        uint8_t fill;
      };
      // The model holds what the allocator should preserve: each live block's address, requested
      // size and fill byte.
      std::vector<live> blocks;
      auto check = [](const live &b) {
        for (size_t i = 0; i < b.size; i++)
          if (b.p[i] != b.fill) return false;
        return true;
      };
      for (int step = 0; step < 4000; step++) {
        uint32_t op = rng() % 10;
        // Mostly small sizes, with one draw in eight reaching up to 3000, so that free areas get
        // broken up and requests of unlike size compete for them.
        size_t size = 1 + rng() % (rng() % 8 == 0 ? 3000 : 200);
        // Half of the draws allocate, three in ten free and two in ten resize; with no live blocks
        // the step allocates whatever was drawn.
        if (op < 5 || blocks.empty()) {
          auto *p = static_cast<uint8_t *>(memheap_malloc(h.get(), size));
          // A refusal is legitimate when the heap is crowded, so it is not counted as a failure.
          if (!p) continue;
          uint8_t fill = (uint8_t)rng();
          memset(p, fill, size);
          blocks.push_back({p, size, fill});
        } else {
          size_t i = rng() % blocks.size();
          ASSERT_TRUE(check(blocks[i])) << step;
          if (op < 8) {
            memheap_free(h.get(), blocks[i].p);
            blocks.erase(blocks.begin() + (long)i);
          } else {
            auto *q = static_cast<uint8_t *>(memheap_realloc(h.get(), blocks[i].p, size));
            // A failed resize leaves the old block valid and untouched, so its entry in the model
            // stays as it is.
            if (!q) continue;
            // Only the shorter of the old and new lengths has to survive a resize. It is compared
            // before the refill below, which would hide a bad copy.
            blocks[i].size = std::min(blocks[i].size, size);
            ASSERT_TRUE(check({q, blocks[i].size, blocks[i].fill})) << step;
            blocks[i].p = q;
            blocks[i].size = size;
            memset(q, blocks[i].fill, size);
          }
        }
        // The call is fatal if the heap's figures and its blocks disagree; the result itself is
        // not needed.
        if (step % 97 == 0) stats_of(h.get());
      }
      for (const live &b : blocks) {
        ASSERT_TRUE(check(b));
        memheap_free(h.get(), b.p);
      }
      EXPECT_EQ(h->used_bytes, 0u);
      EXPECT_EQ(h->block_count, 1u);
    }
  });
}

// Every operation, on each kind of heap, leaves the whole shape sound: the
// headers, footers and figures, and for binned heaps every bin and every
// next non-empty index. Sizes cross the class bounds of the bins, up to the
// top bin, and the heap is emptied now and then so that the last free's
// reset is taken too.
enum class heap_kind { next_fit, binned, system };
class HeapShape : public testing::TestWithParam<heap_kind> {};

TEST_P(HeapShape, EveryOperationLeavesHeadersFootersBinsAndFiguresSound) {
  run([] {
    heap_kind kind = GetParam();
    // The binned size of 512 KiB leaves room for blocks beyond the top class bound of 131072
    // bytes. The system case creates this heap too but works on the other one.
    test_heap own(kind == heap_kind::next_fit ? kSmall : 0x80000);
    mem_heap_type *h = own.get();
    if (kind == heap_kind::system) {
      // The system heap is set up by its first allocation, and sysheap_get returns null until
      // then.
      sys_free(sys_malloc(1));
      h = sysheap_get();
    }
    auto alloc = [&](size_t n) { return kind == heap_kind::system ? sys_malloc(n) : memheap_malloc(h, n); };
    auto zalloc = [&](size_t n) { return kind == heap_kind::system ? sys_calloc(1, n) : memheap_calloc(h, 1, n); };
    auto resize = [&](void *p, size_t n) {
      return kind == heap_kind::system ? sys_realloc(p, n) : memheap_realloc(h, p, n);
    };
    auto release = [&](void *p) { kind == heap_kind::system ? sys_free(p) : memheap_free(h, p); };
    // Each size but the last is a class bound less the 12-byte header: 4 gives a block of 16,
    // 131060 one of 131072. The last, 131061, rounds up to 131088 and falls into the class that
    // holds everything larger.
    static const size_t bounds[] = {4, 20, 36, 68, 84, 116, 132, 180, 212, 244, 276, 324, 372, 500, 580, 756,
                                    1012, 1524, 2036, 3060, 4084, 6132, 8180, 12276, 16372, 24564, 32756,
                                    49140, 65524, 98292, 131060, 131061};
    std::mt19937 rng((uint32_t)kind + 7);
    struct live {
      uint8_t *p;
      size_t size;
      uint8_t fill;
    };
    std::vector<live> blocks;
    auto intact = [](const live &b) {
      for (size_t i = 0; i < b.size; i++)
        if (b.p[i] != b.fill) return false;
      return true;
    };
    for (int step = 0; step < 3000; step++) {
      uint32_t op = rng() % 20;
      // A quarter of the draws take a bound plus 0, 1 or 2 bytes, which lands exactly on the class
      // limit or just past it: 20 fills a block of 32, while 21 already needs 48.
      size_t size = rng() % 4 == 0 ? bounds[rng() % std::size(bounds)] + rng() % 3 : 1 + rng() % 300;
      // The small heap has only 32 KiB, so larger requests would mostly be refused and exercise
      // little.
      if (kind == heap_kind::next_fit) size = std::min<size_t>(size, 3000);
      if (step % 500 == 499) {
        for (const live &b : blocks) release(b.p);
        // The model has to be emptied along with the heap, or the next step could pick a pointer
        // that is already freed.
        blocks.clear();
      } else if (op < 8 || blocks.empty()) {
        // Draw 7 takes the zeroing path; 0 to 6 take plain allocation, as does any draw when no
        // block is live.
        auto *p = static_cast<uint8_t *>(op == 7 ? zalloc(size) : alloc(size));
        if (p) {
          if (op == 7) {
            // Reused memory usually still holds an earlier block's fill, so the zeros have to be
            // checked before the new fill is written.
            for (size_t i = 0; i < size; i++) ASSERT_EQ(p[i], 0) << step;
          }
          uint8_t fill = (uint8_t)rng();
          memset(p, fill, size);
          blocks.push_back({p, size, fill});
        }
      } else {
        size_t i = rng() % blocks.size();
        ASSERT_TRUE(intact(blocks[i])) << step;
        // Draws 8 to 14 free a block and 15 to 19 resize one; a refused resize changes nothing in
        // the model.
        if (op < 15) {
          release(blocks[i].p);
          blocks.erase(blocks.begin() + (long)i);
        } else if (auto *q = static_cast<uint8_t *>(resize(blocks[i].p, size))) {
          blocks[i].size = std::min(blocks[i].size, size);
          ASSERT_TRUE(intact({q, blocks[i].size, blocks[i].fill})) << step;
          blocks[i] = {q, size, blocks[i].fill};
          memset(q, blocks[i].fill, size);
        }
      }
      // The whole heap is checked after every step, so the first damage is reported with the
      // operation that caused it rather than at some later use.
      ASSERT_EQ(heap_check::fault(h), "") << "step " << step << " op " << op << " size " << size;
    }
    for (const live &b : blocks) {
      ASSERT_TRUE(intact(b));
      release(b.p);
    }
    ASSERT_EQ(heap_check::fault(h), "");
    // Ends in a fatal error if a debug record remains whose block is no longer allocated, which
    // the shape check cannot see.
    if (kind == heap_kind::system) sysheap_debug_check();
    EXPECT_EQ(h->block_count, 1u);
  });
}

INSTANTIATE_TEST_SUITE_P(Heaps, HeapShape,
                         testing::Values(heap_kind::next_fit, heap_kind::binned, heap_kind::system),
                         [](const testing::TestParamInfo<heap_kind> &i) {
                           // The names become part of the test names, where googletest accepts
                           // only letters, digits and underscores.
                           return i.param == heap_kind::next_fit ? std::string("NextFit")
                                  : i.param == heap_kind::binned ? std::string("Binned")
                                                                 : std::string("System");
                         });

TEST(MemHeap, AnInitialisedHeapIsNotSetUpTwice) {
  run([] {
    test_heap h(kSmall);
    void *p = memheap_malloc(h.get(), 10);
    // A second set-up would lay the area out anew and lose p; the unchanged used bytes and the
    // ordinary free afterwards show that the call left the heap alone.
    memheap_init(h.get(), h.memory.data(), kSmall, nullptr);
    EXPECT_EQ(h->used_bytes, 10u);
    memheap_free(h.get(), p);
  });
}

TEST(MemHeap, InterruptTolerantLockLetsAHandlerAllocate) {
  run([] {
    test_heap h(kSmall);
    // Replaces the default pair, under which an allocation in interrupt context is fatal. The new
    // pair takes no mutex in a handler and only requires that nobody holds it.
    ASSERT_EQ(memheap_install_lock(h.get()), 1);
    void *from_isr = nullptr;
    kt::set_test_isr([&] { from_isr = memheap_malloc(h.get(), 32); });
    kt::raise_test_irq();
    kt::preemption_point();
    EXPECT_NE(from_isr, nullptr);
    // Freed from the thread, where the same lock pair goes through the mutex as the default one
    // does.
    memheap_free(h.get(), from_isr);
    EXPECT_EQ(memheap_use_no_lock(nullptr), 0);
  });
}

class MemHeapFatal : public testing::Test {
 protected:
  // In this style the child process runs the test binary afresh up to the death test, instead of
  // carrying on from a bare fork, which copes badly with threads. The expected text comes from the
  // wrapped fatal function, which names the file and line on stderr and exits.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(MemHeapFatal, CorruptedCheckWordIsFatal) {
  EXPECT_DEATH(run([] {
                 test_heap h(kSmall);
                 void *p = memheap_malloc(h.get(), 20);
                 // Changes one bit of the check word and leaves size and flags valid, so only the
                 // comparison of the check word can notice.
                 header(p)->check ^= 0x0100;
                 memheap_free(h.get(), p);
               }),
               "err_fatal_raise memheap.cpp:[0-9]+");
}

TEST_F(MemHeapFatal, DoubleFreeIsFatal) {
  EXPECT_DEATH(run([] {
                 test_heap h(kLarge);
                 void *p = memheap_malloc(h.get(), 20);
                 // Keeps the heap from becoming empty at the first free, so p's block stays a free
                 // block of its own with its header in place when it is freed again.
                 void *keep = memheap_malloc(h.get(), 20);
                 (void)keep;
                 memheap_free(h.get(), p);
                 memheap_free(h.get(), p);
               }),
               "err_fatal_raise memheap.cpp:[0-9]+");
}

TEST_F(MemHeapFatal, CorruptedNeighbourHeaderIsFatalWhenTouched) {
  EXPECT_DEATH(run([] {
                 test_heap h(kSmall);
                 void *a = memheap_malloc(h.get(), 20);
                 void *b = memheap_malloc(h.get(), 20);
                 // The true size is 32. The false 48 is still a multiple of 16 within the area, so
                 // a check of the range alone would accept it.
                 header(b)->size = 0x30;  // the check word no longer matches
                 // The damaged block is not the one being freed: a's free meets it when it looks
                 // at the block behind a for merging.
                 memheap_free(h.get(), a);
               }),
               "err_fatal_raise memheap.cpp:[0-9]+");
}

// A block that leaves its bin changes its predecessor's link; the
// predecessor's check word follows the change, so a corruption there is not
// written over with a valid word and is still found when the block is used.
TEST_F(MemHeapFatal, ABadCheckWordInABinSurvivesItsNeighbourLeaving) {
  EXPECT_DEATH(run([] {
                 test_heap h(kLarge);
                 void *a = memheap_malloc(h.get(), 1100);  // 1120-byte block
                 // The walls keep a and b from merging with each other or with the rest, so both
                 // stay separate members of one bin.
                 void *wall = memheap_malloc(h.get(), 16);
                 void *b = memheap_malloc(h.get(), 1200);  // 1216, same class
                 void *wall2 = memheap_malloc(h.get(), 16);
                 (void)wall;
                 (void)wall2;
                 memheap_free(h.get(), a);
                 memheap_free(h.get(), b);
                 // Both sizes fall in the class from above 1024 to 1536, and a bin is kept in
                 // ascending size, so a stands before b and its link is what changes when b
                 // leaves.
                 header(a)->check ^= 0x0100;
                 memheap_malloc(h.get(), 1200);  // passes a by size, takes b
                 memheap_malloc(h.get(), 1100);  // takes a
               }),
               "err_fatal_raise memheap.cpp:[0-9]+");
}

TEST_F(MemHeapFatal, TakingDownAHeapWithLiveBlocksIsFatal) {
  EXPECT_DEATH(run([] {
                 test_heap h(kSmall);
                 memheap_malloc(h.get(), 20);
                 // Called explicitly, because the destructor passes over a heap that still has
                 // used bytes.
                 memheap_deinit(h.get());
               }),
               "err_fatal_raise memheap.cpp:[0-9]+");
}

TEST_F(MemHeapFatal, DefaultLockInInterruptContextIsFatal) {
  EXPECT_DEATH(run([] {
                 test_heap h(kSmall);
                 // The heap keeps its default lock here. The expected file name shows that the
                 // error is raised in the mutex code beneath the lock function, before the heap is
                 // touched.
                 kt::set_test_isr([&] { memheap_malloc(h.get(), 32); });
                 kt::raise_test_irq();
                 kt::preemption_point();
               }),
               "err_fatal_raise vekt_pimutex.cpp:[0-9]+");
}

TEST_F(MemHeapFatal, MemoryTooSmallForTheMutexIsFatal) {
  EXPECT_DEATH(run([] {
                 // Already aligned, so nothing is lost at the front: all 48 bytes are available
                 // and are still too few.
                 alignas(16) static uint8_t tiny[48];
                 mem_heap_type h{};
                 memheap_init(&h, tiny, sizeof tiny, nullptr);
               }),
               "err_fatal_raise memheap.cpp:[0-9]+");
}

}  // namespace
