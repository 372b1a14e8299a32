// A small start-up table for the framework's tests: initialisers and tasks in
// groups 0, 1, 2, 3, 6 and 7 that note what they see, and tasks that stop
// (or fail to stop) at shutdown.
#ifndef RCINIT_TEST_TABLE_H
#define RCINIT_TEST_TABLE_H

#include "rcinit.h"

namespace rct {

extern const rcinit_table_desc test_table;

// What the entries saw.
struct observed {
  bool g1_fast_ready;
  bool g1_slow_ready;
  bool g2_saw_both_ready;
  bool spawned_ready_when_spawn_returned;
  uint32_t g7_termfn_remaining_ms;
  uint32_t g3_termfn_remaining_ms;
  bool g0_termfn_ran;
  bool g2_termfn_ran;
};
extern observed seen;

} // namespace rct

#endif
