// The stack's start and stop: the OS abstraction on the start record's
// memory pool, the drivers of the start list, the device cores, the
// controller devices (which attach their driver, which registers with its
// core) and the cores enabled at start. A failed step unwinds the earlier
// ones in reverse.
#include <string.h>

#include "err.h"
#include "hsu_log.h"
#include "hsu_os_bus.h"
#include "jos_mem.h"
#include "jstart.h"

namespace {

#define JS_LOG(...) HSU_ULOG_FN(HSU_LOG_DBG_E, __VA_ARGS__)

struct stack_state {
  uint8_t count;
  uint8_t *types;
  bool os_started, port_started, cores_made, hw_up;
  jdevice_t devices[JSTART_MAX_CONTROLLERS];
  uint8_t numbers[JSTART_MAX_CONTROLLERS];
  uint8_t device_count;
} g;

int (*const kDriverStart[])(void) = {snps_dcd_driver_register};

bool has_device_core(const uint8_t *types, uint8_t n) {
  for (uint8_t i = 0; i < n; i++)
    if (types[i] == 2 || types[i] == 3 || types[i] == 4) return true;
  return false;
}

int os_port_start() {
  if (g.port_started) return -1;
  // The synchronisation state takes the giant mutex and leaves it held;
  // the start-up code gives it up after the stack has started.
  hsu_os_sync_init();
  const int rc = hsu_os_bus_init();
  if (rc) {
    hsu_os_sync_uninit();
    return rc;
  }
  g.port_started = true;
  return 0;
}

void os_port_stop() {
  if (!g.port_started) return;
  hsu_os_bus_uninit();
  g.port_started = false;
}

int start_os(const stack_start_args *a) {
  const uint8_t order[4] = {1, 2, 3, 4};
  uint32_t word;
  memcpy(&word, order, 4);
  if (word != 0x04030201u && word != 0x01020304u) ERR_FATAL(word, 0, 0);
  jos_mem_config cfg{a->mem_virt, a->mem_phys, a->mem_size, nullptr, 0, 0};
  int rc = jos_mem_init(&cfg);
  if (rc) return rc;
  rc = os_port_start();
  if (rc) return rc;
  rc = jos_sync_init();
  if (rc) {
    os_port_stop();
    return rc;
  }
  j_device_detach_hook_set(jdriver_detach);
  g.os_started = true;
  return 0;
}

void stop_os() {
  if (!g.os_started) return;
  jos_sync_uninit();
  jdma_free_all();
  os_port_stop();
  g.os_started = false;
}

void unwind(uint8_t enabled) {
  while (enabled > 0) core_disable_by_index(g.numbers[--enabled]);
  if (g.hw_up) hsu_os_hw_uninit();
  g.hw_up = false;
  if (g.cores_made) core_uninit();
  g.cores_made = false;
  jdrivers_uninit();
  if (g.types) JOS_FREE(g.types);
  g.types = nullptr;
  g.count = 0;
  stop_os();
}

}  // namespace

extern "C" int jstart_stack(const stack_start_args *a) {
  jos_debug_levels_init();
  if (!a) {
    JS_LOG("%s, DJOS_INIT, no_arguments");
    return HSU_OS_EINVAL;
  }
  int rc = start_os(a);
  if (rc) {
    JS_LOG("%s, DJOS_INIT, err_start_jos, rc %u", (unsigned)rc);
    return rc;
  }
  const uint8_t n = a->controller_count > JSTART_MAX_CONTROLLERS ? JSTART_MAX_CONTROLLERS : a->controller_count;
  g.types = static_cast<uint8_t *>(JOS_MALLOC(n ? n : 1));
  if (!g.types) {
    JS_LOG("%s, DJOS_INIT, failed_storing_init_options");
    unwind(0);
    return HSU_OS_ENOMEM;
  }
  g.count = n;
  for (uint8_t i = 0; i < n; i++) g.types[i] = a->controllers[i].type;
  for (auto start : kDriverStart) {
    rc = start();
    if (rc) break;
  }
  if (!rc && has_device_core(g.types, n)) {
    rc = core_init(a->controllers, n);
    if (rc)
      JS_LOG("%s, DJOS_INIT, err_start_slave, rc %u", (unsigned)rc);
    else
      g.cores_made = true;
  }
  if (!rc) {
    rc = hsu_os_hw_init(a);
    if (rc)
      JS_LOG("%s, DJOS_INIT, err_running_hw_init, rc %u", (unsigned)rc);
    else
      g.hw_up = true;
  }
  uint8_t enabled = 0;
  for (uint8_t i = 0; !rc && i < n; i++) {
    const controller_entry_t &c = a->controllers[i];
    if ((c.type != 2 && c.type != 3) || !c.params || !c.params->enable_at_start) continue;
    rc = core_enable_by_index(c.number);
    if (rc)
      JS_LOG("%s, DJOS_INIT, core_enable_failed, index %u, rc %u", (unsigned)i, (unsigned)rc);
    else
      g.numbers[enabled++] = c.number;
  }
  if (rc) {
    unwind(enabled);
    JS_LOG("%s, DJOS_INIT, err_start_stack, rc %u", (unsigned)rc);
  }
  return rc;
}

extern "C" void jstop_stack(void) {
  if (g.types && has_device_core(g.types, g.count))
    for (uint8_t i = 0; i < core_count(); i++) {
      core_t *core = core_get(i);
      if (core) core_disable(core);
    }
  if (g.hw_up) hsu_os_hw_uninit();
  g.hw_up = false;
  if (g.cores_made) core_uninit();
  g.cores_made = false;
  jdrivers_uninit();
  if (g.types) JOS_FREE(g.types);
  g.types = nullptr;
  g.count = 0;
  stop_os();
  jos_mem_leak_report();
}

extern "C" int jstack_started(void) { return g.os_started ? 1 : 0; }

extern "C" int hsu_os_hw_init(const stack_start_args *a) {
  g.device_count = 0;
  for (uint8_t i = 0; i < a->controller_count && i < JSTART_MAX_CONTROLLERS; i++) {
    const controller_entry_t &c = a->controllers[i];
    if (c.type == 1) continue;
    jdevice_t dev = nullptr;
    const int rc = add_generic_controller_ex(0, SNPS_USB3_DCD_TYPE_ID, &dev, c.number);
    if (rc) {
      hsu_os_hw_uninit();
      return rc;
    }
    g.devices[g.device_count] = dev;
    g.numbers[g.device_count] = c.number;
    g.device_count++;
  }
  return 0;
}

extern "C" void hsu_os_hw_uninit(void) {
  while (g.device_count > 0) {
    jdevice_t dev = g.devices[--g.device_count];
    jdriver_detach(dev);
    jdevice_delete(dev);
    g.devices[g.device_count] = nullptr;
  }
}

extern "C" jdevice_t hsu_os_controller_device(uint8_t number) {
  for (uint8_t i = 0; i < g.device_count; i++)
    if (g.numbers[i] == number) return g.devices[i];
  return nullptr;
}
