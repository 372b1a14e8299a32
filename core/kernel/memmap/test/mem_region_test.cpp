// Memory regions over the physical pools, and what start-up leaves mapped.
#include <string.h>

#include <gtest/gtest.h>

#include "board.h"
#include "mem_fixture.h"

namespace {

using namespace memtest;

// Lets a test name a pool directly within a call. A name that no pool has stops the system instead
// of giving an error, as the death test below shows, so pass only pools that start-up sets up.
vekt_mem_pool_t pool(const char *name) {
  vekt_mem_pool_t p = nullptr;
  EXPECT_EQ(vekt_mem_pool_attach(name, &p), 0) << name;
  return p;
}

// Starts from the defaults and changes just the mapping kind and the addresses. An address left at
// VEKT_MEM_ANY_ADDR is one the region code has to choose or derive. Tests set other fields, such
// as the permission, afterwards.
vekt_mem_region_attr_t attrs(uint8_t mapping, uint32_t phys = VEKT_MEM_ANY_ADDR, uint32_t virt = VEKT_MEM_ANY_ADDR) {
  vekt_mem_region_attr_t a;
  vekt_mem_region_attr_init(&a);
  a.mapping = mapping;
  a.physaddr = phys;
  a.virtaddr = virt;
  return a;
}

TEST(MemRegion, AttributeDefaults) {
  vekt_mem_region_attr_t a;
  // The filler makes a field that the initializer skips stand out. Without it, asid could be 0 by
  // chance.
  memset(&a, 0x5A, sizeof a);
  vekt_mem_region_attr_init(&a);
  EXPECT_EQ(a.mapping, VEKT_MEM_MAP_ANY);
  EXPECT_EQ(a.memory_type, 3);
  EXPECT_EQ(a.cache_attr, 14);
  EXPECT_EQ(a.permission, 6);
  EXPECT_EQ(a.physaddr, VEKT_MEM_ANY_ADDR);
  EXPECT_EQ(a.virtaddr, VEKT_MEM_ANY_ADDR);
  EXPECT_EQ(a.asid, 0u);
}

TEST(MemRegion, CreatePlacesAndMapsEachKind) {
  struct item {
    const char *pool;
    uint8_t mapping;
    uint32_t phys, virt, size, perm;
    uint32_t want_phys, want_virt, want_size, want_perm; // want_phys 0: anywhere
  };
  // In the second case 0x1000 bytes from 0x81B82100 end at 0x81B83100, so the region starts at
  // 0x81B82000 and covers two pages. Without a virtual address it is mapped at its physical one.
  // Permission 7 comes back as 6 from FOTA_POOL and HWIO_POOL, but stays 7 in OEM_POOL. No region
  // is deleted between cases, so the fixed addresses must not overlap.
  const item cases[] = {
      {"FOTA_POOL", VEKT_MEM_MAP_ANY, VEKT_MEM_ANY_ADDR, VEKT_MEM_ANY_ADDR, 0x13000, 7, 0x80000000, 0x80000000, 0x13000, 6},
      {"DEFAULT_PHYSPOOL", VEKT_MEM_MAP_PHYS, 0x81B82100, VEKT_MEM_ANY_ADDR, 0x1000, 6, 0x81B82000, 0x81B82000, 0x2000, 6},
      {"DEFAULT_PHYSPOOL", VEKT_MEM_MAP_PHYS, 0x81B90000, 0x30000000, 0x4000, 6, 0x81B90000, 0x30000000, 0x4000, 6},
      {"HWIO_POOL", VEKT_MEM_MAP_IDENTITY, 0x7700000, VEKT_MEM_ANY_ADDR, 0x3000, 7, 0x7700000, 0x7700000, 0x3000, 6},
      {"OEM_POOL", VEKT_MEM_MAP_ANY, VEKT_MEM_ANY_ADDR, VEKT_MEM_ANY_ADDR, 0x2000, 7, 0, 0, 0x2000, 7},
  };
  run([&] {
    for (const item &c : cases) {
      vekt_mem_region_attr_t a = attrs(c.mapping, c.phys, c.virt);
      a.permission = (uint8_t)c.perm;
      vekt_mem_region_t r = nullptr;
      ASSERT_EQ(vekt_mem_region_create(&r, c.size, pool(c.pool), &a), 0) << c.pool << " " << (int)c.mapping;
      vekt_mem_region_attr_t got;
      ASSERT_EQ(vekt_mem_region_attr_get(r, &got), 0);
      EXPECT_EQ(got.mapping, c.mapping);
      EXPECT_EQ(got.size, c.want_size);
      EXPECT_EQ(got.permission, c.want_perm);
      EXPECT_EQ(got.cache_attr, 14);
      if (c.want_phys) {
        EXPECT_EQ(got.physaddr, c.want_phys);
        EXPECT_EQ(got.virtaddr, c.want_virt);
      }
      // The region belongs to the thread that created it, here the one running the test body.
      EXPECT_EQ(r->owner, tx_thread_identify());
      // Checks each page and not just the first, as a region may be made up of several page sizes.
      for (uint32_t off = 0; off < got.size; off += k4K)
        EXPECT_EQ(vekt_lookup_physaddr(got.virtaddr + off), got.physaddr + off) << c.pool;
    }
  });
}

TEST(MemRegion, ReservationTakesVirtualAddressesOnly) {
  run([] {
    vekt_mem_region_attr_t a = attrs(VEKT_MEM_MAP_RESERVE, VEKT_MEM_ANY_ADDR, 0x30000000);
    vekt_mem_region_t r;
    ASSERT_EQ(vekt_mem_region_create(&r, 0x3000, pool("HWIO_POOL"), &a), 0);
    vekt_mem_region_attr_t got;
    ASSERT_EQ(vekt_mem_region_attr_get(r, &got), 0);
    EXPECT_EQ(got.mapping, VEKT_MEM_MAP_RESERVE);
    // Type 10, attribute 63 and permission 0 replace the defaults the caller passed in. A
    // reservation writes no page table entry, so the lookup below finds nothing.
    EXPECT_EQ(got.memory_type, 10);
    EXPECT_EQ(got.cache_attr, 63);
    EXPECT_EQ(got.permission, 0);
    EXPECT_EQ(got.virtaddr, 0x30000000u);
    EXPECT_EQ(vekt_lookup_physaddr(0x30000000), 0u);
    // The same virtual addresses cannot be reserved twice.
    vekt_mem_region_t again;
    EXPECT_EQ(vekt_mem_region_create(&again, 0x1000, pool("HWIO_POOL"), &a), VEKT_MEM_ERR_NOT_FOUND);
    // A mapping placed into the reservation keeps it from being deleted.
    ASSERT_EQ(vekt_mem_mapping_add(0x30001000, 0x7700000, k4K, 16, 7, 0), 0);
    // The refusal must leave the region intact, because the same handle is deleted successfully
    // once the mapping is gone. After that the handle is refused as invalid.
    EXPECT_EQ(vekt_mem_region_delete(r), VEKT_MEM_ERR_NOT_FOUND);
    ASSERT_EQ(vekt_mem_mapping_remove(0x30001000, 0x7700000, k4K, 0), 0);
    EXPECT_EQ(vekt_mem_region_delete(r), 0);
    EXPECT_EQ(vekt_mem_region_attr_get(r, &got), VEKT_MEM_ERR_INVALID);
  });
}

TEST(MemRegion, MemoryTypeSetsCacheAttributeAndAttrGetReportsItBack) {
  struct item {
    uint8_t memory_type, cache_attr;
    int rc;
    uint8_t stored, reported_type;
  };
  // Types 0, 1 and 2 ignore the caller's 14 and store 16, 2 and 0. Type 3 stores the caller's own
  // attribute if it is valid. The type reported back is 3 for each of the attributes stored that
  // way.
  const item cases[] = {
      {0, 14, 0, 16, 0},  {1, 14, 0, 2, 1},  {2, 14, 0, 0, 2},  {3, 8, 0, 8, 3},  {3, 4, 0, 4, 3},
      {3, 37, 0, 37, 3},  {3, 9, 0, 9, 3},
      {3, 1, VEKT_MEM_ERR_NOT_FOUND, 0, 0}, // an invalid attribute becomes 63, which no entry takes
      {7, 14, VEKT_MEM_ERR_NOT_FOUND, 0, 0},
  };
  run([&] {
    for (const item &c : cases) {
      vekt_mem_region_attr_t a = attrs(VEKT_MEM_MAP_ANY);
      a.memory_type = c.memory_type;
      a.cache_attr = c.cache_attr;
      vekt_mem_region_t r;
      ASSERT_EQ(vekt_mem_region_create(&r, 0x1000, pool("STATIC_POOL"), &a), c.rc) << (int)c.memory_type;
      if (c.rc) continue;
      vekt_mem_region_attr_t got;
      ASSERT_EQ(vekt_mem_region_attr_get(r, &got), 0);
      EXPECT_EQ(got.cache_attr, c.stored) << (int)c.memory_type << " " << (int)c.cache_attr;
      EXPECT_EQ(got.memory_type, c.reported_type) << (int)c.memory_type << " " << (int)c.cache_attr;
      // Reads the attribute from the page table entry itself, so the value reported and the value
      // the processor uses are compared separately.
      EXPECT_EQ(cache_attr(*page_at(0, got.virtaddr)), c.stored);
      ASSERT_EQ(vekt_mem_region_delete(r), 0);
    }
  });
}

TEST(MemRegion, DeleteUnmapsAndReturnsBothRanges) {
  run([] {
    vekt_mem_region_attr_t a = attrs(VEKT_MEM_MAP_ANY);
    vekt_mem_region_t r;
    ASSERT_EQ(vekt_mem_region_create(&r, 0x100000, pool("FOTA_POOL"), &a), 0);
    vekt_mem_region_attr_t first;
    ASSERT_EQ(vekt_mem_region_attr_get(r, &first), 0);
    ASSERT_EQ(vekt_mem_region_delete(r), 0);
    EXPECT_EQ(vekt_lookup_physaddr(first.virtaddr), 0u);
    // The handle is dead after the first delete, and a second one must not return the ranges
    // again.
    EXPECT_EQ(vekt_mem_region_delete(r), VEKT_MEM_ERR_INVALID);
    ASSERT_EQ(vekt_mem_region_create(&r, 0x100000, pool("FOTA_POOL"), &a), 0);
    vekt_mem_region_attr_t second;
    ASSERT_EQ(vekt_mem_region_attr_get(r, &second), 0);
    // Getting both addresses again shows that the physical and the virtual range each went back.
    // If just one had, the other would have moved.
    EXPECT_EQ(second.physaddr, first.physaddr);
    EXPECT_EQ(second.virtaddr, first.virtaddr);
  });
}

TEST(MemRegion, FailedMappingReturnsBothRanges) {
  run([] {
    // Mapped directly, so the region bookkeeping still counts 0x30000000 as free. The create call
    // below obtains both ranges and fails only when it writes the entry, which is the path under
    // test.
    ASSERT_EQ(vekt_mem_mapping_add(0x30000000, 0x20000000, k4K, 14, 6, 0), 0); // outside any region
    vekt_mem_region_attr_t a = attrs(VEKT_MEM_MAP_PHYS, 0x80000000, 0x30000000);
    vekt_mem_region_t r;
    EXPECT_EQ(vekt_mem_region_create(&r, 0x1000, pool("FOTA_POOL"), &a), VEKT_MEM_ERR_NOT_FOUND);
    // Asks for the same physical page again, which works only if the failed call gave it back. The
    // reservation after it does the same for the virtual address; it writes no entry, so the page
    // already mapped there is not in its way.
    a = attrs(VEKT_MEM_MAP_IDENTITY, 0x80000000);
    EXPECT_EQ(vekt_mem_region_create(&r, 0x1000, pool("FOTA_POOL"), &a), 0);
    a = attrs(VEKT_MEM_MAP_RESERVE, VEKT_MEM_ANY_ADDR, 0x30000000);
    EXPECT_EQ(vekt_mem_region_create(&r, 0x1000, pool("FOTA_POOL"), &a), 0);
  });
}

TEST(MemRegion, QueryFindsRegionByEitherAddressAndMapQueryNeedsExactAttributes) {
  run([] {
    vekt_mem_region_attr_t a = attrs(VEKT_MEM_MAP_PHYS, 0x81E52000, 0x31000000);
    a.cache_attr = 8;
    vekt_mem_region_t r;
    ASSERT_EQ(vekt_mem_region_create(&r, 0x4000, pool("STATIC_POOL"), &a), 0);
    vekt_mem_region_t found = nullptr;
    // The region covers 0x31000000 to 0x31003FFF, so this is its last byte, and 0x31004000 below
    // is the first one outside.
    EXPECT_EQ(vekt_mem_region_query(&found, VEKT_MEM_ANY_ADDR, 0x31003FFF), 0);
    EXPECT_EQ(found, r);
    found = nullptr;
    EXPECT_EQ(vekt_mem_region_query(&found, 0x81E52000, VEKT_MEM_ANY_ADDR), 0);
    EXPECT_EQ(found, r);
    EXPECT_EQ(vekt_mem_region_query(&found, VEKT_MEM_ANY_ADDR, 0x31004000), VEKT_MEM_ERR_NOT_FOUND);
    // A query takes one address or the other. Giving both is refused, even though they belong to
    // the same region.
    EXPECT_EQ(vekt_mem_region_query(&found, 0x81E52000, 0x31000000), VEKT_MEM_ERR_INVALID);

    uint32_t phys = 0;
    EXPECT_EQ(vekt_mem_map_query(&phys, 0x31001010, 0x100, 8, 6), 0);
    // Offset 0x1010 into the region, added to its physical base 0x81E52000.
    EXPECT_EQ(phys, 0x81E53010u);
    EXPECT_EQ(vekt_mem_map_query(&phys, 0x31001010, 0x100, 14, 6), VEKT_MEM_ERR_RANGE);
    EXPECT_EQ(vekt_mem_map_query(&phys, 0x31001010, 0x100, 8, 7), VEKT_MEM_ERR_RANGE);
    // One byte too long: 0x31003000 + 0x1001 ends at 0x31004001, past the end of the region. The
    // whole span has to fit, not just its start.
    EXPECT_EQ(vekt_mem_map_query(&phys, 0x31003000, 0x1001, 8, 6), VEKT_MEM_ERR_RANGE);
  });
}

TEST(MemRegion, PoolsAttachByName) {
  run([] {
    const char *names[] = {"DEFAULT_PHYSPOOL", "HWIO_POOL", "STATIC_POOL", "OEM_POOL", "FOTA_POOL"};
    for (const char *n : names) EXPECT_STREQ(pool(n)->name, n);
    EXPECT_EQ(vekt_mem_pool_attach(nullptr, nullptr), VEKT_MEM_ERR_INVALID);
  });
}

TEST(MemRegionDeathTest, ImpossibleRequestsStopTheSystem) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto create = [](uint8_t mapping, uint32_t phys) {
    run([=] {
      vekt_mem_region_attr_t a = attrs(mapping, phys);
      vekt_mem_region_t r;
      vekt_mem_region_create(&r, 0x1000, pool("FOTA_POOL"), &a);
    });
  };
  const auto reset = ::testing::ExitedWithCode(BOARD_EXIT_RESET);
  // The requests contradict themselves: a fixed physical address with a mapping that may go
  // anywhere, an identity mapping without an address, an attach without an address, and a pool
  // name that does not exist. Unlike a shortage or a conflict, these do not come back as error
  // codes.
  EXPECT_EXIT(create(VEKT_MEM_MAP_ANY, 0x80000000), reset, "");
  EXPECT_EXIT(create(VEKT_MEM_MAP_IDENTITY, VEKT_MEM_ANY_ADDR), reset, "");
  EXPECT_EXIT(create(VEKT_MEM_MAP_ATTACH, VEKT_MEM_ANY_ADDR), reset, "");
  EXPECT_EXIT(run([] {
                vekt_mem_pool_t p;
                vekt_mem_pool_attach("KORUCOM_POOL", &p);
              }),
              reset, "");
}

TEST(MemRegion, StartupMapsPageTablesImageAndBootLoaderTable) {
  // The region covers 0x29 pages of 4 KB, so its last byte is at offset 0x28FFF. The table is
  // passed without a length, and the zero entry closes it.
  const vekt_mem_boot_map_entry boot_table[] = {VEKT_MEM_BOOT_MAP(BOARD_IMEM_BASE, 16, 6, 0x29), {0, 0}};
  run(
      [] {
        auto pt = page_at(0, VEKT_MEM_PT_REGION);
        ASSERT_TRUE(pt);
        EXPECT_EQ(pt->size, k1M);
        EXPECT_EQ(cache_attr(*pt), 14u);
        EXPECT_EQ(perm_code(*pt), 3u);
        struct item {
          uint32_t at, code;
        };
        // Probes the first and last 4 KB of each part of the image. Code 10 is privileged
        // read-only and executable, 3 is read and write without execution, and 11 is read-only
        // without execution.
        for (item i : {item{0x80A00000, 10}, item{0x80AFF000, 10}, item{0x80B00000, 3}, item{0x80B7F000, 3},
                       item{0x80B80000, 11}, item{0x80BFF000, 11}}) {
          auto p = page_at(0, i.at);
          ASSERT_TRUE(p) << std::hex << i.at;
          // Uses the size of the page found, so the check for identity mapping holds whichever
          // page sizes start-up picked.
          EXPECT_EQ(p->base, i.at & ~(p->size - 1));
          EXPECT_EQ(perm_code(*p), i.code) << std::hex << i.at;
        }
        vekt_mem_region_t r;
        // The page tables lie in a region that only reserves its virtual addresses, although the
        // entries checked above do exist. This keeps the region allocator from handing those
        // addresses out.
        ASSERT_EQ(vekt_mem_region_query(&r, VEKT_MEM_ANY_ADDR, VEKT_MEM_PT_REGION), 0);
        vekt_mem_region_attr_t got;
        ASSERT_EQ(vekt_mem_region_attr_get(r, &got), 0);
        EXPECT_EQ(got.mapping, VEKT_MEM_MAP_RESERVE);
        EXPECT_EQ(got.size, VEKT_MEM_PT_REGION_SIZE);

        // Looks the boot loader's region up by an address in its last page, which fails if the
        // region is shorter than the table says.
        ASSERT_EQ(vekt_mem_region_query(&r, BOARD_IMEM_BASE + 0x28000, VEKT_MEM_ANY_ADDR), 0);
        ASSERT_EQ(vekt_mem_region_attr_get(r, &got), 0);
        EXPECT_EQ(got.mapping, VEKT_MEM_MAP_PHYS);
        EXPECT_EQ(got.physaddr, BOARD_IMEM_BASE);
        EXPECT_EQ(got.virtaddr, BOARD_IMEM_BASE);
        EXPECT_EQ(got.cache_attr, 16);
        EXPECT_EQ(vekt_lookup_physaddr(BOARD_IMEM_BASE + 0x28FFF), BOARD_IMEM_BASE + 0x28FFF);

        // Nothing hands out the image's addresses or the level-1 tables.
        vekt_mem_region_attr_t a = attrs(VEKT_MEM_MAP_PHYS, VEKT_MEM_L1_TABLE_BASE);
        EXPECT_EQ(vekt_mem_region_create(&r, 0x1000, pool("OEM_POOL"), &a), VEKT_MEM_ERR_NOT_FOUND);
        a = attrs(VEKT_MEM_MAP_RESERVE, VEKT_MEM_ANY_ADDR, 0x80B00000);
        // Fails on the virtual side: a reservation needs no physical memory, so the image's
        // virtual addresses must be marked as taken too.
        EXPECT_EQ(vekt_mem_region_create(&r, 0x1000, pool("DEFAULT_PHYSPOOL"), &a), VEKT_MEM_ERR_NOT_FOUND);
      },
      boot_table);
}

TEST(MemRegion, HeapRegionCoversImageEndToApplicationTop) {
  run([] {
    uint32_t start = 0, end = 0;
    EXPECT_EQ(vekt_mem_heap_area(nullptr, &end), VEKT_MEM_ERR_RANGE);
    ASSERT_EQ(vekt_mem_heap_region_init(), 0);
    ASSERT_EQ(vekt_mem_heap_area(&start, &end), 0);
    EXPECT_EQ(start, 0x80C00000u);
    // The end is exclusive. The last heap byte is end - 1, which is why the checks below use that
    // address.
    EXPECT_EQ(end, 0x81B82000u);
    EXPECT_EQ(vekt_lookup_physaddr(start), start);
    EXPECT_EQ(vekt_lookup_physaddr(end - 1), end - 1);
    EXPECT_EQ(perm_code(*page_at(0, end - 1)), 3u);
    vekt_mem_region_t r;
    ASSERT_EQ(vekt_mem_region_query(&r, start, VEKT_MEM_ANY_ADDR), 0);
    // The heap's memory is taken; the pool's own range is still there.
    vekt_mem_region_attr_t a = attrs(VEKT_MEM_MAP_PHYS, 0x81000000);
    // 0x81000000 lies between the heap's start and end, so asking for it by address must fail,
    // while a request for any address can still be met from the rest of the pool.
    EXPECT_EQ(vekt_mem_region_create(&r, 0x1000, pool("DEFAULT_PHYSPOOL"), &a), VEKT_MEM_ERR_NOT_FOUND);
    a = attrs(VEKT_MEM_MAP_ANY);
    ASSERT_EQ(vekt_mem_region_create(&r, 0x80000, pool("DEFAULT_PHYSPOOL"), &a), 0);
  });
}

}  // namespace
