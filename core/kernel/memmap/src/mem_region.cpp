// Physical pools, the virtual space and memory regions: a physical range
// mapped at a virtual range with a cache attribute and a permission.
#include <string.h>

#include "err.h"
#include "mem_internal.h"

using namespace memmap;

namespace {

constexpr uint32_t kPoolCount = 5;
constexpr uint32_t kPoolRanges = 20; // a pool that needs the 20th is fatal

struct pool_desc {
  char name[VEKT_MEM_POOL_NAME_LEN];
  struct {
    uint32_t start;
    uint32_t size;
  } ranges[kPoolRanges];
};

enum : uint32_t { kDefaultPool, kHwioPool, kStaticPool, kOemPool, kFotaPool };

const pool_desc kPoolTable[kPoolCount] = {
    {"DEFAULT_PHYSPOOL", {{0x81B82000u, 0x80000u}}},
    {"HWIO_POOL",
     {{0x0u, 0x100000u},
      {0x200000u, 0x100000u},
      {0x400000u, 0x200000u},
      {0x700000u, 0x100000u},
      {0x1000000u, 0x400000u},
      {0x1800000u, 0x400000u},
      {0x1E00000u, 0x100000u},
      {0x2000000u, 0x1C00000u},
      {0x4000000u, 0x800000u},
      {0x6000000u, 0x100000u},
      {0x7700000u, 0x300000u},
      {0x7C00000u, 0x100000u},
      {0x8000000u, 0x100000u},
      {0x8800000u, 0x100000u},
      {0xB000000u, 0x200000u},
      {0x8600000u, 0x29000u},
      {0x9002000u, 0x2000u},
      {0xC0000u, 0x14000u}}},
    {"STATIC_POOL", {{0x81E52000u, 0x6E000u}, {0x9280000u, 0x1000u}, {0x81E22000u, 0x20000u}}},
    {"OEM_POOL", {{0x81C42000u, 0x100000u}}},
    {"FOTA_POOL", {{0x80000000u, 0xA00000u}}},
};

pool_desc g_pool_desc[kPoolCount]; // the RAM copy, which start-up extends
vekt_range_pool g_pools[kPoolCount];
vekt_range_pool g_virtual;
vekt_mem_region *g_regions;
uint32_t g_region_count;

uint32_t pool_used(const pool_desc &d) {
  uint32_t n = 0;
  while (n < kPoolRanges && d.ranges[n].size) n++;
  return n;
}

void pool_desc_add(pool_desc &d, uint32_t start, uint32_t size) {
  uint32_t n = pool_used(d);
  if (n + 1 >= kPoolRanges) ERR_FATAL(n, start, size);
  d.ranges[n].start = start;
  d.ranges[n].size = size;
}

uint8_t normalised_cache_attr(uint32_t memory_type, uint32_t cache_attr) {
  switch (memory_type) {
  case VEKT_MEM_TYPE_DEVICE:
    return VEKT_MEM_CACHE_DEVICE;
  case VEKT_MEM_TYPE_SHARED_DEVICE:
    return VEKT_MEM_CACHE_SHARED_DEVICE;
  case VEKT_MEM_TYPE_STRONGLY_ORDERED:
    return VEKT_MEM_CACHE_STRONGLY_ORDERED;
  case VEKT_MEM_TYPE_CACHE_ATTR:
    return cache_attr_valid(cache_attr) ? (uint8_t)cache_attr : (uint8_t)VEKT_MEM_CACHE_INVALID;
  default:
    return VEKT_MEM_CACHE_INVALID;
  }
}

uint8_t memory_type_of(uint32_t cache_attr) {
  switch (cache_attr) {
  case 4: case 5: case 8: case 9: case 14: case 15: case 34: case 35: case 36: case 37:
    return VEKT_MEM_TYPE_CACHE_ATTR;
  case VEKT_MEM_CACHE_STRONGLY_ORDERED:
    return VEKT_MEM_TYPE_STRONGLY_ORDERED;
  case VEKT_MEM_CACHE_SHARED_DEVICE:
    return VEKT_MEM_TYPE_SHARED_DEVICE;
  case VEKT_MEM_CACHE_DEVICE:
    return VEKT_MEM_TYPE_DEVICE;
  default:
    return VEKT_MEM_TYPE_OTHER;
  }
}

bool region_listed(const vekt_mem_region *region) {
  for (const vekt_mem_region *r = g_regions; r; r = r->next)
    if (r == region) return true;
  return false;
}

uint64_t end_of(const vekt_range *r) { return (uint64_t)r->start + r->size; }

vekt_range *virtual_at_or_anywhere(uint32_t size, uint32_t want) {
  vekt_range *v = vekt_range_alloc_at(&g_virtual, size, want);
  return v ? v : vekt_range_alloc(&g_virtual, size);
}

}  // namespace

namespace memmap {

vekt_range_pool *virtual_space() { return &g_virtual; }

void pools_init(uint32_t heap_start, uint32_t heap_size) {
  memcpy(g_pool_desc, kPoolTable, sizeof g_pool_desc);
  pool_desc_add(g_pool_desc[kDefaultPool], heap_start, heap_size);
  for (uint32_t i = 0; i < kPoolCount; i++) {
    const pool_desc &d = g_pool_desc[i];
    if (pool_used(d) == kPoolRanges) ERR_FATAL(i, kPoolRanges, 0);
    vekt_range_pool_init(&g_pools[i], d.name);
    for (uint32_t n = 0; n < pool_used(d); n++) vekt_range_pool_add(&g_pools[i], d.ranges[n].start, d.ranges[n].size);
  }
  vekt_range_pool_init(&g_virtual, "VIRTUAL_SPACE");
  vekt_range_pool_add(&g_virtual, 0x1000u, 0x40000000u - 0x1000u);
  vekt_range_pool_add(&g_virtual, 0x60000000u, 0xFF000000u - 0x60000000u);

  // The level-1 tables lie inside the OEM pool's range: keep them out of it.
  if (!vekt_range_alloc_at(&g_pools[kOemPool], VEKT_MEM_ASIDS * VEKT_MEM_L1_TABLE_SIZE, VEKT_MEM_L1_TABLE_BASE))
    ERR_FATAL(VEKT_MEM_L1_TABLE_BASE, 0, 0);
  // The image is mapped one-to-one outside any region; no region may take its
  // addresses.
  if (!vekt_range_alloc_at(&g_virtual, kImageEnd - kImageCodeStart, kImageCodeStart))
    ERR_FATAL(kImageCodeStart, kImageEnd, 0);
}

void regions_init() {
  g_regions = nullptr;
  g_region_count = 0;
}

// The physical pool whose free ranges hold [start, start + size), or null.
vekt_range_pool *pool_holding(uint32_t start, uint32_t size) {
  for (vekt_range_pool &pool : g_pools)
    for (vekt_range *r = pool.addr_list; r; r = r->addr_next)
      if (!r->allocated && r->start <= start && (uint64_t)start + size <= end_of(r)) return &pool;
  return nullptr;
}

}  // namespace memmap

extern "C" void vekt_mem_region_attr_init(vekt_mem_region_attr_t *attr) {
  if (!attr) return;
  attr->mapping = VEKT_MEM_MAP_ANY;
  attr->memory_type = VEKT_MEM_TYPE_CACHE_ATTR;
  attr->cache_attr = VEKT_MEM_CACHE_WBWA;
  attr->permission = VEKT_MEM_PERM_RW;
  attr->physaddr = VEKT_MEM_ANY_ADDR;
  attr->virtaddr = VEKT_MEM_ANY_ADDR;
  attr->size = 0;
  attr->asid = 0;
}

extern "C" int vekt_mem_pool_attach(const char *name, vekt_mem_pool_t *pool) {
  if (!name || !pool) return VEKT_MEM_ERR_INVALID;
  for (vekt_range_pool &p : g_pools) {
    if (strncmp(p.name, name, VEKT_MEM_POOL_NAME_LEN) == 0) {
      *pool = &p;
      return 0;
    }
  }
  ERR_FATAL(0, 0, 0);
}

extern "C" int vekt_mem_region_create(vekt_mem_region_t *region, uint32_t size, vekt_mem_pool_t pool,
                                      const vekt_mem_region_attr_t *attr) {
  if (!region || !pool || !attr || size == 0 || attr->asid >= VEKT_MEM_ASIDS) return VEKT_MEM_ERR_INVALID;
  // Only memory of the modules' pool may be executable.
  uint8_t permission = attr->permission;
  if (pool != &g_pools[kOemPool]) permission &= (uint8_t)~VEKT_MEM_PERM_X;
  uint8_t cache_attr = normalised_cache_attr(attr->memory_type, attr->cache_attr);
  uint32_t phys = attr->physaddr, virt = attr->virtaddr;
  bool phys_given = phys != VEKT_MEM_ANY_ADDR, virt_given = virt != VEKT_MEM_ANY_ADDR;

  uint32_t offset = 0;
  switch (attr->mapping) {
  case VEKT_MEM_MAP_ANY:
    if (phys_given || virt_given) ERR_FATAL(attr->mapping, phys, virt);
    break;
  case VEKT_MEM_MAP_PHYS:
    offset = phys_given ? phys & (kSmallPage - 1) : 0;
    break;
  case VEKT_MEM_MAP_IDENTITY:
    if (!phys_given) ERR_FATAL(attr->mapping, phys, virt);
    offset = phys & (kSmallPage - 1);
    break;
  case VEKT_MEM_MAP_RESERVE:
    offset = virt_given ? virt & (kSmallPage - 1) : 0;
    break;
  default:
    ERR_FATAL(attr->mapping, phys, virt);
  }
  if ((uint64_t)size + offset > 0xFFFFF000ull) return VEKT_MEM_ERR_INVALID;
  size = round_up_page(size + offset);
  phys &= ~(kSmallPage - 1);
  virt &= ~(kSmallPage - 1);

  mem_lock_guard guard(region_mutex());
  vekt_range *p = nullptr, *v = nullptr;
  switch (attr->mapping) {
  case VEKT_MEM_MAP_ANY:
    p = vekt_range_alloc(pool, size);
    if (p) v = virtual_at_or_anywhere(size, p->start);
    break;
  case VEKT_MEM_MAP_PHYS:
    p = phys_given ? vekt_range_alloc_at(pool, size, phys) : vekt_range_alloc(pool, size);
    // A virtual address the caller gave is where it must land; without one the
    // region goes at its physical address when that is free.
    if (p) v = virt_given ? vekt_range_alloc_at(&g_virtual, size, virt) : virtual_at_or_anywhere(size, p->start);
    break;
  case VEKT_MEM_MAP_IDENTITY:
    p = vekt_range_alloc_at(pool, size, phys);
    if (p) v = vekt_range_alloc_at(&g_virtual, size, phys);
    break;
  case VEKT_MEM_MAP_RESERVE:
    v = virt_given ? vekt_range_alloc_at(&g_virtual, size, virt) : vekt_range_alloc(&g_virtual, size);
    break;
  }
  bool reserve = attr->mapping == VEKT_MEM_MAP_RESERVE;
  bool ok = v && (reserve || p);
  if (ok && !reserve && vekt_mem_mapping_add(v->start, p->start, size, cache_attr, permission, attr->asid) != 0)
    ok = false;
  if (!ok) {
    if (v) vekt_range_free(&g_virtual, v);
    if (p) vekt_range_free(pool, p);
    return VEKT_MEM_ERR_NOT_FOUND;
  }

  auto *r = static_cast<vekt_mem_region *>(store_alloc(store_id::region));
  r->mapping = attr->mapping;
  r->cache_attr = cache_attr;
  r->permission = permission;
  r->pool = pool;
  r->phys = p;
  r->virt = v;
  r->size = size;
  r->owner = tx_thread_identify();
  r->asid = attr->asid;
  r->next = g_regions;
  g_regions = r;
  g_region_count++;
  *region = r;
  return 0;
}

extern "C" int vekt_mem_region_delete(vekt_mem_region_t region) {
  if (!region) return VEKT_MEM_ERR_INVALID;
  mem_lock_guard guard(region_mutex());
  if (!region_listed(region)) return VEKT_MEM_ERR_INVALID;
  if (region->mapping == VEKT_MEM_MAP_RESERVE) {
    if (asid_in_use(region->asid) && pt_range_mapped(region->asid, region->virt->start, region->size))
      return VEKT_MEM_ERR_NOT_FOUND;
  } else if (asid_in_use(region->asid)) {
    // A freed address space took its tables with it; only the ranges remain.
    vekt_mem_mapping_remove(region->virt->start, region->phys->start, region->size, region->asid);
  }
  vekt_range_free(&g_virtual, region->virt);
  if (region->phys) vekt_range_free(region->pool, region->phys);
  for (vekt_mem_region **link = &g_regions; *link; link = &(*link)->next) {
    if (*link == region) {
      *link = region->next;
      break;
    }
  }
  g_region_count--;
  store_free(store_id::region, region);
  return 0;
}

extern "C" int vekt_mem_region_attr_get(vekt_mem_region_t region, vekt_mem_region_attr_t *attr) {
  if (!region || !attr) return VEKT_MEM_ERR_INVALID;
  mem_lock_guard guard(region_mutex());
  if (!region_listed(region)) return VEKT_MEM_ERR_INVALID;
  bool reserve = region->mapping == VEKT_MEM_MAP_RESERVE;
  attr->mapping = region->mapping;
  attr->memory_type = reserve ? (uint8_t)VEKT_MEM_TYPE_OTHER : memory_type_of(region->cache_attr);
  attr->cache_attr = reserve ? (uint8_t)VEKT_MEM_CACHE_INVALID : region->cache_attr;
  attr->permission = reserve ? (uint8_t)VEKT_MEM_PERM_NONE : region->permission;
  attr->physaddr = region->phys ? region->phys->start : VEKT_MEM_ANY_ADDR;
  attr->virtaddr = region->virt->start;
  attr->size = region->size;
  attr->asid = region->asid;
  return 0;
}

extern "C" int vekt_mem_region_query(vekt_mem_region_t *region, uint32_t physaddr, uint32_t virtaddr) {
  bool by_virt = physaddr == VEKT_MEM_ANY_ADDR;
  if (!region || by_virt == (virtaddr == VEKT_MEM_ANY_ADDR)) return VEKT_MEM_ERR_INVALID;
  mem_lock_guard guard(region_mutex());
  for (vekt_mem_region *r = g_regions; r; r = r->next) {
    const vekt_range *range = by_virt ? r->virt : r->phys;
    uint32_t at = by_virt ? virtaddr : physaddr;
    if (range && range->start <= at && at < end_of(range)) {
      *region = r;
      return 0;
    }
  }
  return VEKT_MEM_ERR_NOT_FOUND;
}

extern "C" int vekt_mem_map_query(uint32_t *physaddr, uint32_t virtaddr, uint32_t size, uint32_t cache_attr,
                                  uint32_t permission) {
  if (!physaddr) return VEKT_MEM_ERR_INVALID;
  uint64_t end = (uint64_t)virtaddr + (size ? size : 1u);
  mem_lock_guard guard(region_mutex());
  for (const vekt_mem_region *r = g_regions; r; r = r->next) {
    if (!r->phys || r->cache_attr != cache_attr || r->permission != permission) continue;
    if (r->virt->start <= virtaddr && end <= end_of(r->virt)) {
      *physaddr = r->phys->start + (virtaddr - r->virt->start);
      return 0;
    }
  }
  return VEKT_MEM_ERR_RANGE;
}
