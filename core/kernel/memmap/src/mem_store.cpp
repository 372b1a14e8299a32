// Object stores for range records and regions: the heap is built on top of
// this component, so its bookkeeping comes from pages of the image's own RAM.
#include <atomic>
#include <string.h>

#include "err.h"
#include "mem_internal.h"

namespace memmap {
namespace {

struct store {
  uint32_t object_size;
  void *free_list; // each free object's first word links the next
  vekt_mutex_t mutex;
};

store g_stores[2];
void *g_page_list; // free 4 KB pages, linked through their first word
vekt_mutex_t g_page_mutex;
vekt_mutex_t g_region_mutex;

store &store_of(store_id id) { return g_stores[static_cast<int>(id)]; }

void init_mutex(vekt_mutex_t *m) {
  // A fresh record each start-up: a stale one would be taken for a live mutex.
  memset(m, 0, sizeof *m);
  if (vekt_pimutex_init(m) != VEKT_OK) ERR_FATAL(m, 0, 0);
}

void *page_take() {
  mem_lock_guard guard(&g_page_mutex);
  void *page = g_page_list;
  if (!page) ERR_FATAL(kImageDataEnd, kStorePagesEnd, 0);
  g_page_list = *static_cast<void **>(page);
  return page;
}

}  // namespace

mem_lock_guard::mem_lock_guard(vekt_mutex_t *mutex) : mutex_(mutex) {
  if (vekt_pimutex_lock(mutex_) != VEKT_OK) ERR_FATAL(mutex_, 0, 0);
}

mem_lock_guard::~mem_lock_guard() {
  if (vekt_pimutex_unlock(mutex_) != VEKT_OK) ERR_FATAL(mutex_, 0, 0);
}

void dsb() { std::atomic_thread_fence(std::memory_order_seq_cst); }

vekt_mutex_t *region_mutex() { return &g_region_mutex; }

void stores_init() {
  init_mutex(&g_page_mutex);
  init_mutex(&g_region_mutex);
  // The pages between the data segment's end and the read-only segment, lowest
  // address first.
  g_page_list = nullptr;
  for (uint32_t page = kStorePagesEnd; page > kImageDataEnd;) {
    page -= kSmallPage;
    *ptr<void *>(page) = g_page_list;
    g_page_list = ptr<void>(page);
  }
  store_of(store_id::range) = store{};
  store_of(store_id::range).object_size = sizeof(vekt_range);
  store_of(store_id::region) = store{};
  store_of(store_id::region).object_size = sizeof(vekt_mem_region);
  for (store &s : g_stores) init_mutex(&s.mutex);
}

void *store_alloc(store_id id) {
  store &s = store_of(id);
  mem_lock_guard guard(&s.mutex);
  if (!s.free_list) {
    uint8_t *page = static_cast<uint8_t *>(page_take());
    uint32_t size = (s.object_size + alignof(void *) - 1) & ~(uint32_t)(alignof(void *) - 1);
    for (uint32_t off = 0; off + size <= kSmallPage; off += size) {
      *reinterpret_cast<void **>(page + off) = s.free_list;
      s.free_list = page + off;
    }
  }
  void *object = s.free_list;
  s.free_list = *static_cast<void **>(object);
  memset(object, 0, s.object_size);
  return object;
}

void store_free(store_id id, void *object) {
  store &s = store_of(id);
  mem_lock_guard guard(&s.mutex);
  *static_cast<void **>(object) = s.free_list;
  s.free_list = object;
}

}  // namespace memmap
