/* The sleep framework: the idle hook and its three plugins, the NPA
 * resources that steer them ("/sleep/idle/plugin", "/core/cpu/latency",
 * "/core/cpu/latency/usec", "/core/cpu/wakeup", "/core/cpu/vdd",
 * "/rail/vdd_dig"), the solver hook and the start-up entry "sleep_init". */
#ifndef SLEEP_OS_H
#define SLEEP_OS_H

#include <stdint.h>

#include "sleep_solver.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Target configuration: the sleep path's own costs (timeticks). */
typedef struct sleep_target_config {
  uint32_t enter_overhead;
  uint32_t exit_overhead;
  uint32_t reserved;
  uint32_t sleep_cpu_frequency;
} sleep_target_config;

/* States of "/sleep/idle/plugin". */
#define SLEEP_PLUGIN_DEFAULT 0u
#define SLEEP_PLUGIN_SWFI_ONLY 1u
#define SLEEP_PLUGIN_TICK_ONLY 2u

void sleep_init(void);
void sleep_os_idle_hook(uint64_t duration);
void sleep_os_set_idle_function(void (*plugin)(void));
void sleep_os_perform_lpm(void);
void sleep_os_swfi_only(void);
void sleep_os_tick_only(void);
uint64_t sleep_os_get_hard_deadline(void);
uint64_t sleep_os_get_timer_deadline(void);
uint64_t sleep_os_get_hard_wakeup_duration(void);
void sleep_os_offset_deadline(uint64_t delta);
void sleep_solver_set(const sleep_solver_type *solver);
uint32_t sleep_os_cycle_id(void);
/* Cycles that entered a mode since start, by synthesized mode index. */
uint32_t sleep_os_mode_entries(uint32_t mode_index);

#ifdef __cplusplus
}
#endif

#endif
