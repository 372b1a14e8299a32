/* The diagnostic task: the one task that owns the diagnostic service's
 * state, decodes requests from the host, dispatches them, drains the
 * outbound buffer and serves the rest of the service through its signals. */
#ifndef DIAG_H
#define DIAG_H

#include <stdbool.h>
#include <stdint.h>

#include "diagpkt.h"
#include "osal.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DIAG_TASK_NAME "diag"
#define DIAG_TASK_PRIORITY 226u
#define DIAG_TASK_STACK_SIZE 0x4000u
#define DIAG_RX_BUF_SIZE 16384u
/* The task's watchdog time-out. */
#define DIAG_DOG_TIMEOUT_MS 60000u

/* Task signal bits. */
#define DIAG_RPT_TIMER_SIG 0x1u
#define DIAG_RX_SIG 0x2u
#define DIAG_COMM_DISCONNECT_SIG 0x8u
#define DIAG_EVENT_DRAIN_SIG 0x10u
#define DIAG_DELAYED_RSP_SIG 0x40u
#define DIAG_TX_SIG 0x80u
#define DIAG_WAIT_TIMER_SIG 0x100u
#define DIAG_RSP_SIG 0x200u
#define DIAG_COMM_OPEN_SIG 0x800u
#define DIAG_COMM_CLOSE_SIG 0x1000u
#define DIAG_EVENT_PEND_SIG 0x10000u
#define DIAG_INTERNAL_SIG 0x20000u
#define DIAG_TX_FLUSH_SIG 0x40000u
#define DIAG_CTRL_MSG_SIG 0x80000u
#define DIAG_FLUSH_TIMER_SIG 0x100000u
#define DIAG_DRAIN_TIMER_SIG 0x200000u
#define DIAG_RESERVED_SIG 0x1000000u
/* What diag_wait always waits for beside its caller's mask. */
#define DIAG_TASK_SIGS 0x12B1ADBu
/* The drain stops for these (beside its caller's mask). */
#define DIAG_DRAIN_WAIT_SIGS 0x21Au

/* Internal signal bits (diag_set_internal_sigs). */
#define DIAG_INT_FEAT_UPDATE_SIG 0x4u
#define DIAG_INT_CTRL_REG_SIG 0x1u
#define DIAG_INT_MASK_UPDATE_SIG 0x400u
#define DIAG_INT_SEND_REG_TBL_SIG 0x8u
#define DIAG_INT_FLUSH_BUF_SIG 0x8000u
#define DIAG_INT_DRAIN_TIMER_SIG 0x200u
#define DIAG_INT_SEND_LOG_MODE_SIG 0x100000u
#define DIAG_INT_RESEND_MASKS_SIG 0x2u
#define DIAG_INT_DATA_FLOW_SIG 0x1000000u

/* Activity flags. */
#define DIAG_ACTIVITY_HOST 0x1u     /* a whole request came from the host tool */
#define DIAG_ACTIVITY_CALLBACK 0x2u /* a request with a completion callback is being handled */
#define DIAG_ACTIVITY_BIT_2 0x4u
#define DIAG_ACTIVITY_BIT_3 0x8u
#define DIAG_ACTIVITY_FLUSH 0x10u   /* the outbound buffer is being flushed */

/* CPU-vote clients. */
#define DIAG_SLEEP_CLIENT_TASK 0u
#define DIAG_SLEEP_CLIENTS 4u

#define DIAG_IDLE_PROC_SLOTS 10u
#define DIAG_DEFAULT_DRAIN_PERIOD_MS 200u

/* ---- the task ------------------------------------------------------------- */

/* Entry of the start-up task "diag". */
void diag_task(uint32_t argument);
/* Serves signals until a bit of mask arrives; the signals of that wake-up.
 * Mask 0 never returns. Diag task only. */
uint32_t diag_wait(uint32_t mask);
/* The task's signal record. */
osal_tcb_type *diag_tcb(void);
/* Whether the caller runs on the diag task. */
bool diag_task_is_current(void);
/* Reports the task to the watchdog and re-arms its report timer; every
 * wait of the task calls it when it wakes. Diag task only. */
void diag_kick_watchdog(void);

/* ---- requests to the task: any task; the notifies also in interrupts ------ */

void diag_rx_notify(void);
void diag_tx_notify(void);
void diag_rsp_notify(void);
void diag_delayed_rsp_notify(void);
uint32_t diag_set_internal_sigs(uint32_t bits);
uint32_t diag_clear_internal_sigs(uint32_t bits);
/* Copies the request; the callback gets the response on the diag task. */
bool diag_queue_request(const void *request, uint32_t length, diag_cmd_rsp callback, void *parameter);

typedef void (*diag_idle_processing_ftype)(void *parameter);
bool diag_idle_processing_register(diag_idle_processing_ftype callback, void *parameter);
bool diag_idle_processing_unregister(diag_idle_processing_ftype callback, void *parameter);

/* ---- waits of the diag task -------------------------------------------------- */

void diag_suspend(uint32_t ms, uint32_t mode);
void diag_pause(uint32_t ms);
void diag_flush_wait(void);
/* Flush callback of the port: any context. */
void diag_flush_done(void);

/* ---- service state ------------------------------------------------------------ */

/* idle 0: busy, 1: idle. */
void diag_sleep_vote(uint32_t client, uint8_t idle);
void diag_set_drain_period(uint32_t ms);
uint32_t diag_get_drain_period(void);
/* Whether internal bit 0x200 would arm the drain timer now: it is not
 * running and the period is not 0. Any task reads it. */
bool diag_drain_timer_startable(void);
/* Request 1 on "/core/cpu/vdd" through "DIAG_NPA_CLIENT", or its cancel. */
void diag_cpu_vote(void);
void diag_cpu_unvote(void);
void diag_set_cpu_vote_flag(uint32_t value);
uint8_t diag_security_locked(void);
bool diag_set_preset_id(uint8_t id);
uint8_t diag_get_preset_id(void);
bool diag_is_busy(void);
/* True once diag_init has set up the buffer and the message, event and log
 * services; the buffer refuses every allocation until then. */
bool diag_services_initialised(void);
uint32_t diag_activity_get(void);
void diag_activity_set(uint32_t bits);
void diag_activity_clear(uint32_t bits);
uint32_t diag_busy_mask_get(void);
/* Drop-report threshold and step in percent, and the current drop rate. */
void diag_set_drop_threshold(uint8_t threshold, uint8_t step);
uint8_t diag_drop_percentage(void);

/* ---- private heaps ---------------------------------------------------------------- */

void *diag_request_malloc(uint32_t size);
void diag_request_free(void *block);
void *diag_rsp_malloc(uint32_t size);
void diag_rsp_free(void *block);
void *diag_event_malloc(uint32_t size);
void diag_event_free(void *block);

/* ---- receive path ------------------------------------------------------------------ */

/* Requests whose frame check or unframed packet was bad and was dropped. */
uint32_t diag_rx_bad_frame_count(void);
/* The packet filter's allow list. */
bool diagpkt_filter_allowed(const void *request, uint32_t length);

#ifdef __cplusplus
}
#endif

#endif
