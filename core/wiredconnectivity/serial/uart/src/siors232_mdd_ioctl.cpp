// The UART serial port driver's ioctl commands: flow control, bit rates
// (now, or once the transmitter has drained), power, break, loopback, the
// stream mode, and the transmit flush and purge.
#include <string.h>

#include "err.h"
#include "f3_msg.h"
#include "siors232_mdd.h"
#include "siors_mdd_internal.h"
#include "uart_log.h"

namespace {

// Carries out control commands for a port in two steps. The entry point rejects a missing
// parameter, finds the port and, for commands that need the clock, holds the port lock and wakes a
// device that sleeps because of the line; run_command then does the work, and the entry point puts
// the device back to sleep. Rate, flow and mode changes share the port's transmit and receive
// state with the data paths. Where locks nest, the order is port, receive, transmit. A deferred
// rate change goes through a flush, whose completion calls the immediate change.
constexpr const char *kFile = "siors232_mdd_ioctl.cpp";
#define LOG2(a, b) uart_log_event2(UART_LOG_FILE_SIO_IOCTL, __LINE__, (uint32_t)(a), (uint32_t)(b))

// Commands listed here are refused on a null parameter before run_command sees them, which is why
// most of its cases dereference param unchecked. 0x2C stays out because its parameter is optional.
// A new command that reads param must be added here or test it itself.
bool needs_param(uint32_t cmd) {
  switch (cmd) {
  case 0x06: case 0x07: case 0x0C: case 0x0D: case 0x0E: case 0x0F: case 0x11: case 0x12: case 0x14: case 0x15:
  case 0x16: case 0x17: case 0x30: case 0x31: case 0x3B: case 0x3D: case 0x3E: case 0x3F: case 0x40: case 0x4B:
  case 0x4F: case 0x50: return true;
  default: return cmd >= 0x43 && cmd <= 0x49;
  }
}

// Commands listed here run with the port lock held and the device awake. The power commands 0x2C
// and 0x2D stay out, since they change the power state themselves.
bool needs_clock(uint32_t cmd) {
  switch (cmd) {
  case 0x08: case 0x09: case 0x0D: case 0x0E: case 0x14: case 0x15: case 0x2E: case 0x2F: case 0x3E: case 0x3F:
  case 0x40: case 0x41: case 0x43: case 0x44: case 0x45: case 0x48: case 0x49: case 0x4A: case 0x4B: return true;
  default: return false;
  }
}

// The rule of the immediate change (0x15), also the deferred change's end.
void set_bitrate_now(siors_mdd_port *p, uint16_t code) {
  // For 0x15 the dispatcher already holds this lock on the same thread, so the code relies on the
  // mutex being recursive.
  vekt_mutex_guard l(&p->port_lock);
  if (!p->open || code >= 0x7FFF) return;
  if (code == p->bitrate) {
    F3_MSG_2(F3_SSID_DFLT, F3_LVL_HIGH, "[%d] bit rate %d already set", p->device, code);
    return;
  }
  {
    vekt_mutex_guard t(&p->tx.lock);
    // A flush in progress was asked for at the old rate, so the change is refused while one is
    // pending or armed. The deferred path passes this test because drain_done sets the state to
    // idle before the flush completion runs.
    if (p->tx.open && p->tx.state != SIORS_TX_IDLE) {
      if (p->tx.state <= SIORS_TX_FLUSH_ARMED) {
        LOG2(p->device, p->tx.state);
        F3_MSG_2(F3_SSID_DFLT, F3_LVL_HIGH, "[%d] bit rate change refused in transmit state %d", p->device,
                 p->tx.state);
        return;
      }
      F3_MSG_2(F3_SSID_DFLT, F3_LVL_ERROR, "[%d] bad transmit state %d", p->device, p->tx.state);
    }
  }
  uint32_t rc = DalUart_SetRate(p->dal, siors_mdd_bitrate_to_baud(code));
  // The code is recorded only once the device accepts it. A failed attempt therefore leaves the
  // old value, and a retry is not mistaken for a rate already set.
  if (rc == 0)
    p->bitrate = code;
  else
    F3_MSG_2(F3_SSID_DFLT, F3_LVL_ERROR, "[%d] bit rate code %d refused", p->device, code);
}

// Runs as the flush's completion function, outside the transmit lock and before the held packet is
// released, so that packet goes out at the new rate. The code is read at that moment, so a later
// request made during the flush replaces the earlier one.
void apply_pending_bitrate(siors_mdd_port *p) { set_bitrate_now(p, p->pending_bitrate); }

void set_bitrate_after_drain(siors_mdd_port *p, uint16_t code) {
  if (code >= 0x7FFF) {
    F3_MSG_2(F3_SSID_DFLT, F3_LVL_ERROR, "[%d] bit rate code %d refused", p->device, code);
    return;
  }
  sio_stream_type type;
  {
    vekt_mutex_guard l(&p->port_lock);
    if (!p->open) return;
    p->pending_bitrate = code;
    type = p->stream_type;
  }
  if (type == SIO_DIR_TX || type == SIO_DIR_BOTH) siors_flush(p, false, nullptr, apply_pending_bitrate);
}

// In either direction mode 0 means "keep the current mode", but the hardware is still programmed
// again. With a stored transmit mode of 1, a request of 0 becomes 1 and calls
// DalUart_SetCtsControl with 0.
void set_flow(siors_mdd_port *p, uint8_t tx_mode, uint8_t rx_mode) {
  vekt_mutex_guard r(&p->rx.lock);
  vekt_mutex_guard t(&p->tx.lock);
  if (p->tx.open) {
    if (tx_mode == 0) tx_mode = p->tx.flow;
    // A CTS hold noted under the old mode would otherwise keep siors_release_held from starting
    // the transmitter.
    if (tx_mode != p->tx.flow) p->tx.cts_state = false;
    p->tx.flow = tx_mode;
    switch (tx_mode) {
    case 0: case 4: case 8: DalUart_SetCtsControl(p->dal, 1); break;
    case 1: DalUart_SetCtsControl(p->dal, 0); break;
    default: F3_MSG_2(F3_SSID_DFLT, F3_LVL_ERROR, "[%d] transmit flow mode %d not supported", p->device, tx_mode);
    }
  } else {
    F3_MSG_1(F3_SSID_DFLT, F3_LVL_HIGH, "[%d] flow control: no transmit part", p->device);
  }
  if (p->rx.open) {
    if (rx_mode == 0) rx_mode = p->rx.flow;
    if (rx_mode != p->rx.flow) p->rx.sw_rfr = true;
    p->rx.flow = rx_mode;
    if (rx_mode == 1)
      DalUart_SetRtsControl(p->dal, DALUART_RTS_DEASSERT);
    else if (rx_mode == 8)
      DalUart_SetRtsControl(p->dal, DALUART_RTS_AUTO);
    else
      F3_MSG_2(F3_SSID_DFLT, F3_LVL_ERROR, "[%d] receive flow mode %d not supported", p->device, rx_mode);
  } else {
    F3_MSG_1(F3_SSID_DFLT, F3_LVL_HIGH, "[%d] flow control: no receive part", p->device);
  }
}

// Switches an open stream to another mode without closing it. Only the port's own stream may ask,
// it must be able to receive, and both directions must name the same bit rate.
void set_mode(siors_mdd_port *p, const sio_open_type *o) {
  vekt_mutex_guard l(&p->port_lock);
  vekt_mutex_guard r(&p->rx.lock);
  bool rx_capable = o->stream_type == SIO_DIR_RX || o->stream_type == SIO_DIR_BOTH;
  if (!rx_capable || (sio_stream_id)o->stream_id != p->stream_id || o->rx_bitrate != o->tx_bitrate) {
    F3_MSG_2(F3_SSID_DFLT, F3_LVL_ERROR, "[%d] stream mode change refused for stream %d", p->device, o->stream_id);
    return;
  }
  // A request for the current mode ends here, so the queues, tail character and callback it
  // carries are not taken up.
  if (o->stream_mode == p->rx.mode) return;
  {
    vekt_mutex_guard t(&p->tx.lock);
    if (p->tx.open) {
      if (o->tx_queue != p->tx.queue) {
        // Items left in the old queue would no longer be reached by this port once the pointer
        // changes, so they are freed first.
        if (p->tx.queue && dsm_queue_cnt(p->tx.queue)) {
          F3_MSG_1(F3_SSID_DFLT, F3_LVL_HIGH, "[%d] transmit queue emptied at a mode change", p->device);
          dsm_empty_queue(p->tx.queue, kFile, __LINE__);
        }
        p->tx.queue = o->tx_queue;
      }
      // The item and the remaining count must go together: read_ptr points into the freed item,
      // and a count above 0 would make siors_mdd_tx_start write from it. At 0 it fetches the next
      // item instead.
      if (p->tx.current) dsm_free_packet(&p->tx.current, kFile, __LINE__);
      p->tx.remaining = 0;
    } else {
      F3_MSG_1(F3_SSID_DFLT, F3_LVL_HIGH, "[%d] mode change: no transmit part", p->device);
    }
  }
  // Kept because p->rx.mode is overwritten below, while the release of the old owner still depends
  // on it.
  sio_stream_mode old = p->rx.mode;
  if (p->rx.open) {
    p->rx.tail_used = o->tail_char_used;
    p->rx.tail_char = o->tail_char;
    // Both callbacks belonged to the old mode, so they have to be registered again after the
    // change.
    p->rx.escape_cb = p->rx.autodetect_cb = nullptr;
    if (o->rx_queue != p->rx.queue) {
      if (p->rx.queue && dsm_queue_cnt(p->rx.queue)) {
        F3_MSG_1(F3_SSID_DFLT, F3_LVL_HIGH, "[%d] receive queue emptied at a mode change", p->device);
        dsm_empty_queue(p->rx.queue, kFile, __LINE__);
      }
      p->rx.queue = o->rx_queue;
    }
    p->rx.callback = o->rx_func_ptr;
    p->rx.mode = o->stream_mode;
    p->rx.pool = siors_pool_for(o, o->stream_mode);
    if (!p->rx.pool) ERR_FATAL(p->device, o->stream_mode, 0);
  }
  // The old mode's owner is released before the new one is entered; -1 means no owner. Going from
  // raw to packet mode thus clears escape_stream first, and the "owner replaced" message below
  // stays quiet.
  switch (old) {
  case SIO_MODE_DETECT: p->rx.autodetect_stream = p->rx.autodetect_device = -1; break;
  case SIO_MODE_RAW:
  case SIO_MODE_PACKET: p->rx.escape_stream = p->rx.escape_device = -1; break;
  default: break;
  }
  switch (o->stream_mode) {
  case SIO_MODE_DETECT:
    if (p->rx.autodetect_stream != -1) F3_MSG_1(F3_SSID_DFLT, F3_LVL_HIGH, "[%d] autodetect owner replaced", p->device);
    p->rx.autodetect_stream = p->stream_id;
    p->rx.autodetect_device = (int32_t)p->device;
    siors_mdd_autodetect_arm(p);
    break;
  case SIO_MODE_RAW:
  case SIO_MODE_PACKET:
    if (p->rx.escape_stream != -1) F3_MSG_1(F3_SSID_DFLT, F3_LVL_HIGH, "[%d] escape owner replaced", p->device);
    // The count starts at 1 because siors_mdd_escape_scan treats 0 as "not scanning".
    if (o->stream_mode == SIO_MODE_RAW) p->rx.escape_count = 1;
    p->rx.escape_stream = p->stream_id;
    p->rx.escape_device = (int32_t)p->device;
    break;
  case SIO_MODE_ALT_POOL:
  case SIO_MODE_PLAIN: break;
  default: F3_MSG_2(F3_SSID_DFLT, F3_LVL_ERROR, "[%d] unknown stream mode %d", p->device, o->stream_mode);
  }
}

// The command itself; the port lock is held for the clock-requiring ones.
void run_command(siors_mdd_port *p, sio_stream_id stream, sio_port_id port, uint32_t cmd, sio_ioctl_param *param) {
  switch (cmd) {
  // The line number comes from comparing command values, so the carrier pair must sort below the
  // ring pair, and that below the DSR pair: ring on fails the first comparison, passes the second
  // and gives 2.
  case SIO_CTL_CARRIER_ON: case SIO_CTL_CARRIER_OFF: case SIO_CTL_RING_ON: case SIO_CTL_RING_OFF:
  case SIO_CTL_DSR_ON: case SIO_CTL_DSR_OFF: {
    // The UART block has no such outputs; a board that wires them to GPIOs
    // names the pins, and the host sees the lines the bridge drives.
    const uint32_t line = cmd <= SIO_CTL_CARRIER_OFF ? 1u : cmd <= SIO_CTL_RING_OFF ? 2u : 0u;
    const bool on = cmd == SIO_CTL_CARRIER_ON || cmd == SIO_CTL_RING_ON || cmd == SIO_CTL_DSR_ON;
    if (siors_mdd_v24_drive(p, line, on)) break;
    LOG2(p->device, cmd);
    F3_MSG_2(F3_SSID_DFLT, F3_LVL_HIGH, "[%d] ioctl 0x%x not supported on a UART", p->device, cmd);
    break;
  }
  case 0x06: case 0x07: case 0x0C: case 0x13: case 0x19: case 0x1A:
    LOG2(p->device, cmd);
    F3_MSG_2(F3_SSID_DFLT, F3_LVL_HIGH, "[%d] ioctl 0x%x not supported on a UART", p->device, cmd);
    break;
  case SIO_CTL_RX_FLOW_ON:
  case SIO_CTL_RX_FLOW_OFF: {
    vekt_mutex_guard r(&p->rx.lock);
    if (!p->rx.open) break;
    p->rx.sw_rfr = cmd == SIO_CTL_RX_FLOW_ON;
    DalUart_SetRtsControl(p->dal, p->rx.sw_rfr ? DALUART_RTS_ASSERT : DALUART_RTS_DEASSERT);
    break;
  }
  // The host's RTS output arrives at this UART as CTS, so CTS is what gets read. A failed read
  // reports 0.
  case SIO_CTL_READ_RTS: {
    uint32_t cts = 0;
    *param->state = DalUart_GetCTS(p->dal, &cts) == 0 && cts ? 1 : 0;
    break;
  }
  case SIO_CTL_SET_FLOW: set_flow(p, param->flow.tx_flow, param->flow.rx_flow); break;
  // A part that is not open answers 7 in place of a mode.
  case SIO_CTL_GET_FLOW: {
    vekt_mutex_guard r(&p->rx.lock);
    vekt_mutex_guard t(&p->tx.lock);
    param->flow.tx_flow = p->tx.open ? p->tx.flow : 7;
    param->flow.rx_flow = p->rx.open ? p->rx.flow : 7;
    break;
  }
  case SIO_CTL_AUTODETECT_ON: {
    vekt_mutex_guard r(&p->rx.lock);
    siors_mdd_autodetect_arm(p);
    break;
  }
  case SIO_CTL_SET_ESCAPE_CB:
  case SIO_CTL_SET_PACKET_CB: {
    vekt_mutex_guard r(&p->rx.lock);
    if (!p->rx.open) break;
    bool escape = cmd == SIO_CTL_SET_ESCAPE_CB;
    // A mismatch is only logged and the callback is stored all the same; the next mode change
    // clears it.
    if (p->rx.mode != (escape ? SIO_MODE_RAW : SIO_MODE_DETECT))
      F3_MSG_2(F3_SSID_DFLT, F3_LVL_HIGH, "[%d] callback for another stream mode (%d)", p->device, p->rx.mode);
    (escape ? p->rx.escape_cb : p->rx.autodetect_cb) = param->callback;
    break;
  }
  case SIO_CTL_SET_BITRATE: set_bitrate_after_drain(p, param->bitrate); break;
  case SIO_CTL_SET_BITRATE_NOW: set_bitrate_now(p, param->bitrate); break;
  case SIO_CTL_FLUSH_TX: siors_mdd_flush_tx(stream, port, param->callback); break;
  case SIO_CTL_SET_MODE: set_mode(p, param->open); break;
  case 0x2C: {
    uint32_t rc = siors_mdd_powerdown(p, SIORS_PD_REQUEST);
    if (param && param->state) *param->state = (uint8_t)rc;
    break;
  }
  // Waking on request also drops the inactivity time given by 0x3B, which has to be set again if
  // it is still wanted.
  case 0x2D:
    p->inactivity_ms = 0;
    siors_arm_inactivity(p);
    siors_mdd_wakeup(p);
    break;
  case 0x2E: DalUart_SetBreak(p->dal); break;
  case 0x2F: DalUart_ClearBreak(p->dal); break;
  case 0x30: {
    sio_done_cb cb = nullptr;
    {
      vekt_mutex_guard r(&p->rx.lock);
      if (!p->rx.open) break;
      // Copied so that the call below happens after the receive lock is released. Passing null
      // ends the watch.
      p->rx.line_wakeup_cb = cb = param->callback;
    }
    // Told once at once: the line is there to watch.
    if (cb) cb();
    break;
  }
  case 0x31: {
    // This command does not wake the device, so a port put to sleep by the line is answered
    // without touching the hardware.
    if (!p->powered && p->pd_reason == SIORS_PD_LINE) {
      *param->state = 0;
      break;
    }
    // The break shows in the status word as 8 (the block's status bit 8);
    // its bit 8 (0x100) is the transmitter's room, which read as the line
    // would report DTR dropped whenever the FIFO can take a byte.
    uint32_t status = 0;
    // Status 0x108 has bit 8 set and gives 0, while 0x100 alone gives 1. If the read fails, the
    // caller's byte is left unchanged.
    if (DalUart_GetStatus(p->dal, &status) == 0) *param->state = (status & 8u) ? 0 : 1;
    break;
  }
  case 0x3B: {
    siors_mdd_dev_status_update(p);
    // The parameter is read as a plain 32-bit count of milliseconds at its start. While the device
    // is off, the value is only stored.
    const uint32_t *ms = reinterpret_cast<const uint32_t *>(param);
    p->inactivity_ms = *ms;
    if (p->powered) {
      if (p->inactivity_ms) DalUart_SuspendCtsControl(p->dal);
      siors_arm_inactivity(p);
    }
    break;
  }
  case 0x3D:
    siors_mdd_dev_status_update(p);
    *param->state = p->powered ? 1 : 0;
    uart_debug_dump_port(&p->debug);
    break;
  case 0x3E: DalUart_LoopbackSet(p->dal, *reinterpret_cast<const uint8_t *>(param) ? 1 : 0); break;
  // Accepted without effect, so that they do not reach the "not supported" message.
  case 0x3F: case 0x40: case 0x41: case 0x44: case 0x45: case 0x46: case 0x47: case 0x48: case 0x49: case 0x4A:
    break;
  // Abandons a flush. A drain has its own timer, so it is stopped before the state goes idle.
  case 0x42: {
    vekt_mutex_guard t(&p->tx.lock);
    switch (p->tx.state) {
    case SIORS_TX_FLUSH_PENDING:
    case SIORS_TX_FLUSH_ARMED: p->tx.state = SIORS_TX_IDLE; break;
    case SIORS_TX_DRAINING:
      siors_stop_drain(p);
      p->tx.state = SIORS_TX_IDLE;
      break;
    case SIORS_TX_IDLE:
    case SIORS_TX_CLOSED: break;
    default: F3_MSG_2(F3_SSID_DFLT, F3_LVL_ERROR, "[%d] bad transmit state %d", p->device, p->tx.state);
    }
    // No flush completes now to send what it held back.
    if (p->tx.state == SIORS_TX_IDLE) siors_release_held(p);
    break;
  }
  case 0x43: {
    uint32_t rc = siors_mdd_purge_tx(stream, port);
    if (param->state) *param->state = (uint8_t)rc;
    break;
  }
  case SIO_CTL_GET_BITRATE: *param->bitrate_out = p->open ? p->bitrate : 0; break;
  // The function is stored under another type and cast back, so the caller must pass one that
  // really takes a pointer and a 32-bit value.
  case 0x50: DalUart_SetCtsEvtCb(p->dal, reinterpret_cast<void (*)(void *, uint32_t)>(param->callback)); break;
  default:
    LOG2(p->device, cmd);
    F3_MSG_2(F3_SSID_DFLT, F3_LVL_HIGH, "[%d] ioctl 0x%x not supported", p->device, cmd);
  }
}

}  // namespace

extern "C" void siors232_mdd_ioctl(sio_stream_id stream, sio_port_id port, sio_ioctl_cmd cmd,
                                   sio_ioctl_param *param) {
  if (needs_param(cmd) && !param) {
    F3_MSG_1(F3_SSID_DFLT, F3_LVL_ERROR, "ioctl 0x%x without its parameter", cmd);
    return;
  }
  int32_t dev = uart_port_to_device(port);
  siors_mdd_port *p = siors_port_of(port);
  if (dev < 0 || dev > 1 || !p) {
    F3_MSG_1(F3_SSID_DFLT, F3_LVL_ERROR, "ioctl on port 0x%x: no UART device", port);
    return;
  }
  if (!p->open) return;
  // Power requests and the power query do not count as activity.
  if (cmd != 0x2C && cmd != 0x2D && cmd != 0x3D) siors_mdd_activity(p);
  if (!needs_clock(cmd)) {
    run_command(p, stream, port, cmd, param);
  } else {
    // Held from the power check to the return to sleep, so other holders of the lock cannot change
    // the power state in between.
    vekt_mutex_guard l(&p->port_lock);
    siors_mdd_dev_status_update(p);
    bool slept = false;
    if (!p->powered) {
      // Only a sleep caused by the line is lifted for a command; a device off for another reason
      // stays off and the command is dropped.
      if (p->pd_reason != SIORS_PD_LINE) {
        LOG2(p->device, cmd);
        F3_MSG_2(F3_SSID_DFLT, F3_LVL_HIGH, "[%d] ioctl 0x%x skipped: the device is off", p->device, cmd);
        return;
      }
      siors_mdd_wakeup(p);
      slept = true;
    }
    run_command(p, stream, port, cmd, param);
    // The same reason is given again, so the next command can still wake the device. After a
    // break, for example, 0x15 wakes it, sets the rate and lets it sleep.
    if (slept) siors_mdd_powerdown(p, SIORS_PD_LINE);
  }
  LOG2(p->device, cmd);
}
