// Per-application handle tables of the timer family, the copies in and out
// of an application's memory, and the notification queues.
#include "zubo_timer_app.h"

#include <string.h>

#include "err.h"
#include "memheap.h"
#include "timer.h"
#include "vekt_intlock.h"
#include "vekt_mem.h"

namespace zubo_timer_app {

namespace {

// Handle: kind in bits 31..28, generation in 27..16, index + 1 in 15..0.
// Cookie: table in bits 31..28, generation in 27..16, index in 15..0.
constexpr uint32_t kGenerationMask = 0xFFF;

app_table g_tables[kApps];
vekt_mutex_t g_lock;
bool g_lock_ready;
uint32_t g_drops;

const void *caller_module() {
  TX_THREAD *self = tx_thread_identify();
  return self ? self->tx_thread_module_instance_ptr : nullptr;
}

uint32_t index_of(const app_table *t, const entry *e) { return (uint32_t)(e - t->entries); }

bool in_app_data(uint32_t start, uint32_t size) {
  uint64_t end = (uint64_t)start + size;
  return start && size && end <= 0x100000000ull && vekt_module_ptr_in_range(start) &&
         vekt_module_ptr_in_range((uint32_t)(end - 1));
}

}  // namespace

table_lock::table_lock() {
  if (!g_lock_ready) {
    // The first call of the family makes the lock; with interrupts masked
    // no other thread can be made ready to make it too.
    uint32_t posture = vekt_int_lock();
    if (!g_lock_ready) {
      if (vekt_pimutex_init(&g_lock) != VEKT_OK) ERR_FATAL(0, 0, 0);
      g_lock_ready = true;
    }
    vekt_int_unlock(posture);
  }
  if (vekt_pimutex_lock(&g_lock) != VEKT_OK) ERR_FATAL(0, 0, 0);
}

table_lock::~table_lock() { vekt_pimutex_unlock(&g_lock); }

void tables_reset() {
  memset(g_tables, 0, sizeof g_tables);
  g_lock_ready = false;
  g_drops = 0;
}

app_table *caller_table(bool create) {
  const void *module = caller_module();
  if (!module) return nullptr;
  app_table *free_table = nullptr;
  for (app_table &t : g_tables) {
    if (t.module == module) return &t;
    if (!t.module && !free_table) free_table = &t;
  }
  if (!create || !free_table) return nullptr;
  free_table->module = module;
  return free_table;
}

uint32_t armed_timers(const app_table *t) {
  uint32_t n = 0;
  if (t)
    for (const entry &e : t->entries)
      if (e.kind == handle_kind::timer && timer_is_active(static_cast<timer_type *>(e.object))) n++;
  return n;
}

uint32_t armed_timers_all() {
  uint32_t n = 0;
  for (const app_table &t : g_tables)
    if (t.module) n += armed_timers(&t);
  return n;
}

app_table *module_table(const void *module) {
  if (!module) return nullptr;
  for (app_table &t : g_tables)
    if (t.module == module) return &t;
  return nullptr;
}

entry *entry_reserve(app_table *t, handle_kind kind) {
  for (entry &e : t->entries) {
    if (e.kind != handle_kind::none) continue;
    uint16_t generation = e.generation;
    e = entry{};
    e.kind = kind;
    e.generation = generation;
    return &e;
  }
  return nullptr;
}

void entry_release(app_table *, entry *e) {
  uint16_t generation = (uint16_t)((e->generation + 1) & kGenerationMask);
  *e = entry{};
  e->generation = generation;
}

uint32_t handle_of(const app_table *t, const entry *e) {
  return (uint32_t)e->kind << 28 | (uint32_t)e->generation << 16 | (index_of(t, e) + 1);
}

entry *entry_lookup(app_table *t, uint32_t handle, handle_kind kind) {
  if (!t) return nullptr;
  uint32_t index = (handle & 0xFFFF) - 1;
  if ((handle >> 28) != (uint32_t)kind || index >= kHandlesPerApp) return nullptr;
  entry *e = &t->entries[index];
  if (e->kind != kind || e->generation != ((handle >> 16) & kGenerationMask)) return nullptr;
  return e;
}

uint32_t cookie_of(const app_table *t, const entry *e) {
  return (uint32_t)(t - g_tables) << 28 | (uint32_t)e->generation << 16 | index_of(t, e);
}

entry *entry_by_cookie(uint32_t cookie, uint32_t *handle) {
  uint32_t table = cookie >> 28, index = cookie & 0xFFFF;
  if (table >= kApps || index >= kHandlesPerApp || !g_tables[table].module) return nullptr;
  app_table *t = &g_tables[table];
  entry *e = &t->entries[index];
  if (e->kind != handle_kind::timer || e->generation != ((cookie >> 16) & kGenerationMask)) return nullptr;
  *handle = handle_of(t, e);
  return e;
}

bool copy_from_app(void *dst, uint32_t src, uint32_t size) {
  if (!in_app_data(src, size)) return false;
  memcpy(dst, reinterpret_cast<const void *>(static_cast<uintptr_t>(src)), size);
  return true;
}

bool copy_to_app(uint32_t dst, const void *src, uint32_t size) {
  return vekt_user_copy(reinterpret_cast<void *>(static_cast<uintptr_t>(dst)), size, src, size) == 0;
}

notify_queue *notify_queue_new() {
  auto *q = static_cast<notify_queue *>(sys_malloc(sizeof(notify_queue)));
  if (!q) return nullptr;
  memset(q, 0, sizeof *q);
  queue_init(&q->queue);
  if (vekt_signal_init(&q->signal) != VEKT_OK) ERR_FATAL(q, 0, 0);
  q->valid = 1;
  return q;
}

void notify_queue_free(notify_queue *q) {
  while (void *element = queue_get(&q->queue)) sys_free(element);
  q->valid = 0;
  queue_destroy(&q->queue);
  vekt_signal_destroy(&q->signal);
  sys_free(q);
}

void notify_queue_post(notify_queue *q, uint32_t w0, uint32_t w1) {
  // An application that does not take its notifications holds no more of
  // the system heap than its queue's depth.
  auto *element =
      queue_cnt(&q->queue) < (int)kQueueDepth ? static_cast<notify_element *>(sys_malloc(sizeof(notify_element))) : nullptr;
  if (!element) {
    g_drops++;
    return;
  }
  queue_link(element, &element->link);
  element->payload[0] = w0;
  element->payload[1] = w1;
  // Appended before the bit is set: a consumer that saw an empty queue is
  // woken by the bit, one that did not finds the element.
  queue_put(&q->queue, element);
  vekt_signal_set(&q->signal, kNotifyPending);
}

uint32_t notify_queue_drops() { return g_drops; }

}  // namespace zubo_timer_app
