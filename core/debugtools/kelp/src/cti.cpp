// The cross-trigger interfaces: triggers of a block mapped to its channels in
// or out, and the application triggers that set, clear or pulse a channel.
#include <string.h>

#include "kelp_hal_internal.h"
#include "vekt.h"

namespace {

using namespace kelp_hal;

// Programs cross-trigger blocks through memory-mapped registers, with one enable register per
// trigger and one bit per channel. Device set-up reads the limits and block addresses from the
// device configuration, maps the blocks and fills one shared state. The exported calls check that
// a handle carries this driver's interface table, then go through it to operations that look a
// block up by name and work under the state's mutex. Register writes are bracketed by unlock and
// lock of the block, which are separate from that mutex.
constexpr uint32_t kCtl = 0x000, kAppSet = 0x014, kAppClear = 0x018, kAppPulse = 0x01C, kInEn = 0x020, kOutEn = 0x0A0;
// The trigger-in enables end where the trigger-out enables begin.
constexpr uint32_t kMaxTriggers = (kOutEn - kInEn) / 4, kMaxChannels = 32, kMaxBlocks = 8;

// The device configuration ("num_channels", "num_triggers", the blocks of
// "cti_phys_addrs" by name), each block's address replaced by its mapping.
struct cti_state {
  // Both are at most 32 after set-up, which keeps channel shifts within a 32-bit word and trigger
  // registers within their bank.
  uint8_t num_channels, num_triggers;
  uint32_t block_count;
  char names[kMaxBlocks][64];
  uint32_t base[kMaxBlocks];
  vekt_mutex_t lock;
  // Tells device_init whether the mutex exists, so that a repeated set-up does not initialize it
  // again.
  bool lock_made;
};
cti_state g;

// Returns the block's index, or -1 for a null or unknown name. The caller holds the mutex, as
// set-up rewrites the names.
int find(const char *name) {
  if (!name) return -1;
  for (uint32_t i = 0; i < g.block_count; i++)
    if (strncmp(g.names[i], name, sizeof g.names[i]) == 0) return int(i);
  return -1;
}

// The order decides which error wins: type (3), trigger (4), channel (5), then block (2). The
// index is usable only when the answer is 0.
int check(const char *block, uint8_t type, uint8_t trigger, uint8_t channel, int *index) {
  if (type != CTI_TRIGGER_IN && type != CTI_TRIGGER_OUT) return 3;
  if (trigger >= g.num_triggers) return 4;
  if (channel >= g.num_channels) return 5;
  return (*index = find(block)) < 0 ? 2 : 0;
}

// Changes one channel's bit and keeps the trigger's other channels. Trigger out 2 on channel 3 is
// register 0xA0 + 8 = 0xA8, bit 0x8. The mutex covers the whole read and write back, or two
// callers could lose each other's bit.
int map_bit(const char *block, uint8_t type, uint8_t trigger, uint8_t channel, bool on) {
  vekt_mutex_guard hold(&g.lock);
  int i = 0;
  if (int rc = check(block, type, trigger, channel, &i)) return rc;
  const uint32_t base = g.base[i], reg = (type == CTI_TRIGGER_IN ? kInEn : kOutEn) + 4u * trigger;
  unlock(base);
  uint32_t v = rd(base, reg);
  wr(base, reg, on ? v | (1u << channel) : v & ~(1u << channel));
  // Mapping also turns the block on. Unmapping leaves it on even when no channel remains; a reset
  // turns it off.
  if (on) wr(base, kCtl, rd(base, kCtl) | 1);
  lock(base);
  return 0;
}

int cti_map(DalDeviceHandle *, const char *b, uint8_t type, uint8_t t, uint8_t c) { return map_bit(b, type, t, c, true); }
int cti_unmap(DalDeviceHandle *, const char *b, uint8_t type, uint8_t t, uint8_t c) { return map_bit(b, type, t, c, false); }

void reset_block(uint32_t base) {
  unlock(base);
  for (uint32_t t = 0; t < g.num_triggers; t++) {
    wr(base, kInEn + 4 * t, 0);
    wr(base, kOutEn + 4 * t, 0);
  }
  wr(base, kCtl, 0);
  lock(base);
}

int cti_reset(DalDeviceHandle *, const char *block) {
  vekt_mutex_guard hold(&g.lock);
  // Taken before the name lookup, so "all" addresses the whole set and succeeds even with no
  // blocks. A null name falls through to the lookup and answers 2.
  if (block && strcmp(block, "all") == 0) {
    for (uint32_t i = 0; i < g.block_count; i++) reset_block(g.base[i]);
    return 0;
  }
  int i = find(block);
  if (i < 0) return 2;
  reset_block(g.base[i]);
  return 0;
}

int cti_query(DalDeviceHandle *, const char *block, uint8_t type, uint8_t room, uint8_t *count, uint32_t *values) {
  if (!count || !values) return -1;
  vekt_mutex_guard hold(&g.lock);
  if (type != CTI_TRIGGER_IN && type != CTI_TRIGGER_OUT) return 3;
  int i = find(block);
  if (i < 0) return 2;
  *count = g.num_triggers;
  // The count is already stored here, so a caller refused for too little room learns how many
  // values to provide.
  if (g.num_triggers > room) return -1;
  for (uint32_t t = 0; t < g.num_triggers; t++) values[t] = rd(g.base[i], (type == CTI_TRIGGER_IN ? kInEn : kOutEn) + 4 * t);
  return 0;
}

// Acts on the channel directly, with no trigger involved and without touching the block's enable
// bit. Errors are tested in the order channel, operation, block.
int cti_trigger(DalDeviceHandle *, const char *block, uint8_t channel, uint8_t operation) {
  vekt_mutex_guard hold(&g.lock);
  if (channel >= g.num_channels) return 5;
  uint32_t reg;
  switch (operation) {
  case CTI_SET: reg = kAppSet; break;
  case CTI_CLEAR: reg = kAppClear; break;
  case CTI_PULSE: reg = kAppPulse; break;
  default: return 3;
  }
  int i = find(block);
  if (i < 0) return 2;
  unlock(g.base[i]);
  wr(g.base[i], reg, rd(g.base[i], reg) | (1u << channel));
  lock(g.base[i]);
  return 0;
}

int device_init(DalDeviceHandle *h) {
  const props p(h);
  uint32_t channels = 0, triggers = 0, len = 0, bytes = 0;
  if (!p.u32("num_channels", &channels) || !p.u32("num_triggers", &triggers) || !p.u32("cti_phys_addrs_len", &len))
    return -1;
  const auto *blocks = static_cast<const cti_block *>(p.data("cti_phys_addrs", &bytes));
  // The limit on len comes before the product that uses it, so the size test cannot overflow. With
  // 32 triggers the last trigger-in register is 0x20 + 31 * 4 = 0x9C, just below the trigger-out
  // bank at 0xA0.
  if (!blocks || channels > kMaxChannels || triggers > kMaxTriggers || len > kMaxBlocks || bytes < len * sizeof(cti_block))
    return -1;
  if (!g.lock_made) {
    vekt_pimutex_init(&g.lock);
    g.lock_made = true;
  }
  vekt_mutex_guard hold(&g.lock);
  // Stays zero until every block is mapped, so after a failure midway no lookup can reach a
  // half-filled table.
  g.block_count = 0;
  for (uint32_t i = 0; i < len; i++) {
    if (map_page(blocks[i].phys, &g.base[i]) != 0) return -1;
    memcpy(g.names[i], blocks[i].name, sizeof g.names[i]);
    // A configured name that fills all 64 bytes is cut to 63 characters, so the names are always
    // terminated.
    g.names[i][sizeof g.names[i] - 1] = 0;
  }
  g.num_channels = uint8_t(channels);
  g.num_triggers = uint8_t(triggers);
  g.block_count = len;
  return 0;
}

DalDeviceContext g_device;
// The DAL runs it at the driver's first use in a boot: the registers it
// knew, its mutex and its one-time set-ups went with the last boot.
int driver_init(DalDriverContext *) {
  // Also clears lock_made, which makes the next device_init create the mutex anew.
  g = cti_state{};
  return 0;
}
DalDriverContext g_driver = {driver_init, nullptr, 1, sizeof(DalDeviceContext), 0, 0, &g_device};
DalClientContext g_client;
// Declared ahead because the two constants need each other: kStub holds the address of this table,
// and the table's base is generated from kStub.
extern const CtiInterface kInterface;
constexpr dal_stub_desc kStub = {&g_driver, &g_client, 0, &kInterface.base, KELP_HAL_VERSION, device_init, nullptr,
                                 DAL_ERROR, false};
constexpr CtiInterface kInterface = {.base = dal_stub<kStub>::base,
                                     .Map = cti_map,
                                     .Unmap = cti_unmap,
                                     .Reset = cti_reset,
                                     .Query = cti_query,
                                     .Trigger = cti_trigger};

// Compares the table's address, so another driver's handle gives null here and -1 from the
// exported calls, instead of a call through a table of a different layout.
const CtiInterface *ops(DalDeviceHandle *h) {
  const DalInterface *t = DalDev_Iface(h, 0);
  return t == &kInterface.base ? &kInterface : nullptr;
}

}  // namespace

const DalDriverInfo kelp_cti_driver_info = {.attach = dal_stub<kStub>::attach, .id_count = 0, .ids = nullptr};

extern "C" int Cti_Map(DalDeviceHandle *h, const char *b, uint8_t type, uint8_t t, uint8_t c) {
  const CtiInterface *o = ops(h);
  return o ? o->Map(h, b, type, t, c) : -1;
}
extern "C" int Cti_Unmap(DalDeviceHandle *h, const char *b, uint8_t type, uint8_t t, uint8_t c) {
  const CtiInterface *o = ops(h);
  return o ? o->Unmap(h, b, type, t, c) : -1;
}
extern "C" int Cti_Reset(DalDeviceHandle *h, const char *b) {
  const CtiInterface *o = ops(h);
  return o ? o->Reset(h, b) : -1;
}
extern "C" int Cti_Query(DalDeviceHandle *h, const char *b, uint8_t type, uint8_t room, uint8_t *count, uint32_t *v) {
  const CtiInterface *o = ops(h);
  return o ? o->Query(h, b, type, room, count, v) : -1;
}
extern "C" int Cti_Trigger(DalDeviceHandle *h, const char *b, uint8_t channel, uint8_t operation) {
  const CtiInterface *o = ops(h);
  return o ? o->Trigger(h, b, channel, operation) : -1;
}
