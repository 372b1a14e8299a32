// The interrupt controller as the processor sees it: per-line enable,
// trigger, priority, pending and active state, acknowledge and end.
#include <string.h>

#include "board_internal.h"

namespace {
struct irq_line {
  bool enabled;
  bool pending;
  bool active;
  bool level;  // the source's current level, for level-triggered lines
  board_irq_trigger trigger;
  uint8_t priority;
};
irq_line g_lines[BOARD_IRQ_LINES];
// Lines that could be taken now (enabled, pending, not active), one bit each,
// so that the check made at every preemption point costs sixteen loads.
uint32_t g_takeable[BOARD_IRQ_LINES / 32];

void update(uint32_t line) {
  const irq_line &l = g_lines[line];
  uint32_t bit = 1u << (line % 32);
  if (l.enabled && l.pending && !l.active) {
    g_takeable[line / 32] |= bit;
  } else {
    g_takeable[line / 32] &= ~bit;
  }
}
}  // namespace

void board_intc_init(void) {
  memset(g_lines, 0, sizeof g_lines);
  memset(g_takeable, 0, sizeof g_takeable);
  for (auto &l : g_lines) l.priority = 0xA0;
}

extern "C" void board_irq_set_level(uint32_t line, int asserted) {
  if (line >= BOARD_IRQ_LINES) return;
  irq_line &l = g_lines[line];
  l.level = asserted != 0;
  if (l.trigger == BOARD_IRQ_LEVEL) {
    l.pending = l.level;
  } else if (asserted) {
    l.pending = true;
  }
  update(line);
  if (l.pending) board_kick_locked();
}

extern "C" void board_irq_pulse(uint32_t line) {
  if (line >= BOARD_IRQ_LINES) return;
  g_lines[line].pending = true;
  update(line);
  board_kick_locked();
}

extern "C" void board_irq_enable(uint32_t line, int enabled) {
  if (line >= BOARD_IRQ_LINES) return;
  g_lines[line].enabled = enabled != 0;
  update(line);
  if (enabled && g_lines[line].pending) board_kick_locked();
}

extern "C" void board_irq_set_trigger(uint32_t line, board_irq_trigger trigger) {
  if (line >= BOARD_IRQ_LINES) return;
  g_lines[line].trigger = trigger;
  if (trigger == BOARD_IRQ_LEVEL) g_lines[line].pending = g_lines[line].level;
  update(line);
}

extern "C" void board_irq_set_priority(uint32_t line, uint8_t priority) {
  if (line < BOARD_IRQ_LINES) g_lines[line].priority = priority;
}

extern "C" int board_irq_is_pending(uint32_t line) { return line < BOARD_IRQ_LINES && g_lines[line].pending; }

extern "C" void board_irq_clear_pending(uint32_t line) {
  if (line >= BOARD_IRQ_LINES) return;
  irq_line &l = g_lines[line];
  // A level line stays pending while its source holds it.
  l.pending = l.trigger == BOARD_IRQ_LEVEL && l.level;
  update(line);
}

static int best_line(void) {
  int best = -1;
  for (uint32_t w = 0; w < BOARD_IRQ_LINES / 32; w++) {
    for (uint32_t bits = g_takeable[w]; bits; bits &= bits - 1) {
      int i = (int)(w * 32 + (uint32_t)__builtin_ctz(bits));
      if (best < 0 || g_lines[i].priority < g_lines[best].priority) best = i;
    }
  }
  return best;
}

extern "C" int board_irq_cpu_asserted(void) { return best_line() >= 0; }

extern "C" uint32_t board_irq_acknowledge(void) {
  int line = best_line();
  if (line < 0) return BOARD_IRQ_SPURIOUS;
  irq_line &l = g_lines[line];
  l.active = true;
  if (l.trigger == BOARD_IRQ_EDGE) l.pending = false;
  update((uint32_t)line);
  return (uint32_t)line;
}

extern "C" void board_irq_end(uint32_t line) {
  if (line >= BOARD_IRQ_LINES) return;
  irq_line &l = g_lines[line];
  l.active = false;
  if (l.trigger == BOARD_IRQ_LEVEL) l.pending = l.level;
  update(line);
}
