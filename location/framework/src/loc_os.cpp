// The location OS layer over the vekt services. Threads keep a record of
// their own (name, local words) on the layer's list, so that the record
// outlives the RTOS thread until its last user releases it.
#include "loc_os.h"

#include <string.h>

#include "rcinit.h"
#include "tx_api.h"
#include "tx_port.h"

namespace {

constexpr uint32_t kMsPerKernelTick = 10;

// The list and its lock are of one kernel run. A new run starts as a
// power-on does: the threads of the last one are gone, and their records
// lay in its heap, which is anyone's now.
struct thread_list {
  ULONG run;
  vekt_mutex_t lock;
  loc_os_thread_record *head;
};
thread_list g_threads;

void list_lock() {
  // Masked, nothing else runs between the look and the making.
  const UINT posture = tx_interrupt_control(TX_INT_DISABLE);
  if (g_threads.run != tx_port_run_count()) {
    vekt_pimutex_init(&g_threads.lock);
    g_threads.head = nullptr;
    g_threads.run = tx_port_run_count();
  }
  tx_interrupt_control(posture);
  vekt_pimutex_lock(&g_threads.lock);
}
void list_unlock() { vekt_pimutex_unlock(&g_threads.lock); }

void list_remove_locked(loc_os_thread_record *r) {
  for (loc_os_thread_record **p = &g_threads.head; *p; p = &(*p)->next) {
    if (*p == r) {
      *p = r->next;
      break;
    }
  }
}

void record_free(loc_os_thread_record *r) {
  vekt_signal_destroy(&r->ended);
  sys_free(r);
}

// The count is decided under the list's lock, which lives outside every
// record, and the last one off the list frees it with no one else holding.
void record_let_go(loc_os_thread_record *r) {
  list_lock();
  const bool last = --r->holds == 0;
  if (last) list_remove_locked(r);
  list_unlock();
  if (last) record_free(r);
}

void *trampoline(void *arg) {
  auto *r = static_cast<loc_os_thread_record *>(arg);
  void *result = r->start(r->arg);
  vekt_signal_set(&r->ended, 1);
  // The start function may have let go of the holder's hold itself (a
  // detached thread's delegate goes last on its thread), and a joiner may
  // let go as soon as it sees the bit: the thread's own hold keeps the
  // record until here, so the bit is never set in freed memory, nor in a
  // later thread's record made there.
  record_let_go(r);
  return result;
}

void default_attr(loc_os_thread_attr *a) {
  memset(a, 0, sizeof *a);
  strncpy(a->name, "location", LOC_OS_THREAD_NAME_LEN);
  int16_t prio = rcinit_lookup_prio("location");
  a->priority = prio > 0 ? (uint32_t)prio : LOC_OS_DEFAULT_PRIORITY;
  a->stack_size = LOC_OS_DEFAULT_STACK;
}

}  // namespace

int loc_os_mutex_init(loc_os_mutex *m) {
  vekt_pimutex_init(m);
  return 0;
}
int loc_os_mutex_lock(loc_os_mutex *m) {
  vekt_pimutex_lock(m);
  return 0;
}
int loc_os_mutex_unlock(loc_os_mutex *m) {
  vekt_pimutex_unlock(m);
  return 0;
}
int loc_os_mutex_destroy(loc_os_mutex *m) {
  vekt_pimutex_destroy(m);
  return 0;
}
int loc_os_cond_init(loc_os_cond *c) {
  vekt_cond_init(c);
  return 0;
}
int loc_os_cond_signal(loc_os_cond *c) {
  vekt_cond_signal(c);
  return 0;
}
int loc_os_cond_broadcast(loc_os_cond *c) {
  vekt_cond_broadcast(c);
  return 0;
}
int loc_os_cond_wait(loc_os_cond *c, loc_os_mutex *m) {
  vekt_cond_wait(c, m);
  return 0;
}
int loc_os_cond_destroy(loc_os_cond *c) {
  vekt_cond_destroy(c);
  return 0;
}

int loc_os_thread_create(loc_os_thread *out, const loc_os_thread_attr *attr, void *(*start)(void *), void *arg) {
  loc_os_thread_attr a;
  if (attr) a = *attr;
  else default_attr(&a);
  if (!out || !start || a.priority > 255) return LOC_OS_ERR_INVALID;
  *out = nullptr;
  auto *r = static_cast<loc_os_thread_record *>(sys_malloc(sizeof(loc_os_thread_record)));
  if (!r) return LOC_OS_ERR_NO_MEMORY;
  memset(r, 0, sizeof *r);
  r->start = start;
  r->arg = arg;
  memcpy(r->name, a.name, sizeof r->name);
  r->name[LOC_OS_THREAD_NAME_LEN] = '\0';
  r->stack_size = a.stack_size;
  r->priority = a.priority;
  vekt_signal_init(&r->ended);
  r->holds = 2;
  vekt_thread_attr_t va{};
  vekt_thread_attr_init(&va);
  vekt_thread_attr_set_name(&va, r->name);
  vekt_thread_attr_set_priority(&va, (uint16_t)a.priority);
  vekt_thread_attr_set_stack_size(&va, a.stack_size);
  // On the list before the thread can run, so that it finds itself there.
  list_lock();
  r->next = g_threads.head;
  g_threads.head = r;
  list_unlock();
  int rc = vekt_thread_create(&r->thread, &va, trampoline, r);
  if (rc != VEKT_OK) {
    list_lock();
    list_remove_locked(r);
    list_unlock();
    record_free(r);
    return rc == VEKT_ERR_NO_MEMORY ? LOC_OS_ERR_NO_MEMORY : LOC_OS_ERR_REFUSED;
  }
  *out = r;
  return LOC_OS_OK;
}

int loc_os_thread_join(loc_os_thread t) {
  if (!t) return LOC_OS_ERR_INVALID;
  return (vekt_signal_wait(&t->ended, 1, VEKT_SIGNAL_ANY) & 1u) ? LOC_OS_OK : LOC_OS_ERR_REFUSED;
}

int loc_os_thread_detach(loc_os_thread) { return LOC_OS_OK; }

void loc_os_thread_release(loc_os_thread t) {
  if (t) record_let_go(t);
}

loc_os_thread loc_os_thread_self() {
  vekt_thread_t self = vekt_thread_get_id();
  loc_os_thread found = nullptr;
  list_lock();
  for (loc_os_thread_record *r = g_threads.head; r; r = r->next) {
    if (r->thread == self) {
      found = r;
      break;
    }
  }
  list_unlock();
  return found;
}

uint64_t loc_os_time_ms() { return (uint64_t)tx_time_get() * kMsPerKernelTick; }
