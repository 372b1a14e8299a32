// The serial buses' start-up: their DAL driver list and kernel-call ranges
// (I2C, SPI and the UART application API).
#include "buses.h"

#include "dal.h"
#include "i2c.h"
#include "spi.h"
#include "zubo_registry.h"
#include "zubo_uart.h"

extern const DalDriverInfo i2c_driver_info;
extern const DalDriverInfo spi_driver_info;

namespace {
const DalDriverInfo *const kDrivers[] = {&i2c_driver_info, &spi_driver_info};
const DalDriverList kList = {.count = sizeof kDrivers / sizeof kDrivers[0], .drivers = kDrivers};
bool g_registered;
}  // namespace

extern "C" void buses_init(void) {
  if (g_registered) return;
  DalDev_RegisterDriverList(&kList);
  zubo_register_handler_range(ZUBO_I2CM_ID_BASE, ZUBO_I2CM_ID_COUNT, zubo_I2CM_Handler);
  zubo_register_handler_range(ZUBO_SPIM_ID_BASE, ZUBO_SPIM_ID_COUNT, zubo_SPIM_Handler);
  zubo_register_handler_range(ZUBO_UART_ID_BASE, ZUBO_UART_ID_COUNT, zubo_uart_dispatch);
  g_registered = true;
}

extern "C" void buses_deinit(void) {
  if (!g_registered) return;
  DalDev_DeregisterDriverList(&kList);
  g_registered = false;
}
