// The deferred-service workers' group-0 start-up entries (their priorities
// and stacks), for tests that boot the workers through a table of their own.
#ifndef DSR_RCINIT_H
#define DSR_RCINIT_H

#include "rcinit_table_build.h"

#define DSR_RCINIT_WORKERS                            \
  RCINIT_TASK(dsr_isr_0, nullptr, 4, 0x800);          \
  RCINIT_TASK(dsr_isr_1, nullptr, 4, 0x800);          \
  RCINIT_TASK(dsr_isr_2, nullptr, 4, 0x800);          \
  RCINIT_TASK(dsr_isr_3, nullptr, 4, 0x800);          \
  RCINIT_TASK(dsr_workloop_0, nullptr, 147, 0x800);   \
  RCINIT_TASK(dsr_workloop_1, nullptr, 147, 0x800)

#define DSR_RCINIT_WORKER_REFS                                                                  \
  RCINIT_REF(dsr_isr_0), RCINIT_REF(dsr_isr_1), RCINIT_REF(dsr_isr_2), RCINIT_REF(dsr_isr_3), \
      RCINIT_REF(dsr_workloop_0), RCINIT_REF(dsr_workloop_1)

#endif
