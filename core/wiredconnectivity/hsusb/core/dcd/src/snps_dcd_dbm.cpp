// The controller's hardware-accelerated endpoints. The device BAM manager
// ties up to four endpoints to BAM pipes: such an endpoint runs one
// "infinite" transfer whose TRB points at the DBM's data FIFO, looping until
// End Transfer. The GSI interface hands an endpoint's TRB ring to a hardware
// client, with its own event buffers, GSI-marked TRBs and doorbells.
#include "err.h"
#include "snps_dcd_internal.h"
#include "timetick.h"

using namespace snps;

namespace {

struct dbm_state {
  dbm_ep_info eps[SNPS_DBM_EPS];
  bool records_set;
  bool initialised;
  bool ep_initialised[SNPS_DBM_EPS];
};
dbm_state g_dbm;

constexpr uint32_t kDbmFifoTrbSize = 0x4000;
constexpr uint32_t kDbmEpResetPolls = 100;
constexpr uint32_t kDbmResetDelayUs = 1000;
constexpr uint32_t kEventBufAlign = 256, kGsiEventBytes = 64;

uint32_t dbm_marker(uint8_t phys) {
  if (phys >= 32) ERR_FATAL(phys, 0, 0);
  return 0xA0000000u | (uint32_t)phys << 24;
}
uint32_t gsi_marker(uint32_t n) { return 0x00A00000u | (n & 0xFF) << 16; }

// The GSI control word of a TRB.
void gsi_trb(snps_trb &t, bool out) {
  t.size_sts &= 0x00FFFFFFu;
  t.ctrl = (out ? SNPS_TRB_CSP : 0) | (uint32_t)SNPS_TRB_NORMAL << SNPS_TRB_TYPE_SHIFT | SNPS_TRB_IOC;
}

}  // namespace

extern "C" void snps_dcd_dbm_forget(void) {
  g_dbm.initialised = false;
  for (bool &b : g_dbm.ep_initialised) b = false;
}

extern "C" const dbm_ep_info *snps_dcd_dbm_record(uint8_t idx) { return idx < SNPS_DBM_EPS ? &g_dbm.eps[idx] : nullptr; }

extern "C" uint8_t snps_dcd_find_dbm_ep(uint8_t phys_ep) {
  if (!g_dbm.records_set) return SNPS_DBM_FREE;
  for (uint8_t i = 0; i < SNPS_DBM_EPS; i++)
    if (g_dbm.eps[i].dbm_ep_num != SNPS_DBM_FREE && g_dbm.eps[i].phys_ep_num == phys_ep) return i;
  return SNPS_DBM_FREE;
}

extern "C" void snps_dcd_set_bam_pipe_params(snps_dcd_softc *sc, uint32_t connection, pipe_desc_t *prod,
                                             uint8_t prod_idx, const uint32_t prod_words[4], pipe_desc_t *cons,
                                             uint8_t cons_idx, const uint32_t cons_words[4]) {
  if (!sc || (!prod && !cons)) ERR_FATAL(0, 0, 0);
  if (!g_dbm.records_set) {
    for (dbm_ep_info &e : g_dbm.eps) e = dbm_ep_info{SNPS_DBM_FREE, 0, 0, 0, 0, 0, 0, 0};
    g_dbm.records_set = true;
  }
  struct side { pipe_desc_t *pipe; uint8_t idx; const uint32_t *w; uint8_t producer; };
  const side sides[2] = {{prod, prod_idx, prod_words, 1}, {cons, cons_idx, cons_words, 0}};
  for (const side &s : sides) {
    if (!s.pipe) continue;
    snps_dcd_ep *ep = ep_of(s.pipe);
    if (!ep || s.idx >= SNPS_DBM_EPS || !s.w) ERR_FATAL(s.idx, 0, 0);
    dbm_ep_info &e = g_dbm.eps[s.idx];
    e.connection = connection;
    e.phys_ep_num = ep->phys_num;
    e.producer = s.producer;
    e.dbm_ep_num = s.idx;
    e.data_fifo_addr = s.w[0];
    e.data_fifo_size = s.w[1];
    e.word2 = s.w[2];
    e.word3 = s.w[3];
  }
}

extern "C" int snps_dcd_ops_dbm_init(snps_dcd_softc *sc) {
  (void)sc;
  if (g_dbm.initialised) return 0;
  g_dbm.initialised = true;
  SNPS_LOG("%s");
  wr(SNPS_WRAP_DBM_200, rd(SNPS_WRAP_DBM_200) | 0xFu);
  wr(SNPS_WRAP_DBM_204, rd(SNPS_WRAP_DBM_204) | 0xFu);
  if (!g_dbm.records_set) return 0;
  for (uint8_t n = 0; n < SNPS_DBM_EPS; n++) {
    const dbm_ep_info &e = g_dbm.eps[n];
    if (!e.data_fifo_addr || !e.word2) continue;
    wr(SNPS_WRAP_DBM_DATA_FIFO_SIZE(n), e.data_fifo_size);
    wr(SNPS_WRAP_DBM_DATA_FIFO(n), e.data_fifo_addr);
  }
  return 0;
}

extern "C" int snps_dcd_ops_dbm_ep_init(snps_dcd_softc *sc, uint8_t idx) {
  (void)sc;
  SNPS_LOG("%s, dbm_ep_num %u", idx);
  if (idx >= SNPS_DBM_EPS || !g_dbm.records_set || g_dbm.eps[idx].dbm_ep_num == SNPS_DBM_FREE ||
      g_dbm.eps[idx].phys_ep_num >= 32)
    ERR_FATAL(idx, 0, 0);
  if (g_dbm.ep_initialised[idx]) {
    SNPS_LOG("%s, DCD, DBM_EP %d, already_initialized", idx);
    return 0;
  }
  g_dbm.ep_initialised[idx] = true;
  const uint32_t reg = SNPS_WRAP_DBM_EP_CFG(idx);
  constexpr uint32_t kAlwaysClear = 0xFFFF8000u | 1u << 9 | 1u << 7 | 1u << 6;
  auto step = [&](uint32_t clear, uint32_t set) { wr(reg, (rd(reg) & ~(kAlwaysClear | clear)) | set); };
  for (uint32_t bit = 14; bit >= 10; bit--) step(1u << bit, 0);
  const dbm_ep_info &e = g_dbm.eps[idx];
  step(0x7Fu << 1, (uint32_t)(e.phys_ep_num & 0x1F) << 1);
  step(0xFu << 6, (uint32_t)(e.producer & 1) << 8);
  step(0, 1u);
  return 0;
}

extern "C" int snps_dcd_dbm_ep_reset(snps_dcd_softc *sc, uint8_t idx) {
  (void)sc;
  if (idx >= SNPS_DBM_EPS) ERR_FATAL(idx, 0, 0);
  g_dbm.ep_initialised[idx] = false;
  wr(SNPS_WRAP_DBM_RESET, idx);
  hsu_os_delay_us(kDbmResetDelayUs);
  wr(SNPS_WRAP_DBM_RESET, 0);
  for (uint32_t polls = 0; rd(SNPS_WRAP_DBM_RESET) != 0;)
    if (++polls > kDbmEpResetPolls) ERR_FATAL(idx, polls, 0);
  return 0;
}

extern "C" int snps_dcd_dbm_ep_set_fifo(snps_dcd_softc *sc, uint8_t idx, uint32_t addr, uint32_t size) {
  (void)sc;
  if (idx >= SNPS_DBM_EPS || !addr || !size) ERR_FATAL(idx, addr, size);
  wr(SNPS_WRAP_DBM_DATA_FIFO_SIZE(idx), size);
  wr(SNPS_WRAP_DBM_DATA_FIFO(idx), addr);
  return 0;
}

extern "C" void snps_dcd_prepare_trb_for_infinite_transfer_mode(snps_dcd_ep *ep) {
  const uint8_t idx = snps_dcd_find_dbm_ep(ep->phys_num);
  if (idx >= SNPS_DBM_EPS || !ep->rings || !ep->rings[0].trbs) ERR_FATAL(ep->phys_num, idx, 0);
  snps_dcd_trb_ring &r = ep->rings[0];
  if (r.trbs[r.enqueue].ctrl & SNPS_TRB_HWO) {
    SNPS_LOG("%s, DCD, run_out_of_TRB_resource");
    ERR_FATAL(ep->phys_num, r.enqueue, 0);
  }
  SNPS_LOG("%s, trb_for_infinite_mode, dbm_em_num %u", idx);
  const uint32_t marker = dbm_marker(ep->phys_num);
  snps_trb &t = r.trbs[r.enqueue];
  t.buf_lo = g_dbm.eps[idx].data_fifo_addr;
  t.buf_hi = marker;
  t.size_sts = kDbmFifoTrbSize;
  t.ctrl = (uint32_t)SNPS_TRB_NORMAL << SNPS_TRB_TYPE_SHIFT | SNPS_TRB_CHN | (ep->is_in ? 0 : SNPS_TRB_CSP);
  snps_trb &link = r.trbs[(r.enqueue + 1) % r.size];
  link = snps_trb{r.phys, marker, 0, (uint32_t)SNPS_TRB_LINK << SNPS_TRB_TYPE_SHIFT};
  r.enqueue = r.dequeue = 0;
  r.initialised = 1;
  __atomic_thread_fence(__ATOMIC_RELEASE);
  r.trbs[0].ctrl |= SNPS_TRB_HWO;
  if (r.size > 1) r.trbs[1].ctrl |= SNPS_TRB_HWO;
  for (int i = 0; i < 2; i++) {
    r.enqueue++;
    if (r.enqueue >= r.size - 1) r.enqueue = 0;
  }
  SNPS_LOG("%s, queue_trb, trb_word0 0x%08X, trb_word1 0x%08X, trb_word2 0x%08X, trb_word3 0x%08X", t.buf_lo,
      t.buf_hi, t.size_sts, t.ctrl);
  wr(SNPS_WRAP_DBM_DISABLE_UPDXFER, rd(SNPS_WRAP_DBM_DISABLE_UPDXFER) & ~(1u << idx));
}

// ---- GSI ------------------------------------------------------------------------------

extern "C" int snps_dcd_setup_event_buf_and_gsi_interrupters(snps_dcd_softc *sc, uint8_t n, uint32_t count) {
  SNPS_LOG("%s, snps_dcd_setup_event_buf_and_gsi_interrupters, idx %d", n);
  uint32_t phys = 0;
  const uint32_t size = count * kGsiEventBytes;
  if (!snps_dcd_dma_alloc(sc, size, kEventBufAlign, &phys)) {
    // As at attach: the driver is detached, and the set-up stops here.
    SNPS_LOG("%s, DCD, failed_to_allocate_buffer, index %u, size %u", n, size);
    snps_usb3_dcd_detach(sc);
    return SNPS_DCD_ENOMEM;
  }
  wr(SNPS_GEVNTADRLO(n), phys);
  wr(SNPS_GEVNTSIZ(n), size & 0xFFFFu);
  return snps_dcd_reset_event_buffer(sc, n);
}

extern "C" int snps_dcd_reset_event_buffer(snps_dcd_softc *sc, uint8_t n) {
  (void)sc;
  wr(SNPS_GEVNTADRLO(n), rd(SNPS_GEVNTADRLO(n)));
  wr(SNPS_GEVNTADRHI(n), 0x00C00000u | (uint32_t)n << 16);
  const uint32_t size = rd(SNPS_GEVNTSIZ(n)) & 0xFFFFu;
  wr(SNPS_GEVNTSIZ(n), SNPS_GEVNTSIZ_MASK | size);
  wr(SNPS_GEVNTSIZ(n), (rd(SNPS_GEVNTSIZ(n)) & ~0xFFFFu) | size);
  // Serviced by the GSI hardware, not by this driver's interrupt: it stays
  // masked.
  wr(SNPS_GEVNTCOUNT(n), rd(SNPS_GEVNTCOUNT(n)));
  return 0;
}

extern "C" int snps_dcd_ops_gsi_general_cfg(snps_dcd_softc *sc) {
  (void)sc;
  const uint32_t r = SNPS_WRAP_GSI_GENERAL_CFG;
  wr(r, rd(r) | 1u << 12);
  wr(r, rd(r) | 1u << 20);
  wr(r, rd(r) & ~(1u << 20));
  wr(r, rd(r) | 1u);
  return 0;
}

extern "C" int snps_dcd_ops_gsi_post_channel_connect_init(snps_dcd_softc *sc, uint32_t ignored, uint8_t k,
                                                          uint32_t v1, uint32_t v2) {
  (void)sc;
  (void)ignored;
  if (k == 0) return SNPS_DCD_EINVAL;
  wr(SNPS_WRAP_GSI_DBL_ADDR_L(k), 0);
  wr(SNPS_WRAP_GSI_RING_BASE_LO(k), v1);
  wr(SNPS_WRAP_GSI_RING_BASE_HI(k), v2);
  return 0;
}

extern "C" int snps_dcd_usb_gsi_endpoint_config(snps_dcd_softc *sc, pipe_desc_t *pipe, uint8_t interrupter) {
  (void)sc;
  snps_dcd_ep *ep = ep_of(pipe);
  if (!ep) {
    SNPS_LOG("%s, DCD, snps_dcd_usb_gsi_endpoint_config, bad_pipe");
    return SNPS_DCD_EINVAL;
  }
  ep->pipe = pipe;
  SNPS_LOG("%s, snps_dcd_usb_gsi_endpoint_config, EP 0x%X", ep_addr(ep));
  const uint32_t par0 = (uint32_t)pipe->type << 1 | ((uint32_t)ep->max_packet & 0x7FF) << 3 |
                        (uint32_t)(ep->fifo_num & 0x1F) << 17 | (uint32_t)(ep->ss_burst & 0xF) << 22;
  uint32_t par1 = (uint32_t)ep->phys_num << 25 | 1u << 9 | 1u << 8 | 1u << 11 | (interrupter & 0x1Fu);
  if (ep->ring_count > 1) par1 |= 1u << 24;
  if (pipe->poll_interval) par1 |= ((pipe->poll_interval - 1u) & 0xFF) << 16;
  int rc = snps_dcd_write_ep_command(ep->sc, ep->phys_num, kCmdSetEpConfig, par0, par1, 0, nullptr);
  if (rc) {
    SNPS_LOG("%s, DCD, snps_dcd_config_ep, snps_dcd_write_ep_cmd_failed");
    return rc;
  }
  rc = snps_dcd_config_ep_xfer(ep);
  if (rc) return rc;
  snps_dcd_dalepena_ep(ep);
  pipe->status = PIPE_ENABLED;
  return 0;
}

extern "C" int snps_dcd_ops_enable_ep_data_struct_only(snps_dcd_softc *sc, pipe_desc_t *pipe) {
  SNPS_LOG("%s");
  snps_dcd_ep *ep = ep_of(pipe);
  if (!ep) {
    SNPS_LOG("%s, DCD, snps_dcd_ops_enable_ep_data_struct_only, bad_pipe");
    return SNPS_DCD_EINVAL;
  }
  ep->pipe = pipe;
  if (pipe->max_packet_size > snps_dcd_max_packet_limit(pipe->type, sc->speed)) {
    SNPS_LOG("%s, DCD, snps_dcd_ops_enable_ep_data_struct_only, wrong_max_packet_size %u",
        pipe->max_packet_size);
    return SNPS_DCD_EINVAL;
  }
  ep->max_packet = pipe->max_packet_size;
  ep->timeout_pending = 0;
  return 0;
}

extern "C" int snps_dcd_ops_init_ep_trbs_hw_accel(snps_dcd_softc *sc, pipe_desc_t *pipe, void **handle,
                                                  void **virt, uint32_t *phys, uint32_t n) {
  SNPS_LOG("%s");
  snps_dcd_ep *ep = ep_of(pipe);
  if (!ep || !handle || !virt || !phys) return SNPS_DCD_EINVAL;
  if (*handle) return 0;
  const uint32_t trbs = ep->is_in ? 2 * n + 2 : n + 1;
  const uint32_t bytes = trbs * 16;
  if (bytes > 32768) ERR_FATAL(bytes, n, 0);
  uint32_t align = 64;
  while (align < bytes) align <<= 1;
  ep->ring_size = (uint8_t)trbs;
  void *mem = snps_dcd_dma_alloc(sc, bytes, align, phys);
  if (!mem) return SNPS_DCD_ENOMEM;
  *handle = mem;
  *virt = mem;
  return 0;
}

extern "C" int snps_dcd_ops_populate_ep_trb_hw_accel(snps_dcd_softc *sc, pipe_desc_t *pipe, uint32_t n,
                                                     uint32_t *buf_addr, uint32_t buf_size, snps_trb *trbs,
                                                     uint32_t trbs_phys, uint32_t *link_phys, uint8_t interrupter) {
  (void)sc;
  SNPS_LOG("%s");
  if (!pipe || !buf_addr || !trbs) return SNPS_DCD_EINVAL;
  const bool out = !(pipe->address & 0x80);
  uint32_t at = 0;
  if (out) {
    for (uint32_t i = 0; i < n + 1; i++) trbs[i] = snps_trb{};
    for (; at < n; at++) {
      snps_trb &t = trbs[at];
      t.buf_lo = *buf_addr;
      t.buf_hi = 0;
      t.size_sts = buf_size & 0xFFFFFFu;
      gsi_trb(t, true);
      t.ctrl |= SNPS_TRB_ISP;
      *buf_addr += buf_size;
    }
  } else {
    for (uint32_t i = 0; i < 2 * n + 2; i++) trbs[i] = snps_trb{};
    for (; at < n + 1; at++) gsi_trb(trbs[at], false);
    for (uint32_t i = 0; i < n; i++, at++) {
      snps_trb &t = trbs[at];
      t.buf_lo = *buf_addr;
      gsi_trb(t, false);
      *buf_addr += buf_size;
    }
  }
  snps_trb &link = trbs[at];
  link.buf_lo = trbs_phys;
  link.buf_hi = gsi_marker(interrupter);
  link.size_sts = 0;
  gsi_trb(link, out);
  link.ctrl = (link.ctrl & ~SNPS_TRB_TYPE_MASK) | (uint32_t)SNPS_TRB_LINK << SNPS_TRB_TYPE_SHIFT | SNPS_TRB_HWO;
  if (link_phys) *link_phys = trbs_phys + 16 * at;
  return 0;
}

extern "C" int snps_dcd_ops_begin_hw_accel_xfer(snps_dcd_softc *sc, pipe_desc_t *pipe, uint32_t trb_phys, uint8_t k,
                                                int use_doorbell) {
  snps_dcd_ep *ep = ep_of(pipe);
  if (!ep) {
    SNPS_LOG("%s, DCD, snps_dcd_ops_send_io_request, bad_pipe");
    return SNPS_DCD_EINVAL;
  }
  int rc;
  uint16_t status = 0;
  if (!pipe->hw_accel_xfer_rsc) {
    const uint32_t par1 = use_doorbell && k ? rd(SNPS_WRAP_GSI_DOORBELL(k)) : trb_phys;
    const uint32_t par0 = pipe->type == PIPE_BULK ? gsi_marker(k) : 0;
    SNPS_LOG("%s, snps_dcd_ops_begin_hw_accel_xfer, START_XFER, EP 0x%X", ep_addr(ep));
    rc = snps_dcd_write_ep_command(sc, ep->phys_num, kCmdStartXfer, par0, par1, 0, &status);
    if (!rc) {
      pipe->hw_accel_xfer_rsc = status & 0x7F;
      SNPS_LOG("%s, snps_dcd_ops_begin_hw_accel_xfer, SAVE_XFER_RSC %u, EP 0x%X", pipe->hw_accel_xfer_rsc,
          ep_addr(ep));
    }
  } else {
    SNPS_LOG("%s, snps_dcd_ops_begin_hw_accel_xfer, UPDATE_XFER, EP 0x%X, xfer_rsc = %u", ep_addr(ep),
        pipe->hw_accel_xfer_rsc);
    rc = snps_dcd_write_ep_command(sc, ep->phys_num, (uint32_t)pipe->hw_accel_xfer_rsc << 16 | kCmdUpdateXfer, 0, 0,
                                   0, nullptr);
  }
  if (rc) SNPS_LOG("%s, DCD, snps_dcd_ops_begin_hw_accel_xfer, snps_dcd_write_ep_cmd_failed, EP 0x%X", ep_addr(ep));
  return rc;
}

extern "C" void snps_dcd_ops_set_hwo_bit__updatexfer_ul(snps_dcd_softc *sc, pipe_desc_t *pipe, uint32_t count,
                                                        snps_trb *first) {
  snps_dcd_ep *ep = ep_of(pipe);
  if (!ep || !first) ERR_FATAL(0, 0, 0);
  __atomic_thread_fence(__ATOMIC_RELEASE);
  for (uint32_t i = 0; i < count; i++) first[i].ctrl |= SNPS_TRB_HWO;
  SNPS_LOG("%s, snps_dcd_ops_set_hwo_bit__updatexfer_ul, UPDATE_XFER, EP 0x%X, xfer_rsc = %u", ep_addr(ep),
      pipe->hw_accel_xfer_rsc);
  if (snps_dcd_write_ep_command(sc, ep->phys_num, (uint32_t)pipe->hw_accel_xfer_rsc << 16 | kCmdUpdateXfer, 0, 0, 0,
                                nullptr))
    ERR_FATAL(ep->phys_num, 0, 0);
}

extern "C" int snps_dcd_ops_abort_ep_hw_accel(snps_dcd_softc *sc, pipe_desc_t *pipe) {
  snps_dcd_ep *ep = ep_of(pipe);
  if (!ep) {
    SNPS_LOG("%s, DCD, snps_dcd_ops_abort_ep_hw_accel, bad_pipe");
    return 0;
  }
  pipe->status = PIPE_ABORTING;
  // The word as the hardware client's abort writes it: no command-active or
  // completion-interrupt bit, so the poll finds the register idle.
  const uint32_t word = (uint32_t)pipe->hw_accel_xfer_rsc << 16 | 0x808u;
  const int rc = snps_dcd_write_ep_command(sc, ep->phys_num, word, 0, 0, 0, nullptr);
  if (rc) {
    SNPS_LOG("%s, DCD, snps_dcd_ops_abort_ep_hw_accel, snps_dcd_write_ep_cmd_failed, EP 0x%X", ep_addr(ep));
    if (pipe->type != PIPE_ISOC) return rc;
  } else {
    SNPS_LOG("%s, DCD, snps_dcd_ops_abort_ep_hw_accel, ENDXFER, EP 0x%X", ep_addr(ep));
  }
  pipe->status = PIPE_ENABLED;
  pipe->hw_accel_xfer_rsc = 0;
  return 0;
}

extern "C" int snps_dcd_ops_disable_ep_hw_accel(snps_dcd_softc *sc, pipe_desc_t *pipe) {
  snps_dcd_ep *ep = ep_of(pipe);
  if (!ep) {
    SNPS_LOG("%s, DCD, snps_dcd_ops_disable_ep, bad_pipe");
    return SNPS_DCD_EINVAL;
  }
  int rc = snps_dcd_ops_abort_ep_hw_accel(sc, pipe);
  if (rc) {
    SNPS_LOG("%s, DCD, snps_dcd_ops_disable_ep, aborting_EP_failed");
    return rc;
  }
  rc = snps_dcd_stall_ep(ep, 0);
  if (rc) {
    SNPS_LOG("%s, DCD, snps_dcd_ops_disable_ep, clearing_EP_stall_failed");
    return rc;
  }
  snps_dcd_unconfig_ep(ep);
  ep->pipe = nullptr;
  pipe->status = PIPE_DISABLED;
  return 0;
}

extern "C" void snps_dcd_ops_get_ep_num(snps_dcd_softc *sc, pipe_desc_t *pipe, uint8_t *num) {
  (void)sc;
  snps_dcd_ep *ep = ep_of(pipe);
  if (!ep || !num) ERR_FATAL(0, 0, 0);
  *num = ep->phys_num;
}

extern "C" request_t *snps_dcd_ops_get_ep_cur_req(snps_dcd_softc *sc, pipe_desc_t *pipe) {
  (void)sc;
  snps_dcd_ep *ep = ep_of(pipe);
  if (!ep) {
    SNPS_LOG("%s, param_null_error, pipe 0x%X", 0u);
    return nullptr;
  }
  if (!ep->rings) {
    SNPS_LOG("%s, steam_not_init, pipe 0x%X, ep_hw_addr 0x%X", 0u, ep->phys_num);
    return nullptr;
  }
  return ep->rings[0].chain;
}
