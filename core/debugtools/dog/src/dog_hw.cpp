// The hardware watchdog's driver: kick, enable and disable, forced bite. The
// kick timer of the watchdog task is paused while the watchdog is off.
#include "board.h"
#include "dog.h"
#include "dog_internal.h"
#include "tx_api.h"

namespace {

constexpr uint32_t kBase = 0x0B017000u;
constexpr uint32_t kReset = kBase + 0x04;
constexpr uint32_t kEnable = kBase + 0x08;
constexpr uint32_t kBiteTime = kBase + 0x14;

struct dog_hw_state {
  uint8_t no_kick;
  uint32_t enable_value = 1;
};
dog_hw_state g_hw;

// 120 µs for the counter's clock domain to take the enable change. The
// board's virtual clock does not move for a busy-wait yet, so the wait is
// counted in register reads, which are the board's preemption points.
void settle_120us() {
  for (int i = 0; i < 4; i++) (void)board_reg_read32(kEnable);
}

}  // namespace

void dog_hw_reset_state() { g_hw = dog_hw_state{}; }

void dog_hw_program() {
  board_reg_write32(kBase + 0x10, DOG_BARK_TIME);
  board_reg_write32(kEnable, g_hw.enable_value);
  board_reg_write32(kBiteTime, DOG_BITE_TIME);
}

extern "C" void dog_hw_kick_nolock(void) {
  if (!g_hw.no_kick) board_reg_write32(kReset, 1);
}

extern "C" void dog_hw_kick(void) {
  UINT previous = tx_interrupt_control(TX_INT_DISABLE);
  dog_hw_kick_nolock();
  tx_interrupt_control(previous);
}

extern "C" void dog_hw_enable(uint8_t off) {
  UINT previous = tx_interrupt_control(TX_INT_DISABLE);
  dog_hw_kick_nolock();
  dog_kick_timer_pause(off != 0);
  if (off) {
    settle_120us();
    if (!g_hw.no_kick) board_reg_write32(kEnable, 0);
  } else {
    board_reg_write32(kEnable, g_hw.enable_value);
    board_reg_write32(kBiteTime, DOG_BITE_TIME);
    settle_120us();
    dog_hw_kick_nolock();
  }
  tx_interrupt_control(previous);
}

extern "C" void dog_set_mode(uint32_t mode) {
  if (mode == 0) dog_hw_enable(0);
}

extern "C" void dog_force_bite(void) {
  UINT previous = tx_interrupt_control(TX_INT_DISABLE);
  board_reg_write32(kEnable, 1);
  board_reg_write32(kBiteTime, 1);
  g_hw.no_kick = 1;
  tx_interrupt_control(previous);
}

extern "C" uint8_t dog_hw_no_kick(void) { return g_hw.no_kick; }
