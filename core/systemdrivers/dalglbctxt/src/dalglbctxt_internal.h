// Test access to the global context's local state.
#ifndef DALGLBCTXT_INTERNAL_H
#define DALGLBCTXT_INTERNAL_H

#include <stdint.h>

// Detaches the devices it attached and forgets the area, the chosen lock and
// the local mutex, for a test that boots a fresh kernel and board (called
// while the kernel still runs).
void dalglbctxt_reset_state(void);
// The hardware mutex the combined lock uses, 0 when the spin lock is used
// alone.
uint32_t dalglbctxt_hw_mutex(void);

#endif
