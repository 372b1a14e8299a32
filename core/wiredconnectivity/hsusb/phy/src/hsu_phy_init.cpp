// Controller and PHY bring-up, with the PHY tuning table written byte by
// byte in its order (some registers take more than one value).
#include "hsu_phy_init.h"

#include "board.h"
#include "hsu_log.h"
#include "hsu_os.h"
#include "hsu_os_bus.h"
#include "hsu_plat.h"

namespace {

constexpr uint32_t U = HSU_PHY_UNUSED;

const uint32_t kAddr[HSU_PHY_TABLE_ENTRIES] = {
    U,       U,       U,       U,       0x6C0C4, 0x6C074, 0x6C0E8, U,       0x6C078, 0x6C07C, U,
    U,       0x6C08C, 0x6C090, U,       U,       0x6C098, 0x6C09C, 0x6C0A0, 0x6C0A4, U,       0x6C080,
    0x6C074, 0x6C0B0, 0x6C078, 0x6C0AC, 0x6C090, 0x6C060, U,       0x6C074, 0x6C090, HSU_PHY_END};
const uint8_t kValue[HSU_PHY_TABLE_ENTRIES] = {0,    0,    0,    0,    0x05, 0x12, 0x0D, 0,    0x88, 0xDB, 0,
                                               0,    0x23, 0x60, 0,    0,    0x63, 0x03, 0x1D, 0x03, 0,    0x61,
                                               0x12, 0x00, 0x89, 0x00, 0xE0, 0x02, 0,    0x10, 0x60, 0};

uint32_t g_mode;

}  // namespace

extern "C" const uint32_t *hsu_phy_table_addresses(void) { return kAddr; }
extern "C" const uint8_t *hsu_phy_table_values(void) { return kValue; }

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
    board_reg_write32(HSU_SNPS_GCTL, (board_reg_read32(HSU_SNPS_GCTL) & ~0x3000u) | 0x2000u);
    board_reg_write32(HSU_SNPS_DCTL, board_reg_read32(HSU_SNPS_DCTL) | (1u << 30));
    while (board_reg_read32(HSU_SNPS_DCTL) & (1u << 30)) hsu_os_delay_us(1000);
    return;
  }
  hsu_clkmgr_clocks_on(0);
  hsu_os_delay_us(100);
  // The two block resets, the system clock check, the core clock
  // frequencies and the UTMI clock selection belong to the clock driver's
  // reset and frequency-plan services, which this board's clock driver
  // does not offer (waits for the clock driver's block resets); the
  // clocks are turned on again as the sequence does after them.
  hsu_os_delay_us(100);
  hsu_clkmgr_clocks_on(0);
  hsu_phy_table_load();
  hsu_os_delay_us(100);
  hsu_lpm_snps_set_hs_phy_suspend_L2_transition(0);
  board_reg_write32(HSU_PHY_WRAP_CTRL, board_reg_read32(HSU_PHY_WRAP_CTRL));
  board_reg_write32(HSU_PHY_WRAP_CFG, 0);
  board_reg_write32(HSU_PHY_WRAP_CFG, board_reg_read32(HSU_PHY_WRAP_CFG) | (1u << 4));
  board_reg_write32(HSU_PHY_WRAP_CFG, board_reg_read32(HSU_PHY_WRAP_CFG) | (1u << 5));
}
