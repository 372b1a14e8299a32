// The pin controller's board data: its register block, the low-power
// setting of every pin, the platform groups, and each platform's pin and
// mode directories that map signal names to pins.
#include <stddef.h>

#include "dalprop.h"
#include "tlmm.h"

namespace {

constexpr uint32_t kPins = 63;
constexpr uint32_t kPullDown = 1;
constexpr uint32_t kPullUp = 3;

constexpr DalPropSourceEntry u32(const char *name, uint32_t value) {
  return {name, 0, DALPROP_SRC_UINT32, value, nullptr, nullptr, 0};
}
template <typename T>
constexpr DalPropSourceEntry record(const char *name, const T &data) {
  return {name, 0, DALPROP_SRC_STRUCT, 0, nullptr, &data, sizeof(T)};
}

// Every pin sleeps as a pulled-down input; the codec buck enable is held
// high through low power and is programmed so at start-up.
constexpr uint32_t kBuckEnablePin = 20;
struct sleep_table {
  uint32_t words[kPins];
};
constexpr sleep_table make_sleep() {
  sleep_table t{};
  for (uint32_t pin = 0; pin < kPins; pin++) t.words[pin] = TLMM_GPIO_CFG(pin, 0, TLMM_GPIO_INPUT, kPullDown, 0);
  t.words[kBuckEnablePin] = TLMM_GPIO_CFG_OUT(kBuckEnablePin, 0, TLMM_GPIO_OUTPUT, 0, 0, TLMM_GPIO_OUTPUT_HIGH) |
                            TLMM_GPIO_SLEEP_PROGRAM;
  return t;
}
constexpr sleep_table kSleep = make_sleep();

constexpr const char *kIdp = "TLMMPlatformIO_IDP";
constexpr const char *kCdp = "TLMMPlatformIO_CDP";
constexpr const char *kXpv = "TLMMPlatformIO_XPV";
constexpr const char *kIdpModes = "TLMMPlatformMode_IDP";

constexpr TLMMPlatformGroup kGroups[] = {
    {34, 0, 0, 0, {}, TLMM_CHIPINFO_NONE, 0, kIdp, kIdpModes},
    {1, 0, 0, 0, {}, TLMM_CHIPINFO_NONE, 0, kCdp, nullptr},
    {11, 0, 0, 0, {}, TLMM_CHIPINFO_NONE, 0, kXpv, nullptr},
};
struct group_table {
  TLMMPlatformGroup groups[3];
};
constexpr group_table kGroupTable = {{kGroups[0], kGroups[1], kGroups[2]}};

const DalPropSourceEntry kDevice[] = {
    u32("tlmm_total_gpio", kPins),
    u32("tlmm_base", 0x01000000),
    u32("tlmm_offset", 0),
    {"tlmm_sleep", 0, DALPROP_SRC_WORDS, 0, nullptr, kSleep.words, kPins},
    record("TlmmPlatformGroups", kGroupTable),
    record("TLMMDefaultPlatformGroup", kGroups[0]),
};

// Signals and their {pin, function}. The development platforms route the
// pressure sensor's interrupt to different pins.
constexpr TLMMPinRecord kUartTx{4, 2}, kUartRx{5, 2}, kI2cSda{6, 3}, kI2cScl{7, 3}, kBuckEn{kBuckEnablePin, 0};
constexpr TLMMPinRecord kPresIntIdp{24, 0}, kPresIntOther{25, 0};
// The SPI master on BLSP core 0.
constexpr TLMMPinRecord kSpiMosi{0, 1}, kSpiMiso{1, 1}, kSpiCs{2, 1}, kSpiClk{3, 1};

const DalPropSourceEntry kIdpPins[] = {
    record("blsp_uart_tx[1]", kUartTx), record("blsp_uart_rx[1]", kUartRx), record("blsp_i2c_sda[2]", kI2cSda),
    record("blsp_i2c_scl[2]", kI2cScl), record("pres_int", kPresIntIdp),   record("cdc_buck_en", kBuckEn),
    record("blsp_spi_mosi[1]", kSpiMosi), record("blsp_spi_miso[1]", kSpiMiso), record("blsp_spi_cs_n[1]", kSpiCs),
    record("blsp_spi_clk[1]", kSpiClk),
};
const DalPropSourceEntry kOtherPins[] = {
    record("blsp_uart_tx[1]", kUartTx), record("blsp_uart_rx[1]", kUartRx), record("blsp_i2c_sda[2]", kI2cSda),
    record("blsp_i2c_scl[2]", kI2cScl), record("pres_int", kPresIntOther), record("cdc_buck_en", kBuckEn),
    record("blsp_spi_mosi[1]", kSpiMosi), record("blsp_spi_miso[1]", kSpiMiso), record("blsp_spi_cs_n[1]", kSpiCs),
    record("blsp_spi_clk[1]", kSpiClk),
};

// Mode 0 parks the pin as a GPIO; the later modes run the signal's function.
struct mode_list2 {
  TLMMModeRecord modes[2];
};
constexpr mode_list2 kUartTxModes = {{{TLMM_GPIO_INPUT, kPullDown, 0, 0}, {TLMM_GPIO_OUTPUT, 0, 2, 0}}};
constexpr mode_list2 kBuckEnModes = {{{TLMM_GPIO_INPUT, kPullDown, 0, 0}, {TLMM_GPIO_OUTPUT, kPullUp, 1, 0}}};
const DalPropSourceEntry kIdpModeEntries[] = {
    record("blsp_uart_tx[1]", kUartTxModes),
    record("cdc_buck_en", kBuckEnModes),
};

const DalDeviceId kIds[] = {DALDEVICEID_TLMM};

template <size_t N>
constexpr DalPropDeviceSource named(const char *name, const DalPropSourceEntry (&entries)[N]) {
  return {name, 0, nullptr, (uint32_t)N, entries};
}

}  // namespace

extern "C" const DalPropDeviceSource dalprop_src_tlmm = {
    .device_name = nullptr,
    .id_count = 1,
    .ids = kIds,
    .entry_count = sizeof kDevice / sizeof kDevice[0],
    .entries = kDevice,
};
extern "C" const DalPropDeviceSource dalprop_src_tlmm_io_idp = named(kIdp, kIdpPins);
extern "C" const DalPropDeviceSource dalprop_src_tlmm_io_cdp = named(kCdp, kOtherPins);
extern "C" const DalPropDeviceSource dalprop_src_tlmm_io_xpv = named(kXpv, kOtherPins);
extern "C" const DalPropDeviceSource dalprop_src_tlmm_mode_idp = named(kIdpModes, kIdpModeEntries);
