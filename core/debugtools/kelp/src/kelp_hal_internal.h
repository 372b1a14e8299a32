// What the trace drivers share: the device configuration of this chip's trace
// blocks, the CoreSight lock and claim sequences, and the one-page mapping.
#ifndef KELP_HAL_INTERNAL_H
#define KELP_HAL_INTERNAL_H

#include <stdint.h>

#include "board.h"
#include "dal_stub.h"
#include "kelp_hal.h"

namespace kelp_hal {

// The trace blocks without device properties: the TMC's four blocks.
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
// Forgets the ranges mapped so far (a new boot has a new memory map).
void phys_forget();

// The layouts of the structure properties.
struct cti_block {
  char name[64];
  uint32_t phys;
};
constexpr uint32_t kHweKindCoreSight = 85;
struct hwevent_range {
  uint32_t first, last, kind;
};
struct hwevent_pair {
  uint32_t addr, value;
};
// An aggregator (28 bytes on the module) with its generators' ports, and a
// generator (20 bytes) with the aggregator it feeds.
struct tpda_port {
  const char *tpdm;
  uint32_t port;
};
struct tpda_entry {
  uint32_t phys;
  const char *name;
  uint32_t atid;
  uint32_t reserved;
  const char *funnel_port;
  const tpda_port *ports;
  uint32_t port_count;
};
struct tpdm_entry {
  uint32_t phys;
  const char *name;
  const char *tpda;
  uint32_t datasets;
  uint32_t reserved;
};
static_assert(sizeof(void *) != 4 || (sizeof(tpda_entry) == 28 && sizeof(tpdm_entry) == 20), "module layouts");
// A funnel port's path: its hops from the source towards the sink.
struct funnel_hop {
  uint32_t funnel, port;
  const funnel_hop *next;
};

// A device's configuration, from the property block its Init fetched.
struct props {
  props() : handle(nullptr) {}
  explicit props(DalDeviceHandle *h);
  bool u32(const char *name, uint32_t *out) const;
  // A structure property and its size in bytes; null when missing.
  const void *data(const char *name, uint32_t *bytes) const;
  const DalPropHandle *handle;
};

}  // namespace kelp_hal

#endif
