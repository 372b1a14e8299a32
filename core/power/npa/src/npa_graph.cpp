// The resource graph: the name table, node definition and construction in any
// order, aliases, markers, availability callbacks, and disabling, enabling and
// re-plugging nodes.
#include <string.h>

#include <initializer_list>

#include "err.h"
#include "memheap.h"
#include "npa_internal.h"

npa_node_definition npa_aliased_node_def = {
    .name = "npa_aliased_node",
    .driver_fcn = nullptr,
    .attributes = 0,
    .data = nullptr,
    .dependency_count = 0,
    .dependencies = nullptr,
    .resource_count = 0,
    .resources = nullptr,
};

namespace npa {

namespace {

npa_resource_definition g_marker_def = {
    .name = "marker resource",
    .units = "none",
    .max = 0,
    .plugin = &npa_plugin_no_client,
    .attributes = 0,
    .data = nullptr,
    .query_fcn = nullptr,
    .link_query_fcn = nullptr,
    .handle = nullptr,
};
npa_resource_definition g_global_marker_def = {
    .name = "global marker resource",
    .units = "none",
    .max = 0,
    .plugin = &npa_plugin_no_client,
    .attributes = NPA_RESOURCE_GLOBAL_MARKER,
    .data = nullptr,
    .query_fcn = nullptr,
    .link_query_fcn = nullptr,
    .handle = nullptr,
};
npa_resource g_marker;
npa_resource g_global_marker;

constexpr const char kWaiterName[] = "Resource Available Callback";

bool name_ok(const char *name) { return name && strnlen(name, NPA_MAX_STR_LEN) < NPA_MAX_STR_LEN; }

npa_resource *new_placeholder() {
  auto *r = static_cast<npa_resource *>(take(&g.resource_pool, sizeof(npa_resource)));
  r->node_lock = Core_MutexCreate(CORE_MUTEX_KIND_OS, 0);
  r->event_lock = g.event_lock;
  r->log = g.log;
  return r;
}

bool is_declared(const npa_resource *r) {
  return r && !r->definition && r->node && r->node != &npa_aliased_node_def;
}

}  // namespace

npa_event *add_waiter(npa_resource *r, npa_callback callback, void *context) {
  auto *e = static_cast<npa_event *>(take(&g.event_pool, sizeof(npa_event)));
  e->type = NPA_TRIGGER_RESERVED_EVENT_0;
  e->name = kWaiterName;
  e->resource = r;
  e->callback = callback;
  e->context = context;
  lock(r->event_lock);
  e->next = r->events.waiting;
  if (e->next) e->next->prev = e;
  r->events.waiting = e;
  unlock(r->event_lock);
  return e;
}

namespace {

void notify_listeners(const char *name) {
  for (npa_list_elem *e = g.listeners.head; e; e = e->next) {
    auto *l = static_cast<continuation *>(e->data);
    l->callback(l->context, 0, const_cast<char *>(name), name_length(name));
  }
}

// A name now answers for resource. A name already in the table keeps its
// link, which takes the new record; the old record rides a fresh link on
// the pending list so that its waiters run once the lock is gone.
void link_name(const char *name, npa_resource *resource) {
  forget_earlier_run();
  auto *l = static_cast<npa_link *>(take(&g.link_pool, sizeof(npa_link)));
  l->name = name;
  l->resource = resource;
  lock(g.graph_lock);
  npa_link *existing = find_link(name);
  if (existing && is_constructed(existing->resource)) {
    const npa_node_definition *owner = existing->resource->node;
    NPA_LOG(g.log, 2, "\tFAILED resource \"%s\" already exists.Defined by node %s", name,
            owner ? owner->name : "(none)");
    ERR_FATAL(existing, 0, 0);
  }
  if (existing) {
    l->resource = existing->resource;
    existing->resource = resource;
    l->next = g.pending;
    g.pending = l;
  } else {
    l->next = g.links;
    if (g.links) g.links->prev = l;
    g.links = l;
  }
  unlock(g.graph_lock);
  if (is_constructed(resource)) notify_listeners(name);
}

npa_resource *record_of(const char *name) {
  npa_link *l = find_link(name);
  return l ? l->resource : nullptr;
}

bool available(const char *name) { return is_constructed(record_of(name)); }

bool same_definition(const npa_node_definition *a, const npa_node_definition *b) {
  if (a == b) return true;
  if (!a || !b || !same_name(a->name, b->name)) return false;
  if ((a->attributes & ~NPA_NODE_DISABLEABLE) != (b->attributes & ~NPA_NODE_DISABLEABLE)) return false;
  if (a->dependency_count != b->dependency_count || a->resource_count != b->resource_count) return false;
  for (uint32_t i = 0; i < a->dependency_count; i++)
    if (!same_name(a->dependencies[i].name, b->dependencies[i].name)) return false;
  for (uint32_t i = 0; i < a->resource_count; i++)
    if (!same_name(a->resources[i].name, b->resources[i].name)) return false;
  return true;
}

npa_resource_state *new_vector(uint32_t elements) {
  auto *v = static_cast<npa_resource_state *>(sys_calloc(elements ? elements : 1, sizeof(npa_resource_state)));
  if (!v) ERR_FATAL(elements, 0, 0);
  return v;
}

bool has_dependency_of(const npa_node_definition *node, uint32_t types) {
  for (uint32_t i = 0; i < node->dependency_count; i++)
    if (node->dependencies[i].client_type & types && node->dependencies[i].client_type != NPA_NO_CLIENT) return true;
  return false;
}

void make_vectors(npa_resource *r, const npa_node_definition *node) {
  const uint32_t n = r->definition->max;
  const uint32_t supported = r->active_plugin->supported_clients;
  if (r->active_plugin == &npa_plugin_identity) {
    if (supported & NPA_CLIENT_VECTOR) r->required_state_vector = new_vector(n);
    if (supported & NPA_CLIENT_SUPPRESSIBLE_VECTOR) r->suppressible_state_vector = new_vector(n);
    if (supported & NPA_CLIENT_SUPPRESSIBLE2_VECTOR) r->suppressible2_state_vector = new_vector(n);
    // Drivers read state_vector from their first call on.
    r->state_vector = r->semiactive_state_vector = r->required_state_vector;
  } else {
    r->state_vector = new_vector(n);
    r->semiactive_state_vector = r->required_state_vector = r->state_vector;
    if (r->definition->attributes & NPA_RESOURCE_SUPPRESSIBLE_AGGREGATE) r->required_state_vector = new_vector(n);
    if (has_dependency_of(node, NPA_CLIENT_SUPPRESSIBLE_VECTOR)) r->suppressible_state_vector = new_vector(n);
    if (supported & NPA_CLIENT_SUPPRESSIBLE2_VECTOR) {
      r->semiactive_state_vector = new_vector(n);
      if (has_dependency_of(node, NPA_CLIENT_SUPPRESSIBLE2_VECTOR)) r->suppressible2_state_vector = new_vector(n);
    }
  }
  r->definition->attributes |= NPA_RESOURCE_DRIVER_UNCONDITIONAL;
}

npa_resource *create_resource(npa_resource_definition *def, npa_node_definition *node, CoreMutex *node_lock) {
  if (!def->plugin) ERR_FATAL(def, 0, 0);
  auto *r = static_cast<npa_resource *>(take(&g.resource_pool, sizeof(npa_resource)));
  r->definition = def;
  r->node = node;
  r->node_lock = node_lock;
  r->event_lock = g.event_lock;
  r->log = g.log;
  r->active_plugin = def->plugin;
  r->active_max = def->max;
  r->internal = static_cast<npa_resource_internal *>(take(&g.internal_pool, sizeof(npa_resource_internal)));
  const uint32_t supported = def->plugin->supported_clients;
  if (supported & (NPA_CLIENT_SUPPRESSIBLE | NPA_CLIENT_SUPPRESSIBLE_VECTOR))
    def->attributes |= NPA_RESOURCE_SUPPRESSIBLE_AGGREGATE;
  if (supported & (NPA_CLIENT_SUPPRESSIBLE2 | NPA_CLIENT_SUPPRESSIBLE2_VECTOR))
    r->internal->flags |= NPA_INTERNAL_SUPPRESSIBLE2_PLUGIN;
  if (has_dependency_of(node, NPA_CLIENT_SUPPRESSIBLE | NPA_CLIENT_SUPPRESSIBLE_VECTOR))
    r->internal->flags |= NPA_INTERNAL_SUPPRESSIBLE_DEPENDENCY;
  if (has_dependency_of(node, NPA_CLIENT_SUPPRESSIBLE2 | NPA_CLIENT_SUPPRESSIBLE2_VECTOR))
    r->internal->flags |= NPA_INTERNAL_SUPPRESSIBLE2_DEPENDENCY;
  if (def->attributes & NPA_RESOURCE_VECTOR_STATE) make_vectors(r, node);
  if (def->attributes & NPA_RESOURCE_DRIVER_UNCONDITIONAL) def->attributes &= ~NPA_RESOURCE_FORCE_DRIVER;
  if (def->plugin->create_client_fcn && def->plugin->create_client_ex_fcn) ERR_FATAL(def, 0, 0);
  return r;
}

// Calls the driver with the framework's initialise client and makes the
// result the active state.
npa_resource_state initialise(npa_resource *r, npa_resource_state state) {
  npa_client init{};
  init.type = NPA_CLIENT_INITIALIZE;
  init.resource = r;
  init.resource_name = r->definition->name;
  init.name = r->node->name;
  init.log = r->log;
  npa_resource_state applied = r->node->driver_fcn(r, &init, state);
  assign_state(r, applied);
  return applied;
}

// Under the graph lock: the node's completion callback may define further
// nodes, and dependency clients take the dependencies' node locks inside it.
void construct_node(npa_node_definition *node, npa_callback callback, void *context) {
  NPA_LOG(g.log, 2, "npa_create_node (node: 0x%08x) (node_name: \"%s\")", node, node->name);
  CoreMutex *node_lock = (node->attributes & NPA_NODE_NO_LOCK) ? Core_MutexCreate(CORE_MUTEX_KIND_NULL, 0)
                                                               : Core_MutexCreate(CORE_MUTEX_KIND_OS, 0);
  if (!node_lock) ERR_FATAL(node, 0, 0);
  for (uint32_t i = 0; i < node->dependency_count; i++) {
    npa_node_dependency *dep = &node->dependencies[i];
    if (dep->client_type == NPA_NO_CLIENT) continue;
    dep->handle = npa_create_sync_client(dep->name, node->name, dep->client_type, 0, nullptr);
    if (!dep->handle) ERR_FATAL(node, i, dep->client_type);
  }
  for (uint32_t i = 0; i < node->resource_count; i++) {
    npa_resource_definition *def = &node->resources[i];
    npa_resource *declared = record_of(def->name);
    if (!is_declared(declared)) ERR_FATAL(node, i, declared);
    npa_resource *r = create_resource(def, node, node_lock);
    r->request_state = declared->request_state;
    r->index = i;
    def->handle = r;
  }
  for (uint32_t i = 0; i < node->resource_count; i++) {
    npa_resource *r = node->resources[i].handle;
    initialise(r, r->request_state);
    NPA_LOG(g.log, 4,
            "\tcreated resource (resource_name: \"%s\") (resource: 0x%08x) (initial state: %d) (active state: %d)",
            r->definition->name, r, r->request_state, r->active_state);
    r->request_state = 0;
  }
  for (uint32_t i = 0; i < node->resource_count; i++) link_name(node->resources[i].name, node->resources[i].handle);
  if (callback) callback(context, 0, const_cast<char *>(node->name), name_length(node->name));
  NPA_LOG(g.log, 2, "\tend npa_create_node (node: 0x%08x) (node_name: \"%s\")", node, node->name);
}

void dependency_walk(continuation *c);

void dependency_available(void *context, unsigned int, void *, unsigned int) {
  dependency_walk(static_cast<continuation *>(context));
}

// The node-definition continuation: {callback, context, node, next dependency}.
void dependency_walk(continuation *c) {
  auto *node = reinterpret_cast<npa_node_definition *>(c->word2);
  while (c->word3 < node->dependency_count) {
    const char *dep = node->dependencies[c->word3].name;
    c->word3++;
    if (available(dep)) continue;
    NPA_LOG(g.log, 2, "\tnode waiting on resource (node: \"%s\") (resource: \"%s\")", node->name, dep);
    wait_for_name(dep, dependency_available, c);
    return;
  }
  lock(g.graph_lock);
  npa_resource *first = record_of(node->resources[0].name);
  if (first->sequence & NPA_SEQUENCE_DISABLED) {
    // Resumed by npa_enable_node.
    add_waiter(first, dependency_available, c);
    unlock(g.graph_lock);
    return;
  }
  construct_node(node, c->callback, c->context);
  unlock(g.graph_lock);
  give(&g.event_pool, c);
}

// {callback, context, names, count, next index}
void resources_walk(continuation *c);

void resources_walk_cb(void *context, unsigned int, void *, unsigned int) {
  resources_walk(static_cast<continuation *>(context));
}

void resources_walk(continuation *c) {
  auto *names = reinterpret_cast<const char *const *>(c->word2);
  while (c->word4 < c->word3) {
    const char *name = names[c->word4];
    c->word4++;
    if (available(name)) continue;
    NPA_LOG(g.log, 3,
            "\tnpa_resources_available waiting on resource (resource: \"%s\") (callback: 0x%08x) (context: 0x%08x)",
            name, c->callback, c->context);
    wait_for_name(name, resources_walk_cb, c);
    return;
  }
  NPA_LOG(g.log, 2, "\tnpa_resources_available complete (callback: 0x%08x) (context: 0x%08x)", c->callback,
          c->context);
  c->callback(c->context, 0, const_cast<char **>(names), static_cast<unsigned int>(c->word3));
  give(&g.event_pool, c);
}

// {callback, context, resource name, alias name}
void alias_target_available(void *context, unsigned int, void *, unsigned int) {
  auto *c = static_cast<continuation *>(context);
  auto *resource_name = reinterpret_cast<const char *>(c->word2);
  auto *alias = reinterpret_cast<const char *>(c->word3);
  link_name(alias, record_of(resource_name));
  process_pending();
  if (c->callback) c->callback(c->context, 0, const_cast<char *>(alias), name_length(alias));
  NPA_LOG(g.log, 2, "\tend npa_alias_resource (resource: \"%s\") (alias: \"%s\")", resource_name, alias);
  give(&g.event_pool, c);
}

char *dup_name(const char *s) {
  if (!s) return nullptr;
  size_t n = strlen(s) + 1;
  auto *d = static_cast<char *>(sys_malloc(n));
  if (!d) ERR_FATAL(n, 0, 0);
  memcpy(d, s, n);
  return d;
}

void *dup_block(const void *src, size_t bytes) {
  if (!bytes) return nullptr;
  void *d = sys_malloc(bytes);
  if (!d) ERR_FATAL(bytes, 0, 0);
  memcpy(d, src, bytes);
  return d;
}

// The private copy npa_enable_node defines for a node nobody defined yet.
npa_node_definition *deep_copy(const npa_node_definition *node) {
  auto *n = static_cast<npa_node_definition *>(dup_block(node, sizeof *node));
  n->name = dup_name(node->name);
  n->dependencies = static_cast<npa_node_dependency *>(
      dup_block(node->dependencies, node->dependency_count * sizeof(npa_node_dependency)));
  for (uint32_t i = 0; i < n->dependency_count; i++) n->dependencies[i].name = dup_name(node->dependencies[i].name);
  n->resources = static_cast<npa_resource_definition *>(
      dup_block(node->resources, node->resource_count * sizeof(npa_resource_definition)));
  for (uint32_t i = 0; i < n->resource_count; i++) {
    n->resources[i].name = dup_name(node->resources[i].name);
    n->resources[i].units = dup_name(node->resources[i].units);
  }
  return n;
}

void check_node(const npa_node_definition *node) {
  if (!node || !name_ok(node->name) || !node->resources || node->resource_count == 0) ERR_FATAL(node, 0, 0);
}

}  // namespace

bool is_marker(const npa_resource *r) { return r == &g_marker || r == &g_global_marker; }
bool is_vector(const npa_resource *r) { return r->definition->attributes & NPA_RESOURCE_VECTOR_STATE; }

npa_query_status disabled_query_placeholder(npa_resource *, unsigned int, npa_query_type *) {
  return NPA_QUERY_UNSUPPORTED_QUERY_ID;
}

void reset_markers() {
  for (npa_resource *m : {&g_marker, &g_global_marker}) {
    *m = npa_resource{};
    m->definition = m == &g_marker ? &g_marker_def : &g_global_marker_def;
    m->active_plugin = &npa_plugin_no_client;
    m->node_lock = Core_MutexCreate(CORE_MUTEX_KIND_NULL, 0);
    m->event_lock = g.event_lock;
    m->log = g.log;
  }
}

// Lookups for client and event creation take no graph lock: links are only
// ever pushed at the head, so a walk sees a consistent list.
npa_link *find_link(const char *name) {
  forget_earlier_run();
  for (npa_link *l = g.links; l; l = l->next)
    if (same_name(l->name, name)) return l;
  return nullptr;
}

void wait_for_name(const char *name, npa_callback callback, void *context) {
  lock(g.graph_lock);
  npa_link *l = find_link(name);
  if (l && is_constructed(l->resource)) {
    unlock(g.graph_lock);
    callback(context, 0, const_cast<char *>(name), name_length(name));
    return;
  }
  npa_resource *r = l ? l->resource : nullptr;
  if (!r) {
    r = new_placeholder();
    if (l) l->resource = r;
    else link_name(name, r);
  }
  add_waiter(r, callback, context);
  unlock(g.graph_lock);
}

void process_pending() {
  for (;;) {
    lock(g.graph_lock);
    npa_link *l = g.pending;
    if (l) g.pending = l->next;
    unlock(g.graph_lock);
    if (!l) return;
    npa_resource *old = l->resource;
    if (!old || old->definition) ERR_FATAL(l, old, 0);
    lock(old->event_lock);
    npa_event *w = old->events.waiting;
    old->events.waiting = nullptr;
    unlock(old->event_lock);
    while (w) {
      npa_event *next = w->next;
      if (w->type != NPA_TRIGGER_RESERVED_EVENT_0) ERR_FATAL(w, w->type, 0);
      w->callback(w->context, 0, const_cast<char *>(l->name), name_length(l->name));
      give(&g.event_pool, w);
      w = next;
    }
    Core_MutexDestroy(old->node_lock);
    give(&g.resource_pool, old);
    give(&g.link_pool, l);
  }
}

}  // namespace npa

using namespace npa;

extern "C" void npa_define_marker(const char *marker_name) {
  if (!name_ok(marker_name)) ERR_FATAL(marker_name, 0, 0);
  NPA_LOG(g.log, 1, "npa_define_marker (name: \"%s\")", marker_name);
  link_name(marker_name, &g_marker);
  process_pending();
}

extern "C" void npa_define_marker_with_attributes(const char *marker_name, uint32_t attributes) {
  if (attributes != NPA_RESOURCE_GLOBAL_MARKER || !name_ok(marker_name)) ERR_FATAL(marker_name, attributes, 0);
  NPA_LOG(g.log, 1, "npa_define_marker_with_attributes (name: \"%s\") ", marker_name);
  link_name(marker_name, &g_global_marker);
  process_pending();
}

extern "C" void npa_define_node(npa_node_definition *node, const npa_resource_state *initial_states,
                                npa_callback callback, void *context) {
  check_node(node);
  if (!node->driver_fcn || (node->dependency_count && !node->dependencies)) ERR_FATAL(node, 0, 0);
  NPA_LOG(g.log, 4,
          "npa_define_node (node: 0x%08x) (node_name: \"%s\") (resource count: %d) (dependency count: %d)", node,
          node->name, node->resource_count, node->dependency_count);
  lock(g.graph_lock);
  for (uint32_t i = 0; i < node->resource_count; i++) {
    npa_resource_definition *def = &node->resources[i];
    if (!name_ok(def->name)) ERR_FATAL(node, i, 0);
    npa_resource_state initial = initial_states ? initial_states[i] : 0;
    NPA_LOG(g.log, 3, "\tdefine resource (name: \"%s\") (units: \"%s\") (initial state: %d)", def->name,
            def->units, initial);
    npa_link *l = find_link(def->name);
    npa_resource *r = l ? l->resource : nullptr;
    if (!r) {
      r = new_placeholder();
      if (l) l->resource = r;
      else link_name(def->name, r);
    } else if (!is_placeholder(r)) {
      NPA_LOG(g.log, 1, "\tFAILED resource %s already defined", def->name);
      ERR_FATAL(node, i, r);
    }
    r->node = node;
    r->request_state = initial;
  }
  unlock(g.graph_lock);
  for (uint32_t i = 0; i < node->dependency_count; i++)
    NPA_LOG(g.log, 3, "\tnode dependency (node: 0x%08x) (node_name: \"%s\") (dependency: \"%s\")", node,
            node->name, node->dependencies[i].name);
  continuation *c = take_continuation();
  c->callback = callback;
  c->context = context;
  c->word2 = reinterpret_cast<uintptr_t>(node);
  c->word3 = 0;
  dependency_walk(c);
  process_pending();
}

extern "C" void npa_alias_resource(const char *resource_name, const char *alias_name, npa_callback callback,
                                   void *context) {
  if (!resource_name || !name_ok(alias_name)) ERR_FATAL(resource_name, alias_name, 0);
  NPA_LOG(g.log, 2, "npa_alias_resource (resource: \"%s\") (alias: \"%s\")", resource_name, alias_name);
  lock(g.graph_lock);
  npa_link *l = find_link(alias_name);
  if (!l) {
    npa_resource *p = new_placeholder();
    p->node = &npa_aliased_node_def;
    link_name(alias_name, p);
  } else if (is_placeholder(l->resource)) {
    l->resource->node = &npa_aliased_node_def;
  } else {
    ERR_FATAL(l, l->resource, 0);
  }
  unlock(g.graph_lock);
  continuation *c = take_continuation();
  c->callback = callback;
  c->context = context;
  c->word2 = reinterpret_cast<uintptr_t>(resource_name);
  c->word3 = reinterpret_cast<uintptr_t>(alias_name);
  wait_for_name(resource_name, alias_target_available, c);
  process_pending();
}

extern "C" void npa_resource_available(const char *resource_name, npa_callback callback, void *context) {
  if (!resource_name || !callback) ERR_FATAL(resource_name, callback, 0);
  wait_for_name(resource_name, callback, context);
}

extern "C" void npa_resources_available(unsigned int count, const char *const *names, npa_callback callback,
                                        void *context) {
  if (!count || !names || !callback) ERR_FATAL(count, names, callback);
  continuation *c = take_continuation();
  c->callback = callback;
  c->context = context;
  c->word2 = reinterpret_cast<uintptr_t>(names);
  c->word3 = count;
  c->word4 = 0;
  resources_walk(c);
}

extern "C" void npa_add_resource_listener(npa_callback callback, void *context) {
  if (!callback) ERR_FATAL(0, 0, 0);
  continuation *c = take_continuation();
  c->callback = callback;
  c->context = context;
  lock(g.graph_lock);
  npa_list_push_back(&g.listeners, c);
  npa_link *head = g.links;
  unlock(g.graph_lock);
  // Links are only pushed at the head: the walk from here sees every name
  // that existed at registration; later ones reach the listener as they come.
  for (npa_link *l = head; l; l = l->next)
    if (is_constructed(l->resource)) callback(context, 0, const_cast<char *>(l->name), name_length(l->name));
}

extern "C" npa_link *npa_find_resource_link(const char *resource_name) {
  return resource_name ? find_link(resource_name) : nullptr;
}

extern "C" npa_resource *npa_find_resource(const char *resource_name) {
  npa_link *l = npa_find_resource_link(resource_name);
  return l ? l->resource : nullptr;
}

extern "C" npa_resource *npa_find_defined_resource_record(const char *resource_name) {
  npa_resource *r = npa_find_resource(resource_name);
  return is_constructed(r) ? r : nullptr;
}

extern "C" npa_query_handle npa_find_defined_resource(const char *resource_name) {
  npa_link *l = npa_find_resource_link(resource_name);
  return l && is_constructed(l->resource) ? l : nullptr;
}

extern "C" void npa_resource_lock(npa_resource *resource) {
  lock(resource->node_lock);
  NPA_LOG(resource->log, 2, "npa_resource_lock (resource: \"%s\") (sequence: 0x%08x)", resource->definition->name,
          resource->sequence);
}

extern "C" int npa_resource_trylock(npa_resource *resource) {
  int rc = Core_MutexTryLock(resource->node_lock);
  NPA_LOG(resource->log, 2, "npa_resource_trylock (resource: \"%s\") (result: %d)", resource->definition->name, rc);
  return rc;
}

extern "C" void npa_resource_unlock(npa_resource *resource) {
  NPA_LOG(resource->log, 1, "npa_resource_unlock (resource: \"%s\")", resource->definition->name);
  unlock(resource->node_lock);
}

extern "C" void npa_assign_resource_state(npa_resource *resource, npa_resource_state state) {
  if (!is_constructed(resource)) ERR_FATAL(resource, 0, 0);
  NPA_LOG(resource->log, 2, "npa_assign_resource_state (resource: \"%s\") (new state: %d)",
          resource->definition->name, state);
  lock(resource->node_lock);
  if (!is_vector(resource) && state > resource->active_max) ERR_FATAL(resource, state, resource->active_max);
  assign_state(resource, state);
  unlock(resource->node_lock);
}

extern "C" void npa_disable_node(npa_node_definition *node) {
  check_node(node);
  lock(g.graph_lock);
  npa_resource *first = record_of(node->resources[0].name);
  if (!first) ERR_FATAL(node, 0, 0);
  const bool constructed = is_constructed(first);
  if (constructed) {
    // Held until npa_enable_node: every request on the node waits till then.
    unlock(g.graph_lock);
    lock(first->node_lock);
  }
  NPA_LOG(g.log, 1, "npa_disable_node (node: \"%s\")", node->name);
  npa_node_definition *in_force = first->node;
  if (!in_force || in_force == &npa_aliased_node_def || !(in_force->attributes & NPA_NODE_DISABLEABLE) ||
      (in_force->attributes & NPA_NODE_NO_LOCK) || !same_definition(in_force, node))
    ERR_FATAL(node, in_force, 0);
  for (uint32_t i = 0; i < in_force->resource_count; i++) {
    const npa_resource_definition *def = &in_force->resources[i];
    npa_resource *r = constructed ? def->handle : record_of(def->name);
    if (!r) ERR_FATAL(node, i, 0);
    if (is_constructed(r)) {
      if (r->definition->query_fcn) ERR_FATAL(node, i, r->definition->query_fcn);
      r->definition->query_fcn = disabled_query_placeholder;
    }
    r->sequence |= NPA_SEQUENCE_DISABLED;
    NPA_LOG(g.log, 1, "\tdisable resource (resource: \"%s\")", def->name);
  }
  NPA_LOG(g.log, 1, "\tend npa_disable_node (node: \"%s\")", node->name);
  if (!constructed) unlock(g.graph_lock);
}

extern "C" void npa_enable_node(npa_node_definition *node, const npa_resource_state *initial_states) {
  check_node(node);
  lock(g.graph_lock);
  npa_resource *first = record_of(node->resources[0].name);
  if (!first || is_placeholder(first)) {
    unlock(g.graph_lock);
    NPA_LOG(g.log, 1, "npa_enable_node - initial construction (node: \"%s\")", node->name);
    if (node->attributes & NPA_NODE_NO_LOCK) ERR_FATAL(node, node->attributes, 0);
    npa_node_definition *copy = deep_copy(node);
    copy->attributes |= NPA_NODE_DISABLEABLE;
    npa_define_node(copy, initial_states, nullptr, nullptr);
  } else if (!is_constructed(first)) {
    if (!is_declared(first)) ERR_FATAL(node, first, 0);
    // The node's dependency walk parks on its own first resource while the
    // node is disabled; other entries there are other waiters of the name.
    continuation *walk = nullptr;
    lock(first->event_lock);
    for (npa_event *e = first->events.waiting; e; e = e->next) {
      if (e->type != NPA_TRIGGER_RESERVED_EVENT_0) ERR_FATAL(e, e->type, 0);
      if (e->callback != dependency_available) continue;
      auto *c = static_cast<continuation *>(e->context);
      auto *waiting = reinterpret_cast<npa_node_definition *>(c->word2);
      if (!same_name(waiting->name, node->name)) continue;
      if (!same_definition(waiting, node)) ERR_FATAL(node, waiting, 0);
      if (e->prev) e->prev->next = e->next;
      else first->events.waiting = e->next;
      if (e->next) e->next->prev = e->prev;
      give(&g.event_pool, e);
      walk = c;
      break;
    }
    unlock(first->event_lock);
    // Cleared in any case: a node enabled while it still waits for a
    // dependency must be built when that dependency comes.
    for (uint32_t i = 0; i < first->node->resource_count; i++) {
      npa_resource *r = record_of(first->node->resources[i].name);
      if (r) r->sequence &= ~NPA_SEQUENCE_DISABLED;
    }
    if (walk) {
      construct_node(reinterpret_cast<npa_node_definition *>(walk->word2), walk->callback, walk->context);
      unlock(g.graph_lock);
      give(&g.event_pool, walk);
      process_pending();
    } else {
      unlock(g.graph_lock);
    }
  } else {
    unlock(g.graph_lock);
    NPA_LOG(g.log, 1, "npa_enable_instantiated_node (node: \"%s\")", node->name);
    npa_node_definition *in_force = first->node;
    if (!same_definition(in_force, node)) ERR_FATAL(node, in_force, 0);
    if (!(first->sequence & NPA_SEQUENCE_DISABLED)) {
      NPA_LOG(g.log, 0, "\tWARNING - enabling node that is not disabled");
    } else {
      in_force->driver_fcn = node->driver_fcn;
      in_force->data = node->data;
      for (uint32_t i = 0; i < in_force->resource_count; i++) {
        npa_resource *r = in_force->resources[i].handle;
        const npa_resource_definition *fresh = &node->resources[i];
        r->sequence &= ~NPA_SEQUENCE_DISABLED;
        r->definition->data = fresh->data;
        // Given the very definition that was disabled, the hook read back is
        // the disabled placeholder: the node had none before.
        r->definition->query_fcn = fresh->query_fcn == disabled_query_placeholder ? nullptr : fresh->query_fcn;
        r->definition->plugin = fresh->plugin;
        npa_resource_state state = r->clients ? r->request_state : (initial_states ? initial_states[i] : 0);
        initialise(r, state);
        NPA_LOG(g.log, 1, "\tenable resource (resource: \"%s\")", r->definition->name);
      }
      unlock(first->node_lock);  // taken by npa_disable_node
    }
  }
  NPA_LOG(g.log, 1, "\tend npa_enable_node (node: \"%s\")", node->name);
}

extern "C" void npa_change_resource_plugin(const char *resource_name, const npa_resource_plugin *plugin) {
  npa_resource *r = npa_find_defined_resource_record(resource_name);
  if (!r) ERR_FATAL(resource_name, 0, 0);
  npa_resource_definition *def = r->definition;
  if (!plugin) plugin = def->plugin;
  if (def->plugin->supported_clients & ~plugin->supported_clients) ERR_FATAL(r, plugin, 0);
  lock(r->node_lock);
  for (npa_client *c = r->clients; c; c = c->next) {
    if (r->active_plugin->destroy_client_fcn) r->active_plugin->destroy_client_fcn(c);
    if (plugin->create_client_fcn) plugin->create_client_fcn(c);
    if (c->resource != r) ERR_FATAL(r, c, 0);
  }
  if (is_vector(r)) {
    const uint32_t n = def->max;
    if (r->active_plugin == &npa_plugin_identity && plugin != &npa_plugin_identity) {
      npa_resource_state *copy = new_vector(n);
      memcpy(copy, r->state_vector, n * sizeof *copy);
      r->state_vector = copy;
      r->semiactive_state_vector = copy;
      if (plugin->supported_clients & NPA_CLIENT_SUPPRESSIBLE2_VECTOR) {
        r->semiactive_state_vector = new_vector(n);
        memcpy(r->semiactive_state_vector, copy, n * sizeof *copy);
      }
      sys_free(r->suppressible_state_vector);
      sys_free(r->suppressible2_state_vector);
      r->suppressible_state_vector = r->suppressible2_state_vector = nullptr;
    } else if (r->active_plugin != &npa_plugin_identity && plugin == &npa_plugin_identity) {
      npa_resource_state *sv = r->state_vector, *sa = r->semiactive_state_vector;
      // A required vector that only shares the state buffer is not one of its own.
      if (!r->required_state_vector || r->required_state_vector == sv || r->required_state_vector == sa)
        r->required_state_vector = new_vector(n);
      if (!r->suppressible_state_vector) r->suppressible_state_vector = new_vector(n);
      if (!r->suppressible2_state_vector) r->suppressible2_state_vector = new_vector(n);
      if (sa != sv) sys_free(sa);
      sys_free(sv);
      r->state_vector = r->semiactive_state_vector = r->required_state_vector;
    }
  }
  r->active_plugin = plugin;
  unlock(r->node_lock);
}
