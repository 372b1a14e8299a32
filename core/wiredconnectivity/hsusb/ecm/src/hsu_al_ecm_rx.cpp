// The ECM adaptation layer's receive path: the items read from the host in
// one chain, their frames handed to the IP stack or BAM-DMUX, their return.
#include <string.h>

#include "bam_dmux.h"
#include "err.h"
#include "hsu_al_ecm_internal.h"
#include "hsu_al_task.h"
#include "hsu_conf_sel.h"
#include "jos_mem.h"

namespace hsu_al_ecm_internal {

namespace {

constexpr uint8_t kRxTimerId = 0x33;
constexpr uint32_t kEthernetMax = 1514;  // MTU 1500 and the Ethernet header
// The USB memory comes back as transfers finish, ours and the other
// functions': the items look again this much later.
constexpr uint32_t kRxRetryMs = 10;

// Everything here runs under the giant mutex unless it says otherwise.

instance *of(cdc_appctx_t a) { return static_cast<instance *>(a); }

uint32_t read_size(const instance *in) {
  // The NV size is the host's largest transfer, but each item holds 2048
  // bytes (2040 behind the BAM header): a read never runs past its buffer.
  uint32_t size = hsu_conf_sel_nv_get(HSU_NV_ECM_RX_DSM_ITEM_SIZE);
  const uint32_t room = in->std_ecm ? HSU_AL_ECM_RX_BUFFER : HSU_AL_ECM_RX_BUFFER - HSU_AL_ECM_BAM_HEADROOM;
  if (size == 0 || size > room) size = room;
  size -= size % 512;
  return size;
}

bool all_rx_free(const instance *in) {
  for (uint32_t i = 0; i < in->rx_count; i++)
    if (in->rx[i].state != rx_state::free) return false;
  return true;
}

void release_rx(rx_item *r) {
  r->state = rx_state::free;
  r->len = 0;
}

uint8_t *rx_data(const instance *in, const rx_item *r) {
  return in->std_ecm ? r->buf : r->buf + HSU_AL_ECM_BAM_HEADROOM;
}

rx_item *rx_by_buffer(instance *in, const void *buf) {
  if (!in->rx_ready_list) return nullptr;
  for (uint32_t i = 0; i < in->rx_count; i++)
    if (in->rx[i].buf == buf || rx_data(in, &in->rx[i]) == buf) return &in->rx[i];
  return nullptr;
}

void free_rx_buffers(instance *in) {
  for (uint32_t i = 0; i < in->rx_count; i++) {
    if (in->rx[i].buf) JOS_FREE(in->rx[i].buf);
    in->rx[i] = rx_item{};
  }
  in->rx_ready_list = in->rx_list_retiring = false;
}

// Reading starts again once every item is back; a list the port's close
// retired goes with its last buffer instead.
void rx_check_restart(instance *in) {
  if (in->rx_list_retiring) {
    if (all_rx_free(in)) free_rx_buffers(in);
    return;
  }
  if (!in->reading && all_rx_free(in)) hsu_al_ecm_setup_read(in);
}

void rx_retry_expired(uint32_t) {
  instance *in = &g_inst;
  in->rx_retry_armed = false;
  hsu_al_ecm_setup_read(in);
}

void arm_rx_retry(instance *in) {
  if (!in->rx_timer || in->rx_retry_armed) return;
  in->rx_retry_armed = true;
  hsu_timer_set(&in->rx_timer, kRxRetryMs, HSU_TIMER_UNIT_MS);
}

void cancel_rx_retry(instance *in) {
  if (in->rx_retry_armed && in->rx_timer) hsu_timer_cancel(&in->rx_timer);
  in->rx_retry_armed = in->rx_waiting_memory = false;
}

// Only a lent buffer comes back. Any other return is stale (a disable took
// its item back before the partner had it) and changes nothing.
void give_back_locked(instance *in, const void *buf) {
  rx_item *r = rx_by_buffer(in, buf);
  if (!r || r->state != rx_state::lent) return;
  release_rx(r);
  rx_check_restart(in);
}

// On the adaptation task, with the mutex let go around the partner's call:
// the partner's own locks come first (the IP stack's, BAM-DMUX's) and it
// may call back into this layer. What the call uses is taken under the
// mutex, and the item is lent meanwhile, so that neither a disable nor a
// close on another thread takes the buffer back or closes the channel.
void hsu_al_ecm_forward_rx_to_app(uint32_t index) {
  instance *in = &g_inst;
  uint8_t *buf, *frame;
  uint32_t len;
  bool std_ecm;
  hsu_al_ecm_ipstack_rx_fn ip_rx;
  bam_dmux_handle dmux;
  {
    hsu_giant_guard hold;
    if (index >= in->rx_count || in->rx[index].state != rx_state::ready) return;
    rx_item *r = &in->rx[index];
    std_ecm = in->std_ecm;
    if (!in->enabled || (std_ecm ? !in->ip_rx : !in->dmux)) {
      if (std_ecm)
        ECM_AL_LOG("%s,  rx_func_ptr_std is NULL or instance is disabled ");
      else
        ECM_AL_LOG("%s,  rx_func_ptr or dmux handle is NULL or instance is disabled ");
      release_rx(r);
      rx_check_restart(in);
      return;
    }
    r->state = rx_state::lent;
    buf = r->buf;
    frame = rx_data(in, r);
    len = r->len;
    ip_rx = in->ip_rx;
    dmux = in->dmux;
    in->callouts++;
  }
  int32_t rc = 0;
  if (std_ecm)
    ip_rx(frame, len);  // the IP stack copies the frame and gives the buffer back
  else
    rc = bam_dmux_tx(dmux, buf, buf, (uint16_t)len);  // BAM-DMUX's until its transmit-done
  hsu_giant_guard hold;
  if (in->callouts) in->callouts--;
  if (in->callouts == 0 && in->dmux_closing) {
    bam_dmux_close(in->dmux_closing);
    in->dmux_closing = nullptr;
  }
  if (std_ecm) return;
  if (rc == 0) {
    in->st.frames_received++;
    return;
  }
  if (rc == kDmuxFlowDisabled) {
    ECM_AL_LOG("%s, Flow disabled ");
    in->inbound_flow = false;
    in->st.frames_dropped_flow_off++;
  }
  give_back_locked(in, buf);
}

void hsu_al_ecm_rx_done_forward_to_app(instance *in) {
  for (uint32_t i = 0; i < in->rx_count; i++) {
    rx_item &r = in->rx[i];
    if (r.state != rx_state::ready) continue;
    if (r.len == 0) {
      ECM_AL_LOG("%s, zero length rb 0x%X", (unsigned)i);
      release_rx(&r);
      continue;
    }
    if (in->std_ecm ? !in->ip_rx : !in->dmux) {
      ECM_AL_LOG("%s, No Rx callback AND no Rx Q. Packet dropped rb 0x%X ", (unsigned)i);
      release_rx(&r);
      in->st.frames_dropped++;
      break;
    }
    ECM_AL_LOG("%s, forward rb 0x%X ", (unsigned)i);
    hsu_al_task_enqueue_cmd(hsu_al_ecm_forward_rx_to_app, i, 0);
  }
}

}  // namespace

void hsu_al_ecm_setup_read(instance *in) {
  if (!in->enabled || !in->fn || !in->rx_ready_list || in->rx_list_retiring || in->reading || !both_open(in)) return;
  if (in->rx_count > HSU_AL_ECM_RX_ITEMS) ERR_FATAL(in->rx_count, 0, 0);
  if (!all_rx_free(in)) {
    ECM_AL_LOG("%s, No free rb's");
    return;
  }
  void *bufs[HSU_AL_ECM_RX_ITEMS];
  uint32_t sizes[HSU_AL_ECM_RX_ITEMS];
  for (uint32_t i = 0; i < in->rx_count; i++) {
    rx_item &r = in->rx[i];
    r.state = rx_state::armed;
    r.len = 0;
    if (!in->std_ecm) {
      const uint32_t sig = BAM_DMUX_HEADROOM_SIG;
      memcpy(r.buf, &sig, 4);
    }
    bufs[i] = rx_data(in, &r);
    sizes[i] = in->read_size;
  }
  // Each item completes on its own (no chain time-out): the controller
  // driver does not arm a time-out again once one has found nothing, so a
  // frame arriving after it would wait for the chain's last item.
  const int rc = cdc_read_multiple(&in->fn->cdc, bufs, sizes, in->rx_count, 0);
  if (rc == 0) {
    in->reading = true;
    in->rx_waiting_memory = false;
    ECM_AL_LOG("%s, Rx buffer submitted");
    return;
  }
  for (uint32_t i = 0; i < in->rx_count; i++) release_rx(&in->rx[i]);
  // Suspended: reading starts anew on resume.
  if (rc == HSU_CORE_ESUSPENDED) return;
  // The USB memory serves every function's transfers and a busy module can
  // have it all in flight: the items wait for some to come back, and the
  // host's frames wait meanwhile behind the endpoint's NAK.
  if (rc == HSU_CORE_ENOMEM) {
    if (!in->rx_waiting_memory) {
      ECM_AL_LOG("%s, rx_rearm_no_memory, wait");
      in->st.rx_rearm_waits++;
    }
    in->rx_waiting_memory = true;
    arm_rx_retry(in);
    return;
  }
  ERR_FATAL(rc, 0, 0);
}

void hsu_al_ecm_rx_done_internal(cdc_iostatus_t *status, void **bufs, uint32_t *sizes, uint32_t count,
                                 cdc_appctx_t a) {
  instance *in = of(a);
  in->st.rx_completions++;
  for (uint32_t i = 0; i < count; i++) {
    rx_item *r = rx_by_buffer(in, bufs[i]);
    if (!r || r->state != rx_state::armed) continue;
    if (!in->enabled) {
      release_rx(r);
      continue;
    }
    if (!in->inbound_flow) {
      ECM_AL_LOG("%s, flow disbaled, req_num %u", i);
      release_rx(r);
      in->st.frames_dropped_flow_off++;
      continue;
    }
    switch (status[i]) {
    case CDC_TRANSFER_ERROR:
      release_rx(r);
      in->st.rx_errors++;
      break;
    case CDC_TRANSFER_OK:
      if (sizes[i] == 0) {
        in->st.zero_length_receives++;
        release_rx(r);
      } else if (sizes[i] >= in->read_size || in->discarding) {
        // A transfer that fills the whole read is longer than any frame:
        // it and the rest of it, up to its short packet, are dropped.
        if (!in->discarding) in->st.frames_oversized++;
        in->discarding = sizes[i] >= in->read_size;
        in->st.frames_dropped++;
        release_rx(r);
      } else if (in->std_ecm && sizes[i] > kEthernetMax) {
        in->st.frames_oversized++;
        in->st.frames_dropped++;
        release_rx(r);
      } else {
        r->len = sizes[i];
        r->state = rx_state::ready;
        in->st.bytes_received += sizes[i];
        in->st.frames_received += in->std_ecm ? 1 : 0;
      }
      break;
    case CDC_TRANSFER_CANCELLED: release_rx(r); break;
    default: ERR_FATAL(status[i], 0, 0);
    }
  }
  bool any_armed = false;
  for (uint32_t i = 0; i < in->rx_count; i++) any_armed = any_armed || in->rx[i].state == rx_state::armed;
  // Items still in the controller's ring keep the read going.
  if (!any_armed) in->reading = false;
  hsu_al_ecm_rx_done_forward_to_app(in);
  rx_check_restart(in);
}

void hsu_al_ecm_rx_buffer_returned(void *buf) {
  hsu_giant_guard hold;
  give_back_locked(&g_inst, buf);
}

void enable_inbound_flow(instance *in) {
  if (in->inbound_flow) return;
  in->inbound_flow = true;
  if (in->enabled) {
    ECM_AL_LOG("%s,  setup UL ");
    hsu_al_ecm_setup_read(in);
  }
}

void rx_list_open(instance *in) {
  if (!in->rx_ready_list) {
    for (uint32_t i = 0; i < in->rx_count; i++) {
      in->rx[i] = rx_item{};
      in->rx[i].buf = static_cast<uint8_t *>(JOS_MALLOC(HSU_AL_ECM_RX_BUFFER));
      if (!in->rx[i].buf) ERR_FATAL(i, 0, 0);
    }
    in->rx_ready_list = true;
  }
  // A list retired by a close serves the new open: its lent items come
  // back as they would have, and reading waits for them.
  in->rx_list_retiring = false;
  in->read_size = read_size(in);
  if (!in->rx_timer) in->rx_timer = hsu_timer_init(kRxTimerId, HSU_TIMER_F_GIANT, rx_retry_expired, 0);
  if (!in->rx_timer) ERR_FATAL(0, 0, 0);
}

void rx_disable(instance *in) {
  // A lent buffer is the partner's until it gives it back, which finds its
  // item lent still; reading waits for it.
  for (uint32_t i = 0; i < in->rx_count; i++)
    if (in->rx[i].state != rx_state::lent) release_rx(&in->rx[i]);
  in->reading = in->discarding = false;
  cancel_rx_retry(in);
}

void rx_close(instance *in) {
  // BAM-DMUX closes first, so that no frame goes to it after the close; a
  // frame on its way to it (the mutex let go) keeps the channel open until
  // that call returns.
  if (in->dmux) {
    if (in->callouts)
      in->dmux_closing = in->dmux;
    else
      bam_dmux_close(in->dmux);
    in->dmux = nullptr;
    in->dmux_open = false;
  }
  cancel_rx_retry(in);
  if (!in->rx_ready_list) return;
  in->reading = in->discarding = false;
  bool lent = false;
  for (uint32_t i = 0; i < in->rx_count; i++) {
    if (in->rx[i].state == rx_state::lent)
      lent = true;
    else
      release_rx(&in->rx[i]);
  }
  // Buffers the IP stack or BAM-DMUX still hold are handed over: the list
  // goes when the last of them comes back.
  if (lent)
    in->rx_list_retiring = true;
  else
    free_rx_buffers(in);
}

void dmux_event(bam_dmux_handle, void *priv, uint32_t event, void *) {
  instance *in = static_cast<instance *>(priv);
  hsu_giant_guard hold;
  if (event == BAM_DMUX_EVENT_OPENED) {
    in->dmux_open = true;
    in->inbound_flow = true;
    hsu_al_ecm_setup_read(in);
  } else if (event == BAM_DMUX_EVENT_TX_RESUME) {
    enable_inbound_flow(in);
  }
}

void dmux_tx_done(bam_dmux_handle, void *, void *cookie, void *, uint16_t, int32_t) {
  hsu_al_ecm_rx_buffer_returned(cookie);
}

}  // namespace hsu_al_ecm_internal
