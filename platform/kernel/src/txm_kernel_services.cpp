// The kernel's own services that module threads call below the registry:
// byte pools that a module keeps in its own data memory. The firmware
// allocates the records it hands a module from such a pool (a CoAP message
// and its report), so the module reads them in place and gives them back.
#include <string.h>

#include "hx_module.h"
#include "tx_internal.h"
#include "txm_internal.h"

static_assert(TXM_BYTE_POOL_CREATE_CALL == HX_BYTE_POOL_CREATE_CALL &&
                  TXM_BYTE_POOL_DELETE_CALL == HX_BYTE_POOL_DELETE_CALL &&
                  TXM_BYTE_ALLOCATE_CALL == HX_BYTE_ALLOCATE_CALL && TXM_BYTE_RELEASE_CALL == HX_BYTE_RELEASE_CALL &&
                  TXM_BYTE_POOL_INFO_GET_CALL == HX_BYTE_POOL_INFO_GET_CALL,
              "the module side calls the same ids");
static_assert(sizeof(TX_BYTE_POOL) == HX_BYTE_POOL_RECORD_SIZE, "the module reserves the record's size");

namespace {

// What the kernel knows of each module pool, kept apart from the record in
// module memory, which the module can write.
struct module_pool {
  TXM_MODULE_INSTANCE *module;
  TX_BYTE_POOL *pool;
  ULONG area_start, area_end;
};
module_pool g_pools[TXM_MODULE_BYTE_POOLS * 4];

bool in_data(const TXM_MODULE_INSTANCE *m, ULONG address, ULONG size) {
  const TXM_MODULE_MEM_AREAS &a = m->txm_module_instance_areas;
  return address >= a.data_start && size <= a.data_end - a.data_start &&
         address - a.data_start <= a.data_end - a.data_start - size;
}

bool overlap(ULONG a, ULONG a_end, ULONG b, ULONG b_end) { return a < b_end && b < a_end; }

// The caller's own pool, its record untouched where the kernel relies on it:
// its area, its first block and no waiter (a module never waits on its
// pool, so a waiter there is a pointer the module wrote).
module_pool *own(const TXM_MODULE_INSTANCE *m, ULONG pool) {
  for (module_pool &p : g_pools) {
    if (!m || p.module != m || reinterpret_cast<ULONG>(p.pool) != pool) continue;
    const TX_BYTE_POOL *r = p.pool;
    const ULONG start = reinterpret_cast<ULONG>(r->tx_byte_pool_start);
    const ULONG first = reinterpret_cast<ULONG>(r->tx_byte_pool_list);
    if (r->tx_byte_pool_id != txk::kBytePoolId || start < p.area_start || start > p.area_end ||
        r->tx_byte_pool_size > p.area_end - start || first < start || first - start >= r->tx_byte_pool_size ||
        r->tx_byte_pool_suspension_list || r->tx_byte_pool_suspended_count)
      return nullptr;
    return &p;
  }
  return nullptr;
}

bool args_words(const TXM_MODULE_INSTANCE *m, ULONG args, ULONG count, ULONG *out) {
  if (!in_data(m, args, count * sizeof(ULONG))) return false;
  memcpy(out, reinterpret_cast<const void *>(args), count * sizeof(ULONG));
  return true;
}

ULONG pool_create(TXM_MODULE_INSTANCE *m, ULONG pool, ULONG area, ULONG args) {
  ULONG w[1];
  if (!args_words(m, args, 1, w)) return TX_PTR_ERROR;
  const ULONG size = w[0];
  if (!pool || !in_data(m, pool, sizeof(TX_BYTE_POOL))) return TX_POOL_ERROR;
  if (!area || !in_data(m, area, size)) return TX_PTR_ERROR;
  if (overlap(pool, pool + sizeof(TX_BYTE_POOL), area, area + size)) return TX_PTR_ERROR;
  module_pool *free_slot = nullptr;
  ULONG held = 0;
  {
    // The slot is taken under the lock and the pool made after it.
    txm::irq_lock lock;
    for (module_pool &p : g_pools) {
      if (!p.module) {
        if (!free_slot) free_slot = &p;
        continue;
      }
      const ULONG other = reinterpret_cast<ULONG>(p.pool);
      if (other == pool) return TX_POOL_ERROR;
      // Two pools over the same bytes would hand the same block out twice.
      if (overlap(area, area + size, p.area_start, p.area_end) ||
          overlap(pool, pool + sizeof(TX_BYTE_POOL), p.area_start, p.area_end) ||
          overlap(area, area + size, other, other + sizeof(TX_BYTE_POOL)))
        return TX_PTR_ERROR;
      if (p.module == m) held++;
    }
    if (held >= TXM_MODULE_BYTE_POOLS || !free_slot) return TX_NO_INSTANCE;
    *free_slot = {m, nullptr, area, area + size};
  }
  const UINT status =
      tx_byte_pool_create(reinterpret_cast<TX_BYTE_POOL *>(pool), nullptr, reinterpret_cast<VOID *>(area), size);
  txm::irq_lock lock;
  if (status != TX_SUCCESS)
    *free_slot = module_pool{};
  else
    free_slot->pool = reinterpret_cast<TX_BYTE_POOL *>(pool);
  return status;
}

ULONG pool_delete(TXM_MODULE_INSTANCE *m, ULONG pool) {
  module_pool *p = own(m, pool);
  if (!p) return TX_POOL_ERROR;
  const UINT status = tx_byte_pool_delete(p->pool);
  *p = module_pool{};
  return status;
}

ULONG allocate(TXM_MODULE_INSTANCE *m, ULONG pool, ULONG out, ULONG args) {
  ULONG w[2];
  if (!args_words(m, args, 2, w)) return TX_PTR_ERROR;
  module_pool *p = own(m, pool);
  if (!p) return TX_POOL_ERROR;
  if (!out || !in_data(m, out, sizeof(ULONG))) return TX_PTR_ERROR;
  // A module takes from its pool without waiting: a waiter would be linked
  // from a record the module can write.
  if (w[1] != TX_NO_WAIT) return TX_WAIT_ERROR;
  VOID *block = nullptr;
  const UINT status = tx_byte_allocate(p->pool, &block, w[0], TX_NO_WAIT);
  const ULONG word = reinterpret_cast<ULONG>(block);
  memcpy(reinterpret_cast<void *>(out), &word, sizeof word);
  return status;
}

ULONG release(TXM_MODULE_INSTANCE *m, ULONG block) {
  // Only a block of one of the caller's pools: the firmware's heap and
  // another module's pool are not the caller's to give back.
  for (module_pool &p : g_pools) {
    if (p.module == m && block > p.area_start && block < p.area_end && own(m, reinterpret_cast<ULONG>(p.pool)))
      return tx_byte_release(reinterpret_cast<VOID *>(block));
  }
  return TX_PTR_ERROR;
}

ULONG info(TXM_MODULE_INSTANCE *m, ULONG pool, ULONG available_out, ULONG args) {
  ULONG w[1];
  if (!args_words(m, args, 1, w)) return TX_PTR_ERROR;
  module_pool *p = own(m, pool);
  if (!p) return TX_POOL_ERROR;
  if (!available_out || !in_data(m, available_out, sizeof(ULONG)) || (w[0] && !in_data(m, w[0], sizeof(ULONG))))
    return TX_PTR_ERROR;
  ULONG available = 0, fragments = 0;
  const UINT status = tx_byte_pool_info_get(p->pool, nullptr, &available, &fragments, nullptr, nullptr, nullptr);
  memcpy(reinterpret_cast<void *>(available_out), &available, sizeof available);
  if (w[0]) memcpy(reinterpret_cast<void *>(w[0]), &fragments, sizeof fragments);
  return status;
}

}  // namespace

extern "C" UINT txm_module_manager_byte_pool_owned(const TXM_MODULE_INSTANCE *module, const TX_BYTE_POOL *pool) {
  txm::irq_lock lock;
  return own(module, reinterpret_cast<ULONG>(pool)) != nullptr;
}

namespace txm {

bool kernel_service_known(ULONG request) {
  return request >= TXM_BYTE_POOL_CREATE_CALL && request <= TXM_BYTE_POOL_INFO_GET_CALL;
}

ULONG kernel_service(TXM_MODULE_INSTANCE *m, ULONG request, ULONG a1, ULONG a2, ULONG args) {
  switch (request) {
  case TXM_BYTE_POOL_CREATE_CALL: return pool_create(m, a1, a2, args);
  case TXM_BYTE_POOL_DELETE_CALL: return pool_delete(m, a1);
  case TXM_BYTE_ALLOCATE_CALL: return allocate(m, a1, a2, args);
  case TXM_BYTE_RELEASE_CALL: return release(m, a1);
  case TXM_BYTE_POOL_INFO_GET_CALL: return info(m, a1, a2, args);
  default: return TX_NOT_AVAILABLE;
  }
}

void kernel_services_release_module(TXM_MODULE_INSTANCE *m) {
  for (module_pool &p : g_pools) {
    if (p.module != m) continue;
    // The record is the module's to scribble on: only a record that is still
    // a pool is unlinked, and the kernel forgets it either way.
    if (p.pool && p.pool->tx_byte_pool_id == txk::kBytePoolId) tx_byte_pool_delete(p.pool);
    p = module_pool{};
  }
}

void kernel_services_reset() { memset(g_pools, 0, sizeof g_pools); }

}  // namespace txm
