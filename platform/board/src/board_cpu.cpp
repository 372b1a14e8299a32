// Cortex-A7 state that the firmware writes: CPSR, the CP15 system registers
// of the boot path, and counted cache and TLB maintenance.
#include <stdio.h>

#include "board_internal.h"
#include "board_pil.h"
#include "board_secure.h"

namespace {
uint32_t g_cpsr;
uint32_t g_sysreg[BOARD_SYSREG_COUNT];
uint32_t g_maint[BOARD_MAINT_COUNT];
uint32_t g_banked_sp[32];
board_irq_entry_fn g_irq_entry;
uint32_t g_warm_boot_address;
uint32_t g_collapses;
// When IRQs were last masked and last unmasked (board counts), for a
// reset's record: a bite taken at the unmask that ended a long masked
// stretch is told by the stretch.
uint64_t g_masked_at;
uint64_t g_unmasked_at;

void reset_core_state() {
  // Out of reset: supervisor mode, IRQ, FIQ and aborts masked, MMU and caches off.
  g_cpsr = BOARD_CPSR_MODE_SVC | BOARD_CPSR_I | BOARD_CPSR_F | BOARD_CPSR_A;
  g_masked_at = board_clock_now_inline();
  for (auto &r : g_sysreg) r = 0;
  g_sysreg[BOARD_SYSREG_SCTLR] = 0x00C50078u;
  for (auto &sp : g_banked_sp) sp = 0;
}

// An IRQ with no entry installed would stay pending for ever; acknowledge it
// so the processor can go on, and say so.
void unhandled_irq(void) {
  board_lock();
  uint32_t line = board_irq_acknowledge();
  if (line != BOARD_IRQ_SPURIOUS) {
    board_irq_end(line);
    board_irq_enable(line, 0);
  }
  board_unlock();
  board_trace("board: IRQ %u with no vector installed, line disabled", line);
}
}  // namespace

void board_cpu_init(void) {
  reset_core_state();
  g_unmasked_at = 0;
  for (auto &m : g_maint) m = 0;
  g_irq_entry = nullptr;
  g_warm_boot_address = 0;
  g_collapses = 0;
}

extern "C" void board_banked_sp_write(uint32_t mode, uint32_t sp) { g_banked_sp[mode & BOARD_CPSR_MODE_MASK] = sp; }
extern "C" uint32_t board_banked_sp_read(uint32_t mode) { return g_banked_sp[mode & BOARD_CPSR_MODE_MASK]; }

extern "C" uint32_t board_warm_boot_address(void) { return g_warm_boot_address; }
extern "C" uint32_t board_power_collapse_count(void) { return g_collapses; }

// Power collapse: the core stops until an interrupt; a power-down state
// loses the core's registers and re-enters the image at the entry point the
// caller gave (on this host, code addresses are 32 bits like the core's).
static int32_t psci_cpu_suspend(uint32_t power_state, uint32_t entry_point) {
  constexpr uint32_t kPowerDown = 1u << 30;
  board_cpu_wfi();
  if (!(power_state & kPowerDown)) return 0;
  if (!entry_point) return -2;  // INVALID_PARAMETERS
  board_lock();
  g_collapses++;
  reset_core_state();
  board_unlock();
  board_trace("board: power collapse, warm entry at 0x%08x", entry_point);
  reinterpret_cast<board_warm_entry_fn>(entry_point)();
  return 0;
}

// The calls the firmware makes that the board leaves to the secure world.
static const char *smc_name(uint32_t function) {
  return function == 0x0200FE03u ? "the error action, service 254 command 3" : "unknown";
}

extern "C" int32_t board_smc(uint32_t function, const uint32_t *args, uint32_t nargs) {
  switch (function) {
  case BOARD_SMC_ARMV8_PROBE:
    return 1;
  case BOARD_SMC_WARM_BOOT_ADDR:
    // Argument block: word 2 the address, word 12 the flags.
    if (!args || nargs < 13) return -1;
    g_warm_boot_address = args[2];
    return 0;
  case BOARD_SMC_LPM_NOTIFY:
    return 0;
  case BOARD_SMC_PSCI_CPU_SUSPEND:
    if (!args || nargs < 2) return -2;
    return psci_cpu_suspend(args[0], args[1]);
  case BOARD_PIL_INIT_IMAGE:
  case BOARD_PIL_MEM_SETUP:
  case BOARD_PIL_AUTH_RESET:
  case BOARD_PIL_SHUTDOWN: {
    // Image authentication is the secure world's where it runs.
    if (board_secure_peer_pid() > 0 && args && nargs <= 4) {
      uint32_t regs[6] = {function, nargs, 0, 0, 0, 0}, ret[3];
      for (uint32_t i = 0; i < nargs; i++) regs[2 + i] = args[i];
      return board_smc_call(regs, ret);
    }
    return board_pil_smc(function, args, nargs);
  }
  default:
    // The secure world is not linked yet: a call the board does not answer
    // itself is refused as the monitor refuses an unknown call, which the
    // callers expect (the error action's call reports nothing back).
    board_trace("board: secure monitor call 0x%08x (%s) not offered by the board: answered 'not supported'", function,
                smc_name(function));
    return -1;
  }
}

extern "C" uint32_t board_cpsr_read(void) { return g_cpsr; }

extern "C" void board_cpsr_write(uint32_t value) {
  if ((value ^ g_cpsr) & BOARD_CPSR_I) {
    if (value & BOARD_CPSR_I) g_masked_at = board_clock_now_inline();
    else g_unmasked_at = board_clock_now_inline();
  }
  g_cpsr = value;
}

void board_cpu_describe(char *out, size_t size) {
  const uint64_t now = board_clock_now_inline();
  if (g_cpsr & BOARD_CPSR_I) {
    snprintf(out, size, "interrupts: masked for %.3f ms\n", board_ms_since(now, g_masked_at));
  } else {
    // The stretch is known only once both ends were seen in this order.
    const uint64_t stretch = g_unmasked_at >= g_masked_at ? g_unmasked_at - g_masked_at : 0;
    snprintf(out, size, "interrupts: enabled for %.3f ms, masked for %.3f ms before\n",
             board_ms_since(now, g_unmasked_at), board_counts_ms(stretch));
  }
}

extern "C" uint32_t board_sysreg_read(board_sysreg reg) {
  return reg < BOARD_SYSREG_COUNT ? g_sysreg[reg] : 0;
}

extern "C" void board_sysreg_write(board_sysreg reg, uint32_t value) {
  if (reg < BOARD_SYSREG_COUNT) g_sysreg[reg] = value;
}

extern "C" void board_cache_maint(board_maint_op op, uint32_t) {
  if (op < BOARD_MAINT_COUNT) g_maint[op]++;
}

extern "C" uint32_t board_cache_maint_count(board_maint_op op) {
  return op < BOARD_MAINT_COUNT ? g_maint[op] : 0;
}

extern "C" void board_set_irq_entry(board_irq_entry_fn entry) { g_irq_entry = entry; }

extern "C" board_irq_entry_fn board_get_irq_entry(void) { return g_irq_entry ? g_irq_entry : unhandled_irq; }

extern "C" void board_cpu_wfi(void) {
  board_lock_guard lock;
  // WFI wakes on a pending line whatever the mask says, and on the end of
  // the run so that a stop reaches an idling image.
  while (!board_irq_cpu_asserted() && !board_run_end_pending_locked()) {
    if (board_idle_wait_locked()) break;
  }
}
