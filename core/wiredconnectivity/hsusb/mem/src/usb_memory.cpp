// Uncached memory for the USB stack: regions of the default physical pool,
// reached by the stack (and by the controller's DMA) at their physical
// addresses. The USB memory pool and the log buffers come from here.
#include <stdio.h>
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

// The identity text: one, the last stored. In the image the USB start
// stores the IMEI the modem's device management service reports.
struct identity_store {
  char text[16];
  uint8_t kind; /* 0 IMEI, 1 ESN */
  uint8_t valid;
} g_identity;

uint32_t copy_identity(char *buffer, uint8_t kind) {
  if (!buffer || !g_identity.valid || g_identity.kind != kind) return 0;
  memcpy(buffer, g_identity.text, sizeof g_identity.text);
  return 1;
}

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
  g_identity = {};
}

// The items hold their blocks' physical addresses (the network layer hands
// them to the controller); a block is found again through that address.
extern "C" uint32_t rb_queue_init(rb_item *items, uint32_t buffer_size, uint32_t count, uint32_t allocate) {
  if (items == nullptr || buffer_size == 0) ERR_FATAL(0, buffer_size, 0);
  for (uint32_t i = 0; i < count; i++) {
    rb_item &it = items[i];
    it.next = i + 1 < count ? &items[i + 1] : nullptr;
    it.free = 1;
    it.used = 0;
    it.flag2 = 0;
    if (allocate) {
      void *virt = nullptr;
      uint32_t phys = 0;
      if (!usb_alloc_memory(buffer_size, &virt, &phys)) {
        HSU_ULOG_FN(HSU_LOG_DBG_E, "%s, failed_to_allocate_mem_for_buffer");
        return 0;
      }
      it.buffer = phys;
    }
  }
  return 1;
}

extern "C" rb_item *rb_get_free(rb_item *list, uint32_t count) {
  for (uint32_t i = 0; list && i < count; i++, list = list->next)
    if (list->free) return list;
  return nullptr;
}

extern "C" uint32_t rb_all_free(rb_item *list, uint32_t count) {
  for (uint32_t i = 0; list && i < count; i++, list = list->next)
    if (!list->free) return 0;
  return 1;
}

extern "C" rb_item *rb_find_by_buffer(uint32_t buffer, rb_item *list) {
  for (; list; list = list->next)
    if (list->buffer == buffer) return list;
  return nullptr;
}

extern "C" void rb_item_release(rb_item *item, uint32_t free_buffer) {
  if (!item) return;
  item->free = 1;
  item->used = 0;
  if (free_buffer && item->buffer) {
    void *virt = board_phys_to_host(item->buffer, 1);
    if (!virt || !usb_free_memory(virt)) ERR_FATAL(item->buffer, 0, 0);
    item->buffer = 0;
  }
}

extern "C" uint32_t rb_release_all(rb_item *list, uint32_t free_buffer) {
  for (; list; list = list->next) rb_item_release(list, free_buffer);
  return 1;
}

extern "C" uint32_t hsu_identity_store_imei(const uint8_t *item, uint32_t size) {
  // A length byte of 1 to 8, then BCD digits, low nibble first; the first
  // digit (the identity's type) is skipped, a nibble above 9 after the
  // first byte ends the text.
  if (item == nullptr || size == 0 || item[0] < 1 || item[0] > 8 || size < 1u + item[0]) return 0;
  char text[sizeof g_identity.text] = {};
  uint32_t n = 0;
  bool first = true, ended = false;
  for (uint32_t i = 1; i <= item[0] && !ended; ++i)
    for (uint32_t shift = 0; shift <= 4 && !ended; shift += 4) {
      const uint8_t digit = (uint8_t)((item[i] >> shift) & 0xF);
      if (first) {
        first = false;
        continue;
      }
      if (digit > 9) {
        ended = i > 1;
        continue;
      }
      if (n < 15) text[n++] = (char)('0' + digit);
    }
  memcpy(g_identity.text, text, sizeof text);
  g_identity.kind = 0;
  g_identity.valid = 1;
  return 1;
}

extern "C" uint32_t hsu_identity_store_imei_text(const char *imei) {
  // What the modem's device management service reports: the decimal
  // digits alone, at most 15 of them.
  if (imei == nullptr) return 0;
  const size_t n = strnlen(imei, sizeof g_identity.text);
  if (n == 0 || n > 15) return 0;
  for (size_t i = 0; i < n; ++i)
    if (imei[i] < '0' || imei[i] > '9') return 0;
  memset(g_identity.text, 0, sizeof g_identity.text);
  memcpy(g_identity.text, imei, n);
  g_identity.kind = 0;
  g_identity.valid = 1;
  return 1;
}

extern "C" void hsu_identity_store_esn(uint32_t esn) {
  memset(g_identity.text, 0, sizeof g_identity.text);
  snprintf(g_identity.text, sizeof g_identity.text, "%lx", (unsigned long)esn);
  g_identity.kind = 1;
  g_identity.valid = 1;
}

extern "C" uint32_t hsu_get_esn_string(char *buffer) { return copy_identity(buffer, 1); }
extern "C" uint32_t hsu_get_imei_string(char *buffer) { return copy_identity(buffer, 0); }
