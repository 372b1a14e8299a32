/* The lock of the firmware-update state reader: the serial bridge's start-up
 * locks it around its reads of the state partition "0:T_FOTA_STAT". */
#ifndef FOTA_STAT_LOCK_H
#define FOTA_STAT_LOCK_H

#include "vekt.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Null until the first fota_stat_lock_init that finds memory; never freed. */
extern vekt_mutex_t *fota_stat_lock;

/* Creates the lock when there is none yet. Out of memory it stays null,
 * unreported, and the next call tries again. */
void fota_stat_lock_init(void);

/* The update-running mark: set at start-up when the stored state record is
 * valid and its state is an update phase (below 0xF001). The firmware
 * update's own API publishes the same two calls. */
void fota_running_set(void);
uint32_t fota_running_get(void);

/* Reads the record at the start of "0:T_FOTA_STAT" (up to nine tries at the
 * partition) and sets the mark by its state; 1 read, 0 not. */
uint32_t tlx_bridge_fota_state_check(void);

#ifdef __cplusplus
}
#endif

#endif
