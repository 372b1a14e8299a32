// The classic DCVS algorithm's state: load-following over fixed sample
// periods, one plan step at a time when the average crosses the step's
// thresholds for the configured number of samples.
#ifndef DCVS_CLASSIC_H
#define DCVS_CLASSIC_H

#include <stdint.h>

#include "dcvs_internal.h"

constexpr uint32_t CLASSIC_CLOCK_FAILED = 9999;
constexpr uint32_t CLASSIC_MAX_LEVELS = 8;

struct classic_threshold {
  uint32_t lower;
  uint32_t upper;
};

struct classic_state {
  ULogHandle log;
  uint32_t current_mips;
  const dcvs_plan_entry *plan;
  npa_resource *clock_resource;
  npa_query_handle clock_query;
  uint32_t last_clock_mips;
  uint32_t clock_mips;
  uint32_t running;
  uint64_t idle_start, idle_stop;
  uint64_t sys_start, sys_stop;
  uint32_t timer_slot;
  uint32_t timer_running;
  uint32_t samples_to_lower, samples_to_raise;
  uint32_t lower_mask, raise_mask;
  uint32_t lower_pattern, raise_pattern;
  uint32_t history;
  uint32_t index;
  uint32_t max_index;
  uint32_t sample_period;
  uint64_t acc_ticks;
  uint64_t acc_busy;
  classic_threshold thresholds[CLASSIC_MAX_LEVELS];
};

extern const dcvs_algorithm dcvs_classic_algorithm;

// The last average, MIPS x 10, shared by every context.
uint32_t classic_avg_mips_x10(void);

#endif
