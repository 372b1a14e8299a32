// The USB memory pool carved three ways: bump pools, a guarded heap over
// size classes, and DMA blocks split from class-sized carves. Nothing is
// ever given back to a pool while the stack runs, so every free list only
// recycles; the guards and the allocation list catch overruns and leaks.
#include "jos_mem.h"

#include <string.h>

#include "err.h"
#include "hsu_log.h"

namespace {

// Carves fixed regions into heap blocks and DMA buffers and recycles both through free lists. A
// heap request goes from jos_heap_alloc to class_alloc, which reuses a freed item or has
// memp_item_alloc carve one with pool_alloc; a guard head and tail are then put around the user's
// bytes. A DMA request searches the free blocks first and carves a new one only when none fits,
// with its handles and traces living on the guarded heap. All of it shares the one state g, so
// jos_mem_init has to run before the first allocation.
constexpr uint32_t kNominal[JOS_MEM_CLASSES] = {16,   32,   64,   128,  256,  512,  1024, 1536,
                                                2048, 3072, 4096, 5120, 6144, 8192, 9216};
constexpr uint32_t kLarge = JOS_MEM_CLASSES; // the sixteenth list
// The size of struct item, which sits directly in front of the bytes handed out.
constexpr uint32_t kItemHeader = 8;
constexpr uint32_t kHeadWords = 13;
constexpr uint32_t kMinDma = 32;
constexpr uint32_t kPage = 0x1000;

// cursor and limit are byte offsets, and the same offset is added to virt and phys, so both
// addresses of a carve stay in step.
struct pool {
  uint32_t cursor, limit;
  uintptr_t virt;
  uint32_t phys;
};

// The raw item header in front of every class or large item.
struct item {
  uint32_t link_or_size; // next free item's header, or the requested size
  // Fixed when the item is carved; class_free relies on it to find the list the item belongs to.
  uint32_t capacity;
};

// Sits between the item header and the user's bytes. Its 52 bytes plus at most 12 for padding and
// tail make up the 64 guard bytes added to each request.
struct guard_head {
  uint32_t magic;
  const char *file;
  uint32_t line;
  uint32_t size;
  uint32_t accounted;
  guard_head *self;
  void *user;
  uint32_t unused; // the eighth word, left zero
  // Stays at 1 while the block is on a free list, because the list link lives in the item header
  // and leaves this head untouched. That is how a second free is recognised.
  uint32_t free_count;
  uint32_t sequence;
  guard_head *next, *prev; // the allocation list, newest first
  uint32_t magic2;
};
static_assert(sizeof(guard_head) == kHeadWords * 4);

// One node per DMA block or dummy handed out, kept on the guarded heap.
struct dma_trace {
  jdma_handle *handle;
  uint64_t stamp;
  dma_trace *next, *prev;
};

struct state {
  // The heap and the DMA blocks both carve from pool 0; pool 1 is used only by callers that pass
  // its number to pool_alloc.
  pool pools[2];
  // Nominal size plus guard bytes: 80 for the 16-byte class, 9280 for the largest.
  uint32_t limit[JOS_MEM_CLASSES];
  // One list per class, and a last one for items larger than any class.
  item *free_lists[JOS_MEM_CLASSES + 1];
  guard_head *live;
  uint32_t sequence;
  jdma_handle *dma_free;
  dma_trace *traces;
  jos_mem_stats stats;
};

state g;

uint32_t round4(uint32_t v) { return (v + 3u) & ~3u; }
uintptr_t addr(const void *p) { return reinterpret_cast<uintptr_t>(p); }
template <typename T> T *ptr(uintptr_t a) { return reinterpret_cast<T *>(a); }

// A guard or free-list violation names the caller's file and line.
[[noreturn]] void fatal_at(const char *file, uint32_t line, uint32_t p1, uint32_t p2) {
  const err_fatal_const site = {static_cast<uint16_t>(line), ERR_FATAL_FORMAT, file ? file : __FILE_NAME__};
  err_fatal_raise(&site, p1, p2, 0);
}

void dma_log(uint16_t id, uint32_t a, uint32_t b) { hsu_log_dma_event(id, a, b); }

item *item_of(void *bytes) { return ptr<item>(addr(bytes) - kItemHeader); }

uint32_t class_of_capacity(uint32_t capacity) {
  // An exact match is enough: class items are carved at exactly the limit, and large ones are
  // bigger than the last limit.
  for (uint32_t c = 0; c < JOS_MEM_CLASSES; c++)
    if (g.limit[c] == capacity) return c;
  return kLarge;
}

// The core of the guarded heap: a class item (or a large one) of at least
// needed bytes, counted in its class.
void *class_alloc(uint32_t needed, uint32_t flags) {
  uint32_t cls = kLarge;
  // Limits rise with the index, so the first hit is the smallest class that holds the request. 16
  // user bytes need 80 and take class 0; 17 need 81 and take the 96-byte class.
  for (uint32_t c = 0; c < JOS_MEM_CLASSES; c++)
    if (g.limit[c] >= needed) {
      cls = c;
      break;
    }
  void *bytes = nullptr;
  if (cls != kLarge) {
    if (item *it = g.free_lists[cls]) {
      g.free_lists[cls] = ptr<item>(it->link_or_size);
      bytes = it + 1;
    } else {
      bytes = memp_item_alloc(g.limit[cls]);
    }
  } else {
    // Large items differ in capacity, so the list is searched for the first that is big enough. at
    // points to the link that leads to the item, which lets the head and a middle item be unlinked
    // the same way.
    for (item **at = &g.free_lists[kLarge]; *at; at = reinterpret_cast<item **>(&(*at)->link_or_size))
      if ((*at)->capacity >= needed) {
        item *it = *at;
        *at = ptr<item>(it->link_or_size);
        bytes = it + 1;
        break;
      }
    if (bytes == nullptr) bytes = memp_item_alloc(needed);
  }
  if (bytes == nullptr) return nullptr;
  item *it = item_of(bytes);
  // The same word was the free-list link, so it may be overwritten only after the item has been
  // unlinked.
  it->link_or_size = needed;
  g.stats.class_in_use[cls]++;
  if (g.stats.class_in_use[cls] > g.stats.class_max[cls]) g.stats.class_max[cls] = g.stats.class_in_use[cls];
  // Counts the whole capacity, since a reused large item can be bigger than the request;
  // class_free subtracts the same figure.
  g.stats.ram_bytes += it->capacity;
  if (g.stats.ram_bytes > g.stats.ram_bytes_max) g.stats.ram_bytes_max = g.stats.ram_bytes;
  if (flags & JOS_MEM_ZERO) memset(bytes, 0, it->capacity);
  return bytes;
}

// The item goes to the head of its list and is the next one reused. Its bytes are not cleared
// until then.
void class_free(void *bytes) {
  item *it = item_of(bytes);
  uint32_t cls = class_of_capacity(it->capacity);
  g.stats.class_in_use[cls]--;
  g.stats.ram_bytes -= it->capacity;
  it->link_or_size = static_cast<uint32_t>(addr(g.free_lists[cls]));
  g.free_lists[cls] = it;
}

// Finds the tail at the next word boundary past the user's bytes. For size 16 it starts at 20 and
// ends at 28; with the 52-byte head that is 80, exactly the class limit. For size 15 it starts at
// 16.
uint32_t *tail_of(guard_head *h) {
  return ptr<uint32_t>(addr(h->user) + ((h->size / 4) + 1) * 4);
}

// ---- DMA ------------------------------------------------------------------

uint16_t natural_align(uint32_t phys) {
  // Isolates the lowest set bit: an address ending in 0x1040 gives 0x40. Address 0 and anything
  // above 0x2000 report 0x2000.
  uint32_t bit = phys & (0u - phys);
  return static_cast<uint16_t>(bit == 0 || bit > 0x2000 ? 0x2000 : bit);
}

// Writes the marker over the first word of the block, so its contents are lost once it is free.
// find_existing checks that word to notice a write to a free block.
void free_push(jdma_handle *h) {
  h->prev = nullptr;
  h->next = g.dma_free;
  if (g.dma_free) g.dma_free->prev = h;
  g.dma_free = h;
  *static_cast<uint32_t *>(h->virt) = JDMA_FREE_MARKER;
  g.stats.freelist_len++;
  if (g.stats.freelist_len > g.stats.freelist_max) g.stats.freelist_max = g.stats.freelist_len;
}

// Takes a block out from any position. Both links are cleared so that the handle carries no stale
// neighbours while in use.
void free_unlink(jdma_handle *h) {
  if (h->prev) h->prev->next = h->next;
  else g.dma_free = h->next;
  if (h->next) h->next->prev = h->prev;
  h->next = h->prev = nullptr;
  g.stats.freelist_len--;
}

int dma_block_add(uint32_t size, uint32_t kind, uintptr_t virt, uint32_t phys, void *owner) {
  if (virt & 3u) ERR_FATAL(virt, size, 0);
  // The handle comes from the guarded heap, not from the block itself, so a DMA overrun does not
  // hit it directly.
  auto *h = static_cast<jdma_handle *>(JOS_MALLOC(sizeof(jdma_handle)));
  if (h == nullptr) return JOS_ENOMEM;
  h->phys = phys;
  h->virt = ptr<void>(virt);
  h->size = size;
  h->align = natural_align(phys);
  h->flags = static_cast<uint8_t>((kind ? JDMA_H_KIND : 0) | ((phys >> 12) == ((phys + size) >> 12) ? JDMA_H_IN_PAGE : 0) |
                                  (owner ? JDMA_H_OWNS : 0));
  h->owner = owner;
  free_push(h);
  g.stats.freelist_added++;
  dma_log(437, size, g.pools[0].cursor);
  dma_log(438, g.stats.freelist_added, g.stats.freelist_len);
  return 0;
}

// A leftover piece becomes a free block when, from its 4-aligned start,
// at least the smallest DMA size is left.
void add_piece(uintptr_t virt, uint32_t phys, uint32_t size, uint32_t kind) {
  // Bytes needed to bring the physical address to a multiple of 4. From an address ending in 2,
  // two bytes are skipped and a 40-byte piece becomes a 38-byte block.
  uint32_t skip = (4u - (phys & 3u)) & 3u;
  if (size < skip || size - skip < kMinDma) return;
  dma_block_add(size - skip, kind, virt + skip, phys + skip, nullptr);
}

bool fits(const jdma_handle *h, uint32_t size, uint32_t align, uint32_t flags) {
  if (((h->flags & JDMA_H_KIND) != 0) != ((flags & JDMA_KIND) != 0)) return false;
  if ((flags & JDMA_IN_PAGE) && !(h->flags & JDMA_H_IN_PAGE)) return false;
  if (h->align < align || h->size < size) return false;
  // Keeps a small request from taking a much larger block: for 100 bytes aligned to 4, blocks of
  // 216 bytes and more are passed over. Blocks no larger than the smallest class limit are exempt,
  // and JDMA_ACCEPT_LARGER lifts the rule.
  return h->size <= g.limit[0] || (flags & JDMA_ACCEPT_LARGER) || h->size < 2 * (size + 2 * align);
}

jdma_handle *find_existing(uint32_t size, uint32_t align, uint32_t flags) {
  for (jdma_handle *h = g.dma_free; h; h = h->next) {
    // The links cannot be relied on past a damaged block, so the search ends here and the caller
    // goes on as if nothing had fitted.
    if (*static_cast<uint32_t *>(h->virt) != JDMA_FREE_MARKER) {
      HSU_ULOG_FN(HSU_LOG_DBG_E, "%s, DJOS_MEM, DMA_block 0x%08X or freelist_corrupted", h->phys);
      return nullptr;
    }
    if (fits(h, size, align, flags)) {
      free_unlink(h);
      return h;
    }
  }
  return nullptr;
}

jdma_handle *find_with_retry(uint32_t size, uint32_t align, uint32_t flags) {
  jdma_handle *h = find_existing(size, align, flags);
  // Only a request with JDMA_KIND is retried, this time among blocks without it; one without the
  // flag never gets a block that has it.
  if (h == nullptr && (flags & JDMA_KIND)) {
    HSU_ULOG_FN(HSU_LOG_DBG_E, "%s, DJOS_MEM, retry_without_kind, size %u", size);
    h = find_existing(size, align, flags & ~JDMA_KIND);
  }
  return h;
}

// Rounds a carve up to a class limit so that blocks come in few sizes and are easier to reuse.
// Above 9280 it only rounds to 4.
uint32_t class_round(uint32_t need) {
  for (uint32_t c = 0; c < JOS_MEM_CLASSES; c++)
    if (g.limit[c] >= need) return g.limit[c];
  return round4(need);
}

int dma_block_alloc(uint32_t size, uint32_t align, uint32_t flags) {
  if (size == 0) ERR_FATAL(size, align, flags);
  if ((flags & JDMA_IN_PAGE) && size > kPage) {
    HSU_ULOG_FN(HSU_LOG_DBG_E, "%s, DJOS_MEM, requested_buffer_not_to_fall_on_page_boundry, buffer_larger_than_a_page");
    return JOS_EINVAL;
  }
  // align - 1 spare bytes cover the worst shift to an aligned start. For 100 bytes aligned to 32
  // that is 131, which rounds up to 192.
  uint32_t need = (size > kMinDma ? size : kMinDma) + align - 1;
  // Doubling leaves room to skip to the next page and still fit the whole buffer there.
  if (flags & JDMA_IN_PAGE) need *= 2;
  need = class_round(need);
  void *v = nullptr;
  uint32_t phys = 0;
  int rc = pool_alloc(need, &v, &phys, 0);
  if (rc != 0) return rc;
  uintptr_t virt = addr(v);
  uint32_t off = 0;
  // Moves the start to the next page when the buffer might cross into it. Take 512 bytes aligned
  // to 4 at page offset 0xF00: need is 1030, rounded to 1088, and 512 + 4 + 3840 - 1 passes 4096,
  // so off becomes 256. The 256 bytes in front and the 320 behind become free pieces.
  if ((flags & JDMA_IN_PAGE) && size + align + (phys & 0xfffu) - 1 > kPage) off = kPage - (phys & 0xfffu);
  off += (align - ((phys + off) % align)) % align;
  uint32_t kind = (flags & JDMA_KIND) ? 1 : 0;
  // The new block is pushed last, so it is the head of the free list.
  add_piece(virt, phys, off, 0);
  if (flags & JDMA_IN_PAGE) {
    add_piece(virt + off + size, phys + off + size, need - off - size, 0);
    return dma_block_add(size, kind, virt + off, phys + off, nullptr);
  }
  // Without the page rule nothing is split off behind, so the block keeps all its spare bytes and
  // can serve a slightly larger request later.
  return dma_block_add(need - off, kind, virt + off, phys + off, nullptr);
}

void trace_add(jdma_handle *h) {
  auto *t = static_cast<dma_trace *>(JOS_MALLOC(sizeof(dma_trace)));
  if (t == nullptr) return; // the trace is bookkeeping only
  t->handle = h;
  t->stamp = hsu_log_timestamp();
  t->prev = nullptr;
  t->next = g.traces;
  if (g.traces) g.traces->prev = t;
  g.traces = t;
}

// Quietly does nothing when no node matches, which happens if trace_add could not get memory. The
// search returns right after the free because t is no longer valid.
void trace_drop(jdma_handle *h) {
  for (dma_trace *t = g.traces; t; t = t->next)
    if (t->handle == h) {
      if (t->prev) t->prev->next = t->next;
      else g.traces = t->next;
      if (t->next) t->next->prev = t->prev;
      JOS_FREE(t);
      return;
    }
}

// Negative arguments count a block out: adding them to the unsigned totals wraps to a plain
// subtraction.
void count_dma(int32_t bytes, int32_t blocks) {
  g.stats.dma_bytes += bytes;
  g.stats.dma_blocks += blocks;
  if (g.stats.dma_bytes > g.stats.dma_bytes_max) g.stats.dma_bytes_max = g.stats.dma_bytes;
  if (g.stats.dma_blocks > g.stats.dma_blocks_max) g.stats.dma_blocks_max = g.stats.dma_blocks;
}

} // namespace

extern "C" int jos_mem_init(const jos_mem_config *config) {
  // Drops all lists and counters at once, so blocks handed out earlier must not be freed
  // afterwards.
  g = state{};
  for (uint32_t c = 0; c < JOS_MEM_CLASSES; c++) g.limit[c] = kNominal[c] + JOS_MEM_GUARD_BYTES;
  // With no configuration both pools keep a limit of 0, and each later carve fails with
  // JOS_ENOMEM.
  if (config == nullptr) return 0;
  const uintptr_t virts[2] = {addr(config->ram_virt), addr(config->dma_virt)};
  const uint32_t phys[2] = {config->ram_phys, config->dma_phys};
  const uint32_t sizes[2] = {config->ram_size, config->dma_size};
  for (int i = 0; i < 2; i++) {
    g.pools[i].virt = virts[i];
    g.pools[i].phys = phys[i];
    g.pools[i].limit = sizes[i];
    // Skips up to three bytes so that the first carve starts on a 4-byte virtual address; rounding
    // each size to 4 keeps the later ones there.
    g.pools[i].cursor = static_cast<uint32_t>((4u - (virts[i] & 3u)) & 3u);
  }
  return 0;
}

extern "C" int pool_alloc(uint32_t size, void **virt, uint32_t *phys, uint32_t which) {
  if (which > 1 || virt == nullptr || phys == nullptr) ERR_FATAL(which, 0, 0);
  pool &p = g.pools[which];
  size = round4(size);
  // A pool is never filled to its last byte.
  if (p.cursor >= p.limit || size >= p.limit - p.cursor) {
    HSU_ULOG_FN(HSU_LOG_DBG_E, "%s, DJOS_MEM, not_enough_memory_on_pool, need %ld, have %ld", size,
                p.limit > p.cursor ? p.limit - p.cursor : 0);
    return JOS_ENOMEM;
  }
  *virt = ptr<void>(p.virt + p.cursor);
  *phys = p.phys + p.cursor;
  p.cursor += size;
  return 0;
}

// Carves a new item and returns the address behind its header. A class 0 item of 80 bytes takes 88
// from the pool. Nothing here returns it; class_free only puts it on a list.
extern "C" void *memp_item_alloc(uint32_t size) {
  void *v = nullptr;
  uint32_t phys = 0;
  if (pool_alloc(size + kItemHeader, &v, &phys, 0) != 0) {
    HSU_ULOG_FN(HSU_LOG_DBG_E, "%s, DJOS_MEM, not_enough_memory_on_pool");
    return nullptr;
  }
  auto *it = static_cast<item *>(v);
  it->link_or_size = 0;
  it->capacity = size;
  g.stats.pool_total += size + kItemHeader;
  return it + 1;
}

extern "C" void *jos_heap_alloc(uint32_t size, uint32_t flags, const char *file, uint32_t line) {
  (void)flags; // the heap always hands out zeroed blocks
  if (size > 0xFFFFFFFFu - JOS_MEM_GUARD_BYTES - 8) return nullptr;
  // The guard bytes are added here, so class_alloc and the class limits work with guarded sizes.
  // Zeroing the whole capacity also clears what a previous owner left.
  void *bytes = class_alloc(size + JOS_MEM_GUARD_BYTES, JOS_MEM_ZERO);
  if (bytes == nullptr) return nullptr;
  item *it = item_of(bytes);
  auto *h = static_cast<guard_head *>(bytes);
  uint32_t cls = class_of_capacity(it->capacity);
  *h = guard_head{JOS_HEAP_HEAD_MAGIC,
                  file,
                  line,
                  size,
                  round4(cls == kLarge ? size + 72 : g.limit[cls] + 8),
                  h,
                  h + 1,
                  0,
                  0,
                  ++g.sequence,
                  g.live,
                  nullptr,
                  JOS_HEAP_HEAD_MAGIC2};
  // h->next was already set to the old head above, so only the back link is missing before h
  // becomes the head.
  if (g.live) g.live->prev = h;
  g.live = h;
  g.stats.live_blocks++;
  uint32_t *tail = tail_of(h);
  tail[0] = JOS_HEAP_TAIL_MAGIC;
  tail[1] = JOS_HEAP_TAIL_MAGIC2;
  return h->user;
}

extern "C" void jos_heap_free(void *pointer, const char *file, uint32_t line) {
  if (pointer == nullptr) fatal_at(file, line, 0, 0);
  auto *h = ptr<guard_head>(addr(pointer) - sizeof(guard_head));
  // The head is checked first because the size stored in it is what locates the tail.
  if (h->magic != JOS_HEAP_HEAD_MAGIC || h->magic2 != JOS_HEAP_HEAD_MAGIC2 || h->user != pointer)
    fatal_at(file, line, addr(pointer), h->magic);
  uint32_t *tail = tail_of(h);
  if (tail[0] != JOS_HEAP_TAIL_MAGIC || tail[1] != JOS_HEAP_TAIL_MAGIC2) fatal_at(file, line, addr(pointer), tail[0]);
  if (h->free_count != 0) fatal_at(file, line, addr(pointer), h->free_count); // a double free
  h->free_count++;
  if (h->prev) h->prev->next = h->next;
  else g.live = h->next;
  if (h->next) h->next->prev = h->prev;
  h->next = h->prev = nullptr;
  g.stats.live_blocks--;
  // Comes last: from here on the item can be handed out again, so it has to be off the live list
  // already.
  class_free(h);
}

extern "C" int jdma_alloc(uint32_t size, uint32_t align, void **virt, uint32_t *phys, uint32_t flags,
                          jdma_handle **handle) {
  if (virt == nullptr || phys == nullptr || handle == nullptr) return JOS_EINVAL;
  // A zero size yields a dummy: a handle without memory that jdma_dummy_set can later point at a
  // buffer of the caller's. It counts as a block of 0 bytes.
  if (size == 0) {
    auto *d = static_cast<jdma_handle *>(JOS_MALLOC(sizeof(jdma_handle)));
    if (d == nullptr) return JOS_ENOMEM;
    d->flags = JDMA_H_DUMMY;
    *virt = nullptr;
    *phys = 0;
    *handle = d;
    count_dma(0, 1);
    trace_add(d);
    return 0;
  }
  if (size < kMinDma) size = kMinDma;
  if (align < 4) align = 4;
  if (align > 0x2000 || (align & (align - 1))) return JOS_EINVAL; // an alignment no block can report
  jdma_handle *h = find_with_retry(size, align, flags);
  int rc = 0;
  if (h == nullptr) {
    rc = dma_block_alloc(size, align, flags);
    if (rc == 0) {
      // dma_block_alloc pushes the wanted block after any leftover pieces, so it is the one at the
      // head.
      h = g.dma_free;
      free_unlink(h);
    } else {
      // Nothing goes back to the pool: once it is used up, a size the free
      // list never held would find no block for as long as the stack runs
      // (every frame of that size to the host dropped, and each of its
      // retransmissions). Any larger free block serves it then.
      h = find_with_retry(size, align, flags | JDMA_ACCEPT_LARGER);
    }
  }
  if (h == nullptr) {
    HSU_ULOG_FN(HSU_LOG_DBG_E, "%s, DJOS_MEM, cannot_find_suitable_buffer_in_freelist");
    return rc != 0 ? rc : JOS_ENOMEM;
  }
  if (*static_cast<uint32_t *>(h->virt) != JDMA_FREE_MARKER) {
    HSU_ULOG_FN(HSU_LOG_DBG_E, "%s, DJOS_MEM, new_item_on_freelist_is_corrupted");
    return JOS_ECORRUPT;
  }
  // A block that misses the request goes back on the free list rather than
  // being lost with the error.
  if (h->phys % align != 0) {
    HSU_ULOG_FN(HSU_LOG_DBG_E, "%s, DJOS_MEM, allocated_buffer_not_fit_requirement");
    free_push(h);
    return JOS_EINVAL;
  }
  if ((flags & JDMA_IN_PAGE) && (h->phys >> 12) != ((h->phys + size - 1) >> 12)) {
    HSU_ULOG_FN(HSU_LOG_DBG_E, "%s, DJOS_MEM, allocated_buffer_not_fit_requirement, buff 0x%08X, size &u", h->phys,
                size);
    free_push(h);
    return JOS_EINVAL;
  }
  // Clears the whole block, which may be larger than the request. Without the flag the caller
  // finds old contents, starting with the free marker.
  if (flags & JDMA_ZERO) memset(h->virt, 0, h->size);
  // The block's real size is counted, the same value jdma_free takes off again.
  count_dma(static_cast<int32_t>(h->size), 1);
  *virt = h->virt;
  *phys = h->phys;
  *handle = h;
  trace_add(h);
  dma_log(440, h->phys, h->size);
  return 0;
}

extern "C" void jdma_free(jdma_handle *handle) {
  if (handle == nullptr) ERR_FATAL(0, 0, 0);
  // The node is found by the handle's address, so it goes first, while the handle still exists.
  trace_drop(handle);
  // Only the handle is released for a dummy; the memory it was pointed at stays with whoever
  // supplied it. A size still set is logged, so callers are expected to reset it to 0 first.
  if (handle->flags & JDMA_H_DUMMY) {
    if (handle->size != 0) HSU_ULOG_FN(HSU_LOG_DBG_E, "%s, DJOS_MEM, dummy_not_reset_before_freed");
    count_dma(0, -1);
    JOS_FREE(handle);
    return;
  }
  count_dma(-static_cast<int32_t>(handle->size), -1);
  free_push(handle);
  dma_log(441, handle->phys, handle->size);
}

// Frees the handles of the blocks on the free list and all trace nodes. The carved memory does not
// return to the pool, and blocks still in use keep their handles.
extern "C" void jdma_free_all(void) {
  while (jdma_handle *h = g.dma_free) {
    free_unlink(h);
    JOS_FREE(h);
  }
  while (dma_trace *t = g.traces) {
    g.traces = t->next;
    JOS_FREE(t);
  }
}

extern "C" void jdma_dummy_set(uint32_t size, void *virt, uint32_t phys, jdma_handle *handle) {
  if (handle == nullptr) {
    HSU_ULOG_FN(HSU_LOG_DBG_E, "%s, DJOS_MEM, setting_dummy_for_invalid_buffer");
    return;
  }
  if (!(handle->flags & JDMA_H_DUMMY)) {
    HSU_ULOG_FN(HSU_LOG_DBG_E, "%s, DJOS_MEM, trying_to_set_non_dummy_block_with_value");
    return;
  }
  // Nothing is copied or counted: the handle merely describes the caller's buffer, which has to
  // outlive its use here.
  handle->phys = phys;
  handle->virt = virt;
  handle->size = size;
}

extern "C" uint32_t jdma_phys(const jdma_handle *handle, uint32_t offset) { return handle->phys + offset; }
extern "C" void *jdma_virt(const jdma_handle *handle, uint32_t offset) {
  return ptr<void>(addr(handle->virt) + offset);
}

extern "C" void dump_mem_status(void) {
  hsu_ulog(HSU_LOG_DBG_E, "Memory utilization:\n", 0);
  hsu_ulog(HSU_LOG_DBG_E, "RAM buffer usage: %ld\n", 1, g.stats.ram_bytes);
  hsu_ulog(HSU_LOG_DBG_E, "Actual Max use:\n", 0);
  // The two peaks may come from different moments, so their sum is an upper bound, not a peak that
  // was necessarily reached.
  hsu_ulog(HSU_LOG_DBG_E, "RAM: %ld DMA: %ld Total: %ld\n", 3, g.stats.ram_bytes_max, g.stats.dma_bytes_max,
           g.stats.ram_bytes_max + g.stats.dma_bytes_max);
  hsu_ulog(HSU_LOG_DBG_E, "Dumping RAM allocation statistics:\n", 0);
  // Covers the sized classes only; large items show up in the RAM totals but get no line of their
  // own.
  for (uint32_t c = 0; c < JOS_MEM_CLASSES; c++)
    hsu_ulog(HSU_LOG_DBG_E, "  %d: Size %4d in use %3d max used %3d\n", 4, c, kNominal[c], g.stats.class_in_use[c],
             g.stats.class_max[c]);
  hsu_ulog(HSU_LOG_DBG_E, "Total dma entries %d, max on free list: %d \n", 2, g.stats.freelist_added,
           g.stats.freelist_max);
}

extern "C" void jos_mem_leak_report(void) {
  hsu_ulog(HSU_LOG_DBG_E, "DJOS, MEM: starting_memory_log_dump", 0);
  uint32_t bad = 0, bytes = 0;
  // Walks from the newest block to the oldest and lists whatever is allocated at this moment, so
  // blocks in regular use appear as well.
  for (guard_head *h = g.live; h; h = h->next) {
    bad++;
    bytes += h->size;
    hsu_ulog(HSU_LOG_DBG_E, "DJOS, MEM: ID %u, line %u, size %u, user_ptr 0x%X", 4, h->sequence, h->line, h->size,
             static_cast<uint32_t>(addr(h->user)));
    const char *f = h->file ? h->file : "";
    // Cuts a path at its last backslash, so that the five characters logged come from the file
    // name itself.
    if (const char *slash = strrchr(f, '\\')) f = slash + 1;
    char c[5] = {0, 0, 0, 0, 0};
    // The characters are passed as separate words because ULog stores a %s argument as a pointer.
    // A short name leaves the rest at 0.
    for (int i = 0; i < 5 && f[i]; i++) c[i] = f[i];
    hsu_ulog(HSU_LOG_DBG_E, "%c%c%c%c%c", 5, c[0], c[1], c[2], c[3], c[4]);
  }
  hsu_ulog(HSU_LOG_DBG_E, "DJOS, MEM: total_bad_entries %u, using memory_size %u (byte)", 2, bad, bytes);
  hsu_ulog(HSU_LOG_DBG_E, "DJOS, MEM: un_freed_DMA_entries %u, using dma_size %u (byte)", 2, g.stats.dma_blocks,
           g.stats.dma_bytes);
}

// Copies the counters out, so later allocations do not change the caller's figures; a null out is
// ignored.
extern "C" void jos_mem_get_stats(jos_mem_stats *out) {
  if (out) *out = g.stats;
}

extern "C" uint32_t jos_mem_class_size(uint32_t cls) { return cls < JOS_MEM_CLASSES ? kNominal[cls] : 0; }
