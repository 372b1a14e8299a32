// The ACM and OBEX ports' line commands: the base ones both kinds take, the
// modem lines of the ACM ports, the virtual DTR of the OBEX ports, and the
// mode change that waits for the old mode's data to leave.
#include "err.h"
#include "hsu_al_ser_port.h"
#include "hsu_al_task.h"

namespace {

using namespace hsu_al_ser_base;
using namespace hsu_al_ser_acm;

void put_state(sio_ioctl_param *p, bool v) {
  if (p && p->state) *p->state = v ? 1 : 0;
}

// What both kinds take: flow bytes and bit rates (which mean nothing on USB).
bool base_ioctl(instance *in, sio_ioctl_cmd cmd, sio_ioctl_param *p) {
  switch (cmd) {
  case SIO_CTL_SET_FLOW:
    if (p) in->tx_flow = p->flow.tx_flow, in->rx_flow = p->flow.rx_flow;
    return true;
  case SIO_CTL_GET_FLOW:
    if (p) p->flow.tx_flow = in->tx_flow, p->flow.rx_flow = in->rx_flow;
    return true;
  case SIO_CTL_SET_BITRATE:
  case SIO_CTL_SET_BITRATE_NOW: return true;
  case SIO_CTL_GET_BITRATE:
    if (p && p->bitrate_out) *p->bitrate_out = 0;
    return true;
  case SIO_CTL_RX_FLOW_OFF: in->rx_flow_off = true; return true;
  case SIO_CTL_RX_FLOW_ON:
    if (in->rx_flow_off) {
      in->rx_flow_off = false;
      // What arrived while the flow was off waits on the task's queue.
      hsu_al_task_put_serial_rx_flow(nullptr);
    }
    start_read(in);
    return true;
  default: return false;
  }
}

// The OBEX ports' line commands: DTR is the virtual one; the modem lines
// do not exist.
bool al_ser_obex_ioctl(instance *in, sio_ioctl_cmd cmd, sio_ioctl_param *p) {
  switch (cmd) {
  case SIO_CTL_WATCH_DTR:
    // Called at once, so that the caller learns the current state.
    in->dtr_cb = p ? p->callback : nullptr;
    if (in->dtr_cb) in->dtr_cb();
    return true;
  case SIO_CTL_UNWATCH_DTR: in->dtr_cb = nullptr; return true;
  case SIO_CTL_READ_DTR: put_state(p, in->vdtr); return true;
  case SIO_CTL_CARRIER_ON:
  case SIO_CTL_CARRIER_OFF:
  case SIO_CTL_DSR_ON:
  case SIO_CTL_DSR_OFF:
  case SIO_CTL_RING_ON:
  case SIO_CTL_RING_OFF: return true;
  case SIO_CTL_READ_RTS:
  case SIO_CTL_READ_CARRIER:
  case SIO_CTL_READ_RING: put_state(p, false); return true;
  default: return false;
  }
}

// The modem ports' line commands: DTR and RTS are the host's
// (SET_CONTROL_LINE_STATE), DCD, DSR and RI ours (SERIAL_STATE).
bool al_ser_acm_ioctl(instance *in, sio_ioctl_cmd cmd, sio_ioctl_param *p) {
  switch (cmd) {
  case SIO_CTL_WATCH_DTR: in->dtr_cb = p ? p->callback : nullptr; return true;
  case SIO_CTL_UNWATCH_DTR: in->dtr_cb = nullptr; return true;
  case SIO_CTL_READ_DTR: put_state(p, in->line_state & 1u); return true;
  case SIO_CTL_READ_RTS: put_state(p, in->line_state & 2u); return true;
  case SIO_CTL_CARRIER_ON: al_ser_acm_update_serial_state_param(in, HSU_AL_SER_ACM_DCD, true); return true;
  case SIO_CTL_CARRIER_OFF: al_ser_acm_update_serial_state_param(in, HSU_AL_SER_ACM_DCD, false); return true;
  case SIO_CTL_READ_CARRIER: put_state(p, in->serial_state & HSU_AL_SER_ACM_DCD); return true;
  case SIO_CTL_DSR_ON: al_ser_acm_update_serial_state_param(in, HSU_AL_SER_ACM_DSR, true); return true;
  case SIO_CTL_DSR_OFF: al_ser_acm_update_serial_state_param(in, HSU_AL_SER_ACM_DSR, false); return true;
  case SIO_CTL_RING_ON: al_ser_acm_update_serial_state_param(in, HSU_AL_SER_ACM_RI, true); return true;
  case SIO_CTL_RING_OFF: al_ser_acm_update_serial_state_param(in, HSU_AL_SER_ACM_RI, false); return true;
  case SIO_CTL_READ_RING: put_state(p, in->serial_state & HSU_AL_SER_ACM_RI); return true;
  case SIO_CTL_AUTODETECT_ON: return true;
  case HSU_AL_SER_CTL_GET_RX_BUFFER_SIZE:
    if (p && p->word) *p->word = in->rx_size;
    return true;
  case HSU_AL_SER_CTL_SET_RX_BUFFER_SIZE: {
    if (!p || !p->word) return true;
    // One buffer a read: whatever is asked comes to one unit.
    constexpr uint32_t unit = HSU_AL_SER_ACM_BUFFER, most = sizeof in->rx;
    uint32_t size = *p->word - *p->word % unit;
    if (size < unit) size = unit;
    if (size > most) size = most;
    if (size != unit) ERR_FATAL(size, unit, 0);
    in->rx_size = size;
    return true;
  }
  case HSU_AL_SER_CTL_GET_WORD:
    if (p && p->word) *p->word = in->caller_word;
    return true;
  case HSU_AL_SER_CTL_SET_WORD:
    if (p && p->word) in->caller_word = *p->word;
    return true;
  case SIO_CTL_SET_ESCAPE_CB:
    // The escape sequence exists only on a raw data stream.
    if (in->mode != SIO_MODE_RAW) return false;
    in->esc.cb = p ? p->callback : nullptr;
    return true;
  default: return false;
  }
}

// The new mode's record, once the transmit path is empty.
void apply_mode(instance *in, const sio_open_type *o) {
  if (in->mode == SIO_MODE_DETECT && o->stream_mode != SIO_MODE_DETECT && in->rx_queue)
    dsm_empty_queue(in->rx_queue, __FILE_NAME__, __LINE__);
  const bool was_raw = in->mode == SIO_MODE_RAW;
  in->mode = o->stream_mode;
  in->rx_func = o->rx_func_ptr;
  in->rx_queue = o->rx_func_ptr ? nullptr : o->rx_queue;
  in->tx_queue = o->tx_queue;
  if (is_modem(in)) {
    if (in->mode == SIO_MODE_RAW && !was_raw) esc_seq_start(in);
    else if (in->mode != SIO_MODE_RAW && was_raw) esc_seq_stop(in);
  }
}

}  // namespace

namespace hsu_al_ser_lines {

void ser_ioctl(sio_stream_id, sio_port_id port, sio_ioctl_cmd cmd, sio_ioctl_param *p) {
  if (cmd == SIO_CTL_SET_MODE) {
    if (!p || !p->open) return;
    hsu_giant_guard hold;
    instance *in = by_port(port);
    if (!in || in->stream == kClosed) return;
    if (in->in_flight || tx_waiting(in)) {
      // What was written in the old mode goes first. The flush ends by
      // itself at the latest with its abort; the caller sleeps without the
      // giant mutex meanwhile, so that the stack can complete it.
      // Each caller waits on its own flag: two mode changes at once (two
      // ports, or two tasks on one) each wake at their own flush's end.
      // The stream may end meanwhile and the port open again: the new
      // stream is not this caller's to change.
      const uint32_t stream_gen = in->stream_gen;
      std::atomic<int> flushed{0};
      hsu_al_ser_base::flush(in, nullptr, &flushed);
      while (!flushed.load()) hsu_os_sleep_ms(1);
      in = by_port(port);
      if (!in || in->stream == kClosed || in->stream_gen != stream_gen) return;
    }
    apply_mode(in, p->open);
    return;
  }
  hsu_giant_guard hold;
  instance *in = by_port(port);
  if (!in) return;
  if (base_ioctl(in, cmd, p)) return;
  if (in->obex ? al_ser_obex_ioctl(in, cmd, p) : al_ser_acm_ioctl(in, cmd, p)) return;
  SER_LOG("%s, hsu_al_ser_ioctl, ioctl_not_supported, cmd 0x%8X", (unsigned)cmd);
}

}  // namespace hsu_al_ser_lines
