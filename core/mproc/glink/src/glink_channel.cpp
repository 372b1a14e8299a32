// G-Link channel records: their ids and references, the open and close
// handshakes with the remote, remote signals, and what a link going down
// does to the channels on it.
#include <string.h>

#include "err.h"
#include "glink_core_internal.h"

namespace {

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

// What adding a record to the transport's list came to.
enum class add_verdict : uint8_t {
  busy,            // the name is open (or opening or closing) on this side
  remote_matched,  // the remote opened a name open here: the local record is kept
  local_matched,   // a name the remote had open: the new record takes over
  no_lcid,         // every local channel id is taken
  init_failed,     // the transport refused the remote's new channel
  added,
};

// Channel-list lock held. *match is the record of the same name found;
// *rc the transport's answer where it was asked.
add_verdict add_locked(glink_transport *t, glink_channel *ch, bool local, glink_channel **match,
                       glink_err_type *rc) {
  ch->magic = GLINK_CH_MAGIC;
  glink_channel *m = nullptr;
  for (glink_channel *c = t->channels; c; c = c->next) {
    if (strcmp(c->name, ch->name) != 0 || c->remote_state == RS_GONE) continue;
    bool never = local ? c->local_state == LS_NEVER : c->remote_state == RS_NOT_OPENED;
    bool closed = local ? c->local_state == LS_CLOSED : c->remote_state == RS_CLOSED;
    if (never) {
      m = c;
      break;
    }
    if (closed) continue;
    return add_verdict::busy;
  }
  *match = m;
  if (m && !local) {
    m->rcid = ch->rcid;
    m->refs++;
    *rc = t->ops->init(m);
    if (*rc == GLINK_STATUS_SUCCESS) m->remote_state = RS_OPEN;
    return add_verdict::remote_matched;
  }
  if (m && local) {
    ch->rcid = m->rcid;
    ch->lcid = m->lcid;
    ch->intents = m->intents;
    if (ch->intents) ch->intents->ch = ch;
    m->intents = nullptr;
    ch->xport = t;
    ch->refs = m->refs + 1;
    ch->remote_state = m->remote_state;
    ch->local_state = LS_OPENING;
    append_channel(t, ch);
    // The old record goes; its references now belong to the new one.
    unlink_channel(t, m);
    m->magic = 0;
    glink_free_channel(m);
    return add_verdict::local_matched;
  }
  uint32_t lcid = pick_lcid(t);
  if (!lcid) return add_verdict::no_lcid;
  ch->refs = 1;
  ch->xport = t;
  if (local) ch->local_state = LS_OPENING;
  else ch->remote_state = RS_OPEN;
  ch->lcid = lcid;
  if (!local) {
    *rc = t->ops->init(ch);
    if (*rc != GLINK_STATUS_SUCCESS) return add_verdict::init_failed;
  }
  append_channel(t, ch);
  return add_verdict::added;
}

// What an open acknowledgement found.
enum class open_ack : uint8_t { unknown, closing, connected, waiting };

open_ack take_open_ack(glink_transport *t, uint32_t lcid, glink_channel **out) {
  glink_os_lock_guard hold(&t->ch_lock);
  glink_channel *ch = *out = glink_find_by_lcid(t, lcid);
  if (!ch) return open_ack::unknown;
  if (ch->local_state == LS_CLOSING) return open_ack::closing;
  if (ch->local_state != LS_OPENING) GLINK_FATAL(lcid, ch->local_state, 0);
  ch->local_state = LS_OPEN;
  return ch->remote_state == RS_OPEN ? open_ack::connected : open_ack::waiting;
}

// Marks the closing channel closed and takes its queued intents for the
// aborts; nullptr for an unknown channel.
glink_channel *take_close_ack(glink_transport *t, uint32_t lcid, glink_rx_intent_type **rx,
                              glink_rx_intent_type **tx) {
  glink_os_lock_guard hold(&t->ch_lock);
  glink_channel *ch = glink_find_by_lcid(t, lcid);
  if (!ch) return nullptr;
  if (ch->local_state != LS_CLOSING) GLINK_FATAL(lcid, ch->local_state, 0);
  ch->local_state = LS_CLOSED;
  ch->lcid = 0;
  glink_take_aborts(ch, rx, tx);
  return ch;
}

void remote_close(glink_transport *t, glink_channel *ch, uint32_t rcid) {
  bool open;
  {
    glink_os_lock_guard hold(&t->ch_lock);
    open = ch->remote_state == RS_OPEN;
  }
  if (!open) return;
  if (ch->intents) glink_rx_cmd_rx_intent_req_ack(t->if_ptr, rcid, 0);
  uint8_t local;
  {
    glink_os_lock_guard hold(&t->ch_lock);
    ch->remote_state = RS_CLOSED;
    ch->rcid = 0;
    local = ch->local_state;
  }
  if (t->link_state == LINK_UP) t->if_ptr->tx_cmd_ch_remote_close_ack(t->if_ptr, rcid);
  glink_log_event(0, "GLINK_EVENT_CH_REMOTE_CLOSE", ch->name, t->name, t->remote, rcid);
  if (local != LS_NEVER && local != LS_CLOSED) ch->notify_state(ch, ch->priv, GLINK_REMOTE_DISCONNECTED);
  glink_ch_ref_drop(ch);
}

// A channel's states as the link went down, and its successor, on which a
// reference is taken so that the walk can go on without the lock.
struct down_step {
  glink_channel *next;
  uint8_t rs, ls;
  uint32_t rcid, lcid;
};

// Channel-list lock held.
down_step take_down_step(glink_channel *ch) {
  down_step s{ch->next, ch->remote_state, ch->local_state, ch->rcid, ch->lcid};
  if (s.next) s.next->refs++;
  return s;
}

}  // namespace

void glink_free_channel(glink_channel *ch) {
  glink_os_mutex_destroy(&ch->tx_lock);
  glink_os_mutex_destroy(&ch->sched_lock);
  glink_os_free(ch);
}

glink_channel *glink_new_channel(const char *name) {
  auto *ch = static_cast<glink_channel *>(glink_os_calloc(sizeof(glink_channel)));
  if (!ch) return nullptr;
  memcpy(ch->name, name, strnlen(name, GLINK_CH_NAME_LEN - 1));  // the record is zeroed
  glink_os_mutex_init(&ch->tx_lock);
  glink_os_mutex_init(&ch->sched_lock);
  return ch;
}

void glink_ref_drop_locked(glink_channel *ch) {
  if (ch->magic != GLINK_CH_MAGIC || ch->refs == 0) GLINK_FATAL(ch, ch->refs, 0);
  if (--ch->refs) return;
  ch->magic = 0;
  glink_transport *t = ch->xport;
  if (t) {
    unlink_channel(t, ch);
    if (t->ops) t->ops->cleanup(ch);
  }
  glink_free_channel(ch);
}

glink_err_type glink_add_channel(glink_transport *t, glink_channel *ch, bool local, uint32_t prio,
                                 glink_channel **out) {
  glink_transport_if_type *x = t->if_ptr;
  glink_channel *match = nullptr;
  glink_err_type rc = GLINK_STATUS_SUCCESS;
  add_verdict v;
  {
    glink_os_lock_guard hold(&t->ch_lock);
    v = add_locked(t, ch, local, &match, &rc);
  }
  switch (v) {
  case add_verdict::busy:
    ch->magic = 0;
    glink_free_channel(ch);
    rc = GLINK_STATUS_BUSY;
    break;
  case add_verdict::remote_matched:
    x->tx_cmd_ch_remote_open_ack(x, match->rcid, prio);
    if (rc == GLINK_STATUS_SUCCESS && match->local_state == LS_OPEN)
      match->notify_state(match, match->priv, GLINK_CONNECTED);
    ch->magic = 0;
    glink_free_channel(ch);
    *out = match;
    break;
  case add_verdict::local_matched:
    *out = ch;
    rc = x->tx_cmd_ch_open(x, ch->lcid, ch->name, prio);
    if (rc != GLINK_STATUS_SUCCESS) {
      // The open never went out: the record is the remote's alone again, so
      // that the name can be opened once the transport has room.
      glink_os_lock_guard hold(&t->ch_lock);
      if (ch->local_state == LS_OPENING) ch->local_state = LS_NEVER;
      glink_ref_drop_locked(ch);
    }
    break;
  case add_verdict::no_lcid:
    glink_log_error("no free local channel id");
    ch->magic = 0;
    glink_free_channel(ch);
    rc = GLINK_STATUS_OUT_OF_RESOURCES;
    break;
  case add_verdict::init_failed:
    ch->magic = 0;
    glink_free_channel(ch);
    break;
  case add_verdict::added:
    *out = ch;
    if (!local) {
      x->tx_cmd_ch_remote_open_ack(x, ch->rcid, prio);
      rc = GLINK_STATUS_SUCCESS;
      break;
    }
    rc = x->tx_cmd_ch_open(x, ch->lcid, ch->name, prio);
    if (rc != GLINK_STATUS_SUCCESS) glink_ch_ref_drop(ch);
    break;
  }
  return rc;
}

void glink_rx_cmd_ch_remote_open(glink_transport_if_type *if_ptr, uint32_t rcid, const char *name, uint32_t) {
  glink_transport *t = glink_xport_of(if_ptr);
  glink_channel *ch = glink_new_channel(name);
  if (!ch) {
    glink_log_event(GLINK_STATUS_OUT_OF_RESOURCES, "GLINK_EVENT_RM_CH_OPEN", name, t->name, t->remote, rcid);
    GLINK_FATAL(rcid, 0, 0);
  }
  ch->rcid = rcid;
  glink_channel *kept = nullptr;
  glink_err_type rc = glink_add_channel(t, ch, false, t->if_ptr->glink_priority, &kept);
  if (rc != GLINK_STATUS_SUCCESS) GLINK_FATAL(rc, rcid, 0);
  glink_log_event(0, "GLINK_EVENT_RM_CH_OPEN", kept->name, t->name, t->remote, rcid);
}

void glink_rx_cmd_ch_open_ack(glink_transport_if_type *if_ptr, uint32_t lcid, uint32_t) {
  glink_transport *t = glink_xport_of(if_ptr);
  glink_channel *ch = nullptr;
  switch (take_open_ack(t, lcid, &ch)) {
  case open_ack::unknown:
    glink_log_error("Dropping open ack for unknown channel(lcid=%d)", lcid);
    break;
  case open_ack::closing:
    glink_log_error("Dropping open ack for closed/closing channel(lcid=%d,chctx=%x)", lcid, (uint32_t)(uintptr_t)ch);
    break;
  case open_ack::connected:
    glink_log_event(0, "GLINK_EVENT_CH_OPEN_ACK", ch->name, t->name, t->remote, lcid);
    ch->notify_state(ch, ch->priv, GLINK_CONNECTED);
    break;
  case open_ack::waiting:
    glink_log_event(0, "GLINK_EVENT_CH_OPEN_ACK", ch->name, t->name, t->remote, lcid);
    break;
  }
}

void glink_close_ack(glink_transport *t, uint32_t lcid) {
  glink_rx_intent_type *rx = nullptr, *tx = nullptr;
  glink_channel *ch = take_close_ack(t, lcid, &rx, &tx);
  if (!ch) {
    glink_log_error("Dropping close ack for unknown channel(lcid=%d)", lcid);
    return;
  }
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

void glink_rx_cmd_ch_close_ack(glink_transport_if_type *if_ptr, uint32_t lcid) {
  glink_close_ack(glink_xport_of(if_ptr), lcid);
}

void glink_rx_cmd_ch_remote_close(glink_transport_if_type *if_ptr, uint32_t rcid) {
  glink_transport *t = glink_xport_of(if_ptr);
  glink_channel *ch;
  {
    glink_os_lock_guard hold(&t->ch_lock);
    ch = glink_find_by_rcid(t, rcid);
  }
  if (!ch) {
    glink_log_error("Dropping remote close for unknown channel(rcid=%d)", rcid);
    return;
  }
  remote_close(t, ch, rcid);
}

void glink_rx_cmd_remote_sigs(glink_transport_if_type *if_ptr, uint32_t rcid, uint32_t sigs) {
  glink_transport *t = glink_xport_of(if_ptr);
  glink_channel *ch;
  uint32_t old = 0;
  {
    glink_os_lock_guard hold(&t->ch_lock);
    ch = glink_find_by_rcid(t, rcid);
    if (ch) {
      old = ch->remote_sigs;
      ch->remote_sigs = sigs;
    }
  }
  if (!ch) {
    glink_log_error("Dropping remote sigs update for unknown channel(rcid=%d), sigs=0x%x", rcid, sigs);
    return;
  }
  if (ch->notify_rx_sigs) ch->notify_rx_sigs(ch, ch->priv, old, sigs);
}

void glink_link_down(glink_transport_if_type *if_ptr) {
  glink_transport *t = glink_xport_of(if_ptr);
  t->link_state = LINK_DOWN;
  glink_notify_link(t, GLINK_LINK_STATE_DOWN);
  glink_channel *ch;
  down_step s{};
  {
    glink_os_lock_guard hold(&t->ch_lock);
    ch = t->channels;
    if (ch) {
      ch->refs++;
      s = take_down_step(ch);
    }
  }
  while (ch) {
    if (s.rs == RS_OPEN) {
      remote_close(t, ch, s.rcid);
    } else if (s.ls == LS_OPENING || s.ls == LS_OPEN) {
      ch->notify_state(ch, ch->priv, GLINK_REMOTE_DISCONNECTED);
    }
    // A close waiting for its acknowledgement would wait for ever: it
    // completes now, also for a channel the remote had open.
    if (s.ls == LS_CLOSING) glink_close_ack(t, s.lcid);
    glink_channel *next = s.next;
    {
      glink_os_lock_guard hold(&t->ch_lock);
      ch->remote_state = RS_GONE;
      glink_ref_drop_locked(ch);
      if (next) s = take_down_step(next);
    }
    ch = next;
  }
}
