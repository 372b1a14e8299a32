// Property lookups: the directory is chosen by the chip key of the hardware
// version register on first use, devices are found by id or name, and a
// property is read by walking its device's block.
#include <string.h>

#include "board.h"
#include "dal_drivers.h"
#include "dalprop_internal.h"
#include "err.h"

static_assert(sizeof(DalPropDirectory) == 16);
static_assert(sizeof(DalPropHandle) == 8);
static_assert(sizeof(DalPropValue) == 12);
static_assert(sizeof(DalPropStructEntry) == 8);

namespace {

constexpr uint32_t kSocHwVersionAddr = 0x0194D000;
constexpr uint32_t kChipKey = 0x2013;
constexpr uint32_t kMaxDirs = 2;

dalprop_build_area g_area;
DalPropDirectory g_system_dir;
const dalprop_soc_entry kSocTable[] = {
    {kChipKey, &g_system_dir, {0, 0}},
    {0, nullptr, {0, 0}},
};

// The image's list, handed over before the boot. Until then there is no
// directory to build: every lookup fails, and the first one after builds it.
const DalPropDeviceSource *const *g_sources;
uint32_t g_source_count;

bool g_selected;
bool g_built;
uint32_t g_hw_version;
const DalPropDirectory *g_dir;

// Failures are handed to the module's debug print hook, which prints nothing
// in this system; the texts say where a lookup gave up.
void debug_print(const char *, ...) {}

const DalPropDirectory *select_dir() {
  if (g_selected) return g_dir;
  // The register read is a preemption point, so it comes before the check
  // that guards the build: the build itself runs without one.
  uint32_t hw = board_reg_read32(kSocHwVersionAddr);
  if (g_selected) return g_dir;
  const dalprop_soc_entry *soc = kSocTable;
  const DalPropDirectory *dir = nullptr;
  for (; soc->dir; soc++) {
    if (soc->chip_key == (hw >> 16)) {
      dir = soc->dir;
      break;
    }
  }
  if (dir == &g_system_dir && !g_built) {
    if (!g_sources) return nullptr;
    if (dalprop_build(g_sources, g_source_count, &g_area, &g_system_dir) != 0) ERR_FATAL(g_source_count, 0, 0);
    g_built = true;
  }
  g_hw_version = hw;
  g_dir = dir;
  g_selected = true;
  return dir;
}

uint32_t word_at(const uint8_t *blob, uint32_t off) {
  uint32_t w;
  memcpy(&w, blob + off, 4);
  return w;
}

uint32_t blob_size(const DalPropDirectory *dir) { return word_at(static_cast<const uint8_t *>(dir->blob), 0); }

uint32_t addr(const void *p) { return (uint32_t)(uintptr_t)p; }

// A unique hash is not taken on trust: the record's name must be the one
// asked, so that a name that only shares a hash gets no other device's block.
const DalNameRecord *find_name(const DalPropDirectory *dir, const char *name) {
  uint32_t hash = dal_name_hash(name);
  for (uint32_t i = 0; i < dir->device_count; i++) {
    const DalNameRecord &r = dir->names[i];
    if (r.hash != hash) continue;
    if (r.collision_count == 0) return strcmp(r.name, name) == 0 ? &r : nullptr;
    for (uint32_t c = 0; c < r.collision_count; c++) {
      uint32_t k = r.collisions[c];
      if (k < dir->device_count && strcmp(dir->names[k].name, name) == 0) return &dir->names[k];
    }
    return nullptr;
  }
  return nullptr;
}

// The entry's name is the string at its offset in the name section, compared
// in full; an offset outside the blob names nothing.
bool name_matches(const uint8_t *blob, uint32_t size, uint32_t field, const char *name) {
  uint32_t off = word_at(blob, 4) + field;
  if (off >= size) return false;
  uint32_t len = (uint32_t)strlen(name);
  return len < size - off && memcmp(blob + off, name, len + 1) == 0;
}

// Decodes one entry's body into the result record, or fails for a body that
// runs outside the blob.
bool decode(const DalPropDirectory *dir, const uint8_t *blob, uint32_t size, uint32_t pos, uint32_t type,
            DalPropValue *out) {
  uint32_t body = word_at(blob, pos + 4);
  switch (type) {
  case DALPROP_TYPE_UINT32:
    *out = DalPropValue{DALPROP_ATTR_TYPE_UINT32, 4, body};
    return true;
  case DALPROP_TYPE_INLINE_STRING: {
    uint32_t n = blob[pos + 4];
    if (pos + 5 + n + 1 > size) return false;
    *out = DalPropValue{DALPROP_ATTR_TYPE_BYTE_SEQ_PTR, n + 1, addr(blob + pos + 5)};
    return true;
  }
  case DALPROP_TYPE_STRING_PTR: {
    uint32_t off = word_at(blob, 8) + body;
    if (off >= size || !memchr(blob + off, 0, size - off)) return false;
    const char *s = reinterpret_cast<const char *>(blob + off);
    *out = DalPropValue{DALPROP_ATTR_TYPE_STRING_PTR, (uint32_t)strlen(s), addr(s)};
    return true;
  }
  case DALPROP_TYPE_STRUCT_PTR: {
    if (!dir->struct_table) return false;
    const DalPropStructEntry &e = static_cast<const DalPropStructEntry *>(dir->struct_table)[body];
    *out = DalPropValue{DALPROP_ATTR_TYPE_STRUCT_PTR, e.size, addr(e.data)};
    return true;
  }
  case DALPROP_TYPE_UINT32_ARRAY: {
    uint32_t off = word_at(blob, 16) + body;
    if (off + 4 > size) return false;
    *out = DalPropValue{DALPROP_ATTR_TYPE_STRUCT_PTR, word_at(blob, off) + 1, addr(blob + off + 4)};
    return true;
  }
  case DALPROP_TYPE_BYTE_ARRAY: {
    uint32_t off = word_at(blob, 12) + body;
    if (off + 1 > size) return false;
    *out = DalPropValue{DALPROP_ATTR_TYPE_BYTE_SEQ_PTR, (uint32_t)blob[off] + 1, addr(blob + off + 1)};
    return true;
  }
  default:
    return false;
  }
}

// Bytes an entry takes after its header word; 0 for a type the walk does not know.
uint32_t body_size(const uint8_t *blob, uint32_t pos, uint32_t type) {
  switch (type) {
  case DALPROP_TYPE_UINT32:
  case DALPROP_TYPE_STRING_PTR:
  case DALPROP_TYPE_STRUCT_PTR:
  case DALPROP_TYPE_UINT32_ARRAY:
  case DALPROP_TYPE_BYTE_ARRAY:
    return 4;
  case DALPROP_TYPE_INLINE_STRING:
    return (1u + blob[pos + 4] + 1u + 3u) & ~3u;
  default:
    return 0;
  }
}

constexpr uint32_t kNameField = 0x007FFFFFu;  // bit 23 is a flag the lookup drops

// A device with a version-specific layout starts its block with the word
// array "DevCfgVersionInfo": {chip version << 16 | block offset} per version.
// Answers the block to search, or 0 when no element is for this chip.
uint32_t version_block(const uint8_t *blob, uint32_t size, uint32_t block) {
  uint32_t hdr = word_at(blob, block);
  if ((hdr >> 24) != DALPROP_TYPE_UINT32_ARRAY || !name_matches(blob, size, hdr & kNameField, "DevCfgVersionInfo"))
    return block;
  uint32_t off = word_at(blob, 16) + word_at(blob, block + 4);
  if (off + 4 > size) return 0;
  uint32_t n = word_at(blob, off) + 1;
  uint16_t chip = (uint16_t)g_hw_version;
  for (uint32_t i = 0; i < n && off + 8 + 4 * i <= size; i++) {
    uint32_t e = word_at(blob, off + 4 + 4 * i);
    if ((e >> 16) == chip) return e & 0xFFFFu;
  }
  return 0;
}

}  // namespace

extern "C" void dalprop_system_sources_set(const DalPropDeviceSource *const *sources, uint32_t count) {
  if (sources == g_sources && count == g_source_count) return;
  // Another list is another directory: the next lookup builds and selects it.
  g_sources = sources;
  g_source_count = sources ? count : 0;
  g_built = false;
  dalprop_forget_selection();
}

void dalprop_forget_selection(void) {
  g_selected = false;
  g_dir = nullptr;
  g_hw_version = 0;
}

extern "C" const DalPropDirectory *DalProp_GetPropsDir(uint32_t index) {
  if (index != 0) return nullptr;
  return select_dir();
}

extern "C" int DalProp_GetHandleByIdIn(DalDeviceId id, DalPropHandle *handle, uint32_t dir_index) {
  if (!handle) return -1;
  *handle = DalPropHandle{};
  const DalPropDirectory *dir = DalProp_GetPropsDir(dir_index);
  if (!dir || !dir->blob) {
    debug_print("Failed- DeviceId:0x%x", id);
    return -1;
  }
  const uint8_t *blob = static_cast<const uint8_t *>(dir->blob);
  uint32_t size = blob_size(dir);
  uint32_t n = word_at(blob, 20);
  for (uint32_t i = 0; i < n && 24 + 8 * i + 8 <= size; i++) {
    if (word_at(blob, 24 + 8 * i) != id) continue;
    *handle = DalPropHandle{dir, word_at(blob, 28 + 8 * i)};
    return 0;
  }
  debug_print("Failed- DeviceId:0x%x", id);
  return -1;
}

extern "C" int DalProp_GetHandleByNameIn(const char *name, DalPropHandle *handle, uint32_t dir_index) {
  if (!handle) return -1;
  *handle = DalPropHandle{};
  const DalPropDirectory *dir = DalProp_GetPropsDir(dir_index);
  if (!name || !dir || !dir->names) {
    debug_print("Failed- pszDevName:%s pDALPtr:0x%x", name ? name : "", addr(dir));
    return -1;
  }
  const DalNameRecord *r = find_name(dir, name);
  if (!r) {
    debug_print("Failed- pszDevName:%s DALPROP_PropsInfo:0x%x", name, addr(dir));
    return -1;
  }
  *handle = DalPropHandle{dir, r->prop_offset};
  return 0;
}

extern "C" int DalProp_GetHandleById(DalDeviceId id, DalPropHandle *handle) {
  for (uint32_t d = 0; d < kMaxDirs; d++)
    if (DalProp_GetHandleByIdIn(id, handle, d) == 0) return 0;
  return -1;
}

extern "C" int DalProp_GetHandleByName(const char *name, DalPropHandle *handle) {
  for (uint32_t d = 0; d < kMaxDirs; d++)
    if (DalProp_GetHandleByNameIn(name, handle, d) == 0) return 0;
  return -1;
}

extern "C" int DalProp_GetValue(const DalPropHandle *handle, const char *name, uint32_t number, DalPropValue *value) {
  if (!handle || !handle->dir || !value) {
    debug_print("DALPROP_PropsInfo is NULL- pszName:%s", name ? name : "");
    return -1;
  }
  const DalPropDirectory *dir = handle->dir;
  if (!dir->blob || handle->block_offset == 0) {
    debug_print("pDALPropsDir or pbDevicePropsPos is NULL- pszName:%s pDALPropsDir:0x%x pbDevicePropsPos:0x%x",
                name ? name : "", addr(dir), handle->block_offset);
    return -1;
  }
  const uint8_t *blob = static_cast<const uint8_t *>(dir->blob);
  uint32_t size = blob_size(dir);
  uint32_t pos = handle->block_offset;
  if (pos + 8 <= size) pos = version_block(blob, size, pos);
  while (pos != 0 && pos + 4 <= size) {
    uint32_t hdr = word_at(blob, pos);
    if (hdr == DALPROP_END_WORD) break;
    if (pos + 8 > size) break;
    uint32_t type = hdr >> 24;
    uint32_t field = hdr & kNameField;
    uint32_t skip = body_size(blob, pos, type);
    if (skip == 0 || pos + 4 + skip > size) {
      debug_print("SkipProp error- pszName:%s pDALPropsDir:0x%x pbDevicePropsPos:0x%x", name ? name : "", addr(dir),
                  pos);
      return -1;
    }
    bool match = name ? name_matches(blob, size, field, name) : field == number;
    if (match) {
      DalPropValue v;
      if (!decode(dir, blob, size, pos, type, &v)) {
        debug_print("Unknown prop value- pPropVar:0x%x", addr(value));
        return -1;
      }
      *value = v;
      return 0;
    }
    pos += 4 + skip;
  }
  debug_print("Property not found- pszName:%s pDALPropsDir:0x%x pbDevicePropsPos:0x%x", name ? name : "", addr(dir),
              handle->block_offset);
  return -1;
}

extern "C" int DalProp_GetDirBlob(const void **blob, uint32_t dir_index) {
  if (!blob) return -1;
  const DalPropDirectory *dir = DalProp_GetPropsDir(dir_index);
  *blob = dir ? dir->blob : nullptr;
  return dir ? 0 : -1;
}

extern "C" const void *DalProp_GetStructTable(const DalPropDirectory *dir) { return dir ? dir->struct_table : nullptr; }
