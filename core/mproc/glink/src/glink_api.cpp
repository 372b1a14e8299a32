// G-Link's client API: opening and closing channels, sending, signals, the
// link-state subscriptions and the polled RPM transport's calls.
#include <string.h>

#include "err.h"
#include "glink_core_internal.h"

// Picks a transport under the remote's lock, fills a new channel record from cfg, lets the
// transport check it, then hands it to glink_add_channel. The handle is written only after that
// last step, so an earlier error return leaves the caller's variable as it was. notify_state is
// the one callback required here; a null transport name means any.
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
  glink_transport *t;
  uint32_t prio;
  {
    glink_os_lock_guard hold(&glink_g.remotes[r].xport_lock);
    glink_transport *best = glink_best_transport(r);
    t = best;
    prio = best ? best->if_ptr->glink_priority : 0;
    // A named transport must match by name and have its link up. There is no fallback to the best
    // one: t is cleared first, so a miss ends in GLINK_STATUS_NO_TRANSPORT.
    if (cfg->transport) {
      t = nullptr;
      for (glink_transport *x = glink_g.remotes[r].xports; x; x = x->next)
        if (x->link_state == LINK_UP && strcmp(x->name, cfg->transport) == 0) {
          t = x;
          break;
        }
      // The channel starts on the named transport, but the priority it asks for depends on the
      // migration option. With the named one at 200 and the best at 100, a client that accepts
      // migration asks for 100, and one that does not asks for 200 (lower is preferred).
      if (t) prio = (cfg->options & GLINK_OPT_INITIAL_XPORT) && best ? best->if_ptr->glink_priority
                                                                     : t->if_ptr->glink_priority;
    }
  }
  if (!t) {
    glink_log_event(GLINK_STATUS_NO_TRANSPORT, "GLINK_EVENT_CH_OPEN", cfg->name, cfg->transport, cfg->remote_ss, 0);
    return GLINK_STATUS_NO_TRANSPORT;
  }
  glink_channel *ch = glink_new_channel(cfg->name);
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
  // Set just for check_open_cfg, which gets only the channel and so reaches the transport through
  // it. It is cleared again before glink_add_channel, which is given the transport separately.
  ch->xport = t;
  glink_err_type rc = t->ops->check_open_cfg(ch);
  // The two reserved words must be both zero or both nonzero: (0, 0) and (3, 5) pass, (0, 5) is
  // refused.
  if (rc == GLINK_STATUS_SUCCESS && (cfg->options & GLINK_OPT_RESERVED_WORDS) && (!cfg->reserved[0]) != (!cfg->reserved[1]))
    rc = GLINK_STATUS_INVALID_PARAM;
  if (rc != GLINK_STATUS_SUCCESS) {
    glink_free_channel(ch);
    glink_log_event(rc, "GLINK_EVENT_CH_OPEN", cfg->name, t->name, t->remote, 0);
    return rc;
  }
  ch->xport = nullptr;
  glink_channel *kept = nullptr;
  // From here on ch is not used again: the client's handle is whatever record glink_add_channel
  // reports in kept.
  rc = glink_add_channel(t, ch, true, prio, &kept);
  *handle = rc == GLINK_STATUS_SUCCESS ? kept : nullptr;
  glink_log_event(rc, "GLINK_EVENT_CH_OPEN", cfg->name, t->name, t->remote, 0);
  return rc;
}

// Moves an opening or open channel to LS_CLOSING, then either completes the close locally or sends
// the close command. In the second case success means only that the command went out; the remote's
// acknowledgement arrives later through the core interface. The reference taken here keeps ch
// usable until the final drop.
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
  uint8_t was;
  bool closing;
  uint32_t lcid = 0;
  bool at_once = false;
  {
    // Testing and changing the state under one hold of ch_lock lets a single caller win: of two
    // concurrent closes, the second finds LS_CLOSING and gets GLINK_STATUS_BAD_STATE.
    glink_os_lock_guard hold(&t->ch_lock);
    was = ch->local_state;
    closing = was == LS_OPENING || was == LS_OPEN;
    if (closing) {
      ch->local_state = LS_CLOSING;
      lcid = ch->lcid;
      // With the remote side gone or the link not up, no acknowledgement can be waited for, so
      // glink_close_ack is run directly below, after ch_lock is released.
      at_once = ch->remote_state == RS_GONE || t->link_state != LINK_UP;
      glink_log_event(0, "GLINK_EVENT_CH_CLOSE", ch->name, t->name, t->remote, 0);
    }
  }
  if (!closing) {
    glink_log_event(GLINK_STATUS_BAD_STATE, "GLINK_EVENT_CH_CLOSE", ch->name, t->name, t->remote, 0);
    glink_ch_ref_drop(ch);
    return GLINK_STATUS_BAD_STATE;
  }
  glink_err_type rc = GLINK_STATUS_SUCCESS;
  if (at_once) {
    glink_close_ack(t, lcid);
  } else if ((rc = t->if_ptr->tx_cmd_ch_close(t->if_ptr, lcid)) != GLINK_STATUS_SUCCESS) {
    // The close never went out (no room in the transport): the channel
    // stays as it was, so the client can try again, unless the link went
    // down meanwhile and completed the close.
    {
      glink_os_lock_guard hold(&t->ch_lock);
      // Both tests are needed because the lock was released during the send: the old state is put
      // back only if this same close, under the same lcid, is still pending.
      if (ch->local_state == LS_CLOSING && ch->lcid == lcid) ch->local_state = was;
    }
    glink_log_event(rc, "GLINK_EVENT_CH_CLOSE", ch->name, t->name, t->remote, 0);
  }
  glink_ch_ref_drop(ch);
  return rc;
}

namespace {

// The packet as the transport's submit takes it: on the stack for a
// transport without intents, which sends it at once. Transmit lock held.
glink_err_type tx_submit(glink_channel *ch, const void *pkt_priv, void *iovec, size_t size,
                         glink_buffer_provider_fn vprovider, glink_buffer_provider_fn pprovider, uint32_t options) {
  glink_transport *t = ch->xport;
  glink_err_type rc;
  if (t->capabilities & GLINK_CAPABILITY_INTENTLESS) {
    glink_tx_pkt_type pkt{};
    pkt.data = iovec;
    pkt.pkt_priv = pkt_priv;
    pkt.size = size;
    pkt.size_remaining = size;
    // The flat provider reads data and size out of the packet record itself, so it must be given
    // the packet, not the client's pointer. Other providers get the client's own vector.
    pkt.iovec = vprovider == glink_buf_provider ? &pkt : iovec;
    pkt.vprovider = vprovider;
    pkt.pprovider = pprovider;
    rc = t->ops->submit_pkt(ch, &pkt, options & GLINK_TX_REQ_INTENT);
  } else {
    // A transport with intents may hold the packet after this call returns, so the record comes
    // from the heap. It stores the client's pointer; the data is not copied here.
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
  // Counted for each submission whatever rc is, under the transmit lock the caller holds.
  ch->tx_pkts++;
  ch->tx_bytes += size;
  return rc;
}

}  // namespace

// Common path of both send calls. An empty packet is refused, and one of the two providers is
// enough. The reference is taken before ch->xport is read and held past the log call, which still
// uses the channel's name.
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
  {
    // Serialises senders on this channel, so packets reach submit_pkt one at a time and the
    // counters stay consistent.
    glink_os_lock_guard hold(&ch->tx_lock);
    rc = tx_submit(ch, pkt_priv, iovec, size, vprovider, pprovider, options);
  }
  glink_log_event(rc, "GLINK_EVENT_CH_TX", ch->name, t->name, t->remote, (uint32_t)size);
  glink_ch_ref_drop(ch);
  return rc;
}

// tx_submit recognises a flat packet by the address of glink_buf_provider, so another function
// with the same behaviour would not do here.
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
  // Stored only once the transport took the word. If 0x1 was set and a later 0x5 fails,
  // glink_sigs_local_get still gives 0x1.
  if (rc == GLINK_STATUS_SUCCESS) ch->local_sigs = sigs;
  glink_log_event(rc, "GLINK_EVENT_CH_SIG_SET", ch->name, t->name, t->remote, sigs);
  glink_ch_ref_drop(ch);
  return rc;
}

namespace {
// Answers from the words kept in the channel, without any traffic to the remote.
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
  // The strict length bound leaves room for the terminator, so each strcpy below writes at most
  // GLINK_LINK_NAME_MAX bytes.
  if (!id || id->version != GLINK_LINK_ID_VER || !id->link_notifier ||
      (id->xport && strlen(id->xport) >= GLINK_LINK_NAME_MAX) ||
      (id->remote_ss && strlen(id->remote_ss) >= GLINK_LINK_NAME_MAX))
    return GLINK_STATUS_INVALID_PARAM;
  auto *n = static_cast<glink_link_notif_rec *>(glink_os_calloc(sizeof(glink_link_notif_rec)));
  if (!n) return GLINK_STATUS_OUT_OF_RESOURCES;
  n->any_xport = !id->xport;
  n->any_remote = !id->remote_ss;
  if (id->xport) strcpy(n->xport, id->xport);
  if (id->remote_ss) strcpy(n->remote, id->remote_ss);
  n->cb = id->link_notifier;
  n->priv = priv;
  // Written before the record is listed and before any callback runs, so the notifier can already
  // find its handle in id.
  id->handle = reinterpret_cast<glink_link_handle_type>(n);
  // Held until return, so the callbacks below run with notif_lock held.
  glink_os_lock_guard hold(&glink_g.notif_lock);
  glink_link_notif_rec **p = &glink_g.notifs;
  while (*p) p = &(*p)->next;
  *p = n;
  // Replays links that are already up, since the subscriber would otherwise not hear of them until
  // their next change. With two matching links up, the notifier runs twice before this function
  // returns.
  for (uint32_t r = 0; r < GLINK_REMOTE_COUNT; r++) {
    if (!n->any_remote && strcmp(n->remote, glink_remote_names[r]) != 0) continue;
    for (glink_transport *t = glink_g.remotes[r].xports; t; t = t->next) {
      if (t->link_state != LINK_UP || (!n->any_xport && strcmp(n->xport, t->name) != 0)) continue;
      // Lives on this stack frame, so the notifier must copy whatever it wants to keep from the
      // structure.
      glink_link_info_type info{t->name, t->remote, GLINK_LINK_STATE_UP};
      n->cb(&info, n->priv);
    }
  }
  return GLINK_STATUS_SUCCESS;
}

glink_err_type glink_deregister_link_state_cb(glink_link_handle_type handle) {
  if (!handle) return GLINK_STATUS_INVALID_PARAM;
  auto *n = reinterpret_cast<glink_link_notif_rec *>(handle);
  bool found = false;
  {
    glink_os_lock_guard hold(&glink_g.notif_lock);
    // The handle is only compared with listed records until it is found, so an unlisted one is
    // refused without being dereferenced. Walking the links rather than the records makes removing
    // the head no special case.
    for (glink_link_notif_rec **p = &glink_g.notifs; *p; p = &(*p)->next)
      if (*p == n) {
        *p = n->next;
        found = true;
        break;
      }
  }
  if (!found) return GLINK_STATUS_INVALID_PARAM;
  glink_os_free(n);
  return GLINK_STATUS_SUCCESS;
}

namespace {
// The channel serves only to find its transport: polling or masking acts on the whole transport,
// and so on its other channels too. Both operations are optional in the transport's table.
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
