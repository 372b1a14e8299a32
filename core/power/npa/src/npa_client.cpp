// Clients and requests: creation and destruction, the issue functions of
// synchronous and asynchronous clients, request processing (aggregation, the
// decision whether the driver runs, state assignment), limit-max clients,
// client type changes and the requests drivers forward to dependencies.
#include <string.h>

#include "core_mutex_direct.h"
#include "err.h"
#include "memheap.h"
#include "npa_internal.h"
#include "timetick.h"

namespace npa {

namespace {

// Votes reach a resource through its clients, each with two request slots: the active one and, in
// the other, the one being processed. An entry point fills the pending request and calls the
// client's issue function. That either processes it in the calling thread or queues an item that
// async_dispatch later runs through the same process_request. Processing aggregates through the
// plug-in, runs the driver if needed, records the state and flips the slots under the node lock,
// then reports after releasing it. Requests forwarded by drivers skip the issue functions and do
// the same work directly on one or two dependency clients. Attributes must be set before the issue
// call they belong to, because reporting clears them.
constexpr const char *kTypeNames[] = {
    "NPA_CLIENT_RESERVED1", "NPA_CLIENT_RESERVED2",    "NPA_CLIENT_CUSTOM1",
    "NPA_CLIENT_CUSTOM2",   "NPA_CLIENT_CUSTOM3",      "NPA_CLIENT_CUSTOM4",
    "NPA_CLIENT_REQUIRED",  "NPA_CLIENT_ISOCHRONOUS",  "NPA_CLIENT_IMPULSE",
    "NPA_CLIENT_LIMIT_MAX", "NPA_CLIENT_VECTOR",       "NPA_CLIENT_SUPPRESSIBLE",
    "NPA_CLIENT_SUPPRESSIBLE_VECTOR", "NPA_CLIENT_CUSTOM5", "NPA_CLIENT_CUSTOM6",
    "NPA_CLIENT_SUPPRESSIBLE2", "NPA_CLIENT_SUPPRESSIBLE2_VECTOR",
};

// Accepts exactly one set bit, up to the highest type. For 0x40, 0x40 & 0x3F is 0, so it passes;
// for 0x60, 0x60 & 0x5F leaves 0x40 and it is refused. The supported_clients masks and the name
// lookup both rely on types being single bits.
bool valid_type(uint32_t type) { return type && !(type & (type - 1)) && type <= NPA_CLIENT_SUPPRESSIBLE2_VECTOR; }

// One queued request. It names the asynchronous record instead of the client, because the client
// may be destroyed before the item runs. State and attributes are copies, so later issues cannot
// alter them; of a vector only the pointer is kept, and its elements must stay valid until the
// item is processed.
struct async_item {
  npa_client_async *record;
  npa_resource_state state;
  npa_resource_state *vector;
  uint32_t attributes;
};

void sync_issue(npa_client *c, int changed);
void sync_first_issue(npa_client *c, int changed);
void async_issue(npa_client *c, int changed);
void async_first_issue(npa_client *c, int changed);

// The issue function itself is the mode flag. npa_destroy_client replaces it with sync_issue,
// which at the same time makes attr_word return request_attr instead of the asynchronous word.
bool issues_async(const npa_client *c) { return c->issue_fcn == async_issue || c->issue_fcn == async_first_issue; }

// Where the attributes of the client's next request collect.
uint32_t *attr_word(npa_client *c) { return issues_async(c) ? &c->async->attributes : &c->request_attr; }

// Used at the entry points, where a null client is fatal; npa_destroy_client is the exception and
// ignores null.
void check_client(const npa_client *c) {
  if (!c) ERR_FATAL(0, 0, 0);
}

const char *scalar_kind(uint32_t type) {
  switch (type) {
  case NPA_CLIENT_REQUIRED: return "required";
  case NPA_CLIENT_SUPPRESSIBLE: return "suppressible";
  case NPA_CLIENT_SUPPRESSIBLE2: return "suppressible2";
  default: return "custom";
  }
}

// Unlike scalar_kind, which falls back to "custom", a type outside the three vector classes is
// fatal here.
const char *vector_kind(uint32_t type) {
  switch (type) {
  case NPA_CLIENT_VECTOR: return "required";
  case NPA_CLIENT_SUPPRESSIBLE_VECTOR: return "suppressible";
  case NPA_CLIENT_SUPPRESSIBLE2_VECTOR: return "suppressible2";
  default: ERR_FATAL(type, 0, 0);
  }
}

npa_resource_state cap(npa_resource_state v, npa_resource_state max) { return v < max ? v : max; }

// The request in the client's processing slot becomes the active one. With
// an asynchronous item the slot is filled here, under the node lock, once
// the client is known to be alive. The node lock is taken and released in
// this call, so a kernel thread takes it in one step.
void process_request(npa_client *c, const async_item *item = nullptr) {
  // Read before the lock is taken, as the lock belongs to the resource. This is why a destroyed
  // client with queued items keeps its contents until the last item has run.
  npa_resource *r = c->resource;
  npa_resource_definition *def = r->definition;
  const CoreMutexHold held = core_mutex_hold(r->node_lock);
  if (item) {
    // The test in async_dispatch runs without the lock, so the client can be destroyed in between.
    // Destruction clears record->client under this lock, which makes the answer here final.
    if (item->record->client != c) {
      core_mutex_release(r->node_lock, held);
      return;
    }
    NPA_PENDING_REQUEST(c) = {item->state, item->vector};
    c->request_attr = item->attributes;
  }
  const uint32_t start = timer_now();
  npa_resource_state state;
  // Vector resources have no skip test and no cap: request_state is an element count, not a level
  // to compare, so the driver runs for each processed request.
  if (def->attributes & NPA_RESOURCE_VECTOR_STATE) {
    r->request_state = r->active_plugin->update_fcn(r, c);
    state = r->node->driver_fcn(r, c, r->request_state);
  } else {
    if ((def->attributes & NPA_RESOURCE_IMPULSE_UNCONDITIONAL) && c->type == NPA_CLIENT_IMPULSE)
      def->attributes |= NPA_RESOURCE_FORCE_DRIVER;
    // The words are saved before update_fcn changes them, and capped so that movement above
    // active_max does not count. With active_max 100, a required aggregate going from 120 to 150
    // compares as 100 and 100.
    npa_resource_state before[4];
    for (int i = 0; i < 4; i++) before[i] = cap(r->internal_state[i], r->active_max);
    r->request_state = r->active_plugin->update_fcn(r, c);
    state = cap(r->request_state, r->active_max);
    const uint32_t flags = r->internal->flags;
    // The driver is left out only if neither the capped aggregate nor a per-class word it depends
    // on has moved. The classes count separately because a vote can move between them while the
    // total stays the same. A change in a suppressible word matters only when the flags show a
    // dependency of that class. Since active_state holds what the driver returned, a driver that
    // answered 100 when asked for 80 is called again by the next request for 80.
    const bool skip = !(def->attributes & (NPA_RESOURCE_DRIVER_UNCONDITIONAL | NPA_RESOURCE_FORCE_DRIVER)) &&
                      state == r->active_state &&
                      cap(r->internal_state[NPA_REQUIRED_INDEX], r->active_max) == before[NPA_REQUIRED_INDEX] &&
                      cap(r->internal_state[NPA_COMBINED_INDEX], r->active_max) == before[NPA_COMBINED_INDEX] &&
                      (cap(r->internal_state[NPA_SUPPRESSIBLE_INDEX], r->active_max) ==
                           before[NPA_SUPPRESSIBLE_INDEX] ||
                       !(flags & NPA_INTERNAL_SUPPRESSIBLE_DEPENDENCY)) &&
                      (cap(r->internal_state[NPA_SUPPRESSIBLE2_INDEX], r->active_max) ==
                           before[NPA_SUPPRESSIBLE2_INDEX] ||
                       !(flags & NPA_INTERNAL_SUPPRESSIBLE2_DEPENDENCY));
    if (!skip) {
      const bool prepost = def->attributes & NPA_RESOURCE_ENABLE_PREPOST_CHANGE_EVENTS;
      // The event data starts with the state asked for; after the driver has run, to_state is
      // replaced by the state it returned. Both events are dispatched with the node lock held.
      npa_prepost_change_data change = {def->name, r->active_state, state};
      if (prepost) npa_dispatch_custom_events(r, NPA_EVENT_PRE_CHANGE, &change);
      state = r->node->driver_fcn(r, c, state);
      if (prepost) {
        change.to_state = state;
        npa_dispatch_custom_events(r, NPA_EVENT_POST_CHANGE, &change);
      }
      // The force lasts for one driver call. It has to be cleared before the fire-and-forget step
      // below, which may set it again for the next request.
      def->attributes &= ~NPA_RESOURCE_FORCE_DRIVER;
    }
  }
  // The low word's difference: no request runs for the 223 s it takes to wrap.
  const uint64_t elapsed = (uint32_t)(timer_now() - start);
  if (elapsed > r->internal->max_request_ticks) r->internal->max_request_ticks = elapsed;
  r->internal->request_count++;
  assign_state(r, state);
  // Adding 0x100 leaves the flag bits in the low byte alone. The copy into the client also clears
  // its bit 0x1, which marked an earlier request as dropped.
  r->sequence += NPA_SEQUENCE_INCREMENT;
  c->sequence = r->sequence;
  // The flip comes after the plug-in and the driver, which expect the new request in slot index ^
  // 1. With 50 in work[0] and a new 70 in work[1], index goes from 0 to 1 and 50 becomes the
  // previous request.
  c->index ^= 1u;
  if (c->request_attr & NPA_REQUEST_FIRE_AND_FORGET) {
    // The next request goes through even when unchanged: the remote side may
    // not have seen this one.
    def->attributes |= NPA_RESOURCE_FORCE_DRIVER;
    // The first-issue function passes changed as 1, so a following ordinary request is not dropped
    // for having the same state.
    c->issue_fcn = c->async ? async_first_issue : sync_first_issue;
  }
  core_mutex_release(r->node_lock, held);
  // Reporting follows the release, so a completion callback does not run under the hold taken
  // here. It also clears request_attr, which the driver and the fire-and-forget test above still
  // needed.
  report_processed(c);
}

void sync_issue(npa_client *c, int changed) {
  // A dropped request still reports, which clears its attributes so that they do not leak into the
  // next one, and runs the callback if the client has one. The aggregate and the slots stay
  // untouched.
  if (!changed) {
    c->sequence |= 0x1u;
    report_processed(c);
    return;
  }
  NPA_PENDING_REQUEST(c) = c->pending;
  process_request(c);
}

// Forces the first request through even when it equals the initial state: on a new client with
// active state 0, a request for 0 is still aggregated. Repeated fire-and-forget requests take the
// early branch, keeping the normal unchanged test and leaving this function installed, so the
// first ordinary request after them is forced too.
void sync_first_issue(npa_client *c, int changed) {
  if (c->sequence != 0 && (c->request_attr & NPA_REQUEST_FIRE_AND_FORGET)) {
    sync_issue(c, changed);
    return;
  }
  c->issue_fcn = sync_issue;
  sync_issue(c, 1);
}

// The changed argument is ignored: earlier items may still be queued, so a comparison with the
// active request says nothing final. The driver can still be skipped when the item is processed.
void async_issue(npa_client *c, int) {
  auto *item = static_cast<async_item *>(alloc_item(sizeof(async_item)));
  item->record = c->async;
  item->state = c->pending.state;
  item->vector = c->pending.vector;
  item->attributes = c->async->attributes;
  // The item now carries these attributes, and collection for the next request starts empty.
  c->async->attributes = 0;
  lock(c->resource->node_lock);
  // Counted before posting. If the item were posted first, it could run and take the count from 0
  // down to 0xFFFFFFFF before this increment.
  c->async->queued++;
  unlock(c->resource->node_lock);
  post_async_item(item);
}

void async_first_issue(npa_client *c, int changed) {
  if (c->sequence != 0 && (c->async->attributes & NPA_REQUEST_FIRE_AND_FORGET)) {
    async_issue(c, changed);
    return;
  }
  c->issue_fcn = async_issue;
  async_issue(c, 1);
}

npa_client *new_client(const char *resource_name, const char *client_name, uint32_t type, uint32_t value, void *ref,
                       bool async, npa_callback callback, void *context) {
  const char *api = async ? "npa_create_async_client" : "npa_create_sync_client";
  // The name must be shorter than NPA_MAX_STR_LEN, terminator not counted; a longer or null name
  // is fatal, whereas an invalid type only returns null.
  if (!client_name || strnlen(client_name, NPA_MAX_STR_LEN) >= NPA_MAX_STR_LEN) ERR_FATAL(client_name, 0, 0);
  if (!valid_type(type)) return nullptr;
  const char *type_name = client_type_name(type);
  if (async && !g.async_queue) {
    NPA_LOG(g.log, 3,
            "FAILED npa_create_async_client (resource_name: \"%s\") (client_name: \"%s\") (client_type: %s):Target "
            "configuration does not support async clients",
            resource_name, client_name, type_name);
    return nullptr;
  }
  NPA_LOG(g.log, 4, "%s (resource_name: \"%s\") (client_name: \"%s\") (client_type: %s)", api, resource_name,
          client_name, type_name);
  npa_link *link = npa_find_resource_link(resource_name);
  npa_resource *r = link ? link->resource : nullptr;
  npa_client *c = nullptr;
  if (!is_constructed(r)) {
    NPA_LOG(g.log, 2, "\tFAILED npa_new_client \"%s\": resource \"%s\" does not exist", client_name, resource_name);
    goto failed;
  }
  if (!(r->active_plugin->supported_clients & type)) {
    NPA_LOG(g.log, 3, "\tFAILED npa_new_client \"%s\": resource %s does not support client type %s", client_name,
            resource_name, type_name);
    goto failed;
  }
  c = static_cast<npa_client *>(take(&g.client_pool, sizeof(npa_client)));
  // Only the pointer is kept, so the caller's string must outlive the client; npa_destroy_client
  // still logs it at the end. The resource name comes from the link instead, so the caller's copy
  // of that may go away.
  c->name = client_name;
  c->resource_name = link->name;
  c->resource = r;
  c->type = type;
  c->log = r->log;
  c->issue_fcn = async ? async_first_issue : sync_first_issue;
  if (async) {
    c->async = static_cast<npa_client_async *>(sys_calloc(1, sizeof(npa_client_async)));
    if (!c->async) ERR_FATAL(c, 0, 0);
    c->async->callback = callback;
    c->async->context = context;
    c->async->client = c;
    c->async->resource = r;
  }
  lock(r->node_lock);
  // The check shares one lock hold with the insertion below, so two creators of the same type
  // cannot both pass. The limit is per type: one required and one suppressible client may coexist.
  if (r->definition->attributes & NPA_RESOURCE_SINGLE_CLIENT) {
    for (npa_client *other = r->clients; other; other = other->next) {
      if (other->type != type) continue;
      NPA_LOG(g.log, 3,
              "\tFAILED npa_new_client \"%s\": resource \"%s\" only supports a SINGLE client of each type and "
              "already has one of type %s",
              client_name, resource_name, type_name);
      goto undo;
    }
  }
  // The plug-in sees the client before it is linked into r->clients, so a refusal needs no
  // unlinking. A nonzero result is the refusal.
  if (r->active_plugin->create_client_ex_fcn) {
    unsigned int rc = r->active_plugin->create_client_ex_fcn(c, value, ref);
    if (rc) {
      NPA_LOG(g.log, 3, "\tFAILED npa_new_client \"%s\": resource \"%s\" failed client create (error: %d)",
              client_name, resource_name, rc);
      goto undo;
    }
  } else if (r->active_plugin->create_client_fcn) {
    r->active_plugin->create_client_fcn(c);
  }
  c->prev = nullptr;
  c->next = r->clients;
  if (c->next) c->next->prev = c;
  r->clients = c;
  unlock(r->node_lock);
  NPA_LOG(g.log, 5,
          async ? "\tend %s (client: 0x%08x) (resource_name: \"%s\") (client_name: \"%s\") (client_type: %s) "
                : "\tend %s (client: 0x%08x) (resource_name: \"%s\") (client_name: \"%s\") (client_type: %s)",
          api, c, resource_name, client_name, type_name);
  return c;

// This label expects the node lock held and the client record taken. The label failed is for exits
// before either, so a new early exit must pick the one that matches.
undo:
  unlock(r->node_lock);
  sys_free(c->async);
  give(&g.client_pool, c);
failed:
  NPA_LOG(g.log, 4, "\tFAILED %s (resource_name: \"%s\") (client_name: \"%s\") (client_type: %s)", api,
          resource_name, client_name, type_name);
  return nullptr;
}

void complete(npa_client *c, bool cancel) {
  check_client(c);
  *attr_word(c) |= NPA_REQUEST_DROP_VOTE;
  NPA_LOG(c->log, 4,
          cancel ? "npa_cancel_request (client: 0x%08x) (client_name: \"%s\") (resource_name: \"%s\") (request_attr: "
                   "0x%08x)"
                 : "npa_complete_request (client: 0x%08x) (client_name: \"%s\") (resource_name: \"%s\") "
                   "(request_attr: 0x%08x)",
          c, c->name, c->resource_name, *attr_word(c));
  if (c->type == NPA_CLIENT_LIMIT_MAX) {
    npa_issue_limit_max_request(c, 0);
  } else {
    c->pending = {0, nullptr};
    // With no active vote there is nothing to withdraw, so a synchronous client only reports. For
    // a vector client state is the element count, so the same test works. A limit-max client takes
    // the other branch because the cap must be worked out again as well.
    c->issue_fcn(c, NPA_ACTIVE_REQUEST(c).state != 0);
  }
  if (cancel) {
    npa_resource *r = c->resource;
    lock(r->node_lock);
    if (r->active_plugin->cancel_client_fcn) r->active_plugin->cancel_client_fcn(c);
    unlock(r->node_lock);
  }
}

void change_type(npa_client *c, bool to_required) {
  check_client(c);
  npa_resource *r = c->resource;
  NPA_LOG(c->log, 3,
          to_required
              ? "npa_set_client_type_required (client: 0x%08x) (client_name: \"%s\") (resource_name: \"%s\")"
              : "npa_set_client_type_suppressible (client: 0x%08x) (client_name: \"%s\") (resource_name: \"%s\") ",
          c, c->name, c->resource_name);
  const uint32_t from = c->type;
  // Scalar types change only to scalar and vector types only to vector. For any other starting
  // type the value of to is meaningless, and allowed being false makes the call fatal.
  uint32_t to;
  bool allowed;
  if (to_required) {
    to = from == NPA_CLIENT_SUPPRESSIBLE ? NPA_CLIENT_REQUIRED : NPA_CLIENT_VECTOR;
    allowed = from == NPA_CLIENT_SUPPRESSIBLE || from == NPA_CLIENT_SUPPRESSIBLE_VECTOR;
  } else {
    to = from == NPA_CLIENT_REQUIRED ? NPA_CLIENT_SUPPRESSIBLE : NPA_CLIENT_SUPPRESSIBLE_VECTOR;
    allowed = from == NPA_CLIENT_REQUIRED || from == NPA_CLIENT_VECTOR;
  }
  npa_resource_definition *def = r->definition;
  if (!(def->attributes & NPA_RESOURCE_ALLOW_CLIENT_TYPE_CHANGE) || !allowed ||
      !(r->active_plugin->supported_clients & to))
    ERR_FATAL(c, from, to);
  if (def->attributes & NPA_RESOURCE_SINGLE_CLIENT) {
    // The client itself should be in the list, so an empty list means inconsistent records.
    if (!r->clients) ERR_FATAL(c, 0, 0);
    for (npa_client *other = r->clients; other; other = other->next)
      if (other->type == to) ERR_FATAL(c, other, to);
  }
  c->type = to;
  *attr_word(c) |= NPA_REQUEST_CHANGED_TYPE;
  // Moving a vote of 50 from required to suppressible can leave the aggregate at 50, so the driver
  // call is forced.
  def->attributes |= NPA_RESOURCE_FORCE_DRIVER;
  // The active request is issued again under the new type. A vector client thereby hands over its
  // earlier vector pointer once more.
  c->pending = NPA_ACTIVE_REQUEST(c);
  c->issue_fcn(c, 1);
}

// The dependency clients a forwarded request goes to: both when the current
// client's type just changed, else the one of the current client's class.
void choose_dependency_clients(npa_client *current, npa_client *&req, npa_client *&sup) {
  check_client(current);
  if (current->request_attr & NPA_REQUEST_CHANGED_TYPE) {
    // Both clients must be on one resource, since the callers update them under a single node lock
    // and with a single driver call.
    if (!req || !sup || req->resource != sup->resource) ERR_FATAL(req, sup, 0);
  } else if (current->type == NPA_CLIENT_REQUIRED || current->type == NPA_CLIENT_VECTOR) {
    sup = nullptr;
  } else {
    req = nullptr;
  }
  if ((req && !req->resource) || (sup && !sup->resource) || (!req && !sup)) ERR_FATAL(req, sup, 0);
}

}  // namespace

// The table is indexed by bit position, so its order must match the type bits: 0x40 is bit 6 and
// gives NPA_CLIENT_REQUIRED. A new type bit needs its entry at the same position.
const char *client_type_name(uint32_t type) {
  for (uint32_t i = 0; i < sizeof kTypeNames / sizeof kTypeNames[0]; i++)
    if (type == (1u << i)) return kTypeNames[i];
  return "unknown client type";
}

// The low word of the count is one register read; the whole count is three.
uint32_t timer_now() {
  // The device is attached on first use and the handle is shared through g.timer; a failed attach
  // is fatal.
  if (!g.timer && DalDev_AttachByName(TIMETICK_DEVICE_NAME, &g.timer) != DAL_SUCCESS) ERR_FATAL(0, 0, 0);
  uint32_t now = 0;
  Timetick_GetTimetick(g.timer, &now);
  return now;
}

void assign_state(npa_resource *r, npa_resource_state state) {
  const npa_resource_state old_state = r->active_state;
  const int32_t old_headroom = r->active_headroom;
  r->active_state = state;
  // Headroom is how far the uncapped request lies above the cap: a request of 120 with a maximum
  // of 100 gives 20, and 80 gives -20. The unsigned difference wraps and the cast restores the
  // sign.
  r->active_headroom = static_cast<int32_t>(r->request_state - r->active_max);
  // Until a resource is constructed, the events union holds the list of waiting callbacks, so
  // header may be read only when there is a definition.
  npa_event_header *h = r->definition ? r->events.header : nullptr;
  if (h && atomic_load_word(&h->trigger_count) && (state != old_state || r->active_headroom != old_headroom))
    post_change(r, old_state, state, old_headroom, r->active_headroom);
}

void report_processed(npa_client *c) {
  c->request_attr = 0;
  npa_resource *r = c->resource;
  NPA_LOG(c->log, 4, "\trequest processed (client: 0x%08x) (sequence: 0x%08x) (request state: %d) (active state: %d)",
          c, c->sequence, r->request_state, r->active_state);
  if (c->async && c->async->callback) c->async->callback(c->async->context, 0, c, 4);
}

// Runs one queued item and drops its reference to the record. The last item after a destroy frees
// what npa_destroy_client left behind.
int async_dispatch(void *value) {
  auto *item = static_cast<async_item *>(value);
  if (!item || !item->record) ERR_FATAL(item, 0, 0);
  npa_client_async *record = item->record;
  npa_resource *r = record->resource;
  // The record, and the client record it names, stay allocated while this
  // item is queued: a client destroyed meanwhile is seen as such here.
  if (npa_client *c = record->client) process_request(c, item);
  lock(r->node_lock);
  // The item stays counted while its request and callback run. A callback that destroys its own
  // client therefore finds queued nonzero and leaves both records to be freed here.
  const uint32_t left = --record->queued;
  if (!record->client && left == 0) {
    memset(record->orphan, 0, sizeof *record->orphan);
    give(&g.client_pool, record->orphan);
    sys_free(record);
  }
  unlock(r->node_lock);
  return 0;
}

}  // namespace npa

using namespace npa;

extern "C" npa_client_handle npa_create_sync_client(const char *resource_name, const char *client_name,
                                                    uint32_t client_type, uint32_t client_value, void *client_ref) {
  return new_client(resource_name, client_name, client_type, client_value, client_ref, false, nullptr, nullptr);
}

extern "C" npa_client_handle npa_create_async_client(const char *resource_name, const char *client_name,
                                                     uint32_t client_type, npa_callback callback, void *context,
                                                     uint32_t client_value, void *client_ref) {
  return new_client(resource_name, client_name, client_type, client_value, client_ref, true, callback, context);
}

extern "C" void npa_destroy_client(npa_client_handle c) {
  if (!c) return;
  npa_resource *r = c->resource;
  if (!r) ERR_FATAL(c, 0, 0);
  // Copied now because the record is cleared, or may be returned by the last queued item, before
  // the closing log line.
  const char *name = c->name, *resource_name = c->resource_name;
  NPA_LOG(c->log, 3, "npa_destroy_client (client: 0x%08x) (client_name: \"%s\") (resource_name: \"%s\")", c, name,
          resource_name);
  ULogHandle log = c->log;
  // The vote is withdrawn in this thread even for an asynchronous client.
  c->issue_fcn = sync_issue;
  // The vote goes before the client leaves the list, so the aggregate holds nothing from a client
  // that no longer exists.
  complete(c, false);
  lock(r->node_lock);
  if (!c->prev) {
    // A client without a predecessor must be the list head; otherwise the links are corrupt.
    if (r->clients != c) ERR_FATAL(c, r, 0);
    r->clients = c->next;
  } else {
    c->prev->next = c->next;
  }
  if (c->next) c->next->prev = c->prev;
  bool deferred = false;
  if (npa_client_async *record = c->async) {
    record->client = nullptr;
    if (record->queued) {
      // Its queued items still point here; the last one returns the record.
      record->orphan = c;
      deferred = true;
    } else {
      sys_free(record);
    }
  }
  if (r->active_plugin->destroy_client_fcn) r->active_plugin->destroy_client_fcn(c);
  // A deferred record keeps its contents because process_request reads c->resource before taking
  // the lock; async_dispatch clears it later.
  if (!deferred) memset(c, 0, sizeof *c);
  unlock(r->node_lock);
  NPA_LOG(log, 3, "\tend npa_destroy_client (client: 0x%08x) (client_name: \"%s\") (resource_name: \"%s\")", c, name,
          resource_name);
  if (!deferred) give(&g.client_pool, c);
}

extern "C" void npa_issue_request(npa_client_handle c, npa_resource_state state) {
  check_client(c);
  NPA_LOG(c->log, 6,
          "npa_issue_%s_request (client: 0x%08x) (client_name: \"%s\") (request: %u) (resource_name: \"%s\") "
          "(request_attr: 0x%08x)",
          scalar_kind(c->type), c, c->name, state, c->resource_name, *attr_word(c));
  c->pending.state = state;
  // Requesting 300 while 300 is active passes 0, which a synchronous client answers by setting the
  // dropped bit only.
  c->issue_fcn(c, state != NPA_ACTIVE_REQUEST(c).state);
}

extern "C" void npa_issue_request_unconditional(npa_client_handle c, npa_resource_state state) {
  check_client(c);
  NPA_LOG(c->log, 6,
          "npa_issue_%s_request_unconditional (client: 0x%08x) (client_name: \"%s\") (request: %u) "
          "(resource_name: \"%s\") (request_attr: 0x%08x)",
          scalar_kind(c->type), c, c->name, state, c->resource_name, *attr_word(c));
  c->pending.state = state;
  c->issue_fcn(c, 1);
}

extern "C" void npa_modify_request(npa_client_handle c, npa_resource_state_delta delta) {
  check_client(c);
  NPA_LOG(c->log, 5,
          "npa_modify_request (client: 0x%08x) (client_name: \"%s\") (delta: %d) (resource_name: \"%s\") "
          "(request_attr: 0x%08x)",
          c, c->name, delta, c->resource_name, *attr_word(c));
  // The delta applies to the active request in 64 bits, so both ends can be clamped: 50 with -80
  // gives 0, and a sum above 0xFFFFFFFF stays there. A nonzero delta counts as changed even if
  // clamping leaves the value as it was.
  int64_t next = static_cast<int64_t>(NPA_ACTIVE_REQUEST(c).state) + delta;
  if (next < 0) next = 0;
  if (next > 0xFFFFFFFFll) next = 0xFFFFFFFFll;
  c->pending.state = static_cast<npa_resource_state>(next);
  c->issue_fcn(c, delta != 0);
}

extern "C" void npa_issue_impulse_request(npa_client_handle c) {
  check_client(c);
  NPA_LOG(c->log, 4,
          "npa_issue_impulse_request (client: 0x%08x) (client_name: \"%s\") (resource_name: \"%s\") (request_attr: "
          "0x%08x)",
          c, c->name, c->resource_name, *attr_word(c));
  // An impulse has no state to compare, so it is passed on as changed each time.
  c->issue_fcn(c, 1);
}

extern "C" void npa_issue_vector_request(npa_client_handle c, unsigned int num_elems, npa_resource_state *vector) {
  check_client(c);
  NPA_LOG(c->log, 7,
          "npa_issue_%s_vector_request (client: 0x%08x) (client_name: \"%s\") (resource_name: \"%s\") "
          "(request_attr: 0x%08x) (num_elems: %d) (vector: 0x%08x)",
          vector_kind(c->type), c, c->name, c->resource_name, *attr_word(c), num_elems, vector);
  c->pending = {num_elems, vector};
  // Passed as changed without comparing, since the same array may hold new elements.
  c->issue_fcn(c, 1);
}

extern "C" void npa_issue_internal_request(npa_client_handle c) {
  check_client(c);
  NPA_LOG(c->log, 4,
          "npa_issue_internal_request (client: 0x%08x) (client_name: \"%s\") (resource_name: \"%s\") "
          "(request_attr: 0x%08x)",
          c, c->name, c->resource_name, *attr_word(c));
  // The pending request is left as it is, so what was stored there last is processed again.
  c->issue_fcn(c, 1);
}

extern "C" void npa_issue_limit_max_request(npa_client_handle c, npa_resource_state max) {
  check_client(c);
  if (c->type != NPA_CLIENT_LIMIT_MAX) ERR_FATAL(c, c->type, 0);
  npa_resource *r = c->resource;
  NPA_LOG(c->log, 5,
          "npa_issue_limit_max_request (client: 0x%08x) (client_name: \"%s\") (max: %d) (resource_name: \"%s\") "
          "(active_max: %d)",
          c, c->name, max, c->resource_name, r->active_max);
  lock(r->node_lock);
  // A limit of 0 means no limit. With a definition maximum of 1000 and limits of 300 and 500,
  // active_max is 300; when the first client issues 0, its own entry is passed over, 500 is the
  // lowest left and becomes the cap. Raising a limit that is not the current cap changes nothing
  // here.
  if ((max == 0 || max >= r->active_max) && NPA_ACTIVE_REQUEST(c).state == r->active_max) {
    // This client held the cap: the lowest remaining limit takes over.
    npa_resource_state lowest = r->definition->max;
    for (npa_client *other = r->clients; other; other = other->next) {
      if (other->type != NPA_CLIENT_LIMIT_MAX) continue;
      npa_resource_state v = other == c ? max : NPA_ACTIVE_REQUEST(other).state;
      if (v && v < lowest) lowest = v;
    }
    r->active_max = lowest;
  } else if (max > 0 && max < r->active_max) {
    r->active_max = max;
  }
  unlock(r->node_lock);
  c->pending.state = max;
  // Issued after the cap is in place, because process_request caps with active_max. If the active
  // state was 500 and the cap is now 300, the capped state differs and the driver runs.
  c->issue_fcn(c, max != NPA_ACTIVE_REQUEST(c).state);
}

extern "C" void npa_complete_request(npa_client_handle c) { complete(c, false); }
extern "C" void npa_cancel_request(npa_client_handle c) { complete(c, true); }
extern "C" void npa_set_client_type_required(npa_client_handle c) { change_type(c, true); }
extern "C" void npa_set_client_type_suppressible(npa_client_handle c) { change_type(c, false); }

extern "C" void npa_request_attr_set(npa_client_handle c, uint32_t attributes) {
  check_client(c);
  *attr_word(c) |= attributes;
}

extern "C" uint32_t npa_request_attr_test(npa_client_handle c, uint32_t mask) {
  check_client(c);
  // Looks at the request being processed. Attributes already collected for an asynchronous
  // client's next request are in the other word and do not show.
  return c->request_attr & mask;
}

extern "C" uint32_t npa_request_attr_get(npa_client_handle c) {
  check_client(c);
  return c->request_attr;
}

extern "C" npa_client_handle npa_request_attr_pass(npa_client_handle current, npa_client_handle dependency) {
  check_client(current);
  check_client(dependency);
  *attr_word(dependency) |= current->request_attr;
  // Returning the dependency lets the call stand directly as the client argument of an issue call.
  return dependency;
}

extern "C" void npa_request_attr_clear(npa_client_handle c, uint32_t mask) {
  check_client(c);
  c->request_attr &= ~mask;
}

// Compares pointers without reading through client, so a stale pointer can be tested. It takes no
// lock, so the caller must keep the list from changing.
extern "C" int npa_resource_has_client(npa_resource *resource, npa_client *client) {
  if (!resource) return 0;
  for (npa_client *c = resource->clients; c; c = c->next)
    if (c == client) return 1;
  return 0;
}

extern "C" void npa_issue_dependency_request(npa_client_handle current, npa_client_handle req,
                                             npa_resource_state req_state, npa_client_handle sup,
                                             npa_resource_state sup_state) {
  choose_dependency_clients(current, req, sup);
  npa_resource *r = (req ? req : sup)->resource;
  if (req && sup)
    NPA_LOG(r->log, 6,
            "npa_issue_dependency_request (cur_client: 0x%08x) (req_dep_client: 0x%08x) (req_dep_state: %u) "
            "(sup_dep_client: 0x%08x) (sup_dep_state: %u) (resource: \"%s\")",
            current, req, req_state, sup, sup_state, r->definition->name);
  else
    NPA_LOG(r->log, 4,
            "npa_issue_dependency_request (cur_client: 0x%08x) (dep_client: 0x%08x) (request: %u) (resource: \"%s\")",
            current, req ? req : sup, req ? req_state : sup_state, r->definition->name);
  npa_client *chosen[2] = {req, sup};
  const npa_resource_state states[2] = {req_state, sup_state};
  bool changed[2] = {false, false};
  for (int i = 0; i < 2; i++) {
    npa_client *c = chosen[i];
    if (!c) continue;
    NPA_PENDING_REQUEST(c).state = states[i];
    changed[i] = states[i] != NPA_ACTIVE_REQUEST(c).state;
    // An unchanged client is marked as dropped and not aggregated; if both are unchanged, the lock
    // is not taken and the driver does not run.
    if (!changed[i]) c->sequence |= 0x1u;
  }
  if (changed[0] || changed[1]) {
    npa_resource_definition *def = r->definition;
    lock(r->node_lock);
    r->sequence += NPA_SEQUENCE_INCREMENT;
    npa_resource_state before[4];
    for (int i = 0; i < 4; i++) before[i] = cap(r->internal_state[i], r->active_max);
    npa_client *driver_client = nullptr;
    for (int i = 0; i < 2; i++) {
      npa_client *c = chosen[i];
      if (!changed[i]) continue;
      // Both updates happen before the one driver call, so the driver sees their combined result
      // and no state in between. Each slot is flipped straight after its own update, so the new
      // request is already the active one when the driver runs.
      r->request_state = r->active_plugin->update_fcn(r, c);
      c->index ^= 1u;
      c->sequence = r->sequence;
      // The required client's change is the one a driver must not miss.
      if (!driver_client) driver_client = c;
    }
    npa_resource_state state = cap(r->request_state, r->active_max);
    const bool skip = !(def->attributes & (NPA_RESOURCE_DRIVER_UNCONDITIONAL | NPA_RESOURCE_FORCE_DRIVER)) &&
                      state == r->active_state &&
                      cap(r->internal_state[NPA_REQUIRED_INDEX], r->active_max) == before[NPA_REQUIRED_INDEX] &&
                      cap(r->internal_state[NPA_SUPPRESSIBLE_INDEX], r->active_max) ==
                          before[NPA_SUPPRESSIBLE_INDEX] &&
                      cap(r->internal_state[NPA_COMBINED_INDEX], r->active_max) == before[NPA_COMBINED_INDEX];
    if (!skip) {
      state = r->node->driver_fcn(r, driver_client, state);
      def->attributes &= ~NPA_RESOURCE_FORCE_DRIVER;
    }
    assign_state(r, state);
    unlock(r->node_lock);
  }
  // Unchanged clients report too, which clears the attributes set for this request.
  for (npa_client *c : chosen)
    if (c) report_processed(c);
}

extern "C" void npa_issue_dependency_vector_request(npa_client_handle current, npa_client_handle req,
                                                    unsigned int req_count, npa_resource_state *req_vector,
                                                    npa_client_handle sup, unsigned int sup_count,
                                                    npa_resource_state *sup_vector) {
  choose_dependency_clients(current, req, sup);
  npa_resource *r = (req ? req : sup)->resource;
  if (req && sup)
    NPA_LOG(r->log, 8,
            "npa_issue_dependency_vector_request (cur_client: 0x%08x) (req_dep_client: 0x%08x) (req_dep_vector: "
            "0x%08x, %u) (sup_dep_client: 0x%08x) (sup_dep_vector: 0x%08x, %u) (resource: \"%s\")",
            current, req, req_vector, req_count, sup, sup_vector, sup_count, r->definition->name);
  else
    NPA_LOG(r->log, 5,
            "npa_issue_dependency_vector_request (cur_client: 0x%08x) (dep_client: 0x%08x) (vector: 0x%08x, "
            "%u)(resource: \"%s\")",
            current, req ? req : sup, req ? req_vector : sup_vector, req ? req_count : sup_count,
            r->definition->name);
  npa_client *chosen[2] = {req, sup};
  const npa_work_request requests[2] = {{req_count, req_vector}, {sup_count, sup_vector}};
  lock(r->node_lock);
  // One step covers both clients, so they end with the same sequence number.
  r->sequence += NPA_SEQUENCE_INCREMENT;
  npa_client *driver_client = nullptr;
  for (int i = 0; i < 2; i++) {
    npa_client *c = chosen[i];
    if (!c) continue;
    NPA_PENDING_REQUEST(c) = requests[i];
    r->request_state = r->active_plugin->update_fcn(r, c);
    c->index ^= 1u;
    c->sequence = r->sequence;
    if (!driver_client) driver_client = c;
  }
  // As in process_request, a vector result reaches the driver without a cap or a skip test, here
  // once for both clients.
  assign_state(r, r->node->driver_fcn(r, driver_client, r->request_state));
  unlock(r->node_lock);
  for (npa_client *c : chosen)
    if (c) report_processed(c);
}
