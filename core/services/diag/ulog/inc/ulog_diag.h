/* The PC tool's ULog commands: one diagnostic subsystem family (subsystem
 * 77, codes 0x100 to 0x10E) that lists, reads and steers the RAM logs. */
#ifndef ULOG_DIAG_H
#define ULOG_DIAG_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ULOG_DIAG_SUBSYS_ID 77u
#define ULOG_DIAG_CODE_FIRST 0x100u
#define ULOG_DIAG_CODE_LAST 0x10Eu

/* Operations: the low byte of the subsystem command code. */
#define ULOG_DIAG_VERSION 0u
#define ULOG_DIAG_FIND 1u
#define ULOG_DIAG_ENABLE 2u
#define ULOG_DIAG_ALLOCATE 3u
#define ULOG_DIAG_LIST 4u
#define ULOG_DIAG_READ 5u
#define ULOG_DIAG_HEADER 6u
#define ULOG_DIAG_DISABLE 7u
#define ULOG_DIAG_TO_RAM 9u
#define ULOG_DIAG_TO_TRACE_BINARY 10u
#define ULOG_DIAG_TO_TRACE_TEXT 11u
#define ULOG_DIAG_HOOK_WORD 12u
#define ULOG_DIAG_HOOK_DATA 13u

/* Find statuses. */
#define ULOG_DIAG_NO_SUCH_LOG 13u
#define ULOG_DIAG_NO_NUMBER 14u

/* Read: request flag and response statuses. */
#define ULOG_DIAG_READ_RAW 1u
#define ULOG_DIAG_STATUS_RAW 1u
#define ULOG_DIAG_STATUS_TEXT_OVERRUN 2u
#define ULOG_DIAG_STATUS_RAW_OVERRUN 3u

#define ULOG_DIAG_DATA_BYTES 1024u  /* the read area; also the list and header limit */
#define ULOG_DIAG_HOOK_MAX 2048u
#define ULOG_DIAG_NO_HOOK 5u
#define ULOG_DIAG_HOOK_TOO_LONG 15u

/* Every request: the 4-byte subsystem header, then the log number, then the
 * operation's fields (all little-endian). */
typedef struct __attribute__((packed)) {
  uint8_t command_code; /* 75 */
  uint8_t subsys_id;    /* 77 */
  uint16_t subsys_cmd_code;
  uint32_t log;
} ulog_diag_req_hdr;

/* Start-up initialiser (group 2): registers the command family. */
void ulog_backend(void);

#ifdef __cplusplus
}
#endif

#endif
