// Shared memory as the boot chain and the modem left it: the region found
// through the target-info record, the fixed items, items of the shared heap
// under hardware mutex 3, and the version words every processor checks.
#include "smem.h"

#include <atomic>
#include <string.h>

#include "board.h"
#include "err.h"
#include "f3_msg.h"
#include "smem_csr.h"
#include "smem_internal.h"
#include "smem_priv.h"

using namespace smem_layout;

smem_state g_smem;

namespace {

constexpr uint32_t kStateInitialised = 3;
constexpr uint32_t kUnset = 0xFFFFFFFFu;
constexpr uint32_t kSmemVersion = 0xB2002;

// The fixed items in region order; each starts where the previous one ends.
struct fixed_item {
  uint32_t id;
  uint32_t size;
};
constexpr fixed_item kFixed[] = {{0, 64}, {3, 128}, {1, 16}, {2, 8192}, {4, 8},
                                 {5, 4},  {6, 200}, {7, 32}, {8, 4},    {SMEM_ITEM_LIMIT, 0}};

// The region's pages are reached at their physical address: the firmware's
// address space maps shared memory one to one and uncached.
uint8_t *region_at(uint32_t phys) { return reinterpret_cast<uint8_t *>(phys); }

const volatile uint32_t *targ_info() {
  if (g_smem.targ_info) return g_smem.targ_info;
  uint32_t phys = board_reg_read32(smem_core_top_csr_base() + kTargInfoOffset);
  if (phys == 0 || !board_phys_to_host(phys, 16)) return nullptr;
  g_smem.targ_info = reinterpret_cast<const volatile uint32_t *>(region_at(phys));
  return g_smem.targ_info;
}

uint32_t fixed_size(uint32_t id) {
  for (const fixed_item &f : kFixed) {
    if (f.id == SMEM_ITEM_LIMIT) break;
    if (f.id == id) return f.size;
  }
  return 0;
}

void *fixed_item_addr(uint32_t id, uint32_t size) {
  if (id == 4) return size == 8 ? g_smem.base + 8400 : nullptr;
  uint32_t offset = 0;
  for (const fixed_item &f : kFixed) {
    if (f.id == SMEM_ITEM_LIMIT) break;
    if (f.id == id) return size == f.size ? g_smem.base + offset : nullptr;
    offset += f.size;
  }
  return nullptr;
}

}  // namespace

void *smem_heap_alloc(uint32_t id, uint32_t size) {
  uint32_t rounded = round8(size);
  volatile toc_entry &e = g_smem.toc[id];
  if (e.allocated) {
    if (e.size != rounded) {
      F3_MSG_3(F3_SSID_DFLT, F3_LVL_ERROR, "smem: item %d exists with size %d, asked %d", id, e.size, rounded);
      return nullptr;
    }
    uint32_t found = 0;
    return smem_heap_find(id, &found);
  }
  if (rounded > g_smem.heap->remaining) {
    F3_MSG_3(F3_SSID_DFLT, F3_LVL_ERROR, "smem: heap has %d bytes, item %d wants %d", g_smem.heap->remaining, id,
             rounded);
    return nullptr;
  }
  uint32_t offset = g_smem.heap->free_offset;
  // A heap state the other processors corrupted must not hand out memory
  // outside the region.
  if (!toc_entry_in_region(offset, rounded, g_smem.size)) {
    F3_MSG_3(F3_SSID_DFLT, F3_LVL_ERROR, "smem: heap offset %d cannot hold item %d of %d", offset, id, rounded);
    return nullptr;
  }
  g_smem.heap->free_offset = offset + rounded;
  g_smem.heap->remaining = g_smem.heap->remaining - rounded;
  e.offset = offset;
  e.size = rounded;
  e.allocated = 1;
  std::atomic_thread_fence(std::memory_order_seq_cst);
  return g_smem.base + offset;
}

void *smem_heap_find(uint32_t id, uint32_t *size) {
  *size = 0;
  volatile toc_entry &e = g_smem.toc[id];
  if (!e.allocated) return nullptr;
  uint32_t offset = e.offset, bytes = e.size;
  if ((e.region & ~3u) != 0) {
    // The extended region is the power processor's message RAM, which this
    // board reaches only through its register model: an item there has no
    // address a caller could use.
    if ((uint64_t)offset + bytes > kExtSize || !board_phys_to_host(kExtBase + offset, bytes ? bytes : 1)) return nullptr;
    *size = bytes;
    return region_at(kExtBase + offset);
  }
  if (!toc_entry_in_region(offset, bytes, g_smem.size)) return nullptr;
  *size = bytes;
  return g_smem.base + offset;
}

extern "C" void smem_init(void) {
  if (g_smem.state == kStateInitialised) return;
  smem_core_top_csr_base();
  const volatile uint32_t *info = targ_info();
  if (!info) ERR_FATAL(0, 0, 0);
  if (info[0] != kTargInfoMagic) ERR_FATAL(info[0], 0, 0);
  g_smem.size = info[1];
  g_smem.base = region_at(info[2]);
  if (g_smem.size <= kFixedEnd + kPartTableSize || !board_phys_to_host(info[2], g_smem.size))
    ERR_FATAL(info[2], g_smem.size, 0);
  g_smem.heap = reinterpret_cast<volatile heap_state *>(g_smem.base + kHeapStateOffset);
  g_smem.toc = reinterpret_cast<volatile toc_entry *>(g_smem.base + kTocOffset);
  if (g_smem.heap->initialised != 1) ERR_FATAL(g_smem.heap->initialised, 0, 0);
  smem_partition_init();
  std::atomic_thread_fence(std::memory_order_seq_cst);
  g_smem.state = kStateInitialised;
  if (!smem_version_set(SMEM_VERSION_INFO, kSmemVersion, 0xFFFF0000u)) ERR_FATAL(kSmemVersion, 0, 0);
  // The extended region is used as found; nothing here allocates in it.
}

extern "C" void *smem_alloc_item(uint32_t id, uint32_t size) {
  smem_init();
  if (id >= SMEM_ITEM_LIMIT) ERR_FATAL(id, size, 0);
  if (id <= 8) return fixed_item_addr(id, size);
  smem_spin_lock(SMEM_HEAP_LOCK);
  void *item = smem_heap_alloc(id, size);
  smem_spin_unlock(SMEM_HEAP_LOCK);
  return item;
}

extern "C" void *smem_find_item(uint32_t id, uint32_t *size) {
  smem_init();
  if (id >= SMEM_ITEM_LIMIT) ERR_FATAL(id, 0, 0);
  uint32_t found = 0;
  void *item;
  smem_spin_lock(SMEM_HEAP_LOCK);
  if (id <= 8) {
    found = fixed_size(id);
    item = fixed_item_addr(id, found);
  } else {
    item = smem_heap_find(id, &found);
  }
  smem_spin_unlock(SMEM_HEAP_LOCK);
  if (size) *size = item ? found : 0;
  return item;
}

extern "C" uint32_t smem_version_set(uint32_t id, uint32_t version, uint32_t mask) {
  if (id != SMEM_VERSION_INFO && (id < 107 || id > 131)) return 0;
  auto *words = static_cast<volatile uint32_t *>(smem_alloc_item(id, SMEM_VERSION_WORDS * 4));
  if (!words) ERR_FATAL(id, 0, 0);
  words[SMEM_VERSION_THIS_PROC] = words[SMEM_VERSION_THIS_PROC] | (version & mask);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  uint32_t mine = words[SMEM_VERSION_THIS_PROC] & mask;
  for (uint32_t i = 0; i < SMEM_VERSION_WORDS; i++) {
    uint32_t w = words[i] & mask;
    if (w != 0 && w != mine) return 0;
  }
  return 1;
}

extern "C" void *smem_get_virt_base(void) {
  smem_init();
  return g_smem.base;
}

extern "C" uint32_t smem_get_base_addr(void) {
  const volatile uint32_t *info = targ_info();
  if (!info) return kUnset;
  if (info[0] != kTargInfoMagic) ERR_FATAL(info[0], 0, 0);
  return info[2];
}

extern "C" uint32_t smem_get_size(void) {
  const volatile uint32_t *info = targ_info();
  if (!info) return 0;
  if (info[0] != kTargInfoMagic) ERR_FATAL(info[0], 0, 0);
  return info[1];
}

extern "C" void *smem_targ_info_map(void) { return const_cast<uint32_t *>(targ_info()); }

extern "C" uint32_t smem_get_host_limit(void) { return 8; }

// The region is mapped uncached, so there is nothing to clean or drop.
extern "C" void smem_range_clean(void *, uint32_t) {}
extern "C" void smem_range_invalidate(void *, uint32_t) {}

void smem_reset_state(void) {
  smem_core_top_csr_forget();
  g_smem = smem_state{};
  smem_lock_reset_state();
}
