// The register-mapping state behind the HWIO device: the base map, one
// mapping record per base region, the lock and the log. The device keeps one;
// tests may run the same code over a map of their own.
#ifndef HWIO_INTERNAL_H
#define HWIO_INTERNAL_H

#include <stdint.h>

#include "hwio.h"
#include "ulog.h"
#include "vekt.h"
#include "vekt_mem.h"

// The attributes a region is mapped with: device memory, read-write.
struct hwio_region_attr {
  uint8_t mapping;
  uint8_t memory_type;
  uint8_t cache_attr;
  uint8_t permission;
  uint32_t size;
  uint32_t asid;
};

// One per base region, cleared at initialisation.
struct hwio_mapping {
  uint32_t virt; // mapped address of the region's base; 0 while unmapped
  uint16_t users;
  uint16_t spare;
  hwio_region_attr attr;
  uint32_t phys_page; // the base rounded down to its 4 KB page
  vekt_mem_region_t region;
};
static_assert(sizeof(hwio_mapping) == 28, "a mapping record is 28 bytes");
static_assert(sizeof(HWIOModuleType) == 12 && sizeof(HWIOPhysRegionType) == 20, "base map entries");

struct hwio_state {
  vekt_mutex_t *lock; // 64 bytes from the heap
  ULogHandle log;
  const HWIOPhysRegionType *map;
  uint32_t count;
  hwio_mapping *records;
};

// Takes the lock and the records from the heap (a failure is fatal) and
// creates "HWIO Log".
void hwio_state_init(hwio_state *s, const HWIOPhysRegionType *map);
void hwio_state_deinit(hwio_state *s);

int hwio_map_region(hwio_state *s, const char *name, uint32_t *virt);
int hwio_unmap_region(hwio_state *s, uint32_t virt);
int hwio_map_region_by_address(hwio_state *s, uint32_t phys, uint32_t *virt);
int hwio_map_all_regions(hwio_state *s);

#endif
