// The MPM wake-up controller over the RPM message RAM model: the virtual
// registers each request writes and the RPM reads, the start-up mappings
// into the two interrupt controllers, and the replay after a wake-up.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "board.h"
#include "board_mpm.h"
#include "dal.h"
#include "gpioint.h"
#include "intctl.h"
#include "kernel_fixture.h"
#include "mpmint.h"
#include "sysdrv_test_env.h"
#include "../src/mpmint_internal.h"
#include "../../gpioint/src/gpioint_internal.h"

namespace {

sdt::log_record g_log("MPM Driver log");

void with_mpm(const std::function<void()> &body) {
  g_log.clear();
  sdt::with_interrupts(body, true);
}

uint64_t field(uint32_t offset) {
  return (uint64_t)board_reg_read32(BOARD_VMPM_BASE + offset + 4) << 32 | board_reg_read32(BOARD_VMPM_BASE + offset);
}

bool bit(uint32_t offset, uint32_t n) { return field(offset) >> n & 1u; }

bool logged(const std::string &line) { return g_log.has(line); }

TEST(MpmInt, StartUpClearsTheBlockAndMapsEveryPinAndLineInput) {
  with_mpm([] {
    EXPECT_EQ(mpmint_get_vmpm_address(), 0x601C0u);
    EXPECT_TRUE(logged("MPM_SUCCESS: RAM Address within expected addr range: 601c0"));
    EXPECT_EQ(field(BOARD_VMPM_STATUS), 0u);
    EXPECT_GE(board_mpm_ring_count(), 1u);

    // Pins: the GPIO interrupt controller knows their wake-up inputs.
    for (auto [gpio, wakeup] : {std::pair{5u, 4u}, {0u, 5u}, {49u, 50u}, {46u, 29u}}) {
      const gpioint::pin_record *p = gpioint::pin(gpio);
      ASSERT_NE(p, nullptr);
      EXPECT_TRUE(p->flags & gpioint::kFlagMapped) << gpio;
      EXPECT_EQ(p->wakeup, wakeup) << gpio;
    }
    // Lines: six, in wake-up order, handed to the master as they were mapped.
    mpmint_irq_map list[6] = {};
    ASSERT_EQ(mpmint_map_interrupts_with_master(list, 6), 6u);
    const mpmint_irq_map want[] = {{41, 216}, {42, 214}, {47, 168}, {51, 74}, {58, 166}, {62, 222}};
    for (int i = 0; i < 6; i++) {
      EXPECT_EQ(list[i].wakeup, want[i].wakeup);
      EXPECT_EQ(list[i].line, want[i].line);
    }
    EXPECT_EQ(mpmint_map_interrupts_with_master(list, 5), 0u);
    EXPECT_TRUE(logged("WARNING: Interrupt mapping count mismatch (expected: 6) (requested: 5)"));

    // The RPM's wake-up line has its (empty) routine.
    DalDeviceHandle *intc = nullptr;
    ASSERT_EQ(DalDev_AttachById(DALDEVICEID_INTERRUPTCONTROLLER, &intc), DAL_SUCCESS);
    uint32_t enabled = 0;
    EXPECT_EQ(IntCtl_IsEnabled(intc, BOARD_MPM_RPM_WAKEUP_IRQ, &enabled), DAL_SUCCESS);
    EXPECT_EQ(enabled, 1u);
    DalDev_Detach(intc);
  });
}

TEST(MpmInt, LineTriggerIsWrittenAsThreeBitsAndRingsTheRpmOnce) {
  with_mpm([] {
    const struct {
      uint32_t detection, polarity, trigger;
    } cases[] = {
        {MPMINT_DETECT_LEVEL, MPMINT_POLARITY_HIGH, 4}, {MPMINT_DETECT_LEVEL, MPMINT_POLARITY_LOW, 0},
        {MPMINT_DETECT_EDGE, MPMINT_POLARITY_LOW, 1},   {MPMINT_DETECT_EDGE, MPMINT_POLARITY_HIGH, 2},
        {MPMINT_DETECT_EDGE, MPMINT_POLARITY_BOTH, 3},
    };
    for (const auto &c : cases) {
      uint32_t rings = board_mpm_ring_count();
      mpmint_config_int(41, c.detection, c.polarity);
      EXPECT_EQ(board_mpm_ring_count(), rings + 1);
      EXPECT_EQ(bit(BOARD_VMPM_DETECT, 41), (c.trigger & 1) != 0);
      EXPECT_EQ(bit(BOARD_VMPM_DETECT1, 41), (c.trigger & 2) != 0);
      EXPECT_EQ(bit(BOARD_VMPM_POLARITY, 41), (c.trigger & 4) != 0);
      EXPECT_EQ(board_mpm_rpm_trigger(41), c.trigger);
    }
    mpmint_enable_int(41);
    EXPECT_TRUE(board_mpm_rpm_enable() >> 41 & 1u);
    mpmint_disable_int(41);
    EXPECT_FALSE(board_mpm_rpm_enable() >> 41 & 1u);

    // Numbers past 63 and inputs that are pins are no line's: nothing moves.
    uint64_t polarity = field(BOARD_VMPM_POLARITY), enable = field(BOARD_VMPM_ENABLE);
    uint32_t rings = board_mpm_ring_count();
    for (uint32_t n : {64u, 0xFFu, 50u, 40u}) {
      mpmint_config_int(n, MPMINT_DETECT_EDGE, MPMINT_POLARITY_LOW);
      mpmint_enable_int(n);
    }
    EXPECT_EQ(field(BOARD_VMPM_POLARITY), polarity);
    EXPECT_EQ(field(BOARD_VMPM_ENABLE), enable);
    EXPECT_EQ(board_mpm_ring_count(), rings);
  });
}

TEST(MpmInt, GpioWakeupUsesThePinsInputAndUnknownPinsOnlyWarn) {
  with_mpm([] {
    mpmint_config_gpio_wakeup(49, MPMINT_DETECT_EDGE, MPMINT_POLARITY_HIGH, 1);
    EXPECT_TRUE(board_mpm_rpm_enable() >> 50 & 1u);
    EXPECT_EQ(board_mpm_rpm_trigger(50), MPMINT_TRIGGER_RISING);
    EXPECT_TRUE(logged("Enabling GPIO (Local id: 49) (MPM HAL id: 50) (Detection: 1) (Polarity: 1)"));
    mpmint_disable_gpio_wakeup(49);
    EXPECT_FALSE(board_mpm_rpm_enable() >> 50 & 1u);
    EXPECT_TRUE(logged("Disabling GPIO (Local id: 49) (MPM HAL id: 50)"));

    uint64_t enable = field(BOARD_VMPM_ENABLE);
    uint32_t rings = board_mpm_ring_count();
    mpmint_config_gpio_wakeup(3, MPMINT_DETECT_EDGE, MPMINT_POLARITY_HIGH, 1);
    mpmint_disable_gpio_wakeup(3);
    EXPECT_EQ(field(BOARD_VMPM_ENABLE), enable);
    EXPECT_EQ(board_mpm_ring_count(), rings);
    EXPECT_TRUE(logged("WARNING: Invalid GPIO config request (GPIO id: 3)"));
    EXPECT_TRUE(logged("WARNING: Invalid GPIO disable request (GPIO id: 3)"));
  });
}

std::vector<std::string> g_calls;
void on_pin49(void *) { g_calls.push_back("gpio49"); }
void on_line216(void *) { g_calls.push_back("irq216"); }

TEST(MpmInt, ReplayAfterWakeupTriggersFiredInputsHighestBitFirstAndClearsStatus) {
  g_calls.clear();
  with_mpm([] {
    DalDeviceHandle *gpio = nullptr, *intc = nullptr;
    ASSERT_EQ(DalDev_AttachById(DALDEVICEID_GPIOINT, &gpio), DAL_SUCCESS);
    ASSERT_EQ(DalDev_AttachById(DALDEVICEID_INTERRUPTCONTROLLER, &intc), DAL_SUCCESS);
    // Registering arms their wake-up inputs through both controllers.
    ASSERT_EQ(GPIOIntr_RegisterIsr(gpio, 49, GPIOINT_TRIGGER_RISING, on_pin49, nullptr), DAL_SUCCESS);
    ASSERT_EQ(IntCtl_RegisterIsr(intc, 216, on_line216, nullptr, INTCTL_TRIGGER_LEVEL_HIGH), DAL_SUCCESS);
    uint64_t seen = board_mpm_rpm_enable();
    EXPECT_TRUE(seen >> 41 & 1u);
    EXPECT_TRUE(seen >> 50 & 1u);
    EXPECT_EQ(board_mpm_rpm_trigger(41), MPMINT_TRIGGER_LEVEL_HIGH);
    EXPECT_EQ(board_mpm_rpm_trigger(50), MPMINT_TRIGGER_RISING);
    // An input the RPM was not told to watch does not fire.
    EXPECT_EQ(board_mpm_fire(42, 0), 0);

    ASSERT_EQ(board_mpm_fire(41, 0), 1);
    ASSERT_EQ(board_mpm_fire(50, 0), 1);
    mpmint_trigger_pending();
    kt::preemption_point();
    EXPECT_EQ(g_calls, (std::vector<std::string>{"gpio49", "irq216"}));
    EXPECT_EQ(field(BOARD_VMPM_STATUS), 0u);
    EXPECT_TRUE(logged("Interrupt soft trigger (type: \"GPIO\") (num: 49) (bit: 18) (pending mask num: 1) "
                       "(pending mask: 0x40200)"));
    EXPECT_TRUE(logged("Interrupt soft trigger (type: \"IRQ\") (num: 216) (bit: 9) (pending mask num: 1) "
                       "(pending mask: 0x40200)"));

    // Nothing fired: a second replay calls no one.
    mpmint_trigger_pending();
    kt::preemption_point();
    EXPECT_EQ(g_calls.size(), 2u);
    GPIOIntr_DeregisterIsr(gpio, 49, on_pin49);
    IntCtl_DeregisterIsr(intc, 216);
    DalDev_Detach(gpio);
    DalDev_Detach(intc);
  });
}

TEST(MpmInt, SetupProgramsTheLineInputsAtOnceWithOneRing) {
  with_mpm([] {
    mpmint_config_info list[6] = {};
    const uint32_t inputs[] = {41, 42, 47, 51, 58, 62};
    for (int i = 0; i < 6; i++) list[i] = {inputs[i], 0, MPMINT_TRIGGER_FALLING, (uint8_t)(i % 2 == 0), {0, 0}};
    uint32_t rings = board_mpm_ring_count();
    mpmint_setup_interrupts(list, 6);
    EXPECT_EQ(board_mpm_ring_count(), rings + 1);
    for (int i = 0; i < 6; i++) {
      EXPECT_EQ(board_mpm_rpm_trigger(inputs[i]), MPMINT_TRIGGER_FALLING);
      EXPECT_EQ(board_mpm_rpm_enable() >> inputs[i] & 1u, i % 2 == 0 ? 1u : 0u);
    }
    mpmint_set_wakeup_time(0x89ABCDEF, 0x01234567);
    EXPECT_EQ(field(BOARD_VMPM_WAKEUP_TIME), 0x0123456789ABCDEFull);
  });
}

TEST(MpmIntDeath, BrokenRequestsAreFatal) {
  const std::function<void()> cases[] = {
      [] { mpmint_config_int(41, MPMINT_DETECT_LEVEL, MPMINT_POLARITY_BOTH); },
      [] {
        mpmint_config_info list[5] = {};
        mpmint_setup_interrupts(list, 5);
      },
      [] {
        mpmint_config_info list[6] = {};
        list[3].wakeup = 64;
        mpmint_setup_interrupts(list, 6);
      },
      [] { mpmint_init(); },  // the log exists already
  };
  for (const auto &c : cases) EXPECT_EXIT(with_mpm(c), testing::ExitedWithCode(3), "");
}

}  // namespace
