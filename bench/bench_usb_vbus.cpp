// A VBUS off-on cycle of the USB core in board time (virtual clock): VBUS
// off from the board's control socket until the core is in LPM with its
// rail, votes and clocks off, then VBUS on until the core is out of LPM and
// its restart is asked for. The budget beside it is the Parts' LPM entry
// delay (1000 ms after the last activity with the cable gone).
#include <benchmark/benchmark.h>

#include "board.h"
#include "board_control.h"
#include "hsu_os.h"
#include "hsu_os_bus.h"
#include "hsu_plat.h"
#include "hsu_plat_env.h"

namespace {

double board_ms_since(uint64_t start) { return (double)(board_clock_now() - start) / BOARD_COUNTS_PER_MS; }

void BM_UsbVbusOffOnCycle_VirtualClock(benchmark::State &state) {
  hsupt::with_usb_platform([&] {
    board_control_command("vbus 1");
    hsupt::restarts = 0;
    HSU_GIANT_LOCK();
    hsu_vregmgr_pmic_vbus_register();
    HSU_GIANT_UNLOCK();
    if (!hsupt::wait_for([] { return hsupt::restarts.load() == 1; })) {
      state.SkipWithError("the core did not connect");
      for (auto _ : state) {
      }
      return;
    }
    hsu_os_bus_lpm_info *lpm = hsu_os_bus_get_lpm_info(0);
    double off_ms = 0, on_ms = 0;
    int cycles = 0;
    for (auto _ : state) {
      int before = hsupt::restarts.load();
      uint64_t t0 = board_clock_now();
      board_control_command("vbus 0");
      hsupt::wait_for([] { return hsu_bus_mode_get(0) == HSU_BUS_MODE_DISCONNECTED; });
      hsu_os_bus_lpm_enter_kind(0, HSU_LPM_KIND_PHY_L2); // the controller's power event
      if (!hsupt::wait_for([&] { return lpm->in_lpm != 0; })) {
        state.SkipWithError("no LPM");
        break;
      }
      off_ms += board_ms_since(t0);
      uint64_t t1 = board_clock_now();
      board_control_command("vbus 1");
      if (!hsupt::wait_for([&] { return hsupt::restarts.load() == before + 1; })) {
        state.SkipWithError("no restart");
        break;
      }
      on_ms += board_ms_since(t1);
      cycles++;
    }
    if (cycles) {
      state.counters["board_ms_off_to_lpm"] = off_ms / cycles;
      state.counters["board_ms_on_to_restart"] = on_ms / cycles;
      state.counters["budget_lpm_entry_ms"] = HSU_OS_BUS_LPM_ENTRY_DELAY_MS;
    }
  });
}
BENCHMARK(BM_UsbVbusOffOnCycle_VirtualClock)->Iterations(20)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
