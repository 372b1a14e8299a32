// Uncached memory for the USB stack: regions of the default physical pool,
// reached by the stack (and by the controller's DMA) at their physical
// addresses. The USB memory pool and the log buffers come from here.
#include <string.h>

#include "board.h"
#include "err.h"
#include "hsu_log.h"
#include "jos_mem.h"
#include "vekt_mem.h"

namespace {

constexpr uint32_t kRegions = 16;

struct region {
  vekt_mem_region_t handle;
  void *virt;
};

region g_regions[kRegions];
uint32_t g_total;

} // namespace

extern "C" uint32_t usb_alloc_memory(uint32_t size, void **virt, uint32_t *phys) {
  if (virt == nullptr || phys == nullptr) ERR_FATAL(0, 0, 0);
  region *slot = nullptr;
  for (region &r : g_regions)
    if (r.handle == nullptr) {
      slot = &r;
      break;
    }
  vekt_mem_pool_t pool = nullptr;
  vekt_mem_region_attr_t attr;
  vekt_mem_region_attr_init(&attr);
  attr.mapping = VEKT_MEM_MAP_ANY;
  attr.memory_type = VEKT_MEM_TYPE_CACHE_ATTR;
  attr.cache_attr = VEKT_MEM_CACHE_UNCACHED;
  attr.permission = VEKT_MEM_PERM_RW;
  vekt_mem_region_t handle = nullptr;
  void *host = nullptr;
  if (slot != nullptr && size != 0 && vekt_mem_pool_attach("DEFAULT_PHYSPOOL", &pool) == 0 &&
      vekt_mem_region_create(&handle, size, pool, &attr) == 0 && vekt_mem_region_attr_get(handle, &attr) == 0)
    host = board_phys_to_host(attr.physaddr, size);
  if (host == nullptr) {
    if (handle != nullptr) vekt_mem_region_delete(handle);
    HSU_ULOG_FN(HSU_LOG_DBG_E, "%s, uncached mem alloc failed size (%d)", size);
    return 0;
  }
  memset(host, 0, size);
  *slot = {handle, host};
  *virt = host;
  *phys = attr.physaddr;
  HSU_ULOG_FN(HSU_LOG_DBG_E, "%s, vir_addr 0x%X, phy_addr 0x%X, size %u", static_cast<uint32_t>(reinterpret_cast<uintptr_t>(host)),
              attr.physaddr, size);
  return 1;
}

extern "C" uint32_t usb_free_memory(void *virt) {
  if (virt == nullptr) ERR_FATAL(0, 0, 0);
  for (region &r : g_regions)
    if (r.handle != nullptr && r.virt == virt) {
      int rc = vekt_mem_region_delete(r.handle);
      if (rc != 0) {
        HSU_ULOG_FN(HSU_LOG_DBG_E, "%s, free_mem_fail %u, vir_addr 0x%X", static_cast<uint32_t>(rc),
                    static_cast<uint32_t>(reinterpret_cast<uintptr_t>(virt)));
        return 0;
      }
      r = {};
      return 1;
    }
  HSU_ULOG_FN(HSU_LOG_DBG_E, "%s, free_mem_fail %u, vir_addr 0x%X", 1u,
              static_cast<uint32_t>(reinterpret_cast<uintptr_t>(virt)));
  return 0;
}

extern "C" void *hsu_uncached_alloc(uint32_t size) {
  void *virt = nullptr;
  uint32_t phys = 0;
  if (!usb_alloc_memory(size, &virt, &phys)) ERR_FATAL(size, 0, 0);
  g_total += size;
  return virt;
}

extern "C" uint32_t hsu_uncached_total(void) { return g_total; }

extern "C" void usb_memory_reset(void) {
  for (region &r : g_regions) r = {};
  g_total = 0;
}
