/* The processor's idle entries, for device models and the tests that stand
 * in for one: a model that must let the processor reach its wait (or finish
 * its reaction to a line) first waits for the next entry. */
#ifndef BOARD_IDLE_H
#define BOARD_IDLE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* How many times the processor has gone idle (nothing to run, no line to
 * take) since the board came up (lock held). */
uint64_t board_idle_count_locked(void);

#ifdef __cplusplus
}
#endif

#endif
