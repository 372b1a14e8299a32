// The boot the monitor-call tests share: the kernel's heap and the monitor
// call layer brought up afresh around the body, and put back after it.
#ifndef SCM_MONITOR_ENV_H
#define SCM_MONITOR_ENV_H

#include <gtest/gtest.h>

#include <functional>

#include "bam_env.h"
#include "scm.h"
#include "vekt_mem.h"

inline void with_monitor_calls(const std::function<void()> &body, board_clock_mode clock = BOARD_CLOCK_VIRTUAL) {
  bmt::run([&] {
    vekt_mem_init(nullptr);
    ASSERT_EQ(vekt_mem_heap_region_init(), 0);
    scm_reset_for_test();
    ASSERT_EQ(scm_init(), 0);
    body();
    scm_reset_for_test();
  }, clock);
}

#endif
