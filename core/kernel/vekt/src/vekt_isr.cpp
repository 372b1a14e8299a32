// The kernel's IRQ entry: take the interrupt at the GIC CPU interface, hand
// its line to the installed hook (the interrupt controller's dispatcher),
// and end it there.
#include "board.h"
#include "board_gic.h"
#include "vekt.h"

namespace {

constexpr uint32_t kLineMask = 0x3FFu;
// 1020 to 1023 are the interface's special numbers: nothing was taken, so
// there is nothing to end.
constexpr uint32_t kFirstSpecial = 1020u;

vekt_isr_hook_fn g_hook;

void irq_entry() {
  uint32_t ack = board_reg_read32(BOARD_GIC_CPU_BASE + BOARD_GICC_IAR);
  uint32_t line = ack & kLineMask;
  if (line >= kFirstSpecial) return;
  vekt_isr_hook_fn hook = g_hook;
  if (hook) hook(line);
  // The whole acknowledge word goes back: for a software interrupt it names
  // the processor that raised it.
  board_reg_write32(BOARD_GIC_CPU_BASE + BOARD_GICC_EOIR, ack);
}

}  // namespace

extern "C" void vekt_isr_hook_set(vekt_isr_hook_fn hook) {
  g_hook = hook;
  board_set_irq_entry(hook ? irq_entry : nullptr);
}
