// The service manager: stores of the data-service handles, call parameters,
// bring-up and teardown through the call manager, and the call queries.
// Lock order: the service lock first, then the call lock or a link's lock.
#include "netmgr_service.h"

#include <cstring>
#include <initializer_list>
#include <strings.h>

#include "ds_log.h"
#include "memheap.h"
#include "net_os.h"

netmgr_ctx g_netmgr_ctx;

namespace {

netmgr_ctx &ctx = g_netmgr_ctx;

// A generator that keeps failing must not hold the caller for ever: a few
// draws, then the allocation fails.
constexpr int kHandleDraws = 8;

struct locked {
  vekt_mutex_t *m;
  explicit locked(vekt_mutex_t *mutex) : m(mutex) { vekt_pimutex_lock(m); }
  ~locked() { unlock(); }
  void unlock() {
    if (m) vekt_pimutex_unlock(m);
    m = nullptr;
  }
  void relock(vekt_mutex_t *mutex) {
    m = mutex;
    vekt_pimutex_lock(m);
  }
};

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

void add_stats(netmgr_data_stats &to, const netmgr_data_stats &s) {
  to.pkts_tx += s.pkts_tx;
  to.pkts_rx += s.pkts_rx;
  to.bytes_tx += s.bytes_tx;
  to.bytes_rx += s.bytes_rx;
  to.pkts_dropped_tx += s.pkts_dropped_tx;
  to.pkts_dropped_rx += s.pkts_dropped_rx;
}

constexpr uint32_t kStatsMask = 0x3c3;

int query_stats(netmgr_link_info *link, int idx, netmgr_data_stats &out) {
  out = {};
  if (!link || !link->clients || !link->clients->get_pkt_stats) return -1;  // a record without message clients
  return link->clients->get_pkt_stats(link, idx, kStatsMask, &out);
}

// Stores the text parameter of a length in [1, max].
bool set_text(uint8_t &valid, char *field, uint32_t field_size, const netmgr_param_info *info, int32_t max) {
  if (!info->pointer || info->number < 1 || info->number > max) return false;
  memset(field, 0, field_size);
  strncpy(field, static_cast<const char *>(info->pointer), (size_t)info->number);
  valid = 1;
  return true;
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
  locked guard(&ctx.service_lock);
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

extern "C" int netmgr_service_set_data_call_param(netmgr_hndl handle, uint32_t id, const netmgr_param_info *info) {
  if (!initialised()) return -1;
  locked guard(&ctx.service_lock);
  netmgr_store_entry *e = find_entry(handle);
  if (!e) return -1;
  if (!info || id == 0 || id > 10) {
    DS_LOG("Invalid params, netmgr_hndl[%p], identifier[%u], info[%p]", (void *)(uintptr_t)handle, (unsigned)id,
           (const void *)info);
    return -1;
  }
  netmgr_store &s = *e->store;
  netmgr_call_params &p = s.params;
  const int32_t n = info->number;
  switch (id) {
  case 1:
    p.profile_3gpp = (uint8_t)n;
    p.profile_3gpp_valid = 1;
    DS_LOG("Data call params 3GPP profile index set to [%d]", (int)p.profile_3gpp);
    return 0;
  case 2:
    if (!set_text(p.apn_valid, p.apn, sizeof p.apn, info, NETMGR_APN_MAX)) {
      DS_LOG("Cannot set APN, invalid length [%d]", (int)n);
      return -1;
    }
    DS_LOG("Data call params APN set to [%s]", p.apn);
    return 0;
  case 3:
    if (!set_text(p.username_valid, p.username, sizeof p.username, info, NETMGR_TEXT_MAX)) {
      DS_LOG("Cannot set user name, invalid length[%d]", (int)n);
      return -1;
    }
    DS_LOG("Data call params user name set to [%s]", p.username);
    return 0;
  case 4:
    if (!set_text(p.password_valid, p.password, sizeof p.password, info, NETMGR_TEXT_MAX)) {
      DS_LOG("Cannot set Password, invalid length[%d]", (int)n);
      return -1;
    }
    DS_LOG("Data call params password set");
    return 0;
  case 5:
    if (n < 0 || n > 3) {
      DS_LOG("Invalid authentication type specified [%d]", (int)n);
      return -1;
    }
    p.auth_pref = (uint8_t)n;
    p.auth_pref_valid = 1;
    DS_LOG("Data call params authentication set to [%d]", (int)n);
    return 0;
  case 6:
    p.profile_3gpp2 = (uint8_t)n;
    p.profile_3gpp2_valid = 1;
    DS_LOG("Data call params 3GPP2 profile index set to [%d]", (int)p.profile_3gpp2);
    return 0;
  case 7:
    s.technology = n;
    if (n == 1 || n == 2) {
      p.tech_pref = (uint8_t)n;
      p.tech_pref_valid = 1;
    } else {
      DS_LOG("Received technology [%d] that doesn't match with valid NEXO tech (using default tech)", (int)n);
    }
    DS_LOG("Data call params technology set to [%d]", (int)n);
    return 0;
  case 8:
    if (n != 4 && n != 6 && n != 10) {
      DS_LOG("Invalid IP family specified [%d]", (int)n);
      return -1;
    }
    p.ip_family_pref = n == 10 ? 8 : n;
    p.ip_family_pref_valid = 1;
    p.ext_tech_pref_valid = 0;
    DS_LOG("Data call params IP family set to [%d]", (int)p.ip_family_pref);
    return 0;
  case 9:
    if (n != 1) {
      DS_LOG("Invalid extended technology preference specified [%d]", (int)n);
      return -1;
    }
    p.ext_tech_pref = NETMGR_NON_IP_TECH;
    p.ext_tech_pref_valid = 1;
    DS_LOG("Data call params extended technology preference set to [0x%x]", (unsigned)p.ext_tech_pref);
    return 0;
  default:  // 10
    if (n < 0 || n > 2) {
      DS_LOG("Invalid MO exception type identifier[%d] not supported", (int)n);
      return -1;
    }
    s.mo_exception_type = n;
    p.mo_exception_valid = p.mo_exception = n == 0 ? 0 : 1;
    if (n == 2) {
      p.ext_tech_pref = NETMGR_NON_IP_TECH;
      p.ext_tech_pref_valid = 1;
    }
    DS_LOG("Data call params MO exception type set to [%d]", (int)n);
    return 0;
  }
}

namespace {

bool wants_non_ip(const netmgr_store &s) {
  return (s.params.ext_tech_pref_valid && s.params.ext_tech_pref == NETMGR_NON_IP_TECH) ||
         (s.params.ip_family_pref_valid && s.params.ip_family_pref == NETMGR_FAMILY_NON_IP);
}

bool netmgr_nipd_is_match_link_up(const netmgr_store &s) {
  for (const auto &e : ctx.stores) {
    if (!e.in_use || !e.store || e.link_id >= NETMGR_MAX_LINKS || !e.link || !e.link->call_flag[NETMGR_IDX_NON_IP])
      continue;
    if (strcmp(e.store->params.apn, s.params.apn) == 0) return true;
  }
  return false;
}

int netmgr_service_bring_up_call(netmgr_store_entry &e) {
  netmgr_store &s = *e.store;
  locked call(&ctx.call_lock);
  netmgr_link_info *link = ctx.call_mgr && ctx.call_mgr->link_create ? ctx.call_mgr->link_create(&s, 0) : nullptr;
  if (!link) {  // also a service layer started without the call manager's table
    DS_LOG("Client interface initialization failed");
    return -1;
  }
  e.link = link;
  if (!s.params.ip_family_pref_valid) {
    if (link->non_ip) {
      s.call_family = NETMGR_FAMILY_NON_IP;
      s.params.ip_family_pref = NETMGR_FAMILY_NON_IP;
      DS_LOG("IP family not specified, defaulting to Non IP for st_info[%p]", (void *)&s);
    } else {
      s.call_family = NETMGR_FAMILY_V4;
      s.params.ip_family_pref = NETMGR_FAMILY_V4;
      DS_LOG("IP family not specified, defaulting to IPv4 for st_info[%p]", (void *)&s);
    }
    s.params.ip_family_pref_valid = 1;
  }
  // One start a family, each with its own preference.
  int32_t prefs[2];
  int n = 0;
  if (carries_v4(s.call_family)) {
    reset_reason(s.end_reason[NETMGR_IDX_V4]);
    prefs[n++] = NETMGR_FAMILY_V4;
  }
  if (carries_v6(s.call_family)) {
    reset_reason(s.end_reason[NETMGR_IDX_V6]);
    prefs[n++] = NETMGR_FAMILY_V6;
  }
  if (s.call_family == NETMGR_FAMILY_NON_IP) {
    reset_reason(s.end_reason[NETMGR_IDX_NON_IP]);
    prefs[n++] = NETMGR_FAMILY_NON_IP;
  }
  for (int i = 0; i < n; ++i) {
    if (ctx.call_mgr->start_iface(link, &s, prefs[i], 1) == 0) continue;
    DS_LOG("Start network interface failed for IP version[%d]", (int)prefs[i]);
    if (ctx.call_mgr->release_clients(link) == 0 && !any_flag(link)) {
      ctx.call_mgr->link_free(link);
      e.link = nullptr;
      e.link_id = -1;
    }
    return -1;
  }
  return 0;
}

int netmgr_service_teardown_calls(netmgr_store_entry &e) {
  locked service(&ctx.service_lock);
  locked call(&ctx.call_lock);
  if (!e.link) {
    DS_LOG("Net manager handle[%p] attached to invalid link id[%d]", (void *)(uintptr_t)e.store->handle,
           (int)e.link_id);
    return -1;
  }
  netmgr_store &s = *e.store;
  struct {
    int idx;
    bool carried;
    const char *name;
  } order[] = {{NETMGR_IDX_V4, carries_v4(s.call_family), "IPv4"},
               {NETMGR_IDX_V6, carries_v6(s.call_family), "IPv6"},
               {NETMGR_IDX_NON_IP, s.call_family == NETMGR_FAMILY_NON_IP, "Non IP"}};
  s.stop_asked = 1;
  for (const auto &f : order) {
    if (!f.carried || !e.link->call_flag[f.idx]) continue;
    reset_reason(s.end_reason[f.idx]);
    if (!ctx.call_mgr || ctx.call_mgr->stop_iface(e.link, &s, f.idx) != 0) {
      DS_LOG("Failed to stop %s data call for link info[%p]", f.name, (void *)e.link);
      return -1;
    }
  }
  return 0;
}

}  // namespace

extern "C" int netmgr_service_start_data_call(netmgr_hndl handle) {
  if (!initialised()) return -1;
  locked guard(&ctx.service_lock);
  netmgr_store_entry *e = find_entry(handle);
  if (!e) return -1;
  if (e->link_id != -1) {
    DS_LOG("Link id[%d] already attached the netmgr_hndl[%p], call in progress", (int)e->link_id,
           (void *)(uintptr_t)handle);
    return 0;
  }
  netmgr_store &s = *e->store;
  if (s.params.mo_exception_valid && s.mo_exception_type == 2 && s.params.ext_tech_pref_valid &&
      s.params.ext_tech_pref != NETMGR_NON_IP_TECH) {
    DS_LOG("Invalid MO exception Non-IP data configuration for netmgr_hndl[%p]", (void *)(uintptr_t)handle);
    return -1;
  }
  if (!s.params.ip_family_pref_valid) s.call_family = NETMGR_FAMILY_NONE;
  else if (s.params.ip_family_pref == 4 || s.params.ip_family_pref == 6 || s.params.ip_family_pref == 2)
    s.call_family = s.params.ip_family_pref;
  else s.call_family = NETMGR_FAMILY_V4V6;
  if (wants_non_ip(s) && netmgr_nipd_is_match_link_up(s)) {
    DS_LOG("Match NIPD link already up, no further NIPD call allowed");
    return -1;
  }
  const int rc = netmgr_service_bring_up_call(*e);
  if (rc == 0) DS_LOG("Call bring up success for netmgr_hndl[%p]", (void *)(uintptr_t)handle);
  else DS_LOG("Call bring up failed for netmgr_hndl[%p]", (void *)(uintptr_t)handle);
  return rc;
}

extern "C" int netmgr_service_stop_data_call(netmgr_hndl handle) {
  if (!initialised()) return -1;
  locked guard(&ctx.service_lock);
  netmgr_store_entry *e = find_entry(handle);
  if (!e) return -1;
  netmgr_link_info *link = e->link;
  const int rc = netmgr_service_teardown_calls(*e);
  if (rc == 0) DS_LOG("Call teardown success on Link info %p", (void *)link);
  else DS_LOG("Call teardown failure on Link info %p", (void *)link);
  return rc;
}

extern "C" int netmgr_service_rel_data_srvc_hndl(netmgr_hndl handle) {
  if (!initialised()) return -1;
  locked guard(&ctx.service_lock);
  netmgr_store_entry *e = find_entry(handle);
  if (!e) return -1;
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
    return 0;
  }
  if (e->link_id < 0 || e->link_id >= NETMGR_MAX_LINKS) {
    // A call still starting cannot be stopped yet, and the handle stays
    // alive: saying it was released would lose it for good.
    DS_LOG("Net manager handle[%p] attached to invalid link id[%d]", (void *)(uintptr_t)handle, (int)e->link_id);
    return -1;
  }
  DS_LOG("Stop or abort any data calls that are in progress or pending");
  e->store->release_pending = 1;
  // The stop takes the service lock from the top; the store stays until the
  // call manager's bring-down has cleared the link's last family call.
  guard.unlock();
  netmgr_service_stop_data_call(handle);
  guard.relock(&ctx.service_lock);
  return 0;
}

extern "C" int netmgr_service_get_call_end_reason(netmgr_hndl handle, netmgr_end_reason_query *reason) {
  if (!initialised()) return -1;
  locked guard(&ctx.service_lock);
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

namespace {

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

}  // namespace

extern "C" int netmgr_service_get_call_tech(netmgr_hndl handle, uint8_t *tech) {
  if (!initialised()) return -1;
  locked guard(&ctx.service_lock);
  netmgr_store_entry *e = bound_entry(handle, tech);
  if (!e) return -1;
  locked link(&ctx.links[e->link_id].lock);
  if (!any_up(*e)) return -1;
  *tech = 0;
  if (e->link->technology == (int32_t)(int16_t)0x8001) *tech = 1;
  else if (e->link->technology == (int32_t)(int16_t)0x8004) *tech = 2;
  else DS_LOG("Unknown data call technology[0x%x] on link id[%d]", (unsigned)e->link->technology, (int)e->link_id);
  return 0;
}

extern "C" int netmgr_service_get_device_name(netmgr_hndl handle, char *buffer, uint32_t length) {
  if (!initialised()) return -1;
  locked guard(&ctx.service_lock);
  netmgr_store_entry *e = bound_entry(handle, buffer);
  if (!e) return -1;
  if (length < NETMGR_DEV_NAME_MIN) {
    DS_LOG("Invalid params, netmgr_hndl[%p], buffer length[%u]", (void *)(uintptr_t)handle, (unsigned)length);
    return -1;
  }
  locked link(&ctx.links[e->link_id].lock);
  if (!any_up(*e)) return -1;
  memset(buffer, 0, length);
  strncpy(buffer, e->link->name, length - 1);
  return 0;
}

extern "C" int netmgr_service_get_nexo_port_name(netmgr_hndl handle, char *buffer, uint32_t length) {
  return netmgr_service_get_device_name(handle, buffer, length);
}

extern "C" int netmgr_service_get_ip_addr_count(netmgr_hndl handle, uint32_t *count) {
  if (!initialised()) return -1;
  locked guard(&ctx.service_lock);
  netmgr_store_entry *e = bound_entry(handle, count);
  if (!e) return -1;
  locked link(&ctx.links[e->link_id].lock);
  if (!any_up(*e)) return -1;
  const int32_t f = e->store->call_family;
  *count = (carries_v4(f) && e->link->addr[0].valid ? 1 : 0) + (carries_v6(f) && e->link->addr[1].valid ? 1 : 0);
  return 0;
}

extern "C" int netmgr_service_get_ip_addr(netmgr_hndl handle, netmgr_addr_record *records, uint32_t count) {
  if (!initialised()) return -1;
  locked guard(&ctx.service_lock);
  netmgr_store_entry *e = bound_entry(handle, records);
  if (!e || count < 1) return -1;
  locked link(&ctx.links[e->link_id].lock);
  if (!any_up(*e)) return -1;
  memset(records, 0, count * sizeof *records);
  const int32_t f = e->store->call_family;
  uint32_t copied = 0;
  if (carries_v4(f) && e->link->addr[0].valid) records[copied++] = e->link->addr[0];
  if (copied < count && carries_v6(f) && e->link->addr[1].valid) records[copied++] = e->link->addr[1];
  return copied ? 0 : -1;
}

extern "C" int netmgr_service_get_ip_addr_per_family(netmgr_hndl handle, netmgr_addr_record *record, int32_t family) {
  if (!initialised()) return -1;
  locked guard(&ctx.service_lock);
  netmgr_store_entry *e = bound_entry(handle, record);
  if (!e || (family != 4 && family != 6)) return -1;
  locked link(&ctx.links[e->link_id].lock);
  if (!any_up(*e)) return -1;
  memset(record, 0, sizeof *record);
  const netmgr_addr_record &r = e->link->addr[family == 4 ? 0 : 1];
  if (!r.valid) {
    DS_LOG("Net manager found no valid %s address for link_id[%d]", family == 4 ? "IPv4" : "IPv6", (int)e->link_id);
    return -1;
  }
  *record = r;
  return 0;
}

extern "C" int netmgr_service_get_link_mtu(netmgr_hndl handle, uint32_t *mtu) {
  if (!initialised()) return -1;
  locked guard(&ctx.service_lock);
  netmgr_store_entry *e = bound_entry(handle, mtu);
  if (!e) return -1;
  locked link(&ctx.links[e->link_id].lock);
  netmgr_link_info *l = e->link;
  const bool v4 = up(l, NETMGR_IDX_V4), v6 = up(l, NETMGR_IDX_V6), nip = up(l, NETMGR_IDX_NON_IP);
  if (!v4 && !v6 && !nip) {
    DS_LOG("Net manager data call is not connected for link id[%d]", (int)e->link_id);
    return -1;
  }
  uint32_t value = 0;
  switch (e->store->call_family) {
  case NETMGR_FAMILY_V4: value = v4 ? l->mtu[NETMGR_IDX_V4] : 0; break;
  case NETMGR_FAMILY_V6: value = v6 ? l->mtu[NETMGR_IDX_V6] : 0; break;
  case NETMGR_FAMILY_NON_IP: value = nip ? l->mtu[NETMGR_IDX_NON_IP] : 0; break;
  case NETMGR_FAMILY_V4V6:
    if (v4 && v6) value = l->mtu[NETMGR_IDX_V4] > l->mtu[NETMGR_IDX_V6] ? l->mtu[NETMGR_IDX_V4] : l->mtu[NETMGR_IDX_V6];
    else if (v4) value = l->mtu[NETMGR_IDX_V4];
    else if (v6) value = l->mtu[NETMGR_IDX_V6];
    break;
  default: break;
  }
  const bool matched = (e->store->call_family == NETMGR_FAMILY_V4 && v4) ||
                       (e->store->call_family == NETMGR_FAMILY_V6 && v6) ||
                       (e->store->call_family == NETMGR_FAMILY_NON_IP && nip) ||
                       (e->store->call_family == NETMGR_FAMILY_V4V6 && (v4 || v6));
  if (!matched) {
    DS_LOG("Net manager data call context is correpted");
    return -1;
  }
  if (value == 0) {
    DS_LOG("Net manager data call mtu stored is invalid");
    return -1;
  }
  *mtu = value;
  return 0;
}

extern "C" int netmgr_service_get_link_mtu_per_family(netmgr_hndl handle, uint32_t *mtu, uint32_t family_index) {
  if (!initialised()) return -1;
  locked guard(&ctx.service_lock);
  netmgr_store_entry *e = bound_entry(handle, mtu);
  if (!e || family_index >= NETMGR_IDX_COUNT) return -1;
  locked link(&ctx.links[e->link_id].lock);
  if (!up(e->link, (int)family_index)) {
    DS_LOG("Net manager data call is not connected for link id[%d]", (int)e->link_id);
    return -1;
  }
  if (e->link->mtu[family_index] == 0) {
    DS_LOG("Net manager data call mtu stored is invalid");
    return -1;
  }
  *mtu = e->link->mtu[family_index];
  return 0;
}

extern "C" int netmgr_nipd_register_callback(netmgr_hndl handle, dss_client_record *const *pair) {
  if (!initialised()) return -1;
  locked guard(&ctx.service_lock);
  netmgr_store_entry *e = find_entry(handle);
  if (!e || !pair || !*pair) return -1;
  e->store->client->nipd_rx_cb = (*pair)->nipd_rx_cb;
  e->store->client->nipd_user_data = (*pair)->nipd_user_data;
  DS_LOG("Register NIPD callback success");
  return 0;
}

namespace {

netmgr_apn_stats_entry *apn_entry(const char *apn, int32_t link_id, bool any_link) {
  for (netmgr_apn_stats_entry *a = ctx.apn_stats; a; a = a->next)
    if (strcasecmp(a->apn, apn) == 0 && (any_link || a->link_id == link_id)) return a;
  return nullptr;
}

// Live counters of the calls up on a link, a family from its first carrier.
int netmgr_service_sum_link_stats(int32_t link_id, int32_t family, netmgr_data_stats &out) {
  const struct {
    int idx;
    bool wanted;
  } fams[] = {{NETMGR_IDX_V4, carries_v4(family)}, {NETMGR_IDX_V6, carries_v6(family)}};
  for (const auto &f : fams) {
    if (!f.wanted) continue;
    for (auto &e : ctx.stores) {
      if (!e.in_use || !e.store || e.link_id != link_id) continue;
      if (!(f.idx == NETMGR_IDX_V4 ? carries_v4(e.store->call_family) : carries_v6(e.store->call_family))) continue;
      netmgr_data_stats s;
      if (query_stats(e.link, f.idx, s) != 0) return -1;
      add_stats(out, s);
      break;
    }
  }
  return 0;
}

}  // namespace

extern "C" int netmgr_service_get_pkt_stats(netmgr_hndl handle, netmgr_data_stats *stats) {
  if (!initialised()) return -1;
  locked guard(&ctx.service_lock);
  netmgr_store_entry *e = find_entry(handle);
  if (!e || !stats) return -1;
  *stats = {};
  netmgr_store &s = *e->store;
  if (e->link_id < 0 || e->link_id >= NETMGR_MAX_LINKS) {
    netmgr_apn_stats_entry *a = apn_entry(s.params.apn, -1, true);
    if (!a) return -1;
    netmgr_data_stats live{};
    if (a->link_id != -1 && netmgr_service_sum_link_stats(a->link_id, s.call_family, live) != 0) return -1;
    add_stats(*stats, live);
    if (carries_v4(s.call_family)) add_stats(*stats, a->saved[0]);
    if (carries_v6(s.call_family)) add_stats(*stats, a->saved[1]);
    return 0;
  }
  locked link(&ctx.links[e->link_id].lock);
  if (!any_up(*e)) return -1;
  netmgr_apn_stats_entry *a = apn_entry(s.params.apn, e->link_id, false);
  const struct {
    int idx;
    bool carried;
    const char *name;
  } fams[] = {{NETMGR_IDX_V4, carries_v4(s.call_family), "IPv4"}, {NETMGR_IDX_V6, carries_v6(s.call_family), "IPv6"}};
  for (const auto &f : fams) {
    if (!f.carried) continue;
    netmgr_data_stats q;
    if (query_stats(e->link, f.idx, q) != 0) {
      // Zeros for a family the modem did not answer would read as a call
      // that moved nothing: the caller learns the query failed.
      DS_LOG("Failed to get %s packet stats for netmgr_hndl[%p] and link id[%d]", f.name, (void *)(uintptr_t)handle,
             (int)e->link_id);
      *stats = {};
      return -1;
    }
    add_stats(*stats, q);
    if (a) add_stats(*stats, a->saved[f.idx]);
  }
  return 0;
}

extern "C" int netmgr_service_reset_pkt_stats(netmgr_hndl handle) {
  if (!initialised()) return -1;
  locked guard(&ctx.service_lock);
  netmgr_store_entry *e = bound_entry(handle, &handle);
  if (!e) return -1;
  locked link(&ctx.links[e->link_id].lock);
  if (!any_up(*e)) return -1;
  netmgr_store &s = *e->store;
  netmgr_apn_stats_entry *a = apn_entry(s.params.apn, e->link_id, false);
  for (int idx : {NETMGR_IDX_V4, NETMGR_IDX_V6}) {
    if (!(idx == NETMGR_IDX_V4 ? carries_v4(s.call_family) : carries_v6(s.call_family))) continue;
    if (!e->link->clients || !e->link->clients->reset_pkt_stats ||
        e->link->clients->reset_pkt_stats(e->link, idx) != 0)
      return -1;
    if (a) a->saved[idx] = {};
  }
  return 0;
}

namespace {

uint8_t decode_ext_bearer(netmgr_hndl, int32_t tech, uint32_t rat, uint64_t so) {
  if (tech == 0) {
    switch (rat) {
    case 1:
      if (so & 0x8) return 15;
      if (so & 0x10) return 16;
      if (so & 0x20) return 18;
      if ((so & 0x40) || ((so & 0x4) && (so & 0x2))) return 17;
      if (so & 0x4) return 12;
      if (so & 0x2) return 11;
      return 9;
    case 2:
      if (so & 0x100) return 13;
      if (so & 0x80) return 10;
      if (so & 0x200) return 20;
      return 0;
    case 3: return 14;
    case 4: return 19;
    case 5: return 21;
    default: DS_LOG("Unknown 3GPP RAT mask[0x%x]", (unsigned)rat); return 0;
    }
  }
  if (tech == 1) {
    switch (rat) {
    case 101: return 1;
    case 102: return 7;
    case 103: return 5;
    case 104: return 8;
    default: DS_LOG("Unknown 3GPP2 RAT mask[0x%x]", (unsigned)rat); return 0;
    }
  }
  return 0;
}

uint8_t decode_bearer(uint8_t *bearer, int32_t nw, uint32_t rat, uint32_t so) {
  if (nw == 0) {
    DS_LOG("Invalid params, bearer_type[%p] current_nw[%d]", (void *)bearer, (int)nw);
    return 0;
  }
  if (nw != 1) return 0;
  switch (rat) {
  case 0x1: return 1;
  case 0x2: return 2;
  case 0x4: return so == 0x8 ? 5 : 3;
  case 0x8: return (so == 0x8 || so == 0x20) ? 5 : 4;
  case 0x10: return 5;
  case 0x20: return 6;
  default: DS_LOG("Unknown CDMA RAT mask[0x%x]", (unsigned)rat); return 0;
  }
}

}  // namespace

extern "C" int netmgr_service_get_current_data_bearer_tech(netmgr_hndl handle, uint8_t *bearer) {
  if (!initialised()) return -1;
  locked guard(&ctx.service_lock);
  netmgr_store_entry *e = bound_entry(handle, bearer);
  if (!e) return -1;
  locked link(&ctx.links[e->link_id].lock);
  netmgr_link_info *l = e->link;
  *bearer = 0;
  if (!l || (!l->wds[0] && !l->wds[1])) {
    DS_LOG("Net manager IPv4 and IPv6 WDS handles for link id[%d] are invalid", (int)e->link_id);
    return -1;
  }
  int idx = -1;
  if (l->wds[0] && up(l, NETMGR_IDX_V4)) idx = NETMGR_IDX_V4;
  else if (l->wds[1] && up(l, NETMGR_IDX_V6)) idx = NETMGR_IDX_V6;
  const netmgr_link_client_ops *c = l->clients;
  int32_t tech = 0;
  uint32_t rat = 0;
  uint64_t so = 0;
  if (idx >= 0 && c && c->get_ext_bearer_tech && c->get_ext_bearer_tech(l, idx, &tech, &rat, &so) == 0) {
    *bearer = decode_ext_bearer(handle, tech, rat, so);
    return 0;
  }
  DS_LOG("Failed to get extended bearer tech for netmgr_hndl[%p] and link id[%d]", (void *)(uintptr_t)handle,
         (int)e->link_id);
  int32_t nw = 0;
  uint32_t rat_mask = 0, so_mask = 0;
  if (idx < 0 || !c || !c->get_bearer_tech || c->get_bearer_tech(l, idx, &nw, &rat_mask, &so_mask) != 0) return -1;
  *bearer = decode_bearer(bearer, nw, rat_mask, so_mask);
  return 0;
}

extern "C" int netmgr_service_nipd_send(netmgr_hndl handle, const void *data, uint32_t length, uint32_t data_type) {
  if (!initialised()) return -1;
  locked guard(&ctx.service_lock);
  netmgr_store_entry *e = bound_entry(handle, data);
  if (!e) return -1;
  locked link(&ctx.links[e->link_id].lock);
  netmgr_link_info *l = e->link;
  if (!up(l, NETMGR_IDX_NON_IP)) {
    DS_LOG("Net manager data call is not connected for link id[%d]", (int)e->link_id);
    return -1;
  }
  const uint32_t mtu = l->mtu[NETMGR_IDX_NON_IP];
  if (length > mtu || length > NETMGR_NIPD_MAX) {
    DS_LOG("Net manager non-ip payload data size (%d) is greater than the allowed MTU size(%d) for link id[%d]",
           (int)length, (int)mtu, (int)e->link_id);
    return -1;
  }
  if (!l->nipd || !l->clients || !l->clients->nipd_send) {
    DS_LOG("Invalid NIPD handle - failed to send uplink data for netmgr_hndl[%p] and link id[%d]",
           (void *)(uintptr_t)handle, (int)e->link_id);
    return -1;
  }
  auto *req = static_cast<netmgr_nipd_send_req *>(sys_malloc(sizeof(netmgr_nipd_send_req)));
  if (!req) return -1;
  memset(req, 0, sizeof *req);
  req->length = length;
  memcpy(req->payload, data, length);
  if (data_type == 2) req->mo_exception_valid = req->mo_exception = 1;
  const int rc = l->clients->nipd_send(l, req);
  sys_free(req);
  return rc;
}

namespace {

// The family whose WDS client carries a request about the call: IPv4 when
// its client is there and its call up, else IPv6 the same way, else (where
// the request allows it) the non-IP call's client.
int wds_family(const netmgr_link_info *l, bool non_ip) {
  if (l->wds[0] && !l->non_ip && up(l, NETMGR_IDX_V4)) return NETMGR_IDX_V4;
  if (l->wds[1] && up(l, NETMGR_IDX_V6)) return NETMGR_IDX_V6;
  if (non_ip && l->non_ip && l->wds[0] && up(l, NETMGR_IDX_NON_IP)) return NETMGR_IDX_NON_IP;
  return -1;
}

}  // namespace

extern "C" int netmgr_service_add_mo_exception_ipdata_filters(netmgr_hndl handle, const netmgr_filter_req *request,
                                                              netmgr_filter_rsp *response) {
  if (!initialised()) return -1;
  locked guard(&ctx.service_lock);
  netmgr_store_entry *e = bound_entry(handle, response);
  if (!e) return -1;
  if (!request || request->count > NETMGR_FILTERS_MAX) {
    DS_LOG("Invalid params, netmgr_hndl[%p], filter req[%p]", (void *)(uintptr_t)handle, (const void *)request);
    return -1;
  }
  locked link(&ctx.links[e->link_id].lock);
  if (!any_up(*e)) return -1;
  memset(response, 0, sizeof *response);
  auto *rsp = static_cast<netmgr_filter_rsp *>(sys_malloc(sizeof(netmgr_filter_rsp)));
  if (!rsp) {
    DS_LOG("Net manager allocating memory for adding filter response failed for netmgr_hndl[%p]",
           (void *)(uintptr_t)handle);
    return -1;
  }
  auto *req = static_cast<netmgr_filter_req *>(sys_malloc(sizeof(netmgr_filter_req)));
  if (!req) {
    DS_LOG("Net manager allocating memory for adding filter req failed for netmgr_hndl[%p]",
           (void *)(uintptr_t)handle);
    sys_free(rsp);
    return -1;
  }
  netmgr_link_info *l = e->link;
  const int32_t family = e->store->call_family;
  for (uint32_t i = 0; i < request->count; ++i) {
    const netmgr_filter &f = request->filters[i];
    int idx = -1;
    if (f.ip_version == 4 && carries_v4(family)) idx = NETMGR_IDX_V4;
    else if (f.ip_version == 6 && carries_v6(family)) idx = NETMGR_IDX_V6;
    if (idx < 0) continue;  // a family the call does not carry
    memset(req, 0, sizeof *req);
    req->list_valid = 1;
    req->count = 1;
    req->filters[0] = f;
    memset(rsp, 0, sizeof *rsp);
    const int rc = l->clients && l->clients->dfs_add_filters ? l->clients->dfs_add_filters(l, idx, req, rsp) : -1;
    if (rc == 0 && rsp->handles_valid && rsp->handle_count > 0) {
      response->handles[i] = rsp->handles[0];
      response->handles_valid = 1;
      response->handle_count++;
      continue;
    }
    if (rc != 0 && idx == NETMGR_IDX_V4)
      DS_LOG("Failed to add IPv4 filters for netmgr_hndl[%p] and link id[%d]", (void *)(uintptr_t)handle,
             (int)e->link_id);
    else if (rc != 0)
      DS_LOG("Failed to add IPv6 filters for netmgr_hndl[%p] and link id[%d]", (void *)(uintptr_t)handle,
             (int)e->link_id);
    if (rsp->errors_valid && rsp->error_count > 0) {
      response->errors[i] = rsp->errors[0];
      response->errors_valid = rsp->errors_valid;
      response->error_count++;
    }
  }
  sys_free(req);
  sys_free(rsp);
  return response->handle_count > 0 ? 0 : -1;
}

extern "C" int netmgr_service_remove_mo_exception_ipdata_filters(netmgr_hndl handle,
                                                                 const netmgr_filter_remove_req *request) {
  if (!initialised()) return -1;
  locked guard(&ctx.service_lock);
  netmgr_store_entry *e = bound_entry(handle, request);
  if (!e) return -1;
  if (request->count > NETMGR_FILTERS_MAX) {
    DS_LOG("Invalid params, netmgr_hndl[%p], filter count[%u]", (void *)(uintptr_t)handle, (unsigned)request->count);
    return -1;
  }
  locked link(&ctx.links[e->link_id].lock);
  if (!any_up(*e)) return -1;
  netmgr_link_info *l = e->link;
  if (!l->clients || !l->clients->dfs_remove_filters) return -1;
  auto *one = static_cast<netmgr_filter_remove_req *>(sys_malloc(sizeof(netmgr_filter_remove_req)));
  if (!one) return -1;
  int result = 0;
  for (uint32_t i = 0; i < request->count && result == 0; ++i) {
    memset(one, 0, sizeof *one);
    one->count = 1;
    one->handles[0] = request->handles[i];
    if (l->clients->dfs_remove_filters(l, NETMGR_IDX_V4, one) == 0) continue;
    if (l->clients->dfs_remove_filters(l, NETMGR_IDX_V6, one) == 0) continue;
    DS_LOG("Failed to remove filters for netmgr_hndl[%p] and link id[%d]", (void *)(uintptr_t)handle,
           (int)e->link_id);
    result = -1;
  }
  sys_free(one);
  return result;
}

extern "C" int netmgr_service_set_data_transfer_status(netmgr_hndl handle, uint32_t status) {
  if (!initialised()) return -1;
  locked guard(&ctx.service_lock);
  netmgr_store_entry *e = bound_entry(handle, &handle);
  if (!e) return -1;
  if (status > 2) {
    DS_LOG("Invalid params, netmgr_hndl[%p], status[%u]", (void *)(uintptr_t)handle, (unsigned)status);
    return -1;
  }
  locked link(&ctx.links[e->link_id].lock);
  netmgr_link_info *l = e->link;
  if (!l || (!l->wds[0] && !l->wds[1])) {
    DS_LOG("Net manager IPv4 and IPv6 WDS handles for link id[%d] are invalid", (int)e->link_id);
    return -1;
  }
  const int idx = wds_family(l, false);
  if (idx < 0 || !l->clients || !l->clients->set_transfer_status ||
      l->clients->set_transfer_status(l, idx, status) != 0) {
    DS_LOG("Failed to set data transfer status for netmgr_hndl[%p] and link id[%d]", (void *)(uintptr_t)handle,
           (int)e->link_id);
    return -1;
  }
  return 0;
}

extern "C" int netmgr_service_get_apn_rate_control(netmgr_hndl handle, netmgr_apn_rate_control *out) {
  if (!initialised()) return -1;
  locked guard(&ctx.service_lock);
  netmgr_store_entry *e = bound_entry(handle, out);
  if (!e) return -1;
  locked link(&ctx.links[e->link_id].lock);
  netmgr_link_info *l = e->link;
  const int idx = l ? wds_family(l, true) : -1;
  if (idx < 0) {
    DS_LOG("Net manager data call is not connected for link id[%d]", (int)e->link_id);
    return -1;
  }
  netmgr_apn_rate_control rc{};
  if (!l->clients || !l->clients->get_apn_rate_control || l->clients->get_apn_rate_control(l, idx, &rc) != 0) {
    DS_LOG("Failed to get APN rate control for netmgr_hndl[%p] and link id[%d]", (void *)(uintptr_t)handle,
           (int)e->link_id);
    return -1;
  }
  *out = rc;
  return 0;
}

extern "C" int netmgr_service_get_splmn_rate_control(netmgr_hndl handle, uint32_t *out) {
  if (!initialised()) return -1;
  locked guard(&ctx.service_lock);
  netmgr_store_entry *e = bound_entry(handle, out);
  if (!e) return -1;
  locked link(&ctx.links[e->link_id].lock);
  netmgr_link_info *l = e->link;
  const int idx = l ? wds_family(l, true) : -1;
  if (idx < 0) {
    DS_LOG("Net manager data call is not connected for link id[%d]", (int)e->link_id);
    return -1;
  }
  uint32_t value = 0;
  if (!l->clients || !l->clients->get_splmn_rate_control || l->clients->get_splmn_rate_control(l, idx, &value) != 0) {
    DS_LOG("Failed to get serving PLMN rate control for netmgr_hndl[%p] and link id[%d]", (void *)(uintptr_t)handle,
           (int)e->link_id);
    return -1;
  }
  *out = value;
  return 0;
}
