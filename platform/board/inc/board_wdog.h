/* The application processor's hardware watchdog: a counter on the 32 kHz
 * sleep clock that raises the bark interrupt when it reaches the bark time
 * and resets the chip (the bite) when it reaches the bite time, unless a
 * write to the reset register restarts it first. */
#ifndef BOARD_WDOG_H
#define BOARD_WDOG_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BOARD_WDOG_BASE 0x0B017000u
#define BOARD_WDOG_SIZE 0x1000u
#define BOARD_WDOG_RESET 0x04u     /* write 1: restart the counter (the pet) */
#define BOARD_WDOG_ENABLE 0x08u    /* 1 counts, 0 stops */
#define BOARD_WDOG_STATUS 0x0Cu    /* read: the counter's ticks since the last restart */
#define BOARD_WDOG_BARK_TIME 0x10u
#define BOARD_WDOG_BITE_TIME 0x14u
#define BOARD_WDOG_BARK_IRQ 19u
#define BOARD_WDOG_HZ 32768u

/* While the processor waits in the secure world's peer, a host process
 * whose work takes what the host gives it (a sanitised RSA signature on a
 * loaded host, half a second and more) where the chip's secure world takes
 * milliseconds, the counter stands still; the machine lock held. */
void board_wdog_freeze_locked(int frozen);

/* Test views; each takes the machine lock itself. */
uint32_t board_wdog_kicks(void);  /* restarts since bring-up */
uint32_t board_wdog_barks(void);  /* bark interrupts raised */

#ifdef __cplusplus
}
#endif

#endif
