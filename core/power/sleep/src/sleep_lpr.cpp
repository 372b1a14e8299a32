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
#include "ulog.h"

namespace {

struct register_args {
  sleep_lpr *lpr;
  npa_client_handle client;
};

struct logs {
  ULogHandle warning;   // level 0
  ULogHandle requests;  // level 1
  ULogHandle info;      // level 2
};
logs L;
CLprRegistry g_registry;

void log_to(ULogHandle h, uint32_t count, const char *format, ...) {
  if (!h) return;
  va_list args;
  va_start(args, format);
  ULogFront_VPrintf(h, count, format, args);
  va_end(args);
}

ULogHandle make_log(const char *name, uint32_t size) {
  ULogHandle h = nullptr;
  int rc = ULogFront_CreateLog(&h, name, size, ULOG_FLAG_HEAP | ULOG_FLAG_READABLE | ULOG_FLAG_MANAGED, ULOG_LOCK_OS);
  if (rc == ULOG_ERR_ALREADY_CREATED) return ULogCore_FindLog(name);
  if (rc != ULOG_SUCCESS) ERR_FATAL(rc, 0, 0);
  return h;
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
    log_to(L.warning, 0, "ERROR (message: \"NULL Pre-Synthesized Lpr\")");
    ERR_FATAL(0, 0, 0);
  }
  uint32_t cores = def->sharing_cores ? def->sharing_cores : 1;
  if (cores & (cores - 1)) ERR_FATAL(def, cores, 0);
  log_to(L.info, 2, "Registering pre-synthesized LPR (Name: \"%s\") (Sharing Cores: 0x%08x)", def->name, cores);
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
    *m = {md.name, lpr, 1, md.components, md.component_count, 0};
    for (uint32_t c = 0; c < md.component_count; c++) {
      sleep_lprm *comp = md.components[c];
      if (comp->parent_count >= SLEEP_LPRM_MAX_PARENTS) ERR_FATAL(def, i, c);
      comp->parents[comp->parent_count++] = m;
      comp->enter_count = 0;
    }
    lpr->modes[i] = m;
  }
  g_registry.synth_lpr = lpr;
}

// One component of p changed; the synthesized mode may have become usable
// or unusable with it.
void update_parent(CLprm *p, bool enabled) {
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
  // The fastest usable mode per frequency table, and the latency vote on
  // the idle plugin made from it, wait for the solver's frequency tables.
}

void propagate(sleep_lprm *m) {
  if (!m->lpr || !m->lpr->registered || m->parent_count == 0) {
    log_to(L.requests, 3,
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
    log_to(L.warning, 1, "ERROR (message: \"Sleep LPR is already registered\") (LPR Name: \"%s\")", lpr->name);
    npa_resource_unlock(r);
    ERR_FATAL(lpr, 0, 0);
  }
  if (lpr->init) {
    log_to(L.info, 1, "Initializing Resource (Name: \"%s\")", lpr->name);
    lpr->init();
  }
  if (!lpr->sharing_cores) lpr->sharing_cores = 1;
  log_to(L.info, 2, "Registering LPR (Name: \"%s\") (Shared Cores Mask: 0x%08x)", lpr->name, lpr->sharing_cores);
  for (uint32_t i = 0; i < lpr->mode_count; i++) {
    sleep_lprm &m = lpr->modes[i];
    m.attributes |= SLEEP_LPRM_IGNORE_SHARING | SLEEP_LPRM_NO_PROFILING;
    m.sharing_count = 1;
  }
  auto *sc = static_cast<sleep_client *>(sys_calloc(1, sizeof(sleep_client)));
  if (!sc) {
    log_to(L.warning, 2, "Memory allocation failure (LPR: \"%s\") (Client: 0x%x)", lpr->name, client);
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

const npa_resource_plugin g_lpr_plugin = {lpr_update, NPA_CLIENT_REQUIRED, nullptr, lpr_destroy_client, nullptr,
                                          nullptr};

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

npa_resource_definition g_lpr_resource = {SLEEP_LPR_RESOURCE, "bitmask", 0xFFFFFFFFu, &g_lpr_plugin,
                                          NPA_RESOURCE_DRIVER_UNCONDITIONAL, nullptr, lpr_query, nullptr, nullptr};
npa_node_definition g_lpr_node = {"/node/sleep/lpr", lpr_driver, 0, nullptr, 0, nullptr, 1, &g_lpr_resource};

}  // namespace

extern "C" npa_resource_state sleep_client_request(npa_resource *r, npa_client *c, npa_resource_state request) {
  if (!r || !c) {
    log_to(L.requests, 2, "Null Client or Resource (Resource: 0x%x) (Client: 0x%x)", r, c);
    return 0;
  }
  auto *sc = static_cast<sleep_client *>(c->resource_data);
  if (!sc) {
    log_to(L.requests, 2, "Null Client Sleep Request (Resource: 0x%x) (Client: 0x%x)", r, c);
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
      log_to(L.requests, 2, "Mode disabled (lpr: %s) (lprm: %s)", lpr->name, m.name);
    } else if (enable & bit) {
      m.enabled = 1;
      log_to(L.requests, 2, "Mode enabled (lpr: %s) (lprm: %s)", lpr->name, m.name);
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
    log_to(L.warning, 1, "WARNING (message: \"Sleep LPR not found\") (LPR Name: \"%s\")", name ? name : "");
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

extern "C" void sleep_init(void) {
  L.warning = make_log("Sleep WarningError", 256);
  L.requests = make_log("Sleep Requests", 1024);
  L.info = make_log("Sleep Info", 4096);
  sleep_lpr_defs_reset();
  g_registry = CLprRegistry{};
  // The idle plugin node, the idle hook and the solver wait for the sleep
  // framework's idle cycle; the registry steers the plugin once it exists.
  npa_resource_available("/sleep/idle/plugin", plugin_available, nullptr);
  g_lpr_resource.handle = nullptr;
  npa_resource_state initial = 0;
  npa_define_node(&g_lpr_node, &initial, nullptr, nullptr);
}
