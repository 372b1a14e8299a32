// The ACM and OBEX serial adaptation: SIO streams of the modem ports over
// the ACM functions and of the serial ports (diagnostics, the KELP trace)
// over the OBEX functions, with held transmit data while the host does not
// read. The data engine both kinds share is hsu_al_ser_base.cpp, the line
// commands hsu_al_ser_ioctl.cpp; the ACM and OBEX halves here add their
// lines, class requests and the escape sequence.
#include "hsu_al_ser_acm.h"

#include <string.h>

#include "err.h"
#include "hsu_al_dsm_utils.h"
#include "hsu_al_ser_port.h"
#include "hsu_conf_sel.h"
#include "hsu_os_bus.h"

namespace hsu_al_ser_acm {

using namespace hsu_al_ser_base;

constexpr int kBusModeTableFull = -1000;

// ---- escape sequence -----------------------------------------------------------

void esc_seq_timer_expired(uint32_t arg);

void esc_seq_init(instance *in) {
  esc_seq &e = in->esc;
  e.count = 0;
  e.broken = 1;
  e.cb = nullptr;
  e.running = false;
  if (!e.timer)
    e.timer = hsu_timer_init((uint8_t)(kEscTimerId + in->slot), HSU_TIMER_F_GIANT, esc_seq_timer_expired, in->slot);
}

void esc_seq_start(instance *in) {
  esc_seq_init(in);
  in->esc.running = true;
  if (in->esc.timer) hsu_timer_set(&in->esc.timer, kEscGuardMs, HSU_TIMER_UNIT_MS);
}

void esc_seq_stop(instance *in) {
  if (in->esc.timer) hsu_timer_cancel(&in->esc.timer);
  in->esc.running = false;
}

void esc_seq_rx_data(instance *in, const uint8_t *data, uint32_t size) {
  esc_seq &e = in->esc;
  if (!e.running) return;
  if (e.timer) hsu_timer_cancel(&e.timer);
  if (!e.broken) {
    bool plus = e.count + size <= 3;
    for (uint32_t i = 0; plus && i < size; i++) plus = data[i] == '+';
    if (plus) {
      e.count = (uint8_t)(e.count + size);
    } else {
      e.broken = 1;
      e.count = 0;
    }
  }
  if (e.timer) hsu_timer_set(&e.timer, kEscGuardMs, HSU_TIMER_UNIT_MS);
}

void esc_seq_timer_expired(uint32_t arg) {
  instance *in = &g_inst[arg];
  esc_seq &e = in->esc;
  if (!e.running) return;
  if (e.broken) {
    // The line has now been silent for the guard time.
    e.broken = 0;
    e.count = 0;
    return;
  }
  if (e.count == 3 && e.cb) e.cb();
  e.broken = 1;
  e.count = 0;
  if (e.running && e.timer) hsu_timer_set(&e.timer, kEscGuardMs, HSU_TIMER_UNIT_MS);
}

void al_ser_acm_rx_hook(instance *in, const uint8_t *data, uint32_t size) {
  if (in->mode == SIO_MODE_RAW) esc_seq_rx_data(in, data, size);
}

// ---- serial state --------------------------------------------------------------

void al_ser_acm_notify_serial_state_if_enabled(instance *in) {
  if (!in->enabled || !in->ctx) return;
  if (in->serial_in_flight) {
    SER_LOG("%s, in_prog, bitmap 0x%08X", (unsigned)in->serial_state);
    return;
  }
  const uint16_t s = in->serial_state;
  in->serial_acked = 0;
  const int rc = acm_notify_serial_state(in->ctx, s);
  if (rc == 0) {
    in->serial_in_flight = true;
    in->serial_sent = s;
  } else if (rc != HSU_CORE_ESUSPENDED) {
    SER_LOG("%s, serial_state_failed, rc %d", (unsigned)rc);
  }
}

void al_ser_acm_update_serial_state_param(instance *in, uint16_t mask, bool set) {
  const uint16_t s = set ? (uint16_t)(in->serial_state | mask) : (uint16_t)(in->serial_state & ~mask);
  if (s == in->serial_state) return;
  in->serial_state = s;
  SER_LOG("%s, serial_state_bitmap 0x%08X", (unsigned)s);
  al_ser_acm_notify_serial_state_if_enabled(in);
}

void al_ser_acm_notify_serial_state_cb(cdc_iostatus_t status, cdc_appctx_t a) {
  instance *in = of(a);
  in->serial_in_flight = false;
  if (status == CDC_TRANSFER_CANCELLED) {
    in->serial_sent = in->serial_acked = 0;
    return;
  }
  in->serial_acked = in->serial_sent;
  if (in->serial_state != in->serial_acked && in->enabled) {
    SER_LOG("%s, update_latest_pending_state");
    al_ser_acm_notify_serial_state_if_enabled(in);
  }
}

// DTR rising and resume: a state the host has not acknowledged goes again.
void resend_serial_state(instance *in) {
  if (in->serial_state && in->serial_state != in->serial_acked) al_ser_acm_notify_serial_state_if_enabled(in);
}

int al_ser_acm_set_control_line_state_cb(uint16_t v, cdc_appctx_t a) {
  instance *in = of(a);
  const bool dtr_changed = ((in->line_state ^ v) & 1u) != 0;
  in->line_state = v;
  if (v & 1u) resend_serial_state(in);
  if (dtr_changed && in->dtr_cb) in->dtr_cb();
  return 0;
}

}  // namespace hsu_al_ser_acm

namespace {

using namespace hsu_al_ser_base;
using namespace hsu_al_ser_acm;

// ---- function callbacks ----------------------------------------------------------

int enabled(cdc_appctx_t a) {
  instance *in = of(a);
  in->enabled = true;
  in->bus_active = 1;
  start_read(in);
  kick(in);
  if (is_modem(in)) resend_serial_state(in);
  return 0;
}

int disabled(cdc_appctx_t a) {
  instance *in = of(a);
  in->enabled = false;
  in->reading = false;
  in->serial_in_flight = false;
  recover_flight(in);
  // A host that let the function go reads as DTR low.
  if (is_modem(in)) al_ser_acm_set_control_line_state_cb(0, in);
  if (in->tx_timer && in->tx_armed && !in->flush_running) {
    hsu_timer_cancel(&in->tx_timer);
    in->tx_armed = false;
  }
  flush_check(in);
  return 0;
}
int uninit(cdc_appctx_t a) {
  instance *in = of(a);
  disabled(a);
  drop_held(in);
  free_all(in->flight);
  if (in->flush_running) flush_done_now(in);
  if (in->tx_timer) hsu_timer_cancel(&in->tx_timer);
  if (in->rx_timer) hsu_timer_cancel(&in->rx_timer);
  in->tx_armed = in->rx_armed = false;
  in->ctx = nullptr;
  return 0;
}
// The modem port's bus: active from the function's enable, then as the bus
// layer tells.
void al_ser_acm_bus_mode_cb(uint32_t mode, void *arg) {
  instance *in = static_cast<instance *>(arg);
  if (mode == HSU_BUS_MODE_SUSPENDED)
    in->bus_active = 0;
  else if (mode == HSU_BUS_MODE_RESUME_COMPLETED || mode == HSU_BUS_MODE_RESUMED)
    in->bus_active = 1;
}

int acm_uninit(cdc_appctx_t a) {
  hsu_bus_mode_unregister(0, al_ser_acm_bus_mode_cb, a);
  of(a)->bus_active = 0;
  return uninit(a);
}

int resumed(cdc_appctx_t a) {
  instance *in = of(a);
  if (in->enabled && in->stream != kClosed && !in->reading && !in->in_only && !in->closing) {
    SER_LOG("%s, hsu_al_ser_base_i_resumed, queuing_rx_buffer");
    start_read(in);
  }
  kick(in);
  if (is_modem(in)) resend_serial_state(in);
  return 0;
}
int encap_command(void *, uint32_t, cdc_appctx_t) { return HSU_CORE_ENOTSUP; }

int set_line_coding(const acm_line_coding *c, cdc_appctx_t a) {
  of(a)->coding = *c;
  return 0;
}
int get_line_coding(uint8_t *reply, cdc_appctx_t a) {
  memcpy(reply, &of(a)->coding, 7);
  return 0;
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
  instance *in = of(a);
  hsu_al_obex_bam_port_enabled(&in->bam, 1);
  if (in->bam.mode) {
    in->enabled = true;
    if (!hsu_al_obex_enable_bam(&in->bam)) ERR_FATAL(in->slot, 0, 0);
  } else {
    enabled(a);
  }
  set_vdtr(in, 1);
  return 0;
}
int obex_disabled(cdc_appctx_t a) {
  instance *in = of(a);
  hsu_al_obex_bam_port_enabled(&in->bam, 0);
  if (in->bam.mode) {
    hsu_al_obex_bam_unconfigured(&in->bam);
    in->enabled = false;
    set_vdtr(in, 0);
    return 0;
  }
  disabled(a);
  // Nothing is kept for a host that comes back: what was waiting is dropped.
  drop_held(in);
  flush_check(in);
  set_vdtr(in, 0);
  return 0;
}
}  // namespace

// The OBEX half's bus-mode callback, registered for the KELP trace port:
// a suspend leaves its trace writes for lost (the host comes back to a new
// stream of trace), so they are aborted rather than held over the suspend.
namespace hsu_al_ser_obex {

using namespace hsu_al_ser_base;

void hsu_al_ser_obex_suspend_resume_mode_changed_cb(uint32_t mode, void *arg) {
  instance *in = static_cast<instance *>(arg);
  if (mode == HSU_BUS_MODE_SUSPENDED && in && in->bam.mode) {
    hsu_al_obex_bam_stopped(&in->bam);
    return;
  }
  if (mode != HSU_BUS_MODE_SUSPENDED || !in || !in->ctx || !in->enabled || !in->in_flight) return;
  SER_LOG("%s, kelp_nonbam_mode_abort_write");
  in->abort_write_issued = true;
  cdc_abort_write(in->ctx);
  in->abort_write_issued = false;
  in->stats.dropped += (uint32_t)in->flight.size();
  free_all(in->flight);
  in->in_flight = 0;
  hsu_al_ser_base::flush_check(in);
}

}  // namespace hsu_al_ser_obex

namespace {

int obex_uninit(cdc_appctx_t a) {
  instance *in = of(a);
  if (in->in_only) hsu_bus_mode_unregister(0, hsu_al_ser_obex::hsu_al_ser_obex_suspend_resume_mode_changed_cb, in);
  // The function goes with its pipes: a stack started again makes them anew.
  if (in->bam.conn.consumer_pipe || in->bam.conn.producer_pipe) hsu_al_bam_pipe_disable_and_deinit(&in->bam.conn);
  const uint8_t bam_mode = in->bam.mode;
  in->bam = hsu_al_obex_bam{};
  in->bam.mode = bam_mode;
  uninit(a);
  set_vdtr(in, 0);
  // An open stream keeps its port: its close must still find it, and the
  // function that comes back for the port serves it again.
  if (in->stream == kClosed) in->port = 0;
  return 0;
}
// A BAM-mode port's data never waits on the CPU: a resume has nothing to
// restart there.
int obex_resumed(cdc_appctx_t a) { return of(a)->bam.mode ? 0 : resumed(a); }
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

// ---- ioctl ----------------------------------------------------------------------

// ---- SIO entries --------------------------------------------------------------

int32_t base_open(instance *in, sio_open_type *open) {
  if (!in->ctx) return HSU_AL_SER_BAD_PORT;
  // Whatever an earlier stream left is not this stream's.
  drop_held(in);
  free_all(in->held);
  in->stream = open->stream_id;
  in->stream_gen++;
  in->rx_queued = 0;
  in->mode = open->stream_mode;
  in->rx_func = open->rx_func_ptr;
  in->rx_queue = open->rx_func_ptr ? nullptr : open->rx_queue;
  in->tx_queue = open->tx_queue;
  in->tx_flow = open->tx_flow;
  in->rx_flow = open->rx_flow;
  in->dun_cnt = 0;
  in->closing = false;
  in->stats = hsu_al_ser_stats{};
  if (in->mode != SIO_MODE_ALT_POOL && !in->flow_ref && g_pool == &dsm_large_item_pool) {
    hsu_al_dsm_utils_flow_register(g_pool);
    in->flow_ref = true;
  }
  if (!in->rx_timer)
    in->rx_timer = hsu_timer_init((uint8_t)(kRxTimerId + in->slot), HSU_TIMER_F_GIANT, rx_timer, in->slot);
  start_read(in);
  return HSU_AL_SER_OPENED;
}

int32_t al_ser_acm_open(instance *in, sio_open_type *open) {
  const int32_t rc = base_open(in, open);
  if (rc != HSU_AL_SER_OPENED) return rc;
  if (in->mode == SIO_MODE_RAW) esc_seq_start(in);
  return rc;
}

// BAM mode (open_param's third word, KELP's trace port its one user): the
// data does not pass the CPU, so the stream's queues and callbacks are not
// the port's.
int32_t al_ser_obex_open(instance *in, sio_open_type *open) {
  in->bam.mode = (uint8_t)hsu_al_obex_bam_selected(open);
  if (!in->bam.mode) return base_open(in, open);
  sio_open_type bare = *open;
  bare.rx_func_ptr = nullptr;
  bare.rx_queue = nullptr;
  bare.tx_queue = nullptr;
  const int32_t rc = base_open(in, &bare);
  if (rc != HSU_AL_SER_OPENED) return rc;
  in->bam.ctx = in->ctx;
  if (in->enabled && !hsu_al_obex_enable_bam(&in->bam)) ERR_FATAL(in->slot, 0, 0);
  return rc;
}

int32_t ser_open(sio_open_type *open) {
  hsu_giant_guard hold;
  for (uint32_t i = 0; i < HSU_AL_SER_ACM_INSTANCES; i++) {
    if (kPorts[i] != open->port_id) continue;
    instance *in = &g_inst[i];
    if (!in->ctx || in->stream != kClosed || in->closing) {
      SER_LOG("%s, acm_slot_empty");
      return HSU_AL_SER_NO_SLOT;
    }
    const int32_t rc = al_ser_acm_open(in, open);
    if (rc != HSU_AL_SER_OPENED) SER_LOG("%s, VCX_open_fail");
    return rc;
  }
  instance *in = by_port(open->port_id);
  if (!in || !in->ctx) {
    SER_LOG("%s, port_id_not_present_in_comp, port_id %u", (unsigned)open->port_id);
    return HSU_AL_SER_BAD_PORT;
  }
  if (in->stream != kClosed || in->closing) return HSU_AL_SER_BAD_PORT;
  return al_ser_obex_open(in, open);
}

void base_transmit(instance *in, dsm_item_type *chain) {
  if (in->tx_queue) {
    dsm_enqueue(in->tx_queue, &chain, __FILE_NAME__, __LINE__);
    // A chain past the watermark's limit was dropped there (counted by it).
    if (chain) dsm_free_packet(&chain, __FILE_NAME__, __LINE__);
  } else {
    in->held.push_back(chain);
  }
  kick(in);
}

// No host on the line: an OBEX port whose function the host has not
// enabled, or a modem port with DTR low, drops what is written rather than
// holding the pool's items for a host that may never come.
void al_ser_acm_transmit(instance *in, dsm_item_type *chain) {
  if (!(in->line_state & 1u)) {
    SER_LOG("%s, hsu_drop_dun_packet, stream_id %u", (unsigned)in->stream);
    in->stats.dropped++;
    dsm_free_packet(&chain, __FILE_NAME__, __LINE__);
    return;
  }
  base_transmit(in, chain);
}

void al_ser_obex_transmit(instance *in, dsm_item_type *chain) {
  if (in->bam.mode) {
    dsm_free_packet(&chain, __FILE_NAME__, __LINE__);  // the BAM carries this port's data
    return;
  }
  if (!in->enabled) {
    SER_LOG("%s, hsu_drop_dun_packet, stream_id %u", (unsigned)in->stream);
    in->stats.dropped++;
    dsm_free_packet(&chain, __FILE_NAME__, __LINE__);
    return;
  }
  base_transmit(in, chain);
}

void ser_transmit(sio_stream_id, sio_port_id port, dsm_item_type *chain) {
  hsu_giant_guard hold;
  instance *in = by_port(port);
  if (!in || !in->ctx || in->stream == kClosed || in->closing) {
    dsm_free_packet(&chain, __FILE_NAME__, __LINE__);
    return;
  }
  if (in->obex)
    al_ser_obex_transmit(in, chain);
  else
    al_ser_acm_transmit(in, chain);
}

void al_ser_acm_close(instance *in, void (*done)(void)) {
  esc_seq_stop(in);
  hsu_al_ser_base::close(in, true, done);
}

void al_ser_obex_close(instance *in, void (*done)(void)) {
  hsu_al_ser_base::close(in, true, done);
  in->dtr_cb = nullptr;
}

void ser_close_done(sio_stream_id, sio_port_id port, void (*done)(void)) {
  instance *in = nullptr;
  {
    hsu_giant_guard hold;
    in = by_port(port);
    if (in && in->stream != kClosed && !in->closing) {
      if (in->obex) {
        al_ser_obex_close(in, done);
      } else {
        in->dtr_cb = nullptr;
        al_ser_acm_close(in, done);
      }
      return;
    }
  }
  if (done) done();
}

void ser_close(sio_stream_id stream, sio_port_id port) { ser_close_done(stream, port, nullptr); }

void hsu_al_ser_acm_flush_tx(instance *in, sio_done_cb done) {
  if (!in->ctx) {
    if (done) done();
    return;
  }
  hsu_al_ser_base::flush(in, done);
}

void ser_flush_tx(sio_stream_id, sio_port_id port, sio_done_cb done) {
  {
    hsu_giant_guard hold;
    instance *in = by_port(port);
    if (in && in->ctx && in->stream != kClosed) {
      hsu_al_ser_acm_flush_tx(in, done);
      return;
    }
  }
  if (done) done();
}

const hsu_al_ser_functions kFunctions = {ser_open, ser_transmit, ser_close, nullptr, ser_close_done};
const hsu_al_ser_line_functions kLines = {hsu_al_ser_lines::ser_ioctl, ser_flush_tx};
hsu_al_ser_functions g_functions;

}  // namespace

extern "C" {

int al_ser_acm_init(cdc_ctx_t *ctx, cdc_callbacks_t *cbs, cdc_init_info_t *info, cdc_appctx_t *app_ctx,
                    uint8_t n) {
  if (!ctx || !cbs || !info || !app_ctx) return HSU_CORE_EINVAL;
  if (n >= HSU_AL_SER_ACM_INSTANCES) return HSU_CORE_EINVAL;
  instance *in = &g_inst[n];
  in->slot = n;
  in->port = kPorts[n];
  if (!in->tx_timer) in->tx_timer = hsu_timer_init((uint8_t)(kTxTimerId + n), HSU_TIMER_F_GIANT, tx_timer, n);
  if (!in->tx_timer) return HSU_CORE_ENOMEM;
  // One registration a function, however often the slot is initialised.
  hsu_bus_mode_unregister(0, al_ser_acm_bus_mode_cb, in);
  if (hsu_bus_mode_register(0, al_ser_acm_bus_mode_cb, in) != 1) {
    ERR_FATAL(n, 0, 0);
    return kBusModeTableFull;
  }
  in->ctx = ctx;
  *app_ctx = in;
  cbs->enabled_h = enabled;
  cbs->disabled_h = disabled;
  cbs->uninit_h = acm_uninit;
  cbs->resumed_h = resumed;
  cbs->encap_command_h = encap_command;
  cbs->read_multi_complete_h = read_done;
  cbs->write_multi_complete_h = write_done;
  cbs->set_line_coding_h = set_line_coding;
  cbs->get_line_coding_h = get_line_coding;
  cbs->set_control_line_state_h = al_ser_acm_set_control_line_state_cb;
  cbs->serial_state_comp_h = al_ser_acm_notify_serial_state_cb;
  // Single vendor-class interface without functional descriptors; the
  // requests carry their own buffers (copied into the stack's DMA memory).
  info->flags = CDC_INIT_SINGLE_INTERFACE | CDC_INIT_VENDOR_SPECIFIC_CLASS | CDC_INIT_NO_CLASS_DESC;
  info->zlp_terminator = 1;
  // The second modem function's subclass tells the host's driver which
  // of the two it is.
  info->vendor_subclass = n == 1 ? 0xFE : 0xFF;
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
  in->slot = slot;
  if (!in->tx_timer)
    in->tx_timer = hsu_timer_init((uint8_t)(kTxTimerId + slot), HSU_TIMER_F_GIANT, tx_timer, slot);
  if (!in->tx_timer) return HSU_CORE_ENOMEM;
  // The slot now serves another port: a stream left open on the old one
  // ends here (its close completes at once).
  if (in->stream != kClosed && in->port != port) hsu_al_ser_base::close(in, true, nullptr);
  in->ctx = ctx;
  in->bam.ctx = ctx;
  in->port = port;
  in->obex = true;
  in->in_only = type == kTraceType;
  if (in->in_only &&
      hsu_bus_mode_register(0, hsu_al_ser_obex::hsu_al_ser_obex_suspend_resume_mode_changed_cb, in) != 1)
    ERR_FATAL(slot, 0, 0);
  *app_ctx = in;
  cbs->enabled_h = obex_enabled;
  cbs->disabled_h = obex_disabled;
  cbs->uninit_h = obex_uninit;
  cbs->resumed_h = obex_resumed;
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
  hsu_al_dsm_utils_resume_hook_set(hsu_al_ser_base::pool_resume);
  rx_forwarders_start();
  hsu_al_ser_line_functions_set(&kLines);
  hsu_al_ser_functions_set(&g_functions);
}

void hsu_al_ser_acm_stop(void) {
  rx_forwarders_stop();
  hsu_al_ser_functions_set(nullptr);
  hsu_al_ser_line_functions_set(nullptr);
  cdc_acm_set_app_init(nullptr);
  cdc_obex_set_app_init(nullptr);
  hsu_al_dsm_utils_resume_hook_set(nullptr);
  for (instance &in : g_inst) {
    drop_held(&in);
    free_all(in.flight);
    if (in.flow_ref) hsu_al_dsm_utils_flow_unregister(g_pool);
    in.flow_ref = false;
    in.waiting_pool = false;
    in.in_flight = 0;
    // The timers go with the OS layer's reset at the next boot.
    for (hsu_timer_handle_type *t : {&in.tx_timer, &in.rx_timer, &in.esc.timer}) {
      if (*t) hsu_timer_cancel(t);
      *t = 0;
    }
    in.tx_armed = in.rx_armed = false;
    in.esc.running = false;
    in.stream = kClosed;
    in.closing = false;
    in.rx_func = nullptr;
    in.rx_queue = nullptr;
    in.tx_queue = nullptr;
    in.dtr_cb = nullptr;
    in.close_done = nullptr;
    // Nobody is left waiting for a flush that will not end.
    if (in.flush_running) flush_done_now(&in);
    in.line_state = in.serial_state = in.serial_sent = in.serial_acked = 0;
    in.vdtr = 0;
    // The port's BAM mode and the connection the BAM layer knew went with
    // the stack: the next start opens the port and registers it anew.
    in.bam = hsu_al_obex_bam{};
  }
}

uint8_t hsu_al_ser_acm_bus_active(sio_port_id port) {
  hsu_giant_guard hold;
  instance *in = by_port(port);
  return in && !in->obex ? in->bus_active : 0;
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
  const uint16_t mask = HSU_AL_SER_ACM_DCD | HSU_AL_SER_ACM_DSR | HSU_AL_SER_ACM_RI;
  al_ser_acm_update_serial_state_param(in, (uint16_t)(in->serial_state & mask & ~bits), false);
  al_ser_acm_update_serial_state_param(in, (uint16_t)(bits & mask), true);
  return 0;
}

uint32_t hsu_al_ser_acm_held(sio_port_id port) {
  hsu_giant_guard hold;
  instance *in = by_port(port);
  return in ? held_packets(in) : 0;
}

uint32_t hsu_al_ser_acm_in_flight(sio_port_id port) {
  hsu_giant_guard hold;
  instance *in = by_port(port);
  return in ? in->in_flight : 0;
}

int hsu_al_ser_acm_get_stats(sio_port_id port, hsu_al_ser_stats *out) {
  hsu_giant_guard hold;
  instance *in = by_port(port);
  if (!in || !out) return -1;
  *out = in->stats;
  return 0;
}

}  // extern "C"
