// Assembles a property directory from the drivers' source records: the blob
// (header, id pairs, one block per device, then the name, string and array
// sections), the structure table and the name table with its collision lists.
#include <string.h>

#include "dal_drivers.h"
#include "dalprop_internal.h"

namespace {

uint32_t round4(uint32_t n) { return (n + 3u) & ~3u; }

// A section grows by appending; a full section fails the build.
struct section {
  uint8_t *base;
  uint32_t cap;
  uint32_t used = 0;

  bool put(const void *data, uint32_t len, uint32_t *at) {
    if (len > cap - used) return false;
    if (len) memcpy(base + used, data, len);
    *at = used;
    used += len;
    return true;
  }
  bool align4() {
    uint32_t pad = round4(used) - used;
    static const uint8_t zeros[4] = {};
    uint32_t at;
    return put(zeros, pad, &at);
  }
  bool word(uint32_t w) {
    uint32_t at;
    return put(&w, 4, &at);
  }
};

// Property names are stored once however many devices use them.
bool name_offset(section &names, const char *name, uint32_t *off) {
  for (uint32_t at = 0; at < names.used;) {
    const char *s = reinterpret_cast<const char *>(names.base + at);
    uint32_t len = (uint32_t)strlen(s);
    if (strcmp(s, name) == 0) {
      *off = at;
      return true;
    }
    at += len + 1;
  }
  return names.put(name, (uint32_t)strlen(name) + 1, off);
}

constexpr uint32_t header(uint32_t type, uint32_t name) { return (type << 24) | name; }
constexpr uint32_t kNameLimit = 1u << 23;

// One entry of a device's block; the values it refers to go to their sections.
bool put_entry(const DalPropSourceEntry &e, section &block, section &names, section &strings, section &arrays,
               dalprop_build_area *area, uint32_t *structs) {
  uint32_t name = e.number;
  if (e.name) {
    if (!name_offset(names, e.name, &name)) return false;
  }
  if (name >= kNameLimit) return false;
  uint32_t at;
  switch (e.kind) {
  case DALPROP_SRC_UINT32:
    return block.word(header(DALPROP_TYPE_UINT32, name)) && block.word(e.value);
  case DALPROP_SRC_STRING:
    if (!e.str || !strings.put(e.str, (uint32_t)strlen(e.str) + 1, &at)) return false;
    return block.word(header(DALPROP_TYPE_STRING_PTR, name)) && block.word(at);
  case DALPROP_SRC_INLINE_STRING: {
    if (!e.str) return false;
    uint32_t n = (uint32_t)strlen(e.str);
    if (n > 255) return false;
    uint8_t len = (uint8_t)n;
    return block.word(header(DALPROP_TYPE_INLINE_STRING, name)) && block.put(&len, 1, &at) &&
           block.put(e.str, n + 1, &at) && block.align4();
  }
  case DALPROP_SRC_STRUCT:
    if (*structs == dalprop_build_area::kStructs) return false;
    area->structs[*structs] = DalPropStructEntry{e.count, e.data};
    return block.word(header(DALPROP_TYPE_STRUCT_PTR, name)) && block.word((*structs)++);
  case DALPROP_SRC_WORDS: {
    // The stored count is one less than the number of elements.
    if ((e.count && !e.data) || e.count > dalprop_build_area::kArrayBytes / 4 || !arrays.align4()) return false;
    uint32_t start = arrays.used;
    if (!arrays.word(e.count - 1u) || !arrays.put(e.data, 4 * e.count, &at)) return false;
    return block.word(header(DALPROP_TYPE_UINT32_ARRAY, name)) && block.word(start);
  }
  case DALPROP_SRC_BYTES: {
    if (e.count == 0 || e.count > 256 || !e.data) return false;
    uint8_t stored = (uint8_t)(e.count - 1);
    if (!arrays.put(&stored, 1, &at)) return false;
    uint32_t first;
    if (!arrays.put(e.data, e.count, &first)) return false;
    return block.word(header(DALPROP_TYPE_BYTE_ARRAY, name)) && block.word(at);
  }
  }
  return false;
}

// Records whose names share a hash list each other's indexes, in table order.
bool link_collisions(dalprop_build_area *area, uint32_t count) {
  uint32_t used = 0;
  for (uint32_t i = 0; i < count; i++) {
    DalNameRecord &r = area->records[i];
    if (r.collisions) continue;
    uint32_t group = 0;
    for (uint32_t j = i; j < count; j++) group += area->records[j].hash == r.hash;
    if (group < 2) continue;
    if (group > dalprop_build_area::kNamedDevices - used) return false;
    uint32_t *list = &area->collisions[used];
    for (uint32_t j = i; j < count; j++) {
      if (area->records[j].hash != r.hash) continue;
      area->collisions[used++] = j;
      area->records[j].collision_count = group;
      area->records[j].collisions = list;
    }
  }
  return true;
}

}  // namespace

int dalprop_build(const DalPropDeviceSource *const *sources, uint32_t count, dalprop_build_area *area,
                  DalPropDirectory *dir) {
  memset(dir, 0, sizeof *dir);
  uint32_t pairs = 0, named = 0;
  for (uint32_t s = 0; s < count; s++) {
    pairs += sources[s]->id_count;
    named += sources[s]->device_name != nullptr;
  }
  if (named > dalprop_build_area::kNamedDevices) return -1;
  uint32_t head = 4 * (6 + 2 * pairs);
  if (head > dalprop_build_area::kBlobBytes) return -1;

  section blocks{area->blob + head, dalprop_build_area::kBlobBytes - head};
  section names{reinterpret_cast<uint8_t *>(area->names), dalprop_build_area::kNameBytes};
  section strings{reinterpret_cast<uint8_t *>(area->strings), dalprop_build_area::kStringBytes};
  section arrays{area->arrays, dalprop_build_area::kArrayBytes};
  uint32_t structs = 0;

  uint32_t *words = reinterpret_cast<uint32_t *>(area->blob);
  uint32_t pair = 0, record = 0;
  for (uint32_t s = 0; s < count; s++) {
    const DalPropDeviceSource &src = *sources[s];
    uint32_t block = head + blocks.used;
    for (uint32_t e = 0; e < src.entry_count; e++)
      if (!put_entry(src.entries[e], blocks, names, strings, arrays, area, &structs)) return -1;
    if (!blocks.word(DALPROP_END_WORD)) return -1;
    for (uint32_t i = 0; i < src.id_count; i++, pair++) {
      words[6 + 2 * pair] = src.ids[i];
      words[7 + 2 * pair] = block;
    }
    if (src.device_name)
      area->records[record++] = DalNameRecord{src.device_name, dal_name_hash(src.device_name), block, nullptr, 0,
                                              nullptr};
  }
  if (!link_collisions(area, record)) return -1;

  // The sections follow the blocks; byte and word arrays share one section.
  section tail{area->blob, dalprop_build_area::kBlobBytes, head + blocks.used};
  uint32_t name_at, string_at, array_at;
  if (!tail.put(names.base, names.used, &name_at) || !tail.put(strings.base, strings.used, &string_at) ||
      !tail.align4() || !tail.put(arrays.base, arrays.used, &array_at))
    return -1;
  words[0] = tail.used;
  words[1] = name_at;
  words[2] = string_at;
  words[3] = array_at;
  words[4] = array_at;
  words[5] = pairs;

  dir->blob = area->blob;
  dir->struct_table = area->structs;
  dir->device_count = record;
  dir->names = area->records;
  return 0;
}
