// The service manager: the store behind each data-service handle, from its
// draw to its release, and the look-ups the other parts share.
// Lock order: the service lock first, then the call lock or a link's lock.
#include "netmgr_service.h"

#include <cstring>

#include "ds_log.h"
#include "memheap.h"
#include "net_os.h"
#include "netmgr_service_internal.h"

netmgr_ctx g_netmgr_ctx;

namespace netmgr_svc {

bool initialised() {
  if (!ctx.initialised) DS_LOG("Net manager module is not initialized yet");
  return ctx.initialised;
}

void reset_reason(netmgr_call_end_reason &r) { r = {-2, -1}; }

netmgr_store_entry *find_entry(netmgr_hndl handle) {
  for (auto &e : ctx.stores)
    if (e.in_use && e.store && e.store->handle == handle) return &e;
  DS_LOG("Invalid params, netmgr_hndl[%p]", (void *)(uintptr_t)handle);
  return nullptr;
}

bool bound(const netmgr_store_entry &e, netmgr_hndl h) {
  if (e.link_id < 0 || e.link_id >= NETMGR_MAX_LINKS) {
    DS_LOG("Net manager handle[%p] attached to invalid link id[%d]", (void *)(uintptr_t)h, (int)e.link_id);
    return false;
  }
  return true;
}

bool up(const netmgr_link_info *l, int idx) { return l && l->call_state[idx] == NETMGR_CALL_STATE_UP; }

bool any_up(const netmgr_store_entry &e) {
  if (e.link && (up(e.link, NETMGR_IDX_V4) || up(e.link, NETMGR_IDX_V6))) return true;
  DS_LOG("Net manager data call is not connected for link id[%d]", (int)e.link_id);
  return false;
}

bool any_flag(const netmgr_link_info *l) {
  return l && (l->call_flag[NETMGR_IDX_V4] || l->call_flag[NETMGR_IDX_V6] || l->call_flag[NETMGR_IDX_NON_IP]);
}

bool carries_v4(int32_t family) { return family == NETMGR_FAMILY_V4 || family == NETMGR_FAMILY_V4V6; }
bool carries_v6(int32_t family) { return family == NETMGR_FAMILY_V6 || family == NETMGR_FAMILY_V4V6; }

// The common head of the queries on a live call: the entry, bound, with its
// link's lock held by the caller's guard.
netmgr_store_entry *bound_entry(netmgr_hndl handle, const void *out) {
  netmgr_store_entry *e = find_entry(handle);
  if (!e) return nullptr;
  if (!out) {
    DS_LOG("Invalid params, netmgr_hndl[%p]", (void *)(uintptr_t)handle);
    return nullptr;
  }
  return bound(*e, handle) ? e : nullptr;
}

}  // namespace netmgr_svc

using namespace netmgr_svc;

namespace {

// A generator that keeps failing must not hold the caller for ever: a few
// draws, then the allocation fails.
constexpr int kHandleDraws = 8;

bool live_handle(netmgr_hndl h) {
  if (h == 0) return false;
  for (const auto &e : ctx.stores)
    if (e.store && e.store->handle == h) return false;
  return true;
}

void clear_entry(netmgr_store_entry &e) {
  e.in_use = 0;
  e.store = nullptr;
  e.link = nullptr;
  e.link_id = -1;
}

void free_store(netmgr_store_entry &e) {
  DS_LOG("Freeing up net manager store information[%p] located at[%p]", (void *)e.store, (void *)&e);
  sys_free(e.store->client);
  sys_free(e.store);
  clear_entry(e);
}

}  // namespace

extern "C" int netmgr_ctx_prepare(const netmgr_call_mgr_ops *call_mgr) {
  memset(&ctx, 0, sizeof ctx);
  if (vekt_pimutex_init(&ctx.service_lock) != VEKT_OK || vekt_pimutex_init(&ctx.call_lock) != VEKT_OK) return -1;
  for (auto &l : ctx.links)
    if (vekt_pimutex_init(&l.lock) != VEKT_OK) return -1;
  for (auto &e : ctx.stores) clear_entry(e);
  ctx.call_mgr = call_mgr;
  ctx.random_u32 = secure_random_u32;
  return 0;
}

extern "C" int netmgr_ctx_init(const netmgr_call_mgr_ops *call_mgr) {
  if (netmgr_ctx_prepare(call_mgr) != 0) return -1;
  ctx.initialised = 1;
  return 0;
}

extern "C" int netmgr_service_get_data_srvc_hndl(netmgr_srvc_hndls *pair) {
  if (!initialised()) return -1;
  vekt_mutex_guard guard(&ctx.service_lock);
  if (!pair || !pair->client || !pair->handle) {
    DS_LOG("Invalid params, srvc_hndls[%p]", (void *)pair);
    return -1;
  }
  auto *store = static_cast<netmgr_store *>(sys_malloc(sizeof(netmgr_store)));
  if (!store) {
    DS_LOG("Net manager store object allocation failed.");
    return -1;
  }
  memset(store, 0, sizeof *store);
  netmgr_store_entry *slot = nullptr;
  for (int i = 0; i < NETMGR_MAX_STORES && !slot; ++i)
    if (!ctx.stores[i].in_use) {
      slot = &ctx.stores[i];
      DS_LOG("Found an un-used store table index[%d] for store info[%p]", i, (void *)store);
    }
  if (!slot) {
    DS_LOG("Couldn't find a free store table slot.");
    sys_free(store);
    return -1;
  }
  netmgr_hndl h = 0;
  for (int draw = 0; draw < kHandleDraws && !live_handle(h); ++draw) h = ctx.random_u32 ? ctx.random_u32() : 0;
  if (!live_handle(h)) {
    DS_LOG("Net manager handle id could not be drawn");
    sys_free(store);
    return -1;
  }
  store->handle = h;
  store->client = pair->client;
  pair->client->handle = h;
  *pair->handle = h;
  for (auto &r : store->end_reason) reset_reason(r);
  slot->in_use = 1;
  slot->link_id = -1;
  slot->link = nullptr;
  slot->store = store;
  DS_LOG("DSS netctrl handle[%p] maps to net manager handle[%p]", (void *)pair->client, (void *)(uintptr_t)h);
  return 0;
}

namespace {

// What a release leaves to do once the service lock is given back.
enum class release_verdict { released, refused, stop_calls };

release_verdict release_store(netmgr_hndl handle) {
  vekt_mutex_guard guard(&ctx.service_lock);
  netmgr_store_entry *e = find_entry(handle);
  if (!e) return release_verdict::refused;
  if (!any_flag(e->link)) {
    // A link record no call holds any more (an aborted start) goes with
    // the last handle on it.
    if (e->link && ctx.call_mgr) {
      bool shared = false;
      for (const auto &o : ctx.stores) shared = shared || (&o != e && o.in_use && o.link == e->link);
      if (!shared) {
        ctx.call_mgr->release_clients(e->link);
        ctx.call_mgr->link_free(e->link);
      }
    }
    free_store(*e);
    return release_verdict::released;
  }
  if (e->link_id < 0 || e->link_id >= NETMGR_MAX_LINKS) {
    // A call still starting cannot be stopped yet, and the handle stays
    // alive: saying it was released would lose it for good.
    DS_LOG("Net manager handle[%p] attached to invalid link id[%d]", (void *)(uintptr_t)handle, (int)e->link_id);
    return release_verdict::refused;
  }
  DS_LOG("Stop or abort any data calls that are in progress or pending");
  e->store->release_pending = 1;
  return release_verdict::stop_calls;
}

}  // namespace

extern "C" int netmgr_service_rel_data_srvc_hndl(netmgr_hndl handle) {
  if (!initialised()) return -1;
  const release_verdict v = release_store(handle);
  // The stop takes the service lock from the top; the store stays until the
  // call manager's bring-down has cleared the link's last family call.
  if (v == release_verdict::stop_calls) netmgr_service_stop_data_call(handle);
  return v == release_verdict::refused ? -1 : 0;
}

extern "C" int netmgr_service_get_call_end_reason(netmgr_hndl handle, netmgr_end_reason_query *reason) {
  if (!initialised()) return -1;
  vekt_mutex_guard guard(&ctx.service_lock);
  netmgr_store_entry *e = find_entry(handle);
  if (!e) return -1;
  if (!reason || reason->family_index > 2) {
    DS_LOG("Invalid params, netmgr_hndl[%p], call_end_reason[%p]", (void *)(uintptr_t)handle, (void *)reason);
    return -1;
  }
  reason->type = 255;
  reason->code = -1;
  reason->type = e->store->end_reason[reason->family_index].type;
  reason->code = e->store->end_reason[reason->family_index].code;
  return 0;
}
