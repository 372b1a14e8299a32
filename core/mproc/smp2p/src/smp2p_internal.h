// SMP2P's deferred work and test access to its local state.
#ifndef SMP2P_INTERNAL_H
#define SMP2P_INTERNAL_H

#include <stdint.h>

// The work of an interrupt from remote (the remote's deferred routine).
void smp2p_remote_isr(uint32_t remote);
// Frees every handle and deregisters the interrupts (tests).
void smp2p_reset_state(void);

#endif
