// The SPI device of this build: the BLSP serial core 0 with the SPI
// mini-core, in interrupt mode, with BAM on its two BLSP BAM pipes.
#include "dalprop.h"
#include "spi.h"

namespace {

// Builds a constant table of named properties and exports it, tied to one device id, as a DAL
// property source. The u32 and str helpers make the rows: each sets its own type tag, fills the
// slot for its kind of value and leaves the other slots zero or null.
constexpr DalPropSourceEntry u32(const char *name, uint32_t value) {
  return {name, 0, DALPROP_SRC_UINT32, value, nullptr, nullptr, 0};
}
constexpr DalPropSourceEntry str(const char *name, const char *value) {
  return {name, 0, DALPROP_SRC_STRING, 0, value, nullptr, 0};
}

const DalPropSourceEntry kEntries[] = {
    u32("CHIP_BUS_INDEX", 0),
    u32("SW_USE_POLLING_MODE", 0),
    u32("SW_ENABLE_BAM", 1),
    u32("USE_CMD_DESCRIPTORS", 1),
    str("CHIP_APP_CLK_NAME", "gcc_blsp1_yub1_spi_apps_clk"),
    str("CHIP_HCLK_NAME", "gcc_blsp1_ahb_clk"),
    u32("CHIP_PERIPH_SS_BASE", 0x07880000),
    str("CHIP_PERIPH_SS_BASE_NAME", "BLSP1_BLSP"),
    u32("CHIP_BLOCK_OFFSET", 0x35000),
    u32("CHIP_IRQ_ID", 127),
    u32("CHIP_IRQ_TRIGGER_CFG", 2),
    u32("LOGGING_LEVEL", 2),
    u32("BAM_BLSP_ID", 1),
    u32("BAM_BLOCK_OFFSET", 0x4000),
    u32("BAM_INTRERRUPT_ID", 270),
    u32("BAM_TX_PIPE_NUM", 12),
    u32("BAM_RX_PIPE_NUM", 13),
    str("gpio_spi_clk_str", "blsp_spi_clk[1]"),
    str("gpio_spi_mosi_str", "blsp_spi_mosi[1]"),
    str("gpio_spi_miso_str", "blsp_spi_miso[1]"),
    str("gpio_spi_cs_str", "blsp_spi_cs_n[1]"),
};

const DalDeviceId kIds[] = {DALDEVICEID_SPI_DEVICE_1};

}  // namespace

// The entry count follows from the array, so a row can be added to kEntries alone, while id_count
// is written by hand and has to match the length of kIds.
extern "C" const DalPropDeviceSource dalprop_src_spi = {
    .device_name = nullptr,
    .id_count = 1,
    .ids = kIds,
    .entry_count = sizeof kEntries / sizeof kEntries[0],
    .entries = kEntries,
};
