// Pool set-up and removal over a caller's memory block, the list of every
// pool in service, and the statistics owners read to size their pools.
#include <stddef.h>
#include <string.h>

#include "dsm_pool.h"
#include "dsmi.h"
#include "err.h"
#include "f3_msg.h"
#include "memheap.h"
#include "tx_port.h"
#include "vekt_intlock.h"

// Carves a caller's memory block into equal items, with a stack of pointers to the free ones
// behind them, and keeps the pools set up this way on one linked list. dsm_init_pool works out the
// layout, builds the items, links the pool and gives it a mutex; dsm_remove_pool takes this back
// once the items are home. The pool's cookie marks it as in service: set-up leaves such a pool as
// it is, and the other entry points end fatally on one without it. Masked interrupts guard the
// list, the pool's mutex guards the counts.
static_assert(sizeof(void *) == 4, "DSM layouts are those of the ILP32 image");
static_assert(sizeof(dsm_item_type) == DSM_ITEM_HEADER_BYTES, "item header is 52 bytes");
static_assert(offsetof(dsm_item_type, link) == 0 && offsetof(dsm_item_type, reserved) == 4 &&
                  offsetof(dsm_item_type, next) == 8 && offsetof(dsm_item_type, dup) == 12 &&
                  offsetof(dsm_item_type, data) == 16 && offsetof(dsm_item_type, app_word) == 20 &&
                  offsetof(dsm_item_type, aux_word) == 24 && offsetof(dsm_item_type, pool) == 28 &&
                  offsetof(dsm_item_type, size) == 32 && offsetof(dsm_item_type, used) == 34 &&
                  offsetof(dsm_item_type, references) == 36 && offsetof(dsm_item_type, kind) == 37 &&
                  offsetof(dsm_item_type, priority) == 38 && offsetof(dsm_item_type, file) == 40 &&
                  offsetof(dsm_item_type, line) == 44 && offsetof(dsm_item_type, cookie) == 48,
              "item header layout");
static_assert(sizeof(dsm_mem_level_slot_type) == 12 && offsetof(dsm_mem_level_slot_type, threshold) == 2 &&
                  offsetof(dsm_mem_level_slot_type, many_cb) == 4 && offsetof(dsm_mem_level_slot_type, few_cb) == 8,
              "memory-level slot layout");
static_assert(offsetof(dsm_pool_type, items) == 4 && offsetof(dsm_pool_type, free_stack) == 8 &&
                  offsetof(dsm_pool_type, free_count) == 12 && offsetof(dsm_pool_type, item_count) == 14 &&
                  offsetof(dsm_pool_type, item_size) == 16 && offsetof(dsm_pool_type, pad) == 18 &&
                  offsetof(dsm_pool_type, min_free) == 20 && offsetof(dsm_pool_type, min_free_since_stats) == 22 &&
                  offsetof(dsm_pool_type, max_free_since_stats) == 24 && offsetof(dsm_pool_type, level) == 26 &&
                  offsetof(dsm_pool_type, levels) == 28 && offsetof(dsm_pool_type, free_cb) == 328 &&
                  offsetof(dsm_pool_type, free_cb_data) == 332 && offsetof(dsm_pool_type, next_pool) == 336 &&
                  offsetof(dsm_pool_type, init_word) == 340 && offsetof(dsm_pool_type, init_file) == 344 &&
                  offsetof(dsm_pool_type, init_line) == 348 && offsetof(dsm_pool_type, lock) == 352 &&
                  sizeof(dsm_pool_type) == 356,
              "pool record layout");
static_assert(sizeof(vekt_mutex_t) == 64, "a pool's lock is a 64-byte block");

namespace {

constexpr uint32_t kItemOverhead = DSM_ITEM_HEADER_BYTES + DSM_ITEM_TRAILER_BYTES;
constexpr uint32_t kFreeSlotBytes = sizeof(dsm_item_type *);

dsm_pool_type *g_pools;
ULONG g_pools_run; // the kernel run whose pools g_pools lists

// Bytes from one item's header to the next: 128-byte items with a pad of 8 are 128 + 8 + 56 = 192
// apart. dsm_init_pool places the items by the same sum, and the two must agree.
uint32_t stride_of(const dsm_pool_type *pool) { return pool->item_size + pool->pad + kItemOverhead; }

// Finds the end of the data through item->pool->item_size, so both must be set before the call.
void write_trailer(dsm_item_type *item) {
  uint32_t trailer = DSM_ITEM_TRAILER;
  memcpy(dsmi::data_end(item), &trailer, sizeof trailer);
}

void list_push(dsm_pool_type *pool) {
  uint32_t posture = vekt_int_lock();
  pool->next_pool = g_pools;
  g_pools = pool;
  vekt_int_unlock(posture);
}

// The walk keeps the address of the pointer leading to each record, so the head and a later pool
// are unlinked by the same store. False means the pool was not listed.
bool list_unlink(dsm_pool_type *pool) {
  uint32_t posture = vekt_int_lock();
  bool found = false;
  for (dsm_pool_type **p = &g_pools; *p != nullptr; p = &(*p)->next_pool) {
    if (*p == pool) {
      *p = pool->next_pool;
      found = true;
      break;
    }
  }
  vekt_int_unlock(posture);
  return found;
}

// The pools listed hold locks from the heap of the kernel run that set them
// up: a new run (a test booting a fresh board) starts with no pool in
// service, as a power-on does.
void forget_other_runs() {
  if (g_pools_run == tx_port_run_count()) return;
  uint32_t posture = vekt_int_lock();
  for (dsm_pool_type *pool = g_pools; pool != nullptr;) {
    dsm_pool_type *next = pool->next_pool;
    // Clearing the cookie is what lets dsm_init_pool build the pool again. The next pointer had to
    // be read first, as it is wiped here too.
    memset(pool, 0, sizeof *pool);
    pool = next;
  }
  g_pools = nullptr;
  g_pools_run = tx_port_run_count();
  vekt_int_unlock(posture);
}

}  // namespace

extern "C" uint16_t dsm_init_pool(dsm_pool_id pool, void *mem, uint32_t mem_size, uint16_t item_size, uint16_t meta,
                                  uint32_t init_word, const char *file, uint32_t line) {
  if (reinterpret_cast<uintptr_t>(pool) < 257) ERR_FATAL(pool, 0, 0);
  // Only a pool of duplicates has room in its pad for per-item data of its owner.
  if (meta != 0 && item_size != 0) ERR_FATAL(pool, item_size, meta);
  // Has to come before the cookie test: a pool left by an earlier run still carries its cookie and
  // would pass for one in service.
  forget_other_runs();
  // The record is read here before it is written, so its storage must start out without the
  // cookie, for instance zeroed. For a pool in service the new block and sizes are ignored.
  if (pool->cookie == DSM_POOL_COOKIE) {
    F3_MSG_2(F3_SSID_DFLT, F3_LVL_MED, "dsm: pool %x set up again, %d items kept", (uintptr_t)pool,
             pool->item_count);
    return pool->item_count;
  }
  if (mem == nullptr) ERR_FATAL(pool, 0, mem_size);

  memset(pool, 0, sizeof *pool);
  // Rounds up to 32: 100 becomes 128 and 0 stays 0. Without the cap 0xFFFF would round to 0x10000,
  // which is 0 in the 16-bit item_size.
  uint32_t size = item_size >= DSM_ITEM_MAX_SIZE ? DSM_ITEM_MAX_SIZE : (item_size + 31u) & ~31u;
  // Header, trailer and pad together fill whole 32-byte units, so that every
  // data area after the first 64-aligned one stays 32-aligned.
  uint32_t pad = meta + ((0u - 24u - meta) & 31u);
  // A meta of 10 gets 30 bytes more, as 56 + 40 is 96. Near the top the rounding can pass 16 bits:
  // 65535 gives 65544 and ends here.
  if (pad > 0xFFFFu) ERR_FATAL(pool, meta, pad);
  uintptr_t base = reinterpret_cast<uintptr_t>(mem);
  uintptr_t first = ((base + 63u) & ~static_cast<uintptr_t>(63u)) + 4u + pad;
  uint32_t offset = static_cast<uint32_t>(first - base);
  uint32_t stride = size + pad + kItemOverhead;
  // Each item is charged for its free-stack slot too. An aligned block of 25119 bytes with
  // 128-byte items gives (25119 - 12) / 196, so 128. A block that ends before the first item gives
  // 0 instead of wrapping.
  uint32_t count = mem_size > offset ? (mem_size - offset) / (stride + kFreeSlotBytes) : 0;
  if (count > 0xFFFFu) count = 0xFFFFu;

  pool->item_size = static_cast<uint16_t>(size);
  pool->pad = static_cast<uint16_t>(pad);
  pool->item_count = static_cast<uint16_t>(count);
  pool->items = reinterpret_cast<dsm_item_type *>(first);
  // The pad lies in front of each header, so the last trailer needs none behind it and the stack
  // starts right there.
  pool->free_stack = reinterpret_cast<dsm_item_type **>(first + count * stride - pad);
  pool->min_free = pool->item_count;
  pool->cookie = DSM_POOL_COOKIE;
  pool->init_word = init_word;
  pool->init_file = file;
  pool->init_line = line;
  pool->level = DSM_MEM_LEVEL_NONE;
  // After the memset a slot would read as level 0, which is a level in use, so an unused slot
  // needs its own mark.
  for (auto &slot : pool->levels) {
    slot.level = DSM_MEM_LEVEL_EMPTY;
    slot.threshold = 0;
    slot.many_cb = nullptr;
    slot.few_cb = nullptr;
  }

  // Pushed in address order, so the highest item is handed out first.
  for (uint32_t i = 0; i < count; i++) {
    auto *item = reinterpret_cast<dsm_item_type *>(first + i * stride);
    item->pool = pool;
    dsmi::reset_item(item);
    item->references = 0;
    memset(dsmi::data_start(item), DSM_FILL_BYTE, size);
    item->file = nullptr;
    item->line = 0;
    item->cookie = DSM_ITEM_COOKIE;
    item->reserved = 0;
    write_trailer(item);
    pool->free_stack[pool->free_count++] = item;
  }
  pool->min_free_since_stats = pool->item_count;
  pool->max_free_since_stats = pool->item_count;

  list_push(pool);
  pool->lock = static_cast<vekt_mutex_t *>(sys_malloc(sizeof(vekt_mutex_t)));
  if (pool->lock == nullptr) ERR_FATAL(pool, sizeof(vekt_mutex_t), 0);
  memset(pool->lock, 0, sizeof(vekt_mutex_t));
  if (vekt_pimutex_init(pool->lock) != VEKT_OK) ERR_FATAL(pool, pool->lock, 0);
  return pool->item_count;
}

extern "C" void dsm_remove_pool(dsm_pool_id pool) {
  dsmi_verify_pool_id(pool);
  {
    // The inner scope ends the hold before the mutex is destroyed; otherwise the guard's
    // destructor would unlock freed memory.
    dsmi::pool_lock guard(pool);
    if (pool->free_count != pool->item_count) ERR_FATAL(pool, pool->item_count - pool->free_count, pool->item_count);
  }
  if (!list_unlink(pool)) ERR_FATAL(pool, 0, 0);
  vekt_pimutex_destroy(pool->lock);
  sys_free(pool->lock);
  // Comes last because the lock pointer is read from the record above. With the cookie gone, the
  // record can be set up again.
  memset(pool, 0, sizeof *pool);
}

// A reading also restarts both marks from the current free count, in the same hold of the lock, so
// that no take or free falls between copy and reset. min_free is not touched and goes on counting
// from set-up.
extern "C" void dsm_pool_stats(dsm_pool_id pool, dsm_pool_stats_type *stats) {
  dsmi_verify_pool_id(pool);
  if (stats == nullptr) ERR_FATAL(pool, 0, 0);
  dsmi::pool_lock guard(pool);
  stats->pool = pool;
  stats->item_count = pool->item_count;
  stats->free_count = pool->free_count;
  stats->min_free_since_stats = pool->min_free_since_stats;
  stats->max_free_since_stats = pool->max_free_since_stats;
  pool->min_free_since_stats = pool->free_count;
  pool->max_free_since_stats = pool->free_count;
}

// Steps through the items by address, not along the free stack, so items out with an owner are
// checked as well.
extern "C" void dsm_verify_all_pools(void) {
  // Pools join and leave the list only at set-up and removal; masking keeps
  // the walk off a record that is being unlinked.
  uint32_t posture = vekt_int_lock();
  for (dsm_pool_type *pool = g_pools; pool != nullptr; pool = pool->next_pool) {
    dsmi_verify_pool_id(pool);
    auto *item = reinterpret_cast<uint8_t *>(pool->items);
    uint32_t stride = stride_of(pool);
    for (uint32_t i = 0; i < pool->item_count; i++, item += stride)
      dsmi_verify_item(reinterpret_cast<dsm_item_type *>(item));
  }
  vekt_int_unlock(posture);
}
