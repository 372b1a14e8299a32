// The secure world's register service (I/O service 5) and boot service 1's
// command 9, by their function ids.
#pragma once

#include <cstdint>

constexpr uint32_t SW_IO_READ = 0x02000501u;
constexpr uint32_t SW_IO_WRITE = 0x02000502u;
constexpr uint32_t SW_BOOT_CMD9 = 0x02000109u;
// The download-mode cookie: the one secure register the normal world may
// have the secure world read or write.
constexpr uint32_t SW_IO_DLOAD_COOKIE = 0x0193D100u;

// True when id is one of these; ret is then the answer {r0, results}.
bool sw_io_call(uint32_t id, const uint32_t regs[6], uint32_t ret[4]);
