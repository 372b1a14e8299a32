// G-Link channel migration between the transports of one remote (transports
// with intents): the transport a channel belongs on, the move itself, and
// the placeholder callbacks of the clone a moved channel leaves behind.
#include <stdio.h>
#include <string.h>

#include "err.h"
#include "glink_core_internal.h"

namespace {

// A channel opened locally on any transport of the remote that a client
// still holds (not a clone left to close on an old transport).
glink_channel *find_live_local(uint32_t r, const char *name) {
  // Each transport's list is searched under that transport's own lock, which is released again
  // before the next one is taken and on return. The result is therefore used without a list lock;
  // both callers further up run under the remote's migration lock.
  for (glink_transport *x = glink_g.remotes[r].xports; x; x = x->next) {
    glink_os_lock_guard hold(&x->ch_lock);
    // A record passes when its name matches, the remote side is not gone, it has a state callback
    // and it is opening or open. A clone fails twice: swap_in_clone gives it the placeholder state
    // callback and LS_CLOSING.
    for (glink_channel *c = x->channels; c; c = c->next)
      if (strcmp(c->name, name) == 0 && c->remote_state != RS_GONE && c->notify_state &&
          c->notify_state != glink_dummy_state_notification_cb &&
          (c->local_state == LS_OPENING || c->local_state == LS_OPEN))
        return c;
  }
  return nullptr;
}

// Looks for an exact priority match and ignores the link state, unlike glink_best_transport. The
// loop ends at the first match, and nullptr means that no transport of this remote has that
// priority.
glink_transport *xport_with_priority(uint32_t r, uint32_t prio) {
  glink_os_lock_guard hold(&glink_g.remotes[r].xport_lock);
  glink_transport *found = nullptr;
  for (glink_transport *x = glink_g.remotes[r].xports; x && !found; x = x->next)
    if (x->if_ptr->glink_priority == prio) found = x;
  return found;
}

// Lower priority numbers are preferred, and the result is the less preferred of our best link and
// the remote's wish. With our best at 200, a remote asking for 100 gets 200, since 200 > 100; a
// remote asking for 300 gets the transport with 300. Without GLINK_OPT_INITIAL_XPORT the channel
// stays where it is.
glink_transport *choose_target(glink_channel *ch, uint32_t remote_prio) {
  if (!(ch->options & GLINK_OPT_INITIAL_XPORT)) return ch->xport;
  uint32_t r = ch->xport->remote_index;
  glink_transport *best;
  {
    // The guard covers just the search for the best link, because xport_with_priority below takes
    // the same lock itself.
    glink_os_lock_guard hold(&glink_g.remotes[r].xport_lock);
    best = glink_best_transport(r);
  }
  // When no link is up, best is nullptr and the remote's priority decides alone.
  if (best && best->if_ptr->glink_priority > remote_prio) return best;
  glink_transport *x = xport_with_priority(r, remote_prio);
  if (!x) GLINK_FATAL(remote_prio, r, 0);
  return x;
}

// The two transports' channel-list locks, always in the same order.
void lock_pair(glink_transport *a, glink_transport *b) {
  // When both arguments name one transport its lock is taken once; a second lock call on the same
  // mutex must not happen here.
  if (a == b) {
    glink_os_mutex_lock(&a->ch_lock);
    return;
  }
  // The lower address goes first whichever way the arguments come. For transports at 0x1000 and
  // 0x2000, both (a, b) and (b, a) lock 0x1000 first, so two moves in opposite directions cannot
  // each hold the lock the other waits for.
  glink_os_mutex_lock(a < b ? &a->ch_lock : &b->ch_lock);
  glink_os_mutex_lock(a < b ? &b->ch_lock : &a->ch_lock);
}
// The order of release does not matter for deadlock, but the a == b case must again touch the
// mutex just once.
void unlock_pair(glink_transport *a, glink_transport *b) {
  glink_os_mutex_unlock(&a->ch_lock);
  if (a != b) glink_os_mutex_unlock(&b->ch_lock);
}

// The clone takes ch's place, ids, intents and references on the old
// transport; ch is left a fresh record. Both channel-list locks held.
void swap_in_clone(glink_channel *ch, glink_channel *clone, glink_transport *old) {
  clone->priv = ch->priv;
  clone->lcid = ch->lcid;
  clone->rcid = ch->rcid;
  clone->local_sigs = ch->local_sigs;
  clone->remote_sigs = ch->remote_sigs;
  clone->xport = old;
  // The clone starts out closing, since migrate sends the close command right after the locks are
  // released.
  clone->local_state = LS_CLOSING;
  clone->remote_state = ch->remote_state;
  // Without options the clone cannot move again: choose_target would keep it on its transport, and
  // open_ack_locked finds no GLINK_OPT_INITIAL_XPORT.
  clone->options = 0;
  clone->refs = ch->refs;
  clone->magic = ch->magic;
  clone->intents = ch->intents;
  // The intents record points back to its channel, so it must follow the move; otherwise it would
  // still lead to ch, which is about to belong to another transport.
  if (clone->intents) clone->intents->ch = clone;
  // From here on, late events on the old transport end in the log and do not reach the client,
  // although priv is still the client's.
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
  // Walking the links instead of the records lets the clone take ch's exact position, at the head
  // of the list as well as in the middle.
  for (glink_channel **p = &old->channels; *p; p = &(*p)->next)
    if (*p == ch) {
      clone->next = ch->next;
      *p = clone;
      break;
    }
  // Everything below is cleared after the copy, so that references and intents have one owner, the
  // clone, and ch enters the new transport as a channel that was never opened.
  ch->refs = 0;
  ch->magic = 0;
  ch->intents = nullptr;
  ch->local_state = LS_NEVER;
  ch->remote_state = RS_NOT_OPENED;
  ch->lcid = 0;
  ch->rcid = 0;
  ch->xport = nullptr;
}

// Moves ch to x, invisibly to its client: a clone with placeholder
// callbacks takes its place (and its references) on the old transport and
// closes there; ch opens again on x. Migration lock held.
void migrate(glink_channel *ch, glink_transport *x) {
  // Kept in a local because swap_in_clone sets ch->xport to nullptr, and the close command still
  // needs the old transport.
  glink_transport *old = ch->xport;
  // Allocated before the locks are taken; if the channel turns out to be closing, the clone is
  // simply freed again.
  glink_channel *clone = glink_new_channel(ch->name);
  if (!clone) GLINK_FATAL(ch->lcid, 0, 0);
  lock_pair(old, x);
  // Read under the locks, since the client may have closed the channel after the caller looked at
  // it. A closing channel finishes on its old transport and is not reopened.
  bool closing = ch->local_state == LS_CLOSING;
  uint32_t old_lcid = 0;
  if (!closing) {
    swap_in_clone(ch, clone, old);
    // Read while the clone is still ours alone: once the locks go, its
    // close may complete and free it.
    old_lcid = clone->lcid;
  }
  unlock_pair(old, x);
  if (closing) {
    glink_free_channel(clone);
    return;
  }
  // Sent with the locks released and with the saved id, as the clone may be gone at any time from
  // here on.
  old->if_ptr->tx_cmd_ch_close(old->if_ptr, old_lcid);
  glink_channel *kept = nullptr;
  // At this point ch is in no transport's list, so a failure would leave the client with a handle
  // to nothing; hence it is fatal. The third argument is true for this local open and false for
  // the remote's record in add_remote_or_die.
  if (glink_add_channel(x, ch, true, x->if_ptr->glink_priority, &kept) != GLINK_STATUS_SUCCESS)
    GLINK_FATAL(old_lcid, 0, 0);
}

// Enters a record made for the remote's open. The callers have no way to undo the steps before it,
// so each failure is fatal.
void add_remote_or_die(glink_transport *t, glink_channel *rec, uint32_t prio) {
  glink_channel *kept = nullptr;
  glink_err_type rc = glink_add_channel(t, rec, false, prio, &kept);
  if (rc != GLINK_STATUS_SUCCESS) GLINK_FATAL(rc, rec->rcid, 0);
}

// Migration lock held. False when no client holds the name: the remote's
// record then stays where it arrived, and its open is logged here.
bool remote_open_locked(glink_transport *t, uint32_t rcid, const char *name, uint32_t prio) {
  // Made before the outcome is known, since three of the four outcomes enter it on t; the fourth
  // frees it.
  glink_channel *rec = glink_new_channel(name);
  if (!rec) {
    glink_log_event(GLINK_STATUS_OUT_OF_RESOURCES, "GLINK_EVENT_RM_CH_OPEN", name, t->name, t->remote, rcid);
    GLINK_FATAL(rcid, 0, 0);
  }
  rec->rcid = rcid;
  glink_channel *ch = find_live_local(t->remote_index, rec->name);
  if (!ch) {
    add_remote_or_die(t, rec, t->if_ptr->glink_priority);
    glink_log_event(0, "GLINK_EVENT_RM_CH_OPEN", name, t->name, t->remote, rcid);
    return false;
  }
  // The target is worked out from the client's channel and the priority the remote sent, not from
  // the transport the open arrived on.
  glink_transport *x = choose_target(ch, prio);
  if (x == ch->xport) {
    glink_log_event(0, "GLINK_EVENT_CH_NO_MIGRATION", ch->name, t->name, t->remote, rcid);
    add_remote_or_die(t, rec, x->if_ptr->glink_priority);
    return true;
  }
  glink_log_event(0, "GLINK_EVENT_CH_MIGRATION_IN_PROGRESS", ch->name, x->name, t->remote, rcid);
  // If the open arrived on the target itself, the remote's record is entered there first and
  // migrate then opens ch on the same transport.
  if (x == t) {
    add_remote_or_die(t, rec, x->if_ptr->glink_priority);
  } else {
    // The open arrived elsewhere, so it is acknowledged there with the target's priority, which
    // tells the remote where the channel is to go. No record is needed on t.
    t->if_ptr->tx_cmd_ch_remote_open_ack(t->if_ptr, rcid, x->if_ptr->glink_priority);
    glink_free_channel(rec);
    // This guard must end with the block, because migrate locks the same list through lock_pair.
    // The two values set under it pass from ch to the clone in swap_in_clone, and ch itself is
    // reset.
    glink_os_lock_guard hold(&ch->xport->ch_lock);
    ch->remote_state = RS_OPEN;
    ch->rcid = rcid;
  }
  migrate(ch, x);
  return true;
}

// Migration lock held. The acknowledged channel, nullptr when unknown.
glink_channel *open_ack_locked(glink_transport_if_type *if_ptr, uint32_t lcid, uint32_t prio) {
  glink_transport *t = glink_xport_of(if_ptr);
  glink_channel *ch;
  bool may_move;
  {
    glink_os_lock_guard hold(&t->ch_lock);
    ch = glink_find_by_lcid(t, lcid);
    // Decided under the list lock together with the lookup, so the options and the state belong to
    // the same moment. An unknown id gives false.
    may_move = ch && (ch->options & GLINK_OPT_INITIAL_XPORT) && ch->local_state != LS_CLOSING;
  }
  if (!ch) return nullptr;
  glink_transport *x = xport_with_priority(t->remote_index, prio);
  if (!x) GLINK_FATAL(lcid, prio, 0);
  // An ack that names this transport, or a channel that may not move, takes the ordinary path.
  if (x == t || !may_move) {
    glink_rx_cmd_ch_open_ack(if_ptr, lcid, prio);
  } else {
    // The remote acknowledged with another transport's priority, so the channel is closed here and
    // opened again there.
    migrate(ch, x);
    glink_log_event(0, "GLINK_EVENT_CH_OPEN_ACK", ch->name, t->name, t->remote, lcid);
  }
  return ch;
}

void dummy_log(const char *text) { ULogFront_String(glink_log, text); }

}  // namespace

// Picks the lowest priority number among the links that are up. With 300 up, 100 down and 200 up
// the result is the transport with 200. The strict comparison keeps the first of two equals.
// choose_target holds the transport-list lock around the call.
glink_transport *glink_best_transport(uint32_t r) {
  glink_transport *best = nullptr;
  // The starting value is also a ceiling: a transport whose priority is not below it is not
  // chosen, and nullptr comes back if none is.
  uint32_t prio = GLINK_NO_BEST_PRIORITY;
  for (glink_transport *t = glink_g.remotes[r].xports; t; t = t->next)
    if (t->link_state == LINK_UP && t->if_ptr->glink_priority < prio) {
      best = t;
      prio = t->if_ptr->glink_priority;
    }
  return best;
}

// Runs the decision and the move under the remote's migration lock, so that an open and an open
// ack for the same remote cannot move one channel at the same time.
void glink_rx_cmd_ch_remote_open_migrating(glink_transport_if_type *if_ptr, uint32_t rcid, const char *name,
                                           uint32_t prio) {
  glink_transport *t = glink_xport_of(if_ptr);
  bool live;
  {
    glink_os_lock_guard hold(&glink_g.remotes[t->remote_index].migration_lock);
    live = remote_open_locked(t, rcid, name, prio);
  }
  if (live) glink_log_event(0, "GLINK_EVENT_RM_CH_OPEN", name, t->name, t->remote, 0);
}

// Takes the same lock as the remote-open handler; the unknown-id message is written after its
// release.
void glink_rx_cmd_ch_open_ack_migrating(glink_transport_if_type *if_ptr, uint32_t lcid, uint32_t prio) {
  glink_transport *t = glink_xport_of(if_ptr);
  glink_channel *ch;
  {
    glink_os_lock_guard hold(&glink_g.remotes[t->remote_index].migration_lock);
    ch = open_ack_locked(if_ptr, lcid, prio);
  }
  if (!ch) glink_log_error("Dropping open ack for unknown channel(lcid=%d)", lcid);
}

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
// Its address also serves as a mark: find_live_local compares notify_state with it to tell a clone
// from a client's channel.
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
  // Zero refuses the request, so no receive buffer is queued for a channel that is closing.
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
