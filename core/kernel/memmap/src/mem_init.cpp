// Start-up of the memory map before the MMU is on, and the heap region the
// kernel's application-define hook creates once the kernel runs.
#include "err.h"
#include "mem_internal.h"

using namespace memmap;

namespace {

bool g_ready;
uint32_t g_heap_start;
uint32_t g_heap_size;
vekt_mem_region_t g_heap_region;
vekt_mem_region_t g_pt_reservation;

void map_one_to_one(uint32_t start, uint32_t end, uint32_t permission) {
  if (vekt_mem_mapping_add(start, start, end - start, VEKT_MEM_CACHE_WBWA, permission, 0) != 0)
    ERR_FATAL(start, end, permission);
}

void import_boot_table(const vekt_mem_boot_map_entry *table) {
  for (; table && table->pages; table++) {
    uint32_t phys = table->phys_attr & ~(kSmallPage - 1);
    if (table->pages > 0xFFFFFu) ERR_FATAL(phys, table->pages, 0);
    uint32_t size = table->pages * kSmallPage;
    vekt_range_pool *pool = pool_holding(phys, size);
    if (!pool) ERR_FATAL(phys, size, 0);
    vekt_mem_region_attr_t attr;
    vekt_mem_region_attr_init(&attr);
    attr.mapping = VEKT_MEM_MAP_PHYS;
    attr.cache_attr = (uint8_t)((table->phys_attr >> 4) & 0x3Fu);
    attr.permission = (uint8_t)(table->phys_attr & 0xFu);
    attr.physaddr = phys;
    vekt_mem_region_t region;
    if (vekt_mem_region_create(&region, size, pool, &attr) != 0) ERR_FATAL(phys, size, table->phys_attr);
  }
}

}  // namespace

extern "C" void vekt_mem_init(const vekt_mem_boot_map_entry *boot_table) {
  g_ready = false;
  g_heap_region = nullptr;

  // The page tables live in this region, so it is mapped before anything else.
  pt_init();
  map_one_to_one(VEKT_MEM_PT_REGION, VEKT_MEM_PT_REGION + VEKT_MEM_PT_REGION_SIZE, VEKT_MEM_PERM_RW);

  g_heap_start = round_up_page(kImageEnd);
  g_heap_size = kAppAreaTop - g_heap_start;

  stores_init();
  regions_init();
  pools_init(g_heap_start, g_heap_size);
  import_boot_table(boot_table);

  map_one_to_one(kImageCodeStart, kImageDataStart, VEKT_MEM_PERM_X);
  map_one_to_one(kImageDataStart, kStorePagesEnd, VEKT_MEM_PERM_RW);
  map_one_to_one(kImageRoStart, g_heap_start, VEKT_MEM_PERM_R);

  vekt_mem_pool_t pool;
  vekt_mem_pool_attach("DEFAULT_PHYSPOOL", &pool);
  vekt_mem_region_attr_t attr;
  vekt_mem_region_attr_init(&attr);
  attr.mapping = VEKT_MEM_MAP_RESERVE;
  attr.virtaddr = VEKT_MEM_PT_REGION;
  if (vekt_mem_region_create(&g_pt_reservation, VEKT_MEM_PT_REGION_SIZE, pool, &attr) != 0)
    ERR_FATAL(VEKT_MEM_PT_REGION, 0, 0);
  g_ready = true;
}

extern "C" int vekt_mem_heap_region_init(void) {
  if (!g_ready) return VEKT_MEM_ERR_NOT_FOUND;
  vekt_mem_pool_t pool;
  vekt_mem_pool_attach("DEFAULT_PHYSPOOL", &pool);
  vekt_mem_region_attr_t attr;
  vekt_mem_region_attr_init(&attr);
  attr.mapping = VEKT_MEM_MAP_PHYS;
  attr.physaddr = g_heap_start;
  int rc = vekt_mem_region_create(&g_heap_region, g_heap_size, pool, &attr);
  if (rc != 0) return rc;
  rc = vekt_mem_region_attr_get(g_heap_region, &attr);
  if (rc != 0) return rc;
  g_heap_start = attr.virtaddr;
  return 0;
}

extern "C" int vekt_mem_heap_area(uint32_t *start, uint32_t *end) {
  if (!start || !end) return VEKT_MEM_ERR_RANGE;
  if (!g_ready) {
    // Before the memory map is set up (a component tested on its own), the
    // heap area is where the layout puts it.
    *start = round_up_page(kImageEnd);
    *end = kAppAreaTop;
    return 0;
  }
  *start = g_heap_start;
  *end = g_heap_start + g_heap_size;
  return 0;
}
