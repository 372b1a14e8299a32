// What the OS layer's files share, and what its tests look at.
#ifndef HSU_OS_INTERNAL_H
#define HSU_OS_INTERNAL_H

#include <stdint.h>

extern "C" {
void hsu_os_sync_reset(void);
void hsu_timer_reset(void);
void jos_task_reset(void);
uint32_t hsu_os_sync_timeouts_without_timeout(void);
}

#endif
