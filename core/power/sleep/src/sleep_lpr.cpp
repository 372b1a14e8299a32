// The "/sleep/lpr" resource and the low-power-resource registry: owners of
// a low-power resource register it through their client and then send the
// bitmask of its modes that may be entered; a pre-synthesized mode becomes
// usable once every one of its component modes is enabled.
#include "sleep_lpr.h"

#include <stdarg.h>
#include <string.h>

#include "err.h"
#include "memheap.h"
#include "npa_resource.h"
#include "vekt.h"

namespace {

struct register_args {
  sleep_lpr *lpr;
  npa_client_handle client;
};

CLprRegistry g_registry;
vekt_mutex_t g_solver_lock;

constexpr uint32_t kWarning = 0, kRequests = 1, kInfo = 2, kProfiling = 3;
#define log_to(level, ...) sleep_log_printf(level, __VA_ARGS__)

// ---- latencies ----------------------------------------------------------------

enum which { kEnter, kExit, kBackoff };

bool is_table(const sleep_latency &l) { return l.kind == SLEEP_LATENCY_TABLE && l.table; }
bool backoff_is_table(const sleep_lprm *m) {
  return is_table(m->backoff) || (m->backoff.kind == SLEEP_LATENCY_NONE && is_table(m->exit_latency));
}
bool all_tables(const CLprm *p) {
  for (uint32_t c = 0; c < p->component_count; c++) {
    const sleep_lprm *m = p->components[c];
    if (!is_table(m->enter_latency) || !is_table(m->exit_latency) || !backoff_is_table(m)) return false;
  }
  return true;
}

uint32_t evaluate(const sleep_latency &l, const sleep_freq_lut *lut) {
  switch (l.kind) {
  case SLEEP_LATENCY_TABLE: return l.table ? l.table[lut ? lut->mode_table_index : 0] : 0;
  case SLEEP_LATENCY_FUNCTION: return l.function ? l.function(lut ? lut->frequency : 0) : 0;
  default: return 0;
  }
}

uint32_t component_latency(sleep_lprm *m, which w, const sleep_freq_lut *lut, uint32_t cycle) {
  const sleep_latency &l = w == kEnter ? m->enter_latency
                           : w == kExit ? m->exit_latency
                           : m->backoff.kind == SLEEP_LATENCY_NONE ? m->exit_latency
                                                                   : m->backoff;
  sleep_latency_cache *c = m->cache;
  uint32_t *key = c ? (w == kEnter ? &c->enter_key : w == kExit ? &c->exit_key : &c->backoff_key) : nullptr;
  uint32_t *value = c ? (w == kEnter ? &c->enter : w == kExit ? &c->exit : &c->backoff) : nullptr;
  if (key && cycle != 0 && *key == cycle) return *value;
  uint32_t v = evaluate(l, lut);
  if (key) {
    *key = cycle;
    *value = v;
  }
  return v;
}

uint32_t sum(CLprm *p, which w, const sleep_freq_lut *lut, uint32_t cycle) {
  uint64_t total = 0;
  for (uint32_t c = 0; c < p->component_count; c++) {
    uint64_t v = component_latency(p->components[c], w, lut, cycle);
    total = total + v < total ? ~0ull : total + v;
  }
  return total > 0xFFFFFFFFull ? 0xFFFFFFFFu : (uint32_t)total;
}

uint32_t cached(CLprm *p, uint32_t *cache, which w, const sleep_freq_lut *lut, uint32_t cycle) {
  bool slot_ok = cache && lut && lut->data_slot < p->slot_count;
  if (slot_ok && cache[lut->data_slot]) return cache[lut->data_slot];
  uint32_t v = sum(p, w, lut, cycle);
  if (slot_ok) cache[lut->data_slot] = v;
  return v;
}

uint32_t round_trip(CLprm *p, const sleep_freq_lut *lut) {
  uint64_t v = (uint64_t)CLprm_get_enter_latency(p, lut, 0) + CLprm_get_exit_latency(p, lut, 0);
  return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : (uint32_t)v;
}

// Grows a per-slot array to count entries, the new ones zero.
template <typename T> void grow(T *&array, uint32_t old_count, uint32_t count) {
  auto *n = static_cast<T *>(sys_calloc(count, sizeof(T)));
  if (!n) ERR_FATAL(count, 0, 0);
  for (uint32_t i = 0; i < old_count; i++) n[i] = array[i];
  sys_free(array);
  array = n;
}

// The fastest usable mode of the three at a slot, or null when none is
// usable or one of the usable ones has latencies that are not all tables.
CLprm *fastest(CLpr *l, const sleep_freq_lut *lut) {
  CLprm *best = nullptr;
  for (CLprm *m : l->modes) {
    if (m->disabled) continue;
    if (!all_tables(m)) return nullptr;
    if (!best || round_trip(m, lut) < round_trip(best, lut)) best = m;
  }
  return best;
}

// Keeps every slot's fastest mode as p became usable or unusable, and the
// idle plugin's latency input with the first table's.
void update_min_modes(CLprm *p, bool usable) {
  CLpr *l = p->parent;
  sleep_solver_lock();
  for (sleep_freq_lut *lut = freq_lut_list_head(0); lut; lut = lut->next) {
    if (lut->data_slot >= g_registry.slot_count) continue;
    CLprm *&min = g_registry.min_mode[lut->data_slot];
    if (usable) {
      if (!all_tables(p)) min = nullptr;
      else if ((!min && l->enabled_count == 1) || (min && round_trip(p, lut) < round_trip(min, lut))) min = p;
    } else if (min == p || !min) {
      min = l->enabled_count == 0 ? nullptr : fastest(l, lut);
    }
  }
  sleep_freq_lut *first = freq_lut_list_head(0);
  if (first && l->enabled_count > 0 && g_registry.latency_client && first->data_slot < g_registry.slot_count) {
    CLprm *min = g_registry.min_mode[first->data_slot];
    uint32_t v = min ? round_trip(min, first) : 0;
    if (v != g_registry.last_latency) {
      g_registry.last_latency = v;
      sleep_solver_unlock();
      npa_issue_request(g_registry.latency_client, v);
      return;
    }
  }
  sleep_solver_unlock();
}

// ---- the registry -----------------------------------------------------------

// The idle plugin resource that the registry's clients steer: "SWFI only"
// while no synthesized mode is usable.
void plugin_available(void *, unsigned int, void *, unsigned int) {
  g_registry.registry_client =
      npa_create_sync_client("/sleep/idle/plugin", "SleepRegistryClient", NPA_CLIENT_REQUIRED, 0, nullptr);
  g_registry.latency_client =
      npa_create_sync_client("/sleep/idle/plugin", "SleepRegistryModeLatencyClient", NPA_CLIENT_CUSTOM1, 0, nullptr);
  if (!g_registry.registry_client || !g_registry.latency_client) ERR_FATAL(0, 0, 0);
  CLpr *l = g_registry.synth_lpr;
  if (!l || l->enabled_count == 0) npa_issue_request(g_registry.registry_client, 1);
}

void register_synth(const sleep_pre_synth_lpr *def) {
  if (!def) {
    log_to(kWarning, 0, "ERROR (message: \"NULL Pre-Synthesized Lpr\")");
    ERR_FATAL(0, 0, 0);
  }
  uint32_t cores = def->sharing_cores ? def->sharing_cores : 1;
  if (cores & (cores - 1)) ERR_FATAL(def, cores, 0);
  log_to(kInfo, 2, "Registering pre-synthesized LPR (Name: \"%s\") (Sharing Cores: 0x%08x)", def->name, cores);
  if (g_registry.synth_lpr) ERR_FATAL(def, 0, 0);
  if (def->mode_count != SLEEP_SYNTH_MODES || !def->modes) ERR_FATAL(def, def->mode_count, 0);
  auto *lpr = static_cast<CLpr *>(sys_calloc(1, sizeof(CLpr)));
  if (!lpr) ERR_FATAL(def, 0, 0);
  lpr->registry = &g_registry;
  lpr->sharing_cores = cores;
  lpr->definition = def;
  for (uint32_t i = 0; i < SLEEP_SYNTH_MODES; i++) {
    const sleep_synth_mode_def &md = def->modes[i];
    auto *m = static_cast<CLprm *>(sys_calloc(1, sizeof(CLprm)));
    if (!m) ERR_FATAL(def, i, 0);
    m->name = md.name;
    m->parent = lpr;
    m->disabled = 1;
    m->components = md.components;
    m->component_count = md.component_count;
    bool enter_tables = true, exit_tables = true, backoff_tables = true;
    for (uint32_t c = 0; c < md.component_count; c++) {
      sleep_lprm *comp = md.components[c];
      if (comp->parent_count >= SLEEP_LPRM_MAX_PARENTS) ERR_FATAL(def, i, c);
      comp->parents[comp->parent_count++] = m;
      enter_tables &= is_table(comp->enter_latency);
      exit_tables &= is_table(comp->exit_latency);
      backoff_tables &= backoff_is_table(comp);
      comp->enter_count = 0;
      comp->enter_time = comp->time_in_mode = comp->total_time = 0;
    }
    // One mode table on this processor: one summed enter latency.
    if (enter_tables) {
      m->static_enter = static_cast<uint32_t *>(sys_calloc(1, sizeof(uint32_t)));
      if (!m->static_enter) ERR_FATAL(def, i, 0);
      sleep_freq_lut table0{0, 0, 0, nullptr};
      m->static_enter[0] = sum(m, kEnter, &table0, 0);
    }
    if (exit_tables) grow(m->exit_cache, 0, 1);
    if (backoff_tables) grow(m->backoff_cache, 0, 1);
    m->slot_count = 1;
    m->entered = static_cast<sleep_lprm **>(sys_calloc(md.component_count ? md.component_count : 1, sizeof(void *)));
    if (!m->entered) ERR_FATAL(def, i, 0);
    lpr->modes[i] = m;
  }
  g_registry.synth_lpr = lpr;
}

// One component of p changed; the synthesized mode may have become usable
// or unusable with it.
void update_parent(CLprm *p, bool enabled) {
  if (!enabled) {
    // A component that went away takes its cached sums with it.
    if (p->exit_cache) memset(p->exit_cache, 0, p->slot_count * sizeof(uint32_t));
    if (p->backoff_cache) memset(p->backoff_cache, 0, p->slot_count * sizeof(uint32_t));
  }
  if (enabled) {
    if (++p->enabled_components > p->component_count) ERR_FATAL(p, p->enabled_components, 0);
  } else {
    if (p->enabled_components == 0) ERR_FATAL(p, 0, 0);
    p->enabled_components--;
  }
  uint8_t disabled = p->enabled_components == p->component_count ? 0 : 1;
  if (disabled == p->disabled) return;
  p->disabled = disabled;
  CLpr *l = p->parent;
  if (!disabled) {
    if (++l->enabled_count > SLEEP_SYNTH_MODES) ERR_FATAL(l, l->enabled_count, 0);
  } else {
    if (l->enabled_count == 0) ERR_FATAL(l, 0, 0);
    l->enabled_count--;
  }
  if (l->enabled_count <= 1 && g_registry.registry_client) {
    if (l->enabled_count == 0) npa_issue_request(g_registry.registry_client, 1);
    else if (!disabled) npa_complete_request(g_registry.registry_client);
  }
  update_min_modes(p, !disabled);
}

void propagate(sleep_lprm *m) {
  if (!m->lpr || !m->lpr->registered || m->parent_count == 0) {
    log_to(kRequests, 3,
           "  Mode is not a component of any synthesized mode (lpr: \"%s\") (lprm: \"%s\") (registered: %d)",
           m->lpr ? m->lpr->name : "", m->name, m->lpr ? m->lpr->registered : 0);
    return;
  }
  if (m->enabled) {
    for (uint32_t i = m->parent_count; i-- > 0;) update_parent(m->parents[i], true);
  } else {
    for (uint32_t i = 0; i < m->parent_count; i++) update_parent(m->parents[i], false);
  }
}

// ---- registering a low-power resource ----------------------------------------

void register_lpr(npa_resource *r, sleep_lpr *lpr, npa_client *client) {
  if (!lpr || !client || client->resource != r) ERR_FATAL(lpr, client, 0);
  // The global sleep configuration would disable resources or modes here; it
  // holds nothing on this system.
  for (uint32_t i = 0; i < lpr->mode_count; i++) lpr->modes[i].lpr = lpr;
  npa_resource_lock(r);
  if (lpr->registered) {
    log_to(kWarning, 1, "ERROR (message: \"Sleep LPR is already registered\") (LPR Name: \"%s\")", lpr->name);
    npa_resource_unlock(r);
    ERR_FATAL(lpr, 0, 0);
  }
  if (lpr->init) {
    log_to(kInfo, 1, "Initializing Resource (Name: \"%s\")", lpr->name);
    lpr->init();
  }
  if (!lpr->sharing_cores) lpr->sharing_cores = 1;
  log_to(kInfo, 2, "Registering LPR (Name: \"%s\") (Shared Cores Mask: 0x%08x)", lpr->name, lpr->sharing_cores);
  for (uint32_t i = 0; i < lpr->mode_count; i++) {
    sleep_lprm &m = lpr->modes[i];
    if (!m.enter) m.enter = [](uint64_t) {};
    if (!m.exit) m.exit = [] {};
    m.attributes |= SLEEP_LPRM_IGNORE_SHARING | SLEEP_LPRM_NO_PROFILING;
    m.sharing_count = 1;
    if (!(m.attributes & SLEEP_LPRM_NO_CACHE) && !m.cache) {
      m.cache = static_cast<sleep_latency_cache *>(sys_calloc(1, sizeof(sleep_latency_cache)));
      if (!m.cache)
        log_to(kWarning, 2,
               "WARNING (message: \"Malloc failure for caching data. Some optimizations will not be performed.\") "
               "(LPR: \"%s\") (LPRM: \"%s\")",
               lpr->name, m.name);
    }
  }
  auto *sc = static_cast<sleep_client *>(sys_calloc(1, sizeof(sleep_client)));
  if (!sc) {
    log_to(kWarning, 2, "Memory allocation failure (LPR: \"%s\") (Client: 0x%x)", lpr->name, client);
    ERR_FATAL(lpr, 0, 0);
  }
  *sc = {lpr, 0};
  client->resource_data = sc;
  lpr->registered = 1;
  npa_resource_unlock(r);
}

// ---- the resource -------------------------------------------------------------

npa_resource_state lpr_update(npa_resource *, npa_client *) { return 0; }

void lpr_destroy_client(npa_client *c) {
  sys_free(c->resource_data);
  c->resource_data = nullptr;
}

const npa_resource_plugin g_lpr_plugin = {
    .update_fcn = lpr_update,
    .supported_clients = NPA_CLIENT_REQUIRED,
    .create_client_fcn = nullptr,
    .destroy_client_fcn = lpr_destroy_client,
    .create_client_ex_fcn = nullptr,
    .cancel_client_fcn = nullptr,
};

npa_resource_state lpr_driver(npa_resource *r, npa_client *c, npa_resource_state) {
  if (c->type == NPA_CLIENT_INITIALIZE) {
    register_synth(&sleep_synth_lpr);
    return 0;
  }
  npa_resource_state request = NPA_PENDING_REQUEST(c).state;
  sleep_client_request(r, c, request);
  return request;
}

npa_query_status lpr_query(npa_resource *r, unsigned int id, npa_query_type *q) {
  switch (id) {
  case SLEEP_LPR_QUERY_REGISTRY:
    q->type = SLEEP_LPR_QUERY_TYPE_REFERENCE;
    q->data.reference = &g_registry;
    return NPA_QUERY_SUCCESS;
  case SLEEP_LPR_QUERY_REGISTER: {
    if (q->type != SLEEP_LPR_QUERY_TYPE_REFERENCE || !q->data.reference) ERR_FATAL(q->type, 0, 0);
    auto *args = static_cast<register_args *>(q->data.reference);
    register_lpr(r, args->lpr, args->client);
    return NPA_QUERY_SUCCESS;
  }
  default: return NPA_QUERY_UNSUPPORTED_QUERY_ID;
  }
}

npa_resource_definition g_lpr_resource = {
    .name = SLEEP_LPR_RESOURCE,
    .units = "bitmask",
    .max = 0xFFFFFFFFu,
    .plugin = &g_lpr_plugin,
    .attributes = NPA_RESOURCE_DRIVER_UNCONDITIONAL,
    .data = nullptr,
    .query_fcn = lpr_query,
    .link_query_fcn = nullptr,
    .handle = nullptr,
};
npa_node_definition g_lpr_node = {
    .name = "/node/sleep/lpr",
    .driver_fcn = lpr_driver,
    .attributes = 0,
    .data = nullptr,
    .dependency_count = 0,
    .dependencies = nullptr,
    .resource_count = 1,
    .resources = &g_lpr_resource,
};

}  // namespace

extern "C" npa_resource_state sleep_client_request(npa_resource *r, npa_client *c, npa_resource_state request) {
  if (!r || !c) {
    log_to(kRequests, 2, "Null Client or Resource (Resource: 0x%x) (Client: 0x%x)", r, c);
    return 0;
  }
  auto *sc = static_cast<sleep_client *>(c->resource_data);
  if (!sc) {
    log_to(kRequests, 2, "Null Client Sleep Request (Resource: 0x%x) (Client: 0x%x)", r, c);
    return 0;
  }
  sleep_lpr *lpr = sc->lpr;
  uint32_t mode_bits = lpr->mode_count >= 32 ? 0xFFFFFFFFu : (1u << lpr->mode_count) - 1;
  uint32_t disable = sc->mask & ~request & mode_bits;
  uint32_t enable = request & ~sc->mask & mode_bits;
  for (uint32_t i = 0; i < lpr->mode_count; i++) {
    sleep_lprm &m = lpr->modes[i];
    uint32_t bit = 1u << i;
    if (m.config_disabled) {
      disable &= ~bit;
      enable &= ~bit;
    } else if (disable & bit) {
      m.enabled = 0;
      log_to(kRequests, 2, "Mode disabled (lpr: %s) (lprm: %s)", lpr->name, m.name);
    } else if (enable & bit) {
      m.enabled = 1;
      log_to(kRequests, 2, "Mode enabled (lpr: %s) (lprm: %s)", lpr->name, m.name);
    }
  }
  uint32_t changed = enable | disable;
  if (enable < disable) {
    for (uint32_t i = 0; i < lpr->mode_count; i++)
      if (changed & (1u << i)) propagate(&lpr->modes[i]);
  } else {
    for (uint32_t i = lpr->mode_count; i-- > 0;)
      if (changed & (1u << i)) propagate(&lpr->modes[i]);
  }
  sc->mask = request;
  return 0;
}

extern "C" void sleep_lpr_register(sleep_lpr *lpr, npa_client_handle client) {
  if (!lpr || !client) ERR_FATAL(lpr, client, 0);
  register_args args{lpr, client};
  npa_query_type q{};
  q.type = SLEEP_LPR_QUERY_TYPE_REFERENCE;
  q.data.reference = &args;
  if (npa_query_by_client(client, SLEEP_LPR_QUERY_REGISTER, &q) != NPA_QUERY_SUCCESS ||
      q.type != SLEEP_LPR_QUERY_TYPE_REFERENCE)
    ERR_FATAL(lpr, q.type, 0);
}

extern "C" sleep_lpr *sleep_lpr_find(const char *name) {
  if (!name) return nullptr;
  for (sleep_lpr *lpr : sleep_lpr_table)
    if (strcmp(lpr->name, name) == 0) return lpr;
  return nullptr;
}

extern "C" int sleep_lpr_register_by_name(const char *name, npa_client_handle client) {
  sleep_lpr *lpr = sleep_lpr_find(name);
  if (!lpr) {
    log_to(kWarning, 1, "WARNING (message: \"Sleep LPR not found\") (LPR Name: \"%s\")", name ? name : "");
    return 1;
  }
  sleep_lpr_register(lpr, client);
  return 0;
}

extern "C" CLpr *lpr_registry_get_synth_lpr(CLprRegistry *registry, int32_t core) {
  if (core == -1) core = 0;
  if (!registry || core != 0) ERR_FATAL(registry, core, 0);
  return registry->synth_lpr;
}

extern "C" int lpr_registry_has_enabled_mode(CLprRegistry *registry, int32_t core) {
  CLpr *l = lpr_registry_get_synth_lpr(registry, core);
  return l && l->enabled_count != 0;
}

extern "C" uint32_t lpr_registry_min_mode_latency(CLprRegistry *registry, const sleep_freq_lut *lut) {
  if (!registry) ERR_FATAL(0, 0, 0);
  if (lut && lut->data_slot < registry->slot_count && registry->min_mode[lut->data_slot])
    return round_trip(registry->min_mode[lut->data_slot], lut);
  CLpr *l = registry->synth_lpr;
  if (!l || l->enabled_count == 0) return 0;
  uint32_t best = 0xFFFFFFFFu;
  for (CLprm *m : l->modes)
    if (!m->disabled && round_trip(m, lut) < best) best = round_trip(m, lut);
  return best;
}

extern "C" void lpr_registry_add_slot(CLprRegistry *registry, const sleep_freq_lut *lut) {
  if (!registry || !lut) ERR_FATAL(registry, lut, 0);
  uint32_t need = lut->data_slot + 1;
  if (registry->slot_count < need) {
    grow(registry->min_mode, registry->slot_count, need);
    registry->slot_count = need;
  }
  CLpr *l = registry->synth_lpr;
  if (!l) return;
  for (CLprm *m : l->modes) {
    if (m->slot_count < need) {
      if (m->exit_cache) grow(m->exit_cache, m->slot_count, need);
      if (m->backoff_cache) grow(m->backoff_cache, m->slot_count, need);
      m->slot_count = need;
    }
    for (uint32_t c = 0; c < m->component_count; c++) {
      sleep_lprm *comp = m->components[c];
      if (comp->slot_count < need) {
        grow(comp->enter_count_by_table, comp->slot_count, need);
        comp->slot_count = need;
      }
    }
  }
  registry->min_mode[lut->data_slot] = l->enabled_count == 0 ? nullptr : fastest(l, lut);
}

extern "C" uint32_t CLprm_get_enter_latency(CLprm *p, const sleep_freq_lut *lut, uint32_t cycle_id) {
  if (p->static_enter) return p->static_enter[lut ? lut->mode_table_index : 0];
  return sum(p, kEnter, lut, cycle_id);
}

extern "C" uint32_t CLprm_get_exit_latency(CLprm *p, const sleep_freq_lut *lut, uint32_t cycle_id) {
  return cached(p, p->exit_cache, kExit, lut, cycle_id);
}

extern "C" uint32_t CLprm_get_backoff(CLprm *p, const sleep_freq_lut *lut, uint32_t cycle_id) {
  return cached(p, p->backoff_cache, kBackoff, lut, cycle_id);
}

extern "C" void CLprm_enter(CLprm *p, uint64_t wakeup, int32_t data_slot) {
  p->wakeup_time = wakeup;
  for (uint32_t c = 0; c < p->component_count; c++) {
    sleep_lprm *m = p->components[c];
    p->entered[c] = m;
    bool ignore = (m->attributes & SLEEP_LPRM_IGNORE_SHARING) != 0;
    if (!ignore && __atomic_sub_fetch(&m->sharing_count, 1, __ATOMIC_SEQ_CST) != 0) continue;
    if (m->lpr) m->lpr->enter_count++;
    m->enter_count++;
    if (data_slot >= 0 && (uint32_t)data_slot < m->slot_count) m->enter_count_by_table[data_slot]++;
    uint64_t now = sleep_os_get_time();
    if (!ignore || !m->lpr || m->lpr->sharing_cores == 1) m->enter_time = now;
    log_to(kProfiling, 4, "Mode entering (lpr: %s) (lprm: %s) (Enter Time: 0x%llx)", m->lpr ? m->lpr->name : "",
           m->name, now);
    m->enter(wakeup);
  }
}

extern "C" void CLprm_exit(CLprm *p, int32_t) {
  for (uint32_t c = p->component_count; c-- > 0;) {
    sleep_lprm *m = p->entered[c];
    if (!m) continue;
    uint64_t now = sleep_os_get_time();
    log_to(kProfiling, 4, "Mode exiting (lpr: %s) (lprm: %s) (Exit Time: 0x%llx)", m->lpr ? m->lpr->name : "",
           m->name, now);
    bool ignore = (m->attributes & SLEEP_LPRM_IGNORE_SHARING) != 0;
    if (ignore || __atomic_add_fetch(&m->sharing_count, 1, __ATOMIC_SEQ_CST) == 1) {
      m->exit();
      if (!ignore || !m->lpr || m->lpr->sharing_cores == 1) {
        m->time_in_mode = sleep_os_get_time() - m->enter_time;
        m->total_time += m->time_in_mode;
      }
    }
    p->entered[c] = nullptr;
  }
}

extern "C" void sleep_solver_lock(void) { vekt_pimutex_lock(&g_solver_lock); }
extern "C" void sleep_solver_unlock(void) { vekt_pimutex_unlock(&g_solver_lock); }

extern "C" void sleep_lpr_init(void) {
  sleep_lpr_defs_reset();
  g_registry = CLprRegistry{};
  freq_lut_reset();
  vekt_pimutex_init(&g_solver_lock);
  npa_resource_available("/sleep/idle/plugin", plugin_available, nullptr);
  g_lpr_resource.handle = nullptr;
  npa_resource_state initial = 0;
  npa_define_node(&g_lpr_node, &initial, nullptr, nullptr);
}
