// The hardware path of the USB sink: the ETR writes into the data buffer of
// a pipe of the trace block's BAM, which the USB stack connects to its trace
// endpoint. The trace BAM is brought up once a boot, on the first connect.
#include "kelp_control_internal.h"
#include "kelp_hal.h"
#include "kelp_usb.h"

namespace kelp_ctl {
kelp_trace_bam g_bam = {KELP_TRACE_BAM_PA, KELP_TRACE_BAM_SIZE, 0, 0};
}
using kelp_ctl::g;
using kelp_ctl::g_bam;

namespace {

constexpr uint32_t kTracePipe = 0;

// The pipe raises no event KELP acts on: the BAM's callback only gives back
// what it is handed.
void trace_bam_cb(bam_result_type) {}

bam_callback_type trace_bam_callback() {
  return bam_callback_type{trace_bam_cb, uint32_t(uintptr_t(&g_bam))};
}

bool trace_bam_init() {
  if (g_bam.handle) return true;
  uint32_t va = 0;
  if (kelp_phys_map(g_bam.pa, g_bam.size, 0, &va) != 0) return false;
  bam_config_type cfg{};
  cfg.bam_pa = g_bam.pa;
  cfg.bam_va = va;
  bam_callback_type cb = trace_bam_callback();
  g_bam.handle = bam_init(&cfg, &cb);
  return g_bam.handle != 0;
}

}  // namespace

extern "C" uint32_t kelp_usb_bam_connect(const bam_pipe_config_type *config, bam_pipe_handle *pipe, uint32_t *second) {
  if (!config || !pipe || !second) return 1;
  if (!g.initialised) return 1;
  vekt_mutex_guard hold(&g.lock);
  if (kelp_devices_attach() != KELP_OK || !trace_bam_init()) return 1;
  if (g_bam.pipe) {
    bam_pipe_deinit(g_bam.pipe);
    g_bam.pipe = 0;
  }
  bam_pipe_config_type c = *config;
  c.options = 0;
  c.dir = BAM_DIR_PRODUCER;
  c.mode = BAM_MODE_BAM2BAM;
  c.evt_thresh = 4;
  bam_callback_type cb = trace_bam_callback();
  bam_pipe_handle p = bam_pipe_init(g_bam.handle, kTracePipe, &c, &cb);
  if (!p) return 1;
  g_bam.pipe = p;
  *pipe = p;
  *second = 0;
  Tmc_SetMode(g.tmc_dev, TMC_MODE_USB);
  Tmc_SetBuffer(g.tmc_dev, c.data_base_pa, c.data_size / 4);
  return 0;
}

extern "C" uint32_t kelp_usb_bam_pipe_enable(void) { return g_bam.pipe ? bam_pipe_enable(g_bam.pipe) : 1; }

extern "C" uint32_t kelp_usb_bam_pipe_disable(void) { return g_bam.pipe ? bam_pipe_disable(g_bam.pipe) : 1; }
