// Loaded applications as the kernel-call tests play them: a kernel thread
// that calls as a thread of a module known by its memory alone, or of a
// module started through the module manager.
#ifndef ZUBO_TEST_APP_H
#define ZUBO_TEST_APP_H

#include <gtest/gtest.h>
#include <stdint.h>

#include <algorithm>
#include <initializer_list>
#include <vector>

#include "tx_api.h"
#include "txm_module.h"
#include "vekt_mem.h"
#include "zubo_registry.h"

namespace zbt {

inline uint32_t addr(const void *p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// A module of which the firmware reads only its areas, which come first.
struct data_module {
  vekt_module_mem_areas areas{};
  data_module(const void *data, uint32_t size) {
    areas.data_start = addr(data);
    areas.data_end = addr(data) + size;
  }
};

// Runs the calling kernel thread as a thread of module, or of the firmware
// again when module is null.
inline void enter(void *module) { tx_thread_identify()->tx_thread_module_instance_ptr = module; }
inline void leave() { enter(nullptr); }

// A kernel call made as a thread of module, with its argument block (in the
// module's memory) holding words; the thread stays the module's.
inline int32_t request(void *module, zubo_request_args *args, uint32_t id, uint32_t a1, uint32_t a2,
                       std::initializer_list<uint32_t> words) {
  enter(module);
  *args = zubo_request_args{};
  std::copy(words.begin(), words.end(), args->w);
  return zubo_module_request_hook(id - ZUBO_ID_BASE, a1, a2, args);
}

// As request, and the thread is the firmware's again after the call.
inline int32_t call(void *module, zubo_request_args *args, uint32_t id, uint32_t a1, uint32_t a2,
                    std::initializer_list<uint32_t> words) {
  int32_t r = request(module, args, id, a1, a2, words);
  leave();
  return r;
}

// A module started through the module manager: its code spans the two
// functions given, its data is the block given; it starts at priority 30
// and its callback thread runs at 20. The first module of a test sets the
// manager up; a second one (fresh_manager false) joins the first.
struct manager_app {
  TXM_MODULE_INSTANCE m{};
  TXM_MODULE_MEM_AREAS areas{};

  void start(const char *name, const void *code_a, const void *code_b, void *data, uint32_t size,
             VOID (*entry)(ULONG), bool fresh_manager = true) {
    alignas(8) static UCHAR module_memory[64 * 1024];
    alignas(8) static UCHAR object_memory[10 * TXM_MODULE_KERNEL_STACK_SIZE + 1024];
    if (fresh_manager) {
      ASSERT_EQ(txm_module_manager_initialize(module_memory, sizeof module_memory), TX_SUCCESS);
      ASSERT_EQ(txm_module_manager_object_pool_create(object_memory, sizeof object_memory), TX_SUCCESS);
    }
    TXM_MODULE_DESCRIPTOR d{};
    d.areas.code_start = std::min(addr(code_a), addr(code_b));
    d.areas.code_end = std::max(addr(code_a), addr(code_b)) + 1;
    d.areas.data_start = addr(data);
    d.areas.data_end = addr(data) + size;
    d.start_entry = entry;
    d.start_priority = 30;
    d.callback_priority = 20;
    d.start_stack_size = 2048;
    d.callback_stack_size = 2048;
    areas = d.areas;
    ASSERT_EQ(txm_module_manager_instance_setup(&m, const_cast<CHAR *>(name), &d), TX_SUCCESS);
    ASSERT_EQ(txm_module_manager_start(&m), TX_SUCCESS);
  }
};

// The code of a second application in a test: a routine that records its
// first word, and the end of its code.
inline std::vector<ULONG> &other_calls() {
  static std::vector<ULONG> calls;
  return calls;
}
inline ULONG other_routine(ULONG a1, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG) {
  other_calls().push_back(a1);
  return 0;
}
inline ULONG other_code_end(ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG) { return 0; }

} // namespace zbt

#endif
