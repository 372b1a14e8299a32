/* The log service: records for 16-bit log codes, filled in place in the
 * diagnostic buffer and sent under the log masks the host tool sets. */
#ifndef DIAG_LOG_H
#define DIAG_LOG_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DIAG_LOG_EQUIP_COUNT 16u      /* equipment ids in a code (bits 12-15) */
#define DIAG_LOG_LOCAL_EQUIP_LAST 13u /* ids 14 and 15 have no local masks */
#define DIAG_LOG_MASK_BYTES 689u      /* one local preset */
#define DIAG_LOG_REMOTE_ITEMS 4000u   /* items of one remote equipment mask */
#define DIAG_LOG_REMOTE_BYTES 500u
#define DIAG_LOG_ON_DEMAND_SLOTS 64u
#define DIAG_LOG_CMD_CODE 0x10u       /* command code of a log packet */
#define DIAG_LOG_MIN_LENGTH 13u       /* header and at least one payload byte */
#define DIAG_LOG_ALL_CODES 0xFFFFFFFFu

/* What the caller fills after the 12-byte header. The time stamp is two
 * words: the record is packed after the packet's 4-byte header. */
typedef struct {
  uint16_t len;  /* the whole record, header included */
  uint16_t code; /* equipment id in bits 12-15, item in bits 0-11 */
  uint32_t ts_lo;
  uint32_t ts_hi;
} diag_log_record;

/* Service states. */
#define DIAG_LOG_STATE_OFF 0u
#define DIAG_LOG_STATE_NORMAL 1u
#define DIAG_LOG_STATE_ONE_SHOT 2u     /* after it: back to normal */
#define DIAG_LOG_STATE_ONE_SHOT_OFF 3u /* after it: off */

typedef uint8_t (*diag_log_on_demand_cb)(uint16_t code);

/* ---- records: any task --------------------------------------------------- */

/* length counts the record with its header. Null when the code is off,
 * the length is out of range or the buffer is full. */
void *diag_log_record_alloc(uint16_t code, uint32_t length);
/* version 0: as above; version 1: preceded by an extended header with *id. */
void *diag_log_record_alloc_ex(uint16_t code, uint32_t length, uint8_t version, const uint32_t *id);
void diag_log_record_shorten(void *record, uint32_t length);
void diag_log_record_commit(void *record);
void diag_log_record_free(void *record);
bool diag_log_submit(const void *record);
bool diag_log_submit_ex(const void *record, uint8_t version, const uint32_t *id);
void diag_log_set_timestamp(void *record);
void diag_log_set_code(void *record, uint16_t code);
uint16_t diag_log_get_code(const void *record);

/* ---- masks --------------------------------------------------------------- */

/* Stream mask 1 when the service runs normally and the code is on. */
uint8_t diag_log_status(uint16_t code);
void diag_log_config_mask(uint32_t code, bool enable, uint8_t stream, uint8_t preset);
void diag_log_config_remote_mask(uint32_t code, bool enable, uint8_t stream, uint8_t preset);
uint16_t diag_log_make_code(uint16_t item, uint16_t equipment);
void diag_log_set_preset(void);
/* The last valid item of each equipment id (a table of the build). */
uint16_t diag_log_last_item(uint8_t equipment);
/* The highest item the modem reported for an equipment id (control message 23). */
void diag_log_set_remote_last_item(uint8_t equipment, uint16_t last_item);
bool diag_log_on_demand_register(uint16_t code, diag_log_on_demand_cb callback);

/* ---- the diag task -------------------------------------------------------- */

/* Run once by diag_init: masks cleared, preset 1, outbound handler for
 * code 0x10, the log commands registered with the dispatcher. */
void diag_log_init(void);
/* The ring's flush: the last committed record becomes the one-shot record. */
void diag_log_flush(void);
uint8_t diag_log_state(void);

/* Diagnostic command handlers (rows of the log command tables). */
void *diag_log_cmd_config(void *request, uint16_t length);        /* 115 */
void *diag_log_cmd_on_demand(void *request, uint16_t length);     /* 120 */
void *diag_log_cmd_legacy_mask(void *request, uint16_t length);   /* 93 */
void *diag_log_cmd_legacy_mask32(void *request, uint16_t length); /* 15 */
void *diag_log_cmd_preset_config(void *request, uint16_t length); /* 75/18 code 98 */
void *diag_log_cmd_get_equip_mask(void *request, uint16_t length); /* 75/18 code 521 */
void *diag_log_cmd_get_last_items(void *request, uint16_t length); /* 75/18 code 523 */

#ifdef __cplusplus
}
#endif

#endif
