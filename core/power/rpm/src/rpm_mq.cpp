// The RPM message queue: message ids, active-set messages held back while
// two are in flight, and retirement in id order so that the completion of a
// message implies that of every older one; with the intrusive queue and the
// integer-keyed AVL tree it is built on.
#include <string.h>

#include <initializer_list>

#include "memheap.h"
#include "rpm_internal.h"

// ---- intrusive queue ------------------------------------------------------------

namespace {
// Each element carries its own next pointer, link_offset bytes from its start, and the reference
// returned here reads or writes it in place. As that is the one link field a queue uses, an
// element can be on just one queue per link field at a time.
void *&link_of(rpm_queue *q, void *e) { return *reinterpret_cast<void **>(static_cast<uint8_t *>(e) + q->link_offset); }
}  // namespace

rpm_queue *rpm_queue_create(size_t link_offset) {
  auto *q = static_cast<rpm_queue *>(sys_calloc(1, sizeof(rpm_queue)));
  if (!q) RPM_FATAL(0, 0, 0);
  q->link_offset = link_offset;
  return q;
}

// Frees the queue header alone; elements still linked stay allocated and belong to the caller.
void rpm_queue_destroy(rpm_queue *q) { sys_free(q); }

// The new link is cleared first because the last element must end the chain: iteration stops at a
// null link.
void rpm_queue_push_back(rpm_queue *q, void *e) {
  link_of(q, e) = nullptr;
  if (q->tail) link_of(q, q->tail) = e;
  else q->head = e;
  q->tail = e;
  q->count++;
}

void *rpm_queue_pop_front(rpm_queue *q) {
  void *e = q->head;
  if (!e) return nullptr;
  q->head = link_of(q, e);
  // Without this reset, the next push would see a stale tail, link behind the element just popped
  // and leave head null.
  if (!q->head) q->tail = nullptr;
  link_of(q, e) = nullptr;
  q->count--;
  return e;
}

void *rpm_queue_head(rpm_queue *q) { return q->head; }

void rpm_queue_iter_init(rpm_queue_iter *it, rpm_queue *q) { *it = {q, nullptr, q->head}; }

// At the end the iterator stays put with prev on the last element, which is what lets an insert
// there append.
void rpm_queue_iter_next(rpm_queue_iter *it) {
  if (!it->cur) return;
  it->prev = it->cur;
  it->cur = link_of(it->q, it->cur);
}

void *rpm_queue_iter_current(rpm_queue_iter *it) { return it->cur; }

// Inserts before the current element and then stands on the new one, with prev still right for
// both. At the end of the queue, or in an empty one, it appends.
void rpm_queue_iter_insert(rpm_queue_iter *it, void *e) {
  rpm_queue *q = it->q;
  // A null prev means the iterator stands at the head. If head has changed since then, linking
  // here would lose elements, so it stops instead.
  if (!it->prev && it->cur != q->head) RPM_FATAL(it->cur, q->head, 0);
  if (!it->cur) {
    rpm_queue_push_back(q, e);
  } else {
    link_of(q, e) = it->cur;
    if (it->prev) link_of(q, it->prev) = e;
    else q->head = e;
    q->count++;
  }
  it->cur = e;
}

// Unlinks the current element and moves on to its successor, leaving prev alone, so a loop can
// remove several in a row without calling next.
void *rpm_queue_iter_remove(rpm_queue_iter *it) {
  rpm_queue *q = it->q;
  void *e = it->cur;
  if (!e) return nullptr;
  if (!it->prev && e != q->head) RPM_FATAL(e, q->head, 0);
  void *next = link_of(q, e);
  if (it->prev) link_of(q, it->prev) = next;
  else q->head = next;
  // Removing the last element makes its predecessor the tail, or null when the queue becomes
  // empty.
  if (q->tail == e) q->tail = it->prev;
  link_of(q, e) = nullptr;
  q->count--;
  it->cur = next;
  return e;
}

// ---- integer map (AVL) ------------------------------------------------------------

namespace {
rpm_map_links &links(rpm_map *m, void *e) {
  return *reinterpret_cast<rpm_map_links *>(static_cast<uint8_t *>(e) + m->link_offset);
}
// The key is read from the element itself, so it must not change while the element is in the map.
uint32_t key_of(rpm_map *m, void *e) {
  uint32_t k;
  memcpy(&k, static_cast<uint8_t *>(e) + m->key_offset, 4);
  return k;
}
uint32_t height(rpm_map *m, void *e) { return e ? links(m, e).height : 0; }
void fix(rpm_map *m, void *e) {
  uint32_t l = height(m, links(m, e).left), r = height(m, links(m, e).right);
  links(m, e).height = 1 + (l > r ? l : r);
}
// Lifts the left child above e and hands e the child's right subtree, whose keys lie between the
// two. e is measured first because it is now below l, whose height depends on it.
void *rotate_right(rpm_map *m, void *e) {
  void *l = links(m, e).left;
  links(m, e).left = links(m, l).right;
  links(m, l).right = e;
  fix(m, e);
  fix(m, l);
  return l;
}
void *rotate_left(rpm_map *m, void *e) {
  void *r = links(m, e).right;
  links(m, e).right = links(m, r).left;
  links(m, r).left = e;
  fix(m, e);
  fix(m, r);
  return r;
}
// Returns the root of the subtree after restoring the AVL rule, and the caller must store it
// because a rotation changes it. Inserting 3, 1, 2 gives node 3 a difference of 2; its left child
// 1 leans right, so 1 is rotated left first and then 3 right, leaving 2 above 1 and 3.
void *balance(rpm_map *m, void *e) {
  fix(m, e);
  int32_t d = (int32_t)height(m, links(m, e).left) - (int32_t)height(m, links(m, e).right);
  if (d == 2) {
    void *l = links(m, e).left;
    if (height(m, links(m, l).left) < height(m, links(m, l).right)) links(m, e).left = rotate_left(m, l);
    return rotate_right(m, e);
  }
  if (d == -2) {
    void *r = links(m, e).right;
    if (height(m, links(m, r).right) < height(m, links(m, r).left)) links(m, e).right = rotate_right(m, r);
    return rotate_left(m, e);
  }
  return e;
}
// Recurses to the empty place for the key and rebalances each ancestor on the way back. With a
// duplicate key, e is left unlinked and in_map receives the element already there.
void *insert_at(rpm_map *m, void *node, void *e, void **in_map, int *inserted) {
  if (!node) {
    links(m, e) = {nullptr, nullptr, 1};
    *in_map = e;
    *inserted = 1;
    return e;
  }
  uint32_t k = key_of(m, e), nk = key_of(m, node);
  if (k == nk) {
    *in_map = node;
    return node;
  }
  if (k < nk) links(m, node).left = insert_at(m, links(m, node).left, e, in_map, inserted);
  else links(m, node).right = insert_at(m, links(m, node).right, e, in_map, inserted);
  return balance(m, node);
}
// In order, the right link is read after the callback, so the callback must not free e. In post
// order both subtrees are done and e is not touched again, so it may.
void walk(rpm_map *m, void *e, void (*cb)(void *, void *), void *arg, bool post) {
  if (!e) return;
  walk(m, links(m, e).left, cb, arg, post);
  if (!post) cb(e, arg);
  walk(m, links(m, e).right, cb, arg, post);
  if (post) cb(e, arg);
}
}  // namespace

rpm_map *rpm_map_create(size_t link_offset, size_t key_offset) {
  auto *m = static_cast<rpm_map *>(sys_calloc(1, sizeof(rpm_map)));
  if (!m) RPM_FATAL(0, 0, 0);
  m->link_offset = link_offset;
  m->key_offset = key_offset;
  return m;
}

// Returns 1 if e went in, or 0 if its key was taken; in_map, which may be null, gets whichever
// element now holds the key.
int rpm_map_insert(rpm_map *m, void *e, void **in_map) {
  int inserted = 0;
  void *found = nullptr;
  m->root = insert_at(m, m->root, e, &found, &inserted);
  if (in_map) *in_map = found;
  m->count += inserted;
  return inserted;
}

void *rpm_map_find(rpm_map *m, uint32_t key) {
  void *e = m->root;
  while (e) {
    uint32_t k = key_of(m, e);
    if (k == key) return e;
    e = key < k ? links(m, e).left : links(m, e).right;
  }
  return nullptr;
}

void rpm_map_walk_in_order(rpm_map *m, void (*cb)(void *, void *), void *arg) { walk(m, m->root, cb, arg, false); }
void rpm_map_walk_post_order(rpm_map *m, void (*cb)(void *, void *), void *arg) { walk(m, m->root, cb, arg, true); }

// ---- wait events ---------------------------------------------------------------------

// Every waiter on a message shares its event and holds a reference; the
// last one out returns it to the free list, so an event is on the list at
// most once and never while someone waits on it.
struct rpm_wait_event {
  rpm_wait_event *next_free;
  uint32_t waiters;
  vekt_signal_t signal;
};

namespace {
// Shared by all queues and touched by rpm_mq_wait only outside the stretch where it gives up the
// client mutex.
rpm_wait_event *g_free_events;

rpm_wait_event *event_create() {
  rpm_wait_event *e = g_free_events;
  if (e) {
    g_free_events = e->next_free;
  } else {
    e = static_cast<rpm_wait_event *>(sys_calloc(1, sizeof(rpm_wait_event)));
    if (!e || vekt_signal_init(&e->signal) != VEKT_OK) RPM_FATAL(0, 0, 0);
  }
  // A recycled event still has the bit set from its last message; left set, it would let the next
  // waiter through at once.
  vekt_signal_clear(&e->signal, 0x1);
  e->next_free = nullptr;
  e->waiters = 0;
  return e;
}
void event_destroy(rpm_wait_event *e) {
  // A count of zero here would wrap on the decrement and keep the event off the free list.
  if (e->waiters == 0) RPM_FATAL(e, 0, 0);
  if (--e->waiters) return;
  e->next_free = g_free_events;
  g_free_events = e;
}
}  // namespace

// ---- the message queue ------------------------------------------------------------------

struct rpm_mq {
  uint32_t next_id;
  // The four queues use the same link field, so a message must leave one before it joins another.
  rpm_queue *completed, *in_flight, *held, *free;
  uint32_t stray;
};

namespace {
constexpr uint32_t kPreallocated = 50;
constexpr uint32_t kMaxInFlightActive = 2;

// Distance back from the next id, larger for older messages. Unsigned subtraction keeps the order
// across the wrap: with next_id 3, id 0xFFFFFFFF has age 4 and id 2 has age 1.
uint32_t age(rpm_mq *q, uint32_t id) { return q->next_id - id; }

rpm_message *find_in(rpm_queue *qu, uint32_t id) {
  for (auto *m = static_cast<rpm_message *>(qu->head); m; m = m->link)
    if (m->msg_id == id) return m;
  return nullptr;
}

// Wakes the waiters before the record is wiped, since wiping drops its event pointer. The waiters
// keep their own pointer to the event, so the record can be reused before they run.
void retire(rpm_mq *q, rpm_message *m) {
  rpm_log("rpm_retire_msg (msg_id: 0x%0.8x)", m->msg_id);
  if (m->event) vekt_signal_set(&m->event->signal, 0x1);
  *m = rpm_message{};
  rpm_queue_push_back(q->free, m);
}

// The message joins in_flight before anything is sent, because rpm_mq_completed looks for it
// there, and both local completions below depend on that. On return m may already be retired and
// wiped.
void send(rpm_mq *q, rpm_message *m) {
  rpm_queue_push_back(q->in_flight, m);
  if (!rpm_client_up()) {
    rpm_log("rpm_message_autocomplete (rpm_is_up: %s) (override: %s)", "no", "clear");
    rpm_client_autocomplete(m->resource, (rpm_set_type)m->set);
    rpm_mq_completed(q, m->msg_id);
    return;
  }
  rpm_log("rpm_sending_message (resource: 0x%08x) (id: 0x%08x) (msg_id: 0x%0.8x)", m->resource_type,
          m->resource_id, m->msg_id);
  // A zero result means no acknowledgement is to be expected, so the message is completed here;
  // otherwise it would block its successors from retiring.
  if (!rpm_client_send(m->resource, (rpm_set_type)m->set, m->msg_id)) {
    rpm_log("\trpm_redundant_message (msg_id: 0x%08x)", m->msg_id);
    rpm_mq_completed(q, m->msg_id);
  }
}
}  // namespace

rpm_mq *rpm_mq_create(void) {
  auto *q = static_cast<rpm_mq *>(sys_calloc(1, sizeof(rpm_mq)));
  if (!q) RPM_FATAL(0, 0, 0);
  q->next_id = 1;
  size_t link = offsetof(rpm_message, link);
  q->completed = rpm_queue_create(link);
  q->in_flight = rpm_queue_create(link);
  q->held = rpm_queue_create(link);
  q->free = rpm_queue_create(link);
  for (uint32_t i = 0; i < kPreallocated; i++) {
    auto *m = static_cast<rpm_message *>(sys_calloc(1, sizeof(rpm_message)));
    if (!m) RPM_FATAL(i, 0, 0);
    rpm_queue_push_back(q->free, m);
  }
  return q;
}

uint32_t rpm_mq_put(rpm_mq *q, rpm_set_type set, uint32_t type, uint32_t id, rpm_resource *r) {
  auto *m = static_cast<rpm_message *>(rpm_queue_pop_front(q->free));
  // When all prepared records are in use one more is allocated; it joins the free queue on
  // retirement, so the pool grows to the largest backlog seen.
  if (!m) {
    m = static_cast<rpm_message *>(sys_calloc(1, sizeof(rpm_message)));
    if (!m) RPM_FATAL(0, 0, 0);
  }
  m->msg_id = q->next_id++;
  // Id 0 is skipped on wrap, as it stands for "no message" in rpm_mq_wait and
  // rpm_mq_oldest_in_flight.
  if (q->next_id == 0) q->next_id = 1;
  m->set = (uint8_t)set;
  m->resource_type = type;
  m->resource_id = id;
  m->resource = r;
  // Copied out now because send can complete and wipe the record before it returns.
  uint32_t msg_id = m->msg_id;
  // Other sets are never held, but their messages count towards the limit.
  if (set == RPM_ACTIVE_SET && q->in_flight->count >= kMaxInFlightActive) {
    rpm_log("rpm_holding_message (resource: 0x%08x) (id: 0x%08x) (msg_id: 0x%0.8x)", type, id, msg_id);
    rpm_queue_push_back(q->held, m);
  } else {
    send(q, m);
  }
  return msg_id;
}

// Suppose 4 and 5 are in flight, 6 is held and next_id is 7. Answer 5 parks 5 in completed and
// sends 6. Answer 4 then retires 4, and since 5 (age 2) is older than 6 (age 1), now at the front,
// 5 retires too.
void rpm_mq_completed(rpm_mq *q, uint32_t msg_id) {
  rpm_queue_iter it;
  rpm_queue_iter_init(&it, q->in_flight);
  while (rpm_queue_iter_current(&it) && static_cast<rpm_message *>(rpm_queue_iter_current(&it))->msg_id != msg_id)
    rpm_queue_iter_next(&it);
  if (!rpm_queue_iter_current(&it)) {
    // An answer for nothing in flight (a repeat, or a message retired
    // locally): the queue's order must not be disturbed by it.
    q->stray++;
    rpm_log("rpm_stray_ack (msg_id: 0x%08x) (count: %d)", msg_id, q->stray);
    return;
  }
  bool oldest = it.prev == nullptr;
  auto *m = static_cast<rpm_message *>(rpm_queue_iter_remove(&it));
  rpm_log("rpm_mq_completed (msg_id: 0x%0.8x)", msg_id);
  if (!oldest) {
    rpm_queue_iter ci;
    rpm_queue_iter_init(&ci, q->completed);
    // Keeps completed sorted oldest first: with next_id 10, message 6 (age 4) passes 5 (age 5) and
    // stops before 8 (age 2).
    while (rpm_queue_iter_current(&ci) &&
           age(q, static_cast<rpm_message *>(rpm_queue_iter_current(&ci))->msg_id) > age(q, msg_id))
      rpm_queue_iter_next(&ci);
    rpm_queue_iter_insert(&ci, m);
  } else {
    retire(q, m);
    auto *first = static_cast<rpm_message *>(rpm_queue_head(q->in_flight));
    while (auto *c = static_cast<rpm_message *>(rpm_queue_head(q->completed))) {
      // With nothing left in flight, first is null and the whole completed queue retires.
      if (first && age(q, c->msg_id) <= age(q, first->msg_id)) break;
      retire(q, static_cast<rpm_message *>(rpm_queue_pop_front(q->completed)));
    }
  }
  // send can re-enter this function and refill the slots itself, so both counts are read again on
  // each pass.
  while (q->held->count && q->in_flight->count < kMaxInFlightActive)
    send(q, static_cast<rpm_message *>(rpm_queue_pop_front(q->held)));
}

// The caller must hold the client mutex; it is given up during the wait so that acknowledgements
// and other callers can get in, and is held again on return.
void rpm_mq_wait(rpm_mq *q, uint32_t msg_id) {
  if (msg_id == 0) return;
  rpm_message *oldest = static_cast<rpm_message *>(rpm_queue_head(q->completed));
  if (!oldest) oldest = static_cast<rpm_message *>(rpm_queue_head(q->in_flight));
  if (!oldest) oldest = static_cast<rpm_message *>(rpm_queue_head(q->held));
  uint32_t oldest_age = oldest ? age(q, oldest->msg_id) : 0;
  if (oldest_age < age(q, msg_id)) {
    rpm_log("rpm_msg_wait_complete (msg_id: 0x%0.8x) (event: 0x0)", msg_id);
    return;
  }
  rpm_message *m = find_in(q->completed, msg_id);
  if (!m) m = find_in(q->in_flight, msg_id);
  if (!m) m = find_in(q->held, msg_id);
  if (!m) return;
  if (!m->event) m->event = event_create();
  rpm_wait_event *e = m->event;
  // Counted before the mutex is released, so that another waiter leaving first cannot put the
  // event on the free list.
  e->waiters++;
  rpm_log("rpm_msg_wait (msg_id: 0x%0.8x) (event: 0x%08x)", msg_id, e);
  rpm_client_wait_count(1);
  vekt_mutex_t *mutex = rpm_client_mutex();
  vekt_pimutex_unlock(mutex);
  // The bit stays set for every other waiter; taking the event again from
  // the free list clears it.
  vekt_signal_wait(&e->signal, 0x1, VEKT_SIGNAL_ANY);
  vekt_pimutex_lock(mutex);
  rpm_client_wait_count(-1);
  rpm_log("rpm_msg_wait_complete (msg_id: 0x%0.8x) (event: 0x%08x)", msg_id, e);
  event_destroy(e);
}

// Completed messages count as present until they retire.
int rpm_mq_contains(rpm_mq *q, uint32_t msg_id) {
  return find_in(q->completed, msg_id) || find_in(q->in_flight, msg_id) || find_in(q->held, msg_id);
}
int rpm_mq_in_flight_empty(rpm_mq *q) { return q->in_flight->count == 0; }
uint32_t rpm_mq_in_flight_count(rpm_mq *q) { return q->in_flight->count; }
uint32_t rpm_mq_oldest_in_flight(rpm_mq *q) {
  auto *m = static_cast<rpm_message *>(rpm_queue_head(q->in_flight));
  return m ? m->msg_id : 0;
}
// Ignores the in-flight limit: with 2 in flight and 49 held, all 49 go out. The count is read
// again each time because a message completed within send may take held ones too.
void rpm_mq_send_held(rpm_mq *q) {
  while (q->held->count) send(q, static_cast<rpm_message *>(rpm_queue_pop_front(q->held)));
}
// Looks every stored resource pointer up again by type and id. Free records are left out, as they
// refer to no resource.
void rpm_mq_refresh(rpm_mq *q) {
  for (rpm_queue *qu : {q->completed, q->in_flight, q->held})
    for (auto *m = static_cast<rpm_message *>(qu->head); m; m = m->link)
      m->resource = rpm_client_find(m->resource_type, m->resource_id);
}
uint32_t rpm_mq_stray_count(rpm_mq *q) { return q->stray; }

// Drops just the list head, so the next wait allocates and initialises a new event.
void rpm_mq_forget(void) { g_free_events = nullptr; }
