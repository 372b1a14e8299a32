// What the DSM components share inside the library: item geometry, the
// pool lock, reference counting and the place an item was last touched.
#ifndef DSMI_H
#define DSMI_H

#include <stdint.h>

#include "dsm_pool.h"
#include "err.h"
#include "vekt.h"

namespace dsmi {

inline uint8_t *data_start(const dsm_item_type *item) {
  return const_cast<uint8_t *>(reinterpret_cast<const uint8_t *>(item)) + DSM_ITEM_HEADER_BYTES;
}
inline uint8_t *data_end(const dsm_item_type *item) { return data_start(item) + item->pool->item_size; }

inline void touch(dsm_item_type *item, const char *file, uint32_t line) {
  item->file = file;
  item->line = line;
}

// Held once, holding its own bytes in a pool that has bytes: the only kind
// of item whose data area may grow or be written in place.
inline bool owns_writable(const dsm_item_type *item) {
  return item->references == 1 && item->dup == nullptr && item->pool->item_size != 0;
}

inline uint16_t headroom(const dsm_item_type *item) {
  return static_cast<uint16_t>(item->data - data_start(item));
}

inline uint16_t min16(uint32_t a, uint32_t b) { return static_cast<uint16_t>(a < b ? a : b); }

// Scoped hold of a pool's mutex. A lock the kernel refuses means the pool
// record is broken.
class pool_lock {
 public:
  explicit pool_lock(dsm_pool_type *pool) : mutex_(pool->lock) {
    if (vekt_pimutex_lock(mutex_) != VEKT_OK) ERR_FATAL(pool, mutex_, 0);
  }
  ~pool_lock() {
    if (vekt_pimutex_unlock(mutex_) != VEKT_OK) ERR_FATAL(mutex_, 0, 0);
  }
  pool_lock(const pool_lock &) = delete;
  pool_lock &operator=(const pool_lock &) = delete;

 private:
  vekt_mutex_t *mutex_;
};

// Link word, data, size, used, chain, owner words and class back to a
// fresh item's.
void reset_item(dsm_item_type *item);
void ref_add(dsm_item_type *item, const char *file, uint32_t line);
// Up to count fresh items of the pool into items, in one hold of its lock:
// the number taken, fewer when the pool runs out.
uint32_t take_items(dsm_pool_type *pool, dsm_item_type **items, uint32_t count, const char *file, uint32_t line);

// The 8-byte text the crash dump keeps: the recorded line of an item freed
// once too often, in decimal, followed by ':'.
constexpr uint32_t kFreeFaultTextBytes = 8;
extern char free_fault_text[kFreeFaultTextBytes];
constexpr const char kFreeFaultRegion[] = "dsm_free_fault";

}  // namespace dsmi

#endif
