// The image hands the kernel what lists every subsystem: the kernel only
// declares the shapes, so it links no subsystem above it.
#include "appsfw_image.h"

extern "C" void appsfw_image_register(void) {
  err_fatal_hooks_set(&err_fatal_image_hooks);
  f3_msg_sink_set(&f3_msg_diag_sink);
  appsfw_kernel_platform_register();
  rcinit_image_table_set(&rcinit_image_table);
  zubo_registry_families_set(zubo_image_families, zubo_image_family_count);
  appsfw_bridge_at_client_register();
  appsfw_net_stack_hooks_register();
  appsfw_app_layer_hooks_register();
  boot_secure_monitor_set(&boot_secure_image_monitor);
  app_module_storage_set(&app_module_image_storage);
  app_module_log_sink_set(app_module_image_log);
  appsfw_dal_register();
  sio_driver_init_table_set(sio_driver_init_table, SIO_DRIVER_INIT_SLOTS);
}
