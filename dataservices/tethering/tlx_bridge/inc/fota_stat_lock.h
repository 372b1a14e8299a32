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

#ifdef __cplusplus
}
#endif

#endif
