// Between the location API's operations and its module-call handler.
#ifndef ZUBO_LOC_INTERNAL_H
#define ZUBO_LOC_INTERNAL_H

#include "zubo_location.h"
#include "zubo_registry.h"

// zubo_Loc_Init for a loaded application (module) or, with null, an
// in-firmware client.
uint32_t zubo_loc_init_for(uint32_t *clientId, const zubo_Location_Callbacks *callbacks, const void *module);
// The ids of the clients a module made, at most max.
uint32_t zubo_loc_clients_of(const void *module, uint32_t *ids, uint32_t max);
// The completion of every location callback object: the module answered.
extern "C" void zubo_loc_callback_done(unsigned long result);
// A new run of the kernel: the client table and its locks are made again.
void zubo_loc_reset_state();

#endif
