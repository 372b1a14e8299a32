/* The application processor's address spaces: physical pools, range
 * allocators, memory regions, the short-descriptor page tables of the kernel
 * and of up to eight module address spaces, translation, module pointer
 * checks and cache maintenance. Status values: 0 success, -2 no such pool or
 * bad range, -3 nothing found or no resources, -4 bad argument, -7 no free
 * address-space id, -9 pointer outside the caller's memory, -13 a page-table
 * slot is already in use, -14 bad address in the tables. */
#ifndef VEKT_MEM_H
#define VEKT_MEM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VEKT_MEM_ERR_RANGE (-2)
#define VEKT_MEM_ERR_NOT_FOUND (-3)
#define VEKT_MEM_ERR_INVALID (-4)
#define VEKT_MEM_ERR_NO_ASID (-7)
#define VEKT_MEM_ERR_POINTER (-9)
#define VEKT_MEM_ERR_SLOT_IN_USE (-13)
#define VEKT_MEM_ERR_BAD_ADDRESS (-14)
/* vekt_mem_copy_checked called with no current thread. */
#define VEKT_MEM_ERR_NO_THREAD 14

#define VEKT_MEM_ANY_ADDR 0xFFFFFFFFu
#define VEKT_MEM_PAGE_SIZE 0x1000u

/* Mapping kinds of a region. */
#define VEKT_MEM_MAP_ANY 0u      /* both addresses chosen */
#define VEKT_MEM_MAP_PHYS 1u     /* physical chosen or given, virtual equal to it when free */
#define VEKT_MEM_MAP_IDENTITY 2u /* physical = virtual = the given address */
#define VEKT_MEM_MAP_ATTACH 3u   /* attached to an existing region */
#define VEKT_MEM_MAP_RESERVE 4u  /* virtual reservation only */

/* Permissions: bit 0 execute, bit 1 write, bit 2 read (2, 3 and 5 are refused). */
#define VEKT_MEM_PERM_NONE 0u
#define VEKT_MEM_PERM_X 1u
#define VEKT_MEM_PERM_R 4u
#define VEKT_MEM_PERM_RW 6u
#define VEKT_MEM_PERM_RWX 7u

/* Cache attributes: TEX x 8 + C x 4 + B x 2 + S. */
#define VEKT_MEM_CACHE_STRONGLY_ORDERED 0u
#define VEKT_MEM_CACHE_SHARED_DEVICE 2u
#define VEKT_MEM_CACHE_UNCACHED 8u
#define VEKT_MEM_CACHE_WBWA 14u
#define VEKT_MEM_CACHE_DEVICE 16u
#define VEKT_MEM_CACHE_INVALID 63u

/* Memory types: 0 device, 1 shared device, 2 strongly ordered, 3 use the
 * given cache attribute; attr_get reports 10 for anything else. */
#define VEKT_MEM_TYPE_DEVICE 0u
#define VEKT_MEM_TYPE_SHARED_DEVICE 1u
#define VEKT_MEM_TYPE_STRONGLY_ORDERED 2u
#define VEKT_MEM_TYPE_CACHE_ATTR 3u
#define VEKT_MEM_TYPE_OTHER 10u

/* Page tables: one 16 KB level-1 table per address-space id 0 (kernel) to 8,
 * at consecutive 16 KB aligned addresses. They sit in the 1 MB page-table
 * region at 0x81C00000, after its 256 KB level-2 area at 0x81C02000; the boot
 * path points TTBR0 at the kernel's table. */
#define VEKT_MEM_ASIDS 9u
#define VEKT_MEM_PT_REGION 0x81C00000u
#define VEKT_MEM_PT_REGION_SIZE 0x00100000u
#define VEKT_MEM_L2_AREA 0x81C02000u
#define VEKT_MEM_L2_AREA_SIZE 0x00040000u
#define VEKT_MEM_L2_TABLE_SIZE 0x400u
#define VEKT_MEM_L1_TABLE_BASE 0x81C44000u
#define VEKT_MEM_L1_TABLE_SIZE 0x4000u

/* Range allocator: free and allocated ranges of one space. Free ranges sit on
 * five size-class lists (class = 4 - leading zero bits of the size / 4), each
 * ordered by size; every range sits on the address-ordered list. */
typedef struct vekt_range {
  uint32_t start;
  uint32_t size; /* a multiple of 4 KB */
  struct vekt_range *size_next;
  struct vekt_range *size_prev;
  struct vekt_range *addr_next;
  struct vekt_range *addr_prev;
  uint8_t allocated;
} vekt_range;

#define VEKT_RANGE_CLASSES 5u
#define VEKT_MEM_POOL_NAME_LEN 32u

typedef struct vekt_range_pool {
  char name[VEKT_MEM_POOL_NAME_LEN];
  vekt_range *class_list[VEKT_RANGE_CLASSES];
  vekt_range *addr_list;
  uint8_t tidy; /* defragmented since the last change */
} vekt_range_pool;

typedef vekt_range_pool *vekt_mem_pool_t;

/* The caller's attribute record of a region. */
typedef struct {
  uint8_t mapping;     /* VEKT_MEM_MAP_* */
  uint8_t memory_type; /* VEKT_MEM_TYPE_* */
  uint8_t cache_attr;
  uint8_t permission;
  uint32_t physaddr; /* VEKT_MEM_ANY_ADDR: the allocator chooses */
  uint32_t virtaddr;
  uint32_t size;
  uint32_t asid;
} vekt_mem_region_attr_t;

typedef struct vekt_mem_region {
  uint8_t mapping;
  uint8_t cache_attr;
  uint8_t permission;
  vekt_mem_pool_t pool;
  vekt_range *phys; /* null for a reservation */
  vekt_range *virt;
  uint32_t size;
  void *owner; /* the creating thread (TX_THREAD), null at start-up */
  uint32_t asid;
  struct vekt_mem_region *next;
} vekt_mem_region;

typedef vekt_mem_region *vekt_mem_region_t;

/* A loaded module's memory areas, ends exclusive; a shared area of 0 to 0
 * means none. Contract with the module manager: for a module's thread,
 * TX_THREAD::tx_thread_module_instance_ptr points to the module's record,
 * whose first member is this record; it is null for a kernel thread. */
typedef struct {
  uint32_t code_start;
  uint32_t code_end;
  uint32_t data_start;
  uint32_t data_end;
  uint32_t shared_start;
  uint32_t shared_end;
  uint32_t asid;
} vekt_module_mem_areas;

/* One entry of the boot loader's static mapping table, mapped one-to-one at
 * start-up. Word 0: physical page number in bits 31-12, cache attribute in
 * bits 9-4, permission in bits 3-0. Word 1: length in 4 KB pages; an entry of
 * 0 pages ends the table. */
typedef struct {
  uint32_t phys_attr;
  uint32_t pages;
} vekt_mem_boot_map_entry;

#define VEKT_MEM_BOOT_MAP(phys, cache, perm, pages)                                                 \
  { ((uint32_t)(phys) & 0xFFFFF000u) | (((uint32_t)(cache) & 0x3Fu) << 4) | ((uint32_t)(perm) & 0xFu), \
    (uint32_t)(pages) }

/* Start-up, before the MMU is on; boot_table may be null. */
void vekt_mem_init(const vekt_mem_boot_map_entry *boot_table);
/* Creates the heap region; called from the kernel's application-define hook. */
int vekt_mem_heap_region_init(void);
/* The heap area {start, end} recorded by the two calls above (what
 * vekt_heap_area_get reports): -2 for a null pointer, -3 before start-up. */
int vekt_mem_heap_area(uint32_t *start, uint32_t *end);

/* Range allocators. The pool record is the caller's. */
void vekt_range_pool_init(vekt_range_pool *pool, const char *name);
void vekt_range_pool_add(vekt_range_pool *pool, uint32_t start, uint32_t size);
vekt_range *vekt_range_alloc(vekt_range_pool *pool, uint32_t size);
vekt_range *vekt_range_alloc_at(vekt_range_pool *pool, uint32_t size, uint32_t start);
void vekt_range_free(vekt_range_pool *pool, vekt_range *range);
void vekt_range_defragment(vekt_range_pool *pool);

/* Regions. */
void vekt_mem_region_attr_init(vekt_mem_region_attr_t *attr);
int vekt_mem_pool_attach(const char *name, vekt_mem_pool_t *pool);
int vekt_mem_region_create(vekt_mem_region_t *region, uint32_t size, vekt_mem_pool_t pool,
                           const vekt_mem_region_attr_t *attr);
int vekt_mem_region_delete(vekt_mem_region_t region);
int vekt_mem_region_attr_get(vekt_mem_region_t region, vekt_mem_region_attr_t *attr);
int vekt_mem_region_query(vekt_mem_region_t *region, uint32_t physaddr, uint32_t virtaddr);
int vekt_mem_map_query(uint32_t *physaddr, uint32_t virtaddr, uint32_t size, uint32_t cache_attr, uint32_t permission);

/* Direct mappings, without a region. The size must be a multiple of 4 KB. */
int vekt_mem_mapping_add(uint32_t virtaddr, uint32_t physaddr, uint32_t size, uint32_t cache_attr,
                         uint32_t permission, uint32_t asid);
int vekt_mem_mapping_remove(uint32_t virtaddr, uint32_t physaddr, uint32_t size, uint32_t asid);

/* Translation and address checks. */
uint32_t vekt_lookup_physaddr(uint32_t virtaddr);
int vekt_mem_addr_valid(uint32_t address);

/* Cache maintenance: cache 1 data, 0 instruction; operations 0 clean,
 * 1 invalidate, 2 clean and invalidate (the range), 3 clean all, 4 clean and
 * invalidate all, 5 invalidate the TLB. */
#define VEKT_CACHE_INSTRUCTION 0u
#define VEKT_CACHE_DATA 1u
#define VEKT_CACHE_OP_CLEAN 0u
#define VEKT_CACHE_OP_INVALIDATE 1u
#define VEKT_CACHE_OP_FLUSH 2u
#define VEKT_CACHE_OP_CLEAN_ALL 3u
#define VEKT_CACHE_OP_FLUSH_ALL 4u
#define VEKT_CACHE_OP_TLB 5u
int vekt_mem_cache_clean(uint32_t address, uint32_t size, uint32_t operation, uint32_t cache);

/* Address spaces: ids 1 to 8. An allocated id gets its tables with
 * vekt_mem_space_create (a copy of the kernel's); freeing an id clears its
 * tables. */
int vekt_asid_alloc(void);
int vekt_asid_free(uint32_t asid);
int vekt_mem_space_create(uint32_t asid);
int vekt_mem_space_delete(uint32_t asid);

/* Pointer checks and copies for the calling thread's module. */
int vekt_module_ptr_in_range(uint32_t address);
int vekt_module_code_ptr_in_range(uint32_t address);
int vekt_user_copy(void *dst, uint32_t dst_size, const void *src, uint32_t src_size);
int vekt_mem_copy_checked(void *dst, uint32_t dst_size, const void *src, uint32_t src_size);

#ifdef __cplusplus
}
#endif

#endif
