// The kernel-call entry of module threads and the module kernel stacks that
// requests of the registry run on.
#include <string.h>

#include "tx_internal.h"
#include "txm_internal.h"

namespace {

struct kernel_stack {
  UINT in_use;
  TX_THREAD *owner;
  UCHAR *base;
};

struct kernel_call_state {
  TXM_REQUEST_HOOK hook;
  bool stacks_ready;
  kernel_stack stacks[TXM_MODULE_KERNEL_STACKS];
  TX_SEMAPHORE stacks_free;  // counts the free stacks; a request waits on it
};
kernel_call_state g;

void stack_free(kernel_stack &s) {
  s.in_use = 0;
  s.owner = nullptr;
  tx_semaphore_put(&g.stacks_free);
}

}  // namespace

namespace txm {

void kernel_stacks_reset() {
  g.stacks_ready = false;
  memset(g.stacks, 0, sizeof g.stacks);
}

void kernel_stacks_release_module(TXM_MODULE_INSTANCE *m) {
  if (!g.stacks_ready) return;
  for (kernel_stack &s : g.stacks) {
    if (s.in_use && module_of(s.owner) == m) stack_free(s);
  }
}

}  // namespace txm

extern "C" VOID txm_module_manager_request_hook_set(TXM_REQUEST_HOOK hook) { g.hook = hook; }

extern "C" UINT txm_module_manager_kernel_stacks_init(VOID) {
  TX_BYTE_POOL *pool = txm::object_pool();
  if (!pool || pool->tx_byte_pool_id != txk::kBytePoolId) return TX_POOL_ERROR;
  if (g.stacks_ready) return TX_SUCCESS;
  memset(g.stacks, 0, sizeof g.stacks);
  for (kernel_stack &s : g.stacks) {
    VOID *block = nullptr;
    if (tx_byte_allocate(pool, &block, TXM_MODULE_KERNEL_STACK_SIZE, TX_NO_WAIT) != TX_SUCCESS) {
      for (kernel_stack &taken : g.stacks) {
        if (taken.base) tx_byte_release(taken.base);
        taken.base = nullptr;
      }
      return TX_NO_MEMORY;
    }
    s.base = static_cast<UCHAR *>(block);
  }
  memset(&g.stacks_free, 0, sizeof g.stacks_free);
  UINT status = tx_semaphore_create(&g.stacks_free, const_cast<CHAR *>("txm_kernel_stacks"), TXM_MODULE_KERNEL_STACKS);
  if (status != TX_SUCCESS) return status;
  g.stacks_ready = true;
  return TX_SUCCESS;
}

// On this host a request runs on the host thread's stack; the slot is still
// taken and given back, so that ten requests at most run at once as on the
// target.
extern "C" ULONG txm_module_kernel_stack_acquire(ULONG request) {
  if (request < TXM_REQUEST_REGISTRY_BASE || !g.stacks_ready) return 0;
  if (tx_semaphore_get(&g.stacks_free, TX_WAIT_FOREVER) != TX_SUCCESS) return 0;
  TX_THREAD *self = tx_thread_identify();
  txm::irq_lock lock;
  for (kernel_stack &s : g.stacks) {
    if (s.in_use) continue;
    s.in_use = 1;
    s.owner = self;
    return (reinterpret_cast<ULONG>(s.base) + TXM_MODULE_KERNEL_STACK_SIZE) & ~7ul;
  }
  return 0;  // not reached: the semaphore counts the free stacks
}

extern "C" VOID txm_module_kernel_stack_release(VOID) {
  if (!g.stacks_ready) return;
  TX_THREAD *self = tx_thread_identify();
  for (kernel_stack &s : g.stacks) {
    if (s.in_use && s.owner == self) {
      stack_free(s);
      return;
    }
  }
}

namespace {

// A module thread that a stop is waiting for ends here, between kernel
// calls, where it holds nothing of the firmware's. The stop thread itself
// runs while the module is stopping.
bool stop_waits_for(TXM_MODULE_INSTANCE *m, TX_THREAD *self) {
  return m->txm_module_instance_state == TXM_MODULE_STOPPING && self != &m->txm_module_instance_stop_thread;
}

[[noreturn]] void end_for_stop(TXM_MODULE_INSTANCE *m, TX_THREAD *self) {
  tx_semaphore_put(&m->txm_module_instance_call_left);
  tx_thread_terminate(self);
  for (;;) tx_thread_suspend(self);  // not reached: the thread has ended
}

}  // namespace

namespace txm {

ULONG kernel_dispatch(ULONG request, ULONG a1, ULONG a2, ULONG args, bool *end) {
  // Module threads only: a request runs on behalf of the calling module, and
  // may wait for a kernel stack.
  TX_THREAD *self = tx_thread_identify();
  TXM_MODULE_INSTANCE *m = txm::module_of(self);
  if (!m) return TX_CALLER_ERROR;
  UINT *inside = txm::calls_inside(m, self);
  if (inside && stop_waits_for(m, self)) {
    *end = true;
    return TX_NOT_AVAILABLE;
  }
  // Ids 1 to 94 belong to the kernel's own services: those that the module
  // side calls run here, on the caller's stack; every other id below the
  // registry answers as one without a handler.
  const bool service = request < TXM_REQUEST_REGISTRY_BASE;
  if (service && !txm::kernel_service_known(request)) return TX_NOT_AVAILABLE;
  TXM_REQUEST_HOOK hook = g.hook;
  if (!service && !hook) return TX_NOT_AVAILABLE;
  // A stop that comes while the call runs (inside a file system's write, a
  // driver's transfer) lets it finish: ending the thread there would leave
  // the firmware's state half changed and its locks given up mid-way.
  if (inside) ++*inside;
  ULONG result = TX_NOT_AVAILABLE;
  if (service) {
    result = txm::kernel_service(m, request, a1, a2, args);
  } else if (txm_module_kernel_stack_acquire(request)) {
    result = hook(request - TXM_REQUEST_REGISTRY_BASE, a1, a2, args);
    txm_module_kernel_stack_release();
  }
  if (inside) {
    --*inside;
    if (stop_waits_for(m, self)) *end = true;
  }
  return result;
}

void end_for_stop_self() {
  TX_THREAD *self = tx_thread_identify();
  end_for_stop(txm::module_of(self), self);
}

}  // namespace txm

extern "C" ULONG txm_module_manager_kernel_dispatch(ULONG request, ULONG a1, ULONG a2, ULONG args) {
  bool end = false;
  ULONG result = txm::kernel_dispatch(request, a1, a2, args, &end);
  if (end) txm::end_for_stop_self();
  return result;
}
