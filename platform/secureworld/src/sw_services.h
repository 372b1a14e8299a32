// The kernel's service objects, opened by id through an application's
// environment object.
#pragma once

#include <vector>

#include "sw_kernel.h"

// The crypto engines: cipher, hash and HMAC contexts by service id.
sw_ref sw_engine_open(uint32_t id);

// Strict mode as the kernel reports it to the self tests.
void sw_services_set_strict(bool strict);

// The normal world's memory that the control side hands over for GP
// requests: a region, its bytes read and written, by the address the
// requests name.
uint32_t sw_shm_add(uint32_t size);
bool sw_shm_write(uint32_t address, const std::vector<uint8_t> &bytes);
bool sw_shm_read(uint32_t address, uint32_t size, std::vector<uint8_t> *out);
