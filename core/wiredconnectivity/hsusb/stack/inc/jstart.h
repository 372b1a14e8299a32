/* The USB stack's start and stop, and the small driver framework through
 * which the controller driver is registered and attached to its
 * controller device. */
#ifndef JSTART_H
#define JSTART_H

#include <stdint.h>

#include "hsu_core.h"
#include "hsu_os.h"

#ifdef __cplusplus
extern "C" {
#endif

#define JSTART_MAX_CONTROLLERS 4u
#define SNPS_USB3_DCD_TYPE_ID 0x508u

typedef struct stack_start_args {
  void *mem_virt;
  uint32_t mem_phys;
  uint32_t mem_size;
  uint32_t reserved[4];
  uint8_t controller_count;
  controller_entry_t controllers[JSTART_MAX_CONTROLLERS];
} stack_start_args;

int jstart_stack(const stack_start_args *args);
void jstop_stack(void);
int jstack_started(void);

/* ---- driver framework ---------------------------------------------------- */
enum { JDRIVER_CONTROLLER = 1, JDRIVER_USB = 2 };
enum { JDEV_ATTACHED_CONTROLLER = 1, JDEV_ATTACHED_USB = 2 };

typedef struct jdriver_ops {
  int (*match)(jdevice_t dev);
  int (*attach)(jdevice_t dev);
  int (*detach)(jdevice_t dev);
  int (*suspend)(jdevice_t dev);
  int (*resume)(jdevice_t dev);
  int (*ioctl)(jdevice_t dev, uint32_t cmd, void *arg);
  void (*unload)(void);
} jdriver_ops;

int jdriver_register(uint8_t type, const jdriver_ops *ops, const char *name, uint32_t type_id, uint16_t private_size);
int jdriver_attach(uint8_t kind, jdevice_t dev, uint32_t type_id, uint32_t context);
int jdriver_controller_attach(jdevice_t dev, uint32_t type_id, uint32_t context);
int jdriver_usb_attach(jdevice_t dev);
void jdriver_detach(jdevice_t dev);
void jdrivers_uninit(void);
/* The context word a device was attached with; 0 for an unknown one. */
uint32_t jdriver_device_context(jdevice_t dev);
/* Registered drivers, and the devices attached to one by name. */
uint32_t jdriver_count(void);
uint32_t jdriver_devices(const char *name);

int add_generic_controller_ex(uint32_t resource, uint32_t type_id, jdevice_t *out, uint32_t context);
/* The same under the stack's OS mutex, for the bus layer. */
int add_generic_controller_locked(uint32_t resource, uint32_t type_id, jdevice_t *out, uint32_t context);
int jdevice_suspend_locked(jdevice_t dev);
int jdevice_resume_locked(jdevice_t dev);
void del_generic_controller_locked(jdevice_t dev);

/* The bus layer's hardware start: the controller devices of the start
 * record added (which attaches their drivers), and their removal. */
int hsu_os_hw_init(const stack_start_args *args);
void hsu_os_hw_uninit(void);
/* The controller device of a controller number (null when none). */
jdevice_t hsu_os_controller_device(uint8_t number);

/* The DWC3 driver's registration with the framework (in the driver's
 * start list). */
int snps_dcd_driver_register(void);

#ifdef __cplusplus
}
#endif

#endif
