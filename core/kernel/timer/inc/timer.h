/* The timer services: one-shot and periodic timers on the 19.2 MHz system
 * count, notifying by signal bits or by callbacks on the slave task, held
 * in groups that can be disabled or left out of the sleep decision. */
#ifndef TIMER_H
#define TIMER_H

#include <stdint.h>

#include "vekt.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The unit of a time given to the 64-bit interface. The 32-bit variants
 * read unit 0 as slow-clock ticks instead. Units of 6 or more are passed
 * through unconverted by the system timer. */
typedef enum {
  TIMER_UNIT_TICK = 0,
  TIMER_UNIT_USEC = 1,
  TIMER_UNIT_MSEC = 2,
  TIMER_UNIT_SEC = 3,
  TIMER_UNIT_MIN = 4,
  TIMER_UNIT_HOUR = 5,
  TIMER_UNIT_SCLK = 0, /* unit 0 of the 32-bit variants */
  TIMER_UNIT_FORCE_32 = 0x7FFFFFFF
} timer_unit_type;

/* Result codes. */
typedef enum {
  TIMER_OK = 0,
  TIMER_ERR_INVALID = 6,    /* invalid argument (also: no active record free) */
  TIMER_ERR_PAUSED = 8,     /* a paused timer cannot be redefined */
  TIMER_ERR_NOT_ACTIVE = 14 /* the timer is not armed */
} timer_error_type;

/* Notification kinds; timer_def takes exactly these values. */
#define TIMER_NOTIFY_NONE 0u
#define TIMER_NOTIFY_SIGNAL 1u      /* set mask on a vekt_signal_t */
#define TIMER_NOTIFY_RESERVED_2 2u  /* arming or expiring is fatal */
#define TIMER_NOTIFY_DATA_CB 4u     /* callback(data) on the slave task */
#define TIMER_NOTIFY_TIME_CB 8u     /* callback(elapsed_ms, data) on the slave task */
#define TIMER_NOTIFY_RESERVED_16 16u /* arming or expiring is fatal */
#define TIMER_NOTIFY_OBJECT_ONLY 32u /* keeps object and mask, expires silently */

/* State words of a timer record. */
#define TIMER_STATE_UNDEF 0x0FEDCBA8u
#define TIMER_STATE_DEF 0x0FEDCBA9u
#define TIMER_STATE_SET 0x0FEDCBAAu
#define TIMER_STATE_EXPIRED 0x0FEDCBABu
#define TIMER_STATE_CLEARED 0x0FEDCBACu
#define TIMER_STATE_PAUSED 0x0FEDCBADu
#define TIMER_STATE_RESUMED 0x0FEDCBAEu

/* Owner word and caller tags a timer record carries. */
#define TIMER_OWNER_WORD 0xABCDABCDu
#define TIMER_CALLER_FIRMWARE 0x0E3E3E30u
#define TIMER_CALLER_APPLICATION 0x0E3E3E31u

/* No expiry; also "no non-deferrable timer". */
#define TIMER_NO_EXPIRY 0x00FFFFFF00000000ull

/* System ticks of one slow-clock tick (19.2 MHz / 32768 Hz, rounded). */
#define TIMER_SCLK_TICKS 586u

/* timer_set_params' one command. */
#define TIMER_SET_PARAMS_CMD 190u

typedef uint32_t timer_cb_data_type;
typedef void (*timer_t1_cb_type)(timer_cb_data_type data);
typedef void (*timer_t2_cb_type)(uint32_t elapsed_ms, timer_cb_data_type data);

struct timer_active_struct; /* the services' record of an armed timer */

/* A timer group: 16 bytes. Zero-filled it is enabled, non-deferrable and
 * not yet in the ring of groups (it joins at its first timer_def). The
 * head and tail hold the group's timers only while it is disabled. */
typedef struct timer_group_struct {
  struct timer_active_struct *head;
  struct timer_active_struct *tail;
  uint8_t disabled;
  uint8_t deferrable;
  uint8_t pad[2];
  struct timer_group_struct *next;
} timer_group_type;

/* The caller-owned timer record: 64 bytes, a static or a member of the
 * caller's structure. Its fields belong to the services. */
typedef struct {
  timer_group_type *group; /* 0: never defined */
  vekt_signal_t *signal;
  uint32_t mask;
  timer_t1_cb_type data_cb;
  timer_t2_cb_type time_cb;
  timer_cb_data_type data;
  uint32_t kind;
  int32_t handle; /* 1 + active record index, -1 when none */
  uint64_t last_expiry;
  uint64_t last_armed;
  uint32_t state;
  uint8_t slave_index;
  uint8_t slave_flag;
  uint8_t pad[2];
  uint32_t owner_word;
  uint32_t caller_tag;
} timer_type;

/* Parameters of timer_get_params (all fields) and timer_set_params (all but
 * the state word). */
typedef struct {
  void *object;
  uint32_t mask;
  timer_t1_cb_type data_cb;
  timer_t2_cb_type time_cb;
  timer_cb_data_type data;
  uint32_t kind;
  uint32_t state;
} timer_params_type;

extern timer_group_type timer_default_group;   /* made deferrable by the sleep code */
extern timer_group_type timer_non_defer_group; /* never deferrable */

/* Definition and arming. object_or_callback is the signal for kinds 1, 2,
 * 16 and 32, the timer_t1_cb_type for kind 4, the timer_t2_cb_type for
 * kind 8; mask_or_data the mask or the data word. A null group is
 * timer_default_group. */
timer_error_type timer_def(timer_type *timer, timer_group_type *group, uint32_t kind, void *object_or_callback,
                           uint32_t mask_or_data);
timer_error_type timer_set(timer_type *timer, uint64_t time, uint64_t reload, timer_unit_type unit);
timer_error_type timer_set32(timer_type *timer, uint32_t time, uint32_t reload, timer_unit_type unit);
timer_error_type timer_set_absolute(timer_type *timer, uint64_t when);
timer_error_type timer_undef(timer_type *timer);

/* Stopping and querying. remaining_out may be null; it is written only on
 * success, with at least 1 for an armed timer. */
timer_error_type timer_clr(timer_type *timer, timer_unit_type unit, uint64_t *remaining_out);
uint64_t timer_clr_64(timer_type *timer, timer_unit_type unit);
uint32_t timer_clr32(timer_type *timer, timer_unit_type unit);
void timer_pause(timer_type *timer);
void timer_resume(timer_type *timer);
uint64_t timer_get_64(timer_type *timer, timer_unit_type unit);
uint32_t timer_get32(timer_type *timer, timer_unit_type unit);
uint64_t timer_get_duration(timer_type *timer, timer_unit_type unit);
uint32_t timer_is_active(timer_type *timer);
uint64_t timer_expires_at(timer_type *timer);
uint64_t timer_expires_at_sclk(timer_type *timer);
uint64_t timer_get_start(timer_type *timer);
uint64_t timer_get_start_sclk(timer_type *timer);
uint64_t timer_ticks_to_match(void);
uint64_t timer_sclk_to_match(void);
uint32_t timer_active_count(void);
uint32_t timer_paused_count(void);
uint32_t timer_in_use_count(void);
timer_error_type timer_get_params(timer_type *timer, timer_params_type *out);
timer_error_type timer_set_params(timer_type *timer, uint32_t command, const timer_params_type *params);

/* Blocks the caller until the time has passed; a non-deferrable sleep
 * wakes the processor, a deferrable one may wait for a wake-up. */
void timer_sleep(uint64_t time, timer_unit_type unit, uint8_t non_deferrable);

/* Groups. */
void timer_group_disable(timer_group_type *group);
void timer_group_enable(timer_group_type *group);
void timer_group_set_deferrable(timer_group_type *group, uint8_t deferrable);

/* Sleep support for the power-management sleep code. */
uint64_t timer_defer_match_interrupt_64(void);
uint64_t timer_defer_match_interrupt(void);
void timer_undefer_match_interrupt(void);
uint64_t timer_first_non_deferrable_expiry(void);
uint64_t timer_ticks_to_first_non_deferrable(void);
uint64_t timer_sclk_to_first_non_deferrable(void);
/* Watchers of the first non-deferrable expiry: kind 1 (signal), 2, 16 or
 * 32. 0, 1 when the four places are taken, 6 for a bad kind or object. */
uint32_t timer_register_non_defer_notify(uint32_t kind, void *object, uint32_t mask);

/* Clears every timer that thread armed. */
void timer_clr_task_timers(vekt_thread_t thread);

/* Start-up entries: "timer_init", "timer_slave1" and "timer_task" (group 0
 * initialisers; the last two start the tasks "tmr_slave1" and "timer"),
 * "timer_post_init" (group 2, no effect). */
void timer_init(void);
void timer_slave1(void);
void timer_task(void);
void timer_post_init(void);

#ifdef __cplusplus
}
#endif

#endif
