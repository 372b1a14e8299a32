// Controller and PHY bring-up, with the PHY tuning table written byte by
// byte in its order (some registers take more than one value).
#include "hsu_phy_init.h"

#include <string.h>

#include "board.h"
#include "diagpkt.h"
#include "err.h"
#include "f3_msg.h"
#include "hsu_al_bam.h"
#include "hsu_conf_sel.h"
#include "hsu_log.h"
#include "hsu_os.h"
#include "hsu_os_bus.h"
#include "hsu_plat.h"

namespace {

constexpr uint32_t U = HSU_PHY_UNUSED;

// Entry i pairs with kValue[i], so both arrays must be edited together. Unused entries keep their
// place and are skipped, while the zero address at index 31 ends the table. Order matters because
// registers repeat: 0x6C090 takes 0x60 at index 13, 0xE0 at 26 and 0x60 again at 30, and 0x6C074
// ends at 0x10.
const uint32_t kAddr[HSU_PHY_TABLE_ENTRIES] = {
    U,       U,       U,       U,       0x6C0C4, 0x6C074, 0x6C0E8, U,       0x6C078, 0x6C07C, U,
    U,       0x6C08C, 0x6C090, U,       U,       0x6C098, 0x6C09C, 0x6C0A0, 0x6C0A4, U,       0x6C080,
    0x6C074, 0x6C0B0, 0x6C078, 0x6C0AC, 0x6C090, 0x6C060, U,       0x6C074, 0x6C090, HSU_PHY_END};
// A zero here does not mean unused; only the address decides. Indexes 23 and 25 really write 0x00
// to 0x6C0B0 and 0x6C0AC.
const uint8_t kValue[HSU_PHY_TABLE_ENTRIES] = {0,    0,    0,    0,    0x05, 0x12, 0x0D, 0,    0x88, 0xDB, 0,
                                               0,    0x23, 0x60, 0,    0,    0x63, 0x03, 0x1D, 0x03, 0,    0x61,
                                               0x12, 0x00, 0x89, 0x00, 0xE0, 0x02, 0,    0x10, 0x60, 0};

// Starts at 0, so the full bring-up runs unless mode 4 or 5 is set before hsu_init_snps_usb is
// called.
uint32_t g_mode;

// The health commands' F3 lines.
alignas(4) const char kAction0a[] = "hsu_phy_init.c:USB health: stack %u, core state %u";
alignas(4) const char kAction0b[] = "hsu_phy_init.c:USB health: composition %u, product id 0x%04X";
alignas(4) const char kAction0c[] = "hsu_phy_init.c:USB health: suspends %u, resumes %u";
alignas(4) const char kAction0d[] = "hsu_phy_init.c:USB health: resets %u, disconnects %u";
alignas(4) const char kActionOther[] = "hsu_phy_init.c:USB health: unknown action %u";
alignas(4) const char kCounters[] = "hsu_phy_init.c:USB counters: %u %u %u";
constexpr f3_msg_const k0a = {__LINE__, 0, F3_LVL_HIGH, {kAction0a}};
constexpr f3_msg_const k0b = {__LINE__, 0, F3_LVL_HIGH, {kAction0b}};
constexpr f3_msg_const k0c = {__LINE__, 0, F3_LVL_HIGH, {kAction0c}};
constexpr f3_msg_const k0d = {__LINE__, 0, F3_LVL_HIGH, {kAction0d}};
constexpr f3_msg_const kOther = {__LINE__, 0, F3_LVL_HIGH, {kActionOther}};
constexpr f3_msg_const kCount = {__LINE__, 0, F3_LVL_HIGH, {kCounters}};

// Holds a real word only while g_have_event is true. The separate flag is needed because 0 is a
// valid word, and a first 0 must still be posted.
uint32_t g_last_event;
bool g_have_event;

// Builds the five-byte answer, a four-byte header and a zero status, or returns null when the
// allocation fails. Each caller decides what null means: 2258 treats it as fatal, 2261 gives up
// quietly.
void *status_response(uint16_t cmd) {
  auto *rsp = static_cast<uint8_t *>(diagpkt_subsys_response_alloc(HSU_DIAG_SUBSYS, cmd, 5));
  if (rsp) rsp[4] = 0;
  return rsp;
}

const diagpkt_table_entry kTable[] = {
    {2258, 2258, hsu_diag_cmd_2258, 0},
    {2260, 2260, hsu_diag_cmd_2260, 0},
    {2261, 2261, hsu_diag_cmd_2261, 0},
    {2262, 2262, hsu_diag_cmd_2262, 0},
};
// The 4 is the number of rows in kTable and must change with it.
diagpkt_table_desc g_table = {0, 0xFF, HSU_DIAG_SUBSYS, 4, DIAGPKT_PROC_LOCAL, DIAGPKT_NO_PORT, kTable};

}  // namespace

extern "C" void *hsu_diag_cmd_2258(void *request, uint16_t length) {
  void *rsp = status_response(2258);
  if (!rsp) ERR_FATAL(length, 0, 0);
  uint32_t word = 0;
  // The word sits in bytes 4 to 7. A shorter request leaves it 0, which is then handled like any
  // other word.
  if (request && length >= 8) memcpy(&word, static_cast<const uint8_t *>(request) + 4, 4);
  // Only the previous word is compared: after a reset, 1, 1, 2, 1 posts 1, 2 and 1.
  if (!g_have_event || word != g_last_event) hsu_no_ecm_bam_sm_post_event(word);
  g_last_event = word;
  g_have_event = true;
  return rsp;
}

extern "C" void *hsu_diag_cmd_2260(void *, uint16_t) { return status_response(2260); }

extern "C" void *hsu_diag_cmd_2261(void *request, uint16_t length) {
  void *rsp = status_response(2261);
  if (!rsp) return nullptr;
  // A request without an action byte counts as action 0 and logs the state.
  const uint8_t action = request && length >= 5 ? static_cast<const uint8_t *>(request)[4] : 0;
  switch (action) {
  case 0:
    f3_msg_send2(&k0a, hsu_conf_sel_stack_initialised(), 0);
    f3_msg_send2(&k0b, hsu_conf_sel_get_comp_enum(), hsu_conf_sel_get_pid());
    f3_msg_send2(&k0c, hsu_bus_event_count(3, 0), hsu_bus_event_count(4, 0));
    // Event 0x17 is 23, the same count that command 2262 returns as its third word.
    f3_msg_send2(&k0d, hsu_bus_event_count(0x17, 0), hsu_bus_event_count(2, 0));
    break;
  case 1: hsu_os_bus_crash_dump(); break;
  case 2:
  case 3: break;
  default: f3_msg_send1(&kOther, action);
  }
  return rsp;
}

extern "C" void *hsu_diag_cmd_2262(void *, uint16_t) {
  // 28 bytes are the 4-byte header plus six 32-bit words, exactly what the copy below fills.
  auto *rsp = static_cast<uint8_t *>(diagpkt_subsys_response_alloc(HSU_DIAG_SUBSYS, 2262, 28));
  if (!rsp) return nullptr;
  const uint32_t v[6] = {hsu_bus_event_count(21, 0), hsu_bus_event_count(22, 0), hsu_bus_event_count(23, 0),
                         hsu_bus_event_count(14, 0), hsu_conf_sel_get_comp_enum(), hsu_conf_sel_get_pid()};
  memcpy(rsp + 4, v, sizeof v);
  f3_msg_send3(&kCount, v[0], v[1], v[2]);
  f3_msg_send3(&kCount, v[3], v[4], v[5]);
  return rsp;
}

extern "C" void hsu_diag_register(void) { diagpkt_table_register(&g_table); }

extern "C" void hsu_diag_reset(void) {
  g_last_event = 0;
  g_have_event = false;
}

extern "C" const uint32_t *hsu_phy_table_addresses(void) { return kAddr; }
extern "C" const uint8_t *hsu_phy_table_values(void) { return kValue; }

// The caller must keep end within both arrays, as no length is passed to check against. Address 0
// can't be a target, since it is the end marker.
extern "C" void hsu_dci_phy_reg_array_process(const uint32_t *address, const uint8_t *value, uint32_t start,
                                              uint32_t end) {
  uint32_t i = start;
  if (!address || !value || end == 0) {
    HSU_ULOG_FN(HSU_LOG_BUS, "%s, fail, address_array 0x%08X", (uint32_t)(uintptr_t)address);
  } else {
    for (; i < end; i++) {
      if (address[i] == HSU_PHY_END) break;
      if (address[i] == HSU_PHY_UNUSED) continue;
      board_reg_write8(address[i], value[i]);
    }
  }
  // Also reached after a failure, with i still equal to start. A full table load logs end 31, the
  // marker's index, not 32.
  HSU_ULOG_FN(HSU_LOG_BUS, "%s, start %u, end %u", start, i);
}

extern "C" void hsu_phy_table_load(void) {
  hsu_dci_phy_reg_array_process(kAddr, kValue, 0, HSU_PHY_TABLE_ENTRIES);
  hsu_os_delay_us(20);
}

extern "C" void hsu_init_snps_usb_mode_set(uint32_t mode) { g_mode = mode; }

extern "C" void hsu_init_snps_usb(void) {
  HSU_ULOG_FN(HSU_LOG_BUS, "%s");
  HSU_ULOG_FN(HSU_LOG_SNPS, "%s");
  if (g_mode == 4 || g_mode == 5) {
    // Clears the two-bit field at bits 12 and 13 before setting it to 2, keeping the other bits.
    board_reg_write32(HSU_SNPS_GCTL, (board_reg_read32(HSU_SNPS_GCTL) & ~0x3000u) | 0x2000u);
    // The core clears bit 30 itself when its soft reset is finished, so the loop polls it about
    // once a millisecond.
    board_reg_write32(HSU_SNPS_DCTL, board_reg_read32(HSU_SNPS_DCTL) | (1u << 30));
    while (board_reg_read32(HSU_SNPS_DCTL) & (1u << 30)) hsu_os_delay_us(1000);
    return;
  }
  // Needs hsu_clkmgr_init to have run; without the clock driver's handle this call returns without
  // switching anything on.
  hsu_clkmgr_clocks_on(0);
  hsu_os_delay_us(100);
  // Left out: the two block-reset pulses (registers 0x1841000 and
  // 0x184103c, whose hardware meaning nothing gives and which this board's
  // clock controller does not model) and the UTMI clock selection (wrapper
  // bits the board's controller model does not act on). The system clock's
  // check and frequency are hsu_clkmgr_clocks_on's, done above; the clocks
  // are turned on again as the sequence does after them.
  hsu_os_delay_us(100);
  // Returns early when the first call succeeded, so no clock is enabled twice and no second bus
  // request is made.
  hsu_clkmgr_clocks_on(0);
  hsu_phy_table_load();
  hsu_os_delay_us(100);
  hsu_lpm_snps_set_hs_phy_suspend_L2_transition(0);
  board_reg_write32(HSU_PHY_WRAP_CTRL, board_reg_read32(HSU_PHY_WRAP_CTRL));
  // Starts from zero so that no earlier setting survives; the two updates then take the register
  // from 0 to 0x10 to 0x30.
  board_reg_write32(HSU_PHY_WRAP_CFG, 0);
  board_reg_write32(HSU_PHY_WRAP_CFG, board_reg_read32(HSU_PHY_WRAP_CFG) | (1u << 4));
  board_reg_write32(HSU_PHY_WRAP_CFG, board_reg_read32(HSU_PHY_WRAP_CFG) | (1u << 5));
}
