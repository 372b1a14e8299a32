// The AT-instance API: one handle per open instance with its command and
// response rings, each access under the handle's mutex; callbacks and the
// parser's notify function are called outside it.
#include "nimb_ati.h"

#include <string.h>

#include "nimb_app_internal.h"
#include "nimb_list.h"
#include "nimb_os.h"
#include "tx_api.h"

// One open instance. The application fills cmd and the parser drains it; resp runs the other way.
// Equal read and write indexes mean an empty ring. notify stays null until the parser registers,
// and saved_lower is what the user port was attached to before init, kept for deinit to put back.
struct nimb_ati_record {
  uint16_t instance;
  TX_MUTEX mutex;
  uint8_t cmd[NIMB_ATI_RING];
  uint32_t cmd_read, cmd_write;
  uint8_t resp[NIMB_ATI_RING];
  uint32_t resp_read, resp_write;
  uint32_t running;
  uint32_t online;
  nimb_ati_notify_fn notify;
  uint32_t saved_lower;
  nimb_ati_cb callback;
  void *user;
};

namespace {

// Null until the first init creates it. The list gets no free callback, because init and deinit
// free the records themselves.
nimbList_record *g_handles;
nimbList_callbacks g_callbacks = {.compare = nullptr, .free = nullptr};
const nimb_ati_stack_ops *g_stack;

// Holds the mutex for the enclosing scope. Where a callback or notify follows, the scope is closed
// first.
struct guard {
  TX_MUTEX *m;
  explicit guard(TX_MUTEX *mutex) : m(mutex) { tx_mutex_get(m, TX_WAIT_FOREVER); }
  ~guard() { tx_mutex_put(m); }
};

// The mask works only if NIMB_ATI_RING is a power of two. For a ring of 16 with r 14 and w 2,
// waiting is 4 and room is 11. They add up to 15, not 16: one slot stays empty so that a full ring
// does not look like an empty one.
uint32_t waiting(uint32_t r, uint32_t w) { return (w - r) & (NIMB_ATI_RING - 1); }
uint32_t room(uint32_t r, uint32_t w) { return (r - w + NIMB_ATI_RING - 1) & (NIMB_ATI_RING - 1); }

// Copies no more than fits and returns that number, so the caller must compare it with what it
// asked for. The caller holds the handle's mutex.
uint32_t ring_put(uint8_t *ring, uint32_t r, uint32_t *w, const uint8_t *src, uint32_t n) {
  n = n < room(r, *w) ? n : room(r, *w);
  for (uint32_t i = 0; i < n; i++) ring[(*w + i) & (NIMB_ATI_RING - 1)] = src[i];
  *w = (*w + n) & (NIMB_ATI_RING - 1);
  return n;
}

uint32_t ring_take(const uint8_t *ring, uint32_t *r, uint32_t w, uint8_t *dst, uint32_t n) {
  n = n < waiting(*r, w) ? n : waiting(*r, w);
  for (uint32_t i = 0; i < n; i++) dst[i] = ring[(*r + i) & (NIMB_ATI_RING - 1)];
  *r = (*r + n) & (NIMB_ATI_RING - 1);
  return n;
}

// The handle is looked up by its address and not read here, so callers test it with this before
// they touch the record.
bool known(nimb_ati_record *h) { return h && g_handles && nimbList_find(g_handles, reinterpret_cast<uintptr_t>(h)) >= 0; }

// The list is unlocked again on return, so the result is good for asking whether an instance is
// taken, as init does; use of the record itself goes through instance_use.
nimb_ati_record *of_instance(uint32_t instance) {
  if (!g_handles || instance >= 5) return nullptr;
  nimbList_lock(g_handles);
  nimb_ati_record *found = nullptr;
  for (nimbList_node *n = g_handles->head; n; n = n->next) {
    auto *h = reinterpret_cast<nimb_ati_record *>(n->item);
    if (h->instance == instance) found = h;
  }
  nimbList_unlock(g_handles);
  return found;
}

// The parser's side uses an instance's handle with the list locked,
// callback included: a deinit on another thread takes the list before it
// frees the handle and deletes its mutex, so it waits until the use is
// over, and no callback of the handle runs once its deinit has returned.
struct instance_use {
  nimbList_record *list = nullptr;
  nimb_ati_record *h = nullptr;
  explicit instance_use(uint32_t instance) {
    if (!g_handles || instance >= 5) return;
    // Kept so that the destructor unlocks the very list locked here; it stays null when nothing
    // was locked.
    list = g_handles;
    nimbList_lock(list);
    for (nimbList_node *n = list->head; n && !h; n = n->next) {
      auto *item = reinterpret_cast<nimb_ati_record *>(n->item);
      if (item->instance == instance) h = item;
    }
  }
  ~instance_use() {
    if (list) nimbList_unlock(list);
  }
};

void list_remove(nimb_ati_record *h) {
  int32_t at = g_handles ? nimbList_find(g_handles, reinterpret_cast<uintptr_t>(h)) : -1;
  if (at >= 0) nimbList_removeAt(g_handles, at);
  nimbList_destroyIfEmpty(&g_handles);
}

}  // namespace

extern "C" void nimb_ati_stack_set(const nimb_ati_stack_ops *ops) { g_stack = ops; }

// Answers 1 with *out set, -1 for arguments or a port that can't be used, and 0 when the instance
// is already open or a later step fails. *out is written only on success.
extern "C" int32_t nimb_ati_init(nimb_ati_handle *out, int32_t instance, nimb_ati_cb callback, void *user) {
  if (!out || instance < 0 || instance >= static_cast<int32_t>(NIMB_ATI_INSTANCES)) {
    nimb_app_log(2, "nimb_ati_init: invalid atInstance");
    return -1;
  }
  uint32_t available = 0;
  if (!g_stack || !g_stack->get_port_map || g_stack->get_port_map(static_cast<uint32_t>(instance), &available) != 1 ||
      !available) {
    nimb_app_log(2, "nimb_ati_init: atInstance %d is not available in current PORTCFG", static_cast<int>(instance));
    return -1;
  }
  if (!callback) {
    nimb_app_log(2, "nimb_ati_init: callback function not set");
    return -1;
  }
  if (of_instance(static_cast<uint32_t>(instance))) return 0;
  // Zeroed memory is the valid starting state: both rings empty, no notify function, neither
  // running nor online.
  auto *h = static_cast<nimb_ati_record *>(nimb_os_calloc(1, sizeof(nimb_ati_record)));
  if (!h) return 0;
  h->instance = static_cast<uint16_t>(instance);
  h->callback = callback;
  h->user = user;
  if (tx_mutex_create(&h->mutex, const_cast<CHAR *>("nimb_ati"), TX_INHERIT) != TX_SUCCESS) {
    nimb_os_free(h);
    return 0;
  }
  if ((!g_handles && !(g_handles = nimbList_create(0, &g_callbacks))) ||
      nimbList_add(g_handles, reinterpret_cast<uintptr_t>(h)) < 0) {
    tx_mutex_delete(&h->mutex);
    nimb_os_free(h);
    return 0;
  }
  // Instance 0 pairs user port 1 with lower port 5, instance 2 pairs 3 with 7.
  const uint32_t user_port = static_cast<uint32_t>(instance) + 1, lower = static_cast<uint32_t>(instance) + 5;
  // Read before the attach to 0 below, which detaches the port and with it the value to restore.
  // If either attach fails, the old attachment is put back and the steps above are undone in
  // reverse.
  h->saved_lower = g_stack->attached ? g_stack->attached(user_port) : 0;
  if (!g_stack->attach || g_stack->attach(user_port, 0) != 0 || g_stack->attach(user_port, lower) != 0) {
    if (g_stack->reattach) g_stack->reattach(user_port, h->saved_lower);
    list_remove(h);
    tx_mutex_delete(&h->mutex);
    nimb_os_free(h);
    return 0;
  }
  *out = h;
  return 1;
}

// An answer of 0 means the port could not be detached or restored, but the handle is freed all the
// same and must not be used again. Only -1, for an unknown handle, leaves everything as it was.
extern "C" int32_t nimb_ati_deinit(nimb_ati_handle h) {
  if (!known(h)) return -1;
  const uint32_t user_port = h->instance + 1u;
  int32_t result = 1;
  if (!g_stack || !g_stack->attach || g_stack->attach(user_port, 0) != 0) {
    nimb_app_log(2, "nimb_ati_deinit: detach ERROR");
    result = 0;
  } else if (!g_stack->reattach || g_stack->reattach(user_port, h->saved_lower) != 0) {
    nimb_app_log(2, "nimb_ati_deinit: reattach ERROR");
    result = 0;
  }
  list_remove(h);
  tx_mutex_delete(&h->mutex);
  nimb_os_free(h);
  return result;
}

// A command goes in whole or not at all. Without a notify function, or with too little room, the
// answer is 0.
extern "C" int32_t nimb_ati_send_cmd(nimb_ati_handle h, const void *data, uint32_t length) {
  if (!h || !data || !length) return -1;
  if (!known(h)) return 0;
  nimb_ati_notify_fn notify = nullptr;
  uint32_t now = 0;
  {
    guard g(&h->mutex);
    if (!h->notify || room(h->cmd_read, h->cmd_write) < length) {
      // The refusal also discards commands the parser has not read yet, so the next command finds
      // an empty ring.
      h->cmd_read = h->cmd_write;
      return 0;
    }
    ring_put(h->cmd, h->cmd_read, &h->cmd_write, static_cast<const uint8_t *>(data), length);
    notify = h->notify;
    // Counts everything unread, not just this command: 10 bytes left over and 5 new ones report
    // 15.
    now = waiting(h->cmd_read, h->cmd_write);
  }
  notify(0, now);
  return 1;
}

// Bytes that do not fit the buffer stay in the ring for the next call. 0 stands for an empty ring
// as well as for an unknown handle or a null buffer.
extern "C" uint32_t nimb_ati_rcv_resp(nimb_ati_handle h, void *buffer, uint32_t size) {
  if (!known(h) || !buffer) return 0;
  guard g(&h->mutex);
  return ring_take(h->resp, &h->resp_read, h->resp_write, static_cast<uint8_t *>(buffer), size);
}

// The list lock comes before the handle's mutex, as in the other parser-side calls; taking them
// the other way round could deadlock. A null fn makes send_cmd refuse again.
extern "C" int32_t nimb_ati_set_notify(uint32_t instance, nimb_ati_notify_fn fn) {
  instance_use use(instance);
  nimb_ati_record *h = use.h;
  if (!h) return -1;
  guard g(&h->mutex);
  h->notify = fn;
  return 0;
}

extern "C" int32_t nimb_ati_read_cmd(uint32_t instance, void *buffer, uint32_t size) {
  instance_use use(instance);
  nimb_ati_record *h = use.h;
  if (!h) return -1;
  if (!buffer) return 0;
  guard g(&h->mutex);
  return static_cast<int32_t>(ring_take(h->cmd, &h->cmd_read, h->cmd_write, static_cast<uint8_t *>(buffer), size));
}

// May accept only part of the data; the parser has to keep the rest and offer it again.
extern "C" int32_t nimb_ati_write_resp(uint32_t instance, const void *data, uint32_t length) {
  instance_use use(instance);
  nimb_ati_record *h = use.h;
  if (!h) return -1;
  if (!data) return 0;
  uint32_t n;
  {
    guard g(&h->mutex);
    n = ring_put(h->resp, h->resp_read, &h->resp_write, static_cast<const uint8_t *>(data), length);
  }
  if (n > 0) {
    // The callback gets the bytes added by this write, not the ring's total, through a pointer to
    // a local that is gone once it returns. The mutex is free by then, so the callback can collect
    // the response.
    uint16_t count = static_cast<uint16_t>(n);
    h->callback(h, NIMB_ATI_EV_RESPONSE, 2, &count, h->user);
  }
  return static_cast<int32_t>(n);
}

// 0 means a full ring or an instance that is not open.
extern "C" uint32_t nimb_ati_resp_room(uint32_t instance) {
  instance_use use(instance);
  nimb_ati_record *h = use.h;
  if (!h) return 0;
  guard g(&h->mutex);
  return room(h->resp_read, h->resp_write);
}

// Only a change between zero and nonzero counts; repeating the present state answers -1 and calls
// nobody.
extern "C" int32_t nimb_ati_running_state(uint32_t instance, uint32_t state) {
  instance_use use(instance);
  nimb_ati_record *h = use.h;
  if (!h || (h->running != 0) == (state != 0)) return -1;
  h->running = state;
  h->callback(h, state ? NIMB_ATI_EV_RUNNING : NIMB_ATI_EV_STOPPED, 0, nullptr, h->user);
  return 0;
}

extern "C" int32_t nimb_ati_online_mode(uint32_t instance, uint32_t mode) {
  instance_use use(instance);
  nimb_ati_record *h = use.h;
  if (!h || (h->online != 0) == (mode != 0)) return -1;
  h->online = mode;
  uint32_t event = mode ? NIMB_ATI_EV_ONLINE : NIMB_ATI_EV_OFFLINE;
  if (h->running) {
    // A mode change ends a running command, and one callback reports both by the sum of the two
    // event values. Clearing running means a later running_state of 0 is no change and sends no
    // second stop.
    event += NIMB_ATI_EV_STOPPED;
    h->running = 0;
  }
  h->callback(h, event, 0, nullptr, h->user);
  return 0;
}
