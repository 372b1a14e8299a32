/* The image layer: what lists every subsystem (the start-up table, the
 * kernel-call families, DAL's driver and property tables, SIO's driver
 * inits), handed to the layers below before the boot. Nothing below the image
 * includes this. */
#ifndef APPSFW_IMAGE_H
#define APPSFW_IMAGE_H

#include <stdint.h>

#include "app_module.h"
#include "boot_reset.h"
#include "dalprop.h"
#include "err_hooks.h"
#include "f3_msg_diag.h"
#include "rcinit.h"
#include "sio.h"
#include "zubo_registry.h"

#ifdef __cplusplus
extern "C" {
#endif

extern const rcinit_table_desc rcinit_image_table;
extern const zubo_family zubo_image_families[];
extern const uint32_t zubo_image_family_count;

/* What the error services reach above the platform: the real functions
 * of the subsystems the fatal path calls. */
extern const err_fatal_hooks err_fatal_image_hooks;

/* The secure monitor as the boot path asks it. */
extern const boot_secure_monitor boot_secure_image_monitor;

/* The flash file system and partitions the module loader reads. */
extern const app_storage_ops app_module_image_storage;
/* Where the module loader's lines go: the application-service log. */
void app_module_image_log(uint32_t level, const char *file, uint32_t line, const char *text);
/* DAL's tables: the system's driver list, the name table of the drivers
 * found by name, and the sources of the system's property directory. */
extern const DalDriverList dal_system_driver_list;
extern const DalNameTable dal_system_name_table;
extern const DalPropDeviceSource *const g_dalprop_system_sources[];
extern const uint32_t g_dalprop_system_source_count;

/* Hands DAL the image's tables. Tests that boot get them at load
 * (appsfw_boot_tables_test_env), as they get the kernel's platform below. */
void appsfw_dal_register(void);

/* SIO's driver-init table: the inits of the serial drivers, in start order. */
extern const sio_driver_init_fn sio_driver_init_table[SIO_DRIVER_INIT_SLOTS];
/* Hands the kernel the drivers it runs on: the system timer, the interrupt
 * controller, the device configuration's properties and the time services'
 * RTC, item files and watchdog. */
void appsfw_kernel_platform_register(void);

/* Hands the error services the image's hooks, the start-up framework the
 * image's table and the registry the image's families; the boot path then
 * starts them. */
void appsfw_image_register(void);
/* The device-management agent's parts that the application layer below it
 * reaches: the configured identity, the protected update SMS's device side. */
void appsfw_app_layer_hooks_register(void);
/* The application layer's AT client, handed to the serial bridge. */
void appsfw_bridge_at_client_register(void);
/* Start-up entries of the trace control: "kelp" with the image's clock
 * votes, and "kelp_control". */
void kelp_rcinit(void);
void appsfw_kelp_control(void);
/* The USB stack's start-up entry "hsusb": the serial adaptation, then the
 * configuration selector's start. */
void appsfw_hsusb_init(void);
/* The network manager's links, data calls and resolver, handed to the IP stack. */
void appsfw_net_stack_hooks_register(void);

#ifdef __cplusplus
}
#endif

#endif
