// The location stack's OS layer: mutexes and condition variables over the
// vekt services, threads with the stack's default attributes, and heap
// objects whose allocation failure is a null pointer, never a throw.
#ifndef LOC_OS_H
#define LOC_OS_H

#include <stddef.h>
#include <stdint.h>

#include "memheap.h"
#include "vekt.h"

#define LOC_OS_OK 0
#define LOC_OS_ERR_NO_MEMORY (-3)
#define LOC_OS_ERR_INVALID (-4)
#define LOC_OS_ERR_REFUSED (-7)

#define LOC_OS_THREAD_NAME_LEN 20u
#define LOC_OS_DEFAULT_PRIORITY 121u
#define LOC_OS_DEFAULT_STACK 0x5000u

typedef vekt_mutex_t loc_os_mutex;
typedef vekt_cond_t loc_os_cond;

int loc_os_mutex_init(loc_os_mutex *m);
int loc_os_mutex_lock(loc_os_mutex *m);
int loc_os_mutex_unlock(loc_os_mutex *m);
int loc_os_mutex_destroy(loc_os_mutex *m);
int loc_os_cond_init(loc_os_cond *c);
int loc_os_cond_signal(loc_os_cond *c);
int loc_os_cond_broadcast(loc_os_cond *c);
int loc_os_cond_wait(loc_os_cond *c, loc_os_mutex *m);
int loc_os_cond_destroy(loc_os_cond *c);

struct loc_os_thread_attr {
  char name[LOC_OS_THREAD_NAME_LEN + 1];
  uint32_t priority;
  uint32_t stack_size;
};

// The thread record: what the thread runs, its name and local words, and
// the RTOS thread (whose stack the RTOS layer takes from the heap).
struct loc_os_thread_record {
  void *(*start)(void *);
  void *arg;
  char name[LOC_OS_THREAD_NAME_LEN + 1];
  uint32_t tls[16];
  vekt_thread_t thread;
  uint32_t stack_size;
  uint32_t priority;
  vekt_signal_t ended;  // bit 1 once the start function has returned
  loc_os_thread_record *next;  // the layer's thread list
  uint32_t holds;  // the thread's and its holder's: the last to let go frees it
};
typedef loc_os_thread_record *loc_os_thread;

// 0; -4 no result handle or a priority above 255; -3 no memory; -7 the RTOS
// refused. Callers pass no attributes: the defaults are name "location",
// the start-up table's priority for "location" (121 without a row) and a
// 20480-byte stack.
int loc_os_thread_create(loc_os_thread *out, const loc_os_thread_attr *attr, void *(*start)(void *), void *arg);
int loc_os_thread_join(loc_os_thread t);
int loc_os_thread_detach(loc_os_thread t);
// Lets go of the holder's hold, from any thread, the thread itself too:
// the record is freed once the thread has also ended.
void loc_os_thread_release(loc_os_thread t);
// The record of the calling thread when the layer made it, else null.
loc_os_thread loc_os_thread_self();

// Milliseconds of the system clock.
uint64_t loc_os_time_ms();

// Base of the stack's heap objects: allocation from the system heap, and a
// failed allocation is a null pointer (the constructor does not run).
struct LocHeapObject {
  static void *operator new(size_t size) noexcept { return sys_malloc(size); }
  static void *operator new[](size_t size) noexcept { return sys_malloc(size); }
  static void operator delete(void *p) noexcept { sys_free(p); }
  static void operator delete[](void *p) noexcept { sys_free(p); }
};

// The location OS layer's mutex held for one scope.
class loc_os_lock_guard {
  loc_os_mutex *m_;

public:
  explicit loc_os_lock_guard(loc_os_mutex *m) : m_(m) { loc_os_mutex_lock(m_); }
  ~loc_os_lock_guard() { loc_os_mutex_unlock(m_); }
  loc_os_lock_guard(const loc_os_lock_guard &) = delete;
  loc_os_lock_guard &operator=(const loc_os_lock_guard &) = delete;
};

#endif
