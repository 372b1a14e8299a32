// Threads of the vekt layer: creation with the control block and stack from
// the system heap, the live and ended lists, join, and the idle thread's
// reclaiming of ended threads (a thread never frees its own stack).
#include <string.h>

#include "memheap.h"
#include "tx_api.h"
#include "vekt_internal.h"

static_assert(offsetof(vekt_thread_record, tcb) == 0, "the handle is also the kernel's control block");

namespace {

struct thread_node {
  vekt_thread_record *thread;
  thread_node *next;
};

struct thread_list {
  thread_node *head;
  thread_node *tail;
};

struct thread_lists {
  thread_list live;
  thread_list ended;
  vekt_thread_record *idle; /* the first thread created */
  uint32_t heap_generation;  /* the system heap's set-up the nodes came from */
} g_threads;

// The records and nodes lie in the system heap. A boot that never passed
// the application-define hook (a test's) finds the lists of the boot
// before, over a heap laid out afresh: an append there would write into
// whatever the new heap keeps at the old tail.
thread_lists &lists() {
  const uint32_t generation = sysheap_generation();
  if (g_threads.heap_generation != generation) g_threads = thread_lists{{}, {}, nullptr, generation};
  return g_threads;
}

// List changes are made with interrupts masked; searches are not.
struct irq_masked {
  UINT posture = tx_interrupt_control(TX_INT_DISABLE);
  ~irq_masked() { tx_interrupt_control(posture); }
};

void append_locked(thread_list &l, thread_node *n) {
  n->next = nullptr;
  if (l.tail) l.tail->next = n;
  else l.head = n;
  l.tail = n;
}

bool remove_locked(thread_list &l, thread_node *n) {
  thread_node *prev = nullptr;
  for (thread_node *cur = l.head; cur; prev = cur, cur = cur->next) {
    if (cur != n) continue;
    if (prev) prev->next = n->next;
    else l.head = n->next;
    if (l.tail == n) l.tail = prev;
    n->next = nullptr;
    return true;
  }
  return false;
}

thread_node *find(const thread_list &l, const vekt_thread_record *t) {
  for (thread_node *n = l.head; n; n = n->next)
    if (n->thread == t) return n;
  return nullptr;
}

bool is_live(const vekt_thread_record *t) { return t && find(lists().live, t) != nullptr; }

void trampoline(ULONG input) {
  vekt_thread_record *self = reinterpret_cast<vekt_thread_record *>(input);
  self->entry(self->arg);
  vekt_thread_exit();
}

// The kernel runs this on the ending thread's way out, before the thread's
// memory can be reclaimed.
void join_notify(TX_THREAD *thread, UINT condition) {
  if (condition != TX_THREAD_EXIT) return;
  vekt_thread_record *joiner = reinterpret_cast<vekt_thread_record *>(thread)->joiner;
  if (is_live(joiner)) tx_thread_resume(&joiner->tcb);
}

bool has_ended(vekt_thread_record *t) {
  UINT state = TX_READY;
  if (tx_thread_info_get(&t->tcb, nullptr, &state, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) !=
      TX_SUCCESS)
    return true;
  return state == TX_COMPLETED || state == TX_TERMINATED;
}

}  // namespace

namespace vekt {
vekt_thread_record *idle_thread() { return lists().idle; }
}  // namespace vekt

extern "C" void vekt_thread_init(void) {
  g_threads = thread_lists{{}, {}, nullptr, sysheap_generation()};
  vekt::runtime_restart();
}

extern "C" int vekt_thread_create(vekt_thread_t *thread, vekt_thread_attr_t *attr, void *(*entry)(void *),
                                  void *arg) {
  if (!thread || !attr || !entry || attr->priority >= TX_MAX_PRIORITIES) return VEKT_ERR_INVALID;
  vekt_thread_record *rec = static_cast<vekt_thread_record *>(sys_malloc(sizeof *rec));
  if (!rec) return VEKT_ERR_NO_MEMORY;
  void *stack = sys_malloc(attr->stack_size);
  if (!stack) {
    sys_free(rec);
    return VEKT_ERR_NO_MEMORY;
  }
  attr->stack_addr = stack;
  thread_node *node = static_cast<thread_node *>(sys_malloc(sizeof *node));
  if (!node) {
    sys_free(stack);
    sys_free(rec);
    return VEKT_ERR_NO_MEMORY;
  }

  // Zeroing the record also clears the storage slots and accounting words.
  memset(rec, 0, sizeof *rec);
  rec->entry = entry;
  rec->arg = arg;
  memcpy(rec->name, attr->name, VEKT_THREAD_NAME_LEN - 1);
  rec->name[VEKT_THREAD_NAME_LEN - 1] = '\0';
  if (tx_thread_create(&rec->tcb, rec->name, trampoline, reinterpret_cast<ULONG>(rec), stack, attr->stack_size,
                       attr->priority, attr->priority, TX_NO_TIME_SLICE, TX_DONT_START) != TX_SUCCESS) {
    sys_free(node);
    sys_free(stack);
    sys_free(rec);
    return VEKT_ERR_REFUSED;
  }
  node->thread = rec;
  {
    irq_masked masked;
    append_locked(lists().live, node);
    if (!lists().idle) lists().idle = rec;
  }
  *thread = rec;
  if (tx_thread_resume(&rec->tcb) != TX_SUCCESS) {
    vekt_thread_delete(rec);
    return VEKT_ERR_REFUSED;
  }
  return VEKT_OK;
}

extern "C" void vekt_thread_exit(void) { vekt_thread_delete(vekt_thread_get_id()); }

extern "C" int vekt_thread_delete(vekt_thread_t thread) {
  thread_node *node = find(lists().live, thread);
  if (!node) return VEKT_OK;
  {
    irq_masked masked;
    if (!remove_locked(lists().live, node)) return VEKT_OK;
    append_locked(lists().ended, node);
  }
  return (int)tx_thread_terminate(&thread->tcb);
}

extern "C" void vekt_thread_reap(void) {
  thread_node *n = lists().ended.head;
  while (n) {
    thread_node *next = n->next;
    vekt_thread_record *t = n->thread;
    // A thread whose termination the kernel refused still runs; it stays
    // on the list until it has really ended.
    if (tx_thread_delete(&t->tcb) == TX_SUCCESS) {
      {
        irq_masked masked;
        remove_locked(lists().ended, n);
      }
      sys_free(t->tcb.tx_thread_stack_start);
      sys_free(t);
      sys_free(n);
    }
    n = next;
  }
}

extern "C" vekt_thread_t vekt_thread_get_id(void) {
  return reinterpret_cast<vekt_thread_record *>(tx_thread_identify());
}

extern "C" int vekt_thread_get_priority(vekt_thread_t thread) {
  if (!thread) return VEKT_ERR_INVALID;
  UINT priority = 0;
  if (tx_thread_info_get(&thread->tcb, nullptr, nullptr, nullptr, &priority, nullptr, nullptr, nullptr, nullptr) !=
      TX_SUCCESS)
    return VEKT_ERR_QUERY;
  return (int)priority;
}

extern "C" int vekt_thread_set_priority(vekt_thread_t thread, uint16_t priority) {
  if (!thread) return VEKT_ERR_INVALID;
  UINT old;
  return tx_thread_priority_change(&thread->tcb, priority, &old) == TX_SUCCESS ? VEKT_OK : VEKT_ERR_REFUSED;
}

extern "C" int vekt_thread_suspend(vekt_thread_t thread) {
  if (!thread) return VEKT_ERR_INVALID;
  return tx_thread_suspend(&thread->tcb) == TX_SUCCESS ? VEKT_OK : VEKT_ERR_REFUSED;
}

extern "C" int vekt_thread_resume(vekt_thread_t thread) {
  if (!thread) return VEKT_ERR_INVALID;
  return tx_thread_resume(&thread->tcb) == TX_SUCCESS ? VEKT_OK : VEKT_ERR_REFUSED;
}

extern "C" int vekt_thread_get_name(char *buffer, uint32_t size) {
  if (!buffer) return VEKT_ERR_INVALID;
  TX_THREAD *self = tx_thread_identify();
  CHAR *name = nullptr;
  if (size == 0 || !self ||
      tx_thread_info_get(self, &name, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) != TX_SUCCESS ||
      !name)
    return 0;
  size_t n = strnlen(name, size - 1);
  memcpy(buffer, name, n);
  buffer[n] = '\0';
  return (int)n;
}

extern "C" void vekt_thread_yield(void) { tx_thread_relinquish(); }

extern "C" int vekt_thread_join(vekt_thread_t thread, int *status) {
  if (status) *status = 0;
  vekt_thread_record *self = vekt_thread_get_id();
  // With preemption held off nothing else runs between the checks, the
  // registration for the exit and the suspension; a thread that has ended
  // already is seen by its state. The exit cannot be missed.
  UINT old_threshold = 0, ignored;
  bool held = self && tx_thread_preemption_change(&self->tcb, 0, &old_threshold) == TX_SUCCESS;
  int result = VEKT_OK;
  if (!is_live(thread) || thread->joiner) {
    result = VEKT_ERR_JOIN;
  } else if (!self) {
    result = VEKT_ERR_REFUSED;
  } else {
    thread->joiner = self;
    if (tx_thread_entry_exit_notify(&thread->tcb, join_notify) != TX_SUCCESS) result = VEKT_ERR_REFUSED;
    else if (!has_ended(thread) && tx_thread_suspend(&self->tcb) != TX_SUCCESS) result = VEKT_ERR_REFUSED;
  }
  if (held) tx_thread_preemption_change(&self->tcb, old_threshold, &ignored);
  return result;
}
