// The bus configuration layer: what the arbiter calls with a port's
// aggregated bandwidth. An RPM-owned port becomes a "bmas"/"bslv"/"blat"
// vote (the active or next-active set gets the total, the sleep set what
// required clients asked); any other master gets its QoS registers
// programmed here through the QoS hardware layer.
#include <string.h>

#include <optional>

#include "dal.h"
#include "dalprop.h"
#include "err.h"
#include "hwio.h"
#include "icb_internal.h"
#include "rpm.h"
#include "vekt.h"

namespace {

// Turns a port's aggregated bandwidth or latency into RPM requests or QoS register writes.
// icb_cfg_init reads the board's records from properties into the shared state g, maps and
// initialises the hardware, then waits for the clock nodes; clocks_ready finishes the setup and
// marks the layer ready. A vote finds its port by id and goes through rpm_vote, which notes the
// last message for icb_cfg_rpm_wait, or through apply_local_qos to the programmer for the bus
// kind. Local QoS programming and the masters' RPM votes hold g.mutex, which attach has to create
// first.
constexpr uint32_t kBmas = RPM_KEY('b', 'm', 'a', 's'), kBslv = RPM_KEY('b', 's', 'l', 'v'),
                   kBlat = RPM_KEY('b', 'l', 'a', 't');
// kBw carries 8-byte values in bmas and bslv requests, kLtns a 4-byte value in blat requests.
constexpr uint32_t kBw = RPM_KEY('b', 'w', 0, 0), kLtns = RPM_KEY('l', 't', 'n', 's');

// A step of icb_cfg_init that fails after attach leaves the state at kWaiting, so a later call
// returns 0 without trying again. A failed attach leaves kNotStarted and can be retried.
enum : uint32_t { kNotStarted = 0, kWaiting = 1, kReady = 2 };

struct cfg_state {
  uint32_t state;
  bool attached;
  DalPropHandle props;
  vekt_mutex_t mutex;
  DalDeviceHandle *hwio;
  DalDeviceHandle *clock;
  // One scratch buffer reused by every RPM request. It is null until icb_cfg_init creates it, and
  // until then rpm_vote sends nothing.
  kvp_t *kvp;
  // Id of the newest RPM message not yet waited for; 0 means there is none.
  uint32_t last_msg;
  // Null when the board has no such property; halt and unhalt then answer
  // ICB_CFG_HALT_NOT_CONFIGURED.
  icb_tcsr_info *tcsr;
  uint32_t bus_count, master_count, slave_count, clock_count;
  icb_cfg_bus *const *buses;
  icb_cfg_master *const *masters;
  icb_cfg_slave *const *slaves;
  const char *const *clock_names;
};
cfg_state g;

// Runs on first use, from a property read or from init. The attached flag is set only when
// everything succeeded, so a failure is retried on the next call.
bool attach() {
  if (g.attached) return true;
  if (DalProp_GetHandleByName("/core/buses/icb/arb", &g.props) != DAL_SUCCESS) return false;
  if (vekt_pimutex_init(&g.mutex) != VEKT_OK) return false;
  if (DalDev_AttachById(DALDEVICEID_HWIO, &g.hwio) != DAL_SUCCESS ||
      DalDev_AttachById(DALDEVICEID_CLOCK, &g.clock) != DAL_SUCCESS) {
    // The retry initialises the mutex again, so this one must be gone first.
    vekt_pimutex_destroy(&g.mutex);
    return false;
  }
  g.attached = true;
  return true;
}

// Linear search that tolerates a missing list and null entries. Master and slave ids are separate
// number spaces: id 0 can name one of each, so the two lookups must not be merged.
icb_cfg_master *find_master(uint32_t id) {
  for (uint32_t i = 0; g.masters && i < g.master_count; i++)
    if (g.masters[i] && g.masters[i]->id == id) return g.masters[i];
  return nullptr;
}

icb_cfg_slave *find_slave(uint32_t id) {
  for (uint32_t i = 0; g.slaves && i < g.slave_count; i++)
    if (g.slaves[i] && g.slaves[i]->id == id) return g.slaves[i];
  return nullptr;
}

// A zero id is not recorded, which leaves the previous message as the one to wait for.
void remember(uint32_t msg) {
  if (msg) g.last_msg = msg;
}

// Only what required clients asked stays with the RPM while the processor
// sleeps; a sleep value equal to the active one is an invalidation, so the
// RPM keeps one value.
void rpm_vote(uint32_t type, uint32_t id, uint32_t key, uint32_t size, uint64_t total, uint64_t required,
              bool next_awake) {
  if (!g.kvp) return;
  kvp_clear(g.kvp);
  kvp_put(g.kvp, key, size, &total);  // little-endian: a 4-byte value is the low word
  remember(rpm_post_request(next_awake ? RPM_NEXT_ACTIVE_SET : RPM_ACTIVE_SET, type, id, g.kvp));
  // With total 300 and required 100, the awake set gets 300 and the sleep set 100. With both at
  // 300, the sleep request goes out with no data.
  if (required == total) {
    remember(rpm_post_request(RPM_SLEEP_SET, type, id, nullptr));
    return;
  }
  // The buffer still holds the awake total; the sleep request must carry the required value alone.
  kvp_clear(g.kvp);
  kvp_put(g.kvp, key, size, &required);
  remember(rpm_post_request(RPM_SLEEP_SET, type, id, g.kvp));
}

// Rounds up so that a share is not less than what was asked: 1001 over 2 ports gives 501. A zero
// divisor gives 0.
uint64_t ceil_div(uint64_t a, uint64_t b) { return b ? (a + b - 1) / b : 0; }
uint64_t percent_of(uint64_t b, uint32_t pct) { return pct ? ceil_div(b * pct, 100) : 0; }

// Programs each QoS port of a BIMC master in the order priority, bandwidth, mode. Mode 2 skips the
// first two, and mode 0 needs no bandwidth.
void apply_bimc(icb_cfg_master *m, icb_qos_bimc *q, uint64_t selection, uint64_t bandwidth) {
  auto *info = static_cast<icb_bimc_info *>(m->bus->info);
  // Slot 1 is chosen only when the threshold flag is set and selection is strictly above the
  // threshold; a selection equal to it stays in slot 0.
  uint32_t i = (q->flags & ICB_QOS_MODE_BY_THRESHOLD) && selection > q->mode_threshold ? 1 : 0;
  if (q->applied[i]) return;
  uint32_t mode = q->mode[i];
  bool fixed = q->flags & ICB_QOS_FIXED_BW;
  for (uint32_t n = 0; n < m->port_count; n++) {
    uint32_t p = m->qos_ports[n];
    if (mode != 2) {
      // Without a fixed bandwidth and with nothing asked, there is no rate to regulate at. The
      // port drops to mode 0 with zero priority, which also clears its regulator.
      if (mode == 1 && !fixed && bandwidth == 0) {
        mode = 0;  // for this port and the ones after it
        const icb_bimc_priority zero{};
        bimc_hal_set_priority(info, p, 0, &zero);
      } else {
        bimc_hal_set_priority(info, p, mode, &q->priority);
      }
      if (mode != 0) {
        // The master's bandwidth is split evenly over its ports, and the thresholds are
        // percentages of that share. A share of 1000 with 110, 100 and 90 percent gives 1100, 1000
        // and 900.
        uint64_t b = ceil_div(fixed ? q->bw : bandwidth, m->port_count);
        const icb_bimc_bandwidth bw = {b, q->window, percent_of(b, q->thr_high_pct), percent_of(b, q->thr_med_pct),
                                       percent_of(b, q->thr_low_pct)};
        bimc_hal_set_bandwidth(info, p, &bw);
      }
    }
    bimc_hal_set_mode(info, p, mode);
  }
  // Both slots drive the same registers, so programming one makes the other's mark stale. Without
  // this, crossing the threshold and coming back would leave the wrong slot in the hardware.
  q->applied[0] = q->applied[1] = 0;
  // Only settings that don't depend on the voted bandwidth are marked; a mode that follows the
  // vote has to be programmed again each time.
  if (fixed || q->mode[i] == 0 || q->mode[i] == 2) q->applied[i] = 1;
}

void apply_noc(icb_cfg_master *m, icb_qos_noc *q, uint64_t bandwidth) {
  auto *info = static_cast<icb_noc_info *>(m->bus->info);
  if (q->applied) return;
  uint32_t mode = q->mode;
  bool fixed = q->flags & ICB_QOS_FIXED_BW;
  if (icb_noc_limiter *l = m->limiter) {
    uint64_t limit = ~0ull;
    // Only mode 1 sets a real limit, shared over the limiter's indexes. Other modes, or a vote of
    // 0 without a fixed bandwidth, pass all ones, which the HAL clamps to its largest field value.
    if (mode == 1) limit = fixed ? ceil_div(q->bw, l->index_count) : bandwidth ? ceil_div(bandwidth, l->index_count) : ~0ull;
    for (uint32_t n = 0; n < l->index_count; n++) noc_hal_set_limit(l, l->indexes[n], l->level, limit);
    if (mode == 1) mode = 0;  // the limiter does the regulating
  }
  for (uint32_t n = 0; n < m->port_count; n++) {
    uint32_t p = m->qos_ports[n];
    if (mode != 2) {
      if (mode == 1 && !fixed && bandwidth == 0) {
        mode = 0;
        const icb_noc_priority zero{};
        noc_hal_set_priority(info, p, &zero);
      } else {
        noc_hal_set_priority(info, p, &q->priority);
      }
      if (mode != 0) {
        const icb_noc_bandwidth bw = {ceil_div(fixed ? q->bw : bandwidth, m->port_count), q->window};
        noc_hal_set_bandwidth(info, p, &bw);
      }
    }
    noc_hal_set_mode(info, p, mode);
  }
  // Tests the configured mode, not the local copy, which the limiter or a zero vote may have
  // turned into 0. Marking on the copy would stop later votes from reaching the hardware.
  if (fixed || q->mode == 0 || q->mode == 2) q->applied = 1;
}

// An override record wins over the default one. Both are untyped, so the record's type must match
// the bus kind that selects the cast.
void apply_local_qos(icb_cfg_master *m, uint64_t selection, uint64_t bandwidth) {
  if (!m->qos_ports) return;
  vekt_mutex_guard lock(&g.mutex);
  void *q = m->qos_override ? m->qos_override : m->qos_default;
  if (!q || !m->bus) return;
  if (m->bus->kind == ICB_BUS_BIMC) apply_bimc(m, static_cast<icb_qos_bimc *>(q), selection, bandwidth);
  else if (m->bus->kind == ICB_BUS_NOC) apply_noc(m, static_cast<icb_qos_noc *>(q), bandwidth);
}

bool map_region(const char *name, uint32_t *base) { return HWIO_MapRegion(g.hwio, name, base) == DAL_SUCCESS; }

// Called once the clock nodes named in icb_cfg_init exist, since the clients need them. A client
// that can't be created is fatal.
void clocks_ready(void *, unsigned int, void *, unsigned int) {
  for (uint32_t i = 0; i < g.bus_count; i++) {
    icb_cfg_bus *b = g.buses[i];
    for (uint32_t c = 0; c < b->cfg_clock_count; c++) {
      b->cfg_clock_clients[c] =
          npa_create_sync_client(b->cfg_clock_names[c], "/icb/axicfg", NPA_CLIENT_REQUIRED, 0, nullptr);
      if (!b->cfg_clock_clients[c]) ERR_FATAL(i, c, 0);
    }
    for (uint32_t d = 0; d < b->power_domain_count; d++)
      DalClock_GetPowerDomainId(g.clock, b->power_domain_names[d], &b->power_domain_ids[d]);
    for (uint32_t c = 0; c < b->dal_clock_count; c++)
      DalClock_GetClockId(g.clock, b->dal_clock_names[c], &b->dal_clock_ids[c]);
  }
  g.state = kReady;
  npa_define_marker("/bus/axicfg/inited");
}

}  // namespace

// Answers 0 for a missing property as well as for a stored 0. List and record properties come back
// as an address in the 32-bit value, which the callers cast.
uint32_t icb_cfg_get_property(const char *name) {
  if (!attach()) return 0;
  DalPropValue v{};
  return DalProp_GetValue(&g.props, name, 0, &v) == DAL_SUCCESS ? v.value : 0;
}

uint32_t icb_cfg_init(void) {
  if (g.state != kNotStarted) return g.state == kReady;
  if (!attach()) return 0;
  g.state = kWaiting;
  g.tcsr = reinterpret_cast<icb_tcsr_info *>(icb_cfg_get_property("icb_cfg_tcsr_info"));
  if (g.tcsr) {
    if (!map_region(g.tcsr->name, &g.tcsr->base)) return 0;
    vekt_mutex_guard lock(&g.mutex);
    tcsr_hal_init(g.tcsr);
  }
  g.bus_count = icb_cfg_get_property("icb_cfg_bus_count");
  // With no buses there are no clocks to wait for, so the layer is ready at once.
  if (g.bus_count == 0) {
    g.state = kReady;
    return 1;
  }
  g.buses = reinterpret_cast<icb_cfg_bus *const *>(icb_cfg_get_property("icb_cfg_bus_list"));
  if (!g.buses) return 0;
  for (uint32_t i = 0; i < g.bus_count; i++) {
    icb_cfg_bus *b = g.buses[i];
    // Only an ICB_BUS_NONE bus may lack a hardware record; the others are dereferenced below.
    if (!b || (!b->info && b->kind != ICB_BUS_NONE)) return 0;
    if (b->skip_init) continue;
    if (b->kind == ICB_BUS_BIMC) {
      auto *info = static_cast<icb_bimc_info *>(b->info);
      if (!map_region(b->name, &info->base)) return 0;
      vekt_mutex_guard lock(&g.mutex);
      bimc_hal_init(info);
    } else if (b->kind == ICB_BUS_NOC) {
      auto *info = static_cast<icb_noc_info *>(b->info);
      if (!map_region(b->name, &info->base)) return 0;
      vekt_mutex_guard lock(&g.mutex);
      noc_hal_init(info);
    } else if (b->kind != ICB_BUS_NONE) {
      return 0;
    }
  }
  g.master_count = icb_cfg_get_property("icb_cfg_master_count");
  g.masters = reinterpret_cast<icb_cfg_master *const *>(icb_cfg_get_property("icb_cfg_master_list"));
  for (uint32_t i = 0; g.masters && i < g.master_count; i++) {
    icb_noc_limiter *l = g.masters[i] ? g.masters[i]->limiter : nullptr;
    if (l && !map_region(l->name, &l->base)) return 0;
  }
  g.slave_count = icb_cfg_get_property("icb_cfg_slave_count");
  g.slaves = reinterpret_cast<icb_cfg_slave *const *>(icb_cfg_get_property("icb_cfg_slave_list"));
  g.kvp = kvp_create(64);
  if (g.kvp) {
    g.clock_count = icb_cfg_get_property("icb_cfg_clk_count");
    g.clock_names = reinterpret_cast<const char *const *>(icb_cfg_get_property("icb_cfg_clock_node_list"));
    npa_resources_available(g.clock_count, g.clock_names, clocks_ready, nullptr);
  }
  // Gives 1 only if clocks_ready has already run by now; otherwise the layer becomes ready later.
  return g.state == kReady;
}

uint32_t icb_cfg_master_vote(uint32_t id, uint64_t selection, uint64_t total, uint64_t required, bool next_awake) {
  icb_cfg_master *m = find_master(id);
  if (!m) return ICB_CFG_UNKNOWN_PORT;
  if (m->rpm_owned) {
    // An RPM-owned master on any other kind of bus sends nothing, yet the vote still answers 0.
    if (m->bus && (m->bus->kind == ICB_BUS_BIMC || m->bus->kind == ICB_BUS_NOC)) {
      vekt_mutex_guard lock(&g.mutex);
      rpm_vote(kBmas, id, kBw, 8, total, required, next_awake);
    }
  } else {
    apply_local_qos(m, selection, total);
  }
  return 0;
}

uint32_t icb_cfg_slave_vote(uint32_t id, uint64_t total, uint64_t required, bool next_awake) {
  icb_cfg_slave *s = find_slave(id);
  // A slave has no local QoS path here, so one the RPM doesn't own answers like an unknown id.
  if (!s || !s->rpm_owned) return ICB_CFG_UNKNOWN_PORT;
  rpm_vote(kBslv, id, kBw, 8, total, required, next_awake);
  return 0;
}

uint8_t icb_cfg_master_has_latency(uint32_t id) {
  icb_cfg_master *m = find_master(id);
  return m ? m->latency_votes : 0;
}

uint32_t icb_cfg_latency_vote(uint32_t id, uint32_t all, uint32_t required, bool next_awake) {
  icb_cfg_master *m = find_master(id);
  if (!m || !m->latency_votes) return ICB_CFG_UNKNOWN_PORT;
  rpm_vote(kBlat, id, kLtns, 4, all, required, next_awake);
  return 0;
}

// Waits on the newest message only, then forgets it. With wait false the pending id is dropped
// without waiting.
void icb_cfg_rpm_wait(bool wait) {
  if (wait && g.last_msg) rpm_barrier(g.last_msg);
  g.last_msg = 0;
}

// With take_mutex false the caller has to provide the exclusion itself.
uint32_t icb_cfg_halt_master(uint32_t id, bool take_mutex) {
  icb_cfg_master *m = find_master(id);
  if (!g.tcsr || !m || !m->halt_port) return ICB_CFG_HALT_NOT_CONFIGURED;
  if (*m->halt_port >= g.tcsr->port_count) return ICB_CFG_HALT_FAILED;
  // The optional lets the guard be conditional and still live until the register access has
  // returned.
  std::optional<vekt_mutex_guard> lock;
  if (take_mutex) lock.emplace(&g.mutex);
  return tcsr_hal_halt_port(g.tcsr, *m->halt_port) ? 0 : ICB_CFG_HALT_FAILED;
}

uint32_t icb_cfg_unhalt_master(uint32_t id, bool take_mutex) {
  icb_cfg_master *m = find_master(id);
  if (!g.tcsr || !m || !m->halt_port) return ICB_CFG_HALT_NOT_CONFIGURED;
  std::optional<vekt_mutex_guard> lock;
  if (take_mutex) lock.emplace(&g.mutex);
  return tcsr_hal_unhalt_port(g.tcsr, *m->halt_port) ? 0 : ICB_CFG_HALT_FAILED;
}

// What an earlier kernel run made lived in its heap: forgotten, not freed.
void icb_cfg_reset_state(void) { g = cfg_state{}; }
