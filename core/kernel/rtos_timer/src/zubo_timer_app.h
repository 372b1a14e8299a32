// What the application side of the timer family shares: the notification
// queue object and the per-application handle tables that stand between a
// loaded application's handle values and the kernel objects they name.
#ifndef ZUBO_TIMER_APP_H
#define ZUBO_TIMER_APP_H

#include <stdint.h>

#include "queue.h"
#include "vekt.h"
#include "zubo_registry.h"
#include "zubo_timer.h"

namespace zubo_timer_app {

// Bit of the queue's signal while elements are waiting.
constexpr uint32_t kNotifyPending = 0x2;

// From the system heap; lives until its application stops (there is no
// call that deletes one).
struct notify_queue {
  queue_type queue;
  vekt_signal_t signal;
  uint32_t valid;
};

// One queued notification, from the system heap: freed by the consumer.
struct notify_element {
  queue_link_type link;
  uint32_t payload[2];
};

notify_queue *notify_queue_new();
// Frees the queue and the notifications nobody took. No thread may wait on
// it: only its application's threads can, and they have ended.
void notify_queue_free(notify_queue *q);
// The producer side; an element that cannot be had is dropped and counted.
void notify_queue_post(notify_queue *q, uint32_t w0, uint32_t w1);
uint32_t notify_queue_drops();

enum class handle_kind : uint8_t { none = 0, timer = 1, queue = 2 };

constexpr uint32_t kApps = 8;            // one per module address space
constexpr uint32_t kHandlesPerApp = 32;  // timers and queues together
// The timer services' 64 active records are the firmware's: applications may
// keep at most this many of their timers armed, each, and all together.
constexpr uint32_t kArmedPerApp = 8;
constexpr uint32_t kArmedAllApps = 16;
// The shortest period an application timer may repeat at (system ticks,
// 1 ms): a faster one would keep the timer task expiring it for ever.
constexpr uint64_t kMinPeriodTicks = 19200;
// Notifications a queue holds for its application; later ones are dropped
// and counted, as when the heap has no element to give.
constexpr uint32_t kQueueDepth = 32;

// How an application timer's expiry reaches the application.
enum class notify_path : uint8_t { none, queue, callback };

struct entry {
  handle_kind kind;
  uint16_t generation; // advanced at every release, so stale handles fail
  void *object;        // timer_type or notify_queue
  notify_path path;
  notify_queue *queue;
  zubo_callback_fn callback;
  uint32_t data;
};

struct app_table {
  const void *module; // the module instance; null while the table is free
  entry entries[kHandlesPerApp];
};

// Every table operation, and every use of an object found through one, runs
// under this lock (not while waiting on a queue: queues are never freed).
struct table_lock {
  table_lock();
  ~table_lock();
  table_lock(const table_lock &) = delete;
  table_lock &operator=(const table_lock &) = delete;
};
void tables_init();

// The calling thread's application table; with create, a new one is taken
// for an application that has none. Null for a kernel thread or when every
// table is taken.
app_table *caller_table(bool create);
// The table of a module, or null when it has none.
app_table *module_table(const void *module);
// Timers armed now: of one table, and of every application's.
uint32_t armed_timers(const app_table *t);
uint32_t armed_timers_all();
// A free entry of the table reserved for kind, or null when all are taken.
entry *entry_reserve(app_table *t, handle_kind kind);
void entry_release(app_table *t, entry *e);
uint32_t handle_of(const app_table *t, const entry *e);
// The live entry of kind that handle names in t, or null: a handle is only a
// number, checked against the table and never read as an address.
entry *entry_lookup(app_table *t, uint32_t handle, handle_kind kind);
// The word an expiry carries back to find its entry, across applications.
uint32_t cookie_of(const app_table *t, const entry *e);
entry *entry_by_cookie(uint32_t cookie, uint32_t *handle);

// Copies between the calling application's memory and the kernel's.
bool copy_from_app(void *dst, uint32_t src, uint32_t size);
bool copy_to_app(uint32_t dst, const void *src, uint32_t size);

// For tests: forgets every table.
void tables_reset();

}  // namespace zubo_timer_app

#endif
