// Module manager internals shared by its life-cycle, kernel-call and callback
// files. Not for use outside platform/kernel.
#ifndef TXM_INTERNAL_H
#define TXM_INTERNAL_H

#include "hx_module.h"
#include "txm_module.h"

namespace txm {

// How the console names a module: the name its loader gave the console, or
// its name, and the application id of its image (0 for a module not loaded
// from one).
inline const char *console_name(const TXM_MODULE_INSTANCE *m) {
  if (m->txm_module_instance_console_name) return m->txm_module_instance_console_name;
  return m->txm_module_instance_name ? m->txm_module_instance_name : "?";
}
inline ULONG console_id(const TXM_MODULE_INSTANCE *m) {
  const auto *pre = static_cast<const hx_module_preamble *>(txm_module_manager_preamble(m));
  return pre ? pre->app_id : 0;
}

// Slot state and the queues it feeds change only with interrupts masked, as
// a callback may be queued from an interrupt handler.
struct irq_lock {
  UINT saved;
  irq_lock() : saved(tx_interrupt_control(TX_INT_DISABLE)) {}
  ~irq_lock() { tx_interrupt_control(saved); }
  irq_lock(const irq_lock &) = delete;
  irq_lock &operator=(const irq_lock &) = delete;
};

bool manager_ready();
TX_BYTE_POOL *object_pool();  // null until created
// The module of a thread, null for a kernel thread or outside a thread.
TXM_MODULE_INSTANCE *module_of(const TX_THREAD *thread);

// The count of kernel calls in progress on one of the module's own threads;
// null for any other thread.
UINT *calls_inside(TXM_MODULE_INSTANCE *m, const TX_THREAD *thread);

// Callback side, set up by txm_module_manager_initialize.
UINT callbacks_init();
// The module's callback thread: receives its callback requests, runs the
// module function and answers on the manager's response queue.
VOID module_callback_thread(ULONG module_instance);
// Unbinds every slot the module holds.
void callbacks_release(TXM_MODULE_INSTANCE *m);
ULONG callbacks_bound(const TXM_MODULE_INSTANCE *m);

// A module thread's kernel call. A thread that a stop waits for is not
// ended here but told so through end (before the request runs, or after
// it), so that the emulator's trap can leave the emulator first; it then
// ends with end_for_stop_self.
ULONG kernel_dispatch(ULONG request, ULONG a1, ULONG a2, ULONG args, bool *end);
[[noreturn]] void end_for_stop_self();

// A new object pool has none of the kernel stacks yet.
void kernel_stacks_reset();
// Kernel stacks held by the module's threads go back when it stops.
void kernel_stacks_release_module(TXM_MODULE_INSTANCE *m);

// The kernel's own services below the registry (module byte pools): known
// ids, one call on behalf of module m, and what a stopped module held.
bool kernel_service_known(ULONG request);
ULONG kernel_service(TXM_MODULE_INSTANCE *m, ULONG request, ULONG a1, ULONG a2, ULONG args);
void kernel_services_release_module(TXM_MODULE_INSTANCE *m);
void kernel_services_reset();

// Module memory, for the images the loader places there.
VOID *module_memory_take(ULONG size);
void module_memory_give(VOID *block);

// Modules loaded from images run in the emulator. The fault thread is set up
// with the manager.
UINT emu_init();
bool emulated(const TXM_MODULE_INSTANCE *m);
// Runs a module function on the module's callback thread, in the emulator.
ULONG emu_callback(TXM_MODULE_INSTANCE *m, ULONG function, const ULONG (&args)[8]);
// The emulators of the module's threads go once the threads are gone.
void emu_threads_release(TXM_MODULE_INSTANCE *m);
// Everything an image load took, at unload.
void emu_release(TXM_MODULE_INSTANCE *m);

}  // namespace txm

#endif
