// Attaching devices by name: the name table's hash lookup, the shared client
// of a name-found device and its first-client initialisation.
#include <gtest/gtest.h>

#include "appsfw_image.h"
#include "board.h"
#include "chipinfo.h"
#include "dal.h"
#include "kernel_fixture.h"
#include "sysdrv_test_env.h"

namespace {

TEST(DalAttachByName, SameNameTwiceSharesOneHandleAndInitialisesOnce) {
  sdt::with_dal([] {
    const uint32_t access = BOARD_SYSTEM_TIMER_ACCESS_BASE + 0x40;
    DalDeviceHandle *a = nullptr, *b = nullptr;
    ASSERT_EQ(DalDev_AttachByName("SystemTimer", &a), DAL_SUCCESS);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->magic, DAL_HANDLE_MAGIC);
    EXPECT_STREQ(a->client->device->name, "SystemTimer");
    EXPECT_EQ(board_reg_read32(access), 0x3Fu);  // the device's Init opened its frame
    board_reg_write32(access, 0);
    ASSERT_EQ(DalDev_AttachByName("SystemTimer", &b), DAL_SUCCESS);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a->client->device->refs, 2u);
    EXPECT_EQ(board_reg_read32(access), 0u);  // no second Init
    EXPECT_EQ(DalDev_Detach(b), DAL_SUCCESS);
    EXPECT_EQ(a->client->device->refs, 1u);
    EXPECT_EQ(DalDev_Detach(a), DAL_SUCCESS);
    EXPECT_EQ(a->client->device, nullptr);
    // A fresh first client initialises the device again.
    ASSERT_EQ(DalDev_AttachByName("SystemTimer", &a), DAL_SUCCESS);
    EXPECT_EQ(board_reg_read32(access), 0x3Fu);
    DalDev_Detach(a);
  });
}

TEST(DalAttachByName, NamesWithoutTheirOwnRecordAreRefused) {
  // "SystemTimfQ" has the djb2 hash of "SystemTimer": a unique hash alone
  // must not attach the timer's driver.
  ASSERT_EQ(DalDev_NameHash("SystemTimfQ"), DalDev_NameHash("SystemTimer"));
  EXPECT_EQ(DalDev_NameHash(""), 5381u);
  sdt::with_dal([] {
    for (const char *name : {"SystemTimfQ", "systemtimer", "SystemTimer2", "", static_cast<const char *>(nullptr)}) {
      DalDeviceHandle *h = reinterpret_cast<DalDeviceHandle *>(0x1);
      EXPECT_EQ(DalDev_AttachByName(name, &h), DAL_ERROR_DEVICE_NOT_FOUND) << (name ? name : "(null)");
      EXPECT_EQ(h, nullptr);
    }
  });
}

// Until the image hands its tables over no system device is found, by id or
// by name; a boot after the hand-over finds both.
TEST(DalAttach, SystemDevicesAreFoundOnlyOnceTheImageHandsItsTablesOver) {
  dal_system_drivers_set(nullptr, nullptr);
  for (bool registered : {false, true}) {
    if (registered) appsfw_dal_register();
    sdt::with_dal([registered] {
      const int expect = registered ? DAL_SUCCESS : DAL_ERROR_DEVICE_NOT_FOUND;
      DalDeviceHandle *by_name = nullptr, *by_id = nullptr;
      EXPECT_EQ(DalDev_AttachByName("SystemTimer", &by_name), expect);
      EXPECT_EQ(DalDev_AttachById(DALDEVICEID_CHIPINFO, &by_id), expect);
      EXPECT_EQ(by_name != nullptr, registered);
      EXPECT_EQ(by_id != nullptr, registered);
      if (by_name) DalDev_Detach(by_name);
      if (by_id) DalDev_Detach(by_id);
    });
  }
}

}  // namespace
