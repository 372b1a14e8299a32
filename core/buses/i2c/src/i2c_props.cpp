// The I2C device of this build: the BLSP serial core 1 with the I2C
// mini-core, in interrupt mode, on the pins "blsp_i2c_sda[2]" and
// "blsp_i2c_scl[2]".
#include "dalprop.h"
#include "i2c.h"

namespace {

constexpr DalPropSourceEntry u32(const char *name, uint32_t value) {
  return {name, 0, DALPROP_SRC_UINT32, value, nullptr, nullptr, 0};
}
constexpr DalPropSourceEntry str(const char *name, const char *value) {
  return {name, 0, DALPROP_SRC_STRING, 0, value, nullptr, 0};
}

// Pin settings: bit 0 direction, bits 1-2 pull (3 up), bits 3-6 drive.
constexpr uint32_t kPinCfg = 0u | 3u << 1 | 2u << 3;

const DalPropSourceEntry kEntries[] = {
    u32("SW_USE_POLLING_MODE", 0),
    u32("SW_DISABLE_PM", 0),
    u32("CHIP_IRQ_ID", 128),
    u32("CHIP_IRQ_TRIGGER_CFG", 2),
    str("CHIP_APP_CLK_NAME", "gcc_blsp1_yub2_i2c_apps_clk"),
    u32("CHIP_APP_CLK_FREQ_KHZ", 19200),
    str("CHIP_HCLK_NAME", "gcc_blsp1_ahb_clk"),
    str("GPIO_I2C_SDA_STR", "blsp_i2c_sda[2]"),
    str("GPIO_I2C_SCL_STR", "blsp_i2c_scl[2]"),
    u32("I2CYUB_GPIO_SDA_CFG", kPinCfg),
    u32("I2CYUB_GPIO_SCL_CFG", kPinCfg),
    str("CHIP_PERIPH_SS_BASE_NAME", "BLSP1_BLSP"),
    u32("CHIP_BLOCK_OFFSET", 0x36000),
    // The device log "I2C_2000022" keeps the call trace; the FIFO words
    // are not dumped.
    u32("SW_ENABLE_DEVICE_LOGS", 1),
    u32("SW_LOGS_CALL_TRACE_LEVEL", 1),
    u32("SW_LOGS_CALL_DATA_LEVEL", 0),
    u32("SW_LOGS_YUB_WRITES_ENABLED", 0),
    u32("SW_LOGS_YUB_READS_ENABLED", 0),
    // Sequences whose reads or writes reach the threshold go through the
    // BLSP BAM's pipes 14 (to the core) and 15 (from it).
    u32("SW_USE_BAM", 1),
    u32("CHIP_BAM_PHYS_ADDR", 0x07884000),
    u32("CHIP_BAM_INTRERRUPT_ID", 270),
    u32("SW_BAM_THRESHOLD", 1024),
    u32("CHIP_YUB_INPUT_BAM_PIPE_NUM", 15),
    u32("CHIP_YUB_OUTPUT_BAM_PIPE_NUM", 14),
};

const DalDeviceId kIds[] = {DALDEVICEID_I2C_DEVICE_2};

}  // namespace

extern "C" const DalPropDeviceSource dalprop_src_i2c = {nullptr, 1, kIds, sizeof kEntries / sizeof kEntries[0],
                                                        kEntries};
