// What the kernel-call layer uses of the pin driver beyond its DAL table:
// pin-based ids tied to the application that reserved them.
#ifndef TLMM_INTERNAL_H
#define TLMM_INTERNAL_H

#include <stdint.h>

// Reserves a free pin for an application (owner never null); -1 when the
// pin is out of range or taken (then *id is 0).
int tlmm_get_gpio_pin_id(uint32_t pin, const void *owner, uint32_t *id);
// The full id of the pin when it is reserved by this owner under an id whose
// low 16 bits are id16; false otherwise.
bool tlmm_pin_owned_by(uint32_t pin, uint32_t id16, const void *owner, uint32_t *full_id);
int tlmm_release_gpio_pin_id(uint32_t pin, uint32_t id);
// Frees every pin the owner reserved; with release false only counts them.
uint32_t tlmm_release_owner_pins(const void *owner, bool release);
// The table's operations with an ownership id instead of 0.
int tlmm_config_gpio_group_id(uint32_t enable, const uint32_t *configs, uint32_t count, uint32_t id);
int tlmm_gpio_out_group_id(const uint32_t *configs, uint32_t count, uint32_t value, uint32_t id);
int tlmm_gpio_in(uint32_t config, uint32_t *value);

#endif
