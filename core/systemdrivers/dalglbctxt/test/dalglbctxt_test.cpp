// The global context in shared memory: the area's first entry, named
// entries, running out of room, and the cross-processor lock held by
// another processor.
#include <gtest/gtest.h>
#include <string.h>

#include "board.h"
#include "board_tcsr.h"
#include "chipinfo.h"
#include "appsfw_image.h"
#include "dal_drivers.h"
#include "dal_stub.h"
#include "dalglbctxt.h"
#include "dalglbctxt_internal.h"
#include "smem.h"
#include "smem_internal.h"
#include "timer_env.h"

namespace {

// Chip information as the test wants it: the family and version pick the lock.
uint32_t g_family = CHIPINFO_FAMILY_VCX7705;
// With the default family this version selects the hardware mutex, since only families 35 and 32
// can fall back to the spin word.
uint32_t g_version = 0x00010000;

int get_version(DalDeviceHandle *, uint32_t *v) { return *v = g_version, 0; }
int get_family(DalDeviceHandle *, uint32_t *f) { return *f = g_family, 0; }
// Choosing the lock reads only the family and the version, so the remaining interface slots can
// simply fail.
int unused(DalDeviceHandle *, uint32_t *) { return -1; }
int unused_name(DalDeviceHandle *, char *, uint32_t) { return -1; }

DalDeviceContext g_dev;
DalDriverContext g_drv = {nullptr, nullptr, 1, sizeof(DalDeviceContext), 0, 0, &g_dev};
DalClientContext g_client;
// Declared ahead because the two tables refer to each other: kStub holds the address of
// kIface.base, and kIface is filled from dal_stub<kStub>.
extern const ChipInfoInterface kIface;
const dal_stub_desc kStub = {&g_drv, &g_client, 0, &kIface.base, CHIPINFO_INTERFACE_VERSION, nullptr, nullptr,
                             DAL_SUCCESS, true};
const ChipInfoInterface kIface = {dal_stub<kStub>::base, get_version, unused, unused, unused, unused_name,
                                  get_family, unused};
const DalDeviceId kIds[] = {DALDEVICEID_CHIPINFO};
const DalDriverInfo kInfo = {dal_stub<kStub>::attach, 1, kIds};
const DalDriverInfo *const kDrivers[] = {&kInfo};
const DalDriverList kList = {1, kDrivers};

// The timer services run (the lock's retries sleep on them) and the test's
// chip information comes before the system's; without the system's drivers
// only the test's chip information can be attached.
void with_context(const std::function<void()> &body, bool system_drivers = true) {
  tmt::run([&] {
    dalglbctxt_reset_state();
    smem_reset_state();
    // Taking the system list out and registering it again after kList is what puts the test's chip
    // information first.
    DalDev_DeregisterDriverList(&dal_system_driver_list);
    DalDev_RegisterDriverList(&kList);
    if (system_drivers) DalDev_RegisterDriverList(&dal_system_driver_list);
    body();
    // Must precede the removal of kList and the end of the kernel run, because it detaches the
    // chip information handle that came from that list.
    dalglbctxt_reset_state();
    smem_reset_state();
    DalDev_DeregisterDriverList(&kList);
  });
  // Back to the defaults, so that a family and version set by one test do not pick the lock of the
  // next.
  g_family = CHIPINFO_FAMILY_VCX7705;
  g_version = 0x00010000;
}

// The spin lock entry sits at offset 0, so its address is the start of the area. The lookup also
// initialises the context if nothing has yet.
uint8_t *area() {
  void *first = nullptr;
  EXPECT_EQ(DALGLBCTXT_FindCtxt(DALGLBCTXT_SPINLOCK_NAME, &first), 0);
  return static_cast<uint8_t *>(first);
}

TEST(DalGlbCtxt, FreshAreaGetsTheSpinLockEntryOnly) {
  with_context([] {
    uint8_t *item = static_cast<uint8_t *>(smem_alloc_item(DALGLBCTXT_SMEM_ITEM, DALGLBCTXT_SMEM_SIZE));
    // Whatever the area held before, with nobody holding its spin word.
    memset(item, 0x5A, DALGLBCTXT_SMEM_SIZE);
    uintptr_t at = reinterpret_cast<uintptr_t>(item);
    // The same rounding as in DALGLBCTXT_Init: an item at 0x1010 gives 0x200F & ~0xFFF = 0x2000.
    // An item of twice the area's size has room for a whole aligned area wherever it starts.
    uintptr_t start = (at + DALGLBCTXT_AREA_SIZE - 1) & ~(uintptr_t)(DALGLBCTXT_AREA_SIZE - 1);
    // Init takes the lock before it looks at the first entry's name, so a leftover 0x5A5A5A5A here
    // would read as held and make Init fail after its retries.
    reinterpret_cast<DALGLBCTXT_HDR *>(start)->lock = 0;
    ASSERT_EQ(DALGLBCTXT_Init(), 0);
    EXPECT_EQ(dalglbctxt_hw_mutex(), 9u);
    uint8_t *a = area();
    ASSERT_EQ(reinterpret_cast<uintptr_t>(a) % DALGLBCTXT_AREA_SIZE, 0u);
    if (a != item) {
      EXPECT_EQ(*reinterpret_cast<uint32_t *>(item), (uint32_t)(a - item));
    }
    const DALGLBCTXT_HDR *h = reinterpret_cast<const DALGLBCTXT_HDR *>(a);
    EXPECT_EQ(h->size, 32u);
    EXPECT_STREQ(h->name, "dalspinlock");
    EXPECT_EQ(h->lock, 0u);
    for (uint32_t i = 32; i < DALGLBCTXT_AREA_SIZE; i++) ASSERT_EQ(a[i], 0) << i;
    EXPECT_EQ(board_tcsr_mutex_owner(9), 0u);
  });
}

TEST(DalGlbCtxt, AnExistingAreaIsKept) {
  with_context([] {
    ASSERT_EQ(DALGLBCTXT_Init(), 0);
    void *foo = nullptr;
    ASSERT_EQ(DALGLBCTXT_AllocCtxt("foo", 20, 0, &foo), 0);
    // Another boot of this processor finds the other side's entries again.
    dalglbctxt_reset_state();
    void *again = nullptr;
    // The reset drops only local pointers. Init then recognises the first entry's name in shared
    // memory and skips the clearing.
    EXPECT_EQ(DALGLBCTXT_FindCtxt("foo", &again), 0);
    EXPECT_EQ(again, foo);
  });
}

TEST(DalGlbCtxt, EntriesAreFoundByNameOrPrefix) {
  with_context([] {
    uint8_t *a = area();
    void *foo = nullptr, *same = nullptr, *found = nullptr;
    ASSERT_EQ(DALGLBCTXT_AllocCtxt("foo", 20, 0, &foo), 0);
    EXPECT_EQ(foo, a + 32);
    EXPECT_EQ(static_cast<DALGLBCTXT_HDR *>(foo)->size, 32u);
    // An existing entry is returned whatever size is asked; it stays at 32 bytes and does not grow
    // to 64.
    ASSERT_EQ(DALGLBCTXT_AllocCtxt("foo", 64, 0, &same), 0);
    EXPECT_EQ(same, foo);
    // The comparison is case-sensitive, so "DAL" does not match "dalspinlock".
    EXPECT_EQ(DALGLBCTXT_FindCtxt("DAL", &found), -1);
    EXPECT_EQ(found, nullptr);
    void *info = nullptr, *empty = nullptr;
    ASSERT_EQ(DALGLBCTXT_AllocCtxt("DAL_PLATFORM_INFO", 100, 0, &info), 0);
    EXPECT_EQ(info, a + 64);
    EXPECT_STREQ(static_cast<DALGLBCTXT_HDR *>(info)->name, "DAL_PLATFOR");  // 11 characters kept
    // 100 rounds up to 112, which places the next entry at 64 + 112 = 176.
    EXPECT_EQ(static_cast<DALGLBCTXT_HDR *>(info)->size, 112u);
    EXPECT_EQ(DALGLBCTXT_FindCtxt("DAL", &found), 0);
    EXPECT_EQ(found, info);
    // An entry always holds its own header, so the list stays walkable.
    ASSERT_EQ(DALGLBCTXT_AllocCtxt("empty", 0, 0, &empty), 0);
    EXPECT_EQ(empty, a + 176);
    EXPECT_EQ(static_cast<DALGLBCTXT_HDR *>(empty)->size, 32u);
  });
}

TEST(DalGlbCtxt, MoreThanTheFreeSpaceFailsAndChangesNothing) {
  with_context([] {
    uint8_t *a = area();
    ASSERT_EQ(DALGLBCTXT_AllocCtxt("one", 2048, 0, nullptr), 0);
    static uint8_t before[DALGLBCTXT_AREA_SIZE];
    memcpy(before, a, sizeof before);
    void *e = reinterpret_cast<void *>(0x4);
    // 32 + 2048 bytes are used and 2016 are free. Asking for 2017 rounds up to 2032, which does
    // not fit, while 2016 fills the area exactly.
    EXPECT_EQ(DALGLBCTXT_AllocCtxt("two", 2048 - 32 + 1, 0, &e), -1);
    EXPECT_EQ(memcmp(before, a, sizeof before), 0);
    EXPECT_EQ(DALGLBCTXT_AllocCtxt("two", 2048 - 32, 0, &e), 0);
    EXPECT_EQ(DALGLBCTXT_AllocCtxt("three", 16, 0, &e), -1);
  });
}

TEST(DalGlbCtxt, LockHeldByAnotherProcessorGivesUpAfterHalfASecond) {
  with_context([] {
    ASSERT_EQ(DALGLBCTXT_Init(), 0);
    board_tcsr_mutex_force(9, 3);
    uint64_t start = tmt::now();
    // A failed lock has already released the local mutex, so it must not be paired with an unlock.
    EXPECT_EQ(DALGLBCTXT_Lock(), -1);
    EXPECT_GE(tmt::now() - start, 500 * tmt::kMs);
    EXPECT_EQ(DALGLBCTXT_AllocCtxt("foo", 32, 0, nullptr), -1);
    // Giving up leaves the register alone: writing 0 there would release a mutex that another
    // processor owns.
    EXPECT_EQ(board_tcsr_mutex_owner(9), 3u);
    board_tcsr_mutex_force(9, 0);
    ASSERT_EQ(DALGLBCTXT_Lock(), 0);
    EXPECT_EQ(board_tcsr_mutex_owner(9), BOARD_TCSR_APPS_PROC_ID);
    DALGLBCTXT_Unlock();
    EXPECT_EQ(board_tcsr_mutex_owner(9), 0u);
  });
}

TEST(DalGlbCtxt, OlderChipsUseTheSpinWordAlone) {
  struct row {
    uint32_t family, version, mutex;
  };
  // Family 35 uses the spin word alone up to and including 0x00020000, family 32 only below it.
  for (const row r : {row{35, 0x00020000, 0}, row{35, 0x00020001, 9}, row{32, 0x00010000, 0}, row{32, 0x00020000, 9}}) {
    g_family = r.family;
    g_version = r.version;
    with_context([&] {
      // With the mutex held elsewhere, Init can succeed only if the chosen lock ignores it.
      board_tcsr_mutex_force(9, 3);
      if (r.mutex == 0) {
        ASSERT_EQ(DALGLBCTXT_Init(), 0);
      } else {
        EXPECT_EQ(DALGLBCTXT_Init(), -1);
      }
      // The number is set before the lock is first tried, so it can be read even after Init has
      // failed.
      EXPECT_EQ(dalglbctxt_hw_mutex(), r.mutex) << r.family << " " << std::hex << r.version;
      board_tcsr_mutex_force(9, 0);
    });
  }
}

TEST(DalGlbCtxtDeathTest, HardwareMutexWithoutTheRegisterMappingDeviceIsFatal) {
  // Chip information still attaches from the test's list, so Init gets as far as attaching the
  // register mapping device, which no list offers. The exit happens in the death test's child
  // process, so the skipped clean-up does not affect later tests.
  EXPECT_EXIT(with_context([] { DALGLBCTXT_Init(); }, false), testing::ExitedWithCode(BOARD_EXIT_RESET), "");
}

}  // namespace
