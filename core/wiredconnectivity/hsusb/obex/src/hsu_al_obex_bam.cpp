// An OBEX port in BAM mode: the port registers its KELP connection with the
// BAM layer, hands its pipes to the controller's DBM, has the BAM-to-BAM
// pipes made and starts the endless transfers that loop over the DBM FIFO.
// What SIO writes to such a port is not sent by the CPU (the caller frees it).
#include "hsu_al_obex_bam.h"

#include <stddef.h>

#include "err.h"
#include "hsu_al_task.h"
#include "hsu_conf_sel.h"
#include "hsu_core.h"
#include "hsu_log.h"
#include "hsu_os.h"

namespace {

#define OBEX_BAM_LOG(...) HSU_ULOG_FN(HSU_LOG_BAM, __VA_ARGS__)

constexpr uint32_t kBamModeByte = 1;
constexpr uint32_t kEventWakeup = 4;

hsu_al_obex_bam *of(hsu_al_bam_connection *c) { return reinterpret_cast<hsu_al_obex_bam *>(c); }

int read_write_infinite(hsu_al_bam_connection *c) {
  hsu_al_obex_bam *b = of(c);
  return cdc_sps_read_write_infinite(b->ctx, c->producer_ep, 1, c->consumer_ep, 1);
}
int dbm_ep_init(hsu_al_bam_connection *c, uint8_t ep) { return cdc_dbm_ep_init(of(c)->ctx, ep); }
int dbm_ep_reset(hsu_al_bam_connection *c, uint8_t ep) { return cdc_dbm_ep_reset(of(c)->ctx, ep); }

const hsu_al_bam_function_ops kOps = {
    .read_write_infinite = read_write_infinite,
    .dbm_ep_init = dbm_ep_init,
    .dbm_ep_reset = dbm_ep_reset,
};

// Only the wake-up event is expected of the pipe; it is the adaptation
// task's to act on.
void al_ser_obex_bam_event_cb(uint32_t event, void *ctx) {
  auto *b = static_cast<hsu_al_obex_bam *>(ctx);
  if (event != kEventWakeup) ERR_FATAL(event, 0, 0);
  if (b && b->enabled_port) hsu_al_task_signal_remote_wakeup();
}

uint32_t word(const void *p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// The DBM and its endpoint, then the endless transfers; a refusal is fatal.
bool start_path(hsu_al_obex_bam *b) {
  hsu_al_bam_connection &c = b->conn;
  if (hsu_conf_sel_is_primary_core(0)) {
    if (cdc_dbm_init(b->ctx) != 0 || cdc_dbm_ep_init(b->ctx, c.consumer_ep) != 0) ERR_FATAL(c.consumer_ep, 0, 0);
  }
  const int rc = read_write_infinite(&c);
  if (rc != 0) ERR_FATAL(rc, 0, 0);
  c.infinite_running = 1;
  OBEX_BAM_LOG("%s, cdc_sps_read_write_infinite_kelp");
  return true;
}

}  // namespace

static_assert(offsetof(hsu_al_obex_bam, conn) == 0, "the connection record leads the port's BAM record");

extern "C" int hsu_al_obex_bam_selected(const sio_open_type *open) {
  return open && open->open_param && (open->open_param[2] & 0xFFu) == kBamModeByte ? 1 : 0;
}

extern "C" void hsu_al_obex_bam_stopped(hsu_al_obex_bam *b) {
  if (b) b->conn.infinite_running = 0;
}

extern "C" void hsu_al_obex_bam_unconfigured(hsu_al_obex_bam *b) {
  if (!b) return;
  b->conn.infinite_running = 0;
  if (b->setup) b->unconfigured = 1;
}

extern "C" void hsu_al_obex_bam_port_enabled(hsu_al_obex_bam *b, int enabled) {
  if (!b) return;
  b->enabled_port = enabled ? 1 : 0;
  b->conn.instance_enabled = b->enabled_port;
}

extern "C" void hsu_al_bam_set_pipe_params_for_dbm(cdc_ctx_t *ctx, pipe_desc_t *prod, uint8_t prod_idx,
                                                   const uint32_t prod_words[4], pipe_desc_t *cons, uint8_t cons_idx,
                                                   const uint32_t cons_words[4], uint32_t connection) {
  if (!ctx) ERR_FATAL(0, 0, 0);
  if (ctx->info.flags & CDC_INIT_SPS_NO_OUT_XFER) prod = nullptr;
  core_set_bam_pipe_params_for_dbm(ctx->core, connection, prod, prod_idx, prod_words, cons, cons_idx, cons_words);
}

extern "C" int hsu_al_obex_enable_bam(hsu_al_obex_bam *b) {
  if (!b || !b->ctx) ERR_FATAL(0, 0, 0);
  if (!hsu_os_giant_is_held()) ERR_FATAL(0, 0, 0);
  hsu_al_bam_connection &c = b->conn;
  // The endless transfers are started once per port, not again after a
  // suspend (the BAM state machine restarts them on resume).
  if (c.infinite_running || (b->setup && !b->unconfigured)) return 1;
  if (b->setup) {
    // Mended: the host configured the function again, and the core ended
    // its transfers with the old configuration; started only once, the
    // path would stay dead for this host. The pipes stand: they are reset,
    // enabled and run again.
    b->unconfigured = 0;
    c.instance_enabled = 1;
    hsu_al_bam_utils_peer_all_pipe_disable();
    hsu_al_bam_reset();
    hsu_al_bam_utils_enable_all_pipes(1, 1);
    hsu_al_bam_utils_peer_all_pipe_enable();
    return start_path(b) ? 1 : 0;
  }
  c.kind = HSU_AL_BAM_CONN_KELP;
  c.event_cb = al_ser_obex_bam_event_cb;
  c.event_ctx = b;
  c.core_ctx = b->ctx;
  c.ops = &kOps;
  c.fn_flags = b->ctx->info.flags;
  c.bam_mode = 1;
  c.instance_enabled = 1;
  c.producer_ep = c.consumer_ep = HSU_AL_BAM_NO_EP;
  if (hsu_al_bam_allocate_pipes(&c) != 1) return 0;
  // The data for the host leaves through the write pipe: its DBM endpoint is
  // the connection's pipe.
  c.consumer_ep = static_cast<uint8_t>(c.pipe_index);
  const bool primary = hsu_conf_sel_is_primary_core(0) != 0;
  if (primary) {
    uint32_t words[4];
    hsu_al_bam_kelp_fifos(&words[0], &words[1], &words[2], &words[3]);
    pipe_desc_t *prod = c.producer_ep != HSU_AL_BAM_NO_EP ? b->ctx->out_pipe : nullptr;
    hsu_al_bam_set_pipe_params_for_dbm(b->ctx, prod, c.producer_ep, words, b->ctx->in_pipe, c.consumer_ep, words,
                                       word(&c));
  }
  hsu_no_ecm_bam_sm_set_bam_enabled();
  hsu_al_bam_reset();
  hsu_al_bam_init_pipes_for_ipa_and_bam(&c);
  start_path(b);
  b->setup = 1;
  return 1;
}
