// Chip information from the identification registers, and platform
// information from the DAL global context's platform record.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "board.h"
#include "board_tcsr.h"
#include "board_tlmm.h"
#include "chipinfo.h"
#include "dal.h"
#include "dalglbctxt.h"
#include "kernel_fixture.h"
#include "sysdrv_test_env.h"

namespace {

struct chip {
  uint32_t id, version, family, mask, version_id, raw_part;
  std::string name;
};

// Attaches the device for one reading of the registers as they are now.
chip read_chip() {
  chip c{};
  DalDeviceHandle *h = nullptr;
  EXPECT_EQ(DalDev_AttachById(DALDEVICEID_CHIPINFO, &h), DAL_SUCCESS);
  if (!h) return c;
  char name[CHIPINFO_NAME_MAX] = {};
  EXPECT_EQ(ChipInfo_GetChipId(h, &c.id), 0);
  EXPECT_EQ(ChipInfo_GetChipVersion(h, &c.version), 0);
  EXPECT_EQ(ChipInfo_GetChipFamily(h, &c.family), 0);
  EXPECT_EQ(ChipInfo_GetChipMask(h, &c.mask), 0);
  EXPECT_EQ(ChipInfo_GetRawChipVersion(h, &c.version_id), 0);
  EXPECT_EQ(ChipInfo_GetRawChipId(h, &c.raw_part), 0);
  EXPECT_EQ(ChipInfo_GetChipIdString(h, name, sizeof name), 0);
  c.name = name;
  DalDev_Detach(h);
  return c;
}

TEST(ChipInfo, ReportsTheChipFromItsRegisters) {
  const struct {
    uint32_t revision;
    uint32_t version_reg;
    chip want;
  } cases[] = {
      {BOARD_TLMM_HW_REVISION_DEFAULT, BOARD_TCSR_SOC_HW_VERSION_DEFAULT,
       {0x184, 0x00010000, 99, 0xFF, 1, 0x107, "VCX7705"}},
      // A major field of 0 counts as 1.
      {0x10107000, 0x20130001, {0x184, 0x00010001, 99, 0xFF, 1, 0x107, "VCX7705"}},
      {0x30107000, 0x20130203, {0x184, 0x00020003, 99, 0xFF, 3, 0x107, "VCX7705"}},
      // An unknown part takes the override chip id and version 1.0.
      {0x20999000, 0x20130305, {0x184, 0x00010000, 99, 0xFF, 2, 0x999, "VCX7705"}},
  };
  sdt::with_dal([&] {
    for (const auto &c : cases) {
      board_tlmm_set_hw_revision(c.revision);
      board_tcsr_set_chip_version(c.version_reg);
      chip got = read_chip();
      SCOPED_TRACE(testing::Message() << std::hex << c.revision << " " << c.version_reg);
      EXPECT_EQ(got.id, c.want.id);
      EXPECT_EQ(got.version, c.want.version);
      EXPECT_EQ(got.family, c.want.family);
      EXPECT_EQ(got.mask, c.want.mask);
      EXPECT_EQ(got.version_id, c.want.version_id);
      EXPECT_EQ(got.raw_part, c.want.raw_part);
      EXPECT_EQ(got.name, c.want.name);
    }
  });
}

TEST(ChipInfo, NameIsTruncatedToTheBufferAndAlwaysTerminated) {
  sdt::with_dal([] {
    DalDeviceHandle *h = nullptr;
    ASSERT_EQ(DalDev_AttachById(DALDEVICEID_CHIPINFO, &h), DAL_SUCCESS);
    char buf[8];
    memset(buf, 'z', sizeof buf);
    EXPECT_EQ(ChipInfo_GetChipIdString(h, buf, 4), 0);
    EXPECT_STREQ(buf, "VCX");
    EXPECT_EQ(buf[4], 'z');  // nothing written past the buffer given
    EXPECT_EQ(ChipInfo_GetChipIdString(h, buf, 1), 0);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(ChipInfo_GetChipIdString(h, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "VCX7705");
    EXPECT_EQ(ChipInfo_GetChipIdString(h, nullptr, 4), -1);
    DalDev_Detach(h);
  });
}

TEST(ChipInfo, CallsOnANullOrForeignHandleFail) {
  sdt::with_dal([] {
    DalDeviceHandle *hwio = nullptr;
    ASSERT_EQ(DalDev_AttachById(0x2000070, &hwio), DAL_SUCCESS);
    uint32_t v = 0;
    for (DalDeviceHandle *h : {static_cast<DalDeviceHandle *>(nullptr), hwio}) {
      EXPECT_EQ(ChipInfo_GetChipId(h, &v), -1);
      EXPECT_EQ(PlatformInfo_GetPlatform(h, &v), -1);
    }
    DalDev_Detach(hwio);
  });
}

// The platform record as the boot loader writes it: type, version, subtype,
// a fourth word, the pair count, then the pairs.
void write_platform_record(uint32_t entry_size, uint32_t pair_count, uint32_t pairs_written) {
  void *entry = nullptr;
  ASSERT_EQ(DALGLBCTXT_AllocCtxt("DAL_PLATFORM_INFO", entry_size, 0, &entry), 0);
  uint32_t *w = reinterpret_cast<uint32_t *>(static_cast<uint8_t *>(entry) + sizeof(DALGLBCTXT_HDR));
  const uint32_t head[] = {8, 0x00030001, 2, 0x55, pair_count};
  memcpy(w, head, sizeof head);
  for (uint32_t i = 0; i < pairs_written; i++) {
    w[5 + 2 * i] = 100 + i;       // key
    w[5 + 2 * i + 1] = 1000 + i;  // value
  }
}

TEST(PlatformInfo, CopiesTypeVersionAndPairsFromTheGlobalContext) {
  sdt::with_dal([] {
    write_platform_record(sizeof(DALGLBCTXT_HDR) + 20 + 3 * 8, 3, 3);
    DalDeviceHandle *h = nullptr;
    ASSERT_EQ(DalDev_AttachById(DALDEVICEID_PLATFORMINFO, &h), DAL_SUCCESS);
    uint32_t type = 0, value = 0;
    PlatformInfoType info{};
    EXPECT_EQ(PlatformInfo_GetPlatform(h, &type), 0);
    EXPECT_EQ(type, 8u);
    EXPECT_EQ(PlatformInfo_GetPlatformInfo(h, &info), 0);
    EXPECT_EQ(info.version, 0x00030001u);
    EXPECT_EQ(info.subtype, 2u);
    EXPECT_EQ(info.word3, 0x55u);
    EXPECT_EQ(PlatformInfo_GetKeyValue(h, 102, &value), 0);
    EXPECT_EQ(value, 1002u);
    EXPECT_EQ(PlatformInfo_GetKeyValue(h, 103, &value), -1);
    EXPECT_EQ(PlatformInfo_GetKeyValue(h, 100, nullptr), -1);
    EXPECT_EQ(PlatformInfo_GetPlatform(h, nullptr), -1);
    const auto *t = reinterpret_cast<const PlatformInfoInterface *>(h->iface);
    EXPECT_EQ(t->Reserved12(h), 0);
    EXPECT_EQ(t->base.SysRequest(h, 0, nullptr, 0, nullptr, 0, nullptr), 0);
    DalDev_Detach(h);
  });
}

TEST(PlatformInfo, WithoutARecordTheTypeIsZeroAndEveryKeyFails) {
  sdt::with_dal([] {
    DalDeviceHandle *h = nullptr;
    ASSERT_EQ(DalDev_AttachById(DALDEVICEID_PLATFORMINFO, &h), DAL_SUCCESS);
    uint32_t type = 7, value = 0;
    PlatformInfoType info{1, 1, 1, 1};
    EXPECT_EQ(PlatformInfo_GetPlatform(h, &type), 0);
    EXPECT_EQ(type, 0u);
    EXPECT_EQ(PlatformInfo_GetPlatformInfo(h, &info), 0);
    EXPECT_EQ(info.version, 0u);
    for (uint32_t key : {0u, 1u, 100u}) EXPECT_EQ(PlatformInfo_GetKeyValue(h, key, &value), -1);
    DalDev_Detach(h);
  });
}

TEST(PlatformInfo, PairCountIsTrustedOnlyAsFarAsTheEntryReaches) {
  sdt::with_dal([] {
    // The record claims a thousand pairs; its entry (68 bytes, taken as 80)
    // holds three, and two more lie in the free space after it.
    write_platform_record(sizeof(DALGLBCTXT_HDR) + 20 + 2 * 8, 1000, 5);
    DalDeviceHandle *h = nullptr;
    ASSERT_EQ(DalDev_AttachById(DALDEVICEID_PLATFORMINFO, &h), DAL_SUCCESS);
    uint32_t value = 0;
    EXPECT_EQ(PlatformInfo_GetKeyValue(h, 102, &value), 0);
    EXPECT_EQ(value, 1002u);
    EXPECT_EQ(PlatformInfo_GetKeyValue(h, 103, &value), -1);
    EXPECT_EQ(PlatformInfo_GetKeyValue(h, 104, &value), -1);
    DalDev_Detach(h);
  });
}

}  // namespace
