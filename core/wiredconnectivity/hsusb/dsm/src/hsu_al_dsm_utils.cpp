// DSM helpers of the USB adaptation layers. Misuse (an item with data where
// an empty one is expected, a null chain) is fatal; pool exhaustion gives
// null.
#include "hsu_al_dsm_utils.h"

#include <string.h>

#include "err.h"
#include "hsu_al_task.h"
#include "vekt.h"

namespace {

// Copies bytes between flat buffers and item chains, picks items from the small or large pool,
// shrinks chains, tracks pool shortage and lends out one scratch buffer. The chain functions keep
// no state; flow control and the scratch buffer share g, which init fills once and reset clears.
// For flow control, registration installs two callbacks on a pool: few_cb marks its row as short,
// and many_cb clears the mark and queues the resume hook.
constexpr uint32_t kSmallMax = 512;

struct pool_ctl {
  dsm_pool_id pool;
  // Free-item marks. The gap between them (30 and 40 for the large pool) keeps the state from
  // flipping with each item taken or returned.
  uint16_t few, many;
  // users counts registrations, so the pool callbacks go in with the first and out with the last.
  uint32_t users, few_events, second;
  uint8_t few_state;
};

struct state {
  bool ready;
  pool_ctl rows[3];
  vekt_mutex_t scratch_lock;
  uint8_t scratch[HSU_AL_DSM_SCRATCH_SIZE];
  bool scratch_free;
  // free_count is 1 while the scratch buffer is in, 0 while it is lent; free_min is the lowest
  // value since init.
  int32_t free_count, free_min;
  void (*resume)(uint32_t);
};

state g;

// A null pool matches no row, so the rows without a pool cannot be found.
pool_ctl *row_of(dsm_pool_id pool) {
  for (pool_ctl &r : g.rows)
    if (r.pool != nullptr && r.pool == pool) return &r;
  return nullptr;
}

void few_cb(dsm_pool_id pool, int32_t, int32_t) {
  if (pool_ctl *r = row_of(pool)) {
    r->few_state = 1;
    r->few_events++;
  }
}

// Resumes only after a shortage: with the large pool's marks, falling to 30 sets few_state, and
// climbing to 40 clears it and queues one resume.
void many_cb(dsm_pool_id pool, int32_t, int32_t) {
  pool_ctl *r = row_of(pool);
  if (r == nullptr || !r->few_state) return;
  r->few_state = 0;
  // The USB serial adaptation layer's resume: the reads that waited for items.
  if (g.resume) hsu_al_task_enqueue_cmd_with_lock(g.resume, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pool)));
}

} // namespace

extern "C" void hsu_al_dsm_utils_init(void) {
  // A second pass would wipe the user counts and set up a mutex that may be in use.
  if (g.ready) return;
  // Rows 1 and 2 keep their levels without a pool: which of the diagnostic
  // service's pools row 1 means is not said (none has 2048-byte items), and
  // the USB receive pool of row 2 is never created, as nothing starts it;
  // no user registers flow control for either. The large pool's row serves
  // the serial functions.
  g.rows[0] = {&dsm_large_item_pool, 30, 40, 0, 0, 0, 0};
  g.rows[1] = {nullptr, 1, 3, 0, 0, 0, 0};
  g.rows[2] = {nullptr, 9, 13, 0, 0, 0, 0};
  vekt_pimutex_init(&g.scratch_lock);
  g.scratch_free = true;
  g.free_count = g.free_min = 1;
  g.ready = true;
}

extern "C" uint32_t hsu_al_dsm_utils_chain_capacity(const dsm_item_type *chain) {
  uint32_t n = 0;
  for (; chain; chain = chain->next) n += chain->size;
  return n;
}

// Rounds up to whole items: 300 bytes in 128-byte items take (300 + 127) / 128 = 3. A zero length
// gives null, just as a lack of items does.
extern "C" dsm_item_type *hsu_al_dsm_utils_alloc_chain(dsm_pool_id pool, uint32_t length) {
  if (pool == nullptr || pool->item_size == 0) ERR_FATAL(0, 0, 0);
  uint32_t count = (length + pool->item_size - 1) / pool->item_size;
  dsm_item_type *head = nullptr, **tail = &head;
  for (uint32_t i = 0; i < count; i++) {
    dsm_item_type *it = dsm_new_buffer(pool, __FILE_NAME__, __LINE__);
    if (it == nullptr) {
      // Each item is linked as soon as it is taken, so freeing from head returns all of them.
      dsm_free_packet(&head, __FILE_NAME__, __LINE__);
      return nullptr;
    }
    *tail = it;
    tail = &it->next;
  }
  return head;
}

extern "C" int hsu_al_dsm_utils_buf_to_chain(const void *buffer, uint32_t length, dsm_item_type *chain) {
  if (buffer == nullptr || chain == nullptr || length == 0 || length > hsu_al_dsm_utils_chain_capacity(chain))
    return 0;
  const uint8_t *src = static_cast<const uint8_t *>(buffer);
  for (dsm_item_type *it = chain; length > 0; it = it->next) {
    // used is overwritten below, so an item that already holds data would lose it.
    if (it == nullptr || it->data == nullptr || it->used != 0) ERR_FATAL(length, 0, 0);
    uint16_t n = static_cast<uint16_t>(length < it->size ? length : it->size);
    memcpy(it->data, src, n);
    it->used = n;
    src += n;
    length -= n;
  }
  return 1;
}

extern "C" uint32_t hsu_al_dsm_utils_chain_to_buf(const dsm_item_type *chain, uint32_t length, void *buffer,
                                                  uint32_t size) {
  if (chain == nullptr || buffer == nullptr) ERR_FATAL(0, 0, 0);
  if (length == 0 || length > size) return 0;
  uint8_t *dst = static_cast<uint8_t *>(buffer);
  uint32_t copied = 0;
  for (const dsm_item_type *it = chain; it && copied < length; it = it->next) {
    // The last item may be read in part: 200 bytes from two full 128-byte items are 128 and then
    // 72.
    uint32_t n = length - copied < it->used ? length - copied : it->used;
    memcpy(dst + copied, it->data, n);
    copied += n;
  }
  if (copied < length) ERR_FATAL(copied, length, 0); // the chain held less than asked
  return copied;
}

// The length decides which pool is tried first; the pool argument is merely checked. Up to
// kSmallMax the large pool is the fall-back whatever allow_fallback says. The item may be smaller
// than length, so the caller must go by its size.
extern "C" dsm_item_type *hsu_al_dsm_utils_new_item(dsm_pool_id pool, uint32_t length, uint32_t allow_fallback,
                                                    const char *file, uint32_t line) {
  if (pool != &dsm_small_item_pool && pool != &dsm_large_item_pool) ERR_FATAL(0, 0, 0);
  if (length <= kSmallMax) {
    if (dsm_item_type *it = dsm_new_buffer(&dsm_small_item_pool, file, line)) return it;
    return dsm_new_buffer(&dsm_large_item_pool, file, line);
  }
  if (dsm_item_type *it = dsm_new_buffer(&dsm_large_item_pool, file, line)) return it;
  return allow_fallback == 1 ? dsm_new_buffer(&dsm_small_item_pool, file, line) : nullptr;
}

extern "C" void hsu_al_dsm_utils_compact_chain(dsm_item_type **chain, uint32_t threshold) {
  if (chain == nullptr) ERR_FATAL(0, 0, 0);
  // at points to the link that leads to the item, so the head and later items are unlinked alike.
  for (dsm_item_type **at = chain; *at;) {
    dsm_item_type *it = *at;
    if (it->used == 0) {
      *at = it->next;
      it->next = nullptr;
      dsm_free_buffer(it, __FILE_NAME__, __LINE__);
      continue;
    }
    // A threshold no larger than a small item guarantees that the used bytes fit into one.
    if (it->pool == &dsm_large_item_pool && it->used < threshold && threshold <= DSM_SMALL_ITEM_SIZ) {
      dsm_item_type *small = dsm_new_buffer(&dsm_small_item_pool, __FILE_NAME__, __LINE__);
      // The chain is still whole here; the remaining items just stay as they are.
      if (small == nullptr) return;
      memcpy(small->data, it->data, it->used);
      small->used = it->used;
      small->next = it->next;
      it->next = nullptr;
      dsm_free_buffer(it, __FILE_NAME__, __LINE__);
      *at = small;
      it = small;
    }
    at = &it->next;
  }
}

extern "C" void hsu_al_dsm_utils_flow_register(dsm_pool_id pool) {
  hsu_al_dsm_utils_init();
  pool_ctl *r = row_of(pool);
  if (r == nullptr) ERR_FATAL(0, 0, 0);
  if (r->users++ > 0) return;
  // The pool may be short already: with a mark of 30, 30 free items start as few and 31 do not.
  r->few_state = pool->free_count <= r->few ? 1 : 0;
  dsm_reg_mem_event_level(pool, HSU_AL_DSM_FEW_LEVEL, r->few);
  dsm_reg_mem_event_cb(pool, HSU_AL_DSM_FEW_LEVEL, DSM_MEM_OP_FEW, few_cb);
  dsm_reg_mem_event_level(pool, HSU_AL_DSM_MANY_LEVEL, r->many);
  dsm_reg_mem_event_cb(pool, HSU_AL_DSM_MANY_LEVEL, DSM_MEM_OP_MANY, many_cb);
}

extern "C" void hsu_al_dsm_utils_flow_unregister(dsm_pool_id pool) {
  pool_ctl *r = row_of(pool);
  if (r == nullptr || r->users == 0) ERR_FATAL(0, 0, 0);
  r->few_events = r->second = 0;
  if (--r->users > 0) return;
  dsm_reg_mem_event_cb(pool, HSU_AL_DSM_FEW_LEVEL, DSM_MEM_OP_FEW, nullptr);
  dsm_reg_mem_event_cb(pool, HSU_AL_DSM_MANY_LEVEL, DSM_MEM_OP_MANY, nullptr);
  // With the callbacks gone, nothing else would clear the mark.
  r->few_state = 0;
}

extern "C" int hsu_al_dsm_utils_pool_is_few(dsm_pool_id pool) {
  pool_ctl *r = row_of(pool);
  return r ? r->few_state : 0;
}

// Independent of init, which leaves the hook alone; reset drops it.
extern "C" void hsu_al_dsm_utils_resume_hook_set(void (*resume)(uint32_t)) { g.resume = resume; }

// Does not wait: null means that the buffer is lent out.
extern "C" void *hsu_al_dsm_utils_scratch_alloc(void) {
  hsu_al_dsm_utils_init();
  vekt_mutex_guard hold(&g.scratch_lock);
  if (!g.scratch_free) return nullptr;
  g.scratch_free = false;
  if (--g.free_count < g.free_min) g.free_min = g.free_count;
  return g.scratch;
}

extern "C" void hsu_al_dsm_utils_scratch_free(void *buffer) {
  if (buffer != g.scratch || g.scratch_free) ERR_FATAL(0, 0, 0);
  vekt_mutex_guard hold(&g.scratch_lock);
  g.scratch_free = true;
  g.free_count++;
}

// The mutex exists only after init. Callbacks still installed on a pool are not removed here, so
// users unregister first.
extern "C" void hsu_al_dsm_utils_reset(void) {
  if (g.ready) vekt_pimutex_destroy(&g.scratch_lock);
  g = state{};
}
