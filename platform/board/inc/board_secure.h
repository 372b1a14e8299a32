/* The secure monitor's ARMv8 call into the secure world. The board is the
 * monitor: it answers the convention probe itself and carries every other
 * call to the secure world's OS, the peer hx_secureworld that it starts at
 * reset on a socket pair of its own. Without the peer a call is refused as
 * the monitor refuses an unknown call. */
#ifndef BOARD_SECURE_H
#define BOARD_SECURE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* regs: r0 function id, r1 arginfo, r2-r4 the first three argument words,
 * r5 the fourth (or the additional-argument buffer's physical address).
 * Answers r0 and ret[0..2] = r1..r3. */
int32_t board_smc_call(const uint32_t regs[6], uint32_t ret[3]);

/* The peer executable; set before board_init. */
void board_secure_use_peer(const char *path);
/* A stand-in monitor for tests: while set it answers every call, the probe
 * too, in place of the board and the peer. */
typedef int32_t (*board_smc_monitor_fn)(const uint32_t regs[6], uint32_t ret[3]);
void board_secure_set_monitor_for_test(board_smc_monitor_fn fn);
/* The peer's process id, -1 without one. */
int board_secure_peer_pid(void);

#ifdef __cplusplus
}
#endif

#endif
