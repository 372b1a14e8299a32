// The register layer of the interrupt controller driver: the distributor and
// CPU interface of the GIC (version 2) at the addresses the driver hands it.
#ifndef INTCTL_GIC_H
#define INTCTL_GIC_H

#include <stdint.h>

namespace intctl_gic {

constexpr uint32_t kSpurious = 1023;
constexpr uint32_t kSgiLines = 16;

void set_blocks(uint32_t distributor, uint32_t cpu, uint32_t third, uint32_t fourth);
// Clears and disables every line, opens group 0 (and group 1 with the
// two-group set-up) and lets every priority through.
void init(bool two_groups);

void enable(uint32_t line);
void disable(uint32_t line);
bool is_enabled(uint32_t line);
void set_pending(uint32_t line);
void clear_pending(uint32_t line);
bool is_pending(uint32_t line);
void set_priority(uint32_t line, uint8_t priority);
void set_target(uint32_t line, uint8_t targets);
// Edge or level; an enabled line is disabled around the change.
void set_edge(uint32_t line, bool edge);
bool is_edge(uint32_t line);
// A software-generated interrupt (lines 0 to 15) to this processor alone.
void send_sgi(uint32_t line);
uint32_t highest_pending();

}  // namespace intctl_gic

#endif
