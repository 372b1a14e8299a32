/* The sleep framework's solvers: the record a solver is installed with, its
 * input and output, and the lookup-table solver that maps the time to the
 * next wake-up onto at most three candidate modes. */
#ifndef SLEEP_SOLVER_H
#define SLEEP_SOLVER_H

#include <stdint.h>

#include "sleep_lpr.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct sleep_solver_input {
  uint32_t latency_budget;
  uint32_t reserved;
  uint64_t hard_duration;
  uint64_t soft_duration;
  CLprRegistry *registry;
  uint32_t one;
  uint32_t cycle_id;
  sleep_freq_lut *freq_lut;
} sleep_solver_input;

typedef struct sleep_solver_output {
  CLprm *modes[1];
  uint32_t mode_count;
  uint32_t backoff;
  uint32_t enter_latency;
  uint32_t exit_latency;
} sleep_solver_output;

typedef struct sleep_solver_type {
  void (*init)(void);
  void (*deinit)(void);
  void (*solve)(const sleep_solver_input *input, sleep_solver_output *output);
  const char *name;
} sleep_solver_type;

extern const sleep_solver_type sleep_lookup_table_solver;

/* One entry of the mode table: sleep durations above duration (and up to
 * the previous entry's) take the first usable candidate that fits. */
typedef struct sleep_mode_table_entry {
  uint64_t duration;
  int32_t candidate_index[3]; /* -1: none */
  CLprm *candidates[3];       /* resolved at init, null-terminated */
  uint32_t count;
  uint64_t total;
  uint64_t max;
  uint64_t min;
} sleep_mode_table_entry;

void lookup_table_solver_init(void);
void lookup_table_solver_solve(const sleep_solver_input *input, sleep_solver_output *output);
/* The mode table entry for a duration, or null (its statistics counted). */
sleep_mode_table_entry *lookup_table_find(uint64_t duration);
const sleep_mode_table_entry *lookup_table_entries(uint32_t *count);

/* 1 and the entry for exactly this frequency; else 0 and the last entry
 * below it (the list head when there is none). */
int freq_lut_find(uint32_t frequency, sleep_freq_lut **out);
sleep_freq_lut *freq_lut_add(sleep_freq_lut *reference, uint32_t frequency, CLprRegistry *registry);

#ifdef __cplusplus
}
#endif

#endif
