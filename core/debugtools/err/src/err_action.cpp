// The error action: read from the item "err_fatal_action" at err_init, it
// decides whether a fatal error reboots normally (cookie 0) or sends the
// boot loader into download mode (cookie 0x10), and is told to the secure
// world. The cookie itself is the secure world's register.
#include "board.h"
#include "dog.h"
#include "err.h"
#include "err_action.h"
#include "f3_msg.h"
#include "scm.h"
#include "sys_m.h"
#include "tx_api.h"

namespace {

constexpr uint32_t kSecureService = 254;
constexpr uint32_t kSecureCommand = 3;
// The secure monitor's function id of service 254, command 3.
constexpr uint32_t kSecureCallId = 0x02000000u | (kSecureService << 8) | kSecureCommand;

uint8_t g_action;

// The request word, and a response word preset to 1 that nothing reads.
void secure_call(uint32_t word) {
  uint32_t response = 1;
  uint32_t args[SCM_ARG_BLOCK_WORDS] = {};
  args[0] = word;
  args[1] = 4;
  args[2] = (uint32_t)(uintptr_t)&response;
  args[3] = 4;
  (void)scm_call_block_nolock(kSecureCallId, args);
}

const nv_item_entry kErrItems[] = {
    {"err_fatal_action", 1, 0},
    {"err_fatal_mproc_timeout_value", 1, 0},
    {"err_hw_reset_detect_enable", 1, 0},
};

alignas(4) constexpr char kItemUnreadText[] = "err_nv.c:err_nv_read: item %d not read";
constexpr f3_msg_const kItemUnread = {121, 100, F3_LVL_ERROR, {kItemUnreadText}};

}  // namespace

extern "C" void dloadwritemagic(void) {
  err_dump_retain();
  tz_dload_cookie_write(ERR_DLOAD_COOKIE_DLOAD);
}

extern "C" void err_action_set(uint8_t action) {
  secure_call(0);
  if (action >= 3) return;
  g_action = action;
  if (action == ERR_ACTION_KEEP) secure_call(1);
}

extern "C" uint8_t err_action_get(void) { return g_action; }

extern "C" uint32_t err_nv_read(uint8_t id, uint32_t size, void *out) {
  if (nv_group_read(&nv_group_err, id, size, out) == NV_GROUP_READ_OK) return 1;
  if (id == 0 || id == 2) {
    if (size == 1 && out) *static_cast<uint8_t *>(out) = 0;
    return 1;
  }
  f3_msg_send1(&kItemUnread, id);
  return 0;
}

extern "C" void err_action_init(void) {
  g_action = 0;
  if (nv_group_register(&nv_group_err, 0, 0, 2, kErrItems, "err")) {
    for (uint32_t i = 0; i < 3; i++) nv_group_write_default(&nv_group_err, i, kErrItems, "err", '0');
  }
  if (sys_m_host_attached()) {
    g_action = ERR_ACTION_DLOAD;
    tz_dload_cookie_write(ERR_DLOAD_COOKIE_DLOAD);
    return;
  }
  uint8_t byte = 0;
  err_nv_read(0, 1, &byte);
  uint8_t action = (uint8_t)(byte - '0');
  err_action_set(action);
  if (action == ERR_ACTION_DLOAD) {
    tz_dload_cookie_write(ERR_DLOAD_COOKIE_DLOAD);
  } else if (action == ERR_ACTION_REBOOT) {
    tz_dload_cookie_write(ERR_DLOAD_COOKIE_NORMAL);
  }
}

extern "C" void err_action_apply_nolock(void) {
  if (g_action == ERR_ACTION_REBOOT) tz_dload_cookie_write_nolock(ERR_DLOAD_COOKIE_NORMAL);
  if (g_action == ERR_ACTION_DLOAD) tz_dload_cookie_write_nolock(ERR_DLOAD_COOKIE_DLOAD);
}

extern "C" void dload_reset_now(void) { dload_reset_cookie(ERR_DLOAD_COOKIE_DLOAD); }

extern "C" void dload_reset_cookie(uint32_t cookie) {
  tz_dload_cookie_write(cookie);
  tx_interrupt_control(TX_INT_DISABLE);
  board_cpsr_write(board_cpsr_read() | BOARD_CPSR_I | BOARD_CPSR_F);
  dog_force_bite();
  // The bite comes at the watchdog's next counter tick; the board's virtual
  // clock does not move for a spin, so the reset is taken here.
  board_chip_reset("watchdog bite");
}
