// Loaded applications' kernel calls through the module manager's entry, and
// callbacks into them: creation checks and the callback test service.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "kernel_fixture.h"
#include "txm_module.h"
#include "vekt_mem.h"
#include "zubo_registry.h"

namespace {

alignas(8) UCHAR g_module_memory[32 * 1024];
alignas(8) UCHAR g_object_memory[10 * TXM_MODULE_KERNEL_STACK_SIZE + 1024];
alignas(8) uint32_t g_module_data[64];

std::vector<std::array<unsigned long, 8>> g_module_calls;
unsigned long module_fn_a(unsigned long a1, unsigned long a2, unsigned long a3, unsigned long a4, unsigned long a5,
                          unsigned long a6, unsigned long a7, unsigned long a8) {
  g_module_calls.push_back({a1, a2, a3, a4, a5, a6, a7, a8});
  return 0;
}
unsigned long module_fn_b(unsigned long a1, unsigned long a2, unsigned long a3, unsigned long a4, unsigned long a5,
                          unsigned long a6, unsigned long a7, unsigned long a8) {
  return module_fn_a(a1, a2, a3, a4, a5, a6, a7, a8);
}
unsigned long kernel_fn(unsigned long, unsigned long, unsigned long, unsigned long, unsigned long, unsigned long,
                        unsigned long, unsigned long) {
  return 0;
}
VOID start_entry(ULONG) {}

uint32_t addr(const void *p) { return reinterpret_cast<uint32_t>(p); }
uint32_t addr(TXM_MODULE_CALLBACK_FUNCTION f) { return reinterpret_cast<uint32_t>(f); }

// A started test module whose code area holds the two module functions (and
// not kernel_fn); the test body then makes its calls as one of its threads.
// The record outlives the run: the kernel still links its threads when the
// test body returns.
struct test_module {
  TXM_MODULE_INSTANCE instance{};

  void start() {
    instance = TXM_MODULE_INSTANCE{};
    ASSERT_EQ(txm_module_manager_initialize(g_module_memory, sizeof g_module_memory), TX_SUCCESS);
    ASSERT_EQ(txm_module_manager_object_pool_create(g_object_memory, sizeof g_object_memory), TX_SUCCESS);
    ASSERT_EQ(txm_module_manager_kernel_stacks_init(), TX_SUCCESS);
    zubo_registry_init();
    TXM_MODULE_DESCRIPTOR d{};
    d.areas.code_start = std::min(addr(module_fn_a), addr(module_fn_b));
    d.areas.code_end = std::max(addr(module_fn_a), addr(module_fn_b)) + 1;
    ASSERT_FALSE(addr(kernel_fn) >= d.areas.code_start && addr(kernel_fn) < d.areas.code_end);
    d.areas.data_start = addr(g_module_data);
    d.areas.data_end = d.areas.data_start + sizeof g_module_data;
    d.start_entry = start_entry;
    d.start_priority = 30;
    d.callback_priority = 20;  // below the body: a callback runs when the body sleeps
    d.start_stack_size = d.callback_stack_size = 2048;
    ASSERT_EQ(txm_module_manager_instance_setup(&instance, const_cast<CHAR *>("zubo_test"), &d), TX_SUCCESS);
    ASSERT_EQ(txm_module_manager_start(&instance), TX_SUCCESS);
    tx_thread_identify()->tx_thread_module_instance_ptr = &instance;
    g_module_calls.clear();
  }
};

test_module g_test_module;

ULONG call(uint32_t id, uint32_t a1, uint32_t a2, const void *args) {
  return txm_module_manager_kernel_dispatch(id, a1, a2, addr(args));
}

uint32_t g_seen[13];
int32_t record_handler(uint32_t id, uint32_t a1, uint32_t a2, uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3,
                       uint32_t w4, uint32_t w5, uint32_t w6, uint32_t w7, uint32_t w8, uint32_t w9) {
  const uint32_t v[13] = {id, a1, a2, w0, w1, w2, w3, w4, w5, w6, w7, w8, w9};
  std::memcpy(g_seen, v, sizeof v);
  return 5;
}

TEST(ZuboKernelCall, AModuleCallReachesItsFamilysHandlerWithTheArgumentBlockChecked) {
  kt::run([] {
    test_module &m = g_test_module;
    m.start();
    ASSERT_EQ(zubo_register_handler_range(0x10300, 2, record_handler), 0);
    auto *args = reinterpret_cast<zubo_request_args *>(g_module_data);
    for (uint32_t i = 0; i < 10; i++) args->w[i] = 50 + i;

    EXPECT_EQ(call(0x10301, 7, 8, args), 5u);
    const uint32_t want[13] = {0x10301, 7, 8, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59};
    EXPECT_EQ(std::memcmp(g_seen, want, sizeof want), 0);

    zubo_request_args kernel_block{};
    EXPECT_EQ(static_cast<int32_t>(call(0x10300, 0, 0, &kernel_block)), -1);
    EXPECT_EQ(call(0x10302, 0, 0, args), static_cast<ULONG>(ZUBO_STATUS_NOT_REGISTERED));
    EXPECT_EQ(call(0x50000, 0, 0, args), static_cast<ULONG>(ZUBO_STATUS_NOT_REGISTERED));
    EXPECT_EQ(call(0x00042, 0, 0, args), static_cast<ULONG>(ZUBO_STATUS_NOT_REGISTERED));
    tx_thread_identify()->tx_thread_module_instance_ptr = nullptr;
  });
}

TEST(ZuboCallbackCreate, RefusesBadArgumentsAndAnythingOutsideTheCallingModule) {
  struct create_case {
    const char *what;
    uint32_t type;
    void *context;
    void *function;
    bool handle_in_module;
    bool null_handle;
    int32_t result;
  };
  kt::run([] {
    test_module &m = g_test_module;
    m.start();
    void *fn = reinterpret_cast<void *>(module_fn_a);
    void *other = reinterpret_cast<void *>(module_fn_b);
    void *outside = reinterpret_cast<void *>(kernel_fn);
    const create_case cases[] = {
        {"type below 32", 31, nullptr, fn, false, false, -1},
        {"type above 127", 128, nullptr, fn, false, false, -1},
        {"null function", 40, nullptr, nullptr, false, false, -1},
        {"null handle", 40, nullptr, fn, false, true, -1},
        {"function outside the code", 40, nullptr, outside, false, false, 3},
        {"context outside the code", 40, outside, fn, false, false, 3},
        {"handle in module data", 40, nullptr, fn, true, false, 3},
        {"lowest type", 32, other, fn, false, false, 0},
        {"highest type", 127, nullptr, fn, false, false, 0},
    };
    for (const create_case &c : cases) {
      zubo_callback_fn kernel_handle = nullptr;
      auto *module_handle = reinterpret_cast<zubo_callback_fn *>(&g_module_data[8]);
      zubo_callback_fn *h = c.null_handle ? nullptr : c.handle_in_module ? module_handle : &kernel_handle;
      EXPECT_EQ(zubo_callback_create(c.type, 1, 0, c.context, c.function, h, nullptr), c.result) << c.what;
      EXPECT_EQ(kernel_handle != nullptr, c.result == 0) << c.what;
    }
    // A kernel thread, or a thread of a module that is not started, cannot
    // bind: the module manager refuses.
    TX_THREAD *self = tx_thread_identify();
    zubo_callback_fn h = nullptr;
    ASSERT_EQ(txm_module_manager_stop(&m.instance), TX_CALLER_ERROR);  // not from its own thread
    self->tx_thread_module_instance_ptr = nullptr;
    ASSERT_EQ(txm_module_manager_stop(&m.instance), TX_SUCCESS);
    self->tx_thread_module_instance_ptr = &m.instance;
    EXPECT_EQ(zubo_callback_create(40, 1, 0, nullptr, fn, &h, nullptr), ZUBO_CALLBACK_REFUSED);
    EXPECT_EQ(h, nullptr);
    self->tx_thread_module_instance_ptr = nullptr;
  });
}

TEST(ZuboCallbackHandler, CallsEachBoundCallbackOnceAtItsStepAndCopiesTheEventCounter) {
  kt::run([] {
    test_module &m = g_test_module;
    m.start();
    auto *args = reinterpret_cast<zubo_request_args *>(g_module_data);
    std::memset(args, 0, sizeof *args);
    args->w[0] = addr(module_fn_a);
    args->w[1] = addr(module_fn_b);

    EXPECT_EQ(call(0x104DD, 0, 0, args), 0u);  // step 1: bind A
    EXPECT_EQ(call(0x104DF, 0, 0, args), 0u);  // step 2: A(2, 2)
    EXPECT_EQ(call(0x104DE, 0, 0, args), 0u);  // step 3: bind B, context w0 (module code)
    EXPECT_EQ(call(0x104E6, 0, 0, args), 0u);  // step 4: B(4, 4, 100, 1000, 10000)
    tx_thread_sleep(2);
    using words = std::array<unsigned long, 8>;
    const std::vector<words> want = {{2, 2, 0, 0, 0, 0, 0, 0}, {4, 4, 100, 1000, 10000, 0, 0, 0}};
    EXPECT_EQ(g_module_calls, want);

    // Disarmed after one call: the next round of steps calls neither.
    for (int i = 0; i < 10; i++) call(0x104DF, 0, 0, args);
    tx_thread_sleep(2);
    EXPECT_EQ(g_module_calls.size(), 2u);

    // The event counter goes to module memory only.
    uint32_t *out = &g_module_data[20];
    EXPECT_EQ(call(0x104E0, addr(out), 0, args), 0u);
    EXPECT_EQ(*out, 0u);
    EXPECT_EQ(call(0x104E0, addr(out), 0, args), 0u);
    EXPECT_EQ(*out, 1u);
    uint32_t kernel_word = 0xAAAA;
    EXPECT_EQ(static_cast<int32_t>(call(0x104E0, addr(&kernel_word), 0, args)), VEKT_MEM_ERR_POINTER);
    EXPECT_EQ(kernel_word, 0xAAAAu);

    // A function outside the module's code is not bound, so nothing is armed.
    args->w[0] = addr(kernel_fn);
    EXPECT_EQ(call(0x104DD, 0, 0, args), 3u);
    tx_thread_identify()->tx_thread_module_instance_ptr = nullptr;
  });
}

}  // namespace
