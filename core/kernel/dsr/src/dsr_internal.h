// The deferred-service framework's one state record, shared by the object
// operations and the workers.
#ifndef DSR_INTERNAL_H
#define DSR_INTERNAL_H

#include <stdint.h>

#include "dsr.h"
#include "vekt.h"

constexpr uint32_t kDsrKinds = 2;
constexpr uint32_t kDsrIsrWorkers = 4;
constexpr uint32_t kDsrWorkloopWorkers = 2;

struct dsr_worker {
  vekt_thread_attr_t attr;
  vekt_thread_t thread;
  volatile uint8_t busy;
  uint8_t index; // also its bit in the group's signal
  uint8_t kind;
};

struct dsr_worker_group {
  vekt_signal_t signal;
  dsr_worker *workers;
  uint32_t last_signalled;
};

struct dsr_kind_state {
  uint32_t worker_count;
  dsr_worker_group *group;
  dsr_obj *head; // highest priority first, equal priorities in enqueue order
};

struct dsr_state_type {
  volatile bool initialised; // both worker sets exist
  dsr_kind_state kinds[kDsrKinds];
  vekt_mutex_t workloop_lock; // the task-level list; the interrupt-level list masks interrupts
};

extern dsr_state_type dsr_state;

// Holds the pending list of one kind; a kind other than the two is fatal.
class dsr_list_guard {
public:
  explicit dsr_list_guard(uint8_t kind);
  ~dsr_list_guard();
  dsr_list_guard(const dsr_list_guard &) = delete;
  dsr_list_guard &operator=(const dsr_list_guard &) = delete;

private:
  uint8_t kind_;
  uint32_t posture_ = 0;
};

void *dsr_worker_main(void *argument);

// A fresh framework for a test that boots a fresh kernel: the previous
// run's workers and heap are gone with it.
void dsr_reset();

#endif
