/* The diagnostic event service: numbered notifications, time-stamped when
 * they happen, queued and sent to the PC tool in batched report packets. */
#ifndef DIAG_EVENT_H
#define DIAG_EVENT_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define EVENT_LAST_ID 3234u       /* the highest id this build knows */
#define EVENT_DROP_ID 0u          /* the drop record */
#define EVENT_MASK_BYTES 405u     /* reporting mask: 3240 bits */
#define EVENT_PRESET_BYTES 500u   /* preset mask: 4000 bits */
#define EVENT_REPORT_CODE 0x60u   /* event report packet */
#define EVENT_EXT_HDR_CODE 0x98u  /* extended header in front of a report */

/* Preset status. */
#define EVENT_PRESET_ALL_OFF 1u
#define EVENT_PRESET_ALL_ON 2u
#define EVENT_PRESET_FROM_MASK 3u

/* Diag task signals the service uses. */
#define EVENT_DRAIN_SIG 0x10u    /* build a report */
#define EVENT_STALE_SIG 0x10000u /* the stale timer expired */

/* ---- reporting: any task, and where signals cannot be set ---------------- */

void diag_event_report(uint16_t id);
/* Returns 1 when the event was queued or sent. extended is 0 or 1; with 1
 * ext_id must be given. */
uint8_t diag_event_report_ext(uint16_t id, uint8_t extended, const uint32_t *ext_id);
void diag_event_report_payload(uint16_t id, uint8_t length, const void *payload);
uint8_t diag_event_report_payload_ext(uint16_t id, uint8_t length, const void *payload,
                                      uint8_t extended, const uint32_t *ext_id);
bool diag_event_enabled(uint16_t id);

/* ---- control ------------------------------------------------------------- */

void diag_event_flush(void);
/* Streams: bit 0 stream 1, bit 1 stream 2. */
void diag_event_report_control(uint8_t on, uint8_t streams);
uint8_t diag_event_report_config(void); /* the configuration byte */
/* stream 0: every stream. */
void diag_event_set_all(uint8_t on, uint8_t stream);
void diag_event_select_preset(void);
void diag_event_set_limits(uint32_t queued_bytes, uint32_t events, uint32_t length);
void diag_event_set_stale_time(uint32_t ms);
/* The last event id of the remote side (control message 22, version 1). */
void diag_event_set_last_id(uint16_t last_id);
/* The exchange with the modem's event service over the control channel:
 * the mask sent when its update is pending (type 15 when both sides know
 * presets, else 10), and the modem's masks (types 10 and 15) and last id
 * (type 22) applied; a malformed message is logged and changes nothing. */
void diag_event_mask_to_remote(uint8_t port_type, uint8_t port, uint8_t stream, uint8_t preset, bool send_now);
void diag_event_mask_from_remote(uint32_t type, const uint8_t *body, uint32_t length);
/* Statistics: events lost (no memory, or reported where the queue cannot
 * be taken) and events stored, both saturating; the clear takes both. */
uint32_t diag_event_drop_count(void);
uint32_t diag_event_alloc_count(void);
void diag_event_drop_counts_clear(void);
/* Events waiting in the queue (the task's busy test). */
bool diag_event_pending(void);

/* ---- the diag task -------------------------------------------------------- */

/* Run once by diag_init: queue, locks, timers, every mask on, the event
 * commands registered with the dispatcher. */
void diag_event_init(void);
/* Clears every mask (at the end of the task start and when DTR drops). */
void diag_event_clear_masks(void);
/* Signal EVENT_DRAIN_SIG: one report packet into the host items. */
void diag_event_drain(void);
/* Signal EVENT_STALE_SIG. */
void diag_event_stale(void);

/* Diagnostic command handlers (rows of the event command tables). */
void *diag_event_cmd_report_control(void *request, uint16_t length); /* 96 (0x60) */
void *diag_event_cmd_mask_get(void *request, uint16_t length);       /* 129 (0x81) */
void *diag_event_cmd_mask_set(void *request, uint16_t length);       /* 130 (0x82) */
void *diag_event_cmd_preset_mask(void *request, uint16_t length);    /* 75/18 code 96 */
void *diag_event_cmd_mask_read(void *request, uint16_t length);      /* 75/18 code 519 */

#ifdef __cplusplus
}
#endif

#endif
