/* The AT forwarding kernel calls of loaded applications: an application
 * registers AT command names with a routine of its own, gets the commands
 * the modem forwards for them on its callback thread, answers them and
 * sends unsolicited result codes under its names.
 *
 * What the routine is handed lies in the application's own memory: before
 * it registers, the application gives the memory registry (0x1031C, kind
 * ZUBO_ATFWD_SHM_KIND, under the argument it registers with) the address of
 * a zubo_atfwd_shm record naming a name buffer of ZUBO_ATFWD_NAME_BYTES and
 * a parameter buffer of params_size bytes. Without that record, or when
 * the name or the parameters do not fit, the routine is not called (a
 * forwarded command then ends in ERROR at the daemon's time-out).
 *
 * The routine is called as routine(kind, name, params, op, value):
 *   kind 1, op non-zero: a forwarded command; params its parameters, each
 *     ended by a NUL (0 when there are none); value the command's handle;
 *   kind 1, op 0: the registration is done; value the number of names;
 *   kind 0, op 0: the name was deregistered;
 *   kind 0, op 1: the registration failed.
 * op: 1 the name alone, 5 read, 7 test, 11 set with parameters. */
#ifndef ZUBO_ATFWD_H
#define ZUBO_ATFWD_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZUBO_ATFWD_ID_BASE 0x10317u
#define ZUBO_ATFWD_ID_COUNT 5u
/* a1 names (";" between them), a2 the routine, w0 the argument the
 * memory registry knows the application's record by. */
#define ZUBO_ATFWD_REGISTER 0x10317u
/* a1 names: only names the calling application registered. */
#define ZUBO_ATFWD_DEREGISTER 0x10318u
/* a1 the name of the command being answered, a2 the text or 0, w0 the
 * result (1 OK, 0 ERROR). */
#define ZUBO_ATFWD_SEND_RESPONSE 0x10319u
/* a1 one of the application's names, a2 the text. */
#define ZUBO_ATFWD_SEND_URC 0x1031Au

#define ZUBO_ATFWD_SHM_KIND 7u
#define ZUBO_ATFWD_NAME_BYTES 21u
/* A parameter buffer of this size or more takes the long (1500-byte)
 * parameters; a smaller one keeps every client to 100 bytes. */
#define ZUBO_ATFWD_LONG_PARAMS 1500u

/* Texts are read up to their NUL, at most this many bytes. */
#define ZUBO_ATFWD_NAMES_MAX 512u
#define ZUBO_ATFWD_TEXT_MAX 2048u

/* Results besides the daemon's own (0; -1 before any registration or an
 * unknown id; -2 a bad argument; -3 no memory; -7 a name not registered;
 * -8 no command awaiting its answer). */
#define ZUBO_ATFWD_ERR_ADDRESS (-4) /* a pointer outside the caller's memory */
#define ZUBO_ATFWD_ERR_NOT_OWNER (-7) /* a name another client registered */
#define ZUBO_ATFWD_ERR_BUSY (-9)      /* no room for another application */

typedef struct {
  uint32_t name;        /* ZUBO_ATFWD_NAME_BYTES bytes */
  uint32_t params;      /* params_size bytes */
  uint32_t params_size;
} zubo_atfwd_shm;

int32_t zubo_atfwd_dispatch(uint32_t id, uint32_t a1, uint32_t a2, uint32_t w0, uint32_t w1, uint32_t w2,
                            uint32_t w3, uint32_t w4, uint32_t w5, uint32_t w6, uint32_t w7, uint32_t w8,
                            uint32_t w9);

#ifdef __cplusplus
}
#endif

#endif
