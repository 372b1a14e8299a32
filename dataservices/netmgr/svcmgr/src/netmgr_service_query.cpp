// The queries about a live call: technology, device name, addresses, MTU and
// the bearer technology, each under the service lock and its link's lock.
#include "netmgr_service.h"

#include <cstring>

#include "ds_log.h"
#include "netmgr_service_internal.h"

using namespace netmgr_svc;

extern "C" int netmgr_service_get_call_tech(netmgr_hndl handle, uint8_t *tech) {
  if (!initialised()) return -1;
  vekt_mutex_guard guard(&ctx.service_lock);
  netmgr_store_entry *e = bound_entry(handle, tech);
  if (!e) return -1;
  vekt_mutex_guard link(&ctx.links[e->link_id].lock);
  if (!any_up(*e)) return -1;
  *tech = 0;
  if (e->link->technology == NETMGR_LINK_TECH_3GPP) *tech = NETMGR_CALL_TECH_3GPP;
  else if (e->link->technology == NETMGR_LINK_TECH_3GPP2) *tech = NETMGR_CALL_TECH_3GPP2;
  else DS_LOG("Unknown data call technology[0x%x] on link id[%d]", (unsigned)e->link->technology, (int)e->link_id);
  return 0;
}

extern "C" int netmgr_service_get_device_name(netmgr_hndl handle, char *buffer, uint32_t length) {
  if (!initialised()) return -1;
  vekt_mutex_guard guard(&ctx.service_lock);
  netmgr_store_entry *e = bound_entry(handle, buffer);
  if (!e) return -1;
  if (length < NETMGR_DEV_NAME_MIN) {
    DS_LOG("Invalid params, netmgr_hndl[%p], buffer length[%u]", (void *)(uintptr_t)handle, (unsigned)length);
    return -1;
  }
  vekt_mutex_guard link(&ctx.links[e->link_id].lock);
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
  vekt_mutex_guard guard(&ctx.service_lock);
  netmgr_store_entry *e = bound_entry(handle, count);
  if (!e) return -1;
  vekt_mutex_guard link(&ctx.links[e->link_id].lock);
  if (!any_up(*e)) return -1;
  const int32_t f = e->store->call_family;
  *count = (carries_v4(f) && e->link->addr[NETMGR_IDX_V4].valid ? 1 : 0) + (carries_v6(f) && e->link->addr[NETMGR_IDX_V6].valid ? 1 : 0);
  return 0;
}

extern "C" int netmgr_service_get_ip_addr(netmgr_hndl handle, netmgr_addr_record *records, uint32_t count) {
  if (!initialised()) return -1;
  vekt_mutex_guard guard(&ctx.service_lock);
  netmgr_store_entry *e = bound_entry(handle, records);
  if (!e || count < 1) return -1;
  vekt_mutex_guard link(&ctx.links[e->link_id].lock);
  if (!any_up(*e)) return -1;
  memset(records, 0, count * sizeof *records);
  const int32_t f = e->store->call_family;
  uint32_t copied = 0;
  if (carries_v4(f) && e->link->addr[NETMGR_IDX_V4].valid) records[copied++] = e->link->addr[NETMGR_IDX_V4];
  if (copied < count && carries_v6(f) && e->link->addr[NETMGR_IDX_V6].valid) records[copied++] = e->link->addr[NETMGR_IDX_V6];
  return copied ? 0 : -1;
}

extern "C" int netmgr_service_get_ip_addr_per_family(netmgr_hndl handle, netmgr_addr_record *record, int32_t family) {
  if (!initialised()) return -1;
  vekt_mutex_guard guard(&ctx.service_lock);
  netmgr_store_entry *e = bound_entry(handle, record);
  if (!e || (family != NETMGR_FAMILY_V4 && family != NETMGR_FAMILY_V6)) return -1;
  vekt_mutex_guard link(&ctx.links[e->link_id].lock);
  if (!any_up(*e)) return -1;
  memset(record, 0, sizeof *record);
  const netmgr_addr_record &r = e->link->addr[family == NETMGR_FAMILY_V4 ? NETMGR_IDX_V4 : NETMGR_IDX_V6];
  if (!r.valid) {
    DS_LOG("Net manager found no valid %s address for link_id[%d]", family == NETMGR_FAMILY_V4 ? "IPv4" : "IPv6", (int)e->link_id);
    return -1;
  }
  *record = r;
  return 0;
}

extern "C" int netmgr_service_get_link_mtu(netmgr_hndl handle, uint32_t *mtu) {
  if (!initialised()) return -1;
  vekt_mutex_guard guard(&ctx.service_lock);
  netmgr_store_entry *e = bound_entry(handle, mtu);
  if (!e) return -1;
  vekt_mutex_guard link(&ctx.links[e->link_id].lock);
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
  vekt_mutex_guard guard(&ctx.service_lock);
  netmgr_store_entry *e = bound_entry(handle, mtu);
  if (!e || family_index >= NETMGR_IDX_COUNT) return -1;
  vekt_mutex_guard link(&ctx.links[e->link_id].lock);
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
  vekt_mutex_guard guard(&ctx.service_lock);
  netmgr_store_entry *e = bound_entry(handle, bearer);
  if (!e) return -1;
  vekt_mutex_guard link(&ctx.links[e->link_id].lock);
  netmgr_link_info *l = e->link;
  *bearer = 0;
  if (!l || (!l->wds[NETMGR_IDX_V4] && !l->wds[NETMGR_IDX_V6])) {
    DS_LOG("Net manager IPv4 and IPv6 WDS handles for link id[%d] are invalid", (int)e->link_id);
    return -1;
  }
  int idx = -1;
  if (l->wds[NETMGR_IDX_V4] && up(l, NETMGR_IDX_V4)) idx = NETMGR_IDX_V4;
  else if (l->wds[NETMGR_IDX_V6] && up(l, NETMGR_IDX_V6)) idx = NETMGR_IDX_V6;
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
