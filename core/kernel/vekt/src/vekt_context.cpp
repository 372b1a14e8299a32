// The processor's context as the blocking calls need to know it: interrupt
// handler, masked interrupts, or the kernel's initialisation.
#include "board.h"
#include "tx_api.h"
#include "vekt_internal.h"

namespace vekt {

// Identify answers none in an interrupt, so a thread identified is in none,
// and the interrupt question is asked only when no thread is.
bool init_context() { return tx_thread_identify() == nullptr && !tx_port_in_interrupt(); }

}  // namespace vekt

extern "C" int vekt_isr_context(void) { return tx_port_in_interrupt() ? 1 : 0; }

// Initialisation runs with interrupts masked by design; only a mask set
// where threads or handlers run can stop a wait from ever ending.
extern "C" int vekt_irq_disabled(void) {
  if (vekt::init_context()) return 0;
  return (board_cpsr_read() & BOARD_CPSR_I) ? 1 : 0;
}
