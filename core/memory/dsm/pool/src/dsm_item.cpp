// Items in and out of their pools: allocation, reference counts, return to
// the free stack with the memory-level callbacks, duplicates and appends.
#include <stdio.h>
#include <string.h>

#include "board.h"
#include "dsm_pool.h"
#include "dsmi.h"
#include "err.h"
#include "f3_msg.h"

namespace dsmi {

char free_fault_text[kFreeFaultTextBytes];

void reset_item(dsm_item_type *item) {
  item->link.next_ptr = nullptr;
  item->data = data_start(item);
  item->size = item->pool->item_size;
  item->used = 0;
  item->next = nullptr;
  item->dup = nullptr;
  item->app_word = 0;
  item->aux_word = 0;
  item->kind = 0;
  item->priority = 0;
}

void ref_add(dsm_item_type *item, const char *file, uint32_t line) {
  if (item == nullptr) ERR_FATAL(0, 0, 0);
  dsmi_verify_item(item);
  pool_lock guard(item->pool);
  if (item->references == 0) ERR_FATAL(item, 0, 0);
  if (item->references == UINT8_MAX) ERR_FATAL(item, item->references, 0);
  item->references++;
  touch(item, file, line);
}

}  // namespace dsmi

namespace {

// A reference dropped from a free item is a double free: the line that
// freed it last is kept for the dump before the error is raised.
[[noreturn]] void double_free(dsm_item_type *item) {
  snprintf(dsmi::free_fault_text, sizeof dsmi::free_fault_text, "%u:", static_cast<unsigned>(item->line));
  board_retain_region(dsmi::kFreeFaultRegion, dsmi::free_fault_text, sizeof dsmi::free_fault_text);
  ERR_FATAL(item, item->line, 0);
}

// True when the reference dropped was the last one (pool lock held).
bool ref_drop_locked(dsm_item_type *item) {
  if (item->references == 0) double_free(item);
  return --item->references == 0;
}

// Pool lock held.
inline void return_to_pool_locked(dsm_item_type *item, const char *file, uint32_t line) {
  dsm_pool_type *pool = item->pool;
  dsmi::reset_item(item);
  dsmi::touch(item, file, line);
  dsmi::verify_pool(pool);
#if DSM_FILL_ON_FREE
  dsmi::fill_bytes(dsmi::data_start(item), DSM_FILL_BYTE, pool->item_size);
#endif
  if (pool->free_count >= pool->item_count) ERR_FATAL(pool, pool->free_count, pool->item_count);
  if (pool->level < DSM_MEM_LEVEL_NONE || pool->level > DSM_MEM_LEVEL_MAX) ERR_FATAL(pool, pool->level, 0);
  pool->free_stack[pool->free_count++] = item;
  if (pool->free_count > pool->max_free_since_stats) pool->max_free_since_stats = pool->free_count;
  if (pool->free_cb != nullptr) pool->free_cb(pool->free_cb_data, item);
  while (pool->level < DSM_MEM_LEVEL_MAX) {
    const dsm_mem_level_slot_type &slot = pool->levels[pool->level + 1];
    if (slot.level == DSM_MEM_LEVEL_EMPTY || pool->free_count < slot.threshold) break;
    pool->level++;
    if (slot.many_cb != nullptr) slot.many_cb(pool, slot.level, DSM_MEM_OP_MANY);
  }
}

// The last reference and the return to the pool are one hold of the lock:
// no moment in between when the item is neither referenced nor free.
void drop(dsm_item_type *item, const char *file, uint32_t line) {
  dsmi::pool_lock guard(item->pool);
  if (ref_drop_locked(item)) return_to_pool_locked(item, file, line);
}

}  // namespace

namespace {

// The next free item of a pool that has one (pool lock held).
dsm_item_type *take_locked(dsm_pool_type *pool, const char *file, uint32_t line) {
  if (pool->free_count > pool->item_count) ERR_FATAL(pool, pool->free_count, pool->item_count);
  pool->free_count--;
  dsm_item_type *item = pool->free_stack[pool->free_count];
  if (pool->free_count < pool->min_free_since_stats) pool->min_free_since_stats = pool->free_count;
  if (item->references != 0) ERR_FATAL(item, item->references, pool);
  item->references = 1;
  dsmi::touch(item, file, line);
  if (pool->free_count < pool->min_free) pool->min_free = pool->free_count;
  dsmi::verify_item(item);

  if (pool->level > DSM_MEM_LEVEL_MAX) ERR_FATAL(pool, pool->level, 0);
  while (pool->level >= 0 && pool->free_count < pool->levels[pool->level].threshold) {
    const dsm_mem_level_slot_type &slot = pool->levels[pool->level];
    pool->level--;
    if (slot.few_cb != nullptr) slot.few_cb(pool, slot.level, DSM_MEM_OP_FEW);
  }
  dsmi::reset_item(item);
  return item;
}

}  // namespace

// Each item as dsm_new_buffer takes it, all in one hold of the lock; an
// empty pool ends the run early and says nothing (the caller's next single
// take reports it).
uint32_t dsmi::take_items(dsm_pool_type *pool, dsm_item_type **items, uint32_t count, const char *file,
                          uint32_t line) {
  dsmi::verify_pool(pool);
  pool_lock guard(pool);
  uint32_t taken = 0;
  while (taken < count && pool->free_count != 0) items[taken++] = take_locked(pool, file, line);
  return taken;
}

extern "C" dsm_item_type *dsm_new_buffer(dsm_pool_id pool, const char *file, uint32_t line) {
  dsmi::verify_pool(pool);
  dsmi::pool_lock guard(pool);
  if (pool->free_count == 0) {
    F3_MSG_3(F3_SSID_DFLT, F3_LVL_HIGH, "dsm: pool %x (item size %d) has no free item, asked at line %d",
             (uintptr_t)pool, pool->item_size, line);
    return nullptr;
  }
  return take_locked(pool, file, line);
}

extern "C" dsm_item_type *dsm_free_buffer(dsm_item_type *item, const char *file, uint32_t line) {
  if (item == nullptr) return nullptr;
  dsmi::verify_item(item);
  dsm_item_type *next = item->next;
  if (item->dup != nullptr) {
    drop(item->dup, file, line);
    item->dup = nullptr;
  }
  drop(item, file, line);
  return next;
}

// Each item as dsm_free_buffer frees it; a run of items of one pool that
// hold their own bytes goes back in one hold of the pool's lock.
extern "C" void dsm_free_packet(dsm_item_type **packet, const char *file, uint32_t line) {
  if (packet == nullptr) return;
  dsm_item_type *item = *packet;
  while (item != nullptr) {
    dsmi::verify_item(item);
    if (item->dup != nullptr) {
      item = dsm_free_buffer(item, file, line);
      continue;
    }
    dsm_pool_type *pool = item->pool;
    dsmi::pool_lock guard(pool);
    for (;;) {
      dsm_item_type *next = item->next;
      if (ref_drop_locked(item)) return_to_pool_locked(item, file, line);
      item = next;
      if (item == nullptr) break;
      dsmi::verify_item(item);
      if (item->dup != nullptr || item->pool != pool) break;
    }
  }
  *packet = nullptr;
}

extern "C" uint32_t dsm_length_packet(const dsm_item_type *item) {
  uint32_t length = 0;
  for (; item != nullptr; item = item->next) length += item->used;
  return length;
}

extern "C" uint16_t dsm_dup_packet(dsm_item_type **dup, dsm_pool_id pool, dsm_item_type *source, uint16_t offset,
                                   uint16_t length, const char *file, uint32_t line) {
  if (dup == nullptr || source == nullptr || length == 0) return 0;
  dsmi_verify_pool_id(source->pool);
  *dup = nullptr;
  while (source != nullptr && source->used <= offset) {
    if (source->references == 0) ERR_FATAL(source, 0, 0);
    offset = static_cast<uint16_t>(offset - source->used);
    source = source->next;
  }
  uint16_t covered = 0;
  dsm_item_type *last = nullptr;
  while (source != nullptr && length != 0) {
    dsmi_verify_item(source);
    if (source->references == 0) ERR_FATAL(source, 0, 0);
    dsm_item_type *item = dsm_new_buffer(pool, file, line);
    if (item == nullptr) break;
    // A duplicate always names a base item, so one level of sharing is all
    // that freeing has to undo.
    dsm_item_type *base = source->dup != nullptr ? source->dup : source;
    dsmi::ref_add(base, file, line);
    item->dup = base;
    uint16_t n = dsmi::min16(source->used - offset, length);
    item->data = source->data + offset;
    item->used = n;
    item->size = n;
    item->app_word = source->app_word;
    item->priority = source->priority;
    item->kind = source->kind;
    if (last == nullptr)
      *dup = item;
    else
      last->next = item;
    last = item;
    covered = static_cast<uint16_t>(covered + n);
    length = static_cast<uint16_t>(length - n);
    offset = 0;
    source = source->next;
  }
  return covered;
}

extern "C" void dsm_append(dsm_item_type **packet, dsm_item_type **tail, const char *file, uint32_t line) {
  if (packet == nullptr || tail == nullptr) ERR_FATAL(packet, tail, 0);
  dsm_item_type *add = *tail;
  if (add == nullptr) return;
  dsmi_verify_item(add);
  dsmi::touch(add, file, line);
  if (*packet == nullptr) {
    *packet = add;
  } else {
    dsm_item_type *last = *packet;
    while (last->next != nullptr) last = last->next;
    last->next = add;
  }
  *tail = nullptr;
}
