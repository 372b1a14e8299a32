// The USB controller HAL. The accessor table is built by a chain of
// constructors, one per hardware version, each running the one before and
// then filling or replacing its slots; a slot no version fills answers "not
// supported" through the core's last error. This system builds version 8.
#include "hsu_hal.h"

#include "board.h"
#include "timetick.h"
#include "vekt_intlock.h"

namespace {

constexpr uint32_t kBases[HSU_HAL_MAX_CORES] = {0x01A00000u, 0, 0};

// Registers of the high-speed controller the accessors touch.
enum : uint32_t {
  REG_BURST = 0x090, REG_094 = 0x094, REG_098 = 0x098, REG_09C = 0x09C, REG_COMMAND = 0x140,
  REG_ULPI_VIEWPORT = 0x170, REG_EP_BASE = 0x1FC, REG_250 = 0x250, REG_254 = 0x254, REG_258 = 0x258,
  REG_25C = 0x25C, REG_260 = 0x260,
};
constexpr uint32_t kUlpiRun = 1u << 30, kUlpiWrite = 1u << 29;
constexpr uint32_t kUlpiPolls = 10000;

hsu_hal_ops g_ops;
hsu_hal_port g_ports[HSU_HAL_MAX_CORES][1];
hsu_hal_core g_cores[HSU_HAL_MAX_CORES];
hsu_hal_instance g_instance = {&g_ops, g_cores, 0, 0};

hsu_hal_core *core_of(uint8_t core) { return core < HSU_HAL_MAX_CORES ? &g_cores[core] : nullptr; }

void fail(uint8_t core, hsu_hal_error e) {
  if (hsu_hal_core *c = core_of(core)) c->last_error = (uint8_t)e;
}

uint32_t bit_of(uint8_t core, uint32_t off, uint32_t bit) { return (hsu_hal_read32(core, off) >> bit) & 1u; }
void set_bit_to(uint8_t core, uint32_t off, uint32_t bit, uint32_t flag) {
  if (flag)
    hsu_hal_set_bits(core, off, 1u << bit);
  else
    hsu_hal_clear_bits(core, off, 1u << bit);
}

// ---- defaults ---------------------------------------------------------------

uint32_t def_0(uint8_t core, uint32_t, uint32_t, uint32_t, uint32_t, uint8_t *) {
  fail(core, HSU_HAL_NOT_SUPPORTED);
  return 0;
}
uint32_t def_1(uint8_t core, uint32_t, uint32_t, uint32_t, uint32_t, uint8_t *) {
  fail(core, HSU_HAL_NOT_SUPPORTED);
  return 1;
}
uint32_t def_1f(uint8_t core, uint32_t, uint32_t, uint32_t, uint32_t, uint8_t *) {
  fail(core, HSU_HAL_NOT_SUPPORTED);
  return 0x1F;
}

// ---- single-bit pairs: getter on the even slot, setter on the odd ----------

struct bit_pair {
  uint32_t get_slot, off, bit;
  uint16_t version;  // the version that fills the pair
  bool setter;       // false: a getter alone
};
constexpr bit_pair kBits[] = {
    {6, REG_COMMAND, 28, 2, true}, {8, REG_COMMAND, 27, 2, true}, {10, REG_098, 0, 2, true},
    {32, REG_09C, 8, 2, true},     {34, REG_09C, 9, 2, true},     {26, REG_09C, 5, 4, true},
    {18, REG_098, 4, 5, true},     {20, REG_098, 31, 5, true},    {22, REG_09C, 4, 5, true},
    {28, REG_09C, 6, 5, true},     {30, REG_09C, 7, 5, true},     {36, REG_09C, 10, 5, true},
    {38, REG_09C, 11, 5, true},    {40, REG_09C, 12, 6, true},    {42, REG_09C, 13, 6, true},
    {76, REG_254, 11, 8, true},    {78, REG_254, 10, 8, true},    {80, REG_254, 9, 8, true},
    {82, REG_254, 8, 8, true},     {84, REG_254, 7, 8, true},     {86, REG_254, 6, 8, true},
    {88, REG_254, 5, 8, true},     {90, REG_254, 4, 8, true},     {99, REG_25C, 8, 8, true},
    {107, REG_25C, 0, 8, true},    {109, REG_260, 4, 8, true},    {101, REG_25C, 7, 8, false},
    {102, REG_25C, 6, 8, false},   {103, REG_25C, 5, 8, false},   {104, REG_25C, 3, 8, false},
    {105, REG_25C, 2, 8, false},   {106, REG_25C, 1, 8, false},
};

const bit_pair *bit_lookup(uint32_t slot) {
  for (const bit_pair &p : kBits)
    if (p.get_slot == slot || (p.setter && p.get_slot + 1 == slot)) return &p;
  return nullptr;
}

uint32_t bit_get(uint8_t core, uint32_t slot, uint32_t, uint32_t, uint32_t, uint8_t *) {
  const bit_pair *p = bit_lookup(slot);
  return p ? bit_of(core, p->off, p->bit) : 0;
}
uint32_t bit_set(uint8_t core, uint32_t slot, uint32_t flag, uint32_t, uint32_t, uint8_t *) {
  if (const bit_pair *p = bit_lookup(slot)) set_bit_to(core, p->off, p->bit, flag);
  return 0;
}

void fill_bits(hsu_hal_ops *o, uint16_t version) {
  for (const bit_pair &p : kBits) {
    if (p.version != version) continue;
    o->slot[p.get_slot] = bit_get;
    if (p.setter) o->slot[p.get_slot + 1] = bit_set;
  }
}

// ---- HS core: reset and the ULPI viewport ----------------------------------

uint32_t hs_reset(uint8_t core, uint32_t, uint32_t, uint32_t, uint32_t, uint8_t *) {
  hsu_hal_write32(core, REG_COMMAND, 2);
  return 0;
}

uint32_t ulpi_access(uint8_t core, uint32_t port, uint32_t reg, uint32_t data, bool write, uint8_t *out) {
  hsu_hal_core *c = core_of(core);
  if (!c || port >= c->port_count) {
    fail(core, HSU_HAL_BAD_PORT);
    return HSU_HAL_BAD_PORT;
  }
  const uint8_t kind = c->ports[port].phy_kind;
  if (kind != 0 && kind != 3) {
    fail(core, HSU_HAL_PORT_NOT_ULPI);
    return HSU_HAL_PORT_NOT_ULPI;
  }
  uint32_t v = (port & 7) << 24 | (reg & 0xFF) << 16 | kUlpiRun;
  if (write) v |= kUlpiWrite | (data & 0xFF);
  hsu_hal_write32(core, REG_ULPI_VIEWPORT, v);
  uint32_t polls = 0;
  while (hsu_hal_read32(core, REG_ULPI_VIEWPORT) & kUlpiRun) {
    if (++polls >= kUlpiPolls) {
      fail(core, HSU_HAL_ULPI_TIMEOUT);
      return HSU_HAL_ULPI_TIMEOUT;
    }
    busywait_us(1);
  }
  if (!write && out) *out = (uint8_t)(hsu_hal_read32(core, REG_ULPI_VIEWPORT) >> 8);
  return HSU_HAL_OK;
}

uint32_t hs_ulpi_read(uint8_t core, uint32_t, uint32_t port, uint32_t reg, uint32_t, uint8_t *out) {
  return ulpi_access(core, port, reg, 0, false, out);
}
uint32_t hs_ulpi_write(uint8_t core, uint32_t, uint32_t port, uint32_t reg, uint32_t data, uint8_t *) {
  return ulpi_access(core, port, reg, data, true, nullptr);
}

// ---- fields -------------------------------------------------------------------

// The "replace" setters take the value as it comes, unmasked, as the
// hardware's own accessors do: only the callers' values fit the field.
uint32_t v2_burst_get(uint8_t core, uint32_t, uint32_t, uint32_t, uint32_t, uint8_t *) {
  return hsu_hal_read32(core, REG_BURST) & 7u;
}
uint32_t v2_burst_set(uint8_t core, uint32_t, uint32_t value, uint32_t, uint32_t, uint8_t *) {
  vekt_int_lock_guard masked;
  hsu_hal_write32(core, REG_BURST, (hsu_hal_read32(core, REG_BURST) & ~7u) | value);
  return 0;
}
uint32_t v2_get_094_bit1(uint8_t core, uint32_t, uint32_t, uint32_t, uint32_t, uint8_t *) {
  return bit_of(core, REG_094, 1);
}
uint32_t v2_set_098_bit1(uint8_t core, uint32_t, uint32_t flag, uint32_t, uint32_t, uint8_t *) {
  set_bit_to(core, REG_098, 1, flag);
  return 0;
}
uint32_t v2_field98_get(uint8_t core, uint32_t, uint32_t, uint32_t, uint32_t, uint8_t *) {
  return (hsu_hal_read32(core, REG_098) >> 2) & 3u;
}
uint32_t v2_field98_set(uint8_t core, uint32_t, uint32_t value, uint32_t, uint32_t, uint8_t *) {
  vekt_int_lock_guard masked;
  hsu_hal_write32(core, REG_098, (hsu_hal_read32(core, REG_098) & ~0xCu) | value << 2);
  return 0;
}
uint32_t v2_field9c_get(uint8_t core, uint32_t, uint32_t, uint32_t, uint32_t, uint8_t *) {
  return (hsu_hal_read32(core, REG_09C) & 0xFu) + 1;
}
uint32_t v2_field9c_set(uint8_t core, uint32_t, uint32_t value, uint32_t, uint32_t, uint8_t *) {
  if (value == 0) return 0;
  vekt_int_lock_guard masked;
  hsu_hal_write32(core, REG_09C, (hsu_hal_read32(core, REG_09C) & ~0xFu) | (value - 1));
  return 0;
}
// Version 6 widens the field to five bits, its fifth bit at 14.
uint32_t v6_field9c_get(uint8_t core, uint32_t, uint32_t, uint32_t, uint32_t, uint8_t *) {
  const uint32_t r = hsu_hal_read32(core, REG_09C);
  return (r & 0xFu) | ((r >> 14) & 1u) << 4;
}
uint32_t v6_field9c_set(uint8_t core, uint32_t, uint32_t value, uint32_t, uint32_t, uint8_t *) {
  hsu_hal_modify_bits(core, REG_09C, 0xFu | 1u << 14, (value & 0xFu) | ((value >> 4) & 1u) << 14);
  return 0;
}
uint32_t v6_ep_field_get(uint8_t core, uint32_t, uint32_t ep, uint32_t dir, uint32_t, uint8_t *) {
  if (ep < 1 || ep > 15) {
    fail(core, HSU_HAL_NOT_SUPPORTED);
    return 0x1F;
  }
  return (hsu_hal_read32(core, REG_EP_BASE + 4 * ep) >> (dir ? 16 : 0)) & 0x1Fu;
}
uint32_t v6_ep_field_set(uint8_t core, uint32_t, uint32_t ep, uint32_t dir, uint32_t value, uint8_t *) {
  if (ep < 1 || ep > 15) {
    fail(core, HSU_HAL_NOT_SUPPORTED);
    return 0;
  }
  const uint32_t shift = dir ? 16 : 0;
  hsu_hal_modify_bits(core, REG_EP_BASE + 4 * ep, 0x1Fu << shift, (value & 0x1Fu) << shift);
  return 0;
}

// Endpoint flags of 0x250: IN at bit 16 + n (slots 72, 73), OUT at bit n (74, 75).
uint32_t v8_ep_flag_get(uint8_t core, uint32_t slot, uint32_t ep, uint32_t, uint32_t, uint8_t *) {
  if (ep >= 16) {
    fail(core, HSU_HAL_NOT_SUPPORTED);
    return 0;
  }
  return bit_of(core, REG_250, (slot == 72 ? 16 : 0) + ep);
}
uint32_t v8_ep_flag_set(uint8_t core, uint32_t slot, uint32_t ep, uint32_t flag, uint32_t, uint8_t *) {
  if (ep >= 16) {
    fail(core, HSU_HAL_NOT_SUPPORTED);
    return 0;
  }
  set_bit_to(core, REG_250, (slot == 73 ? 16 : 0) + ep, flag);
  return 0;
}
// The OR setters add bits and never clear the field first.
uint32_t v8_or_low4_get(uint8_t core, uint32_t slot, uint32_t, uint32_t, uint32_t, uint8_t *) {
  return hsu_hal_read32(core, slot == 92 ? REG_254 : REG_260) & 0xFu;
}
uint32_t v8_or_low4_set(uint8_t core, uint32_t slot, uint32_t value, uint32_t, uint32_t, uint8_t *) {
  hsu_hal_set_bits(core, slot == 93 ? REG_254 : REG_260, value & 0xFu);
  return 0;
}
uint32_t v8_258_high(uint8_t core, uint32_t, uint32_t, uint32_t, uint32_t, uint8_t *) {
  return hsu_hal_read32(core, REG_258) >> 16;
}
uint32_t v8_258_low(uint8_t core, uint32_t, uint32_t, uint32_t, uint32_t, uint8_t *) {
  return hsu_hal_read32(core, REG_258) & 0xFFFFu;
}
uint32_t v8_258_clear(uint8_t core, uint32_t, uint32_t, uint32_t, uint32_t, uint8_t *) {
  hsu_hal_write32(core, REG_258, 0);
  return 0;
}
uint32_t v8_25c_field_get(uint8_t core, uint32_t, uint32_t, uint32_t, uint32_t, uint8_t *) {
  return (uint8_t)(((hsu_hal_read32(core, REG_25C) >> 9) & 0xFu) + 50);
}
uint32_t v8_25c_field_set(uint8_t core, uint32_t, uint32_t value, uint32_t, uint32_t, uint8_t *) {
  const uint32_t v = value - 50;
  if (value < 50 || v > 15) {
    fail(core, HSU_HAL_NOT_SUPPORTED);
    return 0;
  }
  hsu_hal_set_bits(core, REG_25C, v << 9);
  return 0;
}

// ---- the constructors -----------------------------------------------------------

void build_base(hsu_hal_ops *o) {
  o->version = 0;
  o->slot[0] = nullptr;
  for (uint32_t s = 1; s <= HSU_HAL_SLOTS; s++) o->slot[s] = def_0;
  o->slot[2] = o->slot[3] = o->slot[24] = def_1;
  o->slot[44] = def_1f;
}
void build_hs_core(hsu_hal_ops *o) {
  build_base(o);
  o->slot[1] = hs_reset;
  o->slot[2] = hs_ulpi_read;
  o->slot[3] = hs_ulpi_write;
}
void build_v2(hsu_hal_ops *o) {
  build_hs_core(o);
  o->version = 2;
  o->slot[4] = v2_burst_get;
  o->slot[5] = v2_burst_set;
  fill_bits(o, 2);
  o->slot[14] = v2_get_094_bit1;
  o->slot[15] = v2_set_098_bit1;
  o->slot[16] = v2_field98_get;
  o->slot[17] = v2_field98_set;
  o->slot[24] = v2_field9c_get;
  o->slot[25] = v2_field9c_set;
}
void build_v3(hsu_hal_ops *o) {
  build_v2(o);
  o->version = 3;
}
void build_v4(hsu_hal_ops *o) {
  build_v3(o);
  o->version = 4;
  fill_bits(o, 4);
}
void build_v5(hsu_hal_ops *o) {
  build_v4(o);
  o->version = 5;
  fill_bits(o, 5);
}
void build_v6(hsu_hal_ops *o) {
  build_v5(o);
  o->version = 6;
  fill_bits(o, 6);
  o->slot[24] = v6_field9c_get;
  o->slot[25] = v6_field9c_set;
  o->slot[44] = v6_ep_field_get;
  o->slot[45] = v6_ep_field_set;
}
void build_v8(hsu_hal_ops *o) {
  build_v6(o);
  o->version = 8;
  o->slot[72] = o->slot[74] = v8_ep_flag_get;
  o->slot[73] = o->slot[75] = v8_ep_flag_set;
  fill_bits(o, 8);
  o->slot[92] = o->slot[111] = v8_or_low4_get;
  o->slot[93] = o->slot[112] = v8_or_low4_set;
  o->slot[94] = v8_258_high;
  o->slot[95] = v8_258_low;
  o->slot[96] = v8_258_clear;
  o->slot[97] = v8_25c_field_get;
  o->slot[98] = v8_25c_field_set;
}

}  // namespace

extern "C" void hsu_hal_instance_setup(hsu_hal_instance *instance) {
  build_v8(instance->ops);
  instance->core_count = 1;
  instance->cores[0].ops = instance->ops;
  instance->cores[0].port_count = 1;
  instance->cores[0].ports[0].phy_kind = 0;
  instance->cores[0].ports[0].reserved = 0;
}

extern "C" void hsu_hal_init(void) {
  if (g_instance.initialised) return;
  for (uint32_t i = 0; i < HSU_HAL_MAX_CORES; i++) {
    g_cores[i] = hsu_hal_core{};
    g_cores[i].ports = g_ports[i];
  }
  hsu_hal_instance_setup(&g_instance);
  for (uint32_t i = 0; i < HSU_HAL_MAX_CORES; i++) {
    g_cores[i].base = kBases[i];
    g_cores[i].last_error = kBases[i] ? HSU_HAL_OK : HSU_HAL_NOT_SUPPORTED;
  }
  g_instance.initialised = 1;
}

extern "C" uint8_t hsu_hal_core_count(void) { return g_instance.core_count; }

extern "C" void hsu_hal_reset_all(void) {
  for (uint8_t i = 0; i < g_instance.core_count; i++) hsu_hal_call(i, 1, 0, 0, 0, nullptr);
  g_instance.initialised = 0;
}

extern "C" uint8_t hsu_hal_port_count(uint8_t core) {
  const hsu_hal_core *c = core_of(core);
  return c ? c->port_count : 0;
}

extern "C" hsu_hal_port *hsu_hal_port_get(uint8_t core, uint8_t port) {
  hsu_hal_core *c = core_of(core);
  if (!c || port >= c->port_count) {
    fail(core, HSU_HAL_BAD_PORT);
    return nullptr;
  }
  return &c->ports[port];
}

extern "C" uint8_t hsu_hal_last_error(uint8_t core) {
  const hsu_hal_core *c = core_of(core);
  return c ? c->last_error : (uint8_t)HSU_HAL_NOT_SUPPORTED;
}

// A core index beyond the records reaches no register at all.
static uint32_t address_of(uint8_t core, uint32_t offset) {
  const hsu_hal_core *c = core_of(core);
  return (c ? c->base : 0) + offset;
}

extern "C" uint8_t hsu_hal_read8(uint8_t core, uint32_t offset) { return board_reg_read8(address_of(core, offset)); }
extern "C" uint16_t hsu_hal_read16(uint8_t core, uint32_t offset) { return board_reg_read16(address_of(core, offset)); }
extern "C" uint32_t hsu_hal_read32(uint8_t core, uint32_t offset) { return board_reg_read32(address_of(core, offset)); }
extern "C" uint32_t hsu_hal_read32_masked(uint8_t core, uint32_t offset, uint32_t mask) {
  return hsu_hal_read32(core, offset) & mask;
}
extern "C" void hsu_hal_write8(uint8_t core, uint32_t offset, uint8_t value) {
  board_reg_write8(address_of(core, offset), value);
}
extern "C" void hsu_hal_write16(uint8_t core, uint32_t offset, uint16_t value) {
  board_reg_write16(address_of(core, offset), value);
}
extern "C" void hsu_hal_write32(uint8_t core, uint32_t offset, uint32_t value) {
  board_reg_write32(address_of(core, offset), value);
}

extern "C" void hsu_hal_modify_bits(uint8_t core, uint32_t offset, uint32_t mask, uint32_t value) {
  vekt_int_lock_guard masked;  // an interrupt handler may change other bits of the register
  hsu_hal_write32(core, offset, (hsu_hal_read32(core, offset) & ~mask) | (value & mask));
}
extern "C" void hsu_hal_set_bits(uint8_t core, uint32_t offset, uint32_t mask) {
  hsu_hal_modify_bits(core, offset, mask, mask);
}
extern "C" void hsu_hal_clear_bits(uint8_t core, uint32_t offset, uint32_t mask) {
  hsu_hal_modify_bits(core, offset, mask, 0);
}

extern "C" uint32_t hsu_hal_call(uint8_t core, uint32_t slot, uint32_t a, uint32_t b, uint32_t c, uint8_t *out) {
  const hsu_hal_core *rec = core_of(core);
  if (!rec || !rec->ops || slot < 1 || slot > HSU_HAL_SLOTS) {
    fail(core, HSU_HAL_NOT_SUPPORTED);
    return 0;
  }
  return rec->ops->slot[slot](core, slot, a, b, c, out);
}

extern "C" uint32_t hsu_hal_ulpi_read(uint8_t core, uint8_t port, uint8_t reg, uint8_t *data) {
  return hsu_hal_call(core, 2, port, reg, 0, data);
}
extern "C" uint32_t hsu_hal_ulpi_write(uint8_t core, uint8_t port, uint8_t reg, uint8_t data) {
  return hsu_hal_call(core, 3, port, reg, data, nullptr);
}
extern "C" void hsu_hal_set_burst_mode(uint8_t core, uint32_t mode) { hsu_hal_call(core, 5, mode, 0, 0, nullptr); }
extern "C" void hsu_hal_set_cfg98_bit0(uint8_t core, uint32_t flag) { hsu_hal_call(core, 11, flag, 0, 0, nullptr); }
extern "C" void hsu_hal_set_cfg98_bit1(uint8_t core, uint32_t flag) { hsu_hal_call(core, 15, flag, 0, 0, nullptr); }
extern "C" void hsu_hal_set_cfg98_field(uint8_t core, uint32_t value) { hsu_hal_call(core, 17, value, 0, 0, nullptr); }
extern "C" uint32_t hsu_hal_get_bridge_bypass(uint8_t core) { return hsu_hal_call(core, 20, 0, 0, 0, nullptr); }
extern "C" void hsu_hal_set_bridge_bypass(uint8_t core, uint32_t flag) { hsu_hal_call(core, 21, flag, 0, 0, nullptr); }
extern "C" void hsu_hal_set_cfg9c_bit4(uint8_t core, uint32_t flag) { hsu_hal_call(core, 23, flag, 0, 0, nullptr); }
extern "C" void hsu_hal_set_bam_disable(uint8_t core, uint32_t flag) { hsu_hal_call(core, 43, flag, 0, 0, nullptr); }
