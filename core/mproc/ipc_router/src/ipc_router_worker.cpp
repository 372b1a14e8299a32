// Router transport workers on this processor: one RTOS thread each,
// named after its transport, woken by event bits on its own signal.
#include "ipc_router_worker.h"

#include <stdio.h>
#include <string.h>

#include "err.h"
#include "memheap.h"
#include "vekt.h"

// One per transport, reached through xport->worker. A non-zero stack size gives it a thread; with
// 0 it runs inline and events are handled on the thread that signals them.
struct ipc_router_worker {
  vekt_signal_t signal;
  vekt_thread_t thread;
  ipc_router_worker_config config;
  ipc_router_xport *xport;
  volatile bool stopped; // inline mode: event 8 seen
};

namespace {

constexpr uint64_t kStopPollCounts = 50 * VEKT_COUNTS_PER_MS;

// When the configured function returns the thread ends, which is what the join in
// ipc_router_os_worker_stop waits for.
void *worker_main(void *arg) {
  auto *w = static_cast<ipc_router_worker *>(arg);
  w->config.worker(w->xport, w);
  return nullptr;
}

}  // namespace

void ipc_router_os_signal_set(const ipc_router_os_signal_pair *pair) {
  if (!pair || !pair->signal) ERR_FATAL(0, 0, 0);
  vekt_signal_set(static_cast<vekt_signal_t *>(pair->signal), pair->bits);
}

int ipc_router_os_worker_start(ipc_router_xport *xport, const ipc_router_worker_config *config) {
  // A threaded worker needs its main function, an inline one its event handler.
  if (!xport || !config || (config->stack_size ? !config->worker : !config->event)) return -1;
  auto *w = static_cast<ipc_router_worker *>(sys_calloc(1, sizeof(ipc_router_worker)));
  if (!w) return -1;
  w->config = *config;
  w->xport = xport;
  if (vekt_signal_init(&w->signal) != VEKT_OK) {
    sys_free(w);
    return -1;
  }
  // Set before the thread exists, since it may run at once and signals find the worker through
  // this field.
  xport->worker = w;
  if (config->stack_size == 0) return 0;
  char name[VEKT_THREAD_NAME_LEN];
  snprintf(name, sizeof name, "ipcr_%.11s", xport->name);
  vekt_thread_attr_t attr;
  vekt_thread_attr_init(&attr);
  vekt_thread_attr_set_name(&attr, name);
  vekt_thread_attr_set_priority(&attr, config->priority);
  vekt_thread_attr_set_stack_size(&attr, config->stack_size);
  if (vekt_thread_create(&w->thread, &attr, worker_main, w) != VEKT_OK) {
    xport->worker = nullptr;
    vekt_signal_destroy(&w->signal);
    sys_free(w);
    return -1;
  }
  return 0;
}

void ipc_router_os_worker_signal(ipc_router_xport *xport, uint32_t event) {
  ipc_router_worker *w = xport ? xport->worker : nullptr;
  // The event is a bit number, so above 31 the shift below would be undefined.
  if (!w || event > 31) return;
  if (w->config.stack_size) {
    vekt_signal_set(&w->signal, 1u << event);
    return;
  }
  w->config.event(xport, event);
  // Set after the handler returns, because the stopping thread frees w once it sees this.
  if (event == IPC_ROUTER_WORKER_EVENT_STOP) w->stopped = true;
}

uint32_t ipc_router_os_worker_wait(ipc_router_worker *w) {
  vekt_signal_wait(&w->signal, 0xFFFFFFFFu, VEKT_SIGNAL_ANY);
  const uint32_t bits = vekt_signal_get(&w->signal);
  // Clears just the bits being returned; another event set since the read stays pending for the
  // next wait.
  vekt_signal_clear(&w->signal, bits);
  return bits;
}

// Waits for the end but does not ask for it: the stop event has to be signalled as well, or this
// blocks.
void ipc_router_os_worker_stop(ipc_router_xport *xport) {
  ipc_router_worker *w = xport ? xport->worker : nullptr;
  if (!w) return;
  if (w->config.stack_size) {
    vekt_thread_join(w->thread, nullptr);
  } else {
    while (!w->stopped) vekt_timer_sleep(kStopPollCounts);
  }
  xport->worker = nullptr;
  vekt_signal_destroy(&w->signal);
  sys_free(w);
}
