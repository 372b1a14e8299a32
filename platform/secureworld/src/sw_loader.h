// The trusted-application loader: loads tessera once, then each application
// on top of it into its own thread, and runs requests on that thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sw_kernel.h"

bool sw_loader_init(const std::string &tessera_path, std::string *error);
void sw_loader_shutdown();

// Loads and starts an application; 0 and a message when it cannot.
uint32_t sw_ta_load(const std::string &path, std::string *error);
sw_ta *sw_ta_find(uint32_t id);

// The first running application (in load order) whose application object
// opens the service: its id and the held id of the service's object, or 0
// when none offers it.
uint32_t sw_ta_offering(uint32_t service, uint32_t *target);

// Runs one request on the application's thread and waits for its answer.
void sw_ta_run(sw_ta *ta, sw_ta::job *j);

// 32: the session opener through which one application opens a GP session
// on another, found by the identity it exports.
sw_ref sw_gp_opener_object();
