// Shared state of the memory-map component: the nominal image layout, the
// locks, the object stores and the page-table primitives behind vekt_mem.h.
#ifndef MEM_INTERNAL_H
#define MEM_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include "tx_api.h"
#include "vekt.h"
#include "vekt_intlock.h"
#include "vekt_mem.h"

namespace memmap {

// The image is not loaded into board RAM on this host (firmware pointers are
// host addresses), so a nominal image stands in for it just above the FOTA
// pool: code, then data with its zero-initialised part, then the pages the
// object stores are refilled from, then the read-only segment up to the heap.
// The heap area is therefore [0x80C00000, 0x81B82000).
constexpr uint32_t kImageCodeStart = 0x80A00000u;
constexpr uint32_t kImageDataStart = 0x80B00000u;
constexpr uint32_t kImageDataEnd = 0x80B40000u;
constexpr uint32_t kStorePagesEnd = 0x80B80000u;
constexpr uint32_t kImageRoStart = kStorePagesEnd;
constexpr uint32_t kImageEnd = 0x80C00000u;
constexpr uint32_t kAppAreaTop = 0x81B82000u;

constexpr uint32_t kSmallPage = 0x1000u;
constexpr uint32_t kLargePage = 0x10000u;
constexpr uint32_t kSection = 0x100000u;
constexpr uint32_t kSupersection = 0x1000000u;
constexpr uint32_t kCacheLine = 64u;

inline uint32_t round_up_page(uint32_t v) { return (v + kSmallPage - 1) & ~(kSmallPage - 1); }
template <typename T> T *ptr(uint32_t addr) { return reinterpret_cast<T *>(static_cast<uintptr_t>(addr)); }
inline uint32_t addr_of(const void *p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// Holds a component mutex (recursive for its owner). Before the kernel
// schedules, the mutex calls let start-up through: one core, nothing to
// exclude.
class mem_lock_guard {
 public:
  explicit mem_lock_guard(vekt_mutex_t *mutex);
  ~mem_lock_guard();
  mem_lock_guard(const mem_lock_guard &) = delete;
  mem_lock_guard &operator=(const mem_lock_guard &) = delete;

 private:
  vekt_mutex_t *mutex_;
};

void dsb();

// Region list, pools and the address-space mask change under this mutex.
vekt_mutex_t *region_mutex();

// Fixed-size object stores, refilled a 4 KB page at a time from the page
// list; an empty page list is fatal, so an allocation never fails.
enum class store_id { range, region };
void stores_init();
void *store_alloc(store_id id);
void store_free(store_id id, void *object);

// Page tables.
struct walk_result {
  uint32_t base; // physical base of the page
  uint32_t page_size;
  uint32_t perm_code; // XN bit 0, AP[1:0] bits 1-2, AP[2] bit 3
  uint8_t cache_attr;
};
void pt_init();
uint32_t *l1_table(uint32_t asid);
bool asid_in_use(uint32_t asid);
int pt_map_chunk(uint32_t va, uint32_t pa, uint32_t size, uint32_t cache_attr, uint32_t permission, uint32_t asid);
void pt_unmap_chunk(uint32_t va, uint32_t size, uint32_t asid);
bool pt_walk(uint32_t asid, uint32_t va, walk_result *out);
bool pt_range_mapped(uint32_t asid, uint32_t va, uint32_t size);
bool perm_valid(uint32_t permission);
bool cache_attr_valid(uint32_t cache_attr);

// Chunking shared by mapping and unmapping: the largest page both addresses'
// alignment and the remaining size allow.
uint32_t chunk_size(uint32_t va, uint32_t pa, uint32_t remaining);

// Physical pools and the virtual-space allocator.
void pools_init(uint32_t heap_start, uint32_t heap_size);
vekt_range_pool *virtual_space();
vekt_range_pool *pool_holding(uint32_t start, uint32_t size);
void regions_init();

}  // namespace memmap

#endif
