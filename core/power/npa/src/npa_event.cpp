// Events: change, watermark, threshold, listener and custom events on a
// resource, registered and delivered through the event work queue so that no
// driver calls foreign code under its node lock.
#include <string.h>

#include "err.h"
#include "npa_internal.h"

namespace npa {

namespace {

// Client calls build an event or a work item and post it. event_dispatch later reads the handler
// pointer at the start of the item and calls it, so each item struct here must keep its handler as
// first member. Handlers and direct dispatch walk two lists per resource, listeners and triggers,
// under the resource's event_lock. Destruction only sets a flag at once; the unlink and the return
// to the pool are queued behind the work already posted. Custom events are the exception at
// creation: they are linked directly, or belong to no resource at all.
struct event_item {
  item_handler handler;
  npa_event *event;
};

// Carries the new limits together with the state and headroom read when they were set, so the
// first check does not depend on later changes.
struct limits_item {
  item_handler handler;
  npa_event *event;
  int32_t lo;
  int32_t hi;
  npa_resource_state state;
  int32_t headroom;
};

// Holds both ends of a change, because limits_handler can judge one value but change_handler has
// to see a crossing.
struct change_item {
  item_handler handler;
  npa_resource *resource;
  npa_resource_state old_state;
  npa_resource_state new_state;
  int32_t old_headroom;
  int32_t new_headroom;
};

// Either resource is set, for a broadcast to matching custom events, or event is set, for a single
// target. A non-zero code2 selects the delivery form whose payload may be absent.
struct custom_item {
  item_handler handler;
  npa_event *event;
  npa_resource *resource;
  uint32_t code;
  void *data;
  uint32_t value; // what a code-2 post points at
  uint32_t code2;
};

// Indexed directly by trigger type, so the order must follow the numeric values of the
// enumerators.
constexpr const char *kTriggerNames[] = {
    "NPA_TRIGGER_RESERVED_EVENT_0", "NPA_TRIGGER_RESERVED_EVENT_1", "NPA_TRIGGER_RESERVED_EVENT_2",
    "NPA_TRIGGER_CHANGE_EVENT",     "NPA_TRIGGER_WATERMARK_EVENT",  "NPA_TRIGGER_THRESHOLD_EVENT",
};

// The type word also carries the DESTROYED and INACTIVE flags, so comparisons against a trigger
// type have to go through this mask.
uint32_t trigger_of(const npa_event *e) { return e->type & NPA_EVENT_TYPE_MASK; }
bool is_custom(const npa_event *e) { return trigger_of(e) >= NPA_TRIGGER_CUSTOM_EVENT_FIRST; }
bool is_state_event(uint32_t t) {
  return t == NPA_TRIGGER_CHANGE_EVENT || t == NPA_TRIGGER_WATERMARK_EVENT || t == NPA_TRIGGER_THRESHOLD_EVENT;
}
bool destroyed(const npa_event *e) { return e->type & NPA_EVENT_DESTROYED; }

// Only RESERVED_EVENT_1 events are listeners. All others share the triggers list, which is why
// walks over it must filter by type.
npa_event **list_of(npa_event_header *h, const npa_event *e) {
  return trigger_of(e) == NPA_TRIGGER_RESERVED_EVENT_1 ? &h->listeners : &h->triggers;
}

// The caller holds the event lock. New events go in front, so a walk meets the newest first.
void push_head(npa_event **head, npa_event *e) {
  e->prev = nullptr;
  e->next = *head;
  if (e->next) e->next->prev = e;
  *head = e;
}

// Under the node lock, so two first events cannot both make a header.
npa_event_header *ensure_header(npa_resource *r) {
  // The mutex is stored before the header, so a header found under this lock already has its event
  // lock beside it.
  lock(r->node_lock);
  if (!r->events.header) {
    CoreMutex *event_lock = Core_MutexCreate(CORE_MUTEX_KIND_OS, 0);
    if (!event_lock) ERR_FATAL(r, 0, 0);
    r->event_lock = event_lock;
    r->events.header = static_cast<npa_event_header *>(take(&g.event_pool, sizeof(npa_event_header)));
  }
  unlock(r->node_lock);
  return r->events.header;
}

void post_event(npa_event *e, item_handler handler) {
  auto *item = static_cast<event_item *>(alloc_item(sizeof(event_item)));
  item->handler = handler;
  item->event = e;
  post_event_item(item);
}

// Posts whose order matters against state changes go out under the
// "/npa/in_stm" node lock, as state-change posts do.
void post_in_stm(void *item) {
  // With no such resource set, the item is still posted, only without this ordering lock.
  CoreMutex *m = g.in_stm ? g.in_stm->node_lock : nullptr;
  if (m) lock(m);
  post_event_item(item);
  if (m) unlock(m);
}

// For an event on a resource the caller holds that resource's event_lock, so the callback runs
// inside it. A free-standing custom event is called with no lock held.
void deliver(npa_event *e, uint32_t code, void *data, uint32_t size) { e->callback(e->context, code, data, size); }

int insert_handler(void *value) {
  npa_event *e = static_cast<event_item *>(value)->event;
  npa_resource *r = e->resource;
  lock(r->event_lock);
  push_head(list_of(r->events.header, e), e);
  unlock(r->event_lock);
  return 0;
}

// Runs last in an event's life. After it has given the event back to the pool, the handle must not
// be used again.
int unlink_handler(void *value) {
  npa_event *e = static_cast<event_item *>(value)->event;
  npa_resource *r = e->resource;
  if (!r) {  // a free-standing custom event is on no list
    give(&g.event_pool, e);
    return 0;
  }
  lock(r->event_lock);
  npa_event_header *h = r->events.header;
  npa_event **head = list_of(h, e);
  // The list is searched by address first, so neighbours and counts are touched only if the event
  // really is linked.
  npa_event *found = *head;
  while (found && found != e) found = found->next;
  if (found) {
    if (!destroyed(e)) ERR_FATAL(e, e->type, 0);
    if (e->prev) e->prev->next = e->next;
    else *head = e->next;
    if (e->next) e->next->prev = e->prev;
    // The listener count and the RESERVED_EVENT_2 slot are released here, when the event leaves
    // its list. The trigger and custom counts already fell in the destroy calls.
    if (trigger_of(e) == NPA_TRIGGER_RESERVED_EVENT_1) h->listener_count--;
    if (trigger_of(e) == NPA_TRIGGER_RESERVED_EVENT_2) h->type2 = 0;
    give(&g.event_pool, e);
  }
  unlock(r->event_lock);
  return 0;
}

// Works in both directions: a new listener is told of the existing state events, while a new,
// changed or destroyed state event is told to the existing listeners. The data passed is the event
// itself, so a listener can read its type flags and limits.
int notify_handler(void *value) {
  npa_event *e = static_cast<event_item *>(value)->event;
  npa_resource *r = e->resource;
  npa_event_header *h = r->events.header;
  lock(r->event_lock);
  if (trigger_of(e) == NPA_TRIGGER_RESERVED_EVENT_1) {
    // A new listener hears of every state event already there.
    if (!destroyed(e))
      for (npa_event *t = h->triggers; t; t = t->next)
        if (is_state_event(trigger_of(t))) deliver(e, NPA_EVENT_LISTENER, t, sizeof(npa_event));
  } else {
    if (!is_state_event(trigger_of(e))) ERR_FATAL(e, e->type, 0);
    // The state event may itself be flagged destroyed, which is how listeners learn that it is
    // going away. Only destroyed listeners are skipped.
    for (npa_event *l = h->listeners; l; l = l->next)
      if (!destroyed(l)) deliver(l, NPA_EVENT_LISTENER, e, sizeof(npa_event));
  }
  unlock(r->event_lock);
  return 0;
}

// Applies limits on the work queue and compares them at once with the snapshot in the item, so a
// client whose value is already out of range need not wait for the next change.
template <bool kWatermark>
int limits_handler(void *value) {
  auto *item = static_cast<limits_item *>(value);
  npa_event *e = item->event;
  npa_resource *r = e->resource;
  lock(r->event_lock);
  // Watermarks compare as signed and thresholds as unsigned. A threshold pair of 1 and 0xFFFFFFFF
  // is therefore valid, though its upper end is -1 in the int32_t field.
  const bool invalid = kWatermark ? item->hi < item->lo
                                  : static_cast<uint32_t>(item->hi) < static_cast<uint32_t>(item->lo);
  if (invalid) {
    e->lo = item->lo;
    e->hi = item->hi;
    // A reversed range switches the event off without a callback; change_handler then skips it
    // until a valid pair clears the flag.
    e->type |= NPA_EVENT_INACTIVE;
  } else if (!destroyed(e)) {
    if (trigger_of(e) != (kWatermark ? NPA_TRIGGER_WATERMARK_EVENT : NPA_TRIGGER_THRESHOLD_EVENT))
      ERR_FATAL(e, e->type, 0);
    e->lo = item->lo;
    e->hi = item->hi;
    e->type &= ~NPA_EVENT_INACTIVE;
    // This lives on the handler's stack, so a callback has to copy whatever it wants to keep.
    npa_event_data data = {r->definition->name, item->state, item->headroom};
    uint32_t code = 0;
    if (kWatermark) {
      // With limits 10 and 20, headroom 5 reports LO and 25 reports HI, while 10, 15 and 20 report
      // nothing.
      if (item->headroom < item->lo) code = NPA_EVENT_LO_WATERMARK;
      else if (item->hi < item->headroom) code = NPA_EVENT_HI_WATERMARK;
    } else {
      const uint32_t lo = static_cast<uint32_t>(item->lo), hi = static_cast<uint32_t>(item->hi);
      // Unlike watermarks, thresholds have an answer for the middle too: being within the limits,
      // both ends included, yields NOMINAL.
      code = item->state < lo ? NPA_EVENT_THRESHOLD_LO
           : hi < item->state ? NPA_EVENT_THRESHOLD_HI
                              : NPA_EVENT_THRESHOLD_NOMINAL;
    }
    if (code) deliver(e, code, &data, sizeof data);
  }
  unlock(r->event_lock);
  return 0;
}

// Compares the old and new values with each active event's limits and reports only crossings, so
// moving further on the same side does not repeat a callback.
int change_handler(void *value) {
  auto *item = static_cast<change_item *>(value);
  npa_resource *r = item->resource;
  lock(r->event_lock);
  npa_event_data data = {r->definition->name, item->new_state, item->new_headroom};
  const npa_resource_state from = item->old_state, to = item->new_state;
  const int32_t old_head = item->old_headroom, new_head = item->new_headroom;
  for (npa_event *e = r->events.header->triggers; e; e = e->next) {
    if (e->type & (NPA_EVENT_DESTROYED | NPA_EVENT_INACTIVE)) continue;
    const uint32_t t = trigger_of(e);
    // These share the triggers list but do not react to state changes. They must be skipped before
    // the switch, whose default is fatal.
    if (t == NPA_TRIGGER_RESERVED_EVENT_2 || t >= NPA_TRIGGER_CUSTOM_EVENT_FIRST) continue;
    uint32_t code = 0;
    switch (t) {
    case NPA_TRIGGER_CHANGE_EVENT:
      if (to != from) code = NPA_EVENT_CHANGE;
      break;
    case NPA_TRIGGER_WATERMARK_EVENT:
      // Landing on a mark counts as reaching it. With limits 10 and 20, headroom 15 to 20 gives HI
      // and 15 to 10 gives LO, but 20 to 25 gives nothing, since the mark was already reached.
      if (new_head > old_head && old_head < e->hi && e->hi <= new_head) code = NPA_EVENT_HI_WATERMARK;
      else if (new_head < old_head && e->lo < old_head && new_head <= e->lo) code = NPA_EVENT_LO_WATERMARK;
      break;
    case NPA_TRIGGER_THRESHOLD_EVENT: {
      if (to == from) break;
      const uint32_t lo = static_cast<uint32_t>(e->lo), hi = static_cast<uint32_t>(e->hi);
      // Both limits belong to the nominal range. With 100 and 200, a state going from 150 to 50
      // gives LO, 50 to 250 gives HI, 250 to 200 gives NOMINAL, and 50 to 80 gives nothing.
      if (to < lo && lo <= from) code = NPA_EVENT_THRESHOLD_LO;
      else if (from <= hi && hi < to) code = NPA_EVENT_THRESHOLD_HI;
      else if (lo <= to && to <= hi && (from < lo || hi < from)) code = NPA_EVENT_THRESHOLD_NOMINAL;
      break;
    }
    default: ERR_FATAL(e, e->type, 0);
    }
    if (code) deliver(e, code, &data, sizeof data);
  }
  unlock(r->event_lock);
  return 0;
}

int custom_handler(void *value) {
  auto *item = static_cast<custom_item *>(value);
  // A resource means a broadcast, where the code's bits select events by type mask. The
  // single-target path below delivers without comparing the code to the event's type.
  if (npa_resource *r = item->resource) {
    lock(r->event_lock);
    npa_event_header *h = r->definition ? r->events.header : nullptr;
    // The count saves walking the triggers when no custom event is registered.
    if (h && atomic_load_word(&h->custom_count))
      for (npa_event *e = h->triggers; e; e = e->next)
        if (is_custom(e) && !destroyed(e) && (e->type & item->code)) deliver(e, item->code, item->data, 4);
    unlock(r->event_lock);
    return 0;
  }
  npa_event *e = item->event;
  CoreMutex *m = e->resource ? e->resource->event_lock : nullptr;
  if (m) lock(m);
  if (!destroyed(e)) {
    // A code-2 post without a value arrives as a null pointer with size 0, so the callback can
    // tell it from a posted value of zero.
    if (item->code2) deliver(e, NPA_EVENT_RESERVED_2, item->data, item->data ? 4 : 0);
    else deliver(e, item->code, item->data, 4);
  }
  if (m) unlock(m);
  return 0;
}

// Leaves value and code2 as alloc_item returned them. custom_handler branches on code2, so
// ordinary posts rely on it being zero.
custom_item *new_custom_item(npa_event *e, npa_resource *r, uint32_t code, void *data) {
  auto *item = static_cast<custom_item *>(alloc_item(sizeof(custom_item)));
  item->handler = custom_handler;
  item->event = e;
  item->resource = r;
  // Only the low 16 bits travel with a post: 0x12345 becomes 0x2345.
  item->code = code & 0xFFFFu;
  item->data = data;
  return item;
}

// A null name counts as too long, so callers need one check. The longest accepted name has
// NPA_MAX_STR_LEN - 1 characters.
bool name_too_long(const char *name) { return !name || strnlen(name, NPA_MAX_STR_LEN) >= NPA_MAX_STR_LEN; }

}  // namespace

const char *trigger_type_name(uint32_t type) {
  return type < sizeof kTriggerNames / sizeof kTriggerNames[0] ? kTriggerNames[type] : "unknown event trigger type";
}

// Entry point for queued items. It knows nothing of the item's type beyond the handler pointer at
// offset zero.
int event_dispatch(void *item) {
  if (!item) ERR_FATAL(0, 0, 0);
  item_handler handler = *static_cast<item_handler *>(item);
  if (!handler) ERR_FATAL(item, 0, 0);
  return handler(item);
}

void post_change(npa_resource *r, npa_resource_state old_state, npa_resource_state new_state, int32_t old_headroom,
                 int32_t new_headroom) {
  auto *item = static_cast<change_item *>(alloc_item(sizeof(change_item)));
  *item = {change_handler, r, old_state, new_state, old_headroom, new_headroom};
  post_in_stm(item);
}

}  // namespace npa

using namespace npa;

// Returns null both on failure and when a RESERVED_EVENT_0 callback has already been made, so null
// alone does not tell the two apart.
extern "C" npa_event_handle npa_create_event(const char *resource_name, const char *event_name, uint32_t trigger_type,
                                             npa_callback callback, void *context) {
  if (trigger_type >= NPA_TRIGGER_CUSTOM_EVENT_FIRST)
    return npa_create_custom_event(resource_name, event_name, trigger_type, nullptr, callback, context);
  NPA_LOG(g.log, 3, "npa_create_event (resource: \"%s\") (event: \"%s\") (type: \"%s\")", resource_name, event_name,
          trigger_type_name(trigger_type));
  if (name_too_long(event_name) || !callback || trigger_type > NPA_TRIGGER_THRESHOLD_EVENT)
    ERR_FATAL(event_name, callback, trigger_type);
  if (!g.event_queue) {
    NPA_LOG(g.log, 1, "\tFAILED npa_new_event \"%s\": NPA target configuration does not support async events",
            event_name);
    return nullptr;
  }
  npa_link *link = npa_find_resource_link(resource_name);
  // The resource is known but not yet constructed, so the callback is parked as a waiter and no
  // event is made here.
  if (trigger_type == NPA_TRIGGER_RESERVED_EVENT_0 && link && !is_constructed(link->resource))
    return add_waiter(link->resource, callback, context);
  if (!link || !is_constructed(link->resource)) {
    NPA_LOG(g.log, 2, "\tFAILED npa_new_event \"%s\": resource \"%s\" does not exist", event_name, resource_name);
    return nullptr;
  }
  npa_resource *r = link->resource;
  if (is_marker(r)) {
    NPA_LOG(g.log, 2, " Can't create event \"%s\" against marker resource \"%s\"", event_name, resource_name);
    return nullptr;
  }
  if (trigger_type == NPA_TRIGGER_RESERVED_EVENT_0) {
    // Already available: the callback has nothing to wait for.
    callback(context, 0, const_cast<char *>(link->name), name_length(link->name));
    return nullptr;
  }
  npa_event_header *h = ensure_header(r);
  auto *e = static_cast<npa_event *>(take(&g.event_pool, sizeof(npa_event)));
  // Only the pointer is kept, and npa_destroy_event_handle logs it, so the string must live as
  // long as the event.
  e->name = event_name;
  e->resource = r;
  e->type = trigger_type;
  e->callback = callback;
  e->context = context;
  bool notify = false;
  switch (trigger_type) {
  case NPA_TRIGGER_RESERVED_EVENT_1:
    lock(r->node_lock);
    h->listener_count++;
    unlock(r->node_lock);
    notify = true;
    break;
  case NPA_TRIGGER_RESERVED_EVENT_2:
    lock(r->node_lock);
    // One RESERVED_EVENT_2 event per resource. The slot is freed in unlink_handler rather than at
    // destroy, so a replacement can be created only after that has run.
    if (h->type2) ERR_FATAL(r, e, 0);
    h->type2 = 1;
    unlock(r->node_lock);
    break;
  case NPA_TRIGGER_CHANGE_EVENT:
    atomic_increment(&h->trigger_count);
    notify = h->listener_count > 0;
    break;
  default:  // watermark and threshold events wait for valid limits
    atomic_increment(&h->trigger_count);
    // Limits are not known yet, so change_handler must ignore the event, and there is nothing to
    // tell listeners until set_limits posts its own notification.
    e->type |= NPA_EVENT_INACTIVE;
    break;
  }
  // The insert is posted ahead of the notification, so the event is queued for linking before
  // anybody is told of it.
  post_event(e, insert_handler);
  if (notify) post_event(e, notify_handler);
  return e;
}

extern "C" npa_event_handle npa_create_custom_event(const char *resource_name, const char *event_name,
                                                    uint32_t type_mask, void *custom_data, npa_callback callback,
                                                    void *context) {
  if (name_too_long(event_name) || !callback || (type_mask & NPA_EVENT_TYPE_MASK) < NPA_TRIGGER_CUSTOM_EVENT_FIRST)
    ERR_FATAL(event_name, callback, type_mask);
  auto *e = static_cast<npa_event *>(take(&g.event_pool, sizeof(npa_event)));
  e->name = event_name;
  // Strips any bits outside the type mask, so a caller cannot preset the state flags.
  e->type = type_mask & NPA_EVENT_TYPE_MASK;
  e->callback = callback;
  e->context = context;
  e->custom_data = custom_data;
  if (resource_name) {
    npa_resource *r = npa_find_defined_resource_record(resource_name);
    // Naming an undefined resource is fatal here, whereas npa_create_event logs it and returns
    // null.
    if (!r) ERR_FATAL(resource_name, 0, 0);
    npa_event_header *h = ensure_header(r);
    e->resource = r;
    atomic_increment(&h->custom_count);
    // Linked directly instead of through the queue, so a broadcast posted after this call returns
    // will find the event.
    lock(r->event_lock);
    push_head(&h->triggers, e);
    unlock(r->event_lock);
  }
  NPA_LOG(g.log, 3, "npa_create_custom_event (event: 0x%08x) (event_name: \"%s\") (resource: \"%s\")", e, event_name,
          resource_name ? resource_name : "");
  return e;
}

// Accepts null and refuses custom events, which have their own destroy call and count.
extern "C" void npa_destroy_event_handle(npa_event_handle e) {
  if (!e) return;
  const uint32_t t = trigger_of(e);
  if (is_custom(e) || t == NPA_TRIGGER_RESERVED_EVENT_0 || !e->resource) ERR_FATAL(e, e->type, e->resource);
  npa_resource *r = e->resource;
  NPA_LOG(r->log, 2, "npa_destroy_event_handle (event: \"%s\") (resource: \"%s\")", e->name, r->definition->name);
  // Flagged before anything is posted, so delivery work that is still queued sees the flag when it
  // runs. The memory stays valid until unlink_handler.
  e->type |= NPA_EVENT_DESTROYED;
  npa_event_header *h = r->events.header;
  bool notify = false;
  if (is_state_event(t)) {
    atomic_decrement(&h->trigger_count);
    notify = h->listener_count > 0;
  }
  // Listeners hear of the event before the unlink frees it.
  if (notify) post_event(e, notify_handler);
  post_event(e, unlink_handler);
}

extern "C" void npa_destroy_custom_event(npa_event_handle e) {
  if (!e) return;
  if (!is_custom(e)) ERR_FATAL(e, e->type, 0);
  NPA_LOG(g.log, 3, "npa_destroy_custom_event (event: 0x%08x) (event_name: \"%s\") (resource: 0x%08x)", e, e->name,
          e->resource);
  e->type |= NPA_EVENT_DESTROYED;
  if (npa_resource *r = e->resource) {
    npa_event_header *h = r->events.header;
    if (!h || atomic_load_word(&h->custom_count) == 0) ERR_FATAL(e, h, 0);
    atomic_decrement(&h->custom_count);
  }
  auto *item = static_cast<event_item *>(alloc_item(sizeof(event_item)));
  item->handler = unlink_handler;
  item->event = e;
  // Goes out in the same order as custom posts, so posts already queued for this event run before
  // it is freed.
  post_in_stm(item);
}

namespace {

// Reached through the two typed setters. The handle must belong to a resource, and the template
// argument decides how limits_handler compares the values.
template <bool kWatermark>
void set_limits(npa_event *e, int32_t lo, int32_t hi) {
  if (!e) return;
  npa_resource *r = e->resource;
  if (!r) ERR_FATAL(e, 0, 0);
  auto *item = static_cast<limits_item *>(alloc_item(sizeof(limits_item)));
  item->handler = limits_handler<kWatermark>;
  item->event = e;
  item->lo = lo;
  item->hi = hi;
  // State and headroom are read under one lock so that they belong to the same moment.
  lock(r->node_lock);
  item->state = r->active_state;
  item->headroom = r->active_headroom;
  unlock(r->node_lock);
  post_event_item(item);
  // Posted after the limits, so listeners see the event with its new range.
  if (r->events.header->listener_count) post_event(e, notify_handler);
}

}  // namespace

// Takes the high mark first, while set_limits takes the low one first; the swap is deliberate.
extern "C" void npa_set_event_watermarks(npa_event_handle e, int32_t hi_watermark, int32_t lo_watermark) {
  set_limits<true>(e, lo_watermark, hi_watermark);
}

extern "C" void npa_set_event_thresholds(npa_event_handle e, npa_resource_state lo_threshold,
                                         npa_resource_state hi_threshold) {
  set_limits<false>(e, static_cast<int32_t>(lo_threshold), static_cast<int32_t>(hi_threshold));
}

// The resource name doubles as the event name and is kept by pointer, so it must outlive the
// listener.
extern "C" int npa_add_event_listener(const char *resource_name, npa_callback callback, void *context) {
  if (!resource_name || !npa_find_defined_resource(resource_name)) return -1;
  return npa_create_event(resource_name, resource_name, NPA_TRIGGER_RESERVED_EVENT_1, callback, context) ? 0 : -1;
}

// Removes at most one listener per call, the most recently linked one that matches both callback
// and context. If a pair was added twice, it takes two calls. Finding no match still returns 0;
// only an unknown resource gives -1.
extern "C" int npa_remove_event_listener(const char *resource_name, npa_callback callback, void *context) {
  npa_resource *r = resource_name ? npa_find_defined_resource_record(resource_name) : nullptr;
  if (!r) return -1;
  npa_event *found = nullptr;
  lock(r->event_lock);
  if (npa_event_header *h = r->events.header) {
    for (npa_event *e = h->listeners; e && !found; e = e->next) {
      if (e->callback != callback || e->context != context || destroyed(e)) continue;
      if (trigger_of(e) != NPA_TRIGGER_RESERVED_EVENT_1) ERR_FATAL(e, e->type, 0);
      found = e;
    }
  }
  unlock(r->event_lock);
  if (found) npa_destroy_event_handle(found);
  return 0;
}

// If both targets are given, the resource wins and the event is dropped from the item. Only the
// data pointer is queued, so what it points at must stay valid until the handler has run.
extern "C" void npa_post_custom_event(npa_event_handle e, npa_resource *resource, uint32_t code, void *data) {
  if (!e && !resource) ERR_FATAL(0, 0, 0);
  post_in_stm(new_custom_item(resource ? nullptr : e, resource, code, data));
}

extern "C" void npa_post_event_handle(npa_event_handle e, uint32_t code, void *data) {
  if (!e) ERR_FATAL(0, 0, 0);
  post_in_stm(new_custom_item(e, nullptr, code, data));
}

extern "C" void npa_post_event_code2(npa_event_handle e, int has_value, uint32_t value) {
  if (!e) ERR_FATAL(0, 0, 0);
  custom_item *item = new_custom_item(e, nullptr, NPA_EVENT_RESERVED_2, nullptr);
  item->code2 = 1;
  item->value = value;
  // The pointer leads into the item itself, which spares the caller from keeping the value alive
  // but means it lasts no longer than the item.
  if (has_value) item->data = &item->value;
  post_in_stm(item);
}

// Runs the matching callbacks on the caller's thread before returning, so data need only live for
// this call. The code is used whole here, not cut to 16 bits as in a post.
extern "C" void npa_dispatch_custom_events(npa_resource *resource, uint32_t code, void *data) {
  if (!resource) ERR_FATAL(0, 0, 0);
  NPA_LOG(resource->log, 2, "npa_dispatch_custom_events (resource: \"%s\") (event_type: 0x%08x)",
          resource->definition->name, code);
  lock(resource->event_lock);
  if (npa_event_header *h = resource->events.header)
    for (npa_event *e = h->triggers; e; e = e->next)
      if (is_custom(e) && !destroyed(e) && (e->type & code)) deliver(e, code, data, 4);
  unlock(resource->event_lock);
}

// Starts a walk that npa_next_custom_event continues from the returned handle. State events on the
// same list are passed over, and a mask of 0 matches nothing.
extern "C" npa_event_handle npa_find_custom_event(npa_resource *resource, uint32_t mask) {
  npa_event_header *h = resource && resource->definition ? resource->events.header : nullptr;
  if (!h) return nullptr;
  for (npa_event *e = h->triggers; e; e = e->next)
    if (is_custom(e) && (e->type & mask)) return e;
  return nullptr;
}

extern "C" npa_event_handle npa_next_custom_event(npa_event_handle event, uint32_t mask) {
  if (!event) return nullptr;
  for (npa_event *e = event->next; e; e = e->next)
    if (is_custom(e) && (e->type & mask)) return e;
  return nullptr;
}
