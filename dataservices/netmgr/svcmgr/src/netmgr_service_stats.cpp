// The packet statistics of a handle's calls: the modem's live counters plus
// what the APN's earlier calls saved.
#include "netmgr_service.h"

#include <cstring>
#include <initializer_list>
#include <strings.h>

#include "ds_log.h"
#include "netmgr_service_internal.h"

using namespace netmgr_svc;

namespace {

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
  vekt_mutex_guard guard(&ctx.service_lock);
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
  vekt_mutex_guard link(&ctx.links[e->link_id].lock);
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
  vekt_mutex_guard guard(&ctx.service_lock);
  netmgr_store_entry *e = bound_entry(handle, &handle);
  if (!e) return -1;
  vekt_mutex_guard link(&ctx.links[e->link_id].lock);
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
