// The RPM message RAM's bytes, shared by the two models of the RPM's side
// (the virtual MPM registers and the G-Link FIFOs). Lock held.
#ifndef BOARD_RPM_RAM_H
#define BOARD_RPM_RAM_H

#include <stdint.h>

uint8_t *board_rpm_msg_ram(void);

#endif
