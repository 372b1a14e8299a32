// The driver's operations table, as the device core calls it: every slot
// takes the driver's softc as its handle. The pipe allocation, endpoint
// status and features the core's chapter 9 answers need are here too.
#include "snps_dcd.h"
#include "snps_dcd_internal.h"

namespace {

snps_dcd_softc *sc_of(void *dcd) { return static_cast<snps_dcd_softc *>(dcd); }

constexpr uint16_t kFeatureEndpointHalt = 0;
constexpr uint8_t kRecipientEndpoint = 2;

// Physical endpoint of a USB endpoint address; 0 when the controller has none.
uint8_t phys_of(const snps_dcd_softc *sc, uint8_t address) {
  // Physical endpoints come in OUT/IN pairs, so 0x02 gives 4 and 0x81 gives 1 * 2 + 1 = 3. Bits 4
  // to 6 are dropped, so a caller that must refuse them tests them first. The failure value 0 is
  // also endpoint 0 OUT's own number, which is why callers take a result below 2 as no endpoint.
  const uint32_t n = (address & 0x0Fu) * 2u + (address >> 7);
  return n < sc->num_eps ? (uint8_t)n : 0;
}

}  // namespace

// Claims an endpoint record for the pipe without touching a controller register. The pipe is
// written only once a record is found, so a failed call leaves it as it was. config has to be
// nonzero, because a config_num of 0 marks a record as free.
extern "C" int snps_dcd_ops_alloc_pipe(snps_dcd_softc *sc, pipe_desc_t *pipe, uint8_t config, uint8_t iface,
                                       uint8_t alt) {
  if (!pipe || pipe->type > PIPE_INTR || pipe->type == PIPE_CONTROL) return SNPS_DCD_EINVAL;
  const uint32_t in = (pipe->attributes & PIPE_ATTR_OUT) ? 0u : 1u;
  // An endpoint serves one interface of a configuration; the alternate
  // settings of that interface take it in turn.
  auto usable = [&](const snps_dcd_ep &ep) {
    // allowed_types is a bit mask indexed by pipe type: 0x01 takes type 0 alone, 0x0F takes types
    // 0 to 3.
    if (ep.is_in != in || !(ep.allowed_types & (1u << pipe->type))) return false;
    if (ep.config_num == 0 || ep.config_num != config) return ep.config_num == 0;
    // Interface and setting are stored plus one so that 0 can mean unclaimed. With interface 2,
    // setting 0 holding the record as 3 and 1, a pipe of setting 1 passes (3 == 3, 1 != 2), while
    // a second pipe of setting 0 is refused and needs another endpoint.
    return ep.iface_plus1 == iface + 1 && ep.alt_plus1 != alt + 1;
  };
  snps_dcd_ep *found = nullptr;
  // A pipe that names an endpoint number gets that endpoint or none; there is no fallback to the
  // search. The direction comes from the pipe's attributes, not from bit 7 of its address.
  if (pipe->address & 0x0F) {
    const uint8_t n = phys_of(sc, (uint8_t)((pipe->address & 0x0F) | (in << 7)));
    if (n >= 2 && usable(sc->eps[n])) found = &sc->eps[n];
  } else {
    // Records 0 and 1 are endpoint 0's two directions, so the search starts at 2 and takes the
    // lowest record that fits.
    for (uint8_t n = 2; n < sc->num_eps && !found; n++)
      if (usable(sc->eps[n])) found = &sc->eps[n];
  }
  if (!found) {
    SNPS_LOG("%s, DCD, no_free_ep, type %u, in %u", (unsigned)pipe->type, (unsigned)in);
    return SNPS_DCD_EINVAL;
  }
  found->config_num = config;
  found->iface_plus1 = (uint8_t)(iface + 1);
  found->alt_plus1 = (uint8_t)(alt + 1);
  pipe->address = (uint8_t)(found->logical_num | (in << 7));
  pipe->dcd_handle = found;
  pipe->status = PIPE_DISABLED;
  return 0;
}

// Undoes alloc_pipe: a config_num of 0 makes the record usable for any configuration again. The
// handle is cleared too, so a second free of the same pipe gets SNPS_DCD_EINVAL instead of
// releasing a record that another pipe may have claimed since.
extern "C" int snps_dcd_ops_free_pipe(snps_dcd_softc *sc, pipe_desc_t *pipe) {
  (void)sc;
  snps_dcd_ep *ep = snps::ep_of(pipe);
  if (!ep) return SNPS_DCD_EINVAL;
  ep->config_num = ep->iface_plus1 = ep->alt_plus1 = 0;
  pipe->dcd_handle = nullptr;
  return 0;
}

extern "C" int snps_dcd_ops_get_ep_status(snps_dcd_softc *sc, uint8_t *status, uint8_t address) {
  if (!status || (address & 0x70)) return SNPS_DCD_EINVAL;
  const uint8_t n = phys_of(sc, address);
  // Keeps a number beyond the controller's endpoints from being answered as endpoint 0, whose
  // index phys_of returns for it.
  if ((address & 0x0F) && n < 2) return SNPS_DCD_EINVAL;
  const pipe_desc_t *pipe = n >= 2 ? sc->eps[n].pipe : nullptr;
  if ((address & 0x0F) && !pipe) return SNPS_DCD_EINVAL;  // not an endpoint of this configuration
  *status = pipe && pipe->status == PIPE_STALLED ? 1 : 0;
  return 0;
}

extern "C" int snps_dcd_ops_handle_feature(snps_dcd_softc *sc, uint16_t feature, uint8_t recipient, uint16_t index,
                                           int set) {
  if (recipient != kRecipientEndpoint || feature != kFeatureEndpointHalt || (index & 0x70)) return SNPS_DCD_EINVAL;
  if (!(index & 0x0F)) return 0;  // endpoint 0 halts only on a protocol stall
  const uint8_t n = phys_of(sc, (uint8_t)index);
  // The record's own pipe pointer decides, and alloc_pipe does not set it: an endpoint that is
  // merely allocated still counts as absent here and in get_ep_status.
  if (n < 2 || !sc->eps[n].pipe) return SNPS_DCD_EINVAL;
  // Clear Stall also resets the data toggle, as CLEAR_FEATURE asks even of
  // an endpoint that is not halted.
  return snps_dcd_stall_ep(&sc->eps[n], set);
}

// SuperSpeed states this size as a power of two, so 9 stands for 512 bytes; for the other speeds
// 64 is a plain byte count.
extern "C" uint8_t snps_dcd_ops_get_ep0_max_packet(snps_dcd_softc *sc) { return sc->speed == 3 ? 9 : 64; }

extern "C" void snps_dcd_ops_register_core_events(snps_dcd_softc *sc, const core_events_t *events, void *core) {
  // The two belong together: device_core compares the events pointer with the stack's own table
  // before it casts core to core_t, so a mismatched pair would make it cast some other object.
  sc->core = core;
  sc->core_events = events;
}

// Each slot that is set holds a captureless lambda, which converts to a plain function pointer and
// turns the opaque handle back into the softc. Nothing checks the handle, so it must be the softc
// given to core_register_dcd. Designated initializers have to keep the field order of dcd_ops_t.
extern "C" const dcd_ops_t snps_dcd_ops = {
    .pre_reconfig = [](void *d) { return snps_dcd_pre_reconfig(sc_of(d)); },
    .alloc_pipe = [](void *d, pipe_desc_t *p, uint8_t c, uint8_t i, uint8_t a) { return snps_dcd_ops_alloc_pipe(sc_of(d), p, c, i, a); },
    .free_pipe = [](void *d, pipe_desc_t *p) { return snps_dcd_ops_free_pipe(sc_of(d), p); },
    .get_ep_status = [](void *d, uint8_t *s, uint8_t a) { return snps_dcd_ops_get_ep_status(sc_of(d), s, a); },
    .handle_feature = [](void *d, uint16_t f, uint8_t r, uint16_t i, int set) { return snps_dcd_ops_handle_feature(sc_of(d), f, r, i, set); },
    .get_ep0_max_packet = [](void *d) { return snps_dcd_ops_get_ep0_max_packet(sc_of(d)); },
    .set_test_mode = [](void *d, uint8_t s) { return snps_dcd_ops_set_test_mode(sc_of(d), s); },
    .register_core_events = [](void *d, const core_events_t *e, void *c) { snps_dcd_ops_register_core_events(sc_of(d), e, c); },
    .ioctl = [](void *d, uint32_t c, void *a) { return snps_usb3_dcd_ioctl(sc_of(d), c, a); },
    // SuperSpeed function wake: this PHY is high speed only.
    .function_wakeup_request = nullptr,
    .get_pipe_iface_index = nullptr,
    .enable = [](void *d, int fs) { return snps_dcd_ops_enable(sc_of(d), fs); },
    .disable = [](void *d) { return snps_dcd_ops_disable(sc_of(d)); },
    .vbus_connect = [](void *d) { return snps_dcd_ops_vbus_connect(sc_of(d)); },
    .allow_enumeration = [](void *d) { return snps_dcd_ops_allow_enumeration(sc_of(d)); },
    .disallow_enumeration = [](void *d) { return snps_dcd_ops_disallow_enumeration(sc_of(d)); },
    .set_address_state = [](void *d, uint8_t a, int w) { return snps_dcd_ops_set_address_state(sc_of(d), a, w); },
    .set_config_state = [](void *d, uint8_t c) { return snps_dcd_ops_set_config_state(sc_of(d), c); },
    .enable_ep = [](void *d, pipe_desc_t *p) { return snps_dcd_ops_enable_ep(sc_of(d), p); },
    .disable_ep = [](void *d, pipe_desc_t *p) { return snps_dcd_ops_disable_ep(sc_of(d), p); },
    .abort_ep = [](void *d, pipe_desc_t *p) { return snps_dcd_ops_abort_ep(sc_of(d), p); },
    .stall_ep = [](void *d, pipe_desc_t *p, int set) { return snps_dcd_ops_stall_ep(sc_of(d), p, set); },
    .send_io_request = [](void *d, pipe_desc_t *p, request_t *r) { return snps_dcd_ops_send_io_request(sc_of(d), p, r); },
    .handle_tx_completion = [](void *d, pipe_desc_t *p) { snps_dcd_handle_tx_completion(sc_of(d), p); },
    .wake_the_host = [](void *d) { return snps_dcd_ops_wake_the_host(sc_of(d)); },
    .set_bam_pipe_params =
        [](void *d, uint32_t c, pipe_desc_t *pp, uint8_t pi, const uint32_t pw[4], pipe_desc_t *cp, uint8_t ci,
           const uint32_t cw[4]) { snps_dcd_set_bam_pipe_params(sc_of(d), c, pp, pi, pw, cp, ci, cw); },
    .dbm_init = [](void *d) { return snps_dcd_ops_dbm_init(sc_of(d)); },
    .dbm_ep_init = [](void *d, uint8_t i) { return snps_dcd_ops_dbm_ep_init(sc_of(d), i); },
    .dbm_ep_reset = [](void *d, uint8_t i) { return snps_dcd_dbm_ep_reset(sc_of(d), i); },
    .dbm_ep_set_fifo = [](void *d, uint8_t i, uint32_t a, uint32_t s) { return snps_dcd_dbm_ep_set_fifo(sc_of(d), i, a, s); },
    .init_ep_trbs_hw_accel = [](void *d, pipe_desc_t *p, void **h, void **v, uint32_t *ph,
                                uint32_t n) { return snps_dcd_ops_init_ep_trbs_hw_accel(sc_of(d), p, h, v, ph, n); },
    .populate_ep_trb_hw_accel =
        [](void *d, pipe_desc_t *p, uint32_t n, uint32_t *b, uint32_t bs, void *t, uint32_t tp, uint32_t *lp,
           uint8_t irq) {
          return snps_dcd_ops_populate_ep_trb_hw_accel(sc_of(d), p, n, b, bs, static_cast<snps_trb *>(t), tp, lp, irq);
        },
    .begin_hw_accel_xfer = [](void *d, pipe_desc_t *p, uint32_t t, uint8_t k,
                              int db) { return snps_dcd_ops_begin_hw_accel_xfer(sc_of(d), p, t, k, db); },
    .set_hwo_bit__updatexfer_ul =
        [](void *d, pipe_desc_t *p, uint32_t n, void *t) {
          snps_dcd_ops_set_hwo_bit__updatexfer_ul(sc_of(d), p, n, static_cast<snps_trb *>(t));
        },
    .abort_ep_hw_accel = [](void *d, pipe_desc_t *p) { return snps_dcd_ops_abort_ep_hw_accel(sc_of(d), p); },
    .disable_ep_hw_accel = [](void *d, pipe_desc_t *p) { return snps_dcd_ops_disable_ep_hw_accel(sc_of(d), p); },
    .enable_ep_data_struct_only = [](void *d, pipe_desc_t *p) { return snps_dcd_ops_enable_ep_data_struct_only(sc_of(d), p); },
    .get_ep_num = [](void *d, pipe_desc_t *p, uint8_t *n) { snps_dcd_ops_get_ep_num(sc_of(d), p, n); },
    .get_ep_cur_req = [](void *d, pipe_desc_t *p) { return snps_dcd_ops_get_ep_cur_req(sc_of(d), p); },
};
