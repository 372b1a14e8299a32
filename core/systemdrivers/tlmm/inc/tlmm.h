/* The pin multiplexer (DAL device "DALTLMM", 0x2000020): pin function,
 * direction, pull, drive and GPIO levels for the drivers that own pins, and
 * the zubo GPIO kernel calls through which loaded applications reserve,
 * configure, drive and read pins of their own. */
#ifndef TLMM_H
#define TLMM_H

#include <stdint.h>

#include "dal.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DALDEVICEID_TLMM 0x2000020u
#define DALDEVICEID_TLMM_ALT 0x200002Bu
#define TLMM_INTERFACE_VERSION DAL_VERSION(1, 1)

/* ---- the pin configuration word --------------------------------------- */
#define TLMM_GPIO_FUNC_SHIFT 0u
#define TLMM_GPIO_FUNC_MASK 0xFu
#define TLMM_GPIO_PIN_SHIFT 4u
#define TLMM_GPIO_PIN_MASK 0x3FFu
#define TLMM_GPIO_DIR_SHIFT 14u
#define TLMM_GPIO_PULL_SHIFT 15u
#define TLMM_GPIO_PULL_MASK 0x3u
#define TLMM_GPIO_DRIVE_SHIFT 17u
#define TLMM_GPIO_DRIVE_MASK 0xFu
#define TLMM_GPIO_OUTPUT_SHIFT 21u
#define TLMM_GPIO_OUTPUT_MASK 0xFu
#define TLMM_GPIO_VERSION_FLAG 0x20000000u
/* Bit 28 of a "tlmm_sleep" word: program the low-power settings at start-up. */
#define TLMM_GPIO_SLEEP_PROGRAM 0x10000000u

#define TLMM_GPIO_INPUT 0u
#define TLMM_GPIO_OUTPUT 1u
#define TLMM_GPIO_OUTPUT_LOW 2u  /* output request: drive low */
#define TLMM_GPIO_OUTPUT_HIGH 3u /* output request: drive high */

#define TLMM_GPIO_CFG(pin, func, dir, pull, drive)                                                        \
  (TLMM_GPIO_VERSION_FLAG | (((uint32_t)(func) & TLMM_GPIO_FUNC_MASK) << TLMM_GPIO_FUNC_SHIFT) |           \
   (((uint32_t)(pin) & TLMM_GPIO_PIN_MASK) << TLMM_GPIO_PIN_SHIFT) | (((uint32_t)(dir) & 1u) << TLMM_GPIO_DIR_SHIFT) | \
   (((uint32_t)(pull) & TLMM_GPIO_PULL_MASK) << TLMM_GPIO_PULL_SHIFT) |                                  \
   (((uint32_t)(drive) & TLMM_GPIO_DRIVE_MASK) << TLMM_GPIO_DRIVE_SHIFT))
#define TLMM_GPIO_CFG_OUT(pin, func, dir, pull, drive, request) \
  (TLMM_GPIO_CFG(pin, func, dir, pull, drive) | (((uint32_t)(request) & TLMM_GPIO_OUTPUT_MASK) << TLMM_GPIO_OUTPUT_SHIFT))
#define TLMM_GPIO_NUMBER(config) (((config) >> TLMM_GPIO_PIN_SHIFT) & TLMM_GPIO_PIN_MASK)

/* The application's configuration record. */
typedef struct {
  uint32_t pin;
  uint32_t function;
  uint32_t direction;
  uint32_t pull;
  uint32_t drive;
} zubo_TLMM_Config;

/* Settings of a name-based id: direction, pull, drive, and the level read
 * back by TLMM_GetGpioIdSettings. */
typedef struct {
  uint32_t direction;
  uint32_t pull;
  uint32_t drive;
  uint32_t level;
} TLMMGpioIdSettings;

typedef struct {
  uint32_t pin;
  uint32_t function;
  TLMMGpioIdSettings settings;
} TLMMGpioIdConfig;

/* ---- board data ------------------------------------------------------- */

/* A signal's entry in a platform's pin directory. */
typedef struct {
  uint32_t pin;
  uint32_t function;
} TLMMPinRecord;

/* One mode of a signal in a mode directory (16 bytes). */
typedef struct {
  uint32_t direction;
  uint32_t pull;
  uint32_t drive;
  uint32_t reserved;
} TLMMModeRecord;

/* What a platform group's chip-information check compares. */
#define TLMM_CHIPINFO_NONE 0u
#define TLMM_CHIPINFO_CHIP_ID 1u
#define TLMM_CHIPINFO_CHIP_VERSION 2u
#define TLMM_CHIPINFO_CHIP_FAMILY 3u

typedef struct {
  uint32_t platform_type;
  uint32_t platform_version;
  uint32_t platform_subtype;
  uint8_t flag;
  uint8_t reserved[3];
  uint32_t chipinfo_id;
  uint32_t chipinfo_value;
  const char *pin_directory;
  const char *mode_directory; /* may be null */
} TLMMPlatformGroup;

#define TLMM_PORT_COUNT 21u
#define TLMM_PORT_UNUSED 21u
typedef struct {
  uint32_t port; /* TLMM_PORT_UNUSED when not in use */
  uint32_t offset;
  uint32_t mask;
  uint32_t enable_value;
  uint32_t disable_value;
} TLMMPortEntry;

/* ---- the DAL interface ------------------------------------------------ */
typedef int (*TLMMRefused)(DalDeviceHandle *h);

typedef struct {
  DalInterface base;
  int (*ConfigGpio)(DalDeviceHandle *h, uint32_t config, uint32_t enable);                        /* 9 */
  int (*ConfigGpioGroup)(DalDeviceHandle *h, uint32_t enable, const uint32_t *configs, uint32_t count); /* 10 */
  int (*TristateGpio)(DalDeviceHandle *h, uint32_t config);                                       /* 11 */
  int (*TristateGpioGroup)(DalDeviceHandle *h, const uint32_t *configs, uint32_t count);          /* 12 */
  TLMMRefused Slot13;
  TLMMRefused Slot14;
  int (*GetGpioNumber)(DalDeviceHandle *h, uint32_t config, uint32_t *pin);                       /* 15 */
  int (*GpioIn)(DalDeviceHandle *h, uint32_t config, uint32_t *value);                            /* 16 */
  int (*GpioOut)(DalDeviceHandle *h, uint32_t config, uint32_t value);                            /* 17 */
  int (*GpioOutGroup)(DalDeviceHandle *h, const uint32_t *configs, uint32_t count, uint32_t value); /* 18 */
  TLMMRefused Slot19;
  int (*SetPort)(DalDeviceHandle *h, uint32_t port, uint32_t enable);                             /* 20 */
  int (*ConfigGpio21)(DalDeviceHandle *h, uint32_t config, uint32_t enable);                      /* 21 */
  TLMMRefused Slot22;
  TLMMRefused Slot23;
  int (*GetGpioOwner)(DalDeviceHandle *h, uint32_t pin, uint32_t *owner);                         /* 24 */
  int (*GetCurrentConfig)(DalDeviceHandle *h, uint32_t pin, uint32_t *config);                    /* 25 */
  int (*GetGpioStatus)(DalDeviceHandle *h, uint32_t pin, uint32_t *active);                       /* 26 */
  int (*SetInactiveConfig)(DalDeviceHandle *h, uint32_t pin, uint32_t config);                    /* 27 */
  int (*GetInactiveConfig)(DalDeviceHandle *h, uint32_t pin, uint32_t *config);                   /* 28 */
  TLMMRefused Slot29;
  TLMMRefused Slot30;
  TLMMRefused Slot31;
  TLMMRefused Slot32;
  TLMMRefused Slot33;
  int (*GetOutput)(DalDeviceHandle *h, uint32_t pin, uint32_t *value);                            /* 34 */
  int (*GetGpioId)(DalDeviceHandle *h, const char *name, uint32_t *id);                           /* 35 */
  int (*ConfigGpioId)(DalDeviceHandle *h, uint32_t id, const TLMMGpioIdSettings *settings);       /* 36 */
  int (*ConfigGpioIdInactive)(DalDeviceHandle *h, uint32_t id);                                   /* 37 */
  int (*ReleaseGpioId)(DalDeviceHandle *h, uint32_t id);                                          /* 38 */
  int (*SelectGpioIdMode)(DalDeviceHandle *h, uint32_t id, uint32_t mode, const TLMMGpioIdSettings *settings); /* 39 */
  int (*GetGpioIdSettings)(DalDeviceHandle *h, uint32_t id, TLMMGpioIdConfig *settings);          /* 40 */
  int (*ConfigGpioIdMode)(DalDeviceHandle *h, uint32_t id, uint32_t mode_index);                  /* 41 */
  TLMMRefused Slot42;
  TLMMRefused Slot43;
} TLMMInterface;

/* The calls through a handle of the device; each answers 0, or -1 for a
 * refused operation, a null or foreign handle, a pin out of range or an id
 * that does not match. */
int TLMM_ConfigGpio(DalDeviceHandle *h, uint32_t config, uint32_t enable);
int TLMM_ConfigGpioGroup(DalDeviceHandle *h, uint32_t enable, const uint32_t *configs, uint32_t count);
int TLMM_TristateGpio(DalDeviceHandle *h, uint32_t config);
int TLMM_TristateGpioGroup(DalDeviceHandle *h, const uint32_t *configs, uint32_t count);
int TLMM_GetGpioNumber(DalDeviceHandle *h, uint32_t config, uint32_t *pin);
int TLMM_GpioIn(DalDeviceHandle *h, uint32_t config, uint32_t *value);
int TLMM_GpioOut(DalDeviceHandle *h, uint32_t config, uint32_t value);
int TLMM_GpioOutGroup(DalDeviceHandle *h, const uint32_t *configs, uint32_t count, uint32_t value);
int TLMM_SetPort(DalDeviceHandle *h, uint32_t port, uint32_t enable);
int TLMM_GetGpioOwner(DalDeviceHandle *h, uint32_t pin, uint32_t *owner);
int TLMM_GetCurrentConfig(DalDeviceHandle *h, uint32_t pin, uint32_t *config);
int TLMM_GetGpioStatus(DalDeviceHandle *h, uint32_t pin, uint32_t *active);
int TLMM_SetInactiveConfig(DalDeviceHandle *h, uint32_t pin, uint32_t config);
int TLMM_GetInactiveConfig(DalDeviceHandle *h, uint32_t pin, uint32_t *config);
int TLMM_GetOutput(DalDeviceHandle *h, uint32_t pin, uint32_t *value);
int TLMM_GetGpioId(DalDeviceHandle *h, const char *name, uint32_t *id);
int TLMM_ConfigGpioId(DalDeviceHandle *h, uint32_t id, const TLMMGpioIdSettings *settings);
int TLMM_ConfigGpioIdInactive(DalDeviceHandle *h, uint32_t id);
int TLMM_ReleaseGpioId(DalDeviceHandle *h, uint32_t id);
int TLMM_SelectGpioIdMode(DalDeviceHandle *h, uint32_t id, uint32_t mode, const TLMMGpioIdSettings *settings);
int TLMM_GetGpioIdSettings(DalDeviceHandle *h, uint32_t id, TLMMGpioIdConfig *settings);
int TLMM_ConfigGpioIdMode(DalDeviceHandle *h, uint32_t id, uint32_t mode_index);

/* ---- the zubo GPIO kernel calls --------------------------------------- */
#define ZUBO_TLMM_ID_BASE 0x10190u
#define ZUBO_TLMM_ID_COUNT 50u
#define ZUBO_TLMM_GET_GPIO_ID 0x10190u     /* (config record*, id*) */
#define ZUBO_TLMM_RELEASE_GPIO_ID 0x10191u /* (config record*, id) */
#define ZUBO_TLMM_CONFIG_GPIO 0x10192u     /* (id, config record*) */
#define ZUBO_TLMM_DRIVE_GPIO 0x10193u      /* (id, pin, value) */
#define ZUBO_TLMM_READ_GPIO 0x10194u       /* (id, pin, value*) */

#define ZUBO_TLMM_OK 0
#define ZUBO_TLMM_ERR_NOT_READY (-1) /* the device is not attached, or an id past the family */
#define ZUBO_TLMM_ERR_PARAM (-2)     /* a bad pointer, a refused operation or an id that is not the caller's */

int32_t zubo_TLMM_Handler(uint32_t id, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t w1, uint32_t w2, uint32_t w3,
                          uint32_t w4, uint32_t w5, uint32_t w6, uint32_t w7, uint32_t w8, uint32_t w9);

/* The same calls for the image's own code (the application layer's
 * services): the pins are reserved under the calling application, or under
 * the image when the caller is no loaded application, and the records are
 * the caller's own memory. Results as the kernel calls'. */
int32_t zubo_TLMM_GetGpioId(const zubo_TLMM_Config *config, uint32_t *id);
int32_t zubo_TLMM_ConfigGpio(uint32_t id, const zubo_TLMM_Config *config);
int32_t zubo_TLMM_DriveGpio(uint32_t id, uint32_t pin, uint32_t value);
int32_t zubo_TLMM_ReadGpio(uint32_t id, uint32_t pin, uint32_t *value);
int32_t zubo_TLMM_ReleaseGpioId(const zubo_TLMM_Config *config, uint32_t id);

/* Start-up initialiser "zubo_tlmm" (group 0): attaches the device for the
 * kernel calls. Until it has succeeded every call answers -1. */
void zubo_tlmm_init(void);
void zubo_tlmm_deinit(void); /* test boots: detaches and marks the calls unusable */
/* The module manager has stopped module (its instance): the pins it
 * reserved are free again. */
void zubo_tlmm_module_stopped(const void *module);
/* Pins the module holds reserved. */
uint32_t zubo_tlmm_module_pins(const void *module);

#ifdef __cplusplus
}
#endif

#endif
