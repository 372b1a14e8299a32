// Board internals shared by its models; nothing outside platform/board includes this.
#ifndef BOARD_INTERNAL_H
#define BOARD_INTERNAL_H

#include "board.h"

void board_clock_init(const board_config *cfg);
void board_clock_fini(void);
void board_cpu_init(void);
void board_intc_init(void);
void board_mem_init(void);
void board_mem_fini(void);
void board_timer_frames_init(void);
void board_timer_frames_fini(void);
void board_stop_init(void);
void board_reset_init(void);

/* Condition variable tied to the machine lock, for waits inside the board. */
void board_wait_event_locked(const uint64_t *deadline_counts);

#endif
