// The chip power device on the board: its callbacks in registration order
// with the reset flag, the power hold dropped, and the error path when the
// power does not go.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "board.h"
#include "board_pmic.h"
#include "chippower.h"
#include "dal.h"
#include "pm_env.h"
#include "secure_peer_env.h"
#include "smsm.h"

namespace {

std::string g_calls;

uint32_t g_apps_state;

void record(void *argument, uint32_t reset, uint32_t, uint32_t) {
  g_calls += std::to_string(reinterpret_cast<uintptr_t>(argument)) + "/" + std::to_string(reset) + " ";
}

DalDeviceHandle *attach() {
  DalDeviceHandle *h = nullptr;
  EXPECT_EQ(DalDev_AttachById(DALDEVICEID_CHIPPOWER, &h), DAL_SUCCESS);
  return h;
}

// Operation 10 programs the PMIC's shutdown before the hold drops: the
// power goes and the run ends as a power-off.
TEST(ChipPower, ResetCallsTheCallbacksInOrderAndThePowerHoldsDropPowersOff) {
  g_calls.clear();
  bool returned = false;
  pmt::run([&] {
    smsm_init();
    smsm_cb_register(
        SMSM_APPS_STATE, 0x40000u, [](uint32_t, uint32_t, uint32_t now, void *) { g_apps_state = now; }, nullptr);
    chippower_reset_state();
    DalDeviceHandle *h = attach();
    ASSERT_TRUE(h);
    ASSERT_EQ(DalChipPower_RegisterCallback(h, record, reinterpret_cast<void *>(1)), 0);
    ASSERT_EQ(DalChipPower_RegisterCallback(h, record, reinterpret_cast<void *>(2)), 0);
    DalChipPower_Reset(h);
    returned = true;
  });
  EXPECT_FALSE(returned) << "the run ends with the power";
  EXPECT_EQ(g_calls, "1/1 2/1 ");
  EXPECT_EQ(board_exit_status(), 0);
  EXPECT_EQ(g_apps_state & 0x40000u, 0x40000u) << "the reset bit in the shared state";
}

// Operation 9 sets reset type 4, the PMIC's hard reset: the hold's drop
// restarts the chip.
TEST(ChipPowerDeathTest, PowerOffsHardResetConfigurationRestartsTheChip) {
  secure_peer::state_dir dir;  // the reset's dump lands under it
  EXPECT_EXIT(
      {
        pmt::run([] {
          chippower_reset_state();
          DalDeviceHandle *h = attach();
          if (!h) _exit(8);
          DalChipPower_RegisterCallback(h, record, reinterpret_cast<void *>(1));
          DalChipPower_RegisterCallback(h, record, reinterpret_cast<void *>(2));
          DalChipPower_PowerOff(h);
        });
        _exit(9);  // neither a restart nor the error path
      },
      testing::ExitedWithCode(BOARD_EXIT_RESET), "");
  std::ifstream in("var/dump/reset.txt");
  std::string reason((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(reason, "PMIC power-hold reset\n") << "the PMIC's restart, not the error path";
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
          // The shutdown: a reset here could only be the error path's.
          if (h) DalChipPower_Reset(h);
        });
        _exit(9);  // neither power-off nor error path
      },
      testing::ExitedWithCode(BOARD_EXIT_RESET), "");
}

}  // namespace
