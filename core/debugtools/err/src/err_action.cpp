// The error action: read from the item "err_fatal_action" at err_init, it
// decides whether a fatal error reboots normally (cookie 0) or sends the
// boot loader into download mode (cookie 0x10), and is told to the secure
// world. The cookie itself is the secure world's register.
#include "board.h"
#include "err.h"
#include "err_action.h"
#include "err_hooks_internal.h"
#include "tx_api.h"

namespace {

constexpr uint32_t kSecureService = 254;
constexpr uint32_t kSecureCommand = 3;
// The secure monitor's function id of service 254, command 3.
constexpr uint32_t kSecureCallId = 0x02000000u | (kSecureService << 8) | kSecureCommand;

uint8_t g_action;

const err_fatal_hooks &hooks() { return *err::hooks; }

// The request word, and a response word preset to 1 that nothing reads.
void secure_call(uint32_t word) {
  uint32_t response = 1;
  uint32_t args[ERR_SCM_ARG_BLOCK_WORDS] = {};
  args[0] = word;
  args[1] = 4;
  args[2] = (uint32_t)(uintptr_t)&response;
  args[3] = 4;
  if (hooks().tell_secure_world_action) (void)hooks().tell_secure_world_action(kSecureCallId, args);
}

// Without a secure world to hold the cookie there is nothing to write.
void write_cookie(uint32_t value) {
  if (hooks().write_dload_cookie) (void)hooks().write_dload_cookie(value);
}

void write_cookie_nolock(uint32_t value) {
  if (hooks().write_dload_cookie_nolock) (void)hooks().write_dload_cookie_nolock(value);
}

// Without the item group the settings read as missing.
uint32_t read_setting(uint8_t id, uint32_t size, void *out) {
  return hooks().read_setting ? hooks().read_setting(id, size, out) : NV_GROUP_READ_MISSING;
}

const nv_item_entry kErrItems[] = {
    {"err_fatal_action", 1, 0},
    {"err_fatal_mproc_timeout_value", 1, 0},
    {"err_hw_reset_detect_enable", 1, 0},
};

}  // namespace

extern "C" void dloadwritemagic(void) {
  err_dump_retain();
  write_cookie(ERR_DLOAD_COOKIE_DLOAD);
}

extern "C" void err_action_set(uint8_t action) {
  secure_call(0);
  if (action >= 3) return;
  g_action = action;
  if (action == ERR_ACTION_KEEP) secure_call(1);
}

extern "C" uint8_t err_action_get(void) { return g_action; }

extern "C" uint32_t err_nv_read(uint8_t id, uint32_t size, void *out) {
  if (read_setting(id, size, out) == NV_GROUP_READ_OK) return 1;
  if (id == 0 || id == 2) {
    if (size == 1 && out) *static_cast<uint8_t *>(out) = 0;
    return 1;
  }
  if (hooks().report_setting_unread) hooks().report_setting_unread(id);
  return 0;
}

extern "C" void err_action_init(void) {
  const err_fatal_hooks &h = hooks();
  g_action = 0;
  if (h.register_settings && h.register_settings(0, 0, 2, kErrItems, "err") && h.write_setting_default) {
    for (uint32_t i = 0; i < 3; i++) h.write_setting_default(i, kErrItems, "err", '0');
  }
  if (h.host_attached && h.host_attached()) {
    g_action = ERR_ACTION_DLOAD;
    write_cookie(ERR_DLOAD_COOKIE_DLOAD);
    return;
  }
  uint8_t byte = 0;
  err_nv_read(0, 1, &byte);
  uint8_t action = (uint8_t)(byte - '0');
  err_action_set(action);
  if (action == ERR_ACTION_DLOAD) {
    write_cookie(ERR_DLOAD_COOKIE_DLOAD);
  } else if (action == ERR_ACTION_REBOOT) {
    write_cookie(ERR_DLOAD_COOKIE_NORMAL);
  }
}

extern "C" void err_action_apply_nolock(void) {
  if (g_action == ERR_ACTION_REBOOT) write_cookie_nolock(ERR_DLOAD_COOKIE_NORMAL);
  if (g_action == ERR_ACTION_DLOAD) write_cookie_nolock(ERR_DLOAD_COOKIE_DLOAD);
}

extern "C" void dload_reset_now(void) { dload_reset_cookie(ERR_DLOAD_COOKIE_DLOAD); }

extern "C" void dload_reset_cookie(uint32_t cookie) {
  write_cookie(cookie);
  tx_interrupt_control(TX_INT_DISABLE);
  board_cpsr_write(board_cpsr_read() | BOARD_CPSR_I | BOARD_CPSR_F);
  if (hooks().bite_watchdog) hooks().bite_watchdog();
  // The bite comes at the watchdog's next counter tick; the board's virtual
  // clock does not move for a spin, so the reset is taken here, bite or not.
  board_chip_reset("watchdog bite");
}
