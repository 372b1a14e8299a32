// The DCVS core of core 0: the "/core/cpu" resource with its plug-in and
// driver, the bus node beside it, the start-up sequence (top of the plan
// until "/init/dcvs/startup" exists and one second has passed), the
// algorithm's selection and the clock-change notification.
#include <string.h>
#include <strings.h>

#include "chipinfo.h"
#include "core_utils.h"
#include "dal.h"
#include "dcvs_internal.h"
#include "err.h"
#include "icbarb.h"
#include "npa_resource.h"
#include "tracer.h"

namespace {

// A request to "/core/cpu" passes through dcvs_npa_update, which keeps the per-class totals and
// asks the algorithm for MIPS, and then through dcvs_cpu_driver, which turns the MIPS into a clock
// vote and a bus vote. Start-up is a chain of callbacks: core_cpu_init defines the nodes,
// dcvs_npa_node_ready creates the clients, startup_marker_ready runs core_start, and
// dcvs_startup_timer finally starts the algorithm. All of them share g_ctx, whose flags hold back
// requests and clock events until the stage they need is reached. Plan entries are MIPS, kHz and
// MB/s, in ascending order.
constexpr dcvs_plan_entry kPlan[] = {{403, 403200, 672}, {499, 499200, 1344}, {806, 806400, 1532}};
// 800 is no plan entry: the lookup rounds it up to 806, so the clock vote is 806400 kHz while the
// resource state reads 800.
constexpr uint32_t kChip322 = 322, kChip322Mips = 800;
constexpr uint32_t kStartupDelayMs = 1000;
constexpr uint32_t kLogSizeDefault = 16384;

uint32_t khz_to_mips(uint32_t khz) { return khz / 1000; }

dcvs_ctx g_ctx;
bool g_defaults_written;  // the first core start of this boot writes them

npa_resource_state dcvs_npa_update(npa_resource *resource, npa_client *client);

// Vector requests are accepted but change none of the totals in dcvs_npa_update; they only cause a
// new evaluation.
const npa_resource_plugin g_plugin = {
    .update_fcn = dcvs_npa_update,
    .supported_clients =
        NPA_CLIENT_RESERVED2 | NPA_CLIENT_REQUIRED | NPA_CLIENT_ISOCHRONOUS | NPA_CLIENT_IMPULSE | NPA_CLIENT_VECTOR,
    .create_client_fcn = nullptr,
    .destroy_client_fcn = nullptr,
    .create_client_ex_fcn = nullptr,
    .cancel_client_fcn = nullptr,
};

npa_resource_definition g_cpu_res = {
    .name = "/core/cpu",
    .units = "MIPS",
    .max = 0,
    .plugin = &g_plugin,
    .attributes = 0,
    .data = &g_ctx,
    .query_fcn = nullptr,
    .link_query_fcn = nullptr,
    .handle = nullptr,
};
// dcvs_cpu_driver addresses these by position: the clock must stay first and the bus second.
npa_node_dependency g_cpu_deps[2] = {{"/clk/cpu", NPA_CLIENT_REQUIRED, nullptr},
                                     {"/core/cpu/bus", NPA_CLIENT_REQUIRED, nullptr}};
npa_resource_state dcvs_cpu_driver(npa_resource *resource, npa_client *client, npa_resource_state state);
npa_node_definition g_cpu_node = {
    .name = "/node/core/cpu",
    .driver_fcn = dcvs_cpu_driver,
    .attributes = 0,
    .data = &g_ctx,
    .dependency_count = 2,
    .dependencies = g_cpu_deps,
    .resource_count = 1,
    .resources = &g_cpu_res,
};

npa_resource_definition g_bus_res = {
    .name = "/core/cpu/bus",
    .units = "MB/s",
    .max = 3996,
    .plugin = &npa_plugin_identity,
    .attributes = 0,
    .data = &g_ctx,
    .query_fcn = nullptr,
    .link_query_fcn = nullptr,
    .handle = nullptr,
};
npa_resource_state dcvs_bus_driver(npa_resource *resource, npa_client *client, npa_resource_state state);
// No client is wanted here, because dcvs_bus_driver creates its own arbiter client; the dependency
// makes the node wait for the arbiter.
npa_node_dependency g_bus_deps[1] = {{"/icb/arbiter", NPA_NO_CLIENT, nullptr}};
npa_node_definition g_bus_node = {
    .name = "node/core/cpu/bus",
    .driver_fcn = dcvs_bus_driver,
    .attributes = 0,
    .data = &g_ctx,
    .dependency_count = 1,
    .dependencies = g_bus_deps,
    .resource_count = 1,
    .resources = &g_bus_res,
};
const icb_arb_pair kCpuToDdr[1] = {{0, 0}};
constexpr uint32_t kBusAveragePct = 100;

// Any failure gives 0, which the caller treats as an ordinary chip.
uint32_t read_chip_id() {
  DalDeviceHandle *h = nullptr;
  uint32_t id = 0;
  if (DalDev_AttachById(DALDEVICEID_CHIPINFO, &h) != DAL_SUCCESS || !h) return 0;
  if (ChipInfo_GetChipId(h, &id) != DAL_SUCCESS) id = 0;
  DalDev_Detach(h);
  return id;
}

// Created on first use, since the driver's initialisation, a request or the ready callback may
// need it. The pointer is published only after the notifier and the chip flag are set.
dcvs_cpu_state *cpu_state_of(dcvs_ctx *ctx) {
  if (ctx->cpu_state) return ctx->cpu_state;
  auto *cs = static_cast<dcvs_cpu_state *>(Core_Malloc(sizeof(dcvs_cpu_state)));
  if (!cs) ERR_FATAL(0, 0, 0);
  memset(cs, 0, sizeof(*cs));
  cs->event_notifier = Core_EventNotificationCreate(&cs->notifier_storage, 2);
  if (!cs->event_notifier) ERR_FATAL(0, 0, 0);
  cs->chip_322 = read_chip_id() == kChip322;
  ctx->cpu_state = cs;
  return cs;
}

// max_mips must already be set, so the driver fills it in before asking.
uint32_t boot_mips(const dcvs_cpu_state *cs) { return cs->chip_322 ? kChip322Mips : cs->max_mips; }

// Turns one client's change into updated totals and then one MIPS answer. It works on the
// difference between the pending and the active request, so the totals never need a walk over all
// clients.
npa_resource_state dcvs_npa_update(npa_resource *resource, npa_client *client) {
  auto *ctx = static_cast<dcvs_ctx *>(resource->definition->data);
  dcvs_cpu_state *cs = cpu_state_of(ctx);
  npa_resource_state now = NPA_PENDING_REQUEST(client).state, before = NPA_ACTIVE_REQUEST(client).state;
  switch (client->type) {
  case NPA_CLIENT_RESERVED2:
    // The first internal request fixes the priority that dcvs_clock_changed later lends to its
    // listeners; later ones leave it as it is.
    if (!cs->priority_captured) {
      cs->captured_priority = Core_GetCurrentThreadPriority();
      cs->priority_captured = 1;
    }
    cs->internal_pending = 1;
    break;
  case NPA_CLIENT_REQUIRED: {
    // The floor is the sum of the required requests, each capped at max_mips: 300 and 400 make
    // 700, which runs at the 806 entry. Old and new values are capped alike, so a request of 900
    // adds 806 and its removal takes off exactly 806.
    uint32_t n = now < cs->max_mips ? now : cs->max_mips, o = before < cs->max_mips ? before : cs->max_mips;
    // A decrease works through wrap-around: 499 to 403 stores -96, and adding it back as unsigned
    // lowers the floor by 96.
    cs->last_floor_delta = (int32_t)(n - o);
    cs->active_floor += (uint32_t)cs->last_floor_delta;
    break;
  }
  case NPA_CLIENT_ISOCHRONOUS:
    // Counted per client going on or off: a client that repeats its
    // non-zero request, or completes one it never made, is still one.
    if (now && !before) cs->isochronous_count++;
    else if (!now && before) cs->isochronous_count--;
    break;
  case NPA_CLIENT_IMPULSE:
    cs->impulse_seen = 1;
    break;
  default:
    break;
  }
  uint32_t state;
  dcvs_core_data *core = ctx->core;
  // Until startup_marker_ready has finished there is no algorithm to ask, so the boot level stands
  // whatever the clients request, though their totals are already kept.
  if (!cs->started || !core) {
    state = boot_mips(cs);
  } else {
    core->mips = core->algorithm_started ? core->algorithm->request(ctx) : dcvs_top_mips(ctx);
    state = core->mips;
  }
  // An impulse asks for one re-evaluation from the top; once this request
  // has served it, later requests must not restart the algorithm again.
  cs->impulse_seen = 0;
  return state;
}

// Initialisation sets the limits first, because boot_mips and the capping of required requests
// depend on max_mips. The state returned is the MIPS asked for, not the entry used: 500 stays 500
// while the votes are those of the 806 entry.
npa_resource_state dcvs_cpu_driver(npa_resource *resource, npa_client *client, npa_resource_state state) {
  auto *ctx = static_cast<dcvs_ctx *>(resource->node->data);
  if (client->type == NPA_CLIENT_INITIALIZE) {
    dcvs_cpu_state *cs = cpu_state_of(ctx);
    cs->max_mips = dcvs_top_mips(ctx);
    cs->target = &dcvs_target_cpu;
    resource->active_max = cs->max_mips;
    resource->definition->max = cs->max_mips;
    state = boot_mips(cs);
  }
  const dcvs_plan_entry &e = dcvs_target_cpu.plan[dcvs_plan_index(state)];
  tracer_event_simple_args(9, 2, e.khz, e.mbps);
  npa_node_definition *node = resource->node;
  // Whatever the client's class, the plan entry is one required vote each.
  npa_issue_request(node->dependencies[0].handle, e.khz);
  npa_issue_request(node->dependencies[1].handle, e.mbps);
  return state;
}

// Passes the bus vote of dcvs_cpu_driver on to the arbiter, scaled by a million in 64 bits: 672
// becomes 672000000. The arbiter client is created once, at initialisation, and reused for each
// later request.
npa_resource_state dcvs_bus_driver(npa_resource *resource, npa_client *client, npa_resource_state state) {
  auto *ctx = static_cast<dcvs_ctx *>(resource->node->data);
  dcvs_bus_request &b = ctx->bus_request;
  if (client->type == NPA_CLIENT_INITIALIZE) {
    b.client = icb_arb_create_client("/node/core/cpu/bus", kCpuToDdr, 1);
    if (!b.client) ERR_FATAL(0, 0, 0);
    b.request = icb_arb_request{};
    b.request.type = 1;
  }
  // The plan's bandwidth is what the processor moves on average too: with
  // no average share the RPM would be asked for no DDR bandwidth at all.
  b.request.value = (uint64_t)state * 1000000;
  b.request.param1 = kBusAveragePct;
  icb_arb_issue_request(b.client, &b.request, 1);
  return state;
}

void dcvs_clock_changed(void *context, unsigned int, void *, unsigned int) {
  auto *ctx = static_cast<dcvs_ctx *>(context);
  dcvs_cpu_state *cs = ctx->cpu_state;
  // Keeps events from the algorithm while core_start may still be setting up its state.
  if (!cs || !cs->started) return;
  // Listeners run at the sampling thread's priority, whichever thread
  // delivers the event.
  vekt_thread_t self = vekt_thread_get_id();
  // Read before the change, so that the delivering thread gets its own priority back after the
  // listeners have run. If none was captured yet, they run at the caller's.
  uint32_t own = Core_GetCurrentThreadPriority();
  if (cs->priority_captured) Core_SetThreadPriority(self, cs->captured_priority);
  dcvs_event_notify(DCVS_EVENT_CLOCK_CHANGED, ctx);
  if (cs->priority_captured) Core_SetThreadPriority(self, own);
}

// An existing log of the same name is reused. The result can be null even with fatal set, when
// memory ran out, so a caller that needs the log must check.
ULogHandle make_log(const char *name, uint32_t size, uint32_t lock, const char *header, bool fatal) {
  ULogHandle h = nullptr;
  int rc = ULogFront_CreateLog(&h, name, size, ULOG_FLAG_HEAP | ULOG_FLAG_READABLE | ULOG_FLAG_MANAGED, lock);
  if (rc == ULOG_ERR_ALREADY_CREATED) h = ULogCore_FindLog(name);
  else if (rc != ULOG_SUCCESS && rc != ULOG_ERR_NO_MEMORY) {
    if (fatal) ERR_FATAL(rc, size, 0);
    return nullptr;
  }
  if (h) ULogCore_SetHeader(h, header);
  return h;
}

// DCVS's plan and the processor clock's levels must agree: a plan entry
// that is no level is run at the next level up, so its MIPS would be wrong
// and a limit between the two would not lower the clock where DCVS expects.
void check_plan(dcvs_core_data *core) {
  npa_query_type q{};
  // If the number of levels cannot be read, the check is skipped. A mismatch is only logged and
  // start-up goes on.
  if (npa_query(core->clock_query, 4128, &q) != NPA_QUERY_SUCCESS) return;
  uint32_t levels = q.data.value;
  for (uint32_t i = 0; i < core->target->count; i++) {
    bool found = false;
    // The limit of 32 keeps the level queries at 4096 to 4127, short of 4128, which asks for the
    // count.
    for (uint32_t l = 0; l < levels && l < 32 && !found; l++)
      found = npa_query(core->clock_query, 4096 + l, &q) == NPA_QUERY_SUCCESS &&
              q.data.value == core->target->plan[i].khz;
    if (!found)
      ULogFront_Printf(core->log, 2, "DCVS plan entry %d (%d kHz) is no processor clock level", i,
                       core->target->plan[i].khz);
  }
}

// Case does not matter, so "classic" finds "Classic". An unknown name gives null, and core_start
// then falls back to Disabled.
const dcvs_algorithm *choose_algorithm(const char *name) {
  for (const dcvs_algorithm *a : dcvs_algorithms)
    if (strncasecmp(a->name, name, DCVS_TEXT_SIZE - 1) == 0) return a;
  return nullptr;
}

void dcvs_startup_timer(dcvs_ctx *ctx);

// Prepares everything the algorithm reads, then the algorithm itself, but does not start it. The
// order counts: log, clock query and target come before check_plan and init, which use them.
void core_start(dcvs_ctx *ctx) {
  if (!ctx->core) {
    ctx->core = static_cast<dcvs_core_data *>(Core_Malloc(sizeof(dcvs_core_data)));
    if (!ctx->core) ERR_FATAL(0, 0, 0);
    memset(ctx->core, 0, sizeof(dcvs_core_data));
  }
  dcvs_core_data *core = ctx->core;
  // Must come before the first parameter is read below.
  if (!g_defaults_written) {
    g_defaults_written = true;
    dcvs_write_defaults();
  }
  uint32_t size = dcvs_param_u32(&dcvs_params_startup, "LogSize");
  char name[8] = "CPUDyn0";
  // Replaces the digit in the name, so it suits core numbers 0 to 9.
  name[6] = (char)('0' + ctx->core_id);
  core->log = make_log(name, size ? size : kLogSizeDefault, ULOG_LOCK_OS,
                       "Content-Type: text/tagged-log-1.0; title=CPU Dynamics running history", true);
  core->clock_resource = npa_find_defined_resource_record(ctx->clock_resource_name);
  core->clock_query = npa_find_defined_resource(ctx->clock_resource_name);
  if (!core->clock_resource || !core->clock_query) ERR_FATAL(0, 0, 0);
  core->target = &dcvs_target_cpu;
  check_plan(core);
  char algorithm[DCVS_TEXT_SIZE];
  dcvs_param_text(&dcvs_params_startup, "Algorithm", algorithm);
  core->algorithm = choose_algorithm(algorithm);
  if (!core->algorithm) core->algorithm = choose_algorithm("Disabled");
  if (!core->algorithm) ERR_FATAL(0, 0, 0);
  // init creates the state that configure fills in. algorithm_started follows both, so that
  // dcvs_npa_update asks only a configured algorithm.
  core->mips = core->algorithm->init(ctx);
  core->algorithm->configure(ctx);
  core->algorithm_started = 1;
  dcvs_monitor_start(ctx);
  dcvs_kernel_start_main(ctx, dcvs_startup_timer, kStartupDelayMs);
}

// Ends the boot phase. The boot client's pointer is cleared before the client is destroyed, so a
// second run would skip this part.
void dcvs_startup_timer(dcvs_ctx *ctx) {
  dcvs_cpu_state *cs = ctx->cpu_state;
  if (cs->startup_client) {
    npa_client_handle boot = cs->startup_client;
    cs->startup_client = nullptr;
    npa_destroy_client(boot);
  }
  npa_resource *r = dcvs_cpu_resource(ctx);
  // start rewrites values that the request path reads, so it runs under the resource's lock.
  npa_resource_lock(r);
  ctx->core->mips = ctx->core->algorithm->start(ctx);
  npa_resource_unlock(r);
  // Entry 0 is Disabled. The internal request sends the resource through dcvs_npa_update again, so
  // the level that start returned is applied.
  if (ctx->core->algorithm == dcvs_algorithms[0]) dcvs_notify_mips_changed(ctx);
}

// The timers must be ready before core_start uses them. started is set last because it opens both
// the algorithm path in dcvs_npa_update and the delivery of clock events.
void startup_marker_ready(void *context, unsigned int, void *, unsigned int) {
  auto *ctx = static_cast<dcvs_ctx *>(context);
  dcvs_kernel_start(ctx);
  core_start(ctx);
  ctx->cpu_state->started = 1;
}

// Runs once the CPU node exists, so clients of "/core/cpu" can be created.
void dcvs_npa_node_ready(void *context, unsigned int, void *, unsigned int) {
  auto *ctx = static_cast<dcvs_ctx *>(context);
  dcvs_cpu_state *cs = cpu_state_of(ctx);
  cs->mips_changed_client =
      npa_create_sync_client("/core/cpu", "CPU_Dynamics_Mips_Changed", NPA_CLIENT_RESERVED2, 0, nullptr);
  cs->startup_client = npa_create_sync_client("/core/cpu", "DCVS_Startup_Client", NPA_CLIENT_REQUIRED, 0, nullptr);
  cs->cpu_query = npa_find_defined_resource("/core/cpu");
  if (!cs->mips_changed_client || !cs->startup_client || !cs->cpu_query) ERR_FATAL(0, 0, 0);
  if (!npa_create_event(ctx->clock_resource_name, "Clock_Change_Event", NPA_TRIGGER_CHANGE_EVENT, dcvs_clock_changed,
                        ctx))
    ERR_FATAL(0, 0, 0);
  // Allows dcvs_notify_mips_changed to use mips_changed_client, which exists from here on.
  cs->initialized = 1;
  // This required vote keeps the floor at 806 even after started is set, until dcvs_startup_timer
  // drops it. On the chip with the lower boot level there is no such vote.
  if (!cs->chip_322) npa_issue_request(cs->startup_client, cs->max_mips);
  // The callback waits for the marker that dcvs_init defines.
  npa_resources_available(1, ctx->startup_wait, startup_marker_ready, ctx);
}

}  // namespace

// The classic algorithm converts load samples to milliseconds with tick_rate, so the samples must
// count at that rate: 19200 ticks are 1 ms.
const dcvs_target dcvs_target_cpu = {.plan = kPlan, .count = 3, .khz_to_mips = khz_to_mips, .tick_rate = 19200000};

dcvs_ctx *dcvs_context(void) { return &g_ctx; }

// The top is taken by position. If the plan changes length, this index, the count in
// dcvs_target_cpu and the maximum set in core_cpu_init must change with it.
uint32_t dcvs_top_mips(const dcvs_ctx *) { return kPlan[2].mips; }

npa_resource *dcvs_cpu_resource(dcvs_ctx *) { return g_cpu_res.handle; }

// Makes the resource evaluate again without any client changing its request. Before initialisation
// has finished it does nothing.
void dcvs_notify_mips_changed(dcvs_ctx *ctx) {
  if (ctx->cpu_state && ctx->cpu_state->initialized) npa_issue_internal_request(ctx->cpu_state->mips_changed_client);
}

extern "C" uint32_t dcvs_plan_index(uint32_t mips) {
  // Taking the first match is right only for an ascending plan: 0 gives entry 0, 404 gives entry
  // 1, and 807, above all entries, gives entry 2.
  for (uint32_t i = 0; i < dcvs_target_cpu.count; i++)
    if (dcvs_target_cpu.plan[i].mips >= mips) return i;
  return dcvs_target_cpu.count - 1;
}

extern "C" int dcvs_event_register(uint32_t event, dcvs_event_cb callback, void *context) {
  // The notifier lives in the state of g_ctx, so registering works only after cpu_state_of has
  // run; the CPU driver's initialisation has done that before an algorithm registers.
  dcvs_cpu_state *cs = g_ctx.cpu_state;
  return cs ? Core_EventRegister(cs->event_notifier, event, callback, 0, context) : 0;
}

extern "C" int dcvs_event_unregister(uint32_t event, dcvs_event_cb callback, void *context) {
  dcvs_cpu_state *cs = g_ctx.cpu_state;
  return cs ? Core_EventDeregister(cs->event_notifier, event, callback, 0, context) : 0;
}

extern "C" uint32_t dcvs_event_notify(uint32_t event, void *context) {
  dcvs_cpu_state *cs = g_ctx.cpu_state;
  if (!cs || event > cs->event_notifier->highest_event) return 0;
  return Core_EventNotify(cs->event_notifier, event, context);
}

// A boot starts from nothing: what an earlier run of the kernel left (tests
// boot several) pointed into that run's heap.
static void forget_boot() {
  g_ctx = dcvs_ctx{};
  g_defaults_written = false;
  g_cpu_res.handle = nullptr;
  g_bus_res.handle = nullptr;
  for (npa_node_dependency &d : g_cpu_deps) d.handle = nullptr;
  g_bus_deps[0].handle = nullptr;
}

// Clearing comes first, as it wipes g_ctx. The context must then be complete before the nodes are
// defined, because the drivers and the ready callback read it.
extern "C" void core_cpu_init(void) {
  forget_boot();
  g_ctx.resource_def = &g_cpu_res;
  g_ctx.clock_resource_name = "/clk/cpu";
  g_ctx.startup_wait[0] = "/init/dcvs/startup";
  g_ctx.core_id = 0;
  g_cpu_res.max = kPlan[2].mips;
  npa_resource_state zero = 0;
  npa_define_node(&g_bus_node, &zero, nullptr, nullptr);
  npa_define_node(&g_cpu_node, &zero, dcvs_npa_node_ready, &g_ctx);
}

// Defining the marker releases the wait set up in dcvs_npa_node_ready, which leads to
// startup_marker_ready.
extern "C" void dcvs_init(void) { npa_define_marker("/init/dcvs/startup"); }

void dcvs_reset_state(void) {
  forget_boot();
  dcvs_platform_set(nullptr);
}
