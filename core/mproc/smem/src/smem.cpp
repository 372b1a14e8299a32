// Shared memory as the boot chain left it: the region found through the
// target-info record, the fixed items, and items allocated from the shared
// heap under hardware mutex 3.
#include "smem.h"

#include <atomic>
#include <string.h>

#include "board.h"
#include "err.h"
#include "f3_msg.h"
#include "hwmutex.h"
#include "smem_csr.h"
#include "smem_internal.h"
#include "vekt.h"
#include "vekt_intlock.h"

namespace {

constexpr uint32_t kTargInfoOffset = 0x3D000;
constexpr uint32_t kTargInfoMagic = 0x49494953;
constexpr uint32_t kHeapStateOffset = 192;
constexpr uint32_t kTocOffset = 208;
constexpr uint32_t kStateInitialised = 3;

// The fixed items in region order; each starts where the previous one ends.
struct fixed_item {
  uint32_t id;
  uint32_t size;
};
constexpr fixed_item kFixed[] = {{0, 64}, {3, 128}, {1, 16}, {2, 8192}, {4, 8},
                                 {5, 4},  {6, 200}, {7, 32}, {8, 4},    {SMEM_ITEM_LIMIT, 0}};

struct heap_state {
  uint32_t initialised;
  uint32_t free_offset;
  uint32_t remaining;
  uint32_t reserved;
};
struct toc_entry {
  uint32_t allocated;
  uint32_t offset;
  uint32_t size;
  uint32_t region;
};
static_assert(sizeof(heap_state) == 16 && sizeof(toc_entry) == 16);

struct smem_state {
  uint32_t state;
  uint8_t *base;
  uint32_t size;
  volatile heap_state *heap;
  volatile toc_entry *toc;
};
smem_state g_smem;

vekt_mutex_t g_os_lock;
bool g_os_lock_ready;
// Nesting levels in the upper half (0x10000 each), the holder's saved
// priority in the lower half.
uint32_t g_nesting;

void os_lock_ready() {
  // Created once with interrupts masked, so two first callers cannot both
  // create it.
  uint32_t posture = vekt_int_lock();
  if (!g_os_lock_ready) {
    vekt_pimutex_init(&g_os_lock);
    g_os_lock_ready = true;
  }
  vekt_int_unlock(posture);
}

// The region's pages are reached at their physical address: the firmware's
// address space maps shared memory one to one and uncached.
uint8_t *region_at(uint32_t phys) { return reinterpret_cast<uint8_t *>(phys); }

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

// Lock 3 is held.
void *heap_alloc(uint32_t id, uint32_t size) {
  uint32_t rounded = (size + 7u) & ~7u;
  volatile toc_entry &e = g_smem.toc[id];
  if (e.allocated) {
    if (e.size != rounded) {
      F3_MSG_3(F3_SSID_DFLT, F3_LVL_ERROR, "smem: item %d exists with size %d, asked %d", id, e.size, rounded);
      return nullptr;
    }
    // Items of the extended region are never allocated here; the main
    // region holds every item this processor made.
    return g_smem.base + e.offset;
  }
  if (rounded > g_smem.heap->remaining) {
    F3_MSG_3(F3_SSID_DFLT, F3_LVL_ERROR, "smem: heap has %d bytes, item %d wants %d", g_smem.heap->remaining, id,
             rounded);
    return nullptr;
  }
  uint32_t offset = g_smem.heap->free_offset;
  g_smem.heap->free_offset = offset + rounded;
  g_smem.heap->remaining = g_smem.heap->remaining - rounded;
  e.offset = offset;
  e.size = rounded;
  e.allocated = 1;
  std::atomic_thread_fence(std::memory_order_seq_cst);
  return g_smem.base + offset;
}

}  // namespace

extern "C" void smem_init(void) {
  if (g_smem.state == kStateInitialised) return;
  uint32_t info_phys = board_reg_read32(smem_core_top_csr_base() + kTargInfoOffset);
  if (info_phys == 0) ERR_FATAL(0, 0, 0);
  const volatile uint32_t *info = reinterpret_cast<const volatile uint32_t *>(region_at(info_phys));
  if (info[0] != kTargInfoMagic) ERR_FATAL(info[0], info_phys, 0);
  g_smem.size = info[1];
  g_smem.base = region_at(info[2]);
  g_smem.heap = reinterpret_cast<volatile heap_state *>(g_smem.base + kHeapStateOffset);
  g_smem.toc = reinterpret_cast<volatile toc_entry *>(g_smem.base + kTocOffset);
  if (g_smem.heap->initialised != 1) ERR_FATAL(g_smem.heap->initialised, 0, 0);
  os_lock_ready();
  // The partition table, the version check against the other processors and
  // the extended region wait for the partition-aware calls and the version
  // words of the shared-memory transports, which nothing here uses yet.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  g_smem.state = kStateInitialised;
}

extern "C" void *smem_alloc_item(uint32_t id, uint32_t size) {
  smem_init();
  if (id >= SMEM_ITEM_LIMIT) ERR_FATAL(id, size, 0);
  if (id <= 8) return fixed_item_addr(id, size);
  smem_spin_lock(SMEM_HEAP_LOCK);
  void *item = heap_alloc(id, size);
  smem_spin_unlock(SMEM_HEAP_LOCK);
  return item;
}

extern "C" void smem_spin_lock(uint32_t n) {
  if (n >= SMEM_SPINLOCK_COUNT) ERR_FATAL(n, SMEM_SPINLOCK_COUNT, 0);
  os_lock_ready();
  vekt_pimutex_lock(&g_os_lock);
  if ((g_nesting >> 16) == 0) {
    vekt_thread_t self = vekt_thread_get_id();
    g_nesting = (uint32_t)vekt_thread_get_priority(self) & 0xFFFFu;
    vekt_thread_set_priority(self, 0);
  }
  g_nesting += 0x10000;
  hwmutex_lock(n);
}

extern "C" void smem_spin_unlock(uint32_t n) {
  if (n >= SMEM_SPINLOCK_COUNT) ERR_FATAL(n, SMEM_SPINLOCK_COUNT, 0);
  uint32_t owner = hwmutex_owner_get(n);
  if (owner != HWMUTEX_THIS_PROC) ERR_FATAL(n, owner, 0);
  hwmutex_unlock(n);
  g_nesting -= 0x10000;
  if ((g_nesting >> 16) == 0) {
    vekt_thread_set_priority(vekt_thread_get_id(), (uint16_t)(g_nesting & 0xFFFFu));
    g_nesting = 0;
  }
  vekt_pimutex_unlock(&g_os_lock);
}

void smem_reset_state(void) {
  smem_core_top_csr_forget();
  g_smem = smem_state{};
  g_os_lock_ready = false;
  g_nesting = 0;
}
