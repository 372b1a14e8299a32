// G-Link's data path: local and remote intents, the receive path with its
// packet contexts, receive-done, the per-channel transmit queues and the
// per-transport transmit worker, transmit-done and aborts; and the reduced
// path of transports that carry no intents.
#include <stdio.h>
#include <string.h>

#include "err.h"
#include "glink_internal.h"

// The lock covers the list and also the tx_queue of its channels, though that queue lives in
// glink_intent_ctx. The event merely says there may be work: the worker goes through the list
// again on each wake, so several sets that merge into one lose nothing.
struct glink_tx_worker {
  glink_os_event event;
  glink_os_mutex lock;
  glink_channel *list;  // channels with packets queued, by priority then arrival
  glink_transport *xport;
};

namespace {

// Default for a client without the callback. glink_rx_cmd_remote_rx_intent_req sends the 0 back as
// "not granted", so the asking side gets an answer rather than waiting for an intent nobody will
// queue.
int refuse_intent_req(glink_handle_type, const void *, size_t) { return 0; }
void ignore_sigs(glink_handle_type, const void *, uint32_t, uint32_t) {}


// Appends at the tail, so the intent lists stay in arrival order and the searches from the head
// find the oldest entry first. An intent has a single next link, so it must be off its former list
// before it comes here.
void push_back(glink_rx_intent_type **list, glink_rx_intent_type *i) {
  i->next = nullptr;
  while (*list) list = &(*list)->next;
  *list = i;
}

// Walks the addresses of the links, so unlinking the head needs no case of its own. The entry
// comes back with next cleared and now belongs to the caller; an unknown id gives null. The caller
// holds the lock that guards the list.
glink_rx_intent_type *take_iid(glink_rx_intent_type **list, uint32_t iid) {
  for (; *list; list = &(*list)->next)
    if ((*list)->iid == iid) {
      glink_rx_intent_type *i = *list;
      *list = i->next;
      i->next = nullptr;
      return i;
    }
  return nullptr;
}

void free_list(glink_rx_intent_type *i) {
  while (i) {
    glink_rx_intent_type *n = i->next;
    glink_os_free(i);
    i = n;
  }
}

// ---- full channel operations ------------------------------------------------

glink_err_type full_check_open_cfg(glink_channel *ch) {
  // Either receive callback will do; full_receive_pkt prefers notify_rxv when both are set.
  // Transmit-done is mandatory because glink_rx_cmd_tx_done calls it without a null test.
  if (!ch->notify_rx && !ch->notify_rxv) return GLINK_STATUS_INVALID_PARAM;
  if (!ch->notify_tx_done) return GLINK_STATUS_INVALID_PARAM;
  if (!ch->notify_rx_intent_req) ch->notify_rx_intent_req = refuse_intent_req;
  if (!ch->notify_rx_sigs) ch->notify_rx_sigs = ignore_sigs;
  return GLINK_STATUS_SUCCESS;
}

glink_err_type full_init(glink_channel *ch) {
  // A repeated call keeps the existing context with its intents. Otherwise the zeroed allocation
  // gives empty lists and no pending request.
  if (ch->intents) return GLINK_STATUS_SUCCESS;
  auto *ctx = static_cast<glink_intent_ctx *>(glink_os_calloc(sizeof(glink_intent_ctx)));
  if (!ctx) return GLINK_STATUS_OUT_OF_RESOURCES;
  ctx->ch = ch;
  glink_os_mutex_init(&ctx->lock);
  glink_os_event_init(&ctx->req_event);
  ch->intents = ctx;
  return GLINK_STATUS_SUCCESS;
}

// Remote and in_use entries are bare records: an in_use entry's data points at the client's own
// buffer, so free_list frees the record and leaves data alone. The queued, current and delivered
// intents own transport buffers and go through glink_free_local_intent, which needs ch->xport
// still set. No lock is taken, so nobody else may be using the context by now. Packets left in
// tx_queue are freed without telling the client.
void full_cleanup(glink_channel *ch) {
  glink_intent_ctx *ctx = ch->intents;
  if (!ctx) return;
  free_list(ctx->remote);
  free_list(ctx->in_use);
  glink_rx_intent_type *q = ctx->queued;
  while (q) {
    glink_rx_intent_type *n = q->next;
    glink_free_local_intent(ch, q);
    q = n;
  }
  if (ctx->current) glink_free_local_intent(ch, ctx->current);
  glink_rx_intent_type *d = ctx->delivered;
  while (d) {
    glink_rx_intent_type *n = d->next;
    glink_free_local_intent(ch, d);
    d = n;
  }
  while (glink_tx_pkt_type *p = ctx->tx_queue) {
    ctx->tx_queue = p->next;
    glink_os_free(p);
  }
  glink_os_mutex_destroy(&ctx->lock);
  glink_os_event_destroy(&ctx->req_event);
  glink_os_free(ctx);
  ch->intents = nullptr;
}

// Runs on each put of a packet context, and a packet may take several. With pkt_sz 100 and used 60
// the intent stays current and the function returns; once used is 100 it moves to delivered, is
// counted and handed to the client.
void full_receive_pkt(glink_channel *ch, glink_rx_intent_type *intent) {
  glink_intent_ctx *ctx = ch->intents;
  bool whole;
  {
    glink_os_lock_guard hold(&ctx->lock);
    if (ctx->current != intent) GLINK_FATAL(intent, ctx->current, 0);
    // The remote may send at most the size it was offered: more would run past
    // the intent's flat buffer.
    if (intent->pkt_sz > intent->size) GLINK_FATAL(intent->iid, intent->pkt_sz, intent->size);
    whole = intent->used >= intent->pkt_sz;
    if (whole) {
      ctx->current = nullptr;
      push_back(&ctx->delivered, intent);
      ch->rx_pkts++;
      ch->rx_bytes += intent->pkt_sz;
    }
  }
  if (!whole) return;
  // From here on the intent lock is released, since the client may call glink_rx_done from inside
  // the callback and that takes the same lock. The intent is already on the delivered list so that
  // such a call finds it. It may also be freed there, so nothing reads it after the callback.
  if (ch->notify_rxv) {
    ch->notify_rxv(ch, ch->priv, intent->pkt_priv, intent->iovec, intent->pkt_sz, intent->size, intent->vprovider,
                   intent->pprovider);
    return;
  }
  size_t len = 0;
  void *first = intent->vprovider ? intent->vprovider(intent->iovec, 0, &len) : nullptr;
  if (!first) GLINK_FATAL(intent, 0, 0);
  const void *data = first;
  // A first segment that covers the whole packet is delivered in place. Otherwise the segments are
  // gathered into the flat buffer that glink_queue_rx_intent allocated for this case. For a packet
  // of 100 in segments of 60 and 40, off goes 0, 60, 100 and the loop stops. A segment reaching
  // beyond the packet, or segments that end too early, are fatal.
  if (len < intent->pkt_sz) {
    if (!intent->data) GLINK_FATAL(intent, 0, 0);
    size_t off = 0;
    for (void *seg = first; seg; seg = intent->vprovider(intent->iovec, off, &len)) {
      if (off + len > intent->pkt_sz) GLINK_FATAL(off, len, intent->pkt_sz);
      memcpy(static_cast<uint8_t *>(intent->data) + off, seg, len);
      off += len;
      if (off >= intent->pkt_sz) break;
    }
    if (off != intent->pkt_sz) GLINK_FATAL(off, intent->pkt_sz, 0);
    data = intent->data;
  }
  ch->notify_rx(ch, ch->priv, intent->pkt_priv, data, intent->pkt_sz, intent->size);
}

// Intent lock held. 0, or -5 when no remote intent fits.
glink_err_type bind_intent(glink_intent_ctx *ctx, glink_tx_pkt_type *pkt) {
  // First fit, not best fit: with remote intents of 64, 256 and 128 in that order, a packet of 100
  // takes the 256 one. The intent moves to in_use and stays there until transmit-done or an abort
  // claims it by its id.
  for (glink_rx_intent_type **p = &ctx->remote; *p; p = &(*p)->next) {
    glink_rx_intent_type *i = *p;
    if (i->size < pkt->size) continue;
    *p = i->next;
    pkt->iid = i->iid;
    pkt->cookie = i->cookie;
    // For a remote intent, data is only a borrowed pointer to the client's buffer, kept to be
    // handed back in notify_tx_done.
    i->data = const_cast<void *>(pkt->data);
    i->pkt_priv = pkt->pkt_priv;
    i->used = pkt->size;
    push_back(&ctx->in_use, i);
    return GLINK_STATUS_SUCCESS;
  }
  return GLINK_STATUS_NO_REMOTE_INTENT;
}

// Worker lock held. The >= test puts a channel behind those of equal priority: inserting a 2 into
// 3, 2, 1 gives 3, 2, 2, 1 with the new one third. The head therefore has the highest priority,
// which worker_main relies on.
void worker_insert(glink_tx_worker *w, glink_channel *ch) {
  glink_channel **p = &w->list;
  while (*p && (*p)->priority >= ch->priority) p = &(*p)->worker_next;
  ch->worker_next = *p;
  *p = ch;
}

// Takes ownership of pkt: it is freed here on failure, and by complete_head once it has been
// queued. With req_intent set, the calling thread may block until the remote supplies an intent.
glink_err_type full_submit_pkt(glink_channel *ch, glink_tx_pkt_type *pkt, int req_intent) {
  glink_intent_ctx *ctx = ch->intents;
  glink_transport *t = ch->xport;
  glink_err_type rc;
  {
    glink_os_lock_guard hold(&ctx->lock);
    rc = bind_intent(ctx, pkt);
    // The failed search, the clearing of the event and the recording of the size share one hold of
    // the lock. An intent that arrives just after must then see pending_req and set the event, so
    // its wake-up cannot be wiped out by the clear.
    if (rc != GLINK_STATUS_SUCCESS && req_intent) {
      glink_os_event_clear(&ctx->req_event);
      ctx->pending_req = pkt->size;
    }
  }
  if (rc != GLINK_STATUS_SUCCESS && req_intent) {
    if (!glink_ch_fully_open(ch)) {
      rc = GLINK_STATUS_CH_NOT_FULLY_OPEN;
    } else if (!t->if_ptr->tx_cmd_rx_intent_req ||
               t->if_ptr->tx_cmd_rx_intent_req(t->if_ptr, ch->lcid, pkt->size) != GLINK_STATUS_SUCCESS) {
      ctx->pending_req = 0;
      rc = GLINK_STATUS_INTENT_REQ_FAILED;
    } else {
      rc = GLINK_STATUS_SUCCESS;
      // A timeout of 0 means waiting without limit.
      if (ch->intent_req_timeout_ms == 0) glink_os_event_wait(&ctx->req_event);
      else rc = glink_os_event_wait_timed(&ctx->req_event, ch->intent_req_timeout_ms);
    }
    glink_os_lock_guard hold(&ctx->lock);
    // Withdraws the request, so that later intents are announced to the client again instead of
    // being taken as the answer to a submit that gave up.
    if (rc == GLINK_STATUS_TIMEOUT) ctx->pending_req = 0;
    // Being woken does not promise an intent. The remote may have refused, or another submit may
    // have bound the new one first; the search then fails again and the caller gets
    // GLINK_STATUS_NO_REMOTE_INTENT.
    if (rc == GLINK_STATUS_SUCCESS) rc = bind_intent(ctx, pkt);
  }
  if (rc != GLINK_STATUS_SUCCESS) {
    glink_os_free(pkt);
    return rc;
  }
  glink_tx_worker *w = t->worker;
  {
    // The intent lock is released before the worker lock is taken. The worker nests them the other
    // way, taking the intent lock inside its own, so holding both here could deadlock.
    glink_os_lock_guard hold(&w->lock);
    glink_tx_pkt_type **q = &ctx->tx_queue;
    while (*q) q = &(*q)->next;
    pkt->next = nullptr;
    *q = pkt;
    glink_log_event(0, "GLINK_EVENT_CH_TX_INTENT_ID", ch->name, t->name, t->remote, pkt->iid);
    // True only if the queue was empty, so a channel enters the worker's list once however many
    // packets it holds. The reference taken here keeps the channel alive while it is queued;
    // complete_head drops it when the queue runs empty.
    if (ctx->tx_queue == pkt) {
      glink_ch_ref_take(ch, false);
      worker_insert(w, ch);
    }
  }
  glink_os_event_set(&w->event);
  return GLINK_STATUS_SUCCESS;
}

// ---- intentless channel operations ----------------------------------------------

glink_err_type nointent_check_open_cfg(glink_channel *ch) {
  if (!ch->notify_rxv || !ch->notify_tx_done) return GLINK_STATUS_INVALID_PARAM;
  if (!ch->notify_rx_sigs) ch->notify_rx_sigs = ignore_sigs;
  return GLINK_STATUS_SUCCESS;
}
glink_err_type nointent_init(glink_channel *) { return GLINK_STATUS_SUCCESS; }
void nointent_cleanup(glink_channel *) {}
// There is no intent to report, so the client gets a null packet context and an intent size of 0.
// The callback needs no null test because nointent_check_open_cfg insists on notify_rxv.
void nointent_receive_pkt(glink_channel *ch, glink_rx_intent_type *pkt) {
  ch->rx_pkts++;
  ch->rx_bytes += pkt->pkt_sz;
  ch->notify_rxv(ch, ch->priv, nullptr, pkt->iovec, pkt->pkt_sz, 0, pkt->vprovider, pkt->pprovider);
}
// Sends in the caller's thread and returns the transport's result directly; the worker and its
// queue play no part.
glink_err_type nointent_submit_pkt(glink_channel *ch, glink_tx_pkt_type *pkt, int) {
  glink_transport *t = ch->xport;
  return t->if_ptr->tx(t->if_ptr, ch->lcid, pkt);
}

// ---- transmit worker ----------------------------------------------------------------

// Worker lock held: the packet at the head of ch is done.
void complete_head(glink_tx_worker *w, glink_channel *ch, glink_channel **list) {
  glink_intent_ctx *ctx = ch->intents;
  glink_tx_pkt_type *pkt = ctx->tx_queue;
  ctx->tx_queue = pkt->next;
  glink_os_free(pkt);
  if (ctx->tx_queue) return;
  for (glink_channel **p = list; *p; p = &(*p)->worker_next)
    if (*p == ch) {
      *p = ch->worker_next;
      break;
    }
  glink_os_mutex_unlock(&w->lock);
  glink_ch_ref_drop(ch);
  glink_os_mutex_lock(&w->lock);
}

void worker_main(void *arg) {
  auto *w = static_cast<glink_tx_worker *>(arg);
  glink_transport *t = w->xport;
  for (;;) {
    glink_os_event_wait(&w->event);
    // Cleared before the list is read: a submit that comes later sets the event again and causes
    // another pass.
    glink_os_event_clear(&w->event);
    glink_os_mutex_lock(&w->lock);
    // Channels whose transport reported TX_FULL wait here until the pass ends. Taking them off the
    // list lets the others go on and makes the loop end once every channel is full.
    glink_channel *side = nullptr;
    glink_channel *ch = w->list;
    while (ch) {
      // Restarts at the head as soon as something more urgent is listed. With A and B at priority
      // 2 and C at 1, the worker alternates between A and B, and reaches C only when both have
      // left the list.
      if (w->list && w->list->priority > ch->priority) ch = w->list;
      glink_intent_ctx *ctx = ch->intents;
      glink_tx_pkt_type *pkt = ctx->tx_queue;
      if (!glink_ch_fully_open(ch)) {
        // Dropped: the remote can no longer take it.
        glink_rx_intent_type *bound = nullptr;
        // Claiming the intent from in_use decides who reports the abort. If glink_take_aborts has
        // already emptied that list, bound is null and the client is not told a second time.
        // Without an abort callback the intent stays on in_use for full_cleanup to free.
        if (ch->local_state != LS_CLOSED && ch->notify_tx_abort) {
          glink_os_lock_guard hold(&ctx->lock);
          bound = take_iid(&ctx->in_use, pkt->iid);
        }
        const void *pkt_priv = pkt->pkt_priv;
        // Chosen before the lock is released and before complete_head can unlink ch. The search
        // wraps to the head, so next equals ch when ch is alone on the list; if its last packet is
        // going, the list is read afresh instead.
        glink_channel *next = ch->worker_next ? ch->worker_next : w->list;
        bool last = !pkt->next;
        if (bound) {
          glink_os_free(bound);
          glink_os_mutex_unlock(&w->lock);
          ch->notify_tx_abort(ch, ch->priv, pkt_priv);
          glink_os_mutex_lock(&w->lock);
        }
        complete_head(w, ch, &w->list);
        ch = last && next == ch ? w->list : next;
        continue;
      }
      size_t before = pkt->size_remaining;
      glink_err_type rc = t->if_ptr->tx(t->if_ptr, ch->lcid, pkt);
      if (rc == GLINK_STATUS_TX_FULL) {
        glink_channel *next = ch->worker_next;
        for (glink_channel **p = &w->list; *p; p = &(*p)->worker_next)
          if (*p == ch) {
            *p = ch->worker_next;
            break;
          }
        ch->worker_next = side;
        side = ch;
        ch = next ? next : w->list;
        continue;
      }
      // An error or a call that sent nothing ends the pass, since trying again at once could spin.
      // The packet stays at the head of its queue until the event is next set.
      if (rc != GLINK_STATUS_SUCCESS || pkt->size_remaining == before) break;
      // One transmit call per turn, then the next channel: a large packet sent in pieces shares
      // the link with channels of equal priority.
      glink_channel *next = ch->worker_next ? ch->worker_next : w->list;
      if (pkt->size_remaining == 0) {
        bool emptied = !pkt->next;
        complete_head(w, ch, &w->list);
        if (emptied && next == ch) next = w->list;
      }
      ch = next;
    }
    // The full channels go back by priority and are tried again on the next wake, from a submit or
    // from glink_tx_resume.
    while (side) {
      glink_channel *n = side->worker_next;
      worker_insert(w, side);
      side = n;
    }
    glink_os_mutex_unlock(&w->lock);
  }
}

}  // namespace

const glink_ch_ops glink_ch_ops_full = {
    .check_open_cfg = full_check_open_cfg,
    .init = full_init,
    .cleanup = full_cleanup,
    .receive_pkt = full_receive_pkt,
    .submit_pkt = full_submit_pkt,
};
const glink_ch_ops glink_ch_ops_intentless = {
    .check_open_cfg = nointent_check_open_cfg,
    .init = nointent_init,
    .cleanup = nointent_cleanup,
    .receive_pkt = nointent_receive_pkt,
    .submit_pkt = nointent_submit_pkt,
};

void glink_start_tx_worker(glink_transport *t) {
  // A transport that already has a worker keeps it, so a repeated call starts no second thread.
  // worker_main never returns, and nothing here frees the record.
  if (t->worker) return;
  auto *w = static_cast<glink_tx_worker *>(glink_os_calloc(sizeof(glink_tx_worker)));
  if (!w) GLINK_FATAL(0, 0, 0);
  glink_os_event_init(&w->event);
  glink_os_mutex_init(&w->lock);
  // Must be set before the thread exists, as worker_main reads it first.
  w->xport = t;
  t->worker = w;
  char name[80];
  // At most 5 + 32 + 32 characters and the terminator, 70 bytes, which fits in the 80.
  snprintf(name, sizeof name, "GLink%.32s%.32s", t->name, t->remote);
  glink_os_thread_create(name, worker_main, w);
}

// Lists are handed over only to a client that has the matching abort callback; otherwise they stay
// for full_cleanup. The caller owns what it receives. An output is left untouched when nothing is
// taken, so it should be initialised beforehand.
void glink_take_aborts(glink_channel *ch, glink_rx_intent_type **rx, glink_rx_intent_type **tx) {
  glink_intent_ctx *ctx = ch->intents;
  if (!ctx) return;
  glink_os_lock_guard hold(&ctx->lock);
  if (ch->notify_rx_abort) {
    *rx = ctx->queued;
    ctx->queued = nullptr;
  }
  if (ch->notify_tx_abort) {
    *tx = ctx->in_use;
    ctx->in_use = nullptr;
  }
}

// The transport's buffer is given back first, while the record describing it still exists. The
// intent must already be off its list. Here data is the flat copy buffer, so this must not be used
// for remote intents, whose data belongs to the client.
void glink_free_local_intent(glink_channel *ch, glink_rx_intent_type *intent) {
  glink_transport *t = ch->xport;
  if (t && t->if_ptr->deallocate_rx_intent) t->if_ptr->deallocate_rx_intent(t->if_ptr, intent);
  glink_os_free(intent->data);
  glink_os_free(intent);
}

// ---- providers ----------------------------------------------------------------------

void *glink_buf_provider(void *iovec, size_t offset, size_t *size) {
  // The iovec here is the transmit packet itself, whose data is one flat block. For a size of 100
  // and an offset of 60 it returns data + 60 and reports 40 left; an offset of 100 gives null,
  // which ends a caller's loop.
  auto *pkt = static_cast<glink_tx_pkt_type *>(iovec);
  if (!pkt || !size || offset >= pkt->size) return nullptr;
  *size = pkt->size - offset;
  return const_cast<uint8_t *>(static_cast<const uint8_t *>(pkt->data)) + offset;
}

namespace {
// The cursor remembers the last segment found, so reading forward does not rescan the list; an
// offset before it starts from the beginning. Segments must be sorted by start. With segments 0 to
// 63 and 64 to 99, offset 70 gives the second one's data + 6 and a size of 30. A gap or an offset
// past the end gives null and leaves the cursor alone.
void *seg_walk(glink_iovec_seg *list, glink_iovec_seg **cursor, size_t offset, size_t *size) {
  glink_iovec_seg *s = *cursor;
  if (!s || s->start > offset) s = list;
  while (s && s->start + s->size <= offset) s = s->next;
  if (!s || offset < s->start) return nullptr;
  *cursor = s;
  *size = s->size - (offset - s->start);
  return static_cast<uint8_t *>(s->data) + (offset - s->start);
}
}  // namespace

void *glink_iovec_provider(void *iovec, size_t offset, size_t *size) {
  if (!iovec || !size) return nullptr;
  auto *v = static_cast<glink_iovec *>(iovec);
  return seg_walk(v->vlist, &v->vlast, offset, size);
}

// Same walk over the plist, with a cursor of its own, so that mixing calls to both providers does
// not disturb either position.
void *glink_iovec_provider2(void *iovec, size_t offset, size_t *size) {
  if (!iovec || !size) return nullptr;
  auto *v = static_cast<glink_iovec *>(iovec);
  return seg_walk(v->plist, &v->plast, offset, size);
}

// ---- client API of the data path -------------------------------------------------------

glink_err_type glink_queue_rx_intent(glink_handle_type ch, const void *pkt_priv, size_t size) {
  if (!ch || !size) return GLINK_STATUS_INVALID_PARAM;
  if (glink_ch_ref_take(ch, true) != GLINK_STATUS_SUCCESS) {
    glink_log_event(GLINK_STATUS_CH_NOT_FULLY_OPEN, "GLINK_EVENT_CH_Q_RX_INTENT", "", "", "", 0);
    return GLINK_STATUS_CH_NOT_FULLY_OPEN;
  }
  glink_transport *t = ch->xport;
  glink_err_type rc = GLINK_STATUS_SUCCESS;
  glink_rx_intent_type *i = nullptr;
  if (t->capabilities & GLINK_CAPABILITY_INTENTLESS) rc = GLINK_STATUS_NOT_SUPPORTED;
  else if (!(i = static_cast<glink_rx_intent_type *>(glink_os_calloc(sizeof(glink_rx_intent_type)))))
    rc = GLINK_STATUS_OUT_OF_RESOURCES;
  if (rc == GLINK_STATUS_SUCCESS) {
    {
      // The counter belongs to the transport, so channels sharing it draw their ids from one
      // sequence.
      glink_os_lock_guard hold(&t->iid_lock);
      i->iid = t->next_iid++;
    }
    i->size = size;
    i->pkt_priv = pkt_priv;
    i->ch = ch;
    rc = t->if_ptr->allocate_rx_intent(t->if_ptr, size, i);
    if (rc != GLINK_STATUS_SUCCESS) {
      glink_os_free(i);
    } else {
      size_t first = 0;
      // A flat buffer is needed only by a client without notify_rxv, and only if the first segment
      // is shorter than the intent. A 4096-byte intent whose first segment holds 1024 gets one;
      // full_receive_pkt gathers into it.
      if (!ch->notify_rxv && (!i->vprovider || !i->vprovider(i->iovec, 0, &first) || first < size)) {
        i->data = glink_os_calloc(size);
        if (!i->data) {
          t->if_ptr->deallocate_rx_intent(t->if_ptr, i);
          glink_os_free(i);
          rc = GLINK_STATUS_OUT_OF_RESOURCES;
        }
      }
      if (rc == GLINK_STATUS_SUCCESS) {
        glink_intent_ctx *ctx = ch->intents;
        {
          glink_os_lock_guard hold(&ctx->lock);
          push_back(&ctx->queued, i);
        }
        // The intent is queued before the remote hears of it, because a packet may follow at once
        // and glink_rx_get_pkt_ctx treats an unknown id as fatal. If the command fails, the intent
        // is taken back off the list and freed.
        rc = t->if_ptr->tx_cmd_local_rx_intent(t->if_ptr, ch->lcid, size, i->iid);
        if (rc != GLINK_STATUS_SUCCESS) {
          {
            glink_os_lock_guard hold(&ctx->lock);
            take_iid(&ctx->queued, i->iid);
          }
          glink_free_local_intent(ch, i);
        }
      }
    }
  }
  glink_log_event(rc, "GLINK_EVENT_CH_Q_RX_INTENT", ch->name, t->name, t->remote, (uint32_t)size);
  glink_ch_ref_drop(ch);
  return rc;
}

glink_err_type glink_rx_done(glink_handle_type ch, const void *ptr, int reuse) {
  if (!ch || !ptr) return GLINK_STATUS_INVALID_PARAM;
  if (glink_ch_ref_take(ch, true) != GLINK_STATUS_SUCCESS) {
    glink_log_event(GLINK_STATUS_CH_NOT_FULLY_OPEN, "GLINK_EVENT_CH_RX_DONE", "", "", "", 0);
    return GLINK_STATUS_CH_NOT_FULLY_OPEN;
  }
  glink_transport *t = ch->xport;
  if (t->capabilities & GLINK_CAPABILITY_INTENTLESS) {
    glink_ch_ref_drop(ch);
    return GLINK_STATUS_NOT_SUPPORTED;
  }
  glink_intent_ctx *ctx = ch->intents;
  glink_rx_intent_type *found = nullptr;
  uint32_t iid = 0;
  {
    glink_os_lock_guard hold(&ctx->lock);
    for (glink_rx_intent_type **p = &ctx->delivered; *p; p = &(*p)->next) {
      glink_rx_intent_type *i = *p;
      // A vector client returns the iovec it was given. A notify_rx client may also return the
      // pointer it received, which is either the flat buffer or the first segment, so both are
      // compared.
      bool match = i->iovec == ptr;
      if (!match && !ch->notify_rxv) {
        size_t len = 0;
        match = (i->data && i->data == ptr) || (i->vprovider && i->vprovider(i->iovec, 0, &len) == ptr);
      }
      if (match) {
        *p = i->next;
        found = i;
        break;
      }
    }
    if (found) {
      ch->rx_done_count++;
      ch->rx_done_bytes += found->pkt_sz;
      // Copied under the lock: the intent may be freed, or reused by a new packet, before the
      // command below is sent.
      iid = found->iid;
      if (reuse) {
        found->used = 0;
        found->pkt_sz = 0;
        push_back(&ctx->queued, found);
      }
    }
  }
  if (!found) {
    glink_log_event(GLINK_STATUS_INVALID_PARAM, "GLINK_EVENT_CH_RX_DONE", ch->name, t->name, t->remote, 0);
    glink_ch_ref_drop(ch);
    return GLINK_STATUS_INVALID_PARAM;
  }
  if (!reuse) glink_free_local_intent(ch, found);
  t->if_ptr->tx_cmd_local_rx_done(t->if_ptr, ch->lcid, iid, reuse);
  glink_log_event(0, "GLINK_EVENT_CH_RX_DONE", ch->name, t->name, t->remote, iid);
  glink_ch_ref_drop(ch);
  return GLINK_STATUS_SUCCESS;
}

// ---- core operations the transports call -------------------------------------------------

namespace {
// The channel lock covers the search alone, so the callers run client callbacks without holding
// it.
glink_channel *channel_by_rcid(glink_transport *t, uint32_t rcid) {
  glink_os_lock_guard hold(&t->ch_lock);
  glink_channel *ch = glink_find_by_rcid(t, rcid);
  return ch;
}

// Intent lock held: a new (or reused) remote intent is available.
bool offer_remote(glink_intent_ctx *ctx, size_t size) {
  // With 100 bytes pending, an intent of 64 leaves the submit waiting and returns true, so the
  // client is told of it. One of 128 ends the request, wakes the submit and returns false, as the
  // intent is meant for that waiter.
  if (ctx->pending_req && size >= ctx->pending_req) {
    ctx->pending_req = 0;
    glink_os_event_set(&ctx->req_event);
    return false;
  }
  return true;
}
}  // namespace

void glink_rx_cmd_remote_rx_intent_put_cookie(glink_transport_if_type *if_ptr, uint32_t rcid, uint32_t riid,
                                              size_t size, uint32_t cookie) {
  glink_transport *t = if_ptr->glink_core_priv;
  glink_channel *ch = channel_by_rcid(t, rcid);
  if (!ch || !ch->intents) {
    char text[96];
    snprintf(text, sizeof text, "Dropping intent(size=%d,riid=%d) for unknown channel(rcid=%d)", (int)size, (int)riid,
             (int)rcid);
    ULogFront_String(glink_err_log, text);
    return;
  }
  auto *i = static_cast<glink_rx_intent_type *>(glink_os_calloc(sizeof(glink_rx_intent_type)));
  if (!i) GLINK_FATAL(rcid, riid, size);
  i->iid = riid;
  i->size = size;
  i->cookie = cookie;
  i->ch = ch;
  glink_log_event(0, "GLINK_EVENT_CH_INTENT_PUT", ch->name, t->name, t->remote, (uint32_t)size);
  glink_intent_ctx *ctx = ch->intents;
  bool tell;
  {
    glink_os_lock_guard hold(&ctx->lock);
    push_back(&ctx->remote, i);
    tell = offer_remote(ctx, size);
  }
  if (tell && ch->notify_rx_intent) ch->notify_rx_intent(ch, ch->priv, size);
}

void glink_rx_cmd_remote_rx_intent_put(glink_transport_if_type *if_ptr, uint32_t rcid, uint32_t riid, size_t size) {
  glink_rx_cmd_remote_rx_intent_put_cookie(if_ptr, rcid, riid, size, 0);
}

glink_rx_intent_type *glink_rx_get_pkt_ctx(glink_transport_if_type *if_ptr, uint32_t rcid, uint32_t liid) {
  glink_transport *t = if_ptr->glink_core_priv;
  glink_channel *ch = channel_by_rcid(t, rcid);
  if (!ch || !ch->intents) {
    glink_log_error("Dropping packet req(liid=%d) for unknown channel(rcid=%d)", liid, rcid);
    return nullptr;
  }
  glink_intent_ctx *ctx = ch->intents;
  glink_rx_intent_type *i;
  {
    glink_os_lock_guard hold(&ctx->lock);
    // One packet per channel is received at a time. The first call moves the intent from queued to
    // current, and later fragments get the same one back. An id that was never queued, or a second
    // id before the first packet is complete, is fatal.
    if (!ctx->current) {
      ctx->current = take_iid(&ctx->queued, liid);
      if (!ctx->current) GLINK_FATAL(rcid, liid, 0);
    } else if (ctx->current->iid != liid) {
      GLINK_FATAL(rcid, liid, ctx->current->iid);
    }
    i = ctx->current;
  }
  glink_log_event(0, "GLINK_EVENT_CH_GET_PKT_CTX", ch->name, t->name, t->remote, liid);
  return i;
}

// The last argument is ignored: full_receive_pkt judges completeness from used and pkt_sz, so the
// transport must update both before the call.
void glink_rx_put_pkt_ctx(glink_transport_if_type *if_ptr, uint32_t rcid, glink_rx_intent_type *intent, int) {
  if (!intent) GLINK_FATAL(rcid, 0, 0);
  glink_transport *t = if_ptr->glink_core_priv;
  glink_channel *ch = channel_by_rcid(t, rcid);
  if (!ch) {
    glink_log_error("Dropping put_pkt_ctx for unknown channel(rcid=%d)", rcid);
    return;
  }
  glink_log_event(0, "GLINK_EVENT_CH_PUT_PKT_CTX", ch->name, t->name, t->remote, intent->iid);
  t->ops->receive_pkt(ch, intent);
}

void glink_rx_cmd_tx_done(glink_transport_if_type *if_ptr, uint32_t rcid, uint32_t riid, int reuse) {
  glink_transport *t = if_ptr->glink_core_priv;
  glink_channel *ch = channel_by_rcid(t, rcid);
  if (!ch || !ch->intents) {
    glink_log_error("Dropping TX Done(riid=%d) for unknown channel(rcid=%d)", riid, rcid);
    return;
  }
  glink_intent_ctx *ctx = ch->intents;
  glink_rx_intent_type *i;
  {
    glink_os_lock_guard hold(&ctx->lock);
    i = take_iid(&ctx->in_use, riid);
  }
  // Nothing is bound under this id, for instance because an abort claimed it first; the client
  // then gets no transmit-done.
  if (!i) return;
  glink_log_event(0, "GLINK_EVENT_CH_TX_DONE", ch->name, t->name, t->remote, riid);
  ch->tx_done_count++;
  ch->tx_done_bytes += i->used;
  ch->notify_tx_done(ch, ch->priv, i->pkt_priv, i->data, i->used);
  if (!reuse) {
    glink_os_free(i);
    return;
  }
  // A reused intent is offered again as if new. Its size and id remain, while the traces of the
  // last packet are cleared.
  i->data = nullptr;
  i->pkt_priv = nullptr;
  i->used = 0;
  bool tell;
  size_t size;
  {
    glink_os_lock_guard hold(&ctx->lock);
    push_back(&ctx->remote, i);
    tell = offer_remote(ctx, i->size);
    // Read under the lock, since another thread may bind and free the intent once it is back on
    // the list.
    size = i->size;
  }
  if (tell && ch->notify_rx_intent) ch->notify_rx_intent(ch, ch->priv, size);
}

void glink_rx_cmd_remote_rx_intent_req(glink_transport_if_type *if_ptr, uint32_t rcid, size_t size) {
  glink_transport *t = if_ptr->glink_core_priv;
  glink_channel *ch = channel_by_rcid(t, rcid);
  if (!ch) {
    glink_log_error("Dropping intent req (size=%d) for unknown channel(rcid=%d)", (uint32_t)size, rcid);
    return;
  }
  int granted = ch->notify_rx_intent_req ? ch->notify_rx_intent_req(ch, ch->priv, size) : 0;
  if (if_ptr->tx_cmd_remote_rx_intent_req_ack) if_ptr->tx_cmd_remote_rx_intent_req_ack(if_ptr, ch->lcid, granted);
}

void glink_rx_cmd_rx_intent_req_ack(glink_transport_if_type *if_ptr, uint32_t rcid, int granted) {
  glink_transport *t = if_ptr->glink_core_priv;
  glink_channel *ch = nullptr;
  {
    glink_os_lock_guard hold(&t->ch_lock);
    // Unlike the other commands, this one has its own search, which accepts a channel in any
    // remote state except RS_NOT_OPENED.
    for (glink_channel *c = t->channels; c; c = c->next)
      if (c->rcid == rcid && c->remote_state != RS_NOT_OPENED) ch = c;
  }
  if (!ch || !ch->intents) {
    glink_log_error("Dropping intent req for unknown channel(rcid=%d)", rcid);
    return;
  }
  // A grant wakes nobody, because the intent itself is still to come and offer_remote sets the
  // event when it does. A refusal clears the request and wakes the submit, which searches once
  // more and then fails.
  if (granted) return;
  glink_intent_ctx *ctx = ch->intents;
  glink_os_lock_guard hold(&ctx->lock);
  ctx->pending_req = 0;
  glink_os_event_set(&ctx->req_event);
}

void glink_tx_resume(glink_transport_if_type *if_ptr) {
  glink_transport *t = if_ptr->glink_core_priv;
  // Gives the channels set aside on TX_FULL another try.
  if (t->worker) glink_os_event_set(&t->worker->event);
}
