// The trace control's start-up entries: its clock votes go to the power
// layer's "/clk/kelp" through NPA, which lies above the diagnostics.
#include "appsfw_image.h"
#include "diagcomm_port.h"
#include "kelp.h"
#include "tracer.h"
#include "npa.h"
#include "rcinit.h"

namespace {

void *clock_client(const char *resource, const char *client) {
  return npa_create_sync_client(resource, client, NPA_CLIENT_REQUIRED, 0, nullptr);
}

void clock_request(void *client, uint32_t level) { npa_issue_request(static_cast<npa_client_handle>(client), level); }

const kelp_clock_ops kClockOps = {.create_client = clock_client, .request = clock_request};

void trace_event_2(uint32_t event, uint32_t a1, uint32_t a2) {
  tracer_event_simple_args(static_cast<int32_t>(event), 2, a1, a2);
}

}  // namespace

extern "C" void kelp_rcinit(void) {
  kelp_clock_ops_set(&kClockOps);
  (void)kelp();
  // The diagnostic port's first-connection event and the start-up's events
  // go to the software tracer.
  diagcomm_trace_event_sink_set(tracer_event_simple);
  rcinit_trace_event_sink_set(tracer_event_simple);
  rcinit_trace_event_args_sink_set(trace_event_2);
}

extern "C" void appsfw_kelp_control(void) { kelp_control(); }
