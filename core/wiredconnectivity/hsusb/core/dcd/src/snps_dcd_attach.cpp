// Attach, bring-up and shut-down of the DWC3 controller, and enumeration
// control. The order of bring-up matters to the hardware: the core is
// configured before its event buffer is given, the buffer is unmasked only
// after its stale count is discarded, the device events are enabled once
// the interrupt is hooked, and run/stop is set last, after endpoint 0 has
// its setup TRB, so that the first setup packet finds somewhere to land.
//
// The driver framework registers it as "snps_usb3_dcd" (controller type
// 0x508, snps_dcd_fw.cpp) and attaches it on the stack's OS layers: the
// interrupt is hooked through the bus layer, DMA blocks come from
// jdma_alloc, requests' time-outs are work items and VBUS, remote wake-up
// and L2 go to the bus layer. On a bare board (the driver's own tests)
// whoever owns IRQ 75 calls its interrupt routines.
#include <new>

#include "board.h"
#include "err.h"
#include "snps_dcd_internal.h"
#include "jos_mem.h"
#include "timetick.h"

namespace {

using snps::device_core;
using snps::rd;
using snps::set_bits;
using snps::wr;

constexpr uint32_t kEventBytesPerEp = 80;  // 20 events per physical endpoint
constexpr uint32_t kEventBufAlign = 256;
constexpr uint32_t kDbmResetAll = 1u << 31;
constexpr uint32_t kDbmResetPolls = 100;
constexpr uint32_t kSoftResetPolls = 100;
constexpr uint8_t kSpeedHigh = 2, kSpeedSuper = 3;

// The lowest maximum speed of the device core's functions. The least core
// of the driver's own tests declares none: the attach's maximum, which this
// high-speed-only PHY makes high speed.
uint8_t lowest_max_speed(const snps_dcd_softc *sc) {
  const core_t *core = device_core(sc);
  return core ? core->max_speed : kSpeedHigh;
}

void free_rings(snps_dcd_ep &ep) { snps_dcd_uninit_ep_streams(&ep); }

// The highest end of the blocks in use.
void note_used(snps_dcd_softc *sc) {
  uint32_t top = 0;
  for (uint32_t i = 0; i < sc->dma_nblocks; i++) {
    const uint32_t end = sc->dma_blocks[i][0] + sc->dma_blocks[i][1];
    if (end > top) top = end;
  }
  sc->dma_used = top;
}

}  // namespace

extern "C" int snps_usb3_dcd_attach(snps_dcd_softc *sc, void *dev) {
  if (!sc) return SNPS_DCD_EINVAL;
  if (sc->state != SNPS_STATE_DETACHED) {
    SNPS_LOG("%s, DCD, already_attached");
    return SNPS_DCD_EATTACHED;
  }
  sc->dev = dev;
  // The PHY of this system is high-speed only.
  sc->speed = kSpeedHigh;
  sc->state = SNPS_STATE_ATTACHED;
  sc->enum_allowed = 0;
  sc->vbus_connect_pending = 0;
  sc->dma_used = 0;
  sc->dma_nblocks = 0;
  // The bus layer's memory and interrupt resources of the core; the
  // registers themselves are reached through the HAL, at the same base.
  sc->mem_res = hsu_os_bus_alloc_resource(0, 3, 0);
  sc->irq_res = hsu_os_bus_alloc_resource(0, 1, 0);
  if (!sc->mem_res || !sc->irq_res) {
    SNPS_LOG("%s, DCD, error_allocating_bus_resource_for_dcd");
    snps_usb3_dcd_detach(sc);
    return SNPS_DCD_ENOMEM;
  }
  const uint32_t hw = rd(SNPS_GHWPARAMS3);
  const uint8_t eps = (hw >> 12) & 0x3F, in_eps = (hw >> 18) & 0x1F;
  if (eps < 2 || in_eps < 1 || in_eps >= eps) {
    SNPS_LOG("%s, DCD, wrong_ep_quantity, av_ep %d, av_in_eps %d", eps, in_eps);
    snps_usb3_dcd_detach(sc);
    return SNPS_DCD_EINVAL;
  }
  sc->num_eps = eps;
  sc->num_in_eps = in_eps;
  sc->eps = new (std::nothrow) snps_dcd_ep[eps]();
  if (!sc->eps) {
    SNPS_LOG("%s, DCD, error_allocat_ep_descriptors_array");
    // Detached like every other failure, so the resources go back and a later attach may run.
    snps_usb3_dcd_detach(sc);
    return SNPS_DCD_ENOMEM;
  }
  uint8_t out_num = 0, in_num = 0;
  for (uint8_t n = 0; n < eps; n++) {
    snps_dcd_ep &ep = sc->eps[n];
    ep.phys_num = n;
    ep.sc = sc;
    ep.ring_size = 2;
    ep.allowed_types = n < 2 ? 0x01 : 0x0F;
    if (n % 2 == 0) {
      ep.logical_num = out_num++;
      ep.fifo_num = 0;
      ep.is_in = 0;
      if (n != 0) ep.ring_size = 9;
    } else {
      ep.logical_num = in_num;
      ep.fifo_num = in_num++;
      ep.is_in = 1;
      ep.ring_size = 3;
    }
  }
  snps_dcd_event_buffer &b = sc->event_buffer;
  b.size = (uint32_t)eps * kEventBytesPerEp;
  b.virt = static_cast<uint8_t *>(snps_dcd_dma_alloc(sc, b.size, kEventBufAlign, &b.phys));
  if (!b.virt) {
    SNPS_LOG("%s, DCD, failed_to_allocate_buffer, index %u, size %u", 0u, b.size);
    snps_usb3_dcd_detach(sc);
    return SNPS_DCD_ENOMEM;
  }
  b.end = b.virt + (b.size & ~3u);
  b.rd = b.wr = b.virt;
  hsu_os_spinlock_init(&sc->int_spinlock);
  // The registration with the device core (core_register_dcd) is the
  // driver framework's attach's next step (snps_dcd_fw.cpp): a bare board's
  // tests bind the least core instead.
  sc->ctrl_state = 0;
  sc->ep0_pending = nullptr;
  sc->ep0_not_ready = 0;
  return 0;
}

extern "C" int snps_usb3_dcd_detach(snps_dcd_softc *sc) {
  if (!sc) return 0;
  if (sc->state == SNPS_STATE_DETACHED) {
    SNPS_LOG("%s, DCD, not_attached");
    return 0;
  }
  // The framework's detach has the core disabled and unregistered first;
  // a controller still running is taken down here.
  if (sc->state >= SNPS_STATE_ENABLED) snps_dcd_ops_disable(sc);
  sc->event_buffer = snps_dcd_event_buffer{};
  if (sc->eps) {
    for (uint8_t n = 0; n < sc->num_eps; n++) {
      free_rings(sc->eps[n]);
      if (sc->eps[n].has_timeout_task) jtask_uninit(sc->eps[n].timeout_task);
    }
    delete[] sc->eps;
    sc->eps = nullptr;
  }
  // Blocks of the USB memory pool go back to it; a window is simply forgotten.
  for (uint32_t i = 0; i < sc->dma_nblocks; i++)
    if (sc->dma_handles[i]) {
      jdma_free(static_cast<jdma_handle *>(sc->dma_handles[i]));
      sc->dma_handles[i] = nullptr;
    }
  sc->dma_used = 0;
  sc->dma_nblocks = 0;
  if (sc->mem_res) hsu_os_bus_release_resource(0, sc->mem_res);
  if (sc->irq_res) hsu_os_bus_release_resource(0, sc->irq_res);
  sc->mem_res = sc->irq_res = nullptr;
  sc->state = SNPS_STATE_DETACHED;
  return 0;
}

extern "C" int snps_dcd_device_soft_reset(snps_dcd_softc *sc) {
  (void)sc;
  wr(SNPS_DCTL, rd(SNPS_DCTL) | SNPS_DCTL_SOFT_RESET);
  for (uint32_t i = 0; i < kSoftResetPolls; i++) {
    if (!(rd(SNPS_DCTL) & SNPS_DCTL_SOFT_RESET)) return 0;
    hsu_os_delay_us(10);
  }
  SNPS_LOG("%s, DCD, device_soft_reset_failed");
  return SNPS_DCD_TIMEOUT;
}

extern "C" void snps_dcd_config_core(snps_dcd_softc *sc) {
  const bool ss = lowest_max_speed(sc) == kSpeedSuper;
  uint32_t dcfg = rd(SNPS_DCFG);
  dcfg &= ~(7u | 0x7Fu << 3 | 0x1Fu << 17 | 1u << 22);
  dcfg |= (ss ? 4u : 0u) | 1u << 17 | 1u << 22;
  wr(SNPS_DCFG, dcfg);
  wr(SNPS_GSBUSCFG0, 0x0E);
  uint32_t gctl = rd(SNPS_GCTL);
  gctl |= 1u << 0;
  gctl &= ~(3u << 6 | 1u << 8 | 1u << 3);
  if (sc->platform_kind == 4 || sc->platform_kind == 5 || ss)
    gctl |= 1u << 16;
  else
    gctl &= ~(1u << 16);
  gctl = (gctl & ~(3u << 12)) | 2u << 12;
  gctl = (gctl & ~(0x1FFFu << 19)) | 2u << 19;
  wr(SNPS_GCTL, gctl);
}

extern "C" void snps_dcd_config_events(snps_dcd_softc *sc) {
  const snps_dcd_event_buffer &b = sc->event_buffer;
  set_bits(SNPS_DCFG, 0x1Fu << 12, 0);
  wr(SNPS_GEVNTADRLO(0), b.phys);
  wr(SNPS_GEVNTADRHI(0), 0);
  set_bits(SNPS_GEVNTSIZ(0), 0xFFFFu, b.size);
  wr(SNPS_WRAP_DBM_EVT_ADR_LO, b.phys);
  wr(SNPS_WRAP_DBM_EVT_ADR_HI, 0);
  wr(SNPS_WRAP_DBM_EVT_SIZE, b.size);
  // Events of an earlier run are not ours to walk.
  wr(SNPS_GEVNTCOUNT(0), rd(SNPS_GEVNTCOUNT(0)));
  wr(SNPS_GEVNTSIZ(0), rd(SNPS_GEVNTSIZ(0)) & ~SNPS_GEVNTSIZ_MASK);
}

extern "C" int snps_dcd_link_rx_detect(snps_dcd_softc *sc) {
  uint32_t dctl = rd(SNPS_DCTL) & ~SNPS_DCTL_LINK_REQUEST_MASK;
  if (lowest_max_speed(sc) == kSpeedSuper) dctl |= 5u << 5;
  wr(SNPS_DCTL, dctl);
  return 0;
}

extern "C" int snps_dcd_ops_enable(snps_dcd_softc *sc, int full_speed_only) {
  (void)full_speed_only;
  // A driver that let go of the controller (a failed allocation detaches
  // it) has nothing left to bring up.
  if (sc->state == SNPS_STATE_DETACHED) return SNPS_DCD_ENOTENABLED;
  snps_dcd_config_core(sc);
  if (sc->platform_kind != 5) {
    wr(SNPS_WRAP_GENERAL_CFG, rd(SNPS_WRAP_GENERAL_CFG) | 1u << 1);
    snps_dcd_dbm_forget();
    wr(SNPS_WRAP_DBM_RESET, rd(SNPS_WRAP_DBM_RESET) | kDbmResetAll);
    hsu_os_delay_us(1000);
    wr(SNPS_WRAP_DBM_RESET, rd(SNPS_WRAP_DBM_RESET) & ~kDbmResetAll);
    uint32_t polls = 0;
    while (rd(SNPS_WRAP_DBM_RESET) != 0) {
      // A DBM that never leaves reset is broken hardware.
      if (++polls > kDbmResetPolls) ERR_FATAL(polls, rd(SNPS_WRAP_DBM_RESET), 0);
    }
  }
  snps_dcd_config_events(sc);
  // On a bare board whoever owns IRQ 75 calls snps_dcd_intr.
  if (sc->os_layers && !sc->interrupt_hooked) {
    sc->bus_desc.core = 0;
    const int rc = hsu_os_bus_setup_intr(&sc->bus_desc, snps_dcd_bus_isr, sc, snps_dcd_bus_dsr, sc);
    if (rc) {
      SNPS_LOG("%s, DCD, failed_to_reg_interrupt, rc %d", rc);
      return rc;
    }
  }
  sc->interrupt_hooked = 1;
  wr(SNPS_DEVTEN, SNPS_DEVTEN_DEFAULT);
  sc->state = SNPS_STATE_ENABLED;
  snps_dcd_link_rx_detect(sc);
  wr(SNPS_GSBUSCFG1, rd(SNPS_GSBUSCFG1) & ~(0xFu << 8));
  set_bits(SNPS_DCTL, 0xFu << 20, 8u << 20);
  set_bits(SNPS_DCTL, 0x1Fu << 24, 7u << 24);
  if (snps_dcd_enable_ep0(sc)) {
    SNPS_LOG("%s, DCD, error_enabling_ep0");
    return SNPS_DCD_EATTACHED;
  }
  (void)snps_dcd_ops_vbus_connect(sc);
  wr(SNPS_WRAP_80C, 0);
  return 0;
}

extern "C" int snps_dcd_ops_disable(snps_dcd_softc *sc) {
  if (sc->state == SNPS_STATE_DETACHED) return 0;
  // A failed abort leaves the controller running.
  int rc = snps_dcd_disable_ep0(sc);
  if (rc) {
    SNPS_LOG("%s, DCD, disable_ep0_failed");
    return rc;
  }
  snps_dcd_pre_reconfig(sc);
  wr(SNPS_DEVTEN, 0);
  wr(SNPS_GEVNTSIZ(0), rd(SNPS_GEVNTSIZ(0)) | SNPS_GEVNTSIZ_MASK);
  wr(SNPS_GEVNTCOUNT(0), rd(SNPS_GEVNTCOUNT(0)));
  wr(SNPS_DCFG, 0);
  wr(SNPS_GCTL, rd(SNPS_GCTL) | 1u);
  if (sc->os_layers && sc->interrupt_hooked) hsu_os_bus_teardown_intr(&sc->bus_desc);
  sc->interrupt_hooked = 0;
  sc->state = SNPS_STATE_ATTACHED;
  return 0;
}

extern "C" int snps_dcd_ops_vbus_connect(snps_dcd_softc *sc) {
  if (sc->state < SNPS_STATE_ENABLED) {
    SNPS_LOG("%s, DCD, dcd_is_disabled, cannot_start_vbus");
    return SNPS_DCD_ENOTENABLED;
  }
  if (!sc->enum_allowed) {
    SNPS_LOG("%s, enum_allowed_false");
    sc->vbus_connect_pending = 1;
    return 0;
  }
  SNPS_LOG("%s, pending_enum_allowed");
  sc->vbus_connect_pending = 0;
  wr(SNPS_DCTL, rd(SNPS_DCTL) | SNPS_DCTL_RUN_STOP);
  wr(SNPS_WRAP_HS_PHY_CTRL, rd(SNPS_WRAP_HS_PHY_CTRL) | 1u << 20);
  wr(SNPS_WRAP_HS_PHY_CTRL, rd(SNPS_WRAP_HS_PHY_CTRL) | 1u << 28);
  return 0;
}

extern "C" int snps_dcd_pre_reconfig(snps_dcd_softc *sc) {
  if (sc->state < SNPS_STATE_ENABLED) return SNPS_DCD_ENOTENABLED;
  sc->vbus_connect_pending = 0;
  return 0;
}

extern "C" int snps_dcd_ops_allow_enumeration(snps_dcd_softc *sc) {
  SNPS_LOG("%s, core_num %u", 0u);
  sc->enum_allowed = 1;
  if (sc->vbus_connect_pending) snps_dcd_ops_vbus_connect(sc);
  return 0;
}

extern "C" int snps_dcd_ops_disallow_enumeration(snps_dcd_softc *sc) {
  if (sc->core) {
    wr(SNPS_DCTL, rd(SNPS_DCTL) & ~SNPS_DCTL_RUN_STOP);
    SNPS_LOG("%s, core_num %u", 0u);
  }
  sc->enum_allowed = 0;
  return 0;
}

extern "C" int snps_dcd_ops_set_address_state(snps_dcd_softc *sc, uint8_t address, int wait_for_status) {
  SNPS_LOG("%s, addr 0x%08X, wait_for_status_stage %u", (unsigned)address, (unsigned)wait_for_status);
  set_bits(SNPS_DCFG, 0x7Fu << 3, (uint32_t)(address & 0x7F) << 3);
  sc->state = SNPS_STATE_ADDRESSED;
  const bool ss = hsu_lpm_snps_get_curr_speed_from_hw() == kSpeedSuper;
  SNPS_LOG("%s, dbm_gen_cfg");
  set_bits(SNPS_WRAP_DBM_GEN_CFG, 1u, ss ? 1u : 0u);
  return 0;
}

extern "C" int snps_dcd_ops_set_config_state(snps_dcd_softc *sc, uint8_t config) {
  SNPS_LOG("%s, set_config");
  if (config == 0) return 0;
  const int rc = snps_dcd_config_device_resources(sc, 2);
  if (rc) {
    SNPS_LOG("%s, DCD, snps_dcd_config_device_resource_failed");
    return rc;
  }
  sc->state = SNPS_STATE_CONFIGURED;
  return 0;
}

extern "C" int snps_dcd_get_frame_number(snps_dcd_softc *sc, uint16_t *frame) {
  (void)sc;
  if (frame) *frame = (uint16_t)((rd(SNPS_DCFG) >> 3) & 0x7F);
  return 0;
}

extern "C" int snps_dcd_ops_set_test_mode(snps_dcd_softc *sc, uint8_t selector) {
  (void)sc;
  SNPS_LOG("%s, setting_test_mode %u", (unsigned)selector);
  set_bits(SNPS_DCTL, 0xFu << 1, (uint32_t)(selector & 0xF) << 1);
  return 0;
}

extern "C" int snps_dcd_set_u1u2_init(snps_dcd_softc *sc, int enable) {
  (void)sc;
  const uint32_t bits = 1u << 9 | 1u << 11;
  set_bits(SNPS_DCTL, bits, enable ? bits : 0);
  return 0;
}

namespace {

constexpr uint32_t kDctlAcceptU1 = 1u << 10, kDctlAcceptU2 = 1u << 12;
constexpr uint32_t kGenCmdSetPeriodicParams = 0x402;
constexpr uint32_t kMaxExitLatency = 125;

}  // namespace

extern "C" int snps_dcd_handle_set_sel(snps_dcd_softc *sc, const uint8_t *data, uint32_t len) {
  if (!data || len < 6) return SNPS_DCD_EINVAL;
  // U1SEL, U1PEL, U2SEL (le16), U2PEL (le16): the exit latency of the
  // deepest state the device accepts.
  const uint32_t dctl = rd(SNPS_DCTL);
  uint32_t value = 0;
  if (dctl & kDctlAcceptU2)
    value = (uint32_t)data[4] | (uint32_t)data[5] << 8;
  else if (dctl & kDctlAcceptU1)
    value = data[1];
  if (value > kMaxExitLatency) value = 0;
  const int rc = snps_dcd_write_general_command(sc, kGenCmdSetPeriodicParams | SNPS_CMD_ACTIVE, value & 0x3FF);
  if (rc) SNPS_LOG("%s, DCD, setting_system_exit_latency_failed");
  return rc;
}

extern "C" int snps_usb3_dcd_ioctl(snps_dcd_softc *sc, uint32_t cmd, void *arg) {
  if (!sc) return 0;
  switch (cmd) {
  case SNPS_IOCTL_CORE_ENABLE:
    if (!sc->core_events || !sc->core_events->core_enable) return SNPS_DCD_ENOTSUP;
    return sc->core_events->core_enable(sc->core);
  case SNPS_IOCTL_CORE_DISABLE:
    if (!sc->core_events || !sc->core_events->core_disable) return SNPS_DCD_ENOTSUP;
    return sc->core_events->core_disable(sc->core);
  case 0x1D: return 0;
  case SNPS_IOCTL_SET_ISOCH_DELAY: SNPS_LOG("%s, set_isoch_delay_is_not_supported"); return SNPS_DCD_ENOTSUP;
  case SNPS_IOCTL_SET_SEL:
  {
    const int rc = snps_dcd_handle_set_sel(sc, static_cast<const uint8_t *>(arg), 6);
    if (rc) SNPS_LOG("%s, DCD, snps_dcd_handle_set_SEL_req_failed");
    return rc;
  }
  default: SNPS_LOG("%s, DCD, unsupported_IOCTL 0x%X", cmd); return SNPS_DCD_EINVAL;
  }
}

extern "C" void *snps_dcd_dma_alloc(snps_dcd_softc *sc, uint32_t size, uint32_t align, uint32_t *phys) {
  if (!size || sc->dma_nblocks >= sizeof sc->dma_blocks / sizeof sc->dma_blocks[0]) return nullptr;
  // On the stack's OS layers without a window of its own, the USB memory
  // pool's DMA blocks.
  if (!sc->dma_phys && sc->os_layers) {
    void *virt = nullptr;
    jdma_handle *h = nullptr;
    if (jdma_alloc(size, align, &virt, phys, JDMA_ZERO, &h)) return nullptr;
    sc->dma_blocks[sc->dma_nblocks][0] = *phys;
    sc->dma_blocks[sc->dma_nblocks][1] = size;
    sc->dma_handles[sc->dma_nblocks] = h;
    sc->dma_nblocks++;
    return virt;
  }
  // The window's blocks, first fit.
  if (!sc->dma_phys) return nullptr;
  uint32_t at = 0;
  for (;;) {
    at = (at + align - 1) & ~(align - 1);
    if (at > sc->dma_size || size > sc->dma_size - at) return nullptr;
    bool clash = false;
    for (uint32_t i = 0; i < sc->dma_nblocks; i++) {
      const uint32_t o = sc->dma_blocks[i][0], n = sc->dma_blocks[i][1];
      if (at < o + n && o < at + size) {
        at = o + n;
        clash = true;
        break;
      }
    }
    if (!clash) break;
  }
  void *virt = board_phys_to_host(sc->dma_phys + at, size);
  if (!virt) return nullptr;
  sc->dma_blocks[sc->dma_nblocks][0] = at;
  sc->dma_blocks[sc->dma_nblocks][1] = size;
  sc->dma_nblocks++;
  note_used(sc);
  *phys = sc->dma_phys + at;
  __builtin_memset(virt, 0, size);
  return virt;
}

extern "C" void snps_dcd_dma_free(snps_dcd_softc *sc, uint32_t phys) {
  for (uint32_t i = 0; i < sc->dma_nblocks; i++) {
    if (sc->dma_phys + sc->dma_blocks[i][0] != phys) continue;
    if (sc->dma_handles[i]) jdma_free(static_cast<jdma_handle *>(sc->dma_handles[i]));
    sc->dma_blocks[i][0] = sc->dma_blocks[sc->dma_nblocks - 1][0];
    sc->dma_blocks[i][1] = sc->dma_blocks[sc->dma_nblocks - 1][1];
    sc->dma_handles[i] = sc->dma_handles[sc->dma_nblocks - 1];
    sc->dma_handles[sc->dma_nblocks - 1] = nullptr;
    sc->dma_nblocks--;
    if (sc->dma_phys) note_used(sc);
    return;
  }
  ERR_FATAL(phys, sc->dma_nblocks, 0);  // not ours: a double free
}
