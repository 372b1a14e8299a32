// Memory levels of a pool: thresholds of free items that owners register to
// be told, through their callbacks, when a pool runs low and recovers.
#include "dsm_pool.h"
#include "dsmi.h"
#include "err.h"

namespace {

void check_level(dsm_pool_id pool, int32_t level) {
  if (level < 0 || level > DSM_MEM_LEVEL_MAX) ERR_FATAL(pool, level, 0);
}

// Slots are found by the caller's id, never by position.
dsm_mem_level_slot_type *find_slot(dsm_pool_type *pool, int32_t level) {
  for (auto &slot : pool->levels)
    if (slot.level == level) return &slot;
  return nullptr;
}

}  // namespace

extern "C" void dsm_reg_mem_event_level(dsm_pool_id pool, int32_t level, uint16_t threshold) {
  dsmi_verify_pool_id(pool);
  check_level(pool, level);
  dsmi::pool_lock guard(pool);
  dsm_mem_level_slot_type *slot = nullptr;
  for (auto &s : pool->levels) {
    if (s.level == level || s.level == DSM_MEM_LEVEL_EMPTY) {
      slot = &s;
      break;
    }
  }
  if (slot == nullptr) ERR_FATAL(pool, level, threshold);
  slot->threshold = threshold;
  slot->level = static_cast<int8_t>(level);

  // Adjacent swaps on a strict inequality only: levels of equal threshold
  // keep the order in which they were registered.
  int used = 0;
  while (used < DSM_MEM_LEVEL_SLOTS && pool->levels[used].level != DSM_MEM_LEVEL_EMPTY) used++;
  for (int pass = 0; pass < used; pass++) {
    for (int i = 0; i + 1 < used; i++) {
      if (pool->levels[i].threshold > pool->levels[i + 1].threshold) {
        dsm_mem_level_slot_type t = pool->levels[i];
        pool->levels[i] = pool->levels[i + 1];
        pool->levels[i + 1] = t;
      }
    }
  }

  int index = 0;
  while (index < DSM_MEM_LEVEL_SLOTS && pool->levels[index].level != DSM_MEM_LEVEL_EMPTY &&
         pool->levels[index].threshold <= pool->free_count)
    index++;
  pool->level = static_cast<int8_t>(index - 1);
}

extern "C" void dsm_reg_mem_event_cb(dsm_pool_id pool, int32_t level, int32_t op, dsm_mem_event_cb_type cb) {
  dsmi_verify_pool_id(pool);
  check_level(pool, level);
  if (op != DSM_MEM_OP_FEW && op != DSM_MEM_OP_MANY) ERR_FATAL(pool, level, op);
  dsmi::pool_lock guard(pool);
  dsm_mem_level_slot_type *slot = find_slot(pool, level);
  if (slot == nullptr) ERR_FATAL(pool, level, op);
  if (op == DSM_MEM_OP_FEW)
    slot->few_cb = cb;
  else
    slot->many_cb = cb;
}

extern "C" uint16_t dsm_get_mem_event_level(dsm_pool_id pool, int32_t level) {
  dsmi_verify_pool_id(pool);
  check_level(pool, level);
  dsmi::pool_lock guard(pool);
  const dsm_mem_level_slot_type *slot = find_slot(pool, level);
  if (slot == nullptr) ERR_FATAL(pool, level, 0);
  return slot->threshold;
}
