// The application timer kernel calls: a loaded application names its timers
// and notification queues by handles of its own table, every pointer it
// passes is checked against its memory, and its timers notify it through a
// notification queue or a callback on its own callback thread, never by the
// kernel touching its memory or running its code.
#include <stddef.h>
#include <stdint.h>

#include <initializer_list>

#include "memheap.h"
#include "timer.h"
#include "txm_module.h"
#include "vekt_mem.h"
#include "zubo_time.h"
#include "zubo_timer_app.h"

using namespace zubo_timer_app;

static_assert(ZUBO_TIMER_APP_OWNER_WORD == TIMER_CALLER_APPLICATION, "applications pass their caller tag");

namespace {

// The module callback type of application timer expiries.
constexpr uint32_t kExpiryCallbackType = 40;

static_assert(sizeof(zubo_timer_def_attr) == 16 && offsetof(zubo_timer_def_attr, cb_or_obj) == 8,
              "definition attributes as the application lays them out");
static_assert(sizeof(zubo_timer_set_attr) == 20 && offsetof(zubo_timer_set_attr, unit) == 16,
              "set attributes as the application lays them out");
static_assert(sizeof(zubo_timer_info_type) == 2, "information request");
static_assert(sizeof(zubo_timer_notification) == 8, "notifications are 8 bytes");

uint32_t addr_of(const void *p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }
void *ptr_of(uint32_t w) { return reinterpret_cast<void *>(static_cast<uintptr_t>(w)); }

// The kernel side of every application timer's expiry, on the timer slave
// task: the entry is looked up again, as the timer may have been undefined
// since the expiry was queued. The notification is made under the lock, so
// that an undefinition cannot unbind the callback in between (neither path
// blocks: a callback entry queues its call without waiting).
void app_timer_expired(uint32_t cookie) {
  table_lock lock;
  uint32_t handle = 0;
  entry *e = entry_by_cookie(cookie, &handle);
  if (!e) return;
  if (e->path == notify_path::queue) notify_queue_post(e->queue, handle, e->data);
  else if (e->path == notify_path::callback) e->callback(e->data, 0, 0, 0, 0, 0, 0, 0);
}

// Undoes what a definition bound for its expiries.
void unbind_callback(const app_table *t, entry *e) {
  if (e->path != notify_path::callback || !e->callback) return;
  TXM_CALLBACK_ENTRY none = nullptr;
  txm_module_manager_callback_bind(kExpiryCallbackType, cookie_of(t, e), ZUBO_CALLBACK_KIND, nullptr, nullptr, &none);
  e->callback = nullptr;
}

int app_timer_def(uint32_t handle_out, uint32_t attr_addr, uint32_t owner_word) {
  if (!handle_out || !attr_addr || !owner_word) return ZUBO_TIMER_ERR_PARAM;
  zubo_timer_def_attr attr;
  if (!copy_from_app(&attr, attr_addr, sizeof attr)) return ZUBO_TIMER_ERR_PARAM;

  table_lock lock;
  app_table *t = caller_table(true);
  if (!t) return ZUBO_TIMER_ERR_NO_MEMORY;
  entry *e = entry_reserve(t, handle_kind::timer);
  if (!e) return ZUBO_TIMER_ERR_NO_MEMORY;
  uint32_t cookie = cookie_of(t, e);

  // What the services get: the application's object or function is never
  // handed on; its expiries come back through app_timer_expired.
  zubo_timer_def_attr kernel_attr = attr;
  switch (attr.notify_type) {
  case ZUBO_TIMER_NOTIFY_SIGNAL: {
    entry *q = entry_lookup(t, addr_of(attr.cb_or_obj), handle_kind::queue);
    if (!q) {
      entry_release(t, e);
      return ZUBO_TIMER_ERR_PARAM;
    }
    e->path = notify_path::queue;
    e->queue = static_cast<notify_queue *>(q->object);
    e->data = attr.data_or_mask;
    break;
  }
  case ZUBO_TIMER_NOTIFY_CALLBACK: {
    if (!vekt_module_code_ptr_in_range(addr_of(attr.cb_or_obj))) {
      entry_release(t, e);
      return ZUBO_TIMER_ERR_PARAM;
    }
    e->path = notify_path::callback;
    e->data = attr.data_or_mask;
    if (zubo_callback_create(kExpiryCallbackType, cookie, 0, nullptr, attr.cb_or_obj, &e->callback, nullptr) != 0) {
      entry_release(t, e);
      return ZUBO_TIMER_ERR_REFUSED;
    }
    break;
  }
  default:
    // No notification, or a type the services refuse as they would anyway.
    break;
  }
  if (e->path != notify_path::none) {
    kernel_attr.notify_type = ZUBO_TIMER_NOTIFY_CALLBACK;
    kernel_attr.cb_or_obj = reinterpret_cast<void *>(app_timer_expired);
    kernel_attr.data_or_mask = cookie;
  }

  zubo_timer_handle_t object = nullptr;
  int status = timer_obj_def(&object, &kernel_attr, owner_word, TIMER_CALLER_APPLICATION);
  if (status == ZUBO_TIMER_OK) {
    e->object = object;
    uint32_t handle = handle_of(t, e);
    if (copy_to_app(handle_out, &handle, sizeof handle)) return ZUBO_TIMER_OK;
    timer_obj_undef(object);
    status = ZUBO_TIMER_ERR_REFUSED;
  }
  unbind_callback(t, e);
  entry_release(t, e);
  return status;
}

bool period_too_short(uint64_t reload, uint32_t unit) {
  if (!reload) return false;
  switch (unit) {
  case TIMER_UNIT_TICK: return reload < kMinPeriodTicks;
  case TIMER_UNIT_USEC: return reload < kMinPeriodTicks * 10 / 192;
  default: return false;  // a millisecond or more, or a unit the set refuses
  }
}

int app_timer_set(uint32_t handle, uint32_t attr_addr) {
  table_lock lock;
  app_table *t = caller_table(false);
  entry *e = entry_lookup(t, handle, handle_kind::timer);
  if (!e || !attr_addr) return ZUBO_TIMER_ERR_PARAM;
  zubo_timer_set_attr attr;
  if (!copy_from_app(&attr, attr_addr, sizeof attr)) return ZUBO_TIMER_ERR_PARAM;
  if (period_too_short(attr.reload, attr.unit)) return ZUBO_TIMER_ERR_PARAM;
  // A timer that is armed already keeps its record when it is armed again;
  // another one needs room in the application's share and in all of theirs.
  auto *timer = static_cast<timer_type *>(e->object);
  if (!timer_is_active(timer) && (armed_timers(t) >= kArmedPerApp || armed_timers_all() >= kArmedAllApps))
    return ZUBO_TIMER_ERR_NO_MEMORY;
  return zubo_Timer_Set(e->object, &attr);
}

int app_timer_stop(uint32_t handle) {
  table_lock lock;
  entry *e = entry_lookup(caller_table(false), handle, handle_kind::timer);
  if (!e) return ZUBO_TIMER_ERR_PARAM;
  return zubo_Timer_Stop(e->object);
}

int app_timer_undef(uint32_t handle) {
  table_lock lock;
  app_table *t = caller_table(false);
  entry *e = entry_lookup(t, handle, handle_kind::timer);
  if (!e) return ZUBO_TIMER_ERR_PARAM;
  int status = timer_obj_undef(e->object);
  unbind_callback(t, e);
  entry_release(t, e);
  return status;
}

int app_timer_get_info(uint32_t handle, uint32_t info_addr, uint32_t value_out) {
  if (!info_addr || !value_out) return ZUBO_TIMER_ERR_PARAM;
  table_lock lock;
  entry *e = entry_lookup(caller_table(false), handle, handle_kind::timer);
  if (!e) return ZUBO_TIMER_ERR_PARAM;
  zubo_timer_info_type info;
  if (!copy_from_app(&info, info_addr, sizeof info)) return ZUBO_TIMER_ERR_PARAM;
  uint64_t value = 0;
  int status = zubo_Timer_Get_Timer_Info(e->object, &info, &value);
  if (!copy_to_app(value_out, &value, sizeof value)) return ZUBO_TIMER_ERR_PARAM;
  return status;
}

}  // namespace

extern "C" int timer_notify_queue_create(uint32_t *out_handle) {
  if (!out_handle) return ZUBO_TIMER_ERR_PARAM;
  table_lock lock;
  app_table *t = caller_table(true);
  if (!t) {
    // A kernel thread has no application memory to receive the handle.
    TX_THREAD *self = tx_thread_identify();
    return self && self->tx_thread_module_instance_ptr ? ZUBO_TIMER_ERR_NO_MEMORY : ZUBO_TIMER_ERR_REFUSED;
  }
  entry *e = entry_reserve(t, handle_kind::queue);
  if (!e) return ZUBO_TIMER_ERR_NO_MEMORY;
  notify_queue *q = notify_queue_new();
  if (!q) {
    entry_release(t, e);
    return ZUBO_TIMER_ERR_NO_MEMORY;
  }
  e->object = q;
  uint32_t handle = handle_of(t, e);
  if (copy_to_app(addr_of(out_handle), &handle, sizeof handle)) return ZUBO_TIMER_OK;
  notify_queue_free(q);
  entry_release(t, e);
  return ZUBO_TIMER_ERR_REFUSED;
}

extern "C" int timer_notify_queue_wait(uint32_t queue, zubo_timer_notification *out_notification) {
  if (!queue || !out_notification) return ZUBO_TIMER_ERR_PARAM;
  notify_queue *q;
  {
    table_lock lock;
    entry *e = entry_lookup(caller_table(false), queue, handle_kind::queue);
    if (!e) return ZUBO_TIMER_ERR_PARAM;
    q = static_cast<notify_queue *>(e->object);
  }
  if (q->valid != 1) return ZUBO_TIMER_ERR_PARAM;
  // Bit 1 is cleared before the element is taken, so an element appended
  // after the count was read still wakes the next wait.
  if (queue_cnt(&q->queue) == 0) vekt_signal_wait(&q->signal, kNotifyPending, VEKT_SIGNAL_ANY);
  vekt_signal_clear(&q->signal, kNotifyPending);
  auto *element = static_cast<notify_element *>(queue_get(&q->queue));
  if (!element) return ZUBO_TIMER_ERR_REFUSED;
  const zubo_timer_notification n{element->payload[0], element->payload[1]};
  sys_free(element);
  return copy_to_app(addr_of(out_notification), &n, sizeof n) ? ZUBO_TIMER_OK : ZUBO_TIMER_ERR_REFUSED;
}

// Timers first: a timer's expiry may still post to one of the queues. The
// callback slots went with the module's others before this runs, and an
// expiry already on its way finds its entry released (the cookie's
// generation no longer matches) and notifies nobody.
extern "C" void zubo_timer_module_stopped(const void *module) {
  table_lock lock;
  app_table *t = module_table(module);
  if (!t) return;
  for (handle_kind kind : {handle_kind::timer, handle_kind::queue}) {
    for (entry &e : t->entries) {
      if (e.kind != kind) continue;
      if (kind == handle_kind::timer) timer_obj_undef(e.object);
      else notify_queue_free(static_cast<notify_queue *>(e.object));
      entry_release(t, &e);
    }
  }
  // The entries keep their generations, so a handle of this module is dead
  // in the table's next application too.
  t->module = nullptr;
}

extern "C" uint32_t zubo_timer_module_handles(const void *module) {
  table_lock lock;
  const app_table *t = module_table(module);
  uint32_t n = 0;
  if (t)
    for (const entry &e : t->entries)
      if (e.kind != handle_kind::none) n++;
  return n;
}

extern "C" int32_t zubo_timer_handler(uint32_t id, uint32_t a1, uint32_t a2, uint32_t w0, uint32_t w1, uint32_t,
                                      uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {
  switch (id) {
  case ZUBO_TIMER_ID_DEF:
    return app_timer_def(a1, a2, w0);
  case ZUBO_TIMER_ID_SET:
    return app_timer_set(a1, a2);
  case ZUBO_TIMER_ID_STOP:
    return app_timer_stop(a1);
  case ZUBO_TIMER_ID_UNDEF:
    return app_timer_undef(a1);
  case ZUBO_TIMER_ID_GET_INFO:
    return app_timer_get_info(a1, a2, w0);
  case ZUBO_TIMER_ID_SLEEP:
    return zubo_Timer_Sleep((uint64_t)a2 << 32 | a1, w0, (uint8_t)w1);
  case ZUBO_TIMER_ID_NOTIFY_WAIT:
    return timer_notify_queue_wait(a1, static_cast<zubo_timer_notification *>(ptr_of(a2)));
  case ZUBO_TIMER_ID_NOTIFY_CREATE:
    return timer_notify_queue_create(static_cast<uint32_t *>(ptr_of(a1)));
  case ZUBO_TIMER_ID_TIME_GET:
    return zubo_time_get_body(a1 & 0xFFu, ptr_of(a2), TIMER_CALLER_APPLICATION);
  default:
    return -1;
  }
}
