// Core event notifications: per event three lists of {callback, argument}
// nodes, one per priority, whose nodes come from a pool sized for three
// registrations per event.
#include "core_event.h"

#include "err.h"
#include "memheap.h"

static_assert(sizeof(CoreEventNode) == 16, "a node is four words");

#define EVENT_FATAL(p1, p2, p3) ERR_FATAL_FILE("CoreEventNotification.c", p1, p2, p3)

namespace {

constexpr uint32_t kNodesPerEvent = 3;

void *heap_allocator(uint32_t bytes) { return sys_malloc(bytes); }

CoreEventNode **list_of(CoreEventNotification *o, uint32_t event, uint32_t priority) {
  return &o->heads[event * CORE_EVENT_PRIORITIES + priority];
}

bool valid(const CoreEventNotification *o, uint32_t event, CoreEventCallback callback, uint32_t priority) {
  return o && callback && priority < CORE_EVENT_PRIORITIES && event <= o->highest_event;
}

CoreEventNode *find(CoreEventNode *head, CoreEventCallback callback, void *argument) {
  for (CoreEventNode *n = head; n; n = n->next)
    if (n->callback == callback && n->argument == argument) return n;
  return nullptr;
}

class held {
public:
  explicit held(vekt_mutex_t *m) : m_(m) {
    if (vekt_pimutex_lock(m_) != VEKT_OK) EVENT_FATAL(m_, 0, 0);
  }
  ~held() { vekt_pimutex_unlock(m_); }
  held(const held &) = delete;
  held &operator=(const held &) = delete;

private:
  vekt_mutex_t *m_;
};

}  // namespace

extern "C" CoreEventNotification *Core_EventNotificationCreate(CoreEventNotification *object,
                                                               uint32_t event_count) {
  if (!object) EVENT_FATAL(0, event_count, 0);
  if (event_count == 0) return nullptr;
  uint32_t slots = event_count * CORE_EVENT_PRIORITIES;
  uint32_t pool_bytes = event_count * kNodesPerEvent * sizeof(CoreEventNode) + sizeof(CorePoolBlock);
  auto **heads = static_cast<CoreEventNode **>(sys_calloc(slots, sizeof(CoreEventNode *)));
  void *memory = sys_malloc(pool_bytes);
  if (!heads || !memory) {
    sys_free(memory);
    sys_free(heads);
    return nullptr;
  }
  if (vekt_pimutex_init(&object->lock) != VEKT_OK) {
    sys_free(memory);
    sys_free(heads);
    return nullptr;
  }
  object->highest_event = event_count - 1;
  object->heads = heads;
  object->pool_memory = memory;
  // The first block's size is also the grow size: the pool grows by another
  // three nodes per event whenever it runs dry.
  Core_PoolInit(&object->pool, sizeof(CoreEventNode), memory, pool_bytes);
  Core_PoolSetAllocator(&object->pool, heap_allocator);
  return object;
}

extern "C" int Core_EventRegister(CoreEventNotification *object, uint32_t event, CoreEventCallback callback,
                                  uint32_t priority, void *argument) {
  if (!valid(object, event, callback, priority)) return 0;
  held guard(&object->lock);
  CoreEventNode **head = list_of(object, event, priority);
  if (find(*head, callback, argument)) return 0;
  auto *n = static_cast<CoreEventNode *>(Core_PoolAlloc(&object->pool));
  if (!n) return 0;
  *n = CoreEventNode{callback, argument, *head, nullptr};
  if (*head) (*head)->prev = n;
  *head = n;
  return 1;
}

extern "C" int Core_EventDeregister(CoreEventNotification *object, uint32_t event, CoreEventCallback callback,
                                    uint32_t priority, void *argument) {
  if (!valid(object, event, callback, priority)) return 0;
  held guard(&object->lock);
  CoreEventNode **head = list_of(object, event, priority);
  CoreEventNode *n = find(*head, callback, argument);
  if (!n) return 0;
  if (n->prev)
    n->prev->next = n->next;
  else
    *head = n->next;
  if (n->next) n->next->prev = n->prev;
  Core_PoolFree(&object->pool, n);
  return 1;
}

extern "C" uint32_t Core_EventNotify(CoreEventNotification *object, uint32_t event, void *payload) {
  if (!object) EVENT_FATAL(0, event, 0);
  if (event > object->highest_event) return 0;
  uint32_t called = 0;
  held guard(&object->lock);
  for (uint32_t priority = 0; priority < CORE_EVENT_PRIORITIES; priority++) {
    for (CoreEventNode *n = *list_of(object, event, priority); n; n = n->next) {
      n->callback(event, payload, n->argument);
      called++;
    }
  }
  return called;
}
