// The checks on pools, items and packets that every DSM operation makes: a
// broken cookie, trailer or bound ends on the error-fatal path.
#include <string.h>

#include "dsm_pool.h"
#include "dsmi.h"
#include "err.h"

extern "C" void dsmi_verify_pool_id(dsm_pool_id pool) {
  if (reinterpret_cast<uintptr_t>(pool) < 257 || pool->cookie != DSM_POOL_COOKIE) ERR_FATAL(pool, 0, 0);
}

extern "C" void dsmi_verify_item(const dsm_item_type *item) {
  if (item == nullptr) ERR_FATAL(0, 0, 0);
  dsmi_verify_pool_id(item->pool);
  if (item->cookie != DSM_ITEM_COOKIE) ERR_FATAL(item, item->cookie, 0);
  uint32_t trailer;
  memcpy(&trailer, dsmi::data_end(item), sizeof trailer);
  if (trailer != DSM_ITEM_TRAILER) ERR_FATAL(item, trailer, 0);
  if (item->pool->item_size == 0 || item->dup != nullptr) return;
  const uint8_t *start = dsmi::data_start(item);
  const uint8_t *end = dsmi::data_end(item);
  if (item->data < start || item->data > end) ERR_FATAL(item, item->data, 0);
  uint32_t room = static_cast<uint32_t>(end - item->data);
  if (item->used > room) ERR_FATAL(item, item->used, room);
}

extern "C" void dsmi_verify_packet(const dsm_item_type *item) {
  if (item == nullptr) ERR_FATAL(0, 0, 0);
  // A second cursor at half speed: a chain that loops back meets it.
  const dsm_item_type *slow = item;
  uint32_t walked = 0;
  for (const dsm_item_type *p = item; p != nullptr; p = p->next) {
    dsmi_verify_item(p);
    if ((++walked & 1u) == 0) slow = slow->next;
    if (p->next != nullptr && p->next == slow) ERR_FATAL(item, p, walked);
  }
}
