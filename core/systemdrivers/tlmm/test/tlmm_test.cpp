// The pin controller through its DAL table: configuration words in the pin
// registers, levels from outside, the low-power settings, groups that fail
// whole, and the name-based ids of the drivers.
#include <gtest/gtest.h>

#include "board.h"
#include "board_tlmm.h"
#include "tlmm.h"
#include "tlmm_env.h"

namespace {

// The pull code that the board data gives to sleeping inputs and to mode 0 of a signal. It fills
// the lowest bits of the configuration register, so an input with function 0 and drive 0 holds
// exactly this value.
constexpr uint32_t kPullDown = 1;

TEST(TlmmDevice, ConfigurationWordsAreWrittenToThePinAndReadBack) {
  // The register holds pull from bit 0, function from bit 2, drive from bit 6 and the output
  // enable in bit 9. The first case gives 8 + 3 + 256 + 512 = 0x30B. The second gives 60 + 1 + 448
  // = 0x1FD, without bit 9 because the pin is an input.
  const struct {
    uint32_t word;
    uint32_t reg;     // configuration register as the hardware holds it
    // Differs from the word written only for drive 9: the field keeps three bits, so 9 comes back
    // as 1. Unmasked, 9 << 6 would be 0x240 and would set bit 9 as well.
    uint32_t readback;  // the word rebuilt from it
  } cases[] = {
      {TLMM_GPIO_CFG(3, 2, TLMM_GPIO_OUTPUT, 3, 4), (2u << 2) | 3u | (4u << 6) | (1u << 9), TLMM_GPIO_CFG(3, 2, 1, 3, 4)},
      {TLMM_GPIO_CFG(62, 15, TLMM_GPIO_INPUT, 1, 7), (15u << 2) | 1u | (7u << 6), TLMM_GPIO_CFG(62, 15, 0, 1, 7)},
      // A drive code wider than the register's field stays out of the output enable.
      {TLMM_GPIO_CFG(8, 0, TLMM_GPIO_INPUT, 0, 9), 1u << 6, TLMM_GPIO_CFG(8, 0, 0, 0, 1)},
  };
  tlt::run([&](DalDeviceHandle *h) {
    for (const auto &c : cases) {
      uint32_t pin = TLMM_GPIO_NUMBER(c.word);
      ASSERT_EQ(TLMM_ConfigGpio(h, c.word, 1), 0) << pin;
      EXPECT_EQ(board_tlmm_pin_config(pin), c.reg) << pin;
      uint32_t back = 0;
      ASSERT_EQ(TLMM_GetCurrentConfig(h, pin, &back), 0);
      EXPECT_EQ(back, c.readback) << pin;
      uint32_t active = 0;
      ASSERT_EQ(TLMM_GetGpioStatus(h, pin, &active), 0);
      EXPECT_EQ(active, 1u);
    }
    uint32_t number = 0;
    // Unpacking the number touches no pin and checks no range, so 1000 succeeds although the
    // controller has 63 pins.
    EXPECT_EQ(TLMM_GetGpioNumber(h, TLMM_GPIO_CFG(1000, 0, 0, 0, 0), &number), 0);
    EXPECT_EQ(number, 1000u);
    // Pins run from 0 to 62, so 63 is the first number refused.
    EXPECT_EQ(TLMM_ConfigGpio(h, TLMM_GPIO_CFG(63, 1, 0, 0, 0), 1), -1);
    // The enable argument takes only 0 or 1. The register still reading 0 afterwards shows that
    // the refusal came before any write.
    EXPECT_EQ(TLMM_ConfigGpio(h, TLMM_GPIO_CFG(9, 1, 0, 0, 0), 2), -1);
    EXPECT_EQ(board_tlmm_pin_config(9), 0u);
  });
}

TEST(TlmmDevice, PinSetHighFromOutsideReadsHigh) {
  tlt::run([](DalDeviceHandle *h) {
    const uint32_t word = TLMM_GPIO_CFG(30, 0, TLMM_GPIO_INPUT, 0, 0);
    ASSERT_EQ(TLMM_ConfigGpio(h, word, 1), 0);
    // Starts at a value that is no level, so a call that succeeds without storing a result is
    // noticed.
    uint32_t value = 7;
    for (int level : {1, 0, 1}) {
      board_tlmm_set_input(30, level);
      ASSERT_EQ(TLMM_GpioIn(h, word, &value), 0);
      EXPECT_EQ(value, (uint32_t)level);
    }
    EXPECT_EQ(TLMM_GpioIn(h, TLMM_GPIO_CFG(63, 0, 0, 0, 0), &value), -1);
  });
}

TEST(TlmmDevice, OutputRequestSetsTheLevelBeforeThePinDrives) {
  tlt::run([](DalDeviceHandle *h) {
    // The line is held high from outside and watched for a falling edge:
    // turning the pin into an output before its level is set would pull it
    // low for a moment.
    const uint32_t pin = 12;
    board_tlmm_set_input(pin, 1);
    // The raw status keeps a falling edge after it has passed, so even a dip too short for the
    // level checks would show up in the status read below.
    board_reg_write32(BOARD_TLMM_BASE + pin * BOARD_TLMM_PIN_STRIDE + BOARD_TLMM_INTR_CFG_OFFSET,
                      BOARD_TLMM_INTR_RAW_STATUS_EN | (BOARD_TLMM_INTR_DET_FALLING << BOARD_TLMM_INTR_DET_SHIFT));
    ASSERT_EQ(TLMM_ConfigGpio(h, TLMM_GPIO_CFG_OUT(pin, 0, TLMM_GPIO_OUTPUT, 0, 2, TLMM_GPIO_OUTPUT_HIGH), 1), 0);
    EXPECT_EQ(board_tlmm_pin_output(pin), 1);
    EXPECT_EQ(board_tlmm_pin_intr_status(pin), 0u);
    uint32_t out = 0;
    ASSERT_EQ(TLMM_GetOutput(h, pin, &out), 0);
    EXPECT_EQ(out, 1u);

    // The level comes from the last argument; the word here only names the pin.
    ASSERT_EQ(TLMM_GpioOut(h, TLMM_GPIO_CFG(pin, 0, 0, 0, 0), 0), 0);
    EXPECT_EQ(board_tlmm_pin_output(pin), 0);
    // The outside still holds the line high, but while the output enable is set the pin's own
    // output decides the level.
    EXPECT_EQ(board_tlmm_pin_level(pin), 0);
    // Tristating the pin hands the line back to the outside.
    ASSERT_EQ(TLMM_TristateGpio(h, TLMM_GPIO_CFG(pin, 0, TLMM_GPIO_INPUT, 0, 0)), 0);
    EXPECT_EQ(board_tlmm_pin_config(pin) & BOARD_TLMM_CFG_OE, 0u);
    EXPECT_EQ(board_tlmm_pin_level(pin), 1);
  });
}

TEST(TlmmDevice, GroupWithAPinOutOfRangeChangesNothing) {
  tlt::run([](DalDeviceHandle *h) {
    // The pin out of range comes last on purpose: code that wrote each pin as it checked it would
    // already have changed pins 1 and 2.
    const uint32_t bad[] = {TLMM_GPIO_CFG_OUT(1, 1, 1, 0, 0, TLMM_GPIO_OUTPUT_HIGH), TLMM_GPIO_CFG(2, 1, 1, 0, 0),
                            TLMM_GPIO_CFG(63, 1, 1, 0, 0)};
    EXPECT_EQ(TLMM_ConfigGpioGroup(h, 1, bad, 3), -1);
    EXPECT_EQ(TLMM_GpioOutGroup(h, bad, 3, 1), -1);
    EXPECT_EQ(TLMM_ConfigGpioGroup(h, 1, nullptr, 1), -1);
    // The configuration would show a partial first call, the output level a partial second one.
    for (uint32_t pin : {1u, 2u}) {
      EXPECT_EQ(board_tlmm_pin_config(pin), 0u);
      EXPECT_EQ(board_tlmm_pin_output(pin), 0);
    }
    // The same array with a count of 2 leaves out pin 63, so the two good words are now accepted.
    ASSERT_EQ(TLMM_ConfigGpioGroup(h, 1, bad, 2), 0);
    ASSERT_EQ(TLMM_GpioOutGroup(h, bad, 2, 1), 0);
    EXPECT_EQ(board_tlmm_pin_output(2), 1);
    // Function 1 and the output enable give 4 + 512 = 0x204; pull and drive are 0.
    EXPECT_EQ(board_tlmm_pin_config(1), (1u << 2) | (1u << 9));
  });
}

TEST(TlmmDevice, StartUpAppliesTheLowPowerSettingsOnce) {
  tlt::run([](DalDeviceHandle *h) {
    // The codec buck enable is programmed high at start-up; the others only
    // have their settings stored.
    EXPECT_EQ(board_tlmm_pin_config(20), BOARD_TLMM_CFG_OE);
    EXPECT_EQ(board_tlmm_pin_output(20), 1);
    EXPECT_EQ(board_tlmm_pin_config(3), 0u);
    uint32_t word = 0;
    ASSERT_EQ(TLMM_GetInactiveConfig(h, 3, &word), 0);
    EXPECT_EQ(word, TLMM_GPIO_CFG_OUT(3, 0, TLMM_GPIO_INPUT, kPullDown, 0, TLMM_GPIO_OUTPUT_LOW));
    ASSERT_EQ(TLMM_GetInactiveConfig(h, 20, &word), 0);
    // The board table also sets TLMM_GPIO_SLEEP_PROGRAM for this pin; the stored setting is
    // returned without that flag.
    EXPECT_EQ(word, TLMM_GPIO_CFG_OUT(20, 0, TLMM_GPIO_OUTPUT, 0, 0, TLMM_GPIO_OUTPUT_HIGH));
    EXPECT_TRUE(tlt::logged("TLMM_InitPlatformIO: No associated platform found.  Using default configs of "
                            "TLMMPlatformIO_IDP."));
    EXPECT_TRUE(tlt::logged("TLMM_DeviceInit:  No TLMM port configurations found on this device."));
    EXPECT_EQ(TLMM_SetPort(h, 0, 1), -1);

    // Another start finds the settings applied in the shared state and
    // leaves the pin as its driver set it.
    ASSERT_EQ(TLMM_GpioOut(h, TLMM_GPIO_CFG(20, 0, 0, 0, 0), 0), 0);
    ASSERT_EQ(DalDev_Detach(h), 0);
    DalDeviceHandle *again = nullptr;
    ASSERT_EQ(DalDev_AttachById(DALDEVICEID_TLMM, &again), DAL_SUCCESS);
    // Applying the table a second time would have driven the pin high again.
    EXPECT_EQ(board_tlmm_pin_output(20), 0);
  });
}

TEST(TlmmDevice, InactiveConfigurationTakesTheStoredLowPowerSettings) {
  tlt::run([](DalDeviceHandle *h) {
    const uint32_t pin = 40;
    ASSERT_EQ(TLMM_SetInactiveConfig(h, pin, TLMM_GPIO_CFG_OUT(pin, 1, TLMM_GPIO_OUTPUT, 2, 3, TLMM_GPIO_OUTPUT_HIGH)), 0);
    const uint32_t active = TLMM_GPIO_CFG(pin, 5, TLMM_GPIO_INPUT, 0, 0);
    ASSERT_EQ(TLMM_ConfigGpio(h, active, 1), 0);
    // With enable 0 the word only selects the pin. Its function 5 and input direction are ignored,
    // and the register gets the stored 4 + 2 + 192 + 512 = 0x2C6.
    ASSERT_EQ(TLMM_ConfigGpio(h, active, 0), 0);
    EXPECT_EQ(board_tlmm_pin_config(pin), (1u << 2) | 2u | (3u << 6) | BOARD_TLMM_CFG_OE);
    EXPECT_EQ(board_tlmm_pin_output(pin), 1);
    uint32_t state = 1;
    ASSERT_EQ(TLMM_GetGpioStatus(h, pin, &state), 0);
    EXPECT_EQ(state, 0u);
  });
}

TEST(TlmmDevice, EveryIdAndNameFindsTheOneDeviceAndRefusedSlotsAnswerMinusOne) {
  tlt::run([](DalDeviceHandle *h) {
    for (const char *name : {"TLMMPlatformIO_IDP", "TLMMPlatformIO_CDP", "TLMMPlatformIO_XPV"}) {
      DalDeviceHandle *other = nullptr;
      ASSERT_EQ(DalDev_AttachByName(name, &other), DAL_SUCCESS) << name;
      EXPECT_EQ(other, h) << name;
      // Each successful attach is paired with a detach, while h stays attached for the rest of the
      // run.
      DalDev_Detach(other);
    }
    DalDeviceHandle *other = nullptr;
    ASSERT_EQ(DalDev_AttachByIdChecked(0, DALDEVICEID_TLMM_ALT, TLMM_INTERFACE_VERSION, &other), DAL_SUCCESS);
    EXPECT_EQ(other, h);
    DalDev_Detach(other);
    const auto *t = reinterpret_cast<const TLMMInterface *>(h->iface);
    // These slots are called straight from the table, with nothing but the handle.
    for (TLMMRefused slot : {t->Slot13, t->Slot14, t->Slot19, t->Slot22, t->Slot23, t->Slot29, t->Slot33, t->Slot42,
                             t->Slot43})
      EXPECT_EQ(slot(h), -1);
    EXPECT_EQ(t->base.SysRequest(h, 0, nullptr, 0, nullptr, 0, nullptr), -1);
    // The starting 5 shows that the call really stores 0 for a pin nobody has reserved.
    uint32_t owner = 5;
    EXPECT_EQ(TLMM_GetGpioOwner(h, 4, &owner), 0);
    EXPECT_EQ(owner, 0u);
  });
}

TEST(TlmmDevice, NameBasedIdsReserveConfigureAndRelease) {
  tlt::run([](DalDeviceHandle *h) {
    uint32_t id = 0;
    ASSERT_EQ(TLMM_GetGpioId(h, "blsp_uart_tx[1]", &id), 0);
    // The low 16 bits of a name-based id are the pin number; the board data puts this signal on
    // pin 4.
    EXPECT_EQ(id & 0xFFFFu, 4u);
    uint32_t second = 1;
    EXPECT_EQ(TLMM_GetGpioId(h, "blsp_uart_tx[1]", &second), -1);
    EXPECT_EQ(second, 0u);
    EXPECT_TRUE(tlt::logged("TLMM_GetGpioId:  GPIO ID for GPIO 4 is already allocated to another entity."));
    EXPECT_EQ(TLMM_GetGpioId(h, "no_such_signal", &second), -1);
    // A reserved pin no longer answers to id 0.
    EXPECT_EQ(TLMM_ConfigGpio(h, TLMM_GPIO_CFG(4, 0, 0, 0, 0), 1), -1);

    // The settings hold no function: the 2 read back below comes from the signal's pin record.
    const TLMMGpioIdSettings out{TLMM_GPIO_OUTPUT, 1, 3, 0};
    ASSERT_EQ(TLMM_ConfigGpioId(h, id, &out), 0);
    TLMMGpioIdConfig read{};
    ASSERT_EQ(TLMM_GetGpioIdSettings(h, id, &read), 0);
    EXPECT_EQ(read.pin, 4u);
    EXPECT_EQ(read.function, 2u);
    EXPECT_EQ(read.settings.direction, 1u);
    EXPECT_EQ(read.settings.pull, 1u);
    EXPECT_EQ(read.settings.drive, 3u);

    // Mode 1 parks the pin as a GPIO, changing only the function bits.
    ASSERT_EQ(TLMM_SelectGpioIdMode(h, id, 1, nullptr), 0);
    // Before the call the register held 0x2C9; clearing function 2 takes away 8 and leaves 0x2C1,
    // with pull, drive and direction as they were.
    EXPECT_EQ(board_tlmm_pin_config(4), 1u | (3u << 6) | BOARD_TLMM_CFG_OE);
    EXPECT_EQ(TLMM_SelectGpioIdMode(h, id, 2, nullptr), -1);
    // Mode records: index 0 uses function 0, the later ones the signal's.
    ASSERT_EQ(TLMM_ConfigGpioIdMode(h, id, 1), 0);
    // Record 1 is an output with no pull and drive 2, so the register becomes 8 + 128 + 512 =
    // 0x288.
    EXPECT_EQ(board_tlmm_pin_config(4), (2u << 2) | (2u << 6) | BOARD_TLMM_CFG_OE);
    ASSERT_EQ(TLMM_ConfigGpioIdMode(h, id, 0), 0);
    EXPECT_EQ(board_tlmm_pin_config(4), kPullDown);
    // The signal has two mode records, so index 2 is past the end.
    EXPECT_EQ(TLMM_ConfigGpioIdMode(h, id, 2), -1);

    // Flipping bit 16 keeps the pin number but spoils the rest of the id, so the whole id has to
    // match, not just its pin.
    EXPECT_EQ(TLMM_ConfigGpioId(h, id ^ 0x10000u, &out), -1);
    EXPECT_EQ(TLMM_ReleaseGpioId(h, id ^ 0x10000u), -1);
    ASSERT_EQ(TLMM_ReleaseGpioId(h, id), 0);
    EXPECT_EQ(TLMM_ConfigGpioId(h, id, &out), -1);
    ASSERT_EQ(TLMM_GetGpioId(h, "blsp_uart_tx[1]", &second), 0);
    // A new reservation of the same pin gets a different id, so a holder of the released one
    // cannot reach the pin through it.
    EXPECT_NE(second, id);
  });
}

}  // namespace
