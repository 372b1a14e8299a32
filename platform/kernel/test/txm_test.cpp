// The module manager as the firmware uses it: a module's life cycle, its
// kernel calls and the kernel stacks they take, and callbacks into it.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "board.h"
#include "kernel_fixture.h"
#include "txm_module.h"

namespace {

alignas(8) UCHAR g_module_memory[64 * 1024];
alignas(8) UCHAR g_object_memory[10 * TXM_MODULE_KERNEL_STACK_SIZE + 1024];
alignas(8) UCHAR g_module_data[1024];

constexpr ULONG kKind = 0x4B584342;
constexpr UINT kStartPriority = 30;
constexpr UINT kCallbackPriority = 20;  // below the test body: calls queue up first

// Module records outlive each run: the kernel still links their threads
// when the test body returns.
TXM_MODULE_INSTANCE g_module_a, g_module_b;

void manager_up() {
  g_module_a = TXM_MODULE_INSTANCE{};
  g_module_b = TXM_MODULE_INSTANCE{};
  ASSERT_EQ(txm_module_manager_initialize(g_module_memory, sizeof g_module_memory), TX_SUCCESS);
  ASSERT_EQ(txm_module_manager_object_pool_create(g_object_memory, sizeof g_object_memory), TX_SUCCESS);
  ASSERT_EQ(txm_module_manager_kernel_stacks_init(), TX_SUCCESS);
}

TXM_MODULE_INSTANCE *module_self() {
  return static_cast<TXM_MODULE_INSTANCE *>(tx_thread_identify()->tx_thread_module_instance_ptr);
}

// What the module's functions saw, in order.
struct module_call {
  int function;
  TXM_MODULE_INSTANCE *module;
  std::array<ULONG, 8> args;
};
std::vector<module_call> g_calls;
std::vector<ULONG> g_results;
TXM_CALLBACK_ENTRY g_call_again;  // called once from inside the module function

ULONG record(int function, ULONG a1, ULONG a2, ULONG a3, ULONG a4, ULONG a5, ULONG a6, ULONG a7, ULONG a8) {
  g_calls.push_back({function, module_self(), {a1, a2, a3, a4, a5, a6, a7, a8}});
  if (TXM_CALLBACK_ENTRY h = g_call_again) {
    g_call_again = nullptr;
    h(a1 + 1, 0, 0, 0, 0, 0, 0, 0);
  }
  return a1 + 1000;
}
ULONG module_fn1(ULONG a1, ULONG a2, ULONG a3, ULONG a4, ULONG a5, ULONG a6, ULONG a7, ULONG a8) {
  return record(1, a1, a2, a3, a4, a5, a6, a7, a8);
}
ULONG module_fn2(ULONG a1, ULONG a2, ULONG a3, ULONG a4, ULONG a5, ULONG a6, ULONG a7, ULONG a8) {
  return record(2, a1, a2, a3, a4, a5, a6, a7, a8);
}
VOID completion(ULONG result) { g_results.push_back(result); }

std::vector<TXM_MODULE_INSTANCE *> g_started_on;
VOID start_entry(ULONG) { g_started_on.push_back(module_self()); }
std::vector<TXM_MODULE_INSTANCE *> g_stopped_on;
VOID stop_entry(ULONG) { g_stopped_on.push_back(module_self()); }

ULONG addr(TXM_MODULE_CALLBACK_FUNCTION f) { return reinterpret_cast<ULONG>(f); }

// A module whose code area spans the given functions.
TXM_MODULE_DESCRIPTOR descriptor(std::initializer_list<TXM_MODULE_CALLBACK_FUNCTION> code) {
  TXM_MODULE_DESCRIPTOR d{};
  d.areas.code_start = addr(*std::min_element(code.begin(), code.end(),
                                              [](auto a, auto b) { return addr(a) < addr(b); }));
  d.areas.code_end = addr(*std::max_element(code.begin(), code.end(),
                                            [](auto a, auto b) { return addr(a) < addr(b); })) + 1;
  d.areas.data_start = reinterpret_cast<ULONG>(g_module_data);
  d.areas.data_end = d.areas.data_start + sizeof g_module_data;
  d.start_entry = start_entry;
  d.stop_entry = stop_entry;
  d.start_priority = kStartPriority;
  d.callback_priority = kCallbackPriority;
  d.start_stack_size = 2048;
  d.callback_stack_size = 2048;
  return d;
}

void start_module(TXM_MODULE_INSTANCE *m, const TXM_MODULE_DESCRIPTOR &d) {
  ASSERT_EQ(txm_module_manager_instance_setup(m, const_cast<CHAR *>("test_module"), &d), TX_SUCCESS);
  ASSERT_EQ(txm_module_manager_start(m), TX_SUCCESS);
}

// Binds as a thread of module m would.
TXM_CALLBACK_ENTRY bind_as(TXM_MODULE_INSTANCE *m, ULONG type, ULONG identity, TXM_MODULE_CALLBACK_FUNCTION f,
                           UINT *status = nullptr) {
  TX_THREAD *self = tx_thread_identify();
  VOID *saved = self->tx_thread_module_instance_ptr;
  self->tx_thread_module_instance_ptr = m;
  TXM_CALLBACK_CONTEXT context{nullptr, completion};
  TXM_CALLBACK_ENTRY handle = nullptr;
  UINT st = txm_module_manager_callback_bind(type, identity, kKind, f, &context, &handle);
  self->tx_thread_module_instance_ptr = saved;
  if (status) *status = st;
  return handle;
}

// The test body runs above the module's threads: it sleeps to let them run.
void let_modules_run() { tx_thread_sleep(2); }

void reset_records() {
  g_calls.clear();
  g_results.clear();
  g_started_on.clear();
  g_stopped_on.clear();
  g_call_again = nullptr;
}

// ---- kernel calls -----------------------------------------------------------

struct hook_call {
  ULONG relative_id, a1, a2, args;
};
std::vector<hook_call> g_hook_calls;
ULONG record_hook(ULONG relative_id, ULONG a1, ULONG a2, ULONG args) {
  g_hook_calls.push_back({relative_id, a1, a2, args});
  return 77;
}

TEST(TxmKernelCall, IdsBelowTheRegistryHaveNoHandlerAndRegistryIdsReachTheHook) {
  kt::run([] {
    manager_up();
    g_hook_calls.clear();
    txm_module_manager_request_hook_set(record_hook);
    TXM_MODULE_INSTANCE &m = g_module_a;
    TXM_MODULE_DESCRIPTOR d = descriptor({module_fn1});
    ASSERT_EQ(txm_module_manager_instance_setup(&m, const_cast<CHAR *>("m"), &d), TX_SUCCESS);
    TX_THREAD *self = tx_thread_identify();
    self->tx_thread_module_instance_ptr = &m;

    for (ULONG id : {0x0ul, 0x1ul, 0x5Eul, 0x5Ful, 0xFFFFul})
      EXPECT_EQ(txm_module_manager_kernel_dispatch(id, 1, 2, 3), TX_NOT_AVAILABLE) << id;
    EXPECT_TRUE(g_hook_calls.empty());

    EXPECT_EQ(txm_module_manager_kernel_dispatch(0x10005, 11, 12, 0x1234), 77u);
    ASSERT_EQ(g_hook_calls.size(), 1u);
    EXPECT_EQ(g_hook_calls[0].relative_id, 5u);
    EXPECT_EQ(g_hook_calls[0].a1, 11u);
    EXPECT_EQ(g_hook_calls[0].a2, 12u);
    EXPECT_EQ(g_hook_calls[0].args, 0x1234u);

    txm_module_manager_request_hook_set(nullptr);
    EXPECT_EQ(txm_module_manager_kernel_dispatch(0x10005, 0, 0, 0), TX_NOT_AVAILABLE);

    // A kernel thread has no module to make the call for.
    txm_module_manager_request_hook_set(record_hook);
    self->tx_thread_module_instance_ptr = nullptr;
    EXPECT_EQ(txm_module_manager_kernel_dispatch(0x10005, 0, 0, 0), TX_CALLER_ERROR);
    EXPECT_EQ(g_hook_calls.size(), 1u);
    txm_module_manager_request_hook_set(nullptr);
  });
}

// ---- byte pools of a module ------------------------------------------------

// A call as a thread of module m makes it, its block words in m's data.
ULONG call_as(TXM_MODULE_INSTANCE *m, ULONG id, ULONG a1, ULONG a2, const std::vector<ULONG> &words) {
  ULONG *block = reinterpret_cast<ULONG *>(g_module_data + sizeof g_module_data - 16);
  std::copy(words.begin(), words.end(), block);
  TX_THREAD *self = tx_thread_identify();
  VOID *saved = self->tx_thread_module_instance_ptr;
  self->tx_thread_module_instance_ptr = m;
  const ULONG r = txm_module_manager_kernel_dispatch(id, a1, a2, reinterpret_cast<ULONG>(block));
  self->tx_thread_module_instance_ptr = saved;
  return r;
}

ULONG at(ULONG offset) { return reinterpret_cast<ULONG>(g_module_data) + offset; }

TEST(TxmBytePool, AModuleAllocatesAndReleasesInItsOwnPoolOnlyAndItsStopDeletesThePool) {
  kt::run([] {
    manager_up();
    TXM_MODULE_DESCRIPTOR d = descriptor({module_fn1});
    ASSERT_EQ(txm_module_manager_instance_setup(&g_module_a, const_cast<CHAR *>("a"), &d), TX_SUCCESS);
    ASSERT_EQ(txm_module_manager_instance_setup(&g_module_b, const_cast<CHAR *>("b"), &d), TX_SUCCESS);
    TXM_MODULE_INSTANCE *a = &g_module_a, *b = &g_module_b;
    const ULONG record = at(0), area = at(64), out = at(900), avail = at(904);
    static UCHAR firmware_bytes[64];
    const ULONG outside = reinterpret_cast<ULONG>(firmware_bytes);
    struct refusal {
      ULONG id, a1, a2;
      std::vector<ULONG> words;
      ULONG status;
    };
    // Records and areas outside the module's data, or across each other.
    for (const refusal &r : {refusal{TXM_BYTE_POOL_CREATE_CALL, outside, area, {512}, TX_POOL_ERROR},
                             refusal{TXM_BYTE_POOL_CREATE_CALL, record, outside, {64}, TX_PTR_ERROR},
                             refusal{TXM_BYTE_POOL_CREATE_CALL, record, area, {sizeof g_module_data}, TX_PTR_ERROR},
                             refusal{TXM_BYTE_POOL_CREATE_CALL, record, at(16), {512}, TX_PTR_ERROR}})
      EXPECT_EQ(call_as(a, r.id, r.a1, r.a2, r.words), r.status) << r.a1 << " " << r.a2;
    ASSERT_EQ(call_as(a, TXM_BYTE_POOL_CREATE_CALL, record, area, {512}), TX_SUCCESS);
    EXPECT_EQ(call_as(a, TXM_BYTE_POOL_CREATE_CALL, record, at(600), {128}), TX_POOL_ERROR) << "made twice";
    EXPECT_EQ(call_as(a, TXM_BYTE_POOL_CREATE_CALL, at(48), at(300), {128}), TX_PTR_ERROR) << "over the first";
    ASSERT_EQ(call_as(a, TXM_BYTE_POOL_INFO_GET_CALL, record, avail, {0}), TX_SUCCESS);
    ULONG full = 0;
    memcpy(&full, reinterpret_cast<void *>(avail), 4);

    ASSERT_EQ(call_as(a, TXM_BYTE_ALLOCATE_CALL, record, out, {100, TX_NO_WAIT}), TX_SUCCESS);
    ULONG block = 0;
    memcpy(&block, reinterpret_cast<void *>(out), 4);
    EXPECT_GT(block, area);
    EXPECT_LT(block + 100, area + 512);
    EXPECT_EQ(call_as(a, TXM_BYTE_ALLOCATE_CALL, record, out, {4096, TX_NO_WAIT}), TX_SIZE_ERROR);
    // Another module neither takes from it nor gives back into it, and the
    // firmware's own blocks are not the module's to give back.
    EXPECT_EQ(call_as(b, TXM_BYTE_ALLOCATE_CALL, record, out, {8, TX_NO_WAIT}), TX_POOL_ERROR);
    EXPECT_EQ(call_as(b, TXM_BYTE_RELEASE_CALL, block, 0, {}), TX_PTR_ERROR);
    static TX_BYTE_POOL firmware_pool;
    alignas(8) static UCHAR firmware_area[512];
    firmware_pool = TX_BYTE_POOL{};
    ASSERT_EQ(tx_byte_pool_create(&firmware_pool, const_cast<CHAR *>("fw"), firmware_area, sizeof firmware_area),
              TX_SUCCESS);
    VOID *kernel_block = nullptr;
    ASSERT_EQ(tx_byte_allocate(&firmware_pool, &kernel_block, 32, TX_NO_WAIT), TX_SUCCESS);
    EXPECT_EQ(call_as(a, TXM_BYTE_RELEASE_CALL, reinterpret_cast<ULONG>(kernel_block), 0, {}), TX_PTR_ERROR);
    EXPECT_EQ(tx_byte_release(kernel_block), TX_SUCCESS) << "still the firmware's";
    // A pool inside a block of another (as a module's pool lies in the module
    // memory the manager's pool handed out) takes its blocks back.
    static TX_BYTE_POOL inner;
    inner = TX_BYTE_POOL{};
    VOID *span = nullptr, *small = nullptr;
    ASSERT_EQ(tx_byte_allocate(&firmware_pool, &span, 256, TX_NO_WAIT), TX_SUCCESS);
    ASSERT_EQ(tx_byte_pool_create(&inner, const_cast<CHAR *>("inner"), span, 256), TX_SUCCESS);
    ASSERT_EQ(tx_byte_allocate(&inner, &small, 16, TX_NO_WAIT), TX_SUCCESS);
    ULONG inner_before = 0;
    tx_byte_pool_info_get(&inner, nullptr, &inner_before, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(tx_byte_release(small), TX_SUCCESS);
    ULONG inner_after = 0;
    tx_byte_pool_info_get(&inner, nullptr, &inner_after, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(inner_after, inner_before + 16);
    EXPECT_EQ(tx_byte_release(small), TX_PTR_ERROR) << "given back once";
    tx_byte_pool_delete(&inner);
    EXPECT_EQ(tx_byte_release(span), TX_SUCCESS);
    tx_byte_pool_delete(&firmware_pool);
    ASSERT_EQ(call_as(a, TXM_BYTE_RELEASE_CALL, block, 0, {}), TX_SUCCESS);
    // All of it given back: one block of everything there was fits again.
    ASSERT_EQ(call_as(a, TXM_BYTE_ALLOCATE_CALL, record, out, {full, TX_NO_WAIT}), TX_SUCCESS);
    memcpy(&block, reinterpret_cast<void *>(out), 4);
    ASSERT_EQ(call_as(a, TXM_BYTE_RELEASE_CALL, block, 0, {}), TX_SUCCESS);

    // A module never waits on its pool (the waiter would be linked from a
    // record it can write).
    EXPECT_EQ(call_as(a, TXM_BYTE_ALLOCATE_CALL, record, out, {8, 5}), TX_WAIT_ERROR);
    auto *r = reinterpret_cast<TX_BYTE_POOL *>(record);
    EXPECT_EQ(txm_module_manager_byte_pool_owned(a, r), 1u);
    EXPECT_EQ(txm_module_manager_byte_pool_owned(b, r), 0u) << "not b's";
    // A record the module overwrote is no longer taken as its pool, by its
    // calls or by the firmware that allocates from it.
    UCHAR *saved_start = r->tx_byte_pool_start;
    r->tx_byte_pool_start = firmware_bytes;
    EXPECT_EQ(call_as(a, TXM_BYTE_ALLOCATE_CALL, record, out, {8, TX_NO_WAIT}), TX_POOL_ERROR);
    EXPECT_EQ(txm_module_manager_byte_pool_owned(a, r), 0u);
    r->tx_byte_pool_start = saved_start;
    // Nor is a block header whose link the module pointed out of the area
    // followed: the firmware's bytes stay as they were.
    ULONG *first = reinterpret_cast<ULONG *>(r->tx_byte_pool_list);
    const ULONG saved_link = first[0];
    first[0] = reinterpret_cast<ULONG>(firmware_bytes);
    memset(firmware_bytes, 0x5A, sizeof firmware_bytes);
    VOID *got = nullptr;
    EXPECT_EQ(tx_byte_allocate(r, &got, 8, TX_NO_WAIT), TX_NO_MEMORY);
    for (UCHAR c : firmware_bytes) ASSERT_EQ(c, 0x5A);
    first[0] = saved_link;

    // A started module's stop deletes what it made: the record is no pool
    // any more and its bytes can be a pool of the next start.
    ASSERT_EQ(txm_module_manager_start(a), TX_SUCCESS);
    let_modules_run();
    ASSERT_EQ(txm_module_manager_stop(a), TX_SUCCESS);
    EXPECT_EQ(tx_byte_pool_info_get(r, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), TX_POOL_ERROR);
    EXPECT_EQ(call_as(a, TXM_BYTE_POOL_CREATE_CALL, record, area, {512}), TX_SUCCESS);
    EXPECT_EQ(call_as(a, TXM_BYTE_POOL_DELETE_CALL, record, 0, {}), TX_SUCCESS);
    EXPECT_EQ(call_as(a, TXM_BYTE_POOL_DELETE_CALL, record, 0, {}), TX_POOL_ERROR);
  });
}

TEST(TxmKernelStacks, SetUpTakesTenStacksFromTheObjectPool) {
  kt::run([] {
    ASSERT_EQ(txm_module_manager_initialize(g_module_memory, sizeof g_module_memory), TX_SUCCESS);
    EXPECT_EQ(txm_module_manager_kernel_stacks_init(), TX_POOL_ERROR);  // no object pool yet
    ASSERT_EQ(txm_module_manager_object_pool_create(g_object_memory, sizeof g_object_memory), TX_SUCCESS);
    EXPECT_EQ(txm_module_manager_kernel_stacks_init(), TX_SUCCESS);
  });
  kt::run([] {
    ASSERT_EQ(txm_module_manager_initialize(g_module_memory, sizeof g_module_memory), TX_SUCCESS);
    ASSERT_EQ(txm_module_manager_object_pool_create(g_object_memory, 9 * TXM_MODULE_KERNEL_STACK_SIZE + 1024),
              TX_SUCCESS);
    EXPECT_EQ(txm_module_manager_kernel_stacks_init(), TX_NO_MEMORY);
  });
}

TX_SEMAPHORE g_gate;
int g_entered, g_left;
ULONG blocking_hook(ULONG, ULONG, ULONG, ULONG) {
  g_entered++;
  tx_semaphore_get(&g_gate, TX_WAIT_FOREVER);
  g_left++;
  return 0;
}

TEST(TxmKernelStacks, AnEleventhConcurrentRequestWaitsForAFreeStack) {
  static kt::thread threads[11];
  kt::run([] {
    manager_up();
    g_gate = TX_SEMAPHORE{};
    ASSERT_EQ(tx_semaphore_create(&g_gate, const_cast<CHAR *>("gate"), 0), TX_SUCCESS);
    g_entered = g_left = 0;
    txm_module_manager_request_hook_set(blocking_hook);
    TXM_MODULE_INSTANCE &m = g_module_a;
    TXM_MODULE_DESCRIPTOR d = descriptor({module_fn1});
    ASSERT_EQ(txm_module_manager_instance_setup(&m, const_cast<CHAR *>("m"), &d), TX_SUCCESS);
    for (kt::thread &t : threads) {
      t = kt::thread{};
      ASSERT_EQ(t.create("requester", 10, [] { txm_module_manager_kernel_dispatch(0x10001, 0, 0, 0); }, 10,
                         TX_DONT_START),
                TX_SUCCESS);
      t.tcb.tx_thread_module_instance_ptr = &m;
    }
    for (kt::thread &t : threads) tx_thread_resume(&t.tcb);
    EXPECT_EQ(g_entered, 10);
    tx_semaphore_put(&g_gate);  // one request ends and hands its stack on
    EXPECT_EQ(g_left, 1);
    EXPECT_EQ(g_entered, 11);
    for (int i = 0; i < 10; i++) tx_semaphore_put(&g_gate);
    EXPECT_EQ(g_left, 11);
    txm_module_manager_request_hook_set(nullptr);
  });
}

// ---- life cycle -------------------------------------------------------------

TEST(TxmModule, StartRunsTheStartEntryOnAModuleThreadAndStopRunsTheStopEntry) {
  kt::run([] {
    manager_up();
    reset_records();
    TXM_MODULE_INSTANCE &m = g_module_a;
    TXM_MODULE_DESCRIPTOR d = descriptor({module_fn1});
    // Stacks that take most of the module memory: a second start only fits
    // when the stop gave the first one's back.
    d.start_stack_size = d.callback_stack_size = sizeof g_module_memory * 3 / 8;
    ASSERT_EQ(txm_module_manager_instance_setup(&m, const_cast<CHAR *>("m"), &d), TX_SUCCESS);
    EXPECT_EQ(m.txm_module_instance_state, TXM_MODULE_LOADED);
    EXPECT_EQ(m.txm_module_instance_areas.code_start, d.areas.code_start);
    ASSERT_EQ(txm_module_manager_stop(&m), TX_START_ERROR);

    ASSERT_EQ(txm_module_manager_start(&m), TX_SUCCESS);
    EXPECT_EQ(txm_module_manager_start(&m), TX_START_ERROR);
    EXPECT_EQ(txm_module_manager_unload(&m), TX_START_ERROR);
    let_modules_run();
    EXPECT_EQ(g_started_on, std::vector<TXM_MODULE_INSTANCE *>{&m});

    ASSERT_EQ(txm_module_manager_stop(&m), TX_SUCCESS);
    EXPECT_EQ(g_stopped_on, std::vector<TXM_MODULE_INSTANCE *>{&m});
    EXPECT_EQ(m.txm_module_instance_state, TXM_MODULE_STOPPED);
    EXPECT_EQ(txm_module_manager_stop(&m), TX_START_ERROR);

    // A stopped module starts again on the same record.
    ASSERT_EQ(txm_module_manager_start(&m), TX_SUCCESS);
    let_modules_run();
    EXPECT_EQ(g_started_on.size(), 2u);
    ASSERT_EQ(txm_module_manager_stop(&m), TX_SUCCESS);

    ASSERT_EQ(txm_module_manager_unload(&m), TX_SUCCESS);
    EXPECT_EQ(m.txm_module_instance_id, 0u);
    EXPECT_EQ(m.txm_module_instance_areas.code_start, 0u);
    EXPECT_EQ(txm_module_manager_start(&m), TX_PTR_ERROR);
  });
}

// A stop that comes while another module thread is inside a kernel call
// (here a file-system write that holds the file system's lock and waits
// for the flash mid-way) lets the call finish and ends the thread when the
// call returns to it: the lock is never given up half-way and the module's
// code after the call never runs.
TX_MUTEX g_fs_lock;
TX_SEMAPHORE g_flash_done;
int g_halves_written;
bool g_back_in_module;
ULONG half_changing_call(ULONG, ULONG, ULONG, ULONG) {
  tx_mutex_get(&g_fs_lock, TX_WAIT_FOREVER);
  g_halves_written = 1;
  tx_semaphore_get(&g_flash_done, TX_WAIT_FOREVER);
  g_halves_written = 2;
  tx_mutex_put(&g_fs_lock);
  return 0;
}
VOID calling_start_entry(ULONG) {
  txm_module_manager_kernel_dispatch(0x1012C, 0, 0, 0);
  g_back_in_module = true;
}

TEST(TxmModule, AThreadInsideAKernelCallIsStoppedOnlyWhenTheCallReturnsToIt) {
  static kt::thread stopper;
  static TX_SEMAPHORE stopped;
  static UINT stop_status;
  kt::run([] {
    manager_up();
    g_fs_lock = TX_MUTEX{};
    g_flash_done = TX_SEMAPHORE{};
    stopped = TX_SEMAPHORE{};
    ASSERT_EQ(tx_mutex_create(&g_fs_lock, const_cast<CHAR *>("fs"), TX_INHERIT), TX_SUCCESS);
    ASSERT_EQ(tx_semaphore_create(&g_flash_done, const_cast<CHAR *>("flash"), 0), TX_SUCCESS);
    ASSERT_EQ(tx_semaphore_create(&stopped, const_cast<CHAR *>("stopped"), 0), TX_SUCCESS);
    g_halves_written = 0;
    g_back_in_module = false;
    stop_status = 0xFFFF;
    txm_module_manager_request_hook_set(half_changing_call);
    TXM_MODULE_INSTANCE &m = g_module_a;
    TXM_MODULE_DESCRIPTOR d = descriptor({module_fn1});
    d.start_entry = calling_start_entry;
    d.stop_entry = nullptr;
    start_module(&m, d);
    let_modules_run();
    ASSERT_EQ(g_halves_written, 1);

    stopper = kt::thread{};
    ASSERT_EQ(stopper.create("stopper", 12,
                             [] {
                               stop_status = txm_module_manager_stop(&g_module_a);
                               tx_semaphore_put(&stopped);
                             }),
              TX_SUCCESS);
    // The stop waits; the module thread still holds the lock it took.
    EXPECT_EQ(stop_status, 0xFFFFu);
    EXPECT_EQ(tx_mutex_get(&g_fs_lock, TX_NO_WAIT), TX_NOT_AVAILABLE);
    EXPECT_EQ(g_halves_written, 1);

    tx_semaphore_put(&g_flash_done);  // the flash completes
    ASSERT_EQ(tx_semaphore_get(&stopped, TX_WAIT_FOREVER), TX_SUCCESS);
    EXPECT_EQ(stop_status, TX_SUCCESS);
    EXPECT_EQ(g_halves_written, 2);
    EXPECT_FALSE(g_back_in_module);
    EXPECT_EQ(m.txm_module_instance_state, TXM_MODULE_STOPPED);
    EXPECT_EQ(tx_mutex_get(&g_fs_lock, TX_NO_WAIT), TX_SUCCESS);
    tx_mutex_put(&g_fs_lock);
    // The record starts again: nothing of the ended call is left behind.
    g_halves_written = 0;
    ASSERT_EQ(txm_module_manager_start(&m), TX_SUCCESS);
    let_modules_run();
    EXPECT_EQ(g_halves_written, 1);
    tx_semaphore_put(&g_flash_done);
    let_modules_run();
    EXPECT_TRUE(g_back_in_module);
    EXPECT_EQ(txm_module_manager_stop(&m), TX_SUCCESS);
    txm_module_manager_request_hook_set(nullptr);
  });
}

// A call that waits for something that does not come (here a sleep far
// longer than any stop should take), holding no lock, has its wait ended
// after the stop's bound: the call returns (its own clean-up runs) and the
// thread ends there.
bool g_call_returned;
ULONG long_sleeping_call(ULONG, ULONG, ULONG, ULONG) {
  g_entered++;
  tx_thread_sleep(1000000);
  g_call_returned = true;
  return 0;
}

TEST(TxmModule, AStopEndsTheWaitOfACallThatDoesNotReturnAndLetsItReturn) {
  kt::run([] {
    manager_up();
    g_entered = 0;
    g_call_returned = false;
    g_back_in_module = false;
    txm_module_manager_request_hook_set(long_sleeping_call);
    TXM_MODULE_INSTANCE &m = g_module_a;
    TXM_MODULE_DESCRIPTOR d = descriptor({module_fn1});
    d.start_entry = calling_start_entry;
    d.stop_entry = nullptr;
    start_module(&m, d);
    let_modules_run();
    ASSERT_EQ(g_entered, 1);
    const ULONG before = tx_time_get();
    EXPECT_EQ(txm_module_manager_stop(&m), TX_SUCCESS);
    EXPECT_LT(tx_time_get() - before, 1000000ul);
    EXPECT_TRUE(g_call_returned);
    EXPECT_FALSE(g_back_in_module);
    EXPECT_EQ(m.txm_module_instance_state, TXM_MODULE_STOPPED);
    txm_module_manager_request_hook_set(nullptr);
  });
}

// ---- callbacks --------------------------------------------------------------

using words = std::array<ULONG, 8>;

TEST(TxmCallback, TwoCallsBeforeTheModuleRunsDeliverOneCallWithTheLatestArguments) {
  kt::run([] {
    manager_up();
    reset_records();
    TXM_MODULE_INSTANCE &m = g_module_a;
    start_module(&m, descriptor({module_fn1}));
    TXM_CALLBACK_ENTRY h = bind_as(&m, 40, 1, module_fn1);
    ASSERT_NE(h, nullptr);

    h(1, 2, 3, 4, 5, 6, 7, 8);
    h(11, 12, 13, 14, 15, 16, 17, 18);
    EXPECT_TRUE(g_calls.empty());  // queued: the module's thread has not run yet
    let_modules_run();
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].args, (words{11, 12, 13, 14, 15, 16, 17, 18}));
    EXPECT_EQ(g_calls[0].module, &m);  // on the module's own thread
    EXPECT_EQ(g_results, std::vector<ULONG>{1011});

    // A call made while the module runs the function is sent again with its
    // arguments once the module has answered.
    g_call_again = h;
    h(100, 0, 0, 0, 0, 0, 0, 0);
    let_modules_run();
    ASSERT_EQ(g_calls.size(), 3u);
    EXPECT_EQ(g_calls[1].args[0], 100u);
    EXPECT_EQ(g_calls[2].args[0], 101u);
    EXPECT_EQ(g_results, (std::vector<ULONG>{1011, 1100, 1101}));

    // From an interrupt handler as from a thread.
    kt::set_test_isr([h] { h(200, 0, 0, 0, 0, 0, 0, 0); });
    kt::raise_test_irq();
    let_modules_run();
    ASSERT_EQ(g_calls.size(), 4u);
    EXPECT_EQ(g_calls[3].args[0], 200u);
  });
}

TEST(TxmCallback, CallsToAFreedSlotOrToAFunctionOutsideTheModuleCodeAreDropped) {
  kt::run([] {
    manager_up();
    reset_records();
    TXM_MODULE_INSTANCE &m = g_module_a;
    start_module(&m, descriptor({module_fn1}));  // module_fn2 is not its code
    TXM_CALLBACK_ENTRY outside = bind_as(&m, 40, 1, module_fn2);
    ASSERT_NE(outside, nullptr);
    TXM_CALLBACK_ENTRY freed = bind_as(&m, 40, 2, module_fn1);
    UINT status = 0;
    EXPECT_EQ(bind_as(&m, 40, 2, nullptr, &status), nullptr);  // unbinds it
    EXPECT_EQ(status, TX_SUCCESS);

    outside(1, 0, 0, 0, 0, 0, 0, 0);
    freed(2, 0, 0, 0, 0, 0, 0, 0);
    let_modules_run();
    EXPECT_TRUE(g_calls.empty());
    EXPECT_TRUE(g_results.empty());
  });
}

TEST(TxmCallback, ACallDroppedByAFullQueueIsSentAgainWhenTheModuleAnswers) {
  kt::run([] {
    manager_up();
    reset_records();
    TXM_MODULE_INSTANCE &m = g_module_a;
    start_module(&m, descriptor({module_fn1}));
    std::vector<TXM_CALLBACK_ENTRY> handles;
    for (ULONG i = 0; i <= TXM_CALLBACK_QUEUE_DEPTH; i++) handles.push_back(bind_as(&m, 41, i, module_fn1));
    for (ULONG i = 0; i < handles.size(); i++) handles[i](i, 0, 0, 0, 0, 0, 0, 0);
    let_modules_run();
    ASSERT_EQ(g_calls.size(), handles.size());
    for (ULONG i = 0; i < handles.size(); i++) EXPECT_EQ(g_calls[i].args[0], i);
    EXPECT_EQ(g_results.size(), handles.size());
  });
}

TEST(TxmCallback, BindingAKeyAgainRebindsItInTheModuleAndTakesItFromAnotherModule) {
  kt::run([] {
    manager_up();
    reset_records();
    TXM_MODULE_INSTANCE &a = g_module_a, &b = g_module_b;
    start_module(&a, descriptor({module_fn1, module_fn2}));
    start_module(&b, descriptor({module_fn1, module_fn2}));
    TXM_CALLBACK_ENTRY first = bind_as(&a, 50, 7, module_fn1);
    TXM_CALLBACK_ENTRY again = bind_as(&a, 50, 7, module_fn2);
    EXPECT_EQ(again, first);
    TXM_CALLBACK_ENTRY other_key = bind_as(&a, 50, 8, module_fn1);
    EXPECT_NE(other_key, first);
    first(1, 0, 0, 0, 0, 0, 0, 0);
    let_modules_run();
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].function, 2);
    EXPECT_EQ(g_calls[0].module, &a);

    TXM_CALLBACK_ENTRY moved = bind_as(&b, 50, 7, module_fn1);
    ASSERT_NE(moved, nullptr);
    if (moved != first) first(2, 0, 0, 0, 0, 0, 0, 0);  // a's binding is gone
    moved(3, 0, 0, 0, 0, 0, 0, 0);
    let_modules_run();
    ASSERT_EQ(g_calls.size(), 2u);
    EXPECT_EQ(g_calls[1].module, &b);
    EXPECT_EQ(g_calls[1].args[0], 3u);
  });
}

TEST(TxmCallback, TheConsoleNamesABindingsTypeByItsFourLetterCodeOrItsNumber) {
  char dir[] = "/tmp/txm-console-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  kt::run([&] {
    manager_up();
    reset_records();
    TXM_MODULE_INSTANCE &a = g_module_a;
    start_module(&a, descriptor({module_fn1}));
    ASSERT_EQ(board_console_log_open(dir), 0);
    ASSERT_NE(bind_as(&a, 0x4E494D42, 7, module_fn1), nullptr);
    ASSERT_NE(bind_as(&a, 56, 0x1e, module_fn1), nullptr);
    // A type with a byte outside the letters and digits is no code.
    ASSERT_NE(bind_as(&a, 0x4E494D01, 8, module_fn1), nullptr);
    board_console_log_close();
    ASSERT_EQ(txm_module_manager_stop(&a), TX_SUCCESS);
  });
  const std::string log = dir + std::string("/console.log");
  std::ifstream in(log);
  std::stringstream console;
  console << in.rdbuf();
  EXPECT_NE(console.str().find("bound callback type NIMB, identity 0x7 "), std::string::npos) << console.str();
  EXPECT_NE(console.str().find("bound callback type 56, identity 0x1e "), std::string::npos) << console.str();
  EXPECT_NE(console.str().find("bound callback type 1313426689, identity 0x8 "), std::string::npos) << console.str();
  unlink(log.c_str());
  rmdir(dir);
}

TEST(TxmCallback, StoppingAModuleFreesItsSlots) {
  kt::run([] {
    manager_up();
    reset_records();
    TXM_MODULE_INSTANCE &a = g_module_a, &b = g_module_b;
    start_module(&a, descriptor({module_fn1}));
    std::vector<TXM_CALLBACK_ENTRY> handles;
    for (ULONG i = 0; i < TXM_CALLBACK_ENTRIES; i++) {
      handles.push_back(bind_as(&a, 60, i, module_fn1));
      ASSERT_NE(handles.back(), nullptr) << i;
    }
    UINT status = 0;
    EXPECT_EQ(bind_as(&a, 60, 999, module_fn1, &status), nullptr);
    EXPECT_EQ(status, TX_NO_INSTANCE);

    ASSERT_EQ(txm_module_manager_stop(&a), TX_SUCCESS);
    EXPECT_EQ(bind_as(&a, 60, 999, module_fn1, &status), nullptr);
    EXPECT_EQ(status, TX_CALLER_ERROR);  // not a started module any more

    EXPECT_EQ(txm_module_manager_callbacks_bound(&a), 0u);
    start_module(&b, descriptor({module_fn1}));
    std::vector<TXM_CALLBACK_ENTRY> b_handles;
    for (ULONG i = 0; i < TXM_CALLBACK_ENTRIES; i++) {
      b_handles.push_back(bind_as(&b, 61, i, module_fn1));
      ASSERT_NE(b_handles.back(), nullptr) << i;
    }
    // b holds every slot a held, yet a stale handle of the stopped module
    // reaches nobody: the slot's generation has moved on.
    for (TXM_CALLBACK_ENTRY stale : handles) {
      EXPECT_EQ(std::count(b_handles.begin(), b_handles.end(), stale), 0);
      stale(5, 0, 0, 0, 0, 0, 0, 0);
    }
    let_modules_run();
    EXPECT_TRUE(g_calls.empty());
    b_handles[0](6, 0, 0, 0, 0, 0, 0, 0);
    let_modules_run();
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].module, &b);
    EXPECT_EQ(g_calls[0].args[0], 6u);
  });
}

// No handle is handed out twice within a slot's generations, so every
// handle of an ended binding stays dead while its slot serves the next ones.
TEST(TxmCallback, UnbindingEndsTheHandlesOfThatBindingForTheSlotsNextOwners) {
  kt::run([] {
    manager_up();
    reset_records();
    TXM_MODULE_INSTANCE &a = g_module_a;
    start_module(&a, descriptor({module_fn1}));
    TXM_CALLBACK_ENTRY first = bind_as(&a, 60, 0, module_fn1);
    ASSERT_NE(first, nullptr);
    // Rebinding the same key keeps the binding, so its handle stays good.
    EXPECT_EQ(bind_as(&a, 60, 0, module_fn2), first);
    std::vector<TXM_CALLBACK_ENTRY> seen;
    for (ULONG round = 0; round + 1 < TXM_CALLBACK_GENERATIONS; round++) {
      for (ULONG i = 0; i < TXM_CALLBACK_ENTRIES; i++) {
        if (round || i) {
          TXM_CALLBACK_ENTRY h = bind_as(&a, 60, i, module_fn1);
          ASSERT_NE(h, nullptr);
          seen.push_back(h);
        } else {
          seen.push_back(first);
        }
      }
      for (ULONG i = 0; i < TXM_CALLBACK_ENTRIES; i++) EXPECT_EQ(bind_as(&a, 60, i, nullptr), nullptr);
    }
    std::vector<TXM_CALLBACK_ENTRY> distinct = seen;
    std::sort(distinct.begin(), distinct.end());
    EXPECT_EQ(std::unique(distinct.begin(), distinct.end()), distinct.end());
    ASSERT_NE(bind_as(&a, 61, 0, module_fn1), nullptr);
    reset_records();
    for (TXM_CALLBACK_ENTRY stale : seen) stale(7, 0, 0, 0, 0, 0, 0, 0);
    let_modules_run();
    EXPECT_TRUE(g_calls.empty());
    ASSERT_EQ(txm_module_manager_stop(&a), TX_SUCCESS);
  });
}

}  // namespace
