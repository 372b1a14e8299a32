// The stack's OS port: locks, events, tasks, the stack clock and memory.
// Locks are created once at start-up and never deleted; before they exist
// net_lock reports a missing mutex and the caller goes on unlocked, which is
// what start-up's own pool creation relies on.
#include <string.h>

#include "err.h"
#include "arp.h"
#include "dhcps.h"
#include "dnsc.h"
#include "ipv4.h"
#include "ipv6.h"
#include "nat.h"
#include "ping.h"
#include "memheap.h"
#include "net_links.h"
#include "net_util.h"
#include "net_os.h"
#include "net_socket.h"
#include "tz_prng.h"
#include "tcp.h"
#include "zubo_ssl.h"
#include "board.h"

// Maps the stack's lock numbers, events and tasks onto vekt primitives, and its clock and memory
// onto the board's count and the system heap. net_locks_init fills the table that net_lock and
// net_unlock index, and adds up what the components say they need. A new task enters through
// task_trampoline, which takes over the start record net_task_create allocated. net_stack_reset
// tears the modules down first and the locks after them, leaving empty slots for the next
// net_locks_init to fill.
net_stack_state net_state = {0, 0, 0, 0xFFFF, nullptr, {nullptr, nullptr}, nullptr};

namespace {

vekt_mutex_t *g_locks[NET_LOCK_COUNT];
uint32_t g_task_total, g_stack_total;

void (*g_exit_hooks[15])(void);
uint32_t g_exit_hook_count;

// Carries two values through a thread's single argument. It lives on the heap because
// net_task_create may return before the thread reads it.
struct task_start {
  void (*entry)(void *);
  void *argument;
};

// Copies the record and frees it before calling the entry, so a task that never returns does not
// hold the block.
void *task_trampoline(void *arg) {
  task_start start = *static_cast<task_start *>(arg);
  net_free(arg);
  start.entry(start.argument);
  return nullptr;
}

}  // namespace

extern "C" void net_fatal(const char *text) {
  // The text names the site in the crash record, as the error-fatal path
  // records a file name.
  ERR_FATAL_FILE(text, 0, 0, 0);
}

extern "C" void net_locks_init(void) {
  net_state.start_suspended = 0;
  g_task_total = g_stack_total = 0;
  for (uint32_t i = 0; i < net_component_count; i++) {
    const net_component *c = net_component_table[i];
    if (!c || !c->needs) continue;
    uint32_t tasks = 0, bytes = 0;
    c->needs(&tasks, &bytes);
    g_task_total += tasks;
    // Each component's stack need is rounded up to 8 bytes before it is added: 1001 counts as
    // 1008, 1000 stays 1000.
    g_stack_total += (bytes + 7u) & ~7u;
  }
  for (uint32_t i = 0; i < NET_LOCK_COUNT; i++) {
    // A repeated call keeps the mutexes it finds, since a task may hold or wait on one.
    if (g_locks[i]) continue;
    vekt_mutex_t *m = static_cast<vekt_mutex_t *>(sys_calloc(1, sizeof(vekt_mutex_t)));
    if (!m || vekt_pimutex_init(m) != VEKT_OK) net_fatal("mutex");
    // Stored only after its initialisation succeeded, so the table never receives a mutex that
    // failed to initialise.
    g_locks[i] = m;
  }
}

extern "C" uint32_t net_component_tasks(void) { return g_task_total; }
extern "C" uint32_t net_component_stack_bytes(void) { return g_stack_total; }

// Returns -1 for a bad index or a missing mutex and -2 when the mutex was not obtained. A timeout
// of -1 waits without limit and 0 only tries.
extern "C" int net_lock(uint32_t index, int32_t timeout) {
  if (index >= NET_LOCK_COUNT) return -1;
  vekt_mutex_t *m = g_locks[index];
  if (!m) return -1;
  int rc;
  if (timeout == -1)
    rc = vekt_pimutex_lock(m);
  else if (timeout == 0)
    rc = vekt_pimutex_try_lock(m);
  else
    rc = vekt_pimutex_lock_timed(m, static_cast<uint32_t>(timeout));
  return rc == VEKT_OK ? 0 : -2;
}

// A bad index is returned as it came, so 14 gives 14. A missing mutex gives 0, which suits a
// caller that went on unlocked.
extern "C" int net_unlock(uint32_t index) {
  if (index >= NET_LOCK_COUNT) return static_cast<int>(index);
  if (g_locks[index]) vekt_pimutex_unlock(g_locks[index]);
  return 0;
}

extern "C" net_event *net_event_create(void) {
  net_event *e = static_cast<net_event *>(net_zalloc(sizeof(net_event)));
  if (!e) return nullptr;
  if (vekt_signal_init(e) != VEKT_OK) {
    net_free(e);
    return nullptr;
  }
  return e;
}

extern "C" void net_event_delete(net_event *event) {
  if (!event) return;
  vekt_signal_destroy(event);
  net_free(event);
}

// The storage belongs to the caller: pair this with net_event_destroy, because net_event_delete
// would also free it.
extern "C" int net_event_init_at(net_event *event, void *) { return vekt_signal_init(event); }

extern "C" int net_event_destroy(net_event *event) {
  vekt_signal_destroy(event);
  return 0;
}

extern "C" int net_wait_event(net_event *event, uint32_t timeout) {
  uint32_t bits = 0;
  // All ones must be translated: widened as it is, it would end after 4294967295 counts, about 224
  // seconds at 19.2 MHz.
  uint64_t duration = timeout == 0xFFFFFFFFu ? VEKT_WAIT_FOREVER : timeout;
  // Only bit 0 ends the wait, and it is cleared on the way out. Several wakes before one wait
  // merge into one, so the waiter must look for all its pending work.
  int rc = vekt_signal_wait_timed(event, 1u, VEKT_SIGNAL_ANY | VEKT_SIGNAL_CLEAR, &bits, duration);
  return rc == VEKT_OK && (bits & 1u) ? 0 : 1;
}

extern "C" int net_set_event(net_event *event, uint32_t bits) {
  vekt_signal_set(event, bits);
  return 0;
}

extern "C" void net_wake(net_event *event) {
  if (event) vekt_signal_set(event, 1u);
}

extern "C" int net_task_create(void (*entry)(void *), uint32_t stack_size, const char *name, uint16_t priority,
                               void *, void *argument, net_task *task) {
  vekt_thread_attr_t attr;
  vekt_thread_attr_init(&attr);
  vekt_thread_attr_set_name(&attr, name);
  vekt_thread_attr_set_priority(&attr, priority);
  vekt_thread_attr_set_stack_size(&attr, stack_size);
  task_start *start = static_cast<task_start *>(net_zalloc(sizeof(task_start)));
  if (!start) return -1;
  start->entry = entry;
  start->argument = argument;
  vekt_thread_t t = nullptr;
  if (vekt_thread_create(&t, &attr, task_trampoline, start) != VEKT_OK) {
    // The trampoline never ran, so the record is still owned here.
    net_free(start);
    return -1;
  }
  if (net_state.start_suspended) vekt_thread_suspend(t);
  // The thread may already be running at this point, so its entry must not depend on the stored
  // handle.
  if (task) *task = t;
  return 0;
}

extern "C" int net_task_suspend(net_task task) {
  // A null task means the caller itself; net_task_resume makes no such substitution.
  return vekt_thread_suspend(task ? task : vekt_thread_get_id());
}
extern "C" int net_task_resume(net_task task) { return vekt_thread_resume(task); }

extern "C" int net_task_exit(int code) {
  // Only code 0 ends the thread; with another code the caller gets -1 and keeps running.
  if (code != 0) return -1;
  vekt_thread_exit();
  return 0;
}

extern "C" void net_task_yield(void) { vekt_thread_yield(); }

// Widened before the multiplication: at 19200 counts per millisecond a 32-bit product would wrap
// after about 223 seconds.
extern "C" void net_sleep_ms(uint32_t ms) { vekt_timer_sleep(static_cast<uint64_t>(ms) * VEKT_COUNTS_PER_MS); }

extern "C" void net_sleep_ms_nondeferrable(uint32_t ms) {
  vekt_timer_sleep_nondeferrable(static_cast<uint64_t>(ms) * VEKT_COUNTS_PER_MS);
}

// Rounds down to whole milliseconds: 48000 counts sleep for 2 ms, and fewer than 19200 become a
// sleep of 0.
extern "C" void net_sleep_ticks(uint32_t counts) { net_sleep_ms(counts / 19200u); }

extern "C" uint32_t net_cticks(void) {
  uint64_t now = 0;
  // The 19.2 MHz count through the board's clock, as the timetick device
  // reads it: cticks are that count divided by 1000.
  now = board_clock_now();
  // One second is 19200000 counts, hence 19200 cticks. The cast keeps the low 32 bits, so measure
  // spans by unsigned subtraction rather than comparing two times.
  return static_cast<uint32_t>(now / 1000u);
}

extern "C" uint32_t net_get_time_ms(void) { return net_cticks(); }

extern "C" uint32_t net_uptime_s(void) { return static_cast<uint32_t>(board_clock_now() / 19200000u); }

extern "C" void *net_zalloc(uint32_t size) {
  uint32_t rounded = (size + 3u) & ~3u;
  // Size 0 still asks for 4 bytes, so a null result means the allocation failed.
  void *p = sys_malloc(rounded ? rounded : 4u);
  if (p) memset(p, 0, rounded);
  return p;
}

extern "C" void net_free(void *block) {
  if (block) sys_free(block);
}

extern "C" void net_memcpy(void *dst, const void *src, uint32_t n) {
  // The OR tests both addresses and the length at once: a length of 6 sends even aligned blocks to
  // the byte loop. Both loops copy upwards, so a destination overlapping the source from above
  // would overwrite bytes not yet read.
  uintptr_t all = reinterpret_cast<uintptr_t>(dst) | reinterpret_cast<uintptr_t>(src) | n;
  if ((all & 3u) == 0) {
    uint32_t *d = static_cast<uint32_t *>(dst);
    const uint32_t *s = static_cast<const uint32_t *>(src);
    for (uint32_t i = 0; i < n / 4; i++) d[i] = s[i];
    return;
  }
  uint8_t *d = static_cast<uint8_t *>(dst);
  const uint8_t *s = static_cast<const uint8_t *>(src);
  for (uint32_t i = 0; i < n; i++) d[i] = s[i];
}

extern "C" uint32_t secure_random_u32(void) {
  uint32_t v = 0;
  return ssl_tz_get_prng_data(sizeof v, &v) == 0 ? v : 0;
}

extern "C" uint32_t net_random_range(uint32_t low, uint32_t high) {
  // Both ends are included: 1024 to 65535 gives a span of 64512. The full 32-bit range wraps the
  // span to 0, which must not reach the modulo.
  uint32_t span = high - low + 1u;
  return span ? secure_random_u32() % span + low : secure_random_u32();
}

extern "C" void net_exit_hook_add(void (*hook)(void)) {
  if (g_exit_hook_count >= 15) net_fatal("net exit hooks");
  g_exit_hooks[g_exit_hook_count++] = hook;
}

extern "C" void net_exit_hooks_run(void) {
  // Runs the newest hook first. The count drops and the slot is cleared before the call, so a
  // nested run does not repeat the hook, and one added by a hook still gets its turn.
  while (g_exit_hook_count > 0) {
    g_exit_hook_count--;
    void (*hook)(void) = g_exit_hooks[g_exit_hook_count];
    g_exit_hooks[g_exit_hook_count] = nullptr;
    if (hook) hook();
  }
}

void net_tasks_reset(void);
void net_timers_reset(void);
void net_dsm_reset(void);

extern "C" void net_stack_reset(void) {
  net_tasks_reset();
  ssl_reset();
  net_sockets_reset();
  tcp_reset();
  // After both: either may keep a socket for a sleeper.
  so_core_deferred_forget();
  arp_reset();
  ipv4_reset();
  ip6_reset();
  ping_reset();
  net_shm_reset();
  net_iface_reset();
  net_pkt_reset();
  net_links_reset();
  net_timers_reset();
  dnsc_reset();
  dhcps_reset();
  nat_reset();
  net_dsm_reset();
  // Registered hooks are dropped without being run; they serve a failed start, not a reset.
  g_exit_hook_count = 0;
  // Each lock leaves the table before it goes: a late caller then finds no
  // mutex (and goes on unlocked, as before start-up) rather than a freed one.
  for (vekt_mutex_t *&slot : g_locks)
    if (vekt_mutex_t *m = slot) {
      slot = nullptr;
      vekt_pimutex_destroy(m);
      sys_free(m);
    }
  memset(&net_state, 0, sizeof net_state);
  // The zeroed state would read as console stream 0, so the no-console value is put back.
  net_state.console_stream = 0xFFFF;
  // Start-up's read_icmp_switch only turns this off, so a setting from the previous board would
  // otherwise carry over.
  net_icmp_errors_on = 1;
}
