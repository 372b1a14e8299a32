/* Callback lists: functions attached to a name, all called when the name is
 * signalled, under a time limit whose expiry is a fatal error. */
#ifndef RCECB_H
#define RCECB_H

#include <stdint.h>

#include "rcevt.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef rcevt_handle rcecb_handle;

typedef void (*rcecb_fn)(void);
typedef void (*rcecb_parm_fn)(void *argument);
typedef void (*rcecb_parm2_fn)(void *argument1, void *argument2);

/* The limit of the untimed-looking signal forms, in milliseconds. */
#define RCECB_DEFAULT_LIMIT_MS 10000u

rcecb_handle rcecb_register_name(const char *name, rcecb_fn function);
rcecb_handle rcecb_register_parm_name(const char *name, rcecb_parm_fn function, void *argument);
rcecb_handle rcecb_register_parm2_name(const char *name, rcecb_parm2_fn function, void *argument1, void *argument2);
rcecb_handle rcecb_unregister_name(const char *name, rcecb_fn function);
rcecb_handle rcecb_unregister_parm_name(const char *name, rcecb_parm_fn function, void *argument);
rcecb_handle rcecb_unregister_parm2_name(const char *name, rcecb_parm2_fn function, void *argument1, void *argument2);

/* Number of zero-argument callbacks; 1 when that one is registered. */
uint32_t rcecb_getcontexts_name(const char *name);
uint32_t rcecb_search_name(const char *name, rcecb_fn function);

/* Each returns the record when at least one callback was called. The timed
 * form writes the milliseconds left back through limit_ms. Callbacks run
 * with the list's lock held: they must not register on or signal their own
 * list. */
rcecb_handle rcecb_signal_name(const char *name);
rcecb_handle rcecb_signal_name_timed(const char *name, uint32_t *limit_ms);
rcecb_handle rcecb_signal_handle(rcecb_handle record);
rcecb_handle rcecb_signal_name_nolimit(const char *name);

#ifdef __cplusplus
}
#endif

#endif
