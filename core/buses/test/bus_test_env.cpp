// The bus tests' boot.
#include "bus_test_env.h"

#include "bam_env.h"
#include "buses.h"
#include "i2c.h"
#include "i2c_internal.h"
#include "spi.h"

// Runs a test body inside bmt::run with driver and handle state reset, an optional clock device
// and the buses registered, then takes the buses down before the clock.
void spi_drv_reset_state();
#include "ibusos.h"
#include "zubo_registry.h"

namespace bst {

void run(const std::function<void()> &body, const options &opt) {
  bmt::run([&] {
    zubo_registry_init();
    i2c_drv_reset_state();
    zubo_i2cm_reset();
    spi_drv_reset_state();
    zubo_spim_reset();
    IBUSOS_ResetState();
    if (opt.clock) fclk::install();
    buses_init();
    body();
    buses_deinit();
    if (opt.clock) fclk::uninstall();
  });
}

}  // namespace bst
