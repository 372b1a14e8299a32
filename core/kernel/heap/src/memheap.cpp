// The heap allocator: blocks with checked headers in one contiguous area,
// next-fit search with merging for small heaps and size-class bins for large
// ones. Every inconsistency is fatal; the allocator never repairs a heap.
#include <string.h>

#include <array>

#include "err.h"
#include "f3_msg.h"
#include "memheap_internal.h"
#include "osal.h"
#include "tx_api.h"

namespace memheap {

uint32_t g_magic_table[MEMHEAP_MAX_HEAPS];

namespace {

constexpr uint16_t kDefaultKey = 0xABCD;
constexpr uint32_t kTopBin = MEMHEAP_BINS - 1;
// The largest request whose block size still fits in 32 bits.
constexpr uint32_t kMaxRequest = 0xFFFFFFFFu - 28u;

// Upper bound of each size class; bin 31 holds everything larger.
constexpr std::array<uint32_t, kTopBin> kBinLimit = {
    16,   32,   48,   80,   96,    128,   144,   192,   224,   256,   288,   336,   384,   512,   592,  768,
    1024, 1536, 2048, 3072, 4096, 6144, 8192, 12288, 16384, 24576, 32768, 49152, 65536, 98304, 131072};

// Free heap indices, taken from the front of the unused part.
std::array<uint16_t, MEMHEAP_MAX_HEAPS> g_free_index = [] {
  std::array<uint16_t, MEMHEAP_MAX_HEAPS> a{};
  for (uint16_t i = 0; i < MEMHEAP_MAX_HEAPS; i++) a[i] = i;
  return a;
}();
uint32_t g_heaps_in_use;

// Shared by all heaps, written under the lock of the heap in use.
constexpr uint32_t kNullFrees = 20;
constexpr uint32_t kFreeRecords = 1000;
struct free_record {
  mem_heap_type *heap;
  void *ptr;
  TX_THREAD *thread;
  void *caller;
};
TX_THREAD *g_null_free[kNullFrees];
uint32_t g_null_free_next;
free_record g_free_ring[kFreeRecords];
uint32_t g_free_ring_next;

// The class whose bound is the first at or above size, without a search:
// up to 1024 bytes the bounds are multiples of 16 and a table indexed by
// sixteenths gives it; above, each doubling holds two classes, ending at
// 1.5 and at 2 times the power of two below it.
constexpr uint32_t kTableTop = 1024;
constexpr std::array<uint8_t, kTableTop / 16 + 1> kSmallBin = [] {
  std::array<uint8_t, kTableTop / 16 + 1> t{};
  uint32_t bin = 0;
  for (uint32_t i = 0; i < t.size(); i++) {
    while (kBinLimit[bin] < i * 16) bin++;
    t[i] = (uint8_t)bin;
  }
  return t;
}();
constexpr uint32_t kFirstDoublingBin = 17;  // (1024, 1536]
static_assert(kBinLimit[kFirstDoublingBin - 1] == kTableTop);

constexpr uint32_t bin_of(uint32_t size) {
  if (size <= kTableTop) return kSmallBin[(size + 15) / 16];
  // The rest of a large heap's area, split off or merged back on most
  // operations, belongs to the top bin.
  if (size > kBinLimit[kTopBin - 1]) return kTopBin;
  uint32_t octave = 31u - (uint32_t)__builtin_clz(size - 1);  // 2^octave < size <= 2^(octave+1)
  uint32_t bin = kFirstDoublingBin + 2 * (octave - 10) + (size > (3u << (octave - 1)) ? 1 : 0);
  return bin < kTopBin ? bin : kTopBin;
}

constexpr uint32_t bin_by_search(uint32_t size) {
  uint32_t bin = 0;
  while (bin < kTopBin && kBinLimit[bin] < size) bin++;
  return bin;
}
constexpr bool bins_agree(uint32_t from, uint32_t to) {
  for (uint32_t s = from; s <= to; s++)
    if (bin_of(s) != bin_by_search(s)) return false;
  return true;
}
static_assert(bins_agree(0, 4200) && bins_agree(6100, 6200) && bins_agree(8100, 8300) && bins_agree(12200, 12400) &&
              bins_agree(16300, 16500) && bins_agree(24500, 24600) && bins_agree(32700, 32800) &&
              bins_agree(49100, 49200) && bins_agree(65500, 65600) && bins_agree(98300, 98400) &&
              bins_agree(131000, 131200) && bins_agree(0xFFFFFF00u, 0xFFFFFFFEu) &&
              bin_of(0xFFFFFFFFu) == kTopBin);

mem_block_header_type *link_of(const mem_block_header_type *b) {
  return reinterpret_cast<mem_block_header_type *>(b->link);
}
void set_link(mem_block_header_type *b, mem_block_header_type *next) { b->link = reinterpret_cast<uint32_t>(next); }

bool in_area(const mem_heap_type *h, const void *p) {
  return p >= h->first_block && static_cast<const uint8_t *>(p) < area_end(h);
}

// A header the walk is about to follow: a zero size, a size off the
// granularity or a block running past the area would send it astray.
void verify_header(const mem_heap_type *h, const mem_block_header_type *b) {
  if (!in_area(h, b) || (reinterpret_cast<uintptr_t>(b) & (MEMHEAP_GRANULARITY - 1)) != 0)
    ERR_FATAL(h, b, 0);
  if (!check_ok(h, b)) ERR_FATAL(h, b, b->check);
  if (b->size == 0 || (b->size & (MEMHEAP_GRANULARITY - 1)) != 0 ||
      b->size > (uint32_t)(area_end(h) - reinterpret_cast<const uint8_t *>(b)))
    ERR_FATAL(h, b, b->size);
}

// The block after b, or the first block when b is the last one.
mem_block_header_type *successor(const mem_heap_type *h, const mem_block_header_type *b) {
  mem_block_header_type *next = is_last(b) ? h->first_block : after(b);
  verify_header(h, next);
  return next;
}

// Free blocks other than the last end in {heap magic, size}; a 16-byte block
// has room only for the size, the magic's place being its link word.
void write_footer(const mem_heap_type *h, mem_block_header_type *b, uint32_t size) {
  uint32_t *end = reinterpret_cast<uint32_t *>(reinterpret_cast<uint8_t *>(b) + size);
  end[-1] = size;
  if (size > MEMHEAP_GRANULARITY) end[-2] = h->magic;
}
void write_footer(const mem_heap_type *h, mem_block_header_type *b) {
  if (!is_last(b)) write_footer(h, b, b->size);
}

// Whole headers, written from the fields the operation has at hand.
void seal_free(const mem_heap_type *h, mem_block_header_type *b, uint32_t flags, uint32_t size, uint32_t link) {
  b->size = size;
  b->link = link;
  put_first_word(b, free_check(h, 0, flags, size, link), 0, flags);
}
void seal_allocated(const mem_heap_type *h, mem_block_header_type *b, uint32_t slack, uint32_t flags,
                    uint32_t size) {
  b->size = size;
  put_first_word(b, alloc_check(h, slack, flags, size), slack, flags);
}

// A free block's link changes: its check word follows the link's halves, so
// a header that did not check out before still does not.
void relink(mem_block_header_type *b, mem_block_header_type *next) {
  uint32_t w = first_word(b);
  uint32_t link = reinterpret_cast<uint32_t>(next);
  uint32_t check = ((w << 16) ^ fold_high(b->link) ^ fold_high(link)) >> 16;
  b->link = link;
  put_first_word(b, check, (w >> 16) & 0xFFu, w >> 24);
}

// ---- bins ------------------------------------------------------------------

void bins_clear(mem_heap_type *h) {
  for (mem_heap_bin_type &bin : h->bins) bin = mem_heap_bin_type{nullptr, nullptr, (uint16_t)kTopBin, 0};
}

// Each bin names the lowest non-empty bin at or above it; bins with none
// above them name the top bin.
void bin_emptied(mem_heap_type *h, uint32_t idx) {
  if (idx == kTopBin) return;
  uint16_t above = h->bins[idx + 1].next_nonempty;
  h->bins[idx].next_nonempty = above;
  for (uint32_t i = 0; i < idx; i++)
    if (h->bins[i].next_nonempty == idx) h->bins[i].next_nonempty = above;
}

// Puts a free block of this size in its bin and returns the link word its
// header takes (the next larger member); the caller writes the header.
uint32_t bin_insert(mem_heap_type *h, mem_block_header_type *b, uint32_t size) {
  uint32_t idx = bin_of(size);
  mem_heap_bin_type &bin = h->bins[idx];
  if (bin.count == 0) {
    bin.first = bin.last = b;
    bin.count = 1;
    bin.next_nonempty = (uint16_t)idx;
    // The empty bins below down to the next non-empty one all named the
    // same bin; once one names this one already, the rest do too.
    for (uint32_t i = idx; i-- > 0;) {
      if (h->bins[i].count || h->bins[i].next_nonempty == idx) break;
      h->bins[i].next_nonempty = (uint16_t)idx;
    }
    return 0;
  }
  mem_block_header_type *prev = nullptr;
  mem_block_header_type *cur = bin.first;
  while (cur && cur->size < size) {
    if (!in_area(h, cur)) ERR_FATAL(h, cur, idx);
    prev = cur;
    cur = link_of(cur);
  }
  if (prev) {
    if (!check_ok(h, prev)) ERR_FATAL(h, prev, prev->check);
    relink(prev, b);
  } else {
    bin.first = b;
  }
  if (!cur) bin.last = b;
  bin.count++;
  return reinterpret_cast<uint32_t>(cur);
}

void bin_unlink(mem_heap_type *h, uint32_t idx, mem_block_header_type *prev, mem_block_header_type *b) {
  mem_heap_bin_type &bin = h->bins[idx];
  mem_block_header_type *next = link_of(b);
  if (prev) {
    relink(prev, next);
  } else {
    bin.first = next;
  }
  if (bin.last == b) bin.last = prev;
  if (bin.count == 0) ERR_FATAL(h, b, idx);
  if (--bin.count == 0) bin_emptied(h, idx);
  set_link(b, nullptr);
}

// A free block that a merge swallows must be in its bin.
void bin_remove(mem_heap_type *h, mem_block_header_type *b) {
  uint32_t idx = bin_of(b->size);
  mem_block_header_type *prev = nullptr;
  for (mem_block_header_type *cur = h->bins[idx].first; cur; prev = cur, cur = link_of(cur)) {
    if (!in_area(h, cur)) ERR_FATAL(h, cur, idx);
    if (cur == b) {
      bin_unlink(h, idx, prev, b);
      return;
    }
  }
  ERR_FATAL(h, b, idx);
}

mem_block_header_type *bin_search(mem_heap_type *h, uint32_t need) {
  uint32_t idx = h->bins[bin_of(need)].next_nonempty;
  if (h->bins[idx].count == 0) return nullptr;
  if (!in_area(h, h->bins[idx].last)) ERR_FATAL(h, h->bins[idx].last, idx);
  if (h->bins[idx].last->size < need && idx < kTopBin) {
    idx = h->bins[idx + 1].next_nonempty;
    if (h->bins[idx].count == 0) return nullptr;
  }
  mem_block_header_type *prev = nullptr;
  for (mem_block_header_type *b = h->bins[idx].first; b; prev = b, b = link_of(b)) {
    if (!in_area(h, b)) ERR_FATAL(h, b, idx);
    if (b->size < need) continue;
    if (!check_ok(h, b)) ERR_FATAL(h, b, b->check);
    bin_unlink(h, idx, prev, b);
    return b;
  }
  return nullptr;
}

// ---- blocks ----------------------------------------------------------------

// b takes over the free block that follows it. The swallowed header is
// wiped: a stale header that still checked out could pass for a free
// neighbour behind a footer-shaped word in a caller's data.
void wipe(mem_heap_type *h, mem_block_header_type *gone, mem_block_header_type *into) {
  memset(gone, 0, sizeof *gone);
  h->block_count--;
  if (h->rover == gone) h->rover = into;
}
void absorb_next(mem_heap_type *h, mem_block_header_type *b, mem_block_header_type *next) {
  b->size += next->size;
  b->flags = (uint8_t)((b->flags & 0x0F) | (next->flags & 0xF0));
  wipe(h, next, b);
}

// A free block of this size and last mark takes its place in the free
// structures: its bin, its header, its footer.
void place_free(mem_heap_type *h, mem_block_header_type *b, uint32_t size, uint32_t last) {
  uint32_t link = is_binned(h) ? bin_insert(h, b, size) : 0;
  seal_free(h, b, kFree | last, size, link);
  if (!last) write_footer(h, b, size);
}

// A block becomes free and takes its place in the free structures.
void release_block(mem_heap_type *h, mem_block_header_type *b) { place_free(h, b, b->size, b->flags & 0xF0); }

// The free tail of a block of size bytes that keeps need of them.
void place_tail(mem_heap_type *h, mem_block_header_type *b, uint32_t size, uint32_t need, uint32_t last) {
  h->block_count++;
  place_free(h, reinterpret_cast<mem_block_header_type *>(reinterpret_cast<uint8_t *>(b) + need), size - need,
             last);
}

// Cuts a free tail off b so that b keeps exactly need bytes.
void split_tail(mem_heap_type *h, mem_block_header_type *b, uint32_t need) {
  if (b->size <= need) return;
  place_tail(h, b, b->size, need, b->flags & 0xF0);
  b->size = need;
  b->flags &= 0x0F;
}

mem_block_header_type *next_fit(mem_heap_type *h, uint32_t need) {
  mem_block_header_type *b = h->rover;
  verify_header(h, b);
  for (uint32_t visited = 0; visited < h->block_count; visited++) {
    if (is_free(b)) {
      // Merge the free blocks that follow, but never across the wrap.
      while (b->size < need && !is_last(b)) {
        mem_block_header_type *next = after(b);
        verify_header(h, next);
        if (!is_free(next)) break;
        absorb_next(h, b, next);
        set_check(h, b);
        write_footer(h, b);
      }
      if (b->size >= need) {
        h->rover = b;
        return b;
      }
    }
    b = successor(h, b);
  }
  return nullptr;
}

void account_request(mem_heap_type *h, uint32_t size) {
  if (h->used_bytes > h->total_bytes) ERR_FATAL(h, h->used_bytes, h->total_bytes);
  if (h->used_bytes > h->peak_used_bytes) h->peak_used_bytes = h->used_bytes;
  if (size > h->largest_request) h->largest_request = size;
}

void record_caller(mem_heap_type *h, mem_block_header_type *b, uint32_t size, void *caller, TX_THREAD *self) {
  if (sysheap_is(h)) b->link = sysheap_record_take(data_of(b), size, caller, self);
  else b->link = reinterpret_cast<uint32_t>(caller);
}

void *carve(mem_heap_type *h, mem_block_header_type *b, uint32_t need, uint32_t size, void *caller,
            TX_THREAD *self) {
  uint32_t bsize = b->size;
  if (bsize == 0) ERR_FATAL(h, b, 0);
  uint32_t last = (first_word(b) >> 24) & 0xF0;
  if (bsize > need) {
    place_tail(h, b, bsize, need, last);
    bsize = need;
    last = 0;
  }
  uint32_t slack = need - MEMHEAP_HEADER_BYTES - size;
  seal_allocated(h, b, slack, last, bsize);
  h->rover = is_binned(h) ? b : successor(h, b);
  h->used_bytes += size;
  h->alloc_block_bytes += bsize;
  account_request(h, size);
  uint32_t *end = reinterpret_cast<uint32_t *>(reinterpret_cast<uint8_t *>(b) + bsize);
  end[-2] = 0;
  end[-1] = 0;
  record_caller(h, b, size, caller, self);
  return data_of(b);
}

uint32_t need_of(uint32_t size) {
  return (size + MEMHEAP_HEADER_BYTES + MEMHEAP_GRANULARITY - 1) & ~(MEMHEAP_GRANULARITY - 1);
}

// The allocated block behind a caller's pointer, checked.
mem_block_header_type *allocated_block(const mem_heap_type *h, const void *ptr) {
  mem_block_header_type *b = header_of(ptr);
  if (!in_area(h, b) || (reinterpret_cast<uintptr_t>(b) & (MEMHEAP_GRANULARITY - 1)) != 0) ERR_FATAL(h, ptr, 0);
  uint32_t w = first_word(b), size = b->size;
  uint32_t slack = (w >> 16) & 0xFFu, flags = w >> 24;
  if ((flags & 0x0F) == kFree) ERR_FATAL(h, ptr, flags);
  if ((w & 0xFFFFu) != alloc_check_of(h, w & 0xFFFF0000u, size)) ERR_FATAL(h, ptr, w & 0xFFFFu);
  if (size < MEMHEAP_HEADER_BYTES || slack > 15 || size > (uint32_t)(area_end(h) - (uint8_t *)b))
    ERR_FATAL(h, ptr, size);
  return b;
}

uint32_t usable_of(const mem_block_header_type *b) { return b->size - MEMHEAP_HEADER_BYTES - b->slack; }

// The previous block, when the footer in front of b names a free one.
mem_block_header_type *free_before(const mem_heap_type *h, mem_block_header_type *b) {
  if (b == h->first_block) return nullptr;
  const uint32_t *footer = reinterpret_cast<const uint32_t *>(b) - 2;
  uint32_t size = footer[1];
  if (size == 0 || (size & (MEMHEAP_GRANULARITY - 1)) != 0) return nullptr;
  if (size != MEMHEAP_GRANULARITY && footer[0] != h->magic) return nullptr;
  if (size > (uint32_t)(reinterpret_cast<uint8_t *>(b) - reinterpret_cast<uint8_t *>(h->first_block)))
    return nullptr;
  mem_block_header_type *prev =
      reinterpret_cast<mem_block_header_type *>(reinterpret_cast<uint8_t *>(b) - size);
  if (prev->size != size || !is_free(prev) || !check_ok(h, prev)) return nullptr;
  return prev;
}

// A fresh layout clears the bins whatever they held; after the last free
// only bins that are not all empty already are cleared.
void reset_to_one_block(mem_heap_type *h, bool fresh) {
  mem_block_header_type *b = h->first_block;
  h->block_count = 1;
  h->rover = b;
  h->alloc_block_bytes = 0;
  uint32_t link = 0;
  if (is_binned(h)) {
    // All empty: the lowest names the top one, which holds nothing, as the
    // last free's merges leave them.
    if (fresh || h->bins[0].next_nonempty != kTopBin || h->bins[kTopBin].count != 0) bins_clear(h);
    link = bin_insert(h, b, h->total_bytes);
  }
  seal_free(h, b, kFree | kLast, h->total_bytes, link);
}

}  // namespace

void verify_heap(const mem_heap_type *h) {
  if (!h) ERR_FATAL(0, 0, 0);
  if (!heap_ready(h)) ERR_FATAL(h, h->magic, h->heap_index);
}

uint16_t take_index() {
  UINT posture = tx_interrupt_control(TX_INT_DISABLE);
  if (g_heaps_in_use >= MEMHEAP_MAX_HEAPS) ERR_FATAL(g_heaps_in_use, 0, 0);
  uint16_t index = g_free_index[g_heaps_in_use++];
  tx_interrupt_control(posture);
  return index;
}

bool index_in_use(uint16_t index) {
  for (uint32_t i = g_heaps_in_use; i < MEMHEAP_MAX_HEAPS; i++)
    if (g_free_index[i] == index) return false;
  return index < MEMHEAP_MAX_HEAPS;
}

static void give_index(uint16_t index) {
  UINT posture = tx_interrupt_control(TX_INT_DISABLE);
  if (g_heaps_in_use == 0) ERR_FATAL(index, 0, 0);
  g_free_index[--g_heaps_in_use] = index;
  tx_interrupt_control(posture);
}

void layout(mem_heap_type *h, void *area, uint32_t area_bytes) {
  h->first_block = static_cast<mem_block_header_type *>(area);
  h->total_bytes = area_bytes;
  h->used_bytes = h->alloc_block_bytes = h->peak_used_bytes = h->largest_request = 0;
  reset_to_one_block(h, true);
}

// Allocation and free take every helper inline: on this 32-bit build each
// call between them spills and reloads what the next one needs.
[[gnu::flatten]] void *malloc_at(mem_heap_type *h, size_t size, void *caller, bool verified) {
  if (!verified) verify_heap(h);
  if (size == 0 || size > h->total_bytes || size > kMaxRequest) return nullptr;
  uint32_t need = need_of((uint32_t)size);
  for (int attempt = 0; attempt < 2; attempt++) {
    op_lock held;
    lock_op(h, held);
    verify_heap(h);
    mem_block_header_type *b = is_binned(h) ? bin_search(h, need) : next_fit(h, need);
    if (b) {
      void *p = carve(h, b, need, (uint32_t)size, caller, held.self);
      unlock_op(h, held);
      return p;
    }
    mem_heap_fail_fn fail = attempt == 0 ? h->fail_fn : nullptr;
    if (fail) h->fail_fn = nullptr;  // detached while it runs, so it cannot recurse
    unlock_op(h, held);
    if (!fail) break;
    fail(h, size);
    lock_op(h, held);
    h->fail_fn = fail;
    unlock_op(h, held);
  }
  return nullptr;
}

void *calloc_at(mem_heap_type *h, size_t count, size_t size, void *caller) {
  // Below these bounds the product cannot overflow 32 bits.
  if (count > 1023 || size > 0x3FFFFF) {
    uint64_t product = (uint64_t)count * size;
    if (product > 0xFFFFFFFFull) {
      F3_MSG_SPRINTF(F3_SSID_DFLT, F3_LVL_ERROR, "memheap_calloc: %u x %u = %llu does not fit", (unsigned)count,
                     (unsigned)size, (unsigned long long)product);
      return nullptr;
    }
  }
  size_t bytes = count * size;
  void *p = malloc_at(h, bytes, caller);
  if (p) memset(p, 0, bytes);
  return p;
}

[[gnu::flatten]] void free_at(mem_heap_type *h, void *ptr, void *caller) {
  verify_heap(h);
  op_lock held;
  lock_op(h, held);
  if (!ptr) {
    note_null_free(held.self);
    unlock_op(h, held);
    return;
  }
  // The heap was verified before its lock was taken; a heap taken down
  // meanwhile would have had this block allocated, which is fatal there.
  mem_block_header_type *b = allocated_block(h, ptr);
  uint32_t size = b->size, last = (first_word(b) >> 24) & 0xF0;
  uint32_t request = size - MEMHEAP_HEADER_BYTES - ((first_word(b) >> 16) & 0xFFu);
  if (h->used_bytes < request) ERR_FATAL(h, ptr, h->used_bytes);
  h->used_bytes -= request;
  h->alloc_block_bytes -= size;
  if (sysheap_is(h)) sysheap_record_release(b->link, ptr);

  // The block's header is written once, free, when its neighbours have
  // joined it; a header a merge swallows is wiped (absorb_next).
  if (mem_block_header_type *prev = free_before(h, b)) {
    if (is_binned(h)) bin_remove(h, prev);
    size += prev->size;
    wipe(h, b, prev);
    b = prev;
  }
  if (!last) {
    mem_block_header_type *next = reinterpret_cast<mem_block_header_type *>(reinterpret_cast<uint8_t *>(b) + size);
    verify_header(h, next);
    uint32_t w = first_word(next);
    if (((w >> 24) & 0x0F) == kFree) {
      if (is_binned(h)) bin_remove(h, next);
      size += next->size;
      last = (w >> 24) & 0xF0;
      wipe(h, next, b);
    }
  }
  if (b < h->rover) h->rover = b;
  if (h->used_bytes == 0) {
    // Nothing is left allocated: the merges have made the heap one free
    // block again, which the reset rebuilds with its bins. A header left
    // behind inside it (after blocks a resize split but did not merge)
    // must not pass for a live block.
    if (b != h->first_block) memset(b, 0, sizeof *b);
    reset_to_one_block(h, false);
  } else {
    place_free(h, b, size, last);
  }

  g_free_ring[g_free_ring_next] = free_record{h, ptr, held.self, caller};
  if (++g_free_ring_next == kFreeRecords) g_free_ring_next = 0;
  unlock_op(h, held);
}

void note_null_free(TX_THREAD *self) {
  g_null_free[g_null_free_next] = self;
  g_null_free_next = (g_null_free_next + 1) % kNullFrees;
}

}  // namespace memheap

extern "C" void memheap_print_null_frees(void) {
  using namespace memheap;
  F3_MSG_1(F3_SSID_DFLT, F3_LVL_HIGH, "memheap: the last %d frees of a null pointer, oldest first", kNullFrees);
  for (uint32_t i = 0; i < kNullFrees; i++) {
    uint32_t slot = (g_null_free_next + i) % kNullFrees;
    F3_MSG_2(F3_SSID_DFLT, F3_LVL_HIGH, "memheap: null free %d by thread %x", i, (uintptr_t)g_null_free[slot]);
  }
}

namespace memheap {

void *realloc_at(mem_heap_type *h, void *ptr, size_t size, void *caller) {
  verify_heap(h);
  if (!ptr) return malloc_at(h, size, caller);
  if (size == 0) {
    free_at(h, ptr, caller);
    return nullptr;
  }
  op_lock held;
  lock_op(h, held);
  verify_heap(h);
  mem_block_header_type *b = allocated_block(h, ptr);
  uint32_t old_request = usable_of(b);
  if (size == old_request) {
    unlock_op(h, held);
    return ptr;
  }
  // Only growth can run out of room; a block always shrinks in place.
  if (size > old_request &&
      (size > kMaxRequest || (int64_t)h->total_bytes - h->used_bytes - MEMHEAP_HEADER_BYTES < (int64_t)size)) {
    unlock_op(h, held);
    return nullptr;
  }
  uint32_t need = need_of((uint32_t)size);
  uint32_t old_size = b->size;

  if (need > b->size && !is_last(b)) {
    // Gather the free blocks that follow until the growth is covered.
    mem_block_header_type *gathered = after(b);
    verify_header(h, gathered);
    if (is_free(gathered)) {
      if (is_binned(h)) bin_remove(h, gathered);
      while (b->size + gathered->size < need && !is_last(gathered)) {
        mem_block_header_type *next = after(gathered);
        verify_header(h, next);
        if (!is_free(next)) break;
        if (is_binned(h)) bin_remove(h, next);
        absorb_next(h, gathered, next);
      }
      if (b->size + gathered->size >= need) {
        absorb_next(h, b, gathered);
      } else {
        release_block(h, gathered);
      }
    }
  }

  if (need > b->size) {
    unlock_op(h, held);
    void *moved = malloc_at(h, size, caller);
    if (!moved) return nullptr;
    memcpy(moved, ptr, old_request);
    free_at(h, ptr, caller);
    return moved;
  }

  split_tail(h, b, need);
  if (b->size != need) ERR_FATAL(h, b->size, need);
  // A grown block's end held a free block's footer; past the old data it
  // is the caller's now, and must not name a free neighbour.
  if (b->size > old_size) memset(reinterpret_cast<uint8_t *>(after(b)) - 8, 0, 8);
  h->used_bytes = h->used_bytes - old_request + (uint32_t)size;
  h->alloc_block_bytes = h->alloc_block_bytes - old_size + b->size;
  b->slack = (uint8_t)(need - MEMHEAP_HEADER_BYTES - size);
  set_check(h, b);
  account_request(h, (uint32_t)size);
  if (sysheap_is(h)) sysheap_record_refresh(b->link, ptr, (uint32_t)size, caller, held.self);
  else b->link = reinterpret_cast<uint32_t>(caller);
  unlock_op(h, held);
  return ptr;
}

}  // namespace memheap

using namespace memheap;

extern "C" void memheap_init(mem_heap_type *heap, void *memory, uint32_t size, mem_heap_fail_fn fail_fn) {
  if (!heap) ERR_FATAL(0, 0, 0);
  if (heap_ready(heap)) return;
  if (!memory || size < 31) ERR_FATAL(heap, memory, size);
  uintptr_t start = reinterpret_cast<uintptr_t>(memory);
  uint32_t skip = (uint32_t)((MEMHEAP_GRANULARITY - (start & (MEMHEAP_GRANULARITY - 1))) & (MEMHEAP_GRANULARITY - 1));
  // The mutex and one smallest block must fit, or set-up would write past
  // the caller's memory.
  if ((uint64_t)skip + MEMHEAP_MUTEX_BYTES + MEMHEAP_GRANULARITY > size) ERR_FATAL(heap, memory, size);

  memset(heap, 0, sizeof *heap);
  if (size >= MEMHEAP_BINNED_MIN_BYTES) heap->flags = MEMHEAP_FLAG_BINNED;
  vekt_mutex_t *mutex = reinterpret_cast<vekt_mutex_t *>(start + skip);
  memset(mutex, 0, sizeof *mutex);
  if (osal_init_mutex(mutex) != 0) ERR_FATAL(heap, mutex, 0);
  heap->lock_object = mutex;
  memheap_use_default_lock(heap);

  uintptr_t area = start + skip + MEMHEAP_MUTEX_BYTES;
  uint32_t area_bytes = (uint32_t)((start + size - area) & ~(uintptr_t)(MEMHEAP_GRANULARITY - 1));
  heap->heap_index = take_index();
  heap->magic = g_magic_table[heap->heap_index] = kMagic;
  heap->free_key = heap->alloc_key = kDefaultKey;
  heap->start_align = skip + MEMHEAP_MUTEX_BYTES;
  layout(heap, reinterpret_cast<void *>(area), area_bytes);
  heap->fail_fn = fail_fn;
}

extern "C" void memheap_deinit(mem_heap_type *heap) {
  verify_heap(heap);
  if (heap->used_bytes) ERR_FATAL(heap, heap->used_bytes, 0);
  give_index(heap->heap_index);
  g_magic_table[heap->heap_index] = 0;
  if (heap->lock_object) osal_delete_mutex(static_cast<vekt_mutex_t *>(heap->lock_object));
  heap->magic = 0;
}

extern "C" void *memheap_malloc(mem_heap_type *heap, size_t size) {
  return malloc_at(heap, size, __builtin_return_address(0));
}

extern "C" void *memheap_calloc(mem_heap_type *heap, size_t count, size_t size) {
  verify_heap(heap);
  return calloc_at(heap, count, size, __builtin_return_address(0));
}

extern "C" void *memheap_realloc(mem_heap_type *heap, void *ptr, size_t size) {
  return realloc_at(heap, ptr, size, __builtin_return_address(0));
}

extern "C" void memheap_free(mem_heap_type *heap, void *ptr) { free_at(heap, ptr, __builtin_return_address(0)); }

extern "C" uint32_t memheap_granularity(const mem_heap_type *) { return MEMHEAP_GRANULARITY; }
