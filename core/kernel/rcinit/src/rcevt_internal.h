// The records behind named events, callback lists and state notification,
// and the helpers the three share: pools, name lookup, waiter lists, and the
// one-shot guard timer of a record.
#ifndef RCEVT_INTERNAL_H
#define RCEVT_INTERNAL_H

#include <stdint.h>

#include "rcecb.h"
#include "rcesn.h"
#include "rcevt.h"
#include "tx_api.h"
#include "vekt.h"

constexpr uint32_t kRcevtRecordMarker = 0xC00C1E00u;
constexpr uint32_t kRcevtWaiterMarker = 0xC00C1E11u;
constexpr uint32_t kRcevtPoolSize = 16;
constexpr uint32_t kRcevtBuckets = 31;

constexpr uint8_t kWaiterFree = 255;
constexpr uint8_t kWaiterSignal = RCEVT_SIGEX_TYPE_SIGNAL;
constexpr uint8_t kWaiterCompare = RCESN_SIGEX_TYPE_SIGNAL;
constexpr uint8_t kWaiterCallback0 = 17;
constexpr uint8_t kWaiterCallback1 = 18;
constexpr uint8_t kWaiterCallback2 = 19;

struct rcevt_waiter {
  uint8_t kind;
  uint32_t threshold; // a signal waiter is woken once the count reaches it
  union {
    struct {
      vekt_signal_t *signal;
      uint32_t mask;
      rcesn_compare_fn compare;
    } sig;
    struct {
      rcecb_fn fn;
    } cb0;
    struct {
      rcecb_parm_fn fn;
      void *arg;
    } cb1;
    struct {
      rcecb_parm2_fn fn;
      void *arg1;
      void *arg2;
    } cb2;
  } u;
  rcevt_waiter *next;
  uint32_t marker;
};

struct rcevt_record {
  char *name;
  TX_TIMER timer; // defined only while a timed run is in progress
  uint32_t count;
  uint32_t state;
  uint32_t prev_state;
  rcevt_waiter *waiters; // newest first
  rcevt_record *bucket_next;
  vekt_mutex_t lock;
  uint32_t marker;
};

// Runs the one-time initialisation when it has not run yet.
void rcevt_ensure_init();
rcevt_record *rcevt_find(const char *name);
rcevt_record *rcevt_find_or_create(const char *name);

rcevt_waiter *rcevt_waiter_alloc();
void rcevt_waiter_free(rcevt_waiter *w);

// Record lock held: unlinks w from the record's list.
void rcevt_waiter_unlink(rcevt_record *rec, rcevt_waiter *w);

// Record lock held: the replace-or-add rule for a signal object. Returns the
// waiter, or null when none could be had.
rcevt_waiter *rcevt_sig_register_locked(rcevt_record *rec, uint8_t kind, vekt_signal_t *signal, uint32_t mask,
                                        rcesn_compare_fn compare, uint32_t threshold);
// Record lock held: removes the first waiter of that kind on that signal.
bool rcevt_sig_unregister_locked(rcevt_record *rec, uint8_t kind, const vekt_signal_t *signal);

// A record's one-shot guard: expiry calls on_expiry(record) on the kernel's
// timer thread. Stopping returns the milliseconds that were left.
void rcevt_guard_start(rcevt_record *rec, uint32_t limit_ms, void (*on_expiry)(ULONG));
uint32_t rcevt_guard_stop(rcevt_record *rec, uint32_t limit_ms);

// Kernel ticks for a time-out in milliseconds, never early and never 0.
ULONG rcevt_ms_to_ticks(uint32_t ms);
// Milliseconds left of an armed kernel timer; 0 when it is not armed.
uint32_t rcevt_timer_remaining_ms(TX_TIMER *timer);

// Callbacks of every form on a list; 0 when the name has no record.
uint32_t rcecb_count_callbacks(const char *name);

// Forgets every record and pool, for a test that boots a fresh kernel.
void rcevt_reset();

#endif
