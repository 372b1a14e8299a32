/* RTOS-layer timers on the kernel's own timer objects, with a resolution of
 * one kernel tick (10 ms, 192000 system ticks). On expiry a timer sets bits
 * of a signal from the kernel's timer context, or runs its callback on a
 * deferred-call worker of the interrupt kind. Results: 0, -3 no memory, -4
 * invalid argument, -7 a kernel call or the deferred-call creation failed. */
#ifndef VEKT_TIMER_H
#define VEKT_TIMER_H

#include <stdint.h>

#include "dsr.h"
#include "tx_api.h"
#include "vekt.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VEKT_TIMER_TICK_COUNTS 192000ull

/* Option bits. */
#define VEKT_TIMER_ONESHOT 0x1u
#define VEKT_TIMER_CREATE_STOPPED 0x4u

/* Notify kinds. */
#define VEKT_TIMER_NOTIFY_CALLBACK 1u
#define VEKT_TIMER_NOTIFY_SIGNAL 2u

typedef void (*vekt_timer_cb_t)(uint32_t argument);

/* Filled by the caller before vekt_timer_create: 40 bytes. */
typedef struct {
  uint64_t duration;  /* first expiry, kernel ticks */
  uint64_t reload;    /* period after it, kernel ticks; 0 one-shot */
  uint64_t remaining; /* vekt_timer_get_attr: system ticks left */
  uint32_t option;
  uint32_t notify_kind;
  union {
    vekt_timer_cb_t callback; /* kind 1 */
    vekt_signal_t *signal;    /* kind 2 */
  } target;
  uint32_t arg_or_mask;
} vekt_timer_attr_t;

/* The timer record, from the system heap: the kernel timer first (its
 * identity word opens the record), the attributes, the deferred call. */
typedef struct vekt_timer_record {
  TX_TIMER kernel;
  vekt_timer_attr_t attr;
  dsr_obj *dsr;
} vekt_timer_record;
typedef vekt_timer_record *vekt_timer_t;

/* System ticks to the nearest kernel tick, a half going up. */
void vekt_timer_attr_set_duration(vekt_timer_attr_t *attr, uint64_t duration);
void vekt_timer_attr_set_reload(vekt_timer_attr_t *attr, uint64_t reload);
void vekt_timer_attr_set_callback(vekt_timer_attr_t *attr, vekt_timer_cb_t callback, uint32_t argument);
void vekt_timer_attr_set_signal(vekt_timer_attr_t *attr, vekt_signal_t *signal, uint32_t mask);
void vekt_timer_attr_set_option(vekt_timer_attr_t *attr, uint32_t option);

int vekt_timer_create(vekt_timer_t *timer, vekt_timer_attr_t *attr);
int vekt_timer_start(vekt_timer_t timer);
int vekt_timer_stop(vekt_timer_t timer);
/* Stops the timer and starts it again as a one-shot of the given system
 * ticks. */
int vekt_timer_restart(vekt_timer_t timer, uint64_t duration);
int vekt_timer_get_attr(vekt_timer_t timer, vekt_timer_attr_t *attr);
int vekt_timer_delete(vekt_timer_t timer);

#ifdef __cplusplus
}
#endif

#endif
