// The module manager's memory and the life cycle of a module instance:
// set-up in the loaded state, start with its start and callback threads,
// stop with its stop thread, unload.
#include <stddef.h>
#include <string.h>

#include "board.h"
#include "hx_module.h"
#include "txm_internal.h"

namespace {

struct manager_state {
  bool ready;
  TX_MUTEX protection;     // one life-cycle operation at a time
  TX_BYTE_POOL module_pool;  // module stacks, code and data
  TX_BYTE_POOL object_pool;  // the module kernel stacks
  bool object_pool_ready;
};
manager_state g;
// Set by the kernel-call registry, which outlives a manager's re-initialisation.
TXM_MODULE_STOP_HOOK g_stop_hook;
TXM_MODULE_DEBUG_START_HOOK g_debug_start_hook;

// The manager's records are reused by the next boot of the kernel: every
// object is created from a cleared record.
template <typename T>
void clear(T &record) {
  memset(&record, 0, sizeof record);
}

bool instance_valid(const TXM_MODULE_INSTANCE *m) { return m && m->txm_module_instance_id == TXM_MODULE_ID; }

struct protection_guard {
  UINT status;
  protection_guard() : status(tx_mutex_get(&g.protection, TX_WAIT_FOREVER)) {}
  ~protection_guard() {
    if (status == TX_SUCCESS) tx_mutex_put(&g.protection);
  }
  protection_guard(const protection_guard &) = delete;
  protection_guard &operator=(const protection_guard &) = delete;
};

VOID *take(ULONG size) {
  VOID *p = nullptr;
  return tx_byte_allocate(&g.module_pool, &p, size, TX_NO_WAIT) == TX_SUCCESS ? p : nullptr;
}

void give_back(VOID *&p) {
  if (p) tx_byte_release(p);
  p = nullptr;
}

void thread_remove(TX_THREAD *t) {
  tx_thread_terminate(t);  // refused for a record never created: nothing to end
  tx_thread_delete(t);
}

// Everything a start created; safe on a partial start.
void module_resources_release(TXM_MODULE_INSTANCE *m) {
  thread_remove(&m->txm_module_instance_stop_thread);
  thread_remove(&m->txm_module_instance_start_thread);
  thread_remove(&m->txm_module_instance_callback_thread);
  txm::kernel_stacks_release_module(m);
  txm::emu_threads_release(m);
  tx_semaphore_delete(&m->txm_module_instance_stop_done);
  tx_semaphore_delete(&m->txm_module_instance_call_left);
  tx_queue_delete(&m->txm_module_instance_callback_queue);
  give_back(reinterpret_cast<VOID *&>(m->txm_module_instance_callback_queue_storage));
  give_back(m->txm_module_instance_callback_stack);
  give_back(m->txm_module_instance_start_stack);
}

// A module thread is created suspended, so that it never runs before it is
// marked as the module's.
UINT module_thread_create(TXM_MODULE_INSTANCE *m, TX_THREAD *t, CHAR *name, VOID (*entry)(ULONG), ULONG param,
                          VOID *stack, ULONG stack_size, UINT priority) {
  clear(*t);
  UINT status = tx_thread_create(t, name, entry, param, stack, stack_size, priority, priority, TXM_MODULE_TIME_SLICE,
                                 TX_DONT_START);
  if (status == TX_SUCCESS) t->tx_thread_module_instance_ptr = m;
  return status;
}

// How long a stop waits for a call that does not return (a long sleep, a
// wait for a notification that never comes) before it ends the call's wait,
// as long as the thread waits holding no lock of the firmware's.
constexpr ULONG kCallReturnTicks = 500;

// Ends one of the module's threads: at once when it is outside the kernel,
// else once its kernel call has returned to it (it ends itself there). A
// call still waiting after the bound has its wait aborted, so that it
// returns with the wait's error; one that waits again after that is ended
// where it waits.
void end_module_thread(TXM_MODULE_INSTANCE *m, TX_THREAD *t) {
  UINT *inside = txm::calls_inside(m, t);
  ULONG waited = 0;
  bool aborted = false;
  UINT state = TX_COMPLETED;
  while (*inside && tx_thread_info_get(t, nullptr, &state, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) ==
                        TX_SUCCESS &&
         state != TX_COMPLETED && state != TX_TERMINATED) {
    if (waited >= kCallReturnTicks && state != TX_READY && state != TX_MUTEX_SUSP && !t->tx_thread_owned_mutex_count) {
      if (aborted || state == TX_SUSPENDED) break;
      tx_thread_wait_abort(t);
      aborted = true;
      waited = 0;
      continue;
    }
    ULONG before = tx_time_get();
    tx_semaphore_get(&m->txm_module_instance_call_left, kCallReturnTicks);
    waited += tx_time_get() - before;
  }
  thread_remove(t);
  *inside = 0;
}

VOID stop_thread_notify(TX_THREAD *t, UINT condition) {
  if (condition == TX_THREAD_EXIT) tx_semaphore_put(&txm::module_of(t)->txm_module_instance_stop_done);
}

// The module's stop function runs on its stop thread, on the start thread's
// stack; the stop waits for it to return. The stop thread has a record of its
// own: the host thread of the start thread just ended may not have left yet,
// and must not find its record running again.
UINT run_stop_thread(TXM_MODULE_INSTANCE *m) {
  const TXM_MODULE_DESCRIPTOR &d = m->txm_module_instance_descriptor;
  TX_THREAD *t = &m->txm_module_instance_stop_thread;
  UINT status = module_thread_create(m, t, m->txm_module_instance_name, d.stop_entry, d.stop_param,
                                     m->txm_module_instance_start_stack, d.start_stack_size, d.start_priority);
  if (status == TX_SUCCESS) status = tx_thread_entry_exit_notify(t, stop_thread_notify);
  if (status == TX_SUCCESS) status = tx_thread_resume(t);
  if (status == TX_SUCCESS) status = tx_semaphore_get(&m->txm_module_instance_stop_done, TX_WAIT_FOREVER);
  return status;
}

}  // namespace

namespace txm {

bool manager_ready() { return g.ready; }

VOID *module_memory_take(ULONG size) { return take(size); }

void module_memory_give(VOID *block) { give_back(block); }

TX_BYTE_POOL *object_pool() { return g.object_pool_ready ? &g.object_pool : nullptr; }

TXM_MODULE_INSTANCE *module_of(const TX_THREAD *thread) {
  return thread ? static_cast<TXM_MODULE_INSTANCE *>(thread->tx_thread_module_instance_ptr) : nullptr;
}

UINT *calls_inside(TXM_MODULE_INSTANCE *m, const TX_THREAD *thread) {
  if (thread == &m->txm_module_instance_start_thread) return &m->txm_module_instance_calls_inside[0];
  if (thread == &m->txm_module_instance_callback_thread) return &m->txm_module_instance_calls_inside[1];
  if (thread == &m->txm_module_instance_stop_thread) return &m->txm_module_instance_calls_inside[2];
  return nullptr;
}

}  // namespace txm

static_assert(offsetof(TXM_MODULE_INSTANCE, txm_module_instance_areas) == 0,
              "the firmware finds a module's areas at the start of its instance");
static_assert(sizeof(TXM_MODULE_MEM_AREAS) == 28, "seven words of memory areas");
static_assert(sizeof(TXM_MODULE_INSTANCE) == 1368, "the module instance record is 1368 bytes");

extern "C" UINT txm_module_manager_initialize(VOID *module_memory_start, ULONG module_memory_size) {
  if (!module_memory_start) return TX_PTR_ERROR;
  if (tx_port_in_interrupt()) return TX_CALLER_ERROR;
  clear(g);
  txm::kernel_stacks_reset();
  txm::kernel_services_reset();
  UINT status = tx_mutex_create(&g.protection, const_cast<CHAR *>("txm_module_manager"), TX_INHERIT);
  if (status == TX_SUCCESS)
    status = tx_byte_pool_create(&g.module_pool, const_cast<CHAR *>("txm_module_memory"), module_memory_start,
                                 module_memory_size);
  if (status == TX_SUCCESS) status = txm::callbacks_init();
  if (status == TX_SUCCESS) status = txm::emu_init();
  if (status != TX_SUCCESS) {
    tx_byte_pool_delete(&g.module_pool);
    tx_mutex_delete(&g.protection);
    return status;
  }
  g.ready = true;
  return TX_SUCCESS;
}

extern "C" UINT txm_module_manager_object_pool_create(VOID *pool_start, ULONG pool_size) {
  if (!g.ready) return TX_NOT_DONE;
  if (g.object_pool_ready) return TX_POOL_ERROR;
  clear(g.object_pool);
  txm::kernel_stacks_reset();
  UINT status = tx_byte_pool_create(&g.object_pool, const_cast<CHAR *>("txm_object_pool"), pool_start, pool_size);
  g.object_pool_ready = status == TX_SUCCESS;
  return status;
}

extern "C" UINT txm_module_manager_instance_setup(TXM_MODULE_INSTANCE *module_instance, CHAR *name,
                                                  const TXM_MODULE_DESCRIPTOR *descriptor) {
  if (!module_instance || !descriptor || !descriptor->start_entry) return TX_PTR_ERROR;
  if (!g.ready) return TX_NOT_DONE;
  protection_guard guard;
  if (guard.status != TX_SUCCESS) return guard.status;
  if (instance_valid(module_instance) && module_instance->txm_module_instance_state != TXM_MODULE_LOADED &&
      module_instance->txm_module_instance_state != TXM_MODULE_STOPPED)
    return TX_START_ERROR;  // its threads still run on this record
  if (instance_valid(module_instance)) txm::emu_release(module_instance);
  clear(*module_instance);
  module_instance->txm_module_instance_areas = descriptor->areas;
  module_instance->txm_module_instance_descriptor = *descriptor;
  module_instance->txm_module_instance_name = name;
  module_instance->txm_module_instance_id = TXM_MODULE_ID;
  module_instance->txm_module_instance_state = TXM_MODULE_LOADED;
  return TX_SUCCESS;
}

extern "C" UINT txm_module_manager_start(TXM_MODULE_INSTANCE *module_instance) {
  TXM_MODULE_INSTANCE *m = module_instance;
  if (!instance_valid(m)) return TX_PTR_ERROR;
  if (tx_port_in_interrupt()) return TX_CALLER_ERROR;
  if (!g.ready) return TX_NOT_DONE;
  protection_guard guard;
  if (guard.status != TX_SUCCESS) return guard.status;
  if (m->txm_module_instance_state != TXM_MODULE_LOADED && m->txm_module_instance_state != TXM_MODULE_STOPPED)
    return TX_START_ERROR;
  // A module that asks for the debugger stops at its first instruction; one
  // the debugger cannot stop starts as it would without it.
  if (TXM_MODULE_DEBUG_START_HOOK hook = g_debug_start_hook) {
    const auto *pre = static_cast<const hx_module_preamble *>(txm_module_manager_preamble(m));
    if (pre && pre->debug == 1) hook(m);
  }

  const TXM_MODULE_DESCRIPTOR &d = m->txm_module_instance_descriptor;
  constexpr ULONG queue_bytes = TXM_CALLBACK_QUEUE_DEPTH * TXM_CALLBACK_MESSAGE_WORDS * sizeof(ULONG);
  m->txm_module_instance_start_stack = take(d.start_stack_size);
  m->txm_module_instance_callback_stack = take(d.callback_stack_size);
  m->txm_module_instance_callback_queue_storage = static_cast<ULONG *>(take(queue_bytes));
  UINT status = TX_SUCCESS;
  if (!m->txm_module_instance_start_stack || !m->txm_module_instance_callback_stack ||
      !m->txm_module_instance_callback_queue_storage)
    status = TX_NO_MEMORY;
  if (status == TX_SUCCESS) {
    clear(m->txm_module_instance_callback_queue);
    status = tx_queue_create(&m->txm_module_instance_callback_queue, const_cast<CHAR *>("txm_callback_requests"),
                             TXM_CALLBACK_MESSAGE_WORDS, m->txm_module_instance_callback_queue_storage, queue_bytes);
  }
  if (status == TX_SUCCESS) {
    clear(m->txm_module_instance_stop_done);
    status = tx_semaphore_create(&m->txm_module_instance_stop_done, const_cast<CHAR *>("txm_stop_done"), 0);
  }
  if (status == TX_SUCCESS) {
    clear(m->txm_module_instance_call_left);
    memset(m->txm_module_instance_calls_inside, 0, sizeof m->txm_module_instance_calls_inside);
    status = tx_semaphore_create(&m->txm_module_instance_call_left, const_cast<CHAR *>("txm_call_left"), 0);
  }
  if (status == TX_SUCCESS)
    status = module_thread_create(m, &m->txm_module_instance_callback_thread, const_cast<CHAR *>("txm_callback"),
                                  txm::module_callback_thread, reinterpret_cast<ULONG>(m),
                                  m->txm_module_instance_callback_stack, d.callback_stack_size, d.callback_priority);
  if (status == TX_SUCCESS)
    status = module_thread_create(m, &m->txm_module_instance_start_thread, m->txm_module_instance_name,
                                  d.start_entry, d.start_param, m->txm_module_instance_start_stack,
                                  d.start_stack_size, d.start_priority);
  if (status != TX_SUCCESS) {
    module_resources_release(m);
    return status;
  }
  m->txm_module_instance_callback_count = 0;
  m->txm_module_instance_callback_answers = 0;
  m->txm_module_instance_print_window = 0;
  m->txm_module_instance_print_lines = 0;
  m->txm_module_instance_state = TXM_MODULE_STARTED;
  // The callback thread first: the module may bind a callback at once.
  tx_thread_resume(&m->txm_module_instance_callback_thread);
  tx_thread_resume(&m->txm_module_instance_start_thread);
  board_trace_module("txm: module %s started (id %lu)", txm::console_name(m), txm::console_id(m));
  return TX_SUCCESS;
}

extern "C" UINT txm_module_manager_stop(TXM_MODULE_INSTANCE *module_instance) {
  TXM_MODULE_INSTANCE *m = module_instance;
  if (!instance_valid(m)) return TX_PTR_ERROR;
  if (tx_port_in_interrupt()) return TX_CALLER_ERROR;
  // A module cannot end the threads it runs on.
  if (txm::module_of(tx_thread_identify()) == m) return TX_CALLER_ERROR;
  if (!g.ready) return TX_NOT_DONE;
  protection_guard guard;
  if (guard.status != TX_SUCCESS) return guard.status;
  if (m->txm_module_instance_state != TXM_MODULE_STARTED) return TX_START_ERROR;

  // No callback may reach the module from here on.
  m->txm_module_instance_state = TXM_MODULE_STOPPING;
  txm::callbacks_release(m);
  // Threads outside the kernel first, so that none of them runs module code
  // while the stop waits for a call to return.
  TX_THREAD *const threads[] = {&m->txm_module_instance_callback_thread, &m->txm_module_instance_start_thread};
  for (TX_THREAD *t : threads)
    if (!*txm::calls_inside(m, t)) end_module_thread(m, t);
  for (TX_THREAD *t : threads) end_module_thread(m, t);
  txm::kernel_stacks_release_module(m);
  UINT status = TX_SUCCESS;
  if (m->txm_module_instance_descriptor.stop_entry) status = run_stop_thread(m);
  // What the module still holds in the kernel-call families (timers, queues,
  // interrupt registrations, pins) goes with it.
  if (TXM_MODULE_STOP_HOOK hook = g_stop_hook) hook(m);
  // Its byte pools last: the families give back into them first.
  txm::kernel_services_release_module(m);
  module_resources_release(m);
  m->txm_module_instance_state = TXM_MODULE_STOPPED;
  board_trace_module("txm: module %s stopped (id %lu)", txm::console_name(m), txm::console_id(m));
  return status;
}

extern "C" VOID txm_module_manager_stop_hook_set(TXM_MODULE_STOP_HOOK hook) { g_stop_hook = hook; }

extern "C" VOID txm_module_manager_debug_start_hook_set(TXM_MODULE_DEBUG_START_HOOK hook) { g_debug_start_hook = hook; }

extern "C" UINT txm_module_manager_print(const CHAR *text) {
  constexpr ULONG kLinesPerWindow = 2;  // in a second of board time
  if (!text) return TX_PTR_ERROR;
  TXM_MODULE_INSTANCE *m = txm::module_of(tx_thread_identify());
  if (!instance_valid(m)) return TX_CALLER_ERROR;
  // One console line: a module's newlines or terminal controls would break
  // the console's line-per-event form.
  char line[256];
  size_t n = 0;
  for (const CHAR *c = text; *c && n < sizeof line - 1; c++) {
    const unsigned char ch = static_cast<unsigned char>(*c);
    line[n++] = ch < 0x20 || ch == 0x7F ? ' ' : static_cast<char>(ch);
  }
  while (n > 0 && line[n - 1] == ' ') n--;
  line[n] = '\0';
  const uint64_t now = board_clock_now();
  bool shown = false;
  {
    // The start and callback threads of a module print through one window.
    txm::irq_lock lock;
    if (m->txm_module_instance_print_lines == 0 ||
        now - m->txm_module_instance_print_window >= BOARD_COUNTS_PER_SECOND) {
      m->txm_module_instance_print_window = now;
      m->txm_module_instance_print_lines = 0;
    }
    if (m->txm_module_instance_print_lines < kLinesPerWindow) {
      m->txm_module_instance_print_lines++;
      shown = true;
    }
  }
  if (!shown) return TX_NOT_DONE;
  board_trace_module("txm: module %s print: %s (id %lu)", txm::console_name(m), line, txm::console_id(m));
  return TX_SUCCESS;
}

extern "C" ULONG txm_module_manager_callbacks_bound(const TXM_MODULE_INSTANCE *module_instance) {
  return module_instance ? txm::callbacks_bound(module_instance) : 0;
}

extern "C" UINT txm_module_manager_unload(TXM_MODULE_INSTANCE *module_instance) {
  TXM_MODULE_INSTANCE *m = module_instance;
  if (!instance_valid(m)) return TX_PTR_ERROR;
  if (tx_port_in_interrupt()) return TX_CALLER_ERROR;
  if (!g.ready) return TX_NOT_DONE;
  protection_guard guard;
  if (guard.status != TX_SUCCESS) return guard.status;
  if (m->txm_module_instance_state != TXM_MODULE_LOADED && m->txm_module_instance_state != TXM_MODULE_STOPPED)
    return TX_START_ERROR;
  board_trace_module("txm: module %s unloaded (id %lu)", txm::console_name(m), txm::console_id(m));
  txm::emu_release(m);
  clear(*m);
  return TX_SUCCESS;
}
