// The property directory's builder and the selection state behind the
// DalProp_* calls; shared by the property code and its tests.
#ifndef DALPROP_INTERNAL_H
#define DALPROP_INTERNAL_H

#include "dalprop.h"

// Room for one directory. The system's blob is about 12 KB.
struct dalprop_build_area {
  static constexpr uint32_t kBlobBytes = 0x8000;
  static constexpr uint32_t kNameBytes = 0x1000;
  static constexpr uint32_t kStringBytes = 0x2000;
  static constexpr uint32_t kArrayBytes = 0x4000;
  static constexpr uint32_t kStructs = 128;
  static constexpr uint32_t kNamedDevices = 64;

  alignas(4) uint8_t blob[kBlobBytes];
  char names[kNameBytes];
  char strings[kStringBytes];
  alignas(4) uint8_t arrays[kArrayBytes];
  DalPropStructEntry structs[kStructs];
  DalNameRecord records[kNamedDevices];
  uint32_t collisions[kNamedDevices];
};

// Assembles the blob, the structure table and the name table of the given
// sources into area and fills dir. 0, or -1 when they do not fit (or a value
// cannot be stored: a byte array of 0 or more than 256 elements, an inline
// string of more than 255 characters, a property number of 23 bits or more).
int dalprop_build(const DalPropDeviceSource *const *sources, uint32_t count, dalprop_build_area *area,
                  DalPropDirectory *dir);

// Forgets the chip-version read and the directory chosen with it, so that the
// next lookup selects again (tests change the chip version register).
void dalprop_forget_selection(void);

// The selection table: {chip key, directory, 0, 0}, ended by a null directory.
struct dalprop_soc_entry {
  uint32_t chip_key;
  DalPropDirectory *dir;
  uint32_t reserved[2];
};
static_assert(sizeof(dalprop_soc_entry) == 16);

#endif
