// The kernel's service objects, opened by id through an application's
// environment object.
#pragma once

#include "sw_kernel.h"

// The crypto engines: cipher, hash and HMAC contexts by service id.
sw_ref sw_engine_open(uint32_t id);

// Strict mode as the kernel reports it to the self tests.
void sw_services_set_strict(bool strict);
