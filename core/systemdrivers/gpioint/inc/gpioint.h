/* The GPIO interrupt controller (DAL device 0x20000AB, also 0x200008B,
 * interface 1.0): attaches service routines to the pins of the pin
 * controller, on one of the eight direct-connect lines (241 to 248) or on
 * the shared summary line 240, and maps pins to wake-up inputs of the MPM.
 * Operations answer 0, or -1 for an unknown pin or a refused request. */
#ifndef GPIOINT_H
#define GPIOINT_H

#include <stdint.h>

#include "dal.h"
#include "zubo_gpioint.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DALDEVICEID_GPIOINT 0x20000ABu
#define DALDEVICEID_GPIOINT_ALT 0x200008Bu
#define GPIOINT_INTERFACE_VERSION 0x00010000u

/* Registration configuration word: bit 4 requires a direct-connect line;
 * bits 23..16 the interrupt priority passed to the interrupt controller. */
#define GPIOINT_CFG_DIRECT_CONNECT 0x10u
#define GPIOINT_CFG_PRIORITY(p) ((((uint32_t)(p)) & 0xFFu) << 16)

typedef void (*gpioint_isr)(void *context);

/* One entry of the "DIRECT_CONNECT_CONFIG_MAP" property. */
typedef struct {
  uint32_t gpio; /* 0xFFFF when free */
  uint32_t index;
  uint32_t line;
} GPIOIntConfigMap;
#define GPIOINT_MAP_FREE 0xFFFFu

/* Slots 9 to 25. */
typedef struct {
  DalInterface base;
  int (*SetTrigger)(DalDeviceHandle *h, uint32_t gpio, uint32_t trigger);                                     /* 9 */
  int (*RegisterIsr)(DalDeviceHandle *h, uint32_t gpio, uint32_t trigger, gpioint_isr isr, void *context);    /* 10 */
  int (*DeregisterIsr)(DalDeviceHandle *h, uint32_t gpio, gpioint_isr isr);                                   /* 11 */
  int (*IsInterruptEnabled)(DalDeviceHandle *h, uint32_t gpio, uint32_t *enabled);                            /* 12 */
  int (*IsInterruptPending)(DalDeviceHandle *h, uint32_t gpio, uint32_t *pending);                            /* 13 */
  int (*Reserved14)(DalDeviceHandle *h);                                                                      /* 14 */
  int (*Reserved15)(DalDeviceHandle *h);                                                                      /* 15 */
  int (*DisableInterrupt)(DalDeviceHandle *h, uint32_t gpio);                                                 /* 16 */
  int (*EnableInterrupt)(DalDeviceHandle *h, uint32_t gpio);                                                  /* 17 */
  int (*Reserved18)(DalDeviceHandle *h);                                                                      /* 18 */
  int (*Reserved19)(DalDeviceHandle *h);                                                                      /* 19 */
  int (*MapMPMInterrupts)(DalDeviceHandle *h, uint32_t gpio, uint32_t wakeup);                                /* 20 */
  int (*Reserved21)(DalDeviceHandle *h);                                                                      /* 21 */
  int (*TriggerInterrupt)(DalDeviceHandle *h, uint32_t gpio);                                                 /* 22 */
  int (*ClearInterrupt)(DalDeviceHandle *h, uint32_t gpio);                                                   /* 23 */
  int (*IsInterruptSet)(DalDeviceHandle *h, uint32_t gpio, uint32_t *set);                                    /* 24 */
  int (*RegisterIsrEx)(DalDeviceHandle *h, uint32_t gpio, uint32_t trigger, gpioint_isr isr, void *context,
                       uint32_t config);                                                                      /* 25 */
} GPIOIntInterface;

/* The calls through a handle of the device; a null handle or another
 * device's handle answers -1 without calling. */
int GPIOIntr_SetTrigger(DalDeviceHandle *h, uint32_t gpio, uint32_t trigger);
int GPIOIntr_RegisterIsr(DalDeviceHandle *h, uint32_t gpio, uint32_t trigger, gpioint_isr isr, void *context);
int GPIOIntr_RegisterIsrEx(DalDeviceHandle *h, uint32_t gpio, uint32_t trigger, gpioint_isr isr, void *context,
                           uint32_t config);
int GPIOIntr_DeregisterIsr(DalDeviceHandle *h, uint32_t gpio, gpioint_isr isr);
int GPIOIntr_IsInterruptEnabled(DalDeviceHandle *h, uint32_t gpio, uint32_t *enabled);
int GPIOIntr_IsInterruptPending(DalDeviceHandle *h, uint32_t gpio, uint32_t *pending);
int GPIOIntr_DisableInterrupt(DalDeviceHandle *h, uint32_t gpio);
int GPIOIntr_EnableInterrupt(DalDeviceHandle *h, uint32_t gpio);
int GPIOIntr_MapMPMInterrupts(DalDeviceHandle *h, uint32_t gpio, uint32_t wakeup);
int GPIOIntr_TriggerInterrupt(DalDeviceHandle *h, uint32_t gpio);
int GPIOIntr_ClearInterrupt(DalDeviceHandle *h, uint32_t gpio);
int GPIOIntr_IsInterruptSet(DalDeviceHandle *h, uint32_t gpio, uint32_t *set);

/* Start-up initialisers "gpioint" and "zubo_gpioint" (group 0). */
void gpioint_init(void);
void zubo_gpioint_init(void);

int32_t zubo_gpioint_handler(uint32_t id, uint32_t a1, uint32_t a2, uint32_t w0, uint32_t w1, uint32_t w2,
                             uint32_t w3, uint32_t w4, uint32_t w5, uint32_t w6, uint32_t w7, uint32_t w8,
                             uint32_t w9);
/* The module manager has stopped module (its instance): its pin
 * registrations are taken down. */
void zubo_gpioint_module_stopped(const void *module);
/* Pins the module holds registered. */
uint32_t zubo_gpioint_module_pins(const void *module);

#ifdef __cplusplus
}
#endif

#endif
