// Test access to SMSM's local state.
#ifndef SMSM_INTERNAL_H
#define SMSM_INTERNAL_H

// Frees the callbacks, deregisters the interrupts and forgets the words, for
// a test that boots a fresh kernel and board (called while the kernel runs).
void smsm_reset_state(void);

#endif
