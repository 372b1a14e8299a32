// The multiplexer's channels as SIO ports 0x0901-0x0903 (DLCI 1 to 3): the
// driver entry points run on the opener's thread and only queue commands;
// sending, V.24 relaying and receive delivery run on the multiplexer task.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "memheap.h"
#include "ds_mux_i.h"
#include "dsm_packet.h"
#include "err.h"
#include "f3_msg.h"
#include "rdm.h"

namespace {

// Carries data and V.24 signals between SIO openers and the multiplexer's channels, with one
// record per port in a shared array. ds_mux_ext_sio_init must register a port before it can be
// opened; RDM assignment runs beside this and tracks who has the port. Outgoing data is either
// gathered on the connection or framed into the port's transmit watermark, then a task signal
// makes ds_mux_logical_tx_sig_hdlr send it. Signal changes travel as queued commands to
// ds_muxi_cmd_hdlr. Received data goes straight into the opener's receive watermark, and the
// peer's signals are compared with the last ones seen to decide which callbacks to queue.
constexpr const char *kFile = __FILE_NAME__;
constexpr uint8_t kPortCount = 3;
constexpr uint8_t kRdmRetries = 10;
constexpr uint32_t kRdmRetryMs = 100;

// RDM assignment takes a port from FREE through RDM_BUSY to ASSIGNED, or back to FREE when it
// fails. An open sets OPEN from whatever state the port is in, and a close returns it to ASSIGNED,
// so ds_mux_logical_rdm_assign_ports then leaves it alone.
enum port_status : uint8_t { PORT_FREE = 0, PORT_RDM_BUSY = 1, PORT_ASSIGNED = 2, PORT_OPEN = 3 };
enum cmd_op : uint8_t { OP_NONE = 0, OP_OPEN = 1, OP_CLOSE = 2, OP_V24 = 3 };

struct cb_arg {
  void (*fn)(void *);
  void *user;
};

// One channel's port. The watermarks belong to the opener: they are stored at open and forgotten
// at close, not freed. fc, rtc, dv and ic are the signals this side reports, while the _seen
// fields hold what the peer last reported. A dlci of 255 marks a port SIO has not accepted.
struct logical_port {
  uint8_t rdm_retries;
  vekt_timer_t rdm_timer;
  uint8_t status;
  uint16_t rdm_device;
  uint8_t rdm_service;
  uint16_t port_id;
  uint8_t dlci;
  dsm_watermark_type *rx_wm;
  dsm_watermark_type *tx_wm;
  sio_done_cb close_cb;
  cb_arg dtr_cb, cd_cb, ri_cb;
  uint8_t fc, rtc, dv, ic;
  uint8_t dv_seen, rtc_seen, fc_seen, ic_seen;
};
logical_port ports[kPortCount];
bool records_made;

// A copy of the port's signals taken when the command is queued, so the task sends the state of
// that moment even if the port has changed since.
struct cmd_payload {
  uint8_t op;
  uint8_t dlci;
  uint8_t fc, rtc, dv, ic;
};

logical_port *port_of_id(sio_port_id id) {
  if (id < DS_MUX_SIO_PORT_1 || id > DS_MUX_SIO_PORT_3) return nullptr;
  return &ports[id - DS_MUX_SIO_PORT_1];
}

// The stored dlci is compared as well as the range, so a port that failed to register, still at
// 255, is not found.
logical_port *port_of_dlci(uint8_t dlci) {
  if (dlci < 1 || dlci > kPortCount || ports[dlci - 1].dlci != dlci) return nullptr;
  return &ports[dlci - 1];
}

// Once ds_mux_send_cmd accepts the command, the payload belongs to ds_muxi_cmd_hdlr, which frees
// it; if the command is refused, it is freed here. The signals are copied from the port, so
// callers must update the record first.
void queue_cmd(uint8_t op, const logical_port &p) {
  auto *c = static_cast<cmd_payload *>(sys_malloc(sizeof(cmd_payload)));
  if (c == nullptr) return;
  *c = {op, p.dlci, p.fc, p.rtc, p.dv, p.ic};
  if (!ds_mux_send_cmd(0, reinterpret_cast<uintptr_t>(c))) sys_free(c);
}

// The callback is queued rather than called because the caller is inside the critical section and
// the callback is the opener's code.
void call_cb(const cb_arg &cb) {
  if (cb.fn) ds_mux_defer_call(cb.fn, cb.user);
}

sio_status ds_mux_logical_drv_sio_open(sio_open_type *open) {
  // The ports are registered at SIO's start, before the bridge powers the
  // multiplexer up; until then they cannot be opened.
  if (!ds_mux_is_powered()) return SIO_OPEN_NOT_READY;
  vekt_mutex_guard lock(ds_mux_crit());
  logical_port *p = port_of_id(open->port_id);
  if (p == nullptr || p->dlci == 255) {
    F3_MSG_1(F3_SSID_DFLT, F3_LVL_ERROR, "ds_mux_logical_drv_sio_open index is invalid  index %d  ",
             open->port_id - DS_MUX_SIO_PORT_1);
    return SIO_OPEN_UNAVAILABLE;
  }
  p->rx_wm = open->rx_queue;
  p->tx_wm = open->tx_queue;
  p->status = PORT_OPEN;
  // The signals start from fc 1 with the others as they were left. If rtc, dv and ic are 0, this
  // is the state for which ds_mux_logical_notify_conneted_dlci sends no message.
  p->fc = 1;
  queue_cmd(OP_OPEN, *p);
  return SIO_OPEN_OK;
}

void ds_mux_logical_drv_sio_close(sio_stream_id, sio_port_id port, sio_done_cb done) {
  if (!ds_mux_is_powered()) return;
  vekt_mutex_guard lock(ds_mux_crit());
  logical_port *p = port_of_id(port);
  if (p == nullptr) return;
  p->close_cb = done;
  p->status = PORT_ASSIGNED;
  // Restores the default signals, so a DLCI that connects while the port is closed sends no status
  // message for it. The opener's watermarks are dropped below, after which received data is freed
  // instead of queued.
  p->rtc = p->dv = p->ic = 0;
  p->fc = 1;
  queue_cmd(OP_CLOSE, *p);
  p->rx_wm = p->tx_wm = nullptr;
}

// A command is queued for a real change alone; repeating the current value sends nothing to the
// peer. The field is stored first because queue_cmd copies the whole signal set.
void set_v24(logical_port *p, uint8_t *field, uint8_t value) {
  if (*field == value) return;
  *field = value;
  queue_cmd(OP_V24, *p);
}

// Each signal has room for one watcher, so a new one replaces the old. Unwatching, or watching
// with a null param, clears it, and call_cb then does nothing.
void set_cb(cb_arg *cb, sio_ioctl_param *param, bool watch) {
  if (watch && param) *cb = {param->cb_arg.fn, param->cb_arg.user};
  else *cb = {};
}

void ds_mux_logical_drv_sio_ioctl(sio_stream_id, sio_port_id port, sio_ioctl_cmd cmd, sio_ioctl_param *param) {
  if (!ds_mux_is_powered()) return;
  vekt_mutex_guard lock(ds_mux_crit());
  logical_port *p = port_of_id(port);
  if (p == nullptr) return;
  switch (cmd) {
  case SIO_CTL_CARRIER_ON: set_v24(p, &p->dv, 1); break;
  case SIO_CTL_CARRIER_OFF: set_v24(p, &p->dv, 0); break;
  case SIO_CTL_RING_ON: set_v24(p, &p->ic, 1); break;
  case SIO_CTL_RING_OFF: set_v24(p, &p->ic, 0); break;
  // The stored bit is the inverse of the request: receive flow on is fc 0, and receive flow off is
  // fc 1.
  case SIO_CTL_RX_FLOW_ON: set_v24(p, &p->fc, 0); break;
  case SIO_CTL_RX_FLOW_OFF: set_v24(p, &p->fc, 1); break;
  case SIO_CTL_DSR_ON: set_v24(p, &p->rtc, 1); break;
  case SIO_CTL_DSR_OFF: set_v24(p, &p->rtc, 0); break;
  // The three reads return the peer's signals, not the ones set by the cases above. DTR is read
  // from the peer's rtc bit, carrier from dv and ring from ic.
  case SIO_CTL_READ_CARRIER:
    if (param && param->state) *param->state = p->dv_seen;
    break;
  case SIO_CTL_READ_RING:
    if (param && param->state) *param->state = p->ic_seen;
    break;
  case SIO_CTL_READ_DTR:
    if (param && param->state) *param->state = p->rtc_seen;
    break;
  // Replaces both queues and leaves the status alone. A null transmit queue is stored as given,
  // and later transmits on the port are then refused.
  case SIO_CTL_SET_MODE:
    if (param && param->open) {
      p->rx_wm = param->open->rx_queue;
      p->tx_wm = param->open->tx_queue;
    }
    break;
  case SIO_CTL_WATCH_DTR_ARG: set_cb(&p->dtr_cb, param, true); break;
  case SIO_CTL_UNWATCH_DTR_ARG: set_cb(&p->dtr_cb, param, false); break;
  case SIO_CTL_WATCH_CARRIER_ARG: set_cb(&p->cd_cb, param, true); break;
  case SIO_CTL_UNWATCH_CARRIER_ARG: set_cb(&p->cd_cb, param, false); break;
  case SIO_CTL_WATCH_RING_ARG: set_cb(&p->ri_cb, param, true); break;
  case SIO_CTL_UNWATCH_RING_ARG: set_cb(&p->ri_cb, param, false); break;
  default: break;
  }
}

void ds_mux_logical_drv_sio_transmit(sio_stream_id, sio_port_id port, dsm_item_type *chain) {
  if (!ds_mux_is_powered()) {
    dsm_free_packet(&chain, kFile, __LINE__);
    return;
  }
  vekt_mutex_guard lock(ds_mux_crit());
  logical_port *p = port_of_id(port);
  const uint32_t len = dsm_length_packet(chain);
  // Conditions under which the chain may be handed on. If one fails, ownership stays here and the
  // chain is freed at the end; once handed on, it is consumed whatever the result, so freeing it
  // again would be a double free.
  bool may = p && p->status == PORT_OPEN && p->tx_wm && chain && len != 0;
  if (may && ds_mux_io_transmit_data(p->dlci, p->fc, p->rtc, p->dv, chain) == 0) return;
  // The chain may already have been freed at this point, so the message uses its pointer value and
  // the length measured earlier, without reading the items.
  F3_MSG_3(F3_SSID_DFLT, F3_LVL_ERROR, " ds_mux_logical_drv_sio_transmit couldn't transmit index %d  tx ptr %x  len  %d",
           port - DS_MUX_SIO_PORT_1, reinterpret_cast<uintptr_t>(chain), len);
  if (!may) dsm_free_packet(&chain, kFile, __LINE__);  // else the transmit path freed it
}

void ds_mux_logical_drv_sio_flush(sio_stream_id, sio_port_id port, sio_done_cb) { (void)port_of_id(port); }

const sio_port_driver_fns kDriver = {
    .open = ds_mux_logical_drv_sio_open,
    .close = ds_mux_logical_drv_sio_close,
    .ioctl = ds_mux_logical_drv_sio_ioctl,
    .transmit = ds_mux_logical_drv_sio_transmit,
    .flush_tx = ds_mux_logical_drv_sio_flush,
    .disable_device = nullptr,
    .control_open = ds_mux_logical_drv_sio_open,
    .control_close = ds_mux_logical_drv_sio_close,
    .control_ioctl = ds_mux_logical_drv_sio_ioctl,
    .control_transmit = ds_mux_logical_drv_sio_transmit,
};

void ds_mux_logical_rdm_assign_port_cb(int32_t status, rdm_service_id, rdm_device_id device);

// inst is the index into ports that was given when the timer was created, not a DLCI number:
// instance 0 serves DLCI 1. The outcome of the repeated request arrives in
// ds_mux_logical_rdm_assign_port_cb.
void ds_mux_logical_rdm_oprt_timer_cb(uint32_t inst) {
  vekt_mutex_guard lock(ds_mux_crit());
  logical_port &p = ports[inst];
  uint32_t r = rdm_assign_port_flagged(static_cast<rdm_service_id>(p.rdm_service),
                                       static_cast<rdm_device_id>(p.rdm_device), ds_mux_logical_rdm_assign_port_cb);
  F3_MSG_2(F3_SSID_DFLT, F3_LVL_MED, "ds_mux_logical_rdm_oprt_timer_cb instance %d result %d", inst, r);
}

void ds_mux_logical_rdm_assign_port_cb(int32_t status, rdm_service_id, rdm_device_id device) {
  vekt_mutex_guard lock(ds_mux_crit());
  if (device < RDM_MUX_DEV_1 || device > RDM_MUX_DEV_3) return;
  logical_port &p = ports[device - RDM_MUX_DEV_1];
  // A busy answer leaves the port in PORT_RDM_BUSY and asks again after 100 ms. After ten retries,
  // about a second of waiting, the next busy answer falls through and counts as a failure.
  if (status == RDM_BUSY_S && p.rdm_retries < kRdmRetries) {
    ++p.rdm_retries;
    ds_mux_timer_start(p.rdm_timer, kRdmRetryMs);
    return;
  }
  // The status is changed only if the port is still waiting for RDM. A port opened in the meantime
  // keeps PORT_OPEN, whatever the answer says.
  if (p.status == PORT_RDM_BUSY) p.status = status == RDM_DONE_S ? PORT_ASSIGNED : PORT_FREE;
  ds_mux_timer_delete(&p.rdm_timer);
  p.rdm_retries = 0;
}

// The layer's own octet in front of each piece: layers 2 and 4 have one.
uint32_t layer_extra(const ds_mux_dlci_conn *c) { return (c->cl == DS_MUX_CL_2 || c->cl == DS_MUX_CL_4) ? 1 : 0; }

// Frames go out at once while the DLCI may send and nothing older waits;
// otherwise they wait in the port's transmit watermark, in order.
void send_or_queue(ds_mux_dlci_conn *c, dsm_watermark_type *tx, dsm_item_type *frame) {
  // The empty-queue test keeps the order: once one frame has been queued, a later one must not
  // overtake it, even if the DLCI may send again. A nonzero result from ds_mux_phys_transmit
  // leaves the frame with the caller, so it can still be queued below.
  if (ds_mux_is_flow_enabled(c->dlci) && (tx == nullptr || dsm_is_wm_empty(tx)) && ds_mux_phys_transmit(frame) == 0)
    return;
  if (tx) dsm_enqueue(tx, &frame, kFile, __LINE__);
  else dsm_free_packet(&frame, kFile, __LINE__);
}

// Cuts a chain into frames of at most N1 information bytes, each led by its
// layer's octet, and hands each to `out`; the chain is consumed either way.
template <typename Out>
int frame_pieces(ds_mux_dlci_conn *c, uint8_t fc, uint8_t rtc, uint8_t dv, dsm_item_type *chain, Out out) {
  const uint8_t type = ds_mux_util_data_frame_type(c->frame_type);
  // The layer's octet counts towards N1. With N1 31 and layer 2, a piece holds 30 bytes, so 100
  // bytes become pieces of 30, 30, 30 and 10, framed with lengths 31, 31, 31 and 11. The caller
  // must make sure that N1 exceeds the octet, or the piece size would be zero or wrap around.
  const uint32_t piece_max = c->n1 - layer_extra(c);
  bool first = true;
  while (chain != nullptr) {
    dsm_item_type *rest = nullptr;
    uint32_t left = dsm_length_packet(chain);
    if (left > piece_max) {
      dsm_split_packet(&chain, &rest, static_cast<uint16_t>(piece_max), &dsm_dup_item_pool, kFile, __LINE__);
      // No remainder after a split that needed one means the split failed. The data is dropped,
      // but frames already handed to out are not taken back.
      if (rest == nullptr) {
        dsm_free_packet(&chain, kFile, __LINE__);
        return 1;
      }
    }
    if (c->cl == DS_MUX_CL_2) {
      // Bit 0 is always set, then fc is bit 1, rtc bit 2 and dv bit 7, the positions
      // ds_mux_logical_process_v24_signal reads. With fc 0, rtc 1 and dv 1 the octet is 0x8D.
      uint8_t v24 = static_cast<uint8_t>(0x01 | fc << 1 | rtc << 2 | 0x08 | dv << 7);
      dsm_pushdown_packed(&chain, &v24, 1, &dsm_small_item_pool, kFile, __LINE__);
    } else if (c->cl == DS_MUX_CL_4) {
      // Bit 6 marks a message's first piece and bit 7 its last. A message in one piece gets 0xC1;
      // one in three pieces gets 0x41, 0x01 and 0x81.
      uint8_t head = rest ? (first ? 0x41 : 0x01) : (first ? 0xC1 : 0x81);
      dsm_pushdown_packed(&chain, &head, 1, &dsm_small_item_pool, kFile, __LINE__);
    }
    first = false;
    ds_mux_frame_hdr hdr;
    ds_mux_util_fill_data_frame_hdr(&hdr, c->dlci, type);
    // The length is taken after the layer's octet has been put in front, so the header counts that
    // octet too.
    hdr.length = static_cast<uint16_t>(dsm_length_packet(chain));
    if (ds_mux_util_encode_frame(&chain, &hdr) != 0) {
      dsm_free_packet(&chain, kFile, __LINE__);
      dsm_free_packet(&rest, kFile, __LINE__);
      return 1;
    }
    out(chain);
    chain = rest;
  }
  return 0;
}

// Free room at the end of a chain's last item, when that item's data is its
// own to write.
uint32_t tail_room(dsm_item_type *chain) {
  if (chain == nullptr) return 0;
  while (chain->next) chain = chain->next;
  // An item that is shared or duplicated gives no room, since writing into it could change data
  // another holder still uses.
  if (chain->references != 1 || chain->dup != nullptr || chain->pool == nullptr || chain->pool->item_size == 0)
    return 0;
  return chain->size > chain->used ? static_cast<uint32_t>(chain->size - chain->used) : 0;
}

// Adds data to what waits for the transmit signal. Short data (a character
// echoed) is copied into the room the last item has, so a burst of them
// holds a few items of the pool, not one each.
void gather(ds_mux_dlci_conn *c, dsm_item_type *chain, uint32_t len) {
  uint8_t buf[DSM_SMALL_ITEM_SIZ];
  // With 20 bytes free in the last item, 5 bytes are copied in, while 25 bytes are appended as
  // their own items. The first data after a run finds nothing gathered, so the room is 0 and the
  // chain is appended.
  if (len <= sizeof buf && len <= tail_room(c->tx_gather)) {
    uint16_t n = static_cast<uint16_t>(dsm_packet_to_buf(&chain, buf, len));
    dsm_pushdown_tail(&c->tx_gather, buf, n, &dsm_small_item_pool, kFile, __LINE__);
    return;
  }
  dsm_append(&c->tx_gather, &chain, kFile, __LINE__);
}

int transmit_pieces(ds_mux_dlci_conn *c, uint8_t fc, uint8_t rtc, uint8_t dv, dsm_item_type *chain) {
  const uint32_t total = dsm_length_packet(chain);
  // Guards the piece size in frame_pieces: with layer 2, an N1 of 1 would leave no room for data,
  // and an N1 of 0 would wrap to a huge value.
  if (c->n1 <= layer_extra(c) || c->n1 > DS_MUX_MAX_FRAME_LEN) {
    dsm_free_packet(&chain, kFile, __LINE__);
    return 1;
  }
  // Layer 3 has no octet to mark pieces, so a message must fit one frame. With N1 31, a message of
  // 32 bytes is refused instead of being cut.
  if (c->cl == DS_MUX_CL_3 && total > c->n1) {
    F3_MSG_2(F3_SSID_DFLT, F3_LVL_ERROR,
             "ds_mux_io_transmit_cl_three_data(): packet length is exceeding, pkt len %d frame size %d ", total, c->n1);
    dsm_free_packet(&chain, kFile, __LINE__);
    return 1;
  }
  const uint8_t sig = ds_mux_get_sig_by_id(c->dlci);
  // Layers 1 and 2 carry a byte stream: what comes before the transmit
  // signal runs is framed together, up to N1 a frame.
  if (c->cl == DS_MUX_CL_1 || c->cl == DS_MUX_CL_2) {
    // Success here means the data was accepted, not sent: it stays on the connection until the
    // transmit signal is handled. The signals of the latest call replace earlier ones and apply to
    // all bytes gathered by then.
    gather(c, chain, total);
    c->gather_fc = fc;
    c->gather_rtc = rtc;
    c->gather_dv = dv;
    ds_mux_set_sig(sig);
    return 0;
  }
  // Layers 3 and 4 keep each message's own frames.
  dsm_watermark_type *tx = ds_mux_logical_get_tx_wmk(c->dlci);
  int r = frame_pieces(c, fc, rtc, dv, chain, [&](dsm_item_type *frame) {
    if (tx) dsm_enqueue(tx, &frame, kFile, __LINE__);
    else dsm_free_packet(&frame, kFile, __LINE__);
  });
  ds_mux_set_sig(sig);
  return r;
}

}  // namespace

// Consumes the chain on success and on failure. ds_mux_logical_drv_sio_transmit already holds the
// critical section when it calls this, so the mutex must allow the same thread to lock it again.
int ds_mux_io_transmit_data(uint8_t dlci, uint8_t fc, uint8_t rtc, uint8_t dv, dsm_item_type *chain) {
  vekt_mutex_guard lock(ds_mux_crit());
  ds_mux_dlci_conn *c = ds_mux_get_dlci_conn_ptr(dlci);
  if (c == nullptr || c->state != DS_MUX_DLCI_CONNECTED) {
    F3_MSG(F3_SSID_DFLT, F3_LVL_ERROR, "ds_mux_io_transmit_data(): Unable to transmit the packet");
    dsm_free_packet(&chain, kFile, __LINE__);
    return 1;
  }
  return transmit_pieces(c, fc, rtc, dv, chain);
}

// A DLCI's transmit signal: its queued frames go out in order while it may
// send, then the data gathered since the last run, framed together.
int ds_mux_logical_tx_sig_hdlr(uint8_t sig, void *) {
  // Signals are numbered upwards from DLCI 1's, so signal 6 is DLCI 1 and signal 8 is DLCI 3.
  uint8_t dlci = static_cast<uint8_t>(sig - DS_MUX_SIG_DLCI1_TX + 1);
  vekt_mutex_guard lock(ds_mux_crit());
  dsm_watermark_type *tx = ds_mux_logical_get_tx_wmk(dlci);
  // Permission to send is checked before each dequeue, so when flow stops midway the remaining
  // frames stay queued in order.
  while (tx && ds_mux_is_flow_enabled(dlci)) {
    dsm_item_type *frame = dsm_dequeue(tx, kFile, __LINE__);
    if (frame == nullptr) break;
    if (ds_mux_phys_transmit(frame) != 0) dsm_free_packet(&frame, kFile, __LINE__);
  }
  ds_mux_dlci_conn *c = ds_mux_get_dlci_conn_ptr(dlci);
  if (c == nullptr || c->tx_gather == nullptr) return 1;
  dsm_item_type *data = c->tx_gather;
  // frame_pieces consumes the chain even when it fails, so the connection must let go of it first
  // or it would keep a pointer to freed items.
  c->tx_gather = nullptr;
  // Runs after the queue has been drained, so older frames go first. If flow is off, the gathered
  // data is still framed, and send_or_queue puts the frames in the watermark.
  if (frame_pieces(c, c->gather_fc, c->gather_rtc, c->gather_dv, data,
                   [&](dsm_item_type *frame) { send_or_queue(c, tx, frame); }) != 0)
    F3_MSG(F3_SSID_DFLT, F3_LVL_ERROR, "ds_mux_io_transmit_data(): Unable to transmit the packet");
  return 1;
}

void ds_mux_logical_init_records() {
  if (records_made) return;
  records_made = true;
  for (uint8_t i = 0; i < kPortCount; ++i) {
    ports[i] = {};
    ports[i].rdm_device = static_cast<uint16_t>(RDM_MUX_DEV_1 + i);
    ports[i].rdm_service = RDM_DATA_SRVC;
    // Marks the port as not registered; opening it is refused until ds_mux_ext_sio_init gives it a
    // DLCI.
    ports[i].dlci = 255;
  }
}

extern "C" uint32_t ds_mux_ext_sio_init(sio_register_fn register_fn) {
  F3_MSG(F3_SSID_DFLT, F3_LVL_MED, "ds_mux_ext_sio_init(): ");
  if (register_fn == nullptr) {
    F3_MSG(F3_SSID_DFLT, F3_LVL_ERROR, "ds_mux_logicali_driver_init: NULL register driver call back ");
    return 0;
  }
  records_made = false;  // SIO registers the ports once a boot
  ds_mux_logical_init_records();
  for (uint8_t i = 0; i < kPortCount; ++i) {
    sio_device_registration reg{};
    reg.port_id = DS_MUX_SIO_PORT_1 + i;
    reg.driver_available = 1;
    reg.driver_list = &kDriver;
    if (register_fn(&reg) == 0) {
      F3_MSG_1(F3_SSID_DFLT, F3_LVL_ERROR, " Error in registering the device:%d", i);
      continue;
    }
    // Setting the DLCI makes the port usable, so it happens after SIO has accepted the
    // registration. A refused port keeps 255 and the loop goes on with the others.
    ports[i].dlci = static_cast<uint8_t>(i + 1);
    ports[i].port_id = static_cast<uint16_t>(DS_MUX_SIO_PORT_1 + i);
    char name[RDM_DEVICE_NAME_MAX + 1];
    snprintf(name, sizeof name, "RDM_MUX_DEV_%d", i);
    rdm_device_info info{ports[i].rdm_device, name, 1, ports[i].port_id};
    rdm_set_device_info(&info);
  }
  return 1;
}

void ds_mux_logical_rdm_assign_ports() {
  for (uint8_t i = 0; i < kPortCount; ++i) {
    logical_port &p = ports[i];
    // Ports already assigned or open are skipped, so calling this again retries the ones that
    // failed before.
    if (p.status == PORT_OPEN || p.status == PORT_ASSIGNED) continue;
    p.rdm_retries = 0;
    ds_mux_timer_create(&p.rdm_timer, i, ds_mux_logical_rdm_oprt_timer_cb);
    rdm_set_service_compat(RDM_DATA_SRVC, static_cast<rdm_device_id>(p.rdm_device));
    // The timer and the busy status must be in place before the request: the callback may start
    // the timer, and it records a result only for a port in PORT_RDM_BUSY.
    p.status = PORT_RDM_BUSY;
    uint32_t r = rdm_assign_port_flagged(RDM_DATA_SRVC, static_cast<rdm_device_id>(p.rdm_device),
                                         ds_mux_logical_rdm_assign_port_cb);
    if (r == 0) {
      p.status = PORT_FREE;
      ds_mux_timer_delete(&p.rdm_timer);
    }
    F3_MSG_3(F3_SSID_DFLT, F3_LVL_MED, "rdm_assign_port result %d timer handle %d inst %d", r,
             reinterpret_cast<uintptr_t>(p.rdm_timer), i);
  }
}

dsm_watermark_type *ds_mux_logical_get_rx_wmk(uint8_t dlci) {
  logical_port *p = port_of_dlci(dlci);
  return p ? p->rx_wm : nullptr;
}

// Unlike ds_mux_logical_get_rx_wmk, this also requires the port to be open, matching the test
// ds_mux_logical_input_rx_data makes before it queues data.
uint32_t ds_mux_logical_rx_limit(uint8_t dlci) {
  logical_port *p = port_of_dlci(dlci);
  return p && p->status == PORT_OPEN && p->rx_wm ? p->rx_wm->limit : 0;
}

dsm_watermark_type *ds_mux_logical_get_tx_wmk(uint8_t dlci) {
  logical_port *p = port_of_dlci(dlci);
  return p ? p->tx_wm : nullptr;
}

// Null means either that the DLCI has no receive queue or that the queue is empty. A returned item
// belongs to the caller.
extern "C" dsm_item_type *ds_mux_logical_dequeue_rx(uint8_t dlci) {
  dsm_watermark_type *rx;
  {
    vekt_mutex_guard lock(ds_mux_crit());
    rx = ds_mux_logical_get_rx_wmk(dlci);
  }
  return rx ? dsm_dequeue(rx, kFile, __LINE__) : nullptr;
}

// Takes ownership of the chain in both cases: it is queued for an open port and freed otherwise.
void ds_mux_logical_input_rx_data(uint8_t dlci, dsm_item_type *chain) {
  logical_port *p = port_of_dlci(dlci);
  if (p == nullptr || p->status != PORT_OPEN || p->rx_wm == nullptr) {
    F3_MSG_2(F3_SSID_DFLT, F3_LVL_ERROR, "ds_mux_logical_input_rx_data input failed index %d item_ptr %x", dlci,
             reinterpret_cast<uintptr_t>(chain));
    dsm_free_packet(&chain, kFile, __LINE__);
    return;
  }
  dsm_enqueue(p->rx_wm, &chain, kFile, __LINE__);
}

// An octet with bit 0 clear is ignored. Starting from all signals at 0, an octet of 0x8D gives fc
// 0, rtc 1, ic 0 and dv 1, so the DTR and carrier callbacks are queued and the ring callback is
// not.
void ds_mux_logical_process_v24_signal(uint8_t dlci, uint8_t v24) {
  logical_port *p = port_of_dlci(dlci);
  if (p == nullptr || (v24 & 0x01u) == 0) return;
  uint8_t fc = (v24 >> 1) & 1u, rtc = (v24 >> 2) & 1u, ic = (v24 >> 6) & 1u, dv = (v24 >> 7) & 1u;
  if (rtc != p->rtc_seen) call_cb(p->dtr_cb);
  if (dv != p->dv_seen) call_cb(p->cd_cb);
  if (ic != p->ic_seen) call_cb(p->ri_cb);
  if (fc != p->fc_seen) {
    if (fc) ds_mux_disable_flow_mask(dlci, DS_MUX_FLOW_MSC_FC);
    else ds_mux_enable_flow_mask(dlci, DS_MUX_FLOW_MSC_FC);
  }
  if (rtc != p->rtc_seen || dv != p->dv_seen || ic != p->ic_seen || fc != p->fc_seen)
    F3_MSG_3(F3_SSID_DFLT, F3_LVL_MED, " ds_mux_logical_process_v24_signal changed dlci Id %d cd %d rtc %d", dlci, dv,
             rtc);
  // Stored after all comparisons, which need the old values. The queued callbacks run outside the
  // critical section, so one that then reads a signal through the ioctl gets the new level.
  p->rtc_seen = rtc;
  p->dv_seen = dv;
  p->ic_seen = ic;
  p->fc_seen = fc;
}

void ds_mux_logical_notify_conneted_dlci(uint8_t dlci) {
  logical_port *p = port_of_dlci(dlci);
  if (p == nullptr) return;
  // The handler is installed before the signal is enabled, so the signal cannot be delivered
  // without it.
  ds_mux_set_sig_handler(ds_mux_get_sig_by_id(dlci), ds_mux_logical_tx_sig_hdlr, nullptr);
  ds_mux_enable_sig(ds_mux_get_sig_by_id(dlci));
  // With fc 1 and the rest 0 there is nothing to tell the peer. Anything the opener set before the
  // DLCI connected differs from this and is sent now.
  if (p->fc && !p->rtc && !p->dv && !p->ic) return;
  ds_mux_prepare_and_send_msc_message(dlci, p->fc, p->rtc, p->dv, p->ic, 1);
}

void ds_mux_logical_notify_disconneted_dlci(uint8_t dlci) {
  logical_port *p = port_of_dlci(dlci);
  if (p == nullptr) return;
  // Losing the connection counts as each signal dropping to 0, so callbacks are queued for those
  // that were on. Clearing the seen values then lets the next connection report its signals as
  // changes.
  if (p->rtc_seen) call_cb(p->dtr_cb);
  if (p->dv_seen) call_cb(p->cd_cb);
  if (p->ic_seen) call_cb(p->ri_cb);
  p->rtc_seen = p->dv_seen = p->ic_seen = p->fc_seen = 0;
  // Frames made for the old connection must not go out on the next one. The receive queue is left
  // alone, so the opener can still read what has arrived.
  if (p->tx_wm) dsm_empty_queue(p->tx_wm, kFile, __LINE__);
}

void ds_muxi_cmd_hdlr(int8_t id, uint32_t user) {
  auto *c = reinterpret_cast<cmd_payload *>(user);
  if (c == nullptr) {
    F3_MSG_2(F3_SSID_DFLT, F3_LVL_ERROR, "ds_muxi_cmd_hdlr(): Invalid arg, cmd %d user data 0x%p", id, user);
    return;
  }
  switch (c->op) {
  // An open sends nothing to the peer by itself; signals follow when the opener changes one or
  // when the DLCI connects.
  case OP_OPEN: F3_MSG_1(F3_SSID_DFLT, F3_LVL_MED, "ds_muxi_cmd_hdlr(): open of DLCI %d", c->dlci); break;
  // Sends the closed state as fixed values, the same ones ds_mux_logical_drv_sio_close stored in
  // the port.
  case OP_CLOSE: ds_mux_prepare_and_send_msc_message(c->dlci, 1, 0, 0, 0, 0); break;
  case OP_V24: ds_mux_prepare_and_send_msc_message(c->dlci, c->fc, c->rtc, c->dv, c->ic, 1); break;
  default: break;
  }
  // Reached for every operation, unknown ones included, as this handler owns the payload that
  // queue_cmd allocated.
  sys_free(c);
}
