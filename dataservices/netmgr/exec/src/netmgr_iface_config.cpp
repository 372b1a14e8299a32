// The interface configuration: a family of a call coming up, reconfigured
// or going down puts its addresses on the link's stack interface, changes
// or clears them, and tells the handles bound to the link. Runs on the
// command thread under the link's lock; the events go out once the command
// is done (netmgr_event_flush), with no lock held.
#include <string.h>

#include "ds_log.h"
#include "memheap.h"
#include "net_util.h"
#include "netmgr_exec.h"
#include "rmnet_bam.h"

namespace {

netmgr_ctx &ctx = g_netmgr_ctx;

struct link_lock {
  vekt_mutex_t *m;
  explicit link_lock(int32_t idx) : m(idx >= 0 && idx < NETMGR_MAX_LINKS ? &ctx.links[idx].lock : nullptr) {
    if (m) vekt_pimutex_lock(m);
  }
  ~link_lock() {
    if (m) vekt_pimutex_unlock(m);
  }
  link_lock(const link_lock &) = delete;
  link_lock &operator=(const link_lock &) = delete;
};

bool any_mode(const netmgr_link_info *l) {
  return l->call_flag[NETMGR_IDX_V4] || l->call_flag[NETMGR_IDX_V6] || l->call_flag[NETMGR_IDX_NON_IP];
}

// The family an operation concerns: its client checked against the call mode.
int family_of(nexo_client_type client, const netmgr_link_info *l) {
  if (l->non_ip) return client == l->wds[0] && l->call_flag[NETMGR_IDX_NON_IP] ? NETMGR_IDX_NON_IP : -1;
  if (client == l->wds[0] && l->call_flag[NETMGR_IDX_V4]) return NETMGR_IDX_V4;
  if (client == l->wds[1] && l->call_flag[NETMGR_IDX_V6]) return NETMGR_IDX_V6;
  return -1;
}

uint16_t stack_family(int f) { return f == NETMGR_IDX_V4 ? 2 : 3; }

net_iface_addr_config addr_config(const netmgr_link_info *l, int f) {
  net_iface_addr_config c{};
  c.family = stack_family(f);
  const netmgr_addr_record &r = l->addr[f];
  if (f == NETMGR_IDX_V4) {
    memcpy(c.addr, r.addr, 4);
    memcpy(c.gateway, r.gateway, 4);
    c.mask = l->ipv4_mask;
  } else {
    memcpy(c.addr, r.addr, 16);
    memcpy(c.gateway, r.gateway, 16);
  }
  return c;
}

uint32_t mtu_of(const netmgr_link_info *l, int f) { return l->mtu[f] ? l->mtu[f] : RMNET_MTU; }

bool carries(int32_t family, int f) {
  if (f == NETMGR_IDX_V4) return family == NETMGR_FAMILY_V4 || family == NETMGR_FAMILY_V4V6;
  if (f == NETMGR_IDX_V6) return family == NETMGR_FAMILY_V6 || family == NETMGR_FAMILY_V4V6;
  return family == NETMGR_FAMILY_NON_IP;
}

// After a bring-up: tell the handles bound to the record, and take a
// family that could not be configured away from them.
void tell_bringup(netmgr_link_info *l, int f, bool ok, int32_t event) {
  if (!any_mode(l)) return;
  for (auto &e : ctx.stores) {
    if (!e.in_use || !e.store || e.link != l) continue;
    netmgr_store &s = *e.store;
    int32_t ev = event;
    if (ok) {
      if (f == NETMGR_IDX_V4 && s.call_family == NETMGR_FAMILY_V6) continue;
      if (f == NETMGR_IDX_V6 && s.call_family == NETMGR_FAMILY_V4) continue;
      // Each handle gets the event its own family calls for.
      const int other = f == NETMGR_IDX_V4 ? NETMGR_IDX_V6 : NETMGR_IDX_V4;
      if (s.call_family == NETMGR_FAMILY_V4V6 && f != NETMGR_IDX_NON_IP && l->call_state[other] == NETMGR_STATE_UP)
        ev = DSS_EVT_NET_NEWADDR;
    } else if (f != NETMGR_IDX_NON_IP) {
      if (!carries(s.call_family, f)) continue;
      const int other = f == NETMGR_IDX_V4 ? NETMGR_IDX_V6 : NETMGR_IDX_V4;
      l->call_flag[f] = 0;
      if (s.call_family != NETMGR_FAMILY_V4V6 || !l->call_flag[other]) e.link_id = -1;
      // A dual-stack handle whose other family stays loses only this one.
      if (s.call_family == NETMGR_FAMILY_V4V6 && l->call_flag[other]) continue;
    } else {
      l->call_flag[f] = 0;
      e.link_id = -1;
    }
    if (!s.release_pending) netmgr_event_post(s.handle, ev, l->link_index, nullptr, 0);
  }
}

int32_t bring_up(nexo_client_type client, netmgr_link_info *l, bool reconfig) {
  const int f = family_of(client, l);
  if (f < 0) {
    DS_LOG("Invalid handle[%p] or call mode[%d] for link[%d]", (void *)(uintptr_t)client,
           (int)(l->call_flag[0] | l->call_flag[1] << 1 | l->call_flag[2] << 2), (int)l->link_index);
    return NETMGR_STATE_INITED;
  }
  const int idx = (int)l->link_index;
  l->call_state[f] = NETMGR_STATE_INITED;
  const char *verb = reconfig ? "Re-configure" : "Configure";
  if (f == NETMGR_IDX_V6) DS_LOG("%s link[%d] to bring-up IPv6 data call", verb, idx);
  else if (l->non_ip) DS_LOG("Configure link info[%p] to bring-up Non-IP data call", (void *)l);
  else DS_LOG("%s link[%d] to bring-up %s data call", verb, idx, "IPv4");
  bool ok = true;
  if (!l->non_ip) {
    const uint16_t fam = stack_family(f);
    if (reconfig && net_iface_clear_addr(l->name, fam) != 0)
      DS_LOG("Failed to clear link[%d] to re-configure IP family[%d]", idx, (int)fam);
    net_iface_addr_config c = addr_config(l, f);
    ok = net_iface_set_addr(l->name, &c, mtu_of(l, f)) == 0;
    if (!ok)
      DS_LOG(reconfig ? "Failed to re-configure link[%d] to bring-up IP family[%d]"
                      : "Failed to configure link[%d] to bring-up IP family[%d]",
             idx, (int)fam);
    else
      DS_LOG(reconfig ? "Successfully re-configured the link[%d] to bring-up IP family[%d]"
                      : "Successfully configured the link[%d] to bring-up IP family[%d]",
             idx, (int)fam);
  }
  if (ok) l->call_state[f] = NETMGR_STATE_UP;
  tell_bringup(l, f, ok, ok ? (reconfig ? DSS_EVT_NET_RECONFIGURED : DSS_EVT_NET_IS_CONN) : DSS_EVT_NET_NO_NET);
  if (!any_mode(l)) {
    DS_LOG("Releasing the link[%d], link_info[%p], as there are no calls associated", idx, (void *)l);
    netmgr_call_mgr_link_drop(l);
  }
  return ok ? NETMGR_STATE_UP : NETMGR_STATE_INITED;
}

}  // namespace

extern "C" int32_t netmgr_iface_config_bringup(nexo_client_type client, netmgr_link_info *l) {
  DS_LOG(" Link info in netmgr_iface_config_bringup %p ", (void *)l);
  if (!client || !l) {
    DS_LOG("Invalid params, clnt_hndl[%p], link_info [%p]", (void *)(uintptr_t)client, (void *)l);
    return NETMGR_STATE_INITED;
  }
  link_lock guard(l->link_index);
  return bring_up(client, l, false);
}

extern "C" int32_t netmgr_iface_reconfig_bringup(nexo_client_type client, netmgr_link_info *l) {
  DS_LOG(" Link info in netmgr_iface_reconfig_bringup %p ", (void *)l);
  if (!l) {
    DS_LOG("Link Info is NULL");
    return NETMGR_STATE_INITED;
  }
  if (!client) {
    DS_LOG("Invalid params, clnt_hndl[%p] link_id[%d]", (void *)(uintptr_t)client, (int)l->link_index);
    return NETMGR_STATE_INITED;
  }
  link_lock guard(l->link_index);
  return bring_up(client, l, true);
}

extern "C" int32_t netmgr_iface_config_bringdown(nexo_client_type client, netmgr_link_info *l, int clear) {
  DS_LOG(" Link info in netmgr_iface_config_bringdown %p ", (void *)l);
  if (!client || !l) {
    DS_LOG("Invalid params, clnt_hndl[%p] link_info [%p] ", (void *)(uintptr_t)client, (void *)l);
    return NETMGR_STATE_INITED;
  }
  link_lock guard(l->link_index);
  const int f = family_of(client, l);
  if (f < 0) {
    DS_LOG("Invalid handle[%p] or call mode[%d] for link[%d]", (void *)(uintptr_t)client,
           (int)(l->call_flag[0] | l->call_flag[1] << 1 | l->call_flag[2] << 2), (int)l->link_index);
    return NETMGR_STATE_INITED;
  }
  const int idx = (int)l->link_index;
  l->call_state[f] = NETMGR_STATE_INITED;
  if (f == NETMGR_IDX_V4) DS_LOG("Configure link[%d] to bring-down IPv4 data call", idx);
  else if (f == NETMGR_IDX_V6) DS_LOG("Configure link[%d] to bring-down IPv6 data call", idx);
  else DS_LOG("Configure link info[%p] to bring-down Non ip data call", (void *)l);
  if (!l->non_ip) {
    const uint16_t fam = stack_family(f);
    if (clear) {
      if (net_iface_clear_addr(l->name, fam) != 0)
        DS_LOG("Failed to clear link[%d] to re-configure IP family[%d]", idx, (int)fam);
      l->addr[f].valid = 0;
    }
    DS_LOG("Successfully configured the link[%d] to bring-down IP family[%d]", idx, (int)fam);
  }
  const int other = f == NETMGR_IDX_V4 ? NETMGR_IDX_V6 : NETMGR_IDX_V4;
  for (auto &e : ctx.stores) {
    if (!e.in_use || !e.store || e.link != l) continue;
    netmgr_store &s = *e.store;
    bool affected = false;
    int32_t ev = DSS_EVT_NET_NO_NET;
    if (f != NETMGR_IDX_NON_IP && carries(s.call_family, f)) {
      if (s.call_family == NETMGR_FAMILY_V4V6 && !s.stop_asked && l->call_state[other] != NETMGR_STATE_INITED)
        ev = DSS_EVT_NET_DELADDR;
      l->call_flag[f] = 0;
      if (s.call_family != NETMGR_FAMILY_V4V6 || s.stop_asked || !l->call_flag[other]) e.link_id = -1;
      affected = true;
    } else if (f == NETMGR_IDX_NON_IP && s.call_family == NETMGR_FAMILY_NON_IP) {
      l->call_flag[f] = 0;
      e.link_id = -1;
      affected = true;
    }
    // A dual-stack handle hears NO_NET once, when its last family goes.
    if (affected && ev == DSS_EVT_NET_NO_NET && s.call_family == NETMGR_FAMILY_V4V6 && l->call_flag[other] &&
        s.stop_asked)
      affected = false;
    if (affected && !s.release_pending) netmgr_event_post(s.handle, ev, idx, nullptr, 0);
    if (!any_mode(l)) s.stop_asked = 0;
  }
  if (!any_mode(l)) {
    DS_LOG("Releasing the link[%d] link_info[%p], as there are no calls associated", idx, (void *)l);
    netmgr_call_mgr_link_drop(l);
  }
  return NETMGR_STATE_INITED;
}

namespace {

// The events raised during one command. The command thread is the only
// producer outside a caller's stop (which runs under the service lock and
// flushes nothing itself), so a small table serves; a full one drops and
// counts.
constexpr int kPending = 2 * NETMGR_MAX_STORES;
struct pending_event {
  netmgr_hndl handle;
  int32_t event;
  int32_t link_index;
  void *data;
  uint32_t length;
};
pending_event g_pending[kPending];
int g_npending;
vekt_mutex_t g_pending_lock;
bool g_pending_lock_up;

void pending_lock() {
  if (!g_pending_lock_up) {
    vekt_pimutex_init(&g_pending_lock);
    g_pending_lock_up = true;
  }
  vekt_pimutex_lock(&g_pending_lock);
}

}  // namespace

extern "C" void netmgr_event_post(netmgr_hndl handle, int32_t event, int32_t link_index, const void *data,
                                  uint32_t length) {
  void *copy = nullptr;
  if (data && length) {
    copy = sys_malloc(length);
    if (!copy) {
      DS_LOG("Net manager NIPD DL data allocation failed for link id[%d]", (int)link_index);
      return;
    }
    memcpy(copy, data, length);
  }
  pending_lock();
  if (g_npending == kPending) {
    vekt_pimutex_unlock(&g_pending_lock);
    DS_LOG("Net manager event[%d] for handle[%p] dropped", (int)event, (void *)(uintptr_t)handle);
    sys_free(copy);
    return;
  }
  g_pending[g_npending++] = {handle, event, link_index, copy, length};
  vekt_pimutex_unlock(&g_pending_lock);
}

// The events still waiting from an earlier boot, and their copies, went
// with its heap; its lock with its kernel.
extern "C" void netmgr_event_forget_boot(void) {
  g_npending = 0;
  g_pending_lock_up = false;
}

extern "C" void netmgr_event_flush(void) {
  for (;;) {
    pending_lock();
    if (g_npending == 0) {
      vekt_pimutex_unlock(&g_pending_lock);
      return;
    }
    pending_event ev = g_pending[0];
    memmove(&g_pending[0], &g_pending[1], (size_t)(g_npending - 1) * sizeof g_pending[0]);
    --g_npending;
    vekt_pimutex_unlock(&g_pending_lock);
    // The handle may have been released since: its callback is looked up
    // now, under the service lock, and called with no lock held.
    dss_client_record rec{};
    if (ctx.initialised) vekt_pimutex_lock(&ctx.service_lock);
    for (const auto &e : ctx.stores)
      if (e.in_use && e.store && e.store->handle == ev.handle && e.store->client) rec = *e.store->client;
    if (ctx.initialised) vekt_pimutex_unlock(&ctx.service_lock);
    dss_evt_payload payload{ev.data, ev.length};
    DS_LOG("Net manager event[%d] for handle[%p] on link[%d]", (int)ev.event, (void *)(uintptr_t)ev.handle,
           (int)ev.link_index);
    // A loaded application's handle has the kernel-call family's callback,
    // which copies the payload into the application's memory and waits for
    // its answer.
    if (ev.data && ev.length && rec.nipd_rx_cb) rec.nipd_rx_cb(ev.handle, rec.nipd_user_data, ev.event, &payload);
    else if (rec.event_cb) rec.event_cb(ev.handle, rec.user_data, ev.event, &payload, ev.link_index);
    sys_free(ev.data);
  }
}
