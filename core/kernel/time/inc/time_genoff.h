/* The time of day: 13 time bases, each a millisecond offset that added to
 * the time since boot gives that base's time, all relative to base 0 (the
 * PMIC's battery-backed RTC). Bases 1 to 12 are kept in item files; base 1
 * is the system's time of day, set locally or from the modem. */
#ifndef TIME_GENOFF_H
#define TIME_GENOFF_H

#include <stdint.h>

#include "qw.h"
#include "time_jul.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TIME_GENOFF_BASES 13u
#define TIME_GENOFF_NO_MIRROR 0x10000000u
#define TIME_GENOFF_COUNT_MARKER 0x5E15E15Eu
#define TIME_GENOFF_ITEM_DIR "/nvm/alpha/item_file/time"
/* How long the RTC's init waits for its seconds to change before it says
 * the RTC is stopped and goes on (a running RTC changes within 1 s). */
#define TIME_GENOFF_RTC_SETTLE_MS 1100u
/* The clock read hook's answer for a clock that is stopped (the PMIC RTC's
 * "halted"): it holds a count but does not run. */
#define TIME_GENOFF_RTC_HALTED 34

enum { TIME_FMT_TIMESTAMP = 0, TIME_FMT_MS = 1, TIME_FMT_SECS = 2, TIME_FMT_JULIAN = 3, TIME_FMT_20MS_FRAME = 4 };
enum {
  TIME_OPR_SET = 0x01,
  TIME_OPR_GET = 0x02,
  TIME_OPR_SET_PTR = 0x10,
  TIME_OPR_GET_PTR = 0x20,
  TIME_OPR_PREPARE = 0x100,
};

typedef void (*time_genoff_cb)(void *argument, int64_t delta_ms);

typedef struct time_genoff_base {
  int64_t own_offset;
  int64_t total_offset;
  uint8_t initialised;
  uint8_t valid;
  uint32_t base_id;
  void (*init_hook)(struct time_genoff_base *base);
  uint8_t has_reference;
  uint32_t reference;
  struct {
    time_genoff_cb fn;
    void *argument;
  } callbacks[16];
  uint8_t callback_count;
  uint8_t persistent;
  char file_name[20];
  uint64_t persist_threshold_ms;
  uint32_t mirror;
} time_genoff_base;

typedef struct {
  uint32_t base_id;
  void *value;
  uint8_t format;
  uint8_t source;
  uint16_t operation;
  time_genoff_base *base;
  uint32_t marker;
  uint64_t count;
} time_genoff_args;

/* The platform's hooks, installed by time_init_conf in this order. A
 * missing clock hook makes its step fail, a missing file hook answers -1. */
typedef struct {
  int (*set_display_mode)(uint8_t mode);
  int (*unused)(void);
  int (*rtc_rw)(uint32_t command, time_julian_type *julian); /* 1 read, 0 write */
  int (*check_julian)(uint32_t mode, const time_julian_type *julian); /* 1 valid */
  int (*file_get)(const char *path, void *data, uint32_t length);
  int (*file_put)(const char *path, const void *data, uint32_t length, int oflag, int mode);
} time_genoff_hooks;

/* What the time services need of the PMIC's RTC, the item files and the
 * watchdog: the image fills it by field name and registers it before the
 * boot. Kept, not copied; a null table or field is a step not there: the
 * hooks above then go without it, the RTC reads as running, the watchdog
 * goes unkicked. */
typedef struct {
  int (*set_rtc_display_mode)(uint8_t mode);
  int (*rtc_rw)(uint32_t command, time_julian_type *julian); /* 1 read, 0 write */
  /* The PMIC RTC's status: TIME_GENOFF_RTC_HALTED when its counter is stopped. */
  int (*rtc_status)(uint8_t *running);
  int (*file_get)(const char *path, void *data, uint32_t length);
  /* Makes the parent folders a path lacks. */
  int (*file_put)(const char *path, const void *data, uint32_t length, int oflag, int mode);
  void (*kick_watchdog)(void);
} time_platform_ops;

void time_platform_ops_set(const time_platform_ops *ops);
/* The table in force (an empty one before registration). */
const time_platform_ops *time_platform(void);

void time_genoff_opr(time_genoff_args *args);
void time_genoff_set_hooks(const time_genoff_hooks *hooks);
time_genoff_base *time_genoff_get_base(uint32_t base_id);
int time_genoff_register_cb(uint32_t base_id, time_genoff_cb fn, void *argument);
/* Bit n set: base n's persisted offset was reset because the RTC held no time. */
uint32_t time_genoff_reset_mask(void);
/* 1 when the RTC's init found it stopped (its seconds did not move). */
uint8_t time_genoff_rtc_stopped(void);
/* Sets a base's own offset as the modem reports it: its callbacks run,
 * nothing is persisted or sent back. */
void time_genoff_remote_set(uint32_t base_id, int64_t offset_ms);

void time_get(qword_type *out);
void time_get_ms(qword_type *out);
uint64_t time_get_ms_native(void);
uint32_t time_get_secs(void);
void time_get_julian(time_julian_type *out);
void time_set_julian(const time_julian_type *julian);

/* Start-up initialiser "time_init_conf" (group 2). */
void time_init_conf(void);
/* The persistence task "time_ipc" (group 2). */
void time_ipc_task(uint32_t argument);
void time_genoff_reset_state(void); /* test boots */
/* The time IPC task's signal (made on first use). */
#include "vekt.h"
vekt_signal_t *time_ipc_signal(void);
/* Where a change of more than 10 ms goes: the modem's time service registers
 * its sender at its start (null: nowhere). */
void time_genoff_set_remote(void (*remote)(uint32_t base_id, int64_t offset_ms));
/* What the time IPC task runs on the service bit 0x2000: the modem's time
 * service registers its connect at its start. */
void time_ipc_service_hook_set(void (*on_service)(void));

#ifdef __cplusplus
}
#endif

#endif
