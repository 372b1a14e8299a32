// Attach and detach through the framework: reference counts, first-client
// Init and last-client DeInit, the version check, and the property-only
// records of the system's list.
#include <gtest/gtest.h>

#include "dal.h"
#include "dal_stub.h"
#include "kernel_fixture.h"
#include "sysdrv_test_env.h"

namespace {

constexpr DalDeviceId kStaticId = 0x2000F01;
constexpr DalDeviceId kHeapId = 0x2000F02;

struct counts {
  int init = 0;
  int deinit = 0;
  int init_status = DAL_SUCCESS;
};
counts g_counts;

int dev_init(DalDeviceHandle *) {
  g_counts.init++;
  return g_counts.init_status;
}
int dev_deinit(DalDeviceHandle *) {
  g_counts.deinit++;
  return DAL_SUCCESS;
}

// A static-client driver of version 1.2 and a heap-client one of 1.0.
DalDeviceContext g_static_dev;
DalDriverContext g_static_drv = {nullptr, nullptr, 1, sizeof(DalDeviceContext), 0, 0, &g_static_dev};
DalClientContext g_static_client;
extern const DalInterface kStaticIface;
const dal_stub_desc kStaticStub = {&g_static_drv, &g_static_client, 0, &kStaticIface, DAL_VERSION(1, 2),
                                   dev_init, dev_deinit, DAL_ERROR, false};
const DalInterface kStaticIface = dal_stub<kStaticStub>::base;

DalDeviceContext g_heap_dev;
DalDriverContext g_heap_drv = {nullptr, nullptr, 1, sizeof(DalDeviceContext), 0, 0, &g_heap_dev};
extern const DalInterface kHeapIface;
const dal_stub_desc kHeapStub = {&g_heap_drv, nullptr, 36, &kHeapIface, DAL_VERSION(1, 0), nullptr, nullptr,
                                 DAL_ERROR, true};
const DalInterface kHeapIface = dal_stub<kHeapStub>::base;

const DalDeviceId kStaticIds[] = {kStaticId};
const DalDeviceId kHeapIds[] = {kHeapId};
const DalDriverInfo kStaticInfo = {dal_stub<kStaticStub>::attach, 1, kStaticIds};
const DalDriverInfo kHeapInfo = {dal_stub<kHeapStub>::attach, 1, kHeapIds};
// A property-only record ahead of the static driver lists the same id.
const DalDriverInfo kPropsOnlyInfo = {nullptr, 1, kStaticIds};
const DalDriverInfo *const kTestDrivers[] = {&kPropsOnlyInfo, &kStaticInfo, &kHeapInfo};
const DalDriverList kTestList = {3, kTestDrivers};

// The framework with the system's list and the test drivers.
void with_dal(const std::function<void()> &body) {
  g_counts = counts{};
  sdt::with_dal([&] {
    ASSERT_EQ(DalDev_RegisterDriverList(&kTestList), DAL_SUCCESS);
    body();
    DalDev_DeregisterDriverList(&kTestList);
  });
}

TEST(DalAttach, SameDeviceTwiceSharesTheHandleAndInitialisesOnce) {
  with_dal([] {
    DalDeviceHandle *a = nullptr, *b = nullptr;
    ASSERT_EQ(DalDev_AttachById(kStaticId, &a), DAL_SUCCESS);
    ASSERT_EQ(DalDev_AttachById(kStaticId, &b), DAL_SUCCESS);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a->client->device->refs, 2u);
    EXPECT_EQ(a->client->device->id, kStaticId);
    EXPECT_EQ(g_counts.init, 1);
    EXPECT_EQ(DalDev_Detach(b), DAL_SUCCESS);
    EXPECT_EQ(g_counts.deinit, 0);
    EXPECT_EQ(g_static_drv.initialised, 1u);
    EXPECT_EQ(DalDev_Detach(a), DAL_SUCCESS);
    EXPECT_EQ(g_counts.deinit, 1);
    EXPECT_EQ(g_static_drv.initialised, 0u);
    EXPECT_EQ(g_static_dev.id, 0u);
    EXPECT_EQ(DalDev_Detach(nullptr), DAL_ERROR);
  });
}

// A boot whose clients never detach (the image's never do) leaves the
// driver initialised and counted; the next boot of the process must find it
// as a power-on does: its first client's Init runs again, with one
// reference.
TEST(DalAttach, ANewBootInitialisesADeviceAnEarlierBootLeftAttached) {
  with_dal([] {
    DalDeviceHandle *h = nullptr;
    ASSERT_EQ(DalDev_AttachById(kStaticId, &h), DAL_SUCCESS);
    ASSERT_EQ(DalDev_AttachById(kStaticId, &h), DAL_SUCCESS);
  });
  ASSERT_EQ(g_static_dev.refs, 2u);
  with_dal([] {
    DalDeviceHandle *h = nullptr;
    ASSERT_EQ(DalDev_AttachById(kStaticId, &h), DAL_SUCCESS);
    EXPECT_EQ(g_counts.init, 1);
    EXPECT_EQ(h->client->device->refs, 1u);
    EXPECT_EQ(h->client->refs, 1u);
    EXPECT_EQ(DalDev_Detach(h), DAL_SUCCESS);
    EXPECT_EQ(g_counts.deinit, 1);
    EXPECT_EQ(g_static_drv.initialised, 0u);
  });
}

TEST(DalAttach, RecordWithoutAttachFunctionIsPassedOverForALaterDriver) {
  with_dal([] {
    DalDeviceHandle *h = nullptr;
    ASSERT_EQ(DalDev_AttachById(kStaticId, &h), DAL_SUCCESS);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->iface, &kStaticIface);
    DalDev_Detach(h);
  });
}

TEST(DalAttach, HeapClientsGetTheirOwnHandlesOnOneDevice) {
  with_dal([] {
    DalDeviceHandle *a = nullptr, *b = nullptr;
    ASSERT_EQ(DalDev_AttachById(kHeapId, &a), DAL_SUCCESS);
    ASSERT_EQ(DalDev_AttachById(kHeapId, &b), DAL_SUCCESS);
    EXPECT_NE(a, b);
    EXPECT_EQ(a->client->device, b->client->device);
    EXPECT_EQ(g_heap_dev.refs, 2u);
    DalDev_Detach(a);
    EXPECT_EQ(g_heap_dev.refs, 1u);
    DalDev_Detach(b);
    EXPECT_EQ(g_heap_drv.refs, 0u);
  });
}

TEST(DalAttach, CheckedAttachAcceptsSameMajorWithMinorAtMostTheDevices) {
  struct row {
    uint32_t want;
    int status;
  };
  const row rows[] = {{DAL_VERSION(1, 1), DAL_SUCCESS},      {DAL_VERSION(1, 2), DAL_SUCCESS},
                      {DAL_VERSION(1, 3), DAL_ERROR_VERSION}, {DAL_VERSION(2, 0), DAL_ERROR_VERSION},
                      {DAL_VERSION(0, 9), DAL_ERROR_VERSION}};
  with_dal([&] {
    for (const row &r : rows) {
      DalDeviceHandle *h = nullptr;
      EXPECT_EQ(DalDev_AttachByIdChecked(0, kStaticId, r.want, &h), r.status) << std::hex << r.want;
      if (r.status == DAL_SUCCESS) {
        ASSERT_NE(h, nullptr);
        DalDev_Detach(h);
      } else {
        EXPECT_EQ(h, nullptr);
      }
      EXPECT_EQ(g_static_dev.refs, 0u);  // nothing left behind either way
      EXPECT_EQ(g_static_client.refs, 0u);
    }
    DalDeviceHandle *h = nullptr;
    EXPECT_EQ(DalDev_AttachByIdChecked(0, 0x2000FFF, DAL_VERSION(1, 0), &h), DAL_ERROR_DEVICE_NOT_FOUND);
  });
}

TEST(DalAttach, FailingInitIsReturnedAndLeavesNoReference) {
  with_dal([] {
    g_counts.init_status = -5;
    DalDeviceHandle *h = reinterpret_cast<DalDeviceHandle *>(0x4);
    EXPECT_EQ(DalDev_AttachById(kStaticId, &h), -5);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(g_static_dev.refs, 0u);
    EXPECT_EQ(g_static_drv.refs, 0u);
  });
}

TEST(DalAttach, PropertyOnlyAndUnknownDevices) {
  with_dal([] {
    struct row {
      DalDeviceId id;
      const char *name;
      int status;
    };
    const row rows[] = {
        {0x200010E, nullptr, DAL_SUCCESS},                     // bus arbiter: no handle
        {0, "/core/buses/icb/arb", DAL_SUCCESS},
        {0x2000081, nullptr, DAL_ERROR_DEVICE_NOT_FOUND},      // UART: no attach function
        {0x200100C, nullptr, DAL_ERROR_DEVICE_NOT_FOUND},
        {0, "uart_build_props", DAL_ERROR_DEVICE_NOT_FOUND},
        {0x2000FFF, nullptr, DAL_ERROR_DEVICE_NOT_FOUND},      // nobody's
        {0, "no_such_device", DAL_ERROR_DEVICE_NOT_FOUND},
    };
    for (const row &r : rows) {
      DalDeviceHandle *h = reinterpret_cast<DalDeviceHandle *>(0x4);
      int st = r.name ? DalDev_AttachByName(r.name, &h) : DalDev_AttachById(r.id, &h);
      EXPECT_EQ(st, r.status) << std::hex << r.id << " " << (r.name ? r.name : "");
      EXPECT_EQ(h, nullptr);
    }
  });
}

TEST(DalAttach, ThirtyTwoListSlots) {
  with_dal([] {
    static const DalDriverList lists[32] = {};
    int taken = 0;
    while (taken < 32 && DalDev_RegisterDriverList(&lists[taken]) == DAL_SUCCESS) taken++;
    EXPECT_EQ(taken, 30);  // the system's list and the test list hold two slots
    for (int i = 0; i < taken; i++) EXPECT_EQ(DalDev_DeregisterDriverList(&lists[i]), DAL_SUCCESS);
    EXPECT_EQ(DalDev_DeregisterDriverList(&lists[0]), DAL_ERROR);
  });
}

TEST(DalAttach, WrapperCheckRefusesForeignAndProxyHandles) {
  with_dal([] {
    DalDeviceHandle *h = nullptr;
    ASSERT_EQ(DalDev_AttachById(kStaticId, &h), DAL_SUCCESS);
    EXPECT_EQ(DalDev_Iface(h, kStaticId), &kStaticIface);
    EXPECT_EQ(DalDev_Iface(h, kHeapId), nullptr);
    EXPECT_EQ(DalDev_Iface(reinterpret_cast<DalDeviceHandle *>(reinterpret_cast<uintptr_t>(h) | 1u), kStaticId),
              nullptr);
    EXPECT_EQ(DalDev_Iface(nullptr, kStaticId), nullptr);
    DalDeviceInfo info{};
    EXPECT_EQ(h->iface->Info(h, &info, sizeof info), DAL_SUCCESS);
    EXPECT_EQ(info.Version, 0x00010002u);
    EXPECT_EQ(h->iface->SysRequest(h, 0, nullptr, 0, nullptr, 0, nullptr), DAL_ERROR);
    DalDev_Detach(h);
  });
}

}  // namespace
