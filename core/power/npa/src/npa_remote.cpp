// NPA remote resources over the RPM protocol: each definition becomes a node
// once "/protocol/rpm/rpm" exists, and its driver posts the aggregated state
// to the RPM's active, sleep or next-active set, within the next-active
// payload budget, waiting for the acknowledgement by event or by polling.
#include "npa_remote.h"

#include <string.h>

#include "err.h"
#include "memheap.h"
#include "npa_internal.h"
#include "npa_list.h"
#include "rpm.h"

using npa::g;

namespace {

// Upper bound for the estimated size of the next-active payload. The post functions test against
// it before sending, and a request that would pass it goes to P.deferred_nas instead. A total of
// exactly 800 still fits.
constexpr uint32_t kNasBudget = 800;
// Extra key that carries r->active_max, sent only with scalar requests to the active set.
constexpr uint32_t kMaxKey = RPM_KEY('m', 'a', 'x', 0);
constexpr uint32_t kScalarKvp = 24;

// The RPM address of one resource, filled in by initial_driver from the remote name and the units,
// plus the buffer that is reused for each of its requests.
struct rpm_record {
  uint32_t type;
  uint32_t id;
  uint32_t key;
  kvp_t *kvp;
  uint32_t pending;  // a request sent without waiting
};

// Everything a definition turns into, in one block that lives for ever.
struct remote_block {
  // The node points at res and dep inside this same block, and node.data points back at the block,
  // so it must not be moved, copied elsewhere or freed once defined.
  npa_resource_definition res;
  npa_node_definition node;
  npa_node_dependency dep;
  // The caller's own definition, kept by pointer. It is read again when the driver initializes and
  // is written when the node is built, so it has to outlive the call that passed it.
  npa_remote_resource_definition *remote;
  npa_resource_state initial;
  npa_callback callback;
  void *context;
  rpm_record rpm;
  bool has_rpm;
};

struct protocol_state {
  // The way to wait for a message: rpm_barrier by default, rpm_churn_queue in polling mode.
  // Drivers call it without a null test, so npa_remote_init has to run before them.
  void (*barrier)(uint32_t msg_id);
  uint32_t nas_estimate;
  uint32_t deferred;
  npa_list deferred_nas;
  npa_list deferred_sleep;
  bool defined;
};
protocol_state P;

// Valid only for nodes made by npa_remote_define_resource_cb. The protocol and polling nodes have
// null data.
remote_block *block_of(npa_resource *r) { return static_cast<remote_block *>(r->node->data); }
bool is_vector(npa_resource *r) { return r->definition->attributes & NPA_RESOURCE_VECTOR_STATE; }
// While asleep only the votes of the required class count, still capped by the active maximum:
// required 80 with active_max 50 gives 50.
npa_resource_state sleep_state(npa_resource *r) {
  npa_resource_state req = r->internal_state[NPA_REQUIRED_INDEX];
  return req < r->active_max ? req : r->active_max;
}

// Returns the message id, or 0 when a next-active request was put off. Callers take 0 as "nothing
// to wait for", so a deferred request does not block them.
uint32_t post_scalar(npa_resource *r, rpm_set_type set, npa_resource_state state) {
  rpm_record &rec = block_of(r)->rpm;
  if (set == RPM_NEXT_ACTIVE_SET) {
    // The new request replaces the one this resource may already have in the set, so the old size
    // leaves the estimate first; otherwise the resource would count twice once the new size is
    // added below.
    P.nas_estimate -= rpm_next_active_message_size(set, rec.type, rec.id);
    // The size of the new message is not known yet, so 40 bytes are allowed for it: with 760
    // counted for the others it is sent, with 761 it is deferred.
    if (P.nas_estimate + 40 > kNasBudget) {
      npa_list_push_back(&P.deferred_nas, r);
      P.deferred++;
      return 0;
    }
  }
  // The buffer still holds the entries of the previous post, which would otherwise be sent again.
  kvp_clear(rec.kvp);
  kvp_put(rec.kvp, rec.key, 4, &state);
  if (set == RPM_ACTIVE_SET) kvp_put(rec.kvp, kMaxKey, 4, &r->active_max);
  uint32_t msg = rpm_post_request(set, rec.type, rec.id, rec.kvp);
  if (set == RPM_NEXT_ACTIVE_SET) {
    P.nas_estimate += rpm_next_active_message_size(set, rec.type, rec.id);
    NPA_LOG(g.log, 1, "Bytes in NAS payload: %d", P.nas_estimate);
  }
  NPA_LOG(g.log, 7,
          "npa_rpm_post_request (set: %d) (resource: \"%s\") (handle: 0x%08x) (state: %u) (max: %u) (msg_id: 0x%08x)",
          set, r->definition->name, r, state, r->active_max, msg);
  return msg;
}

// Vector counterpart of post_scalar, with the same return rule. active_max is the element count
// here, so with 6 elements the budget test allows 4 * 6 + 28 = 52 bytes.
uint32_t post_vector(npa_resource *r, rpm_set_type set, npa_resource_state *vector) {
  rpm_record &rec = block_of(r)->rpm;
  if (set == RPM_NEXT_ACTIVE_SET) {
    P.nas_estimate -= rpm_next_active_message_size(set, rec.type, rec.id);
    if (P.nas_estimate + 4 * r->active_max + 28 > kNasBudget) {
      npa_list_push_back(&P.deferred_nas, r);
      P.deferred++;
      return 0;
    }
  }
  // The vector holds ready-made key-value entries.
  kvp_swapbuffer(rec.kvp, vector, 4 * r->active_max);
  uint32_t msg = rpm_post_request(set, rec.type, rec.id, rec.kvp);
  if (set == RPM_NEXT_ACTIVE_SET) {
    P.nas_estimate += rpm_next_active_message_size(set, rec.type, rec.id);
    NPA_LOG(g.log, 1, "Bytes in NAS payload: %d", P.nas_estimate);
  }
  NPA_LOG(g.log, 6,
          "npa_rpm_post_request (set: %d) (resource: \"%s\") (handle: 0x%08x) (vector: 0x%08x) (size: %d) "
          "(msg_id: 0x%08x)",
          set, r->definition->name, r, vector, r->active_max, msg);
  return msg;
}

void post_sleep(npa_resource *r) {
  if (is_vector(r)) post_vector(r, RPM_SLEEP_SET, r->required_state_vector);
  else post_scalar(r, RPM_SLEEP_SET, sleep_state(r));
}

// Posts the aggregated state, updates the sleep set if the required votes may have changed, then
// either waits for the message or leaves its id in rec.pending. The client may be null, which
// counts as a request without attributes.
npa_resource_state update_driver(npa_resource *r, npa_client *c, npa_resource_state state) {
  rpm_record &rec = block_of(r)->rpm;
  uint32_t attr = c ? c->request_attr : 0;
  rpm_set_type set = (attr & NPA_REQUEST_NEXT_AWAKE) ? RPM_NEXT_ACTIVE_SET : RPM_ACTIVE_SET;
  bool suppressible = r->definition->attributes & NPA_RESOURCE_SUPPRESSIBLE_AGGREGATE;
  uint32_t msg = 0;
  if (!is_vector(r)) {
    // An unchanged scalar is not sent again. The call still goes on, because an earlier message
    // may need waiting for. Vectors have no such comparison and are posted on each call.
    if (state != r->active_state) msg = post_scalar(r, set, state);
    // The sleep value comes from the required class alone, so requests of other client types
    // cannot change it. For a next-active request it is held back and goes out with the next
    // flush.
    if (suppressible && c && (c->type & NPA_CLIENT_REQUIRED)) {
      if (set == RPM_NEXT_ACTIVE_SET) npa_list_push_back(&P.deferred_sleep, r);
      else post_scalar(r, RPM_SLEEP_SET, sleep_state(r));
    }
  } else {
    msg = post_vector(r, set, r->state_vector);
    if (suppressible && c && (c->type & NPA_CLIENT_VECTOR)) {
      if (set == RPM_NEXT_ACTIVE_SET) npa_list_push_back(&P.deferred_sleep, r);
      else post_vector(r, RPM_SLEEP_SET, r->required_state_vector);
    }
  }
  // Nothing was sent, or the request was deferred: wait for the last message sent without waiting,
  // if there is one. This is how a repeated request after a fire-and-forget one still ends with an
  // acknowledgement.
  if (!msg) msg = rec.pending;
  if (msg) {
    if (!(attr & (NPA_REQUEST_DROP_VOTE | NPA_REQUEST_FIRE_AND_FORGET))) {
      // A caller that waits for its request to reach the RPM must not be
      // overtaken by requests still held back: they go first.
      if (set == RPM_ACTIVE_SET && (P.deferred || P.deferred_sleep.head)) npa_rpm_flush_deferred();
      NPA_LOG(g.log, 1, "npa_rpm_resource_driver_barrier (msg_id: 0x%08x)", msg);
      P.barrier(msg);
      rec.pending = 0;
    } else {
      rec.pending = msg;
    }
  }
  return state;
}

// First driver of a remote node, and the driver of the protocol node. It resolves the RPM address
// on the initialize call, sends the first requests and then hands the node over to update_driver.
npa_resource_state initial_driver(npa_resource *r, npa_client *c, npa_resource_state state) {
  if (!c || c->type != NPA_CLIENT_INITIALIZE) return update_driver(r, c, state);
  bool no_init = r->definition->attributes & NPA_RESOURCE_REMOTE_NO_INIT;
  NPA_LOG(g.log, 3, "npa_rpm_resource_driver_initial (resource: \"%s\") (handle: 0x%08x) (no_init: %d)",
          r->definition->name, r, no_init);
  // The protocol node has no remote_block, so this return must come before block_of is used.
  if (strcmp(r->definition->name, NPA_RPM_PROTOCOL) == 0) return state;
  remote_block *b = block_of(r);
  rpm_record &rec = b->rpm;
  // The first four bytes of the remote name become the type and the next four the id, copied raw
  // without any text conversion.
  memcpy(&rec.type, b->remote->remote_resource_name, 4);
  memcpy(&rec.id, b->remote->remote_resource_name + 4, 4);
  // Shorter units are padded with zero bytes, so "mA" becomes 'm', 'A', 0, 0. Units of four or
  // more characters fill the key and leave no terminator.
  char key[4] = {};
  memcpy(key, b->remote->units, strnlen(b->remote->units, 4));
  memcpy(&rec.key, key, 4);
  // A vector resource needs no storage of its own, since post_vector swaps the state vector in as
  // the buffer.
  rec.kvp = kvp_create(is_vector(r) ? 0 : kScalarKvp);
  rec.pending = 0;
  b->has_rpm = true;
  if (!no_init) {
    uint32_t msg;
    if (!is_vector(r)) {
      msg = post_scalar(r, RPM_ACTIVE_SET, state);
      post_scalar(r, RPM_SLEEP_SET, sleep_state(r));
    } else {
      msg = post_vector(r, RPM_ACTIVE_SET, r->state_vector);
      post_vector(r, RPM_SLEEP_SET, r->required_state_vector);
    }
    // Only the active-set message is waited for; the id of the sleep-set message is dropped.
    if (msg) P.barrier(msg);
  }
  // Later calls go straight to update_driver, so the address and the buffer are set up once.
  r->node->driver_fcn = update_driver;
  return state;
}

// Any nonzero state selects polling for all remote resources at once, since they share P.barrier.
npa_resource_state polling_driver(npa_resource *, npa_client *, npa_resource_state state) {
  P.barrier = state ? rpm_churn_queue : rpm_barrier;
  return state;
}

npa_query_status protocol_query(npa_resource *, unsigned int, npa_query_type *) {
  return NPA_QUERY_UNSUPPORTED_QUERY_ID;
}

npa_resource_definition g_protocol_res = {
    .name = NPA_RPM_PROTOCOL,
    .units = "na",
    .max = 0,
    .plugin = &npa_plugin_no_client,
    .attributes = 0,
    .data = nullptr,
    .query_fcn = protocol_query,
    .link_query_fcn = nullptr,
    .handle = nullptr,
};
npa_node_definition g_protocol_node = {
    .name = NPA_RPM_PROTOCOL,
    .driver_fcn = initial_driver,
    .attributes = NPA_NODE_NO_LOCK,
    .data = nullptr,
    .dependency_count = 0,
    .dependencies = nullptr,
    .resource_count = 1,
    .resources = &g_protocol_res,
};
npa_resource_definition g_polling_res = {
    .name = NPA_RPM_POLLING_MODE,
    .units = "toggle",
    .max = 1,
    .plugin = &npa_plugin_identity,
    .attributes = 0,
    .data = nullptr,
    .query_fcn = nullptr,
    .link_query_fcn = nullptr,
    .handle = nullptr,
};
npa_node_dependency g_polling_dep = {NPA_RPM_PROTOCOL, NPA_NO_CLIENT, nullptr};
npa_node_definition g_polling_node = {
    .name = NPA_RPM_POLLING_MODE,
    .driver_fcn = polling_driver,
    .attributes = NPA_NODE_NO_LOCK,
    .data = nullptr,
    .dependency_count = 1,
    .dependencies = &g_polling_dep,
    .resource_count = 1,
    .resources = &g_polling_res,
};

// Runs when "/init/rpm" becomes available. The flag keeps the two static nodes from being defined
// twice. Defining the protocol node is what lets protocol_ready run for the waiting resources.
void define_protocol(void *, unsigned int, void *, unsigned int) {
  if (P.defined) return;
  P.defined = true;
  npa_resource_state zero = 0;
  npa_define_node(&g_protocol_node, &zero, nullptr, nullptr);
  npa_define_node(&g_polling_node, &zero, nullptr, nullptr);
}

// Runs after the node is built, when initial_driver has already read the no-init attribute, so the
// flag can be cleared in both copies. The handle is published before the callback, which may
// therefore use it.
void remote_built(void *context, unsigned int, void *, unsigned int) {
  auto *b = static_cast<remote_block *>(context);
  b->res.attributes &= ~NPA_RESOURCE_REMOTE_NO_INIT;
  if (b->res.handle) b->res.handle->definition->attributes &= ~NPA_RESOURCE_REMOTE_NO_INIT;
  b->remote->handle = b->res.handle;
  if (b->callback) b->callback(b->context, 0, const_cast<char *>(b->remote->local_resource_name),
                               (unsigned int)strlen(b->remote->local_resource_name));
}

// The protocol exists: the node takes its driver and is defined.
void protocol_ready(void *context, unsigned int, void *, unsigned int) {
  auto *b = static_cast<remote_block *>(context);
  b->node.driver_fcn = initial_driver;
  b->res.query_fcn = g_protocol_res.query_fcn;
  NPA_LOG(g.log, 3, "\tnode (handle: 0x%08x) (name: \"%s\") requires protocol \"%s\" ", &b->node, b->node.name,
          b->remote->protocol_type);
  npa_define_node(&b->node, &b->initial, remote_built, b);
}

void flush_sleep(void *data) { post_sleep(static_cast<npa_resource *>(data)); }

}  // namespace

extern "C" npa_resource_state npa_remote_resource_available(npa_resource *, npa_client *, npa_resource_state s) {
  return s;
}
// Works as a marker: npa_remote_define_resource_cb compares def->driver_fcn with its address to
// skip the first post. The node gets initial_driver in either case.
extern "C" npa_resource_state npa_remote_resource_no_initial_request(npa_resource *, npa_client *,
                                                                     npa_resource_state s) {
  return s;
}
extern "C" npa_resource_state npa_remote_resource_local_aggregation(npa_resource *, npa_client *,
                                                                    npa_resource_state s) {
  return s;
}

// Checks the definition, builds the block and registers for the protocol. The resource may
// therefore appear only later; the callback tells when. An incomplete definition or failed
// allocation is fatal.
extern "C" void npa_remote_define_resource_cb(npa_remote_resource_definition *def, npa_resource_state initial_state,
                                              npa_callback callback, void *context) {
  if (!def || !def->local_resource_name || !def->remote_resource_name || !def->protocol_type || !def->plugin ||
      !def->units || strlen(def->local_resource_name) >= NPA_MAX_STR_LEN)
    ERR_FATAL(def, 0, 0);
  auto *b = static_cast<remote_block *>(sys_calloc(1, sizeof(remote_block)));
  if (!b) ERR_FATAL(def, 0, 0);
  NPA_LOG(g.log, 4,
          "npa_remote_define_resource_cb (handle: 0x%08x) (local name: \"%s\") (remote name: \"%s\") (protocol: "
          "\"%s\") ",
          def, def->local_resource_name, def->remote_resource_name, def->protocol_type);
  const npa_resource_plugin *plugin = def->plugin;
  uint32_t attributes = def->attributes | NPA_RESOURCE_REMOTE;
  if (def->driver_fcn == npa_remote_resource_no_initial_request) attributes |= NPA_RESOURCE_REMOTE_NO_INIT;
  // With this marker the caller's plugin gives way to the identity plugin, and the driver is to
  // run even for unchanged results. A plugin with client creation hooks is refused, as its hooks
  // would be lost in the exchange.
  if (def->driver_fcn == npa_remote_resource_local_aggregation) {
    if (plugin->create_client_fcn || plugin->create_client_ex_fcn) ERR_FATAL(def, plugin, 0);
    plugin = &npa_plugin_identity;
    attributes |= NPA_RESOURCE_DRIVER_UNCONDITIONAL;
  }
  b->res = {def->local_resource_name, def->units, def->max, plugin, attributes, def->data, nullptr, nullptr, nullptr};
  b->dep = {def->protocol_type, NPA_NO_CLIENT, nullptr};
  b->node = {def->remote_resource_name, initial_driver, 0, b, 1, &b->dep, 1, &b->res};
  b->remote = def;
  b->initial = initial_state;
  b->callback = callback;
  b->context = context;
  npa_resource_available(def->protocol_type, protocol_ready, b);
}

extern "C" void npa_remote_define_resource(npa_remote_resource_definition *def, npa_resource_state initial_state) {
  npa_remote_define_resource_cb(def, initial_state, nullptr, nullptr);
}

// Sends what the budget held back, then the pending sleep sets. Deferred resources go to the
// active set with their state as it is now, not as it was when they were deferred.
extern "C" void npa_rpm_flush_deferred(void) {
  uint32_t last = 0;
  // The loop ends because posts to the active set skip the budget test and so never put a resource
  // back on this list.
  while (auto *r = static_cast<npa_resource *>(npa_list_pop_front(&P.deferred_nas))) {
    uint32_t msg = is_vector(r) ? post_vector(r, RPM_ACTIVE_SET, r->state_vector)
                                : post_scalar(r, RPM_ACTIVE_SET, r->active_state);
    if (msg) last = msg;
  }
  // One wait, for the last message, covers the whole batch. The sleep posts below are not waited
  // for.
  if (last) rpm_churn_queue_locked(last);
  P.nas_estimate = 0;
  P.deferred = 0;
  npa_list_apply(&P.deferred_sleep, flush_sleep);
  npa_list_clear(&P.deferred_sleep);
}

// The reset clears the barrier pointer too, so the default is set after it, and both come before
// registering, which may lead to drivers being run.
extern "C" void npa_remote_init(void) {
  P = protocol_state{};
  P.barrier = rpm_barrier;
  npa_resource_available("/init/rpm", define_protocol, nullptr);
}
