// The ACM and OBEX serial adaptation: SIO streams of the modem ports over
// the ACM functions and of the serial ports (diagnostics, the KELP trace)
// over the OBEX functions, with held transmit data while the host does not
// read.
#include "hsu_al_ser_acm.h"

#include <string.h>

#include <deque>

#include "dsm_packet.h"
#include "dsm_queue.h"
#include "hsu_al_ser.h"
#include "hsu_conf_sel.h"
#include "hsu_log.h"
#include "hsu_os.h"

namespace {

#define SER_LOG(...) HSU_ULOG_FN(HSU_LOG_DBG_E, __VA_ARGS__)

constexpr sio_port_id kPorts[HSU_AL_SER_ACM_INSTANCES] = {0x0201, 0x021B};
constexpr uint16_t kClosed = 0xFFFF;
constexpr uint32_t kTxTimerMs = 20;
constexpr uint8_t kTxTimerId = 0x30;  // the USB timer ids of the two modem ports, then the OBEX ports'
constexpr uint32_t kInstances = HSU_AL_SER_ACM_INSTANCES + HSU_AL_SER_OBEX_INSTANCES;
constexpr uint8_t kTraceType = 9;  // the KELP trace function: IN only

struct instance {
  cdc_ctx_t *ctx = nullptr;
  sio_port_id port = 0;  // an OBEX port's comes with its function
  bool obex = false, in_only = false;
  uint8_t vdtr = 0;  // OBEX: 1 while the function is enabled
  uint16_t stream = kClosed;
  sio_rx_func_ptr rx_func = nullptr;
  dsm_watermark_type *rx_queue = nullptr;
  bool enabled = false, reading = false;
  uint16_t line_state = 0;
  void (*dtr_cb)(void) = nullptr;
  acm_line_coding coding{0, 0, 0, 5};
  uint16_t serial_state = 0, serial_sent = 0;
  bool serial_in_flight = false;
  uint8_t rx[HSU_AL_SER_ACM_BUFFER];
  std::deque<dsm_item_type *> held;
  uint32_t in_flight = 0;
  hsu_timer_handle_type tx_timer = 0;
  bool tx_armed = false, reaping = false;
  bool rx_flow_off = false;
  sio_done_cb flush_done = nullptr;
};

instance g_inst[kInstances];
dsm_pool_id g_pool;

instance *by_port(sio_port_id port) {
  for (uint32_t i = 0; i < HSU_AL_SER_ACM_INSTANCES; i++)
    if (kPorts[i] == port) return &g_inst[i];
  for (uint32_t i = HSU_AL_SER_ACM_INSTANCES; i < kInstances; i++)
    if (g_inst[i].port == port && g_inst[i].ctx) return &g_inst[i];
  return nullptr;
}
instance *of(cdc_appctx_t a) { return static_cast<instance *>(a); }

void start_read(instance *in) {
  // Flow off: the host's data wait in its own buffers (the endpoint NAKs).
  if (in->reading || !in->enabled || in->in_only || in->stream == kClosed || in->rx_flow_off) return;
  void *b = in->rx;
  const uint32_t n = sizeof in->rx;
  if (cdc_read_multiple(in->ctx, &b, &n, 1, 0) == 0) in->reading = true;
}

void tx_timer(uint32_t arg);

// The controller reports finished bulk IN writes only when asked: while
// writes are in flight, the transmit timer asks every 20 ms.
void arm_tx_timer(instance *in) {
  if (in->in_flight && in->tx_timer && !in->tx_armed) {
    in->tx_armed = true;
    hsu_timer_set(&in->tx_timer, kTxTimerMs, HSU_TIMER_UNIT_MS);
  }
}

// Writes the held chains while fewer than five writes are in flight. Each
// write is one chain, up to the buffer's size; a longer chain goes in parts.
void kick(instance *in) {
  // Writes the host has taken since are reported first, so that their
  // slots are free for the held chains.
  if (in->in_flight && !in->reaping) {
    in->reaping = true;
    cdc_handle_tx_completion(in->ctx);
    in->reaping = false;
  }
  while (in->enabled && !in->held.empty() && in->in_flight < HSU_AL_SER_ACM_WRITES_IN_FLIGHT) {
    dsm_item_type *&head = in->held.front();
    uint8_t buf[HSU_AL_SER_ACM_BUFFER];
    const uint16_t n = dsm_pullup(&head, buf, sizeof buf, __FILE_NAME__, __LINE__);
    if (!head) in->held.pop_front();
    if (!n) continue;
    void *b = buf;
    const uint32_t size = n;
    if (cdc_write_multiple(in->ctx, &b, &size, 1, 0) != 0) {
      SER_LOG("%s, write_failed, size %u", (unsigned)n);
      continue;
    }
    in->in_flight++;
  }
  arm_tx_timer(in);
}

void tx_timer(uint32_t arg) {
  instance *in = &g_inst[arg];
  in->tx_armed = false;
  if (!in->ctx || !in->enabled || !in->in_flight) return;
  cdc_handle_tx_completion(in->ctx);
  arm_tx_timer(in);
}

// A flush ends once nothing is held or in flight.
void flush_check(instance *in) {
  if (!in->flush_done || in->in_flight || !in->held.empty()) return;
  sio_done_cb done = in->flush_done;
  in->flush_done = nullptr;
  done();
}

void drop_held(instance *in) {
  for (dsm_item_type *c : in->held) dsm_free_packet(&c, __FILE_NAME__, __LINE__);
  in->held.clear();
}

int enabled(cdc_appctx_t a) {
  instance *in = of(a);
  in->enabled = true;
  start_read(in);
  kick(in);
  return 0;
}
int disabled(cdc_appctx_t a) {
  instance *in = of(a);
  in->enabled = false;
  in->reading = false;
  in->in_flight = 0;
  in->serial_in_flight = false;
  // Writes the controller dropped with the configuration; what is held
  // goes out once the host configures the function again.
  flush_check(in);
  return 0;
}
int uninit(cdc_appctx_t a) {
  instance *in = of(a);
  disabled(a);
  drop_held(in);
  if (in->tx_timer) hsu_timer_cancel(&in->tx_timer);
  in->tx_armed = false;
  in->ctx = nullptr;
  return 0;
}
int resumed(cdc_appctx_t a) {
  kick(of(a));
  return 0;
}
int encap_command(void *, uint32_t, cdc_appctx_t) { return HSU_CORE_ENOTSUP; }

void read_done(cdc_iostatus_t *st, void **bufs, uint32_t *sizes, uint32_t count, cdc_appctx_t a) {
  instance *in = of(a);
  in->reading = false;
  for (uint32_t i = 0; i < count; i++) {
    if (st[i] != CDC_TRANSFER_OK || !sizes[i] || in->stream == kClosed) continue;
    dsm_item_type *chain = nullptr;
    const uint16_t put = dsm_pushdown_tail(&chain, bufs[i], (uint16_t)sizes[i], g_pool, __FILE_NAME__, __LINE__);
    if (put != sizes[i]) {
      // The pool ran dry: what fitted is not handed on half, it is dropped
      // whole and counted in the log.
      SER_LOG("%s, rx_pool_empty, dropped %u", sizes[i]);
      dsm_free_packet(&chain, __FILE_NAME__, __LINE__);
      continue;
    }
    if (in->rx_func)
      in->rx_func(&chain);
    else if (in->rx_queue)
      dsm_enqueue(in->rx_queue, &chain, __FILE_NAME__, __LINE__);
    if (chain) dsm_free_packet(&chain, __FILE_NAME__, __LINE__);
  }
  if (count && st[0] == CDC_TRANSFER_OK) start_read(in);
}

void write_done(cdc_iostatus_t *, void **, uint32_t *, uint32_t, cdc_appctx_t a) {
  instance *in = of(a);
  if (in->in_flight) in->in_flight--;
  kick(in);
  flush_check(in);
}

int set_line_coding(const acm_line_coding *c, cdc_appctx_t a) {
  of(a)->coding = *c;
  return 0;
}
int get_line_coding(uint8_t *reply, cdc_appctx_t a) {
  memcpy(reply, &of(a)->coding, 7);
  return 0;
}
int set_control_line_state(uint16_t v, cdc_appctx_t a) {
  instance *in = of(a);
  const bool dtr_changed = ((in->line_state ^ v) & 1u) != 0;
  in->line_state = v;
  if (dtr_changed && in->dtr_cb) in->dtr_cb();
  return 0;
}

void send_serial_state(instance *in) {
  if (in->serial_in_flight || !in->enabled || in->serial_state == in->serial_sent) return;
  const uint16_t s = in->serial_state;
  if (acm_notify_serial_state(in->ctx, s) == 0) {
    in->serial_in_flight = true;
    in->serial_sent = s;
  }
}
void serial_state_done(cdc_iostatus_t, cdc_appctx_t a) {
  instance *in = of(a);
  in->serial_in_flight = false;
  send_serial_state(in);
}

// ---- OBEX ---------------------------------------------------------------------

// The OBEX port's DTR is virtual: up while the host has the function
// enabled, and each change is told to the stream's DTR watch.
void set_vdtr(instance *in, uint8_t v) {
  if (in->vdtr == v) return;
  in->vdtr = v;
  if (in->dtr_cb) in->dtr_cb();
}
int obex_enabled(cdc_appctx_t a) {
  enabled(a);
  set_vdtr(of(a), 1);
  return 0;
}
int obex_disabled(cdc_appctx_t a) {
  instance *in = of(a);
  disabled(a);
  // Nothing is kept for a host that comes back: what was waiting is dropped.
  drop_held(in);
  flush_check(in);
  set_vdtr(in, 0);
  return 0;
}
int obex_uninit(cdc_appctx_t a) {
  instance *in = of(a);
  uninit(a);
  set_vdtr(in, 0);
  in->port = 0;
  return 0;
}
int obex_class_request(uint8_t, uint16_t, uint16_t, uint16_t, cdc_appctx_t) { return HSU_CORE_ENOTSUP; }

// The port of the composition's instance-th OBEX function: the serial
// function type the selector numbered so.
sio_port_id obex_port(uint8_t instance_no, uint8_t *type) {
  for (uint8_t t = 2; t <= kTraceType; t++) {
    if (hsu_conf_sel_function_index(t) != instance_no) continue;
    *type = t;
    return (sio_port_id)hsu_conf_sel_function_to_port(t);
  }
  return 0;
}

// The OBEX ports' line commands: DTR is the virtual one; flow and rate
// settings are the base layer's; the modem lines do not exist.
bool obex_ioctl(instance *in, sio_ioctl_cmd cmd, sio_ioctl_param *p) {
  switch (cmd) {
  case SIO_CTL_WATCH_DTR:
    // Called at once, so that the caller learns the current state.
    in->dtr_cb = p ? p->callback : nullptr;
    if (in->dtr_cb) in->dtr_cb();
    return true;
  case SIO_CTL_READ_DTR:
    if (p && p->state) *p->state = in->vdtr;
    return true;
  case SIO_CTL_CARRIER_ON:
  case SIO_CTL_CARRIER_OFF:
  case SIO_CTL_DSR_ON:
  case SIO_CTL_DSR_OFF:
  case SIO_CTL_RING_ON:
  case SIO_CTL_RING_OFF:
  case SIO_CTL_READ_RTS:
  case SIO_CTL_READ_CARRIER:
  case SIO_CTL_READ_RING:
    SER_LOG("%s, obex_ioctl_not_supported, cmd 0x%x", (unsigned)cmd);
    if (p && p->state) *p->state = 0;
    return true;
  default: return false;
  }
}

// ---- SIO entries --------------------------------------------------------------

int32_t ser_open(sio_open_type *open) {
  hsu_giant_guard hold;
  instance *in = by_port(open->port_id);
  if (!in || !in->ctx) return -1;
  if (in->stream != kClosed) return -1;
  in->stream = open->stream_id;
  in->rx_func = open->rx_func_ptr;
  in->rx_queue = open->rx_func_ptr ? nullptr : open->rx_queue;
  start_read(in);
  return 0;
}

void ser_transmit(sio_stream_id, sio_port_id port, dsm_item_type *chain) {
  hsu_giant_guard hold;
  instance *in = by_port(port);
  if (!in || !in->ctx || in->stream == kClosed) {
    dsm_free_packet(&chain, __FILE_NAME__, __LINE__);
    return;
  }
  // No host on the line: an OBEX port whose function the host has not
  // enabled, or a modem port with DTR low, drops what is written rather
  // than holding the pool's items for a host that may never come.
  if ((in->obex && !in->enabled) || (!in->obex && !(in->line_state & 1u))) {
    SER_LOG("%s, hsu_drop_dun_packet, stream_id %u", (unsigned)in->stream);
    dsm_free_packet(&chain, __FILE_NAME__, __LINE__);
    return;
  }
  in->held.push_back(chain);
  kick(in);
}

void ser_close(sio_stream_id, sio_port_id port) {
  hsu_giant_guard hold;
  instance *in = by_port(port);
  if (!in) return;
  in->stream = kClosed;
  in->rx_func = nullptr;
  in->rx_queue = nullptr;
  in->dtr_cb = nullptr;
  in->rx_flow_off = false;
  drop_held(in);
  // A flush waiting for the host ends with the stream.
  if (sio_done_cb done = in->flush_done) {
    in->flush_done = nullptr;
    done();
  }
  if (in->ctx && in->reading) cdc_abort_read(in->ctx);
}

void set_bit(instance *in, uint16_t bit, bool on) {
  const uint16_t s = on ? (uint16_t)(in->serial_state | bit) : (uint16_t)(in->serial_state & ~bit);
  if (s == in->serial_state) return;
  in->serial_state = s;
  send_serial_state(in);
}

// The line commands of the SIO streams: DTR and RTS are the host's
// (SET_CONTROL_LINE_STATE), DCD, DSR and RI ours (SERIAL_STATE); bit rates
// and flow settings mean nothing on USB and are taken as they come.
void ser_ioctl(sio_stream_id, sio_port_id port, sio_ioctl_cmd cmd, sio_ioctl_param *p) {
  hsu_giant_guard hold;
  instance *in = by_port(port);
  if (!in) return;
  if (in->obex && obex_ioctl(in, cmd, p)) return;
  auto put = [p](bool v) {
    if (p && p->state) *p->state = v ? 1 : 0;
  };
  switch (cmd) {
  case SIO_CTL_WATCH_DTR: in->dtr_cb = p ? p->callback : nullptr; break;
  case SIO_CTL_UNWATCH_DTR: in->dtr_cb = nullptr; break;
  case SIO_CTL_READ_DTR: put(in->line_state & 1u); break;
  case SIO_CTL_READ_RTS: put(in->line_state & 2u); break;
  case SIO_CTL_CARRIER_ON: set_bit(in, HSU_AL_SER_ACM_DCD, true); break;
  case SIO_CTL_CARRIER_OFF: set_bit(in, HSU_AL_SER_ACM_DCD, false); break;
  case SIO_CTL_READ_CARRIER: put(in->serial_state & HSU_AL_SER_ACM_DCD); break;
  case SIO_CTL_DSR_ON: set_bit(in, HSU_AL_SER_ACM_DSR, true); break;
  case SIO_CTL_DSR_OFF: set_bit(in, HSU_AL_SER_ACM_DSR, false); break;
  case SIO_CTL_RING_ON: set_bit(in, HSU_AL_SER_ACM_RI, true); break;
  case SIO_CTL_RING_OFF: set_bit(in, HSU_AL_SER_ACM_RI, false); break;
  case SIO_CTL_READ_RING: put(in->serial_state & HSU_AL_SER_ACM_RI); break;
  case SIO_CTL_RX_FLOW_OFF: in->rx_flow_off = true; break;
  case SIO_CTL_RX_FLOW_ON:
    in->rx_flow_off = false;
    start_read(in);
    break;
  case SIO_CTL_SET_BITRATE:
  case SIO_CTL_SET_BITRATE_NOW:
  case SIO_CTL_SET_FLOW:
  case SIO_CTL_SET_MODE:
  case SIO_CTL_AUTODETECT_ON: break;
  case SIO_CTL_GET_BITRATE:
    if (p && p->bitrate_out) *p->bitrate_out = 0;
    break;
  default: SER_LOG("%s, ioctl_not_supported, cmd 0x%x", (unsigned)cmd); break;
  }
}

void ser_flush_tx(sio_stream_id, sio_port_id port, sio_done_cb done) {
  hsu_giant_guard hold;
  instance *in = by_port(port);
  if (!in || !in->ctx || in->stream == kClosed || (in->held.empty() && !in->in_flight)) {
    if (done) done();
    return;
  }
  // One flush at a time: an earlier one ends with this one.
  if (sio_done_cb before = in->flush_done) before();
  in->flush_done = done;
  kick(in);
}

const hsu_al_ser_functions kFunctions = {ser_open, ser_transmit, ser_close, nullptr};
const hsu_al_ser_line_functions kLines = {ser_ioctl, ser_flush_tx};
hsu_al_ser_functions g_functions;

}  // namespace

extern "C" {

int al_ser_acm_init(cdc_ctx_t *ctx, cdc_callbacks_t *cbs, cdc_init_info_t *info, cdc_appctx_t *app_ctx,
                    uint8_t n) {
  if (!ctx || !cbs || !info || !app_ctx) return HSU_CORE_EINVAL;
  if (n >= HSU_AL_SER_ACM_INSTANCES) return HSU_CORE_EINVAL;
  instance *in = &g_inst[n];
  if (!in->tx_timer) in->tx_timer = hsu_timer_init((uint8_t)(kTxTimerId + n), HSU_TIMER_F_GIANT, tx_timer, n);
  if (!in->tx_timer) return HSU_CORE_ENOMEM;
  in->ctx = ctx;
  *app_ctx = in;
  cbs->enabled_h = enabled;
  cbs->disabled_h = disabled;
  cbs->uninit_h = uninit;
  cbs->resumed_h = resumed;
  cbs->encap_command_h = encap_command;
  cbs->read_multi_complete_h = read_done;
  cbs->write_multi_complete_h = write_done;
  cbs->set_line_coding_h = set_line_coding;
  cbs->get_line_coding_h = get_line_coding;
  cbs->set_control_line_state_h = set_control_line_state;
  cbs->serial_state_comp_h = serial_state_done;
  // Single vendor-class interface without functional descriptors; the
  // requests carry their own buffers (copied into the stack's DMA memory).
  info->flags = CDC_INIT_SINGLE_INTERFACE | CDC_INIT_VENDOR_SPECIFIC_CLASS | CDC_INIT_NO_CLASS_DESC;
  info->zlp_terminator = 1;
  info->vendor_subclass = 0xFF;
  info->vendor_protocol = 0xFF;
  info->capabilities = 0x32;
  return 0;
}

int al_ser_obex_init(cdc_ctx_t *ctx, cdc_callbacks_t *cbs, obex_class_request_fn *class_request,
                     cdc_init_info_t *info, cdc_appctx_t *app_ctx, uint8_t n) {
  if (!ctx || !cbs || !class_request || !info || !app_ctx) return HSU_CORE_EINVAL;
  if (n >= HSU_AL_SER_OBEX_INSTANCES) return HSU_CORE_EINVAL;
  uint8_t type = 0;
  const sio_port_id port = obex_port(n, &type);
  if (!port) return HSU_CORE_EINVAL;
  const uint32_t slot = HSU_AL_SER_ACM_INSTANCES + n;
  instance *in = &g_inst[slot];
  if (!in->tx_timer)
    in->tx_timer = hsu_timer_init((uint8_t)(kTxTimerId + slot), HSU_TIMER_F_GIANT, tx_timer, slot);
  if (!in->tx_timer) return HSU_CORE_ENOMEM;
  in->ctx = ctx;
  in->port = port;
  in->obex = true;
  in->in_only = type == kTraceType;
  *app_ctx = in;
  cbs->enabled_h = obex_enabled;
  cbs->disabled_h = obex_disabled;
  cbs->uninit_h = obex_uninit;
  cbs->resumed_h = resumed;
  cbs->read_multi_complete_h = read_done;
  cbs->write_multi_complete_h = write_done;
  *class_request = obex_class_request;
  // One vendor-class interface, no class descriptors, no alternate
  // setting; the trace function has no OUT pipe. The port's buffers are
  // not the stack's DMA memory, so the requests are copied as the ACM's.
  info->flags = CDC_INIT_SINGLE_INTERFACE | CDC_INIT_VENDOR_SPECIFIC_CLASS |
                CDC_INIT_NO_CLASS_DESC | CDC_INIT_NO_ALT_SETTINGS | (in->in_only ? CDC_INIT_NO_BULK_OUT : 0);
  info->zlp_terminator = 1;
  info->vendor_subclass = 0xFF;
  info->vendor_protocol = 0xFF;
  return 0;
}

void hsu_al_ser_acm_start(dsm_pool_id pool) {
  g_pool = pool;
  g_functions = kFunctions;
  g_functions.pool = pool;
  cdc_acm_set_app_init(al_ser_acm_init);
  cdc_obex_set_app_init(al_ser_obex_init);
  hsu_al_ser_line_functions_set(&kLines);
  hsu_al_ser_functions_set(&g_functions);
}

void hsu_al_ser_acm_stop(void) {
  hsu_al_ser_functions_set(nullptr);
  hsu_al_ser_line_functions_set(nullptr);
  cdc_acm_set_app_init(nullptr);
  cdc_obex_set_app_init(nullptr);
  for (instance &in : g_inst) {
    drop_held(&in);
    // The timers go with the OS layer's reset at the next boot.
    if (in.tx_timer) hsu_timer_cancel(&in.tx_timer);
    in.tx_timer = 0;
    in.tx_armed = false;
    in.stream = kClosed;
    in.rx_func = nullptr;
    in.dtr_cb = nullptr;
    in.line_state = in.serial_state = in.serial_sent = 0;
    in.vdtr = 0;
  }
}

uint16_t hsu_al_ser_acm_control_line_state(sio_port_id port) {
  hsu_giant_guard hold;
  instance *in = by_port(port);
  return in ? in->line_state : 0;
}

void hsu_al_ser_acm_set_dtr_cb(sio_port_id port, void (*cb)(void)) {
  hsu_giant_guard hold;
  if (instance *in = by_port(port)) in->dtr_cb = cb;
}

int hsu_al_ser_acm_set_serial_state(sio_port_id port, uint16_t bits) {
  hsu_giant_guard hold;
  instance *in = by_port(port);
  if (!in || !in->ctx || !in->enabled) return -6;
  in->serial_state = bits & (HSU_AL_SER_ACM_DCD | HSU_AL_SER_ACM_DSR | HSU_AL_SER_ACM_RI);
  send_serial_state(in);
  return 0;
}

uint32_t hsu_al_ser_acm_held(sio_port_id port) {
  hsu_giant_guard hold;
  instance *in = by_port(port);
  return in ? (uint32_t)in->held.size() : 0;
}

uint32_t hsu_al_ser_acm_in_flight(sio_port_id port) {
  hsu_giant_guard hold;
  instance *in = by_port(port);
  return in ? in->in_flight : 0;
}

}  // extern "C"
