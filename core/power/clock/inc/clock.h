/* The clock device (DAL device 0x2000145): clocks by name, their reference-
 * counted enables, frequencies from the domains' plans, dividers, resets
 * and state. Only the interface lives here until the clock driver lands;
 * drivers call it through an attached handle. Results are 0 or a negative
 * status: -1 bad argument, -3 failed, -24 missing clock or argument, -40
 * domain without active entry, -41 name not found, -42 no plan or match. */
#ifndef CLOCK_H
#define CLOCK_H

#include <stdint.h>

#include "dal.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DALDEVICEID_CLOCK 0x2000145u
#define CLOCK_INTERFACE_VERSION DAL_VERSION(1, 0)

#define CLOCK_ERROR (-1)
#define CLOCK_ERROR_INTERNAL (-3)
#define CLOCK_ERROR_INVALID_PARAMETER (-24)
#define CLOCK_ERROR_NOT_ALLOWED (-40)
#define CLOCK_ERROR_NOT_FOUND (-41)
#define CLOCK_ERROR_NOT_SUPPORTED (-42)

/* A clock is named by its record; clients keep what GetClockId gives. */
typedef uintptr_t ClockIdType;

/* Frequency match: 0 at least, 1 at most, 2 closest, 3 exact; plus 16 when
 * the frequency is in kHz, 32 when in MHz. */
#define CLOCK_FREQUENCY_HZ_AT_LEAST 0u
#define CLOCK_FREQUENCY_HZ_AT_MOST 1u
#define CLOCK_FREQUENCY_HZ_CLOSEST 2u
#define CLOCK_FREQUENCY_HZ_EXACT 3u
#define CLOCK_FREQUENCY_KHZ_AT_MOST 17u

#define CLOCK_RESET_DEASSERT 0u
#define CLOCK_RESET_ASSERT 1u
#define CLOCK_RESET_PULSE 2u

/* Slots 9 to 18 of the device's interface; the later slots (sources,
 * power domains, processor sleep, dumps) follow in the driver. */
typedef struct {
  DalInterface base;
  int (*GetClockId)(DalDeviceHandle *h, const char *name, ClockIdType *id);                           /* 9 */
  int (*EnableClock)(DalDeviceHandle *h, ClockIdType id);                                             /* 10 */
  int (*DisableClock)(DalDeviceHandle *h, ClockIdType id);                                            /* 11 */
  int (*SetClockFrequency)(DalDeviceHandle *h, ClockIdType id, uint32_t freq, uint32_t match, uint32_t *result);
  int (*SetClockDivider)(DalDeviceHandle *h, ClockIdType id, uint32_t divider);                        /* 13 */
  int (*InvertClock)(DalDeviceHandle *h, ClockIdType id, uint32_t invert);                             /* 14 */
  int (*ResetClock)(DalDeviceHandle *h, ClockIdType id, uint32_t reset);                               /* 15 */
  int (*IsClockEnabled)(DalDeviceHandle *h, ClockIdType id, uint32_t *enabled);                        /* 16 */
  int (*IsClockOn)(DalDeviceHandle *h, ClockIdType id, uint32_t *on);                                  /* 17 */
  int (*GetClockFrequency)(DalDeviceHandle *h, ClockIdType id, uint32_t *hz);                          /* 18 */
} ClockInterface;

/* The calls through a handle of the clock device; a null handle or one of
 * another device answers -1 without calling. */
static inline const ClockInterface *DalClock_Iface(DalDeviceHandle *h) {
  return (const ClockInterface *)DalDev_Iface(h, DALDEVICEID_CLOCK);
}
static inline int DalClock_GetClockId(DalDeviceHandle *h, const char *name, ClockIdType *id) {
  const ClockInterface *t = DalClock_Iface(h);
  return t ? t->GetClockId(h, name, id) : CLOCK_ERROR;
}
static inline int DalClock_EnableClock(DalDeviceHandle *h, ClockIdType id) {
  const ClockInterface *t = DalClock_Iface(h);
  return t ? t->EnableClock(h, id) : CLOCK_ERROR;
}
static inline int DalClock_DisableClock(DalDeviceHandle *h, ClockIdType id) {
  const ClockInterface *t = DalClock_Iface(h);
  return t ? t->DisableClock(h, id) : CLOCK_ERROR;
}
static inline int DalClock_SetClockFrequency(DalDeviceHandle *h, ClockIdType id, uint32_t freq, uint32_t match,
                                             uint32_t *result) {
  const ClockInterface *t = DalClock_Iface(h);
  return t ? t->SetClockFrequency(h, id, freq, match, result) : CLOCK_ERROR;
}
static inline int DalClock_SetClockDivider(DalDeviceHandle *h, ClockIdType id, uint32_t divider) {
  const ClockInterface *t = DalClock_Iface(h);
  return t ? t->SetClockDivider(h, id, divider) : CLOCK_ERROR;
}
static inline int DalClock_ResetClock(DalDeviceHandle *h, ClockIdType id, uint32_t reset) {
  const ClockInterface *t = DalClock_Iface(h);
  return t ? t->ResetClock(h, id, reset) : CLOCK_ERROR;
}
static inline int DalClock_IsClockOn(DalDeviceHandle *h, ClockIdType id, uint32_t *on) {
  const ClockInterface *t = DalClock_Iface(h);
  return t ? t->IsClockOn(h, id, on) : CLOCK_ERROR;
}

#ifdef __cplusplus
}
#endif

#endif
