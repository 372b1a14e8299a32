// The PMIC layer on the board's SPMI arbiter and PMIC models: access and its
// retries, detection and discovery, the GPIO driver, the power-on block and
// the power key.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "board.h"
#include "board_pmic.h"
#include "pm.h"
#include "kernel_fixture.h"
#include "pm_env.h"
#include "spmi.h"
#include "sysdrv_test_env.h"

namespace {

TEST(Pmic, StartUpFindsThePmicWithItsRegulatorsGpiosAndRtc) {
  pmt::run([] {
    EXPECT_EQ(pm_get_pmic_model(0), BOARD_PMIC_MODEL);
    pm_pmic_info info{};
    ASSERT_EQ(pm_get_pmic_info(0, &info), PM_ERR_FLAG_SUCCESS);
    EXPECT_EQ(info.all_layer_revision, 1u);
    EXPECT_EQ(info.metal_revision, 0u);
    // Model 0 means a valid index with no PMIC found, while an index out of range gives
    // 0x7FFFFFFF.
    for (uint32_t p = 1; p < PM_MAX_PMICS; p++) EXPECT_EQ(pm_get_pmic_model(p), 0u) << p;
    EXPECT_EQ(pm_get_pmic_model(7), 0x7FFFFFFFu);
    EXPECT_EQ(pm_smps_registered(0), 2u);
    EXPECT_EQ(pm_ldo_registered(0), 7u);
    EXPECT_EQ(pm_gpio_registered(0), 4u);
    EXPECT_TRUE(pm_rtc_present(0));
    // SMPS in range 0 of their table; LDOs by their own limit registers.
    EXPECT_EQ(pm_regulator_max_uv(0, 0, 1), 1562500u);
    // The first argument picks the regulator kind, 1 for the LDOs, and the last is an index from
    // 0, so 6 is the last of the seven.
    EXPECT_EQ(pm_regulator_max_uv(1, 0, 0), 1300000u);
    EXPECT_EQ(pm_regulator_max_uv(1, 0, 6), 3300000u);
    uint32_t id = 0;
    // Each PMIC has two slave ids, numbered 2 * index + slave: PMIC 3, slave 1 gives 7. Slave 2
    // does not exist. The answer is computed from the indexes, as no PMIC was found at 3.
    EXPECT_EQ(pm_get_slave_id(3, 1, &id), PM_ERR_FLAG_SUCCESS);
    EXPECT_EQ(id, 7u);
    EXPECT_EQ(pm_get_slave_id(0, 2, &id), PM_ERR_FLAG_NOT_AVAILABLE);
  });
}

// The codes differ by layer: a register access ends as a bus error, the model query gives its
// out-of-range value, and the information, GPIO and RTC calls answer that they are not available.
TEST(Pmic, BeforeStartUpEveryAccessAndQueryFails) {
  pmt::run(
      [] {
        uint8_t v = 0;
        EXPECT_EQ(pm_comm_read_byte(0, 0x0104, &v, 0), PM_ERR_FLAG_BUS_ERR);
        EXPECT_EQ(pm_get_pmic_model(0), 0x7FFFFFFFu);
        pm_pmic_info info{};
        EXPECT_EQ(pm_get_pmic_info(0, &info), PM_ERR_FLAG_NOT_AVAILABLE);
        EXPECT_EQ(pm_gpio_set_enable(0, 0, 1), PM_ERR_FLAG_NOT_AVAILABLE);
        pm_rtc_julian j{};
        EXPECT_EQ(pm_rtc_rw_cmd(1, &j), PM_ERR_FLAG_NOT_AVAILABLE);
      },
      {.start = false, .rtc_dir = ""});
}

TEST(Pmic, AccessRetriesOnceAfterStartUpAndLogsOnlyWhatFinallyFails) {
  pmt::run([] {
    uint8_t v = 0;
    // The command count shows whether an access reached the bus: address 0xFFFF must be refused
    // before any command is sent.
    uint32_t before = board_spmi_commands();
    EXPECT_EQ(pm_comm_read_byte(0, 0xFFFF, &v, 0), PM_ERR_FLAG_BUS_ERR);
    EXPECT_EQ(board_spmi_commands(), before);
    // The result is dropped on purpose: this read takes away the lines logged so far, such as that
    // of the refused address, so the empty check below sees only the next access.
    sdt::read_log("PMIC Log");
    // One failure uses up the first try and the retry reads the byte, so neither the caller nor
    // the log sees an error.
    board_spmi_fail_next(1, 0x3, 0);
    EXPECT_EQ(pm_comm_read_byte(0, 0x0104, &v, 0), PM_ERR_FLAG_SUCCESS);
    EXPECT_EQ(v, 0x51);
    EXPECT_TRUE(sdt::read_log("PMIC Log").empty());
    // Two failures exhaust both the first try and its retry, and only now is an error returned and
    // logged.
    board_spmi_fail_next(2, 0x3, 0);
    EXPECT_EQ(pm_comm_read_byte(0, 0x0104, &v, 0), PM_ERR_FLAG_BUS_ERR);
    board_spmi_fail_next(1, 0x3, 0);
    EXPECT_EQ(pm_comm_write_byte(0, 0x0840, 1, 0), PM_ERR_FLAG_BUS_ERR);  // writes are not retried
    auto lines = sdt::read_log("PMIC Log");
    // The log prints the address in hex without a prefix, so 0x0104 appears as 104.
    EXPECT_TRUE(sdt::has_line(lines, "ERROR: pm_comm_read_byte: slave_id=0, address=104, error=5"));
    EXPECT_TRUE(sdt::has_line(lines, "ERROR: pm_comm_write_byte: slave_id=0, address=840, error=5"));
  });
}

TEST(PmicGpio, SourcesTriggersAndRangesWriteTheRegistersTheyName) {
  pmt::run([] {
    // A refused source must leave the register untouched, which the peek confirms.
    EXPECT_EQ(pm_gpio_set_source(0, 1, 5), PM_ERR_FLAG_PARAMETER3);
    EXPECT_EQ(board_pmic_peek(0, 0xC140), 0);
    // The source number is not the register's code: 7 is stored as 5 in bits 1 to 3, although 5
    // itself is refused as a source number.
    EXPECT_EQ(pm_gpio_set_source(0, 1, 7), PM_ERR_FLAG_SUCCESS);
    EXPECT_EQ((board_pmic_peek(0, 0xC140) >> 1) & 7, 5);
    EXPECT_EQ(pm_gpio_int_trigger(0, 2, 2), PM_ERR_FLAG_SUCCESS);
    // GPIO n has its registers from 0xC000 + n * 0x100, so these are those of GPIO 2. Trigger 2,
    // the rising edge, sets the first two and leaves the third at 0.
    EXPECT_EQ(board_pmic_peek(0, 0xC211), 1);
    EXPECT_EQ(board_pmic_peek(0, 0xC212), 1);
    EXPECT_EQ(board_pmic_peek(0, 0xC213), 0);
    EXPECT_EQ(pm_gpio_set_enable(0, 4, 1), PM_ERR_FLAG_PARAMETER2);  // one past the last GPIO
    pm_gpio_settings s{};
    // The same index past the end gives another code here than in pm_gpio_set_enable, so callers
    // cannot test for one code alone.
    EXPECT_EQ(pm_gpio_read_settings(0, 4, &s), PM_ERR_FLAG_PARAMETER_OUT_OF_RANGE);
    EXPECT_EQ(pm_gpio_set_enable(0, 0, 2), PM_ERR_FLAG_PARAMETER_OUT_OF_RANGE);
  });
}

TEST(PmicGpio, AnInputFollowsItsPadAndAnOutputDrivesIt) {
  pmt::run([] {
    ASSERT_EQ(pm_gpio_setup_input(0, 3, 1, 0, 0, 0), PM_ERR_FLAG_SUCCESS);
    // Starts at 9, which is no pad level, so both readings below must come from the driver.
    uint8_t level = 9;
    board_pmic_gpio_set_input(3, 1);
    ASSERT_EQ(pm_gpio_read_level(0, 3, &level), PM_ERR_FLAG_SUCCESS);
    EXPECT_EQ(level, 1);
    board_pmic_gpio_set_input(3, 0);
    ASSERT_EQ(pm_gpio_read_level(0, 3, &level), PM_ERR_FLAG_SUCCESS);
    EXPECT_EQ(level, 0);
    pm_gpio_settings s{};
    ASSERT_EQ(pm_gpio_read_settings(0, 3, &s), PM_ERR_FLAG_SUCCESS);
    EXPECT_EQ(s.mode, 0);
    EXPECT_EQ(s.pull, 1);
    EXPECT_EQ(s.enable, 1);
    // Source 1 drives the pad high; inverted it drives it low.
    ASSERT_EQ(pm_gpio_setup_output(0, 2, 0, 0, 1, 3, 0), PM_ERR_FLAG_SUCCESS);
    ASSERT_EQ(pm_gpio_read_level(0, 2, &level), PM_ERR_FLAG_SUCCESS);
    EXPECT_EQ(level, 1);
    // Only the polarity changes; the source stays 1, so the level must fall from 1 to 0.
    ASSERT_EQ(pm_gpio_set_invert(0, 2, 1), PM_ERR_FLAG_SUCCESS);
    ASSERT_EQ(pm_gpio_read_level(0, 2, &level), PM_ERR_FLAG_SUCCESS);
    EXPECT_EQ(level, 0);
    ASSERT_EQ(pm_gpio_read_settings(0, 2, &s), PM_ERR_FLAG_SUCCESS);
    EXPECT_EQ(s.mode, 2);  // the register's output code reads back as mode 2
    EXPECT_EQ(s.drive, 3);
    EXPECT_EQ(s.invert, 1);
  });
}

uint32_t g_gpio_irqs;
void on_gpio(void *, uint32_t) { g_gpio_irqs++; }

TEST(PmicGpio, ARisingInputLatchesItsInterruptThroughTheArbiterUntilCleared) {
  pmt::run([] {
    // The counter is a global shared with on_gpio, so it is cleared for each run.
    g_gpio_irqs = 0;
    DalDeviceHandle *spmi = nullptr;
    ASSERT_EQ(DalDev_AttachByName(SPMI_DEVICE_NAME, &spmi), DAL_SUCCESS);
    ASSERT_EQ(spmi->iface->Open(spmi, 1), DAL_SUCCESS);
    // 0x00C1 is the upper byte of GPIO 1's 0xC1xx registers. Handler, trigger and enable all come
    // before the pad rises, or the edge would be missed.
    ASSERT_EQ(Spmi_RegisterIsr(spmi, 0x00C1, 0x01, on_gpio, nullptr), SPMI_SUCCESS);
    ASSERT_EQ(pm_gpio_setup_input(0, 1, 0, 0, 0, 0), PM_ERR_FLAG_SUCCESS);
    ASSERT_EQ(pm_gpio_int_trigger(0, 1, 2), PM_ERR_FLAG_SUCCESS);  // rising edge
    ASSERT_EQ(pm_gpio_int_enable(0, 1, 1), PM_ERR_FLAG_SUCCESS);
    board_pmic_gpio_set_input(1, 1);
    // Lets the pending interrupt be served before the count is read; the same is needed after each
    // later edge.
    kt::preemption_point();
    EXPECT_EQ(g_gpio_irqs, 1u);
    uint8_t latched = 0;
    ASSERT_EQ(pm_gpio_int_status(0, 1, 1, &latched), PM_ERR_FLAG_SUCCESS);
    EXPECT_EQ(latched, 1);
    board_pmic_gpio_set_input(1, 0);
    board_pmic_gpio_set_input(1, 1);
    kt::preemption_point();
    EXPECT_EQ(g_gpio_irqs, 1u);  // still latched: no new edge is taken
    // The pad is still high, yet the status stays 0 after the clear: a rising-edge trigger needs
    // the pad to go low and high again.
    ASSERT_EQ(pm_gpio_int_clear(0, 1), PM_ERR_FLAG_SUCCESS);
    ASSERT_EQ(pm_gpio_int_status(0, 1, 1, &latched), PM_ERR_FLAG_SUCCESS);
    EXPECT_EQ(latched, 0);
    board_pmic_gpio_set_input(1, 0);
    board_pmic_gpio_set_input(1, 1);
    kt::preemption_point();
    EXPECT_EQ(g_gpio_irqs, 2u);
    // Trigger 1 is the high level: a clear while the pad is high latches again.
    ASSERT_EQ(pm_gpio_int_trigger(0, 1, 1), PM_ERR_FLAG_SUCCESS);
    ASSERT_EQ(pm_gpio_int_clear(0, 1), PM_ERR_FLAG_SUCCESS);
    ASSERT_EQ(pm_gpio_int_status(0, 1, 1, &latched), PM_ERR_FLAG_SUCCESS);
    EXPECT_EQ(latched, 1);
    Spmi_UnregisterIsr(spmi, 0x00C1, 0x01);
    DalDev_Detach(spmi);
  });
}

TEST(PmicPon, KeyResetTimersDebounceAndTriggersPickTheirTableEntries) {
  pmt::run([] {
    // A time picks the first table entry that is not below it: 500 lies between 408 and 608 and so
    // gives index 8, and the second time, 100, gives index 3 in its own table.
    ASSERT_EQ(pm_pon_key_reset_cfg(0, 0, 500, 100, 1), PM_ERR_FLAG_SUCCESS);
    EXPECT_EQ(board_pmic_peek(0, 0x840) & 0x0F, 8);
    EXPECT_EQ(board_pmic_peek(0, 0x841) & 0x07, 3);
    EXPECT_EQ(board_pmic_peek(0, 0x842) & 0x0F, 4);
    EXPECT_EQ(board_pmic_peek(0, 0x880) & 0x80, 0x80);
    // 10256 is the largest entry, at index 15; one more is refused here instead of being cut down
    // to the last entry.
    ASSERT_EQ(pm_pon_key_reset_cfg(0, 0, 10256, 2000, 1), PM_ERR_FLAG_SUCCESS);
    EXPECT_EQ(board_pmic_peek(0, 0x840) & 0x0F, 15);
    EXPECT_EQ(pm_pon_key_reset_cfg(0, 0, 10257, 2000, 1), PM_ERR_FLAG_PARAMETER3);
    EXPECT_EQ(pm_pon_key_reset_cfg(0, 3, 500, 100, 1), PM_ERR_FLAG_PARAMETER2);
    EXPECT_EQ(pm_pon_key_reset_cfg(0, 0, 500, 100, 6), PM_ERR_FLAG_PARAMETER5);
    ASSERT_EQ(pm_pon_debounce(0, 20000), PM_ERR_FLAG_SUCCESS);
    EXPECT_EQ(board_pmic_peek(0, 0x871) & 7, 9 & 7);  // index 9 in a 3-bit field
    ASSERT_EQ(pm_pon_trigger_enable(0, 6, 1), PM_ERR_FLAG_SUCCESS);
    EXPECT_EQ(board_pmic_peek(0, 0x880) & 0x80, 0x80);
    EXPECT_EQ(pm_pon_trigger_enable(0, 7, 1), PM_ERR_FLAG_TRIGGER);
    const uint32_t s1[] = {0, 32, 56, 80, 128, 184, 272, 408, 608, 904, 1352, 2048, 3072, 4480, 6720, 10256};
    struct {
      uint32_t value, index;
    } cases[] = {{0, 0}, {1, 1}, {32, 1}, {33, 2}, {500, 8}, {10256, 15}, {20000, 15}};
    // Covers exact hits and the steps between them: 32 is entry 1, 33 already needs entry 2 (56),
    // and 20000 lies past the table and gets the last index, 15. The lookup caps such values; the
    // range check is up to its callers.
    for (auto c : cases) EXPECT_EQ(pm_pon_interval_index(c.value, s1, 16), c.index) << c.value;
  });
}

// Counts the calls of on_long_press; each test clears it before pm_pwrkey_init, which may already
// call the function.
int g_callbacks;
void on_long_press() { g_callbacks++; }

// Presses the key for ms of board time, then releases it, and lets the
// deferred call run.
void press(uint32_t ms) {
  board_pmic_power_key(1);
  pmt::sleep_ms(ms);
  board_pmic_power_key(0);
  pmt::sleep_ms(10);
}

TEST(PmicPowerKey, PowerOnByTheKeyArmsTheResetAndALongPressCallsTheSystemMonitor) {
  pmt::run([] {
    g_callbacks = 0;
    uint8_t reason = 0;
    ASSERT_EQ(pm_pon_read_reason1(0, &reason), PM_ERR_FLAG_SUCCESS);
    // Bit 0 is set, the start by the key, so pm_pwrkey_init arms the hardware reset at once and
    // leaves the callback alone.
    EXPECT_EQ(reason, 0x01);
    ASSERT_EQ(pm_pwrkey_init(on_long_press), PM_ERR_FLAG_SUCCESS);
    EXPECT_EQ(g_callbacks, 0);
    EXPECT_EQ(board_pmic_peek(0, 0x843) & 0x80, 0x80);  // the hardware key reset is armed
    EXPECT_EQ(board_pmic_peek(0, 0x840) & 0x0F, 15);
    board_pmic_power_key(1);
    // The key state is updated by a deferred call, not by the interrupt itself, so board time has
    // to pass before it is read.
    pmt::sleep_ms(10);
    EXPECT_EQ(pm_pwrkey_is_down(), 1);  // the interrupt's deferred call saw the key down
    board_pmic_power_key(0);
    pmt::sleep_ms(10);
    EXPECT_EQ(pm_pwrkey_is_down(), 0);
    EXPECT_EQ(g_callbacks, 0);  // a short press
    // 2600 ms counts as a long press while the 10 ms above did not, so exactly one call is due.
    press(2600);
    EXPECT_EQ(g_callbacks, 1);
    EXPECT_EQ(pm_pwrkey_lost_events(), 0u);
  });
}

TEST(PmicPowerKey, StartUpByAnotherReasonCallsTheCallbackOrArmsAtTheFirstLongPress) {
  // The reason is set before the run because pm_pwrkey_init chooses its path by it: 0x80 calls the
  // callback during the init itself.
  board_pmic_set_power_on_reason(0x80);
  pmt::run([] {
    g_callbacks = 0;
    ASSERT_EQ(pm_pwrkey_init(on_long_press), PM_ERR_FLAG_SUCCESS);
    EXPECT_EQ(g_callbacks, 1);  // neither bit 0 nor bit 2 of the reason
  });
  // With bit 2 alone the init neither calls back nor arms. The first long press does the arming,
  // and only the second reaches the callback.
  board_pmic_set_power_on_reason(0x04);
  pmt::run([] {
    g_callbacks = 0;
    ASSERT_EQ(pm_pwrkey_init(on_long_press), PM_ERR_FLAG_SUCCESS);
    EXPECT_EQ(g_callbacks, 0);
    EXPECT_EQ(board_pmic_peek(0, 0x843) & 0x80, 0);
    press(2600);
    EXPECT_EQ(g_callbacks, 0);  // the first long press arms the reset
    EXPECT_EQ(board_pmic_peek(0, 0x843) & 0x80, 0x80);
    press(2600);
    EXPECT_EQ(g_callbacks, 1);
  });
}

// Held through its reset times while the reset is armed, the key resets
// the chip: the board ends the run as a chip reset does.
TEST(PmicPowerKeyDeathTest, HoldingTheKeyThroughItsResetTimesResetsTheChip) {
  std::string dir = pmt::fresh_dir("key-reset");
  char old[4096];
  // The old directory is kept because chdir acts on the whole process, and later tests expect to
  // find it unchanged.
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(dir.c_str()), 0);  // the board's state directory is ./var
  // The statement runs in a child process, so the reset ends only that child. Its memory is lost
  // to the parent, which is why the outcome is passed through files and the exit code.
  EXPECT_EXIT(pmt::run([] {
    // Codes 11 and 13 tell a failed set-up and a missing reset apart from the expected
    // BOARD_EXIT_RESET.
    if (pm_pon_key_reset_cfg(0, 0, 32, 10, 1) != 0 || pm_pon_key_reset_enable(0, 0, 1) != 0) _exit(11);
    board_pmic_power_key(1);
    pmt::sleep_ms(30);  // before S1 + S2 (42 ms): released in time
    board_pmic_power_key(0);
    // Waits well past the 42 ms after the release: a timer that went on running would reset the
    // chip here, before the marker file exists.
    pmt::sleep_ms(100);
    // The temporary stream is closed at the end of the statement, so the marker is on disk before
    // the reset ends the process.
    std::ofstream("short-press-survived") << "1";
    board_pmic_power_key(1);
    pmt::sleep_ms(100);
    _exit(13);  // the reset never came
  }),
              ::testing::ExitedWithCode(BOARD_EXIT_RESET), "");
  std::ifstream in(dir + "/var/dump/reset.txt");
  std::string reason((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(reason.find("PMIC key reset"), std::string::npos) << reason;
  EXPECT_TRUE(std::ifstream(dir + "/short-press-survived").good());
  // Leaves the directory before it is removed.
  ASSERT_EQ(chdir(old), 0);
  std::filesystem::remove_all(dir);
}

}  // namespace
