// What the DSM components share inside the library: item geometry, the
// pool lock, reference counting and the place an item was last touched.
#ifndef DSMI_H
#define DSMI_H

#include <stdint.h>
#include <string.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "board.h"
#include "dsm_pool.h"
#include "err.h"
#include "tx_api.h"
#include "vekt.h"

namespace dsmi {

inline uint8_t *data_start(const dsm_item_type *item) {
  return const_cast<uint8_t *>(reinterpret_cast<const uint8_t *>(item)) + DSM_ITEM_HEADER_BYTES;
}
inline uint8_t *data_end(const dsm_item_type *item) { return data_start(item) + item->pool->item_size; }

// The checks of dsmi_verify_pool_id and dsmi_verify_item, inline for the
// paths that make them once per item; whatever fails goes to the full
// check, which raises the fatal error with its parameters.
inline void verify_pool(dsm_pool_type *pool) {
  if (reinterpret_cast<uintptr_t>(pool) < 257 || pool->cookie != DSM_POOL_COOKIE) dsmi_verify_pool_id(pool);
}
inline void verify_item(const dsm_item_type *item) {
  if (item == nullptr) dsmi_verify_item(item);
  const dsm_pool_type *pool = item->pool;
  if (reinterpret_cast<uintptr_t>(pool) < 257 || pool->cookie != DSM_POOL_COOKIE ||
      item->cookie != DSM_ITEM_COOKIE) {
    dsmi_verify_item(item);
    return;
  }
  const uint8_t *start = reinterpret_cast<const uint8_t *>(item) + DSM_ITEM_HEADER_BYTES;
  const uint8_t *end = start + pool->item_size;
  uint32_t trailer;
  memcpy(&trailer, end, sizeof trailer);
  if (trailer != DSM_ITEM_TRAILER ||
      (pool->item_size != 0 && item->dup == nullptr &&
       (item->data < start || item->data > end || item->used > static_cast<uint32_t>(end - item->data))))
    dsmi_verify_item(item);
}

// The fill of a returned item's data area. For small items it is inline:
// on this build the C library's memset is reached through its
// position-independent entry and costs more than the item's other work;
// large items go to memset, whose string stores win there. The empty asm
// keeps the compiler from turning the loop back into that call.
constexpr uint32_t kInlineFillBytes = 512;
inline void fill_bytes(uint8_t *to, uint8_t value, uint32_t n) {
#ifdef __SSE2__
  if (n > kInlineFillBytes) {
    memset(to, value, n);
    return;
  }
  const __m128i v = _mm_set1_epi8(static_cast<char>(value));
  for (; n >= 16; n -= 16, to += 16) {
    asm("" : "+r"(to));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(to), v);
  }
#endif
  if (n != 0) memset(to, value, n);
}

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
// record is broken. On a kernel thread that takes interrupts the kernel
// mutex is taken as vekt_pimutex_lock takes it there (waiting for it), in
// one step: a named thread is neither an interrupt handler nor the
// initialisation context. Everything else goes through vekt, which decides
// by the context.
class pool_lock {
 public:
  explicit pool_lock(dsm_pool_type *pool) : mutex_(pool->lock) {
    direct_ = mutex_ != nullptr && tx_thread_identify() != nullptr && !(board_cpsr_read() & BOARD_CPSR_I);
    int status = direct_ ? static_cast<int>(tx_mutex_get(&mutex_->u.kernel, TX_WAIT_FOREVER)) : vekt_pimutex_lock(mutex_);
    if (status != VEKT_OK) ERR_FATAL(pool, mutex_, 0);
  }
  ~pool_lock() {
    int status = direct_ ? static_cast<int>(tx_mutex_put(&mutex_->u.kernel)) : vekt_pimutex_unlock(mutex_);
    if (status != VEKT_OK) ERR_FATAL(mutex_, 0, 0);
  }
  pool_lock(const pool_lock &) = delete;
  pool_lock &operator=(const pool_lock &) = delete;

 private:
  vekt_mutex_t *mutex_;
  bool direct_;
};
static_assert(TX_SUCCESS == VEKT_OK, "a kernel status taken directly reads as vekt's");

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
