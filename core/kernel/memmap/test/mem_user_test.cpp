// Pointers from modules: the range checks of the calling module and the
// copies between module and kernel memory.
#include <string.h>

#include <gtest/gtest.h>

#include "mem_fixture.h"

namespace {

using namespace memtest;

// A module laid out in DDR as the loader would map it: data and shared
// memory writable by the module and mapped for the kernel too, code that the
// module may only execute, kernel-only memory right below the data and
// nothing mapped right above it.
constexpr uint32_t kKernelOnly = 0x81D00000;
constexpr uint32_t kData = 0x81D01000, kDataEnd = 0x81D03000;
constexpr uint32_t kShared = 0x81D10000, kSharedEnd = 0x81D11000;
constexpr uint32_t kCode = 0x81D20000, kCodeEnd = 0x81D21000;

module_record make_module() {
  int asid = vekt_asid_alloc();
  EXPECT_GT(asid, 0);
  EXPECT_EQ(vekt_mem_space_create(asid), 0);
  struct area {
    uint32_t start, end, perm;
    bool module;
  };
  for (area a : {area{kData, kDataEnd, 7, true}, area{kShared, kSharedEnd, 6, true}, area{kCode, kCodeEnd, 1, true},
                 area{kKernelOnly, kKernelOnly + k4K, 6, false}}) {
    if (a.module) {
      EXPECT_EQ(vekt_mem_mapping_add(a.start, a.start, a.end - a.start, 14, a.perm, asid), 0);
    }
    EXPECT_EQ(vekt_mem_mapping_add(a.start, a.start, a.end - a.start, 14, a.perm, 0), 0);
  }
  memset(reinterpret_cast<void *>(kKernelOnly), 0, 0x4000);
  return module_record{{kCode, kCodeEnd, kData, kDataEnd, kShared, kSharedEnd, (uint32_t)asid}, {}};
}

uint8_t *at(uint32_t addr) { return reinterpret_cast<uint8_t *>(addr); }

TEST(MemUser, PointerChecksFollowTheCallingModulesAreas) {
  struct item {
    uint32_t address;
    int data, code;
  };
  const item cases[] = {{kData, 1, 0},     {kDataEnd - 1, 1, 0}, {kDataEnd, 0, 0},     {kData - 1, 0, 0},
                        {kCode, 0, 1},     {kCodeEnd - 1, 0, 1}, {kCodeEnd, 0, 0},     {kShared, 0, 0}};
  run([&] {
    module_record m = make_module();
    as_module(&m, [&] {
      for (const item &c : cases) {
        EXPECT_EQ(vekt_module_ptr_in_range(c.address), c.data) << std::hex << c.address;
        EXPECT_EQ(vekt_module_code_ptr_in_range(c.address), c.code) << std::hex << c.address;
      }
    });
    EXPECT_EQ(vekt_module_ptr_in_range(kData), 0); // a kernel thread has no module
    EXPECT_EQ(vekt_module_code_ptr_in_range(kCode), 0);
  });
}

TEST(MemUser, UserCopyAcceptsOnlyDestinationsInsideTheModulesMemory) {
  struct item {
    uint32_t dst, size;
    int rc;
  };
  const item cases[] = {
      {kData, 16, 0},
      {kDataEnd - 16, 16, 0},
      {kDataEnd - 15, 16, VEKT_MEM_ERR_POINTER}, // ends one byte past the data area
      {kShared + 8, 16, 0},
      {kSharedEnd - 8, 16, VEKT_MEM_ERR_POINTER},
      {kKernelOnly, 16, VEKT_MEM_ERR_POINTER},
      {kData - 8, 16, VEKT_MEM_ERR_POINTER},
      {kCode, 16, VEKT_MEM_ERR_POINTER},
      {0xFFFFFFF0u, 32, VEKT_MEM_ERR_POINTER}, // wraps
      {kData, 0, VEKT_MEM_ERR_INVALID},
      {0, 16, VEKT_MEM_ERR_INVALID},
  };
  const uint8_t src[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  run([&] {
    module_record m = make_module();
    as_module(&m, [&] {
      for (const item &c : cases) {
        uint32_t probe = c.dst ? c.dst : kData;
        bool in_ram = probe >= kKernelOnly && (uint64_t)probe + 16 <= kCodeEnd;
        if (in_ram) memset(at(probe), 0xEE, 16);
        EXPECT_EQ(vekt_user_copy(c.dst ? at(c.dst) : nullptr, c.size, src, sizeof src), c.rc) << std::hex << c.dst;
        if (!in_ram) continue;
        if (c.rc == 0) {
          EXPECT_EQ(memcmp(at(probe), src, 16), 0) << std::hex << c.dst;
        } else {
          for (int i = 0; i < 16; i++) EXPECT_EQ(at(probe)[i], 0xEE) << std::hex << c.dst;
        }
      }
      EXPECT_EQ(vekt_user_copy(at(kData), 16, nullptr, 16), VEKT_MEM_ERR_INVALID);
      // The copy stops at the shorter of the two.
      memset(at(kData), 0xEE, 16);
      ASSERT_EQ(vekt_user_copy(at(kData), 16, src, 4), 0);
      EXPECT_EQ(at(kData)[3], 4);
      EXPECT_EQ(at(kData)[4], 0xEE);
    });
    EXPECT_EQ(vekt_user_copy(at(kData), 16, src, sizeof src), VEKT_MEM_ERR_INVALID); // no module calling
  });
}

TEST(MemUser, CheckedCopyFromKernelThreadStaysInKernelMemory) {
  run([] {
    make_module(); // its memory is what a kernel thread may not touch
    ASSERT_EQ(vekt_mem_heap_region_init(), 0);
    uint8_t *a = at(0x80C00000), *b = at(0x80C01000);
    memset(a, 0x11, 32);
    memset(b, 0, 32);
    EXPECT_EQ(vekt_mem_copy_checked(b, 32, a, 16), 0);
    EXPECT_EQ(b[15], 0x11);
    EXPECT_EQ(b[16], 0);
    EXPECT_EQ(vekt_mem_copy_checked(b, 0, a, 0), 0);
    EXPECT_EQ(vekt_mem_copy_checked(b, 0, a, 16), VEKT_MEM_ERR_RANGE);
    EXPECT_EQ(vekt_mem_copy_checked(nullptr, 16, a, 16), VEKT_MEM_ERR_RANGE);
    EXPECT_EQ(vekt_mem_copy_checked(a + 8, 16, a, 16), VEKT_MEM_ERR_RANGE); // overlap
    EXPECT_EQ(vekt_mem_copy_checked(at(kData), 16, a, 16), VEKT_MEM_ERR_POINTER);
    EXPECT_EQ(vekt_mem_copy_checked(b, 16, at(kData), 16), VEKT_MEM_ERR_POINTER);
    EXPECT_EQ(vekt_mem_copy_checked(b, 16, at(0x5F000000), 16), VEKT_MEM_ERR_POINTER); // unmapped

    int rc = 0;
    kt::set_test_isr([&] { rc = vekt_mem_copy_checked(b, 16, a, 16); });
    kt::raise_test_irq();
    kt::preemption_point();
    EXPECT_EQ(rc, VEKT_MEM_ERR_NO_THREAD);
  });
}

TEST(MemUser, CheckedCopyFromModuleThreadWritesOnlyModuleMemory) {
  run([] {
    module_record m = make_module();
    ASSERT_EQ(vekt_mem_heap_region_init(), 0);
    uint8_t *kernel = at(0x80C00000);
    memset(kernel, 0x22, 32);
    as_module(&m, [&] {
      EXPECT_EQ(vekt_mem_copy_checked(at(kData), 16, kernel, 16), 0);
      EXPECT_EQ(at(kData)[0], 0x22);
      EXPECT_EQ(vekt_mem_copy_checked(at(kShared), 16, at(kData), 16), 0);
      EXPECT_EQ(vekt_mem_copy_checked(kernel + 64, 16, at(kData), 16), VEKT_MEM_ERR_POINTER);
      EXPECT_EQ(vekt_mem_copy_checked(at(kDataEnd - 8), 16, kernel, 16), VEKT_MEM_ERR_POINTER);
      // A source that starts in kernel-only memory and ends in module memory.
      EXPECT_EQ(vekt_mem_copy_checked(at(kShared), 16, at(kData - 8), 16), VEKT_MEM_ERR_POINTER);
    });
  });
}

}  // namespace
