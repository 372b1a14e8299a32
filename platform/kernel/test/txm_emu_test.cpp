// Modules loaded from the ARM images of apps/: their kernel calls through
// SVC, their confinement and faults, and preemption of a module that spins.
#include <elf.h>
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "hx_module.h"
#include "kernel_fixture.h"
#include "txm_image.h"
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

// An ELF image whose loadable segments carry a raw image cut into count
// pieces, each at its own address.
std::vector<UCHAR> elf_of(const std::vector<UCHAR> &raw, ULONG count) {
  const ULONG headers = sizeof(Elf32_Ehdr) + count * sizeof(Elf32_Phdr);
  std::vector<UCHAR> out(headers + raw.size());
  Elf32_Ehdr eh{};
  memcpy(eh.e_ident, ELFMAG, SELFMAG);
  eh.e_ident[EI_CLASS] = ELFCLASS32;
  eh.e_ident[EI_DATA] = ELFDATA2LSB;
  eh.e_ident[EI_VERSION] = EV_CURRENT;
  eh.e_type = ET_EXEC;
  eh.e_machine = EM_ARM;
  eh.e_version = EV_CURRENT;
  eh.e_phoff = sizeof eh;
  eh.e_ehsize = sizeof eh;
  eh.e_phentsize = sizeof(Elf32_Phdr);
  eh.e_phnum = (Elf32_Half)count;
  memcpy(out.data(), &eh, sizeof eh);
  const ULONG piece = (ULONG)raw.size() / count;
  for (ULONG i = 0; i < count; i++) {
    Elf32_Phdr ph{};
    ph.p_type = PT_LOAD;
    ph.p_vaddr = ph.p_paddr = i * piece;
    ph.p_offset = headers + i * piece;
    ph.p_filesz = ph.p_memsz = i + 1 < count ? piece : (ULONG)raw.size() - i * piece;
    ph.p_flags = PF_R;
    memcpy(out.data() + sizeof eh + i * sizeof ph, &ph, sizeof ph);
  }
  memcpy(out.data() + headers, raw.data(), raw.size());
  return out;
}

// The loader takes as many loadable segments as the stored format allows;
// an image with one more is refused, not cut short.
TEST(TxmEmu, LoadsAnImageWithAsManySegmentsAsItTakesAndRefusesOneMore) {
  kt::run([] {
    manager_up();
    std::vector<UCHAR> raw = image("timer_app.bin");
    ASSERT_GT(raw.size(), 4096u);
    struct {
      ULONG segments;
      UINT status;
    } cases[] = {{TXM_IMAGE_MAX_SEGMENTS, TX_SUCCESS}, {TXM_IMAGE_MAX_SEGMENTS + 1, TXM_MODULE_INVALID}};
    for (const auto &c : cases) {
      std::vector<UCHAR> img = elf_of(raw, c.segments);
      EXPECT_EQ(txm_module_manager_memory_load(&g_module, const_cast<CHAR *>("timer_app"), img.data(), img.size()),
                c.status)
          << c.segments << " segments";
      if (c.status != TX_SUCCESS) continue;
      ULONG start = 0, size = 0;
      ASSERT_EQ(txm_module_manager_image_span(&g_module, &start, &size), TX_SUCCESS);
      EXPECT_EQ(memcmp(reinterpret_cast<const void *>(start), raw.data(), raw.size()), 0);
      EXPECT_EQ(txm_module_manager_unload(&g_module), TX_SUCCESS);
    }
  });
}

// A module built to run at priority 0 spins below every firmware service
// thread: the lowest of them still gets the processor while it spins.
TEST(TxmEmu, AModuleAskingForTheHighestPriorityRunsBelowTheFirmwaresThreads) {
  static TX_SEMAPHORE ran, wake;
  static kt::thread service;
  static ULONG counter_seen;
  kt::run([] {
    manager_up();
    std::vector<UCHAR> img = image("spin_app.bin");
    ASSERT_GT(img.size(), sizeof(hx_module_preamble));
    const ULONG zero = 0;
    memcpy(img.data() + offsetof(hx_module_preamble, start_priority), &zero, 4);
    memcpy(img.data() + offsetof(hx_module_preamble, callback_priority), &zero, 4);
    ASSERT_EQ(txm_module_manager_memory_load(&g_module, const_cast<CHAR *>("spin_app"), img.data(), img.size()),
              TX_SUCCESS);
    ASSERT_EQ(g_module.txm_module_instance_descriptor.start_priority, TXM_MODULE_PRIORITY_HIGHEST);
    ASSERT_EQ(g_module.txm_module_instance_descriptor.callback_priority, TXM_MODULE_PRIORITY_HIGHEST);
    ran = TX_SEMAPHORE{};
    wake = TX_SEMAPHORE{};
    ASSERT_EQ(tx_semaphore_create(&ran, const_cast<CHAR *>("ran"), 0), TX_SUCCESS);
    ASSERT_EQ(tx_semaphore_create(&wake, const_cast<CHAR *>("wake"), 0), TX_SUCCESS);
    kt::set_test_isr([] { tx_semaphore_put(&wake); });
    ASSERT_EQ(txm_module_manager_start(&g_module), TX_SUCCESS);
    EXPECT_EQ(kt::priority_of(&g_module.txm_module_instance_start_thread), TXM_MODULE_PRIORITY_HIGHEST);
    hx_mailbox *mb = mailbox(g_module);
    // The body waits while the module spins (the virtual clock stands still
    // meanwhile: a device wakes the body); a thread at the firmware's lowest
    // service priority, made ready then, must run before the module goes on.
    std::thread device([mb] {
      while (__atomic_load_n(&mb->counter, __ATOMIC_RELAXED) < 4 * TXM_EMULATOR_SLICE / 8) std::this_thread::yield();
      kt::raise_test_irq();
    });
    tx_semaphore_get(&wake, TX_WAIT_FOREVER);
    device.join();
    service = kt::thread{};
    ASSERT_EQ(service.create("service", TXM_MODULE_PRIORITY_HIGHEST - 1,
                             [mb] {
                               counter_seen = __atomic_load_n(&mb->counter, __ATOMIC_RELAXED);
                               tx_semaphore_put(&ran);
                             }),
              TX_SUCCESS);
    EXPECT_EQ(tx_semaphore_get(&ran, TX_WAIT_FOREVER), TX_SUCCESS);
    EXPECT_GT(counter_seen, 0u);
    EXPECT_EQ(txm_module_manager_stop(&g_module), TX_SUCCESS);
    EXPECT_EQ(txm_module_manager_unload(&g_module), TX_SUCCESS);
    kt::set_test_isr(nullptr);
  });
}

// A module's code replaced, once loaded, by a counting loop of its own: the
// words at the start function, which may name the mailbox's counter.
struct spin_loop {
  const char *what;
  bool thumb;
  ULONG loop_instructions;
  std::vector<uint32_t> (*words)(ULONG counter);  // none: spin_app's own loop
};

// ARM movw/movt of a register, and Thumb-2's (as two halfwords each, the
// first one first).
uint32_t arm_movw(ULONG rd, ULONG v, bool top) {
  return (top ? 0xE3400000u : 0xE3000000u) | ((v >> 12 & 0xF) << 16) | (rd << 12) | (v & 0xFFF);
}
uint32_t thumb_movw(ULONG rd, ULONG v, bool top) {
  const uint32_t first = (top ? 0xF2C0u : 0xF240u) | ((v >> 11 & 1) << 10) | (v >> 12 & 0xF);
  const uint32_t second = ((v >> 8 & 7) << 12) | (rd << 8) | (v & 0xFF);
  return first | second << 16;
}

// The module's only preemption points are its slice ends, where a pending
// interrupt is taken: its counting loop must stand at the same place at
// each of them, a whole number of slices apart. A slice is whole translated
// blocks, as many as fit in TXM_EMULATOR_SLICE instructions: for a loop
// that is one block, the same count of turns.
void every_slice_is_the_same_count(const spin_loop &c) {
  constexpr int kSamples = 12;
  static ULONG seen[kSamples];
  static std::atomic<int> taken;
  static TX_SEMAPHORE done;
  taken = 0;
  kt::run([c] {
    manager_up();
    std::vector<UCHAR> img = image("spin_app.bin");
    ASSERT_GT(img.size(), sizeof(hx_module_preamble));
    hx_module_preamble pre;
    memcpy(&pre, img.data(), sizeof pre);
    if (c.thumb) {
      const ULONG start = pre.start_offset | 1;
      memcpy(img.data() + offsetof(hx_module_preamble, start_offset), &start, sizeof start);
    }
    ASSERT_EQ(txm_module_manager_memory_load(&g_module, const_cast<CHAR *>("spin_app"), img.data(), img.size()),
              TX_SUCCESS);
    hx_mailbox *mb = mailbox(g_module);
    if (c.words) {
      std::vector<uint32_t> w = c.words(reinterpret_cast<ULONG>(&mb->counter));
      ASSERT_LE(pre.start_offset + w.size() * 4, pre.code_size);
      memcpy(reinterpret_cast<void *>(g_module.txm_module_instance_areas.code_start + pre.start_offset), w.data(),
             w.size() * 4);
    }
    done = TX_SEMAPHORE{};
    ASSERT_EQ(tx_semaphore_create(&done, const_cast<CHAR *>("done"), 0), TX_SUCCESS);
    kt::set_test_isr([mb] {
      int i = taken.load();
      if (i >= kSamples) return;
      seen[i] = __atomic_load_n(&mb->counter, __ATOMIC_RELAXED);
      taken.store(i + 1);
      if (i + 1 == kSamples) tx_semaphore_put(&done);
    });
    ASSERT_EQ(txm_module_manager_start(&g_module), TX_SUCCESS);
    // One interrupt at a time, from when the module runs, each raised once
    // the last was taken and the module has gone on past it (raised while
    // the slice end that took the last still checks for interrupts, it
    // would be taken there too).
    std::thread device([mb] {
      while (__atomic_load_n(&mb->counter, __ATOMIC_RELAXED) == 0) std::this_thread::yield();
      for (int i = 0; i < kSamples; i++) {
        kt::raise_test_irq();
        while (taken.load() == i) std::this_thread::yield();
        if (i + 1 == kSamples) break;  // the body holds the processor from here
        while (__atomic_load_n(&mb->counter, __ATOMIC_RELAXED) == seen[i]) std::this_thread::yield();
      }
    });
    EXPECT_EQ(tx_semaphore_get(&done, TX_WAIT_FOREVER), TX_SUCCESS);
    device.join();
    const ULONG per_slice = TXM_EMULATOR_SLICE / c.loop_instructions;
    for (int i = 1; i < kSamples; i++) {
      EXPECT_GT(seen[i], seen[i - 1]);
      EXPECT_EQ((seen[i] - seen[0]) % per_slice, 0u)
          << c.what << ", sample " << i << ": " << seen[i] << " after " << seen[0];
    }
    EXPECT_EQ(txm_module_manager_stop(&g_module), TX_SUCCESS);
    EXPECT_EQ(txm_module_manager_unload(&g_module), TX_SUCCESS);
    kt::set_test_isr(nullptr);
  });
}

// spin_app's loop: four instructions, which divide the slice.
TEST(TxmEmu, EverySliceOfASpinningModuleIsTheSameCountOfInstructions) {
  every_slice_is_the_same_count({"spin_app's loop", false, 4, nullptr});
}

void PrintTo(const spin_loop &c, std::ostream *os) { *os << c.what; }

class TxmEmuSlice : public ::testing::TestWithParam<spin_loop> {};

TEST_P(TxmEmuSlice, IsWholeBlocksOfTheSameCount) { every_slice_is_the_same_count(GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    Loops, TxmEmuSlice,
    ::testing::Values(
        // Seven ARM instructions, which do not divide the slice.
        spin_loop{"seven ARM instructions", false, 7,
                  [](ULONG counter) {
                    return std::vector<uint32_t>{arm_movw(3, counter & 0xFFFF, false),
                                                 arm_movw(3, counter >> 16, true),
                                                 0xE5932000u,  // ldr r2, [r3]
                                                 0xE2822001u,  // add r2, r2, #1
                                                 0xE5832000u,  // str r2, [r3]
                                                 0xE1A00000u,  // mov r0, r0
                                                 0xE1A00000u,
                                                 0xE1A00000u,
                                                 0xEAFFFFF8u};  // b to the ldr
                  }},
        // Five Thumb instructions in twelve bytes: a 32-bit one among 16-bit
        // ones.
        spin_loop{"five Thumb instructions", true, 5,
                  [](ULONG counter) {
                    return std::vector<uint32_t>{thumb_movw(3, counter & 0xFFFF, false),
                                                 thumb_movw(3, counter >> 16, true),
                                                 0x3201681Au,    // ldr r2, [r3]; adds r2, #1
                                                 0xF101601Au,    // str r2, [r3]; add.w r1, r1, #1 ...
                                                 0xE7F90101u};   // ... ; b to the ldr
                  }}),
    [](const ::testing::TestParamInfo<spin_loop> &info) {
      return info.param.thumb ? std::string("FiveThumbInstructions") : std::string("SevenArmInstructions");
    });

// A stop comes while the module's thread is inside a kernel call: the call
// returns and the thread ends (ends_after_call), or the call waits again
// after its wait was aborted and the thread is ended where it waits. Either
// way the module stops, and started again it makes its calls as before.
struct stop_in_call_case {
  const char *what;
  bool ends_after_call;
};

class TxmEmuStopInCall : public ::testing::TestWithParam<stop_in_call_case> {};

TEST_P(TxmEmuStopInCall, TheModuleStopsAndRunsAgainWhenStartedAgain) {
  static TX_SEMAPHORE entered, release, stopped;
  static bool block;
  static bool ends_after_call;
  static kt::thread stopper;
  static std::atomic<int> returned;
  ends_after_call = GetParam().ends_after_call;
  returned = 0;
  kt::run([] {
    manager_up();
    entered = TX_SEMAPHORE{};
    release = TX_SEMAPHORE{};
    stopped = TX_SEMAPHORE{};
    ASSERT_EQ(tx_semaphore_create(&entered, const_cast<CHAR *>("entered"), 0), TX_SUCCESS);
    ASSERT_EQ(tx_semaphore_create(&release, const_cast<CHAR *>("release"), 0), TX_SUCCESS);
    ASSERT_EQ(tx_semaphore_create(&stopped, const_cast<CHAR *>("stopped"), 0), TX_SUCCESS);
    block = true;
    txm_module_manager_request_hook_set([](ULONG id, ULONG, ULONG, ULONG) -> ULONG {
      if (id == 0x100FFu - TXM_REQUEST_REGISTRY_BASE) return tx_thread_sleep(1000);
      if (block) {
        tx_semaphore_put(&entered);
        UINT status = tx_semaphore_get(&release, TX_WAIT_FOREVER);
        if (!ends_after_call) tx_semaphore_get(&release, TX_WAIT_FOREVER);
        returned++;
        return status;
      }
      return 7;
    });
    std::vector<UCHAR> img = image("call_app.bin");
    ASSERT_EQ(txm_module_manager_memory_load(&g_module, const_cast<CHAR *>("call_app"), img.data(), img.size()),
              TX_SUCCESS);
    hx_mailbox *mb = mailbox(g_module);
    mb->param = 1;
    ASSERT_EQ(txm_module_manager_start(&g_module), TX_SUCCESS);
    ASSERT_EQ(tx_semaphore_get(&entered, TX_WAIT_FOREVER), TX_SUCCESS);
    stopper = kt::thread{};
    ASSERT_EQ(stopper.create("stopper", 10,
                             [] {
                               EXPECT_EQ(txm_module_manager_stop(&g_module), TX_SUCCESS);
                               tx_semaphore_put(&stopped);
                             }),
              TX_SUCCESS);
    // The stop now waits for the call.
    if (ends_after_call) tx_semaphore_put(&release);
    ASSERT_EQ(tx_semaphore_get(&stopped, TX_WAIT_FOREVER), TX_SUCCESS);
    EXPECT_EQ(g_module.txm_module_instance_state, TXM_MODULE_STOPPED);
    EXPECT_EQ(returned.load(), ends_after_call ? 1 : 0);
    EXPECT_EQ(mb->counter, 0u);  // the thread ended before the module saw the call's result

    block = false;
    mb->param = 3;
    ASSERT_EQ(txm_module_manager_start(&g_module), TX_SUCCESS);
    tx_thread_sleep(5);
    EXPECT_EQ(mb->counter, 3u);
    EXPECT_EQ(mb->result, 7u);
    EXPECT_EQ(txm_module_manager_stop(&g_module), TX_SUCCESS);
    EXPECT_EQ(txm_module_manager_unload(&g_module), TX_SUCCESS);
    txm_module_manager_request_hook_set(nullptr);
  });
}

INSTANTIATE_TEST_SUITE_P(Stops, TxmEmuStopInCall,
                         ::testing::Values(stop_in_call_case{"the call returns", true},
                                           stop_in_call_case{"the call waits again", false}),
                         [](const ::testing::TestParamInfo<stop_in_call_case> &info) {
                           return info.param.ends_after_call ? std::string("CallReturns")
                                                             : std::string("CallWaitsAgain");
                         });

// Where a fault case's address lies: anywhere, the firmware word the
// module aims at, or its own code.
enum class at { any, firmware, own_code };

struct fault_case {
  const char *what;
  uint32_t mode;
  at where;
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
    const TXM_MODULE_MEM_AREAS &areas = g_module.txm_module_instance_areas;
    if (c.where == at::firmware) {
      EXPECT_EQ(g_faults[0].address, target);
    } else if (c.where == at::own_code) {
      EXPECT_GE(g_faults[0].address, areas.code_start);
      EXPECT_LT(g_faults[0].address, areas.code_end);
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
                         ::testing::Values(fault_case{"read firmware memory", 1, at::firmware, TXM_FAULT_READ},
                                           fault_case{"jump into the firmware", 2, at::firmware, TXM_FAULT_FETCH},
                                           fault_case{"undefined instruction", 3, at::any, TXM_FAULT_UNDEFINED},
                                           fault_case{"unaligned exclusive load", 4, at::any, TXM_FAULT_UNALIGNED},
                                           fault_case{"store into its own code", 5, at::own_code, TXM_FAULT_WRITE}));

// The module spins at its highest allowed priority, above a thread at 240; a
// device interrupt wakes a firmware thread at 5, which must get the processor
// from the module at the end of its slice.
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
    ASSERT_EQ(low.create("low", 240, [] { low_ran = true; }), TX_SUCCESS);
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
