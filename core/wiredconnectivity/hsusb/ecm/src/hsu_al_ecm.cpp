// The ECM adaptation layer: the SIO driver of the USB network ports, the
// frame path from the IP stack or BAM-DMUX to the host, the encapsulated
// control path and the class callbacks (the receive items are in
// hsu_al_ecm_rx.cpp). Everything runs under the giant mutex; frames and
// control data for the layers above are handed to the adaptation task, so
// that their callbacks never run in USB completion context.
#include "hsu_al_ecm.h"

#include <stdio.h>
#include <string.h>

#include <new>

#include "bam_dmux.h"
#include "board.h"
#include "dsm_packet.h"
#include "dsm_pool.h"
#include "dsm_queue.h"
#include "err.h"
#include "hsu_al_dsm_utils.h"
#include "hsu_al_ecm_internal.h"
#include "hsu_al_task.h"
#include "hsu_conf_sel.h"
#include "hsu_log.h"
#include "hsu_os.h"
#include "hsu_os_bus.h"
#include "jos_mem.h"
#include "osal.h"

namespace hsu_al_ecm_internal {

// Carries Ethernet frames and encapsulated control messages between one USB function and the
// layers above it, with all state in g_inst. Init binds the function, opening the control stream
// moves the state on to both_open, and the enabled callback lets traffic start. A downlink frame
// takes a transmit item, which waits in held or suspended, or sits in pending until its completion
// hands the frame back to its owner. Control responses go out one at a time: the current one stays
// in response_pkt, later ones wait in ctrl_tx_q, and each completion queues the next send to the
// adaptation task.
constexpr sio_port_id kIpcrPort = SIO_PORT_USB_IPCR;
constexpr uint8_t kTxTimerId = 0x32;

constexpr sio_port_id kNetPorts[] = {0x0307, 0x0308, 0x0309, 0x030D, 0x030E, 0x0311,
                                     0x0312, 0x0313, 0x0316, 0x0318, 0x0319};

instance g_inst;
bool g_inst_ready;
// Set while a function is bound; it lets the control stream open before the stack reports itself
// initialised.
bool g_ecm_present[1];
// The last mode reported, or resume-completed as set by the enabled callback. While it is
// suspended, send_waiting sends nothing.
uint32_t g_bus_mode = HSU_BUS_MODE_CONNECTED;
bool g_bus_mode_registered;

// Destroying and rebuilding in place returns every member to its initial value. The stream words
// are then set to kClosed, the value by which by_stream tells a closed stream.
void reset_instance() {
  g_inst.~instance();
  new (&g_inst) instance{};
  g_inst.ctrl_stream = g_inst.data_stream = kClosed;
  g_inst.rx_count = HSU_AL_ECM_RX_ITEMS;
  g_inst_ready = true;
}

instance *of(cdc_appctx_t a) { return static_cast<instance *>(a); }

bool both_open(const instance *in) { return in->state == al_state::both_open; }

instance *by_stream(sio_stream_id stream) {
  // The instance keeps its streams as 16-bit words, "none" being 0xFFFF.
  const uint16_t s = static_cast<uint16_t>(stream);
  // Without the kClosed test, a caller passing "none" would match whichever stream is closed.
  if (s != kClosed && (s == g_inst.ctrl_stream || s == g_inst.data_stream)) return &g_inst;
  ERR_FATAL(stream, 0, 0);
  return nullptr;
}

// The entries that call this take the giant mutex next, so interrupt context is refused first.
void not_in_isr() {
  if (osal_in_isr()) ERR_FATAL(0, 0, 0);
}

// One step for each open. Control open takes two from bound: its own, and the one in
// hsu_al_ecm_open_data. Any other starting state is fatal.
void advance(instance *in) {
  switch (in->state) {
  case al_state::bound: in->state = al_state::one_open; break;
  case al_state::one_open: in->state = al_state::both_open; break;
  default: ERR_FATAL((uint32_t)in->state, 0, 0);
  }
}

// The port is forgotten only on the way back to bound; in bound or free_slot this does nothing.
void step_back(instance *in) {
  if (in->state == al_state::both_open) {
    in->state = al_state::one_open;
  } else if (in->state == al_state::one_open) {
    in->state = al_state::bound;
    in->port = 0;
  }
}

// The ioctls set one form of callback and clear the other; with neither set nothing is called.
void call_dtr(instance *in) {
  if (in->dtr_cb_arg) in->dtr_cb_arg(in->dtr_arg);
  else if (in->dtr_cb) in->dtr_cb();
}

// ---- transmit items ----------------------------------------------------------------

tx_item *take_tx_item(instance *in) {
  // Null when every item is in use; the caller then still owns the frame and must give it back
  // itself.
  for (tx_item &t : in->tx)
    if (!t.in_use) {
      t.in_use = true;
      return &t;
    }
  return nullptr;
}

// The frame goes back to whoever gave it: the IP stack or BAM-DMUX.
void give_back(instance *in, const uint8_t *buf, void *owner) {
  // Both owners are told by token alone, so the buffer address is not needed.
  if (in->std_ecm) {
    if (in->ip_tx_done) in->ip_tx_done(owner);
  } else if (in->dmux) {
    bam_dmux_rx_done(in->dmux, owner);
  }
  (void)buf;
}

// The frame goes back before the item is cleared, because clearing wipes the owner token and also
// marks the item free.
void release_tx(instance *in, tx_item *t) {
  give_back(in, t->buf, t->owner);
  *t = tx_item{};
}

// Empties all three queues, so each waiting or unfinished frame returns to its owner once.
// Completions that arrive later find pending empty, which hsu_al_ecm_tx_done has to deal with.
void release_all_tx(instance *in) {
  for (auto *q : {&in->held, &in->pending, &in->suspended}) {
    for (tx_item *t : *q) release_tx(in, t);
    q->clear();
  }
  in->st.tx_pending = 0;
}

// A running timer is left alone; restarting it with each frame would let steady traffic put off
// its expiry.
void arm_tx_timer(instance *in) {
  if (in->tx_timer && !in->tx_armed) {
    in->tx_armed = true;
    hsu_timer_set(&in->tx_timer, HSU_AL_ECM_TX_TIMER_MS, HSU_TIMER_UNIT_MS);
  }
}

void cancel_tx_timer(instance *in) {
  if (in->tx_armed && in->tx_timer) hsu_timer_cancel(&in->tx_timer);
  in->tx_armed = false;
}

// The result decides who holds the item next: the suspended queue, the pending queue or, without
// memory, nobody, as the frame returns to its owner. Any other result is fatal.
void hsu_al_ecm_write(instance *in, tx_item *t) {
  void *b = const_cast<uint8_t *>(t->buf);
  const uint32_t size = t->len;
  const int rc = cdc_write_multiple(&in->fn->cdc, &b, &size, 1, 0);
  if (rc == HSU_CORE_ESUSPENDED) {
    in->suspended.push_back(t);
  } else if (rc == 0) {
    // The order in pending must be the order of the writes, since completions are matched to it
    // from the front. The item is added before completions are reaped below, so its own can
    // already be among them.
    in->pending.push_back(t);
    in->st.tx_pending++;
    if (in->st.tx_pending > in->st.tx_pending_high) in->st.tx_pending_high = in->st.tx_pending;
  } else if (rc == HSU_CORE_ENOMEM) {
    // No USB memory to copy the frame into (every function's transfers
    // share it): the frame goes back to its owner, counted, as when no
    // transmit item is free.
    ECM_AL_LOG("%s, DL no memory, dropping packet ");
    in->st.frames_dropped++;
    release_tx(in, t);
  } else {
    ERR_FATAL(rc, 0, 0);
  }
  // The controller reports bulk IN writes the host has taken only when
  // asked: the ones before this are reaped now, and the completion timer
  // reaps the rest, so that the owners get their frames back also when no
  // further frame follows.
  cdc_handle_tx_completion(&in->fn->cdc);
  if (!in->pending.empty()) arm_tx_timer(in);
}

void hsu_al_ecm_send_tx_buffer(instance *in, tx_item *t) {
  // 16384 bytes still pass; 16385 or 0 are dropped and counted.
  if (t->len == 0 || t->len > HSU_AL_ECM_TX_MAX) {
    ECM_AL_LOG("%s, dropping the packet, Len = %u", t->len);
    in->st.frames_dropped++;
    release_tx(in, t);
    return;
  }
  in->st.bytes_sent += t->len;
  // The frame is copied into the stack's DMA memory by the communication
  // layer, so any address of ours will do (no cache lines to clean).
  hsu_al_ecm_write(in, t);
}

// Held and suspended frames go out once the function can take them.
void send_waiting(instance *in) {
  // Called on enabling and on resume. Both conditions must hold, or the frames stay queued for the
  // next of these events.
  if (!in->enabled || g_bus_mode == HSU_BUS_MODE_SUSPENDED) return;
  // Frames that were already offered to the function go before those that never were.
  for (auto *q : {&in->suspended, &in->held}) {
    while (!q->empty()) {
      tx_item *t = q->front();
      q->pop_front();
      hsu_al_ecm_send_tx_buffer(in, t);
    }
  }
}

// The common entry for frames from the IP stack and from BAM-DMUX. The buffer is not copied here,
// so it must stay valid until the owner gets it back, whether the frame is sent, dropped or
// released on close. A null buffer returns at once with nothing given back.
void hsu_al_ecm_tx_data(instance *in, void *owner, const uint8_t *buf, uint32_t len) {
  if (!buf) {
    ECM_AL_LOG("%s, tx buffer is NULL");
    return;
  }
  not_in_isr();
  hsu_giant_guard hold;
  if (!in) ERR_FATAL(0, 0, 0);
  // The IP stack sends whenever ecm5 is up, which the ECM port's streams do
  // not follow: a frame for a closed port goes back, counted, rather than
  // stopping the firmware.
  if (!both_open(in)) {
    in->st.frames_dropped++;
    give_back(in, buf, owner);
    return;
  }
  tx_item *t = take_tx_item(in);
  if (!t && in->enabled && !in->pending.empty()) {
    // Writes the host has taken since free their items first.
    cdc_handle_tx_completion(&in->fn->cdc);
    t = take_tx_item(in);
  }
  if (!t) {
    // Logs one drop in five: with tx_drops at 0, 5, 10 and so on.
    if (in->tx_drops % 5 == 0) ECM_AL_LOG("%s, DL No free rb, dropping packet ");
    in->tx_drops++;
    in->st.frames_dropped++;
    // No item was taken, so the frame is returned directly and not through release_tx.
    give_back(in, buf, owner);
    // The timer reaps finished writes, so that items come free even if no further frame arrives.
    arm_tx_timer(in);
    return;
  }
  t->buf = buf;
  t->len = len;
  t->owner = owner;
  // Held until the enabled callback runs send_waiting. With ignore_dtr_drop set, frames also wait
  // until that callback has marked the instance as delivered.
  if (!in->enabled || (in->ignore_dtr_drop && !in->delivered)) {
    in->held.push_back(t);
    return;
  }
  hsu_al_ecm_send_tx_buffer(in, t);
}

// Completions carry no item of ours: each status belongs to the oldest pending write. The buffer
// and size arrays are ignored.
void hsu_al_ecm_tx_done(cdc_iostatus_t *status, void **, uint32_t *, uint32_t count, cdc_appctx_t a) {
  instance *in = of(a);
  for (uint32_t i = 0; i < count; i++) {
    if (in->pending.empty()) {
      // release_all_tx may have emptied the queue before the completions came, and then they are
      // ignored. With ignore_dtr_drop a disable leaves the queue alone, so a completion without a
      // write is fatal.
      if (in->ignore_dtr_drop) ERR_FATAL(i, count, 0);
      break;
    }
    tx_item *t = in->pending.front();
    in->pending.pop_front();
    if (in->st.tx_pending) in->st.tx_pending--;
    switch (status[i]) {
    case CDC_TRANSFER_OK: break;
    // Failed and cancelled frames are not sent again; they go back to the owner like sent ones,
    // and only errors are counted.
    case CDC_TRANSFER_ERROR:
      in->st.tx_errors++;
      ECM_AL_LOG("%s, Tx ERR/CNCL");
      break;
    case CDC_TRANSFER_CANCELLED: ECM_AL_LOG("%s, Tx ERR/CNCL"); break;
    default: ERR_FATAL(status[i], 0, 0);
    }
    release_tx(in, t);
  }
  if (in->pending.empty()) cancel_tx_timer(in);
}

void hsu_al_ecm_handle_tx_complete(uint32_t) {
  instance *in = &g_inst;
  // The timer has fired, so the mark must go first or arm_tx_timer below would do nothing.
  in->tx_armed = false;
  if (!in->fn || !in->enabled) return;
  if (cdc_handle_tx_completion(&in->fn->cdc)) ECM_AL_LOG("%s, failed");
  bool free_item = false;
  for (const tx_item &t : in->tx) free_item = free_item || !t.in_use;
  // Keeps polling while writes are unfinished, or while all items are taken and inbound flow is
  // on.
  if ((!free_item && in->inbound_flow) || !in->pending.empty()) arm_tx_timer(in);
}

// ---- control path ------------------------------------------------------------------

void hsu_al_ecm_forward_control_rx_to_app(uint32_t arg) {
  dsm_item_type *chain = reinterpret_cast<dsm_item_type *>(static_cast<uintptr_t>(arg));
  instance *in = &g_inst;
  // The receive callback has priority over the queue; control open records just one of them.
  if (in->ctrl_rx_cb)
    in->ctrl_rx_cb(&chain);
  else if (in->ctrl_rx_q)
    dsm_enqueue(in->ctrl_rx_q, &chain, __FILE_NAME__, __LINE__);
  // A chain still set here was not taken. A callback that keeps the chain must therefore null the
  // pointer.
  if (chain) dsm_free_packet(&chain, __FILE_NAME__, __LINE__);
}

// Copies the command into a DSM chain and leaves delivery to the adaptation task, so the caller's
// buffer is not needed after the return. With the port not open the command is accepted and
// discarded.
int hsu_al_ecm_encap_command_cb(void *cmd, uint32_t size, cdc_appctx_t a) {
  instance *in = of(a);
  if (!both_open(in)) return 0;
  // One chain comes wholly from one pool: the small pool is tried only after the large one could
  // not supply every item. A size of 0 gives null from both and so ends as HSU_CORE_ENOMEM.
  dsm_item_type *chain = hsu_al_dsm_utils_alloc_chain(&dsm_large_item_pool, size);
  if (!chain) chain = hsu_al_dsm_utils_alloc_chain(&dsm_small_item_pool, size);
  if (!chain) {
    in->st.alloc_failures++;
    return HSU_CORE_ENOMEM;
  }
  if (!hsu_al_dsm_utils_buf_to_chain(cmd, size, chain)) {
    dsm_free_packet(&chain, __FILE_NAME__, __LINE__);
    return HSU_CORE_EINVAL;
  }
  ECM_AL_LOG("%s, enqueu_dsm_chain_to_CTRL_RX_WRMQ, dsm_chain 0x%08X, handle 0x%08X", (unsigned)(uintptr_t)chain,
             (unsigned)(uintptr_t)in);
  // Checked before queueing, while the sender is still on the stack; the task would find no
  // receiver for the chain.
  if (!in->ctrl_rx_cb && !in->ctrl_rx_q) ERR_FATAL(0, 0, 0);
  hsu_al_task_enqueue_cmd(hsu_al_ecm_forward_control_rx_to_app, (uint32_t)(uintptr_t)chain, 0);
  return 0;
}

// Lays out the response as a 4-byte sequence number and then the payload, so 100 bytes of payload
// give a response_len of 104. The chain is kept in response_pkt until the completion, which allows
// sending it again.
void hsu_al_ecm_send_control_pkt(instance *in, dsm_item_type *chain) {
  const uint32_t len = dsm_length_packet(chain);
  const uint32_t got = hsu_al_dsm_utils_chain_to_buf(chain, len, in->response + 4, HSU_AL_ECM_RESPONSE_MAX);
  // An empty chain or one above HSU_AL_ECM_RESPONSE_MAX copies nothing and is dropped: 8192 bytes
  // pass, 8193 do not.
  if (!got || got != len) {
    in->st.response_errors++;
    dsm_free_packet(&chain, __FILE_NAME__, __LINE__);
    return;
  }
  // The number was put in aux_word when the packet entered the layer, so a resend carries the same
  // one.
  const uint32_t seq = chain->aux_word;
  memcpy(in->response, &seq, 4);
  in->response_len = 4 + len;
  in->response_pkt = chain;
  // The packet stays in response_pkt; hsu_al_ecm_transmit_pending_control_pkt sends it later.
  if (!in->enabled) {
    in->response_held = true;
    return;
  }
  const int rc = hsu_cdc_fd_api_cdc_send_encap_response(&in->fn->cdc, in->response, in->response_len);
  if (rc == 0) return;
  // On a suspended bus this response and all those queued behind it are dropped. Clearing
  // response_len marks the path as idle again for the next packet.
  if (rc == HSU_CORE_ESUSPENDED) {
    in->response_len = 0;
    if (in->ctrl_tx_q) dsm_empty_queue(in->ctrl_tx_q, __FILE_NAME__, __LINE__);
    dsm_free_packet(&in->response_pkt, __FILE_NAME__, __LINE__);
    in->st.responses_dropped_suspended++;
    return;
  }
  ERR_FATAL(rc, 0, 0);
}

// Sends at most one response for each run: a held one first, else the next from the queue. The
// completion of that one queues the following run.
void hsu_al_ecm_transmit_pending_control_pkt(uint32_t) {
  instance *in = &g_inst;
  if (!in->fn) return;
  // Nothing is dequeued or dropped here, so the response waits for a later run.
  if (cdc_get_encap_state(&in->fn->cdc) != CDC_ENCAP_READY) {
    ECM_AL_LOG("%s, cdc_not_ready");
    in->st.response_errors++;
    return;
  }
  if (in->response_held && in->response_pkt) {
    in->response_held = false;
    dsm_item_type *p = in->response_pkt;
    // Ownership moves to the send routine, which stores the chain again or frees it.
    in->response_pkt = nullptr;
    hsu_al_ecm_send_control_pkt(in, p);
    return;
  }
  in->response_held = false;
  dsm_item_type *next = in->ctrl_tx_q ? dsm_dequeue(in->ctrl_tx_q, __FILE_NAME__, __LINE__) : nullptr;
  if (next) {
    hsu_al_ecm_send_control_pkt(in, next);
    return;
  }
  // Nothing is left to send. A zero length is what lets hsu_al_ecm_control_transmit send directly
  // instead of queueing.
  in->response_len = 0;
}

void queue_pending_control(instance *in) {
  (void)in;
  // The queued function takes no lock itself and works on the shared instance, hence the
  // _with_lock form.
  hsu_al_task_enqueue_cmd_with_lock(hsu_al_ecm_transmit_pending_control_pkt, 0);
}

// Ends the life of the current response. Success frees it and queues the next; an error or a
// cancel keeps it as held for another try, and only the error is counted.
void hsu_al_ecm_encap_resp_comp_cb(cdc_iostatus_t status, uint32_t, cdc_appctx_t a) {
  instance *in = of(a);
  switch (status) {
  case CDC_TRANSFER_OK:
    if (in->response_pkt) dsm_free_packet(&in->response_pkt, __FILE_NAME__, __LINE__);
    in->response_len = 0;
    if (in->ctrl_tx_q && !dsm_is_wm_empty(in->ctrl_tx_q)) queue_pending_control(in);
    break;
  case CDC_TRANSFER_ERROR:
  case CDC_TRANSFER_CANCELLED:
    if (status == CDC_TRANSFER_ERROR) in->st.response_errors++;
    // Sent again, with the same sequence number, once the layer is idle.
    if (in->response_pkt) {
      in->response_held = true;
      queue_pending_control(in);
    }
    break;
  default:
    in->st.response_errors++;
    ERR_FATAL(status, 0, 0);
  }
}

// ---- class callbacks ---------------------------------------------------------------

void hsu_al_ecm_bus_mode_cb(uint32_t mode, void *);

void hsu_al_ecm_handle_set_configuration(instance *in) {
  // Read again on each enabling, so a changed setting takes effect the next time the function is
  // enabled.
  in->ignore_dtr_drop = hsu_conf_sel_nv_get(HSU_NV_IGNORE_DTR_DROP) != 0;
}

// Starts traffic in both directions. The flags are set before the waiting frames are sent, because
// send_waiting does nothing until enabled is true. A repeated call changes nothing.
int hsu_al_ecm_enabled_cb(cdc_appctx_t a) {
  instance *in = of(a);
  if (in->enabled) return 0;
  hsu_al_ecm_handle_set_configuration(in);
  in->enabled = true;
  in->dte_ready = false;
  // A suspended mode left from before would make send_waiting below hold the frames back.
  g_bus_mode = HSU_BUS_MODE_RESUME_COMPLETED;
  // The standard function refuses SET_CONTROL_LINE_STATE, so readiness and inbound flow are
  // switched on here instead of by the host's DTR and the flow ioctl.
  if (in->std_ecm) {
    in->dte_ready = true;
    in->inbound_flow = true;
  }
  // For these kinds SIO_CTL_READ_DTR reports the enabled state, so enabling counts as a DTR
  // change.
  if (in->fn->cdc.info.flags & (CDC_INIT_STD_ECM | CDC_INIT_NO_BULK_IN | CDC_INIT_ECM_IN_ONLY)) call_dtr(in);
  if (in->ignore_dtr_drop && !in->delivered) {
    in->delivered = true;
    queue_pending_control(in);
  }
  send_waiting(in);
  if (in->inbound_flow)
    hsu_al_ecm_setup_read(in);
  else if (both_open(in))
    queue_pending_control(in);
  return 0;
}

// With ignore_dtr_drop the frames, responses and DTR state survive for the next enabling, and the
// watcher is not told. Otherwise all of them are dropped and the watcher is called.
int hsu_al_ecm_disabled_cb(cdc_appctx_t a) {
  instance *in = of(a);
  if (in->ignore_dtr_drop) {
    in->enabled = false;
    in->delivered = false;
    return 0;
  }
  if (in->response_pkt) dsm_free_packet(&in->response_pkt, __FILE_NAME__, __LINE__);
  in->response_held = false;
  in->response_len = 0;
  // Tested so that a repeated disable leaves alone the responses queued since the first one.
  if (in->enabled) {
    if (in->ctrl_tx_q) dsm_empty_queue(in->ctrl_tx_q, __FILE_NAME__, __LINE__);
    rx_disable(in);
    release_all_tx(in);
    cancel_tx_timer(in);
  }
  // Cleared before the DTR callback, which may read the state back through the ioctl and must see
  // it low.
  in->enabled = false;
  in->dte_ready = false;
  call_dtr(in);
  return 0;
}

// Frames are returned while the instance is still bound; clearing fn is what lets a later init
// bind again.
int hsu_al_ecm_uninit_cb(cdc_appctx_t a) {
  instance *in = of(a);
  g_ecm_present[0] = false;
  release_all_tx(in);
  cancel_tx_timer(in);
  in->fn = nullptr;
  // An open stream keeps its state over the unbinding, so that a later init finds the port still
  // open.
  if (in->state != al_state::free_slot && in->ctrl_stream == kClosed && in->data_stream == kClosed)
    in->state = al_state::free_slot;
  if (g_bus_mode_registered) {
    hsu_bus_mode_unregister(0, hsu_al_ecm_bus_mode_cb, nullptr);
    g_bus_mode_registered = false;
  }
  return 0;
}

int hsu_al_ecm_control_line_state_cb(uint16_t value, cdc_appctx_t a) {
  instance *in = of(a);
  if (in->std_ecm) return HSU_CORE_ENOTSUP;
  // Only bit 0 counts: 3 and 1 raise DTR, 2 and 0 lower it. Repeating the same state does not call
  // the watcher.
  const bool dtr = (value & 1u) != 0;
  if (dtr != in->dte_ready) {
    in->dte_ready = dtr;
    call_dtr(in);
  }
  return 0;
}

int hsu_al_ecm_set_packet_filter_cb(uint16_t bitmap, cdc_appctx_t a) {
  instance *in = of(a);
  if (!in->std_ecm) return HSU_CORE_ENOTSUP;
  // Without a registered callback the filter is still accepted; it just has no effect here.
  if (in->filter.fn) in->filter.fn(bitmap, in->filter.arg);
  return 0;
}

void check_instance(cdc_iostatus_t, cdc_appctx_t a) {
  if (a != &g_inst) ERR_FATAL(0, 0, 0);
}

// Records each mode but acts only on a change to resume-completed. The enabled callback sets that
// mode itself, so a report right after enabling does not start the same work twice.
void hsu_al_ecm_bus_mode_cb(uint32_t mode, void *) {
  instance *in = &g_inst;
  const uint32_t before = g_bus_mode;
  g_bus_mode = mode;
  if (mode == HSU_BUS_MODE_RESUME_COMPLETED && before != mode && in->enabled && both_open(in)) {
    send_waiting(in);
    hsu_al_ecm_setup_read(in);
    queue_pending_control(in);
  }
}

// Writes 12 hex digits and the terminator; any other length counts as failure. Functions other
// than the standard one get the fixed text 0250f3000000.
bool make_mac(bool std_ecm, char *out) {
  if (!std_ecm) return snprintf(out, 13, "%02x%02x%02x000000", 0x02, 0x50, 0xF3) == 12;
  char digits[9];
  // The shift leaves the low 20 bits at the top, so the first five digits are theirs: 0x12345678
  // becomes 45678000, then 45678, and the address is 02C6A0456780.
  const uint32_t chip = board_reg_read32(HSU_SERIAL_NUM_REG) << 12;
  snprintf(digits, sizeof digits, "%08X", (unsigned)chip);
  digits[5] = '\0';
  // A chip without a serial number takes the digits from the stored ESN
  // text (from its second character) or else the IMEI text (from its
  // ninth); without either, or with a text too short, they are zeros.
  if (chip == 0) {
    char id[16] = {};
    const char *from = hsu_get_esn_string(id) ? id + 1 : hsu_get_imei_string(id) ? id + 8 : nullptr;
    // Terminated before strlen, whatever the getter wrote.
    id[sizeof id - 1] = '\0';
    if (from == nullptr || strlen(from) < 5) from = "00000";
    memcpy(digits, from, 5);
    digits[5] = '\0';
  }
  return snprintf(out, 13, "%s%s0", HSU_AL_ECM_MAC_PREFIX, digits) == 12;
}

// ---- the data path's open ----------------------------------------------------------------

void dmux_rx(bam_dmux_handle, void *priv, void *token, void *payload, uint16_t len) {
  // The token becomes the owner, so give_back can return the payload to BAM-DMUX.
  hsu_al_ecm_tx_data(static_cast<instance *>(priv), token, static_cast<const uint8_t *>(payload), len);
}

// Control open calls this with the giant mutex already held, so the guard has to nest.
void hsu_al_ecm_open_data(instance *in) {
  hsu_giant_guard hold;
  if (!in->std_ecm) {
    bam_dmux_handle h = nullptr;
    const int32_t rc = bam_dmux_open(HSU_AL_ECM_DMUX_CHANNEL, in, 0, dmux_event, dmux_tx_done, dmux_rx, &h);
    // Without the channel the state stays at one_open, and frames for the port are counted and
    // dropped.
    if (rc != 0 || !h) {
      ECM_AL_LOG("%s, Dmux can not be opened");
      return;
    }
    in->dmux = h;
  }
  advance(in);
  // Cleared once for the instance; a later open leaves the items as they are.
  if (!in->tx_ready_list) {
    for (tx_item &t : in->tx) t = tx_item{};
    in->tx_ready_list = true;
  }
  rx_list_open(in);
  // The timer is made once and kept over a close. Its handler takes no lock itself, hence the
  // giant flag.
  if (!in->tx_timer) in->tx_timer = hsu_timer_init(kTxTimerId, HSU_TIMER_F_GIANT, hsu_al_ecm_handle_tx_complete, 0);
  if (!in->tx_timer) ERR_FATAL(0, 0, 0);
  // If the host enabled the function before the port opened, inbound flow is already on and the
  // first read is started here.
  if (in->std_ecm && in->inbound_flow) hsu_al_ecm_setup_read(in);
}

// ---- SIO entries -----------------------------------------------------------------------

// SIO's "no stream" is -1 whatever the width the record carries it in.
bool stream_given(uint16_t stream_id) { return static_cast<sio_stream_id>(stream_id) != SIO_NO_STREAM_ID; }

// Needs a transmit queue and some way to receive, either a queue or a function. Other stream
// modes, a tail character and flow control are refused.
bool open_record_ok(const sio_open_type *o) {
  return o && stream_given(o->stream_id) && o->tx_queue && (o->rx_queue || o->rx_func_ptr) &&
         o->stream_mode == SIO_MODE_PLAIN && o->rx_bitrate == 0x7FFE && o->tx_bitrate == 0x7FFE &&
         o->tail_char_used == 0 && o->tx_flow == 0 && o->rx_flow == 0;
}

// Opens the control stream and with it the data path. Bad records are refused before the lock is
// taken, and an unsuitable state before anything is changed.
sio_status hsu_al_ecm_control_open(sio_open_type *open) {
  if (!hsu_conf_sel_stack_initialised() && !g_ecm_present[0]) return SIO_OPEN_NOT_READY;
  if (!open_record_ok(open)) return SIO_OPEN_BAD_PORT;
  bool allow = false;
  {
    hsu_giant_guard hold;
    instance *in = &g_inst;
    const bool here = in->state == al_state::one_open && in->port == open->port_id;
    if (!here && in->state != al_state::bound) return SIO_OPEN_UNAVAILABLE;
    if (in->ctrl_stream != kClosed) ERR_FATAL(in->ctrl_stream, 0, 0);
    in->ctrl_stream = open->stream_id;
    in->port = open->port_id;
    // A receive function excludes the receive queue, so packets go to one place.
    in->ctrl_rx_q = open->rx_func_ptr ? nullptr : open->rx_queue;
    in->ctrl_tx_q = open->tx_queue;
    in->ctrl_rx_cb = open->rx_func_ptr;
    advance(in);
    hsu_al_ecm_open_data(in);
    // The host hears of the link after the data path is set up, so that its first frames find the
    // port open.
    if (in->fn) ecm_link_state(in->fn, 1);
    allow = in->std_ecm;
    if (allow) core_set_std_ecm_opened(1);
  }
  // Lifts the hold that init places on enumeration for the standard function. It is called after
  // the guard's scope has ended.
  if (allow) core_allow_enumeration(0);
  return SIO_OPEN_OK;
}

void hsu_al_ecm_control_close(sio_stream_id stream, sio_port_id, sio_done_cb done) {
  {
    hsu_giant_guard hold;
    instance *in = by_stream(stream);
    if (in->fn) ecm_link_state(in->fn, 0);  // frames from the host have nowhere to go now
    in->ctrl_stream = kClosed;
    // Out of the open state first: the aborted read's completion must not
    // start another.
    step_back(in);
    // The queues are the opener's: they are emptied first and then forgotten, so nothing uses them
    // after the close.
    if (in->ctrl_rx_q) dsm_empty_queue(in->ctrl_rx_q, __FILE_NAME__, __LINE__);
    if (in->ctrl_tx_q) dsm_empty_queue(in->ctrl_tx_q, __FILE_NAME__, __LINE__);
    in->ctrl_rx_q = in->ctrl_tx_q = nullptr;
    in->ctrl_rx_cb = nullptr;
    if (in->fn && in->reading) cdc_abort_read(&in->fn->cdc);
    // The downlink frames go back to BAM-DMUX before its channel closes.
    release_all_tx(in);
    cancel_tx_timer(in);
    rx_close(in);
  }
  // Called outside the guard's scope, so the closer's callback does not run under the lock taken
  // here.
  if (done) done();
}

// Just records the stream, so that ioctls on it find the instance; the state does not move. The
// first stream is kept, and the answer is OK even for a record without one.
sio_status hsu_al_ecm_data_open(sio_open_type *open) {
  hsu_giant_guard hold;
  if (open && stream_given(open->stream_id) && g_inst.data_stream == kClosed) g_inst.data_stream = open->stream_id;
  return SIO_OPEN_OK;
}

void hsu_al_ecm_close(sio_stream_id stream, sio_port_id, sio_done_cb done) {
  {
    hsu_giant_guard hold;
    instance *in = by_stream(stream);
    in->data_stream = kClosed;
    step_back(in);
  }
  if (done) done();
}

void hsu_al_ecm_data_transmit(sio_stream_id, sio_port_id, dsm_item_type *chain) {
  // The data path is the frame path; a chain given here has nowhere to go.
  if (chain) dsm_free_packet(&chain, __FILE_NAME__, __LINE__);
}

void hsu_al_ecm_flush_tx(sio_stream_id stream, sio_port_id, sio_done_cb) { ERR_FATAL(stream, 0, 0); }

// Takes ownership of the chain in every case: it is sent, kept for later, queued or freed. The
// order of the tests matters, as the later ones rely on an open port and a bound function.
void hsu_al_ecm_control_transmit(sio_stream_id, sio_port_id port, dsm_item_type *chain) {
  not_in_isr();
  hsu_giant_guard hold;
  instance *in = &g_inst;
  if (port != in->port || in->state == al_state::free_slot) {
    dsm_free_packet(&chain, __FILE_NAME__, __LINE__);
    ERR_FATAL(port, 0, 0);
    return;
  }
  // Numbered on entry, so the sequence follows the order of the calls even for packets that wait.
  // Packets dropped below use up a number too.
  chain->aux_word = in->seq++;
  const uint32_t flags = in->fn ? in->fn->cdc.info.flags : 0;
  if (flags & CDC_INIT_ECM_IN_ONLY) {
    hsu_bus_event_log(0x50, 0);
    dsm_free_packet(&chain, __FILE_NAME__, __LINE__);
    return;
  }
  if (in->ignore_dtr_drop && !in->enabled) {
    dsm_free_packet(&chain, __FILE_NAME__, __LINE__);
    return;
  }
  if ((in->ignore_dtr_drop && !in->delivered) ||
      (in->fn && cdc_get_encap_state(&in->fn->cdc) == CDC_ENCAP_RESP_PENDING)) {
    dsm_enqueue(in->ctrl_tx_q, &chain, __FILE_NAME__, __LINE__);
    // A response is already waiting for the host, so the host is notified again instead of being
    // sent a second one.
    if (in->enabled && in->fn && cdc_get_encap_state(&in->fn->cdc) == CDC_ENCAP_RESP_PENDING) {
      cdc_resend_response_available(&in->fn->cdc);
      in->st.response_available_repeats++;
    }
    return;
  }
  if (!both_open(in) || !in->fn) {
    dsm_free_packet(&chain, __FILE_NAME__, __LINE__);
    ERR_FATAL((uint32_t)in->state, 0, 0);
    return;
  }
  // Kept for the time after enabling, whose callback queues a run of the pending-control routine.
  if (!in->enabled) {
    dsm_enqueue(in->ctrl_tx_q, &chain, __FILE_NAME__, __LINE__);
    in->st.responses_held_disabled++;
    return;
  }
  if (g_bus_mode == HSU_BUS_MODE_SUSPENDED)
    ECM_AL_LOG("%s, hsu_bus_mode_suspend, context_handle 0x%08X", (unsigned)(uintptr_t)in);
  // Idle means no response under way and none held. Sending past either would overwrite the
  // response buffer.
  if (in->response_len == 0 && !in->response_held) {
    hsu_al_ecm_send_control_pkt(in, chain);
    return;
  }
  dsm_enqueue(in->ctrl_tx_q, &chain, __FILE_NAME__, __LINE__);
  // A held response has no completion coming that would start the next run, so it is started here.
  if (in->response_held && cdc_get_encap_state(&in->fn->cdc) == CDC_ENCAP_READY) queue_pending_control(in);
}

// Serves the control stream and the data stream alike, as by_stream accepts either.
void hsu_al_ecm_ioctl(sio_stream_id stream, sio_port_id port, sio_ioctl_cmd cmd, sio_ioctl_param *p) {
  not_in_isr();
  hsu_giant_guard hold;
  instance *in = by_stream(stream);
  // SIO sets the flow of every data stream it opens, and the data stream
  // may open before the control stream: the port takes no command until
  // its data path is open, rather than stopping the firmware.
  if (in->state != al_state::one_open && in->state != al_state::both_open) {
    ECM_AL_LOG("%s, ioctl_before_open, cmd 0x%x", (unsigned)cmd);
    return;
  }
  const uint32_t flags = in->fn ? in->fn->cdc.info.flags : 0;
  uint8_t *bytes = reinterpret_cast<uint8_t *>(p);
  switch (cmd) {
  case SIO_CTL_WATCH_DTR:
    in->dtr_cb = p ? p->callback : nullptr;
    in->dtr_cb_arg = nullptr;
    // A new watcher is called at once, so it can read the present state without waiting for a
    // change.
    call_dtr(in);
    break;
  case SIO_CTL_WATCH_DTR_ARG:
    in->dtr_cb = nullptr;
    in->dtr_cb_arg = p ? p->cb_arg.fn : nullptr;
    in->dtr_arg = p ? p->cb_arg.user : nullptr;
    call_dtr(in);
    break;
  case SIO_CTL_UNWATCH_DTR:
  case SIO_CTL_UNWATCH_DTR_ARG:
    in->dtr_cb = nullptr;
    in->dtr_cb_arg = nullptr;
    break;
  case SIO_CTL_RX_FLOW_ON:
    if (port != kIpcrPort) enable_inbound_flow(in);
    break;
  // Accepted without effect; reads once allowed are not stopped this way.
  case SIO_CTL_RX_FLOW_OFF: break;
  case SIO_CTL_READ_DTR: {
    // Kinds that do not follow the host's DTR report whether the function is enabled.
    const bool high = (flags & (CDC_INIT_STD_ECM | CDC_INIT_NO_BULK_IN | CDC_INIT_ECM_IN_ONLY)) ? in->enabled
                                                                                                   : in->dte_ready;
    if (p && p->state) *p->state = high ? 1 : 0;
    if (high)
      ECM_AL_LOG("%s, high_dte_ready, ctx_ptr 0x%08X", (unsigned)(uintptr_t)in);
    else
      ECM_AL_LOG("%s, low_dte_ready, ctx_ptr 0x%08X", (unsigned)(uintptr_t)in);
    break;
  }
  case SIO_CTL_SET_FLOW:
    if (p && (p->flow.tx_flow || p->flow.rx_flow)) ERR_FATAL(p->flow.tx_flow, p->flow.rx_flow, 0);
    break;
  case SIO_CTL_GET_FLOW:
    if (p) p->flow.tx_flow = p->flow.rx_flow = 0;
    break;
  case HSU_AL_ECM_IOCTL_NETWORK_CONNECTION:
    if (in->std_ecm && in->fn && bytes) ecm_notify_network_connection(in->fn, bytes[0]);
    break;
  case HSU_AL_ECM_IOCTL_SPEED_CHANGE:
    if (in->std_ecm && in->fn && p) {
      memcpy(in->rates, p, sizeof in->rates);
      ecm_notify_speed_change(in->fn, in->rates);
    }
    break;
  case HSU_AL_ECM_IOCTL_PACKET_FILTER_CB:
    if (p) memcpy(&in->filter, p, sizeof in->filter);
    break;
  case HSU_AL_ECM_IOCTL_GET_MAC:
    if (in->std_ecm && bytes) {
      // Copies all 13 bytes, terminator included, so the caller's buffer must hold them.
      memcpy(bytes, in->mac, sizeof in->mac);
      in->mac_reads++;
    }
    break;
  case HSU_AL_ECM_IOCTL_IS_STD_ECM:
    if (bytes) bytes[0] = in->std_ecm ? 1 : 0;
    break;
  case HSU_AL_ECM_IOCTL_DATA_FORMAT:
    if (bytes) {
      bytes[0] = 5;
      const uint32_t eight = 8;
      // The caller must provide 8 bytes; bytes 1 to 3 are left as they were.
      memcpy(bytes + 4, &eight, 4);
    }
    break;
  default: break;
  }
}

const sio_port_driver_fns kDriver = {
    .open = hsu_al_ecm_data_open,
    .close = hsu_al_ecm_close,
    .ioctl = hsu_al_ecm_ioctl,
    .transmit = hsu_al_ecm_data_transmit,
    .flush_tx = hsu_al_ecm_flush_tx,
    .disable_device = nullptr,
    .control_open = hsu_al_ecm_control_open,
    .control_close = hsu_al_ecm_control_close,
    .control_ioctl = hsu_al_ecm_ioctl,
    .control_transmit = hsu_al_ecm_control_transmit,
};

}  // namespace hsu_al_ecm_internal

using namespace hsu_al_ecm_internal;

extern "C" {

// Binds the function to the instance, chooses its descriptor flags and fills in the class
// callbacks. The application context handed back is the instance, which each callback receives as
// its last argument.
int hsu_al_ecm_init(ecm_ctx_t *ctx, cdc_callbacks_t *cbs, cdc_init_info_t *info, cdc_appctx_t *app_ctx) {
  if (!ctx || !cbs || !info || !app_ctx) ERR_FATAL(0, 0, 0);
  // The IP stack may have registered already and so made the instance; a second reset would lose
  // its callbacks.
  if (!g_inst_ready) reset_instance();
  instance *in = &g_inst;
  // One instance: a second ECM function of the composition (or one in
  // another configuration) finds none and is left out.
  if (in->fn) return HSU_CORE_EBUSY;
  in->fn = ctx;
  // A port that stayed open over an earlier unbinding keeps its state.
  if (in->state == al_state::free_slot) in->state = al_state::bound;
  g_ecm_present[0] = true;
  in->std_ecm = hsu_conf_sel_is_std_ecm() != 0;
  // The host must not see the standard function before its port is open; control open lifts this
  // hold.
  if (in->std_ecm && !both_open(in)) core_disallow_enumeration(0);
  // The buffers are ours, not the stack's DMA memory: the communication
  // layer copies them (no CDC_INIT_BUFFER_DMA).
  if (in->std_ecm) {
    info->flags = CDC_INIT_STD_ECM;
    info->vendor_subclass = 6;
  } else {
    info->flags = CDC_INIT_SINGLE_INTERFACE | CDC_INIT_VENDOR_SPECIFIC_CLASS | CDC_INIT_NO_CLASS_DESC |
                  CDC_INIT_NO_ALT_SETTINGS;
    if (hsu_conf_sel_is_ecm_type_24_25(0)) info->flags |= CDC_INIT_NO_BULK_IN;
    if (hsu_conf_sel_is_type_27(0)) info->flags |= CDC_INIT_ECM_IN_ONLY;
    info->vendor_subclass = 0xFF;
  }
  // Added after the branches, because both assign the flags afresh.
  info->flags |= CDC_INIT_SPS_NO_OUT_XFER;
  uint32_t seg = hsu_conf_sel_nv_get(HSU_NV_ECM_RX_DSM_ITEM_SIZE);
  // Keeps the size within 2048 to 65535, so the 16-bit field cannot wrap: 1500 becomes 2048 and
  // 70000 becomes 65535.
  if (seg < HSU_AL_ECM_RX_BUFFER) seg = HSU_AL_ECM_RX_BUFFER;
  if (seg > 0xFFFF) seg = 0xFFFF;
  info->max_segment_size = (uint16_t)seg;
  info->vendor_protocol = 0xFF;
  info->zlp_terminator = 1;
  ctx->ecm_info.statistics = 0;
  ctx->ecm_info.power_filters = 0;
  ctx->ecm_info.multicast_filters = 1;

  cbs->enabled_h = hsu_al_ecm_enabled_cb;
  cbs->disabled_h = hsu_al_ecm_disabled_cb;
  cbs->uninit_h = hsu_al_ecm_uninit_cb;
  cbs->encap_command_h = hsu_al_ecm_encap_command_cb;
  cbs->encap_response_comp_h = hsu_al_ecm_encap_resp_comp_cb;
  cbs->read_multi_complete_h = hsu_al_ecm_rx_done_internal;
  cbs->write_multi_complete_h = hsu_al_ecm_tx_done;
  ctx->ecm_cbs.set_packet_filter_h = hsu_al_ecm_set_packet_filter_cb;
  ctx->ecm_cbs.set_control_line_state_h = hsu_al_ecm_control_line_state_cb;
  ctx->ecm_cbs.network_connection_comp_h = check_instance;
  ctx->ecm_cbs.speed_change_comp_h = check_instance;

  if (!make_mac(in->std_ecm, in->mac)) ERR_FATAL(0, 0, 0);
  memcpy(ctx->ecm_info.mac_address, in->mac, sizeof in->mac);
  *app_ctx = in;
  // One registration lasts until the function is unbound, so a repeated init does not add another.
  if (!g_bus_mode_registered) {
    if (hsu_bus_mode_register(0, hsu_al_ecm_bus_mode_cb, nullptr) != 1) {
      ERR_FATAL(0, 0, 0);
      return -1000;
    }
    g_bus_mode_registered = true;
  }
  return 0;
}

// All ports share one driver table; a call is told apart by the port and stream it carries.
uint32_t hsu_al_ecm_sio_init(sio_register_fn register_fn) {
  for (sio_port_id p : kNetPorts) {
    sio_device_registration reg{};
    reg.port_id = p;
    reg.driver_available = 1;
    reg.driver_list = &kDriver;
    if (register_fn(&reg) == 0) ERR_FATAL(p, 0, 0);
  }
  return 1;
}

int hsu_al_ecm_usb_ipstack_cb_reg(hsu_al_ecm_ipstack_rx_fn rx, hsu_al_ecm_rx_done_fn *rx_done, hsu_al_ecm_tx_fn *tx,
                                  hsu_al_ecm_ipstack_tx_done_fn tx_done) {
  if (!rx || !rx_done || !tx || !tx_done) ERR_FATAL(0, 0, 0);
  // The stack registers at its start, before the USB stack's threads run
  // (and whether or not they ever do): no lock to take.
  if (!g_inst_ready) reset_instance();
  g_inst.ip_rx = rx;
  g_inst.ip_tx_done = tx_done;
  *rx_done = hsu_al_ecm_ipstack_rx_done;
  *tx = hsu_al_ecm_ipstack_tx;
  return 1;
}

void hsu_al_ecm_ipstack_rx_done(void *frame) { hsu_al_ecm_rx_buffer_returned(frame); }

void hsu_al_ecm_ipstack_tx(const uint8_t *frame, void *owner, uint32_t length) {
  hsu_al_ecm_tx_data(&g_inst, owner, frame, length);
}

cdc_ctx_t *hsu_al_ecm_get_shared_intr_owner(void) { return g_inst.fn ? &g_inst.fn->cdc : nullptr; }

int hsu_al_ecm_ctx_is_instance(cdc_appctx_t ctx) { return ctx == &g_inst ? 1 : 0; }

int hsu_al_ecm_bam_flow_enabled(void) { return g_inst.ul_bam_flow || g_inst.dl_bam_flow ? 1 : 0; }

int hsu_al_ecm_is_open(void) { return both_open(&g_inst) ? 1 : 0; }

void hsu_al_ecm_get_stats(hsu_al_ecm_stats *out) {
  // The lock keeps the counters from changing while they are copied.
  hsu_giant_guard hold;
  *out = g_inst.st;
}

// The IP stack's callbacks are forgotten too, so it has to register again before frames can flow.
void hsu_al_ecm_reset(void) {
  // The buffers and the timer went with the stack's memory pool and OS
  // layer: they are forgotten, not freed.
  reset_instance();
  g_ecm_present[0] = false;
  g_bus_mode = HSU_BUS_MODE_CONNECTED;
  g_bus_mode_registered = false;
}

}  // extern "C"
