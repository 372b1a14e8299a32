// The diagnostic task: its start, the set-up of the service, and the signal
// loop that serves one signal per pass so that input, responses and drains
// interleave and no single kind of work starves the others.
#include <string.h>

#include "atomic_ops.h"
#include "diag_compress.h"
#include "diag_event.h"
#include "diag_internal.h"
#include "diag_log.h"
#include "diagbuf.h"
#include "diagcomm_io.h"
#include "diagcomm_port.h"
#include "diagcomm_remote.h"
#include "diagcomm_sio.h"
#include "diagdsm.h"
#include "diag_fwd.h"
#include "diagdiag.h"
#include "dog.h"
#include "err.h"
#include "f3_msg.h"
#include "npa.h"
#include "osal.h"
#include "rcinit.h"
#include "tx_port.h"

namespace {

constexpr diag_srv_state_type initial_state() {
  diag_srv_state_type s{};
  s.preset_id = 1;
  s.preset_count = 1;
  s.drop_threshold = 5;
  s.drop_step = 5;
  s.drain_period_ms = DIAG_DEFAULT_DRAIN_PERIOD_MS;
  s.cpu_vote_flag = 1;
  s.first_rx = 1;
  s.cpu_vote_state = DIAG_CPU_UNVOTED;
  return s;
}

// The service is locked when the configured security code differs from the
// built-in default; both are settings of the build, equal as delivered.
constexpr uint8_t kSecurityCodeDefault[8] = {0, 0, 0, 0, 0, 0, 0, 0};
constexpr uint8_t kSecurityCodeConfigured[8] = {0, 0, 0, 0, 0, 0, 0, 0};

osal_tcb_type g_tcb;
vekt_thread_t g_thread;
bool g_sig_ready;

constexpr char kCpuResource[] = "/core/cpu/vdd";
npa_client_handle g_cpu_client;
npa_client_handle g_cpu_test_client;

void cpu_resource_available(void *, unsigned int, void *, unsigned int) {
  g_cpu_client = npa_create_sync_client(kCpuResource, "DIAG_NPA_CLIENT", NPA_CLIENT_REQUIRED, 0, nullptr);
  g_cpu_test_client = npa_create_sync_client(kCpuResource, "DIAGTEST_NPA_CLIENT", NPA_CLIENT_REQUIRED, 0, nullptr);
}

void mask_change_timer_cb(timer_cb_data_type) {
  timer_clr(&diag_timers.mask_change, TIMER_UNIT_MSEC, nullptr);
  diag_set_internal_sigs(DIAG_INT_MASK_UPDATE_SIG);
}

// No good unframed packet came in time: back to HDLC framing.
void hdlc_off_timer_cb(timer_cb_data_type) {
  timer_clr(&diag_timers.hdlc_off, TIMER_UNIT_MSEC, nullptr);
  diagbuf_hdlc_off_clear();
  diag_srv.hdlc_off_resync = DIAG_RESYNC_IDLE;
  diag_srv.hdlc_off_err_bytes = 0;
}

void def_signal_timer(timer_type *timer, uint32_t sig) {
  if (timer_def(timer, nullptr, TIMER_NOTIFY_SIGNAL, &g_tcb.signal, sig) != TIMER_OK) ERR_FATAL(sig, 0, 0);
}

void def_callback_timer(timer_type *timer, timer_t1_cb_type cb) {
  if (timer_def(timer, nullptr, TIMER_NOTIFY_DATA_CB, reinterpret_cast<void *>(cb), 0) != TIMER_OK)
    ERR_FATAL(0, 0, 0);
}

void arm(timer_type *timer, uint32_t ms) {
  if (timer_set(timer, ms, 0, TIMER_UNIT_MSEC) != TIMER_OK) ERR_FATAL(ms, 0, 0);
}

void set_sigs(uint32_t bits) { DIAG_CHECK(osal_set_sigs(&g_tcb, bits, nullptr)); }
void clear_sigs(uint32_t bits) { DIAG_CHECK(osal_reset_sigs(&g_tcb, bits, nullptr)); }

void start_drain_timer() {
  if (diag_srv.drain_timer_running || diag_srv.drain_period_ms == 0) return;
  diag_srv.drain_timer_running = 1;
  arm((diag_srv.activity & DIAG_ACTIVITY_HOST) ? &diag_timers.drain_host : &diag_timers.drain,
      diag_srv.drain_period_ms);
}

// The notifies run from any context: a masked processor cannot signal the
// task, so a 1 ms timer does it instead.
void notify(uint32_t sig, timer_type *timer) {
  if (!g_sig_ready) return;
  if (vekt_irq_disabled()) arm(timer, 1);
  else set_sigs(sig);
}

void drain(uint32_t mask) {
  if (!diagcomm_status()) return;
  diag_sleep_vote(DIAG_SLEEP_CLIENT_TASK, 0);
  if (diagbuf_drain(DIAG_DRAIN_WAIT_SIGS | mask) == DIAGBUF_DRAIN_EMPTY) diag_sleep_vote(DIAG_SLEEP_CLIENT_TASK, 1);
}

// DTR fell: the tool is gone, and what it set up goes with it.
void disconnect_process() {
  msg_set_all_masks(0, 0);
  diag_log_config_mask(DIAG_LOG_ALL_CODES, false, 0, 1);
  diag_event_clear_masks();
  diag_activity_clear(DIAG_ACTIVITY_HOST | DIAG_ACTIVITY_FLUSH);
  // The port put the framing back to HDLC when DTR fell; the watch over
  // bad unframed input and the partly decoded input go too.
  diag_hdlc_off_timer_stop();
  diag_rx_reset();
  diagcomm_sio_drop_inbound(nullptr);
}

// One internal bit per pass, in this order.
constexpr uint32_t kInternalOrder[] = {
    DIAG_INT_FEAT_UPDATE_SIG, DIAG_INT_DATA_FLOW_SIG, DIAG_INT_CTRL_REG_SIG,    DIAG_INT_MASK_UPDATE_SIG,
    DIAG_INT_SEND_REG_TBL_SIG, DIAG_INT_FLUSH_BUF_SIG, DIAG_INT_DRAIN_TIMER_SIG, DIAG_INT_SEND_LOG_MODE_SIG,
    DIAG_INT_RESEND_MASKS_SIG,
};

void internal_process() {
  osal_enter_crit_sect(&diag_locks.int_sig_cs);
  uint32_t word = diag_srv.internal_sigs;
  uint32_t bit = 0;
  for (uint32_t b : kInternalOrder)
    if (word & b) {
      bit = b;
      break;
    }
  // Bits no one serves (0x20000, 0x10000, 0x400000 and any stray one) are
  // only cleared, or the task would be woken for them for ever.
  diag_srv.internal_sigs = bit ? word & ~bit : 0;
  osal_exit_crit_sect(&diag_locks.int_sig_cs);

  switch (bit) {
  case DIAG_INT_MASK_UPDATE_SIG:
    diag_mask_change_announce();
    break;
  case DIAG_INT_SEND_REG_TBL_SIG:
    // The table report's delayed responses, to the host. No control
    // message carries our tables to the modem (it sends its own, type 1,
    // and takes none), so nothing of this goes out on its channel.
    diagpkt_table_report_send();
    break;
  case DIAG_INT_FLUSH_BUF_SIG:
    diagbuf_flush_timeout(0);
    break;
  case DIAG_INT_DRAIN_TIMER_SIG:
    start_drain_timer();
    break;
  case DIAG_INT_DATA_FLOW_SIG: {
    // Marking the modem's data flow on waits for its control channel; the
    // bits deferred until then are raised now.
    uint32_t deferred = diag_srv.deferred_internal;
    diag_srv.deferred_internal = 0;
    if (deferred) diag_set_internal_sigs(deferred);
    break;
  }
  case DIAG_INT_FEAT_UPDATE_SIG:
    diagcomm_ctrl_send_feature_mask();
    break;
  case DIAG_INT_RESEND_MASKS_SIG:
    diag_remote_masks_resend();
    break;
  case DIAG_INT_SEND_LOG_MODE_SIG:
    diagcomm_ctrl_send_trace_path();
    break;
  default:
    break;
  }

  osal_enter_crit_sect(&diag_locks.int_sig_cs);
  if (diag_srv.internal_sigs) set_sigs(DIAG_INTERNAL_SIG);
  else clear_sigs(DIAG_INTERNAL_SIG);
  osal_exit_crit_sect(&diag_locks.int_sig_cs);
}

// Serves the first signal set, in this order, clearing it first.
void serve_one(uint32_t sigs, uint32_t mask) {
  static constexpr uint32_t kOrder[] = {
      DIAG_COMM_CLOSE_SIG, DIAG_COMM_OPEN_SIG, DIAG_COMM_DISCONNECT_SIG, DIAG_CTRL_MSG_SIG,
      DIAG_EVENT_PEND_SIG, DIAG_RX_SIG,        DIAG_RSP_SIG,             DIAG_DELAYED_RSP_SIG,
      DIAG_INTERNAL_SIG,   DIAG_EVENT_DRAIN_SIG, DIAG_DRAIN_TIMER_SIG,   DIAG_TX_SIG,
  };
  uint32_t sig = 0;
  for (uint32_t s : kOrder)
    if (sigs & s) {
      sig = s;
      break;
    }
  if (sig == 0) return;
  // The internal signal is cleared and set again by its own handler.
  if (sig != DIAG_INTERNAL_SIG) clear_sigs(sig);

  switch (sig) {
  case DIAG_COMM_CLOSE_SIG:
    diagcomm_ctrl_close(DIAGCOMM_PORT_SIO, 0);
    diagcomm_cmd_close(DIAGCOMM_PORT_SIO, 0);
    diagcomm_sio_close(0);
    break;
  case DIAG_COMM_OPEN_SIG:
    // The modem's control and data connections once the host's data
    // connection is open: their reader polls every 100 ms, which an image
    // whose host port failed to open must not pay for in its sleep (the
    // host's control and command connections have no transport on a
    // serial port nor on the USB diagnostic function: their records keep
    // io_type "not chosen", and the opens below open nothing).
    diagcomm_ctrl_open(DIAGCOMM_PORT_SIO, 0);
    diagcomm_cmd_open(DIAGCOMM_PORT_SIO, 0);
    diagcomm_sio_open(0);
    if (diagcomm_status()) diagcomm_remote_open();
    break;
  case DIAG_CTRL_MSG_SIG:
    // A datagram of the modem's control, data or command connection.
    diagcomm_remote_process();
    break;
  case DIAG_COMM_DISCONNECT_SIG:
    disconnect_process();
    break;
  case DIAG_EVENT_PEND_SIG:
    diag_srv.port_event = 0;
    diag_event_stale();
    break;
  case DIAG_RX_SIG:
    diag_rx_process();
    break;
  case DIAG_RSP_SIG:
    // Run whether or not the host is there: responses to other tasks go to
    // their callbacks, and the framer drops what the absent host would get,
    // which is what frees the response heap.
    diagpkt_send_responses();
    diag_sleep_vote(DIAG_SLEEP_CLIENT_TASK, 1);
    break;
  case DIAG_DELAYED_RSP_SIG:
    diag_sleep_vote(DIAG_SLEEP_CLIENT_TASK, 0);
    diagpkt_send_delayed_responses();
    diag_sleep_vote(DIAG_SLEEP_CLIENT_TASK, 1);
    break;
  case DIAG_INTERNAL_SIG:
    internal_process();
    break;
  case DIAG_EVENT_DRAIN_SIG:
    diag_event_drain();
    break;
  case DIAG_DRAIN_TIMER_SIG:
    diag_srv.drain_timer_running = 0;
    if (diagcomm_status()) diagbuf_send_pending();
    drain(mask);
    break;
  case DIAG_TX_SIG:
    diag_srv.tx_notify_pending = 0;
    drain(mask);
    // The modem's packets that waited for host items.
    diagcomm_remote_process();
    break;
  }
}

void diag_init() {
  // The task record of "diag" is the thread running this.
  g_thread = vekt_thread_get_id();
  DIAG_CHECK(osal_create_sig(g_thread, &g_tcb));
  g_sig_ready = true;

  DIAG_CHECK(osal_init_crit_sect(&diag_locks.sleep_vote_cs));
  DIAG_CHECK(osal_init_crit_sect(&diag_locks.int_sig_cs));
  DIAG_CHECK(osal_init_crit_sect(&diag_locks.conn_changed_cs));
  DIAG_CHECK(osal_init_crit_sect(&diag_locks.data_flow_cs));
  DIAG_CHECK(osal_init_crit_sect(&diag_locks.preset_cs));
  DIAG_CHECK(osal_init_crit_sect(&diag_locks.tx_mode_cs));

  // The CPU-vote clients come when "/core/cpu/vdd" does.
  npa_resource_available(kCpuResource, cpu_resource_available, nullptr);
  // Waiting for later layers: the local feature mask (with the modem's
  // control channel) and the log trace channel (the software tracer).
  diag_srv.dog_handle = dog_register((uint32_t)(uintptr_t)g_thread, DIAG_DOG_TIMEOUT_MS);
  diag_srv.dog_period_ms = dog_get_report_period(diag_srv.dog_handle);
  if (diag_srv.dog_period_ms) {
    def_signal_timer(&diag_timers.rpt, DIAG_RPT_TIMER_SIG);
    arm(&diag_timers.rpt, diag_srv.dog_period_ms);
  }

  def_signal_timer(&diag_timers.wait, DIAG_WAIT_TIMER_SIG);
  def_signal_timer(&diag_timers.tx, DIAG_TX_SIG);
  def_signal_timer(&diag_timers.drain, DIAG_DRAIN_TIMER_SIG);
  // While the host tool is at work the drain wakes a sleeping processor:
  // deferred, what the tool asked to see would sit in the buffer until
  // something else woke the system.
  if (timer_def(&diag_timers.drain_host, &timer_non_defer_group, TIMER_NOTIFY_SIGNAL, &g_tcb.signal,
                DIAG_DRAIN_TIMER_SIG) != TIMER_OK)
    ERR_FATAL(DIAG_DRAIN_TIMER_SIG, 0, 0);
  def_signal_timer(&diag_timers.rsp, DIAG_RSP_SIG);
  def_signal_timer(&diag_timers.delayed_rsp, DIAG_DELAYED_RSP_SIG);
  def_signal_timer(&diag_timers.flush, DIAG_FLUSH_TIMER_SIG);
  def_callback_timer(&diag_timers.mask_change, mask_change_timer_cb);
  def_callback_timer(&diag_timers.hdlc_off, hdlc_off_timer_cb);
  diag_srv.tx_notify_pending = 0;
  diag_srv.drain_timer_running = 0;
  diag_srv.port_event = 0;

  // The connection table and the buffering modes come with the port layer
  // and the forwarding task.
  diag_srv.security_locked = memcmp(kSecurityCodeDefault, kSecurityCodeConfigured, 8) != 0;
  diag_heaps_init();
  // The forwarding and compression tasks' work is this task's (their
  // queues and pools come with the port layer below).

  if (!diag_srv.services_initialised) {
    diagbuf_init();
    msg_init();
    diag_event_init();
    diag_log_init();
    diag_srv.services_initialised = 1;
  }
  diag_idle_init();
  queue_init(&diag_req_q);
  diagpkt_rsp_init();
  diagpkt_table_report_register();
  diag_hdlc_cmd_register();
  diag_rx_init();
  diagdiag_init();
  diagcomm_cfg_init();
  diag_buffering_init();
  // The service's ten pools, the forwarding queue over the remote data
  // pool, then the host queues and the device mapper's open and close
  // handlers.
  diagdsm_init();
  diag_fwd_init();
  diagcomm_sio_init();
  // The modem's data connection waits for the host port's open; the control
  // connections of both sides and the host's command connection start closed.
  diagcomm_ctrl_init(DIAGCOMM_PORT_SMD, 0);
  diagcomm_ctrl_init(DIAGCOMM_PORT_SIO, 0);
  diagcomm_cmd_init(DIAGCOMM_PORT_SIO, 0);
}

} // namespace

diag_srv_state_type diag_srv = initial_state();
diag_locks_type diag_locks;
diag_timers_type diag_timers;
queue_type diag_req_q;

namespace {

ULONG g_task_run; // the kernel run that started the task

void forget_run() {
  diag_srv = initial_state();
  diag_locks = diag_locks_type{};
  diag_timers = diag_timers_type{};
  diag_req_q = queue_type{};
  g_tcb = osal_tcb_type{};
  g_thread = vekt_thread_t{};
  g_sig_ready = false;
  g_cpu_client = nullptr;
  g_cpu_test_client = nullptr;
}

} // namespace

void diag_hdlc_off_timer_stop() { timer_clr(&diag_timers.hdlc_off, TIMER_UNIT_MSEC, nullptr); }

extern "C" void diag_task(uint32_t) {
  // The task's state (its started flag, locks, timers, queue and votes)
  // belongs to the kernel run that started it: a new run (a test booting a
  // fresh board) starts the task again, as a power-on does.
  if (diag_srv.task_started && g_task_run != tx_port_run_count()) forget_run();
  if (!atomic_cas(&diag_srv.task_started, 0, 1)) return;
  g_task_run = tx_port_run_count();
  osal_thread_set_name("diag_task");
  diag_init();
  rcinit_handshake_startup();

  // The host and modem channels are set up by the port layer when it comes;
  // the host port here is whatever binding registered itself.
  diagcomm_sio_set_rx_notify(diag_rx_notify);
  diag_sleep_vote(DIAG_SLEEP_CLIENT_TASK, 0);
  // Stored requests run before any live one.
  diag_stored_files_replay();
  diag_event_report(414);
  diag_sleep_vote(DIAG_SLEEP_CLIENT_TASK, 1);
  // The subsystem 50 table comes with the common commands.
  diag_event_clear_masks();
  diag_wait(0);
}

extern "C" uint32_t diag_wait(uint32_t mask) {
  for (;;) {
    uint32_t sigs = osal_wait(&g_tcb, mask | DIAG_TASK_SIGS);
    diag_kick_watchdog();
    // The report and reserved bits have no handler of their own: cleared
    // here, or the loop would spin on them.
    if (uint32_t unserved = sigs & (DIAG_RPT_TIMER_SIG | DIAG_RESERVED_SIG) & ~mask) clear_sigs(unserved);
    diag_drop_stats_check();
    if (sigs & mask) return sigs;
    serve_one(sigs, mask);
    diag_idle_processing();
  }
}

extern "C" osal_tcb_type *diag_tcb(void) { return &g_tcb; }

extern "C" void diag_kick_watchdog(void) {
  dog_client_report(diag_srv.dog_handle);
  if (diag_srv.dog_period_ms) arm(&diag_timers.rpt, diag_srv.dog_period_ms);
}
extern "C" bool diag_task_is_current(void) { return g_thread != nullptr && vekt_thread_get_id() == g_thread; }

extern "C" void diag_rx_notify(void) {
  if (g_sig_ready) set_sigs(DIAG_RX_SIG);
}

extern "C" void diag_tx_notify(void) {
  if (!g_sig_ready || diag_srv.tx_notify_pending) return;
  diag_srv.tx_notify_pending = 1;
  notify(DIAG_TX_SIG, &diag_timers.tx);
}

extern "C" void diag_rsp_notify(void) { notify(DIAG_RSP_SIG, &diag_timers.rsp); }
extern "C" void diag_delayed_rsp_notify(void) { notify(DIAG_DELAYED_RSP_SIG, &diag_timers.delayed_rsp); }

extern "C" uint32_t diag_set_internal_sigs(uint32_t bits) {
  if (!g_sig_ready) return 0;
  osal_enter_crit_sect(&diag_locks.int_sig_cs);
  uint32_t previous = diag_srv.internal_sigs;
  diag_srv.internal_sigs |= bits;
  set_sigs(DIAG_INTERNAL_SIG);
  osal_exit_crit_sect(&diag_locks.int_sig_cs);
  return previous;
}

extern "C" uint32_t diag_clear_internal_sigs(uint32_t bits) {
  if (!g_sig_ready) return 0;
  osal_enter_crit_sect(&diag_locks.int_sig_cs);
  uint32_t previous = diag_srv.internal_sigs;
  diag_srv.internal_sigs &= ~bits;
  if (diag_srv.internal_sigs == 0) clear_sigs(DIAG_INTERNAL_SIG);
  osal_exit_crit_sect(&diag_locks.int_sig_cs);
  return previous;
}

extern "C" void diag_suspend(uint32_t ms, uint32_t) {
  if (ms == 0) return;
  arm(&diag_timers.wait, ms);
  diag_wait(DIAG_WAIT_TIMER_SIG);
  clear_sigs(DIAG_WAIT_TIMER_SIG);
}

extern "C" void diag_pause(uint32_t ms) {
  if (ms == 0) return;
  arm(&diag_timers.wait, ms);
  osal_wait(&g_tcb, DIAG_WAIT_TIMER_SIG);
  diag_kick_watchdog();
  clear_sigs(DIAG_WAIT_TIMER_SIG);
}

extern "C" void diag_flush_wait(void) {
  uint32_t sigs = osal_wait(&g_tcb, DIAG_TX_FLUSH_SIG | DIAG_FLUSH_TIMER_SIG);
  diag_kick_watchdog();
  if (sigs & DIAG_FLUSH_TIMER_SIG) {
    diag_srv.flush_timed_out = 1;
    F3_MSG(F3_SSID_DIAG, F3_LVL_HIGH, "diag: transmit flush timed out");
  }
  clear_sigs(DIAG_TX_FLUSH_SIG | DIAG_FLUSH_TIMER_SIG);
}

extern "C" void diag_flush_done(void) {
  if (!g_sig_ready) return;
  set_sigs(DIAG_TX_FLUSH_SIG);
  timer_clr(&diag_timers.flush, TIMER_UNIT_MSEC, nullptr);
  diag_srv.flush_timed_out = 0;
}

extern "C" void diag_cpu_vote(void) {
  if (!g_cpu_client) {
    F3_MSG(F3_SSID_DIAG, F3_LVL_HIGH, "diag: no CPU vote client on /core/cpu/vdd");
    return;
  }
  npa_issue_request(g_cpu_client, 1);
}

extern "C" void diag_cpu_unvote(void) {
  if (!g_cpu_client) {
    F3_MSG(F3_SSID_DIAG, F3_LVL_HIGH, "diag: no CPU vote client on /core/cpu/vdd");
    return;
  }
  npa_cancel_request(g_cpu_client);
}

extern "C" void diag_sleep_vote(uint32_t client, uint8_t idle) {
  if (!diag_srv.cpu_vote_flag || client >= DIAG_SLEEP_CLIENTS || !g_sig_ready) return;
  if (idle) diag_srv.busy_mask &= ~(1u << client);
  else diag_srv.busy_mask |= 1u << client;
  // Only a request from the host tool holds the processor up.
  const bool hold = (diag_srv.activity & DIAG_ACTIVITY_HOST) && diag_srv.busy_mask;
  if (!idle && !hold) return;
  if (idle && hold) return;
  osal_enter_crit_sect(&diag_locks.sleep_vote_cs);
  if (!idle && diag_srv.cpu_vote_state != DIAG_CPU_VOTED) {
    diag_cpu_vote();
    diag_srv.cpu_vote_state = DIAG_CPU_VOTED;
  } else if (idle && diag_srv.cpu_vote_state != DIAG_CPU_UNVOTED) {
    diag_cpu_unvote();
    diag_srv.cpu_vote_state = DIAG_CPU_UNVOTED;
  }
  osal_exit_crit_sect(&diag_locks.sleep_vote_cs);
}

extern "C" void diag_set_drain_period(uint32_t ms) {
  diag_srv.drain_period_ms = ms;
  if (ms == 0) {
    if (diag_srv.drain_timer_running && g_sig_ready) {
      timer_clr(&diag_timers.drain, TIMER_UNIT_MSEC, nullptr);
      timer_clr(&diag_timers.drain_host, TIMER_UNIT_MSEC, nullptr);
    }
    diag_srv.drain_timer_running = 0;
  } else if (!diag_srv.drain_timer_running) {
    diag_set_internal_sigs(DIAG_INT_DRAIN_TIMER_SIG);
  }
}

extern "C" uint32_t diag_get_drain_period(void) { return diag_srv.drain_period_ms; }
extern "C" bool diag_drain_timer_startable(void) {
  return !__atomic_load_n(&diag_srv.drain_timer_running, __ATOMIC_RELAXED) &&
         __atomic_load_n(&diag_srv.drain_period_ms, __ATOMIC_RELAXED) != 0;
}
extern "C" void diag_set_cpu_vote_flag(uint32_t value) { diag_srv.cpu_vote_flag = value; }
extern "C" uint8_t diag_security_locked(void) { return diag_srv.security_locked; }

extern "C" bool diag_set_preset_id(uint8_t id) {
  if (id != 1) {
    F3_MSG_1(F3_SSID_DIAG, F3_LVL_HIGH, "diag: preset id %d refused", id);
    return false;
  }
  // The modem's preset support and count come with its control channel;
  // without it there is this side's one preset.
  osal_enter_crit_sect(&diag_locks.preset_cs);
  diag_srv.preset_id = id;
  osal_exit_crit_sect(&diag_locks.preset_cs);
  // Resending the masks and control message 13 go to the modem.
  return true;
}

extern "C" uint8_t diag_get_preset_id(void) { return diag_srv.preset_id; }

extern "C" bool diag_is_busy(void) {
  return (diag_srv.busy_mask & 0xEu) != 0 || diag_event_pending() ||
         (diag_srv.activity & (DIAG_ACTIVITY_BIT_2 | DIAG_ACTIVITY_BIT_3)) != 0;
}

extern "C" bool diag_services_initialised(void) { return diag_srv.services_initialised != 0; }
extern "C" uint32_t diag_activity_get(void) { return diag_srv.activity; }
extern "C" void diag_activity_set(uint32_t bits) { atomic_and_or(&diag_srv.activity, ~0u, bits); }
extern "C" void diag_activity_clear(uint32_t bits) { atomic_and_or(&diag_srv.activity, ~bits, 0); }
extern "C" uint32_t diag_busy_mask_get(void) { return diag_srv.busy_mask; }

extern "C" void diag_set_drop_threshold(uint8_t threshold, uint8_t step) {
  diag_srv.drop_threshold = threshold;
  diag_srv.drop_step = step;
}

extern "C" uint8_t diag_drop_percentage(void) { return diag_srv.drop_percent; }
