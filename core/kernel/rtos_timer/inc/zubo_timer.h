/* The zubo application timer API on the timer services, and the kernel
 * calls through which loaded applications reach it (ids 0x100FA to 0x1012B,
 * one registry handler) with their notification queues. Results: 0; -1 the
 * timer services refused; -2 invalid parameter; -3 no memory; -4 the timer
 * is not armed; -8 unknown information type; -13 the timer being undefined
 * was not armed. */
#ifndef ZUBO_TIMER_H
#define ZUBO_TIMER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZUBO_TIMER_OK 0
#define ZUBO_TIMER_ERR_REFUSED (-1)
#define ZUBO_TIMER_ERR_PARAM (-2)
#define ZUBO_TIMER_ERR_NO_MEMORY (-3)
#define ZUBO_TIMER_ERR_NOT_ARMED (-4)
#define ZUBO_TIMER_ERR_INFO_TYPE (-8)
#define ZUBO_TIMER_ERR_UNDEF_NOT_ARMED (-13)

/* Notify types of a definition. */
#define ZUBO_TIMER_NOTIFY_NONE 0u
#define ZUBO_TIMER_NOTIFY_SIGNAL 1u
#define ZUBO_TIMER_NOTIFY_CALLBACK 2u

/* Information types. */
#define ZUBO_TIMER_INFO_EXPIRES_AT 0u /* absolute expiry, system ticks */
#define ZUBO_TIMER_INFO_DURATION 1u   /* as armed, in the request's unit */
#define ZUBO_TIMER_INFO_REMAINING 2u  /* left, in the request's unit */

/* Units are those of the timer services: 0 ticks, 1 us, 2 ms, 3 s, 4 min,
 * 5 h. */
#define ZUBO_TIMER_UNITS 6u

/* For firmware callers the handle is the timer object's address; a loaded
 * application gets a handle of its own table instead. */
typedef void *zubo_timer_handle_t;

typedef void (*zubo_timer_cb_t)(uint32_t data);

typedef struct {
  uint32_t deferrable; /* 1: the timer may be held back while the processor sleeps */
  uint8_t notify_type; /* ZUBO_TIMER_NOTIFY_* */
  /* Type 1: a vekt_signal_t (for an application: one of its notification
   * queues); type 2: the callback (for an application: a function of its
   * code, run on its callback thread). */
  void *cb_or_obj;
  uint32_t data_or_mask;
} zubo_timer_def_attr;

typedef struct {
  uint64_t time;
  uint64_t reload; /* 0: one-shot */
  uint32_t unit;
} zubo_timer_set_attr;

typedef struct {
  uint8_t type; /* ZUBO_TIMER_INFO_* */
  uint8_t unit;
} zubo_timer_info_type;

int zubo_Timer_Def(zubo_timer_handle_t *handle, zubo_timer_def_attr *attr);
int zubo_Timer_Set(zubo_timer_handle_t handle, zubo_timer_set_attr *attr);
int zubo_Timer_Set_Absolute(zubo_timer_handle_t handle, uint64_t when);
int zubo_Timer_Get_Timer_Info(zubo_timer_handle_t handle, zubo_timer_info_type *info, uint64_t *value);
int zubo_Timer_Stop(zubo_timer_handle_t handle);
int zubo_Timer_Undef(zubo_timer_handle_t handle);
int zubo_Timer_Sleep(uint64_t time, uint32_t unit, uint8_t non_deferrable);
/* The time of day in format 16..19 (zubo_time.h) into a 16-byte buffer of
 * the firmware's; -2 for a null buffer or another format. */
int zubo_Time_Get(uint32_t format, void *buffer);

/* The definition behind zubo_Timer_Def, for a given owner word and caller
 * tag (0x0E3E3E30 firmware, 0x0E3E3E31 a loaded application's timer); the
 * handle is written to kernel memory. */
int timer_obj_def(zubo_timer_handle_t *handle, zubo_timer_def_attr *attr, uint32_t owner_word, uint32_t caller_tag);
int timer_obj_undef(zubo_timer_handle_t handle);

/* Kernel calls of loaded applications: (direct word 1, direct word 2,
 * {block words}); a handle is the application's own. Other ids of the
 * range answer -1. */
#define ZUBO_TIMER_ID_BASE 0x100FAu
#define ZUBO_TIMER_ID_COUNT 50u
#define ZUBO_TIMER_ID_DEF 0x100FAu      /* (uint32_t *handle, zubo_timer_def_attr *, {ZUBO_TIMER_APP_OWNER_WORD}) */
#define ZUBO_TIMER_ID_SET 0x100FBu      /* (handle, zubo_timer_set_attr *) */
#define ZUBO_TIMER_ID_STOP 0x100FCu     /* (handle) */
#define ZUBO_TIMER_ID_UNDEF 0x100FDu    /* (handle) */
#define ZUBO_TIMER_ID_GET_INFO 0x100FEu /* (handle, zubo_timer_info_type *, {uint64_t *value}) */
#define ZUBO_TIMER_ID_SLEEP 0x100FFu    /* (time's low word, its high word, {unit, non-deferrable}) */
#define ZUBO_TIMER_ID_TIME_GET 0x10100u /* (format 16..19 in the low byte, 16-byte buffer) */
#define ZUBO_TIMER_ID_NOTIFY_WAIT 0x10101u   /* (queue, zubo_timer_notification *) */
#define ZUBO_TIMER_ID_NOTIFY_CREATE 0x10102u /* (uint32_t *queue) */

/* The first word of ZUBO_TIMER_ID_DEF's argument block: the owner word the
 * timer record keeps (a null word is refused with -2). An application
 * passes the caller tag of an application's timer; the firmware's own
 * timers carry 0xABCDABCD. */
#define ZUBO_TIMER_APP_OWNER_WORD 0x0E3E3E31u

/* A notification an application thread takes from one of its queues: the
 * timer's handle and its data or mask. */
typedef struct {
  uint32_t timer;
  uint32_t data;
} zubo_timer_notification;

/* For the calling application's thread: out_handle and out_notification
 * lie in its memory, queue is a handle of its own. */
int timer_notify_queue_create(uint32_t *out_handle);
int timer_notify_queue_wait(uint32_t queue, zubo_timer_notification *out_notification);

/* The registry handler of the family. */
int32_t zubo_timer_handler(uint32_t id, uint32_t a1, uint32_t a2, uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3,
                           uint32_t w4, uint32_t w5, uint32_t w6, uint32_t w7, uint32_t w8, uint32_t w9);
/* The module manager has stopped module (its instance): its timers are
 * undefined, its notification queues freed and its handle table given up. */
void zubo_timer_module_stopped(const void *module);
/* Handles the module still holds (0 once it has stopped or never called). */
uint32_t zubo_timer_module_handles(const void *module);

#ifdef __cplusplus
}
#endif

#endif
