// The PWM block model: channel enables and, per channel, the counts that
// software stages and the update register that makes the channel take them.
#include <string.h>

#include "board_internal.h"
#include "board_pwm.h"

namespace {

// Writes land in the staged counts and change nothing in the live state until the update register
// is written.
struct channel {
  uint32_t high, second, period;           // staged
  board_pwm_channel_state live;            // taken by the last update
};

struct pwm_state {
  uint32_t enable;
  channel ch[BOARD_PWM_CHANNELS];
};
pwm_state g_pwm;

uint32_t read_channel(uint32_t offset) {
  // Channels lie 0x1000 apart, and reg folds the offset back to channel 0. For example 0x2008
  // gives i = 1 and reg = 0x1008. An offset below 0x1004 wraps to a large unsigned value, so the
  // range check must come before the channel is indexed.
  uint32_t i = (offset - 0x1004) / 0x1000, reg = offset - 0x1000 * i;
  if (offset < 0x1004 || i >= BOARD_PWM_CHANNELS) return 0;
  const channel &c = g_pwm.ch[i];
  switch (reg) {
  case 0x1004: return c.high;
  case 0x1008: return c.second;
  case 0x100C: return c.period;
  case 0x1010: return 0;  // values are taken at once
  default: return 0;
  }
}

uint32_t read_op(void *, uint32_t offset, unsigned) { return offset == 0 ? g_pwm.enable : read_channel(offset); }

void write_op(void *, uint32_t offset, uint32_t value, unsigned) {
  if (offset == 0) {
    // A write reaches the low ten bits; bits 10 to 15 keep what they held. Enables go live at
    // once, without an update.
    g_pwm.enable = (g_pwm.enable & 0xFC00u) | (value & 0x3FFu);
    for (uint32_t i = 0; i < BOARD_PWM_CHANNELS; i++) g_pwm.ch[i].live.enabled = (g_pwm.enable >> i) & 1;
    return;
  }
  uint32_t i = (offset - 0x1004) / 0x1000, reg = offset - 0x1000 * i;
  if (offset < 0x1004 || i >= BOARD_PWM_CHANNELS) return;
  channel &c = g_pwm.ch[i];
  switch (reg) {
  case 0x1004: c.high = value & 0xFFFF; break;
  case 0x1008: c.second = value & 0xFFFF; break;
  case 0x100C: c.period = value & 0xFFFF; break;
  case 0x1010:
    // Bit 0 moves the three staged counts over together, so a reader under the lock never sees a
    // mix of old and new. An update with unchanged counts is still counted.
    if (value & 1) {
      c.live.period = c.period;
      c.live.high = c.high;
      c.live.second = c.second;
      c.live.updates++;
    }
    break;
  default: break;
  }
}

const board_mmio_ops kOps = {.read = read_op, .write = write_op};

}  // namespace

static void board_pwm_init(void) {
  g_pwm = pwm_state{};
  board_mmio_add("PDM_PERPH_WEB", BOARD_PWM_BASE, BOARD_PWM_SIZE, &kOps, nullptr);
}

extern "C" void board_pwm_channel(uint32_t n, board_pwm_channel_state *out) {
  board_lock_guard lock;
  *out = n < BOARD_PWM_CHANNELS ? g_pwm.ch[n].live : board_pwm_channel_state{};
}

extern const board_model board_model_pwm = {.name = "PWM", .init = board_pwm_init, .fini = nullptr};
