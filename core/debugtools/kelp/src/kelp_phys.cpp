// Physical ranges of the trace hardware and its memory, mapped on demand:
// an existing mapping is reused, else virtual addresses are reserved in the
// pool and the range mapped there.
#include "kelp_hal.h"
#include "kelp_hal_internal.h"
#include "vekt_mem.h"

namespace {

// Ranges mapped here before: the query looks for a shared-device mapping,
// which ours are not, so a second map of the same range is answered from here
// instead of reserving its addresses again.
struct mapped_range {
  uint32_t phys, size, virt;
};
mapped_range g_mapped[64];
uint32_t g_mapped_count;

bool known(uint32_t phys, uint32_t size, uint32_t *virt) {
  for (uint32_t i = 0; i < g_mapped_count; i++) {
    const mapped_range &m = g_mapped[i];
    if (phys >= m.phys && phys - m.phys + uint64_t(size) <= m.size) {
      *virt = m.virt + (phys - m.phys);
      return true;
    }
  }
  return false;
}

}  // namespace

// The mappings were made in the last boot's memory map.
void kelp_hal::phys_forget() { g_mapped_count = 0; }

extern "C" int kelp_phys_map(uint32_t phys, uint32_t size, int is_static, uint32_t *virt) {
  uint32_t found = 0;
  if (vekt_mem_map_query(&found, phys, size, VEKT_MEM_CACHE_SHARED_DEVICE, VEKT_MEM_PERM_RW) == 0) {
    *virt = found;
    return 0;
  }
  if (known(phys, size, virt)) return 0;
  vekt_mem_pool_t pool = nullptr;
  int rc = vekt_mem_pool_attach(is_static ? "STATIC_POOL" : "HWIO_POOL", &pool);
  if (rc != 0) return rc;
  vekt_mem_region_attr_t attr;
  vekt_mem_region_attr_init(&attr);
  attr.mapping = VEKT_MEM_MAP_RESERVE;
  attr.memory_type = VEKT_MEM_TYPE_DEVICE;
  attr.cache_attr = VEKT_MEM_CACHE_DEVICE;
  attr.permission = VEKT_MEM_PERM_RWX;
  attr.physaddr = phys;
  attr.virtaddr = phys;  // register blocks and shared IMEM are mapped one to one in this system
  attr.size = size;
  vekt_mem_region_t region = nullptr;
  rc = vekt_mem_region_create(&region, size, pool, &attr);
  if (rc != 0) return rc;
  vekt_mem_region_attr_t got;
  rc = vekt_mem_region_attr_get(region, &got);
  if (rc == 0) rc = vekt_mem_mapping_add(got.virtaddr, phys, got.size, VEKT_MEM_CACHE_DEVICE, VEKT_MEM_PERM_RWX, got.asid);
  if (rc != 0) {
    vekt_mem_region_delete(region);
    return rc;
  }
  *virt = got.virtaddr;
  if (g_mapped_count < sizeof g_mapped / sizeof g_mapped[0]) g_mapped[g_mapped_count++] = {phys, got.size, got.virtaddr};
  return 0;
}

extern "C" int kelp_phys_write(uint32_t phys, uint32_t value) {
  uint32_t virt = 0;
  int rc = kelp_phys_map(phys & ~(kelp_hal::kPage - 1), kelp_hal::kPage, 0, &virt);
  if (rc != 0) return rc;
  board_reg_write32(virt + (phys & (kelp_hal::kPage - 1)), value);
  return 0;
}

int kelp_hal::map_page(uint32_t phys, uint32_t *virt) {
  return kelp_phys_map(phys & ~(kPage - 1), kPage, 0, virt) == 0 ? 0 : -1;
}
