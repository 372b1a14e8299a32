// The low-power sequence of the core. Power goes only when both the
// software vote and the PHY's L2 power event have arrived, whichever comes
// second; with the cable gone the PHY rail goes too. Runs under the bus
// mutex, taken by the bus layer around each call.
#include "board.h"
#include "err.h"
#include "hsu_log.h"
#include "hsu_os_bus.h"
#include "hsu_plat.h"

namespace {

// Both register blocks below are offsets from this address, so kDsts is 0x1a0c70c. The marker
// kLpmMarker lies outside them and is given as an absolute address.
constexpr uint32_t kBase = 0x1a0c000u;
constexpr uint32_t kGusb2PhyCfg = kBase + 0x200, kDsts = kBase + 0x70c, kLtdb = kBase + 0x164;
constexpr uint32_t kSuspendUsb20 = 0x40, kEnblSlpm = 0x100, kWriteClears = 0x14000u | 0x2000000u;
constexpr uint32_t kLinkU3 = 3;
constexpr uint32_t kSpeedSuper = 3, kSpeedUnknown = 4;
constexpr uint32_t kLpmMarker = 0x6c0ec;

// The writes to this register in this sequence come through here, so the bits in kWriteClears go
// out as zero even when the value read back had them set.
void phycfg_write(uint32_t v) { board_reg_write32(kGusb2PhyCfg, v & ~kWriteClears); }

// Takes the four bits from bit 18 up: a raw value of 0x000C0000 gives 3, which is kLinkU3.
uint32_t link_state() { return (board_reg_read32(kDsts) >> 18) & 0xF; }

// Clocks go first, then the bus votes, then the rail; hsu_lpm_snps_exit brings them back in the
// reverse order.
void enter_power_down(bool rail) {
  hsu_clkmgr_clocks_off(0);
  hsu_clkmgr_bus_votes_off(0);
  if (rail) hsu_vregmgr_turn_off(0);
}

void xo_off() {
  if (hsu_xo_is_voted()) hsu_xo_vote(0);
}

// The test for an existing vote matters because exits reach this even when the core was not
// asleep, and a second vote must not be cast.
void xo_on() {
  if (!hsu_xo_is_voted()) hsu_xo_vote(2);
}

const hsu_os_bus_options &options() { return *hsu_os_bus_options_get(); }

} // namespace

// Changes one bit per register write and skips a bit that already has the wanted state. Enabling
// sets kSuspendUsb20 and then kEnblSlpm; disabling clears them in the opposite order.
extern "C" void hsu_lpm_snps_set_hs_phy_suspend_L2_transition(uint32_t enable) {
  if (hsu_plat_config_get()->platform_kind == HSU_PLATFORM_INERT) return;
  uint32_t v = board_reg_read32(kGusb2PhyCfg);
  if (enable) {
    if (!(v & kSuspendUsb20)) {
      phycfg_write(v |= kSuspendUsb20);
      HSU_ULOG_FN(HSU_LOG_BUS, "%s, enable_L2_transition, suspendusb20 1");
    }
    if (!(v & kEnblSlpm)) {
      phycfg_write(v |= kEnblSlpm);
      HSU_ULOG_FN(HSU_LOG_BUS, "%s, enable_L2_transition, enblslpm 1");
    }
  } else {
    if (v & kEnblSlpm) {
      phycfg_write(v &= ~kEnblSlpm);
      HSU_ULOG_FN(HSU_LOG_BUS, "%s, disable_L2_transition, enblslpm 0");
    }
    if (v & kSuspendUsb20) {
      phycfg_write(v &= ~kSuspendUsb20);
      HSU_ULOG_FN(HSU_LOG_BUS, "%s, disable_L2_transition, suspendusb20 0");
    }
  }
}

extern "C" uint32_t hsu_lpm_snps_get_curr_speed_from_hw(void) {
  // Indexed by the low three bits of the status register: a raw 4 gives 3, which is kSpeedSuper,
  // and raw 1 and 3 both give 1. Raw 5 to 7 fall outside the table and give kSpeedUnknown.
  static constexpr uint32_t kMap[5] = {2, 1, 0, 1, 3};
  uint32_t s = board_reg_read32(kDsts) & 0x7;
  if (s < 5) return kMap[s];
  HSU_ULOG_FN(HSU_LOG_BUS, "%s, DCD, connection_speed_is_out_of_bound %u", s);
  return kSpeedUnknown;
}

extern "C" int hsu_lpm_power_off_allowed(void) { return 1; }

extern "C" int hsu_lpm_snps_is_remote_wakeup_allowed(void) {
  if (hsu_lpm_snps_get_curr_speed_from_hw() == kSpeedSuper) return 1;
  HSU_ULOG_FN(HSU_LOG_BUS, "%s, hs_phy_only_allow_remotewakeup");
  return 1; // the core has an HS PHY only
}

// Each call records one vote in the context, and the call that completes the pair turns the power
// off. A software call alone leaves lpm_vote_by_sw at 1 and the power on; a later PHY L2 call sets
// pwr_event_L2 and goes on to power down.
extern "C" void hsu_lpm_snps_enter(hsu_lpm_snps_ctx *ctx) {
  if (ctx == nullptr) ERR_FATAL(0, 0, 0);
  hsu_os_bus_lpm_info *lpm = hsu_os_bus_get_lpm_info(ctx->core);
  // An entry while already asleep must stop here, or it would overwrite connected_at_entry, by
  // which the exit chooses its path.
  if (!ctx->lpm_feature_active || !lpm->lpm_allowed || lpm->in_lpm) {
    HSU_ULOG_FN(HSU_LOG_BUS, "%s, filtered, lpm_feature_active %u, lpm_active %u, in_low_power_mode %u",
                ctx->lpm_feature_active, lpm->lpm_allowed, lpm->in_lpm);
    return;
  }
  ctx->pwr_evt_P3 = 1;
  lpm->connected_at_entry = static_cast<uint8_t>(hsu_vregmgr_is_vbus_high());
  lpm->entry_scheduled = 0;
  if (!lpm->connected_at_entry) {
    if (ctx->kind == HSU_LPM_KIND_SW) {
      hsu_lpm_snps_set_hs_phy_suspend_L2_transition(1);
      ctx->lpm_vote_by_sw = 1;
    } else if (ctx->kind == HSU_LPM_KIND_PHY_L2) {
      ctx->pwr_event_L2 = 1;
    } else {
      ERR_FATAL(ctx->kind, 0, 0);
    }
    HSU_ULOG_FN(HSU_LOG_BUS, "%s, hsu_lpm_snps_enter, disconnected, lpm_vote_by_sw %u, pwr_event_L2 %u, pwr_evt_P3 %u",
                ctx->lpm_vote_by_sw, ctx->pwr_event_L2, ctx->pwr_evt_P3);
    if (ctx->lpm_vote_by_sw && ctx->pwr_event_L2) {
      board_reg_write8(kLpmMarker, 0);  // a PHY register: RAM lookups find nothing there
      enter_power_down(true);
      // The core's line is unhooked only on this path, where the rail is off too, so the matching
      // exit has to hook it again.
      lpm->in_lpm = 1;
      hsu_os_bus_interrupt_uninit(ctx->core);
      xo_off();
    }
    return;
  }
  uint32_t speed = hsu_lpm_snps_get_curr_speed_from_hw();
  hsu_ulog_enum(HSU_LOG_BUS, "%s, curr_speed", speed, HSU_LOG_ENUM_SPEED, 0);
  if (options().disable_a2_pc_for_suspend) {
    HSU_ULOG_FN(HSU_LOG_BUS, "%s, suspended, filtered");
    return;
  }
  uint32_t link = link_state();
  if (ctx->kind == HSU_LPM_KIND_SW) {
    // A software vote counts only while the bus mode is suspended, so hsu_os_bus_suspend announces
    // that mode before it asks for the entry.
    if (hsu_bus_mode_get(0) == HSU_BUS_MODE_SUSPENDED) {
      if (!ctx->lpm_vote_by_sw) {
        hsu_lpm_snps_set_hs_phy_suspend_L2_transition(1);
        ctx->lpm_vote_by_sw = 1;
      }
    } else {
      HSU_ULOG_FN(HSU_LOG_BUS, "%s, pwr_event_sw, reject_due_to_not_in_suspend");
      hsu_bus_event_log(0x1C, 0);
    }
  } else if (ctx->kind == HSU_LPM_KIND_PHY_L2) {
    if (speed == kSpeedSuper || link == kLinkU3) {
      HSU_ULOG_FN(HSU_LOG_BUS, "%s, LTDBLINK 0x%08x DSTS_USBLNKST 0x%08x PHY_STATUS 0x%08x",
                  (board_reg_read32(kLtdb) >> 22) & 0xF, link, 0u);
      ctx->pwr_event_L2 = 1;
    } else {
      HSU_ULOG_FN(HSU_LOG_BUS, "%s, suspend, not_u3, link state %u", link);
    }
  } else {
    ERR_FATAL(ctx->kind, 0, 0);
  }
  HSU_ULOG_FN(HSU_LOG_BUS, "%s, hsu_lpm_snps_enter, suspend, lpm_vote_by_sw %u, pwr_event_L2 %u, pwr_evt_P3 %u",
              ctx->lpm_vote_by_sw, ctx->pwr_event_L2, ctx->pwr_evt_P3);
  // The link must be in U3 as well as both votes being present: an L2 event taken at SuperSpeed
  // outside U3 is recorded but does not cut the power.
  if (ctx->lpm_vote_by_sw && ctx->pwr_event_L2 && link == kLinkU3) {
    enter_power_down(false); // the rail stays on and the core interrupt stays attached
    lpm->in_lpm = 1;
    xo_off();
    HSU_ULOG_FN(HSU_LOG_BUS, "%s, -------  Voting for XO shutdown -------");
  }
}

extern "C" void hsu_lpm_snps_exit(hsu_lpm_snps_ctx *ctx) {
  if (ctx == nullptr) ERR_FATAL(0, 0, 0);
  hsu_os_bus_lpm_info *lpm = hsu_os_bus_get_lpm_info(ctx->core);
  if (!ctx->lpm_feature_active || !lpm->lpm_allowed) {
    HSU_ULOG_FN(HSU_LOG_BUS, "%s, filtered, lpm_feature_active %u, lpm_is_active %u", ctx->lpm_feature_active,
                lpm->lpm_allowed);
    return;
  }
  // With the cable gone and the core asleep, only a software call may wake it; PHY events are
  // dropped before anything is powered.
  if (!hsu_vregmgr_is_vbus_high() && ctx->kind != HSU_LPM_KIND_SW && lpm->in_lpm) {
    HSU_ULOG_FN(HSU_LOG_BUS, "%s, discard_pwr_evt");
    return;
  }
  // Rail, votes and clocks return before the paths below touch a core register, and also when the
  // core was awake already.
  hsu_vregmgr_turn_on(0);
  hsu_clkmgr_bus_votes_on(0);
  hsu_clkmgr_clocks_on(0);
  // Chosen by the cable state at entry, not the present one, because that state decided whether
  // the rail and the core interrupt were given up.
  if (!lpm->connected_at_entry) {
    if (!lpm->in_lpm) {
      HSU_ULOG_FN(HSU_LOG_BUS, "%s, disconnected, filtered, lpm_exit_due_remote_wakeup %u", lpm->wakeup_in_progress);
    } else {
      HSU_ULOG_FN(HSU_LOG_BUS, "%s, disconnected, lpm_exit_due_remote_wakeup %u", lpm->wakeup_in_progress);
      // Both votes are withdrawn, so the next power-down needs both to arrive again.
      ctx->pwr_event_L2 = 0;
      ctx->lpm_vote_by_sw = 0;
      HSU_ULOG_FN(HSU_LOG_BUS, "%s, hsu_lpm_snps_exit, disconnected, lpm_vote_by_sw %u, pwr_event_L2 %u, pwr_evt_P3 %u",
                  ctx->lpm_vote_by_sw, ctx->pwr_event_L2, ctx->pwr_evt_P3);
    }
    hsu_os_bus_interrupt_init(ctx->core);
    xo_on();
  } else if (options().disable_a2_pc_for_suspend) {
    HSU_ULOG_FN(HSU_LOG_BUS, "%s, suspend, filtered");
    xo_on();
  } else {
    if (ctx->kind == HSU_LPM_KIND_SW) {
      // Only the software vote is withdrawn here; the L2 mark is cleared by an exit of a PHY kind.
      ctx->lpm_vote_by_sw = 0;
      hsu_lpm_snps_set_hs_phy_suspend_L2_transition(hsu_lpm_snps_get_curr_speed_from_hw() == kSpeedSuper);
    } else if (ctx->kind == HSU_LPM_KIND_PHY_L2 || ctx->kind == HSU_LPM_KIND_HS_PHY_INTR) {
      if (ctx->pwr_event_L2) {
        ctx->pwr_event_L2 = 0;
        hsu_lpm_snps_set_hs_phy_suspend_L2_transition(0);
        hsu_os_bus_interrupt_init(ctx->core);
      }
    } else {
      ERR_FATAL(ctx->kind, 0, 0);
    }
    HSU_ULOG_FN(HSU_LOG_BUS, "%s, hsu_lpm_snps_exit, suspend, lpm_vote_by_sw %u, pwr_event_L2 %u, pwr_evt_P3 %u",
                ctx->lpm_vote_by_sw, ctx->pwr_event_L2, ctx->pwr_evt_P3);
    xo_on();
  }
  // Cleared last: a core interrupt taken while the line is being hooked above still sees LPM and
  // only queues the exit.
  lpm->in_lpm = 0;
  lpm->wakeup_in_progress = 0;
}
