// The chip power device on the board: its callbacks in registration order
// with the reset flag, the power hold dropped, and the error path when the
// power does not go.
#include <gtest/gtest.h>

#include <string>

#include "board.h"
#include "board_pmic.h"
#include "chippower.h"
#include "dal.h"
#include "pm_env.h"

namespace {

std::string g_calls;

void record(void *argument, uint32_t reset, uint32_t, uint32_t) {
  g_calls += std::to_string(reinterpret_cast<uintptr_t>(argument)) + "/" + std::to_string(reset) + " ";
}

DalDeviceHandle *attach() {
  DalDeviceHandle *h = nullptr;
  EXPECT_EQ(DalDev_AttachById(DALDEVICEID_CHIPPOWER, &h), DAL_SUCCESS);
  return h;
}

TEST(ChipPower, PowerOffCallsTheCallbacksInOrderAndDropsThePowerHold) {
  g_calls.clear();
  bool returned = false;
  pmt::run([&] {
    chippower_reset_state();
    DalDeviceHandle *h = attach();
    ASSERT_TRUE(h);
    ASSERT_EQ(DalChipPower_RegisterCallback(h, record, reinterpret_cast<void *>(1)), 0);
    ASSERT_EQ(DalChipPower_RegisterCallback(h, record, reinterpret_cast<void *>(2)), 0);
    DalChipPower_PowerOff(h);
    returned = true;
  });
  EXPECT_FALSE(returned) << "the run ends with the power";
  EXPECT_EQ(g_calls, "1/0 2/0 ");
  EXPECT_EQ(board_exit_status(), 0);
}

// A chip whose power stays used to be kicked for ever with nothing else
// running: the kicks are bounded and the error path takes over.
TEST(ChipPowerDeathTest, PowerThatDoesNotGoEndsOnTheErrorPath) {
  EXPECT_EXIT(
      {
        board_pmic_power_hold_ignore(1);
        pmt::run([] {
          chippower_reset_state();
          DalDeviceHandle *h = attach();
          if (h) DalChipPower_PowerOff(h);
        });
        _exit(9);  // neither power-off nor error path
      },
      testing::ExitedWithCode(BOARD_EXIT_RESET), "");
}

}  // namespace
