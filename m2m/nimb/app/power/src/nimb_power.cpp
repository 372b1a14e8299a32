// The power API and family 20: applications reboot or shut down the module
// through handles of their own; the system monitor does the work.
#include "nimb_power.h"

#include <string.h>

#include "nimb_appmng.h"
#include "nimb_os.h"
#include "nimb_rm_internal.h"
#include "sys_m.h"
#include "vekt_intlock.h"

using namespace nimb_rm;

struct nimb_power_record {
  uint32_t magic;
};

namespace {

constexpr uint32_t kMagic = 0x52574F50u;  // "POWR"
// The byte at offset 8 of a family 20 request of subfamily 2.
constexpr uint8_t kReboot = 0, kShutdown = 1;
// An unknown command: 255 in the response and the family's own answer 1.
constexpr uint8_t kUnknownCommand = 255;
constexpr uint32_t kUnknownCommandAnswer = 1;

bool g_under_way;
void (*g_shutdown_hook)(void);

bool valid(nimb_power_handle h) { return h && h->magic == kMagic; }

// Only the first request goes to the system monitor.
bool claim() {
  vekt_int_lock_guard lock;
  if (g_under_way) return false;
  g_under_way = true;
  return true;
}

void put_word(void *response, uint32_t value) { memcpy(static_cast<uint8_t *>(response) + 4, &value, sizeof value); }

}  // namespace

extern "C" uint32_t nimb_power_init(nimb_power_handle *out) {
  if (!out) return 0;
  auto *h = static_cast<nimb_power_record *>(nimb_os_calloc(1, sizeof(nimb_power_record)));
  if (!h) return 0;
  h->magic = kMagic;
  *out = h;
  return NIMB_RESULT_SUCCESS;
}

extern "C" uint32_t nimb_power_deinit(nimb_power_handle h) {
  if (!valid(h)) return 0;
  h->magic = 0;
  nimb_os_free(h);
  return NIMB_RESULT_SUCCESS;
}

extern "C" uint32_t nimb_power_reboot(nimb_power_handle h) {
  if (!valid(h)) {
    NIMB_TRACE("nimb_power_reboot - not a power handle");
    return 0;
  }
  if (!claim()) {
    NIMB_TRACE("nimb_power_reboot - a reboot or shutdown is already under way");
    return 0;
  }
  NIMB_TRACE("Rebooting the system");
  nimb_sys_reboot();
  return NIMB_RESULT_SUCCESS;
}

extern "C" uint32_t nimb_power_shutdown(nimb_power_handle h) {
  if (!valid(h)) {
    NIMB_TRACE("nimb_power_shutdown - not a power handle");
    return 0;
  }
  if (!claim()) {
    NIMB_TRACE("nimb_power_shutdown - a reboot or shutdown is already under way");
    return 0;
  }
  NIMB_TRACE("Shutting down the system");
  nimb_sys_shutdown();
  return NIMB_RESULT_SUCCESS;
}

extern "C" void nimb_sys_shutdown_hook_set(void (*hook)(void)) { g_shutdown_hook = hook; }

extern "C" void nimb_sys_shutdown(void) {
  if (void (*hook)(void) = g_shutdown_hook) {
    hook();
    return;
  }
  sys_m_request_poweroff();
}

extern "C" uint32_t nimb_power_dispatcher_req_priv(uint16_t subfamily, void *request, void *response,
                                                   nimb_rm_context *context) {
  if (!request || !response) return NIMB_REQIND_ERROR_INVALID_PARAMETER;
  nimb_dev_req req;
  memcpy(&req, request, sizeof req);
  auto h = reinterpret_cast<nimb_power_handle>(nimb_rm_handle_firmware(context, NIMB_FAMILY_POWER, req.handle));
  uint32_t r = 0;
  switch (subfamily) {
  case NIMB_POWER_SUB_INIT: {
    nimb_power_handle made = nullptr;
    if (req.handle) r = nimb_power_init(&made);
    // A second handle under one already paired could never be reached.
    if (r == NIMB_RESULT_SUCCESS &&
        !nimb_rm_handle_add(context, NIMB_FAMILY_POWER, reinterpret_cast<uint32_t>(made), req.handle)) {
      nimb_power_deinit(made);
      r = 0;
    }
    break;
  }
  case NIMB_POWER_SUB_DEINIT:
    r = nimb_power_deinit(h);
    if (r == NIMB_RESULT_SUCCESS) nimb_rm_handle_remove(context, NIMB_FAMILY_POWER, req.handle);
    break;
  case NIMB_POWER_SUB_REQUEST: {
    const uint8_t command = static_cast<uint8_t>(req.command);
    if (command != kReboot && command != kShutdown) {
      put_word(response, kUnknownCommand);
      return kUnknownCommandAnswer;
    }
    r = command == kReboot ? nimb_power_reboot(h) : nimb_power_shutdown(h);
    break;
  }
  default: return NIMB_REQIND_ERROR_SUBFAMILY;
  }
  put_word(response, r);
  return 0;
}

extern "C" void nimb_power_release_context(nimb_rm_context *context) {
  uint32_t app = 0, firmware = 0;
  while (nimb_rm_handle_take_first(context, NIMB_FAMILY_POWER, &app, &firmware))
    nimb_power_deinit(reinterpret_cast<nimb_power_handle>(firmware));
}

extern "C" void nimb_power_reset_state(void) {
  vekt_int_lock_guard lock;
  g_under_way = false;
}
