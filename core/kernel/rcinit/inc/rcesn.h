/* State notification: a 32-bit state behind a name, with waiters woken when
 * a comparison on the state holds. */
#ifndef RCESN_H
#define RCESN_H

#include <stdint.h>

#include "rcevt.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef rcevt_handle rcesn_handle;

/* A comparison answers 1 when it holds for the record's state. */
typedef uint32_t (*rcesn_compare_fn)(rcesn_handle record);

#define RCESN_SIGEX_TYPE_SIGNAL 51u

typedef struct {
  vekt_signal_t *signal;
  uint32_t mask;
  rcesn_compare_fn compare;
} rcesn_sigex_t;

#define RCESN_DEFAULT_LIMIT_MS 100u

rcesn_handle rcesn_create_name(const char *name);
rcesn_handle rcesn_search_name(const char *name);
uint32_t rcesn_exists_name(const char *name);

uint32_t rcesn_getstate_handle(rcesn_handle record);
uint32_t rcesn_getstate_name(const char *name);
uint32_t rcesn_getprevstate_handle(rcesn_handle record);
uint32_t rcesn_getprevstate_name(const char *name);
uint32_t rcesn_setstate_handle(rcesn_handle record, uint32_t value);
uint32_t rcesn_setprevstate_handle(rcesn_handle record, uint32_t value);

rcesn_handle rcesn_register_name(const char *name, uint32_t kind, const rcesn_sigex_t *waiter);
rcesn_handle rcesn_unregister_name(const char *name, uint32_t kind, const rcesn_sigex_t *waiter);

rcesn_handle rcesn_signal_handle(rcesn_handle record, uint32_t state);
rcesn_handle rcesn_signal_name(const char *name, uint32_t state);
rcesn_handle rcesn_signal_name_timed(const char *name, uint32_t state, uint32_t *limit_ms);

/* Returns at once when the comparison holds, else registers the waiter and
 * waits for its mask (cleared on return). The waiter stays registered. */
rcesn_handle rcesn_wait_name(const char *name, uint32_t kind, const rcesn_sigex_t *waiter);

/* The comparisons; the state is taken as signed. */
uint32_t rcesn_compare_lt_zero(rcesn_handle record);
uint32_t rcesn_compare_eq_zero(rcesn_handle record);
uint32_t rcesn_compare_ne_zero(rcesn_handle record);
uint32_t rcesn_compare_gt_zero(rcesn_handle record);
uint32_t rcesn_compare_lt_prev(rcesn_handle record);
uint32_t rcesn_compare_eq_prev(rcesn_handle record);
uint32_t rcesn_compare_ne_prev(rcesn_handle record);
uint32_t rcesn_compare_gt_prev(rcesn_handle record);
uint32_t rcesn_compare_odd(rcesn_handle record);
uint32_t rcesn_compare_even(rcesn_handle record);

#ifdef __cplusplus
}
#endif

#endif
