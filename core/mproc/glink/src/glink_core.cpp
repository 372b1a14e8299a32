// G-Link core: the transports of each remote, version negotiation, channel
// records with their open and close handshakes and references, link-state
// notifications, signals, and the client API that ends in the data path.
#include <stdio.h>
#include <string.h>

#include "err.h"
#include "glink_internal.h"

ULogHandle glink_log;
ULogHandle glink_err_log;

void glink_os_forget(void);

namespace {

const char *const kRemotes[GLINK_REMOTE_COUNT] = {"apss", "mpss", "lpass", "dsps", "wcnss",
                                                  "tz",   "rpm",  "spss",  "cdsp"};
constexpr uint32_t kLogSize = 16384;
constexpr uint32_t kErrLogSize = 2048;
constexpr uint32_t kLogFlags = ULOG_FLAG_HEAP | ULOG_FLAG_READABLE | ULOG_FLAG_MANAGED;
constexpr uint32_t kNameMax = 32;  // 31 characters and the terminator
constexpr uint32_t kNoBestPriority = 100000;

struct link_notif_rec {
  link_notif_rec *next;
  char xport[kNameMax];
  char remote[kNameMax];
  bool any_xport, any_remote;
  glink_link_state_notif_cb cb;
  void *priv;
};

struct remote_rec {
  glink_transport *xports;
  glink_os_mutex xport_lock;
  glink_os_mutex migration_lock;
};

struct core_state {
  bool ready;
  remote_rec remotes[GLINK_REMOTE_COUNT];
  link_notif_rec *notifs;
  glink_os_mutex notif_lock;
};
core_state g;


void notify_link(glink_transport *t, uint8_t state) {
  glink_link_info_type info{t->name, t->remote, state};
  glink_os_mutex_lock(&g.notif_lock);
  for (link_notif_rec *n = g.notifs; n; n = n->next) {
    if (!n->any_remote && strcmp(n->remote, t->remote) != 0) continue;
    if (!n->any_xport && strcmp(n->xport, t->name) != 0) continue;
    n->cb(&info, n->priv);
  }
  glink_os_mutex_unlock(&g.notif_lock);
}

glink_transport *xport_of(glink_transport_if_type *if_ptr) { return if_ptr->glink_core_priv; }

// ---- negotiation ---------------------------------------------------------

void complete_link(glink_transport *t, uint32_t version, uint32_t features) {
  if (t->link_state == LINK_UP) return;
  t->capabilities = t->if_ptr->set_version(t->if_ptr, version, features);
  if (t->capabilities & GLINK_CAPABILITY_INTENTLESS) {
    t->ops = &glink_ch_ops_intentless;
  } else {
    t->ops = &glink_ch_ops_full;
    glink_start_tx_worker(t);
  }
  t->link_state = LINK_UP;
  notify_link(t, GLINK_LINK_STATE_UP);
}

void link_up(glink_transport_if_type *if_ptr) {
  glink_transport *t = xport_of(if_ptr);
  t->link_state = LINK_NEGOTIATING;
  const glink_core_version_type &v = t->versions[t->version_index];
  if_ptr->tx_cmd_version(if_ptr, v.version, v.features);
  glink_log_event(0, "GLINK_EVENT_LINK_UP", "", t->name, t->remote, 0);
}

void rx_cmd_version(glink_transport_if_type *if_ptr, uint32_t version, uint32_t features) {
  glink_transport *t = xport_of(if_ptr);
  const glink_core_version_type &v = t->versions[t->version_index];
  if (v.version == version) {
    uint32_t f2 = v.negotiate_features(if_ptr, &v, features);
    if_ptr->tx_cmd_version_ack(if_ptr, version, f2);
    if (f2 == features) complete_link(t, version, f2);
  } else {
    if_ptr->tx_cmd_version_ack(if_ptr, v.version, v.features);
  }
}

void rx_cmd_version_ack(glink_transport_if_type *if_ptr, uint32_t version, uint32_t features) {
  glink_transport *t = xport_of(if_ptr);
  const glink_core_version_type *v = &t->versions[t->version_index];
  if (v->version == version) {
    uint32_t f2 = v->negotiate_features(if_ptr, v, features);
    if (f2 == features) complete_link(t, version, f2);
    else if_ptr->tx_cmd_version(if_ptr, version, f2);
    return;
  }
  while (t->versions[t->version_index].version > version && t->version_index > 0) t->version_index--;
  if (t->version_index < 0) GLINK_FATAL(t->version_index, 0, 0);
  v = &t->versions[t->version_index];
  if_ptr->tx_cmd_version(if_ptr, v->version, v->features);
}

// ---- channels --------------------------------------------------------------

void free_channel(glink_channel *ch) {
  glink_os_mutex_destroy(&ch->tx_lock);
  glink_os_mutex_destroy(&ch->sched_lock);
  glink_os_free(ch);
}

glink_channel *new_channel(const char *name) {
  auto *ch = static_cast<glink_channel *>(glink_os_calloc(sizeof(glink_channel)));
  if (!ch) return nullptr;
  memcpy(ch->name, name, strnlen(name, GLINK_CH_NAME_LEN - 1));  // the record is zeroed
  glink_os_mutex_init(&ch->tx_lock);
  glink_os_mutex_init(&ch->sched_lock);
  return ch;
}

void unlink_channel(glink_transport *t, glink_channel *ch) {
  for (glink_channel **p = &t->channels; *p; p = &(*p)->next)
    if (*p == ch) {
      *p = ch->next;
      return;
    }
}

void append_channel(glink_transport *t, glink_channel *ch) {
  glink_channel **p = &t->channels;
  while (*p) p = &(*p)->next;
  ch->next = nullptr;
  *p = ch;
}

// Channel-list lock held.
void ref_drop_locked(glink_channel *ch) {
  if (ch->magic != GLINK_CH_MAGIC || ch->refs == 0) GLINK_FATAL(ch, ch->refs, 0);
  if (--ch->refs) return;
  ch->magic = 0;
  glink_transport *t = ch->xport;
  if (t) {
    unlink_channel(t, ch);
    if (t->ops) t->ops->cleanup(ch);
  }
  free_channel(ch);
}

// Ids run from 1 to the maximum minus 1. A count of the list cannot tell
// whether one is free (the maximum itself is no id, and a record closed here
// but still open at the remote holds none), so the search itself decides:
// 0 when every id is taken. Channel-list lock held.
uint32_t pick_lcid(glink_transport *t) {
  uint32_t id = t->next_cid;
  for (uint32_t tries = 1; tries < t->max_cid; tries++, id++) {
    if (id == 0 || id >= t->max_cid) id = 1;
    bool used = false;
    for (glink_channel *c = t->channels; c && !used; c = c->next) used = c->lcid == id;
    if (used) continue;
    t->next_cid = id + 1 >= t->max_cid ? 1 : id + 1;
    return id;
  }
  return 0;
}

// Shared by local and remote opens. On success *out is the channel the
// caller keeps (the existing one when the remote's record matched).
glink_err_type add_channel(glink_transport *t, glink_channel *ch, bool local, uint32_t prio, glink_channel **out) {
  glink_transport_if_type *x = t->if_ptr;
  glink_os_mutex_lock(&t->ch_lock);
  ch->magic = GLINK_CH_MAGIC;
  glink_channel *match = nullptr;
  for (glink_channel *c = t->channels; c; c = c->next) {
    if (strcmp(c->name, ch->name) != 0 || c->remote_state == RS_GONE) continue;
    uint8_t s = local ? c->local_state : c->remote_state;
    if (s == 0) {
      match = c;
      break;
    }
    if (s == 1) continue;
    glink_os_mutex_unlock(&t->ch_lock);
    ch->magic = 0;
    free_channel(ch);
    return GLINK_STATUS_BUSY;
  }
  if (match && !local) {
    match->rcid = ch->rcid;
    match->refs++;
    glink_err_type rc = t->ops->init(match);
    if (rc == GLINK_STATUS_SUCCESS) match->remote_state = RS_OPEN;
    glink_os_mutex_unlock(&t->ch_lock);
    x->tx_cmd_ch_remote_open_ack(x, match->rcid, prio);
    if (rc == GLINK_STATUS_SUCCESS && match->local_state == LS_OPEN) match->notify_state(match, match->priv, GLINK_CONNECTED);
    ch->magic = 0;
    free_channel(ch);
    *out = match;
    return rc;
  }
  if (match && local) {
    ch->rcid = match->rcid;
    ch->lcid = match->lcid;
    ch->intents = match->intents;
    if (ch->intents) ch->intents->ch = ch;
    match->intents = nullptr;
    ch->xport = t;
    ch->refs = match->refs + 1;
    ch->remote_state = match->remote_state;
    ch->local_state = LS_OPENING;
    append_channel(t, ch);
    // The old record goes; its references now belong to the new one.
    unlink_channel(t, match);
    match->magic = 0;
    free_channel(match);
    glink_os_mutex_unlock(&t->ch_lock);
    *out = ch;
    glink_err_type rc = x->tx_cmd_ch_open(x, ch->lcid, ch->name, prio);
    if (rc != GLINK_STATUS_SUCCESS) {
      // The open never went out: the record is the remote's alone again, so
      // that the name can be opened once the transport has room.
      glink_os_mutex_lock(&t->ch_lock);
      if (ch->local_state == LS_OPENING) ch->local_state = LS_NEVER;
      ref_drop_locked(ch);
      glink_os_mutex_unlock(&t->ch_lock);
    }
    return rc;
  }
  uint32_t lcid = pick_lcid(t);
  if (!lcid) {
    glink_os_mutex_unlock(&t->ch_lock);
    glink_log_error("no free local channel id");
    ch->magic = 0;
    free_channel(ch);
    return GLINK_STATUS_OUT_OF_RESOURCES;
  }
  ch->refs = 1;
  ch->xport = t;
  if (local) ch->local_state = LS_OPENING;
  else ch->remote_state = RS_OPEN;
  ch->lcid = lcid;
  if (!local) {
    glink_err_type rc = t->ops->init(ch);
    if (rc != GLINK_STATUS_SUCCESS) {
      glink_os_mutex_unlock(&t->ch_lock);
      ch->magic = 0;
      free_channel(ch);
      return rc;
    }
  }
  append_channel(t, ch);
  glink_os_mutex_unlock(&t->ch_lock);
  *out = ch;
  if (!local) {
    x->tx_cmd_ch_remote_open_ack(x, ch->rcid, prio);
    return GLINK_STATUS_SUCCESS;
  }
  glink_err_type rc = x->tx_cmd_ch_open(x, ch->lcid, ch->name, prio);
  if (rc != GLINK_STATUS_SUCCESS) glink_ch_ref_drop(ch);
  return rc;
}

void rx_cmd_ch_remote_open(glink_transport_if_type *if_ptr, uint32_t rcid, const char *name, uint32_t) {
  glink_transport *t = xport_of(if_ptr);
  glink_channel *ch = new_channel(name);
  if (!ch) {
    glink_log_event(GLINK_STATUS_OUT_OF_RESOURCES, "GLINK_EVENT_RM_CH_OPEN", name, t->name, t->remote, rcid);
    GLINK_FATAL(rcid, 0, 0);
  }
  ch->rcid = rcid;
  glink_channel *kept = nullptr;
  glink_err_type rc = add_channel(t, ch, false, t->if_ptr->glink_priority, &kept);
  if (rc != GLINK_STATUS_SUCCESS) GLINK_FATAL(rc, rcid, 0);
  glink_log_event(0, "GLINK_EVENT_RM_CH_OPEN", kept->name, t->name, t->remote, rcid);
}

void rx_cmd_ch_open_ack(glink_transport_if_type *if_ptr, uint32_t lcid, uint32_t) {
  glink_transport *t = xport_of(if_ptr);
  glink_os_mutex_lock(&t->ch_lock);
  glink_channel *ch = glink_find_by_lcid(t, lcid);
  if (!ch) {
    glink_os_mutex_unlock(&t->ch_lock);
    glink_log_error("Dropping open ack for unknown channel(lcid=%d)", lcid);
    return;
  }
  if (ch->local_state == LS_CLOSING) {
    glink_os_mutex_unlock(&t->ch_lock);
    glink_log_error("Dropping open ack for closed/closing channel(lcid=%d,chctx=%x)", lcid, (uint32_t)(uintptr_t)ch);
    return;
  }
  if (ch->local_state != LS_OPENING) GLINK_FATAL(lcid, ch->local_state, 0);
  ch->local_state = LS_OPEN;
  bool connected = ch->remote_state == RS_OPEN;
  glink_os_mutex_unlock(&t->ch_lock);
  glink_log_event(0, "GLINK_EVENT_CH_OPEN_ACK", ch->name, t->name, t->remote, lcid);
  if (connected) ch->notify_state(ch, ch->priv, GLINK_CONNECTED);
}

void close_ack(glink_transport *t, uint32_t lcid) {
  glink_os_mutex_lock(&t->ch_lock);
  glink_channel *ch = glink_find_by_lcid(t, lcid);
  if (!ch) {
    glink_os_mutex_unlock(&t->ch_lock);
    glink_log_error("Dropping close ack for unknown channel(lcid=%d)", lcid);
    return;
  }
  if (ch->local_state != LS_CLOSING) GLINK_FATAL(lcid, ch->local_state, 0);
  ch->local_state = LS_CLOSED;
  ch->lcid = 0;
  glink_rx_intent_type *rx = nullptr, *tx = nullptr;
  glink_take_aborts(ch, &rx, &tx);
  glink_os_mutex_unlock(&t->ch_lock);
  glink_log_event(0, "GLINK_EVENT_CH_CLOSE_ACK", ch->name, t->name, t->remote, lcid);
  while (rx) {
    glink_rx_intent_type *n = rx->next;
    ch->notify_rx_abort(ch, ch->priv, rx->pkt_priv);
    glink_free_local_intent(ch, rx);
    rx = n;
  }
  while (tx) {
    glink_rx_intent_type *n = tx->next;
    ch->notify_tx_abort(ch, ch->priv, tx->pkt_priv);
    glink_os_free(tx);
    tx = n;
  }
  ch->notify_state(ch, ch->priv, GLINK_LOCAL_DISCONNECTED);
  glink_ch_ref_drop(ch);
}

void rx_cmd_ch_close_ack(glink_transport_if_type *if_ptr, uint32_t lcid) { close_ack(xport_of(if_ptr), lcid); }

void remote_close(glink_transport *t, glink_channel *ch, uint32_t rcid) {
  glink_os_mutex_lock(&t->ch_lock);
  if (ch->remote_state != RS_OPEN) {
    glink_os_mutex_unlock(&t->ch_lock);
    return;
  }
  glink_os_mutex_unlock(&t->ch_lock);
  if (ch->intents) glink_rx_cmd_rx_intent_req_ack(t->if_ptr, rcid, 0);
  glink_os_mutex_lock(&t->ch_lock);
  ch->remote_state = RS_CLOSED;
  ch->rcid = 0;
  uint8_t local = ch->local_state;
  glink_os_mutex_unlock(&t->ch_lock);
  if (t->link_state == LINK_UP) t->if_ptr->tx_cmd_ch_remote_close_ack(t->if_ptr, rcid);
  glink_log_event(0, "GLINK_EVENT_CH_REMOTE_CLOSE", ch->name, t->name, t->remote, rcid);
  if (local != LS_NEVER && local != LS_CLOSED) ch->notify_state(ch, ch->priv, GLINK_REMOTE_DISCONNECTED);
  glink_ch_ref_drop(ch);
}

void rx_cmd_ch_remote_close(glink_transport_if_type *if_ptr, uint32_t rcid) {
  glink_transport *t = xport_of(if_ptr);
  glink_os_mutex_lock(&t->ch_lock);
  glink_channel *ch = glink_find_by_rcid(t, rcid);
  glink_os_mutex_unlock(&t->ch_lock);
  if (!ch) {
    glink_log_error("Dropping remote close for unknown channel(rcid=%d)", rcid);
    return;
  }
  remote_close(t, ch, rcid);
}

void rx_cmd_remote_sigs(glink_transport_if_type *if_ptr, uint32_t rcid, uint32_t sigs) {
  glink_transport *t = xport_of(if_ptr);
  glink_os_mutex_lock(&t->ch_lock);
  glink_channel *ch = glink_find_by_rcid(t, rcid);
  if (!ch) {
    glink_os_mutex_unlock(&t->ch_lock);
    glink_log_error("Dropping remote sigs update for unknown channel(rcid=%d), sigs=0x%x", rcid, sigs);
    return;
  }
  uint32_t old = ch->remote_sigs;
  ch->remote_sigs = sigs;
  glink_os_mutex_unlock(&t->ch_lock);
  if (ch->notify_rx_sigs) ch->notify_rx_sigs(ch, ch->priv, old, sigs);
}

void link_down(glink_transport_if_type *if_ptr) {
  glink_transport *t = xport_of(if_ptr);
  t->link_state = LINK_DOWN;
  notify_link(t, GLINK_LINK_STATE_DOWN);
  glink_os_mutex_lock(&t->ch_lock);
  glink_channel *ch = t->channels;
  if (ch) ch->refs++;
  while (ch) {
    glink_channel *next = ch->next;
    if (next) next->refs++;
    uint8_t rs = ch->remote_state, ls = ch->local_state;
    uint32_t rcid = ch->rcid, lcid = ch->lcid;
    glink_os_mutex_unlock(&t->ch_lock);
    if (rs == RS_OPEN) {
      remote_close(t, ch, rcid);
    } else if (ls == LS_OPENING || ls == LS_OPEN) {
      ch->notify_state(ch, ch->priv, GLINK_REMOTE_DISCONNECTED);
    }
    // A close waiting for its acknowledgement would wait for ever: it
    // completes now, also for a channel the remote had open.
    if (ls == LS_CLOSING) close_ack(t, lcid);
    glink_os_mutex_lock(&t->ch_lock);
    ch->remote_state = RS_GONE;
    ref_drop_locked(ch);
    ch = next;
  }
  glink_os_mutex_unlock(&t->ch_lock);
}

// ---- channel migration (transports with intents) ----------------------------

glink_transport *best_transport(uint32_t r);

// A channel opened locally on any transport of the remote that a client
// still holds (not a clone left to close on an old transport).
glink_channel *find_live_local(uint32_t r, const char *name) {
  for (glink_transport *x = g.remotes[r].xports; x; x = x->next) {
    glink_os_mutex_lock(&x->ch_lock);
    for (glink_channel *c = x->channels; c; c = c->next)
      if (strcmp(c->name, name) == 0 && c->remote_state != RS_GONE && c->notify_state &&
          c->notify_state != glink_dummy_state_notification_cb &&
          (c->local_state == LS_OPENING || c->local_state == LS_OPEN)) {
        glink_os_mutex_unlock(&x->ch_lock);
        return c;
      }
    glink_os_mutex_unlock(&x->ch_lock);
  }
  return nullptr;
}

glink_transport *xport_with_priority(uint32_t r, uint32_t prio) {
  glink_os_mutex_lock(&g.remotes[r].xport_lock);
  glink_transport *found = nullptr;
  for (glink_transport *x = g.remotes[r].xports; x && !found; x = x->next)
    if (x->if_ptr->glink_priority == prio) found = x;
  glink_os_mutex_unlock(&g.remotes[r].xport_lock);
  return found;
}

glink_transport *choose_target(glink_channel *ch, uint32_t remote_prio) {
  if (!(ch->options & GLINK_OPT_INITIAL_XPORT)) return ch->xport;
  uint32_t r = ch->xport->remote_index;
  glink_os_mutex_lock(&g.remotes[r].xport_lock);
  glink_transport *best = best_transport(r);
  glink_os_mutex_unlock(&g.remotes[r].xport_lock);
  if (best && best->if_ptr->glink_priority > remote_prio) return best;
  glink_transport *x = xport_with_priority(r, remote_prio);
  if (!x) GLINK_FATAL(remote_prio, r, 0);
  return x;
}

void lock_pair(glink_transport *a, glink_transport *b) {
  if (a == b) {
    glink_os_mutex_lock(&a->ch_lock);
    return;
  }
  glink_os_mutex_lock(a < b ? &a->ch_lock : &b->ch_lock);
  glink_os_mutex_lock(a < b ? &b->ch_lock : &a->ch_lock);
}
void unlock_pair(glink_transport *a, glink_transport *b) {
  glink_os_mutex_unlock(&a->ch_lock);
  if (a != b) glink_os_mutex_unlock(&b->ch_lock);
}

// Moves ch to x, invisibly to its client: a clone with placeholder
// callbacks takes its place (and its references) on the old transport and
// closes there; ch opens again on x. Migration lock held.
void migrate(glink_channel *ch, glink_transport *x) {
  glink_transport *old = ch->xport;
  glink_channel *clone = new_channel(ch->name);
  if (!clone) GLINK_FATAL(ch->lcid, 0, 0);
  lock_pair(old, x);
  if (ch->local_state == LS_CLOSING) {
    unlock_pair(old, x);
    free_channel(clone);
    return;
  }
  clone->priv = ch->priv;
  clone->lcid = ch->lcid;
  clone->rcid = ch->rcid;
  clone->local_sigs = ch->local_sigs;
  clone->remote_sigs = ch->remote_sigs;
  clone->xport = old;
  clone->local_state = LS_CLOSING;
  clone->remote_state = ch->remote_state;
  clone->options = 0;
  clone->refs = ch->refs;
  clone->magic = ch->magic;
  clone->intents = ch->intents;
  if (clone->intents) clone->intents->ch = clone;
  clone->notify_rx = glink_dummy_rx_notification_cb;
  clone->notify_rx_tracer_pkt = glink_dummy_rx_tracer_pkt_notification_cb;
  clone->notify_rxv = glink_dummy_rxv_notification_cb;
  clone->notify_tx_done = glink_dummy_tx_notification_cb;
  clone->notify_state = glink_dummy_state_notification_cb;
  clone->notify_rx_intent_req = glink_dummy_notify_rx_intent_req_cb;
  clone->notify_rx_intent = glink_dummy_notify_rx_intent_cb;
  clone->notify_rx_sigs = glink_dummy_notify_rx_sigs_cb;
  clone->notify_rx_abort = glink_dummy_rx_abort_cb;
  clone->notify_tx_abort = glink_dummy_notify_tx_abort_cb;
  for (glink_channel **p = &old->channels; *p; p = &(*p)->next)
    if (*p == ch) {
      clone->next = ch->next;
      *p = clone;
      break;
    }
  ch->refs = 0;
  ch->magic = 0;
  ch->intents = nullptr;
  ch->local_state = LS_NEVER;
  ch->remote_state = RS_NOT_OPENED;
  ch->lcid = 0;
  ch->rcid = 0;
  ch->xport = nullptr;
  uint32_t old_lcid = clone->lcid;
  unlock_pair(old, x);
  old->if_ptr->tx_cmd_ch_close(old->if_ptr, old_lcid);
  glink_channel *kept = nullptr;
  if (add_channel(x, ch, true, x->if_ptr->glink_priority, &kept) != GLINK_STATUS_SUCCESS) GLINK_FATAL(old_lcid, 0, 0);
}

void add_remote_or_die(glink_transport *t, glink_channel *rec, uint32_t prio) {
  glink_channel *kept = nullptr;
  glink_err_type rc = add_channel(t, rec, false, prio, &kept);
  if (rc != GLINK_STATUS_SUCCESS) GLINK_FATAL(rc, rec->rcid, 0);
}

void rx_cmd_ch_remote_open_migrating(glink_transport_if_type *if_ptr, uint32_t rcid, const char *name,
                                     uint32_t prio) {
  glink_transport *t = xport_of(if_ptr);
  remote_rec &rr = g.remotes[t->remote_index];
  glink_os_mutex_lock(&rr.migration_lock);
  glink_channel *rec = new_channel(name);
  if (!rec) {
    glink_log_event(GLINK_STATUS_OUT_OF_RESOURCES, "GLINK_EVENT_RM_CH_OPEN", name, t->name, t->remote, rcid);
    GLINK_FATAL(rcid, 0, 0);
  }
  rec->rcid = rcid;
  glink_channel *ch = find_live_local(t->remote_index, rec->name);
  if (!ch) {
    add_remote_or_die(t, rec, t->if_ptr->glink_priority);
    glink_log_event(0, "GLINK_EVENT_RM_CH_OPEN", name, t->name, t->remote, rcid);
    glink_os_mutex_unlock(&rr.migration_lock);
    return;
  }
  glink_transport *x = choose_target(ch, prio);
  if (x == ch->xport) {
    glink_log_event(0, "GLINK_EVENT_CH_NO_MIGRATION", ch->name, t->name, t->remote, rcid);
    add_remote_or_die(t, rec, x->if_ptr->glink_priority);
  } else {
    glink_log_event(0, "GLINK_EVENT_CH_MIGRATION_IN_PROGRESS", ch->name, x->name, t->remote, rcid);
    if (x == t) {
      add_remote_or_die(t, rec, x->if_ptr->glink_priority);
    } else {
      t->if_ptr->tx_cmd_ch_remote_open_ack(t->if_ptr, rcid, x->if_ptr->glink_priority);
      free_channel(rec);
      glink_os_mutex_lock(&ch->xport->ch_lock);
      ch->remote_state = RS_OPEN;
      ch->rcid = rcid;
      glink_os_mutex_unlock(&ch->xport->ch_lock);
    }
    migrate(ch, x);
  }
  glink_os_mutex_unlock(&rr.migration_lock);
  glink_log_event(0, "GLINK_EVENT_RM_CH_OPEN", name, t->name, t->remote, 0);
}

void rx_cmd_ch_open_ack_migrating(glink_transport_if_type *if_ptr, uint32_t lcid, uint32_t prio) {
  glink_transport *t = xport_of(if_ptr);
  remote_rec &rr = g.remotes[t->remote_index];
  glink_os_mutex_lock(&rr.migration_lock);
  glink_os_mutex_lock(&t->ch_lock);
  glink_channel *ch = glink_find_by_lcid(t, lcid);
  bool may_move = ch && (ch->options & GLINK_OPT_INITIAL_XPORT) && ch->local_state != LS_CLOSING;
  glink_os_mutex_unlock(&t->ch_lock);
  if (!ch) {
    glink_os_mutex_unlock(&rr.migration_lock);
    glink_log_error("Dropping open ack for unknown channel(lcid=%d)", lcid);
    return;
  }
  glink_transport *x = xport_with_priority(t->remote_index, prio);
  if (!x) GLINK_FATAL(lcid, prio, 0);
  if (x == t || !may_move) {
    rx_cmd_ch_open_ack(if_ptr, lcid, prio);
  } else {
    migrate(ch, x);
    glink_log_event(0, "GLINK_EVENT_CH_OPEN_ACK", ch->name, t->name, t->remote, lcid);
  }
  glink_os_mutex_unlock(&rr.migration_lock);
}

const glink_core_if_type kCoreIf = {
    link_up,
    link_down,
    rx_cmd_version,
    rx_cmd_version_ack,
    rx_cmd_ch_remote_open_migrating,
    rx_cmd_ch_open_ack_migrating,
    rx_cmd_ch_close_ack,
    rx_cmd_ch_remote_close,
    glink_rx_cmd_remote_rx_intent_put,
    glink_rx_cmd_remote_rx_intent_put_cookie,
    glink_rx_get_pkt_ctx,
    glink_rx_put_pkt_ctx,
    glink_rx_cmd_tx_done,
    glink_rx_cmd_remote_rx_intent_req,
    glink_rx_cmd_rx_intent_req_ack,
    rx_cmd_remote_sigs,
    glink_tx_resume,
};

// For transports that carry no intents: the intent slots stay empty.
const glink_core_if_type kCoreIfIntentless = {
    link_up,         link_down, rx_cmd_version, rx_cmd_version_ack, rx_cmd_ch_remote_open,
    rx_cmd_ch_open_ack, rx_cmd_ch_close_ack, rx_cmd_ch_remote_close, nullptr, nullptr, nullptr,
    glink_rx_put_pkt_ctx, nullptr, nullptr, nullptr, rx_cmd_remote_sigs, nullptr,
};

// ---- choosing a transport ----------------------------------------------------

glink_transport *best_transport(uint32_t r) {
  glink_transport *best = nullptr;
  uint32_t prio = kNoBestPriority;
  for (glink_transport *t = g.remotes[r].xports; t; t = t->next)
    if (t->link_state == LINK_UP && t->if_ptr->glink_priority < prio) {
      best = t;
      prio = t->if_ptr->glink_priority;
    }
  return best;
}

}  // namespace

// ---- shared with the data path -------------------------------------------------

void glink_log_event(glink_err_type status, const char *event, const char *ch, const char *xport, const char *remote,
                     uint32_t value) {
  char text[160];
  snprintf(text, sizeof text, "[%s, %s, %s, %s, %x]", event, ch ? ch : "", xport ? xport : "", remote ? remote : "",
           status ? (uint32_t)status : value);
  ULogFront_String(status ? glink_err_log : glink_log, text);
}

void glink_log_error(const char *format, uint32_t a, uint32_t b) {
  char text[160];
  snprintf(text, sizeof text, format, a, b);
  ULogFront_String(glink_err_log, text);
}

bool glink_ch_fully_open(const glink_channel *ch) {
  return ch->xport && ch->xport->link_state == LINK_UP && ch->local_state == LS_OPEN && ch->remote_state == RS_OPEN;
}

int glink_ch_ref_take(glink_channel *ch, bool fully_open) {
  if (!ch || ch->magic != GLINK_CH_MAGIC || !ch->xport) return GLINK_STATUS_CH_NOT_FULLY_OPEN;
  glink_transport *t = ch->xport;
  glink_os_mutex_lock(&t->ch_lock);
  if (ch->magic != GLINK_CH_MAGIC || (fully_open && !glink_ch_fully_open(ch))) {
    glink_os_mutex_unlock(&t->ch_lock);
    return GLINK_STATUS_CH_NOT_FULLY_OPEN;
  }
  ch->refs++;
  glink_os_mutex_unlock(&t->ch_lock);
  return GLINK_STATUS_SUCCESS;
}

void glink_ch_ref_drop(glink_channel *ch) {
  glink_transport *t = ch->xport;
  if (!t) GLINK_FATAL(ch, 0, 0);
  glink_os_mutex_lock(&t->ch_lock);
  ref_drop_locked(ch);
  glink_os_mutex_unlock(&t->ch_lock);
}

glink_channel *glink_find_by_rcid(glink_transport *t, uint32_t rcid) {
  for (glink_channel *c = t->channels; c; c = c->next)
    if (c->rcid == rcid && c->remote_state == RS_OPEN) return c;
  return nullptr;
}

glink_channel *glink_find_by_lcid(glink_transport *t, uint32_t lcid) {
  if (lcid == 0) return nullptr;
  for (glink_channel *c = t->channels; c; c = c->next)
    if (c->lcid == lcid) return c;
  return nullptr;
}

uint32_t glink_remote_index(const char *remote_ss) {
  if (!remote_ss) return GLINK_REMOTE_COUNT;
  for (uint32_t i = 0; i < GLINK_REMOTE_COUNT; i++)
    if (strcmp(kRemotes[i], remote_ss) == 0) return i;
  return GLINK_REMOTE_COUNT;
}

// ---- start-up and registration -------------------------------------------------

extern "C" void glink_init(void) {
  glink_os_forget();
  g = core_state{};
  int rc = ULogFront_CreateLog(&glink_log, "G-LINK ULOG", kLogSize, kLogFlags, ULOG_LOCK_OS);
  if (rc != ULOG_SUCCESS && rc != ULOG_ERR_ALREADY_CREATED) GLINK_FATAL(rc, 0, 0);
  rc = ULogFront_CreateLog(&glink_err_log, "G-LINK ERROR ULOG", kErrLogSize, kLogFlags, ULOG_LOCK_OS);
  if (rc != ULOG_SUCCESS && rc != ULOG_ERR_ALREADY_CREATED) GLINK_FATAL(rc, 0, 0);
  glink_os_mutex_init(&g.notif_lock);
  for (remote_rec &r : g.remotes) {
    glink_os_mutex_init(&r.xport_lock);
    glink_os_mutex_init(&r.migration_lock);
  }
  g.ready = true;
}

glink_err_type glink_register_transport(glink_transport_if_type *if_ptr, const glink_core_transport_cfg_type *cfg) {
  if (!if_ptr || !cfg || !cfg->name || !cfg->remote_ss || !cfg->version || !cfg->version_count || !cfg->max_cid ||
      !if_ptr->tx_cmd_version || !if_ptr->tx_cmd_version_ack || !if_ptr->set_version || !if_ptr->tx_cmd_ch_open ||
      !if_ptr->tx_cmd_ch_close || !if_ptr->tx_cmd_ch_remote_open_ack || !if_ptr->tx_cmd_ch_remote_close_ack ||
      !if_ptr->ssr || !g.ready) {
    glink_log_event(GLINK_STATUS_INVALID_PARAM, "GLINK_EVENT_REGISTER_XPORT", "", cfg ? cfg->name : "",
                    cfg ? cfg->remote_ss : "", 0);
    return GLINK_STATUS_INVALID_PARAM;
  }
  uint32_t r = glink_remote_index(cfg->remote_ss);
  if (r >= GLINK_REMOTE_COUNT) {
    glink_log_event(GLINK_STATUS_INVALID_PARAM, "GLINK_EVENT_REGISTER_XPORT", "", cfg->name, cfg->remote_ss, 0);
    return GLINK_STATUS_INVALID_PARAM;
  }
  auto *t = static_cast<glink_transport *>(glink_os_calloc(sizeof(glink_transport)));
  if (!t) {
    glink_log_event(GLINK_STATUS_OUT_OF_RESOURCES, "GLINK_EVENT_REGISTER_XPORT", "", cfg->name, cfg->remote_ss, 0);
    return GLINK_STATUS_OUT_OF_RESOURCES;
  }
  t->name = cfg->name;
  t->remote = kRemotes[r];
  t->remote_index = r;
  t->versions = cfg->version;
  t->version_index = (int32_t)cfg->version_count - 1;
  t->max_cid = cfg->max_cid;
  t->next_cid = 1;
  t->if_ptr = if_ptr;
  glink_os_mutex_init(&t->ch_lock);
  glink_os_mutex_init(&t->iid_lock);
  if_ptr->glink_core_priv = t;
  // Transports without intent operations get the table without the intent slots.
  if_ptr->glink_core_if_ptr = const_cast<glink_core_if_type *>(if_ptr->allocate_rx_intent ? &kCoreIf
                                                                                          : &kCoreIfIntentless);
  remote_rec &rr = g.remotes[r];
  glink_os_mutex_lock(&rr.xport_lock);
  glink_transport **p = &rr.xports;
  while (*p) p = &(*p)->next;
  *p = t;
  glink_os_mutex_unlock(&rr.xport_lock);
  glink_log_event(0, "GLINK_EVENT_REGISTER_XPORT", "", t->name, t->remote, 0);
  return GLINK_STATUS_SUCCESS;
}

void glink_ssr(const char *remote_ss) {
  uint32_t r = glink_remote_index(remote_ss);
  if (r >= GLINK_REMOTE_COUNT) return;
  for (glink_transport *t = g.remotes[r].xports; t; t = t->next) {
    t->if_ptr->ssr(t->if_ptr);
    link_down(t->if_ptr);
  }
}

// ---- client API ----------------------------------------------------------------

glink_err_type glink_open(glink_open_config_type *cfg, glink_handle_type *handle) {
  if (!cfg || !handle || !cfg->remote_ss || !cfg->name || !cfg->notify_state) {
    glink_log_event(GLINK_STATUS_INVALID_PARAM, "GLINK_EVENT_CH_OPEN", "", "", "", 0);
    return GLINK_STATUS_INVALID_PARAM;
  }
  uint32_t r = glink_remote_index(cfg->remote_ss);
  if (r >= GLINK_REMOTE_COUNT) {
    glink_log_event(GLINK_STATUS_INVALID_PARAM, "GLINK_EVENT_REGISTER_XPORT", cfg->name, "", cfg->remote_ss, 0);
    return GLINK_STATUS_INVALID_PARAM;
  }
  glink_os_mutex_lock(&g.remotes[r].xport_lock);
  glink_transport *best = best_transport(r);
  glink_transport *t = best;
  uint32_t prio = best ? best->if_ptr->glink_priority : 0;
  if (cfg->transport) {
    t = nullptr;
    for (glink_transport *x = g.remotes[r].xports; x; x = x->next)
      if (x->link_state == LINK_UP && strcmp(x->name, cfg->transport) == 0) {
        t = x;
        break;
      }
    if (t) prio = (cfg->options & GLINK_OPT_INITIAL_XPORT) && best ? best->if_ptr->glink_priority
                                                                   : t->if_ptr->glink_priority;
  }
  glink_os_mutex_unlock(&g.remotes[r].xport_lock);
  if (!t) {
    glink_log_event(GLINK_STATUS_NO_TRANSPORT, "GLINK_EVENT_CH_OPEN", cfg->name, cfg->transport, cfg->remote_ss, 0);
    return GLINK_STATUS_NO_TRANSPORT;
  }
  glink_channel *ch = new_channel(cfg->name);
  if (!ch) return GLINK_STATUS_OUT_OF_RESOURCES;
  ch->priv = cfg->priv;
  ch->notify_rx = cfg->notify_rx;
  ch->notify_rx_tracer_pkt = cfg->notify_rx_tracer_pkt;
  ch->notify_rxv = cfg->notify_rxv;
  ch->notify_tx_done = cfg->notify_tx_done;
  ch->notify_state = cfg->notify_state;
  ch->notify_rx_intent_req = cfg->notify_rx_intent_req;
  ch->notify_rx_intent = cfg->notify_rx_intent;
  ch->notify_rx_sigs = cfg->notify_rx_sigs;
  ch->notify_rx_abort = cfg->notify_rx_abort;
  ch->notify_tx_abort = cfg->notify_tx_abort;
  ch->options = cfg->options;
  ch->intent_req_timeout_ms = cfg->rx_intent_req_timeout_ms;
  if (cfg->options & GLINK_OPT_RESERVED_WORDS) {
    ch->reserved[0] = cfg->reserved[0];
    ch->reserved[1] = cfg->reserved[1];
  }
  ch->xport = t;
  glink_err_type rc = t->ops->check_open_cfg(ch);
  if (rc == GLINK_STATUS_SUCCESS && (cfg->options & GLINK_OPT_RESERVED_WORDS) && (!cfg->reserved[0]) != (!cfg->reserved[1]))
    rc = GLINK_STATUS_INVALID_PARAM;
  if (rc != GLINK_STATUS_SUCCESS) {
    free_channel(ch);
    glink_log_event(rc, "GLINK_EVENT_CH_OPEN", cfg->name, t->name, t->remote, 0);
    return rc;
  }
  ch->xport = nullptr;
  glink_channel *kept = nullptr;
  rc = add_channel(t, ch, true, prio, &kept);
  *handle = rc == GLINK_STATUS_SUCCESS ? kept : nullptr;
  glink_log_event(rc, "GLINK_EVENT_CH_OPEN", cfg->name, t->name, t->remote, 0);
  return rc;
}

glink_err_type glink_close(glink_handle_type ch) {
  if (!ch || ch->magic != GLINK_CH_MAGIC || !ch->xport) {
    glink_log_event(GLINK_STATUS_INVALID_PARAM, "GLINK_EVENT_CH_CLOSE", "", "", "", 0);
    return GLINK_STATUS_INVALID_PARAM;
  }
  glink_transport *t = ch->xport;
  if (glink_ch_ref_take(ch, false) != GLINK_STATUS_SUCCESS) {
    glink_log_event(GLINK_STATUS_INVALID_PARAM, "GLINK_EVENT_CH_CLOSE", "", "", "", 0);
    return GLINK_STATUS_INVALID_PARAM;
  }
  glink_os_mutex_lock(&t->ch_lock);
  uint8_t was = ch->local_state;
  if (was != LS_OPENING && was != LS_OPEN) {
    glink_os_mutex_unlock(&t->ch_lock);
    glink_log_event(GLINK_STATUS_BAD_STATE, "GLINK_EVENT_CH_CLOSE", ch->name, t->name, t->remote, 0);
    glink_ch_ref_drop(ch);
    return GLINK_STATUS_BAD_STATE;
  }
  ch->local_state = LS_CLOSING;
  uint32_t lcid = ch->lcid;
  bool at_once = ch->remote_state == RS_GONE || t->link_state != LINK_UP;
  glink_log_event(0, "GLINK_EVENT_CH_CLOSE", ch->name, t->name, t->remote, 0);
  glink_os_mutex_unlock(&t->ch_lock);
  glink_err_type rc = GLINK_STATUS_SUCCESS;
  if (at_once) {
    close_ack(t, lcid);
  } else if ((rc = t->if_ptr->tx_cmd_ch_close(t->if_ptr, lcid)) != GLINK_STATUS_SUCCESS) {
    // The close never went out (no room in the transport): the channel
    // stays as it was, so the client can try again, unless the link went
    // down meanwhile and completed the close.
    glink_os_mutex_lock(&t->ch_lock);
    if (ch->local_state == LS_CLOSING && ch->lcid == lcid) ch->local_state = was;
    glink_os_mutex_unlock(&t->ch_lock);
    glink_log_event(rc, "GLINK_EVENT_CH_CLOSE", ch->name, t->name, t->remote, 0);
  }
  glink_ch_ref_drop(ch);
  return rc;
}

glink_err_type glink_txv(glink_handle_type ch, const void *pkt_priv, void *iovec, size_t size,
                         glink_buffer_provider_fn vprovider, glink_buffer_provider_fn pprovider, uint32_t options) {
  if (!ch || !iovec || !size || (!vprovider && !pprovider)) {
    glink_log_event(GLINK_STATUS_INVALID_PARAM, "GLINK_EVENT_CH_TX", "", "", "", 0);
    return GLINK_STATUS_INVALID_PARAM;
  }
  if (glink_ch_ref_take(ch, true) != GLINK_STATUS_SUCCESS) {
    glink_log_event(GLINK_STATUS_CH_NOT_FULLY_OPEN, "GLINK_EVENT_CH_TX", "", "", "", 0);
    return GLINK_STATUS_CH_NOT_FULLY_OPEN;
  }
  glink_transport *t = ch->xport;
  glink_err_type rc;
  glink_os_mutex_lock(&ch->tx_lock);
  if (t->capabilities & GLINK_CAPABILITY_INTENTLESS) {
    glink_tx_pkt_type pkt{};
    pkt.data = iovec;
    pkt.pkt_priv = pkt_priv;
    pkt.size = size;
    pkt.size_remaining = size;
    pkt.iovec = vprovider == glink_buf_provider ? &pkt : iovec;
    pkt.vprovider = vprovider;
    pkt.pprovider = pprovider;
    rc = t->ops->submit_pkt(ch, &pkt, options & GLINK_TX_REQ_INTENT);
  } else {
    auto *pkt = static_cast<glink_tx_pkt_type *>(glink_os_calloc(sizeof(glink_tx_pkt_type)));
    if (!pkt) {
      rc = GLINK_STATUS_OUT_OF_RESOURCES;
    } else {
      pkt->data = iovec;
      pkt->pkt_priv = pkt_priv;
      pkt->size = size;
      pkt->size_remaining = size;
      pkt->iovec = vprovider == glink_buf_provider ? pkt : iovec;
      pkt->vprovider = vprovider;
      pkt->pprovider = pprovider;
      rc = t->ops->submit_pkt(ch, pkt, options & GLINK_TX_REQ_INTENT);
    }
  }
  ch->tx_pkts++;
  ch->tx_bytes += size;
  glink_os_mutex_unlock(&ch->tx_lock);
  glink_log_event(rc, "GLINK_EVENT_CH_TX", ch->name, t->name, t->remote, (uint32_t)size);
  glink_ch_ref_drop(ch);
  return rc;
}

glink_err_type glink_tx(glink_handle_type ch, const void *pkt_priv, const void *data, size_t size, uint32_t options) {
  return glink_txv(ch, pkt_priv, const_cast<void *>(data), size, glink_buf_provider, nullptr, options);
}

glink_err_type glink_sigs_set(glink_handle_type ch, uint32_t sigs) {
  if (glink_ch_ref_take(ch, true) != GLINK_STATUS_SUCCESS) {
    glink_log_event(GLINK_STATUS_CH_NOT_FULLY_OPEN, "GLINK_EVENT_CH_SIG_SET", "", "", "", 0);
    return GLINK_STATUS_CH_NOT_FULLY_OPEN;
  }
  glink_transport *t = ch->xport;
  glink_err_type rc = t->if_ptr->tx_cmd_set_sigs ? t->if_ptr->tx_cmd_set_sigs(t->if_ptr, ch->lcid, sigs)
                                                 : GLINK_STATUS_NOT_SUPPORTED;
  if (rc == GLINK_STATUS_SUCCESS) ch->local_sigs = sigs;
  glink_log_event(rc, "GLINK_EVENT_CH_SIG_SET", ch->name, t->name, t->remote, sigs);
  glink_ch_ref_drop(ch);
  return rc;
}

namespace {
glink_err_type sigs_get(glink_handle_type ch, uint32_t *out, bool local) {
  const char *ev = local ? "GLINK_EVENT_CH_SIG_L_GET" : "GLINK_EVENT_CH_SIG_R_GET";
  if (!out) return GLINK_STATUS_INVALID_PARAM;
  if (glink_ch_ref_take(ch, true) != GLINK_STATUS_SUCCESS) {
    glink_log_event(GLINK_STATUS_CH_NOT_FULLY_OPEN, ev, "", "", "", 0);
    return GLINK_STATUS_CH_NOT_FULLY_OPEN;
  }
  *out = local ? ch->local_sigs : ch->remote_sigs;
  glink_log_event(0, ev, ch->name, ch->xport->name, ch->xport->remote, *out);
  glink_ch_ref_drop(ch);
  return GLINK_STATUS_SUCCESS;
}
}  // namespace

glink_err_type glink_sigs_local_get(glink_handle_type ch, uint32_t *sigs) { return sigs_get(ch, sigs, true); }
glink_err_type glink_sigs_remote_get(glink_handle_type ch, uint32_t *sigs) { return sigs_get(ch, sigs, false); }

glink_err_type glink_register_link_state_cb(glink_link_id_type *id, void *priv) {
  if (!id || id->version != GLINK_LINK_ID_VER || !id->link_notifier ||
      (id->xport && strlen(id->xport) >= kNameMax) || (id->remote_ss && strlen(id->remote_ss) >= kNameMax))
    return GLINK_STATUS_INVALID_PARAM;
  auto *n = static_cast<link_notif_rec *>(glink_os_calloc(sizeof(link_notif_rec)));
  if (!n) return GLINK_STATUS_OUT_OF_RESOURCES;
  n->any_xport = !id->xport;
  n->any_remote = !id->remote_ss;
  if (id->xport) strcpy(n->xport, id->xport);
  if (id->remote_ss) strcpy(n->remote, id->remote_ss);
  n->cb = id->link_notifier;
  n->priv = priv;
  id->handle = reinterpret_cast<glink_link_handle_type>(n);
  glink_os_mutex_lock(&g.notif_lock);
  link_notif_rec **p = &g.notifs;
  while (*p) p = &(*p)->next;
  *p = n;
  for (uint32_t r = 0; r < GLINK_REMOTE_COUNT; r++) {
    if (!n->any_remote && strcmp(n->remote, kRemotes[r]) != 0) continue;
    for (glink_transport *t = g.remotes[r].xports; t; t = t->next) {
      if (t->link_state != LINK_UP || (!n->any_xport && strcmp(n->xport, t->name) != 0)) continue;
      glink_link_info_type info{t->name, t->remote, GLINK_LINK_STATE_UP};
      n->cb(&info, n->priv);
    }
  }
  glink_os_mutex_unlock(&g.notif_lock);
  return GLINK_STATUS_SUCCESS;
}

glink_err_type glink_deregister_link_state_cb(glink_link_handle_type handle) {
  if (!handle) return GLINK_STATUS_INVALID_PARAM;
  auto *n = reinterpret_cast<link_notif_rec *>(handle);
  glink_os_mutex_lock(&g.notif_lock);
  for (link_notif_rec **p = &g.notifs; *p; p = &(*p)->next)
    if (*p == n) {
      *p = n->next;
      glink_os_mutex_unlock(&g.notif_lock);
      glink_os_free(n);
      return GLINK_STATUS_SUCCESS;
    }
  glink_os_mutex_unlock(&g.notif_lock);
  return GLINK_STATUS_INVALID_PARAM;
}

namespace {
glink_err_type transport_call(glink_handle_type ch, bool poll, int mask) {
  if (!ch) return GLINK_STATUS_INVALID_PARAM;
  if (ch->magic != GLINK_CH_MAGIC || !ch->xport) return GLINK_STATUS_CH_NOT_FULLY_OPEN;
  glink_transport_if_type *x = ch->xport->if_ptr;
  if (poll) return x->poll ? x->poll(x) : GLINK_STATUS_NOT_SUPPORTED;
  return x->mask_rx_irq ? x->mask_rx_irq(x, mask) : GLINK_STATUS_NOT_SUPPORTED;
}
}  // namespace

glink_err_type glink_rpm_rx_poll(glink_handle_type ch) { return transport_call(ch, true, 0); }
glink_err_type glink_rpm_mask_rx_irq(glink_handle_type ch, int mask) { return transport_call(ch, false, mask); }

// ---- the placeholders a migrated channel's clone calls ------------------------------

namespace {
void dummy_log(const char *text) { ULogFront_String(glink_log, text); }
}  // namespace

void glink_dummy_rx_notification_cb(glink_handle_type h, const void *, const void *, const void *ptr, size_t size,
                                    size_t) {
  char t[112];
  snprintf(t, sizeof t, "glink_dummy_rx_notification_cb called: handle=0x%x, ptr=0x%x, size=%d",
           (uint32_t)(uintptr_t)h, (uint32_t)(uintptr_t)ptr, (int)size);
  dummy_log(t);
}
void glink_dummy_rx_tracer_pkt_notification_cb(glink_handle_type h, const void *, const void *, const void *ptr,
                                               size_t size) {
  char t[112];
  snprintf(t, sizeof t, "glink_dummy_rx_tracer_pkt_notification_cb called: handle=0x%x, ptr=0x%x, size=%d",
           (uint32_t)(uintptr_t)h, (uint32_t)(uintptr_t)ptr, (int)size);
  dummy_log(t);
}
void glink_dummy_rxv_notification_cb(glink_handle_type h, const void *, const void *, void *iovec, size_t size,
                                     size_t, glink_buffer_provider_fn, glink_buffer_provider_fn) {
  char t[112];
  snprintf(t, sizeof t, "glink_dummy_rxv_notification_cb called: handle=0x%x, iovec=0x%x, size=%d",
           (uint32_t)(uintptr_t)h, (uint32_t)(uintptr_t)iovec, (int)size);
  dummy_log(t);
}
void glink_dummy_tx_notification_cb(glink_handle_type h, const void *, const void *, const void *ptr, size_t size) {
  char t[112];
  snprintf(t, sizeof t, "glink_dummy_tx_notification_cb called: handle=0x%x, ptr=0x%x, size=%d",
           (uint32_t)(uintptr_t)h, (uint32_t)(uintptr_t)ptr, (int)size);
  dummy_log(t);
}
void glink_dummy_state_notification_cb(glink_handle_type h, const void *, uint32_t event) {
  char t[112];
  snprintf(t, sizeof t, "glink_dummy_state_notification_cb called: handle=0x%x, event=%d", (uint32_t)(uintptr_t)h,
           (int)event);
  dummy_log(t);
}
int glink_dummy_notify_rx_intent_req_cb(glink_handle_type h, const void *, size_t size) {
  char t[112];
  snprintf(t, sizeof t, "glink_dummy_notify_rx_intent_req_cb called: handle=0x%x, size=%d", (uint32_t)(uintptr_t)h,
           (int)size);
  dummy_log(t);
  return 0;
}
void glink_dummy_notify_rx_intent_cb(glink_handle_type h, const void *, size_t size) {
  char t[112];
  snprintf(t, sizeof t, "glink_dummy_notify_rx_intent_cb called: handle=0x%x, size=%d", (uint32_t)(uintptr_t)h,
           (int)size);
  dummy_log(t);
}
void glink_dummy_notify_rx_sigs_cb(glink_handle_type h, const void *, uint32_t prev, uint32_t curr) {
  char t[112];
  snprintf(t, sizeof t, "glink_dummy_notify_rx_sigs_cb called: handle=0x%x, prev=0x%x, curr=0x%x",
           (uint32_t)(uintptr_t)h, prev, curr);
  dummy_log(t);
}
void glink_dummy_rx_abort_cb(glink_handle_type h, const void *, const void *pkt_priv) {
  char t[112];
  snprintf(t, sizeof t, "glink_dummy_rx_abort_cb called: handle=0x%x, pkt_priv=0x%x", (uint32_t)(uintptr_t)h,
           (uint32_t)(uintptr_t)pkt_priv);
  dummy_log(t);
}
void glink_dummy_notify_tx_abort_cb(glink_handle_type h, const void *, const void *pkt_priv) {
  char t[112];
  snprintf(t, sizeof t, "glink_dummy_notify_tx_abort_cb called: handle=0x%x, pkt_priv=0x%x", (uint32_t)(uintptr_t)h,
           (uint32_t)(uintptr_t)pkt_priv);
  dummy_log(t);
}
