/* The diagnostic packet dispatcher: the command tables that services
 * register, the dispatch of one request to the first matching row, and the
 * immediate and delayed responses handed out to handlers. */
#ifndef DIAGPKT_H
#define DIAGPKT_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Command codes the dispatcher itself knows. */
#define DIAG_BAD_CMD_F 19u          /* error: command not registered */
#define DIAG_BAD_PARM_F 20u         /* error: bad parameter */
#define DIAG_BAD_LEN_F 21u          /* error: bad length */
#define DIAG_SUBSYS_CMD_F 75u       /* subsystem command */
#define DIAG_SUBSYS_CMD_VER_2_F 128u /* subsystem command with delayed responses */
#define DIAGPKT_NO_SUBSYS_ID 0xFFu  /* table key of plain command codes */
#define DIAGPKT_NO_SUBSYS_CODE 0xFFFFu

/* An error response carries at most this many request bytes. */
#define DIAGPKT_ERR_ECHO_MAX 16u
#define DIAGPKT_MASTER_TBL_SIZE 128u
/* Immediate responses: bookkeeping around the bytes, and the largest block. */
#define DIAGPKT_RSP_OVERHEAD 30u
#define DIAGPKT_RSP_MAX_BLOCK 8192u
#define DIAGPKT_DELAY_MAX_LEN 6176u

/* Processor of a table. */
#define DIAGPKT_PROC_LOCAL 1u    /* served here */
#define DIAGPKT_PROC_MIRRORED 2u /* served here and mirrored to the modem */
#define DIAGPKT_PROC_ANY 0xFFu   /* taken as DIAGPKT_PROC_LOCAL at registration */
#define DIAGPKT_NO_PORT (-1)

/* Subsystem ids the platform base registers. */
#define DIAG_SUBSYS_DIAG_SERV 18u
#define DIAG_SUBSYS_PARAMS 50u

/* A handler: (request, length) → a response from diagpkt_*alloc, or null. */
typedef void *(*diagpkt_user_func)(void *request, uint16_t length);

/* One row: 12 bytes. A null handler with a non-zero word matches the range
 * without running anything; with a zero word it answers error 19. */
typedef struct {
  uint16_t cmd_code_lo;
  uint16_t cmd_code_hi;
  diagpkt_user_func func_ptr;
  uint32_t match_word;
} diagpkt_table_entry;

/* A table: 20 bytes, the service's own storage for ever (never copied). */
typedef struct {
  uint16_t delay_flag; /* 1: the table's commands answer with delayed responses */
  uint16_t cmd_code;   /* 0xFF for plain codes and command 75; 128 for delayed tables */
  uint16_t subsysid;   /* 0xFF for plain codes */
  uint16_t count;      /* rows */
  uint32_t proc_id;
  int32_t port;        /* DIAGPKT_NO_PORT: handled by the rows' handlers */
  const diagpkt_table_entry *user_table;
} diagpkt_table_desc;

/* Header of a delayed subsystem response (command 128): 12 bytes. */
typedef struct __attribute__((packed)) {
  uint8_t command_code;
  uint8_t subsys_id;
  uint16_t subsys_cmd_code;
  uint32_t status;
  uint16_t delayed_rsp_id;
  uint16_t rsp_cnt; /* 0 in the immediate response, 1, 2, ... in delayed ones */
} diagpkt_subsys_hdr_v2_type;

/* The completion callback of a request queued by another task: the
 * response's bytes (null and 0 when the handler gave none). */
typedef void (*diag_cmd_rsp)(const void *response, uint32_t length, void *parameter);

/* ---- registration: any task, during start-up ------------------------------ */

void diagpkt_init(void);
void diagpkt_table_register(diagpkt_table_desc *desc);
void diagpkt_table_add(diagpkt_table_desc *desc);

/* ---- dispatch (diag task) --------------------------------------------------- */

/* internal: 1 for requests queued by other tasks, 0 for the host's. */
void diagpkt_process_request(void *request, uint16_t length, diag_cmd_rsp callback, void *parameter,
                             uint8_t internal);
/* While on, host requests outside the allow list are dropped unanswered. */
void diagpkt_set_filter(uint8_t on);
uint8_t diagpkt_filter_on(void);

/* Senders run by the task's response signals. */
void diagpkt_send_responses(void);
void diagpkt_send_delayed_responses(void);
/* Set-up by diag_init: the response queues, and the table report's table. */
void diagpkt_rsp_init(void);
void diagpkt_table_report_register(void);
/* The table report's delayed responses (internal signal 0x8). */
void diagpkt_table_report_send(void);

/* ---- packets ------------------------------------------------------------------ */

/* The subsystem code of a 75 or 128 packet, else 0xFFFF (also for null). */
uint16_t diagpkt_subsys_cmd_code_get(const void *packet);
/* The subsystem id of a 75 or 128 packet, else 255. */
uint8_t diagpkt_subsys_id_get(const void *packet);
uint8_t diagpkt_get_cmd_code(const void *packet);

/* ---- immediate responses (diag task only) ----------------------------------- */

void *diagpkt_response_alloc(uint8_t code, uint32_t length);
void *diagpkt_subsys_response_alloc(uint8_t subsys_id, uint16_t subsys_cmd_code, uint32_t length);
void *diagpkt_delay_subsys_response_alloc(uint8_t subsys_id, uint16_t subsys_cmd_code, uint32_t length);
void diagpkt_response_shorten(void *response, uint32_t length);
void diagpkt_response_commit(void *response);
void diagpkt_response_free(void *response);
/* min(length + 1, 17) bytes: code, then the request's first bytes. */
void *diagpkt_error_response(uint8_t code, const void *request, uint32_t length);
/* The four-byte header of a subsystem request echoed as its response. */
void *diagpkt_subsys_simple_response(const void *request);

/* ---- delayed responses (any task) -------------------------------------------- */

void *diagpkt_delay_alloc(uint8_t code, uint32_t length);
void *diagpkt_delay_subsys_alloc(uint8_t subsys_id, uint16_t subsys_cmd_code, uint16_t delayed_rsp_id,
                                 uint32_t length);
void diagpkt_delay_commit(void *response);

/* Delayed-header accessors: the packet must be a command 128 packet. */
uint32_t diagpkt_subsys_get_status(const void *packet);
void diagpkt_subsys_set_status(void *packet, uint32_t status);
uint16_t diagpkt_subsys_get_delayed_rsp_id(const void *packet);
void diagpkt_subsys_reset_delayed_rsp_id(void *packet);
void diagpkt_subsys_set_rsp_cnt(void *packet, uint16_t count);

uint16_t diagpkt_next_delayed_rsp_id(uint16_t previous);
uint32_t diagpkt_set_wrap_flag(uint16_t value);
uint16_t diagpkt_get_wrap_flag(void);

/* Kind 0 event, 1 log, 2 message mask changed: announced after 60 ms. */
bool diag_mask_change_notify(uint8_t kind);

/* ---- the modem's tables (control messages 1 and 27, diag task) ------------ */

/* A registration's payload {u32, u16 command code, u16 subsystem id, u16
 * rows, u16 processor, rows of {u16 first, u16 last, u32 word}}: true when
 * a table was added (a table already known is not added twice). */
bool diagpkt_remote_register(const uint8_t *payload, uint32_t length, uint32_t port);
/* Removes the table with the payload's command code, subsystem id and
 * first row: true when one was there. */
bool diagpkt_remote_deregister(const uint8_t *payload, uint32_t length, uint32_t port);
void diagpkt_remote_clear(void);
uint32_t diagpkt_remote_count(void);
/* One of the modem's tables holds a command the routing treats apart. */
bool diagpkt_remote_special(void);

/* ---- counters ------------------------------------------------------------------ */

uint32_t diagpkt_dropped_rsp_count(void);
uint32_t diagpkt_delay_fail_count(void);
uint32_t diagpkt_delay_success_count(void);
void diagpkt_delay_counts_clear(void);
/* Tests: the wrap flag and its count as at power-on (the flag is set once a run). */
void diagpkt_delay_wrap_reset(void);

#ifdef __cplusplus
}
#endif

#endif
