// The kernel tick of a benchmark's boot: the tick timer frame's interrupt,
// programmed one tick ahead each time, as the boot path does. Tasks that
// sleep in ticks (the diagnostic task's drain timer, the IP stack's and
// TCP's timers) need it; call bench_tick_start from the kernel's define.
#ifndef BENCH_TICK_H
#define BENCH_TICK_H

#include <stdint.h>

#include "board.h"
#include "tx_port.h"

namespace bench_tick {

inline uint64_t frame_count() {
  uint32_t hi, lo, hi2;
  do {
    hi = board_reg_read32(BOARD_TICK_FRAME_BASE + 0x04);
    lo = board_reg_read32(BOARD_TICK_FRAME_BASE + 0x00);
    hi2 = board_reg_read32(BOARD_TICK_FRAME_BASE + 0x04);
  } while (hi != hi2);
  return (uint64_t)hi << 32 | lo;
}

inline void program(uint64_t from) {
  const uint64_t cmp = from + TX_PORT_COUNTS_PER_TICK;
  board_reg_write32(BOARD_TICK_FRAME_BASE + 0x24, (uint32_t)(cmp >> 32));
  board_reg_write32(BOARD_TICK_FRAME_BASE + 0x20, (uint32_t)cmp);
  board_reg_write32(BOARD_TICK_FRAME_BASE + 0x2C, 1);
}

inline void irq_entry() {
  board_lock();
  const uint32_t line = board_irq_acknowledge();
  board_unlock();
  if (line == BOARD_TICK_FRAME_IRQ) {
    board_reg_write32(BOARD_TICK_FRAME_BASE + 0x2C, 0);
    tx_port_tick();
    program(frame_count());
  }
  board_lock();
  board_irq_end(line);
  board_unlock();
}

}  // namespace bench_tick

inline void bench_tick_start() {
  board_set_irq_entry(bench_tick::irq_entry);
  board_lock();
  board_irq_enable(BOARD_TICK_FRAME_IRQ, 1);
  board_unlock();
  bench_tick::program(bench_tick::frame_count());
}

#endif
