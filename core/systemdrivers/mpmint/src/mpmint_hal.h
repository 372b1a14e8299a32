// The register layer of the virtual MPM registers ("HAL_MPMINT_V2"): the
// 64 wake-up inputs' enable, trigger and status bits in the block the RPM
// reads, with the local table of triggers and pins kept beside it. Callers
// mask interrupts around an update; the layer itself takes no lock.
#ifndef MPMINT_HAL_H
#define MPMINT_HAL_H

#include <stdint.h>

namespace mpmint_hal {

constexpr uint32_t kWords = 2;  // 32 inputs a word

// Fields of the block, two words each.
constexpr uint32_t kWakeupTime = 0x00;
constexpr uint32_t kEnable = 0x08;
constexpr uint32_t kDetect = 0x10;
constexpr uint32_t kDetect1 = 0x18;
constexpr uint32_t kPolarity = 0x20;
constexpr uint32_t kStatus = 0x28;

// One input of the local table: 3 bytes.
struct local_entry {
  uint8_t trigger;
  uint8_t gpio;  // MPMINT_INVALID_GPIO when the input is not a pin
  uint8_t spare;
};
static_assert(sizeof(local_entry) == 3, "a local table entry is 3 bytes");

const char *name();
void init(uint32_t block);
uint32_t block();

void set_trigger(uint32_t n, uint32_t trigger);
uint32_t trigger(uint32_t n);
void enable(uint32_t n);
void disable(uint32_t n);
void enable_all();
void disable_all();
void set_enable_mask(uint32_t word, uint32_t mask);
void clear_enable_mask(uint32_t word, uint32_t mask);
uint32_t pending(uint32_t word);  // status AND enable
void clear_status(uint32_t word, uint32_t mask);
void clear_all();
// Rewrites every input's trigger from the local table.
void restore_triggers();
void set_wakeup_time(uint32_t low, uint32_t high);

// Pin lookups in the local table.
bool gpio_to_wakeup(uint32_t gpio, uint32_t *n);
bool is_gpio(uint32_t n, uint32_t *gpio);

}  // namespace mpmint_hal

#endif
