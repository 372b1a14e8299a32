/* The OS abstraction layer: tasks with their signal and mutex, mutexes and
 * critical sections, signals and thread-local storage, mapped onto the vekt
 * layer. Results: 0 success, 1 failure of the layer below, 2 null argument. */
#ifndef OSAL_H
#define OSAL_H

#include <stddef.h>
#include <stdint.h>

#include "timer.h"
#include "vekt.h"

#ifdef __cplusplus
extern "C" {
#endif

#define OSAL_SUCCESS 0
#define OSAL_FAILURE 1
#define OSAL_NULL_PTR 2

#define OSAL_MAX_TASKS 30u
/* Set at a task's creation; osal_wait_stop_sig waits for it. */
#define OSAL_STOP_SIG 0x8000u

typedef struct {
  vekt_thread_t thread;
  vekt_signal_t signal;
  vekt_mutex_t mutex;
} osal_tcb_type;

typedef struct {
  uint32_t stack_size;
  void *(*entry)(void *);
  void *arg;
  const char *name;
  uint16_t priority; /* vekt scale */
} osal_thread_attr_type;

/* Mutexes and critical sections (a critical section is a mutex). */
int osal_init_mutex(vekt_mutex_t *mutex);
int osal_delete_mutex(vekt_mutex_t *mutex);
int osal_lock_mutex(vekt_mutex_t *mutex);
int osal_unlock_mutex(vekt_mutex_t *mutex);
int osal_init_crit_sect(vekt_mutex_t *section);
void osal_enter_crit_sect(vekt_mutex_t *section);
void osal_exit_crit_sect(vekt_mutex_t *section);

/* Signals of a task. */
int osal_set_sigs(osal_tcb_type *task, uint32_t bits, uint32_t *previous);
int osal_reset_sigs(osal_tcb_type *task, uint32_t bits, uint32_t *previous);
int osal_get_sigs(osal_tcb_type *task, uint32_t *bits);
uint32_t osal_wait(osal_tcb_type *task, uint32_t mask);
int osal_wait_stop_sig(osal_tcb_type *task);

/* Tasks. */
void osal_init(void);
int osal_create_thread(osal_tcb_type *task, const osal_thread_attr_type *attr);
int osal_create_sig(vekt_thread_t thread, osal_tcb_type *task);
int osal_delete_thread(osal_tcb_type *task);
osal_tcb_type *osal_thread_self(void);
int osal_thread_join(osal_tcb_type *task, int *result);
void osal_thread_exit(void);
void osal_thread_set_name(const char *name);
int osal_get_thread_priority(void);
int osal_thread_set_priority(uint32_t priority);
int osal_ints_locked(void);
int osal_in_isr(void);

/* Thread-local storage: 1 when the vekt call fails. */
int osal_tls_create_key(int *key, void (*destructor)(void *));
int osal_tls_delete_key(int key);
void *osal_tls_get(int key);
int osal_tls_set(int key, void *value);

/* Timers of the timer services: kind 1 (bits of the task's signal) in the
 * default group or, for _ex, the layer's own group; the _cb forms call
 * callback(0) on the timer slave. Arming and clearing in milliseconds. A
 * refusal of the timer services answers 1 and is kept as the last error. */
int osal_def_timer(timer_type *timer, osal_tcb_type *task, uint32_t bits);
int osal_def_timer_ex(timer_type *timer, osal_tcb_type *task, uint32_t bits);
int osal_def_timer_cb(timer_type *timer, osal_tcb_type *task, timer_t1_cb_type callback);
int osal_def_timer_cb_default(timer_type *timer, osal_tcb_type *task, timer_t1_cb_type callback);
int osal_set_timer(timer_type *timer, uint64_t milliseconds);
int osal_clr_timer(timer_type *timer);
int osal_delete_timer(timer_type *timer);
uint64_t osal_get_timer(timer_type *timer); /* system ticks left */
/* Arms timer (which must set a bit of mask in the task's signal) and waits. */
uint32_t osal_timed_wait(osal_tcb_type *task, uint32_t mask, timer_type *timer, uint64_t milliseconds);
uint8_t osal_timer_last_error(void);

/* A zeroed block of the system heap; exhaustion is fatal. */
void osal_malloc_zeroed(size_t size, void **pointer);

#ifdef __cplusplus
}
#endif

#endif
