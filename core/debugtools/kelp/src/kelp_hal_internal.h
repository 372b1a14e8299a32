// What the trace drivers share: the device configuration of this chip's trace
// blocks, the CoreSight lock and claim sequences, and the one-page mapping.
#ifndef KELP_HAL_INTERNAL_H
#define KELP_HAL_INTERNAL_H

#include <stdint.h>

#include "board.h"
#include "dal_stub.h"
#include "kelp_hal.h"

namespace kelp_hal {

// The device configuration (the properties of the trace devices).
constexpr uint32_t kStmPhys = 0x06002000u;          // "stm_phys_addr"
constexpr uint32_t kStmClaimTag = 0x1u;             // "stm_claim_tag"
constexpr uint32_t kStmSpBase = 0x06080000u;        // "stm_sp_base_addr"
constexpr uint32_t kStmBasePort = 0;                // "stm_base_port"
constexpr uint32_t kStmNumPorts = 512;              // "stm_num_ports"
constexpr uint32_t kStmBasePortDma = 448;           // "stm_base_port_dma"
constexpr uint32_t kStmNumPortsDma = 64;            // "stm_num_ports_dma"
constexpr uint32_t kFunnelPhys = 0x06021000u;       // "tfunnel_phys_addrs" (one funnel)
constexpr uint32_t kEtbPhys = 0x06047000u;
constexpr uint32_t kEtrPhys = 0x06048000u;
constexpr uint32_t kSysregPhys = 0x06001000u;
constexpr uint32_t kReplicatorPhys = 0x06046000u;

constexpr uint32_t kPage = 0x1000u;
constexpr uint32_t kClaimSet = 0xFA0, kClaimClr = 0xFA4, kLockAccess = 0xFB0, kAuthStatus = 0xFB8;
constexpr uint32_t kUnlock = 0xC5ACCE55u;

inline uint32_t rd(uint32_t base, uint32_t off) { return board_reg_read32(base + off); }
inline void wr(uint32_t base, uint32_t off, uint32_t v) { board_reg_write32(base + off, v); }
inline void unlock(uint32_t base) { wr(base, kLockAccess, kUnlock); }
inline void lock(uint32_t base) { wr(base, kLockAccess, ~kUnlock); }

// Claims a block against the other processors' debuggers: sets the bits and
// reads them back until they hold, clearing them between tries.
inline void claim(uint32_t base, uint32_t bits) {
  for (int tries = 0; tries < 1000; tries++) {
    wr(base, kClaimSet, bits);
    if ((rd(base, kClaimSet) & 0xF) == bits) return;
    wr(base, kClaimClr, bits);
  }
}
inline void release(uint32_t base, uint32_t bits) { wr(base, kClaimClr, bits); }

// One 4 KB page of registers: -1 when it cannot be mapped.
int map_page(uint32_t phys, uint32_t *virt);

}  // namespace kelp_hal

#endif
