// Chip information: reads the hardware revision and chip version registers
// once, when the device comes up, and answers from what it found.
#include <string.h>

#include "board.h"
#include "chipinfo.h"
#include "dal_drivers.h"
#include "dal_stub.h"
#include "dalprop.h"
#include "hwio.h"

namespace {

// Bringing the device up reads two identification registers through addresses, masks and shifts
// taken from device properties, and caches the decoded values in one shared state record. The raw
// part number selects a chip id through one table, and the chip id selects the name, family and
// mask through two more. Later queries go from the exported functions through the interface table
// to small getters that only copy from the cache, so device_init must have run before the answers
// mean anything.
struct part_map {
  uint32_t part;
  uint32_t chip_id;
};
const part_map kParts[] = {{0x107, CHIPINFO_ID_VCX7705}, {0, 0}};

struct id_map {
  uint32_t chip_id;
  uint32_t index;
};
// The index is a position in kDescriptors, so reordering that table means updating this one. The
// zero chip_id ends the search, which is why 0 cannot be given a mapping.
const id_map kDescriptorIndex[] = {{CHIPINFO_ID_VCX7705, 1}, {0, 0}};

struct descriptor {
  const char *name;
  uint32_t family;
  uint32_t mask;
};
// Entry 0 must stay the unknown chip, because descriptor_of falls back to it for an id it does not
// find.
const descriptor kDescriptors[] = {
    {"UNKNOWN", 0, 0},
    {"VCX7705", CHIPINFO_FAMILY_VCX7705, 0xFF},
};

// One instance serves every handle. The numeric members share the type uint32_t so that the answer
// template can take a pointer to whichever one it returns.
struct chipinfo_state {
  uint32_t chip_id;
  uint32_t family;
  uint32_t version;
  uint32_t version_id;
  uint32_t raw_part;
  uint32_t mask;
  char name[CHIPINFO_NAME_MAX];
  DalDeviceHandle *hwio;
};
chipinfo_state g_chip;

// Returns 0 for a part number not in the table, which device_init takes as the cue to look for an
// override.
uint32_t chip_id_of(uint32_t part) {
  for (const part_map *p = kParts; p->part; p++)
    if (p->part == part) return p->chip_id;
  return 0;
}

const descriptor &descriptor_of(uint32_t chip_id) {
  for (const id_map *m = kDescriptorIndex; m->chip_id; m++)
    if (m->chip_id == chip_id) return kDescriptors[m->index];
  return kDescriptors[0];
}

// On failure the output is left untouched, so a caller can tell a missing property from one whose
// value is 0.
bool read_prop(const DalPropHandle &props, const char *name, uint32_t *out) {
  DalPropValue v{};
  if (DalProp_GetValue(&props, name, 0, &v) != DAL_SUCCESS) return false;
  *out = v.value;
  return true;
}

// Shifting a 32-bit value by 32 or more is undefined in C++, so such a shift from the properties
// yields 0. For example, word 0x1234 with mask 0xFF00 and shift 8 gives 0x12.
uint32_t field(uint32_t word, uint32_t mask, uint32_t shift) { return shift < 32 ? (word & mask) >> shift : 0; }

// The block holding a register: through the register-mapping device, or at
// its physical address when that device cannot be attached.
bool map_block(uint32_t phys, uint32_t *virt) {
  if (!g_chip.hwio) {
    *virt = phys;
    return true;
  }
  return HWIO_MapRegionByAddress(g_chip.hwio, phys, virt) == DAL_SUCCESS;
}

struct chip_props {
  uint32_t rev_phys, rev_offset, ver_phys, ver_offset;
  uint32_t part_mask, part_shift, vid_mask, vid_shift;
  uint32_t major_mask, major_shift, minor_mask, minor_shift;
};

// The chain stops at the first property that is missing, and device_init then fails before it
// touches a register.
bool read_config(const DalPropHandle &p, chip_props *c) {
  return read_prop(p, "HWREVNUM_PHYS_ADDR", &c->rev_phys) && read_prop(p, "HWREVNUM_OFFSET", &c->rev_offset) &&
         read_prop(p, "SOC_HW_VERSION_PHYS_ADDR", &c->ver_phys) &&
         read_prop(p, "SOC_HW_VERSION_OFFSET", &c->ver_offset) && read_prop(p, "PARTNUM_BMSK", &c->part_mask) &&
         read_prop(p, "PARTNUM_SHFT", &c->part_shift) && read_prop(p, "VERSION_ID_BMSK", &c->vid_mask) &&
         read_prop(p, "VERSION_ID_SHFT", &c->vid_shift) && read_prop(p, "MAJOR_VERSION_BMSK", &c->major_mask) &&
         read_prop(p, "MAJOR_VERSION_SHFT", &c->major_shift) && read_prop(p, "MINOR_VERSION_BMSK", &c->minor_mask) &&
         read_prop(p, "MINOR_VERSION_SHFT", &c->minor_shift);
}

int device_init(DalDeviceHandle *h) {
  // Clears what an earlier start left behind, including the tail of the name buffer that the later
  // strncpy relies on.
  g_chip = chipinfo_state{};
  const DalPropHandle &props = dal_stub_device(h)->prop;
  chip_props c{};
  if (!read_config(props, &c)) return DAL_ERROR;
  // A failed attach is not fatal: the null handle makes map_block use physical addresses
  // unchanged.
  if (DalDev_AttachById(DALDEVICEID_HWIO, &g_chip.hwio) != DAL_SUCCESS) g_chip.hwio = nullptr;
  uint32_t rev_base = 0, ver_base = 0;
  if (!map_block(c.rev_phys, &rev_base) || !map_block(c.ver_phys, &ver_base)) return DAL_ERROR;
  uint32_t rev = board_reg_read32(rev_base + c.rev_offset);
  uint32_t ver = board_reg_read32(ver_base + c.ver_offset);

  uint32_t major = field(ver, c.major_mask, c.major_shift);
  // A major field of 0 is reported as 1, so major 0 with minor 1 becomes version 0x00010001.
  if (major == 0) major = 1;
  g_chip.version = (major << 16) | field(ver, c.minor_mask, c.minor_shift);
  g_chip.raw_part = field(rev, c.part_mask, c.part_shift);
  g_chip.chip_id = chip_id_of(g_chip.raw_part);
  g_chip.version_id = field(rev, c.vid_mask, c.vid_shift);
  uint32_t override_id = 0;
  // The override applies only to a part number the table does not know. It also replaces the
  // version with 1.0, while raw_part and version_id keep what the register gave. Without the
  // property the id stays 0 and start-up still succeeds.
  if (g_chip.chip_id == 0 && read_prop(props, "ChipIdOverride", &override_id)) {
    g_chip.chip_id = override_id;
    g_chip.version = 0x00010000;
  }
  // An override id that has no descriptor keeps its number but gets the UNKNOWN name, with family
  // and mask 0.
  const descriptor &d = descriptor_of(g_chip.chip_id);
  g_chip.family = d.family;
  g_chip.mask = d.mask;
  // Copying at most 15 characters leaves the last byte at the zero set above, so the name is
  // terminated.
  strncpy(g_chip.name, d.name, sizeof g_chip.name - 1);
  return DAL_SUCCESS;
}

int device_deinit(DalDeviceHandle *) {
  if (g_chip.hwio) DalDev_Detach(g_chip.hwio);
  g_chip.hwio = nullptr;
  return DAL_SUCCESS;
}

// Each field named in the interface table gets its own instance. The output is not checked here;
// CHIPINFO_CALL rejects a null one first.
template <uint32_t chipinfo_state::*Field>
int answer(DalDeviceHandle *, uint32_t *out) {
  *out = g_chip.*Field;
  return DAL_SUCCESS;
}

int chip_id_string(DalDeviceHandle *, char *buffer, uint32_t size) {
  // Nothing is written for a zero size, and size - 1 below cannot wrap round. A size of 4 gives
  // "VCX" and the terminator.
  if (size == 0) return DAL_SUCCESS;
  uint32_t n = (uint32_t)strnlen(g_chip.name, sizeof g_chip.name);
  if (n > size - 1) n = size - 1;
  memcpy(buffer, g_chip.name, n);
  buffer[n] = '\0';
  return DAL_SUCCESS;
}

DalDeviceContext g_device;
DalDriverContext g_driver = {
    .driver_init = nullptr,
    .driver_deinit = nullptr,
    .device_count = 1,
    .device_size = sizeof(DalDeviceContext),
    .initialised = 0,
    .refs = 0,
    .devices = &g_device,
};
DalClientContext g_client;

// Declared ahead because kStub needs the address of its base, while its own initialiser needs the
// stub built from kStub.
extern const ChipInfoInterface kInterface;
constexpr dal_stub_desc kStub = {
    .driver = &g_driver,
    .client = &g_client,
    .client_size = 0,
    .iface = &kInterface.base,
    .version = DAL_VERSION(1, 0),
    .device_init = device_init,
    .device_deinit = device_deinit,
    .sys_request_status = DAL_ERROR,
    .no_props = false,
};
constexpr ChipInfoInterface kInterface = {
    .base = dal_stub<kStub>::base,
    .GetChipVersion = answer<&chipinfo_state::version>,
    .GetRawChipVersion = answer<&chipinfo_state::version_id>,
    .GetChipId = answer<&chipinfo_state::chip_id>,
    .GetRawChipId = answer<&chipinfo_state::raw_part>,
    .GetChipIdString = chip_id_string,
    .GetChipFamily = answer<&chipinfo_state::family>,
    .GetChipMask = answer<&chipinfo_state::mask>,
};
// Pins the table at 16 pointer-sized slots: the seven calls here follow the nine taken by the
// base, and callers find them by position.
static_assert(sizeof(ChipInfoInterface) == 16 * sizeof(void *));

const DalDeviceId kIds[] = {DALDEVICEID_CHIPINFO};

const ChipInfoInterface *ops(DalDeviceHandle *h) {
  // The cast depends on base being the first member of ChipInfoInterface.
  return reinterpret_cast<const ChipInfoInterface *>(DalDev_Iface(h, DALDEVICEID_CHIPINFO));
}

}  // namespace

const DalDriverInfo chipinfo_driver_info = {.attach = dal_stub<kStub>::attach, .id_count = 1, .ids = kIds};

// Expands to the whole body of a wrapper: it uses the caller's parameter h and returns from the
// enclosing function on every path.
#define CHIPINFO_CALL(slot, out)          \
  do {                                    \
    const ChipInfoInterface *t = ops(h);  \
    if (!t || !(out)) return DAL_ERROR;   \
    return t->slot(h, out);               \
  } while (0)

extern "C" int ChipInfo_GetChipVersion(DalDeviceHandle *h, uint32_t *v) { CHIPINFO_CALL(GetChipVersion, v); }
extern "C" int ChipInfo_GetRawChipVersion(DalDeviceHandle *h, uint32_t *v) { CHIPINFO_CALL(GetRawChipVersion, v); }
extern "C" int ChipInfo_GetChipId(DalDeviceHandle *h, uint32_t *id) { CHIPINFO_CALL(GetChipId, id); }
extern "C" int ChipInfo_GetRawChipId(DalDeviceHandle *h, uint32_t *part) { CHIPINFO_CALL(GetRawChipId, part); }
extern "C" int ChipInfo_GetChipFamily(DalDeviceHandle *h, uint32_t *family) { CHIPINFO_CALL(GetChipFamily, family); }
extern "C" int ChipInfo_GetChipMask(DalDeviceHandle *h, uint32_t *mask) { CHIPINFO_CALL(GetChipMask, mask); }
extern "C" int ChipInfo_GetChipIdString(DalDeviceHandle *h, char *buffer, uint32_t size) {
  const ChipInfoInterface *t = ops(h);
  if (!t || !buffer) return DAL_ERROR;
  return t->GetChipIdString(h, buffer, size);
}
