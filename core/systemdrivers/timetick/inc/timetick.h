/* The system timer device "SystemTimer" (reached by name through the device
 * access layer): the 19.2 MHz count, conversions between ticks and time
 * units, a millisecond count, and the compare value of the frame the timer
 * services program; busywait_us, the delay drivers may use with interrupts
 * off; and the legacy sleep-clock count of older clients. */
#ifndef TIMETICK_H
#define TIMETICK_H

#include <stdint.h>

#include "dal.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TIMETICK_DEVICE_NAME "SystemTimer"
#define TIMETICK_INTERFACE_VERSION 0x00010000u

/* Units of the conversions; 6 and above are invalid and pass the value
 * through (logged in "TimeTick Log"). */
#define TIMETICK_UNIT_TICK 0u
#define TIMETICK_UNIT_USEC 1u
#define TIMETICK_UNIT_MSEC 2u
#define TIMETICK_UNIT_SEC 3u
#define TIMETICK_UNIT_MIN 4u
#define TIMETICK_UNIT_HOUR 5u

/* The device's interface: the common slots, then its own from slot 9. */
typedef struct {
  DalInterface base;
  int (*GetMinRearmTicks)(DalDeviceHandle *h, uint32_t *out);                                /* 9 */
  int (*CvtToTimetick32)(DalDeviceHandle *h, uint32_t value, uint32_t unit, uint32_t *ticks); /* 10 */
  int (*CvtFromTimetick32)(DalDeviceHandle *h, uint32_t ticks, uint32_t unit, uint32_t *value); /* 11 */
  int (*ReadCount32)(DalDeviceHandle *h, uint32_t *out);                                     /* 12 */
  int (*GetTimetick)(DalDeviceHandle *h, uint32_t *out);                                     /* 13 */
  int (*GetElapsed)(DalDeviceHandle *h, uint32_t start, uint32_t unit, uint32_t *out);        /* 14 */
  int (*GetDiff)(DalDeviceHandle *h, uint32_t start, uint32_t end, uint32_t unit, uint32_t *out); /* 15 */
  int (*Noop)(DalDeviceHandle *h);                                                           /* 16 */
  int (*GetTimetick64)(DalDeviceHandle *h, uint64_t *out);                                   /* 17 */
  int (*GetMs)(DalDeviceHandle *h, uint32_t *out);                                           /* 18 */
  int (*Reserved19)(DalDeviceHandle *h);                                                     /* 19 */
  int (*GetOffset)(DalDeviceHandle *h, uint32_t *out);                                       /* 20 */
  int (*SetMatch32)(DalDeviceHandle *h, uint32_t value, uint32_t *out);                      /* 21 */
  int (*EnableMatch)(DalDeviceHandle *h, uint32_t on);                                       /* 22 */
  int (*GetFreq)(DalDeviceHandle *h, uint32_t *freq);                                        /* 23 */
  int (*CvtToTimetick64)(DalDeviceHandle *h, uint64_t value, uint32_t unit, uint64_t *ticks); /* 24 */
  int (*CvtFromTimetick64)(DalDeviceHandle *h, uint64_t ticks, uint32_t unit, uint64_t *value); /* 25 */
  int (*SetSpare)(DalDeviceHandle *h, uint32_t value);                                       /* 26 */
  int (*CvtToUsec)(DalDeviceHandle *h, uint32_t value, uint32_t unit, uint64_t *us);          /* 27 */
  int (*CvtFromUsec)(DalDeviceHandle *h, uint64_t us, uint32_t unit, uint32_t *value);        /* 28 */
  int (*GetLastMatch)(DalDeviceHandle *h, uint32_t *out);                                    /* 29 */
  int (*TicksToUs64)(DalDeviceHandle *h, uint64_t ticks, uint64_t *us);                      /* 30 */
  int (*SetMatch64)(DalDeviceHandle *h, uint32_t low, uint32_t high, uint64_t *out);          /* 31 */
  int (*GetMatch64)(DalDeviceHandle *h, uint64_t *out);                                      /* 32 */
  int (*GetIntVector)(DalDeviceHandle *h, uint32_t *out);                                    /* 33 */
} TimetickInterface;

/* The calls through the interface. Each answers -1 for a null or foreign
 * handle or a null output, and otherwise the slot's status (0). */
int Timetick_CvtToTimetick32(DalDeviceHandle *h, uint32_t value, uint32_t unit, uint32_t *ticks);
int Timetick_CvtFromTimetick32(DalDeviceHandle *h, uint32_t ticks, uint32_t unit, uint32_t *value);
int Timetick_CvtToTimetick64(DalDeviceHandle *h, uint64_t value, uint32_t unit, uint64_t *ticks);
int Timetick_CvtFromTimetick64(DalDeviceHandle *h, uint64_t ticks, uint32_t unit, uint64_t *value);
int Timetick_CvtToUsec(DalDeviceHandle *h, uint32_t value, uint32_t unit, uint64_t *us);
int Timetick_CvtFromUsec(DalDeviceHandle *h, uint64_t us, uint32_t unit, uint32_t *value);
int Timetick_GetTimetick(DalDeviceHandle *h, uint32_t *out);
/* (count's low word - start) and (end - start), modulo 2^32, in the unit. */
int Timetick_GetElapsed(DalDeviceHandle *h, uint32_t start, uint32_t unit, uint32_t *out);
int Timetick_GetDiff(DalDeviceHandle *h, uint32_t start, uint32_t end, uint32_t unit, uint32_t *out);
int Timetick_GetTimetick64(DalDeviceHandle *h, uint64_t *out);
/* Milliseconds of the count; exact while asked at least once per wrap of
 * the count's low word (about 223 s). */
int Timetick_GetMs(DalDeviceHandle *h, uint32_t *out);
int Timetick_SetMatch32(DalDeviceHandle *h, uint32_t value, uint32_t *out);
int Timetick_GetLastMatch(DalDeviceHandle *h, uint32_t *out);
int Timetick_GetMatch64(DalDeviceHandle *h, uint64_t *out);
int Timetick_TicksToUs64(DalDeviceHandle *h, uint64_t ticks, uint64_t *us);
int Timetick_GetIntVector(DalDeviceHandle *h, uint32_t *out);
int Timetick_SetSpare(DalDeviceHandle *h, uint32_t value);

/* What the timer services use. */
int timetick_read_count64(DalDeviceHandle *h, uint64_t *out);
/* Writes the 64-bit compare value under the device lock; out is the value
 * written. now is the caller's reading of the count. */
int timetick_program_match64(DalDeviceHandle *h, uint64_t match, uint64_t now, uint64_t *out);
int timetick_match_interrupt_enable(DalDeviceHandle *h, uint32_t enable);
int timetick_min_rearm_ticks(DalDeviceHandle *h, uint32_t *out);
int timetick_noop(DalDeviceHandle *h);
int timetick_offset(DalDeviceHandle *h, uint32_t *out);
int timetick_get_freq(DalDeviceHandle *h, uint32_t *out);

/* The start-up entry "busywait" (group 0): finds the counter busywait_us
 * spins on. busywait_init is the same step with its status: the attach's
 * or a property read's error; a failure leaves busywait_us returning at
 * once. */
void busywait(void);
int busywait_init(void);
/* Spins for at least that many microseconds without yielding; returns at
 * once before "busywait" has run. Below 2^32 ticks (about 223 s). On the
 * board's virtual clock the board time moves on by exactly the time asked. */
void busywait_us(uint32_t microseconds);

/* ---- the legacy sleep-clock count ----------------------------------------
 * One sleep-clock tick is 586 counts of the 19.2 MHz timer (about
 * 32,764.5 Hz). Units as above; 6 and above pass the value through. The
 * first call attaches "SystemTimer"; it should come from one thread at
 * start-up. Without the device the count reads 0. */
uint64_t timetick_get_sclk(void);
uint64_t timetick_get_sclk64(void);
uint32_t timetick_get_ms(void);
/* (count - start) modulo 2^32, in the unit. */
uint32_t timetick_get_elapsed(uint32_t start, uint32_t unit);
uint32_t timetick_cvt_to_sclk(uint32_t value, uint32_t unit);
uint64_t timetick_cvt_to_sclk64(uint64_t value, uint32_t unit);
uint32_t timetick_cvt_from_sclk(uint32_t ticks, uint32_t unit);
uint64_t timetick_sclk_to_ms(uint64_t ticks);
uint32_t timetick_sclk_to_ms32(uint32_t ticks);
uint32_t timetick_ms_to_sclk(uint32_t ms);
uint64_t timetick_ms_to_sclk64(uint64_t ms);
uint32_t timetick_us_to_sclk(uint32_t us);
uint64_t timetick_us_to_sclk64(uint64_t us);
uint32_t timetick_sclk_to_us(uint32_t ticks);

#ifdef __cplusplus
}
#endif

#endif
