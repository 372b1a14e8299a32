// The zubo GPIO kernel calls: a loaded application reserves pins by number
// and then configures, drives and reads only the pins it reserved itself;
// every pointer it passes must lie in its own memory.
#include <string.h>

#include "dal.h"
#include "tlmm.h"
#include "tlmm_internal.h"
#include "tx_api.h"
#include "vekt_mem.h"

namespace {

DalDeviceHandle *g_handle;
bool g_usable;

const void *caller_module() {
  TX_THREAD *self = tx_thread_identify();
  return self ? self->tx_thread_module_instance_ptr : nullptr;
}

bool in_app_memory(uint32_t start, uint32_t size) {
  uint64_t end = (uint64_t)start + size;
  if (!start || end > 0x100000000ull) return false;
  uint32_t last = (uint32_t)(end - 1);
  return vekt_module_ptr_in_range(start) && vekt_module_ptr_in_range(last) && !vekt_mem_addr_valid(start) &&
         !vekt_mem_addr_valid(last);
}

bool read_config(uint32_t addr, zubo_TLMM_Config *out) {
  if (!in_app_memory(addr, sizeof *out)) return false;
  memcpy(out, reinterpret_cast<const void *>(static_cast<uintptr_t>(addr)), sizeof *out);
  return true;
}

bool write_word(uint32_t addr, uint32_t value) {
  return in_app_memory(addr, sizeof value) &&
         vekt_user_copy(reinterpret_cast<void *>(static_cast<uintptr_t>(addr)), sizeof value, &value, sizeof value) == 0;
}

int32_t get_gpio_id(uint32_t config_addr, uint32_t id_addr) {
  zubo_TLMM_Config c;
  // The output is checked before the pin is reserved, so that a refused
  // write leaves no reservation behind that nobody knows the id of.
  if (!read_config(config_addr, &c) || !in_app_memory(id_addr, sizeof(uint32_t))) return ZUBO_TLMM_ERR_PARAM;
  uint32_t id = 0;
  int status = tlmm_get_gpio_pin_id(c.pin, caller_module(), &id);
  if (!write_word(id_addr, id)) {
    if (status == 0) tlmm_release_gpio_pin_id(c.pin, id);
    return ZUBO_TLMM_ERR_PARAM;
  }
  return status == 0 ? ZUBO_TLMM_OK : ZUBO_TLMM_ERR_PARAM;
}

int32_t release_gpio_id(uint32_t config_addr, uint32_t id16) {
  zubo_TLMM_Config c;
  uint32_t id = 0;
  if (!read_config(config_addr, &c) || !tlmm_pin_owned_by(c.pin, id16, caller_module(), &id))
    return ZUBO_TLMM_ERR_PARAM;
  return tlmm_release_gpio_pin_id(c.pin, id) == 0 ? ZUBO_TLMM_OK : ZUBO_TLMM_ERR_PARAM;
}

int32_t config_gpio(uint32_t id16, uint32_t config_addr) {
  zubo_TLMM_Config c;
  uint32_t id = 0;
  if (!read_config(config_addr, &c) || !tlmm_pin_owned_by(c.pin, id16, caller_module(), &id))
    return ZUBO_TLMM_ERR_PARAM;
  uint32_t word = TLMM_GPIO_CFG(c.pin, c.function, c.direction, c.pull, c.drive);
  return tlmm_config_gpio_group_id(1, &word, 1, id) == 0 ? ZUBO_TLMM_OK : ZUBO_TLMM_ERR_PARAM;
}

int32_t drive_gpio(uint32_t id16, uint32_t pin, uint32_t value) {
  uint32_t id = 0;
  if (!tlmm_pin_owned_by(pin, id16, caller_module(), &id)) return ZUBO_TLMM_ERR_PARAM;
  uint32_t word = TLMM_GPIO_CFG(pin, 0, 0, 0, 0);
  return tlmm_gpio_out_group_id(&word, 1, value == 1 ? 1u : 0u, id) == 0 ? ZUBO_TLMM_OK : ZUBO_TLMM_ERR_PARAM;
}

// Reading takes the same ownership check as the other calls: a pin's level
// (a key, a sensor's line) is not for an application that does not own it.
int32_t read_gpio(uint32_t id16, uint32_t pin, uint32_t value_addr) {
  uint32_t id = 0;
  if (!in_app_memory(value_addr, sizeof(uint32_t)) || !tlmm_pin_owned_by(pin, id16, caller_module(), &id))
    return ZUBO_TLMM_ERR_PARAM;
  uint32_t value = 0;
  if (tlmm_gpio_in(TLMM_GPIO_CFG(pin, 0, 0, 0, 0), &value) != 0) return ZUBO_TLMM_ERR_PARAM;
  return write_word(value_addr, value) ? ZUBO_TLMM_OK : ZUBO_TLMM_ERR_PARAM;
}

// The image's own pins are held under one owner of its own, so that a
// stopped application's clean-up never frees them.
const char kImageOwner = 0;

const void *direct_owner() {
  const void *m = caller_module();
  return m ? m : &kImageOwner;
}

}  // namespace

extern "C" int32_t zubo_TLMM_GetGpioId(const zubo_TLMM_Config *config, uint32_t *id) {
  if (!g_usable) return ZUBO_TLMM_ERR_NOT_READY;
  if (!config || !id) return ZUBO_TLMM_ERR_PARAM;
  uint32_t got = 0;
  int status = tlmm_get_gpio_pin_id(config->pin, direct_owner(), &got);
  *id = status == 0 ? got : 0;
  return status == 0 ? ZUBO_TLMM_OK : ZUBO_TLMM_ERR_PARAM;
}

extern "C" int32_t zubo_TLMM_ConfigGpio(uint32_t id16, const zubo_TLMM_Config *config) {
  if (!g_usable) return ZUBO_TLMM_ERR_NOT_READY;
  uint32_t id = 0;
  if (!config || !tlmm_pin_owned_by(config->pin, id16 & 0xFFFFu, direct_owner(), &id)) return ZUBO_TLMM_ERR_PARAM;
  uint32_t word = TLMM_GPIO_CFG(config->pin, config->function, config->direction, config->pull, config->drive);
  return tlmm_config_gpio_group_id(1, &word, 1, id) == 0 ? ZUBO_TLMM_OK : ZUBO_TLMM_ERR_PARAM;
}

extern "C" int32_t zubo_TLMM_DriveGpio(uint32_t id16, uint32_t pin, uint32_t value) {
  if (!g_usable) return ZUBO_TLMM_ERR_NOT_READY;
  uint32_t id = 0;
  if (!tlmm_pin_owned_by(pin, id16 & 0xFFFFu, direct_owner(), &id)) return ZUBO_TLMM_ERR_PARAM;
  uint32_t word = TLMM_GPIO_CFG(pin, 0, 0, 0, 0);
  return tlmm_gpio_out_group_id(&word, 1, value == 1 ? 1u : 0u, id) == 0 ? ZUBO_TLMM_OK : ZUBO_TLMM_ERR_PARAM;
}

extern "C" int32_t zubo_TLMM_ReadGpio(uint32_t id16, uint32_t pin, uint32_t *value) {
  if (!g_usable) return ZUBO_TLMM_ERR_NOT_READY;
  uint32_t id = 0;
  if (!value || !tlmm_pin_owned_by(pin, id16 & 0xFFFFu, direct_owner(), &id)) return ZUBO_TLMM_ERR_PARAM;
  return tlmm_gpio_in(TLMM_GPIO_CFG(pin, 0, 0, 0, 0), value) == 0 ? ZUBO_TLMM_OK : ZUBO_TLMM_ERR_PARAM;
}

extern "C" int32_t zubo_TLMM_ReleaseGpioId(const zubo_TLMM_Config *config, uint32_t id16) {
  if (!g_usable) return ZUBO_TLMM_ERR_NOT_READY;
  uint32_t id = 0;
  if (!config || !tlmm_pin_owned_by(config->pin, id16 & 0xFFFFu, direct_owner(), &id)) return ZUBO_TLMM_ERR_PARAM;
  return tlmm_release_gpio_pin_id(config->pin, id) == 0 ? ZUBO_TLMM_OK : ZUBO_TLMM_ERR_PARAM;
}

extern "C" int32_t zubo_TLMM_Handler(uint32_t id, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t, uint32_t, uint32_t,
                                     uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {
  if (!g_usable) return ZUBO_TLMM_ERR_NOT_READY;
  switch (id) {
  case ZUBO_TLMM_GET_GPIO_ID: return get_gpio_id(a1, a2);
  case ZUBO_TLMM_RELEASE_GPIO_ID: return release_gpio_id(a1, a2 & 0xFFFFu);
  case ZUBO_TLMM_CONFIG_GPIO: return config_gpio(a1 & 0xFFFFu, a2);
  case ZUBO_TLMM_DRIVE_GPIO: return drive_gpio(a1 & 0xFFFFu, a2, a3);
  case ZUBO_TLMM_READ_GPIO: return read_gpio(a1 & 0xFFFFu, a2, a3);
  default: return ZUBO_TLMM_ERR_NOT_READY;
  }
}

extern "C" void zubo_tlmm_init(void) {
  if (g_usable) return;
  g_usable = DalDev_AttachById(DALDEVICEID_TLMM, &g_handle) == DAL_SUCCESS;
}

// The pin keeps the configuration and level the module left: only the
// reservation ends, so that another application or a driver can take it.
extern "C" void zubo_tlmm_module_stopped(const void *module) { tlmm_release_owner_pins(module, true); }

extern "C" uint32_t zubo_tlmm_module_pins(const void *module) { return tlmm_release_owner_pins(module, false); }

extern "C" void zubo_tlmm_deinit(void) {
  if (g_handle) DalDev_Detach(g_handle);
  g_handle = nullptr;
  g_usable = false;
}
