// Callback objects that let kernel code call a function inside the calling
// module, and the registry's own test service of that path.
#include <stddef.h>

#include <type_traits>

#include "txm_module.h"
#include "vekt_mem.h"
#include "zubo_internal.h"
#include "zubo_registry.h"

// The firmware reads a module's areas through its own record type; the module
// manager's instance must begin with the same seven words.
static_assert(sizeof(vekt_module_mem_areas) == sizeof(TXM_MODULE_MEM_AREAS), "module areas differ in size");
static_assert(offsetof(vekt_module_mem_areas, code_start) == offsetof(TXM_MODULE_MEM_AREAS, code_start));
static_assert(offsetof(vekt_module_mem_areas, code_end) == offsetof(TXM_MODULE_MEM_AREAS, code_end));
static_assert(offsetof(vekt_module_mem_areas, data_start) == offsetof(TXM_MODULE_MEM_AREAS, data_start));
static_assert(offsetof(vekt_module_mem_areas, data_end) == offsetof(TXM_MODULE_MEM_AREAS, data_end));
static_assert(offsetof(vekt_module_mem_areas, shared_start) == offsetof(TXM_MODULE_MEM_AREAS, shared_start));
static_assert(offsetof(vekt_module_mem_areas, shared_end) == offsetof(TXM_MODULE_MEM_AREAS, shared_end));
static_assert(offsetof(vekt_module_mem_areas, asid) == offsetof(TXM_MODULE_MEM_AREAS, asid));
static_assert(offsetof(TXM_MODULE_INSTANCE, txm_module_instance_areas) == 0, "areas open the module instance");
static_assert(std::is_same_v<zubo_callback_fn, TXM_CALLBACK_ENTRY>, "a handle is a callback entry point");
static_assert(std::is_same_v<zubo_callback_done_fn, TXM_CALLBACK_COMPLETION>);

namespace {

constexpr uint32_t kTypeA = 32, kIdentityA = 0xDEADCAFE;
constexpr uint32_t kTypeB = 33, kIdentityB = 0xDEADBEEF;
constexpr uint32_t kBindA = 0x104DD, kBindB = 0x104DE, kReadEvents = 0x104E0;

// The test service's state: two callbacks, each armed until it is called
// once, and the counters whose values the module sees.
struct demo_state {
  zubo_callback_fn a, b;
  const void *a_module, *b_module;  // the modules that bound them
  bool a_armed, b_armed;
  uint32_t events;
  uint32_t step;  // modulo 10
  uint32_t calls;
  uint32_t k;
};
demo_state g_demo;

void empty_completion(unsigned long) {}

const void *caller_module() {
  const TX_THREAD *self = tx_thread_identify();
  return self ? self->tx_thread_module_instance_ptr : nullptr;
}

uint32_t addr_of(const void *p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

void *ptr_of(uint32_t word) { return reinterpret_cast<void *>(static_cast<uintptr_t>(word)); }

bool overlaps(uint32_t start, uint32_t size, uint32_t area_start, uint32_t area_end) {
  return area_start < area_end && start < area_end && (uint64_t)start + size > area_start;
}

// On the target the handle must lie in kernel-only memory. On this host
// kernel data is host memory outside the page tables, so the check is that
// the handle lies in none of the calling module's memory (data or shared).
bool handle_in_kernel_memory(const zubo_callback_fn *handle) {
  const TX_THREAD *self = tx_thread_identify();
  const auto *m = self ? static_cast<const vekt_module_mem_areas *>(self->tx_thread_module_instance_ptr) : nullptr;
  if (!m) return false;
  uint32_t a = addr_of(handle);
  return !overlaps(a, sizeof *handle, m->data_start, m->data_end) &&
         !overlaps(a, sizeof *handle, m->shared_start, m->shared_end);
}

}  // namespace

void zubo_callback_reset() { g_demo = demo_state{}; }

void zubo_callback_module_stopped(const void *module) {
  if (g_demo.a_module == module) {
    g_demo.a = nullptr;
    g_demo.a_armed = false;
    g_demo.a_module = nullptr;
  }
  if (g_demo.b_module == module) {
    g_demo.b = nullptr;
    g_demo.b_armed = false;
    g_demo.b_module = nullptr;
  }
}

extern "C" int32_t zubo_callback_create(uint32_t type, uint32_t identity, uint32_t reserved, void *context,
                                        void *function, zubo_callback_fn *handle, zubo_callback_done_fn completion) {
  (void)reserved;
  if (type < ZUBO_CALLBACK_TYPE_MIN || type > ZUBO_CALLBACK_TYPE_MAX || !handle || !function) return -1;
  if (!vekt_module_code_ptr_in_range(addr_of(function))) return 3;
  if (context && !vekt_module_code_ptr_in_range(addr_of(context))) return 3;
  if (!handle_in_kernel_memory(handle)) return 3;
  const TXM_CALLBACK_CONTEXT pair{context, completion};
  TXM_CALLBACK_ENTRY entry = nullptr;
  if (txm_module_manager_callback_bind(type, identity, ZUBO_CALLBACK_KIND,
                                       reinterpret_cast<TXM_MODULE_CALLBACK_FUNCTION>(function), &pair,
                                       &entry) != TX_SUCCESS ||
      !entry)
    return ZUBO_CALLBACK_REFUSED;
  *handle = entry;
  return 0;
}

extern "C" int32_t zubo_callback_handler(uint32_t id, uint32_t a1, uint32_t a2, uint32_t w0, uint32_t w1, uint32_t,
                                         uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {
  int32_t status = 0;
  switch (id) {
  case kBindA: {
    zubo_callback_fn h = nullptr;
    status = zubo_callback_create(kTypeA, kIdentityA, 0, ptr_of(a2), ptr_of(w0), &h, empty_completion);
    // Only a bound handle may be armed: it is called later without a check.
    if (status == 0) {
      g_demo.a = h;
      g_demo.a_module = caller_module();
      g_demo.a_armed = true;
    }
    break;
  }
  case kBindB: {
    zubo_callback_fn h = nullptr;
    status = zubo_callback_create(kTypeB, kIdentityB, 0, ptr_of(w0), ptr_of(w1), &h, nullptr);
    if (status == 0) {
      g_demo.b = h;
      g_demo.b_module = caller_module();
      g_demo.b_armed = true;
    }
    break;
  }
  case kReadEvents: {
    uint32_t value = g_demo.events;
    status = vekt_user_copy(ptr_of(a1), sizeof value, &value, sizeof value);
    if (status == 0) g_demo.events++;
    break;
  }
  default:
    break;
  }
  g_demo.step = (g_demo.step + 1) % 10;
  g_demo.calls++;
  if (g_demo.a_armed && g_demo.step == 2) {
    g_demo.a_armed = false;
    g_demo.a(g_demo.calls, 2, 0, 0, 0, 0, 0, 0);
  }
  if (g_demo.b_armed && g_demo.step == 4) {
    g_demo.b_armed = false;
    g_demo.b(g_demo.calls, 4, g_demo.k + 100, g_demo.k + 1000, g_demo.k + 10000, 0, 0, 0);
    g_demo.k++;
  }
  return status;
}
