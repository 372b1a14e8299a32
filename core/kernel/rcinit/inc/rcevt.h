/* Named events: rendezvous points found by a text name, counting how often
 * they were signalled and waking the signals registered on them. */
#ifndef RCEVT_H
#define RCEVT_H

#include <stdint.h>

#include "vekt.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One record per name, shared by named events, callback lists and state
 * notification; it keeps its address for the life of the system. */
typedef struct rcevt_record *rcevt_handle;

/* The only waiter kind a named event takes: a signal and the bits to set. */
#define RCEVT_SIGEX_TYPE_SIGNAL 35u

typedef struct {
  vekt_signal_t *signal;
  uint32_t mask;
} rcevt_sigex_t;

uint32_t rcevt_init(void);

rcevt_handle rcevt_create_name(const char *name);
rcevt_handle rcevt_search_name(const char *name);
uint32_t rcevt_exists_name(const char *name);

uint32_t rcevt_getcount_handle(rcevt_handle record);
uint32_t rcevt_getcount_name(const char *name);
uint32_t rcevt_getregistrants_handle(rcevt_handle record);
uint32_t rcevt_getregistrants_name(const char *name);

rcevt_handle rcevt_register_sigex_handle(rcevt_handle record, uint32_t kind, const rcevt_sigex_t *waiter);
rcevt_handle rcevt_register_sigex_name(const char *name, uint32_t kind, const rcevt_sigex_t *waiter);
rcevt_handle rcevt_unregister_sigex_handle(rcevt_handle record, uint32_t kind, const rcevt_sigex_t *waiter);
rcevt_handle rcevt_unregister_sigex_name(const char *name, uint32_t kind, const rcevt_sigex_t *waiter);

rcevt_handle rcevt_signal_handle(rcevt_handle record);
rcevt_handle rcevt_signal_name(const char *name);

/* Blocks until the event's count has reached value. Null when it already
 * had (nothing was waited for) or no signal could be had. */
rcevt_handle rcevt_wait_count_handle(rcevt_handle record, uint32_t value);
rcevt_handle rcevt_wait_count_name(const char *name, uint32_t value);

#ifdef __cplusplus
}
#endif

#endif
