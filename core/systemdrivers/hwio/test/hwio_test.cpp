// The register-mapping device: names, modules and addresses of the base map,
// the user counts of mapped regions, and what it logs when a lookup fails.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dal.h"
#include "dalprop.h"
#include "hwio.h"
#include "kernel_fixture.h"
#include "sysdrv_test_env.h"
#include "../src/hwio_internal.h"

namespace {

void with_hwio(const std::function<void(DalDeviceHandle *)> &body) { sdt::with_device(DALDEVICEID_HWIO, body); }

// Among the lines written since the log was last read.
testing::AssertionResult logged(const char *name, const std::string &line) {
  return sdt::has_line(sdt::read_log(name), line) << " in " << name;
}

TEST(Hwio, NamesAndModulesMapOneToOne) {
  const struct {
    const char *name;
    uint32_t virt;
  } cases[] = {
      {"CORE_TOP_CSR", 0x01900000},
      {"+TCSR_TCSR_MUTEX", 0x01905000},
      {"+TCSR_TCSR_REGS", 0x01937000},
      {"TLMM", 0x01000000},
      {"+TLMM_CSR", 0x01000000},
      {"A7SS", 0x0B000000},
      {"+APCS_TMR_AC", 0x0B020000},
      {"RPM_SS_MSG_RAM_START_ADDRESS", 0x00060000},
      {"MPM2_MPM", 0x004A0000},
      {"CLK_CTL", 0x01800000},
      {"PMIC_ARB", 0x02000000},
      {"BLSP1_BLSP", 0x07880000},
  };
  with_hwio([&](DalDeviceHandle *h) {
    for (const auto &c : cases) {
      uint32_t virt = 0;
      EXPECT_EQ(HWIO_MapRegion(h, c.name, &virt), 0) << c.name;
      EXPECT_EQ(virt, c.virt) << c.name;
    }
    EXPECT_TRUE(logged("HWIO Log", "HWIO mapping: CORE_TOP_CSR, physical address 0x01900000, virtual address "
                                   "0x01900000"));
  });
}

TEST(Hwio, AddressesMatchABaseOrTheStartOfAModule) {
  const struct {
    uint32_t phys;
    int status;
    uint32_t virt;
  } cases[] = {
      {0x01900000, 0, 0x01900000},
      {0x01905000, 0, 0x01905000},
      {0x0B000000, 0, 0x0B000000},
      {0x0B021000, 0, 0x0B021000},
      {0x00060000, 0, 0x00060000},
      // Inside "CORE_TOP_CSR", but no module starts there.
      {0x0194D000, -1, 0},
      {0x01110010, -1, 0},
      {0x12345678, -1, 0},
  };
  with_hwio([&](DalDeviceHandle *h) {
    for (const auto &c : cases) {
      uint32_t virt = 0xFFFFFFFF;
      EXPECT_EQ(HWIO_MapRegionByAddress(h, c.phys, &virt), c.status) << std::hex << c.phys;
      EXPECT_EQ(virt, c.virt) << std::hex << c.phys;
    }
    EXPECT_TRUE(logged("HWIO Log", "HWIO: Unable to find address \"0x0194d000\""));
  });
}

TEST(Hwio, UnknownNameLogsAndAnswersZero) {
  with_hwio([](DalDeviceHandle *h) {
    uint32_t virt = 0xFFFFFFFF;
    {
      // The name's buffer is gone before the log is read.
      std::string name = "NO_SUCH_BLOCK";
      EXPECT_EQ(HWIO_MapRegion(h, name.c_str(), &virt), -1);
      EXPECT_EQ(virt, 0u);
      name.assign(name.size(), 'x');
    }
    virt = 0xFFFFFFFF;
    EXPECT_EQ(HWIO_MapRegion(h, "+CORE_TOP_CSR", &virt), -1);  // a base name is no module
    EXPECT_EQ(virt, 0u);
    EXPECT_EQ(HWIO_MapRegion(h, "CORE_TOP", &virt), -1);       // nor does a prefix match
    EXPECT_EQ(HWIO_MapRegion(h, nullptr, &virt), -1);
    EXPECT_EQ(HWIO_MapRegion(h, "TLMM", nullptr), -1);
    EXPECT_EQ(HWIO_MapRegionByAddress(h, 0x01000000, nullptr), -1);
    EXPECT_TRUE(logged("HWIO Log", "HWIO: Unable to find \"NO_SUCH_BLOCK\""));
  });
}

TEST(Hwio, FixedRegionsStayMappedWhenUnmapped) {
  with_hwio([](DalDeviceHandle *h) {
    uint32_t virt = 0;
    ASSERT_EQ(HWIO_MapRegion(h, "+TCSR_TCSR_MUTEX", &virt), 0);
    EXPECT_EQ(HWIO_UnmapRegion(h, virt), 0);
    EXPECT_EQ(HWIO_UnmapRegion(h, 0x01900000), 0);
    EXPECT_EQ(HWIO_MapRegion(h, "CORE_TOP_CSR", &virt), 0);
    EXPECT_EQ(virt, 0x01900000u);
    EXPECT_EQ(HWIO_UnmapRegion(h, 0x0BAD0000), -1);  // no mapped region there
  });
}

TEST(Hwio, EveryEntryOfTheBaseMapIsOneToOne) {
  kt::run([] {
    DalPropHandle props{};
    DalPropValue v{};
    ASSERT_EQ(DalProp_GetHandleById(DALDEVICEID_HWIO, &props), 0);
    ASSERT_EQ(DalProp_GetValue(&props, "BaseMap", 0, &v), 0);
    EXPECT_EQ(v.type, DALPROP_ATTR_TYPE_STRUCT_PTR);
    const auto *map = reinterpret_cast<const HWIOPhysRegionType *>(static_cast<uintptr_t>(v.value));
    uint32_t n = 0;
    for (; map[n].name; n++) {
      EXPECT_EQ(map[n].fixed_virt, map[n].phys) << map[n].name;
      for (const HWIOModuleType *m = map[n].modules; m && m->name; m++)
        EXPECT_LE((uint64_t)m->offset + m->size, map[n].size) << m->name;
    }
    EXPECT_EQ(v.length, (n + 1) * sizeof(HWIOPhysRegionType));
  });
}

TEST(Hwio, CallsOnANullOrForeignHandleFail) {
  with_hwio([](DalDeviceHandle *) {
    DalDeviceHandle *intc = nullptr;
    ASSERT_EQ(DalDev_AttachById(DALDEVICEID_INTERRUPTCONTROLLER, &intc), DAL_SUCCESS);
    uint32_t virt = 0;
    for (DalDeviceHandle *h : {static_cast<DalDeviceHandle *>(nullptr), intc}) {
      EXPECT_EQ(HWIO_MapRegion(h, "TLMM", &virt), -1);
      EXPECT_EQ(HWIO_MapRegionByAddress(h, 0x01000000, &virt), -1);
      EXPECT_EQ(HWIO_UnmapRegion(h, 0x01000000), -1);
      EXPECT_EQ(HWIO_MapAllRegions(h), -1);
    }
    DalDev_Detach(intc);
  });
}

// A region without a fixed address is mapped through the RTOS memory
// service for its first user and let go with its last.
const HWIOModuleType kTestModules[] = {{"TEST_SUB", 0x40, 0x20}, {nullptr, 0, 0}};
const HWIOPhysRegionType kTestMap[] = {
    {"TEST_BLOCK", 0x07700100, 0x200, 0, kTestModules},
    {"TEST_FIXED", 0x07800000, 0x1000, 0x07800000, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

void with_test_map(const std::function<void(hwio_state *)> &body) {
  kt::run([&] {
    vekt_mem_init(nullptr);
    hwio_state s;
    hwio_state_init(&s, kTestMap);
    body(&s);
    hwio_state_deinit(&s);
  });
}

TEST(Hwio, UnfixedRegionIsMappedOnceAndCountsItsUsers) {
  with_test_map([](hwio_state *s) {
    uint32_t a = 0, b = 0;
    ASSERT_EQ(hwio_map_region(s, "TEST_BLOCK", &a), 0);
    // The offset of the base within its page survives the page mapping.
    EXPECT_EQ(a & 0xFFFu, 0x100u);
    EXPECT_EQ(vekt_lookup_physaddr(a), 0x07700100u);
    ASSERT_EQ(hwio_map_region(s, "+TEST_SUB", &b), 0);
    EXPECT_EQ(b, a + 0x40);
    EXPECT_EQ(s->records[0].users, 2u);
    EXPECT_EQ(hwio_unmap_region(s, b), 0);
    EXPECT_EQ(hwio_unmap_region(s, a), 0);
    EXPECT_EQ(s->records[0].virt, 0u);
    EXPECT_EQ(hwio_unmap_region(s, a), -1);
    // The last user's unmap gave the range back: a new user maps it again.
    ASSERT_EQ(hwio_map_region(s, "TEST_BLOCK", &b), 0);
    EXPECT_EQ(vekt_lookup_physaddr(b), 0x07700100u);
    EXPECT_EQ(hwio_unmap_region(s, b), 0);
  });
}

TEST(Hwio, MapAllRegionsMapsEveryRegionAndAddsAUser) {
  with_test_map([](hwio_state *s) {
    EXPECT_EQ(hwio_map_all_regions(s), 0);
    for (uint32_t i = 0; i < s->count; i++) {
      EXPECT_NE(s->records[i].virt, 0u) << kTestMap[i].name;
      EXPECT_EQ(s->records[i].users, 1u) << kTestMap[i].name;
    }
    EXPECT_EQ(vekt_lookup_physaddr(s->records[1].virt), 0x07800000u);
  });
}

}  // namespace
