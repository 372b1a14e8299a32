// The deferred half of the controller's interrupt, on the USB task thread:
// it walks the event buffer up to the write pointer the hard interrupt
// left, hands endpoint events to the data path and turns device events
// (connect, reset, disconnect, suspend, resume, link states) into the
// device state and the core's callbacks. Remote wake-up starts here too
// and ends with the link-state event that reports U0.
#include "err.h"
#include "hsu_min_core.h"
#include "snps_dcd_internal.h"
#include "timetick.h"
#include "vekt_intlock.h"

using namespace snps;

namespace {

constexpr uint32_t kDctlU1U2Enable = 1u << 9 | 1u << 11, kDctlAcceptU1U2 = 1u << 10 | 1u << 12;
constexpr uint32_t kDcfgAddress = 0x7Fu << 3;
constexpr uint32_t kGctlScaleDown = 3u << 6;
constexpr uint32_t kPhyCtrlBits = 1u << 20 | 1u << 28;
constexpr uint32_t kLinkRecovery = 8u;
constexpr uint32_t kRemoteWakeupDelayUs = 200;

enum : uint8_t {
  DEV_DISCONNECT = 0,
  DEV_USB_RESET = 1,
  DEV_CONNECT_DONE = 2,
  DEV_LINK_STATE = 3,
  DEV_WAKEUP = 4,
  DEV_SUSPEND = 6,
};

void link_events(bool on) {
  const uint32_t v = rd(SNPS_DEVTEN);
  wr(SNPS_DEVTEN, on ? v | SNPS_DEVTEN_ULSTCNG : v & ~SNPS_DEVTEN_ULSTCNG);
}

void clear_stalls(snps_dcd_softc *sc, int *rc) {
  for (uint8_t n = 2; n < sc->num_eps; n++) *rc = snps_dcd_stall_ep(&sc->eps[n], 0);
}

int handle_suspend(snps_dcd_softc *sc) {
  if (sc->state < 3) {
    SNPS_LOG("%s, DCD, not_connected");
    return 0;
  }
  link_events(true);
  if (sc->core_events && sc->core_events->core_suspend) sc->core_events->core_suspend(sc->core);
  return 0;
}

int handle_resume(snps_dcd_softc *sc) {
  if (sc->state < 3) {
    SNPS_LOG("%s, DCD, not_connected");
    return 0;
  }
  if (sc->core_events && sc->core_events->core_resume) sc->core_events->core_resume(sc->core);
  return 0;
}

void handle_link_state(snps_dcd_softc *sc, uint8_t state) {
  SNPS_LOG("%s, LINK_STATE_CHANGE, event_info %u", state);
  hsu_os_bus_lpm_exit_for_access(0);
  switch (state) {
  case 0:
    if (sc->remote_wakeup) {
      sc->remote_wakeup = 0;
      link_events(false);
      SNPS_LOG("%s, snps_dcd_ops_wake_the_host, resume_U0_from_remote_wakeup");
      handle_resume(sc);
    }
    // No SuperSpeed function wake follows: this PHY is high speed only, so
    // the core's speed is never SuperSpeed (and the driver offers no
    // function_wakeup_request).
    break;
  case 1: SNPS_LOG("%s, link_state_change, U1"); break;
  case 2: SNPS_LOG("%s, link_state_change, U2"); break;
  case 3: SNPS_LOG("%s, link_state_change, SUSPEND_U3"); break;
  default: SNPS_LOG("%s, DCD, link_state_change, UNKNOWN %u", state); break;
  }
}

}  // namespace

extern "C" uint8_t snps_dcd_core_state(const snps_dcd_softc *sc) {
  if (const core_t *core = device_core(sc)) return core->core_state;
  if (sc->core && sc->core_events == &hsu_min_core_events) return static_cast<const hsu_min_core *>(sc->core)->state;
  return 0;
}

// The USB OS layer's interrupt lock. A hard interrupt run on another host
// thread is not held off by the interrupt mask, so a spin word keeps the two
// apart as well, taken with interrupts already masked (so that on the target
// the hard interrupt never spins on a holder it interrupted) and before the
// OS lock, whose nesting count is not the other thread's to touch.
extern "C" uint32_t snps_dcd_int_lock(snps_dcd_softc *sc) {
  const uint32_t saved = vekt_int_lock();
  while (__atomic_exchange_n(&sc->int_lock, 1u, __ATOMIC_ACQUIRE)) {
  }
  hsu_os_spinlock_lock(sc->int_spinlock);
  return saved;
}

extern "C" void snps_dcd_int_unlock(snps_dcd_softc *sc, uint32_t saved) {
  hsu_os_spinlock_unlock(sc->int_spinlock);
  __atomic_store_n(&sc->int_lock, 0u, __ATOMIC_RELEASE);
  vekt_int_unlock(saved);
}

extern "C" void snps_dcd_soft_intr(snps_dcd_softc *sc) {
  snps_dcd_event_buffer &b = sc->event_buffer;
  uint8_t *until;
  uint8_t soft;
  {
    int_lock_guard locked(sc);
    until = b.wr;
    soft = sc->soft_events;
    sc->soft_events = 0;
  }
  while (b.virt && b.rd != until) {
    uint32_t w;
    __builtin_memcpy(&w, b.rd, 4);
    b.rd += 4;
    if (b.rd >= b.end) b.rd = b.virt;
    if (!(w & 1u)) {
      snps_dcd_handle_ep_event(sc, (uint8_t)((w >> 1) & 0x1F), (uint8_t)((w >> 6) & 0xF), (uint8_t)((w >> 12) & 0xF),
                               (uint16_t)(w >> 16));
    } else if (((w >> 1) & 0x7F) == 0) {
      snps_dcd_handle_device_event(sc, (uint8_t)((w >> 8) & 0xF), (uint8_t)(w >> 16));
    } else {
      SNPS_LOG("%s, DCD, unknown_non_device_event %d", (int)w);
    }
  }
  if (soft & SNPS_SOFT_VBUS_LOW) {
    snps_dcd_handle_device_event(sc, DEV_DISCONNECT, 0);
    if (sc->os_layers) hsu_os_notify(HSU_OS_NOTIFY_DEVICE_DISCONNECT, 0x10000u);
  }
  // On a bare board nobody listens: the bus layer runs with the stack.
  if (!sc->os_layers) return;
  if (soft & SNPS_SOFT_VBUS_HIGH) hsu_os_notify(HSU_OS_NOTIFY_DEVICE_CONNECT, 0);
  if (soft & SNPS_SOFT_L2_ENTRY) hsu_os_bus_lpm_enter_kind(0, HSU_LPM_KIND_PHY_L2);
  if (soft & SNPS_SOFT_L2_EXIT) hsu_os_bus_lpm_exit_kind(0, HSU_LPM_KIND_PHY_L2);
}

extern "C" void snps_dcd_handle_device_event(snps_dcd_softc *sc, uint8_t type, uint8_t info) {
  if (!sc->core) ERR_FATAL(type, info, 0);
  switch (type) {
  case DEV_DISCONNECT:
    SNPS_LOG("%s, disconnect");
    snps_dcd_handle_disconnect(sc);
    break;
  case DEV_USB_RESET:
    SNPS_LOG("%s, usb_reset");
    snps_dcd_handle_reset(sc);
    sc->remote_wakeup = 0;
    link_events(false);
    hsu_os_notify(HSU_OS_NOTIFY_DEVICE_RESET, 0);
    break;
  case DEV_CONNECT_DONE:
    SNPS_LOG("%s, connection_done");
    snps_dcd_handle_connect(sc);
    break;
  case DEV_LINK_STATE: handle_link_state(sc, info & 0xF); break;
  case DEV_WAKEUP:
    if (snps_dcd_core_state(sc) == SNPS_CORE_SUSPENDED || sc->speed != kSpeedHigh) {
      SNPS_LOG("%s, RESUME");
      sc->remote_wakeup = 0;
      link_events(false);
      handle_resume(sc);
    } else {
      SNPS_LOG("%s, L1_EXIT");
      hsu_bus_event_log(0x40, 0);
    }
    break;
  case DEV_SUSPEND:
    if (sc->speed == kSpeedSuper || (info & 0xF) != 2) {
      SNPS_LOG("%s, SUSPEND");
      handle_suspend(sc);
    } else {
      SNPS_LOG("%s, L1_ENTER");
      hsu_bus_event_log(0x3F, 0);
    }
    break;
  default: SNPS_LOG("%s, DCD, unknown_event %u", type); break;
  }
}

extern "C" int snps_dcd_handle_connect(snps_dcd_softc *sc) {
  if (sc->state > 3) return 0;
  const uint32_t code = rd(SNPS_DSTS) & 7u;
  if (code > 4) {
    sc->speed = kSpeedUnknown;
    SNPS_LOG("%s, DCD, connection_speed_unknown");
    return SNPS_DCD_EATTACHED;
  }
  static constexpr uint8_t kSpeedOf[5] = {kSpeedHigh, kSpeedFull, kSpeedLow, kSpeedFull, kSpeedSuper};
  sc->speed = kSpeedOf[code];
  SNPS_LOG("%s, connection_speed %u", sc->speed);
  wr(SNPS_GCTL, rd(SNPS_GCTL) & ~kGctlScaleDown);
  // The high-speed PHY may go to L2 only beside a SuperSpeed link.
  hsu_lpm_snps_set_hs_phy_suspend_L2_transition(sc->speed == kSpeedSuper ? 1 : 0);
  if (sc->speed == kSpeedSuper) wr(SNPS_DCTL, rd(SNPS_DCTL) & ~kDctlAcceptU1U2);
  for (uint8_t n = 0; n < 2; n++) {
    snps_dcd_ep *ep = &sc->eps[n];
    ep->max_packet = snps_dcd_max_packet_limit(PIPE_CONTROL, sc->speed);
    const int rc = snps_dcd_config_ep_cfg(ep, 1);
    if (rc) {
      SNPS_LOG(n ? "%s, DCD, snps_dcd_config_ep_cfg_IN_EP_failed" : "%s, DCD, snps_dcd_config_ep_cfg_OUT_EP_failed");
      return rc;
    }
  }
  if (sc->core_events && sc->core_events->core_connected) sc->core_events->core_connected(sc->core, sc->speed);
  sc->state = SNPS_STATE_CONNECTED;
  // A host that reset or left the bus in the middle of a control transfer
  // leaves endpoint 0 without its setup TRB; the next setup packet would
  // find nowhere to land, so endpoint 0 starts over.
  if (sc->ctrl_state != SNPS_CTRL_SETUP_RCVD && snps_dcd_abort_ep0(sc)) SNPS_LOG("%s, DCD, abort_ep0_failed");
  return 0;
}

extern "C" int snps_dcd_handle_disconnect(snps_dcd_softc *sc) {
  if (sc->state < 3) {
    SNPS_LOG("%s, DCD, already_disconnected");
    return 0;
  }
  // The core's disallow comes back to the driver's own operation.
  snps_dcd_ops_disallow_enumeration(sc);
  sc->state = SNPS_STATE_ENABLED;
  sc->speed = kSpeedUnknown;
  if (sc->core_events && sc->core_events->core_disconnect) sc->core_events->core_disconnect(sc->core);
  int rc = 0;
  clear_stalls(sc, &rc);
  wr(SNPS_DCTL, rd(SNPS_DCTL) & ~kDctlU1U2Enable);
  wr(SNPS_DCFG, rd(SNPS_DCFG) & ~kDcfgAddress);
  wr(SNPS_WRAP_HS_PHY_CTRL, rd(SNPS_WRAP_HS_PHY_CTRL) & ~kPhyCtrlBits);
  wr(SNPS_DCTL, rd(SNPS_DCTL) & ~SNPS_DCTL_RUN_STOP);
  return rc;
}

extern "C" int snps_dcd_handle_reset(snps_dcd_softc *sc) {
  if (sc->state <= 2) {
    SNPS_LOG("%s, DCD, not_connected, exiting_API");
    return 0;
  }
  // A host that reset the bus has forgotten every function suspend and
  // function remote wake-up it set.
  if (core_t *core = device_core(sc)) {
    config_t *cfg = core->configs && core->config_count ? &core->configs[0] : nullptr;
    for (uint8_t i = 0; cfg && cfg->ifaces && i < cfg->iface_count; i++) {
      iface_entry_t &e = cfg->ifaces[i];
      e.func_suspended = e.suspend2 = e.func_rw_enabled = e.feature = 0;
    }
  }
  sc->state = SNPS_STATE_ENABLED;
  sc->speed = kSpeedUnknown;
  if (sc->core_events && sc->core_events->core_disconnect) sc->core_events->core_disconnect(sc->core);
  int rc = 0;
  clear_stalls(sc, &rc);
  wr(SNPS_DCTL, rd(SNPS_DCTL) & ~kDctlU1U2Enable);
  wr(SNPS_DCFG, rd(SNPS_DCFG) & ~kDcfgAddress);
  return rc;
}

extern "C" int snps_dcd_ops_wake_the_host(snps_dcd_softc *sc) {
  if (!sc->core) ERR_FATAL(0, 0, 0);
  // The bus layer leaves LPM first and keeps the minimum time after a
  // suspend: too early, it retries the wake-up itself on its timer.
  if (sc->os_layers) {
    const int rc = hsu_os_notify(HSU_OS_NOTIFY_DEVICE_REMOTE_WAKEUP, 0);
    if (rc == HSU_OS_ETIMEDOUT) {
      SNPS_LOG("%s, try_again_exception");
      return 0;
    }
    if (rc) {
      SNPS_LOG("%s, DCD, remote_wakeup_prevented_by_porting_layer_err, rc 0x%08X", (unsigned)rc);
      return -1;
    }
  }
  hsu_os_delay_us(kRemoteWakeupDelayUs);
  sc->remote_wakeup = 1;
  link_events(true);
  // The request field is written afresh so that each wake-up is a new
  // request to the controller.
  const uint32_t dctl = rd(SNPS_DCTL) & ~SNPS_DCTL_LINK_REQUEST_MASK;
  wr(SNPS_DCTL, dctl);
  wr(SNPS_DCTL, dctl | kLinkRecovery << 5);
  SNPS_LOG("%s, exit_success");
  return 0;
}
