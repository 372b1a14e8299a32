// The interrupt mask pair over the kernel's interrupt control: the kernel
// owns the processor's mask bits, so the pair goes through it.
#include "vekt_intlock.h"

#include "board.h"
#include "tx_api.h"

extern "C" uint32_t vekt_int_lock(void) {
  UINT previous = tx_interrupt_control(TX_INT_DISABLE);
  // The kernel sets IRQ and FIQ together; this pair masks IRQ only, so give
  // FIQ back when it was open.
  if ((previous & BOARD_CPSR_F) == 0) tx_interrupt_control(BOARD_CPSR_I);
  return previous;
}

extern "C" void vekt_int_unlock(uint32_t status) { tx_interrupt_control(status & TX_INT_DISABLE); }
