/* Wake-up statistics: the reason and the actual time of each wake-up from a
 * power collapse, the RPM's master statistics record, and the report the
 * idle cycle logs after every real sleep. */
#ifndef SLEEP_STATS_H
#define SLEEP_STATS_H

#include <stdint.h>

#include "sleep_lpr.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Wake-up reasons: 0 to 2 as the RPM records them, 3 and 4 as the power
 * collapse records them itself. */
#define SLEEP_WAKEUP_RPM_RUDE 0u
#define SLEEP_WAKEUP_RPM_TIMER 1u
#define SLEEP_WAKEUP_TIMER 3u
#define SLEEP_WAKEUP_RUDE 4u

/* Byte offsets in the RPM master statistics record. */
#define SLEEP_RPM_STATS_WAKEUP_IND 0x10u
#define SLEEP_RPM_STATS_BRINGUP_REQ 0x18u
#define SLEEP_RPM_STATS_BRINGUP_ACK 0x20u
#define SLEEP_RPM_STATS_REASON 0x28u
#define SLEEP_RPM_STATS_SLEEP_TRANS 0x2Cu
#define SLEEP_RPM_STATS_WAKE_TRANS 0x30u
#define SLEEP_RPM_STATS_BELOW_VMPM 0x80u

typedef struct sleep_wakeup_report {
  CLprm *mode;
  sleep_freq_lut *freq_lut;
  uint64_t actual;
  uint8_t reason;
  uint32_t ints_pending; /* not measured: all ones */
  uint64_t hard_deadline;
  uint64_t sleep_exit;
  uint64_t expected; /* hard deadline - backoff */
} sleep_wakeup_report;

void sleep_stats_init(void);
void sleep_stats_set_wakeup_reason(uint32_t reason, uint32_t core);
void sleep_stats_set_wakeup_time(uint64_t time, uint32_t core);
uint32_t sleep_stats_take_wakeup_reason(uint32_t core);
uint64_t sleep_stats_take_wakeup_time(uint32_t core);
/* Board address of the RPM's record, or 0 without the MPM's message RAM. */
uint32_t sleep_stats_rpm_record(void);
void sleep_stats_report(const sleep_wakeup_report *report);
/* Reports counted since start (also what the sleep count at shutdown says). */
uint32_t sleep_stats_report_count(void);

/* The modes' actions, for the definitions. */
void sleep_rpm_sync_enter(uint64_t wakeup);
void sleep_rpm_sync_exit(void);

#ifdef __cplusplus
}
#endif

#endif
