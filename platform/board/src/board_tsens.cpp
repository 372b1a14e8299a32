// The TSENS block: five on-die sensors whose codes follow the temperatures
// set from the control socket, their threshold comparators on one rising
// edge, and the calibration fuses.
#include "board_internal.h"
#include "board_pmic.h"
#include "board_pmic_internal.h"
#include "board_sensors.h"

namespace {

// Codes are ten bits wide, like the two limits packed in a threshold word, so a code clamped here
// can still meet an upper limit of 1023.
constexpr uint32_t kMaxCode = 1023;

struct tsens_state {
  int32_t celsius[BOARD_TSENS_SENSORS];
  uint32_t code[BOARD_TSENS_SENSORS];
  uint32_t thresholds[BOARD_TSENS_SENSORS];
  uint32_t ctrl;
  // The comparators' previous result, kept so that evaluate() can tell a new crossing from one
  // that still stands.
  bool asserted;
  uint32_t interrupts;
};
tsens_state g_ts;
// Held outside g_ts, so the reset in board_tsens_init leaves the fuse words as they were set.
uint32_t g_fuses[3];

// Code 480 at 30 degrees and 12603/32768 degree a code, rounded to the
// nearest code as the converter settles.
uint32_t code_of(int32_t celsius) {
  int64_t num = (int64_t)(celsius - 30) * 32768;
  // Division truncates toward zero, so half the divisor is added away from zero first. At 25
  // degrees: -163840 - 6301 = -170141, over 12603 gives -13, hence code 467.
  int64_t q = (num >= 0 ? num + 12603 / 2 : num - 12603 / 2) / 12603;
  int64_t code = 480 + q;
  return code < 0 ? 0 : code > kMaxCode ? kMaxCode : (uint32_t)code;
}

// The comparators: the line rises when a sensor first stands at or beyond an
// unmasked threshold while the block is on.
void evaluate() {
  // One flag serves all sensors: a second sensor crossing while another still stands beyond its
  // limit gives no new pulse.
  bool any = false;
  if (g_ts.ctrl & 1) {
    for (uint32_t s = 0; s < BOARD_TSENS_SENSORS; s++) {
      // Bits 0-9 hold the lower limit and bits 10-19 the upper; bits 20 and 21 mask them. 614800
      // (600 << 10 | 400) trips at 400 and below or 600 and above.
      uint32_t t = g_ts.thresholds[s], lo = t & 0x3FF, hi = (t >> 10) & 0x3FF;
      if (!(t & (1u << 20)) && g_ts.code[s] <= lo) any = true;
      if (!(t & (1u << 21)) && g_ts.code[s] >= hi) any = true;
    }
  }
  if (any && !g_ts.asserted) {
    g_ts.interrupts++;
    board_irq_pulse(BOARD_TSENS_IRQ);
  }
  // Turning the block off clears this too, so turning it on again with a crossing still standing
  // pulses once more.
  g_ts.asserted = any;
}

uint32_t read_op(void *, uint32_t off, unsigned) {
  if (off == 0x9000) return g_ts.ctrl;
  if (off >= 0x9004 && off < 0x9004 + 4 * BOARD_TSENS_SENSORS) return g_ts.thresholds[(off - 0x9004) / 4];
  if (off >= 0x9030 && off < 0x9030 + 4 * BOARD_TSENS_SENSORS) return g_ts.code[(off - 0x9030) / 4];
  if (off == 0x905C) return 1;
  return 0;
}

void write_op(void *, uint32_t off, uint32_t value, unsigned) {
  // The power-hold register falls inside this block's window, so its writes arrive here and leave
  // the comparators alone.
  if (off == BOARD_POWER_HOLD - BOARD_TSENS_BASE) {
    if (!(value & 1)) board_pmic_power_hold_released_locked();
    return;
  }
  if (off == 0x9000) {
    g_ts.ctrl = value & 1;
  } else if (off >= 0x9004 && off < 0x9004 + 4 * BOARD_TSENS_SENSORS) {
    g_ts.thresholds[(off - 0x9004) / 4] = value & 0x3FFFFF;
  } else {
    return;
  }
  evaluate();
}

uint32_t fuse_read(void *, uint32_t off, unsigned) {
  if (off >= 0x4258 && off <= 0x4260 && (off - 0x4258) % 4 == 0) return g_fuses[(off - 0x4258) / 4];
  return 0;
}
void fuse_write(void *, uint32_t, uint32_t, unsigned) {}

const board_mmio_ops kOps = {.read = read_op, .write = write_op};
const board_mmio_ops kFuseOps = {.read = fuse_read, .write = fuse_write};

}  // namespace

static void board_tsens_init(void) {
  g_ts = tsens_state{};
  for (uint32_t s = 0; s < BOARD_TSENS_SENSORS; s++) {
    g_ts.celsius[s] = 25;
    g_ts.code[s] = code_of(25);
    // Both limits start masked; an unmasked upper limit of 0 would trip at any code.
    g_ts.thresholds[s] = 3u << 20;
  }
  board_mmio_add("MPM2_MPM", BOARD_TSENS_BASE, BOARD_TSENS_SIZE, &kOps, nullptr);
  board_mmio_add("SECURITY_CONTROL", BOARD_SECURITY_CONTROL_BASE, BOARD_SECURITY_CONTROL_SIZE, &kFuseOps, nullptr);
}

extern "C" int board_tsens_set_temp(uint32_t sensor, int32_t celsius) {
  if (sensor >= BOARD_TSENS_SENSORS) return -1;
  board_lock_unless_held_guard l;
  g_ts.celsius[sensor] = celsius;
  g_ts.code[sensor] = code_of(celsius);
  evaluate();
  return 0;
}

extern "C" int board_tsens_temp(uint32_t sensor, int32_t *celsius) {
  if (sensor >= BOARD_TSENS_SENSORS || !celsius) return -1;
  board_lock_unless_held_guard l;
  *celsius = g_ts.celsius[sensor];
  return 0;
}

extern "C" int board_tsens_set_code(uint32_t sensor, uint32_t code) {
  if (sensor >= BOARD_TSENS_SENSORS || code > kMaxCode) return -1;
  board_lock_unless_held_guard l;
  // The stored temperature stays as it was, so board_tsens_temp may disagree with the code until
  // the next board_tsens_set_temp.
  g_ts.code[sensor] = code;
  evaluate();
  return 0;
}

extern "C" void board_tsens_set_fuses(uint32_t w0, uint32_t w1, uint32_t w2) {
  board_lock_unless_held_guard l;
  g_fuses[0] = w0;
  g_fuses[1] = w1;
  g_fuses[2] = w2;
}

extern "C" uint32_t board_tsens_interrupts(void) {
  board_lock_unless_held_guard l;
  return g_ts.interrupts;
}

extern const board_model board_model_tsens = {.name = "TSENS", .init = board_tsens_init, .fini = nullptr};
