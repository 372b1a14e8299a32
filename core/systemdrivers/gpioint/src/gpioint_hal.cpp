// Pin-level registers of the GPIO interrupt controller, reached through the
// board's register access at the mapped base of the pin controller.
#include "gpioint_hal.h"

#include "board.h"
#include "gpioint.h"

namespace gpioint_hal {

// Turns a pin number into register addresses, using the layout and base that init stores, and
// changes a pin's configuration word by read-modify-write so that fields outside the call keep
// their values. init must run first, because the addresses, the masks and this processor's target
// code all come from the globals it fills. The pending test joins the status word with the enable
// bit and the target field, so next_pending reports only pins routed to this processor. Addresses
// are plain arithmetic, so callers pass pins below pin_count().
const target_desc kTarget = {
    63,         // pins
    0x8,        // interrupt configuration
    0xC,        // interrupt status
    0x1000,     // per pin
    0x102000,   // direct-connect configuration
    0x4,        // per index
    0x001,      // enable
    0x002,      // polarity
    0x00C, 2,   // detection
    0x010,      // raw-status enable
    0x0E0, 5,   // target processor
    0x100,      // direct-connect enable
    0x03F,      // direct-connect pin
    0x100,      // direct-connect polarity
};

namespace {

// Detection field values before shifting; with kTarget's shift of 2, kDetectBoth becomes 0xC and
// fills the mask.
constexpr uint32_t kDetectLevel = 0, kDetectRising = 1, kDetectFalling = 2, kDetectBoth = 3;

target_desc g_desc;
uint32_t g_base;
uint32_t g_target_code;

// With kTarget, pin 22 has its configuration word at g_base + 0x8 + 22 * 0x1000, which is g_base +
// 0x16008.
uint32_t cfg_addr(uint32_t pin) { return g_base + g_desc.cfg_offset + pin * g_desc.pin_stride; }
uint32_t status_addr(uint32_t pin) { return g_base + g_desc.status_offset + pin * g_desc.pin_stride; }
uint32_t dc_addr(uint32_t index) { return g_base + g_desc.dir_conn_offset + index * g_desc.dir_conn_stride; }

uint32_t read_cfg(uint32_t pin) { return board_reg_read32(cfg_addr(pin)); }
void write_cfg(uint32_t pin, uint32_t v) { board_reg_write32(cfg_addr(pin), v); }

// The target-processor field's code for a processor number.
uint32_t target_code(uint32_t processor) {
  switch (processor) {
  case 0: return 5;
  case 1: return 1;
  case 2: return 2;
  case 3: return 3;
  case 4: return 4;
  case 5: return 0;
  // 7 is the largest value the field holds: kTarget's 0x0E0 shifted down by 5.
  default: return 7;
  }
}

bool routed_here(uint32_t cfg) { return ((cfg & g_desc.target_mask) >> g_desc.target_shift) == g_target_code; }

}  // namespace

void init(const target_desc &desc, uint32_t base, uint32_t processor) {
  g_desc = desc;
  g_base = base;
  g_target_code = target_code(processor);
}

uint32_t pin_count() { return g_desc.pins; }

void set_trigger(uint32_t pin, uint32_t trigger) {
  // Clearing the detection field first is all the level cases need, since kDetectLevel is 0.
  uint32_t cfg = read_cfg(pin) & ~g_desc.detect_mask;
  switch (trigger) {
  case GPIOINT_TRIGGER_HIGH: cfg |= g_desc.polarity_mask; break;
  case GPIOINT_TRIGGER_LOW: cfg &= ~g_desc.polarity_mask; break;
  case GPIOINT_TRIGGER_RISING: cfg |= (kDetectRising << g_desc.detect_shift) | g_desc.polarity_mask; break;
  case GPIOINT_TRIGGER_FALLING: cfg |= (kDetectFalling << g_desc.detect_shift) | g_desc.polarity_mask; break;
  // Polarity is left as it was: get_trigger reads that bit only for level detection.
  case GPIOINT_TRIGGER_DUAL_EDGE: cfg |= kDetectBoth << g_desc.detect_shift; break;
  // Returns before the write, so an unknown trigger leaves the register unchanged.
  default: return;
  }
  write_cfg(pin, cfg);
}

uint32_t get_trigger(uint32_t pin) {
  uint32_t cfg = read_cfg(pin);
  switch ((cfg & g_desc.detect_mask) >> g_desc.detect_shift) {
  case kDetectLevel: return (cfg & g_desc.polarity_mask) ? GPIOINT_TRIGGER_HIGH : GPIOINT_TRIGGER_LOW;
  case kDetectRising: return GPIOINT_TRIGGER_RISING;
  case kDetectFalling: return GPIOINT_TRIGGER_FALLING;
  default: return GPIOINT_TRIGGER_DUAL_EDGE;
  }
}

// Depends on the numeric order of the trigger constants: both level values must lie below
// GPIOINT_TRIGGER_RISING.
bool is_edge(uint32_t trigger) { return trigger >= GPIOINT_TRIGGER_RISING; }

void route_to_processor(uint32_t pin) {
  uint32_t cfg = read_cfg(pin) & ~g_desc.target_mask;
  write_cfg(pin, cfg | ((g_target_code << g_desc.target_shift) & g_desc.target_mask));
}

void enable(uint32_t pin) { write_cfg(pin, read_cfg(pin) | g_desc.enable_mask); }
void disable(uint32_t pin) { write_cfg(pin, read_cfg(pin) & ~g_desc.enable_mask); }

bool is_enabled(uint32_t pin) {
  uint32_t cfg = read_cfg(pin);
  return (cfg & g_desc.enable_mask) && routed_here(cfg);
}

bool status(uint32_t pin) { return board_reg_read32(status_addr(pin)) != 0; }
bool is_pending(uint32_t pin) { return status(pin) && is_enabled(pin); }
void clear_status(uint32_t pin) { board_reg_write32(status_addr(pin), 0); }
void set_status(uint32_t pin) { board_reg_write32(status_addr(pin), 1); }

void route_direct(uint32_t pin, uint32_t index, bool polarity_high) {
  // The routing word is complete before the pin's direct-connect bit goes on. With kTarget, pin 30
  // gives 0x11E for high polarity and 0x01E for low.
  board_reg_write32(dc_addr(index), (pin & g_desc.dir_conn_pin_mask) | (polarity_high ? g_desc.dir_conn_polarity_mask : 0));
  write_cfg(pin, read_cfg(pin) | g_desc.dir_conn_enable_mask);
}

void set_direct_polarity(uint32_t index, bool polarity_high) {
  uint32_t v = board_reg_read32(dc_addr(index)) & ~g_desc.dir_conn_polarity_mask;
  board_reg_write32(dc_addr(index), v | (polarity_high ? g_desc.dir_conn_polarity_mask : 0));
}

// Only the pin's own bit is cleared; the routing word at the index keeps its old contents until
// route_direct overwrites it.
void unroute_direct(uint32_t pin) { write_cfg(pin, read_cfg(pin) & ~g_desc.dir_conn_enable_mask); }

bool next_pending(uint32_t *pin) {
  // Each call scans from pin 0, so a pin left latched and enabled is found again and hides higher
  // ones.
  for (uint32_t p = 0; p < g_desc.pins; p++) {
    if (is_pending(p)) {
      *pin = p;
      return true;
    }
  }
  return false;
}

}  // namespace gpioint_hal
