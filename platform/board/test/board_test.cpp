// The board's models as drivers and the kernel see them.
#include <gtest/gtest.h>
#include <link.h>
#include <sys/mman.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "board.h"
#include "board_tcsr.h"
#include "board_up.h"

namespace {

// RAM that cannot be placed at its address (a host mapping there already,
// as a process that has run out of address space finds) stops the board
// with what and why, never a board with a hole in its map.
TEST(BoardMemory, RamThatCannotBeMappedStopsTheBringUp) {
  struct ram_case {
    uint32_t phys;
    const char *message;
  };
  const ram_case cases[] = {
      {BOARD_DDR_BASE, "board: DDR cannot be mapped at 0x80000000: File exists"},
      {BOARD_IMEM_BASE, "board: IMEM cannot be mapped at 0x08600000: File exists"},
  };
  for (const ram_case &c : cases) {
    EXPECT_DEATH(
        {
          void *want = reinterpret_cast<void *>(c.phys);
          if (mmap(want, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0) != want) _exit(9);
          board_up up;
        },
        c.message);
  }
}

// The executable is linked where the board's RAM cannot meet it: none of
// its segments, nor the start of its heap, lies in or below a RAM window it
// would grow into (IMEM sits just above the linker's default base).
TEST(BoardMemory, TheImageLiesClearOfTheRamItMaps) {
  struct window {
    uint64_t start, end;
  };
  static const window ram[] = {
      {BOARD_IMEM_BASE, (uint64_t)BOARD_IMEM_BASE + BOARD_IMEM_SIZE},
      {BOARD_DDR_BASE, (uint64_t)BOARD_DDR_BASE + BOARD_DDR_SIZE},
      {BOARD_SMEM_TARG_INFO_ADDR, (uint64_t)BOARD_SMEM_BASE + BOARD_SMEM_SIZE},
  };
  static std::vector<window> image;
  image.clear();
  dl_iterate_phdr(
      [](dl_phdr_info *info, size_t, void *) -> int {
        for (int i = 0; i < info->dlpi_phnum; i++) {
          const ElfW(Phdr) &ph = info->dlpi_phdr[i];
          if (ph.p_type != PT_LOAD) continue;
          uint64_t start = info->dlpi_addr + ph.p_vaddr;
          image.push_back({start, start + ph.p_memsz});
        }
        return 1;  // the executable is the first object
      },
      nullptr);
  ASSERT_FALSE(image.empty());
  uint64_t brk_start = reinterpret_cast<uintptr_t>(sbrk(0));
  for (const window &r : ram) {
    for (const window &w : image) {
      EXPECT_TRUE(w.end <= r.start || w.start >= r.end)
          << std::hex << "segment 0x" << w.start << "-0x" << w.end << " meets RAM at 0x" << r.start;
      // What lies below a window runs into it as it grows.
      EXPECT_FALSE(w.start < r.start && r.start - w.end < 0x01000000u)
          << std::hex << "segment 0x" << w.start << "-0x" << w.end << " ends just below RAM at 0x" << r.start;
    }
    EXPECT_FALSE(brk_start >= r.start && brk_start < r.end) << std::hex << "heap at 0x" << brk_start;
  }
}

TEST(BoardArgs, OptionsAreParsedAndBadOnesRefused) {
  struct arg_case {
    std::vector<const char *> argv;
    int result;
    board_clock_mode clock;
    uint64_t run_for;
  };
  const arg_case cases[] = {
      {{"appsfw"}, 0, BOARD_CLOCK_REAL, 0},
      {{"appsfw", "--clock", "virtual", "--for", "5s"}, 0, BOARD_CLOCK_VIRTUAL, 5 * BOARD_COUNTS_PER_SECOND},
      {{"appsfw", "--clock=real", "--for=250ms"}, 0, BOARD_CLOCK_REAL, 250 * BOARD_COUNTS_PER_MS},
      {{"appsfw", "--for", "2m"}, 0, BOARD_CLOCK_REAL, 120 * BOARD_COUNTS_PER_SECOND},
      {{"appsfw", "--for", "90"}, 0, BOARD_CLOCK_REAL, 90 * BOARD_COUNTS_PER_SECOND},
      {{"appsfw", "--clock", "sideways"}, -1, BOARD_CLOCK_REAL, 0},
      {{"appsfw", "--for", "0s"}, -1, BOARD_CLOCK_REAL, 0},
      {{"appsfw", "--for", "5x"}, -1, BOARD_CLOCK_REAL, 0},
      {{"appsfw", "--frobnicate"}, -1, BOARD_CLOCK_REAL, 0},
      // Any duration the 64-bit count holds: days, years.
      {{"appsfw", "--for", "1000h", "--clock", "virtual"}, 0, BOARD_CLOCK_VIRTUAL,
       1000ull * 3600 * BOARD_COUNTS_PER_SECOND},
      {{"appsfw", "--for", "87600h"}, 0, BOARD_CLOCK_REAL, 87600ull * 3600 * BOARD_COUNTS_PER_SECOND},
      {{"appsfw", "--for", "960767920505s"}, 0, BOARD_CLOCK_REAL, 960767920505ull * BOARD_COUNTS_PER_SECOND},
      {{"appsfw", "--for", "960767920506s"}, -1, BOARD_CLOCK_REAL, 0},  // one second past the count
      {{"appsfw", "--for", "99999999999999999999"}, -1, BOARD_CLOCK_REAL, 0},
      {{"appsfw", "--for", "-5s"}, -1, BOARD_CLOCK_REAL, 0},
      {{"appsfw", "--for", " 5s"}, -1, BOARD_CLOCK_REAL, 0},
      // An option at the end without its value.
      {{"appsfw", "--for"}, -1, BOARD_CLOCK_REAL, 0},
      {{"appsfw", "--clock"}, -1, BOARD_CLOCK_REAL, 0},
      {{"appsfw", "--state"}, -1, BOARD_CLOCK_REAL, 0},
      {{"appsfw", "--state="}, -1, BOARD_CLOCK_REAL, 0},
  };
  for (const arg_case &c : cases) {
    board_config cfg;
    board_config_default(&cfg);
    std::vector<char *> argv;
    for (const char *a : c.argv) argv.push_back(const_cast<char *>(a));
    EXPECT_EQ(board_parse_args((int)argv.size(), argv.data(), &cfg), c.result) << argv.back();
    if (c.result == 0) {
      EXPECT_EQ(cfg.clock, c.clock);
      EXPECT_EQ(cfg.run_for_counts, c.run_for);
    }
  }
}

TEST(BoardMemory, RamSitsAtItsPhysicalAddressAndUnmappedReadsAreZero) {
  board_up b;
  board_reg_write32(BOARD_DDR_BASE + 0x100, 0xCAFEF00D);
  uint32_t *host = static_cast<uint32_t *>(board_phys_to_host(BOARD_DDR_BASE + 0x100, 4));
  ASSERT_EQ(host, reinterpret_cast<uint32_t *>(BOARD_DDR_BASE + 0x100));
  EXPECT_EQ(*host, 0xCAFEF00Du);
  uint32_t phys = 0;
  ASSERT_EQ(board_host_to_phys(host, &phys), 0);
  EXPECT_EQ(phys, BOARD_DDR_BASE + 0x100);
  EXPECT_EQ(board_reg_read8(BOARD_DDR_BASE + 0x101), 0xF0);
  EXPECT_EQ(board_phys_to_host(BOARD_DDR_BASE + BOARD_DDR_SIZE - 2, 4), nullptr);
  EXPECT_EQ(board_reg_read32(0x00001000), 0u);
  EXPECT_NE(board_ram_add("overlap", BOARD_DDR_BASE + 0x1000, 0x1000), 0);
}

TEST(BoardTimerFrame, CompareRaisesTheLineOnlyOnceTheClockGetsThere) {
  board_up b;
  board_lock();
  board_irq_enable(BOARD_TICK_FRAME_IRQ, 1);
  board_unlock();
  const uint32_t f = BOARD_TICK_FRAME_BASE;
  EXPECT_EQ(board_reg_read32(f + 0x10), 19200000u);
  board_reg_write32(f + 0x24, 0);
  board_reg_write32(f + 0x20, 192000);
  board_reg_write32(f + 0x2C, 1);
  board_lock();
  EXPECT_FALSE(board_irq_cpu_asserted());
  // Nothing runs: the virtual clock jumps to the compare value.
  EXPECT_EQ(board_idle_wait_locked(), 0);
  EXPECT_EQ(board_clock_now(), 192000u);
  EXPECT_TRUE(board_irq_cpu_asserted());
  EXPECT_EQ(board_irq_acknowledge(), BOARD_TICK_FRAME_IRQ);
  EXPECT_FALSE(board_irq_cpu_asserted());  // active until its end
  board_unlock();
  EXPECT_EQ(board_reg_read32(f + 0x2C) & 4u, 4u);
  board_reg_write32(f + 0x2C, 3);  // masked: condition met, line low
  board_lock();
  board_irq_end(BOARD_TICK_FRAME_IRQ);
  EXPECT_FALSE(board_irq_cpu_asserted());
  board_unlock();
  EXPECT_EQ(board_reg_read32(f + 0x00), 192000u);
  EXPECT_EQ(board_reg_read32(f + 0x04), 0u);
}

TEST(BoardTimerFrame, SystemTimerFrameVirtualCompareRaisesItsOwnLineApartFromTheTickFrame) {
  board_up b;
  board_lock();
  board_irq_enable(BOARD_TICK_FRAME_IRQ, 1);
  board_irq_enable(BOARD_SYSTEM_TIMER_FRAME_IRQ, 1);
  board_unlock();
  const uint32_t f = BOARD_SYSTEM_TIMER_FRAME_BASE;
  const uint32_t tick = BOARD_TICK_FRAME_BASE;
  EXPECT_EQ(board_reg_read32(f + 0x10), 19200000u);
  // The tick frame's compare is earlier but stays disabled.
  board_reg_write32(tick + 0x20, 1000);
  board_reg_write32(f + 0x34, 0);
  board_reg_write32(f + 0x30, 384000);
  board_reg_write32(f + 0x3C, 1);
  EXPECT_EQ(board_reg_read32(f + 0x30), 384000u);
  EXPECT_EQ(board_reg_read32(f + 0x2C), 0u);  // the physical timer is untouched
  board_lock();
  EXPECT_EQ(board_idle_wait_locked(), 0);
  EXPECT_EQ(board_clock_now(), 384000u);
  EXPECT_EQ(board_irq_acknowledge(), BOARD_SYSTEM_TIMER_FRAME_IRQ);
  EXPECT_EQ(board_irq_acknowledge(), BOARD_IRQ_SPURIOUS);  // the tick line stayed low
  board_unlock();
  EXPECT_EQ(board_reg_read32(f + 0x3C) & 4u, 4u);
  EXPECT_EQ(board_reg_read32(f + 0x08), 384000u);
  // Disabling the timer lowers the line.
  board_reg_write32(f + 0x3C, 0);
  board_lock();
  board_irq_end(BOARD_SYSTEM_TIMER_FRAME_IRQ);
  EXPECT_FALSE(board_irq_cpu_asserted());
  board_unlock();
  // The frame's access word (frame 0) is kept for the driver.
  board_reg_write32(BOARD_SYSTEM_TIMER_ACCESS_BASE + 0x40, 0xFF);
  EXPECT_EQ(board_reg_read32(BOARD_SYSTEM_TIMER_ACCESS_BASE + 0x40), 0x3Fu);
}

// A count is one 64-bit register: an 8-byte read takes it whole, in one
// access, across the low word's carry too. A block without such a register
// gives its two words (low first) in that one access, and RAM its 8 bytes.
TEST(BoardTimerFrame, AnEightByteReadTakesACountWholeInOneAccess) {
  board_up b;
  const uint32_t f = BOARD_SYSTEM_TIMER_FRAME_BASE;
  board_reg_write32(f + 0x24, 0x00123456);
  board_reg_write32(f + 0x20, 0x789ABCDE);
  board_reg_write32(BOARD_DDR_BASE + 0x200, 0x55667788);
  board_reg_write32(BOARD_DDR_BASE + 0x204, 0x11223344);
  EXPECT_EQ(board_reg_read64(f + 0x20), 0x00123456789ABCDEull);
  EXPECT_EQ(board_reg_read64(BOARD_DDR_BASE + 0x200), 0x1122334455667788ull);
  board_lock();
  board_clock_advance_locked((1ull << 32) - 100 - BOARD_REGISTER_CHARGE_COUNTS - board_clock_now());
  board_unlock();
  // Up to the next charge, so that the reads below start with no debt.
  constexpr uint64_t kReads = BOARD_REGISTER_CHARGE_COUNTS / BOARD_REGISTER_ACCESS_COUNTS;
  const uint64_t start = board_clock_now();
  for (uint64_t i = 0; i < kReads && board_clock_now() == start; i++) (void)board_reg_read32(f + 0x10);
  ASSERT_EQ(board_clock_now(), start + BOARD_REGISTER_CHARGE_COUNTS);
  const uint64_t before = board_clock_now();
  ASSERT_LT(before, 1ull << 32);  // the last read's charge carries into the high word
  uint32_t torn = 0, compare_wrong = 0;
  for (uint64_t i = 0; i < kReads; i++) {
    if (i % 3 == 2) {
      compare_wrong += board_reg_read64(f + 0x20) != 0x00123456789ABCDEull;
    } else {
      const uint64_t count = board_reg_read64(f + (i % 3 ? 0x08 : 0x00));
      torn += count != board_clock_now();
    }
  }
  EXPECT_EQ(torn, 0u);
  EXPECT_EQ(compare_wrong, 0u);
  // One charge for kReads accesses: each 8-byte read was counted once.
  EXPECT_EQ(board_clock_now() - before, BOARD_REGISTER_CHARGE_COUNTS);
}

TEST(BoardInterrupts, HighestPriorityPendingLineIsAcknowledgedFirst) {
  board_up b;
  board_lock();
  for (uint32_t line : {40u, 41u, 300u}) board_irq_enable(line, 1);
  board_irq_set_priority(41, 0x10);
  board_irq_set_trigger(40, BOARD_IRQ_EDGE);
  board_irq_set_trigger(300, BOARD_IRQ_EDGE);
  board_irq_pulse(40);
  board_irq_pulse(300);
  board_irq_set_level(41, 1);
  board_irq_pulse(77);  // not enabled: pending but not taken
  EXPECT_EQ(board_irq_acknowledge(), 41u);
  EXPECT_EQ(board_irq_acknowledge(), 40u);
  EXPECT_EQ(board_irq_acknowledge(), 300u);
  EXPECT_EQ(board_irq_acknowledge(), BOARD_IRQ_SPURIOUS);
  board_irq_end(40);
  board_irq_end(300);
  EXPECT_EQ(board_irq_acknowledge(), BOARD_IRQ_SPURIOUS);  // edges were consumed
  board_irq_end(41);
  EXPECT_EQ(board_irq_acknowledge(), 41u);  // the level is still held
  board_irq_end(41);
  board_irq_set_level(41, 0);
  EXPECT_EQ(board_irq_acknowledge(), BOARD_IRQ_SPURIOUS);
  EXPECT_TRUE(board_irq_is_pending(77));
  board_unlock();
}

TEST(BoardClock, RunForStopsTheBoardAtItsDeadline) {
  board_up b(BOARD_CLOCK_VIRTUAL, 3 * BOARD_COUNTS_PER_SECOND);
  board_lock();
  EXPECT_EQ(board_idle_wait_locked(), 1);
  EXPECT_EQ(board_clock_now(), 3 * BOARD_COUNTS_PER_SECOND);
  EXPECT_EQ(board_exit_status(), 0);
  board_unlock();
}

// A compare value at the counter's far end (a driver's "never") lies
// beyond what the host's time can say: the processor's wait towards it on
// the real clock still sleeps until something wakes it.
TEST(BoardClock, AWaitTowardsTheCountersFarEndSleepsUntilWoken) {
  board_up b(BOARD_CLOCK_REAL);
  const uint32_t f = BOARD_TICK_FRAME_BASE;
  board_reg_write32(f + 0x24, 0xFFFFFFFFu);
  board_reg_write32(f + 0x20, 0);
  board_reg_write32(f + 0x2C, 1);
  board_lock();
  bool woken = false;
  // It gets the lock only once the wait below has let it go.
  std::thread waker([&] {
    board_lock();
    woken = true;
    board_kick_locked();
    board_unlock();
  });
  EXPECT_EQ(board_idle_wait_locked(), 0);
  EXPECT_TRUE(woken);
  board_unlock();
  waker.join();
}

TEST(BoardCpu, ResetStateAndSystemRegisters) {
  board_up b;
  EXPECT_EQ(board_cpsr_read() & BOARD_CPSR_MODE_MASK, BOARD_CPSR_MODE_SVC);
  EXPECT_TRUE(board_cpsr_read() & BOARD_CPSR_I);
  board_sysreg_write(BOARD_SYSREG_DACR, 0x55555555u);
  EXPECT_EQ(board_sysreg_read(BOARD_SYSREG_DACR), 0x55555555u);
  board_cache_maint(BOARD_MAINT_TLB_INVALIDATE_ALL, 0);
  board_cache_maint(BOARD_MAINT_TLB_INVALIDATE_ALL, 0);
  EXPECT_EQ(board_cache_maint_count(BOARD_MAINT_TLB_INVALIDATE_ALL), 2u);
}

}  // namespace

namespace {

uint32_t g_warm_entries;
void warm_entry() { g_warm_entries++; }

TEST(BoardSecureMonitor, WarmBootAddressAndPowerCollapseReenterTheImage) {
  board_up b;
  uint32_t block[32] = {};
  block[0] = 6;
  block[2] = reinterpret_cast<uint32_t>(&warm_entry);
  block[12] = 4;
  EXPECT_EQ(board_smc(BOARD_SMC_ARMV8_PROBE, nullptr, 0), 1);
  EXPECT_EQ(board_smc(BOARD_SMC_WARM_BOOT_ADDR, block, 32), 0);
  EXPECT_EQ(board_warm_boot_address(), reinterpret_cast<uint32_t>(&warm_entry));
  board_sysreg_write(BOARD_SYSREG_DACR, 0x55555555u);
  board_lock();
  board_irq_enable(77, 1);
  board_irq_pulse(77);  // the wake-up interrupt
  board_unlock();
  g_warm_entries = 0;
  const uint32_t standby[2] = {0x00000004u, reinterpret_cast<uint32_t>(&warm_entry)};
  EXPECT_EQ(board_smc(BOARD_SMC_PSCI_CPU_SUSPEND, standby, 2), 0);
  EXPECT_EQ(g_warm_entries, 0u);  // no power lost: the core keeps its state
  EXPECT_EQ(board_sysreg_read(BOARD_SYSREG_DACR), 0x55555555u);
  const uint32_t power_down[2] = {0x40000004u, reinterpret_cast<uint32_t>(&warm_entry)};
  EXPECT_EQ(board_smc(BOARD_SMC_PSCI_CPU_SUSPEND, power_down, 2), 0);
  EXPECT_EQ(g_warm_entries, 1u);
  EXPECT_EQ(board_power_collapse_count(), 1u);
  EXPECT_EQ(board_sysreg_read(BOARD_SYSREG_DACR), 0u);  // the core's registers were lost
}

std::vector<std::string> log_lines(const std::string &path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    size_t close = line.find("] ");
    lines.push_back(line[0] == '[' && close != std::string::npos ? line.substr(close + 2) : line);
  }
  return lines;
}

// The copy of the console under the state starts empty at each open, holds
// the platform trace without --console and module lines beside it, shows a
// message with line breaks as one line, and keeps each line whole while two
// threads trace at once.
TEST(BoardConsole, TheLogHoldsEveryLineOfThisBootWholeAndOneLinePerMessage) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("hx300-board-console-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string log = (dir / "console.log").string();
  {
    std::ofstream old(log);
    old << "a line of an earlier boot\n";
  }
  board_up b;  // without --console
  ASSERT_EQ(board_console_log_open(dir.string().c_str()), 0);
  board_trace("ZUBO registered \nStart ID - %d \nEnd ID - %d \n", 65786, 65836);
  board_trace_module("txm: module %s started (id %d)", "m.mbn", 7);
  constexpr int kLines = 400;
  auto tracer = [](char tag) {
    for (int i = 0; i < kLines; i++) board_trace("%c %04d %s", tag, i, std::string(100, tag).c_str());
  };
  std::thread other(tracer, 'x');
  tracer('y');
  other.join();
  board_console_log_close();
  board_trace("after the close");

  std::vector<std::string> lines = log_lines(log);
  ASSERT_EQ(lines.size(), 2u + 2 * kLines);
  EXPECT_EQ(lines[0], "ZUBO registered Start ID - 65786 End ID - 65836");
  EXPECT_EQ(lines[1], "txm: module m.mbn started (id 7)");
  int seen[2] = {0, 0};
  for (size_t i = 2; i < lines.size(); i++) {
    const std::string &l = lines[i];
    ASSERT_EQ(l.size(), 107u) << l;
    const int t = l[0] == 'x' ? 0 : 1;
    EXPECT_EQ(l, std::string(1, l[0]) + " " + std::string(4 - std::to_string(seen[t]).size(), '0') +
                     std::to_string(seen[t]) + " " + std::string(100, l[0]));
    seen[t]++;
  }
  EXPECT_EQ(seen[0], kLines);
  EXPECT_EQ(seen[1], kLines);

  // A link where the log would be is not followed.
  fs::remove(log);
  fs::path target = dir / "elsewhere";
  fs::create_symlink(target, log);
  EXPECT_EQ(board_console_log_open(dir.string().c_str()), -1);
  EXPECT_FALSE(fs::exists(target));
  fs::remove_all(dir);
}

}  // namespace
