// Mapping the trace control's registers: reuse of a one-to-one device
// mapping, a fresh region otherwise, and what a failure leaves behind.
#include <array>

#include <gtest/gtest.h>

#include "kelp_ctrl.h"
#include "mem_fixture.h"

namespace {

using namespace memtest;
using adjust_t = std::array<uint32_t, 3>;

// A failed attach is only recorded by EXPECT, since ASSERT cannot be used in a function that
// returns a value; the caller then goes on with a null pool.
vekt_mem_pool_t hwio() {
  vekt_mem_pool_t p = nullptr;
  EXPECT_EQ(vekt_mem_pool_attach("HWIO_POOL", &p), 0);
  return p;
}

// The virtual page the next one-page region would get: it moves exactly when
// someone else has kept virtual space since the last look.
uint32_t next_free_page() {
  vekt_mem_region_attr_t a;
  vekt_mem_region_attr_init(&a);
  a.mapping = VEKT_MEM_MAP_RESERVE;
  vekt_mem_region_t r = nullptr;
  EXPECT_EQ(vekt_mem_region_create(&r, k4K, hwio(), &a), 0);
  vekt_mem_region_attr_t got{};
  EXPECT_EQ(vekt_mem_region_attr_get(r, &got), 0);
  // The probe gives its page back before returning, so two calls with nothing kept between them
  // give the same address.
  EXPECT_EQ(vekt_mem_region_delete(r), 0);
  return got.virtaddr;
}

TEST(KelpCtrl, OnlyAOneToOneSharedDeviceMappingOverTheWholeRangeIsReused) {
  struct item {
    const char *what;
    uint8_t mapping, memory_type;
    uint32_t phys, virt;
    uint32_t req, req_size;
    bool reused;
  };
  // The existing region spans three pages, 0x7700000 to 0x7702FFF in the first three cases. The
  // covered request ends at 0x77018FF, inside it; the one at 0x7702800 ends at 0x77037FF, one page
  // too far. In the last case 0x7701100 lies inside the region only as a virtual address, because
  // its physical range starts at 0x6000000.
  const item cases[] = {
      {"covered", VEKT_MEM_MAP_IDENTITY, VEKT_MEM_TYPE_SHARED_DEVICE, 0x7700000, VEKT_MEM_ANY_ADDR, 0x7701100, 0x800, true},
      {"runs past its end", VEKT_MEM_MAP_IDENTITY, VEKT_MEM_TYPE_SHARED_DEVICE, 0x7700000, VEKT_MEM_ANY_ADDR, 0x7702800,
       0x1000, false},
      {"other cache attribute", VEKT_MEM_MAP_IDENTITY, VEKT_MEM_TYPE_DEVICE, 0x7700000, VEKT_MEM_ANY_ADDR, 0x7701100,
       0x800, false},
      {"not one-to-one", VEKT_MEM_MAP_PHYS, VEKT_MEM_TYPE_SHARED_DEVICE, 0x6000000, 0x7700000, 0x7701100, 0x800, false},
  };
  for (const item &c : cases) {
    run([&] {
      vekt_mem_region_attr_t a;
      vekt_mem_region_attr_init(&a);
      a.mapping = c.mapping;
      a.memory_type = c.memory_type;
      a.permission = VEKT_MEM_PERM_RW;
      a.physaddr = c.phys;
      a.virtaddr = c.virt;
      vekt_mem_region_t existing;
      ASSERT_EQ(vekt_mem_region_create(&existing, 0x3000, hwio(), &a), 0) << c.what;
      // Taken after the existing region is made, so only space kept by the mapping call can move
      // it.
      uint32_t free_page = next_free_page();
      adjust_t adj{1, 2, 3};

      ASSERT_EQ(kelp_ctrl_map_regs(c.req, c.req_size, 0, adj.data()), 0) << c.what;
      uint32_t base = kelp_ctrl_reg_base();
      if (c.reused) {
        // A reused mapping gives the request's own address with its in-page part, so the offsets
        // in adj stay as they were.
        EXPECT_EQ(base, c.req) << c.what;
        EXPECT_EQ(next_free_page(), free_page) << c.what;
        EXPECT_EQ(adj, (adjust_t{1, 2, 3})) << c.what;
      } else {
        uint32_t offset = c.req & 0xFFF;
        EXPECT_EQ(base & 0xFFF, 0u) << c.what;
        EXPECT_EQ(vekt_lookup_physaddr(base + offset), c.req) << c.what;
        EXPECT_NE(next_free_page(), free_page) << c.what;
      }
    });
  }
}

TEST(KelpCtrl, NewRegionMapsWholeBlockAsDeviceAndMovesOffsetsByInPageOffset) {
  struct item {
    uint32_t phys, size;
    adjust_t adj_after;
  };
  // The second block starts 0x800 into its page: the first two values rise by 0x800 (0x10 to
  // 0x810) and the third falls by it (0x1000 to 0x800). It also ends at 0x60657FF, so one page's
  // worth of registers needs two pages mapped.
  const item cases[] = {
      {0x6064000, 0x15000, {0x10, 0x20, 0x1000}},
      {0x6064800, 0x1000, {0x810, 0x820, 0x800}},
  };
  for (const item &c : cases) {
    run([&] {
      // What a page mapped with the device attribute and permission 7 looks like.
      ASSERT_EQ(vekt_mem_mapping_add(0x3F000000, 0x7C00000, k4K, VEKT_MEM_CACHE_DEVICE, VEKT_MEM_PERM_RWX, 0), 0);
      // Copied as the reference for perm_code, which spares the test from knowing how a page entry
      // encodes permissions.
      const page want = *page_at(0, 0x3F000000);

      adjust_t adj{0x10, 0x20, 0x1000};
      ASSERT_EQ(kelp_ctrl_map_regs(c.phys, c.size, 0, adj.data()), 0) << std::hex << c.phys;
      EXPECT_EQ(adj, c.adj_after) << std::hex << c.phys;
      uint32_t base = kelp_ctrl_reg_base();
      ASSERT_EQ(base & 0xFFF, 0u);
      uint32_t first = base + (c.phys & 0xFFF), last = first + c.size - 1;
      EXPECT_EQ(vekt_lookup_physaddr(first), c.phys);
      EXPECT_EQ(vekt_lookup_physaddr(last), c.phys + c.size - 1) << "the block's last register is mapped";
      for (uint32_t at : {first, last}) {
        auto p = page_at(0, at);
        ASSERT_TRUE(p);
        EXPECT_EQ(cache_attr(*p), VEKT_MEM_CACHE_DEVICE);
        EXPECT_EQ(perm_code(*p), perm_code(want));
      }
    });
  }
}

TEST(KelpCtrl, FailureReturnsMemoryErrorAndKeepsNothing) {
  struct item {
    uint32_t phys, size;
    int rc;
  };
  const item cases[] = {
      {0x6100000, 0xF0000000, VEKT_MEM_ERR_NOT_FOUND}, // no virtual space that large
      {0x6100000, 0, VEKT_MEM_ERR_INVALID},
      {0xFFFFF000, 0x2000, VEKT_MEM_ERR_INVALID}, // reserved, then the mapping is refused
  };
  run([&] {
    adjust_t adj{0, 0, 0};
    // This success gives the register base a known value that every failure below must leave in
    // place.
    ASSERT_EQ(kelp_ctrl_map_regs(0x6064000, 0x1000, 0, adj.data()), 0);
    const uint32_t base = kelp_ctrl_reg_base();
    for (const item &c : cases) {
      uint32_t free_page = next_free_page();
      adj = {0x10, 0x20, 0x30};
      // The 0x400 makes the in-page offset nonzero; with an aligned address, offsets adjusted
      // before the failure would move by zero and go unnoticed.
      EXPECT_EQ(kelp_ctrl_map_regs(c.phys | 0x400, c.size, 0, adj.data()), c.rc) << std::hex << c.phys;
      EXPECT_EQ(kelp_ctrl_reg_base(), base) << std::hex << c.phys;
      EXPECT_EQ(adj, (adjust_t{0x10, 0x20, 0x30})) << std::hex << c.phys;
      // Matters most for the last case, where the virtual space already reserved has to be given
      // back.
      EXPECT_EQ(next_free_page(), free_page) << std::hex << c.phys;
    }
  });
}

}  // namespace
