/* The kernel's 10 ms tick, from its own frame of the chip's system timer. */
#ifndef TICK_TIMER_H
#define TICK_TIMER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TICK_TIMER_FRAME 0x0B025000u
#define TICK_TIMER_IRQ 42u
#define TICK_TIMER_COUNTS_PER_TICK 192000u

void tick_timer_enable(uint32_t enable);
void tick_timer_read_count(uint64_t *out);
void tick_timer_set_compare(uint64_t value, uint64_t *out);
void tick_timer_isr(void *context);
void tick_timer_rearm(uint64_t count);
/* After the idle thread's sleep: tells the kernel of the ticks it missed,
 * re-arms the tick and unmasks interrupts. Only "Idle" may call it. */
void vekt_tick_resume(void);
/* Start-up initialiser of group 0: starts the tick. */
void vekt_timer_task(void);

#ifdef __cplusplus
}
#endif

#endif
