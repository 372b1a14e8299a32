// The secure world's image-authentication service (the module loader's
// calls, by their function ids).
#pragma once

#include <cstdint>

constexpr uint32_t SW_PIL_INIT_IMAGE = 0x2000201u;
constexpr uint32_t SW_PIL_MEM_SETUP = 0x2000202u;
constexpr uint32_t SW_PIL_AUTH_RESET = 0x2000205u;
constexpr uint32_t SW_PIL_SHUTDOWN = 0x2000206u;
constexpr uint32_t SW_PIL_PERIPHERAL_MODULE = 25u;

// True when id is one of the service's calls.
bool sw_pil_is_call(uint32_t id);
// True when id is the service's; r0 is then the answer.
bool sw_pil_call(uint32_t id, const uint32_t regs[6], int32_t *r0);
