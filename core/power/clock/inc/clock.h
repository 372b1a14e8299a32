/* The clock device (DAL device 0x2000145): clocks by name, their reference-
 * counted enables, frequencies from the domains' plans, dividers, resets,
 * sources, power domains, processor sleep and state; drivers call it
 * through an attached handle. Results are 0 or a negative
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
#define CLOCK_ERROR_INSUFFICIENT_BUFFER (-60)
#define CLOCK_ERROR_OUT_OF_RANGE (-100)
#define CLOCK_ERROR_NO_CONFIG (-21)

/* A clock is named by its record; clients keep what GetClockId gives. */
typedef uintptr_t ClockIdType;
typedef uintptr_t ClockPowerDomainIdType;
typedef uintptr_t ClockSourceIdType;

/* Frequency match: 0 at least, 1 at most, 2 closest, 3 exact; plus 16 when
 * the frequency is in kHz, 32 when in MHz. */
#define CLOCK_FREQUENCY_HZ_AT_LEAST 0u
#define CLOCK_FREQUENCY_HZ_AT_MOST 1u
#define CLOCK_FREQUENCY_HZ_CLOSEST 2u
#define CLOCK_FREQUENCY_HZ_EXACT 3u
#define CLOCK_FREQUENCY_KHZ_AT_LEAST 16u
#define CLOCK_FREQUENCY_KHZ_AT_MOST 17u
#define CLOCK_FREQUENCY_KHZ_CLOSEST 18u
#define CLOCK_FREQUENCY_KHZ_EXACT 19u
#define CLOCK_FREQUENCY_MHZ_AT_LEAST 32u
#define CLOCK_FREQUENCY_MHZ_AT_MOST 33u
#define CLOCK_FREQUENCY_MHZ_CLOSEST 34u
#define CLOCK_FREQUENCY_MHZ_EXACT 35u

#define CLOCK_RESET_DEASSERT 0u
#define CLOCK_RESET_ASSERT 1u
#define CLOCK_RESET_PULSE 2u

/* Processor sleep modes and flags (ProcessorSleep, ProcessorRestore). */
#define CLOCK_SLEEP_MODE_HALT 0u
#define CLOCK_SLEEP_MODE_POWER_COLLAPSE 1u
#define CLOCK_SLEEP_FLAG_L2CACHE_FLUSH 0x1u /* switch to the sleep level */

/* LogState flags: bit 0 adds the measured frequency of every clock. */
#define CLOCK_LOG_STATE_CLOCK_FREQUENCY 0x1u

/* SetCPUFrequencyAtVoltage mode: 1 runs at the fastest level the current
 * voltage allows, any other mode gives the processor back to its requests. */
#define CLOCK_CPU_AT_CURRENT_VOLTAGE 1u

/* The device's interface after the nine common slots. */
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
  int (*SelectExternalSource)(DalDeviceHandle *h, ClockIdType id, uint32_t hz, uint32_t source, uint32_t div2x,
                              uint32_t m, uint32_t n, uint32_t d2);                                    /* 19 */
  int (*GetPowerDomainId)(DalDeviceHandle *h, const char *name, ClockPowerDomainIdType *id);           /* 20 */
  int (*EnablePowerDomain)(DalDeviceHandle *h, ClockPowerDomainIdType id);                             /* 21 */
  int (*DisablePowerDomain)(DalDeviceHandle *h, ClockPowerDomainIdType id);                            /* 22 */
  int (*Reserved23)(DalDeviceHandle *h);                                                               /* 23 */
  int (*Reserved24)(DalDeviceHandle *h);                                                               /* 24 */
  int (*ProcessorSleep)(DalDeviceHandle *h, uint32_t mode, uint32_t flags);                            /* 25 */
  int (*ProcessorRestore)(DalDeviceHandle *h, uint32_t mode, uint32_t flags);                          /* 26 */
  int (*CalcClockFrequency)(DalDeviceHandle *h, ClockIdType id, uint32_t *hz);                         /* 27 */
  int (*ConfigClock)(DalDeviceHandle *h, ClockIdType id, uint32_t config);                             /* 28 */
  int (*SetFractionalFrequency)(DalDeviceHandle *h, ClockIdType id, ClockIdType ref, uint32_t num, uint32_t den,
                                uint32_t *hz);                                                         /* 29 */
  int (*LogState)(DalDeviceHandle *h, void *log, uint32_t flags);                                      /* 30 */
  int (*GetSourceId)(DalDeviceHandle *h, const char *name, ClockSourceIdType *id);                     /* 31 */
  int (*EnableSource)(DalDeviceHandle *h, ClockSourceIdType id);                                       /* 32 */
  int (*DisableSource)(DalDeviceHandle *h, ClockSourceIdType id);                                      /* 33 */
  int (*SetSourceFrequency)(DalDeviceHandle *h, ClockSourceIdType id, uint32_t freq, uint32_t match,
                            uint32_t *result);                                                         /* 34 */
  int (*GetSourceFrequency)(DalDeviceHandle *h, ClockSourceIdType id, uint32_t *hz);                   /* 35 */
  int (*SetCPUFrequencyAtVoltage)(DalDeviceHandle *h, uint32_t mode, uint32_t *hz);                    /* 36 */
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

#define DALCLOCK_CALL(op, ...)                        \
  const ClockInterface *t = DalClock_Iface(h);     \
  return t ? t->op(h, __VA_ARGS__) : CLOCK_ERROR
static inline int DalClock_InvertClock(DalDeviceHandle *h, ClockIdType id, uint32_t invert) {
  DALCLOCK_CALL(InvertClock, id, invert);
}
static inline int DalClock_IsClockEnabled(DalDeviceHandle *h, ClockIdType id, uint32_t *enabled) {
  DALCLOCK_CALL(IsClockEnabled, id, enabled);
}
static inline int DalClock_GetClockFrequency(DalDeviceHandle *h, ClockIdType id, uint32_t *hz) {
  DALCLOCK_CALL(GetClockFrequency, id, hz);
}
static inline int DalClock_SelectExternalSource(DalDeviceHandle *h, ClockIdType id, uint32_t hz, uint32_t source,
                                                uint32_t div2x, uint32_t m, uint32_t n, uint32_t d2) {
  DALCLOCK_CALL(SelectExternalSource, id, hz, source, div2x, m, n, d2);
}
static inline int DalClock_GetPowerDomainId(DalDeviceHandle *h, const char *name, ClockPowerDomainIdType *id) {
  DALCLOCK_CALL(GetPowerDomainId, name, id);
}
static inline int DalClock_EnablePowerDomain(DalDeviceHandle *h, ClockPowerDomainIdType id) {
  DALCLOCK_CALL(EnablePowerDomain, id);
}
static inline int DalClock_DisablePowerDomain(DalDeviceHandle *h, ClockPowerDomainIdType id) {
  DALCLOCK_CALL(DisablePowerDomain, id);
}
static inline int DalClock_ProcessorSleep(DalDeviceHandle *h, uint32_t mode, uint32_t flags) {
  DALCLOCK_CALL(ProcessorSleep, mode, flags);
}
static inline int DalClock_ProcessorRestore(DalDeviceHandle *h, uint32_t mode, uint32_t flags) {
  DALCLOCK_CALL(ProcessorRestore, mode, flags);
}
static inline int DalClock_CalcClockFrequency(DalDeviceHandle *h, ClockIdType id, uint32_t *hz) {
  DALCLOCK_CALL(CalcClockFrequency, id, hz);
}
static inline int DalClock_ConfigClock(DalDeviceHandle *h, ClockIdType id, uint32_t config) {
  DALCLOCK_CALL(ConfigClock, id, config);
}
static inline int DalClock_SetFractionalFrequency(DalDeviceHandle *h, ClockIdType id, ClockIdType ref, uint32_t num,
                                                  uint32_t den, uint32_t *hz) {
  DALCLOCK_CALL(SetFractionalFrequency, id, ref, num, den, hz);
}
static inline int DalClock_LogState(DalDeviceHandle *h, void *log, uint32_t flags) {
  DALCLOCK_CALL(LogState, log, flags);
}
static inline int DalClock_GetSourceId(DalDeviceHandle *h, const char *name, ClockSourceIdType *id) {
  DALCLOCK_CALL(GetSourceId, name, id);
}
static inline int DalClock_EnableSource(DalDeviceHandle *h, ClockSourceIdType id) { DALCLOCK_CALL(EnableSource, id); }
static inline int DalClock_DisableSource(DalDeviceHandle *h, ClockSourceIdType id) { DALCLOCK_CALL(DisableSource, id); }
static inline int DalClock_SetSourceFrequency(DalDeviceHandle *h, ClockSourceIdType id, uint32_t freq, uint32_t match,
                                              uint32_t *result) {
  DALCLOCK_CALL(SetSourceFrequency, id, freq, match, result);
}
static inline int DalClock_GetSourceFrequency(DalDeviceHandle *h, ClockSourceIdType id, uint32_t *hz) {
  DALCLOCK_CALL(GetSourceFrequency, id, hz);
}
static inline int DalClock_SetCPUFrequencyAtVoltage(DalDeviceHandle *h, uint32_t mode, uint32_t *hz) {
  DALCLOCK_CALL(SetCPUFrequencyAtVoltage, mode, hz);
}
#undef DALCLOCK_CALL

/* Whether a clock of the device behind the handle can run at exactly hz
 * (a plan entry of its domain that this board supports): 1 yes, 0 no, a
 * clock under internal control, an unknown clock or a handle of another
 * device. Nothing changes, so a caller can refuse a rate before it takes
 * anything down. */
int DalClock_CanSetClockFrequencyExactly(DalDeviceHandle *h, ClockIdType id, uint32_t hz);

/* The start-up entry "clk_regime": attaches the device, whose first attach
 * builds the driver. */
void clk_regime_init(void);

/* The random-number generator's clock: votes taken before the driver is up
 * go to the branch vote register and become references on
 * "gcc_prng_ahb_clk" when it starts. Acquire: 0, -1 when the clock does not
 * turn on, -3 when the driver's enable fails. */
int Clock_RngAcquire(void);
void Clock_RngRelease(void);

#ifdef __cplusplus
}
#endif

#endif
