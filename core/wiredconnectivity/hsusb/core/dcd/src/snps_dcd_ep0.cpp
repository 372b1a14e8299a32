// Endpoint 0 of the controller driver: its bring-up, abort and halt, and the
// state machine that walks every control transfer through its setup, data
// and status stages. The controller tells the stage the host wants by
// XferNotReady; the core answers a setup packet with its own request, which
// waits here until the host asks for that stage. Any event out of order
// halts endpoint 0 and starts over with a fresh setup TRB.
#include "err.h"
#include "snps_dcd_internal.h"

using namespace snps;

namespace {

// Purely diagnostic. A state without a case here logs nothing; the default case of the state
// machine is what treats it as fatal.
void log_state(uint8_t s, uint32_t ep) {
  switch (s) {
  case SNPS_CTRL_SETUP_START: SNPS_LOG_AS(HSU_LOG_SNPS_CTRL, "snps_dcd_ctrl_sm_notify", "%s, state, setup_start, EP 0x%X", ep); break;
  case SNPS_CTRL_SETUP_RCVD: SNPS_LOG_AS(HSU_LOG_SNPS_CTRL, "snps_dcd_ctrl_sm_notify", "%s, state, setup_rcvd, EP 0x%X", ep); break;
  case SNPS_CTRL_DATA_OR_STATUS2: SNPS_LOG_AS(HSU_LOG_SNPS_CTRL, "snps_dcd_ctrl_sm_notify", "%s, state, DATA_OR_STATUS2, EP 0x%X", ep); break;
  case SNPS_CTRL_DATA_INTERPRETE: SNPS_LOG_AS(HSU_LOG_SNPS_CTRL, "snps_dcd_ctrl_sm_notify", "%s, state, DATA_INTERPRETE, EP 0x%X", ep); break;
  case SNPS_CTRL_STATUS3_IN: SNPS_LOG_AS(HSU_LOG_SNPS_CTRL, "snps_dcd_ctrl_sm_notify", "%s, state, STATUS3_IN, EP 0x%X", ep); break;
  case SNPS_CTRL_STATUS3_OUT: SNPS_LOG_AS(HSU_LOG_SNPS_CTRL, "snps_dcd_ctrl_sm_notify", "%s, state, STATUS3_OUT, EP 0x%X", ep); break;
  default: break;
  }
}

// Rebuilds the one request the driver owns, used with size 8 for a setup packet and size 0 for a
// status OUT stage. It overwrites the request in place, so it may run only while the OUT ring
// holds no chain; both senders check that first.
void prepare_ctrl_read(snps_dcd_softc *sc, uint32_t size) {
  request_t &c = sc->ctrl_req;
  c.flags = REQUEST_READ;
  c.buffer = sc->setup_buf;
  c.buffer_phys = sc->setup_phys;
  c.transfer_size = size;
  c.bytes_transferred = 0;
  c.status = REQUEST_QUEUED;
  c.completed_count = 0;
  c.next_chain = nullptr;
  // The state machine treats a request without this flag as a fatal error.
  c.single_request = 1;
  c.timeout_ms = 0;
}

// Common cleanup for a failed enable. The null check lets it run before the setup buffer exists,
// and clearing the pointer keeps a later call from freeing the buffer twice.
void free_ep0(snps_dcd_softc *sc) {
  if (sc->setup_buf) snps_dcd_dma_free(sc, sc->setup_phys);
  sc->setup_buf = nullptr;
  snps_dcd_uninit_ep_streams(&sc->eps[0]);
  snps_dcd_uninit_ep_streams(&sc->eps[1]);
}

// Queues req on the endpoint-0 record of its direction.
int queue_on(snps_dcd_softc *sc, request_t *req) {
  return snps_dcd_enqueue_request(&sc->eps[(req->flags & REQUEST_READ) ? 0 : 1], req);
}

}  // namespace

// Brings up both directions, index 0 for OUT and index 1 for IN, then queues the first setup TRB.
// A failure on the way undoes the work and is reported as SNPS_DCD_EATTACHED, whatever the inner
// code was.
extern "C" int snps_dcd_enable_ep0(snps_dcd_softc *sc) {
  for (uint8_t n = 0; n < 2; n++) {
    snps_dcd_ep &ep = sc->eps[n];
    // This is only a first value: the connect handler computes the limit again once the bus speed
    // has been read.
    ep.max_packet = snps_dcd_max_packet_limit(PIPE_CONTROL, sc->speed);
    ep.ring_count = 1;
    ep.ss_burst = 0;
    ep.ring_size = 2;
    if (snps_dcd_init_ep_streams(&ep)) {
      SNPS_CTRL_LOG(n ? "%s, DCD, init_EP_IN_streams_failed" : "%s, DCD, init_EP_OUT_streams_failed");
      free_ep0(sc);
      return SNPS_DCD_EATTACHED;
    }
  }
  // From here rc gates each step, so the first failure skips the rest and ends in the shared
  // cleanup below.
  int rc = snps_dcd_config_device_resources(sc, 0);
  if (rc) SNPS_CTRL_LOG("%s, DCD, config_device_resource_failed");
  if (!rc && (rc = snps_dcd_config_ep(&sc->eps[0])) != 0) SNPS_CTRL_LOG("%s, DCD, config_ep_out_failed");
  if (!rc && (rc = snps_dcd_config_ep(&sc->eps[1])) != 0) SNPS_CTRL_LOG("%s, DCD, config_ep_in_failed");
  if (!rc) {
    sc->setup_buf = static_cast<uint8_t *>(snps_dcd_dma_alloc(sc, 8, 8, &sc->setup_phys));
    if (!sc->setup_buf) {
      // Without memory for a setup packet the controller can never serve a
      // host: the driver lets go of it all, and the enable fails.
      SNPS_CTRL_LOG("%s, DCD, failed_allocate_buffer_for_req, size %1uByte", 8u);
      free_ep0(sc);
      snps_usb3_dcd_detach(sc);
      return SNPS_DCD_EATTACHED;
    }
  }
  if (rc) {
    free_ep0(sc);
    return SNPS_DCD_EATTACHED;
  }
  sc->ctrl_req = request_t{};
  prepare_ctrl_read(sc, 8);
  sc->ep0_pending = nullptr;
  sc->ep0_not_ready = 0;
  rc = snps_dcd_send_setup_request(sc);
  if (rc) {
    SNPS_CTRL_LOG("%s, DCD, snps_dcd_send_setup_request_failed");
    free_ep0(sc);
    return SNPS_DCD_EATTACHED;
  }
  // The endpoints are enabled last, after the setup TRB has been queued, so that a host's first
  // packet has somewhere to land.
  snps_dcd_dalepena_ep(&sc->eps[0]);
  snps_dcd_dalepena_ep(&sc->eps[1]);
  return 0;
}

extern "C" int snps_dcd_disable_ep0(snps_dcd_softc *sc) {
  // With rings missing there is nothing to tear down, and the abort below would treat a missing
  // ring as fatal.
  if (!sc->eps || !sc->eps[0].rings || !sc->eps[1].rings) return 0;
  int rc = snps_dcd_abort_ep0(sc);
  if (rc) {
    SNPS_CTRL_LOG("%s, DCD, abort_EP0_failed");
    return rc;
  }
  // The abort leaves a waiting setup TRB armed; its memory is about to go,
  // so the controller lets go of it first.
  if (sc->eps[0].rings[0].chain) {
    rc = snps_dcd_write_ep_command(sc, 0, kCmdEndXfer, 0, 0, 0, nullptr);
    if (rc) return rc;
    sc->eps[0].rings[0].chain = nullptr;
  }
  if (snps_dcd_unconfig_ep(&sc->eps[0])) SNPS_CTRL_LOG("%s, DCD, unconfig_EP0_OUT_failed");
  if (snps_dcd_unconfig_ep(&sc->eps[1])) SNPS_CTRL_LOG("%s, DCD, unconfig_EP0_IN_failed");
  if (sc->setup_buf) snps_dcd_dma_free(sc, sc->setup_phys);
  sc->setup_buf = nullptr;
  if (snps_dcd_uninit_ep_streams(&sc->eps[0])) SNPS_CTRL_LOG("%s, DCD, uninit_EP0_OUT_stream_failed");
  if (snps_dcd_uninit_ep_streams(&sc->eps[1])) SNPS_CTRL_LOG("%s, DCD, uninit_EP0_IN_stream_failed");
  return 0;
}

// Ends what is in flight in each direction, hands the requests back through the dequeue, and
// re-arms endpoint 0 for a new setup packet. If the chain found belongs to a setup TRB it returns
// at once, leaving that TRB and the state as they are.
extern "C" int snps_dcd_abort_ep0(snps_dcd_softc *sc) {
  for (uint8_t n = 0; n < 2; n++) {
    snps_dcd_ep *ep = &sc->eps[n];
    if (!ep->rings) ERR_FATAL(n, 0, 0);
    snps_dcd_trb_ring &r = ep->rings[0];
    if (!r.chain) continue;
    if (sc->ep0_trb_type == SNPS_TRB_CONTROL_SETUP) {
      // A waiting setup request is never aborted.
      SNPS_CTRL_LOG("%s, DCD, abort_ep_with_contrl_setup_trb");
      return 0;
    }
    int rc = snps_dcd_stall_ep(ep, 1);
    if (rc) {
      SNPS_CTRL_LOG("%s, DCD, error_stalling_ep0_out");
      return rc;
    }
    // A failed command is only logged: the ring is still reset and its request still given back.
    if (snps_dcd_write_ep_command(sc, n, (uint32_t)r.xfer_rsc << 16 | kCmdEndXfer, 0, 0, 0, nullptr))
      SNPS_CTRL_LOG("%s, DCD, snps_dcd_write_ep_cmd_failed");
    r.xfer_rsc = 0;
    r.initialised = 0;
    r.enqueue = r.dequeue = 0;
    request_t *chain = r.chain;
    // The ring must be empty before the re-arm below. With a chain left here,
    // snps_dcd_send_setup_request would take the OUT ring as already armed and queue nothing.
    r.chain = nullptr;
    snps_dcd_dequeue_request(ep, chain);
  }
  // Re-arming needs a live link. After a disconnect or bus reset the speed is unknown, so endpoint
  // 0 stays idle; the connect handler sets the speed first and then calls the abort, which gets
  // past this check.
  if (sc->speed != kSpeedUnknown && sc->core && snps_dcd_core_state(sc) != SNPS_CORE_SUSPENDED) {
    const int rc = snps_dcd_send_setup_request(sc);
    if (rc) {
      SNPS_CTRL_LOG("%s, DCD, error_in_snps_dcd_send_setup_request");
      return rc;
    }
  }
  return 0;
}

extern "C" int snps_dcd_send_setup_request(snps_dcd_softc *sc) {
  snps_dcd_ep *out = &sc->eps[0];
  if (!out->rings) ERR_FATAL(0, 0, 0);
  // A chain already on the OUT ring is left in place, and only the state below is reset.
  if (!out->rings[0].chain) {
    // The type has to describe what is on the ring: the abort uses it to spare a waiting setup
    // TRB, and the state machine to accept the completion as a setup packet.
    sc->ep0_trb_type = SNPS_TRB_CONTROL_SETUP;
    prepare_ctrl_read(sc, 8);
    const int rc = snps_dcd_enqueue_request(out, &sc->ctrl_req);
    if (rc) {
      SNPS_CTRL_LOG("%s, DCD, error_enqueuing_ep0_out_setup_req");
      const int rc2 = snps_dcd_stall_ep(out, 1);
      if (rc2) SNPS_CTRL_LOG("%s, DCD, error_stalling_ep0_out");
      return rc2;
    }
  }
  // Despite its name, this state means that a setup TRB is waiting; the packet itself arrives with
  // the next transfer-done event on OUT.
  sc->ctrl_state = SNPS_CTRL_SETUP_RCVD;
  // A request or host signal left over from the previous transfer must not be matched with the
  // next one.
  sc->ep0_pending = nullptr;
  sc->ep0_not_ready = 0;
  return 0;
}

// Queues the zero-length OUT that closes a control transfer with IN data. If queuing fails,
// endpoint 0 is stalled and the caller still gets an error, even when the stall succeeds.
extern "C" int snps_dcd_send_status_request(snps_dcd_softc *sc) {
  snps_dcd_ep *out = &sc->eps[0];
  if (out->rings[0].chain) return 0;
  sc->ep0_trb_type = SNPS_TRB_CONTROL_STATUS3;
  prepare_ctrl_read(sc, 0);
  const int rc = snps_dcd_enqueue_request(out, &sc->ctrl_req);
  if (!rc) return 0;
  SNPS_CTRL_LOG("%s, DCD, error_enqueing_ep0_out_status_request, rc1 %u", (unsigned)rc);
  const int rc2 = snps_dcd_ops_stall_ep(sc, nullptr, 1);
  if (rc2) {
    SNPS_CTRL_LOG("%s, DCD, error_stalling_ep0_out, rc2 %u", (unsigned)rc2);
    return rc2;
  }
  return rc;
}

// Recovery goes through the abort, which normally ends with a fresh setup TRB and the state back
// at SNPS_CTRL_SETUP_RCVD. A failed abort is logged and not passed on.
extern "C" void snps_dcd_ctrl_sm_error(snps_dcd_softc *sc) {
  SNPS_CTRL_LOG("%s, DCD, unexpected_pack/event, state %u", sc->ctrl_state);
  sc->ctrl_errors++;
  if (snps_dcd_abort_ep0(sc)) SNPS_CTRL_LOG("%s, DCD, abort_ep0_failed");
}

// Advances the control transfer by one event. Data and status IN stages need two things, the
// core's request and the host's XferNotReady, in either order; the first to come is remembered in
// ep0_pending or ep0_not_ready, and the second queues the stage.
extern "C" int snps_dcd_ctrl_sm_notify(snps_dcd_ep *ep, request_t *req, int event) {
  snps_dcd_softc *sc = ep->sc;
  SNPS_CTRL_LOG("%s, entry, EP 0x%X", ep_addr(ep));
  if (ep->logical_num != 0 || event < SNPS_CTRL_EV_XFER_DONE || event > SNPS_CTRL_EV_REQUEST)
    ERR_FATAL(ep->phys_num, event, 0);
  if (((event == SNPS_CTRL_EV_XFER_DONE || event == SNPS_CTRL_EV_REQUEST) && !req) ||
      (event == SNPS_CTRL_EV_NOT_READY && req) || (req && !req->single_request))
    ERR_FATAL(ep->phys_num, event, 1);
  // A not-ready event carries no request, so the waiting one is put in its place. This is why req
  // is never null where ready is true.
  if (sc->ep0_pending) req = sc->ep0_pending;
  int rc = 0;
  if (event == SNPS_CTRL_EV_ERROR) {
    snps_dcd_ctrl_sm_error(sc);
    SNPS_CTRL_LOG("%s, exit, EP 0x%X", ep_addr(ep));
    return 0;
  }
  const bool on_out = ep->phys_num == 0;
  log_state(sc->ctrl_state, ep_addr(ep));
  // The host asks for the stage the core has a request for, or the other
  // way round: the stage can go to the hardware.
  const bool ready = (event == SNPS_CTRL_EV_REQUEST && sc->ep0_not_ready) ||
                     (event == SNPS_CTRL_EV_NOT_READY && sc->ep0_pending);
  switch (sc->ctrl_state) {
  case SNPS_CTRL_SETUP_START:
    // The status stage is already queued in this state, so its completion is the one event
    // expected, and it arms the next setup TRB.
    if (event != SNPS_CTRL_EV_XFER_DONE) {
      snps_dcd_ctrl_sm_error(sc);
      break;
    }
    SNPS_CTRL_LOG("%s, queue, setup_request");
    rc = snps_dcd_send_setup_request(sc);
    break;
  case SNPS_CTRL_SETUP_RCVD: {
    if (event != SNPS_CTRL_EV_XFER_DONE || !on_out || sc->ep0_trb_type != SNPS_TRB_CONTROL_SETUP) {
      snps_dcd_ctrl_sm_error(sc);
      break;
    }
    uint8_t setup[8];
    // The core gets a stack copy, because the DMA buffer is used again for the next setup packet.
    // The copy lives only until this case ends.
    __builtin_memcpy(setup, sc->setup_buf, 8);
    // The length is little-endian in bytes 6 and 7: 0x12, 0x00 gives 18 and a data stage follows,
    // 0x00, 0x01 gives 256, and zero means the transfer goes straight to its status stage.
    const uint16_t length = (uint16_t)(setup[6] | setup[7] << 8);
    sc->ep0_trb_type = length ? SNPS_TRB_CONTROL_DATA : SNPS_TRB_CONTROL_STATUS2;
    // The state moves on before the core is called, so that a request it submits from inside the
    // callback is already matched against the data or status stage.
    sc->ctrl_state = SNPS_CTRL_DATA_OR_STATUS2;
    int res = 0;
    if (sc->core_events && sc->core_events->core_handle_ep0) res = sc->core_events->core_handle_ep0(sc->core, setup, sc->speed);
    if (res) {
      if (snps_dcd_ops_stall_ep(sc, nullptr, 1)) SNPS_CTRL_LOG("%s, DCD, error_stalling_ep0_out, rc %u", (unsigned)res);
      rc = SNPS_DCD_EINVAL;
    }
    break;
  }
  case SNPS_CTRL_DATA_OR_STATUS2:
    if (ready) {
      // REQUEST_READ is seen from the device: it reads what the host sends, so the request belongs
      // on the OUT endpoint.
      const bool out_req = (req->flags & REQUEST_READ) != 0;
      uint8_t next = SNPS_CTRL_DATA_INTERPRETE;
      if (out_req) {
        SNPS_CTRL_LOG("%s, queue, data_OUT_request");
      } else if (req->transfer_size == 0 && sc->ep0_trb_type == SNPS_TRB_CONTROL_STATUS2) {
        SNPS_CTRL_LOG("%s, queue, status_IN_request");
        // No data stage means that this status IN is the last step. An empty IN answer to a setup
        // packet with a non-zero length takes the data branch instead, since the host's status OUT
        // still follows.
        next = SNPS_CTRL_SETUP_START;
      } else {
        SNPS_CTRL_LOG("%s, queue, data_IN_request");
      }
      sc->ep0_pending = nullptr;
      sc->ep0_not_ready = 0;
      // The state is changed before queuing, so that the completion is judged against the new
      // stage.
      sc->ctrl_state = next;
      rc = queue_on(sc, req);
    } else if (event == SNPS_CTRL_EV_REQUEST) {
      sc->ep0_pending = req;
    } else if (event == SNPS_CTRL_EV_NOT_READY) {
      sc->ep0_not_ready = 1;
    } else {
      snps_dcd_ctrl_sm_error(sc);
    }
    break;
  case SNPS_CTRL_DATA_INTERPRETE:
    if (event == SNPS_CTRL_EV_XFER_DONE && on_out) {
      // The status stage runs opposite to the data: OUT data is closed by a status IN, IN data by
      // a status OUT.
      sc->ctrl_state = SNPS_CTRL_STATUS3_IN;
    } else if (event == SNPS_CTRL_EV_XFER_DONE) {
      // IN data must have gone out whole: 18 of 18 bytes moves on to the status stage, 10 of 18
      // stalls endpoint 0.
      if (req->bytes_transferred != req->transfer_size) {
        SNPS_CTRL_LOG("%s, DCD, transfer_size_mismatch_error, stall_EP0");
        snps_dcd_ops_stall_ep(sc, nullptr, 1);
        rc = SNPS_DCD_EINVAL;
        break;
      }
      sc->ctrl_state = SNPS_CTRL_STATUS3_OUT;
    } else if (event == SNPS_CTRL_EV_NOT_READY) {
      // The signal is dropped, not remembered, so the status stage waits for a not-ready event of
      // its own.
      SNPS_CTRL_LOG("%s, ignore_XFER_NOTEREADY, EP 0x%X", ep_addr(ep));
    } else {
      snps_dcd_ctrl_sm_error(sc);
    }
    break;
  case SNPS_CTRL_STATUS3_IN: {
    const bool in_req = event == SNPS_CTRL_EV_REQUEST && !(req->flags & REQUEST_READ);
    if ((in_req && sc->ep0_not_ready) || (event == SNPS_CTRL_EV_NOT_READY && !on_out && sc->ep0_pending)) {
      SNPS_CTRL_LOG("%s, queue, status_IN_request");
      // STATUS3 marks a status stage that follows data, STATUS2 one that follows the setup packet
      // directly.
      sc->ep0_trb_type = SNPS_TRB_CONTROL_STATUS3;
      sc->ep0_pending = nullptr;
      sc->ep0_not_ready = 0;
      sc->ctrl_state = SNPS_CTRL_SETUP_START;
      rc = queue_on(sc, req);
    } else if (in_req) {
      sc->ep0_pending = req;
    } else if (event == SNPS_CTRL_EV_NOT_READY && !on_out) {
      sc->ep0_not_ready = 1;
    } else {
      snps_dcd_ctrl_sm_error(sc);
    }
    break;
  }
  case SNPS_CTRL_STATUS3_OUT:
    if (event == SNPS_CTRL_EV_NOT_READY && on_out) {
      SNPS_CTRL_LOG("%s, queue, Status_Out_request");
      sc->ctrl_state = SNPS_CTRL_SETUP_START;
      // The core has no part in this stage: the driver queues its own empty request as soon as the
      // host asks on OUT. Its completion, in SNPS_CTRL_SETUP_START, arms the next setup TRB.
      rc = snps_dcd_send_status_request(sc);
    } else {
      snps_dcd_ctrl_sm_error(sc);
    }
    break;
  default: ERR_FATAL(sc->ctrl_state, event, 2);
  }
  SNPS_CTRL_LOG("%s, exit, EP 0x%X", ep_addr(ep));
  return rc;
}
