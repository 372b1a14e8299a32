// The pin-level layer of the GPIO interrupt controller: each pin's
// interrupt configuration and status registers in the pin controller, and
// the direct-connect routing words, laid out as the target description
// gives them. It takes no lock: the driver's mutex or interrupt context
// serialises its callers.
#ifndef GPIOINT_HAL_H
#define GPIOINT_HAL_H

#include <stdint.h>

namespace gpioint_hal {

// Where the registers lie and how their fields are laid out.
struct target_desc {
  uint32_t pins;
  uint32_t cfg_offset;
  uint32_t status_offset;
  uint32_t pin_stride;
  uint32_t dir_conn_offset;
  uint32_t dir_conn_stride;
  uint32_t enable_mask;
  uint32_t polarity_mask;
  uint32_t detect_mask;
  uint32_t detect_shift;
  uint32_t raw_status_mask;
  uint32_t target_mask;
  uint32_t target_shift;
  uint32_t dir_conn_enable_mask;
  uint32_t dir_conn_pin_mask;
  uint32_t dir_conn_polarity_mask;
};

// This chip's pin controller.
extern const target_desc kTarget;

void init(const target_desc &desc, uint32_t base, uint32_t processor);
uint32_t pin_count();

void set_trigger(uint32_t pin, uint32_t trigger);  // GPIOINT_TRIGGER_*
uint32_t get_trigger(uint32_t pin);
bool is_edge(uint32_t trigger);
void route_to_processor(uint32_t pin);
void enable(uint32_t pin);
void disable(uint32_t pin);
bool is_enabled(uint32_t pin);  // enabled and routed to this processor
bool is_pending(uint32_t pin);  // latched, enabled and routed to this processor
bool status(uint32_t pin);
void clear_status(uint32_t pin);
void set_status(uint32_t pin);  // the software trigger

// Direct-connect routing: the pin on index i with its polarity (set: the
// line follows the pin, clear: its inverse).
void route_direct(uint32_t pin, uint32_t index, bool polarity_high);
void set_direct_polarity(uint32_t index, bool polarity_high);
void unroute_direct(uint32_t pin);

// The lowest-numbered pending pin, or false when none is.
bool next_pending(uint32_t *pin);

}  // namespace gpioint_hal

#endif
