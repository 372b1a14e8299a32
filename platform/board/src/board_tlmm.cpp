// The TLMM pin-multiplexer block: per-pin configuration, in/out and GPIO
// interrupt registers, the direct-connect routing that drives lines 241-248,
// the summary line 240, and the hardware revision register.
#include <string.h>

#include "board_internal.h"
#include "board_tlmm.h"

namespace {
// `pad` is the level as of the last evaluation, so it can differ from pad_level() until sample()
// runs. `status` is a latch: a detected condition sets it, and it stays set when the condition
// ends, until a status write of 0 or a new init.
struct tlmm_pin {
  uint32_t cfg;
  bool out;      // output value bit
  bool ext;      // the level applied from outside
  bool pad;      // the level the pad shows now, as last evaluated
  uint32_t intr_cfg;
  bool status;
};

// The two level fields hold what was last passed to the interrupt controller, not what the pins
// call for now; drive() compares against them.
struct tlmm_state {
  tlmm_pin pins[BOARD_TLMM_PINS];
  uint32_t dir_conn[BOARD_TLMM_DIR_CONN_COUNT];
  uint32_t hw_revision;
  bool summary_level;
  bool dir_conn_level[BOARD_TLMM_DIR_CONN_COUNT];
};
tlmm_state g_tlmm;

// An outside level applied while the pin drives is kept in `ext` and shows again once output
// enable is cleared.
bool pad_level(const tlmm_pin &p) { return (p.cfg & BOARD_TLMM_CFG_OE) ? p.out : p.ext; }

uint32_t detection(const tlmm_pin &p) {
  return (p.intr_cfg & BOARD_TLMM_INTR_DET_MASK) >> BOARD_TLMM_INTR_DET_SHIFT;
}

// Raw status enable alone is enough to latch; such a pin shows its status but never raises the
// summary line, which needs the enable bit too.
bool latching(const tlmm_pin &p) {
  return (p.intr_cfg & (BOARD_TLMM_INTR_ENABLE | BOARD_TLMM_INTR_RAW_STATUS_EN)) != 0;
}

// With the polarity bit clear, a low pad gives false == false, so the pin is active.
bool level_active(const tlmm_pin &p) {
  return pad_level(p) == ((p.intr_cfg & BOARD_TLMM_INTR_POL_HIGH) != 0);
}

// Edge detection needs the previous pad level, so every change of anything
// that can move the pad goes through here.
void sample(tlmm_pin &p) {
  bool now = pad_level(p);
  bool was = p.pad;
  p.pad = now;
  // Sent before the latching test, so pins without interrupts report too. The index comes from
  // pointer distance: `p` must be an element of g_tlmm.pins, never a copy.
  if (now != was) board_uart_pad_changed(static_cast<uint32_t>(&p - g_tlmm.pins), now ? 1 : 0);
  if (!latching(p)) return;
  switch (detection(p)) {
  case BOARD_TLMM_INTR_DET_LEVEL:
    // Runs on every sample, not just on a change: clearing the status while the level is still
    // active latches it again within the same register write.
    if (level_active(p)) p.status = true;
    break;
  case BOARD_TLMM_INTR_DET_RISING:
    if (now && !was) p.status = true;
    break;
  case BOARD_TLMM_INTR_DET_FALLING:
    if (!now && was) p.status = true;
    break;
  // Every remaining detection value counts both edges.
  default:
    if (now != was) p.status = true;
    break;
  }
}

bool routed_to_summary(const tlmm_pin &p) {
  uint32_t target = (p.intr_cfg & BOARD_TLMM_INTR_TARGET_MASK) >> BOARD_TLMM_INTR_TARGET_SHIFT;
  return (p.intr_cfg & BOARD_TLMM_INTR_ENABLE) && !(p.intr_cfg & BOARD_TLMM_INTR_DIR_CONN_EN) &&
         target == BOARD_TLMM_TARGET_APPS;
}

// Only a change is passed on: re-asserting a line that is already high would
// latch it again when the controller has it as an edge.
void drive(uint32_t line, bool *last, bool level) {
  if (*last == level) return;
  *last = level;
  board_irq_set_level(line, level);
}

// Recomputes every line from the pin state, so callers need not know which line a change affects.
// The summary follows the latched status; the direct-connect lines follow the live pad and ignore
// status, detection and the enable bit.
void update_lines() {
  bool summary = false;
  for (const tlmm_pin &p : g_tlmm.pins) {
    if (p.status && routed_to_summary(p)) summary = true;
  }
  drive(BOARD_TLMM_SUMMARY_IRQ, &g_tlmm.summary_level, summary);
  for (uint32_t i = 0; i < BOARD_TLMM_DIR_CONN_COUNT; i++) {
    uint32_t word = g_tlmm.dir_conn[i];
    uint32_t pin = word & BOARD_TLMM_DIR_CONN_PIN_MASK;
    bool level = false;
    // An out-of-range pin or one without direct connect enabled holds the line low, even with
    // active-low polarity.
    if (pin < BOARD_TLMM_PINS && (g_tlmm.pins[pin].intr_cfg & BOARD_TLMM_INTR_DIR_CONN_EN)) {
      bool pad = pad_level(g_tlmm.pins[pin]);
      level = (word & BOARD_TLMM_DIR_CONN_POL_HIGH) ? pad : !pad;
    }
    drive(BOARD_TLMM_DIR_CONN_IRQ(i), &g_tlmm.dir_conn_level[i], level);
  }
}

uint32_t tlmm_read(void *, uint32_t offset, unsigned) {
  if (offset == BOARD_TLMM_HW_REVISION_OFFSET) return g_tlmm.hw_revision;
  if (offset >= BOARD_TLMM_DIR_CONN_OFFSET && offset < BOARD_TLMM_DIR_CONN_OFFSET + 4 * BOARD_TLMM_DIR_CONN_COUNT &&
      offset % 4 == 0)
    return g_tlmm.dir_conn[(offset - BOARD_TLMM_DIR_CONN_OFFSET) / 4];
  uint32_t pin = offset / BOARD_TLMM_PIN_STRIDE;
  if (pin >= BOARD_TLMM_PINS) return 0;
  const tlmm_pin &p = g_tlmm.pins[pin];
  switch (offset % BOARD_TLMM_PIN_STRIDE) {
  case BOARD_TLMM_CFG_OFFSET: return p.cfg;
  case BOARD_TLMM_IN_OUT_OFFSET:
    return (pad_level(p) ? BOARD_TLMM_IN_OUT_IN : 0u) | (p.out ? BOARD_TLMM_IN_OUT_OUT : 0u);
  case BOARD_TLMM_INTR_CFG_OFFSET: return p.intr_cfg;
  case BOARD_TLMM_INTR_STATUS_OFFSET: return p.status ? 1u : 0u;
  default: return 0;
  }
}

void tlmm_write(void *, uint32_t offset, uint32_t value, unsigned) {
  if (offset >= BOARD_TLMM_DIR_CONN_OFFSET && offset < BOARD_TLMM_DIR_CONN_OFFSET + 4 * BOARD_TLMM_DIR_CONN_COUNT &&
      offset % 4 == 0) {
    // Routing moves no pad, so the lines are updated without a sample().
    g_tlmm.dir_conn[(offset - BOARD_TLMM_DIR_CONN_OFFSET) / 4] =
        value & (BOARD_TLMM_DIR_CONN_PIN_MASK | BOARD_TLMM_DIR_CONN_POL_HIGH);
    update_lines();
    return;
  }
  uint32_t pin = offset / BOARD_TLMM_PIN_STRIDE;
  if (pin >= BOARD_TLMM_PINS) return;
  tlmm_pin &p = g_tlmm.pins[pin];
  switch (offset % BOARD_TLMM_PIN_STRIDE) {
  // Turning output enable on can itself be an edge: with `out` 1 and `ext` 0 the pad goes from 0
  // to 1, and rising detection latches it.
  case BOARD_TLMM_CFG_OFFSET: p.cfg = value & BOARD_TLMM_CFG_WRITABLE; break;
  case BOARD_TLMM_IN_OUT_OFFSET: p.out = (value & BOARD_TLMM_IN_OUT_OUT) != 0; break;
  case BOARD_TLMM_INTR_CFG_OFFSET:
    // Level detection may still latch at once in the sample() below if the pad is already active.
    p.intr_cfg = value & BOARD_TLMM_INTR_CFG_WRITABLE;
    // A change of detection must not read the old pad level as an edge.
    p.pad = pad_level(p);
    break;
  // Writing 1 sets the latch by hand, which raises the summary line if the pin is routed there.
  case BOARD_TLMM_INTR_STATUS_OFFSET: p.status = (value & 1u) != 0; break;
  default: return;
  }
  // Sampling comes first because update_lines() reads the status it may latch.
  sample(p);
  update_lines();
}

const board_mmio_ops kTlmmOps = {.read = tlmm_read, .write = tlmm_write};

}  // namespace

static void board_tlmm_init(void) {
  memset(&g_tlmm, 0, sizeof g_tlmm);
  g_tlmm.hw_revision = BOARD_TLMM_HW_REVISION_DEFAULT;
  board_mmio_add("TLMM", BOARD_TLMM_BASE, BOARD_TLMM_SIZE, &kTlmmOps, nullptr);
}

extern "C" void board_tlmm_set_input(uint32_t pin, int level) {
  if (pin >= BOARD_TLMM_PINS) return;
  board_lock_unless_held_guard g;
  // While the pin drives its own output this changes no pad level, so no edge is seen.
  g_tlmm.pins[pin].ext = level != 0;
  sample(g_tlmm.pins[pin]);
  update_lines();
}

extern "C" uint32_t board_tlmm_pin_config(uint32_t pin) {
  if (pin >= BOARD_TLMM_PINS) return 0;
  board_lock_unless_held_guard g;
  return g_tlmm.pins[pin].cfg;
}

// The stored output bit, whether or not output enable lets it reach the pad.
extern "C" int board_tlmm_pin_output(uint32_t pin) {
  if (pin >= BOARD_TLMM_PINS) return 0;
  board_lock_unless_held_guard g;
  return g_tlmm.pins[pin].out ? 1 : 0;
}

extern "C" int board_tlmm_pin_level(uint32_t pin) {
  if (pin >= BOARD_TLMM_PINS) return 0;
  board_lock_unless_held_guard g;
  return pad_level(g_tlmm.pins[pin]) ? 1 : 0;
}

extern "C" uint32_t board_tlmm_pin_intr_config(uint32_t pin) {
  if (pin >= BOARD_TLMM_PINS) return 0;
  board_lock_unless_held_guard g;
  return g_tlmm.pins[pin].intr_cfg;
}

// Reading leaves the latch as it is.
extern "C" uint32_t board_tlmm_pin_intr_status(uint32_t pin) {
  if (pin >= BOARD_TLMM_PINS) return 0;
  board_lock_unless_held_guard g;
  return g_tlmm.pins[pin].status ? 1u : 0u;
}

// Lasts until the next init, which restores the default.
extern "C" void board_tlmm_set_hw_revision(uint32_t value) {
  board_lock_unless_held_guard g;
  g_tlmm.hw_revision = value;
}

extern const board_model board_model_tlmm = {.name = "TLMM", .init = board_tlmm_init, .fini = nullptr};
