// Endpoint and general commands of the DWC3 controller: parameters first,
// then the command word, then a poll of its active bit bounded at 10 ms of
// the millisecond tick. A command needs the high-speed PHY awake, so the
// suspend-PHY bit is dropped for its duration and given back after.
#include "snps_dcd_internal.h"
#include "timetick.h"

namespace {

// The PHY bits dropped around a command: suspend-PHY and its companions.
constexpr uint32_t kPhyCompanions = 1u << 14 | 1u << 16 | 1u << 25;

using snps::rd;
using snps::wr;

// Polls reg until its active bit clears; false after the time-out. The
// last value read goes to *last.
bool wait_idle(uint32_t reg, uint32_t *last) {
  const uint32_t start = timetick_get_ms();
  for (;;) {
    *last = rd(reg);
    if (!(*last & SNPS_CMD_ACTIVE)) return true;
    if (timetick_get_ms() - start >= SNPS_DCD_CMD_TIMEOUT_MS) return false;
  }
}

}  // namespace

extern "C" int snps_dcd_write_ep_command(snps_dcd_softc *sc, uint8_t ep, uint32_t cmd, uint32_t par0, uint32_t par1,
                                         uint32_t par2, uint16_t *status) {
  // The TRBs the command points at must be in memory before the controller
  // reads them.
  hsu_os_bus_memory_barrier();
  // The link speed as the hardware has it, not as the driver last noted it;
  // the platform kind comes from the configuration selector.
  const bool ss_link = hsu_lpm_snps_get_curr_speed_from_hw() == snps::kSpeedSuper;
  bool phy_woken = false;
  if (!ss_link && sc->platform_kind != 4) {
    const uint32_t phy = rd(SNPS_GUSB2PHYCFG);
    if (phy & SNPS_GUSB2PHYCFG_SUSPHY) {
      wr(SNPS_GUSB2PHYCFG, phy & ~(SNPS_GUSB2PHYCFG_SUSPHY | kPhyCompanions));
      phy_woken = true;
    }
  }
  wr(SNPS_DEPCMDPAR2(ep), par2);
  wr(SNPS_DEPCMDPAR1(ep), par1);
  wr(SNPS_DEPCMDPAR0(ep), par0);
  wr(SNPS_DEPCMD(ep), cmd);
  uint32_t last = 0;
  const bool done = wait_idle(SNPS_DEPCMD(ep), &last);
  if (status) *status = (uint16_t)(last >> 16);
  if (phy_woken && sc->speed != 3)
    wr(SNPS_GUSB2PHYCFG, (rd(SNPS_GUSB2PHYCFG) & ~kPhyCompanions) | SNPS_GUSB2PHYCFG_SUSPHY);
  if (done) return 0;
  SNPS_LOG("%s, DCD, cmd_time_out, EP %d", ep);
  hsu_bus_event_log(0x1D, 0);
  return SNPS_DCD_TIMEOUT;
}

extern "C" int snps_dcd_write_general_command(snps_dcd_softc *sc, uint32_t cmd, uint32_t param) {
  (void)sc;
  wr(SNPS_DGCMDPAR, param);
  wr(SNPS_DGCMD, cmd);
  uint32_t last = 0;
  if (wait_idle(SNPS_DGCMD, &last)) return 0;
  SNPS_LOG("%s, DCD, cmd_time_out");
  hsu_bus_event_log(0x1E, 0);
  return SNPS_DCD_TIMEOUT;
}
