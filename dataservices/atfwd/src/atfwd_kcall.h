// What the daemon and its kernel calls tell each other.
#ifndef ATFWD_KCALL_H
#define ATFWD_KCALL_H

#include <stdint.h>

#include "atfwd.h"

// The client callback a registered name was registered with, or null.
atfwd_client_cb atfwd_name_owner(const char *name);
// The length of the parameters handed with the forwarded command now being
// given to its client (the daemon's thread only).
uint32_t atfwd_forwarded_params_len();
// False when an application's parameter buffer cannot take the long
// parameters, which every client then goes without.
bool atfwd_kcall_long_params_ok();
// At the daemon's start: no application records.
void atfwd_kcall_reset();

#endif
