/* The vekt RTOS layer: threads, thread-local storage, signals, mutexes,
 * condition variables and pipes over the kernel. Status values: 0 success,
 * -1 query failed, -3 out of memory, -4 invalid argument, -5 time-out or not
 * available, -7 the kernel refused, -10 no free key, -11 key not allocated,
 * -12 join refused. Durations are 64-bit counts of the 19.2 MHz timetick. */
#ifndef VEKT_H
#define VEKT_H

#include <stdint.h>

#include "tx_api.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VEKT_OK 0
#define VEKT_ERR_QUERY (-1)
#define VEKT_ERR_NO_MEMORY (-3)
#define VEKT_ERR_INVALID (-4)
#define VEKT_ERR_TIMEOUT (-5)
#define VEKT_ERR_REFUSED (-7)
#define VEKT_ERR_NO_KEY (-10)
#define VEKT_ERR_KEY (-11)
#define VEKT_ERR_JOIN (-12)

/* Timetick counts: 19200 a millisecond; the forever duration has all ones
 * in its low word and zero in its high word. */
#define VEKT_COUNTS_PER_MS 19200ull
#define VEKT_WAIT_FOREVER 0x00000000FFFFFFFFull

#define VEKT_THREAD_NAME_LEN 20
#define VEKT_THREAD_DEFAULT_PRIORITY 128
#define VEKT_TLS_KEYS 16

typedef struct {
  char name[VEKT_THREAD_NAME_LEN];
  uint16_t priority;
  uint32_t stack_size;
  void *stack_addr; /* output of vekt_thread_create */
} vekt_thread_attr_t;

/* The thread record: the kernel's control block first, so the handle is
 * both. */
typedef struct vekt_thread_record {
  TX_THREAD tcb;
  void *(*entry)(void *);
  void *arg;
  char name[VEKT_THREAD_NAME_LEN];
  struct vekt_thread_record *joiner;
} vekt_thread_record;
typedef vekt_thread_record *vekt_thread_t;

typedef TX_EVENT_FLAGS_GROUP vekt_signal_t;

typedef struct {
  union {
    TX_MUTEX kernel;
    uint32_t words[16];
  } u;
} vekt_mutex_t;

typedef struct {
  TX_SEMAPHORE sem;
  uint32_t valid;
} vekt_cond_t;

/* A pipe's record, from the system heap: the kernel queue and its buffer. */
struct vekt_pipe_record {
  TX_QUEUE queue;
  void *buffer;
};
typedef struct vekt_pipe_record *vekt_pipe_t;

typedef struct {
  uint32_t elements;
  uint32_t element_size;
} vekt_pipe_attr_t;

/* Signal wait options. */
#define VEKT_SIGNAL_ANY 1u
#define VEKT_SIGNAL_ALL 2u
#define VEKT_SIGNAL_CLEAR 4u

/* The processor's context, for the calls that must not block. */
int vekt_isr_context(void);  /* 1 in interrupt context */
int vekt_irq_disabled(void); /* 1 when IRQs are masked outside kernel initialisation */

/* The kernel's interrupt entry acknowledges each interrupt at the interrupt
 * controller's CPU interface, calls the hook with its line number, and ends
 * it there once the hook returns. One hook; null leaves interrupts to the
 * board's default entry. */
typedef void (*vekt_isr_hook_fn)(uint32_t line);
void vekt_isr_hook_set(vekt_isr_hook_fn hook);

/* Threads. */
int vekt_thread_attr_init(vekt_thread_attr_t *attr);
int vekt_thread_attr_set_name(vekt_thread_attr_t *attr, const char *name);
int vekt_thread_attr_set_priority(vekt_thread_attr_t *attr, uint16_t priority);
int vekt_thread_attr_set_stack_size(vekt_thread_attr_t *attr, uint32_t size);
int vekt_thread_create(vekt_thread_t *thread, vekt_thread_attr_t *attr, void *(*entry)(void *), void *arg);
void vekt_thread_exit(void);
int vekt_thread_delete(vekt_thread_t thread);
vekt_thread_t vekt_thread_get_id(void);
int vekt_thread_get_priority(vekt_thread_t thread);
int vekt_thread_set_priority(vekt_thread_t thread, uint16_t priority);
int vekt_thread_suspend(vekt_thread_t thread);
int vekt_thread_resume(vekt_thread_t thread);
int vekt_thread_get_name(char *buffer, uint32_t size);
void vekt_thread_yield(void);
int vekt_thread_join(vekt_thread_t thread, int *status);
int vekt_timer_sleep(uint64_t duration);
int vekt_timer_sleep_nondeferrable(uint64_t duration);
uint64_t vekt_thread_min_timeout(void);
void vekt_thread_reap(void);
/* Empties the live and ended thread lists and hooks the run-time accounting
 * into the scheduler; the kernel's application-define hook calls it once per
 * boot, before the first thread is created. */
void vekt_thread_init(void);
/* The kernel tick count a duration rounds to (nearest 10 ms tick). */
uint64_t vekt_duration_to_ticks(uint64_t duration);

/* Thread-local storage. */
int vekt_tls_init(void);
/* Counts the table's starts: a key taken under another count is not the
 * caller's any more. */
uint32_t vekt_tls_generation(void);
int vekt_tls_create_key(int *key, void (*destructor)(void *));
int vekt_tls_delete_key(int key);
int vekt_tls_set_specific(int key, void *value);
void *vekt_tls_get_specific(int key);

/* Run-time accounting. The platform's tick code publishes the 64-bit
 * timetick count the accounting reads; while none is published nothing is
 * recorded. */
/* The source is read inside the scheduler: it must take no lock. */
void vekt_thread_time_source_set(uint64_t (*counts)(void));
void vekt_thread_switch_hook(void);
void vekt_thread_runtime_reset(vekt_thread_t thread);
int64_t vekt_thread_runtime_elapsed(vekt_thread_t thread);
void vekt_idle_runtime_reset(void);
int64_t vekt_thread_runtime_get(void);
int64_t vekt_thread_runtime_since_resume(void);

/* Signals. */
int vekt_signal_init(vekt_signal_t *signal);
int vekt_signal_destroy(vekt_signal_t *signal);
int vekt_signal_set(vekt_signal_t *signal, uint32_t bits);
int vekt_signal_clear(vekt_signal_t *signal, uint32_t bits);
uint32_t vekt_signal_get(vekt_signal_t *signal);
uint32_t vekt_signal_wait(vekt_signal_t *signal, uint32_t mask, uint32_t options);
int vekt_signal_wait_timed(vekt_signal_t *signal, uint32_t mask, uint32_t options, uint32_t *bits, uint64_t duration);
int vekt_signal_wait_timed_ext(vekt_signal_t *signal, uint32_t mask, uint32_t options, uint32_t *bits,
                               uint64_t duration);

/* Mutexes (priority inheritance, recursive for the owner). */
int vekt_pimutex_init(vekt_mutex_t *mutex);
int vekt_pimutex_lock(vekt_mutex_t *mutex);
int vekt_pimutex_lock_timed(vekt_mutex_t *mutex, uint64_t duration);
int vekt_pimutex_lock_timed_ext(vekt_mutex_t *mutex, uint64_t duration);
int vekt_pimutex_try_lock(vekt_mutex_t *mutex);
int vekt_pimutex_unlock(vekt_mutex_t *mutex);
void vekt_pimutex_destroy(vekt_mutex_t *mutex);

/* Condition variables. */
int vekt_cond_init(vekt_cond_t *cond);
int vekt_cond_destroy(vekt_cond_t *cond);
int vekt_cond_signal(vekt_cond_t *cond);
int vekt_cond_broadcast(vekt_cond_t *cond);
int vekt_cond_wait(vekt_cond_t *cond, vekt_mutex_t *mutex);
int vekt_cond_wait_timed(vekt_cond_t *cond, vekt_mutex_t *mutex, uint32_t duration);
int vekt_cond_wait_timed_ext(vekt_cond_t *cond, vekt_mutex_t *mutex, uint32_t duration);

/* Pipes of 1 to 16-word messages (the layer accepts up to 64). */
void vekt_pipe_attr_init(vekt_pipe_attr_t *attr);
void vekt_pipe_attr_set_elements(vekt_pipe_attr_t *attr, uint32_t count);
void vekt_pipe_attr_set_element_size(vekt_pipe_attr_t *attr, uint32_t bytes);
int vekt_pipe_create(vekt_pipe_t *pipe, vekt_pipe_attr_t *attr);
void vekt_pipe_delete(vekt_pipe_t pipe);
int vekt_pipe_send(vekt_pipe_t pipe, const void *message);
int vekt_pipe_send_timed(vekt_pipe_t pipe, const void *message, uint64_t duration);
int vekt_pipe_send_timed_ext(vekt_pipe_t pipe, const void *message, uint64_t duration);
int vekt_pipe_try_send(vekt_pipe_t pipe, const void *message);
int vekt_pipe_receive(vekt_pipe_t pipe, void *message);
int vekt_pipe_receive_timed(vekt_pipe_t pipe, void *message, uint64_t duration);
int vekt_pipe_receive_timed_ext(vekt_pipe_t pipe, void *message, uint64_t duration);
int vekt_pipe_try_receive(vekt_pipe_t pipe, void *message);
int vekt_pipe_flush(vekt_pipe_t pipe);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
/* Holds a kernel mutex for its scope, so that every way out of a function
 * releases it. The one guard for a vekt mutex: components use it rather
 * than a guard of their own. */
class vekt_mutex_guard {
 public:
  explicit vekt_mutex_guard(vekt_mutex_t *mutex) : mutex_(mutex) { vekt_pimutex_lock(mutex_); }
  ~vekt_mutex_guard() { vekt_pimutex_unlock(mutex_); }
  vekt_mutex_guard(const vekt_mutex_guard &) = delete;
  vekt_mutex_guard &operator=(const vekt_mutex_guard &) = delete;

 private:
  vekt_mutex_t *mutex_;
};
#endif

#endif
