// The diagnostic task's own state and the calls its files share.
#ifndef DIAG_INTERNAL_H
#define DIAG_INTERNAL_H

#include <stdint.h>

#include "diag.h"
#include "queue.h"
#include "timer.h"
#include "vekt.h"

// HDLC-off resynchronisation states.
enum : uint8_t { DIAG_RESYNC_IDLE = 0, DIAG_RESYNC_FIRST_ERROR = 1, DIAG_RESYNC_RECOVERING = 2 };

// CPU vote states.
enum : uint32_t { DIAG_CPU_UNVOTED = 1, DIAG_CPU_VOTED = 2 };

enum diag_heap_id : uint32_t { DIAG_HEAP_REQUEST = 0, DIAG_HEAP_RSP = 1, DIAG_HEAP_EVENT = 2, DIAG_HEAPS = 3 };

// The service state: one record, set to its initial values at start.
struct diag_srv_state_type {
  uint8_t mask_change_pending; // bit 0 event, 1 log, 2 message
  uint8_t preset_id;           // under preset_cs
  uint8_t preset_count;
  uint8_t drop_threshold; // percent
  uint8_t drop_step;      // percent
  uint8_t drop_percent;
  uint8_t drop_percent_last;
  uint8_t services_initialised;
  uint8_t flush_timed_out;
  uint8_t tx_notify_pending;
  uint8_t drain_timer_running;
  uint8_t port_event;
  uint8_t security_locked;
  uint8_t drop_cb_registered;
  uint8_t hdlc_off_resync;
  uint8_t idle_running; // re-entry guard of the idle processing
  uint32_t drain_period_ms;
  uint32_t cpu_vote_flag;
  uint32_t internal_sigs; // under int_sig_cs
  uint32_t activity;
  uint32_t task_started;
  uint32_t busy_mask;
  uint32_t first_rx;
  uint32_t deferred_internal;
  uint32_t hdlc_off_err_bytes;
  uint32_t cpu_vote_state;
  uint32_t rx_bad_frames;
  uint32_t dog_handle;    // the task's watchdog client
  uint32_t dog_period_ms; // how often it reports; 0: no report timer
};

extern diag_srv_state_type diag_srv;

// The named critical sections, created by diag_init in this order.
struct diag_locks_type {
  vekt_mutex_t sleep_vote_cs;   // "MUTEX_DIAG_SLEEP_VOTE_CS"
  vekt_mutex_t int_sig_cs;      // "MUTEX_DIAG_INT_SIG_CS"
  vekt_mutex_t conn_changed_cs; // "MUTEX_DIAG_CONN_CHANGED_SIG_CS"
  vekt_mutex_t data_flow_cs;    // "MUTEX_DIAG_DATA_FLOW_CTRL"
  vekt_mutex_t preset_cs;       // "MUTEX_DIAG_CUR_PRESET_ID_CS"
  vekt_mutex_t tx_mode_cs;      // "MUTEX_DIAG_TX_MODE_DRAIN_CS"
  vekt_mutex_t idle_cs;         // "MUTEX_DIAG_IDLE_PROCESS"
};

extern diag_locks_type diag_locks;

// The task's timers.
struct diag_timers_type {
  timer_type wait;        // DIAG_WAIT_TIMER_SIG
  timer_type tx;          // DIAG_TX_SIG, 1 ms
  timer_type drain;       // DIAG_DRAIN_TIMER_SIG
  timer_type drain_host;  // the same, waking the processor while the host works
  timer_type rsp;         // DIAG_RSP_SIG, 1 ms
  timer_type delayed_rsp; // DIAG_DELAYED_RSP_SIG, 1 ms
  timer_type flush;       // DIAG_FLUSH_TIMER_SIG
  timer_type mask_change; // sets DIAG_INT_MASK_UPDATE_SIG
  timer_type hdlc_off;    // back to HDLC framing
  timer_type rpt;         // DIAG_RPT_TIMER_SIG: the watchdog report
};

extern diag_timers_type diag_timers;

// A request queued by another task: the header, then the request bytes.
struct diag_req_queue_item {
  queue_link_type link;
  diag_cmd_rsp callback;
  void *parameter;
  uint32_t flag;
  uint32_t length;
  uint8_t request[];
};

extern queue_type diag_req_q;

// A failed OS call of the service's own set-up or signalling.
#define DIAG_CHECK(call)                                                                                               \
  do {                                                                                                                 \
    if ((call) != 0) ERR_FATAL(0, 0, 0);                                                                               \
  } while (0)

void diag_heaps_init(void);
void diag_idle_init(void);
void diag_idle_processing(void);
void diag_drop_stats_check(void);
void diag_rx_init(void);
void diag_rx_process(void);
// Forgets the partly decoded input and the unframed mode's resynchronisation.
void diag_rx_reset(void);
void diag_mask_change_announce(void);
void diag_hdlc_cmd_register(void);
// The receive buffer (DIAG_RX_BUF_SIZE bytes) requests are decoded into.
uint8_t *diag_rx_buffer(void);
// Replays the stored request files at task start, one request per pass.
void diag_stored_files_replay(void);
// Writes ".DIAGCFG" with the present event-report setting.
void diag_cfg_write(void);
// The HDLC-off timer: stopped by the switch command and a good packet.
void diag_hdlc_off_timer_stop(void);

#endif
