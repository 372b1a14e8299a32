/* The system timer device "SystemTimer" (reached by name through the device
 * access layer): the 19.2 MHz count, conversions between ticks and time
 * units, and the compare value of the frame the timer services program;
 * and busywait_us, the delay drivers may use with interrupts off. */
#ifndef TIMETICK_H
#define TIMETICK_H

#include <stdint.h>

#include "dal.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TIMETICK_DEVICE_NAME "SystemTimer"
#define TIMETICK_INTERFACE_VERSION 0x00010000u

/* Units of the conversions. */
#define TIMETICK_UNIT_TICK 0u
#define TIMETICK_UNIT_USEC 1u
#define TIMETICK_UNIT_MSEC 2u
#define TIMETICK_UNIT_SEC 3u
#define TIMETICK_UNIT_MIN 4u
#define TIMETICK_UNIT_HOUR 5u

/* The device's interface: the common slots, then its own from slot 9.
 * Slots whose callers are not built yet are left empty. */
typedef struct {
  DalInterface base;
  int (*GetMinRearmTicks)(DalDeviceHandle *h, uint32_t *out); /* 9 */
  void *slot10_15[6];
  int (*Noop)(DalDeviceHandle *h);                              /* 16 */
  int (*GetTimetick64)(DalDeviceHandle *h, uint64_t *out);      /* 17 */
  void *slot18_19[2];
  int (*GetOffset)(DalDeviceHandle *h, uint32_t *out);          /* 20 */
  void *slot21;
  int (*EnableMatch)(DalDeviceHandle *h, uint32_t on);          /* 22 */
  int (*GetFreq)(DalDeviceHandle *h, uint32_t *freq);           /* 23 */
  int (*CvtToTimetick64)(DalDeviceHandle *h, uint64_t value, uint32_t unit, uint64_t *ticks); /* 24 */
  int (*CvtFromTimetick64)(DalDeviceHandle *h, uint64_t ticks, uint32_t unit, uint64_t *value); /* 25 */
  void *slot26_30[5];
  int (*SetMatch64)(DalDeviceHandle *h, uint32_t low, uint32_t high, uint64_t *out); /* 31 */
  void *slot32_33[2];
} TimetickInterface;

/* The calls through the interface; each answers -1 for a null or foreign
 * handle and 0 otherwise. */
int timetick_read_count64(DalDeviceHandle *h, uint64_t *out);
/* Writes the 64-bit compare value under the device lock; out is the value
 * written. now is the caller's reading of the count. */
int timetick_program_match64(DalDeviceHandle *h, uint64_t match, uint64_t now, uint64_t *out);
int timetick_match_interrupt_enable(DalDeviceHandle *h, uint32_t enable);
int timetick_min_rearm_ticks(DalDeviceHandle *h, uint32_t *out);
int timetick_noop(DalDeviceHandle *h);
int timetick_offset(DalDeviceHandle *h, uint32_t *out);
int timetick_get_freq(DalDeviceHandle *h, uint32_t *out);
/* Multiply before divide; a unit of 6 or more passes the value through. */
int Timetick_CvtToTimetick64(DalDeviceHandle *h, uint64_t value, uint32_t unit, uint64_t *ticks);
int Timetick_CvtFromTimetick64(DalDeviceHandle *h, uint64_t ticks, uint32_t unit, uint64_t *value);

/* The start-up entry "busywait" (group 0): finds the counter busywait_us
 * spins on. A failed attach leaves busywait_us returning at once. */
void busywait(void);
/* Spins for at least that many microseconds without yielding; returns at
 * once before "busywait" has run. Below 2^32 ticks (about 223 s). */
void busywait_us(uint32_t microseconds);

#ifdef __cplusplus
}
#endif

#endif
