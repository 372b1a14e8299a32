/* The nimb GPIO API: one pin of the pin controller a handle, opened by
 * "/dev/GPIO<pin>" (pins 0 to 62). Opening reserves the pin for the caller
 * (a pin held by the firmware or another application cannot be opened);
 * reads give its level and writes drive it; an interrupt on the pin calls
 * the handle's callback on the API's own task, never in the interrupt. */
#ifndef NIMB_GPIO_H
#define NIMB_GPIO_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define NIMB_GPIO_PINS 63u

/* Ioctl commands. */
/* 6: arms the interrupt on the trigger last set (501 or 11); argument: the
 * callback's user data. */
#define NIMB_GPIO_IOCTL_IRQ_ENABLE 6u
#define NIMB_GPIO_IOCTL_IRQ_DISABLE 7u  /* no argument */
#define NIMB_GPIO_IOCTL_SET_CALLBACK 10u /* argument: the nimb_gpio_cb, or 0 */
#define NIMB_GPIO_IOCTL_SET_TRIGGER 11u /* argument: a NIMB_GPIO_TRIGGER_* */
#define NIMB_GPIO_IOCTL_SET_USER 12u    /* argument: the callback's user data */
#define NIMB_GPIO_IOCTL_CONFIG 500u     /* argument: a nimb_gpio_cfg */
#define NIMB_GPIO_IOCTL_CONFIG_IRQ 501u /* argument: a nimb_gpio_irq_cfg; a null callback disarms */

#define NIMB_GPIO_DIR_INPUT 0u
#define NIMB_GPIO_DIR_OUTPUT 1u
#define NIMB_GPIO_PULL_NONE 0u
#define NIMB_GPIO_PULL_DOWN 1u
#define NIMB_GPIO_PULL_KEEPER 2u
#define NIMB_GPIO_PULL_UP 3u

/* The triggers are the GPIO interrupt controller's. */
#define NIMB_GPIO_TRIGGER_HIGH 0u
#define NIMB_GPIO_TRIGGER_LOW 1u
#define NIMB_GPIO_TRIGGER_RISING 2u
#define NIMB_GPIO_TRIGGER_FALLING 3u
#define NIMB_GPIO_TRIGGER_BOTH 4u

/* The one event: the pin's interrupt. */
#define NIMB_GPIO_EVENT_IRQ 0u

#define NIMB_GPIO_ERR_PARAM (-1) /* bad handle, argument or command */
#define NIMB_GPIO_ERR_PIN (-2)   /* the pin controller refused the pin or its setting */

typedef struct {
  uint32_t direction; /* NIMB_GPIO_DIR_* */
  uint32_t pull;      /* NIMB_GPIO_PULL_* */
  uint32_t drive;     /* 0 to 7: 2 mA to 16 mA */
  uint32_t level;     /* an output's first level */
} nimb_gpio_cfg;

typedef struct nimb_gpio_record *nimb_gpio_handle;
#define NIMB_GPIO_HANDLE_INVALID ((nimb_gpio_handle)(intptr_t)-1)

typedef void (*nimb_gpio_cb)(nimb_gpio_handle handle, uint32_t event, uint32_t size, void *data, void *user);

typedef struct {
  uint32_t trigger; /* NIMB_GPIO_TRIGGER_* */
  nimb_gpio_cb callback;
  void *user;
} nimb_gpio_irq_cfg;

nimb_gpio_handle nimb_gpio_open(const char *path, uint32_t flags, ...);
int32_t nimb_gpio_close(nimb_gpio_handle handle);
/* The level (0 or 1) into the first byte: 1, or an error. */
int32_t nimb_gpio_read(nimb_gpio_handle handle, void *buffer, uint32_t size);
/* Drives the pin high for a first byte that is not 0, else low: 1, or an error. */
int32_t nimb_gpio_write(nimb_gpio_handle handle, const void *buffer, uint32_t length);
int32_t nimb_gpio_ioctl(nimb_gpio_handle handle, uint32_t command, uintptr_t argument);

#ifdef __cplusplus
}
#endif

#endif
