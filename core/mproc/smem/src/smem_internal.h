// Test access to shared memory's local state.
#ifndef SMEM_INTERNAL_H
#define SMEM_INTERNAL_H

// Forgets the region, the OS lock and the register block, for a test that
// boots a fresh kernel and board (called while the kernel still runs).
void smem_reset_state(void);
void smem_lock_reset_state(void);
void smem_log_reset_state(void);

#endif
