// The interrupt controller as the processor sees it: per-line enable,
// trigger, priority, target, group, pending and active state, the
// distributor's and CPU interface's group enables and the priority mask,
// acknowledge and end. The GIC register front end (board_gic.cpp) and the
// device models both drive this one state.
#include <string.h>

#include "board_gic.h"
#include "board_internal.h"

namespace {
struct irq_line {
  bool enabled;
  bool pending;
  bool active;
  bool level;  // the source's current level, for level-triggered lines
  board_irq_trigger trigger;
  uint8_t priority;
  uint8_t target;
  uint8_t group;
};
irq_line g_lines[BOARD_IRQ_LINES];
// Lines that could be taken now (enabled, pending, not active, above the
// priority mask), one bit each, so that the check made at every preemption
// point costs sixteen loads.
uint32_t g_takeable[BOARD_IRQ_LINES / 32];
uint32_t g_dist_groups;  // distributor control: bit 0 group 0, bit 1 group 1
uint32_t g_cpu_groups;   // CPU interface control, the same bits
uint8_t g_priority_mask;

bool signalled(const irq_line &l) {
  return l.enabled && l.pending && !l.active && l.priority < g_priority_mask;
}

void update(uint32_t line) {
  uint32_t bit = 1u << (line % 32);
  if (signalled(g_lines[line])) {
    g_takeable[line / 32] |= bit;
    board_attention_raise_locked(BOARD_ATTENTION_IRQ);
  } else if (g_takeable[line / 32] & bit) {
    g_takeable[line / 32] &= ~bit;
    uint32_t any = 0;
    for (uint32_t w : g_takeable) any |= w;
    if (!any) board_attention_drop_locked(BOARD_ATTENTION_IRQ);
  }
}

void update_all() {
  for (uint32_t i = 0; i < BOARD_IRQ_LINES; i++) update(i);
}

bool group_open(const irq_line &l) {
  uint32_t bit = 1u << (l.group & 1u);
  return (g_dist_groups & bit) && (g_cpu_groups & bit);
}
}  // namespace

void board_intc_init(void) {
  memset(g_lines, 0, sizeof g_lines);
  memset(g_takeable, 0, sizeof g_takeable);
  board_attention_drop_locked(BOARD_ATTENTION_IRQ);
  for (auto &l : g_lines) l.priority = 0xA0;
  // Software-generated interrupts are edges by construction.
  for (uint32_t i = 0; i < BOARD_GIC_SGI_LINES; i++) g_lines[i].trigger = BOARD_IRQ_EDGE;
  // The boot ROM hands over the controller open (group 0 enabled, no
  // priority masked), so code that drives it through the board_irq_ calls
  // alone sees every line; the interrupt driver programs it again.
  g_dist_groups = 1;
  g_cpu_groups = 1;
  g_priority_mask = 0xFF;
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
  if (line >= BOARD_IRQ_LINES) return;
  g_lines[line].priority = priority;
  update(line);
  if (g_lines[line].pending) board_kick_locked();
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
      if (!group_open(g_lines[i])) continue;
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

// ---- the GIC front end's view ----------------------------------------------

void board_intc_line_get(uint32_t line, board_intc_line_state *out) {
  *out = board_intc_line_state{};
  if (line >= BOARD_IRQ_LINES) return;
  const irq_line &l = g_lines[line];
  out->enabled = l.enabled;
  out->pending = l.pending;
  out->active = l.active;
  out->edge = l.trigger == BOARD_IRQ_EDGE;
  out->priority = l.priority;
  out->target = l.target;
  out->group = l.group;
}

void board_intc_set_active(uint32_t line, int active) {
  if (line >= BOARD_IRQ_LINES) return;
  g_lines[line].active = active != 0;
  update(line);
  if (!active && g_lines[line].pending) board_kick_locked();
}

void board_intc_set_target(uint32_t line, uint8_t target) {
  if (line < BOARD_IRQ_LINES) g_lines[line].target = target;
}

void board_intc_set_group(uint32_t line, int group) {
  if (line >= BOARD_IRQ_LINES) return;
  g_lines[line].group = group ? 1 : 0;
  board_kick_locked();
}

void board_intc_set_groups(uint32_t distributor, uint32_t cpu) {
  g_dist_groups = distributor & 3u;
  g_cpu_groups = cpu & 3u;
  board_kick_locked();
}

uint32_t board_intc_distributor_groups(void) { return g_dist_groups; }
uint32_t board_intc_cpu_groups(void) { return g_cpu_groups; }

void board_intc_set_priority_mask(uint8_t mask) {
  g_priority_mask = mask;
  update_all();
  board_kick_locked();
}

uint8_t board_intc_priority_mask(void) { return g_priority_mask; }

uint32_t board_intc_highest_pending(void) {
  // What is waiting, whatever the priority mask says: sleep asks this to
  // decide whether a wake-up is already due.
  int best = -1;
  for (uint32_t i = 0; i < BOARD_IRQ_LINES; i++) {
    const irq_line &l = g_lines[i];
    if (!l.enabled || !l.pending || l.active || !group_open(l)) continue;
    if (best < 0 || l.priority < g_lines[best].priority) best = (int)i;
  }
  return best < 0 ? BOARD_IRQ_SPURIOUS : (uint32_t)best;
}

uint8_t board_intc_running_priority(void) {
  uint8_t running = 0xFF;
  for (const irq_line &l : g_lines)
    if (l.active && l.priority < running) running = l.priority;
  return running;
}
