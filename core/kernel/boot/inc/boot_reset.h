// The image's reset entry: where the board jumps once the chip is up.
#ifndef BOOT_RESET_H
#define BOOT_RESET_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Words of the cleared argument block of a block call to the secure monitor. */
#define BOOT_SECURE_ARG_BLOCK_WORDS 32

/* What the boot path asks of the secure monitor: whether it takes block
 * calls, a block call without the call lock, and a legacy register call
 * (its result, > 0 while the monitor wants the call repeated). */
typedef struct {
  int (*block_calls_supported)(void);
  int (*call_block)(uint32_t service_id, const uint32_t *args);
  int32_t (*call_legacy)(uint32_t r0, uint32_t r1, uint32_t r2);
} boot_secure_monitor;

/* Registered by the image before boot_reset_entry(). */
void boot_secure_monitor_set(const boot_secure_monitor *monitor);

/* Runs the image; returns only when the board's run has ended. */
void boot_reset_entry(void);

#ifdef __cplusplus
}
#endif

#endif
