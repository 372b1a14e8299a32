// The call manager: link records with their message clients, one start
// request per family of a call, abort or stop, and the modem's
// asynchronous answers on the command thread. Handles whose calls get the
// same mux id share the modem's call through the reference counts.
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <initializer_list>

#include "ds_log.h"
#include "ds_util.h"
#include "memheap.h"
#include "netmgr_exec.h"

namespace {

// The context shared with the service layer. Its store slots tie a handle's store to a link
// record, and its link table holds the lock and reference counts of each link index.
netmgr_ctx &ctx = g_netmgr_ctx;

// Marks a family with no transaction running. Zero is not used for this, so a zeroed record must
// have its transaction fields set explicitly.
constexpr uint32_t kNoTxn = 0xffffffffu;
constexpr int32_t kTechUnknown = 0x7fffffff;
// Set once the data format has been accepted, and cleared by netmgr_call_mgr_reset.
bool g_format_done;

// The records the call manager made: a command still queued for a record
// freed meanwhile is recognised and dropped, not followed.
netmgr_link_info *g_live[NETMGR_MAX_STORES];

// Holds a link's mutex for the length of a scope, so each early return gives it back. An index out
// of range locks nothing, so callers check the index before they touch the table.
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

const char *family_name(int f) { return f == NETMGR_IDX_V4 ? "IPv4" : f == NETMGR_IDX_V6 ? "IPv6" : "Non IP"; }

// True while at least one family is starting or up on the record. When it turns false the record
// has no call left to serve.
bool any_mode(const netmgr_link_info *l) {
  return l->call_flag[NETMGR_IDX_V4] || l->call_flag[NETMGR_IDX_V6] || l->call_flag[NETMGR_IDX_NON_IP];
}

// Finds the family from the client an answer came in on. A zero client is refused first, because
// unused client fields are zero too and would match.
int family_of(const netmgr_link_info *l, nexo_client_type client) {
  if (!client) return -1;
  // A non-IP record keeps its client in wds[0], the place of the IPv4 one, so this flag has to be
  // looked at before the comparisons below.
  if (l->non_ip) return client == l->wds[0] ? NETMGR_IDX_NON_IP : -1;
  if (client == l->wds[0]) return NETMGR_IDX_V4;
  if (client == l->wds[1]) return NETMGR_IDX_V6;
  return -1;
}

void set_names(netmgr_link_info *l, int idx) { snprintf(l->name, sizeof l->name, "rmnet_data%d", idx); }

// Gives back whichever clients the record has and clears each field, even where the release
// failed, so a second call finds nothing to release. One failure does not stop the others; it only
// turns the result into -1.
int release_clients(netmgr_link_info *l) {
  int rc = 0;
  struct {
    uint32_t *h;
    bool wds;
    const char *line;
  } clients[] = {
      {&l->wds[0], true, l->non_ip ? "Non IP NEXO WDS client release failed for link id[%d]"
                                   : "IPv4 NEXO WDS client release failed for link id[%d]"},
      {&l->wds[1], true, "IPv6 NEXO WDS client release failed for link id[%d]"},
      {&l->dfs[0], false, "IPv4 NEXO DFS client release failed for link id[%d]"},
      {&l->dfs[1], false, "IPv6 NEXO DFS client release failed for link id[%d]"},
      {&l->nipd, false, "NEXO NIPD client release failed for link id[%d]"},
  };
  for (auto &c : clients) {
    if (!*c.h) continue;
    const int r = c.wds ? netmgr_wds_client_release(l, (int)l->link_index, *c.h)
                        : (c.h == &l->nipd ? netmgr_nipd_client_release(*c.h) : netmgr_dfs_client_release(*c.h));
    if (r != 0) {
      DS_LOG(c.line, (int)l->link_index);
      rc = -1;
    }
    *c.h = 0;
  }
  return rc;
}

// Takes the record off the live list, after which netmgr_call_mgr_link_live no longer recognises
// it.
void forget(netmgr_link_info *l) {
  for (auto &p : g_live)
    if (p == l) p = nullptr;
}

// Frees the memory only. The clients have to be released beforehand, since their handles are lost
// with the record. The list entry goes first, so no freed address stays listed.
void link_free(netmgr_link_info *l) {
  if (!l) return;
  forget(l);
  sys_free(l);
}

// Sets the modem's data format on the first link and does nothing for later ones. After a failure
// the flag stays false, so the next link tries again.
int wda_configure() {
  if (g_format_done) return 0;
  nm_wda_format f{};
  f.qos_format_valid = 1;
  f.qos_format = 0;
  f.ul_aggr_valid = f.dl_aggr_valid = 1;
  f.ul_aggr = f.dl_aggr = 5;
  if (netmgr_wda_set_data_format("rmnet_data0", &f, nullptr) != 0) {
    DS_LOG("Configuring the WDA format for %s failed", "rmnet_data0");
    return -1;
  }
  g_format_done = true;
  return 0;
}

// Builds a record with the clients its kind of call needs: two WDS and two DFS clients for IP, or
// one WDS and one NIPD client for non-IP. The result is either a complete record on the live list
// or null with everything given back.
netmgr_link_info *link_create(netmgr_store *store, int link_index) {
  auto *l = static_cast<netmgr_link_info *>(sys_malloc(sizeof(netmgr_link_info)));
  if (!l) {
    DS_LOG("Link object allocation failed for link id[%d]", link_index);
    return nullptr;
  }
  memset(l, 0, sizeof *l);
  DS_LOG("Netmgr LINK INFO CREATED [%p]", (void *)l);
  set_names(l, link_index);
  // The real index is known only when the modem names a mux id in the start answer; the link_index
  // argument serves for names and logs until then.
  l->link_index = -1;
  l->technology = kTechUnknown;
  for (auto &f : l->fam) f.start_txn = f.stop_txn = kNoTxn;
  const netmgr_call_params &p = store->params;
  // Either a non-IP technology or a non-IP family preference is enough, and each counts only with
  // its valid flag set.
  l->non_ip = (p.ext_tech_pref_valid && p.ext_tech_pref == NETMGR_NON_IP_TECH) ||
              (p.ip_family_pref_valid && p.ip_family_pref == NETMGR_FAMILY_NON_IP);
  bool ok = true;
  if (!l->non_ip) {
    // Each handle starts at 0 and is stored even after a failed step. If the IPv6 WDS client
    // fails, for instance, the IPv4 one is already in the record for release_clients to find, and
    // the DFS steps are skipped.
    nexo_client_type v4 = 0, v6 = 0, d4 = 0, d6 = 0;
    if (netmgr_wds_client_init(l, link_index, &v4) != 0) {
      DS_LOG("IPv4 NEXO WDS client initialization failed for link id[%d]", link_index);
      ok = false;
    }
    l->wds[0] = v4;
    if (ok && netmgr_wds_client_init(l, link_index, &v6) != 0) {
      DS_LOG("IPv6 NEXO WDS client initialization failed for link id[%d]", link_index);
      ok = false;
    }
    l->wds[1] = v6;
    if (ok) DS_LOG("IPv4/IPv6 NEXO WDS handles[%p]/[%p] created successfully for link id[%d]", (void *)(uintptr_t)v4,
                   (void *)(uintptr_t)v6, link_index);
    if (ok && netmgr_dfs_client_init(l, link_index, &d4) != 0) {
      DS_LOG("IPv4 NEXO DFS client initialization failed for link id[%d]", link_index);
      ok = false;
    }
    l->dfs[0] = d4;
    if (ok && netmgr_dfs_client_init(l, link_index, &d6) != 0) {
      DS_LOG("IPv6 NEXO DFS client initialization failed for link id[%d]", link_index);
      ok = false;
    }
    l->dfs[1] = d6;
    if (ok) DS_LOG("IPv4/IPv6 NEXO DFS handles[%p]/[%p] created successfully for link id[%d]", (void *)(uintptr_t)d4,
                   (void *)(uintptr_t)d6, link_index);
  } else {
    nexo_client_type w = 0, n = 0;
    if (netmgr_wds_client_init(l, link_index, &w) != 0) {
      DS_LOG("IPv4 NEXO WDS client initialization failed for link id[%d]", link_index);
      ok = false;
    }
    l->wds[0] = w;
    if (ok && netmgr_nipd_client_init(l, link_index, &n) != 0) {
      DS_LOG("NEXO NIPD client initialization failed for link id[%d]", link_index);
      ok = false;
    }
    l->nipd = n;
    if (ok && netmgr_nipd_register_dl(n) != 0) {
      DS_LOG("NIPD client downlink data indication registration failed for link info[%p]", (void *)l);
      ok = false;
    }
    if (ok) DS_LOG("Non-IP NEXO WDS/NIPD handles [%p]/[%p] created successfully for link info[%p]",
                   (void *)(uintptr_t)w, (void *)(uintptr_t)n, (void *)l);
  }
  if (ok && wda_configure() != 0) {
    DS_LOG("Link data format configuration failed");
    ok = false;
  }
  // Takes the first free entry of the live list. A full list fails the creation, because an
  // unlisted record would be treated as not the call manager's own.
  netmgr_link_info **slot = nullptr;
  for (auto &p2 : g_live)
    if (!p2 && !slot) slot = &p2;
  if (ok && !slot) ok = false;
  if (!ok) {
    // The record is not on the live list yet, so it is freed directly rather than through
    // link_free.
    release_clients(l);
    sys_free(l);
    return nullptr;
  }
  *slot = l;
  l->clients = &netmgr_nexo_link_clients;
  return l;
}

// Sends the start request of one family. A return of 0 means the request is out or the family
// already has a call; the outcome arrives later in netmgr_call_mgr_start_rsp.
int start_iface(netmgr_link_info *l, netmgr_store *store, int32_t pref, int mode) {
  if (!store || !l) {
    DS_LOG("Invalid input params, st_info or link info is NULL");
    return -1;
  }
  if (mode != 1) return -1;
  // A preference of 6 selects IPv6 and 2 selects non-IP; every other value selects IPv4.
  const int f = pref == 6 ? NETMGR_IDX_V6 : pref == 2 ? NETMGR_IDX_NON_IP : NETMGR_IDX_V4;
  // A second start of the same family sends nothing, so a running transaction is not overwritten.
  if (l->call_flag[f]) return 0;
  netmgr_family_call &fc = l->fam[f];
  // Clears the last attempt's result, which netmgr_call_mgr_start_rsp would otherwise read as a
  // failure of this one.
  fc.start_status = fc.start_error = 0;
  // The request carries the one family it asks for; a dual-stack handle's
  // own parameters keep asking for both.
  netmgr_call_params req = store->params;
  if (store->call_family == NETMGR_FAMILY_V4V6) {
    req.ip_family_pref_valid = 1;
    req.ip_family_pref = pref;
  }
  DS_LOG(f == NETMGR_IDX_V4   ? "Sending SNI for v4 call link info %p, call mode %d"
         : f == NETMGR_IDX_V6 ? "Sending SNI for v6 call link info %p, call mode %d"
                              : "Sending SNI for Non IP call link info %p, call mode %d",
         (void *)l, mode);
  const nexo_client_type client = f == NETMGR_IDX_V6 ? l->wds[1] : l->wds[0];
  uint32_t txn = 0;
  // The transaction id is kept because an abort has to name it. The family's flag goes up on
  // sending, not on the answer, so a stop in between finds something to stop.
  if (netmgr_wds_start_nw_if(client, (int)l->link_index, &req, &txn) == 0) {
    fc.start_pending = 1;
    fc.start_txn = txn;
    l->call_flag[f] = 1;
    return 0;
  }
  fc.start_pending = 0;
  fc.start_txn = kNoTxn;
  // No answer will come for a request that was never sent, so the reason is stored here: type 255,
  // code 201, which the log prints in the order code/type.
  store->end_reason[f] = {255, 201};
  DS_LOG("Start network interface failed on link info[%p] with code/type [%d/%d] for %s call", (void *)l, 201, 255,
         family_name(f));
  if (f == NETMGR_IDX_NON_IP) l->call_flag[f] = 0;
  return -1;
}

// Ends one family's call: an abort if its start is still unanswered, otherwise a stop request. A
// family without a call returns 0, so a repeated stop does no harm.
int stop_iface(netmgr_link_info *l, netmgr_store *, int f) {
  if (!l || f < 0 || f >= NETMGR_IDX_COUNT || !l->call_flag[f]) return 0;
  netmgr_family_call &fc = l->fam[f];
  const nexo_client_type client = f == NETMGR_IDX_V6 ? l->wds[1] : l->wds[0];
  fc.stop_pending = 0;
  if (fc.start_pending) {
    // The abort names the start that is running: its own transaction.
    uint8_t aborted = 0;
    if (netmgr_wds_abort(client, (int)l->link_index, (uint16_t)fc.start_txn, &aborted) != 0) {
      DS_LOG("Failed to abort network interface using %s bound handle for link id[%d]", family_name(f),
             (int)l->link_index);
      return -1;
    }
    // With aborted at 0 the modem did not cancel the start, and the code goes on to an ordinary
    // stop below.
    if (aborted) {
      fc.start_pending = 0;
      fc.start_txn = kNoTxn;
      l->call_flag[f] = 0;
      // The call is gone without a stop: the handles hear it as a stop's end.
      if (!any_mode(l)) {
        // Only handles bound to this record and not already being released are told, and only when
        // its last family has gone.
        for (auto &e : ctx.stores)
          if (e.in_use && e.store && e.link == l && !e.store->release_pending)
            netmgr_event_post(e.store->handle, DSS_EVT_NET_NO_NET, -1, nullptr, 0);
        // Posted events wait in the relay until a flush. This stop may run on a caller's thread,
        // so an empty command is queued to have the command thread deliver them. If the queue
        // refuses it, the command is still ours to release.
        if (netmgr_cmd *cmd = netmgr_exec_get_cmd()) {
          cmd->type = NETMGR_EVENTS_CMD;
          if (netmgr_exec_put_cmd(cmd) != 0) netmgr_exec_release_cmd(cmd);
        }
      }
      return 0;
    }
  }
  // Cleared before sending, because netmgr_call_mgr_stop_rsp looks at the stop status of all the
  // families and would take an old error for a new one.
  fc.stop_status = fc.stop_error = 0;
  uint32_t txn = 0;
  if (netmgr_wds_stop_nw_if(client, (int)l->link_index, fc.pkt_data_handle, &txn) != 0) {
    DS_LOG("Failed to stop network interface using %s bound handle for link info[%p]", family_name(f), (void *)l);
    return -1;
  }
  fc.stop_pending = 1;
  fc.stop_txn = txn;
  return 0;
}

int release_clients_op(netmgr_link_info *l) { return l ? release_clients(l) : -1; }

// The first slot bound to the record, or null if no handle is attached.
netmgr_store_entry *slot_of(const netmgr_link_info *l) {
  for (auto &e : ctx.stores)
    if (e.in_use && e.store && e.link == l) return &e;
  return nullptr;
}

// Keeps one entry per APN name and lets a link index belong to one entry at a time. If index 1 was
// held by "ims" and a call for "internet" now gets it, "ims" goes to -1 and "internet" to 1.
void update_apn_stats(const netmgr_store &s, int32_t idx) {
  for (netmgr_apn_stats_entry *a = ctx.apn_stats; a; a = a->next)
    if (a->link_id == idx) a->link_id = -1;
  DS_LOG("Search for APN name [%s], Link Id is [%d]", s.params.apn, (int)idx);
  // Names are compared without regard to case, so "Internet" reuses the entry of "internet".
  for (netmgr_apn_stats_entry *a = ctx.apn_stats; a; a = a->next)
    if (strcasecmp(a->apn, s.params.apn) == 0) {
      a->link_id = idx;
      return;
    }
  // A failed allocation only leaves the APN without an entry; the call itself goes on.
  auto *a = static_cast<netmgr_apn_stats_entry *>(sys_malloc(sizeof(netmgr_apn_stats_entry)));
  if (!a) return;
  memset(a, 0, sizeof *a);
  memcpy(a->apn, s.params.apn, NETMGR_APN_MAX);
  a->link_id = idx;
  netmgr_apn_stats_entry **tail = &ctx.apn_stats;
  while (*tail) tail = &(*tail)->next;
  *tail = a;
  DS_LOG("Add entry for APN name [%s], Link Id [%d]", a->apn, (int)idx);
}

// Queues a state machine command for one family of the record. Once queued, the command belongs to
// the executive; if it is refused, it is released here. The link index must already be valid,
// since it is narrowed to a byte and selects the machine.
int post_call_cmd(uint8_t type, netmgr_link_info *l, nexo_client_type client, int f) {
  netmgr_cmd *cmd = netmgr_exec_get_cmd();
  if (!cmd) return -1;
  cmd->type = type;
  cmd->link_index = (uint8_t)l->link_index;
  cmd->link = l;
  cmd->client = client;
  // Each link has three machines in a row, so IPv6 on link 2 gets 2 * 3 + 1 = 7.
  cmd->sm_instance = (uint8_t)NETMGR_SM_INSTANCE(l->link_index, f);
  if (netmgr_exec_put_cmd(cmd) != 0) {
    netmgr_exec_release_cmd(cmd);
    return -1;
  }
  return 0;
}

// Another handle already holds this family's call on the link: the new
// record takes over what the configured one has, without configuring the
// stack again.
bool join_shared(netmgr_link_info *l, netmgr_store_entry &mine, int f) {
  for (auto &e : ctx.stores) {
    // Passes over this handle's own slot, free slots, slots on the same record and those on
    // another link index.
    if (&e == &mine || !e.in_use || !e.link || e.link == l || e.link_id != l->link_index) continue;
    const netmgr_link_info *o = e.link;
    // A call still coming up has no addresses to copy yet, so only one that is up can be joined.
    if (o->call_state[f] != NETMGR_STATE_UP || !o->call_flag[f]) continue;
    l->fam[f].pkt_data_handle = o->fam[f].pkt_data_handle;
    l->mtu[f] = o->mtu[f];
    l->technology = o->technology;
    if (f < 2) l->addr[f] = o->addr[f];
    l->ipv4_mask = o->ipv4_mask;
    // The family goes straight to up, as no connect command is posted on this path. The pending
    // start is closed here too, because the caller returns at once.
    l->call_state[f] = NETMGR_STATE_UP;
    l->fam[f].start_pending = 0;
    l->fam[f].start_txn = kNoTxn;
    // A dual-stack handle whose IPv4 call is up has already heard that it is connected, so its
    // IPv6 call is announced as a new address. In the other cases the event is the connected one.
    const bool second = f == NETMGR_IDX_V6 && mine.store->call_family == NETMGR_FAMILY_V4V6 &&
                        l->call_state[NETMGR_IDX_V4] == NETMGR_STATE_UP;
    netmgr_event_post(mine.store->handle, second ? DSS_EVT_NET_NEWADDR : DSS_EVT_NET_IS_CONN, l->link_index, nullptr,
                      0);
    return true;
  }
  return false;
}

}  // namespace

const netmgr_call_mgr_ops netmgr_call_mgr_table = {
    .link_create = link_create,
    .start_iface = start_iface,
    .stop_iface = stop_iface,
    .release_clients = release_clients_op,
    .link_free = link_free,
};

// Compares addresses only and never reads the record, so it can be asked about a pointer whose
// record has been freed.
extern "C" int netmgr_call_mgr_link_live(const netmgr_link_info *link) {
  if (!link) return 0;
  for (auto *p : g_live)
    if (p == link) return 1;
  return 0;
}

// Drops the pointers without freeing what they point to.
extern "C" void netmgr_call_mgr_reset(void) {
  g_format_done = false;
  ctx.apn_stats = nullptr;  // in the earlier boot's heap
  for (auto &p : g_live) p = nullptr;
}

// Copies the count out under the lock. The value may change once the lock is gone, so it is a
// snapshot and not a reservation.
extern "C" int netmgr_call_mgr_ref_get(int32_t idx, int f, int32_t *count) {
  if (idx < 0 || idx >= NETMGR_MAX_LINKS || f < 0 || f >= NETMGR_IDX_COUNT || !count) {
    DS_LOG("Invalid params, link_id[%d]", (int)idx);
    return -1;
  }
  link_lock guard(idx);
  *count = ctx.links[idx].refs[f];
  return 0;
}

// Counts one more handle on a family's call of this link. Called when a start succeeds, before the
// count is read to see whether the call is shared.
extern "C" int netmgr_call_mgr_ref_inc(int32_t idx, int f) {
  if (idx < 0 || idx >= NETMGR_MAX_LINKS || f < 0 || f >= NETMGR_IDX_COUNT) {
    DS_LOG("Invalid params, link_id[%d]", (int)idx);
    return -1;
  }
  link_lock guard(idx);
  ctx.links[idx].refs[f]++;
  return 0;
}

extern "C" int netmgr_call_mgr_ref_dec(int32_t idx, int f) {
  if (idx < 0 || idx >= NETMGR_MAX_LINKS || f < 0 || f >= NETMGR_IDX_COUNT) {
    DS_LOG("Invalid params, link_id[%d]", (int)idx);
    return -1;
  }
  link_lock guard(idx);
  // A count never goes below zero: a disconnect after the stop's own
  // release must not leave the next call looking shared.
  if (ctx.links[idx].refs[f] > 0) ctx.links[idx].refs[f]--;
  return 0;
}

extern "C" void netmgr_call_mgr_set_end_reason(netmgr_store *store, int f, uint8_t valid,
                                               const nm_verbose_reason *reason) {
  if (!store || !reason || !valid || f < 0 || f >= NETMGR_IDX_COUNT) return;
  int16_t type;
  // Types 1 to 3 and 6 to 9 are stored under their own number. A type of 3 with reason 14 is kept
  // as {3, 14}; types 4, 5 and the unlisted ones leave the stored reason untouched.
  switch (reason->type) {
  case 0: type = 255; break;
  case 1:
  case 2:
  case 3:
  case 6:
  case 7:
  case 8:
  case 9: type = (int16_t)reason->type; break;
  default: return;
  }
  // Type 0 ends here as well, so a modem answer without a specific type does not replace a reason
  // noted earlier.
  if (type == 255) return;
  DS_LOG("Found matching net manager call end reason type[%d] for handle[%p]", (int)type,
         (void *)(uintptr_t)store->handle);
  store->end_reason[f] = {type, (int32_t)reason->reason};
  DS_LOG("Set call end reason for IP family[%d] code/type[%d/%d] on handle[%p]", f, (int)reason->reason, (int)type,
         (void *)(uintptr_t)store->handle);
}

// Unbinds every slot first and frees the record last, so no slot is left pointing at freed memory.
// The caller must not use the record afterwards.
extern "C" void netmgr_call_mgr_link_drop(netmgr_link_info *l) {
  if (!l) return;
  for (auto &e : ctx.stores) {
    if (!e.in_use || e.link != l) continue;
    e.link = nullptr;
    e.link_id = -1;
    // The user has already released this handle and its store was only waiting for the link to
    // end, so the store, its client and the slot go now. Other handles stay valid, without a link.
    if (e.store && e.store->release_pending) {
      DS_LOG("Freeing up net manager store information[%p] located at[%p], call mode %d", (void *)e.store, (void *)&e,
             0);
      sys_free(e.store->client);
      sys_free(e.store);
      e.in_use = 0;
      e.store = nullptr;
    }
  }
  // Only a record of the call manager's own is released here.
  if (!netmgr_call_mgr_link_live(l)) return;
  release_clients(l);
  link_free(l);
}

// Takes the modem's answer to one family's start. A success binds the record to its link index,
// then either joins a call already up or posts the connect command. Failures are settled once
// neither IP family is waiting, and a record left without any call is dropped, so callers must not
// rely on the link after this returns.
extern "C" int netmgr_call_mgr_start_rsp(nexo_client_type client, int32_t status, int32_t error,
                                         const nm_wds_start_resp *rsp, netmgr_link_info *l) {
  if (!rsp || !client) {
    DS_LOG("Invalid parameters rsp_data[%p], usr_hndl[%p]", (const void *)rsp, (void *)(uintptr_t)client);
    return -1;
  }
  if (!l) {
    DS_LOG("Invalid link_info received\n");
    return -1;
  }
  // The client decides the family; the answer itself is not asked for it.
  const int f = family_of(l, client);
  if (f < 0) {
    DS_LOG("Invalid handle in async start response callback for link info[%p]", (void *)l);
    return -1;
  }
  netmgr_store_entry *slot = slot_of(l);
  if (status == 0) {
    // Mux ids count from 1 and link indexes from 0: mux id 3 becomes index 2 and the name
    // rmnet_data2. A missing or zero mux id gives -1 and is refused below.
    const int idx = rsp->mux_id_valid ? (int)rsp->mux_id - 1 : -1;
    if (rsp->mux_id_valid) DS_LOG("MUX ID received in SNI response [%d], Link Id is [%d]", (int)rsp->mux_id, idx);
    if (idx < 0 || idx >= NETMGR_MAX_LINKS) {
      DS_LOG("Invalid params, link_id[%d]", idx);
      return -1;
    }
    // Has to come before the reference counts and post_call_cmd, which both work from this index.
    l->link_index = idx;
    set_names(l, idx);
    if (!slot) {
      DS_LOG("Unable to find store table with matching link info %p", (void *)l);
      return -1;
    }
    slot->link_id = idx;
    update_apn_stats(*slot->store, idx);
  }
  netmgr_family_call &fc = l->fam[f];
  // Kept per family, because the verdict further down may be reached on the other family's answer.
  fc.start_status = status;
  fc.start_error = error;
  // Only the call manager's own records share calls (a bare record, as an
  // executive started alone keeps, is counted by no one).
  const bool counted = netmgr_call_mgr_link_live(l);
  if (status == 0 && f != NETMGR_IDX_NON_IP) {
    const nexo_client_type dfs = l->dfs[f];
    DS_LOG("IPv%d DFS handles[%p] for DFS Bind", f == NETMGR_IDX_V4 ? 4 : 6, (void *)(uintptr_t)dfs);
    if (dfs && netmgr_dfs_bind(dfs, rsp->mux_id, f == NETMGR_IDX_V4 ? 4 : 6) != 0)
      DS_LOG("Error in DFS IPv%d Bind client", f == NETMGR_IDX_V4 ? 4 : 6);
    int32_t refs = 0;
    // The count includes this handle. The first one raises it from 0 to 1 and connects normally; a
    // second one raises it to 2 and tries to join. If no other record is up yet, join_shared
    // returns false and this handle connects as well.
    if (counted && netmgr_call_mgr_ref_inc(l->link_index, f) == 0 &&
        netmgr_call_mgr_ref_get(l->link_index, f, &refs) == 0 && refs > 1) {
      fc.pkt_data_handle = rsp->pkt_data_handle;
      if (join_shared(l, *slot, f)) return 0;
    }
  }
  if (status == 0 && f == NETMGR_IDX_NON_IP && netmgr_nipd_bind(l->nipd, rsp->mux_id) != 0)
    DS_LOG("Error in NIPD Bind client");
  if (status == 0) {
    // The state changes only after the command was accepted, so a refused command does not leave
    // the family marked as coming up.
    if (post_call_cmd(NETMGR_CALL_CONNECT_CMD, l, client, f) != 0) {
      DS_LOG("Posting IPv%s call connect command for link failed", f == NETMGR_IDX_V6 ? "6" : "4");
      return -1;
    }
    l->call_state[f] = NETMGR_STATE_COMING_UP;
  }
  fc.start_pending = 0;
  fc.start_txn = kNoTxn;
  if (rsp->pkt_data_handle_valid) fc.pkt_data_handle = rsp->pkt_data_handle;
  DS_LOG(f == NETMGR_IDX_V4   ? "Async start response received for IPv4 call onlink info [%p]"
         : f == NETMGR_IDX_V6 ? "Async start response received for IPv6 call on link info[%p]"
                              : "Async start response received for NON IP call onlink info [%p]",
         (void *)l);
  // With both IP families started, the first answer stops here and the second one judges both. An
  // IPv4 failure is thus acted on only when the IPv6 answer is in.
  if (l->fam[NETMGR_IDX_V4].start_pending || l->fam[NETMGR_IDX_V6].start_pending) {
    DS_LOG("Delay calling client callback until both IPv4 and IPv6 callbacks arrive");
    return 0;
  }
  bool failed[NETMGR_IDX_COUNT] = {};
  bool any_failed = false;
  // The flag is checked together with the status, so a family that was never started cannot count
  // as failed.
  for (int i = 0; i < NETMGR_IDX_COUNT; ++i) {
    failed[i] = l->call_flag[i] && l->fam[i].start_status != 0;
    any_failed = any_failed || failed[i];
  }
  if (!any_failed) {
    if (l->non_ip)
      DS_LOG("Async start network response success for Non IP call[%d]calls on link info[%p]",
             (int)l->call_flag[NETMGR_IDX_NON_IP], (void *)l);
    else
      DS_LOG("Async start network response success for IPv4[%d]/IPv6[%d] calls on link info[%p]",
             (int)l->call_flag[NETMGR_IDX_V4], (int)l->call_flag[NETMGR_IDX_V6], (void *)l);
    return 0;
  }
  // Each handle on the record is judged by the family it asked for. An IPv4-only handle ignores an
  // IPv6 failure.
  for (auto &e : ctx.stores) {
    if (!e.in_use || !e.store || e.link != l) continue;
    netmgr_store &s = *e.store;
    const int32_t fam = s.call_family;
    bool gone = false;
    if (fam == NETMGR_FAMILY_NON_IP || fam == NETMGR_FAMILY_V4 || fam == NETMGR_FAMILY_V6) {
      const int i = fam == NETMGR_FAMILY_NON_IP ? NETMGR_IDX_NON_IP : fam == NETMGR_FAMILY_V4 ? NETMGR_IDX_V4 : NETMGR_IDX_V6;
      if (failed[i]) {
        netmgr_call_mgr_set_end_reason(&s, i, rsp->verbose_reason_valid, &rsp->verbose_reason);
        gone = true;
      }
    } else if (fam == NETMGR_FAMILY_V4V6) {
      for (int i : {NETMGR_IDX_V4, NETMGR_IDX_V6})
        if (failed[i]) netmgr_call_mgr_set_end_reason(&s, i, rsp->verbose_reason_valid, &rsp->verbose_reason);
      // A dual-stack handle loses its call only when both families failed. With IPv4 refused and
      // IPv6 accepted it gets an IPv4 end reason but no event, and keeps its link.
      gone = failed[NETMGR_IDX_V4] && failed[NETMGR_IDX_V6];
    } else {
      DS_LOG("Invalid IP preference[%d] stored for handle[%p]", (int)fam, (void *)(uintptr_t)s.handle);
    }
    if (gone) {
      e.link_id = -1;
      if (!s.release_pending) netmgr_event_post(s.handle, DSS_EVT_NET_NO_NET, -1, nullptr, 0);
    }
  }
  static const char *const kMasking[] = {
      "Masking IPv4 call information for link id[%p], as there was an async response error",
      "Masking IPv6 call information for link id[%p], as there was an async response error",
      "Masking Nonip call information for link id[%p], as there was an async response error"};
  // Done after the handles were told, and for failed families only, so a family that did start
  // keeps its flag and thereby the record.
  for (int i = 0; i < NETMGR_IDX_COUNT; ++i)
    if (failed[i]) {
      DS_LOG(kMasking[i], (void *)l);
      l->call_flag[i] = 0;
    }
  if (!any_mode(l)) {
    DS_LOG("Releasing the link info[%p], as there was an IPv4 and IPv6 or Non IP async response error", (void *)l);
    netmgr_call_mgr_link_drop(l);
  }
  return 0;
}

// Takes the modem's answer to one family's stop. If other handles share the call, only this handle
// is detached; otherwise a disconnect command is posted and the state machine takes the interface
// down.
extern "C" int netmgr_call_mgr_stop_rsp(nexo_client_type client, int32_t status, int32_t error,
                                        netmgr_link_info *l) {
  if (!l || !client) {
    DS_LOG("Invalid parameters rsp_data[%p], usr_hndl[%p]", (void *)l, (void *)(uintptr_t)client);
    return -1;
  }
  const int f = family_of(l, client);
  if (f < 0) {
    DS_LOG("Invalid handle in async start response callback for link[%d]", (int)l->link_index);
    return -1;
  }
  netmgr_family_call &fc = l->fam[f];
  fc.stop_status = status;
  fc.stop_error = error;
  // A nonzero status on any of the three families ends the handling here, so no disconnect is
  // posted.
  if (l->fam[0].stop_status || l->fam[1].stop_status || l->fam[2].stop_status) {
    DS_LOG("Async stop network response failure for IPv4[%d]/IPv6[%d]/NonIP[%d] calls on link id[%d]",
           (int)l->fam[0].stop_status, (int)l->fam[1].stop_status, (int)l->fam[2].stop_status, (int)l->link_index);
    return 0;
  }
  // Counts are kept for the IP families of the call manager's own records, so other records go
  // straight to the disconnect.
  if (f != NETMGR_IDX_NON_IP && netmgr_call_mgr_link_live(l)) {
    int32_t refs = 0;
    // With two handles on the call the first stop finds 2, lowers it to 1 and leaves the addresses
    // in place. The second stop finds 1 and takes the full path below.
    if (netmgr_call_mgr_ref_get(l->link_index, f, &refs) == 0 && refs > 1) {
      // Others still use the modem's call: only this handle lets go, and
      // the interface keeps its addresses.
      fc.stop_pending = 0;
      fc.stop_txn = kNoTxn;
      netmgr_call_mgr_ref_dec(l->link_index, f);
      netmgr_iface_config_bringdown(client, l, 0);
      return 0;
    }
  }
  fc.stop_pending = 0;
  fc.stop_txn = kNoTxn;
  if (l->fam[NETMGR_IDX_V4].stop_pending || l->fam[NETMGR_IDX_V6].stop_pending) {
    DS_LOG("Delay calling client callback until both IPv4 and IPv6 callbacks arrive");
    return 0;
  }
  // As with a start, the state moves on only once the command is queued; a refused command leaves
  // it as it was.
  if (post_call_cmd(NETMGR_CALL_DISCONNECT_CMD, l, client, f) != 0) {
    DS_LOG("Unable to post command for disconnect cmd");
    return -1;
  }
  l->call_state[f] = NETMGR_STATE_GOING_DOWN;
  return 0;
}
