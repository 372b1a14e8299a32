// A line mapped to a wake-up input: registration, trigger changes and
// deregistration as the RPM sees them in the virtual MPM registers. Its own
// binary, since the wake-up controller keeps its handles for the whole run.
#include <gtest/gtest.h>

#include "board.h"
#include "board_gic.h"
#include "board_mpm.h"
#include "dal.h"
#include "gpioint.h"
#include "intctl.h"
#include "kernel_fixture.h"
#include "mpmint.h"
#include "sysdrv_test_env.h"

namespace {

constexpr uint32_t kTsensLine = 216;
constexpr uint32_t kTsensWakeup = 41;

void isr(void *) {}

bool rpm_enabled(uint32_t input) { return (board_mpm_rpm_enable() >> input) & 1u; }

bool dist_edge(uint32_t line) {
  return (board_reg_read32(BOARD_GIC_DIST_BASE + BOARD_GICD_ICFGR + 4 * (line / 16)) >> (2 * (line % 16) + 1)) & 1u;
}

TEST(IntCtlWakeup, TriggerChangesOfAnEnabledMappedLineReachTheWakeupController) {
  // The wake-up controller maps line 216 to wake-up input 41 as it starts.
  sdt::with_interrupts(
      [] {
        DalDeviceHandle *h = nullptr;
        ASSERT_EQ(DalDev_AttachById(DALDEVICEID_INTERRUPTCONTROLLER, &h), DAL_SUCCESS);
        EXPECT_EQ(board_mpm_rpm_trigger(kTsensWakeup), MPMINT_TRIGGER_LEVEL_HIGH);  // a level line
        EXPECT_FALSE(rpm_enabled(kTsensWakeup));

        ASSERT_EQ(IntCtl_RegisterIsr(h, kTsensLine, isr, nullptr, 0), DAL_SUCCESS);
        EXPECT_TRUE(rpm_enabled(kTsensWakeup));

        ASSERT_EQ(IntCtl_SetTrigger(h, kTsensLine, INTCTL_TRIGGER_RISING), DAL_SUCCESS);
        uint32_t enabled = 0;
        EXPECT_EQ(IntCtl_IsEnabled(h, kTsensLine, &enabled), DAL_SUCCESS);
        EXPECT_EQ(enabled, 1u);
        EXPECT_TRUE(dist_edge(kTsensLine));
        EXPECT_EQ(board_mpm_rpm_trigger(kTsensWakeup), MPMINT_TRIGGER_RISING);

        ASSERT_EQ(IntCtl_SetTrigger(h, kTsensLine, INTCTL_TRIGGER_LEVEL_LOW), DAL_SUCCESS);
        EXPECT_FALSE(dist_edge(kTsensLine));
        EXPECT_EQ(board_mpm_rpm_trigger(kTsensWakeup), MPMINT_TRIGGER_LEVEL_LOW);
        // The wake-up controller knows no trigger 7; the distributor takes it as a level.
        EXPECT_EQ(IntCtl_SetTrigger(h, kTsensLine, 7), DAL_ERROR);
        EXPECT_EQ(board_mpm_rpm_trigger(kTsensWakeup), MPMINT_TRIGGER_LEVEL_LOW);

        ASSERT_EQ(IntCtl_DeregisterIsr(h, kTsensLine), DAL_SUCCESS);
        EXPECT_FALSE(rpm_enabled(kTsensWakeup));
        EXPECT_EQ(IntCtl_IsEnabled(h, kTsensLine, &enabled), DAL_SUCCESS);
        EXPECT_EQ(enabled, 0u);
        DalDev_Detach(h);
      },
      true);
}

}  // namespace
