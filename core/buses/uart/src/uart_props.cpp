// The UARTs of this build: BLSP1 UART1 (device 0x2001002) in FIFO mode and
// UART2 (device 0x2001003) with DMA over the BLSP BAM, UART DM blocks with
// the UART clock of their own root, and the build's UART configuration
// "uart_build_props" (driver type 1 UART DM, 2 UART DM with DMA).
#include "DalUart.h"
#include "dalprop.h"
#include "tlmm.h"

namespace {

constexpr DalPropSourceEntry u32(const char *name, uint32_t value) {
  return {name, 0, DALPROP_SRC_UINT32, value, nullptr, nullptr, 0};
}
constexpr DalPropSourceEntry str(const char *name, const char *value) {
  return {name, 0, DALPROP_SRC_STRING, 0, value, nullptr, 0};
}

// Pins 4 (TX, output) and 5 (RX, input with pull-up), function 2.
constexpr uint32_t kTxConfig = TLMM_GPIO_CFG(4, 2, TLMM_GPIO_OUTPUT, 0, 1);
constexpr uint32_t kRxConfig = TLMM_GPIO_CFG(5, 2, TLMM_GPIO_INPUT, 3, 1);
// Pins 36 to 38: GPIO outputs (function 0), no pull.
constexpr uint32_t kDsrConfig = TLMM_GPIO_CFG(36, 0, TLMM_GPIO_OUTPUT, 0, 1);
constexpr uint32_t kDcdConfig = TLMM_GPIO_CFG(37, 0, TLMM_GPIO_OUTPUT, 0, 1);
constexpr uint32_t kRiConfig = TLMM_GPIO_CFG(38, 0, TLMM_GPIO_OUTPUT, 0, 1);

// The first UART watches its receive line: a break from the host (the
// control socket's "break") powers the port down until the line rises.
const DalPropSourceEntry kUart1[] = {
    u32("UartBase", 0x078AF000),
    u32("GsbiControl", 0),
    u32("DetectBrk", 1),
    u32("IsCxm", 0),
    u32("Irq", 139),
    str("UartClockName", "gcc_blsp1_uart1_apps_clk"),
    u32("ManagePCLK", 1),
    str("PClockName", "gcc_blsp1_ahb_clk"),
    str("GpioTxDataName", "blsp_uart_tx[1]"),
    u32("GpioTxConfig", kTxConfig),
    str("GpioRxDataName", "blsp_uart_rx[1]"),
    u32("GpioRxConfig", kRxConfig),
    // The words the debug dump compares the pins' current configuration to.
    u32("GpioTxData", kTxConfig),
    u32("GpioRxData", kRxConfig),
    // The module's DSR, DCD and RI towards the host, on GPIOs (the block has
    // no such outputs): high while asserted.
    u32("GpioDsr", kDsrConfig),
    u32("GpioDcd", kDcdConfig),
    u32("GpioRi", kRiConfig),
};
// The second UART's pins are not routed in the pin directory of this
// board: it runs on its block alone.
const DalPropSourceEntry kUart2[] = {
    u32("UartBase", 0x078B0000),
    u32("GsbiControl", 0),
    u32("DetectBrk", 0),
    u32("IsCxm", 0),
    u32("Irq", 140),
    str("UartClockName", "gcc_blsp1_uart2_apps_clk"),
    u32("ManagePCLK", 1),
    str("PClockName", "gcc_blsp1_ahb_clk"),
    // Its DMA path: pipes 2 (to the block) and 3 (from it) of the BLSP BAM.
    u32("BamBase", 0x07884000),
    u32("BamIrq", 270),
    u32("BamTxPipe", 2),
    u32("BamRxPipe", 3),
};
// Read by the UART serial port driver when it registers the UART ports
// with SIO.
const DalPropSourceEntry kBuild[] = {
    u32("FEATURE_FIRST_UART", 1),
    u32("UART_FIRST_DALDEVICEID", DALUART_DEVICE_UART1),
    u32("UART_FIRST_DRIVER_TYPE", 1),
    u32("UART_FIRST_PD_WAKE_ON_RX", 0),
    u32("FEATURE_SECOND_UART", 1),
    u32("UART_SECOND_DALDEVICEID", DALUART_DEVICE_UART2),
    u32("UART_SECOND_DRIVER_TYPE", 2),
    u32("UART_SECOND_PD_WAKE_ON_RX", 0),
    u32("FEATURE_THIRD_UART", 0),
    u32("FEATURE_CXM_UART", 0),
};

// The ports of the UART application API: port 0 the first UART (UART DM),
// port 1 the second (UART DM with DMA).
const DalPropSourceEntry kZubo[] = {
    u32("UART_FIRST_ZUBO_ID", DALUART_DEVICE_UART1),
    u32("UART_FIRST_ZUBO_ID_TYPE", 1),
    u32("UART_SECOND_ZUBO_ID", DALUART_DEVICE_UART2),
    u32("UART_SECOND_ZUBO_ID_TYPE", 2),
};

const DalDeviceId kUart1Ids[] = {DALUART_DEVICE_UART1};
const DalDeviceId kUart2Ids[] = {DALUART_DEVICE_UART2};

}  // namespace

extern "C" const DalPropDeviceSource dalprop_src_uart1 = {nullptr, 1, kUart1Ids, sizeof kUart1 / sizeof kUart1[0],
                                                          kUart1};
extern "C" const DalPropDeviceSource dalprop_src_uart2 = {nullptr, 1, kUart2Ids, sizeof kUart2 / sizeof kUart2[0],
                                                          kUart2};
extern "C" const DalPropDeviceSource dalprop_src_uart_build = {
    .device_name = "uart_build_props",
    .id_count = 0,
    .ids = nullptr,
    .entry_count = sizeof kBuild / sizeof kBuild[0],
    .entries = kBuild,
};
extern "C" const DalPropDeviceSource dalprop_src_zubo_uart = {
    .device_name = "zubo_uart_props",
    .id_count = 0,
    .ids = nullptr,
    .entry_count = sizeof kZubo / sizeof kZubo[0],
    .entries = kZubo,
};
