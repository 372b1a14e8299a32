// The controller driver's data path: the core's requests become TRBs in
// per-endpoint rings driven by endpoint commands, and the controller's
// endpoint events (or a scan of the HWO bits) turn them back into completed
// requests. Bulk IN endpoints keep one transfer running and grow it by
// Update Transfer; every other endpoint takes one chain per transfer.
// Everything here runs under the USB giant mutex, never in the interrupt.
#include <new>

#include "err.h"
#include "hsu_core.h"
#include "snps_dcd_internal.h"

using namespace snps;

namespace {

// The time-out work item's callback, on the task thread under the giant
// mutex.
void timeout_expired(uint32_t arg) {
  snps_dcd_ep *ep = reinterpret_cast<snps_dcd_ep *>(static_cast<uintptr_t>(arg));
  ep->timeout_pending = 0;
  snps_dcd_handle_timeout(ep);
}

constexpr uint8_t kRingIsoc = 61, kRingBulkIn = 12;
constexpr uint32_t kSizeMask = 0xFFFFFFu;
constexpr uint32_t kEpTypeShift = 1, kParEventNotReady = 1u << 10, kParEventInProgress = 1u << 9,
                   kParEventComplete = 1u << 8;

uint32_t trb_type(uint32_t t) { return (uint32_t)t << SNPS_TRB_TYPE_SHIFT; }

// The next slot of a ring; non-isochronous rings wrap before the link TRB.
uint8_t next_slot(const snps_dcd_ep *ep, const snps_dcd_trb_ring &r, uint8_t at) {
  at++;
  if (!ep_is_isoc(ep) && at >= r.size - 1) at = 0;
  return at;
}

uint32_t ring_trb_phys(const snps_dcd_trb_ring &r, uint8_t at) { return r.phys + 16u * at; }

bool is_ep0(const snps_dcd_ep *ep) { return ep->logical_num == 0; }

// The ZLP TRB after a request's data TRB.
void snps_dcd_enqueue_zlp_trb(snps_dcd_ep *ep, snps_dcd_trb_ring &r) {
  snps_trb &t = r.trbs[r.enqueue];
  if (t.ctrl & SNPS_TRB_HWO) {
    SNPS_LOG("%s, DCD, run_out_of_TRB_resources");
    ERR_FATAL(ep->phys_num, r.enqueue, 0);
  }
  const uint32_t type = is_ep0(ep) ? (uint32_t)ep->sc->ep0_trb_type : ep_is_isoc(ep) ? (uint32_t)SNPS_TRB_ISOC : (uint32_t)SNPS_TRB_NORMAL;
  t.buf_lo = t.buf_hi = t.size_sts = 0;
  uint32_t ctrl = trb_type(type) | SNPS_TRB_LST | SNPS_TRB_ISP;
  if (ep_is_bulk_in(ep)) ctrl &= ~(SNPS_TRB_LST | SNPS_TRB_ISP);
  __atomic_thread_fence(__ATOMIC_RELEASE);
  t.ctrl = ctrl | SNPS_TRB_HWO;
  r.enqueue = next_slot(ep, r, r.enqueue);
}

// One request's TRBs at the enqueue pointer.
void snps_dcd_update_trb_list_for_request(snps_dcd_ep *ep, request_t *req, bool last, bool first) {
  snps_dcd_softc *sc = ep->sc;
  snps_dcd_trb_ring &r = ep->rings[0];
  const bool isoc = ep_is_isoc(ep), read = (req->flags & REQUEST_READ) != 0;
  snps_trb &t = r.trbs[r.enqueue];
  if (t.ctrl & SNPS_TRB_HWO) {
    SNPS_LOG("%s, DCD, run_out_of_TRB_resources");
    if (!isoc) ERR_FATAL(ep->phys_num, r.enqueue, 0);
  }
  t.buf_lo = req->buffer_phys;
  t.buf_hi = 0;
  uint32_t size = req->transfer_size & kSizeMask;
  req->out_roundup = 0;
  if (read) {
    // The controller takes OUT TRBs in whole packets of the type's largest
    // size at this speed.
    const uint16_t limit = snps_dcd_max_packet_limit(ep->pipe ? ep->pipe->type : (uint8_t)PIPE_CONTROL, sc->speed);
    const uint32_t rem = limit ? req->transfer_size % limit : 0;
    if (rem) req->out_roundup = limit - rem;
    size = (size + req->out_roundup) & kSizeMask;
  }
  t.size_sts = size;
  uint32_t ctrl = 0;
  if (read && !req->single_request) ctrl |= SNPS_TRB_CSP;
  ctrl |= trb_type(is_ep0(ep) ? (uint32_t)sc->ep0_trb_type : isoc ? (uint32_t)SNPS_TRB_ISOC : (uint32_t)SNPS_TRB_NORMAL);
  if (!req->timeout_ms && !ep->is_in) ctrl |= SNPS_TRB_IOC;
  // Endpoint 0's ring has one slot: its data stage ends at wLength, which
  // the host knows, so it gets no ZLP TRB there.
  const bool zlp = ep->is_in && last && req->transfer_size && ep->max_packet &&
                   req->transfer_size % ep->max_packet == 0 && !isoc && !is_ep0(ep);
  if (!zlp && !ep_is_bulk_in(ep) && (req->single_request || last)) ctrl |= SNPS_TRB_LST | SNPS_TRB_ISP;
  if (isoc) {
    ctrl = (ctrl & ~(SNPS_TRB_LST | SNPS_TRB_ISP | SNPS_TRB_IOC)) | SNPS_TRB_CSP;
    if (last || first) ctrl |= SNPS_TRB_ISP;
    if (last) ctrl |= SNPS_TRB_IOC;
  }
  // The controller sees the TRB only once HWO is set, after the rest.
  __atomic_thread_fence(__ATOMIC_RELEASE);
  t.ctrl = ctrl | SNPS_TRB_HWO;
  r.enqueue = next_slot(ep, r, r.enqueue);
  req->zlp = zlp ? 1 : 0;
  if (zlp) snps_dcd_enqueue_zlp_trb(ep, r);
}

request_t *chain_last(request_t *req) {
  while (req->next_chain) req = req->next_chain;
  return req;
}

int write_cmd(snps_dcd_ep *ep, uint32_t cmd, uint32_t par0, uint32_t par1, uint16_t *status = nullptr) {
  return snps_dcd_write_ep_command(ep->sc, ep->phys_num, cmd, par0, par1, 0, status);
}

// A chain the controller refused goes back to its caller, who frees it: it
// leaves the ring (a later chain would find the endpoint busy, an abort
// would complete it again) and its TRBs are the driver's once more.
void snps_dcd_unlink_refused(snps_dcd_ep *ep, snps_dcd_trb_ring &r, request_t *req, uint8_t first_slot) {
  if (r.chain == req) {
    r.chain = nullptr;
  } else {
    for (request_t *q = r.chain; q; q = q->next_chain)
      if (q->next_chain == req) {
        q->next_chain = nullptr;
        break;
      }
  }
  if (req->bam_mode) return;
  for (uint8_t at = first_slot; at != r.enqueue; at = next_slot(ep, r, at)) r.trbs[at].ctrl &= ~SNPS_TRB_HWO;
  r.enqueue = first_slot;
}

}  // namespace

// The core's table, asked with what the controller may report: the core
// takes an unknown speed or type as fatal, the driver as its PHY's own
// high speed and as no limit.
extern "C" uint16_t snps_dcd_max_packet_limit(uint8_t type, uint8_t speed) {
  if (speed > kSpeedSuper) speed = kSpeedHigh;
  return type <= PIPE_INTR ? core_max_packet_limit(type, speed) : 0;
}

// ---- rings ----------------------------------------------------------------------

extern "C" int snps_dcd_init_ep_streams(snps_dcd_ep *ep) {
  const uint16_t streams = ep->ring_count ? ep->ring_count : 1;
  ep->rings = new (std::nothrow) snps_dcd_trb_ring[streams]();
  if (!ep->rings) {
    SNPS_LOG("%s, DCD, error_allocat_ep_stream");
    return SNPS_DCD_ENOMEM;
  }
  ep->ring_count = streams;
  for (uint16_t s = 0; s < streams; s++) {
    snps_dcd_trb_ring &r = ep->rings[s];
    r.chain = nullptr;
    uint8_t size = ep->ring_size;
    if (ep_is_isoc(ep)) {
      size = kRingIsoc;
      ep->isoc_in_progress = 0;
    } else if (ep_is_bulk_in(ep)) {
      size = kRingBulkIn;
    }
    r.size = size;
    r.trbs = static_cast<snps_trb *>(snps_dcd_dma_alloc(ep->sc, 16u * size, 16, &r.phys));
    if (!r.trbs) {
      SNPS_LOG("%s, DCD, allocation_of_TRBs_for_stream_failed");
      snps_dcd_uninit_ep_streams(ep);
      return SNPS_DCD_ENOMEM;
    }
    r.initialised = 0;
  }
  return 0;
}

extern "C" int snps_dcd_uninit_ep_streams(snps_dcd_ep *ep) {
  SNPS_LOG("%s, ep 0x%08X", ep->phys_num);
  if (ep->rings) {
    for (uint16_t s = 0; s < ep->ring_count; s++)
      if (ep->rings[s].trbs) snps_dcd_dma_free(ep->sc, ep->rings[s].phys);
  }
  delete[] ep->rings;
  ep->rings = nullptr;
  ep->ring_count = 0;
  return 0;
}

extern "C" int snps_dcd_init_trbs(snps_dcd_ep *ep, snps_dcd_trb_ring *r) {
  if (ep_is_isoc(ep) && r->initialised) return 0;
  for (uint8_t i = 0; i + 1 < r->size; i++) r->trbs[i].ctrl &= ~SNPS_TRB_HWO;
  if (snps_dcd_find_dbm_ep(ep->phys_num) == SNPS_DBM_FREE) {
    snps_trb &link = r->trbs[r->size - 1];
    link.buf_lo = r->phys;
    link.buf_hi = 0;
    link.size_sts &= 0xFF000000u;
    link.ctrl = trb_type(SNPS_TRB_LINK) | SNPS_TRB_HWO;
  }
  r->enqueue = r->dequeue = 0;
  r->initialised = 1;
  return 0;
}

// ---- configuration commands -------------------------------------------------------

extern "C" int snps_dcd_config_ep_cfg(snps_dcd_ep *ep, int modify) {
  SNPS_LOG("%s, EP 0x%X", ep_addr(ep));
  const pipe_desc_t *p = ep->pipe;
  const uint32_t type = p && !is_ep0(ep) ? (uint32_t)p->type : (uint32_t)PIPE_CONTROL;
  uint32_t par0 = type << kEpTypeShift | ((uint32_t)ep->max_packet & 0x7FF) << 3 | (uint32_t)(ep->fifo_num & 0x1F) << 17 |
                  (uint32_t)(ep->ss_burst & 0xF) << 22;
  if (modify && is_ep0(ep)) par0 |= 2u << 30;
  uint32_t interval = 0;
  if (p) interval = p->type == PIPE_ISOC ? p->hs_ss_interval : p->poll_interval;
  uint32_t par1 = (uint32_t)ep->phys_num << 25 | kParEventInProgress | kParEventComplete;
  if (ep->ring_count > 1) par1 |= 1u << 24;
  if (interval) par1 |= ((interval - 1) & 0xFF) << 16;
  if (is_ep0(ep) || (p && p->type == PIPE_ISOC)) par1 |= kParEventNotReady;
  const int rc = write_cmd(ep, kCmdSetEpConfig, par0, par1);
  if (rc) SNPS_LOG("%s, DCD, snps_dcd_config_ep_cfg_failed");
  return rc;
}

extern "C" int snps_dcd_config_ep_xfer(snps_dcd_ep *ep) {
  SNPS_LOG("%s, EP 0x%X", ep_addr(ep));
  const int rc = write_cmd(ep, kCmdSetXferResource, ep->ring_count ? ep->ring_count : 1, 0);
  if (rc) SNPS_LOG("%s, DCD, snps_dcd_config_ep_xfer_failed");
  return rc;
}

extern "C" int snps_dcd_config_ep(snps_dcd_ep *ep) {
  SNPS_LOG("%s, EP 0x%X", ep_addr(ep));
  const int rc = snps_dcd_config_ep_cfg(ep, 0);
  return rc ? rc : snps_dcd_config_ep_xfer(ep);
}

extern "C" int snps_dcd_config_device_resources(snps_dcd_softc *sc, uint32_t index) {
  return snps_dcd_write_ep_command(sc, 0, index << 16 | kCmdStartNewConfig, 0, 0, 0, nullptr);
}

extern "C" int snps_dcd_dalepena_ep(snps_dcd_ep *ep) {
  SNPS_LOG("%s, dalepna_set, EP 0x%X", ep_addr(ep));
  wr(SNPS_DALEPENA, rd(SNPS_DALEPENA) | 1u << ep->phys_num);
  return 0;
}

extern "C" int snps_dcd_unconfig_ep(snps_dcd_ep *ep) {
  SNPS_LOG("%s, dalepna_clr, EP 0x%X", ep_addr(ep));
  wr(SNPS_DALEPENA, rd(SNPS_DALEPENA) & ~(1u << ep->phys_num));
  return 0;
}

extern "C" int snps_dcd_stall_ep(snps_dcd_ep *ep, int set) {
  if (!set && !ep->pipe) return 0;
  const int rc = write_cmd(ep, set ? kCmdSetStall : kCmdClearStall, 0, 0);
  if (rc) {
    SNPS_LOG("%s, DCD, writing_EP_cmd_failed");
    return rc;
  }
  if (ep->pipe) ep->pipe->status = set ? PIPE_STALLED : PIPE_ENABLED;
  if (set)
    SNPS_LOG("%s, DCD, set_stall, EP 0x%X", ep_addr(ep));
  else
    SNPS_LOG("%s, DCD, clear_stall, EP 0x%X", ep_addr(ep));
  return 0;
}

// ---- the core's pipe operations -------------------------------------------------------

extern "C" int snps_dcd_ops_enable_ep(snps_dcd_softc *sc, pipe_desc_t *pipe) {
  snps_dcd_ep *ep = ep_of(pipe);
  if (!ep) {
    SNPS_LOG("%s, DCD, bad_pipe");
    return SNPS_DCD_EINVAL;
  }
  ep->pipe = pipe;
  if (pipe->max_packet_size > snps_dcd_max_packet_limit(pipe->type, sc->speed)) {
    SNPS_LOG("%s, DCD, wrong_max_packet_size %u", pipe->max_packet_size);
    ep->pipe = nullptr;
    return SNPS_DCD_EINVAL;
  }
  ep->max_packet = pipe->max_packet_size;
  ep->timeout_pending = 0;
  if (sc->os_layers && !ep->has_timeout_task) {
    if (jtask_init(&ep->timeout_task, 0)) {
      SNPS_LOG("%s, DCD, timeout_task_init_failed");
      ep->pipe = nullptr;
      return SNPS_DCD_ENOMEM;
    }
    ep->has_timeout_task = 1;
  }
  ep->ring_count = (uint16_t)(1u << (pipe->ss_max_streams & 0xF));
  ep->ss_streams = pipe->ss_max_streams;
  ep->ss_burst = pipe->ss_max_burst;
  ep->isoc_interval = pipe->hs_ss_interval ? 1u << (pipe->hs_ss_interval - 1) : 1;
  int rc = snps_dcd_init_ep_streams(ep);
  if (rc) {
    SNPS_LOG("%s, DCD, init_EP_streams_failed");
    ep->pipe = nullptr;
    return rc;
  }
  rc = snps_dcd_config_ep(ep);
  if (rc) {
    SNPS_LOG("%s, DCD, snps_dcd_config_ep_failed");
    snps_dcd_uninit_ep_streams(ep);
    ep->pipe = nullptr;
    return rc;
  }
  snps_dcd_dalepena_ep(ep);
  pipe->status = PIPE_ENABLED;
  return 0;
}

extern "C" int snps_dcd_ops_disable_ep(snps_dcd_softc *sc, pipe_desc_t *pipe) {
  snps_dcd_ep *ep = ep_of(pipe);
  if (!ep) {
    SNPS_LOG("%s, DCD, bad_pipe");
    return SNPS_DCD_EINVAL;
  }
  int rc = snps_dcd_ops_abort_ep(sc, pipe);
  if (rc) {
    SNPS_LOG("%s, DCD, aborting_EP_failed");
    return rc;
  }
  rc = snps_dcd_stall_ep(ep, 0);
  if (rc) {
    SNPS_LOG("%s, DCD, clearing_EP_stall_failed");
    return rc;
  }
  if (snps_dcd_unconfig_ep(ep)) SNPS_LOG("%s, DCD, unconfig_EP_streams_failed");
  ep->pipe = nullptr;
  if (snps_dcd_uninit_ep_streams(ep)) SNPS_LOG("%s, DCD, uninit_ep_streams_failed");
  if (ep->has_timeout_task) {
    jtask_uninit(ep->timeout_task);
    ep->timeout_task = nullptr;
    ep->has_timeout_task = 0;
    ep->timeout_pending = 0;
  }
  pipe->status = PIPE_DISABLED;
  return 0;
}

extern "C" int snps_dcd_ops_send_io_request(snps_dcd_softc *sc, pipe_desc_t *pipe, request_t *req) {
  if (!req) {
    SNPS_LOG("%s, DCD, bad_request");
    return SNPS_DCD_EINVAL;
  }
  snps_dcd_ep *ep = nullptr;
  if (!pipe) {
    ep = &sc->eps[(req->flags & REQUEST_READ) ? 0 : 1];
  } else {
    ep = ep_of(pipe);
    if (!ep) {
      SNPS_LOG("%s, DCD, bad_pipe");
      return SNPS_DCD_EINVAL;
    }
  }
  // A request's time-out runs the ring scan on the record's work item, so
  // that a read the host leaves short still completes.
  if (ep->has_timeout_task && req->timeout_ms && !ep->timeout_pending) {
    if (jtask_schedule(ep->timeout_task, req->timeout_ms, timeout_expired, (uint32_t)(uintptr_t)ep) == 0)
      ep->timeout_pending = 1;
  }
  if (is_ep0(ep)) {
    SNPS_LOG("%s, ctrl_pending_request, EP 0x%X, event 3", ep_addr(ep));
    snps_dcd_ctrl_sm_notify(ep, req, SNPS_CTRL_EV_REQUEST);
    return 0;
  }
  return snps_dcd_enqueue_request(ep, req);
}

extern "C" void snps_dcd_handle_tx_completion(snps_dcd_softc *sc, pipe_desc_t *pipe) {
  (void)sc;
  snps_dcd_ep *ep = ep_of(pipe);
  if (!ep) ERR_FATAL(0, 0, 0);
  snps_dcd_handle_timeout(ep);
}

// ---- queueing ---------------------------------------------------------------------------

extern "C" int snps_dcd_enqueue_request(snps_dcd_ep *ep, request_t *req) {
  if (!ep->rings) ERR_FATAL(ep->phys_num, 0, 0);
  snps_dcd_trb_ring &r = ep->rings[0];
  const bool streaming = ep_is_bulk_in(ep), isoc = ep_is_isoc(ep);
  const bool busy = r.chain != nullptr;
  if (busy && !streaming && !isoc) {
    // Such an endpoint takes one chain at a time; the core keeps the rest
    // in the pipe's queue.
    SNPS_LOG("%s, DCD, ep_is_busy, EP 0x%X", ep_addr(ep));
    ERR_FATAL(ep->phys_num, 0, 0);
  }
  if (!streaming || !r.xfer_rsc) {
    const int rc = snps_dcd_init_trbs(ep, &r);
    if (rc) {
      SNPS_LOG("%s, DCD, abort_ep0, init_TRBs_failed, EP 0x%X", ep_addr(ep));
      return rc;
    }
  }
  if (streaming || !busy) {
    if (isoc || !r.chain)
      r.chain = req;
    else
      chain_last(r.chain)->next_chain = req;
  }
  const uint8_t first_slot = r.enqueue;
  uint32_t count = 0;
  for (request_t *q = req; q; q = q->next_chain) {
    count++;
    const bool last = q->next_chain == nullptr, first = !busy && q == req;
    // The cache-clean hook of an IN buffer is empty here: DMA memory is
    // uncached.
    if (q->bam_mode)
      snps_dcd_prepare_trb_for_infinite_transfer_mode(ep);
    else
      snps_dcd_update_trb_list_for_request(ep, q, last, first);
  }
  if (isoc) {
    if (ep->isoc_in_progress) return snps_dcd_submit_isoc_request(ep, 0, 0);
    if (ep->isoc_start_needed) {
      if (snps_dcd_abort_xfer(ep) == 0)
        ep->isoc_start_needed = 0;
      else
        SNPS_LOG("%s, DCD, snps_dcd_write_ep_cmd_failed, EP 0x%X", ep_addr(ep));
    }
    return 0;
  }
  uint16_t status = 0;
  int rc;
  const bool had_rsc = r.xfer_rsc != 0;
  if (streaming && had_rsc) {
    SNPS_LOG("%s, UPDATE_XFER, EP 0x%X, xfer_rsc = %u", ep_addr(ep), r.xfer_rsc);
    rc = write_cmd(ep, (uint32_t)r.xfer_rsc << 16 | kCmdUpdateXfer, 0, 0, &status);
  } else {
    SNPS_LOG("%s, START_XFER, EP 0x%X", ep_addr(ep));
    rc = write_cmd(ep, kCmdStartXfer | (req->bam_mode ? kCmdIoc : 0), 0, ring_trb_phys(r, r.dequeue), &status);
  }
  if (rc) {
    SNPS_LOG("%s, DCD, snps_dcd_write_ep_cmd_failed, EP 0x%X", ep_addr(ep));
    snps_dcd_unlink_refused(ep, r, req, first_slot);
    return rc;
  }
  if (!had_rsc) {
    r.xfer_rsc = status & 0x7F;
    SNPS_LOG("%s, SAVE_XFER_RSC %u, EP 0x%X", r.xfer_rsc, ep_addr(ep));
  }
  if (count > 1)
    SNPS_LOG("%s, multiple_requests, EP 0x%X", ep_addr(ep));
  else
    SNPS_LOG("%s, single_request, EP 0x%X", ep_addr(ep));
  return 0;
}

// ---- scan and completion ---------------------------------------------------------------

extern "C" void snps_dcd_handle_timeout(snps_dcd_ep *ep) {
  if (!ep->rings) return;
  snps_dcd_trb_ring &r = ep->rings[0];
  const bool isoc = ep_is_isoc(ep);
  if (isoc && r.dequeue >= r.size - 1) r.dequeue = 0;
  request_t *head = r.chain;
  uint8_t at = r.dequeue;
  bool examined = false, nothing = false;
  uint32_t steps = 0;
  const uint32_t bound = r.size - 1u;
  for (request_t *q = head; q && steps < bound;) {
    if (isoc && at >= r.size - 1) break;
    if (r.trbs[at].ctrl & SNPS_TRB_HWO) {
      if (q == head) {
        nothing = true;
        break;
      }
      q->status = REQUEST_PENDING;
    }
    examined = true;
    at = next_slot(ep, r, at);
    steps++;
    if (q->zlp && !isoc) {
      if (r.trbs[at].ctrl & SNPS_TRB_HWO) {
        if (q == head) {
          SNPS_LOG("%s, first req ZLP_HWO=1, cur_req 0x%8X, EP 0x%X", 0u, ep_addr(ep));
          nothing = true;
          break;
        }
        SNPS_LOG("%s, req=PENDING ZLP_HWO=1, cur_req 0x%8X, EP 0x%X", 0u, ep_addr(ep));
        q->status = REQUEST_PENDING;
      }
      at = next_slot(ep, r, at);
      steps++;
    }
    if (isoc) {
      if (!head->single_request) q = q->next_chain;
      continue;
    }
    if (head->single_request) break;
    q = q->next_chain;
  }
  // The chain head's time-out arms the work item again, so that a chain
  // the scan found nothing of yet is looked at again. The flag is cleared
  // before the completion: stopping the work item from its own run would
  // leave it unable to be armed for what the completion leaves in the ring.
  if (head && head->timeout_ms && ep->has_timeout_task) {
    if (jtask_schedule(ep->timeout_task, head->timeout_ms, timeout_expired, (uint32_t)(uintptr_t)ep)) {
      SNPS_LOG("%s, DCD, error_scheduling_timeout_task");
      return;
    }
    ep->timeout_pending = 1;
  }
  if (!examined || nothing) return;
  ep->timeout_pending = 0;
  if (snps_dcd_handle_xfer_completion(ep, 0)) SNPS_LOG("%s, DCD, error_in_snps_dcd_handle_xfer_completion");
}

extern "C" int snps_dcd_handle_xfer_completion(snps_dcd_ep *ep, uint16_t stream) {
  if (stream >= ep->ring_count) ERR_FATAL(ep->phys_num, stream, ep->ring_count);
  snps_dcd_softc *sc = ep->sc;
  snps_dcd_trb_ring &r = ep->rings[stream];
  request_t *first = r.chain;
  if (!first) return 0;
  const bool isoc = ep_is_isoc(ep);
  if (first->status == REQUEST_PENDING) {
    SNPS_LOG("%s, first req is PENDING, cur_req 0x%8X, EP 0x%X", 0u, ep_addr(ep));
    for (request_t *q = first; q; q = q->next_chain) q->status = REQUEST_QUEUED;
    return 0;
  }
  bool any_cancelled = false;
  for (request_t *q = first; q; q = q->next_chain) any_cancelled |= q->status == REQUEST_CANCELLED;
  request_t *split = nullptr;
  if (!(ep->pipe && ep->pipe->status == PIPE_ABORTING) && !any_cancelled) {
    uint8_t at = r.dequeue;
    for (request_t *q = first; q;) {
      if (q->status == REQUEST_PENDING) {
        split = q;
        break;
      }
      if (q->bam_mode && !q->bam_accounted) {
        q->bytes_transferred = 0;
        return 0;
      }
      const snps_trb &t = r.trbs[at];
      if (t.ctrl & SNPS_TRB_HWO) return 0;
      if (t.size_sts & SNPS_TRB_SETUP_PENDING) {
        // A setup packet ended this control stage. The halt aborts endpoint
        // 0, which cancels this chain through its callback and arms the
        // next setup: it is not completed a second time here.
        SNPS_LOG("%s, DCD, setup_pending_bit_is_on");
        sc->ctrl_errors++;
        if (snps_dcd_ops_stall_ep(sc, nullptr, 1)) SNPS_LOG("%s, DCD, error_stalling_ep0_out");
        return 0;
      }
      at = next_slot(ep, r, at);
      if (q->zlp && !isoc) {
        if (r.trbs[at].ctrl & SNPS_TRB_HWO) {
          hsu_bus_event_log(0x38, 0);
          return 0;
        }
        at = next_slot(ep, r, at);
      }
      if (first->single_request) break;
      q = q->next_chain;
    }
  }
  if (!split) {
    r.chain = nullptr;
  } else {
    request_t *prev = first;
    while (prev->next_chain != split) prev = prev->next_chain;
    prev->next_chain = nullptr;
    r.chain = split;
    for (request_t *q = split; q; q = q->next_chain) q->status = REQUEST_QUEUED;
  }
  {
    uint32_t steps = 0;
    for (request_t *q = first; q && steps < r.size - 1u;) {
      const uint32_t left = r.trbs[r.dequeue].size_sts & kSizeMask;
      const uint32_t moved = q->transfer_size + q->out_roundup;
      q->bytes_transferred = (q->bam_mode && !q->bam_accounted) ? 0 : moved >= left ? moved - left : 0;
      r.dequeue = next_slot(ep, r, r.dequeue);
      steps++;
      if (q->zlp && !isoc) {
        r.dequeue = next_slot(ep, r, r.dequeue);
        steps++;
      }
      SNPS_LOG("%s, bytes_xferred %u, EP 0x%X", q->bytes_transferred, ep_addr(ep));
      if (q->single_request) break;
      q = q->next_chain;
    }
  }
  uint32_t count = 0;
  for (request_t *q = first; q; q = q->next_chain) {
    if (q->status == REQUEST_QUEUED) {
      q->status = REQUEST_COMPLETED;
      count++;
    } else if (q->status == REQUEST_CANCELLED) {
      count++;
    } else {
      SNPS_LOG("%s, DCD, request_status_incompatible_for_completion");
      hsu_bus_event_log(0x39, 0);
    }
    if (first->single_request) break;
  }
  first->completed_count = count;
  if (is_ep0(ep)) snps_dcd_ctrl_sm_notify(ep, first, SNPS_CTRL_EV_XFER_DONE);
  if (ep->timeout_pending && ep->has_timeout_task && first->timeout_ms) {
    jtask_stop(ep->timeout_task);
    ep->timeout_pending = 0;
    // The requests still in the ring keep a time-out of their own.
    if (r.chain && r.chain->timeout_ms &&
        jtask_schedule(ep->timeout_task, r.chain->timeout_ms, timeout_expired, (uint32_t)(uintptr_t)ep) == 0)
      ep->timeout_pending = 1;
  }
  int rc = 0;
  pipe_desc_t *pipe = ep->pipe;
  if (pipe && (!ep->is_in || first->single_request || pipe->type == PIPE_ISOC)) {
    if (pipe->req_queue) pipe->req_queue = pipe->req_queue->next_queue;
    if (!split && pipe->status != PIPE_ABORTING) {
      rc = snps_dcd_start_next_transfer(ep);
      if (rc) SNPS_LOG("%s, DCD, failed_starting_next_transfer");
      if (pipe->type == PIPE_ISOC && ep->isoc_start_needed) {
        ep->isoc_in_progress = 0;
        if (snps_dcd_abort_xfer(ep)) SNPS_LOG("%s, DCD, abort_xfer_failed_for_ISOC");
      }
    }
    if (split) {
      split->next_queue = pipe->req_queue;
      pipe->req_queue = split;
    }
  }
  // The completed requests reach their owner even when the next transfer
  // could not start: its failure is returned after. (The cache-invalidate
  // hook of OUT buffers is empty here: DMA memory is uncached.)
  if (first->complete) first->complete(first);
  return rc;
}

extern "C" int snps_dcd_start_next_transfer(snps_dcd_ep *ep) {
  pipe_desc_t *pipe = ep->pipe;
  if (!pipe) {
    SNPS_LOG("%s, DCD, cant_start_next_transfer_for_ep0");
    return SNPS_DCD_EINVAL;
  }
  request_t *head = pipe->req_queue;
  if (!head) {
    SNPS_LOG("%s, pipe req q empty, EP 0x%X", ep_addr(ep));
    return 0;
  }
  SNPS_LOG("%s, w pipe req q, EP 0x%X", ep_addr(ep));
  if (pipe->type == PIPE_ISOC || ep_is_bulk_in(ep)) pipe->req_queue = head->next_queue;
  return snps_dcd_enqueue_request(ep, head);
}

extern "C" void snps_dcd_dequeue_request(snps_dcd_ep *ep, request_t *req) {
  if (!req->complete) {
    SNPS_LOG("%s, complete_cb_missing, EP 0x%X, req 0x%X", ep_addr(ep), 0u);
    return;
  }
  uint32_t count = 0;
  for (request_t *q = req; q; q = q->next_chain) {
    q->status = REQUEST_CANCELLED;
    count++;
  }
  req->completed_count = count;
  SNPS_LOG("%s, req_is_dequeued_for_ep, EP 0x%X, count %d", ep_addr(ep), (int)count);
  req->complete(req);
}

// ---- isochronous -----------------------------------------------------------------------

extern "C" int snps_dcd_submit_isoc_request(snps_dcd_ep *ep, uint16_t frame, int is_new) {
  if (!ep->rings) ERR_FATAL(ep->phys_num, 0, 0);
  snps_dcd_trb_ring &r = ep->rings[0];
  uint16_t status = 0;
  int rc;
  if (is_new) {
    const uint32_t iv = ep->isoc_interval ? ep->isoc_interval : 1;
    const uint32_t uf = ((uint32_t)frame & ~(iv - 1)) + 2 * iv;
    ep->isoc_in_progress = 1;
    ep->isoc_start_needed = 0;
    SNPS_LOG("%s, snps_sub_new, req, EP 0x%X, uf_for_xfer %u", ep_addr(ep), uf);
    rc = write_cmd(ep, (uf & 0xFFFF) << 16 | kCmdStartXferIsoc, 0, r.phys, &status);
  } else {
    SNPS_LOG("%s, snps_sub_next, req, EP 0x%X, xfer_rsc_idx %u", ep_addr(ep), r.xfer_rsc);
    rc = write_cmd(ep, (uint32_t)r.xfer_rsc << 16 | kCmdUpdateXferIsoc, 0, 0, &status);
  }
  if (rc) {
    SNPS_LOG("%s, DCD, snps_dcd_write_ep_command_failed");
    return rc;
  }
  r.xfer_rsc = status & 0x7F;
  return 0;
}

extern "C" int snps_dcd_abort_xfer(snps_dcd_ep *ep) {
  const uint16_t rsc = ep->rings ? ep->rings[0].xfer_rsc : 0;
  const int rc = write_cmd(ep, (uint32_t)rsc << 16 | kCmdEndXfer, 0, 0);
  if (rc) SNPS_LOG("%s, DCD, snps_dcd_submit_isoc_request, snps_dcd_write_ep_command_failed");
  return rc;
}

// ---- abort and halt ------------------------------------------------------------------------

extern "C" int snps_dcd_ops_abort_ep(snps_dcd_softc *sc, pipe_desc_t *pipe) {
  if (!pipe) {
    if (snps_dcd_abort_ep0(sc)) {
      SNPS_LOG("%s, DCD, abort_ep0_failed");
      return SNPS_DCD_EATTACHED;
    }
    return 0;
  }
  snps_dcd_ep *ep = ep_of(pipe);
  if (!ep) {
    SNPS_LOG("%s, DCD, bad_pipe");
    return 0;
  }
  if (!ep->rings) ERR_FATAL(ep->phys_num, 0, 0);
  const bool isoc = pipe->type == PIPE_ISOC;
  if (isoc) {
    ep->isoc_in_progress = 0;
    ep->isoc_start_needed = 1;
    ep->rings[0].initialised = 0;
    snps_dcd_init_trbs(ep, &ep->rings[0]);
  }
  pipe->status = PIPE_ABORTING;
  const uint8_t dbm = snps_dcd_find_dbm_ep(ep->phys_num);
  for (uint16_t s = 0; s < ep->ring_count; s++) {
    snps_dcd_trb_ring &r = ep->rings[s];
    request_t *chain = r.chain;
    if (!chain) {
      SNPS_LOG("%s, DCD, nothing_to_abort, EP 0x%X", ep_addr(ep));
      continue;
    }
    if (dbm != SNPS_DBM_FREE) wr(SNPS_WRAP_DBM_DISABLE_UPDXFER, rd(SNPS_WRAP_DBM_DISABLE_UPDXFER) | 1u << dbm);
    if (write_cmd(ep, (uint32_t)r.xfer_rsc << 16 | kCmdEndXfer, 0, 0))
      SNPS_LOG("%s, DCD, snps_dcd_write_ep_cmd_failed, EP 0x%X", ep_addr(ep));
    if (dbm != SNPS_DBM_FREE) SNPS_LOG("%s, trb_for_abort_xfer_infinite_mode, dbm_ep_num %u", dbm);
    if (!isoc) {
      r.xfer_rsc = 0;
      r.initialised = 0;
    }
    r.enqueue = r.dequeue = 0;
    r.chain = nullptr;
    if ((chain->flags & REQUEST_READ) || chain->single_request || isoc) {
      if (pipe->req_queue != chain) ERR_FATAL(ep->phys_num, 0, 0);
      pipe->req_queue = chain->next_queue;
    }
    snps_dcd_dequeue_request(ep, chain);
  }
  while (request_t *q = pipe->req_queue) {
    pipe->req_queue = q->next_queue;
    snps_dcd_dequeue_request(ep, q);
  }
  pipe->status = PIPE_ENABLED;
  return 0;
}

extern "C" int snps_dcd_ops_stall_ep(snps_dcd_softc *sc, pipe_desc_t *pipe, int set) {
  if (!pipe) {
    // Endpoint 0 is always halted and re-armed, whatever was asked.
    (void)set;
    if (!sc->eps[0].rings) ERR_FATAL(0, 0, 0);
    if (!sc->eps[0].rings[0].chain && snps_dcd_stall_ep(&sc->eps[0], 1))
      SNPS_LOG("%s, DCD, error_stalling_ep0_out");
    if (snps_dcd_abort_ep0(sc)) {
      SNPS_LOG("%s, DCD, snps_dcd_abort_ep0_failed");
      return SNPS_DCD_EINVAL;
    }
    return 0;
  }
  snps_dcd_ep *ep = ep_of(pipe);
  if (!ep) return SNPS_DCD_EINVAL;
  const int rc = snps_dcd_stall_ep(ep, set);
  if (rc) SNPS_LOG("%s, DCD, stall_ep%d_failed", ep->logical_num);
  return rc;
}

// ---- endpoint events --------------------------------------------------------------------------

extern "C" void snps_dcd_handle_ep_event(snps_dcd_softc *sc, uint8_t n, uint8_t type, uint8_t status,
                                         uint16_t param) {
  if (n >= sc->num_eps) {
    SNPS_LOG("%s, DCD, unknown_event %d, EP 0x%X", type, n);
    return;
  }
  snps_dcd_ep *ep = &sc->eps[n];
  switch (type) {
  case 1:  // XferComplete
    SNPS_LOG("%s, XFER_COMPLETE, EP 0x%X, stream_id %u", ep_addr(ep), param);
    if (n == 3) SNPS_LOG("%s, DIAG: XFER_COMPLETE, EP 0x%X, stream_id %u", ep_addr(ep), param);
    if (!ep->rings) {
      SNPS_LOG("%s, Ignore event as EP 0x%X is already unconfigured", ep_addr(ep));
      return;
    }
    if (param >= ep->ring_count) ERR_FATAL(n, param, ep->ring_count);
    ep->rings[param].xfer_rsc = 0;
    snps_dcd_handle_xfer_completion(ep, param);
    return;
  case 2:  // XferInProgress
    SNPS_LOG("%s, XFER_INPROGRESS, EP 0x%X", ep_addr(ep));
    if (!ep->rings) {
      SNPS_LOG("%s, Ignore event as EP 0x%X is already unconfigured", ep_addr(ep));
      return;
    }
    ep->isoc_in_progress = 1;
    if (ep_is_isoc(ep) && (status & 0x8)) {
      ep->isoc_start_needed = 1;
      ep->isoc_in_progress = 0;
      hsu_bus_event_log(0x37, 0);
    }
    snps_dcd_handle_timeout(ep);
    return;
  case 3:  // XferNotReady
    SNPS_LOG("%s, XFER_NOTREADY, EP 0x%X", ep_addr(ep));
    if (is_ep0(ep)) {
      snps_dcd_ctrl_sm_notify(ep, nullptr, SNPS_CTRL_EV_NOT_READY);
    } else if (ep_is_isoc(ep) && ep->rings) {
      if (!ep->rings[0].chain)
        ep->isoc_start_needed = 1;
      else
        snps_dcd_submit_isoc_request(ep, param, 1);
    }
    return;
  case 6: SNPS_LOG("%s, STREAM, EP 0x%X, stream_id %u", ep_addr(ep), param); return;
  case 7:
    if (!ep_is_isoc(ep)) {
      switch ((param >> 8) & 0xF) {
      case 2: SNPS_LOG("%s, EP_CMD_COMPLETE, set_xfer_res, no_xfer_rsc %u, EP 0x%X", status & 1u, ep_addr(ep)); break;
      case 6:
        SNPS_LOG("%s, EP_CMD_COMPLETE, start_transfer, xfer_rsc %u, bus_time_exp %u, no_xfer_rsc %u, EP 0x%X",
            param & 0x7Fu, (status >> 1) & 1u, status & 1u, ep_addr(ep));
        break;
      case 8:
        SNPS_LOG("%s, EP_CMD_COMPLETE, end_xfer, dma_stopped %u, invalid_xfer_rsc %u, EP 0x%X", status & 1u,
            (status >> 1) & 1u, ep_addr(ep));
        break;
      default: SNPS_LOG("%s, EP_CMD_COMPLETE, EP 0x%X", ep_addr(ep)); break;
      }
      return;
    }
    if (status & 0x2) {
      if (snps_dcd_abort_xfer(ep)) SNPS_LOG("%s, DCD, abort_xfer_failed_for_ISOC");
      ep->isoc_in_progress = 0;
      ep->isoc_start_needed = 1;
    }
    SNPS_LOG("%s, EP_CMD_COMPLETE");
    return;
  default: SNPS_LOG("%s, DCD, unknown_event %d, EP 0x%X", type, ep_addr(ep)); return;
  }
}
