/* The diagnostic family of loaded applications (ids 0x10096 to 0x100F9,
 * one handler): an application's F3 messages, log records and events go
 * out as the firmware's own do, and its messages show on the console under
 * the module's name. */
#ifndef ZUBO_DIAG_H
#define ZUBO_DIAG_H

#include <stdint.h>

#include "f3_msg.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ZUBO_DIAG_ID_BASE 0x10096u
#define ZUBO_DIAG_ID_COUNT 100u /* to 0x100F9 */

/* (record, count, {up to 9 argument words}): an F3 message of the record (a
 * f3_msg_const_full in the module's memory, its format and file texts
 * there too) with the first min(count, 9) words as its arguments, which the
 * tool formats; the console shows it formatted. */
#define ZUBO_DIAG_ID_MSG_SEND 0x100A6u
/* (record, count, {up to 9 arguments}): the same, formatted at the call;
 * a %s argument is a text in the module's memory. */
#define ZUBO_DIAG_ID_MSG_SPRINTF 0x100A7u

/* Log records: a record is a diag_log_record header (length, code, time
 * stamp) and its payload, in the module's memory. */
#define ZUBO_DIAG_ID_LOG_SUBMIT 0x100B6u     /* (record): 1 sent, 0 not (code off, length, no room) */
#define ZUBO_DIAG_ID_LOG_SET_LENGTH 0x100B7u /* (record, length) */
#define ZUBO_DIAG_ID_LOG_SET_CODE 0x100B8u   /* (record, code) */
#define ZUBO_DIAG_ID_LOG_SET_TIME 0x100B9u   /* (record): the time now */
#define ZUBO_DIAG_ID_LOG_STATUS 0x100BAu     /* (code): 1 when a tool takes it, else 0 */
#define ZUBO_DIAG_LOG_MIN_LENGTH 12u         /* the header alone */
#define ZUBO_DIAG_LOG_MAX_LENGTH 6172u
/* Events. */
#define ZUBO_DIAG_ID_EVENT 0x100C6u         /* (id) */
#define ZUBO_DIAG_ID_EVENT_PAYLOAD 0x100C7u /* (id, length up to 255, {payload}) */

#define ZUBO_DIAG_OK 0
/* An id without an operation; a null or foreign record, format, file, %s
 * argument or payload; a conversion other than d, i, u, x, X, o, c, s, p and %% (with
 * flags, width, precision and the lengths hh, h, l, z, t). */
#define ZUBO_DIAG_ERR (-1)

/* The subsystem id and level of an application's own prints (the module
 * side's hx_print): the application layer's id, information level. */
#define ZUBO_DIAG_APP_SSID 65u
#define ZUBO_DIAG_APP_LEVEL F3_LVL_HIGH

int32_t zubo_diag_kcall_handler(uint32_t id, uint32_t a1, uint32_t a2, uint32_t w0, uint32_t w1, uint32_t w2,
                                uint32_t w3, uint32_t w4, uint32_t w5, uint32_t w6, uint32_t w7, uint32_t w8,
                                uint32_t w9);

#ifdef __cplusplus
}
#endif

#endif
