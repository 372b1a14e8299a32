// Maps the trace control's register block into the application processor's
// address space, reusing a one-to-one device mapping when start-up made one.
#include "kelp_ctrl.h"

#include "vekt_mem.h"

namespace {

// The trace control that drives these registers comes with the hardware-trace subsystem.
uint32_t g_reg_base;

// A mapping is only of use when it is one-to-one over the whole block: any
// other translation would point the register base at someone else's memory.
bool mapped_one_to_one(uint32_t physaddr, uint32_t size) {
  uint32_t found = 0;
  return vekt_mem_map_query(&found, physaddr, size, VEKT_MEM_CACHE_SHARED_DEVICE, VEKT_MEM_PERM_RW) == 0 &&
         found == physaddr;
}

}  // namespace

extern "C" int kelp_ctrl_map_regs(uint32_t physaddr, uint32_t size, uint32_t, uint32_t adjust[3]) {
  if (mapped_one_to_one(physaddr, size)) {
    g_reg_base = physaddr;
    return 0;
  }
  vekt_mem_pool_t pool = nullptr;
  int rc = vekt_mem_pool_attach("HWIO_POOL", &pool);
  if (rc != 0) return rc;

  // Mappings are whole pages: the reservation also holds the part of the
  // first page below the block, so its last registers are still mapped. The
  // sizes the memory API refuses stay refused once the offset is added.
  uint32_t offset = physaddr & (VEKT_MEM_PAGE_SIZE - 1);
  if (size == 0 || size > VEKT_MEM_ANY_ADDR - offset) return VEKT_MEM_ERR_INVALID;
  vekt_mem_region_attr_t attr;
  vekt_mem_region_attr_init(&attr);
  attr.mapping = VEKT_MEM_MAP_RESERVE;
  attr.memory_type = VEKT_MEM_TYPE_DEVICE;
  attr.cache_attr = VEKT_MEM_CACHE_DEVICE;
  attr.permission = VEKT_MEM_PERM_RWX;
  attr.physaddr = physaddr;
  attr.virtaddr = VEKT_MEM_ANY_ADDR;
  attr.size = size + offset;
  vekt_mem_region_t region = nullptr;
  rc = vekt_mem_region_create(&region, attr.size, pool, &attr);
  if (rc != 0) return rc;

  vekt_mem_region_attr_t got;
  rc = vekt_mem_region_attr_get(region, &got);
  if (rc == 0)
    rc = vekt_mem_mapping_add(got.virtaddr, physaddr - offset, got.size, VEKT_MEM_CACHE_DEVICE, VEKT_MEM_PERM_RWX,
                              got.asid);
  if (rc != 0) {
    vekt_mem_region_delete(region);
    return rc;
  }
  g_reg_base = got.virtaddr;
  // The base is the page's; the caller's register offsets move up by as much.
  if (offset != 0) {
    adjust[0] += offset;
    adjust[1] += offset;
    adjust[2] -= offset;
  }
  return 0;
}

extern "C" uint32_t kelp_ctrl_reg_base(void) { return g_reg_base; }
