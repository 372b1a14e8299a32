// Register-block mapping: finds a base region by name, module name or
// physical address in the base map, maps it on first use and counts its users.
#include <stdio.h>
#include <string.h>

#include "err.h"
#include "hwio_internal.h"
#include "memheap.h"
#include "tick_timer.h"

namespace {

constexpr uint32_t kLogSize = 512;
constexpr uint32_t kLogFlags = 0x10301;
constexpr uint8_t kDevicePermission = 7;
constexpr uint16_t kMaxUsers = 0xFFFF;

// A name comes from the caller, whose buffer may be gone when the log is
// read; the message is kept as text rather than as a pointer to it.
void log_not_found(hwio_state *s, const char *format, const char *name, uint32_t address) {
  char text[96];
  if (name)
    snprintf(text, sizeof text, format, name);
  else
    snprintf(text, sizeof text, format, address);
  ULogFront_String(s->log, text);
}

// The system timer maps its frame through this device, so the log is not
// stamped through the timer device (ULog's own time source): the kernel tick
// timer counts the same 19.2 MHz clock without it.
uint64_t log_timestamp() {
  uint64_t now = 0;
  tick_timer_read_count(&now);
  return now;
}

void raise_users(hwio_mapping &m) {
  if (m.users < kMaxUsers) m.users++;
}

// Creates the RTOS memory region of a base region: the region's page-aligned
// base, at its physical address when that virtual range is free.
void create_region(hwio_state *s, uint32_t index) {
  const HWIOPhysRegionType &r = s->map[index];
  hwio_mapping &m = s->records[index];
  uint32_t in_page = r.phys & (VEKT_MEM_PAGE_SIZE - 1);
  vekt_mem_pool_t pool = nullptr;
  if (vekt_mem_pool_attach("HWIO_POOL", &pool) != 0) return;
  vekt_mem_region_attr_t attr;
  vekt_mem_region_attr_init(&attr);
  attr.mapping = VEKT_MEM_MAP_PHYS;
  attr.memory_type = VEKT_MEM_TYPE_DEVICE;
  attr.cache_attr = VEKT_MEM_CACHE_DEVICE;
  attr.permission = kDevicePermission;
  attr.physaddr = r.phys - in_page;
  attr.size = r.size + in_page;
  m.phys_page = attr.physaddr;
  m.attr = hwio_region_attr{attr.mapping, attr.memory_type, attr.cache_attr, attr.permission, attr.size, attr.asid};
  vekt_mem_region_t region = nullptr;
  if (vekt_mem_region_create(&region, attr.size, pool, &attr) != 0) return;
  vekt_mem_region_attr_t got;
  if (vekt_mem_region_attr_get(region, &got) != 0) {
    vekt_mem_region_delete(region);
    return;
  }
  m.region = region;
  m.virt = got.virtaddr + in_page;
}

// Maps a region for one more user; the lock is taken here.
void map_index(hwio_state *s, uint32_t index) {
  const HWIOPhysRegionType &r = s->map[index];
  hwio_mapping &m = s->records[index];
  vekt_mutex_guard guard(s->lock);
  if (r.fixed_virt) {
    m.virt = r.fixed_virt;
  } else if (m.users == 0) {
    if (m.virt == 0)
      create_region(s, index);
    else
      ULogFront_Printf(s->log, 2, "HWIO mapping already exists: %s @ 0x%08x", r.name, r.phys);
  }
  if (m.virt == 0)
    ULogFront_Printf(s->log, 2, "HWIO mapping failed: %s @ 0x%08x", r.name, r.phys);
  else
    raise_users(m);
  ULogFront_Printf(s->log, 3, "HWIO mapping: %s, physical address 0x%08x, virtual address 0x%08x", r.name, r.phys,
                   m.virt);
}

// Maps the region and answers its address plus the module's offset.
int map_and_answer(hwio_state *s, uint32_t index, uint32_t offset, uint32_t *virt) {
  map_index(s, index);
  uint32_t base = s->records[index].virt;
  if (base == 0) {
    *virt = 0;
    return DAL_ERROR;
  }
  *virt = base + offset;
  return DAL_SUCCESS;
}

}  // namespace

void hwio_state_init(hwio_state *s, const HWIOPhysRegionType *map) {
  *s = hwio_state{};
  s->lock = static_cast<vekt_mutex_t *>(sys_malloc(sizeof(vekt_mutex_t)));
  if (!s->lock) ERR_FATAL(sizeof(vekt_mutex_t), 0, 0);
  vekt_pimutex_init(s->lock);
  ULogFront_CreateLog(&s->log, "HWIO Log", kLogSize, kLogFlags, ULOG_LOCK_OS);
  ULogCore_SetHeader(s->log, "Content-Type: text/tagged-log-1.0;");
  ULogCore_SetTimestampFunction(s->log, log_timestamp);
  s->map = map;
  while (map && map[s->count].name) s->count++;
  if (s->count) {
    s->records = static_cast<hwio_mapping *>(sys_calloc(s->count, sizeof(hwio_mapping)));
    if (!s->records) ERR_FATAL(s->count, sizeof(hwio_mapping), 0);
  }
}

void hwio_state_deinit(hwio_state *s) {
  if (s->lock) {
    vekt_pimutex_destroy(s->lock);
    sys_free(s->lock);
  }
  sys_free(s->records);
  *s = hwio_state{};
}

int hwio_map_region(hwio_state *s, const char *name, uint32_t *virt) {
  if (!name || !virt) return DAL_ERROR;
  if (name[0] == '+') {
    for (uint32_t i = 0; i < s->count; i++) {
      for (const HWIOModuleType *mod = s->map[i].modules; mod && mod->name; mod++)
        if (strcmp(mod->name, name + 1) == 0) return map_and_answer(s, i, mod->offset, virt);
    }
  } else {
    for (uint32_t i = 0; i < s->count; i++)
      if (strcmp(s->map[i].name, name) == 0) return map_and_answer(s, i, 0, virt);
  }
  log_not_found(s, "HWIO: Unable to find \"%s\"", name, 0);
  *virt = 0;
  return DAL_ERROR;
}

int hwio_map_region_by_address(hwio_state *s, uint32_t phys, uint32_t *virt) {
  if (!virt) return DAL_ERROR;
  for (uint32_t i = 0; i < s->count; i++) {
    const HWIOPhysRegionType &r = s->map[i];
    if (phys == r.phys) return map_and_answer(s, i, 0, virt);
    if (phys > r.phys && (uint64_t)phys < (uint64_t)r.phys + r.size) {
      for (const HWIOModuleType *mod = r.modules; mod && mod->name; mod++)
        if (mod->offset == phys - r.phys) return map_and_answer(s, i, mod->offset, virt);
    }
  }
  log_not_found(s, "HWIO: Unable to find address \"0x%08x\"", nullptr, phys);
  *virt = 0;
  return DAL_ERROR;
}

int hwio_unmap_region(hwio_state *s, uint32_t virt) {
  for (uint32_t i = 0; i < s->count; i++) {
    hwio_mapping &m = s->records[i];
    if (m.virt == 0) continue; // an unmapped region has no address to match
    bool match = m.virt == virt;
    for (const HWIOModuleType *mod = s->map[i].modules; !match && mod && mod->name; mod++)
      match = m.virt + mod->offset == virt;
    if (!match) continue;
    if (s->map[i].fixed_virt) return DAL_SUCCESS;
    vekt_mutex_guard guard(s->lock);
    if (m.users == 0) return DAL_ERROR;
    if (--m.users == 0) {
      // The RTOS region goes with the last user, so that the next map can
      // take the same physical range again.
      if (m.region) vekt_mem_region_delete(m.region);
      m.region = nullptr;
      m.virt = 0;
    }
    return DAL_SUCCESS;
  }
  return DAL_ERROR;
}

int hwio_map_all_regions(hwio_state *s) {
  vekt_mutex_guard guard(s->lock);
  for (uint32_t i = 0; i < s->count; i++)
    if (s->records[i].virt == 0) create_region(s, i);
  // A region that could not be mapped gets no user: a count without an
  // address would keep every later map from trying again.
  for (uint32_t i = 0; i < s->count; i++)
    if (s->records[i].virt) raise_users(s->records[i]);
  return DAL_SUCCESS;
}
