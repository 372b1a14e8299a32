// The driver's operations table, as the device core calls it: every slot
// takes the driver's softc as its handle. Registering it with the core
// (core_register_dcd) waits for the device core.
#include "snps_dcd.h"

namespace {

snps_dcd_softc *sc_of(void *dcd) { return static_cast<snps_dcd_softc *>(dcd); }

}  // namespace

extern "C" const dcd_ops_t snps_dcd_ops = {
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
