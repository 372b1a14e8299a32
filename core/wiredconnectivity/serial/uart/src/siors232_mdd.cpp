// The UART serial port driver: registers the UART ports with SIO, binds a
// stream and a DAL UART device to each port record, sends packet chains out
// through the device, delivers received bytes as DSM items and powers the
// device down and up. Lock order: port lock, then the transmit or the
// receive lock; callbacks to clients run with no lock held.
#include "siors232_mdd.h"

#include <string.h>

#include "board.h"
#include "dalprop.h"
#include "err.h"
#include "f3_msg.h"
#include "tlmm.h"
#include "siors_mdd_internal.h"
#include "uart_log.h"

using namespace siors_mdd;

namespace siors_mdd {
// The pin controller the V.24 outputs are driven through, attached at the
// first command that drives one.
DalDeviceHandle *g_v24_tlmm;
}  // namespace siors_mdd

namespace siors_mdd {

constexpr const char *kFile = "siors232_mdd.cpp";
#define LOG1(a) uart_log_event(UART_LOG_FILE_SIO, __LINE__, (uint32_t)(a))
#define LOG2(a, b) uart_log_event2(UART_LOG_FILE_SIO, __LINE__, (uint32_t)(a), (uint32_t)(b))

// All port records and the stream-to-port table live here, zeroed at start and again by
// siors_mdd_reset. A zero in stream_port means the stream is bound to no port, because 0 is not
// one of the UART port ids.
driver_state g;
timer_group_type g_timer_group;

// The position in this table is the device index, so the entries must stay in step with the
// feature lists in uart_port_to_device and uart_sio_register. Four ports are known, but only
// indexes below SIORS_DEVICE_COUNT (0 and 1) have a port record.
constexpr uint16_t kDeviceIdPorts[4] = {SIO_PORT_UART1, SIO_PORT_UART2, SIO_PORT_UART3, SIO_PORT_UART4};

// Reads one 32-bit build property. A missing table, a missing name or a value of another type all
// give 0, so callers that leave out found cannot tell an absent property from one set to 0.
uint32_t build_prop(const char *name, bool *found = nullptr) {
  DalPropHandle h;
  DalPropValue v;
  bool ok = DalProp_GetHandleByName("uart_build_props", &h) == 0 && DalProp_GetValue(&h, name, 0, &v) == 0 &&
            v.type == DALPROP_TYPE_UINT32;
  if (found) *found = ok;
  return ok ? v.value : 0;
}

// Gathers a device's settings from the build properties. The result starts zeroed, so an index out
// of range or a feature property other than 1 comes back as neither present nor usable.
uart_device_config uart_get_device_config(uint32_t device) {
  uart_device_config c{};
  if (device >= SIORS_DEVICE_COUNT) return c;
  const char *const kNames[2][4] = {
      {"FEATURE_FIRST_UART", "UART_FIRST_DALDEVICEID", "UART_FIRST_DRIVER_TYPE", "UART_FIRST_PD_WAKE_ON_RX"},
      {"FEATURE_SECOND_UART", "UART_SECOND_DALDEVICEID", "UART_SECOND_DRIVER_TYPE", "UART_SECOND_PD_WAKE_ON_RX"}};
  const char *const *n = kNames[device];
  if (build_prop(n[0]) != 1) return c;
  c.present = true;
  c.dal_id = build_prop(n[1]);
  uint32_t type = build_prop(n[2]);
  c.wake_on_rx = (uint8_t)build_prop(n[3]);
  // A driver type of 0, which is also what a missing property reads as, makes the device present
  // but unusable. Type 1 gives a usable device without DMA, types 2 and 3 a usable device with
  // DMA.
  c.usable = type != 0;
  c.use_dma = type == 2 || type == 3;
  if (!c.usable) {
    uart_log_event(UART_LOG_FILE_DEVCFG, __LINE__, device);
    F3_MSG_1(F3_SSID_DFLT, F3_LVL_ERROR, "UART device %d is present but has no driver type", device);
  }
  return c;
}


// ---- event queue -----------------------------------------------------------------------

bool event_put(uart_event_queue *q, uint32_t word) {
  vekt_mutex_guard l(&q->lock);
  if (q->count == kSiorsEventQueue) return false;
  q->words[(q->head + q->count) % kSiorsEventQueue] = word;
  q->count++;
  return true;
}

// Empties the ring in arrival order and returns how many words were copied. The array at out must
// have room for kSiorsEventQueue words, since a full ring is handed over in one go.
uint32_t event_take_all(uart_event_queue *q, uint32_t *out) {
  vekt_mutex_guard l(&q->lock);
  uint32_t n = q->count;
  for (uint32_t i = 0; i < n; i++) out[i] = q->words[(q->head + i) % kSiorsEventQueue];
  q->head = (q->head + n) % kSiorsEventQueue;
  q->count = 0;
  return n;
}

// ---- timers and deferred calls --------------------------------------------------------------

void inactivity_timer_cb(timer_cb_data_type data) {
  auto *p = reinterpret_cast<siors_mdd_port *>(static_cast<uintptr_t>(data));
  dsr_enqueue(p->inactivity_dsr, nullptr);
}

// Decides whether an expired inactivity timer really powers the port down. Both
// siors_mdd_powerdown and this function take port_lock, so that lock has to allow its holder to
// take it again.
void inactivity_dsr(dsr_obj *, void *context, void *) {
  auto *p = static_cast<siors_mdd_port *>(context);
  vekt_mutex_guard l(&p->port_lock);
  // Traffic may have restarted the timer between its expiry and this call, and the port may have
  // been closed or powered down. In each of these cases the expiry is stale and is dropped.
  if (!p->powered || !p->open || timer_is_active(&p->inactivity_timer)) return;
  uint32_t active = 0;
  // Power goes down only when the device answers and reports no reception. If reception is active,
  // or the query fails, the timer starts over and the question is asked again one period later.
  if (DalUart_RxActive(p->dal, &active) == 0 && !active)
    siors_mdd_powerdown(p, SIORS_PD_INACTIVITY);
  else
    siors_arm_inactivity(p);
}

void make_locks(siors_mdd_port *p) {
  // Made once and kept: a deferred handler may be waiting on them while the
  // port closes.
  if (!p->rx.lock_made) {
    vekt_pimutex_init(&p->rx.lock);
    p->rx.lock_made = true;
  }
  if (!p->tx.lock_made) {
    vekt_pimutex_init(&p->tx.lock);
    p->tx.lock_made = true;
  }
}

// Brings one port record from zero to ready: defaults and timers first, then locks, deferred calls
// and the DAL device. It can stop part-way, and what has been made by then decides what the port
// can do: without port_lock_made checked_port hides the record, and without dal siors_mdd_open
// refuses it.
void siors_mdd_dev_init(uint32_t device) {
  siors_mdd_port *p = &g.ports[device];
  // The memset below would wipe locks and handles in use, so a second initialisation without
  // siors_mdd_reset in between is fatal.
  if (p->port_lock_made) ERR_FATAL(device, 0, 0);
  memset(p, 0, sizeof *p);
  p->device = device;
  p->stream_id = SIO_NO_STREAM_ID;
  p->tx.state = SIORS_TX_CLOSED;
  p->tx.flow = p->rx.flow = 4;
  p->rx.mode = SIO_MODE_PLAIN;
  p->rx.autodetect_stream = p->rx.autodetect_device = p->rx.escape_stream = p->rx.escape_device = -1;
  // The timers are defined before the configuration is checked, so a device left out of the build
  // has them too. siors_mdd_reset relies on this: it takes a drain timer with a group as the sign
  // that the record was initialised.
  timer_def(&p->tx.drain_timer, &g_timer_group, TIMER_NOTIFY_DATA_CB, reinterpret_cast<void *>(siors_mdd_tx_drain_poll),
            (uint32_t) reinterpret_cast<uintptr_t>(p));
  timer_def(&p->inactivity_timer, &g_timer_group, TIMER_NOTIFY_DATA_CB, reinterpret_cast<void *>(inactivity_timer_cb),
            (uint32_t) reinterpret_cast<uintptr_t>(p));
  uart_device_config cfg = uart_get_device_config(device);
  if (!cfg.usable) {
    LOG1(device);
    F3_MSG_1(F3_SSID_DFLT, F3_LVL_HIGH, "UART device %d is not in this build", device);
    return;
  }
  vekt_pimutex_init(&p->port_lock);
  p->port_lock_made = true;
  p->dal_id = cfg.dal_id;
  // The debug module is given the addresses of open and dal, not their values; dal is still null
  // at this point and is filled in further down.
  uart_debug_init(&p->debug, cfg.dal_id, &p->open, &p->dal);
  {
    // Reads the pin configurations of the three V.24 outputs. The order DSR, DCD, RI fixes the
    // line index 0 to 2 that siors_mdd_v24_drive takes, and a stored 0 means the line has no pin.
    DalPropHandle h;
    const char *const kV24[3] = {"GpioDsr", "GpioDcd", "GpioRi"};
    for (uint32_t i = 0; i < 3; i++) {
      DalPropValue v;
      p->v24_cfg[i] = DalProp_GetHandleById(cfg.dal_id, &h) == 0 && DalProp_GetValue(&h, kV24[i], 0, &v) == 0 &&
                              v.type == DALPROP_TYPE_UINT32
                          ? v.value
                          : 0;
      p->v24_configured[i] = false;
    }
  }
  vekt_pimutex_init(&p->events.lock);
  make_locks(p);
  // Returning here leaves dal null, so the port is known to the driver but siors_mdd_open refuses
  // it.
  if (dsr_create(&p->event_dsr, event_dsr, p, DSR_PRI_MEDIUM, DSR_CONTEXT_WORKLOOP) != 1 ||
      dsr_create(&p->inactivity_dsr, inactivity_dsr, p, DSR_PRI_MEDIUM, DSR_CONTEXT_WORKLOOP) != 1 ||
      dsr_create(&p->flush_dsr, flush_done_dsr, p, DSR_PRI_MEDIUM, DSR_CONTEXT_WORKLOOP) != 1) {
    F3_MSG_1(F3_SSID_DFLT, F3_LVL_ERROR, "UART device %d: no deferred-service objects", device);
    return;
  }
  // The driver makes its own device with its handlers; a port handed over
  // by the application API replaces it (siors_mdd_api_set_stream).
  DalUartCreate cr{};
  cr.dal_device_id = cfg.dal_id;
  cr.driver_type = DALUART_DRIVER_DM;
  cr.use_dma = cfg.use_dma;
  // The handlers get the port id as their callback data and look the record up through
  // port_for_data, so no record address is held by the device.
  cr.cb_data = port_data(kDeviceIdPorts[device]);
  cr.event_cb = siors_mdd_event_cb;
  cr.tx_complete_cb = siors_mdd_tx_done;
  cr.rx_data_cb = siors_mdd_rx_service;
  p->dal = DalUart_Create(&cr);
  // dal_own records who has to release the device: true for the one made here, false for one
  // handed over through siors_mdd_api_set_stream.
  p->dal_own = p->dal != nullptr;
  if (!p->dal) F3_MSG_1(F3_SSID_DFLT, F3_LVL_ERROR, "UART device %d: DalUart_Create failed", device);
}

uint32_t siors_mdd_init() {
  DalPropHandle h;
  if (DalProp_GetHandleByName("uart_build_props", &h) != 0) {
    F3_MSG(F3_SSID_DFLT, F3_LVL_ERROR, "no uart_build_props");
    return 0;
  }
  g_timer_group = timer_group_type{};
  for (uint32_t d = 0; d < SIORS_DEVICE_COUNT; d++) siors_mdd_dev_init(d);
  g.inited = true;
  return 1;
}

// One table serves the four ports; the slots find the record from the port id or the stream id.
// The control slots are null because this driver has no control streams.
constexpr sio_port_driver_fns kDriver = {
    .open = siors_mdd_open,
    .close = siors_mdd_close,
    .ioctl = siors232_mdd_ioctl,
    .transmit = siors_mdd_transmit,
    .flush_tx = siors_mdd_flush_tx,
    .disable_device = siors_mdd_disable_device,
    .control_open = nullptr,
    .control_close = nullptr,
    .control_ioctl = nullptr,
    .control_transmit = nullptr,
};

// Registers the four UART ports, including those the build leaves out, which are marked as
// unavailable. A missing property table or a registration that returns 0 is fatal.
uint32_t uart_sio_register(sio_register_fn register_fn) {
  DalPropHandle h;
  if (DalProp_GetHandleByName("uart_build_props", &h) != 0) ERR_FATAL(0, 0, 0);
  const char *const kFeature[4] = {"FEATURE_FIRST_UART", "FEATURE_SECOND_UART", nullptr, "FEATURE_CXM_UART"};
  for (uint32_t i = 0; i < 4; i++) {
    // A null feature name means the port is registered as available without asking a property.
    bool available = kFeature[i] ? build_prop(kFeature[i]) != 0 : true;
    sio_device_registration reg{};
    reg.port_id = kDeviceIdPorts[i];
    reg.flag = available ? 0 : 1;
    reg.driver_available = available ? 1 : 0;
    reg.driver_list = &kDriver;
    if (register_fn(&reg) == 0) ERR_FATAL(kDeviceIdPorts[i], 0, 0);
  }
  return 1;
}

}  // namespace siors_mdd

namespace siors_mdd {

// Turns a port id into its record, or null when the port is not a UART port, is left out of the
// build, has no record (indexes 2 and 3) or was never made usable. A non-null result guarantees
// that port_lock exists.
siors_mdd_port *checked_port(sio_port_id port) {
  int32_t dev = uart_port_to_device(port);
  if (dev < 0 || dev >= (int32_t)SIORS_DEVICE_COUNT) return nullptr;
  siors_mdd_port *p = &g.ports[dev];
  return p->port_lock_made ? p : nullptr;
}

// Frees the packets the transmitter still holds and drops the client's queue, which is emptied but
// not destroyed. tx.state is not touched, so the callers set it to SIORS_TX_CLOSED themselves.
// Calling it on a transmitter that is not open does nothing.
void close_tx_part(siors_mdd_port *p) {
  vekt_mutex_guard l(&p->tx.lock);
  if (!p->tx.open) return;
  if (p->tx.current) dsm_free_packet(&p->tx.current, kFile, __LINE__);
  if (p->tx.held) dsm_free_packet(&p->tx.held, kFile, __LINE__);
  if (p->tx.queue && dsm_queue_cnt(p->tx.queue)) {
    LOG1(p->device);
    F3_MSG_1(F3_SSID_DFLT, F3_LVL_HIGH, "[%d] packets left in the transmit queue at close", p->device);
    dsm_empty_queue(p->tx.queue, kFile, __LINE__);
  }
  p->tx.queue = nullptr;
  p->tx.remaining = 0;
  p->tx.busy = false;
  p->tx.open = false;
}

// Lets go of the client's queue, callback and pool under the receive lock, so siors_mdd_rx_service
// either finished its copy of them before or finds the receiver closed.
void close_rx_part(siors_mdd_port *p) {
  vekt_mutex_guard l(&p->rx.lock);
  if (!p->rx.open) return;
  p->rx.queue = nullptr;
  p->rx.callback = nullptr;
  p->rx.pool = nullptr;
  if (p->rx.mode == SIO_MODE_RAW || p->rx.mode == SIO_MODE_PACKET) {
    p->rx.autodetect_stream = p->rx.autodetect_device = -1;
    p->rx.escape_stream = p->rx.escape_device = -1;
  }
  p->rx.line_wakeup_cb = nullptr;
  p->rx.open = false;
}

}  // namespace siors_mdd

siors_mdd_port *siors_port_of(sio_port_id port) { return checked_port(port); }

// Picks the pool for received data by stream mode. An unknown mode gives null, which
// siors_mdd_open turns into a failed open.
dsm_pool_id siors_pool_for(const sio_open_type *o, sio_stream_mode mode) {
  (void)o;  // the open record names no pool of its own in this SIO
  switch (mode) {
  case SIO_MODE_DETECT:
  case SIO_MODE_RAW:
  case SIO_MODE_PLAIN: return &dsm_small_item_pool;
  case SIO_MODE_PACKET: return &dsm_large_item_pool;
  case SIO_MODE_ALT_POOL: return &dsm_dup_item_pool;
  default: return nullptr;
  }
}

// Starts the inactivity period afresh; a period of 0 means no automatic power-down, and then a
// running timer is stopped instead.
void siors_arm_inactivity(siors_mdd_port *p) {
  if (p->inactivity_ms)
    timer_set(&p->inactivity_timer, p->inactivity_ms, 0, TIMER_UNIT_MSEC);
  else
    timer_clr(&p->inactivity_timer, TIMER_UNIT_MSEC, nullptr);
}

void siors_stop_drain(siors_mdd_port *p) { timer_clr(&p->tx.drain_timer, TIMER_UNIT_MSEC, nullptr); }

void siors_mdd_autodetect_arm(siors_mdd_port *p) { p->rx.autodetect_state = siors_autodetect::idle; }

// Brings the powered flag in line with what the device itself reports: everything but
// DALUART_POWER_OFF counts as powered. If the query fails, the flag keeps its old value.
void siors_mdd_dev_status_update(siors_mdd_port *p) {
  if (!p) {
    F3_MSG(F3_SSID_DFLT, F3_LVL_ERROR, "Error, Invalid input");
    return;
  }
  uint8_t state = 0;
  uint32_t rc = DalUart_PowerGet(p->dal, &state);
  if (rc != 0) {
    F3_MSG_1(F3_SSID_DFLT, F3_LVL_ERROR, "siors_mdd_dev_status_update() = %d.", rc);
    return;
  }
  p->powered = state != DALUART_POWER_OFF;
}

// Applies the stored flow-control settings to the device after a power-up. With flow 8 in both
// directions RTS becomes automatic and CTS control gets 1; with flow 1 RTS is deasserted and CTS
// control gets 0.
void siors_mdd_restore_flow(siors_mdd_port *p) {
  if (p->rx.flow == 1 || p->rx.flow == 4) DalUart_SetRtsControl(p->dal, DALUART_RTS_DEASSERT);
  else if (p->rx.flow == 8) DalUart_SetRtsControl(p->dal, DALUART_RTS_AUTO);
  // Comes after the flow setting on purpose: a software request to assert RTS overrides whatever
  // the receive flow mode has just chosen.
  if (p->rx.sw_rfr) DalUart_SetRtsControl(p->dal, DALUART_RTS_ASSERT);
  if (p->tx.open) {
    DalUart_RestoreCtsControl(p->dal);
    DalUart_SetCtsControl(p->dal, p->tx.flow == 1 ? 0 : 1);
  }
}

// Powers an open port's device down and returns 0 only if that happened; a closed or already
// unpowered port, a busy transmitter and a DAL error all give 1. pd_reason is kept because
// siors_mdd_activity later uses it to decide whether traffic may wake the port.
uint32_t siors_mdd_powerdown(siors_mdd_port *p, uint32_t reason) {
  vekt_mutex_guard l(&p->port_lock);
  uint32_t result = 1;
  if (!p->open) {
    F3_MSG_1(F3_SSID_DFLT, F3_LVL_HIGH, "[%d] Port is already closed, skipping powerdown.", p->device);
  } else if (!p->powered) {
    F3_MSG_1(F3_SSID_DFLT, F3_LVL_HIGH, "[%d] Clock is already off, skipping powerdown.", p->device);
  } else {
    siors_mdd_dev_status_update(p);
    // A transmission in progress blocks the power-down, except for SIORS_PD_LINE, which goes ahead
    // regardless.
    if (reason != SIORS_PD_LINE && p->tx.busy) {
      F3_MSG_1(F3_SSID_DFLT, F3_LVL_HIGH, "[%d] Transmit in progress, skipping powerdown.", p->device);
    } else {
      timer_clr(&p->inactivity_timer, TIMER_UNIT_MSEC, nullptr);
      p->pd_reason = reason;
      uart_device_config cfg = uart_get_device_config(p->device);
      // A device that can wake on received data is put to sleep rather than switched off.
      // SIORS_PD_LINE always selects off, as does a device without the wake property.
      uint32_t state = reason != SIORS_PD_LINE && cfg.wake_on_rx ? DALUART_POWER_SLEEP : DALUART_POWER_OFF;
      uint32_t rc = DalUart_PowerSet(p->dal, state);
      if (rc == 0) {
        p->powered = false;
        result = 0;
      } else {
        F3_MSG_2(F3_SSID_DFLT, F3_LVL_ERROR, "[%d] Error, DalUart_PowerSet() = %d.", p->device, rc);
      }
    }
  }
  LOG2(p->device, reason);
  F3_MSG_1(F3_SSID_DFLT, F3_LVL_LOW, "[%d] -siors_mdd_powerdown", p->device);
  return result;
}

// Powers the device up, restores its flow control, clears the power-down reason and restarts the
// inactivity period. The last two steps also run when the device was already on or the power-up
// failed.
void siors_mdd_wakeup(siors_mdd_port *p) {
  vekt_mutex_guard l(&p->port_lock);
  if (!p->open) {
    F3_MSG_1(F3_SSID_DFLT, F3_LVL_HIGH, "[%d] Port is already closed, skipping wakeup.", p->device);
    return;
  }
  siors_mdd_dev_status_update(p);
  if (p->powered) {
    F3_MSG_1(F3_SSID_DFLT, F3_LVL_HIGH, "[%d] Clock is already on, skipping wakeup.", p->device);
  } else {
    uint32_t rc = DalUart_PowerSet(p->dal, DALUART_POWER_ON);
    if (rc == 0) {
      p->powered = true;
      siors_mdd_restore_flow(p);
    } else {
      F3_MSG_2(F3_SSID_DFLT, F3_LVL_ERROR, "[%d] Wakeup failed, error = %d", p->device, rc);
    }
  }
  p->pd_reason = SIORS_PD_NONE;
  if (p->inactivity_ms) timer_set(&p->inactivity_timer, p->inactivity_ms, 0, TIMER_UNIT_MSEC);
  LOG1(p->device);
  F3_MSG_1(F3_SSID_DFLT, F3_LVL_LOW, "[%d] -siors_mdd_wakeup", p->device);
}

// Called ahead of transmit and flush to note that the port is in use. Only a power-down for
// inactivity is undone here; after any other reason the port stays down until siors_mdd_wakeup is
// called for it. A powered port just gets a fresh inactivity period.
void siors_mdd_activity(siors_mdd_port *p) {
  vekt_mutex_guard l(&p->port_lock);
  if (!p->open) return;
  siors_mdd_dev_status_update(p);
  if (!p->powered && p->pd_reason == SIORS_PD_INACTIVITY) {
    F3_MSG_1(F3_SSID_DFLT, F3_LVL_HIGH, "[%d] implicit wakeup.", p->device);
    siors_mdd_wakeup(p);
  } else if (p->powered) {
    siors_arm_inactivity(p);
  }
}

// Starts a flush. Without wait it is only armed, and the next transmitted packet becomes the last
// one it covers. With wait it covers what is already queued: it stays pending while data is
// outstanding, otherwise draining starts at once.
void siors_flush(siors_mdd_port *p, bool wait, sio_done_cb done, void (*fn)(siors_mdd_port *)) {
  bool call_now = false;
  {
    vekt_mutex_guard l(&p->tx.lock);
    switch (p->tx.state) {
    case SIORS_TX_IDLE:
      p->tx.flush_cb = done;
      p->tx.flush_fn = fn;
      if (!wait)
        p->tx.state = SIORS_TX_FLUSH_ARMED;
      else if (tx_outstanding(p))
        p->tx.state = SIORS_TX_FLUSH_PENDING;
      else
        start_drain(p);
      break;
    // A closed transmitter has nothing left to send, so a waiting caller counts as finished and
    // its callback runs at the end of the function; fn is not called in this case.
    case SIORS_TX_CLOSED:
      if (wait)
        call_now = true;
      else
        F3_MSG_1(F3_SSID_DFLT, F3_LVL_HIGH, "[%d] flush on a closed transmitter", p->device);
      break;
    // There is room for one flush at a time, so a request made while another is under way leaves
    // the first one's callback in place.
    case SIORS_TX_FLUSH_PENDING:
    case SIORS_TX_DRAINING:
    case SIORS_TX_FLUSH_ARMED:
      LOG2(p->device, p->tx.state);
      F3_MSG_1(F3_SSID_DFLT, F3_LVL_HIGH, "[%d] a flush is already running", p->device);
      break;
    default: ERR_FATAL(p->device, p->tx.state, 0);
    }
  }
  // Runs after the block above has released the transmit lock, so the callback may call back into
  // the transmitter.
  if (call_now && done) done();
}

// Throws away everything waiting to be sent and returns the transmitter to idle. Results: 0 done,
// 7 no such port or port not open, 8 port not powered, 5 no open transmitter.
uint32_t siors_mdd_purge_tx(sio_stream_id, sio_port_id port) {
  siors_mdd_port *p = checked_port(port);
  if (!p) return 7;
  vekt_mutex_guard l(&p->port_lock);
  if (!p->open) return 7;
  if (!p->powered) return 8;
  vekt_mutex_guard t(&p->tx.lock);
  if (!p->tx.open) return 5;
  if (p->tx.current) dsm_free_packet(&p->tx.current, kFile, __LINE__);
  if (p->tx.held) dsm_free_packet(&p->tx.held, kFile, __LINE__);
  if (p->tx.queue) dsm_empty_queue(p->tx.queue, kFile, __LINE__);
  p->tx.remaining = 0;
  DalUart_PurgeTx(p->dal);
  p->tx.busy = false;
  // The drain timer must not outlive the draining state, or its poll would run against a
  // transmitter that is idle again.
  if (p->tx.state == SIORS_TX_DRAINING) siors_stop_drain(p);
  p->tx.state = SIORS_TX_IDLE;
  return 0;
}

extern "C" {

int32_t uart_port_to_device(sio_port_id port) {
  const char *const kFeature[4] = {"FEATURE_FIRST_UART", "FEATURE_SECOND_UART", "FEATURE_THIRD_UART",
                                   "FEATURE_CXM_UART"};
  for (int32_t i = 0; i < 4; i++)
    if (port == kDeviceIdPorts[i]) return build_prop(kFeature[i]) ? i : -1;
  return -1;
}

uint32_t siors_mdd_bitrate_to_baud(uint16_t code) {
  static constexpr uint32_t kBaud[] = {300,     600,     1200,    2400,    4800,    9600,    14400,   19200,
                                       38400,   57600,   0,       115200,  230400,  460800,  921600,  1000000,
                                       1200000, 1209677, 1250000, 1293103, 1339286, 1388889, 1442308, 1500000,
                                       1562500, 1630435, 1704545, 1785714, 2000000, 2900000, 3000000, 3200000,
                                       3686400, 4000000};
  // The table starts at code 6 and ends at code 39. Code 17 reads entry 11 and gives 115200; code
  // 16 reads entry 10, which is 0 because that code has no rate.
  if (code < 6 || code > 39) return 0;
  return kBaud[code - 6];
}

// The result of siors_mdd_init is not needed here: it fails only when the property table is
// missing, and uart_sio_register treats that as fatal. Records are made first, so they are ready
// when SIO learns of the ports.
uint32_t uart_sio_init(sio_register_fn register_fn) {
  siors_mdd_init();
  return uart_sio_register(register_fn);
}

void siors_mdd_reset(void) {
  for (siors_mdd_port &p : g.ports) {
    if (!p.tx.drain_timer.group) continue;  // never initialised
    // Only a device the driver made is released; one handed over still belongs to its client.
    if (p.dal && p.dal_own) DalUart_DeInit(p.dal);
    timer_undef(&p.tx.drain_timer);
    timer_undef(&p.inactivity_timer);
    if (p.event_dsr) dsr_destroy(p.event_dsr);
    if (p.inactivity_dsr) dsr_destroy(p.inactivity_dsr);
    if (p.flush_dsr) dsr_destroy(p.flush_dsr);
  }
  memset(&g, 0, sizeof g);
  if (g_v24_tlmm) {
    g_v24_tlmm->iface->Close(g_v24_tlmm);
    DalDev_Detach(g_v24_tlmm);
  }
  g_v24_tlmm = nullptr;
  uart_debug_reset();
}

// Collects received bytes into a batch under the receive lock and delivers them after it is
// released. A stream with a tail character goes through the ring, others take the direct path.
void siors_mdd_rx_service(void *data) {
  siors_mdd_port *p = port_for_data(data);
  if (!p) return;
  rx_batch batch;
  rx_target t{};
  {
    vekt_mutex_guard l(&p->rx.lock);
    if (!p->rx.open) return;
    if (p->rx.tail_used)
      rx_ring(p, batch);
    else
      rx_direct(p, batch);
    // The callback, queue and mode are copied while the lock is held, because a close may clear
    // them as soon as it is released.
    t = {p->rx.callback, p->rx.queue, p->rx.mode};
  }
  batch.deliver(t);
}

// A finished transfer clears busy and at once tries to start the next one, which keeps the queue
// moving without another transmit call.
void siors_mdd_tx_done(void *data) {
  siors_mdd_port *p = port_for_data(data);
  if (!p) return;
  vekt_mutex_guard l(&p->tx.lock);
  if (!p->tx.open) return;
  p->tx.busy = false;
  siors_mdd_tx_start(p);
}

void siors_mdd_event_cb(void *data, uint32_t events) {
  siors_mdd_port *p = port_for_data(data);
  if (!p || !p->port_lock_made) return;
  if (!event_put(&p->events, events)) {
    LOG2(p->device, events);
    return;
  }
  // The flag keeps the deferred call from being queued twice; words that arrive meanwhile just
  // join the ring. It is cleared again if queuing fails, so the next event makes a new attempt.
  if (!p->event_queued) {
    p->event_queued = true;
    if (dsr_enqueue(p->event_dsr, nullptr) != 1) {
      p->event_queued = false;
      F3_MSG_1(F3_SSID_DFLT, F3_LVL_ERROR, "[%d] event processing not queued", p->device);
    }
  }
}

// Binds a stream to a port and opens the device. Results: 0 success, 1 refused before anything
// changed, 2 that direction is already open, 255 no receive pool for the mode or the device did
// not open. The stream table and the open flag are set last, so a failed open leaves neither
// behind.
sio_status siors_mdd_open(sio_open_type *o) {
  if (!o) {
    F3_MSG(F3_SSID_DFLT, F3_LVL_ERROR, "open without a record");
    return 1;
  }
  // The stream table has an entry for each id below 128 only; a larger id
  // is refused rather than bound to the entry it would wrap onto.
  if (o->stream_id >= SIO_STREAM_COUNT) {
    F3_MSG_1(F3_SSID_DFLT, F3_LVL_ERROR, "open of stream %d: no such stream id", o->stream_id);
    return 1;
  }
  int32_t dev = uart_port_to_device(o->port_id);
  if (dev < 0 || dev >= (int32_t)SIORS_DEVICE_COUNT) {
    F3_MSG_1(F3_SSID_DFLT, F3_LVL_ERROR, "open of port 0x%x: no UART device", o->port_id);
    return 1;
  }
  uart_device_config cfg = uart_get_device_config((uint32_t)dev);
  siors_mdd_port *p = &g.ports[dev];
  if (!cfg.usable || !p->port_lock_made) {
    F3_MSG_1(F3_SSID_DFLT, F3_LVL_ERROR, "open of port 0x%x: device not usable", o->port_id);
    return 1;
  }
  vekt_mutex_guard l(&p->port_lock);
  if (!p->dal) {
    F3_MSG_1(F3_SSID_DFLT, F3_LVL_ERROR, "open of port 0x%x: no DAL UART device", o->port_id);
    return 1;
  }
  if (p->open) return 1;
  bool rx = o->stream_type == SIO_DIR_RX || o->stream_type == SIO_DIR_BOTH;
  bool tx = o->stream_type == SIO_DIR_TX || o->stream_type == SIO_DIR_BOTH;
  {
    vekt_mutex_guard r(&p->rx.lock);
    if (rx) {
      if (p->rx.open) return 2;
      p->rx.ring = uart_rx_ring{};
      p->rx.tail_used = o->tail_char_used;
      p->rx.tail_char = o->tail_char;
      p->rx.queue = o->rx_queue;
      p->rx.callback = o->rx_func_ptr;
      p->rx.mode = o->stream_mode;
      p->rx.flow = o->rx_flow;
      p->rx.pool = siors_pool_for(o, o->stream_mode);
      p->rx.overruns = 0;
      if (!p->rx.pool) {
        F3_MSG_1(F3_SSID_DFLT, F3_LVL_ERROR, "open: stream mode %d has no receive pool", o->stream_mode);
        return 255;
      }
      p->rx.open = true;
    }
  }
  {
    vekt_mutex_guard t(&p->tx.lock);
    if (tx) {
      if (p->tx.open) {
        // The receive side was opened just above, so it has to be closed again before the open is
        // refused.
        close_rx_part(p);
        return 2;
      }
      p->tx.queue = o->tx_queue;
      p->tx.flow = o->tx_flow;
      p->tx.current = nullptr;
      p->tx.held = nullptr;
      p->tx.remaining = 0;
      p->tx.busy = false;
      p->tx.state = SIORS_TX_IDLE;
      p->tx.open = true;
    }
  }
  // The device runs both directions at one rate: the receive rate if the stream receives,
  // otherwise the transmit rate.
  uint16_t code = rx ? o->rx_bitrate : o->tx_bitrate;
  if (o->stream_type == SIO_DIR_BOTH && o->rx_bitrate != o->tx_bitrate)
    F3_MSG_2(F3_SSID_DFLT, F3_LVL_HIGH, "receive rate %d and transmit rate %d differ: the receive rate is used",
             o->rx_bitrate, o->tx_bitrate);
  DalUartOpen dopen{siors_mdd_bitrate_to_baud(code), DALUART_PARITY_NONE, DALUART_DATA_8, DALUART_STOP_1,
                    DALUART_RTS_AUTO, 1, {}};
  const uint32_t opened = DalUart_Open(p->dal, &dopen);
  if (opened != 0) {
    if (opened == DALUART_ERR_CLAIMED)
      F3_MSG_1(F3_SSID_DFLT, F3_LVL_ERROR, "open of port 0x%x: the UART is held by an application", o->port_id);
    LOG2(p->device, code);
    // Undoes both directions, so a later open finds the port as it was. The state needs its own
    // step because close_tx_part leaves it alone.
    close_tx_part(p);
    {
      vekt_mutex_guard t(&p->tx.lock);
      p->tx.state = SIORS_TX_CLOSED;
    }
    close_rx_part(p);
    return 255;
  }
  p->powered = true;
  p->pd_reason = SIORS_PD_NONE;
  g.stream_port[o->stream_id] = o->port_id;
  p->stream_type = o->stream_type;
  p->stream_id = (sio_stream_id)o->stream_id;
  p->bitrate = code;
  p->open = true;
  LOG2(p->device, o->stream_id);
  return 0;
}

// Finds the port from the stream table, not from the port argument. The completion callback runs
// in every case, even for an unknown or already closed stream, and after the port lock is
// released.
void siors_mdd_close(sio_stream_id stream, sio_port_id, sio_done_cb done) {
  siors_mdd_port *p = nullptr;
  if (stream < 0 || (uint32_t)stream >= SIO_STREAM_COUNT || !(p = checked_port(g.stream_port[stream]))) {
    F3_MSG_1(F3_SSID_DFLT, F3_LVL_ERROR, "close of stream %d: no UART port", stream);
  } else {
    vekt_mutex_guard l(&p->port_lock);
    if (p->open) {
      {
        vekt_mutex_guard t(&p->tx.lock);
        if (p->tx.open) {
          // The check takes SIORS_TX_FLUSH_ARMED as the highest valid state; a state added after
          // it would be fatal here.
          if (p->tx.state > SIORS_TX_FLUSH_ARMED) ERR_FATAL(p->device, p->tx.state, 0);
          if (p->tx.state != SIORS_TX_IDLE) siors_stop_drain(p);
        }
        p->tx.state = SIORS_TX_CLOSED;
      }
      p->open = false;
      // The device is closed before close_tx_part frees the packet it may have been sending from.
      DalUart_Close(p->dal);
      p->powered = false;
      close_tx_part(p);
      close_rx_part(p);
      timer_clr(&p->inactivity_timer, TIMER_UNIT_MSEC, nullptr);
      g.stream_port[stream] = 0;
      p->stream_id = SIO_NO_STREAM_ID;
    }
    LOG2(p->device, stream);
  }
  if (done) done();
}

// Takes ownership of the chain: on each path it is queued, held back or freed, so the caller must
// not use it afterwards.
void siors_mdd_transmit(sio_stream_id stream, sio_port_id port, dsm_item_type *chain) {
  siors_mdd_port *p = checked_port(port);
  if (!p) {
    F3_MSG_1(F3_SSID_DFLT, F3_LVL_ERROR, "transmit on port 0x%x: no UART device", port);
    dsm_free_packet(&chain, kFile, __LINE__);
    return;
  }
  // Comes before the power check below, so a port that was powered down for inactivity is woken by
  // the packet instead of refusing it.
  siors_mdd_activity(p);
  vekt_mutex_guard l(&p->port_lock);
  vekt_mutex_guard t(&p->tx.lock);
  if (!p->powered || !p->tx.open) {
    LOG2(p->device, stream);
    F3_MSG_1(F3_SSID_DFLT, F3_LVL_ERROR, "[%d] transmit refused: port not powered or not open", p->device);
    dsm_free_packet(&chain, kFile, __LINE__);
    return;
  }
  switch (p->tx.state) {
  case SIORS_TX_IDLE:
    if (p->tx.held) {
      // Behind what a flush held back, so the order of the stream stays.
      dsm_append(&p->tx.held, &chain, kFile, __LINE__);
      return;
    }
    break;
  // This is the packet an armed flush was waiting for. It is queued normally, and packets after it
  // are held until the flush is done.
  case SIORS_TX_FLUSH_ARMED: p->tx.state = SIORS_TX_FLUSH_PENDING; break;
  case SIORS_TX_FLUSH_PENDING:
  case SIORS_TX_DRAINING:
    // A flush covers what was queued before it; this packet goes out once
    // the flush has completed.
    LOG2(p->device, p->tx.state);
    if (p->tx.held)
      dsm_append(&p->tx.held, &chain, kFile, __LINE__);
    else
      p->tx.held = chain;
    return;
  case SIORS_TX_CLOSED:
    LOG2(p->device, p->tx.state);
    F3_MSG_1(F3_SSID_DFLT, F3_LVL_ERROR, "[%d] transmit on a closed transmitter", p->device);
    dsm_free_packet(&chain, kFile, __LINE__);
    return;
  default: ERR_FATAL(p->device, p->tx.state, 0);
  }
  if (!p->tx.queue) {
    F3_MSG_1(F3_SSID_DFLT, F3_LVL_ERROR, "[%d] transmit without a transmit queue", p->device);
    dsm_free_packet(&chain, kFile, __LINE__);
    return;
  }
  dsm_enqueue(p->tx.queue, &chain, kFile, __LINE__);
  // A busy transmitter picks the packet up from the queue when siors_mdd_tx_done runs, so a start
  // is needed only when nothing is being sent. With cts_state set the packet just waits in the
  // queue.
  if (!p->tx.cts_state && !p->tx.busy)
    siors_mdd_tx_start(p);
  else
    LOG2(p->device, p->tx.busy);
}

void siors_mdd_flush_tx(sio_stream_id, sio_port_id port, sio_done_cb done) {
  siors_mdd_port *p = checked_port(port);
  if (!p) return;
  if (!done) {
    F3_MSG_1(F3_SSID_DFLT, F3_LVL_ERROR, "[%d] flush without a callback", p->device);
    return;
  }
  siors_mdd_activity(p);
  siors_flush(p, true, done, nullptr);
}

// Closes only the device. The open flags, the stream binding and queued packets stay until
// siors_mdd_close.
void siors_mdd_disable_device(sio_port_id port) {
  siors_mdd_port *p = checked_port(port);
  if (!p) return;
  vekt_mutex_guard l(&p->port_lock);
  if (p->dal) DalUart_Close(p->dal);
  p->powered = false;
}

int32_t siors_mdd_bitrate_supported(sio_port_id port, uint16_t code) {
  siors_mdd_port *p = checked_port(port);
  if (!p) return -1;
  const uint32_t baud = siors_mdd_bitrate_to_baud(code);
  vekt_mutex_guard l(&p->port_lock);
  if (!p->dal) return -1;
  // A code without a rate gives 0 here without asking the device, for instance code 16.
  return baud && DalUart_RateSupported(p->dal, baud) ? 1 : 0;
}

// Takes over a port that its client has already opened. The stream id must be free and both
// directions closed; then the record is marked open and powered without any open call to the
// device.
uint32_t siors_mdd_api_set_stream(sio_port_id port, sio_stream_id stream, DalUartDevice *dal) {
  siors_mdd_port *p = checked_port(port);
  if (!p || !dal) return 1;
  if (stream < 0 || (uint32_t)stream >= SIO_STREAM_COUNT) return 1;
  vekt_mutex_guard l(&p->port_lock);
  if (g.stream_port[stream]) {
    F3_MSG_2(F3_SSID_DFLT, F3_LVL_ERROR, "Stream id %d already open on device id %d.", stream, p->device);
    return 1;
  }
  if (p->open || p->rx.open || p->tx.open) {
    F3_MSG_1(F3_SSID_DFLT, F3_LVL_ERROR, "Port structure of device id %d already initialized.", p->device);
    return 1;
  }
  p->powered = true;
  // The driver's own device gives way to the one handed over. The comparison keeps a client from
  // losing the device if it hands over the very one the record already holds.
  if (p->dal && p->dal != dal && p->dal_own) DalUart_DeInit(p->dal);
  p->dal = dal;
  p->dal_own = false;
  make_locks(p);
  {
    vekt_mutex_guard r(&p->rx.lock);
    p->rx.open = true;
  }
  {
    vekt_mutex_guard t(&p->tx.lock);
    p->tx.open = true;
    p->tx.state = SIORS_TX_IDLE;
  }
  p->open = true;
  p->stream_id = stream;
  p->stream_type = SIO_DIR_BOTH;
  g.stream_port[stream] = port;
  LOG2(p->device, stream);
  return 0;
}

// Ends a handover by clearing the record without closing or powering down the device, which its
// owner goes on using. With dal null, siors_mdd_open refuses the port afterwards.
uint32_t siors_mdd_api_reset_stream(sio_stream_id stream) {
  if (stream < 0 || (uint32_t)stream >= SIO_STREAM_COUNT) return 1;
  siors_mdd_port *p = checked_port(g.stream_port[stream]);
  if (!p) return 1;
  vekt_mutex_guard l(&p->port_lock);
  {
    vekt_mutex_guard t(&p->tx.lock);
    if (p->tx.state != SIORS_TX_IDLE && p->tx.state != SIORS_TX_CLOSED) siors_stop_drain(p);
    p->tx.state = SIORS_TX_CLOSED;
  }
  close_tx_part(p);
  close_rx_part(p);
  p->powered = false;
  p->open = false;
  // The device stays its owner's: the driver no longer refers to it.
  p->dal = nullptr;
  g.stream_port[stream] = 0;
  p->stream_id = SIO_NO_STREAM_ID;
  return 0;
}

// Stores the flow mode for both directions, 8 for on and 1 for off. No device call is made here;
// siors_mdd_restore_flow is where the stored values reach RTS and CTS.
uint32_t siors_mdd_api_set_flowctrl(sio_port_id port, uint32_t enable) {
  F3_MSG_1(F3_SSID_DFLT, F3_LVL_LOW, "+siors_mdd_api_set_flowctrl: port_id [%08x]", port);
  int32_t dev = uart_port_to_device(port);
  if (dev < 0 || dev >= (int32_t)SIORS_DEVICE_COUNT) {
    F3_MSG_1(F3_SSID_DFLT, F3_LVL_ERROR, "siors_mdd_api_set_flowctrl: invalid device id %d", dev);
    return 1;
  }
  F3_MSG_1(F3_SSID_DFLT, F3_LVL_LOW, "siors_mdd_api_set_flowctrl: device_id [%d]", dev);
  siors_mdd_port *p = checked_port(port);
  if (!p) {
    F3_MSG(F3_SSID_DFLT, F3_LVL_ERROR, "siors_mdd_api_set_flowctrl: invalid mdd_port");
    return 1;
  }
  if (!p->tx.lock_made || !p->rx.lock_made) {
    F3_MSG(F3_SSID_DFLT, F3_LVL_ERROR, "siors_mdd_api_set_flowctrl: invalid TX or RX data struct");
    return 1;
  }
  {
    // Both locks are held so that the two directions change together. The transmit lock comes
    // first, as in siors_mdd_open when it closes the receiver; the opposite order elsewhere could
    // deadlock.
    vekt_mutex_guard t(&p->tx.lock);
    vekt_mutex_guard r(&p->rx.lock);
    p->tx.flow = p->rx.flow = enable ? 8 : 1;
  }
  F3_MSG_1(F3_SSID_DFLT, F3_LVL_LOW, "-siors_mdd_api_set_flowctrl: port_id [%08x]", port);
  return 0;
}

}  // extern "C"

bool siors_mdd_v24_drive(siors_mdd_port *p, uint32_t line, bool asserted) {
  if (line >= 3 || !p->v24_cfg[line]) return false;
  if (!g_v24_tlmm) {
    DalDeviceHandle *h = nullptr;
    if (DalDev_AttachById(DALDEVICEID_TLMM, &h) == 0 && h && h->iface->Open(h, 0) == 0)
      g_v24_tlmm = h;
    else if (h)
      DalDev_Detach(h);
  }
  if (!g_v24_tlmm) return false;
  const uint32_t cfg = p->v24_cfg[line];
  // The pin is set up once, at its first use. If that fails the flag stays false, so the next call
  // tries the set-up again.
  if (!p->v24_configured[line]) {
    // Deasserted before the pin starts to drive, so the host never sees a
    // line raised that nobody raised.
    TLMM_GpioOut(g_v24_tlmm, cfg, 0u);
    if (TLMM_ConfigGpio(g_v24_tlmm, cfg, 1u) != 0) return false;
    p->v24_configured[line] = true;
  }
  return TLMM_GpioOut(g_v24_tlmm, cfg, asserted ? 1u : 0u) == 0;
}
