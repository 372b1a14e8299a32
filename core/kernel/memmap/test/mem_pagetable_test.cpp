// Page tables as the processor would read them: chunking into page sizes,
// entry encoding, failures that leave nothing behind, translation, module
// address spaces and their ids.
#include <string.h>

#include <gtest/gtest.h>

#include "board.h"
#include "mem_fixture.h"

namespace {

using namespace memtest;

// Direct test mappings go where no region hands out addresses.
constexpr uint32_t kVa = 0x40000000u;
// Both bases are multiples of 16 MB, so the offsets a test adds decide alone which page sizes are
// possible. The tests here inspect entries and translations and never access memory through kVa.
constexpr uint32_t kPa = 0x20000000u;

// Walks the mapping page by page and returns the sizes in address order. Each step advances by the
// size of the page just found, so a 64 KB page counts once and not sixteen times. A hole ends the
// walk, because it gives no size to advance by.
std::vector<uint32_t> pages_of(uint32_t asid, uint32_t va, uint32_t pa, uint32_t size) {
  std::vector<uint32_t> sizes;
  for (uint32_t off = 0; off < size;) {
    auto p = page_at(asid, va + off);
    if (!p) {
      ADD_FAILURE() << std::hex << "nothing mapped at 0x" << va + off;
      break;
    }
    // Fails for a wrong physical address and also when the walk lands in the middle of a larger
    // page, whose base then lies below pa + off.
    EXPECT_EQ(p->base, pa + off) << std::hex << va + off;
    sizes.push_back(p->size);
    off += p->size;
  }
  return sizes;
}

TEST(MemMap, MappingSplitsIntoLargestPagesBothAddressesAllow) {
  struct item {
    uint32_t va, pa, size;
    std::vector<uint32_t> pages;
  };
  // For the case at offset 0x3001000: fifteen 4 KB pages (0xF000) bring both addresses to a 64 KB
  // boundary, one 64 KB page follows, and the last 0x1000 bytes need a 4 KB page. Together that is
  // 0x20000.
  std::vector<uint32_t> fifteen_small(15, k4K);
  std::vector<uint32_t> misaligned = fifteen_small;
  misaligned.push_back(k64K);
  misaligned.push_back(k4K);
  const item cases[] = {
      {kVa + 0x10000, kPa + 0x10000, 0x13000, {k64K, k4K, k4K, k4K}},
      {kVa + 0x1000000, kPa, 0x1100000, {k16M, k1M}},
      {kVa + 0x3001000, kPa + 0x1000, 0x20000, misaligned},
      {kVa + 0x3100000, kPa + 0x10000, 0x40000, {k64K, k64K, k64K, k64K}}, // physical only 64 KB aligned
  };
  run([&] {
    for (const item &c : cases) {
      ASSERT_EQ(vekt_mem_mapping_add(c.va, c.pa, c.size, 14, 6, 0), 0) << std::hex << c.va;
      EXPECT_EQ(pages_of(0, c.va, c.pa, c.size), c.pages) << std::hex << c.va;
      // A large page and a supersection are 16 identical entries.
      auto first = page_at(0, c.va);
      if (first->size == k64K || first->size == k16M) {
        // The step is a sixteenth of the page: 4 KB for a large page, 1 MB for a supersection. Raw
        // entries are compared, since the processor may read any of the sixteen.
        for (uint32_t i = 1; i < 16; i++) EXPECT_EQ(page_at(0, c.va + i * (first->size / 16))->entry, first->entry);
      }
    }
    for (const item &c : cases) {
      // All cases stay mapped until here, so their ranges must not overlap. Stepping by 4 KB then
      // probes the smallest possible slot and would find a single repeated entry left behind from
      // a large page.
      ASSERT_EQ(vekt_mem_mapping_remove(c.va, c.pa, c.size, 0), 0);
      for (uint32_t off = 0; off < c.size; off += k4K) EXPECT_FALSE(page_at(0, c.va + off)) << std::hex << c.va + off;
    }
  });
}

// The reset ends the process, so the whole boot runs inside the death-test child and the exit code
// tells that the system stopped. The size 0x1800 is one and a half small pages, which no mix of
// page sizes can cover.
TEST(MemMapDeathTest, MappingWhoseSizeIsNotPageMultipleStopsTheSystem) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run([] { vekt_mem_mapping_add(kVa, kPa, 0x1800, 14, 6, 0); }), ::testing::ExitedWithCode(BOARD_EXIT_RESET),
              "");
}

TEST(MemMapDeathTest, UnmappingEntriesOfAnotherKindStopsTheSystem) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run([] {
                // This fills the level-1 slot with a section, so there is no level-2 table in
                // which the next call could find a small page.
                vekt_mem_mapping_add(kVa, kPa, k1M, 14, 6, 0);
                vekt_mem_mapping_remove(kVa, kPa + 0x1000, 0x1000, 0); // a 4 KB page where a section is
              }),
              ::testing::ExitedWithCode(BOARD_EXIT_RESET), "");
}

// A mapping is all or nothing. The request starts at 0x400F0000 with 0x11000 bytes: the first 64
// KB end at 0x40100000, where the section begins, so the failure comes only after a chunk and its
// level-2 table have been set up.
TEST(MemMap, MappingOverSectionFailsAndLeavesEarlierChunksUnmapped) {
  run([] {
    ASSERT_EQ(vekt_mem_mapping_add(kVa + k1M, kPa + k1M, k1M, 14, 6, 0), 0);
    // A 64 KB chunk below the section, then a 4 KB chunk inside it.
    EXPECT_EQ(vekt_mem_mapping_add(kVa + k1M - k64K, kPa, k64K + k4K, 14, 6, 0), VEKT_MEM_ERR_SLOT_IN_USE);
    EXPECT_FALSE(page_at(0, kVa + k1M - k64K));
    EXPECT_EQ(l1(0)[(kVa >> 20)], 0u); // the level-2 table went back as well
    EXPECT_EQ(page_at(0, kVa + k1M)->size, k1M);
  });
}

// The 64 KB request covers 0x40000000 to 0x4000FFFF and needs sixteen equal entries, of which the
// sixth is taken. None of the other fifteen may stay written after the refusal, and the page
// already there keeps its entry bit for bit.
TEST(MemMap, MappingOverUsedPageFailsWithoutTouchingItsNeighbours) {
  run([] {
    ASSERT_EQ(vekt_mem_mapping_add(kVa + 0x5000, kPa + 0x5000, k4K, 14, 6, 0), 0);
    uint32_t before = page_at(0, kVa + 0x5000)->entry;
    EXPECT_EQ(vekt_mem_mapping_add(kVa, kPa, k64K, 14, 6, 0), VEKT_MEM_ERR_SLOT_IN_USE);
    EXPECT_EQ(vekt_mem_mapping_add(kVa + 0x5000, kPa, k4K, 14, 6, 0), VEKT_MEM_ERR_SLOT_IN_USE);
    EXPECT_FALSE(page_at(0, kVa));
    EXPECT_EQ(page_at(0, kVa + 0x5000)->entry, before);
  });
}

TEST(MemMap, PageTableWriterRejectsBadArguments) {
  struct item {
    uint32_t va, pa, cache_attr, perm, asid;
  };
  // Each case spoils a single argument and keeps the others valid. Id 9 lies beyond the highest
  // id, 8, while id 3 is in range but was never allocated in this test.
  const item cases[] = {
      {kVa, kPa, 14, 2, 0},  {kVa, kPa, 14, 3, 0},  {kVa, kPa, 14, 5, 0}, {kVa, kPa, 14, 8, 0},
      {kVa, kPa, 1, 6, 0},   {kVa, kPa, 63, 6, 0},  {kVa, kPa, 14, 6, 9}, {kVa, kPa, 14, 6, 3}, // id not in use
      {kVa + 0x800, kPa, 14, 6, 0}, {kVa, kPa + 0x800, 14, 6, 0},
  };
  run([&] {
    for (const item &c : cases) {
      EXPECT_EQ(vekt_mem_mapping_add(c.va, c.pa, k4K, c.cache_attr, c.perm, c.asid), VEKT_MEM_ERR_INVALID)
          << c.cache_attr << " " << c.perm << " " << c.asid;
      // The addresses offset by 0x800 fall into the same 4 KB page as kVa, so this one probe
      // covers them too.
      EXPECT_FALSE(page_at(0, kVa));
    }
  });
}

TEST(MemMap, PermissionCodesDifferForKernelAndModuleSpaces) {
  struct item {
    uint32_t perm, kernel_code, user_code;
  };
  // The codes use the bit order of perm_code. For permissions 1, 4, 6 and 7 the module code is the
  // kernel code plus 4, which is AP[1] and opens the page to user mode: 3 (XN, AP[0]) becomes 7.
  // Permission 0 differs: the kernel gets no access bits, while a module space gets 3, which is
  // privileged read and write without execution.
  const item cases[] = {{0, 0, 3}, {1, 10, 14}, {4, 11, 15}, {6, 3, 7}, {7, 2, 6}};
  run([&] {
    int asid = vekt_asid_alloc();
    ASSERT_EQ(vekt_mem_space_create(asid), 0);
    uint32_t n = 0;
    for (const item &c : cases) {
      // The three kinds need separate 1 MB slots, as a slot holds either a section or a level-2
      // table. Small pages share slot 0x400, the sections take 0x401 to 0x405, and the module's
      // pages go to 0x408, which has no kernel pages in it.
      uint32_t page_va = kVa + n * k4K, section_va = kVa + (n + 1) * k1M, module_va = kVa + 0x800000 + n * k4K;
      ASSERT_EQ(vekt_mem_mapping_add(page_va, kPa, k4K, 14, c.perm, 0), 0);
      ASSERT_EQ(vekt_mem_mapping_add(section_va, kPa, k1M, 14, c.perm, 0), 0);
      ASSERT_EQ(vekt_mem_mapping_add(module_va, kPa, k4K, 14, c.perm, asid), 0);
      EXPECT_EQ(perm_code(*page_at(0, page_va)), c.kernel_code) << c.perm;
      EXPECT_EQ(perm_code(*page_at(0, section_va)), c.kernel_code) << c.perm;
      EXPECT_EQ(perm_code(*page_at(asid, module_va)), c.user_code) << c.perm;
      n++;
    }
  });
}

TEST(MemMap, CacheAttributeIsTexCbAndSharedBitsOfEveryPageSize) {
  // Written as TEX, C, B, S: 14 is 8 + 4 + 2, so TEX 1 with C and B set; 37 is 32 + 4 + 1, so TEX
  // 4 with C and S set. The bits sit at different places in each page format, yet the same number
  // must be read back.
  const uint32_t accepted[] = {0, 2, 4, 5, 8, 9, 14, 15, 16, 34, 35, 36, 37};
  const uint32_t refused[] = {1, 3, 6, 7, 10, 17, 33, 38, 63, 64};
  run([&] {
    uint32_t n = 0;
    for (uint32_t attr : accepted) {
      uint32_t va = kVa + n * k16M; // 4 KB, 64 KB and 1 MB pages each in their own slot
      ASSERT_EQ(vekt_mem_mapping_add(va, kPa, k4K, attr, 6, 0), 0);
      ASSERT_EQ(vekt_mem_mapping_add(va + k64K, kPa, k64K, attr, 6, 0), 0);
      ASSERT_EQ(vekt_mem_mapping_add(va + k1M, kPa, k1M, attr, 6, 0), 0);
      for (uint32_t at : {va, va + k64K, va + k1M}) {
        auto p = page_at(0, at);
        EXPECT_EQ(cache_attr(*p), attr) << at;
        // Kernel mappings are not global either, so the TLB matches them by address space id.
        EXPECT_TRUE(not_global(*p));
      }
      n++;
    }
    // 0x5F000000 lies above the thirteen 16 MB slots used so far. An occupied slot therefore
    // cannot be the reason for the error.
    for (uint32_t attr : refused) EXPECT_EQ(vekt_mem_mapping_add(kVa + 0x1F000000, kPa, k4K, attr, 6, 0), VEKT_MEM_ERR_INVALID);
  });
}

TEST(MemMap, UnmappingInvalidatesTlbAndReturnsTheEmptiedLevel2Table) {
  run([] {
    ASSERT_EQ(vekt_mem_mapping_add(kVa + 0x3000, kPa, k4K, 14, 6, 0), 0);
    // Taken after the mapping call, so that just the invalidation done by the removal is counted.
    uint32_t tlb = board_cache_maint_count(BOARD_MAINT_TLB_INVALIDATE_ASID);
    ASSERT_EQ(vekt_mem_mapping_remove(kVa + 0x3000, kPa, k4K, 0), 0);
    EXPECT_EQ(board_cache_maint_count(BOARD_MAINT_TLB_INVALIDATE_ASID), tlb + 1);
    EXPECT_FALSE(page_at(0, kVa + 0x3000));
    // The slot is free again for a section.
    EXPECT_EQ(vekt_mem_mapping_add(kVa, kPa, k1M, 14, 6, 0), 0);
    // Many more tables than the level-2 area holds, one after the other.
    for (uint32_t i = 0; i < 600; i++) {
      // Each round puts one page into an empty 1 MB slot, which takes a level-2 table, and the
      // removal has to give it back. Were one table lost per round, a later round would fail here.
      ASSERT_EQ(vekt_mem_mapping_add(kVa + 0x2000000, kPa, k4K, 14, 6, 0), 0) << i;
      ASSERT_EQ(vekt_mem_mapping_remove(kVa + 0x2000000, kPa, k4K, 0), 0);
    }
  });
}

TEST(MemMap, TranslationAddsOffsetWithinPageOfFirstSpaceThatMapsIt) {
  run([] {
    int asid = vekt_asid_alloc();
    ASSERT_EQ(vekt_mem_space_create(asid), 0);
    // The four page sizes lie back to back, from 16 MB down to 4 KB, and end at 0x41111000. Each
    // physical base is aligned to its own page size and no further than needed to tell the pages
    // apart.
    ASSERT_EQ(vekt_mem_mapping_add(kVa, 0x21000000, k16M, 14, 6, 0), 0);
    ASSERT_EQ(vekt_mem_mapping_add(kVa + k16M, 0x22300000, k1M, 14, 6, 0), 0);
    ASSERT_EQ(vekt_mem_mapping_add(kVa + k16M + k1M, 0x22450000, k64K, 14, 6, 0), 0);
    ASSERT_EQ(vekt_mem_mapping_add(kVa + k16M + k1M + k64K, 0x22567000, k4K, 14, 6, 0), 0);
    ASSERT_EQ(vekt_mem_mapping_add(kVa + 0x3000000, 0x23000000, k4K, 14, 7, asid), 0);
    // The offset within the page is kept whole: 0xABCDEF inside the 16 MB page at 0x21000000 gives
    // 0x21ABCDEF. With smaller pages fewer low bits pass through, down to 12 for a 4 KB page.
    EXPECT_EQ(vekt_lookup_physaddr(kVa + 0xABCDEF), 0x21ABCDEFu);
    EXPECT_EQ(vekt_lookup_physaddr(kVa + k16M + 0x12345), 0x22312345u);
    EXPECT_EQ(vekt_lookup_physaddr(kVa + k16M + k1M + 0xFFFF), 0x2245FFFFu);
    EXPECT_EQ(vekt_lookup_physaddr(kVa + k16M + k1M + k64K + 0x10), 0x22567010u);
    EXPECT_EQ(vekt_lookup_physaddr(kVa + 0x3000004), 0x23000004u); // only the module maps it
    // The first byte after the last page. Zero is the answer for an address that no space maps.
    EXPECT_EQ(vekt_lookup_physaddr(kVa + k16M + k1M + k64K + k4K), 0u);
    EXPECT_EQ(vekt_lookup_physaddr(0x5F000000), 0u);
  });
}

// Kernel entries reach a module's space by two routes: through the copy made when the space is
// created, and through later kernel calls, which must update the spaces that exist by then.
TEST(MemMap, KernelMappingsReachModuleSpacesAndModuleMappingsStayTheirOwn) {
  run([] {
    ASSERT_EQ(vekt_mem_mapping_add(kVa, kPa, k4K, 14, 6, 0), 0); // before the space exists
    int asid = vekt_asid_alloc();
    ASSERT_EQ(vekt_mem_space_create(asid), 0);
    ASSERT_EQ(vekt_mem_mapping_add(kVa + k4K, kPa + k4K, k4K, 14, 6, 0), 0);
    ASSERT_EQ(vekt_mem_mapping_add(kVa + 2 * k1M, kPa, k1M, 14, 6, 0), 0);
    // This page shares its 1 MB slot with kernel pages. The module therefore needs a level-2 table
    // of its own, or the entry would appear in the kernel's space as well.
    ASSERT_EQ(vekt_mem_mapping_add(kVa + 0x2000, kPa + 0x2000, k4K, 14, 7, asid), 0);
    for (uint32_t va : {kVa, kVa + k4K, kVa + 2 * k1M}) {
      ASSERT_TRUE(page_at(asid, va)) << std::hex << va;
      EXPECT_EQ(page_at(asid, va)->entry, page_at(0, va)->entry);
    }
    EXPECT_FALSE(page_at(0, kVa + 0x2000)); // the module's page is not the kernel's
    EXPECT_EQ(perm_code(*page_at(asid, kVa + 0x2000)), 6u);

    // As the loader does for a module's data: the module's space first, then
    // the kernel's; the module keeps its own entry.
    ASSERT_EQ(vekt_mem_mapping_add(kVa + 0x5000, kPa + 0x5000, k4K, 14, 7, asid), 0);
    ASSERT_EQ(vekt_mem_mapping_add(kVa + 0x5000, kPa + 0x5000, k4K, 14, 7, 0), 0);
    EXPECT_EQ(perm_code(*page_at(asid, kVa + 0x5000)), 6u);
    EXPECT_EQ(perm_code(*page_at(0, kVa + 0x5000)), 2u);

    // The module's slot now has a separate level-2 table, so removing a kernel page must also
    // clear the copy there. The entry at 0x5000 is the exception: the module mapped it itself, and
    // it outlives the kernel's removal.
    ASSERT_EQ(vekt_mem_mapping_remove(kVa + k4K, kPa + k4K, k4K, 0), 0);
    ASSERT_EQ(vekt_mem_mapping_remove(kVa + 2 * k1M, kPa, k1M, 0), 0);
    ASSERT_EQ(vekt_mem_mapping_remove(kVa + 0x5000, kPa + 0x5000, k4K, 0), 0);
    EXPECT_FALSE(page_at(asid, kVa + k4K));
    EXPECT_FALSE(page_at(asid, kVa + 2 * k1M));
    EXPECT_TRUE(page_at(asid, kVa + 0x2000));
    EXPECT_TRUE(page_at(asid, kVa + 0x5000));
    EXPECT_TRUE(page_at(asid, kVa));
  });
}

TEST(MemMap, AddrValidMeansMappedForTheKernelAndWritableByNoModule) {
  run([] {
    int asid = vekt_asid_alloc();
    ASSERT_EQ(vekt_mem_space_create(asid), 0);
    ASSERT_EQ(vekt_mem_mapping_add(kVa, kPa, k4K, 14, 6, 0), 0);
    ASSERT_EQ(vekt_mem_mapping_add(kVa + k4K, kPa + k4K, k4K, 14, 7, asid), 0); // module data
    ASSERT_EQ(vekt_mem_mapping_add(kVa + k4K, kPa + k4K, k4K, 14, 7, 0), 0);
    ASSERT_EQ(vekt_mem_mapping_add(kVa + 0x2000, kPa, k4K, 14, 1, asid), 0); // module code
    ASSERT_EQ(vekt_mem_mapping_add(kVa + 0x2000, kPa, k4K, 14, 1, 0), 0);
    // Page zero is mapped on purpose. Address 0 must be reported as not valid even when the kernel
    // has a mapping for it.
    ASSERT_EQ(vekt_mem_mapping_add(0, 0, k4K, 14, 6, 0), 0);
    EXPECT_EQ(vekt_mem_addr_valid(kVa + 0x10), 1);
    // Mapped for the kernel, but permission 7 gives the module code 6, which lets user mode write.
    // A single module with write access is enough for the answer 0.
    EXPECT_EQ(vekt_mem_addr_valid(kVa + k4K + 0x10), 0);
    EXPECT_EQ(vekt_mem_addr_valid(kVa + 0x2010), 1); // readable by the module, not its to write
    EXPECT_EQ(vekt_mem_addr_valid(kVa + 0x3000), 0); // unmapped
    EXPECT_EQ(vekt_mem_addr_valid(0), 0);
    EXPECT_EQ(vekt_mem_addr_valid(VEKT_MEM_L1_TABLE_BASE), 1);
  });
}

TEST(MemMap, AddressSpaceIdsAreReusedOnceFreed) {
  run([] {
    for (int id = 1; id <= 8; id++) EXPECT_EQ(vekt_asid_alloc(), id);
    EXPECT_EQ(vekt_asid_alloc(), VEKT_MEM_ERR_NO_ASID);
    // Eight cycles of free and allocate, each freeing a lower id than 8.
    for (int cycle = 0; cycle < 8; cycle++) {
      // Gives the ids 1 to 7 and then 1 again. With every other id in use, the allocation can
      // return nothing but the id just freed.
      int id = 1 + cycle % 7;
      ASSERT_EQ(vekt_asid_free(id), 0);
      EXPECT_EQ(vekt_asid_alloc(), id) << cycle;
    }
    ASSERT_EQ(vekt_asid_free(3), 0);
    ASSERT_EQ(vekt_asid_free(5), 0);
    // With 3 and 5 both free, the lower one is handed out first.
    EXPECT_EQ(vekt_asid_alloc(), 3);
    EXPECT_EQ(vekt_asid_alloc(), 5);
    ASSERT_EQ(vekt_asid_free(2), 0);
    // Id 0 is the kernel's own space, 2 was freed just above, and 9 is out of range. All three are
    // refused alike, so nobody can create or delete the kernel's space through these calls.
    for (uint32_t bad : {0u, 2u, 9u}) {
      EXPECT_EQ(vekt_asid_free(bad), VEKT_MEM_ERR_NO_ASID) << bad;
      EXPECT_EQ(vekt_mem_space_create(bad), VEKT_MEM_ERR_NO_ASID) << bad;
      EXPECT_EQ(vekt_mem_space_delete(bad), VEKT_MEM_ERR_NO_ASID) << bad;
    }
  });
}

TEST(MemMap, FreedSpaceReturnsItsTablesAndComesBackAsKernelCopy) {
  run([] {
    ASSERT_EQ(vekt_mem_mapping_add(kVa, kPa, k4K, 14, 6, 0), 0);
    // Each cycle gives the module its own copy of a kernel table and a table
    // of its own; far more cycles than the level-2 area has tables.
    for (int cycle = 0; cycle < 300; cycle++) {
      int asid = vekt_asid_alloc();
      ASSERT_EQ(asid, 1);
      ASSERT_EQ(vekt_mem_space_create(asid), 0);
      // Equal level-1 tables mean that a new space starts out pointing at the kernel's level-2
      // tables and that nothing from the previous cycle's module is left in it.
      ASSERT_EQ(memcmp((const void *)l1(asid), (const void *)l1(0), VEKT_MEM_L1_TABLE_SIZE), 0) << cycle;
      ASSERT_EQ(vekt_mem_mapping_add(kVa + k4K, kPa, k4K, 14, 7, asid), 0) << cycle;
      ASSERT_EQ(vekt_mem_mapping_add(kVa + 0x800000, kPa, k4K, 14, 7, asid), 0) << cycle;
      EXPECT_FALSE(page_at(0, kVa + k4K));
      // The module's two mappings are not removed first, so freeing the id has to release both
      // tables. Over 300 cycles that is 600 tables.
      ASSERT_EQ(vekt_asid_free(asid), 0);
    }
    EXPECT_EQ(vekt_mem_space_delete(1), VEKT_MEM_ERR_NO_ASID);
  });
}

}  // namespace
