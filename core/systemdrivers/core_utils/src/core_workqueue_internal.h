// Test hook of the work queues: the two locks all queues share.
#ifndef CORE_WORKQUEUE_INTERNAL_H
#define CORE_WORKQUEUE_INTERNAL_H

// Forgets the shared locks, for a test that boots a fresh kernel: the
// previous run's mutexes went with the previous kernel.
void core_workqueue_reset();

#endif
