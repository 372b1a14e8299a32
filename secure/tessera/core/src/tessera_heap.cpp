// The application heap: 16-byte guarded headers, sixteen sorted size-class
// bins for large heaps and next fit for small ones, coalescing on free. Every
// inconsistency stops the application: a heap that lies is never repaired.
#include <cstddef>
#include <cstring>

#include "tessera_internal.h"

namespace {

constexpr uint32_t kHdr = 16;
constexpr uint32_t kReserved = 128;
constexpr uint32_t kClasses = 16;
constexpr uint16_t kNoClass = kClasses;  // no non-empty class at or above
constexpr uint32_t kBinnedMin = 0x5000;
constexpr uint32_t kMaxRequest = 0xFFFFFFDFu;

constexpr uint8_t kFlagRegionMask = 0x0f;
constexpr uint8_t kFlagFirst = 0x10;
constexpr uint8_t kFlagFree = 0x20;
constexpr uint8_t kFlagLinkNeg = 0x40;
constexpr uint8_t kFlagLast = 0x80;

struct blk {
  uint16_t check;
  uint8_t pad;
  uint8_t flags;
  uint32_t size;
  uint32_t prev_size;
  uint32_t link;
};
static_assert(sizeof(blk) == kHdr);

struct heap_ctl;
using heap_hook = void (*)(heap_ctl *);

struct heap_bin {
  blk *first;
  blk *last;
  uint16_t lowest;
  uint32_t count;
};

struct heap_region {
  uint8_t *start;
  uint32_t size;
  blk *last;
};

struct heap_ctl {
  uint32_t id;
  blk *first;
  blk *rover;
  uint32_t blocks;
  uint32_t size;
  uint32_t in_use;
  uint32_t peak;
  uint32_t largest;
  heap_hook before;
  heap_hook after;
  heap_bin bins[kClasses];
  uint32_t mode;
  uint8_t *base;
  uint16_t free_cookie;
  uint16_t used_cookie;
  uint16_t slot;
  heap_region regions[4];
  uint16_t regions_used;
};
static_assert(sizeof(heap_ctl) == sizeof(koru_heap_ctl));

[[noreturn]] void heap_fatal() { koru_err_fatal(); }

uint32_t size_class(uint32_t s) {
  static constexpr uint32_t bounds[kClasses - 1] = {16,   32,   64,    96,    192,   256,   336,  768,
                                                    1536, 3072, 8192, 16384, 32768, 65536, 131072};
  for (uint32_t c = 0; c < kClasses - 1; ++c)
    if (s <= bounds[c]) return c;
  return kClasses - 1;
}

// Mixes the covered header fields with the heap's secret; any field changed
// without the secret gives a different word.
uint16_t check_word(const blk *b, uint16_t cookie, bool with_link) {
  uint32_t h = 0x811C9DC5u ^ (static_cast<uint32_t>(cookie) * 0x9E3779B1u);
  auto mix = [&h](uint32_t v) {
    h ^= v;
    h *= 0x01000193u;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 12;
  };
  mix(static_cast<uint32_t>(b->pad) | (static_cast<uint32_t>(b->flags) << 8));
  mix(b->size);
  mix(b->prev_size);
  if (with_link) mix(b->link);
  mix(cookie);
  return static_cast<uint16_t>(h ^ (h >> 16));
}

bool is_free(const blk *b) { return (b->flags & kFlagFree) != 0; }

void seal(heap_ctl *h, blk *b) {
  b->check = is_free(b) ? check_word(b, h->free_cookie, true) : check_word(b, h->used_cookie, false);
}

bool sealed(const heap_ctl *h, const blk *b) {
  return b->check == (is_free(b) ? check_word(b, h->free_cookie, true)
                                 : check_word(b, h->used_cookie, false));
}

uint8_t *area_end(const heap_ctl *h) { return reinterpret_cast<uint8_t *>(h->first) + h->size; }

bool inside_area(const heap_ctl *h, const void *p) {
  auto *q = static_cast<const uint8_t *>(p);
  return q >= reinterpret_cast<uint8_t *>(h->first) && q + kHdr <= area_end(h);
}

const heap_region &region_of(const heap_ctl *h, const blk *b) { return h->regions[b->flags & kFlagRegionMask & 3]; }

bool inside_region(const heap_ctl *h, const blk *b) {
  const heap_region &r = region_of(h, b);
  auto *p = reinterpret_cast<const uint8_t *>(b);
  return r.start != nullptr && p >= r.start && p + kHdr <= r.start + r.size;
}

blk *next_in_bin(const heap_ctl *h, const blk *b) {
  if (b->link == 0) return nullptr;
  auto *p = reinterpret_cast<const uint8_t *>(b);
  const uint8_t *n = (b->flags & kFlagLinkNeg) ? p - b->link : p + b->link;
  if (!inside_area(h, n)) heap_fatal();
  return reinterpret_cast<blk *>(const_cast<uint8_t *>(n));
}

// Sets b's free-list link to point at n; the caller reseals b.
void set_link(blk *b, const blk *n) {
  b->flags &= static_cast<uint8_t>(~kFlagLinkNeg);
  if (n == nullptr) {
    b->link = 0;
  } else if (n > b) {
    b->link = static_cast<uint32_t>(reinterpret_cast<const uint8_t *>(n) - reinterpret_cast<const uint8_t *>(b));
  } else {
    b->link = static_cast<uint32_t>(reinterpret_cast<const uint8_t *>(b) - reinterpret_cast<const uint8_t *>(n));
    b->flags |= kFlagLinkNeg;
  }
}

void bin_insert(heap_ctl *h, blk *b) {
  uint32_t c = size_class(b->size);
  heap_bin &bin = h->bins[c];
  blk *prev = nullptr;
  blk *cur = bin.first;
  while (cur && cur->size < b->size) {
    if (!sealed(h, cur)) heap_fatal();
    prev = cur;
    cur = next_in_bin(h, cur);
  }
  set_link(b, cur);
  if (prev) {
    set_link(prev, b);
    seal(h, prev);
  } else {
    bin.first = b;
  }
  if (!cur) bin.last = b;
  bin.count += 1;
  for (uint32_t k = 0; k <= c; ++k)
    if (h->bins[k].lowest > c) h->bins[k].lowest = static_cast<uint16_t>(c);
}

void bin_remove(heap_ctl *h, blk *b) {
  uint32_t c = size_class(b->size);
  heap_bin &bin = h->bins[c];
  blk *prev = nullptr;
  blk *cur = bin.first;
  while (cur && cur != b) {
    prev = cur;
    cur = next_in_bin(h, cur);
  }
  if (!cur) heap_fatal();  // a free block missing from its bin
  blk *next = next_in_bin(h, b);
  if (prev) {
    set_link(prev, next);
    seal(h, prev);
  } else {
    bin.first = next;
  }
  if (bin.last == b) bin.last = prev;
  bin.count -= 1;
  set_link(b, nullptr);
  if (bin.count == 0) {
    uint16_t above = c + 1 < kClasses ? h->bins[c + 1].lowest : kNoClass;
    for (uint32_t k = 0; k <= c; ++k)
      if (h->bins[k].lowest == c) h->bins[k].lowest = above;
  }
}

blk *block_after(blk *b) { return reinterpret_cast<blk *>(reinterpret_cast<uint8_t *>(b) + b->size); }

// The block after b learns b's new size.
void fix_follower(heap_ctl *h, blk *b) {
  if (b->flags & kFlagLast) return;
  blk *n = block_after(b);
  if (!inside_region(h, n)) heap_fatal();
  n->prev_size = b->size;
  seal(h, n);
}

void hook_before(heap_ctl *h) { std::memset(h->base, 0, kReserved); }
void hook_after(heap_ctl *) {}

heap_ctl *current_heap() {
  tessera_thread_record *t = tessera_record();
  auto *h = reinterpret_cast<heap_ctl *>(t->heap);
  koru_heap_cookies *ck = t->heap_cookies;
  if (h == nullptr || ck == nullptr || ck->ids == nullptr || h->slot >= 5 || h->id != ck->ids[h->slot])
    heap_fatal();
  return h;
}

blk *find_binned(heap_ctl *h, uint32_t need) {
  uint32_t c = size_class(need);
  uint16_t b = h->bins[c].lowest;
  if (b >= kNoClass) return nullptr;
  if (h->bins[b].first == nullptr) heap_fatal();  // a class marked non-empty holds no block
  if (b < kClasses - 1 && h->bins[b].first->size < need) {
    // A larger class holds only blocks that fit; keep this bin when none is left,
    // so that a fitting block further down it is still found.
    uint16_t up = h->bins[b + 1].lowest;
    if (up < kNoClass) b = up;
  }
  for (blk *cur = h->bins[b].first; cur; cur = next_in_bin(h, cur)) {
    if (!sealed(h, cur) || !is_free(cur)) heap_fatal();
    if (cur->size >= need) {
      bin_remove(h, cur);
      return cur;
    }
  }
  return nullptr;
}

blk *find_next_fit(heap_ctl *h, uint32_t need) {
  blk *cur = h->rover ? h->rover : h->first;
  for (uint32_t visited = 0; visited < h->blocks; ++visited) {
    if (!inside_region(h, cur) || !sealed(h, cur)) heap_fatal();
    if (is_free(cur) && cur->size >= need) return cur;
    cur = (cur->flags & kFlagLast) ? h->first : block_after(cur);
    h->rover = cur;
  }
  return nullptr;
}

void *heap_alloc(uint32_t n) {
  tessera_thread_record *t = tessera_record();
  auto *h = reinterpret_cast<heap_ctl *>(t->heap);
  if (h == nullptr || n == 0 || n > kMaxRequest || n > h->size) return nullptr;
  // The identity is checked before the hook runs: a control record that is
  // not this heap's must not have its reserved bytes written through.
  h = current_heap();
  h->before(h);
  uint32_t need = (n + 31) & ~15u;
  blk *b = h->mode == 2 ? find_binned(h, need) : find_next_fit(h, need);
  if (!b) {
    h->after(h);
    return nullptr;
  }
  if (b->size > need) {
    auto *rest = reinterpret_cast<blk *>(reinterpret_cast<uint8_t *>(b) + need);
    rest->size = b->size - need;
    rest->prev_size = need;
    rest->pad = 0;
    rest->link = 0;
    rest->flags = static_cast<uint8_t>(kFlagFree | (b->flags & (kFlagRegionMask | kFlagLast)));
    b->flags &= static_cast<uint8_t>(~kFlagLast);
    b->size = need;
    if (rest->flags & kFlagLast) h->regions[rest->flags & 3].last = rest;
    h->blocks += 1;
    if (h->mode == 2) bin_insert(h, rest);
    seal(h, rest);
    fix_follower(h, rest);
  }
  b->flags &= static_cast<uint8_t>(~(kFlagFree | kFlagLinkNeg));
  b->link = 0;
  b->pad = static_cast<uint8_t>(need - n - kHdr);
  if (h->mode != 2) h->rover = (b->flags & kFlagLast) ? h->first : block_after(b);
  if (n > h->size - h->in_use) heap_fatal();
  h->in_use += n;
  if (h->in_use > h->peak) h->peak = h->in_use;
  if (n > h->largest) h->largest = n;
  seal(h, b);
  h->after(h);
  return reinterpret_cast<uint8_t *>(b) + kHdr;
}

void heap_free(void *p) {
  heap_ctl *h = current_heap();
  if (p == nullptr) return;
  h->before(h);
  auto *b = reinterpret_cast<blk *>(static_cast<uint8_t *>(p) - kHdr);
  if ((reinterpret_cast<uintptr_t>(b) & 15) != 0 || !inside_area(h, b) || !inside_region(h, b) ||
      is_free(b) || b->size <= 15 || b->pad >= 16 || !sealed(h, b))
    heap_fatal();
  const heap_region &reg = region_of(h, b);
  if (reinterpret_cast<uint8_t *>(b) + b->size > reg.start + reg.size || b->size < kHdr + b->pad) heap_fatal();
  uint32_t request = b->size - kHdr - b->pad;
  if (h->in_use < request) heap_fatal();
  h->in_use -= request;
  b->flags |= kFlagFree;
  b->pad = 0;
  b->link = 0;

  if (!(b->flags & kFlagFirst) && b->prev_size > 0) {
    auto *prev = reinterpret_cast<blk *>(reinterpret_cast<uint8_t *>(b) - b->prev_size);
    if (inside_area(h, prev) && inside_region(h, prev) && is_free(prev) && prev->size > 0 && sealed(h, prev) &&
        (prev->flags & 3) == (b->flags & 3)) {
      if (h->mode == 2) bin_remove(h, prev);
      prev->size += b->size;
      prev->flags = static_cast<uint8_t>((prev->flags & ~kFlagLast) | (b->flags & kFlagLast));
      if (prev->flags & kFlagLast) h->regions[prev->flags & 3].last = prev;
      std::memset(b, 0, kHdr);
      h->blocks -= 1;
      if (h->rover == b) h->rover = prev;
      b = prev;
    }
  }
  if (!(b->flags & kFlagLast)) {
    blk *next = block_after(b);
    if (!inside_region(h, next) || !sealed(h, next)) heap_fatal();
    if (is_free(next)) {
      if (h->mode == 2) bin_remove(h, next);
      b->size += next->size;
      b->flags = static_cast<uint8_t>((b->flags & ~kFlagLast) | (next->flags & kFlagLast));
      if (b->flags & kFlagLast) h->regions[b->flags & 3].last = b;
      if (h->rover == next) h->rover = b;
      std::memset(next, 0, kHdr);
      h->blocks -= 1;
    }
  }
  if (h->mode == 2)
    bin_insert(h, b);
  else
    h->rover = b;
  seal(h, b);
  fix_follower(h, b);
  if (h->in_use == 0) h->rover = h->first;
  h->after(h);
}

uint32_t block_capacity(void *p) {
  if (p == nullptr) return 0;
  auto *b = reinterpret_cast<blk *>(static_cast<uint8_t *>(p) - kHdr);
  heap_ctl *h = current_heap();
  if ((reinterpret_cast<uintptr_t>(b) & 15) != 0 || !inside_area(h, b) || is_free(b) || !sealed(h, b) ||
      b->size < kHdr)
    heap_fatal();
  return b->size - kHdr;
}

void *heap_realloc(void *p, uint32_t n) {
  if (p == nullptr) return heap_alloc(n);
  if (n == 0) {
    heap_free(p);
    return nullptr;
  }
  uint32_t cap = block_capacity(p);
  void *q = heap_alloc(n);
  if (!q) return nullptr;
  std::memcpy(q, p, n < cap ? n : cap);
  heap_free(p);
  return q;
}

}  // namespace

uint32_t koru_heap_start(koru_heap_ctl *ctl, koru_heap_cookies *ck, void *area, uint32_t size) {
  if (ctl == nullptr || ck == nullptr || ck->ids == nullptr || ck->indices == nullptr || ck->next >= 5)
    heap_fatal();
  auto *h = reinterpret_cast<heap_ctl *>(ctl);
  if (h->id != 0 && h->slot < 5 && h->id == ck->ids[h->slot]) return 1;
  std::memset(h, 0, sizeof *h);
  auto a = reinterpret_cast<uintptr_t>(area);
  uintptr_t base = (a + 15) & ~static_cast<uintptr_t>(15);
  if (area == nullptr || size < 31 || base + kReserved + kHdr > a + size || base < a) heap_fatal();
  h->base = reinterpret_cast<uint8_t *>(base);
  h->before = hook_before;
  h->after = hook_after;
  h->first = reinterpret_cast<blk *>(base + kReserved);
  h->rover = h->first;
  h->mode = size >= kBinnedMin ? 2 : 0;

  uint16_t slot = ck->indices[ck->next];
  if (slot >= 5) heap_fatal();
  uint32_t id = 0;
  uint16_t cookies[2] = {0, 0};
  if (koru_prng_getdata(&id, sizeof id) < sizeof id) heap_fatal();
  if (koru_prng_getdata(cookies, sizeof cookies) < sizeof cookies) heap_fatal();
  ck->ids[slot] = id;
  h->id = id;
  h->free_cookie = cookies[0];
  h->used_cookie = cookies[1];
  secure_fill(cookies, 0, sizeof cookies);
  h->slot = slot;
  ck->next += 1;

  h->size = static_cast<uint32_t>((a + size - reinterpret_cast<uintptr_t>(h->first)) & ~static_cast<uintptr_t>(15));
  blk *b = h->first;
  std::memset(b, 0, kHdr);
  b->size = h->size;
  b->flags = kFlagFree | kFlagFirst | kFlagLast;
  h->blocks = 1;
  h->regions[0] = heap_region{reinterpret_cast<uint8_t *>(b), h->size, b};
  for (auto &bin : h->bins) bin.lowest = kNoClass;
  if (h->mode == 2) bin_insert(h, b);
  seal(h, b);
  h->regions_used += 1;
  return 1;
}

uint32_t koru_heap_release(koru_heap_ctl *ctl, koru_heap_cookies *ck) {
  auto *h = reinterpret_cast<heap_ctl *>(ctl);
  if (h == nullptr || ck == nullptr) heap_fatal();
  if (ck->next > 0) ck->next -= 1;
  if (ck->next < 5) ck->indices[ck->next] = h->slot;
  // Memory still held at release is a leak in the application.
  if (h->in_use != 0) heap_fatal();
  if (h->base) std::memset(h->base, 0, kReserved);
  std::memset(h, 0, sizeof *h);
  return 1;
}

extern "C" {

void *koru_malloc(uint32_t n) { return koru_realloc(nullptr, n); }

void *koru_realloc(void *p, uint32_t n) {
  uint32_t cap = block_capacity(p);
  auto *q = static_cast<uint8_t *>(heap_realloc(p, n));
  if (q && cap < n) std::memset(q + cap, 0, n - cap);
  return q;
}

void koru_free(void *p) { heap_free(p); }

int32_t koru_query_heap_info(koru_heap_info *out) {
  heap_ctl *h = current_heap();
  h->before(h);
  koru_heap_info info{};
  uint32_t walked = 0;
  blk *b = h->first;
  for (;;) {
    if (!inside_region(h, b) || !sealed(h, b) || b->size < kHdr || ++walked > h->blocks) heap_fatal();
    info.headers += kHdr;
    if (is_free(b)) {
      uint32_t usable = b->size - kHdr;
      info.free += usable;
      if (usable > info.largest_free) info.largest_free = usable;
    } else {
      info.allocated += b->size - kHdr - b->pad;
      info.padding += b->pad;
    }
    if (b->flags & kFlagLast) break;
    b = block_after(b);
  }
  info.total = info.headers + info.allocated + info.free + info.padding;
  if (info.allocated != h->in_use || walked == 0 || info.total != h->size) heap_fatal();
  h->after(h);
  if (out) *out = info;
  return 0;
}

}  // extern "C"
