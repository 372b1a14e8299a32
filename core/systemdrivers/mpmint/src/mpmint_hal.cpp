// The virtual MPM registers: every write goes to the block in RPM message
// RAM through the board's register access; the RPM reads the block when it
// is rung, so the layer only writes and never rings.
#include "mpmint_hal.h"

#include "board.h"
#include "mpmint.h"

namespace mpmint_hal {
namespace {

// Trigger and pin of each input as the system starts; inputs not listed are
// rising-edge inputs without a pin. The inputs that are interrupt lines
// start as level-high, the way their lines are wired.
constexpr local_entry kInitialTable[MPMINT_NUM_INTS] = {
    /*  0 */ {2, 255, 255}, {2, 255, 255}, {2, 255, 255}, {2, 255, 255},
    /*  4 */ {2, 5, 255},   {2, 0, 255},   {2, 2, 255},   {2, 255, 255},
    /*  8 */ {2, 255, 255}, {2, 9, 255},   {2, 13, 255},  {2, 1, 255},
    /* 12 */ {2, 20, 255},  {2, 21, 255},  {2, 22, 255},  {2, 50, 255},
    /* 16 */ {2, 52, 255},  {2, 28, 255},  {2, 51, 255},  {2, 26, 255},
    /* 20 */ {2, 4, 255},   {2, 47, 255},  {2, 6, 255},   {2, 8, 255},
    /* 24 */ {2, 14, 255},  {2, 19, 255},  {2, 27, 255},  {2, 30, 255},
    /* 28 */ {2, 36, 255},  {2, 46, 255},  {2, 255, 255}, {2, 255, 255},
    /* 32 */ {2, 255, 255}, {2, 255, 255}, {2, 255, 255}, {2, 255, 255},
    /* 36 */ {2, 255, 255}, {2, 255, 255}, {2, 255, 255}, {2, 255, 255},
    /* 40 */ {2, 255, 255}, {4, 255, 255}, {4, 255, 255}, {2, 255, 255},
    /* 44 */ {2, 255, 255}, {2, 255, 255}, {2, 255, 255}, {4, 255, 255},
    /* 48 */ {2, 255, 255}, {2, 255, 255}, {2, 49, 255},  {4, 255, 255},
    /* 52 */ {2, 255, 255}, {2, 255, 255}, {2, 255, 255}, {2, 255, 255},
    /* 56 */ {2, 255, 255}, {2, 255, 255}, {4, 255, 255}, {2, 255, 255},
    /* 60 */ {2, 255, 255}, {2, 255, 255}, {4, 255, 255}, {2, 255, 255},
};

local_entry g_table[MPMINT_NUM_INTS];
uint32_t g_block;

uint32_t addr(uint32_t field, uint32_t word) { return g_block + field + 4 * word; }
uint32_t read(uint32_t field, uint32_t word) { return board_reg_read32(addr(field, word)); }
void write(uint32_t field, uint32_t word, uint32_t value) { board_reg_write32(addr(field, word), value); }

void write_bit(uint32_t field, uint32_t n, bool set) {
  uint32_t word = n / 32, bit = 1u << (n % 32);
  uint32_t v = read(field, word);
  write(field, word, set ? (v | bit) : (v & ~bit));
}

}  // namespace

const char *name() { return "HAL_MPMINT_V2"; }

void init(uint32_t block) {
  g_block = block;
  for (uint32_t n = 0; n < MPMINT_NUM_INTS; n++) g_table[n] = kInitialTable[n];
}

uint32_t block() { return g_block; }

void set_trigger(uint32_t n, uint32_t trigger) {
  if (n >= MPMINT_NUM_INTS) return;
  write_bit(kDetect, n, trigger & 1u);
  write_bit(kDetect1, n, trigger & 2u);
  write_bit(kPolarity, n, trigger & 4u);
  g_table[n].trigger = (uint8_t)(trigger & 7u);
}

uint32_t trigger(uint32_t n) { return n < MPMINT_NUM_INTS ? g_table[n].trigger : 0; }

void enable(uint32_t n) {
  if (n < MPMINT_NUM_INTS) write_bit(kEnable, n, true);
}

void disable(uint32_t n) {
  if (n < MPMINT_NUM_INTS) write_bit(kEnable, n, false);
}

void enable_all() {
  for (uint32_t w = 0; w < kWords; w++) write(kEnable, w, 0xFFFFFFFFu);
}

void disable_all() {
  for (uint32_t w = 0; w < kWords; w++) write(kEnable, w, 0);
}

void set_enable_mask(uint32_t word, uint32_t mask) {
  if (word < kWords) write(kEnable, word, read(kEnable, word) | mask);
}

void clear_enable_mask(uint32_t word, uint32_t mask) {
  if (word < kWords) write(kEnable, word, read(kEnable, word) & ~mask);
}

uint32_t pending(uint32_t word) { return word < kWords ? read(kStatus, word) & read(kEnable, word) : 0; }

void clear_status(uint32_t word, uint32_t mask) {
  if (word < kWords) write(kStatus, word, read(kStatus, word) & ~mask);
}

void clear_all() {
  for (uint32_t w = 0; w < kWords; w++) write(kStatus, w, 0);
}

void restore_triggers() {
  for (uint32_t n = 0; n < MPMINT_NUM_INTS; n++) set_trigger(n, g_table[n].trigger);
}

void set_wakeup_time(uint32_t low, uint32_t high) {
  write(kWakeupTime, 0, low);
  write(kWakeupTime, 1, high);
}

bool gpio_to_wakeup(uint32_t gpio, uint32_t *n) {
  if (gpio >= MPMINT_INVALID_GPIO) return false;
  for (uint32_t i = 0; i < MPMINT_NUM_INTS; i++) {
    if (g_table[i].gpio == gpio) {
      *n = i;
      return true;
    }
  }
  return false;
}

bool is_gpio(uint32_t n, uint32_t *gpio) {
  if (n >= MPMINT_NUM_INTS || g_table[n].gpio == MPMINT_INVALID_GPIO) return false;
  *gpio = g_table[n].gpio;
  return true;
}

}  // namespace mpmint_hal
