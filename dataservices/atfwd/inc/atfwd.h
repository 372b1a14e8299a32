/* The AT forwarding daemon: the one owner of the modem's AT forwarding
 * service. Clients register command names; the modem forwards each matching
 * line, the client answers it, and may send unsolicited result codes. */
#ifndef ATFWD_H
#define ATFWD_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* callback(kind, name, parameters, op code, value): kind 1 with a non-zero
 * op code is a forwarded command (value its handle); kind 1 op 0 a finished
 * registration (value the number of names); kind 0 op 0 a deregistration;
 * kind 0 op 1 a failed registration. */
typedef void (*atfwd_client_cb)(int32_t kind, const char *name, const char *params, uint8_t op, uint32_t value);

#define ATFWD_OP_NAME 1u
#define ATFWD_OP_READ 5u
#define ATFWD_OP_TEST 7u
#define ATFWD_OP_SET 11u

/* The daemon's results besides 0 and the plain failure -1. */
#define ATFWD_ERR_PARAM (-2)           /* a null name list, a result other than 0 and 1, a name to deregister never registered */
#define ATFWD_ERR_NO_MEMORY (-3)       /* no record or copy could be allocated */
#define ATFWD_ERR_UNKNOWN_NAME (-7)    /* a response for a name never registered */
#define ATFWD_ERR_NOT_AWAITED (-8)     /* no forwarded command awaits that response */
#define ATFWD_ERR_UNKNOWN_KIND (-80)   /* a record or indication the daemon has no handler for */
#define ATFWD_ERR_UNHANDLED_IND (-82)  /* the indication the daemon leaves unhandled */
#define ATFWD_ERR_STOPPED (-90)        /* the daemon has stopped: nothing is queued any more */

/* The AT forwarding service's object for exactly IDL 1.6 and library
 * version 6, else null. */
const struct nexo_idl_service_object *atfwd_service_object_v01(uint32_t major, uint32_t minor, uint32_t library);

int zubo_atfwd_register(const char *names, atfwd_client_cb callback);
int zubo_atfwd_deregister(const char *names);
int zubo_atfwd_send_response(const char *name, const char *text, int32_t result);
int zubo_atfwd_send_urc(const char *name, const char *text);

/* Set by their owner, the serial bridge: called after an OK to AT+IPR=,
 * and once the modem's service is up. */
void atfwd_set_post_process_cb(void (*callback)(void *user), void *user);
void atfwd_set_service_up_cb(void (*callback)(void));

/* The LwM2M service's AT handler: its own records (kinds 6 to 8) queue with
 * the daemon's and run on its task; each run frees the record's payload.
 * What is still queued when the daemon stops goes to free_record instead,
 * on the daemon's task, never run. */
struct atfwd_cmd;
typedef struct {
  void (*start)(void);               /* once the modem's service is up */
  int (*reg_cmds)(void *payload);    /* kind 6 */
  int (*event_urc)(void *payload);   /* kind 7, first byte 10 or 11 */
  int (*req_urc)(void *payload);     /* kind 7, any other first byte */
  int (*objchanges_urc)(void *payload); /* kind 8 */
  void (*free_record)(int32_t kind, void *payload); /* kinds 6 to 8, unrun */
} atfwd_ext_handler;
/* Set once by the handler; when the service is already up its start runs
 * on the daemon's task at once. */
void atfwd_set_ext_handler(const atfwd_ext_handler *handler);
struct atfwd_cmd *atfwd_get_cmd_buf(void); /* null without memory */
void atfwd_cmd_set_ext(struct atfwd_cmd *cmd, int8_t kind, void *payload);
/* 0 when queued; ATFWD_ERR_STOPPED once the daemon has stopped: the buffer
 * is gone either way, a refused record's payload is the caller's again. */
int atfwd_enqueue_cmd(struct atfwd_cmd *cmd);
void atfwd_signal_daemon(void);

/* The task "atfwd_daemon". */
void atfwd_daemon_task(uint32_t argument);

#ifdef __cplusplus
}
#endif

#endif
