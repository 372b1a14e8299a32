/* The RTOS kernel's services: threads, event flags, mutexes, semaphores,
 * queues, byte and block pools, timers, time and interrupt control.
 * Object records are owned by the caller; the kernel only links them. */
#ifndef TX_API_H
#define TX_API_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void VOID;
typedef char CHAR;
typedef unsigned char UCHAR;
typedef int INT;
typedef unsigned int UINT;
typedef long LONG;
typedef unsigned long ULONG;
typedef unsigned short USHORT;
typedef uint64_t ULONG64;

/* Status values. */
#define TX_SUCCESS 0x00u
#define TX_DELETED 0x01u
#define TX_POOL_ERROR 0x02u
#define TX_PTR_ERROR 0x03u
#define TX_WAIT_ERROR 0x04u
#define TX_SIZE_ERROR 0x05u
#define TX_GROUP_ERROR 0x06u
#define TX_NO_EVENTS 0x07u
#define TX_OPTION_ERROR 0x08u
#define TX_QUEUE_ERROR 0x09u
#define TX_QUEUE_EMPTY 0x0Au
#define TX_QUEUE_FULL 0x0Bu
#define TX_SEMAPHORE_ERROR 0x0Cu
#define TX_NO_INSTANCE 0x0Du
#define TX_THREAD_ERROR 0x0Eu
#define TX_PRIORITY_ERROR 0x0Fu
#define TX_NO_MEMORY 0x10u
#define TX_START_ERROR 0x10u
#define TX_DELETE_ERROR 0x11u
#define TX_RESUME_ERROR 0x12u
#define TX_CALLER_ERROR 0x13u
#define TX_SUSPEND_ERROR 0x14u
#define TX_TIMER_ERROR 0x15u
#define TX_TICK_ERROR 0x16u
#define TX_ACTIVATE_ERROR 0x17u
#define TX_THRESH_ERROR 0x18u
#define TX_SUSPEND_LIFTED 0x19u
#define TX_WAIT_ABORTED 0x1Au
#define TX_WAIT_ABORT_ERROR 0x1Bu
#define TX_MUTEX_ERROR 0x1Cu
#define TX_NOT_AVAILABLE 0x1Du
#define TX_NOT_OWNED 0x1Eu
#define TX_INHERIT_ERROR 0x1Fu
#define TX_NOT_DONE 0x20u
#define TX_CEILING_EXCEEDED 0x21u
#define TX_INVALID_CEILING 0x22u
#define TX_FEATURE_NOT_ENABLED 0xFFu

/* Wait options, in kernel ticks. Bit 31 marks a deferrable time-out: it is
 * taken off the count, and the idle thread's wake-up scan ignores the wait. */
#define TX_NO_WAIT 0x00000000ul
#define TX_WAIT_FOREVER 0xFFFFFFFFul
#define TX_WAIT_DEFERRABLE 0x80000000ul

#define TX_MAX_PRIORITIES 256u
#define TX_AUTO_START 1u
#define TX_DONT_START 0u
#define TX_NO_TIME_SLICE 0ul
#define TX_AUTO_ACTIVATE 1u
#define TX_NO_ACTIVATE 0u
#define TX_INHERIT 1u
#define TX_NO_INHERIT 0u
#define TX_TRUE 1u
#define TX_FALSE 0u
#define TX_NULL ((void *)0)

/* Event-flag options. */
#define TX_OR 0u
#define TX_OR_CLEAR 1u
#define TX_AND 2u
#define TX_AND_CLEAR 3u

/* Interrupt postures for tx_interrupt_control: the processor's I and F bits. */
#define TX_INT_DISABLE 0xC0u
#define TX_INT_ENABLE 0x00u

/* Thread states. */
#define TX_READY 0u
#define TX_COMPLETED 1u
#define TX_TERMINATED 2u
#define TX_SUSPENDED 3u
#define TX_SLEEP 4u
#define TX_QUEUE_SUSP 5u
#define TX_SEMAPHORE_SUSP 6u
#define TX_EVENT_FLAG 7u
#define TX_BLOCK_MEMORY 8u
#define TX_BYTE_MEMORY 9u
#define TX_MUTEX_SUSP 13u

/* Entry and exit notification conditions. */
#define TX_THREAD_ENTRY 0u
#define TX_THREAD_EXIT 1u

#define TX_MIN_STACK 256u
#define TX_QUEUE_MAX_WORDS 16u

#include "tx_user.h"

struct TX_THREAD_STRUCT;

/* One pending time-out: a thread's wait, or an application timer. */
typedef struct TX_TIMER_INTERNAL_STRUCT {
  ULONG64 expiry_tick;       /* absolute tick at which it expires */
  ULONG re_initialize_ticks; /* reload for periodic timers; for thread waits
                                0, or the deferrable mark 0x80000000 */
  VOID (*timeout_function)(ULONG);
  ULONG timeout_param;
  struct TX_TIMER_INTERNAL_STRUCT *active_next;
  struct TX_TIMER_INTERNAL_STRUCT *active_prev;
  UINT active;
  /* an application timer whose callback waits for the timer thread */
  struct TX_TIMER_INTERNAL_STRUCT *expired_next;
  UINT expired_queued;
} TX_TIMER_INTERNAL;

struct tx_host_thread; /* the host thread behind a kernel thread */

typedef struct TX_THREAD_STRUCT {
  ULONG tx_thread_id;
  CHAR *tx_thread_name;
  UINT tx_thread_priority;           /* current, inheritance included */
  UINT tx_thread_user_priority;      /* as created or last changed */
  UINT tx_thread_preempt_threshold;
  UINT tx_thread_user_preempt_threshold;
  ULONG tx_thread_time_slice;
  ULONG tx_thread_new_time_slice;
  UINT tx_thread_state;
  UINT tx_thread_delayed_suspend;
  UINT tx_thread_suspend_status;
  ULONG tx_thread_run_count;
  VOID *tx_thread_stack_start;
  VOID *tx_thread_stack_end;
  ULONG tx_thread_stack_size;
  VOID (*tx_thread_entry)(ULONG);
  ULONG tx_thread_entry_parameter;
  VOID (*tx_thread_entry_exit_notify)(struct TX_THREAD_STRUCT *, UINT);
  /* ready list and suspension list links */
  struct TX_THREAD_STRUCT *tx_thread_ready_next;
  struct TX_THREAD_STRUCT *tx_thread_ready_previous;
  struct TX_THREAD_STRUCT *tx_thread_suspended_next;
  struct TX_THREAD_STRUCT *tx_thread_suspended_previous;
  VOID *tx_thread_suspend_control_block;
  struct TX_THREAD_STRUCT **tx_thread_suspend_list;
  UINT *tx_thread_suspend_count;
  ULONG tx_thread_suspend_info;
  ULONG tx_thread_suspend_option;
  VOID *tx_thread_additional_suspend_info;
  UINT tx_thread_timeout_status; /* what the wait returns when it times out */
  /* undoes the object's side of a wait that ends without being satisfied */
  VOID (*tx_thread_suspend_cleanup)(struct TX_THREAD_STRUCT *, VOID *control_block);
  /* created list */
  struct TX_THREAD_STRUCT *tx_thread_created_next;
  struct TX_THREAD_STRUCT *tx_thread_created_previous;
  /* mutexes held, for priority inheritance and release on termination */
  struct TX_MUTEX_STRUCT *tx_thread_owned_mutex_list;
  ULONG tx_thread_owned_mutex_count;
  TX_TIMER_INTERNAL tx_thread_timer;
  UINT tx_thread_saved_interrupt_posture;
  /* preempted while its threshold was in force: it resumes before the
     threads its threshold keeps out */
  struct TX_THREAD_STRUCT *tx_thread_preempted_next;
  UINT tx_thread_preempted;
  /* The module that owns the thread, null for a kernel thread; set by the
   * module manager when it creates a module's threads. */
  VOID *tx_thread_module_instance_ptr;
  struct tx_host_thread *tx_thread_host;
  TX_THREAD_USER_EXTENSION
} TX_THREAD;

typedef struct TX_SEMAPHORE_STRUCT {
  ULONG tx_semaphore_id;
  CHAR *tx_semaphore_name;
  ULONG tx_semaphore_count;
  TX_THREAD *tx_semaphore_suspension_list;
  UINT tx_semaphore_suspended_count;
  struct TX_SEMAPHORE_STRUCT *tx_semaphore_created_next;
  struct TX_SEMAPHORE_STRUCT *tx_semaphore_created_previous;
} TX_SEMAPHORE;

typedef struct TX_MUTEX_STRUCT {
  ULONG tx_mutex_id;
  CHAR *tx_mutex_name;
  UINT tx_mutex_ownership_count;
  TX_THREAD *tx_mutex_owner;
  UINT tx_mutex_inherit;
  TX_THREAD *tx_mutex_suspension_list;
  UINT tx_mutex_suspended_count;
  struct TX_MUTEX_STRUCT *tx_mutex_owned_next;
  struct TX_MUTEX_STRUCT *tx_mutex_owned_previous;
  struct TX_MUTEX_STRUCT *tx_mutex_created_next;
  struct TX_MUTEX_STRUCT *tx_mutex_created_previous;
} TX_MUTEX;

typedef struct TX_EVENT_FLAGS_GROUP_STRUCT {
  ULONG tx_event_flags_group_id;
  CHAR *tx_event_flags_group_name;
  ULONG tx_event_flags_group_current;
  TX_THREAD *tx_event_flags_group_suspension_list;
  UINT tx_event_flags_group_suspended_count;
  struct TX_EVENT_FLAGS_GROUP_STRUCT *tx_event_flags_group_created_next;
  struct TX_EVENT_FLAGS_GROUP_STRUCT *tx_event_flags_group_created_previous;
} TX_EVENT_FLAGS_GROUP;

typedef struct TX_QUEUE_STRUCT {
  ULONG tx_queue_id;
  CHAR *tx_queue_name;
  UINT tx_queue_message_size; /* words */
  ULONG tx_queue_capacity;    /* messages */
  ULONG tx_queue_enqueued;
  ULONG tx_queue_available_storage;
  ULONG *tx_queue_start;
  ULONG *tx_queue_end;
  ULONG *tx_queue_read;
  ULONG *tx_queue_write;
  TX_THREAD *tx_queue_suspension_list;
  UINT tx_queue_suspended_count;
  struct TX_QUEUE_STRUCT *tx_queue_created_next;
  struct TX_QUEUE_STRUCT *tx_queue_created_previous;
} TX_QUEUE;

typedef struct TX_BYTE_POOL_STRUCT {
  ULONG tx_byte_pool_id;
  CHAR *tx_byte_pool_name;
  ULONG tx_byte_pool_available;
  ULONG tx_byte_pool_fragments;
  UCHAR *tx_byte_pool_list;  /* first block */
  UCHAR *tx_byte_pool_search;
  UCHAR *tx_byte_pool_start;
  ULONG tx_byte_pool_size;
  TX_THREAD *tx_byte_pool_suspension_list;
  UINT tx_byte_pool_suspended_count;
  struct TX_BYTE_POOL_STRUCT *tx_byte_pool_created_next;
  struct TX_BYTE_POOL_STRUCT *tx_byte_pool_created_previous;
} TX_BYTE_POOL;

typedef struct TX_BLOCK_POOL_STRUCT {
  ULONG tx_block_pool_id;
  CHAR *tx_block_pool_name;
  ULONG tx_block_pool_available;
  ULONG tx_block_pool_total;
  UCHAR *tx_block_pool_available_list;
  UCHAR *tx_block_pool_start;
  ULONG tx_block_pool_size;
  ULONG tx_block_pool_block_size;
  TX_THREAD *tx_block_pool_suspension_list;
  UINT tx_block_pool_suspended_count;
  struct TX_BLOCK_POOL_STRUCT *tx_block_pool_created_next;
  struct TX_BLOCK_POOL_STRUCT *tx_block_pool_created_previous;
} TX_BLOCK_POOL;

typedef struct TX_TIMER_STRUCT {
  ULONG tx_timer_id;
  CHAR *tx_timer_name;
  ULONG tx_timer_initial_ticks; /* first expiry after activation */
  TX_TIMER_INTERNAL tx_timer_internal;
  struct TX_TIMER_STRUCT *tx_timer_created_next;
  struct TX_TIMER_STRUCT *tx_timer_created_previous;
} TX_TIMER;

/* Kernel entry: runs the application's define function, then schedules for
 * ever (on the board: until the run is stopped, when it returns). The
 * application hands its define function over before it enters the kernel;
 * without one the entry returns at once, with nothing created to run. */
VOID tx_kernel_enter(VOID);
VOID tx_application_define_set(VOID (*define)(VOID *first_unused_memory));

/* Threads. */
UINT tx_thread_create(TX_THREAD *thread_ptr, CHAR *name_ptr, VOID (*entry_function)(ULONG), ULONG entry_input,
                      VOID *stack_start, ULONG stack_size, UINT priority, UINT preempt_threshold, ULONG time_slice,
                      UINT auto_start);
UINT tx_thread_delete(TX_THREAD *thread_ptr);
UINT tx_thread_entry_exit_notify(TX_THREAD *thread_ptr, VOID (*notify)(TX_THREAD *, UINT));
TX_THREAD *tx_thread_identify(VOID);
UINT tx_thread_info_get(TX_THREAD *thread_ptr, CHAR **name, UINT *state, ULONG *run_count, UINT *priority,
                        UINT *preemption_threshold, ULONG *time_slice, TX_THREAD **next_thread,
                        TX_THREAD **next_suspended_thread);
UINT tx_thread_preemption_change(TX_THREAD *thread_ptr, UINT new_threshold, UINT *old_threshold);
UINT tx_thread_priority_change(TX_THREAD *thread_ptr, UINT new_priority, UINT *old_priority);
VOID tx_thread_relinquish(VOID);
UINT tx_thread_resume(TX_THREAD *thread_ptr);
UINT tx_thread_sleep(ULONG timer_ticks);
UINT tx_thread_suspend(TX_THREAD *thread_ptr);
UINT tx_thread_terminate(TX_THREAD *thread_ptr);
UINT tx_thread_time_slice_change(TX_THREAD *thread_ptr, ULONG new_time_slice, ULONG *old_time_slice);
UINT tx_thread_wait_abort(TX_THREAD *thread_ptr);

/* Event flags. */
UINT tx_event_flags_create(TX_EVENT_FLAGS_GROUP *group_ptr, CHAR *name_ptr);
UINT tx_event_flags_delete(TX_EVENT_FLAGS_GROUP *group_ptr);
UINT tx_event_flags_get(TX_EVENT_FLAGS_GROUP *group_ptr, ULONG requested_flags, UINT get_option, ULONG *actual_flags_ptr,
                        ULONG wait_option);
UINT tx_event_flags_info_get(TX_EVENT_FLAGS_GROUP *group_ptr, CHAR **name, ULONG *current_flags,
                             TX_THREAD **first_suspended, ULONG *suspended_count, TX_EVENT_FLAGS_GROUP **next_group);
UINT tx_event_flags_set(TX_EVENT_FLAGS_GROUP *group_ptr, ULONG flags_to_set, UINT set_option);

/* Mutexes. */
UINT tx_mutex_create(TX_MUTEX *mutex_ptr, CHAR *name_ptr, UINT inherit);
UINT tx_mutex_delete(TX_MUTEX *mutex_ptr);
UINT tx_mutex_get(TX_MUTEX *mutex_ptr, ULONG wait_option);
UINT tx_mutex_info_get(TX_MUTEX *mutex_ptr, CHAR **name, ULONG *count, TX_THREAD **owner, TX_THREAD **first_suspended,
                       ULONG *suspended_count, TX_MUTEX **next_mutex);
UINT tx_mutex_prioritize(TX_MUTEX *mutex_ptr);
UINT tx_mutex_put(TX_MUTEX *mutex_ptr);

/* Semaphores. */
UINT tx_semaphore_ceiling_put(TX_SEMAPHORE *semaphore_ptr, ULONG ceiling);
UINT tx_semaphore_create(TX_SEMAPHORE *semaphore_ptr, CHAR *name_ptr, ULONG initial_count);
UINT tx_semaphore_delete(TX_SEMAPHORE *semaphore_ptr);
UINT tx_semaphore_get(TX_SEMAPHORE *semaphore_ptr, ULONG wait_option);
UINT tx_semaphore_info_get(TX_SEMAPHORE *semaphore_ptr, CHAR **name, ULONG *current_value, TX_THREAD **first_suspended,
                           ULONG *suspended_count, TX_SEMAPHORE **next_semaphore);
UINT tx_semaphore_prioritize(TX_SEMAPHORE *semaphore_ptr);
UINT tx_semaphore_put(TX_SEMAPHORE *semaphore_ptr);

/* Queues: message_size in words, 1 to 16. */
UINT tx_queue_create(TX_QUEUE *queue_ptr, CHAR *name_ptr, UINT message_size, VOID *queue_start, ULONG queue_size);
UINT tx_queue_delete(TX_QUEUE *queue_ptr);
UINT tx_queue_flush(TX_QUEUE *queue_ptr);
UINT tx_queue_front_send(TX_QUEUE *queue_ptr, VOID *source_ptr, ULONG wait_option);
UINT tx_queue_info_get(TX_QUEUE *queue_ptr, CHAR **name, ULONG *enqueued, ULONG *available_storage,
                       TX_THREAD **first_suspended, ULONG *suspended_count, TX_QUEUE **next_queue);
UINT tx_queue_prioritize(TX_QUEUE *queue_ptr);
UINT tx_queue_receive(TX_QUEUE *queue_ptr, VOID *destination_ptr, ULONG wait_option);
UINT tx_queue_send(TX_QUEUE *queue_ptr, VOID *source_ptr, ULONG wait_option);

/* Byte pools. */
UINT tx_byte_allocate(TX_BYTE_POOL *pool_ptr, VOID **memory_ptr, ULONG memory_size, ULONG wait_option);
UINT tx_byte_pool_create(TX_BYTE_POOL *pool_ptr, CHAR *name_ptr, VOID *pool_start, ULONG pool_size);
UINT tx_byte_pool_delete(TX_BYTE_POOL *pool_ptr);
UINT tx_byte_pool_info_get(TX_BYTE_POOL *pool_ptr, CHAR **name, ULONG *available_bytes, ULONG *fragments,
                           TX_THREAD **first_suspended, ULONG *suspended_count, TX_BYTE_POOL **next_pool);
UINT tx_byte_pool_prioritize(TX_BYTE_POOL *pool_ptr);
UINT tx_byte_release(VOID *memory_ptr);

/* Block pools. */
UINT tx_block_allocate(TX_BLOCK_POOL *pool_ptr, VOID **block_ptr, ULONG wait_option);
UINT tx_block_pool_create(TX_BLOCK_POOL *pool_ptr, CHAR *name_ptr, ULONG block_size, VOID *pool_start, ULONG pool_size);
UINT tx_block_pool_delete(TX_BLOCK_POOL *pool_ptr);
UINT tx_block_pool_info_get(TX_BLOCK_POOL *pool_ptr, CHAR **name, ULONG *available_blocks, ULONG *total_blocks,
                            TX_THREAD **first_suspended, ULONG *suspended_count, TX_BLOCK_POOL **next_pool);
UINT tx_block_pool_prioritize(TX_BLOCK_POOL *pool_ptr);
UINT tx_block_release(VOID *block_ptr);

/* Application timers, in kernel ticks of 10 ms; callbacks run on the kernel's
 * timer thread. */
UINT tx_timer_activate(TX_TIMER *timer_ptr);
UINT tx_timer_change(TX_TIMER *timer_ptr, ULONG initial_ticks, ULONG reschedule_ticks);
UINT tx_timer_create(TX_TIMER *timer_ptr, CHAR *name_ptr, VOID (*expiration_function)(ULONG), ULONG expiration_input,
                     ULONG initial_ticks, ULONG reschedule_ticks, UINT auto_activate);
UINT tx_timer_deactivate(TX_TIMER *timer_ptr);
UINT tx_timer_delete(TX_TIMER *timer_ptr);
UINT tx_timer_info_get(TX_TIMER *timer_ptr, CHAR **name, UINT *active, ULONG *remaining_ticks,
                       ULONG *reschedule_ticks, TX_TIMER **next_timer);

/* Time. */
ULONG tx_time_get(VOID);
VOID tx_time_set(ULONG new_time);

/* Interrupts: sets the IRQ/FIQ mask, returns the previous posture. */
UINT tx_interrupt_control(UINT new_posture);

#ifdef __cplusplus
}
#endif

#include "tx_port.h"

#endif
