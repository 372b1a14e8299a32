// The simple DCVS algorithms ("Disabled": the top of the plan, "Fixed": the
// configured MIPS, "Requests": the required clients' floor) and the table
// that the core searches by name.
#include "dcvs_classic.h"
#include "dcvs_internal.h"

namespace {

// Each algorithm is a set of functions that answer in MIPS; the core picks one by name, runs init,
// then configure, and asks request again for each update of "/core/cpu". The three here keep one
// number each, set in init and handed back by the later calls, so configure has nothing to do.
// That number belongs to the file, not to the context.
constexpr dcvs_param kFixedParams[] = {{"MIPS", DCVS_PARAM_U32, 128, nullptr}};
const dcvs_param_table kFixed = {"Fixed", kFixedParams, 1};

uint32_t g_disabled_state, g_fixed_state, g_requests_state;

uint32_t disabled_init(dcvs_ctx *ctx) { return g_disabled_state = dcvs_top_mips(ctx); }
void nothing(dcvs_ctx *) {}
uint32_t disabled_request(dcvs_ctx *ctx) {
  ctx->cpu_state->internal_pending = 0;
  return g_disabled_state;
}
uint32_t disabled_state(dcvs_ctx *) { return g_disabled_state; }

// Reads the parameter once; later calls return the saved number and ignore active_floor. It need
// not be a plan entry: 128 is served by the first one, 403 MIPS.
uint32_t fixed_init(dcvs_ctx *) { return g_fixed_state = dcvs_param_u32(&kFixed, "MIPS"); }
uint32_t fixed_state(dcvs_ctx *) { return g_fixed_state; }

uint32_t requests_init(dcvs_ctx *ctx) { return g_requests_state = dcvs_top_mips(ctx); }
// With no required request the floor is 0, which dcvs_plan_index maps to the lowest entry.
uint32_t requests_request(dcvs_ctx *ctx) { return g_requests_state = ctx->cpu_state->active_floor; }
uint32_t requests_state(dcvs_ctx *) { return g_requests_state; }

const dcvs_algorithm kDisabled = {
    .name = "Disabled",
    .parameters = nullptr,
    .init = disabled_init,
    .configure = nothing,
    .request = disabled_request,
    .maximum = disabled_state,
    .start = disabled_state,
    .stop = disabled_state,
};
const dcvs_algorithm kFixedAlgorithm = {
    .name = "Fixed",
    .parameters = &kFixed,
    .init = fixed_init,
    .configure = nothing,
    .request = fixed_state,
    .maximum = fixed_state,
    .start = fixed_state,
    .stop = fixed_state,
};
const dcvs_algorithm kRequests = {
    .name = "Requests",
    .parameters = nullptr,
    .init = requests_init,
    .configure = nothing,
    .request = requests_request,
    .maximum = requests_state,
    .start = requests_state,
    .stop = requests_state,
};

}  // namespace

// Disabled must stay first: dcvs_startup_timer recognises it as entry 0.
const dcvs_algorithm *const dcvs_algorithms[4] = {&kDisabled, &dcvs_classic_algorithm, &kFixedAlgorithm,
                                                  &kRequests};
