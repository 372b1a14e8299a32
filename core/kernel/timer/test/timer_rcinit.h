// The timer services' group-0 start-up entries in their table order, for
// tests and benchmarks that boot the services through a table of their own.
#ifndef TIMER_RCINIT_H
#define TIMER_RCINIT_H

#include "dal.h"
#include "rcinit_table_build.h"
#include "timer.h"

#define TIMER_RCINIT_ENTRIES                           \
  RCINIT_INIT(dalsys, dalsys);                         \
  RCINIT_INIT(timer_init, timer_init);                 \
  RCINIT_TASK(rcinit_worker, nullptr, 70, 0x1800);     \
  RCINIT_INIT(timer_slave1, timer_slave1);             \
  RCINIT_INIT(timer_task, timer_task);                 \
  RCINIT_TASK(rcinit, nullptr, 71, 0x1800);            \
  RCINIT_TASK(tmr_slave1, nullptr, 15, 0x1000);        \
  RCINIT_TASK(timer, nullptr, 11, 0x1000)

#define TIMER_RCINIT_REFS                                                                     \
  RCINIT_REF(dalsys), RCINIT_REF(timer_init), RCINIT_REF(rcinit_worker), RCINIT_REF(timer_slave1), \
      RCINIT_REF(timer_task), RCINIT_REF(rcinit), RCINIT_REF(tmr_slave1), RCINIT_REF(timer)

#endif
