// Modules loaded from the ARM images of apps/: their kernel calls through
// SVC, their confinement and faults, and preemption of a module that spins.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "hx_module.h"
#include "kernel_fixture.h"
#include "txm_module.h"

namespace {

alignas(4096) UCHAR g_module_memory[512 * 1024];
alignas(8) UCHAR g_object_memory[10 * TXM_MODULE_KERNEL_STACK_SIZE + 1024];
TXM_MODULE_INSTANCE g_module;
volatile ULONG g_firmware_word = 0x600DF00Du;

std::vector<UCHAR> image(const std::string &name) {
  std::ifstream f(std::string(HX_APPS_DIR) + "/" + name, std::ios::binary);
  return std::vector<UCHAR>(std::istreambuf_iterator<char>(f), {});
}

hx_mailbox *mailbox(TXM_MODULE_INSTANCE &m) {
  return reinterpret_cast<hx_mailbox *>(m.txm_module_instance_areas.data_start);
}

void manager_up() {
  g_module = TXM_MODULE_INSTANCE{};
  ASSERT_EQ(txm_module_manager_initialize(g_module_memory, sizeof g_module_memory), TX_SUCCESS);
  ASSERT_EQ(txm_module_manager_object_pool_create(g_object_memory, sizeof g_object_memory), TX_SUCCESS);
  ASSERT_EQ(txm_module_manager_kernel_stacks_init(), TX_SUCCESS);
}

struct fault_record {
  TXM_MODULE_INSTANCE *module;
  ULONG kind, address, pc;
};
std::vector<fault_record> g_faults;
void record_fault(TXM_MODULE_INSTANCE *m, ULONG kind, ULONG address, ULONG pc) {
  g_faults.push_back({m, kind, address, pc});
}

struct request_record {
  ULONG id, a1, a2, args;
};
std::vector<request_record> g_requests;
ULONG record_request(ULONG id, ULONG a1, ULONG a2, ULONG args) {
  // The module's sleep between rounds blocks it, as the timer family would.
  if (id == 0x100FFu - TXM_REQUEST_REGISTRY_BASE) return tx_thread_sleep(1000);
  g_requests.push_back({id, a1, a2, args});
  return 7;
}

TEST(TxmEmu, KernelCallsReachTheEntryWithTheModulesWords) {
  kt::run([] {
    manager_up();
    g_requests.clear();
    txm_module_manager_request_hook_set(record_request);
    std::vector<UCHAR> img = image("call_app.bin");
    ASSERT_EQ(txm_module_manager_memory_load(&g_module, const_cast<CHAR *>("call_app"), img.data(), img.size()),
              TX_SUCCESS);
    hx_mailbox *mb = mailbox(g_module);
    mb->param = 3;
    ASSERT_EQ(txm_module_manager_start(&g_module), TX_SUCCESS);
    tx_thread_sleep(5);  // the module makes its calls, then sleeps through a refused call
    EXPECT_EQ(mb->magic, HX_MAILBOX_MAGIC);
    EXPECT_EQ(mb->counter, 3u);
    EXPECT_EQ(mb->result, 7u);
    ASSERT_GE(g_requests.size(), 3u);
    const TXM_MODULE_MEM_AREAS &a = g_module.txm_module_instance_areas;
    for (size_t i = 0; i < 3; i++) {
      EXPECT_EQ(g_requests[i].id, 0x100FEu - TXM_REQUEST_REGISTRY_BASE);
      EXPECT_EQ(g_requests[i].a1, 0u);
      // Pointers the module passes are its own data addresses, as the
      // firmware's checks see them.
      EXPECT_GE(g_requests[i].a2, a.data_start);
      EXPECT_LT(g_requests[i].a2, a.data_end);
      EXPECT_GE(g_requests[i].args, a.data_start);
      EXPECT_LT(g_requests[i].args, a.data_end);
    }
    EXPECT_EQ(txm_module_manager_stop(&g_module), TX_SUCCESS);
    EXPECT_EQ(txm_module_manager_unload(&g_module), TX_SUCCESS);
    txm_module_manager_request_hook_set(nullptr);
  });
}

TEST(TxmEmu, RefusesImagesThatAreNoModule) {
  kt::run([] {
    manager_up();
    std::vector<UCHAR> img = image("timer_app.bin");
    ASSERT_GT(img.size(), 4096u);
    std::vector<UCHAR> bad = img;
    bad[0] ^= 1;  // identity
    EXPECT_EQ(txm_module_manager_memory_load(&g_module, nullptr, bad.data(), bad.size()), TXM_MODULE_INVALID);
    bad = img;
    bad[offsetof(hx_module_preamble, start_offset) + 2] = 0x7F;  // start far outside the code
    EXPECT_EQ(txm_module_manager_memory_load(&g_module, nullptr, bad.data(), bad.size()), TXM_MODULE_INVALID);
    EXPECT_EQ(txm_module_manager_memory_load(&g_module, nullptr, img.data(), 64), TXM_MODULE_INVALID);
    // The rejected loads gave their memory back: a good image still fits.
    EXPECT_EQ(txm_module_manager_memory_load(&g_module, nullptr, img.data(), img.size()), TX_SUCCESS);
    EXPECT_EQ(txm_module_manager_unload(&g_module), TX_SUCCESS);
  });
}

struct fault_case {
  const char *what;
  uint32_t mode;
  bool firmware_address;
  ULONG kind;
};

class TxmEmuFault : public ::testing::TestWithParam<fault_case> {};

TEST_P(TxmEmuFault, StopsTheModuleAndTheFirmwareRunsOn) {
  const fault_case c = GetParam();
  kt::run([c] {
    manager_up();
    g_faults.clear();
    txm_module_manager_fault_hook_set(record_fault);
    std::vector<UCHAR> img = image("rogue_app.bin");
    ASSERT_EQ(txm_module_manager_memory_load(&g_module, const_cast<CHAR *>("rogue_app"), img.data(), img.size()),
              TX_SUCCESS);
    hx_mailbox *mb = mailbox(g_module);
    mb->param = c.mode;
    const ULONG target = reinterpret_cast<ULONG>(&g_firmware_word);
    mb->words[0] = target;
    ASSERT_EQ(txm_module_manager_start(&g_module), TX_SUCCESS);
    tx_thread_sleep(2);
    ASSERT_EQ(g_faults.size(), 1u) << c.what;
    EXPECT_EQ(g_faults[0].module, &g_module);
    EXPECT_EQ(g_faults[0].kind, c.kind) << c.what;
    if (c.firmware_address) {
      EXPECT_EQ(g_faults[0].address, target);
    }
    EXPECT_EQ(mb->state, 0u);  // it never went past the fault
    EXPECT_NE(mb->result, 0x600DF00Du);
    EXPECT_EQ(g_module.txm_module_instance_state, TXM_MODULE_STOPPED);
    EXPECT_EQ(g_firmware_word, 0x600DF00Du);
    // The module can be started again, and run without fault.
    mb->param = 0;
    ASSERT_EQ(txm_module_manager_start(&g_module), TX_SUCCESS);
    tx_thread_sleep(2);
    EXPECT_EQ(mb->state, 2u);
    EXPECT_EQ(g_faults.size(), 1u);
    EXPECT_EQ(txm_module_manager_stop(&g_module), TX_SUCCESS);
    EXPECT_EQ(txm_module_manager_unload(&g_module), TX_SUCCESS);
    txm_module_manager_fault_hook_set(nullptr);
  });
}

INSTANTIATE_TEST_SUITE_P(Faults, TxmEmuFault,
                         ::testing::Values(fault_case{"read firmware memory", 1, true, TXM_FAULT_READ},
                                           fault_case{"jump into the firmware", 2, true, TXM_FAULT_FETCH},
                                           fault_case{"undefined instruction", 3, false, TXM_FAULT_UNDEFINED},
                                           fault_case{"unaligned exclusive load", 4, false, TXM_FAULT_UNALIGNED}));

// The module spins at priority 20, above a firmware thread at 25; a device
// interrupt wakes a firmware thread at 5, which must get the processor from
// the module at the end of its slice.
TEST(TxmEmu, SpinningModuleLetsAHigherPriorityThreadRun) {
  static TX_SEMAPHORE wake, done;
  static std::atomic<bool> low_ran;
  static ULONG count_at_wake;
  static kt::thread high, low;
  low_ran = false;
  count_at_wake = 0;
  kt::run([] {
    manager_up();
    wake = TX_SEMAPHORE{};
    done = TX_SEMAPHORE{};
    ASSERT_EQ(tx_semaphore_create(&wake, const_cast<CHAR *>("wake"), 0), TX_SUCCESS);
    ASSERT_EQ(tx_semaphore_create(&done, const_cast<CHAR *>("done"), 0), TX_SUCCESS);
    kt::set_test_isr([] { tx_semaphore_put(&wake); });
    std::vector<UCHAR> img = image("spin_app.bin");
    ASSERT_EQ(txm_module_manager_memory_load(&g_module, const_cast<CHAR *>("spin_app"), img.data(), img.size()),
              TX_SUCCESS);
    hx_mailbox *mb = mailbox(g_module);
    high = kt::thread{};
    low = kt::thread{};
    ASSERT_EQ(high.create("high", 5,
                          [mb] {
                            tx_semaphore_get(&wake, TX_WAIT_FOREVER);
                            count_at_wake = __atomic_load_n(&mb->counter, __ATOMIC_RELAXED);
                            txm_module_manager_stop(&g_module);
                            tx_semaphore_put(&done);
                          }),
              TX_SUCCESS);
    ASSERT_EQ(low.create("low", 25, [] { low_ran = true; }), TX_SUCCESS);
    ASSERT_EQ(txm_module_manager_start(&g_module), TX_SUCCESS);
    // A device raises its interrupt once the module has spun through
    // several slices.
    std::thread device([mb] {
      while (__atomic_load_n(&mb->counter, __ATOMIC_RELAXED) < 4 * TXM_EMULATOR_SLICE / 8) std::this_thread::yield();
      kt::raise_test_irq();
    });
    tx_semaphore_get(&done, TX_WAIT_FOREVER);
    device.join();
    EXPECT_GT(count_at_wake, 0u);
    EXPECT_FALSE(low_ran.load());  // the module kept it out until it stopped
    EXPECT_EQ(g_module.txm_module_instance_state, TXM_MODULE_STOPPED);
    tx_thread_sleep(1);
    EXPECT_TRUE(low_ran.load());
    EXPECT_EQ(txm_module_manager_unload(&g_module), TX_SUCCESS);
    kt::set_test_isr(nullptr);
  });
}

}  // namespace
