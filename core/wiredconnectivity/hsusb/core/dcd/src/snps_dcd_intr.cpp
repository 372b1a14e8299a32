// The DWC3 controller's hard interrupt: it decodes nothing. It notes the
// wrapper's power events as soft events, moves the write pointer by the new
// event count and gives the count back at once, so the controller may go on
// writing while the deferred routine walks what is there.
#include "err.h"
#include "snps_dcd_internal.h"
#include "timetick.h"
#include "vekt_intlock.h"

namespace {

constexpr uint32_t kPwrL2Entry = 1u << 4, kPwrL2Exit = 1u << 5, kPwrGsiL1Exit = 1u << 24;
constexpr uint32_t kLinkRecovery = 8u << 5;

using snps::rd;
using snps::wr;

// The soft events of the power-event status: both L2 edges at once are
// told apart by the power state.
uint8_t power_events(uint32_t stat) {
  if ((stat & (kPwrL2Entry | kPwrL2Exit)) == (kPwrL2Entry | kPwrL2Exit)) {
    SNPS_LOG_AS(HSU_LOG_SNPS, "snps_dcd_intr", "%s, Concurrent IN OUT L2");
    const uint32_t state = rd(SNPS_PWR_EVNT_STATE);
    if (!(state & (1u << 4))) return SNPS_SOFT_L2_ENTRY;
    if ((state & (1u << 3)) && (state & (1u << 5))) return SNPS_SOFT_L2_EXIT;
    return 0;
  }
  uint8_t soft = 0;
  if (stat & kPwrL2Entry) soft |= SNPS_SOFT_L2_ENTRY;
  if (stat & kPwrL2Exit) soft |= SNPS_SOFT_L2_EXIT;
  return soft;
}

}  // namespace

extern "C" int snps_dcd_intr(snps_dcd_softc *sc) {
  bool queued = false;
  const uint32_t stat = rd(SNPS_PWR_EVNT_IRQ_STAT);
  uint8_t soft = 0;
  if (stat) {
    wr(SNPS_PWR_EVNT_IRQ_STAT, stat);
    soft = power_events(stat);
    if (soft & SNPS_SOFT_L2_ENTRY) SNPS_LOG_PLAIN("pwr_evnt_irq_stat_lpm, queued_l2_lpm_IN_soft_intr, irq_status 0x%X", stat);
    if (soft & SNPS_SOFT_L2_EXIT) SNPS_LOG_PLAIN("pwr_evnt_irq_stat_lpm, queued_l2_lpm_OUT_soft_intr, irq_status 0x%X", stat);
    if (stat & kPwrGsiL1Exit) {
      SNPS_LOG("%s, pwr_evnt_irq_stat_gsi_l1_exit, issue remote wakeup, irq_status 0x%08X", stat);
      // Remote wake-up out of L1: the link request is cleared, then set.
      const uint32_t dctl = rd(SNPS_DCTL) & ~SNPS_DCTL_LINK_REQUEST_MASK;
      wr(SNPS_DCTL, dctl);
      wr(SNPS_DCTL, dctl | kLinkRecovery);
    }
  }
  const uint32_t count = rd(SNPS_GEVNTCOUNT(0)) & 0xFFFFu;
  {
    // The write pointer and the soft events are the deferred routine's too.
    snps::int_lock_guard locked(sc);
    snps_dcd_event_buffer &b = sc->event_buffer;
    if (count) {
      const uint32_t step = count & ~3u, span = b.size & ~3u;
      uint32_t at = (uint32_t)(b.wr - b.virt) + step;
      if (span) at %= span;
      b.wr = b.virt + at;
    }
    wr(SNPS_GEVNTCOUNT(0), count);
    if (soft) {
      sc->soft_events |= soft;
      queued = true;
    }
    // The bus layer's VBUS word (PMIC to controller), ORed into the
    // descriptor when the interrupt is hooked through it.
    if (sc->os_layers) {
      sc->bus_vbus_events |= sc->bus_desc.sw_event_bits;
      sc->bus_desc.sw_event_bits = 0;
    }
    if (sc->bus_vbus_events & 1u) {
      sc->soft_events |= SNPS_SOFT_VBUS_LOW;
      SNPS_LOG("%s, disconnect_event, PMIC_to_SNPS");
      queued = true;
    }
    if (sc->bus_vbus_events & 2u) {
      sc->soft_events |= SNPS_SOFT_VBUS_HIGH;
      SNPS_LOG("%s, connect_event, PMIC_to_SNPS");
      queued = true;
    }
    sc->bus_vbus_events &= ~3u;
  }
  return queued || count ? 1 : 0;
}

extern "C" uint32_t snps_dcd_bus_isr(void *sc) { return snps_dcd_intr(static_cast<snps_dcd_softc *>(sc)) ? 1u : 0u; }

extern "C" void snps_dcd_bus_dsr(void *sc) {
  // The deferred routine calls into the device core, which runs under the
  // stack's giant mutex.
  HSU_GIANT_LOCK();
  snps_dcd_soft_intr(static_cast<snps_dcd_softc *>(sc));
  HSU_GIANT_UNLOCK();
}
