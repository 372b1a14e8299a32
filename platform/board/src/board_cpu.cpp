// Cortex-A7 state that the firmware writes: CPSR, the CP15 system registers
// of the boot path, and counted cache and TLB maintenance.
#include "board_internal.h"

namespace {
uint32_t g_cpsr;
uint32_t g_sysreg[BOARD_SYSREG_COUNT];
uint32_t g_maint[BOARD_MAINT_COUNT];
board_irq_entry_fn g_irq_entry;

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
  // Out of reset: supervisor mode, IRQ, FIQ and aborts masked, MMU and caches off.
  g_cpsr = BOARD_CPSR_MODE_SVC | BOARD_CPSR_I | BOARD_CPSR_F | BOARD_CPSR_A;
  for (auto &r : g_sysreg) r = 0;
  g_sysreg[BOARD_SYSREG_SCTLR] = 0x00C50078u;
  g_sysreg[BOARD_SYSREG_FPEXC] = 0;
  for (auto &m : g_maint) m = 0;
  g_irq_entry = nullptr;
}

extern "C" uint32_t board_cpsr_read(void) { return g_cpsr; }

extern "C" void board_cpsr_write(uint32_t value) {
  g_cpsr = value;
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
  board_lock();
  // WFI wakes on a pending line whatever the mask says, and on the end of
  // the run so that a stop reaches an idling image.
  while (!board_irq_cpu_asserted()) {
    if (board_idle_wait_locked()) break;
  }
  board_unlock();
}
