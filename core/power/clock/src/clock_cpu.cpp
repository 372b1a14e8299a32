// The processor clock: its plan and performance levels from the board data,
// the boot-to-initial-level sequence, the "/clk/cpu" and "/clk/cpu.test"
// resources with their level queries, the rail vote on the board's rail
// around every switch, processor sleep, and the RNG clock's early votes.
#include <string.h>

#include "board.h"
#include "clock_internal.h"
#include "err.h"
#include "npa_remote.h"
#include "npa_resource.h"
#include "rcecb.h"
#include "rpm.h"
#include "vekt_boot.h"

namespace {

// The one processor record, shared by the resource drivers, the sleep path and, through
// ctx->image, the self-test. Clock_InitImage clears and fills it before the node is defined.
CpuClockContext g_cpu;

// The ids follow one another: 4096 to 4127 for up to 32 levels, 4128 for their count, then one id
// for each voltage level from 4129 on.
constexpr uint32_t kQueryLevel = 4096, kQueryLevelCount = 4128, kQueryAtVoltage = 4129, kQueryMinimum = 4161,
                   kQueryVoltage = 4162, kQueryClientData = 4163;

// A level is an index into the chosen performance table, whose value is in turn an index into the
// board's plan. Null means no board data or a level past the table, so callers have to test for
// it.
const FreqPlanEntry *level_entry(uint32_t level) {
  const PerfLevelConfig &p = g_cpu.perf;
  if (!g_cpu.bsp || level >= p.level_count) return nullptr;
  return &g_cpu.bsp->cpu_plan[p.levels[level]];
}

uint32_t max_khz() {
  const FreqPlanEntry *e = level_entry(g_cpu.perf.max_level);
  return e ? e->hz / 1000 : 0;
}

ClockDomainRecord *cpu_domain() { return g_cpu.clock ? g_cpu.clock->domain : nullptr; }

// The rail client is created when cpu_main is initialized. A request before that is fatal, because
// the processor must not change speed without its voltage vote.
void rail_request(uint32_t level) {
  if (!g_cpu.rail) ERR_FATAL(level, 0, 0);
  npa_issue_request(g_cpu.rail, level);
}

// Moves the processor mux to entry without touching the rail (sleep and
// restore keep the vote of the running level).
int switch_quiet(ClockDriverContext *ctx, const FreqPlanEntry *e) {
  // Both callers hold the driver lock and have a current entry, so the domain exists. The new
  // source is enabled before the mux moves and the old one released after it, so the processor
  // always has a running source. When both entries share a source, its count is left alone.
  ClockDomainRecord *d = cpu_domain();
  ClockSourceRecord *src = Clock_MapSource(ctx, e->mux.source), *old = d->source;
  if (!src) return CLOCK_ERROR_INTERNAL;
  if (src != old && Clock_EnableSourceInternal(ctx, src, true) != 0) return CLOCK_ERROR_INTERNAL;
  HAL_clk_ConfigClockMux(d->hal, &e->mux);
  d->active = e;
  if (src != old && old && Clock_DisableSourceInternal(ctx, old, true, false) != 0) return CLOCK_ERROR_INTERNAL;
  d->source = src;
  g_cpu.current = e;
  return 0;
}

// Puts the processor on the boot entry by hand, records that state, and then moves to the initial
// level through Clock_SetCPUConfig. The hand-made start is needed because the normal path compares
// against a source, a vote and a current entry that do not exist yet.
int init_cpu(ClockDriverContext *ctx) {
  ClockRecord *c;
  if (Clock_FindClock(ctx, "brisa_clk_internal", &c) != 0) return CLOCK_ERROR_INTERNAL;
  g_cpu.clock = c;
  const PerfLevelConfig &first = g_cpu.bsp->perf[0];
  if (g_cpu.bsp->boot_level >= first.level_count) return CLOCK_ERROR_INTERNAL;
  const FreqPlanEntry *boot = &g_cpu.bsp->cpu_plan[first.levels[g_cpu.bsp->boot_level]];
  ClockSourceRecord *src = Clock_MapSource(ctx, boot->mux.source);
  if (!src) return CLOCK_ERROR_INTERNAL;
  HAL_clk_EnableSourceVote(boot->mux.source);
  HAL_clk_ConfigClockMux(c->domain->hal, &boot->mux);
  rail_request(boot->level);
  c->domain->vote.level = (uint8_t)boot->level;
  // This PLL is turned off only after the mux has been set to the boot entry.
  HAL_clk_DisableSource(HAL_CLK_SOURCE_APCSPLL0, 0, nullptr);
  // These fields must be filled before the calls below, which use them to decide what to enable,
  // raise or release.
  c->domain->source = src;
  c->domain->active = boot;
  g_cpu.current = boot;
  if (Clock_EnableClockRecord(ctx, c) != 0) return CLOCK_ERROR_INTERNAL;
  if (g_cpu.bsp->init_level >= first.level_count) return CLOCK_ERROR_INTERNAL;
  return Clock_SetCPUConfig(ctx, &g_cpu.bsp->cpu_plan[first.levels[g_cpu.bsp->init_level]]) == 0
             ? 0
             : CLOCK_ERROR_INTERNAL;
}

// A limit (a limit-max client such as thermal mitigation's) caps the state
// the driver is handed: that state must not be exceeded.
bool limited(npa_resource *r, npa_resource_state khz) {
  // With a definition maximum of 1,100,000 kHz and an active maximum of 800,000, a state of
  // 800,000 counts as limited, and set_cpu_hz then rounds down. A state of 600,000 is under the
  // cap and rounds up as usual.
  return r->active_max < r->definition->max && khz >= r->active_max;
}

// Rounds a rate to a level, relying on levels rising in frequency. With levels of 400, 800 and
// 1100 MHz, a request for 900 gives 800 when at_most is set and 1100 otherwise. A request outside
// the range falls back to the lowest or highest level. If no entry is found, Clock_SetCPUConfig
// rejects the null.
int set_cpu_hz(ClockDriverContext *ctx, uint32_t hz, bool at_most) {
  const PerfLevelConfig &p = g_cpu.perf;
  const FreqPlanEntry *pick = nullptr;
  if (at_most) {
    for (uint32_t l = p.min_level; l <= p.max_level; l++) {
      const FreqPlanEntry *e = level_entry(l);
      if (e && e->hz <= hz) pick = e;
    }
    if (!pick) pick = level_entry(p.min_level);
  } else {
    for (uint32_t l = p.min_level; l <= p.max_level && !pick; l++) {
      const FreqPlanEntry *e = level_entry(l);
      if (e && e->hz >= hz) pick = e;
    }
    if (!pick) pick = level_entry(p.max_level);
  }
  return Clock_SetCPUConfig(ctx, pick);
}

// All ones is kept as it is, since multiplying it would wrap to a smaller rate; in set_cpu_hz it
// then ends at the highest level.
uint32_t to_hz(npa_resource_state khz) { return khz == 0xFFFFFFFFu ? khz : khz * 1000u; }
npa_resource_state current_khz() { return g_cpu.current ? g_cpu.current->hz / 1000 : 0; }

// Declared ahead because the node table names this driver, while the functions it calls use the
// resource table.
npa_resource_state cpu_driver(npa_resource *r, npa_client *client, npa_resource_state state);

// Drives "/clk/cpu" and returns the rate reached, not the one asked for, so the resource state
// shows the level really running.
npa_resource_state cpu_main(npa_resource *r, npa_client *client, npa_resource_state state) {
  ClockDriverContext *ctx = Clock_GetDriverContext();
  if (client->type == NPA_CLIENT_INITIALIZE) {
    g_cpu.rail = npa_create_sync_client(g_cpu.bsp->rail, "CPU", NPA_CLIENT_SUPPRESSIBLE, 0,
                                        const_cast<uint8_t *>(g_cpu.bsp->client_data));
    if (!g_cpu.rail || init_cpu(ctx) != 0) ERR_FATAL(0, 0, 0);
    return current_khz();
  }
  // In test mode the rate belongs to "/clk/cpu.test", so requests here change nothing and simply
  // report the current rate.
  if (!(g_cpu.flags & CLOCK_CPU_FLAG_TEST)) {
    // Any flag besides the test flag and bit 31 pins the processor to its top level, whatever
    // state was requested.
    bool pinned = g_cpu.flags & ~(CLOCK_CPU_FLAG_TEST | 0x80000000u);
    uint32_t hz = pinned ? max_khz() * 1000 : to_hz(state);
    if (set_cpu_hz(ctx, hz, !pinned && limited(r, state)) != 0) ERR_FATAL(hz, 0, 0);
  }
  return current_khz();
}

// The zero maximums and null query functions are placeholders that init_cpu_node fills in once the
// performance table is chosen.
npa_resource_definition g_cpu_resources[2] = {
    {
        .name = "/clk/cpu",
        .units = "KHz",
        .max = 0,
        .plugin = &npa_plugin_max,
        .attributes = NPA_RESOURCE_IMPULSE_UNCONDITIONAL,
        .data = nullptr,
        .query_fcn = nullptr,
        .link_query_fcn = nullptr,
        .handle = nullptr,
    },
    {
        .name = "/clk/cpu.test",
        .units = "KHz",
        .max = 0,
        .plugin = &npa_plugin_max,
        .attributes = NPA_RESOURCE_SINGLE_CLIENT,
        .data = nullptr,
        .query_fcn = nullptr,
        .link_query_fcn = nullptr,
        .handle = nullptr,
    },
};
npa_node_dependency g_cpu_deps[1] = {{nullptr, NPA_NO_CLIENT, nullptr}};
npa_node_definition g_cpu_node = {
    .name = "/node/clk/cpu",
    .driver_fcn = cpu_driver,
    .attributes = 0,
    .data = nullptr,
    .dependency_count = 1,
    .dependencies = g_cpu_deps,
    .resource_count = 2,
    .resources = g_cpu_resources,
};

// A nonzero state takes the processor over at that rate; zero hands it back to the requests on
// "/clk/cpu".
npa_resource_state cpu_test(npa_resource *, npa_client *client, npa_resource_state state) {
  ClockDriverContext *ctx = Clock_GetDriverContext();
  if (client->type == NPA_CLIENT_INITIALIZE) return state;
  if (state) {
    g_cpu.flags |= CLOCK_CPU_FLAG_TEST;
    if (set_cpu_hz(ctx, to_hz(state), false) != 0) ERR_FATAL(state, 0, 0);
    npa_resource *main = g_cpu_resources[0].handle;
    // The main resource's driver did not make this change, so its state is written here, under its
    // own lock, to keep queries on "/clk/cpu" correct.
    npa_resource_lock(main);
    npa_assign_resource_state(main, current_khz());
    npa_resource_unlock(main);
  } else {
    // The flag has to be cleared before the impulse, or cpu_main would still see test mode and
    // leave the test rate in place.
    g_cpu.flags &= ~CLOCK_CPU_FLAG_TEST;
    if (g_cpu.impulse) npa_issue_impulse_request(g_cpu.impulse);
  }
  return state;
}

npa_resource_state cpu_driver(npa_resource *r, npa_client *client, npa_resource_state state) {
  // While the node is being defined the handle can still be null, so the first calls are
  // recognized by their definition instead.
  if (r == g_cpu_resources[0].handle || (!g_cpu_resources[0].handle && r->definition == &g_cpu_resources[0]))
    return cpu_main(r, client, state);
  if (r->definition == &g_cpu_resources[1]) return cpu_test(r, client, state);
  return state;
}

npa_query_status cpu_query(npa_resource *, unsigned int id, npa_query_type *result) {
  const PerfLevelConfig &p = g_cpu.perf;
  // Both ends are included: levels 2 to 5 make 4. Id 4099 then means level 5, while 4100 matches
  // no case and is reported as unsupported.
  uint32_t count = p.max_level - p.min_level + 1;
  const FreqPlanEntry *e = nullptr;
  uint32_t value;
  if (id >= kQueryLevel && id < kQueryLevel + 32 && id - kQueryLevel < count) {
    e = level_entry(p.min_level + id - kQueryLevel);
    if (!e) return NPA_QUERY_UNSUPPORTED_QUERY_ID;
    value = e->hz / 1000;
  } else if (id == kQueryLevelCount) {
    value = count;
  } else if (id >= kQueryAtVoltage && id < kQueryAtVoltage + CLOCK_VREG_NUM_LEVELS) {
    // The offset from 4129 is a voltage level, and the answer is the fastest rate that level can
    // carry.
    if (Clock_FindCPUConfigForLevel(Clock_GetDriverContext(), id - kQueryAtVoltage, &e) != 0)
      return NPA_QUERY_UNSUPPORTED_QUERY_ID;
    value = e->hz / 1000;
  } else if (id == kQueryMinimum) {
    e = level_entry(p.min_level);
    if (!e) return NPA_QUERY_UNSUPPORTED_QUERY_ID;
    value = e->hz / 1000;
  } else if (id == kQueryVoltage) {
    value = g_cpu.current ? g_cpu.current->level : 0;
  } else if (id == kQueryClientData) {
    value = g_cpu.bsp->client_data[1];
  } else {
    return NPA_QUERY_UNSUPPORTED_QUERY_ID;
  }
  result->type = NPA_QUERY_TYPE_VALUE;
  result->data.value = value;
  return NPA_QUERY_SUCCESS;
}

void cpu_node_ready(void *, unsigned int, void *, unsigned int) {
  // This client can be made only once "/clk/cpu" exists, hence the callback. An impulse through it
  // makes the driver run again on the requests already held.
  g_cpu.impulse = npa_create_sync_client("/clk/cpu", "/clk/cpu/impulse", NPA_CLIENT_IMPULSE, 0, nullptr);
  if (!g_cpu.impulse) ERR_FATAL(0, 0, 0);
}

// The processor's clocks the RPM owns: {resource type, id} as the RPM names them.
constexpr uint32_t kRpmClk0 = RPM_KEY('c', 'l', 'k', '0');
const uint32_t g_rpm_ids[5][2] = {{kRpmClk0, 1},
                                  {RPM_KEY('f', 'l', 's', 'h'), 0},
                                  {RPM_KEY('c', 'l', 'k', '2'), 0},
                                  {RPM_KEY('c', 'l', 'k', '1'), 0},
                                  {kRpmClk0, 2}};
// Every clock the RPM keeps is a max-voted remote resource of its own key.
npa_remote_resource_definition rpm_clock(const char *name, const void *key, const char *units) {
  // remote_resource_name carries the address of a {type, id} pair and not text, so it must not be
  // read as a string. The pairs are static because the definitions keep pointing at them.
  return {
      .local_resource_name = name,
      .remote_resource_name = static_cast<const char *>(key),
      .protocol_type = NPA_RPM_PROTOCOL,
      .plugin = &npa_plugin_max,
      .driver_fcn = npa_remote_resource_available,
      .units = units,
      .max = 0xFFFFFFFF,
      .attributes = 0,
      .data = nullptr,
      .handle = nullptr,
  };
}

npa_remote_resource_definition g_rpm_resources[5] = {
    rpm_clock("/clk/kelp", g_rpm_ids[0], "STATE"),
    rpm_clock("/clk/flsh", g_rpm_ids[1], "KHz"),
    rpm_clock("/clk/bimc", g_rpm_ids[2], "KHz"),
    rpm_clock("/clk/pcnoc", g_rpm_ids[3], "KHz"),
    rpm_clock("/clk/dcvs.ena", g_rpm_ids[4], "Enable"),
};

void dcvs_enable_now(void *, unsigned int, void *, unsigned int) {
  // The handle is not stored, so the vote made here stays in force.
  npa_client_handle c = npa_create_sync_client("/clk/dcvs.ena", "/clock", NPA_CLIENT_REQUIRED, 0, nullptr);
  if (!c) ERR_FATAL(0, 0, 0);
  npa_issue_request(c, 1);
}

// Once the start-up groups have run, the RPM may scale the processor's
// clocks. The remote resource exists only once the RPM link is up, which a
// slow RPM may leave until after the groups: the vote then follows it.
void dcvs_enable() { npa_resource_available("/clk/dcvs.ena", dcvs_enable_now, nullptr); }

int init_cpu_node() {
  if (g_cpu.bsp->dcvs_enabled != 1) g_cpu.flags |= CLOCK_CPU_FLAG_DCVS_DISABLED;
  rcecb_register_name("initgroups", dcvs_enable);
  // The handles are cleared before each definition so that none from an earlier initialization is
  // carried over.
  for (npa_remote_resource_definition &r : g_rpm_resources) {
    r.handle = nullptr;
    npa_remote_define_resource(&r, 0);
  }
  // The rail's name is known only from the board data. The dependency brings the rail up first, so
  // cpu_main can create its client on it.
  g_cpu_deps[0] = {g_cpu.bsp->rail, NPA_NO_CLIENT, nullptr};
  for (npa_resource_definition &r : g_cpu_resources) {
    r.max = max_khz();
    r.query_fcn = cpu_query;
    r.handle = nullptr;
  }
  g_cpu_node.data = Clock_GetDriverContext();
  // The main resource starts at the top rate, and the test resource at 0, which means no test is
  // active.
  npa_resource_state initial[2] = {max_khz(), 0};
  npa_define_node(&g_cpu_node, initial, cpu_node_ready, nullptr);
  return 0;
}

}  // namespace

int Clock_InitImage(ClockDriverContext *ctx) {
  const void *v;
  if (Clock_GetPropertyValue("ClockImageBSP", &v) != 0) {
    Clock_Log(ctx, "Unable to get Clock BSP Property: ClockImageBSP.");
    return CLOCK_ERROR;
  }
  // Everything left from an earlier start is dropped before the board data is attached, since
  // level_entry and the resource drivers read this record.
  g_cpu = CpuClockContext{};
  g_cpu.bsp = static_cast<const ClockImageBSP *>(v);
  ctx->image = &g_cpu;
  const PerfLevelConfig *chosen = nullptr;
  // The first configuration that supports this hardware wins, so order in the board data matters.
  // Finding none is fatal, as there would be no levels to run at.
  for (uint32_t i = 0; i < g_cpu.bsp->perf_count && !chosen; i++)
    if (Clock_IsBSPSupported(&g_cpu.bsp->perf[i].version)) chosen = &g_cpu.bsp->perf[i];
  if (!chosen) ERR_FATAL(0, 0, 0);
  g_cpu.perf = *chosen;
  if (Clock_InitXO(ctx) != 0) ERR_FATAL(0, 0, 0);
  Clock_SetSourceConfig(ctx, HAL_CLK_SOURCE_APCSPLL0, 0);
  // This comes after the performance table is copied, because the resource maximums are computed
  // from it.
  if (init_cpu_node() != 0) ERR_FATAL(0, 0, 0);
  if (g_cpu.bist_enabled) {
    if (g_cpu.bist_log_size == 0) g_cpu.bist_log_size = 65536;
    Clock_RunCPUBIST(ctx);
  }
  return 0;
}

int Clock_SetCPUFrequency(ClockDriverContext *ctx, uint32_t hz) { return set_cpu_hz(ctx, hz, false); }

// Finds the fastest entry that runs at voltage level v or lower. With entries needing levels 3, 4
// and 6, a v of 5 returns the second. The search stops at the first entry that needs more, so
// levels must not fall as frequency rises. It fails if even the lowest needs more than v.
int Clock_FindCPUConfigForLevel(ClockDriverContext *, uint32_t v, const FreqPlanEntry **out) {
  const PerfLevelConfig &p = g_cpu.perf;
  const FreqPlanEntry *found = nullptr;
  for (uint32_t l = p.min_level; l <= p.max_level; l++) {
    const FreqPlanEntry *e = level_entry(l);
    if (!e || e->level > v) break;
    found = e;
  }
  if (!found) return CLOCK_ERROR;
  *out = found;
  return 0;
}

// The normal path for a processor switch. Source and voltage are made ready before the mux moves,
// and whatever is no longer needed is given up after it. Errors are collected in rc so that each
// path after the lock reaches the unlock.
int Clock_SetCPUConfig(ClockDriverContext *ctx, const FreqPlanEntry *e) {
  if (!e) return CLOCK_ERROR_NO_CONFIG;
  // Entries are compared by address, so callers pass entries of the board's plan and not copies.
  if (e == g_cpu.current) return 0;
  ClockDomainRecord *d = cpu_domain();
  ClockSourceRecord *src = Clock_MapSource(ctx, e->mux.source);
  if (!src || !d) return CLOCK_ERROR_INTERNAL;
  Clock_Lock(ctx);
  ClockSourceRecord *old = d->source;
  int rc = 0;
  if (src != old && Clock_EnableSourceInternal(ctx, src, true) != 0) rc = CLOCK_ERROR_INTERNAL;
  // The rail must be up before the source is reconfigured or the processor speeds up; the lower
  // vote waits until the mux has moved.
  if (rc == 0 && e->level > d->vote.level) rail_request(e->level);
  if (rc == 0 && e->source_config && Clock_ConfigSource(ctx, src, e->source_config) != 0) rc = CLOCK_ERROR_INTERNAL;
  if (rc == 0) {
    HAL_clk_ConfigClockMux(d->hal, &e->mux);
    if (e->level < d->vote.level) rail_request(e->level);
    if (src != old && old && Clock_DisableSourceInternal(ctx, old, true, false) != 0) rc = CLOCK_ERROR_INTERNAL;
    // The records are updated even if releasing the old source failed, because the mux has already
    // moved.
    d->source = src;
    d->active = e;
    d->vote.level = (uint8_t)e->level;
    g_cpu.current = e;
  }
  Clock_Unlock(ctx);
  return rc;
}

// With the cache flush flag, the processor first moves to the board's sleep level and the running
// entry is remembered for Clock_ProcessorRestore. Without it nothing is remembered and the restore
// does nothing. Modes other than halt and power collapse only do this clock part.
int Clock_ProcessorSleep(DalDeviceHandle *, uint32_t mode, uint32_t flags) {
  ClockDriverContext *ctx = Clock_GetDriverContext();
  if (!(flags & CLOCK_SLEEP_FLAG_L2CACHE_FLUSH)) {
    g_cpu.saved = nullptr;
  } else {
    const FreqPlanEntry *sleep = level_entry(g_cpu.bsp ? g_cpu.bsp->sleep_level : 0);
    if (!sleep || !g_cpu.current) return CLOCK_ERROR_INTERNAL;
    Clock_Lock(ctx);
    const FreqPlanEntry *running = g_cpu.current;
    int rc = sleep == running ? 0 : switch_quiet(ctx, sleep);
    // Set only after a real switch. If the collapse below fails the entry stays saved, so a
    // restore can still bring the old rate back.
    if (rc == 0 && sleep != running) g_cpu.saved = running;
    // The lock is released before the processor halts or collapses, so it is not held through the
    // sleep.
    Clock_Unlock(ctx);
    if (rc != 0) return rc;
  }
  if (mode == CLOCK_SLEEP_MODE_HALT) {
    if (vekt_power_collapse(0, flags & 0x10, 0) != 0) return CLOCK_ERROR_INTERNAL;
  } else if (mode == CLOCK_SLEEP_MODE_POWER_COLLAPSE) {
    if (vekt_power_collapse((flags & 0x2) ? 2 : 1, flags & 0x10, 0) != 0) return CLOCK_ERROR_INTERNAL;
  }
  return 0;
}

int Clock_ProcessorRestore(DalDeviceHandle *, uint32_t, uint32_t) {
  ClockDriverContext *ctx = Clock_GetDriverContext();
  if (!g_cpu.saved) return 0;
  Clock_Lock(ctx);
  int rc = switch_quiet(ctx, g_cpu.saved);
  // Cleared only on success, so a failed restore can be tried again.
  if (rc == 0) g_cpu.saved = nullptr;
  Clock_Unlock(ctx);
  return rc;
}

// At the current voltage, this picks the fastest level the present rail vote allows, so speed may
// rise without a higher vote. In any other mode it sends an impulse so the ordinary requests
// decide again, and reports the resulting rate.
int Clock_SetCPUFrequencyAtVoltage(DalDeviceHandle *, uint32_t mode, uint32_t *hz) {
  ClockDriverContext *ctx = Clock_GetDriverContext();
  if (hz) *hz = 0;
  if (!g_cpu.current) return CLOCK_ERROR_INTERNAL;
  if (mode == CLOCK_CPU_AT_CURRENT_VOLTAGE) {
    const FreqPlanEntry *e;
    if (Clock_FindCPUConfigForLevel(ctx, g_cpu.current->level, &e) != 0) return CLOCK_ERROR_INTERNAL;
    if (Clock_SetCPUConfig(ctx, e) != 0) return CLOCK_ERROR_INTERNAL;
    // The rate was changed without a request, so the resource's state is updated by hand to match.
    if (npa_resource *r = g_cpu_resources[0].handle) {
      npa_resource_lock(r);
      npa_assign_resource_state(r, e->hz / 1000);
      npa_resource_unlock(r);
    }
    if (hz) *hz = e->hz;
    return 0;
  }
  if (g_cpu.impulse) npa_issue_impulse_request(g_cpu.impulse);
  if (hz) *hz = g_cpu.current->hz;
  return 0;
}

// ---- the RNG clock ----------------------------------------------------------

namespace {

DalDeviceHandle *g_rng_handle;
ClockIdType g_rng_id;
// Counts the votes taken before the hookup; while it is nonzero the register vote is held.
uint32_t g_rng_pending;
constexpr uint32_t kBranchVote = 0x01845004u, kPrngStatus = 0x01813004u;

}  // namespace

// Votes for the RNG clock made before the driver is up go straight to the
// branch vote register; the hookup turns them into device references.
int Clock_RngAcquire() {
  if (g_rng_handle && g_rng_id) return DalClock_EnableClock(g_rng_handle, g_rng_id) == 0 ? 0 : CLOCK_ERROR_INTERNAL;
  // Only the first early vote writes the register; later ones are just counted.
  if (g_rng_pending == 0) {
    board_reg_write32(kBranchVote, (board_reg_read32(kBranchVote) & 0x001BF7FFu) | 0x100);
    uint32_t polls = 0;
    // Bit 31 is polled until it clears, with 1 us after each busy read. The 151st busy read gives
    // up, after 150 waits.
    while (board_reg_read32(kPrngStatus) & 0x80000000u) {
      if (++polls > 150) return CLOCK_ERROR;
      HAL_clk_BusyWait(1);
    }
  }
  g_rng_pending++;
  return 0;
}

void Clock_RngRelease() {
  if (g_rng_handle && g_rng_id) {
    DalClock_DisableClock(g_rng_handle, g_rng_id);
    return;
  }
  // A release with nothing pending does nothing. The last one clears the 0x100 bit that the first
  // acquire set, which is the only difference between the two masks.
  if (g_rng_pending && --g_rng_pending == 0)
    board_reg_write32(kBranchVote, board_reg_read32(kBranchVote) & 0x001BF6FFu);
}

// Calling this again after success does nothing. Until then, both the handle and the id must be
// set before acquire and release use the driver.
int Clock_RngHookup(ClockDriverContext *) {
  if (g_rng_handle && g_rng_id) return 0;
  if (DalDev_AttachById(DALDEVICEID_CLOCK, &g_rng_handle) != DAL_SUCCESS) ERR_FATAL(0, 0, 0);
  if (DalClock_GetClockId(g_rng_handle, "gcc_prng_ahb_clk", &g_rng_id) != 0) return CLOCK_ERROR_INTERNAL;
  // Each early vote becomes one device reference, so a holder who acquired before the hookup can
  // release after it and the counts still balance.
  for (; g_rng_pending; g_rng_pending--)
    if (DalClock_EnableClock(g_rng_handle, g_rng_id) != 0) return CLOCK_ERROR_INTERNAL;
  return 0;
}

// Forgets the driver's state only; no clock, vote or client is released here.
void Clock_ImageReset() {
  g_cpu = CpuClockContext{};
  g_rng_handle = nullptr;
  g_rng_id = 0;
  g_rng_pending = 0;
}
